// The corpus regime of one local search request.
//
// The expansion plans ("expand_*") carry the planner model's guesses at the
// corpus vocabulary. Right after its merged ripgrep scan the pipeline driver asks
// decide_corpus_regime whether those guesses are worth materializing: their novel
// dispatched keywords (sharing no token with the "nlp" plan) are pooled, and when
// fewer than CORPUS_REGIME_GATE of them occur in at least one corpus file the
// request runs the lean regime. The driver then skips every plan that
// lean_regime_plan names, and an intent derived from plan text shrinks to the
// parts lean_regime_intent keeps. The decision reads only the scan's own counts:
// no extra scan, no model.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/search/local_search/types.h"

namespace kavri::local_search::corpus_regime {

using types::NamedList;
using types::NoIndexQueryPlan;

inline constexpr double CORPUS_REGIME_GATE = 0.5;
inline constexpr std::string_view LEAN_REGIME_PLAN_PREFIXES[] = {"expand_", "phrases"};

// Immutable: the regime decided for one request.
struct CorpusRegime {
  bool lean = false;
  std::int64_t novel_terms = 0;          // pooled novel keyword occurrences
  std::optional<double> hit_rate;         // absent when nothing was pooled

  // {"lean", "novel_terms", "hit_rate"} with the values as they stand.
  nlohmann::ordered_json as_meta() const;
  bool operator==(const CorpusRegime&) const = default;
};

// The lower-cased keyword split at every run of characters other than ASCII
// letters, digits, underscore and U+3400..U+9FFF, pieces of two or more kept.
std::set<std::string> tokens(std::string_view keyword);

// Whether the plan materializes nothing in the lean regime.
bool lean_regime_plan(std::string_view name);

// The regime of a request from its plans, the keywords its merged scan searched
// and the scan's per-keyword file counts. Pure.
CorpusRegime decide_corpus_regime(const std::vector<NoIndexQueryPlan>& plans,
                                  const std::vector<std::string>& searched_keywords,
                                  const NamedList<std::int64_t>& kw_doc_freqs, double gate = CORPUS_REGIME_GATE);

// The intent parts the lean regime keeps: the query texts of the "reasoning" plans.
std::vector<std::string> lean_regime_intent(const std::vector<NoIndexQueryPlan>& plans);

}  // namespace kavri::local_search::corpus_regime
