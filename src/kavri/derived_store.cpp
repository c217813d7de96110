/*
 * Maps source documents to entry directories below a store and back by splitting and joining path
 * strings, and creates, checks and removes the directories behind those paths. Composing a path is
 * purely lexical, so its levels are known to be real directories only after real_directory_chain
 * or make_real_directories has looked at them. Vouching is separate: entry_vouch builds a message
 * from two digests and keys it with machine_key, which creates the key file on first use and keeps
 * its bytes in a process-wide cache behind a mutex.
 */
#include "kavri/derived_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "kavri/config/settings.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"

namespace kavri::derived_store {

namespace {

// Names the vouch scheme and its version; changing it invalidates every vouch.
constexpr std::string_view VOUCH_LABEL = "kavri-vouch/1";
static_assert(VOUCH_LABEL.size() == 13);
constexpr std::string_view KEY_NAME = "store.key";
// Serves both as the size of a newly created key and as the least length accepted when one is read
// back.
constexpr std::size_t KEY_MIN_BYTES = 32;

// Keeps empty components, so "/a//b" gives "", "a", "", "b" and join_slash over the full range
// restores the same string. An empty path gives one empty part.
std::vector<std::string> split_slash(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = path.find('/', start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(path.substr(start));
      return parts;
    }
    parts.emplace_back(path.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string join_slash(const std::vector<std::string>& parts, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) out += '/';
    out += parts[i];
  }
  return out;
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (name.empty()) return std::string(dir);
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string rstrip_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// `path` is `base` or below it; the rest after "base/" in `below`.
bool under(std::string_view base, std::string_view path, std::string& below) {
  // The prefix ends in a slash so that "/a/bc" is not taken to lie below "/a/b"; for the root the
  // slash is already there.
  const std::string b = rstrip_slashes(base);
  if (path == b) {
    below.clear();
    return true;
  }
  const std::string prefix = b == "/" ? b : b + "/";
  if (path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix) {
    below = rstrip_slashes(path.substr(prefix.size()));
    return true;
  }
  return false;
}

// A symbolic link to a directory answers false, because lstat describes the link itself. A failed
// lstat also answers false, so callers that need the reason must ask again.
bool lstat_is_dir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

[[noreturn]] void raise_with_message(int err, const std::string& message) {
  switch (err) {
    case ENOENT: throw rt::FileNotFoundError(err, message);
    case ENOTDIR: throw rt::NotADirectoryError(err, message);
    case EPERM:
    case EACCES: throw rt::PermissionError(err, message);
    default: throw rt::OSError(err, message);
  }
}

// One attempt of make_real_directories, walking directory descriptors so that no
// level is reached through a symbolic link even if one appears mid-way.
void make_chain_once(const std::string& base, const std::vector<std::string>& levels) {
  // A missing base raises its own errno, while a base that exists as something else, a link
  // included, raises ENOTDIR.
  if (!lstat_is_dir(base)) {
    struct stat st {};
    if (::lstat(base.c_str(), &st) != 0) rt::raise_errno(base);
    raise_with_message(ENOTDIR, "not a real directory: " + base);
  }
  // The lstat above can be outdated by now; O_NOFOLLOW makes the open itself refuse a link put
  // there in between.
  rt::fsio::UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ELOOP || errno == ENOTDIR) raise_with_message(ENOTDIR, "not a real directory: " + base);
    rt::raise_errno(base);
  }
  std::string current = base;
  for (const std::string& name : levels) {
    current = join_path(current, name);
    // An existing name is accepted here because the openat that follows decides whether it is a
    // real directory.
    if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) rt::raise_errno(current);
    const int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ELOOP || errno == ENOTDIR) raise_with_message(ENOTDIR, "not a real directory: " + current);
      rt::raise_errno(current);
    }
    // The next level is created relative to this descriptor, so renaming or replacing a parent
    // path cannot redirect the walk.
    dir.reset(next);
  }
}

class NoStoreResolver final : public StoreResolver {
 public:
  std::optional<Store> owning_store(const std::string&) override { return std::nullopt; }
};

// The cached key holds only for the file with this inode and modification time. Every field is
// read and written under mu, and while filled is false the others mean nothing.
struct KeyCache {
  std::mutex mu;
  bool filled = false;
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  std::string key;
};

KeyCache& key_cache() {
  static KeyCache cache;
  return cache;
}

std::int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

bool is_entry_file_name(std::string_view name) noexcept {
  for (std::string_view n : ENTRY_FILE_NAMES)
    if (n == name) return true;
  return false;
}

std::string Store::state_dir() const { return join_path(root, STATE_DIR); }

std::string Store::derived() const { return join_path(state_dir(), DERIVED_DIR); }

// With root "/r", "/r/a/b.pdf" gives "a/b.pdf". A path outside the root comes back unchanged
// rather than as an error.
std::string Store::rel(std::string_view path) const {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (path == r) return "";
  const std::string prefix = r == "/" ? r : r + "/";
  if (path.size() >= prefix.size() && path.substr(0, prefix.size()) == prefix)
    return std::string(path.substr(prefix.size()));
  return std::string(path);
}

std::string Store::entry_dir(std::string_view source) const { return join_path(derived(), rel(source)); }

std::unique_ptr<StoreResolver> new_store_resolver() { return std::make_unique<NoStoreResolver>(); }

// Traced for "/r/.kavri/derived/a/b.pdf/text.md": the seven parts are "", "r", ".kavri",
// "derived", "a", "b.pdf" and "text.md". The pair is found at i = 2, dropping it and the member
// leaves "/r/a/b.pdf", and the result is that path with "text.md".
std::optional<std::pair<std::string, std::string>> entry_owner(std::string_view path) {
  const std::vector<std::string> parts = split_slash(path);
  const std::size_t n = parts.size();
  if (n < 4) return std::nullopt;
  if (!is_entry_file_name(parts[n - 1])) return std::nullopt;
  // The bound leaves room for the pair, at least one source component and the member. The first
  // pair decides, so a later one counts as part of the source path.
  for (std::size_t i = 0; i + 4 <= n; ++i) {
    if (parts[i] != STATE_DIR || parts[i + 1] != DERIVED_DIR) continue;
    // An empty or dot component would let several spellings name one entry, so the whole path is
    // refused and no later pair is tried.
    for (std::size_t j = i + 2; j + 1 < n; ++j)
      if (parts[j].empty() || parts[j] == "." || parts[j] == "..") return std::nullopt;
    std::vector<std::string> owner(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i));
    owner.insert(owner.end(), parts.begin() + static_cast<std::ptrdiff_t>(i + 2),
                 parts.begin() + static_cast<std::ptrdiff_t>(n - 1));
    return std::make_pair(join_slash(owner, 0, owner.size()), parts[n - 1]);
  }
  return std::nullopt;
}

std::optional<std::string> derived_root_of(std::string_view path) {
  const std::vector<std::string> parts = split_slash(path);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] == STATE_DIR && parts[i + 1] == DERIVED_DIR) return join_slash(parts, 0, i + 2);
  return std::nullopt;
}

// The answer describes the moment of the checks only; nothing is held open, so a level can change
// afterwards.
bool real_directory_chain(std::string_view base, std::string_view path) {
  std::string below;
  if (!under(base, path, below)) return false;
  std::string current = rstrip_slashes(base);
  if (!lstat_is_dir(current)) return false;
  if (below.empty()) return true;
  for (const std::string& name : split_slash(below)) {
    if (name.empty() || name == "." || name == "..") return false;
    current = join_path(current, name);
    if (!lstat_is_dir(current)) return false;
  }
  return true;
}

void make_real_directories(std::string_view base, std::string_view path, int attempts) {
  std::string below;
  if (!under(base, path, below))
    throw rt::OSError(EINVAL, std::string(path) + " is not under " + std::string(base));
  std::vector<std::string> levels;
  if (!below.empty())
    for (std::string& name : split_slash(below))
      if (!name.empty() && name != ".") levels.push_back(std::move(name));
  // Refusing ".." before the first attempt means that a path climbing out of base creates nothing
  // at all.
  for (const std::string& name : levels)
    if (name == "..") throw rt::OSError(EINVAL, std::string(path) + " is not under " + std::string(base));
  const std::string b = rstrip_slashes(base);
  for (int attempt = 1;; ++attempt) {
    try {
      make_chain_once(b, levels);
      return;
    } catch (const rt::OSError& e) {
      // Only ENOENT is retried. Levels made by an earlier attempt are simply met again as existing
      // ones, and with attempts at 3 the third failure is rethrown. A value below 1 still gives
      // one try.
      if (e.error_number() != ENOENT || attempt >= attempts) throw;
    }
  }
}

void prune_empty_directories(std::string_view base, std::string_view path) {
  const std::string b = rstrip_slashes(base);
  const std::string prefix = b == "/" ? b : b + "/";
  std::string current = rstrip_slashes(path);
  // With base "/s" and path "/s/a/b" this removes "/s/a/b", then "/s/a", and stops at "/s", which
  // is shorter than the prefix "/s/". Since rmdir refuses a directory with content, the walk never
  // deletes files.
  while (current.size() > prefix.size() && current.compare(0, prefix.size(), prefix) == 0) {
    if (::rmdir(current.c_str()) != 0) return;
    const std::size_t slash = current.rfind('/');
    if (slash == std::string::npos) return;
    current = rstrip_slashes(current.substr(0, slash));
  }
}

// The zero bytes separate the fields, so that "ab" with "c" and "a" with "bc" give different
// messages. Changing the order or the separators would invalidate existing vouches just as a new
// label would.
std::string entry_vouch(std::string_view body_sha256, std::string_view source_sha256) {
  std::string message(VOUCH_LABEL);
  message += '\0';
  message += body_sha256;
  message += '\0';
  message += source_sha256;
  // Characters outside ASCII hash as "?": one per code point, not per byte.
  std::string ascii;
  ascii.reserve(message.size());
  // A two-byte character such as C3 A9 adds one "?" at its lead byte; A9 then follows a non-ASCII
  // byte and adds nothing.
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c < 0x80) {
      ascii += static_cast<char>(c);
    } else if ((c & 0xC0) != 0x80) {
      ascii += '?';
    } else if (i == 0 || static_cast<unsigned char>(message[i - 1]) < 0x80) {
      ascii += '?';  // a stray continuation byte stands for one character of its own
    }
  }
  return rt::digest::hmac_sha256_hex(detail::machine_key(), ascii);
}

namespace detail {

// The usual first run takes both attempts: one finds no file and creates it, the next checks and
// reads it like any existing key. Existing files are checked on every call, even when the bytes
// come from the cache.
std::string machine_key() {
  const std::string path = (config::Settings::USER_CONFIG_DIR() / std::string(KEY_NAME)).string();
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st {};
    // Not following links matters here: a link in place of the key shows up as a link and fails
    // the regular file check below.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) rt::raise_errno(path);
      // The exclusive create settles a race between two first users: the loser
      // reads the winner's key on its next attempt.
      rt::fsio::ensure_dir(config::Settings::USER_CONFIG_DIR(), 0700);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        rt::raise_errno(path);
      }
      rt::fsio::UniqueFd owned(fd);
      const std::string key = rt::digest::random_bytes(KEY_MIN_BYTES);
      std::size_t done = 0;
      while (done < key.size()) {
        // A write may take only part of the buffer, so the loop continues from done until all
        // bytes are out.
        const ssize_t w = ::write(fd, key.data() + done, key.size() - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          rt::raise_errno(path);
        }
        done += static_cast<std::size_t>(w);
      }
      if (::fsync(fd) != 0) rt::raise_errno(path);
      // A recreated key may reuse the old inode within one timestamp tick.
      std::lock_guard lock(key_cache().mu);
      key_cache().filled = false;
      continue;
    }
    // Any permission bit for group or others rejects the file: mode 0600 passes, while 0640 leaves
    // 040 after the mask and raises EPERM.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
      raise_with_message(EPERM, path + " is not a private regular file of this user");
    KeyCache& cache = key_cache();
    {
      std::lock_guard lock(cache.mu);
      if (cache.filled && cache.inode == st.st_ino && cache.mtime_ns == mtime_ns_of(st)) return cache.key;
    }
    std::string content;
    {
      rt::fsio::UniqueFd fd = rt::fsio::open_nofollow(path, O_RDONLY);
      char buf[4096];
      while (true) {
        const ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r < 0) {
          if (errno == EINTR) continue;
          rt::raise_errno(path);
        }
        if (r == 0) break;
        content.append(buf, static_cast<std::size_t>(r));
      }
    }
    if (content.size() < KEY_MIN_BYTES) raise_with_message(EINVAL, path + " is truncated");
    // The lock is not held during the read, so two threads may both read the file. The identity
    // stored is the one taken before reading; a file replaced in between therefore no longer
    // matches on the next call and is read again.
    std::lock_guard lock(cache.mu);
    cache.filled = true;
    cache.inode = st.st_ino;
    cache.mtime_ns = mtime_ns_of(st);
    cache.key = content;
    return content;
  }
  // Reached when both attempts ended in a retry, for example when the file vanished again after it
  // was created.
  raise_with_message(ENOENT, "cannot create " + path);
}

// Works on the text alone, so ".." removes the preceding name even where that name is a symbolic
// link. "/a/./b/../c" becomes "/a/c" and "a/.." becomes ".".
std::string normpath(std::string_view path) {
  if (path.empty()) return ".";
  std::size_t initial = 0;
  while (initial < path.size() && path[initial] == '/') ++initial;
  // POSIX keeps exactly two leading slashes; one or three and more become one.
  const std::string lead = initial == 0 ? "" : (initial == 2 ? "//" : "/");
  std::vector<std::string> out;
  for (std::string& comp : split_slash(path.substr(initial))) {
    if (comp.empty() || comp == ".") continue;
    // A ".." with nothing to cancel is kept in a relative path, as in "../x", and dropped in an
    // absolute one, where "/.." is "/".
    if (comp == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (lead.empty()) {
        out.push_back(comp);
      }
      continue;
    }
    out.push_back(std::move(comp));
  }
  std::string result = lead + join_slash(out, 0, out.size());
  return result.empty() ? "." : result;
}

std::string abspath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return normpath(path);
  std::string cwd;
  std::vector<char> buf(4096);
  // ERANGE means the buffer is too small for the current directory, so it doubles until the path
  // fits; other errors are raised.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) rt::raise_errno();
    buf.resize(buf.size() * 2);
  }
  cwd = buf.data();
  return normpath(join_path(cwd, path));
}

}  // namespace detail

}  // namespace kavri::derived_store
