/*
 * Turns the head of one file into titled, scored line ranges. extract_sections picks an extractor
 * by extension, and both extractors first collect the start lines, then work out the ends, because
 * an end follows from a later start. Line numbers are vector indexes plus one, so the lines passed
 * in must begin at the top of the file. Ranking and summarising use the finished sections and read
 * no file.
 */
#include "kavri/search/source_map/sections.h"

#include <algorithm>

#include "kavri/rt/fsio.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/search/source_map/file_kinds.h"
#include "kavri/search/source_map/source_map.h"

namespace kavri::source_map {

namespace re = rt::re;
namespace text = rt::text;

namespace {

// Each pattern is matched against one line without its terminator, from the
// line's start.
const re::Pattern& md_heading_re() {
  // The title group is lazy, so trailing white space stays out of it. "#tag" and a run of seven
  // "#" do not match, since white space must follow the first one to six.
  static const re::Pattern p = re::compile(R"(^(#{1,6})\s+(.+?)\s*$)");
  return p;
}
const re::Pattern& py_symbol_re() {
  // Indentation is allowed, so methods and nested functions count as symbols too.
  static const re::Pattern p = re::compile(R"(^\s*(?:async\s+def|def|class)\s+([A-Za-z_][A-Za-z0-9_]*)\b)");
  return p;
}
const re::Pattern& js_symbol_re() {
  static const re::Pattern p =
      re::compile(R"(^\s*(?:export\s+)?(?:async\s+)?(?:function|class)\s+([A-Za-z_$][A-Za-z0-9_$]*)\b)");
  return p;
}
const re::Pattern& js_const_re() {
  static const re::Pattern p =
      re::compile(R"(^\s*(?:export\s+)?(?:const|let|var)\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*=)");
  return p;
}
const re::Pattern& go_symbol_re() {
  // The optional group steps over a method receiver: `func (s *Server) Run()` gives "Run".
  static const re::Pattern p = re::compile(R"(^\s*(?:func\s+(?:\([^)]*\)\s*)?|type\s+)([A-Za-z_][A-Za-z0-9_]*)\b)");
  return p;
}
const re::Pattern& rust_symbol_re() {
  // The name is the first word after the keyword, so `impl Display for Point` gives "Display".
  static const re::Pattern p =
      re::compile(R"(^\s*(?:pub\s+)?(?:async\s+)?(?:fn|struct|enum|trait|impl)\s+([A-Za-z_][A-Za-z0-9_]*)\b)");
  return p;
}

bool is_script_ext(std::string_view ext) { return ext == ".js" || ext == ".jsx" || ext == ".ts" || ext == ".tsx"; }

double title_score(std::string_view title, const std::vector<std::string>& tokens) {
  return score_text(title, tokens).first;
}

}  // namespace

std::vector<std::string> read_head_lines(const std::string& path) {
  // The byte limit bounds what is read and decoded; the line limit then trims the result. A byte
  // limit that falls inside a line can leave the last line short.
  const std::string head = text::decode_utf8(rt::fsio::read_file_prefix(path, MAX_SOURCE_BYTE_READ));
  std::vector<std::string> lines = split_navigation_lines(head);
  if (lines.size() > static_cast<std::size_t>(MAX_SOURCE_LINE_READ)) lines.resize(MAX_SOURCE_LINE_READ);
  return lines;
}

std::vector<Section> extract_sections(const std::string& path, const std::vector<std::string>& tokens) {
  if (!is_textlike(path)) return {};
  const std::vector<std::string> lines = read_head_lines(path);
  if (lines.empty()) return {};
  const std::string ext = lower_extension(path);
  if (is_markdown_ext(ext)) return extract_markdown_sections(lines, tokens);
  if (is_code_ext(ext)) return extract_code_sections(lines, ext, tokens);
  return {};
}

std::vector<Section> extract_markdown_sections(const std::vector<std::string>& lines,
                                               const std::vector<std::string>& tokens) {
  struct Heading {
    std::int64_t line;
    int level;
    std::string title;
  };
  std::vector<Heading> headings;
  bool in_fence = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Fence lines toggle the state and are not tested as headings. Without this, a `# comment` in
    // a fenced shell example would become a section. A fence left open hides the headings after
    // it.
    if (text::startswith(text::strip(line), "```")) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence) continue;
    const auto m = md_heading_re().match(line);
    if (!m) continue;
    headings.push_back({static_cast<std::int64_t>(i + 1), static_cast<int>(m->group(1)->size()),
                        text::strip(*m->group(2))});
  }
  const auto last_line = static_cast<std::int64_t>(lines.size());
  std::vector<Section> sections;
  sections.reserve(headings.size());
  for (std::size_t i = 0; i < headings.size(); ++i) {
    std::int64_t end = last_line;
    for (std::size_t j = i + 1; j < headings.size(); ++j) {
      if (headings[j].level <= headings[i].level) {
        end = headings[j].line - 1;
        break;
      }
    }
    const double score = title_score(headings[i].title, tokens);
    sections.push_back({headings[i].title, headings[i].line, end, headings[i].level, "heading", score});
  }
  return sections;
}

std::vector<Section> extract_code_sections(const std::vector<std::string>& lines, std::string_view ext,
                                           const std::vector<std::string>& tokens) {
  std::vector<std::pair<std::int64_t, std::string>> symbols;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto name = symbol_name(lines[i], ext)) symbols.emplace_back(static_cast<std::int64_t>(i + 1), *name);
  }
  const auto last_line = static_cast<std::int64_t>(lines.size());
  std::vector<Section> sections;
  sections.reserve(symbols.size());
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const std::int64_t end = i + 1 < symbols.size() ? symbols[i + 1].first - 1 : last_line;
    const double score = title_score(symbols[i].second, tokens);
    sections.push_back({symbols[i].second, symbols[i].first, end, 1, "symbol", score});
  }
  return sections;
}

std::optional<std::string> symbol_name(std::string_view line, std::string_view ext) {
  std::vector<const re::Pattern*> patterns;
  if (ext == ".py") {
    patterns = {&py_symbol_re()};
  } else if (is_script_ext(ext)) {
    patterns = {&js_symbol_re(), &js_const_re()};
  } else if (ext == ".go") {
    patterns = {&go_symbol_re()};
  } else if (ext == ".rs") {
    patterns = {&rust_symbol_re()};
  }
  // The first matching pattern wins, so a line yields at most one symbol. An extension without
  // patterns skips the loop.
  for (const re::Pattern* pattern : patterns) {
    if (const auto m = pattern->match(line)) return m->group(1);
  }
  return std::nullopt;
}

std::vector<Section> top_sections(const std::vector<Section>& sections, std::size_t limit) {
  std::vector<Section> ranked = sections;
  std::stable_sort(ranked.begin(), ranked.end(), [](const Section& a, const Section& b) {
    // Without query tokens the scores are all equal, and the start line alone decides: the result
    // is the first sections of the file.
    if (a.score != b.score) return a.score > b.score;
    return a.start_line < b.start_line;
  });
  if (ranked.size() > limit) ranked.resize(limit);
  return ranked;
}

std::optional<std::string> summarize_file(const std::vector<Section>& sections) {
  if (sections.empty()) return std::nullopt;
  constexpr std::size_t SHOWN = 5;
  std::vector<std::string> titles;
  for (std::size_t i = 0; i < sections.size() && i < SHOWN; ++i) titles.push_back(sections[i].title);
  std::string summary = "sections: " + text::join(", ", titles);
  // Seven sections show the first five titles in the order given, then "; +2 more".
  if (sections.size() > SHOWN) summary += "; +" + std::to_string(sections.size() - SHOWN) + " more";
  return summary;
}

}  // namespace kavri::source_map
