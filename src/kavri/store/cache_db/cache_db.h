// Shared cache store: the one facade through which every persistent cache of
// the system (model results, embeddings, rerank scores, image descriptions,
// web results, ...) keeps namespaced byte values with a lifetime in whole
// seconds, and the request-scoped switches that turn those caches off.
//
// Persistent caches live in Redis key namespaces, never in a local database
// file. REDIS_URL (read from the calling request's environment) names the
// backend; without it an operation may attach to the Redis that a running
// management server owns, through its Unix socket, but the cache never starts
// Redis itself. A "memory://" URL or an explicit store path selects the
// in-process backend instead. Cache failures never block a search: every
// operation is best effort and folds failures into a miss or a no-op.
//
// Search orchestration and web dig open request_cache_disabled around a
// request; a cold request's workers then share one RequestCache, which the
// model clients reach through current_request_cache. Components reach the
// process-wide facade through get_cache_db; status displays call
// get_cache_backend_status.
#pragma once

#include <any>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kavri/store/cache_db/backend.h"
#include "kavri/rt/context.h"

namespace kavri::cache_db {

// The first segment of every key the facade writes.
inline constexpr std::string_view KEY_PREFIX = "kavri:cache";

// ---------------------------------------------------------------------------
// Request cache and cache-disable switches

// A key of the request cache: a tuple of texts whose first element names its
// use (each user puts its own namespace into the key).
using RequestCacheKey = std::vector<std::string>;

// Request-local storage of a cold request, shared by the request and every
// worker that carries a copy of its context. No bound, no expiry.
class RequestCache {
public:
    // The stored value, or nullopt when the key was never stored. A stored
    // null is an empty std::any.
    std::optional<std::any> get(const RequestCacheKey& key) const;

    void put(const RequestCacheKey& key, std::any value);

    // The value under the key, calling the factory and storing its result
    // first when the key is absent (a stored null counts as present). The
    // lock is held while the factory runs, so concurrent callers compute a
    // key once; the factory must not use this cache. A failing factory
    // stores nothing. A stored null comes back as T{}; a stored value of
    // another type raises std::bad_any_cast.
    template <class T, class Factory>
    T get_or_create(const RequestCacheKey& key, Factory&& factory) {
        std::lock_guard lock(lock_);
        auto it = values_.find(key);
        if (it == values_.end()) {
            it = values_.emplace(key, std::any(T(std::forward<Factory>(factory)()))).first;
        }
        if constexpr (std::is_default_constructible_v<T>) {
            if (!it->second.has_value()) return T{};  // a stored null reads as T's null
        }
        return std::any_cast<T>(it->second);
    }

private:
    std::map<RequestCacheKey, std::any> values_;
    mutable std::mutex lock_;
};

// The current request's RequestCache; null outside a cold request scope.
std::shared_ptr<RequestCache> current_request_cache();

// A scope around a request's work. When `disabled`, persistent caches are off
// for the scope with the given reason; whenever they are off (by this scope,
// an enclosing one or KAVRI_NO_CACHE) and no RequestCache is installed yet, a
// fresh one is installed for the scope. Both are restored on exit.
class [[nodiscard]] request_cache_disabled {
public:
    explicit request_cache_disabled(bool disabled, std::string reason = "request disabled persistent caches");
    request_cache_disabled(const request_cache_disabled&) = delete;
    request_cache_disabled& operator=(const request_cache_disabled&) = delete;
    ~request_cache_disabled();

private:
    // Declared in set order, so they are reset in the reverse order.
    std::optional<rt::context::Scope> reason_token_;
    std::optional<rt::context::Scope> cache_token_;
};

// Which backend serves the current request, and why. Built anew per query.
struct CacheBackendStatus {
    bool enabled = false;
    std::string backend;  // "redis", "memory" or "disabled"
    std::string source;
    std::optional<std::string> url;  // password masked
    std::optional<std::string> reason;
    std::optional<std::string> redis_dir;
    std::optional<std::string> socket_path;

    // The seven fields in order; absent values stay present as null.
    nlohmann::ordered_json as_dict() const;

    bool operator==(const CacheBackendStatus&) const = default;
};

namespace detail {
// ("request", reason) while the request switched caches off, else
// ("KAVRI_NO_CACHE", "KAVRI_NO_CACHE is enabled") when that switch is on.
std::optional<std::pair<std::string, std::string>> cache_disabled_reason();

// Whether an environment switch is on: "1", "true", "yes" or "on", trimmed,
// any case, read through the request environment.
bool env_flag(std::string_view name);
}  // namespace detail

// ---------------------------------------------------------------------------
// In-process backend

namespace detail {
// Wall-clock seconds since the epoch, the clock of in-process expiry. Tests
// may replace it; an empty function restores the real clock.
double wall_clock_now();
void set_wall_clock_for_testing(std::function<double()> clock);

// A Redis-shaped store in process memory. Backends of the same name share one
// table and one mutex for the life of the process. Never fails.
class MemoryBackend final : public CacheBackend {
public:
    explicit MemoryBackend(const std::string& name);

    std::optional<std::string> get(const std::string& key) override;
    std::vector<std::optional<std::string>> mget(const std::vector<std::string>& keys) override;
    std::vector<bool> exists_many(const std::vector<std::string>& keys) override;
    void set(const std::string& key, const std::string& value,
             std::optional<std::int64_t> ttl_seconds = std::nullopt) override;
    void set_many(const CacheItems& items, std::optional<std::int64_t> ttl_seconds = std::nullopt) override;
    std::int64_t refresh_ttl_if_below(const std::vector<std::string>& keys, std::int64_t ttl_seconds,
                                      std::int64_t threshold_seconds) override;
    std::int64_t delete_keys(const std::vector<std::string>& keys) override;
    std::unique_ptr<KeyScan> scan_prefix(const std::string& prefix) override;
    bool ping() override;
    void close() override;

    // The stored expiry of a key (nullopt: none or no entry), for tests.
    std::optional<double> expiry_of(const std::string& key);

    struct Store;

private:
    std::shared_ptr<Store> store_;
};
}  // namespace detail

// ---------------------------------------------------------------------------
// Facade routing records

namespace detail {
struct RedisAddress;  // the parsed Redis URL, redis.h

using IdentityValue = std::variant<std::monostate, std::string, std::int64_t, bool>;

// Connection identity, independent from request-local status metadata.
struct BackendIdentity {
    std::string kind;  // "memory" or "redis"
    std::vector<IdentityValue> target;
    bool operator==(const BackendIdentity&) const = default;
};

struct BackendSelection {
    std::optional<BackendIdentity> identity;  // absent when disabled
    CacheBackendStatus status;
    std::optional<std::string> argument;  // store name or unredacted URL
};

struct BackendHandle {
    std::shared_ptr<CacheBackend> backend;
    std::int64_t active_operations = 0;
};

// The management server's Redis, found through its socket.
struct DiscoveredRedis {
    std::string url;
    std::string redis_dir;
    std::string socket_path;
};

BackendIdentity redis_identity(const RedisAddress& parsed);

// One serve-local discovery without memo; never fails.
std::optional<DiscoveredRedis> discover_serve_local_redis();

// True when a fresh Redis backend for the URL answers PING with PONG.
bool redis_url_is_reachable(const std::string& url);

// Path text with repeated separators collapsed, "." segments and a trailing
// separator removed, "." for an empty path; ".." and "~" stay.
std::string normalize_path_text(std::string_view path);

// Replaces how enabled selections become backends (tests use it to stand in
// a backend that fails on demand); an empty function restores the default.
using BackendFactory = std::function<std::shared_ptr<CacheBackend>(const BackendSelection&)>;
void set_backend_factory_for_testing(BackendFactory factory);

}  // namespace detail

// ---------------------------------------------------------------------------
// The facade

class CacheDB {
public:
    // An explicit db_path without a redis_url names an isolated in-process
    // store and ignores the disable switches; otherwise the backend is chosen
    // afresh per operation from the calling request. Does no I/O.
    explicit CacheDB(std::optional<std::string> db_path = std::nullopt,
                     std::optional<std::string> redis_url = std::nullopt);
    ~CacheDB();
    CacheDB(const CacheDB&) = delete;
    CacheDB& operator=(const CacheDB&) = delete;

    // From a fresh selection; none of them leases, builds or pings.
    bool enabled();
    bool is_disabled();
    CacheBackendStatus status();

    bool ping();
    std::optional<std::string> get_bytes(const std::string& ns, const std::string& key);
    std::vector<std::optional<std::string>> mget_bytes(const std::string& ns, const std::vector<std::string>& keys);
    void set_bytes(const std::string& ns, const std::string& key, const std::string& value,
                   std::optional<std::int64_t> ttl_seconds = std::nullopt);
    void set_many_bytes(const std::string& ns, const CacheItems& items,
                        std::optional<std::int64_t> ttl_seconds = std::nullopt);
    std::int64_t refresh_ttl_if_below(const std::string& ns, const std::vector<std::string>& keys,
                                      std::int64_t ttl_seconds, std::int64_t threshold_seconds);
    std::int64_t delete_keys(const std::string& ns, const std::vector<std::string>& keys);
    std::int64_t count_namespace(const std::string& ns);
    std::int64_t clear_namespace(const std::string& ns);

    // Waits for leases in progress, then closes every backend it opened; the
    // instance stays usable and opens backends again on demand.
    void close();

    static std::string namespace_prefix(const std::string& ns);
    static std::string data_key(const std::string& ns, const std::string& key);

    // A lease of the backend that serves the calling context; backend() is
    // null when the selection is disabled.
    class [[nodiscard]] Lease {
    public:
        Lease(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        CacheBackend* backend() const noexcept { return handle_ ? handle_->backend.get() : nullptr; }

    private:
        friend class CacheDB;
        Lease(CacheDB* db, std::shared_ptr<detail::BackendHandle> handle) : db_(db), handle_(std::move(handle)) {}
        CacheDB* db_ = nullptr;
        std::shared_ptr<detail::BackendHandle> handle_;
    };

    detail::BackendSelection select_backend();
    Lease active_backend();
    static std::shared_ptr<CacheBackend> create_backend(const detail::BackendSelection& selection);
    std::optional<detail::DiscoveredRedis> discover_serve_local();

    // Backends held now, one per identity met since the last close.
    std::size_t handle_count();

private:
    std::optional<std::string> db_path_arg_;
    std::optional<std::string> redis_url_arg_;
    bool ignore_global_disable_;
    std::mutex registry_lock_;
    std::condition_variable registry_changed_;
    std::vector<std::pair<detail::BackendIdentity, std::shared_ptr<detail::BackendHandle>>> handles_;
    std::vector<std::pair<std::string, detail::DiscoveredRedis>> serve_local_discoveries_;
    bool closing_ = false;
};

// The process-wide facade, created on first use.
std::shared_ptr<CacheDB> get_cache_db();

// True when persistent caches are off for the current request or the whole
// process; creates nothing.
bool is_cache_globally_disabled();

// The current request's backend status as as_dict plus "ping" (sent only when
// a backend is configured).
nlohmann::ordered_json get_cache_backend_status();

// Closes and drops the process-wide facade, if there is one.
void close_cache_db();


}  // namespace kavri::cache_db
