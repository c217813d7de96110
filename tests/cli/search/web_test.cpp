/*
 * Drives `web-search` and `web-dig` against scripted web services and checks what reaches stdout,
 * the log and the exit status. Each test installs a callable in `web`, runs one or more command
 * lines and compares the outcome; `web_requests` shows which options arrived, or that no call was
 * made. JSON formats report errors as a document on stdout, while the text format leaves stdout
 * empty and logs them. Status 1 stands for no results or no sources, 2 for refused arguments, 4
 * for configuration and 5 for runtime failures.
 */
#include "kavri/core/errors.h"
#include "kavri/rt/json_text.h"
#include "search_fixture.h"

namespace kavri_test_search {
namespace {

using kavri::rt::log::Level;

// The failures of the web search pipeline, as that pipeline names them.
class WebSearchTimeoutError : public kavri::rt::RuntimeError {
 public:
  using kavri::rt::RuntimeError::RuntimeError;
  // The class exists only in this test, so the command cannot catch it by type; it has to
  // recognise this name. Changing the string would turn the failure into a plain RUNTIME_ERROR.
  const char* type_name() const noexcept override { return "WebSearchTimeoutError"; }
};
class RemoteSourceUnavailableError : public kavri::rt::RuntimeError {
 public:
  using kavri::rt::RuntimeError::RuntimeError;
  // Matched by name in the same way, to give WEB_PROVIDER_UNAVAILABLE.
  const char* type_name() const noexcept override { return "RemoteSourceUnavailableError"; }
};

// A row the web commands accept: `is_web` is what separates it from a plain row(), which makes the
// page fail.
SearchResult web_row(const std::string& url) {
  SearchResult r = row(url, "provider snippet", 0);
  r.is_web = true;
  r.title = "T";
  return r;
}

class WebCommandTest : public SearchCommandTest {
 protected:
  // Unlike script(), publishes no trace report unless one is given. Calling it again replaces the
  // answer but keeps the requests recorded so far.
  void script_web(search::SearchPage answer, std::optional<ordered_json> report = std::nullopt) {
    web.web_search = [this, answer, report](const search::WebSearchRequest& request) {
      web_requests.push_back(request);
      if (report) kavri::perf::publish_trace_report(*report);
      return answer;
    };
  }
  // `raise` is expected to throw; the empty page after it only satisfies the return type.
  void fail_web(std::function<void()> raise) {
    web.web_search = [raise](const search::WebSearchRequest&) -> search::SearchPage {
      raise();
      return {};
    };
  }
  std::vector<search::WebSearchRequest> web_requests;
};

TEST_F(WebCommandTest, EmptyPages) {
  // A report is published for every run here, so its absence from the first output shows that
  // `--include-trace` alone lets it through.
  script_web(page({}), ordered_json{{"route", "web"}});
  const Outcome json = run({"web-search", "q", "--format", "json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "{\"results\": []}\n");
  const Outcome traced = run({"web-search", "q", "--json", "--include-trace"});
  EXPECT_EQ(traced.status, 1);
  // Even an empty page keeps its `results` key beside the trace.
  EXPECT_EQ(kavri::rt::json_text::loads(traced.out), (ordered_json{{"results", ordered_json::array()},
                                                                   {"trace", {{"route", "web"}}}}));
  // The empty string stands for leaving out `--format` altogether, which checks the default text
  // output along with the other two.
  for (const char* format : {"jsonl", "md", ""}) {
    const Outcome o = format[0] ? run({"web-search", "q", "--format", format}) : run({"web-search", "q"});
    EXPECT_EQ(o.status, 1) << format;
    EXPECT_EQ(o.out, "") << format;
    EXPECT_TRUE(o.logged(Level::WARNING, "No results found.")) << format;
  }
}

TEST_F(WebCommandTest, IncompletePageCarriesItsReasons) {
  script_web(page({web_row("https://e.x/a"), web_row("https://e.x/b")}, false, {"plan_timeout", "budget"}));
  const Outcome json = run({"web-search", "q", "--format", "json", "--fast"});
  EXPECT_EQ(json.status, 0);
  const ordered_json doc = kavri::rt::json_text::loads(json.out);
  // An incomplete page has exactly three keys: results, complete and degrade_reasons. A complete
  // one, checked at the end of this test, has only results, so a reader must take a missing
  // `complete` as complete.
  ASSERT_EQ(doc.size(), 3u);
  EXPECT_EQ(doc.begin().key(), "results");
  EXPECT_EQ(doc["results"].size(), 2u);
  EXPECT_EQ(doc["complete"], false);
  EXPECT_EQ(doc["degrade_reasons"], ordered_json::array({"plan_timeout", "budget"}));
  // The warning is logged although the status is 0: rows were found, and the reasons are joined in
  // the order given.
  EXPECT_TRUE(json.logged(Level::WARNING, "Web search did not complete (plan_timeout, budget); results may be missing."));
  EXPECT_EQ(web_requests.back().mode, "fast");

  const Outcome jsonl = run({"web-search", "q", "--format", "jsonl"});
  // Two rows make two lines. JSONL has no place for page-level fields, so the incomplete state
  // does not appear in its output.
  EXPECT_EQ(std::count(jsonl.out.begin(), jsonl.out.end(), '\n'), 2);
  EXPECT_EQ(jsonl.out.find("complete"), std::string::npos);
  // Without `--fast` the mode is "ultra", so the first run's setting has not carried over.
  EXPECT_EQ(web_requests.back().mode, "ultra");

  // With no reasons given, the warning falls back to a fixed phrase instead of showing empty
  // parentheses.
  script_web(page({web_row("https://e.x/a")}, false, {}));
  EXPECT_TRUE(run({"web-search", "q"}).logged(
      Level::WARNING, "Web search did not complete (request budget exceeded); results may be missing."));

  script_web(page({web_row("https://e.x/a")}));
  const ordered_json complete = kavri::rt::json_text::loads(run({"web-search", "q", "--json"}).out);
  EXPECT_EQ(complete.size(), 1u);
}

TEST_F(WebCommandTest, FailuresMapToCodesAndStatuses) {
  // One failure with its expected traces: `code` and `action` appear in the JSON document,
  // `logged` is the full message in text format, prefix included.
  struct Case {
    std::function<void()> raise;
    int status;
    std::string code, action, logged;
  };
  const std::vector<Case> cases{
      {[] { throw kavri::errors::ConfigurationError("no provider"); }, 4, "CONFIG_ERROR", "check_config", "no provider"},
      {[] { throw WebSearchTimeoutError("budget gone"); }, 5, "WEB_SEARCH_TIMEOUT", "retry",
       "Web search timeout: budget gone"},
      {[] { throw RemoteSourceUnavailableError("all failed"); }, 5, "WEB_PROVIDER_UNAVAILABLE", "retry",
       "Web search provider unavailable: all failed"},
      {[] { throw kavri::rt::RuntimeError("bug"); }, 5, "RUNTIME_ERROR", "report", "Web search error: bug"},
  };
  // Each failure runs twice, because the two formats report it in different places but must exit
  // with the same status.
  for (const auto& c : cases) {
    fail_web(c.raise);
    const Outcome json = run({"web-search", "q", "--format", "json"});
    EXPECT_EQ(json.status, c.status) << c.code;
    const ordered_json doc = kavri::rt::json_text::loads(json.out);
    EXPECT_EQ(doc["error"]["code"], c.code);
    EXPECT_EQ(doc["error"]["action"], c.action);
    const Outcome text = run({"web-search", "q"});
    EXPECT_EQ(text.status, c.status);
    EXPECT_EQ(text.out, "");
    EXPECT_TRUE(text.logged(Level::ERROR, c.logged)) << c.logged;
  }

  // A row without a web source fails the page before anything of it is printed.
  script_web(page({web_row("https://e.x/a"), row("local.md")}));
  // JSONL is the telling format here, since its rows could be printed one by one; the valid first
  // row must still be held back until the whole page has been checked.
  const Outcome mixed = run({"web-search", "q", "--format", "jsonl"});
  EXPECT_EQ(mixed.status, 5);
  EXPECT_EQ(mixed.out.find("e.x/a"), std::string::npos);
}

TEST_F(WebCommandTest, ArgumentRefusals) {
  // The service would answer successfully, so the refusals below can only come from the argument
  // checks.
  script_web(page({web_row("https://e.x/a")}));
  const Outcome jsonl = run({"web-search", "q", "--format", "jsonl", "--include-trace"});
  EXPECT_EQ(jsonl.status, 2);
  // For JSONL the refusal is a JSON error document on stdout, compared whole with its newline; the
  // text run below logs the same message.
  EXPECT_EQ(jsonl.out, kavri::formatter::format_error_json("INVALID_ARGS", "--include-trace requires --format json",
                                                           "retry") +
                           "\n");
  const Outcome text = run({"web-search", "q", "--include-trace"});
  EXPECT_EQ(text.status, 2);
  EXPECT_TRUE(text.logged(Level::ERROR, "--include-trace requires --format json"));
  const Outcome conflict = run({"web-search", "q", "--json", "--format", "md"});
  EXPECT_EQ(conflict.status, 2);
  // The conflict is reported on stdout, because `--json` was among the flags given.
  EXPECT_NE(conflict.out.find("--json conflicts with --format md; pass only one"), std::string::npos);
  // All three refusals happen before the service is called, so a bad command line costs no web
  // request.
  EXPECT_TRUE(web_requests.empty());

  EXPECT_EQ(run({"web-search", "q", "--web-provider", " tavily ", "--site", "docs.x", "--freshness", "month"}).status,
            0);
  // Surrounding blanks are trimmed from the provider name; site and freshness arrive as typed.
  EXPECT_EQ(web_requests.back().web_provider, "tavily");
  EXPECT_EQ(web_requests.back().site, "docs.x");
  EXPECT_EQ(web_requests.back().freshness, "month");
}

TEST_F(WebCommandTest, WebDigPrintsTheAnswerAndExitsByItsSources) {
  std::vector<search::WebDigRequest> digs;
  search::WebDigAnswer answer{"The answer.", "{\n  \"answer\": \"The answer.\"\n}", 0};
  // Captures `answer` by reference, so changing its source count further down alters what the next
  // run receives.
  web.web_dig = [&](const search::WebDigRequest& request) {
    digs.push_back(request);
    return answer;
  };
  const Outcome none = run({"web-dig", "why?", "--no-cache"});
  // The answer is printed, yet the status is 1 because its source count is 0: a script can tell an
  // unsupported answer from a supported one.
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "The answer.\n");
  ASSERT_EQ(digs.size(), 1u);
  EXPECT_FALSE(digs[0].allow_cache);
  EXPECT_EQ(digs[0].mode, "ultra");
  // The settings root is the working directory that SetUp entered.
  EXPECT_EQ(digs[0].settings_root, path("work"));

  answer.source_count = 2;
  const Outcome json = run({"web-dig", "why?", "--json", "--mode", "fast"});
  EXPECT_EQ(json.status, 0);
  // The service's JSON text is printed unchanged with one newline added, so its own indentation is
  // kept.
  EXPECT_EQ(json.out, answer.json + "\n");
  // Caching is on by default; only `--no-cache` in the first run turned it off.
  EXPECT_TRUE(digs.back().allow_cache);

  web.web_dig = [](const search::WebDigRequest&) -> search::WebDigAnswer {
    throw kavri::errors::InvalidArgumentsError("question must be non-empty");
  };
  // The blank question passes the parser and is refused by the service; its InvalidArgumentsError
  // becomes status 2 with the message on stdout.
  const Outcome blank = run({"web-dig", "   ", "--json"});
  EXPECT_EQ(blank.status, 2);
  EXPECT_NE(blank.out.find("question must be non-empty"), std::string::npos);
}

}  // namespace
}  // namespace kavri_test_search
