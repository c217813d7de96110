// Query-transform output sanitizing: reasoning blocks, protocol wrappers, label
// lines and reasoning preambles are removed from model answers; markup inside the
// answer is data and stays.
#include "kavri/llm/clients/provider_policy.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::clients {

namespace text = rt::text;
namespace re = rt::re;

namespace {

// Cleans a model answer in stages: think blocks go first, then the trailing control tag and the
// output wrapper, then label lines or reasoning preambles are handled line by line. Line tests run
// on a normalized copy, lower-cased and without list marks or markup, while the returned text
// comes from the original line. An empty result means that no usable answer was found. The
// patterns are compiled on first use and shared afterwards.
const re::Pattern& think_block_re() {
  static const re::Pattern p = re::compile("<think>.*?</think>", re::Flags::IGNORECASE | re::Flags::DOTALL);
  return p;
}
const re::Pattern& list_prefix_re() {
  static const re::Pattern p = re::compile("^\\s*(?:[-*\u2022]+|\\d+[.)])\\s*");
  return p;
}
const re::Pattern& output_wrapper_re() {
  // The anchors require the wrapper to enclose the entire text, so an output tag in the middle of
  // an answer stays as data.
  static const re::Pattern p = re::compile("\\A<output>\\s*(?P<body>.*?)\\s*</output>\\Z",
                                           re::Flags::IGNORECASE | re::Flags::DOTALL);
  return p;
}
const re::Pattern& trailing_control_re() {
  static const re::Pattern p =
      re::compile("(?:\\A|\\r?\\n)[ \\t]*<search_hidden\\s*/>[ \\t]*\\Z", re::Flags::IGNORECASE);
  return p;
}
const re::Pattern& markup_re() {
  static const re::Pattern p = re::compile("[*_#>`]+");
  return p;
}
const re::Pattern& whitespace_re() {
  static const re::Pattern p = re::compile("\\s+");
  return p;
}

// A first line with one of these prefixes discards an unlabelled answer entirely. The longer list
// below only skips single lines after a label, so it can afford broader words such as "task" and
// "role".
constexpr std::string_view QUERY_REASONING_INTRO_PREFIXES[] = {"thinking process", "reasoning",  "analysis",
                                                               "let's think",      "lets think", "scratchpad"};
constexpr std::string_view QUERY_REASONING_META_PREFIXES[] = {
    "thinking process", "reasoning", "analysis",    "let's think",   "lets think", "scratchpad",
    "analyze the request", "task",   "rules",       "input query",   "output format", "role"};
constexpr std::string_view QUERY_OUTPUT_LABELS[] = {"final answer", "answer",          "output",
                                                    "rewrite",      "rewritten query", "translation",
                                                    "translated query", "broader",     "passage",
                                                    "keywords",     "queries"};

template <std::size_t N>
bool starts_with_any(std::string_view line, const std::string_view (&prefixes)[N]) {
  const std::string normalized = detail::normalize_query_reasoning_line(line);
  if (normalized.empty()) return false;
  for (std::string_view prefix : prefixes) {
    // This is a plain prefix test without a word boundary, so "analysis of the query" matches
    // "analysis".
    if (text::startswith(normalized, prefix)) return true;
  }
  return false;
}

bool is_label_line(const std::string& normalized) {
  for (std::string_view label : QUERY_OUTPUT_LABELS) {
    // The label must stand alone or be followed directly by a colon, so "answer: paris" counts but
    // "answers vary" does not.
    if (normalized == label || text::startswith(normalized, std::string(label) + ":")) return true;
  }
  return false;
}

std::string drop_trailing_control(const std::string& text_in) {
  return text::strip(trailing_control_re().sub("", text_in));
}

}  // namespace

std::string strip_reasoning_blocks(std::string_view text_in) {
  std::string stripped = text::strip(text_in);
  if (stripped.empty()) return stripped;
  const std::string lowered = text::lower(stripped);
  // The search uses the lowered copy because the tags may come in any case, while the result is
  // cut from the original text.
  if (lowered.find("<think>") == std::string::npos) return stripped;
  // An unclosed reasoning block at the start leaves no answer to keep.
  if (text::startswith(lowered, "<think>") && lowered.find("</think>") == std::string::npos) return "";
  return text::strip(think_block_re().sub("", stripped));
}

namespace detail {

std::string normalize_query_reasoning_line(std::string_view line) {
  std::string out = text::strip(line);
  // The list prefix is removed once, before markup, so "1. **Final Answer:** x" ends up as "final
  // answer: x".
  out = list_prefix_re().sub("", out, 1);
  out = markup_re().sub("", out);
  out = whitespace_re().sub(" ", out);
  return text::lower(text::strip(out));
}

bool is_query_reasoning_intro(std::string_view line) { return starts_with_any(line, QUERY_REASONING_INTRO_PREFIXES); }

bool is_query_reasoning_meta(std::string_view line) { return starts_with_any(line, QUERY_REASONING_META_PREFIXES); }

}  // namespace detail

std::string sanitize_query_transform_text(std::string_view text_in, bool allow_multiline) {
  std::string stripped = text::strip(strip_reasoning_blocks(text_in));
  if (stripped.empty()) return "";
  // The control tag has to go before the wrapper test, since text after the closing tag would keep
  // the wrapper pattern from matching. The second call below catches a tag that stood inside the
  // wrapper.
  stripped = drop_trailing_control(stripped);
  if (const auto m = output_wrapper_re().match(stripped)) stripped = text::strip(m->group("body").value_or(""));
  stripped = drop_trailing_control(stripped);
  if (stripped.empty()) return "";

  std::vector<std::string> lines;
  for (const std::string& line : text::splitlines(stripped)) lines.push_back(text::rstrip(line));

  // The first label line wins, and everything above it is dropped as preamble.
  for (std::size_t idx = 0; idx < lines.size(); ++idx) {
    const std::string normalized = detail::normalize_query_reasoning_line(lines[idx]);
    if (normalized.empty()) continue;
    if (!is_label_line(normalized)) continue;
    // The answer starts after the first label line: what follows its colon, then
    // every later non-empty line that is not preamble.
    std::vector<std::string> answer;
    // The original line is split, so the answer keeps its case: "Answer: Paris" yields "Paris",
    // while a bare "Answer" yields no tail and the later lines supply the text.
    const auto colon = text::partition(lines[idx], ":");
    const std::string tail = colon.sep.empty() ? std::string() : text::strip(colon.tail);
    if (!tail.empty()) answer.push_back(tail);
    for (std::size_t j = idx + 1; j < lines.size(); ++j) {
      const std::string candidate = text::strip(lines[j]);
      if (candidate.empty() || detail::is_query_reasoning_meta(candidate)) continue;
      answer.push_back(candidate);
    }
    return text::strip(text::join("\n", answer));
  }

  // Without a label, only the first line that still has text after normalizing is judged; a line
  // of pure markup such as "###" is passed over.
  for (const std::string& line : lines) {
    if (detail::normalize_query_reasoning_line(line).empty()) continue;
    if (detail::is_query_reasoning_intro(line)) return "";
    break;
  }
  if (allow_multiline) return stripped;
  // In single-line mode only the first line of the answer survives.
  const std::vector<std::string> all = text::splitlines(stripped);
  return all.empty() ? std::string() : text::strip(all.front());
}

}  // namespace kavri::clients
