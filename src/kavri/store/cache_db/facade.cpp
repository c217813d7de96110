// The cache facade: backend routing per request, the handle registry with its
// leases, serve-local Redis discovery, the namespaced data operations and the
// process-wide instance.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <source_location>

#include <nlohmann/json.hpp>

#include "kavri/store/cache_db/cache_db.h"
#include "kavri/store/cache_db/redis.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/urlparse.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"
#include "kavri/rt/fsio.h"

namespace kavri::cache_db {

namespace {

const rt::log::Logger& logger() {
    // Allocated once and never freed, so the exit hook can still log while it closes backends.
    static const auto* log = new rt::log::Logger(rt::log::get_logger("kavri.cache_db"));
    return *log;
}

// A DEBUG record with the exception being handled attached (call it inside a
// catch block). Never throws: logging must not turn a cache miss into a fault.
void debug_failure(const std::string& message, std::source_location where = std::source_location::current()) {
    try {
        // Tested first so that the exception text is not built when DEBUG is off.
        if (!logger().enabled(rt::log::Level::DEBUG)) return;
        logger().emit(rt::log::Level::DEBUG,
                      message + rt::log::exception_text(), where);
    } catch (...) {
    }
}

// The largest number of keys clear_namespace collects before it sends a delete, which bounds its
// memory use in a large namespace.
constexpr std::size_t CLEAR_BATCH_SIZE = 500;

std::string env_text(std::string_view name) { return request_env::request_env_get(name, "").value_or(""); }

// Treats a variable set to the empty text like an unset one, so callers can supply a default
// through value_or. The text is not trimmed, so blanks alone count as a value.
std::optional<std::string> env_nonempty(std::string_view name) {
    std::string value = env_text(name);
    if (value.empty()) return std::nullopt;
    return value;
}


std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The directory searched for the management server's Redis socket.
std::string serve_local_dir() {
    // Trimmed first, so a value of blanks alone falls through to the default directory under the
    // home directory.
    const std::string configured = rt::text::strip(env_text("KAVRI_CACHE_REDIS_DIR"));
    if (!configured.empty()) return rt::fsio::expand_user(configured);
    return join_path(join_path(rt::fsio::home_directory(), ".kavrirc"), "redis");
}

// Leaves identity and argument unset. active_backend recognizes a disabled selection by the
// missing identity and hands out a lease without a backend.
detail::BackendSelection disabled_selection(std::string source, std::optional<std::string> reason,
                                            std::optional<std::string> url = std::nullopt) {
    detail::BackendSelection sel;
    sel.status.enabled = false;
    sel.status.backend = "disabled";
    sel.status.source = std::move(source);
    sel.status.url = std::move(url);
    sel.status.reason = std::move(reason);
    return sel;
}

detail::BackendSelection memory_selection(const std::string& name, std::string source, std::string url) {
    detail::BackendSelection sel;
    // The name alone is the identity, so selections with the same name share one handle even if
    // their source or url differ.
    sel.identity = detail::BackendIdentity{"memory", {name}};
    sel.argument = name;
    sel.status.enabled = true;
    sel.status.backend = "memory";
    sel.status.source = std::move(source);
    sel.status.url = std::move(url);
    return sel;
}

}  // namespace

namespace detail {

// Every part of the address goes into the identity, credentials included, so a change of user,
// password or database leads to a separate handle. An absent username or password becomes
// monostate, which keeps it distinct from an empty one.
BackendIdentity redis_identity(const RedisAddress& parsed) {
    auto opt = [](const std::optional<std::string>& v) -> IdentityValue {
        if (v) return *v;
        return std::monostate{};
    };
    return BackendIdentity{"redis",
                           {parsed.kind, parsed.host, parsed.port, parsed.path, parsed.db, opt(parsed.username),
                            opt(parsed.password), parsed.use_ssl}};
}

bool redis_url_is_reachable(const std::string& url) {
    std::shared_ptr<CacheBackend> backend;
    bool answered = false;
    try {
        // A throwaway backend that never enters a handle registry, so it has to be closed here. If
        // building it throws, the pointer stays null and the close is skipped; if the ping throws,
        // the close still runs.
        backend = make_redis_backend(url);
        answered = backend->ping();
    } catch (...) {
        debug_failure("Discovered Redis cache socket is not reachable");
        answered = false;
    }
    if (backend) {
        try {
            backend->close();
        } catch (...) {
            debug_failure("Cache backend close failed");
        }
    }
    return answered;
}

// Runs the cheap checks on the file before any connection: it must exist, be a socket and belong
// to the effective user. Every step that fails ends in nullopt, which select_backend treats as no
// local server.
std::optional<DiscoveredRedis> discover_serve_local_redis() {
    const std::string dir = serve_local_dir();
    const std::string socket_path = join_path(dir, "redis.sock");
    struct stat st {};
    if (::stat(socket_path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    // Another user's server would receive this user's queries and model outputs.
    if (st.st_uid != ::geteuid()) {
        logger().debug("Ignoring Redis cache socket {}: owned by uid {}", socket_path, st.st_uid);
        return std::nullopt;
    }
    std::string url;
    try {
        url = redis_url_for_unix_socket(socket_path, 0);
    } catch (...) {
        return std::nullopt;
    }
    // A socket file can outlive the server that made it, so only an answered ping proves that
    // something is listening.
    if (!redis_url_is_reachable(url)) return std::nullopt;
    return DiscoveredRedis{url, dir, socket_path};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Routing

CacheDB::CacheDB(std::optional<std::string> db_path, std::optional<std::string> redis_url)
    : db_path_arg_(std::move(db_path)),
      redis_url_arg_(std::move(redis_url)),
      ignore_global_disable_(!redis_url_arg_ && db_path_arg_) {}

// A lease keeps a bare pointer to its facade and locks its mutex when it ends, so every lease must
// be gone before the facade is destroyed.
CacheDB::~CacheDB() = default;

std::string CacheDB::namespace_prefix(const std::string& ns) {
    // The namespace "web" gives "kavri:cache:data:web:". The closing colon keeps a scan for "web"
    // from also matching the keys of "web2".
    std::string out(KEY_PREFIX);
    out += ":data:";
    out += ns;
    out += ':';
    return out;
}

std::string CacheDB::data_key(const std::string& ns, const std::string& key) { return namespace_prefix(ns) + key; }

// Decides the route in a fixed order: explicit path store, disable switches, given or configured
// URL, then a discovered local socket. Do not call it with registry_lock_ held, because
// discover_serve_local takes that mutex and it is not recursive. When no URL is set, this step may
// itself probe the socket.
detail::BackendSelection CacheDB::select_backend() {
    if (ignore_global_disable_) {
        // The flag is true only for a path given without a URL, so the path can be dereferenced
        // here. Normalizing lets different spellings share a store: "./cache//x" and "cache/x"
        // both become "path:cache/x".
        const std::string name = "path:" + detail::normalize_path_text(*db_path_arg_);
        return memory_selection(name, "explicit-db-path", "memory://" + kavri::rt::urlparse::quote(name));
    }
    if (auto off = detail::cache_disabled_reason()) return disabled_selection(off->first, off->second);

    // A redis_url given to the constructor replaces the environment entirely. Even a blank one
    // rules out discovery below and ends as a disabled selection with source "none".
    std::string raw = rt::text::strip(redis_url_arg_ ? *redis_url_arg_ : env_text("REDIS_URL"));
    std::optional<detail::DiscoveredRedis> discovered;
    if (raw.empty() && !redis_url_arg_) {
        discovered = discover_serve_local();
        if (discovered) raw = discovered->url;
    }

    constexpr std::string_view MEMORY_SCHEME = "memory://";
    if (raw.starts_with(MEMORY_SCHEME)) {
        std::string name = kavri::rt::urlparse::unquote(std::string_view(raw).substr(MEMORY_SCHEME.size()));
        if (name.empty()) name = "default";
        return memory_selection(name, "memory-url", redact_url(raw));
    }
    if (raw.empty()) {
        // Reached when neither a URL nor a local server was found. A nonempty
        // KAVRI_CACHE_DISABLED_REASON replaces the standard text shown in the status.
        return disabled_selection("none", env_nonempty("KAVRI_CACHE_DISABLED_REASON").value_or("REDIS_URL is not configured"));
    }

    detail::RedisAddress parsed;
    try {
        // A URL that does not parse turns into a disabled status carrying the parser's message, so
        // status() can report it and data operations simply miss.
        parsed = detail::parse_redis_url(raw);
    } catch (const std::exception& e) {
        return disabled_selection("REDIS_URL", std::string("invalid REDIS_URL: ") + e.what(), redact_url(raw));
    }

    detail::BackendSelection sel;
    sel.identity = detail::redis_identity(parsed);
    // The argument keeps the full URL because create_backend needs the credentials to connect,
    // while the status gets only the redacted form.
    sel.argument = raw;
    sel.status.enabled = true;
    sel.status.backend = "redis";
    sel.status.url = redact_url(raw);
    // A discovered server reports the directory and socket that were actually probed. For a
    // configured URL the source and directory are labels read from the environment and do not
    // affect the connection.
    if (discovered) {
        sel.status.source = "serve-local-discovered";
        sel.status.redis_dir = discovered->redis_dir;
        sel.status.socket_path = discovered->socket_path;
    } else {
        sel.status.source = env_nonempty("KAVRI_CACHE_BACKEND_SOURCE").value_or("REDIS_URL");
        sel.status.redis_dir = env_nonempty("KAVRI_CACHE_REDIS_DIR");
        if (parsed.kind == "unix") sel.status.socket_path = parsed.path;
    }
    return sel;
}

// Remembers successful discoveries per directory, since requests may name different directories in
// their environment. A remembered entry is returned without another ping until close() clears the
// list.
std::optional<detail::DiscoveredRedis> CacheDB::discover_serve_local() {
    const std::string key = detail::normalize_path_text(serve_local_dir());
    {
        std::lock_guard lock(registry_lock_);
        for (const auto& [dir, found] : serve_local_discoveries_) {
            if (dir == key) return found;
        }
    }
    // Runs without the lock because it may wait on a socket. A failure is not remembered, so a
    // server started later is found by the next operation that looks.
    auto found = detail::discover_serve_local_redis();
    if (!found) return std::nullopt;
    std::lock_guard lock(registry_lock_);
    // Another thread may have finished the same probe in the meantime. Its entry wins, which keeps
    // one entry per directory and gives all callers the same URL.
    for (const auto& [dir, earlier] : serve_local_discoveries_) {
        if (dir == key) return earlier;
    }
    serve_local_discoveries_.emplace_back(key, *found);
    return found;
}

namespace {
std::mutex& factory_lock() {
    static std::mutex m;
    return m;
}
// Read and written only under factory_lock().
detail::BackendFactory& factory_override() {
    static detail::BackendFactory f;
    return f;
}
// The backend keys of one namespace's keys, in order.
std::vector<std::string> data_keys_of(const std::string& ns, const std::vector<std::string>& keys) {
    const std::string prefix = CacheDB::namespace_prefix(ns);
    std::vector<std::string> out;
    out.reserve(keys.size());
    for (const auto& key : keys) out.push_back(prefix + key);
    return out;
}
}  // namespace

void detail::set_backend_factory_for_testing(BackendFactory factory) {
    std::lock_guard lock(factory_lock());
    factory_override() = std::move(factory);
}

std::size_t CacheDB::handle_count() {
    std::lock_guard lock(registry_lock_);
    return handles_.size();
}

std::shared_ptr<CacheBackend> CacheDB::create_backend(const detail::BackendSelection& selection) {
    // Callers must filter out disabled selections first, as active_backend does; here they are an
    // error and not a null backend.
    if (!selection.identity || !selection.argument) throw rt::ValueError("disabled cache selection has no backend");
    {
        std::lock_guard lock(factory_lock());
        // An override serves memory and Redis selections alike. It runs with factory_lock() held,
        // so it must not call set_backend_factory_for_testing itself.
        if (factory_override()) return factory_override()(selection);
    }
    if (selection.identity->kind == "memory") return std::make_shared<detail::MemoryBackend>(*selection.argument);
    return make_redis_backend(*selection.argument);
}

// Finds or opens the backend for the calling context and counts the caller as a user of it. The
// count is what close() waits on, so a backend is not closed by it while a lease is out.
CacheDB::Lease CacheDB::active_backend() {
    // Done before registry_lock_ is taken, because selecting may take the same mutex for
    // discovery.
    detail::BackendSelection selection = select_backend();
    if (!selection.identity || !selection.status.enabled) return Lease(this, nullptr);
    std::unique_lock lock(registry_lock_);
    // Holds new users back while close() runs, so an identity is not opened again before its old
    // backend has been closed.
    registry_changed_.wait(lock, [this] { return !closing_; });
    std::shared_ptr<detail::BackendHandle> handle;
    // Compares identity only. Requests whose status texts differ but whose connection is the same
    // therefore share one handle.
    for (const auto& [identity, h] : handles_) {
        if (identity == *selection.identity) {
            handle = h;
            break;
        }
    }
    if (!handle) {
        handle = std::make_shared<detail::BackendHandle>();
        // Built under the lock, so two callers cannot open two backends for one identity. If it
        // throws, nothing has been registered yet and the next operation tries again.
        handle->backend = create_backend(selection);
        handles_.emplace_back(*selection.identity, handle);
    }
    // Raised under the same lock that close() uses to check it. Two overlapping operations on one
    // backend bring it to 2, and close() proceeds only after both leases have ended.
    ++handle->active_operations;
    return Lease(this, std::move(handle));
}

// The moved-from lease is left with a null handle, so its destructor returns early and the count
// drops once, not twice.
CacheDB::Lease::Lease(Lease&& other) noexcept : db_(other.db_), handle_(std::move(other.handle_)) {}

CacheDB::Lease::~Lease() {
    if (!handle_) return;
    // Takes the registry lock, so a lease must not end in a thread that already holds it. Waking
    // waiters is needed only at zero, the value close() waits for.
    std::lock_guard lock(db_->registry_lock_);
    if (--handle_->active_operations == 0) db_->registry_changed_.notify_all();
}

bool CacheDB::enabled() { return select_backend().status.enabled; }

bool CacheDB::is_disabled() { return !enabled(); }

CacheBackendStatus CacheDB::status() { return select_backend().status; }

// ---------------------------------------------------------------------------
// Data operations: every failure becomes the miss or no-op result.

bool CacheDB::ping() {
    try {
        // Taking the lease inside the try turns a failure to select or open a backend into the
        // same result as a failed call. The lease ends before the catch block runs, so logging
        // does not delay close(). The other data operations follow this pattern.
        auto lease = active_backend();
        if (!lease.backend()) return false;
        return lease.backend()->ping();
    } catch (...) {
        debug_failure("Redis cache ping failed");
        return false;
    }
}

std::optional<std::string> CacheDB::get_bytes(const std::string& ns, const std::string& key) {
    try {
        auto lease = active_backend();
        if (!lease.backend()) return std::nullopt;
        return lease.backend()->get(data_key(ns, key));
    } catch (...) {
        debug_failure("Cache read failed for namespace=" + ns);
        return std::nullopt;
    }
}

std::vector<std::optional<std::string>> CacheDB::mget_bytes(const std::string& ns,
                                                            const std::vector<std::string>& keys) {
    // Returns before routing, so an empty batch causes no selection, discovery or lease.
    if (keys.empty()) return {};
    try {
        auto lease = active_backend();
        // This and the fallback below give one empty entry per key, so callers can still match
        // results by position: three keys yield three misses.
        if (!lease.backend()) return std::vector<std::optional<std::string>>(keys.size());
        const std::vector<std::string> data_keys = data_keys_of(ns, keys);
        return lease.backend()->mget(data_keys);
    } catch (...) {
        debug_failure("Cache batch read failed for namespace=" + ns);
        return std::vector<std::optional<std::string>>(keys.size());
    }
}

void CacheDB::set_bytes(const std::string& ns, const std::string& key, const std::string& value,
                        std::optional<std::int64_t> ttl_seconds) {
    // A failed or disabled write is dropped without a sign to the caller, so callers must not rely
    // on the value being there afterwards.
    try {
        auto lease = active_backend();
        if (!lease.backend()) return;
        lease.backend()->set(data_key(ns, key), value, ttl_seconds);
    } catch (...) {
        debug_failure("Cache write failed for namespace=" + ns);
    }
}

void CacheDB::set_many_bytes(const std::string& ns, const CacheItems& items, std::optional<std::int64_t> ttl_seconds) {
    if (items.empty()) return;
    try {
        auto lease = active_backend();
        if (!lease.backend()) return;
        CacheItems data_items;
        data_items.reserve(items.size());
        // Only the keys change; order and repeated keys are passed on as given, and one lifetime
        // covers the whole batch.
        for (const auto& [key, value] : items) data_items.emplace_back(data_key(ns, key), value);
        lease.backend()->set_many(data_items, ttl_seconds);
    } catch (...) {
        debug_failure("Cache batch write failed for namespace=" + ns);
    }
}

std::int64_t CacheDB::refresh_ttl_if_below(const std::string& ns, const std::vector<std::string>& keys,
                                           std::int64_t ttl_seconds, std::int64_t threshold_seconds) {
    if (keys.empty()) return 0;
    try {
        auto lease = active_backend();
        if (!lease.backend()) return 0;
        // Callers pass bare keys; the namespace prefix is added here so that only entries of this
        // namespace are touched.
        const std::vector<std::string> data_keys = data_keys_of(ns, keys);
        return lease.backend()->refresh_ttl_if_below(data_keys, ttl_seconds, threshold_seconds);
    } catch (...) {
        debug_failure("Cache TTL refresh failed for namespace=" + ns);
        return 0;
    }
}

std::int64_t CacheDB::delete_keys(const std::string& ns, const std::vector<std::string>& keys) {
    if (keys.empty()) return 0;
    try {
        auto lease = active_backend();
        if (!lease.backend()) return 0;
        const std::vector<std::string> data_keys = data_keys_of(ns, keys);
        return lease.backend()->delete_keys(data_keys);
    } catch (...) {
        debug_failure("Cache delete failed for namespace=" + ns);
        return 0;
    }
}

std::int64_t CacheDB::count_namespace(const std::string& ns) {
    try {
        auto lease = active_backend();
        if (!lease.backend()) return 0;
        // Counts by walking every key under the prefix, so the cost grows with the namespace. If
        // the scan fails partway, the partial count is dropped and 0 is returned, unlike in
        // clear_namespace.
        auto scan = lease.backend()->scan_prefix(namespace_prefix(ns));
        std::int64_t count = 0;
        while (scan->next()) ++count;
        return count;
    } catch (...) {
        debug_failure("Cache count failed for namespace=" + ns);
        return 0;
    }
}

std::int64_t CacheDB::clear_namespace(const std::string& ns) {
    // Declared outside the try so that the catch block can still report the deletions that
    // succeeded. With 1200 keys the batches are 500, 500 and 200; if the last one fails after two
    // full deletes, the result is 1000.
    std::int64_t total = 0;
    try {
        auto lease = active_backend();
        if (!lease.backend()) return 0;
        // Valid only while the lease above is alive, which covers the whole scan.
        CacheBackend& backend = *lease.backend();
        auto scan = backend.scan_prefix(namespace_prefix(ns));
        std::vector<std::string> batch;
        batch.reserve(CLEAR_BATCH_SIZE);
        while (auto key = scan->next()) {
            batch.push_back(std::move(*key));
            if (batch.size() == CLEAR_BATCH_SIZE) {
                total += backend.delete_keys(batch);
                batch.clear();
            }
        }
        // Deletes the remainder, which is smaller than a full batch; without it, a namespace under
        // 500 keys would not be cleared at all.
        if (!batch.empty()) total += backend.delete_keys(batch);
        return total;
    } catch (...) {
        debug_failure("Cache clear failed for namespace=" + ns);
        return total;
    }
}

void CacheDB::close() {
    // Keeps the handles alive past the locked block, so the backends can be closed without holding
    // the registry lock.
    std::vector<std::shared_ptr<detail::BackendHandle>> taken;
    {
        std::unique_lock lock(registry_lock_);
        // A second caller waits for the close in progress and returns without starting its own.
        if (closing_) {
            registry_changed_.wait(lock, [this] { return !closing_; });
            return;
        }
        // Set before the wait so that no new lease can start and the counts can only fall. The
        // calling thread must not hold a lease of this facade, or the wait below would not end.
        closing_ = true;
        registry_changed_.wait(lock, [this] {
            for (const auto& entry : handles_) {
                if (entry.second->active_operations != 0) return false;
            }
            return true;
        });
        for (auto& entry : handles_) taken.push_back(entry.second);
        handles_.clear();
        // Forgets the discovered sockets too, so the next operation without a URL probes again and
        // can pick up a replaced server.
        serve_local_discoveries_.clear();
    }
    for (const auto& handle : taken) {
        // Guarded one by one, so a failing backend does not keep the others open or skip the reset
        // of closing_, on which active_backend waits.
        try {
            handle->backend->close();
        } catch (...) {
            debug_failure("Cache backend close failed");
        }
    }
    std::lock_guard lock(registry_lock_);
    // Cleared only after every backend has been closed. The wake-up goes to all waiters because
    // both blocked operations and other close() callers may be waiting.
    closing_ = false;
    registry_changed_.notify_all();
}

// ---------------------------------------------------------------------------
// The process-wide instance

namespace {

// Never destroyed, so the exit hook may still use them after static
// destructors have run.
std::mutex& instance_lock() {
    static auto* m = new std::mutex();
    return *m;
}

std::shared_ptr<CacheDB>& instance() {
    static auto* db = new std::shared_ptr<CacheDB>();
    return *db;
}

// Closes the facade's backends (and every pooled Redis connection) when the
// process ends normally.
[[maybe_unused]] const bool exit_hook_registered = [] {
    // Creates both objects during start-up, so the hook does not have to create them while the
    // process is exiting.
    instance_lock();
    instance();
    return std::atexit([] { close_cache_db(); }) == 0;
}();

}  // namespace

std::shared_ptr<CacheDB> get_cache_db() {
    // Callers get their own shared pointer, so a facade obtained earlier stays valid after
    // close_cache_db has dropped the shared one. The next call here then builds a new facade.
    std::lock_guard lock(instance_lock());
    if (!instance()) instance() = std::make_shared<CacheDB>();
    return instance();
}

void close_cache_db() {
    std::lock_guard lock(instance_lock());
    if (!instance()) return;
    // Runs with the instance lock held, so get_cache_db blocks until the old backends are closed.
    // A thread that holds a lease must not call this, since close() waits for that lease.
    instance()->close();
    instance().reset();
}

// Looks only at the switches. A missing REDIS_URL does not count here, although
// CacheDB::is_disabled() reports true for it.
bool is_cache_globally_disabled() { return detail::cache_disabled_reason().has_value(); }

nlohmann::ordered_json get_cache_backend_status() {
    auto db = get_cache_db();
    nlohmann::ordered_json out = db->status().as_dict();
    // The status, the enabled test and the ping each make a fresh selection. When the cache is
    // disabled, the entry is false and no lease is taken.
    out["ping"] = db->enabled() ? db->ping() : false;
    return out;
}

}  // namespace kavri::cache_db
