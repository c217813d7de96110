/*
 * Turns hand-filled TermStats into keywords with to_keyword and checks the score, the bridge
 * signal, the hints and the tags. The score starts from the weighted sum, gains bonuses for
 * support, specificity, head seeds and query anchors, and loses points for broad terms and weak
 * retrievability. An optional probe callback supplies hit counts, and its failures are tested too.
 * The last test covers the check for a term near the top of a seed.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "kavri/search/local_search/feedback/feedback.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"

namespace kavri::local_search::feedback {
namespace {

using detail::TermStats;

TermStats stats(const std::string& term, std::string_view kind, double weighted_sum, std::set<int> ranks,
                std::set<std::string> files) {
  // The hit flags keep their defaults here, so a test that needs a path or query anchor hit sets
  // it afterwards.
  TermStats s;
  s.term = term;
  s.kind = std::string(kind);
  s.canonical_key = term;
  s.weighted_sum = weighted_sum;
  s.source_ranks = std::move(ranks);
  s.source_files = std::move(files);
  return s;
}

TEST(FeedbackScoring, AddsBonusesAndSubtractsPenalties) {
  const auto k = detail::to_keyword(stats("Paris", SINGLE_ENTITY, 0.05, {1, 3}, {"a.md", "b.md"}), 10);
  EXPECT_DOUBLE_EQ(k.score, 0.31);  // 0.05 + 0.05 support + 0.15 + 0.16 head seed - 0.1 path only
  EXPECT_EQ(k.bridge_signal, "single_entity+source_diversity+head_seed");
  EXPECT_TRUE(k.relation_hints.empty());
  EXPECT_EQ(k.frontier_tags,
            (std::vector<std::string>{"kind:single_entity", "rank:1", "rank:3", "file:a.md", "file:b.md"}));
  EXPECT_EQ(k.df, 2);
  EXPECT_EQ(k.probe_hits, std::nullopt);

  // Most rows start from -0.1, the path-only penalty. Support adds 0.05 for each rank after the
  // first: five ranks give 0.2, so -0.1 + 0.2 = 0.1, and ten ranks give no more. Two files out of
  // eight seeds make a term broad, which costs 0.35 and its support: -0.1 - 0.35 = -0.45. A seed
  // count of 0 ends in the same penalty.
  struct Case {
    TermStats s;
    int seed_count;
    double expected;
  } cases[] = {
      // Support counts ranks, capped at 0.2; a broad term earns none.
      {stats("plain words", PROPER_ENTITY, 0.0, {4}, {"a"}), 10, -0.1},
      {stats("plain words", PROPER_ENTITY, 0.0, {4, 5, 6, 7, 8}, {"a"}), 10, 0.1},
      {stats("plain words", PROPER_ENTITY, 0.0, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, {"a"}), 10, 0.1},
      {stats("plain words", PROPER_ENTITY, 0.0, {4, 5}, {"a", "b"}), 8, -0.45},
      {stats("plain words", PROPER_ENTITY, 0.0, {4}, {"a"}), 0, -0.45},
      // Specificity: precise anchors by their text, single entities by their lane.
      {stats("paris", PRECISE_ANCHOR, 0.0, {4}, {"a"}), 10, -0.1},
      {stats("MAX_TOP_K", PROPER_ENTITY, 0.0, {4}, {"a"}), 10, 0.05},
      // Head-seed bonus: not for proper entities, not past rank 3.
      {stats("Paris Texas", PROPER_ENTITY, 0.0, {1}, {"a"}), 10, -0.1 + 0.15},
      {stats("Paris", BRIDGE_ENTITY, 0.0, {4}, {"a"}), 10, -0.02},
      {stats("paris", PRECISE_ANCHOR, 0.0, {2}, {"a"}), 10, -0.02},
      {stats("sum", PROPER_ENTITY, 0.1234567, {4}, {"a"}), 10, 0.023457},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(detail::to_keyword(c.s, c.seed_count).score, c.expected, 1e-9) << c.s.term << " " << c.seed_count;
  }
  auto broad = detail::to_keyword(stats("plain words", PROPER_ENTITY, 0.0, {4, 5}, {"a", "b"}), 8);
  EXPECT_EQ(broad.bridge_signal, "proper_entity+source_diversity+runtime_broad_penalty");
  // Exact equality is meant here: 0.1234567 - 0.1 = 0.0234567, and the score is rounded to six
  // decimals.
  EXPECT_EQ(detail::to_keyword(stats("sum", PROPER_ENTITY, 0.1234567, {4}, {"a"}), 10).score, 0.023457);
}

TEST(FeedbackScoring, QueryAnchorFlagsAndPathHeader) {
  TermStats s = stats("plain words", PROPER_ENTITY, 0.0, {4}, {"a"});
  s.query_anchor_role_pair_hit = true;
  s.query_anchor_proximity_hit = true;
  s.query_anchor_seed_hit = true;
  s.path_header_hit = true;
  // The role pair outranks proximity instead of adding to it: 0.3 counts, 0.18 does not, and only
  // the role pair appears among the hints. The -0.1 that the same term scores without flags is
  // gone from the sum.
  const auto k = detail::to_keyword(s, 10);
  EXPECT_NEAR(k.score, 0.3 + 0.14 + 0.1, 1e-9);
  EXPECT_EQ(k.bridge_signal, "proper_entity+path_header+query_anchor_seed+query_relation_role");
  EXPECT_EQ(k.relation_hints, (std::vector<std::string>{"query_anchor_role_pair", "query_anchor_seed", "path_header"}));
  s.query_anchor_role_pair_hit = false;
  EXPECT_NEAR(detail::to_keyword(s, 10).score, 0.18 + 0.14 + 0.1, 1e-9);
}

TEST(FeedbackScoring, RetrievabilityProbe) {
  // Two files but a single rank, so the signal carries no source_diversity word and the probe's
  // word stands alone after the kind.
  const TermStats s = stats("plain words", PROPER_ENTITY, 0.0, {4}, {"a", "b"});
  // No answer leaves score and signal alone, which differs from an answer of zero. Zero or less
  // costs 0.25, two hits cost 0.12 and three cost nothing.
  struct Case {
    std::optional<std::int64_t> hits;
    double penalty;
    const char* word;
  } cases[] = {{std::nullopt, 0.0, ""},
               {0, 0.25, "+weak_retrievability"},
               {-4, 0.25, "+weak_retrievability"},
               {2, 0.12, "+weak_retrievability"},
               {3, 0.0, "+retrievable"}};
  for (const auto& c : cases) {
    const auto k = detail::to_keyword(s, 10, [&](std::string_view) { return c.hits; });
    EXPECT_NEAR(k.score, -0.1 - c.penalty, 1e-9);  // two files of ten seeds: not broad
    EXPECT_EQ(k.bridge_signal, std::string("proper_entity") + c.word);
    if (c.hits) {
      // A negative count is stored as 0, so -4 reads back like a term with no hits.
      EXPECT_EQ(k.probe_hits, std::max<std::int64_t>(0, *c.hits));
    }
  }
  // The sink has to exist before the failing probe runs, or the warning would not be captured. An
  // ordinary exception is logged with the term and then treated as no answer, while
  // KeyboardInterrupt must pass through so that a user can still stop the run.
  rt::log::CaptureSink sink;
  const auto failed = detail::to_keyword(s, 10, [](std::string_view) -> std::optional<std::int64_t> {
    throw std::runtime_error("index gone");
  });
  EXPECT_EQ(failed.probe_hits, std::nullopt);
  ASSERT_EQ(sink.records().size(), 1u);
  EXPECT_EQ(sink.records()[0].message, "Feedback retrievability probe failed for 'plain words': index gone");
  EXPECT_THROW(detail::to_keyword(s, 10, [](std::string_view) -> std::optional<std::int64_t> {
                 throw rt::KeyboardInterrupt();
               }),
               rt::KeyboardInterrupt);
}

TEST(FeedbackScoring, TopOfSeedTest) {
  // The long tail of x makes the seed longer than the window searched for a title, so a hit in the
  // first lines counts as being at the top.
  const std::string body = "Alpha Title\nsecond line\nthird line\n" + std::string(200, 'x');
  EXPECT_FALSE(detail::appears_in_path_or_header("docs", {1, "docs/a.md", body}));  // only in the locator line
  EXPECT_TRUE(detail::appears_in_path_or_header("alpha title", {1, "docs/a.md", body}));
  EXPECT_TRUE(detail::appears_in_path_or_header("ALPHA", {1, "x", body, false}));
  EXPECT_FALSE(detail::appears_in_path_or_header("alpha", {1, "x", "Alpha\nbeta", false}));  // window is the seed
  // An empty string is found in any text, so the empty term has to be refused explicitly.
  EXPECT_FALSE(detail::appears_in_path_or_header("", {1, "x", body}));
}

}  // namespace
}  // namespace kavri::local_search::feedback
