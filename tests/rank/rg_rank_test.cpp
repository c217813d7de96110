/*
 * Checks the ranking of text-search matches: matches are clustered by line distance, each cluster
 * gets a text window, and the window is scored against weighted keywords. The window comes from
 * the match lines themselves or, when context lines are requested, from a lookup of the file's
 * lines. rg_rank_score joins these steps and adds a cluster cap, a preference for clusters that
 * quote the query, a field mode based on document headers, a deadline and a hash for ties. The
 * detail helpers are tested first with small numbers, and the RgRankScore fixture then covers the
 * whole path.
 */
#include "kavri/rank/rg_rank.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kavri/text/lexical_scoring.h"
#include "kavri/rt/digest.h"

namespace kavri::rg_rank {
namespace {

// Only the path and line matter to many tests, so the rest has defaults. An extractor of
// "source_metadata" marks a title line, which the ranking treats differently from body text.
RgMatch m(std::string path, std::int64_t line, std::string content = "x", std::vector<std::string> subs = {},
          std::string extractor = "ripgrep") {
  RgMatch r;
  r.path = std::move(path);
  r.line_number = line;
  r.content = std::move(content);
  r.submatches = std::move(subs);
  r.extractor = std::move(extractor);
  return r;
}

std::vector<std::pair<std::int64_t, std::int64_t>> ranges(const std::vector<MatchCluster>& clusters) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& c : clusters) out.emplace_back(c.first_line, c.last_line);
  return out;
}

// Passed wherever the ranking should work from match lines alone or return early; any call to it
// fails the test.
const ContextLookup NO_LOOKUP = [](const std::string&) -> const fast_search::LineTable* {
  ADD_FAILURE() << "the context map must not be consulted";
  return nullptr;
};

// A distance of 20 lines still joins and 21 splits: 30 follows 10, but 51 is 21 after 30.
// Distances chain from match to match, so a cluster may grow far longer than 20 lines. Span counts
// both ends, hence 30 - 10 + 1 = 21.
TEST(ClusterMatchLines, GapFromThePreviousMatchLine) {
  EXPECT_TRUE(cluster_match_lines({}).empty());
  const auto a = cluster_match_lines({m("f", 10), m("f", 30), m("f", 51)});
  EXPECT_EQ(ranges(a), (std::vector<std::pair<std::int64_t, std::int64_t>>{{10, 30}, {51, 51}}));
  EXPECT_EQ(a[0].span, 21);
  EXPECT_EQ(a[1].span, 1);
  // Input may be unsorted; it is ordered by line before the distances are taken.
  const auto b = cluster_match_lines({m("f", 40), m("f", 5), m("f", 12)});
  EXPECT_EQ(ranges(b), (std::vector<std::pair<std::int64_t, std::int64_t>>{{5, 12}, {40, 40}}));
  // Paths are not compared here, so matches from g and h fall into one cluster. A caller has to
  // pass the matches of one file at a time.
  const auto c = cluster_match_lines({m("g", 7, "second"), m("h", 3), m("g", 7, "third")});
  ASSERT_EQ(c.size(), 1U);
  EXPECT_EQ(c[0].file_path, "h");  // from the lowest-line match
  EXPECT_EQ(c[0].span, 5);
  EXPECT_EQ(c[0].matches[1].content, "second");  // same line keeps input order
  // A cluster without matches would have no first or last line, so the constructor refuses it.
  EXPECT_THROW(MatchCluster({}), rt::ValueError);
}

// Only the last extension of the final path component counts, in any case. A dot in a directory
// name or at the start of a hidden file's name does not make an extension.
TEST(ClusterSignals, CodeLanguageOfAPath) {
  EXPECT_EQ(detail::code_language_for_path("src/Main.PY"), "python");
  EXPECT_EQ(detail::code_language_for_path("a/b.tsx"), "tsx");
  EXPECT_EQ(detail::code_language_for_path("archive.tar.gz"), std::nullopt);
  EXPECT_EQ(detail::code_language_for_path("dir.rs/Makefile"), std::nullopt);
  EXPECT_EQ(detail::code_language_for_path(".py"), std::nullopt);
  EXPECT_EQ(detail::code_language_for_path("x/lib.ex"), "elixir");
}

TEST(ClusterSignals, WindowStats) {
  const KwWeights kw = {{"run", 1.0}, {"return", 2.0}, {"Error", 0.5}, {"missing", 1.0}};
  // Positions and counts follow different rules. A position is the first substring hit, so "run"
  // is found at 0 inside "runtime"; a count needs a whole word, and in code it skips the
  // language's reserved words. "Error" is not found because the window is lower-cased and the
  // keyword is not, so keywords must arrive in lower case.
  const auto py = detail::keyword_window_stats("runtime error\nreturn x; return y", kw, "python");
  EXPECT_EQ(py.first_positions, (std::vector<std::int64_t>{0, 14, -1, -1}));
  EXPECT_EQ(py.counts, (std::vector<std::int64_t>{0, 0, 0, 0}));  // inside a longer word; a reserved word
  EXPECT_EQ(py.matched_count, 2);
  EXPECT_DOUBLE_EQ(py.total_weight, 4.5);
  // "run" and "return" were found by position, giving 1.0 + 2.0 of the total 4.5. Coverage uses
  // this weight, so a reserved word still helps there.
  EXPECT_DOUBLE_EQ(py.matched_weight, 3.0);
  const auto md = detail::keyword_window_stats("runtime error\nreturn x; return y", kw);
  EXPECT_EQ(md.counts, (std::vector<std::int64_t>{0, 2, 0, 0}));
  // A second occurrence raises the factor only from 1.0 to 1.375, so repeats add less and less.
  EXPECT_DOUBLE_EQ(detail::bm25_score_from_stats(md), 2.0 * 1.375);
  EXPECT_DOUBLE_EQ(detail::coverage_score_from_stats(md), 3.0 / 4.5);
  // Weights that sum to zero must give 0 rather than a division by zero.
  const auto zero = detail::keyword_window_stats("a b", {{"a", 0.0}, {"b", 0.0}});
  EXPECT_EQ(detail::coverage_score_from_stats(zero), 0.0);
  EXPECT_EQ(detail::bm25_score_from_stats(zero), 0.0);
  const auto one = detail::keyword_window_stats("alpha", {{"alpha", 1.0}});
  EXPECT_DOUBLE_EQ(detail::bm25_score_from_stats(one), 1.0);
}

TEST(ClusterSignals, OrderedRunsAndProximity) {
  const KwWeights abc = {{"aa", 1}, {"bb", 1}, {"cc", 1}};
  const std::string w1 = "cc aa bb";
  EXPECT_EQ(detail::longest_ordered_keyword_run_from_stats(w1, detail::keyword_window_stats(w1, abc)), 2);
  const KwWeights abcd = {{"aa", 1}, {"bb", 1}, {"cc", 1}, {"dd", 1}};
  // aa, cc and dd stand in keyword order, but bb is missing between them, which breaks the run.
  // The result is 2, not 3.
  const std::string w2 = "aa cc dd bb";
  EXPECT_EQ(detail::longest_ordered_keyword_run_from_stats(w2, detail::keyword_window_stats(w2, abcd)), 2);
  EXPECT_EQ(detail::longest_ordered_keyword_run_from_stats("zz", detail::keyword_window_stats("zz", abc)), 0);

  const MatchCluster one_line({m("f", 1)});
  const MatchCluster ten_lines({m("f", 1), m("f", 10)});
  const KwWeights ab = {{"aa", 1}, {"bb", 1}};
  auto prox = [&](const MatchCluster& c, const std::string& w) {
    return detail::proximity_score_from_stats(c, w, detail::keyword_window_stats(w, ab));
  };
  EXPECT_DOUBLE_EQ(prox(one_line, "aa bb"), 1.0);
  // Two keywords over ten lines give 0.35 * 2/10 = 0.07. In keyword order, the run of two adds
  // 0.65 * 2/10 = 0.13, which makes the 0.2 below.
  EXPECT_NEAR(prox(ten_lines, "bb aa"), 0.07, 1e-12);
  EXPECT_NEAR(prox(ten_lines, "aa bb"), 0.2, 1e-12);
  EXPECT_EQ(prox(one_line, "aa aa aa"), 0.0);  // one keyword present
}

TEST(ClusterSignals, CompositeScore) {
  const MatchCluster c({m("doc.md", 3), m("doc.md", 4)});
  const KwWeights kw = {{"alpha", 1.0}, {"beta", 1.0}, {"Gamma", 1.0}};
  // alpha twice, beta once: raw = 1.375 + 1.0; coverage 2/3; run 2 over span 2.
  const double raw = 2.375;
  // The fraction raw / (1 + raw) stays below 1 however often keywords repeat, so the frequency
  // part cannot exceed its 0.5 share. "Gamma" counts towards the total weight but is not matched,
  // hence coverage of 2/3.
  const double expected = 0.5 * (raw / (1 + raw)) + 0.35 * (2.0 / 3.0) + 0.15 * std::min(1.0, 0.35 * 1.0 + 0.65 * 1.0);
  EXPECT_DOUBLE_EQ(score_cluster(c, "Alpha ALPHA\nbeta gamma", kw), expected);
  EXPECT_EQ(score_cluster(c, "alpha", {}), 0.0);
}

TEST(ClusterWindows, SubmatchSpanAndLineCaps) {
  EXPECT_EQ(detail::first_submatch_span("xfoo", {" ", "Foo", "oo"}), (std::pair<std::ptrdiff_t, std::ptrdiff_t>{1, 4}));
  // Offsets count characters, not bytes: the two accented letters take two bytes each, so KEY
  // starts at byte 6 but at character 4. Convert them before slicing the UTF-8 string.
  EXPECT_EQ(detail::first_submatch_span("\u00E9t\u00E9 KEY", {"key"}), (std::pair<std::ptrdiff_t, std::ptrdiff_t>{4, 7}));
  EXPECT_EQ(detail::first_submatch_span("abc", {"zz"}), std::nullopt);

  // Exactly 4096 bytes is still returned unchanged; the next line is one byte longer (3000 + 8 +
  // 1089) and gets cut.
  const std::string fits(4096, 'a');
  EXPECT_EQ(detail::truncate_match_line(m("f", 1, fits, {"a"})), fits);
  const std::string long_line = std::string(3000, 'a') + " NEEDLE " + std::string(1089, 'b');
  ASSERT_EQ(long_line.size(), 4097U);
  const std::string cut = detail::truncate_match_line(m("f", 1, long_line, {"needle"}));
  EXPECT_LE(cut.size(), 4096U);
  EXPECT_NE(cut.find("NEEDLE"), std::string::npos);
  // The cut keeps the part around the submatch, so the marker at the front shows that earlier text
  // was dropped.
  EXPECT_EQ(cut.rfind("[truncated] ", 0), 0U);
  // Without a submatch to centre on, the head is kept. The closing marker takes 12 bytes of the
  // limit, leaving 4084 for text.
  const std::string blind = detail::truncate_match_line(m("f", 1, std::string(5000, 'c') + " tail", {"zzz"}));
  EXPECT_EQ(blind.size(), 4096U);
  EXPECT_EQ(blind.substr(blind.size() - 12), "\n[truncated]");
  // Multi-byte text is never cut inside a character.
  std::string wide;
  for (int i = 0; i < 1500; ++i) wide += "\u4E2D";
  const std::string wcut = detail::truncate_match_line(m("f", 1, wide, {}));
  EXPECT_LE(wcut.size(), 4096U);
  // Each character here takes three bytes and 4084 is not a multiple of three, so the cut has to
  // step back to a whole character.
  EXPECT_EQ((wcut.size() - 12) % 3, 0U);
}

TEST(ClusterWindows, ContextWindowSkipsGapsAndStartsAtLineOne) {
  const fast_search::LineTable lines = {{1, "one"}, {2, ""}, {4, "four"}, {5, "five"}, {6, "six"}};
  const MatchCluster c({m("f", 1), m("f", 3)});
  EXPECT_EQ(detail::read_window_from_ctx(lines, c, 2), "one\n\nfour\nfive");
  const MatchCluster d({m("f", 5, "b"), m("f", 2, "a")});
  // Match lines are joined in line order, not in input order.
  EXPECT_EQ(detail::read_window_from_matches(d), "a\nb");
}

TEST(ClusterWindows, QueryLiteral) {
  const std::vector<MatchCluster> clusters = {
      MatchCluster({m("a", 1, "quick"), m("a", 2, "brown")}),
      MatchCluster({m("b", 1, "the QUICK\tbrown fox")}),
  };
  // Case and runs of whitespace are evened out on both sides, so a tab matches two spaces. The
  // words must share one match line: "quick" and "brown" on separate lines do not count.
  EXPECT_EQ(detail::query_literal_clusters(clusters, "Quick  Brown"), (std::vector<bool>{false, true}));
  EXPECT_EQ(detail::query_literal_clusters(clusters, "  "), (std::vector<bool>{false, false}));
  // Keywords are sorted and their weights left out, so the same set gives the same prefix in
  // whatever order it arrives.
  EXPECT_EQ(detail::keyword_prefix({{"foo", 1}, {"bar", 2}}), "bar|foo");
  // The hash covers the keyword prefix, a separator byte, the path and the line, with seed 0.
  // Changing this layout would reorder tied results.
  EXPECT_EQ(detail::tie_break_hash("bar|foo", "/a/b.py", 12), rt::digest::xxh64("bar|foo\x1e/a/b.py:12", 0));
}

class RgRankScore : public ::testing::Test {
 protected:
  const KwWeights kw = {{"alpha", 1.0}, {"beta", 0.5}};
};

TEST_F(RgRankScore, EmptyInputsAndDeadlines) {
  // With no matches, no keywords or no time left, the function must return before it asks for
  // context, even though context lines are requested.
  EXPECT_TRUE(rg_rank_score({}, kw, NO_LOOKUP, {.context_lines = 3}).empty());
  EXPECT_TRUE(rg_rank_score({m("f", 1, "alpha")}, {}, NO_LOOKUP, {.context_lines = 3}).empty());
  EXPECT_TRUE(rg_rank_score({m("f", 1, "alpha")}, kw, NO_LOOKUP, {.deadline = rt::deadline::Deadline::after(0)}).empty());
  // A deadline that passes while clusters are scored gives nothing, not a prefix.
  int calls = 0;
  const ContextLookup slow = [&calls](const std::string&) -> const fast_search::LineTable* {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return nullptr;
  };
  std::vector<RgMatch> many;
  // Source-metadata matches keep their own line when the lookup returns null, so an empty result
  // here comes from the deadline and not from dropped clusters.
  for (int f = 0; f < 20; ++f) many.push_back(m("f" + std::to_string(f), 1, "alpha", {}, "source_metadata"));
  EXPECT_TRUE(rg_rank_score(many, kw, slow, {.context_lines = 1, .deadline = rt::deadline::Deadline::after(0.1)}).empty());
  EXPECT_GT(calls, 0);
  // Twenty lookups of 30 ms need 600 ms against a limit of 100 ms, so stopping early proves that
  // time is checked between clusters.
  EXPECT_LT(calls, 20);
}

TEST_F(RgRankScore, WindowsFromMatchesOrContext) {
  const std::vector<RgMatch> matches = {m("a.md", 1, "alpha"), m("b.md", 1, "alpha beta"), m("c.md", 9, "Title alpha", {}, "source_metadata")};
  const auto plain = rg_rank_score(matches, kw, NO_LOOKUP);
  ASSERT_EQ(plain.size(), 3U);
  EXPECT_EQ(plain[0].cluster.file_path, "b.md");

  const fast_search::LineTable a_lines = {{1, "alpha"}, {2, "beta beta"}};
  const ContextLookup lookup = [&](const std::string& path) -> const fast_search::LineTable* {
    return path == "a.md" ? &a_lines : nullptr;
  };
  const auto ctx = rg_rank_score(matches, kw, lookup, {.context_lines = 2});
  // b.md has no context lines and is dropped; the source-metadata title keeps its line.
  ASSERT_EQ(ctx.size(), 2U);
  EXPECT_EQ(ctx[0].cluster.file_path, "a.md");
  EXPECT_EQ(ctx[1].cluster.file_path, "c.md");
  EXPECT_DOUBLE_EQ(ctx[0].score, score_cluster(ctx[0].cluster, "alpha\nbeta beta", kw));
  EXPECT_EQ(rg_rank_score(matches, kw, lookup, {.context_lines = 2, .top_k = 1}).size(), 1U);
  EXPECT_EQ(rg_rank_score(matches, kw, lookup, {.context_lines = 2, .top_k = 50}).size(), 2U);
}

TEST_F(RgRankScore, QuotedClustersFirstAndDeterministicTies) {
  std::vector<RgMatch> matches = {m("strong.md", 1, "alpha alpha beta beta"), m("quote.md", 1, "the QUICK\tbrown fox"),
                                  m("split.md", 1, "quick"), m("split.md", 2, "brown")};
  const KwWeights qkw = {{"alpha", 1.0}, {"beta", 1.0}, {"quick", 0.1}, {"brown", 0.1}};
  const auto out = rg_rank_score(matches, qkw, NO_LOOKUP, {.query = "Quick  Brown"});
  ASSERT_EQ(out.size(), 3U);
  EXPECT_EQ(out[0].cluster.file_path, "quote.md");
  EXPECT_EQ(out[1].cluster.file_path, "strong.md");
  // The quoting cluster leads in spite of a lower score, so the returned list is not always sorted
  // by score alone.
  EXPECT_GT(out[1].score, out[0].score);
  const auto no_query = rg_rank_score(matches, qkw, NO_LOOKUP);
  EXPECT_EQ(no_query[0].cluster.file_path, "strong.md");

  // Equal scores fall back to the keyword-set hash, the same on every run.
  std::vector<RgMatch> ties;
  for (int f = 0; f < 12; ++f) ties.push_back(m("t" + std::to_string(f) + ".md", 1, "alpha"));
  auto paths = [](const std::vector<ScoredCluster>& v) {
    std::vector<std::string> p;
    for (const auto& s : v) p.push_back(s.cluster.file_path);
    return p;
  };
  const auto first = paths(rg_rank_score(ties, kw, NO_LOOKUP));
  EXPECT_EQ(first, paths(rg_rank_score(ties, kw, NO_LOOKUP)));
  const std::string prefix = detail::keyword_prefix(kw);
  // Ties are ordered by ascending hash; the argument 1 is the line each cluster starts on.
  for (std::size_t i = 1; i < first.size(); ++i) {
    EXPECT_LT(detail::tie_break_hash(prefix, first[i - 1], 1), detail::tie_break_hash(prefix, first[i], 1));
  }
  KwWeights more = kw;
  // No window contains gamma, so the scores stay tied and only the hash prefix changes. That alone
  // must be enough to reorder the results.
  more.emplace_back("gamma", 1.0);
  EXPECT_NE(first, paths(rg_rank_score(ties, more, NO_LOOKUP)));
}

// The x.md matches are 99 lines apart and form two clusters, while the neighbouring y.md lines
// form one. The cap picks clusters by quoted query first, then header score, then number of
// matches.
TEST_F(RgRankScore, ClusterCapOrder) {
  // Four clusters of one match each and one of two matches; cap at 2 of 5.
  std::vector<RgMatch> matches = {m("x.md", 1, "alpha"), m("x.md", 100, "alpha"), m("y.md", 1, "alpha"),
                                  m("y.md", 2, "alpha"), m("z.md", 1, "alpha quick brown")};
  const std::unordered_map<std::string, std::string> headers = {{"x.md", "beta guide"}};
  const auto capped = rg_rank_score(matches, kw, NO_LOOKUP,
                                    {.max_clusters = 2, .query = "quick brown", .document_headers = &headers});
  ASSERT_EQ(capped.size(), 2U);
  // The quoted z.md first; then the header scores decide (no file's header holds
  // the query), so the two-match y.md cluster wins over x.md's single matches.
  EXPECT_EQ(capped[0].cluster.file_path, "z.md");
  EXPECT_EQ(capped[1].cluster.file_path, "y.md");
  const auto capped_beta = rg_rank_score(matches, kw, NO_LOOKUP,
                                         {.max_clusters = 2, .query = "beta", .document_headers = &headers});
  ASSERT_EQ(capped_beta.size(), 2U);
  // The x.md header contains "beta", so both of its single-match clusters beat the two-match
  // cluster of y.md.
  EXPECT_EQ(capped_beta[0].cluster.file_path, "x.md");
  EXPECT_EQ(capped_beta[1].cluster.file_path, "x.md");
  // Exactly max_clusters: no cap sort, all four scored.
  EXPECT_EQ(rg_rank_score(matches, kw, NO_LOOKUP, {.max_clusters = 4}).size(), 4U);
}

// Given headers and a query that is not blank, the returned scores are BM25 scores of the query
// over each file's text and header, not the keyword composite.
TEST_F(RgRankScore, FieldModeReturnsFieldScores) {
  const std::vector<RgMatch> matches = {
      m("a.md", 1, "Title alpha", {}, "source_metadata"), m("a.md", 2, "alpha beta"), m("a.md", 3, "beta"),
      m("b.md", 1, "gamma"), m("c.md", 1, "gamma")};
  const std::unordered_map<std::string, std::string> headers = {{"b.md", "alpha"}};
  const auto out = rg_rank_score(matches, kw, NO_LOOKUP, {.query = "gamma alpha", .document_headers = &headers});
  ASSERT_EQ(out.size(), 3U);
  // One entry for each document in the order a, b, c; a file without a header gets nullopt.
  const lexical_scoring::OptionalTexts field_headers = {std::nullopt, "alpha", std::nullopt};
  // a.md's body leaves out its source-metadata title.
  const auto expected = lexical_scoring::compute_bm25_scores(
      "gamma alpha", {"alpha beta\nbeta", "gamma", "gamma"}, {.document_headers = &field_headers});
  for (const auto& s : out) {
    const std::size_t i = s.cluster.file_path == "a.md" ? 0 : s.cluster.file_path == "b.md" ? 1 : 2;
    EXPECT_DOUBLE_EQ(s.score, expected[i]) << s.cluster.file_path;
  }
  EXPECT_GE(out[0].score, out[1].score);
  EXPECT_GE(out[1].score, out[2].score);
  // b.md matches both query terms, gamma in its body and alpha in its header, while the other two
  // match one each.
  EXPECT_EQ(out[0].cluster.file_path, "b.md");
  // Equal field scores are ordered by the composite score.
  const std::vector<RgMatch> twins = {m("p.md", 1, "gamma beta"), m("q.md", 1, "gamma alpha")};
  const std::unordered_map<std::string, std::string> none = {{"zzz", "unrelated"}};
  const KwWeights gkw = {{"gamma", 0.1}, {"alpha", 1.0}, {"beta", 0.2}};
  const auto tw = rg_rank_score(twins, gkw, NO_LOOKUP, {.query = "gamma", .document_headers = &none});
  ASSERT_EQ(tw.size(), 2U);
  EXPECT_DOUBLE_EQ(tw[0].score, tw[1].score);
  EXPECT_EQ(tw[0].cluster.file_path, "q.md");
  // A blank query switches field mode off: composite scores come back.
  const auto blank = rg_rank_score(matches, kw, NO_LOOKUP, {.query = " ", .document_headers = &headers});
  ASSERT_EQ(blank.size(), 3U);
  // Outside field mode, the title line is part of the window and counts towards the score.
  EXPECT_DOUBLE_EQ(blank[0].score, score_cluster(blank[0].cluster, "Title alpha\nalpha beta\nbeta", kw));
}

}  // namespace
}  // namespace kavri::rg_rank
