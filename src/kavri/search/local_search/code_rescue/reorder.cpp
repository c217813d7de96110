// The frame of the code page evidence reorder and its first stage, page scoring:
// the gates, the model choice, one rerank batch over the page files from rank 4 on,
// and the file grades that every later stage reads.
#include "kavri/search/local_search/code_rescue/reorder.h"

#include <algorithm>

#include "kavri/llm/clients/clients.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_rescue {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.local_search.code_rescue");
  return log;
}

// Only the fields that hold on every exit are set here; the model and the scored counts are added
// once they are known.
Json reorder_diag() {
  Json diag = Json::object();
  diag["enabled"] = true;
  diag["fired"] = false;
  diag["reason"] = "not_attempted";
  diag["promoted_files"] = Json::array();
  diag["displaced_files"] = Json::array();
  return diag;
}

}  // namespace

namespace detail {

// A file without a grade counts as 0.0. The lookup uses find so that asking does not add an entry.
double ReorderState::score(const std::string& file) const {
  const auto found = file_score.find(file);
  return found == file_score.end() ? 0.0 : found->second;
}

// Only pointwise scores are mapped to the evidence axis; a listwise value passes through as it is.
double ReorderState::axis(double value) const { return pointwise ? rerank::evidence_axis(value, model) : value; }

}  // namespace detail

// Checks that there is a tail to reorder, grades the files behind the head in one batch, then
// hands the shared state to the annex, escalation, seating and finishing stages in that order. Any
// exit before those stages returns the input rows with a reason.
CodePageReorderOutcome apply_code_page_evidence_reorder(const std::vector<SearchResult>& results,
                                                        const std::vector<CandidateChunk>& all_candidates,
                                                        std::string_view query, const std::optional<fs::path>& query_root,
                                                        std::int64_t top_k, const std::optional<std::string>& intent,
                                                        clients::Clients& clients,
                                                        const CodePageReorderOptions& options) {
  detail::ReorderState state;
  state.diag = reorder_diag();
  // Moves the diagnostics out of the state, so its result has to be returned at once.
  auto pass_through = [&](std::string_view reason) {
    state.diag["reason"] = reason;
    return CodePageReorderOutcome{results, std::move(state.diag), {}};
  };
  if (top_k <= static_cast<std::int64_t>(state.target)) return pass_through("page_within_target");

  const std::shared_ptr<const config::Settings> settings = clients.settings;
  std::string model = settings ? rt::text::strip(settings->rerank_model) : std::string();
  // Missing settings also end here, because they leave the model empty; that is what makes the use
  // of settings below valid.
  if (model.empty()) return pass_through("no_rerank_model");
  state.primary_model = model;
  const std::string final_model = rt::text::strip(settings->final_rerank_model);
  // A listwise final model's batch scores cannot be compared across this pass's
  // batches, so only a pointwise one replaces the primary model.
  if (!final_model.empty() && final_model != model && rerank::rerank_scores_cacheable(final_model)) {
    model = final_model;
  }
  state.model = model;
  state.diag["rerank_model"] = model;

  state.query = std::string(query);
  state.query_root = query_root;
  state.top_k = top_k;
  state.deadline = options.deadline;

  // One display key per distinct row path for the whole call.
  std::map<std::string, std::string> keys;
  // The returned reference stays valid while later keys are added, because std::map does not move
  // its entries on insertion.
  auto key_of = [&](const std::string& file_path) -> const std::string& {
    auto found = keys.find(file_path);
    if (found == keys.end()) found = keys.emplace(file_path, display_key(file_path, query_root)).first;
    return found->second;
  };

  const std::size_t page_rows = std::min(results.size(), static_cast<std::size_t>(top_k));
  const std::vector<SearchResult> page(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(page_rows));
  const UniqueFileScan scan = scan_unique_files(page, static_cast<std::size_t>(top_k),
                                                [&](const SearchResult& row) { return key_of(row.file_path); });
  state.page_files = scan.unique_files;
  // Counts distinct files, not rows: a page longer than the target can still hold too few files
  // when several rows share one.
  if (state.page_files.size() <= state.target) return pass_through("no_page_tail");

  std::map<std::string, SearchResult> page_result_by_file;
  // Each file is represented by its first row on the page.
  for (const auto& [file, index] : scan.first_index_by_file) page_result_by_file.emplace(file, page[index]);
  state.query_owner_relation_hits =
      detail::code_page_query_owner_relation_hits(state.page_files, page_result_by_file, query_root, query);

  // Files in the head are left out of the batch, so score() gives 0.0 for them at this point.
  state.scored_files.assign(state.page_files.begin() + static_cast<std::ptrdiff_t>(state.head), state.page_files.end());
  for (const std::string& file : state.scored_files) state.first_result_by_file.emplace(file, page_result_by_file.at(file));

  // The share per file shrinks until the batch fits, but not below one. If the limit were 40, 17
  // files at 3 documents would need 51, so the share would drop to 2 and the batch to at most 34.
  std::int64_t docs_per_file = CODE_PAGE_EVIDENCE_REORDER_DOCS_PER_FILE;
  const auto scored_count = static_cast<std::int64_t>(state.scored_files.size());
  while (docs_per_file > 1 && scored_count * docs_per_file > CODE_PAGE_EVIDENCE_REORDER_MAX_DOCS) --docs_per_file;
  const auto docs_by_file = detail::code_page_evidence_docs(state.scored_files, state.first_result_by_file,
                                                            all_candidates, query_root, docs_per_file);
  std::vector<std::string> flat_docs;
  // Runs parallel to flat_docs, so the score at position i can be credited to the file that
  // supplied document i.
  std::vector<std::string> doc_owner;
  for (const auto& [file, docs] : docs_by_file) {
    for (const std::string& doc : docs) {
      flat_docs.push_back(doc);
      doc_owner.push_back(file);
    }
  }
  state.diag["scored_files"] = state.scored_files.size();
  state.diag["scored_docs"] = flat_docs.size();

  state.pointwise = rerank::rerank_scores_cacheable(model);
  state.page_rerank_query = rerank::build_rerank_query(std::string(query), intent);

  std::optional<std::vector<double>> raw;
  // An exception is logged and leaves raw unset, which turns a failed rerank into an unchanged
  // page instead of a failed search.
  rt::fail_open(
      [&] {
        clients::RerankOptions rerank_options;
        rerank_options.model = model;
        rerank_options.absolute_deadline = options.deadline;
        raw = detail::scores_by_index(clients.rerank(state.page_rerank_query, flat_docs, rerank_options),
                                      flat_docs.size());
      },
      [&] { logger().warning("Code page evidence rerank failed{}", rt::log::exception_text()); });
  if (!raw) return pass_through("api_error");

  const std::vector<double> axis = detail::model_axis(*raw, state.pointwise, model);
  for (std::size_t i = 0; i < axis.size(); ++i) {
    // A file is graded by its best document: 0.2, 0.7 and 0.4 give 0.7. The entry starts at 0.0,
    // so a negative score cannot pull a grade below that.
    double& grade = state.file_score[doc_owner[i]];
    grade = std::max(grade, axis[i]);
  }
  // The cascade's norms sit on the same probability axis as fresh pointwise scores;
  // a listwise batch is comparable only within itself.
  if (state.pointwise) {
    // Goes through all results, not just the page, so a row further down can still raise its
    // file's grade. It adds no files, since only those already graded are found.
    for (const SearchResult& row : results) {
      if (!row.rerank_norm) continue;
      const auto found = state.file_score.find(key_of(row.file_path));
      if (found != state.file_score.end()) found->second = std::max(found->second, *row.rerank_norm);
    }
  }

  state.protected_files = options.protected_files;
  state.override_exempt = options.override_exempt_files;
  // Collects the grades of the files between head and target that may be displaced; protected ones
  // are left out, so the protected set has to be in place first.
  for (std::size_t i = state.head; i < state.target; ++i) {
    if (state.protected_files.count(state.page_files[i]) == 0) {
      state.victim_scores.push_back(state.score(state.page_files[i]));
    }
  }
  state.tail_files.assign(state.page_files.begin() + static_cast<std::ptrdiff_t>(state.target), state.page_files.end());

  // The stages from here on pass their work along in the state, so the grades, victim scores and
  // tail must be set before the first of them runs.
  detail::build_annex_pool(state, options.annex_files, all_candidates);
  detail::escalate_and_score(state, clients);
  detail::seat_band(state);
  return detail::finish_reorder(state, results);
}

}  // namespace kavri::local_search::code_rescue
