/*
 * Checks how a seed's text is cut to a bounded length and how lanes then draw candidates from a
 * text. The lanes form one lazy sequence: pattern lanes come first, and the keyword services
 * follow only if the requested kinds admit them and the consumer reads that far. Repeated finds
 * are passed on as they are, so the tests can fix both the order of the lanes and the number of
 * finds.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kavri/search/local_search/feedback/feedback.h"
#include "kavri/rt/errors.h"

namespace kavri::local_search::feedback {
namespace {


// Reads the sequence to its end, so every admitted lane runs. The default kinds admit neither
// keyword service.
std::vector<Candidate> all(std::string_view text, const KindSet& kinds = FEEDBACK_ENTITY_KINDS(),
                           KeywordServices services = {}) {
  std::vector<Candidate> out;
  for (const auto& c : detail::candidate_terms(text, kinds, std::move(services))) out.push_back(c);
  return out;
}

// Filters by kind but keeps the order and the repeats, which the lane tests compare.
std::vector<std::string> terms_of(const std::vector<Candidate>& cs, std::string_view kind) {
  std::vector<std::string> out;
  for (const auto& c : cs) {
    if (c.kind == kind) out.push_back(c.term);
  }
  return out;
}

TEST(SeedText, LocatorLineAndBound) {
  // The locator line is on by default: the path and a line break go before the text.
  EXPECT_EQ(detail::seed_text({1, "docs/a.md", "Intro"}), "docs/a.md\nIntro");
  EXPECT_EQ(detail::seed_text({1, "docs/a.md", "Intro", false}), "Intro");

  // 1595 + 5 = 1600 characters is exactly the bound, so nothing is cut and no trimming takes
  // place.
  const std::string exact = std::string(1595, 'a') + "     ";
  EXPECT_EQ(detail::seed_text({1, "", exact, false}), exact);  // trailing spaces kept

  // The cut falls inside a word: the partial word and the space before it go.
  const std::string inside = std::string(1500, 'a') + " " + std::string(100, 'b');
  // 1500 + 1 + 100 = 1601 characters, one over the bound, is enough to lose the whole last word.
  EXPECT_EQ(detail::seed_text({1, "", inside, false}), std::string(1500, 'a'));

  // Without a space to fall back on, the text is cut hard at 1600; otherwise nothing would be left
  // of it.
  EXPECT_EQ(detail::seed_text({1, "", std::string(2000, 'c'), false}), std::string(1600, 'c'));

  // The cut falls right after a space: the word before it stays, the space goes.
  const std::string after_space = std::string(1599, 'd') + " " + std::string(10, 'e');
  // 1599 + 1 + 10 = 1610 characters, so the cut at 1600 keeps the space, which is then trimmed.
  EXPECT_EQ(detail::seed_text({1, "", after_space, false}), std::string(1599, 'd'));

  // Characters, not bytes: 1600 two-byte letters are within the bound.
  std::string wide;
  // This makes 3200 bytes, which a bound counted in bytes would cut in half.
  for (int i = 0; i < 1600; ++i) wide += "\u00e9";
  EXPECT_EQ(detail::seed_text({1, "", wide, false}), wide);
  // The locator line counts toward the bound.
  // so the cut lands inside the run of letters, which goes whole with the line break.
  EXPECT_EQ(detail::seed_text({1, "p", wide, true}), "p");
}

// A delimited span may hold 3 to 120 characters: 2 and 121 are refused. A span in backticks may
// cross a line break, one in double quotes may not.
TEST(CandidateLanes, DelimitedSpansBoundsAndLines) {
  const std::string s120(120, 'q');
  const std::string s121(121, 'r');
  const auto cs = all("`ab` `abc` \"" + s120 + "\" \"" + s121 + "\" ``multi\nline`` \"no\nbreak\"");
  EXPECT_EQ(terms_of(cs, PRECISE_ANCHOR).at(0), "abc");
  // The backtick lane finishes before the quote lane starts, so this span precedes the
  // 120-character one that stands earlier in the text.
  EXPECT_EQ(terms_of(cs, PRECISE_ANCHOR).at(1), "multi\nline");
  EXPECT_EQ(terms_of(cs, PRECISE_ANCHOR).at(2), s120);
  for (const auto& c : cs) {
    EXPECT_NE(c.term, "ab");
    EXPECT_NE(c.term, s121);
    EXPECT_EQ(c.term.find("no\nbreak"), std::string::npos);
  }
  // An apostrophe inside a word opens no span.
  const auto quoted = all("don't touch 'config' now");
  ASSERT_FALSE(quoted.empty());
  EXPECT_EQ(quoted[0], (Candidate{"config", std::string(PRECISE_ANCHOR), 1.0}));
  EXPECT_EQ(terms_of(quoted, PRECISE_ANCHOR), std::vector<std::string>{"config"});
}

TEST(CandidateLanes, ShapeLanesYieldEveryFindInLaneOrder) {
  const auto cs = all("set MAX_SEED_TEXT_CHARS then");
  ASSERT_EQ(cs.size(), 2u);  // once by the configuration-name lane, once by the snake-case lane
  for (const auto& c : cs) EXPECT_EQ(c, (Candidate{"MAX_SEED_TEXT_CHARS", std::string(PRECISE_ANCHOR), 1.0}));

  const auto shapes = all("call FeedbackSeed via os.path.join with --max-terms at GET /api/v1 in src/app.py");
  // The order is that of the lanes, not of the text, which is why "app.py" comes before
  // "--max-terms". Lanes may overlap, so fragments such as "/app.py" are yielded beside the full
  // path.
  EXPECT_EQ(terms_of(shapes, PRECISE_ANCHOR),
            (std::vector<std::string>{"FeedbackSeed", "os.path.join", "app.py", "--max-terms", "GET /api/v1",
                                      "/app.py", "api/v1", "src/app.py"}));
}

TEST(CandidateLanes, RelationAndTitlePhrases) {
  // The pattern is compared character for character: a capitalised word followed by one to five
  // more, each capitalised or a listed connector. Any edit to it must be repeated here.
  EXPECT_EQ(detail::title_phrase_re().pattern(),
            R"(\b[A-Z][A-Za-z0-9'.-]*(?:\s+(?:(?:a|an|at|for|from|in|of|on|the|to|with|de|al|la)|[A-Z][A-Za-z0-9'.-]*)){1,5}\b)");
  const auto cs = all("The company is based in New York City.");
  // The relation lane keeps the full stop. The title pattern must end at a word boundary, and
  // since none follows the final dot, the match backs up to "City".
  EXPECT_EQ(terms_of(cs, BRIDGE_ENTITY), std::vector<std::string>{"New York City."});
  EXPECT_EQ(terms_of(cs, PROPER_ENTITY), std::vector<std::string>{"New York City"});
  EXPECT_TRUE(terms_of(cs, SINGLE_ENTITY).empty());
}

TEST(CandidateLanes, SentenceInitialEntities) {
  const auto cs = detail::sentence_initial_entity_terms(
      "Paris is large. Rome is old. These are words.\nLondon, then.\n-- Berlin was split! Madrid (Spain)");
  std::vector<std::string> terms;
  for (const auto& c : cs) {
    EXPECT_EQ(c.kind, SINGLE_ENTITY);
    EXPECT_DOUBLE_EQ(c.raw_score, 0.82);
    terms.push_back(c.term);
  }
  EXPECT_EQ(terms, (std::vector<std::string>{"Paris", "Berlin", "Madrid"}));
}

TEST(CandidateLanes, KeywordServicesRunOnlyWhenAdmittedAndLazily) {
  int tag_calls = 0;
  int nlp_calls = 0;
  // The lambdas hold the counters by reference, so copies of the services passed to each call
  // below still count in the same two variables.
  KeywordServices services;
  services.extract_tags = [&](std::string_view, int top_k) {
    ++tag_calls;
    EXPECT_EQ(top_k, 12);
    return std::vector<std::string>{"search terms"};
  };
  services.extract_nlp_keywords = [&](std::string_view) {
    ++nlp_calls;
    std::vector<std::string> keywords;
    // Twenty keywords are offered to exceed the lane's limit of 16. Only the first has a weight,
    // stored under its lower-cased form.
    for (int i = 0; i < 20; ++i) keywords.push_back("Kw" + std::to_string(i));
    return models::QueryKeywordSelection(keywords, std::map<std::string, double>{{"kw0", 0.9}},
                                         std::map<std::string, std::vector<double>>{}, models::KeywordSelectionTrace("", "", 0, 0, 0, {}, {}, {}));
  };
  const std::string text = "see MAX_TOP_K";

  all(text, FEEDBACK_ENTITY_KINDS(), services);
  EXPECT_EQ(tag_calls + nlp_calls, 0);

  // Asking for noun phrases alone does not switch off the pattern lanes: they find MAX_TOP_K
  // twice, and the tag makes three.
  const auto tagged = all(text, {std::string(NOUN_PHRASE)}, services);
  EXPECT_EQ(tag_calls, 1);
  EXPECT_EQ(nlp_calls, 0);
  ASSERT_EQ(tagged.size(), 3u);  // the pattern lanes still run first
  EXPECT_EQ(tagged.back(), (Candidate{"search terms", std::string(NOUN_PHRASE), 0.75}));

  const auto weak = all(text, {std::string(WEAK_NLP)}, services);
  EXPECT_EQ(nlp_calls, 1);
  ASSERT_EQ(weak.size(), 2u + 16u);
  // Kw0 takes its stored weight through the lower-cased key, while a keyword without a weight
  // falls back to 0.55.
  EXPECT_EQ(weak[2], (Candidate{"Kw0", std::string(WEAK_NLP), 0.9}));
  EXPECT_EQ(weak[3], (Candidate{"Kw1", std::string(WEAK_NLP), 0.55}));

  // A consumer that stops early never reaches the costly lanes.
  auto seq = detail::candidate_terms(text, {std::string(NOUN_PHRASE)}, services);
  // Only one item is taken, and a pattern lane supplies it. The tag count below is still the 1
  // from the earlier run.
  ASSERT_TRUE(seq.next().has_value());
  EXPECT_EQ(tag_calls, 1);
}

// The two finds of MAX_TOP_K are delivered before the failing service is called. Its exception
// then leaves the third next() unchanged, so a consumer keeps what it has already read.
TEST(CandidateLanes, ServiceErrorArrivesAfterEarlierLanes) {
  KeywordServices services;
  services.extract_tags = [](std::string_view, int) -> std::vector<std::string> {
    throw std::runtime_error("segmenter down");
  };
  auto seq = detail::candidate_terms("use MAX_TOP_K", {std::string(NOUN_PHRASE)}, services);
  EXPECT_TRUE(seq.next().has_value());
  EXPECT_TRUE(seq.next().has_value());
  EXPECT_THROW(seq.next(), std::runtime_error);

}

TEST(CandidateLanes, WeakNlpLaneDefaultsToTheSegmenterKeywords) {
  // Without a service of its own the lane reads the model-free keyword extraction.
  std::vector<Candidate> weak;
  // Pattern finds come through the same sequence, so they are filtered out before counting.
  for (auto c : detail::candidate_terms("ripgrep searches repositories", {std::string(WEAK_NLP)})) {
    if (c.kind == WEAK_NLP) weak.push_back(c);
  }
  ASSERT_FALSE(weak.empty());
  // The limit of 16 holds for the built-in extraction too. Which keywords it picks is left open
  // here.
  EXPECT_LE(weak.size(), 16u);
  for (const auto& c : weak) EXPECT_FALSE(c.term.empty());
}

}  // namespace
}  // namespace kavri::local_search::feedback
