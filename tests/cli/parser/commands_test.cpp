// The declared commands as users type them: defaults, value types, shared
// destinations and the exact usage errors.
#include <gtest/gtest.h>

#include "tree_fixture.h"

namespace {

using namespace kavri_test_cli;
using argparse::Namespace;
using argparse::Value;
using Fields = std::vector<std::pair<std::string, Value>>;

// A failed parse is recorded as a non-fatal failure and an empty Namespace comes back, so the
// calling test runs on and its lookups then find nothing. The label reads argv.front(), so argv
// must hold at least the command word.
Namespace parsed(const std::vector<std::string>& argv) {
  ParseOutcome r = parse(argv);
  if (!r.ns) ADD_FAILURE() << argv.front() << ": " << r.err;
  return r.ns.value_or(Namespace{});
}

// Checks just the listed fields, so other fields in the namespace may hold anything without
// failing the test.
void expect_fields(const std::vector<std::string>& argv, const Fields& fields) {
  Namespace ns = parsed(argv);
  for (const auto& [k, v] : fields) {
    const Value* got = ns.find(k);
    // ASSERT rather than EXPECT because the next line dereferences got. It returns from this
    // helper alone: the remaining fields of this call are left unchecked, but the calling test
    // goes on to its next statement.
    ASSERT_NE(got, nullptr) << k << " missing in " << ns.repr();
    EXPECT_EQ(*got, v) << k << " in " << ns.repr();
  }
}

// argv -> the exact reason of the usage error (exit 2).
void expect_reasons(const std::vector<std::pair<std::vector<std::string>, std::string>>& cases) {
  // Each case is parsed on its own and uses EXPECT throughout, so one wrong reason does not hide
  // the cases after it. The label is the last word of argv, which therefore must not be empty.
  for (const auto& [argv, reason] : cases) {
    ParseOutcome r = parse(argv);
    EXPECT_EQ(r.status, 2) << argv.back();
    // The whole reason is compared, so the wording, the quoting and the order of listed choices
    // are all fixed by these tables. The full error output is printed on a mismatch.
    EXPECT_EQ(reason_of(r), reason) << r.err;
  }
}

// ---------------------------------------------------------------------------
// Value types.

TEST(BoundedInt, ConvertsAndRefusesWithItsReasons) {
  // The accepted spellings go beyond plain digits: surrounding blanks, a plus sign, leading zeros
  // and a single underscore between digits. Four different texts below all store the integer 7.
  const std::vector<std::pair<std::string, Value>> accepted{
      {"1", 1}, {"50", 50}, {" 7 ", 7}, {"+7", 7}, {"007", 7}, {"0_7", 7}};
  for (const auto& [text, value] : accepted) expect_fields({"search", "q", "-m", text}, {{"top_k", value}});
  // Two kinds of refusal are told apart. Text that is no integer is quoted as typed, while an
  // integer outside the range is printed as a number: "0100" is read as decimal 100, so the reason
  // says "got 100". The 23-digit offset does not fit in 64 bits and still has to get the range
  // reason with all its digits, so an overflow must not turn it into a syntax error.
  expect_reasons({
      {{"search", "q", "-m", "0"}, "argument -m/--max-count: must be between 1 and 50, got 0"},
      {{"search", "q", "-m", "51"}, "argument -m/--max-count: must be between 1 and 50, got 51"},
      {{"search", "q", "-m", "0100"}, "argument -m/--max-count: must be between 1 and 50, got 100"},
      {{"search", "q", "-m", "ten"}, "argument -m/--max-count: invalid int[1..50] value: 'ten'"},
      {{"search", "q", "-m", "7.0"}, "argument -m/--max-count: invalid int[1..50] value: '7.0'"},
      {{"search", "q", "-m", "1e1"}, "argument -m/--max-count: invalid int[1..50] value: '1e1'"},
      {{"search", "q", "-m", "0x10"}, "argument -m/--max-count: invalid int[1..50] value: '0x10'"},
      {{"search", "q", "-m", ""}, "argument -m/--max-count: invalid int[1..50] value: ''"},
      {{"search", "q", "-m", "1__0"}, "argument -m/--max-count: invalid int[1..50] value: '1__0'"},
      {{"read-source", "f", "--root", ".", "--offset", "-1"}, "argument --offset: must be between 0 and 67108864, got -1"},
      {{"read-source", "f", "--root", ".", "--offset", "12345678901234567890123"},
       "argument --offset: must be between 0 and 67108864, got 12345678901234567890123"},
  });
  // The converter's name is the text that follows "invalid" in the syntax refusals above, so it
  // has to carry the bounds it was built with.
  EXPECT_EQ(parser::bounded_int(0, 67108864).name, "int[0..67108864]");
}

// Blanks around an id are trimmed before it is stored, but upper case is refused rather than
// folded: " tavily " is stored as "tavily" and "Tavily" is an error. Digits may come first; a dot,
// underscore or dash may not.
TEST(ProviderId, TrimmedLowerCaseIdsOnly) {
  for (const auto& [text, stored] : std::vector<std::pair<std::string, std::string>>{
           {" tavily ", "tavily"}, {"my_provider.eu", "my_provider.eu"}, {"9search", "9search"}})
    expect_fields({"web-search", "q", "--web-provider", text}, {{"web_provider", stored}});
  for (const char* bad : {"Tavily", ".x", "_x", "-x", "a b", "", "   "}) {
    // The value is joined with "=" so that "-x" reaches the option as its value instead of being
    // read as another option, and so that the empty text still counts as a given value.
    ParseOutcome r = parse({"web-search", "q", std::string("--web-provider=") + bad});
    EXPECT_EQ(r.status, 2) << bad;
    // One fixed reason serves every bad id and does not quote the value, so the id is added only
    // as the failure label.
    EXPECT_EQ(reason_of(r), "argument --web-provider: must be a provider id such as searxng, tavily, serper or exa")
        << bad;
  }
}

TEST(PathFilters, KeepCommandLineOrderAcrossBothOptions) {
  // Without a filter option the result is no list at all, which is distinct from an empty list.
  EXPECT_EQ(parser::path_filters_of(parsed({"search", "q"})), std::nullopt);
  const std::optional<parser::PathFilters> filters = parser::path_filters_of(
      parsed({"search", "q", "-g", "src/**", "--iglob", "*.MD", "--glob", "!**/test_*", "-g", "src/**", "-g", "'x'"}));
  const parser::PathFilters expected{
      {"glob", "src/**"}, {"iglob", "*.MD"}, {"glob", "!**/test_*"}, {"glob", "src/**"}, {"glob", "'x'"}};
  EXPECT_EQ(filters, expected);
}

// ---------------------------------------------------------------------------
// search, source-map, read-source.

TEST(SearchOptions, DefaultsOfAPlainSearch) {
  // Value() stands for an option stored without a value, which differs from the empty strings of
  // output_format and trace_out and from false. path is a list here, whereas source-map and
  // read-source store a single string.
  expect_fields({"search", "auth"},
                {{"query", "auth"}, {"path", Value::List{"."}}, {"mode", Value()}, {"all", false},
                 {"project_name", Value()}, {"file_type", Value()}, {"code_lang", Value()},
                 {"include_patterns", Value()}, {"path_filters", Value()}, {"verbose", false},
                 {"json_output", false}, {"color", Value()}, {"top_k", 10}, {"stdin_format", Value()},
                 {"context_lines", Value()}, {"intent", Value()}, {"no_cache", false}, {"diff", Value()},
                 {"output_format", ""}, {"explain", false}, {"include_context", false}, {"trace_out", ""},
                 {"trace_level", "summary"}, {"web_provider", Value()}});
}

TEST(SearchOptions, SharedDestinationsAndOptionalValues) {
  // Options that share a destination overwrite each other, so the last one on the line wins:
  // "--fast --mode ultra" stores "ultra" and "--mode fast --normal" stores "normal". --lang and
  // --diff fall back to "go" and "HEAD" when no word follows. "-3" is taken as the value of -C
  // although it starts with a dash, and --json leaves output_format empty.
  const std::vector<std::pair<std::vector<std::string>, Fields>> cases{
      {{"--fast", "--mode", "ultra"}, {{"mode", "ultra"}}},
      {{"--mode", "fast", "--normal"}, {{"mode", "normal"}}},
      {{"--color", "--no-color"}, {{"color", false}}},
      {{"--no-color", "--color"}, {{"color", true}}},
      {{"--lang"}, {{"code_lang", "go"}}},
      {{"--lang", "ts"}, {{"code_lang", "ts"}}},
      {{"--diff"}, {{"diff", "HEAD"}}},
      {{"--diff", "main"}, {{"diff", "main"}}},
      {{"--include", "*.log", "--include", "*.tmp"}, {{"include_patterns", Value::List{"*.log", "*.tmp"}}}},
      {{"-C", "-3"}, {{"context_lines", -3}}},
      {{"--json"}, {{"json_output", true}, {"output_format", ""}}},
      {{"-t", "md", "-p", "notes", "--all"}, {{"file_type", "md"}, {"project_name", "notes"}, {"all", true}}},
      {{"--stdin-format", "auto", "--trace-out", "t.jsonl", "--trace-level", "full"},
       {{"stdin_format", "auto"}, {"trace_out", "t.jsonl"}, {"trace_level", "full"}}},
  };
  for (const auto& [options, fields] : cases) {
    // The query goes before the options. With the options first, a bare --diff or --lang would
    // take "q" as its value and the parse would fail for lack of a query.
    std::vector<std::string> argv{"search", "q"};
    argv.insert(argv.end(), options.begin(), options.end());
    expect_fields(argv, fields);
  }
  // A value-optional option takes the next word: the query is then missing.
  expect_reasons({
      {{"search", "--diff", "auth"}, "the following arguments are required: query"},
      {{"search", "q", "--ultra"}, "unrecognized arguments: --ultra"},
      {{"search", "q", "-C", "x"}, "argument -C/--context: invalid int value: 'x'"},
      {{"search", "q", "--format", "xml"},
       "argument --format: invalid choice: 'xml' (choose from 'files', 'csv', 'summary', 'md', 'obsidian', 'json', "
       "'jsonl')"},
      {{"search", "q", "--mode", "turbo"},
       "argument --mode: invalid choice: 'turbo' (choose from 'fast', 'normal', 'ultra')"},
      {{"search", "q", "--trace-level", "all"},
       "argument --trace-level: invalid choice: 'all' (choose from 'summary', 'diagnostic', 'full')"},
      {{"search", "q", "-p"}, "argument -p/--project: expected one argument"},
      {{"search", "q", "--verb"}, "unrecognized arguments: --verb"},  // never abbreviated
  });
}

TEST(SourceMap, PositionalsDefaultsAndBounds) {
  // Both positionals are optional and are filled in order, so a single word becomes the query and
  // path keeps ".": "source-map src" searches for "src" in the current directory.
  expect_fields({"source-map"}, {{"query", ""}, {"path", "."}, {"node_id", Value()}, {"cursor", Value()},
                                 {"max_nodes", 80}, {"max_depth", 3}, {"max_files_scanned", 20000},
                                 {"json_output", false}});
  expect_fields({"source-map", "src"}, {{"query", "src"}, {"path", "."}});
  struct Bound {
    const char* option;
    std::int64_t lo, hi;
  };
  // Both ends of each range are tried, together with the nearest value outside each end. For
  // --max-nodes that means 1 and 500 are stored, while 0 and 501 are refused.
  for (const Bound& b : {Bound{"--max-nodes", 1, 500}, Bound{"--max-depth", 1, 12},
                         Bound{"--max-files-scanned", 1, 500000}}) {
    // Adding 2 skips the leading dashes, so "--max-nodes" compares as "max-nodes". The std::string
    // around it makes == compare characters and not pointers. An option added to the loop needs
    // its own branch, or it falls through to max_files_scanned.
    const std::string dest = std::string(b.option + 2) == "max-nodes"   ? "max_nodes"
                             : std::string(b.option + 2) == "max-depth" ? "max_depth"
                                                                        : "max_files_scanned";
    expect_fields({"source-map", b.option, std::to_string(b.lo)}, {{dest, b.lo}});
    expect_fields({"source-map", b.option, std::to_string(b.hi)}, {{dest, b.hi}});
    const std::string range = "must be between " + std::to_string(b.lo) + " and " + std::to_string(b.hi) + ", got ";
    // The expected reason is built from the same bounds, for example "argument --max-nodes: must
    // be between 1 and 500, got 0". The lower neighbour is 0 in all three rows, so no negative
    // number is passed here.
    expect_reasons({{{"source-map", b.option, std::to_string(b.lo - 1)},
                     "argument " + std::string(b.option) + ": " + range + std::to_string(b.lo - 1)},
                    {{"source-map", b.option, std::to_string(b.hi + 1)},
                     "argument " + std::string(b.option) + ": " + range + std::to_string(b.hi + 1)}});
  }
}

TEST(ReadSource, DefaultsMachineOutputAndRequiredRoot) {
  Namespace ns = parsed({"read-source", "f", "--root", "."});
  EXPECT_EQ(handler_name(ns), "cmd_read_source");
  // machine_output is true although no option on the line asks for it, so the command itself
  // supplies the field.
  for (const auto& [k, v] : Fields{{"path", "f"}, {"root", "."}, {"offset", 0}, {"max_bytes", 32768},
                                   {"start_line", 1}, {"end_line", Value()}, {"expected_fingerprint", Value()},
                                   {"machine_output", true}})
    EXPECT_EQ(ns.at(k), v) << k;
  // 67108864 and 4 are the inclusive ends of their ranges: the largest offset and the smallest
  // max_bytes.
  expect_fields({"read-source", "f", "--root", ".", "--offset", "67108864", "--max-bytes", "4", "--end-line", "9"},
                {{"offset", 67108864}, {"max_bytes", 4}, {"end_line", 9}});
  // An absolute path does not stand in for --root, which stays required in every form. The
  // max-bytes cases sit one step outside each end, 3 and 262145.
  expect_reasons({
      {{"read-source", "/abs/f"}, "the following arguments are required: --root"},
      {{"read-source", "--root", "."}, "the following arguments are required: path"},
      {{"read-source", "f", "--root", ".", "--max-bytes", "3"},
       "argument --max-bytes: must be between 4 and 262144, got 3"},
      {{"read-source", "f", "--root", ".", "--max-bytes", "262145"},
       "argument --max-bytes: must be between 4 and 262144, got 262145"},
      {{"read-source", "f", "--root", ".", "--start-line", "0"},
       "argument --start-line: must be between 1 and 10000000, got 0"},
  });
}

// ---------------------------------------------------------------------------
// web-search and web-dig.

TEST(WebSearch, DefaultsAliasesAndErrors) {
  expect_fields({"web-search", "q"}, {{"query", "q"}, {"mode", Value()}, {"top_k", 10}, {"verbose", false},
                                      {"json_output", false}, {"include_trace", false}, {"color", Value()},
                                      {"intent", Value()}, {"site", Value()}, {"freshness", Value()},
                                      {"output_format", ""}, {"web_provider", Value()}});
  // The web command takes --ultra as a shorthand for the mode, while `search` refuses the same
  // word as unrecognized.
  expect_fields({"web-search", "q", "--ultra"}, {{"mode", "ultra"}});
  expect_fields({"web-search", "q", "--fast", "--mode", "normal"}, {{"mode", "normal"}});
  expect_fields({"web-search", "q", "--color", "--no-color", "-m", "50"}, {{"color", false}, {"top_k", 50}});
  // Options may stand before the query, and --json and --format are stored in separate fields, so
  // giving both loses neither.
  expect_fields({"web-search", "--json", "q", "--format", "jsonl", "--site", "docs.python.org/3", "--freshness", "week"},
                {{"json_output", true}, {"output_format", "jsonl"}, {"site", "docs.python.org/3"}, {"freshness", "week"}});
  // The format list is shorter than that of `search`: "obsidian" is a valid choice there and an
  // error here.
  expect_reasons({
      {{"web-search", "q", "-m", "0"}, "argument -m/--max-count: must be between 1 and 50, got 0"},
      {{"web-search", "q", "-m", "51"}, "argument -m/--max-count: must be between 1 and 50, got 51"},
      {{"web-search", "q", "--format", "obsidian"},
       "argument --format: invalid choice: 'obsidian' (choose from 'files', 'csv', 'summary', 'md', 'json', 'jsonl')"},
      {{"web-search", "q", "--freshness", "hour"},
       "argument --freshness: invalid choice: 'hour' (choose from 'day', 'week', 'month', 'year')"},
      {{"web-search"}, "the following arguments are required: query"},
  });
  const std::string help = parse({"web-search", "--help"}).out;
  // --ultra is accepted by the parse above but must not appear in the help text, neither in the
  // usage nor in the option list.
  EXPECT_EQ(help.find("--ultra"), std::string::npos);
  EXPECT_NE(help.find("--site HOST[/PATH][?QUERY]"), std::string::npos) << help;
}

TEST(WebDig, CachePairAndNoSearchOptions) {
  Namespace ns = parsed({"web-dig", "q"});
  EXPECT_EQ(handler_name(ns), "cmd_web_dig");
  // allow_cache is true by default, so --allow-cache only states the default and --no-cache is the
  // one that changes the field.
  for (const auto& [k, v] : Fields{{"query", "q"}, {"mode", Value()}, {"web_provider", Value()},
                                   {"allow_cache", true}, {"json_output", false}})
    EXPECT_EQ(ns.at(k), v) << k;
  expect_fields({"web-dig", "q", "--no-cache"}, {{"allow_cache", false}});
  expect_fields({"web-dig", "q", "--allow-cache", "--mode", "fast"}, {{"allow_cache", true}, {"mode", "fast"}});
  // Both cache options write one field but may not be combined, and the reason names the later
  // option first. For an unknown "-m 5" the leftover value is reported along with the option.
  expect_reasons({
      {{"web-dig", "q", "--allow-cache", "--no-cache"}, "argument --no-cache: not allowed with argument --allow-cache"},
      {{"web-dig", "q", "--fast"}, "unrecognized arguments: --fast"},
      {{"web-dig", "q", "-m", "5"}, "unrecognized arguments: -m 5"},
  });
}

// ---------------------------------------------------------------------------
// ask and dig.

const Fields ANSWER_DEFAULTS{{"query", Value()}, {"path", "."}, {"mode", Value()}, {"top_k", 10},
                             {"json_output", false}, {"verbose", false}, {"detail", false}, {"quiet", false},
                             {"scope", "vault"}, {"scope_path", Value()}, {"history_policy", "trim"},
                             {"max_context_tokens", 100000}};

TEST(AskAndDig, DefaultsAndTheStoredDigFields) {
  // Both commands store the same handler, so what separates them at run time is the content of the
  // namespace.
  Namespace ask = parsed({"ask"});
  EXPECT_EQ(handler_name(ask), "cmd_ask");
  for (const auto& [k, v] : ANSWER_DEFAULTS) EXPECT_EQ(ask.at(k), v) << k;
  for (const auto& [k, v] : Fields{{"stream", false}, {"agent", false}, {"stream_input", Value()}, {"intent", Value()}})
    EXPECT_EQ(ask.at(k), v) << k;
  // `ask` leaves this field out instead of storing false, so code that reads it has to cope with
  // its absence.
  EXPECT_FALSE(ask.contains("dig"));

  Namespace dig = parsed({"dig", "why does it retry?"});
  EXPECT_EQ(handler_name(dig), "cmd_ask");
  for (const auto& [k, v] : ANSWER_DEFAULTS) {
    // The shared defaults list the query as unset, but this line gives one, so it is checked in
    // the next table instead.
    if (k != "query") {
      EXPECT_EQ(dig.at(k), v) << k;
    }
  }
  // stream, agent, stream_input and intent are present with their off values although `dig`
  // declares no --stream or --intent, so the shared handler finds the same fields for both
  // commands.
  for (const auto& [k, v] : Fields{{"query", "why does it retry?"}, {"dig", true}, {"stream", false},
                                   {"agent", false}, {"stream_input", Value()}, {"intent", Value()}})
    EXPECT_EQ(dig.at(k), v) << k;

  // A lone "-" counts as a value and not as an option. -m is a plain integer here, so -2, and 0
  // below, are stored, where `search` would refuse both for lying outside 1 to 50.
  expect_fields({"ask", "how?", "src", "--stream", "--agent", "--stream-input", "-", "-m", "-2"},
                {{"query", "how?"}, {"path", "src"}, {"stream", true}, {"agent", true}, {"stream_input", "-"},
                 {"top_k", -2}});
  expect_fields({"dig", "q", "-m", "0", "--max-context-tokens", "5", "--history-policy", "lazy_summary"},
                {{"top_k", 0}, {"max_context_tokens", 5}, {"history_policy", "lazy_summary"}});
}

TEST(AskAndDig, UsageErrors) {
  expect_reasons({
      {{"dig", "q", "--stream"}, "unrecognized arguments: --stream"},
      {{"dig", "q", "--intent", "x"}, "unrecognized arguments: --intent x"},
      {{"ask", "q", "--mode", "turbo"}, "argument --mode: invalid choice: 'turbo' (choose from 'fast', 'normal', 'ultra')"},
      {{"ask", "q", "--history-policy", "all"},
       "argument --history-policy: invalid choice: 'all' (choose from 'none', 'trim', 'lazy_summary')"},
      {{"ask", "q", "-m", "many"}, "argument -m/--max-count: invalid int value: 'many'"},
  });
  // The error output also holds the usage text, where the option shows its choices in braces.
  EXPECT_NE(parse({"ask", "q", "--mode", "turbo"}).err.find("[--mode {fast,normal,ultra}]"), std::string::npos);
}

// Besides the hint, the refusals show that "--forc" is not completed to --force, and that `index
// status` takes one path: "a" fills it and "b" is left over.
TEST(Index, SubcommandDefaultsHandlersAndTheBuildHint) {
  Namespace status = parsed({"index", "status"});
  EXPECT_EQ(handler_name(status), "cmd_bm25_status");
  for (const auto& [k, v] : Fields{{"index_action", "status"}, {"path", "."}, {"strict", false}, {"json_output", false}})
    EXPECT_EQ(status.at(k), v) << k;
  Namespace build = parsed({"index", "build", "docs", "--force", "--json"});
  EXPECT_EQ(handler_name(build), "cmd_bm25_build");
  for (const auto& [k, v] : Fields{{"path", "docs"}, {"force", true}, {"full", false}, {"json_output", true}})
    EXPECT_EQ(build.at(k), v) << k;

  // Only the index parser's own error gets the hint; a subcommand's stays as it is.
  expect_reasons({
      {{"index", "./docs"},
       "argument index_action: invalid choice: './docs' (choose from 'build', 'status'); to index a directory, run "
       "`kavri index build [path]`"},
      {{"index", "build", "--forc"}, "unrecognized arguments: --forc"},
      {{"index", "status", "--json", "a", "b"}, "unrecognized arguments: b"},
  });
}

}  // namespace
