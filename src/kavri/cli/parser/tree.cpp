/*
 * Builds the kavri command tree and runs the two commands that read it back. build_parser asks a
 * handler lookup about each entry of a declaration table, registers those it can run, and adds
 * help and completion. finalize_command_tree then walks the result, adding verbose switches,
 * missing descriptions and an entry for groups called without a verb, so commands have to be in
 * place before it runs. When help or completion runs, it builds a fresh tree with the lookup it
 * was created with, so its output names the same commands.
 */
#include "kavri/cli/parser/parser.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <utility>

#include "kavri/core/exit_codes.h"
#include "kavri/rt/text.h"

namespace kavri::cli::parser {

namespace {

using argparse::ActionKind;
using argparse::Namespace;
using argparse::ParserExit;
using argparse::Value;

using common::write_stdout;

// Declared early because the handlers made below call them, while their bodies need build_parser,
// which in turn uses those handlers.
void help_with(const handlers::HandlerLookup& lookup, Namespace& args);
void completion_with(const handlers::HandlerLookup& lookup, Namespace& args);

// The lambda captures the lookup by value. The handler runs long after this call, when the
// caller's object behind the reference may be gone.
void add_help_command(argparse::SubParsersAction& subparsers, const handlers::HandlerLookup& lookup) {
  argparse::ArgumentParser& help = catalog::register_command(
      subparsers, "help", "self",
      {.help = "Show the command catalog or one command's help",
       .description = "Print the command catalog, or the help for one command.\n"
                      "`kavri help COMMAND` is identical to `kavri COMMAND --help`.",
       .formatter_class = argparse::formatter_of<argparse::RawDescriptionHelpFormatter>()});
  // Zero or more words are taken: "kavri help source list" gives the list "source", "list", and a
  // bare "kavri help" gives an empty list, which help_with answers with the catalog.
  help.add_argument({"topic"}, {.nargs = argparse::Nargs('*'),
                                .default_value = Value(Value::List{}),
                                .help = "Command path, e.g. `source site author`"});
  // Read only when no topic is given; help for a named command ignores it.
  help.add_argument({"--all"}, {.action = ActionKind::store_true,
                                .help = "Also list host backends and development tools",
                                .dest = "show_all"});
  help.set_defaults({{"func", common::handler_value(common::make_handler(
                                   "cmd_help", [lookup](Namespace& args) { help_with(lookup, args); }))}});
}

void add_completion_command(argparse::SubParsersAction& subparsers, const handlers::HandlerLookup& lookup) {
  argparse::ArgumentParser& completion = catalog::register_command(
      subparsers, "completion", "self",
      {.help = "Print a shell completion script",
       .description = "Print a shell completion script generated from the real command tree.\n"
                      "\n"
                      "Examples:\n"
                      "  kavri completion zsh  > \"${fpath[1]}/_kavri\"\n"
                      "  kavri completion bash > /usr/local/etc/bash_completion.d/kavri\n"
                      "  kavri completion fish > ~/.config/fish/completions/kavri.fish",
       .formatter_class = argparse::formatter_of<argparse::RawDescriptionHelpFormatter>()});
  // Other shells are refused while parsing, so through the parser render_completion receives one
  // of these three names.
  completion.add_argument({"shell"}, {.choices = std::vector<Value>{"bash", "zsh", "fish"}, .help = "Target shell"});
  completion.set_defaults({{"func", common::handler_value(common::make_handler(
                                         "cmd_completion",
                                         [lookup](Namespace& args) { completion_with(lookup, args); }))}});
}

// The commands this module declares, in registration order, with the handler each
// stores. page-search and the later commands are added by their own builders when
// those land.
struct Declaration {
  // The name handed to the lookup. Two entries may share one, as ask and dig do with cmd_ask.
  std::string_view handler;
  // Must be set whenever declare_with_verbs is null, because build_parser then calls it without a
  // further check.
  argparse::ArgumentParser& (*declare)(argparse::SubParsersAction&, const common::Handler&) = nullptr;
  // A command whose verbs store a handler of their own besides `handler` (`chat`):
  // that handler's name and the declaration taking both; registered when both are built.
  std::string_view verb_handler{};
  argparse::ArgumentParser& (*declare_with_verbs)(argparse::SubParsersAction&, const common::Handler&,
                                                  const common::Handler&) = nullptr;
};
// Keep the size equal to the number of entries. With too few entries the array still compiles, and
// its tail holds empty names and null pointers.
constexpr std::array<Declaration, 18> DECLARATIONS{{
    {"cmd_gen_stopwords", &add_gen_stopwords_parser},
    {"cmd_search", &add_search_parser},
    {"cmd_source_map", &add_source_map_parser},
    {"cmd_read_source", &add_read_source_parser},
    {"cmd_web_search", &add_web_search_parser},
    {"cmd_web_dig", &add_web_dig_parser},
    {"cmd_isearch", &add_isearch_parser},
    {"cmd_source", &add_source_parser},
    {"cmd_project", &add_project_parser},
    {"cmd_context", &add_context_parser},
    {.handler = "cmd_chat_repl", .verb_handler = "cmd_chat", .declare_with_verbs = &add_chat_parser},
    {"cmd_agent_stats", &add_agent_parser},
    {"cmd_ask", &add_ask_parser},
    {"cmd_ask", &add_dig_parser},
    {"cmd_bm25_build", &add_index_parser},
    {"cmd_tokenize_server", &add_tokenize_server_parser},
    {"cmd_clean", &add_clean_parser},
    {"cmd_eval", &add_eval_parser},
}};

}  // namespace

// ---------------------------------------------------------------------------
// Tree assembly.

std::unique_ptr<ArgumentParser> build_parser() { return build_parser(handlers::built_handler); }

std::unique_ptr<ArgumentParser> build_parser(const handlers::HandlerLookup& lookup) {
  auto root = std::make_unique<ArgumentParser>(argparse::ParserOptions{
      .prog = "kavri",
      .description = std::string(TOP_LEVEL_DESCRIPTION),
      .epilog = std::string(TOP_LEVEL_HELP),
      .formatter_class = argparse::formatter_of<catalog::CatalogHelpFormatter>(),
  });
  // The parser expands %(prog)s to its own prog, so the output is "kavri" followed by the version.
  root->add_argument({"--version"}, {.action = ActionKind::version, .version = "%(prog)s " + common::version()});
  argparse::SubParsersAction& subparsers = root->add_subparsers(
      {.title = "commands", .dest = "command", .metavar = "COMMAND", .parser_class = parser_class()});
  // Comes before any command is declared: the declarations go through catalog::register_command,
  // which is handed only this selector.
  catalog::attach_catalog(subparsers);

  // A command without a built handler is not registered, so it is an unknown word
  // rather than a command that pretends to run.
  for (const Declaration& d : DECLARATIONS) {
    common::Handler handler = lookup(d.handler);
    if (!handler) continue;
    // A command with verb handlers needs both lookups to succeed. If cmd_chat_repl is built and
    // cmd_chat is not, neither branch runs and chat stays out of the tree.
    if (d.declare_with_verbs == nullptr) {
      d.declare(subparsers, handler);
    } else if (common::Handler verbs = lookup(d.verb_handler)) {
      d.declare_with_verbs(subparsers, handler, verbs);
    }
  }
  // These two skip the lookup test, so even a lookup that knows no handler yields a tree with help
  // and completion.
  add_help_command(subparsers, lookup);
  add_completion_command(subparsers, lookup);

  finalize_command_tree(*root);
  // The root is not one of the parsers finalization changes, yet its help lists the
  // verbose switch like every command's, and `kavri -v` alone must parse.
  root->add_argument({"--verbose", "-v"}, {.action = ActionKind::store_true, .help = std::string(VERBOSE_HELP)});

  // A separate parser for options typed before the command word. With add_help off it does not
  // claim -h.
  auto prefix_parser = std::make_shared<ArgumentParser>(argparse::ParserOptions{.prog = "kavri", .add_help = false});
  add_command_prefix_options(*prefix_parser);

  // Copies names and parser pointers after the last registration; a command added later would be
  // missing from it. The pointers are of use only while the tree lives.
  SubcommandMap map(subparsers.name_map().begin(), subparsers.name_map().end());
  root->attributes()[std::string(SUBCOMMANDS_ATTR)] = std::move(map);
  root->attributes()[std::string(COMMAND_PREFIX_PARSER_ATTR)] = std::shared_ptr<argparse::ArgumentParser>(prefix_parser);
  root->attributes()[std::string(catalog::CATALOG_ATTR)] = catalog::catalog_of(subparsers);
  return root;
}

// ---------------------------------------------------------------------------
// Finalization.

namespace detail {

// Children with no help, empty help or the suppress marker are left out, so the caller finds
// nothing and keeps their description as it is. For a repeated name the first text stays.
std::map<std::string, std::string> child_help_texts(const argparse::SubParsersAction& selector) {
  std::map<std::string, std::string> out;
  for (const auto& entry : selector.entries()) {
    if (!entry->help || entry->help->empty() || *entry->help == argparse::SUPPRESS) continue;
    out.emplace(entry->dest, *entry->help);
  }
  return out;
}

// Looks at the first selector only. A leaf command gives an empty result, which help_with takes as
// "no such subcommand" for any further word.
std::vector<std::pair<std::string, argparse::ArgumentParser*>> subcommand_choices(
    const argparse::ArgumentParser& parser) {
  for (const argparse::Action* action : parser.actions())
    if (const argparse::SubParsersAction* selector = action->as_subparsers()) return selector->name_map();
  return {};
}

}  // namespace detail

// Makes the func for a group whose verb was required. Verbs that store their own func replace it;
// it runs when the verb is missing, or when a verb relies on the group's handler. The latter works
// only if there is an inner handler and dest holds text.
common::Handler group_entry(const argparse::ArgumentParser& parser, std::string dest, common::Handler inner) {
  // A plain pointer is captured, so the handler must not be run after the parser tree is
  // destroyed.
  const argparse::ArgumentParser* group = &parser;
  auto run = [group, dest = std::move(dest), inner](Namespace& args) {
    if (inner && !common::text_of(args, dest).empty()) {
      inner->run(args);
      return;
    }
    throw ParserExit(exit_codes::EXIT_BAD_ARGS, "", group->format_help());
  };
  // The wrapper takes over the inner handler's name, so the command is still known by it;
  // "group_entry" is used only where there was none.
  return std::make_shared<const common::CommandHandler>(
      common::CommandHandler{inner ? inner->name : std::string("group_entry"), std::move(run), inner});
}

// Visits each reachable parser once, children after their parent. It changes the tree in place.
void finalize_command_tree(argparse::ArgumentParser& root) {
  // Each item pairs a parser with the help line its parent shows for it, a fallback for a missing
  // description.
  std::vector<std::pair<argparse::ArgumentParser*, std::string>> work{{&root, ""}};
  std::set<const argparse::ArgumentParser*> seen{&root};
  std::set<const argparse::ArgumentParser*> nested;
  while (!work.empty()) {
    // Copied out rather than referenced, because pop_back destroys the element.
    auto [p, inherited_help] = work.back();
    work.pop_back();
    if (p != &root) {
      if (p->find_option("--verbose") == nullptr) {
        std::vector<std::string> names{"--verbose"};
        // A command that already uses -v for something else gets only the long form; adding the
        // short one too would clash.
        if (p->find_option("-v") == nullptr) names.emplace_back("-v");
        p->add_argument(std::move(names), {.action = ActionKind::store_true, .help = std::string(VERBOSE_HELP)});
      }
      // A nested default would overwrite a -v given to the command above it.
      if (nested.contains(p)) p->find_option("--verbose")->default_value = Value(argparse::SUPPRESS);
      if (!inherited_help.empty() && (!p->description() || rt::text::strip(*p->description()).empty()))
        p->set_description(inherited_help);
    }
    for (argparse::Action* action : p->actions()) {
      argparse::SubParsersAction* selector = action->as_subparsers();
      if (selector == nullptr) continue;
      const std::map<std::string, std::string> helps = detail::child_help_texts(*selector);
      if (selector->required) {
        // With the mark cleared, parsing succeeds without a verb and control reaches the func
        // stored below, which answers with the help.
        selector->required = false;
        common::Handler inner;
        if (std::optional<Value> func = p->get_default("func")) {
          // handler_of reads from a namespace, so the group's own default is put into a throwaway
          // one to get at its handler before it is replaced.
          Namespace probe;
          probe.set("func", *func);
          inner = common::handler_of(probe);
        }
        p->set_defaults({{"func", common::handler_value(group_entry(*p, selector->dest, inner))}});
      }
      for (const auto& [name, child] : selector->name_map()) {
        // One parser can be listed under several names. Marking it on first sight keeps it from
        // being queued again.
        if (seen.contains(child)) continue;
        seen.insert(child);
        // Direct children of the root keep a real verbose default. In "kavri source -v list" the
        // source parser sets the flag, and the suppressed default of list leaves it alone.
        if (p != &root) nested.insert(child);
        auto it = helps.find(name);
        work.emplace_back(child, it == helps.end() ? std::string() : it->second);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The help command.

void cmd_help(Namespace& args) { help_with(handlers::built_handler, args); }

// Uses the registered handlers. A completion command inside a tree built with another lookup calls
// completion_with with that lookup instead.
void cmd_completion(Namespace& args) { completion_with(handlers::built_handler, args); }

namespace {

void completion_with(const handlers::HandlerLookup& lookup, Namespace& args) {
  std::unique_ptr<ArgumentParser> root = build_parser(lookup);
  write_stdout(render_completion(*root, common::text_of(args, "shell")));
}

void help_with(const handlers::HandlerLookup& lookup, Namespace& args) {
  std::unique_ptr<ArgumentParser> root = build_parser(lookup);
  std::shared_ptr<catalog::CommandCatalog> cat = catalog::catalog_of(*root);
  std::vector<std::string> topic;
  // A topic that is absent or not a list counts as empty and leads to the catalog.
  if (const Value* v = args.find("topic"); v != nullptr && v->is_list()) topic = v->as_list();
  if (topic.empty()) {
    // Has to be set before format_help, which renders the catalog.
    if (cat) cat->show_all = common::flag_of(args, "show_all");
    write_stdout(root->format_help());
    return;
  }
  const argparse::ArgumentParser* target = root.get();
  std::vector<std::string> walked;
  for (const std::string& word : topic) {
    auto children = detail::subcommand_choices(*target);
    auto it = std::find_if(children.begin(), children.end(), [&](const auto& kv) { return kv.first == word; });
    if (it == children.end()) {
      std::string message;
      // An unknown first word gets the catalog's message. Deeper words are compared with their
      // siblings: for "source lst" the scope is "kavri source", and if suggest offers list, the
      // hint reads "kavri source list".
      if (walked.empty() && cat) {
        message = catalog::unknown_command_message(word, *cat);
      } else {
        std::string scope = "kavri";
        for (const std::string& w : walked) scope += " " + w;
        std::vector<std::string> names;
        for (const auto& kv : children) names.push_back(kv.first);
        // Sorted so that the suggestion does not depend on the order in which commands were
        // registered.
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

}  // namespace

}  // namespace kavri::cli::parser
