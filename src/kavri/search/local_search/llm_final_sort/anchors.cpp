// Anchors: the short public strings that the selector payload shows per row and
// that the guards test for (a row mentions an anchor when the anchor's case-folded
// text occurs anywhere in the row's case-folded text).
#include <algorithm>
#include <exception>
#include <string>
#include <unordered_set>

#include "kavri/search/local_search/llm_final_sort/detail.h"
#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"
#include "kavri/search/local_search/plans/builders.h"
#include "kavri/search/local_search/plans/plans.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/log.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::llm_final_sort {

namespace text = rt::text;

namespace detail {

// A token starts with a word character and has at least three characters in all, so "AI" gives
// none. The closing word boundary makes the match back off from trailing punctuation: "U.S." gives
// "U.S".
const rt::re::Pattern& anchor_token_re() {
  static const rt::re::Pattern re = rt::re::compile("\\b[\\w][\\w'\u2019.-]{2,}\\b");
  return re;
}

// Entries are lower case, so a token must be case-folded before it is looked up.
const std::unordered_set<std::string>& anchor_stopwords() {
  static const std::unordered_set<std::string> words{
      "about", "after",  "also",  "april", "before", "between", "blitz",     "country", "during", "event",
      "first", "following", "from", "have", "plans",  "that",    "their",     "there",   "these",  "this",
      "those", "what",   "when",  "where", "which",  "while",   "whose",     "with"};
  return words;
}

std::vector<std::string> anchor_tokens(std::string_view value) { return anchor_token_re().findall(value); }

std::string collapse_white(std::string_view value) { return text::join(" ", text::split(value)); }

// White space goes first because the edge set holds punctuation only: a blank at the end would
// otherwise shield the mark before it from trimming.
std::string clean_feedback_term(std::string_view term) {
  return text::strip(collapse_white(rg_contract::normalize_rg_keyword(term)), FEEDBACK_EDGE_CHARS);
}

// White space must follow the word, so "The Hague" becomes "Hague" while "Theory" stays whole.
std::string strip_leading_the(std::string_view value) {
  static const rt::re::Pattern re = rt::re::compile("(?i)^the\\s+");
  return re.sub("", value, 1);
}

}  // namespace detail

namespace {

using detail::anchor_stopwords;
using detail::anchor_tokens;

// Space, tab, CR, LF and the fourteen punctuation marks trimmed from anchor ends.
constexpr std::string_view ANCHOR_EDGE_CHARS = " \t\r\n.,;:?!()[]{}\"'";
// The anchor edge set plus curly quotes and the CJK full-width marks.
constexpr std::string_view CJK_EDGE_CHARS =
    " \t\r\n.,;:?!()[]{}\"'\u201c\u201d\u2018\u2019\u3002\uff01\uff1f\uff1b\uff1a\uff0c\u3001";

const std::unordered_set<std::string>& cjk_stop_anchors() {
  static const std::unordered_set<std::string> words{"什么", "哪些", "哪个", "哪位", "哪里",
                                                     "如何", "怎么", "怎样", "是否", "一个"};
  return words;
}

// Place names too broad to count as a mention. They are compared with case-folded keys, so new
// entries must be lower case.
const std::unordered_set<std::string>& canonical_broad_anchors() {
  static const std::unordered_set<std::string> words{
      "africa",        "asia",          "europe",        "eastern europe", "western europe",
      "middle east",   "north america", "south america", "united states",  "the united states"};
  return words;
}

// Accepts three or four digits with an optional range, such as "476", "1999" or "1914-18". The
// word boundaries reject longer digit runs like "12345".
const rt::re::Pattern& numeric_anchor_re() {
  static const rt::re::Pattern re = rt::re::compile("\\b\\d{3,4}(?:[-\u2013]\\d{2,4})?\\b");
  return re;
}

// A capitalised word followed by at most five more, each capitalised or one of the listed
// connecting words. "Bank of England" is therefore one phrase, and a lower-case word outside that
// list ends it.
const rt::re::Pattern& title_phrase_re() {
  static const rt::re::Pattern re = rt::re::compile(
      "\\b[A-Z][A-Za-z0-9'\u2019.-]*(?:\\s+(?:[A-Z][A-Za-z0-9'\u2019.-]*|of|the|and|de|la|van|von|bin|ibn)){0,5}\\b");
  return re;
}

// Needs at least two ideographs in a row; punctuation, digits and Latin letters break a run.
const rt::re::Pattern& cjk_run_re() {
  static const rt::re::Pattern re = rt::re::compile("[\\u3400-\\u4dbf\\u4e00-\\u9fff\\uf900-\\ufaff]{2,}");
  return re;
}

// Alternatives are tried from left to right, so longer question words must stand before their
// parts. With "是" ahead of "是谁", the run "李白是谁" would be cut twice instead of once after "李白".
const rt::re::Pattern& cjk_split_re() {
  static const rt::re::Pattern re = rt::re::compile(
      "(?:是谁|是什么|在哪里|哪一个|哪些|哪个|哪位|谁|什么|哪里|为何|如何|怎么|怎样|是否|吗|呢|的|是|和|与|及|在)");
  return re;
}

// The inner text has 3 to 80 characters and none of these quote marks. The straight apostrophe
// counts as a quote mark here.
const rt::re::Pattern& quoted_span_re() {
  static const rt::re::Pattern re = rt::re::compile("[\"\u201c\u201d']([^\"\u201c\u201d']{3,80})[\"\u201c\u201d']");
  return re;
}

// Skips the first character so that ordinary capitalisation does not count: "London" gives false,
// "GitHub" and "NASA" give true. For an empty token the offset is 0, which keeps the start from
// passing the end.
bool has_upper_after_first(std::string_view token) {
  const std::u32string cps = text::to_u32(token);
  return std::any_of(cps.begin() + (cps.empty() ? 0 : 1), cps.end(), [](char32_t c) { return text::isupper(c); });
}

bool has_upper(std::string_view token) {
  const std::u32string cps = text::to_u32(token);
  return std::any_of(cps.begin(), cps.end(), [](char32_t c) { return text::isupper(c); });
}

bool starts_upper(std::string_view token) {
  const std::u32string cps = text::to_u32(token);
  return !cps.empty() && text::isupper(cps.front());
}

// Possessives cut, curly apostrophes straightened, white space collapsed, edge
// punctuation trimmed.
std::string normalize_anchor(std::string_view candidate) {
  // Runs before the apostrophes are straightened, so it has to accept both forms. "Einstein's
  // theory" becomes "Einstein theory".
  static const rt::re::Pattern possessive = rt::re::compile("(?i)\\b([A-Za-z0-9.-]+)['\u2019]s\\b");
  std::string out = possessive.sub("\\1", candidate);
  out = text::replace(out, "\u2019", "'");
  out = detail::collapse_white(out);
  return text::strip(out, ANCHOR_EDGE_CHARS);
}

// One extractor call's anchors and their keys.
struct Admission {
  // Kept in order of admission, which matters because callers cut the list at a cap.
  std::vector<std::string> anchors;
  // Case-folded forms of the entries in anchors; keep updates both together.
  std::unordered_set<std::string> seen;

  // The first spelling wins: after "GitHub", a later "github" is dropped. Emptiness is not tested
  // here, so callers must filter empty text before the call.
  void keep(std::string normalized) {
    std::string key = text::casefold(normalized);
    if (seen.count(key)) return;
    seen.insert(std::move(key));
    anchors.push_back(std::move(normalized));
  }
};

// Admits one candidate for the query group. CJK text is judged by length and its own stop list,
// other text by its tokens; a rejected candidate leaves the state untouched.
void add_query_anchor(Admission& state, std::string_view candidate) {
  std::string normalized = normalize_anchor(candidate);
  if (normalized.empty()) return;
  // CJK text is handled before the token rules, because words there are not parted by blanks and
  // two characters can already make a full name.
  if (plans::detail::has_cjk(normalized)) {
    if (text::cp_len(normalized) < 2 || cjk_stop_anchors().count(normalized)) return;
    state.keep(std::move(normalized));
    return;
  }
  const auto tokens = anchor_tokens(normalized);
  if (tokens.empty()) return;
  // Only a lone token has to prove itself, so phrases with two or more tokens pass. Words under
  // three characters are not tokens: "AI lab" counts as the single token "lab" and fails the
  // minimum of five.
  if (tokens.size() == 1) {
    const std::string& token = tokens.front();
    // Numbers skip the length test, since a year such as "1914" has just four characters.
    if (!numeric_anchor_re().fullmatch(token)) {
      const std::string folded = text::casefold(token);
      if (anchor_stopwords().count(folded) || text::cp_len(folded) < 5) return;
    }
  }
  state.keep(std::move(normalized));
}

// Works on a plain list, without the key set of Admission, and compares exact text. White space is
// removed everywhere, also inside the candidate, before the tests.
void add_cjk_anchor(std::vector<std::string>& anchors, std::string_view candidate) {
  std::string compact;
  for (char32_t c : text::to_u32(candidate)) {
    if (!text::isspace(c)) text::append_utf8(compact, c);
  }
  // Trimming comes before the length test, so surrounding quotes and full stops do not use up the
  // limit.
  compact = text::strip(compact, CJK_EDGE_CHARS);
  if (compact.empty() || !plans::detail::has_cjk(compact)) return;
  // Length is counted in code points rather than bytes; 2 and 24 are both still accepted.
  const std::size_t length = text::cp_len(compact);
  if (length < 2 || length > 24) return;
  if (cjk_stop_anchors().count(compact)) return;
  if (std::find(anchors.begin(), anchors.end(), compact) != anchors.end()) return;
  anchors.push_back(std::move(compact));
}

// Stricter than the query rules, because these phrases come from result text, where any sentence
// start is capitalised. "The Great Wall" is kept as "Great Wall"; "In Paris" shrinks to "Paris"
// and fails the single-word test.
void add_bridge_anchor(Admission& state, std::string_view candidate) {
  static const rt::re::Pattern leading = rt::re::compile("^(?:At|In|On|The)\\s+");
  std::string normalized = leading.sub("", normalize_anchor(candidate), 1);
  // End dots are already trimmed, so this drops phrases with a dot inside, such as dotted names.
  if (normalized.empty() || normalized.find('.') != std::string::npos) return;
  const auto tokens = anchor_tokens(normalized);
  if (tokens.empty()) return;
  if (tokens.size() == 1) {
    const std::string& token = tokens.front();
    const std::string folded = text::casefold(token);
    if (anchor_stopwords().count(folded) || text::cp_len(folded) < 5) return;
    const std::u32string cps = text::to_u32(token);
    // A lone word needs a capital after its first letter or one of these marks: "London" is
    // dropped, while "GitHub" and "Covid-19" are kept.
    const bool marked = std::any_of(cps.begin(), cps.end(), [](char32_t c) {
      return text::isdigit(c) || c == U'-' || c == U'_' || c == U'.';
    });
    if (!has_upper_after_first(token) && !marked) return;
  }
  state.keep(std::move(normalized));
}

std::vector<std::string> first_n(std::vector<std::string> values, std::size_t n) {
  if (values.size() > n) values.resize(n);
  return values;
}

}  // namespace

// Works in three stages: the plan extractor, then NLP keywords, then plain splitting of CJK runs.
// Earlier stages have priority, because the function returns as soon as the cap is reached.
std::vector<std::string> llm_final_sort_cjk_query_anchors(std::string_view query) {
  std::vector<std::string> anchors;
  const std::size_t cap = LLM_FINAL_SORT_MAX_QUERY_ANCHORS;
  for (const std::string& anchor : plans::detail::extract_cjk_query_anchors(query)) {
    add_cjk_anchor(anchors, anchor);
    if (anchors.size() >= cap) return first_n(std::move(anchors), cap);
  }
  std::vector<std::string> keywords;
  // A failure in keyword extraction is not fatal: the list stays empty, anchors already found are
  // kept, and the splitting stage can still run.
  try {
    keywords = nlp::extract_nlp_keywords(query).keywords;
  } catch (const std::exception& error) {
    static const auto logger = rt::log::get_logger("kavri.local_search.llm_final_sort");
    logger.debug("CJK final-sort anchor extraction fell back after NLP failure: {}", error.what());
  }
  for (const std::string& keyword : keywords) {
    add_cjk_anchor(anchors, keyword);
    if (anchors.size() >= cap) return first_n(std::move(anchors), cap);
  }
  // Splitting is the coarsest source, so it is used only when both earlier stages gave nothing.
  if (anchors.empty()) {
    for (const std::string& run : cjk_run_re().findall(query)) {
      for (const auto& piece : cjk_split_re().split(run)) {
        // A split piece may be absent, hence the test; empty pieces are dropped by add_cjk_anchor.
        if (piece) add_cjk_anchor(anchors, *piece);
        if (anchors.size() >= cap) return first_n(std::move(anchors), cap);
      }
    }
  }
  return first_n(std::move(anchors), cap);
}

// Sources run in falling priority: quoted spans, numbers, CJK anchors, title phrases, single
// words. The order decides which anchors survive the cap and which spelling is kept for
// duplicates.
std::vector<std::string> llm_final_sort_query_anchors(std::string_view query) {
  const std::size_t cap = LLM_FINAL_SORT_MAX_QUERY_ANCHORS;
  Admission state;
  // This loop and the next do not check the cap; the cut at each return removes any excess.
  for (const std::string& span : quoted_span_re().findall(query)) add_query_anchor(state, span);
  for (const std::string& number : numeric_anchor_re().findall(query)) add_query_anchor(state, number);
  if (plans::detail::has_cjk(query)) {
    for (const std::string& anchor : llm_final_sort_cjk_query_anchors(query)) {
      add_query_anchor(state, anchor);
      // A cap filled here ends the search, so title phrases and single words are then not read at
      // all.
      if (state.anchors.size() >= cap) return first_n(std::move(state.anchors), cap);
    }
  }
  for (const std::string& phrase : title_phrase_re().findall(query)) add_query_anchor(state, phrase);
  for (const std::string& token : anchor_tokens(query)) {
    const std::string folded = text::casefold(token);
    if (anchor_stopwords().count(folded)) continue;
    // Plain words need six code points, while a capital after the first letter lets shorter ones
    // through to add_query_anchor, which still asks for five. So "MySQL" is admitted, "mysql" is
    // not, and "gRPC" fails there with four.
    if (text::cp_len(folded) >= 6 || has_upper_after_first(token)) add_query_anchor(state, token);
    if (state.anchors.size() >= cap) break;
  }
  return first_n(std::move(state.anchors), cap);
}

// Takes title phrases from the leading candidates only. Rows are read in rank order and the search
// stops at the cap, so higher rows have first claim on the places.
std::vector<std::string> llm_final_sort_bridge_anchors(const Rows& candidates, std::int64_t top_k) {
  Admission state;
  // Negative top_k is raised to 0 before the cast; cast directly, it would become a huge unsigned
  // count.
  const auto head = static_cast<std::size_t>(
      std::min<std::int64_t>(std::max<std::int64_t>(0, top_k), LLM_FINAL_SORT_BRIDGE_HEAD_COUNT));
  for (std::size_t i = 0; i < head && i < candidates.size(); ++i) {
    const SearchResult& row = candidates[i];
    std::vector<std::string> parts;
    const std::string& shown = detail::shown_text(row);
    // These pointers refer to the row itself or to the static empty string in opt_text, so they
    // stay valid while the row does.
    for (const std::string* part : {&detail::opt_text(row.document_header), &detail::opt_text(row.title),
                                    &detail::opt_text(row.header), &shown}) {
      std::string stripped = text::strip(*part);
      if (!stripped.empty()) parts.push_back(std::move(stripped));
    }
    const std::string head_text = text::join("\n", parts);
    for (const std::string& phrase : title_phrase_re().findall(head_text)) {
      add_bridge_anchor(state, phrase);
      if (state.anchors.size() >= LLM_FINAL_SORT_MAX_BRIDGE_ANCHORS) return std::move(state.anchors);
    }
  }
  // The anchors are a member of a local object, so without the explicit move the return would copy
  // them.
  return std::move(state.anchors);
}

// Applies the single-word rule of the query anchors without its exception for numbers, so a lone
// "1914" is dropped for having four characters.
std::vector<std::string> llm_final_sort_feedback_anchors(const std::vector<std::string>& feedback_anchors) {
  Admission state;
  for (const std::string& term : feedback_anchors) {
    std::string cleaned = detail::clean_feedback_term(term);
    if (cleaned.empty()) continue;
    const auto tokens = anchor_tokens(cleaned);
    if (tokens.empty()) continue;
    if (tokens.size() == 1) {
      const std::string folded = text::casefold(tokens.front());
      if (anchor_stopwords().count(folded) || text::cp_len(folded) < 5) continue;
    }
    state.keep(std::move(cleaned));
    if (state.anchors.size() >= LLM_FINAL_SORT_MAX_BRIDGE_ANCHORS) break;
  }
  return std::move(state.anchors);
}

// Comparison key for a feedback anchor: "The Hague" and "hague" both give "hague". The outer strip
// removes blanks that trimming the punctuation can expose, as in "( Hague )".
std::string llm_final_sort_feedback_anchor_key(std::string_view anchor) {
  return text::casefold(text::strip(detail::strip_leading_the(detail::clean_feedback_term(anchor))));
}

// Picks the feedback terms specific enough to count as a mention. It is stricter than
// llm_final_sort_feedback_anchors: broad places go, stopwords do not count towards the words, and
// capitals are required.
std::vector<std::string> llm_final_sort_feedback_mention_anchors(const std::vector<std::string>& feedback_anchors) {
  std::vector<std::string> anchors;
  std::unordered_set<std::string> seen;
  for (const std::string& term : feedback_anchors) {
    std::string cleaned = text::strip(detail::strip_leading_the(detail::clean_feedback_term(term)));
    if (cleaned.empty()) continue;
    std::string key = text::casefold(cleaned);
    // The leading "the" is already gone and the key is folded, so "The Middle East" is caught as
    // "middle east".
    if (canonical_broad_anchors().count(key)) continue;
    const auto tokens = anchor_tokens(cleaned);
    if (tokens.empty()) continue;
    std::vector<std::string> meaningful;
    for (const std::string& token : tokens) {
      if (!anchor_stopwords().count(text::casefold(token))) meaningful.push_back(token);
    }
    if (meaningful.empty()) continue;
    // With one meaningful word left, it needs seven code points and a capital: "Germany" passes,
    // "germany" and "Berlin" do not. With several, one must start with a capital, so "Baltic
    // trade" passes and "supply chain" does not.
    if (meaningful.size() == 1) {
      const std::string& token = meaningful.front();
      if (text::cp_len(text::casefold(token)) < 7 || !has_upper(token)) continue;
    } else if (std::none_of(meaningful.begin(), meaningful.end(), [](const std::string& t) { return starts_upper(t); })) {
      continue;
    }
    if (seen.count(key)) continue;
    seen.insert(std::move(key));
    anchors.push_back(std::move(cleaned));
    if (anchors.size() >= LLM_FINAL_SORT_MAX_BRIDGE_ANCHORS) break;
  }
  return anchors;
}

// Hits keep the order and spelling of the given anchors, and repeated anchors give repeated hits.
// Empty text is found in every string, so anchors must not be empty; the extractors above drop
// such terms.
std::vector<std::string> llm_final_sort_anchor_hits(std::string_view text_value, const std::vector<std::string>& anchors) {
  const std::string folded = text::casefold(text_value);
  std::vector<std::string> hits;
  for (const std::string& anchor : anchors) {
    if (folded.find(text::casefold(anchor)) != std::string::npos) hits.push_back(anchor);
  }
  return hits;
}

// Same substring test as llm_final_sort_anchor_hits, but anchors that differ only in letter case
// are reported once, in the first spelling.
std::vector<std::string> llm_final_sort_feedback_mention_hits(std::string_view text_value,
                                                              const std::vector<std::string>& anchors) {
  const std::string folded = text::casefold(text_value);
  std::vector<std::string> hits;
  std::unordered_set<std::string> seen;
  for (const std::string& anchor : anchors) {
    std::string key = text::casefold(anchor);
    if (seen.count(key) || folded.find(key) == std::string::npos) continue;
    seen.insert(std::move(key));
    hits.push_back(anchor);
  }
  return hits;
}

// Groups are searched in the given order, so an anchor found in two groups is credited to the
// earlier one. The cap applies to all groups together, and a full early group can shut out later
// ones.
std::vector<std::string> llm_final_sort_unique_anchor_hits(std::string_view text_value,
                                                           const std::vector<std::vector<std::string>>& anchor_groups) {
  std::vector<std::string> hits;
  std::unordered_set<std::string> seen;
  for (const auto& group : anchor_groups) {
    for (const std::string& hit : llm_final_sort_anchor_hits(text_value, group)) {
      std::string key = text::casefold(hit);
      if (seen.count(key)) continue;
      seen.insert(std::move(key));
      hits.push_back(hit);
      if (hits.size() >= LLM_FINAL_SORT_MAX_CROSS_ANCHOR_HITS) return hits;
    }
  }
  return hits;
}

// The text in which coverage is measured. Fields are joined by a line break so that an anchor,
// whose white space has been collapsed to blanks, cannot match across the border of two fields.
std::string llm_final_sort_relation_text(const SearchResult& row) {
  // The views point into the row, which outlives them because the join copies the text before the
  // return.
  std::vector<std::string_view> parts;
  for (const std::string* part : {&detail::opt_text(row.document_header), &detail::opt_text(row.title),
                                  &detail::opt_text(row.header), &detail::shown_text(row)}) {
    if (!part->empty()) parts.push_back(*part);
  }
  return text::join("\n", parts);
}

// Union of the anchors hit by any of the rows, as case-folded keys. An anchor covered by several
// rows counts once, so set sizes can be compared between pages.
std::set<std::string> llm_final_sort_covered_anchors(const Rows& results, const std::vector<std::string>& anchors) {
  std::set<std::string> covered;
  // Saves joining and folding the text of every row when there is nothing to look for.
  if (anchors.empty()) return covered;
  for (const SearchResult& row : results) {
    for (const std::string& hit : llm_final_sort_anchor_hits(llm_final_sort_relation_text(row), anchors)) {
      covered.insert(text::casefold(hit));
    }
  }
  return covered;
}

// Expects the "group:key" form made by llm_final_sort_flatten_group_delta. Gains in the query
// group do not count: "query:nasa" alone gives false, "bridge:github" gives true.
bool llm_final_sort_has_structural_anchor_gain(const std::set<std::string>& anchors) {
  return std::any_of(anchors.begin(), anchors.end(), [](const std::string& a) {
    return text::startswith(a, "bridge:") || text::startswith(a, "feedback:");
  });
}

// The group names are also the prefixes tested by llm_final_sort_has_structural_anchor_gain, so a
// rename has to be made in both places.
AnchorGroups llm_final_sort_anchor_groups(std::string_view query, const Rows& candidates, std::int64_t top_k,
                                          const std::vector<std::string>& feedback_anchors) {
  return {{"query", llm_final_sort_query_anchors(query)},
          {"bridge", llm_final_sort_bridge_anchors(candidates, top_k)},
          {"feedback", llm_final_sort_feedback_anchors(feedback_anchors)}};
}

// A group without anchors still gets an entry, with an empty set.
std::map<std::string, std::set<std::string>> llm_final_sort_group_coverage(const Rows& results,
                                                                         const AnchorGroups& anchor_groups) {
  std::map<std::string, std::set<std::string>> coverage;
  for (const auto& [name, anchors] : anchor_groups) coverage[name] = llm_final_sort_covered_anchors(results, anchors);
  return coverage;
}

// Lists what the candidate page covers and the current page does not, group by group. Keys that
// only the current page covers are not reported, so the result shows gains and never losses.
std::set<std::string> llm_final_sort_flatten_group_delta(const std::map<std::string, std::set<std::string>>& candidate,
                                                         const std::map<std::string, std::set<std::string>>& current) {
  std::set<std::string> gained;
  for (const auto& [name, keys] : candidate) {
    const auto it = current.find(name);
    for (const std::string& key : keys) {
      // A group missing from the current coverage counts as wholly uncovered, so all its keys are
      // gains.
      if (it == current.end() || !it->second.count(key)) gained.insert(name + ":" + key);
    }
  }
  return gained;
}

bool llm_anchor_coverage_trace_enabled() { return shared::env_flag_enabled(LLM_ANCHOR_COVERAGE_TRACE_ENV); }

// Compares anchor coverage of the fallback and ordered pages, per group, for diagnostics. The
// fields named top10 are computed over the first top_k rows: with top_k of 20 they describe 20
// rows. The top5 fields use five rows whatever top_k is.
Json llm_final_sort_anchor_coverage(std::string_view query, const Rows& candidates, const Rows& fallback,
                                    const Rows& ordered, std::int64_t top_k,
                                    const std::vector<std::string>& feedback_anchors) {
  auto head = [](const Rows& rows, std::int64_t n) {
    const auto count = static_cast<std::size_t>(std::clamp<std::int64_t>(n, 0, static_cast<std::int64_t>(rows.size())));
    return Rows(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(count));
  };
  // Lists keys of the first set missing from the second, in sorted order and up to the sample
  // limit. The direction matters: fallback against ordered shows what was lost, the reverse what
  // was gained.
  auto sample = [](const std::set<std::string>& a, const std::set<std::string>& b) {
    Json out = Json::array();
    for (const std::string& key : a) {
      if (b.count(key)) continue;
      out.push_back(key);
      if (out.size() >= LLM_FINAL_SORT_ANCHOR_COVERAGE_SAMPLE) break;
    }
    return out;
  };
  const Rows fallback_top5 = head(fallback, 5);
  const Rows fallback_topk = head(fallback, top_k);
  const Rows ordered_top5 = head(ordered, 5);
  const Rows ordered_topk = head(ordered, top_k);
  Json out = Json::object();
  for (const auto& [name, anchors] : llm_final_sort_anchor_groups(query, candidates, top_k, feedback_anchors)) {
    // A group without anchors has nothing to cover and gets no record.
    if (anchors.empty()) continue;
    // Covers all candidates, not just a page, so comparing it with the ordered page shows anchors
    // that were available but not placed.
    const auto window = llm_final_sort_covered_anchors(candidates, anchors);
    const auto fallback_k = llm_final_sort_covered_anchors(fallback_topk, anchors);
    const auto ordered_k = llm_final_sort_covered_anchors(ordered_topk, anchors);
    out[name] = Json{{"anchors", anchors.size()},
                     {"candidate_window", window.size()},
                     {"fallback_top5", llm_final_sort_covered_anchors(fallback_top5, anchors).size()},
                     {"fallback_top10", fallback_k.size()},
                     {"ordered_top5", llm_final_sort_covered_anchors(ordered_top5, anchors).size()},
                     {"ordered_top10", ordered_k.size()},
                     {"ordered_lost_top10", sample(fallback_k, ordered_k)},
                     {"ordered_gained_top10", sample(ordered_k, fallback_k)},
                     {"candidate_not_ordered_top10", sample(window, ordered_k)}};
  }
  return out;
}

}  // namespace kavri::local_search::llm_final_sort
