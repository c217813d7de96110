// The internal source noun (`source` with `list` and the `plugin` verbs) and the
// project registry command (`project add|list|remove`).
#include <string>
#include <vector>

#include "kavri/cli/parser/parser.h"

namespace kavri::cli::parser {

namespace {

using argparse::ActionKind;
using argparse::Value;

// Descriptions that place their own line breaks need this formatter; the default one refills the
// text into a paragraph. The parsers below with plain one-paragraph descriptions leave it out.
argparse::FormatterFactory raw_layout() { return argparse::formatter_of<argparse::RawDescriptionHelpFormatter>(); }

// The explicit destination replaces the name the option would give, so handlers must read
// json_output and not json.
void add_json_flag(argparse::ArgumentParser& p) {
  p.add_argument({"--json"}, {.action = ActionKind::store_true, .help = "JSON output", .dest = "json_output"});
}

// The qualification queries and the filters they run with, shared by the plugin
// verbs that run the install gate. Each parser's --filter list starts empty.
void add_gate_options(argparse::ArgumentParser& p, const std::string& queries_help) {
  // The option is not marked required, and its text is neither split nor counted here. A missing
  // --queries reaches the handler as empty text, so the 3-to-5 rule has to be enforced where the
  // gate runs.
  p.add_argument({"--queries"}, {.default_value = Value(""), .help = queries_help});
  // Each use adds one raw text to the list: --filter a=1 --filter b=2 arrives as "a=1" and "b=2"
  // under internal_filters. The parser does not check for the equals sign.
  p.add_argument({"--filter"}, {.action = ActionKind::append,
                                .default_value = Value(Value::List{}),
                                .help = "Source filter the qualification queries run with; repeat as needed",
                                .metavar = "KEY=VALUE",
                                .dest = "internal_filters"});
  // This has no default and a destination of its own, so it stays none when absent. It can be
  // given together with --filter; nothing here merges the two.
  p.add_argument({"--filters-json"}, {.help = "Source filters for the qualification queries as a JSON object",
                                      .dest = "internal_filters_json"});
}

// Shared by install and update. The test verb passes its own wording, because there the gate is an
// extra that the user may leave out.
const std::string REQUIRED_QUERIES_HELP =
    "Required qualification: 3-5 distinct comma-separated search terms the plugin must answer";

// All four verbs store the same handler value. It tells them apart by the source_action
// destination, so renaming a verb here also changes the text the handler has to compare.
void add_plugin_verbs(argparse::SubParsersAction& verbs, const common::Handler& handler) {
  const Value func = common::handler_value(handler);

  argparse::ArgumentParser& test = verbs.add_parser(
      "test", {.help = "Validate a plugin file without installing it",
               .description = "Load a plugin `.py`, check the descriptor it declares, and run one smoke query.\n"
                              "Pass --queries to additionally run the 3-to-5-query gate that `install` requires,\n"
                              "so you can see the verdict before installing anything.",
               .formatter_class = raw_layout()});
  test.add_argument({"path"}, {.help = "Path to plugin .py file"});
  test.add_argument({"--query"},
                    {.default_value = Value("test"), .help = "Smoke-test query used for plugin search() (default: test)"});
  // A plain count: the smoke query is not held to the search commands' bounds.
  test.add_argument({"-m", "--max-count"},
                    {.default_value = Value(3), .type = argparse::int_type(), .help = "Max smoke results", .dest = "top_k"});
  // Two spellings of one switch; handlers look at metadata_only whichever was typed.
  test.add_argument({"--metadata-only", "--skip-search"},
                    {.action = ActionKind::store_true,
                     .help = "Validate describe() metadata without running search() or fetch()",
                     .dest = "metadata_only"});
  add_gate_options(test, "Run the install qualification gate: 3-5 distinct comma-separated search terms");
  add_json_flag(test);
  // The leaf has to store func itself. finalize_command_tree gives the source and plugin groups a
  // func that answers with the group's help, and the value set here takes its place once a verb is
  // chosen.
  test.set_defaults({{"func", func}});

  argparse::ArgumentParser& install = verbs.add_parser(
      "install",
      {.help = "Install a plugin after it answers your own queries",
       .description = "Copy a plugin into your user plugin directory. Installation is gated: the plugin\n"
                      "must answer 3 to 5 distinct search terms you supply, so a source that compiles but\n"
                      "returns nothing never becomes installed.",
       .formatter_class = raw_layout()});
  install.add_argument({"path"}, {.help = "Path to plugin .py file"});
  // Off unless given, and offered by install alone, so the handler should not expect the replace
  // destination to be there for the other verbs.
  install.add_argument({"--replace"}, {.action = ActionKind::store_true,
                                       .help = "Replace an existing user plugin with the same source_id"});
  add_gate_options(install, REQUIRED_QUERIES_HELP);
  add_json_flag(install);
  install.set_defaults({{"func", func}});

  // No --replace: an update replaces by definition.
  argparse::ArgumentParser& update = verbs.add_parser(
      "update", {.help = "Replace an installed plugin, re-running its gate",
                 .description = "Replace an installed plugin with a new file. The same 3-to-5-query gate as install "
                                "applies."});
  update.add_argument({"path"}, {.help = "Path to replacement plugin .py file"});
  add_gate_options(update, REQUIRED_QUERIES_HELP);
  add_json_flag(update);
  update.set_defaults({{"func", func}});

  argparse::ArgumentParser& remove = verbs.add_parser(
      "remove", {.help = "Remove an installed plugin",
                 .description = "Archive and unregister an installed plugin. --confirm must repeat the source id, so "
                                "a mistyped id removes nothing."});
  remove.add_argument({"source_id"}, {.help = "Plugin source_id to remove"});
  // The parser does not compare this with source_id, so the handler must. A missing --confirm
  // arrives as empty text, which cannot equal a non-empty id, and so counts as not confirmed.
  remove.add_argument({"--confirm"},
                      {.default_value = Value(""), .help = "Required confirmation text; must equal source_id"});
  add_json_flag(remove);
  remove.set_defaults({{"func", func}});
}

}  // namespace

// The `cmd` and `site` kinds are added to the same verb set by the command-source and
// website-source modules' own builders once those land; the verb list, its metavar
// included, names only the kinds that can run.
argparse::ArgumentParser& add_source_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  // The two equal strings are separate arguments: project passes "operate" as the second one, and
  // help passes "self".
  argparse::ArgumentParser& p = catalog::register_command(
      subparsers, "source", "source",
      {.help = "List, install, and manage internal search sources",
       .description = "One noun for every internal search source `kavri isearch` can query.\n"
                      "`list` spans all kinds; the kind nouns own the authoring workflows:\n"
                      "\n"
                      "  plugin   a single-file Python adapter\n"
                      "  cmd      any CLI that can print JSONL hits\n"
                      "  site     a website search API authored from a browser session",
       .formatter_class = raw_layout()});
  // finalize_command_tree reads the required mark, clears it and stores a func that prints this
  // parser's help with EXIT_BAD_ARGS, so a bare "kavri source" gets the help rather than a parse
  // error. No metavar is given yet because the children do not exist; it is filled in at the end.
  argparse::SubParsersAction& kinds =
      p.add_subparsers({.dest = "source_action", .required = true, .parser_class = parser_class()});

  argparse::ArgumentParser& list = kinds.add_parser(
      "list", {.help = "List every discoverable internal search source",
               .description = "List every source `kavri isearch -s <id>` can reach, across all three kinds:\n"
                              "built-in and installed plugins, persisted command bridges, and saved website\n"
                              "sources. `--kind` narrows to one.",
               .formatter_class = raw_layout()});
  // These values filter what is listed and are independent of the nouns registered below: cmd and
  // site are accepted although neither has a verb set here. Without the option the value stays
  // none, which stands for every kind.
  list.add_argument({"--kind"}, {.choices = std::vector<Value>{"plugin", "cmd", "site"},
                                 .help = "Only list sources of one kind (default: every kind)"});
  add_json_flag(list);
  // No exclusive group ties this to --json, so both flags can arrive set and the handler has to
  // decide which output wins.
  list.add_argument({"--session-hook"},
                    {.action = ActionKind::store_true,
                     .help = "Print the agent catalog as a SessionStart hook payload (Claude Code / Codex); empty "
                             "when none",
                     .dest = "session_hook"});
  list.set_defaults({{"func", common::handler_value(handler)}});

  // The verb overwrites "plugin" in the shared destination, so the handler sees the leaf.
  argparse::ArgumentParser& plugin = kinds.add_parser(
      "plugin", {.help = "Single-file Python adapter sources",
                 .description = "Validate, install, update, and remove single-file Python plugin sources."});
  // For "kavri source plugin install p.py" the destination first holds "plugin" and ends as
  // "install". The metavar is written by hand, so a verb added to or dropped from add_plugin_verbs
  // must be changed here too.
  argparse::SubParsersAction& verbs =
      plugin.add_subparsers({.dest = "source_action",
                             .required = true,
                             .metavar = "{test,install,update,remove}",
                             .parser_class = parser_class()});
  add_plugin_verbs(verbs, handler);

  std::string metavar;
  // The first name brings the opening brace and later ones a comma, so list and plugin give
  // "{list,plugin}". The loop relies on at least one child; with none, the result would be a lone
  // closing brace.
  for (const auto& [name, child] : kinds.name_map()) metavar += (metavar.empty() ? "{" : ",") + name;
  // This must follow the last add_parser on kinds. A kind registered after this point would run
  // but would not show in the usage text.
  kinds.metavar = metavar + "}";
  return p;
}

// One handler serves the three verbs and reads project_action to see which was typed. As with
// source, a missing verb ends in the group's help once the tree is finalized.
argparse::ArgumentParser& add_project_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  argparse::ArgumentParser& p =
      catalog::register_command(subparsers, "project", "operate", {.help = "Manage registered projects"});
  argparse::SubParsersAction& verbs = p.add_subparsers(
      {.dest = "project_action", .required = true, .metavar = "{add,list,remove}", .parser_class = parser_class()});
  const Value func = common::handler_value(handler);

  argparse::ArgumentParser& add = verbs.add_parser(
      "add", {.help = "Register a directory so it is prepared automatically",
              .description = "Register a directory as a project. A running `kavri serve` (or `kavri watch`) prepares "
                             "it right away, again when its documents change, and nightly. Projects can be searched "
                             "by name with `kavri search -p <name>` or all at once with `--all`."});
  // The path is stored as typed. The parser neither makes it absolute nor checks that it names a
  // directory, so both are left to the handler.
  add.add_argument({"path"}, {.help = "Directory to register"});
  add_json_flag(add);
  add.set_defaults({{"func", func}});

  argparse::ArgumentParser& list = verbs.add_parser(
      "list", {.help = "List registered projects",
               .description = "List every registered project with its name, path, and preparation mode."});
  add_json_flag(list);
  list.set_defaults({{"func", func}});

  argparse::ArgumentParser& remove = verbs.add_parser(
      "remove", {.help = "Unregister a project",
                 .description = "Unregister a project so it stops being prepared automatically. Files and any "
                                "already-generated artifacts stay on disk \u2014 use `kavri clean` to remove those."});
  // Removal goes by directory, as add does, and not by the project name that search takes with -p.
  remove.add_argument({"path"}, {.help = "Directory to remove"});
  add_json_flag(remove);
  remove.set_defaults({{"func", func}});
  return p;
}

}  // namespace kavri::cli::parser
