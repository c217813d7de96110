/*
 * Declares the command-line grammar for managing a directory's Skill index and touches no index
 * itself. One call hangs an intermediate parser on the caller's sub-command set, then gives it
 * three leaf parsers that share helpers for the directory argument and the JSON flag. Each leaf
 * also receives the same stored defaults, so whichever action is parsed, control reaches the
 * handler passed in. The chosen action's name travels in the parsed record.
 */
#include "kavri/cli/skill_index/skill_index.h"

#include <string>
#include <utility>
#include <vector>

#include "kavri/cli/parser/parser.h"

namespace kavri::cli::skill_index {

namespace {

namespace argparse = rt::argparse;
using argparse::ActionKind;
using argparse::Value;

// The '?' count makes the directory optional, so a command without it yields "." instead of a
// usage error.
void add_dir(argparse::ArgumentParser& p) {
  p.add_argument({"path"}, {.nargs = argparse::Nargs('?'),
                            .default_value = Value("."),
                            .help = "Skill directory (default: .)",
                            .metavar = "DIR"});
}

// Build and status call this but drop does not, so a record parsed by drop gets no json_output
// from here.
void add_json(argparse::ArgumentParser& p) {
  p.add_argument({"--json"}, {.action = ActionKind::store_true, .help = "JSON output", .dest = "json_output"});
}

}  // namespace

void add_skill_index_parser(argparse::SubParsersAction& skill_subs, const common::Handler& cmd_skill) {
  // The raw description formatter keeps the line breaks written into the text below.
  argparse::ArgumentParser& index = skill_subs.add_parser(
      "index",
      {.help = "Build, inspect or drop the optional Skill index of a directory",
       .description = "Manage the opt-in Skill index (<DIR>/.kavri/skill-index.sqlite). A fresh index lets\n"
                      "`kavri skill search` nominate manifests by whole-query BM25 over the original name,\n"
                      "aliases, description and body, and carry that order into fusion. Building runs no model.\n"
                      "See docs/SKILL_SEARCH_DESIGN.md.",
       .formatter_class = argparse::formatter_of<argparse::RawDescriptionHelpFormatter>()});
  // Because an action is required, a bare `index` is a usage error and never reaches the handler
  // without skill_index_action.
  argparse::SubParsersAction& actions = index.add_subparsers({.dest = "skill_index_action",
                                                              .required = true,
                                                              .metavar = "{build,status,drop}",
                                                              .parser_class = parser::parser_class()});
  // One list serves all three leaves, which keeps their dispatch identical. For `index status`,
  // the record holds this func, skill_action "index" and skill_index_action "status".
  const std::vector<std::pair<std::string, Value>> defaults{{"func", common::handler_value(cmd_skill)},
                                                            {"skill_action", Value("index")}};

  argparse::ArgumentParser& build = actions.add_parser(
      "build", {.help = "Build or rebuild the index for a Skill directory",
                .description = "Index every SKILL.md ripgrep would search under DIR (owner ignores, no builtin "
                               "directory excludes). Uses the original card and body; no generated fields."});
  add_dir(build);
  add_json(build);
  build.set_defaults(defaults);

  argparse::ArgumentParser& status =
      actions.add_parser("status", {.help = "Show whether the index exists, what it holds and whether it is fresh"});
  add_dir(status);
  // Declared on this leaf alone, so code that reads strict must first know that the action is
  // status.
  status.add_argument({"--strict"}, {.action = ActionKind::store_true,
                                     .help = "Exit non-zero unless the index exists and is fresh (a partial index is "
                                             "served, but not fresh)"});
  add_json(status);
  status.set_defaults(defaults);

  argparse::ArgumentParser& drop =
      actions.add_parser("drop", {.help = "Delete the index of a Skill directory (dry run without --yes)"});
  add_dir(drop);
  // The flag is false unless given, which makes the dry run the default outcome.
  drop.add_argument({"--yes"}, {.action = ActionKind::store_true, .help = "Actually delete the index file"});
  drop.set_defaults(defaults);
}

}  // namespace kavri::cli::skill_index
