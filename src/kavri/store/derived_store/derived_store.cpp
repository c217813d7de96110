/*
 * Decides whether a project's derived directory may be used, and keeps the per-user files this
 * rests on: a JSON registry of store ids with their places, and a secret key for vouches.
 * probe_store checks types, owners and modes on disk, reads the id from the marker and looks it up
 * in the registry; StoreResolver memoizes those answers while walking up from a path. A registry
 * change takes the file lock, reads strictly, edits a copy and writes it back atomically. Probing
 * reads leniently instead, so an unreadable registry leaves stores untrusted. Registry and key are
 * memoized for the process, each behind its own mutex, and checked against a new lstat on each
 * call.
 */
#include "kavri/store/derived_store/derived_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kavri/config/settings.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::derived_store {

namespace {

// Names the vouch scheme and its version; changing it invalidates every vouch.
constexpr std::string_view VOUCH_LABEL = "kavri-vouch/1";
static_assert(VOUCH_LABEL.size() == 13);
constexpr std::string_view KEY_NAME = "store.key";
constexpr std::size_t KEY_MIN_BYTES = 32;

// Keeps empty parts, so join_slash can restore the text exactly: "/a/b" splits into "", "a" and
// "b". Callers must deal with empty names themselves.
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

// Joins like rt::fsio::join_path, but an empty name leaves dir as it is.
std::string join_path(std::string_view dir, std::string_view name) {
  if (name.empty()) return std::string(dir);
  return rt::fsio::join_path(dir, name);
}

std::string rstrip_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// `path` is `base` or below it; the rest after "base/" in `below`.
bool under(std::string_view base, std::string_view path, std::string& below) {
  const std::string b = rstrip_slashes(base);
  if (path == b) {
    below.clear();
    return true;
  }
  // The slash at the end of the prefix keeps siblings out: base /a/b accepts /a/b/c but not /a/bc.
  // The comparison is textual, so names such as ".." reach the caller in `below` and must be
  // checked there.
  const std::string prefix = b == "/" ? b : b + "/";
  if (path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix) {
    below = rstrip_slashes(path.substr(prefix.size()));
    return true;
  }
  return false;
}

// The text up to and including the last "/", its run of trailing "/" removed
// unless it is nothing but "/": /a/b -> /a, /a -> /, / -> /.
std::string lexical_parent(std::string_view path) {
  // Without any slash the result is empty, and the parent of an empty string is empty again.
  // StoreResolver::deepest needs such a fixed point, here or at "/", to end its walk.
  const std::size_t slash = path.rfind('/');
  std::string_view head = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
  std::string_view stripped = head;
  while (!stripped.empty() && stripped.back() == '/') stripped.remove_suffix(1);
  return std::string(stripped.empty() ? head : stripped);
}

// lstat does not follow a link in the last place, so a link to a directory answers false, as does
// a path that cannot be examined.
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
  rt::fsio::open_directory_chain(base, levels, 0700, /*base_nofollow=*/true);
}


const rt::log::Logger& logger() {
  static const rt::log::Logger instance = rt::log::get_logger("kavri.derived_store");
  return instance;
}

constexpr std::string_view REGISTRY_NAME = "stores.json";
constexpr std::string_view LOCKS_DIR = "locks";
constexpr std::string_view REGISTRY_LOCK_NAME = "stores.lock";
// The marker is read only this far, in characters; the rest takes no part.
constexpr std::size_t MARKER_READ_CHARS = 4096;
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

std::int64_t mtime_ns_of(const struct stat& st) { return rt::fsio::ns_of(st.st_mtim); }

// Reads everything from an open descriptor, at most `cap` bytes when given.
std::string read_fd(int fd, const std::string& path, std::optional<std::size_t> cap = std::nullopt) {
  std::string content;
  char buf[8192];
  // A read may return fewer bytes than asked, so the loop goes on until end of file or the cap.
  // Each request is cut to what the cap leaves, so the result never exceeds it.
  while (!cap || content.size() < *cap) {
    const std::size_t want = cap ? std::min(sizeof buf, *cap - content.size()) : sizeof buf;
    const ssize_t r = ::read(fd, buf, want);
    if (r < 0) {
      // A signal that arrived before any data is not a failure; the same read is tried again.
      if (errno == EINTR) continue;
      rt::raise_errno(path);
    }
    if (r == 0) break;
    content.append(buf, static_cast<std::size_t>(r));
  }
  return content;
}

// UNREADABLE covers a failed open, bad UTF-8 and text that is not JSON. INVALID is proper JSON
// without the expected layout or id. probe_store reports the two as different reasons.
enum class MarkerRead { OK, UNREADABLE, INVALID };

}  // namespace

std::optional<nlohmann::ordered_json> detail::read_marker_json(const std::string& marker) {
  std::string bytes;
  try {
    rt::fsio::UniqueFd fd = rt::fsio::open_nofollow(marker, O_RDONLY);
    // A UTF-8 character takes at most 4 bytes, so 4096 * 4 = 16384 bytes hold the first 4096
    // characters whatever their width. A character cut by this byte cap therefore lies beyond the
    // part that is decoded below.
    bytes = read_fd(fd.get(), marker, MARKER_READ_CHARS * 4);
  } catch (const rt::OSError&) {
    return std::nullopt;
  }
  std::size_t pos = 0;
  for (std::size_t chars = 0; chars < MARKER_READ_CHARS && pos < bytes.size(); ++chars) {
    const rt::text::Utf8Step step = rt::text::decode_step(bytes, pos);
    if (!step.valid) return std::nullopt;
    pos += step.len;
  }
  const std::string_view text = std::string_view(bytes).substr(0, pos);
  // The reader of the JSON layer skips a byte-order mark; a marker must not have one.
  if (text.substr(0, UTF8_BOM.size()) == UTF8_BOM) return std::nullopt;
  try {
    return rt::json_text::loads(text);
  } catch (const rt::ValueError&) {
    return std::nullopt;
  }
}

namespace {

// Reads the marker's id: at most MARKER_READ_CHARS characters of strict UTF-8 that
// must hold one JSON value, an object with layout 1 and a store id.
MarkerRead read_marker_id(const std::string& marker, std::string& id) {
  const std::optional<nlohmann::ordered_json> read = detail::read_marker_json(marker);
  if (!read) return MarkerRead::UNREADABLE;
  const nlohmann::ordered_json& value = *read;
  if (!value.is_object()) return MarkerRead::INVALID;
  // The layout may be written as an integer or a float, so 1 and 1.0 are equal here, while the
  // string "1" is refused. Other members of the object are ignored.
  const auto layout = value.find("layout");
  if (layout == value.end()) return MarkerRead::INVALID;
  // A boolean is not a number here, whatever it would compare equal to.
  const bool layout_ok = (layout->is_number_integer() && layout->get<std::int64_t>() == LAYOUT_VERSION) ||
                         (layout->is_number_unsigned() && layout->get<std::uint64_t>() == LAYOUT_VERSION) ||
                         (layout->is_number_float() && layout->get<double>() == LAYOUT_VERSION);
  if (!layout_ok) return MarkerRead::INVALID;
  const auto found = value.find("id");
  if (found == value.end() || !found->is_string() || !detail::is_store_id(found->get_ref<const std::string&>()))
    return MarkerRead::INVALID;
  // Assigned only after the checks above have passed, so the caller's string stays untouched for
  // the other two results.
  id = found->get<std::string>();
  return MarkerRead::OK;
}

// A registry "device" or "inode" value as an integer; none when it does not convert.
std::optional<std::int64_t> to_int64(const nlohmann::ordered_json& v) {
  // A boolean converts to 1 or 0 here, unlike the marker's layout, where it is refused.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Tested before the general integer case because the library answers is_number_integer with true
  // for unsigned values as well, and one above the signed maximum must give none.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    // Truncation goes toward zero: 7.9 gives 7 and -7.9 gives -7. NaN and infinity pass through
    // trunc unchanged and are refused by the range check.
    const double d = std::trunc(v.get<double>());
    // 2^63 itself is out of range; every double below it converts exactly.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    std::string_view s = v.get_ref<const std::string&>();
    while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
    // from_chars accepts a leading minus but no plus, so one plus is removed first; "+5" gives 5,
    // while "++5" still starts with a plus and gives none.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The number must fill the whole trimmed text, so "12x" gives none, as does a value too large
    // for 64 bits.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// Ties a parsed registry to the inode, size and modification time of its file. The map is const
// and shared, so a caller can go on using the one it got while another thread replaces the memo.
struct RegistryMemo {
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::shared_ptr<const detail::RegistryMap> map;
};

// The mutex covers only the memo. Reading and parsing happen outside it, so two threads may parse
// the same file at once, and the memo stored last stays.
struct RegistryCache {
  std::mutex mu;
  std::optional<RegistryMemo> memo;
};

RegistryCache& registry_cache() {
  static RegistryCache cache;
  return cache;
}

struct KeyMemo {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  std::string key;
};

struct KeyCache {
  std::mutex mu;
  std::optional<KeyMemo> memo;
};

KeyCache& key_cache() {
  static KeyCache cache;
  return cache;
}

// A recorded device and inode are enough on their own: if /a is renamed to /b on the same file
// system, its derived directory keeps its inode and the store stays trusted, while a copy gets a
// new inode and does not match. A device of -1 means no identity was recorded, and then the root
// path must be equal.
bool trusted_in(const detail::RegistryMap& map, const std::string& store_id, const std::string& root,
                const struct stat& derived) {
  const std::vector<detail::Location>* locations = map.find(store_id);
  if (locations == nullptr) return false;
  const auto device = static_cast<std::int64_t>(derived.st_dev);
  const auto inode = static_cast<std::int64_t>(derived.st_ino);
  for (const detail::Location& loc : *locations) {
    if (loc.device == device && loc.inode == inode) return true;
    if (loc.device == -1 && loc.root == root) return true;
  }
  return false;
}

std::string registry_message(std::string_view tail) {
  return "store registry " + registry_path().string() + std::string(tail);
}

// Makes a new key file exclusively; a file that appeared meanwhile is the other
// creator's key and is left alone. A key whose bytes could not all be written is
// removed again, so a full disk does not leave a truncated key that fails forever.
void create_key_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return;
    rt::raise_errno(path);
  }
  rt::fsio::UniqueFd owned(fd);
  // KEY_MIN_BYTES is both the length written here and the least length machine_key accepts.
  // Raising it would make existing shorter keys fail there as truncated.
  const std::string key = rt::digest::random_bytes(KEY_MIN_BYTES);
  try {
    rt::fsio::write_all(fd, key, path);
    if (::fsync(fd) != 0) rt::raise_errno(path);
    // release gives up ownership first, so the destructor cannot close the descriptor a second
    // time. The result of close is checked because some file systems report a failed write only at
    // this point.
    if (::close(owned.release()) != 0) rt::raise_errno(path);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
}

}  // namespace

bool is_entry_file_name(std::string_view name) noexcept {
  for (std::string_view n : ENTRY_FILE_NAMES)
    if (n == name) return true;
  return false;
}

std::string Store::state_dir() const { return join_path(root, STATE_DIR); }

std::string Store::derived() const { return join_path(state_dir(), DERIVED_DIR); }

std::string Store::rel(std::string_view path) const {
  // Trailing slashes on root make no difference: for root /p or /p/, the source /p/src gives
  // "src". The root itself gives an empty string, which entry_dir turns into the derived directory
  // itself. A path outside root comes back unchanged and without an error.
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (path == r) return "";
  const std::string prefix = r == "/" ? r : r + "/";
  if (path.size() >= prefix.size() && path.substr(0, prefix.size()) == prefix)
    return std::string(path.substr(prefix.size()));
  return std::string(path);
}

std::string Store::entry_dir(std::string_view source) const { return join_path(derived(), rel(source)); }

bool Store::contains(std::string_view path) const {
  if (path == root) return true;
  std::string_view r = root;
  while (!r.empty() && r.back() == '/') r.remove_suffix(1);
  // The character after the root must be a slash, so root /p contains /p/x but not /px. For root
  // "/" the stripped root is empty and the test accepts any absolute path.
  return path.size() > r.size() && path.substr(0, r.size()) == r && path[r.size()] == '/';
}

std::string_view state_value(StoreState state) noexcept {
  switch (state) {
    case StoreState::AVAILABLE: return "available";
    case StoreState::FOREIGN: return "store_foreign";
    case StoreState::UNTRUSTED: return "store_untrusted";
  }
  return "store_foreign";
}

std::ostream& operator<<(std::ostream& out, StoreState state) { return out << state_value(state); }

std::optional<Store> StoreProbe::store() const {
  // Only an available probe yields a Store, so a caller that got its Store here knows the registry
  // matched at the time of the probe.
  if (state != StoreState::AVAILABLE) return std::nullopt;
  return Store{root, store_id};
}

std::optional<StoreProbe> probe_store(const std::string& root) {
  const std::string state_dir = join_path(root, STATE_DIR);
  const std::string marker = join_path(state_dir, MARKER_NAME);
  const std::string derived = join_path(state_dir, DERIVED_DIR);
  struct stat mst {};
  // No marker means no store here, and a resolver goes on to the parent directory. Once a marker
  // is found, a failed check below answers FOREIGN instead, which ends the resolver's walk.
  if (::lstat(marker.c_str(), &mst) != 0) return std::nullopt;
  const auto foreign = [&](std::string_view reason) {
    return StoreProbe{root, StoreState::FOREIGN, "", std::string(reason)};
  };
  struct stat sst {};
  struct stat dst {};
  if (::lstat(state_dir.c_str(), &sst) != 0 || ::lstat(derived.c_str(), &dst) != 0) return foreign("derived_missing");
  // These are lstat results, so a symbolic link in place of the state directory, the derived
  // directory or the marker fails here even if its target is of the right type.
  if (!S_ISDIR(sst.st_mode) || !S_ISDIR(dst.st_mode) || !S_ISREG(mst.st_mode)) return foreign("not_a_real_tree");
  if (!detail::owned(sst) || !detail::owned(dst) || !detail::owned(mst)) return foreign("other_owner");
  // A group-writable state directory is common on shared project trees and holds
  // nothing the probe trusts; the derived directory and the marker must be private.
  constexpr mode_t shared = S_IWGRP | S_IWOTH;
  if ((sst.st_mode & S_IWOTH) != 0 || (dst.st_mode & shared) != 0 || (mst.st_mode & shared) != 0)
    return foreign("shared_writable");
  std::string id;
  switch (read_marker_id(marker, id)) {
    case MarkerRead::UNREADABLE: return foreign("marker_unreadable");
    case MarkerRead::INVALID: return foreign("marker_invalid");
    case MarkerRead::OK: break;
  }
  // One lenient read serves both questions, so an unusable registry warns once.
  const auto locations = detail::load_locations();
  if (trusted_in(*locations, id, root, dst)) return StoreProbe{root, StoreState::AVAILABLE, id, ""};
  // An id that the registry knows, but not for this directory, gets the reason "copied", as when a
  // project is copied together with its marker. An unknown id leaves the reason empty.
  const bool known = locations->find(id) != nullptr;
  return StoreProbe{root, StoreState::UNTRUSTED, id, known ? "copied" : ""};
}

std::optional<StoreProbe> StoreResolver::probe(const std::string& directory) {
  // An absent store is remembered too, so answers stay fixed for the life of the resolver even
  // when the disk or the registry changes; a new resolver is needed to see the change. The maps
  // are used without a lock.
  if (const auto it = probes_.find(directory); it != probes_.end()) return it->second;
  std::optional<StoreProbe> result = probe_store(directory);
  probes_.emplace(directory, result);
  return result;
}

std::optional<StoreProbe> StoreResolver::deepest(const std::string& path) {
  // The path is probed exactly as passed, then each lexical parent: the memo keys
  // are the strings the callers use, so no two spellings are merged here.
  std::vector<std::string> chain;
  std::optional<StoreProbe> found;
  std::string directory = path;
  while (true) {
    // An answer known for a parent also holds for the directories collected below it, since each
    // of those was probed and had no marker.
    if (const auto it = deepest_.find(directory); it != deepest_.end()) {
      found = it->second;
      break;
    }
    chain.push_back(directory);
    if ((found = probe(directory))) break;
    std::string parent = lexical_parent(directory);
    if (parent == directory) break;
    directory = std::move(parent);
  }
  // Every directory walked gets the same answer, even when it is none. With a store at /p, asking
  // for /p/a/b records /p/a/b, /p/a and /p; a later /p/a/c needs one probe of its own and then
  // stops at /p/a.
  for (const std::string& dir : chain) deepest_.emplace(dir, found);
  return found;
}

std::optional<Store> StoreResolver::owning_store(const std::string& path) {
  const std::optional<StoreProbe> found = deepest(path);
  // The nearest marker decides. A foreign or untrusted store close to the path hides a usable one
  // further up, and the answer is then none.
  return found ? found->store() : std::nullopt;
}

std::unique_ptr<StoreResolver> new_store_resolver() { return std::make_unique<StoreResolver>(); }

std::filesystem::path registry_path() { return detail::user_dir() / std::string(REGISTRY_NAME); }

std::vector<std::pair<std::string, std::vector<std::string>>> load_registry() {
  std::vector<std::pair<std::string, std::vector<std::string>>> view;
  const auto map = detail::load_locations();
  for (const auto& [id, locations] : map->ids) {
    std::vector<std::string> roots;
    roots.reserve(locations.size());
    for (const detail::Location& loc : locations) roots.push_back(loc.root);
    view.emplace_back(id, std::move(roots));
  }
  return view;
}

void register_store(const std::string& store_id, const std::string& root) {
  // parse_registry skips ids of any other form, so an invalid id would be written now and be gone
  // at the next read.
  if (!detail::is_store_id(store_id)) throw rt::ValueError("invalid store id: " + rt::pyfmt::py_repr(store_id));
  const rt::fsio::FileLock lock = detail::registry_locked();
  detail::register_unlocked(store_id, root);
}

void forget_root(const std::string& store_id, const std::string& root) {
  const rt::fsio::FileLock lock = detail::registry_locked();
  // Read under the lock and strictly, so an unreadable registry reaches the caller as an error and
  // is not mistaken for one without this id.
  const auto current = detail::load_locations_strict();
  const std::vector<detail::Location>* stored = current->find(store_id);
  if (stored == nullptr) return;
  std::vector<detail::Location> remaining;
  for (const detail::Location& loc : *stored)
    if (loc.root != root) remaining.push_back(loc);
  if (remaining.size() == stored->size()) return;
  detail::RegistryMap next = *current;
  // The id goes away with its last location. Left with an empty list, it would still be found by
  // probe_store and make an unknown store look copied.
  if (remaining.empty()) {
    next.erase(store_id);
  } else {
    next.set(store_id, std::move(remaining));
  }
  detail::write_registry(next);
}

std::vector<std::string> registered_store_roots() {
  std::set<std::string> distinct;
  for (const auto& [id, roots] : load_registry()) distinct.insert(roots.begin(), roots.end());
  std::vector<std::string> out(distinct.begin(), distinct.end());
  // More slashes means deeper, so /a/b/c comes before /a/b and a nested store precedes the one
  // around it. Equal depths are ordered by text, which makes the result the same for any order in
  // the registry.
  const auto depth = [](const std::string& r) { return std::count(r.begin(), r.end(), '/'); };
  std::stable_sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) {
    const auto da = depth(a);
    const auto db = depth(b);
    if (da != db) return da > db;
    return a < b;
  });
  return out;
}

std::optional<std::pair<std::string, std::string>> entry_owner(std::string_view path) {
  const std::vector<std::string> parts = split_slash(path);
  const std::size_t n = parts.size();
  // Four parts are the least the loop can match: the two store directories, one level below them
  // and the file name.
  if (n < 4) return std::nullopt;
  if (!is_entry_file_name(parts[n - 1])) return std::nullopt;
  for (std::size_t i = 0; i + 4 <= n; ++i) {
    if (parts[i] != STATE_DIR || parts[i + 1] != DERIVED_DIR) continue;
    // An empty, "." or ".." level would make the owner name a different place than the text
    // suggests. Such a path is refused at once, without trying a later pair of store directories.
    for (std::size_t j = i + 2; j + 1 < n; ++j)
      if (parts[j].empty() || parts[j] == "." || parts[j] == "..") return std::nullopt;
    // Cutting the two store directories out gives the source directory:
    // /p/STATE_DIR/DERIVED_DIR/src/ui/F yields /p/src/ui and F, when F is an entry file name.
    std::vector<std::string> owner(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i));
    owner.insert(owner.end(), parts.begin() + static_cast<std::ptrdiff_t>(i + 2),
                 parts.begin() + static_cast<std::ptrdiff_t>(n - 1));
    return std::make_pair(join_slash(owner, 0, owner.size()), parts[n - 1]);
  }
  return std::nullopt;
}

std::optional<std::string> derived_root_of(std::string_view path) {
  const std::vector<std::string> parts = split_slash(path);
  // The leftmost pair decides, and everything after it is cut off. This works on the text alone,
  // so the directory need not exist.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] == STATE_DIR && parts[i + 1] == DERIVED_DIR) return join_slash(parts, 0, i + 2);
  return std::nullopt;
}

bool real_directory_chain(std::string_view base, std::string_view path) {
  std::string below;
  if (!under(base, path, below)) return false;
  std::string current = rstrip_slashes(base);
  // The base is checked as well as each level below it, and a link at any of them gives false.
  // Directories above the base are not examined, and the answer describes only the moment of the
  // check.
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
  // Empty names and "." add no level, so "a//./b" becomes a and b. A ".." could climb out of the
  // base, so it is refused before any directory is made.
  std::vector<std::string> levels;
  if (!below.empty())
    for (std::string& name : split_slash(below))
      if (!name.empty() && name != ".") levels.push_back(std::move(name));
  for (const std::string& name : levels)
    if (name == "..") throw rt::OSError(EINVAL, std::string(path) + " is not under " + std::string(base));
  const std::string b = rstrip_slashes(base);
  for (int attempt = 1;; ++attempt) {
    try {
      make_chain_once(b, levels);
      return;
    } catch (const rt::OSError& e) {
      // ENOENT can mean that a level was removed midway, for example by prune_empty_directories in
      // another process, so the whole chain is walked again. `attempts` counts the first try too:
      // 1 means no retry. Other errors are passed on at once.
      if (e.error_number() != ENOENT || attempt >= attempts) throw;
    }
  }
}

void prune_empty_directories(std::string_view base, std::string_view path) {
  const std::string b = rstrip_slashes(base);
  const std::string prefix = b == "/" ? b : b + "/";
  std::string current = rstrip_slashes(path);
  // The path must be strictly longer than the base with its slash, so the base itself is never
  // removed. From base /d and path /d/a/b this removes b, then a if that left it empty, and stops
  // at /d.
  while (current.size() > prefix.size() && current.compare(0, prefix.size(), prefix) == 0) {
    // rmdir refuses a directory that still has entries, which makes it the test for emptiness as
    // well. Any failure, including a missing directory, quietly ends the pruning.
    if (::rmdir(current.c_str()) != 0) return;
    const std::size_t slash = current.rfind('/');
    if (slash == std::string::npos) return;
    current = rstrip_slashes(current.substr(0, slash));
  }
}

std::string entry_vouch(std::string_view body_sha256, std::string_view source_sha256) {
  std::string message(VOUCH_LABEL);
  // The NUL marks where one field ends. Without it the pairs "ab", "c" and "a", "bc" would give
  // the same message and so the same vouch.
  message += '\0';
  message += body_sha256;
  message += '\0';
  message += source_sha256;
  // Characters outside ASCII hash as "?": one per code point, not per byte.
  std::string ascii;
  ascii.reserve(message.size());
  for (std::size_t pos = 0; pos < message.size();) {
    const auto c = static_cast<unsigned char>(message[pos]);
    if (c < 0x80) {
      ascii += static_cast<char>(c);
      ++pos;
      continue;
    }
    // An ill-formed sequence stands for one character of its own.
    ascii += '?';
    // A two-byte character such as é moves pos by 2 and leaves one "?". Hex digests are plain
    // ASCII and pass through unchanged.
    pos += rt::text::decode_step(message, pos).len;
  }
  // The result depends on this user's key file, so the same digests give another vouch under
  // another key. A key file that fails the checks in machine_key makes this call throw.
  return rt::digest::hmac_sha256_hex(detail::machine_key(), ascii);
}

namespace detail {

// 32 digits are the 16 random bytes that create_store_locked draws, in hex. Upper case is refused,
// so each id has a single spelling and can be compared as text.
bool is_store_id(std::string_view text) noexcept {
  if (text.size() != 32) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Compares with the effective user, so a process running as root does not count as owner of an
// ordinary user's store.
bool owned(const struct stat& st) noexcept { return st.st_uid == ::geteuid(); }

// The id is inserted without escaping, which is right only for the hex form is_store_id accepts.
// The member names must stay in step with read_marker_id and repair_derived.
std::string marker_text(std::string_view store_id) {
  return "{\"layout\": " + std::to_string(LAYOUT_VERSION) + ", \"id\": \"" + std::string(store_id) + "\"}\n";
}

nlohmann::ordered_json Location::payload() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["root"] = root;
  out["device"] = device;
  out["inode"] = inode;
  return out;
}

// The pointer leads into `ids`, so it is good only while the map lives and is not changed. Callers
// hold the shared map in a local variable for as long as they use it.
const std::vector<Location>* RegistryMap::find(std::string_view id) const {
  for (const auto& [key, locations] : ids)
    if (key == id) return &locations;
  return nullptr;
}

void RegistryMap::set(const std::string& id, std::vector<Location> locations) {
  for (auto& [key, stored] : ids) {
    if (key == id) {
      stored = std::move(locations);
      return;
    }
  }
  ids.emplace_back(id, std::move(locations));
}

void RegistryMap::erase(std::string_view id) {
  std::erase_if(ids, [&](const auto& item) { return item.first == id; });
}

std::filesystem::path user_dir() { return config::Settings::USER_CONFIG_DIR(); }

// Faults of the file as a whole throw, while a single bad id or location is skipped and the rest
// is kept. Since writers start from the parsed map, what is skipped here is also left out of the
// next write.
RegistryMap parse_registry(std::string_view bytes, const std::string& path) {
  const std::string unreadable = "store registry " + path + " is unreadable: ";
  if (bytes.substr(0, UTF8_BOM.size()) == UTF8_BOM)
    throw RegistryUnreadable(unreadable + "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  if (const auto failure = rt::text::strict_utf8_error(bytes)) throw RegistryUnreadable(unreadable + *failure);
  nlohmann::ordered_json data;
  try {
    data = rt::json_text::loads(bytes);
  } catch (const rt::ValueError& e) {
    std::throw_with_nested(RegistryUnreadable(unreadable + e.what()));
  }
  // For data that is not an object, end() is only a placeholder; the next condition tests
  // is_object again first, so the iterator is never dereferenced.
  const auto stores = data.is_object() ? data.find("stores") : data.end();
  if (!data.is_object() || stores == data.end() || !stores->is_object())
    throw RegistryUnreadable("store registry " + path + " has no `stores` table");
  RegistryMap map;
  for (const auto& [id, value] : stores->items()) {
    if (!is_store_id(id) || !value.is_array()) continue;
    std::vector<Location> locations;
    for (const auto& element : value) {
      // A bare string is a root without a recorded identity; trusted_in then matches it by path.
      if (element.is_string()) {
        locations.push_back(Location{element.get<std::string>(), -1, -1});
        continue;
      }
      if (!element.is_object()) continue;
      const auto root = element.find("root");
      if (root == element.end() || !root->is_string()) continue;
      // A missing device or inode stays at -1, meaning unknown. One that is present but does not
      // convert becomes none, and the location is dropped instead of falling back to a match by
      // path.
      std::optional<std::int64_t> device = -1;
      std::optional<std::int64_t> inode = -1;
      if (const auto d = element.find("device"); d != element.end()) device = to_int64(*d);
      if (const auto i = element.find("inode"); i != element.end()) inode = to_int64(*i);
      if (!device || !inode) continue;
      locations.push_back(Location{root->get<std::string>(), *device, *inode});
    }
    map.set(id, std::move(locations));
  }
  return map;
}

std::shared_ptr<const RegistryMap> load_locations_strict() {
  const std::string path = registry_path().string();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // No registry yet is the normal state before the first store is registered, so it reads as an
    // empty map. Any other lstat failure is thrown.
    if (errno == ENOENT) return std::make_shared<const RegistryMap>();
    rt::raise_errno(path);
  }
  // Checked on every read, before the memo: another user able to replace the file
  // could otherwise vouch for stores.
  if (!S_ISREG(st.st_mode) || !owned(st) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw RegistryUnreadable(registry_message(" is not a private regular file of this user"));
  RegistryCache& cache = registry_cache();
  {
    std::lock_guard lock(cache.mu);
    if (cache.memo && cache.memo->inode == st.st_ino && cache.memo->size == st.st_size &&
        cache.memo->mtime_ns == mtime_ns_of(st))
      return cache.memo->map;
  }
  std::string bytes;
  try {
    rt::fsio::UniqueFd fd = rt::fsio::open_nofollow(path, O_RDONLY);
    bytes = read_fd(fd.get(), path);
  } catch (const rt::OSError& e) {
    std::throw_with_nested(RegistryUnreadable(registry_message(" is unreadable: ") + e.what()));
  }
  auto map = std::make_shared<const RegistryMap>(parse_registry(bytes, path));
  std::lock_guard lock(cache.mu);
  // The memo keeps the numbers from the lstat made before the read. If the file was replaced in
  // between, the new content sits under the old numbers, the next lstat does not match them, and
  // the file is read again.
  cache.memo = RegistryMemo{st.st_ino, st.st_size, mtime_ns_of(st), map};
  return map;
}

// For readers that only ask about trust: with the empty map, trusted_in finds no id and answers
// false. Code that writes the registry must use the strict form. Only RegistryUnreadable is
// absorbed here; a failing lstat still throws.
std::shared_ptr<const RegistryMap> load_locations() {
  try {
    return load_locations_strict();
  } catch (const RegistryUnreadable& e) {
    logger().warning("{}; no derived store is trusted until it is fixed", e.what());
    return std::make_shared<const RegistryMap>();
  }
}

std::string registry_text(const RegistryMap& stores) {
  std::vector<const std::pair<std::string, std::vector<Location>>*> order;
  for (const auto& item : stores.ids) order.push_back(&item);
  // Sorting by id gives the same text for the same content, whatever order the ids were added in.
  // Locations within an id keep their order, which register_unlocked relies on.
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  nlohmann::ordered_json table = nlohmann::ordered_json::object();
  for (const auto* item : order) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const Location& loc : item->second) array.push_back(loc.payload());
    table[item->first] = std::move(array);
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // parse_registry does not read this number; it tells the two kinds of location by their shape, a
  // string or an object.
  doc["version"] = 2;
  doc["stores"] = std::move(table);
  rt::json_text::DumpOptions options;
  options.indent = 1;
  options.ensure_ascii = false;
  return rt::json_text::dumps(doc, options);
}

// The lock has a file of its own because an atomic write puts a new file in the registry's place,
// and a lock on the replaced file would hold nobody back. It lasts as long as the returned object.
// Code that already holds it calls register_unlocked, since register_store acquires it again.
rt::fsio::FileLock registry_locked() {
  const std::filesystem::path dir = user_dir();
  rt::fsio::ensure_dir(dir, 0700);
  const std::filesystem::path locks = dir / std::string(LOCKS_DIR);
  rt::fsio::ensure_dir(locks, 0700);
  const std::filesystem::path lock = locks / std::string(REGISTRY_LOCK_NAME);
  try {
    return rt::fsio::FileLock::acquire(lock, rt::fsio::LockMode::exclusive);
  } catch (const rt::OSError& e) {
    // ELOOP is what opening a symbolic link gives when links must not be followed, so it gets a
    // clearer message; the original error stays nested inside.
    if (e.error_number() != ELOOP) throw;
    std::throw_with_nested(
        rt::OSError(ELOOP, "refusing to open lock file through a symlink: " + lock.string()));
  }
}

// The caller must hold the registry lock from its read until this write, or a change made by
// another process in between is lost. Mode 0600 is what lets the file pass the check in
// load_locations_strict.
void write_registry(const RegistryMap& stores) {
  rt::fsio::AtomicWriteOptions options;
  options.mode = 0600;
  options.temp_prefix = ".stores-";
  rt::fsio::atomic_write(registry_path(), registry_text(stores), options);
}

std::pair<std::int64_t, std::int64_t> derived_identity(const std::string& root) {
  // derived() uses only the root, so an empty id is enough here.
  const std::string path = Store{root, ""}.derived();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) rt::raise_errno(path);
  // A symbolic link is refused, so trust is recorded only for a directory that really sits inside
  // the state directory.
  if (!S_ISDIR(st.st_mode)) raise_with_message(ENOTDIR, "not a real directory: " + path);
  return {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino)};
}

void register_unlocked(const std::string& store_id, const std::string& root) {
  // Taken before the registry is read, so a missing derived directory throws with nothing changed.
  const auto [device, inode] = derived_identity(root);
  // The strict read matters before a write: the lenient one would turn an unreadable registry into
  // an empty map, and writing that back would drop all other stores.
  const auto current = load_locations_strict();
  const std::vector<Location>* stored = current->find(store_id);
  // The new location goes first and an older one for the same root is left out: registering B when
  // A, B are stored gives B, A. Cutting the list at REGISTRY_ROOTS_KEPT then drops the roots
  // registered longest ago.
  std::vector<Location> next{Location{root, device, inode}};
  if (stored != nullptr)
    for (const Location& loc : *stored)
      if (loc.root != root) next.push_back(loc);
  if (next.size() > REGISTRY_ROOTS_KEPT) next.resize(REGISTRY_ROOTS_KEPT);
  // Registering the root that is already first, with the same identity, changes nothing, so the
  // file is not rewritten.
  if (stored != nullptr && *stored == next) return;
  RegistryMap copy = *current;
  copy.set(store_id, std::move(next));
  write_registry(copy);
}

bool trusted(const std::string& store_id, const std::string& root, const struct stat& derived) {
  return trusted_in(*load_locations(), store_id, root, derived);
}

std::string machine_key() {
  const std::string path = (user_dir() / std::string(KEY_NAME)).string();
  // Two rounds are enough for a first use: the first finds no file and creates it, the second
  // checks and reads it like any existing key.
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) rt::raise_errno(path);
      // The registry lock serializes first users across processes; the exclusive
      // create settles it again, and the loser reads the winner's key next time.
      const rt::fsio::FileLock lock = registry_locked();
      create_key_file(path);
      continue;
    }
    // Mode bits are checked here, not through access(): root passes access() for
    // any file, and a key others can read is no secret.
    if (!S_ISREG(st.st_mode) || !owned(st) || (st.st_mode & 077) != 0)
      raise_with_message(EPERM, path + " is not a private regular file of this user");
    KeyCache& cache = key_cache();
    {
      std::lock_guard lock(cache.mu);
      if (cache.memo && cache.memo->inode == st.st_ino && cache.memo->mtime_ns == mtime_ns_of(st))
        return cache.memo->key;
    }
    std::string content;
    {
      rt::fsio::UniqueFd fd = rt::fsio::open_nofollow(path, O_RDONLY);
      content = read_fd(fd.get(), path);
    }
    // A short file is an error and is not replaced, because a new key would change every vouch
    // made with the old one. A longer file is accepted and used whole.
    if (content.size() < KEY_MIN_BYTES) raise_with_message(EINVAL, path + " is truncated");
    std::lock_guard lock(cache.mu);
    cache.memo = KeyMemo{st.st_ino, mtime_ns_of(st), content};
    return content;
  }
  // Reached only when the file was missing in both rounds, which means it disappeared again after
  // the first round created it or found it created.
  raise_with_message(ENOENT, "cannot create " + path);
}

}  // namespace detail

}  // namespace kavri::derived_store

std::size_t std::hash<kavri::derived_store::Store>::operator()(const kavri::derived_store::Store& s) const noexcept {
  const std::size_t a = std::hash<std::string>{}(s.root);
  const std::size_t b = std::hash<std::string>{}(s.store_id);
  // The shifted terms make the order of the fields count, so swapping root and id generally gives
  // another value.
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

std::size_t std::hash<kavri::derived_store::StoreProbe>::operator()(
    const kavri::derived_store::StoreProbe& p) const noexcept {
  std::size_t h = std::hash<std::string>{}(p.root);
  // Each field is mixed into the running value in turn. Only fields that also take part in
  // equality may be hashed here, or equal probes could land in different buckets of an unordered
  // container.
  for (const std::size_t part : {static_cast<std::size_t>(p.state), std::hash<std::string>{}(p.store_id),
                                 std::hash<std::string>{}(p.reason)})
    h ^= part + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}
