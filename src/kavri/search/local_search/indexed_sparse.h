// Corpus-grounded sparse query expansion owned by the local fast pack.
//
// Fast mode plans only lexical rewrites of the query's own words. When the searched
// root is a maintained lexical index, extend_fast_plans may append one auxiliary
// recall plan, "sparse": at most MAX_EXPANSION_TERMS words that neither the query
// nor any plan holds, proposed by the SPLADE endpoint (sparse_encoder) and kept
// only when the index's prefix statistics show they occur in the searched files
// without being common (select_expansion_terms). The index gives counts only; the
// plan is searched by ripgrep like any other, as a correlated plan that never
// changes the query plan's dispatch, statistics or windows. The plans already built
// are never changed, removed or reordered.
//
// Cheap checks come first (settings, backend, plan shape, filters), so a request
// that cannot use the index touches neither the index nor the file system. The
// live owner of the index must vouch for one store snapshot three times: before
// encoding, with the store open, and after the statistics. Every reason not to add
// the plan ends in the unchanged build and a status in the report; nothing
// expected fails the request.
//
// Caller: the no-index entry (local_search/search) once per root in fast mode,
// right after the root's plans are built; the report becomes the trace field
// "sparse_expansion".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/scan/bm25_index/types.h"
#include "kavri/search/local_search/types.h"
#include "kavri/text/sparse_encoder/sparse_encoder.h"

namespace kavri::config {
struct Settings;
}

namespace kavri::local_search::indexed_sparse {

using Json = nlohmann::ordered_json;
using types::PlanBuildResult;

inline constexpr std::size_t MAX_EXPANSION_TERMS = 4;
inline constexpr double PLAN_WEIGHT = 0.15;
// Seconds from the call's start that bound the encoder and the statistics read.
inline constexpr double EXPANSION_BUDGET_S = 1.0;
inline constexpr double DISCOVERY_READ_TIMEOUT_S = 0.1;
inline constexpr std::size_t MIN_TERM_CHARS = 3;
// A word in at least this share of the scope's documents is too common to help.
inline constexpr double BROAD_SHARE = 0.5;

// The request values the expansion reads besides the query, target and build.
struct ExtendOptions {
  std::optional<std::string> file_type;
  bool has_path_filters = false;
  bool has_include_patterns = false;
  std::vector<std::string> stopwords;
  std::optional<double> deadline_s;  // absolute, steady-clock seconds
};

// (the build to go on with, the report). A null `settings` counts as switched off.
// Only failures other than an index decline, an operating-system error or a value
// error after the cheap checks reach the caller.
std::pair<PlanBuildResult, Json> extend_fast_plans(const std::string& query, const std::string& path,
                                                   const PlanBuildResult& build, const config::Settings* settings,
                                                   const ExtendOptions& options = {});

// The selected words (objects term, weight, tf, df, idf, score; best first, at most
// MAX_EXPANSION_TERMS) and the corpus rejections {"absent", "broad"}.
std::pair<std::vector<Json>, std::vector<std::pair<std::string, std::int64_t>>> select_expansion_terms(
    const std::vector<sparse_encoder::SparseToken>& tokens, const bm25_index::types::TermStatistics& statistics);

}  // namespace kavri::local_search::indexed_sparse
