/*
 * Checks the embedding cache at three depths: the byte form of a record, an EmbedCache over an
 * in-process backend that logs its calls, and a Redis server shared with a child copy of this
 * binary. A stored vector is packed behind a key made of its scope and text, then written to the
 * numbered slot its key hashes to. A lookup reads the slots back and accepts a record only when
 * the key inside matches, since different keys can share a slot. The fixture's tests move time by
 * hand through two clocks, one for record expiry and one for the remembered count.
 */
#include "kavri/store/embed_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

#include "cache_db_redis_fixture.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/process.h"
#include "kavri/store/cache_accounting.h"
#include "kavri/store/cache_db/cache_db.h"
#include "kavri/store/cache_db/redis.h"

extern char** environ;

namespace kavri::embed_cache {
namespace {

namespace kc = kavri::cache_db;
using cache_accounting::CacheAccounting;
using cache_accounting::Counter;
using detail::cache_key;
using detail::pack_record;
using detail::unpack_record;

// The process id separates concurrent runs and the counter separates calls within one run, so no
// two tests meet in the same path or store name.
std::string unique_name(const std::string& base) {
  static std::atomic<int> n{0};
  return base + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// Single precision, as a vector comes back from the store.
Vector rounded(const Vector& v) {
  Vector out;
  for (double x : v) out.push_back(static_cast<double>(static_cast<float>(x)));
  return out;
}

// Dereferences the result unchecked, so the record must be complete: a short one unpacks to
// nullopt.
std::string record_key_of(const std::string& record) { return unpack_record(record)->first; }

// ---- Record form ---------------------------------------------------------------

TEST(EmbedCacheRecord, WorkedExampleByteForByte) {
  // The key is 16 bytes long, hence the little-endian header 10 00 00 00. The floats follow
  // directly: 1.0 is 00 00 80 3f and -2.0 is 00 00 00 c0. Both literals carry an explicit length
  // because they contain zero bytes, at which a plain C string would end.
  const std::string key = cache_key("m", "abc");
  EXPECT_EQ(key, "[\"v2\",\"m\",\"abc\"]");
  const std::string expected = std::string("\x10\0\0\0", 4) + key + std::string("\0\0\x80\x3f\0\0\0\xc0", 8);
  EXPECT_EQ(pack_record(key, {1.0, -2.0}), expected);
  EXPECT_EQ(unpack_record(expected), (std::pair<std::string, Vector>{key, {1.0, -2.0}}));
}

TEST(EmbedCacheRecord, KeyEscapesLikeCompactJsonWithRawUnicode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\"b\\c", R"(a\"b\\c)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {std::string("\x01\x1f\0", 3), R"(\u0001\u001f\u0000)"},
      {"\x7f/", "\x7f/"},
      {"\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9\xF0\x9F\x98\x80"},
  };
  for (const auto& [text, escaped] : cases) {
    // The scope holds a quote as well, which shows that both parts are escaped and a scope cannot
    // run over into the text.
    EXPECT_EQ(cache_key("sc\"ope", text), "[\"v2\",\"sc\\\"ope\",\"" + escaped + "\"]") << text;
  }
}

TEST(EmbedCacheRecord, ShortRecordsMissAndBrokenOnesFail) {
  EXPECT_EQ(unpack_record(""), std::nullopt);
  EXPECT_EQ(unpack_record("abc"), std::nullopt);
  EXPECT_EQ(unpack_record(std::string("\x05\0\0\0abcd", 8)), std::nullopt);  // declares 5 key bytes, has 4
  // A declared length of 4294967295 with nothing behind it. In 32-bit arithmetic, adding the 4
  // header bytes would wrap to 3 and pass a size check against this 4-byte record.
  EXPECT_EQ(unpack_record(std::string("\xff\xff\xff\xff", 4)), std::nullopt);
  // The declared 2 key bytes are all present, so the record is not short. But 0xc3 opens a
  // two-byte sequence and "(" cannot continue it, which is an error and not a miss.
  EXPECT_THROW(unpack_record(std::string("\x02\0\0\0\xc3(", 6)), rt::ValueError);         // key not UTF-8
  // After the header and the one-byte key, 7 bytes remain, which is no multiple of the 4 bytes a
  // float takes.
  EXPECT_THROW(unpack_record(std::string("\x01\0\0\0k", 5) + "1234567"), rt::ValueError);  // 7-byte vector
  // An empty vector is a record of header and key alone.
  const std::string key = cache_key("m", "");
  EXPECT_EQ(pack_record(key, {}).size(), 4 + key.size());
  EXPECT_EQ(unpack_record(pack_record(key, {})), (std::pair<std::string, Vector>{key, {}}));
}

TEST(EmbedCacheRecord, SinglePrecisionRangeIsEnforcedOnWrite) {
  // The largest finite float is about 3.4e38, so 1e39 would turn into infinity when narrowed. One
  // such element rejects the whole vector, even though 1.0 beside it fits.
  EXPECT_THROW(pack_record("k", {1.0, 1e39}), rt::ValueError);
  EXPECT_THROW(pack_record("k", {-1e300}), rt::ValueError);
  const double inf = std::numeric_limits<double>::infinity();
  // Only finite values that overflow are refused. Infinities and NaN exist in single precision and
  // pass through, while 1e-50 lies below the smallest float and quietly becomes 0.
  const Vector back = unpack_record(pack_record("k", {inf, -inf, std::nan(""), 0.1, 1e-50}))->second;
  ASSERT_EQ(back.size(), 5u);
  EXPECT_EQ(back[0], inf);
  EXPECT_EQ(back[1], -inf);
  EXPECT_TRUE(std::isnan(back[2]));
  // The nearest float to 0.1, widened again, differs from the double 0.1, so comparing with the
  // plain literal would fail.
  EXPECT_EQ(back[3], static_cast<double>(0.1f));
  EXPECT_EQ(back[4], 0.0);
}

TEST(EmbedCacheConstruction, LifetimeRules) {
  const std::string path = "/tmp/" + unique_name("embed-ctor");
  try {
    EmbedCache(path, 10, 0);
    ADD_FAILURE() << "ttl 0 accepted";
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "embedding cache ttl must be positive");
  }
  // With a ttl of 100, a threshold of 100 is already too large: the accepted range is 0 up to, but
  // not including, the ttl.
  for (const std::int64_t threshold : {std::int64_t{100}, std::int64_t{-1}}) {
    try {
      EmbedCache(path, 10, 100, threshold);
      ADD_FAILURE() << "threshold " << threshold << " accepted";
    } catch (const rt::ValueError& e) {
      EXPECT_STREQ(e.what(), "embedding cache refresh threshold must be within the ttl");
    }
  }
  EXPECT_EQ(EmbedCache(path, 10, 100, 0).refresh_threshold(), 0);
  // Without an explicit threshold, half the ttl is used, rounded down: 7 / 2 gives 3.
  EXPECT_EQ(EmbedCache(path, 10, 7).refresh_threshold(), 3);
  EXPECT_EQ(EmbedCache(path).refresh_threshold(), 1296000);  // 15 days
  // Zero slots come to light only in use, where put_many and get_many log the failure; see
  // FailuresOfTheCacheItselfAreLoggedAndDropped.
  EXPECT_NO_THROW(EmbedCache(path, 0));                        // the slot count is not checked here
}

// ---- Against a store that records what reaches it ----------------------------------

// The in-process backend, with the calls the cache makes of it recorded.
class RecordingBackend final : public kc::CacheBackend {
 public:
  kc::detail::MemoryBackend inner{unique_name("embed-recording")};
  std::vector<std::vector<std::string>> mgets;
  std::vector<std::vector<std::string>> refreshes;
  // One entry per set_many call, with the ttl of the same call at the same index in write_ttls.
  std::vector<kc::CacheItems> writes;
  std::vector<std::optional<std::int64_t>> write_ttls;
  // Counts prefix scans. EmbedCache::count() needs one when it has no fresh memo, so an unchanged
  // number shows that the memo answered.
  int scans = 0;

  // Single-key reads and writes pass through unrecorded, so the lists above hold batch calls only.
  std::optional<std::string> get(const std::string& k) override { return inner.get(k); }
  std::vector<std::optional<std::string>> mget(const std::vector<std::string>& k) override {
    mgets.push_back(k);
    return inner.mget(k);
  }
  std::vector<bool> exists_many(const std::vector<std::string>& k) override { return inner.exists_many(k); }
  void set(const std::string& k, const std::string& v, std::optional<std::int64_t> t) override { inner.set(k, v, t); }
  void set_many(const kc::CacheItems& i, std::optional<std::int64_t> t) override {
    writes.push_back(i);
    write_ttls.push_back(t);
    inner.set_many(i, t);
  }
  // Recorded before forwarding, so a request appears here even when no key was close enough to
  // expiry to be renewed.
  std::int64_t refresh_ttl_if_below(const std::vector<std::string>& k, std::int64_t t, std::int64_t th) override {
    refreshes.push_back(k);
    return inner.refresh_ttl_if_below(k, t, th);
  }
  std::int64_t delete_keys(const std::vector<std::string>& k) override { return inner.delete_keys(k); }
  std::unique_ptr<kc::KeyScan> scan_prefix(const std::string& p) override {
    ++scans;
    return inner.scan_prefix(p);
  }
  bool ping() override { return true; }
  // Leaves the inner store intact, so closing a facade does not take away the data a test still
  // inspects.
  void close() override {}

  // Spells the key layout out literally, so a change of prefix or namespace in the cache fails
  // these tests.
  static std::string slot_key(std::uint64_t slot) { return "kavri:cache:data:query_embed_cache:" + std::to_string(slot); }
};

class EmbedCacheStore : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  // Wall time in seconds, which decides when records expire. The memo of count() follows mono
  // instead, so a test can age one without the other.
  double wall = 1'000'000.0;
  double mono = 5'000.0;

  void SetUp() override {
    // Every backend selection yields this one object, whatever path or URL was asked for. That is
    // why caches with different paths still land in the same recorder.
    kc::detail::set_backend_factory_for_testing([b = backend](const kc::detail::BackendSelection&) { return b; });
    // The clock lambdas read the members at each call, so assigning to wall or mono moves time at
    // once.
    kc::detail::set_wall_clock_for_testing([this] { return wall; });
    detail::set_monotonic_clock_for_testing([this] { return mono; });
  }
  // The clock lambdas hold a pointer to this fixture. They must be removed before it is destroyed,
  // or a later test would read through a dangling pointer.
  void TearDown() override {
    kc::detail::set_backend_factory_for_testing({});
    kc::detail::set_wall_clock_for_testing({});
    detail::set_monotonic_clock_for_testing({});
  }

  EmbedCache make(std::int64_t slots = DEFAULT_CACHE_SIZE) { return EmbedCache("/tmp/" + unique_name("embed"), slots); }
};

TEST_F(EmbedCacheStore, StoredVectorsComeBackRoundedUnderTheirOwnScopeOnly) {
  EmbedCache cache = make();
  const Vector q = {0.1, -0.3, 1e-3};
  cache.put_many("https://e/v1|m", {{"query one", q}, {"query two", {2.0}}});
  ASSERT_EQ(backend->writes.size(), 1u);
  EXPECT_EQ(backend->writes[0].size(), 2u);
  EXPECT_EQ(backend->write_ttls[0], DEFAULT_TTL_SECONDS);
  // The clock stands still between the write and this check, so the expiry can be compared
  // exactly.
  EXPECT_EQ(backend->inner.expiry_of(RecordingBackend::slot_key(cache.hash_id(cache_key("https://e/v1|m", "query one")))),
            wall + static_cast<double>(DEFAULT_TTL_SECONDS));

  CacheAccounting accounting;
  const auto got = cache.get_many("https://e/v1|m", {"query one", "unknown", "query two"}, &accounting);
  EXPECT_EQ(got, (std::map<std::string, Vector>{{"query one", rounded(q)}, {"query two", {2.0}}}));
  // The counter's fields are hits, misses and errors, in that order: two texts found, one unknown,
  // no failure.
  EXPECT_EQ(accounting.counter("embedding_persistent"), (Counter{2, 1, 0}));
  ASSERT_EQ(backend->mgets.size(), 1u);
  EXPECT_EQ(backend->mgets[0].size(), 3u);

  // Another model scope is another key.
  EXPECT_TRUE(cache.get_many("https://e/v1|other", {"query one"}, &accounting, "embedding_memory").empty());
  // The last argument of get_many names the counter to charge, so this miss leaves the earlier
  // embedding_persistent figures alone.
  EXPECT_EQ(accounting.counter("embedding_memory"), (Counter{0, 1, 0}));
}

TEST_F(EmbedCacheStore, EmptyInputTouchesNothing) {
  EmbedCache cache = make();
  CacheAccounting accounting;
  EXPECT_TRUE(cache.get_many("m", {}, &accounting).empty());
  cache.put_many("m", {});
  EXPECT_TRUE(backend->mgets.empty());
  EXPECT_TRUE(backend->writes.empty());
  // Not even a miss is counted: a lookup without texts leaves the counter at its initial state.
  EXPECT_EQ(accounting.counter("embedding_persistent"), (Counter{}));
}

TEST_F(EmbedCacheStore, OneSlotHoldsTheLastTextStoredThere) {
  EmbedCache cache = make(1);  // every key falls on slot 0
  cache.put_many("m", {{"a", {1.0}}, {"b", {2.0}}});
  ASSERT_EQ(backend->writes.size(), 1u);
  ASSERT_EQ(backend->writes[0].size(), 1u) << "two items of one slot write once";
  EXPECT_EQ(backend->writes[0][0].first, "kavri:cache:data:query_embed_cache:0");
  // Of two items for one slot, the later in the list wins, just as if they had been written one
  // after the other.
  EXPECT_EQ(record_key_of(backend->writes[0][0].second), cache_key("m", "b"));

  cache.put_many("m", {{"c", {3.0}}});
  CacheAccounting accounting;
  EXPECT_EQ(cache.get_many("m", {"a", "b", "c"}, &accounting), (std::map<std::string, Vector>{{"c", {3.0}}}));
  // Slot 0 now holds the record of "c". The texts "a" and "b" read the same record, find a foreign
  // key in it and count as misses. The three texts share one slot key, which is requested once.
  EXPECT_EQ(accounting.counter("embedding_persistent"), (Counter{1, 2, 0}));
  EXPECT_EQ(backend->mgets.back(), std::vector<std::string>{"kavri:cache:data:query_embed_cache:0"});
  // A collision is a miss, not a reason to drop the slot.
  EXPECT_TRUE(cache.get_many("m", {"b"}).empty());
  EXPECT_EQ(cache.count(), 1);
}

TEST_F(EmbedCacheStore, ARepeatedTextIsFetchedOnceAndCountedPerMention) {
  EmbedCache cache = make();
  cache.put_many("m", {{"q", {1.0}}});
  CacheAccounting accounting;
  EXPECT_EQ(cache.get_many("m", {"q", "q"}, &accounting), (std::map<std::string, Vector>{{"q", {1.0}}}));
  EXPECT_EQ(backend->mgets.back().size(), 1u);
  // Two mentions give one vector: the first counts as the hit and the repeat falls among the
  // misses, so hits and misses still add up to the number of texts asked for.
  EXPECT_EQ(accounting.counter("embedding_persistent"), (Counter{1, 1, 0}));
}

TEST_F(EmbedCacheStore, AHitRenewsOnlyARecordInTheSecondHalfOfItsLife) {
  EmbedCache cache = make();
  cache.put_many("m", {{"q", {1.0}}});
  const std::string slot = RecordingBackend::slot_key(cache.hash_id(cache_key("m", "q")));
  const double born = wall;
  const double ttl = static_cast<double>(DEFAULT_TTL_SECONDS);

  // 20 days remain, more than the 15-day threshold, so the hit leaves the expiry as it was.
  wall = born + 10 * 86400.0;  // 20 days left
  EXPECT_EQ(cache.get_many("m", {"q"}).size(), 1u);
  EXPECT_EQ(backend->inner.expiry_of(slot), born + ttl);

  // 14 days is under the threshold, so the hit restarts the full 30 days from now instead of
  // adding to what was left.
  wall = born + 16 * 86400.0;  // 14 days left
  EXPECT_EQ(cache.get_many("m", {"q"}).size(), 1u);
  EXPECT_EQ(backend->inner.expiry_of(slot), wall + ttl);
  // A miss asks for no renewal at all.
  const auto renewals = backend->refreshes.size();
  EXPECT_TRUE(cache.get_many("m", {"other"}).empty());
  EXPECT_EQ(backend->refreshes.size(), renewals);

  // The renewal on day 16 moved the end to day 46. At exactly that instant the record already
  // counts as expired.
  wall = born + 16 * 86400.0 + ttl;  // expired
  EXPECT_TRUE(cache.get_many("m", {"q"}).empty());
}

TEST_F(EmbedCacheStore, ABrokenRecordEmptiesTheWholeLookupWhileShortOnesAreMisses) {
  // The path is kept in a variable because the raw handle below must open the same one to
  // overwrite slots behind the cache's back.
  const std::string path = "/tmp/" + unique_name("embed");
  EmbedCache cache(path);
  kc::CacheDB raw(path);  // the same in-process store
  cache.put_many("m", {{"good", {1.0}}, {"short", {2.0}}, {"broken", {3.0}}});
  auto slot_of = [&](const std::string& text) { return std::to_string(cache.hash_id(cache_key("m", text))); };

  // Three bytes cannot even hold the 4-byte length header, so this slot reads as a miss and "good"
  // is still served.
  raw.set_bytes(std::string(NAMESPACE), slot_of("short"), "abc");
  CacheAccounting accounting;
  EXPECT_EQ(cache.get_many("m", {"good", "short"}, &accounting), (std::map<std::string, Vector>{{"good", {1.0}}}));
  EXPECT_EQ(accounting.counter("embedding_persistent"), (Counter{1, 1, 0}));

  // Both records are long enough for the key they declare, but the first key is not UTF-8 and the
  // second record has a 7-byte vector. Unpacking throws for either, unlike for the short record
  // above.
  for (const std::string& bad : {std::string("\x02\0\0\0\xc3(", 6), std::string("\x01\0\0\0k1234567", 12)}) {
    raw.set_bytes(std::string(NAMESPACE), slot_of("broken"), bad);
    CacheAccounting failed;
    rt::log::CaptureSink logs;
    EXPECT_TRUE(cache.get_many("m", {"good", "broken"}, &failed).empty());
    // The failed lookup counts as one error for the whole call. The sound record of "good" is
    // neither returned nor counted as a hit.
    EXPECT_EQ(failed.counter("embedding_persistent"), (Counter{0, 0, 1}));
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, rt::log::Level::WARNING);
    EXPECT_EQ(logs.records()[0].name, "kavri.embed_cache");
    EXPECT_TRUE(logs.records()[0].message.starts_with("Embed cache read failed")) << logs.records()[0].message;
  }
}

TEST_F(EmbedCacheStore, FailuresOfTheCacheItselfAreLoggedAndDropped) {
  struct Case {
    std::int64_t slots;
    std::string text;
    Vector vec;
  };
  const std::vector<Case> cases = {
      {1000, "q", {1e39}},            // beyond single precision
      {1000, "bad \xff text", {1.0}},  // a text without a UTF-8 form
      {0, "q", {1.0}},                // no slots at all
  };
  for (const auto& c : cases) {
    EmbedCache cache = make(c.slots);
    // Fills the memo with 0, so that the rescan expected after the failed store can only come from
    // the memo having been dropped.
    EXPECT_EQ(cache.count(), 0);
    const int scans = backend->scans;
    {
      rt::log::CaptureSink logs;
      // The valid item comes first and must still not reach the backend: an error in a later item
      // stops the batch before anything is written.
      cache.put_many("m", {{"fine", {1.0}}, {c.text, c.vec}});
      ASSERT_EQ(logs.records().size(), 1u);
      EXPECT_TRUE(logs.records()[0].message.starts_with("Embed cache write failed")) << logs.records()[0].message;
    }
    EXPECT_TRUE(backend->writes.empty()) << "nothing of a failed store is written";
    EXPECT_EQ(cache.count(), 0);
    EXPECT_EQ(backend->scans, scans + 1) << "a failed store still forgets the count";
    rt::log::CaptureSink logs;
    CacheAccounting accounting;
    EXPECT_TRUE(cache.get_many("m", {c.text}, &accounting).empty());
    // A read needs no vector, so the text of the 1e39 case is an ordinary miss. The other two
    // cannot be looked up at all: one text gives no valid key, and zero slots give no slot number.
    EXPECT_EQ(accounting.counter("embedding_persistent").errors, c.text == "q" && c.slots != 0 ? 0 : 1);
  }
}

TEST_F(EmbedCacheStore, CountIsMemoisedForThirtySeconds) {
  EmbedCache cache = make();
  cache.put_many("m", {{"a", {1.0}}, {"b", {2.0}}});
  EXPECT_EQ(cache.count(), 2);
  EXPECT_EQ(cache.count(), 2);
  EXPECT_EQ(backend->scans, 1);
  // A store drops the memo, so the next count scans again and sees the new record at once.
  cache.put_many("m", {{"c", {3.0}}});
  EXPECT_EQ(cache.count(), 3);
  EXPECT_EQ(backend->scans, 2);
  // The memo was taken at 5000. At 5029.9 it still answers; at 5030, when its age reaches 30
  // seconds, a new scan is made.
  mono += 29.9;
  EXPECT_EQ(cache.count(), 3);
  EXPECT_EQ(backend->scans, 2);
  mono += 0.1;
  EXPECT_EQ(cache.count(), 3);
  EXPECT_EQ(backend->scans, 3);

  {
    rt::log::CaptureSink logs;
    // The message about cleared entries is below WARNING, so the level is lowered for it and put
    // back afterwards. The second clear removes nothing and logs nothing.
    rt::log::set_level(rt::log::Level::INFO);
    EXPECT_EQ(cache.clear_all(), 3);
    EXPECT_EQ(cache.clear_all(), 0);
    rt::log::set_level(rt::log::Level::WARNING);
    std::vector<std::string> messages;
    for (const auto& r : logs.records()) messages.push_back(r.message);
    EXPECT_EQ(messages, std::vector<std::string>{"Embed cache cleared 3 entries"});
  }
  // Clearing leaves a fresh memo of 0 behind, so the key planted next stays unnoticed without a
  // scan until 30 seconds have passed. The planted value is no valid record, yet it is counted,
  // because count() goes by keys and does not unpack.
  const int scans = backend->scans;
  backend->inner.set(RecordingBackend::slot_key(7), "written behind the memo's back");
  EXPECT_EQ(cache.count(), 0);
  EXPECT_EQ(backend->scans, scans);
  mono += 30;
  EXPECT_EQ(cache.count(), 1);
}

TEST_F(EmbedCacheStore, AColdRequestNeitherReadsNorWritesButAdministrationStillReaches) {
  kavri::request_env::use_request_env env(kavri::request_env::EnvMap{{"REDIS_URL", "memory://" + unique_name("shared")}});
  EmbedCache cache;  // over the shared facade, which follows the request
  cache.put_many("m", {{"q", {1.0}}});
  // Fills the memo before the cold scope begins, so the count inside it can be answered from
  // memory.
  EXPECT_EQ(cache.count(), 1);
  {
    kc::request_cache_disabled cold(true, "kavri search --no-cache");
    CacheAccounting accounting;
    EXPECT_TRUE(cache.get_many("m", {"q"}, &accounting).empty());
    // A skipped lookup is not a miss: the counter stays untouched.
    EXPECT_EQ(accounting.counter("embedding_persistent"), (Counter{}));
    cache.put_many("m", {{"r", {2.0}}});
    EXPECT_EQ(backend->writes.size(), 1u);
    EXPECT_EQ(cache.count(), 1) << "a skipped store keeps the memo";
    EXPECT_EQ(cache.clear_all(), 0) << "the facade answers for the cold request";
  }
  // The record outlives the cold scope, which proves that the clear inside it removed nothing.
  EXPECT_EQ(cache.get_many("m", {"q"}), (std::map<std::string, Vector>{{"q", {1.0}}}));
  kc::close_cache_db();
}

TEST(EmbedCacheSingleton, ConcurrentFirstCallsBuildOneInstance) {
  std::vector<std::thread> threads;
  // Sized in advance so that each thread writes an element of its own and no lock is needed. The
  // elements are read only after all threads are joined.
  std::vector<EmbedCache*> seen(16, nullptr);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = get_embed_cache().get(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<EmbedCache*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_NE(seen[0], nullptr);
}

// ---- Across processes, through a real Redis --------------------------------------------

constexpr const char* CHILD_MODE_ENV = "KAVRI_EMBED_CACHE_TEST_CHILD";
// Parent and child must use the same scope string, because it is part of the key. It serves here
// only as key text.
constexpr const char* SCOPE = "http://127.0.0.1:9/v1/embeddings|bge-m3";

// Run by a child process: "put" stores one vector; "get" exits 0 only when
// the parent's vector is served exactly as the parent stored it.
TEST(EmbedCacheChild, Driver) {
  const char* mode = std::getenv(CHILD_MODE_ENV);
  // In an ordinary run the variable is unset and the test steps aside; run_child sets it.
  if (mode == nullptr) GTEST_SKIP() << "runs as a child of the cross-process test";
  EmbedCache& cache = *get_embed_cache();
  if (std::string(mode) == "put") {
    cache.put_many(SCOPE, {{"from the child", {0.25, -1.5, 3.0}}});
    // Ends the process at once, without destructors or the test framework's own exit status. The 0
    // says only that put_many returned, since store failures are logged and dropped; the parent's
    // lookup is what proves the write.
    std::_Exit(0);
  }
  const auto got = cache.get_many(SCOPE, {"from the parent"});
  const auto it = got.find("from the parent");
  // The parent's doubles went through single precision, so the comparison uses their rounded form.
  // Exit code 3 stands apart from the 1 of an ordinary test failure.
  std::_Exit(it != got.end() && it->second == rounded({0.1, 0.2}) ? 0 : 3);
}

int run_child(const std::string& mode, const std::string& redis_url) {
  rt::process::SpawnOptions spawn;
  // Starts the running test binary again, with a filter that selects only the driver test.
  spawn.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=EmbedCacheChild.*"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Leaves out inherited values, so the child's REDIS_URL is the one appended below and the
    // caller's cache setting does not leak in.
    if (!entry.starts_with("REDIS_URL=") && !entry.starts_with("KAVRI_NO_CACHE=")) env.push_back(entry);
  }
  env.push_back(std::string(CHILD_MODE_ENV) + "=" + mode);
  env.push_back("REDIS_URL=" + redis_url);
  spawn.env = env;
  spawn.stdout_mode = rt::process::Stdio::devnull();
  rt::process::Child child = rt::process::spawn(spawn);
  const auto status = child.wait(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  // Returns -1 when the wait yields no exit code, for instance because the 60 seconds ran out. No
  // expected result equals it.
  return status && status->exit_code ? *status->exit_code : -1;
}

TEST(EmbedCacheRedis, VectorsAreSharedBetweenProcesses) {
  kavri::testing::RedisServer server;
  // The child stores first and must have finished before the lookup here; later the direction is
  // reversed.
  ASSERT_EQ(run_child("put", server.url()), 0);

  kavri::request_env::use_request_env env(kavri::request_env::EnvMap{{"REDIS_URL", server.url()}});
  EmbedCache cache;
  CacheAccounting accounting;
  EXPECT_EQ(cache.get_many(SCOPE, {"from the child", "never stored"}, &accounting),
            (std::map<std::string, Vector>{{"from the child", {0.25, -1.5, 3.0}}}));
  EXPECT_EQ(accounting.counter("embedding_persistent"), (Counter{1, 1, 0}));

  // The record lives in its slot with the full 30-day lifetime.
  auto redis = kc::detail::RedisBackend::create(server.url());
  // The slot number is computed in this process, so finding the child's record there also shows
  // that the hash is the same across processes.
  const std::string slot = "kavri:cache:data:query_embed_cache:" +
                           std::to_string(cache.hash_id(cache_key(SCOPE, "from the child")));
  const auto ttl = redis->command({"TTL", slot});
  ASSERT_TRUE(ttl.is_integer());
  // Some seconds may pass between the child's write and this query, so up to a minute of loss is
  // allowed. Redis answers -1 for a key without expiry and -2 for a missing one, and both fail
  // this bound.
  EXPECT_GT(ttl.integer, DEFAULT_TTL_SECONDS - 60);
  EXPECT_LE(ttl.integer, DEFAULT_TTL_SECONDS);
  redis->close();

  cache.put_many(SCOPE, {{"from the parent", {0.1, 0.2}}});
  EXPECT_EQ(run_child("get", server.url()), 0);
  // One record from each process: the count covers the shared store, not just what this instance
  // wrote.
  EXPECT_EQ(cache.count(), 2);
  EXPECT_EQ(cache.clear_all(), 2);
  kc::close_cache_db();
}

}  // namespace
}  // namespace kavri::embed_cache
