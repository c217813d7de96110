// Persistent query-embedding cache: dense vectors of short, often repeated texts
// (search queries, the candidate keywords of embedding-based keyword reranking)
// kept across processes, so a later search reuses a vector instead of asking the
// embedding endpoint again.
//
// The vectors live in the namespace "query_embed_cache" of the shared cache store
// as a fixed ring of slots: a text's slot is xxh64 of its cache key modulo the
// slot count, a store overwrites its slot, and nothing keeps eviction books. Each
// record carries its full cache key, which a lookup compares before it believes
// the vector, so a collision or a stale record reads as a miss. A record lives 30
// days; a verified hit renews it only once it is in the second half of its life,
// so frequent hits do not turn into writes. Everything is best effort: a failure
// is logged at WARNING and becomes a miss, a dropped store or a zero count.
//
// Callers: the model clients' dense-embedding path calls get_many after its
// in-memory level missed and put_many with what the endpoint answered, both with
// a scope string naming the endpoint URL and model; the cache administration
// counts and clears it through count and clear_all. The cache accounting reads
// EMBED_CACHE_VERSION for the "embedding_persistent" component's version.
#pragma once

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

namespace kavri::embed_cache {

// The version tag of every stored embedding record: the first element of every
// cache key, so a new tag makes every older record unreachable.
inline constexpr std::string_view EMBED_CACHE_VERSION = "v2";
inline constexpr std::string_view NAMESPACE = "query_embed_cache";
inline constexpr std::int64_t DEFAULT_CACHE_SIZE = 1000000;
inline constexpr std::int64_t DEFAULT_TTL_SECONDS = 2592000;  // 30 days

// Vectors travel at double precision in memory and are stored at single
// precision: a vector read back is the stored one rounded to float.
using Vector = std::vector<double>;
// Texts with their vectors in insertion order; a later item wins a shared slot.
using VectorItems = std::vector<std::pair<std::string, Vector>>;

class EmbedCache {
 public:
  // Seconds for which count() reuses its last answer.
  static constexpr double COUNT_TTL = 30.0;

  // With a db_path the instance owns a private in-process facade for that path
  // (which the no-cache switches do not turn off); without one it uses the
  // shared facade. The refresh threshold defaults to half the ttl. Raises
  // ValueError for a ttl that is not positive or a threshold outside [0, ttl).
  // The slot count is not checked here: with no slots every lookup and store
  // fails as a whole and is logged.
  explicit EmbedCache(std::optional<std::string> db_path = std::nullopt, std::int64_t cache_size = DEFAULT_CACHE_SIZE,
                      std::int64_t ttl = DEFAULT_TTL_SECONDS, std::optional<std::int64_t> refresh_threshold = std::nullopt);
  EmbedCache(const EmbedCache&) = delete;
  EmbedCache& operator=(const EmbedCache&) = delete;

  // The slot of a cache key: xxh64 (seed 0) of its bytes modulo the slot count.
  // Raises ValueError when there are no slots or the key is not UTF-8.
  std::uint64_t hash_id(std::string_view cache_key) const;

  // The verified hits among `texts` under the model scope. With `accounting`,
  // counts the call's hits and misses (or one error) for `component`. One
  // batched read for the distinct slots, and one batched lifetime renewal of
  // the hits that are in the second half of their life.
  std::map<std::string, Vector> get_many(std::string_view model_name, const std::vector<std::string>& texts,
                                         cache_accounting::CacheAccounting* accounting = nullptr,
                                         std::string_view component = "embedding_persistent");
  // Stores every item in its slot with the full lifetime, in one batched write.
  void put_many(std::string_view model_name, const VectorItems& items);
  // Deletes every record of the namespace, whatever the switches say; the
  // number deleted (0 on failure).
  std::int64_t clear_all();
  // Records in the namespace, reused for COUNT_TTL seconds; the last known
  // count (or 0) when the store cannot answer.
  std::int64_t count();
  // Closes the facade when this instance owns it; the shared one stays open.
  void close();

  std::int64_t ttl() const noexcept { return ttl_; }
  std::int64_t refresh_threshold() const noexcept { return refresh_threshold_; }

 private:
  bool own_db_;
  std::shared_ptr<cache_db::CacheDB> db_;
  std::function<bool()> is_disabled_;
  std::int64_t cache_size_;
  std::int64_t ttl_;
  std::int64_t refresh_threshold_;
  count_memo::CountMemo count_memo_{COUNT_TTL};
};

// The process-wide instance over the shared facade, created on first use.
std::shared_ptr<EmbedCache> get_embed_cache();

namespace detail {
// The compact JSON text of [EMBED_CACHE_VERSION, model_name, text], non-ASCII
// written as itself.
std::string cache_key(std::string_view model_name, std::string_view text);
// The vector as little-endian single-precision values. Raises ValueError for
// a finite value beyond the single-precision range; infinities and NaN pass.
std::string vec_to_blob(const Vector& vec);
// The inverse; raises ValueError when the length is not a multiple of 4.
Vector blob_to_vec(std::string_view blob);
// u32 little-endian key length, the UTF-8 key, then the vector blob.
std::string pack_record(std::string_view cache_key, const Vector& vec);
// (key, vector); nullopt for bytes shorter than the header or than the key
// they declare. Raises ValueError for a key that is not UTF-8 or a vector part
// whose length is not a multiple of 4.
std::optional<std::pair<std::string, Vector>> unpack_record(std::string_view data);
// Monotonic seconds, the clock of the count memo. Tests may replace it; an
// empty function restores the real clock.
double monotonic_now();
void set_monotonic_clock_for_testing(std::function<double()> clock);
}  // namespace detail

}  // namespace kavri::embed_cache
