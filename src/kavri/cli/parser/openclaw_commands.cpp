// `kavri openclaw plugin` and its six leaves, and the shared OpenClaw setup option
// set that the one-step `setup` leaf (and `kavri setup openclaw`) carries.
//
// Every option of every leaf is one of the twelve of the shared set, with the same
// flags, destination, value kind and default; the leaves differ only in which of
// them they carry, in their order and in some help texts. A leaf writes only the
// destinations of the options it declares.
#include <optional>
#include <string>
#include <vector>

#include "kavri/cli/parser/declaration_helpers.h"
#include "kavri/cli/parser/parser.h"

namespace kavri::cli::parser {

namespace {

using argparse::ActionKind;
using argparse::Value;
using declare::choices;

// Builds the `openclaw` command tree: the command itself, the `plugin` group under it, and the
// leaves below that. The option definitions sit in one switch, shared_row, keyed by Setup; the add
// overloads turn a key into an add_argument call, with or without a help text of their own, so a
// changed default or limit reaches each leaf that carries the option. add_openclaw_parser creates
// the parsers top down and picks the keys for each leaf, while add_openclaw_setup_args puts the
// full set on whatever parser it is given. A new enumerator needs a case in shared_row and a place
// in that function's list.
enum class Setup {
  flavor,
  home_dir,
  link,
  openclaw_command,
  config_path,
  dry_run,
  kavri_command,
  default_max_results,
  search_mode,
  extra_root,
  json,
  strict,
};

// One add_argument call held as data, so that the options can still be altered before they are
// handed to a parser.
struct OptionRow {
  std::vector<std::string> names;
  argparse::ArgOptions options;
};

// The row as the shared set declares it, help text included.
OptionRow shared_row(Setup option) {
  // There is no default label, so a compiler that checks enum coverage can point out an enumerator
  // without a case. Designated initializers must follow the member order of ArgOptions; a field
  // added to a row has to keep the order seen here, such as help before dest.
  switch (option) {
    case Setup::flavor:
      return {{"--flavor"},
              {.default_value = Value("search"),
               .choices = choices({"memory", "search"}),
               .help = "Plugin flavor: search is additive; memory replaces OpenClaw memory-core (default: search)"}};
    case Setup::home_dir:
      return {{"--home-dir"}, {.help = "Override HOME for OpenClaw install target", .dest = "home_dir"}};
    case Setup::link:
      return {{"--link"}, {.action = ActionKind::store_true, .help = "Symlink instead of copying the plugin"}};
    case Setup::openclaw_command:
      return {{"--openclaw-command"},
              {.default_value = Value("openclaw"),
               .help = "OpenClaw command or absolute path (default: openclaw)",
               .dest = "openclaw_command"}};
    case Setup::config_path:
      return {{"--config-path"},
              {.help = "Override OPENCLAW_CONFIG_PATH for install, activation, and doctor", .dest = "config_path"}};
    case Setup::dry_run:
      return {{"--dry-run"},
              {.action = ActionKind::store_true,
               .help = "Preview install and validate activation without writing changes",
               .dest = "dry_run"}};
    // Flag and destination differ: `--command x` is stored as kavri_command, which keeps it apart
    // from openclaw_command.
    case Setup::kavri_command:
      return {{"--command"},
              {.default_value = Value("kavri"), .help = "kavri command or absolute path", .dest = "kavri_command"}};
    // No default is declared, while the help names one per flavor, so an omitted option stays
    // distinguishable from a typed 6. Both bounds are allowed; 51 is reported as `must be between
    // 1 and 50, got 51`.
    case Setup::default_max_results:
      return {{"--default-max-results"},
              {.type = bounded_int(1, 50),
               .help = "Default result limit written to the plugin config (default: memory=10, search=6)",
               .dest = "default_max_results"}};
    case Setup::search_mode:
      return {{"--search-mode"},
              {.choices = choices({"fast", "normal", "ultra"}),
               .help = "Default retrieval depth: fast, normal, ultra (default: memory=ultra, search=normal)",
               .dest = "search_mode"}};
    // With an empty list as default, the destination holds a list even when the option is absent;
    // `--extra-root a=/x --extra-root b=/y` gives both texts in that order.
    case Setup::extra_root:
      // Each text is kept as typed; the id=path split is the handler's.
      return {{"--extra-root"},
              {.action = ActionKind::append,
               .default_value = Value(Value::List{}),
               .help = "Additional root in id=path form; repeat as needed",
               .metavar = "ID=PATH",
               .dest = "extra_root"}};
    case Setup::json:
      return {{"--json"}, {.action = ActionKind::store_true, .help = "JSON output", .dest = "json_output"}};
    case Setup::strict:
      return {{"--strict"},
              {.action = ActionKind::store_true, .help = "Exit non-zero when the final doctor check is not ready"}};
  }
  // Each enumerator returns above, so only a value outside the enum gets here, and its row has no
  // option names.
  return {};
}

void add(argparse::ArgumentParser& p, Setup option) {
  OptionRow row = shared_row(option);
  p.add_argument(std::move(row.names), std::move(row.options));
}

// The same row with a help text of the leaf's own; none lists it without one.
void add(argparse::ArgumentParser& p, Setup option, std::optional<std::string> help) {
  // shared_row returns a fresh row by value, so a replaced help text affects this one leaf and no
  // other.
  OptionRow row = shared_row(option);
  // Assigned even when empty: std::nullopt erases the shared text, whereas the two-argument
  // overload keeps it.
  row.options.help = std::move(help);
  p.add_argument(std::move(row.names), std::move(row.options));
}

// Passing this selects the three-argument add with an empty optional; leaving the argument out
// would bring the shared help text back.
constexpr std::nullopt_t NO_HELP = std::nullopt;

}  // namespace

void add_openclaw_setup_args(argparse::ArgumentParser& p) {
  // The order of this list is the order in which the options reach the parser. An enumerator
  // missing here still compiles, but its option is then absent from setup.
  for (Setup option : {Setup::flavor, Setup::home_dir, Setup::link, Setup::openclaw_command, Setup::config_path,
                       Setup::dry_run, Setup::kavri_command, Setup::default_max_results, Setup::search_mode,
                       Setup::extra_root, Setup::json, Setup::strict})
    add(p, option);
}

argparse::ArgumentParser& add_openclaw_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  argparse::ArgumentParser& p =
      catalog::register_command(subparsers, "openclaw", "plumbing", {.help = "OpenClaw plugin utilities"});
  // parser_class() makes the nested parsers this module's ArgumentParser, which does not
  // abbreviate long options: `--dry` is not taken for `--dry-run`.
  argparse::SubParsersAction& actions = p.add_subparsers(
      {.dest = "openclaw_action", .required = true, .metavar = "{plugin}", .parser_class = parser_class()});
  argparse::ArgumentParser& plugin = actions.add_parser("plugin", {.help = "Manage kavri OpenClaw plugins"});
  // The chosen leaf's name lands in openclaw_plugin_action, apart from openclaw_action, which
  // holds `plugin`. The metavar is written by hand, so a new leaf has to be added there as well as
  // registered below.
  argparse::SubParsersAction& leaves = plugin.add_subparsers({.dest = "openclaw_plugin_action",
                                                              .required = true,
                                                              .metavar = "{path,install,config,activate,doctor,setup}",
                                                              .parser_class = parser_class()});
  // The leaves all store this same handler under `func`, so openclaw_plugin_action is what tells
  // them apart afterwards.
  const std::vector<std::pair<std::string, Value>> stored{{"func", common::handler_value(handler)}};

  argparse::ArgumentParser& path = leaves.add_parser("path", {.help = "Print the local kavri OpenClaw plugin path"});
  add(path, Setup::flavor, NO_HELP);
  path.set_defaults(stored);

  argparse::ArgumentParser& install = leaves.add_parser(
      "install", {.help = "Install an kavri OpenClaw plugin into OpenClaw's effective extensions dir"});
  add(install, Setup::flavor, NO_HELP);
  add(install, Setup::home_dir);
  // The shared text also speaks of activation and doctor, hence the narrower wording for this
  // leaf.
  add(install, Setup::config_path, "Override OPENCLAW_CONFIG_PATH for install target");
  add(install, Setup::dry_run, "Preview without writing");
  add(install, Setup::link);
  install.set_defaults(stored);

  argparse::ArgumentParser& config =
      leaves.add_parser("config", {.help = "Print a ready-to-merge OpenClaw config block for an kavri plugin"});
  // This leaf declares neither --config-path nor --dry-run, so code that serves several leaves
  // cannot count on those destinations after a `config` parse.
  add(config, Setup::flavor, NO_HELP);
  add(config, Setup::kavri_command);
  add(config, Setup::default_max_results);
  add(config, Setup::search_mode);
  add(config, Setup::extra_root);
  config.set_defaults(stored);

  argparse::ArgumentParser& activate = leaves.add_parser(
      "activate", {.help = "Apply kavri plugin settings into OpenClaw config via `openclaw config set`"});
  add(activate, Setup::flavor, NO_HELP);
  add(activate, Setup::openclaw_command);
  add(activate, Setup::config_path, "Override OPENCLAW_CONFIG_PATH for this activation");
  add(activate, Setup::dry_run, "Validate the config patch without writing OpenClaw config");
  add(activate, Setup::kavri_command);
  add(activate, Setup::default_max_results);
  add(activate, Setup::search_mode);
  add(activate, Setup::extra_root);
  activate.set_defaults(stored);

  argparse::ArgumentParser& doctor =
      leaves.add_parser("doctor", {.help = "Check whether an kavri OpenClaw plugin is installed and active"});
  add(doctor, Setup::flavor, NO_HELP);
  add(doctor, Setup::openclaw_command);
  add(doctor, Setup::config_path, "Override OPENCLAW_CONFIG_PATH for this doctor run");
  add(doctor, Setup::home_dir, "Override HOME when checking ~/.openclaw/extensions");
  // Only the text changes: the default stays `kavri`, the same value activate starts from, so the
  // two agree when neither is given the option.
  add(doctor, Setup::kavri_command, "Expected kavri command or absolute path");
  add(doctor, Setup::json);
  add(doctor, Setup::strict, "Exit non-zero when doctor finds the integration not ready");
  doctor.set_defaults(stored);

  argparse::ArgumentParser& setup =
      leaves.add_parser("setup", {.help = "Install + activate an kavri OpenClaw plugin and then run doctor"});
  // Unlike the other leaves, setup keeps the shared help for --flavor, because this call replaces
  // no texts.
  add_openclaw_setup_args(setup);
  setup.set_defaults(stored);
  return p;
}

}  // namespace kavri::cli::parser
