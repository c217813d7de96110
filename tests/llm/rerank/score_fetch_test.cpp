/*
 * Checks how rerank queries and cache keys are built, how scores are fetched through the rerank
 * route, and how a cache is seeded from rows already scored. The scripted clients record what
 * reaches the route, so a test can compare the returned map of input index to score with the
 * documents sent. A cache passed to successive calls shows which scores are reused. Where events
 * and counters matter, a trace is opened before the fetches and its report read after them.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kavri/core/perf.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "scripted_clients.h"

namespace kavri::rerank {
namespace {

using namespace kavri::rerank::testing;
using nlohmann::ordered_json;

// A trace session around one test body; `report()` ends it.
struct TraceScope {
  TraceScope() { perf::start_trace_session("q", "test"); }
  // Ends the session only if report() has not, so a test that leaves early on a failed ASSERT does
  // not leave its session open for the next one.
  ~TraceScope() {
    if (!ended) perf::end_trace_session();
  }
  ordered_json report() {
    // Set before the session ends so that the destructor does not end it a second time. The result
    // is dereferenced unchecked, so call this once per scope.
    ended = true;
    return *perf::end_trace_session();
  }
  bool ended = false;
};

FetchOptions fetch(std::string model, std::string source = "page") { return {std::move(model), std::move(source), {}}; }

TEST(RerankQueryTest, IntentWrapsBothTextsInTheirOwnSections) {
  EXPECT_EQ(build_rerank_query("a </query> b"), "a </query> b");
  // A blank intent counts as none: the query comes back without tags and without escaping.
  EXPECT_EQ(build_rerank_query("a </query> b", "   "), "a </query> b");
  // Close tags of the two sections are matched regardless of case and inner spaces, then escaped
  // so that the text cannot end its section early. "</QUERY >" becomes "<\/QUERY>": the spaces go,
  // the letter case stays.
  EXPECT_EQ(build_rerank_query("how </QUERY > now", "  find < / Intent>x  "),
            "<intent>find <\\/Intent>x</intent>\n<query>how <\\/QUERY> now</query>");
  // Other close tags stay as written.
  EXPECT_EQ(build_rerank_query("</div>", "i"), "<intent>i</intent>\n<query></div></query>");
  // The intent reaches the key through the built query, so scores fetched under different intents
  // stay apart.
  EXPECT_NE(build_rerank_cache_key("m", build_rerank_query("q"), "d"),
            build_rerank_cache_key("m", build_rerank_query("q", "i"), "d"));
}

TEST(RerankQueryTest, ChainConditionedQueryText) {
  EXPECT_EQ(detail::chain_conditioned_query("who?", {"e1", "e2"}),
            "[QUESTION] who?\n[EVIDENCE SO FAR] e1\ne2\n[MISSING] the next fact needed to answer the question");
  // With no evidence the section header stays, trailing space included.
  EXPECT_EQ(detail::chain_conditioned_query("q", {}),
            "[QUESTION] q\n[EVIDENCE SO FAR] \n[MISSING] the next fact needed to answer the question");
}

TEST(RerankCacheKeyTest, FieldsAreDigestedApart) {
  // Pins the literal digest, so a change to the hash or the field layout shows up here.
  EXPECT_EQ(build_rerank_cache_key("m", "q", "abc"), "2d13624dec31e09e");
  // Moving a separator between fields changes the key.
  EXPECT_NE(build_rerank_cache_key("m|q", "", "abc"), build_rerank_cache_key("m", "q|", "abc"));
}

TEST(ScoreFetchTest, UnknownSourceFailsBeforeAnythingElse) {
  try {
    // Null clients alone would give nullopt, so the throw proves that the source is checked first.
    detail::fetch_rerank_scores("q", {"a"}, nullptr, nullptr, fetch("m", "bogus"));
    FAIL();
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "unknown rerank source 'bogus'; expected one of ['evidence_state', 'finalize', 'normal_bridge', "
                 "'page', 'path', 'phase2', 'relation', 'source_select']");
  }
}

TEST(ScoreFetchTest, UnavailableRerankGivesNothingAndEmptyListGivesEmptyMap) {
  ScriptedClients ready(rerank_settings("m"));
  auto blank_url = rerank_settings("m");
  // A URL of spaces only counts as not configured.
  blank_url.rerank_url = "  ";
  ScriptedClients no_url(blank_url);
  TraceScope trace;
  // Availability is decided before emptiness: the same empty list gives an empty map with a usable
  // route, but nullopt without one.
  EXPECT_EQ(detail::fetch_rerank_scores("q", {}, &ready, nullptr, fetch("m")), ScoreMap{});
  EXPECT_EQ(detail::fetch_rerank_scores("q", {}, &no_url, nullptr, fetch("m")), std::nullopt);
  EXPECT_EQ(detail::fetch_rerank_scores("q", {"a"}, nullptr, nullptr, fetch("m")), std::nullopt);
  // The model comes from the options; the clients' own setting "m" does not stand in for an empty
  // one.
  EXPECT_EQ(detail::fetch_rerank_scores("q", {"a"}, &ready, nullptr, fetch("")), std::nullopt);
  EXPECT_TRUE(ready.rerank_calls.empty() && no_url.rerank_calls.empty());
  const auto report = trace.report();
  EXPECT_FALSE(report.contains("rerank_payloads"));
  EXPECT_FALSE(report.contains("rerank_api_calls"));

  EXPECT_EQ(detail::resolve_rerank_model(&ready), "m");
  EXPECT_EQ(detail::resolve_rerank_model(&no_url), std::nullopt);
  EXPECT_EQ(detail::resolve_rerank_model(nullptr), std::nullopt);
  ScriptedClients no_model(rerank_settings(""));
  EXPECT_EQ(detail::resolve_rerank_model(&no_model), std::nullopt);
}

TEST(ScoreFetchTest, PointwiseSendsEachDistinctWireTextOnceAndCachesIt) {
  ScriptedClients clients(rerank_settings("qwen3-reranker-4b"));
  clients.score_by_text({{"same", 0.7}, {"other", 0.2}});
  RerankCache cache;
  // With the prefix "other " this makes 6 + 4801 = 4807 characters, 7 over the cap of 4800.
  const std::string long_doc(4801, 'x');
  // The second and third documents differ only in whitespace the wire text drops.
  const std::vector<std::string> docs = {"same doc", "same doc\n\n", "\nsame doc  ", "other " + long_doc};
  TraceScope trace;
  auto scores = detail::fetch_rerank_scores("q", docs, &clients, &cache, fetch("qwen3-reranker-4b"));
  ASSERT_EQ(clients.rerank_calls.size(), 1u);
  EXPECT_EQ(clients.rerank_calls[0].documents.size(), 2u);
  EXPECT_EQ(clients.rerank_calls[0].documents[0], "same doc");
  // The single score for "same doc" is copied back to input indices 0, 1 and 2.
  EXPECT_EQ(scores, (ScoreMap{{0, 0.7}, {1, 0.7}, {2, 0.7}, {3, 0.2}}));
  EXPECT_EQ(cache.size(), 2u);

  // The same documents again in this request: answered from the cache, no call, no
  // event.
  scores = detail::fetch_rerank_scores("q", docs, &clients, &cache, fetch("qwen3-reranker-4b", "finalize"));
  // The source differs from the first fetch, yet the cache answers: the source is not part of the
  // key.
  EXPECT_EQ(clients.rerank_calls.size(), 1u);
  EXPECT_EQ(scores->size(), 4u);

  const auto report = trace.report();
  ASSERT_EQ(report["rerank_payloads"].size(), 1u);
  // The character sums cover all four inputs, not just the two sent: 8 + 10 + 11 + 4807 = 4836
  // before trimming and capping, 24 + 4800 = 4824 after. Comparing dumps of ordered JSON also
  // fixes the order of the fields.
  EXPECT_EQ(report["rerank_payloads"][0].dump(),
            ordered_json({{"source", "page"},
                          {"model", "qwen3-reranker-4b"},
                          {"input_docs", 4},
                          {"api_docs", 2},
                          {"unique_docs_after_cap", 2},
                          {"cache_hits", 0},
                          {"sum_chars_before_cap", 8 + 10 + 11 + 4807},
                          {"sum_chars_after_cap", 8 * 3 + 4800},
                          {"max_chars_before_cap", 4807},
                          {"max_chars_after_cap", 4800},
                          {"over_cap_docs", 1},
                          {"cap_chars", 4800}})
                .dump());
  EXPECT_EQ(report["rerank_api_calls"].dump(), R"({"page":1})");
}

TEST(ScoreFetchTest, ListwiseSendsTheWholeBatchUncached) {
  ScriptedClients clients(rerank_settings("jina-reranker-v3"));
  clients.score_by_text({{"d", -0.3}});
  RerankCache cache;
  cache.put(build_rerank_cache_key("jina-reranker-v3", "q", "d"), 0.9);  // never read for this model
  TraceScope trace;
  const auto scores =
      detail::fetch_rerank_scores("q", {"d", "d", "d"}, &clients, &cache, fetch("jina-reranker-v3", "phase2"));
  ASSERT_EQ(clients.rerank_calls.size(), 1u);
  // Duplicates are not merged for this model, although the event below still counts one unique
  // text.
  EXPECT_EQ(clients.rerank_calls[0].documents.size(), 3u);
  EXPECT_EQ(scores, (ScoreMap{{0, -0.3}, {1, -0.3}, {2, -0.3}}));
  // Only the entry put in above: the fetched scores are not stored either.
  EXPECT_EQ(cache.size(), 1u);
  const auto event = trace.report()["rerank_payloads"][0];
  EXPECT_EQ(event["api_docs"], 3);
  EXPECT_EQ(event["unique_docs_after_cap"], 1);
  EXPECT_EQ(event["cache_hits"], 0);
}

TEST(ScoreFetchTest, InvalidItemsAreDroppedAndTheDeadlineReachesTheRoute) {
  ScriptedClients clients(rerank_settings("m"));
  clients.rerank_responder = [](const RouteCall&) {
    // Three documents make 0 to 2 the valid indices, so -1 and 3 are dropped, as is the NaN for
    // index 0.
    return Answer{{1, 0.8}, {2, 0.5}, {0, std::numeric_limits<double>::quiet_NaN()}, {-1, 0.4}, {3, 0.1}};
  };
  const auto deadline = rt::deadline::Deadline::after(30);
  RerankCache cache;
  const auto scores =
      detail::fetch_rerank_scores("q", {"a", "b", "c"}, &clients, &cache, {"m", "relation", deadline});
  // A partial answer still counts as a success; index 0 is simply absent from the map and from the
  // cache.
  EXPECT_EQ(scores, (ScoreMap{{1, 0.8}, {2, 0.5}}));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(clients.rerank_calls[0].deadline, deadline);
}

TEST(ScoreFetchTest, ProviderFailureIsLoggedCountedAndLeavesTheCache) {
  ScriptedClients clients(rerank_settings("m"));
  clients.rerank_responder = [](const RouteCall&) -> Answer {
    throw rt::RuntimeError("rerank route is not available");
  };
  RerankCache cache;
  rt::log::CaptureSink capture;
  TraceScope trace;
  // The route's exception does not escape the fetch; the caller sees nullopt.
  EXPECT_EQ(detail::fetch_rerank_scores("q", {"a"}, &clients, &cache, fetch("m", "source_select")), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message,
            "Rerank API call failed (source=source_select)\nRuntimeError: rerank route is not available");
  const auto report = trace.report();
  // A failed call is counted as an error and not as a call, while its payload event is still
  // recorded.
  EXPECT_EQ(report["rerank_api_errors"].dump(), R"({"source_select":1})");
  EXPECT_FALSE(report.contains("rerank_api_calls"));
  EXPECT_EQ(report["rerank_payloads"].size(), 1u);
}

TEST(SeedRerankCacheTest, StoresCarriedRawScoresOnce) {
  ScriptedClients clients(rerank_settings("m"));
  auto scored = make_row("a.md", "alpha");
  scored->rerank_score = 1.7;  // raw, outside the norm's range on purpose
  scored->rerank_norm = 0.4;
  // Has a score but no norm, so it is not seeded. The NaN row below has a norm but no usable score
  // and is skipped too, which leaves one of three.
  auto unnormed = make_row("b.md", "beta");
  unnormed->rerank_score = 0.9;
  auto nan = make_row("c.md", "gamma");
  nan->rerank_score = std::numeric_limits<double>::quiet_NaN();
  nan->rerank_norm = 0.5;
  const SearchResultRefs rows{scored, unnormed, nan};
  RerankCache cache;
  // The return value counts new entries, so the second run, finding the key present, gives 0.
  EXPECT_EQ(seed_rerank_cache_from_results("q", rows, &clients, &cache, std::string("i")), 1u);
  EXPECT_EQ(seed_rerank_cache_from_results("q", rows, &clients, &cache, std::string("i")), 0u);
  EXPECT_EQ(cache.size(), 1u);
  // Keyed exactly as a fetch keys it: the fetch is answered without a call.
  const auto scores = detail::fetch_rerank_scores(build_rerank_query("q", "i"), {format_rerank_content(*scored)},
                                                  &clients, &cache, fetch("m"));
  // The raw 1.7 comes back, not the norm 0.4.
  EXPECT_EQ(scores, (ScoreMap{{0, 1.7}}));
  EXPECT_TRUE(clients.rerank_calls.empty());

  // Seeding skips this model, in line with the listwise fetch, which neither reads nor fills the
  // cache.
  ScriptedClients listwise(rerank_settings("jina-reranker-v3.5"));
  EXPECT_EQ(seed_rerank_cache_from_results("q", rows, &listwise, &cache), 0u);
  EXPECT_EQ(seed_rerank_cache_from_results("q", rows, &clients, nullptr), 0u);
}

}  // namespace
}  // namespace kavri::rerank
