// The owner lease: the exclusive flock on <root>/.kavri/bm25.owner.lock and the
// token published in it.
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/interrupt.h"
#include "kavri/rt/log.h"
#include "kavri/scan/bm25_index/owner.h"

namespace kavri::bm25_index::owner {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A probing search holds its shared lock for microseconds, so the lock is polled
// rather than waited for in the kernel: the wait must end at the deadline.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(50);
// Longer timeouts are waited as this long, which keeps the deadline representable.
constexpr double MAX_TIMEOUT_S = 365.0 * 24 * 3600;

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.bm25_index.owner");
  return log;
}

// mkdir -p with the default directory mode: .kavri is shared with every tool that
// works on the project. A non-directory in the way is mkdir's EEXIST.
void make_lease_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) return;
  int err = ec.value();
  std::error_code probe;
  if (err == ENOTDIR && fs::exists(dir, probe) && !fs::is_directory(dir, probe)) err = EEXIST;
  rt::raise_os_error(err, dir.string());
}

bool names_identity(const std::optional<std::string>& token, std::string_view identity) {
  return token && token->size() >= GENERATION_BYTES &&
         std::string_view(*token).substr(GENERATION_BYTES) == identity;
}

// Truncates, then writes the whole token at offset 0 in one call.
void publish(int fd, const std::string& token) {
  if (::ftruncate(fd, 0) != 0) rt::raise_errno();
  ssize_t n;
  do {
    n = ::pwrite(fd, token.data(), token.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) rt::raise_errno();
  if (static_cast<std::size_t>(n) != token.size()) throw rt::OSError("short owner-generation write");
}

}  // namespace

OwnerLease::OwnerLease(fs::path root, std::optional<IndexConfig> config)
    : root_(std::move(root)), config_(std::move(config)), path_(detail::owner_lock_path(root_)) {}

OwnerLease::~OwnerLease() {
  try {
    release();
  } catch (const std::exception&) {
    // The descriptor is closed either way, and the lock with it.
  }
}

bool OwnerLease::acquire(double timeout, const std::optional<std::string>& identity) {
  std::string wanted;
  if (identity) {
    wanted = *identity;
  } else if (config_) {
    wanted = configured_store_identity(root_, *config_);
  }

  {
    std::lock_guard<std::mutex> lock(guard_);
    const int fd = fd_.load();
    // Confirming an unchanged lease costs one read and no write, so the
    // maintainer may call this after every pass.
    if (fd >= 0 && names_identity(detail::read_generation(fd), wanted)) return true;
  }
  // No lease, an unreadable token or one for another store: the new lease gets a
  // new generation.
  release();

  make_lease_dir(path_.parent_path());
  rt::fsio::UniqueFd fd;
  try {
    fd = locks::open_lock_file(path_, O_RDWR);
  } catch (const rt::OSError& e) {
    logger().warning("Cannot open owner lease {}: {}", path_.string(), e.what());
    return false;
  }

  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(std::min(timeout, MAX_TIMEOUT_S)));
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) rt::raise_os_error(err);
    const auto now = Clock::now();
    if (now >= deadline) return false;
    rt::interrupt::sleep_until(now + POLL_INTERVAL);
  }

  try {
    publish(fd.get(), rt::digest::random_bytes(GENERATION_BYTES) + wanted);
  } catch (const rt::OSError& e) {
    // Probes must never read a half-written token as an owner's.
    (void)::ftruncate(fd.get(), 0);
    fd.reset();
    logger().warning("Could not publish owner lease generation: {}", e.what());
    return false;
  }

  std::lock_guard<std::mutex> lock(guard_);
  fd_.store(fd.release());
  return true;
}

bool OwnerLease::vouches_for(std::string_view identity) const {
  std::optional<std::string> token;
  {
    std::lock_guard<std::mutex> lock(guard_);
    const int fd = fd_.load();
    if (fd < 0) return false;
    token = detail::read_generation(fd);
  }
  return names_identity(token, identity);
}

void OwnerLease::release() {
  int fd;
  {
    std::lock_guard<std::mutex> lock(guard_);
    fd = fd_.exchange(-1);
  }
  if (fd < 0) return;
  // Closing the only descriptor of the open file description drops the lock even
  // when the unlock failed; Linux frees the descriptor even when close reports an error.
  const int unlock_err = ::flock(fd, LOCK_UN) == 0 ? 0 : errno;
  const int close_err = ::close(fd) == 0 ? 0 : errno;
  if (unlock_err != 0) rt::raise_os_error(unlock_err);
  if (close_err != 0) rt::raise_os_error(close_err);
}

}  // namespace kavri::bm25_index::owner
