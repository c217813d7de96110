// The text-line universe: one way to decode a file's bytes and one way to cut text
// into numbered lines, so that line N of every local reader is the line ripgrep
// numbers N.
//
// ripgrep cuts lines at LF alone; a reader that also cut at vertical tab, form feed,
// U+001C..U+001E, U+0085, U+2028 or U+2029 would shift every later line number
// after one such character. Decoding never guesses an encoding from content: a
// byte-order mark decides, otherwise the bytes are UTF-8, and invalid bytes become
// U+FFFD instead of disappearing.
//
// Callers: read_source_lines is the one decode-and-split entry point of the local
// readers (candidate chunks, return units, document bridges, code rescue windows,
// file identity headers, the declared-unit judge, head-reference fill);
// split_lf_lines also cuts the memory subsystem's JSON-lines text into records;
// bom_encoding picks the codec of the context store's disk reconstruction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::text_lines {

// The pieces of text cut at every LF and nowhere else, without a trailing empty
// piece; a piece that was followed by an LF loses one CR at its end (CR LF files),
// a final piece without an LF keeps it. Lone CRs and every other separator are
// content of their line.
std::vector<std::string> split_lf_lines(std::string_view text);

// The codec named by the byte-order mark that begins data: "utf-32" (00 00 FE FF or
// FF FE 00 00, tested before the two-byte marks they begin with), "utf-8-sig"
// (EF BB BF) or "utf-16" (FE FF, FF FE); none without a mark.
std::optional<std::string_view> bom_encoding(std::string_view data);

// data as text: strictly in the codec of its mark (mark removed) when that works,
// else strictly as UTF-8, else as UTF-8 with every ill-formed subpart replaced by
// U+FFFD (a mark that failed to decode then stays as U+FEFF). Never fails.
std::string decode_source_text(std::string_view data);

// The file's lines: its bytes decoded (strictly, in the codec of its mark or as
// UTF-8, when `strict`; else as decode_source_text) and cut by split_lf_lines. None
// when the file is unreadable, is not a regular file, is larger than max_bytes
// (tested on its size before reading; exactly max_bytes is read), or, with `strict`,
// does not decode cleanly.
std::optional<std::vector<std::string>> read_source_lines(const std::filesystem::path& path,
                                                          std::optional<std::int64_t> max_bytes = std::nullopt,
                                                          bool strict = false);

namespace detail {
// Strict decoding in one codec of the mark table (mark consumed); none when the bytes
// are not well-formed in it.
std::optional<std::string> decode_strict(std::string_view data, std::string_view codec);
}  // namespace detail

}  // namespace kavri::text_lines
