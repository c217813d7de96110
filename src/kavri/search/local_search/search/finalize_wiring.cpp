// The stages of other modules that the finalize stage runs, bound to one call's
// request values.
#include <algorithm>
#include <chrono>
#include <limits>

#include "kavri/search/local_search/code_decision_judge/code_decision_judge.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_reference_fill/code_reference_fill.h"
#include "kavri/search/local_search/code_rescue/diversity.h"
#include "kavri/search/local_search/code_rescue/late_passes.h"
#include "kavri/search/local_search/code_rescue/localizer_promotion.h"
#include "kavri/search/local_search/code_rescue/reorder.h"
#include "kavri/search/local_search/code_rescue/unique_file_backfill.h"
#include "kavri/search/local_search/doc_bridge/doc_bridge.h"
#include "kavri/search/local_search/declared_unit_judge.h"
#include "kavri/search/local_search/doc_decision_judge.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/search/local_search/search/finalize.h"

namespace kavri::local_search::search {

namespace {

// Turns an optional absolute time, in seconds since the deadline clock's epoch, into a Deadline.
// It is a point in time and not a remaining budget: 12.5 means 12.5 seconds after the epoch,
// whatever the time is now. No value gives a deadline of none, which callers below test with
// is_none().
rt::deadline::Deadline request_deadline(const std::optional<double>& deadline_s) {
  if (!deadline_s) return rt::deadline::Deadline::none();
  const auto since_epoch = std::chrono::duration_cast<rt::deadline::Deadline::clock::duration>(
      std::chrono::duration<double>(*deadline_s));
  return rt::deadline::Deadline::at(rt::deadline::Deadline::clock::time_point(since_epoch));
}

}  // namespace

// Fills each empty slot of stages with a callable bound to this request and returns the set; a
// slot the caller already filled is kept, so single stages can be replaced. No stage runs here.
// The lambdas capture by copy, so the strings, paths and lists they use survive args. The clients,
// scanner and candidate pool are captured as raw pointers and must outlive the returned stages.
FinalizeStages bind_finalize_stages(const FinalizeArgs& args, FinalizeStages stages) {
  const std::string query = args.query;
  const std::optional<std::filesystem::path> query_root = args.query_root;
  const std::int64_t top_k = args.top_k;
  const std::optional<std::string> file_type = args.file_type;
  const std::optional<std::vector<std::string>> evidence_terms = args.weak_evidence_terms;
  const rt::deadline::Deadline deadline = request_deadline(args.deadline_s);
  const std::optional<std::string> intent = args.intent;
  // Only the address is captured, which spares a copy of the pool. The vector must stay alive and
  // in place until the last stage call, and a stage sees its contents as they are at that moment.
  const std::vector<CandidateChunk>* all_candidates = &args.all_candidates;
  clients::Clients* clients = args.clients;
  acquisition_scan::LocalAcquisitionScanner* scanner = args.acquisition_scanner;
  const CandidateAnnotator candidate_annotator = args.candidate_annotator;

  const std::vector<std::string> reasoning_files = args.reasoning_top2_files;

  // Assigned directly, as this stage needs none of the request values.
  if (!stages.reasoning_rescue) stages.reasoning_rescue = code_rescue::reasoning_rescue;
  if (!stages.reasoning_source_promotion) {
    stages.reasoning_source_promotion = [=](const Rows& rows) {
      return code_rescue::apply_reasoning_source_promotion(rows, reasoning_files, top_k, file_type);
    };
  }
  if (!stages.query_package_counterpart) {
    stages.query_package_counterpart = [=](const Rows& rows) {
      return code_rescue::apply_query_named_package_counterpart_promotion(rows, query, query_root, top_k, file_type);
    };
  }
  if (!stages.code_source_tier_order) {
    stages.code_source_tier_order = [=](const Rows& rows) {
      return code_rescue::apply_code_source_tier_order(rows, top_k, file_type);
    };
  }
  if (!stages.code_file_rescue) {
    stages.code_file_rescue = [=](const FinalizeStages::CodeFileRescueArgs& call) {
      code_rescue::CodeFileDiversityRescueOptions options;
      options.query = query;
      options.query_root = query_root;
      options.top_k = top_k;
      options.file_type = file_type;
      // An empty list leaves the option at its default instead of setting an empty set. The
      // protected files and the insertion limit below follow the same rule.
      if (!call.source_hint_files.empty())
        options.source_hint_files = std::set<std::string>(call.source_hint_files.begin(), call.source_hint_files.end());
      if (!call.protected_files.empty()) options.protected_files = call.protected_files;
      options.evidence_terms = evidence_terms;
      if (call.max_net_new_insertions) options.max_net_new_insertions = *call.max_net_new_insertions;
      options.support_victims = call.support_victims;
      code_rescue::CodeFileRescueOutcome outcome =
          code_rescue::apply_code_file_diversity_rescue(call.rows, call.all_candidates, options);
      // Splits the outcome in two: rows, diagnostics and placements form the stage outcome, while
      // the annex travels beside it for the caller to pass on.
      return std::make_pair(StageOutcome{std::move(outcome.rows), std::move(outcome.diag), std::move(outcome.placements)},
                            std::move(outcome.annex));
    };
  }
  if (!stages.doc_bridge_rescue) {
    stages.doc_bridge_rescue = [=](const Rows& rows) {
      doc_bridge::RescueOptions options;
      options.top_k = top_k;
      options.file_type = file_type;
      options.scanner = scanner;
      options.candidate_annotator = candidate_annotator;
      doc_bridge::RescueOutcome outcome = doc_bridge::apply_doc_bridge_entity_rescue(rows, query, query_root, options);
      // When the rescue yields no rows, the input rows go on unchanged, and the record is still
      // returned.
      return std::make_pair(outcome.rows ? std::move(*outcome.rows) : rows, std::move(outcome.record));
    };
  }
  if (!stages.chain_tail_admission) {
    stages.chain_tail_admission = [=](const Rows& rows) {
      // The reranker works on shared pointers, so each row is copied into its own object and the
      // input rows stay untouched.
      rerank::SearchResultRefs refs;
      refs.reserve(rows.size());
      for (const SearchResult& row : rows) refs.push_back(std::make_shared<SearchResult>(row));
      // Here a missing deadline is expressed as nullopt, so a deadline of none is translated
      // before the call.
      const std::optional<rt::deadline::Deadline> call_deadline =
          deadline.is_none() ? std::nullopt : std::optional<rt::deadline::Deadline>(deadline);
      // The clamp must come before the cast: a top_k of -1 would otherwise become a huge unsigned
      // count.
      auto [ordered, meta] = rerank::chain_tail_admission(
          query, refs, clients, static_cast<std::size_t>(std::max<std::int64_t>(top_k, 0)), call_deadline);
      Rows out;
      out.reserve(ordered.size());
      // Copies the rows back in the order the reranker returned, which may differ in length from
      // the input; every returned reference must be non-null.
      for (const auto& ref : ordered) out.push_back(*ref);
      return std::make_pair(std::move(out), std::move(meta));
    };
  }
  if (!stages.doc_decision_judge) {
    stages.doc_decision_judge = [=](const Rows& rows) {
      doc_decision_judge::DocDecisionJudgeOptions options;
      options.deadline_s = deadline;
      return doc_decision_judge::apply_doc_decision_judge(rows, query, clients, options);
    };
  }
  // This judge takes the raw seconds from args, not the Deadline built above. The catalog is
  // copied once at binding and stays absent when args has none, which is distinct from an empty
  // catalog.
  if (!stages.declared_unit_judge) {
    const std::optional<double> deadline_s = args.deadline_s;
    std::optional<types::HeaderMap> catalog;
    if (args.declared_unit_catalog) catalog = types::HeaderMap(args.declared_unit_catalog->begin(), args.declared_unit_catalog->end());
    // Units are keyed relative to the search root; without one, to the working directory.
    const std::filesystem::path root = query_root ? *query_root : std::filesystem::current_path();
    // The root was settled at binding, so a later change of working directory does not move it.
    // The visible count comes from the caller on each call and is not derived from top_k.
    stages.declared_unit_judge = [=](const Rows& rows, std::int64_t visible) {
      declared_unit_judge::DeclaredUnitJudgeOptions options;
      options.deadline_s = deadline_s;
      options.catalog = catalog;
      // The entrant is built from the catalog, so without one the option keeps its default.
      if (catalog) options.entrant = declared_unit_judge::file_head_entrant(root, *catalog);
      return declared_unit_judge::apply_declared_unit_judge(rows, query, clients, visible, options);
    };
  }
  // The one slot that can stay empty: the body dereferences clients, so nothing is bound when it
  // is null. Callers must check this slot before calling it. The other stages that use clients
  // hand the pointer on as it is.
  if (!stages.code_page_evidence_reorder && clients != nullptr) {
    stages.code_page_evidence_reorder = [=](const Rows& rows, const FinalizeStages::FileSet& protected_files,
                                            const FinalizeStages::Files& override_exempt,
                                            const FinalizeStages::Files& annex) {
      code_rescue::CodePageReorderOptions options;
      options.protected_files = protected_files;
      options.override_exempt_files = std::set<std::string>(override_exempt.begin(), override_exempt.end());
      options.annex_files = annex;
      // Set only for a real deadline; otherwise the option keeps its default.
      if (!deadline.is_none()) options.deadline = deadline;
      code_rescue::CodePageReorderOutcome outcome = code_rescue::apply_code_page_evidence_reorder(
          rows, *all_candidates, query, query_root, top_k, intent, *clients, options);
      // The placements are left empty, as only rows, diagnostics and the admitted annex files are
      // taken from this outcome.
      return std::make_pair(StageOutcome{std::move(outcome.rows), std::move(outcome.diag), {}},
                            std::move(outcome.annex_admitted));
    };
  }
  if (!stages.code_decision_judge) {
    stages.code_decision_judge = [=](const Rows& rows, const FinalizeStages::Files& candidates,
                                     std::optional<std::int64_t> max_retries) {
      code_decision_judge::CodeDecisionJudgeOptions options;
      options.deadline_s = deadline;
      options.candidates = candidates;
      // Without a value from the caller, the judge's own default retry count applies.
      if (max_retries) options.max_retries = static_cast<int>(*max_retries);
      return code_decision_judge::apply_code_decision_judge(rows, query, query_root, clients, options);
    };
  }
  // The judge callback arrives with each call and is passed through, while the root, page size and
  // universe function are fixed here.
  if (!stages.head_reference_neighbors) {
    stages.head_reference_neighbors = [=](const Rows& rows, const Rows& window,
                                          const std::map<std::string, double>& keyword_weights,
                                          const FinalizeStages::NeighborJudge& judge) {
      return code_reference_fill::judge_head_reference_neighbors(rows, window, query_root, top_k, keyword_weights,
                                                                 code_paths::code_rescue_universe, judge);
    };
  }
  // The neighbor rows are an input from the caller; this stage does not run the neighbor judge
  // itself.
  if (!stages.head_reference_fill) {
    stages.head_reference_fill = [=](const Rows& rows, const Rows& window, const FinalizeStages::FileSet& protected_files,
                                     const Rows& neighbor_rows) {
      return code_reference_fill::apply_head_reference_fill(rows, window, query_root, top_k, file_type, protected_files,
                                                            neighbor_rows);
    };
  }
  if (!stages.final_unique_file_backfill) {
    stages.final_unique_file_backfill = [=](const Rows& rows) {
      code_rescue::FinalUniqueFileBackfillOptions options;
      options.query = query;
      options.query_root = query_root;
      options.file_type = file_type;
      return code_rescue::apply_final_unique_file_backfill(rows, top_k, options);
    };
  }
  if (!stages.code_localizer_promotion) {
    // The proposals stay a vector and keep their order and duplicates. The strong files become a
    // set, which drops both.
    const std::vector<std::string> proposals = args.code_localizer_files;
    const std::set<std::string> strong(args.code_localizer_strong_files.begin(), args.code_localizer_strong_files.end());
    stages.code_localizer_promotion = [=](const Rows& rows, const FinalizeStages::FileSet& protected_files) {
      code_rescue::CodeLocalizerPromotionOptions options;
      options.protected_files = protected_files;
      options.strong_proposals = strong;
      auto [promoted, diag] =
          code_rescue::apply_code_localizer_promotion(rows, proposals, top_k, file_type, query_root, options);
      return StageOutcome{std::move(promoted), std::move(diag), {}};
    };
  }
  if (!stages.code_rescue_universe) {
    // The round's own listing outcome and refusals; without a scanner only once a
    // rescue leg asked (the record's default already says the scanner is missing).
    stages.code_rescue_universe = [scanner]() -> std::optional<nlohmann::ordered_json> {
      // Looked up when the stage runs, not at binding, so it reports on the scope bound at that
      // moment.
      const std::shared_ptr<code_paths::CodeRescueScope> scope = code_paths::bound_code_rescue_scope();
      // No scope gives nullopt, and so does a missing scanner when the scope holds no records
      // under the null scanner key. With a scanner, a payload is produced even if nothing was
      // recorded.
      if (!scope || (!scanner && !scope->has_records(nullptr))) return std::nullopt;
      // The optional is always engaged here: a missing scanner goes in as a null pointer, not as
      // nullopt.
      return scope->trace_payload(std::optional<const acquisition_scan::LocalAcquisitionScanner*>(scanner));
    };
  }
  return stages;
}

}  // namespace kavri::local_search::search
