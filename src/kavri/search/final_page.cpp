// The final page of one root: the pipeline's candidate window becomes the page the
// request publishes, on the "final-page" stage worker.

#include <filesystem>

#include "kavri/rt/text.h"
#include "kavri/search/entry.h"

namespace kavri::search {

namespace {

// The window is reordered only for a normal, non-code request with no separate candidate count, a
// policy that allows it and a final rerank model whose name is not blank. Fewer than two rows have
// no order to change, so no model call is spent on them.
bool orders_final_window(const FinalPageValues& v, std::size_t row_count) {
  const config::SearchConfig& search = v.config->search;
  return v.mode == "normal" && !v.result_candidate_top_k && search.query_policy().order_final_window &&
         !search.code_mode && v.settings->has_rerank() &&
         !rt::text::strip(v.settings->effective_final_rerank_model()).empty() && row_count >= 2;
}

}  // namespace

std::vector<SearchResult> build_final_page(FinalPageValues v, FinalPageOutputs& outputs,
                                           const SearchDependencies& deps) {
  const std::string project_name = std::filesystem::path(v.abs_path).filename().string();
  std::vector<SearchResult> rows = std::move(v.page_input);
  // Finalization works on the rows in place and runs first, so the recency arm and the reranker
  // both see finalized rows.
  finalize_results(rows, v.intent, v.abs_path, project_name, deps.context_loader());

  // The arm observes (or applies) recency on the rows and reports what it did.
  if (v.final_recency_context && deps.recency.apply_local_recency) {
    outputs.recency_diagnostics = deps.recency.apply_local_recency(rows, v.recency_root, *v.final_recency_context);
  }

  if (orders_final_window(v, rows.size())) {
    // Reordering covers the whole window before the cut below, so a row from beneath the page
    // boundary can still move onto the page.
    auto [ordered, meta] =
        deps.final_rerank_window
            ? deps.final_rerank_window(v.query, rows, *v.settings, v.clients.get(), v.intent, v.deadline_s,
                                       v.result_top_k)
            : final_rerank_candidate_window(v.query, rows, *v.settings, v.clients.get(), v.intent, v.deadline_s,
                                            v.result_top_k);
    rows = std::move(ordered);
    outputs.rerank_meta = std::move(meta);
  }

  // A negative result_top_k counts as 0. With result_top_k 10 and 30 rows, the page takes 10 and
  // 20 are left for the tail; with 6 rows the min keeps the end iterator in range.
  const auto cut = static_cast<std::size_t>(std::max<std::int64_t>(0, v.result_top_k));
  std::vector<SearchResult> page(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min(cut, rows.size())));

  // When a candidate count is set, the rows keep the scores they have and candidate_tail is not
  // touched here.
  if (!v.result_candidate_top_k) {
    page = publish_fused_scores(page);
    if (rows.size() > cut) {
      const std::vector<SearchResult> rest(rows.begin() + static_cast<std::ptrdiff_t>(cut), rows.end());
      outputs.candidate_tail.clear();
      for (SearchResult& row : publish_fused_scores(rest)) {
        // Rows whose published score is zero or negative do not enter the tail.
        if (row.score > 0.0) outputs.candidate_tail.push_back(std::move(row));
      }
    }
  }

  const config::SearchConfig& search = v.config->search;
  // Code retrieval is never probed: correct top rows score in the same band as junk.
  if ((v.mode == "normal" || v.mode == "ultra") && !search.code_mode && v.settings->has_rerank()) {
    outputs.noanswer_meta = deps.noanswer_probe
                                ? deps.noanswer_probe(v.query, page, *v.settings, v.clients.get(), v.deadline_s)
                                : noanswer_probe(v.query, page, *v.settings, v.clients.get(), v.deadline_s);
    const auto& meta = outputs.noanswer_meta;
    // Only a boolean true under "fired" empties the result. No metadata, a non-object, a missing
    // key or a value of another type all leave the page standing.
    if (meta && meta->is_object() && meta->contains("fired") && (*meta)["fired"].is_boolean() &&
        (*meta)["fired"].get<bool>()) {
      // The tail is emptied together with the page, so a "no answer" verdict leaves no rows in
      // either place; noanswer_meta stays for the caller.
      outputs.candidate_tail.clear();
      return {};
    }
  }

  if (!deps.materialize_fenced_return_units) return page;
  return deps.materialize_fenced_return_units(page, v.path,
                                              v.materialize_fenced_blocks && search.noindex_preserve_fenced_blocks,
                                              v.config->index.max_file_size);
}

}  // namespace kavri::search
