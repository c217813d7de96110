// Deleting the artifacts that older versions wrote beside the sources (sibling
// forms) or in a per-directory ".kavri.d" container, never through a container
// that is a symbolic link.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/rt/log.h"
#include "kavri/rt/fsio.h"

namespace kavri::conversion_cache {

namespace {

using rt::fsio::join_path;
using rt::log::exception_text;

// A symbolic link to a directory gives false, and so does a path that cannot be inspected.
bool real_dir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Looks at the immediate parent only: "/a/.kavri.d/x" is in a container, "/a/.kavri.d/x/y" is not.
bool in_container(const std::string& path) { return base_of(rt::fsio::parent_dir(path)) == LEGACY_CONTAINER; }

using Listing = rt::fsio::DirListing;
using rt::fsio::list_directory;

bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

// Takes no lock itself; delete_legacy_artifacts holds the source's artifact lock around this call.
// Without a list it tries every legacy form, which is harmless for absent ones because
// remove_artifact_tree returns quietly on ENOENT.
void delete_legacy_artifacts_locked(const std::string& original_path,
                                    const std::optional<std::vector<std::string>>& present) {
  const std::vector<std::string> forms = present ? *present : legacy_artifact_paths(original_path);
  const std::string container = join_path(rt::fsio::parent_dir(original_path), LEGACY_CONTAINER);
  // A container that is a link (a clone pointing at another project's container)
  // is never deleted through.
  const bool container_real = real_dir(container);
  for (const std::string& form : forms) {
    // Skips only the forms inside the container; sibling forms beside the source are still
    // removed.
    if (rt::fsio::parent_dir(form) == container && !container_real) continue;
    remove_artifact_tree(form);
  }
  ::rmdir(container.c_str());  // only an empty real container goes
}

// True only if something was found and all of it is gone afterwards. False covers nothing found, a
// failed lock and leftovers alike. With containers false, forms inside a container are neither
// deleted nor counted.
bool delete_legacy_artifacts(const std::string& original_path, bool containers) {
  std::vector<std::string> present;
  for (const std::string& form : legacy_artifact_paths(original_path)) {
    if (!containers && in_container(form)) continue;
    if (rt::fsio::lexists(form)) present.push_back(form);
  }
  // Leaves before the lock, so a source without legacy artifacts never takes it.
  if (present.empty()) return false;
  try {
    SourceArtifactLock lock = source_artifact_lock(original_path);
    delete_legacy_artifacts_locked(original_path, present);
  } catch (const rt::OSError&) {
    detail::logger().warning("Failed to lock legacy artifact deletion for {}{}", original_path, exception_text());
    return false;
  }
  // Looks at the disk again because remove_artifact_tree logs its failures instead of throwing,
  // and forms behind a linked container were skipped.
  return std::none_of(present.begin(), present.end(), [](const std::string& p) { return rt::fsio::lexists(p); });
}

// Walks the tree with an explicit stack and collects everything before deleting anything. A dry
// run returns all targets; a real run returns only those that are really gone.
std::vector<std::string> clean_legacy_artifacts(const std::string& root, bool dry_run) {
  std::vector<std::string> targets;
  std::vector<std::string> containers;
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    const std::optional<Listing> listing = list_directory(dir);
    // A directory that cannot be listed is passed over and the walk goes on.
    if (!listing) continue;
    std::vector<std::string> enter;
    for (const std::string& name : listing->dirs) {
      // Matched by bare name at every depth, and before the container test, so nothing below such
      // a directory is looked at.
      if (detail::CLEAN_SKIP_DIRS.count(name) != 0) continue;
      const std::string path = join_path(dir, name);
      if (name == LEGACY_CONTAINER) {
        // Checked before listing, so a linked container contributes no targets and is not queued
        // for rmdir.
        if (is_link(path)) continue;
        containers.push_back(path);
        if (const std::optional<Listing> inside = list_directory(path)) {
          for (const auto* names : {&inside->dirs, &inside->files})
            for (const std::string& entry : *names) {
              // Direct children only, directories and files alike; unrecognised entries stay and
              // keep the container from being removed.
              const std::string candidate = join_path(path, entry);
              if (is_legacy_artifact(candidate)) targets.push_back(candidate);
            }
        }
        continue;
      }
      // Such a directory becomes one target and is not entered, since its whole tree goes with it.
      if (derived_artifact_kind(path)) {
        targets.push_back(path);
        continue;
      }
      // Not entering links keeps the walk from leaving the tree or running in a cycle.
      if (!is_link(path)) enter.push_back(path);
    }
    for (const std::string& name : listing->files) {
      const std::string path = join_path(dir, name);
      if (is_legacy_artifact(path)) targets.push_back(path);
    }
    // Depth first, in listing order.
    for (auto it = enter.rbegin(); it != enter.rend(); ++it) pending.push_back(*it);
  }
  // Makes the result order independent of the order of the walk.
  std::sort(targets.begin(), targets.end());
  if (dry_run) return targets;
  std::vector<std::string> removed;
  for (const std::string& target : targets) {
    remove_artifact_tree(target);
    if (!rt::fsio::lexists(target)) removed.push_back(target);
  }
  // Has to follow the removals, since rmdir succeeds only on an empty directory; a container with
  // other content stays.
  for (const std::string& container : containers) ::rmdir(container.c_str());
  return removed;
}

}  // namespace kavri::conversion_cache
