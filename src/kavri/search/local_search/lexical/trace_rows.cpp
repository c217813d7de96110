// The bounded trace rows that stages record for a ranked result list.
#include <string>

#include "kavri/search/local_search/lexical/lexical.h"

namespace kavri::local_search::lexical {

namespace {

using json = nlohmann::ordered_json;

// Turns ranked search results into JSON rows with a one-based rank, location, overall score and
// the score of each channel. The list function calls the row function for each result up to the
// limit, and absent optional texts become null so that the keys are present in every row.
json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

}  // namespace

json trace_result_row(const models::SearchResult& r, std::int64_t rank, const std::string& reason) {
  return {{"rank", rank},
          {"ref", r.file_path + ":" + std::to_string(r.start_line)},
          {"file_path", r.file_path},
          {"start_line", r.start_line},
          {"end_line", r.end_line},
          {"score", r.score},
          {"channels",
           {{"lexical", r.fts_score},
            {"semantic", r.vec_score},
            {"rerank", r.rerank_score},
            {"rrf", r.rrf_score},
            {"phase1_rrf", r.phase1_rrf_score}}},
          {"reason", reason},
          {"source_kind", optional_text(r.source_kind)},
          {"extractor", optional_text(r.extractor)}};
}

// The rank is the position in the given vector, so results must arrive already sorted. One reason
// is shared by all rows, and an empty list or a zero limit gives an empty array.
json trace_result_rows(const std::vector<models::SearchResult>& results, const std::string& reason,
                       std::size_t limit) {
  json rows = json::array();
  for (std::size_t i = 0; i < results.size() && i < limit; ++i)
    rows.push_back(trace_result_row(results[i], static_cast<std::int64_t>(i + 1), reason));
  return rows;
}

}  // namespace kavri::local_search::lexical
