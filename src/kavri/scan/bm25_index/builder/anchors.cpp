// Reconcile anchors: where rg must re-list the tree around a watched path the
// store does not hold, and the anchor list of one batch with every region listed
// once. An anchor reaches rg only through real directories, since rg follows a
// symlink named on its command line but never one it meets while walking.
#include "kavri/scan/bm25_index/builder.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

namespace kavri::bm25_index::builder {

namespace {

using universe::Anchor;

// Whether `path` is `base` or lies below it, by whole components.
bool at_or_below(const std::string& base, const std::string& path) {
  if (path == base) return true;
  if (base == "/") return !path.empty() && path.front() == '/';
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/';
}

std::string lexical_parent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Components of an absolute path, the leading "/" counting as one.
std::size_t depth(const std::string& path) {
  std::size_t n = 1;
  bool in_component = false;
  for (char c : path) {
    if (c == '/') {
      in_component = false;
    } else if (!in_component) {
      in_component = true;
      ++n;
    }
  }
  return n;
}

}  // namespace

std::optional<Anchor> nearest_member_anchor(sqlite_backend::SqliteBm25Backend& backend,
                                            const std::filesystem::path& root,
                                            const std::filesystem::path& event_path) {
  const std::string root_text = root.string();
  const std::string event = event_path.string();
  if (!at_or_below(root_text, event)) return std::nullopt;
  std::optional<universe::Metadata> event_stat = universe::stat_or_missing(event_path);
  // A symlink to a directory and a vanished path are file events.
  const bool event_is_directory = event_stat && S_ISDIR(event_stat->st_mode);
  const std::string event_parent = lexical_parent(event);
  std::string candidate = event_is_directory ? event : event_parent;
  while (at_or_below(root_text, candidate)) {
    std::optional<std::string> rel = universe::lexical_relative(root, candidate);
    const std::string prefix = (!rel || *rel == ".") ? std::string() : *rel;
    if (!prefix.empty()) {
      // A directory rg cannot reach through real directories holds no anchor;
      // the store is not asked about it.
      std::optional<universe::Metadata> anchor_stat = universe::reachable_stat(root, prefix);
      if (!anchor_stat || !S_ISDIR(anchor_stat->st_mode)) {
        candidate = lexical_parent(candidate);
        continue;
      }
    }
    // Derived rows live under virtual paths and say nothing of a source directory.
    if (backend.has_file_under(prefix, types::FileKind::MAIN)) {
      return Anchor{candidate, !event_is_directory && candidate == event_parent};
    }
    if (candidate == root_text) break;
    candidate = lexical_parent(candidate);
  }
  return Anchor{root, false};
}

std::vector<Anchor> merge_anchors(const std::vector<Anchor>& anchors) {
  std::vector<Anchor> unique;
  std::map<std::string, std::size_t> slot;
  for (const Anchor& anchor : anchors) {
    auto [it, fresh] = slot.emplace(anchor.path.string(), unique.size());
    if (fresh) {
      unique.push_back(anchor);
    } else if (unique[it->second].direct_children_only && !anchor.direct_children_only) {
      // A recursive anchor covers the direct children; the path keeps its place.
      unique[it->second] = anchor;
    }
  }
  std::stable_sort(unique.begin(), unique.end(), [](const Anchor& a, const Anchor& b) {
    return depth(a.path.string()) < depth(b.path.string());
  });
  std::vector<Anchor> merged;
  for (const Anchor& anchor : unique) {
    const std::string path = anchor.path.string();
    const bool covered = std::any_of(merged.begin(), merged.end(), [&](const Anchor& kept) {
      return !kept.direct_children_only && at_or_below(kept.path.string(), path);
    });
    if (!covered) merged.push_back(anchor);
  }
  return merged;
}

}  // namespace kavri::bm25_index::builder
