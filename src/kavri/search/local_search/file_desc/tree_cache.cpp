// Descriptions of files read from the tree, kept per root in a bounded process cache
// whose entries are keyed by path, modification time and size (no content is hashed),
// and the BM25 ranking of files by those descriptions.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <tuple>
#include <unordered_map>

#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"
#include "kavri/search/local_search/file_desc/description_channel.h"
#include "kavri/text/lexical_scoring.h"

namespace kavri::local_search::file_desc {

namespace {

using FileKey = std::tuple<std::string, std::int64_t, std::int64_t>;  // path as given, mtime ns, size
using RootMap = std::map<FileKey, std::string>;

// Each single operation on the maps holds the mutex; no file is read under it.
std::mutex cache_mu;
std::unordered_map<std::string, std::shared_ptr<RootMap>> tree_cache;

// The root made absolute with its symbolic links resolved as far as it exists.
std::string root_key(const std::filesystem::path& query_root) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(query_root, ec);
  if (ec) absolute = query_root;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  return resolved.generic_string();
}

std::shared_ptr<RootMap> root_map(const std::string& key) {
  std::lock_guard<std::mutex> lock(cache_mu);
  if (const auto it = tree_cache.find(key); it != tree_cache.end()) return it->second;
  if (tree_cache.size() >= DESC_CACHE_ROOTS) tree_cache.clear();
  auto map = std::make_shared<RootMap>();
  tree_cache.emplace(key, map);
  return map;
}

// UTF-8 text of bytes with every ill-formed sequence dropped; a byte-order mark stays.
std::string drop_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const rt::text::Utf8Step step = rt::text::decode_step(bytes, pos);
    if (step.valid) out.append(bytes.substr(pos, step.len));
    pos += step.len;
  }
  return out;
}

}  // namespace

TreeDescriptions tree_descriptions(const SourceDescriber& describer, const std::filesystem::path& query_root,
                                   const std::vector<std::string>& rel_paths, const Families& families) {
  if (!describer) throw rt::ValueError("file descriptions need a source describer");
  const std::shared_ptr<RootMap> map = root_map(root_key(query_root));
  TreeDescriptions out;
  for (const auto& rel : rel_paths) {
    if (out.paths.size() >= DESC_MAX_FILES) break;
    if (describer.eligibility_reason(rel, families) != "eligible") continue;
    const std::filesystem::path file = query_root / rel;  // an absolute rel stands for itself
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) continue;
    FileKey key{rel, rt::fsio::ns_of(st.st_mtim), static_cast<std::int64_t>(st.st_size)};
    std::optional<std::string> description;
    {
      std::lock_guard<std::mutex> lock(cache_mu);
      if (const auto it = map->find(key); it != map->end()) description = it->second;
    }
    if (!description) {
      std::string bytes;
      try {
        bytes = rt::fsio::read_file_prefix(file, static_cast<std::size_t>(DESC_READ_BYTES));
      } catch (const rt::Error&) {
        continue;
      }
      description = describer.describe(rel, drop_invalid_utf8(bytes));
      std::lock_guard<std::mutex> lock(cache_mu);
      (*map)[key] = *description;
    }
    out.paths.push_back(rel);
    out.descriptions.push_back(std::move(*description));
  }
  return out;
}

std::vector<std::pair<std::string, double>> rank_files_by_description(const SourceDescriber& describer,
                                                                      const std::string& query,
                                                                      const std::filesystem::path& query_root,
                                                                      const std::vector<std::string>& rel_paths,
                                                                      const Families& families, std::int64_t limit) {
  if (limit <= 0 || rt::text::strip(query).empty()) return {};
  const TreeDescriptions described = tree_descriptions(describer, query_root, rel_paths, families);
  if (described.descriptions.empty()) return {};
  const auto scores = lexical_scoring::compute_bm25_scores(query, described.descriptions);
  if (scores.size() != described.paths.size())
    throw rt::RuntimeError("file description scores do not align with the described files");
  std::vector<std::pair<std::string, double>> ranked;
  ranked.reserve(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i) ranked.emplace_back(described.paths[i], scores[i]);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  if (ranked.size() > static_cast<std::size_t>(limit)) ranked.resize(static_cast<std::size_t>(limit));
  std::erase_if(ranked, [](const auto& entry) { return !(entry.second > 0.0); });
  return ranked;
}

namespace detail {

std::size_t tree_cache_roots() {
  std::lock_guard<std::mutex> lock(cache_mu);
  return tree_cache.size();
}

void clear_tree_cache() {
  std::lock_guard<std::mutex> lock(cache_mu);
  tree_cache.clear();
}

}  // namespace detail

}  // namespace kavri::local_search::file_desc
