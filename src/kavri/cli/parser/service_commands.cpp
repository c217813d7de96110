// The preparation and service commands: `prepare`, `serve` with its eight actions
// and `upgrade` (`tokenize-server` is declared beside its handler in
// cli/tokenize_server). The parser checks types, choices and the required action
// only; the rules between options that the help texts name are the handlers'.
#include <fmt/format.h>

#include <string>

#include "kavri/cli/parser/declaration_helpers.h"
#include "kavri/cli/parser/parser.h"
#include "kavri/config/serve_options.h"

namespace kavri::cli::parser {

namespace {

using argparse::ActionKind;
using argparse::Nargs;
using argparse::Value;
using declare::choices;
using declare::raw_layout;

}  // namespace

// Declares `--port` and `--host` in one of two forms. `start` and `restart` pass true and get no
// defaults, so the handler can tell an omitted option from a given one. If a service listens on
// port 9000, a stored default would make a plain `restart` look like a request to move it.
void add_serve_net_args(argparse::ArgumentParser& p, bool optional) {
  if (optional) {
    // Omitted options keep the running service's binding.
    p.add_argument({"--port"},
                   {.type = argparse::int_type(), .help = "HTTP port (preserves current value when omitted)"});
    p.add_argument({"--host"}, {.help = "Bind address (preserves current value when omitted)"});
    // Returning here keeps the second pair of declarations from registering `--port` and `--host`
    // again on the same parser, which would be a conflict.
    return;
  }
  // The stored default and the number in the help both come from DEFAULT_SERVE_PORT, so changing
  // the constant updates both. The host below follows the same pattern.
  p.add_argument({"--port"}, {.default_value = Value(config::DEFAULT_SERVE_PORT),
                              .type = argparse::int_type(),
                              .help = fmt::format("HTTP port (default: {})", config::DEFAULT_SERVE_PORT)});
  p.add_argument({"--host"}, {.default_value = Value(config::DEFAULT_SERVE_HOST),
                              .help = fmt::format("Bind address (default: {})", config::DEFAULT_SERVE_HOST)});
}

// Covers one target for each run, unlike search, whose path argument accepts several roots. The
// handler is stored under `func`, and the options only describe which parts of the work to do.
argparse::ArgumentParser& add_prepare_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  argparse::ArgumentParser& p = catalog::register_command(
      subparsers, "prepare", "prepare",
      {.help = "Run preparation stages (convert, augment) on a file or directory",
       .description =
           "Convert binary documents (PDF/Office/HTML) into derived Markdown in the project's .kavri/derived/ and\n"
           "augment images with VLM/OCR descriptions, for every document search can see\n"
           "(the same files `kavri search` lists, ignore rules included). Augment is the\n"
           "only stage that calls a model. A document whose parse failed is not retried\n"
           "until it changes or --force is given. The stages run as two lanes with their\n"
           "own locks, so a conversion never waits on hours of image description.\n"
           "`kavri index build` converts a whole directory and hands its images to\n"
           "`kavri serve`; use prepare for one file, one stage, or another VLM model.\n"
           "\n"
           "Exit status: 0 ready; 1 degraded, cancelled, or another prepare holds a lane\n"
           "this run needed; 2 bad arguments; 4 configuration.\n"
           "\n"
           "Examples:\n"
           "  kavri prepare ./docs                         convert + augment a tree\n"
           "  kavri prepare report.pdf --only convert      parse one file, zero VLM/OCR calls\n"
           "  kavri prepare ./docs --only augment --force  redo VLM/OCR, ignore the cache\n"
           "\n"
           "`kavri status` reports what a directory has prepared and what it still owes.",
       .formatter_class = raw_layout()});
  // With the optional form, `prepare` alone works on `.` and `prepare docs` on `docs`. The value
  // is a single string and not a list, so code shared with search must not expect the same shape.
  p.add_argument(
      {"path"},
      {.nargs = Nargs('?'), .default_value = Value("."), .help = "File or directory to prepare (default: .)"});
  // An omitted option means both stages, and there is no choice that spells this out. The handler
  // must therefore treat the missing value as a case of its own and not as an error.
  p.add_argument({"--only"}, {.choices = choices({"convert", "augment"}),
                              .help = "Run a single stage of the same plan instead of both"});
  p.add_argument({"--force"},
                 {.action = ActionKind::store_true,
                  .help = "Redo every selected stage even when its output is current, and retry known parse failures"});
  p.add_argument({"--text-only"}, {.action = ActionKind::store_true,
                                   .help = "Convert without extracting embedded images; requires --only convert",
                                   .dest = "text_only"});
  p.add_argument({"--vlm-model"},
                 {.help = "Override the VLM model for this run's augmentation; not valid with --only convert",
                  .dest = "vlm_model"});
  // Uses the same spelling, action and destination as the search option, so both commands deliver
  // their exclude overrides in one form. Keep the two in step: the command's description promises
  // that it covers the same files that search lists.
  p.add_argument({"--include"}, {.action = ActionKind::append,
                                 .help = "Override BUILTIN_EXCLUDES for a pattern (e.g. '*.log'); repeatable",
                                 .metavar = "PATTERN",
                                 .dest = "include_patterns"});
  // The management server's build coordinator reads a background run's progress
  // from these lines; people never need it.
  p.add_argument({"--progress-jsonl"},
                 {.action = ActionKind::store_true, .help = std::string(argparse::SUPPRESS), .dest = "progress_jsonl"});
  p.set_defaults({{"func", common::handler_value(handler)}});
  return p;
}

// Builds a second level of commands below `serve`: the outer parser holds the handler, and each
// action gets its own parser for its options and help. The returned reference is the outer parser,
// not one of the actions.
argparse::ArgumentParser& add_serve_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  argparse::ArgumentParser& p =
      catalog::register_command(subparsers, "serve", "operate", {.help = "Management control plane"});
  // Because an action is required, a bare `kavri serve` is a usage error. The chosen name lands in
  // serve_action. The metavar is written by hand, so an action added below must be added there
  // too. Passing parser_class() builds the action parsers as this namespace's ArgumentParser,
  // which gives them its option handling and its usage-error hints.
  argparse::SubParsersAction& actions =
      p.add_subparsers({.dest = "serve_action",
                        .required = true,
                        .metavar = "{run,start,stop,restart,status,open,install,uninstall}",
                        .parser_class = parser_class()});

  argparse::ArgumentParser& run = actions.add_parser(
      "run", {.help = "Run the management service in the foreground",
              .description = "Run the management service in this terminal and stream its log. Use it to debug the "
                             "service; use `start` for normal background use and `install` to have the OS keep it "
                             "running across logins."});
  // Leaves out the second argument, in contrast to `start` and `restart`, so a foreground run
  // receives the configured port and host when the user names none.
  add_serve_net_args(run);
  argparse::ArgumentParser& start = actions.add_parser(
      "start", {.help = "Start the management service in the background",
                .description = "Start the management service as a background process owned by this login session. "
                               "It does not survive a reboot \u2014 use `kavri serve install` for that."});
  // Passing true keeps omitted network options out of the request, so a background start can reuse
  // the current binding.
  add_serve_net_args(start, true);
  argparse::ArgumentParser& restart = actions.add_parser(
      "restart", {.help = "Restart the management service",
                  .description = "Stop the running management service and start it again, preserving its network "
                                 "options."});
  add_serve_net_args(restart, true);
  argparse::ArgumentParser& status = actions.add_parser(
      "status", {.help = "Show management service status",
                 .description = "Report whether the management service is running and ready.\n"
                                "Reports by default; pass --strict to make a not-ready state exit non-zero.",
                 .formatter_class = raw_layout()});
  status.add_argument({"--strict"},
                      {.action = ActionKind::store_true, .help = "Return non-zero when management service is down"});
  // The returned parser is not kept because this action takes no options of its own. The same
  // holds for `stop` and `uninstall`; calling add_parser is enough to register them.
  actions.add_parser("open", {.help = "Open the Web UI in the browser",
                              .description = "Open the Web UI in a browser through a one-time link that carries the "
                                             "control token; the page stores it and strips it from the address bar. "
                                             "Prints the link when no browser can be opened."});
  actions.add_parser("stop", {.help = "Stop the management service",
                              .description = "Stop the running management service. An OS-installed service restarts "
                                             "itself; uninstall it to stop for good."});
  argparse::ArgumentParser& install =
      actions.add_parser("install", {.help = "Install as OS service (launchd/systemd)"});
  // Uses the form with defaults, as `run` does, so an installation without network options still
  // has a definite port and host.
  add_serve_net_args(install);
  actions.add_parser("uninstall", {.help = "Remove the OS service registration",
                                   .description = "Remove the launchd/systemd registration so the management service "
                                                  "no longer starts on login."});
  // One handler for every action: it dispatches on serve_action.
  p.set_defaults({{"func", common::handler_value(handler)}});
  // The handler was set on this outer parser alone. An action that needs different behavior should
  // be told apart by serve_action and not by a second `func` default.
  return p;
}

// Takes no positionals: the version to install cannot be chosen here, and the two options only
// limit the refresh that follows the upgrade.
argparse::ArgumentParser& add_upgrade_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  argparse::ArgumentParser& p = catalog::register_command(
      subparsers, "upgrade", "setup",
      {.help = "Upgrade the installed kavri tool",
       .description = "Upgrade kavri to the latest published version, then refresh the agent\n"
                      "integrations that embed kavri's command surface. A standalone install is\n"
                      "reinstalled through `uv tool install`; kavri co-installed in another uv tool\n"
                      "environment upgrades that environment in place through `uv tool upgrade`.",
       .formatter_class = raw_layout()});
  // Both refresh options are negative switches, so leaving them out means that the refresh is
  // wanted. They have separate destinations and are not exclusive: giving one skips one
  // integration, and giving both skips both.
  p.add_argument({"--no-refresh-codex"},
                 {.action = ActionKind::store_true,
                  .help = "Skip best-effort refresh of existing Codex integration files after upgrading.",
                  .dest = "no_refresh_codex"});
  p.add_argument({"--no-refresh-claude"},
                 {.action = ActionKind::store_true,
                  .help = "Skip best-effort refresh of existing Claude Code integration files after upgrading.",
                  .dest = "no_refresh_claude"});
  p.set_defaults({{"func", common::handler_value(handler)}});
  return p;
}

}  // namespace kavri::cli::parser
