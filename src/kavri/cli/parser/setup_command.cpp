// `kavri setup`: the system dependencies, the optional components and the wiring into
// agent hosts. Every sub-command runs the one setup handler, which dispatches on
// setup_action; the sub-command names and destinations below are its contract. The
// parser lets opposite flags (--no-hooks with --uninstall-hooks, --compaction with
// --uninstall) be given together: which combination is valid is the handler's call.
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "kavri/cli/parser/parser.h"

namespace kavri::cli::parser {

namespace {

using argparse::ActionKind;
using argparse::Value;

// The empty initializers let a caller name just one member. The "hooks" pair of `opencode`, for
// instance, gives only no_help and leaves un_help empty.
struct FlagPairHelp {
  std::string no_help{};
  std::string un_help{};
};

// "--no-STEM" and "--uninstall-STEM", in this order; an empty help lists the flag
// without an explanation.
void flag_pair(argparse::ArgumentParser& p, const std::string& stem, const FlagPairHelp& help = {}) {
  // The stem "memory-md" gives `--no-memory-md` and `--uninstall-memory-md`. They are two
  // independent switches, both off by default, not one three-way setting. No destination is
  // passed, so the handler's names follow from the flags and a changed stem changes what it must
  // read.
  p.add_argument({"--no-" + stem}, {.action = ActionKind::store_true, .help = help.no_help});
  p.add_argument({"--uninstall-" + stem}, {.action = ActionKind::store_true, .help = help.un_help});
}

// An omitted `--scope` counts as "user", so writing into the current project has to be asked for.
// The help text is the one part that varies by host, since each keeps its files elsewhere.
void scope_arg(argparse::ArgumentParser& p, const std::string& help_text = {}) {
  p.add_argument({"--scope"}, {.default_value = Value("user"),
                               .choices = std::vector<Value>{"user", "project"},
                               .help = help_text});
}

// For switches that need no destination of their own. Where the flag name and the handler's name
// differ, as with `--json`, the option is declared in full instead.
void add_flag(argparse::ArgumentParser& p, const std::string& flag, const std::string& help) {
  p.add_argument({flag}, {.action = ActionKind::store_true, .help = help});
}

// Accepted for the upgrade command's refresh of installed integrations, never listed.
void add_refresh_existing(argparse::ArgumentParser& p) {
  p.add_argument({"--refresh-existing"}, {.action = ActionKind::store_true, .help = std::string(argparse::SUPPRESS)});
}

// Uses the destination "json_output", the same as the helper for the session commands, so handlers
// read one name in both places. Of the setup sub-commands, only `hermes`, `pi` and
// `deepseek-harness` call it.
void add_json(argparse::ArgumentParser& p) {
  p.add_argument({"--json"}, {.action = ActionKind::store_true, .help = "JSON output", .dest = "json_output"});
}

// Only declares the options; nothing is installed or removed while parsing. Options appear in the
// help in the order they are added, so the sequence of calls here is also the layout of the help
// page.
void add_claude_code(argparse::ArgumentParser& p) {
  flag_pair(p, "hooks",
                {.no_help = "Skip the default PostToolUse + SessionStart hook install.",
                 .un_help = "Remove the kavri PostToolUse + SessionStart hooks (and any legacy PreToolUse entry). "
                            "Skips MCP + skill install."});
  add_flag(p, "--check",
           "Report-only drift check of installed steering (skill, CLAUDE.md block, hook event, retired skill); exit "
           "1 on drift.");
  add_refresh_existing(p);
  flag_pair(p, "memory-md",
                {.no_help = "Skip injecting the marker-bounded routing block into the scoped CLAUDE.md.",
                 .un_help = "Remove the kavri block from the scoped CLAUDE.md. Skips other install steps."});
  // The list type is spelled out because nested braces give a range-for nothing to deduce a type
  // from. These three do not go through flag_pair, which has no `--with-` form and would place its
  // two flags side by side.
  for (const auto& [flag, help] : std::initializer_list<std::pair<const char*, const char*>>{
           {"--with-subagents", "Install the optional read-only kavri-explorer Claude Code subagent."},
           {"--no-subagents", "Compatibility flag; kavri-explorer is default-off."},
           {"--uninstall-subagents",
            "Remove the managed kavri-explorer Claude Code subagent; skips other install steps."}})
    add_flag(p, flag, help);
  scope_arg(p, "user \u2192 ~/.claude/CLAUDE.md + ~/.claude.json; project \u2192 ./CLAUDE.md + ./.mcp.json");
}

// The hook flags are added one by one instead of with flag_pair, since this host also has
// `--with-hooks` and lists `--refresh-existing` between the skip and uninstall flags. Going by the
// help texts, `--with-hooks` and `--no-subagents` merely restate the defaults and are accepted for
// compatibility.
void add_codex(argparse::ArgumentParser& p) {
  add_flag(p, "--with-hooks", "Compatibility flag; Codex PostToolUse + SessionStart hook install is default-on.");
  add_flag(p, "--no-hooks", "Skip installing the Codex PostToolUse + SessionStart hooks.");
  add_refresh_existing(p);
  add_flag(p, "--uninstall-hooks", "Remove the kavri Codex hook; skips other install steps.");
  add_flag(p, "--with-subagents", "Install the optional kavri_explorer Codex custom agent and skill.");
  add_flag(p, "--no-subagents", "Compatibility flag; kavri_explorer is default-off.");
  add_flag(p, "--uninstall-subagents", "Remove the managed kavri_explorer Codex custom agent; skips other install steps.");
  add_flag(p, "--dry-run", "Preview without writing");
  flag_pair(p, "memory-md",
                {.no_help = "Skip injecting the routing block into AGENTS.md.",
                 .un_help = "Remove the kavri AGENTS.md block; skips other install steps."});
  scope_arg(p, "user \u2192 ~/.codex/config.toml; project \u2192 ./.codex/config.toml");
}

// This host has just the routing block and the scope to choose. Hook or subagent flags known from
// other hosts are not declared here, so passing them is a usage error.
void add_codebuddy(argparse::ArgumentParser& p) {
  flag_pair(p, "memory-md",
                {.no_help = "Skip injecting the routing block into CODEBUDDY.md.",
                 .un_help = "Remove the kavri CODEBUDDY.md block; skips other install steps."});
  scope_arg(p, "user \u2192 ~/.codebuddy/.mcp.json; project \u2192 ./.mcp.json");
}

void add_opencode(argparse::ArgumentParser& p) {
  // The pair stays declared although the plugin is no longer installed: `--uninstall-hooks` still
  // has old copies to remove, and a command line that passes `--no-hooks` still parses. No un_help
  // is given, so the uninstall flag is listed without text.
  flag_pair(p, "hooks",
                {.no_help = "No-op: the OpenCode plugin is retired (2026-07) and no longer installed; "
                            "--uninstall-hooks still removes existing copies."});
  flag_pair(p, "memory-md",
                {.no_help = "Skip injecting the routing block into ~/.config/opencode/AGENTS.md (or ./AGENTS.md with "
                            "--scope project).",
                 .un_help = "Remove the kavri block from ~/.config/opencode/AGENTS.md (or ./AGENTS.md with --scope "
                            "project); skips other install steps."});
  scope_arg(p, "user \u2192 ~/.config/opencode/opencode.json; project \u2192 ./opencode.json");
}

void add_gemini(argparse::ArgumentParser& p) {
  flag_pair(p, "memory-md",
                {.no_help = "Skip injecting the routing block into ~/.gemini/GEMINI.md (or ./GEMINI.md with --scope "
                            "project).",
                 .un_help = "Remove the kavri block from ~/.gemini/GEMINI.md (or ./GEMINI.md with --scope project); "
                            "skips other install steps."});
  scope_arg(p, "user \u2192 ~/.gemini/settings.json; project \u2192 ./.gemini/settings.json");
}

// There is no `--scope` here; the target is chosen with `--home-dir`, which has no default.
// Installing, activating and replacing a memory provider are three separate flags that the parser
// does not link, so `--replace-memory-provider` on its own still parses.
void add_hermes(argparse::ArgumentParser& p) {
  p.add_argument({"--home-dir"}, {.help = "Hermes home or parent home directory"});
  add_flag(p, "--dry-run", "Preview without writing");
  add_flag(p, "--refresh-copies", "Refresh existing directory installs; preserve symlinks");
  add_flag(p, "--enable-plugin", "Add kavri to Hermes plugins.enabled");
  add_flag(p, "--with-memory-provider", "Also install the kavri MemoryProvider template");
  add_flag(p, "--activate-memory-provider", "Set memory.provider=kavri in Hermes config.yaml");
  add_flag(p, "--replace-memory-provider", "Allow replacing an existing non-kavri memory.provider");
  add_json(p);
}

// `--pi-command` defaults to the bare name "pi" and accepts an absolute path for an installation
// elsewhere. Removal is a flag on this same sub-command, so the handler has to look at `uninstall`
// before it decides what to do.
void add_pi(argparse::ArgumentParser& p) {
  p.add_argument({"--pi-command"}, {.default_value = Value("pi"), .help = "Pi command or absolute path (default: pi)"});
  add_flag(p, "--uninstall", "Remove the extension from Pi");
  add_flag(p, "--dry-run", "Preview without invoking Pi");
  add_json(p);
}

void add_deepseek_harness(argparse::ArgumentParser& p) {
  p.add_argument({"--profile"}, {.default_value = Value("web"), .help = "DeepSeek Harness profile (default: web)"});
  add_flag(p, "--uninstall", "Remove the plugin from the profile");
  // Deliberately without a default, unlike `--profile`. An absent value means that the current
  // backend is kept; with a default, each plain rerun of the setup would look like a request to
  // switch.
  p.add_argument({"--compaction"},
                 {.choices = std::vector<Value>{"kavri", "dsh"},
                  .help = "Session compaction backend: kavri writes kavri's task handoff (user words kept verbatim), "
                          "dsh restores DSH's own; omitted keeps the current choice. Preset profiles (web) get a "
                          "separate `kavri` agent preset; builtin presets stay untouched"});
  add_flag(p, "--dry-run", "Preview without writing");
  add_json(p);
}

// The provider check comes in as a type function instead of a fixed `.choices` list, because ids
// of installed extensions are accepted too and cannot be listed here.
void add_web_search(argparse::ArgumentParser& p, const argparse::TypeFn& provider_id) {
  p.add_argument({"--provider"},
                 {.type = provider_id, .help = "Provider id: searxng, tavily, serper, exa, or an installed extension id"});
  // `--url` and `--api-key` serve different providers, according to their help, and the parser
  // does not tie either to `--provider`. `--provider tavily --url X` therefore parses, and the
  // handler sees both values.
  p.add_argument({"--url"}, {.help = "SearXNG instance URL"});
  p.add_argument({"--api-key"}, {.help = "API key (Tavily/Serper/Exa)"});
}

}  // namespace

// Two pieces are supplied by the caller: the step that declares the `openclaw` options and the
// function that converts a web provider id. The other sub-commands are described in full by the
// table below.
argparse::ArgumentParser& add_setup_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler,
                                           OptionSetStep add_openclaw_setup_args,
                                           const argparse::TypeFn& web_provider_id) {
  argparse::ArgumentParser& p = catalog::register_command(
      subparsers, "setup", "setup", {.help = "Set up system dependencies and optional components"});
  // Belongs to `setup` itself and not to a sub-command, so it is written directly after `setup`.
  p.add_argument({"--reset-backend"},
                 {.action = ActionKind::store_true,
                  .help = "Overwrite managed oMLX URLs/models/API key in ~/.kavrirc/.env from ~/.omlx/settings.json "
                          "(preserves KAVRI_NOINDEX_* and other keys)"});
  // Set once on the parent. No sub-command below stores a `func`, so they all end up with this
  // handler; setting one on a sub-parser would take that sub-command away from it.
  p.set_defaults({{"func", common::handler_value(handler)}});
  // Bare `kavri setup` runs the base setup, so the sub-command stays optional.
  argparse::SubParsersAction& actions = p.add_subparsers({.dest = "setup_action", .parser_class = parser_class()});

  using Declare = std::function<void(argparse::ArgumentParser&)>;
  // One table row per sub-command. `declare` adds the options that are its own, and an empty one
  // means that it has none. The name and help are plain pointers to literals, so nothing has to
  // own them.
  struct Subcommand {
    const char* name;
    std::vector<std::string> aliases;
    const char* help;
    Declare declare;
  };
  // Rows are registered from top to bottom, which is also their order in the help. A row with
  // aliases has several spellings for one parser, so `setup mac` takes the same options as `setup
  // local`. The `web-search` lambda holds web_provider_id by reference and relies on being called
  // before this function returns, as the loop below does.
  const std::vector<Subcommand> subcommands{
      {"local", {"mac"}, "Install managed local oMLX runtime and default models (macOS Apple Silicon)", nullptr},
      {"qmd", {}, "Download and enable QMD query expansion model", nullptr},
      {"notion", {}, "Connect the Notion internal search source",
       [](argparse::ArgumentParser& s) { add_flag(s, "--no-browser", "Print the setup URL without opening a browser"); }},
      {"chrome", {"chrome-site"}, "Install the kavri Corvane browser extension", nullptr},
      {"obsidian", {}, "Install kavri plugin into Obsidian vaults",
       [](argparse::ArgumentParser& s) { s.add_argument({"--vault"}, {.help = "Install to specific vault path"}); }},
      {"vscode", {}, "Install kavri extension into VS Code", nullptr},
      {"agent", {}, "Install default kavri agent skills into ~/.kavrirc/skills", nullptr},
      {"claude-code", {}, "Install kavri MCP server + CLI skill for Claude Code", &add_claude_code},
      {"codex", {}, "Install kavri MCP + skill + AGENTS.md block for Codex CLI", &add_codex},
      {"codebuddy", {}, "Install kavri MCP + skill + CODEBUDDY.md block for CodeBuddy", &add_codebuddy},
      {"opencode", {}, "Install kavri MCP + AGENTS.md block for OpenCode", &add_opencode},
      {"cursor", {}, "Install kavri MCP + .cursor/rules/kavri-search.mdc for Cursor",
       [](argparse::ArgumentParser& s) {
         // Uses the stem "skill" because this host has a rules file in place of a memory file.
         // Only no_help is given, so `--uninstall-skill` exists but is listed without an
         // explanation.
         flag_pair(s, "skill",
                       {.no_help = "Skip writing .cursor/rules/kavri-search.mdc (Cursor has no memory-md file)."});
         // Called without help text, but the default "user" and the two choices still apply.
         scope_arg(s);
       }},
      {"gemini", {}, "Install kavri MCP + GEMINI.md block for Gemini CLI", &add_gemini},
      {"copilot", {}, "Install kavri MCP config for GitHub Copilot CLI (MCP only)",
       [](argparse::ArgumentParser& s) { scope_arg(s, "user \u2192 ~/.copilot/mcp-config.json; project \u2192 ./.mcp.json"); }},
      {"hermes", {}, "Install kavri Hermes plugin and optional memory provider", &add_hermes},
      {"pi", {}, "Manage the native kavri memory, session compaction and recall extension in Pi", &add_pi},
      {"openclaw", {}, "Install + activate kavri OpenClaw plugin", add_openclaw_setup_args},
      {"deepseek-harness", {}, "Manage the kavri plugin in a DeepSeek Harness profile", &add_deepseek_harness},
      {"web-search", {}, "Configure the web search provider in ~/.kavrirc/.env",
       [&web_provider_id](argparse::ArgumentParser& s) { add_web_search(s, web_provider_id); }},
  };
  // The sub-parser has to exist before its options can be added, so registration comes first and
  // `declare` second.
  for (const Subcommand& s : subcommands) {
    argparse::ArgumentParser& sub = actions.add_parser(s.name, {.aliases = s.aliases, .help = s.help});
    // Rows with nullptr hold an empty std::function, and calling one throws
    // std::bad_function_call. The test lets sub-commands such as `qmd` and `vscode` go without
    // options of their own.
    if (s.declare) s.declare(sub);
  }
  return p;
}

}  // namespace kavri::cli::parser
