// Round-1 rows as feedback seeds, and the compact stage payload of a result list.
#include <algorithm>
#include <string>

#include "kavri/search/local_search/feedback_stage/feedback_stage.h"
#include "kavri/search/local_search/lexical/lexical.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::feedback_stage {

namespace {

constexpr std::size_t STAGE_PAYLOAD_MIN_ROWS = 20;

void append_field(std::string& text, bool& first, std::string_view value) {
  if (value.empty()) return;
  if (!first) text.push_back('\n');
  text.append(value);
  first = false;
}

// The row's path first, then its non-empty texts: the path is the seed's locator line.
std::string seed_text_of(const SearchResult& r) {
  std::string text;
  bool first = true;
  append_field(text, first, r.file_path);
  append_field(text, first, r.document_header.value_or(""));
  append_field(text, first, r.title.value_or(""));
  append_field(text, first, r.header.value_or(""));
  append_field(text, first, r.display_content.value_or(""));
  append_field(text, first, r.content);
  return text;
}

}  // namespace

std::vector<FeedbackSeed> feedback_seeds_from_results(const std::vector<SearchResult>& results, std::size_t top_k) {
  std::vector<FeedbackSeed> seeds;
  for (std::size_t i = 0; i < results.size() && i < top_k; ++i) {
    std::string text = seed_text_of(results[i]);
    // An empty row keeps its rank: the seeds after it keep their positions.
    if (rt::text::strip(text).empty()) continue;
    seeds.push_back({static_cast<int>(i + 1), results[i].file_path, std::move(text)});
  }
  return seeds;
}

nlohmann::ordered_json feedback_stage_payload(const std::vector<SearchResult>& results, std::size_t top_k,
                                              const std::string& reason) {
  const std::size_t limit = std::max(STAGE_PAYLOAD_MIN_ROWS, top_k);
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < results.size() && i < limit; ++i) {
    if (std::find(seen.begin(), seen.end(), results[i].file_path) != seen.end()) continue;
    seen.push_back(results[i].file_path);
    files.push_back(results[i].file_path);
  }
  return {{"result_count", results.size()},
          {"files", std::move(files)},
          {"rows", lexical::trace_result_rows(results, reason, limit)}};
}

}  // namespace kavri::local_search::feedback_stage
