/*
 * Pins how tagged tokens become keyword candidates and how those are then refined, by calling the
 * detail functions directly with hand-written tags instead of a real tagger. Extraction yields
 * phrases and single words with their token positions, restoration puts the query's own
 * punctuation back into phrases, and the lookup checks blank out filler such as "find docs". The
 * small builders make candidates by hand, so each stage is tested without the one before it. One
 * test also bounds the running time of restoration.
 */
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/text/nlp/nlp.h"

namespace kavri::nlp {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// "text kind origin position" for each candidate, in order.
std::vector<std::string> describe(const std::vector<QueryKeywordCandidate>& cs) {
  // Only the first origin is printed, and at(0) throws on a candidate without any, so each
  // described candidate needs at least one.
  std::vector<std::string> out;
  for (const auto& c : cs) {
    out.push_back(c.text + " " + c.kind + " " + c.origins.at(0) + " " + std::to_string(c.first_position));
  }
  return out;
}

// Numbered names keep the tokens distinct, so the counts expected of long runs can't be changed by
// repeated words.
TaggedTokens nouns(int n) {
  TaggedTokens t;
  for (int i = 0; i < n; ++i) t.emplace_back("n" + std::to_string(i), "NOUN");
  return t;
}

TEST(QueryCandidates, RunsPhrasesAndWords) {
  EXPECT_THAT(detail::extract_query_candidates({}), IsEmpty());
  EXPECT_THAT(describe(detail::extract_query_candidates({{"index", "NOUN"}})), ElementsAre("index term pos 0"));
  EXPECT_THAT(describe(detail::extract_query_candidates({{"connection", "NOUN"}, {"pool", "NOUN"}})),
              ElementsAre("connection pool max_phrase pos 0", "connection term pos 0", "pool term pos 1"));
  EXPECT_THAT(describe(detail::extract_query_candidates({{"fast", "ADJ"}, {"small", "ADJ"}})),
              ElementsAre("fast term pos 0", "small term pos 1"));
  // A phrase holds at most six tokens. Eight nouns give n0 to n5, then n6 n7, plus eight single
  // words: 10 candidates. Seven nouns leave n6 alone, which makes no second phrase, hence 1 + 7 =
  // 8.
  const auto eight = detail::extract_query_candidates(nouns(8));
  ASSERT_EQ(eight.size(), 10u);
  EXPECT_EQ(eight[0].tokens.size(), 6u);
  EXPECT_EQ(eight[1].text, "n6 n7");
  EXPECT_EQ(eight[1].first_position, 6);
  const auto seven = detail::extract_query_candidates(nouns(7));
  EXPECT_EQ(seven.size(), 8u);
  // "the" stays inside the phrase, so the wording remains intact, but gets no term of its own.
  // "page" keeps position 2, because positions count the tokens given, not the candidates kept.
  EXPECT_EQ(describe(detail::extract_query_candidates({{"index", "NOUN"}, {"the", "NOUN"}, {"page", "NOUN"}})),
            (std::vector<std::string>{"index the page max_phrase pos 0", "index term pos 0", "page term pos 2"}));
  // The verb breaks the noun run, so no phrase forms. Both "cache" entries stay, as this step
  // doesn't merge duplicates.
  EXPECT_THAT(describe(detail::extract_query_candidates({{"cache", "NOUN"}, {"hits", "VERB"}, {"cache", "NOUN"}})),
              ElementsAre("cache term pos 0", "hits term pos 1", "cache term pos 2"));
  // The second argument shifts the positions: token 0 is reported as 5.
  EXPECT_THAT(describe(detail::extract_query_candidates({{"index", "NOUN"}}, 5)), ElementsAre("index term pos 5"));
}

TEST(QueryCandidates, RelaxedCjkVerbJoinsOnlyAfterACjkNoun) {
  EXPECT_THAT(describe(detail::extract_query_candidates({{"数据", "NOUN"}, {"清洗", "VERB"}, {"流程", "NOUN"}})),
              ElementsAre("数据清洗流程 relaxed_cjk relaxed_pos 0", "数据 term pos 0", "清洗 term relaxed_pos 1",
                          "流程 term pos 2"));
  // Only the verb right after the noun joins. The second verb stays out of the phrase and keeps
  // the plain "pos" origin.
  EXPECT_THAT(describe(detail::extract_query_candidates({{"数据", "NOUN"}, {"清洗", "VERB"}, {"训练", "VERB"}})),
              ElementsAre("数据清洗 relaxed_cjk relaxed_pos 0", "数据 term pos 0", "清洗 term relaxed_pos 1",
                          "训练 term pos 2"));
  EXPECT_THAT(describe(detail::extract_query_candidates({{"清洗", "VERB"}, {"数据", "NOUN"}})),
              ElementsAre("清洗 term pos 0", "数据 term pos 1"));
  EXPECT_THAT(describe(detail::extract_query_candidates({{"model", "NOUN"}, {"训练", "VERB"}})),
              ElementsAre("model term pos 0", "训练 term pos 1"));
}

TEST(QueryCandidates, RelaxedAndCompactPasses) {
  // With no noun, verb or adjective to use, a relaxed pass takes other tags too, but still skips
  // PUNCT.
  EXPECT_THAT(describe(detail::extract_query_candidates({{"quickly", "ADV"}, {"zz", "X"}, {"!", "PUNCT"}})),
              ElementsAre("quickly term relaxed_pos 0", "zz term relaxed_pos 1"));
  // Eleven marks and one adverb make 12 tokens. The adverb alone would suit the relaxed pass, so
  // the empty result shows that the pass is bound to short queries and counts punctuation too.
  TaggedTokens twelve(11, {"?", "PUNCT"});
  twelve.emplace_back("lonely", "ADV");
  EXPECT_THAT(detail::extract_query_candidates(twelve), IsEmpty());
  EXPECT_THAT(describe(detail::extract_query_candidates({{"向量", "NOUN"}, {"库", "X"}})),
              ElementsAre("向量 term pos 0", "库 term relaxed_pos 1", "向量库 relaxed_cjk compact_cjk 0"));
  EXPECT_THAT(detail::relaxed_compact_cjk_phrases({{"向量", "NOUN"}, {"库", "NOUN"}}), IsEmpty());
  // Both 的 and punctuation end a compact run. Tokens 0 and 1 form the first phrase, 3 and 4 the
  // second, and the single 库 at the end is too short to form one.
  EXPECT_THAT(describe(detail::relaxed_compact_cjk_phrases(
                  {{"向", "X"}, {"量", "X"}, {"的", "X"}, {"检", "X"}, {"索", "X"}, {"，", "PUNCT"}, {"库", "X"}})),
              ElementsAre("向量 relaxed_cjk compact_cjk 0", "检索 relaxed_cjk compact_cjk 3"));
}

// Joins the tokens with single spaces, the form restoration starts from. A result that still has
// plain spaces therefore means that no acceptable span was found in the source.
QueryKeywordCandidate phrase(std::vector<std::string> tokens, std::string kind = "max_phrase") {
  std::vector<std::string> tags(tokens.size(), "PROPN");
  std::string text;
  for (const auto& t : tokens) text += (text.empty() ? "" : " ") + t;
  return {text, tokens, tags, 0, true, kind, {"pos"}};
}

TEST(PhraseRestoration, NameInternalGapsOnly) {
  auto restored = [](std::vector<std::string> tokens, const std::string& source) {
    return detail::restore_ascii_phrase_spans({phrase(std::move(tokens))}, source).at(0).text;
  };
  EXPECT_EQ(restored({"Mr", "Brown"}, "ask Mr. Brown today"), "Mr. Brown");
  EXPECT_EQ(restored({"Server", "Brown"}, "Server. Brown"), "Server Brown");
  EXPECT_EQ(restored({"foo", "bar"}, "foo, bar"), "foo bar");
  // A gap of three characters is accepted, while the five of the next case are too many, although
  // both hold the same hyphen.
  EXPECT_EQ(restored({"foo", "bar"}, "foo - bar"), "foo - bar");
  EXPECT_EQ(restored({"foo", "bar"}, "foo  -  bar"), "foo bar");
  // The "cat" in "concat" is skipped because a letter precedes it. An underscore does count as a
  // word boundary, so the match comes from "my_cat-food".
  EXPECT_EQ(restored({"cat", "food"}, "concat-food, my_cat-food"), "cat-food");
  EXPECT_EQ(restored({"AT", "T"}, "AT, then AT&T"), "AT&T");
  // The next token must follow within the gap limit as a whole word; a later start may still succeed.
  EXPECT_EQ(restored({"TCP", "IP"}, "TCP xIP IP"), "TCP IP");
  EXPECT_EQ(restored({"TCP", "IP"}, "TCP    IP, then TCP/IP"), "TCP/IP");
  // A span covers all gaps of a phrase at once, here "/" and "-", and the Chinese text in front
  // must not shift the offsets at which it is cut.
  EXPECT_EQ(restored({"TCP", "IP", "stack"}, "数据 TCP/IP-stack"), "TCP/IP-stack");
  // Three candidates that restoration must leave alone: a kind other than a phrase, a token
  // outside ASCII, and a single token with no gap. The source does contain "a-b" and "数据-b", so
  // the first two would change if those checks were lost.
  const std::vector<QueryKeywordCandidate> untouched = {phrase({"a", "b"}, "literal"), phrase({"数据", "b"}),
                                                        phrase({"solo"})};
  EXPECT_EQ(detail::restore_ascii_phrase_spans(untouched, "a-b 数据-b solo"), untouched);
  EXPECT_EQ(detail::restore_ascii_phrase_spans(untouched, ""), untouched);
}

// A long repetitive query gives hundreds of alike candidates; restoring their spans
// once took seconds (every lookup decoded the whole query again, per occurrence and
// per candidate) and must stay far below that.
TEST(PhraseRestoration, LongRepetitiveQueryStaysFast) {
  std::string source;
  for (int i = 0; i < 400; ++i) source += "connection reset by peer, TCP/IP stack. ";
  std::vector<QueryKeywordCandidate> candidates;
  for (int i = 0; i < 400; ++i) {
    candidates.push_back(phrase({"TCP", "IP", "stack"}));
    // Each of these lookups fails at all 400 places where "reset" occurs, which makes it the
    // costly case: no early match ends the search.
    candidates.push_back(phrase({"reset", "peer"}));  // " by " is too long a gap anywhere
  }
  // Only the restoration call is timed. Building the input and checking the results stay outside
  // the limit.
  const auto started = std::chrono::steady_clock::now();
  const auto restored = detail::restore_ascii_phrase_spans(candidates, source);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(restored.size(), candidates.size());
  // Candidates were added in pairs, so even indexes hold the TCP phrase and odd ones the phrase
  // that can't be restored.
  for (std::size_t i = 0; i < restored.size(); i += 2) {
    EXPECT_EQ(restored[i].text, "TCP/IP stack");
    EXPECT_EQ(restored[i + 1].text, "reset peer");
  }
  EXPECT_LT(elapsed, std::chrono::milliseconds(500));
}

TEST(PhraseRestoration, GapSafetyAndWordOccurrence) {
  // The second argument is the token before the gap. It decides the ". " cases: a full stop is
  // part of the name after "Mr" but ends a sentence after "Server".
  EXPECT_TRUE(detail::safe_phrase_gap("", "x"));
  EXPECT_TRUE(detail::safe_phrase_gap(" & ", "AT"));
  EXPECT_TRUE(detail::safe_phrase_gap("/", "TCP"));
  EXPECT_FALSE(detail::safe_phrase_gap(", ", "x"));
  EXPECT_TRUE(detail::safe_phrase_gap(". ", "Mr"));
  EXPECT_FALSE(detail::safe_phrase_gap(". ", "Server"));
  EXPECT_FALSE(detail::safe_phrase_gap("    ", "x"));
  EXPECT_EQ(detail::find_word_occurrence("concat cat", "cat", 0), 7);
  EXPECT_EQ(detail::find_word_occurrence("my_cat", "cat", 0), 3);
  // Offsets count characters, not bytes: the last "cat" is at 9, though at byte 17 in UTF-8. The
  // first one, at 2, is rejected because a Chinese character touches it.
  EXPECT_EQ(detail::find_word_occurrence("数据cat 数据 cat", "cat", 0), 9);
  EXPECT_EQ(detail::find_word_occurrence("cat", "dog", 0), -1);
}

QueryKeywordCandidate word(const std::string& text) { return {text, {text}, {"NOUN"}, 0, false, "term", {"pos"}}; }

TEST(LookupBoilerplate, WholeTextTest) {
  // Texts made up of nothing but filler, which come back empty. Quotes, spaces and letter case
  // don't save them.
  for (const char* empty : {"find docs", "  find me  ", "API 文档", "帮我找一下 API 文档", "帮我找一下接口文档",
                            "\u201c文档\u201d", "我的", "?!", "接口文档说明", "查找的接口", "的文档", "api 的 docs"}) {
    EXPECT_EQ(detail::strip_query_lookup_boilerplate_text(empty), "") << empty;
  }
  // Stripping is all or nothing. Once a text has something else in it, such as "redis", it comes
  // back whole apart from the outer spaces, with its filler words still there.
  for (const char* whole : {"please find the docs", "redis 文档", "帮我找一下 redis", "文档 redis 接口", "查询",
                            "我 文档 的", "api redis docs"}) {
    EXPECT_EQ(detail::strip_query_lookup_boilerplate_text(std::string(" ") + whole + " "), whole) << whole;
  }
}

TEST(LookupBoilerplate, TokenMaskAndCandidateFilter) {
  // Masking changes the tag to PUNCT, which keeps a token out of the candidates. Case and outer
  // punctuation are ignored, as in "Docs:", but the token must match as a whole: "docs-site",
  // "apis" and the longer run 帮我找一下文档 keep their tags, as does the empty token.
  const TaggedTokens tagged = {{"Docs:", "NOUN"}, {"API", "PROPN"}, {"\u201c文档\u201d", "NOUN"}, {"帮我", "VERB"},
                               {"docs-site", "NOUN"}, {"apis", "NOUN"}, {"帮我找一下文档", "X"}, {"", "X"}};
  std::vector<std::string> tags;
  for (const auto& [token, tag] : detail::mask_query_lookup_boilerplate_tokens(tagged)) tags.push_back(tag);
  EXPECT_THAT(tags, ElementsAre("PUNCT", "PUNCT", "PUNCT", "PUNCT", "NOUN", "NOUN", "X", "X"));

  const std::vector<QueryKeywordCandidate> cs = {word("api"), word("docs"), word("redis")};
  DropLog dropped;
  // The literal "API" protects the candidate "api" despite the different case, while "docs" has no
  // such cover and is logged as dropped.
  EXPECT_EQ(detail::filter_query_literal_lookup_candidates(cs, {{"API", 0, 3, true}}, &dropped),
            (std::vector{word("api"), word("redis")}));
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].first.text, "docs");
  EXPECT_EQ(dropped[0].second, "lookup_boilerplate");
  // Without a literal the filter does nothing, so a query made only of such words keeps its
  // candidates. With the unrelated literal "x_y", both "api" and "docs" go and just "redis" is
  // left. The drop log may be omitted.
  EXPECT_EQ(detail::filter_query_literal_lookup_candidates(cs, {}, &dropped), cs);
  EXPECT_EQ(detail::filter_query_literal_lookup_candidates(cs, {{"x_y", 0, 3, true}}).size(), 1u);
}

}  // namespace
}  // namespace kavri::nlp
