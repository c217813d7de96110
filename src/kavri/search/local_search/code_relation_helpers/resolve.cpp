// Module reference resolution: one reference of one source file to the existing,
// repository-local, implementation-like files that it names.
#include <algorithm>
#include <system_error>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_relation_helpers {

namespace fs = std::filesystem;
namespace cp = code_paths;

namespace {

bool holds_whitespace(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size())
    if (rt::text::isspace(rt::text::next_cp(text, pos))) return true;
  return false;
}

// Dropping the empty pieces makes doubled or trailing separators harmless: a::b:: gives a and b.
std::vector<std::string> non_empty_pieces(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  for (auto& piece : rt::text::split(text, sep))
    if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

// A resolved path without a trailing separator, so that its last component is
// the module's name.
fs::path resolved(const fs::path& path) { return fs::path(detail::posix(paths::resolve_nonstrict(path))); }

fs::path joined(fs::path base, const std::vector<std::string>& pieces) {
  for (const auto& piece : pieces) base /= piece;
  return base;
}

// Go files of a package directory: its namesake first, then the others by name.
std::vector<fs::path> go_package_files(const fs::path& base) {
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return {};
  std::vector<std::string> names;
  fs::directory_iterator it(base, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    // Separate from ec, so an entry whose kind can't be read is skipped while the listing goes on.
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec)) continue;
    std::string name = it->path().filename().string();
    if (detail::path_extension(name) != ".go" || rt::text::endswith(name, "_test.go")) continue;
    names.push_back(std::move(name));
  }
  // A failed increment also ends the loop, so the error is checked after it. A partial listing is
  // dropped, because it could lack the namesake.
  if (ec) return {};
  const std::string package = base.filename().string();
  // For the directory cart, the files add.go, cart.go and zip.go sort as cart.go, add.go, zip.go.
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    bool a_other = detail::path_stem(a) != package;
    bool b_other = detail::path_stem(b) != package;
    if (a_other != b_other) return !a_other;
    return a < b;
  });
  std::vector<fs::path> out;
  // The limit applies after the sort, so the namesake is never the one cut off.
  for (std::size_t i = 0; i < names.size() && i < CODE_FILE_RESCUE_RELATION_MAX_DIR_FILES; ++i)
    out.push_back(base / names[i]);
  return out;
}

// The name must be present with its flag set; a directory that gave no listing holds no files.
bool listed_file(const std::optional<cp::DirEntries>& entries, const std::string& name) {
  if (!entries) return false;
  auto it = entries->find(name);
  return it != entries->end() && it->second;
}

}  // namespace

// Turns a reference into the path it would have, often without an extension, and doesn't check
// that it exists. The tests run from the most specific form to the most general, so their order
// matters. nullopt means that the reference can't be placed in the tree.
std::optional<fs::path> code_relation_base_path(const fs::path& source_abs, const fs::path& query_root,
                                                std::string_view raw_ref) {
  const std::string ref = rt::text::strip(raw_ref);
  if (ref.empty() || ref.find("://") != std::string::npos) return std::nullopt;
  if (rt::text::cp_len(ref) > CODE_RELATION_MAX_REF_LEN || holds_whitespace(ref)) return std::nullopt;
  // A name with a leading "@" is settled by the workspace lookup alone. If that finds nothing, no
  // path is guessed from the query root.
  if (ref.front() == '@') return code_relation_js_workspace_path(query_root, ref);
  if (ref.front() == '#') return std::nullopt;
  const fs::path source_dir = source_abs.parent_path();
  // Must come before the test for a single leading dot, which would read these dots as package
  // levels.
  if (rt::text::startswith(ref, "./") || rt::text::startswith(ref, "../"))
    return resolved(source_dir / ref);
  // Joining an absolute path with "/" would discard the query root, so the leading slashes are
  // removed first.
  if (ref.front() == '/') return resolved(query_root / rt::text::lstrip(ref, "/"));
  if (ref.front() == '.') {
    // The first dot means the source's own directory and each further one climbs a level. From
    // /r/p/q/m.py, "..a.b" has two dots, climbs once to /r/p and gives /r/p/a/b. A reference of
    // dots alone names the directory itself.
    std::size_t dots = ref.find_first_not_of('.');
    if (dots == std::string::npos) dots = ref.size();
    fs::path base = source_dir;
    for (std::size_t i = 1; i < dots; ++i) base = base.parent_path();
    return resolved(joined(base, non_empty_pieces(rt::text::strip(ref, "."), ".")));
  }
  // The module lookups come before the general forms, so a name that one of them resolves is not
  // read as a path below the query root.
  if (auto go = code_relation_go_module_path(query_root, ref)) return go;
  if (auto js = code_relation_js_workspace_path(query_root, ref)) return js;
  if (ref.find("::") != std::string::npos) {
    std::vector<std::string> pieces = non_empty_pieces(ref, "::");
    std::size_t first = 0;
    while (first < pieces.size() && (pieces[first] == "self" || pieces[first] == "crate")) ++first;
    // Without "super" the path starts at the query root, so a::b gives a/b below it.
    fs::path base = query_root;
    std::size_t after_super = first;
    while (after_super < pieces.size() && pieces[after_super] == "super") ++after_super;
    // Any number of "super" pieces climbs to the parent of the source's directory.
    if (after_super > first) base = source_dir.parent_path();
    // Nothing but self, crate or super pieces names no module.
    if (after_super >= pieces.size()) return std::nullopt;
    std::vector<std::string> rest(pieces.begin() + static_cast<std::ptrdiff_t>(after_super), pieces.end());
    return resolved(joined(base, rest));
  }
  if (ref.find('/') != std::string::npos) return resolved(query_root / ref);
  // A dotted name becomes nested directories: a.b gives a/b below the query root, and a plain word
  // gives a direct child.
  return resolved(joined(query_root, non_empty_pieces(ref, ".")));
}

// Earlier extensions are tried first: the requested file type, then the source's own extension,
// the fixed priority list and the remaining known ones. A relation thus tends to stay in its
// source's language.
std::vector<std::string> code_relation_candidate_extensions(const std::optional<std::string>& file_type,
                                                            std::string_view source_suffix) {
  std::vector<std::string> out;
  auto offer = [&](std::optional<std::string> ext) {
    if (!ext || ext->empty()) return;
    std::string lowered = rt::text::lower(*ext);
    // Extensions outside the known source set are dropped, including one asked for by file type or
    // taken from the source itself.
    if (!cp::CODE_SOURCE_FILE_EXTENSIONS().contains(lowered)) return;
    if (std::find(out.begin(), out.end(), lowered) == out.end()) out.push_back(std::move(lowered));
  };
  offer(cp::normalized_file_type_ext(file_type));
  offer(std::string(source_suffix));
  for (auto ext : CODE_RELATION_EXTENSION_PRIORITY) offer(std::string(ext));
  for (const auto& ext : cp::CODE_SOURCE_FILE_EXTENSIONS()) offer(ext);  // a std::set: code-point order
  return out;
}

// Works in two steps: it gathers candidates in order of preference, then filters and deduplicates
// them. The order survives, so the first path returned is the preferred one.
std::vector<fs::path> code_relation_existing_paths(const fs::path& source_abs, const fs::path& query_root,
                                                   std::string_view ref, const std::optional<std::string>& file_type) {
  auto base = code_relation_base_path(source_abs, query_root, ref);
  if (!base) return {};
  std::vector<fs::path> candidates;
  // A base with an extension is taken literally: ./util.js yields util.js as its one candidate,
  // with no other extension or package directory tried.
  if (!detail::path_extension(*base).empty()) {
    candidates.push_back(*base);
  } else if (!base->filename().empty()) {
    const fs::path parent = base->parent_path();
    const std::string name = base->filename().string();
    // One listing of the parent directory answers the test for every extension.
    auto entries = cp::dir_entries(parent);
    for (const auto& ext : code_relation_candidate_extensions(file_type, detail::path_extension(source_abs)))
      if (listed_file(entries, name + ext)) candidates.push_back(parent / (name + ext));
    // An import in Go names a directory, so its files become candidates too, whether the file type
    // or the source's extension points to Go.
    if (cp::normalized_file_type_ext(file_type) == std::optional<std::string>(".go") ||
        rt::text::lower(detail::path_extension(source_abs)) == ".go") {
      for (auto& go : go_package_files(*base)) candidates.push_back(std::move(go));
    }
    // The reference may name a package directory, so the surface files in it and in its src
    // directory come last.
    for (const fs::path& dir : {*base, *base / "src"}) {
      auto listed = cp::dir_entries(dir);
      for (auto surface : CODE_RELATION_PACKAGE_SURFACES)
        if (listed_file(listed, std::string(surface))) candidates.push_back(dir / surface);
    }
  }

  const fs::path root = paths::resolve_nonstrict(query_root);
  std::set<std::string> kept_keys;
  std::vector<fs::path> kept;
  for (const auto& candidate : candidates) {
    if (!cp::listed_is_file(candidate)) continue;
    // Root and candidate are both resolved before the comparison, because relative_posix compares
    // text. A candidate outside the root gets no relative path and is dropped.
    fs::path resolved = paths::resolve_nonstrict(candidate);
    auto rel = detail::relative_posix(resolved, root);
    if (!rel) continue;
    std::vector<std::string> parts = non_empty_pieces(*rel, "/");
    // "." stands for the root itself, which has no components below it.
    if (*rel == ".") parts.clear();
    if (!cp::exact_descendant(root, parts)) continue;
    // Checks every component in lower case, so a dependency directory at any depth rules the file
    // out, however its name is capitalised.
    bool dependency = std::any_of(parts.begin(), parts.end(), [](const std::string& part) {
      return cp::CODE_DEPENDENCY_DIR_PARTS().contains(rt::text::lower(part));
    });
    if (dependency) continue;
    auto display = code_relation_display_path(resolved, query_root);
    if (!display || !cp::is_rescuable_code_source_path(*display) || !cp::path_matches_file_type(*display, file_type))
      continue;
    // Different candidates can resolve to the same file; the first one stays and so keeps its
    // better place.
    if (!kept_keys.insert(detail::posix(resolved)).second) continue;
    kept.push_back(std::move(resolved));
  }
  return kept;
}

// Falls back to the path relative to the resolved root when the shared helper gives none. nullopt
// then means that the file lies outside the root.
std::optional<std::string> code_relation_display_path(const fs::path& file_abs, const fs::path& query_root) {
  if (auto display = paths::display_path_from_abs(file_abs, query_root)) return display;
  return detail::relative_posix(file_abs, paths::resolve_nonstrict(query_root));
}

}  // namespace kavri::local_search::code_relation_helpers
