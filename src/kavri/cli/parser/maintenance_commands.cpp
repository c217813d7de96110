// The maintenance commands: `status`, `cache` with `stats` and `clear`, `store` with
// `trust`, `watch`, `init` and `doctor` (`clean` is declared beside its handler in
// cli/clean). The parser checks types, choices, required positionals and required
// actions only; previews, deletions and path checks are the handlers'.
#include <string>

#include "kavri/cli/parser/declaration_helpers.h"
#include "kavri/cli/parser/parser.h"
#include "kavri/web/cache_admin.h"

namespace kavri::cli::parser {

namespace {

using argparse::ActionKind;
using argparse::Nargs;
using argparse::Value;
using declare::raw_layout;

// Declares six operational commands, each through one function that registers a parser, adds its
// arguments and stores the given handler under func for dispatch after parsing. status, watch,
// init and doctor are flat commands; cache and store add a required layer of actions and keep the
// handler on the outer parser, so the leaves share it. add_json_flag and add_path hold the
// declarations that several commands have in common, which keeps the json_output and path
// destinations the same wherever they appear. Nothing here performs the work a command describes.
void add_json_flag(argparse::ArgumentParser& p) {
  p.add_argument({"--json"}, {.action = ActionKind::store_true, .help = "JSON output", .dest = "json_output"});
}

// Declares an optional positional: '?' accepts zero or one argument. `kavri status` yields path
// ".", and `kavri status docs` yields "docs". Only the help text varies, because each command uses
// the directory for something different.
void add_path(argparse::ArgumentParser& p, const char* help) {
  p.add_argument({"path"}, {.nargs = Nargs('?'), .default_value = Value("."), .help = help});
}

// A copy of the roster's clearable names taken now, so a cache added to the roster
// is a valid --type without a change here.
std::vector<Value> clearable_types() {
  // Each name is turned into a Value of its own, since argparse takes its choices as a vector of
  // Values and not as the roster's string views.
  std::vector<Value> out;
  for (std::string_view name : cache_admin::CLEARABLE_TYPES) out.emplace_back(name);
  return out;
}

}  // namespace

// A flat command whose whole input is an optional directory and the JSON switch, so the handler is
// attached directly to the parser that reads them.
argparse::ArgumentParser& add_status_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  argparse::ArgumentParser& p = catalog::register_command(
      subparsers, "status", "operate",
      {.help = "Show what a directory has prepared and who maintains it",
       .description = "Report a directory's last preparation, what it still owes (documents search\n"
                      "can see that have no current converted text, stale vision sidecars), whether\n"
                      "`kavri serve` runs and watches it, and whether the optional lexical index is\n"
                      "searchable. Read-only counterpart to `kavri prepare`; it lists the tree once\n"
                      "and never starts serve.",
       .formatter_class = raw_layout()});
  add_path(p, "Directory (default: .)");
  add_json_flag(p);
  p.set_defaults({{"func", common::handler_value(handler)}});
  return p;
}

// Registers the group first and then hangs stats and clear beneath it. Options belong to the
// leaves: --yes and --type are accepted after `cache clear` but not after `cache stats`.
argparse::ArgumentParser& add_cache_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  argparse::ArgumentParser& p =
      catalog::register_command(subparsers, "cache", "operate",
                                {.help = "Show or clear persistent caches",
                                 .description = "Inspect and clear the persistent caches shared across projects."});
  // The chosen action name is stored in cache_action, which is what the handler branches on.
  // Because an action is required, a bare `kavri cache` is refused by the parser and never reaches
  // the handler. The metavar is hand-written display text, so a new action has to be added there
  // as well as below.
  argparse::SubParsersAction& actions = p.add_subparsers(
      {.dest = "cache_action", .required = true, .metavar = "{stats|clear}", .parser_class = parser_class()});

  argparse::ArgumentParser& stats = actions.add_parser(
      "stats", {.help = "Show how many entries each cache holds",
                .description = "Count entries per cache. These caches are shared across projects and live outside "
                               "any repository, so `kavri clean` does not touch them."});
  add_json_flag(stats);

  // Its description contains a line break, so this leaf asks for the raw layout; the stats text is
  // one paragraph and does without it.
  argparse::ArgumentParser& clear = actions.add_parser(
      "clear", {.help = "Clear cached entries (preview unless --yes)",
                .description = "Drop cached entries. Prints what it would clear and exits; pass --yes to clear.\n"
                               "Clearing embedding and rerank caches makes the next searches pay full model cost.",
                .formatter_class = raw_layout()});
  // Off unless typed, so the destructive path needs an explicit word on the command line and a
  // forgotten flag results in a preview.
  clear.add_argument({"--yes"},
                     {.action = ActionKind::store_true, .help = "Actually clear (without this, only preview)"});
  add_json_flag(clear);
  // Without --type the handler receives "all", so `kavri cache clear --yes` addresses every cache
  // and a name given here narrows that. The default is spelled out while the choices come from the
  // roster, so a change to that name must be made in both places.
  clear.add_argument({"--type"}, {.default_value = Value("all"),
                                  .choices = clearable_types(),
                                  .help = "Cache type to clear (default: all)",
                                  .dest = "type"});
  // One handler for both actions: it dispatches on cache_action.
  p.set_defaults({{"func", common::handler_value(handler)}});
  // Returns the outer cache parser, not a leaf; stats and clear are reached through it.
  return p;
}

// Follows the same two-level shape as the cache command, with the action name in store_action and
// the handler on the outer parser.
argparse::ArgumentParser& add_store_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  argparse::ArgumentParser& p = catalog::register_command(
      subparsers, "store", "prepare",
      {.help = "Manage a project's derived store (trust one created elsewhere)",
       .description = "A derived store (`<project>/.kavri/derived/` + `.kavri/store.json`) holds the text\n"
                      "kavri derived from a project's documents. kavri serves only stores this machine created\n"
                      "or that you trusted: a store that arrived with a clone, a sync or a copy from another\n"
                      "machine is not searched or reused until `kavri store trust <dir>`.",
       .formatter_class = raw_layout()});
  // An action is required even though trust is the only one. The verb is therefore part of the
  // command line already, and another can be added without changing what an existing call means.
  argparse::SubParsersAction& actions = p.add_subparsers(
      {.dest = "store_action", .required = true, .metavar = "{trust}", .parser_class = parser_class()});
  argparse::ArgumentParser& trust = actions.add_parser(
      "trust", {.help = "Trust the derived store at a directory",
                .description = "Register the store rooted at DIR so search serves and prepare reuses its entries."});
  // Declared directly instead of through add_path, because there is no default here: trusting a
  // store requires naming its directory, and leaving it out is a parse error instead of a silent
  // choice of the current one.
  trust.add_argument({"path"}, {.help = "The store root (the directory holding .kavri/store.json)"});
  add_json_flag(trust);
  p.set_defaults({{"func", common::handler_value(handler)}});
  return p;
}

// Takes neither a directory nor a JSON switch, since it works on the registered projects and not
// on one path. The description has no line breaks of its own, so it is left to the default
// formatter to wrap.
argparse::ArgumentParser& add_watch_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  argparse::ArgumentParser& p = catalog::register_command(
      subparsers, "watch", "operate",
      {.help = "Run filesystem watcher (background preparation for registered projects)",
       .description = "Prepare every registered project in the background, exactly as `kavri serve` does, without "
                      "the HTTP server: one prepare per project at startup, an hourly check, and a nightly pass. "
                      "Only projects whose lexical index is maintained (KAVRI_BM25_INDEX_BACKEND=sqlite) are also "
                      "watched for file changes. Do not run it next to a serve; both would schedule the same "
                      "projects."});
  // Names the only behaviour there is: every registered project is watched.
  p.add_argument({"--all"}, {.action = ActionKind::store_true, .help = "Watch all registered projects (default)."});
  p.set_defaults({{"func", common::handler_value(handler)}});
  return p;
}

// Has no JSON switch, unlike status and doctor. The optional directory matters more here, because
// the command writes into it: a bare `kavri init` acts on the current directory.
argparse::ArgumentParser& add_init_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  argparse::ArgumentParser& p = catalog::register_command(
      subparsers, "init", "operate",
      {.help = "Detect a repo's language and write its project config",
       .description =
           "Detect the dominant language of a directory and write `.kavri/.env` (KAVRI_CODE_LANG) so code-aware\n"
           "retrieval turns on, and create the directory's own derived store at that exact root.\n"
           "Search works without this; init only removes the guesswork.",
       .formatter_class = raw_layout()});
  add_path(p, "Directory to initialize (default: .)");
  // Free text with no list of choices, so an unknown language name passes the parser. When absent
  // it stays unset, which tells the handler to detect the language.
  p.add_argument({"--lang"}, {.help = "Skip detection, set language explicitly (e.g. python)"});
  p.set_defaults({{"func", common::handler_value(handler)}});
  return p;
}

// Combines the shared path and JSON declarations with one switch of its own. The path selects
// which project's configuration is examined, so results can differ between directories.
argparse::ArgumentParser& add_doctor_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  argparse::ArgumentParser& p = catalog::register_command(
      subparsers, "doctor", "operate",
      {.help = "Check that kavri's dependencies and endpoints are usable",
       .description = "Check system dependencies, model endpoints, and optional components, and report\n"
                      "what is not ready plus how to fix it.\n"
                      "\n"
                      "Reports by default: warnings do not fail. Pass --strict for CI or an installer,\n"
                      "where a warning should stop the script.",
       .formatter_class = raw_layout()});
  add_path(p, "Project path for config resolution (default: .)");
  add_json_flag(p);
  // Changes only how the outcome is reported to the shell: the flag reaches the handler as a
  // boolean, and the handler picks the exit code.
  p.add_argument({"--strict"},
                 {.action = ActionKind::store_true, .help = "Return exit code 1 when warnings are detected"});
  p.set_defaults({{"func", common::handler_value(handler)}});
  return p;
}

}  // namespace kavri::cli::parser
