#include "kavri/scan/text_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"

namespace kavri::text_lines {

namespace {

struct BomEncoding {
  std::string_view mark;
  std::string_view codec;
};

// First row whose mark begins the data wins: the UTF-32 little-endian mark begins
// with the UTF-16 little-endian one, so the four-byte marks come first.
constexpr std::array<BomEncoding, 5> BOM_ENCODINGS{{
    {std::string_view("\x00\x00\xFE\xFF", 4), "utf-32"},
    {std::string_view("\xFF\xFE\x00\x00", 4), "utf-32"},
    {std::string_view("\xEF\xBB\xBF", 3), "utf-8-sig"},
    {std::string_view("\xFE\xFF", 2), "utf-16"},
    {std::string_view("\xFF\xFE", 2), "utf-16"},
}};

bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

std::optional<std::string> decode_utf8_strict(std::string_view bytes) {
  if (!rt::text::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

// The "utf-16" codec: byte order from the mark, mark consumed; a lone or reversed
// surrogate, or an odd trailing byte, makes the data undecodable.
std::optional<std::string> decode_utf16(std::string_view data) {
  if (data.size() < 2) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(data[0]);
  const auto b1 = static_cast<unsigned char>(data[1]);
  bool big_endian;
  if (b0 == 0xFE && b1 == 0xFF) {
    big_endian = true;
  } else if (b0 == 0xFF && b1 == 0xFE) {
    big_endian = false;
  } else {
    return std::nullopt;
  }
  if (data.size() % 2 != 0) return std::nullopt;
  auto unit = [&](std::size_t at) -> char32_t {
    const auto hi = static_cast<unsigned char>(data[big_endian ? at : at + 1]);
    const auto lo = static_cast<unsigned char>(data[big_endian ? at + 1 : at]);
    return static_cast<char32_t>((hi << 8) | lo);
  };
  std::string out;
  out.reserve(data.size());
  for (std::size_t at = 2; at < data.size(); at += 2) {
    char32_t cp = unit(at);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (at + 2 >= data.size()) return std::nullopt;
      const char32_t low = unit(at + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      at += 2;
    } else if (is_surrogate(cp)) {
      return std::nullopt;
    }
    rt::text::append_utf8(out, cp);
  }
  return out;
}

// The "utf-32" codec: byte order from the mark, mark consumed; surrogates and values
// above U+10FFFF are not characters.
std::optional<std::string> decode_utf32(std::string_view data) {
  if (data.size() < 4) return std::nullopt;
  bool big_endian;
  if (data.substr(0, 4) == std::string_view("\x00\x00\xFE\xFF", 4)) {
    big_endian = true;
  } else if (data.substr(0, 4) == std::string_view("\xFF\xFE\x00\x00", 4)) {
    big_endian = false;
  } else {
    return std::nullopt;
  }
  if (data.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(data.size());
  for (std::size_t at = 4; at < data.size(); at += 4) {
    char32_t cp = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto byte = static_cast<unsigned char>(data[at + (big_endian ? k : 3 - k)]);
      cp = (cp << 8) | byte;
    }
    if (cp > 0x10FFFF || is_surrogate(cp)) return std::nullopt;
    rt::text::append_utf8(out, cp);
  }
  return out;
}

// Strict decoding in the codec of the data's mark, else as UTF-8.
std::optional<std::string> decode_declared_or_utf8_strict(std::string_view data) {
  if (const auto codec = bom_encoding(data)) return detail::decode_strict(data, *codec);
  return decode_utf8_strict(data);
}

// The whole content of a regular file, or none when it is larger than max_bytes.
// Raises OSError for anything unreadable.
std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::optional<std::int64_t> max_bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) rt::raise_errno(path.string());
  if (max_bytes && static_cast<std::int64_t>(st.st_size) > *max_bytes) return std::nullopt;
  // O_NONBLOCK: a FIFO met in a tree must not hang the reader; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) rt::raise_errno(path.string());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) rt::raise_errno(path.string());
  if (S_ISDIR(st.st_mode)) rt::raise_os_error(EISDIR, path.string());
  // Devices and FIFOs hold no source lines, and some never end (/dev/zero).
  if (!S_ISREG(st.st_mode)) rt::raise_os_error(EINVAL, path.string());
  if (!max_bytes) return rt::fsio::read_fd(fd, path);
  if (*max_bytes < 0) return std::nullopt;
  // The file may have grown since it was measured: one byte past the bound tells.
  const auto cap = static_cast<std::size_t>(*max_bytes);
  std::string data = rt::fsio::read_fd(fd, path, cap + 1);
  if (data.size() > cap) return std::nullopt;
  return data;
}

}  // namespace

namespace detail {

std::optional<std::string> decode_strict(std::string_view data, std::string_view codec) {
  if (codec == "utf-8-sig") {
    if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
    return decode_utf8_strict(data);
  }
  if (codec == "utf-16") return decode_utf16(data);
  if (codec == "utf-32") return decode_utf32(data);
  if (codec == "utf-8") return decode_utf8_strict(data);
  return std::nullopt;
}

}  // namespace detail

std::vector<std::string> split_lf_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.emplace_back(text.substr(start));  // not followed by an LF: a CR stays
      break;
    }
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    lines.emplace_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

std::optional<std::string_view> bom_encoding(std::string_view data) {
  for (const auto& row : BOM_ENCODINGS) {
    if (data.substr(0, row.mark.size()) == row.mark) return row.codec;
  }
  return std::nullopt;
}

std::string decode_source_text(std::string_view data) {
  if (const auto codec = bom_encoding(data)) {
    if (auto text = detail::decode_strict(data, *codec)) return std::move(*text);
  }
  // Valid UTF-8 comes back unchanged, so the lossy decode is also the strict one.
  return rt::text::decode_utf8(data);
}

std::optional<std::vector<std::string>> read_source_lines(const std::filesystem::path& path,
                                                          std::optional<std::int64_t> max_bytes, bool strict) {
  try {
    auto data = read_regular_file(path, max_bytes);
    if (!data) return std::nullopt;
    if (strict) {
      auto text = decode_declared_or_utf8_strict(*data);
      if (!text) return std::nullopt;
      return split_lf_lines(*text);
    }
    return split_lf_lines(decode_source_text(*data));
  } catch (const rt::OSError&) {
    return std::nullopt;
  } catch (const rt::ValueError&) {
    return std::nullopt;
  }
}

}  // namespace kavri::text_lines
