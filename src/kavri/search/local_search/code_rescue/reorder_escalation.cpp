// Escalation of the reorder: tail files that do not yet beat the weakest band file
// by the margin, and the annex candidates, are scored again on whole-file windows
// (plus an anchor window and a direct-caller card for annex files) in one batch.
// A distinct final model first has the primary model screen the batch down to 32
// documents. Scores only ever raise a file's grade; the page order is untouched.
#include <algorithm>
#include <numeric>

#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_rescue/reorder.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_rescue::detail {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.local_search.code_rescue");
  return log;
}

// The documents of one file in sending order. budget_cost leaves out an anchor window sent as a
// document of its own: an anchor plus two content windows makes three documents at a cost of 2.
struct AnnexDocs {
  std::vector<std::string> windows;
  std::optional<std::size_t> anchor_index;
  std::int64_t budget_cost = 0;
};

// The scoring documents of one annex file: its content windows (merged beside a
// relation card when it has one) and at most one free anchor window.
AnnexDocs annex_evidence_windows(ReorderState& state, const std::string& file_path, const fs::path& file_abs,
                                 const std::vector<std::string>& query_terms, std::int64_t max_windows) {
  if (max_windows <= 0) return {};
  // A lasting empty list lets the conditional below yield a reference on both branches, so no
  // candidate list is copied.
  static const std::vector<const CandidateChunk*> no_chunks;
  const auto chunks = state.candidate_chunks_by_file.find(file_path);
  const std::vector<std::string> anchor_windows = candidate_anchor_context_windows(
      file_abs, file_path, chunks != state.candidate_chunks_by_file.end() ? chunks->second : no_chunks,
      std::min<std::int64_t>(1, max_windows));
  // The file is noted once, whether its anchor window ends up as a separate document or inside
  // another one. The list only feeds the diagnostics.
  if (!anchor_windows.empty() &&
      std::find(state.annex_anchor_evidence_files.begin(), state.annex_anchor_evidence_files.end(), file_path) ==
          state.annex_anchor_evidence_files.end()) {
    state.annex_anchor_evidence_files.push_back(file_path);
  }
  const std::vector<std::string> content_windows =
      keyword_evidence_windows(file_abs, file_path, query_terms, max_windows);
  const RelationCard* relation = find_card(state.annex_relation_docs, file_path);

  std::vector<std::string> base_docs;
  std::optional<std::size_t> anchor_base_index;
  // Without a card each content window stays a document of its own. An anchor window identical to
  // one of them reuses that document instead of being sent twice.
  if (relation == nullptr) {
    base_docs = content_windows;
    if (!anchor_windows.empty()) {
      const auto same = std::find(content_windows.begin(), content_windows.end(), anchor_windows.front());
      if (same != content_windows.end()) anchor_base_index = static_cast<std::size_t>(same - content_windows.begin());
    }
  } else if (!content_windows.empty()) {
    // Beside a card, all content windows merge into one document. With max_windows 2 and two
    // windows found, that makes card plus content, cost 2, where separate documents would cost 3.
    const std::string merged_content = rt::text::join("\n\n", content_windows);
    // With a single slot left, card and content must share one document, or the file would overrun
    // the remaining budget.
    if (max_windows == 1) {
      base_docs = {relation->text + "\n\n" + merged_content};
      if (!anchor_windows.empty()) anchor_base_index = 0;
    } else {
      base_docs = {relation->text, merged_content};
      // Provisional: it names the document that could hold the anchor. The text search below
      // decides whether it really does.
      if (!anchor_windows.empty()) anchor_base_index = 1;
    }
  } else {
    base_docs = {relation->text};
  }
  AnnexDocs out;
  out.budget_cost = static_cast<std::int64_t>(base_docs.size());
  if (anchor_windows.empty()) {
    out.windows = std::move(base_docs);
    return out;
  }
  // The anchor's text is already part of what will be sent, so that document is flagged as the
  // anchor and no extra one is added.
  if (anchor_base_index && rt::text::join("\n\n", base_docs).find(anchor_windows.front()) != std::string::npos) {
    out.windows = std::move(base_docs);
    out.anchor_index = anchor_base_index;
    return out;
  }
  // An anchor not covered by the content goes first as an extra document. budget_cost was fixed
  // before this, which is what makes it free.
  out.windows = {anchor_windows.front()};
  out.windows.insert(out.windows.end(), base_docs.begin(), base_docs.end());
  out.anchor_index = 0;
  return out;
}

// Three parallel lists: position i holds a document, the file it speaks for and its anchor flag.
// Append through add, so that they stay in step.
struct Batch {
  std::vector<std::string> docs;
  std::vector<std::string> owner;
  std::vector<bool> anchor;

  void add(const std::string& doc, const std::string& file, bool is_anchor) {
    docs.push_back(doc);
    owner.push_back(file);
    anchor.push_back(is_anchor);
  }
};

// Each file may take up to two charged documents, so a budget of 20 covers at least ten files and
// one of 40 at least twenty. Files reached after the budget is spent send nothing and gain no
// grade here. Lane order is therefore a priority.
void add_annex_lane(ReorderState& state, Batch& batch, const std::vector<AnnexEntry>& lane, std::int64_t budget,
                    const std::vector<std::string>& query_terms) {
  for (const auto& [file, abs] : lane) {
    if (budget <= 0) break;
    const AnnexDocs docs = annex_evidence_windows(
        state, file, abs, query_terms, std::min<std::int64_t>(CODE_PAGE_EVIDENCE_ANNEX_WINDOWS_PER_FILE, budget));
    budget -= docs.budget_cost;
    // An empty anchor_index equals no position, so a file without an anchor flags none of its
    // documents.
    for (std::size_t p = 0; p < docs.windows.size(); ++p) batch.add(docs.windows[p], file, docs.anchor_index == p);
  }
}

// Cuts the batch to what the final model will read. The batch is replaced only after the rerank
// has succeeded, so a failed request leaves it whole for the final model. The screening scores
// choose documents and are then dropped; they never become grades.
void screen_batch(ReorderState& state, clients::Clients& clients, Batch& batch, std::size_t anchor_doc_count) {
  clients::RerankOptions options;
  options.model = state.primary_model;
  options.absolute_deadline = state.deadline;
  const std::vector<double> screen_scores =
      scores_by_index(clients.rerank(state.page_rerank_query, batch.docs, options), batch.docs.size());
  const std::size_t final_cap = CODE_PAGE_EVIDENCE_ESCALATION_FINAL_WINDOWS;
  std::vector<std::size_t> reserved;
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < batch.docs.size(); ++i) {
    // Anchor documents are kept whatever their screening score. Any beyond the cap compete with
    // the rest: 5 anchors and 80 other documents keep the 5 anchors and the best 27 others.
    if (batch.anchor[i] && reserved.size() < final_cap) {
      reserved.push_back(i);
    } else {
      others.push_back(i);
    }
  }
  std::stable_sort(others.begin(), others.end(),
                   [&](std::size_t a, std::size_t b) { return screen_scores[a] > screen_scores[b]; });
  // The comparison guards the unsigned subtraction and leaves no seats for others once anchors
  // fill the cap.
  others.resize(std::min(others.size(), final_cap > reserved.size() ? final_cap - reserved.size() : 0));
  std::vector<std::size_t> keep = reserved;
  keep.insert(keep.end(), others.begin(), others.end());
  // Back to batch order, so the documents of one file stand together again and tail files precede
  // annex files.
  std::sort(keep.begin(), keep.end());
  Batch kept;
  for (const std::size_t i : keep) kept.add(batch.docs[i], batch.owner[i], batch.anchor[i]);
  batch = std::move(kept);
  state.diag["escalation_docs_final"] = batch.docs.size();
  if (anchor_doc_count > 0) {
    state.diag["escalation_anchor_docs_final"] = std::count(batch.anchor.begin(), batch.anchor.end(), true);
  }
}

// Scores the batch with the final model and folds the result into the grades. Everything that can
// fail in the request or in the index mapping happens before the first grade changes, so a failed
// call leaves file_score as it was.
void score_batch(ReorderState& state, clients::Clients& clients, const Batch& batch) {
  clients::RerankOptions options;
  options.model = state.model;
  options.absolute_deadline = state.deadline;
  const std::vector<double> escalation_raw =
      scores_by_index(clients.rerank(state.page_rerank_query, batch.docs, options), batch.docs.size());
  const std::vector<double> escalation_axis = model_axis(escalation_raw, state.pointwise, state.model);
  for (std::size_t i = 0; i < batch.docs.size(); ++i) {
    // A file graded for the first time starts at 0.0. Its grade becomes the best of its documents,
    // so a weak window cannot pull down a strong one or an earlier page score.
    double& grade = state.file_score[batch.owner[i]];
    grade = std::max(grade, escalation_axis[i]);
  }
  std::set<std::string> annex_paths;
  for (const AnnexEntry& entry : state.annex_pool) annex_paths.insert(entry.first);
  for (const AnnexEntry& entry : state.annex_reject_lane) annex_paths.insert(entry.first);
  // Raw scores before any normalization, for the diagnostics alone. The vector keeps files in
  // order of first appearance, and tail files are left out.
  std::vector<std::pair<std::string, double>> annex_raw_scores;
  for (std::size_t i = 0; i < batch.docs.size(); ++i) {
    if (annex_paths.count(batch.owner[i]) == 0) continue;
    auto found = std::find_if(annex_raw_scores.begin(), annex_raw_scores.end(),
                              [&](const auto& entry) { return entry.first == batch.owner[i]; });
    if (found == annex_raw_scores.end()) {
      annex_raw_scores.emplace_back(batch.owner[i], 0.0);
      found = annex_raw_scores.end() - 1;
    }
    found->second = std::max(found->second, escalation_raw[i]);
  }
  if (!annex_raw_scores.empty()) {
    Json raw = Json::object();
    for (const auto& [file, value] : annex_raw_scores) raw[file] = rt::pyfmt::py_round(value, 4);
    state.diag["annex_scores_raw"] = std::move(raw);
  }
}

}  // namespace

// Each score is placed by the record's own index, so the records may arrive in any order. The
// range check throws before anything is returned, so no caller works with a partly mapped reply.
std::vector<double> scores_by_index(const std::vector<clients::RerankResult>& records, std::size_t count) {
  std::vector<double> scores(count, 0.0);
  for (const clients::RerankResult& record : records) {
    if (record.index < 0 || static_cast<std::size_t>(record.index) >= count) {
      throw rt::IndexError("rerank record index " + std::to_string(record.index) + " is outside a batch of " +
                           std::to_string(count) + " documents");
    }
    scores[static_cast<std::size_t>(record.index)] = record.relevance_score;
  }
  return scores;
}

// Listwise scores mean something only relative to their own batch. Under min-max, raw values 2, 5
// and 8 become 0, 0.5 and 1, so a score depends on what else was in the batch.
std::vector<double> model_axis(const std::vector<double>& raw, bool pointwise, const std::string& model) {
  if (pointwise) return raw;
  const std::vector<std::optional<double>> normalized =
      rerank::normalize_rerank_pool(std::vector<std::optional<double>>(raw.begin(), raw.end()), model);
  std::vector<double> out;
  out.reserve(normalized.size());
  for (const std::optional<double>& value : normalized) out.push_back(value.value_or(0.0));
  return out;
}

// Needs the page scores and the pool from build_annex_pool. Testing the pool alone is enough,
// since the first ranked candidate always takes a pool seat and an empty pool means an empty lane.
// When the stage is skipped, the summaries at the end are still written.
void escalate_and_score(ReorderState& state, clients::Clients& clients) {
  if ((!state.victim_scores.empty() || !state.annex_pool.empty()) && state.query_root) {
    const std::vector<std::string> query_terms = code_paths::code_file_rescue_query_terms(state.query);

    std::vector<AnnexEntry> eligible;
    if (!state.victim_scores.empty()) {
      const double weakest = *std::min_element(state.victim_scores.begin(), state.victim_scores.end());
      // The bar lies one margin above the weakest band file on the axis. With that file at 0.40, a
      // tail file at 0.43 is scored again, while one at 0.50 already clears the bar and needs no
      // more evidence.
      const double promotion_bar = state.axis(weakest) + CODE_PAGE_EVIDENCE_REORDER_MARGIN;
      for (const std::string& file : state.tail_files) {
        if (state.axis_of(file) > promotion_bar) continue;
        const std::optional<fs::path> abs =
            paths::resolve_match_file(state.first_result_by_file.at(file).file_path, *state.query_root);
        if (abs) eligible.emplace_back(file, *abs);
      }
      // Best first, because the rank decides how many windows a file gets below.
      std::stable_sort(eligible.begin(), eligible.end(), [&](const AnnexEntry& a, const AnnexEntry& b) {
        return state.score(a.first) > state.score(b.first);
      });
    }

    Batch batch;
    std::int64_t window_budget = CODE_PAGE_EVIDENCE_WINDOW_BUDGET;
    for (std::size_t rank = 0; rank < eligible.size(); ++rank) {
      if (window_budget <= 0) break;
      // The leading file may use up to 48 windows and is not charged for them. The others share 40
      // at no more than 8 each, so five files that use their full share exhaust the budget and
      // later ones keep their page score.
      const std::int64_t allowance =
          rank == 0 ? CODE_PAGE_EVIDENCE_FULL_SCAN_WINDOWS : std::min(CODE_PAGE_EVIDENCE_BLIND_WINDOWS, window_budget);
      const auto& [file, abs] = eligible[rank];
      const std::vector<std::string> windows = keyword_evidence_windows(abs, file, query_terms, allowance);
      if (rank > 0) window_budget -= static_cast<std::int64_t>(windows.size());
      for (const std::string& window : windows) batch.add(window, file, false);
    }
    // Pool and lane draw on budgets of their own, so neither the tail files nor each other's
    // documents can crowd them out.
    add_annex_lane(state, batch, state.annex_pool, CODE_PAGE_EVIDENCE_ANNEX_WINDOWS, query_terms);
    add_annex_lane(state, batch, state.annex_reject_lane, CODE_PAGE_EVIDENCE_ANNEX_REJECT_LANE_WINDOWS, query_terms);

    if (!state.annex_anchor_evidence_files.empty()) state.diag["annex_anchor_evidence"] = state.annex_anchor_evidence_files;
    state.diag["escalation_docs"] = batch.docs.size();
    const auto anchor_doc_count = static_cast<std::size_t>(std::count(batch.anchor.begin(), batch.anchor.end(), true));
    if (anchor_doc_count > 0) state.diag["escalation_anchor_docs"] = anchor_doc_count;

    // When one model does both jobs, screening would only score the same documents twice, so the
    // full batch goes straight to scoring.
    if (!batch.docs.empty() && state.model != state.primary_model) {
      rt::fail_open([&] { screen_batch(state, clients, batch, anchor_doc_count); },
                    [&] {
                      logger().warning("Escalation screen rerank failed; final model scores the full batch{}",
                                       rt::log::exception_text());
                    });
    }
    if (!batch.docs.empty()) {
      rt::fail_open([&] { score_batch(state, clients, batch); },
                    [&] {
                      logger().warning("Code page evidence escalation rerank failed{}", rt::log::exception_text());
                      // The grades from page scoring stay in force, and an annex file without a
                      // grade counts as 0.0 in the later stages.
                      state.diag["escalation_error"] = true;
                    });
    }
  }

  Json file_scores = Json::object();
  // Rounding touches the diagnostics only; the seating stages compare the unrounded grades in
  // file_score.
  for (const std::string& file : state.scored_files) file_scores[file] = rt::pyfmt::py_round(state.score(file), 4);
  state.diag["file_scores"] = std::move(file_scores);
  if (!state.annex_pool.empty() || !state.annex_reject_lane.empty()) {
    Json annex_scores = Json::object();
    for (const auto* lane : {&state.annex_pool, &state.annex_reject_lane}) {
      // Unscored candidates are listed too, with 0.0, so the summary covers both lanes in full.
      for (const AnnexEntry& entry : *lane) annex_scores[entry.first] = rt::pyfmt::py_round(state.score(entry.first), 4);
    }
    state.diag["annex_scores"] = std::move(annex_scores);
  }
}

}  // namespace kavri::local_search::code_rescue::detail
