// The no-answer probe against a real rerank endpoint on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "kavri/core/request_env.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/search/multi_root.h"
#include "kavri_program.h"
#include "model_endpoint_server.h"
#include "test_files.h"

namespace kavri::search {
namespace {

using Json = nlohmann::ordered_json;
using test_support::ModelEndpointServer;

// The one model whose no-answer threshold (0.05) is calibrated.
constexpr const char* kCalibrated = "jina-reranker-v3.5";

// Rows differ only in their content, so the texts that reach the endpoint tell which rows were
// sent and in what order.
SearchResult row(std::string content) {
  return SearchResult(-1, "doc.md", std::move(content), std::nullopt, std::nullopt, 1, 2, 0.5);
}

class NoAnswerProbeTest : public ::testing::Test {
 protected:
  // Points the probe at this fixture's server. The default model is the calibrated one; a test
  // passes another name to reach the branch that skips judging.
  config::Settings settings(const std::string& model = kCalibrated) const {
    config::Settings s;
    s.rerank_url = server.base_url();
    s.rerank_model = model;
    return s;
  }
  // The index counts calls from the start of the fixture's server, across all cases of a test.
  // at() throws when no such request came in, so a call that was never made fails the test.
  Json documents(std::size_t request) const { return Json::parse(server.requests("/v1/rerank").at(request).body)["documents"]; }

  // gtest builds a new fixture for each TEST_F, so every test starts with a server that has seen
  // no requests.
  ModelEndpointServer server;
  // Several cases send the same query and page again and expect a new request each time, which a
  // stored answer would prevent. As a member it covers the whole test body.
  const request_env::use_request_env env{request_env::EnvMap{{"KAVRI_RERANK_CACHE", "0"}}};
  // Four rows, one more than the three the probe sends, so the cut after the third row shows.
  const std::vector<SearchResult> page = {row("alpha one"), row("beta two"), row("gamma three"), row("delta four")};
};

// Three exits come before any network use. An empty page and a spent deadline give no record at
// all, while an uncalibrated model gives a record that names the reason and leaves fired false.
TEST_F(NoAnswerProbeTest, NothingIsSentWhenThereIsNothingToJudge) {
  EXPECT_EQ(noanswer_probe("q", {}, settings(), nullptr, std::nullopt), std::nullopt);
  // The deadline is an absolute reading of the monotonic clock, not a duration, so now minus 1.0
  // has already passed.
  EXPECT_EQ(noanswer_probe("q", page, settings(), nullptr, detail::monotonic_now() - 1.0), std::nullopt);
  // Without a calibrated threshold the reranker would delete real multi-hop pages.
  EXPECT_EQ(noanswer_probe("q", page, settings("bge-reranker-v2-m3"), nullptr, std::nullopt),
            (Json{{"skipped", "uncalibrated_model"}, {"model", "bge-reranker-v2-m3"}, {"fired", false}}));
  // Asks for requests on all paths and so covers the three calls above together.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(NoAnswerProbeTest, JudgesThePageHeadAgainstTheThreshold) {
  // Each case scripts exactly as many scores as documents will be sent, the smaller of rows and 3,
  // because a document left without a score counts as a failure.
  const struct {
    std::vector<double> scores;
    std::size_t rows;
    bool fired;
  } cases[] = {
      {{0.01, 0.049, -0.3}, 4, true},
      {{0.01, 0.05, -0.3}, 4, false},  // equal to the threshold keeps the page
      {{0.9, 0.0, 0.0}, 3, false},
      {{0.02}, 1, true},
      {{0.02, 0.3}, 2, false},
  };
  for (const auto& c : cases) {
    server.script("/v1/rerank", {test_support::make_local_rerank(c.scores)});
    const std::vector<SearchResult> head(page.begin(), page.begin() + static_cast<long>(c.rows));
    const auto record = noanswer_probe("which answer", head, settings(), nullptr, std::nullopt);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["fired"], c.fired) << record->dump();
    EXPECT_EQ((*record)["min_score"], 0.05);
    EXPECT_EQ((*record)["scores"].size(), std::min<std::size_t>(c.rows, 3));
    // The server keeps the requests of earlier cases, so the latest one sits at size minus one.
    EXPECT_EQ(documents(server.requests("/v1/rerank").size() - 1).size(), std::min<std::size_t>(c.rows, 3));
  }

  // Page order, rows after the third never sent, content cut to 1500 characters
  // (code points), scores back in page order to 4 decimals.
  std::vector<SearchResult> long_page = page;
  // The first é is code point 1500 and must survive, the second is dropped. In UTF-8 it takes two
  // bytes, so a cut at 1500 bytes would split it and break the comparison below.
  long_page[1].content = std::string(1499, 'x') + "éé tail";
  // Results arrive in the order 2, 0, 1 and must be put back by index: 0.0301, -0.2, then 0.123456
  // rounded to 0.1235. That last score is above 0.05, so the page stays.
  server.script("/v1/rerank", {test_support::make_json({{"results",
                                                         {{{"index", 2}, {"relevance_score", 0.123456}},
                                                          {{"index", 0}, {"relevance_score", 0.0301}},
                                                          {{"index", 1}, {"relevance_score", -0.2}}}}})});
  // The count before the call is also the index of the first request the call makes.
  const std::size_t before = server.requests("/v1/rerank").size();
  const auto record = noanswer_probe("which answer", long_page, settings(), nullptr, std::nullopt);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (Json{{"scores", {0.0301, -0.2, 0.1235}}, {"min_score", 0.05}, {"fired", false}}));
  const Json sent = documents(before);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "alpha one");
  EXPECT_EQ(sent[1], std::string(1499, 'x') + "é");
  EXPECT_EQ(sent[2], "gamma three");
}

// A probe that cannot get a full set of scores must never empty the page. It still returns a
// record, with an error in place of scores. Two cases answer 0.9, which would keep the page
// anyway, so there the error is what shows the answer was rejected.
TEST_F(NoAnswerProbeTest, FailuresLeaveThePageUnchanged) {
  // The test owns this bundle and the cases borrow a raw pointer to it, so it has to outlive the
  // loop. A null pointer makes the probe use a bundle of its own.
  const auto parent = clients::Clients::from_settings(settings());
  const struct {
    const char* name;
    test_support::ScriptedResponse answer;
    clients::Clients* clients;
    std::optional<double> deadline_s;
  } cases[] = {
      {"server refusal, own bundle", test_support::make_text(std::string(400, 'e'), 400), nullptr, std::nullopt},
      {"index out of range, forked bundle",
       test_support::make_json({{"results", {{{"index", 7}, {"relevance_score", 0.9}}}}}), parent.get(),
       detail::monotonic_now() + 30.0},
      {"a document left unscored", test_support::make_json({{"results", {{{"index", 0}, {"relevance_score", 0.9}}}}}),
       nullptr, std::nullopt},
      {"malformed answer, caller's bundle", test_support::make_text("not json", 200, "application/json"),
       parent.get(), std::nullopt},
  };
  for (const auto& c : cases) {
    server.script("/v1/rerank", {c.answer});
    const std::size_t before = server.requests("/v1/rerank").size();
    const auto record = noanswer_probe("q", page, settings(), c.clients, c.deadline_s);
    ASSERT_TRUE(record) << c.name;
    // Greater than, not one more, so that a failed call may be sent again without breaking the
    // test.
    EXPECT_GT(server.requests("/v1/rerank").size(), before) << c.name;
    EXPECT_EQ((*record)["fired"], false) << c.name;
    EXPECT_EQ((*record)["min_score"], 0.05) << c.name;
    // This must stop the test on failure, since the conversion to a string below would throw on
    // any other JSON type.
    ASSERT_TRUE((*record)["error"].is_string()) << c.name << record->dump();
    const std::string error = (*record)["error"];
    // The refusal body of 400 characters puts this limit to work: the message has to be shortened
    // before it goes into the record.
    EXPECT_LE(error.size(), 200u) << c.name;
    EXPECT_NE(error.find(": "), std::string::npos) << c.name << error;
    EXPECT_FALSE(record->contains("scores")) << c.name;
  }
  // The caller's bundle is still open after a forked call.
  EXPECT_FALSE(parent->closed());
}

// The real program: the probe is the last rerank request of a normal-mode search.
// Answered like every other request it keeps the page; answered below the
// threshold it empties the page, which then exits 1 as a search that found nothing.
TEST(NoAnswerProbeProgram, APageWhoseHeadScoresBelowTheThresholdIsEmpty) {
  // The test starts the built program as a child process, so without the binary there is nothing
  // to run.
  if (!std::filesystem::exists(test_support::kavri_binary())) GTEST_SKIP() << "build the `kavri` target first";
  test_support::TempTree tree("kavri-noanswer-tree");
  tree.write("docs/retry.md", "# Retry policy\n\nRetries wait twice as long as the previous retry.\n");
  tree.write("docs/faq.md", "# FAQ\n\nThe retry count is set in the config file.\n");
  test_support::TempTree home("kavri-noanswer-home");
  ModelEndpointServer server;
  // Set far above any real request count, so the first run gets 0.9 throughout. The handler runs
  // while the test body waits for the program, hence the atomics.
  std::atomic<std::size_t> low_from{1000000};
  std::atomic<std::size_t> seen{0};
  server.on("/v1/rerank", [&](const test_support::RecordedRequest& request) {
    const std::size_t n = request.json()["documents"].size();
    // fetch_add returns the count before this request, so positions start at 0. If the first run
    // made five requests, low_from becomes 4 and only the fifth request of the second run scores
    // 0.01.
    const double score = seen.fetch_add(1) >= low_from.load() ? 0.01 : 0.9;
    return test_support::make_local_rerank(std::vector<double>(n, score));
  });
  std::vector<std::string> env = test_support::private_program_env(home.path("home"));
  env.push_back("NLTK_DATA=" + test_support::write_test_tagger(home.path("nltk")));
  // Both runs must send the same series of requests. A stored answer would drop some of them, and
  // the low score would then miss the probe.
  for (const std::string& entry : {"KAVRI_RERANK_URL=" + server.base_url(), std::string("KAVRI_RERANK_MODEL=") + kCalibrated,
                                  std::string("KAVRI_RERANK_CACHE=0"), std::string("KAVRI_NO_CACHE=1")})
    env.push_back(entry);
  const auto search = [&] {
    return test_support::run_kavri({"search", "--mode", "normal", "--json", "retry policy", tree.root().string()},
                                   std::nullopt, std::chrono::seconds(60), env);
  };

  const test_support::KavriRun kept = search();
  ASSERT_EQ(kept.status, 0) << kept.err;
  const Json page = Json::parse(kept.out)["results"];
  ASSERT_FALSE(page.empty());
  // Kept as a copy, so its size still describes the first run after the second has added its own
  // requests.
  const auto requests = server.requests("/v1/rerank");
  // At least one rerank request must come before the probe, otherwise the low answer would not be
  // aimed at the probe alone.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.back().json()["documents"].size(), std::min<std::size_t>(page.size(), NOANSWER_PROBE_TOP_K));

  // Both values must be set before the second run: the threshold moves to the position of the last
  // request, and the counter restarts at 0.
  low_from = requests.size() - 1;
  seen = 0;
  const test_support::KavriRun emptied = search();
  EXPECT_EQ(emptied.status, 1) << emptied.out << emptied.err;
  EXPECT_EQ(Json::parse(emptied.out)["results"], Json::array()) << emptied.out;
  // Twice the first count proves the second run made as many requests, so the low score went to
  // the final one.
  EXPECT_EQ(server.requests("/v1/rerank").size(), 2 * requests.size());
}

}  // namespace
}  // namespace kavri::search
