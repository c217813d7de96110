// A file's bytes as ripgrep's `--encoding auto` reads them, for the lexical index.
//
// The index only nominates files for ripgrep, so the text it tokenizes must hold
// every string ripgrep can match in the file, and it must know when ripgrep's
// directory walk returns nothing from the file. A UTF-16 byte-order mark switches
// ripgrep to transcoding, a UTF-8 mark is dropped, and anything else is searched as
// raw bytes in which only valid UTF-8 can match. The walk reads a file in buffers
// and quits at the buffer holding the first NUL: a NUL in the first buffer means
// no result at all; a later one cuts the results at a boundary nobody else can
// reproduce, so the index keeps the whole prefix and records the NUL's offset.
//
// Offsets count bytes of the UTF-8 stream ripgrep searches: the raw bytes, or with
// a UTF-16 mark the UTF-8 form of the decoded text, the mark counted as U+FEFF (3
// bytes). The only caller is the row refresh: decode_text for each file it reads
// whole, first_nul_offset with walk_skips for an oversized file, and
// first_nul_offset alone for the NUL check of a hot row. No state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavri::bm25_index::decode {

// The first read buffer of ripgrep's directory walk: a NUL below it is early.
inline constexpr std::int64_t RG_FIRST_READ_BYTES = 65536;
// Files larger than this are never read whole or tokenized.
inline constexpr std::int64_t MAX_TOKENIZED_BYTES = 16777216;
// The read size of the bounded NUL scan.
inline constexpr std::size_t NUL_SCAN_CHUNK = 1048576;

// The index text of a file and the first NUL ripgrep would see. `text` absent: a
// directory walk returns nothing from the file (an empty text is a file the walk
// reads but that holds nothing to match).
struct DecodedText {
  std::optional<std::string> text{};
  std::optional<std::int64_t> nul_offset{};

  friend bool operator==(const DecodedText&, const DecodedText&) = default;
};

// Whether a directory walk quits the file before reporting anything: an early NUL
// and no byte-order mark of any kind at the start of `head`.
bool walk_skips(std::string_view head, std::optional<std::int64_t> nul_offset) noexcept;

// The whole content of a file as the index reads it. Never fails on content.
DecodedText decode_text(std::string_view raw);

// The first three bytes of a file and its first NUL, read in bounded chunks (a
// plain open that follows symlinks). A failed open or read raises its OSError.
struct NulScan {
  std::string head{};
  std::optional<std::int64_t> nul_offset{};

  friend bool operator==(const NulScan&, const NulScan&) = default;
};
NulScan first_nul_offset(const std::filesystem::path& path);

}  // namespace kavri::bm25_index::decode
