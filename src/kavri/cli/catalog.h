// The command catalog: which audience each top-level `kavri` command serves, the
// grouped root help built from it, and the message for a first word that is not a
// command.
//
// The command tree builder attaches an empty catalog to the root's sub-command
// selector, enters every top-level command through register_command (the only way a
// top-level command joins the tree, each with its group), gives the root parser
// CatalogHelpFormatter, and stores the same catalog on the root parser. The `help`
// command reads it there, sets show_all from `--all` and prints the root help; the
// root parser's rejection of an unknown first word and the `help` command print
// unknown_command_message. The listing is generated from the registrations, never
// from a second list of names: TOP_LEVEL_COMMANDS only tells the builder which group
// and summary each command is registered with.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/rt/argparse.h"

namespace kavri::cli::catalog {

namespace argparse = kavri::rt::argparse;

// (group key, heading) in the order of the listing's sections.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> GROUP_TITLES{{
    {"search", "Find evidence"},
    {"answer", "Answer questions"},
    {"prepare", "Prepare files for search"},
    {"source", "Internal search sources"},
    {"memory", "Agent memory"},
    {"setup", "Install and integrate"},
    {"operate", "Operate kavri"},
    {"self", "Help and shell"},
}};

// Host back ends and development tools: invocable, completed, but left out of the
// default listing.
inline constexpr std::string_view PLUMBING = "plumbing";
inline constexpr std::string_view PLUMBING_TITLE = "Host backends and development tools";

// The eight keys of GROUP_TITLES plus PLUMBING; compared exactly, case included.
inline constexpr std::array<std::string_view, 9> VALID_GROUPS{
    "search", "answer", "prepare", "source", "memory", "setup", "operate", "self", "plumbing"};

// The attribute under which a selector (and the root parser) holds the catalog.
inline constexpr std::string_view CATALOG_ATTR = "_kavri_catalog";

// One top-level command as the tree builder registers it.
struct CommandInfo {
  std::string_view name;
  std::string_view group;
  std::string_view help;
};

// The 37 top-level commands in registration order, with group and one-line summary.
inline constexpr std::array<CommandInfo, 37> TOP_LEVEL_COMMANDS{{
    {"gen-stopwords", "plumbing", "Generate a project-owned .kavri/stopwords.txt"},
    {"search", "search", "Search local files and documents"},
    {"source-map", "search", "Print a bounded source navigation map"},
    {"read-source", "search", "Read a versioned page of source text without model calls"},
    {"web-search", "search", "Search the public web"},
    {"web-dig", "answer", "Investigate a question on the public web and print only the answer"},
    {"page-search", "search", "Search inside one caller-supplied document"},
    {"isearch", "search", "Search an internal source"},
    {"source", "source", "List, install, and manage internal search sources"},
    {"project", "operate", "Manage registered projects"},
    {"context", "operate", "Manage project-owned domain context"},
    {"chat", "answer", "Interactive chat REPL (default) or manage conversations"},
    {"agent", "plumbing", "Inspect local agent run diagnostics"},
    {"ask", "answer", "Run bounded research over local search evidence"},
    {"dig", "answer", "Investigate a question over local evidence and print only the answer"},
    {"prepare", "prepare", "Run preparation stages (convert, augment) on a file or directory"},
    {"index", "prepare", "Convert documents, build the lexical index and token statistics"},
    {"serve", "operate", "Management control plane"},
    {"tokenize-server", "plumbing", "Run the tokenizer subprocess `kavri serve` spawns"},
    {"setup", "setup", "Set up system dependencies and optional components"},
    {"upgrade", "setup", "Upgrade the installed kavri tool"},
    {"mcp", "setup", "Install kavri-mcp server to AI coding tools"},
    {"mem", "memory", "File-backed Agent memory and conversation profile"},
    {"hermes", "plumbing", "Hermes plugin tool backend"},
    {"status", "operate", "Show what a directory has prepared and who maintains it"},
    {"cache", "operate", "Show or clear persistent caches"},
    {"clean", "prepare", "Remove rebuildable kavri state and derived text (preview unless --yes)"},
    {"store", "prepare", "Manage a project's derived store (trust one created elsewhere)"},
    {"watch", "operate", "Run filesystem watcher (background preparation for registered projects)"},
    {"init", "operate", "Detect a repo's language and write its project config"},
    {"eval", "plumbing", "Evaluate retrieval quality from JSONL dataset"},
    {"doctor", "operate", "Check that kavri's dependencies and endpoints are usable"},
    {"skill", "setup", "Install kavri as AI tool skill"},
    {"mem-api", "plumbing", "Provider-neutral memory JSON API"},
    {"openclaw", "plumbing", "OpenClaw plugin utilities"},
    {"help", "self", "Show the command catalog or one command's help"},
    {"completion", "self", "Print a shell completion script"},
}};

// The row of TOP_LEVEL_COMMANDS for name, or null.
const CommandInfo* top_level_command(std::string_view name) noexcept;

// One registered top-level command. help keeps its surrounding white space as
// registered (empty when none was given); it is stripped only when rendered.
struct CommandEntry {
  std::string name;
  std::string group;
  std::string help;
  std::vector<std::string> aliases{};
  friend bool operator==(const CommandEntry&, const CommandEntry&) = default;
};

// The audience metadata of the root parser's sub-commands. entries is in
// registration order and keyed by name: adding a name again replaces its entry in
// place, keeping the first position.
struct CommandCatalog {
  std::vector<CommandEntry> entries{};
  bool show_all = false;

  // ValueError "unknown command group '<group>' for `kavri <name>`" when the group is
  // not one of VALID_GROUPS; the catalog is then unchanged.
  void add(CommandEntry entry);
  // The group stored under name (aliases are not looked up), or none.
  std::optional<std::string> group_of(std::string_view name) const;
  std::vector<CommandEntry> porcelain() const;
  std::vector<CommandEntry> plumbing() const;
  // Every invocable spelling: each name followed by its aliases, in entries order.
  std::vector<std::string> all_names() const;
};

// Stores a new, empty catalog on the selector (replacing any earlier one) and
// returns it. The selector's attribute holds a shared_ptr, so the tree builder can
// store the same catalog on the root parser under CATALOG_ATTR.
std::shared_ptr<CommandCatalog> attach_catalog(argparse::SubParsersAction& subparsers);
// The catalog stored under CATALOG_ATTR, or null.
std::shared_ptr<CommandCatalog> catalog_of(const argparse::SubParsersAction& subparsers);
std::shared_ptr<CommandCatalog> catalog_of(const argparse::ArgumentParser& parser);

// Adds the top-level command `name` to the selector and records it in the selector's
// catalog. options.help is the one-line summary and options.aliases the further
// spellings; the rest of options goes to add_parser unchanged. The summary becomes
// the command's description when none (or a blank one) is given; a plumbing
// command's listing entry is hidden. An unknown group raises ValueError after the
// command parser was added (the build is broken either way). Without a catalog on
// the selector the command is added and the group is not checked.
argparse::ArgumentParser& register_command(argparse::SubParsersAction& subparsers, const std::string& name,
                                           const std::string& group, argparse::SubParserOptions options = {});

// The grouped listing: one section per group of GROUP_TITLES that has members (and
// the plumbing section last when show_all is set), headings prefixed by base,
// summaries clipped to the width. Lines joined by "\n", no line feed at the end.
std::string format_catalog(const CommandCatalog& catalog, int width = 80, std::string_view base = "");

// The root parser's help formatter: descriptions and epilogs keep their line breaks,
// and a selector that carries a catalog is rendered as the grouped listing.
class CatalogHelpFormatter : public argparse::RawDescriptionHelpFormatter {
 public:
  using argparse::RawDescriptionHelpFormatter::RawDescriptionHelpFormatter;
  std::string format_action(const argparse::Action& action) override;
};

// Removed top-level words and the command line that replaces each; matched exactly.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> MOVED_COMMANDS{{
    {"add", "kavri project add"},
    {"augment", "kavri prepare --only augment"},
    {"chrome", "kavri source site"},
    {"chrome-site", "kavri source site"},
    {"cmd", "kavri source cmd"},
    {"convert", "kavri prepare --only convert"},
    {"install", "kavri setup"},
    {"parse", "kavri prepare --only convert"},
    {"reaugment", "kavri prepare --only augment --force"},
}};

// Up to limit candidates close to the word typed, best first, spelled as given:
// similarity of the stripped, lower-cased word to each lower-cased candidate, raised
// to 0.9 when either is a prefix of the other, kept from 0.72 up; ties by name.
std::vector<std::string> suggest(std::string_view unknown, const std::vector<std::string>& candidates,
                                 std::size_t limit = 3);

// The message for a first word that is not a command (lines joined by "\n", no final
// line feed): a removed word names its replacement; otherwise the word is quoted,
// close spellings among all registered names follow, and the catalog is pointed to.
std::string unknown_command_message(std::string_view unknown, const CommandCatalog& catalog);

namespace detail {
// "name" or "name (alias1, alias2)".
std::string display_name(const CommandEntry& entry);
// text cut to width characters, ending in "…" when it was longer.
std::string clip(std::string_view text, int width);
// The gestalt-matching ratio 2*M/(len(a)+len(b)) of two texts, by code point, with
// no junk characters.
double similarity(std::string_view a, std::string_view b);
}  // namespace detail

}  // namespace kavri::cli::catalog
