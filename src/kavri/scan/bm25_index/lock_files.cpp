// The writer and maintainer locks of a root's lexical store; both are root locks
// on their own files of the root's .kavri directory.
#include <string>

#include "kavri/rt/errors.h"
#include "kavri/scan/bm25_index/owner.h"

namespace kavri::bm25_index::owner {

namespace fs = std::filesystem;

locks::RootLock writer_lock(const fs::path& root) { return locks::RootLock(root.string(), std::string(WRITE_LOCK_NAME)); }

locks::RootLock take_writer_lock(const fs::path& root) {
  locks::RootLock lock = writer_lock(root);
  if (!lock.acquire()) {
    throw rt::RuntimeError("Another bm25 writer already holds " + root.string() + "/.kavri/" +
                           std::string(WRITE_LOCK_NAME) +
                           " (an index build, or `kavri serve` syncing this root). Wait for it to finish, or stop "
                           "it, then retry.");
  }
  return lock;
}

locks::RootLock maintainer_lock(const fs::path& root) {
  return locks::RootLock(root.string(), std::string(MAINTAINER_LOCK_NAME));
}

}  // namespace kavri::bm25_index::owner
