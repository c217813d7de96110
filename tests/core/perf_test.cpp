/*
 * Exercises the perf tracing calls end to end: a test starts a session, times stages with scoped
 * trace objects, adds fields, counters and events, then inspects the JSON report that ending the
 * session returns. The session and the active report sink travel with the rt context, so work
 * submitted through submit_with_context records into its caller's session. Ending a session also
 * hands its report to the sink in scope and to the last-report lookup, and publish_trace_report
 * feeds those two directly. Additions must therefore happen before the end, and tests with
 * background work wait for it or gate it to fix that order.
 */
#include "kavri/core/perf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "kavri/rt/context.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/re.h"
#include "kavri/rt/workers.h"

namespace kavri::perf {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The json alias is ordered_json, so iteration follows insertion order and comparing the result
// with a vector checks the position of keys as well as their presence.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Runs fn on a worker that inherits this thread's context, and waits for it.
template <class F>
void in_worker(F fn) {
  // Blocking here is what lets a caller pass a lambda that captures its locals by reference.
  rt::workers::submit_with_context(std::move(fn))->get();
}

// Every test starts from an empty context (no session, no sink, no own report)
// and leaves the thread's context and the log threshold as it found them.
class PerfTest : public ::testing::Test {
 protected:
  // exchange_current hands back the context it replaces, and saved_ holds that until TearDown puts
  // it back.
  void SetUp() override { saved_ = rt::context::detail::exchange_current(rt::context::Context{}); }
  void TearDown() override {
    // WARNING is set whatever the test chose, so one that went down to DEBUG cannot leave later
    // tests logging every stage.
    rt::log::set_level(rt::log::Level::WARNING);
    rt::context::detail::exchange_current(std::move(saved_));
  }

 private:
  rt::context::Context saved_;
};

// The answer travels through the child's exit code: 0 when no report was found, 1 when there was
// one. It is a plain TEST because it reads only the process's first state.
TEST(PerfFreshProcess, NothingPublishedYetGivesNoReport) {
  // A re-executed child runs only this test, so no other test has published there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(get_last_trace_report().has_value() ? 1 : 0), ::testing::ExitedWithCode(0), "");
}

TEST_F(PerfTest, ReportShapeAndLogLine) {
  rt::log::set_level(rt::log::Level::DEBUG);
  rt::log::CaptureSink capture;
  start_trace_session("查询 cache", "normal", json{{"pipeline", "local"}, {"route", "search"}});
  { trace t("fusion"); }
  // "pipeline" already exists from the start metadata, so it keeps its place and only its value
  // changes, while "complete" is new and goes behind "route".
  add_trace_fields(json{{"pipeline", "local+code"}, {"complete", true}});
  add_trace_counter("rerank_api_calls", "path");
  add_trace_event("scan", json{{"kind", "timeout"}, {"ms", 2.5}});
  const auto report = end_trace_session();
  ASSERT_TRUE(report.has_value());

  EXPECT_EQ(keys_of(*report), (std::vector<std::string>{"query", "mode", "total_ms", "stages_ms", "pipeline", "route",
                                                         "complete", "rerank_api_calls", "scan"}));
  EXPECT_EQ((*report)["query"], "查询 cache");
  EXPECT_EQ((*report)["mode"], "normal");
  EXPECT_TRUE((*report)["total_ms"].is_number_float());
  EXPECT_EQ(keys_of((*report)["stages_ms"]), std::vector<std::string>{"fusion"});
  EXPECT_EQ((*report)["pipeline"], "local+code");
  EXPECT_EQ((*report)["rerank_api_calls"], (json{{"path", 1}}));
  // An event key holds a list even after a single event, so a reader need not tell one event from
  // several.
  EXPECT_EQ((*report)["scan"], json::array({json{{"kind", "timeout"}, {"ms", 2.5}}}));
  EXPECT_EQ(get_last_trace_report(), report);

  // Two decimals at most.
  for (const double ms : {(*report)["total_ms"].get<double>(), (*report)["stages_ms"]["fusion"].get<double>()}) {
    // A value such as 12.34 gives 1234 apart from binary rounding error, which the tolerance
    // absorbs; 12.345 would give 1234.5 and miss by a half.
    EXPECT_NEAR(ms * 100, std::round(ms * 100), 1e-6) << ms;
  }

  std::vector<std::string> messages;
  for (const auto& r : capture.records()) {
    // rfind with position 0 tests for a prefix. The filter is needed because the "fusion" stage
    // logs its own line under the same logger at DEBUG.
    if (r.name == "kavri.perf" && r.message.rfind("PERF REPORT ", 0) == 0) messages.push_back(r.message);
  }
  // A fatal check, since messages[0] is read below.
  ASSERT_EQ(messages.size(), 1u);
  // Keys sorted at every level, non-ASCII raw, Python's default separators.
  static const auto shape = rt::re::compile(
      R"(PERF REPORT \{"complete": true, "mode": "normal", "pipeline": "local\+code", "query": "查询 cache", )"
      R"("rerank_api_calls": \{"path": 1\}, "route": "search", "scan": \[\{"kind": "timeout", "ms": 2\.5\}\], )"
      R"("stages_ms": \{"fusion": \d+\.\d+\}, "total_ms": \d+\.\d+\})");
  EXPECT_TRUE(shape.fullmatch(messages[0]).has_value()) << messages[0];
}

// stages_ms is present as an empty object when no stage ran, so a reader can index it without
// testing for the key.
TEST_F(PerfTest, EmptySessionStillHasStagesMap) {
  start_trace_session("q", "fast");
  const auto report = end_trace_session();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(keys_of(*report), (std::vector<std::string>{"query", "mode", "total_ms", "stages_ms"}));
  EXPECT_EQ((*report)["stages_ms"], json::object());
}

TEST_F(PerfTest, MissingSessionDoesNothing) {
  // Published before the capture scope opens, so the sink must stay empty while the last report
  // still shows this marker if the calls below change nothing.
  publish_trace_report(json{{"marker", 1}});
  rt::log::set_level(rt::log::Level::DEBUG);
  rt::log::CaptureSink capture;
  capture_trace_reports scope;

  add_trace_fields(json{{"a", 1}});
  add_trace_counter("c", "b", 3);
  add_trace_event("e", json{{"x", 1}});
  // Ending without a session returns nothing, logs nothing and publishes nothing.
  EXPECT_EQ(end_trace_session(), std::nullopt);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_TRUE(scope.sink().empty());
  EXPECT_EQ(get_last_trace_report(), (json{{"marker", 1}}));

  start_trace_session("q", "normal");
  EXPECT_TRUE(end_trace_session().has_value());
  // The first end takes the session out of the context, so the second finds none and the sink
  // still holds one report.
  EXPECT_EQ(end_trace_session(), std::nullopt);
  EXPECT_EQ(scope.sink().size(), 1u);
}

// A second start drops the running session without a report: its metadata, its added fields and
// its stage times all fail to show up in the next one.
TEST_F(PerfTest, SecondStartReplacesTheFirstSession) {
  start_trace_session("first", "fast", json{{"from_first", 1}});
  add_trace_fields(json{{"also_first", 1}});
  { trace t("first_stage"); }
  start_trace_session("second", "ultra");
  const auto report = end_trace_session();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)["query"], "second");
  EXPECT_EQ((*report)["mode"], "ultra");
  EXPECT_EQ(keys_of(*report), (std::vector<std::string>{"query", "mode", "total_ms", "stages_ms"}));
  EXPECT_EQ((*report)["stages_ms"], json::object());
}

TEST_F(PerfTest, MetadataKeysOverrideFixedKeysInPlace) {
  // "route" is passed first yet ends up last, because the other two overwrite keys that already
  // have a place in the report.
  start_trace_session("real", "normal", json{{"route", "r"}, {"query", "override"}, {"stages_ms", "none"}});
  const auto report = end_trace_session();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(keys_of(*report), (std::vector<std::string>{"query", "mode", "total_ms", "stages_ms", "route"}));
  EXPECT_EQ((*report)["query"], "override");
  EXPECT_EQ((*report)["stages_ms"], "none");
}

TEST_F(PerfTest, BadPayloadsAreTypeErrors) {
  // Metadata must be an object; even an empty array is refused.
  EXPECT_THROW(start_trace_session("q", "m", json::array()), rt::TypeError);
  start_trace_session("q", "m");
  EXPECT_THROW(add_trace_fields(json(3)), rt::TypeError);
  EXPECT_THROW(add_trace_event("e", json("text")), rt::TypeError);
  // The refused additions leave the session open and unchanged, so it still ends with just the
  // four fixed keys.
  EXPECT_EQ(keys_of(*end_trace_session()), (std::vector<std::string>{"query", "mode", "total_ms", "stages_ms"}));
}

// A stage gets its entry when its scope closes. "x" and "y" therefore come before "outer",
// although "outer" opened first, and the second "x" adds to the existing entry.
TEST_F(PerfTest, StageTimesSumInFirstSeenOrderAndNestInclusively) {
  start_trace_session("q", "normal");
  {
    trace outer("outer");
    { trace t("x"); std::this_thread::sleep_for(10ms); }
    { trace t("y"); }
    { trace t("x"); std::this_thread::sleep_for(5ms); }
  }
  const auto report = end_trace_session();
  ASSERT_TRUE(report.has_value());
  const auto& stages = (*report)["stages_ms"];
  EXPECT_EQ(keys_of(stages), (std::vector<std::string>{"x", "y", "outer"}));
  // The two sleeps of 10 and 5 ms add up to at least 15. The upper bound would catch a wrong unit,
  // as 15 ms counted in microseconds is 15000.
  EXPECT_GE(stages["x"].get<double>(), 15.0);
  EXPECT_LT(stages["x"].get<double>(), 1000.0);
  // The time of an enclosing stage includes that of the stages inside it, and the session total
  // includes them all.
  EXPECT_GE(stages["outer"].get<double>(), stages["x"].get<double>());
  EXPECT_GE((*report)["total_ms"].get<double>(), stages["outer"].get<double>());
}

TEST_F(PerfTest, FailingStageIsRecordedAndTheErrorPassesThrough) {
  start_trace_session("q", "normal");
  try {
    // The trace is destroyed while the exception unwinds, which is when the stage is recorded; the
    // exception itself must arrive unchanged.
    trace t("boom");
    throw rt::TimeoutError("stage ran out");
  } catch (const rt::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "stage ran out");
  }
  const auto report = end_trace_session();
  EXPECT_TRUE((*report)["stages_ms"].contains("boom"));
}

TEST_F(PerfTest, StageLogLineWithOrWithoutSession) {
  rt::log::set_level(rt::log::Level::DEBUG);
  rt::log::CaptureSink capture;
  { trace t("x"); std::this_thread::sleep_for(10ms); }
  start_trace_session("q", "normal");
  end_trace_session();
  { trace t("after_end"); }
  const auto lines = capture.lines();
  // At least the "x" line, the session's report line and the "after_end" line. The first and last
  // are then checked by position.
  ASSERT_GE(lines.size(), 3u);
  static const auto line = rt::re::compile(R"(.* \| DEBUG   \| kavri\.perf:trace:\d+ - PERF x: (\d+)\.\dms\n)");
  const auto m = line.fullmatch(lines[0]);
  ASSERT_TRUE(m.has_value()) << lines[0];
  // Group 1 is the whole milliseconds in front of the single decimal, so a 10 ms sleep logged as
  // 10.1ms yields 10.
  EXPECT_GE(std::stoi(*m->group(1)), 10);
  EXPECT_NE(lines.back().find(" - PERF after_end: "), std::string::npos) << lines.back();

  // With DEBUG lines filtered out, a stage outside a session leaves no output at all.
  rt::log::set_level(rt::log::Level::WARNING);
  rt::log::CaptureSink quiet;
  { trace t("x"); }
  EXPECT_TRUE(quiet.lines().empty());
}

// The session is looked up when the trace closes, not when it opens. "early" lands in "q", which
// is then replaced and lost, while "switched" opened under "q" but closes under "newer" and is
// recorded there.
TEST_F(PerfTest, StageGoesToTheSessionCurrentAtItsEnd) {
  std::optional<json> report;
  {
    trace t("early");
    start_trace_session("q", "normal");
    std::this_thread::sleep_for(2ms);
  }
  {
    trace t("switched");
    start_trace_session("newer", "normal");
  }
  report = end_trace_session();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)["query"], "newer");
  EXPECT_EQ(keys_of((*report)["stages_ms"]), std::vector<std::string>{"switched"});
}

TEST_F(PerfTest, CountersAndEventsReshapeTheirKeys) {
  start_trace_session("q", "normal");
  // A zero amount on a missing key creates neither the counter nor the bucket.
  add_trace_counter("fresh", "b", 0);
  add_trace_counter("calls", "path");
  add_trace_counter("calls", "path");
  // Amounts may be negative: 1 + 1 - 1 leaves "path" at 1.
  add_trace_counter("calls", "path", -1);
  add_trace_counter("calls", "finalize", 4);
  add_trace_fields(json{{"was_number", 7}});
  // A value that is not a map is discarded and replaced by a new map, so the 7 does not count
  // towards the result.
  add_trace_counter("was_number", "b", 2);
  add_trace_fields(json{{"was_map", json{{"k", 1}}}});
  json event = {{"stage", "scan"}};
  // The map under this key is replaced by a list holding the event. The event is copied at the
  // call, so the two edits below do not reach the report.
  add_trace_event("was_map", event);
  event["stage"] = "changed";
  event["extra"] = true;
  // Existing bucket values are turned into integers before 1 is added, with fractions cut towards
  // zero: 2.7 becomes 2 then 3, -2.7 becomes -2 then -1, " 1_0 " becomes 10 then 11, and true
  // becomes 1 then 2.
  add_trace_fields(json{{"buckets", json{{"float", 2.7}, {"neg_float", -2.7}, {"text", " 1_0 "}, {"flag", true}}}});
  for (const char* b : {"float", "neg_float", "text", "flag"}) add_trace_counter("buckets", b);
  // One more than the largest signed 64-bit value must not wrap to a negative number; it is read
  // back as unsigned below.
  add_trace_fields(json{{"huge", json{{"b", std::numeric_limits<std::int64_t>::max()}}}});
  add_trace_counter("huge", "b");

  const auto report = end_trace_session();
  ASSERT_TRUE(report.has_value());
  EXPECT_FALSE(report->contains("fresh"));
  EXPECT_EQ((*report)["calls"], (json{{"path", 1}, {"finalize", 4}}));
  EXPECT_EQ((*report)["was_number"], (json{{"b", 2}}));
  EXPECT_EQ((*report)["was_map"], json::array({json{{"stage", "scan"}}}));
  EXPECT_EQ((*report)["buckets"], (json{{"float", 3}, {"neg_float", -1}, {"text", 11}, {"flag", 2}}));
  EXPECT_EQ((*report)["huge"]["b"].get<std::uint64_t>(), 9223372036854775808ull);
}

TEST_F(PerfTest, UnconvertibleBucketFailsAndLeavesTheCounter) {
  start_trace_session("q", "normal");
  // Text that is no integer and NaN raise ValueError, while null and a list raise TypeError.
  add_trace_fields(json{{"c", json{{"text", "1.5"}, {"none", nullptr}, {"list", json::array()}, {"nan", NAN}}}});
  EXPECT_THROW(add_trace_counter("c", "text"), rt::ValueError);
  EXPECT_THROW(add_trace_counter("c", "none"), rt::TypeError);
  EXPECT_THROW(add_trace_counter("c", "list"), rt::TypeError);
  EXPECT_THROW(add_trace_counter("c", "nan"), rt::ValueError);
  // Checks only the message text; that the call throws was established above.
  try {
    add_trace_counter("c", "text");
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: '1.5'");
  }
  // The session's lock was released: further additions still work.
  add_trace_counter("c", "new");
  const auto report = end_trace_session();
  EXPECT_EQ((*report)["c"]["text"], "1.5");
  EXPECT_TRUE((*report)["c"]["none"].is_null());
  EXPECT_EQ((*report)["c"]["new"], 1);
}

TEST_F(PerfTest, WorkersRecordIntoTheCallersSession) {
  start_trace_session("q", "normal");
  std::vector<std::shared_ptr<rt::workers::ResultCell<void>>> cells;
  // Eight workers add 200 each to the same bucket, so any lost update makes the total differ from
  // 1600.
  for (int i = 0; i < 8; ++i) {
    cells.push_back(rt::workers::submit_with_context([i] {
      trace t("worker_stage");
      for (int k = 0; k < 200; ++k) add_trace_counter("hits", "worker");
      add_trace_event("events", json{{"worker", i}});
    }));
  }
  // Every worker must finish before the session ends, otherwise its late additions would be
  // dropped.
  for (auto& c : cells) c->get();
  in_worker([] { add_trace_fields(json{{"from_worker", true}}); });
  const auto report = end_trace_session();
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE((*report)["stages_ms"].contains("worker_stage"));
  EXPECT_EQ((*report)["hits"]["worker"], 1600);
  EXPECT_EQ((*report)["events"].size(), 8u);
  EXPECT_EQ((*report)["from_worker"], true);
}

TEST_F(PerfTest, AdditionsAfterTheEndReachNoReport) {
  start_trace_session("q", "normal");
  auto gate = std::make_shared<std::promise<void>>();
  // Submitted while the session is open, so the worker inherits it, but held at the gate until the
  // report has been built.
  auto cell = rt::workers::submit_with_context([opened = gate->get_future().share()] {
    opened.wait();
    { trace t("late_stage"); }
    add_trace_fields(json{{"late", true}});
    add_trace_counter("late_counter", "b");
    add_trace_event("late_event", json{{"x", 1}});
  });
  const auto report = end_trace_session();
  gate->set_value();
  cell->get();
  EXPECT_FALSE(report->contains("late"));
  EXPECT_EQ((*report)["stages_ms"], json::object());
  EXPECT_EQ(get_last_trace_report(), report);
}

// Ending in the worker clears only the worker's copy of the context. The parent still refers to
// the same session, so it sees "before_end" and can produce a second, later report, while the
// worker's addition after its own end finds no session.
TEST_F(PerfTest, EndingInAWorkerThenInTheParentGivesTwoReports) {
  capture_trace_reports capture;
  start_trace_session("q", "normal");
  std::optional<json> first;
  in_worker([&first] {
    add_trace_fields(json{{"before_end", 1}});
    first = end_trace_session();
    add_trace_fields(json{{"after_worker_end", 1}});
  });
  // Makes the second total larger by a margin that rounding to two decimals cannot hide.
  std::this_thread::sleep_for(3ms);
  const auto second = end_trace_session();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_GT((*second)["total_ms"].get<double>(), (*first)["total_ms"].get<double>());
  EXPECT_EQ((*second)["before_end"], 1);
  EXPECT_FALSE(second->contains("after_worker_end"));
  EXPECT_EQ(capture.sink().size(), 2u);
  EXPECT_EQ(end_trace_session(), std::nullopt);
}

// Each reader gets a copy of its own: changing the returned report, the last report or one taken
// from the sink must not show up in the others.
TEST_F(PerfTest, ReportsAreIndependentCopies) {
  capture_trace_reports capture;
  start_trace_session("q", "normal");
  auto report = end_trace_session();
  ASSERT_TRUE(report.has_value());
  (*report)["query"] = "changed";

  auto read = get_last_trace_report();
  EXPECT_EQ((*read)["query"], "q");
  (*read)["query"] = "changed again";
  auto from_sink = capture.sink().last();
  EXPECT_EQ((*from_sink)["query"], "q");
  (*from_sink)["mode"] = "changed";
  EXPECT_EQ(capture.sink().reports().back()["mode"], "normal");
  EXPECT_EQ((*get_last_trace_report())["query"], "q");

  json published = {{"aggregate", json{{"roots", 2}}}};
  publish_trace_report(published);
  // The nested value is changed after publishing, so a shallow copy would be noticed as well.
  published["aggregate"]["roots"] = 99;
  EXPECT_EQ((*get_last_trace_report())["aggregate"]["roots"], 2);
  EXPECT_EQ((*capture.sink().last())["aggregate"]["roots"], 2);
}

TEST_F(PerfTest, LastReportIsTheNewestOfTheProcess) {
  publish_trace_report(json{{"n", "own"}});
  // A worker publishes in its copied context; this context's slot is older.
  in_worker([] { publish_trace_report(json{{"n", "worker"}}); });
  EXPECT_EQ(get_last_trace_report(), (json{{"n", "worker"}}));
  // A context that never published sees it too.
  rt::context::run_with_context(rt::context::Context{},
                                [] { EXPECT_EQ(get_last_trace_report(), (json{{"n", "worker"}})); });
  // Another thread with a context of its own.
  std::thread([] { publish_trace_report(json{{"n", "other thread"}}); }).join();
  EXPECT_EQ(get_last_trace_report(), (json{{"n", "other thread"}}));
  publish_trace_report(json{{"n", "own again"}});
  EXPECT_EQ(get_last_trace_report(), (json{{"n", "own again"}}));
}

// Only the innermost scope collects, workers started inside it included: 2 and 3 go to inner
// alone, while 1, 4 and 5 go to outer.
TEST_F(PerfTest, CaptureScopesNestAndRestore) {
  publish_trace_report(json{{"n", 0}});  // outside any scope: collected nowhere
  capture_trace_reports outer;
  publish_trace_report(json{{"n", 1}});
  {
    capture_trace_reports inner;
    publish_trace_report(json{{"n", 2}});
    in_worker([] { publish_trace_report(json{{"n", 3}}); });
    EXPECT_EQ(inner.sink().reports(), (std::vector<json>{json{{"n", 2}}, json{{"n", 3}}}));
  }
  publish_trace_report(json{{"n", 4}});
  try {
    // Leaving the scope through an exception must bring the outer sink back, otherwise report 5
    // would not reach it.
    capture_trace_reports failing;
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  publish_trace_report(json{{"n", 5}});
  EXPECT_EQ(outer.sink().reports(), (std::vector<json>{json{{"n", 1}}, json{{"n", 4}}, json{{"n", 5}}}));
}

TEST_F(PerfTest, SinkOutlivesItsScope) {
  std::shared_ptr<TraceReportSink> sink;
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_ptr<rt::workers::ResultCell<void>> cell;
  {
    capture_trace_reports capture;
    // Shared ownership keeps the sink usable after the capture object is gone, for this test and
    // for the worker that inherited it.
    sink = capture.shared_sink();
    cell = rt::workers::submit_with_context([opened = gate->get_future().share()] {
      opened.wait();
      publish_trace_report(json{{"late", true}});
    });
  }
  gate->set_value();
  cell->get();
  EXPECT_EQ(sink->reports(), (std::vector<json>{json{{"late", true}}}));
  // This thread left the scope, so its own report no longer reaches the sink and the size stays at
  // 1.
  publish_trace_report(json{{"after", true}});
  EXPECT_EQ(sink->size(), 1u);
}

TEST_F(PerfTest, ConcurrentRequestsCaptureOnlyTheirOwnReports) {
  constexpr int kRequests = 4;
  constexpr int kPublishers = 6;
  std::vector<std::vector<json>> captured(kRequests);
  std::vector<std::thread> requests;
  for (int r = 0; r < kRequests; ++r) {
    // Each thread writes only its own element of a vector that is already at full size, so
    // captured needs no lock.
    requests.emplace_back([r, &captured] {
      capture_trace_reports capture;
      std::vector<std::shared_ptr<rt::workers::ResultCell<void>>> cells;
      for (int w = 0; w < kPublishers; ++w) {
        cells.push_back(rt::workers::submit_with_context([r, w] {
          start_trace_session("request " + std::to_string(r), "normal", json{{"worker", w}});
          { trace t("work"); }
          end_trace_session();
        }));
      }
      // The sink is read only after all publishers are done; reading earlier could miss reports.
      for (auto& c : cells) c->get();
      captured[r] = capture.sink().reports();
    });
  }
  for (auto& t : requests) t.join();
  for (int r = 0; r < kRequests; ++r) {
    // With exactly six reports, all six flags being set below proves that each worker reported
    // once.
    ASSERT_EQ(captured[r].size(), static_cast<std::size_t>(kPublishers));
    std::vector<bool> seen(kPublishers, false);
    for (const auto& report : captured[r]) {
      EXPECT_EQ(report["query"], "request " + std::to_string(r));
      seen[report["worker"].get<int>()] = true;
    }
    EXPECT_EQ(seen, std::vector<bool>(kPublishers, true));
  }
}

}  // namespace
}  // namespace kavri::perf
