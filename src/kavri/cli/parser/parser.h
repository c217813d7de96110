// The command tree of `kavri`: the parser class of every parser in it, the routing
// that turns one argument list into one command, the assembly of the tree, its
// finalization, the shared option value types and option sets, the declarations of
// the commands, and the `help` and `completion` commands.
//
// The process entry calls build_parser once per run and parse_args on the returned
// root; the `help` and `completion` commands build a fresh tree of their own. The
// declared destinations and defaults are the contract with the command handlers,
// which the tree finds by name through cli/handlers: a command whose handler is not
// built is not registered. Command modules add their
// top-level command through catalog::register_command on the root's selector from
// build_parser, and create nested selectors with parser_class() so every parser of
// the tree is this module's ArgumentParser (long options are never abbreviated).
//
// Routing is "parse top-level commands without guessing option arity": an explicit
// command is found behind the options it owns, a search-shaped list without a command
// becomes an implicit `search`, and a single unknown word fails with the catalog's
// suggestions. Only the chosen command's own parser interprets its options.
//
// Exit requests (help, version, usage errors, an unknown command, a group invoked
// without its sub-command) are thrown as argparse::ParserExit, carrying their texts;
// the process entry prints them and ends the process.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kavri/cli/catalog.h"
#include "kavri/cli/common.h"
#include "kavri/cli/handlers.h"
#include "kavri/scan/rg_scope.h"
#include "kavri/rt/argparse.h"

namespace kavri::cli::parser {

namespace argparse = kavri::rt::argparse;

inline constexpr std::string_view TOP_LEVEL_DESCRIPTION =
    "Agent-first semantic grep \u2014 filesystem-native retrieval with convert + augment";
inline constexpr std::string_view TOP_LEVEL_HELP =
    "Run `kavri help COMMAND` for a command's options and examples.\n"
    "`kavri help --all` also lists host backends and development tools.\n";
inline constexpr std::string_view VERBOSE_HELP = "Verbose diagnostics on stderr";

// Attributes of the root parser that the routing reads.
inline constexpr std::string_view SUBCOMMANDS_ATTR = "_kavri_subcommands";
inline constexpr std::string_view COMMAND_PREFIX_PARSER_ATTR = "_kavri_command_prefix_parser";
// Attribute of the `skill` command parser: its `skill search` sub-command parser.
inline constexpr std::string_view SKILL_SEARCH_PARSER_ATTR = "_kavri_skill_search_parser";
// Attribute of a command parser: a UsageErrorHint that rewrites the message of a
// usage error this parser itself reports (not one of its sub-commands').
inline constexpr std::string_view USAGE_ERROR_HINT_ATTR = "_kavri_usage_error_hint";
using UsageErrorHint = std::string (*)(std::string message);

// Commands whose options and positionals may alternate.
inline constexpr std::array<std::string_view, 7> INTERMIXED_COMMANDS{
    "search", "source-map", "web-search", "web-dig", "page-search", "ask", "dig"};
// First tokens that go straight to the root parser.
inline constexpr std::array<std::string_view, 3> FRONT_TOKENS{"-h", "--help", "--version"};

// The value of SUBCOMMANDS_ATTR: command word -> command parser, in registration order.
using SubcommandMap = std::vector<std::pair<std::string, argparse::ArgumentParser*>>;

// An explicit command located in an argument list.
struct RoutedCommand {
  std::string command;
  std::vector<std::string> prefix;  // the tokens before the command word
  std::vector<std::string> rest;    // the tokens after it
  friend bool operator==(const RoutedCommand&, const RoutedCommand&) = default;
};

class ArgumentParser : public argparse::ArgumentParser {
 public:
  // allow_abbrev is off unless the options set it.
  explicit ArgumentParser(argparse::ParserOptions options = {});

  using argparse::ArgumentParser::parse_args;
  // On the root (the parser that carries SUBCOMMANDS_ATTR) the routing described above;
  // on every other parser the plain full parse.
  argparse::Namespace parse_args(const std::vector<std::string>& args, argparse::Namespace ns) const override;

  // The routing steps, on the root parser.
  std::optional<RoutedCommand> route_explicit_command(const std::vector<std::string>& argv) const;
  std::optional<argparse::Namespace> try_implicit_search(const std::vector<std::string>& argv,
                                                         const argparse::Namespace& ns) const;
  std::optional<std::string> first_positional(const std::vector<std::string>& argv) const;
  // Returns, or throws the unknown-command exit request (status 2).
  void reject_unknown_command(const std::vector<std::string>& argv) const;

  const SubcommandMap* subcommands() const;
  argparse::ArgumentParser* subcommand(std::string_view word) const;
  const argparse::ArgumentParser* command_prefix_parser() const;
};

// The parser_class every selector of the tree passes to add_subparsers.
argparse::ParserFactory parser_class();

// Declares the options a user may put before the command word: --mode, --verbose/-v,
// --json, --color/--no-color, -m/--max-count. None has a default, a type or choices:
// only the chosen command judges the values.
void add_command_prefix_options(argparse::ArgumentParser& parser);

// The option string a token before the command word spells ("" for a value):
// "--max-count=5" -> "--max-count", "-m5" -> "-m".
std::string prefix_option_name(std::string_view token, const argparse::ArgumentParser& prefix_parser);

// A newly built, independent command tree. Only commands whose handlers exist are
// registered; an error in a declaration reaches the caller. The lookup names the
// handlers (handlers::built_handler when not given); the tree's own `help` and
// `completion` describe a tree built with the same lookup.
std::unique_ptr<ArgumentParser> build_parser();
std::unique_ptr<ArgumentParser> build_parser(const handlers::HandlerLookup& lookup);

// The default context budget of the answer and chat commands.
inline constexpr std::int64_t DEFAULT_CHAT_MAX_CONTEXT_TOKENS = 100000;

// ---------------------------------------------------------------------------
// Option value types.

// The converter of an integer option bounded to [lo, hi], named "int[lo..hi]": a
// text that is no base-10 integer is reported as "invalid int[lo..hi] value: 'x'";
// an integer outside the range (of any length) as "must be between lo and hi, got n".
argparse::TypeFn bounded_int(std::int64_t lo, std::int64_t hi);
using BoundedIntFactory = argparse::TypeFn (*)(std::int64_t, std::int64_t);

inline constexpr std::string_view PROVIDER_ID_REASON = "must be a provider id such as searxng, tavily, serper or exa";
// The converter of a web search provider id: the trimmed text when it is one or more
// of a-z 0-9 _ . - and starts with a letter or digit; PROVIDER_ID_REASON otherwise.
// No list of providers: an installed extension has an id of its own.
argparse::TypeFn web_provider_id();

// The ordered path filters of -g/--glob and --iglob: (kind, pattern) in command-line
// order across both options, kind being the option's constant ("glob" when none).
// The destination holds none until a filter is given, then a PathFilters opaque value.
using PathFilters = std::vector<rg_scope::PathFilter>;
// The per-occurrence call of the path filter options (ActionKind::custom).
void append_path_filter(const argparse::Action& action, const argparse::ArgumentParser& parser,
                        argparse::Namespace& ns, const argparse::Value& values,
                        const std::optional<std::string>& option_string);
// The filters a parse stored, or none when no filter option was given.
std::optional<PathFilters> path_filters_of(const argparse::Namespace& ns, std::string_view dest = "path_filters");

// ---------------------------------------------------------------------------
// Option sets and command declarations. Each declaration registers one top-level
// command on the root's selector with its catalog group, texts, arguments and the
// given handler under `func`, and returns its parser.

// The local search options, in help order, on the `search` parser.
void add_search_options(argparse::ArgumentParser& parser);
// The options of `web-search` after its query.
void add_web_search_options(argparse::ArgumentParser& parser);

argparse::ArgumentParser& add_search_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler);
argparse::ArgumentParser& add_source_map_parser(argparse::SubParsersAction& subparsers,
                                                const common::Handler& handler);
argparse::ArgumentParser& add_read_source_parser(argparse::SubParsersAction& subparsers,
                                                 const common::Handler& handler);
argparse::ArgumentParser& add_web_search_parser(argparse::SubParsersAction& subparsers,
                                                const common::Handler& handler);
argparse::ArgumentParser& add_web_dig_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler);
// `ask` and `dig` share the answer handler; `dig` stores dig = true and the stream
// fields it has no options for.
argparse::ArgumentParser& add_ask_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler);
argparse::ArgumentParser& add_dig_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler);
// `isearch`: one internal source, or a fusion of them with --source auto; --site x
// adds the filter site=x and picks the website source unless -s names one.
argparse::ArgumentParser& add_isearch_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler);
// `source` with `list` and the `plugin` verbs, every leaf storing the handler and its
// verb in source_action.
argparse::ArgumentParser& add_source_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler);
// `project add|list|remove` (project_action).
argparse::ArgumentParser& add_project_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler);
// `context init|add|list|check|rm` (context_action).
argparse::ArgumentParser& add_context_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler);
// `chat`: the REPL handler without a verb; each of the eight verbs (chat_action)
// stores the conversation handler instead.
argparse::ArgumentParser& add_chat_parser(argparse::SubParsersAction& subparsers, const common::Handler& repl,
                                          const common::Handler& verbs);
// `agent stats` (plumbing).
argparse::ArgumentParser& add_agent_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler);
// `eval` (plumbing): a JSONL dataset and the quality gates on it.
argparse::ArgumentParser& add_eval_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler);
// `gen-stopwords` (declared with its handler in cli/gen_stopwords).
argparse::ArgumentParser& add_gen_stopwords_parser(argparse::SubParsersAction& subparsers,
                                                   const common::Handler& handler);
// `clean` (declared with its handler in cli/clean).
argparse::ArgumentParser& add_clean_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler);
// `index` with its `build` (handler) and `status` sub-commands (declared in cli/index).
argparse::ArgumentParser& add_index_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler);
// `tokenize-server` (declared with its handler in cli/tokenize_server).
argparse::ArgumentParser& add_tokenize_server_parser(argparse::SubParsersAction& subparsers,
                                                     const common::Handler& handler);

// The rules every parser of a finished tree must follow, applied once over the whole
// tree: --verbose (and -v where free) on every parser below the root, without a
// default below the top-level commands; an empty description replaced by the parent
// listing's one-line help; a required sub-command selector made optional with the
// group's handler wrapped by group_entry. Running it twice changes nothing.
void finalize_command_tree(argparse::ArgumentParser& root);

// The handler of a group: with a sub-command chosen (dest non-empty) it runs inner;
// otherwise, or without inner, it throws an exit request with status 2 whose
// standard-error text is the group's help. It carries inner's name.
common::Handler group_entry(const argparse::ArgumentParser& parser, std::string dest, common::Handler inner);

// The `help` command: the root help (the plumbing group only with --all), or the help
// of the parser a path of command words leads to; a bad path is an exit request with
// status 2 and the reason on standard error.
void cmd_help(argparse::Namespace& args);

// The `completion` command: prints the completion script of `shell` (bash, zsh or
// fish) for a freshly built tree, without an added line break.
void cmd_completion(argparse::Namespace& args);

// What a shell may offer after one command path: the names of its sub-commands
// (aliases included) and the option strings of its arguments, each sorted by code
// point without duplicates. Nothing is filtered: plumbing commands and hidden
// options are completed like the others.
struct CompletionEntry {
  std::vector<std::string> subcommands;
  std::vector<std::string> options;
  friend bool operator==(const CompletionEntry&, const CompletionEntry&) = default;
};
// Command path (primary names from the root down, joined by single spaces; the root
// is "") -> its entry. An alias leads to no path of its own. The map's order is the
// sorted path order every renderer visits.
using CompletionTables = std::map<std::string, CompletionEntry>;
CompletionTables completion_tables(const argparse::ArgumentParser& parser);
// The completion script of the tree under parser for "bash", "zsh" or "fish", ending
// in one line feed; ValueError "unsupported shell: <shell>" for any other name.
std::string render_completion(const argparse::ArgumentParser& parser, std::string_view shell);

namespace detail {
// Records parser under path, and its children below it.
void walk(const argparse::ArgumentParser& parser, const std::vector<std::string>& path, CompletionTables& out);
// (path, its sub-command names then its option strings joined by spaces), in path order.
std::vector<std::pair<std::string, std::string>> case_arms(const CompletionTables& tables);
std::string render_bash(const CompletionTables& tables);
std::string render_zsh(const CompletionTables& tables);
std::string render_fish(const CompletionTables& tables);

// Sub-command name -> the one-line help the selector's listing shows (hidden and
// empty helps left out).
std::map<std::string, std::string> child_help_texts(const argparse::SubParsersAction& selector);
// The name map of the parser's first sub-command selector (empty without one).
std::vector<std::pair<std::string, argparse::ArgumentParser*>> subcommand_choices(
    const argparse::ArgumentParser& parser);
}  // namespace detail

}  // namespace kavri::cli::parser
