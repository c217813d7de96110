/*
 * Checks the routes that text piped into `kavri search` can take. Plain text is written to a
 * temporary file, searched through `services.search`, and its rows are relabelled as `<stdin>`
 * before printing; the temporary tree is gone afterwards, also when the search throws. Structured
 * records go to `services.record_search` instead, and blank text reaches neither. The tests tell
 * the routes apart by scripting both services and looking at which one recorded a request.
 */
#include <fstream>
#include <iterator>

#include "kavri/rt/json_text.h"
#include "search_fixture.h"

namespace kavri_test_search {
namespace {

using kavri::rt::log::Level;

TEST(StdinTempSuffix, KeepsOnlyLettersNumbersUnderscoreAndHyphen) {
  // Disallowed characters are dropped, not replaced, and one dot is put in front: "tar.gz" loses
  // its inner dot and gives ".targz". When nothing is left, as with "..." or "+++", the result is
  // ".txt". Accented letters count as letters.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {std::nullopt, ".txt"}, {"", ".txt"},     {"py", ".py"},        {".md", ".md"},   {"md!", ".md"},
      {"tar.gz", ".targz"},   {"...", ".txt"}, {"+++", ".txt"},      {" rs ", ".rs"},  {"\u00e9t\u00e9", ".\u00e9t\u00e9"},
      {"my_ext-2", ".my_ext-2"},
  };
  for (const auto& [type, suffix] : cases) EXPECT_EQ(search::stdin_temp_suffix(type), suffix) << type.value_or("<none>");
}

class PipedSearchTest : public SearchCommandTest {
 protected:
  // The entry sees the temporary file while it runs: its name and content.
  void script_reading_file(search::SearchPage answer) {
    // The file has to be read inside the callback, because it no longer exists once run() returns.
    // The test then compares the saved copy.
    services.search = [this, answer](const search::SearchRequest& request) {
      requests.push_back(request);
      seen_path = request.paths.at(0);
      std::ifstream in(seen_path);
      // Copies the bytes unformatted, so newlines and the final line end take part in the
      // comparison.
      seen_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      return answer;
    };
  }
  std::string seen_path;
  std::string seen_text;
};

TEST_F(PipedSearchTest, PlainTextIsSearchedAsAPrivateFileAndRelabelled) {
  // The row names the temporary file, as a real search of it would, and has no source kind; the
  // output must show `<stdin>` instead.
  SearchResult hit = row("stdin.py", "def f(): pass", 2);
  hit.source_kind = "";
  hit.line_semantics = "chunk";
  // Coverage is filled in on purpose: its absence from the printed document then shows that the
  // command dropped it, not that there was none.
  script_reading_file(page({hit}, true, {}, ordered_json{{"derived_coverage", {{"unprepared", 1}}}}));
  const std::string text = "import os\ndef f(): pass\n";
  // `--type py` acts twice: it gives the temporary file its ".py" suffix and is also passed on as
  // the request's file type.
  const Outcome o = run({"search", "f", "--type", "py", "-g", "*.py", "--format", "json"}, text);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(fs::path(seen_path).filename(), "stdin.py");
  EXPECT_TRUE(fs::path(seen_path).parent_path().filename().string().starts_with("kavri-stdin-"));
  EXPECT_EQ(seen_text, text);
  EXPECT_FALSE(fs::exists(fs::path(seen_path).parent_path())) << "the temporary tree is removed";
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].file_type, "py");
  ASSERT_TRUE(requests[0].path_filters);
  EXPECT_EQ(requests[0].path_filters->at(0).pattern, "*.py");
  EXPECT_FALSE(requests[0].report_coverage);

  const ordered_json doc = kavri::rt::json_text::loads(o.out);
  EXPECT_FALSE(doc.contains("derived_coverage")) << "piped input has no coverage to report";
  ASSERT_EQ(doc["results"].size(), 1u);
  EXPECT_NE(o.out.find("<stdin>"), std::string::npos) << o.out;
}

TEST_F(PipedSearchTest, RowsTakeTheRootsIdentity) {
  SearchResult hit = row("stdin.txt", "alpha", 1);
  hit.line_semantics = "chunk";
  // Calls the pipeline function directly, with path("work") as the root. The project name is that
  // root's last component, "work", and the source kind becomes "stdin", while the row's own line
  // semantics survive.
  const search::SearchPage answer = search::search_stdin_text_via_pipeline(
      [&](const search::SearchRequest&) { return page({hit}); }, "alpha\n", path("work"), search::SearchRequest{});
  ASSERT_EQ(answer.results.size(), 1u);
  const SearchResult& r = answer.results[0];
  EXPECT_EQ(r.file_path, "<stdin>");
  EXPECT_EQ(r.project_path, path("work"));
  EXPECT_EQ(r.project_name, "work");
  EXPECT_EQ(r.source_kind, "stdin");
  EXPECT_EQ(r.line_semantics, "chunk");
}

TEST_F(PipedSearchTest, TheTemporaryTreeGoesAlsoWhenTheSearchFails) {
  services.search = [this](const search::SearchRequest& request) -> search::SearchPage {
    seen_path = request.paths.at(0);
    throw kavri::rt::RuntimeError("kernel fault");
  };
  const Outcome o = run({"search", "q"}, "some text\n");
  EXPECT_EQ(o.status, 5);
  EXPECT_TRUE(o.logged(Level::ERROR, "Search error: kernel fault"));
  // Without this guard the next check could pass on an empty path, even if the search had never
  // been called.
  ASSERT_FALSE(seen_path.empty());
  EXPECT_FALSE(fs::exists(fs::path(seen_path).parent_path()));
}

TEST_F(PipedSearchTest, BlankInputRunsNoSearch) {
  // The scripted page holds a hit, so blank input that slipped through would show up as status 0
  // and a recorded request.
  script(page({row("never.md")}));
  const Outcome json = run({"search", "q", "--format", "json"}, "\n  \n\t\n");
  EXPECT_EQ(json.status, 1);
  // An empty JSON page is still printed as a valid document although the status is 1; the text
  // format prints a warning to the log instead.
  EXPECT_EQ(json.out, "{\"results\": []}\n");
  const Outcome text = run({"search", "q"}, "\n\n");
  EXPECT_EQ(text.status, 1);
  EXPECT_TRUE(text.logged(Level::WARNING, "No results found."));
  EXPECT_TRUE(requests.empty());
}

TEST_F(PipedSearchTest, StructuredInputGoesToTheRecordSearch) {
  // Scripts the plain-text search only to detect records that take the wrong route.
  script(page({row("never.md")}));
  std::vector<kavri::stdin_records::RecordSearchRequest> record_requests;
  services.record_search = [&](const kavri::stdin_records::RecordSearchRequest& request) {
    record_requests.push_back(request);
    return std::vector<SearchResult>{};
  };
  const std::string jsonl = "{\"id\": 1, \"text\": \"alpha\"}\n{\"id\": 2, \"text\": \"beta\"}\n";
  const Outcome o =
      run({"search", "alpha", "--stdin-format", "jsonl", "-g", "*.md", "-m", "3", "-C", "4", "--lang", "python"}, jsonl);
  // The record search returns no rows, which gives the no-results status 1, not an error.
  EXPECT_EQ(o.status, 1);
  ASSERT_EQ(record_requests.size(), 1u);
  EXPECT_EQ(record_requests[0].top_k, 3);
  // The command's flags reach the record search; code mode never does.
  EXPECT_EQ(record_requests[0].config.search.noindex_window_lines, 4);
  EXPECT_FALSE(record_requests[0].config.search.code_mode);
  EXPECT_TRUE(requests.empty()) << "records never reach the plain-text search";

  // Text that does not fit an explicit format is an argument error.
  const Outcome bad = run({"search", "alpha", "--stdin-format", "jsonl", "--format", "json"}, "not json\n");
  // An explicit format is binding: text that fails to parse is refused with status 2 and the
  // offending input line, with no fallback to plain text.
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.out.find("invalid JSONL at stdin line 1"), std::string::npos) << bad.out;

  // auto keeps ordinary prose as plain text.
  EXPECT_EQ(run({"search", "alpha", "--stdin-format", "auto"}, "just some prose about alpha\n").status, 0);
  // The count covers the whole test, so this one request comes from the prose run and neither
  // earlier run added any.
  EXPECT_EQ(requests.size(), 1u);
}

TEST_F(PipedSearchTest, VerboseNamesTheDetectedFormat) {
  script(page({}));
  services.record_search = [](const kavri::stdin_records::RecordSearchRequest&) {
    return std::vector<SearchResult>{};
  };
  const std::string jsonl = "{\"text\": \"alpha\"}\n";
  const auto level = kavri::rt::log::level();
  // The level is process-wide, so it is saved and put back. Both runs happen at DEBUG: the quiet
  // run's missing message is then due to the absent `-v`, not to level filtering.
  kavri::rt::log::set_level(Level::DEBUG);
  const Outcome verbose = run({"search", "alpha", "--stdin-format", "jsonl", "-v"}, jsonl);
  const Outcome quiet = run({"search", "alpha", "--stdin-format", "jsonl"}, jsonl);
  kavri::rt::log::set_level(level);
  EXPECT_TRUE(verbose.logged(Level::INFO, "detected stdin format: jsonl confidence=1.00 records=1"));
  EXPECT_FALSE(quiet.logged_containing("detected stdin format"));
}

}  // namespace
}  // namespace kavri_test_search
