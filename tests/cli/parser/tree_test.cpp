// The assembled tree, its routing of real argument lists, `help` and `completion`.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kavri/cli/catalog.h"
#include "kavri/cli/handlers.h"
#include "kavri/rt/process.h"
#include "tree_fixture.h"

namespace {

using namespace kavri_test_cli;
using argparse::Namespace;
using argparse::Value;
namespace catalog = kavri::cli::catalog;

// The registration order of the whole tree. The first test compares it element by element, so a
// new command needs its exact place here, not just an entry. The help test also loops over it, so
// each word added must support both `help <word>` and `<word> --help`.
const std::vector<std::string> DECLARED{"gen-stopwords", "search",  "source-map", "read-source", "web-search",
                                        "web-dig",       "isearch", "source",     "project",     "context",
                                        "chat",          "agent",   "ask",        "dig",         "index",
                                        "tokenize-server", "clean", "eval",       "help",        "completion"};

// Two views of the same registration have to agree: the parser's own subcommands and the catalog
// attached to the root. Each is compared with DECLARED as a whole list, so a missing, extra or
// misplaced command fails in either view.
TEST(Tree, DeclaredCommandsInRegistrationOrderWithTheirGroups) {
  std::unique_ptr<parser::ArgumentParser> root = full_tree();
  std::vector<std::string> words;
  for (const auto& [word, child] : *root->subcommands()) words.push_back(word);
  EXPECT_EQ(words, DECLARED);
  std::vector<std::string> entries;
  for (const catalog::CommandEntry& e : catalog::catalog_of(*root)->entries) entries.push_back(e.name);
  EXPECT_EQ(entries, DECLARED);

  // Groups are checked by offset in the help text: a word belongs to a group when it stands after
  // that group's heading and before the next one. Both headings must be found first, since npos is
  // the largest size_t and `at < answer` would then hold for nearly any offset.
  const std::string help = root->format_help();
  const std::size_t find = help.find("Find evidence");
  const std::size_t answer = help.find("Answer questions");
  ASSERT_NE(find, std::string::npos);
  ASSERT_NE(answer, std::string::npos);
  // web-dig is listed with the answering commands, though registered among the search ones.
  for (const char* word : {"  search ", "  source-map ", "  read-source ", "  web-search "}) {
    // The spaces around each word keep "search" from matching inside "web-search". A word that is
    // not listed gives npos, which is not below `answer`, so it fails here too.
    const std::size_t at = help.find(word);
    EXPECT_TRUE(at > find && at < answer) << word;
  }
  for (const char* word : {"  web-dig ", "  ask ", "  dig "}) EXPECT_GT(help.find(word), answer) << word;
}

// Each declaration registers the group and summary of the command table, in the
// table's order: the listing of a command that lands later cannot drift from it.
TEST(Tree, DeclarationsAgreeWithTheCommandTable) {
  // Follows each catalog entry back to its row in the command table and remembers the highest row
  // reached so far.
  const std::unique_ptr<parser::ArgumentParser> root = full_tree();
  std::size_t last = 0;
  for (const catalog::CommandEntry& e : catalog::catalog_of(*root)->entries) {
    // Must stop the test on null: the pointer is dereferenced below and also used in pointer
    // arithmetic.
    const catalog::CommandInfo* info = catalog::top_level_command(e.name);
    ASSERT_NE(info, nullptr) << e.name;
    EXPECT_EQ(e.group, info->group) << e.name;
    EXPECT_EQ(e.help, info->help) << e.name;
    EXPECT_TRUE(e.aliases.empty()) << e.name;
    // The lookup returns a pointer into the table itself, so subtracting the table's start gives
    // the row index. Rows 0, 1, 4 pass because gaps are allowed; rows 0, 4, 1 fail at the third
    // entry, as 1 is below the remembered 4.
    const auto position = static_cast<std::size_t>(info - catalog::TOP_LEVEL_COMMANDS.data());
    EXPECT_GE(position, last) << e.name << " registered out of order";
    last = position;
  }
}

// The only tree in these tests built without stand_in, so which commands exist depends on the
// handlers that are really built. Each word is therefore checked in one of two ways, and the test
// holds at either stage.
TEST(Tree, CommandWithoutABuiltHandlerIsAnUnknownWord) {
  // The real tree registers a command only once its handler is built.
  std::unique_ptr<parser::ArgumentParser> root = parser::build_parser();
  // Pairs the typed word with the handler it needs. `ask` and `dig` share cmd_ask, so the two
  // become available together.
  const std::vector<std::pair<std::string, std::string>> commands{
      {"search", "cmd_search"},         {"source-map", "cmd_source_map"}, {"read-source", "cmd_read_source"},
      {"web-search", "cmd_web_search"}, {"web-dig", "cmd_web_dig"},       {"ask", "cmd_ask"},
      {"dig", "cmd_ask"}};
  for (const auto& [word, handler] : commands) {
    // The word is passed alone. A built command then fails for lack of its required arguments,
    // while an unbuilt one is refused as a word.
    ParseOutcome r = parse_with(*root, {word});
    if (kavri::cli::handlers::built_handler(handler)) {
      EXPECT_NE(r.status, 0) << word;  // a built command still needs its arguments
      continue;
    }
    // The refusal opens with the unknown-word message and carries no usage text, which tells it
    // apart from a usage error; both end with status 2.
    EXPECT_EQ(r.status, 2) << word;
    EXPECT_TRUE(r.err.starts_with("'" + word + "' is not an kavri command.\n")) << r.err;
    EXPECT_EQ(r.err.find("usage:"), std::string::npos);
  }
  EXPECT_NE(root->subcommand("help"), nullptr);
  EXPECT_NE(root->subcommand("completion"), nullptr);
}

TEST(Routing, RealArgumentLists) {
  struct Case {
    std::vector<std::string> argv;
    const char* command;
    const char* handler;
    // Only the values a case is about; other keys in the namespace are not looked at.
    std::vector<std::pair<std::string, Value>> expected;
  };
  // Lists without a command word reach search in two ways: through a space in the word ("deploy
  // docker") or through ideographs. Options typed before the command land in the command's own
  // values: `-m 5`, `--max-count=5` and `-m5` all give top_k 5. For search, `path` is a list that
  // defaults to "."; for source-map and dig it is a single string.
  const std::vector<Case> cases = {
      {{"search", "auth"}, "search", "cmd_search", {{"query", "auth"}, {"path", Value::List{"."}}}},
      {{"search", "auth", "src", "docs"}, "search", "cmd_search", {{"path", Value::List{"src", "docs"}}}},
      // Intermixed: options between the query and the roots.
      {{"search", "q", "--type", "py", "src", "tests"}, "search", "cmd_search",
       {{"file_type", "py"}, {"path", Value::List{"src", "tests"}}}},
      {{"--mode", "fast", "deploy docker"}, "search", "cmd_search", {{"mode", "fast"}, {"query", "deploy docker"}}},
      {{"\u90e8\u7f72"}, "search", "cmd_search", {{"query", "\u90e8\u7f72"}}},
      {{"where is auth", "-g", "src/**"}, "search", "cmd_search", {{"query", "where is auth"}}},
      {{"-m", "5", "search", "q"}, "search", "cmd_search", {{"top_k", 5}}},
      {{"--max-count=5", "search", "q"}, "search", "cmd_search", {{"top_k", 5}}},
      {{"-m5", "search", "q"}, "search", "cmd_search", {{"top_k", 5}}},
      {{"-v", "--json", "--no-color", "search", "q"}, "search", "cmd_search",
       {{"verbose", true}, {"json_output", true}, {"color", false}}},
      {{"--mode", "ultra", "web-search", "q"}, "web-search", "cmd_web_search", {{"mode", "ultra"}}},
      {{"-m", "3", "ask", "why"}, "ask", "cmd_ask", {{"top_k", 3}, {"query", "why"}}},
      {{"dig", "why", "--detail", "src"}, "dig", "cmd_ask", {{"path", "src"}, {"detail", true}}},
      {{"source-map", "--max-nodes", "5", "auth", "src"}, "source-map", "cmd_source_map",
       {{"query", "auth"}, {"path", "src"}, {"max_nodes", 5}}},
      {{"help", "search"}, "help", "cmd_help", {{"topic", Value::List{"search"}}}},
  };
  for (const Case& c : cases) {
    ParseOutcome r = parse(c.argv);
    // Has to be an ASSERT: the lines below dereference the namespace, which is empty when parsing
    // ended with an exit.
    ASSERT_TRUE(r.ns.has_value()) << c.argv.front() << ": " << r.err;
    // `command` keeps the word while the handler may be shared: `dig` stays "dig" though it stores
    // cmd_ask. For an implicit query it reads "search", as if the word had been typed.
    EXPECT_EQ(r.ns->at("command"), Value(c.command)) << r.ns->repr();
    EXPECT_EQ(handler_name(*r.ns), c.handler);
    for (const auto& [k, v] : c.expected) EXPECT_EQ(r.ns->at(k), v) << k << " in " << r.ns->repr();
  }
}

TEST(Routing, BadListsEndWithStatusTwoAndTheOwnersMessage) {
  struct Case {
    std::vector<std::string> argv;
    const char* err;  // the exact standard error text, or a part of it after "..."
    // When false, `err` may stand anywhere in the error text, which leaves room for usage lines
    // around it.
    bool exact;
  };
  // The program name in the message shows which parser refused the list. `--bogus` before the
  // command is reported by "kavri", `--fast` after web-dig by "kavri web-dig". In `--mode search
  // search q` the first "search" is taken as the option's value, so the second is the command, and
  // search rejects the mode.
  const std::vector<Case> cases = {
      {{"deploy", "docker"},
       "'deploy' is not an kavri command.\nRun `kavri help` for the command catalog.\n",
       true},
      {{"--intent", "explain this", "update"}, "'update' is not an kavri command.\n", false},
      {{"--mode", "fast", "help"}, "kavri: error: --mode is not valid for `kavri help`\n", false},
      {{"-m", "5", "read-source", "f", "--root", "."}, "kavri: error: -m is not valid for `kavri read-source`\n",
       false},
      {{"--json", "web-dig", "q", "--fast"}, "kavri web-dig: error: unrecognized arguments: --fast\n", false},
      {{"--bogus", "search", "q"}, "kavri: error: unrecognized arguments: --bogus\n", false},
      {{"--mode", "search", "search", "q"}, "kavri search: error: argument --mode: invalid choice: 'search'", false},
      {{"search"}, "kavri search: error: the following arguments are required: query\n", false},
      // A search-shaped list that search cannot take gets search's own reason.
      {{"two words", "--ultra"}, "kavri search: error: unrecognized arguments: --ultra\n", false},
  };
  for (const Case& c : cases) {
    ParseOutcome r = parse(c.argv);
    // Each refusal leaves standard output empty, so a caller piping the result never reads an
    // error as data.
    EXPECT_EQ(r.status, 2) << c.argv.back();
    EXPECT_EQ(r.out, "");
    if (c.exact) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
}

TEST(Routing, HelpAndVersionRequests) {
  // ParseOutcome starts with status 0, so the status alone would also fit a normal parse. The text
  // in `out` proves that the exit path was taken.
  ParseOutcome version = parse({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kavri " + common::version() + "\n");

  // Help not first and no command: the implicit search attempt prints search's help.
  ParseOutcome late = parse({"-v", "--help"});
  EXPECT_EQ(late.status, 0);
  EXPECT_EQ(late.out, full_tree()->subcommand("search")->format_help());

  // An empty list is not an error. It yields a namespace in which `command` is present but none
  // and `func` is not set at all, so there is no handler to run.
  ParseOutcome none = parse({});
  ASSERT_TRUE(none.ns.has_value());
  EXPECT_TRUE(none.ns->is_none("command"));
  EXPECT_FALSE(none.ns->contains("func"));
}

// ---------------------------------------------------------------------------
// help and completion, run as the tree's own handlers.

ParseOutcome run_command(const std::vector<std::string>& argv) {
  // A list that fails to parse is returned as it is, without running anything. Otherwise the
  // handler is reached through the namespace alone: the tree that parse() built is already
  // destroyed by this point.
  ParseOutcome r = parse(argv);
  if (!r.ns) return r;
  // Capturing starts only after parsing, and ends below the try block so that a ParserExit also
  // releases it. GoogleTest allows one stdout capture at a time, and one left open would break the
  // next.
  testing::internal::CaptureStdout();
  try {
    common::handler_of(*r.ns)->run(*r.ns);
  } catch (const argparse::ParserExit& e) {
    r.status = e.status;
    r.err = e.stderr_text;
  }
  // Replaces any earlier text: after a run, `out` is what the handler printed itself.
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

TEST(HelpCommand, TopicsMatchTheCommandsOwnHelp) {
  // The two sides take different paths: `help <word>` prints from a handler and is captured, while
  // `<word> --help` ends parsing and carries its text in the exception.
  for (const std::string& word : DECLARED) {
    ParseOutcome help = run_command({"help", word});
    EXPECT_EQ(help.status, 0) << word;
    EXPECT_EQ(help.out, parse({word, "--help"}).out) << word;
  }
  // Hidden aliases stay out of help; the raw layout keeps the aligned examples.
  const std::string search = run_command({"help", "search"}).out;
  EXPECT_EQ(search.find("--fast"), std::string::npos);
  EXPECT_EQ(search.find("--normal"), std::string::npos);
  EXPECT_NE(search.find("  kavri search \"auth\" . -g 'src/**' -g '!**/test_*'  rg-style globs, ! excludes\n"),
            std::string::npos)
      << search;
  // read-source declares no description: its one-line help stands in.
  EXPECT_NE(run_command({"help", "read-source"}).out.find("\n\nRead a versioned page of source text without model calls\n"),
            std::string::npos);
  // "serch" lacks one letter of "search" and two of "isearch", hence the order of the suggestions.
  ParseOutcome bad = run_command({"help", "serch"});
  EXPECT_EQ(bad.status, 2);
  // With isearch declared, two names are close enough; the closer comes first.
  EXPECT_EQ(bad.err,
            "'serch' is not an kavri command.\nDid you mean one of these?\n    search\n    isearch\nRun `kavri help` "
            "for the command catalog.\n");
}

TEST(CompletionCommand, ShellsAndBadShell) {
  // The expected text comes from a second, freshly built tree, so rendering must give the same
  // bytes for equal trees. The two searches below make sure the script names a command and an
  // option; the option is sought without dashes because fish's `complete` takes long names bare.
  for (const char* shell : {"bash", "zsh", "fish"}) {
    ParseOutcome r = run_command({"completion", shell});
    EXPECT_EQ(r.status, 0) << shell;
    EXPECT_EQ(r.out, parser::render_completion(*full_tree(), shell)) << shell;
    EXPECT_NE(r.out.find("web-search"), std::string::npos) << shell;
    EXPECT_NE(r.out.find("max-files-scanned"), std::string::npos) << shell;
  }
  // The choice is checked while parsing, so parse() is enough and the handler is never reached.
  ParseOutcome bad = parse({"completion", "tcsh"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(reason_of(bad), "argument shell: invalid choice: 'tcsh' (choose from 'bash', 'zsh', 'fish')");
  EXPECT_EQ(reason_of(parse({"completion"})), "the following arguments are required: shell");
}

// The bash script, sourced by a real bash, completes what the tree declares.
TEST(CompletionCommand, BashCompletesCommandsAndOptions) {
  const std::string script = script_file("bash");

  // Plays the part of bash's completion: fills COMP_WORDS and COMP_CWORD, calls the function and
  // prints COMPREPLY one entry per line. `words` is pasted unquoted into the array, so bash splits
  // it at spaces; "kavri search q --max-" has indexes 0 to 3, and `cword` 3 is the word being
  // completed.
  auto complete = [&](const std::string& words, int cword) {
    kavri::rt::process::SpawnOptions spawn;
    spawn.argv = {"bash", "-c",
                  "source '" + script + "'; COMP_WORDS=(" + words + "); COMP_CWORD=" +
                      std::to_string(cword) + "; _kavri; printf '%s\\n' \"${COMPREPLY[@]}\""};
    kavri::rt::process::RunOptions options;
    // Bounds a shell that hangs. A run without an exit code counts as -1 below and fails.
    options.deadline = kavri::rt::process::Clock::now() + std::chrono::seconds(30);
    kavri::rt::process::RunResult r = kavri::rt::process::run(spawn, options);
    EXPECT_EQ(r.exit_code.value_or(-1), 0) << r.stderr_data;
    return r.stdout_data;
  };
  EXPECT_EQ(complete("kavri se", 1), "search\n");
  // The expected order is not the registration order, where web-search precedes web-dig.
  EXPECT_EQ(complete("kavri web", 1), "web-dig\nweb-search\n");
  EXPECT_EQ(complete("kavri search q --max-", 3), "--max-count\n");
  // A prefix option before the command does not hide the command's options.
  EXPECT_EQ(complete("kavri -v source-map --max-d", 3), "--max-depth\n");
  // With no candidates printf still applies its format once to an empty argument, so "no match"
  // reads as a single newline, not as empty output.
  EXPECT_EQ(complete("kavri dig --str", 2), "\n");  // dig has no --stream
  // Option values and positionals leave the path where it was.
  EXPECT_EQ(complete("kavri search some words --max-c", 4), "--max-count\n");
}

}  // namespace
