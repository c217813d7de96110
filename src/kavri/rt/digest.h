// Hashes and byte encodings for the whole system: fingerprints of files and chunks
// (xxHash), content hashes and signed tokens (SHA-256, HMAC, BLAKE2b), short
// document ids (SHA-1), Base64 for ripgrep's non-UTF-8 payloads and wire formats,
// secret tokens from the OS random source, and gzip for the replay case files and
// other stored blobs.
//
// Every hex form is lowercase and zero-padded; every "bytes" value is a std::string
// holding raw bytes. Results agree byte for byte with the familiar Python forms
// (hashlib, base64, secrets, gzip.compress with mtime=0), because digests reach
// stored files and outputs that other tools compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavri::rt::digest {

// ---- xxHash ---------------------------------------------------------------

// A 128-bit XXH3 value. The canonical (hexdigest) order is high64 first.
struct XXH128 {
  uint64_t high64 = 0;
  uint64_t low64 = 0;
  friend bool operator==(const XXH128&, const XXH128&) = default;
};

uint64_t xxh64(std::string_view data, uint64_t seed = 0);
uint64_t xxh3_64(std::string_view data);
XXH128 xxh3_128(std::string_view data);

// 16 hex digits (xxh64, xxh3_64) or 32 (xxh3_128), big-endian canonical order.
std::string xxh64_hex(std::string_view data, uint64_t seed = 0);
std::string xxh3_64_hex(std::string_view data);
std::string xxh3_128_hex(std::string_view data);
std::string to_hex(uint64_t value);
std::string to_hex(const XXH128& value);

// Streaming forms: feeding the pieces of an input gives the value of the whole.
// Movable, not copyable.
class Xxh64Hasher {
 public:
  explicit Xxh64Hasher(uint64_t seed = 0);
  ~Xxh64Hasher();
  Xxh64Hasher(Xxh64Hasher&& other) noexcept;
  Xxh64Hasher& operator=(Xxh64Hasher&& other) noexcept;
  Xxh64Hasher(const Xxh64Hasher&) = delete;
  Xxh64Hasher& operator=(const Xxh64Hasher&) = delete;

  void update(std::string_view data);
  uint64_t digest() const;  // may be called any time; updating may continue after it
  std::string hexdigest() const;

 private:
  void* state_;
};

class Xxh3_64Hasher {
 public:
  Xxh3_64Hasher();
  ~Xxh3_64Hasher();
  Xxh3_64Hasher(Xxh3_64Hasher&& other) noexcept;
  Xxh3_64Hasher& operator=(Xxh3_64Hasher&& other) noexcept;
  Xxh3_64Hasher(const Xxh3_64Hasher&) = delete;
  Xxh3_64Hasher& operator=(const Xxh3_64Hasher&) = delete;

  void update(std::string_view data);
  uint64_t digest() const;
  std::string hexdigest() const;

 private:
  void* state_;
};

class Xxh3_128Hasher {
 public:
  Xxh3_128Hasher();
  ~Xxh3_128Hasher();
  Xxh3_128Hasher(Xxh3_128Hasher&& other) noexcept;
  Xxh3_128Hasher& operator=(Xxh3_128Hasher&& other) noexcept;
  Xxh3_128Hasher(const Xxh3_128Hasher&) = delete;
  Xxh3_128Hasher& operator=(const Xxh3_128Hasher&) = delete;

  void update(std::string_view data);
  XXH128 digest() const;
  std::string hexdigest() const;

 private:
  void* state_;
};

// ---- cryptographic hashes ---------------------------------------------------

inline constexpr size_t SHA256_SIZE = 32;
inline constexpr size_t BLAKE2B_MAX_SIZE = 64;

std::string sha256(std::string_view data);  // 32 raw bytes
std::string sha256_hex(std::string_view data);

// SHA-1 only where an identifier format was fixed on it (short document ids); never
// for anything that must resist forgery.
inline constexpr size_t SHA1_SIZE = 20;
std::string sha1(std::string_view data);  // 20 raw bytes
std::string sha1_hex(std::string_view data);

// Streaming SHA-256 for inputs read in pieces (files, streams).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::string_view data);
  std::string digest() const;  // 32 raw bytes; updating may continue after it
  std::string hexdigest() const;

 private:
  void* ctx_;
};

std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 raw bytes
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// Unkeyed BLAKE2b with the digest length in the parameter block, so a shorter
// digest is a different value, not a truncation (as hashlib.blake2b(digest_size=N)).
// digest_size outside 1..64 raises ValueError.
std::string blake2b(std::string_view data, size_t digest_size = BLAKE2B_MAX_SIZE);
std::string blake2b_hex(std::string_view data, size_t digest_size = BLAKE2B_MAX_SIZE);

// Compares in time that depends only on the lengths, never on where the bytes differ.
bool equal_ct(std::string_view a, std::string_view b) noexcept;

// ---- encodings ---------------------------------------------------------------

std::string hex_encode(std::string_view data);  // lowercase

// Standard alphabet with '=' padding. Decoding is strict: any character outside
// the alphabet (whitespace included), missing or misplaced padding raises ValueError.
std::string b64encode(std::string_view data);
std::string b64decode(std::string_view text);

// '-' and '_' for '+' and '/'. Encoding keeps the padding; decoding accepts it
// present or missing, and raises ValueError on anything else.
std::string urlsafe_b64encode(std::string_view data);
std::string urlsafe_b64decode(std::string_view text);

// ---- randomness ---------------------------------------------------------------

// Bytes from the operating system's CSPRNG; raises OSError if it fails.
std::string random_bytes(size_t n);
// nbytes random bytes as URL-safe Base64 without padding (as secrets.token_urlsafe).
std::string token_urlsafe(size_t nbytes = 32);
// nbytes random bytes as 2*nbytes lowercase hex digits.
std::string token_hex(size_t nbytes = 32);

// ---- gzip ---------------------------------------------------------------------

// Decompressing stops with ValueError beyond this many output bytes unless the
// caller allows more: a tiny corrupt or hostile file must not exhaust memory.
inline constexpr size_t GZIP_DEFAULT_MAX_SIZE = size_t{1} << 30;

// One gzip member: deflate at level (-1 for zlib's default, 0..9), no file name.
// deterministic writes mtime 0, so equal input gives equal bytes; otherwise the
// current time goes into the header. The bytes are those Python's gzip module
// writes (GzipFile, and gzip.compress from 3.12 on, with mtime=0): header
// 1f 8b 08 00 00000000 XFL ff, where XFL is 02 for level 9, 04 for level 1, 00
// otherwise; OS "unknown" keeps the bytes the same on every system. A level
// outside -1..9 raises ValueError.
std::string gzip_compress(std::string_view data, int level = 9, bool deterministic = true);

// Decompresses one or more concatenated gzip members (zero padding after a member is
// skipped, as gzip tools do). Corrupt, truncated or non-gzip input, a bad CRC or
// length, and output beyond max_size raise ValueError. Empty input gives empty output.
std::string gzip_decompress(std::string_view data, size_t max_size = GZIP_DEFAULT_MAX_SIZE);

}  // namespace kavri::rt::digest
