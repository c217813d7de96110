// The discovery lane: its pool arithmetic, its candidates and seating, and the lane
// against a scripted chat endpoint on 127.0.0.1, where whatever the model names can
// only replace tail rows of the page and never survive the terminal gate unchecked.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kavri/config/settings.h"
#include "kavri/core/request_env.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/rt/json_text.h"
#include "kavri/search/local_search/llm_final_sort/discovery.h"
#include "model_endpoint_server.h"

namespace kavri::local_search::llm_final_sort {
namespace {

using test_support::make_json;
using test_support::ModelEndpointServer;

// The fused score stays unset unless a test passes one, so score and fused_score can be varied
// independently.
SearchResult row(const std::string& path, double score = 1.0, std::optional<double> fused = std::nullopt) {
  SearchResult r(-1, path, "text of " + path, std::nullopt, std::nullopt, 1, 2, score);
  r.fused_score = fused;
  return r;
}

// Numbering starts at 0, which lets a test map a prompt id to a path: with ten page rows first,
// r12 is found2.md.
Rows named(const std::string& prefix, int n) {
  Rows rows;
  for (int i = 0; i < n; ++i) rows.push_back(row(prefix + std::to_string(i) + ".md"));
  return rows;
}

std::vector<std::string> paths(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.file_path);
  return out;
}

// Covers the sizing functions: how many pool rows a window may hold, how many rows to rerank and
// how many page slots discovery may take.
TEST(DiscoveryPool, WindowsCapsAndSeats) {
  struct Window {
    std::int64_t pool, context;
    std::optional<std::int64_t> window;
  };
  // Each row gives pool size, context size and expected window. A pool of 160 is still accepted
  // and 161 is not. A context of 0 or below is handled alike, giving 93 of 120 rows. With a
  // context of 17216 the window is 45, and at 16384 there is no window at all rather than a
  // smaller one; a pool of 44 gets none either.
  for (const Window& c : std::vector<Window>{{0, 1 << 20, std::nullopt},
                                             {161, 1 << 20, std::nullopt},
                                             {160, 1 << 20, 160},
                                             {120, 0, 93},
                                             {120, -5, 93},
                                             {44, 0, std::nullopt},
                                             {45, 17216, 45},
                                             {120, 17216, 45},
                                             {120, 16384, std::nullopt}}) {
    EXPECT_EQ(llm_final_sort_exhaustive_window(c.pool, c.context), c.window) << c.pool << " rows, " << c.context;
  }
  // Code mode turns the window off only when the store is not small; changing either flag brings
  // back the 93 rows of the plain calculation.
  EXPECT_EQ(llm_discovery_window(120, 0, /*small_store=*/false, /*code_mode=*/true), std::nullopt);
  EXPECT_EQ(llm_discovery_window(120, 0, /*small_store=*/true, /*code_mode=*/true), 93);
  EXPECT_EQ(llm_discovery_window(120, 0, /*small_store=*/false, /*code_mode=*/false), 93);

  // The larger of the two numbers wins while the pool is within the 160-row limit: 50 and 120 give
  // 120, 200 and 120 give 200. A pool of 161 is past the limit, so the base of 50 stands.
  EXPECT_EQ(llm_final_sort_pool_rerank_cap(50, 0), 50);
  EXPECT_EQ(llm_final_sort_pool_rerank_cap(50, 120), 120);
  EXPECT_EQ(llm_final_sort_pool_rerank_cap(200, 120), 200);
  EXPECT_EQ(llm_final_sort_pool_rerank_cap(50, 161), 50);

  // The expected values fit a fifth of top_k rounded down, held between 1 and 4 for a positive
  // top_k: 14 / 5 gives 2, 3 / 5 is raised to 1, and 25 / 5 = 5 is held to 4. Zero and negative
  // values get no seat.
  const std::vector<std::pair<std::int64_t, std::int64_t>> seats = {{-1, 0}, {0, 0}, {1, 1}, {3, 1},  {9, 1},
                                                                    {10, 2}, {14, 2}, {15, 3}, {20, 4}, {25, 4}};
  for (const auto& [top_k, expected] : seats) EXPECT_EQ(llm_discovery_seats(top_k), expected) << top_k;
}

TEST(DiscoveryPool, CandidatesAreUnseenFusedRowsAndSeatsReplaceTheTail) {
  const Rows page = {row("a.md"), row("b.md"), row("c.md")};
  const Rows legacy = {row("a.md"), row("w.md")};
  const Rows fused = {row("b.md"), row("x.md"), row("w.md"), row("x.md"), row("y.md"), row("z.md")};
  // b.md is on the page, w.md is in the legacy rows and the second x.md is a repeat, so three rows
  // remain in fused order. The limit counts accepted rows, not rows read: a limit of 2 still
  // reaches y.md, the fifth fused row.
  EXPECT_EQ(paths(llm_discovery_candidates(fused, page, legacy, 10)), (std::vector<std::string>{"x.md", "y.md", "z.md"}));
  EXPECT_EQ(paths(llm_discovery_candidates(fused, page, legacy, 2)), (std::vector<std::string>{"x.md", "y.md"}));
  EXPECT_TRUE(llm_discovery_candidates(fused, page, legacy, 0).empty());
  EXPECT_TRUE(llm_discovery_candidates(fused, page, legacy, -1).empty());

  const Rows picks = {row("p1.md"), row("p2.md"), row("p3.md")};
  struct Seat {
    const char* what;
    Rows page;
    Rows picks;
    std::int64_t top_k, max_seats;
    std::vector<std::string> seated;
    std::int64_t seats;
  };
  // The page is first cut to top_k, then its last n rows give way to the first n picks, where n is
  // the smallest of seats, picks and remaining rows. With four seats, three picks and one row, n
  // is 1 and only p1.md is seated. The page never grows, even when top_k exceeds its length.
  for (const Seat& c : std::vector<Seat>{
           {"a short page keeps its length", page, picks, 10, 1, {"a.md", "b.md", "p1.md"}, 1},
           {"picks beyond the seats are dropped", page, picks, 3, 2, {"a.md", "p1.md", "p2.md"}, 2},
           {"fewer picks than seats", page, {picks[0]}, 3, 2, {"a.md", "b.md", "p1.md"}, 1},
           {"the page is cut to top_k first", page, picks, 2, 1, {"a.md", "p1.md"}, 1},
           {"no seats", page, picks, 3, 0, {"a.md", "b.md", "c.md"}, 0},
           {"no picks", page, {}, 3, 2, {"a.md", "b.md", "c.md"}, 0},
           {"more seats than rows", {row("a.md")}, picks, 3, 4, {"p1.md"}, 1}}) {
    auto [seated, seats] = seat_llm_discoveries(c.page, c.picks, c.top_k, c.max_seats);
    EXPECT_EQ(paths(seated), c.seated) << c.what;
    EXPECT_EQ(seats, c.seats) << c.what;
  }
}

TEST(DiscoveryPrompt, OnlyDiscoveryRowsArePickableAndThePageBecomesContext) {
  const std::string prompt =
      R"({"question": "q", "top_k": 1, "candidate_count": 4, "expected_count": 1, "candidates": [{"id": "r0"}, "odd", {"id": "r2", "title": "Ünïcode"}, {"title": "no id"}], "output_schema": {"ranked_result_ids": "array[string] length == expected_count"}})";
  // Every entry whose id is not listed moves to visible_page in its old order, including the bare
  // string and the object without an id. candidate_count drops from 4 to 1 to match, while top_k
  // and expected_count stay. The rewritten length rule permits an empty answer, which the lane
  // reads as a decline. The comparison is on text, so key order and unescaped non-ASCII characters
  // matter too.
  EXPECT_EQ(llm_discovery_prompt(prompt, {"r2"}),
            R"({"question": "q", "top_k": 1, "candidate_count": 1, "expected_count": 1, "candidates": [{"id": "r2", "title": "Ünïcode"}], )"
            R"("output_schema": {"ranked_result_ids": "array[string] length 0..expected_count, ids from candidates only"}, )"
            R"("visible_page": [{"id": "r0"}, "odd", {"title": "no id"}]})");
  // A prompt is returned untouched when it has no candidates, when candidates is not an array, or
  // when the root is not an object.
  for (const std::string& unchanged : {std::string(R"({"question": "q"})"), std::string(R"({"candidates": {"id": "r0"}})"),
                                      std::string("[1, 2]")}) {
    EXPECT_EQ(llm_discovery_prompt(unchanged, {"r0"}), unchanged);
  }
}

// Runs the lane against a local scripted server. Each test gets a new fixture, and so its own
// server, script and request log.
class DiscoveryLane : public ::testing::Test {
 protected:
  // The server picks its own address, so settings are built on demand from the running instance.
  config::Settings settings() const {
    config::Settings s;
    s.llm_url = server_.base_url() + "/v1";
    s.llm_model = "plain-model";
    s.llm_api_format = "chat";
    return s;
  }
  void answer(std::vector<test_support::ScriptedResponse> responses) {
    server_.script("/v1/chat/completions", std::move(responses));
  }
  // Wraps the picked ids as the JSON text of one streamed chat reply, the form in which the lane
  // reads a selection.
  static test_support::ScriptedResponse ids(const std::vector<std::string>& picked) {
    return test_support::make_chat_stream({Json{{"ranked_result_ids", picked}}.dump()});
  }
  std::size_t chat_requests() const { return server_.requests("/v1/chat/completions").size(); }
  // Seats follow from top_k, so options() allows two and options(0) none.
  DiscoveryOptions options(std::int64_t top_k = 10, bool allow_raw = true) const {
    DiscoveryOptions o;
    o.top_k = top_k;
    o.max_seats = llm_discovery_seats(top_k);
    o.timeout_s = 10.0;
    o.allow_raw_evidence_with_low_rerank = allow_raw;
    return o;
  }

  Rows page_ = named("page", 10);  // ids r0..r9 in the prompt
  Rows found_ = named("found", 3);  // ids r10..r12
  ModelEndpointServer server_;
  // The override lasts as long as the fixture. The tests count requests at the endpoint, and an
  // answer served from a cache would not be counted.
  request_env::use_request_env env_{request_env::EnvMap{{"KAVRI_NO_CACHE", "1"}}};
};

TEST_F(DiscoveryLane, PicksReplaceTheTailAndThePromptShowsThePageAsContext) {
  answer({ids({"r12", "r10"})});
  auto clients = clients::Clients::from_settings(settings());
  auto [page, meta] = apply_llm_discovery("who rebuilt the mill", page_, found_, *clients, options());
  std::vector<std::string> expected = paths(page_);
  // Two seats are cut from ten rows, leaving eight; the picks then follow in the model's order,
  // r12 before r10.
  expected.resize(8);
  expected.insert(expected.end(), {"found2.md", "found0.md"});
  EXPECT_EQ(paths(page), expected);
  // The dumped text is compared, so values must also render alike: cache_hit has to be 0, not
  // false or 0.0.
  EXPECT_EQ(meta.dump(), Json({{"enabled", true},
                               {"candidate_count", 3},
                               {"seats", 2},
                               {"reason", "seated"},
                               {"llm_model", "plain-model"},
                               {"cache_hit", 0},
                               {"selected_files", {"found2.md", "found0.md"}},
                               {"terminal_quality", {{"enabled", true}, {"dropped", 0}, {"restored_fallback", false}}}})
                             .dump());
  ASSERT_EQ(chat_requests(), 1u);
  const Json body = server_.requests("/v1/chat/completions")[0].json();
  EXPECT_EQ(body["messages"][0]["content"], std::string(LLM_DISCOVERY_SYSTEM_PROMPT));
  // The prompt travels as JSON inside a JSON string, so the message content needs a second parse.
  const Json prompt = rt::json_text::loads(body["messages"].back()["content"].get<std::string>());
  EXPECT_EQ(prompt["question"], "who rebuilt the mill");
  // The model is told the number of seats, 2, and not the page size of 10. Discovery rows carry a
  // null visible_rank, while page rows count from 1, so index 9 has rank 10.
  EXPECT_EQ(prompt["top_k"], 2);
  EXPECT_EQ(prompt["expected_count"], 2);
  EXPECT_EQ(prompt["candidate_count"], 3);
  ASSERT_EQ(prompt["candidates"].size(), 3u);
  EXPECT_EQ(prompt["candidates"][0]["id"], "r10");
  EXPECT_EQ(prompt["candidates"][0]["visible_rank"], nullptr);
  ASSERT_EQ(prompt["visible_page"].size(), 10u);
  EXPECT_EQ(prompt["visible_page"][9]["visible_rank"], 10);
}

// Whatever goes wrong, the incoming page must come back in the same order with zero seats, and the
// reason must tell the outcomes apart.
TEST_F(DiscoveryLane, EveryOtherOutcomePublishesThePageAsItCameIn) {
  clients::Clients no_settings;
  struct Case {
    const char* what;
    std::vector<test_support::ScriptedResponse> responses;
    Rows candidates;
    DiscoveryOptions options;
    // The pointer is not owned; it refers to a bundle that outlives the loop.
    clients::Clients* clients;  // null: a bundle of the endpoint
    std::string reason;
    std::size_t model_calls;
  };
  // An empty answer is a valid decline and costs one call, as does a transport failure. An
  // unusable selection is asked for once more, hence two calls. In the second case r10 is
  // pickable, but r0 beside it is a page row and spoils the whole answer. Three ids are too many
  // for two seats. The last three cases end before the model is called.
  const std::vector<Case> cases = {
      {"an empty answer is a decline", {ids({})}, found_, options(), nullptr, "declined", 1},
      {"a page row named twice", {ids({"r3"}), ids({"r10", "r0"})}, found_, options(), nullptr,
       "empty_or_invalid_selection", 2},
      {"too many ids twice", {ids({"r10", "r11", "r12"})}, found_, options(), nullptr,
       "empty_or_invalid_selection", 2},
      {"a transport failure", {make_json(Json{{"error", "boom"}}, 500)}, found_, options(), nullptr, "llm_error", 1},
      {"a weak pick fails the terminal gate",
       {ids({"r10"})},
       {row("weak.md", 1.0, 0.05)},
       options(10, /*allow_raw=*/false),
       nullptr,
       "restored_fallback",
       1},
      {"no settings", {}, found_, options(), &no_settings, "llm_unavailable", 0},
      {"no candidates", {}, {}, options(), nullptr, "no_candidates", 0},
      {"no seats", {}, found_, options(0), nullptr, "no_candidates", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The request log grows across the cases, so each one is measured as a difference.
    const std::size_t before = chat_requests();
    if (!c.responses.empty()) answer(c.responses);
    auto bundle = clients::Clients::from_settings(settings());
    auto [page, meta] =
        apply_llm_discovery("zebra", page_, c.candidates, c.clients ? *c.clients : *bundle, c.options);
    EXPECT_EQ(paths(page), paths(page_));
    EXPECT_EQ(meta["reason"], c.reason);
    EXPECT_EQ(meta["seats"], 0);
    // The count reports the rows offered, even for outcomes that stop before the model is asked.
    EXPECT_EQ(meta["candidate_count"], c.candidates.size());
    EXPECT_EQ(chat_requests() - before, c.model_calls);
    if (c.reason == "empty_or_invalid_selection") {
      EXPECT_EQ(meta["invalid_selection_retries"], 1);
      EXPECT_TRUE(meta.contains("raw_preview"));
    }
    if (c.reason == "restored_fallback") {
      EXPECT_EQ(meta["terminal_quality"]["restored_fallback"], true);
    }
  }
}

}  // namespace
}  // namespace kavri::local_search::llm_final_sort
