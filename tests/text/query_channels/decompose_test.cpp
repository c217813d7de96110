/*
 * Runs query decomposition and answer-based rewriting against a scripted model endpoint, checking
 * the text sent, the parsed result and the number of requests. Each test has a cache store named
 * after itself, so a repeated call within a test can hit the cache while other tests stay
 * unaffected. Timeouts are provoked by an answer that arrives later than the limit.
 */
#include "channel_fixture.h"
#include "kavri/text/query_channels/query_channels.h"
#include "kavri/rt/errors.h"

namespace kavri::query_channels {
namespace {

using Lines = std::vector<std::string>;

// If removal would leave nothing, the original query comes back. Whitespace is tidied only when a
// parenthesis was actually removed: the tab and double spaces survive in the query without one,
// but collapse to single spaces in the one with "(aka X)". A space left before a comma is closed
// up as well.
TEST(AlternateNamesTest, RemovedOnlyWhenSomethingRemains) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Acme Corp (formerly Foo Inc) revenue in 2020", "Acme Corp revenue in 2020"},
      {"Compare Foo (a.k.a. Bar) , Baz (AKA Qux) and Quux", "Compare Foo, Baz and Quux"},
      {"(formerly Foo)", "(formerly Foo)"},
      {"tabs\tand  doubles stay", "tabs\tand  doubles stay"},
      {"tabs\tand  doubles (aka X)  go", "tabs and doubles go"},
      {"Foo (now known as X)", "Foo (now known as X)"},
  };
  for (const auto& [query, shown] : cases) EXPECT_EQ(detail::web_provider_decomposition_query(query), shown) << query;
}

TEST_F(ChannelTest, DecomposeParsesCachesAndShowsProviderSearchItsOwnText) {
  // Six numbered lines go in and four come out, with both "1." and "3)" markers stripped; "e" and
  // "f" fall past the cap.
  answer({"1. Acme revenue 2020\n2. Acme Corp annual report 2020\n3) c\n4. d\n5. e\n6. f"});
  DecomposeOptions provider;
  provider.provider_search = true;
  provider.intent = "find the figure";
  const Lines subs = multi_query_decompose("Acme Corp (formerly Foo Inc) revenue in 2020", *bundle_, provider);
  EXPECT_EQ(subs, (Lines{"Acme revenue 2020", "Acme Corp annual report 2020", "c", "d"}));
  EXPECT_EQ(last_user(), "<intent>find the figure</intent>\n<query>Acme Corp revenue in 2020</query>\n<output>");
  EXPECT_EQ(last_system(), MULTI_QUERY_PROMPT);

  // The plain form of the exact text shown shares the entry; an empty context
  // and an absent one are the same key part.
  DecomposeOptions plain;
  plain.intent = "find the figure";
  plain.project_context = "";
  EXPECT_EQ(multi_query_decompose("Acme Corp revenue in 2020", *bundle_, plain), subs);
  EXPECT_EQ(calls(), 1u);
  EXPECT_EQ(counted(), (cache_accounting::Counter{1, 1, 0}));
}

TEST_F(ChannelTest, DecomposeStoresNothingEmptyAndDegradesOrRaises) {
  // The empty first answer is not cached, so the same query reaches the endpoint again and gets
  // the second answer, hence two calls.
  answer({"", "only line"});
  EXPECT_EQ(multi_query_decompose("q", *bundle_), Lines{});
  EXPECT_EQ(multi_query_decompose("q", *bundle_), (Lines{"only line"}));
  EXPECT_EQ(calls(), 2u);

  slow_answer(3000);
  DecomposeOptions options;
  // The answer takes 3 seconds against a limit of 0.3, so the call times out with no text
  // received, which the log shows as raw=''.
  options.timeout_s = 0.3;
  {
    rt::log::CaptureSink sink;
    EXPECT_EQ(multi_query_decompose("slow", *bundle_, options), Lines{});
    EXPECT_TRUE(logged(sink, "Multi-query decompose failed, raw=''"));
  }
  // With this flag the timeout reaches the caller as an exception, and the failure message is not
  // logged.
  options.raise_on_error = true;
  rt::log::CaptureSink sink;
  EXPECT_THROW(multi_query_decompose("slow", *bundle_, options), rt::TimeoutError);
  EXPECT_FALSE(logged(sink, "Multi-query decompose failed"));
}

TEST_F(ChannelTest, AnswerBasedRewriteTakesTheFirstLine) {
  answer({"1. Which year did the merger close?\nsecond line"});
  EXPECT_EQ(answer_based_query("when did they merge", *bundle_, std::string("finance")),
            "Which year did the merger close?");
  EXPECT_EQ(last_user(), "<domain-context>finance</domain-context>\n<query>when did they merge</query>\n<rewrite>");
  EXPECT_EQ(last_system(), ANSWER_QUERY_PROMPT);
  // Identical arguments are served from the cache, so the request count stays at one.
  EXPECT_EQ(answer_based_query("when did they merge", *bundle_, std::string("finance")),
            "Which year did the merger close?");
  EXPECT_EQ(calls(), 1u);

  slow_answer(3000);
  rt::log::CaptureSink sink;
  // A failed rewrite gives an empty string and a log entry instead of an exception.
  EXPECT_EQ(answer_based_query("other", *bundle_, std::nullopt, 0.3), "");
  EXPECT_TRUE(logged(sink, "Answer-based query failed"));
}

}  // namespace
}  // namespace kavri::query_channels
