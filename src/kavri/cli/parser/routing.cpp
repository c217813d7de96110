/*
 * Decides which command parser a command line belongs to and hands the tokens to it. A parser
 * without a subcommand map parses as a leaf; one with a map tries an explicitly named command, a
 * front token, an implicit search and an unknown-command error, in that order, before the base
 * parser. Options placed ahead of a command are tested on a separate prefix parser and then
 * replayed in front of the command's own arguments, so the child does the real parsing. The map,
 * prefix parser and usage hint come from parser attributes, which must be set before parsing.
 */
#include "kavri/cli/parser/parser.h"

#include <algorithm>
#include <utility>

#include "kavri/cli/routing.h"
#include "kavri/core/exit_codes.h"

namespace kavri::cli::parser {

namespace {

using argparse::ActionKind;
using argparse::Namespace;
using argparse::ParserExit;
using argparse::UsageExit;
using argparse::Value;

// The pointer form of any_cast yields null on a type mismatch, so a missing attribute and one
// stored under another type look the same to callers. T must be exactly the stored type.
template <class T>
const T* attribute(const argparse::ArgumentParser& p, std::string_view name) {
  auto it = p.attributes().find(std::string(name));
  if (it == p.attributes().end()) return nullptr;
  return std::any_cast<T>(&it->second);
}

bool is_intermixed(std::string_view command) {
  return std::find(INTERMIXED_COMMANDS.begin(), INTERMIXED_COMMANDS.end(), command) != INTERMIXED_COMMANDS.end();
}

bool is_front_token(std::string_view token) {
  return std::find(FRONT_TOKENS.begin(), FRONT_TOKENS.end(), token) != FRONT_TOKENS.end();
}

std::vector<std::string> concat(const std::vector<std::string>& a, std::vector<std::string>::const_iterator b_begin,
                                std::vector<std::string>::const_iterator b_end) {
  std::vector<std::string> out(a);
  out.insert(out.end(), b_begin, b_end);
  return out;
}

// Knows nothing of options that take values: for `--intent x update` it returns `x`.
// first_positional therefore uses it only when the search parser cannot help.
std::optional<std::string> first_dashless(const std::vector<std::string>& argv) {
  for (const std::string& token : argv)
    if (!token.starts_with("-")) return token;
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// The parser class and its routing.

ArgumentParser::ArgumentParser(argparse::ParserOptions options)
    : argparse::ArgumentParser([&] {
        // The lambda runs inside the base initializer, so the options are adjusted before the base
        // constructor receives them.
        if (!options.allow_abbrev) options.allow_abbrev = false;
        return std::move(options);
      }()) {}

argparse::ParserFactory parser_class() {
  return [](const argparse::ParserOptions& options) -> std::unique_ptr<argparse::ArgumentParser> {
    return std::make_unique<ArgumentParser>(options);
  };
}

const SubcommandMap* ArgumentParser::subcommands() const { return attribute<SubcommandMap>(*this, SUBCOMMANDS_ATTR); }

// Matches the whole name exactly, so a shortened command name finds nothing here. Null covers both
// a missing map and an unknown word.
argparse::ArgumentParser* ArgumentParser::subcommand(std::string_view word) const {
  const SubcommandMap* map = subcommands();
  if (map == nullptr) return nullptr;
  for (const auto& [name, child] : *map)
    if (name == word) return child;
  return nullptr;
}

const argparse::ArgumentParser* ArgumentParser::command_prefix_parser() const {
  const auto* p = attribute<std::shared_ptr<argparse::ArgumentParser>>(*this, COMMAND_PREFIX_PARSER_ATTR);
  return p == nullptr ? nullptr : p->get();
}

// The namespace is passed by const reference to the implicit search and moved only into the call
// that finishes the parse, so a failed attempt leaves it usable for the next step.
Namespace ArgumentParser::parse_args(const std::vector<std::string>& args, Namespace ns) const {
  if (subcommands() == nullptr) {
    const auto* hint = attribute<UsageErrorHint>(*this, USAGE_ERROR_HINT_ATTR);
    if (hint == nullptr) return argparse::ArgumentParser::parse_args(args, std::move(ns));
    try {
      return argparse::ArgumentParser::parse_args(args, std::move(ns));
    } catch (const argparse::UsageExit& e) {
      // An error carrying another prog was raised by a different parser, so this parser's hint and
      // usage text would not fit it.
      if (e.prog != prog()) throw;
      throw argparse::UsageExit(e.prog, (*hint)(e.message), format_usage());
    }
  }
  const std::vector<std::string> argv(args);

  if (std::optional<RoutedCommand> routed = route_explicit_command(argv)) {
    const argparse::ArgumentParser* child = subcommand(routed->command);
    Namespace result;
    const auto* skill_search =
        attribute<argparse::ArgumentParser*>(*child, SKILL_SEARCH_PARSER_ATTR);
    // `kavri --json skill search pdf` gives prefix `--json` and rest `search pdf`. The word
    // `search` is dropped and the skill search parser receives `--json pdf`.
    if (routed->command == "skill" && !routed->rest.empty() && routed->rest.front() == "search" &&
        skill_search != nullptr && *skill_search != nullptr) {
      // Below a top-level command --verbose has no default; the record still needs one.
      if (!ns.contains("verbose")) ns.set("verbose", false);
      result = (*skill_search)->parse_intermixed_args(
          concat(routed->prefix, routed->rest.begin() + 1, routed->rest.end()), std::move(ns));
    } else if (is_intermixed(routed->command)) {
      result = child->parse_intermixed_args(concat(routed->prefix, routed->rest.begin(), routed->rest.end()),
                                            std::move(ns));
    } else {
      result = child->parse_args(concat(routed->prefix, routed->rest.begin(), routed->rest.end()), std::move(ns));
    }
    // The child was called directly, so the command name has to be recorded here.
    result.set("command", routed->command);
    return result;
  }
  // Must come before the implicit search, which would otherwise get the chance to claim these
  // tokens.
  if (!argv.empty() && is_front_token(argv.front())) return argparse::ArgumentParser::parse_args(argv, std::move(ns));
  if (std::optional<Namespace> implicit = try_implicit_search(argv, ns)) return std::move(*implicit);
  reject_unknown_command(argv);
  return argparse::ArgumentParser::parse_args(argv, std::move(ns));
}

// Takes the leftmost command name whose preceding tokens all parse as prefix options. With the
// options of add_command_prefix_options, `--mode search web-search x` skips `search`, because
// `--mode` alone lacks its value, and routes to `web-search` with prefix `--mode search`.
std::optional<RoutedCommand> ArgumentParser::route_explicit_command(const std::vector<std::string>& argv) const {
  const argparse::ArgumentParser* prefix_parser = command_prefix_parser();
  if (prefix_parser == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const argparse::ArgumentParser* child = subcommand(argv[i]);
    if (child == nullptr) continue;
    const std::vector<std::string> prefix(argv.begin(), argv.begin() + static_cast<std::ptrdiff_t>(i));
    // A failed prefix parse only rejects this position; it never reaches the user.
    try {
      argparse::KnownArgs known = prefix_parser->parse_known_args(prefix);
      if (!known.extras.empty()) continue;
    } catch (const rt::SystemExit&) {
      continue;
    } catch (const rt::Error&) {
      continue;
    }
    // The prefix parser accepts options that a given command may lack, so each one is looked up on
    // the child and reported by name.
    for (const std::string& token : prefix) {
      const std::string option = prefix_option_name(token, *prefix_parser);
      if (!option.empty() && child->find_option(option) == nullptr)
        error(option + " is not valid for `kavri " + argv[i] + "`");
    }
    return RoutedCommand{argv[i], prefix, std::vector<std::string>(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end())};
  }
  return std::nullopt;
}

std::optional<Namespace> ArgumentParser::try_implicit_search(const std::vector<std::string>& argv,
                                                             const Namespace& ns) const {
  const argparse::ArgumentParser* search = subcommand("search");
  if (search == nullptr) return std::nullopt;
  argparse::KnownArgs known;
  // A usage error here only means "not a search"; --help still prints and exits.
  try {
    known = search->parse_known_intermixed_args(argv, ns);
  } catch (const UsageExit&) {
    return std::nullopt;
  }
  // Leftover tokens mean the line does not fit search completely, so the other steps must judge
  // it.
  if (!known.extras.empty()) return std::nullopt;
  if (!routing::is_implicit_search_query(common::text_of(known.ns, "query"))) return std::nullopt;
  known.ns.set("command", "search");
  return std::move(known.ns);
}

std::optional<std::string> ArgumentParser::first_positional(const std::vector<std::string>& argv) const {
  // The search parser binds option values, so `--intent "explain this" update` names
  // `update` rather than the option's value.
  const argparse::ArgumentParser* search = subcommand("search");
  if (search == nullptr) return first_dashless(argv);
  argparse::KnownArgs known;
  try {
    known = search->parse_known_intermixed_args(argv);
  } catch (const UsageExit&) {
    return first_dashless(argv);
  }
  const Value* query = known.ns.find("query");
  if (query == nullptr || query->is_none()) return std::nullopt;
  return query->is_string() ? query->as_string() : query->str();
}

// Returns quietly when there is no catalog, no positional or a known command, leaving the error to
// the base parser. Otherwise it ends in an exception.
void ArgumentParser::reject_unknown_command(const std::vector<std::string>& argv) const {
  std::shared_ptr<catalog::CommandCatalog> cat = catalog::catalog_of(*this);
  if (cat == nullptr) return;
  std::optional<std::string> token = first_positional(argv);
  if (!token || subcommand(*token) != nullptr) return;
  if (routing::is_implicit_search_query(*token)) {
    // A search-shaped list that search cannot take: search's own usage error is the
    // real reason.
    if (const argparse::ArgumentParser* search = subcommand("search")) (void)search->parse_intermixed_args(argv);
  }
  throw ParserExit(exit_codes::EXIT_BAD_ARGS, "", catalog::unknown_command_message(*token, *cat) + "\n");
}

// Values get no type or choices here because the prefix is replayed to the child: `--mode bogus
// search x` passes this parser and is judged by search's own choices.
void add_command_prefix_options(argparse::ArgumentParser& parser) {
  // No default: a destination stays absent unless its option is given.
  auto absent = [](argparse::ArgOptions options) {
    options.default_value = Value(std::string(argparse::SUPPRESS));
    return options;
  };
  parser.add_argument({"--mode"}, absent({.dest = "mode"}));
  parser.add_argument({"--verbose", "-v"}, absent({.action = ActionKind::store_true, .dest = "verbose"}));
  parser.add_argument({"--json"}, absent({.action = ActionKind::store_true, .dest = "json_output"}));
  parser.add_argument({"--color"}, absent({.action = ActionKind::store_const, .const_value = Value(true), .dest = "color"}));
  parser.add_argument({"--no-color"},
                      absent({.action = ActionKind::store_const, .const_value = Value(false), .dest = "color"}));
  parser.add_argument({"-m", "--max-count"}, absent({.dest = "top_k"}));
}

// Reduces a token to the option name used for lookup: `--mode=fast` becomes `--mode`, and `-m5`
// becomes `-m` when the prefix parser knows `-m`. A token without a leading dash, or a lone `-`,
// counts as a value. The exact lookup comes first so that a full option name is never cut.
std::string prefix_option_name(std::string_view token, const argparse::ArgumentParser& prefix_parser) {
  if (!token.starts_with("-") || token == "-") return "";
  if (prefix_parser.find_option(token) != nullptr) return std::string(token);
  if (token.starts_with("--")) return std::string(token.substr(0, token.find('=')));
  if (token.size() >= 2 && prefix_parser.find_option(token.substr(0, 2)) != nullptr) return std::string(token.substr(0, 2));
  return std::string(token);
}

}  // namespace kavri::cli::parser
