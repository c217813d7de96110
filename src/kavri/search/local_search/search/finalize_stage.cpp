// The finalize stage of local search: one round's fused rows to the visible page,
// through the kernel boundaries and the local stages between them, in fixed order.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "kavri/search/chunk_level_score/chunk_level_score.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/config/sections.h"
#include "kavri/config/settings.h"
#include "kavri/search/local_search/acquisition_scan.h"
#include "kavri/search/local_search/code_hints/code_hints.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_rescue/code_rescue.h"
#include "kavri/search/local_search/evidence_frontload.h"
#include "kavri/search/local_search/kernel/kernel.h"
#include "kavri/search/local_search/search/capture.h"
#include "kavri/rank/result_filter.h"
#include "kavri/search/local_search/search/finalize.h"
#include "kavri/core/perf.h"
#include "kavri/core/phase1_trace.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::search {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using page::PlacementKind;
using shared::noindex_result_key;

namespace {

ordered_json disabled() { return ordered_json{{"enabled", false}}; }
// Carries a reason, unlike the plain disabled record, for a stage that was held back by a
// condition of this call.
ordered_json refused(std::string_view reason) { return ordered_json{{"enabled", false}, {"reason", reason}}; }

std::vector<std::string> samples_of(const Rows& rows) {
  return shared::file_sample(rows, NOINDEX_PLAN_ADMISSION_SAMPLE_LIMIT);
}

// Reads the seconds as a point on the steady clock, counted from that clock's epoch. No deadline
// stays no deadline.
std::optional<rt::deadline::Deadline> kernel_deadline(const std::optional<double>& deadline_s) {
  if (!deadline_s) return std::nullopt;
  const auto since_epoch = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(*deadline_s));
  return rt::deadline::Deadline::at(std::chrono::steady_clock::time_point(since_epoch));
}

// Without a deadline the answer is false, so callers need no separate check.
bool deadline_passed(const std::optional<double>& deadline_s) {
  return deadline_s && rg_status::monotonic_now() >= *deadline_s;
}

// The number of units in exactly one of the two visible pages.
std::int64_t boundary_changes(const Rows& before, const Rows& after, std::int64_t top_k) {
  // Order is ignored: with top_k 3, {a, b, c} against {a, c, d} gives 2, one for b leaving and one
  // for d arriving, while a pure reshuffle gives 0.
  auto visible_keys = [top_k](const Rows& rows) {
    shared::NoIndexResultKeySet keys;
    for (std::size_t i = 0; i < rows.size() && static_cast<std::int64_t>(i) < top_k; ++i)
      keys.insert(noindex_result_key(rows[i]));
    return keys;
  };
  const auto a = visible_keys(before);
  const auto b = visible_keys(after);
  std::int64_t changes = 0;
  for (const auto& key : a) changes += b.count(key) ? 0 : 1;
  for (const auto& key : b) changes += a.count(key) ? 0 : 1;
  return changes;
}

// The text items of a diagnostics list, else nothing.
std::vector<std::string> diag_string_list(const ordered_json& diag, const std::string& key) {
  std::vector<std::string> out;
  // The presence check must come before the lookup, because operator[] on a const json object
  // requires the key to exist.
  if (!diag.is_object() || !diag.contains(key) || !diag[key].is_array()) return out;
  for (const auto& item : diag[key])
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// Union in order of first appearance. With an empty second list it simply removes repeats, which
// is how the first code-file pass uses it.
std::vector<std::string> unique_concat(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* list : {&first, &second})
    for (const std::string& item : *list)
      if (seen.insert(item).second) out.push_back(item);
  return out;
}

// A missing key, null, false, zero and an empty string, array or object count as false, so a
// diagnostics value of another type than boolean can still be tested.
bool truthy(const ordered_json& diag, const std::string& key) {
  if (!diag.is_object() || !diag.contains(key)) return false;
  const ordered_json& v = diag[key];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// Both code-file rescue passes as one record: the second pass's map with the
// first pass's list entries first.
ordered_json merge_code_file_rescue(const ordered_json& first, ordered_json second,
                                    const std::vector<std::string>& annex) {
  // Keys are assigned below, which needs an object; any other value is replaced by an empty one.
  if (!second.is_object()) second = ordered_json::object();
  if (!annex.empty()) second["annex_files"] = annex;
  for (const char* key : {"candidate_files", "promoted_present_files", "counterpart_files", "relation_files",
                          "neighbor_files", "crash_frame_files", "companion_files", "replaced_files",
                          "metadata_blocked"}) {
    // The result is an array even when neither pass had the key: ["a", "b"] and ["b", "c"] give
    // ["a", "b", "c"], and two missing lists give [].
    second[key] = unique_concat(diag_string_list(first, key), diag_string_list(second, key));
  }
  // A second pass that did nothing must not hide a rescue made by the first, so the first pass's
  // success is carried over.
  if (first.is_object() && first.contains("fired") && first["fired"].is_boolean() && first["fired"].get<bool>()) {
    second["fired"] = true;
    second["reason"] = "rescued";
  }
  second["fallback_tail"] = truthy(first, "fallback_tail") || truthy(second, "fallback_tail");
  return second;
}

// Holds the state of one finalize call that its helpers share: the page, the annex files, the
// recency diagnostics and the capture target. It keeps a reference to the arguments, so they must
// outlive it.
class FinalizeRun {
 public:
  // The configuration is the one pointer that must be present, as run dereferences it
  // unconditionally; clients, caches and scanner are optional.
  explicit FinalizeRun(const FinalizeArgs& args) : a_(args) {
    if (a_.config == nullptr) throw rt::ValueError("finalize needs the search configuration");
  }

  Rows run();

 private:
  Rows apply_recency(const Rows& rows, std::string_view arm);
  std::pair<ordered_json, std::vector<std::string>> run_code_page_evidence_reorder();
  // Does nothing unless a capture is active. The page itself is not affected by a snapshot.
  void snapshot(std::string_view stage, const Rows& rows, ordered_json metadata, bool complete = true) const {
    if (!capture_) return;
    capture_pipeline_stage(capture_.get(), stage, capture_root_, a_.capture_round,
                           StageSnapshot{a_.capture_plan, {}, std::move(metadata), complete}, rows);
  }
  // Reads page_, so it may be called only after run has built the page in step 6, and it finds
  // files only once the hint rescue of step 11 has recorded its placements.
  std::vector<std::string> hint_files(std::set<PlacementKind> kinds) const {
    return page_->placed_files(std::string("query_path_hint_rescue"), std::move(kinds));
  }

  const FinalizeArgs& a_;
  const config::Settings* settings_ = nullptr;
  std::shared_ptr<phase1_trace::Phase1CaseCapture> capture_;
  fs::path capture_root_;
  // Optional because the page can be built only from the kernel's finalize result, well after the
  // object exists.
  std::optional<PageComposition> page_;
  // Filled by the first code-file pass, extended by the second, and read by the evidence reorder
  // and the code decision judge.
  std::vector<std::string> annex_;
  // Written inside a kernel hook, then copied to the record after the page cap.
  std::optional<ordered_json> recency_diag_;
};

// Called from two hooks, with "code_git" during finalize and "document_mtime" during the page cap.
// The configured arm decides which call acts; the other returns its rows unchanged.
Rows FinalizeRun::apply_recency(const Rows& rows, std::string_view arm) {
  if (!a_.recency || a_.recency->arm != arm || !a_.recency->apply) return rows;
  const fs::path root = a_.query_root ? *a_.query_root : fs::current_path();
  auto [results, diag] = a_.recency->apply(rows, root);
  ordered_json copy = diag.is_object() ? diag : ordered_json::object();
  // Measures how many units recency moved into or out of the visible page, which a mere reordering
  // leaves at 0.
  copy["top_k_boundary_changes"] = boundary_changes(rows, results, a_.top_k);
  recency_diag_ = std::move(copy);
  return results;
}

// Used directly in step 29 when there is no decision judge, and in step 34 as the fallback when
// there is one, so the two uses exclude each other. Returns the diagnostics and the annex files
// that the stage reports back.
std::pair<ordered_json, std::vector<std::string>> FinalizeRun::run_code_page_evidence_reorder() {
  if (!a_.stages.code_page_evidence_reorder) return {disabled(), {}};
  // Files that the hint rescue promoted are handed over as exempt, separately from the page's
  // protected files.
  const std::vector<std::string> exempt = hint_files({PlacementKind::PROMOTED});
  std::pair<StageOutcome, std::vector<std::string>> outcome;
  {
    perf::trace scope("code_page_evidence_reorder");
    outcome = a_.stages.code_page_evidence_reorder(page_->rows(), page_->protected_files(), exempt, annex_);
  }
  ordered_json diag = outcome.first.diag;
  page_->publish_late("code_page_evidence_reorder", outcome.first.rows, diag, outcome.first.placements);
  return {diag, outcome.second};
}

// Carries the rows through a fixed sequence. From step 6 they live in page_: local stages before
// the terminal gate hand their rows back with apply, those after it with publish_late. Each stage
// leaves diagnostics, which collect in record and leave the function only in step 35. Many stages
// read placements or switches set by earlier ones, so the order matters.
Rows FinalizeRun::run() {
  const config::SearchConfig& search_config = a_.config->search;
  // Without clients or settings this stays null, which turns off reranking and the decision
  // judges.
  if (a_.clients != nullptr && a_.clients->settings) settings_ = a_.clients->settings.get();
  const std::int64_t top_k = a_.top_k;
  const bool fast = a_.mode == "fast";
  const bool normal = a_.mode == "normal";
  const bool code_mode = a_.code_mode;

  // ---- derived values ----
  const bool use_rerank = search_config.noindex_use_rerank && settings_ != nullptr && settings_->has_rerank();
  capture_ = phase1_trace::current_phase1_capture();
  // The caller's query root wins over the capture's corpus root; the working directory is the last
  // resort.
  if (a_.query_root) {
    capture_root_ = *a_.query_root;
  } else if (capture_ && capture_->corpus_root() && !capture_->corpus_root()->empty()) {
    capture_root_ = *capture_->corpus_root();
  } else {
    capture_root_ = fs::current_path();
  }
  ordered_json samples = ordered_json::object();
  samples["limit"] = NOINDEX_PLAN_ADMISSION_SAMPLE_LIMIT;
  samples["fused"] = samples_of(a_.fused);
  // These default blend weights are replaced in step 1 when the rows were already judged by
  // header.
  double model_w = NOINDEX_FINALIZE_BLEND_MODEL;
  double prerank_w = NOINDEX_FINALIZE_BLEND_PRERANK;
  double rrf_w = NOINDEX_FINALIZE_BLEND_RRF;
  // use_rerank must stay first: it implies a non-null settings_, which the last operand
  // dereferences.
  const bool use_final_rerank_model = use_rerank && (normal || a_.mode == "ultra") && !code_mode &&
                                      !rt::text::strip(settings_->final_rerank_model).empty();
  const std::int64_t rerank_cap = settings_ != nullptr ? settings_->rerank_cap : 0;
  // With top_k 5 and a rerank cap of 40 this is max(5, 10, 20) = 20. Without settings the cap
  // counts as 0, and the result is at least 10.
  const std::int64_t finalize_cap = std::max({top_k, std::int64_t{10}, rerank_cap / 2});
  // A pool of 0 stands for no final model. With top_k 5 and a finalize cap of 20 the pool is
  // min(20, 15) = 15.
  const std::int64_t final_rerank_pool = use_final_rerank_model ? std::min(finalize_cap, top_k + 10) : 0;
  const bool model_ordered_tail_enabled = use_rerank && fast && !code_mode;
  ordered_json model_ordered_tail_diag = {{"enabled", model_ordered_tail_enabled}};
  // A single row that was not judged by header, or has no positive rerank score, makes this false,
  // and so does an empty list. It later decides the blend, the initial order and which document
  // judge may run.
  const bool header_judged =
      !a_.fused.empty() && std::all_of(a_.fused.begin(), a_.fused.end(), [](const SearchResult& row) {
        return row.judged_by_header && row.rerank_score > 0.0;
      });
  const bool has_decision_judge = settings_ != nullptr && settings_->has_decision_judge();

  // ---- 1. pre-kernel order ----
  Rows fused = a_.fused;
  // For header-judged rows the model score decides alone, so the blend weights and the incoming
  // order are changed together. The stable sort keeps the fused order among equal scores.
  if (header_judged && use_rerank) {
    model_w = 1.0;
    prerank_w = 0.0;
    rrf_w = 0.0;
    std::stable_sort(fused.begin(), fused.end(),
                     [](const SearchResult& x, const SearchResult& y) { return x.rerank_score > y.rerank_score; });
  } else if (fast && !code_mode) {
    fused = evidence_frontload::frontload(fused, finalize_cap);
  }

  // ---- 2. snapshot before the kernel ----
  snapshot("finalize_before_cap", fused,
           {{"finalize_cap", finalize_cap},
            {"top_k", top_k},
            {"per_file_cap", code_mode ? ordered_json(PHASE1_PER_FILE_CAP_CODE) : ordered_json(nullptr)}});

  // ---- 3. kernel finalize ----
  Rows kernel_input;
  // In code mode no file may contribute more than the per-file cap, so one large file cannot use
  // up the finalize budget. Skipped rows do not count towards finalize_cap; the loop goes on until
  // the budget is full or the rows run out.
  if (code_mode) {
    std::unordered_map<std::string, std::int64_t> per_file;
    for (const SearchResult& row : fused) {
      if (static_cast<std::int64_t>(kernel_input.size()) >= finalize_cap) break;
      std::int64_t& kept = per_file[row.file_path];
      if (kept >= PHASE1_PER_FILE_CAP_CODE) continue;
      ++kept;
      kernel_input.push_back(row);
    }
  } else {
    kernel_input = fused;
  }
  // The hook refers to locals of this function, so it is valid only while they live. The
  // model-ordered tail runs before recency, which therefore sees the reordered rows.
  kernel::ResultsHook post_finalize = [&](const Rows& rows) {
    Rows out = rows;
    if (model_ordered_tail_enabled) {
      auto [ordered, diag] = model_ordered_tail(out, top_k);
      out = std::move(ordered);
      // Merged key by key so that the "enabled" entry set earlier survives.
      for (auto it = diag.begin(); it != diag.end(); ++it) model_ordered_tail_diag[it.key()] = it.value();
    }
    return apply_recency(out, "code_git");
  };
  const kernel::FinalizePolicy finalize_policy(kernel::FinalizePolicyInit{
      .model_w = model_w,
      .prerank_w = prerank_w,
      .rrf_w = rrf_w,
      .final_rerank_pool = final_rerank_pool,
      .post_finalize = post_finalize,
      .prerank_uses_source_score = false,
      .rerank_min_score = search_config.rerank_min_score,
  });
  kernel::FinalizeSelectedOptions finalize_options;
  // The kernel is asked for finalize_cap rows, not top_k; the page built in step 6 receives the
  // surplus as well and applies top_k itself.
  finalize_options.top_k = finalize_cap;
  finalize_options.rerank_cap = finalize_cap;
  finalize_options.use_rerank = use_rerank;
  finalize_options.clients = a_.clients;
  finalize_options.rerank_cache = a_.rerank_cache;
  finalize_options.intent = a_.intent;
  finalize_options.trace_name = "noindex_finalize";
  finalize_options.file_type = a_.file_type;
  finalize_options.deadline_s = kernel_deadline(a_.deadline_s);
  Rows finalized = kernel::finalize_selected(a_.query, kernel_input, finalize_policy, finalize_options);

  // ---- 4. code mode: every finalize row carries its own finalize score ----
  if (code_mode) {
    for (SearchResult& row : finalized) {
      // Filling the gap here means that in step 6 a row without a fused score is one that did not
      // come from finalize.
      if (!row.fused_score) row = models::copy_search_result(row, [](SearchResult& r) { r.fused_score = r.score; });
    }
  }

  // ---- 5. finalize evidence ----
  snapshot("finalize_after_cap", finalized, {{"finalize_cap", finalize_cap}, {"top_k", top_k}},
           !deadline_passed(a_.deadline_s));
  samples["finalize"] = samples_of(finalized);
  // The evidence table for rescued rows, keyed by result. A repeated key keeps the last row. The
  // own_evidence function below holds a reference to it, so it must stay in place while the page
  // is being worked on.
  FinalizeRows finalize_rows;
  for (const SearchResult& row : finalized) finalize_rows.insert_or_assign(noindex_result_key(row), row);
  // Code mode needs the finalize rows again in step 31, after the page has changed; other modes
  // leave this empty.
  const Rows finalize_window = code_mode ? finalized : Rows{};

  // ---- 6. the page, with the overflow held ----
  page::OwnEvidence own_evidence;
  // Only code mode supplies this function. A row that already has a fused score passes as it is;
  // any other is looked up in the finalize evidence and gets 0.0 if it is not there.
  if (code_mode) {
    own_evidence = [&finalize_rows](const Rows& rows) {
      Rows out;
      out.reserve(rows.size());
      for (const SearchResult& row : rows) out.push_back(row.fused_score ? row : with_own_evidence(row, finalize_rows));
      return out;
    };
  }
  page_.emplace(finalized, top_k, page::validated_late_gate(a_.query, top_k), own_evidence, capture_ != nullptr);
  PageComposition& page = *page_;
  // Paired with release_overflow in step 12. The rescues in between work with the overflow held,
  // and the match count is taken before its release.
  page.hold_overflow();

  // ---- 7. score-aware final rescue ----
  ordered_json rescue_diag = {{"enabled", use_rerank},
                              {"fired", false},
                              {"reason", use_rerank ? "not_attempted" : "rerank_disabled"}};
  if (use_rerank) {
    Rows pool;
    if (a_.file_type && !a_.file_type->empty()) {
      // Leading dots are removed and one is put back, so "py" and ".py" both filter on ".py". The
      // filter keeps a rescue from seating a file of another type than the one asked for.
      std::string ext = *a_.file_type;
      ext.erase(0, ext.find_first_not_of('.'));
      ext = "." + ext;
      for (const SearchResult& row : fused)
        if (rt::text::endswith(row.file_path, ext)) pool.push_back(row);
    } else {
      pool = fused;
    }
    // Only normal document searches protect a tail row of high quality; code and the other modes
    // pass no limit.
    const std::optional<double> tail_protect =
        normal && !code_mode ? std::optional<double>(NOINDEX_FINAL_RESCUE_NORMAL_DOC_TAIL_PROTECT_QUALITY)
                             : std::nullopt;
    // The page as it was before the rescue is kept, because seat_on_own_evidence finds the newly
    // seated rows by comparing the two.
    const Rows before = page.rows();
    auto [candidate, diag] = select_score_aware_final_rescue_candidate(before, pool, top_k, tail_protect);
    rescue_diag = std::move(diag);
    auto [rows, seated] =
        seat_on_own_evidence(before, apply_selected_final_rescue(before, candidate, top_k), finalize_rows, top_k);
    page.apply("final_rescue", rows);
    if (!seated.empty()) rescue_diag["seated"] = seated;
  }

  // ---- 8. reasoning rescue ----
  ordered_json reasoning_diag = ordered_json::object();
  // Not tied to reranking. The diagnostics stay an empty object when no files were proposed, and
  // say disabled when files were proposed but the stage is absent.
  if (!a_.reasoning_top2_files.empty()) {
    if (a_.stages.reasoning_rescue) {
      const Rows before = page.rows();
      StageOutcome outcome = a_.stages.reasoning_rescue(before, fused, a_.reasoning_top2_files, top_k);
      auto [rows, seated] = seat_on_own_evidence(before, outcome.rows, finalize_rows, top_k);
      page.apply("reasoning_rescue", rows, outcome.placements);
      reasoning_diag = outcome.diag;
      if (!seated.empty()) reasoning_diag["seated"] = seated;
    } else {
      reasoning_diag = disabled();
    }
  }

  // ---- 9. rescue switches ----
  const bool heuristics = !rescue_heuristics_disabled();
  // The common switch for the code steps 10, 11, 25, 29, 30, 31, 33 and 34. Steps 14, 17 and 32
  // need role_prior on top of it.
  const bool code_rescues = code_mode && heuristics && a_.apply_code_rescues;
  const bool role_prior = code_rescues && code_paths::query_is_issue_shaped(a_.query);
  // The starting diagnostics of the steps that need role_prior: a refusal with its reason when
  // only the query's shape stood in the way, plain disabled when the code rescues are off
  // altogether.
  auto role_prior_default = [&]() { return code_rescues ? refused("query_not_issue_shaped") : disabled(); };
  static const std::vector<CandidateChunk> no_candidates;

  // ---- 10. code-file diversity rescue, first pass ----
  ordered_json code_file_rescue_diag = disabled();
  if (code_rescues && a_.stages.code_file_rescue) {
    // The first pass has no hint files, no earlier placements and no value in the fifth slot; step
    // 25 fills these in.
    auto [outcome, annex] = a_.stages.code_file_rescue(
        {page.rows(), a_.all_candidates, {}, {}, std::nullopt, role_prior});
    page.apply("code_file_rescue", outcome.rows, outcome.placements);
    code_file_rescue_diag = outcome.diag;
    annex_ = unique_concat(annex, {});
  }

  // ---- 11. query-path hint rescue ----
  ordered_json query_path_hint_diag = disabled();
  if (code_rescues) {
    StageOutcome outcome;
    {
      perf::trace scope("query_path_hint_rescue");
      code_hints::HintRescueOptions options;
      options.top_k = top_k;
      options.file_type = a_.file_type;
      options.deadline_s = a_.deadline_s;
      options.scanner = a_.acquisition_scanner;
      outcome = code_hints::apply_query_path_hint_rescue(page.rows(), a_.query, a_.query_root, options);
    }
    // The placements recorded under this stage name are read back through hint_files in steps 25
    // and 31 and by the evidence reorder, so the name and the placements must be passed on.
    page.apply("query_path_hint_rescue", outcome.rows, outcome.placements);
    query_path_hint_diag = outcome.diag;
  }

  // ---- 12. count the page, release the overflow ----
  const std::int64_t total_matches = static_cast<std::int64_t>(page.rows().size());
  page.release_overflow();

  // ---- 13. content enrichment ----
  if (!a_.all_candidates.empty() && a_.file_cache != nullptr && !a_.file_cache->empty()) {
    // Placed after the first rescues so that the rows they seated are re-rendered too. The list
    // can get shorter here, because rows that end up on the same lines collapse.
    page.apply("content_enrichment",
               enrich_results_from_candidates(page.rows(), a_.all_candidates, *a_.file_cache, a_.window_lines));
  }

  // ---- 14. code counterpart promotion ----
  ordered_json counterpart_diag = role_prior_default();
  // A code search whose query is not issue-shaped skips this step and keeps the refusal as its
  // diagnostics.
  if (role_prior) {
    StageOutcome outcome =
        code_rescue::apply_code_counterpart_promotion(page.rows(), a_.query_root, top_k, a_.file_type, a_.query);
    page.apply("code_counterpart_promotion", outcome.rows, outcome.placements);
    counterpart_diag = outcome.diag;
  }

  // ---- 15. document bridge entity rescue ----
  ordered_json doc_bridge_diag = disabled();
  if (!code_mode && heuristics && a_.stages.doc_bridge_rescue) {
    // Same pattern as the earlier rescues: keep the old page, let the stage change it, then give
    // newly visible rows their own finalize evidence before applying.
    const Rows before = page.rows();
    auto [bridged, diag] = a_.stages.doc_bridge_rescue(before);
    auto [rows, seated] = seat_on_own_evidence(before, bridged, finalize_rows, top_k);
    page.apply("doc_bridge_rescue", rows);
    doc_bridge_diag = std::move(diag);
    if (!seated.empty()) doc_bridge_diag["seated"] = seated;
  }

  // ---- 16. chain tail admission ----
  const bool doc_decision_judge_on = fast && !code_mode && !header_judged && has_decision_judge;
  ordered_json chain_tail_diag = doc_decision_judge_on ? refused("doc_decision_judge") : disabled();
  if (fast && !code_mode && use_rerank && heuristics && !doc_decision_judge_on && a_.stages.chain_tail_admission) {
    FinalizeStages::RowsAndDiag outcome;
    {
      perf::trace scope("chain_tail_admission");
      outcome = a_.stages.chain_tail_admission(page.rows());
    }
    page.apply("chain_tail_admission", outcome.first);
    chain_tail_diag = std::move(outcome.second);
  }

  // ---- 17. final unique-file backfill ----
  ordered_json backfill_diag = role_prior_default();
  if (role_prior && a_.stages.final_unique_file_backfill) {
    auto [rows, diag] = a_.stages.final_unique_file_backfill(page.rows());
    page.apply("final_unique_file_backfill", rows);
    backfill_diag = std::move(diag);
  }

  // ---- 18. the diagnostics record ----
  ordered_json record = ordered_json::object();
  {
    // Counts distinct paths: three chunks from two files give 2 files and 3 chunks.
    std::set<std::string> files;
    for (const CandidateChunk& candidate : a_.candidates) files.insert(candidate.file_path);
    record["candidates"] = {{"files", static_cast<std::int64_t>(files.size())},
                            {"chunks", static_cast<std::int64_t>(a_.candidates.size())}};
  }
  // A first copy of the degrade list; step 35 refreshes it unless the caller supplied its own
  // value.
  record["degrade_reason"] = a_.degrade_reasons ? ordered_json(*a_.degrade_reasons) : ordered_json::array();
  record["rescue_heuristics_disabled"] = !heuristics;
  record["code_rescue_scope"] = code_mode ? (a_.apply_code_rescues ? "full" : "incremental") : "not_code";
  record["code_role_prior_applied"] = role_prior;
  record["model_ordered_tail"] = model_ordered_tail_diag;
  record["rescue"] = rescue_diag;
  record["reasoning_rescue"] = reasoning_diag;
  record["code_file_rescue"] = code_file_rescue_diag;
  record["query_path_hint_rescue"] = query_path_hint_diag;
  record["code_counterpart_promotion"] = counterpart_diag;
  record["doc_bridge_rescue"] = doc_bridge_diag;
  record["auxiliary_acquisition"] = a_.acquisition_scanner
                                        ? a_.acquisition_scanner->trace_payload()
                                        : ordered_json{{"complete", false}, {"reason", "scanner_unavailable"}};
  const ordered_json universe_default = {
      {"listed_files", nullptr}, {"listing_reason", "scanner_unavailable"}, {"refused", ordered_json::object()}};
  std::optional<ordered_json> universe;
  // Asked only when this round has a scanner; otherwise, or when the stage returns nothing, the
  // default with null counts is recorded.
  if (a_.acquisition_scanner && a_.stages.code_rescue_universe) universe = a_.stages.code_rescue_universe();
  record["code_rescue_universe"] = universe ? *universe : universe_default;
  record["chain_tail_admission"] = chain_tail_diag;
  record["final_unique_file_backfill"] = backfill_diag;
  record["pipeline_file_samples"] = samples;
  // Must be tested before step 35 writes the record into extra_meta, since from then on the key is
  // present in any case.
  const bool caller_degrade_reason = a_.extra_meta && a_.extra_meta->is_object() && a_.extra_meta->contains("degrade_reason");
  // The caller's entries replace those recorded so far, while keys written by the following steps
  // replace the caller's in turn.
  if (a_.extra_meta && a_.extra_meta->is_object()) {
    for (auto it = a_.extra_meta->begin(); it != a_.extra_meta->end(); ++it) record[it.key()] = it.value();
  }

  // ---- 19. code unique-file page ----
  ordered_json unique_page_diag = disabled();
  if (code_mode) {
    // Done before the page cap, so the cap and the judges of steps 21 and 22 work on this page,
    // not on the raw list.
    auto [rows, diag] = materialize_code_unique_file_page(page.rows(), top_k, a_.query_root);
    page.apply("code_unique_file_page", rows);
    unique_page_diag = std::move(diag);
  }
  record["code_unique_file_page_pre_autocut"] = unique_page_diag;

  // ---- 20. the list before the page cap ----
  const Rows pre_autocut = page.rows();
  samples["pre_autocut"] = samples_of(pre_autocut);
  std::vector<std::string> pre_autocut_files;
  {
    std::set<std::string> seen;
    for (const SearchResult& row : pre_autocut)
      if (seen.insert(row.file_path).second) pre_autocut_files.push_back(row.file_path);
  }

  // ---- 21. document decision judge ----
  ordered_json doc_judge_diag = disabled();
  // Runs on the list before the page cap, so what it returns is still subject to that cap.
  if (doc_decision_judge_on && a_.stages.doc_decision_judge) {
    FinalizeStages::RowsAndDiag outcome;
    {
      perf::trace scope("doc_decision_judge");
      outcome = a_.stages.doc_decision_judge(page.rows());
    }
    page.apply("doc_decision_judge", outcome.first);
    doc_judge_diag = std::move(outcome.second);
  }
  record["doc_decision_judge"] = doc_judge_diag;

  // ---- 22. declared-unit judge ----
  ordered_json declared_diag = disabled();
  // The presence test guards the dereference below. Since header_judged is required here and
  // excluded in step 16, this judge and the document judge do not both run in one call.
  if (a_.declared_unit_visible && header_judged && !code_mode && a_.stages.declared_unit_judge) {
    FinalizeStages::RowsAndDiag outcome;
    {
      perf::trace scope("declared_unit_judge");
      outcome = a_.stages.declared_unit_judge(page.rows(), *a_.declared_unit_visible);
    }
    page.apply("declared_unit_judge", outcome.first);
    declared_diag = std::move(outcome.second);
  }
  record["declared_unit_judge"] = declared_diag;

  // ---- 23. page cap ----
  const std::int64_t before_autocut = static_cast<std::int64_t>(page.rows().size());
  // Starts at the full count, so the record shows 0 dropped if the hook is not called.
  std::int64_t autocut_kept = before_autocut;
  const kernel::FinalPagePolicy page_policy{
      .autocut_epsilon = search_config.autocut_epsilon,
      .min_results = top_k,
      .post_autocut =
          [&](const Rows& rows) {
            // The count is taken before recency runs, so only the cut itself is reported: 12 rows
            // before and 9 in the hook give 3 dropped.
            autocut_kept = static_cast<std::int64_t>(rows.size());
            return apply_recency(rows, "document_mtime");
          },
  };
  page.set_rows(kernel::final_page(page.rows(), top_k, page_policy).first);
  record["final_autocut"] = {{"min_results", top_k}, {"dropped", before_autocut - autocut_kept}};
  // Has to follow final_page, because the "document_mtime" arm runs inside its hook. The key is
  // absent when no recency arm ran.
  if (recency_diag_) record["recency"] = *recency_diag_;

  // ---- 24. reasoning source promotion ----
  ordered_json reasoning_promotion_diag = disabled();
  // Needs code mode and the heuristics switch but not apply_code_rescues, so it also runs in the
  // incremental scope.
  if (code_mode && heuristics && a_.stages.reasoning_source_promotion) {
    StageOutcome outcome = a_.stages.reasoning_source_promotion(page.rows());
    page.apply("reasoning_source_promotion", outcome.rows, outcome.placements);
    reasoning_promotion_diag = outcome.diag;
  }
  record["reasoning_source_promotion"] = reasoning_promotion_diag;

  // ---- 25. second code-file pass, query-named package counterparts ----
  if (code_rescues) {
    if (a_.stages.code_file_rescue) {
      // Hints for the second pass are the files the query named, limited to rescuable source files
      // of the requested type.
      std::vector<std::string> hints;
      for (const std::string& file : hint_files({PlacementKind::QUERY_NAMED}))
        if (code_paths::is_rescuable_code_source_path(file) && code_paths::path_matches_file_type(file, a_.file_type))
          hints.push_back(file);
      // Read before the second pass is applied, so the set holds just the files that the first
      // pass placed.
      const std::vector<std::string> first_pass_files = page.placed_files(std::string("code_file_rescue"));
      auto [outcome, annex] = a_.stages.code_file_rescue(
          {page.rows(), a_.all_candidates, hints, std::set<std::string>(first_pass_files.begin(), first_pass_files.end()),
           std::int64_t{1}, role_prior});
      // Merged before the record is written so that its annex_files covers both passes.
      annex_ = unique_concat(annex_, annex);
      // Replaces the entry from step 18, which knew only the first pass.
      record["code_file_rescue"] = merge_code_file_rescue(code_file_rescue_diag, outcome.diag, annex_);
      page.apply("code_file_rescue_second_pass", outcome.rows, outcome.placements);
    }
    ordered_json package_diag = disabled();
    if (a_.stages.query_package_counterpart) {
      StageOutcome outcome = a_.stages.query_package_counterpart(page.rows());
      page.apply("code_query_package_counterpart", outcome.rows, outcome.placements);
      package_diag = outcome.diag;
    }
    record["code_query_package_counterpart"] = package_diag;
  }

  // ---- 26-28. the terminal weak-tail gate ----
  samples["pre_tail"] = samples_of(page.page());
  snapshot("quality_gate_before", page.page(), {{"top_k", top_k}});
  // The last argument is true for document searches and false for code. The gate reads
  // page.rows(), while the snapshots on either side show page.page(), the visible part.
  auto [gated, dropped] = kernel::terminal_tail_page(a_.query, page.rows(), top_k, !code_mode);
  page.pass_terminal_gate(gated);
  // The number of protected results cannot exceed top_k, so it is cut to that for the record.
  record["tail_quality"] = {{"protected_results", std::min(result_filter::FINAL_AUTOCUT_PROTECTED_RESULTS, top_k)},
                            {"relative_floor_ratio", result_filter::TAIL_RELATIVE_SCORE_FLOOR_RATIO},
                            {"dropped", dropped}};
  snapshot("quality_gate_after", page.page(), {{"top_k", top_k}, {"dropped", dropped}});

  // ---- 29. code page evidence reorder ----
  std::vector<std::string> annex_admitted;
  // Only without a decision judge; where there is one, the same reorder waits as the fallback in
  // step 34.
  if (code_rescues && use_rerank && normal && !has_decision_judge) {
    auto [diag, admitted] = run_code_page_evidence_reorder();
    record["code_page_evidence_reorder"] = diag;
    // Handed to the relation closure in step 30, which otherwise receives an empty list.
    annex_admitted = std::move(admitted);
  } else {
    record["code_page_evidence_reorder"] = disabled();
  }

  // ---- 30. late code relation closure ----
  if (code_rescues) {
    std::vector<std::string> candidate_files;
    for (const CandidateChunk& candidate : a_.all_candidates) candidate_files.push_back(candidate.file_path);
    StageOutcome outcome;
    {
      perf::trace scope("code_late_relation_closure");
      // Gets the files of all candidates, not just those on the page, together with the admitted
      // annex files and the files the page protects.
      outcome = code_rescue::apply_late_code_relation_closure(page.rows(), a_.query, a_.query_root, top_k,
                                                              a_.file_type, annex_admitted, candidate_files,
                                                              page.protected_files());
    }
    ordered_json diag = outcome.diag;
    // The diagnostics are passed to publish_late as a named variable and recorded only afterwards,
    // so the record holds them as they stand after publication.
    page.publish_late("code_late_relation_closure", outcome.rows, diag, outcome.placements);
    record["code_late_relation_closure"] = diag;
  } else {
    record["code_late_relation_closure"] = disabled();
  }

  // ---- 31. head-reference neighbours and fill ----
  if (role_prior) {
    record["code_head_reference_fill"] = refused("query_issue_shaped");
  } else if (code_rescues) {
    const std::vector<std::string> admitted_sources = hint_files({PlacementKind::QUERY_NAMED, PlacementKind::INSERTED});
    Rows neighbor_rows;
    ordered_json neighbors_diag = disabled();
    const std::optional<std::string> model =
        use_rerank ? rerank::detail::resolve_rerank_model(a_.clients) : std::optional<std::string>();
    // Five conditions: keyword weights, a resolved model, cacheable scores for it, time left and
    // the stage itself. The model test must come before its dereference. If one fails,
    // neighbor_rows stays empty and the fill still runs.
    if (a_.relation_keyword_weights && model && rerank::rerank_scores_cacheable(*model) &&
        !deadline_passed(a_.deadline_s) && a_.stages.head_reference_neighbors) {
      perf::trace scope("code_head_reference_neighbors");
      // The stage receives scoring as a function, so it chooses which rows to judge, while the
      // client, the cache and the intent stay those of this search.
      const FinalizeStages::NeighborJudge judge_neighbors = [this](const Rows& rows) {
        std::vector<std::string> documents;
        documents.reserve(rows.size());
        for (const SearchResult& row : rows) documents.push_back(models::format_rerank_content(row));
        return chunk_level_score::small_rerank_scores(a_.query, documents, a_.clients, a_.rerank_cache, a_.intent,
                                                      "relation");
      };
      auto [rows, diag] = a_.stages.head_reference_neighbors(page.rows(), finalize_window,
                                                             *a_.relation_keyword_weights, judge_neighbors);
      neighbor_rows = std::move(rows);
      neighbors_diag = std::move(diag);
    }
    record["code_head_reference_neighbors"] = neighbors_diag;
    ordered_json fill_diag = disabled();
    if (a_.stages.head_reference_fill) {
      // Files that the hint rescue named or inserted lose their protection for this one stage, so
      // the fill may treat their seats as open. The change is made on a local copy.
      std::set<std::string> protected_files = page.protected_files();
      for (const std::string& file : admitted_sources) protected_files.erase(file);
      StageOutcome outcome;
      {
        perf::trace scope("code_head_reference_fill");
        outcome = a_.stages.head_reference_fill(page.rows(), finalize_window, protected_files, neighbor_rows);
      }
      fill_diag = outcome.diag;
      page.publish_late("code_head_reference_fill", outcome.rows, fill_diag, outcome.placements);
    }
    record["code_head_reference_fill"] = fill_diag;
  } else {
    record["code_head_reference_fill"] = disabled();
  }

  // ---- 32. code source tier order ----
  ordered_json tier_diag = role_prior_default();
  // Placed after the closure of step 30 so that the tier order also covers the rows which that
  // step placed.
  if (role_prior && a_.stages.code_source_tier_order) {
    StageOutcome outcome;
    {
      perf::trace scope("code_source_tier_order");
      outcome = a_.stages.code_source_tier_order(page.rows());
    }
    tier_diag = outcome.diag;
    page.publish_late("code_source_tier_order", outcome.rows, tier_diag, outcome.placements);
  }
  record["code_source_tier_order"] = tier_diag;

  // ---- 33. code localizer promotion ----
  ordered_json localizer_diag = disabled();
  // Runs only when localizer files were supplied, and receives the protected files so that it can
  // respect them.
  if (code_rescues && !a_.code_localizer_files.empty() && a_.stages.code_localizer_promotion) {
    StageOutcome outcome;
    {
      perf::trace scope("code_localizer_promotion");
      outcome = a_.stages.code_localizer_promotion(page.rows(), page.protected_files());
    }
    localizer_diag = outcome.diag;
    page.publish_late("code_localizer_promotion", outcome.rows, localizer_diag, outcome.placements);
  }
  record["code_localizer_promotion"] = localizer_diag;

  // ---- 34. code decision judge, with the evidence reorder as its fallback ----
  ordered_json judge_diag = disabled();
  if (code_rescues && (normal || fast) && has_decision_judge && a_.stages.code_decision_judge) {
    // The judge's candidates are the localizer files, then the annex of both code-file passes,
    // then, in fast mode, the files from before the page cap. Repeats are not removed here.
    std::vector<std::string> candidates = a_.code_localizer_files;
    candidates.insert(candidates.end(), annex_.begin(), annex_.end());
    if (fast) candidates.insert(candidates.end(), pre_autocut_files.begin(), pre_autocut_files.end());
    FinalizeStages::RowsAndDiag outcome;
    {
      perf::trace scope("code_decision_judge");
      outcome = a_.stages.code_decision_judge(page.rows(), candidates,
                                              normal ? std::optional<std::int64_t>(0) : std::nullopt);
    }
    // A result that is not an object becomes an empty one, which has no "scores" and so leads to
    // the fallback below in normal mode with reranking.
    judge_diag = outcome.second.is_object() ? outcome.second : ordered_json::object();
    page.publish_late("code_decision_judge", outcome.first, judge_diag);
    // Missing scores are taken as no verdict. The evidence reorder then runs in the judge's place,
    // and its diagnostics, with the judge's reason attached, replace the disabled entry from step
    // 29.
    if (normal && use_rerank && !judge_diag.contains("scores")) {
      ordered_json fallback = run_code_page_evidence_reorder().first;
      fallback["judge_fallback"] = judge_diag.contains("reason") ? judge_diag["reason"] : ordered_json(nullptr);
      record["code_page_evidence_reorder"] = fallback;
    }
  }
  record["code_decision_judge"] = judge_diag;

  // ---- 35. publication ----
  const Rows visible = page.page();
  samples["final"] = samples_of(visible);
  if (a_.stages.code_rescue_universe) {
    // Asked again because the rescues since step 18 may have changed the answer; an empty reply
    // keeps the earlier entry.
    if (std::optional<ordered_json> refreshed = a_.stages.code_rescue_universe()) record["code_rescue_universe"] = *refreshed;
  }
  if (capture_) {
    ordered_json late_sources = ordered_json::array();
    for (const page::PageDiff& diff : page.late_sources()) late_sources.push_back(diff.to_json());
    snapshot("page", visible, {{"top_k", top_k}, {"late_sources", late_sources}});
  }
  // The degrade list as it stands now: the round's scanner may have added to it.
  if (!caller_degrade_reason && a_.degrade_reasons) record["degrade_reason"] = *a_.degrade_reasons;
  // Step 18 stored a copy, so the samples added since then, "pre_autocut", "pre_tail" and "final",
  // reach the record only through this second assignment.
  record["pipeline_file_samples"] = samples;
  if (a_.extra_meta) {
    // The merge below needs an object, so any other value is discarded first. Entries of the
    // record then overwrite equal keys in the caller's object.
    if (!a_.extra_meta->is_object()) *a_.extra_meta = ordered_json::object();
    for (auto it = record.begin(); it != record.end(); ++it) (*a_.extra_meta)[it.key()] = it.value();
  }
  if (a_.emit_trace) {
    perf::add_trace_fields({{"noindex", record}});
    // This is the count from step 12, not the number of rows returned.
    perf::add_trace_fields({{"total_matches", total_matches}});
  }

  // ---- 36. the visible page ----
  return visible;
}

}  // namespace

Rows finalize_noindex_results(const FinalizeArgs& args) {
  // The rescue legs ask the search's universe through this round's own scanner.
  auto acquisition = code_paths::bind_code_rescue_acquisition(args.acquisition_scanner);
  // The run object is a temporary made for this one call. The named binding above is destroyed
  // only after run has returned, so it covers all stages.
  return FinalizeRun(args).run();
}

}  // namespace kavri::local_search::search
