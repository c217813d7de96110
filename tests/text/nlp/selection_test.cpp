/*
 * Pins how query keyword candidates are weighed, deduplicated, ranked and turned into a final
 * selection with its trace. Candidates are built by hand through one helper, so no tagger or model
 * is needed. The ranking tests call the detail functions one at a time, and the selection tests
 * then check the keywords together with the counts, samples and ranks reported about them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/llm/clients/clients.h"
#include "kavri/config/settings.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/text.h"

namespace kavri::nlp {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Builds a candidate whose position, kind and origins default to a plain tagged word at the start
// of the text. The number of tags decides whether it counts as a phrase: two or more do, and so
// does the kind "literal" with a single tag.
QueryKeywordCandidate cand(const std::string& text, std::vector<std::string> tags, std::string kind = "term",
                           std::vector<std::string> origins = {"pos"}, std::int64_t pos = 0) {
  std::vector<std::string> tokens = rt::text::split(text);
  // Tokens and tags must run in parallel. If splitting the text gives another count, the whole
  // text is repeated once per tag, so "  " with one tag gets one token of two spaces.
  if (tokens.size() != tags.size()) tokens.assign(tags.size(), text);
  return {text, tokens, tags, pos, tags.size() > 1 || kind == "literal", kind, origins};
}

std::vector<std::string> texts(const std::vector<QueryKeywordCandidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.text);
  return out;
}

TEST(CandidateRanking, WeightsAndPenalties) {
  EXPECT_EQ(detail::candidate_pos_weight(cand("a b", {"NOUN", "ADJ"})), 2.5);
  EXPECT_EQ(detail::candidate_pos_weight(cand("a", {"X"})), 0.6);
  // A candidate with no tokens and no tags gets the same 0.6 as one with an unknown tag.
  EXPECT_EQ(detail::candidate_pos_weight({"a", {}, {}, 0, false, "term", {}}), 0.6);
  // Two function words out of four leave the factor at 1.0, while three out of four in the next
  // check bring it down to 0.3.
  EXPECT_EQ(detail::candidate_stopword_penalty(cand("the redis of cache", {"X", "X", "X", "X"})), 1.0);
  EXPECT_EQ(detail::candidate_stopword_penalty(cand("the of to cache", {"X", "X", "X", "X"})), 0.3);
  EXPECT_EQ(detail::candidate_stopword_penalty({"a", {}, {}, 0, false, "term", {}}), 1.0);
}

TEST(CandidateRanking, DedupeMergesOrigins) {
  DropLog dropped;
  // Four candidates go in, one comes out and two are logged, so one of the three that disappear
  // leaves no log entry. The survivor keeps the first spelling and gains the origin "literal" from
  // its duplicate; "pos" from the last one is already there and is not repeated.
  const auto out = detail::dedupe_query_candidates(
      {cand("Redis", {"PROPN"}), cand("redis", {"PROPN"}, "literal", {"literal"}), cand("  ", {"X"}),
       cand("REDIS", {"NOUN"})},
      &dropped);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "Redis");
  EXPECT_THAT(out[0].origins, ElementsAre("pos", "literal"));
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].first.text, "redis");
  EXPECT_EQ(dropped[0].second, "deduplicated");
  // The drop log is optional, and merging works the same without it.
  EXPECT_EQ(detail::dedupe_query_candidates({cand("a", {"X"}), cand("A", {"X"})}).size(), 1u);
}

TEST(CandidateRanking, LiteralTraceCounts) {
  const std::vector expected = {cand("Foo.Bar", {"PROPN"}, "literal", {"literal"}), cand("baz", {"PROPN"}, "literal", {"literal"})};
  // The first number counts the expected literals, the second those that did not survive intact.
  // Here "foo.bar" differs in case from "Foo.Bar" and "baz" is absent, so both are counted.
  EXPECT_EQ(detail::literal_candidate_trace_counts(expected, {cand("foo.bar", {"PROPN"}, "literal", {"literal"})}),
            std::make_pair(std::int64_t{2}, std::int64_t{2}));
  EXPECT_EQ(detail::literal_candidate_trace_counts(expected, expected), std::make_pair(std::int64_t{2}, std::int64_t{0}));
  // "baz" is present with the right text but as an ordinary term without the literal origin, which
  // still counts as one loss.
  EXPECT_EQ(detail::literal_candidate_trace_counts(expected, {expected[0], cand("baz", {"NOUN"})}),
            std::make_pair(std::int64_t{2}, std::int64_t{1}));
}

TEST(CandidateRanking, CoarseOrder) {
  const auto literal = cand("lit", {"X"}, "literal", {"literal"}, 9);
  const auto propn = cand("Name", {"PROPN"}, "term", {"pos"}, 1);
  const auto long_phrase = cand("a b c d", {"NOUN", "NOUN", "NOUN", "NOUN"}, "max_phrase", {"pos"}, 3);
  const auto five = cand("e f g h i", {"NOUN", "NOUN", "NOUN", "NOUN", "NOUN"}, "max_phrase", {"pos"}, 2);
  const auto noun = cand("noun", {"NOUN"}, "term", {"pos"}, 4);
  const auto verb = cand("run", {"VERB"}, "term", {"pos"}, 0);
  // This is the exact reverse of the first expected ranking, so a ranking that kept the input
  // order would fail. Positions do not decide it alone either: the literal stands at 9 and comes
  // first, the verb at 0 and comes last.
  const std::vector all = {verb, noun, long_phrase, five, propn, literal};
  EXPECT_THAT(texts(detail::coarse_rank_query_candidates(all, 10)),
              ElementsAre("lit", "Name", "e f g h i", "a b c d", "noun", "run"));
  // With the flag set, the single noun moves ahead of both phrases, and the rest keep their
  // relative order.
  EXPECT_THAT(texts(detail::coarse_rank_query_candidates(all, 10, true)),
              ElementsAre("lit", "Name", "noun", "e f g h i", "a b c d", "run"));
  // The limit applies after ranking: the two kept here were the last two of the input.
  EXPECT_THAT(texts(detail::coarse_rank_query_candidates(all, 2)), ElementsAre("lit", "Name"));
}

TEST(CandidateRanking, PhrasesFirstAndEmbeddingAvailability) {
  // Keys are lower case, and the lookup must ignore case for "Connection Pool" to be found as a
  // phrase. "timeout" has no entry and stays behind "pool" as in the input.
  CandidateMap map = {{"connection pool", cand("connection pool", {"NOUN", "NOUN"}, "max_phrase")},
                      {"pool", cand("pool", {"NOUN"})}};
  EXPECT_THAT(detail::phrases_first({"pool", "Connection Pool", "timeout"}, map),
              ElementsAre("Connection Pool", "pool", "timeout"));
  config::Settings with;
  with.embedding_url = "http://127.0.0.1:9/v1";
  const clients::Clients bundle(std::make_shared<const config::Settings>(with));
  const clients::Clients bare;
  // With no settings passed, those held by the client bundle decide.
  EXPECT_TRUE(detail::embedding_available(&bundle, nullptr));
  // Settings alone are not enough: without a client bundle there is nothing to send requests
  // through.
  EXPECT_FALSE(detail::embedding_available(nullptr, &with));
  EXPECT_FALSE(detail::embedding_available(&bare, nullptr));
  config::Settings without;
  // Settings passed explicitly win over the bundle's own, which do have an embedding address.
  EXPECT_FALSE(detail::embedding_available(&bundle, &without));
}

TEST(KeywordSelection, EmptyAndFallbackItems) {
  // An empty selection still carries a filled-in trace header, so readers of the trace need no
  // special case.
  const auto empty = detail::build_query_keyword_selection({}, {});
  EXPECT_THAT(empty.keywords, IsEmpty());
  EXPECT_EQ(empty.trace.schema, "kavri.query_keywords/1");
  EXPECT_EQ(empty.trace.revision, "query-keywords-v8");
  EXPECT_EQ(empty.trace.candidate_policy, "bounded_pos");
  EXPECT_EQ(empty.trace.selected_count, 0);
  EXPECT_FALSE(empty.trace.fallback_reason);

  const CandidateMap map = {{"foo", cand("foo", {"NOUN"}, "term", {"pos"}, 4)}};
  detail::SelectionArgs args;
  // The arguments hold a pointer, so the map must outlive both selections made with them.
  args.candidate_map = &map;
  // " foo" repeats "Foo" once trimmed and lower-cased, and the empty string is skipped, which
  // leaves three of the five inputs.
  const auto sel = detail::build_query_keyword_selection({"Foo", " foo", "", "bar", "baz"}, args);
  EXPECT_THAT(sel.keywords, ElementsAre("Foo", "bar", "baz"));
  EXPECT_EQ(sel.trace.selected[0].token_position, 4);
  // "baz" has no entry in the map, so its details are made up. Its position 2 is its zero-based
  // place among the kept keywords, not its index 4 in the input, and its rank counts from one.
  const auto& fallback = sel.trace.selected[2];
  EXPECT_EQ(fallback.kind, "term");
  EXPECT_THAT(fallback.origins, ElementsAre("legacy_token"));
  EXPECT_EQ(fallback.token_position, 2);
  EXPECT_EQ(fallback.final_rank, 3);
  args.selection_limit = 2;
  EXPECT_THAT(detail::build_query_keyword_selection({"a", "b", "c"}, args).keywords, ElementsAre("a", "b"));
}

TEST(KeywordSelection, CapsCountsAndMaps) {
  std::vector<std::string> twenty;
  DropLog dropped;
  const std::vector<std::string> reasons = {"stopword", "candidate_cap", "deduplicated"};
  for (int i = 0; i < 25; ++i) {
    if (i < 20) twenty.push_back("k" + std::to_string(i));
    // The reasons cycle over 25 entries: indexes 0, 3, up to 24 give nine stopwords, and the other
    // two reasons get eight each.
    dropped.emplace_back(cand("d" + std::to_string(i), {"X"}), reasons[static_cast<std::size_t>(i) % 3]);
  }
  const std::map<std::string, std::vector<double>> embeddings = {{"unselected", {1, 2}}};
  detail::SelectionArgs args;
  args.selection_limit = 30;
  args.dropped = &dropped;
  args.embeddings = &embeddings;
  const auto sel = detail::build_query_keyword_selection(twenty, args);
  // The count covers all 20 keywords while the trace lists just the first 15, so the two must not
  // be expected to match.
  EXPECT_EQ(sel.trace.selected_count, 20);
  EXPECT_EQ(sel.trace.selected.size(), 15u);
  EXPECT_EQ(sel.trace.selected.back().final_rank, 15);
  EXPECT_THAT(sel.trace.dropped_counts, ElementsAre(Pair("candidate_cap", 8), Pair("deduplicated", 8), Pair("stopword", 9)));
  // The sample stops at 20 entries, though the counts above cover all 25.
  EXPECT_EQ(sel.trace.dropped_sample.size(), 20u);
  EXPECT_EQ(sel.trace.dropped_sample[0].text, "d0");
  EXPECT_EQ(sel.trace.dropped_sample[0].decision, "dropped");
  // Embeddings are handed on as given, even for a text that was not selected.
  EXPECT_THAT(sel.embeddings, ElementsAre(Pair("unselected", ElementsAre(1.0, 2.0))));
  EXPECT_THAT(sel.scores, IsEmpty());
}

TEST(KeywordSelection, LiteralSelection) {
  // Three inputs become two after deduplication, and the limit of one then removes "timeout". The
  // drop sample shows the two steps in that order.
  const auto sel = detail::literal_selection({"redis", "Redis", "timeout"}, true, 1);
  EXPECT_THAT(sel.keywords, ElementsAre("redis"));
  EXPECT_THAT(sel.scores, ElementsAre(Pair("redis", 1.0)));
  EXPECT_EQ(sel.trace.generated_count, 3);
  EXPECT_EQ(sel.trace.literal_candidate_count, 2);
  EXPECT_EQ(sel.trace.literal_corruption_count, 0);
  ASSERT_EQ(sel.trace.dropped_sample.size(), 2u);
  EXPECT_EQ(sel.trace.dropped_sample[0].text, "Redis");
  EXPECT_EQ(sel.trace.dropped_sample[0].reason, "deduplicated");
  EXPECT_EQ(sel.trace.dropped_sample[1].text, "timeout");
  EXPECT_EQ(sel.trace.dropped_sample[1].reason, "final_cap");
  EXPECT_EQ(sel.trace.selected[0].kind, "literal");
  EXPECT_THAT(sel.trace.selected[0].origins, ElementsAre("literal"));
  EXPECT_EQ(sel.trace.selected[0].token_position, 0);
  // Scores are filled in just when the second argument asks for them.
  EXPECT_THAT(detail::literal_selection({"a"}, false).scores, IsEmpty());
}

}  // namespace
}  // namespace kavri::nlp
