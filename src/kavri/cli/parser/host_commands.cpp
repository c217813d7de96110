// The host integration commands: `mcp` (the MCP server entry of a coding tool),
// `hermes` (the Hermes plugin's tool back end), `skill` (install, export, render,
// search and index the agent skill) and `mem-api` (the memory JSON API the
// management server calls with its request on standard input).
#include <string>
#include <utility>

#include "kavri/cli/parser/declaration_helpers.h"
#include "kavri/cli/parser/parser.h"
#include "kavri/cli/skill_index/skill_index.h"

namespace kavri::cli::parser {

namespace {

using argparse::ActionKind;
using argparse::Nargs;
using argparse::Value;
using declare::choices;
using declare::raw_layout;

// The back ends of hosts report a failure as one JSON error object.
Value machine_output() { return Value(true); }

// Declares `skill search` under the given selector and returns its parser, because
// add_skill_parser keeps a pointer to it. The limits and the rules linking options are only
// described in the help here; the values are passed on as typed.
argparse::ArgumentParser& add_skill_search(argparse::SubParsersAction& skills, const common::Handler& handler) {
  argparse::ArgumentParser& p = skills.add_parser(
      "search", {.help = "Find Agent Skills in directories you name",
                 .description = "Search for Agent Skills inside directories you pass explicitly. It never scans\n"
                                "anything you did not name, so a skill library stays opt-in.",
                 .formatter_class = raw_layout()});
  p.add_argument({"query"}, {.help = "Skill capability or name to find", .metavar = "QUERY"});
  // Takes all words after the query: `skill search pdf a b` gives query `pdf` and roots `a` and
  // `b`. With none typed the record holds an empty list, not the current directory, so the
  // fallback the help promises is up to the handler.
  p.add_argument({"roots"}, {.nargs = Nargs('*'),
                             .default_value = Value(Value::List{}),
                             .help = "Directories to scan (default: current working directory)",
                             .metavar = "DIR"});
  // Plain integers: the result limit and the budgets' positivity are the handler's.
  p.add_argument({"-m", "--max-count"}, {.default_value = Value(10),
                                         .type = argparse::int_type(),
                                         .help = "Maximum results (default: 10)",
                                         .metavar = "N",
                                         .dest = "top_k"});
  // Has no default, so an omitted `--format` stays none and can be told from a typed `text`.
  // `--json` sets a separate key, and this declaration does not turn down the two together; the
  // handler has to settle which one wins.
  p.add_argument({"--format"}, {.choices = choices({"text", "json", "jsonl"}),
                                .help = "Output format (default: text)",
                                .dest = "output_format"});
  p.add_argument(
      {"--json"},
      {.action = ActionKind::store_true, .help = "Alias for --format json (one document)", .dest = "json_output"});
  // The help names `fast` as the default, but the record holds none when the option is omitted, so
  // the handler supplies it. The names are literals here, not the common mode list, and have to be
  // kept in step by hand.
  p.add_argument({"--mode"},
                 {.choices = choices({"fast", "normal", "ultra"}), .help = "Retrieval mode (default: fast)"});
  p.add_argument({"--fields"}, {.default_value = Value("all"),
                                .choices = choices({"all", "name", "metadata", "body"}),
                                .help = "Fields used for retrieval; non-all values are evaluation ablations (default: "
                                        "all)"});
  // Three states rather than a flag: `auto` tolerates a root without an index, `require` turns
  // that same case into a failure, and `off` ignores an index that exists.
  p.add_argument({"--index"}, {.default_value = Value("auto"),
                               .choices = choices({"auto", "off", "require"}),
                               .help = "Use a fresh `kavri skill index` under each root when present (auto, default), "
                                       "never (off), or fail unless every root has one (require)"});
  p.add_argument({"--include-invalid"}, {.action = ActionKind::store_true,
                                         .help = "Include invalid manifests as unverified results",
                                         .dest = "include_invalid"});
  p.add_argument({"--follow-symlinks"}, {.action = ActionKind::store_true,
                                         .help = "Follow links that remain inside an explicitly selected root",
                                         .dest = "follow_symlinks"});
  p.add_argument({"--max-files"},
                 {.default_value = Value(10000), .type = argparse::int_type(), .metavar = "N", .dest = "max_files"});
  // The default is 256 MiB, 128 times the 2 MiB (2097152) default of `--max-file-bytes` below.
  // When changing one, keep the total at or above the per-file limit.
  p.add_argument(
      {"--max-bytes"},
      {.default_value = Value(268435456), .type = argparse::int_type(), .metavar = "N", .dest = "max_bytes"});
  p.add_argument(
      {"--max-file-bytes"},
      {.default_value = Value(2097152), .type = argparse::int_type(), .metavar = "N", .dest = "max_file_bytes"});
  // None stands for no deadline. A typed 0 arrives as the number 0, so the handler must test for
  // none and not for a false value.
  p.add_argument({"--deadline-ms"},
                 {.type = argparse::int_type(),
                  .help = "Total work budget in milliseconds (default: unbounded, like kavri search)",
                  .metavar = "N",
                  .dest = "deadline_ms"});
  p.add_argument({"--strict"},
                 {.action = ActionKind::store_true, .help = "Fail on any skipped, truncated, or invalid manifest"});
  // The need for JSON output is stated in the help only; the parser accepts `--explain` with any
  // format.
  p.add_argument({"--explain"},
                 {.action = ActionKind::store_true, .help = "Add deterministic diagnostics (requires --format json)"});
  // The routing parses a `skill search` list with this parser alone, so it carries
  // its handler and action itself.
  p.set_defaults({{"func", common::handler_value(handler)}, {"skill_action", Value("search")}});
  return p;
}

}  // namespace

// Shared by the `hermes tool` action and the `mem-api` verbs, so both take their request the same
// way. The record holds just the path text or `-`; opening the file or reading standard input is
// left to the handler.
void add_payload_arg(argparse::ArgumentParser& p) {
  p.add_argument({"--payload"},
                 {.default_value = Value("-"), .help = "JSON payload path or '-' for stdin (default: -)"});
}

// `install` is the one action under `mcp`. The handler is stored on the outer parser, and since
// `install` sets no `func` of its own, the outer one remains in the record after the sub-parser
// has run.
argparse::ArgumentParser& add_mcp_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  argparse::ArgumentParser& p =
      catalog::register_command(subparsers, "mcp", "setup", {.help = "Install kavri-mcp server to AI coding tools"});
  // A bare `kavri mcp` is a parse error because the action is required. The chosen name lands in
  // `mcp_action`, and the metavar is plain text that must be extended by hand when an action is
  // added.
  argparse::SubParsersAction& actions = p.add_subparsers(
      {.dest = "mcp_action", .required = true, .metavar = "{install}", .parser_class = parser_class()});
  argparse::ArgumentParser& install = actions.add_parser(
      "install", {.help = "Register kavri as an MCP server in a coding tool",
                  .description = "Write the kavri MCP server entry into a coding tool's config so its agent can call\n"
                                 "kavri directly. The code/repo tool surface is semantic search only; agent may\n"
                                 "add configured web search and the internal-source isearch tool.",
                  .formatter_class = raw_layout()});
  // The target names differ from those of `skill install` further down: `cursor` is valid here and
  // `openclaw` only there, so the two lists cannot be merged into one.
  install.add_argument(
      {"--target"}, {.default_value = Value("claude"),
                     .choices = choices({"claude", "codebuddy", "codex", "opencode", "cursor", "gemini", "copilot"})});
  install.add_argument(
      {"--scope"},
      {.default_value = Value("user"),
       .choices = choices({"user", "project"}),
       .help = "user (global config) or project (per-repo config). Each target honors its native project-scope path "
               "\u2014 .mcp.json for claude/codebuddy, .codex/config.toml for codex, opencode.json for opencode, "
               ".cursor/mcp.json for cursor, .gemini/settings.json for gemini, .mcp.json for copilot."});
  // None leaves the profile to the installer of the chosen tool.
  install.add_argument({"--toolset"},
                       {.choices = choices({"code", "repo", "agent"}),
                        .help = "MCP tool profile. Defaults to agent; claude/codex default to code unless explicitly "
                                "set."});
  // The dest equals what argparse would derive from the option; spelling it out keeps the key
  // visible to whoever searches for `dry_run`.
  install.add_argument({"--dry-run"},
                       {.action = ActionKind::store_true, .help = "Preview without writing", .dest = "dry_run"});
  p.set_defaults({{"func", common::handler_value(handler)}});
  return p;
}

// Unlike `mcp`, this stores nothing on the outer parser: each action sets both `func` and
// `machine_output` itself. As an action is required, a successful parse always passes through one
// of them; a new action without these defaults would reach the caller with no handler from here.
argparse::ArgumentParser& add_hermes_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  argparse::ArgumentParser& p =
      catalog::register_command(subparsers, "hermes", "plumbing", {.help = "Hermes plugin tool backend"});
  argparse::SubParsersAction& actions = p.add_subparsers(
      {.dest = "hermes_action", .required = true, .metavar = "{tool,catalog}", .parser_class = parser_class()});
  argparse::ArgumentParser& tool =
      actions.add_parser("tool", {.help = "Execute one Hermes kavri plugin tool with JSON payload"});
  // A positional with a fixed choice list, so an unknown tool name fails during parsing, before
  // the payload is read. A new plugin tool has to be added here as well as in the handler.
  tool.add_argument({"tool_name"},
                    {.choices = choices({"skill_search", "kavri_search", "kavri_web_search", "kavri_read"}),
                     .help = "Hermes tool name"});
  add_payload_arg(tool);
  tool.set_defaults({{"func", common::handler_value(handler)}, {"machine_output", machine_output()}});
  // The local is not called `catalog` because that name would hide the namespace used for
  // register_command above. This action takes no payload, so a record from it has no `payload` key
  // from here, and the handler must look at `hermes_action` before reading one.
  argparse::ArgumentParser& catalog_parser = actions.add_parser(
      "catalog", {.help = "Print the internal-source catalog for the Hermes session prompt as JSON"});
  catalog_parser.set_defaults({{"func", common::handler_value(handler)}, {"machine_output", machine_output()}});
  return p;
}

// Builds five actions: three declared in place, `index` by its own module, and `search` by
// add_skill_search. The handler given here is passed to all of them, and `skill_action` tells it
// which one was chosen.
argparse::ArgumentParser& add_skill_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  argparse::ArgumentParser& p =
      catalog::register_command(subparsers, "skill", "setup", {.help = "Install kavri as AI tool skill"});
  argparse::SubParsersAction& skills = p.add_subparsers({.dest = "skill_action",
                                                         .required = true,
                                                         .metavar = "{install,export,render,search,index}",
                                                         .parser_class = parser_class()});

  argparse::ArgumentParser& install = skills.add_parser(
      "install", {.help = "Install the kavri skill into an AI coding tool",
                  .description = "Write kavri's skill file into a coding tool so its agent knows when and how to reach "
                                 "for kavri. This is documentation for the agent; `kavri mcp install` is what gives it "
                                 "callable tools."});
  install.add_argument({"--target"}, {.default_value = Value("claude"),
                                      .choices = choices({"claude", "codebuddy", "codex", "openclaw", "agentskills"})});
  install.add_argument({"--dry-run"},
                       {.action = ActionKind::store_true, .help = "Preview without writing", .dest = "dry_run"});

  argparse::ArgumentParser& exporter = skills.add_parser(
      "export", {.help = "Export the kavri skill as a zip package",
                 .description = "Package the kavri skill into a zip you can hand to a tool that installs skills from "
                                "an archive."});
  // With no `-o`, the archive name is relative, so it refers to the directory the command is run
  // from.
  exporter.add_argument({"-o", "--output"}, {.default_value = Value("kavri-skill.zip"), .help = "Output path"});

  argparse::ArgumentParser& render = skills.add_parser(
      "render", {.help = "Render the kavri CLI skill or agent routing hint in a target format (SKILL.md / AGENTS.md / "
                         "Cursor rule / GEMINI.md / raw body)"});
  // The key is `render_format`, while `skill search` stores its own `--format` as `output_format`;
  // the two options share a name but not a value set, so one cannot be read for the other.
  render.add_argument({"--format"}, {.default_value = Value("claude"),
                                     .choices = choices({"claude", "agents-md", "cursor-rule", "gemini", "raw"}),
                                     .help = "Output format (default: claude \u2014 full CLI SKILL.md)",
                                     .dest = "render_format"});
  // No default here, in contrast to `export`: none means standard output, so giving it a file name
  // would change what a plain `skill render` does.
  render.add_argument({"-o", "--output"}, {.help = "Write to file instead of stdout"});

  // Added before `search`, although the metavar lists `index` last; the order of these calls
  // decides where each appears in the list of sub-commands.
  skill_index::add_skill_index_parser(skills, handler);
  argparse::ArgumentParser& search = add_skill_search(skills, handler);
  // Leaves a pointer to the `search` parser on the `skill` parser so that the routing can find it
  // without walking the tree. It is a plain pointer that owns nothing, valid only as long as the
  // `search` parser exists. The cast does not alter the value; it spells out the pointer type
  // being stored.
  p.attributes()[std::string(SKILL_SEARCH_PARSER_ATTR)] = static_cast<argparse::ArgumentParser*>(&search);
  // install, export and render inherit it; search and the index actions store their own.
  p.set_defaults({{"func", common::handler_value(handler)}});
  return p;
}

// The verbs differ only in name and help text, so they are declared from one table. All share the
// handler, which tells them apart by the name stored in `mem_api_action`.
argparse::ArgumentParser& add_mem_api_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  argparse::ArgumentParser& p =
      catalog::register_command(subparsers, "mem-api", "plumbing", {.help = "Provider-neutral memory JSON API"});
  argparse::SubParsersAction& actions = p.add_subparsers({.dest = "mem_api_action",
                                                          .required = true,
                                                          .metavar = "{memory-search,memory-record,memory-status}",
                                                          .parser_class = parser_class()});
  // The names are repeated in the metavar above, so a verb added to this table needs adding there
  // too, or the usage line will not show it.
  constexpr std::pair<const char*, const char*> VERBS[] = {
      {"memory-search", "JSON RPC for the kavri memory search surface"},
      {"memory-record", "JSON RPC for appending Agent memory to MEMORY.md"},
      {"memory-status", "JSON RPC for memory root/status inspection"},
  };
  for (const auto& [name, help] : VERBS) {
    argparse::ArgumentParser& verb = actions.add_parser(name, {.help = help});
    add_payload_arg(verb);
    // Set on each verb and not on `mem-api` itself, as with the `hermes` actions, so a verb's
    // record carries both its handler and the mark for JSON error output.
    verb.set_defaults({{"func", common::handler_value(handler)}, {"machine_output", machine_output()}});
  }
  return p;
}

}  // namespace kavri::cli::parser
