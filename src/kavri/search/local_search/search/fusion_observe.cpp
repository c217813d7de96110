// What the fusion call records: trace rows at each decision point, file samples
// per stage and, while a replay capture is open, the stages' full membership and
// one replayable description of the pass.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "kavri/search/local_search/lexical/lexical.h"
#include "kavri/search/local_search/search/fusion.h"
#include "kavri/search/local_search/shared.h"
#include "kavri/core/perf.h"
#include "kavri/rt/digest.h"

namespace kavri::local_search::search {

namespace {

using json = nlohmann::ordered_json;

// The first FUSION_TRACE_ROW_LIMIT rows as trace rows, ranked from 1.
json trace_result_rows(const Rows& rows, const std::string& reason) {
  return lexical::trace_result_rows(rows, reason, static_cast<std::size_t>(FUSION_TRACE_ROW_LIMIT));
}

// Works for result rows and candidate chunks alike, because it reads only the path, line range and
// content they have in common.
template <class Row>
void record_stage(phase1_trace::Phase1CaseCapture& capture, std::string_view stage,
                  const std::optional<std::string>& query_root, std::int64_t round_id, const std::vector<Row>& rows,
                  const json& metadata) {
  phase1_trace::StageObservationInput observation;
  observation.stage = std::string(stage);
  // The root is the query root if it is non-empty, then the capture's corpus root, then the
  // working directory.
  if (query_root && !query_root->empty()) {
    observation.root = *query_root;
  } else if (auto corpus = capture.corpus_root()) {
    observation.root = corpus->string();
  } else {
    observation.root = std::filesystem::current_path().string();
  }
  observation.round_id = round_id;
  std::set<std::string> seen;
  std::int64_t rank = 0;
  for (const auto& row : rows) {
    // Files are listed once, in order of first appearance, while each row gets a chunk entry with
    // its own rank. Rows from files a, b, a give the files a, b and the ranks 1, 2, 3.
    if (seen.insert(row.file_path).second) observation.files.push_back(row.file_path);
    observation.chunks.push_back({{"file_path", row.file_path},
                                  {"start_line", row.start_line},
                                  {"end_line", row.end_line},
                                  {"content_sha256", rt::digest::sha256_hex(row.content)},
                                  {"rank", ++rank}});
  }
  // Anything but a JSON object, such as the null of a defaulted json value, is recorded as an
  // empty object.
  observation.metadata = metadata.is_object() ? metadata : json::object();
  capture.capture_stage(observation);
}

json sample(const Rows& rows) { return shared::file_sample(rows, NOINDEX_PLAN_ADMISSION_SAMPLE_LIMIT); }

}  // namespace

// Returns before any work when no capture is open, so the per-row hashing in record_stage costs
// nothing in ordinary calls.
void FusionCall::capture_stage(std::string_view stage, const Rows& rows, const json& metadata) {
  if (!phase1_capture) return;
  record_stage(*phase1_capture, stage, options.query_root, options.capture_round, rows, metadata);
}

void FusionCall::capture_stage(std::string_view stage, const std::vector<CandidateChunk>& rows, const json& metadata) {
  if (!phase1_capture) return;
  record_stage(*phase1_capture, stage, options.query_root, options.capture_round, rows, metadata);
}

// The rows are stored even without tracing, because observe_phase1_replay takes its chunk results
// from captured_chunks. This hook therefore has to run before that one.
void FusionCall::observe_chunk_results(const Rows& chunk_results) {
  captured_chunks = chunk_results;
  capture_stage("phase1_input", captured_chunks);
  if (options.emit_trace) {
    // Sorts a copy, so captured_chunks keeps the order in which the rows arrived.
    Rows by_score = chunk_results;
    std::stable_sort(by_score.begin(), by_score.end(),
                     [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });
    trace_diag["lexical_head"] = trace_result_rows(by_score, "lexical_score");
  }
}

// Records the outcome of phase one for three readers: the replay capture, the trace diagnostics
// and the file samples. The survivors are captured under two stage names, since they are also what
// phase two takes in.
void FusionCall::observe_phase1(const kernel::Phase1ObserverArgs& args) {
  capture_stage("phase1_head", args.head);
  capture_stage("phase1_tail", args.tail);
  capture_stage("phase1_survivors", args.prefiltered);
  capture_stage("phase2_input", args.prefiltered);
  trace_diag["prefilter_head"] = trace_result_rows(args.head, "phase1_head");
  trace_diag["prefilter_tail"] = trace_result_rows(args.tail, "tail_quota");

  // A row is identified by file path and start line. The tail prior is built only from tail rows
  // still present in the prefiltered set, so a tail pick that was dropped later has no influence
  // on it.
  CoordinateSet survivors;
  for (const auto& row : args.prefiltered) survivors.insert({row.file_path, row.start_line});
  Rows surviving_tail;
  for (const auto& row : args.tail)
    if (survivors.count({row.file_path, row.start_line})) surviving_tail.push_back(row);
  const Rows tail_prior = phase1_tail_prior_rank(surviving_tail);
  // With no surviving tail the keys are left out altogether, not written as empty lists.
  if (!tail_prior.empty()) {
    trace_diag["phase1_tail_prior"] = trace_result_rows(tail_prior, "phase1_tail_prior");
    fusion_file_samples["phase1_tail_prior"] = sample(tail_prior);
  }
  fusion_file_samples["phase1_head"] = sample(args.head);
  fusion_file_samples["phase1_tail"] = sample(args.tail);
  fusion_file_samples["phase1_survivor"] = sample(args.prefiltered);

  const std::size_t n = args.chunk_results.size();
  const std::size_t s = args.prefiltered.size();
  // The share of candidates that phase one dropped, rounded to four places: 120 candidates and 37
  // survivors give 83 / 120 = 0.6917. The counts are unsigned, so they are converted before
  // subtracting, and an empty input yields 0.0 instead of a division by zero.
  const double kill_rate =
      n > 0 ? std::round((static_cast<double>(n) - static_cast<double>(s)) / static_cast<double>(n) * 10000.0) / 10000.0
            : 0.0;
  if (options.emit_trace)
    perf::add_trace_fields({{"prefilter",
                             {{"mode", "two-phase"},
                              {"candidates", n},
                              {"head_size", args.head.size()},
                              {"tail_size", args.tail.size()},
                              {"phase2_input_size", s},
                              {"rerank_cap", options.rerank_cap},
                              {"tail_quota", args.tail_budget},
                              {"tail_per_plan_picks", args.tail_p1},
                              {"tail_best_kw_picks", args.tail_p2},
                              {"phase1_tail_prior_candidates", tail_prior.size()},
                              {"phase1_kill_rate", kill_rate}}}});
}

// In a two-phase pass observe_phase1 has its own "phase1_survivors" record, so the rows here go
// under "phase2_survivors". A single-phase pass uses the phase-one name here and adds its own file
// sample.
void FusionCall::observe_prefused(const Rows& fused, bool two_phase) {
  capture_stage(two_phase ? "phase2_survivors" : "phase1_survivors", fused);
  if (!two_phase) fusion_file_samples["single_phase_survivor"] = sample(fused);
}

void FusionCall::observe_fused(const Rows& fused) {
  trace_diag["fusion_head"] = trace_result_rows(fused, "rrf_score");
  fusion_file_samples["fusion_pre_merge"] = sample(fused);
  // trace_diag is filled piece by piece by the earlier hooks and sent as one field here, so an
  // entry added after this point would not reach the trace.
  if (options.emit_trace) perf::add_trace_fields({{"diagnostic_candidates", trace_diag}});
}

void FusionCall::observe_phase1_replay(const kernel::Phase1ReplayObserverArgs& args) {
  if (!phase1_capture) return;
  // Other kinds of capture still receive the stage records, but only a Phase1PassCapture can store
  // a whole pass; for the rest this returns without effect.
  auto* pass_capture = dynamic_cast<Phase1PassCapture*>(phase1_capture.get());
  if (!pass_capture) return;
  Phase1PassInput pass;
  pass.query = query;
  // Comes from observe_chunk_results, not from args, so the pass describes the rows as they
  // entered phase one.
  pass.chunk_results = captured_chunks;
  pass.keyword_groups = keyword_groups;
  pass.prepared_groups = args.prepared_groups;
  pass.prepared_group_names = args.prepared_group_names;
  pass.signals = args.signals;
  pass.ranking = args.ranking;
  pass.query_phrases = options.query_phrases;
  pass.intent = options.intent;
  pass.doc_freqs = options.doc_freqs;
  pass.total_docs = options.total_docs;
  pass.rrf_k = config.search.rrf_k;
  pass.rerank_cap = options.rerank_cap;
  // The limits recorded here are the derived ones the hooks worked with, not the raw options. A
  // pass with head_frontload true therefore shows a tail_quota of 0.
  pass.per_file_cap = per_file_cap;
  pass.tail_quota = phase1_tail_quota;
  pass.tail_per_plan_k = TAIL_PER_PLAN_K;
  pass.two_phase = args.two_phase;
  pass.head_frontload = frontload_phase1;
  pass.file_descriptions = description_capture;
  pass.lexical_signal_variant = lexical_signal_variant;
  pass_capture->capture_pass(pass);
}

}  // namespace kavri::local_search::search
