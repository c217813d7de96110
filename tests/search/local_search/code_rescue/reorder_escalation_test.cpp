/*
 * Runs detail::escalate_and_score against a local HTTP rerank endpoint and checks which text
 * windows it sends, in what order and to which model. The fixture builds the reorder state by
 * hand: helpers add tail files, annex files and anchors, a test may set a scoring function, and
 * the call then writes its counts and grades into the state's diag. The endpoint records its
 * requests, so a test can compare the documents sent with that summary. State, scores and files
 * must be in place before the call, as the windows are read from disk during it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model_endpoint_server.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/code_rescue/reorder.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/text.h"
#include "rescue_fixture.h"

namespace kavri::local_search::code_rescue {
namespace {

using detail::ReorderState;
using kavri::testing::RepoFixture;
using kavri::testing::SearchScope;
using test_support::Json;
using test_support::ModelEndpointServer;
using test_support::RecordedRequest;
using ::testing::ElementsAre;

std::string lines_file(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// Keeps the order of the request, which the tests rely on when they index into the result.
std::vector<std::string> documents_of(const RecordedRequest& request) {
  const Json body = request.json();
  std::vector<std::string> docs;
  for (const auto& d : body["documents"]) docs.push_back(d.get<std::string>());
  return docs;
}

// Escalation over a hand-built reorder state, scored by a scripted endpoint that
// answers 0.1 for every document unless told otherwise.
class Escalation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler looks at score_ when a request arrives, not here, so a test can still assign it
    // after SetUp has run.
    server_.on("/v1/rerank", [this](const RecordedRequest& req) {
      const Json body = req.json();
      std::vector<double> scores;
      for (std::size_t i = 0; i < body["documents"].size(); ++i) {
        scores.push_back(score_ ? score_(body["documents"][i].get<std::string>()) : 0.1);
      }
      return test_support::make_local_rerank(scores);
    });
    state_.query = "q";
    state_.query_root = repo_.root();
    // With both model names equal the documents go out in one request. A test that wants the
    // screening pass changes model alone.
    state_.model = state_.primary_model = "bge-reranker-v2-m3";
    state_.page_rerank_query = "q";
    state_.victim_scores = {0.9};
    state_.diag = Json::object();
  }

  // Registers the file as the earlier scoring pass would: on disk, in the tail, with a first row
  // and with a grade. The grade decides whether it is escalated, being measured against the 0.9 in
  // victim_scores.
  void tail_file(const std::string& file, int lines, double score) {
    repo_.write(file, lines_file(lines));
    state_.tail_files.push_back(file);
    state_.scored_files.push_back(file);
    state_.first_result_by_file.emplace(file, row(file));
    state_.file_score[file] = score;
  }
  void annex_file(const std::string& file, int lines) {
    state_.annex_pool.emplace_back(file, repo_.write(file, lines_file(lines)));
  }
  // The state holds a raw pointer, so chunks_ owns the chunk. Being held by unique_ptr, it keeps
  // its address when the vector grows.
  void anchor(const std::string& file, std::int64_t line) {
    chunks_.push_back(std::make_unique<CandidateChunk>(file, "x", std::nullopt, std::nullopt, 1, 2, 0.5, 0.0));
    chunks_.back()->retrieve_anchor_lines = {line};
    state_.candidate_chunks_by_file[file].push_back(chunks_.back().get());
  }

  // Uses primary_model, so a test that changes state_.model leaves these settings alone.
  std::shared_ptr<clients::Clients> clients() {
    config::Settings s;
    s.rerank_url = server_.base_url();
    s.rerank_api_format = "omlx";
    s.rerank_model = state_.primary_model;
    return clients::Clients::from_settings(s);
  }
  std::vector<RecordedRequest> requests() const { return server_.requests("/v1/rerank"); }

  // Left empty, it makes the handler answer 0.1.
  std::function<double(const std::string&)> score_;
  RepoFixture repo_;
  SearchScope search_;
  ReorderState state_;
  std::vector<std::unique_ptr<CandidateChunk>> chunks_;
  ModelEndpointServer server_;
  // The tests count requests and read the documents in them, so an answer from a cache would break
  // them.
  request_env::use_request_env env_{request_env::EnvMap{{"KAVRI_RERANK_CACHE", "0"}}};
};

// The window counts fit a start every 40 lines: 1900 lines have starts 0, 40 and so on to 1880,
// which makes 48.
TEST_F(Escalation, TheBestTailFileScansWholeTheOthersShareTheBudget) {
  // 1900 lines give 48 grid windows, or 8 on a coarser grid.
  tail_file("src/a.py", 1900, 0.3);
  for (int i = 0; i < 6; ++i) tail_file("src/b" + std::to_string(i) + ".py", 1900, 0.2);
  tail_file("src/far.py", 1900, 0.99);  // above the bar: already beats the weakest victim
  tail_file("src/gone.py", 10, 0.1);
  std::filesystem::remove(repo_.abs("src/gone.py"));
  detail::escalate_and_score(state_, *clients());
  EXPECT_EQ(state_.diag["escalation_docs"], 88);  // 48, then five files of 8; the sixth is not read
  ASSERT_EQ(requests().size(), 1u);
  const auto docs = documents_of(requests()[0]);
  std::map<std::string, int> per_file;
  // Documents open with their path in brackets. In "[src/a.py]" the closing bracket is at index 9,
  // so eight characters from index 1 give the path.
  for (const auto& d : docs) ++per_file[d.substr(1, d.find(']') - 1)];
  EXPECT_EQ(per_file, (std::map<std::string, int>{{"src/a.py", 48}, {"src/b0.py", 8}, {"src/b1.py", 8},
                                                  {"src/b2.py", 8}, {"src/b3.py", 8}, {"src/b4.py", 8}}));
  // Escalation scores only raise grades; the summary covers every scored file.
  EXPECT_EQ(state_.diag["file_scores"]["src/a.py"], 0.3);
  EXPECT_EQ(state_.diag["file_scores"]["src/b0.py"], 0.2);
  // One for a.py, six for the b files, one for far.py and one for gone.py, though the last two and
  // b5 sent no document.
  EXPECT_EQ(state_.diag["file_scores"].size(), 9u);
  EXPECT_FALSE(state_.diag.contains("annex_scores"));
}

TEST_F(Escalation, AnnexDocumentsMergeCardsAndAddFreeAnchors) {
  state_.victim_scores.clear();  // only the annex is escalated
  annex_file("lib/carded.py", 100);
  // Each entry pairs a file with a ready card text. A card goes out as a document of its own,
  // ahead of the file's windows.
  state_.annex_relation_docs = {{"lib/carded.py", "src/Owner.py", "[candidate: lib/carded.py]\ncard"},
                                {"lib/cardonly.py", "src/Owner.py", "[candidate: lib/cardonly.py]\ncard"}};
  state_.annex_pool.emplace_back("lib/cardonly.py", repo_.abs("lib/cardonly.py"));  // no file: no windows
  annex_file("lib/anchored.py", 100);
  anchor("lib/anchored.py", 30);
  annex_file("lib/anchor_only.py", 30);
  anchor("lib/anchor_only.py", 30);
  state_.annex_reject_lane.emplace_back("lib/empty.py", repo_.write("lib/empty.py", ""));
  // Matches both the card and the merged windows of carded.py, as the path is in both.
  score_ = [](const std::string& doc) { return doc.find("lib/carded.py") != std::string::npos ? 0.8 : 0.1; };
  detail::escalate_and_score(state_, *clients());

  const auto docs = documents_of(requests().at(0));
  const std::string w0 = "[lib/carded.py]\n" + rt::text::rstrip(lines_file(50));
  const std::string w80 = "[lib/carded.py]\n" + rt::text::rstrip(lines_file(100).substr(lines_file(80).size()));
  ASSERT_GE(docs.size(), 3u);
  EXPECT_EQ(docs[0], "[candidate: lib/carded.py]\ncard");
  EXPECT_EQ(docs[1], w0 + "\n\n" + w80);
  EXPECT_EQ(docs[2], "[candidate: lib/cardonly.py]\ncard");
  // The anchor window leads as a free extra document; in the short file it is the
  // one content window itself, which is then flagged instead. The empty file costs
  // nothing.
  EXPECT_EQ(docs[3], "[lib/anchored.py]\n" + rt::text::rstrip(lines_file(30)));
  EXPECT_EQ(docs[4], "[lib/anchored.py]\n" + rt::text::rstrip(lines_file(50)));
  ASSERT_EQ(docs.size(), 7u);
  EXPECT_EQ(docs[6], "[lib/anchor_only.py]\n" + rt::text::rstrip(lines_file(30)));
  EXPECT_EQ(state_.diag["annex_anchor_evidence"], Json::array({"lib/anchored.py", "lib/anchor_only.py"}));
  // One extra anchor document for anchored.py and one flagged content window for anchor_only.py.
  EXPECT_EQ(state_.diag["escalation_anchor_docs"], 2);
  // The raw scores hold files that had a document. The empty file sent none and first appears in
  // annex_scores below, at 0.0.
  EXPECT_EQ(state_.diag["annex_scores_raw"], (Json{{"lib/carded.py", 0.8}, {"lib/cardonly.py", 0.1},
                                                   {"lib/anchored.py", 0.1}, {"lib/anchor_only.py", 0.1}}));
  EXPECT_EQ(state_.diag["annex_scores"],
            (Json{{"lib/carded.py", 0.8}, {"lib/cardonly.py", 0.1}, {"lib/anchored.py", 0.1},
                  {"lib/anchor_only.py", 0.1}, {"lib/empty.py", 0.0}}));
}

// The batch has 45 tail windows, ten annex content windows and five anchors, 60 in all. The final
// pass takes 32, and the five anchors have seats there whatever the screen gave them, which leaves
// 27 for the best of the rest.
TEST_F(Escalation, TheScreenReservesAnchorsAndKeepsTheBestOthersInBatchOrder) {
  state_.model = "bge-reranker-large";  // a final model distinct from the primary
  tail_file("src/a.py", 1800, 0.1);       // 45 windows
  for (int i = 0; i < 5; ++i) {
    const std::string file = "lib/m" + std::to_string(i) + ".py";
    annex_file(file, 100);  // two content windows and a free anchor window each
    anchor(file, 30);
  }
  // The screen favours late tail windows.
  score_ = [](const std::string& doc) {
    const std::size_t at = doc.find("\nline ");
    return doc.starts_with("[src/a.py]") ? std::stod(doc.substr(at + 6)) / 10000.0 : 0.0;
  };
  detail::escalate_and_score(state_, *clients());
  EXPECT_EQ(state_.diag["escalation_docs"], 60);
  EXPECT_EQ(state_.diag["escalation_anchor_docs"], 5);
  EXPECT_EQ(state_.diag["escalation_docs_final"], 32);
  EXPECT_EQ(state_.diag["escalation_anchor_docs_final"], 5);
  ASSERT_EQ(requests().size(), 2u);
  // The primary model screens, then the final model scores what is left.
  EXPECT_EQ(requests()[0].json()["model"], "bge-reranker-v2-m3");
  EXPECT_EQ(requests()[1].json()["model"], "bge-reranker-large");
  const auto screened = documents_of(requests()[0]);
  const auto final_docs = documents_of(requests()[1]);
  ASSERT_EQ(final_docs.size(), 32u);
  // The 27 best tail windows are the last 27 of the file; then the five anchors.
  for (std::size_t i = 0; i < 27; ++i) EXPECT_EQ(final_docs[i], screened[18 + i]) << i;
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(final_docs[27 + i].starts_with("[lib/m" + std::to_string(i) + ".py]\nline 0\n")) << i;
    EXPECT_TRUE(final_docs[27 + i].ends_with("\nline 29")) << i;
  }
}

// The tail file at 0.3 is below the 0.9 victim and would be escalated if there were a root. The
// second run has the root but no victim and no annex file. The request check at the end covers
// both runs.
TEST_F(Escalation, NoRootOrNothingToEscalateWritesTheSummaryOnly) {
  tail_file("src/a.py", 100, 0.3);
  state_.query_root = std::nullopt;
  detail::escalate_and_score(state_, *clients());
  // Compares the whole object, so a stray escalation count would fail here.
  EXPECT_EQ(state_.diag, (Json{{"file_scores", {{"src/a.py", 0.3}}}}));
  state_.query_root = repo_.root();
  state_.victim_scores.clear();
  detail::escalate_and_score(state_, *clients());
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace kavri::local_search::code_rescue
