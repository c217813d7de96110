// `context`, `chat` and `agent stats`, as users and host front ends type them.
#include <gtest/gtest.h>

#include "command_cases.h"

namespace {

using namespace kavri_test_cli;
using argparse::Namespace;
using argparse::Value;

// Appends the two options that the `chat` verbs demand, so a case can get past that requirement
// and reach the check it is about: `chat list` becomes `chat list --source . --client-kind cli`.
// The argument is taken by value, so a caller's own list stays as it was. The words go at the end,
// which leaves the verb at index 1, where EachVerbWithItsDefaults reads it.
std::vector<std::string> with_scope(std::vector<std::string> argv) {
  for (const char* a : {"--source", ".", "--client-kind", "cli"}) argv.emplace_back(a);
  return argv;
}

TEST(ContextCommand, VerbsAndTheirOptions) {
  const Fields common_defaults{{"project", Value()}, {"json_output", false}};
  // `add` is left out of this loop because it needs a positional argument and would be refused
  // when parsed alone. Its defaults are covered by the table further down.
  for (const char* verb : {"init", "list", "check", "rm"}) {
    Namespace ns = parsed({"context", verb});
    EXPECT_EQ(handler_name(ns), "cmd_context") << verb;
    EXPECT_EQ(ns.at("context_action"), Value(verb));
    for (const auto& [k, v] : common_defaults) EXPECT_EQ(ns.at(k), v) << verb << " " << k;
    // Comparing two booleans checks both directions at once: `check` must declare `strict`, and
    // the other three must not have the field at all, not even as false.
    EXPECT_EQ(ns.contains("strict"), std::string(verb) == "check") << verb;
  }
  // The `add` rows fix how one or two words are assigned. A single word lands in `scope_or_text`
  // and leaves `text` as none; with two, the first is the scope and the second the text. Code that
  // reads the record therefore has to look at `text` before it knows what `scope_or_text` holds.
  const std::vector<std::pair<std::vector<std::string>, Fields>> cases{
      {{"context", "init"}, {{"force", false}}},
      {{"context", "init", "--force", "--project", "/p", "--json"},
       {{"force", true}, {"project", "/p"}, {"json_output", true}}},
      {{"context", "add", "payments code"}, {{"scope_or_text", "payments code"}, {"text", Value()}, {"scope_type", "dir"}}},
      {{"context", "add", "src/pay", "payments code", "--scope-type", "file"},
       {{"scope_or_text", "src/pay"}, {"text", "payments code"}, {"scope_type", "file"}}},
      {{"context", "rm"}, {{"scope", Value()}, {"scope_type", "dir"}}},
      {{"context", "rm", "src", "--scope-type", "all"}, {{"scope", "src"}, {"scope_type", "all"}}},
      {{"context", "check", "--strict"}, {{"strict", true}}},
      {{"context", "check"}, {{"strict", false}}},
  };
  for (const auto& [argv, fields] : cases) expect_fields(argv, fields);
  EXPECT_EQ(handler_name(parsed({"context", "add", "x"})), "cmd_context");
}

TEST(ContextCommand, UsageErrorsAndTheBareGroup) {
  // `add` takes at most two positional words, so the third is the one reported. `--strict` is
  // declared on `check` alone, which is why `list` and `rm` report it as unrecognized rather than
  // ignore it.
  expect_reasons({
      {{"context", "add"}, "the following arguments are required: scope_or_text"},
      {{"context", "add", "a", "b", "c"}, "unrecognized arguments: c"},
      {{"context", "list", "--strict"}, "unrecognized arguments: --strict"},
      {{"context", "rm", "--strict"}, "unrecognized arguments: --strict"},
      {{"context", "rm", "x", "--scope-type", "tree"},
       "argument --scope-type: invalid choice: 'tree' (choose from 'all', 'dir', 'file')"},
      {{"context", "drop"},
       "argument {init,add,list,check,rm}: invalid choice: 'drop' (choose from 'init', 'add', 'list', 'check', 'rm')"},
  });
  // A group without a verb is a usage error, unlike bare `chat` below. The help goes to standard
  // error and standard output stays empty, so a caller that captures output doesn't take help text
  // for a result.
  for (const char* group : {"context", "agent"}) {
    ParseOutcome r = run_parsed({group});
    EXPECT_EQ(r.status, 2) << group;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("usage: kavri " + std::string(group))) << r.err;
  }
}

TEST(ChatCommand, TheReplWithoutAVerb) {
  Namespace bare = parsed({"chat"});
  EXPECT_EQ(handler_name(bare), "cmd_chat_repl");
  // The field must exist and hold none: this is how a record without a verb is told from one with
  // a verb, since `chat` also accepts verbs that run a different handler.
  EXPECT_TRUE(bare.is_none("chat_action")) << bare.repr();
  EXPECT_TRUE(bare.is_none("resume_id"));
  Namespace resumed = parsed({"chat", "--resume", "c-42"});
  EXPECT_EQ(handler_name(resumed), "cmd_chat_repl");
  EXPECT_EQ(resumed.at("resume_id"), Value("c-42"));
  EXPECT_TRUE(resumed.is_none("chat_action"));
  // The REPL runs for a bare `chat`: no group help, no exit request.
  ParseOutcome run = run_parsed({"chat"});
  EXPECT_EQ(run.status, 0);
  // A fatal assertion, because the next line dereferences the optional.
  ASSERT_TRUE(run.ns.has_value());
  EXPECT_EQ(run.ns->at("ran"), Value("cmd_chat_repl"));
}

TEST(ChatCommand, EachVerbWithItsDefaults) {
  // `machine` says whether the verb's record carries `machine_output`. It is a separate member
  // because a false value means the field must be absent, which an entry in `fields` with an
  // expected value could not express.
  struct Case {
    std::vector<std::string> argv;
    Fields fields;
    bool machine;
  };
  // The two `truncate` rows show both sides of an exclusive pair. The option that was not given
  // still leaves its default in the record, `all` as false or `after_message_id` as none, so both
  // fields can be read without a presence check.
  const std::vector<Case> cases{
      {with_scope({"chat", "list"}), {{"limit", 50}, {"source", "."}, {"client_kind", "cli"}}, true},
      {with_scope({"chat", "show", "c1"}), {{"conversation_id", "c1"}, {"output_format", "json"}}, false},
      {with_scope({"chat", "append", "c1"}),
       {{"conversation_id", "c1"}, {"json_input", "-"}, {"mode", "normal"}, {"title", Value()}, {"source_type", Value()}},
       true},
      {with_scope({"chat", "create"}), {{"mode", "normal"}, {"title", Value()}, {"source_type", Value()}}, true},
      {with_scope({"chat", "rename", "c1", "--title", "New"}), {{"conversation_id", "c1"}, {"title", "New"}}, true},
      {with_scope({"chat", "truncate", "c1", "--all"}), {{"all", true}, {"after_message_id", Value()}}, true},
      {with_scope({"chat", "truncate", "c1", "--after-message", "m7"}), {{"all", false}, {"after_message_id", "m7"}},
       true},
      {with_scope({"chat", "delete", "c1"}), {{"conversation_id", "c1"}}, true},
      {with_scope({"chat", "clear"}), {{"source", "."}}, true},
  };
  for (const Case& c : cases) {
    Namespace ns = parsed(c.argv);
    EXPECT_EQ(handler_name(ns), "cmd_chat") << joined(c.argv);
    // Relies on the verb being the second word. A row with an option ahead of the verb would break
    // this, which is why the `--resume` form is checked separately after the loop.
    EXPECT_EQ(ns.at("chat_action"), Value(c.argv[1]));
    // `resume_id` belongs to `chat` itself, so it is present as none even when a verb follows and
    // does not use it.
    EXPECT_TRUE(ns.is_none("resume_id")) << joined(c.argv);
    if (c.machine) {
      EXPECT_EQ(ns.at("machine_output"), Value(true)) << joined(c.argv);
    } else {
      // `show` is the one row that takes this branch. It offers an output format instead, and code
      // that reads `machine_output` has to allow for the field being missing.
      EXPECT_FALSE(ns.contains("machine_output")) << joined(c.argv);
    }
    expect_fields(c.argv, c.fields);
  }
  // 10000 is the highest count accepted. UsageErrors holds the other side of the limit, with 10001
  // and 0 both refused.
  expect_fields(with_scope({"chat", "list", "-m", "10000"}), {{"limit", 10000}});
  expect_fields(with_scope({"chat", "show", "c1", "--format", "markdown"}), {{"output_format", "markdown"}});
  expect_fields(with_scope({"chat", "append", "c1", "--json", "msg.json", "--mode", "ultra", "--title", "T",
                            "--source-type", "vault"}),
                {{"json_input", "msg.json"}, {"mode", "ultra"}, {"title", "T"}, {"source_type", "vault"}});
  // `--resume` is an option of `chat`, so it has to come before the verb, and its value must
  // survive the parsing of the verb's own options. After the verb the same option is unrecognized,
  // as UsageErrors shows.
  expect_fields({"chat", "--resume", "c9", "list", "--source", "/v", "--client-kind", "obsidian"},
                {{"resume_id", "c9"}, {"chat_action", "list"}, {"client_kind", "obsidian"}, {"source", "/v"}});
}

TEST(ChatCommand, UsageErrors) {
  // Some rows depend on which check answers first. `-m x` fails the integer conversion and `-m 0`
  // the range check, so their messages differ. `--all --after m` proves that long options are not
  // completed from a prefix: if `--after` were read as `--after-message`, the message would be the
  // conflict with `--all`.
  expect_reasons({
      {{"chat", "list"}, "the following arguments are required: --source, --client-kind"},
      {{"chat", "list", "--source", "."}, "the following arguments are required: --client-kind"},
      {{"chat", "list", "--source", ".", "--client-kind", "emacs"},
       "argument --client-kind: invalid choice: 'emacs' (choose from 'web', 'vscode', 'obsidian', 'cli', 'other')"},
      {with_scope({"chat", "show"}), "the following arguments are required: conversation_id"},
      {with_scope({"chat", "rename", "c1"}), "the following arguments are required: --title"},
      {with_scope({"chat", "truncate", "c1"}), "one of the arguments --after-message --all is required"},
      {with_scope({"chat", "truncate", "c1", "--all", "--after-message", "m"}),
       "argument --after-message: not allowed with argument --all"},
      {with_scope({"chat", "truncate", "c1", "--all", "--after", "m"}), "unrecognized arguments: --after m"},
      {with_scope({"chat", "list", "-m", "0"}), "argument -m/--max-count: must be between 1 and 10000, got 0"},
      {with_scope({"chat", "list", "-m", "10001"}), "argument -m/--max-count: must be between 1 and 10000, got 10001"},
      {with_scope({"chat", "list", "-m", "x"}), "argument -m/--max-count: invalid int[1..10000] value: 'x'"},
      {with_scope({"chat", "list", "--resume", "c1"}), "unrecognized arguments: --resume c1"},
      {with_scope({"chat", "show", "c1", "--format", "html"}),
       "argument --format: invalid choice: 'html' (choose from 'json', 'markdown')"},
      {with_scope({"chat", "create", "--mode", "turbo"}),
       "argument --mode: invalid choice: 'turbo' (choose from 'fast', 'normal', 'ultra')"},
      {with_scope({"chat", "create", "--source-type", "repo"}),
       "argument --source-type: invalid choice: 'repo' (choose from 'project', 'vault', 'workspace', 'folder')"},
      {with_scope({"chat", "create", "--json", "-"}), "unrecognized arguments: --json -"},
  });
}

// The REPL hands a record with a verb to the conversation handler, so `chat` joins the
// tree only when both are built.
TEST(ChatCommand, RegisteredOnlyWithBothHandlers) {
  for (const char* missing : {"cmd_chat", "cmd_chat_repl"}) {
    // The builder asks this lookup for each handler by name, and an empty handler means it is not
    // built. Each pass withholds exactly one of the two, so a tree that checked only one of them
    // would fail on the other pass. The comparison is by text, since `name` is a string view.
    const std::unique_ptr<parser::ArgumentParser> root = parser::build_parser(
        [missing](std::string_view name) { return name == missing ? common::Handler() : stand_in(name); });
    EXPECT_EQ(root->subcommand("chat"), nullptr) << missing;
    // `context` has to stay, which shows that the missing handler removes `chat` and not the tree
    // around it.
    EXPECT_NE(root->subcommand("context"), nullptr) << missing;
  }
  // The counterpart: with both handlers there, the same lookup finds `chat`, so the null results
  // above come from the missing handler and not from a wrong name.
  EXPECT_NE(full_tree()->subcommand("chat"), nullptr);
}

TEST(AgentCommand, StatsDefaultsAndBounds) {
  Namespace stats = parsed({"agent", "stats"});
  EXPECT_EQ(handler_name(stats), "cmd_agent_stats");
  for (const auto& [k, v] : Fields{{"agent_action", "stats"}, {"last", 50}, {"json_output", false}})
    EXPECT_EQ(stats.at(k), v) << k;
  // Both ends of the range are accepted, 10000 here and 1 on the next line. The refusals below
  // start one step outside, at 0 and 10001.
  expect_fields({"agent", "stats", "--last", "10000", "--json"}, {{"last", 10000}, {"json_output", true}});
  expect_fields({"agent", "stats", "--last", "1"}, {{"last", 1}});
  expect_reasons({
      {{"agent", "stats", "--last", "0"}, "argument --last: must be between 1 and 10000, got 0"},
      {{"agent", "stats", "--last", "10001"}, "argument --last: must be between 1 and 10000, got 10001"},
      {{"agent", "stats", "--last", "many"}, "argument --last: invalid int[1..10000] value: 'many'"},
      {{"agent", "runs"}, "argument {stats}: invalid choice: 'runs' (choose from 'stats')"},
  });
  // No description of its own: the one-line help stands in.
  EXPECT_NE(parse({"agent", "stats", "--help"}).out.find("\n\nSummarize local dig run traces\n"), std::string::npos);
}

}  // namespace
