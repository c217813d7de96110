// Universe::enumerate: which files ripgrep would search in one slice of the root,
// with the metadata of each, and which paths were closed to it. The main pass is
// one `rg --files` listing with the root as its rule scope; the auxiliary pass
// joins each listed source to its fresh derived Markdown, so the user's ignore
// rules decide membership once.
#include <sys/stat.h>

#include <utility>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"
#include "kavri/scan/bm25_index/universe.h"
#include "kavri/scan/rg_listing.h"
#include "kavri/scan/rg_status.h"
#include "kavri/store/derived_store/derived_store.h"

namespace kavri::bm25_index::universe {

using types::IndexUnavailable;

namespace {

using PathSet = Universe::PathSet;

std::shared_ptr<const PathSet> frozen(PathSet set) { return std::make_shared<const PathSet>(std::move(set)); }

// Builds a new set, so a published set that a reader still holds is left untouched.
PathSet joined(const PathSet& a, const PathSet& b) {
  PathSet out = a;
  out.insert(b.begin(), b.end());
  return out;
}

// The lower-cased text after the last "." of the file name; "" without one.
std::string extension_of(std::string_view path) {
  // Cutting at the last slash first keeps a dot in a directory name out of it: "v1.2/README" gives
  // "", "a/b.tar.GZ" gives "gz", and ".env" gives "env".
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return rt::text::lower(name.substr(dot + 1));
}

}  // namespace

namespace detail {

// Each listed path under the root yields a MAIN row. A convertible document or an "md" file can
// yield a second row for its derived Markdown, so a source that rg ignores brings no derived row
// either.
std::vector<ListingRow> relativize(const std::filesystem::path& root, const std::vector<std::string>& listed) {
  std::string prefix = root.string();
  // The closing slash stops root "/a/b" from matching "/a/bc/x"; a root of "/" already ends in
  // one.
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  derived_store::StoreResolver resolver;
  const auto& convertible = conversion_cache::BINARY_CONVERTIBLE_EXTENSIONS();
  std::vector<ListingRow> rows;
  rows.reserve(listed.size());
  for (const std::string& path : listed) {
    std::string rel;
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
      rel = path.substr(prefix.size());
    } else {
      // Slower fallback for a path that is not spelled with the root's text as its prefix; one
      // that has no relative form is dropped.
      std::optional<std::string> found = universe::relative(root, path);
      if (!found) continue;
      rel = std::move(*found);
    }
    rows.push_back({rel, path, FileKind::MAIN});
    const std::string ext = extension_of(path);
    FileKind kind;
    if (convertible.count(ext) != 0) {
      kind = FileKind::CACHE_MD;
    } else if (ext == "md") {
      kind = FileKind::VISION_MD;
    } else {
      continue;
    }
    const std::optional<conversion_cache::Entry> entry = conversion_cache::entry_for(path, &resolver);
    if (!entry) continue;
    std::string member = kind == FileKind::CACHE_MD ? entry->text() : entry->vision();
    // The derived row needs its member file on disk and no orphaned marker for the entry. The MAIN
    // row was added above and stays either way.
    if (!stat_or_missing(member) || stat_or_missing(entry->orphaned())) continue;
    rows.push_back({derived_row_path(rel, kind), std::move(member), kind});
  }
  return rows;
}

// Works from the listed rows, not a directory walk: only directories that hold a live source at
// some depth, plus the root as "", are probed for markers.
Repositories discover_repositories(const std::filesystem::path& root, const std::map<std::string, Metadata>& live) {
  Repositories out;
  out.directories.insert(std::string());
  for (const auto& [rel, meta] : live) {
    (void)meta;
    // Derived rows carry a reserved prefix, so their parents are not directories of the tree.
    if (rel.compare(0, DERIVED_ROW_PREFIX.size(), DERIVED_ROW_PREFIX) == 0) continue;
    for (std::string dir = parent(rel); !dir.empty(); dir = parent(dir)) {
      // A directory already in the set had its ancestors added with it. "a/b/x" adds "a/b" and
      // "a"; a later "a/b/y" stops at "a/b".
      if (!out.directories.insert(dir).second) break;
    }
  }
  for (const std::string& dir : out.directories) {
    for (std::string_view marker : REPOSITORY_MARKERS) {
      const std::string rel = dir.empty() ? std::string(marker) : dir + "/" + std::string(marker);
      struct stat st {};
      // lstat also finds a marker that is a dangling symlink, which stat would report as missing.
      if (::lstat((root / rel).c_str(), &st) != 0) continue;
      out.markers.insert(rel);
      // Only a .git that is a regular file below the root counts as nested; control_paths later
      // follows its gitdir line to the linked exclude files.
      if (marker == ".git" && !dir.empty() && S_ISREG(st.st_mode)) out.nested.insert(dir);
    }
  }
  return out;
}

}  // namespace detail

// An absent control_paths leaves the list to be derived on the first control_paths() call. The
// member directories start with "", the root itself, so they are never empty.
Universe::Universe(const std::filesystem::path& root, std::optional<std::vector<std::filesystem::path>> control_paths)
    : root_(rg_listing::detail::resolve_lenient(root.string())),
      static_controls_(std::move(control_paths)),
      nested_(frozen({})),
      markers_(frozen({})),
      member_dirs_(frozen({std::string()})) {}

// The lock covers only the pointer copy. The set is const, so a caller can go on reading it after
// a later publish replaces it.
std::shared_ptr<const Universe::PathSet> Universe::nested() const {
  std::lock_guard lock(sets_mutex_);
  return nested_;
}

std::shared_ptr<const Universe::PathSet> Universe::markers() const {
  std::lock_guard lock(sets_mutex_);
  return markers_;
}

std::shared_ptr<const Universe::PathSet> Universe::member_dirs() const {
  std::lock_guard lock(sets_mutex_);
  return member_dirs_;
}

// All three sets change under one lock, but each accessor locks on its own, so two successive
// reads may fall on either side of a publish.
void Universe::publish(std::shared_ptr<const PathSet> nested, std::shared_ptr<const PathSet> markers,
                       std::shared_ptr<const PathSet> member_dirs) {
  std::lock_guard lock(sets_mutex_);
  nested_ = std::move(nested);
  markers_ = std::move(markers);
  member_dirs_ = std::move(member_dirs);
}

// Runs one rg listing and returns the rows that are still regular files. Closed paths are added to
// the caller's set, so several calls can share it.
std::map<std::string, Metadata> Universe::list(const std::optional<std::vector<std::string>>& targets,
                                               std::optional<std::int64_t> max_depth,
                                               const std::set<std::string>* only, std::set<std::string>& unreadable) {
  rg_status::RipgrepSearchStatus status;
  rg_listing::ListRipgrepFilesOptions options;
  options.targets = targets;
  options.max_depth = max_depth;
  options.status = &status;
  std::vector<std::string> listed;
  try {
    listed = rg_listing::list_ripgrep_files(root_.string(), options);
  } catch (const rt::RuntimeError& e) {
    throw IndexUnavailable(std::string("the freshness check needs ripgrep to enumerate the tree (") + e.what() + ")",
                           std::current_exception());
  }
  for (const std::string& path : status.unreadable_paths()) {
    std::optional<std::string> rel = lexical_relative(root_, path);
    if (rel && *rel != ".") unreadable.insert(std::move(*rel));
  }
  std::map<std::string, Metadata> out;
  for (detail::ListingRow& row : detail::relativize(root_, listed)) {
    // Filters by row name before the stat and owner checks, so unwanted siblings cost neither.
    if (only && only->count(row.rel) == 0) continue;
    const std::optional<Metadata> meta =
        row.kind == FileKind::MAIN ? stat_or_missing(row.physical) : derived_member_stat(row.physical);
    if (!meta || !S_ISREG(meta->st_mode)) continue;
    // A stale or ownerless member is withheld from the auxiliary lane by the same
    // freshness gate, so it is no member.
    if (row.kind != FileKind::MAIN && sidecar_owner(row.physical, row.kind).owner.empty()) continue;
    out.insert_or_assign(std::move(row.rel), *meta);
  }
  return out;
}

// A whole scope replaces the published sets, while a partial one only adds to them. Rows and
// unreadable paths from the partial listings gather in one result.
Enumeration Universe::enumerate(const Scope& scope) {
  const auto before = root_identity(root_);
  Enumeration result;
  auto merge = [&result](std::map<std::string, Metadata> part) {
    if (result.live.empty()) {
      result.live = std::move(part);
      return;
    }
    // Anchors and members can overlap; the later listing's metadata wins for a row found twice.
    for (auto& [rel, meta] : part) result.live.insert_or_assign(rel, meta);
  };
  if (scope.whole) {
    merge(list(std::nullopt, std::nullopt, nullptr, result.unreadable));
    detail::Repositories found = detail::discover_repositories(root_, result.live);
    publish(frozen(std::move(found.nested)), frozen(std::move(found.markers)), frozen(std::move(found.directories)));
  } else {
    // Marker directories named by the scope are recorded even if no live row leads discovery to
    // them; otherwise is_control_event could keep counting their events.
    PathSet covered;
    for (const std::string& marker : scope.markers) {
      struct stat st {};
      if (::stat((root_ / marker).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) covered.insert(marker);
    }
    // The depth limit holds for a whole rg call, so direct-children anchors and recursive ones
    // need separate listings.
    for (const bool direct : {true, false}) {
      std::vector<std::string> targets;
      for (const Anchor& anchor : scope.anchors) {
        if (anchor.direct_children_only == direct) targets.push_back(anchor.path.string());
      }
      if (targets.empty()) continue;
      merge(list(targets, direct ? std::optional<std::int64_t>(1) : std::nullopt, nullptr, result.unreadable));
    }
    // Members are found by listing their parent directories one level deep and filtering, because
    // rg lists a file named as a target even when an ignore rule excludes it.
    if (!scope.members.empty()) {
      DirectoryMemo directories;
      PathSet seen;
      PathSet parents;
      for (const std::string& member : scope.members) {
        std::string dir = member_parent(member);
        if (!seen.insert(dir).second) continue;
        if (is_real_directory(root_, dir, &directories)) parents.insert(std::move(dir));
      }
      if (!parents.empty()) {
        const std::set<std::string> wanted(scope.members.begin(), scope.members.end());
        std::vector<std::string> targets;
        for (const std::string& dir : parents) targets.push_back(dir.empty() ? root_.string() : (root_ / dir).string());
        merge(list(targets, 1, &wanted, result.unreadable));
      }
    }
    // A partial listing sees only part of the tree, so its finds are joined to the known sets.
    // Entries that have gone stay until the next whole pass.
    detail::Repositories found = detail::discover_repositories(root_, result.live);
    publish(frozen(joined(*nested(), found.nested)), frozen(joined(joined(*markers(), found.markers), covered)),
            frozen(joined(*member_dirs(), found.directories)));
  }
  // If the root was replaced midway, the rows could mix two trees, so the result is discarded.
  if (root_identity(root_) != before) throw IndexUnavailable("indexed root changed during enumeration");
  return result;
}

}  // namespace kavri::bm25_index::universe
