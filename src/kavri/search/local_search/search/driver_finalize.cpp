// The first-round finalize the driver runs when no finalize stage is wired: the
// kernel's finalize head and final page, with the terminal weak-tail gate.

#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/kernel/kernel.h"
#include "kavri/search/local_search/search/driver.h"
#include "kavri/search/local_search/search/finalize.h"

namespace kavri::local_search::search {

Rows kernel_finalize(const FinalizeCall& call, const std::shared_ptr<clients::Clients>& clients) {
  const kernel::FinalizePolicy policy(kernel::FinalizePolicyInit{.model_w = NOINDEX_FINALIZE_BLEND_MODEL,
                                                                 .prerank_w = NOINDEX_FINALIZE_BLEND_PRERANK,
                                                                 .rrf_w = NOINDEX_FINALIZE_BLEND_RRF,
                                                                 .rerank_min_score = call.config.search.rerank_min_score});
  kernel::FinalizeSelectedOptions options;
  options.top_k = call.top_k;
  if (clients && clients->settings) options.rerank_cap = clients->settings->rerank_cap;
  options.use_rerank = call.use_rerank;
  options.clients = clients.get();
  options.rerank_cache = &call.rerank_cache;
  options.intent = call.intent;
  options.file_type = call.file_type;
  if (call.deadline_s) options.deadline_s = detail::deadline_of(call.deadline_s);
  const Rows top = kernel::finalize_selected(call.query, call.fused, policy, options);
  // min_results = top_k: the autocut never cuts into the page, the hard cap does.
  const kernel::FinalPagePolicy page_policy{.autocut_epsilon = call.config.search.autocut_epsilon,
                                            .min_results = call.top_k};
  auto [capped, counters] = kernel::final_page(top, call.top_k, page_policy);
  auto [page, tail_dropped] = kernel::terminal_tail_page(call.query, capped, call.top_k, !call.code_mode);
  nlohmann::ordered_json record = counters.to_json();
  record["tail_quality_dropped"] = tail_dropped;
  call.extra_meta["final_page"] = std::move(record);
  return page;
}

}  // namespace kavri::local_search::search
