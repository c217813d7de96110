#include "kavri/scan/bm25_index/decode.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"

namespace kavri::bm25_index::decode {

namespace {

// Every mark that routes ripgrep through its transcoding reader.
constexpr std::array<std::string_view, 3> BOMS{std::string_view("\xFF\xFE", 2), std::string_view("\xFE\xFF", 2),
                                               std::string_view("\xEF\xBB\xBF", 3)};
constexpr std::string_view UTF16_LE_BOM("\xFF\xFE", 2);
constexpr std::string_view UTF16_BE_BOM("\xFE\xFF", 2);
constexpr std::string_view UTF8_BOM("\xEF\xBB\xBF", 3);

bool starts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// An incremental UTF-16 decoder that replaces what it cannot decode by U+FFFD:
// an unpaired surrogate, and (when finished) a trailing odd byte or a dangling
// high surrogate. A code unit or surrogate pair split between pieces is completed
// by the next piece. The mark is decoded like any character (U+FEFF).
class Utf16Decoder {
 public:
  explicit Utf16Decoder(bool big_endian) : big_endian_(big_endian) {}

  // Appends the UTF-8 form of what `bytes` completes to `out`, telling `on_char`
  // each character and the byte position in `out` where it starts.
  template <class OnChar>
  void feed(std::string_view bytes, std::string& out, OnChar&& on_char) {
    for (unsigned char byte : bytes) {
      if (!have_byte_) {
        first_byte_ = byte;
        have_byte_ = true;
        continue;
      }
      have_byte_ = false;
      const char32_t unit = big_endian_ ? static_cast<char32_t>((first_byte_ << 8) | byte)
                                        : static_cast<char32_t>((byte << 8) | first_byte_);
      if (high_ != 0) {
        const char32_t high = high_;
        high_ = 0;
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          emit(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00), out, on_char);
          continue;
        }
        emit(rt::text::REPLACEMENT_CHARACTER, out, on_char);
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        high_ = unit;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        emit(rt::text::REPLACEMENT_CHARACTER, out, on_char);
      } else {
        emit(unit, out, on_char);
      }
    }
  }

  // The end of the input: whatever is left undecoded becomes one U+FFFD.
  template <class OnChar>
  void finish(std::string& out, OnChar&& on_char) {
    if (high_ != 0 || have_byte_) emit(rt::text::REPLACEMENT_CHARACTER, out, on_char);
    high_ = 0;
    have_byte_ = false;
  }

 private:
  template <class OnChar>
  static void emit(char32_t cp, std::string& out, OnChar&& on_char) {
    const std::size_t before = out.size();
    rt::text::append_utf8(out, cp);
    on_char(cp, before);
  }

  bool big_endian_;
  bool have_byte_ = false;
  unsigned char first_byte_ = 0;
  // A high surrogate waiting for its low half; 0 when none.
  char32_t high_ = 0;
};

std::optional<bool> utf16_big_endian(std::string_view head) noexcept {
  if (starts_with(head, UTF16_LE_BOM)) return false;
  if (starts_with(head, UTF16_BE_BOM)) return true;
  return std::nullopt;
}

// Reads up to `want` bytes, retrying short reads and EINTR; an empty result is the
// end of the file.
std::string read_chunk(int fd, std::size_t want, const std::filesystem::path& path) {
  std::string out(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, out.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      rt::raise_errno(path.string());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

bool walk_skips(std::string_view head, std::optional<std::int64_t> nul_offset) noexcept {
  if (!nul_offset || *nul_offset >= RG_FIRST_READ_BYTES) return false;
  for (std::string_view bom : BOMS) {
    if (starts_with(head, bom)) return false;
  }
  return true;
}

DecodedText decode_text(std::string_view raw) {
  if (const std::optional<bool> big_endian = utf16_big_endian(raw)) {
    // The decoded text keeps the mark as U+FEFF while the offset is taken, so the
    // offset counts it as 3 bytes, as the UTF-8 stream ripgrep searches does.
    Utf16Decoder decoder(*big_endian);
    std::string text;
    text.reserve(raw.size());
    std::optional<std::size_t> nul;
    auto on_char = [&nul](char32_t cp, std::size_t at) {
      if (cp == 0 && !nul) nul = at;
    };
    decoder.feed(raw, text, on_char);
    decoder.finish(text, on_char);
    if (nul) text.resize(*nul);
    if (starts_with(text, UTF8_BOM)) text.erase(0, UTF8_BOM.size());
    return {std::move(text), nul ? std::optional<std::int64_t>(static_cast<std::int64_t>(*nul)) : std::nullopt};
  }
  const std::size_t cut = raw.find('\0');
  const std::optional<std::int64_t> nul =
      cut == std::string_view::npos ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(cut));
  if (walk_skips(raw.substr(0, 3), nul)) return {std::nullopt, nul};
  std::string text = rt::text::decode_utf8(cut == std::string_view::npos ? raw : raw.substr(0, cut));
  if (starts_with(text, UTF8_BOM)) text.erase(0, UTF8_BOM.size());
  return {std::move(text), nul};
}

NulScan first_nul_offset(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) rt::raise_errno(path.string());
  const rt::fsio::UniqueFd owned(fd);
  std::string chunk = read_chunk(fd, NUL_SCAN_CHUNK, path);
  NulScan out{chunk.substr(0, 3), std::nullopt};
  std::int64_t offset = 0;
  if (const std::optional<bool> big_endian = utf16_big_endian(chunk)) {
    Utf16Decoder decoder(*big_endian);
    std::string piece;
    while (!chunk.empty()) {
      piece.clear();
      std::optional<std::size_t> nul;
      decoder.feed(chunk, piece, [&nul](char32_t cp, std::size_t at) {
        if (cp == 0 && !nul) nul = at;
      });
      if (nul) {
        out.nul_offset = offset + static_cast<std::int64_t>(*nul);
        return out;
      }
      offset += static_cast<std::int64_t>(piece.size());
      chunk = read_chunk(fd, NUL_SCAN_CHUNK, path);
    }
    return out;
  }
  while (!chunk.empty()) {
    const std::size_t at = chunk.find('\0');
    if (at != std::string::npos) {
      out.nul_offset = offset + static_cast<std::int64_t>(at);
      return out;
    }
    offset += static_cast<std::int64_t>(chunk.size());
    chunk = read_chunk(fd, NUL_SCAN_CHUNK, path);
  }
  return out;
}

}  // namespace kavri::bm25_index::decode
