// Literal classification, code-literal reduction, literal spans and the
// length-preserving masks of issue-form scaffolding and fenced code.
#include <algorithm>
#include <string>
#include <vector>

#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::nlp {
namespace {

// An opening position not taken yet.
constexpr std::size_t NOT_OPEN = static_cast<std::size_t>(-1);

namespace re = rt::re;
using rt::text::from_u32;
using rt::text::to_u32;

const re::Pattern& pure_version_re() {
  static const re::Pattern p =
      re::compile(R"(^v?\d+(?:\.\d+)+(?:[-+][\w.]+)?$|^[A-Za-z][\w.-]* \d+(?:\.\d+)+$)");
  return p;
}

const re::Pattern& package_version_re() {
  static const re::Pattern p = re::compile(R"(^(?P<name>@?[A-Za-z][\w.-]*(?:/[\w.-]+)?)@v?\d[\w.+-]*(?:=\d+)?$)");
  return p;
}

const re::Pattern& fence_block_re() {
  static const re::Pattern p = re::compile("(?ms)^[ \\t]*(```+|~~~+)[^\\n]*\\n.*?^[ \\t]*\\1[ \\t\\r]*$");
  return p;
}

const re::Pattern& open_fence_line_re() {
  static const re::Pattern p = re::compile("(?m)^[ \\t]*(?:```+|~~~+)[^\\n]*$");
  return p;
}

std::string issue_template_section_pattern() {
  static constexpr std::string_view SECTIONS[] = {
      R"(describe\s+the\s+bug)",
      R"(bug\s+description)",
      R"(describe\s+the\s+(?:problem|issue|feature|solution(?:\s+you'?d\s+like)?))",
      R"(describe\s+alternatives(?:\s+you'?ve\s+considered)?)",
      R"(is\s+your\s+feature\s+request\s+related\s+to\s+a\s+problem\??)",
      R"((?:steps\s+)?to\s+reproduce)",
      R"(steps\s+for\s+reproduc(?:tion|ing))",
      R"((?:minimal\s+)?reproduc(?:tion|ible\s+example)(?:\s+steps)?)",
      R"((?:link\s+to\s+)?(?:minimal\s+)?reproduction(?:\s+link)?)",
      R"((?:expected|current|actual)\s+behaviou?r)",
      R"(what\s+(?:is|was)\s+expected\??)",
      R"(what\s+(?:actually\s+)?happened\??)",
      R"(screenshots?(?:\s*/\s*videos?)?)",
      R"((?:additional|more)\s+context)",
      R"(context\s*/\s*screenshots?)",
      R"((?:system|environment|platform)\s*(?:info(?:rmation)?)?)",
      R"((?:desktop|smartphone|device)\s*\(please\s+complete[^)\n]*\))",
      R"(versions?(?:\s+of\s+[\w./@-]+)?)",
      R"((?:pre-submission\s+)?checklist)",
      R"(validations?)",
      R"(self\s+service)",
      R"(code\s+of\s+conduct)",
  };
  std::vector<std::string> parts;
  // A title never runs across a line break.
  for (std::string_view section : SECTIONS) parts.push_back(rt::text::replace(section, "\\s", "[ \\t]"));
  return "(?:" + rt::text::join("|", parts) + ")";
}

const re::Pattern& issue_template_heading_re() {
  static const re::Pattern p = [] {
    const std::string section = issue_template_section_pattern();
    return re::compile("(?mi)^[ \\t]*(?:#{1,6}[ \\t]*" + section + "[ \\t]*:?|(?P<emphasis>\\*\\*|__)[ \\t]*" +
                       section + "[ \\t]*:?[ \\t]*(?P=emphasis)[ \\t]*:?)[ \\t]*(?=\\r?$)");
  }();
  return p;
}

const re::Pattern& issue_template_placeholder_re() {
  static const re::Pattern p = re::compile(R"((?mi)^[ \t]*_?no\s+response_?[ \t]*$|_no\s+response_)");
  return p;
}

const re::Pattern& issue_template_example_re() {
  static const re::Pattern p = re::compile(R"((?i)\be\.g\.\s[^\n]{0,60})");
  return p;
}

const re::Pattern& backtick_re() {
  static const re::Pattern p = re::compile("(?<!`)(`+)([^`\\n]*?)\\1(?!`)");
  return p;
}

const re::Pattern& backtick_identifier_re() {
  static const re::Pattern p = re::compile("[A-Za-z_$][A-Za-z0-9_$]*");
  return p;
}

const re::Pattern& literal_ascii_probe_re() {
  static const re::Pattern p = re::compile("[A-Za-z0-9_]{2}");
  return p;
}

const re::Pattern& literal_token_re() {
  static const re::Pattern p = re::compile(R"(\S+)");
  return p;
}

// Opening bracket to its closing one.
char32_t closing_bracket(char32_t open) {
  switch (open) {
    case U'(': return U')';
    case U'[': return U']';
    case U'{': return U'}';
    case U'\uFF08': return U'\uFF09';
    case U'\u3010': return U'\u3011';
    case U'\u300A': return U'\u300B';
    case U'\u300C': return U'\u300D';
    case U'\u300E': return U'\u300F';
    default: return 0;
  }
}

bool is_ascii_word_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
}

bool is_apostrophe_inside_ascii_word(const std::u32string& query, std::size_t idx) {
  return query[idx] == U'\'' && idx > 0 && idx + 1 < query.size() && is_ascii_word_char(query[idx - 1]) &&
         is_ascii_word_char(query[idx + 1]);
}

// Every character but the line feed in [start, end) becomes a space.
void blank_range(std::u32string& text, std::size_t start, std::size_t end) {
  for (std::size_t i = start; i < end && i < text.size(); ++i) {
    if (text[i] != U'\n') text[i] = U' ';
  }
}

// The text between two delimiters, trimmed.
std::string span_content(const std::u32string& query, std::size_t start, std::size_t end) {
  return rt::text::strip(from_u32(std::u32string_view(query).substr(start, end - start)));
}

std::vector<std::string> non_empty_pieces(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  for (std::string& piece : rt::text::split(text, std::string(sep))) {
    if (!piece.empty()) out.push_back(std::move(piece));
  }
  return out;
}

}  // namespace

namespace detail {

bool has_alnum(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (rt::text::isalnum(rt::text::next_cp(text, pos))) return true;
  }
  return false;
}

std::optional<std::string> query_literal_kind(std::string_view text) {
  const std::string lowered = rt::text::lower(text);
  if (lowered.starts_with("http://") || lowered.starts_with("https://")) return std::nullopt;
  auto all_alnum = [](const std::vector<std::string>& pieces) {
    return std::all_of(pieces.begin(), pieces.end(), [](const std::string& p) { return has_alnum(p); });
  };
  if (text.find('/') != std::string_view::npos) {
    const auto pieces = non_empty_pieces(text, "/");
    if (pieces.size() >= 2 && all_alnum(pieces)) return "path";
  }
  if (text.find('_') != std::string_view::npos && has_alnum(text)) return "identifier";
  if (text.find('-') != std::string_view::npos) {
    const auto pieces = non_empty_pieces(text, "-");
    if (pieces.size() >= 2 && all_alnum(pieces)) return "hyphen";
  }
  return std::nullopt;
}

bool query_literal_should_mask(std::string_view text, std::string_view kind, bool query_has_cjk) {
  if (kind == "path" || kind == "identifier") return true;
  if (kind != "hyphen") return false;
  if (query_has_cjk) return true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = rt::text::next_cp(text, pos);
    if (rt::text::isdigit(c) || rt::text::isupper(c)) return true;
  }
  return false;
}

std::optional<std::string> code_literal_keyword_text(std::string_view text) {
  const std::string trimmed = rt::text::strip(text);
  if (trimmed.empty()) return std::nullopt;
  if (pure_version_re().search(trimmed)) return std::nullopt;
  if (const auto m = package_version_re().search(trimmed)) return m->group("name").value_or(trimmed);
  return trimmed;
}

bool span_overlaps(const std::vector<QueryLiteralSpan>& spans, std::int64_t start, std::int64_t end) {
  return std::any_of(spans.begin(), spans.end(),
                     [&](const QueryLiteralSpan& s) { return start < s.end && s.start < end; });
}

bool query_literal_span_text_is_keywordable(std::string_view text) {
  if (has_cjk(text)) return true;
  return literal_ascii_probe_re().search(text).has_value();
}

std::vector<QueryLiteralSpan> find_backticked_query_literal_spans(std::string_view query,
                                                                  const std::vector<QueryLiteralSpan>& excluded) {
  std::vector<QueryLiteralSpan> spans;
  for (const re::Match& m : backtick_re().finditer(query)) {
    const std::int64_t start = m.start();
    const std::int64_t end = m.end();
    if (span_overlaps(excluded, start, end)) continue;
    const std::string content = rt::text::strip(m.group(2).value_or(""));
    if (content.empty() || !backtick_identifier_re().fullmatch(content)) continue;
    spans.push_back({content, start, end, true});
  }
  return spans;
}

std::vector<QueryLiteralSpan> find_quoted_query_literal_spans(std::string_view query,
                                                              const std::vector<QueryLiteralSpan>& excluded) {
  const std::u32string text = to_u32(query);
  std::vector<QueryLiteralSpan> spans;
  std::size_t quote_start = NOT_OPEN;
  char32_t quote_char = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto at = static_cast<std::int64_t>(i);
    if (span_overlaps(excluded, at, at + 1)) continue;
    const char32_t c = text[i];
    if (c == U'\n') {
      quote_start = NOT_OPEN;
      continue;
    }
    if (c != U'"' && c != U'\'') continue;
    if (is_apostrophe_inside_ascii_word(text, i)) continue;
    if (quote_start == NOT_OPEN) {
      quote_start = i;
      quote_char = c;
      continue;
    }
    if (c != quote_char) continue;
    const std::string content = span_content(text, quote_start + 1, i);
    if (!content.empty() && query_literal_span_text_is_keywordable(content)) {
      spans.push_back({content, static_cast<std::int64_t>(quote_start), at + 1, true});
    }
    quote_start = NOT_OPEN;
  }
  return spans;
}

std::vector<QueryLiteralSpan> find_bracketed_query_literal_spans(std::string_view query,
                                                                 const std::vector<QueryLiteralSpan>& existing) {
  const std::u32string text = to_u32(query);
  std::vector<QueryLiteralSpan> spans;
  std::size_t open_idx = NOT_OPEN;
  char32_t close_char = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto at = static_cast<std::int64_t>(i);
    if (span_overlaps(existing, at, at + 1) || span_overlaps(spans, at, at + 1)) continue;
    const char32_t c = text[i];
    if (c == U'\n') {
      open_idx = NOT_OPEN;
      continue;
    }
    if (open_idx == NOT_OPEN) {
      if (const char32_t closing = closing_bracket(c); closing != 0) {
        open_idx = i;
        close_char = closing;
      }
      continue;
    }
    if (c != close_char) continue;
    const std::string content = span_content(text, open_idx + 1, i);
    if (!content.empty() && query_literal_span_text_is_keywordable(content)) {
      spans.push_back({content, static_cast<std::int64_t>(open_idx), at + 1, true});
    }
    open_idx = NOT_OPEN;
  }
  return spans;
}

std::vector<QueryLiteralSpan> find_query_literal_spans(std::string_view query) {
  std::vector<QueryLiteralSpan> spans = find_backticked_query_literal_spans(query, {});
  const auto quoted = find_quoted_query_literal_spans(query, spans);
  spans.insert(spans.end(), quoted.begin(), quoted.end());
  const auto bracketed = find_bracketed_query_literal_spans(query, spans);
  spans.insert(spans.end(), bracketed.begin(), bracketed.end());
  std::stable_sort(spans.begin(), spans.end(), [](const QueryLiteralSpan& a, const QueryLiteralSpan& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  const bool query_has_cjk = has_cjk(query);
  const std::string_view edge = query_literal_edge_chars();
  for (const re::Match& m : literal_token_re().finditer(query)) {
    const std::int64_t start = m.start();
    if (span_overlaps(spans, start, m.end())) continue;
    const std::string token = m.group().value_or("");
    const std::string left = rt::text::lstrip(token, edge);
    const auto leading = static_cast<std::int64_t>(rt::text::cp_len(token) - rt::text::cp_len(left));
    const std::string stripped = rt::text::rstrip(left, edge);
    if (stripped.empty()) continue;
    const auto kind = query_literal_kind(stripped);
    if (!kind) continue;
    const std::int64_t span_start = start + leading;
    spans.push_back({stripped, span_start, span_start + static_cast<std::int64_t>(rt::text::cp_len(stripped)),
                     query_literal_should_mask(stripped, *kind, query_has_cjk)});
  }
  return spans;
}

std::string mask_query_literal_spans(std::string_view query, const std::vector<QueryLiteralSpan>& spans) {
  if (spans.empty()) return std::string(query);
  std::u32string text = to_u32(query);
  for (const QueryLiteralSpan& span : spans) {
    if (!span.mask) continue;
    for (std::int64_t i = std::max<std::int64_t>(span.start, 0);
         i < span.end && i < static_cast<std::int64_t>(text.size()); ++i) {
      text[static_cast<std::size_t>(i)] = U' ';
    }
  }
  return from_u32(text);
}

}  // namespace detail

std::string mask_fenced_code_query_regions(std::string_view query) {
  if (query.find("```") == std::string_view::npos && query.find("~~~") == std::string_view::npos) {
    return std::string(query);
  }
  std::u32string text = to_u32(query);
  for (const re::Match& m : fence_block_re().finditer(query)) {
    blank_range(text, static_cast<std::size_t>(m.start()), static_cast<std::size_t>(m.end()));
  }
  const std::string masked = from_u32(text);
  const auto open = open_fence_line_re().search(masked);
  if (!open) return masked;
  blank_range(text, static_cast<std::size_t>(open->start()), text.size());
  return from_u32(text);
}

std::string mask_issue_template_regions(std::string_view query) {
  if (query.find('#') == std::string_view::npos && query.find('_') == std::string_view::npos &&
      query.find("**") == std::string_view::npos && rt::text::lower(query).find("e.g.") == std::string::npos) {
    return std::string(query);
  }
  const std::string prose = mask_fenced_code_query_regions(query);
  std::u32string text = to_u32(query);
  for (const re::Pattern* pattern :
       {&issue_template_heading_re(), &issue_template_placeholder_re(), &issue_template_example_re()}) {
    for (const re::Match& m : pattern->finditer(prose)) {
      for (auto i = static_cast<std::size_t>(m.start()); i < static_cast<std::size_t>(m.end()); ++i) {
        if (text[i] != U'\r' && text[i] != U'\n') text[i] = U' ';
      }
    }
  }
  return from_u32(text);
}

}  // namespace kavri::nlp
