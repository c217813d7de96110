#include "kavri/store/cache_db/cache_db.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "cache_db_redis_fixture.h"
#include "kavri/store/cache_db/redis.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/urlparse.h"
#include "kavri/rt/context.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"

namespace kc = kavri::cache_db;
using kavri::request_env::use_request_env;

namespace {

using OptBytes = std::optional<std::string>;

// A controllable wall clock for the in-process backend.
class FakeClock {
public:
    FakeClock() {
        kc::detail::set_wall_clock_for_testing([this] { return now_.load(); });
    }
    ~FakeClock() { kc::detail::set_wall_clock_for_testing({}); }
    void set(double t) { now_ = t; }
    void advance(double dt) { now_ = now_.load() + dt; }

private:
    std::atomic<double> now_{1'000'000.0};
};

// Unique store names keep tests apart: stores live for the whole process.
std::string unique_name(const std::string& base) {
    static std::atomic<int> n{0};
    return base + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

kc::CacheBackendStatus make_status(bool enabled, std::string backend, std::string source,
                                   std::optional<std::string> url = std::nullopt,
                                   std::optional<std::string> reason = std::nullopt,
                                   std::optional<std::string> redis_dir = std::nullopt,
                                   std::optional<std::string> socket_path = std::nullopt) {
    kc::CacheBackendStatus st;
    st.enabled = enabled;
    st.backend = std::move(backend);
    st.source = std::move(source);
    st.url = std::move(url);
    st.reason = std::move(reason);
    st.redis_dir = std::move(redis_dir);
    st.socket_path = std::move(socket_path);
    return st;
}

std::vector<std::string> drain(kc::KeyScan& scan) {
    std::vector<std::string> out;
    while (auto k = scan.next()) out.push_back(*k);
    return out;
}

// ---------------------------------------------------------------------------
// Request cache and switches

TEST(RequestCache, GetPutAndGetOrCreate) {
    kc::RequestCache cache;
    EXPECT_FALSE(cache.get({"x"}).has_value());

    cache.put({"null"}, std::any{});
    auto stored = cache.get({"null"});
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->has_value());  // a stored null
    int calls = 0;
    auto ptr = cache.get_or_create<std::shared_ptr<int>>({"null"}, [&] {
        ++calls;
        return std::make_shared<int>(1);
    });
    EXPECT_EQ(ptr, nullptr);  // null returned, factory not called
    EXPECT_EQ(calls, 0);

    EXPECT_THROW(cache.get_or_create<int>({"boom"}, []() -> int { throw kavri::rt::ValueError("factory"); }),
                 kavri::rt::ValueError);
    EXPECT_FALSE(cache.get({"boom"}).has_value());
    EXPECT_EQ(cache.get_or_create<int>({"boom"}, [] { return 7; }), 7);
    EXPECT_EQ(cache.get_or_create<int>({"boom"}, [] { return 8; }), 7);
}

TEST(RequestCache, ConcurrentGetOrCreateComputesOnce) {
    kc::RequestCache cache;
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<int>> results(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            results[i] = cache.get_or_create<std::shared_ptr<int>>({"embedding_memory", "m"}, [&] {
                ++calls;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return std::make_shared<int>(42);
            });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 1);
    for (const auto& r : results) EXPECT_EQ(r, results[0]);
}

TEST(CacheSwitches, EnvFlagValues) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"  On ", true}, {"TRUE", true}, {"yes", true}, {"1", true},  {"0", false},
        {"", false},     {"off", false}, {"2", false},  {"enabled", false},
    };
    for (const auto& [value, on] : cases) {
        use_request_env env(kavri::request_env::EnvMap{{"KAVRI_NO_CACHE", value}});
        EXPECT_EQ(kc::detail::env_flag("KAVRI_NO_CACHE"), on) << "'" << value << "'";
        EXPECT_EQ(kc::is_cache_globally_disabled(), on) << "'" << value << "'";
    }
    use_request_env env(kavri::request_env::EnvMap{});
    EXPECT_FALSE(kc::detail::env_flag("KAVRI_NO_CACHE"));
}

TEST(CacheSwitches, ScopeWithoutAnyReasonSetsNothing) {
    use_request_env env(kavri::request_env::EnvMap{});
    kc::request_cache_disabled scope(false, "unused");
    EXPECT_FALSE(kc::detail::cache_disabled_reason());
    EXPECT_EQ(kc::current_request_cache(), nullptr);
}

TEST(CacheSwitches, NoCacheSwitchInstallsRequestCacheOnlyInScope) {
    use_request_env env(kavri::request_env::EnvMap{{"KAVRI_NO_CACHE", "1"}});
    const std::pair<std::string, std::string> expected{"KAVRI_NO_CACHE", "KAVRI_NO_CACHE is enabled"};
    EXPECT_EQ(kc::detail::cache_disabled_reason(), expected);
    EXPECT_EQ(kc::current_request_cache(), nullptr);
    {
        kc::request_cache_disabled scope(false, "kavri search --no-cache");
        EXPECT_EQ(kc::detail::cache_disabled_reason(), expected);
        EXPECT_NE(kc::current_request_cache(), nullptr);
    }
    EXPECT_EQ(kc::current_request_cache(), nullptr);
}

TEST(CacheSwitches, RequestReasonNestingAndRestore) {
    use_request_env env(kavri::request_env::EnvMap{});
    using Reason = std::pair<std::string, std::string>;
    {
        kc::request_cache_disabled outer(true, "kavri search --no-cache");
        EXPECT_EQ(kc::detail::cache_disabled_reason(), Reason("request", "kavri search --no-cache"));
        auto outer_cache = kc::current_request_cache();
        ASSERT_NE(outer_cache, nullptr);
        {
            kc::request_cache_disabled inner(true, "kavri web-dig --no-cache");
            EXPECT_EQ(kc::detail::cache_disabled_reason(), Reason("request", "kavri web-dig --no-cache"));
            EXPECT_EQ(kc::current_request_cache(), outer_cache);  // reused, not replaced
        }
        {
            kc::request_cache_disabled inner(false);
            EXPECT_EQ(kc::detail::cache_disabled_reason(), Reason("request", "kavri search --no-cache"));
            EXPECT_EQ(kc::current_request_cache(), outer_cache);
        }
        EXPECT_EQ(kc::detail::cache_disabled_reason(), Reason("request", "kavri search --no-cache"));

        // A worker running with a copy of the context shares the cache.
        auto ctx = kavri::rt::context::current();
        auto seen = std::async(std::launch::async, [&] {
                        return kavri::rt::context::run_with_context(ctx, [] { return kc::current_request_cache(); });
                    }).get();
        EXPECT_EQ(seen, outer_cache);
    }
    EXPECT_FALSE(kc::detail::cache_disabled_reason());
    EXPECT_EQ(kc::current_request_cache(), nullptr);

    {
        kc::request_cache_disabled empty_reason(true, "");
        EXPECT_EQ(kc::detail::cache_disabled_reason(), Reason("request", ""));
        EXPECT_TRUE(kc::is_cache_globally_disabled());
    }
    EXPECT_FALSE(kc::is_cache_globally_disabled());

    try {
        kc::request_cache_disabled scope(true, "x");
        throw kavri::rt::ValueError("body failed");
    } catch (const kavri::rt::ValueError& e) {
        EXPECT_STREQ(e.what(), "body failed");
    }
    EXPECT_FALSE(kc::detail::cache_disabled_reason());
    EXPECT_EQ(kc::current_request_cache(), nullptr);
}

TEST(CacheBackendStatus, AsDictKeepsAllSevenKeys) {
    const auto st = make_status(true, "memory", "memory-url");
    EXPECT_EQ(st.as_dict().dump(),
              R"({"enabled":true,"backend":"memory","source":"memory-url","url":null,"reason":null,)"
              R"("redis_dir":null,"socket_path":null})");
}

// ---------------------------------------------------------------------------
// In-process backend

TEST(MemoryBackend, TtlRulesAndExactExpiry) {
    FakeClock clock;
    kc::detail::MemoryBackend b(unique_name("ttl"));
    for (std::optional<std::int64_t> ttl : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0},
                                            std::optional<std::int64_t>{-3}}) {
        b.set("k", "v", ttl);
        EXPECT_FALSE(b.expiry_of("k").has_value());
    }
    b.set("k", "v", 5);
    EXPECT_EQ(b.expiry_of("k"), 1'000'005.0);
    b.set("k", "v2");  // a write without TTL drops the expiry
    EXPECT_FALSE(b.expiry_of("k").has_value());

    b.set("e", "x", 5);
    clock.advance(4.999);
    EXPECT_EQ(b.get("e"), OptBytes("x"));
    clock.set(1'000'005.0);  // exactly at the expiry instant
    EXPECT_EQ(b.delete_keys({"e"}), 1);  // expired but still stored: counted
    b.set("e", "x", 5);
    clock.advance(5);
    EXPECT_EQ(b.get("e"), std::nullopt);
    EXPECT_EQ(b.delete_keys({"e"}), 0);  // the read removed it
}

TEST(MemoryBackend, BatchesKeepOrderAndShareOneExpiry) {
    FakeClock clock;
    kc::detail::MemoryBackend b(unique_name("batch"));
    b.set_many({}, 10);
    EXPECT_TRUE(b.mget({}).empty());
    EXPECT_TRUE(drain(*b.scan_prefix("")).empty());

    b.set_many({{"a", "1"}, {"b", std::string("\0\xff", 2)}}, 10);
    EXPECT_EQ(b.expiry_of("a"), b.expiry_of("b"));
    EXPECT_EQ(b.expiry_of("a"), 1'000'010.0);
    b.set("short", "s", 1);
    clock.advance(1);
    EXPECT_EQ(b.mget({"missing", "b", "short"}),
              (std::vector<OptBytes>{std::nullopt, std::string("\0\xff", 2), std::nullopt}));
    EXPECT_EQ(b.exists_many({"a", "short", "zz"}), (std::vector<bool>{true, false, false}));
}

TEST(MemoryBackend, RefreshTtlIfBelow) {
    FakeClock clock;
    kc::detail::MemoryBackend b(unique_name("refresh"));
    b.set("30s", "v", 30);
    b.set("120s", "v", 120);
    b.set("forever", "v");
    b.set("expired", "v", 1);
    clock.advance(1);
    EXPECT_EQ(b.refresh_ttl_if_below({"30s", "120s", "forever", "missing", "expired"}, 3600, 60), 2);
    const double now = 1'000'001.0;
    EXPECT_EQ(b.expiry_of("30s"), now + 3600);
    EXPECT_EQ(b.expiry_of("forever"), now + 3600);
    EXPECT_EQ(b.expiry_of("120s"), now - 1 + 120);
    EXPECT_EQ(b.get("30s"), OptBytes("v"));

    EXPECT_EQ(b.refresh_ttl_if_below({"30s", "forever"}, 0, 100000), 2);
    EXPECT_EQ(b.get("30s"), std::nullopt);  // ttl 0 expires at once
    EXPECT_EQ(b.get("forever"), std::nullopt);
    EXPECT_EQ(b.refresh_ttl_if_below({}, 10, 10), 0);
}

TEST(MemoryBackend, DeleteAndScanPrefix) {
    FakeClock clock;
    kc::detail::MemoryBackend b(unique_name("scan"));
    b.set("p:1", "v");
    b.set("x:p:2", "v");
    b.set("p:*", "v");
    b.set("p:old", "v", 1);
    b.set("p:3", "v");
    b.set("p:1", "again");  // keeps its place
    clock.advance(2);
    EXPECT_EQ(drain(*b.scan_prefix("p:")), (std::vector<std::string>{"p:1", "p:*", "p:3"}));
    EXPECT_EQ(drain(*b.scan_prefix("p:*")), (std::vector<std::string>{"p:*"}));
    EXPECT_EQ(b.delete_keys({"p:1", "p:1"}), 1);
    b.set("p:1", "back");  // stored again after removal: last
    EXPECT_EQ(drain(*b.scan_prefix("p:")), (std::vector<std::string>{"p:*", "p:3", "p:1"}));

    // Deleting while iterating yields every key that matched at the start.
    auto scan = b.scan_prefix("p:");
    std::vector<std::string> seen;
    while (auto k = scan->next()) {
        seen.push_back(*k);
        EXPECT_EQ(b.delete_keys({*k}), 1);
    }
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_TRUE(drain(*b.scan_prefix("p:")).empty());
}

TEST(MemoryBackend, SameNameSharesStoreAcrossClose) {
    const std::string name = unique_name("shared");
    kc::detail::MemoryBackend a(name);
    kc::detail::MemoryBackend other(unique_name("other"));
    a.set("k", "v");
    EXPECT_TRUE(a.ping());
    a.close();
    kc::detail::MemoryBackend b(name);
    EXPECT_EQ(b.get("k"), OptBytes("v"));
    EXPECT_EQ(other.get("k"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Routing

struct StatusCase {
    const char* label;
    kavri::request_env::EnvMap env;
    std::optional<std::string> db_path;
    std::optional<std::string> redis_url;
    kc::CacheBackendStatus expected;
};

TEST(CacheRouting, StatusTable) {
    const std::string nowhere = "/nonexistent-kavri-redis-dir";
    const std::vector<StatusCase> cases = {
        {"explicit path ignores switches",
         {{"KAVRI_NO_CACHE", "1"}},
         "/tmp//x/",
         std::nullopt,
         make_status(true, "memory", "explicit-db-path", "memory://path%3A%2Ftmp%2Fx")},
        {"no cache beats an explicit url",
         {{"KAVRI_NO_CACHE", "yes"}},
         std::nullopt,
         "redis://h:6380/2",
         make_status(false, "disabled", "KAVRI_NO_CACHE", std::nullopt, "KAVRI_NO_CACHE is enabled")},
        {"not configured",
         {{"KAVRI_CACHE_REDIS_DIR", nowhere}},
         std::nullopt,
         std::nullopt,
         make_status(false, "disabled", "none", std::nullopt, "REDIS_URL is not configured")},
        {"configured reason",
         {{"KAVRI_CACHE_REDIS_DIR", nowhere}, {"KAVRI_CACHE_DISABLED_REASON", "redis-server was not found"}},
         std::nullopt,
         std::nullopt,
         make_status(false, "disabled", "none", std::nullopt, "redis-server was not found")},
        {"empty configured reason",
         {{"KAVRI_CACHE_REDIS_DIR", nowhere}, {"KAVRI_CACHE_DISABLED_REASON", ""}},
         std::nullopt,
         std::nullopt,
         make_status(false, "disabled", "none", std::nullopt, "REDIS_URL is not configured")},
        {"empty url argument",
         {{"REDIS_URL", "memory://"}},
         std::nullopt,
         "",
         make_status(false, "disabled", "none", std::nullopt, "REDIS_URL is not configured")},
        {"memory url beats path",
         {},
         "/tmp/x",
         "memory://",
         make_status(true, "memory", "memory-url", "memory://")},
        {"memory env url",
         {{"REDIS_URL", "  memory://a%20b "}},
         std::nullopt,
         std::nullopt,
         make_status(true, "memory", "memory-url", "memory://a%20b")},
        {"upper-case memory scheme",
         {{"REDIS_URL", "MEMORY://x"}},
         std::nullopt,
         std::nullopt,
         make_status(false, "disabled", "REDIS_URL", "MEMORY://x", "invalid REDIS_URL: unsupported Redis URL scheme: memory")},
        {"http scheme",
         {{"REDIS_URL", "http://h/"}},
         std::nullopt,
         std::nullopt,
         make_status(false, "disabled", "REDIS_URL", "http://h/", "invalid REDIS_URL: unsupported Redis URL scheme: http")},
        {"unix without path",
         {{"REDIS_URL", "unix://"}},
         std::nullopt,
         std::nullopt,
         make_status(false, "disabled", "REDIS_URL", "unix://", "invalid REDIS_URL: unix Redis URL must include a socket path")},
        {"redis with password",
         {{"REDIS_URL", " redis://u:secret@127.0.0.1:6380/0 "}},
         std::nullopt,
         std::nullopt,
         make_status(true, "redis", "REDIS_URL", "redis://u:***@127.0.0.1:6380/0")},
        {"serve-local export",
         {{"REDIS_URL", "unix:///run/k/redis.sock?db=0"},
          {"KAVRI_CACHE_BACKEND_SOURCE", "serve-local"},
          {"KAVRI_CACHE_REDIS_DIR", " ~/rd "}},
         std::nullopt,
         std::nullopt,
         make_status(true, "redis", "serve-local", "unix:///run/k/redis.sock?db=0", std::nullopt, " ~/rd ", "/run/k/redis.sock")},
    };
    for (const auto& c : cases) {
        use_request_env env(c.env);
        kc::CacheDB db(c.db_path, c.redis_url);
        EXPECT_EQ(db.status().as_dict(), c.expected.as_dict()) << c.label;
        EXPECT_EQ(db.enabled(), c.expected.enabled) << c.label;
        EXPECT_EQ(db.is_disabled(), !c.expected.enabled) << c.label;
    }
}

TEST(CacheRouting, RequestSwitchDisablesWithoutBuildingBackends) {
    use_request_env env(kavri::request_env::EnvMap{{"REDIS_URL", "memory://" + unique_name("switch")}});
    kc::CacheDB db;
    kc::request_cache_disabled scope(true, "kavri search --no-cache");
    auto st = db.status();
    EXPECT_EQ(st.source, "request");
    EXPECT_EQ(st.reason, "kavri search --no-cache");
    db.set_bytes("ns", "k", "v");
    EXPECT_EQ(db.get_bytes("ns", "k"), std::nullopt);
    EXPECT_EQ(db.handle_count(), 0u);
}

TEST(CacheRouting, IdentitiesShareHandles) {
    auto identity_of = [](const std::string& url) {
        use_request_env env(kavri::request_env::EnvMap{{"REDIS_URL", url}});
        return kc::CacheDB().select_backend().identity;
    };
    EXPECT_EQ(identity_of("redis://127.0.0.1"), identity_of("redis://127.0.0.1:6379/0"));
    EXPECT_NE(identity_of("redis://u:a@h/0"), identity_of("redis://u:b@h/0"));
    EXPECT_NE(identity_of("redis://h/0"), identity_of("redis://h/1"));

    // An explicit path and the memory URL of its store name: one store, one handle.
    const std::string dir = "/tmp/" + unique_name("kavri-path");
    kc::CacheDB by_path(dir);
    by_path.set_bytes("ns", "k", "v");
    use_request_env env(kavri::request_env::EnvMap{{"REDIS_URL", "memory://" + kavri::rt::urlparse::quote("path:" + dir)}});
    kc::CacheDB by_url;
    EXPECT_EQ(by_url.select_backend().identity, by_path.select_backend().identity);
    EXPECT_EQ(by_url.get_bytes("ns", "k"), OptBytes("v"));
    EXPECT_EQ(kc::CacheDB(dir + "/").get_bytes("ns", "k"), OptBytes("v"));
    EXPECT_FALSE(std::filesystem::exists(dir));  // a path only names a store
}

TEST(CacheRouting, DiscoveryIgnoresNonSocketsAndDeadSockets) {
    const auto dir = std::filesystem::temp_directory_path() / unique_name("kavri-rd");
    std::filesystem::create_directories(dir);
    use_request_env env(kavri::request_env::EnvMap{{"KAVRI_CACHE_REDIS_DIR", dir.string()}});

    std::ofstream(dir / "redis.sock") << "not a socket";
    kavri::rt::log::CaptureSink capture;
    EXPECT_EQ(kc::CacheDB().status().source, "none");
    EXPECT_TRUE(capture.lines().empty());
    std::filesystem::remove(dir / "redis.sock");

    // A socket file whose server is gone: probed, logged, not remembered.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / "redis.sock").string();
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
    kavri::rt::log::set_level(kavri::rt::log::Level::DEBUG);
    kc::CacheDB db;
    EXPECT_EQ(db.status().source, "none");
    EXPECT_EQ(db.status().source, "none");
    kavri::rt::log::set_level(kavri::rt::log::Level::WARNING);
    int probes = 0;
    for (const auto& line : capture.lines()) {
        if (line.find("Discovered Redis cache socket is not reachable") != std::string::npos) ++probes;
    }
    EXPECT_EQ(probes, 2);
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Facade data operations

class CacheFacade : public ::testing::Test {
protected:
    std::string store = unique_name("facade");
    use_request_env env{kavri::request_env::EnvMap{{"REDIS_URL", "memory://" + store}}};
    kc::CacheDB db;
};

TEST_F(CacheFacade, KeyLayoutAndNamespaceScans) {
    EXPECT_EQ(kc::CacheDB::data_key("query_embed_cache", "abc"), "kavri:cache:data:query_embed_cache:abc");
    EXPECT_EQ(kc::CacheDB::namespace_prefix("query_embed_cache"), "kavri:cache:data:query_embed_cache:");

    db.set_bytes("a", "", "empty key");
    db.set_bytes("a", "k1", "v1");
    db.set_bytes("a:b", "k", "nested");
    db.set_bytes("ab", "k", "other");
    kc::detail::MemoryBackend raw(store);
    EXPECT_EQ(raw.get("kavri:cache:data:a:"), OptBytes("empty key"));
    EXPECT_EQ(db.count_namespace("a"), 3);  // a:b lies under a's prefix
    EXPECT_EQ(db.count_namespace("a:b"), 1);
    EXPECT_EQ(db.clear_namespace("a"), 3);
    EXPECT_EQ(db.count_namespace("ab"), 1);
    EXPECT_EQ(db.clear_namespace("empty"), 0);
}

TEST_F(CacheFacade, DataOperationsRoundTrip) {
    FakeClock clock;
    EXPECT_TRUE(db.ping());
    db.set_bytes("ns", "bin", std::string("\0\x01\xfe", 3));
    EXPECT_EQ(db.get_bytes("ns", "bin"), OptBytes(std::string("\0\x01\xfe", 3)));
    db.set_many_bytes("ns", {{"a", "1"}, {"b", "2"}}, 10);
    EXPECT_EQ(db.mget_bytes("ns", {"a", "zz", "b"}), (std::vector<OptBytes>{"1", std::nullopt, "2"}));
    EXPECT_TRUE(db.mget_bytes("ns", {}).empty());
    clock.advance(5);
    EXPECT_EQ(db.refresh_ttl_if_below("ns", {"a", "bin"}, 100, 5), 2);
    clock.advance(10);
    EXPECT_EQ(db.mget_bytes("ns", {"a", "b"}), (std::vector<OptBytes>{"1", std::nullopt}));
    db.set_bytes("ns", "neg", "v", -1);
    clock.advance(1e6);
    EXPECT_EQ(db.get_bytes("ns", "neg"), OptBytes("v"));
    EXPECT_EQ(db.delete_keys("ns", {"neg", "neg", "missing"}), 1);
    EXPECT_EQ(db.delete_keys("ns", {}), 0);
    EXPECT_EQ(db.refresh_ttl_if_below("ns", {}, 1, 1), 0);
}

// A backend that records calls and fails on demand, for the fail-open rules.
class ScriptedBackend final : public kc::CacheBackend {
public:
    std::atomic<int> fail_delete_call{-1};  // 1-based delete call that fails
    bool fail_all = false;
    std::vector<std::size_t> delete_sizes;
    std::atomic<int> closes{0};
    std::atomic<int> pings{0};
    kc::detail::MemoryBackend inner{unique_name("scripted")};

    void check() const {
        if (fail_all) throw kavri::rt::RuntimeError("backend down");
    }
    OptBytes get(const std::string& k) override { return check(), inner.get(k); }
    std::vector<OptBytes> mget(const std::vector<std::string>& k) override { return check(), inner.mget(k); }
    std::vector<bool> exists_many(const std::vector<std::string>& k) override { return check(), inner.exists_many(k); }
    void set(const std::string& k, const std::string& v, std::optional<std::int64_t> t) override {
        check();
        inner.set(k, v, t);
    }
    void set_many(const kc::CacheItems& i, std::optional<std::int64_t> t) override {
        check();
        inner.set_many(i, t);
    }
    std::int64_t refresh_ttl_if_below(const std::vector<std::string>& k, std::int64_t t, std::int64_t th) override {
        return check(), inner.refresh_ttl_if_below(k, t, th);
    }
    std::int64_t delete_keys(const std::vector<std::string>& k) override {
        check();
        delete_sizes.push_back(k.size());
        if (static_cast<int>(delete_sizes.size()) == fail_delete_call) throw kavri::rt::RuntimeError("delete failed");
        return inner.delete_keys(k);
    }
    std::unique_ptr<kc::KeyScan> scan_prefix(const std::string& p) override { return check(), inner.scan_prefix(p); }
    bool ping() override {
        ++pings;
        check();
        return true;
    }
    void close() override {
        ++closes;
        check();
    }
};

class ScriptedFacade : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    use_request_env env{kavri::request_env::EnvMap{{"REDIS_URL", "memory://" + unique_name("scripted-route")}}};
    kc::CacheDB db;
    void SetUp() override {
        kc::detail::set_backend_factory_for_testing([b = backend](const kc::detail::BackendSelection&) { return b; });
    }
    void TearDown() override { kc::detail::set_backend_factory_for_testing({}); }
};

TEST_F(ScriptedFacade, ClearDeletesInBatchesOf500AndKeepsPartialTotal) {
    kc::CacheItems items;
    for (int i = 0; i < 1001; ++i) items.emplace_back("k" + std::to_string(i), "v");
    db.set_many_bytes("ns", items);
    EXPECT_EQ(db.clear_namespace("ns"), 1001);
    EXPECT_EQ(backend->delete_sizes, (std::vector<std::size_t>{500, 500, 1}));

    db.set_many_bytes("ns", items);
    backend->delete_sizes.clear();
    backend->fail_delete_call = 2;
    kavri::rt::log::CaptureSink capture;
    kavri::rt::log::set_level(kavri::rt::log::Level::DEBUG);
    EXPECT_EQ(db.clear_namespace("ns"), 500);
    kavri::rt::log::set_level(kavri::rt::log::Level::WARNING);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_NE(capture.lines()[0].find("Cache clear failed for namespace=ns"), std::string::npos);
    EXPECT_NE(capture.lines()[0].find("RuntimeError: delete failed"), std::string::npos);
}

TEST_F(ScriptedFacade, FailuresBecomeMissesAndNoOps) {
    backend->fail_all = true;
    kavri::rt::log::CaptureSink capture;
    kavri::rt::log::set_level(kavri::rt::log::Level::DEBUG);
    EXPECT_EQ(db.get_bytes("ns", "k"), std::nullopt);
    EXPECT_EQ(db.mget_bytes("ns", {"a", "b", "c"}), std::vector<OptBytes>(3));
    db.set_bytes("ns", "k", "v");
    db.set_many_bytes("ns", {{"a", "b"}});
    EXPECT_EQ(db.refresh_ttl_if_below("ns", {"k"}, 1, 1), 0);
    EXPECT_EQ(db.delete_keys("ns", {"k"}), 0);
    EXPECT_EQ(db.count_namespace("ns"), 0);
    EXPECT_EQ(db.clear_namespace("ns"), 0);
    EXPECT_FALSE(db.ping());
    db.close();  // a failing close is logged, not raised
    kavri::rt::log::set_level(kavri::rt::log::Level::WARNING);
    const std::vector<std::string> expected = {
        "Cache read failed for namespace=ns",       "Cache batch read failed for namespace=ns",
        "Cache write failed for namespace=ns",      "Cache batch write failed for namespace=ns",
        "Cache TTL refresh failed for namespace=ns", "Cache delete failed for namespace=ns",
        "Cache count failed for namespace=ns",      "Cache clear failed for namespace=ns",
        "Redis cache ping failed",                  "Cache backend close failed",
    };
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find("\"k\""), std::string::npos);  // never keys
    }
    EXPECT_EQ(db.handle_count(), 0u);
}

TEST_F(ScriptedFacade, CloseWaitsForLeasesAndConcurrentClosesCloseOnce) {
    db.set_bytes("ns", "k", "v");
    ASSERT_EQ(db.handle_count(), 1u);
    std::promise<void> release;
    std::promise<void> leased;
    // Hold a lease on another thread (which needs the same request environment).
    auto ctx = kavri::rt::context::current();
    auto lease_thread = std::async(std::launch::async, [&] {
        kavri::rt::context::run_with_context(ctx, [&] {
            auto lease = db.active_backend();
            leased.set_value();
            release.get_future().wait();
        });
    });
    leased.get_future().wait();
    std::atomic<bool> closed{false};
    auto closer1 = std::async(std::launch::async, [&] {
        db.close();
        closed = true;
    });
    auto closer2 = std::async(std::launch::async, [&] { db.close(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(closed.load());
    EXPECT_EQ(backend->closes.load(), 0);
    release.set_value();
    lease_thread.get();
    closer1.get();
    closer2.get();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(backend->closes.load(), 1);
    EXPECT_EQ(db.handle_count(), 0u);

    // Usable after close: a new handle is built on demand.
    EXPECT_EQ(db.get_bytes("ns", "k"), OptBytes("v"));
    EXPECT_EQ(db.handle_count(), 1u);
    kc::CacheDB fresh;
    fresh.close();
}

TEST(CacheModule, ProcessInstanceAndStatusReport) {
    kc::close_cache_db();  // nothing to close is fine
    auto first = kc::get_cache_db();
    EXPECT_EQ(kc::get_cache_db(), first);
    kc::close_cache_db();
    auto second = kc::get_cache_db();
    EXPECT_NE(second, first);

    {
        use_request_env env(kavri::request_env::EnvMap{{"REDIS_URL", "memory://x"}, {"KAVRI_NO_CACHE", "on"}});
        auto report = kc::get_cache_backend_status();
        EXPECT_EQ(report.size(), 8u);
        EXPECT_EQ(report["source"], "KAVRI_NO_CACHE");
        EXPECT_EQ(report["ping"], false);
        EXPECT_EQ(std::prev(report.end()).key(), "ping");
    }
    {
        use_request_env env(kavri::request_env::EnvMap{{"REDIS_URL", "memory://" + unique_name("status")}});
        auto report = kc::get_cache_backend_status();
        EXPECT_EQ(report["backend"], "memory");
        EXPECT_EQ(report["ping"], true);
    }
    kc::close_cache_db();
}

// ---------------------------------------------------------------------------
// Against a real redis-server

TEST(CacheRedis, FacadeRoundTripAndFailOpenWhenServerDies) {
    kavri::testing::RedisServer server;
    use_request_env env(kavri::request_env::EnvMap{{"REDIS_URL", server.url()}});
    kc::CacheDB db;
    const auto st = db.status();
    EXPECT_EQ(st.backend, "redis");
    EXPECT_EQ(st.source, "REDIS_URL");
    EXPECT_EQ(st.socket_path, server.socket_path());

    EXPECT_TRUE(db.ping());
    db.set_bytes("ns", "bin", std::string("\0\r\n\xff", 4));
    EXPECT_EQ(db.get_bytes("ns", "bin"), OptBytes(std::string("\0\r\n\xff", 4)));
    db.set_many_bytes("ns", {{"a", "1"}, {"b", "2"}}, 100);
    db.set_bytes("other", "x", "y");
    EXPECT_EQ(db.mget_bytes("ns", {"a", "zz", "b"}), (std::vector<OptBytes>{"1", std::nullopt, "2"}));
    EXPECT_EQ(db.refresh_ttl_if_below("ns", {"a", "bin", "zz"}, 1000, 200), 2);
    EXPECT_EQ(db.count_namespace("ns"), 3);
    EXPECT_EQ(db.delete_keys("ns", {"a", "a"}), 1);
    EXPECT_EQ(db.clear_namespace("ns"), 2);
    EXPECT_EQ(db.count_namespace("ns"), 0);
    EXPECT_EQ(db.get_bytes("other", "x"), OptBytes("y"));
    {
        auto report = kc::get_cache_backend_status();
        EXPECT_EQ(report["backend"], "redis");
        EXPECT_EQ(report["ping"], true);
        kc::close_cache_db();
    }

    server.stop();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(db.get_bytes("other", "x"), std::nullopt);
    db.set_bytes("other", "x", "z");
    EXPECT_EQ(db.count_namespace("other"), 0);
    EXPECT_FALSE(db.ping());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    db.close();
}

TEST(CacheRedis, ServeLocalDiscoveryIsRemembered) {
    kavri::testing::RedisServer server;
    const auto dir = std::filesystem::temp_directory_path() / unique_name("kavri-serve");
    std::filesystem::create_directories(dir);
    // The status query follows symbolic links, so a link to the live socket counts.
    std::filesystem::create_symlink(server.socket_path(), dir / "redis.sock");
    use_request_env env(kavri::request_env::EnvMap{{"KAVRI_CACHE_REDIS_DIR", " " + dir.string() + " "}});
    kc::CacheDB db;
    const std::string socket = (dir / "redis.sock").string();
    EXPECT_EQ(db.status().as_dict(),
              make_status(true, "redis", "serve-local-discovered", kc::redis_url_for_unix_socket(socket), std::nullopt,
                          dir.string(), socket)
                  .as_dict());
    db.set_bytes("ns", "k", "v");
    std::filesystem::remove(dir / "redis.sock");
    EXPECT_EQ(db.status().source, "serve-local-discovered");  // remembered, not probed again
    EXPECT_EQ(db.get_bytes("ns", "k"), OptBytes("v"));
    db.close();  // forgets the discovery
    EXPECT_EQ(db.status().source, "none");
    std::filesystem::remove_all(dir);
}

// The password of a Redis URL reaches the server and nothing else: not the
// status record, not the reason of a refused URL, not a debug line of a failed
// operation, whatever the server answers.
TEST(CacheRedis, ThePasswordOfTheUrlIsNeverShownOrLogged) {
    const std::string password = "s3cret-pw";
    kavri::testing::RedisServer server({"--requirepass", password});
    kavri::rt::log::CaptureSink logs;
    kavri::rt::log::set_level(kavri::rt::log::Level::DEBUG);
    std::vector<std::string> shown;
    for (const std::string& url : {server.url(":" + password), server.url("default:wrong-" + password),
                                   "redis://u:" + password + "@127.0.0.1:1/0",
                                   "redis://u:" + password + "@h:port/0"}) {
        use_request_env env(kavri::request_env::EnvMap{{"REDIS_URL", url}});
        kc::CacheDB db;
        db.set_bytes("ns", "k", "v");
        db.get_bytes("ns", "k");
        db.count_namespace("ns");
        shown.push_back(db.status().as_dict().dump());
        shown.push_back(kc::get_cache_backend_status().dump());
        kc::close_cache_db();
        db.close();
    }
    kavri::rt::log::set_level(kavri::rt::log::Level::WARNING);
    EXPECT_NE(shown[0].find(R"("url":"unix://***@)"), std::string::npos) << shown[0];
    EXPECT_NE(shown[6].find("invalid REDIS_URL: "), std::string::npos) << shown[6];
    for (const auto& line : logs.lines()) shown.push_back(line);
    EXPECT_GT(logs.lines().size(), 3u) << "the failures were logged";
    for (const auto& text : shown) EXPECT_EQ(text.find(password), std::string::npos) << text;
}

TEST(CacheRedis, ServeLocalSocketOfAnotherUserIsNotUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the socket away";
    kavri::testing::RedisServer server;
    const auto dir = std::filesystem::temp_directory_path() / unique_name("kavri-serve");
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(server.socket_path(), dir / "redis.sock");
    use_request_env env(kavri::request_env::EnvMap{{"KAVRI_CACHE_REDIS_DIR", dir.string()}});
    ASSERT_EQ(::chown(server.socket_path().c_str(), 65534, 65534), 0);
    EXPECT_EQ(kc::CacheDB().status().source, "none");
    ASSERT_EQ(::chown(server.socket_path().c_str(), 0, 0), 0);
    EXPECT_EQ(kc::CacheDB().status().source, "serve-local-discovered");
    std::filesystem::remove_all(dir);
}

}  // namespace
