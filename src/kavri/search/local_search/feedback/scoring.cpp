// Scoring of one term: its accumulated seed evidence plus bonuses for what makes a
// good round-2 query (support from several seeds, specificity, a place at the top
// of a seed, query-anchor context, the bridge lane, a head-seed entity), minus
// penalties for breadth across the seed files, poor retrievability and never being
// seen at the top of a seed.
#include <algorithm>
#include <cstdint>
#include <string>

#include "kavri/search/local_search/feedback/feedback.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::feedback::detail {

namespace {

// Lies outside the bonus table, so a term without any source rank gets no head-seed bonus.
constexpr int NO_SOURCE_RANK = 10000;
constexpr std::size_t HEADER_WINDOW_LINES = 3;
constexpr std::size_t FRONTIER_FILE_TAGS = 3;

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.local_search.feedback");
  return log;
}

// Relies on source_ranks iterating in ascending order, which puts the best rank first.
int best_rank(const TermStats& stats) { return stats.source_ranks.empty() ? NO_SOURCE_RANK : *stats.source_ranks.begin(); }

}  // namespace

// Only the best rank counts and bonuses do not add up: ranks 2 and 5 give 0.08. Proper entities,
// noun phrases and weak NLP terms get nothing.
double head_seed_entity_bonus(const TermStats& stats) {
  if (stats.kind != PRECISE_ANCHOR && stats.kind != BRIDGE_ENTITY && stats.kind != SINGLE_ENTITY) return 0.0;
  const auto& bonus = HEAD_SEED_ENTITY_BONUS_BY_RANK();
  const auto it = bonus.find(best_rank(stats));
  return it != bonus.end() ? it->second : 0.0;
}

// An empty result means that nothing is known: there is no probe, it failed, or it gave no answer.
// This must stay distinct from 0, which means the probe found nothing and costs the term a
// penalty. A failing probe is logged and does not stop the scoring.
std::optional<std::int64_t> retrievability_probe_hits(std::string_view term, const RetrievabilityProbe& probe) {
  if (!probe) return std::nullopt;
  std::optional<std::int64_t> hits;
  try {
    hits = probe(term);
  } catch (const rt::KeyboardInterrupt&) {
    // Interrupt and exit requests have to get through, so these handlers stand before the general
    // one, which turns an exception into an empty result.
    throw;
  } catch (const rt::SystemExit&) {
    throw;
  } catch (const std::exception& e) {
    logger().warning("Feedback retrievability probe failed for {}: {}", rt::pyfmt::py_repr(term), e.what());
    return std::nullopt;
  }
  if (!hits) return std::nullopt;
  // Negative counts become 0 and are then treated as no hits.
  return std::max<std::int64_t>(0, *hits);
}

// Compares the hits with the number of files the term came from, since no more hits than that
// promise little new. With three source files, 0 hits costs the empty penalty, 1 to 3 the weak
// one, and 4 or more nothing.
double retrievability_probe_penalty(std::optional<std::int64_t> probe_hits, const TermStats& stats) {
  if (!probe_hits) return 0.0;
  if (*probe_hits <= 0) return RETRIEVABILITY_PROBE_EMPTY_PENALTY;
  if (*probe_hits <= static_cast<std::int64_t>(stats.source_files.size())) return RETRIEVABILITY_PROBE_WEAK_PENALTY;
  return 0.0;
}

// Builds a label that explains the score, with the kind first and the parts joined by "+". It
// takes the probe result and the penalty as arguments, so the label matches the values used in the
// score.
std::string bridge_signal(const TermStats& stats, std::optional<std::int64_t> probe_hits, double broadness_penalty) {
  std::vector<std::string> parts{stats.kind};
  if (stats.source_ranks.size() > 1) parts.emplace_back("source_diversity");
  if (head_seed_entity_bonus(stats) > 0) parts.emplace_back("head_seed");
  if (stats.path_header_hit) parts.emplace_back("path_header");
  if (stats.query_anchor_seed_hit) parts.emplace_back("query_anchor_seed");
  // A role pair is the stronger finding and hides plain proximity, just as to_keyword() grants one
  // of the two bonuses and not both.
  if (stats.query_anchor_role_pair_hit) {
    parts.emplace_back("query_relation_role");
  } else if (stats.query_anchor_proximity_hit) {
    parts.emplace_back("query_relation_proximity");
  }
  if (probe_hits) {
    // Uses the same boundary as the probe penalty, so zero hits also read as weak_retrievability.
    parts.emplace_back(*probe_hits > static_cast<std::int64_t>(stats.source_files.size()) ? "retrievable"
                                                                                           : "weak_retrievability");
  }
  if (broadness_penalty != 0.0) parts.emplace_back("runtime_broad_penalty");
  return rt::text::join("+", nlp::dedupe_keywords(parts));
}

// Unlike bridge_signal(), this can come back empty, because the kind adds a hint for bridge
// entities only.
std::vector<std::string> relation_hints(const TermStats& stats) {
  std::vector<std::string> hints;
  if (stats.kind == BRIDGE_ENTITY) hints.emplace_back("relation_pattern");
  if (stats.query_anchor_role_pair_hit) {
    hints.emplace_back("query_anchor_role_pair");
  } else if (stats.query_anchor_proximity_hit) {
    hints.emplace_back("query_anchor_proximity");
  }
  if (stats.query_anchor_seed_hit) hints.emplace_back("query_anchor_seed");
  if (stats.path_header_hit) hints.emplace_back("path_header");
  return nlp::dedupe_keywords(hints);
}

// Every rank gets a tag, but files stop after three, taken in the order of source_files and not by
// relevance.
std::vector<std::string> frontier_tags(const TermStats& stats) {
  std::vector<std::string> tags{"kind:" + stats.kind};
  for (const int rank : stats.source_ranks) tags.push_back("rank:" + std::to_string(rank));
  std::size_t files = 0;
  for (const auto& file : stats.source_files) {
    if (files++ >= FRONTIER_FILE_TAGS) break;
    tags.push_back("file:" + file);
  }
  return tags;
}

bool appears_in_path_or_header(std::string_view term, const FeedbackSeed& seed) {
  const std::string k = key(term);
  // An empty key would be found in any window, so it has to be ruled out first.
  if (k.empty()) return false;
  const std::string text = seed_text(seed);
  if (text.empty()) return false;
  const std::vector<std::string> lines = rt::text::splitlines(text);
  // The injected locator line is not part of the seed's own header.
  const std::size_t first = seed.include_file_path ? 1 : 0;
  std::vector<std::string> window;
  // Takes up to three lines; a shorter seed gives a smaller window.
  for (std::size_t i = first; i < lines.size() && window.size() < HEADER_WINDOW_LINES; ++i) window.push_back(lines[i]);
  const std::string joined = rt::text::join("\n", window);
  // A window that covers half the seed says nothing about position.
  if (static_cast<double>(rt::text::cp_len(joined)) >=
      HEADER_WINDOW_MAX_COVERAGE * static_cast<double>(rt::text::cp_len(text))) {
    return false;
  }
  return rt::text::casefold(joined).find(k) != std::string::npos;
}

// Gathers the bonuses and penalties first, then fills the keyword from the same values. The probe
// is called once, and its result feeds the penalty, the signal and the output field.
FeedbackKeyword to_keyword(const TermStats& stats, int seed_count, const RetrievabilityProbe& retrievability_probe) {
  // The first seed is no extra support: three ranks count as 2, and an empty set gives 0 rather
  // than -1.
  const int extra_support = std::max(0, static_cast<int>(stats.source_ranks.size()) - 1);
  double support_bonus = std::min(SUPPORT_BONUS_MAX, extra_support * SUPPORT_BONUS_PER_EXTRA_SEED);
  const double specificity_bonus =
      (is_precise_anchor(stats.term) || stats.kind == SINGLE_ENTITY) ? SPECIFICITY_BONUS : 0.0;
  const double path_header_bonus = stats.path_header_hit ? PATH_HEADER_BONUS : 0.0;
  const double bridge_bonus = stats.kind == BRIDGE_ENTITY ? BRIDGE_CONTEXT_BONUS : 0.0;
  const double query_anchor_seed_bonus = stats.query_anchor_seed_hit ? QUERY_ANCHOR_SEED_CONTEXT_BONUS : 0.0;
  const double query_anchor_relation_bonus = stats.query_anchor_role_pair_hit     ? QUERY_ANCHOR_ROLE_PAIR_BONUS
                                             : stats.query_anchor_proximity_hit ? QUERY_ANCHOR_PROXIMITY_BONUS
                                                                                : 0.0;
  const double head_seed_bonus = head_seed_entity_bonus(stats);
  // The floor of 1 avoids a division by zero when there are no seeds. Three files from five seeds
  // give 0.6.
  const double doc_ratio =
      static_cast<double>(stats.source_files.size()) / static_cast<double>(std::max(1, seed_count));
  const double broadness_penalty = doc_ratio >= RUNTIME_BROAD_DOC_RATIO ? BROADNESS_PENALTY : 0.0;
  const std::optional<std::int64_t> probe_hits = retrievability_probe_hits(stats.term, retrievability_probe);
  const double probe_penalty = retrievability_probe_penalty(probe_hits, stats);
  // A broad term earns no support.
  if (broadness_penalty != 0.0) support_bonus = 0.0;
  // The sum has no lower bound, so penalties can push a weak term below zero.
  double score = stats.weighted_sum + support_bonus + specificity_bonus + path_header_bonus + bridge_bonus +
                 query_anchor_seed_bonus + query_anchor_relation_bonus + head_seed_bonus - broadness_penalty -
                 probe_penalty;
  // Missing the header costs twice: the term gets no PATH_HEADER_BONUS and also pays this penalty,
  // so the gap to a header hit is the sum of both.
  if (!stats.path_header_hit) score -= PATH_ONLY_PENALTY;

  FeedbackKeyword keyword;
  keyword.term = stats.term;
  keyword.kind = stats.kind;
  // Rounded after the last adjustment, so the penalty above is included.
  keyword.score = rt::pyfmt::py_round(score, 6);
  keyword.source_ranks.assign(stats.source_ranks.begin(), stats.source_ranks.end());
  keyword.source_files.assign(stats.source_files.begin(), stats.source_files.end());
  keyword.canonical_key = stats.canonical_key;
  keyword.bridge_signal = bridge_signal(stats, probe_hits, broadness_penalty);
  // Counts files among the seeds that held the term, not files in the whole corpus.
  keyword.df = static_cast<int>(stats.source_files.size());
  // Left unset without a probe answer, so a reader can tell that from 0 hits. Larger counts are
  // capped to fit the int.
  if (probe_hits) keyword.probe_hits = static_cast<int>(std::min<std::int64_t>(*probe_hits, INT32_MAX));
  keyword.frontier_tags = frontier_tags(stats);
  keyword.relation_hints = relation_hints(stats);
  keyword.source_snippets = stats.source_snippets;
  return keyword;
}

}  // namespace kavri::local_search::feedback::detail
