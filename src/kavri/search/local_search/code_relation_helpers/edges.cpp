// Relation text, direct edges and the one re-export hop through a package surface.
#include <sys/stat.h>

#include <algorithm>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/rt/fsio.h"

namespace kavri::local_search::code_relation_helpers {

namespace fs = std::filesystem;

namespace {

using EdgeList = std::shared_ptr<const std::vector<fs::path>>;

// Marks an absent value as "N" and a present one as "S" plus its text, so the two can't share a
// memo key: no file type gives "N", an empty one "S", and the text "N" gives "SN".
std::string memo_part(const std::optional<std::string>& value) { return value ? "S" + *value : std::string("N"); }

}  // namespace

// Every failure ends in nullopt: a failed stat, a file that is not regular, one above the size
// limit, or an exception while reading. The caller treats that as a file without edges. A file of
// exactly the limit is still read.
std::optional<std::string> read_code_relation_text(const fs::path& file_abs) {
  struct stat st {};
  if (::stat(file_abs.c_str(), &st) != 0) return std::nullopt;
  // Only regular files are read: a named pipe would block the search forever.
  if (!S_ISREG(st.st_mode) || st.st_size > CODE_FILE_RESCUE_RELATION_MAX_BYTES) return std::nullopt;
  try {
    return detail::decode_utf8_dropping_errors(rt::fsio::read_file(file_abs));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_code_relation_surface_file(const fs::path& file_abs) {
  const std::string name = file_abs.filename().string();
  return std::find(CODE_RELATION_PACKAGE_SURFACES.begin(), CODE_RELATION_PACKAGE_SURFACES.end(), name) !=
         CODE_RELATION_PACKAGE_SURFACES.end();
}

// Rank 0 goes to the child that a package surface is most likely built around: it sits in the
// surface's own directory and its stem equals that directory's name. For a surface in pkg/cart,
// the file pkg/cart/cart.py ranks 0 and pkg/cart/tax.py ranks 1. For a source that is no surface
// all relations rank 1, which leaves their order unchanged.
int code_relation_surface_child_rank(const fs::path& source_abs, const fs::path& relation_abs) {
  if (!is_code_relation_surface_file(source_abs)) return 1;
  const fs::path dir = source_abs.parent_path();
  if (relation_abs.parent_path() != dir) return 1;
  return detail::path_stem(relation_abs) == dir.filename().string() ? 0 : 1;
}

std::vector<fs::path> resolve_code_relation_direct_edges(const fs::path& file_abs, const fs::path& query_root,
                                                         const std::optional<std::string>& file_type) {
  auto text = read_code_relation_text(file_abs);
  if (!text) return {};
  // The number stored with a path is the count of paths found before it, so it records the order
  // of the references in the text and settles ties in the sort below.
  std::vector<std::pair<std::size_t, fs::path>> found;
  for (const auto& ref : code_relation_refs(*text))
    for (auto& path : code_relation_existing_paths(file_abs, query_root, ref, file_type))
      found.emplace_back(found.size(), std::move(path));
  std::stable_sort(found.begin(), found.end(), [&](const auto& a, const auto& b) {
    int rank_a = code_relation_surface_child_rank(file_abs, a.second);
    int rank_b = code_relation_surface_child_rank(file_abs, b.second);
    if (rank_a != rank_b) return rank_a < rank_b;
    return a.first < b.first;
  });
  std::vector<fs::path> edges;
  edges.reserve(found.size());
  for (auto& [index, path] : found) edges.push_back(std::move(path));
  return edges;
}

std::vector<fs::path> code_relation_direct_edges(const fs::path& file_abs, const fs::path& query_root,
                                                 const std::optional<std::string>& file_type) {
  // The key must hold every argument that changes the result. The \x1f separator keeps the end of
  // one part from running into the start of the next.
  const std::string key =
      detail::posix(file_abs) + '\x1f' + detail::posix(query_root) + '\x1f' + memo_part(file_type);
  EdgeList edges = code_paths::code_rescue_memoized<EdgeList>("relation_direct_edges", key, [&] {
    return std::make_shared<const std::vector<fs::path>>(
        resolve_code_relation_direct_edges(file_abs, query_root, file_type));
  });
  return *edges;
}

std::vector<CodeRelationEntry> code_relation_paths_from_source_with_depth(const fs::path& source_abs,
                                                                          const fs::path& query_root,
                                                                          const std::optional<std::string>& file_type) {
  std::vector<CodeRelationEntry> entries;
  // Starting with the source itself keeps a file that refers to itself out of the entries.
  std::set<std::string> seen{detail::posix(paths::resolve_nonstrict(source_abs))};
  // Kept apart from the seen set because a surface that is already listed may still need its own
  // edges walked, while no file is walked twice.
  std::set<std::string> visited;
  auto visit = [&](auto& self, const fs::path& file, int depth) -> void {
    if (!visited.insert(detail::posix(paths::resolve_nonstrict(file))).second) return;
    // Entries found one hop down remember the surface that led to them; the source's own edges
    // carry none.
    std::optional<fs::path> via = depth >= 1 ? std::optional<fs::path>(file) : std::nullopt;
    for (const auto& path : code_relation_direct_edges(file, query_root, file_type)) {
      // The first way to reach a path wins and fixes its depth and surface. If the source names a
      // surface and then a.py, and the surface also names a.py, then a.py is entered at depth 1
      // through the surface, and the later direct edge adds nothing.
      if (seen.insert(detail::posix(path)).second) entries.push_back(CodeRelationEntry{path, depth, via});
      // A surface's own edges follow it, before the source's next edge.
      if (depth == 0 && is_code_relation_surface_file(path)) self(self, path, 1);
    }
  };
  // The lambda takes itself as an argument because it can't name itself. Recursion happens at
  // depth 0 alone, so the walk ends after one hop even when surfaces refer to each other.
  visit(visit, source_abs, 0);
  return entries;
}

std::vector<fs::path> code_relation_paths_from_source(const fs::path& source_abs, const fs::path& query_root,
                                                      const std::optional<std::string>& file_type) {
  std::vector<fs::path> out;
  for (auto& entry : code_relation_paths_from_source_with_depth(source_abs, query_root, file_type))
    out.push_back(std::move(entry.path));
  return out;
}

}  // namespace kavri::local_search::code_relation_helpers
