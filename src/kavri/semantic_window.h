// Snippet byte caps and UTF-8-safe truncation of rendered lines.
//
// The ripgrep ranker caps each match line of a cluster window with these helpers,
// so a minified or generated line never floods the window it is scored on. Cuts
// never split a code point and always end in a visible "[truncated]" marker.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kavri::semantic_window {

// The UTF-8 byte cap of one rendered snippet line.
inline constexpr std::size_t MAX_RENDERED_SNIPPET_BYTES = 4096;

namespace detail {

// text within max_bytes UTF-8 bytes: unchanged when it fits; otherwise its longest
// whole-code-point prefix of max_bytes - 12 bytes, trailing whitespace removed,
// then "\n[truncated]" (or only the first max_bytes bytes of that marker when the
// marker alone does not fit). "" for max_bytes <= 0 or empty text.
std::string truncate_utf8_bytes(std::string_view text, std::ptrdiff_t max_bytes);

// As truncate_utf8_bytes but with the marker " [truncated]", and text itself for
// max_bytes <= 0.
std::string truncate_line_prefix_utf8_bytes(std::string_view text, std::ptrdiff_t max_bytes);

// A piece of text of at most max_bytes bytes around span (code-point offsets, end
// exclusive), with "[truncated] " in front when the span does not start the line
// and " [truncated]" behind when it does not end it. text itself when it fits or
// max_bytes <= 0.
std::string truncate_line_around_span_utf8_bytes(std::string_view text, std::pair<std::ptrdiff_t, std::ptrdiff_t> span,
                                                 std::ptrdiff_t max_bytes);

}  // namespace detail
}  // namespace kavri::semantic_window
