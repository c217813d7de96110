// Repairs of the entry layout that must never lose a hand edit: clearing an entry
// whose owner became a directory, quarantine into lost+found, and respelling an
// entry chain after a case-only rename of its source.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/documents/derived_upkeep/derived_upkeep.h"
#include "kavri/documents/image_augment/sidecar.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"

namespace kavri::derived_upkeep {

namespace {

namespace cc = conversion_cache;
namespace ds = derived_store;

using rt::log::exception_text;

using rt::fsio::join_path;

// R/.kavri/lost+found/<fresh token>/<rel>: a new token per quarantine, so two
// quarantines of one entry never meet.
std::string quarantine_dir(const Store& store, const std::string& entry_dir) {
  return join_path(join_path(join_path(store.state_dir(), LOST_FOUND_DIR), rt::digest::token_hex(8)),
              detail::rel_to_derived(store, entry_dir));
}

std::vector<std::string> components(const std::string& rel) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', pos);
    parts.push_back(rel.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) return parts;
    pos = slash + 1;
  }
}

}  // namespace

namespace detail {

void clear_conflict(const Store& store, const std::string& entry_dir, const std::vector<std::string>& files) {
  const std::string vision = join_path(entry_dir, ds::VISION_NAME);
  if (std::find(files.begin(), files.end(), ds::VISION_NAME) != files.end()) {
    // Only a regular file is read (a FIFO would stall the sweep); anything else
    // cannot be judged and is kept like an unreadable sidecar.
    struct stat st {};
    std::optional<image_augment::sidecar::VisionSidecar> sidecar;
    if (::lstat(vision.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      sidecar = image_augment::sidecar::read_sidecar(vision);
    const bool keep_it = !sidecar || std::any_of(sidecar->blocks.begin(), sidecar->blocks.end(),
                                                 [](const image_augment::sidecar::SidecarBlock& b) {
                                                   return b.user_edited;
                                                 });
    if (keep_it) {
      try {
        const std::string keep = quarantine_dir(store, entry_dir);
        ds::make_real_directories(store.state_dir(), keep);
        const std::string target = join_path(keep, ds::VISION_NAME);
        if (::rename(vision.c_str(), target.c_str()) != 0) rt::raise_errno(vision);
        logger().warning("Kept hand-edited image descriptions of {} in {}", entry_dir, keep);
      } catch (const rt::OSError&) {
        logger().warning("Failed to keep {} in lost+found; leaving the entry{}", entry_dir, exception_text());
        return;
      }
    }
  }
  for (const std::string& name : files) {
    const std::string path = join_path(entry_dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) cc::remove_artifact_tree(path);
  }
  const std::string images = join_path(entry_dir, ds::IMAGES_NAME);
  if (is_generation_set(images)) cc::remove_artifact_tree(images);
}

void to_lost_and_found(const Store& store, const std::string& path, const std::string& entry_dir) {
  const std::string keep = quarantine_dir(store, entry_dir);
  ds::make_real_directories(store.state_dir(), keep);
  const std::size_t slash = path.rfind('/');
  const std::string target = join_path(keep, slash == std::string::npos ? path : path.substr(slash + 1));
  std::string content;
  {
    rt::fsio::UniqueFd in = rt::fsio::open_nofollow(path, O_RDONLY | O_NONBLOCK);
    content = rt::fsio::read_fd(in.get(), path);
  }
  rt::fsio::UniqueFd out = rt::fsio::open_nofollow(target, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  rt::fsio::write_all(out.get(), content, target);
  if (::fchmod(out.get(), 0600) != 0) rt::raise_errno(target);
  if (::close(out.release()) != 0) rt::raise_errno(target);
  logger().warning("Kept legacy image descriptions of {} in {} (not served)", entry_dir, keep);
}

}  // namespace detail

bool fix_entry_case(const Store& store, const std::string& actual_dir, const std::string& wanted_dir) {
  const std::vector<std::string> actual = components(detail::rel_to_derived(store, actual_dir));
  const std::vector<std::string> wanted = components(detail::rel_to_derived(store, wanted_dir));
  if (actual.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (rt::text::casefold(actual[i]) != rt::text::casefold(wanted[i])) return false;
  }
  std::string base = store.derived();
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const std::string& have = actual[i];
    const std::string& want = wanted[i];
    if (have == want) {
      base = join_path(base, want);
      continue;
    }
    const std::string have_path = join_path(base, have);
    const std::string want_path = join_path(base, want);
    struct stat have_st {};
    struct stat want_st {};
    // On a case-sensitive volume the wanted spelling is missing or another
    // directory (another source's mirror): nothing here or below is touched.
    if (::lstat(have_path.c_str(), &have_st) != 0 || ::lstat(want_path.c_str(), &want_st) != 0 ||
        have_st.st_dev != want_st.st_dev || have_st.st_ino != want_st.st_ino)
      return false;
    // Through a temporary name: a rename that changes only case is a no-op on some
    // volumes.
    std::string temporary;
    try {
      temporary = join_path(base, ".casefix-" + rt::digest::token_hex(6));
      if (::rename(have_path.c_str(), temporary.c_str()) != 0) rt::raise_errno(have_path);
    } catch (const rt::OSError&) {
      detail::logger().warning("Failed to respell {} as {}{}", have_path, want_path, exception_text());
      return false;
    }
    try {
      if (::rename(temporary.c_str(), want_path.c_str()) != 0) rt::raise_errno(want_path);
    } catch (const rt::OSError&) {
      detail::logger().warning("Failed to respell {} as {}; restoring it{}", have_path, want_path, exception_text());
      (void)::rename(temporary.c_str(), have_path.c_str());
      return false;
    }
    base = join_path(base, want);
  }
  return true;
}

}  // namespace kavri::derived_upkeep
