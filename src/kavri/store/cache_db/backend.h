// The backend contract of the shared cache store: the operations that both
// the in-process backend and the Redis backend offer the cache facade, with
// the same arguments and result types, so the facade can serve a request from
// either. Only the cache_db module uses this header: the facade calls the
// operations, the two backends implement them.
//
// Keys are the facade's full data keys (opaque text); values are byte strings
// held in std::string; lifetimes are whole seconds. The Redis backend fails by
// raising (RedisCacheError, or the error its connection code gives); the
// in-process backend never fails. The facade folds every failure into a miss
// or a no-op.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavri::cache_db {

// A sequence of keys produced on demand. The Redis backend asks the server
// for the next page only when the consumer reaches it, so next() may raise.
class KeyScan {
public:
    virtual ~KeyScan() = default;
    // The next key, or nullopt once the sequence has ended.
    virtual std::optional<std::string> next() = 0;
};

// A batch of writes in the order the caller gave them; a key listed twice is
// written twice, so its later value wins.
using CacheItems = std::vector<std::pair<std::string, std::string>>;

class CacheBackend {
public:
    virtual ~CacheBackend() = default;

    // The live value of the key; nullopt when missing or expired.
    virtual std::optional<std::string> get(const std::string& key) = 0;

    // get for each key, one entry per key in the order given; an empty
    // sequence gives an empty list without any I/O.
    virtual std::vector<std::optional<std::string>> mget(const std::vector<std::string>& keys) = 0;

    // One flag per key, in order: true when the key holds a live value.
    virtual std::vector<bool> exists_many(const std::vector<std::string>& keys) = 0;

    // Stores the value, replacing any earlier value and expiry. A ttl_seconds
    // above 0 expires it that many seconds later; nullopt, 0 or less never.
    virtual void set(const std::string& key, const std::string& value,
                     std::optional<std::int64_t> ttl_seconds = std::nullopt) = 0;

    // set for every pair, all with the same expiry rule; empty does nothing.
    virtual void set_many(const CacheItems& items, std::optional<std::int64_t> ttl_seconds = std::nullopt) = 0;

    // Gives a fresh lifetime of ttl_seconds to each listed key that holds a
    // live value and either never expires or has at most threshold_seconds
    // left; values are never rewritten. Returns how many expiries were reset.
    virtual std::int64_t refresh_ttl_if_below(const std::vector<std::string>& keys, std::int64_t ttl_seconds,
                                              std::int64_t threshold_seconds) = 0;

    // Removes the listed keys; returns how many were removed. (The contract
    // calls this operation `delete`, a C++ keyword.)
    virtual std::int64_t delete_keys(const std::vector<std::string>& keys) = 0;

    // Every live key that begins with the prefix (no pattern characters).
    virtual std::unique_ptr<KeyScan> scan_prefix(const std::string& prefix) = 0;

    // True when the backend answers. The Redis backend raises when it cannot
    // reach the server rather than returning false.
    virtual bool ping() = 0;

    // Releases the backend's resources; a second call does nothing.
    virtual void close() = 0;
};

// The Redis side, implemented by the Redis client (redis.cpp, whose
// internal header redis.h also holds the parsed address record and
// its parser that routing keys its handles by).

// Display form of a Redis URL with its password masked; never fails.
std::string redact_url(const std::string& url);

// Builds a Redis backend for the URL without opening a connection; a URL
// that the address parser refuses raises its error (a ValueError).
std::shared_ptr<CacheBackend> make_redis_backend(const std::string& url);

}  // namespace kavri::cache_db
