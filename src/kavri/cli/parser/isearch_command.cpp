// `isearch`: one internal source (a wiki, a tracker, a saved website source, a
// bridged command) or, with `--source auto`, a fusion of the configured ones. The
// parser checks values only; which option combinations make sense is the handler's
// call, so it can explain the refusal in the source's terms.
#include <string>

#include "kavri/cli/command_source/command_source.h"
#include "kavri/cli/parser/parser.h"
#include "kavri/rt/text.h"

namespace kavri::cli::parser {

namespace {

using argparse::ActionKind;
using argparse::Value;

// Declares the command line of isearch and maps its options onto the namespace entries the handler
// reads. add_isearch_parser registers the command, adds the query, has add_internal_search_options
// declare the rest, and attaches the handler under func. Several options share a destination, so
// their order on the command line matters: --mode and its shortcut flags write mode, --color and
// --no-color write color, --filter and --site both extend internal_filters.
// append_internal_site_filter runs while arguments are parsed, not while options are declared, and
// is the one place where an option writes two destinations.
std::vector<Value> choices(std::initializer_list<std::string_view> names) {
  std::vector<Value> out;
  for (std::string_view n : names) out.emplace_back(n);
  return out;
}

// Translate `--site x` into the existing `site=x` internal filter. A source named by
// -s/--source wins over the website source the shortcut implies, in either order.
void append_internal_site_filter(const argparse::Action&, const argparse::ArgumentParser& parser, argparse::Namespace& ns,
                                 const Value& values, const std::optional<std::string>&) {
  // Surrounding whitespace goes first, so " go.dev " and "go.dev" give the same filter, and a
  // value of blanks alone is rejected before the namespace is touched.
  const std::string site = values.is_none() ? std::string() : rt::text::strip(values.str());
  if (site.empty()) parser.error("--site must not be empty");
  // Works on a copy of the list gathered so far and stores it back whole. Filters given earlier
  // survive: `--filter a=b --site x` ends as a=b, site=x, and a second --site adds another entry
  // instead of replacing the first.
  Value::List filters;
  if (const Value* current = ns.find("internal_filters"); current != nullptr && current->is_list())
    filters = current->as_list();
  filters.push_back("site=" + site);
  ns.set("internal_filters", Value(std::move(filters)));
  // The website source is filled in only while no source is set. A --source parsed earlier is
  // therefore kept, and one parsed later simply overwrites "chrome" through its ordinary store
  // into the same destination.
  if (const Value* source = ns.find("internal_source"); source == nullptr || source->is_none())
    ns.set("internal_source", Value("chrome"));
}

void add_internal_search_options(argparse::ArgumentParser& p) {
  // One list feeds both the --mode choices and the shortcut flags below, so a mode added here
  // gains its flag as well.
  const std::vector<Value> modes = choices({"fast", "normal", "ultra"});
  p.add_argument({"--mode"}, {.choices = modes, .help = "Quality mode"});
  // Gives --fast, --normal and --ultra, left out of the help text. Each stores its own name into
  // mode, just as --mode does, so with `--mode fast --ultra` the later one, ultra, stands.
  for (const Value& mode : modes)
    p.add_argument({"--" + mode.as_string()}, {.action = ActionKind::store_const,
                                               .const_value = mode,
                                               .help = std::string(argparse::SUPPRESS),
                                               .dest = "mode"});
  // The value lands in top_k, not in a name derived from the option, so the handler has to read it
  // there.
  p.add_argument({"-m", "--max-count"}, {.default_value = Value(10),
                                         .type = bounded_int(1, 50),
                                         .help = "Max results (1-50, default: 10)",
                                         .dest = "top_k"});
  p.add_argument({"--verbose", "-v"}, {.action = ActionKind::store_true, .help = "Verbose output"});
  p.add_argument({"--json"}, {.action = ActionKind::store_true, .help = "JSON output", .dest = "json_output"});
  // Both color flags write one destination and neither declares a default. The handler can thus
  // tell forced on, forced off and not stated apart.
  p.add_argument({"--color"}, {.action = ActionKind::store_const, .const_value = Value(true), .help = "Force color",
                               .dest = "color"});
  p.add_argument({"--no-color"}, {.action = ActionKind::store_const,
                                  .const_value = Value(false),
                                  .help = "Disable color",
                                  .dest = "color"});
  p.add_argument({"--intent"}, {.help = "Optional prompt-only intent hint for LLM phrase/query expansion"});
  // No plain-text entry: the empty default means no format was asked for.
  p.add_argument({"--format"}, {.default_value = Value(""),
                                .choices = choices({"files", "csv", "summary", "md", "json", "jsonl"}),
                                .help = "Output format (json: one document; jsonl: one record per line)",
                                .dest = "output_format"});
  // No default is given, so leaving the option out stays distinct from an explicit `-C 0`.
  p.add_argument({"-C", "--context"}, {.type = bounded_int(0, 50),
                                       .help = "Surrounding log records for sources that support it (currently logs)",
                                       .dest = "context_lines"});
  p.add_argument({"--read"}, {.default_value = Value(0),
                              .type = bounded_int(0, 3),
                              .help = "Return the full text of the first N documents on the page (0-3; via the "
                                      "source's fetch)",
                              .metavar = "N"});
  p.add_argument({"-s", "--source"},
                 {.help = "Internal source id as shown by `kavri source list` (for example: notes, tracker, web); "
                          "'auto' selects and fuses the best configured sources",
                  .metavar = "SOURCE",
                  .dest = "internal_source"});
  p.add_argument({"--cmd"}, {.help = "Ad-hoc command text; valid only with --source cmd", .dest = "command_text"});
  // The suppressed default keeps an unused --site from leaving an entry of its own in the
  // namespace. When it is used, the callback writes internal_filters and internal_source, so the
  // handler needs no separate case for a site.
  p.add_argument({"--site"},
                 {.action = ActionKind::custom,
                  .default_value = Value(argparse::SUPPRESS),
                  .help = "Corvane shortcut; equivalent to --source chrome --filter site=SITE when no --source is set",
                  .metavar = "SITE",
                  .callback = append_internal_site_filter});
  // The id is checked as the argument's type, during parsing. Whether --source web was also given
  // is not checked here.
  p.add_argument({"--web-provider"},
                 {.type = web_provider_id(),
                  .help = "Web search provider id: searxng, tavily, serper, exa, or an installed extension id (only "
                          "with --source web)",
                  .metavar = "PROVIDER",
                  .dest = "web_provider"});
  // Starts as an empty list, so the destination holds a list even when no filter is given. The
  // --site callback appends to this same destination and depends on that form.
  p.add_argument({"--filter"}, {.action = ActionKind::append,
                                .default_value = Value(Value::List{}),
                                .help = "Add one source-specific filter; repeat to include multiple values",
                                .metavar = "KEY=VALUE",
                                .dest = "internal_filters"});
  // Kept as raw text under its own destination: the JSON is neither parsed nor merged with the
  // --filter entries at this point.
  p.add_argument({"--filters-json"}, {.help = "Pass a JSON object with source-specific filters",
                                      .metavar = "JSON",
                                      .dest = "internal_filters_json"});
}

}  // namespace

// Builds the whole command in one call and returns its parser, so a caller can still reach the
// declaration afterwards.
argparse::ArgumentParser& add_isearch_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  // The description carries its own line breaks and aligned examples, which is why the raw
  // formatter is set; a reflowing one would run the examples together.
  argparse::ArgumentParser& p = catalog::register_command(
      subparsers, "isearch", "search",
      {.help = "Search an internal source",
       .description =
           "Search one internal source \u2014 a team wiki, an issue tracker, a website you are\n"
           "logged into, or any CLI you bridged in. `kavri source list` shows what is\n"
           "available; `kavri source --help` explains how to add more.\n"
           "\n"
           "Examples:\n"
           "  kavri isearch \"payment retry\" -s notes        one named source\n"
           "  kavri isearch \"payment retry\" -s auto         pick and fuse configured sources\n"
           "  kavri isearch \"release notes\" --site go.dev   a saved website source\n"
           "  kavri isearch \"bug 1234\" -s tracker --filter project=api\n"
           "\n"
           "A source that is not configured is a configuration error (exit 4), not an empty page.",
       .epilog = std::string(command_source::CMD_SOURCE_AGENT_BRIEF),
       .formatter_class = argparse::formatter_of<argparse::RawDescriptionHelpFormatter>()});
  // Takes exactly one argument, so a query of several words has to be quoted in the shell, as in
  // the examples above.
  p.add_argument({"query"}, {.help = "Search query"});
  add_internal_search_options(p);
  p.set_defaults({{"func", common::handler_value(handler)}});
  return p;
}

}  // namespace kavri::cli::parser
