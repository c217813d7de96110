// Records, entries, the per-source lock and the metadata file of the conversion cache.
#include "kavri/documents/conversion_cache/conversion_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "kavri/config/settings.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"
#include "kavri/rt/fsio.h"

namespace kavri::conversion_cache {

namespace {

using detail::logger;

// Finds a source document's entry in its owning store, serialises work on that source through a
// flock, and reads and writes the JSON record describing its published text. Paths go through
// entry_for, which normalizes the source path and asks a resolver for the store; member paths
// follow from the resulting Entry. A metadata write is staged in a temporary file, synced, then
// renamed over the old record, with the caller holding the exclusive lock. Reading coerces loosely
// typed JSON by Python-like rules, and one inconvertible value rejects the whole record. The
// installed sidecar reader is process-wide state guarded by a mutex.
constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

using rt::fsio::join_path;


// An empty string passes, so callers must check the length as well. Uppercase digits fail.
bool all_hex(std::string_view s) { return s.find_first_not_of(HEX_DIGITS) == std::string_view::npos; }

// "\nTypeName: message" of the exception being handled, appended to a warning.
using rt::log::exception_text;

// ---- Python-style coercions of metadata values ----

struct Unconvertible {};

// int(value) as Python gives it for what JSON can hold.
std::int64_t py_int(const nlohmann::ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    // A value above the signed maximum would wrap in the conversion below: 9223372036854775808
    // would come back negative.
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw Unconvertible{};
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Casting NaN, an infinity or an out-of-range double to an integer is undefined behaviour. The
    // bound sits a little below 2^63, which is about 9.223e18.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw Unconvertible{};
    return static_cast<std::int64_t>(d);  // truncates toward zero, as int() does
  }
  if (v.is_string()) {
    const std::string s = rt::text::strip(v.get<std::string>());
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Catches an empty or blank string as well as a lone sign.
    if (i == s.size()) throw Unconvertible{};
    std::int64_t out = 0;
    bool last_digit = false;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      // An underscore counts only between two digits: "1_000" gives 1000, while "_1", "1__0" and
      // "1_" fall through to the digit test and are refused.
      if (c == '_' && last_digit && i + 1 < s.size()) {
        last_digit = false;
        continue;
      }
      if (c < '0' || c > '9') throw Unconvertible{};
      // Tested before the multiplication, so the sum cannot overflow. With out at
      // 922337203685477580, a next digit of 7 still fits and 8 is refused.
      if (out > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) throw Unconvertible{};
      out = out * 10 + (c - '0');
      last_digit = true;
    }
    if (!last_digit) throw Unconvertible{};
    // The magnitude is at most the int64 maximum, so the negation cannot overflow.
    return negative ? -out : out;
  }
  throw Unconvertible{};
}

// int(value or 0): every falsy value reads as 0.
std::int64_t py_int_or_zero(const nlohmann::ordered_json& v) {
  // Null, the empty string and empty containers must be answered here because py_int throws on
  // them. A string of blanks is not empty and still reaches py_int, which rejects it.
  if (v.is_null()) return 0;
  if (v.is_boolean() && !v.get<bool>()) return 0;
  if (v.is_string() && v.get_ref<const std::string&>().empty()) return 0;
  if ((v.is_array() || v.is_object()) && v.empty()) return 0;
  if (v.is_number_integer() && v.get<std::int64_t>() == 0) return 0;
  if (v.is_number_float() && v.get<double>() == 0.0) return 0;
  return py_int(v);
}

// str(value) for what JSON can hold.
std::string py_str(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return rt::pyfmt::float_repr(v.get<double>());
  // Must come before the integer test, which is also true for unsigned numbers; a value above the
  // int64 maximum would otherwise print as negative.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return rt::json_text::dumps_default(v);
}

// The default reader keeps the slot callable, since calling an empty std::function throws.
class NoSidecarReader {
 public:
  std::optional<VisionSidecar> operator()(const std::string&) const { return std::nullopt; }
};

// A function-local static is built on first use, so a reader can be installed even while other
// translation units are still initialising their globals.
std::mutex& sidecar_reader_mutex() {
  static std::mutex mu;
  return mu;
}

// Hands out a bare reference, so the caller must hold sidecar_reader_mutex for as long as it uses
// it.
SidecarReader& sidecar_reader_slot() {
  static SidecarReader reader = NoSidecarReader{};
  return reader;
}

}  // namespace

// ---- names and modes ---------------------------------------------------------------

namespace detail {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.conversion_cache");
  return log;
}

}  // namespace detail

namespace detail {

// The length test, 2 + 24 = 26 characters, has to come first: substr(2) on a shorter name could
// throw, and leaving a noexcept function that way ends the process.
bool valid_generation_name(std::string_view name) noexcept {
  return name.size() == IMAGE_GENERATION_PREFIX.size() + 24 && name.substr(0, 2) == IMAGE_GENERATION_PREFIX &&
         all_hex(name.substr(2));
}

bool valid_body_digest(std::string_view value) noexcept { return value.size() == 64 && all_hex(value); }

// An unknown mode comes back unchanged, which lets conversion_fidelity_for_mode refuse it by name.
// The tier names "text" and "images" therefore map to themselves.
std::string conversion_mode_tier(std::string_view mode) {
  if (mode == "fast" || mode == file_parser::value(ConversionFidelity::TEXT_ONLY)) return "text";
  if (mode == "normal" || mode == "ultra" || mode == "noindex" ||
      mode == file_parser::value(ConversionFidelity::IMAGE_PRESERVING))
    return "images";
  return std::string(mode);
}

}  // namespace detail

ConversionFidelity conversion_fidelity_for_mode(std::string_view mode) {
  const std::string tier = detail::conversion_mode_tier(mode);
  if (tier == "text") return ConversionFidelity::TEXT_ONLY;
  if (tier == "images") return ConversionFidelity::IMAGE_PRESERVING;
  // read_meta_file catches this error and treats the record as unreadable.
  throw rt::ValueError("unsupported conversion mode: '" + std::string(mode) + "'");
}

// ---- records ---------------------------------------------------------------------------

bool CacheMeta::matches(const CacheMeta& other) const noexcept {
  // The stored fidelity goes first and the requested one second; swapping them would ask the
  // opposite question.
  return file_parser::satisfies(fidelity, other.fidelity) && cache_version == other.cache_version &&
         parser_contract_version == other.parser_contract_version;
}

// The names are repeated by hand in read_meta_file and meta_payload, so a new field has to be
// added in all three places.
const std::vector<std::string_view>& CacheMeta::field_names() {
  static const std::vector<std::string_view> names{
      "fidelity",        "cache_version",   "parser_contract_version", "parse_status",
      "source_size",     "source_mtime_ns", "source_ctime_ns",         "source_device",
      "source_inode",    "body_sha256",     "source_sha256",           "image_generation",
      "augmentation_contract", "augmentation_refs_hash", "augmentation_image_count", "vouch"};
  return names;
}

std::optional<SourceFingerprint> SourceFingerprint::capture(const std::string& original_path) {
  struct stat st {};
  if (::lstat(original_path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // All five values come from one lstat and so describe one moment. The change time matters
  // because a program can restore the modification time after a rewrite, but doing so moves the
  // change time.
  return SourceFingerprint{static_cast<std::int64_t>(st.st_size), rt::fsio::ns_of(st.st_mtim),
                           rt::fsio::ns_of(st.st_ctim), static_cast<std::int64_t>(st.st_dev),
                           static_cast<std::int64_t>(st.st_ino)};
}

// The values are matched by position, and all are 64-bit integers: a swapped pair would compile
// and quietly break every comparison. Keep the order of the struct's declaration.
SourceFingerprint SourceFingerprint::recorded_in(const CacheMeta& r) noexcept {
  return {r.source_size, r.source_mtime_ns, r.source_ctime_ns, r.source_device, r.source_inode};
}

SourceFingerprint SourceFingerprint::recorded_in(const VisionSidecar& r) noexcept {
  return {r.source_size, r.source_mtime_ns, r.source_ctime_ns, r.source_device, r.source_inode};
}

std::string_view value(ConversionState state) noexcept {
  switch (state) {
    case ConversionState::PUBLISHED: return "published";
    case ConversionState::REUSED: return "reused";
    case ConversionState::CONFLICT: return "conflict";
    case ConversionState::FAILED: return "failed";
  }
  // Reached only by a value outside the enumeration, which reads as a failure.
  return "failed";
}

// ---- entries ---------------------------------------------------------------------------

std::string Entry::text() const { return join_path(dir(), derived_store::TEXT_NAME); }
std::string Entry::meta() const { return join_path(dir(), derived_store::META_NAME); }
std::string Entry::images() const { return join_path(dir(), derived_store::IMAGES_NAME); }
std::string Entry::vision() const { return join_path(dir(), derived_store::VISION_NAME); }
std::string Entry::orphaned() const { return join_path(dir(), derived_store::ORPHANED_NAME); }

bool Entry::sound() const { return derived_store::real_directory_chain(store.state_dir(), dir()); }

void Entry::ensure_dir() const { derived_store::make_real_directories(store.derived(), dir()); }

void Entry::prune() const { derived_store::prune_empty_directories(store.derived(), dir()); }

// The shifts and the constant make the mix depend on order, so swapping the two strings gives a
// different hash in general. Of the store only the root takes part; entries that differ elsewhere
// share a hash and are told apart by equality.
std::size_t EntryHash::operator()(const Entry& e) const noexcept {
  const std::size_t a = std::hash<std::string>{}(e.source);
  const std::size_t b = std::hash<std::string>{}(e.store.root);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

std::optional<Entry> entry_for(const std::string& original_path, StoreResolver* resolver) {
  const std::string source = rt::fsio::abspath(original_path);
  // Keeps everything up to the last slash, then drops trailing slashes except a lone root:
  // "/a/b.pdf" gives "/a", and "/b.pdf" gives "/".
  std::string parent = source.substr(0, source.rfind('/') + 1);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // Declared outside the branch because the raw pointer below refers to it until the lookup is
  // done.
  std::unique_ptr<StoreResolver> fresh;
  if (resolver == nullptr) {
    fresh = derived_store::new_store_resolver();
    resolver = fresh.get();
  }
  std::optional<Store> store = resolver->owning_store(parent);
  if (!store) return std::nullopt;
  return Entry{source, std::move(*store)};
}

// This helper and the three after it build a fresh resolver per call; code that handles many
// sources can call entry_for with a shared one instead.
std::optional<std::string> cache_path(const std::string& original_path) {
  auto e = entry_for(original_path);
  return e ? std::optional<std::string>(e->text()) : std::nullopt;
}

std::optional<std::string> cache_meta_path(const std::string& original_path) {
  auto e = entry_for(original_path);
  return e ? std::optional<std::string>(e->meta()) : std::nullopt;
}

std::optional<std::string> image_dir_path(const std::string& original_path) {
  auto e = entry_for(original_path);
  return e ? std::optional<std::string>(e->images()) : std::nullopt;
}

std::optional<std::string> vision_sidecar_path(const std::string& md_path) {
  auto e = entry_for(md_path);
  return e ? std::optional<std::string>(e->vision()) : std::nullopt;
}

void prune_artifact_dir(const std::string& original_path) {
  if (auto e = entry_for(original_path)) e->prune();
}

std::string cache_lock_path(const std::string& original_path) {
  // Linux and macOS leave the case of a path alone, so the canonical form is the
  // absolute, lexically normalized path; its raw bytes are hashed as they are.
  const std::string canonical = rt::fsio::abspath(original_path);
  // Hashing turns a path of any length into one file name without slashes: 64 hex digits plus
  // ".lock" is 69 characters.
  const std::string id = rt::digest::sha256_hex(canonical);
  return (config::Settings::USER_CONFIG_DIR() / "locks" / "source-artifacts" / (id + ".lock")).string();
}

bool kavri_wrote(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  // The mask 077 selects the group and other bits: mode 0600 leaves 0 and passes, 0640 leaves 040
  // and fails.
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

namespace detail {

bool regular_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ensure_real_directory(const std::string& directory) {
  // Creating first and inspecting afterwards leaves no gap in which another process could make the
  // directory between a test and the mkdir.
  if (::mkdir(directory.c_str(), 0700) == 0) return true;
  const int err = errno;
  // mkdir also reports EEXIST for a symbolic link, so lstat decides; a link to a directory is
  // refused like any other non-directory.
  if (err == EEXIST) {
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) {
      logger().warning("Failed to inspect artifact directory: {}",
                       rt::OSError(errno, std::strerror(errno), directory).what());
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      logger().warning("Refusing non-directory artifact path: {}", directory);
      return false;
    }
    return true;
  }
  // A missing parent is raised instead of logged, so that a caller can tell a vanished directory
  // from a refusal, as save_image_to_dir does.
  if (err == ENOENT) rt::raise_os_error(err, directory);
  logger().warning("Failed to create artifact directory: {}", rt::OSError(err, std::strerror(err), directory).what());
  return false;
}

}  // namespace detail

std::optional<std::string> save_image_to_dir(const std::string& image_dir, const std::string& image_name,
                                             std::string_view png_bytes) {
  // Keeps the joined path directly inside image_dir: ".." and "a/b.png" are refused, while a name
  // such as "..png" is ordinary.
  if (image_name.empty() || image_name == "." || image_name == ".." ||
      image_name.find('/') != std::string::npos) {
    logger().warning("Refusing unsafe generated image name: {}", rt::pyfmt::py_repr(image_name));
    return std::nullopt;
  }
  try {
    if (!detail::ensure_real_directory(image_dir)) return std::nullopt;
  } catch (const rt::OSError& e) {
    // Only the vanished parent becomes a warning here; other OS errors go to the caller.
    if (e.error_number() != ENOENT) throw;
    logger().warning("Image staging directory vanished: {}", image_dir);
    return std::nullopt;
  }
  const std::string out_path = join_path(image_dir, image_name);
  try {
    struct stat st {};
    // A failed lstat usually means the name is still free, so control goes on to the open. An
    // existing regular file is truncated and replaced.
    if (::lstat(out_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      logger().warning("Refusing symlinked image artifact path: {}", out_path);
      return std::nullopt;
    }
    // O_NOFOLLOW closes the window between the test above and the open.
    rt::fsio::UniqueFd fd = rt::fsio::open_nofollow(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    rt::fsio::write_all(fd.get(), png_bytes, out_path);
    return out_path;
  } catch (const std::exception&) {
    logger().warning("Failed to save image {}{}", out_path, exception_text());
    return std::nullopt;
  }
}

// ---- per-source lock ------------------------------------------------------------------

SourceArtifactLock acquire_cache_lock(const std::string& original_path, bool exclusive) {
  const std::string path = cache_lock_path(original_path);
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // Missing levels above "source-artifacts" are ordinary configuration folders
  // (default mode); the lock folder itself is private.
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) rt::raise_os_error(ec.value(), dir.parent_path().string());
  // EEXIST is the normal case after the first lock, or when another process has just made the
  // folder.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) rt::raise_errno(dir.string());
  // Never truncated and never written: the lock file's content is irrelevant.
  rt::fsio::UniqueFd fd = rt::fsio::open_nofollow(path, O_RDWR | O_CREAT, 0600);
  // Shared holders coexist, an exclusive one waits for all others to leave. A signal interrupts
  // the call with EINTR, and the loop then waits again.
  while (::flock(fd.get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) rt::raise_errno(path);
  }
  return SourceArtifactLock(path, std::move(fd), exclusive);
}

// The lock file stays on disk. Unlinking it would let a newcomer lock a new inode while a waiter
// still gets the old one, and both would believe they hold the lock.
void SourceArtifactLock::release() {
  if (!fd_) return;
  // Ownership is given up before anything can throw, so the destructor does not close the
  // descriptor again and a second call returns at once.
  const int fd = fd_.release();
  const int unlocked = ::flock(fd, LOCK_UN);
  // Saved here because the close below may overwrite errno.
  const int unlock_errno = errno;
  const int closed = ::close(fd);
  const int close_errno = errno;
  if (unlocked != 0) rt::raise_os_error(unlock_errno, path_);
  // On Linux an interrupted close has already freed the descriptor. Retrying could close one that
  // another thread has just opened, so EINTR counts as done.
  if (closed != 0 && close_errno != EINTR) rt::raise_os_error(close_errno, path_);
}

// ---- metadata file ---------------------------------------------------------------------

namespace detail {

std::optional<CacheMeta> read_meta_file(const std::string& path) {
  struct stat st {};
  // The open below refuses a link too; this test exists to log it. When lstat fails, the open
  // fails in turn and gives none without a warning.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    logger().warning("Refusing symlinked cache metadata: {}", path);
    return std::nullopt;
  }
  std::string bytes;
  try {
    rt::fsio::UniqueFd fd = rt::fsio::open_nofollow(path, O_RDONLY);
    char buf[8192];
    while (true) {
      const ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR) continue;
        rt::raise_errno(path);
      }
      if (r == 0) break;
      bytes.append(buf, static_cast<std::size_t>(r));
    }
  } catch (const rt::OSError&) {
    // A source that was never published has no such file, so this ordinary case stays silent.
    return std::nullopt;
  }
  // Undecodable bytes are an unreadable file, not a corrupt one: no log line.
  if (!rt::text::is_valid_utf8(bytes)) return std::nullopt;
  nlohmann::ordered_json data;
  try {
    data = rt::json_text::loads(bytes);
  } catch (const rt::ValueError&) {
    logger().warning("Corrupt cache metadata: {}", path);
    return std::nullopt;
  }
  if (!data.is_object()) return std::nullopt;
  // Distinguishes an absent key, a null pointer, from a key holding JSON null, which the coercions
  // below treat differently.
  auto find = [&](const char* key) -> const nlohmann::ordered_json* {
    auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
  };
  try {
    CacheMeta meta;
    const nlohmann::ordered_json* fid = find("fidelity");
    // Older records name a query mode instead. With "mode": "normal", the text is tried as a
    // fidelity first and otherwise goes through the mode table to IMAGE_PRESERVING.
    if (fid == nullptr || fid->is_null()) fid = find("mode");
    const std::string fid_text = fid == nullptr ? std::string() : py_str(*fid);
    if (auto f = file_parser::fidelity_from_value(fid_text)) {
      meta.fidelity = *f;
    } else {
      meta.fidelity = conversion_fidelity_for_mode(fid_text);
    }
    auto int_or_zero = [&](const char* key) {
      const auto* v = find(key);
      return v == nullptr ? std::int64_t{0} : py_int_or_zero(*v);
    };
    // An absent field becomes -1, the unstamped value, which cannot equal the size of a real file.
    // A field present as null makes py_int throw and so rejects the record, unlike int_or_zero,
    // where null reads as 0.
    auto int_or_unset = [&](const char* key) {
      const auto* v = find(key);
      return v == nullptr ? std::int64_t{-1} : py_int(*v);
    };
    auto text = [&](const char* key) {
      const auto* v = find(key);
      return v == nullptr ? std::string() : py_str(*v);
    };
    // An absent version must overwrite the struct's default, the current version 5, with 0.
    // Otherwise a record without a version would pass as current in matches.
    meta.cache_version = int_or_zero("cache_version");
    meta.parser_contract_version = int_or_zero("parser_contract_version");
    meta.augmentation_image_count = int_or_zero("augmentation_image_count");
    const auto* status = find("parse_status");
    // A record without a status counts as complete, but an unknown status rejects it.
    const auto parsed_status = file_parser::parse_status_from_value(status == nullptr ? "complete" : py_str(*status));
    if (!parsed_status) return std::nullopt;
    meta.parse_status = *parsed_status;
    meta.source_size = int_or_unset("source_size");
    meta.source_mtime_ns = int_or_unset("source_mtime_ns");
    meta.source_ctime_ns = int_or_unset("source_ctime_ns");
    meta.source_device = int_or_unset("source_device");
    meta.source_inode = int_or_unset("source_inode");
    meta.body_sha256 = text("body_sha256");
    meta.source_sha256 = text("source_sha256");
    meta.image_generation = text("image_generation");
    meta.augmentation_contract = text("augmentation_contract");
    meta.augmentation_refs_hash = text("augmentation_refs_hash");
    meta.vouch = text("vouch");
    return meta;
  } catch (const rt::ValueError&) {
    // One bad field discards the partly filled record, so callers see either a full record or
    // none.
    return std::nullopt;
  } catch (const Unconvertible&) {
    return std::nullopt;
  }
}

// Each random byte selects one character: 200 % 37 is 15, which gives "p". Uniqueness does not
// rest on the token, since stage_cache_meta opens with O_EXCL and draws again on a clash.
std::string temp_name_token() {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
  const std::string raw = rt::digest::random_bytes(8);
  std::string out;
  out.reserve(raw.size());
  // 256 is not a multiple of 37; the slight bias costs nothing for a unique name.
  for (const char c : raw) out += alphabet[static_cast<unsigned char>(c) % alphabet.size()];
  return out;
}

std::string meta_payload(const CacheMeta& m) {
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  obj["fidelity"] = std::string(file_parser::value(m.fidelity));
  obj["cache_version"] = m.cache_version;
  obj["parser_contract_version"] = m.parser_contract_version;
  obj["parse_status"] = std::string(file_parser::value(m.parse_status));
  obj["source_size"] = m.source_size;
  obj["source_mtime_ns"] = m.source_mtime_ns;
  obj["source_ctime_ns"] = m.source_ctime_ns;
  obj["source_device"] = m.source_device;
  obj["source_inode"] = m.source_inode;
  obj["body_sha256"] = m.body_sha256;
  obj["source_sha256"] = m.source_sha256;
  obj["image_generation"] = m.image_generation;
  obj["augmentation_contract"] = m.augmentation_contract;
  obj["augmentation_refs_hash"] = m.augmentation_refs_hash;
  obj["augmentation_image_count"] = m.augmentation_image_count;
  obj["vouch"] = m.vouch;
  rt::json_text::DumpOptions options;
  // Sorting makes the assignment order above irrelevant, so equal records give equal bytes.
  options.sort_keys = true;
  options.ensure_ascii = false;
  return rt::json_text::dumps(obj, options);
}

bool meta_image_generation_available(const Entry& entry, const CacheMeta& meta) {
  // A record that selects no images needs none on disk.
  if (meta.image_generation.empty()) return true;
  // The name comes from a file, so its form is checked before it is joined into a path; "../x"
  // never gets that far.
  if (!valid_generation_name(meta.image_generation)) return false;
  struct stat st {};
  const std::string images = entry.images();
  if (::lstat(images.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::string generation = join_path(images, meta.image_generation);
  // Both levels are tested with lstat, so a symbolic link in place of either one counts as
  // unavailable.
  return ::lstat(generation.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace detail

namespace detail {

// A non-empty path marks a staged file that was not committed; this removes it on every early
// return of the staging and after a failed rename.
StagedMeta::~StagedMeta() {
  if (!path.empty()) {
    fd.reset();
    ::unlink(path.c_str());
  }
}

std::unique_ptr<StagedMeta> stage_cache_meta(const Entry& entry, CacheMeta meta) {
  const std::string meta_path = entry.meta();
  try {
    // Replaces whatever vouch the caller passed in. It runs before any file is created, so an
    // unusable key leaves nothing to remove.
    meta.vouch = derived_store::entry_vouch(meta.body_sha256, meta.source_sha256);
  } catch (const rt::OSError&) {
    logger().warning("Cannot vouch for {}: no usable store key{}", meta_path, exception_text());
    return nullptr;
  }
  const std::string payload = detail::meta_payload(meta);

  auto staged = std::make_unique<StagedMeta>();
  try {
    // The lambda may run up to three times: if the directory vanishes, the ENOENT raised inside
    // makes in_entry_dir rebuild the chain and call it again.
    in_entry_dir(entry.dir(), [&](const std::string& dir) {
      while (true) {
        std::string path = join_path(dir, ".meta-" + detail::temp_name_token() + ".tmp");
        // The file sits beside its target so that the later rename stays within one directory.
        // O_EXCL guarantees that it is this writer's own file.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
          // The path is recorded only after the open succeeded, so the destructor cannot unlink a
          // file that belongs to another writer.
          staged->path = std::move(path);
          staged->fd.reset(fd);
          return 0;
        }
        // A taken name leads to another token; any other error ends the loop.
        if (errno != EEXIST) rt::raise_errno(path);
      }
    });
  } catch (const std::exception&) {
    logger().warning("Failed to create temp file for cache meta: {}{}", meta_path, exception_text());
    return nullptr;
  }
  try {
    // Held while the file lives, so that a publication clearing a dead writer's
    // leftovers can tell this live one apart.
    (void)::flock(staged->fd.get(), LOCK_EX | LOCK_NB);
    rt::fsio::write_all(staged->fd.get(), payload, staged->path);
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an empty or partial file.
    if (::fsync(staged->fd.get()) != 0) rt::raise_errno(staged->path);
    return staged;
  } catch (const std::exception&) {
    logger().warning("Failed to write cache meta: {}{}", meta_path, exception_text());
    return nullptr;
  }
}

bool commit_staged_meta(const Entry& entry, StagedMeta& staged) {
  const std::string meta_path = entry.meta();
  // The rename swaps the name in one step, so a reader opens either the old record or the new one.
  if (::rename(staged.path.c_str(), meta_path.c_str()) != 0) {
    try {
      // Raised only to be caught at once, because exception_text formats the exception being
      // handled.
      rt::raise_errno(meta_path);
    } catch (const rt::OSError&) {
      logger().warning("Failed to write cache meta: {}{}", meta_path, exception_text());
    }
    return false;
  }
  // Disarms the destructor, which would otherwise unlink a name that is no longer this file's.
  // Resetting the descriptor then drops the flock.
  staged.path.clear();
  staged.fd.reset();
  return true;
}

}  // namespace detail

bool write_cache_meta(const Entry& entry, CacheMeta meta) {
  const std::unique_ptr<detail::StagedMeta> staged = detail::stage_cache_meta(entry, std::move(meta));
  // A null result was already logged by the staging. If the commit fails, leaving this function
  // destroys the staged object and removes its file.
  return staged && detail::commit_staged_meta(entry, *staged);
}

bool same_source_bytes(const std::string& original_path, const SourceFingerprint& current,
                       const SourceFingerprint& recorded, std::string_view recorded_sha256) {
  // The cheap stat comparison comes first, so an untouched file is never hashed.
  if (current == recorded) return true;
  // A different size already proves different bytes, and without a recorded digest there is
  // nothing to compare with.
  if (recorded_sha256.empty() || current.size != recorded.size) return false;
  const std::optional<std::string> digest = source_sha256(original_path);
  if (!digest || *digest != recorded_sha256) return false;
  // The digest must describe the revision the caller is about to stamp.
  const std::optional<SourceFingerprint> after = SourceFingerprint::capture(original_path);
  // A write during the hashing would pair the digest with a newer stat. If the modification time
  // was 100 in current and is 200 now, the answer is false even though the digest matched.
  return after.has_value() && *after == current;
}

// ---- vision sidecar reading -------------------------------------------------------

SidecarReader install_sidecar_reader(SidecarReader reader) {
  std::lock_guard lock(sidecar_reader_mutex());
  SidecarReader previous = std::move(sidecar_reader_slot());
  // The move above left the slot in an unspecified state, so it must be assigned in either case.
  // An empty reader restores the default.
  sidecar_reader_slot() = reader ? std::move(reader) : SidecarReader(NoSidecarReader{});
  return previous;
}

std::optional<VisionSidecar> read_sidecar(const std::string& sidecar_path) {
  SidecarReader reader;
  {
    // The reader is copied under the mutex and called after it is released, so a slow parse does
    // not hold up other threads and a reader may itself use this interface without deadlock.
    std::lock_guard lock(sidecar_reader_mutex());
    reader = sidecar_reader_slot();
  }
  return reader(sidecar_path);
}

}  // namespace kavri::conversion_cache
