// Tool-call capability verdicts of chat models, shared across processes for five
// minutes.
//
// Before a chat turn turns its tools on it asks whether the model at its
// endpoint emits tool calls; the answer costs one model request. Editor
// integrations start one short-lived process per chat turn, so the verdict is
// kept in the shared cache store (namespace "chat_capability_cache") under the
// SHA-256 of its logical key, and each record carries that key and the time it
// was probed. A caller makes the key with make_cache_key, reads with get, probes
// only on none, and stores definite verdicts (supported or unsupported) with
// put; transient probe failures are not remembered.
//
// Everything is best effort: with persistent caches off every operation answers
// its neutral value without touching the store, and a failing store is logged at
// debug level and answered the same way. Nothing here raises.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavri::chat_capability_cache {

inline constexpr std::string_view TABLE_NAME = "chat_capability_cache";
inline constexpr std::int64_t TTL_SECONDS = 300;
inline constexpr std::string_view KEY_FORMAT_VERSION = "v2";

// The compact JSON array ["v2", url, model] with both fields trimmed of
// surrounding white space and non-ASCII kept as is. Nothing else is normalized.
std::string make_cache_key(std::string_view llm_url, std::string_view llm_model);
// The store key of a logical key: 64 lower-case hex digits of its SHA-256.
std::string store_key(std::string_view cache_key);

// The verdict of a fresh record of exactly this key (probed less than 300 seconds
// ago and at most 60 seconds in the future), else none.
std::optional<bool> get(const std::string& cache_key);
// Stores the verdict with the current time and an expiry of TTL_SECONDS.
void put(const std::string& cache_key, bool capable);
// Removes one key's entry, or the whole namespace without a key.
void invalidate(const std::optional<std::string>& cache_key = std::nullopt);
// Entries removed, as the store reports; 0 when caches are off or the store fails.
std::int64_t clear_all();
// Live entries in the namespace; 0 when caches are off or the store fails.
std::int64_t count();

}  // namespace kavri::chat_capability_cache
