/*
 * Keeps embedding vectors in numbered slots of the cache store. The model scope and the text
 * become a JSON key, the key's hash picks the slot, and the record there holds the key followed by
 * the vector as packed floats. get_many and put_many must both go through cache_key and hash_id,
 * or a stored vector is not found again. Each of them makes one batched store call, inside
 * rt::fail_open, whose second callback handles a failure. put_many, clear_all and count share
 * count_memo_, which runs on the replaceable clock monotonic_now.
 */
#include "kavri/store/embed_cache.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "kavri/store/cache_accounting.h"
#include "kavri/store/cache_db/cache_db.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::embed_cache {

namespace {

// The logger is allocated once and not freed, so it can still be used while static objects are
// destroyed at exit.
const rt::log::Logger& logger() {
  static const auto* log = new rt::log::Logger(rt::log::get_logger("kavri.embed_cache"));
  return *log;
}

// Guards the function held by clock_override. The flag below is atomic, so monotonic_now can read
// it without this lock.
std::mutex& clock_lock() {
  static auto* m = new std::mutex;
  return *m;
}
std::atomic<bool>& clock_overridden() {
  static std::atomic<bool> flag{false};
  return flag;
}
std::function<double()>& clock_override() {
  static auto* f = new std::function<double()>;
  return *f;
}

// Shifts of 0, 8, 16 and 24 put the low byte first on any host: 0x01020304 is written as 04 03 02
// 01.
void append_u32_le(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFFu);
}

// Needs at least four bytes in data, which the callers check first. It runs from index 3 down to
// 0, so 04 03 02 01 gives 0x01020304 again. The unsigned cast keeps a byte of 0x80 or more from
// being sign-extended over the higher bits.
std::uint32_t read_u32_le(std::string_view data) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
  return v;
}

// A JSON string as json.dumps writes it with ensure_ascii off: quote and
// backslash escaped, the five short control escapes, every other control
// character as \u00xx, all else (DEL, U+2028, U+2029 included) as itself.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  for (const char ch : s) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative; without this cast they would
    // pass the test for control characters below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Keys are compared and hashed as UTF-8 bytes; text that has no UTF-8 form
// must fail the call rather than land in some slot under mangled bytes.
void require_utf8(std::string_view text) {
  if (!rt::text::is_valid_utf8(text)) throw rt::ValueError("embedding cache key is not valid UTF-8");
}

}  // namespace

namespace detail {

// The flag is tested first so that normal calls take no lock. The function is tested again under
// the lock because the setter may have cleared it in between. A test clock runs while the lock is
// held, so it must not call this function or the setter.
double monotonic_now() {
  if (clock_overridden().load(std::memory_order_acquire)) {
    std::lock_guard guard(clock_lock());
    if (clock_override()) return clock_override()();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void set_monotonic_clock_for_testing(std::function<double()> clock) {
  std::lock_guard guard(clock_lock());
  // The flag is computed before the move on the next line, which may leave clock empty.
  clock_overridden().store(static_cast<bool>(clock), std::memory_order_release);
  clock_override() = std::move(clock);
}

// JSON quoting keeps the parts apart, so model "a" with text "bc" and model "ab" with text "c" get
// different keys. Model "m" and text "cat" give ["v2","m","cat"].
std::string cache_key(std::string_view model_name, std::string_view text) {
  std::string out;
  out.reserve(EMBED_CACHE_VERSION.size() + model_name.size() + text.size() + 8);
  out += '[';
  append_json_string(out, EMBED_CACHE_VERSION);
  out += ',';
  append_json_string(out, model_name);
  out += ',';
  append_json_string(out, text);
  out += ']';
  return out;
}

std::string vec_to_blob(const Vector& vec) {
  std::string out;
  out.reserve(vec.size() * 4);
  for (const double value : vec) {
    const auto f = static_cast<float>(value);
    // Separates an overflow from an infinity that was already in the input: 1e39 is finite but
    // becomes infinite as a float, so it is refused.
    if (std::isinf(f) && std::isfinite(value)) throw rt::ValueError("float too large to pack with f format");
    append_u32_le(out, std::bit_cast<std::uint32_t>(f));
  }
  return out;
}

// The length check ensures that each step has the four bytes read_u32_le needs. A blob of 12 bytes
// gives three values, an empty one an empty vector.
Vector blob_to_vec(std::string_view blob) {
  if (blob.size() % 4 != 0) {
    throw rt::ValueError(fmt::format("embedding vector of {} bytes is not a whole number of floats", blob.size()));
  }
  Vector out;
  out.reserve(blob.size() / 4);
  for (std::size_t i = 0; i < blob.size(); i += 4) {
    out.push_back(static_cast<double>(std::bit_cast<float>(read_u32_le(blob.substr(i, 4)))));
  }
  return out;
}

std::string pack_record(std::string_view cache_key, const Vector& vec) {
  require_utf8(cache_key);
  // The length field has 32 bits. A longer key would be cut to a smaller number there, and
  // unpack_record would split key and vector in the wrong place.
  if (cache_key.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw rt::ValueError("embedding cache key is too long for its record");
  }
  std::string out;
  out.reserve(4 + cache_key.size() + vec.size() * 4);
  append_u32_le(out, static_cast<std::uint32_t>(cache_key.size()));
  out += cache_key;
  out += vec_to_blob(vec);
  return out;
}

std::optional<std::pair<std::string, Vector>> unpack_record(std::string_view data) {
  if (data.size() < 4) return std::nullopt;
  const std::uint64_t key_length = read_u32_le(data);
  // The size was checked to be at least 4, so the subtraction cannot wrap. With 10 bytes, a
  // declared key length of 7 is refused because 6 remain, while 6 is accepted and leaves an empty
  // vector.
  if (data.size() - 4 < key_length) return std::nullopt;
  const std::string_view key = data.substr(4, static_cast<std::size_t>(key_length));
  if (!rt::text::is_valid_utf8(key)) throw rt::ValueError("embedding cache record key is not valid UTF-8");
  return std::pair<std::string, Vector>(std::string(key),
                                        blob_to_vec(data.substr(4 + static_cast<std::size_t>(key_length))));
}

}  // namespace detail

EmbedCache::EmbedCache(std::optional<std::string> db_path, std::int64_t cache_size, std::int64_t ttl,
                       std::optional<std::int64_t> refresh_threshold)
    : own_db_(db_path.has_value()),
      cache_size_(cache_size),
      ttl_(ttl),
      refresh_threshold_(refresh_threshold.value_or(ttl / 2)) {
  // ttl / 2 rounds toward zero; only a positive ttl gets this far with it.
  if (ttl_ <= 0) throw rt::ValueError("embedding cache ttl must be positive");
  // A ttl of 1 gives a default threshold of 0, which is allowed. Both checks come before db_ is
  // set, so refused settings open no facade.
  if (refresh_threshold_ < 0 || refresh_threshold_ >= ttl_) {
    throw rt::ValueError("embedding cache refresh threshold must be within the ttl");
  }
  db_ = own_db_ ? std::make_shared<cache_db::CacheDB>(std::move(db_path)) : cache_db::get_cache_db();
  // Asked afresh on every lookup and store: the answer follows the calling
  // request's environment.
  is_disabled_ = [db = db_] { return db->is_disabled(); };
}

std::uint64_t EmbedCache::hash_id(std::string_view cache_key) const {
  require_utf8(cache_key);
  // Checked before the modulo, since zero would divide by zero and a negative count would turn
  // into a huge unsigned one. With 1000000 slots, a hash of 2500007 gives slot 500007.
  if (cache_size_ <= 0) throw rt::ValueError(fmt::format("embedding cache has {} slots", cache_size_));
  return rt::digest::xxh64(cache_key, 0) % static_cast<std::uint64_t>(cache_size_);
}

std::map<std::string, Vector> EmbedCache::get_many(std::string_view model_name, const std::vector<std::string>& texts,
                                                   cache_accounting::CacheAccounting* accounting,
                                                   std::string_view component) {
  std::map<std::string, Vector> result;
  if (texts.empty()) return result;
  rt::fail_open(
      [&] {
        // A disabled cache returns before the accounting, so the call counts neither hits nor
        // misses.
        if (is_disabled_()) return;
        // Texts grouped by slot; slots in order of first appearance.
        struct Wanted {
          // Points into the caller's texts, which outlive this call.
          const std::string* text;
          std::string key;
        };
        std::vector<std::string> slots;
        std::vector<std::vector<Wanted>> groups;
        std::map<std::uint64_t, std::size_t> slot_index;
        for (const auto& text : texts) {
          std::string key = detail::cache_key(model_name, text);
          const std::uint64_t slot = hash_id(key);
          // slots.size() is the index a new slot is about to take; a known slot keeps its old one,
          // so slots[i] and groups[i] stay paired. Texts in slots 7, 3, 7 give slots 7 and 3, with
          // the first and third text in group 0.
          auto [it, inserted] = slot_index.emplace(slot, slots.size());
          if (inserted) {
            slots.push_back(std::to_string(slot));
            groups.emplace_back();
          }
          groups[it->second].push_back(Wanted{&text, std::move(key)});
        }
        const auto values = db_->mget_bytes(std::string(NAMESPACE), slots);
        std::vector<std::string> hit_slots;
        // Keeps the loop within both lists should the store return fewer values than slots asked
        // for.
        const std::size_t n = std::min(slots.size(), values.size());
        for (std::size_t i = 0; i < n; ++i) {
          if (!values[i]) continue;
          auto record = detail::unpack_record(*values[i]);
          if (!record) continue;
          // A stored key that matches none of the slot's texts is a collision or
          // a stale record: a miss for all of them, and the slot stays.
          for (const auto& wanted : groups[i]) {
            if (wanted.key == record->first) {
              // The vector is moved out, so the loop must stop after this match. It also means a
              // slot enters hit_slots once.
              result[*wanted.text] = std::move(record->second);
              hit_slots.push_back(slots[i]);
              break;
            }
          }
        }
        // Only slots whose key was verified are renewed, so looking up a colliding text does not
        // prolong another text's record.
        if (!hit_slots.empty()) {
          db_->refresh_ttl_if_below(std::string(NAMESPACE), hit_slots, ttl_, refresh_threshold_);
        }
        // Counted last, so a failed read, unpacking or renewal is recorded as one error and not
        // also as hits.
        if (accounting != nullptr) {
          const auto hits = static_cast<std::int64_t>(result.size());
          accounting->record(component, hits, static_cast<std::int64_t>(texts.size()) - hits);
        }
      },
      [&] {
        logger().warning("Embed cache read failed{}", rt::log::exception_text());
        // Drops hits found before the failure, so the result agrees with the zero hits recorded
        // below.
        result.clear();
        // An accounting that refuses this too reaches the caller, whose own
        // guard reports the lookup as failed.
        if (accounting != nullptr) accounting->record(component, 0, 0, 1);
      });
  return result;
}

void EmbedCache::put_many(std::string_view model_name, const VectorItems& items) {
  if (items.empty() || is_disabled_()) return;
  rt::fail_open(
      [&] {
        // The later item of a slot wins within one call.
        std::map<std::uint64_t, std::size_t> slot_index;
        cache_db::CacheItems records;
        for (const auto& [text, vec] : items) {
          const std::string key = detail::cache_key(model_name, text);
          const std::uint64_t slot = hash_id(key);
          std::string record = detail::pack_record(key, vec);
          // Items in slots 9, 4, 9 give two records, the first holding the third item. A key or
          // vector that cannot be packed throws before the batch is sent, so then no item of the
          // call is stored.
          auto [it, inserted] = slot_index.emplace(slot, records.size());
          if (inserted) {
            records.emplace_back(std::to_string(slot), std::move(record));
          } else {
            records[it->second].second = std::move(record);
          }
        }
        db_->set_many_bytes(std::string(NAMESPACE), records, ttl_);
      },
      [] { logger().warning("Embed cache write failed{}", rt::log::exception_text()); });
  // Done after a failed write too, so that count() does not rely on a number from before this
  // call.
  count_memo_.reset();
}

std::int64_t EmbedCache::clear_all() {
  std::int64_t total = 0;
  rt::fail_open(
      [&] {
        total = db_->clear_namespace(std::string(NAMESPACE));
        if (total > 0) logger().info("Embed cache cleared {} entries", total);
        // The clear succeeded if this line is reached, so the memo can take zero without asking
        // the store.
        count_memo_.set(0, detail::monotonic_now());
      },
      [&] {
        logger().warning("Embed cache clear failed{}", rt::log::exception_text());
        // total may already be set when a later step in the block throws.
        total = 0;
      });
  return total;
}

std::int64_t EmbedCache::count() {
  // The time must come from the same clock that clear_all passes to the memo, or ages would mean
  // nothing.
  return count_memo_.get(detail::monotonic_now(), [&] { return db_->count_namespace(std::string(NAMESPACE)); });
}

void EmbedCache::close() {
  if (own_db_) db_->close();
}

std::shared_ptr<EmbedCache> get_embed_cache() {
  // Taken before the facade's own singleton lock (the first construction
  // reaches get_cache_db while holding it), never after.
  static auto* global_lock = new std::mutex;
  static auto* global_cache = new std::shared_ptr<EmbedCache>;
  std::lock_guard guard(*global_lock);
  // If construction throws, the pointer stays empty and the next call tries again.
  if (!*global_cache) *global_cache = std::make_shared<EmbedCache>();
  return *global_cache;
}

}  // namespace kavri::embed_cache
