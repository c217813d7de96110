// The [diag] lines and the explain member, read from trace reports.

#include "search_fixture.h"

namespace kavri_test_search {
namespace {

TEST(SearchDiagnostics, LocalReport) {
  // There is no root in index_context, so the text shows (none). The scope joins scope_type and
  // scope_rel as dir:src, and a fractional count is cut rather than rounded: 120.9 chunks print as
  // 120.
  const ordered_json report{{"route", "noindex"},
                            {"total_ms", 1234.5},
                            {"index_context", {{"source", "derived"}, {"scope_type", "dir"}, {"scope_rel", "src"}}},
                            {"noindex", {{"candidates", {{"files", 40}, {"chunks", 120.9}}}}}};
  EXPECT_EQ(search::search_diagnostics_text(report),
            "[diag] route=noindex total_ms=1234.5\n"
            "[diag] index_source=derived index_root=(none) scope=dir:src\n"
            "[diag] candidates files=40 chunks=120\n");
}

TEST(SearchDiagnostics, RouteLine) {
  // The route comes from route, then pipeline, then the word unknown. A null total_ms is left out,
  // and members of the wrong shape, such as an array for index_context or a number for candidates,
  // drop their own line without disturbing the route line.
  const std::vector<std::pair<ordered_json, std::string>> cases{
      {{{"pipeline", "fast"}, {"total_ms", 5}}, "[diag] route=fast total_ms=5\n"},
      {{{"route", "a"}, {"pipeline", "b"}, {"total_ms", nullptr}}, "[diag] route=a\n"},
      {{{"query", "q"}}, "[diag] route=unknown\n"},
      {{{"route", "r"}, {"index_context", ordered_json::array()}, {"noindex", {{"candidates", 3}}}}, "[diag] route=r\n"},
  };
  for (const auto& [report, text] : cases) EXPECT_EQ(search::search_diagnostics_text(report), text) << report.dump();
  // No report and an empty report both give no text at all, whereas a report with only unrelated
  // members still gets its route=unknown line.
  EXPECT_EQ(search::search_diagnostics_text(std::nullopt), "");
  EXPECT_EQ(search::search_diagnostics_text(ordered_json::object()), "");
}

TEST(SearchDiagnostics, RemoteReport) {
  // Completed plans include the failed ones: 3 completed less 1 failed gives succeeded=2. The
  // dispatch has no total, and the 3 after the slash agrees with the number of plans.
  const ordered_json web{{"route", "web"},
                         {"web_search",
                          {{"plans", {1, 2, 3}},
                           {"dispatch", {{"completed", 3}, {"failed", 1}, {"total_hits", 30}, {"deduped_documents", 12}}},
                           {"candidates", {{"total", 10}}},
                           {"fused", 8},
                           {"top", 5}}}};
  EXPECT_EQ(search::search_diagnostics_text(web),
            "[diag] route=web\n"
            "[diag] remote source=unknown plans=3 succeeded=2/3 failed=1 timed_out=0\n"
            "[diag] hits=30 deduped=12 candidates=10 fused=8 top=5\n");

  // remote_search wins over web_search; a negative success count is 0; the rerank
  // line comes with tail_quota.
  const ordered_json remote{
      {"route", "remote"},
      {"web_search", {{"source_id", "ignored"}}},
      {"remote_search",
       {{"source_id", "docs"},
        {"dispatch", {{"total", 4}, {"completed", 1}, {"failed", 2}, {"timed_out", 1}}},
        {"tail_quota", {{"mode", "listwise"}, {"phase2_input_size", 20}}}}}};
  // Here 1 completed less 2 failed would be below zero, so 0 is shown, and the 4 after the slash
  // is the dispatch total even though plans is 0. Counts missing from the report,
  // provider_head_docs among them, print as 0.
  EXPECT_EQ(search::search_diagnostics_text(remote),
            "[diag] route=remote\n"
            "[diag] remote source=docs plans=0 succeeded=0/4 failed=2 timed_out=1\n"
            "[diag] hits=0 deduped=0 candidates=0 fused=0 top=0\n"
            "[diag] rerank_mode=listwise rerank_input=20 provider_head_docs=0\n");
}

TEST(ExplainMeta, DefaultsAndBoundedRecency) {
  // The second row has neither ref nor debug but still gets an entry, with an empty ref and no
  // channels, so the channels list keeps one entry per row. With no mode in the report, the mode
  // argument is used.
  const ordered_json rows = ordered_json::array({{{"ref", "a.md:1-2"}, {"debug", {{"channels", {"bm25"}}}}}, {{"x", 1}}});
  const ordered_json bare = search::explain_meta(ordered_json::object(), rows, "ultra");
  EXPECT_EQ(bare, (ordered_json{{"mode_effective", "ultra"},
                               {"pipeline_timing", ordered_json::object()},
                               {"route", nullptr},
                               {"channels",
                                {{{"ref", "a.md:1-2"}, {"channels", {"bm25"}}},
                                 {{"ref", ""}, {"channels", ordered_json::array()}}}}}));

  // Each recency member tries one rule: an unknown key or an array value is dropped, 2000000000 is
  // capped to 1000000000, -3 is raised to 0, and a 200-character reason is cut to 160.
  const ordered_json report{{"mode", nullptr},
                            {"pipeline", "multi"},
                            {"path_traces", {{{"path", "/a"}, {"status", "ok"}}}},
                            {"recency",
                             {{"unknown_key", 5},
                              {"known_count", 2000000000},
                              {"moved_count", -3},
                              {"resolver_ms", 1.5},
                              {"arm", true},
                              {"reason", std::string(200, 'r')},
                              {"cache_hits", "many"},
                              {"orphan_count", ordered_json::array()}}}};
  const ordered_json meta = search::explain_meta(report, ordered_json::array(), "fast");
  EXPECT_TRUE(meta["mode_effective"].is_null()) << "a stored null is copied";
  EXPECT_EQ(meta["route"], "multi");
  EXPECT_EQ(meta["path_traces"], report["path_traces"]);
  // ordered_json compares members in order, so this also checks that the kept keys come out sorted
  // by name and not in the order of the report.
  EXPECT_EQ(meta["recency"], (ordered_json{{"arm", true},
                                           {"cache_hits", "many"},
                                           {"known_count", 1000000000},
                                           {"moved_count", 0},
                                           {"reason", std::string(160, 'r')},
                                           {"resolver_ms", 1.5}}));

  // When no recency member survives the filter, the recency object is left out entirely, and so is
  // a path_traces that is a string instead of a list.
  const ordered_json no_recency =
      search::explain_meta(ordered_json{{"recency", {{"not_a_counter", 1}}}, {"path_traces", "x"}}, rows, "fast");
  EXPECT_FALSE(no_recency.contains("recency"));
  EXPECT_FALSE(no_recency.contains("path_traces"));
}

}  // namespace
}  // namespace kavri_test_search
