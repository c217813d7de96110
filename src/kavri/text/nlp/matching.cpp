// Keyword matching, counting, grading, weights, coverage and word forms.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "kavri/text/nlp/lru.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"
#include "kavri/text/word_forms.h"

namespace kavri::nlp {
namespace {

// Finds lowercase keywords in lowercased UTF-8 text and derives grades, position weights, coverage
// and word forms. count_keyword_occurrences chooses between whole-word and substring matching; the
// yes/no match and the coverage rest on it, while kw_match_score scans for itself to tell prefixes
// from inner hits. Callers lowercase both sides themselves, except that weighted_keyword_coverage
// lowercases its content. Word forms are kept in a memo, the one piece of mutable state shared
// between calls.
bool is_ascii_word_byte(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_word_char(char32_t c) noexcept {
  if (c < 0x80) return is_ascii_word_byte(static_cast<unsigned char>(c));
  return rt::text::isalpha(c) || rt::text::isnumeric(c);
}

// The character that ends just before byte `pos` (pos > 0).
char32_t char_before(std::string_view s, std::size_t pos) noexcept {
  // Steps back over at most three continuation bytes (10xxxxxx), as a UTF-8 character has at most
  // four bytes. For a two-byte letter ending at pos 2, start goes from 1 to its lead byte at 0.
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t p = start;
  return rt::text::next_cp(s, p);
}

bool left_boundary(std::string_view s, std::size_t pos) noexcept {
  return pos == 0 || !is_word_char(char_before(s, pos));
}

bool right_boundary(std::string_view s, std::size_t end) noexcept {
  if (end == s.size()) return true;
  std::size_t p = end;
  return !is_word_char(rt::text::next_cp(s, p));
}

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.nlp");
  return log;
}

}  // namespace

namespace detail {

// A plain byte test: it is cheaper than any memo lookup, so it runs directly.
bool is_ascii_word_keyword(std::string_view kw_lower) {
  // Without this test an empty keyword would pass the loop and count as a word.
  if (kw_lower.empty()) return false;
  for (unsigned char c : kw_lower) {
    if (!is_ascii_word_byte(c)) return false;
  }
  return true;
}

std::size_t count_ascii_word_occurrences(std::string_view kw_lower, std::string_view content_lower) {
  std::size_t count = 0;
  // Must come before the loop: an empty needle is found at every position and would never advance
  // the scan.
  if (kw_lower.empty()) return 0;
  // Resuming after a rejected hit loses nothing: a hit starting inside another has a keyword
  // character, thus a word character, on its left and would fail the boundary test anyway.
  for (std::size_t pos = content_lower.find(kw_lower); pos != std::string_view::npos;
       pos = content_lower.find(kw_lower, pos + kw_lower.size())) {
    if (left_boundary(content_lower, pos) && right_boundary(content_lower, pos + kw_lower.size())) ++count;
  }
  return count;
}

}  // namespace detail

std::size_t count_keyword_occurrences(std::string_view kw_lower, std::string_view content_lower) {
  if (kw_lower.empty() || content_lower.find(kw_lower) == std::string_view::npos) return 0;
  // A keyword such as "c++" or a CJK word fails the byte test and takes the substring loop below,
  // with no look at its neighbours.
  if (detail::is_ascii_word_keyword(kw_lower)) return detail::count_ascii_word_occurrences(kw_lower, content_lower);
  std::size_t count = 0;
  // Hits do not overlap: "++" in "+++" is found at 0, the search resumes at 2, and the count is 1.
  for (std::size_t pos = content_lower.find(kw_lower); pos != std::string_view::npos;
       pos = content_lower.find(kw_lower, pos + kw_lower.size())) {
    ++count;
  }
  return count;
}

bool kw_matches_text(std::string_view kw_lower, std::string_view content_lower) {
  return count_keyword_occurrences(kw_lower, content_lower) > 0;
}

// Grades the best occurrence, not the first. For "cat", "concat" gives 0.3, "category" 0.7, and
// "category cat" 1.0, because the scan goes on after a prefix hit.
double kw_match_score(std::string_view kw_lower, std::string_view content_lower) {
  if (kw_lower.empty() || content_lower.find(kw_lower) == std::string_view::npos) return 0.0;
  if (!detail::is_ascii_word_keyword(kw_lower)) return 1.0;
  // Every occurrence start is tried, as a search for the bounded pattern would.
  bool prefix = false;
  for (std::size_t pos = content_lower.find(kw_lower); pos != std::string_view::npos;
       pos = content_lower.find(kw_lower, pos + 1)) {
    if (!left_boundary(content_lower, pos)) continue;
    if (right_boundary(content_lower, pos + kw_lower.size())) return 1.0;
    prefix = true;
  }
  // The keyword is known to occur by now, so 0.3 is the floor when no occurrence starts at a word
  // boundary.
  return prefix ? 0.7 : 0.3;
}

std::vector<std::string> dedupe_keywords(const std::vector<std::string>& keywords, std::size_t limit) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& kw : keywords) {
    std::string key = rt::text::strip(rt::text::lower(kw));
    // The lowercased key only decides identity; the output keeps the caller's case. {" Foo ",
    // "foo", "Bar"} gives {"Foo", "Bar"}.
    if (!key.empty() && seen.insert(std::move(key)).second) out.push_back(rt::text::strip(kw));
    if (limit != 0 && out.size() >= limit) break;
  }
  return out;
}

KeywordWeights compute_keyword_weights(const std::vector<std::string>& keywords, double decay,
                                       const std::unordered_map<std::string, std::int64_t>* doc_freqs,
                                       std::int64_t total_docs) {
  KeywordWeights weights;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    std::string key = rt::text::strip(rt::text::lower(keywords[i]));
    if (key.empty() || seen.count(key)) continue;
    seen.insert(key);
    // The index is the position in the input list, so skipped blanks and duplicates still use up a
    // step: in {"a", "a", "b"} with decay 0.15, "b" gets 1 / 1.3, about 0.77.
    const double base = 1.0 / (1.0 + decay * static_cast<double>(i));
    double weight = base;
    if (doc_freqs != nullptr && total_docs > 0) {
      // Frequencies are looked up by the lowercased, trimmed key, so the map must use that form. A
      // key it lacks keeps its base weight.
      if (const auto it = doc_freqs->find(key); it != doc_freqs->end()) {
        // Adding one to both counts avoids dividing by zero when the frequency is 0. With 99
        // documents and a frequency of 9 the factor is ln(100 / 10) + 1, about 3.3. The outer max
        // holds it at 1 when the frequency exceeds the total.
        const double idf = std::max(std::log(static_cast<double>(total_docs + 1) /
                                             static_cast<double>(1 + it->second)) +
                                        1.0,
                                    1.0);
        weight = base * idf;
      }
    }
    weights.emplace_back(std::move(key), weight);
  }
  return weights;
}

double weighted_keyword_coverage(std::string_view content, const KeywordWeights& weights,
                                 std::set<std::string>* matched_keywords) {
  if (weights.empty()) return 0.0;
  const std::string lowered = rt::text::lower(content);
  double total = 0.0;
  for (const auto& [key, weight] : weights) total += weight;
  // Protects the division below from a zero or negative sum.
  if (total <= 0.0) return 0.0;
  double hit = 0.0;
  for (const auto& [key, weight] : weights) {
    // A keyword adds its weight once, however often it occurs: with weights 1.0 and 0.5 and only
    // the first found, the result is about 0.67.
    if (count_keyword_occurrences(key, lowered) > 0) {
      hit += weight;
      if (matched_keywords != nullptr) matched_keywords->insert(key);
    }
  }
  return hit / total;
}

bool ordered_near_phrase_match(std::string_view phrase, std::string_view content_lower) {
  std::vector<std::string> parts = rt::text::split(phrase);
  if (parts.size() < 2) return false;
  std::size_t cursor = 0;
  std::size_t span_start = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string part = rt::text::lower(parts[i]);
    // Each word is sought from the end of the previous one, so words cannot overlap or swap order.
    // This is a substring search without boundary tests, and a missing word ends the match.
    const std::size_t idx = content_lower.find(part, cursor);
    if (idx == std::string_view::npos) return false;
    if (i == 0) span_start = idx;
    cursor = idx + part.size();
  }
  const std::size_t span = rt::text::cp_len(content_lower.substr(span_start, cursor - span_start));
  // The span runs from the start of the first word to the end of the last, in code points. For
  // "open file" the limit is max(9 + 12, 20, 16 * 2) = 32; long words let the first term win.
  const std::size_t max_span = std::max({rt::text::cp_len(phrase) + 12, std::size_t{20}, 16 * parts.size()});
  return span <= max_span;
}

namespace {

detail::LruMemo<std::vector<std::string>>& keyword_forms_memo() {
  static detail::LruMemo<std::vector<std::string>> memo(1024);
  return memo;
}

std::vector<std::string> lookup_keyword_forms(std::string_view keyword) {
  const std::string kw = rt::text::strip(rt::text::lower(keyword));
  // Only ASCII word keywords of at least three characters are looked up; others get an empty list.
  if (rt::text::cp_len(kw) <= 2 || detail::has_cjk(kw) || !detail::is_ascii_word_keyword(kw)) return {};
  if (!word_forms::available()) {
    logger().debug("word_forms not installed, skipping keyword expansion");
    return {};
  }
  word_forms::WordForms forms;
  try {
    forms = word_forms::get_word_forms(kw);
  } catch (const std::exception&) {
    logger().debug("word_forms failed for {}{}", rt::pyfmt::py_repr(kw), rt::log::exception_text());
    return {};
  }
  // The ordered set merges forms shared by noun and verb and sorts them, so the five kept below
  // are the alphabetically first ones.
  std::set<std::string> collected;
  for (const char* key : {"n", "v"}) {
    const auto it = forms.find(key);
    if (it == forms.end()) continue;
    for (const std::string& form : it->second) {
      std::string lowered = rt::text::lower(form);
      if (lowered != kw) collected.insert(std::move(lowered));
    }
  }
  std::vector<std::string> out;
  for (const std::string& form : collected) {
    if (out.size() == 5) break;
    out.push_back(form);
  }
  return out;
}

}  // namespace

// The lookup runs between two separate memo locks, so threads may compute the same keyword at
// once. Empty results, including those after a failure, are stored too and stay until evicted or
// cleared. The key is the argument as given, so "Child" and "child" take separate entries.
std::vector<std::string> expand_keyword_forms(std::string_view keyword) {
  const std::string arg(keyword);
  if (auto hit = keyword_forms_memo().get(arg)) return *hit;
  std::vector<std::string> forms = lookup_keyword_forms(keyword);
  keyword_forms_memo().put(arg, forms);
  return forms;
}

namespace detail {
void clear_keyword_forms_memo() { keyword_forms_memo().clear(); }
}  // namespace detail

}  // namespace kavri::nlp
