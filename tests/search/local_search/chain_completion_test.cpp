// Reasoning-chain completion over a real tree: entity spans searched with real
// ripgrep through the root's LocalFsSource, windowed and fused by the late lanes'
// fusion; the decision judge is scripted per call so each test states what the
// judge believes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "derived_store_fixture.h"
#include "kavri/config/settings.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"
#include "kavri/scan/rg_status.h"
#include "kavri/search/local_search/chain_completion.h"
#include "kavri/search/local_search/search/driver.h"
#include "kavri/search/local_search/search/pipeline.h"
#include "kavri/search/local_search/search/round_chain_completion.h"
#include "kavri/search/local_search/search/search.h"
#include "model_endpoint_server.h"
#include "test_files.h"

namespace kavri::local_search::chain_completion {
namespace {

using Json = nlohmann::ordered_json;
using Rows = std::vector<SearchResult>;
using Strings = std::vector<std::string>;

// A judge that answers each call through a script and records what it was asked.
class ScriptedJudge : public clients::Clients {
 public:
  using Script = std::function<api_client::DecisionProbabilities(const std::string& state,
                                                                 const api_client::DecisionQuestions& questions)>;
  ScriptedJudge(std::shared_ptr<const config::Settings> settings, Script script)
      : Clients(std::move(settings)), script_(std::move(script)) {}
  // The call is recorded before the script runs, so a script that throws still leaves its state
  // and questions in the lists. The deadline and the optional integer are ignored; a test that
  // needs time to pass sleeps inside its script.
  api_client::DecisionProbabilities decide(const std::string& state, const api_client::DecisionQuestions& questions,
                                           rt::deadline::Deadline, std::optional<int>) override {
    states.push_back(state);
    asked.push_back(questions);
    return script_(state, questions);
  }
  Strings states;
  std::vector<api_client::DecisionQuestions> asked;

 private:
  Script script_;
};

// A judge counts as configured once the URL and model are set. The address is never contacted
// through ScriptedJudge, because decide() is overridden. Passing false leaves both fields at their
// defaults.
std::shared_ptr<const config::Settings> judge_settings(bool configured = true) {
  auto s = std::make_shared<config::Settings>();
  if (configured) {
    s->decision_url = "http://127.0.0.1:9";
    s->decision_model = "judge";
  }
  return s;
}

// Reduces each row to its base name in page order and keeps duplicates, so a comparison checks
// both the order and the number of rows.
Strings paths(const Rows& rows) {
  Strings out;
  for (const auto& r : rows) out.push_back(std::filesystem::path(r.file_path).filename().string());
  return out;
}

// Lists one reason per round, so its length also tells how many rounds ran.
Strings reasons(const Json& record) {
  Strings out;
  for (const auto& round : record["rounds"]) out.push_back(round["reason"].get<std::string>());
  return out;
}

// Call A: p_entity(span); call B: the visible rows' probabilities, then pool_p for
// every candidate.
struct Beliefs {
  // By default no entity is believed missing, which ends a round after its first judge call.
  std::function<double(const std::string& entity)> entity = [](const std::string&) { return 0.0; };
  std::vector<double> visible;
  double pool_p = 0.0;
};

// Turns beliefs into a judge script. The call number counts judge calls, not rounds: a round that
// gets as far as judging passages uses two. The counter sits behind a shared_ptr so that copies of
// the returned function go on counting together.
ScriptedJudge::Script scripted(std::function<Beliefs(int call)> beliefs_of_call) {
  auto call = std::make_shared<int>(0);
  return [beliefs_of_call, call](const std::string&, const api_client::DecisionQuestions& questions) {
    const Beliefs b = beliefs_of_call((*call)++);
    api_client::DecisionProbabilities out;
    for (std::size_t i = 0; i < questions.size(); ++i) {
      const auto& [key, text] = questions[i];
      // Keys starting with 'e' ask about an entity; the others ask about a passage and are
      // answered by position.
      if (key.front() == 'e') {
        // The entity is the text between the first pair of double quotes in the question, so the
        // name must be the first quoted text there.
        const auto open = text.find('"');
        out.emplace_back(key, b.entity(text.substr(open + 1, text.find('"', open + 1) - open - 1)));
      } else {
        // Visible rows come first in the window. With six values in visible, questions 0 to 5 take
        // those and question 6, the first candidate, takes pool_p. An empty visible gives pool_p
        // to every passage.
        out.emplace_back(key, i < b.visible.size() ? b.visible[i] : b.pool_p);
      }
    }
    return out;
  };
}

TEST(ChainPageEntities, CapitalisedSpansAndTheirPartsOncePerKeyUnlessTheQueryNamesThem) {
  const struct {
    std::string query;
    Strings texts;
    Strings spans;
  } cases[] = {
      // The span and its pieces around a lowercase connector; a piece the folded
      // query contains anywhere (even inside "parisian") is dropped.
      {"Which parisian visitors?", {"Visitors love the Museum in Paris every spring."}, {"Museum in Paris", "Museum"}},
      {"Who visits?", {"Visitors love the Museum in Paris every spring."}, {"Paris", "Museum in Paris", "Museum"}},
      // No split at a capitalised connector or one without white space on both sides.
      {"Who visits?", {"Visitors love the Museum In Paris every spring."}, {"Museum In Paris"}},
      {"Who visits?", {"Visitors love the Museum-in Paris every spring."}, {"Paris", "Museum-in Paris"}},
      // One span per case-folded key, the form met first; edge punctuation stripped,
      // parts under three characters dropped.
      {"Who?", {"Zephyr Lab published.", "ZEPHYR LAB published."}, {"Zephyr Lab", "ZEPHYR"}},
      {"Who?", {"Agents of 3M and eBay met Li in 東京 and Ox near Oslo."}, {"Oslo", "Agents"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.texts.front());
    Rows rows;
    for (const auto& text : c.texts) rows.emplace_back(-1, "a.md", text, std::nullopt, std::nullopt, 1, 1, 1.0);
    // The comparison is ordered, so the cases fix the order in which spans are returned as well as
    // which ones survive.
    EXPECT_EQ(detail::page_entities(c.query, rows), c.spans);
  }
}

class ChainCompletionTest : public test_support::TempHomeTest {
 protected:
  ChainCompletionTest() : TempHomeTest("kavri-chain-completion") {}

  // Builds a two-step chain: seed.md names Coronado Naval Base, hop2.md shares that name and adds
  // Basic Underwater Demolition, and bud.md shares the latter. The source is created last, over
  // the finished tree.
  void SetUp() override {
    TempHomeTest::SetUp();
    root_ = tmp_ + "/proj";
    write("seed.md", "Admiral Kane trained at Coronado Naval Base in 1990.\n");
    // The fillers hold no capitalised names, so they add no entities and the names on a page come
    // from the rows a test chooses.
    for (int i = 1; i < 8; ++i) write(filler(i), "plain notes without names, page " + std::to_string(i) + ".\n");
    write("hop2.md", "Intro line.\nThe Coronado Naval Base hosts the Basic Underwater Demolition school.\n");
    write("bud.md", "Basic Underwater Demolition training lasts six months.\n");
    search::LocalFsSourceArgs a;
    a.path = root_;
    a.rg_path = root_;
    source_ = std::make_unique<search::LocalFsSource>(std::move(a));
  }

  static std::string filler(int i) { return "filler" + std::to_string(i) + ".md"; }
  // Writes the file and remembers its text, so that row() can build a result that agrees with what
  // ripgrep finds on disk.
  void write(const std::string& rel, const std::string& text) {
    test_support::write_file(root_ + "/" + rel, text);
    texts_[rel] = text;
  }

  // Needs a file made through write(): at() throws for a name that was never recorded. The text is
  // stripped, so the trailing newline is not part of the row.
  SearchResult row(const std::string& rel) {
    // Rows name their files by display path, relative to the searched root.
    SearchResult r(-1, rel, rt::text::strip(texts_.at(rel)), std::nullopt, std::nullopt, 1, 1, 1.0);
    // Equal scores keep the weak-tail gate from rejecting a page unless a test lowers one row on
    // purpose.
    r.fused_score = 1.0;
    return r;
  }
  // seed.md then fillers 1..n-1.
  Rows page(int n) {
    // page(6), for example, is seed.md followed by filler1.md to filler5.md. SetUp writes seven
    // fillers, so n may be at most 8.
    Rows rows{row("seed.md")};
    for (int i = 1; i < n; ++i) rows.push_back(row(filler(i)));
    return rows;
  }

  // Runs the completion with the real search source and the real fusion; only the judge varies.
  // Without deadline_s the run has no time limit of its own.
  std::pair<Rows, Json> run(const Rows& rows, clients::Clients* judge, std::int64_t top_k,
                            std::optional<double> deadline_s = std::nullopt) {
    const config::Config config;
    // The lambda refers to the local config, which is enough because the completion is finished
    // before this function returns.
    const ChainFusion fuse = [&config](const std::string& q, const std::vector<CandidateChunk>& chunks,
                                       const std::string& target) {
      return search::fuse_evidence_state_candidates(q, chunks, target, config);
    };
    return complete_reasoning_chain(QUERY, rows, search::chain_completion_source(*source_), fuse, judge, top_k, deadline_s);
  }

  // The question names Admiral Kane, so that span of seed.md is dropped and Coronado Naval Base is
  // the one entity left to judge on the starting page.
  static constexpr const char* QUERY = "Where was Admiral Kane trained for the SEALs?";
  std::string root_;
  std::map<std::string, std::string> texts_;
  std::unique_ptr<search::LocalFsSource> source_;
};

TEST_F(ChainCompletionTest, WithoutAConfiguredJudgeNothingIsAsked) {
  const Rows rows = page(6);
  clients::Clients bare;
  ScriptedJudge unconfigured(judge_settings(false), scripted([](int) { return Beliefs{}; }));
  // Three ways to have no judge: no clients at all, clients built without settings, and clients
  // whose settings lack the decision URL and model.
  for (clients::Clients* c : {static_cast<clients::Clients*>(nullptr), &bare,
                              static_cast<clients::Clients*>(&unconfigured)}) {
    const auto [out, record] = run(rows, c, 6);
    EXPECT_EQ(paths(out), paths(rows));
    // The whole record is compared, so no swap count, reason or round list may appear when the
    // stage is off.
    EXPECT_EQ(record, (Json{{"enabled", false}}));
  }
  EXPECT_TRUE(unconfigured.asked.empty());
}

// Round 1 believes the base is the missing hop and rows 4 and 5 the least needed;
// later rounds believe no entity is missing.
Beliefs base_is_missing(int call) {
  Beliefs b;
  // Calls 0 and 1 are round 1's entity and passage questions. Call 2 opens round 2, where each
  // entity gets 0.0 and the run stops.
  if (call < 2) b.entity = [](const std::string& e) { return e == "Coronado Naval Base" ? 0.9 : 0.0; };
  // Rows 4 and 5, counted from zero, tie at 0.1, so the displaced row also shows how a tie is
  // settled.
  b.visible = {0.9, 0.9, 0.9, 0.2, 0.1, 0.1};
  b.pool_p = 0.8;
  return b;
}

TEST_F(ChainCompletionTest, OneJudgedSwapPerRoundAndTheOverflowStaysBehind) {
  // The overflow row shows hop2.md: its file is no page file, so hop2.md can still
  // enter the visible page.
  Rows rows = page(6);
  // The page now has seven rows while top_k is 6, which puts this last row outside the visible
  // part.
  rows.push_back(row("hop2.md"));
  ScriptedJudge judge(judge_settings(), scripted(base_is_missing));
  const auto [out, record] = run(rows, &judge, 6);
  EXPECT_EQ(paths(out), (Strings{"seed.md", "filler1.md", "filler2.md", "filler3.md", "hop2.md", "filler5.md",
                                 "hop2.md"}));
  // The overflow row keeps its own content: the swap put a second hop2.md row on the page and did
  // not move this one.
  EXPECT_EQ(out.back().content, rows.back().content);
  EXPECT_EQ(record["enabled"], true);
  EXPECT_EQ(record["swaps"], 1);
  EXPECT_EQ(reasons(record), (Strings{"swapped", "no_missing_hop"}));
  EXPECT_EQ(record["reason"], "no_missing_hop");

  Json first = record["rounds"][0];
  ASSERT_TRUE(first["latency_ms"].is_number());
  // The latency differs from run to run, so it is checked for type and then removed before the
  // exact comparison.
  first.erase("latency_ms");
  // The entity counts 2 files, seed.md and hop2.md, but only hop2.md is off the visible page,
  // hence 1 candidate. Its 0.8 beats the weakest 0.1, and filler4.md at index 4 goes, reported as
  // position 5 because positions start at one. The "entities" value is copied from the record, so
  // this comparison does not check it.
  const Json expected_first = {
      {"swapped", true},
      {"reason", "swapped"},
      {"entities", first["entities"]},
      {"judged_entities", 1},
      {"chosen_entities", Json::array({Json{{"entity", "Coronado Naval Base"}, {"p", 0.9}, {"files", 2}}})},
      {"candidates", 1},
      {"best_candidate_p", 0.8},
      {"weakest_row_p", 0.1},
      {"inserted_file", "hop2.md"},
      {"displaced_file", "filler4.md"},
      {"position", 5}};
  EXPECT_EQ(first, expected_first);

  // Call A saw the visible passages only, marked [P<i>]; call B the window of the
  // six visible rows and the one candidate, marked [<i>].
  ASSERT_EQ(judge.asked.size(), 3u);
  // rfind with position 0 can only match at the start, so this requires the state to begin with
  // the question and the first passage.
  EXPECT_EQ(judge.states[0].rfind("Question: " + std::string(QUERY) + "\n\nPassages:\n[P0] ", 0), 0u);
  // The overflow row would have been [P6]; its absence shows that entities are judged from the six
  // visible rows.
  EXPECT_EQ(judge.states[0].find("[P6]"), std::string::npos);
  EXPECT_EQ(judge.asked[1].size(), 7u);
  EXPECT_NE(judge.states[1].find("\n\n[6] hop2.md\n"), std::string::npos);
  EXPECT_EQ(judge.asked[1][6].second,
            "Is passage [6] needed to answer the question or fulfil the request, i.e. it states a fact used "
            "directly or in some intermediate step of the reasoning (passages about intermediate entities count)?");
  // Round 2 reads the swapped page: the base is now on it twice, the demolition
  // school reachable through bud.md.
  EXPECT_EQ(record["rounds"][1]["judged_entities"], 1);
}

// Each case sets the beliefs so that a swap in the wrong place would show. With 6 rows and top_k
// 10, the first five hold the lowest value, 0.1, yet the sixth at 0.5 is displaced. With 7 rows
// and top_k 7, the 0.05 in the fourth row is protected, and of the two rows at 0.2 the earlier
// one, position 5, goes.
TEST_F(ChainCompletionTest, TheProtectedHeadFollowsTopK) {
  const struct {
    int rows;
    std::int64_t top_k;
    std::vector<double> visible;
    std::optional<std::int64_t> position;  // none: "page_too_short"
  } cases[] = {
      {5, 10, {}, std::nullopt},
      {6, 10, {0.1, 0.1, 0.1, 0.1, 0.1, 0.5}, 6},            // only the sixth row is unprotected
      {7, 7, {0.9, 0.9, 0.9, 0.05, 0.2, 0.3, 0.2}, 5},       // four rows protected; ties go to the head
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, top_k " << c.top_k);
    ScriptedJudge judge(judge_settings(), scripted([&c](int call) {
                          Beliefs b = base_is_missing(call);
                          // Only the row values change per case; the entity belief and the
                          // candidate's 0.8 stay as in base_is_missing.
                          b.visible = c.visible;
                          return b;
                        }));
    const auto [out, record] = run(page(c.rows), &judge, c.top_k);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(c.rows));
    // Five rows leave nothing to displace, so the stage reports this without opening a round or
    // asking the judge.
    if (!c.position) {
      EXPECT_EQ(record, (Json{{"enabled", true}, {"swaps", 0}, {"reason", "page_too_short"}, {"rounds", Json::array()}}));
      EXPECT_TRUE(judge.asked.empty());
      continue;
    }
    EXPECT_EQ(record["rounds"][0]["position"], *c.position);
    // The position starts at one and the vector at zero, hence the subtraction.
    EXPECT_EQ(paths(out)[static_cast<std::size_t>(*c.position - 1)], "hop2.md");
  }
}

TEST_F(ChainCompletionTest, RoundsThatCannotSwapKeepTheirPage) {
  // A row whose own evidence sits far below the page: the weak-tail gate drops it
  // from any page past the protected head.
  Rows gated = page(6);
  // The other rows keep a score of 1.0. Index 3 is a row the swap would keep, so the gate's
  // objection is not about the displaced row.
  gated[3].fused_score = 0.05;
  // The cases stop at successive checks. 0.29 is below the entity floor of 0.3, so no passage is
  // judged. 0.3 passes, but the candidate's 0.5 only equals the weakest row's 0.5. In the last
  // case 0.8 beats 0.1, and then the gate refuses the resulting page.
  const struct {
    const char* what;
    Rows rows;
    double entity_p;
    std::vector<double> visible;
    double pool_p;
    std::string reason;
  } cases[] = {
      {"no entity at the floor", page(6), 0.29, {}, 0.8, "no_missing_hop"},
      {"the floor is inclusive, a tie is no gain", page(6), 0.3, {0.9, 0.9, 0.9, 0.5, 0.5, 0.6}, 0.5,
       "page_rows_more_needed"},
      {"the gate drops a kept row", gated, 0.9, {0.9, 0.9, 0.9, 0.9, 0.9, 0.1}, 0.8, "terminal_tail_rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The beliefs are the same for each call, so a round that went on to swap would be followed by
    // another and the single expected reason would fail.
    ScriptedJudge judge(judge_settings(), scripted([&c](int) {
                          Beliefs b;
                          b.entity = [&c](const std::string& e) { return e == "Coronado Naval Base" ? c.entity_p : 0.0; };
                          b.visible = c.visible;
                          b.pool_p = c.pool_p;
                          return b;
                        }));
    const auto [out, record] = run(c.rows, &judge, 6);
    EXPECT_EQ(paths(out), paths(c.rows));
    EXPECT_EQ(record["swaps"], 0);
    EXPECT_EQ(reasons(record), (Strings{c.reason}));
    EXPECT_EQ(record["reason"], c.reason);
    // These values show that the round got past the entity floor at exactly 0.3 and stopped on the
    // 0.5 against 0.5 tie.
    if (c.reason == "page_rows_more_needed") {
      EXPECT_EQ(record["rounds"][0]["chosen_entities"][0]["p"], 0.3);
      EXPECT_EQ(record["rounds"][0]["best_candidate_p"], 0.5);
      EXPECT_EQ(record["rounds"][0]["weakest_row_p"], 0.5);
    }
  }
}

TEST_F(ChainCompletionTest, AnEntityIsReachableInOneToSixtyFilesBeyondThePage) {
  write("zephyr.md", "Zephyr Lab published its findings.\n");
  Rows rows = page(6);
  rows[0] = row("zephyr.md");
  // zephyr.md names the lab too, so the cases put the name in 1, 60 and 61 files. One file means
  // nothing lies beyond the page, and 61 is over the limit.
  const struct {
    int other_files;
    bool reachable;
  } cases[] = {{0, false}, {59, true}, {60, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other_files);
    // Each pass sets the directory to exactly other_files files, whatever the previous case left.
    // Removing a file that does not exist is not an error, so the first case needs no special
    // handling.
    for (int i = 0; i < 60; ++i) {
      const std::string name = root_ + "/z/" + std::to_string(i) + ".md";
      if (i < c.other_files) {
        test_support::write_file(name, "A note on the Zephyr Lab.\n");
      } else {
        std::filesystem::remove(name);
      }
    }
    // The default beliefs answer 0.0, so a reachable entity is asked about once and the round ends
    // as no_missing_hop. That reason therefore separates "asked and denied" from "never asked".
    ScriptedJudge judge(judge_settings(), scripted([](int) { return Beliefs{}; }));
    const auto [out, record] = run(rows, &judge, 6);
    EXPECT_EQ(record["reason"], c.reachable ? "no_missing_hop" : "no_reachable_entities");
    if (c.reachable) {
      ASSERT_EQ(judge.asked.size(), 1u);
      ASSERT_EQ(judge.asked[0].size(), 1u);
      EXPECT_NE(judge.asked[0][0].second.find("\"Zephyr Lab\""), std::string::npos);
    }
  }
}

// Ox Bay is in oxbay.md and both.md, 2 files; Zephyr Lab is in zephyr.md, both.md and zeph2.md, 3
// files. The belief is 0.9 for both, so the file count decides the order.
TEST_F(ChainCompletionTest, ThePoolHoldsOneRowPerFileRarerEntitiesServedFirst) {
  write("zephyr.md", "Zephyr Lab published.\n");
  write("oxbay.md", "We met Ox Bay near the pier.\n");
  write("both.md", "Zephyr Lab moved to Ox Bay in 2001.\n");
  write("zeph2.md", "Zephyr Lab funding doubled.\n");
  Rows rows = page(6);
  rows[0] = row("zephyr.md");
  rows[1] = row("oxbay.md");
  ScriptedJudge judge(judge_settings(), scripted([](int) {
                        Beliefs b;
                        b.entity = [](const std::string&) { return 0.9; };
                        b.visible = {0.9, 0.9, 0.9, 0.9, 0.9, 0.9};
                        // The candidates stay below the 0.9 of the visible rows, so no swap
                        // happens and the first round's pool can be examined on its own.
                        b.pool_p = 0.5;
                        return b;
                      }));
  const auto [out, record] = run(rows, &judge, 6);
  const Json& round = record["rounds"][0];
  EXPECT_EQ(round["reason"], "page_rows_more_needed");
  EXPECT_EQ(round["chosen_entities"],
            (Json::array({Json{{"entity", "Ox Bay"}, {"p", 0.9}, {"files", 2}},
                          Json{{"entity", "Zephyr Lab"}, {"p", 0.9}, {"files", 3}}})));
  // both.md is reached through both entities and enters once, through Ox Bay.
  EXPECT_EQ(round["candidates"], 2);
  ASSERT_EQ(judge.states.size(), 2u);
  // Candidates are numbered after the six visible rows. both.md at [6] comes from the rarer Ox
  // Bay, and zeph2.md at [7] from Zephyr Lab.
  EXPECT_NE(judge.states[1].find("\n\n[6] both.md\n"), std::string::npos);
  EXPECT_NE(judge.states[1].find("\n\n[7] zeph2.md\n"), std::string::npos);
}

TEST_F(ChainCompletionTest, DeadlinesAndFailuresKeepTheLastSwap) {
  Rows rows = page(6);
  // Passed before the first round.
  {
    ScriptedJudge judge(judge_settings(), scripted(base_is_missing));
    const auto [out, record] = run(rows, &judge, 6, rg_status::monotonic_now() - 1.0);
    EXPECT_EQ(paths(out), paths(rows));
    // The round that could not start is still listed, with its reason and no other fields.
    EXPECT_EQ(record, (Json{{"enabled", true},
                            {"swaps", 0},
                            {"reason", "budget_exhausted"},
                            {"rounds", Json::array({Json{{"swapped", false}, {"reason", "budget_exhausted"}}})}}));
    EXPECT_TRUE(judge.asked.empty());
  }
  const Strings swapped{"seed.md", "filler1.md", "filler2.md", "filler3.md", "hop2.md", "filler5.md"};
  // Passed during round 1's second judge call.
  {
    // The sleep in the script below lasts until just past this moment, so the budget runs out
    // inside round 1.
    const double deadline = rg_status::monotonic_now() + 0.5;
    ScriptedJudge judge(judge_settings(), [script = scripted(base_is_missing), deadline, calls = 0](
                                              const std::string& state, const api_client::DecisionQuestions& q) mutable {
      // Call 1 is round 1's passage question. Its answer arrives about 0.05 seconds late and is
      // still used: the swap is made, and the deadline stops round 2 instead.
      if (calls++ == 1) std::this_thread::sleep_for(std::chrono::duration<double>(deadline - rg_status::monotonic_now() + 0.05));
      return script(state, q);
    });
    const auto [out, record] = run(rows, &judge, 6, deadline);
    EXPECT_EQ(paths(out), swapped);
    EXPECT_EQ(reasons(record), (Strings{"swapped", "budget_exhausted"}));
    EXPECT_EQ(record["swaps"], 1);
    EXPECT_EQ(record["reason"], "budget_exhausted");
  }
  // Round 2's second judge call fails: its record says so and round 1's swap stays.
  {
    ScriptedJudge judge(judge_settings(), [script = scripted([](int call) {
                                             Beliefs b = base_is_missing(call);
                                             // Believing each entity missing in every call
                                             // replaces the stop after call 1 and carries round 2
                                             // on to its passage question.
                                             b.entity = [](const std::string&) { return 0.9; };
                                             return b;
                                           }),
                                           calls = 0](const std::string& state,
                                                      const api_client::DecisionQuestions& q) mutable {
      // Calls 0 and 1 belong to round 1, calls 2 and 3 to round 2, so the failure comes after one
      // finished swap.
      if (calls++ == 3) throw rt::RuntimeError("judge down");
      return script(state, q);
    });
    // The sink has to exist before the run to catch the line that the failure logs.
    rt::log::CaptureSink logs;
    const auto [out, record] = run(rows, &judge, 6);
    EXPECT_EQ(paths(out), swapped);
    EXPECT_EQ(reasons(record), (Strings{"swapped", "error"}));
    // The record holds the kind of error and not its message, "judge down"; a failed round also
    // has no latency.
    EXPECT_EQ(record["rounds"][1]["error"], "RuntimeError");
    EXPECT_FALSE(record["rounds"][1].contains("latency_ms"));
    EXPECT_EQ(record["swaps"], 1);
    EXPECT_EQ(record["reason"], "error");
    ASSERT_FALSE(logs.lines().empty());
    EXPECT_NE(logs.lines().back().find("Chain completion failed; page kept"), std::string::npos);
  }
  // A judge that leaves a question unanswered fails the round the same way.
  {
    // The empty answer already fails the first entity question, so no swap has been made and the
    // starting page comes back unchanged.
    ScriptedJudge judge(judge_settings(), [](const std::string&, const api_client::DecisionQuestions&) {
      return api_client::DecisionProbabilities{};
    });
    rt::log::CaptureSink logs;
    const auto [out, record] = run(rows, &judge, 6);
    EXPECT_EQ(paths(out), paths(rows));
    EXPECT_EQ(record["rounds"][0]["error"], "KeyError");
    EXPECT_EQ(record["reason"], "error");
  }
}

// The feedback round's binding: the request's source, clients, top_k and budget,
// with the judge behind a real endpoint.
TEST_F(ChainCompletionTest, TheRoundBindingRunsOverTheRequestSource) {
  test_support::ModelEndpointServer server;
  // This handler has no call counter and gives the same beliefs in each round. Round 2 still
  // stops, because the base has no file left beyond the page and the remaining entity, Basic
  // Underwater Demolition, gets 0.0.
  server.on("/v1/tarmelion", [](const test_support::RecordedRequest& req) {
    const std::vector<double> visible{0.9, 0.9, 0.9, 0.2, 0.1, 0.1};
    std::vector<std::pair<std::string, double>> answers;
    const auto body = req.json();
    for (const auto& [key, text] : body["questions"].items()) {
      const std::string question = text["instructions"].get<std::string>();
      // The index comes from the digits after the key's first letter, so "q6" gives 6, which is
      // past the six visible values and gets the candidate's 0.8.
      const std::size_t i = std::stoul(key.substr(1));
      if (key.front() == 'e') {
        answers.emplace_back(key, question.find("\"Coronado Naval Base\"") != std::string::npos ? 0.9 : 0.0);
      } else {
        answers.emplace_back(key, i < visible.size() ? visible[i] : 0.8);
      }
    }
    return test_support::make_decision(answers);
  });
  config::Settings settings;
  settings.decision_url = server.base_url();
  settings.decision_model = "judge";

  search::UltraRoundState state;
  state.query = QUERY;
  state.clients = clients::Clients::from_settings(settings);
  state.top_k = 6;
  // Sixty seconds is ample for these rounds, so the budget plays no part in the result.
  state.ultra_budget_deadline_s = rg_status::monotonic_now() + 60.0;
  const Rows rows = page(6);
  // The state has no source yet. A configured judge is not enough, and the binding reports the
  // stage as unavailable instead of failing.
  EXPECT_EQ(search::round_chain_completion(QUERY, rows, state).second,
            (Json{{"enabled", false}, {"reason", "unavailable"}}));

  search::LocalFsSourceArgs a;
  a.path = root_;
  a.rg_path = root_;
  // The same state is used again with only the source added, so the different outcome comes from
  // the source alone.
  state.source = std::make_shared<search::LocalFsSource>(std::move(a));
  const auto [out, record] = search::round_chain_completion(QUERY, rows, state);
  EXPECT_EQ(paths(out), (Strings{"seed.md", "filler1.md", "filler2.md", "filler3.md", "hop2.md", "filler5.md"}));
  EXPECT_EQ(record["swaps"], 1);
  // Two requests for round 1 and one for round 2's entity question; the earlier call without a
  // source sent none.
  EXPECT_EQ(server.requests("/v1/tarmelion").size(), 3u);
}

}  // namespace
}  // namespace kavri::local_search::chain_completion
