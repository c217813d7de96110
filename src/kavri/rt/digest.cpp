/*
 * Computes hashes, converts bytes to hex and Base64, draws random tokens and packs or unpacks gzip
 * data. One-shot functions take a view and return a fresh value, and the text forms pass the raw
 * result through a shared encoder. xxHash, OpenSSL and zlib do the heavy work, while BLAKE2b and
 * Base64 are written out here. A streaming hasher owns one library state behind a void pointer:
 * the constructor allocates and resets it, update feeds it, and digest reads a result without
 * closing the stream. A hasher that was moved from by construction holds null, so it may only be
 * destroyed or assigned to. Malformed input raises ValueError.
 */
#include "kavri/rt/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

// The dispatching XXH3 forms pick the widest SIMD kernel the CPU has at run time
// (same values, several times faster than the library's baseline SSE2 build).
// The header would otherwise #define XXH128 and XXH3_* to those forms, which
// clashes with our XXH128 type, so the *_dispatch names are called explicitly.
#if __has_include(<xxh_x86dispatch.h>)
#define XXH_DISPATCH_DISABLE_REPLACE 1
#include <xxh_x86dispatch.h>
#include <xxhash.h>
#else
#include <xxhash.h>
// Without the dispatch header these aliases map the dispatch names to the plain functions, so the
// code below calls one set of names in both builds.
#define XXH3_64bits_dispatch XXH3_64bits
#define XXH3_128bits_dispatch XXH3_128bits
#define XXH3_64bits_update_dispatch XXH3_64bits_update
#define XXH3_128bits_update_dispatch XXH3_128bits_update
#endif

#include "kavri/rt/errors.h"

namespace kavri::rt::digest {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Fills the 16 digits from the right, four bits at a time, so leading zeros stay in place: 0x2f
// gives fourteen zeros followed by "2f".
std::string u64_hex(uint64_t v) {
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<size_t>(i)] = HEX_DIGITS[v & 15];
    v >>= 4;
  }
  return out;
}

// Gives an unsigned view of the same memory, so shifts and table lookups never see a negative
// char. The pointer lives only as long as the viewed data.
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// ---- BLAKE2b -------------------------------------------------------------------
// OpenSSL 3.0 fixes BLAKE2b's digest length at 64 and refuses an unkeyed BLAKE2b
// MAC, so neither gives the shorter digests (whose length is hashed into the
// parameter block). The compression function is small enough to carry here.

constexpr uint64_t BLAKE2B_IV[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// One row per round: the order in which that round takes the sixteen message words.
// blake2b_compress loops over the rows, so the row count is the round count; rows 10 and 11 repeat
// rows 0 and 1.
constexpr uint8_t BLAKE2B_SIGMA[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

// n must lie in 1..63, because n = 0 would shift by 64, which is undefined. The callers pass 32,
// 24, 16 and 63.
inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Starts at p[7], so p[0] ends up in the low byte whatever the host's byte order; reading single
// bytes also means p needs no alignment.
inline uint64_t load_le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Mixes one full 128-byte block into h in place. t_low and t_high form the count of input bytes up
// to and including this block, without padding, and last marks the closing block. The caller
// zero-fills a short block.
void blake2b_compress(uint64_t h[8], const unsigned char block[128], uint64_t t_low, uint64_t t_high,
                      bool last) {
  uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le64(block + 8 * i);
  uint64_t v[16];
  // The working state is half chaining value, half constants; the counter and the final flag are
  // then mixed into the constant half.
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = BLAKE2B_IV[i];
  }
  v[12] ^= t_low;
  v[13] ^= t_high;
  // The inverted word makes a closing block hash differently from the same bytes in the middle of
  // a longer input.
  if (last) v[14] = ~v[14];
  // Mixes two message words into four state words. The additions are meant to wrap modulo 2^64,
  // which unsigned arithmetic guarantees.
  auto g = [&v](int a, int b, int c, int d, uint64_t x, uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr64(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotr64(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr64(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr64(v[b] ^ v[c], 63);
  };
  for (const auto& s : BLAKE2B_SIGMA) {
    // Seen as a 4x4 matrix, v is mixed by columns in these four calls and by diagonals in the next
    // four, so a change spreads over the whole state.
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  // Both halves are XORed into the old h rather than assigned, so the previous chaining value
  // stays part of the result.
  for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

// ---- Base64 --------------------------------------------------------------------

constexpr char B64_STD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char B64_URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into a 24-bit number and cuts it into four 6-bit indexes: "Man" is 0x4d616e,
// giving 19, 22, 5, 46 and so "TWFu". The one or two bytes left over are handled after the loop.
std::string b64_encode_with(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters. That is exact with padding and at
  // most two too many without it.
  out.reserve((data.size() + 2) / 3 * 4);
  const unsigned char* p = bytes(data);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t n = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const size_t rest = data.size() - i;
  // One byte fills two symbols, the second holding two data bits and four zero bits: "M" becomes
  // "TQ", then "==" if padding is wanted.
  if (rest == 1) {
    const uint32_t n = uint32_t{p[i]} << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    // Two bytes fill three symbols, the last ending in two zero bits: "Ma" becomes "TWE", then "="
    // if padding is wanted.
    const uint32_t n = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes symbols (no '=' among them) whose count is not 1 mod 4; the caller has
// checked the padding. Bits left over in the last symbol are ignored, as the
// common decoders do.
struct B64Table {
  // Indexed by the unsigned character; holds its 6-bit value, or -1 for a character outside the
  // alphabet.
  int8_t value[256];
  explicit B64Table(const char* alphabet) {
    std::memset(value, -1, sizeof value);
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
};

// The tables are built on first use, and the language makes that initialization thread-safe. The
// choice compares the pointer, not the letters, so callers must pass B64_URL itself to get the
// URL-safe table.
const B64Table& b64_table(const char* alphabet) {
  static const B64Table standard(B64_STD);
  static const B64Table urlsafe(B64_URL);
  return alphabet == B64_URL ? urlsafe : standard;
}

std::string b64_decode_symbols(std::string_view text, const char* alphabet) {
  const int8_t* table = b64_table(alphabet).value;

  // A single leftover symbol carries only 6 bits, too few for a byte, so no encoder output has
  // this length.
  if (text.size() % 4 == 1) throw ValueError("Invalid base64-encoded string: number of data characters cannot be 1 more than a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) throw ValueError("Invalid base64-encoded string: character not in the alphabet at position " + std::to_string(i));
    // Bits already written out stay in acc until they shift off the top; the mask below hides
    // them. At most 12 bits are pending at once, so the 32-bit accumulator never loses unread
    // ones.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // A byte is ready once 8 bits are pending. For "TWE" that happens after the second and third
    // symbols, giving two bytes and leaving two bits that are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Splits text into symbols and padding and checks the padding: padded input is a
// whole number of quanta with at most two '=' at its very end.
std::string_view b64_strip_padding(std::string_view text, bool padding_required) {
  size_t pads = 0;
  while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  const std::string_view symbols = text.substr(0, text.size() - pads);
  // The trailing '=' run is already cut off, so one found here has some other character after it,
  // as in "TQ=a".
  if (symbols.find('=') != std::string_view::npos) throw ValueError("Invalid base64-encoded string: padding inside the data");
  // Unpadded text passes without a length check here; b64_decode_symbols still rejects a length of
  // 1 mod 4.
  if (pads == 0 && !padding_required) return symbols;
  // "TQ==" passes with two symbols and two pads, while "TWFu=" fails on its length of 5. Text
  // without '=' gets here only when padding is required, so "TQ" fails too.
  if (pads > 2 || text.size() % 4 != 0 || (pads > 0 && symbols.size() % 4 + pads != 4)) {
    throw ValueError("Incorrect padding");
  }
  return symbols;
}

// ---- zlib helpers ----------------------------------------------------------------

// zlib counts in uInt; large inputs are fed in pieces of at most this size.
constexpr size_t ZLIB_CHUNK_IN = size_t{1} << 30;
// Size of the stack buffer that both gzip functions drain into the result after each zlib call.
constexpr size_t ZLIB_CHUNK_OUT = size_t{64} << 10;

// gzip stores its integers low byte first: 0x01020304 is written as 04 03 02 01 on any host.
void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Owns zlib's inflate state, so it is released when gzip_decompress leaves by an exception.
// Copying is disabled because two owners would end the same state twice.
struct InflateStream {
  // Zeroed before the init call: null allocator fields select zlib's own allocator, and avail_in
  // of 0 makes gzip_decompress fetch input on its first pass.
  z_stream zs{};
  bool live = false;
  InflateStream() {
    // 16 + MAX_WBITS: gzip framing only, header and trailer (CRC-32, length) checked by zlib.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw RuntimeError("zlib: cannot start inflate");
    live = true;
  }
  ~InflateStream() {
    if (live) inflateEnd(&zs);
  }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
};

// Owns zlib's deflate state in the same way. Negative window bits make zlib emit no header or
// trailer, which is why gzip_compress writes both itself.
struct DeflateStream {
  z_stream zs{};
  bool live = false;
  explicit DeflateStream(int level) {
    // Raw deflate with zlib's default memory level and strategy: the settings
    // Python's gzip uses, so the bodies match too.
    if (deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw RuntimeError("zlib: cannot start deflate");
    }
    live = true;
  }
  ~DeflateStream() {
    if (live) deflateEnd(&zs);
  }
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;
};

}  // namespace

// ---- xxHash ---------------------------------------------------------------------

uint64_t xxh64(std::string_view data, uint64_t seed) { return XXH64(data.data(), data.size(), seed); }

uint64_t xxh3_64(std::string_view data) { return XXH3_64bits_dispatch(data.data(), data.size()); }

XXH128 xxh3_128(std::string_view data) {
  const XXH128_hash_t h = XXH3_128bits_dispatch(data.data(), data.size());
  return XXH128{h.high64, h.low64};
}

std::string to_hex(uint64_t value) { return u64_hex(value); }
// High half first, each half padded to 16 digits, so the text reads as one 128-bit number.
std::string to_hex(const XXH128& value) { return u64_hex(value.high64) + u64_hex(value.low64); }

std::string xxh64_hex(std::string_view data, uint64_t seed) { return to_hex(xxh64(data, seed)); }
std::string xxh3_64_hex(std::string_view data) { return to_hex(xxh3_64(data)); }
std::string xxh3_128_hex(std::string_view data) { return to_hex(xxh3_128(data)); }

namespace {
// Turns a null result from a C allocator into bad_alloc inside the member initializer, before the
// constructor body can use the pointer.
template <class State>
State* checked_state(State* s) {
  if (s == nullptr) throw std::bad_alloc();
  return s;
}
}  // namespace

// The new state must be reset before the first update, since creation alone does not start a hash.
// The seed enters only here.
Xxh64Hasher::Xxh64Hasher(uint64_t seed) : state_(checked_state(XXH64_createState())) {
  XXH64_reset(static_cast<XXH64_state_t*>(state_), seed);
}
Xxh64Hasher::~Xxh64Hasher() {
  // Null after the state was moved away.
  if (state_) XXH64_freeState(static_cast<XXH64_state_t*>(state_));
}
Xxh64Hasher::Xxh64Hasher(Xxh64Hasher&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
// Swapping hands the old state to other, whose destructor frees it later; self-assignment changes
// nothing.
Xxh64Hasher& Xxh64Hasher::operator=(Xxh64Hasher&& other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}
void Xxh64Hasher::update(std::string_view data) {
  XXH64_update(static_cast<XXH64_state_t*>(state_), data.data(), data.size());
}
// Works from a const state, so more data can be added afterwards.
uint64_t Xxh64Hasher::digest() const { return XXH64_digest(static_cast<const XXH64_state_t*>(state_)); }
std::string Xxh64Hasher::hexdigest() const { return to_hex(digest()); }

// Both XXH3 hashers use the same state type, so the compiler cannot catch a mix-up: the 64-bit
// reset, update and digest calls must stay together here, and the 128-bit ones in Xxh3_128Hasher.
Xxh3_64Hasher::Xxh3_64Hasher() : state_(checked_state(XXH3_createState())) {
  XXH3_64bits_reset(static_cast<XXH3_state_t*>(state_));
}
Xxh3_64Hasher::~Xxh3_64Hasher() {
  if (state_) XXH3_freeState(static_cast<XXH3_state_t*>(state_));
}
Xxh3_64Hasher::Xxh3_64Hasher(Xxh3_64Hasher&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
Xxh3_64Hasher& Xxh3_64Hasher::operator=(Xxh3_64Hasher&& other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}
void Xxh3_64Hasher::update(std::string_view data) {
  XXH3_64bits_update_dispatch(static_cast<XXH3_state_t*>(state_), data.data(), data.size());
}
uint64_t Xxh3_64Hasher::digest() const {
  return XXH3_64bits_digest(static_cast<const XXH3_state_t*>(state_));
}
std::string Xxh3_64Hasher::hexdigest() const { return to_hex(digest()); }

Xxh3_128Hasher::Xxh3_128Hasher() : state_(checked_state(XXH3_createState())) {
  XXH3_128bits_reset(static_cast<XXH3_state_t*>(state_));
}
Xxh3_128Hasher::~Xxh3_128Hasher() {
  if (state_) XXH3_freeState(static_cast<XXH3_state_t*>(state_));
}
Xxh3_128Hasher::Xxh3_128Hasher(Xxh3_128Hasher&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}
Xxh3_128Hasher& Xxh3_128Hasher::operator=(Xxh3_128Hasher&& other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}
void Xxh3_128Hasher::update(std::string_view data) {
  XXH3_128bits_update_dispatch(static_cast<XXH3_state_t*>(state_), data.data(), data.size());
}
XXH128 Xxh3_128Hasher::digest() const {
  const XXH128_hash_t h = XXH3_128bits_digest(static_cast<const XXH3_state_t*>(state_));
  return XXH128{h.high64, h.low64};
}
std::string Xxh3_128Hasher::hexdigest() const { return to_hex(digest()); }

// ---- cryptographic hashes ---------------------------------------------------------

std::string sha256(std::string_view data) {
  std::string out(SHA256_SIZE, '\0');
  unsigned int len = 0;
  // OpenSSL writes straight into the string, which is why it is sized beforehand. Both the return
  // code and the reported length are checked, so a failure throws instead of returning zero bytes
  // as a digest.
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(),
                 nullptr) != 1 ||
      len != SHA256_SIZE) {
    throw RuntimeError("SHA-256 failed");
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

std::string sha1(std::string_view data) {
  std::string out(SHA1_SIZE, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha1(),
                 nullptr) != 1 ||
      len != SHA1_SIZE) {
    throw RuntimeError("SHA-1 failed");
  }
  return out;
}

std::string sha1_hex(std::string_view data) { return hex_encode(sha1(data)); }

Sha256Hasher::Sha256Hasher() : ctx_(checked_state(EVP_MD_CTX_new())) {
  if (EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    // A constructor that throws never gets its destructor run, so the context has to be freed by
    // hand first.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw RuntimeError("SHA-256 failed");
  }
}
Sha256Hasher::~Sha256Hasher() {
  if (ctx_) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}
Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}
void Sha256Hasher::update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    throw RuntimeError("SHA-256 failed");
  }
}
std::string Sha256Hasher::digest() const {
  // Finishing consumes a context, so finish a copy and leave this one open.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr) throw std::bad_alloc();
  std::string out(SHA256_SIZE, '\0');
  unsigned int len = 0;
  // The chain stops at the first failure, so the copy is finished only if copying worked. The
  // outcome is kept in ok so that the copy can be freed before throwing.
  const bool ok = EVP_MD_CTX_copy_ex(copy, static_cast<const EVP_MD_CTX*>(ctx_)) == 1 &&
                  EVP_DigestFinal_ex(copy, reinterpret_cast<unsigned char*>(out.data()), &len) == 1 &&
                  len == SHA256_SIZE;
  EVP_MD_CTX_free(copy);
  if (!ok) throw RuntimeError("SHA-256 failed");
  return out;
}
std::string Sha256Hasher::hexdigest() const { return hex_encode(digest()); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  // HMAC takes the key length as an int; a larger size would be narrowed to a wrong length by the
  // cast below.
  if (key.size() > static_cast<size_t>(INT_MAX)) throw ValueError("HMAC key too long");
  std::string out(SHA256_SIZE, '\0');
  unsigned int len = 0;
  // A non-null key pointer even for an empty key: OpenSSL treats null as "reuse".
  static const unsigned char empty = 0;
  const unsigned char* k = key.empty() ? &empty : bytes(key);
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), bytes(data), data.size(),
           reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr ||
      len != SHA256_SIZE) {
    throw RuntimeError("HMAC-SHA256 failed");
  }
  return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return hex_encode(hmac_sha256(key, data));
}

// Starts from the initial constants with the parameters mixed in, compresses the input block by
// block, then writes out the first digest_size bytes of h.
std::string blake2b(std::string_view data, size_t digest_size) {
  // h holds 64 bytes, so a larger size would read past its end in the output loop.
  if (digest_size < 1 || digest_size > BLAKE2B_MAX_SIZE) {
    throw ValueError("digest_size must be between 1 and 64 bytes, got " + std::to_string(digest_size));
  }
  uint64_t h[8];
  std::memcpy(h, BLAKE2B_IV, sizeof h);
  // Parameter block word 0: digest length, key length 0, fanout 1, depth 1.
  h[0] ^= 0x01010000ULL ^ static_cast<uint64_t>(digest_size);

  const unsigned char* p = bytes(data);
  size_t remaining = data.size();
  uint64_t t_low = 0;
  uint64_t t_high = 0;
  // Adds to a 128-bit counter: an unsigned sum smaller than the addend has wrapped, so one is
  // carried. It must run before the matching compress call, because the count includes the current
  // block.
  auto count = [&](size_t n) {
    t_low += n;
    if (t_low < n) ++t_high;
  };
  // Every block but the last is compressed as not-final; the last (possibly
  // partial, possibly empty) block carries the final flag.
  while (remaining > 128) {
    // The loop test is strictly greater, so a 128-byte input skips the loop and its only block is
    // the final one. With 129 bytes, one block is compressed at count 128 and the last at count
    // 129.
    count(128);
    blake2b_compress(h, p, t_low, t_high, false);
    p += 128;
    remaining -= 128;
  }
  unsigned char last[128] = {};
  // An empty view may hold a null pointer, which memcpy must not receive even for zero bytes.
  if (remaining > 0) std::memcpy(last, p, remaining);
  // Only real bytes are counted, not the zero fill, so inputs that differ just by trailing zeros
  // still hash differently.
  count(remaining);
  blake2b_compress(h, last, t_low, t_high, true);

  std::string out(digest_size, '\0');
  // Takes each word low byte first: output byte 10 is h[1] shifted right by 16.
  for (size_t i = 0; i < digest_size; ++i) out[i] = static_cast<char>((h[i / 8] >> (8 * (i % 8))) & 0xff);
  return out;
}

std::string blake2b_hex(std::string_view data, size_t digest_size) {
  return hex_encode(blake2b(data, digest_size));
}

bool equal_ct(std::string_view a, std::string_view b) noexcept {
  // Unequal lengths return at once, so the length itself is not hidden by this comparison.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // The result tells only equal from unequal; it gives no ordering as memcmp would.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- encodings ----------------------------------------------------------------------

std::string hex_encode(std::string_view data) {
  std::string out;
  out.resize(data.size() * 2);
  const unsigned char* p = bytes(data);
  for (size_t i = 0; i < data.size(); ++i) {
    // High four bits first: byte 0x4f becomes "4f".
    out[2 * i] = HEX_DIGITS[p[i] >> 4];
    out[2 * i + 1] = HEX_DIGITS[p[i] & 15];
  }
  return out;
}

std::string b64encode(std::string_view data) { return b64_encode_with(data, B64_STD, true); }

std::string b64decode(std::string_view text) {
  // The padding must come off first, since '=' is not in the decoding table and would be rejected
  // as a foreign character.
  return b64_decode_symbols(b64_strip_padding(text, true), B64_STD);
}

std::string urlsafe_b64encode(std::string_view data) { return b64_encode_with(data, B64_URL, true); }

std::string urlsafe_b64decode(std::string_view text) {
  return b64_decode_symbols(b64_strip_padding(text, false), B64_URL);
}

// ---- randomness ------------------------------------------------------------------------

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  // getrandom may deliver fewer bytes than asked, so the loop goes on from done until the string
  // is full. With n = 0 it makes no call and returns an empty string.
  while (done < n) {
    const ssize_t got = getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      // A signal arrived before any bytes were delivered; the same request is simply repeated.
      if (errno == EINTR) continue;
      // Must not return: the negative got would otherwise be cast to size_t and corrupt done.
      raise_errno();
    }
    done += static_cast<size_t>(got);
  }
  return out;
}

std::string token_urlsafe(size_t nbytes) {
  // The default 32 bytes give 43 characters: ten full groups make 40, and the two bytes left over
  // make 3.
  return b64_encode_with(random_bytes(nbytes), B64_URL, false);
}

std::string token_hex(size_t nbytes) { return hex_encode(random_bytes(nbytes)); }

// ---- gzip ------------------------------------------------------------------------------

std::string gzip_compress(std::string_view data, int level, bool deterministic) {
  if (level < -1 || level > 9) throw ValueError("Invalid compression level " + std::to_string(level));
  const uint32_t mtime = deterministic ? 0 : static_cast<uint32_t>(std::time(nullptr));
  const char xfl = level == 9 ? 2 : (level == 1 ? 4 : 0);

  std::string out;
  out.reserve(data.size() / 2 + 64);
  // The zero flag byte is appended separately as a char, because appending a C string stops at its
  // first zero byte.
  out += "\x1f\x8b\x08";
  out += '\0';  // flags: no name, comment or extra field
  put_le32(out, mtime);
  out += xfl;
  out += '\xff';  // OS unknown

  DeflateStream d(level);
  const unsigned char* p = bytes(data);
  size_t remaining = data.size();
  uLong crc = crc32_z(0, Z_NULL, 0);
  char buf[ZLIB_CHUNK_OUT];
  int rc = Z_OK;
  // Runs at least once, so empty input still reaches deflate with Z_FINISH and gets a properly
  // ended body.
  do {
    // Keeps the piece within zlib's 32-bit counter: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    const size_t take = std::min(remaining, ZLIB_CHUNK_IN);
    d.zs.next_in = const_cast<Bytef*>(p);
    d.zs.avail_in = static_cast<uInt>(take);
    // The checksum covers the uncompressed bytes and is carried from piece to piece. For an empty
    // view p may be null; crc32_z then returns 0, which is also the CRC of no data.
    crc = crc32_z(crc, p, take);
    p += take;
    remaining -= take;
    // Decided after remaining is reduced, so the last piece is the one that carries Z_FINISH.
    const int flush = remaining == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A full buffer means more output may be waiting, so deflate is called again; the last piece
    // continues until Z_STREAM_END. On leaving, zlib has taken the whole piece, and next_in may be
    // replaced.
    do {
      d.zs.next_out = reinterpret_cast<Bytef*>(buf);
      d.zs.avail_out = sizeof buf;
      rc = deflate(&d.zs, flush);
      // Z_BUF_ERROR is let through: it only means no progress was possible, as when the previous
      // call exactly filled the buffer.
      if (rc == Z_STREAM_ERROR) throw RuntimeError("zlib: deflate failed");
      out.append(buf, sizeof buf - d.zs.avail_out);
    } while (d.zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  } while (remaining > 0);

  put_le32(out, static_cast<uint32_t>(crc));
  // The length is stored modulo 2^32, so an input of 4 GiB plus 5 bytes records 5.
  put_le32(out, static_cast<uint32_t>(data.size() & 0xffffffffULL));
  return out;
}

// Decodes one member per pass of the outer loop. p and remaining describe input not yet handed to
// zlib, while avail_in counts bytes handed over but not yet read.
std::string gzip_decompress(std::string_view data, size_t max_size) {
  std::string out;
  if (data.empty()) return out;
  const unsigned char* p = bytes(data);
  size_t remaining = data.size();
  char buf[ZLIB_CHUNK_OUT];
  InflateStream s;
  bool first = true;
  while (remaining > 0) {
    if (!first) {
      // Zero bytes may pad a file after a member; anything else must start a member.
      while (remaining > 0 && *p == 0) {
        ++p;
        --remaining;
      }
      if (remaining == 0) break;
      // Reuses the same stream for the next member; the reset also restarts the CRC and length
      // checks.
      if (inflateReset(&s.zs) != Z_OK) throw RuntimeError("zlib: inflate reset failed");
    }
    first = false;
    // Checked before zlib sees the data, both at the start and after a member, so trailing bytes
    // that are neither zero padding nor a new member are rejected.
    if (remaining < 2 || p[0] != 0x1f || p[1] != 0x8b) throw ValueError("Not a gzipped file");

    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (s.zs.avail_in == 0) {
        // zlib has used everything and the member has not ended, so the input was cut short.
        if (remaining == 0) throw ValueError("Compressed file ended before the end-of-stream marker was reached");
        const size_t take = std::min(remaining, ZLIB_CHUNK_IN);
        s.zs.next_in = const_cast<Bytef*>(p);
        s.zs.avail_in = static_cast<uInt>(take);
        p += take;
        remaining -= take;
      }
      s.zs.next_out = reinterpret_cast<Bytef*>(buf);
      s.zs.avail_out = sizeof buf;
      rc = inflate(&s.zs, Z_NO_FLUSH);
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR) {
        throw ValueError(std::string("Invalid gzip data: ") + (s.zs.msg ? s.zs.msg : "corrupt stream"));
      }
      if (rc == Z_MEM_ERROR) throw std::bad_alloc();
      const size_t produced = sizeof buf - s.zs.avail_out;
      // Written as a subtraction so it cannot overflow. Checking before each append keeps
      // out.size() within max_size: with a limit of 100 and 60 bytes held, 50 more exceed the
      // remaining 40 and throw, while exactly 40 pass.
      if (produced > max_size - out.size()) {
        throw ValueError("Decompressed data exceeds the limit of " + std::to_string(max_size) + " bytes");
      }
      out.append(buf, produced);
      // Z_BUF_ERROR with input left and room to write cannot happen; with no input
      // left, the loop fetches more or reports the truncation.
    }
    // Give back the input zlib has not consumed: it belongs to what follows the member.
    p -= s.zs.avail_in;
    // If two 30-byte members were handed over together, avail_in is 30 after the first; p moves
    // back to the second header and remaining is 30 again.
    remaining += s.zs.avail_in;
    // Cleared so that the next member is fetched again from p, after the padding skip and the
    // header check.
    s.zs.avail_in = 0;
  }
  return out;
}

}  // namespace kavri::rt::digest
