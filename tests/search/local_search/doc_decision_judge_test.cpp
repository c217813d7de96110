/*
 * Checks the step that asks a decision model how much each passage at the top of a result page is
 * needed and reorders the page by the answers. A local HTTP server plays the model: a test scripts
 * its reply, runs apply_doc_decision_judge and compares the returned row order and the diagnostics
 * JSON. Answers are tied to passages by position, q0 for the first row of the window and so on.
 * Whenever the judge cannot run or its answers are unusable, the page must come back in its old
 * order with the cause recorded. One group swaps in a client bundle that skips the value checks,
 * and another tests the passage text directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/doc_decision_judge.h"
#include "kavri/rt/log.h"
#include "model_endpoint_server.h"

namespace kavri::local_search::doc_decision_judge {
namespace {

using test_support::make_decision;
using test_support::make_json;
using test_support::ModelEndpointServer;
using test_support::ScriptedResponse;
using Json = nlohmann::ordered_json;

SearchResult doc(const std::string& path, const std::string& content = "text",
                 std::optional<std::string> title = std::nullopt) {
  return SearchResult(-1, path, content, std::move(title), std::nullopt, 1, 2, 1.0);
}

// Rows differ only in path and share the score 1.0, so a change of order can only come from the
// judge's answers.
std::vector<SearchResult> docs(int n) {
  std::vector<SearchResult> rows;
  for (int i = 0; i < n; ++i) rows.push_back(doc("d" + std::to_string(i) + ".md"));
  return rows;
}

std::vector<std::string> paths_of(const std::vector<SearchResult>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.file_path);
  return out;
}

// Answers q0..q(n-1) with the given probabilities, in order.
ScriptedResponse answers(const std::vector<double>& probabilities) {
  std::vector<std::pair<std::string, double>> out;
  for (std::size_t i = 0; i < probabilities.size(); ++i) out.emplace_back("q" + std::to_string(i), probabilities[i]);
  return make_decision(out);
}

class DocJudge : public ::testing::Test {
 protected:
  // The default model name has spaces around it on purpose: the request and the diagnostics are
  // expected to show "judge", so it is trimmed on the way.
  std::shared_ptr<clients::Clients> bundle(const std::string& model = " judge ") {
    config::Settings s;
    s.decision_url = server.base_url();
    s.decision_model = model;
    return clients::Clients::from_settings(s);
  }
  // Declared before judge, whose initializer calls bundle() and needs the running server's base
  // URL.
  ModelEndpointServer server;
  std::shared_ptr<clients::Clients> judge = bundle();
};

TEST_F(DocJudge, DisabledWithoutAConfiguredJudge) {
  const auto rows = docs(3);
  clients::Clients no_settings;
  const auto blank_model = bundle("  ");
  // A null bundle, one without settings and one whose model name is only spaces all count as
  // switched off. The cast is needed because a bare nullptr in the braced list would have a
  // different type from the other elements and the list would not compile.
  for (clients::Clients* c : {static_cast<clients::Clients*>(nullptr), &no_settings, blank_model.get()}) {
    const auto [out, diag] = apply_doc_decision_judge(rows, "q", c);
    EXPECT_EQ(paths_of(out), paths_of(rows));
    EXPECT_EQ(diag, (Json{{"enabled", false}}));
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DocJudge, StopsBeforeTheCallOnASmallWindowOrAPassedDeadline) {
  // Already expired when used. Pairing it with pages of zero and one row shows that the window
  // size is checked before the deadline.
  const auto passed = rt::deadline::Deadline::after(0);
  const struct {
    std::vector<SearchResult> rows;
    std::optional<std::size_t> window;
    rt::deadline::Deadline deadline;
    std::string reason;
  } cases[] = {
      {{}, std::nullopt, passed, "window_too_small"},
      {docs(1), std::nullopt, passed, "window_too_small"},
      {docs(5), 1, {}, "window_too_small"},
      {docs(3), std::nullopt, rt::deadline::Deadline::at(std::chrono::steady_clock::now()), "deadline_exhausted"},
  };
  for (const auto& c : cases) {
    DocDecisionJudgeOptions options;
    options.window_size = c.window;
    options.deadline_s = c.deadline;
    const auto [out, diag] = apply_doc_decision_judge(c.rows, "q", judge.get(), options);
    EXPECT_EQ(paths_of(out), paths_of(c.rows));
    EXPECT_EQ(diag, (Json{{"enabled", true}, {"fired", false}, {"reason", c.reason}}));
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DocJudge, SendsTheWholeWindowInOneStateAndReordersItStably) {
  auto rows = docs(25);
  rows[0] = doc("a.md", "x", "A");
  rows[1] = doc("b.md", "y");
  // Twenty answers for 25 rows: the default window is 20, so d20.md to d24.md are neither sent nor
  // moved.
  std::vector<double> probabilities(20, 0.1);
  probabilities[0] = 0.9;
  probabilities[1] = 0.2;
  probabilities[2] = 0.9;
  server.script("/v1/tarmelion", {answers(probabilities)});
  const auto [out, diag] = apply_doc_decision_judge(rows, "who?", judge.get());

  const auto sent = server.requests("/v1/tarmelion");
  ASSERT_EQ(sent.size(), 1u);
  const Json body = sent[0].json();
  EXPECT_EQ(body["model"], "judge");
  const std::string state = body["state"];
  // rfind with position 0 tests for a prefix. Only the row with a title gets the dash after its
  // path.
  EXPECT_EQ(state.rfind("Question: who?\n\nPassages:\n[0] a.md \u2014 A\nx\n\n[1] b.md\ny\n\n[2] d2.md\ntext\n\n[3]", 0), 0u);
  EXPECT_NE(state.find("[19] d19.md\ntext"), std::string::npos);
  EXPECT_EQ(state.find("[20]"), std::string::npos);
  ASSERT_EQ(body["questions"].size(), 20u);
  EXPECT_EQ(body["questions"]["q3"]["instructions"],
            "Is passage [3] needed to answer the question or fulfil the request, i.e. it states a fact used "
            "directly or in some intermediate step of the reasoning (passages about intermediate entities count)?");

  // Rows 0 and 2 tie at 0.9 and keep their order, row 1 follows with 0.2, and the rest of the
  // window stays in place at 0.1.
  std::vector<std::string> expected{"a.md", "d2.md", "b.md"};
  for (int i = 3; i < 25; ++i) expected.push_back("d" + std::to_string(i) + ".md");
  EXPECT_EQ(paths_of(out), expected);
  EXPECT_EQ(diag["fired"], true);
  EXPECT_EQ(diag["reason"], "reordered");
  EXPECT_EQ(diag["model"], "judge");
  EXPECT_TRUE(diag["latency_ms"].is_number_float());
  // Scores are listed in the new order: index 1 is d2.md with 0.9, and b.md with 0.2 comes third.
  EXPECT_EQ(diag["scores"][0], 0.9);
  EXPECT_EQ(diag["scores"][1], 0.9);
  EXPECT_EQ(diag["scores"][2], 0.2);
  EXPECT_EQ(diag["probabilities"].size(), 20u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : diag.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "fired", "reason", "latency_ms", "model", "scores",
                                            "probabilities"}));
}

TEST_F(DocJudge, EqualProbabilitiesKeepTheOrderAndRecordTheScores) {
  server.script("/v1/tarmelion", {answers({0.123456, 0.123456, 0.123456})});
  DocDecisionJudgeOptions options;
  options.window_size = 10;  // larger than the page: every row is judged
  options.question = "Does [{index}] list a tool?";
  const auto [out, diag] = apply_doc_decision_judge(docs(3), "q", judge.get(), options);
  EXPECT_EQ(paths_of(out), (std::vector<std::string>{"d0.md", "d1.md", "d2.md"}));
  EXPECT_EQ(diag["fired"], false);
  EXPECT_EQ(diag["reason"], "order_unchanged");
  // Scores are rounded to four decimals, 0.123456 to 0.1235, while the probabilities keep the
  // values as received.
  EXPECT_EQ(diag["scores"], (Json{0.1235, 0.1235, 0.1235}));
  EXPECT_EQ(diag["probabilities"], (Json{0.123456, 0.123456, 0.123456}));
  EXPECT_EQ(server.requests("/v1/tarmelion")[0].json()["questions"]["q2"]["instructions"], "Does [2] list a tool?");
}

TEST_F(DocJudge, FailedCallsKeepThePageAndRecordTheFailure) {
  const auto rows = docs(3);
  // These values would put d1.md first if they were used, so an unchanged page shows that the late
  // answer was dropped. The reply takes 1.5 s against a deadline of 0.3 s.
  ScriptedResponse slow = answers({0.1, 0.9, 0.5});
  slow.delay = std::chrono::milliseconds(1500);
  const struct {
    ScriptedResponse answer;
    std::string error;
    rt::deadline::Deadline deadline;
  } cases[] = {
      {make_json({{"error", "bad"}}, 400), "HttpStatusError", {}},
      {answers({0.1, 0.9}), "MalformedResponseError", {}},
      {make_json({{"answers", {{"q0", {{"noul", 0.1}}}, {"q1", {{"noul", 1.5}}}, {"q2", {{"noul", 0.5}}}}}}),
       "MalformedResponseError",
       {}},
      {slow, "HttpTimeoutError", rt::deadline::Deadline::after(0.3)},
  };
  for (const auto& c : cases) {
    server.script("/v1/tarmelion", {c.answer});
    // Created anew for each case, so the last captured line belongs to this call and not to an
    // earlier failure.
    rt::log::CaptureSink logs;
    DocDecisionJudgeOptions options;
    options.deadline_s = c.deadline;
    const auto [out, diag] = apply_doc_decision_judge(rows, "q", judge.get(), options);
    EXPECT_EQ(paths_of(out), paths_of(rows));
    EXPECT_EQ(diag, (Json{{"enabled", true}, {"fired", false}, {"reason", "api_error"}, {"error", c.error}}));
    ASSERT_FALSE(logs.lines().empty());
    EXPECT_NE(logs.lines().back().find("Doc decision judge failed; page order kept"), std::string::npos);
  }
}

// A bundle whose decide route answers without checking its values.
class UncheckedJudge : public clients::Clients {
 public:
  // Real settings are passed to the base class because the judge counts a bundle without them as
  // disabled and would not reach decide.
  UncheckedJudge(std::shared_ptr<const config::Settings> s, api_client::DecisionProbabilities answers)
      : Clients(std::move(s)), answers_(std::move(answers)) {}
  api_client::DecisionProbabilities decide(const std::string&, const api_client::DecisionQuestions&,
                                           rt::deadline::Deadline, std::optional<int>) override {
    return answers_;
  }

 private:
  api_client::DecisionProbabilities answers_;
};

TEST_F(DocJudge, OutOfRangeAnswersOfAnUncheckedBundleKeepThePage) {
  auto settings = std::make_shared<config::Settings>(*judge->settings);
  // Used as they are, 1.01 and infinity would beat q0's 0.2 and move d1.md up, so the kept order
  // shows the judge checks the range itself. Latency and model are still recorded because the call
  // did take place.
  for (const double bad : {-0.5, 1.01, std::numeric_limits<double>::infinity()}) {
    UncheckedJudge unchecked(settings, {{"q0", 0.2}, {"q1", bad}});
    const auto [out, diag] = apply_doc_decision_judge(docs(2), "q", &unchecked);
    EXPECT_EQ(paths_of(out), (std::vector<std::string>{"d0.md", "d1.md"}));
    EXPECT_EQ(diag["reason"], "invalid_probability");
    EXPECT_TRUE(diag.contains("latency_ms"));
    EXPECT_EQ(diag["model"], "judge");
    EXPECT_FALSE(diag.contains("scores"));
  }
  // Both ends of the range are valid: 0.0 and 1.0 are accepted and d1.md moves ahead.
  UncheckedJudge ends(settings, {{"q0", 0.0}, {"q1", 1.0}});
  EXPECT_EQ(apply_doc_decision_judge(docs(2), "q", &ends).second["reason"], "reordered");
}

TEST(DocPassage, HeadLineTitleAndCaps) {
  SearchResult with_header = doc("h.md", "\n\n  body  \n");
  // An empty title falls back to the document header, trimmed. A title of spaces does not:
  // blank_title shows neither its title nor "Never".
  with_header.title = "";
  with_header.document_header = "  Header line \n";
  SearchResult blank_title = doc("b.md", "body", "   ");
  blank_title.document_header = "Never";
  const struct {
    SearchResult row;
    std::string passage;
  } cases[] = {
      {with_header, "h.md \u2014 Header line\nbody"},
      {blank_title, "b.md\nbody"},
      {doc("n.md", "body"), "n.md\nbody"},
      {doc("t.md", "body", " T "), "t.md \u2014 T\nbody"},
  };
  for (const auto& c : cases) EXPECT_EQ(passage(c.row), c.passage);

  // The body is trimmed first and then cut at 1500 characters, not bytes: 1499 "x" plus the
  // accented letter, which takes two bytes in UTF-8 and must not be split.
  const std::string long_body = "\n\n" + std::string(1499, 'x') + "\u00e9tail";
  EXPECT_EQ(passage(doc("l.md", long_body)), "l.md\n" + std::string(1499, 'x') + "\u00e9");
}

TEST_F(DocJudge, TheQueryIsCutInTheStateOnly) {
  server.script("/v1/tarmelion", {answers({0.5, 0.5})});
  // The cut falls at 4000 characters: 3999 "q" plus one three-byte character stay and "zz" goes.
  // The substring length below counts bytes: 10 for "Question: ", 3999, 3 and 2 newlines.
  const std::string query = std::string(3999, 'q') + "\u4e2dzz";
  apply_doc_decision_judge(docs(2), query, judge.get());
  const Json body = server.requests("/v1/tarmelion")[0].json();
  EXPECT_EQ(body["state"].get<std::string>().substr(0, 10 + 3999 + 3 + 2),
            "Question: " + std::string(3999, 'q') + "\u4e2d\n\n");
  // The question text carries no copy of the query, so a long query adds to the request once and
  // not once per passage.
  EXPECT_EQ(body["questions"]["q0"]["instructions"].get<std::string>().find("qqq"), std::string::npos);
}

}  // namespace
}  // namespace kavri::local_search::doc_decision_judge
