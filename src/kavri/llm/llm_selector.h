// Late model selectors: a bounded candidate window and one cached, strictly parsed
// selection of ids from it.
//
// A late selector (the model final sort of local search, the web and internal
// source ultra selections) shows a model a window of already retrieved rows, each
// under an id, and asks for the ids to keep. build_bounded_selector_candidates
// assembles that window: the visible page first, then the near tail, with room
// reserved for rows a caller wants shown wherever they rank (feedback admissions).
// execute_llm_selector runs one selection against it: answered from the model
// result cache when it can, otherwise one generation through the caller's
// `generate` and, when that answer is empty or invalid, exactly one repair retry.
// A bad answer never raises; it yields no ids. Only a valid answer produced in
// this call is ever written back, and a caller that applies guards after the
// selection publishes it itself through publish_cache().
//
// selector_generator is the one place a bundle becomes that `generate`.
//
// The calling stage owns what a row means, its key, the prompt and the guards.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/rt/deadline.h"

namespace kavri::clients {
class Clients;
}  // namespace kavri::clients
namespace kavri::llm_cache {
class LLMCache;
}  // namespace kavri::llm_cache
namespace kavri::config {
struct Settings;
}  // namespace kavri::config

namespace kavri::llm_selector {

using Json = nlohmann::ordered_json;

// ---- Bounded candidate window -------------------------------------------------

template <class Row>
struct SelectorCandidateBucket {
  std::string name;
  std::vector<Row> candidates;
  std::int64_t limit = 0;  // negative counts as 0
};

template <class Row>
struct SelectorCandidateWindow {
  std::vector<Row> candidates;
  std::int64_t near_candidate_count = 0;
  std::map<std::string, std::int64_t> bucket_additions;
};

// The visible rows (uncapped until the window is full), then near rows within the
// room the buckets leave, then each bucket up to its limit, then the rest of the
// near tail; each key once, at most max(0, max_candidates) rows after the visible
// pass. `key` maps a row to a key hashed by `Hash`, the first template argument.
template <class Hash, class Row, class KeyFn>
SelectorCandidateWindow<Row> build_bounded_selector_candidates(
    const std::vector<Row>& visible_results, const std::vector<Row>& near_results, KeyFn key,
    std::int64_t max_candidates, std::int64_t max_near_candidates,
    const std::vector<SelectorCandidateBucket<Row>>& reserved_buckets = {}) {
  using Key = std::decay_t<decltype(key(std::declval<const Row&>()))>;
  const std::size_t limit = static_cast<std::size_t>(std::max<std::int64_t>(0, max_candidates));
  const std::int64_t max_near = std::max<std::int64_t>(0, max_near_candidates);
  SelectorCandidateWindow<Row> window;
  std::unordered_set<Key, Hash> seen;
  auto append_result = [&](const Row& row, bool bounded) {
    Key k = key(row);
    if (seen.count(k) || (bounded && window.candidates.size() >= limit)) return false;
    seen.insert(std::move(k));
    window.candidates.push_back(row);
    return true;
  };
  for (const Row& row : visible_results) {
    if (append_result(row, false) && window.candidates.size() >= limit) break;
  }
  std::unordered_set<Key, Hash> reserve_seen = seen;
  std::int64_t reserve_count = 0;
  for (const auto& bucket : reserved_buckets) {
    const std::int64_t bucket_limit = std::max<std::int64_t>(0, bucket.limit);
    std::int64_t bucket_count = 0;
    for (const Row& row : bucket.candidates) {
      if (bucket_count >= bucket_limit) break;
      Key k = key(row);
      if (reserve_seen.count(k)) continue;
      reserve_seen.insert(std::move(k));
      ++reserve_count;
      ++bucket_count;
    }
  }
  const std::int64_t remaining_slots =
      std::max<std::int64_t>(0, static_cast<std::int64_t>(limit) - static_cast<std::int64_t>(window.candidates.size()));
  reserve_count = std::min(reserve_count, remaining_slots);
  const std::int64_t initial_near_limit = std::min(max_near, std::max<std::int64_t>(0, remaining_slots - reserve_count));
  std::int64_t near_added = 0;
  for (const Row& row : near_results) {
    if (near_added >= initial_near_limit || window.candidates.size() >= limit) break;
    if (append_result(row, true)) ++near_added;
  }
  for (const auto& bucket : reserved_buckets) {
    const std::int64_t bucket_limit = std::max<std::int64_t>(0, bucket.limit);
    std::int64_t added = 0;
    for (const Row& row : bucket.candidates) {
      if (added >= bucket_limit || window.candidates.size() >= limit) break;
      if (append_result(row, true)) ++added;
    }
    window.bucket_additions[bucket.name] = added;
  }
  for (const Row& row : near_results) {
    if (near_added >= max_near || window.candidates.size() >= limit) break;
    if (append_result(row, true)) ++near_added;
  }
  window.near_candidate_count = near_added;
  return window;
}

// ---- Selection --------------------------------------------------------------------

inline constexpr std::string_view DEFAULT_OUTPUT_KEY = "ranked_result_ids";
inline constexpr std::string_view INVALID_SELECTION_REASON = "empty_or_invalid_selection";
inline constexpr std::string_view RETRY_INSTRUCTION =
    "previous output was invalid; return JSON only with ranked_result_ids containing exactly expected_count "
    "candidate ids";
inline constexpr std::size_t RAW_PREVIEW_CHARS = 200;
inline constexpr std::string_view DEADLINE_MESSAGE = "LLM selector deadline exhausted";
inline constexpr std::string_view DEFAULT_CACHE_COMPONENT = "llm_final_sort";

// One model answer.
struct LLMSelectorGeneration {
  std::string text;
  std::optional<std::string> finish_reason;
};

// How an answer is accepted.
struct LLMSelectorParsePolicy {
  std::set<std::string> valid_ids;
  std::int64_t expected_count = 0;
  std::vector<std::string> output_keys{std::string(DEFAULT_OUTPUT_KEY)};
  std::vector<std::string> required_prefix;
  std::set<std::string> required_ids;
  std::optional<std::int64_t> min_count;
};

// The outcome of one selection.
struct LLMSelectorExecution {
  std::vector<std::string> selected_ids;
  std::optional<std::string> raw;
  std::optional<std::string> finish_reason;
  bool cache_hit = false;
  std::int64_t selection_attempts = 0;
  std::int64_t invalid_selection_retries = 0;
  std::string invalid_selection_reason;
  std::string invalid_selection_raw_preview;
  std::optional<std::string> invalid_selection_finish_reason;
  // Set only when a valid answer of this call is due for the cache.
  std::function<void()> cache_publication;

  // Writes the valid answer under its key while the deadline is open; harmless to
  // run more than once; nothing when no publication is due.
  void publish_cache() const {
    if (cache_publication) cache_publication();
  }
};

// One generation: (prompt, timeout in seconds or none) -> answer.
using GenerateFn = std::function<LLMSelectorGeneration(const std::string& prompt, std::optional<double> timeout_s)>;
using CacheFactory = std::function<std::shared_ptr<llm_cache::LLMCache>()>;

// The accepted ids of `raw` under `policy`; empty when any rule fails.
std::vector<std::string> parse_llm_selector_ids(const std::optional<std::string>& raw,
                                                const LLMSelectorParsePolicy& policy);
// A permitted empty answer (min_count 0 and an empty list under the first present key).
bool llm_selector_declined(const std::optional<std::string>& raw, const LLMSelectorParsePolicy& policy);
// The first 200 characters; "" for none.
std::string llm_selector_raw_preview(const std::optional<std::string>& raw);
// The repair prompt: a JSON object prompt with the two retry members, else the
// prompt, a blank line and the instruction.
std::string llm_selector_retry_prompt(const std::string& prompt, const std::optional<std::string>& invalid_raw);
// The result-cache key of one selection, or none when the route has no URL or model.
std::optional<std::string> llm_selector_cache_key(std::string_view query, std::string_view prompt,
                                                  const config::Settings* settings, std::int64_t top_k,
                                                  std::string_view system_prompt, std::string_view cache_namespace,
                                                  std::string_view version);
// temperature 0.0, top_p 1.0, presence_penalty 0.0 for a model whose last path
// component contains "qwen3"; none otherwise (and for no settings).
std::optional<Json> llm_selector_sampling_kwargs(const config::Settings* settings);

// The generation of a selection through a bundle's chat route: the system prompt,
// the token budget, the call's timeout (the generator's own when the call gives
// none), no client retry (the repair retry is the only one) and the sampling
// overrides of the bundle's model. Errors of the client propagate.
GenerateFn selector_generator(clients::Clients& clients, std::string system_prompt, std::int64_t max_tokens,
                              std::optional<double> timeout_s = std::nullopt);

struct ExecuteOptions {
  std::int64_t top_k = 0;
  std::string system_prompt;
  std::string cache_namespace;
  std::string cache_version;
  LLMSelectorParsePolicy parse_policy;
  GenerateFn generate;
  CacheFactory cache_factory;
  // The owner of the cache accounting; the selection's clients when null.
  clients::Clients* accounting_clients = nullptr;
  std::optional<double> timeout_s;
  rt::deadline::Deadline deadline;
  std::string cache_component = std::string(DEFAULT_CACHE_COMPONENT);
  bool publish_cache = true;
};

// One cached selection. TimeoutError "LLM selector deadline exhausted" when no time
// is left before a model call; errors of the cache factory and of `generate`
// propagate.
LLMSelectorExecution execute_llm_selector(const std::string& query, const std::string& prompt,
                                          clients::Clients* clients, const ExecuteOptions& options);

}  // namespace kavri::llm_selector
