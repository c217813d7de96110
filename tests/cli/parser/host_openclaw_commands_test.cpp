// mcp, hermes, skill, mem-api and openclaw plugin as hosts and users type them: the
// stored fields and handlers, the refusals with their exact reasons, and the texts
// their help prints.
#include <gtest/gtest.h>

#include "command_table.h"

namespace {

using namespace kavri_test_cli;
using argparse::Namespace;
using argparse::Value;

// ---------------------------------------------------------------------------
// mcp and hermes

TEST(Mcp, InstallDefaultsTargetsAndInheritedHandler) {
  // toolset stays none when omitted, which keeps "not given" apart from an explicit choice. That
  // matters because the default profile depends on the target, as the --toolset help checked
  // further down says.
  expect_only_fields(
      {"mcp", "install"},
      {{"mcp_action", "install"}, {"target", "claude"}, {"scope", "user"}, {"toolset", Value()}, {"dry_run", false}});
  // The handler is the one named for the mcp group, although the command typed is its install
  // leaf.
  EXPECT_EQ(handler_name(parsed({"mcp", "install"})), "cmd_mcp");
  // Runs the full choice list through the parser with the other options moved off their defaults,
  // so a target missing from the declared choices fails here.
  for (const char* target : {"claude", "codebuddy", "codex", "opencode", "cursor", "gemini", "copilot"})
    expect_fields({"mcp", "install", "--target", target, "--scope", "project", "--toolset", "repo", "--dry-run"},
                  {{"target", target}, {"scope", "project"}, {"toolset", "repo"}, {"dry_run", true}});
  // The target list is particular to this command: openclaw is refused here but accepted by `skill
  // install`. A wrong verb is reported under the braces form of the verb list, since the
  // subcommand argument has no other name in the message.
  expect_reasons({
      {{"mcp", "install", "--target", "openclaw"},
       "argument --target: invalid choice: 'openclaw' (choose from 'claude', 'codebuddy', 'codex', 'opencode', "
       "'cursor', 'gemini', 'copilot')"},
      {{"mcp", "install", "--scope", "system"},
       "argument --scope: invalid choice: 'system' (choose from 'user', 'project')"},
      {{"mcp", "install", "--toolset", "all"},
       "argument --toolset: invalid choice: 'all' (choose from 'code', 'repo', 'agent')"},
      {{"mcp", "remove"}, "argument {install}: invalid choice: 'remove' (choose from 'install')"},
  });
}

TEST(Hermes, ToolAndCatalogStoreMachineOutput) {
  // machine_output is true although no option asked for it: the leaf itself marks the run. The
  // payload default "-" stands for standard input, as its help text says.
  expect_only_fields(
      {"hermes", "tool", "kavri_read"},
      {{"hermes_action", "tool"}, {"tool_name", "kavri_read"}, {"payload", "-"}, {"machine_output", true}});
  EXPECT_EQ(handler_name(parsed({"hermes", "tool", "kavri_read"})), "cmd_hermes");
  expect_fields({"hermes", "tool", "skill_search", "--payload", "req.json"}, {{"payload", "req.json"}});
  // catalog takes no input, so its record has no payload field at all, rather than one left at a
  // default.
  expect_only_fields({"hermes", "catalog"}, {{"hermes_action", "catalog"}, {"machine_output", true}});
  EXPECT_EQ(handler_name(parsed({"hermes", "catalog"})), "cmd_hermes");
  // The tool name is checked against a closed list at parse time, so an unknown tool is refused
  // before a handler is looked at. For catalog, the stray --payload is reported together with its
  // value "-".
  expect_reasons({
      {{"hermes", "tool", "kavri_ask"},
       "argument tool_name: invalid choice: 'kavri_ask' (choose from 'skill_search', 'kavri_search', "
       "'kavri_web_search', 'kavri_read')"},
      {{"hermes", "tool"}, "the following arguments are required: tool_name"},
      {{"hermes", "catalog", "--payload", "-"}, "unrecognized arguments: --payload -"},
  });
}

// ---------------------------------------------------------------------------
// skill

TEST(Skill, InstallExportRenderAndIndex) {
  // Unlike `mcp install`, this record has no scope or toolset field; typing --scope here is an
  // unrecognized argument, as the refusals below check.
  expect_only_fields({"skill", "install"}, {{"skill_action", "install"}, {"target", "claude"}, {"dry_run", false}});
  EXPECT_EQ(handler_name(parsed({"skill", "install"})), "cmd_skill");
  expect_fields({"skill", "install", "--target", "openclaw"}, {{"target", "openclaw"}});
  // export has a default file name, while render leaves output as none when no -o or --output is
  // given. Code that reads output must therefore handle none for render.
  expect_only_fields({"skill", "export"}, {{"skill_action", "export"}, {"output", "kavri-skill.zip"}});
  expect_fields({"skill", "export", "-o", "out.zip"}, {{"output", "out.zip"}});
  expect_only_fields({"skill", "render"},
                     {{"skill_action", "render"}, {"render_format", "claude"}, {"output", Value()}});
  // render keeps --format under render_format, whereas `skill search` keeps its own --format under
  // output_format. The two options share a spelling but not a field or a choice list.
  expect_fields({"skill", "render", "--format", "agents-md", "--output", "AGENTS.md"},
                {{"render_format", "agents-md"}, {"output", "AGENTS.md"}});
  // The index group adds a second level: skill_action holds "index" and skill_index_action holds
  // the verb. A handler needs both to know what was asked.
  expect_only_fields(
      {"skill", "index", "build"},
      {{"skill_action", "index"}, {"skill_index_action", "build"}, {"path", "."}, {"json_output", false}});
  // status is the index verb that takes both --strict and --json; build has no strict field, and
  // drop has neither.
  expect_only_fields({"skill", "index", "status", "lib", "--strict", "--json"}, {{"skill_action", "index"},
                                                                                 {"skill_index_action", "status"},
                                                                                 {"path", "lib"},
                                                                                 {"strict", true},
                                                                                 {"json_output", true}});
  // drop stores yes, so a confirmation given on the command line reaches the handler as a plain
  // flag.
  expect_only_fields({"skill", "index", "drop", "--yes"},
                     {{"skill_action", "index"}, {"skill_index_action", "drop"}, {"path", "."}, {"yes", true}});
  // Two levels below the group the stored handler is still the group's own, so cmd_skill has to
  // tell the index verbs apart by the action fields.
  EXPECT_EQ(handler_name(parsed({"skill", "index", "drop"})), "cmd_skill");
  // Options belong to the leaf that declares them, so an option known to one index verb is
  // unrecognized on its neighbour. "cursor" shows the same for choices: `mcp install` takes it,
  // `skill install` does not.
  expect_reasons({
      {{"skill", "install", "--target", "cursor"},
       "argument --target: invalid choice: 'cursor' (choose from 'claude', 'codebuddy', 'codex', 'openclaw', "
       "'agentskills')"},
      {{"skill", "install", "--scope", "user"}, "unrecognized arguments: --scope user"},
      {{"skill", "render", "--format", "md"},
       "argument --format: invalid choice: 'md' (choose from 'claude', 'agents-md', 'cursor-rule', 'gemini', 'raw')"},
      {{"skill", "index", "drop", "--json"}, "unrecognized arguments: --json"},
      {{"skill", "index", "build", "--strict"}, "unrecognized arguments: --strict"},
      {{"skill", "index", "verify"},
       "argument {build,status,drop}: invalid choice: 'verify' (choose from 'build', 'status', 'drop')"},
  });
}

// One expected record for both ways of reaching `skill search`, so the two cannot drift apart
// unseen. The byte limits are 256 * 1024 * 1024 = 268435456 in total and 2 * 1024 * 1024 = 2097152
// for one file. output_format, mode and deadline_ms start as none, which tells an omitted option
// from a typed one.
const Fields SKILL_SEARCH_DEFAULTS{{"skill_action", "search"}, {"query", "pdf"},
                                   {"roots", Value::List{}},   {"top_k", 10},
                                   {"output_format", Value()}, {"json_output", false},
                                   {"mode", Value()},          {"fields", "all"},
                                   {"index", "auto"},          {"include_invalid", false},
                                   {"follow_symlinks", false}, {"max_files", 10000},
                                   {"max_bytes", 268435456},   {"max_file_bytes", 2097152},
                                   {"deadline_ms", Value()},   {"strict", false},
                                   {"explain", false}};

TEST(Skill, SearchRoutedAndThroughTheSkillGroupGiveOneRecord) {
  // The shared record leaves out command and verbose, which the parse stores as well; they are
  // checked separately below.
  expect_only_fields({"skill", "search", "pdf"}, SKILL_SEARCH_DEFAULTS);
  Namespace routed = parsed({"skill", "search", "pdf"});
  EXPECT_EQ(handler_name(routed), "cmd_skill");
  EXPECT_EQ(routed.at("command"), Value("skill"));
  EXPECT_EQ(routed.at("verbose"), Value(false));
  // The root parser's plain dispatch, through the `skill` group, reaches the same fields.
  const auto root = full_tree();
  // The qualified call names the base class, so it bypasses virtual dispatch and any parse_args of
  // the derived parser. It starts from an empty Namespace, and no field can be carried over from
  // the routed parse.
  Namespace plain = root->argparse::ArgumentParser::parse_args({"skill", "search", "pdf"}, Namespace{});
  // This loop looks up the listed fields and compares their values, so an extra field on the plain
  // path would not be noticed here.
  for (const auto& [k, v] : SKILL_SEARCH_DEFAULTS) EXPECT_EQ(plain.at(k), v) << k;
  EXPECT_EQ(handler_name(plain), "cmd_skill");
  EXPECT_EQ(plain.at("verbose"), Value(false));

  // Intermixed: options between the query and the roots; -v after the command.
  expect_fields(
      {"skill", "search", "pdf", "--json", "a", "-m", "0", "b", "-v", "--max-files", "-5"},
      {{"roots", Value::List{"a", "b"}}, {"json_output", true}, {"top_k", 0}, {"max_files", -5}, {"verbose", true}});
  // Moves the remaining options off their defaults in a single parse, which also shows that they
  // can be combined. The limits are typed but not range-checked: max_bytes takes -1, and a
  // deadline of 0 is stored as 0, not turned back into none.
  expect_fields({"skill",
                 "search",
                 "q",
                 "--format",
                 "jsonl",
                 "--mode",
                 "ultra",
                 "--fields",
                 "body",
                 "--index",
                 "require",
                 "--deadline-ms",
                 "0",
                 "--max-bytes",
                 "-1",
                 "--max-file-bytes",
                 "7",
                 "--include-invalid",
                 "--follow-symlinks",
                 "--strict",
                 "--explain"},
                {{"output_format", "jsonl"},
                 {"mode", "ultra"},
                 {"fields", "body"},
                 {"index", "require"},
                 {"deadline_ms", 0},
                 {"max_bytes", -1},
                 {"max_file_bytes", 7},
                 {"include_invalid", true},
                 {"follow_symlinks", true},
                 {"strict", true},
                 {"explain", true}});
  // The missing query is reported by its display name QUERY, while the stored field is query. As
  // with the limits, -m is refused for text that is not an integer, but not for a number such as
  // 0.
  expect_reasons({
      {{"skill", "search"}, "the following arguments are required: QUERY"},
      {{"skill", "search", "q", "-m", "ten"}, "argument -m/--max-count: invalid int value: 'ten'"},
      {{"skill", "search", "q", "--format", "md"},
       "argument --format: invalid choice: 'md' (choose from 'text', 'json', 'jsonl')"},
      {{"skill", "search", "q", "--index", "on"},
       "argument --index: invalid choice: 'on' (choose from 'auto', 'off', 'require')"},
  });
}

TEST(Skill, HelpListsSubcommandsInAddOrderUnderTheVerbPlaceholder) {
  const std::string help = parse({"skill", "--help"}).out;
  // The text before the first blank line is the usage part, so cutting there keeps a match in the
  // listing below from satisfying the check. The braces put search before index; the listing rows,
  // checked next, put index before search.
  EXPECT_NE(help.substr(0, help.find("\n\n")).find("{install,export,render,search,index} ..."), std::string::npos)
      << help;
  // Each row must start after the previous one, so the loop proves order as well as presence. The
  // four leading spaces and the trailing space pick the listing rows and not the names inside the
  // braces, which are separated by commas.
  std::size_t last = 0;
  for (const char* verb : {"    install ", "    export ", "    render ", "    index ", "    search "}) {
    const std::size_t at = help.find(verb);
    // This has to come before the order check: npos is the largest size_t, so a missing row would
    // otherwise count as coming after the last one.
    ASSERT_NE(at, std::string::npos) << verb << help;
    EXPECT_GT(at, last) << verb;
    last = at;
  }
  // A row gives the parser's path, one argument and its help text, with std::nullopt where there
  // is no text to expect. The roots row shows that a positional is looked up by its field name,
  // not by the DIR that the usage prints.
  expect_helps({
      {{"skill", "install"}, "--target", std::nullopt},
      {{"skill", "search"}, "--max-files", std::nullopt},
      {{"skill", "search"}, "roots", "Directories to scan (default: current working directory)"},
      {{"skill", "search"},
       "--index",
       "Use a fresh `kavri skill index` under each root when present (auto, default), never (off), or fail unless "
       "every root has one (require)"},
      {{"skill", "render"}, "--format", "Output format (default: claude \u2014 full CLI SKILL.md)"},
      {{"skill", "index", "status"},
       "--strict",
       "Exit non-zero unless the index exists and is fresh (a partial index is served, but not fresh)"},
      {{"mcp", "install"}, "--target", std::nullopt},
      {{"mcp", "install"},
       "--toolset",
       "MCP tool profile. Defaults to agent; claude/codex default to code unless "
       "explicitly set."},
      {{"hermes", "tool"}, "--payload", "JSON payload path or '-' for stdin (default: -)"},
      {{"mem-api", "memory-status"}, "--payload", "JSON payload path or '-' for stdin (default: -)"},
  });
  // The brackets and dots show that roots may be left out or repeated, which matches its default
  // of an empty list.
  EXPECT_NE(parse({"skill", "search", "--help"}).out.find("[DIR ...]"), std::string::npos);
  // The line break inside the expected text is part of the check: the description has to break at
  // exactly this word.
  EXPECT_NE(parse({"skill", "index", "--help"})
                .out.find("Manage the opt-in Skill index (<DIR>/.kavri/skill-index.sqlite). A fresh index lets\n"
                          "`kavri skill search` nominate"),
            std::string::npos);
  EXPECT_NE(parse({"mcp", "install", "--help"})
                .out.find("kavri directly. The code/repo tool surface is semantic search only; agent may\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// mem-api

TEST(MemApi, EachVerbReadsAPayloadAsMachineOutput) {
  for (const char* verb : {"memory-search", "memory-record", "memory-status"}) {
    // The verb is used both as the word typed and as the value expected in mem_api_action, so the
    // stored action must be the literal command word.
    expect_only_fields({"mem-api", verb}, {{"mem_api_action", verb}, {"payload", "-"}, {"machine_output", true}});
    EXPECT_EQ(handler_name(parsed({"mem-api", verb})), "cmd_mem_api");
  }
  // The field holds the path as typed. Nothing here creates that file, so the parse has to succeed
  // without reading it.
  expect_fields({"mem-api", "memory-record", "--payload", "/tmp/p.json"}, {{"payload", "/tmp/p.json"}});
  // The verb list in the message must match in content and order; adding a verb changes both the
  // braces and the choices.
  expect_reasons({{{"mem-api", "memory-delete"},
                   "argument {memory-search,memory-record,memory-status}: invalid choice: 'memory-delete' (choose from "
                   "'memory-search', "
                   "'memory-record', 'memory-status')"}});
}

// The groups without a handler of their own print their help on standard error, status 2.
TEST(HostGroups, BareGroupsPrintTheirHelp) {
  // Both depths are covered: top-level groups and the nested `skill index` and `openclaw plugin`.
  // A nested group needs its own fallback, otherwise it would run or print what belongs to its
  // parent.
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"mcp"}, {"hermes"}, {"skill"}, {"mem-api"}, {"skill", "index"}, {"openclaw"}, {"openclaw", "plugin"}}) {
    const GroupRun r = run_stored_handler(argv);
    // The stored handler must end the run itself instead of returning to its caller, and the
    // status below is the one it ends with.
    EXPECT_FALSE(r.returned) << joined(argv);
    EXPECT_EQ(r.status, 2) << joined(argv);
    EXPECT_EQ(r.out, "") << joined(argv);
    // The whole of standard error is compared with the group's help, so an added error line or a
    // shortened usage text would fail.
    EXPECT_EQ(r.err, r.help) << joined(argv);
  }
}

// ---------------------------------------------------------------------------
// openclaw plugin

const Fields SETUP_DEFAULTS{{"flavor", "search"},
                            {"home_dir", Value()},
                            {"link", false},
                            {"openclaw_command", "openclaw"},
                            {"config_path", Value()},
                            {"dry_run", false},
                            {"kavri_command", "kavri"},
                            {"default_max_results", Value()},
                            {"search_mode", Value()},
                            {"extra_root", Value::List{}},
                            {"json_output", false},
                            {"strict", false}};

// Builds the expected record of one plugin leaf: the two action fields, then the shared default of
// each named field. leaf("path", {"flavor"}) gives openclaw_action "plugin",
// openclaw_plugin_action "path" and flavor "search". A name absent from SETUP_DEFAULTS adds
// nothing and raises no error here, so a misspelt one shows up only when the record is compared.
Fields leaf(const std::string& name, const std::vector<std::string>& dests) {
  Fields out{{"openclaw_action", "plugin"}, {"openclaw_plugin_action", name}};
  for (const std::string& d : dests)
    for (const auto& [k, v] : SETUP_DEFAULTS)
      if (k == d) out.emplace_back(k, v);
  return out;
}

TEST(OpenclawPlugin, EachLeafStoresOnlyWhatItDeclares) {
  // setup names all twelve shared fields and the other leaves a subset, so a field that moves
  // between leaves has to be moved in this table too.
  const std::vector<std::pair<std::string, std::vector<std::string>>> leaves{
      {"path", {"flavor"}},
      {"install", {"flavor", "home_dir", "config_path", "dry_run", "link"}},
      {"config", {"flavor", "kavri_command", "default_max_results", "search_mode", "extra_root"}},
      {"activate",
       {"flavor", "openclaw_command", "config_path", "dry_run", "kavri_command", "default_max_results", "search_mode",
        "extra_root"}},
      {"doctor", {"flavor", "openclaw_command", "config_path", "home_dir", "kavri_command", "json_output", "strict"}},
      {"setup",
       {"flavor", "home_dir", "link", "openclaw_command", "config_path", "dry_run", "kavri_command",
        "default_max_results", "search_mode", "extra_root", "json_output", "strict"}},
  };
  for (const auto& [name, dests] : leaves) {
    // Taking the values from one table also requires a field to have the same default on every
    // leaf that declares it.
    expect_only_fields({"openclaw", "plugin", name}, leaf(name, dests));
    EXPECT_EQ(handler_name(parsed({"openclaw", "plugin", name})), "cmd_openclaw") << name;
  }
  expect_fields(
      {"openclaw", "plugin", "install", "--flavor", "memory", "--link"},
      {{"flavor", "memory"}, {"link", true}, {"home_dir", Value()}, {"config_path", Value()}, {"dry_run", false}});
  // A repeated --extra-root appends in the order typed. "x==y" is kept whole, so splitting into id
  // and path is not done by the parser. Note the field names: --command fills kavri_command, and
  // --openclaw-command fills openclaw_command.
  expect_fields({"openclaw",
                 "plugin",
                 "setup",
                 "--extra-root",
                 "docs=/srv/docs",
                 "--extra-root",
                 "x==y",
                 "--default-max-results",
                 "1",
                 "--search-mode",
                 "ultra",
                 "--command",
                 "/opt/kavri",
                 "--json",
                 "--strict",
                 "--home-dir",
                 "/h",
                 "--config-path",
                 "/c.json",
                 "--openclaw-command",
                 "oc",
                 "--dry-run"},
                {{"extra_root", Value::List{"docs=/srv/docs", "x==y"}},
                 {"default_max_results", 1},
                 {"search_mode", "ultra"},
                 {"kavri_command", "/opt/kavri"},
                 {"json_output", true},
                 {"strict", true},
                 {"home_dir", "/h"},
                 {"config_path", "/c.json"},
                 {"openclaw_command", "oc"},
                 {"dry_run", true}});
  // 50 is the upper end of the accepted range and the 1 used just above is the lower end; the
  // refusals below take 0 and 51, one step outside on either side.
  expect_fields({"openclaw", "plugin", "config", "--default-max-results", "50"}, {{"default_max_results", 50}});
}

TEST(OpenclawPlugin, Refusals) {
  // The numeric option has two different refusals: text that is no integer names the type,
  // int[1..50], while an integer outside the range gets the bounds and the value it had. The range
  // cases use config and activate, and the type case uses setup, so the same check has to be
  // present on all three leaves.
  expect_reasons({
      {{"openclaw", "plugin", "path", "--home-dir", "/h"}, "unrecognized arguments: --home-dir /h"},
      {{"openclaw", "plugin", "config", "--json"}, "unrecognized arguments: --json"},
      {{"openclaw", "plugin", "install", "--command", "k"}, "unrecognized arguments: --command k"},
      {{"openclaw", "plugin", "config", "--default-max-results", "0"},
       "argument --default-max-results: must be between 1 and 50, got 0"},
      {{"openclaw", "plugin", "activate", "--default-max-results", "51"},
       "argument --default-max-results: must be between 1 and 50, got 51"},
      {{"openclaw", "plugin", "setup", "--default-max-results", "six"},
       "argument --default-max-results: invalid int[1..50] value: 'six'"},
      {{"openclaw", "plugin", "setup", "--flavor", "both"},
       "argument --flavor: invalid choice: 'both' (choose from 'memory', 'search')"},
      {{"openclaw", "plugin", "activate", "--search-mode", "deep"},
       "argument --search-mode: invalid choice: 'deep' (choose from 'fast', 'normal', 'ultra')"},
      {{"openclaw", "plugin", "remove"},
       "argument {path,install,config,activate,doctor,setup}: invalid choice: 'remove' (choose from 'path', 'install', "
       "'config', "
       "'activate', 'doctor', 'setup')"},
      {{"openclaw", "config"}, "argument {plugin}: invalid choice: 'config' (choose from 'plugin')"},
  });
}

TEST(OpenclawPlugin, HelpTextsOfTheSharedSetAndTheLeaves) {
  // The same option may carry different words on different leaves. --config-path speaks of
  // install, activation and doctor on setup, but only of the install target on install. Merging
  // the declarations into one shared text would break these rows.
  expect_helps({
      {{"openclaw", "plugin", "setup"},
       "--flavor",
       "Plugin flavor: search is additive; memory replaces OpenClaw memory-core (default: search)"},
      {{"openclaw", "plugin", "setup"},
       "--config-path",
       "Override OPENCLAW_CONFIG_PATH for install, activation, and doctor"},
      {{"openclaw", "plugin", "setup"}, "--dry-run", "Preview install and validate activation without writing changes"},
      {{"openclaw", "plugin", "setup"}, "--strict", "Exit non-zero when the final doctor check is not ready"},
      {{"openclaw", "plugin", "path"}, "--flavor", std::nullopt},
      {{"openclaw", "plugin", "doctor"}, "--flavor", std::nullopt},
      {{"openclaw", "plugin", "install"}, "--home-dir", "Override HOME for OpenClaw install target"},
      {{"openclaw", "plugin", "install"}, "--config-path", "Override OPENCLAW_CONFIG_PATH for install target"},
      {{"openclaw", "plugin", "install"}, "--dry-run", "Preview without writing"},
      {{"openclaw", "plugin", "activate"}, "--config-path", "Override OPENCLAW_CONFIG_PATH for this activation"},
      {{"openclaw", "plugin", "activate"}, "--dry-run", "Validate the config patch without writing OpenClaw config"},
      {{"openclaw", "plugin", "activate"}, "--command", "kavri command or absolute path"},
      {{"openclaw", "plugin", "doctor"}, "--config-path", "Override OPENCLAW_CONFIG_PATH for this doctor run"},
      {{"openclaw", "plugin", "doctor"}, "--home-dir", "Override HOME when checking ~/.openclaw/extensions"},
      {{"openclaw", "plugin", "doctor"}, "--command", "Expected kavri command or absolute path"},
      {{"openclaw", "plugin", "doctor"}, "--strict", "Exit non-zero when doctor finds the integration not ready"},
      {{"openclaw", "plugin", "doctor"}, "--json", "JSON output"},
      {{"openclaw", "plugin", "config"}, "--extra-root", "Additional root in id=path form; repeat as needed"},
  });
  EXPECT_NE(parse({"openclaw", "plugin", "config", "--help"}).out.find("[--extra-root ID=PATH]"), std::string::npos);
  const std::string plugin_help = parse({"openclaw", "plugin", "--help"}).out;
  // As for the skill group, only the usage part before the first blank line is searched.
  EXPECT_NE(plugin_help.substr(0, plugin_help.find("\n\n")).find("{path,install,config,activate,doctor,setup} ..."),
            std::string::npos)
      << plugin_help;

  // The shared set on a parser of its own is the setup leaf's option list.
  argparse::ArgumentParser standalone(argparse::ParserOptions{.prog = "x"});
  // Applies the shared options to a bare parser outside the command tree, so its list shows what
  // the function adds by itself.
  parser::add_openclaw_setup_args(standalone);
  // Both lists hold the first spelling of each option. Positionals are filtered out before front()
  // is called, since they have no option strings to take a first one from.
  std::vector<std::string> own, leaf_options;
  for (const argparse::Action* a : standalone.actions())
    if (!a->is_positional() && a->kind != argparse::ActionKind::help) own.push_back(a->option_strings.front());
  // The tree must be held in a variable: the loop below reads actions through plain pointers into
  // it, and a temporary could be gone while they are still in use.
  const auto root = full_tree();
  // verbose is skipped on this side only, because the leaf in the full tree has it in addition to
  // the shared set, and help is skipped on both sides.
  for (const argparse::Action* a : parser_at(*root, {"openclaw", "plugin", "setup"})->actions())
    if (!a->is_positional() && a->kind != argparse::ActionKind::help && a->dest != "verbose")
      leaf_options.push_back(a->option_strings.front());
  // Comparing the vectors checks order as well as names, so an option declared at a different
  // place in the setup leaf fails even when the sets agree.
  EXPECT_EQ(own, leaf_options);
  // The fixed count catches a change that drops an option from both sides at once, or leaves both
  // lists empty. It equals the number of entries in SETUP_DEFAULTS.
  EXPECT_EQ(own.size(), 12u);
}

}  // namespace
