// The pieces the lane driver composes: its skipped outcome, the controller's
// cache key and call, and the three per-state stages.
#include <algorithm>

#include "kavri/llm/llm_selector.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/text.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/search/local_search/evidence_state/evidence_state.h"
#include "kavri/search/local_search/kernel/kernel.h"
#include "kavri/store/llm_cache.h"

namespace kavri::local_search::evidence_state {

namespace {

// Each row is copied into its own shared object, so nothing done through the refs can change the
// caller's rows. Order is kept, and ref i stands for row i.
rerank::SearchResultRefs refs_of(const Rows& rows) {
  rerank::SearchResultRefs refs;
  refs.reserve(rows.size());
  for (const auto& row : rows) refs.push_back(std::make_shared<SearchResult>(row));
  return refs;
}

// Copies the referenced results back into plain rows, in the order of the refs. Each ref is
// dereferenced without a test, so the list must hold no null entry.
Rows rows_of(const rerank::SearchResultRefs& refs) {
  Rows rows;
  rows.reserve(refs.size());
  for (const auto& ref : refs) rows.push_back(*ref);
  return rows;
}

// Takes a point on the clock that Deadline uses, given as seconds since that clock's epoch, not a
// time span from now. A caller that passed a remaining time such as 5.0 would name a moment five
// seconds after the epoch. The cast drops any fraction smaller than one clock tick.
rt::deadline::Deadline monotonic_deadline(double deadline_s) {
  const auto since_epoch =
      std::chrono::duration_cast<rt::deadline::Deadline::clock::duration>(std::chrono::duration<double>(deadline_s));
  return rt::deadline::Deadline::at(rt::deadline::Deadline::clock::time_point(since_epoch));
}

}  // namespace

EvidenceStateOutcome empty_evidence_state_outcome(const std::string& reason, const Json& extra) {
  EvidenceStateOutcome outcome;
  outcome.meta = Json{{"enabled", true},
                      {"version", EVIDENCE_STATE_VERSION},
                      {"status", "skipped"},
                      {"skip_reason", reason},
                      {"selected_candidates", 0}};
  // The extras are written last, so an entry whose key matches a default, for instance "status" or
  // "selected_candidates", replaces it. Other keys are simply added.
  for (const auto& [key, value] : extra.items()) outcome.meta[key] = value;
  return outcome;
}

// Yields no key when the clients, their settings, the model URL or the model name is missing,
// because an answer could not then be tied to the model that gave it. Callers must handle the
// empty optional as a state without a cache key.
std::optional<std::string> evidence_state_cache_key(const std::string& query, const std::string& prompt,
                                                    const clients::Clients* clients) {
  if (clients == nullptr || !clients->settings) return std::nullopt;
  const config::Settings& settings = *clients->settings;
  if (settings.llm_url.empty() || settings.llm_model.empty()) return std::nullopt;
  // URL, model and extra body all enter the identity, so changing one of them leads to a different
  // key input and does not reuse an answer stored under the old settings.
  const std::string model_identity = settings.llm_url + "|" + settings.llm_model + "|extra_body=" +
                                     settings.llm_extra_body;
  // Whatever shapes the answer besides the query is folded in here: version, beam width, user
  // prompt and system prompt. The prompts enter as digests, which keeps the context short however
  // long they are, while an edit to either text still changes the key.
  const std::string context = "version=" + std::string(EVIDENCE_STATE_VERSION) +
                              "|beam=" + std::to_string(EVIDENCE_STATE_BEAM_WIDTH) +
                              "|prompt_sha256=" + rt::digest::sha256_hex(prompt) +
                              "|system_sha256=" + rt::digest::sha256_hex(EVIDENCE_STATE_SYSTEM_PROMPT);
  return llm_cache::expansion_cache_key("ultra_evidence_state_v1", query, model_identity, {{"ctx", context}});
}

std::string generate_evidence_state_raw(clients::Clients& clients, const std::string& prompt, double timeout_s) {
  clients::GenerateOptions options;
  options.system_prompt = std::string(EVIDENCE_STATE_SYSTEM_PROMPT);
  options.timeout = timeout_s;
  options.max_retries = 0;  // one attempt: the lane's budget has no room for a second
  // The sampling arguments are optional. When the settings yield none, the field keeps the default
  // of GenerateOptions.
  if (auto sampling = llm_selector::llm_selector_sampling_kwargs(clients.settings.get())) {
    options.sampling_kwargs = std::move(*sampling);
  }
  return clients.llm_generate(prompt, EVIDENCE_STATE_MAX_TOKENS, options);
}

std::vector<CandidateChunk> materialize_evidence_state_candidates(const EvidenceStateSource& source,
                                                                  const std::vector<RgMatch>& raw_matches,
                                                                  const std::vector<std::string>& keywords,
                                                                  const std::string& target) {
  // The target is normalized as a keyword and lowercased before it becomes the one weighted entry,
  // with weight 1.0. The other keywords still go to build_chunks, but without an entry in this
  // list.
  const types::NamedList<double> weights{{rt::text::lower(rg_contract::normalize_rg_keyword(target)), 1.0}};
  return source.build_chunks(raw_matches, keywords, EVIDENCE_STATE_MAX_FILES, EVIDENCE_STATE_MAX_CHUNKS, weights);
}

// Scores the rows against the query combined with the evidence state. The flag in the returned
// pair is the reranker's own completeness report, so a caller has to read it before relying on the
// scores.
std::pair<Rows, bool> rerank_evidence_state_candidates(const std::string& query, const EvidenceState& state,
                                                       const Rows& results,
                                                       const std::shared_ptr<clients::Clients>& clients,
                                                       rerank::RerankCache* rerank_cache, double deadline_s) {
  // The worker may outlive the driver's wait: it scores on transports of its own.
  std::shared_ptr<clients::Clients> fork = clients ? clients->fork_for_stage() : nullptr;
  // Closes the forked clients on each way out, including an exception from the rerank call. It
  // refers to the fork by reference and is declared after it, so it is destroyed first, while the
  // fork still exists. Null clients give a null fork, which is skipped here and handed on as a
  // null pointer.
  struct Close {
    std::shared_ptr<clients::Clients>& fork;
    ~Close() {
      if (fork) fork->close();
    }
  } close{fork};
  rerank::RemoteRerankOptions options;
  options.source = "evidence_state";
  options.require_complete_scores = true;
  // An absolute point in time is passed on, so time already spent before this call counts against
  // the budget.
  options.absolute_deadline = monotonic_deadline(deadline_s);
  auto [scored, complete] = rerank::remote_rerank(build_evidence_state_query(query, state), refs_of(results),
                                                  fork.get(), results.size(), rerank_cache, std::nullopt, options);
  return {rows_of(scored), complete};
}

std::pair<Rows, Json> finalize_evidence_state_candidates(const std::string& state_query, const Rows& results,
                                                         const config::Config& config,
                                                         const std::shared_ptr<clients::Clients>& clients,
                                                         rerank::RerankCache* rerank_cache, bool code_mode) {
  // The strict rerank produced every score; seeded, the finalize rerank reuses
  // them, so a failed second request can never become a lexical admission.
  rerank::seed_rerank_cache_from_results(state_query, refs_of(results), clients.get(), rerank_cache);
  // The row count serves as both top_k and rerank_cap below, so neither limit can cut a row. With
  // 7 rows both are 7, and a row that goes missing was removed by the policy.
  const auto n = static_cast<std::int64_t>(results.size());
  // The prerank and RRF weights are zero, so only the model weight counts in the blend, and the
  // configured minimum rerank score is handed over as the floor.
  const kernel::FinalizePolicy policy(kernel::FinalizePolicyInit{
      .model_w = 1.0, .prerank_w = 0.0, .rrf_w = 0.0, .rerank_min_score = config.search.rerank_min_score});
  kernel::FinalizeSelectedOptions options;
  options.top_k = n;
  options.rerank_cap = n;
  options.use_rerank = true;
  options.clients = clients.get();
  options.rerank_cache = rerank_cache;
  options.trace_name = "evidence_state_finalize";
  options.trace_key = "evidence_state_finalize";
  const Rows finalized = kernel::finalize_selected(state_query, results, policy, options);
  // When no row survives, final_page is not run, so the counters are written out by hand: every
  // input row counts as dropped, and the later cuts report zero.
  if (finalized.empty()) {
    return {Rows{}, Json{{"min_results", 0},
                         {"dropped", n},
                         {"autocut_dropped", 0},
                         {"post_autocut_dropped", 0},
                         {"cap_dropped", 0}}};
  }
  const auto kept = static_cast<std::int64_t>(finalized.size());
  // The minimum is capped by the number of rows kept, so the page is not asked for more rows than
  // exist: with one row left it is at most 1. Raw evidence with a low rerank score is allowed
  // through the tail check only outside code mode.
  const kernel::FinalPagePolicy page_policy{.autocut_epsilon = config.search.autocut_epsilon,
                                            .min_results = std::min(EVIDENCE_STATE_MAX_PER_STATE, kept),
                                            .tail_quality_query = state_query,
                                            .tail_quality_allow_raw_evidence_with_low_rerank = !code_mode};
  auto [page, counters] = kernel::final_page(finalized, kept, page_policy);
  return {std::move(page), counters.to_json()};
}

}  // namespace kavri::local_search::evidence_state
