/*
 * Cuts text to byte budgets without splitting a UTF-8 character, and renders line ranges of a file
 * either raw or with "L" line numbers. Snippet rendering passes its lines through
 * render_line_for_snippet, which keeps a line within the cap whole, cuts a longer one around its
 * first hit term, and falls back to the line's prefix when no term is found. Hit spans are counted
 * in code points while budgets and cuts are in bytes, so spans are converted before any
 * arithmetic. Line numbers are 1-based, and the range renderers index without bounds checks, so
 * ranges must be clamped before they get there.
 */
#include "kavri/rank/semantic_window/semantic_window.h"

#include <algorithm>

#include <fmt/format.h>

#include "kavri/rt/text.h"

namespace kavri::semantic_window::detail {
namespace {

bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// The bytes [start, end) of text with a code point cut at either edge dropped.
std::string whole_code_points(std::string_view text, std::size_t start, std::size_t end) {
  // Clamping end first and then start to end keeps the substr call valid for out-of-range offsets;
  // a range wholly past the text gives an empty string.
  end = std::min(end, text.size());
  start = std::min(start, end);
  while (start < end && is_continuation(static_cast<unsigned char>(text[start]))) ++start;
  // The byte at end is the first one left out, so a continuation byte there means the last
  // character is split. For "aéb" (61 C3 A9 62) with end 2, lead steps back from A9 to C3, end
  // becomes 1 and only "a" is kept.
  if (end < text.size() && is_continuation(static_cast<unsigned char>(text[end]))) {
    // end falls inside a character: drop that character's leading bytes too.
    std::size_t lead = end;
    while (lead > start && is_continuation(static_cast<unsigned char>(text[lead]))) --lead;
    end = lead;
  }
  return std::string(text.substr(start, end - start));
}

std::string truncate_with_marker(std::string_view text, std::ptrdiff_t max_bytes, std::string_view marker) {
  // Callers have already ruled out a max_bytes of zero or less, which this cast would turn into a
  // huge budget, and have checked that the text is longer than the budget.
  const auto budget = static_cast<std::size_t>(max_bytes);
  // With no room for any text, the marker itself is cut to the budget, so the result still fits.
  if (marker.size() >= budget) return std::string(marker.substr(0, budget));
  std::string head = rt::text::rstrip(whole_code_points(text, 0, budget - marker.size()));
  head += marker;
  return head;
}

constexpr std::string_view NEWLINE_MARKER = TRUNCATION_MARKER;
constexpr std::string_view SPACE_MARKER = LINE_TRUNCATION_SUFFIX;


}  // namespace

}  // namespace kavri::semantic_window::detail

namespace kavri::semantic_window {

std::string truncate_utf8_bytes(std::string_view text, std::ptrdiff_t max_bytes) {
  // A limit of zero or less gives an empty string here, whereas the two line truncators below
  // return the text uncut for such a limit.
  if (max_bytes <= 0 || text.empty()) return {};
  if (text.size() <= static_cast<std::size_t>(max_bytes)) return std::string(text);
  return detail::truncate_with_marker(text, max_bytes, detail::NEWLINE_MARKER);
}

}  // namespace kavri::semantic_window

namespace kavri::semantic_window::detail {

std::string truncate_line_prefix_utf8_bytes(std::string_view text, std::ptrdiff_t max_bytes) {
  if (max_bytes <= 0 || text.size() <= static_cast<std::size_t>(max_bytes)) return std::string(text);
  return truncate_with_marker(text, max_bytes, SPACE_MARKER);
}

// The span is in code points, as first_hit_span returns it. The result holds the text around the
// span plus the markers and stays within max_bytes; trimming split characters at the edges can
// leave it a few bytes shorter.
std::string truncate_line_around_span_utf8_bytes(std::string_view text, std::pair<std::ptrdiff_t, std::ptrdiff_t> span,
                                                 std::ptrdiff_t max_bytes) {
  if (max_bytes <= 0 || text.size() <= static_cast<std::size_t>(max_bytes)) return std::string(text);
  const auto length = static_cast<std::ptrdiff_t>(rt::text::cp_len(text));
  const std::ptrdiff_t start = std::clamp<std::ptrdiff_t>(span.first, 0, length);
  // Using start as the lower bound turns a reversed span into an empty one, so end_byte -
  // start_byte below cannot wrap around.
  const std::ptrdiff_t end = std::clamp<std::ptrdiff_t>(span.second, start, length);
  const std::size_t total = text.size();
  const std::size_t start_byte = rt::text::cp_to_byte(text, static_cast<std::size_t>(start));
  const std::size_t end_byte = rt::text::cp_to_byte(text, static_cast<std::size_t>(end));
  // The markers are chosen before the cut because their sizes come off the budget.
  const std::string_view prefix = start_byte > 0 ? LINE_TRUNCATION_PREFIX : std::string_view();
  const std::string_view suffix = end_byte < total ? LINE_TRUNCATION_SUFFIX : std::string_view();
  const auto budget_all = static_cast<std::size_t>(max_bytes);
  if (prefix.size() + suffix.size() >= budget_all) return truncate_line_prefix_utf8_bytes(text, max_bytes);
  const std::size_t budget = budget_all - prefix.size() - suffix.size();
  const std::size_t span_bytes = end_byte - start_byte;
  std::size_t cut_start = 0;
  std::size_t cut_end = 0;
  // A span that fills the budget alone gets no context, and its beginning is what survives.
  if (span_bytes >= budget) {
    cut_start = start_byte;
    cut_end = std::min(total, start_byte + budget);
  } else {
    const std::size_t spare = budget - span_bytes;
    std::size_t left = std::min(start_byte, spare / 2);
    const std::size_t right = std::min(total - end_byte, spare - left);
    // Room the right side cannot use goes back to the left. With 80 spare bytes, 500 before the
    // span and 5 after it, left starts at 40, right is 5, and left then grows to 75. The text is
    // longer than the budget, so the two sides together use up the spare bytes.
    if (right < spare - left) left = std::min(start_byte, spare - right);
    cut_start = start_byte - left;
    cut_end = end_byte + right;
  }
  std::string out(prefix);
  out += whole_code_points(text, cut_start, cut_end);
  out += suffix;
  return out;
}

std::size_t digit_count(std::size_t n) { return std::to_string(n).size(); }

std::string display_line(int line_no, std::size_t width, std::string_view text) {
  std::string out = fmt::format("L{:0{}}: ", line_no, width);
  out += text;
  return out;
}

// Looks at the first occurrence of each term and picks the leftmost, taking the longest when
// several start together. In "x foobar" the terms "foo" and "foobar" both start at 2, and the
// result is {2, 8}.
std::optional<std::pair<std::ptrdiff_t, std::ptrdiff_t>> first_hit_span(std::string_view line,
                                                                         const std::vector<std::string>* terms) {
  if (terms == nullptr || terms->empty()) return std::nullopt;
  std::optional<std::pair<std::ptrdiff_t, std::ptrdiff_t>> best;
  for (const std::string& raw : *terms) {
    const std::string term = rt::text::strip(raw);
    // An empty term would be found at position 0 and beat every real match further right.
    if (term.empty()) continue;
    const std::size_t at = line.find(term);
    if (at == std::string_view::npos) continue;
    const auto start = static_cast<std::ptrdiff_t>(rt::text::byte_to_cp(line, at));
    const auto end = start + static_cast<std::ptrdiff_t>(rt::text::cp_len(term));
    if (!best || start < best->first || (start == best->first && end > best->second)) best = {start, end};
  }
  return best;
}

std::string render_line_for_snippet(const std::string& line, int line_no, const HitTermsByLine* hit_terms_by_line) {
  if (line.size() <= MAX_RENDERED_LINE_BYTES) return line;
  const std::vector<std::string>* terms = nullptr;
  if (hit_terms_by_line != nullptr) {
    if (const auto it = hit_terms_by_line->find(line_no); it != hit_terms_by_line->end()) terms = &it->second;
  }
  constexpr auto cap = static_cast<std::ptrdiff_t>(MAX_RENDERED_LINE_BYTES);
  if (const auto span = first_hit_span(line, terms)) return truncate_line_around_span_utf8_bytes(line, *span, cap);
  return truncate_line_prefix_utf8_bytes(line, cap);
}

// Ranges must lie within 1 to lines.size(). Lines of a range are joined by one newline and ranges
// by a blank line; a range that renders to nothing is dropped so that it adds no extra separator.
std::string render_raw_ranges(const Lines& lines, const std::vector<Window>& ranges,
                              const HitTermsByLine* hit_terms_by_line) {
  std::vector<std::string> blocks;
  for (const auto& [start, end] : ranges) {
    std::vector<std::string> parts;
    for (int n = start; n <= end; ++n) {
      parts.push_back(render_line_for_snippet(lines[static_cast<std::size_t>(n - 1)], n, hit_terms_by_line));
    }
    std::string block = rt::text::join("\n", parts);
    if (!block.empty()) blocks.push_back(std::move(block));
  }
  return rt::text::strip(rt::text::join("\n\n", blocks));
}

std::string render_display_ranges(const Lines& lines, const std::vector<Window>& ranges,
                                  const HitTermsByLine* hit_terms_by_line) {
  if (ranges.empty()) return {};
  // The width comes from the whole file rather than the ranges, so labels from separate calls on
  // the same file have the same width.
  const std::size_t width = digit_count(lines.size());
  std::vector<std::string> parts;
  for (const auto& [start, end] : ranges) {
    for (int n = start; n <= end; ++n) {
      parts.push_back(
          display_line(n, width, render_line_for_snippet(lines[static_cast<std::size_t>(n - 1)], n, hit_terms_by_line)));
    }
  }
  return rt::text::strip(rt::text::join("\n", parts));
}

}  // namespace kavri::semantic_window::detail

namespace kavri::semantic_window {
namespace {

// Needs a non-empty file; both callers check that first. The result holds at least one line: in a
// 10-line file, 12 to 15 becomes {10, 10} and 5 to 3 becomes {5, 5}.
Window clamp_range(const Lines& lines, int start, int end) {
  const int total = static_cast<int>(lines.size());
  const int clamped_start = std::max(1, std::min(start, total));
  return {clamped_start, std::max(clamped_start, std::min(end, total))};
}

}  // namespace

std::optional<std::string> render_line_numbered(const Lines& lines, int start, int end) {
  if (lines.empty()) return std::nullopt;
  std::string text = detail::render_display_ranges(lines, {clamp_range(lines, start, end)});
  if (text.empty()) return std::nullopt;
  return text;
}

// Unlike render_line_numbered, this applies no per-line byte cap and strips nothing at the ends,
// so the output size is bounded only by the lines themselves.
std::optional<std::string> render_complete_line_numbered(const Lines& lines, int start, int end) {
  if (lines.empty()) return std::nullopt;
  const auto [first, last] = clamp_range(lines, start, end);
  const std::size_t width = detail::digit_count(lines.size());
  std::string out;
  for (int n = first; n <= last; ++n) {
    if (n > first) out += '\n';
    out += detail::display_line(n, width, lines[static_cast<std::size_t>(n - 1)]);
  }
  return out;
}

}  // namespace kavri::semantic_window
