/*
 * Tests three channels that widen a query into a list of further phrases or keywords. The keyword
 * parser is checked alone first; then scripted answers show the caps, prompts and cues, and a slow
 * server shows that each channel logs its own warning and returns nothing.
 */
#include "channel_fixture.h"
#include "kavri/text/query_channels/query_channels.h"

namespace kavri::query_channels {
namespace {

using Lines = std::vector<std::string>;

TEST(CotKeywordsParse, KeywordsLineOrWordFallback) {
  const std::string fifteen = "a1,b2,c3,d4,e5,f6,g7,h8,i9,j10,k11,l12,m13,n14,o15";
  // Fifteen terms are cut to 12. In the second case everything up to the ASCII colon goes, retry
  // included. The word fallback drops the single letter a and repeats that differ only in case,
  // keeping the first spelling. A hex escape takes in every hex digit after it, so the literals
  // are split behind the bytes.
  const std::vector<std::pair<std::string, Lines>> cases = {
      {"KEYWORDS\xEF\xBC\x9A" + fifteen, {"a1", "b2", "c3", "d4", "e5", "f6", "g7", "h8", "i9", "j10", "k11", "l12"}},
      // An ASCII colon anywhere in the line wins over the full-width one.
      {"keywords\xEF\xBC\x9A" "retry: budget, backoff", {"budget", "backoff"}},
      // Full-width commas do not split.
      {"KEYWORDS\xEF\xBC\x9A" "重试\xEF\xBC\x8C" "预算, limit", {"重试\xEF\xBC\x8C预算", "limit"}},
      // Only the first KEYWORDS line is read; an empty one falls back to words.
      {"see\nKEYWORDS\xEF\xBC\x9A" " ,  \nKEYWORDS\xEF\xBC\x9A" "late", {"see", "KEYWORDS", "late"}},
      {"Retry a budget retry RETRY backoff 重试预算", {"Retry", "budget", "backoff", "重试预算"}},
      {"", {}},
  };
  for (const auto& [answer, terms] : cases) EXPECT_EQ(detail::parse_cot_keywords(answer), terms) << answer;
}

using WideningTest = ChannelTest;

TEST_F(WideningTest, LineChannelsCapTheirAnswerAndCacheOnlyWhatTheyKeep) {
  // Answers are used up in order: four lines cut to three, then an empty one, then ten lines cut
  // to eight.
  answer({"1. one route here\n- two\n• three\n4) four", "", "a\nb\nc\nd\ne\nf\ng\nh\ni\nj"});
  EXPECT_EQ(multi_angle_expand("q", *bundle_, std::string("ops")), (Lines{"one route here", "two", "three"}));
  EXPECT_EQ(last_system(), MULTI_ANGLE_PROMPT);
  EXPECT_EQ(last_user(), "<domain-context>ops</domain-context>\n<query>q</query>\n<output>");
  // A cache hit, which leaves the next scripted answer for the calls below.
  EXPECT_EQ(multi_angle_expand("q", *bundle_, std::string("ops")), (Lines{"one route here", "two", "three"}));
  EXPECT_EQ(calls(), 1u);

  EXPECT_EQ(expand_search_keywords("q", *bundle_), Lines{});  // empty: not stored
  EXPECT_EQ(expand_search_keywords("q", *bundle_), (Lines{"a", "b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_EQ(last_system(), LLM_EXPAND_PROMPT);
  EXPECT_EQ(last_user(), "<query>q</query>\n<expansions>");
  EXPECT_EQ(calls(), 3u);

  answer({"KEYWORDS\xEF\xBC\x9A" "retry budget, backoff"});
  // Terms are split at commas, so a keyword may hold a space.
  EXPECT_EQ(cot_expand("q", *bundle_), (Lines{"retry budget", "backoff"}));
  EXPECT_EQ(last_system(), COT_EXPAND_PROMPT);
}

TEST_F(WideningTest, FailedCallsReturnNothingWithTheirOwnWarning) {
  slow_answer(3000);
  // Function pointers carry no default arguments, so the loop passes all four. The shared
  // signature lets one loop cover the three channels.
  const std::vector<std::pair<Lines (*)(const std::string&, clients::Clients&, const std::optional<std::string>&,
                                        std::optional<double>),
                              std::string>>
      members = {{multi_angle_expand, "Multi-angle expand failed, raw=''"},
                 {cot_expand, "CoT expand failed, raw=''"},
                 {expand_search_keywords, "LLM expand search failed"}};
  for (const auto& [member, warning] : members) {
    rt::log::CaptureSink sink;
    EXPECT_EQ(member("slow", *bundle_, std::nullopt, 0.3), Lines{});
    EXPECT_TRUE(logged(sink, warning)) << warning;
  }
}

}  // namespace
}  // namespace kavri::query_channels
