/*
 * Cuts text to a byte limit without splitting a UTF-8 character, adding a marker for what was
 * dropped. Both prefix functions share one helper that takes the marker's size out of the limit
 * first. The span function converts code-point offsets to bytes, spreads spare bytes around the
 * span, and falls back to the prefix cut when its markers leave no room.
 */
#include "kavri/semantic_window.h"

#include <algorithm>

#include "kavri/rt/text.h"

namespace kavri::semantic_window::detail {
namespace {

bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// The bytes [start, end) of text with a code point cut at either edge dropped.
std::string whole_code_points(std::string_view text, std::size_t start, std::size_t end) {
  end = std::min(end, text.size());
  start = std::min(start, end);
  while (start < end && is_continuation(static_cast<unsigned char>(text[start]))) ++start;
  // With a three-byte character at bytes 4 to 6 and end at 6, lead walks back to 4, so the result
  // stops before that character.
  if (end < text.size() && is_continuation(static_cast<unsigned char>(text[end]))) {
    // end falls inside a character: drop that character's leading bytes too.
    std::size_t lead = end;
    while (lead > start && is_continuation(static_cast<unsigned char>(text[lead]))) --lead;
    end = lead;
  }
  return std::string(text.substr(start, end - start));
}

std::string truncate_with_marker(std::string_view text, std::ptrdiff_t max_bytes, std::string_view marker) {
  // Callers have already returned for negative limits, which this cast would turn into huge ones.
  const auto budget = static_cast<std::size_t>(max_bytes);
  // Keeps the unsigned subtraction below from wrapping. With a 12-byte marker, a limit of 20
  // leaves 8 bytes for text.
  if (marker.size() >= budget) return std::string(marker.substr(0, budget));
  std::string head = rt::text::rstrip(whole_code_points(text, 0, budget - marker.size()));
  head += marker;
  return head;
}

constexpr std::string_view NEWLINE_MARKER = "\n[truncated]";
constexpr std::string_view SPACE_MARKER = " [truncated]";

}  // namespace

std::string truncate_utf8_bytes(std::string_view text, std::ptrdiff_t max_bytes) {
  if (max_bytes <= 0 || text.empty()) return {};
  if (text.size() <= static_cast<std::size_t>(max_bytes)) return std::string(text);
  return truncate_with_marker(text, max_bytes, NEWLINE_MARKER);
}

std::string truncate_line_prefix_utf8_bytes(std::string_view text, std::ptrdiff_t max_bytes) {
  if (max_bytes <= 0 || text.size() <= static_cast<std::size_t>(max_bytes)) return std::string(text);
  return truncate_with_marker(text, max_bytes, SPACE_MARKER);
}

std::string truncate_line_around_span_utf8_bytes(std::string_view text, std::pair<std::ptrdiff_t, std::ptrdiff_t> span,
                                                 std::ptrdiff_t max_bytes) {
  if (max_bytes <= 0 || text.size() <= static_cast<std::size_t>(max_bytes)) return std::string(text);
  const auto length = static_cast<std::ptrdiff_t>(rt::text::cp_len(text));
  const std::ptrdiff_t start = std::clamp<std::ptrdiff_t>(span.first, 0, length);
  // With start as the lower bound, a reversed span becomes an empty one at start.
  const std::ptrdiff_t end = std::clamp<std::ptrdiff_t>(span.second, start, length);
  const std::size_t total = text.size();
  const std::size_t start_byte = rt::text::cp_to_byte(text, static_cast<std::size_t>(start));
  const std::size_t end_byte = rt::text::cp_to_byte(text, static_cast<std::size_t>(end));
  const std::string_view prefix = start_byte > 0 ? std::string_view("[truncated] ") : std::string_view();
  const std::string_view suffix = end_byte < total ? std::string_view(" [truncated]") : std::string_view();
  const auto budget_all = static_cast<std::size_t>(max_bytes);
  // Two markers take 24 bytes, so a limit of 24 or less leaves nothing for the span and would make
  // budget zero or wrap.
  if (prefix.size() + suffix.size() >= budget_all) return truncate_line_prefix_utf8_bytes(text, max_bytes);
  const std::size_t budget = budget_all - prefix.size() - suffix.size();
  const std::size_t span_bytes = end_byte - start_byte;
  std::size_t cut_start = 0;
  std::size_t cut_end = 0;
  // A span that fills the budget gets no context and keeps its beginning.
  if (span_bytes >= budget) {
    cut_start = start_byte;
    cut_end = std::min(total, start_byte + budget);
  } else {
    const std::size_t spare = budget - span_bytes;
    std::size_t left = std::min(start_byte, spare / 2);
    const std::size_t right = std::min(total - end_byte, spare - left);
    // Room the right side cannot use goes back to the left. For a 200-byte line, span bytes 185 to
    // 195 and budget 40, spare is 30: left starts at 15, right gets only 5, so left grows to 25
    // and the cut is 160 to 200.
    if (right < spare - left) left = std::min(start_byte, spare - right);
    cut_start = start_byte - left;
    cut_end = end_byte + right;
  }
  std::string out(prefix);
  out += whole_code_points(text, cut_start, cut_end);
  out += suffix;
  return out;
}

}  // namespace kavri::semantic_window::detail
