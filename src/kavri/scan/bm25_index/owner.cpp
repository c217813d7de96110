/*
 * Tells whether some process holds a root's owner lock exclusively and which token it has
 * published. owner_probe does the judging: it tries the lock and reads the token twice, then
 * checks that the path still names the file it opened. maintained_generation builds on that and,
 * given a configuration, opens the store between two probes to compare its identity with the tail
 * of the token. Nothing is remembered between calls, so an answer describes one moment and a later
 * step has to ask again.
 */
#include "kavri/scan/bm25_index/owner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/pyfmt.h"

namespace kavri::bm25_index::owner {

namespace fs = std::filesystem;
using sqlite_backend::OpenOptions;
using sqlite_backend::SqliteBm25Backend;
using types::IndexUnavailable;

namespace {

// Closes the probe's descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// FAILED is kept apart from HELD so that a flock error is not taken for an owner; owner_probe
// accepts HELD alone.
enum class Shared { FREE, HELD, FAILED };

// A non-blocking shared lock attempt, released at once when it succeeds.
Shared try_shared(int fd) {
  while (true) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
      ::flock(fd, LOCK_UN);
      return Shared::FREE;
    }
    if (errno == EINTR) continue;
    // A shared request conflicts only with an exclusive holder, so EWOULDBLOCK points to an owner,
    // while probes running at the same time do not block each other.
    return errno == EWOULDBLOCK ? Shared::HELD : Shared::FAILED;
  }
}

}  // namespace

namespace detail {

fs::path owner_lock_path(const fs::path& root) {
  fs::path p = rt::fsio::expand_user(root.string());
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  if (ec) absolute = p;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute;
  return resolved / ".kavri" / std::string(OWNER_LOCK_NAME);
}

std::optional<std::string> read_generation(int fd) {
  // One byte more than the longest token, so an overlong file reads as 49 bytes and is refused
  // instead of passing as a 48-byte token.
  char buf[GENERATION_BYTES + IDENTITY_BYTES + 1];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  const auto got = static_cast<std::size_t>(n);
  if (got != GENERATION_BYTES && got != GENERATION_BYTES + IDENTITY_BYTES) return std::nullopt;
  return std::string(buf, got);
}

bool path_references_fd(const fs::path& path, int fd) {
  struct stat by_fd {};
  struct stat by_path {};
  if (::fstat(fd, &by_fd) != 0) return false;
  if (::stat(path.c_str(), &by_path) != 0) return false;
  return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

std::pair<bool, std::optional<std::string>> owner_probe(const fs::path& root) {
  const fs::path path = owner_lock_path(root);
  int raw;
  // O_NONBLOCK: a fifo planted at the lock name would otherwise stall the open,
  // and with it every search of the root, until somebody opened it for writing.
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return {false, std::nullopt};
  Fd fd(raw);

  if (try_shared(fd.get()) != Shared::HELD) return {false, std::nullopt};
  std::optional<std::string> generation = read_generation(fd.get());
  // The lease may change hands between the lock attempt and the read, so both are repeated. If the
  // token was replaced or truncated in between, the two reads disagree or one is absent, and the
  // root counts as maintained without a generation.
  if (try_shared(fd.get()) != Shared::HELD) return {false, std::nullopt};
  std::optional<std::string> confirmed = read_generation(fd.get());
  // A lock held on a file that no longer lies at the path does not own the path.
  if (!path_references_fd(path, fd.get())) return {false, std::nullopt};
  if (generation && confirmed && *generation == *confirmed) return {true, generation};
  return {true, std::nullopt};
}

}  // namespace detail

bool is_maintained(const fs::path& root) { return detail::owner_probe(root).first; }

std::string configured_store_identity(const fs::path& root, const IndexConfig& config) {
  if (config.backend != "sqlite") {
    throw IndexUnavailable(
        fmt::format("bm25 backend {} is not available", rt::pyfmt::py_repr(std::string_view(config.backend))));
  }
  SqliteBm25Backend store(resolve::db_path_for(root, config), root.string(), OpenOptions{.read_only = true});
  struct Closer {
    SqliteBm25Backend& s;
    ~Closer() { s.close(); }
  } closer{store};
  return store.maintenance_identity();
}

std::optional<std::string> maintained_generation(const fs::path& root, const std::optional<IndexConfig>& config,
                                                 const std::optional<std::string>& identity) {
  auto [maintained, generation] = detail::owner_probe(root);
  if (!maintained || !generation) return std::nullopt;
  std::optional<std::string> expected = identity;
  if (config) {
    // A store that cannot be opened or identified gives the same absent answer as a missing owner.
    try {
      expected = configured_store_identity(root, *config);
    } catch (const IndexUnavailable&) {
      return std::nullopt;
    } catch (const rt::OSError&) {
      return std::nullopt;
    } catch (const std::system_error&) {
      return std::nullopt;
    }
    // Reading the store took time: the owner may have released, re-acquired or
    // re-published meanwhile.
    auto again = detail::owner_probe(root);
    if (!again.first || again.second != generation) return std::nullopt;
  }
  // Offset 16 is valid even for a 16-byte token: its tail is empty, so an unbound token matches
  // only an empty identity and fails against a 32-byte one.
  if (expected && generation->compare(GENERATION_BYTES, std::string::npos, *expected) != 0) return std::nullopt;
  return generation;
}

}  // namespace kavri::bm25_index::owner
