/*
 * Exercises the command-line layer inside the test process: the error boundary around handlers,
 * argument parsing and routing, the help command, the piped-input step of search, and the version
 * lookup. Most groups pair a helper, which turns exits and captured text into a plain outcome,
 * with a table of cases checked against it. The routing tests build a new tree for each parse, so
 * no case depends on an earlier one. Capturing stdout and replacing descriptor 0 change state of
 * the whole process, so each helper has to undo its change before the next case starts.
 */
#include "kavri/cli/main.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/cli/catalog.h"
#include "kavri/cli/common.h"
#include "kavri/cli/parser/parser.h"
#include "kavri/core/errors.h"
#include "kavri/search/formatter/formatter.h"
#include "kavri/rt/argparse.h"
#include "kavri/rt/log.h"
#include "kavri/core/version.h"

namespace {

namespace argparse = kavri::rt::argparse;
namespace cli_main = kavri::cli::main;
namespace common = kavri::cli::common;
namespace parser = kavri::cli::parser;
namespace catalog = kavri::cli::catalog;
using argparse::Namespace;
using argparse::Value;

// ---------------------------------------------------------------------------
// The error boundary.

struct BoundaryOutcome {
  std::optional<int> status;  // none: the handler returned
  std::string stdout_text;
  std::vector<kavri::rt::log::Record> records;
};

// Puts body into args as the handler "cmd_test" and then fetches it back with handler_of, so the
// test covers the same storage that dispatch reads. SystemExit is the one way out that is expected
// here, and its code becomes status. Another exception would leave this function with stdout still
// captured, and the next capture would then abort the test program.
BoundaryOutcome run_boundary(std::function<void(Namespace&)> body, Namespace args) {
  kavri::rt::log::CaptureSink capture;
  args.set("func", common::handler_value(common::make_handler("cmd_test", std::move(body))));
  BoundaryOutcome out;
  testing::internal::CaptureStdout();
  try {
    cli_main::run_handler(common::handler_of(args), args);
  } catch (const kavri::rt::SystemExit& e) {
    out.status = e.code();
  }
  // Reached both when the handler returns and when it exits, so the capture ends on either path.
  out.stdout_text = testing::internal::GetCapturedStdout();
  out.records = capture.records();
  return out;
}

// Sets output_format to "json", one of the values is_machine_output accepts. The human-mode tests
// instead pass a Namespace where these keys may be absent altogether, which the boundary has to
// accept too.
Namespace machine_args(bool verbose = false) {
  Namespace ns;
  ns.set("verbose", verbose);
  ns.set("output_format", "json");
  return ns;
}

// One row serves both modes: the machine test compares json, the human test compares log, and both
// expect the same status. The exit code therefore must not depend on the output format.
struct BoundaryCase {
  const char* name;
  std::function<void(Namespace&)> body;
  std::optional<int> status;
  const char* json;  // the exact line in machine mode (empty: nothing written)
  const char* log;   // the ERROR message in human mode (empty: no record)
};

// Typed errors have their own codes, 2 for arguments and 4 for configuration, and log their bare
// message. The ValueError and the std::runtime_error both end in 5 and gain the prefix "Unexpected
// error: " in the log, while the JSON message stays bare: "disk on fire" against "Unexpected
// error: disk on fire". The interrupt (130, the shell's 128 plus signal 2) and the two exit
// requests keep their status but produce neither JSON nor a log record.
std::vector<BoundaryCase> boundary_cases() {
  return {
      {"returns", [](Namespace&) {}, std::nullopt, "", ""},
      {"invalid_arguments", [](Namespace&) { throw kavri::errors::InvalidArgumentsError("bad --top-k"); }, 2,
       R"({"error": {"code": "INVALID_ARGS", "message": "bad --top-k", "action": "retry"}})" "\n", "bad --top-k"},
      {"configuration", [](Namespace&) { throw kavri::errors::ConfigurationError("no endpoint"); }, 4,
       R"({"error": {"code": "CONFIG_ERROR", "message": "no endpoint", "action": "check_config"}})" "\n",
       "no endpoint"},
      {"value_error", [](Namespace&) { throw kavri::rt::ValueError("top_k must be positive"); }, 5,
       R"({"error": {"code": "RUNTIME_ERROR", "message": "top_k must be positive", "action": "report"}})" "\n",
       "Unexpected error: top_k must be positive"},
      {"foreign_exception", [](Namespace&) { throw std::runtime_error("disk on fire"); }, 5,
       R"({"error": {"code": "RUNTIME_ERROR", "message": "disk on fire", "action": "report"}})" "\n",
       "Unexpected error: disk on fire"},
      {"interrupt", [](Namespace&) { throw kavri::rt::KeyboardInterrupt(); }, 130, "", ""},
      {"exit_request", [](Namespace&) { throw kavri::rt::SystemExit(1); }, 1, "", ""},
      {"parser_exit", [](Namespace&) { throw argparse::ParserExit(2, "", "group help\n"); }, 2, "", ""},
  };
}

// The expected text includes the final newline, so a missing newline or a second line fails the
// comparison. Without verbose, stdout is the only channel: a log record would report the same
// failure twice.
TEST(ErrorBoundary, MachineModeWritesExactlyOneJsonLineAndNoLog) {
  for (const BoundaryCase& c : boundary_cases()) {
    SCOPED_TRACE(c.name);
    BoundaryOutcome out = run_boundary(c.body, machine_args());
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.stdout_text, c.json);
    EXPECT_TRUE(out.records.empty());
  }
}

TEST(ErrorBoundary, HumanModeLogsTheMessageAndWritesNothingToStdout) {
  for (const BoundaryCase& c : boundary_cases()) {
    SCOPED_TRACE(c.name);
    // Left empty on purpose: human mode is what results when no key asks for machine output.
    Namespace args;
    BoundaryOutcome out = run_boundary(c.body, args);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.stdout_text, "");
    // Wrapped in std::string to test for emptiness, since comparing the const char* with "" would
    // compare addresses.
    if (std::string(c.log).empty()) {
      EXPECT_TRUE(out.records.empty());
    } else {
      // Has to be an ASSERT: an EXPECT would carry on after a failure and index an empty vector
      // below.
      ASSERT_EQ(out.records.size(), 1u);
      EXPECT_EQ(out.records[0].level, kavri::rt::log::Level::ERROR);
      EXPECT_EQ(out.records[0].name, "kavri.cli");
      EXPECT_EQ(out.records[0].message, c.log);
    }
  }
}

// With verbose, the log message gets a second line holding the exception's type and text, so
// "broken" becomes "Unexpected error: broken" followed by "ValueError: broken". In machine mode
// this record comes in addition to the JSON line, whose message must not take in the extra detail.
TEST(ErrorBoundary, VerboseRuntimeFailureAddsTheExceptionToTheLog) {
  auto body = [](Namespace&) { throw kavri::rt::ValueError("broken"); };
  BoundaryOutcome machine = run_boundary(body, machine_args(/*verbose=*/true));
  EXPECT_EQ(machine.status, 5);
  EXPECT_EQ(machine.stdout_text,
            R"({"error": {"code": "RUNTIME_ERROR", "message": "broken", "action": "report"}})" "\n");
  ASSERT_EQ(machine.records.size(), 1u);
  EXPECT_EQ(machine.records[0].message, "Unexpected error: broken\nValueError: broken");

  Namespace human;
  human.set("verbose", true);
  BoundaryOutcome plain = run_boundary(body, human);
  EXPECT_EQ(plain.stdout_text, "");
  ASSERT_EQ(plain.records.size(), 1u);
  EXPECT_EQ(plain.records[0].message, "Unexpected error: broken\nValueError: broken");
}

// The handler writes through the stdio buffer and throws without flushing it. The JSON line must
// go through the same buffer or flush it first, or it could land ahead of "partial".
TEST(ErrorBoundary, JsonLineFollowsWhatTheHandlerPrinted) {
  BoundaryOutcome out = run_boundary(
      [](Namespace&) {
        std::fputs("partial\n", stdout);
        throw kavri::errors::InvalidArgumentsError("x");
      },
      machine_args());
  EXPECT_EQ(out.stdout_text,
            "partial\n" R"({"error": {"code": "INVALID_ARGS", "message": "x", "action": "retry"}})" "\n");
}

TEST(ErrorJson, ExactBytes) {
  EXPECT_EQ(kavri::formatter::format_error_json("CONFIG_ERROR", "bad \"url\"\n\u8def\u5f84", "check_config"),
            "{\"error\": {\"code\": \"CONFIG_ERROR\", \"message\": \"bad \\\"url\\\"\\n\u8def\u5f84\", "
            "\"action\": \"check_config\"}}");
  EXPECT_EQ(kavri::formatter::format_error_json("RUNTIME_ERROR", "", "report"),
            R"({"error": {"code": "RUNTIME_ERROR", "message": "", "action": "report"}})");
}

// One matching key is enough, but its value counts: json_output set to false does not trigger. The
// format is compared by exact case, so "JSON" is not machine output, and a None value is the same
// as no format.
TEST(MachineOutput, Triggers) {
  struct Case {
    std::vector<std::pair<std::string, Value>> fields;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{"machine_output", true}}, true},
      {{{"json_output", true}}, true},
      {{{"json_output", false}, {"output_format", "markdown"}}, false},
      {{{"output_format", "json"}}, true},
      {{{"output_format", "jsonl"}}, true},
      {{{"output_format", "JSON"}}, false},
      {{{"output_format", Value()}}, false},
  };
  for (const Case& c : cases) {
    Namespace ns;
    for (const auto& [k, v] : c.fields) ns.set(k, v);
    EXPECT_EQ(cli_main::is_machine_output(ns), c.expected) << ns.repr();
  }
}

// ---------------------------------------------------------------------------
// The command tree and its routing. The real tree registers only the commands that
// exist; these tests add a search command and a group to it the way a command module
// registers its own, then refresh the routing map.

const common::Handler& search_handler() {
  // Only the name carries meaning, as the body does nothing. test_tree uses this handler for the
  // search command and search_args uses it to mark a Namespace as a search.
  static const common::Handler h = common::make_handler("cmd_search", [](Namespace&) {});
  return h;
}
const common::Handler& index_handler() {
  // Setting "ran" lets a test see that the call got through the group's entry to this handler.
  static const common::Handler h = common::make_handler("cmd_index", [](Namespace& ns) { ns.set("ran", true); });
  return h;
}

// The real tree with a stand-in search handler, and an `index` group of sub-commands.
std::unique_ptr<parser::ArgumentParser> test_tree() {
  // The search command is built by the real code with its real options, so routing is tested
  // against those. The lookup only swaps in a harmless handler, and it gives an empty Handler for
  // every other name.
  std::unique_ptr<parser::ArgumentParser> root = parser::build_parser(
      [](std::string_view name) { return name == "cmd_search" ? search_handler() : common::Handler(); });
  argparse::SubParsersAction& subs = *root->subparsers();
  argparse::ArgumentParser& index = catalog::register_command(subs, "index", "prepare", {.help = "Build the index"});
  // The finished tree wraps this handler for the group: `index status` reaches it, while a bare
  // `index` ends in the group's help instead.
  index.set_defaults({{"func", common::handler_value(index_handler())}});
  argparse::SubParsersAction& index_subs =
      index.add_subparsers({.dest = "index_action", .required = true, .parser_class = parser::parser_class()});
  index_subs.add_parser("status", {.help = "Show the index state"});

  // Has to come after the registrations above, because index and status must already be in the
  // tree when it is walked.
  parser::finalize_command_tree(*root);
  // The routing map is a separate copy of the names, made before index was registered. It does not
  // follow later registrations, so it is rebuilt here from the current name map.
  root->attributes()[std::string(parser::SUBCOMMANDS_ATTR)] =
      parser::SubcommandMap(subs.name_map().begin(), subs.name_map().end());
  return root;
}

// Holds either a Namespace or the parts of a ParserExit. Check ns rather than status to tell them
// apart: --version and -h exit with status 0 and leave ns empty. run_help uses the same struct and
// never fills ns.
struct ParseOutcome {
  std::optional<Namespace> ns;
  int status = 0;
  std::string out;
  std::string err;
};

// The texts come from the exception, so nothing has to be captured from the real streams.
ParseOutcome parse(const std::vector<std::string>& argv) {
  std::unique_ptr<parser::ArgumentParser> root = test_tree();
  ParseOutcome r;
  try {
    r.ns = root->parse_args(argv, Namespace{});
  } catch (const argparse::ParserExit& e) {
    r.status = e.status;
    r.out = e.stdout_text;
    r.err = e.stderr_text;
  }
  return r;
}

// Options in front of the command reach it in each spelling: "-m 5", "-m5" and "--max-count=5" all
// give top_k the integer 5. The last two rows hold no command word. "deploy docker" is a single
// argument with a blank in it and the other is a non-ASCII word, so both become the query of an
// implicit search.
TEST(Routing, ExplicitCommandsBehindPrefixOptions) {
  struct Case {
    std::vector<std::string> argv;
    const char* command;
    std::vector<std::pair<std::string, Value>> expected;
  };
  const std::vector<Case> cases = {
      {{"-v", "index", "status"}, "index", {{"verbose", true}, {"index_action", "status"}}},
      {{"index", "-v", "status"}, "index", {{"verbose", true}}},
      {{"index", "status"}, "index", {{"verbose", false}}},
      {{"-m", "5", "search", "q"}, "search", {{"top_k", 5}, {"query", "q"}}},
      {{"--max-count=5", "search", "q"}, "search", {{"top_k", 5}}},
      {{"-m5", "search", "q"}, "search", {{"top_k", 5}}},
      {{"search", "q", "--mode", "fast", "src", "tests"}, "search", {{"path", Value::List{"src", "tests"}}}},
      {{"--mode", "fast", "deploy docker"}, "search", {{"mode", "fast"}, {"query", "deploy docker"}}},
      {{"\u90e8\u7f72"}, "search", {{"query", "\u90e8\u7f72"}}},
  };
  for (const Case& c : cases) {
    ParseOutcome r = parse(c.argv);
    ASSERT_TRUE(r.ns.has_value()) << c.argv.front() << ": " << r.err;
    EXPECT_EQ(r.ns->at("command"), Value(c.command));
    for (const auto& [k, v] : c.expected) EXPECT_EQ(r.ns->at(k), v) << k << " in " << r.ns->repr();
  }
}

// The first "search" is the value of --mode and the second is the command. A router that skipped
// the option but not its value would stop at the first one. The "kavri search:" prefix of the
// error shows that the option was passed on to the search parser, which refuses it because
// "search" is not a mode.
TEST(Routing, PrefixValueIsNotTakenForTheCommand) {
  ParseOutcome r = parse({"--mode", "search", "search", "q"});
  // The search parser itself judges the mode value and refuses it.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("kavri search: error: argument --mode"), std::string::npos) << r.err;
}

// Unquoted, "deploy" and "docker" are two arguments, so the first is judged as a command word and
// refused, although the same words in one argument are a query. The blank in the value of --intent
// does not turn "update" into a query either. The prefix of an error names the parser that found
// it: "kavri:" for an unknown option before the command, "kavri search:" for one after it.
TEST(Routing, FailuresAndTheirMessages) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    const char* stderr_part;
  };
  const std::vector<Case> cases = {
      {{"deploy", "docker"}, 2, "'deploy' is not an kavri command."},
      {{"update"}, 2, "'update' is not an kavri command."},
      {{"--intent", "explain this", "update"}, 2, "'update' is not an kavri command."},
      {{"serch"}, 2, "Did you mean `kavri search`?"},
      {{"convert"}, 2, "`kavri convert` was removed. Use `kavri prepare --only convert` instead."},
      {{"--mode", "fast", "help"}, 2, "kavri: error: --mode is not valid for `kavri help`\n"},
      {{"--bogus", "search", "q"}, 2, "kavri: error: unrecognized arguments: --bogus"},
      {{"search", "q", "--bogus"}, 2, "kavri search: error: unrecognized arguments: --bogus"},
  };
  for (const Case& c : cases) {
    ParseOutcome r = parse(c.argv);
    EXPECT_EQ(r.status, c.status) << c.argv.back();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.stderr_part), std::string::npos) << r.err;
  }
  // An unknown word gets the short message, never a usage line.
  EXPECT_EQ(parse({"update"}).err.find("usage:"), std::string::npos);
}

TEST(Routing, FrontTokensAndEmptyList) {
  ParseOutcome version = parse({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kavri " + kavri::version::version() + "\n");

  ParseOutcome help = parse({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: kavri")) << help.out;
  // Help not first and no command: the implicit-search attempt prints search's help.
  ParseOutcome late = parse({"-v", "--help"});
  EXPECT_TRUE(late.out.starts_with("usage: kavri search")) << late.out;

  // An empty list is no parse error. It gives a Namespace with no command and no "func", so a
  // caller has to check for that before it asks for a handler.
  ParseOutcome none = parse({});
  ASSERT_TRUE(none.ns.has_value());
  EXPECT_TRUE(none.ns->is_none("command"));
  EXPECT_FALSE(none.ns->contains("func"));
}

// A token that is no option, such as "5" or a lone "-", gives an empty name. A long option is cut
// at "=", and a short one is cut after its letter when the prefix parser knows it: "-m5" gives
// "-m" and "-vx" gives "-v". Unknown options keep their name, so "--bogus=1" still yields
// "--bogus".
TEST(Routing, PrefixOptionNames) {
  std::unique_ptr<parser::ArgumentParser> root = parser::build_parser();
  const argparse::ArgumentParser& prefix = *root->command_prefix_parser();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"5", ""}, {"-", ""}, {"-m", "-m"}, {"--mode", "--mode"}, {"--max-count=5", "--max-count"},
      {"-m5", "-m"}, {"--bogus=1", "--bogus"}, {"-x", "-x"}, {"-vx", "-v"},
  };
  for (const auto& [token, expected] : cases) EXPECT_EQ(parser::prefix_option_name(token, prefix), expected) << token;
}

// The sub-command is registered as required, yet parsing a bare `index` succeeds. The refusal
// comes only when the entry is run, as a ParserExit with status 2 and the help as its stderr text.
TEST(Tree, GroupWithoutSubcommandPrintsItsHelpOnStderr) {
  std::unique_ptr<parser::ArgumentParser> root = test_tree();
  Namespace ns = root->parse_args({"index"}, Namespace{});
  common::Handler h = common::handler_of(ns);
  ASSERT_TRUE(h);
  EXPECT_TRUE(common::routes_to(h, "cmd_index"));  // the group entry keeps the wrapped name
  try {
    h->run(ns);
    // Reached only if the entry returns normally, which would mean the missing sub-command went
    // unnoticed.
    FAIL() << "group entry returned";
  } catch (const argparse::ParserExit& e) {
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.stdout_text, "");
    EXPECT_TRUE(e.stderr_text.starts_with("usage: kavri index")) << e.stderr_text;
  }
  // The same kind of entry with a sub-command chosen must pass the Namespace through to
  // index_handler, which marks it.
  Namespace chosen = root->parse_args({"index", "status"}, Namespace{});
  common::handler_of(chosen)->run(chosen);
  EXPECT_TRUE(chosen.get_bool("ran"));
}

TEST(Tree, FinalizationRules) {
  std::unique_ptr<parser::ArgumentParser> root = test_tree();
  argparse::ArgumentParser* index = root->subparsers()->find("index");
  argparse::ArgumentParser* status = index->subparsers()->find("status");
  // Top-level commands keep a false default; nested ones have none.
  EXPECT_EQ(index->find_option("-v")->default_value, Value(false));
  // A suppressed default adds no key unless the flag is given. With a false default here, parsing
  // `index -v status` would let the nested parser overwrite the true that index had already set.
  EXPECT_TRUE(status->find_option("--verbose")->default_value.is_suppress());
  // status was registered with help text alone, so its description has to be filled in from that.
  EXPECT_EQ(status->description(), std::optional<std::string>("Show the index state"));
  // Finalizing a second time must change nothing. A repeated pass that added the shared options
  // again would raise this count, and one that wrapped the group's entry again would give a
  // different handler.
  const auto options_before = status->option_string_actions().size();
  const common::Handler entry_before = common::handler_of(root->parse_args({"index", "status"}, Namespace{}));
  parser::finalize_command_tree(*root);
  EXPECT_EQ(status->option_string_actions().size(), options_before);
  EXPECT_EQ(common::handler_of(root->parse_args({"index", "status"}, Namespace{})), entry_before);
}

TEST(Tree, RealTreeRegistersOnlyExistingCommands) {
  std::unique_ptr<parser::ArgumentParser> root = parser::build_parser();
  const parser::SubcommandMap* map = root->subcommands();
  ASSERT_NE(map, nullptr);
  // Guards the index in the next check: with fewer than two entries, size() - 2 would wrap round
  // to a huge unsigned number.
  ASSERT_GE(map->size(), 2u);
  EXPECT_EQ((*map)[map->size() - 2].first, "help");
  EXPECT_EQ(map->back().first, "completion");
  // Each routed command needs an entry in the help catalog, so the two counts have to agree.
  EXPECT_EQ(catalog::catalog_of(*root)->entries.size(), map->size());
  EXPECT_NE(root->format_help().find("Help and shell"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The help command.

ParseOutcome run_help(const std::vector<std::string>& topic, bool show_all = false) {
  Namespace ns;
  ns.set("topic", Value::List(topic));
  ns.set("show_all", show_all);
  ParseOutcome r;
  // Help is printed to the real stdout, while a refusal arrives as an exception that carries its
  // stderr text. The two halves of the outcome are therefore collected in different ways.
  testing::internal::CaptureStdout();
  try {
    parser::cmd_help(ns);
  } catch (const argparse::ParserExit& e) {
    r.status = e.status;
    r.err = e.stderr_text;
  }
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

TEST(HelpCommand, RootHelpPathsAndBadWords) {
  ParseOutcome root = run_help({});
  EXPECT_EQ(root.status, 0);
  // Compared with a newly built real tree, so this check needs no change when commands are added.
  EXPECT_EQ(root.out, parser::build_parser()->format_help());

  ParseOutcome own = run_help({"help"});
  EXPECT_TRUE(own.out.starts_with("usage: kavri help")) << own.out;

  ParseOutcome unknown = run_help({"missing"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "'missing' is not an kavri command.\nRun `kavri help` for the command catalog.\n");

  // The wording depends on where the bad word stands. As the first word it is an unknown command
  // and gets the pointer to the catalog; below a known command it is reported as a missing
  // subcommand of that command.
  ParseOutcome below = run_help({"help", "missing"});
  EXPECT_EQ(below.status, 2);
  EXPECT_EQ(below.err, "'missing' is not a subcommand of `kavri help`.\n");
}

// ---------------------------------------------------------------------------
// Piped standard input for the search command.

class StdinRedirect {
 public:
  // data: what the pipe holds before its writer closes; none leaves the writer open
  // (nothing arrives within the wait).
  explicit StdinRedirect(std::optional<std::string> data) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Keeps the real standard input alive under another number, because dup2 closes descriptor 0
    // before reusing it. The destructor restores it from this copy.
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    if (data) {
      // Nothing reads the pipe yet, so the data must fit into its buffer or this write would block
      // for good. An empty string writes no bytes, and closing the writer then gives the reader an
      // immediate end of input.
      EXPECT_EQ(::write(fds[1], data->data(), data->size()), static_cast<ssize_t>(data->size()));
      ::close(fds[1]);
    } else {
      writer_ = fds[1];
    }
  }
  ~StdinRedirect() {
    // writer_ is still -1 when the constructor has already closed the write end, which keeps it
    // from being closed twice.
    if (writer_ >= 0) ::close(writer_);
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
  int writer_ = -1;
};

// The path starts out as the default root ".". The fields are set afterwards, so a row that names
// "path" replaces it.
Namespace search_args(std::vector<std::pair<std::string, Value>> fields) {
  Namespace ns;
  ns.set("func", common::handler_value(search_handler()));
  ns.set("path", Value::List{"."});
  for (auto& [k, v] : fields) ns.set(k, std::move(v));
  return ns;
}

// Piped text is attached only while the path is the default ".", as a list or as a plain string,
// and neither all projects nor a named project is asked for. When nothing is attached the key must
// be absent, not an empty string, and that holds for an empty pipe as well.
TEST(SearchStdin, AttachesOnlyWhenNothingElseNamesTheInput) {
  struct Case {
    const char* name;
    std::optional<std::string> pipe;
    std::vector<std::pair<std::string, Value>> fields;
    std::optional<std::string> attached;
  };
  const std::vector<Case> cases = {
      {"default_root", "piped text\n", {}, "piped text\n"},
      {"explicit_dot", "piped", {{"path", "."}}, "piped"},
      {"explicit_root", "piped", {{"path", Value::List{"./src"}}}, std::nullopt},
      {"all_projects", "piped", {{"all", true}}, std::nullopt},
      {"project", "piped", {{"project_name", "docs"}}, std::nullopt},
      {"empty_pipe", "", {}, std::nullopt},
      {"nothing_arrives", std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so the real standard input is back before the next case
    // makes its pipe.
    StdinRedirect redirect(c.pipe);
    Namespace ns = search_args(c.fields);
    cli_main::prepare_search_stdin(ns);
    if (c.attached) {
      EXPECT_EQ(ns.get_string("stdin_text"), *c.attached);
    } else {
      EXPECT_FALSE(ns.contains("stdin_text"));
    }
  }
}

// Explicit paths together with --stdin-format are refused as soon as the pipe is readable, whether
// it holds data or has already ended.
TEST(SearchStdin, FormatWithExplicitPathsAndPipedDataIsRefused) {
  {
    StdinRedirect redirect(std::string("{}\n"));
    Namespace ns = search_args({{"path", Value::List{"./src"}}, {"stdin_format", "jsonl"}});
    try {
      cli_main::prepare_search_stdin(ns);
      FAIL() << "accepted";
    } catch (const kavri::errors::InvalidArgumentsError& e) {
      EXPECT_STREQ(e.what(), "--stdin-format cannot be combined with explicit search paths");
    }
  }
  {
    // End of input counts as data ready.
    StdinRedirect redirect{std::string()};
    Namespace ns = search_args({{"path", Value::List{"./src"}}, {"stdin_format", "jsonl"}});
    EXPECT_THROW(cli_main::prepare_search_stdin(ns), kavri::errors::InvalidArgumentsError);
  }
  {
    // The writer stays open and silent, like an inherited stdin that nobody writes to. The format
    // option alone is then no error, and the call has to return instead of waiting for an end of
    // input.
    StdinRedirect redirect(std::nullopt);
    Namespace ns = search_args({{"path", Value::List{"./src"}}, {"stdin_format", "jsonl"}});
    EXPECT_NO_THROW(cli_main::prepare_search_stdin(ns));
  }
}

TEST(SearchStdin, OtherCommandsLeaveStdinUnread) {
  StdinRedirect redirect(std::string("piped"));
  Namespace ns;
  ns.set("func", common::handler_value(common::make_handler("cmd_other", [](Namespace&) {})));
  cli_main::prepare_search_stdin(ns);
  EXPECT_FALSE(ns.contains("stdin_text"));
  char c;
  // Had the pipe been drained, this read would return 0, because its writer is already closed.
  EXPECT_EQ(::read(STDIN_FILENO, &c, 1), 1);  // still there
}

// ---------------------------------------------------------------------------
// The version lookup.

class VersionFile : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test programs running side by side, and tests within
    // one program, out of each other's directories.
    top_ = std::filesystem::temp_directory_path() /
           ("kavri-version-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run with the same process id may have left behind if it ended before TearDown.
    std::filesystem::remove_all(top_);
    std::filesystem::create_directories(top_ / "build" / "bin");
  }
  void TearDown() override { std::filesystem::remove_all(top_); }
  // The temporary stream closes at the end of the statement, so the text is in the file before
  // read() looks for it.
  void write(const std::string& text) { std::ofstream(top_ / "VERSION", std::ios::binary) << text; }
  // Starts the lookup in top_/build/bin, two levels below the directory where write() puts
  // VERSION.
  std::string read() { return kavri::version::read_version(top_ / "build" / "bin"); }
  std::filesystem::path top_;
};

TEST_F(VersionFile, FileTwoLevelsUpWinsStripped) {
  write("1.2.3\n");
  EXPECT_EQ(read(), "1.2.3");
}

// A file that holds only whitespace still counts as found: the result is empty text, not the
// stamped version.
TEST_F(VersionFile, WhitespaceOnlyGivesEmptyText) {
  write(" \n\t");
  EXPECT_EQ(read(), "");
}

TEST_F(VersionFile, DirectoryOrNothingFallsBackToTheStamp) {
  EXPECT_EQ(read(), kavri::version::stamped_version());
  // A directory named VERSION exists but cannot be read as a file, so it has to count as absent.
  std::filesystem::create_directory(top_ / "VERSION");
  EXPECT_EQ(read(), kavri::version::stamped_version());
}

TEST(CommonConstants, ModeChoicesAndUpgradeCommand) {
  // The order is part of the check, not just the set of names.
  EXPECT_EQ(common::MODE_CHOICES(), (std::vector<std::string>{"fast", "normal", "ultra"}));
  // The checks below pick words by position, so a word inserted before them would shift what they
  // look at; index 7 is the last of the eight.
  EXPECT_EQ(common::UPGRADE_COMMAND.size(), 8u);
  EXPECT_EQ(common::UPGRADE_COMMAND[5], common::UPGRADE_RUNTIME);
  EXPECT_EQ(common::UPGRADE_COMMAND[7], "kavri2");
  EXPECT_EQ(common::logger().name(), "kavri.cli");
}

}  // namespace
