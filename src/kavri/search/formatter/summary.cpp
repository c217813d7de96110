// The compact summary rendering: one numbered head line per row with its score, and
// at most three indented lines (header, summary, keywords).

#include <iostream>
#include <string>

#include <fmt/format.h>

#include "kavri/search/formatter/formatter.h"
#include "kavri/rt/text.h"

namespace kavri::formatter {

namespace {

bool non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

std::string tag_of(const SearchResult& r) {
  if (non_empty(r.symbol_type) && non_empty(r.symbol_name)) return "  [" + *r.symbol_type + "] " + *r.symbol_name;
  if (non_empty(r.title)) return "  \"" + *r.title + "\"";
  return {};
}

}  // namespace

std::string first_content_line(std::string_view content, std::size_t max_len) {
  for (const std::string& line : rt::text::splitlines(content)) {
    const std::string stripped = rt::text::strip(line);
    if (stripped.empty()) continue;
    if (rt::text::cp_len(stripped) > max_len) return rt::text::cp_prefix(stripped, max_len - 1) + "\u2026";
    return stripped;
  }
  return {};
}

void format_summary_cli(const std::vector<SearchResult>& results, const std::optional<FormatOptions>& given,
                        std::ostream& output) {
  const bool color = given ? given->color : detect_color();
  if (results.empty()) {
    output << "No results found.\n";
    return;
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    const SearchResult& r = results[i];
    const std::string path = visible_controls(display_file_path(r, ""));
    std::string location;
    std::string tag;
    if (r.result_type == "file" || r.result_type == "dir") {
      location = path;
      tag = "  [" + r.result_type + "]";
    } else {
      location = uses_virtual_lines(r) ? path : path + ":" + std::to_string(r.start_line);
      tag = tag_of(r);
    }
    const std::string score = fmt::format("  ({:.2f})", r.score);
    const std::string position = fmt::format("{:>2}", i + 1);
    if (color) {
      output << "  " << BOLD << position << RESET << "  " << GREEN << location << RESET << CYAN << tag << RESET
             << YELLOW << score << RESET << "\n";
    } else {
      output << "  " << position << "  " << location << tag << score << "\n";
    }
    if (non_empty(r.header)) {
      if (color) {
        output << "      " << MAGENTA << "> " << *r.header << RESET << "\n";
      } else {
        output << "      > " << *r.header << "\n";
      }
    }
    const std::string summary =
        non_empty(r.short_summary) ? *r.short_summary : first_content_line(formatted_content(r), SUMMARY_CONTENT_MAX);
    if (!summary.empty()) output << "      " << summary << "\n";
    if (non_empty(r.keywords)) {
      if (color) {
        output << "      " << BLUE << "Keywords: " << *r.keywords << RESET << "\n";
      } else {
        output << "      Keywords: " << *r.keywords << "\n";
      }
    }
    if (i + 1 < results.size()) output << "\n";
  }
  output.flush();
}

void format_summary_cli(const std::vector<SearchResult>& results, const std::optional<FormatOptions>& options) {
  format_summary_cli(results, options, std::cout);
}

std::string format_summary_line(const SearchResult& r, std::int64_t rank) {
  std::string head;
  const std::string number = "[" + std::to_string(rank) + "] ";
  if (r.result_type == "file" || r.result_type == "dir") {
    head = number + r.file_path + "  [" + r.result_type + "]";
  } else {
    head = number + format_result_location(r, true, "") + tag_of(r);
  }
  std::string out = head;
  if (non_empty(r.header)) out += "\n    > " + *r.header;
  const std::string& text = non_empty(r.display_content) ? *r.display_content : r.content;
  const std::string summary =
      non_empty(r.short_summary) ? *r.short_summary : first_content_line(text, SUMMARY_CONTENT_MAX);
  if (!summary.empty()) out += "\n    " + summary;
  if (non_empty(r.keywords)) out += "\n    Keywords: " + *r.keywords;
  return out;
}

}  // namespace kavri::formatter
