// The grep-like text page: one block per row, a "path:line:" location line and
// the row's numbered lines, query terms coloured when colour is on.
#include <fmt/format.h>

#include "kavri/search/formatter/formatter.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::formatter {

namespace re = rt::re;
namespace text = rt::text;

namespace {

bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

bool is_stdin_record(const SearchResult& result) { return result.source_kind.value_or("") == "stdin_record"; }

// A stdin record is shown by its reference alone, without start_line or tags. Other rows get the
// header, which leaves out the line number when the row uses virtual lines.
std::string location_line(const SearchResult& result, bool color) {
  const std::string location = display_file_path(result);
  if (is_stdin_record(result)) return format_stdin_record_header(location, color);
  return format_header(location, result.start_line, color, result.is_orphan_cache, result.is_web,
                       uses_virtual_lines(result));
}

// Joins a location line and its body. A blank body returns the head alone, so no empty line
// follows it.
std::string with_body(std::string head, const std::string& body, std::string_view query, bool color) {
  if (text::strip(body).empty()) return head;
  // Splitting has to come before escaping: visible_controls would turn a newline into the two
  // characters \n and collapse the body into one line.
  std::vector<std::string> split = text::splitlines(body);
  // Escaped before highlighting adds its own escape sequences.
  for (std::string& line : split) line = visible_controls(line);
  const std::string lines = highlight_lines(split, query, color);
  if (lines.empty()) return head;
  return head + "\n" + lines;
}

}  // namespace

std::string visible_controls(std::string_view input) {
  std::string out;
  std::size_t copied = 0;  // input[copied:i] still to be copied as it is
  std::size_t i = 0;
  // Appends the pending run but does not move copied. Each caller must set copied past the bytes
  // it replaced, or they would be written a second time.
  const auto flush = [&] { out.append(input.substr(copied, i - copied)); };
  while (i < input.size()) {
    const auto c = static_cast<unsigned char>(input[i]);
    if (c >= 0x20 && c < 0x7f) {
      ++i;
      continue;
    }
    if (c == '\t') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else {
        out += fmt::format("\\x{:02x}", c);
      }
      // Both positions step past the control byte, so the next run starts after it. For "a\nb" the
      // output is a, then \n as two characters, then b from the last flush.
      copied = ++i;
      continue;
    }
    const text::Utf8Step step = text::decode_step(input, i);
    // The range 0x80 to 0x9f holds the C1 controls, which are valid UTF-8 as two bytes but which
    // some terminals obey like escape sequences.
    if (step.valid && !(step.cp >= 0x80 && step.cp <= 0x9f)) {
      i += step.len;
      continue;
    }
    flush();
    if (step.valid) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(step.cp));
    } else {
      // A name that is not UTF-8 shows each of its undecodable bytes.
      for (std::size_t k = 0; k < step.len; ++k)
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(input[i + k]));
    }
    i += step.len;
    copied = i;
  }
  // An escape always leaves copied at 1 or more, so 0 means nothing was replaced and the input is
  // returned as it came.
  if (copied == 0) return std::string(input);
  flush();
  return out;
}

std::string format_header(std::string_view file_path, std::int64_t start_line, bool color, bool is_orphan_cache,
                          bool is_web, bool is_url_location) {
  const std::string_view tag = is_web ? " [WEB]" : (is_orphan_cache ? " [orphan-cache]" : "");
  const std::string path = visible_controls(file_path);
  if (!color) {
    if (is_url_location) return path + ":" + std::string(tag);
    return path + ":" + std::to_string(start_line) + ":" + std::string(tag);
  }
  const std::string colored_tag = tag.empty() ? "" : fmt::format("{}{}{}", YELLOW, tag, RESET);
  if (is_url_location) return fmt::format("{}{}{}:{}", CYAN, path, RESET, colored_tag);
  return fmt::format("{}{}{}:{}{}{}:{}", MAGENTA, path, RESET, GREEN, start_line, RESET, colored_tag);
}

std::string format_stdin_record_header(std::string_view file_path, bool color) {
  // The record reference already names its line.
  const std::string reference = visible_controls(file_path);
  if (!color) return reference + ":";
  return fmt::format("{}{}{}:", MAGENTA, reference, RESET);
}

// Each word of the query is matched literally and without regard to case, so "c++" is not read as
// a pattern. Without colour, or with a query of only whitespace, the text comes back unchanged.
std::string highlight_matches(std::string_view input, std::string_view query, bool color) {
  if (!color || query.empty()) return std::string(input);
  const std::vector<std::string> terms = text::split(query);
  if (terms.empty()) return std::string(input);
  std::vector<std::string> escaped;
  escaped.reserve(terms.size());
  for (const std::string& term : terms) escaped.push_back(re::escape(term));
  try {
    const re::Pattern pattern = re::compile("(" + text::join("|", escaped) + ")", re::Flags::IGNORECASE);
    return pattern.sub(
        [](const re::Match& m) { return fmt::format("{}{}{}{}", RED, BOLD, m.group(0).value_or(""), RESET); },
        input);
  } catch (const re::error&) {
    // Highlighting is optional: if the regex engine raises an error, the line is shown plain
    // rather than lost.
    return std::string(input);
  }
}

std::string highlight_lines(const std::vector<std::string>& lines, std::string_view query, bool color) {
  if (!color) return text::join("\n", lines);
  std::vector<std::string> out;
  out.reserve(lines.size());
  // Line by line, so that no highlight spans two lines.
  for (const std::string& line : lines) out.push_back(highlight_matches(line, query, color));
  return text::join("\n", out);
}

// A blank body gives the location line alone, without a summary tag. Otherwise any type but
// "chunk" is tagged, so a result_type of "file" shows " [file-summary]".
std::string format_normal(const SearchResult& result, std::string_view query, const FormatOptions& options) {
  const std::string body = formatted_content(result);
  std::string head = location_line(result, options.color);
  if (text::strip(body).empty()) return head;
  if (result.result_type != "chunk") head += " [" + result.result_type + "-summary]";
  return with_body(std::move(head), body, query, options.color);
}

std::string format_verbose(const SearchResult& result, std::string_view query, const FormatOptions& options) {
  std::string s = fmt::format("type={} score={:.2f} vec={:.2f} fts={:.2f} rerank={:.2f}", result.result_type,
                              result.score, result.vec_score, result.fts_score, result.rerank_score);
  if (result.is_web) s += " source=web";
  if (non_empty(result.short_summary)) s += " short=" + *result.short_summary;
  if (result.hierarchy_applied) s += " hierarchy=true";
  if (non_empty(result.nav_path)) s += " nav=" + *result.nav_path;
  // Tests whether a path score is present, not its size, so a score of 0 is still printed as 0.00.
  if (result.path_score) s += fmt::format(" path_score={:.2f}", *result.path_score);
  // The summary and the navigation path come from the file's text.
  s = visible_controls(s);
  // Colour is added only after s has been escaped, so the codes around the bracket stay live.
  // Unlike format_normal, this bracket appears even when the body is blank.
  const std::string bracket = options.color ? fmt::format(" {}[{}]{}", YELLOW, s, RESET) : " [" + s + "]";
  const std::string body = formatted_content(result);
  return with_body(location_line(result, options.color) + bracket, body, query, options.color);
}

}  // namespace kavri::formatter
