/*
 * Keeps one boolean per logical key as a small JSON record in a table of the cache database, and
 * gives it back only after checking the record itself. Each operation first tests the global
 * switch, then does its database work inside a catch-all that logs and gives the neutral answer.
 * The functions share no state beyond the logger and the table name. get judges age by the time
 * written in the record, so put and get must agree on the field names and on whole seconds.
 */
#include "kavri/store/chat_capability_cache.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "kavri/rt/digest.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"
#include "kavri/store/cache_db/cache_db.h"

namespace kavri::chat_capability_cache {

namespace {

using Json = nlohmann::ordered_json;

const rt::log::Logger& logger() {
  // Allocated once and not freed, so code that logs while statics are being destroyed at exit
  // still finds a live logger.
  static const auto* log = new rt::log::Logger(rt::log::get_logger("kavri.chat_capability_cache"));
  return *log;
}

const std::string& table() {
  static const std::string name(TABLE_NAME);
  return name;
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::floor(cache_db::detail::wall_clock_now())); }

}  // namespace

std::string make_cache_key(std::string_view llm_url, std::string_view llm_model) {
  // JSON quoting keeps the fields apart: a comma or quote inside the URL cannot be taken for a
  // field boundary.
  return Json::array({std::string(KEY_FORMAT_VERSION), rt::text::strip(llm_url), rt::text::strip(llm_model)}).dump();
}

std::string store_key(std::string_view cache_key) { return rt::digest::sha256_hex(cache_key); }

std::optional<bool> get(const std::string& cache_key) {
  if (cache_db::is_cache_globally_disabled()) return std::nullopt;
  std::optional<std::string> raw;
  try {
    raw = cache_db::get_cache_db()->get_bytes(table(), store_key(cache_key));
  } catch (...) {
    logger().debug("chat capability cache read failed{}", rt::log::exception_text());
    return std::nullopt;
  }
  if (!raw) return std::nullopt;
  Json record;
  try {
    // Thrown inside the try so that bad UTF-8 takes the same path as bad JSON: logged, then a
    // miss.
    if (!rt::text::is_valid_utf8(*raw)) throw std::runtime_error("stored record is not UTF-8");
    record = Json::parse(*raw);
  } catch (...) {
    logger().debug("chat capability cache decode failed{}", rt::log::exception_text());
    return std::nullopt;
  }
  if (!record.is_object()) return std::nullopt;
  const auto key = record.find("cache_key");
  if (key == record.end() || !key->is_string() || key->get<std::string>() != cache_key) return std::nullopt;
  const auto capable = record.find("capable");
  const auto probed_at = record.find("probed_at");
  if (capable == record.end() || !capable->is_boolean()) return std::nullopt;
  if (probed_at == record.end() || !probed_at->is_number_integer()) return std::nullopt;
  std::int64_t probed = 0;
  if (probed_at->is_number_unsigned()) {
    const auto u = probed_at->get<std::uint64_t>();
    // The parser gives non-negative integers as unsigned; one above INT64_MAX would turn negative
    // in the cast, so it counts as a miss.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    probed = static_cast<std::int64_t>(u);
  } else {
    probed = probed_at->get<std::int64_t>();
  }
  const std::int64_t now = now_seconds();
  // A record from a clock that runs up to a minute ahead still counts.
  const long double age = static_cast<long double>(now) - static_cast<long double>(probed);
  // With now = 1000, a record probed at 701 has age 299 and counts, one at 700 has age 300 and
  // does not; 1060 still counts, 1061 does not. Floating point avoids signed overflow for extreme
  // stored times.
  if (age >= TTL_SECONDS || age < -60) return std::nullopt;
  return capable->get<bool>();
}

void put(const std::string& cache_key, bool capable) {
  if (cache_db::is_cache_globally_disabled()) return;
  try {
    // The key is JSON text already, so dumping it as a string escapes its quotes once more;
    // parsing in get undoes exactly that layer.
    const std::string record = "{\"cache_key\": " + Json(cache_key).dump() + ", \"capable\": " +
                               (capable ? "true" : "false") + ", \"probed_at\": " + std::to_string(now_seconds()) +
                               "}";
    cache_db::get_cache_db()->set_bytes(table(), store_key(cache_key), record, TTL_SECONDS);
  } catch (...) {
    logger().debug("chat capability cache write failed{}", rt::log::exception_text());
  }
}

void invalidate(const std::optional<std::string>& cache_key) {
  if (cache_db::is_cache_globally_disabled()) return;
  try {
    auto db = cache_db::get_cache_db();
    if (cache_key) {
      db->delete_keys(table(), {store_key(*cache_key)});
    } else {
      db->clear_namespace(table());
    }
  } catch (...) {
    logger().debug("chat capability cache invalidate failed{}", rt::log::exception_text());
  }
}

std::int64_t clear_all() {
  if (cache_db::is_cache_globally_disabled()) return 0;
  try {
    return cache_db::get_cache_db()->clear_namespace(table());
  } catch (...) {
    logger().debug("chat capability cache clear failed{}", rt::log::exception_text());
    return 0;
  }
}

std::int64_t count() {
  if (cache_db::is_cache_globally_disabled()) return 0;
  try {
    return cache_db::get_cache_db()->count_namespace(table());
  } catch (...) {
    logger().debug("chat capability cache count failed{}", rt::log::exception_text());
    return 0;
  }
}

}  // namespace kavri::chat_capability_cache
