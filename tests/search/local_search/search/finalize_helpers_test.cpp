// The page helpers of the finalize stage: visual queries, overlap dedup, the
// model-ordered tail, the score-aware final rescue, own-evidence seating, the code
// unique-file page and the declared-unit catalog.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/search/local_search/search/finalize.h"
#include "kavri/core/request_env.h"
#include "derived_store_fixture.h"
#include "test_files.h"

namespace kavri::local_search::search {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Each row covers five lines, start to start + 4, and its text carries the file name, so whole-row
// comparisons can tell files apart.
SearchResult row(const std::string& file, std::int64_t start, double score = 0.5) {
  return SearchResult(-1, file, "text of " + file, std::nullopt, std::nullopt, start, start + 4, score);
}

// The lexical score is the one the dedup cases vary; the last constructor number stays 0.0, so it
// cannot decide a comparison.
CandidateChunk window(std::int64_t start, std::int64_t end, double lexical, std::vector<std::int64_t> anchors = {},
                      const std::string& file = "a.md", std::optional<std::string> kind = std::nullopt) {
  CandidateChunk c(file, "body", std::nullopt, std::nullopt, start, end, lexical, 0.0);
  c.retrieve_anchor_lines = std::move(anchors);
  c.source_kind = std::move(kind);
  return c;
}

std::vector<std::pair<std::int64_t, std::int64_t>> spans(const std::vector<CandidateChunk>& cs) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& c : cs) out.emplace_back(c.start_line, c.end_line);
  return out;
}

std::vector<std::string> files(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.file_path);
  return out;
}

// Letters, digits and underscores extend a word, so "chartreuse", "figure3" and "plot_id" do not
// match, while the hyphen in "graph-ql" ends the word "graph". Chinese is written without spaces,
// so its markers have to count inside running text.
TEST(QueryNeedsVisual, WholeWordsPluralsAndChineseMarkers) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"compare the CHARTS of q3", true}, {"a chartreuse wall", false},   {"请看这张截图里的数字", true},
      {"graphql schema", false},           {"photography tips", false},    {"graph-ql", true},
      {"", false},                         {"subplot and plot_id", false}, {"figure3", false},
      {"图表chart", true},                 {"imagery", false},             {"one diagram", true},
  };
  for (const auto& [query, visual] : cases) EXPECT_EQ(query_needs_visual(query), visual) << query;
}

TEST(OverlapDedup, RangeRulesPerFileAndKind) {
  struct Case {
    const char* name;
    std::vector<CandidateChunk> in;
    std::vector<std::pair<std::int64_t, std::int64_t>> kept;
  };
  // Partial overlaps are settled by score: in the chain, 8..20 with score 9 beats both neighbours.
  // Containment is settled by anchors instead: 1..50 gives way to 15..22 when its anchor 18 lies
  // inside the smaller range, but with its only anchor at 40 both stay. A larger window without
  // anchors yields even with score 9 against 1.
  const std::vector<Case> cases = {
      {"touching windows both stay", {window(10, 20, 1), window(21, 30, 1)}, {{10, 20}, {21, 30}}},
      {"one shared line: lower score goes", {window(10, 20, 1), window(20, 30, 2)}, {{20, 30}}},
      {"focused variant inside a larger window", {window(1, 50, 1, {3, 18, 39}), window(15, 22, 1, {18})}, {{15, 22}}},
      {"contained window without the larger's matches", {window(1, 50, 1, {40}), window(15, 22, 1)}, {{1, 50}, {15, 22}}},
      {"larger window without anchors yields", {window(1, 50, 9), window(15, 22, 1)}, {{15, 22}}},
      {"same start, longer holds a match of the shorter", {window(10, 12, 1, {11}), window(10, 30, 1, {11, 25})},
       {{10, 12}}},
      {"same start, anchors outside the shorter", {window(10, 12, 1), window(10, 30, 1, {25, 29})},
       {{10, 12}, {10, 30}}},
      {"identical ranges tie: earlier stays", {window(5, 9, 1, {}, "a.md"), window(5, 9, 1, {}, "a.md")}, {{5, 9}}},
      {"chain of partial overlaps", {window(1, 10, 5), window(8, 20, 9), window(18, 30, 1)}, {{8, 20}}},
      {"kinds never compared", {window(5, 9, 1), window(5, 9, 2, {}, "a.md", "image_description")},
       {{5, 9}, {5, 9}}},
  };
  for (const Case& c : cases) EXPECT_EQ(spans(dedup_overlapping_candidates(c.in)), c.kept) << c.name;

  // The higher score survives wherever it stands, and survivors keep input order.
  auto in = std::vector<CandidateChunk>{window(40, 45, 1, {}, "b.md"), window(5, 9, 1), window(5, 9, 3)};
  const auto out = dedup_overlapping_candidates(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].file_path, "b.md");
  // Score 3 identifies the later of the two 5..9 windows as the survivor, which the span alone
  // could not show.
  EXPECT_EQ(out[1].lexical_score, 3);
}

TEST(ModelOrderedTail, HeadKeepsBlendOrderTailFollowsTheModel) {
  // Only rerank_norm differs in a way that can rank these rows; start and score are the same for
  // all, so a changed order has to come from the norm.
  auto scored = [](const std::string& f, double norm) {
    SearchResult r = row(f, 1);
    r.rerank_norm = norm;
    return r;
  };
  // top_k 4 protects 2; the tail ties 0.9996 with 0.9999 and puts 1.0 first.
  const Rows rows = {scored("h1", 0.1), scored("h2", 0.2), scored("t1", 0.9996), scored("t2", 0.9999),
                     scored("t3", 1.0), scored("z1", 0.0),  scored("z2", 1e-13), scored("past", 0.5)};
  auto [out, diag] = model_ordered_tail(rows, 4);
  // Rounding to three places would lift 0.9996 and 0.9999 to 1.0 and leave t1 ahead of t3, so near
  // ties must not reach up to 1.0. At the low end 1e-13 ties with 0.0 and z1 stays before z2. The
  // row "past" moves up although it started beyond top_k.
  EXPECT_EQ(files(out), (std::vector<std::string>{"h1", "h2", "t3", "t1", "t2", "past", "z1", "z2"}));
  // All six tail positions change hands, yet reordered is 2, which matches the two unprotected
  // seats inside the page of 4.
  EXPECT_EQ(diag, (ordered_json{{"protected", 2}, {"reordered", 2}, {"reason", "applied"}}));
  EXPECT_EQ(out[2], rows[4]);  // scores are not rewritten

  Rows partial = rows;
  // The missing norm is in the protected head, which would not be sorted anyway; one gap anywhere
  // in this list is still enough to return it unchanged.
  partial[0].rerank_norm.reset();
  auto [same, why] = model_ordered_tail(partial, 4);
  EXPECT_EQ(same, partial);
  EXPECT_EQ(why["reason"], "incomplete_model_axis");
  EXPECT_EQ(why["reordered"], 0);

  // The expected values are half of top_k rounded up: 9 gives 5, 1 gives 1 and 0 protects nothing.
  for (auto [k, protect] : std::vector<std::pair<int, int>>{{10, 5}, {9, 5}, {1, 1}, {0, 0}})
    EXPECT_EQ(model_ordered_tail(rows, k).second["protected"], protect) << k;
  // top_k 0 orders the whole list.
  EXPECT_EQ(model_ordered_tail(rows, 0).first.front().file_path, "t3");
}

TEST(FinalRescue, SwitchAndNormalization) {
  for (const auto& [value, off] : std::vector<std::pair<std::string, bool>>{
           {" Yes ", true}, {"TRUE", true}, {"on", true}, {"1", true}, {"0", false}, {"no", false}, {"2", false},
           {"y", false}, {"", false}}) {
    // The override lasts as long as scope lives, so the switch has to be read inside the loop
    // body.
    request_env::use_request_env scope(request_env::EnvMap{{"KAVRI_DISABLE_RESCUE", value}});
    EXPECT_EQ(rescue_heuristics_disabled(), off) << "'" << value << "'";
  }
  EXPECT_TRUE(normalize_signal({}).empty());
  // A flat signal has a range of zero, so it maps to 1.0 for every entry instead of being divided
  // by that range. Otherwise values are scaled from minimum to maximum: (3 - 2) / (4 - 2) = 0.5 in
  // the next check.
  EXPECT_EQ(normalize_signal({0.4, 0.4, 0.4}), (std::vector<double>{1.0, 1.0, 1.0}));
  EXPECT_EQ(normalize_signal({2.0, 4.0, 3.0}), (std::vector<double>{0.0, 1.0, 0.5}));
  // Identical signals keep fused order.
  const Rows same = {row("a", 1), row("b", 1), row("c", 1)};
  EXPECT_EQ(files(build_score_aware_rescue_rank(same)), files(same));
}

// A page of top_k rows and a fused pool whose pre-rerank qualities (fts) are chosen
// so that the normalized values are known: the pool spans 0.0 .. 1.0.
struct RescueFixture {
  Rows page;
  Rows fused;
};

// Page row 0 has quality 1.0 and row 1 has 0.0, so scaling over the pool leaves values between
// them as given: an outsider at 0.75 is still 0.75 after normalization. Keep tail_quality and the
// outsiders within 0 to 1, or that no longer holds.
RescueFixture rescue_fixture(double tail_quality, std::vector<std::pair<std::string, double>> outsiders) {
  RescueFixture f;
  for (int i = 0; i < 3; ++i) {
    SearchResult r = row("docs/page" + std::to_string(i) + ".md", 1);
    r.fts_score = i == 0 ? 1.0 : 0.0;  // fixes the window's range at 0 .. 1
    f.page.push_back(r);
  }
  f.page.back().fts_score = tail_quality;
  // Copied only after the tail quality is set; copied earlier, the pool would hold the tail with
  // quality 0.0 and every gap would be measured from there.
  f.fused = f.page;
  for (const auto& [file, quality] : outsiders) {
    SearchResult r = row(file, 1);
    r.fts_score = quality;
    f.fused.push_back(r);
  }
  return f;
}

TEST(FinalRescue, SelectionThresholdsAndRecord) {
  {  // 0.75 against a tail of 0.5 is chosen.
    auto f = rescue_fixture(0.5, {{"docs/bridge.notes.md", 0.75}});
    auto [chosen, rec] = select_score_aware_final_rescue_candidate(f.page, f.fused, 3);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->file_path, "docs/bridge.notes.md");
    EXPECT_EQ(rec["reason"], "rescued");
    // The pid is the file name without its directory and last extension only, so "bridge.notes.md"
    // keeps its inner dot.
    EXPECT_EQ(rec["candidate_pid"], "bridge.notes");
    EXPECT_EQ(rec["tail_pid"], "page2");
    // 0.75 and 0.5 are exact in binary, so the gap 0.25 can be compared without a tolerance.
    EXPECT_EQ(rec["quality_gap"], 0.25);
    EXPECT_EQ(rec["window_size"], 4);
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    // An ordered_json iterates in insertion order, so this pins the order in which the record is
    // written as well as its set of keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "fired", "reason", "window_size", "tail_pid", "tail_quality",
                                              "best_new_file_pid", "best_new_file_quality", "best_new_file_gap",
                                              "candidate_pid", "candidate_quality", "quality_gap", "min_prerank",
                                              "margin", "tail_protect_quality"}));
  }
  {  // The strongest row against 0.82 is blocked (strictly greater), against 0.8 chosen.
    // The candidate has the highest quality possible here, so the gap decides: 1.0 - 0.82 = 0.18
    // is blocked, while 1.0 - 0.8 = 0.2 passes.
    auto blocked = rescue_fixture(0.82, {{"docs/x.md", 1.0}});
    EXPECT_EQ(select_score_aware_final_rescue_candidate(blocked.page, blocked.fused, 3).second["reason"],
              "threshold_blocked");
    auto passes = rescue_fixture(0.8, {{"docs/x.md", 1.0}});
    EXPECT_TRUE(select_score_aware_final_rescue_candidate(passes.page, passes.fused, 3).first);
  }
  {  // The first new file in rescue order fails the floor, a later one passes.
    // The gap of the first file, 0.7 - 0.5 = 0.2, is as large as one accepted above, so it is the
    // floor on its own quality that stops it. The second file clears that floor with 0.76.
    auto f = rescue_fixture(0.5, {{"docs/first.md", 0.7}, {"docs/second.md", 0.76}});
    // Index 3 is the first outsider, because the pool begins with the three page rows.
    f.fused[3].rrf_score = 1.0;  // the strong fusion signal ranks it first
    auto [chosen, rec] = select_score_aware_final_rescue_candidate(f.page, f.fused, 3);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->file_path, "docs/second.md");
    // "Best" here means first in rescue order, not highest quality: 0.7 is recorded although 0.76
    // was available and was chosen.
    EXPECT_EQ(rec["best_new_file_pid"], "first");
    EXPECT_EQ(rec["best_new_file_quality"], 0.7);
    EXPECT_EQ(rec["candidate_pid"], "second");
  }
  {  // A file already on the page never counts, even with another span.
    // With quality 1.0 against a tail of 0.1, the row would pass on its numbers; only its file,
    // already on the page as page0.md, rules it out.
    auto f = rescue_fixture(0.1, {});
    SearchResult same_file = row("docs/page0.md", 40);
    same_file.fts_score = 1.0;
    f.fused.push_back(same_file);
    auto [chosen, rec] = select_score_aware_final_rescue_candidate(f.page, f.fused, 3);
    EXPECT_FALSE(chosen);
    EXPECT_EQ(rec["reason"], "no_new_file_candidate");
    EXPECT_TRUE(rec["best_new_file_pid"].is_null());
  }
  {  // Preconditions, tail outside the window, tail protection.
    auto f = rescue_fixture(0.5, {{"docs/x.md", 1.0}});
    auto [none, rec] = select_score_aware_final_rescue_candidate(f.page, f.fused, 1);
    EXPECT_EQ(rec["reason"], "preconditions");
    // A failed precondition ends the selection before a window or tail is examined, hence size 0
    // and a null tail. The three cases are a top_k of 1, a top_k larger than the page of 3, and an
    // empty pool.
    EXPECT_EQ(rec["window_size"], 0);
    EXPECT_TRUE(rec["tail_pid"].is_null());
    EXPECT_EQ(select_score_aware_final_rescue_candidate(f.page, f.fused, 4).second["reason"], "preconditions");
    EXPECT_EQ(select_score_aware_final_rescue_candidate(f.page, {}, 3).second["reason"], "preconditions");
    Rows outside = f.page;
    // The new tail is not in the fused pool, so there is no normalized quality to compare with;
    // its pid can still be reported because it comes from the path.
    outside.back() = row("docs/elsewhere.md", 1);
    auto out = select_score_aware_final_rescue_candidate(outside, f.fused, 3).second;
    EXPECT_EQ(out["reason"], "tail_outside_window");
    EXPECT_EQ(out["tail_pid"], "elsewhere");
    EXPECT_TRUE(out["tail_quality"].is_null());
    // The gap of 0.7 would be ample, so the protection has to act on its own. A tail exactly at
    // the limit, 0.3 against 0.3, already counts as protected.
    auto protect = rescue_fixture(0.3, {{"docs/x.md", 1.0}});
    EXPECT_EQ(select_score_aware_final_rescue_candidate(protect.page, protect.fused, 3, 0.3).second["reason"],
              "tail_quality_protected");
  }
  {  // The window is max(20, 2 * top_k) rows.
    Rows fused;
    // 40 rows exceed both window sizes, so the pool length never limits the result: for top_k 5
    // the minimum of 20 wins over 10, for 15 the doubled value 30 wins.
    for (int i = 0; i < 40; ++i) fused.push_back(row("f" + std::to_string(i), 1));
    const Rows page5(fused.begin(), fused.begin() + 5);
    const Rows page15(fused.begin(), fused.begin() + 15);
    EXPECT_EQ(select_score_aware_final_rescue_candidate(page5, fused, 5).second["window_size"], 20);
    EXPECT_EQ(select_score_aware_final_rescue_candidate(page15, fused, 15).second["window_size"], 30);
  }
}

TEST(RescueSeating, TailSeatAndOwnEvidence) {
  const Rows page = {row("a", 1, 0.9), row("b", 1, 0.8), row("c", 1, 0.1), row("d", 1, 0.05)};
  // Without a candidate the page is still cut to top_k, so the fourth row goes.
  EXPECT_EQ(files(apply_selected_final_rescue(page, std::nullopt, 3)), (std::vector<std::string>{"a", "b", "c"}));

  SearchResult candidate = row("bridge", 1, 0.99);
  const Rows top3(page.begin(), page.begin() + 3);
  const Rows rescued = apply_selected_final_rescue(top3, candidate, 3);
  EXPECT_EQ(files(rescued), (std::vector<std::string>{"a", "b", "bridge"}));
  // The candidate's own 0.99 is not used. It takes the score of the row it displaces plus 1e-6,
  // which keeps the page descending: 0.8 for b, then just over 0.1.
  EXPECT_DOUBLE_EQ(rescued[2].score, 0.1 + 1e-6);
  EXPECT_TRUE(rescued[2].bridge_admitted);
  EXPECT_EQ(rescued[0], page[0]);

  // Finalize scored the bridge unit: its evidence is laid over the seat.
  SearchResult scored = candidate;
  scored.rerank_score = 0.7;
  scored.rerank_norm = 0.6;
  scored.fused_score = 0.4444444449;
  // The map is keyed by result key, so the evidence is found only if the scored row keeps the
  // identity of the seated one.
  FinalizeRows finalize_rows{{shared::noindex_result_key(scored), scored}};
  // The page before the rescue is passed first so that newly seated rows can be told from those
  // already there. The seat keeps its position score; only the rerank and fused evidence is laid
  // over it.
  auto [rows, seated] = seat_on_own_evidence(top3, rescued, finalize_rows, 3);
  EXPECT_DOUBLE_EQ(rows[2].score, 0.1 + 1e-6);
  EXPECT_EQ(rows[2].fused_score, 0.4444444449);
  EXPECT_EQ(rows[2].rerank_norm, 0.6);
  EXPECT_EQ(rows[2].rerank_score, 0.7);
  // The record rounds to six decimals, 0.4444444449 to 0.444444, while the row above keeps the
  // full value.
  EXPECT_EQ(seated, (ordered_json::array({{{"file", "bridge"}, {"own_score", 0.444444}}})));
  EXPECT_EQ(rows[0], top3[0]);

  // Never scored: fused_score 0.0, no own score; rows past top_k and rows already on
  // the page (moved or not) get no record.
  Rows moved = {rescued[1], rescued[0], rescued[2], row("overflow", 1)};
  auto [unscored, records] = seat_on_own_evidence(top3, moved, {}, 3);
  EXPECT_EQ(unscored[2].fused_score, 0.0);
  // An unset fused_score differs from 0.0: the overflow row at index 3 lies outside the three
  // seats and is left alone, whereas the unscored bridge is given an explicit zero.
  EXPECT_FALSE(unscored[3].fused_score);
  EXPECT_EQ(records, (ordered_json::array({{{"file", "bridge"}, {"own_score", nullptr}}})));
  EXPECT_TRUE(seat_on_own_evidence(top3, top3, {}, 3).second.empty());
}

TEST(CodeUniqueFilePage, FillsThePageByDistinctFiles) {
  auto r = [](const std::string& f, double s) { return row(f, 1, s); };
  const Rows rows = {r("A", 0.9), r("A", 0.8), r("B", 0.7), r("A", 0.6), r("B", 0.5), r("C", 0.4), r("D", 0.3)};
  auto [out, diag] = materialize_code_unique_file_page(rows, 5, std::nullopt);
  // The page of five starts as A A B A B, two files. The first row of each file comes forward,
  // giving A B C D, and the fifth seat goes to the next row passed over, the second A. The others
  // follow in their old order.
  EXPECT_EQ(files(out), (std::vector<std::string>{"A", "B", "C", "D", "A", "A", "B"}));
  EXPECT_DOUBLE_EQ(out[1].score, 0.9 - 1e-6);
  // Promoted seats are scored down from the top row by 1e-6 per position, so position 3 gets 0.9 -
  // 3e-6. That stays above the 0.8 of the row after it, which keeps its own score.
  EXPECT_DOUBLE_EQ(out[3].score, 0.9 - 3e-6);
  EXPECT_EQ(out[4], rows[1]);
  EXPECT_EQ(diag, (ordered_json{{"enabled", true},
                                {"fired", true},
                                {"reason", "materialized"},
                                {"visible_unique_before", 2},
                                {"available_unique", 4},
                                {"promoted_files", {"C", "D"}},
                                {"visible_unique_after", 4}}));

  // A page of one seat cannot show more files, and it reports the same reason as a pool that is
  // too small, although seven rows are available.
  EXPECT_EQ(materialize_code_unique_file_page(rows, 1, std::nullopt).second["reason"], "insufficient_pool");
  // Exactly five rows for five seats: nothing lies beyond the page that could be brought in, so
  // the rows come back unchanged even though files repeat.
  const Rows exact(rows.begin(), rows.begin() + 5);
  auto [same, short_diag] = materialize_code_unique_file_page(exact, 5, std::nullopt);
  EXPECT_EQ(short_diag["reason"], "insufficient_pool");
  EXPECT_EQ(short_diag["visible_unique_before"], 2);
  EXPECT_EQ(same, exact);
  const Rows repeats = {r("A", 0.9), r("B", 0.8), r("A", 0.7), r("B", 0.6)};
  EXPECT_EQ(materialize_code_unique_file_page(repeats, 2, std::nullopt).second["reason"],
            "visible_page_already_max_unique");
}

class FinalizeFilesTest : public kavri::test_support::TempHomeTest {
 protected:
  FinalizeFilesTest() : TempHomeTest("kavri-finalize-helpers") {}
};

TEST_F(FinalizeFilesTest, UniqueFilePageComparesDisplayKeys) {
  kavri::test_support::write_file(tmp_ + "/proj/src/a.py", "x = 1\n");
  kavri::test_support::write_file(tmp_ + "/proj/src/b.py", "y = 1\n");
  const fs::path root = tmp_ + "/proj";
  // Two spellings of one file count once; the moved row comes back under its display key.
  const Rows rows = {row(tmp_ + "/proj/src/a.py", 1, 0.9), row("src/a.py", 10, 0.8), row("src/b.py", 1, 0.7)};
  // The absolute and the relative spelling of src/a.py give one display key, so the page of two
  // holds one file. src/b.py takes the second seat and the relative duplicate is pushed behind it.
  auto [out, diag] = materialize_code_unique_file_page(rows, 2, root);
  EXPECT_EQ(diag["visible_unique_before"], 1);
  EXPECT_EQ(diag["available_unique"], 2);
  EXPECT_EQ(files(out), (std::vector<std::string>{"src/a.py", "src/b.py", "src/a.py"}));
}

TEST_F(FinalizeFilesTest, DeclaredUnitCatalogUnderTheResolvedRoot) {
  kavri::test_support::write_file(tmp_ + "/real/docs/a.md", "a\n");
  fs::create_directory_symlink(tmp_ + "/real", tmp_ + "/link");
  const types::HeaderMap headers = {{tmp_ + "/real/docs/a.md", "Alpha"},
                                    {tmp_ + "/elsewhere/b.md", "Beta"},
                                    {tmp_ + "/link/docs/c.md", "Gamma"}};
  // The root is given through the symlink but resolved to /real before paths are made relative, so
  // the entry declared under /real becomes "docs/a.md". The entries under /elsewhere and spelled
  // through /link are left out.
  const auto catalog = declared_unit_catalog(headers, tmp_ + "/link");
  ASSERT_TRUE(catalog);
  EXPECT_EQ(*catalog, (std::map<std::string, std::string>{{"docs/a.md", "Alpha"}}));
  // Empty headers and no headers both yield no catalog at all, rather than an empty map.
  EXPECT_FALSE(declared_unit_catalog(types::HeaderMap{}, tmp_ + "/real"));
  EXPECT_FALSE(declared_unit_catalog(std::nullopt, tmp_ + "/real"));
}

}  // namespace
}  // namespace kavri::local_search::search

namespace kavri::local_search::search {
namespace {

TEST_F(FinalizeFilesTest, DeclaredHeaderAnnotatorStampsBeforeTheCallersOwn) {
  kavri::test_support::write_file(tmp_ + "/root/docs/a.md", "a\n");
  kavri::test_support::write_file(tmp_ + "/outside/b.md", "b\n");
  const fs::path root = tmp_ + "/root";
  auto chunk = [](const std::string& path) {
    return CandidateChunk(path, "x", std::nullopt, std::nullopt, 1, 2, 1.0, 0.0);
  };
  // Nothing declared and no file identity: the caller's annotator itself (or none).
  EXPECT_FALSE(declared_header_annotator({}, nullptr, root));
  int own_calls = 0;
  // The expectation sits inside the callback because the order can only be seen there: the header
  // must already be on the chunk when this runs. The counter is captured by reference and later
  // shows that one stamp makes one call.
  types::CandidateAnnotator own = [&](const CandidateChunk& c) -> std::optional<CandidateChunk> {
    ++own_calls;
    EXPECT_EQ(c.document_header, "Alpha");  // declared fields are in place first
    return c;
  };
  auto headers = std::make_shared<DocumentHeaders>(
      types::HeaderMap{{tmp_ + "/root/docs/a.md", "Alpha"}, {tmp_ + "/outside/b.md", ""}});
  auto annotate = declared_header_annotator(own, headers, root, true, true);
  const auto stamped = annotate(chunk("docs/a.md"));
  ASSERT_TRUE(stamped);
  EXPECT_EQ(stamped->document_header, "Alpha");
  EXPECT_TRUE(stamped->judged_by_header);
  // The chunk carries a relative path, yet its dedup scope is the absolute path under the root;
  // the header declared under that absolute path is found as well.
  EXPECT_EQ(stamped->dedup_scope, tmp_ + "/root/docs/a.md");
  EXPECT_EQ(own_calls, 1);
  // A declared path outside the root still stamps its own file (an empty header
  // counts), while the catalog leaves it out.
  auto plain = declared_header_annotator({}, headers, root, false, false);
  const auto outside = plain(chunk(tmp_ + "/outside/b.md"));
  EXPECT_EQ(outside->document_header, "");
  // Both flags are false here, so no file identity is stamped, although the declared header still
  // is.
  EXPECT_FALSE(outside->dedup_scope);
  EXPECT_EQ(declared_unit_catalog(headers->items(), root)->size(), 1u);
  // An empty map still builds the annotator: file identity alone is stamped.
  auto identity = declared_header_annotator({}, std::make_shared<DocumentHeaders>(), root, true, true);
  const auto scoped = identity(chunk("docs/a.md"));
  EXPECT_EQ(scoped->dedup_scope, tmp_ + "/root/docs/a.md");
  EXPECT_FALSE(scoped->document_header);
  // The flag for judging by header is on, but without a declared header for the file there is
  // nothing to judge by, so the mark stays off.
  EXPECT_FALSE(scoped->judged_by_header);
}

}  // namespace
}  // namespace kavri::local_search::search
