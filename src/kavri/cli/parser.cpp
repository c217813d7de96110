/*
 * Builds the `kavri` command tree and decides which parser reads a command line. build_parser
 * registers the commands, finalizes the tree and stores the word map, the prefix parser and the
 * catalog as attributes on the root; ArgumentParser::parse_args reads them back to route. A line
 * is tried as an explicit command, then as a front token, then as a search without its command
 * word, and is otherwise rejected. Usage failures leave as exceptions, which the routing catches
 * where they merely rule out one reading. Finalization has to follow registration, as it walks the
 * commands present at that moment.
 */
#include "kavri/cli/parser.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "kavri/cli/routing.h"
#include "kavri/exit_codes.h"
#include "kavri/rt/text.h"

namespace kavri::cli::parser {

namespace {

using argparse::ActionKind;
using argparse::Namespace;
using argparse::ParserExit;
using argparse::UsageExit;
using argparse::Value;

// Gives null both when the name is missing and when the stored type is not exactly T:
// std::any_cast does no base or derived conversion, so writers must store the very type the
// readers ask for. The pointer refers into the parser's attribute map and lasts no longer than
// that entry.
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

// Joins the options before a command word to the tokens after it, which drops the word itself: for
// `--json search foo` the child parser receives `--json foo`.
std::vector<std::string> concat(const std::vector<std::string>& a, std::vector<std::string>::const_iterator b_begin,
                                std::vector<std::string>::const_iterator b_end) {
  std::vector<std::string> out(a);
  out.insert(out.end(), b_begin, b_end);
  return out;
}

// A rough fallback that knows nothing of option values: for `--mode x update` it returns "x", not
// "update".
std::optional<std::string> first_dashless(const std::vector<std::string>& argv) {
  for (const std::string& token : argv)
    if (!token.starts_with("-")) return token;
  return std::nullopt;
}

void write_stdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

const common::Handler& help_handler() {
  static const common::Handler handler = common::make_handler("cmd_help", [](Namespace& args) { cmd_help(args); });
  return handler;
}

void add_help_command(argparse::SubParsersAction& subparsers) {
  argparse::ArgumentParser& help = catalog::register_command(
      subparsers, "help", "self",
      {.help = "Show the command catalog or one command's help",
       .description = "Print the command catalog, or the help for one command.\n"
                      "`kavri help COMMAND` is identical to `kavri COMMAND --help`.",
       .formatter_class = argparse::formatter_of<argparse::RawDescriptionHelpFormatter>()});
  // The empty list as default lets cmd_help treat `kavri help` without words as a request for the
  // catalog.
  help.add_argument({"topic"}, {.nargs = argparse::Nargs('*'),
                                .default_value = Value(Value::List{}),
                                .help = "Command path, e.g. `source site author`"});
  help.add_argument({"--all"}, {.action = ActionKind::store_true,
                                .help = "Also list host backends and development tools",
                                .dest = "show_all"});
  help.set_defaults({{"func", common::handler_value(help_handler())}});
}

}  // namespace

// ---------------------------------------------------------------------------
// The parser class and its routing.

ArgumentParser::ArgumentParser(argparse::ParserOptions options)
    : argparse::ArgumentParser([&] {
        // Abbreviated long options stay off unless the caller turned them on, so a shortened name
        // is not silently taken for a longer one.
        if (!options.allow_abbrev) options.allow_abbrev = false;
        return std::move(options);
      }()) {}

// Given to add_subparsers so that child parsers are of this class too and share its abbreviation
// rule. They carry no word map unless one is attached, and without a map parse_args is the plain
// base version.
argparse::ParserFactory parser_class() {
  return [](const argparse::ParserOptions& options) -> std::unique_ptr<argparse::ArgumentParser> {
    return std::make_unique<ArgumentParser>(options);
  };
}

const SubcommandMap* ArgumentParser::subcommands() const { return attribute<SubcommandMap>(*this, SUBCOMMANDS_ATTR); }

// Matches whole names exactly. The result is null for an unknown word as well as for a parser
// without a map, and is owned by the tree, not by the caller.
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

// The order of the attempts matters. An explicit command wins over a search reading, so a query
// that starts with a command word runs that command; front tokens go to the root before search can
// claim them. If reject_unknown_command finds nothing to refuse, the root parser has the last word
// and reports its own error.
Namespace ArgumentParser::parse_args(const std::vector<std::string>& args, Namespace ns) const {
  if (subcommands() == nullptr) return argparse::ArgumentParser::parse_args(args, std::move(ns));
  const std::vector<std::string> argv(args);

  if (std::optional<RoutedCommand> routed = route_explicit_command(argv)) {
    // Not null: route_explicit_command found this word in the same map.
    const argparse::ArgumentParser* child = subcommand(routed->command);
    Namespace result;
    // `skill search` has a parser of its own, reached directly so that options and words may be
    // mixed. With `--json skill search foo`, prefix is `--json` and rest is `search foo`; skipping
    // the first token of rest gives it `--json foo`.
    const auto* skill_search =
        attribute<argparse::ArgumentParser*>(*child, SKILL_SEARCH_PARSER_ATTR);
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
    // The child was called directly, past the root's selector that would have recorded the word,
    // so it is set by hand.
    result.set("command", routed->command);
    return result;
  }
  if (!argv.empty() && is_front_token(argv.front())) return argparse::ArgumentParser::parse_args(argv, std::move(ns));
  // Passes ns without moving it, because a failed attempt must leave it intact for the root parser
  // below.
  if (std::optional<Namespace> implicit = try_implicit_search(argv, ns)) return std::move(*implicit);
  reject_unknown_command(argv);
  return argparse::ArgumentParser::parse_args(argv, std::move(ns));
}

// Takes the first command word whose preceding tokens are complete prefix options. In `--mode
// search search foo` the first "search" fails, since `--mode` alone lacks its value, and the
// second is chosen with prefix `--mode search`. In `how search works` the prefix `how` is left
// over as an extra, so no position fits and the line can still become a search.
std::optional<RoutedCommand> ArgumentParser::route_explicit_command(const std::vector<std::string>& argv) const {
  const argparse::ArgumentParser* prefix_parser = command_prefix_parser();
  if (prefix_parser == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const argparse::ArgumentParser* child = subcommand(argv[i]);
    if (child == nullptr) continue;
    const std::vector<std::string> prefix(argv.begin(), argv.begin() + static_cast<std::ptrdiff_t>(i));
    // A failed prefix parse only rejects this position; it never reaches the user.
    try {
      // Only acceptance counts here. The parsed values are thrown away, as the child parses the
      // same tokens again.
      argparse::KnownArgs known = prefix_parser->parse_known_args(prefix);
      if (!known.extras.empty()) continue;
    } catch (const rt::SystemExit&) {
      continue;
    } catch (const rt::Error&) {
      continue;
    }
    // Checked after the position is settled, so the error can name both the option and the command
    // that lacks it. Option values such as the 5 in `-m 5` give an empty name and are passed over.
    for (const std::string& token : prefix) {
      const std::string option = prefix_option_name(token, *prefix_parser);
      if (!option.empty() && child->find_option(option) == nullptr)
        error(option + " is not valid for `kavri " + argv[i] + "`");
    }
    return RoutedCommand{argv[i], prefix, std::vector<std::string>(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end())};
  }
  return std::nullopt;
}

// Accepts the line only if search's parser takes every token and the query then passes the routing
// test. Parsing comes first so that the test sees the real query and not an option's value.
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
  if (!known.extras.empty()) return std::nullopt;
  if (!routing::is_implicit_search_query(common::text_of(known.ns, "query"))) return std::nullopt;
  // Makes the result look as if the user had typed `search`.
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
  // Options alone are not an unknown command; without a word reject_unknown_command stays silent.
  if (query == nullptr || query->is_none()) return std::nullopt;
  return query->is_string() ? query->as_string() : query->str();
}

// Returning means there is no verdict: no catalog, no positional word, or a word that is a real
// command but was refused by the router. The caller must go on to a parser that reports the
// trouble.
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
  // The first text is for standard output and stays empty, so the message appears on standard
  // error alone.
  throw ParserExit(exit_codes::EXIT_BAD_ARGS, "", catalog::unknown_command_message(*token, *cat) + "\n");
}

// These options may stand before the command word. Adding one here merely lets the router step
// over it; the command itself must declare it too, or route_explicit_command refuses the line.
// Suppressed defaults keep options that were not given out of the namespace.
void add_command_prefix_options(argparse::ArgumentParser& parser) {
  const Value absent(argparse::SUPPRESS);
  parser.add_argument({"--mode"}, {.default_value = absent, .dest = "mode"});
  parser.add_argument({"--verbose", "-v"}, {.action = ActionKind::store_true, .default_value = absent, .dest = "verbose"});
  parser.add_argument({"--json"}, {.action = ActionKind::store_true, .default_value = absent, .dest = "json_output"});
  parser.add_argument({"--color"},
                      {.action = ActionKind::store_const, .const_value = Value(true), .default_value = absent, .dest = "color"});
  parser.add_argument({"--no-color"},
                      {.action = ActionKind::store_const, .const_value = Value(false), .default_value = absent, .dest = "color"});
  parser.add_argument({"-m", "--max-count"}, {.default_value = absent, .dest = "top_k"});
}

// Reduces a token to the option it spells: `--mode=fast` gives `--mode`, `-m5` gives `-m`, while
// `5` and `-` give "". The exact lookup comes first, and a short token that matches nothing is
// returned whole so that an error can quote it.
std::string prefix_option_name(std::string_view token, const argparse::ArgumentParser& prefix_parser) {
  if (!token.starts_with("-") || token == "-") return "";
  if (prefix_parser.find_option(token) != nullptr) return std::string(token);
  if (token.starts_with("--")) return std::string(token.substr(0, token.find('=')));
  if (token.size() >= 2 && prefix_parser.find_option(token.substr(0, 2)) != nullptr) return std::string(token.substr(0, 2));
  return std::string(token);
}

// ---------------------------------------------------------------------------
// Tree assembly.

std::unique_ptr<ArgumentParser> build_parser() {
  auto root = std::make_unique<ArgumentParser>(argparse::ParserOptions{
      .prog = "kavri",
      .description = std::string(TOP_LEVEL_DESCRIPTION),
      .epilog = std::string(TOP_LEVEL_HELP),
      .formatter_class = argparse::formatter_of<catalog::CatalogHelpFormatter>(),
  });
  root->add_argument({"--version"}, {.action = ActionKind::version, .version = "%(prog)s " + common::version()});
  argparse::SubParsersAction& subparsers = root->add_subparsers(
      {.title = "commands", .dest = "command", .metavar = "COMMAND", .parser_class = parser_class()});
  // Done before the first command is added, since registration takes the selector that carries the
  // catalog.
  catalog::attach_catalog(subparsers);

  // Commands join here in the catalog's registration order as their modules land;
  // a command without a handler is not registered, so it is an unknown word.
  add_help_command(subparsers);

  // Commands registered after this call would miss the verbose switch, the inherited description
  // and the group handler.
  finalize_command_tree(*root);
  // The root is not one of the parsers finalization changes, yet its help lists the
  // verbose switch like every command's, and `kavri -v` alone must parse.
  root->add_argument({"--verbose", "-v"}, {.action = ActionKind::store_true, .help = std::string(VERBOSE_HELP)});

  // Without a help option, `--help` before a command word is left over as an extra, so the router
  // rejects that position and does not swallow the request.
  auto prefix_parser = std::make_shared<ArgumentParser>(argparse::ParserOptions{.prog = "kavri", .add_help = false});
  add_command_prefix_options(*prefix_parser);

  // A snapshot of names and borrowed parser pointers: it is valid while the root lives, and a
  // command added later would not be routed.
  SubcommandMap map(subparsers.name_map().begin(), subparsers.name_map().end());
  root->attributes()[std::string(SUBCOMMANDS_ATTR)] = std::move(map);
  // The explicit base type is needed, because command_prefix_parser asks for exactly this
  // shared_ptr type and would get null for a pointer to the derived class.
  root->attributes()[std::string(COMMAND_PREFIX_PARSER_ATTR)] = std::shared_ptr<argparse::ArgumentParser>(prefix_parser);
  root->attributes()[std::string(catalog::CATALOG_ATTR)] = catalog::catalog_of(subparsers);
  return root;
}

// ---------------------------------------------------------------------------
// Finalization.

namespace detail {

// Entries with missing, empty or suppressed help are left out, so a lookup that fails means there
// is no text to inherit. If a name occurs twice the first text stays.
std::map<std::string, std::string> child_help_texts(const argparse::SubParsersAction& selector) {
  std::map<std::string, std::string> out;
  for (const auto& entry : selector.entries()) {
    if (!entry->help || entry->help->empty() || *entry->help == argparse::SUPPRESS) continue;
    out.emplace(entry->dest, *entry->help);
  }
  return out;
}

// Looks at the first selector and stops there. A command without subcommands gives an empty list,
// which is how the help walk notices a word too many.
std::vector<std::pair<std::string, argparse::ArgumentParser*>> subcommand_choices(
    const argparse::ArgumentParser& parser) {
  for (const argparse::Action* action : parser.actions())
    if (const argparse::SubParsersAction* selector = action->as_subparsers()) return selector->name_map();
  return {};
}

}  // namespace detail

// Runs the inner handler when a subcommand was chosen and otherwise ends with the group's help on
// standard error and the bad-arguments status. The help is formatted when the handler runs, so it
// shows the finished tree. The group is held by raw pointer, hence the tree must outlive the
// handler. The result keeps the inner handler's name and a link to it, so wrapping does not hide
// which command it stands for.
common::Handler group_entry(const argparse::ArgumentParser& parser, std::string dest, common::Handler inner) {
  const argparse::ArgumentParser* group = &parser;
  auto run = [group, dest = std::move(dest), inner](Namespace& args) {
    if (inner && !common::text_of(args, dest).empty()) {
      inner->run(args);
      return;
    }
    throw ParserExit(exit_codes::EXIT_BAD_ARGS, "", group->format_help());
  };
  return std::make_shared<const common::CommandHandler>(
      common::CommandHandler{inner ? inner->name : std::string("group_entry"), std::move(run), inner});
}

// Visits the tree with an explicit stack, each parser once and after its parent, since the parent
// supplies the help text a child may inherit. The root itself gets no verbose switch or
// description here, but its selectors are processed like the others.
void finalize_command_tree(argparse::ArgumentParser& root) {
  std::vector<std::pair<argparse::ArgumentParser*, std::string>> work{{&root, ""}};
  std::set<const argparse::ArgumentParser*> seen{&root};
  std::set<const argparse::ArgumentParser*> nested;
  while (!work.empty()) {
    auto [p, inherited_help] = work.back();
    work.pop_back();
    if (p != &root) {
      if (p->find_option("--verbose") == nullptr) {
        std::vector<std::string> names{"--verbose"};
        // A command may already use `-v` for something else; then just the long form is added.
        if (p->find_option("-v") == nullptr) names.emplace_back("-v");
        p->add_argument(std::move(names), {.action = ActionKind::store_true, .help = std::string(VERBOSE_HELP)});
      }
      // A nested default would overwrite a -v given to the command above it.
      if (nested.contains(p)) p->find_option("--verbose")->default_value = Value(argparse::SUPPRESS);
      // A blank description is filled with the line the parent's listing shows for this command;
      // text of its own is kept.
      if (!inherited_help.empty() && (!p->description() || rt::text::strip(*p->description()).empty()))
        p->set_description(inherited_help);
    }
    for (argparse::Action* action : p->actions()) {
      argparse::SubParsersAction* selector = action->as_subparsers();
      if (selector == nullptr) continue;
      const std::map<std::string, std::string> helps = detail::child_help_texts(*selector);
      // Dropping the requirement lets a line without a subcommand parse, so that group_entry can
      // answer with the full help in place of a short usage error.
      if (selector->required) {
        selector->required = false;
        common::Handler inner;
        if (std::optional<Value> func = p->get_default("func")) {
          // handler_of reads handlers from a Namespace, so the default is placed in a temporary
          // one to be unpacked. Without a default, inner stays null and group_entry has just the
          // help to offer.
          Namespace probe;
          probe.set("func", *func);
          inner = common::handler_of(probe);
        }
        p->set_defaults({{"func", common::handler_value(group_entry(*p, selector->dest, inner))}});
      }
      for (const auto& [name, child] : selector->name_map()) {
        // Two names can lead to one parser; it is then finalized once, with the help text of the
        // name met first.
        if (seen.contains(child)) continue;
        seen.insert(child);
        // Direct children of the root keep an ordinary verbose default; deeper ones are marked so
        // that theirs is suppressed.
        if (p != &root) nested.insert(child);
        auto it = helps.find(name);
        work.emplace_back(child, it == helps.end() ? std::string() : it->second);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The help command.

void cmd_help(Namespace& args) {
  // Works on a fresh tree, so changing show_all below does not touch the one that parsed this
  // command line.
  std::unique_ptr<ArgumentParser> root = build_parser();
  std::shared_ptr<catalog::CommandCatalog> cat = catalog::catalog_of(*root);
  std::vector<std::string> topic;
  if (const Value* v = args.find("topic"); v != nullptr && v->is_list()) topic = v->as_list();
  if (topic.empty()) {
    // Has to be set before the help is formatted. It affects the catalog page alone; with a topic
    // the flag is not read.
    if (cat) cat->show_all = common::flag_of(args, "show_all");
    write_stdout(root->format_help());
    return;
  }
  const argparse::ArgumentParser* target = root.get();
  std::vector<std::string> walked;
  // Goes down one level per word and keeps the accepted words for the error text. For `kavri help
  // help x` the first word is found, but that command has no children, so "x" fails with "'x' is
  // not a subcommand of `kavri help`."
  for (const std::string& word : topic) {
    auto children = detail::subcommand_choices(*target);
    auto it = std::find_if(children.begin(), children.end(), [&](const auto& kv) { return kv.first == word; });
    if (it == children.end()) {
      std::string message;
      // A wrong first word gets the same message as an unknown command typed directly; the wording
      // below is for deeper levels, or for a tree without a catalog.
      if (walked.empty() && cat) {
        message = catalog::unknown_command_message(word, *cat);
      } else {
        std::string scope = "kavri";
        for (const std::string& w : walked) scope += " " + w;
        std::vector<std::string> names;
        for (const auto& kv : children) names.push_back(kv.first);
        // Sorting makes the candidates independent of the order of registration.
        std::sort(names.begin(), names.end());
        const std::vector<std::string> hits = catalog::suggest(word, names);
        const std::string hint = hits.empty() ? "" : " Did you mean `" + scope + " " + hits.front() + "`?";
        message = "'" + word + "' is not a subcommand of `" + scope + "`." + hint;
      }
      throw ParserExit(exit_codes::EXIT_BAD_ARGS, "", message + "\n");
    }
    target = it->second;
    walked.push_back(word);
  }
  write_stdout(target->format_help());
}

}  // namespace kavri::cli::parser
