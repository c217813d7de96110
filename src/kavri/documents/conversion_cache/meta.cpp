// The proofs around an entry's metadata: reading it for a source, this machine's
// vouch, whether the body still matches its digest, and the content identity of a
// source with the re-stamping and orphan-mark helpers publication relies on.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::conversion_cache {

namespace {

using detail::logger;

using rt::log::exception_text;

constexpr std::size_t SOURCE_HASH_CHUNK = 1048576;

// Reads the whole descriptor; raises OSError naming `path`.
std::string read_all_fd(int fd, const std::string& path) {
  std::string bytes;
  char buf[65536];
  while (true) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      rt::raise_errno(path);
    }
    if (r == 0) return bytes;
    bytes.append(buf, static_cast<std::size_t>(r));
  }
}

}  // namespace

namespace detail {

std::string vouch_for(const Entry& /*entry*/, const CacheMeta& meta) {
  return derived_store::entry_vouch(meta.body_sha256, meta.source_sha256);
}

std::string body_digest(std::string_view content) { return rt::digest::sha256_hex(content); }

std::string read_body_text(const std::string& path) {
  std::string bytes;
  {
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) rt::raise_errno(path);
    rt::fsio::UniqueFd fd(raw);
    bytes = read_all_fd(fd.get(), path);
  }
  if (!rt::text::is_valid_utf8(bytes)) throw rt::UnicodeError("'utf-8' codec can't decode " + path);
  if (bytes.find('\r') == std::string::npos) return bytes;
  return rt::text::universal_newlines(bytes);
}

}  // namespace detail

std::optional<CacheMeta> read_cache_meta(const std::string& original_path, const Entry* entry) {
  std::optional<Entry> e;
  if (entry != nullptr) {
    e = *entry;
  } else {
    e = entry_for(original_path);
  }
  if (!e || !e->sound()) return std::nullopt;
  return detail::read_meta_file(e->meta());
}

bool meta_vouched(const Entry& entry, const CacheMeta& meta) {
  std::string expected;
  // The key is asked first, so an unusable key is reported even for a record that
  // carries no vouch at all.
  try {
    expected = detail::vouch_for(entry, meta);
  } catch (const rt::OSError&) {
    logger().warning("Cannot read this machine's store key; nothing is vouched for{}", exception_text());
    return false;
  }
  if (meta.vouch.empty()) return false;
  return rt::digest::equal_ct(meta.vouch, expected);
}

bool body_matches_meta(const Entry& entry, const CacheMeta& stored) {
  try {
    return detail::body_digest(detail::read_body_text(entry.text())) == stored.body_sha256;
  } catch (const rt::OSError&) {
    return false;
  } catch (const rt::UnicodeError&) {
    return false;
  }
}

std::optional<std::string> source_sha256(const std::string& original_path) {
  const int raw = ::open(original_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::nullopt;
  rt::fsio::UniqueFd fd(raw);
  rt::digest::Sha256Hasher hasher;
  std::string buf(SOURCE_HASH_CHUNK, '\0');
  while (true) {
    const ssize_t r = ::read(fd.get(), buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // EISDIR for a directory lands here too
    }
    if (r == 0) break;
    hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(r)));
  }
  return hasher.hexdigest();
}

CacheMeta stamped(CacheMeta record, const SourceFingerprint& fingerprint) {
  return fingerprint.stamped(std::move(record));
}

VisionSidecar stamped(VisionSidecar record, const SourceFingerprint& fingerprint) {
  return fingerprint.stamped(std::move(record));
}

void clear_orphan_mark(const Entry& entry) {
  const std::string mark = entry.orphaned();
  if (::unlink(mark.c_str()) != 0 && errno != ENOENT) rt::raise_errno(mark);
}

}  // namespace kavri::conversion_cache
