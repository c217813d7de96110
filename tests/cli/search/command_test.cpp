/*
 * Drives the search command from its argument list to its exit status, with scripted pages in
 * place of a real search. A test sets the page with script() or replaces services.search, calls
 * run(), then checks the Outcome and the requests the command made. A scripted page stays in force
 * for later runs until another replaces it, so the order of script() and run() calls matters. The
 * statuses tell the endings apart: 0 for rows, 1 for a complete empty page, 2 for bad arguments, 4
 * for configuration, and 5 for a failed search or an incomplete empty page.
 */
#include "kavri/cli/search/search.h"

#include "kavri/core/errors.h"
#include "kavri/rt/json_text.h"
#include "search_fixture.h"

namespace kavri_test_search {
namespace {

using kavri::rt::log::Level;

// Machine output must be a single line, so exactly one newline is expected. The check does not
// stop the test; parsing goes on and the printed text helps to explain a failure.
ordered_json parse_line(const std::string& out) {
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  return kavri::rt::json_text::loads(out);
}

// ordered_json keeps insertion order, so comparing this list checks the order of the keys as well
// as their presence.
std::vector<std::string> keys(const ordered_json& doc) {
  std::vector<std::string> out;
  for (const auto& [k, v] : doc.items()) out.push_back(k);
  return out;
}

// A complete page needs no flags: its envelope holds "results" and nothing else.
TEST_F(SearchCommandTest, CompletePageWithRows) {
  write("work/a.md", "x");
  script(page({row("a.md", "alpha hit", 3), row("b.md", "caf\u00e9 hit", 7)}));
  // 50 is above the limit, so the command warns and asks for 20 rows. The jsonl run further down
  // passes 20, which is exactly the limit and gives no warning.
  const Outcome json = run({"search", "alpha", "-m", "50", "--format", "json"});
  EXPECT_EQ(json.status, 0);
  const ordered_json doc = parse_line(json.out);
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"results"}));
  EXPECT_EQ(doc["results"].size(), 2u);
  EXPECT_NE(json.out.find("caf\u00e9"), std::string::npos) << "non-ASCII text is written as itself";
  EXPECT_TRUE(json.logged(Level::WARNING, "--max-count 50 clamped to 20"));
  // The indexing below needs this to hold, hence ASSERT. With no root on the command line the
  // request carries the working directory, as a full path.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].top_k, 20);
  EXPECT_EQ(requests[0].paths, (std::vector<std::string>{path("work")}));
  EXPECT_EQ(requests[0].query, "alpha");
  EXPECT_FALSE(requests[0].config) << "no override without code mode or -C";

  // --json is the same document; jsonl is one line per row, no envelope.
  EXPECT_EQ(run({"search", "alpha", "--json"}).out, json.out);
  const Outcome jsonl = run({"search", "alpha", "-m", "20", "--format", "jsonl"});
  EXPECT_EQ(jsonl.status, 0);
  EXPECT_EQ(std::count(jsonl.out.begin(), jsonl.out.end(), '\n'), 2);
  EXPECT_FALSE(jsonl.logged_containing("clamped"));

  const Outcome text = run({"search", "alpha"});
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("alpha hit"), std::string::npos);
}

TEST_F(SearchCommandTest, IncompletePageWithRowsWarnsAndCarriesItsReasons) {
  // Rows that were found are still a success, so the status stays 0. What is missing shows in the
  // two extra keys of the envelope and in a warning that repeats the reasons.
  script(page({row("a.md")}, false, {"deadline_exceeded:search_pipeline"}));
  const Outcome json = run({"search", "q", "--format", "json"});
  EXPECT_EQ(json.status, 0);
  const ordered_json doc = parse_line(json.out);
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"results", "complete", "degrade_reasons"}));
  EXPECT_EQ(doc["complete"], false);
  EXPECT_EQ(doc["degrade_reasons"], ordered_json::array({"deadline_exceeded:search_pipeline"}));
  EXPECT_TRUE(json.logged(Level::WARNING,
                          "Search did not complete (deadline_exceeded:search_pipeline); results may be missing."));

  // jsonl has no envelope to hold the flag, so its output does not show that the page is
  // incomplete.
  const Outcome jsonl = run({"search", "q", "--format", "jsonl"});
  EXPECT_EQ(jsonl.status, 0);
  EXPECT_EQ(jsonl.out.find("complete"), std::string::npos);
}

// An empty page that did not finish proves nothing about matches. It must end with status 5 and an
// error, not with the status 1 and "No results found." of a complete one.
TEST_F(SearchCommandTest, IncompleteEmptyPageIsNeverNoResults) {
  struct Case {
    std::vector<std::string> reasons;
    std::string message;
    std::string action;
  };
  // The reasons are joined with ", " in the message. Unreadable paths on their own suggest
  // check_permissions; together with a spent budget the advice becomes retry. Without reasons a
  // fixed phrase fills the message and the advice is also retry.
  const std::vector<Case> cases{
      {{"unreadable_paths"}, "Search did not complete: unreadable_paths", "check_permissions"},
      {{"unreadable_paths", "budget_exhausted:final_page"},
       "Search did not complete: unreadable_paths, budget_exhausted:final_page", "retry"},
      {{}, "Search did not complete: search pipeline did not complete", "retry"},
  };
  for (const auto& c : cases) {
    script(page({}, false, c.reasons, ordered_json{{"derived_coverage", {{"unprepared", 1}}}}));
    const Outcome json = run({"search", "q", "--format", "json", "--explain"});
    EXPECT_EQ(json.status, 5) << c.message;
    const ordered_json doc = parse_line(json.out);
    // The error joins the usual document as its last key, so a reader still gets one JSON value
    // with an empty "results".
    EXPECT_EQ(keys(doc),
              (std::vector<std::string>{"results", "complete", "degrade_reasons", "derived_coverage", "error"}));
    EXPECT_EQ(doc["degrade_reasons"], ordered_json(c.reasons));
    EXPECT_EQ(doc["error"], (ordered_json{{"code", "INCOMPLETE_SEARCH"}, {"message", c.message}, {"action", c.action}}));

    const Outcome jsonl = run({"search", "q", "--format", "jsonl"});
    EXPECT_EQ(jsonl.status, 5);
    // In jsonl the error object is the only line written.
    EXPECT_EQ(jsonl.out, kavri::formatter::format_error_json("INCOMPLETE_SEARCH", c.message, c.action) + "\n");

    // The text format leaves standard output empty and reports through the log alone.
    const Outcome text = run({"search", "q"});
    EXPECT_EQ(text.status, 5);
    EXPECT_EQ(text.out, "");
    EXPECT_TRUE(text.logged(Level::ERROR, c.message));
    EXPECT_FALSE(text.logged_containing("No results found."));
  }
}

// Having no match is an answer, not a failure, and gets its own status as grep does. JSON still
// prints its envelope; jsonl and md print nothing.
TEST_F(SearchCommandTest, CompleteEmptyPageExitsOne) {
  script(page({}));
  const Outcome json = run({"search", "q", "--format", "json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "{\"results\": []}\n");

  const Outcome jsonl = run({"search", "q", "--format", "jsonl"});
  EXPECT_EQ(jsonl.status, 1);
  EXPECT_EQ(jsonl.out, "");
  EXPECT_TRUE(jsonl.logged(Level::WARNING, "No results found."));

  const Outcome md = run({"search", "q", "--format", "md"});
  EXPECT_EQ(md.status, 1);
  EXPECT_EQ(md.out, "");

  // Coverage is independent of completeness; --explain adds _meta last.
  const ordered_json coverage{{"derived_coverage",
                               {{"unprepared", 2}, {"stale_matched", 0}, {"stale_needs_augmentation", 0},
                                {"known_failed", nullptr}, {"examples", ordered_json::array()}}}};
  // The second argument is the report of the search. Its "mode" supplies mode_effective here,
  // since the command line gives no --mode.
  script(page({}, true, {}, coverage), ordered_json{{"mode", "fast"}, {"stages_ms", {{"scan", 1.5}}}});
  const Outcome explained = run({"search", "q", "--format", "json", "--explain"});
  EXPECT_EQ(explained.status, 1);
  const ordered_json doc = parse_line(explained.out);
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"results", "derived_coverage", "_meta"}));
  EXPECT_EQ(doc["derived_coverage"], coverage["derived_coverage"]);
  EXPECT_EQ(doc["_meta"]["mode_effective"], "fast");
  // No rows means an empty list, not a missing key.
  EXPECT_EQ(doc["_meta"]["channels"], ordered_json::array());
}

TEST_F(SearchCommandTest, ExplainMetaFollowsThePrintedRows) {
  // Only this row gets a full-text score, which is what should place it in the "bm25" channel; the
  // other row stays without a channel.
  SearchResult a = row("a.md", "alpha", 2);
  a.fts_score = 1.0;
  SearchResult b = row("b.md", "beta", 4);
  // The report has no "mode" this time, so mode_effective has to come from --mode. "stages_ms"
  // appears in the output as pipeline_timing and "route" keeps its name.
  script(page({a, b}), ordered_json{{"route", "noindex"}, {"stages_ms", {{"rg", 3.25}}}});
  const Outcome o = run({"search", "q", "--json", "--explain", "--mode", "normal"});
  EXPECT_EQ(o.status, 0);
  const ordered_json doc = parse_line(o.out);
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"results", "_meta"}));
  const ordered_json& meta = doc["_meta"];
  EXPECT_EQ(keys(meta), (std::vector<std::string>{"mode_effective", "pipeline_timing", "route", "channels"}));
  EXPECT_EQ(meta["mode_effective"], "normal");
  EXPECT_EQ(meta["route"], "noindex");
  EXPECT_EQ(meta["pipeline_timing"], (ordered_json{{"rg", 3.25}}));
  // One entry per printed row, in the same order, tied to the row by "ref". A row without channels
  // keeps its entry with an empty list, so positions still match.
  ASSERT_EQ(meta["channels"].size(), 2u);
  EXPECT_EQ(meta["channels"][0]["ref"], doc["results"][0]["ref"]);
  EXPECT_EQ(meta["channels"][0]["channels"], ordered_json::array({"bm25"}));
  EXPECT_EQ(meta["channels"][1]["channels"], ordered_json::array());
  EXPECT_TRUE(doc["results"][0].contains("debug"));

  // The same page without --explain: the per-row "debug" part must be gone.
  const Outcome plain = run({"search", "q", "--json"});
  EXPECT_FALSE(parse_line(plain.out)["results"][0].contains("debug"));
}

// A usable page is scripted throughout, so the empty request list at the end shows that the
// conflicts were caught before searching.
TEST_F(SearchCommandTest, ArgumentErrorsComeBeforeAnySearch) {
  script(page({row("a.md")}));
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"search", "q", "--json", "--format", "md"}, "--json conflicts with --format md; pass only one"},
      {{"search", "q", "--format", "jsonl", "--explain"}, "--explain requires --format json"},
      {{"search", "q", "--format", "md", "--include-context"}, "--include-context requires --format json or jsonl"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.argv);
    EXPECT_EQ(o.status, 2) << c.message;
    // Picks the cases whose error belongs on standard output as JSON: those that asked for --json
    // or for jsonl. The md case gets its message in the log.
    const bool machine = c.message.find("--json conflicts") != std::string::npos ||
                         c.message.find("--explain") != std::string::npos;
    if (machine) {
      EXPECT_EQ(o.out, kavri::formatter::format_error_json("INVALID_ARGS", c.message, "retry") + "\n");
    } else {
      EXPECT_TRUE(o.logged(Level::ERROR, c.message));
    }
  }
  EXPECT_TRUE(requests.empty());
  // Naming the same format twice is no conflict.
  EXPECT_EQ(run({"search", "q", "--json", "--format", "json"}).status, 0);
}

// Each replaced search throws a different type, and the type alone decides the status:
// configuration 4, runtime 5, invalid arguments 2.
TEST_F(SearchCommandTest, FailuresWhileSearchingMapToTheirCodes) {
  services.search = [](const search::SearchRequest&) -> search::SearchPage {
    throw kavri::errors::ConfigurationError("no embedding endpoint");
  };
  const Outcome config = run({"search", "q", "--format", "json"});
  EXPECT_EQ(config.status, 4);
  // Compared byte for byte, so key order and spacing are part of what is checked. The message is
  // the exception's own text, without the "Search error: " that the runtime failure below gets in
  // its log line.
  EXPECT_EQ(config.out, R"({"error": {"code": "CONFIG_ERROR", "message": "no embedding endpoint", "action": "check_config"}})"
                        "\n");

  services.search = [](const search::SearchRequest&) -> search::SearchPage { throw kavri::rt::RuntimeError("rg died"); };
  const Outcome runtime = run({"search", "q"});
  EXPECT_EQ(runtime.status, 5);
  EXPECT_EQ(runtime.out, "");
  EXPECT_TRUE(runtime.logged(Level::ERROR, "Search error: rg died"));

  // A refused target is an argument error of the search itself.
  services.search = [](const search::SearchRequest&) -> search::SearchPage {
    throw kavri::errors::InvalidArgumentsError("private target");
  };
  EXPECT_EQ(run({"search", "q", "--format", "json"}).status, 2);
}

// The hint appears when the page is as full as -m allows: 5 rows for `-m 5`, with 12 matches
// reported. The last script returns 3 rows for the same limit and total, and the line must be
// absent.
TEST_F(SearchCommandTest, MoreResultsLineOnlyForFullTextPages) {
  const std::vector<SearchResult> five{row("1.md"), row("2.md"), row("3.md"), row("4.md"), row("5.md")};
  const std::string line = "\n-- Showing top 5 results (use -m N to request more) --\n";
  script(page(five), ordered_json{{"total_matches", 12}});
  const Outcome text = run({"search", "q", "-m", "5"});
  EXPECT_EQ(text.status, 0);
  // Guards the subtraction below, which would wrap around if the output were shorter than the
  // line.
  ASSERT_GE(text.out.size(), line.size());
  EXPECT_EQ(text.out.substr(text.out.size() - line.size()), line);
  // These formats are meant for other programs, which would read the hint as a row.
  for (const char* format : {"files", "csv", "obsidian", "jsonl"})
    EXPECT_EQ(run({"search", "q", "-m", "5", "--format", format}).out.find("Showing top"), std::string::npos) << format;

  script(page({row("1.md"), row("2.md"), row("3.md")}), ordered_json{{"total_matches", 12}});
  EXPECT_EQ(run({"search", "q", "-m", "5"}).out.find("Showing top"), std::string::npos);
}

// Both rows have the same relative path, so only project_path tells them apart. The output has to
// put the root's name in front, giving one/same.md and two/same.md.
TEST_F(SearchCommandTest, SeveralRootsShowWhichRootEachRowCameFrom) {
  write("work/one/same.md", "x");
  write("work/two/same.md", "x");
  SearchResult a = row("same.md");
  a.project_path = path("work/one");
  SearchResult b = row("same.md");
  b.project_path = path("work/two");
  script(page({a, b}));
  const Outcome o = run({"search", "q", "one", "two", "--format", "files"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(requests.back().paths, (std::vector<std::string>{path("work/one"), path("work/two")}));
  EXPECT_NE(o.out.find("one/same.md"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("two/same.md"), std::string::npos) << o.out;
}

TEST_F(SearchCommandTest, ContextLinesAndCodeModeBuildTheOverride) {
  script(page({row("a.md")}));
  // Two options feed one override: -C sets the window and records it as given on the command line,
  // while --lang sets the language and turns code mode on.
  ASSERT_EQ(run({"search", "q", "-C", "7", "--lang", "rust"}).status, 0);
  // The override is optional and is dereferenced below, so its absence has to end the test.
  ASSERT_TRUE(requests.back().config);
  EXPECT_EQ(requests.back().config->search.noindex_window_lines, 7);
  EXPECT_TRUE(requests.back().config->search.cli_explicit.contains("noindex_window_lines"));
  EXPECT_TRUE(requests.back().config->search.code_mode);
  EXPECT_EQ(requests.back().config->search.code_lang, "rust");

  // A code project's markers switch code mode on by themselves.
  fs::create_directories(path("work/.git"));
  ASSERT_EQ(run({"search", "q"}).status, 0);
  ASSERT_TRUE(requests.back().config);
  EXPECT_EQ(requests.back().config->search.code_lang, "go");
  // Here the override exists for code mode alone. Without -C the window must not be recorded as
  // the user's choice.
  EXPECT_FALSE(requests.back().config->search.cli_explicit.contains("noindex_window_lines"));
}

// Covers pages with rows and without. `written` collects a copy of each artifact, so its size
// shows whether a run wrote one.
TEST_F(SearchCommandTest, TraceArtifactIsWrittenOnEveryPageEnding) {
  std::vector<search::TraceArtifact> written;
  services.write_trace = [&](const search::TraceArtifact& a) { written.push_back(a); };
  script(page({row("a.md")}), ordered_json{{"query", "q"}});
  // The spaces around the path are trimmed before use, and the artifact records the clamped limit
  // of 20, not the 40 that was typed.
  ASSERT_EQ(run({"search", "q", "-m", "40", "--trace-out", " out/t.jsonl ", "--trace-level", "full"}).status, 0);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].path, "out/t.jsonl");
  EXPECT_EQ(written[0].top_k, 20);
  EXPECT_EQ(written[0].trace_level, "full");
  EXPECT_EQ(written[0].results.size(), 1u);
  EXPECT_EQ(written[0].source_roots, (std::vector<std::string>{path("work")}));
  EXPECT_EQ(written[0].run_id.size(), 23u);
  // The report reaches the trace unchanged.
  EXPECT_EQ(written[0].trace_report, (ordered_json{{"query", "q"}}));

  // Status 5 comes from the incomplete page, yet the trace is still written, with no results.
  // Without --trace-level the level is "summary".
  script(page({}, false, {"deadline_exceeded:search_pipeline"}));
  EXPECT_EQ(run({"search", "q", "--trace-out", "t.jsonl"}).status, 5);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_TRUE(written[1].results.empty());
  EXPECT_EQ(written[1].trace_level, "summary");

  // The incomplete page is still scripted and gives status 5 by itself, so only the unchanged
  // count shows that a blank path writes no trace.
  EXPECT_EQ(run({"search", "q", "--trace-out", "  "}).status, 5);
  EXPECT_EQ(written.size(), 2u);

  // Without a writer the request still succeeds and says nothing was written.
  services.write_trace = nullptr;
  // A page with rows again, so that status 0 can show the absent writer does not fail the run.
  script(page({row("a.md")}));
  const Outcome unwired = run({"search", "q", "--trace-out", "t.jsonl"});
  EXPECT_EQ(unwired.status, 0);
  EXPECT_TRUE(unwired.logged_containing("nothing was written to t.jsonl"));
}

TEST_F(SearchCommandTest, TraceTargetIsRefusedBeforeAnySearch) {
  std::vector<search::TraceArtifact> written;
  services.write_trace = [&](const search::TraceArtifact& a) { written.push_back(a); };
  script(page({row("a.md")}));
  // Sets up a derived store, a plain directory, and a link that leads into the store under a name
  // that does not reveal it.
  fs::create_directories(path("work/.kavri/derived/src"));
  fs::create_directories(path("traces"));
  fs::create_directory_symlink(path("work/.kavri/derived"), path("store-link"));
  struct Case {
    std::string target;
    std::string message;
  };
  // Directories are refused whether they exist or are only implied by a trailing slash, as in
  // "new-dir/". The last case is recognised only if the link is resolved, because its own path has
  // no .kavri in it. The message quotes the target as typed, not the resolved path.
  const std::vector<Case> cases{
      {path("traces"), "--trace-out names a directory: '" + path("traces") + "'; give the path of a file"},
      {"new-dir/", "--trace-out names a directory: 'new-dir/'; give the path of a file"},
      {path("work/.kavri/derived/src/t.jsonl"),
       "--trace-out points inside a derived store: '" + path("work/.kavri/derived/src/t.jsonl") +
           "'; write the trace elsewhere"},
      {path("store-link/t.jsonl"),
       "--trace-out points inside a derived store: '" + path("store-link/t.jsonl") + "'; write the trace elsewhere"},
  };
  for (const Case& c : cases) {
    const Outcome o = run({"search", "q", "--trace-out", c.target});
    EXPECT_EQ(o.status, 2) << c.target;
    EXPECT_TRUE(o.logged(Level::ERROR, c.message)) << c.target;
  }
  // A refusal has to leave no trace of itself: no search, no artifact and no file created in the
  // store.
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(written.empty());
  EXPECT_TRUE(fs::is_empty(path("work/.kavri/derived/src")));
}

TEST_F(SearchCommandTest, VerboseAndExplainReportOnStandardErrorOnly) {
  script(page({row("a.md")}), ordered_json{{"route", "noindex"}, {"total_ms", 12.5}});
  ::testing::internal::CaptureStderr();
  // Both flags together on a text format give two reports, the [diag] line built from the report's
  // fields and the longer explanation.
  const Outcome text = run({"search", "q", "--explain", "-v"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(err.find("[diag] route=noindex total_ms=12.5\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Pipeline Diagnostics\n"), std::string::npos) << err;
  EXPECT_LT(err.find("[diag]"), err.find("Pipeline Diagnostics")) << "diagnostics before the explanation";
  EXPECT_EQ(text.out.find("[diag]"), std::string::npos);
  EXPECT_EQ(text.out.find("Pipeline"), std::string::npos);

  ::testing::internal::CaptureStderr();
  // With JSON the same flags print neither report, not even on standard error.
  EXPECT_EQ(run({"search", "q", "--explain", "-v", "--format", "json"}).status, 0);
  const std::string machine_err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(machine_err.find("[diag]"), std::string::npos);
  EXPECT_EQ(machine_err.find("Pipeline"), std::string::npos);

  // The complete empty page explains itself too, in the text formats.
  script(page({}), ordered_json{{"route", "noindex"}});
  ::testing::internal::CaptureStderr();
  // Status 1 does not cut the explanation short.
  EXPECT_EQ(run({"search", "q", "--explain"}).status, 1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Route: noindex"), std::string::npos);
}

TEST_F(SearchCommandTest, SummaryFormat) {
  // The last two arguments are the line number and the score: 4 appears after the path and 0.856
  // is rounded to 0.86. The rank is padded to four columns.
  SearchResult r = row("a.md", "first line of text\nsecond", 4, 0.856);
  r.title = "Guide";
  script(page({r}));
  const Outcome o = run({"search", "q", "--format", "summary"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.out.starts_with("   1  a.md:4  \"Guide\"  (0.86)\n")) << o.out;
}

}  // namespace
}  // namespace kavri_test_search
