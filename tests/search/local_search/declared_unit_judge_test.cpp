/*
 * Checks a re-judging step for a page of search results: a decision model reads one short card per
 * unit and says how useful it is, unused page rows give up their seats, and better units from
 * below the page or from a catalog take them. The path runs from headers to cards, from cards to
 * batches that fit the input budget, and from the scores back to seats. A local endpoint plays the
 * model, so the tests script its scores and read the exact request. Catalog units enter as rows
 * built from the head of their file, which is why several tests write files into a temporary tree.
 * When the step cannot judge, or a scan fails, the rows must come back in their old order and the
 * diagnostics must say why.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kavri/llm/api_client/api_client.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/declared_unit_judge.h"
#include "model_endpoint_server.h"
#include "test_files.h"

namespace kavri::local_search::declared_unit_judge {
namespace {

using test_support::make_decision;
using test_support::make_json;
using test_support::ModelEndpointServer;
using test_support::ScriptedResponse;
using test_support::TempTree;
using Json = nlohmann::ordered_json;

SearchResult unit(const std::string& path, std::optional<std::string> header, double score = 1.0) {
  SearchResult row(-1, path, "body of " + path, std::nullopt, std::nullopt, 3, 9, score);
  row.document_header = std::move(header);
  row.judged_by_header = true;
  return row;
}

std::vector<std::string> paths_of(const std::vector<SearchResult>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.file_path);
  return out;
}

std::vector<std::string> keys_of(const Json& diag) {
  std::vector<std::string> out;
  for (const auto& [k, v] : diag.items()) out.push_back(k);
  return out;
}

// Scores are positional: the value at index i answers question "use" plus i, so a list must follow
// the card order of the request, page first, then window, then catalog.
ScriptedResponse answers(const std::vector<double>& use) {
  std::vector<std::pair<std::string, double>> out;
  for (std::size_t i = 0; i < use.size(); ++i) out.emplace_back("use" + std::to_string(i), use[i]);
  return make_decision(out);
}

class DeclaredUnits : public ::testing::Test {
 protected:
  DeclaredUnits() {
    config::Settings s;
    // The server member is built before this body runs, so its address is known here. The model
    // name is padded with spaces on purpose: the diagnostics must show it trimmed.
    s.decision_url = server.base_url();
    s.decision_model = " judge ";
    judge = clients::Clients::from_settings(s);
  }
  // Five page units p0..p4 (headers "P0".."P4"), then two window rows of w0 and one of w1.
  static std::vector<SearchResult> page_and_window() {
    std::vector<SearchResult> rows;
    for (int i = 0; i < 5; ++i) rows.push_back(unit("p" + std::to_string(i) + ".md", "P" + std::to_string(i)));
    rows.push_back(unit("w0.md", "W0", 0.5));
    rows.push_back(unit("w1.md", "W1", 0.4));
    rows.push_back(unit("w0.md", "W0", 0.3));
    return rows;
  }
  // The entrant reads files under this test's tree, so a catalog path without a written file has a
  // card and can be scored but can never take a seat.
  DeclaredUnitJudgeOptions options_over(const HeaderMap& catalog) const {
    DeclaredUnitJudgeOptions options;
    options.catalog = catalog;
    options.entrant = file_head_entrant(tree.root(), catalog);
    return options;
  }
  TempTree tree{"kavri-declared"};
  ModelEndpointServer server;
  std::shared_ptr<clients::Clients> judge;
};

TEST(DeclaredUnitCard, OneLineOfSingleSpacesCutTo600Characters) {
  // Runs of spaces, tabs and newlines become one space and the ends are trimmed, so a header
  // cannot break the one-line layout of the request.
  EXPECT_EQ(card("  alpha  beta\n\ngamma\tdelta   eps \n"), "alpha beta gamma delta eps");
  EXPECT_EQ(card(std::string(700, 'x')), std::string(600, 'x'));
}

TEST(DeclaredUnitCard, BatchesKeepCardOrderWithinTheInputBudget) {
  // A long request counts only its first 4000 characters against the budget.
  const std::string query(5000, 'q');
  // What is left for cards once the request text has been paid for; each card then costs its own
  // tokens plus a fixed overhead.
  const double budget = api_client::TARMELION_INPUT_TOKEN_BUDGET - api_client::tarmelion_tokens(std::string(4000, 'q'));
  std::vector<Card> cards;
  for (int i = 0; i < 400; ++i) cards.emplace_back("k" + std::to_string(i), card(std::string(600, 'a' + i % 26)));
  const auto batches = scan_batches(query, cards);
  ASSERT_GT(batches.size(), 1u);
  std::vector<std::string> order;
  for (const auto& batch : batches) {
    double used = 0.0;
    for (const auto& c : batch) {
      used += api_client::tarmelion_tokens(c.second) + SCAN_CARD_OVERHEAD_TOKENS;
      order.push_back(c.first);
    }
    EXPECT_LE(used, budget);
  }
  for (std::size_t b = 0; b + 1 < batches.size(); ++b) {  // each batch is full: the next card would not fit
    double used = 0.0;
    for (const auto& c : batches[b]) used += api_client::tarmelion_tokens(c.second) + SCAN_CARD_OVERHEAD_TOKENS;
    EXPECT_GT(used + api_client::tarmelion_tokens(batches[b + 1][0].second) + SCAN_CARD_OVERHEAD_TOKENS, budget);
  }
  // Joined together, the batches must give back the input keys in order, so no card is lost,
  // doubled or moved. The last batch is exempt from the fullness check above because no card
  // follows it.
  ASSERT_EQ(order.size(), cards.size());
  for (std::size_t i = 0; i < cards.size(); ++i) EXPECT_EQ(order[i], cards[i].first);
  EXPECT_TRUE(scan_batches("q", {}).empty());
}

TEST_F(DeclaredUnits, StopsBeforeAnyCallWhenItCannotJudge) {
  const auto rows = page_and_window();
  const HeaderMap catalog = {{"c0.md", "C0"}};
  clients::Clients no_settings;
  // A null client and a client without settings are treated alike: the step counts as disabled and
  // the diagnostics hold nothing else.
  for (clients::Clients* c : {static_cast<clients::Clients*>(nullptr), &no_settings}) {
    const auto [out, diag] = apply_declared_unit_judge(rows, "q", c, 5, options_over(catalog));
    EXPECT_EQ(paths_of(out), paths_of(rows));
    EXPECT_EQ(diag, (Json{{"enabled", false}}));
  }
  DeclaredUnitJudgeOptions no_entrant;
  no_entrant.catalog = catalog;
  // Three ways to have nothing to draw on: no catalog and no entrant, a catalog without an
  // entrant, and a page of zero visible rows. All report the same reason, but with the step
  // enabled.
  for (const auto& [options, visible] : {std::pair{DeclaredUnitJudgeOptions{}, 5}, std::pair{no_entrant, 5},
                                         std::pair{options_over(catalog), 0}}) {
    const auto [out, diag] = apply_declared_unit_judge(rows, "q", judge.get(), visible, options);
    EXPECT_EQ(paths_of(out), paths_of(rows));
    EXPECT_EQ(diag, (Json{{"enabled", true}, {"reason", "no_catalog"}}));
  }
  // Seven units on the page and no card beyond them: no off-page unit could enter.
  const auto [out, diag] = apply_declared_unit_judge(rows, "q", judge.get(), 8, options_over({{"p0.md", "P"}}));
  // A page size of 8 takes in all eight rows. w0 fills two of them, which leaves seven units, and
  // the single catalog entry p0 is already among them.
  EXPECT_EQ(paths_of(out), paths_of(rows));
  EXPECT_EQ(diag, (Json{{"cards", 7}, {"admitted_files", Json::array()}, {"reason", "no_candidates"}, {"enabled", true}}));
  // Covers every case above: none of them may reach the model.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DeclaredUnits, UnusedSeatsGoToTheMostUsedOffPageUnits) {
  tree.write("c0.md", "---\nname: c0\n---\nsteps\n");
  tree.write("c1.md", "c1 head\n");
  // Cards: p0..p4, w0, w1 (window), c0, c1, c2 (catalog only; c2's file is missing).
  const HeaderMap catalog = {{"c2.md", "C2"}, {"c0.md", "C0   first\nline"}, {"c1.md", "C1"}, {"p1.md", "ignored"}};
  // By card: p0 0.9, p1 0.1, p2 0.9, p3 0.05, p4 0.9, w0 0.5, w1 0.1, c2 0.95, c0 0.5, c1 0.3. The
  // seats of p1 and p3 come free.
  server.script("/v1/tarmelion", {answers({0.9, 0.1, 0.9, 0.05, 0.9, 0.5, 0.1, 0.95, 0.5, 0.3})});
  auto rows = page_and_window();
  rows[1].fused_score = 0.7;
  // This is the seat c0 will take. A seat with a dedup scope makes the entrant carry one as well,
  // but holding the entrant's own full path, not this value.
  rows[3].dedup_scope = "seat-scope";
  // w0 moves up into the second seat and c0 enters the fourth. Below the page w1 remains, while
  // w0's second row is gone now that its file has a seat.
  const auto [out, diag] = apply_declared_unit_judge(rows, "fix it", judge.get(), 5, options_over(catalog));

  const auto sent = server.requests("/v1/tarmelion");
  ASSERT_EQ(sent.size(), 1u);
  const Json body = sent[0].json();
  // Numbering runs on through page, window and catalog cards, and the number in brackets is the
  // one in the question key, which ties an answer back to its unit.
  EXPECT_EQ(body["state"],
            "Request: fix it\n\nSkills:\n[0] P0\n[1] P1\n[2] P2\n[3] P3\n[4] P4\n[5] W0\n[6] W1\n[7] C2\n[8] C0 first "
            "line\n[9] C1");
  ASSERT_EQ(body["questions"].size(), 10u);
  EXPECT_EQ(body["questions"]["use8"]["instructions"],
            "Would an agent carrying out the request load skill [8], because its instructions or knowledge apply "
            "directly to some part of the work?");

  // Entrants by use: c2 (0.95, unreadable: skipped for good), w0 (0.5, card before c0), c0 (0.5), c1 (0.3).
  EXPECT_EQ(paths_of(out), (std::vector<std::string>{"p0.md", "w0.md", "p2.md", "c0.md", "p4.md", "w1.md"}));
  EXPECT_EQ(out[1].score, 0.5);  // a window row moves up unchanged
  EXPECT_EQ(out[1].rerank_score, 0.0);
  const SearchResult& entered = out[3];
  EXPECT_EQ(entered.content, "---\nname: c0\n---\nsteps");
  EXPECT_EQ(entered.start_line, 1);
  EXPECT_EQ(entered.end_line, 4);
  // The score comes from the seat, here p3's 1.0, so the entrant fits the page order; the judge's
  // 0.5 goes into the rerank fields instead.
  EXPECT_EQ(entered.score, 1.0);
  EXPECT_EQ(entered.rerank_score, 0.5);
  EXPECT_EQ(entered.rerank_norm, 0.5);
  EXPECT_EQ(entered.document_header, "C0   first\nline");
  EXPECT_TRUE(entered.judged_by_header);
  EXPECT_EQ(entered.dedup_scope, (tree.root() / "c0.md").string());

  EXPECT_EQ(diag["cards"], 10);
  EXPECT_EQ(diag["admitted_files"], (Json{"w0.md", "c0.md"}));
  EXPECT_EQ(diag["calls"], 1);
  // Counts the page units p1 and p3. The off-page w1 also scored 0.1 but had no seat to lose.
  EXPECT_EQ(diag["vetoed"], 2);
  EXPECT_EQ(diag["reason"], "admitted");
  EXPECT_EQ(diag["model"], "judge");
  EXPECT_TRUE(diag["latency_ms"].is_number());
  // The JSON type keeps insertion order, so this pins the order of the keys as well as their
  // names.
  EXPECT_EQ(keys_of(diag), (std::vector<std::string>{"cards", "admitted_files", "latency_ms", "calls", "vetoed",
                                                     "reason", "enabled", "model"}));
}

TEST_F(DeclaredUnits, UnusedRowsNobodyReplacesLeaveWithTheRowsBelowThePage) {
  const HeaderMap catalog = {{"c0.md", "C0"}};  // no file: the entrant cannot seat it
  const struct {
    std::vector<double> use;
    std::vector<std::string> page;
    Json dropped;
    std::string reason;
  } cases[] = {
      // The second seat takes w0; the fourth finds nobody and its row goes.
      {{0.9, 0.1, 0.9, 0.05, 0.9, 0.6, 0.1, 0.1}, {"p0.md", "w0.md", "p2.md", "p4.md"}, Json{"p3.md"}, "admitted"},
      // Every row unused and nobody to enter: the first row alone stays.
      {{0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1}, {"p0.md"}, Json{"p1.md", "p2.md", "p3.md", "p4.md"}, "page_kept"},
  };
  // Eight cards are scored: p0 to p4, w0, w1 and c0. In the first case p1 is not listed as dropped
  // because w0 replaced it, and the remaining w0 and w1 rows disappear without being listed, as
  // they were never on the page.
  for (const auto& c : cases) {
    server.script("/v1/tarmelion", {answers(c.use)});
    const auto [out, diag] = apply_declared_unit_judge(page_and_window(), "q", judge.get(), 5, options_over(catalog));
    EXPECT_EQ(paths_of(out), c.page);
    EXPECT_EQ(diag["dropped_files"], c.dropped);
    EXPECT_EQ(diag["reason"], c.reason);
    EXPECT_EQ(keys_of(diag).back(), "dropped_files");
  }
  // All used, and a row with no card at all: the page and its tail come back as they were.
  auto rows = page_and_window();
  // Without a header p2 gets no card, so seven scores are enough and p2 keeps its seat unjudged.
  // w0, w1 and c0 score 0.5 but find no free seat.
  rows[2].document_header.reset();
  server.script("/v1/tarmelion", {answers({0.9, 0.9, 0.9, 0.9, 0.5, 0.5, 0.5})});
  const auto [out, diag] = apply_declared_unit_judge(rows, "q", judge.get(), 5, options_over(catalog));
  EXPECT_EQ(paths_of(out), paths_of(rows));
  EXPECT_EQ(diag["vetoed"], 0);
  EXPECT_EQ(diag["reason"], "page_kept");
  EXPECT_FALSE(diag.contains("dropped_files"));
}

TEST_F(DeclaredUnits, AFailedScanKeepsThePageExactly) {
  const auto rows = page_and_window();
  {
    // A deadline already past: no request at all.
    DeclaredUnitJudgeOptions options = options_over({{"c0.md", "C0"}});
    // Zero lies in the past for the deadline clock, so the step must give up before its first
    // request. The eight cards are still counted.
    options.deadline_s = 0.0;
    const auto [out, diag] = apply_declared_unit_judge(rows, "q", judge.get(), 5, options);
    EXPECT_EQ(paths_of(out), paths_of(rows));
    EXPECT_EQ(diag, (Json{{"cards", 8}, {"admitted_files", Json::array()}, {"reason", "deadline_exhausted"},
                          {"error", "TimeoutError"}, {"enabled", true}}));
    EXPECT_EQ(server.request_count(), 0u);
  }
  // Enough long cards for two requests; the second one fails after the first answered.
  HeaderMap catalog;
  for (int i = 0; i < 400; ++i) catalog.emplace_back("c" + std::to_string(i) + ".md", std::string(600, 'a' + i % 26));
  std::vector<double> low(400, 0.01);
  // The first reply rates the page units 0.01, which would empty their seats if it were used. The
  // second reply has no answers, which counts as a failed call, and one failed batch discards the
  // verdicts of the whole scan.
  server.script("/v1/tarmelion", {answers(low), make_json(Json{{"answers", Json::object()}})});
  const auto [out, diag] = apply_declared_unit_judge(rows, "q", judge.get(), 5, options_over(catalog));
  EXPECT_EQ(server.requests("/v1/tarmelion").size(), 2u);
  EXPECT_EQ(paths_of(out), paths_of(rows));
  EXPECT_EQ(diag["reason"], "api_error");
  // Call count, model and dropped files appear only after a scan that finished, so a reader of the
  // diagnostics must not expect them here.
  EXPECT_FALSE(diag.contains("calls"));
  EXPECT_FALSE(diag.contains("model"));
  EXPECT_FALSE(diag.contains("dropped_files"));
}

TEST_F(DeclaredUnits, FileHeadEntrantRows) {
  const std::string long_line(2000, 'x');
  const std::string a(999, 'a');
  const std::string b(500, 'b');
  tree.write("three.md", "one\ntwo\nthree\n");
  tree.write("long.md", long_line + "\nnext\n");
  // The first two lines take 999 + 1 + 500 = 1500 characters and the third is left out, so the
  // head ends on a line boundary. In long.md the first line alone has 2000 characters and is kept
  // whole rather than cut.
  tree.write("pair.md", a + "\n" + b + "\nthird\nfourth\n");
  tree.write("empty.md", "");
  std::filesystem::create_directories(tree.root() / "dir.md");
  const HeaderMap catalog = {{"three.md", "Three"}};
  const Entrant build = file_head_entrant(tree.root(), catalog, "/roots/alpha");
  SearchResult seat = unit("seat.md", "S", 0.42);
  seat.fused_score = 0.3;

  const struct {
    std::string path;
    std::string content;
    std::int64_t end_line;
  } cases[] = {{"three.md", "one\ntwo\nthree", 3}, {"long.md", long_line, 1}, {"pair.md", a + "\n" + b, 2}};
  for (const auto& c : cases) {
    const std::optional<SearchResult> row = build(c.path, seat);
    ASSERT_TRUE(row) << c.path;
    EXPECT_EQ(row->content, c.content);
    EXPECT_EQ(row->start_line, 1);
    EXPECT_EQ(row->end_line, c.end_line);
    EXPECT_EQ(row->file_path, c.path);
    EXPECT_EQ(row->chunk_id, -1);
    // Both scores are the seat's, so a new row ranks where the replaced one did.
    EXPECT_EQ(row->score, 0.42);
    EXPECT_EQ(row->fused_score, 0.3);
    EXPECT_FALSE(row->dedup_scope);
    EXPECT_TRUE(row->judged_by_header);
    // The project comes from the optional third argument, and its name is the last part of that
    // path.
    EXPECT_EQ(row->project_path, "/roots/alpha");
    EXPECT_EQ(row->project_name, "alpha");
  }
  EXPECT_EQ(build("three.md", seat)->document_header, "Three");
  // A file the catalog does not list still yields a row, just without a header.
  EXPECT_FALSE(build("long.md", seat)->document_header);
  // An empty file, a missing one and a directory all give no row, which is how the caller learns
  // to try the next entrant.
  for (const std::string missing : {"empty.md", "none.md", "dir.md"}) EXPECT_FALSE(build(missing, seat)) << missing;

  seat.dedup_scope = "/elsewhere/seat.md";
  const std::optional<SearchResult> scoped = file_head_entrant(tree.root(), catalog)("three.md", seat);
  ASSERT_TRUE(scoped);
  // The seat's scope names another file, and copying it would tie the new row to that file; the
  // entrant's own path is used instead.
  EXPECT_EQ(scoped->dedup_scope, (tree.root() / "three.md").string());
  EXPECT_FALSE(scoped->project_path);
  EXPECT_FALSE(scoped->project_name);
}

}  // namespace
}  // namespace kavri::local_search::declared_unit_judge
