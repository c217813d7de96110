/*
 * Fixes when two search results count as the same evidence and what may happen to their scores. A
 * key built from a row leaves its scores out; the subset check and the partition count rows by
 * that key, so a transformation may rescore, reorder or drop rows but not add or repeat them.
 * Separate tests cover the weighting of memory rows and the replacement of NaN and infinite
 * scores.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kavri/search/local_search/kernel/kernel.h"

namespace kavri::local_search::kernel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Unless told otherwise, rows share the same content and line range, so the path alone tells them
// apart.
SearchResult row(std::string path, double score, std::int64_t start = 1, std::string content = "body") {
  return SearchResult(-1, std::move(path), std::move(content), std::nullopt, std::nullopt, start, start + 2, score);
}

// The weight is assigned after construction, which lets the tests put an out-of-range value into a
// row and see it refused later.
MemoryEvidenceMetadata memory(double weight) {
  MemoryEvidenceMetadata m("dialogue", "assistant", "assistant", "active", std::nullopt, {"e1"}, {3});
  m.ranking_weight = weight;
  return m;
}

TEST(EvidenceKey, IgnoresScoresButNotPayloadOrProvenance) {
  const SearchResult base = row("a.py", 0.5);
  const auto key = detail::evidence_key(base);
  auto rescored = base;
  rescored.score = 9.0;
  rescored.rerank_score = 0.3;
  rescored.rrf_score = 0.1;
  rescored.llm_relevance = 0.7;
  EXPECT_EQ(detail::evidence_key(rescored), key);
  // Keys serve as hash map keys, so equal keys must also hash equally or a rescored row would not
  // be found in the counts.
  EXPECT_EQ(EvidenceKeyHash{}(detail::evidence_key(rescored)), EvidenceKeyHash{}(key));

  // Each change is applied to a fresh copy and must alter the key by itself. Content is compared
  // exactly: a capital letter or a trailing carriage return makes a different row.
  const std::vector<std::function<void(SearchResult&)>> changes = {
      [](SearchResult& r) { r.content = "Body"; },
      [](SearchResult& r) { r.content = "body\r"; },
      [](SearchResult& r) { r.end_line += 1; },
      [](SearchResult& r) { r.remote_document_id = "doc-1"; },
      [](SearchResult& r) { r.dedup_scope = "scope"; },
      [](SearchResult& r) { r.memory_evidence = memory(1.0); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto changed = base;
    changes[i](changed);
    EXPECT_NE(detail::evidence_key(changed), key) << "change " << i;
  }
}

// A judge context alone leaves the key unchanged; it enters only when the row was judged by
// header, because then the judged text is part of what was selected.
TEST(EvidenceKey, HeaderJudgedRowsCarryTheirRerankText) {
  auto plain = row("docs/a.md", 0.5);
  plain.judge_context = "Section: intro";
  EXPECT_FALSE(detail::evidence_key(plain).selection_context.has_value());
  auto judged = plain;
  judged.judged_by_header = true;
  const auto key = detail::evidence_key(judged);
  ASSERT_TRUE(key.selection_context.has_value());
  EXPECT_EQ(*key.selection_context, models::format_rerank_content(judged));
  EXPECT_NE(key, detail::evidence_key(plain));
}

TEST(EvidenceRankingWeights, NeutralRowsComeBackInTheirOrder) {
  EXPECT_TRUE(apply_evidence_ranking_weights({}).empty());
  auto remembered = row("m.md", 0.9);
  remembered.memory_evidence = memory(1.0);
  const std::vector<SearchResult> unsorted = {row("b.py", 0.1), remembered, row("a.py", 0.5)};
  EXPECT_EQ(apply_evidence_ranking_weights(unsorted), unsorted);
}

// The weak row falls to 0.8 × 0.5 = 0.4 and moves from first place to last, behind 0.6 and 0.5.
// The row without memory evidence keeps its score.
TEST(EvidenceRankingWeights, ScalesMemoryRowsAndResorts) {
  auto weak = row("m.md", 0.8);
  weak.memory_evidence = memory(0.5);
  auto neutral = row("n.md", 0.6);
  neutral.memory_evidence = memory(1.0);
  const std::vector<SearchResult> input = {weak, neutral, row("a.py", 0.5)};
  const auto out = apply_evidence_ranking_weights(input);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].file_path, "n.md");
  EXPECT_DOUBLE_EQ(out[0].score, 0.6);
  EXPECT_EQ(out[1].file_path, "a.py");
  EXPECT_EQ(out[2].file_path, "m.md");
  EXPECT_DOUBLE_EQ(out[2].score, 0.4);
  EXPECT_DOUBLE_EQ(input[0].score, 0.8);  // the caller's rows are untouched
}

TEST(EvidenceRankingWeights, RejectsWeightsOutsideTheUnitInterval) {
  // Zero is excluded and 1 is allowed, so the last value sits just above the upper limit.
  for (double weight : {0.0, -0.5, kNaN, kInf, 1.0000001}) {
    auto bad = row("m.md", 0.8);
    bad.memory_evidence = memory(weight);
    try {
      // The valid first row does not help: one bad weight makes the whole call throw.
      apply_evidence_ranking_weights({row("a.py", 0.5), bad});
      ADD_FAILURE() << "weight " << weight << " accepted";
    } catch (const rt::ValueError& e) {
      EXPECT_STREQ(e.what(), "memory evidence ranking_weight must be finite and in (0, 1]");
    }
  }
}

TEST(ScoreHygiene, NonFiniteScoresBecomeAbsentEvidence) {
  EXPECT_EQ(detail::finite_score(kInf), 0.0);
  EXPECT_EQ(detail::finite_score(-kInf), 0.0);
  EXPECT_EQ(detail::finite_score(kNaN), 0.0);
  EXPECT_EQ(detail::finite_score(3), 3.0);

  auto dirty = row("a.py", 0.5);
  dirty.rrf_score = kInf;
  dirty.llm_relevance = kNaN;
  dirty.phase1_rrf_score = -kInf;
  const auto clean = detail::sanitize_result_scores(dirty);
  // What replaces a non-finite value depends on the field: the RRF scores become 0.0, while an
  // `llm_relevance` of NaN becomes absent, so it is not mistaken for a judgement of zero.
  EXPECT_EQ(clean.rrf_score, 0.0);
  EXPECT_EQ(clean.phase1_rrf_score, 0.0);
  EXPECT_FALSE(clean.llm_relevance.has_value());
  EXPECT_FALSE(clean.path_score.has_value());
  EXPECT_DOUBLE_EQ(clean.score, 0.5);
  EXPECT_TRUE(std::isinf(dirty.rrf_score));  // a copy, never the row itself

  auto path = row("a.py", 0.5);
  path.path_score = kNaN;
  path.llm_relevance = 0.4;
  const auto fixed = detail::sanitize_result_scores(path);
  // A path score that was present but NaN becomes 0.0, whereas the one never set above stays
  // unset.
  EXPECT_EQ(fixed.path_score, std::optional<double>(0.0));
  EXPECT_EQ(fixed.llm_relevance, std::optional<double>(0.4));

  // NaN has no place in an ordering and would break a sort by score, so it is replaced before
  // ranking; a finite row passes through unchanged.
  const std::vector<SearchResult> list = {row("a.py", kNaN), row("b.py", 0.2)};
  const auto sanitized = detail::sanitize_ranked_results(list);
  EXPECT_EQ(sanitized[0].score, 0.0);
  EXPECT_EQ(sanitized[1], list[1]);
}

// Each allowed row can be used once for each time it is held. Allowed {a, b} against {a, a} fails
// because the second `a` finds its count used up, while {a, a, b} permits both.
TEST(EvidenceSubset, IsAMultisetContainmentByIdentity) {
  const auto a = row("a.py", 0.9);
  const auto b = row("b.py", 0.8);
  auto a_rescored = a;
  a_rescored.score = 0.1;
  auto a_other_content = a;
  a_other_content.content = "other";
  const std::string message = "hook broke the subset";

  struct Case {
    const char* name;
    std::vector<SearchResult> allowed;
    std::vector<SearchResult> transformed;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"empty", {a, b}, {}, true},
      {"reversed", {a, b}, {b, a}, true},
      {"dropped and rescored", {a, b}, {a_rescored}, true},
      {"held twice, returned twice", {a, a, b}, {a, b, a}, true},
      {"held once, returned twice", {a, b}, {a, a}, false},
      {"same place, other content", {a, b}, {a_other_content}, false},
      {"foreign row", {a}, {b}, false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(detail::validate_evidence_subset(c.allowed, c.transformed, message)) << c.name;
      continue;
    }
    try {
      detail::validate_evidence_subset(c.allowed, c.transformed, message);
      // ADD_FAILURE records the problem and lets the remaining cases run, where FAIL would end the
      // test.
      ADD_FAILURE() << c.name << " passed";
    } catch (const rt::ValueError& e) {
      EXPECT_EQ(e.message(), message) << c.name;
    }
  }

  // Given counts take the place of the allowed rows and are never changed.
  const auto counts = detail::evidence_counts({a});
  EXPECT_NO_THROW(detail::validate_evidence_subset({}, {a}, message, &counts));
  // The allowed list holds `a` twice but the counts hold it once, and the counts decide.
  EXPECT_THROW(detail::validate_evidence_subset({a, a}, {a, a}, message, &counts), rt::ValueError);
  // Still 1 after a passing and a failing check, so one set of counts can be used for several
  // checks.
  EXPECT_EQ(counts.at(detail::evidence_key(a)), 1);
}

TEST(EvidenceSubset, PartitionGivesEachRowToTheFirstGroupHoldingIt) {
  const auto a = row("a.py", 0.9);
  const auto b = row("b.py", 0.8);
  const auto c = row("c.py", 0.7);
  auto b_rescored = b;
  b_rescored.score = 0.05;
  // a appears in two groups: its two occurrences go to the first group first.
  const auto parts = detail::partition_evidence_subset({b_rescored, a, c, a, row("z.py", 0.1)},
                                                        {{a, b}, {a, c}, {}});
  ASSERT_EQ(parts.size(), 3u);
  ASSERT_EQ(parts[0].size(), 2u);
  EXPECT_EQ(parts[0][0].score, 0.05);  // the transformed copy is kept, not the group's row
  EXPECT_EQ(parts[0][1].file_path, "a.py");
  ASSERT_EQ(parts[1].size(), 2u);
  // `c` comes before `a` although the group lists `a` first: each part follows the order of the
  // transformed rows.
  EXPECT_EQ(parts[1][0].file_path, "c.py");
  EXPECT_EQ(parts[1][1].file_path, "a.py");
  EXPECT_TRUE(parts[2].empty());
}

}  // namespace
}  // namespace kavri::local_search::kernel
