// Fast mode's one bounded model call on the document path: the rows below the
// page, and the weakest half of the page, scored under the question conditioned
// on the page's top row, so that a bridged hop the plain question scores near zero
// can still take the back of the page. Order-only: rows are moved, never rescored.
#include <algorithm>
#include <cmath>

#include "kavri/llm/rerank/guard.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::rerank {
namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.rerank");
  return log;
}

// Positions must index `ordered`; at() throws on one that does not.
nlohmann::ordered_json paths_of(const SearchResultRefs& ordered, const std::vector<std::size_t>& positions) {
  nlohmann::ordered_json paths = nlohmann::ordered_json::array();
  for (std::size_t pos : positions) paths.push_back(ordered.at(pos)->file_path);
  return paths;
}

}  // namespace

// Returns the rows, possibly reordered, with a record of what was decided. Every early exit hands
// back the input order and a reason, so a failed or incomplete model call costs the caller nothing
// but time.
std::pair<SearchResultRefs, nlohmann::ordered_json> chain_tail_admission(
    const std::string& query, const SearchResultRefs& results, clients::Clients* clients, std::size_t top_k,
    const std::optional<rt::deadline::Deadline>& deadline_s) {
  const auto settings = clients ? clients->settings : nullptr;
  const std::string model = settings ? rt::text::strip(settings->rerank_model) : "";
  // The first half of the page can never be displaced. With top_k 10, positions 0 to 4 are
  // protected and 5 to 9 compete with the rows below the page.
  const std::size_t protect = top_k / 2;
  const std::size_t page_len = std::min(results.size(), top_k);
  const std::size_t pool_end = std::min(results.size(), top_k + CHAIN_TAIL_CANDIDATE_POOL);
  const std::size_t candidate_count = pool_end > top_k ? pool_end - top_k : 0;

  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  meta["enabled"] = true;
  meta["model"] = model;
  meta["candidates"] = candidate_count;
  const auto unchanged = [&](std::string_view reason) {
    meta["reason"] = reason;
    return std::make_pair(results, meta);
  };

  // The model rules the stage out before the rows are looked at.
  if (model.empty() || !supports_chain_conditioned_pass(model)) return unchanged("model_unsupported");
  // Needs a full page, at least one protected row (so top_k of 2 or more) and at least one row
  // below the page; otherwise there is nothing to swap.
  if (page_len < top_k || protect < 1 || candidate_count == 0) return unchanged("insufficient_candidates");

  // A prefix of `results`, so a position means the same row in both lists.
  const SearchResultRefs ordered(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(pool_end));
  std::vector<std::size_t> scored;
  // With 14 rows, top_k 10 and a pool that reaches the end, positions 5 to 13 are scored: nine
  // documents in one call.
  for (std::size_t pos = protect; pos < ordered.size(); ++pos) scored.push_back(pos);
  // The evidence row is position 0, which is always protected, so it never competes under a
  // question built from itself.
  const std::string evidence =
      rt::text::cp_prefix(format_rerank_content(*ordered.front()), QWEN3_CHAIN_EVIDENCE_MAX_CHARS);

  std::map<std::size_t, double> scores;
  const bool ok = detail::run_guarded(
      [&] {
        const std::string conditioned = detail::chain_conditioned_query(query, {evidence});
        std::vector<std::string> documents;
        documents.reserve(scored.size());
        for (std::size_t pos : scored) documents.push_back(format_rerank_content(*ordered[pos]));
        clients::RerankOptions options;
        options.require_complete = true;
        options.absolute_deadline = deadline_s;
        for (const clients::RerankResult& record : clients->rerank(conditioned, documents, options)) {
          // The returned index counts within `documents`, not `results`, and is mapped back
          // through `scored`: with five protected rows, index 2 is position 7. Out-of-range
          // indices are skipped, and the completeness check below catches the gap they leave.
          if (record.index < 0 || static_cast<std::size_t>(record.index) >= scored.size()) continue;
          scores[scored[static_cast<std::size_t>(record.index)]] = record.relevance_score;
        }
      },
      [&] { logger().warning("Chain tail admission rerank call failed{}", rt::log::exception_text()); });
  if (!ok) return unchanged("api_error");

  // Keys are positions of `scored` only, so equal counts mean equal key sets.
  const bool complete = scores.size() == scored.size() &&
                        std::all_of(scores.begin(), scores.end(), [](const auto& kv) { return std::isfinite(kv.second); });
  // A missing or non-finite score gives up the whole stage, since rows with and without a score
  // cannot be compared.
  if (!complete) return unchanged("incomplete_scores");

  std::vector<std::size_t> page(page_len);
  for (std::size_t pos = 0; pos < page_len; ++pos) page[pos] = pos;
  std::vector<std::size_t> tail;
  for (std::size_t pos = top_k; pos < ordered.size(); ++pos) tail.push_back(pos);
  RowIdentitySet protected_rows;
  // Rows are recognized by address, not by content, so two rows with equal text stay distinct.
  for (std::size_t pos = 0; pos < protect; ++pos) protected_rows.insert(ordered[pos].get());
  const TailAdmission admission =
      detail::admit_window_tail(page, tail, scores, ordered, protected_rows, FAST_CHAIN_TAIL_MARGIN);
  if (admission.admitted.empty()) return unchanged("no_admission");

  meta["reason"] = "admitted";
  meta["admitted"] = paths_of(ordered, admission.admitted);
  meta["displaced"] = paths_of(ordered, admission.displaced);

  RowIdentitySet admitted_rows;
  for (std::size_t pos : admission.admitted) admitted_rows.insert(ordered[pos].get());
  SearchResultRefs out;
  out.reserve(results.size());
  // The order is the new page, then the displaced rows, then the rest. If row 12 replaces row 9
  // among 14 rows with top_k 10, the page is followed by 9, 10, 11 and 13, and the count stays 14.
  for (std::size_t pos : admission.page) out.push_back(ordered[pos]);
  for (std::size_t pos : admission.displaced) out.push_back(ordered[pos]);
  // Walks `results` rather than `ordered`, so rows beyond the candidate pool are kept too;
  // admitted rows are skipped because they already stand on the page.
  for (std::size_t pos = top_k; pos < results.size(); ++pos)
    if (!admitted_rows.count(results[pos].get())) out.push_back(results[pos]);
  return {std::move(out), std::move(meta)};
}

}  // namespace kavri::rerank
