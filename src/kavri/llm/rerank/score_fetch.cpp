// The common road by which search stages get raw cross-encoder scores, through
// the request-scope cache.
#include <algorithm>
#include <cmath>

#include "kavri/llm/api_client/api_client.h"
#include "kavri/core/perf.h"
#include "kavri/llm/prompt_safety.h"
#include "kavri/llm/rerank/guard.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::rerank {
namespace {

// The function-local static is built once, on first use, and C++ makes that initialization
// thread-safe.
const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.rerank");
  return log;
}

// Matching is exact, so a tag that differs only in case is rejected. The error text quotes the
// rejected tag and lists the accepted ones.
void check_source(const std::string& source) {
  if (std::find(std::begin(RERANK_SOURCES), std::end(RERANK_SOURCES), source) != std::end(RERANK_SOURCES)) return;
  std::string expected;
  for (std::string_view tag : RERANK_SOURCES) {
    if (!expected.empty()) expected += ", ";
    expected += rt::pyfmt::py_repr(tag);
  }
  throw rt::ValueError("unknown rerank source " + rt::pyfmt::py_repr(source) + "; expected one of [" + expected + "]");
}

// The order of the tests matters: each pointer is checked before it is followed, so callers may
// pass null clients or clients without settings.
bool rerank_available(const clients::Clients* clients) {
  return clients != nullptr && clients->settings != nullptr && clients->settings->has_rerank();
}

}  // namespace

// A miss is nullopt, not 0.0, because zero can be a real score. The value is copied out under the
// lock.
std::optional<double> RerankCache::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = scores_.find(key);
  if (it == scores_.end()) return std::nullopt;
  return it->second;
}

// Overwrites an existing entry and hands back the old score; a new key gives nullopt. For example,
// putting 0.4 and then 0.7 under one key returns nullopt, then 0.4, and leaves 0.7 stored. Seeding
// relies on this to count real changes.
std::optional<double> RerankCache::put(const std::string& key, double score) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = scores_.try_emplace(key, score);
  if (inserted) return std::nullopt;
  const double previous = it->second;
  it->second = score;
  return previous;
}

std::size_t RerankCache::size() const {
  std::lock_guard lock(mu_);
  return scores_.size();
}

// Returns a full copy made under the lock, so the caller can walk it without blocking writers.
// Later puts do not show up in it.
std::unordered_map<std::string, double> RerankCache::snapshot() const {
  std::lock_guard lock(mu_);
  return scores_;
}

// A missing or blank intent returns the query unchanged, without tags or sanitizing, so both cases
// lead to the same cache key. With an intent, both texts go into tagged sections.
std::string build_rerank_query(const std::string& query, const std::optional<std::string>& intent) {
  if (!intent) return query;
  const std::string trimmed = rt::text::strip(*intent);
  if (trimmed.empty()) return query;
  // Neither text may close the other's section.
  const std::vector<std::string_view> tags(std::begin(RERANK_TAGS), std::end(RERANK_TAGS));
  return "<intent>" + prompt_safety::sanitize_untrusted_for_section(trimmed, tags) + "</intent>\n<query>" +
         prompt_safety::sanitize_untrusted_for_section(query, tags) + "</query>";
}

// Readers and writers of the cache must pass the same three strings: the model name, the query as
// built for the reranker, and the document in its wire form. Passing the plain document instead
// would give keys that miss whenever the two forms differ.
std::string build_rerank_cache_key(std::string_view model, std::string_view query, std::string_view content) {
  // Each field is hashed by itself before the join, so no field content can shift
  // bytes into another field.
  const std::string joined = std::string(RERANK_CACHE_VERSION) + "|" + rt::digest::xxh64_hex(model) + "|" +
                             rt::digest::xxh64_hex(query) + "|" + rt::digest::xxh64_hex(content);
  return rt::digest::xxh64_hex(joined);
}

namespace detail {

// With no evidence yet, the evidence heading stays and its text is empty, so the layout of the
// three sections is constant.
std::string chain_conditioned_query(const std::string& query, const std::vector<std::string>& evidence) {
  return "[QUESTION] " + query + "\n[EVIDENCE SO FAR] " + rt::text::join("\n", evidence) +
         "\n[MISSING] the next fact needed to answer the question";
}

std::optional<std::string> resolve_rerank_model(const clients::Clients* clients) {
  if (!rerank_available(clients)) return std::nullopt;
  const std::string& model = clients->settings->rerank_model;
  // An empty name means missing configuration, never a default key bucket.
  if (model.empty()) return std::nullopt;
  return model;
}

// Returned keys are positions in `documents`. nullopt means that reranking is unavailable or the
// call failed, while an empty map can mean there was nothing to score. A position may be absent
// from a successful result, so callers must not assume a score for each document.
std::optional<ScoreMap> fetch_rerank_scores(const std::string& rerank_query, const std::vector<std::string>& documents,
                                            clients::Clients* clients, RerankCache* cache,
                                            const FetchOptions& options) {
  // The tag is checked before availability, so a misspelled source throws even where reranking is
  // switched off.
  check_source(options.source);
  if (options.model.empty() || !rerank_available(clients)) return std::nullopt;
  if (documents.empty()) return ScoreMap{};

  std::vector<std::string> wire;
  wire.reserve(documents.size());
  std::size_t sum_before = 0, sum_after = 0, max_before = 0, max_after = 0, over_cap = 0;
  for (const auto& doc : documents) {
    const std::size_t before = rt::text::cp_len(doc);
    wire.push_back(api_client::rerank_wire_document(doc));
    const std::size_t after = rt::text::cp_len(wire.back());
    sum_before += before;
    sum_after += after;
    max_before = std::max(max_before, before);
    max_after = std::max(max_after, after);
    if (before > api_client::RERANK_DOCUMENT_MAX_CHARS) ++over_cap;
  }

  // A listwise model scores each document against the whole ordered batch, so its
  // scores are neither cached nor de-duplicated.
  const bool pointwise = rerank_scores_cacheable(options.model);
  ScoreMap scores;
  std::vector<std::string> queued_docs;
  std::vector<std::string> queued_keys;
  // queued_docs, queued_keys and groups share one index, and each group lists the input positions
  // that its queued document answers for. With uncached wire texts A, B, A on the pointwise path,
  // the queue is A, B and the groups are {0, 2} and {1}.
  std::vector<std::vector<std::size_t>> groups;
  std::unordered_map<std::string, std::size_t> queued_at;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    std::string key = build_rerank_cache_key(options.model, rerank_query, wire[i]);
    if (pointwise && cache) {
      if (auto hit = cache->get(key)) {
        scores[i] = *hit;
        continue;
      }
    }
    if (pointwise) {
      if (auto it = queued_at.find(key); it != queued_at.end()) {
        groups[it->second].push_back(i);
        continue;
      }
      // The queue size before the push is the index this document is about to get, so this must
      // run before the push_back below.
      queued_at.emplace(key, queued_docs.size());
    }
    queued_docs.push_back(wire[i]);
    queued_keys.push_back(std::move(key));
    groups.push_back({i});
  }
  // Reached with an empty queue only when the cache answered each position, so no payload event is
  // recorded and no call is made.
  if (queued_docs.empty()) return scores;

  // On the pointwise path the queue is already free of repeated keys. The listwise path counts
  // distinct texts on a sorted copy, because sorting the queue itself would break its match with
  // groups and change the batch order.
  std::size_t unique_docs = queued_docs.size();
  if (!pointwise) {
    std::vector<std::string> distinct = queued_docs;
    std::sort(distinct.begin(), distinct.end());
    unique_docs = static_cast<std::size_t>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
  }
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  event["source"] = options.source;
  event["model"] = options.model;
  event["input_docs"] = documents.size();
  event["api_docs"] = queued_docs.size();
  event["unique_docs_after_cap"] = unique_docs;
  // At this point the map holds cache hits alone; reading its size after the call would count
  // fresh scores too.
  event["cache_hits"] = scores.size();
  event["sum_chars_before_cap"] = sum_before;
  event["sum_chars_after_cap"] = sum_after;
  event["max_chars_before_cap"] = max_before;
  event["max_chars_after_cap"] = max_after;
  event["over_cap_docs"] = over_cap;
  event["cap_chars"] = api_client::RERANK_DOCUMENT_MAX_CHARS;
  perf::add_trace_event("rerank_payloads", event);

  // The route scores with the bundle's own model; `model` only keys the cache and
  // picks the pointwise or listwise path.
  clients::RerankOptions route;
  route.absolute_deadline = options.absolute_deadline;
  std::vector<clients::RerankResult> ranked;
  const bool ok = run_guarded([&] { ranked = clients->rerank(rerank_query, queued_docs, route); },
                              [&] {
                                logger().warning("Rerank API call failed (source={}){}", options.source,
                                                 rt::log::exception_text());
                                perf::add_trace_counter("rerank_api_errors", options.source);
                              });
  // A failed call also discards the cache hits gathered above, so the caller does not mistake a
  // partly scored set for a finished one.
  if (!ok) return std::nullopt;
  perf::add_trace_counter("rerank_api_calls", options.source);

  for (const auto& item : ranked) {
    // The index is signed, so the negative test has to come before the cast, which would turn -1
    // into a huge number. A skipped item leaves its positions without a score.
    if (item.index < 0 || static_cast<std::size_t>(item.index) >= queued_docs.size()) continue;
    if (!std::isfinite(item.relevance_score)) continue;
    const auto at = static_cast<std::size_t>(item.index);
    // One answer is spread over the whole group: a score of 0.8 for queue index 0 with group {0,
    // 2} sets positions 0 and 2.
    for (std::size_t pos : groups[at]) scores[pos] = item.relevance_score;
    if (pointwise && cache) cache->put(queued_keys[at], item.relevance_score);
  }
  return scores;
}

}  // namespace detail

// Stores scores that rows already carry, so a later fetch with the same model, query and content
// can skip the call. Returns how many entries were added or changed, not how many rows were looked
// at.
std::size_t seed_rerank_cache_from_results(const std::string& query, const SearchResultRefs& results,
                                           clients::Clients* clients, RerankCache* cache,
                                           const std::optional<std::string>& intent) {
  if (!cache || results.empty()) return 0;
  const auto model = detail::resolve_rerank_model(clients);
  // A listwise score depends on a batch the key does not describe.
  if (!model || !rerank_scores_cacheable(*model)) return 0;
  const std::string rerank_query = build_rerank_query(query, intent);
  std::size_t seeded = 0;
  for (const auto& row : results) {
    if (!row->rerank_norm || !std::isfinite(row->rerank_score)) continue;
    const std::string key =
        build_rerank_cache_key(*model, rerank_query, api_client::rerank_wire_document(format_rerank_content(*row)));
    // The raw score, never the norm: the cache is read back as a provider answer.
    const auto previous = cache->put(key, row->rerank_score);
    // Rewriting an equal score does not count. Two rows with the same key and a score of 0.5 seed
    // one entry.
    if (!previous || *previous != row->rerank_score) ++seeded;
  }
  return seeded;
}

}  // namespace kavri::rerank
