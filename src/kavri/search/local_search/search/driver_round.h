// What the pipeline driver hands its feedback round: the first round's page, its
// candidate pools and fusion inputs, and the round's stage functions. Only the
// driver's own source files include this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/search/local_search/search/driver.h"
#include "kavri/search/local_search/search/pipeline.h"

namespace kavri::phase1_trace {
class Phase1CaseCapture;
}  // namespace kavri::phase1_trace

namespace kavri::local_search::search::detail {

// What a timed fusion stage owns: its worker may outlive the driver call. The
// options' map pointers point into this state.
struct FuseState {
  std::string query;
  std::vector<CandidateChunk> candidates;
  std::vector<KeywordGroup> keyword_groups;
  config::Config config;
  MergeAndFuseOptions options;
  std::unordered_map<std::string, std::int64_t> doc_freqs;
  FileCountMap file_plan_counts;
  FileCountMap file_plan_best_ranks;
  FileCountMap feedback_file_ranks;
  types::HeaderMap document_headers;
  std::shared_ptr<ChunkCaches> chunk_caches;
  std::shared_ptr<LocalFsSource> source;
};

// The feedback round of one request, from the first-round page to the returned
// page (feedback terms and scan, admission, chain probe, second fusion, feedback
// finalize, visible page, late selectors).
struct FeedbackRoundContext {
  const std::string& query;
  const std::vector<NoIndexQueryPlan>& plans;
  const config::Config& config;
  const std::shared_ptr<clients::Clients>& clients;
  std::vector<std::string>& degrade_reasons;
  nlohmann::ordered_json& extra_meta;
  UltraRound& round;
  std::shared_ptr<LocalFsSource> source;
  std::shared_ptr<phase1_trace::Phase1CaseCapture> phase1_capture;
  std::int64_t top_k = 10;
  bool code_mode = false;
  std::int64_t total_docs = 0;
  std::function<std::string(const std::string& match_path)> display_key{};
  // The first round: its page (after the bridge pass and the window sort), the
  // seed window and the scoring phrases of its fusion.
  Rows first_round_results{};
  Rows feedback_seed_results{};
  std::int64_t feedback_seed_top_k = 10;
  std::vector<std::string> query_phrases{};
  // The first fusion's state (keyword groups, options, per-file plan maps); the
  // second fusion starts from a copy of it.
  std::shared_ptr<const FuseState> first_fusion{};
  // The first round's candidates after and before overlap removal.
  std::vector<CandidateChunk> candidates{};
  std::vector<CandidateChunk> all_candidates{};
  std::function<std::vector<CandidateChunk>(const std::vector<CandidateChunk>&)> dedup_overlapping_candidates{};
  // The feedback finalize's inputs other than the fused list and the pools.
  FeedbackFinalizeInputs finalize_inputs{};
};

// Runs the round and returns the page the request ends with; every exit publishes
// the round's trace fields.
Rows run_ultra_feedback_round(FeedbackRoundContext& context);

}  // namespace kavri::local_search::search::detail
