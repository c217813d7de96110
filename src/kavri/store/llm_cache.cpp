/*
 * Keeps JSON values under full text keys, in numbered slots of the cache store or, while a request
 * cache is current, in that cache instead. put packs key, value and creation time into one JSON
 * record; get and get_many unpack it and check its age, and its key where several keys can share a
 * slot, before they return the value. Failures inside rt::fail_open are logged and end as a miss,
 * a dropped write or a zero total. count_memo_ follows the store alone, so writes to a request
 * cache leave it as it is.
 */
#include "kavri/store/llm_cache.h"

#include <algorithm>
#include <any>
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "kavri/store/cache_accounting.h"
#include "kavri/store/cache_db/cache_db.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::llm_cache {

namespace {

const rt::log::Logger& logger() {
  static const auto* log = new rt::log::Logger(rt::log::get_logger("kavri.llm_cache"));
  return *log;
}

// The clock of record ages: the store's own wall clock, so that an entry's age
// and its expiry in the store are measured alike.
double wall_now() { return cache_db::detail::wall_clock_now(); }

// Serves the count memo, where a change of the system time must not matter. Record ages use
// wall_now instead, because a steady clock's readings cannot be compared across restarts of the
// machine.
double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A null accounting means the caller wants no counting.
void record(cache_accounting::CacheAccounting* accounting, std::string_view component, std::int64_t hits,
            std::int64_t misses, std::int64_t errors) {
  if (accounting != nullptr) accounting->record(component, hits, misses, errors);
}

// A value the store cannot keep as it was given: text that is not UTF-8 would
// come back altered, so such a value is refused rather than stored.
void require_utf8(const Json& value) {
  if (value.is_string()) {
    if (!rt::text::is_valid_utf8(value.get_ref<const std::string&>())) {
      throw rt::ValueError("value text is not valid UTF-8");
    }
  } else if (value.is_object()) {
    // Member names are checked as well as values, at every depth: {"a":["x"]} checks "a", then the
    // array, then "x". Numbers, booleans and null pass.
    for (const auto& [name, member] : value.items()) {
      if (!rt::text::is_valid_utf8(name)) throw rt::ValueError("value member name is not valid UTF-8");
      require_utf8(member);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) require_utf8(item);
  }
}

const std::string& ns() {
  static const std::string* name = new std::string(NAMESPACE);
  return *name;
}

}  // namespace

namespace detail {

// Each part is its own array element, so a comma or quote inside one cannot make two lists of
// parts look alike. The version comes first, so changing it changes each key.
std::string build_key(const std::vector<std::string>& parts) {
  Json key = Json::array();
  key.push_back(std::string(LLM_CACHE_VERSION));
  for (const auto& part : parts) key.push_back(part);
  return rt::json_text::dumps_compact(key);
}

std::string pack_record(std::string_view cache_key, const Json& value, double created_at) {
  // Runs before the record is built, so a refused value throws here and its caller writes nothing.
  require_utf8(value);
  Json record = Json::object();
  record["cache_key"] = std::string(cache_key);
  record["value"] = value;
  record["created_at"] = created_at;
  rt::json_text::DumpOptions options;
  options.separators = std::make_pair(std::string(", "), std::string(": "));
  options.ensure_ascii = false;
  return rt::json_text::dumps(record, options);
}

// Bytes that are not UTF-8 throw, while readable JSON of the wrong shape gives nullopt, which
// callers treat as a miss. A record without "value" is accepted and yields null.
std::optional<std::tuple<std::string, Json, double>> unpack_record(std::string_view data) {
  if (auto error = rt::text::strict_utf8_error(data)) throw rt::ValueError("record is not UTF-8: " + *error);
  const Json value = rt::json_text::loads(data);
  if (!value.is_object()) return std::nullopt;
  const auto key = value.find("cache_key");
  const auto created = value.find("created_at");
  if (key == value.end() || !key->is_string()) return std::nullopt;
  if (created == value.end() || !created->is_number()) return std::nullopt;
  const auto stored = value.find("value");
  return std::make_tuple(key->get<std::string>(), stored == value.end() ? Json() : *stored, created->get<double>());
}

// cache_size must be positive, which the LLMCache constructor ensures; zero would divide by zero.
// A hash of 1234 with 1000 slots gives slot 234.
std::uint64_t hash_id(std::string_view cache_key, std::int64_t cache_size) {
  return rt::digest::xxh64(cache_key, 0) % static_cast<std::uint64_t>(cache_size);
}

}  // namespace detail

std::string expansion_cache_key(std::string_view func_name, std::string_view query, std::string_view model_id,
                                KeyParams extra) {
  // Sorting by name makes the key independent of the order of the parameters: n=5, lang=en and
  // lang=en, n=5 both end as lang=en, n=5. Parameters with equal names keep their given order, so
  // there the order still changes the key.
  std::stable_sort(extra.begin(), extra.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> parts{std::string(func_name), std::string(query), std::string(model_id)};
  for (const auto& [name, value] : extra) parts.push_back(name + "=" + value);
  return detail::build_key(parts);
}

LLMCache::LLMCache(std::optional<std::string> db_path, std::int64_t cache_size, std::int64_t ttl)
    : own_db_(db_path.has_value()), cache_size_(cache_size), ttl_(ttl) {
  // Checked before a facade is opened; slot_of relies on it for its modulo.
  if (cache_size <= 0) throw rt::ValueError("cache_size must be positive: " + std::to_string(cache_size));
  db_ = own_db_ ? std::make_shared<cache_db::CacheDB>(std::move(db_path)) : cache_db::get_cache_db();
}

bool LLMCache::is_disabled() const { return db_->is_disabled(); }

std::string LLMCache::slot_of(const std::string& key) const {
  return std::to_string(detail::hash_id(key, cache_size_));
}

// Request-scoped entries are keyed by namespace, facade and full key, so two
// caches over different facades never share them.
std::vector<std::string> LLMCache::request_key(const std::string& key) const {
  return {ns(), fmt::format("{}", static_cast<const void*>(db_.get())), key};
}

std::optional<Json> LLMCache::get(const std::string& key, cache_accounting::CacheAccounting* accounting,
                                  std::string_view component) {
  std::optional<Json> result;
  // Both callbacks capture this by reference, so a failure after the switch to "llm_memory" is
  // counted under that name too.
  std::string_view counted = component;
  rt::fail_open(
      [&] {
        std::optional<std::string> data;
        if (auto request = cache_db::current_request_cache()) {
          counted = "llm_memory";
          // An entry that holds nothing is a miss. The cast needs exactly the std::string that put
          // stores; another type throws and ends in the failure callback.
          if (auto stored = request->get(request_key(key)); stored && stored->has_value()) {
            data = std::any_cast<std::string>(*stored);
          }
        } else {
          // The switch is asked only when no request cache is current, so a request cache works
          // even with the store disabled. A disabled lookup is not counted at all.
          if (is_disabled()) return;
          data = db_->get_bytes(ns(), slot_of(key));
        }
        if (!data) {
          record(accounting, counted, 0, 1, 0);
          return;
        }
        auto unpacked = detail::unpack_record(*data);
        // The slot may hold another key's record, so the full key is compared. The age test also
        // covers request entries, which are put without a ttl. With a ttl of 60, a record made at
        // 100 is still a hit at 160 and a miss at 160.5.
        if (!unpacked || std::get<0>(*unpacked) != key ||
            wall_now() - std::get<2>(*unpacked) > static_cast<double>(ttl_)) {
          record(accounting, counted, 0, 1, 0);
          return;
        }
        // Counted before the null test below: a stored null is a hit in the accounting, yet the
        // caller gets no value.
        record(accounting, counted, 1, 0, 0);
        Json value = std::move(std::get<1>(*unpacked));
        if (!value.is_null()) result = std::move(value);
      },
      [&] {
        logger().warning("LLM cache read failed{}", rt::log::exception_text());
        result.reset();
        record(accounting, counted, 0, 0, 1);
      });
  return result;
}

void LLMCache::put(const std::string& key, const Json& value) {
  // Fetched once, so the choice of target and the write itself use the same cache.
  auto request = cache_db::current_request_cache();
  if (!request && is_disabled()) return;
  rt::fail_open(
      [&] {
        if (request) {
          request->put(request_key(key), std::any(detail::pack_record(key, value, wall_now())));
          return;
        }
        db_->set_bytes(ns(), slot_of(key), detail::pack_record(key, value, wall_now()), ttl_);
      },
      [&] { logger().warning("LLM cache write failed{}", rt::log::exception_text()); });
  // The store was not touched, so its remembered count still holds.
  if (request) return;
  count_memo_.reset();
}

std::map<std::string, Json> LLMCache::get_many(const std::vector<std::string>& keys) {
  std::map<std::string, Json> result;
  auto request = cache_db::current_request_cache();
  if (keys.empty() || (!request && is_disabled())) return result;
  rt::fail_open(
      [&] {
        // One reading of the clock for the whole batch, so all keys are judged at the same moment.
        const double now = wall_now();
        const auto ttl = static_cast<double>(ttl_);
        if (request) {
          for (const auto& key : keys) {
            auto stored = request->get(request_key(key));
            if (!stored || !stored->has_value()) continue;
            auto unpacked = detail::unpack_record(std::any_cast<std::string>(*stored));
            // No key comparison is needed here, because request entries are stored under the full
            // key and not under a shared slot.
            if (!unpacked || now - std::get<2>(*unpacked) > ttl) continue;
            // A stored null is returned as a null value here, whereas get returns nothing for it.
            result[key] = std::get<1>(*unpacked);
          }
          return;
        }
        // Keys grouped by slot, the slots in order of first appearance.
        std::vector<std::string> slots;
        std::map<std::string, std::vector<const std::string*>> keys_of_slot;
        // Must stay a reference: the addresses taken below point into keys, and a copy would be
        // gone after each pass.
        for (const auto& key : keys) {
          const std::string slot = slot_of(key);
          // A new slot starts with an empty list and is added to slots once, so keys that share a
          // slot cost one read.
          auto [it, fresh] = keys_of_slot.try_emplace(slot);
          if (fresh) slots.push_back(slot);
          it->second.push_back(&key);
        }
        const auto records = db_->mget_bytes(ns(), slots);
        for (std::size_t i = 0; i < slots.size() && i < records.size(); ++i) {
          if (!records[i]) continue;
          auto unpacked = detail::unpack_record(*records[i]);
          if (!unpacked || now - std::get<2>(*unpacked) > ttl) continue;
          for (const std::string* key : keys_of_slot[slots[i]]) {
            // A record carries one key, so one match ends the search. If none matches, the slot
            // belongs to another key and the wanted ones stay absent.
            if (*key == std::get<0>(*unpacked)) {
              result[*key] = std::get<1>(*unpacked);
              break;
            }
          }
        }
      },
      [&] {
        logger().warning("LLM cache batch read failed{}", rt::log::exception_text());
        // One record that is not UTF-8 throws and so empties the whole batch, including values
        // already found.
        result.clear();
      });
  return result;
}

void LLMCache::put_many(const std::vector<std::pair<std::string, Json>>& items) {
  if (cache_db::current_request_cache()) {
    // Each put guards itself, so a value that cannot be packed is dropped alone. In the batch
    // below such a value throws before the write, and none of the items is stored.
    for (const auto& [key, value] : items) put(key, value);
    return;
  }
  if (is_disabled() || items.empty()) return;
  rt::fail_open(
      [&] {
        const double now = wall_now();
        cache_db::CacheItems records;
        for (const auto& [key, value] : items) {
          std::string slot = slot_of(key);
          std::string packed = detail::pack_record(key, value, now);
          // The later item wins a shared slot: items in slots 5, 8, 5 leave two records, the first
          // holding the third item.
          auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.first == slot; });
          if (it != records.end()) {
            it->second = std::move(packed);
          } else {
            records.emplace_back(std::move(slot), std::move(packed));
          }
        }
        db_->set_many_bytes(ns(), records, ttl_);
      },
      [&] { logger().warning("LLM cache batch write failed{}", rt::log::exception_text()); });
  count_memo_.reset();
}

std::int64_t LLMCache::count() {
  // Counts records in the store; entries held by a request cache are not included.
  return count_memo_.get(monotonic_now(), [&] { return db_->count_namespace(ns()); });
}

std::int64_t LLMCache::clear_all() {
  std::int64_t total = 0;
  rt::fail_open(
      [&] {
        total = db_->clear_namespace(ns());
        if (total > 0) logger().info("LLM cache cleared {} entries", total);
        // Reached only after the store has cleared the namespace, so zero is known without a new
        // query. Entries in a request cache are not removed.
        count_memo_.set(0, monotonic_now());
      },
      [&] {
        logger().warning("LLM cache clear failed{}", rt::log::exception_text());
        total = 0;
      });
  return total;
}

void LLMCache::close() {
  // The facade from get_cache_db is shared with other caches, so only a private one may be closed
  // here.
  if (own_db_) db_->close();
}

std::shared_ptr<LLMCache> get_llm_cache() {
  static auto* global_lock = new std::mutex;
  static auto* global_cache = new std::shared_ptr<LLMCache>();
  std::lock_guard guard(*global_lock);
  // The lock is held during construction, so two first callers cannot build two instances. If
  // construction throws, the pointer stays empty and a later call tries again.
  if (!*global_cache) *global_cache = std::make_shared<LLMCache>();
  return *global_cache;
}

}  // namespace kavri::llm_cache
