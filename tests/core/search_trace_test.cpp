/*
 * Exercises the search trace: a list of JSON events built from one search's report and result
 * rows, then written to disk as one JSON object per line. Most tests start from input_with, which
 * supplies the same run, query and five rows, and vary the report and the trace level. events_of
 * and keys_of reduce the output to the order of its events and keys, which the tests pin down. Two
 * tests call the channel-count and keyword-bounding functions directly. The last one writes into a
 * temporary tree and checks replacement, links and directories.
 */
#include "kavri/core/search_trace.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/rt/fsio.h"
#include "kavri/rt/json_text.h"
#include "test_files.h"

namespace kavri::quality_artifacts {
namespace {

using Json = nlohmann::ordered_json;
using models::SearchResult;

// The fts_score set here is what comes out as 0.5 under the lexical channel of a final row; the
// semantic and rerank channels stay at 0.0.
SearchResult row(std::string path, std::int64_t line, double score) {
  SearchResult r(-1, std::move(path), "body", std::nullopt, std::nullopt, line, line + 4, score);
  r.fts_score = 0.5;
  return r;
}

// Joins event and stage into one string, so that a single vector comparison checks which events
// exist, how many there are and their order. Both keys must be present, since reading through a
// const object does not insert a missing one.
std::vector<std::string> events_of(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const Json& e : events) out.push_back(e["event"].get<std::string>() + "/" + e["stage"].get<std::string>());
  return out;
}

// ordered_json keeps insertion order, so comparing this list checks the layout of an event as well
// as its set of keys.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

SearchTraceInput input_with(Json report, std::string level) {
  SearchTraceInput in;
  in.run_id = "20261220T000000Z-abcdef";
  in.query = "spin lock";
  in.mode = "normal";
  in.top_k = 3;
  for (int i = 1; i <= 5; ++i) in.results.push_back(row("src/f" + std::to_string(i) + ".c", i * 10, 1.0 / i));
  in.trace_report = std::move(report);
  in.trace_level = std::move(level);
  in.source_roots = {"/tree"};
  return in;
}

TEST(SearchTrace, SummaryLevelLaysOutThePageAndItsCost) {
  // The mode here differs from the "normal" of the input, to show which one wins. The diagnostic
  // candidates are present so that the event list below proves the summary level leaves them out.
  const Json report{{"mode", "ultra"},
                    {"route", nullptr},
                    {"pipeline", "noindex_hybrid"},
                    {"total_ms", 12},
                    {"stages_ms", {{"lexical_search", 4.5}}},
                    {"rerank_api_calls", 2},
                    {"noindex", {{"candidates", {{"files", 9}, {"chunks", 20}}}, {"query_phrases", Json::array()}}},
                    {"recency", {{"arm", "git"}, {"candidate_count", 4}}},
                    {"diagnostic_candidates", {{"lexical_head", {{{"ref", "a:1"}}}}}}};
  const std::vector<Json> events = build_search_trace_events(input_with(report, "summary"));
  EXPECT_EQ(events_of(events), (std::vector<std::string>{"query_plan/query_plan", "candidate_pool/candidate_pool",
                                                         "recency/recency", "final_result/final", "final_result/final",
                                                         "final_result/final", "runtime_cost/runtime"}));
  const Json& plan = events[0];
  EXPECT_EQ(keys_of(plan), (std::vector<std::string>{"schema", "run_id", "query", "mode", "event", "stage", "top_k",
                                                     "trace_level", "source_roots", "route"}));
  EXPECT_EQ(plan["schema"], "kavri.trace/1");
  EXPECT_EQ(plan["mode"], "ultra") << "the mode that ran, not the one asked for";
  EXPECT_TRUE(plan["route"].is_null()) << "a route key held as null wins over the pipeline";
  EXPECT_EQ(events[1]["counts"], (Json{{"files", 9}, {"chunks", 20}}));
  EXPECT_EQ(events[2]["summary"], (Json{{"arm", "git"}, {"candidate_count", 4}}));
  const Json& third = events[5];
  EXPECT_EQ(keys_of(third), (std::vector<std::string>{"schema", "run_id", "query", "mode", "event", "stage", "rank", "ref",
                                                      "file_path", "start_line", "end_line", "score", "channels",
                                                      "reason", "source_kind", "extractor"}));
  EXPECT_EQ(third["rank"], 3);
  EXPECT_EQ(third["ref"], "src/f3.c:30");
  EXPECT_EQ(third["reason"], "top_k");
  EXPECT_EQ(third["channels"], (Json{{"lexical", 0.5}, {"semantic", 0.0}, {"rerank", 0.0}}));
  EXPECT_TRUE(third["source_kind"].is_null());
  const Json& cost = events.back();
  // The report holds the integer 12. The JSON library compares 12 and 12.0 as equal, so the
  // floating type needs a check of its own.
  EXPECT_TRUE(cost["total_ms"].is_number_float());
  EXPECT_EQ(cost["total_ms"].get<double>(), 12.0);
  EXPECT_EQ(cost["stages_ms"], (Json{{"lexical_search", 4.5}}));
  EXPECT_FALSE(cost.contains("rerank_api_calls")) << "only an object of counts is copied";

  // An empty report: plan with a null route, the pool of the rows alone, the rows, the cost.
  SearchTraceInput bare = input_with(nullptr, "verbose");
  // The limit now exceeds the five rows, so all of them appear: plan, pool, five rows and cost
  // make eight events.
  bare.top_k = 10;
  bare.mode = "fast";
  const std::vector<Json> minimal = build_search_trace_events(bare);
  ASSERT_EQ(minimal.size(), 8u);
  EXPECT_EQ(minimal[0]["mode"], "fast");
  EXPECT_EQ(minimal[0]["trace_level"], "verbose");
  // With no counts in the report, the pool falls back to the number of rows, not to top_k.
  EXPECT_EQ(minimal[1]["counts"], (Json{{"results", 5}}));
  EXPECT_EQ(minimal.back()["total_ms"].get<double>(), 0.0);
  EXPECT_EQ(minimal.back()["stages_ms"], Json::object());
}

TEST(SearchTrace, DiagnosticLevelsAddTheCandidateDecisions) {
  // Some values are malformed on purpose: bare numbers among lists of objects, scores held as
  // text, a null ref, and a number where the keyword match list belongs. The trace must drop or
  // convert these without losing the good entries beside them.
  const Json report{
      {"diagnostic_candidates",
       {{"lexical_head", {{{"ref", "a.c:1"}, {"score", "0.5"}, {"start_line", 1}}, 3}},
        {"prefilter_head", {{{"rank", 7}, {"reason", "pinned"}, {"ref", nullptr}, {"score", "high"}}}},
        {"fusion_head", {{{"ref", "b.c:2"}, {"channels", {{"rrf", 0.1}}}}}}}},
      {"prefilter", {{"candidates", 120}, {"head_size", 40}, {"tail_size", 20}}},
      {"finalize",
       {{"capped_count", 80},
        {"rerank_input", {{{"ref", "a.c:1"}}, {{"ref", "b.c:2"}}}},
        {"rerank_output", {{{"ref", "b.c:2"}}}},
        {"filter_drops", {{"file_type", 2}, {"cap", 5}, {"weak_evidence", 0}}}}},
      {"noindex", {{"plans", {{{"name", "nlp"}}, 4}}, {"keyword_diagnostics", {{"cap", 50}, {"keyword_match_diagnostics", 1}}}}}};
  for (const char* level : {"diagnostic", "full"}) {
    const std::vector<Json> events = build_search_trace_events(input_with(report, level));
    EXPECT_EQ(events_of(events),
              (std::vector<std::string>{"query_plan/query_plan", "query_transform/query_transform",
                                        "candidate_pool/candidate_pool", "candidate_selected/lexical",
                                        "candidate_selected/prefilter", "candidate_selected/fusion",
                                        "candidate_dropped/prefilter", "rerank_batch/rerank",
                                        "candidate_selected/rerank", "candidate_dropped/filter",
                                        "candidate_dropped/finalize", "candidate_selected/final",
                                        "candidate_selected/final", "candidate_selected/final", "final_result/final",
                                        "final_result/final", "final_result/final", "runtime_cost/runtime"}))
        << level;
    // The stray 4 in the plan list is gone, and the object beside it is kept.
    EXPECT_EQ(events[1]["plans"], (Json::array({{{"name", "nlp"}}})));
    EXPECT_EQ(events[1]["keyword_diagnostics"], (Json{{"cap", 50}}));
    // The report gives this score as the text "0.5"; it has to arrive as a number, since a JSON
    // string never equals a number.
    EXPECT_EQ(events[3]["score"], 0.5);
    // The candidate names no reason, so one is filled in for its stage, whereas "pinned" in the
    // next event is kept as given.
    EXPECT_EQ(events[3]["reason"], "lexical_score");
    // A rank in the report is kept; by its position in the list this candidate would be 1.
    EXPECT_EQ(events[4]["rank"], 7);
    EXPECT_EQ(events[4]["reason"], "pinned");
    EXPECT_EQ(events[4]["ref"], "");
    // "high" cannot be read as a number, so the key is left out altogether.
    EXPECT_FALSE(events[4].contains("score"));
    // Of 120 candidates, a head of 40 and a tail of 20 survive, which makes 60 survivors and 120 -
    // 60 = 60 dropped.
    EXPECT_EQ(events[6]["count"], 60);
    EXPECT_EQ(events[6]["survivor_count"], 60);
    const Json& batch = events[7];
    // Two refs are listed, but capped_count says that 80 went in, so the list is marked as
    // truncated. The total and the truncation flag for the output have no such source and stay
    // null, not zero or false.
    EXPECT_EQ(batch["input_count"], 2);
    EXPECT_EQ(batch["input_total_count"], 80);
    EXPECT_EQ(batch["input_refs"], (Json::array({"a.c:1", "b.c:2"})));
    EXPECT_EQ(batch["input_refs_truncated"], true);
    EXPECT_TRUE(batch["output_total_count"].is_null());
    EXPECT_TRUE(batch["output_refs_truncated"].is_null());
    EXPECT_TRUE(batch["rerank_path_entered"].is_null());
    // The drop reasons are split by stage: file_type belongs to the filter and cap to finalize.
    // weak_evidence has a count of 0 and gives no event.
    EXPECT_EQ(events[9]["reason"], "file_type");
    EXPECT_EQ(events[10]["reason"], "cap");
    EXPECT_EQ(events[11]["reason"], "top_k_visible");
  }
  // The summary level keeps the plan facts but none of the decisions.
  const std::vector<Json> summary = build_search_trace_events(input_with(report, "summary"));
  // Plan, transform, pool, three rows and cost make seven.
  EXPECT_EQ(summary.size(), 7u);
  EXPECT_FALSE(summary[1].contains("keyword_diagnostics"));
}

TEST(SearchTrace, FeedbackRoundIsProjectedInItsOwnOrder) {
  // The keys are out of order on purpose: skip_reason precedes enabled here and follows it in the
  // event. The null seed_count, the unknown key and the text under ultra_final are all left out.
  const Json feedback{{"skip_reason", "budget_exhausted"},
                      {"enabled", false},
                      {"seed_count", nullptr},
                      {"not_a_fact", 1},
                      {"first_round", {{"files", {"a", "b"}}, {"result_count", 12}, {"rows", {{{"r", 1}}, 3}}}},
                      {"seed_window", {{"rows", Json::array()}}},
                      {"ultra_final", "text"},
                      {"llm_final_sort", {{"reason", "x"}, {"secret", 1}, {"enabled", true}}}};
  const Json report{{"noindex", {{"ultra_feedback", feedback}}}};
  const std::vector<Json> summary = build_search_trace_events(input_with(report, "summary"));
  const Json& event = summary[2];
  ASSERT_EQ(event["event"], "ultra_feedback");
  // seed_window is missing at this level because it holds nothing but rows, which the summary does
  // not carry.
  EXPECT_EQ(keys_of(event), (std::vector<std::string>{"schema", "run_id", "query", "mode", "event", "stage", "enabled",
                                                      "skip_reason", "first_round", "llm_final_sort"}));
  EXPECT_EQ(event["first_round"], (Json{{"result_count", 12}, {"files", {"a", "b"}}}));
  EXPECT_EQ(event["llm_final_sort"], (Json{{"reason", "x"}, {"enabled", true}}));
  // This is a copy, not a reference, because the vector it is taken from is destroyed at the end
  // of the statement.
  const Json diagnostic = build_search_trace_events(input_with(report, "diagnostic"))[2];
  // Rows appear at the diagnostic level, again without the stray number.
  EXPECT_EQ(diagnostic["first_round"]["rows"], (Json::array({{{"r", 1}}})));
  EXPECT_EQ(diagnostic["seed_window"], (Json{{"rows", Json::array()}}));
}

TEST(SearchTrace, ChannelCountsTakeTheFirstSourceThatApplies) {
  struct Case {
    Json report;
    Json counts;
  };
  // An empty channel_counts still wins over the later sources, but an empty internal_search, or an
  // empty dispatch inside it, is passed over for the next one. Nested web candidates are
  // flattened, so total becomes candidates_total. When candidates is not an object, the row count
  // passed below, 5, is the last resort.
  const std::vector<Case> cases{
      {{{"channel_counts", Json::object()}, {"noindex", {{"candidates", {{"files", 1}}}}}}, Json::object()},
      {{{"internal_search", {{"top", 5}}}}, {{"top", 5}}},
      {{{"internal_search", {{"dispatch", Json::object()}}}, {"web_search", {{"dispatch", {{"cache_hits", nullptr}}}}}},
       {{"cache_hits", nullptr}}},
      {{{"web_search", {{"candidates", {{"with_body", 2}, {"total", 3}}}, {"fused", 4}}}},
       {{"candidates_total", 3}, {"candidates_with_body", 2}, {"fused", 4}}},
      {{{"internal_search", Json::object()}, {"noindex", {{"candidates", {{"files", 1}}}}}}, {{"files", 1}}},
      {{{"noindex", {{"candidates", 3}}}}, {{"results", 5}}},
  };
  for (const Case& c : cases) EXPECT_EQ(channel_counts(c.report, 5), c.counts) << c.report.dump();
}

TEST(KeywordSelectionTrace, BoundedByLevelTypeAndSize) {
  // Forty entries exceed the summary's limit of 15, and each carries a non-text origin that must
  // be filtered out.
  Json selected = Json::array();
  for (int i = 0; i < 40; ++i)
    selected.push_back({{"text", "k" + std::to_string(i)}, {"kind", "term"}, {"origins", {"pos", 7, "literal"}},
                        {"token_position", -1}});
  selected[1]["kind"] = nullptr;
  // Many fields hold a wrong type or an out-of-range value, so that each kind of bounding shows:
  // clamping, dropping, or replacing with a default.
  const Json value{{"revision", "query-keywords-v8"},
                   {"schema", "kavri.query_keywords/1"},
                   {"selected_count", -3},
                   {"generated_count", true},
                   {"zero_hit_count", 2.0},
                   {"high_df_threshold", 1.7},
                   {"plan_order_policy", 5},
                   {"evidence_autocut_applied", 1},
                   {"selected", selected},
                   {"origins", {{std::string(100, 'o'), 3}, {"flag", true}}},
                   {"keyword_match_diagnostics", {{{"keyword", "spin"}, {"df", true}, {"sample_doc_ratio", "x"}}, 4}},
                   {"dispatch_keywords",
                    {{{"keyword", "a"}, {"dispatch_rank", -4}, {"rrf_score", 3}, {"plans", {{{"name", "nlp"}, {"rank", 1}, {"score", 0.1}}, {{"rank", 2}, {"score", 0.2}}}}},
                     {{"keyword", "b"}, {"dispatch_rank", true}, {"rrf_score", 0.5}}}},
                   {"dispatch_autocut_shadow", {{"policy", "shadow_generated_compound_v1"}, {"candidate_count", -3}, {"protected_count", true}, {"candidates", {"x", 1, "y"}}}}};

  const Json summary = *bounded_keyword_selection_diagnostics(value, "summary");
  EXPECT_EQ(keys_of(summary), (std::vector<std::string>{"revision", "selected_count", "selected"}));
  // A negative count is raised to 0, whereas generated_count, a boolean, is not taken as 1.
  EXPECT_EQ(summary["selected_count"], 0);
  ASSERT_EQ(summary["selected"].size(), 14u) << "the first 15 entries, less the one without a kind";
  EXPECT_EQ(summary["selected"][0], (Json{{"text", "k0"}, {"kind", "term"}}));

  const Json diagnostic = *bounded_keyword_selection_diagnostics(value, "diagnostic");
  EXPECT_EQ(diagnostic, *bounded_keyword_selection_diagnostics(value, "full"));
  EXPECT_EQ(diagnostic["schema"], "kavri.query_keywords/1");
  EXPECT_FALSE(diagnostic.contains("zero_hit_count")) << "a floating count is no count";
  // The threshold 1.7 comes out as 1.0.
  EXPECT_EQ(diagnostic["high_df_threshold"], 1.0);
  EXPECT_TRUE(diagnostic["plan_order_policy"].is_null());
  EXPECT_FALSE(diagnostic.contains("phrase_fanout_policy"));
  EXPECT_EQ(diagnostic["evidence_autocut_applied"], false);
  // Absent fields get different defaults: decision becomes an empty string, reason and final_rank
  // become null. The token position of -1 is kept, unlike a negative count.
  EXPECT_EQ(diagnostic["selected"][0], (Json{{"text", "k0"}, {"kind", "term"}, {"origins", {"pos", "literal"}},
                                             {"token_position", -1}, {"decision", ""}, {"reason", nullptr},
                                             {"final_rank", nullptr}}));
  // The 100-character key is cut to 80, and the boolean under flag is dropped as no count.
  EXPECT_EQ(diagnostic["origins"], (Json{{std::string(80, 'o'), 3}}));
  // Here a bad or missing number becomes zero and the entry stays, because its keyword is valid;
  // the bare 4 is dropped.
  EXPECT_EQ(diagnostic["keyword_match_diagnostics"],
            (Json::array({{{"keyword", "spin"}, {"df", 0}, {"marginal_files", 0}, {"exclusive_files", 0},
                           {"zero_hit", false}, {"sample_doc_ratio", 0.0}}})));
  // Keyword "b" is lost because its dispatch_rank is a boolean. The rank of -4 is accepted as it
  // stands, and the integer rrf_score of 3 becomes a float.
  ASSERT_EQ(diagnostic["dispatch_keywords"].size(), 1u);
  EXPECT_EQ(diagnostic["dispatch_keywords"][0]["dispatch_rank"], -4);
  EXPECT_TRUE(diagnostic["dispatch_keywords"][0]["rrf_score"].is_number_float());
  // The second plan has no name and is dropped.
  EXPECT_EQ(diagnostic["dispatch_keywords"][0]["plans"].size(), 1u);
  EXPECT_FALSE(diagnostic.contains("evidence_autocut_plans"));
  EXPECT_EQ(diagnostic["dispatch_autocut_shadow"],
            (Json{{"policy", "shadow_generated_compound_v1"}, {"candidate_count", 0}, {"candidates", {"x", "y"}}}));

  // The result is an optional: null, an array, and a revision that is empty or not text all give
  // no value.
  for (const Json& none : {Json(nullptr), Json::array(), Json{{"revision", ""}}, Json{{"revision", 3}}})
    EXPECT_FALSE(bounded_keyword_selection_diagnostics(none, "full")) << none.dump();
}

TEST(SearchTrace, WriterReplacesTheFileWithoutFollowingALink) {
  kavri::test_support::TempTree tree("kavri-search-trace");
  SearchTraceInput in = input_with(Json{{"total_ms", 1}}, "summary");
  in.query = "caf\u00e9";
  const std::string path = tree.path("out/deeper/trace.jsonl");
  write_search_trace(path, in);
  const std::string first = rt::fsio::read_file(path);
  // Plan, pool, three rows and cost give six lines, each ended by a newline.
  ASSERT_EQ(std::count(first.begin(), first.end(), '\n'), 6) << first;
  EXPECT_NE(first.find("\"query\": \"caf\u00e9\""), std::string::npos) << "non-ASCII text as itself";
  EXPECT_NE(first.find("\"total_ms\": 1.0, "), std::string::npos) << first;
  EXPECT_EQ(rt::json_text::loads(first.substr(0, first.find('\n')))["event"], "query_plan");

  // A second search replaces the whole file.
  in.results.erase(in.results.begin() + 1, in.results.end());
  // One row is left, so the file shrinks from six lines to four; leftover lines would show that it
  // had been appended to or overwritten in place.
  write_search_trace(path, in);
  const std::string second = rt::fsio::read_file(path);
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 4) << second;

  // A link at the path is replaced by the trace; the file it pointed at keeps its bytes.
  tree.write("precious.txt", "keep me");
  const std::string link = tree.path("link.jsonl");
  ASSERT_EQ(::symlink(tree.path("precious.txt").c_str(), link.c_str()), 0);
  write_search_trace(link, in);
  EXPECT_EQ(rt::fsio::read_file(tree.path("precious.txt")), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  // The input has not changed since the second write, so the bytes must match exactly.
  EXPECT_EQ(rt::fsio::read_file(link), second);

  // An empty path writes nothing; a directory is refused and left as it was.
  write_search_trace("", in);
  // This directory exists because the first write put its file below it.
  EXPECT_ANY_THROW(write_search_trace(tree.path("out"), in));
  EXPECT_TRUE(std::filesystem::is_directory(tree.path("out")));
}

}  // namespace
}  // namespace kavri::quality_artifacts
