// What every command module of the `kavri` command line shares: the version, the
// recall-mode vocabulary, the command-line logger, the log line layout, the
// self-upgrade command, the markers that tell whether kavri is installed into an
// agent host, and the handler type that the command tree stores under `func`.
//
// The command tree builder, the process entry and each command module include this
// header; the setup and upgrade commands read the upgrade and marker constants.
// There is one definition of each name, so a command module always sees the same
// value as every other.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/config/sections.h"
#include "kavri/rt/argparse.h"
#include "kavri/rt/log.h"
#include "kavri/core/version.h"

namespace kavri::cli::common {

namespace argparse = kavri::rt::argparse;

using config::MODE_SEQUENCE;
using config::resolve_default_recall_mode;

// The product version (the same text as kavri::version::version()).
const std::string& version();

// The command-line logger "kavri.cli".
const rt::log::Logger& logger();

// The values of every `--mode` option: a copy of MODE_SEQUENCE.
const std::vector<std::string>& MODE_CHOICES();

// The layout of one log line and of its time; rt::log writes exactly this layout.
inline constexpr std::string_view LOG_FORMAT =
    "%(asctime)s | %(levelname)-7s | %(name)s:%(funcName)s:%(lineno)d - %(message)s";
inline constexpr std::string_view LOG_DATEFMT = "%Y-%m-%d %H:%M:%S";

// The distribution the self-upgrade installs, the runtime it is installed for, and
// the full command line of that reinstall.
inline constexpr std::string_view UPGRADE_PACKAGE = "kavri2";
inline constexpr std::string_view UPGRADE_RUNTIME = "3.12";
inline constexpr std::array<std::string_view, 8> UPGRADE_COMMAND{
    "uv", "tool", "install", "--force", "--python", UPGRADE_RUNTIME, "-U", UPGRADE_PACKAGE};

// The first line of the memory-notes block written into AGENTS.md / CLAUDE.md.
inline constexpr std::string_view KAVRI_MEMORY_MD_MARKER = "<!-- kavri:memory-md:start -->";
// The table header of kavri's MCP server entry in Codex's configuration file.
inline constexpr std::string_view CODEX_MCP_MARKER = "[mcp_servers.kavri]";
// Either text found in ~/.codex/hooks.json means kavri's post-tool hook is installed.
inline constexpr std::array<std::string_view, 2> CODEX_HOOK_COMMAND_NEEDLES{"kavri-codex-hook",
                                                                           "kavri.hook_cli_codex"};

// A command handler as the tree stores it under `func`. The name is the handler's
// identity ("cmd_search"): the process entry asks whether the chosen command is the
// search command by that name, and a wrapper that stands in for a handler (a group
// entry) takes the wrapped handler's name and keeps it in `inner`. A handler ends
// with a status other than 0 only by throwing an exit request (rt::SystemExit).
struct CommandHandler {
  std::string name;
  std::function<void(argparse::Namespace&)> run;
  std::shared_ptr<const CommandHandler> inner{};
};
using Handler = std::shared_ptr<const CommandHandler>;

Handler make_handler(std::string name, std::function<void(argparse::Namespace&)> run);
// The value to store under `func` with set_defaults.
argparse::Value handler_value(Handler handler);
// The handler stored under `func`, or null when the field is absent or holds none.
Handler handler_of(const argparse::Namespace& args);
// True when the handler is, or stands in for, the handler of that name.
bool routes_to(const Handler& handler, std::string_view name);

// Field readers that treat an absent field (or None) as the given fallback.
bool flag_of(const argparse::Namespace& args, std::string_view dest, bool fallback = false);
std::string text_of(const argparse::Namespace& args, std::string_view dest, std::string fallback = {});

// Writes text to standard output and flushes it, for a command's own page.
void write_stdout(std::string_view text);

}  // namespace kavri::cli::common
