/*
 * Exercises the kernel's detail helpers on hand-made rows and signals, without a judge or a
 * server. Signals are parallel to rows: position i in each list, and key i in the score map,
 * belong to row i, and most tests check that this alignment survives filtering, appending or
 * subsetting. A raw judge score from outside the pool counts only together with a norm. Valid
 * scores decide which files lie just behind the top ten, those files supply unjudged rows for
 * another reading, and newly judged rows are appended to the survivors with their signals.
 */
#include <gtest/gtest.h>

#include "kavri/search/local_search/kernel/kernel.h"

namespace kavri::local_search::kernel {
namespace {

// Equal arguments produce equal rows, which the tests use to build survivors and repeats with the
// same identity.
SearchResult row(std::string path, std::string content = "body", std::int64_t start = 1) {
  return SearchResult(-1, std::move(path), std::move(content), std::nullopt, std::nullopt, start, start + 2, 0.5);
}

// The shape of the chunk scorer's signal record, as the kernel reads it.
struct Signals {
  std::vector<double> bm25_scores, jac_scores;
  // Sparse, unlike the lists around it: a row without an entry was not scored by the judge.
  std::map<std::int64_t, double> rerank_scores;
  std::vector<double> channel_scores;
  std::optional<std::vector<double>> web_prior_scores;
  std::vector<double> phrase_bonuses;
  std::map<std::string, double> w;
  std::string rerank_model;
  std::vector<std::optional<double>> norms;
  // A method because the helpers call it as one. They have to be templates to accept this type,
  // which is local to this file.
  std::vector<std::optional<double>> rerank_norms() const { return norms; }
};

Signals pool(std::size_t n, double base, std::map<std::int64_t, double> judged = {},
             std::vector<std::optional<double>> norms = {}) {
  Signals s;
  for (std::size_t i = 0; i < n; ++i) {
    // Each list has its own offset, so a value names its source: with base 10, row 2 has 12.0 in
    // bm25_scores and 12.3 in phrase_bonuses.
    const double v = base + static_cast<double>(i);
    s.bm25_scores.push_back(v);
    s.jac_scores.push_back(v + 0.1);
    s.channel_scores.push_back(v + 0.2);
    s.phrase_bonuses.push_back(v + 0.3);
  }
  s.rerank_scores = std::move(judged);
  // Without explicit norms each row gets an empty one, even if `judged` holds a score for it.
  s.norms = norms.empty() ? std::vector<std::optional<double>>(n) : std::move(norms);
  s.w = {{"rerank", 0.4}};
  s.rerank_model = "judge";
  return s;
}

TEST(JudgedRows, OnlyValidlyJudgedExtraRowsJoinThePool) {
  const std::vector<SearchResult> survivors = {row("s0"), row("s1"), row("s2")};
  const Signals signals = pool(3, 0.0, {{0, 0.9}});

  // Nothing extra, or nothing validly judged: the same pool comes back.
  for (const auto& [extra, extra_signals] :
       {std::pair{std::vector<SearchResult>{}, pool(0, 0.0)},
        std::pair{std::vector<SearchResult>{row("x")}, pool(1, 10.0, {{0, 0.7}}, {std::nullopt})}}) {
    auto out = detail::append_judged_rows(survivors, signals, extra, extra_signals);
    EXPECT_EQ(out.appended, 0u);
    EXPECT_EQ(out.rows, survivors);
    EXPECT_EQ(out.signals.bm25_scores, signals.bm25_scores);
    // The survivors' own score of 0.9 stays although it has no norm; only extra rows are filtered.
    EXPECT_EQ(out.signals.rerank_scores, signals.rerank_scores);
  }

  // x and z are judged under the contract; y has a raw score without a norm.
  const std::vector<SearchResult> extra = {row("x"), row("y"), row("z")};
  const Signals extra_signals = pool(3, 10.0, {{0, 0.8}, {1, 0.6}, {2, 0.4}}, {0.8, std::nullopt, 0.4});
  auto out = detail::append_judged_rows(survivors, signals, extra, extra_signals);
  EXPECT_EQ(out.appended, 2u);
  ASSERT_EQ(out.rows.size(), 5u);
  EXPECT_EQ(out.rows[3].file_path, "x");
  EXPECT_EQ(out.rows[4].file_path, "z");
  // y's 11.0 is gone with its row, so the lists stay as long as the rows.
  EXPECT_EQ(out.signals.bm25_scores, (std::vector<double>{0.0, 1.0, 2.0, 10.0, 12.0}));
  EXPECT_EQ(out.signals.phrase_bonuses.back(), 12.3);
  // Keys are renumbered to the new positions: x moves from 0 to 3, and z from 2 to 4 because y was
  // left out.
  EXPECT_EQ(out.signals.rerank_scores, (std::map<std::int64_t, double>{{0, 0.9}, {3, 0.8}, {4, 0.4}}));
  EXPECT_EQ(out.signals.rerank_model, "judge");
  EXPECT_FALSE(out.signals.web_prior_scores);
  EXPECT_EQ(signals.bm25_scores.size(), 3u);  // inputs untouched

  // A web prior on one side only stays aligned with the rows.
  Signals with_prior = extra_signals;
  with_prior.web_prior_scores = std::vector<double>{0.5, 0.6, 0.7};
  auto priors = detail::append_judged_rows(survivors, signals, extra, with_prior).signals.web_prior_scores;
  ASSERT_TRUE(priors);
  // The survivors had no prior and are filled with 0.0, while y's 0.6 is dropped.
  EXPECT_EQ(*priors, (std::vector<double>{0.0, 0.0, 0.0, 0.5, 0.7}));
}

TEST(JudgedRows, ValidScoresNeedAnIndexInsideThePoolAndANorm) {
  // Only index 0 passes: 1 has no norm, 5 lies past the two rows and -1 before them.
  const Signals s = pool(2, 0.0, {{0, 0.9}, {1, 0.2}, {5, 0.3}, {-1, 0.1}}, {0.9, std::nullopt});
  EXPECT_EQ(detail::valid_rerank_scores(s), (detail::RerankScores{{0, 0.9}}));
}

TEST(JudgedRows, EdgeFilesRankByBestScoreThenPath) {
  // A smaller key ranks earlier; on equal scores the path decides.
  EXPECT_LT(detail::edge_file_order_key("a", 0.9), detail::edge_file_order_key("b", 0.9));
  EXPECT_LT(detail::edge_file_order_key("b", 0.9), detail::edge_file_order_key("c", 0.5));

  std::vector<SearchResult> survivors;
  detail::RerankScores scores;
  // Ten files at 1.0 fill the top window, so nothing is left for the edge until more files follow.
  for (int i = 0; i < 10; ++i) {
    survivors.push_back(row("top" + std::to_string(i)));
    scores[i] = 1.0;
  }
  EXPECT_TRUE(detail::edge_files(survivors, scores).empty());
  // Eleventh to thirteenth files: b and a tie at 0.9, c trails; an unscored file is skipped,
  // and a file's best chunk decides.
  for (const auto& [path, score] : std::vector<std::pair<std::string, std::optional<double>>>{
           {"c", 0.5}, {"b", 0.9}, {"a", 0.9}, {"unjudged", std::nullopt}, {"c", 0.1}}) {
    // Must run before the push: the current size is the index that the new row is about to take.
    // The second c row gets 0.1 at index 14, which does not lower that file's 0.5.
    if (score) scores[static_cast<std::int64_t>(survivors.size())] = *score;
    survivors.push_back(row(path));
  }
  EXPECT_EQ(detail::edge_files(survivors, scores), (std::vector<std::string>{"a", "b", "c"}));
}

// Ten top files and `edge` scored files after them, one judged survivor each.
struct EdgePool {
  std::vector<SearchResult> survivors;
  detail::RerankScores scores;
};
EdgePool edge_pool(int edge) {
  EdgePool p;
  for (int i = 0; i < 10 + edge; ++i) {
    // Scores fall strictly, so file order is rank order: f10 to f19 are the top ten and f20, at
    // about 0.90, is the first edge file. Starting names at 10 keeps them two digits long.
    p.scores[static_cast<std::int64_t>(p.survivors.size())] = 1.0 - 0.01 * i;
    p.survivors.push_back(row("f" + std::to_string(10 + i), "judged"));
  }
  return p;
}

std::vector<std::string> pick_names(const std::vector<SearchResult>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.file_path + ":" + r.content);
  return out;
}

TEST(JudgedRows, EdgeFileRereadsPickUnjudgedRowsRoundRobin) {
  // Edge files f20, f21, f22 hold 4, 4 and 1 pending rows (f21's fifth row is
  // past the per-file cap); a survivor and a repeated identity are never picked.
  EdgePool p = edge_pool(10);
  // Neither row may be picked: the first is unjudged but belongs to a top file, the second has the
  // identity of a survivor.
  std::vector<SearchResult> prefused = {row("f10", "top file"), row("f20", "judged")};
  for (int i = 0; i < 5; ++i) {
    prefused.push_back(row("f20", "a" + std::to_string(i)));
    prefused.push_back(row("f21", "b" + std::to_string(i)));
  }
  prefused.push_back(row("f20", "a0"));
  prefused.push_back(row("f22", "c0"));
  // After the first round f22 has run out and the other two go on alternating. Nine rows are all
  // there is, so the limit of 12 is not reached.
  EXPECT_EQ(pick_names(detail::edge_file_rereads(p.survivors, p.scores, prefused, 12)),
            (std::vector<std::string>{"f20:a0", "f21:b0", "f22:c0", "f20:a1", "f21:b1", "f20:a2", "f21:b2", "f20:a3",
                                      "f21:b3"}));
  // The limit can stop the picking in the middle of a round, before f22 gets its turn.
  EXPECT_EQ(pick_names(detail::edge_file_rereads(p.survivors, p.scores, prefused, 2)),
            (std::vector<std::string>{"f20:a0", "f21:b0"}));
  EXPECT_TRUE(detail::edge_file_rereads(p.survivors, p.scores, prefused, 0).empty());
  // With only ten scored files there is no edge window.
  EdgePool ten = edge_pool(0);
  EXPECT_TRUE(detail::edge_file_rereads(ten.survivors, ten.scores, prefused, 12).empty());
}

TEST(JudgedRows, SubsetSignalsMatchSurvivorsByEvidenceIdentity) {
  // Rows 0 and 2 are the same evidence, which makes the lookup ambiguous on purpose.
  const std::vector<SearchResult> chunk_results = {row("a.py", "one"), row("b.py", "two"), row("a.py", "one")};
  auto rescored = chunk_results[1];
  rescored.score = 0.99;  // scores are not identity
  const std::vector<SearchResult> survivors = {row("a.py", "one"), rescored, row("a.py", "other payload")};
  std::vector<std::optional<std::int64_t>> seen;
  const Signals fast = pool(3, 0.0);
  auto out = detail::subset_signals_with_rerank(
      fast, survivors, chunk_results,
      [&](const Signals& from, const std::vector<SearchResult>& rows, std::vector<std::optional<std::int64_t>> idx) {
        // Compares addresses: the callback must get the original signals, not a copy.
        EXPECT_EQ(&from, &fast);
        EXPECT_EQ(rows.size(), 3u);
        seen = idx;
        return pool(rows.size(), 100.0);
      });
  // The repeated row resolves to its last position, 2. The rescored row still finds 1, and a
  // different text at the same path and lines finds nothing.
  EXPECT_EQ(seen, (std::vector<std::optional<std::int64_t>>{2, 1, std::nullopt}));
  EXPECT_EQ(out.bm25_scores.front(), 100.0);
}

}  // namespace
}  // namespace kavri::local_search::kernel
