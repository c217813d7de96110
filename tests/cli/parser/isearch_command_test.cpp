// `isearch`: its option set, the --site shortcut and the help it prints.
#include <gtest/gtest.h>

#include "command_cases.h"
#include "kavri/cli/command_source/command_source.h"

namespace {

using namespace kavri_test_cli;
using argparse::Namespace;
using argparse::Value;

// Puts the command and a fixed query before the given options, so a table row needs to spell only
// what it tests. isearch({"-m", "1"}) becomes isearch, payment retry, -m, 1. The argument is taken
// by value, so inserting into it leaves the caller's list alone.
std::vector<std::string> isearch(std::vector<std::string> options) {
  options.insert(options.begin(), {"isearch", "payment retry"});
  return options;
}

TEST(IsearchCommand, AQueryAloneGivesTheDefaults) {
  Namespace ns = parsed({"isearch", "payment retry"});
  EXPECT_EQ(handler_name(ns), "cmd_isearch");
  // Three kinds of "not given" occur here: none for mode, color and context_lines, an empty text
  // for output_format, and 0 for read. Since -C 0 is valid input, context_lines needs none to tell
  // an omitted option from a typed zero.
  for (const auto& [k, v] : Fields{{"query", "payment retry"}, {"mode", Value()}, {"top_k", 10}, {"verbose", false},
                                   {"json_output", false}, {"color", Value()}, {"intent", Value()},
                                   {"output_format", ""}, {"context_lines", Value()}, {"read", 0},
                                   {"internal_source", Value()}, {"command_text", Value()}, {"web_provider", Value()},
                                   {"internal_filters", Value::List{}}, {"internal_filters_json", Value()}})
    EXPECT_EQ(ns.at(k), v) << k;
  // --site has no field of its own, and nothing marks the run as machine output.
  EXPECT_FALSE(ns.contains("site"));
  EXPECT_FALSE(ns.contains("machine_output"));
}

TEST(IsearchCommand, SharedDestinationsAndBounds) {
  // Options that share a field are settled by position, the last one winning: --mode ultra
  // --normal gives "normal", and --normal --ultra gives "ultra". The numbers sit on the edges of
  // their ranges, such as 1 and 50 for -m. A provider is trimmed, so " tavily " is stored as
  // "tavily".
  const std::vector<std::pair<std::vector<std::string>, Fields>> cases{
      {{"--fast"}, {{"mode", "fast"}}},
      {{"--mode", "ultra", "--normal"}, {{"mode", "normal"}}},
      {{"--normal", "--ultra"}, {{"mode", "ultra"}}},
      {{"--color", "--no-color"}, {{"color", false}}},
      {{"--no-color", "--color"}, {{"color", true}}},
      {{"-m", "1"}, {{"top_k", 1}}},
      {{"--max-count", "50"}, {{"top_k", 50}}},
      {{"--read", "3"}, {{"read", 3}}},
      {{"-C", "0"}, {{"context_lines", 0}}},
      {{"--context", "50"}, {{"context_lines", 50}}},
      {{"--format", "jsonl", "--json"}, {{"output_format", "jsonl"}, {"json_output", true}}},
      {{"--web-provider", " tavily ", "-s", "web"}, {{"web_provider", "tavily"}, {"internal_source", "web"}}},
      {{"--filters-json", "{\"project\": \"api\"}", "--intent", "why"},
       {{"internal_filters_json", "{\"project\": \"api\"}"}, {"intent", "why"}}},
      // Combinations are the handler's to refuse: the parser takes them.
      {{"--cmd", "rg -n x"}, {{"command_text", "rg -n x"}, {"internal_source", Value()}}},
      {{"-s", "auto", "--filter", "k=v", "--read", "2", "-v"},
       {{"internal_source", "auto"}, {"internal_filters", Value::List{"k=v"}}, {"read", 2}, {"verbose", true}}},
  };
  for (const auto& [options, fields] : cases) expect_fields(isearch(options), fields);
}

TEST(IsearchCommand, SiteShortcutAddsItsFilterAndYieldsToANamedSource) {
  // The site is trimmed and appended as "site=..." to the same list that --filter fills, at the
  // place where it was typed: k=v, then site=x, then a=b. It also sets the source to chrome,
  // unless -s names one; both orders of -s and --site are tried, so the named source must win even
  // when it comes first.
  const std::vector<std::pair<std::vector<std::string>, Fields>> cases{
      {{"--site", "docs"}, {{"internal_filters", Value::List{"site=docs"}}, {"internal_source", "chrome"}}},
      {{"--site", "  docs.example.org \t"},
       {{"internal_filters", Value::List{"site=docs.example.org"}}, {"internal_source", "chrome"}}},
      {{"-s", "notes", "--site", "x"}, {{"internal_filters", Value::List{"site=x"}}, {"internal_source", "notes"}}},
      {{"--site", "x", "-s", "notes"}, {{"internal_filters", Value::List{"site=x"}}, {"internal_source", "notes"}}},
      {{"--filter", "k=v", "--site", "x", "--filter", "a=b"},
       {{"internal_filters", Value::List{"k=v", "site=x", "a=b"}}}},
      {{"--site", "x", "--site=y"}, {{"internal_filters", Value::List{"site=x", "site=y"}}, {"internal_source", "chrome"}}},
  };
  for (const auto& [options, fields] : cases) expect_fields(isearch(options), fields);
  // One tree, two parses: the second starts from an empty filter list.
  const std::unique_ptr<parser::ArgumentParser> root = full_tree();
  // The first parse fills both the filter list and the source on a tree that is then reused. A
  // default list changed in place, instead of copied, would carry site=x and a=b into the second
  // result.
  ParseOutcome first = parse_with(*root, isearch({"--site", "x", "--filter", "a=b"}));
  ParseOutcome second = parse_with(*root, isearch({}));
  // Both parses must have produced a namespace before it is dereferenced below.
  ASSERT_TRUE(first.ns && second.ns);
  EXPECT_EQ(first.ns->at("internal_filters"), Value(Value::List{"site=x", "a=b"}));
  EXPECT_EQ(second.ns->at("internal_filters"), Value(Value::List{}));
  // The chrome source set by --site in the first parse must not remain either.
  EXPECT_TRUE(second.ns->is_none("internal_source"));
}

TEST(IsearchCommand, UsageErrors) {
  // The bare command is written out because the helper would add the query that this row needs to
  // be missing. A blank site and an empty one get the same refusal, while --site without a value
  // fails earlier as a missing argument. The range rows step just outside the bounds accepted
  // above, and "Tavily" shows that a capital letter in a provider is refused, not lowered.
  expect_reasons({
      {{"isearch"}, "the following arguments are required: query"},
      {isearch({"--site", "   "}), "--site must not be empty"},
      {isearch({"--site="}), "--site must not be empty"},
      {isearch({"--mode", "turbo"}), "argument --mode: invalid choice: 'turbo' (choose from 'fast', 'normal', 'ultra')"},
      {isearch({"--format", "text"}),
       "argument --format: invalid choice: 'text' (choose from 'files', 'csv', 'summary', 'md', 'json', 'jsonl')"},
      {isearch({"-m", "0"}), "argument -m/--max-count: must be between 1 and 50, got 0"},
      {isearch({"-m", "51"}), "argument -m/--max-count: must be between 1 and 50, got 51"},
      {isearch({"--read", "4"}), "argument --read: must be between 0 and 3, got 4"},
      {isearch({"--read", "all"}), "argument --read: invalid int[0..3] value: 'all'"},
      {isearch({"-C", "51"}), "argument -C/--context: must be between 0 and 50, got 51"},
      {isearch({"-C", "-1"}), "argument -C/--context: must be between 0 and 50, got -1"},
      {isearch({"--web-provider", "Tavily"}),
       "argument --web-provider: must be a provider id such as searxng, tavily, serper or exa"},
      {isearch({"--max", "5"}), "unrecognized arguments: --max 5"},  // never abbreviated
      {isearch({"--site"}), "argument --site: expected one argument"},
  });
  // The empty site is refused by isearch's own parser, before any handler runs.
  ParseOutcome empty = parse(isearch({"--site", " "}));
  EXPECT_TRUE(empty.err.starts_with("usage: kavri isearch ")) << empty.err;
  // The line breaks on both sides require the error to be a complete line of its own after the
  // usage text.
  EXPECT_NE(empty.err.find("\nkavri isearch: error: --site must not be empty\n"), std::string::npos) << empty.err;
}

TEST(IsearchCommand, HelpKeepsItsLayoutAndHidesTheModeAliases) {
  const std::string help = parse({"isearch", "--help"}).out;
  // Hidden means absent from the help, usage line included; the three switches still parse, as the
  // shared-destination cases show.
  for (const char* hidden : {"--fast", "--normal", "--ultra"}) EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
  // The expected text spans several lines, so the line breaks and the aligned example columns are
  // checked with the words. Rewrapping the description would fail here.
  EXPECT_NE(help.find("\n\nSearch one internal source \u2014 a team wiki, an issue tracker, a website you are\n"
                      "logged into, or any CLI you bridged in. `kavri source list` shows what is\n"
                      "available; `kavri source --help` explains how to add more.\n"
                      "\n"
                      "Examples:\n"
                      "  kavri isearch \"payment retry\" -s notes        one named source\n"
                      "  kavri isearch \"payment retry\" -s auto         pick and fuse configured sources\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("\n\nA source that is not configured is a configuration error (exit 4), not an empty page.\n"),
            std::string::npos);
  // The bridge brief closes the help, line breaks kept.
  EXPECT_TRUE(help.ends_with("\n" + std::string(kavri::cli::command_source::CMD_SOURCE_AGENT_BRIEF))) << help;
  // The example has a query outside ASCII and ends in a backslash; both must come through the help
  // formatter unchanged.
  EXPECT_NE(help.find("  kavri isearch \"\u8ba2\u5355 \u652f\u4ed8\u5931\u8d25\" -s cmd --cmd \\\n"), std::string::npos);
  // Options in declaration order; its own --verbose, so finalization adds no second one.
  std::size_t last = 0;
  // Several entries include the value name to keep the match exact: "--filter" alone would also
  // match the row of --filters-json.
  for (const char* option : {"--mode", "-m TOP_K, --max-count TOP_K", "--verbose, -v", "--json", "--color",
                             "--no-color", "--intent", "--format", "-C CONTEXT_LINES, --context CONTEXT_LINES",
                             "--read N", "-s SOURCE, --source SOURCE", "--cmd", "--site SITE",
                             "--web-provider PROVIDER", "--filter KEY=VALUE", "--filters-json JSON"}) {
    // The line break and two spaces tie the match to the start of an option row, so a mention of
    // the option inside an example or a sentence does not count.
    const std::size_t at = help.find("\n  " + std::string(option));
    // Presence is settled first because npos would pass the order check that follows.
    ASSERT_NE(at, std::string::npos) << option << "\n" << help;
    EXPECT_GT(at, last) << option;
    last = at;
  }
  EXPECT_EQ(help.find("Verbose diagnostics on stderr"), std::string::npos);
}

}  // namespace
