// The cache facade's set-then-get round trip, as a caching component pays it
// for every stored result: on the in-process backend (routing and locking
// cost only) and on a real redis-server over a Unix socket (one pooled
// connection, two exchanges). Figures are round trips per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "../tests/cache_db_redis_fixture.h"
#include "kavri/store/cache_db/cache_db.h"
#include "kavri/core/request_env.h"

namespace {

namespace kc = kavri::cache_db;

void round_trips(benchmark::State& state, const std::string& url) {
    kavri::request_env::use_request_env env(kavri::request_env::EnvMap{{"REDIS_URL", url}});
    kc::CacheDB db;
    const std::string value(static_cast<std::size_t>(state.range(0)), 'v');
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string key = "k" + std::to_string(i++ % 1024);
        db.set_bytes("bench", key, value, 600);
        auto got = db.get_bytes("bench", key);
        benchmark::DoNotOptimize(got);
        if (!got) {
            state.SkipWithError("cache round trip missed");
            break;
        }
    }
    db.clear_namespace("bench");
    db.close();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_FacadeRoundTripMemory(benchmark::State& state) { round_trips(state, "memory://bench"); }
BENCHMARK(BM_FacadeRoundTripMemory)->Arg(64)->Arg(4096);

void BM_FacadeRoundTripRedisUnixSocket(benchmark::State& state) {
    if (::access(kavri::testing::RedisServer::PROGRAM, X_OK) != 0) {
        state.SkipWithError("redis-server is not installed");
        return;
    }
    static auto server = std::make_unique<kavri::testing::RedisServer>();
    round_trips(state, server->url());
}
BENCHMARK(BM_FacadeRoundTripRedisUnixSocket)->Arg(64)->Arg(4096);

}  // namespace
