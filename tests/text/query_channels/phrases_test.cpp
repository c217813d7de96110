/*
 * Tests the phrase and query expansion channels, which ask the model for lines, cut and filter
 * them against the query, and cache what is left. Request counts tell a cache hit from a new call.
 * Both channels take the same options, so timeout and raise_on_error are tested together.
 */
#include "channel_fixture.h"
#include "kavri/text/query_channels/query_channels.h"

namespace kavri::query_channels {
namespace {

using Lines = std::vector<std::string>;

// Of the three parsed lines only the first survives: the second equals the query once case and
// spacing are ignored, and the third shares no word with it.
TEST_F(ChannelTest, PhrasesKeepThreeParsedLinesThenDropEchoesAndUnanchored) {
  // Three lines are parsed before the filters, so the fourth anchored line
  // never gets in.
  answer({"1. LRU cache eviction\n- Cache  Eviction policy\n• unrelated words\ncache warmup"});
  const Lines phrases = extract_llm_phrases("cache eviction policy", *bundle_);
  EXPECT_EQ(phrases, (Lines{"LRU cache eviction"}));
  EXPECT_EQ(last_system(), LLM_PHRASE_PROMPT);
  EXPECT_EQ(last_user(), "<query>cache eviction policy</query>\n<output>");
  EXPECT_EQ(last_body()["temperature"], 0.0);
  EXPECT_EQ(extract_llm_phrases("cache eviction policy", *bundle_), phrases);
  EXPECT_EQ(calls(), 1u);
}

TEST_F(ChannelTest, PhraseKeysFollowModeLanguageIntentAndContext) {
  answer({"lex: cache_evict lru_cache"});
  PhraseOptions code;
  // The options build up, so each call differs from the one before in one field and needs its own
  // key. With code_lang unset the prompt asks for Go.
  code.code_mode = true;
  extract_llm_phrases("cache eviction", *bundle_);
  extract_llm_phrases("cache eviction", *bundle_, code);
  EXPECT_NE(last_system().find("- Focus on Go identifiers, libraries, and idioms\n"), std::string::npos);
  code.code_lang = "rust";
  extract_llm_phrases("cache eviction", *bundle_, code);
  code.intent = "find it";
  extract_llm_phrases("cache eviction", *bundle_, code);
  code.project_context = "a kernel";
  extract_llm_phrases("cache eviction", *bundle_, code);
  EXPECT_EQ(calls(), 5u);
  EXPECT_EQ(extract_llm_phrases("cache eviction", *bundle_, code), (Lines{"cache_evict lru_cache"}));
  EXPECT_EQ(calls(), 5u);
}

TEST_F(ChannelTest, ExpansionCachesFiveLinesForEveryN) {
  // Six lex lines match, and the vec and HyDE lines are dropped. Five are stored whatever n is, so
  // n=2 first and n=9 later need one request; storing only two would leave the second call short.
  answer({"lex: cache eviction LRU\nvec: cache vector\nHyDE: a cache doc\nLEX: eviction policy tuning\n"
          "lex: cache admission\nlex: eviction order\nlex: cache sizing\nlex: cache sharding"});
  EXPECT_EQ(query_expand("cache eviction", *bundle_, 2),
            (Lines{"cache eviction LRU", "eviction policy tuning"}));
  EXPECT_EQ(last_body()["temperature"], 0.7);  // exploratory sampling
  EXPECT_EQ(query_expand("cache eviction", *bundle_, 9),
            (Lines{"cache eviction LRU", "eviction policy tuning", "cache admission", "eviction order",
                   "cache sizing"}));
  EXPECT_EQ(calls(), 1u);
}

TEST_F(ChannelTest, ExpansionWithoutAnchoredLinesStoresNothing) {
  // The first answer shares no word with the query and is filtered to nothing. Had that been
  // cached, the second call would not reach the second answer.
  answer({"lex: something else entirely", "lex: cache eviction LRU"});
  EXPECT_EQ(query_expand("cache eviction", *bundle_), Lines{});
  EXPECT_EQ(query_expand("cache eviction", *bundle_), (Lines{"cache eviction LRU"}));
  EXPECT_EQ(calls(), 2u);
}

TEST_F(ChannelTest, PhraseChannelsDegradeOrRaiseOnTimeout) {
  slow_answer(3000);
  PhraseOptions options;
  options.timeout_s = 0.3;
  {
    rt::log::CaptureSink sink;
    EXPECT_EQ(extract_llm_phrases("q", *bundle_, options), Lines{});
    EXPECT_TRUE(logged(sink, "LLM phrase extraction failed, raw=''"));
    EXPECT_EQ(query_expand("q", *bundle_, 5, options), Lines{});
    EXPECT_TRUE(logged(sink, "LLM query expand failed, raw=''"));
  }
  options.raise_on_error = true;
  EXPECT_ANY_THROW(extract_llm_phrases("q", *bundle_, options));
  EXPECT_ANY_THROW(query_expand("q", *bundle_, 5, options));
}

}  // namespace
}  // namespace kavri::query_channels
