// `kavri setup` as users type it: the sub-command names and aliases the handler
// dispatches on, each sub-command's own options and defaults, the hidden and
// unexplained flags, and the refusals.
#include <gtest/gtest.h>

#include "parse_table.h"

namespace {

using namespace kavri_test_cli;
using argparse::Value;

// A default-constructed value is none. It is expected where an option was not given and has no
// default of its own, which differs from false, from an empty list and from a field that is
// absent.
const Value NONE;

TEST(SetupCommand, BareSetupRunsTheBaseSetup) {
  // A none `setup_action` is what marks the base setup. `--reset-backend` is an option of `setup`
  // itself, so it works without a sub-command and is refused after one, as Refusals checks with
  // `codex`.
  expect_parse({"setup"}, {{"command", "setup"}, {"setup_action", NONE}, {"reset_backend", false}});
  expect_parse({"setup", "--reset-backend"}, {{"reset_backend", true}, {"setup_action", NONE}});
  EXPECT_EQ(handler_name(parsed_ok({"setup"})), "cmd_setup");
  // Every sub-command runs the one handler stored on `setup`.
  EXPECT_EQ(handler_name(parsed_ok({"setup", "codex"})), "cmd_setup");
}

TEST(SetupCommand, SubcommandsAndAliasesAsTyped) {
  // Twenty-one words in the order they are declared, with the aliases `mac` and `chrome-site`
  // directly after their primary names. The listing check below depends on this order, so a new
  // sub-command has to be inserted at its own place and not just added at the end.
  const std::vector<std::string> names{"local",  "mac",      "qmd",    "notion", "chrome",    "chrome-site",
                                       "obsidian", "vscode", "agent",  "claude-code", "codex", "codebuddy",
                                       "opencode", "cursor", "gemini", "copilot", "hermes",    "pi",
                                       "openclaw", "deepseek-harness", "web-search"};
  // An alias is stored as typed and not turned into its primary name: `setup mac` gives
  // `setup_action` "mac", not "local". Code that dispatches on the field therefore has to know
  // both words.
  for (const std::string& name : names) expect_parse({"setup", name}, {{"setup_action", name}});
  // The listing shows the nineteen primary names in this order, aliases beside them.
  const std::string help = help_of({"setup"});
  // Offset of the previous row. Each name must be found strictly after it, which turns a set of
  // separate searches into a check of the order.
  std::size_t last = 0;
  for (const std::string& name : names) {
    // Aliases share the row of their primary name, so a search for a row of their own would find
    // nothing. They are checked after the loop.
    if (name == "mac" || name == "chrome-site") continue;
    // The line break and indent tie the match to the start of a listing row, so the same word in
    // the usage line or in another row's help does not count. The space at the end stops a name
    // from matching as the beginning of a longer one.
    const std::size_t at = help.find("\n    " + name + " ");
    // This has to be fatal. The not-found value is the largest possible offset, so it would pass
    // the comparison below, be stored in `last` and make every later name fail.
    ASSERT_NE(at, std::string::npos) << name << "\n" << help;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  EXPECT_NE(help.find("local (mac)"), std::string::npos) << help;
  EXPECT_NE(help.find("chrome (chrome-site)"), std::string::npos) << help;
}

TEST(SetupCommand, DefaultsOfEachSubcommand) {
  expect_parse({"setup", "claude-code"},
               {{"no_hooks", false}, {"uninstall_hooks", false}, {"check", false}, {"refresh_existing", false},
                {"no_memory_md", false}, {"uninstall_memory_md", false}, {"with_subagents", false},
                {"no_subagents", false}, {"uninstall_subagents", false}, {"scope", "user"}});
  // `codex` has both `with_hooks` and `no_hooks`, and both start as false. Giving neither is thus
  // a third state, distinct from asking for hooks and from declining them; the same goes for the
  // two sub-agent flags.
  expect_parse({"setup", "codex"},
               {{"with_hooks", false}, {"no_hooks", false}, {"refresh_existing", false}, {"uninstall_hooks", false},
                {"with_subagents", false}, {"no_subagents", false}, {"uninstall_subagents", false},
                {"dry_run", false}, {"no_memory_md", false}, {"uninstall_memory_md", false}, {"scope", "user"}});
  expect_parse({"setup", "codebuddy"}, {{"no_memory_md", false}, {"uninstall_memory_md", false}, {"scope", "user"}});
  expect_parse({"setup", "opencode"}, {{"no_hooks", false}, {"uninstall_hooks", false}, {"no_memory_md", false},
                                       {"uninstall_memory_md", false}, {"scope", "user"}});
  expect_parse({"setup", "cursor"}, {{"no_skill", false}, {"uninstall_skill", false}, {"scope", "user"}});
  expect_parse({"setup", "gemini"}, {{"no_memory_md", false}, {"uninstall_memory_md", false}, {"scope", "user"}});
  expect_parse({"setup", "copilot"}, {{"scope", "user"}});
  expect_parse({"setup", "notion"}, {{"no_browser", false}});
  expect_parse({"setup", "obsidian"}, {{"vault", NONE}});
  expect_parse({"setup", "hermes"},
               {{"home_dir", NONE}, {"dry_run", false}, {"refresh_copies", false}, {"enable_plugin", false},
                {"with_memory_provider", false}, {"activate_memory_provider", false},
                {"replace_memory_provider", false}, {"json_output", false}});
  // The command to run has a usable default here, the bare name `pi`, while `home_dir` of `hermes`
  // above starts as none and so shows that nothing was chosen.
  expect_parse({"setup", "pi"}, {{"pi_command", "pi"}, {"uninstall", false}, {"dry_run", false}, {"json_output", false}});
  // None for `compaction` means that no choice was made. It can't be asked for by word: Refusals
  // shows that the text `none` is not among the accepted values.
  expect_parse({"setup", "deepseek-harness"}, {{"profile", "web"}, {"uninstall", false}, {"compaction", NONE},
                                               {"dry_run", false}, {"json_output", false}});
  expect_parse({"setup", "web-search"}, {{"provider", NONE}, {"url", NONE}, {"api_key", NONE}});
  // `setup openclaw` yields the twelve fields of `openclaw plugin setup`.
  expect_parse({"setup", "openclaw"},
               {{"flavor", "search"}, {"home_dir", NONE}, {"link", false}, {"openclaw_command", "openclaw"},
                {"config_path", NONE}, {"dry_run", false}, {"kavri_command", "kavri"},
                {"default_max_results", NONE}, {"search_mode", NONE}, {"extra_root", Value::List{}},
                {"json_output", false}, {"strict", false}});
}

// A sub-command writes only the destinations it declares.
TEST(SetupCommand, SubcommandsWriteOnlyTheirOwnFields) {
  // `copilot` declares a scope and none of the flags listed here. They must be absent, not false,
  // so code shared between sub-commands has to test for a field before it reads it.
  const argparse::Namespace copilot = parsed_ok({"setup", "copilot"});
  for (const char* dest : {"no_hooks", "no_memory_md", "dry_run", "json_output", "refresh_existing"})
    EXPECT_FALSE(copilot.contains(dest)) << dest << " in " << copilot.repr();
  // Parsed through the alias, so this also shows that `mac` brings no fields of its own beyond
  // those of `local`.
  const argparse::Namespace local = parsed_ok({"setup", "mac"});
  for (const char* dest : {"scope", "dry_run", "json_output", "provider"})
    EXPECT_FALSE(local.contains(dest)) << dest << " in " << local.repr();
}

TEST(SetupCommand, GivenValues) {
  // Several rows show how a value is changed or collected on its way in. The provider id is
  // trimmed, so " tavily " is stored as "tavily", but its case is not folded: "Tavily" is refused
  // below. A repeated `--extra-root` builds a list in the order typed. The 50 for
  // `--default-max-results` is stored as a number and is the highest one allowed.
  const std::vector<std::pair<std::vector<std::string>, Fields>> cases{
      {{"setup", "codex", "--refresh-existing", "--scope", "project"}, {{"refresh_existing", true}, {"scope", "project"}}},
      {{"setup", "claude-code", "--refresh-existing", "--check"}, {{"refresh_existing", true}, {"check", true}}},
      // Opposite flags are the handler's to judge.
      {{"setup", "claude-code", "--no-hooks", "--uninstall-hooks", "--with-subagents", "--no-subagents"},
       {{"no_hooks", true}, {"uninstall_hooks", true}, {"with_subagents", true}, {"no_subagents", true}}},
      {{"setup", "opencode", "--no-hooks"}, {{"no_hooks", true}, {"uninstall_hooks", false}}},
      {{"setup", "cursor", "--uninstall-skill", "--scope", "project"}, {{"uninstall_skill", true}, {"scope", "project"}}},
      {{"setup", "obsidian", "--vault", "/v"}, {{"vault", "/v"}}},
      {{"setup", "pi", "--pi-command", "/opt/pi", "--uninstall"}, {{"pi_command", "/opt/pi"}, {"uninstall", true}}},
      {{"setup", "deepseek-harness", "--compaction", "dsh", "--uninstall"}, {{"compaction", "dsh"}, {"uninstall", true}}},
      {{"setup", "deepseek-harness", "--profile", "p", "--compaction", "kavri"}, {{"profile", "p"}, {"compaction", "kavri"}}},
      {{"setup", "web-search", "--provider", " tavily ", "--api-key", "k"}, {{"provider", "tavily"}, {"api_key", "k"}}},
      {{"setup", "web-search", "--provider", "searxng", "--url", "http://127.0.0.1:8888"},
       {{"provider", "searxng"}, {"url", "http://127.0.0.1:8888"}}},
      {{"setup", "openclaw", "--flavor", "memory", "--extra-root", "a=/x", "--extra-root", "b=/y",
        "--default-max-results", "50"},
       {{"flavor", "memory"}, {"extra_root", Value::List{"a=/x", "b=/y"}}, {"default_max_results", 50}}},
      {{"setup", "hermes", "--json", "--home-dir", "/h"}, {{"json_output", true}, {"home_dir", "/h"}}},
      // A verbose flag before the sub-command survives it.
      {{"setup", "-v", "codex"}, {{"verbose", true}, {"setup_action", "codex"}}},
      {{"setup", "codex", "-v"}, {{"verbose", true}}},
  };
  for (const auto& [argv, fields] : cases) expect_parse(argv, fields);
}

TEST(SetupCommand, Refusals) {
  // The scope rows fail for two different reasons: `local` has no such option, so the option and
  // its value are both reported, while `codex` has it but does not know `global`. The last row
  // fixes the complete list of choices, aliases included, so adding or moving a sub-command
  // changes this message too.
  expect_refusals({
      {{"setup", "copilot", "--no-hooks"}, "unrecognized arguments: --no-hooks"},
      {{"setup", "cursor", "--no-memory-md"}, "unrecognized arguments: --no-memory-md"},
      {{"setup", "local", "--scope", "user"}, "unrecognized arguments: --scope user"},
      {{"setup", "codex", "--scope", "global"},
       "argument --scope: invalid choice: 'global' (choose from 'user', 'project')"},
      {{"setup", "deepseek-harness", "--compaction", "none"},
       "argument --compaction: invalid choice: 'none' (choose from 'kavri', 'dsh')"},
      {{"setup", "web-search", "--provider", "Tavily"},
       "argument --provider: must be a provider id such as searxng, tavily, serper or exa"},
      {{"setup", "openclaw", "--default-max-results", "51"},
       "argument --default-max-results: must be between 1 and 50, got 51"},
      {{"setup", "codex", "--reset-backend"}, "unrecognized arguments: --reset-backend"},
      {{"setup", "codex", "--refresh"}, "unrecognized arguments: --refresh"},  // never abbreviated
      {{"setup", "claude"},
       "argument setup_action: invalid choice: 'claude' (choose from 'local', 'mac', 'qmd', 'notion', 'chrome', "
       "'chrome-site', 'obsidian', 'vscode', 'agent', 'claude-code', 'codex', 'codebuddy', 'opencode', 'cursor', "
       "'gemini', 'copilot', 'hermes', 'pi', 'openclaw', 'deepseek-harness', 'web-search')"},
  });
}

TEST(SetupCommand, HelpTexts) {
  const std::string claude = help_of({"setup", "claude-code"});
  // The option is hidden, not gone: GivenValues parses it for `claude-code` and `codex`. Both
  // facts have to hold together, so removing the option to satisfy this check would break the
  // other test.
  EXPECT_EQ(claude.find("--refresh-existing"), std::string::npos) << claude;
  // The expected text is one line with single spaces, so these checks fix the wording of an
  // option's help and not where the help is wrapped.
  EXPECT_EQ(option_help(claude, "--scope"),
            "--scope {user,project} user \u2192 ~/.claude/CLAUDE.md + ~/.claude.json; project \u2192 ./CLAUDE.md + "
            "./.mcp.json");
  EXPECT_EQ(option_help(claude, "--check"),
            "--check Report-only drift check of installed steering (skill, CLAUDE.md block, hook event, retired "
            "skill); exit 1 on drift.");
  const std::string codex = help_of({"setup", "codex"});
  EXPECT_EQ(codex.find("--refresh-existing"), std::string::npos) << codex;
  EXPECT_EQ(option_help(codex, "--dry-run"), "--dry-run Preview without writing");

  const std::string cursor = help_of({"setup", "cursor"});
  // Here the option is listed but carries no explanation, so its entry is the bare flag. This is a
  // different case from the hidden option above, which must not show up in the help at all.
  EXPECT_EQ(option_help(cursor, "--uninstall-skill"), "--uninstall-skill") << cursor;
  // The same option differs between sub-commands: `claude-code` explains where each scope writes,
  // while `cursor` lists just the choices.
  EXPECT_EQ(option_help(cursor, "--scope"), "--scope {user,project}") << cursor;
  EXPECT_EQ(option_help(cursor, "--no-skill"),
            "--no-skill Skip writing .cursor/rules/kavri-search.mdc (Cursor has no memory-md file).");
  const std::string opencode = help_of({"setup", "opencode"});
  EXPECT_EQ(option_help(opencode, "--uninstall-hooks"), "--uninstall-hooks") << opencode;

  // A sub-command's description is its help line.
  EXPECT_NE(help_of({"setup", "vscode"}).find("\n\nInstall kavri extension into VS Code\n"), std::string::npos);
  const std::string setup = help_of({"setup"});
  EXPECT_NE(setup.find("\n\nSet up system dependencies and optional components\n"), std::string::npos) << setup;
  // Looks for one fragment and not the whole entry, so the rest of this help can be reworded as
  // long as the note on what is kept stays.
  EXPECT_NE(option_help(setup, "--reset-backend").find("(preserves KAVRI_NOINDEX_* and other keys)"), std::string::npos);
}

}  // namespace
