// Rerank request batching and result validation: how one candidate list is cut
// into requests, how batch-local indices map back, when a reply is complete, and
// the order results are returned in.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "kavri/llm/api_client/api_client.h"
#include "kavri/llm/clients/provider_policy.h"
#include "kavri/core/perf.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/core/token_estimate.h"

namespace kavri::clients::detail {

namespace {

// Whether a model's scores are cacheable decides the cutting: cacheable models keep the configured
// size, while the others get a window widened up to LISTWISE_MAX_DOCS, because their scores
// compare only within one request. Each batch carries its start offset, which the merge step adds
// to the reply's local indices. Merging quietly drops items with unusable indices, while the
// completeness check counts the items and throws on a shortfall. Sorting accepts more score forms
// than that check does, such as numeric strings.
const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.clients");
  return log;
}

bool is_strict_integer(const Json& v) { return v.is_number_integer(); }  // booleans are never numbers here

// A score as a double: a number unchanged, a numeric string parsed, 0.0 when absent.
double sort_score(const Json& item) {
  const auto it = item.find("relevance_score");
  if (it == item.end()) return 0.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    std::size_t used = 0;
    double value = 0.0;
    try {
      // stod stops at the first character it cannot use and stores that position in used. "0.5 "
      // is accepted once the trailing blank is skipped, while "0.5x" stops at 3 of 4 characters
      // and reaches the throw.
      value = std::stod(s, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    while (used < s.size() && std::isspace(static_cast<unsigned char>(s[used]))) ++used;
    if (used == s.size() && !s.empty()) return value;
  }
  throw rt::ValueError("rerank result score is not a number: " + it->dump());
}

}  // namespace

std::int64_t rerank_request_batch_size(std::string_view model, std::int64_t configured, std::int64_t document_count) {
  // The configured size is returned as it is, even zero or negative; rerank_request_batches does
  // the clamping.
  if (rerank::rerank_scores_cacheable(model)) return configured;
  // A listwise window is one scoring function: keep it whole up to the window size.
  return std::max(configured, std::min(document_count, LISTWISE_MAX_DOCS));
}

// Batches are contiguous and keep document order, so a start offset is enough to map a local index
// back. Two ways of cutting exist: by count alone, or by count and estimated tokens for cacheable
// Qwen3 rerankers.
std::vector<RerankBatch> rerank_request_batches(std::string_view model, std::int64_t configured,
                                                std::string_view query, const std::vector<std::string>& documents) {
  const auto count = static_cast<std::int64_t>(documents.size());
  // At least 1, since a step of zero would keep the loop below from ever advancing.
  const std::int64_t batch_size = std::max<std::int64_t>(1, rerank_request_batch_size(model, configured, count));
  std::vector<RerankBatch> batches;
  const bool pointwise = rerank::rerank_scores_cacheable(model);
  if (!pointwise || !api_client::is_qwen3_reranker(model)) {
    // Five documents with a batch size of 2 give starts 0, 2 and 4, and the last batch holds one
    // document.
    for (std::int64_t start = 0; start < count; start += batch_size) {
      const std::int64_t end = std::min(count, start + batch_size);
      batches.emplace_back(start, std::vector<std::string>(documents.begin() + start, documents.begin() + end));
    }
    return batches;
  }
  // The estimate is taken on the wire form of the query, and it is charged again for each document
  // because every pair is counted with its own copy of the query.
  const std::int64_t query_tokens = token_estimate::estimate_tokens(api_client::rerank_wire_query(query));
  std::vector<std::string> current;
  std::int64_t start = 0;
  std::int64_t current_tokens = 0;
  for (std::int64_t index = 0; index < count; ++index) {
    const std::string& document = documents[static_cast<std::size_t>(index)];
    const std::int64_t pair_tokens = query_tokens +
                                     token_estimate::estimate_tokens(api_client::rerank_wire_document(document)) +
                                     POINTWISE_RERANK_PAIR_OVERHEAD_TOKENS;
    // The batch is closed before the document that would overflow it. The emptiness test lets a
    // single document above the budget travel alone instead of producing an empty batch, and a sum
    // exactly equal to the budget still fits.
    if (!current.empty() && (static_cast<std::int64_t>(current.size()) >= batch_size ||
                             current_tokens + pair_tokens > POINTWISE_RERANK_INPUT_TOKEN_BUDGET)) {
      batches.emplace_back(start, std::move(current));
      // A moved-from vector has an unspecified content, so it is cleared before it is filled
      // again.
      current.clear();
      start = index;
      current_tokens = 0;
    }
    current.push_back(document);
    current_tokens += pair_tokens;
  }
  // Flushes the last open batch; an empty document list leaves nothing to flush and yields no
  // batches.
  if (!current.empty()) batches.emplace_back(start, std::move(current));
  return batches;
}

void warn_listwise_window_split(std::string_view model, std::int64_t document_count, std::int64_t batch_count,
                                std::int64_t batch_size) {
  if (batch_count <= 1 || rerank::rerank_scores_cacheable(model)) return;
  // The counter rises on every split, while the log line below appears once per model in the
  // process.
  perf::add_trace_counter("rerank_listwise_window_split", model.empty() ? std::string_view("default") : model);
  static std::mutex mu;
  static std::set<std::string, std::less<>> listwise_split_warned;
  {
    std::lock_guard lock(mu);
    // The set is shared by all callers, so it is touched only under the lock; the lock is released
    // before logging.
    if (!listwise_split_warned.emplace(model).second) return;
  }
  logger().warning(
      "listwise rerank model {} received {} documents in {} batches of {}; scores are not comparable across batches",
      rt::pyfmt::py_repr(model), document_count, batch_count, batch_size);
}

// With batch_start 20 and batch_size 10, local index 3 becomes 23, and local indices outside 0 to
// 9 are skipped. Duplicates pass through here, and reply order is kept.
std::vector<Json> merge_rerank_batch_results(const std::vector<Json>& batch_results, std::int64_t batch_start,
                                             std::int64_t batch_size) {
  std::vector<Json> merged;
  merged.reserve(batch_results.size());
  for (const Json& item : batch_results) {
    if (!item.is_object()) throw rt::TypeError("rerank result item is not an object");
    const auto it = item.find("index");
    if (it == item.end() || !is_strict_integer(*it)) continue;
    // Unsigned values are compared as unsigned, because one above the signed 64-bit range could
    // otherwise turn negative or wrap into the valid range.
    if (it->is_number_unsigned() ? it->get<std::uint64_t>() >= static_cast<std::uint64_t>(batch_size)
                                 : (it->get<std::int64_t>() < 0 || it->get<std::int64_t>() >= batch_size)) {
      continue;
    }
    Json copy = item;
    copy["index"] = batch_start + it->get<std::int64_t>();
    merged.push_back(std::move(copy));
  }
  return merged;
}

// The count matches, each index lies in 0 to expected_count - 1 and none repeats, so together the
// checks prove that every document was scored exactly once. An empty array passes when
// expected_count is 0.
void validate_complete_rerank_results(const Json& results, std::int64_t expected_count) {
  if (!results.is_array() || static_cast<std::int64_t>(results.size()) != expected_count) {
    throw rt::ValueError("rerank provider response is incomplete");
  }
  std::set<std::int64_t> seen;
  for (const Json& item : results) {
    if (!item.is_object()) throw rt::ValueError("rerank provider response item is invalid");
    const auto index = item.find("index");
    bool index_ok = index != item.end() && index->is_number_integer();
    std::int64_t value = 0;
    if (index_ok) {
      if (index->is_number_unsigned()) {
        index_ok = index->get<std::uint64_t>() < static_cast<std::uint64_t>(expected_count);
      } else {
        index_ok = index->get<std::int64_t>() >= 0 && index->get<std::int64_t>() < expected_count;
      }
      if (index_ok) value = index->get<std::int64_t>();
    }
    if (!index_ok || seen.count(value)) throw rt::ValueError("rerank provider response index is invalid");
    const auto score = item.find("relevance_score");
    if (score == item.end() || !score->is_number()) throw rt::ValueError("rerank provider response score is invalid");
    const double s = score->get<double>();
    // Both ends of the range, -1.0 and 1.0, are accepted; NaN and infinities are rejected.
    if (!std::isfinite(s) || s < -1.0 || s > 1.0) throw rt::ValueError("rerank provider response score is invalid");
    seen.insert(value);
  }
}

std::vector<Json> sort_rerank_results(const std::vector<Json>& results) {
  // The pointers refer into results, which stays unchanged here, so the JSON items are copied only
  // once, after sorting.
  std::vector<std::pair<double, const Json*>> keyed;
  keyed.reserve(results.size());
  for (const Json& item : results) {
    if (!item.is_object()) throw rt::TypeError("rerank result item is not an object");
    double score = sort_score(item);
    // NaN sorts as the lowest score so the comparison stays a strict weak ordering.
    if (std::isnan(score)) score = -INFINITY;
    keyed.emplace_back(score, &item);
  }
  // Highest score first. The stable sort keeps input order for ties: scores 0.2, 0.9, 0.2 come
  // back as the second, first and third item.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Json> sorted;
  sorted.reserve(keyed.size());
  for (const auto& [score, item] : keyed) sorted.push_back(*item);
  return sorted;
}

}  // namespace kavri::clients::detail
