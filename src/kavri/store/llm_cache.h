// LLM result cache: the results of model calls, kept in the shared cache store
// so that a repeated identical request (common when an agent asks the same thing
// several times in one loop) skips the model entirely.
//
// The cache is a ring of fixed capacity in the store namespace "llm_cache": a
// key's slot is xxh64 of its key text modulo the slot count, a write replaces
// whatever the slot held, and every record carries its full key, which a read
// compares before it believes the value; an entry lives 7 days. In a cold
// request the entries live in the request's RequestCache instead, seen by that
// request and its workers only. Everything is best effort: a store, decoding or
// encoding failure becomes a miss, a dropped write or a fallback answer, logged
// as a warning, and never reaches the caller.
//
// One process-wide instance (get_llm_cache) serves every model-backed stage:
// the query channels, local query expansion, the ID selector, the final sort and
// the selection stages build their keys with expansion_cache_key, call get and,
// on a miss, call the model and put a non-empty result. The cache commands call
// count and clear_all; cache accounting reads LLM_CACHE_VERSION.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/store/count_memo.h"

namespace kavri::cache_db {
class CacheDB;
}  // namespace kavri::cache_db
namespace kavri::cache_accounting {
class CacheAccounting;
}  // namespace kavri::cache_accounting

namespace kavri::llm_cache {

using Json = nlohmann::ordered_json;

inline constexpr std::int64_t DEFAULT_CACHE_SIZE = 1000000;
inline constexpr std::int64_t DEFAULT_TTL_SECONDS = 604800;
inline constexpr std::string_view NAMESPACE = "llm_cache";
// The first element of every key: entries written under another version never
// compare equal to a new key.
inline constexpr std::string_view LLM_CACHE_VERSION = "v2";

// Named extra parameters of a key (name, text value), in any order.
using KeyParams = std::vector<std::pair<std::string, std::string>>;

// The key of one model-backed step: [version, func_name, query, model_id, then
// "name=value" per extra parameter in ascending name order], as compact JSON
// with non-ASCII characters written as themselves.
std::string expansion_cache_key(std::string_view func_name, std::string_view query, std::string_view model_id,
                                KeyParams extra = {});

namespace detail {
// The compact JSON array [LLM_CACHE_VERSION, parts...].
std::string build_key(const std::vector<std::string>& parts);
// The record bytes: {"cache_key": ..., "value": ..., "created_at": ...} with
// ", " and ": " separators and raw UTF-8.
std::string pack_record(std::string_view cache_key, const Json& value, double created_at);
// (cache key, value, created at), or none for a record without a string
// cache_key or a numeric created_at. Bytes that are not UTF-8 or not JSON raise.
std::optional<std::tuple<std::string, Json, double>> unpack_record(std::string_view data);
// The slot of a key: XXH64 (seed 0) of its UTF-8 bytes, unsigned, modulo the size.
std::uint64_t hash_id(std::string_view cache_key, std::int64_t cache_size);
}  // namespace detail

class LLMCache {
 public:
  // Seconds during which count() answers from its memo.
  static constexpr double COUNT_TTL = 30.0;

  // With a db_path the cache owns a private process-local store named by that
  // path, which ignores the cache switches; without one it uses the shared
  // facade. No I/O.
  explicit LLMCache(std::optional<std::string> db_path = std::nullopt, std::int64_t cache_size = DEFAULT_CACHE_SIZE,
                    std::int64_t ttl = DEFAULT_TTL_SECONDS);
  LLMCache(const LLMCache&) = delete;
  LLMCache& operator=(const LLMCache&) = delete;

  // The verified, unexpired value under `key`, or none (a stored null is none
  // too). With `accounting`, one hit, miss or error is recorded for `component`
  // ("llm_memory" inside a cold request); an unknown component raises.
  std::optional<Json> get(const std::string& key, cache_accounting::CacheAccounting* accounting = nullptr,
                          std::string_view component = "llm_query_expansion");
  void put(const std::string& key, const Json& value);
  // The verified, unexpired hits of a batch, read in one store call.
  std::map<std::string, Json> get_many(const std::vector<std::string>& keys);
  // Writes a batch in one store call; of two items sharing a slot the later wins.
  void put_many(const std::vector<std::pair<std::string, Json>>& items);
  // Deletes every entry of the namespace; the number of store keys deleted.
  std::int64_t clear_all();
  // Live entries of the namespace, from a memo of up to COUNT_TTL seconds.
  std::int64_t count();
  // Closes the facade when the cache owns it.
  void close();

 private:
  bool is_disabled() const;
  std::string slot_of(const std::string& key) const;
  std::vector<std::string> request_key(const std::string& key) const;

  bool own_db_;
  std::shared_ptr<cache_db::CacheDB> db_;
  std::int64_t cache_size_;
  std::int64_t ttl_;
  count_memo::CountMemo count_memo_{COUNT_TTL};
};

// The process-wide cache, created on first use (shared facade, default size and
// lifetime).
std::shared_ptr<LLMCache> get_llm_cache();

}  // namespace kavri::llm_cache
