// The textual forms of a hit: the display form with its structural header, and the
// reranker's form without line numbers.
//
// Line-number prefixes are recognised by hand rather than with a regular
// expression: these functions run once per reranked candidate, and they must accept
// any bytes without failing (the regex layer refuses ill-formed UTF-8). Line numbers
// are kept as canonical decimal text, so an absurdly long number cannot overflow.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/core/models/models.h"
#include "kavri/rt/text.h"

namespace kavri::models {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits without leading zeros ("0" for zero).
std::string canonical_number(std::string_view digits) {
  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return "0";
  return std::string(digits.substr(first));
}

// a < b for canonical numbers.
bool number_less(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::string number_plus_one(std::string n) {
  for (std::size_t i = n.size(); i-- > 0;) {
    if (n[i] != '9') {
      ++n[i];
      return n;
    }
    n[i] = '0';
  }
  return "1" + n;
}

// Counts the run of ASCII digits that starts at pos.
std::size_t digit_run(std::string_view line, std::size_t pos) {
  std::size_t end = pos;
  while (end < line.size() && is_ascii_digit(line[end])) ++end;
  return end - pos;
}

struct DisplayPrefix {
  std::string number;
  std::string text;  // what follows the colon, stripped
};

// "L", digits, ":" at the start of the line; nothing is required after the colon.
std::optional<DisplayPrefix> display_prefix(std::string_view line) {
  if (line.empty() || line[0] != 'L') return std::nullopt;
  std::size_t digits = digit_run(line, 1);
  if (digits == 0 || 1 + digits >= line.size() || line[1 + digits] != ':') return std::nullopt;
  return DisplayPrefix{canonical_number(line.substr(1, digits)),
                       rt::text::strip(line.substr(2 + digits))};
}

struct NumberedLine {
  std::string number;
  std::string_view text;  // the rest of the line after at most one space, exact
};

// A whole numbered line: "L", digits, ":", at most one space, the line's text.
std::optional<NumberedLine> numbered_line(std::string_view line) {
  if (line.empty() || line[0] != 'L') return std::nullopt;
  std::size_t digits = digit_run(line, 1);
  if (digits == 0 || 1 + digits >= line.size() || line[1 + digits] != ':') return std::nullopt;
  std::size_t text_start = 2 + digits;
  if (text_start < line.size() && line[text_start] == ' ') ++text_start;
  return NumberedLine{canonical_number(line.substr(1, digits)), line.substr(text_start)};
}

bool has_non_space(const std::optional<std::string>& s) {
  return s.has_value() && !rt::text::strip(*s).empty();
}

std::vector<std::string_view> split_lf(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

std::string format_content(const SearchResult& result) {
  const std::string& body_source =
      result.display_content && !result.display_content->empty() ? *result.display_content : result.content;

  std::vector<std::string_view> header_parts;
  if (has_non_space(result.document_header)) header_parts.push_back(*result.document_header);
  if (has_non_space(result.header)) header_parts.push_back(*result.header);
  std::string header = rt::text::join("\n", header_parts);
  if (rt::text::strip(header).empty()) return body_source;

  std::set<std::string> header_numbers;
  std::set<std::string> header_texts;
  std::optional<std::string> last_header_number;
  for (const std::string& line : rt::text::splitlines(header)) {
    auto prefix = display_prefix(line);
    if (!prefix) continue;  // breadcrumbs never remove a body line
    header_numbers.insert(prefix->number);
    if (!prefix->text.empty()) header_texts.insert(prefix->text);
    last_header_number = prefix->number;
  }

  std::vector<std::string> kept;
  std::optional<std::string> first_body_number;
  for (std::string& line : rt::text::splitlines(body_source)) {
    auto prefix = display_prefix(line);
    if (prefix) {
      // A cut line ("...") shows less than the header's copy, so its number alone
      // does not make it a repeat.
      bool cut = rt::text::endswith(rt::text::rstrip(line), "...");
      if (header_numbers.count(prefix->number) && !cut) continue;
      if (!prefix->text.empty() && header_texts.count(prefix->text)) continue;
      if (!first_body_number) first_body_number = prefix->number;
    } else if (header_texts.count(rt::text::strip(line))) {
      continue;
    }
    kept.push_back(std::move(line));
  }

  std::string body = rt::text::strip(rt::text::join("\n", kept));
  if (body.empty()) return header;
  // A body that resumes right after the header's last line reads as one window.
  if (last_header_number && first_body_number && *first_body_number == number_plus_one(*last_header_number)) {
    return header + "\n" + body;
  }
  return header + "\n---\n" + body;
}

namespace detail {

std::string strip_line_numbers(std::string_view text) {
  std::vector<std::string_view> lines = split_lf(text);
  bool any_numbered = false;
  for (std::string_view line : lines) {
    if (numbered_line(line)) {
      any_numbered = true;
      break;
    }
  }
  if (!any_numbered) return std::string(text);

  std::vector<std::string_view> out;
  std::optional<std::string> previous;
  auto last_is_gap = [&out] { return !out.empty() && out.back() == "..."; };
  for (std::string_view line : lines) {
    auto numbered = numbered_line(line);
    if (!numbered) {
      std::string_view kept = line;
      if (rt::text::strip(line) == "---") kept = "...";
      if (kept == "..." && last_is_gap()) continue;
      out.push_back(kept);
      continue;
    }
    if (previous && number_less(number_plus_one(*previous), numbered->number) && !last_is_gap()) {
      out.push_back("...");
    }
    out.push_back(numbered->text);
    previous = std::move(numbered->number);
  }
  return rt::text::join("\n", out);
}

}  // namespace detail

std::string format_rerank_content(const SearchResult& result) {
  std::string prefix;
  if (!result.file_path.empty()) prefix += "[" + result.file_path + "]\n";
  if (result.judge_context && !result.judge_context->empty()) prefix += *result.judge_context + "\n";
  return prefix + detail::strip_line_numbers(format_content(result));
}

}  // namespace kavri::models
