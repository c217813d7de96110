// Persistent rerank score cache: raw pointwise (cross-encoder) rerank scores
// kept across requests and processes, so repeated (model, query, document)
// triples skip the rerank endpoint.
//
// The scores live in the namespace "rerank_cache" of the shared cache store as a
// fixed table of slots: a key's slot is xxh64 of its key text modulo the slot
// count, a write replaces whatever the slot held, and every record carries its
// full key, which a lookup compares before it believes the score. Everything is
// best effort: a failed lookup is a miss, a failed store is dropped with a log
// line, and nothing here raises to its callers for store trouble.
//
// The model clients ask is_rerank_cache_enabled once per rerank call, look the
// batch up with get_scores and store newly fetched scores with put_scores; the
// cache commands call count and clear_all on the singleton from get_rerank_cache;
// the configuration routes report is_rerank_cache_enabled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/store/count_memo.h"

namespace kavri::cache_db {
class CacheDB;
}  // namespace kavri::cache_db
namespace kavri::cache_accounting {
class CacheAccounting;
}  // namespace kavri::cache_accounting

namespace kavri::rerank_cache {

inline constexpr std::int64_t DEFAULT_CACHE_SIZE = 1000000;
inline constexpr std::int64_t DEFAULT_TTL_SECONDS = 604800;
inline constexpr std::string_view NAMESPACE = "rerank_cache";
// The first element of every key; changing it orphans every stored record.
inline constexpr std::string_view RERANK_PERSISTENT_CACHE_VERSION = "v2";

// False when persistent caches are off for this request or process, or
// KAVRI_RERANK_CACHE switches this cache off. Read afresh on every call.
bool is_rerank_cache_enabled();

class RerankCache {
 public:
  // Seconds for which count() reuses its last answer.
  static constexpr double COUNT_TTL = 30.0;

  // With a db_path the instance owns a private facade for that path, which the
  // global no-cache switch does not turn off; without one it uses the shared
  // facade. Touches no stored data.
  explicit RerankCache(std::optional<std::string> db_path = std::nullopt, std::int64_t cache_size = DEFAULT_CACHE_SIZE,
                       std::int64_t ttl = DEFAULT_TTL_SECONDS);
  RerankCache(const RerankCache&) = delete;
  RerankCache& operator=(const RerankCache&) = delete;

  // Verified, unexpired scores by position in `documents`. With `accounting`,
  // counts the batch's hits and misses (or one error) for `component`.
  std::map<std::size_t, double> get_scores(std::string_view model_id, std::string_view query,
                                           const std::vector<std::string>& documents,
                                           cache_accounting::CacheAccounting* accounting = nullptr,
                                           std::string_view component = "rerank_persistent");
  // Stores each (document, score) in its slot, in one batched write.
  void put_scores(std::string_view model_id, std::string_view query,
                  const std::vector<std::pair<std::string, double>>& doc_scores);
  // Deletes the whole namespace, whatever the switches say; the number deleted.
  std::int64_t clear_all();
  // Live entries, reused for COUNT_TTL seconds; works whatever the switches say.
  std::int64_t count();
  // Closes the facade when this instance owns it; the shared one stays open.
  void close();

 private:
  bool own_db_;
  std::shared_ptr<cache_db::CacheDB> db_;
  std::function<bool()> is_disabled_;
  std::int64_t cache_size_;
  std::int64_t ttl_;
  count_memo::CountMemo count_memo_{COUNT_TTL};
};

// The process-wide instance over the shared facade, created on first call.
std::shared_ptr<RerankCache> get_rerank_cache();

namespace detail {
// KAVRI_RERANK_CACHE alone: false for "0", "false", "no", "off" (trimmed, any case).
bool is_rerank_cache_toggle_enabled();
// The compact JSON array [version, model_id, query, document], non-ASCII raw.
std::string make_key(std::string_view model_id, std::string_view query, std::string_view document);
std::uint64_t hash_id(std::string_view key, std::int64_t cache_size);
std::string pack_record(std::string_view cache_key, double score, double created_at);
struct Record {
  std::string cache_key;
  double score = 0.0;
  double created_at = 0.0;
};
// None for bytes that are not UTF-8, not JSON, not an object, or lack a member.
std::optional<Record> unpack_record(std::string_view bytes);
// WARNING with the failure's traceback the first time per operation, DEBUG after.
void log_cache_failure(std::string_view op);
}  // namespace detail

}  // namespace kavri::rerank_cache
