// One bounded repository listing, indexed for the name legs of the hint ladder.
#include <algorithm>

#include "kavri/search/local_search/code_hints/code_hints.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_hints {

namespace fs = std::filesystem;

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger instance("kavri.local_search.code_hints");
  return instance;
}

std::string index_basename(std::string_view display_path) {
  const std::size_t slash = display_path.rfind('/');
  return rt::text::lower(slash == std::string_view::npos ? display_path : display_path.substr(slash + 1));
}

// Only the last extension goes, so parser.test.ts gives parser.test. A name whose only dot is the
// first character, such as .env, stays whole.
std::string index_stem(const std::string& basename) {
  const std::size_t dot = basename.rfind('.');
  if (dot == std::string::npos || dot == 0) return basename;
  return basename.substr(0, dot);
}

// From the last "." on, when some character other than "." stands before it.
std::string index_suffix(const std::string& basename) {
  const std::size_t dot = basename.rfind('.');
  if (dot == std::string::npos) return {};
  // A name made of dots alone, or with dots only in front of its last dot, has no suffix:
  // readme.md gives .md, but .md gives an empty string.
  if (basename.find_first_not_of('.') >= dot) return {};
  return basename.substr(dot);
}

// Empty components are kept: a//b gives a, an empty string and b, and an empty path gives one
// empty component.
std::vector<std::string> split_slash(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

void add_prefix(std::vector<std::string>& prefixes, std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  while (!text.empty() && text.back() == '/') text.pop_back();
  // A root made only of slashes ends up empty here and adds no prefix. Others get exactly one
  // closing slash, so that /repo/ cannot match a path under /repo2.
  if (text.empty()) return;
  text += '/';
  if (std::find(prefixes.begin(), prefixes.end(), text) != prefixes.end()) return;
  prefixes.push_back(std::move(text));
}

}  // namespace

// The key is looked up as given, so callers must lower-case it first. The pointer leads into
// entries_ and may dangle after the next append of a new key.
const OrderedPositions::Positions* OrderedPositions::find(std::string_view key) const {
  const auto hit = slot_.find(std::string(key));
  return hit == slot_.end() ? nullptr : &entries_[hit->second].second;
}

void OrderedPositions::append(const std::string& key, std::size_t position) {
  // For a new key the stored slot is the size before growth, which is the index of the entry added
  // next. Slots are indices rather than pointers, so they survive a reallocation of entries_.
  // Positions stay ascending only because callers append them in rising order.
  auto [hit, inserted] = slot_.emplace(key, entries_.size());
  if (inserted) entries_.emplace_back(key, Positions{});
  entries_[hit->second].second.push_back(position);
}

std::optional<std::string> index_display_path(std::string_view raw, const std::vector<std::string>& prefixes,
                                              const fs::path& query_root) {
  std::string path(raw);
  std::replace(path.begin(), path.end(), '\\', '/');
  for (const std::string& prefix : prefixes) {
    // With the prefix /repo/, the path /repo/src/a.py becomes src/a.py without any path
    // resolution.
    if (path.rfind(prefix, 0) == 0) return path.substr(prefix.size());
  }
  // A path without a leading slash is taken as already relative to the root; only a leading ./ is
  // cut off.
  if (path.empty() || path.front() != '/') {
    if (path.rfind("./", 0) == 0) return path.substr(2);
    return path;
  }
  return paths::display_path_from_abs(path, query_root);
}

std::shared_ptr<const RepoCodeFileIndex> build_repo_code_file_index(const fs::path& query_root,
                                                                    const std::optional<std::string>& file_type,
                                                                    double timeout_sec,
                                                                    LocalAcquisitionScanner& scanner) {
  if (timeout_sec <= 0.0) return nullptr;
  acquisition_scan::AcquisitionFileScan listing;
  try {
    listing = scanner.list_files("code_hint_file_index", timeout_sec);
  } catch (const rt::RuntimeError&) {
    logger().warning("Code hint repo listing unavailable; name legs insert nothing{}", rt::log::exception_text());
    return nullptr;
  }
  // A partial listing could make a missing name look absent or a repeated one look unique, so it
  // gives no index at all.
  if (!listing.complete) return nullptr;

  auto index = std::make_shared<RepoCodeFileIndex>();
  index->query_root = paths::resolve_nonstrict(query_root);
  std::vector<std::string> prefixes;
  // Both spellings of the root, as given and resolved, are tried, because they can differ, for
  // instance through a symbolic link.
  add_prefix(prefixes, query_root.string());
  add_prefix(prefixes, index->query_root.generic_string());

  for (const std::string& entry : listing.files) {
    const std::optional<std::string> display = index_display_path(entry, prefixes, query_root);
    if (!display) continue;
    if (!code_paths::path_matches_file_type(*display, file_type)) continue;
    const std::string basename = index_basename(*display);
    const std::string stem = index_stem(basename);
    if (code_paths::is_rescuable_code_source_path(*display)) {
      // The position is read before the push, so it is the index of the path being added; both
      // maps share it.
      const std::size_t position = index->display_paths.size();
      index->display_paths.push_back(*display);
      index->by_basename.append(basename, position);
      index->by_stem.append(stem, position);
      continue;
    }
    // Documentation has its own path list and positions, so a doc_by_stem position must never be
    // used on display_paths.
    if (DOC_STEM_HINT_EXTENSIONS.count(index_suffix(basename)) != 0 &&
        !query_code_path_has_dependency_parts(split_slash(*display))) {
      const std::size_t position = index->doc_display_paths.size();
      index->doc_display_paths.push_back(*display);
      index->doc_by_stem.append(stem, position);
    }
  }
  return index;
}

}  // namespace kavri::local_search::code_hints
