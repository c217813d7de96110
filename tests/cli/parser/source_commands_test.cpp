// `source` (list and the plugin verbs) and `project`, as users type them.
#include <gtest/gtest.h>

#include "command_cases.h"

namespace {

using namespace kavri_test_cli;
using argparse::Namespace;
using argparse::Value;

TEST(SourceCommand, ListAndPluginVerbsStoreTheLeafVerbAndTheirDefaults) {
  // `list` sits directly under `source` while the other verbs sit under `plugin`, yet they all
  // reach one handler. It can tell them apart by `source_action`, which holds the last verb typed:
  // "test" for `source plugin test`, never "plugin".
  Namespace list = parsed({"source", "list"});
  EXPECT_EQ(handler_name(list), "cmd_source");
  for (const auto& [k, v] : Fields{{"source_action", "list"}, {"kind", Value()}, {"session_hook", false},
                                   {"json_output", false}})
    EXPECT_EQ(list.at(k), v) << k;
  expect_fields({"source", "list", "--kind", "site", "--json", "--session-hook"},
                {{"kind", "site"}, {"json_output", true}, {"session_hook", true}});

  Namespace test = parsed({"source", "plugin", "test", "notes.py"});
  EXPECT_EQ(handler_name(test), "cmd_source");
  // Options that were not given are represented in different ways: `queries` is an empty string,
  // `internal_filters` an empty list and `internal_filters_json` none. The `query` value "test" is
  // the default search text and only happens to equal the verb. `top_k` is filled by
  // `-m/--max-count`.
  for (const auto& [k, v] : Fields{{"source_action", "test"}, {"path", "notes.py"}, {"query", "test"}, {"top_k", 3},
                                   {"metadata_only", false}, {"queries", ""}, {"internal_filters", Value::List{}},
                                   {"internal_filters_json", Value()}, {"json_output", false}})
    EXPECT_EQ(test.at(k), v) << k;

  Namespace install = parsed({"source", "plugin", "install", "p.py"});
  EXPECT_EQ(handler_name(install), "cmd_source");
  for (const auto& [k, v] : Fields{{"source_action", "install"}, {"path", "p.py"}, {"replace", false},
                                   {"queries", ""}, {"internal_filters", Value::List{}},
                                   {"internal_filters_json", Value()}, {"json_output", false}})
    EXPECT_EQ(install.at(k), v) << k;

  // update has no --replace: the handler reads the missing field as false.
  Namespace update = parsed({"source", "plugin", "update", "p.py", "--queries", "a,b,c"});
  EXPECT_EQ(handler_name(update), "cmd_source");
  // Checks for absence, because a field holding false would mean that `update` had started to
  // declare the option.
  EXPECT_FALSE(update.contains("replace"));
  for (const auto& [k, v] : Fields{{"source_action", "update"}, {"path", "p.py"}, {"queries", "a,b,c"},
                                   {"internal_filters", Value::List{}}})
    EXPECT_EQ(update.at(k), v) << k;

  // `remove` takes the id of a source, not the path of a plugin, so it fills `source_id` and code
  // for this verb can't read `path`. An empty `confirm` means that no confirmation was given.
  Namespace remove = parsed({"source", "plugin", "remove", "notes"});
  EXPECT_EQ(handler_name(remove), "cmd_source");
  for (const auto& [k, v] : Fields{{"source_action", "remove"}, {"source_id", "notes"}, {"confirm", ""},
                                   {"json_output", false}})
    EXPECT_EQ(remove.at(k), v) << k;
}

TEST(SourceCommand, PluginOptionValues) {
  // `--skip-search` and `--metadata-only` are two spellings that fill one field. Repeated
  // `--filter` options are collected in the order typed, each still as plain `key=value` text, and
  // `--filters-json` is kept as the raw string, so the parser itself doesn't split or decode them.
  const std::vector<std::pair<std::vector<std::string>, Fields>> cases{
      {{"source", "plugin", "test", "p.py", "--skip-search"}, {{"metadata_only", true}}},
      {{"source", "plugin", "test", "p.py", "--metadata-only"}, {{"metadata_only", true}}},
      // A plain count: no bounds on the smoke query.
      {{"source", "plugin", "test", "p.py", "-m", "0", "--query", "q"}, {{"top_k", 0}, {"query", "q"}}},
      {{"source", "plugin", "test", "p.py", "--max-count", "500"}, {{"top_k", 500}}},
      {{"source", "plugin", "test", "p.py", "--filter", "a=1", "--filter", "b=2", "--filters-json", "{\"x\":1}"},
       {{"internal_filters", Value::List{"a=1", "b=2"}}, {"internal_filters_json", "{\"x\":1}"}}},
      {{"source", "plugin", "install", "p.py", "--replace", "--filter", "k=v", "--json"},
       {{"replace", true}, {"internal_filters", Value::List{"k=v"}}, {"json_output", true}}},
      {{"source", "plugin", "remove", "notes", "--confirm", "notes"}, {{"confirm", "notes"}}},
  };
  for (const auto& [argv, fields] : cases) expect_fields(argv, fields);
  // Each parse starts from an empty filter list, even on the same tree.
  const std::unique_ptr<parser::ArgumentParser> root = full_tree();
  // Both parses have to use the same tree. If the default list were shared and appended to, the
  // "a=1" of the first parse would turn up in the second, and a fresh tree for each parse would
  // hide that.
  ParseOutcome first = parse_with(*root, {"source", "plugin", "install", "p.py", "--filter", "a=1"});
  ParseOutcome second = parse_with(*root, {"source", "plugin", "install", "p.py"});
  // Stops here when either parse was refused, since the lines below dereference both results.
  ASSERT_TRUE(first.ns && second.ns);
  EXPECT_EQ(first.ns->at("internal_filters"), Value(Value::List{"a=1"}));
  EXPECT_EQ(second.ns->at("internal_filters"), Value(Value::List{}));
}

TEST(SourceCommand, UsageErrors) {
  // The message for `-m three` says plain `int`, while `chat list` names a range in the same
  // place. This matches the rule that the count of the smoke query has no limits.
  expect_reasons({
      {{"source", "plugin", "update", "p.py", "--replace"}, "unrecognized arguments: --replace"},
      {{"source", "list", "--kind", "web"}, "argument --kind: invalid choice: 'web' (choose from 'plugin', 'cmd', 'site')"},
      {{"source", "plugin", "test", "p.py", "-m", "three"}, "argument -m/--max-count: invalid int value: 'three'"},
      {{"source", "plugin", "test"}, "the following arguments are required: path"},
      {{"source", "plugin", "remove"}, "the following arguments are required: source_id"},
      {{"source", "plugin", "remove", "x", "--confirm"}, "argument --confirm: expected one argument"},
      {{"source", "plugin", "test", "p.py", "--skip"}, "unrecognized arguments: --skip"},  // never abbreviated
  });
  // Handled outside the table because the usage text is checked as well as the reason. A wrong
  // verb must show the usage of the level at which it was typed, `kavri source plugin`, and not
  // that of `source` or of the program.
  ParseOutcome verb = parse({"source", "plugin", "upgrade"});
  EXPECT_EQ(verb.status, 2);
  EXPECT_EQ(reason_of(verb),
            "argument {test,install,update,remove}: invalid choice: 'upgrade' (choose from 'test', 'install', 'update', 'remove')");
  EXPECT_NE(verb.err.find("usage: kavri source plugin [-h] [--verbose] {test,install,update,remove} ..."),
            std::string::npos)
      << verb.err;
  // A level without its verb prints its own help on standard error and exits 2.
  for (const std::vector<std::string>& bare :
       std::vector<std::vector<std::string>>{{"source"}, {"source", "plugin"}, {"project"}}) {
    // The typed words double as the expected program name, so `source plugin` has to start with
    // `usage: kavri source plugin`. Its parent's help would not pass, since that continues with
    // its options at this point.
    ParseOutcome r = run_parsed(bare);
    EXPECT_EQ(r.status, 2) << joined(bare);
    EXPECT_TRUE(r.err.starts_with("usage: kavri " + joined(bare))) << r.err;
  }
}

TEST(SourceCommand, HelpKeepsTheKindTableAndListsOnlyTheKindsThatRun) {
  const std::string help = parse({"source", "--help"}).out;
  // The description is matched with its line breaks and indents, since refilling it as a paragraph
  // would destroy the table. The match starts at the first sentence and ends after the `site` row,
  // so text may follow it.
  EXPECT_NE(help.find("One noun for every internal search source `kavri isearch` can query.\n"
                      "`list` spans all kinds; the kind nouns own the authoring workflows:\n"
                      "\n"
                      "  plugin   a single-file Python adapter\n"
                      "  cmd      any CLI that can print JSONL hits\n"
                      "  site     a website search API authored from a browser session\n"),
            std::string::npos)
      << help;
  // The command-source and website-source kinds are not built: no verb pretends to run them.
  EXPECT_NE(help.find("usage: kavri source [-h] [--verbose] {list,plugin} ..."), std::string::npos) << help;
  // These two words remain valid values of `list --kind` and rows of the table above, but as verbs
  // they must be refused. The list of choices in the message shows that they are not offered
  // either.
  for (const char* kind : {"cmd", "site"}) {
    ParseOutcome r = parse({"source", kind});
    EXPECT_EQ(r.status, 2) << kind;
    EXPECT_EQ(reason_of(r), "argument {list,plugin}: invalid choice: '" + std::string(kind) +
                                "' (choose from 'list', 'plugin')");
  }
  // The match begins after a blank line, which places the text as the description below the usage.
  // It stops at a comma, in the middle of a sentence, so what follows is left open.
  EXPECT_NE(parse({"source", "plugin", "test", "--help"})
                .out.find("\n\nLoad a plugin `.py`, check the descriptor it declares, and run one smoke query.\n"
                          "Pass --queries to additionally run the 3-to-5-query gate that `install` requires,\n"),
            std::string::npos);
}

TEST(ProjectCommand, VerbsPathsAndJson) {
  // `add` keeps the path as typed: "docs" stays relative and is not resolved while parsing. The
  // `remove` case below does the same with an absolute path.
  Namespace add = parsed({"project", "add", "docs"});
  EXPECT_EQ(handler_name(add), "cmd_project");
  for (const auto& [k, v] : Fields{{"project_action", "add"}, {"path", "docs"}, {"json_output", false}})
    EXPECT_EQ(add.at(k), v) << k;
  Namespace list = parsed({"project", "list", "--json"});
  EXPECT_EQ(handler_name(list), "cmd_project");
  EXPECT_EQ(list.at("project_action"), Value("list"));
  EXPECT_EQ(list.at("json_output"), Value(true));
  // `list` takes no path, so the field is absent and not none, and a word after it is refused
  // below as unrecognized.
  EXPECT_FALSE(list.contains("path"));
  expect_fields({"project", "remove", "/srv/docs", "--json"},
                {{"project_action", "remove"}, {"path", "/srv/docs"}, {"json_output", true}});
  // `rm` is a verb of `context` but not a short form of `remove` here, so it has to fail as an
  // invalid choice.
  expect_reasons({
      {{"project", "add"}, "the following arguments are required: path"},
      {{"project", "remove"}, "the following arguments are required: path"},
      {{"project", "list", "docs"}, "unrecognized arguments: docs"},
      {{"project", "rm", "docs"},
       "argument {add,list,remove}: invalid choice: 'rm' (choose from 'add', 'list', 'remove')"},
  });
  // No description of its own: the one-line help stands in.
  EXPECT_NE(parse({"project", "--help"}).out.find("\n\nManage registered projects\n"), std::string::npos);
}

}  // namespace
