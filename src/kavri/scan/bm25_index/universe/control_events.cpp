// Which watch events inside the root name an ignore control: a file or directory
// whose change can change which files rg lists for stored rows (ignore files, Git
// exclude files, repository markers). Such an event cannot be answered by a scoped
// reconcile, so the next pass is whole-root and the watcher stops vouching for
// the store at once. The rule leans towards counting: a superset costs one extra
// whole-root pass, a miss leaves the lease vouching for a universe rg no longer has.
#include "kavri/scan/bm25_index/universe.h"

#include <sys/stat.h>

#include <algorithm>

#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"

namespace kavri::bm25_index::universe {

bool is_ignore_control(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::optional<std::string> rel = lexical_relative(root, path);
  if (!rel) return false;
  if (among(EXACT_IGNORE_RELS, *rel)) return true;
  const std::string normalized = rt::fsio::abspath(path.string());
  const std::string_view name = last_component(normalized);
  const std::vector<std::string> parts = rel == "." ? std::vector<std::string>{} : rt::text::split(*rel, "/");
  if (among(PROJECT_IGNORE_NAMES, name)) {
    // The store's own files, and any nested project's store, are no controls.
    return std::find(parts.begin(), parts.end(), ".kavri") == parts.end();
  }
  if (among(REPOSITORY_MARKERS, name)) {
    // A gitdir: file, a symlink or a vanished marker changes which repository
    // (and which exclude file) rules the subtree; an existing marker directory is
    // ordinary VCS activity here.
    struct stat st {};
    if (::lstat(normalized.c_str(), &st) != 0) return true;
    return !S_ISDIR(st.st_mode);
  }
  // The exclude file of any repository rg walks into: a nested clone's, a
  // submodule's (.git/modules/<name>/info/exclude) and a worktree's.
  const std::size_t n = parts.size();
  return n >= 3 && parts[n - 2] == "info" && parts[n - 1] == "exclude" &&
         std::find(parts.begin(), parts.end() - 2, ".git") != parts.end() - 2;
}

bool Universe::is_control_event(const std::filesystem::path& path) const {
  if (is_ignore_control(root_, path)) return true;
  const std::string normalized = rt::fsio::abspath(path.string());
  if (!among(REPOSITORY_MARKERS, last_component(normalized))) return false;
  std::optional<std::string> rel = lexical_relative(root_, path);
  if (!rel) return false;
  if (markers()->count(*rel)) return false;
  // An existing marker directory the universe has not met: it redefines its
  // subtree, which matters only where rows are stored.
  return member_dirs()->count(parent(*rel)) > 0;
}

bool Universe::knows_marker(std::string_view rel) const { return markers()->count(std::string(rel)) > 0; }

}  // namespace kavri::bm25_index::universe
