// Expansion anchor validation and line de-duplication: model lines are kept
// only when they repeat an anchor of the query (a shared ASCII identifier or
// identifier part, or a shared piece of Chinese-script text), and echoes of the
// query and repeats are dropped, in the model's order.
#include <string>
#include <vector>

#include "kavri/text/query_channels/query_channels.h"
#include "kavri/rt/text.h"
#include "kavri/text/tokenizer_utils.h"

namespace kavri::query_channels::detail {

namespace {

// The English function words that never count as an anchor.
const std::set<std::string, std::less<>>& QUERY_VALIDATION_STOPWORDS() {
  static const auto* words = new std::set<std::string, std::less<>>{
      "a",     "an",    "and",  "are",   "as",    "at",    "be",    "been",  "by",    "did",  "do",
      "does",  "for",   "from", "had",   "has",   "have",  "how",   "in",    "into",  "is",   "it",
      "its",   "of",    "on",   "or",    "that",  "the",   "their", "then",  "there", "these", "they",
      "this",  "those", "to",   "was",   "were",  "what",  "when",  "where", "which", "who",  "whom",
      "whose", "why",   "will", "with",  "would", "you",   "your"};
  return *words;
}

bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (is_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An identifier run: its byte span in the text.
struct Run {
  std::size_t begin;
  std::size_t end;
};

// The maximal runs of [A-Za-z0-9_] (all ASCII, so bytes are characters).
std::vector<Run> identifier_runs(std::string_view text) {
  std::vector<Run> runs;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ident_char(text[i])) {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    while (i < text.size() && is_ident_char(text[i])) ++i;
    runs.push_back({begin, i});
  }
  return runs;
}

// The pieces of one run split at underscores (consumed), between a lower-case
// letter or digit and an upper-case letter, and between an upper-case letter
// and an upper-case letter followed by a lower-case one. Empty pieces dropped.
std::vector<std::string_view> identifier_pieces(std::string_view run) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  auto cut = [&](std::size_t end) {
    if (end > start) pieces.push_back(run.substr(start, end - start));
  };
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (run[i] == '_') {
      cut(i);
      while (i + 1 < run.size() && run[i + 1] == '_') ++i;
      start = i + 1;
      continue;
    }
    if (i == 0 || i == start) continue;
    const char prev = run[i - 1];
    const char cur = run[i];
    const bool lower_to_upper = is_lower_or_digit(prev) && is_upper(cur);
    const bool acronym_end = is_upper(prev) && is_upper(cur) && i + 1 < run.size() && is_lower(run[i + 1]);
    if (lower_to_upper || acronym_end) {
      cut(i);
      start = i;
    }
  }
  cut(run.size());
  return pieces;
}

bool in_cjk_span(char32_t c) { return c >= 0x3400 && c <= 0x9FFF; }

// The key that makes two lines duplicates: lower-cased, whitespace collapsed.
std::string dedupe_key(std::string_view text) {
  return rt::text::join(" ", rt::text::split(rt::text::lower(text)));
}

bool is_ascii_term(std::string_view term) {
  if (term.empty()) return false;
  for (char c : term) {
    if (!(is_lower_or_digit(c) || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::set<std::string> ascii_identifier_terms(std::string_view text) {
  std::set<std::string> terms;
  for (const Run& run : identifier_runs(text)) {
    const std::string_view ident = text.substr(run.begin, run.end - run.begin);
    terms.insert(ascii_lower(ident));
    for (std::string_view piece : identifier_pieces(ident)) terms.insert(ascii_lower(piece));
  }
  return terms;
}

std::set<std::string> query_validation_terms(std::string_view query) {
  std::set<std::string> terms;
  for (const auto& term : ascii_identifier_terms(query)) {
    if (term.size() > 1 && !QUERY_VALIDATION_STOPWORDS().contains(term)) terms.insert(term);
  }
  const std::u32string lowered = rt::text::to_u32(rt::text::lower(query));
  std::size_t i = 0;
  while (i < lowered.size()) {
    if (!in_cjk_span(lowered[i])) {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    while (i < lowered.size() && in_cjk_span(lowered[i])) ++i;
    const std::u32string_view span(lowered.data() + begin, i - begin);
    if (span.size() <= 2) {
      terms.insert(rt::text::from_u32(span));
    } else {
      for (std::size_t k = 0; k + 1 < span.size(); ++k) terms.insert(rt::text::from_u32(span.substr(k, 2)));
    }
  }
  return terms;
}

bool line_has_query_anchor(std::string_view line, const std::set<std::string>& validation_terms) {
  if (validation_terms.empty()) return false;
  const std::string lowered = rt::text::lower(line);
  const std::set<std::string> tokens = ascii_identifier_terms(line);
  for (const auto& term : validation_terms) {
    if (is_ascii_term(term)) {
      if (tokens.contains(term)) return true;
    } else if (lowered.find(term) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::set<std::string> cjk_attached_ascii_query_terms(std::string_view query) {
  std::set<std::string> terms;
  for (const Run& run : identifier_runs(query)) {
    if (run.end - run.begin < 2) continue;
    bool attached = false;
    if (run.begin > 0) {
      // The character just before: step back over UTF-8 continuation bytes.
      std::size_t p = run.begin - 1;
      while (p > 0 && (static_cast<unsigned char>(query[p]) & 0xC0) == 0x80) --p;
      std::size_t pos = p;
      attached = tokenizer_utils::is_cjk(rt::text::next_cp(query, pos));
    }
    if (!attached && run.end < query.size()) {
      std::size_t pos = run.end;
      attached = tokenizer_utils::is_cjk(rt::text::next_cp(query, pos));
    }
    if (attached) terms.insert(ascii_lower(query.substr(run.begin, run.end - run.begin)));
  }
  return terms;
}

std::vector<std::string> filter_anchored_query_lines(const std::vector<std::string>& lines, std::string_view query,
                                                     bool code_mode) {
  const std::set<std::string> terms = query_validation_terms(query);
  if (terms.empty()) return lines;
  std::set<std::string> attached;
  const bool prefix_rule = code_mode && tokenizer_utils::contains_cjk(query);
  if (prefix_rule) attached = cjk_attached_ascii_query_terms(query);
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    bool keep = line_has_query_anchor(line, terms);
    if (!keep && prefix_rule && !attached.empty()) {
      for (const Run& run : identifier_runs(line)) {
        const std::string ident = ascii_lower(std::string_view(line).substr(run.begin, run.end - run.begin));
        for (const auto& term : attached) {
          if (rt::text::startswith(ident, term)) {
            keep = true;
            break;
          }
        }
        if (keep) break;
      }
    }
    if (keep) kept.push_back(line);
  }
  return kept;
}

std::string_view query_anchor_validation_version(std::string_view query, bool code_mode) {
  if (code_mode && tokenizer_utils::contains_cjk(query)) return CODE_CJK_QUERY_ANCHOR_VALIDATION_VERSION;
  return QUERY_ANCHOR_VALIDATION_VERSION;
}

std::vector<std::string> dedupe_query_lines(const std::vector<std::string>& lines, std::string_view query) {
  const std::string query_key = dedupe_key(query);
  std::set<std::string> seen;
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    std::string key = dedupe_key(line);
    if (key.empty() || key == query_key || seen.contains(key)) continue;
    seen.insert(std::move(key));
    kept.push_back(line);
  }
  return kept;
}

}  // namespace kavri::query_channels::detail
