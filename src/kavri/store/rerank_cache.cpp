/*
 * Turns each (model, query, document) triple into a slot number and a self-describing JSON record,
 * and moves those records in batches through the cache store. Reads and writes derive key and slot
 * with the same two helpers, so a change to either helper makes existing records unreachable. The
 * slot only locates a record; the full key inside it decides whether its score belongs to the
 * caller. Store work in get_scores, put_scores and clear_all runs inside rt::fail_open, whose
 * second callback puts the result into a defined state and logs. Writes and clears also update the
 * memo that count() answers from.
 */
#include "kavri/store/cache_accounting.h"
#include "kavri/store/rerank_cache.h"

#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "kavri/store/cache_db/cache_db.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::rerank_cache {

using nlohmann::ordered_json;

namespace {

const rt::log::Logger& logger() {
  // Allocated once and never destroyed, so logging from other static destructors at process exit
  // still finds a live object.
  static const auto* log = new rt::log::Logger(rt::log::get_logger("kavri.rerank_cache"));
  return *log;
}

// Record ages are compared across processes and restarts, which needs the system clock; a steady
// clock's epoch means nothing outside the current boot.
double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Used only for the count memo, which lives in this process, so wall-clock adjustments cannot
// stretch or shorten its reuse period.
double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::mutex& warned_ops_lock() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::set<std::string, std::less<>>& warned_ops() {
  static auto* ops = new std::set<std::string, std::less<>>;
  return *ops;
}

}  // namespace

namespace detail {

bool is_rerank_cache_toggle_enabled() {
  const auto raw = request_env::request_env_get("KAVRI_RERANK_CACHE", "");
  const std::string value = rt::text::lower(rt::text::strip(raw.value_or("")));
  // Anything outside these four words leaves the cache on, including an unset variable: " OFF "
  // becomes "off" and disables it, while "2" does not.
  return !(value == "0" || value == "false" || value == "no" || value == "off");
}

std::string make_key(std::string_view model_id, std::string_view query, std::string_view document) {
  // JSON quoting keeps the element boundaries, so query "ab" with document "c" and query "a" with
  // document "bc" yield different keys, which plain concatenation would merge.
  ordered_json key = ordered_json::array();
  key.push_back(std::string(RERANK_PERSISTENT_CACHE_VERSION));
  key.push_back(std::string(model_id));
  key.push_back(std::string(query));
  key.push_back(std::string(document));
  return rt::json_text::dumps_compact(key);
}

std::uint64_t hash_id(std::string_view key, std::int64_t cache_size) {
  // Needs a positive cache_size, which the RerankCache constructor enforces. With 1000000 slots, a
  // hash of 12345678901 lands in slot 678901.
  return rt::digest::xxh64(key, 0) % static_cast<std::uint64_t>(cache_size);
}

std::string pack_record(std::string_view cache_key, double score, double created_at) {
  ordered_json record = ordered_json::object();
  record["cache_key"] = std::string(cache_key);
  record["score"] = score;
  record["created_at"] = created_at;
  rt::json_text::DumpOptions options;
  options.separators = std::make_pair(std::string(", "), std::string(": "));
  options.ensure_ascii = false;
  return rt::json_text::dumps(record, options);
}

std::optional<Record> unpack_record(std::string_view bytes) {
  // Checked ahead of parsing, so malformed bytes count as an undecodable record and not as a
  // failure of the whole batch.
  if (!rt::text::is_valid_utf8(bytes)) return std::nullopt;
  ordered_json value;
  try {
    value = rt::json_text::loads(bytes);
  } catch (const rt::ValueError&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  auto key = value.find("cache_key");
  auto score = value.find("score");
  auto created = value.find("created_at");
  if (key == value.end() || !key->is_string()) return std::nullopt;
  if (score == value.end() || !score->is_number()) return std::nullopt;
  if (created == value.end() || !created->is_number()) return std::nullopt;
  return Record{key->get<std::string>(), score->get<double>(), created->get<double>()};
}

void log_cache_failure(std::string_view op) {
  bool first = false;
  {
    std::lock_guard guard(warned_ops_lock());
    // emplace reports true only for the first insertion of an operation name, so each name warns
    // once per process. The lock covers just this step, not the logging.
    first = warned_ops().emplace(op).second;
  }
  const std::string trace = rt::log::exception_text();
  if (first) {
    logger().warning("Rerank cache {} failed (best-effort; further occurrences at DEBUG){}", op, trace);
  } else {
    logger().debug("Rerank cache {} failed{}", op, trace);
  }
}

}  // namespace detail

bool is_rerank_cache_enabled() {
  if (cache_db::is_cache_globally_disabled()) return false;
  return detail::is_rerank_cache_toggle_enabled();
}

RerankCache::RerankCache(std::optional<std::string> db_path, std::int64_t cache_size, std::int64_t ttl)
    : own_db_(db_path.has_value()), cache_size_(cache_size), ttl_(ttl) {
  // Bad arguments do raise, unlike store trouble: a zero size would divide by zero in hash_id.
  if (cache_size <= 0) throw rt::ValueError("cache_size must be positive: " + std::to_string(cache_size));
  if (ttl <= 0) throw rt::ValueError("ttl must be positive: " + std::to_string(ttl));
  if (own_db_) {
    db_ = std::make_shared<cache_db::CacheDB>(std::move(db_path));
    auto db = db_;
    // The lambda holds its own shared_ptr instead of this, and it is evaluated on each lookup and
    // store, so a toggle change takes effect without rebuilding the instance.
    is_disabled_ = [db] { return db->is_disabled() || !detail::is_rerank_cache_toggle_enabled(); };
  } else {
    db_ = cache_db::get_cache_db();
    auto db = db_;
    is_disabled_ = [db] { return db->is_disabled() || !is_rerank_cache_enabled(); };
  }
}

std::map<std::size_t, double> RerankCache::get_scores(std::string_view model_id, std::string_view query,
                                                      const std::vector<std::string>& documents,
                                                      cache_accounting::CacheAccounting* accounting,
                                                      std::string_view component) {
  std::map<std::size_t, double> result;
  if (documents.empty()) return result;
  rt::fail_open(
      [&] {
        if (is_disabled_()) return;
        const double now = wall_now();
        const auto ttl = static_cast<double>(ttl_);
        // Positions grouped by slot, slots in order of first appearance.
        std::vector<std::string> slots;
        std::map<std::uint64_t, std::size_t> slot_index;
        std::vector<std::vector<std::pair<std::size_t, std::string>>> id_to_infos;
        for (std::size_t pos = 0; pos < documents.size(); ++pos) {
          std::string key = detail::make_key(model_id, query, documents[pos]);
          const std::uint64_t slot = detail::hash_id(key, cache_size_);
          // A new slot gets the next index, keeping slots and id_to_infos parallel. Documents
          // hashing to slots 7, 3, 7 give slots "7", "3", with positions 0 and 2 both under index
          // 0.
          auto [it, inserted] = slot_index.emplace(slot, slots.size());
          if (inserted) {
            slots.push_back(std::to_string(slot));
            id_to_infos.emplace_back();
          }
          id_to_infos[it->second].emplace_back(pos, std::move(key));
        }
        const auto values = db_->mget_bytes(std::string(NAMESPACE), slots);
        std::vector<std::string> poisoned;
        const std::size_t n = std::min(slots.size(), values.size());
        for (std::size_t i = 0; i < n; ++i) {
          if (!values[i]) continue;
          const auto record = detail::unpack_record(*values[i]);
          // One undecodable record costs only its own slot: it is collected for deletion and the
          // rest of the batch goes on.
          if (!record) {
            poisoned.push_back(slots[i]);
            continue;
          }
          // Judged by this instance's ttl. With the default, an age of exactly 604800 seconds
          // still counts and anything older is a miss; the stale record is left in place.
          if (now - record->created_at > ttl) continue;
          for (const auto& [pos, key] : id_to_infos[i]) {
            // Different keys can share a slot, so a record written for another triple fails this
            // comparison and its positions stay misses.
            if (key == record->cache_key) {
              result.emplace(pos, record->score);
              break;
            }
          }
        }
        if (!poisoned.empty()) db_->delete_keys(std::string(NAMESPACE), poisoned);
        if (accounting != nullptr) {
          const auto hits = static_cast<std::int64_t>(result.size());
          // Whatever is absent from the result is a miss: 5 documents with 3 scores record 3 hits
          // and 2 misses. A disabled cache returned earlier and records nothing.
          accounting->record(component, hits, static_cast<std::int64_t>(documents.size()) - hits);
        }
      },
      [&] {
        detail::log_cache_failure("read");
        // A failure may come after some scores were filled in; dropping them makes the whole batch
        // a miss, in line with the single error recorded below.
        result.clear();
        if (accounting != nullptr) {
          // Wrapped again because the accounting call itself may be what failed, and a second
          // exception here must not reach the caller.
          rt::fail_open([&] { accounting->record(component, 0, 0, 1); }, [] {});
        }
      });
  return result;
}

void RerankCache::put_scores(std::string_view model_id, std::string_view query,
                             const std::vector<std::pair<std::string, double>>& doc_scores) {
  if (doc_scores.empty()) return;
  bool passed_check = false;
  rt::fail_open(
      [&] {
        if (is_disabled_()) return;
        passed_check = true;
        const double now = wall_now();
        // The last pair of a slot wins within one call.
        std::map<std::uint64_t, std::size_t> slot_index;
        cache_db::CacheItems items;
        for (const auto& [document, score] : doc_scores) {
          const std::string key = detail::make_key(model_id, query, document);
          const std::uint64_t slot = detail::hash_id(key, cache_size_);
          std::string record = detail::pack_record(key, score, now);
          auto [it, inserted] = slot_index.emplace(slot, items.size());
          if (inserted) {
            items.emplace_back(std::to_string(slot), std::move(record));
          } else {
            // Documents A, B, C in slots 7, 3, 7 leave two items, with C's record in place of A's.
            // A later lookup of A then misses on the key comparison.
            items[it->second].second = std::move(record);
          }
        }
        db_->set_many_bytes(std::string(NAMESPACE), items, ttl_);
      },
      [&] {
        // A failed write may have stored part of the batch, so the memoized count is dropped in
        // this case too.
        passed_check = true;
        detail::log_cache_failure("write");
      });
  if (passed_check) {
    count_memo_.reset();
  }
}

std::int64_t RerankCache::clear_all() {
  std::int64_t deleted = 0;
  rt::fail_open(
      [&] {
        deleted = db_->clear_namespace(std::string(NAMESPACE));
        if (deleted > 0) logger().info("Rerank cache cleared {} entries", deleted);
        // Reached only when the clear succeeded, so count() can answer zero at once without
        // querying the store; after a failure the old memo stays.
        count_memo_.set(0, monotonic_now());
      },
      [&] {
        deleted = 0;
        detail::log_cache_failure("clear");
      });
  return deleted;
}

std::int64_t RerankCache::count() {
  return count_memo_.get(monotonic_now(), [&] { return db_->count_namespace(std::string(NAMESPACE)); });
}

void RerankCache::close() {
  if (own_db_) db_->close();
}

std::shared_ptr<RerankCache> get_rerank_cache() {
  static auto* global_lock = new std::mutex;
  static auto* global_cache = new std::shared_ptr<RerankCache>;
  std::lock_guard guard(*global_lock);
  // Creation happens under the lock, so concurrent first callers get the same instance. If
  // construction throws, the pointer stays empty and the next call tries again.
  if (!*global_cache) *global_cache = std::make_shared<RerankCache>();
  return *global_cache;
}

}  // namespace kavri::rerank_cache
