/*
 * Checks that a page of search results is reordered by per-file probabilities fetched from a model
 * endpoint, using a scripted local server and a temporary repository. A test fills the probability
 * map, builds rows and calls the judge, while the server handler cuts the file path out of each
 * question and answers from the map. The test then compares the returned rows, the diagnostics
 * JSON and the recorded requests. Server, map and failure counter keep their state between runs
 * inside one test, so a later run has to allow for the requests of an earlier one.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/code_decision_judge/code_decision_judge.h"
#include "kavri/rt/log.h"
#include "model_endpoint_server.h"
#include "test_files.h"

namespace kavri::local_search::code_decision_judge {
namespace {

namespace fs = std::filesystem;
using test_support::make_json;
using test_support::ModelEndpointServer;
using test_support::RecordedRequest;
using test_support::ScriptedResponse;
using test_support::TempTree;
using Json = nlohmann::ordered_json;

// `line` serves as both start and end, so a row covers one line. Giving two rows of one file
// different lines lets a test tell them apart after reordering.
SearchResult row(const std::string& path, double score, std::int64_t line = 1) {
  return SearchResult(-1, path, "text of " + path, std::nullopt, std::nullopt, line, line, score);
}

std::vector<std::string> files_of(const std::vector<SearchResult>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.file_path);
  return out;
}

// Stands in for the evidence windows of the page reorder: the whole file as one
// window under its bracketed header (nothing for a blank file).
std::vector<std::string> whole_file_window(const fs::path& file_abs, const std::string& display,
                                           const std::vector<std::string>&, int max_windows) {
  const std::string text = test_support::read_all(file_abs.string());
  if (max_windows <= 0 || text.find_first_not_of(" \n\t") == std::string::npos) return {};
  // The first line has the bracketed form that the judge strips: the question text expected in the
  // reorder test ends with the bare file body.
  return {"[" + display + "]\n" + text};
}

// googletest builds a new fixture for each test, so the map, the counter and the recorded requests
// start out empty every time.
class CodeJudge : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Settings s;
    s.decision_url = server.base_url();
    // The surrounding spaces are deliberate input: the request must carry the trimmed name, while
    // the diagnostics report the setting unchanged.
    s.decision_model = " judge ";
    judge = clients::Clients::from_settings(s);
    // Each file's probability comes from `probability` by path; unknown files 0.3.
    server.on("/v1/tarmelion", [this](const RecordedRequest& req) {
      Json answers = Json::object();
      const Json body = req.json();
      for (const auto& [key, q] : body["questions"].items()) {
        const std::string text = q["instructions"];
        // The path is the text between the first two backticks. In "Candidate file `src/b.py`" the
        // first backtick is at index 15, so `open` is 16, the closing one is at 24, and the path
        // is 8 characters long.
        const std::size_t open = text.find('`') + 1;
        const std::string path = text.substr(open, text.find('`', open) - open);
        const auto it = probability.find(path);
        answers[key] = {{"noul", it == probability.end() ? 0.3 : it->second}};
      }
      // The counter moves only while `fail_call` is set, and it counts from 1. Just the request
      // whose number matches gets status 400; the ones after it are answered again.
      if (fail_call && ++calls == *fail_call) return make_json({{"error", "x"}}, 400);
      return make_json({{"answers", answers}});
    });
  }
  // An empty `text` means a stub function named after the file, so "src/b.py" gets `def b()`. A
  // blank file therefore has to be written with whitespace, not with an empty string.
  std::string file(const std::string& rel, const std::string& text = "") {
    return repo.write(rel, text.empty() ? "def " + fs::path(rel).stem().string() + "():\n    return 1\n" : text);
  }
  // Scores fall by 0.01 per position from 1.0, so the third row gets 0.98. The admission test
  // relies on these values.
  std::vector<SearchResult> page(const std::vector<std::string>& paths) {
    std::vector<SearchResult> rows;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // A file that is already there keeps its contents, so a test may write special text before
      // building the page.
      if (!fs::exists(repo.path(paths[i]))) file(paths[i]);
      rows.push_back(row(paths[i], 1.0 - 0.01 * static_cast<double>(i)));
    }
    return rows;
  }
  // Installs the whole-file windows in place of the judge's own. The default query is classed as
  // "navigation"; the queries with a line break in these tests are classed as "fix_site".
  std::pair<std::vector<SearchResult>, Json> run(const std::vector<SearchResult>& rows,
                                                 std::vector<std::string> candidates = {},
                                                 const std::string& query = "where is load_config defined") {
    CodeDecisionJudgeOptions options;
    options.candidates = std::move(candidates);
    options.keyword_evidence_windows = whole_file_window;
    return apply_code_decision_judge(rows, query, repo.root(), judge.get(), options);
  }
  // `request` is an index into all recorded requests of the test, and `at` throws if there is no
  // such request. Ordered JSON keeps the keys in the order they were sent.
  std::vector<std::string> asked_keys(std::size_t request = 0) {
    std::vector<std::string> keys;
    const Json body = server.requests("/v1/tarmelion").at(request).json();
    for (const auto& [k, v] : body["questions"].items()) keys.push_back(k);
    return keys;
  }

  ModelEndpointServer server;
  TempTree repo{"kavri-judge"};
  // Declared after `server`, so it is destroyed first, while the endpoint it points to still
  // exists.
  std::shared_ptr<clients::Clients> judge;
  std::map<std::string, double> probability;
  // Number of the request to fail, counted from 1; unset means that every request is answered.
  std::optional<int> fail_call;
  int calls = 0;
};

TEST_F(CodeJudge, StopsBeforeAnyCallWithTheRecordedReason) {
  const auto rows = page({"src/a.py", "src/b.py"});
  // Clients without a decision endpoint must give the same result as a null pointer: disabled,
  // with no reason recorded.
  clients::Clients unconfigured;
  EXPECT_EQ(apply_code_decision_judge(rows, "q", repo.root(), &unconfigured).second, (Json{{"enabled", false}}));
  EXPECT_EQ(apply_code_decision_judge(rows, "q", repo.root(), nullptr).second, (Json{{"enabled", false}}));

  const auto [kept, no_root] = apply_code_decision_judge(rows, "q", std::nullopt, judge.get());
  EXPECT_EQ(files_of(kept), files_of(rows));
  EXPECT_EQ(no_root, (Json{{"enabled", true}, {"fired", false}, {"reason", "no_query_root"}, {"question", "navigation"}}));

  CodeDecisionJudgeOptions passed;
  // A deadline of zero seconds has run out by the time the judge looks at it. The question kind is
  // still reported, so it is chosen before the judge gives up.
  passed.deadline_s = rt::deadline::Deadline::after(0);
  passed.keyword_evidence_windows = whole_file_window;
  EXPECT_EQ(apply_code_decision_judge(rows, "line one\nline two", repo.root(), judge.get(), passed).second,
            (Json{{"enabled", true}, {"fired", false}, {"reason", "deadline_exhausted"}, {"question", "fix_site"}}));

  // Only blank and missing page files: nothing to ask.
  file("src/blank.py", "  \n\n");
  // A readable candidate does not help: without a readable page file there is nothing to compare
  // it with, and no call is made.
  file("src/real.py");
  EXPECT_EQ(run({row("src/blank.py", 1.0), row("src/missing.py", 0.9)}, {"src/real.py"}).second["reason"],
            "no_readable_files");
  // Placed last so that it covers each of the calls above.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(CodeJudge, ReordersFilesByProbabilityKeepingEachFilesRowsTogether) {
  file("src/a.py");
  file("src/b.py");
  file("src/c.py");
  const std::vector<SearchResult> rows{row("src/a.py", 0.9, 1), row("src/b.py", 0.8), row("src/a.py", 0.7, 9),
                                       row("src/c.py", 0.6)};
  // a and c tie at 0.9. The tie is settled by page order, which puts a first.
  probability = {{"src/a.py", 0.9}, {"src/b.py", 0.2}, {"src/c.py", 0.9}};
  const auto [out, diag] = run(rows);
  EXPECT_EQ(files_of(out), (std::vector<std::string>{"src/a.py", "src/a.py", "src/c.py", "src/b.py"}));
  EXPECT_EQ(out[1].start_line, 9);
  EXPECT_EQ(diag["fired"], true);
  EXPECT_EQ(diag["reason"], "reordered");
  EXPECT_EQ(diag["model"], " judge ");
  // Ordered JSON objects compare entry by entry, so the scores must also be listed in the final
  // file order, not just hold the right values.
  EXPECT_EQ(diag["scores"], (Json{{"src/a.py", 0.9}, {"src/c.py", 0.9}, {"src/b.py", 0.2}}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : diag.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "fired", "reason", "question", "latency_ms", "model", "scores"}));

  const auto sent = server.requests("/v1/tarmelion");
  ASSERT_EQ(sent.size(), 1u);
  const Json body = sent[0].json();
  EXPECT_EQ(body["model"], "judge");
  EXPECT_EQ(body["state"], "Question about this repository:\nwhere is load_config defined");
  // Keys number the page files from zero, so f1 is src/b.py. Its excerpt arrives without the
  // bracketed header line.
  EXPECT_EQ(body["questions"]["f1"]["instructions"],
            "Candidate file `src/b.py` (excerpts below). Would a developer answering the question need to read "
            "this file, because it implements, defines, configures or documents part of what the question asks "
            "about? Answer no for files that only share words with the question.\n\ndef b():\n    return 1\n");

  // Already descending: unchanged order, but rows still grouped by file.
  probability = {{"src/a.py", 0.9}, {"src/b.py", 0.5}, {"src/c.py", 0.1}};
  const auto [same, same_diag] = run(rows, {}, "Traceback:\n  load_config failed");
  EXPECT_EQ(files_of(same), (std::vector<std::string>{"src/a.py", "src/a.py", "src/b.py", "src/c.py"}));
  EXPECT_EQ(same_diag["reason"], "order_unchanged");
  EXPECT_EQ(same_diag["question"], "fix_site");
  // The first run of this test already recorded a request, so the second one is taken from the
  // back.
  const Json fix = server.requests("/v1/tarmelion").back().json();
  EXPECT_EQ(fix["state"], "GitHub issue:\nTraceback:\n  load_config failed");
  // `rfind` with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(fix["questions"]["f0"]["instructions"].get<std::string>().rfind(
                "Candidate file `src/a.py` (excerpts below). Must this file be edited", 0),
            0u);
}

TEST_F(CodeJudge, AsksTheFirstTwentyFilesAndTwentyNewCandidatesOnce) {
  std::vector<std::string> paths;
  for (int i = 0; i < 25; ++i) paths.push_back("src/p" + std::to_string(i) + ".py");
  auto rows = page(paths);
  file("src/p3.py", "\n \n");  // blank: no question, but its key number is used
  // src/p23.py is on the page already and src/c0.py is listed twice, so neither the first entry
  // nor the repeat may take a slot. That leaves c0 to c20, 21 distinct files for 20 places, and
  // c20 misses out.
  std::vector<std::string> candidates{"src/p23.py", "src/c0.py", "src/c0.py"};
  for (int i = 1; i <= 20; ++i) candidates.push_back("src/c" + std::to_string(i) + ".py");
  for (int i = 0; i <= 20; ++i) file("src/c" + std::to_string(i) + ".py");
  const auto [out, diag] = run(rows, candidates);

  const auto keys = asked_keys();
  // Twenty page files less the blank one, plus twenty candidates.
  EXPECT_EQ(keys.size(), 19u + 20u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "f3"), 0);
  EXPECT_EQ(keys[2], "f2");
  EXPECT_EQ(keys[3], "f4");
  // Candidate numbers go on from 20 even though f3 was not asked, so the last of twenty is f39.
  EXPECT_EQ(keys.back(), "f39");
  const std::string body = server.requests("/v1/tarmelion")[0].body;
  // A page file beyond the first twenty is not asked about, not even when it is also offered as a
  // candidate.
  EXPECT_EQ(body.find("src/p23.py"), std::string::npos);
  EXPECT_EQ(body.find("src/c20.py"), std::string::npos);
  EXPECT_NE(body.find("src/c19.py"), std::string::npos);
  EXPECT_EQ(diag["candidates_judged"], 20);
  EXPECT_EQ(diag["admitted_files"], Json::array());  // 0.3 everywhere: nothing clears 0.5

  // The blank file has no probability: it sorts last in the window, ahead of the
  // unjudged files 20..24, which keep their page order.
  std::vector<std::string> expected;
  // Each judged file scores 0.3, so the ties leave them in page order.
  for (int i = 0; i < 20; ++i) {
    if (i != 3) expected.push_back(paths[static_cast<std::size_t>(i)]);
  }
  expected.push_back("src/p3.py");
  for (int i = 20; i < 25; ++i) expected.push_back(paths[static_cast<std::size_t>(i)]);
  EXPECT_EQ(files_of(out), expected);
  // An unasked file is left out of the scores; it is not reported as zero.
  EXPECT_FALSE(diag["scores"].contains("src/p3.py"));
}

TEST_F(CodeJudge, AdmitsACandidateThatBeatsTheWeakestPageFileByTheMargin) {
  const auto rows = page({"src/a.py", "src/b.py", "src/c.py"});
  file("src/new.py");
  // The weakest page file is b at 0.6. The candidate at 0.9 leads it by 0.3, takes its place, and
  // is then sorted between a at 0.95 and c at 0.8.
  probability = {{"src/a.py", 0.95}, {"src/b.py", 0.6}, {"src/c.py", 0.8}, {"src/new.py", 0.9}};
  const auto [out, diag] = run(rows, {"src/new.py"});
  EXPECT_EQ(files_of(out), (std::vector<std::string>{"src/a.py", "src/new.py", "src/c.py"}));
  const SearchResult& entrant = out[1];
  // The page scores are 1.0, 0.99 and 0.98. The entrant gets a millionth less than the lowest of
  // them, which belongs to c, and not the 0.99 of the file it replaced.
  EXPECT_DOUBLE_EQ(entrant.score, 0.98 - 0.000001);
  // The probability itself travels in the rerank fields, apart from the page score.
  EXPECT_EQ(entrant.rerank_score, 0.9);
  EXPECT_EQ(entrant.rerank_norm, 0.9);
  EXPECT_EQ(entrant.start_line, 1);
  // Braces around a single string build a one-element array here, not a plain string.
  EXPECT_EQ(diag["admitted_files"], (Json{"src/new.py"}));
  EXPECT_EQ(diag["candidates_judged"], 1);
  EXPECT_EQ(diag["scores"], (Json{{"src/a.py", 0.95}, {"src/new.py", 0.9}, {"src/c.py", 0.8}}));

  // 0.9 against 0.75 is a lead of only 0.15 and fails. 0.5 against 0.1 passes, so the floor of 0.5
  // is inclusive. 0.49 against 0.0 leads by enough but stays under the floor.
  const struct {
    double weakest;
    double candidate;
    bool admitted;
  } cases[] = {{0.75, 0.9, false}, {0.1, 0.5, true}, {0.0, 0.49, false}};
  for (const auto& c : cases) {
    // The other two files are held at 0.95 so that b is the weakest in each case.
    probability = {{"src/a.py", 0.95}, {"src/b.py", c.weakest}, {"src/c.py", 0.95}, {"src/new.py", c.candidate}};
    const auto [o, d] = run(rows, {"src/new.py"});
    EXPECT_EQ(d["admitted_files"].size(), c.admitted ? 1u : 0u) << c.weakest << " " << c.candidate;
    // Admission swaps one file for another, so the page keeps its size either way.
    EXPECT_EQ(o.size(), 3u);
  }
}

TEST_F(CodeJudge, VictimChoiceAndUnbuildableEntrants) {
  const auto rows = page({"src/a.py", "src/b.py", "src/c.py", "src/d.py"});
  // One line of some 30,000 characters, given the highest probability below, so that passing it
  // over cannot be put down to its score.
  file("vendor/app.js", "var a='" + std::string(30000, 'x') + "';\n");
  file("src/good.py");
  // b and d tie lowest: the later one (d) leaves first; the minified candidate
  // cannot be seated and is passed over.
  probability = {{"src/a.py", 0.9}, {"src/b.py", 0.1}, {"src/c.py", 0.9}, {"src/d.py", 0.1},
                 {"vendor/app.js", 0.99}, {"src/good.py", 0.8}};
  const auto [out, diag] = run(rows, {"vendor/app.js", "src/good.py"});
  // d has made room for good.js's rival, src/good.py, at 0.8; b stays because no further candidate
  // can be seated.
  EXPECT_EQ(files_of(out), (std::vector<std::string>{"src/a.py", "src/c.py", "src/good.py", "src/b.py"}));
  EXPECT_EQ(diag["admitted_files"], (Json{"src/good.py"}));
  // Counts the candidates that got an answer, whether or not they could be seated.
  EXPECT_EQ(diag["candidates_judged"], 2);
  EXPECT_FALSE(diag["scores"].contains("src/d.py"));
  EXPECT_FALSE(diag["scores"].contains("vendor/app.js"));
}

TEST_F(CodeJudge, FailedCallsKeepThePageOrOnlyTheCandidates) {
  const auto rows = page({"src/a.py", "src/b.py"});
  file("src/new.py");
  // b outscores a, so an answered call would swap them; keeping the page order therefore proves
  // that the failure was respected.
  probability = {{"src/a.py", 0.1}, {"src/b.py", 0.9}, {"src/new.py", 0.9}};
  fail_call = 1;
  rt::log::CaptureSink logs;
  const auto [kept, diag] = run(rows, {"src/new.py"});
  EXPECT_EQ(files_of(kept), files_of(rows));
  EXPECT_EQ(diag, (Json{{"enabled", true}, {"fired", false}, {"reason", "api_error"}, {"question", "navigation"},
                        {"error", "HttpStatusError"}}));
  EXPECT_NE(logs.lines().back().find("Code decision judge failed; page order kept"), std::string::npos);

  // Page and candidate questions too large to travel together: the page call
  // answers, the candidate call fails, and only the candidates are lost.
  const std::string big = "x = '" + std::string(30000, '7') + "'\n";
  file("src/a.py", big);
  file("src/new.py", big);
  // The first run left the counter at 1. Without this reset the page call would become number 2
  // and fail instead of the candidate call.
  calls = 0;
  fail_call = 2;
  const auto [out, split] = run(rows, {"src/new.py"});
  // One request from the first run, then one for the page and one for the candidates.
  EXPECT_EQ(server.requests("/v1/tarmelion").size(), 3u);
  EXPECT_EQ(files_of(out), (std::vector<std::string>{"src/b.py", "src/a.py"}));
  EXPECT_EQ(split["split"], "over_budget");
  // The page went out in a single batch, and in that case the key is absent.
  EXPECT_FALSE(split.contains("page_batches"));
  EXPECT_EQ(split["candidates_dropped"], "api_error:HttpStatusError");
  EXPECT_EQ(split["candidates_judged"], 0);
  EXPECT_EQ(split["admitted_files"], Json::array());
  EXPECT_EQ(split["reason"], "reordered");
  EXPECT_NE(logs.lines().back().find("Code decision judge failed on candidates; page answers kept"),
            std::string::npos);
}

TEST_F(CodeJudge, OversizedQuestionsAreDroppedNeverShortened) {
  // Over the 56,000 token budget even on its own, so splitting the questions cannot make room for
  // it.
  const std::string huge = "x = '" + std::string(57000, '7') + "'\n";
  const auto rows = page({"src/a.py", "src/b.py"});
  file("src/a.py", huge);
  file("src/new.py", huge);
  probability = {{"src/b.py", 0.2}, {"src/new.py", 0.99}};
  const auto [out, diag] = run(rows, {"src/new.py"});
  // f0 was dropped and the remaining question keeps its number, so keys still match page
  // positions.
  EXPECT_EQ(asked_keys(), (std::vector<std::string>{"f1"}));
  EXPECT_EQ(diag["split"], "over_budget");
  EXPECT_EQ(diag["page_questions_dropped"], 1);
  EXPECT_EQ(diag["candidates_dropped"], "over_budget");
  EXPECT_EQ(diag["candidates_judged"], 0);
  // The file without a probability goes after b, even though b scored just 0.2.
  EXPECT_EQ(files_of(out), (std::vector<std::string>{"src/b.py", "src/a.py"}));

  // Now no page question fits, so the judge gives up before sending anything.
  file("src/b.py", huge);
  // The run above has already sent a request, so the count is compared with this value and not
  // with zero.
  const std::size_t before = server.request_count();
  const auto [kept, none] = run(rows, {"src/new.py"});
  EXPECT_EQ(none["reason"], "page_payload_over_budget");
  EXPECT_EQ(files_of(kept), files_of(rows));
  EXPECT_EQ(server.request_count(), before);
}

TEST(CodeJudgeHelpers, DisplayPathAndFileBody) {
  EXPECT_EQ(detail::display_path("src/x.py", "/repo"), "src/x.py");
  EXPECT_EQ(detail::display_path("/repo/src/x.py", "/repo"), "src/x.py");
  // An absolute path outside the root is kept whole.
  EXPECT_EQ(detail::display_path("/elsewhere/x.py", "/repo"), "/elsewhere/x.py");
  const KeywordEvidenceWindows windows = [](const fs::path&, const std::string& d, const std::vector<std::string>&,
                                            int n) {
    EXPECT_EQ(n, WINDOWS_PER_FILE);
    // The middle window has no header, which shows that the first line is removed only when it is
    // the bracketed one.
    return std::vector<std::string>{"[" + d + "]\nline 1", "no header", "[" + d + "]\nline 9\nline 10"};
  };
  EXPECT_EQ(detail::file_body("/r/x.py", "x.py", {}, windows), "line 1\n...\nno header\n...\nline 9\nline 10");
  // A null function gives an empty body here; this helper does not fall back to the reorder
  // windows.
  EXPECT_EQ(detail::file_body("/r/x.py", "x.py", {}, nullptr), "");
}

// Without a windows seam of its own the judge reads the page reorder's whole-file
// evidence windows: the file's text reaches the question.
TEST_F(CodeJudge, DefaultExcerptsAreTheReorderWindowsOfTheFile) {
  file("src/loader.py", "def load_config(path):\n    return open(path).read()\n");
  file("src/other.py");
  probability = {{"src/loader.py", 0.9}, {"src/other.py", 0.1}};
  // Called directly because `run` would install the stub windows.
  const auto [out, diag] =
      apply_code_decision_judge({row("src/other.py", 0.9), row("src/loader.py", 0.8)}, "where is load_config defined",
                                repo.root(), judge.get());
  EXPECT_EQ(files_of(out), (std::vector<std::string>{"src/loader.py", "src/other.py"}));
  EXPECT_EQ(diag["reason"], "reordered");
  const auto sent = server.requests("/v1/tarmelion");
  ASSERT_EQ(sent.size(), 1u);
  // This text is in the file but not in the row, whose content is just "text of" and the path.
  EXPECT_NE(sent[0].json()["questions"]["f1"]["instructions"].get<std::string>().find("return open(path).read()"),
            std::string::npos);
}

}  // namespace
}  // namespace kavri::local_search::code_decision_judge
