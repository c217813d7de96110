/*
 * Runs the page reorder end to end against a fake rerank server and checks the resulting rows and
 * diagnostics. Row and file texts carry their own score as a marker that the server reads back, so
 * a test sets the model's verdict by writing content. The pass goes through gates, then a page
 * batch that leaves out the top three files, then, when a root is given, an escalation batch with
 * text from the files on disk, and last the swaps. The request log shows how many batches were
 * sent and to which model.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model_endpoint_server.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/code_rescue/reorder.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/errors.h"
#include "rescue_fixture.h"

namespace kavri::local_search::code_rescue {
namespace {

using kavri::testing::RepoFixture;
using kavri::testing::SearchScope;
using test_support::Json;
using test_support::ModelEndpointServer;
using test_support::RecordedRequest;
using ::testing::ElementsAre;

std::string p(int i) { return "src/f" + std::to_string(i) + ".py"; }

// The score a document carries in its text as "SCORE=<x>" (0.0 without one).
double marker_score(const std::string& document) {
  // Six is the length of the marker. std::stod stops at the first character that cannot belong to
  // the number, so other text may follow it; only the first marker in a document counts.
  const std::size_t at = document.find("SCORE=");
  return at == std::string::npos ? 0.0 : std::stod(document.substr(at + 6));
}

// One row per file, the page row text carrying its rerank score.
std::vector<SearchResult> scored_rows(const std::vector<std::pair<std::string, double>>& files) {
  std::vector<SearchResult> rows;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Row scores fall by 0.01 per rank (1.00, 0.99, 0.98), which keeps the incoming order strict
    // and separate from the rerank score in the content.
    SearchResult r = row(files[i].first, 1.0 - 0.01 * static_cast<double>(i));
    r.content = "SCORE=" + std::to_string(files[i].second);
    rows.push_back(r);
  }
  return rows;
}

// `n` files f0.. at 0.5, with some scores given.
std::vector<SearchResult> page_rows(int n, const std::map<int, double>& scores = {}) {
  std::vector<std::pair<std::string, double>> files;
  // The map is keyed by zero-based index, so key 4 sets the file at rank 5.
  for (int i = 0; i < n; ++i) files.emplace_back(p(i), scores.count(i) != 0 ? scores.at(i) : 0.5);
  return scored_rows(files);
}

// Fixture that owns the fake server and the two hooks that steer it: score_ grades a document for
// a model, and fail_model_ names the model whose requests are refused. The handler reads both at
// request time, so a test may change them between two runs.
class ReorderPass : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.on("/v1/rerank", [this](const RecordedRequest& req) {
      const Json body = req.json();
      const std::string model = body.value("model", "");
      // While fail_model_ is empty, only a request without a model name would take this branch.
      if (fail_model_ == model) return test_support::make_json({{"error", "down"}}, 400);
      std::vector<double> scores;
      // Scores are collected in document order, since the position in the batch is what links a
      // score to its document.
      for (const auto& doc : body["documents"]) scores.push_back(score_(model, doc.get<std::string>()));
      return test_support::make_local_rerank(scores);
    });
  }

  // Builds clients from fresh settings. With routed false no rerank URL is set, so the model is
  // named but has no endpoint.
  std::shared_ptr<clients::Clients> clients(const std::string& model, const std::string& final_model = "",
                                            bool routed = true) {
    config::Settings s;
    if (routed) s.rerank_url = server_.base_url();
    s.rerank_api_format = "omlx";
    s.rerank_model = model;
    s.final_rerank_model = final_model;
    return clients::Clients::from_settings(s);
  }
  std::vector<RecordedRequest> requests() const { return server_.requests("/v1/rerank"); }

  CodePageReorderOutcome run(const std::vector<SearchResult>& rows, clients::Clients& c, std::int64_t top_k,
                             const CodePageReorderOptions& options = {},
                             const std::optional<std::filesystem::path>& root = std::nullopt,
                             const std::vector<CandidateChunk>& candidates = {}, const std::string& query = "q",
                             const std::optional<std::string>& intent = std::nullopt) {
    return apply_code_page_evidence_reorder(rows, candidates, query, root, top_k, intent, c, options);
  }

  std::function<double(const std::string&, const std::string&)> score_ = [](const std::string&,
                                                                           const std::string& doc) {
    return marker_score(doc);
  };
  std::string fail_model_;
  // Declared after the hooks, so it is destroyed before them and its handler cannot outlive what
  // it reads.
  ModelEndpointServer server_;
  // Tests here count requests and send the same documents again, so an answer taken from a cache
  // would change what they see.
  request_env::use_request_env env_{request_env::EnvMap{{"KAVRI_RERANK_CACHE", "0"}}};
};

TEST_F(ReorderPass, GatesPassThePageThroughWithTheirReason) {
  const auto rows = page_rows(30);
  auto c = clients("bge-reranker-v2-m3");
  // Promotion needs places behind the top ten. With top_k 10 the page has none, although 30 rows
  // came in.
  auto out = run(rows, *c, 10);
  EXPECT_EQ(out.diag, (Json{{"enabled", true}, {"fired", false}, {"reason", "page_within_target"},
                            {"promoted_files", Json::array()}, {"displaced_files", Json::array()}}));
  EXPECT_EQ(out.rows, rows);

  // A primary model made of blanks counts as none, and a configured final model does not take its
  // place.
  auto blank = clients("   ", "bge-reranker-large");
  EXPECT_EQ(run(rows, *blank, 20).diag["reason"], "no_rerank_model");
  clients::Clients unrouted;  // no settings at all
  EXPECT_EQ(run(rows, unrouted, 20).diag["reason"], "no_rerank_model");

  // Twenty rows in ten files: no tail.
  std::vector<SearchResult> repeated = page_rows(10);
  const auto again = page_rows(10);
  repeated.insert(repeated.end(), again.begin(), again.end());
  out = run(repeated, *c, 20);
  EXPECT_EQ(out.diag["reason"], "no_page_tail");
  // The model is chosen before the tail is measured, so this outcome names it, while the
  // diagnostics of the first gate do not.
  EXPECT_EQ(out.diag["rerank_model"], "bge-reranker-v2-m3");
  EXPECT_FALSE(out.diag.contains("scored_files"));
  EXPECT_TRUE(requests().empty());
}

TEST_F(ReorderPass, OnlyADistinctPointwiseFinalModelReplacesThePrimary) {
  const auto rows = page_rows(11);
  struct Case {
    std::string final_model;
    std::string expected;
  };
  // The final model is ignored when it equals the trimmed primary or is listwise, as
  // jina-reranker-v3 is here. A distinct pointwise one is used, with its own blanks trimmed as
  // well.
  for (const Case& k : {Case{"bge-reranker-v2-m3", "bge-reranker-v2-m3"}, Case{"jina-reranker-v3", "bge-reranker-v2-m3"},
                        Case{" bge-reranker-large ", "bge-reranker-large"}}) {
    auto c = clients(" bge-reranker-v2-m3 ", k.final_model);
    const auto out = run(rows, *c, 11);
    EXPECT_EQ(out.diag["rerank_model"], k.expected) << k.final_model;
    // Eleven files less the three at the head leave 8 to score.
    EXPECT_EQ(out.diag["scored_files"], 8);
    EXPECT_EQ(requests().back().json()["model"], k.expected);
  }
}

TEST_F(ReorderPass, PageScoringPromotesAStrongTailFileByMargin) {
  // Rank 5 is the weakest band file; rank 11 carries strong evidence.
  std::vector<SearchResult> rows = page_rows(14, {{4, 0.1}, {10, 0.9}, {6, 0.3}});
  // Norms the cascade left: beyond the page for a band file, on a head file.
  SearchResult carried = row(p(6), 0.01);
  // This fifteenth row repeats p(6) behind the page. It adds no document to the batch, but its
  // norm of 0.9 beats the batch score of 0.3 and becomes the file's score.
  carried.rerank_norm = 0.9;
  rows.push_back(carried);
  // Head files stay out of the scoring, so a norm on p(0) must not bring that file into
  // file_scores.
  rows[0].rerank_norm = 0.2;
  auto c = clients("bge-reranker-v2-m3");
  const auto out = run(rows, *c, 14, {}, std::nullopt, {}, "why does it fail", std::string("find the bug"));

  EXPECT_EQ(out.diag["reason"], "promoted");
  EXPECT_EQ(out.diag["fired"], true);
  EXPECT_EQ(out.diag["scored_files"], 11);
  EXPECT_EQ(out.diag["scored_docs"], 11);
  // p(10) scores 0.9 and p(4), the weakest in the band, 0.1, so the two trade places: index 10
  // goes to 4 and index 4 to 10.
  EXPECT_EQ(out.diag["promoted_files"], Json::array({p(10)}));
  EXPECT_EQ(out.diag["displaced_files"], Json::array({p(4)}));
  EXPECT_EQ(out.diag["file_scores"][p(6)], 0.9);
  EXPECT_EQ(out.diag["file_scores"][p(4)], 0.1);
  EXPECT_FALSE(out.diag["file_scores"].contains(p(0)));
  EXPECT_EQ(files_of(out.rows)[4], p(10));
  EXPECT_EQ(files_of(out.rows)[10], p(4));
  EXPECT_EQ(out.rows.size(), rows.size());
  EXPECT_THAT(out.annex_admitted, ::testing::IsEmpty());
  ASSERT_EQ(requests().size(), 1u);
  const Json body = requests()[0].json();
  EXPECT_EQ(body["documents"].size(), 11u);
  // The batch opens with p(3), the first file after the head. std::to_string writes six decimals,
  // hence 0.500000.
  EXPECT_EQ(body["documents"][0], "[" + p(3) + "]\nSCORE=0.500000");
  EXPECT_EQ(body["query"], "<intent>find the bug</intent>\n<query>why does it fail</query>");
}

TEST_F(ReorderPass, ListwiseScoresAreNormalizedWithinTheBatchAndCarryNothing) {
  std::vector<SearchResult> rows = page_rows(12, {{3, -2.0}, {4, 2.0}});
  SearchResult carried = row(p(5), 0.01);
  carried.rerank_norm = 0.99;
  rows.push_back(carried);
  auto c = clients("jina-reranker-v3");
  const auto out = run(rows, *c, 12);
  // Listwise scores have no fixed scale, so the batch is stretched from its lowest value (-2
  // becomes 0) to its highest (2 becomes 1).
  EXPECT_EQ(out.diag["file_scores"][p(3)], 0.0);
  EXPECT_EQ(out.diag["file_scores"][p(4)], 1.0);
  EXPECT_EQ(out.diag["file_scores"][p(5)], 0.625);  // (0.5 + 2) / 4, not the carried 0.99
  // Without a route every document scores 1.0: 1.0 pointwise, 0.5 listwise, and
  // nothing moves.
  for (const auto& [model, expected] : {std::pair{"bge-reranker-v2-m3", 1.0}, std::pair{"jina-reranker-v3", 0.5}}) {
    auto unrouted = clients(model, "", false);
    const auto passed = run(page_rows(12), *unrouted, 12);
    EXPECT_EQ(passed.diag["reason"], "no_promotion");
    EXPECT_EQ(passed.diag["file_scores"][p(7)], expected);
    EXPECT_EQ(passed.rows, page_rows(12));
  }
}

// The strong tail file at index 10 would be a candidate for promotion if scoring worked. The
// failure must leave the rows as they came, with no partial scores reported.
TEST_F(ReorderPass, AFailedPageRerankPassesThePageThrough) {
  const auto rows = page_rows(12, {{10, 0.99}});
  fail_model_ = "bge-reranker-v2-m3";
  auto c = clients("bge-reranker-v2-m3");
  auto out = run(rows, *c, 12);
  EXPECT_EQ(out.diag["reason"], "api_error");
  // Both counts are set although the call failed: 12 files less the 3 at the head, with one
  // document for each.
  EXPECT_EQ(out.diag["scored_files"], 9);
  EXPECT_EQ(out.diag["scored_docs"], 9);
  EXPECT_FALSE(out.diag.contains("file_scores"));
  EXPECT_EQ(out.rows, rows);

}

TEST(RerankRecords, MappedBackByPositionAndCheckedAgainstTheBatch) {
  const std::vector<clients::RerankResult> records = {{2, 0.4}, {0, 0.1}, {2, 0.7}};
  // Positions 1 and 3 have no record and stay at 0.0. Position 2 is reported twice, and 0.7 stands
  // rather than the earlier 0.4.
  EXPECT_EQ(detail::scores_by_index(records, 4), (std::vector<double>{0.1, 0.0, 0.7, 0.0}));
  // Four documents allow positions 0 to 3. Position 4 and a negative one raise an error instead of
  // being dropped or wrapped around.
  EXPECT_THROW(detail::scores_by_index({{4, 0.9}}, 4), rt::IndexError);
  EXPECT_THROW(detail::scores_by_index({{-1, 0.9}}, 4), rt::IndexError);
  EXPECT_EQ(detail::model_axis({0.0, 3.0, 1.0}, false, "jina-reranker-v3"), (std::vector<double>{0.0, 1.0, 1.0 / 3.0}));
  // With equal scores the span is zero and cannot be divided by, so the whole batch gets the
  // midpoint.
  EXPECT_EQ(detail::model_axis({2.0, 2.0}, false, "jina-reranker-v3"), (std::vector<double>{0.5, 0.5}));
}

TEST_F(ReorderPass, DocumentBudgetShrinksWithTheNumberOfScoredFiles) {
  struct Case {
    int files;
    std::size_t docs_per_file;
  };
  // Three head files are not scored, so the batches are 16 x 3 = 48, 17 x 2 = 34 and 25 x 1 = 25
  // documents. A third document for 17 files would make 51, and a second for 25 files 50.
  for (const Case k : {Case{19, 3}, Case{20, 2}, Case{28, 1}}) {
    const auto rows = page_rows(k.files);
    std::vector<CandidateChunk> candidates;
    for (int i = 0; i < k.files; ++i) {
      for (int j = 0; j < 4; ++j) {
        // The four chunks of a file have separate ranges (20-25, 30-35, 40-45, 50-55), so supply
        // never limits the count; the budget does.
        candidates.emplace_back(p(i), "chunk", std::nullopt, std::nullopt, 10 * (j + 2), 10 * (j + 2) + 5, 0.5, 0.0);
      }
    }
    auto c = clients("bge-reranker-v2-m3");
    const auto out = run(rows, *c, k.files, {}, std::nullopt, candidates);
    EXPECT_EQ(out.diag["scored_docs"], static_cast<std::size_t>(k.files - 3) * k.docs_per_file) << k.files;
  }
}

// Adds real files to the base fixture, so that the pass can read beyond the page rows and send a
// second batch.
class ReorderEscalation : public ReorderPass {
 protected:
  // A page of 13 files on disk: band scores 0.5 with rank 5 at 0.2, tail page rows
  // weak; rank 12's file holds strong evidence deep inside.
  void SetUp() override {
    // The base version installs the rerank handler; without this call the server would have no
    // answer for the route.
    ReorderPass::SetUp();
    for (int i = 0; i < 13; ++i) repo_.write(p(i), "def f():\n    pass\n");
    std::string deep;
    for (int i = 0; i < 120; ++i) deep += i == 100 ? "zephyr quokka SCORE=0.95\n" : "filler line\n";
    repo_.write(p(11), deep);
    rows_ = page_rows(13, {{4, 0.2}, {10, 0.1}, {11, 0.1}, {12, 0.1}});
  }
  RepoFixture repo_;
  SearchScope search_;
  std::vector<SearchResult> rows_;
};

TEST_F(ReorderEscalation, DeepEvidenceLiftsATailFileIntoTheBand) {
  auto c = clients("bge-reranker-v2-m3");
  const auto out = run(rows_, *c, 13, {}, repo_.root(), {}, "zephyr quokka");
  EXPECT_EQ(out.diag["reason"], "promoted");
  EXPECT_EQ(out.diag["promoted_files"], Json::array({p(11)}));
  // The file keeps the better of its two grades: 0.1 from the page row and 0.95 from the text deep
  // in the file.
  EXPECT_EQ(out.diag["file_scores"][p(11)], 0.95);
  EXPECT_EQ(out.diag["file_scores"][p(10)], 0.1);  // windows below the page score never lower it
  EXPECT_GT(out.diag["escalation_docs"].get<int>(), 2);
  EXPECT_FALSE(out.diag.contains("escalation_docs_final"));
  EXPECT_EQ(files_of(out.rows)[4], p(11));
  EXPECT_EQ(requests().size(), 2u);  // the page batch and one escalation batch
}

TEST_F(ReorderEscalation, ADistinctFinalModelIsScreenedFirstAndFailuresDegrade) {
  std::vector<std::string> models;
  score_ = [&](const std::string& model, const std::string& doc) {
    if (std::find(models.begin(), models.end(), model) == models.end()) models.push_back(model);
    return marker_score(doc);
  };
  auto c = clients("bge-reranker-v2-m3", "bge-reranker-large");
  auto out = run(rows_, *c, 13, {}, repo_.root(), {}, "zephyr quokka");
  EXPECT_EQ(out.diag["rerank_model"], "bge-reranker-large");
  EXPECT_EQ(out.diag["escalation_docs_final"], out.diag["escalation_docs"]);  // a small batch is kept whole
  EXPECT_EQ(out.diag["reason"], "promoted");
  // Models are listed by first use: the final model grades the page batch, and the primary comes
  // in later to screen the escalation batch.
  EXPECT_THAT(models, ElementsAre("bge-reranker-large", "bge-reranker-v2-m3"));
  // Page batch, screen, and final scoring of what the screen kept.
  EXPECT_EQ(requests().size(), 3u);

  // The screen fails: the final model scores the whole batch.
  fail_model_ = "bge-reranker-v2-m3";
  // Only the primary is refused. The page batch runs on the final model, so it still succeeds.
  out = run(rows_, *clients("bge-reranker-v2-m3", "bge-reranker-large"), 13, {}, repo_.root(), {}, "zephyr quokka");
  EXPECT_FALSE(out.diag.contains("escalation_docs_final"));
  EXPECT_EQ(out.diag["reason"], "promoted");

  // The final scoring fails after the page batch: the stage-1 grades stand.
  int calls = 0;
  // Replaces the fixture's handler, so fail_model_ no longer matters. The first call answers and
  // later ones fail, which hits the escalation batch alone.
  server_.on("/v1/rerank", [&](const RecordedRequest& req) {
    if (++calls > 1) return test_support::make_json({{"error", "down"}}, 400);
    const Json body = req.json();
    std::vector<double> scores;
    for (const auto& doc : body["documents"]) scores.push_back(marker_score(doc.get<std::string>()));
    return test_support::make_local_rerank(scores);
  });
  out = run(rows_, *clients("bge-reranker-v2-m3"), 13, {}, repo_.root(), {}, "zephyr quokka");
  EXPECT_EQ(out.diag["escalation_error"], true);
  // The deep 0.95 was never obtained, and 0.1 is no match for the weakest band file at 0.2.
  EXPECT_EQ(out.diag["file_scores"][p(11)], 0.1);
  EXPECT_EQ(out.diag["reason"], "no_promotion");
  EXPECT_EQ(out.rows, rows_);
}

TEST_F(ReorderEscalation, AnAnnexFileWinsItsSeatOnTheSameAxis) {
  repo_.write("lib/found.py", "zephyr quokka\nSCORE=0.97\n");
  repo_.write("lib/weak.py", "zephyr quokka\nSCORE=0.05\n");
  // SetUp put strong evidence into this file; overwriting it leaves lib/found.py as the only
  // strong candidate.
  repo_.write(p(11), "def f():\n    pass\n");
  // Files 11 and 12 lead the band's 0.5 by just 0.02 and are not promoted, which leaves p(10) at
  // 0.1 as the weakest tail file.
  rows_ = page_rows(13, {{10, 0.1}, {11, 0.52}, {12, 0.52}});
  CodePageReorderOptions options;
  // p(3) is already on the page, so it is not considered as an annex file.
  options.annex_files = {"lib/found.py", "lib/weak.py", p(3)};
  auto c = clients("bge-reranker-v2-m3");
  const auto out = run(rows_, *c, 13, options, repo_.root(), {}, "zephyr quokka");
  EXPECT_EQ(out.diag["annex_considered"], Json::array({"lib/found.py", "lib/weak.py"}));
  EXPECT_EQ(out.diag["annex_scores"], (Json{{"lib/found.py", 0.97}, {"lib/weak.py", 0.05}}));
  EXPECT_EQ(out.diag["annex_scores_raw"]["lib/found.py"], 0.97);
  EXPECT_EQ(out.diag["annex_admitted"], Json::array({"lib/found.py"}));
  EXPECT_THAT(out.annex_admitted, ElementsAre("lib/found.py"));
  // It replaced the weakest tail file in place; that file's row stays behind the page.
  EXPECT_EQ(out.diag["promoted_files"], Json::array({"lib/found.py"}));
  EXPECT_EQ(files_of(out.rows)[10], "lib/found.py");
  EXPECT_EQ(out.rows[10].rerank_norm, 0.97);
  // The displaced row is moved and not deleted: 13 rows plus the new one make 14, and with top_k
  // 13 the last one falls off the page.
  EXPECT_EQ(out.rows.size(), rows_.size() + 1);
  EXPECT_EQ(out.rows.back().file_path, p(10));
}

}  // namespace
}  // namespace kavri::local_search::code_rescue
