// The shared OpenClaw setup options: install, activation and the final check in one
// step, as `openclaw plugin setup` and `setup openclaw` take them.
#include <string>
#include <vector>

#include "kavri/cli/parser/parser.h"

namespace kavri::cli::parser {

// Declares on the given parser the options for installing, activating and checking the OpenClaw
// plugin in one run. Each add_argument call stands alone with its own flags and help, so the
// function keeps no state, and the order of the calls is simply the order of registration. Flavor,
// search mode and result limit are restricted by choices and bounded_int, while the id=path form
// of --extra-root is not checked here.
void add_openclaw_setup_args(argparse::ArgumentParser& p) {
  using argparse::ActionKind;
  using argparse::Value;
  p.add_argument({"--flavor"},
                 {.default_value = Value("search"),
                  .choices = std::vector<Value>{"memory", "search"},
                  .help = "Plugin flavor: search is additive; memory replaces OpenClaw memory-core (default: search)"});
  p.add_argument({"--home-dir"}, {.help = "Override HOME for OpenClaw install target"});
  p.add_argument({"--link"}, {.action = ActionKind::store_true, .help = "Symlink instead of copying the plugin"});
  p.add_argument({"--openclaw-command"},
                 {.default_value = Value("openclaw"), .help = "OpenClaw command or absolute path (default: openclaw)"});
  p.add_argument({"--config-path"}, {.help = "Override OPENCLAW_CONFIG_PATH for install, activation, and doctor"});
  p.add_argument({"--dry-run"}, {.action = ActionKind::store_true,
                                 .help = "Preview install and validate activation without writing changes"});
  // The explicit dest makes the value arrive as kavri_command, a name that cannot be derived from
  // the flag.
  p.add_argument({"--command"},
                 {.default_value = Value("kavri"), .help = "kavri command or absolute path", .dest = "kavri_command"});
  // Both ends are allowed: 1 and 50 pass, 0 and 51 are usage errors. No default is set, as the
  // help names one per flavor.
  p.add_argument({"--default-max-results"},
                 {.type = bounded_int(1, 50),
                  .help = "Default result limit written to the plugin config (default: memory=10, search=6)"});
  p.add_argument({"--search-mode"},
                 {.choices = std::vector<Value>{"fast", "normal", "ultra"},
                  .help = "Default retrieval depth: fast, normal, ultra (default: memory=ultra, search=normal)"});
  // Without the option a parse still yields a list, an empty one; each occurrence adds one unsplit
  // text.
  p.add_argument({"--extra-root"}, {.action = ActionKind::append,
                                    .default_value = Value(Value::List{}),
                                    .help = "Additional root in id=path form; repeat as needed",
                                    .metavar = "ID=PATH"});
  p.add_argument({"--json"}, {.action = ActionKind::store_true, .help = "JSON output", .dest = "json_output"});
  p.add_argument({"--strict"},
                 {.action = ActionKind::store_true, .help = "Exit non-zero when the final doctor check is not ready"});
}

}  // namespace kavri::cli::parser
