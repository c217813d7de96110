// The last ordering step a rerank model applies to a search's admitted candidate
// window. Order-only: final-sort scores never become a row's score.
#include <algorithm>
#include <set>

#include "kavri/llm/rerank/guard.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::rerank {
namespace {

// The function-local static builds the logger on first use, so no other static object's start-up
// order matters.
const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.rerank");
  return log;
}

// The answer's indices when they are exactly the positions 0..n-1, each once.
std::optional<std::vector<std::size_t>> permutation_of(const std::vector<clients::RerankResult>& ranked,
                                                       std::size_t n) {
  // The length, range and repeat checks together prove a permutation: n in-range indices without a
  // repeat must cover every position. For n = 3, the answer 2, 0, 2 is rejected at its second 2.
  if (ranked.size() != n) return std::nullopt;
  std::vector<bool> seen(n, false);
  std::vector<std::size_t> out;
  out.reserve(n);
  for (const auto& item : ranked) {
    if (item.index < 0 || static_cast<std::size_t>(item.index) >= n) return std::nullopt;
    const auto pos = static_cast<std::size_t>(item.index);
    if (seen[pos]) return std::nullopt;
    seen[pos] = true;
    out.push_back(pos);
  }
  return out;
}

// A negative index is dropped and a repeated one keeps its last score. There is no upper bound
// check here, so callers check the range first.
std::map<std::size_t, double> scores_by_position(const std::vector<clients::RerankResult>& ranked) {
  std::map<std::size_t, double> scores;
  for (const auto& item : ranked)
    if (item.index >= 0) scores[static_cast<std::size_t>(item.index)] = item.relevance_score;
  return scores;
}

// The cut counts code points rather than bytes, so it can't split a multi-byte character.
std::string evidence_text(const SearchResult& row) {
  return rt::text::cp_prefix(format_rerank_content(row), QWEN3_CHAIN_EVIDENCE_MAX_CHARS);
}

// The result shares the records instead of copying them, which keeps row identity intact. A
// position outside the list throws from at().
SearchResultRefs rows_at(const SearchResultRefs& rows, const std::vector<std::size_t>& positions) {
  SearchResultRefs out;
  out.reserve(positions.size());
  for (std::size_t pos : positions) out.push_back(rows.at(pos));
  return out;
}

}  // namespace

std::pair<SearchResultRefs, nlohmann::ordered_json> final_rerank_results(const std::string& query,
                                                                         const SearchResultRefs& results,
                                                                         clients::Clients* clients,
                                                                         const FinalRerankOptions& options) {
  // Missing clients or settings leave both model names empty, which ends below in
  // "model_unavailable" with the rows unchanged.
  const auto settings = clients ? clients->settings : nullptr;
  const std::string configured = settings ? rt::text::strip(settings->final_rerank_model) : "";
  const std::string primary = settings ? rt::text::strip(settings->rerank_model) : "";
  const std::string effective = configured.empty() ? primary : configured;
  const std::size_t n = results.size();

  nlohmann::ordered_json diag = nlohmann::ordered_json::object();
  diag["enabled"] = !effective.empty();
  diag["model"] = effective;
  diag["input_count"] = n;
  if (effective.empty()) {
    diag["reason"] = "model_unavailable";
    return {results, diag};
  }

  if (configured.empty()) {
    // No final model: re-sort by the primary model. The rows' carried scores are
    // seeded into a cache private to this call, so a pointwise model only scores
    // rows without a usable carried score; the request's shared cache is left alone.
    RerankCache own;
    const std::size_t seeded = seed_rerank_cache_from_results(query, results, clients, &own, options.intent);
    RemoteRerankOptions complete;
    // A partly scored window counts as not run, so the pipeline's order is never mixed with an
    // order built from only some of the scores.
    complete.require_complete_scores = true;
    // Passing n as top_k makes the whole window the reranked head, so no row is left behind it
    // unscored.
    auto [rows, api_ok] = remote_rerank(query, results, clients, n, &own, options.intent, complete);
    if (!api_ok) {
      diag["reason"] = "primary_scores_incomplete";
      return {results, diag};
    }
    if (!rerank_scores_cacheable(primary)) {
      diag["reason"] = "listwise_scores_refreshed";
    } else if (seeded == n) {
      diag["reason"] = "primary_scores_reused";
    } else if (seeded > 0) {
      diag["reason"] = "primary_scores_partially_reused";
    } else {
      diag["reason"] = "primary_scores_refreshed";
    }
    return {std::move(rows), diag};
  }

  // One row has no other order, so the model call is saved. The primary-model branch above returns
  // earlier and still rescores a single row.
  if (n < 2) {
    diag["reason"] = "insufficient_candidates";
    return {results, diag};
  }
  std::vector<std::string> documents;
  documents.reserve(n);
  // Documents follow the order of results, so index i in the answer means results[i].
  for (const auto& row : results) documents.push_back(format_rerank_content(*row));
  std::vector<clients::RerankResult> ranked;
  // A failed call returns false here, while a cancellation or interruption leaves the function as
  // an exception.
  const bool ok = detail::run_guarded(
      [&] {
        ranked = clients->final_rerank(build_rerank_query(query, options.intent), documents, std::nullopt,
                                       options.deadline_s);
      },
      [&] { logger().warning("Final rerank API call failed{}", rt::log::exception_text()); });
  if (!ok) {
    diag["reason"] = "api_error";
    return {results, diag};
  }
  const auto permutation = permutation_of(ranked, n);
  if (!permutation) {
    diag["reason"] = "invalid_permutation";
    return {results, diag};
  }
  diag["reason"] = "used";
  // From here on positions count into ordered, not results; mixing the two would pick the wrong
  // rows.
  SearchResultRefs ordered = order_final_window(results, *permutation, options.visible_top_k);

  // Gates of the chain-conditioned pass.
  const std::size_t visible = std::min(ordered.size(), options.visible_top_k.value_or(0));
  if (!options.chain_conditioned || !supports_chain_conditioned_pass(effective) || visible < 2)
    return {ordered, diag};
  const bool declared_units_only = std::all_of(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(visible),
                                               [](const SearchResultRef& row) { return row->judged_by_header; });
  if (declared_units_only) {
    // A page of declared units is composed by the decision judges.
    diag["chain_conditioned"] = {{"enabled", false}, {"reason", "declared_units"}};
    return {ordered, diag};
  }

  // The chain-conditioned pass: the question conditioned on the page's top row
  // lets the model rate a passage tied to the question only through an entity the
  // page already holds.
  const std::string evidence = evidence_text(*ordered[0]);
  nlohmann::ordered_json chain = nlohmann::ordered_json::object();
  chain["enabled"] = true;
  chain["input_count"] = n;
  chain["evidence_chars"] = rt::text::cp_len(evidence);
  // The documents are rebuilt in the new order so that the answer's indices are positions in
  // ordered; the earlier list would map scores to the wrong rows.
  std::vector<std::string> window_documents;
  window_documents.reserve(n);
  for (const auto& row : ordered) window_documents.push_back(format_rerank_content(*row));

  std::vector<clients::RerankResult> chain_answer;
  const bool chain_ok = detail::run_guarded(
      [&] {
        chain_answer = clients->final_rerank(detail::chain_conditioned_query(query, {evidence}), window_documents,
                                             std::nullopt, options.deadline_s);
      },
      [&] { logger().warning("Chain-conditioned final rerank API call failed{}", rt::log::exception_text()); });
  // A failure from here on costs only this pass: the first pass's order is returned, the outer
  // reason stays "used", and the failure is noted under "chain_conditioned".
  if (!chain_ok) {
    chain["reason"] = "api_error";
    diag["chain_conditioned"] = chain;
    return {ordered, diag};
  }
  const auto chain_order = permutation_of(chain_answer, n);
  if (!chain_order) {
    chain["reason"] = "invalid_permutation";
    diag["chain_conditioned"] = chain;
    return {ordered, diag};
  }
  chain["reason"] = "used";
  const auto chain_scores = scores_by_position(chain_answer);

  // The first pass's top row stays first; the other visible rows take the
  // conditioned order.
  std::vector<std::size_t> page{0};
  std::vector<std::size_t> tail_candidates;
  // With visible = 3 and a chain order of 4, 2, 0, 1, 3, the page becomes 0, 2, 1 and the tail
  // candidates 4, 3. Position 0 is skipped because the page already starts with it.
  for (std::size_t pos : *chain_order) {
    if (pos > 0 && pos < visible) page.push_back(pos);
    if (pos >= visible) tail_candidates.push_back(pos);
  }
  // The pipeline's own top half of the page can't be displaced: visible_top_k = 5 protects
  // results[0] and results[1]. The set holds record pointers, so rows found through results are
  // recognised in ordered.
  const std::size_t rescue_depth = options.visible_top_k.value_or(0) / 2;
  RowIdentitySet protected_rows;
  for (std::size_t i = 0; i < std::min(rescue_depth, n); ++i) protected_rows.insert(results[i].get());
  protected_rows.insert(ordered[0].get());

  // With the 0.37 margin, a tail row at 0.80 can replace an unprotected page row at 0.40, but one
  // at 0.70 can't.
  TailAdmission admission = detail::admit_window_tail(page, tail_candidates, chain_scores, ordered, protected_rows,
                                                      NORMAL_CHAIN_TAIL_MARGIN);
  std::string admission_axis = "top1";
  // The second call is made only when candidates exist and none got in. The visible >= 2 gate
  // guarantees that ordered[1] exists.
  if (!tail_candidates.empty() && admission.admitted.empty()) {
    // Widened evidence: the first pass's second row may carry the hop the top row
    // alone does not reach.
    const std::string second_evidence = evidence_text(*ordered[1]);
    // The result can be ignored: on failure the handler records the axis, and admission keeps the
    // first attempt's outcome.
    detail::run_guarded(
        [&] {
          const auto widened_answer = clients->final_rerank(
              detail::chain_conditioned_query(query, {evidence, second_evidence}), window_documents, std::nullopt,
              options.deadline_s);
          std::set<std::int64_t> positions;
          for (const auto& item : widened_answer) positions.insert(item.index);
          // The size test comes first so that an empty set is never dereferenced. n distinct
          // integers with minimum 0 and maximum n - 1 must be exactly 0..n-1; for n = 3, the set
          // 0, 1, 3 fails on its maximum.
          const bool complete = positions.size() == n && *positions.begin() == 0 &&
                                *positions.rbegin() == static_cast<std::int64_t>(n) - 1;
          if (complete) {
            // Only the scores change on this attempt; the page and the candidate order still come
            // from the first chain answer.
            admission = detail::admit_window_tail(page, tail_candidates, scores_by_position(widened_answer), ordered,
                                                  protected_rows, NORMAL_CHAIN_TAIL_MARGIN);
            admission_axis = "widened";
          } else {
            admission_axis = "top1:invalid_permutation";
          }
        },
        [&] {
          logger().warning("Widened-evidence admission rerank API call failed{}", rt::log::exception_text());
          admission_axis = "top1:api_error";
        });
  }
  chain["admission_axis"] = admission_axis;
  if (!admission.admitted.empty()) chain["tail_swaps"] = admission.admitted.size();
  diag["chain_conditioned"] = chain;

  // Displaced rows land right below the page, then the rest follow in chain order. If 4 replaces 1
  // in the page 0, 2, 1 of five rows, the result is 0, 2, 4, 1, 3.
  std::vector<std::size_t> final_positions = admission.page;
  final_positions.insert(final_positions.end(), admission.displaced.begin(), admission.displaced.end());
  // Skipping placed positions keeps each row in the output once, since chain_order covers the
  // whole window.
  const std::unordered_set<std::size_t> placed(final_positions.begin(), final_positions.end());
  for (std::size_t pos : *chain_order)
    if (!placed.count(pos)) final_positions.push_back(pos);
  return {rows_at(ordered, final_positions), diag};
}

}  // namespace kavri::rerank
