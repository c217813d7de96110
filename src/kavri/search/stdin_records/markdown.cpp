// Markdown: a front-matter record, then one record per heading section with its
// heading path.
#include "kavri/rt/interrupt.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/search/stdin_records/stdin_records.h"

namespace kavri::stdin_records {

namespace text = rt::text;
using FrontmatterMap = std::vector<std::pair<std::string, std::string>>;

namespace {

// The front-matter window: a closing line at most 79 lines after the opening one.
constexpr std::size_t FRONTMATTER_WINDOW = 80;

// The lazy second group leaves closing hashes outside the title, so "## Setup ##" gives level 2
// and "Setup". At least one white-space character must follow the hashes, so a run of seven is no
// heading, and neither is an indented line.
const rt::re::Pattern& atx_heading_re() {
  // \s is Python's white space here; PCRE2's Unicode \s is the same set plus
  // nothing a physical line can hold, since line breaks never reach this pattern.
  static const rt::re::Pattern p = rt::re::compile(R"re(^(#{1,6})\s+(.+?)\s*#*\s*$)re");
  return p;
}

// A repeated key keeps its first position but takes the last value: a=1, b=2, a=3 ends as a=3,
// b=2.
void put(FrontmatterMap& map, std::string key, std::string value) {
  for (auto& [k, v] : map)
    if (k == key) {
      v = std::move(value);
      return;
    }
  map.emplace_back(std::move(key), std::move(value));
}

std::string strip_quotes(std::string_view value) {
  std::size_t begin = 0, end = value.size();
  while (begin < end && (value[begin] == '"' || value[begin] == '\'')) ++begin;
  while (end > begin && (value[end - 1] == '"' || value[end - 1] == '\'')) --end;
  return std::string(value.substr(begin, end - begin));
}

// Every value stays a JSON string, so "version: 2" becomes "2", and the keys keep their order in
// the map.
nlohmann::ordered_json metadata_of(const FrontmatterMap& frontmatter) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : frontmatter) out[key] = value;
  return out;
}

}  // namespace

// Blank lines may precede the opening "---", but any other text there means no front matter. Both
// indexes refer to the whole document, not to the first non-blank line.
std::optional<std::pair<std::size_t, std::size_t>> frontmatter_bounds(const std::vector<std::string>& lines) {
  std::size_t first = 0;
  while (first < lines.size() && text::strip(lines[first]).empty()) ++first;
  if (first >= lines.size() || text::strip(lines[first]) != "---") return std::nullopt;
  const std::size_t stop = std::min(lines.size(), first + FRONTMATTER_WINDOW);
  for (std::size_t i = first + 1; i < stop; ++i) {
    if (text::strip(lines[i]) != "---") continue;
    // A block with nothing after it is a document of rules, not front matter.
    for (std::size_t j = i + 1; j < lines.size(); ++j)
      if (!text::strip(lines[j]).empty()) return std::make_pair(first, i);
    // The first closing line decides; a later "---" is not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

Frontmatter extract_frontmatter(const std::vector<std::string>& lines) {
  const auto bounds = frontmatter_bounds(lines);
  if (!bounds) return {};
  Frontmatter out;
  const std::size_t end = bounds->second;
  std::size_t i = bounds->first + 1;
  while (i < end) {
    const std::string& line = lines[i];
    // Only the first colon separates, so "time: 10:30" gives the value "10:30".
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      ++i;
      continue;
    }
    std::string key = text::strip(std::string_view(line).substr(0, colon));
    std::string value = strip_quotes(text::strip(std::string_view(line).substr(colon + 1)));
    if (key.empty()) {
      ++i;
      continue;
    }
    if (value == ">" || value == "|") {
      const bool literal = value == "|";
      std::vector<std::string> collected;
      ++i;
      while (i < end) {
        const std::string& next = lines[i];
        // The block ends at an unindented line with a colon. i stays on that line, so the outer
        // loop reads it as the next key; blank lines and unindented lines without a colon are
        // still taken into the block.
        if (!next.empty() && next[0] != ' ' && next[0] != '\t' && next.find(':') != std::string::npos) break;
        std::string stripped = text::strip(next);
        if (!stripped.empty()) collected.push_back(std::move(stripped));
        ++i;
      }
      // Lines "a" and "b" become "a b" under ">" and two lines under "|". Indentation and blank
      // lines are already gone in both cases.
      put(out.values, std::move(key), text::join(literal ? "\n" : " ", collected));
      continue;
    }
    put(out.values, std::move(key), std::move(value));
    ++i;
  }
  // With "---" at indexes 0 and 3 this is 4: the 0-based index of the first body line and also the
  // 1-based number of the closing line. parse_markdown relies on both readings.
  out.body_start_idx = end + 1;
  return out;
}

std::optional<std::pair<int, std::string>> atx_heading(std::string_view line) {
  const auto m = atx_heading_re().match(line);
  if (!m) return std::nullopt;
  return std::make_pair(static_cast<int>(m->group(1)->size()), text::strip(*m->group(2)));
}

// The order of keys outranks the order of data, and a blank value falls through to the next key:
// with an empty title, a filled name is used.
std::optional<std::string> metadata_value(const FrontmatterMap& data, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    for (const auto& [k, v] : data)
      if (k == key) {
        std::string stripped = text::strip(v);
        if (!stripped.empty()) return stripped;
        break;
      }
  return std::nullopt;
}

// start_line_no is 1-based and counts in the whole of lines, so the spans are those of the piped
// input even when front matter was skipped.
std::vector<StdinRecord> markdown_section_records(const std::vector<std::string>& lines, std::int64_t start_line_no,
                                                  const FrontmatterMap& frontmatter, std::size_t limit) {
  std::vector<StdinRecord> records;
  std::vector<std::pair<int, std::string>> heading_stack;
  std::string current_path = metadata_value(frontmatter, {"title", "name"}).value_or("document");
  std::int64_t current_start = start_line_no;
  std::vector<std::string> current_body;
  bool in_fence = false;
  std::int64_t sections = 0;
  const nlohmann::ordered_json metadata = metadata_of(frontmatter);

  // Closes the section gathered so far, with end_line as its inclusive last line. It reads the
  // current path, start and body by reference, so it must run before they change.
  const auto flush = [&](std::int64_t end_line) {
    const std::string body = text::strip(text::join("\n", current_body));
    // Only a preamble without front-matter title can be empty and silent.
    if (body.empty() && current_path == "document") return;
    ++sections;
    StdinRecord record;
    record.record_id = slug(current_path);
    // A heading with no character that slug keeps, such as one wholly in a non-Latin script, is
    // numbered by its place among the emitted sections, for example "section-3".
    if (record.record_id.empty()) record.record_id = "section-" + std::to_string(sections);
    record.format = "markdown";
    record.kind = "section";
    record.title = current_path;
    record.ref = "markdown:" + current_path;
    record.start_line = current_start;
    // With a front-matter title and a heading on the very first body line, say 5, the empty
    // preamble is flushed with end_line 4; the maximum keeps its span at 5 to 5.
    record.end_line = std::max(current_start, end_line);
    add_field(record.fields, "heading", current_path);
    add_field(record.fields, "body", body);
    record.metadata = metadata;
    records.push_back(std::move(record));
  };

  for (std::int64_t line_no = start_line_no; line_no <= static_cast<std::int64_t>(lines.size()); ++line_no) {
    // More than limit means limit + 1 records are held, which is how the caller learns that the
    // input exceeds the limit.
    if (records.size() > limit) return records;
    rt::interrupt::check();
    const std::string& line = lines[static_cast<std::size_t>(line_no - 1)];
    const std::string stripped = text::strip(line);
    if (stripped.starts_with("```") || stripped.starts_with("~~~")) {
      in_fence = !in_fence;
      current_body.push_back(line);
      continue;
    }
    // Inside a fence a line such as "# install" is code, so it stays in the body and opens no
    // section.
    const auto heading = in_fence ? std::nullopt : atx_heading(line);
    if (!heading) {
      current_body.push_back(line);
      continue;
    }
    flush(line_no - 1);
    while (!heading_stack.empty() && heading_stack.back().first >= heading->first) heading_stack.pop_back();
    // Levels rise strictly from bottom to top once equal and deeper ones are popped. After "# A",
    // "## B", "### C", a "## D" removes C and B, and the path becomes "A > D".
    heading_stack.push_back(*heading);
    std::vector<std::string> parts;
    for (const auto& [level, title] : heading_stack) parts.push_back(title);
    current_path = text::join(" > ", parts);
    current_start = line_no;
    // The heading line opens its own body, so a section under a heading is never empty, even with
    // no text below it.
    current_body = {line};
  }
  // No heading follows the last section, so it is flushed here, unless the loop's last flush
  // already passed the limit.
  if (records.size() <= limit) flush(static_cast<std::int64_t>(lines.size()));
  return records;
}

std::vector<StdinRecord> parse_markdown(std::string_view input, std::size_t limit) {
  const std::vector<std::string> lines = physical_lines(input);
  const Frontmatter frontmatter = extract_frontmatter(lines);
  std::vector<StdinRecord> records;
  // A block without any key yields no record, yet its lines are still left out of the sections.
  if (!frontmatter.values.empty()) {
    StdinRecord record;
    const std::string title = metadata_value(frontmatter.values, {"title", "name"}).value_or("metadata");
    record.record_id = "frontmatter";
    record.format = "markdown";
    record.kind = "metadata";
    record.title = title;
    record.ref = "markdown:" + title;
    record.start_line = 1;
    record.end_line = static_cast<std::int64_t>(frontmatter.body_start_idx);
    add_field(record.fields, "title", title);
    add_field(record.fields, "description", metadata_value(frontmatter.values, {"description"}));
    add_field(record.fields, "version", metadata_value(frontmatter.values, {"version"}));
    add_field(record.fields, "tags", metadata_value(frontmatter.values, {"tags"}));
    // The metadata holds every key, while the searchable fields above hold just four.
    record.metadata = metadata_of(frontmatter.values);
    records.push_back(std::move(record));
  }
  // This return keeps the subtraction below from wrapping around when limit is 0 and front matter
  // was found. With limit 10 and one record, the sections get 9 and may return 10, so the total
  // still stops at 11.
  if (records.size() > limit) return records;
  const std::size_t section_limit = limit - records.size();
  for (StdinRecord& section : markdown_section_records(
           lines, static_cast<std::int64_t>(frontmatter.body_start_idx) + 1, frontmatter.values, section_limit))
    records.push_back(std::move(section));
  return records;
}

}  // namespace kavri::stdin_records
