/*
 * Decides which rows of a ranked page survive, from the words of the query and the scores of the
 * rows. Two of the gates turn the query into literal terms once and look for them in the text of
 * the rows, with scores as the other ground for keeping; autocut_filter reads only the score curve
 * and expects the best row first. Each gate returns copies in input order: a leading part, a
 * selection, the whole page or nothing. The shared state is a few patterns and a word set, built
 * on first use and constant afterwards.
 */
#include "kavri/rank/result_filter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <unordered_set>

#include "kavri/llm/rerank/rerank.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::result_filter {
namespace {

namespace re = rt::re;

// A token has at least three characters and cannot start with a dot or hyphen: "id" is passed
// over, and "-verbose" yields "verbose".
const re::Pattern& query_term_re() {
  static const re::Pattern p = re::compile(R"re([A-Za-z0-9_][A-Za-z0-9_.-]{2,})re");
  return p;
}
const re::Pattern& code_term_split_re() {
  static const re::Pattern p = re::compile(R"re([_.-]+)re");
  return p;
}
// Matches runs of two or more ideographs; a single one yields no term, and kana and hangul lie
// outside these ranges.
const re::Pattern& cjk_term_re() {
  static const re::Pattern p = re::compile(R"re([\x{3400}-\x{4dbf}\x{4e00}-\x{9fff}\x{f900}-\x{faff}]{2,})re");
  return p;
}

// Looked up after lower-casing, so entries must be lower case.
const std::unordered_set<std::string>& query_stopwords() {
  static const std::unordered_set<std::string> words = {
      "and",  "can",  "could", "did",   "does",   "false", "for",  "from", "had",   "has",  "have",
      "into", "none", "not",   "null",  "onto",   "shall", "should", "than", "that", "the",  "then",
      "this", "true", "what",  "when",  "where",  "which", "while", "will", "with",  "would"};
  return words;
}

// The token pattern lets a sentence's full stop in. Stripping it before the code test keeps
// "parser." from passing as a code-like term.
constexpr std::string_view TERM_EDGE_CHARS = "`'\".,:;()[]{}<>";

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 text comes through
// intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

bool all_digits(std::string_view s) {
  // Python's str.isdigit over the whole term; terms here are ASCII or CJK.
  return rt::text::isdigit(s);
}

// A float from a metadata value as Python's float() reads it: numbers as they are,
// texts holding a number parsed; anything else is unusable. A boolean is no number.
std::optional<double> to_float(const nlohmann::ordered_json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const std::string text = rt::text::strip(v.get<std::string>());
  // strtod would read hexadecimal, which Python's float() rejects.
  if (text.empty() || text.find("0x") != std::string::npos || text.find("0X") != std::string::npos) return std::nullopt;
  std::string cleaned;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Python accepts single underscores between digits.
    if (text[i] == '_' && i > 0 && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 1])))
      continue;
    cleaned += text[i];
  }
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(cleaned.c_str(), &end);
  // Anything left unread makes the text unusable, so "12px" and "1__0" are refused while "1_000"
  // gives 1000. Texts such as "nan" and "inf" do parse, and the callers test for finite values
  // themselves.
  if (end != cleaned.c_str() + cleaned.size()) return std::nullopt;
  return value;
}

std::optional<nlohmann::ordered_json> meta_value(const SearchResult& r, const char* key) {
  if (!r.remote_meta || !r.remote_meta->is_object()) return std::nullopt;
  auto it = r.remote_meta->find(key);
  // A JSON null is treated like a missing key.
  if (it == r.remote_meta->end() || it->is_null()) return std::nullopt;
  return *it;
}

}  // namespace

namespace detail {

std::vector<std::string> query_evidence_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  // The result says whether the term limit is reached and the caller should stop, not whether the
  // term was accepted. The length test counts code points and spares code-like terms and CJK
  // terms.
  auto add_term = [&](const std::string& term, bool code_like, bool allow_short) {
    if (terms.size() >= MAX_QUERY_EVIDENCE_TERMS) return true;
    if (term.empty()) return false;
    if (seen.count(term) > 0 || query_stopwords().count(term) > 0) return false;
    if (rt::text::cp_len(term) < 4 && !code_like && !allow_short) return false;
    // Bare numbers such as "2024" are dropped, but "1.2.3" stays because of its dots.
    if (all_digits(term)) return false;
    seen.insert(term);
    terms.push_back(term);
    return terms.size() >= MAX_QUERY_EVIDENCE_TERMS;
  };

  for (const re::Match& m : query_term_re().finditer(query)) {
    const std::string term = ascii_lower(rt::text::strip(*m.group(0), TERM_EDGE_CHARS));
    const bool code_like = term.find_first_of("_.-") != std::string::npos;
    if (add_term(term, code_like, false)) break;
    if (code_like) {
      // The whole token goes in before its pieces: "parse_config.py" gives "parse_config.py",
      // "parse" and "config", while "py" is too short. Pieces count as plain words, so stopwords
      // and short ones fall away.
      for (const auto& piece : code_term_split_re().split(term)) {
        if (add_term(piece.value_or(""), false, false)) break;
      }
      // The break above leaves only the loop over the pieces, so the limit is tested again to
      // leave the outer one.
      if (terms.size() >= MAX_QUERY_EVIDENCE_TERMS) break;
    }
  }
  for (const re::Match& m : cjk_term_re().finditer(query)) {
    const std::string run = *m.group(0);
    std::vector<std::string> candidates = {run};
    const std::size_t n = rt::text::cp_len(run);
    // A run of four characters ABCD gives ABCD, AB, BC and CD, so a row holding just part of the
    // phrase can still match. A run of two is already its own pair.
    if (n > 2) {
      for (std::size_t i = 0; i + 1 < n; ++i)
        candidates.push_back(rt::text::cp_slice(run, static_cast<std::ptrdiff_t>(i), static_cast<std::ptrdiff_t>(i + 2)));
    }
    for (const auto& c : candidates) {
      if (add_term(c, false, true)) return terms;
    }
  }
  return terms;
}

bool has_literal_evidence(const SearchResult& r, const std::vector<std::string>& terms) {
  if (terms.empty()) return false;
  std::vector<std::string_view> parts;
  auto add = [&](std::string_view s) {
    if (!s.empty()) parts.push_back(s);
  };
  add(r.file_path);
  if (r.title) add(*r.title);
  if (r.header) add(*r.header);
  // The body is searched in one form only: content counts when display_content is missing or
  // empty.
  add(r.display_content && !r.display_content->empty() ? std::string_view(*r.display_content)
                                                       : std::string_view(r.content));
  // The newline keeps a term from matching across two fields, since no term contains one. The
  // terms are already lower case, so only the row's text is folded here.
  const std::string haystack = rt::text::lower(rt::text::join("\n", parts));
  return std::any_of(terms.begin(), terms.end(),
                     [&](const std::string& t) { return haystack.find(t) != std::string::npos; });
}

// A usable source_prior replaces source_score. Text that is no number leaves source_score in
// place, but a value that parses as non-finite gives 0.0 and does not fall back to it.
double remote_provider_prior(const SearchResult& r) {
  double prior = r.source_score;
  if (const auto v = meta_value(r, "source_prior")) {
    if (const auto f = to_float(*v)) prior = *f;
  }
  return std::isfinite(prior) ? prior : 0.0;
}

double remote_direct_evidence(const SearchResult& r) {
  const auto v = meta_value(r, "direct_evidence_score");
  if (!v) return 0.0;
  const auto f = to_float(*v);
  return f && std::isfinite(*f) ? *f : 0.0;
}

bool has_scored_direct_evidence(const SearchResult& r) {
  // Any finite reranker score counts, even a negative one. weak_evidence_filter gets here only
  // after finding no such row, so there the other tests decide.
  if (r.rerank_norm && std::isfinite(r.rerank_score)) return true;
  // A remote row is judged on its prior alone; its other scores are not consulted.
  if (r.remote_source_kind && !r.remote_source_kind->empty()) return remote_provider_prior(r) > 0.0;
  for (const double v : {r.fts_score, r.source_score, r.vec_score, r.path_score.value_or(0.0)}) {
    if (std::isfinite(v) && v > 0.0) return true;
  }
  return false;
}

double page_axis_score(const SearchResult& r) { return r.fused_score ? *r.fused_score : r.score; }

bool tail_has_quality_evidence(const SearchResult& r, bool has_literal_evidence,
                               bool allow_raw_evidence_with_low_rerank, double min_raw_score, double min_rerank_norm) {
  if (has_literal_evidence) return true;
  // Keyed on the presence of a model verdict, never on the sign of rerank_score:
  // on a signed axis the rows judged worst are the negative ones.
  if (r.rerank_norm) {
    if (*r.rerank_norm >= min_rerank_norm) return true;
    // A low verdict ends the matter unless the caller lets raw values overrule it.
    if (!allow_raw_evidence_with_low_rerank) return false;
  }
  double best = 0.0;
  bool any = false;
  auto take = [&](double v) {
    // The first value replaces the initial 0.0 instead of competing with it, so a remote row whose
    // two values are both negative is not lifted to zero.
    best = any ? std::max(best, v) : v;
    any = true;
  };
  if (r.remote_source_kind && !r.remote_source_kind->empty()) {
    // A remote row's lexical and vector axes are kernel-normalized ordering
    // features, not evidence.
    take(remote_provider_prior(r));
    take(remote_direct_evidence(r));
  } else {
    for (const double v : {r.source_score, r.fts_score, r.vec_score, r.path_score.value_or(0.0)}) take(v);
  }
  return best >= min_raw_score;
}

}  // namespace detail

std::vector<SearchResult> tail_quality_filter(std::string_view query, const std::vector<SearchResult>& results,
                                              const TailQualityOptions& options) {
  // The sign is tested first because a negative count cast to size_t would become huge. Past this
  // line the page has at least two rows, so front() is valid.
  if (options.protected_results <= 0 || results.size() <= static_cast<std::size_t>(options.protected_results))
    return results;
  const std::vector<std::string> terms = detail::query_evidence_terms(query);
  double max_score = detail::page_axis_score(results.front());
  // Rows need not be ordered by this axis, so the best is searched over the whole page. With a
  // best of 0.8 and the default ratio the floor is 0.4.
  for (const auto& r : results) max_score = std::max(max_score, detail::page_axis_score(r));
  // Without a positive best score (or ratio) no tail row passes on its score alone.
  const double floor = max_score > 0.0 && options.relative_floor_ratio > 0.0
                           ? max_score * options.relative_floor_ratio
                           : std::numeric_limits<double>::infinity();
  const auto head = static_cast<std::size_t>(options.protected_results);
  std::vector<SearchResult> kept(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(head));
  for (std::size_t i = head; i < results.size(); ++i) {
    const SearchResult& r = results[i];
    // The row's text is searched only when its score misses the floor.
    if (detail::page_axis_score(r) >= floor ||
        detail::tail_has_quality_evidence(r, detail::has_literal_evidence(r, terms),
                                          options.allow_raw_evidence_with_low_rerank, options.min_raw_score,
                                          options.min_rerank_norm))
      kept.push_back(r);
  }
  return kept;
}

std::vector<SearchResult> weak_evidence_filter(std::string_view query, const std::vector<SearchResult>& results,
                                               double min_score, double rerank_min_score,
                                               const std::optional<std::string>& rerank_model) {
  if (results.empty()) return results;
  const std::vector<std::string> terms = detail::query_evidence_terms(query);
  for (const auto& r : results) {
    // One hit in one row keeps the whole page, whatever the scores say.
    if (detail::has_literal_evidence(r, terms)) return results;
  }
  std::optional<double> pool_max;
  for (const auto& r : results) {
    // Seeded with the row's own score, not with zero, so a page scored -3 and -1 has a maximum of
    // -1.
    if (r.rerank_norm && std::isfinite(r.rerank_score)) pool_max = std::max(pool_max.value_or(r.rerank_score), r.rerank_score);
  }
  if (pool_max) {
    // An absolute floor on an uncalibrated axis deletes real pages: only a model
    // whose contract allows the raw backstop can empty a reranked page.
    if (!rerank_model || rerank_model->empty()) return results;
    if (!rerank::resolve_score_contract(*rerank_model).raw_backstop_ok) return results;
    return *pool_max >= rerank_min_score ? results : std::vector<SearchResult>{};
  }
  // Reached only when no row has a usable reranker score. Evidence is asked for before the page
  // score, because a fused score can be high without any tie to the query.
  if (std::none_of(results.begin(), results.end(), detail::has_scored_direct_evidence)) return {};
  double best = results.front().score;
  for (const auto& r : results) best = std::max(best, r.score);
  return best < min_score ? std::vector<SearchResult>{} : results;
}

std::vector<SearchResult> autocut_filter(const std::vector<SearchResult>& results, double epsilon,
                                         std::int64_t min_results) {
  const std::size_t n = results.size();
  if (n <= 1) return results;
  std::vector<double> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = results[i].score;
  std::vector<double> diffs(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) diffs[i] = s[i] - s[i + 1];
  // The differences add up to first minus last score, so this is that span divided by n - 1.
  const double mean_diff = std::accumulate(diffs.begin(), diffs.end(), 0.0) / static_cast<double>(diffs.size());

  std::vector<std::size_t> proposals;
  std::optional<std::size_t> hard_cliff_cut;
  std::optional<std::size_t> relative_cut;

  double max_gap = 0.0;
  std::ptrdiff_t max_gap_idx = -1;
  for (std::size_t i = 0; i < diffs.size(); ++i) {
    const double d = diffs[i];
    // A gap must be more than twice the mean. In a descending list of two or three rows none can
    // be, so such a list is never cut.
    if (d > epsilon && d > 2 * mean_diff && d > max_gap) {
      max_gap = d;
      max_gap_idx = static_cast<std::ptrdiff_t>(i);
    }
  }
  if (max_gap_idx >= 0) {
    const auto idx = static_cast<std::size_t>(max_gap_idx);
    const std::size_t max_gap_cut = idx + 1;
    proposals.push_back(max_gap_cut);
    const double left = s[idx];
    const double right = s[idx + 1];
    const double hard_gap_floor =
        std::max({epsilon, mean_diff * AUTOCUT_HARD_CLIFF_MEAN_MULTIPLIER, left * AUTOCUT_HARD_CLIFF_DROP_RATIO});
    const double hard_drop_ceiling = left * (1 - AUTOCUT_HARD_CLIFF_DROP_RATIO);
    // For 0.90, 0.85, 0.30, 0.28, 0.25 the mean gap is 0.1625 and the largest 0.55, after row two.
    // It exceeds the floor of 0.40625 (2.5 times the mean), and 0.30 lies below the ceiling of
    // 0.5525, so the cut is at 2.
    if (left > 0 && max_gap >= hard_gap_floor && right <= hard_drop_ceiling) hard_cliff_cut = max_gap_cut;
  }
  if (diffs.size() >= 2) {
    std::size_t max_curv_idx = 0;
    double max_curv = diffs[1] - diffs[0];
    for (std::size_t i = 1; i + 1 < diffs.size(); ++i) {
      const double c = diffs[i + 1] - diffs[i];
      if (c > max_curv) {
        max_curv = c;
        max_curv_idx = i;
      }
    }
    // Index i compares the gaps before and after row i + 1, so keeping i + 2 rows cuts right at
    // the wider gap.
    if (max_curv > epsilon) proposals.push_back(max_curv_idx + 2);
  }
  if (max_gap_idx >= 0 && s[0] > 0) {
    const double threshold = s[0] * 0.3;
    for (std::size_t i = 0; i < n; ++i) {
      // The top score is positive and cannot be below 30% of itself, so i is at least 1 and the
      // cut never empties the list.
      if (s[i] < threshold) {
        relative_cut = i;
        proposals.push_back(i);
        break;
      }
    }
  }

  // A hard cliff wins outright. Otherwise a cut needs a row below the relative threshold, and the
  // most generous proposal is taken; a gap or bend alone leaves the list whole.
  std::size_t cut = n;
  if (hard_cliff_cut)
    cut = *hard_cliff_cut;
  else if (relative_cut)
    cut = *std::max_element(proposals.begin(), proposals.end());
  // Raises the cut but never lowers it: in the example above, a minimum of 3 turns the cut at 2
  // into 3.
  if (min_results > 0 && cut < static_cast<std::size_t>(min_results))
    cut = std::min(static_cast<std::size_t>(min_results), n);
  return std::vector<SearchResult>(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(cut));
}

std::int64_t final_autocut_min_results(std::int64_t top_k) {
  if (top_k <= 0) return 0;
  if (top_k <= FINAL_AUTOCUT_SMALL_BUDGET) return std::min(top_k, FINAL_AUTOCUT_PROTECTED_RESULTS);
  // Adding the divisor minus one rounds up: 40 gives 5 and 25 gives 4. From 11 to 24 the share is
  // at most 3, so the protected count decides.
  const std::int64_t share = (top_k * FINAL_AUTOCUT_LARGE_BUDGET_KEEP_NUM + FINAL_AUTOCUT_LARGE_BUDGET_KEEP_DEN - 1) /
                             FINAL_AUTOCUT_LARGE_BUDGET_KEEP_DEN;
  return std::min(top_k, std::max(FINAL_AUTOCUT_PROTECTED_RESULTS, share));
}

}  // namespace kavri::result_filter
