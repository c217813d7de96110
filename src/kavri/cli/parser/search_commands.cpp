// The local retrieval commands (search, source-map, read-source), the public web
// commands (web-search, web-dig) and the option sets they share.
#include <initializer_list>
#include <string>

#include "kavri/cli/parser/parser.h"

namespace kavri::cli::parser {

namespace {

using argparse::ActionKind;
using argparse::Nargs;
using argparse::Value;

std::vector<Value> choices(std::initializer_list<std::string_view> names) {
  std::vector<Value> out;
  for (std::string_view n : names) out.emplace_back(n);
  return out;
}

// Reads the accepted modes from common::MODE_CHOICES(), so every `--mode` option in these commands
// follows that one list.
std::vector<Value> mode_choices() {
  std::vector<Value> out;
  for (const std::string& m : common::MODE_CHOICES()) out.emplace_back(m);
  return out;
}

// Written by hand, unlike the list from mode_choices(). When a mode is added or removed in
// common::MODE_CHOICES(), this text has to be changed as well or the help will disagree with what
// the parser accepts.
const std::string MODE_METAVAR = "{fast,normal,ultra}";
const std::string PROVIDER_HELP =
    "Web search provider id: searxng, tavily, serper, exa, or an installed extension id";

// Both options write the destination `color`, one as true and the other as false. No default is
// given, so this declaration does not turn an omitted option into a choice for or against color.
// The command prefix options use the same spellings and destination, which lets `--no-color` stand
// before or after a command that calls this helper.
void add_color_pair(argparse::ArgumentParser& p) {
  p.add_argument({"--color"}, {.action = ActionKind::store_const, .const_value = Value(true), .help = "Force color",
                               .dest = "color"});
  p.add_argument({"--no-color"},
                 {.action = ActionKind::store_const, .const_value = Value(false), .help = "Disable color",
                  .dest = "color"});
}

// Has no choices list because the help also admits installed extension ids, which a fixed list
// could not name. The converter from web_provider_id() handles the value instead.
void add_web_provider(argparse::ArgumentParser& p) {
  p.add_argument({"--web-provider"},
                 {.type = web_provider_id(), .help = PROVIDER_HELP, .metavar = "PROVIDER", .dest = "web_provider"});
}

// Keeps line breaks and column spacing in a description. Without it, the aligned example commands
// below would be wrapped into running text.
argparse::FormatterFactory raw_layout() { return argparse::formatter_of<argparse::RawDescriptionHelpFormatter>(); }

}  // namespace

// Adds options only; the caller supplies the positionals and the handler. The options shared with
// add_command_prefix_options must stay declared here: route_explicit_command looks up each prefix
// option on the child, so dropping `--json`, for instance, would make `kavri --json search x` an
// error.
void add_search_options(argparse::ArgumentParser& p) {
  p.add_argument({"--mode"}, {.choices = mode_choices(), .help = "Quality mode", .metavar = MODE_METAVAR});
  // Hidden shorthands: `--fast` stores the same value as `--mode fast`, so the handler reads a
  // single destination. These declarations carry no choices list, so the two literals must be kept
  // valid mode names by hand.
  for (std::string_view mode : {"fast", "normal"})
    p.add_argument({"--" + std::string(mode)}, {.action = ActionKind::store_const,
                                                 .const_value = Value(mode),
                                                 .help = std::string(argparse::SUPPRESS),
                                                 .dest = "mode"});
  p.add_argument({"--all"}, {.action = ActionKind::store_true, .help = "Search across all registered projects"});
  p.add_argument({"-p", "--project"}, {.help = "Search a registered project by name", .dest = "project_name"});
  p.add_argument({"--type", "-t"}, {.help = "Filter by file type (e.g. md, txt, pdf)", .dest = "file_type"});
  // Three cases arise: omitted sets no language here, a bare `--lang` stores `go`, and `--lang py`
  // stores `py`. Because the value is optional, a following word is taken as the language, so in
  // `--lang "retry policy"` the intended query would be bound to this option. Put the query first
  // or write `--lang=go`.
  p.add_argument({"--lang"},
                 {.nargs = Nargs('?'),
                  .const_value = Value("go"),
                  .help = "Target language for code-aware retrieval (default: go, auto-enabled in code projects)",
                  .metavar = "LANG",
                  .dest = "code_lang"});
  // Each use adds one pattern, so `--include '*.log' --include '*.tmp'` yields a list of two
  // rather than keeping only the last.
  p.add_argument({"--include"}, {.action = ActionKind::append,
                                 .help = "Override BUILTIN_EXCLUDES for a pattern (e.g. '*.log'); repeatable",
                                 .metavar = "PATTERN",
                                 .dest = "include_patterns"});
  // This option and `--iglob` share one destination and one callback, and const_value is what
  // tells the two kinds apart. A single destination lets both kinds be collected together instead
  // of in two lists whose relative order would be lost. Changing either const_value has to go
  // together with append_path_filter.
  p.add_argument({"-g", "--glob"}, {.action = ActionKind::custom,
                                    .const_value = Value("glob"),
                                    .help = "rg-style include/exclude glob; repeat and prefix ! to exclude",
                                    .metavar = "GLOB",
                                    .dest = "path_filters",
                                    .callback = append_path_filter});
  p.add_argument({"--iglob"}, {.action = ActionKind::custom,
                               .const_value = Value("iglob"),
                               .help = "Case-insensitive rg-style glob; repeat and prefix ! to exclude",
                               .metavar = "GLOB",
                               .dest = "path_filters",
                               .callback = append_path_filter});
  p.add_argument({"--verbose", "-v"}, {.action = ActionKind::store_true, .help = "Verbose output"});
  // Writes json_output and leaves output_format alone, although the help calls it an alias. The
  // declarations do not merge the two, so code that needs the final format has to look at both
  // destinations.
  p.add_argument({"--json"},
                 {.action = ActionKind::store_true, .help = "Alias for --format json (one document)", .dest = "json_output"});
  add_color_pair(p);
  // The converter receives the bounds 1 and 50, while the limit of 20 appears only in the help
  // text. A value such as 30 therefore lies within the range declared here, and top_k should not
  // be assumed to be at most 20 straight after parsing.
  p.add_argument({"-m", "--max-count"},
                 {.default_value = Value(10),
                  .type = bounded_int(1, 50),
                  .help = "Max results (default: 10; values above 20 are clamped to 20)",
                  .dest = "top_k"});
  // No default is stored, although the help names `text`, so an omitted option stays
  // distinguishable from an explicit `--stdin-format text`.
  p.add_argument({"--stdin-format"},
                 {.choices = choices({"auto", "text", "jsonl", "markdown", "git", "log"}),
                  .help = "Parse piped stdin as this format (default: text; use auto to sniff)",
                  .dest = "stdin_format"});
  // The default of 20 is not set here on purpose of precedence: the help lets an environment
  // variable override it, and a stored 20 could not be told apart from a 20 the user typed.
  p.add_argument({"-C", "--context"},
                 {.type = argparse::int_type(),
                  .help = "Context lines around each hit (default: 20, override via KAVRI_NOINDEX_WINDOW_LINES)",
                  .dest = "context_lines"});
  p.add_argument({"--intent"}, {.help = "Optional prompt-only intent hint for LLM phrase/query expansion"});
  // Stores a positive no_cache flag. The option of the same name on web-dig instead writes false
  // to allow_cache, so the two destinations have opposite meanings and cannot be read by the same
  // code.
  p.add_argument({"--no-cache"},
                 {.action = ActionKind::store_true,
                  .help = "Bypass persistent result caches (model calls, rerank) for this search; prepared "
                          "PDF/Office text is still searched",
                  .dest = "no_cache"});
  // A bare `--diff` stores `HEAD` and `--diff main` stores `main`. As with `--lang`, a following
  // word is consumed as the value: in `--diff src`, `src` becomes the REF and not a search root,
  // which is why paths belong before this option.
  p.add_argument({"--diff"}, {.nargs = Nargs('?'),
                              .const_value = Value("HEAD"),
                              .help = "Search only files changed vs REF (default: HEAD = unstaged+staged changes)",
                              .metavar = "REF"});
  // The `obsidian` format is offered here but not in add_web_search_options, so the two lists are
  // kept separately and a new format must be added to each one that should accept it.
  p.add_argument({"--format"},
                 {.default_value = Value(""),
                  .choices = choices({"files", "csv", "summary", "md", "obsidian", "json", "jsonl"}),
                  .help = "Output format (json: one document, jsonl: record stream, obsidian: JSON Lines with "
                          "obsidian:// URIs)",
                  .dest = "output_format"});
  p.add_argument({"--explain"}, {.action = ActionKind::store_true, .help = "Show pipeline diagnostics"});
  p.add_argument({"--include-context"},
                 {.action = ActionKind::store_true,
                  .help = "Include untrusted project background metadata in JSON/JSONL results",
                  .dest = "include_context"});
  p.add_argument({"--trace-out"}, {.default_value = Value(""),
                                   .help = "Write heuristic-learning trace JSONL to this file",
                                   .dest = "trace_out"});
  // The default is stored even when `--trace-out` is absent, so the presence of a trace level does
  // not show that a trace was requested.
  p.add_argument({"--trace-level"}, {.default_value = Value("summary"),
                                     .choices = choices({"summary", "diagnostic", "full"}),
                                     .help = "Trace detail level for --trace-out (default: summary)",
                                     .dest = "trace_level"});
  // Off the listing: an opt-in capture of the request's phase-1 inputs for ranking
  // replays, stored only when given.
  p.add_argument({"--phase1-replay-dir"}, {.default_value = Value(argparse::SUPPRESS),
                                           .help = std::string(argparse::SUPPRESS),
                                           .dest = "phase1_replay_dir"});
  add_web_provider(p);
}

// Declares the command that also serves lines without a command name: try_implicit_search and
// first_positional look this parser up as `search`, so a change to its arguments also changes how
// such lines are routed.
argparse::ArgumentParser& add_search_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  argparse::ArgumentParser& p = catalog::register_command(
      subparsers, "search", "search",
      {.help = "Search local files and documents",
       .description =
           "Natural-language search over local code and documents. No prebuilt index:\n"
           "text and code are searched directly; PDFs and Office files need `kavri index build`.\n"
           "\n"
           "Examples:\n"
           "  kavri search \"where is auth configured\"            search the current directory\n"
           "  kavri search \"retry policy\" ~/code/app --type py   one project, one file type\n"
           "  kavri search \"auth\" . -g 'src/**' -g '!**/test_*'  rg-style globs, ! excludes\n"
           "  kavri search \"breaking change\" . --diff            only files changed vs HEAD\n"
           "  kavri search \"error handling\" . --format json      one JSON document for a program\n"
           "\n"
           "Exit 1 means a complete scan found nothing; PDFs/Office files count only once prepared\n"
           "(`derived_coverage` in JSON lists unprepared ones). Exit 5 means the scan did not finish\n"
           "or some paths were unreadable, and nothing else matched.",
       .formatter_class = raw_layout()});
  // The routing code reads this destination by the name `query`, both to recognize an implicit
  // search and to find the first positional. Renaming it would break both uses.
  p.add_argument({"query"}, {.help = "Search query"});
  // The default is a list so that path has one shape: `search auth` gives `.` as the only entry
  // and `search auth src docs` gives two. Roots may also follow options, as in `auth --type py
  // src`; the implicit search handles this through intermixed parsing, which gathers positionals
  // separated by options.
  p.add_argument({"path"}, {.nargs = Nargs('*'),
                            .default_value = Value(Value::List{"."}),
                            .help = "File or directory roots to search (default: .)"});
  add_search_options(p);
  // The handler travels in the namespace under `func`, the same key that every command here uses,
  // so the code that runs a command needs no table of names.
  p.set_defaults({{"func", common::handler_value(handler)}});
  return p;
}

// Both positionals are optional and fill from the left, so `source-map src` takes `src` as the
// query and still maps `.`. To map a directory without ranking, pass an empty query first, as in
// `source-map "" src`.
argparse::ArgumentParser& add_source_map_parser(argparse::SubParsersAction& subparsers,
                                                const common::Handler& handler) {
  argparse::ArgumentParser& p = catalog::register_command(
      subparsers, "source-map", "search",
      {.help = "Print a bounded source navigation map",
       .description = "Build a query-scoped structural navigation map. The map returns directories, files, "
                      "sections, and follow-up actions; it does not return file bodies."});
  p.add_argument({"query"},
                 {.nargs = Nargs('?'), .default_value = Value(""), .help = "Optional query used to rank map nodes"});
  p.add_argument({"path"}, {.nargs = Nargs('?'), .default_value = Value("."), .help = "Project root or directory to map"});
  p.add_argument({"--node-id"},
                 {.help = "Expand a source-map node such as dir:src or file:README.md", .dest = "node_id"});
  p.add_argument({"--cursor"}, {.help = "Continue an unchanged navigation snapshot"});
  // The defaults of the three limits are given as ready numbers, so keep them inside their bounds
  // by hand when either changes: 80 within 1 to 500, 3 within 1 to 12, and 20000 within 1 to
  // 500000.
  p.add_argument({"--max-nodes"},
                 {.default_value = Value(80), .type = bounded_int(1, 500), .help = "Max returned nodes", .dest = "max_nodes"});
  p.add_argument({"--max-depth"},
                 {.default_value = Value(3), .type = bounded_int(1, 12), .help = "Max ancestor depth", .dest = "max_depth"});
  p.add_argument({"--max-files-scanned"},
                 {.default_value = Value(20000),
                  .type = bounded_int(1, 500000),
                  .help = "Max files to scan for query-scoped path/section titles",
                  .dest = "max_files_scanned"});
  p.add_argument({"--json"}, {.action = ActionKind::store_true, .help = "JSON output", .dest = "json_output"});
  p.set_defaults({{"func", common::handler_value(handler)}});
  return p;
}

// Requires both a path and `--root`, so a caller has to name the root explicitly; no current
// directory is assumed as it is in search and source-map.
argparse::ArgumentParser& add_read_source_parser(argparse::SubParsersAction& subparsers,
                                                 const common::Handler& handler) {
  argparse::ArgumentParser& p = catalog::register_command(
      subparsers, "read-source", "search", {.help = "Read a versioned page of source text without model calls"});
  p.add_argument({"path"}, {.help = "Original source file, not a derived cache path"});
  p.add_argument({"--root"}, {.required = true, .help = "Caller-authorized file or directory root"});
  // The lower bound is 0 here but 1 for the line options, matching their defaults of 0 and 1.
  // Offsets therefore start at zero while line numbers start at one.
  p.add_argument({"--offset"}, {.default_value = Value(0), .type = bounded_int(0, 67108864)});
  p.add_argument({"--max-bytes"}, {.default_value = Value(32768), .type = bounded_int(4, 262144), .dest = "max_bytes"});
  p.add_argument({"--start-line"},
                 {.default_value = Value(1), .type = bounded_int(1, 10000000), .dest = "start_line"});
  // Has no default, so an omitted end stays separate from any real line number. Each line option
  // is bounded on its own; the order of start and end is not compared in these declarations.
  p.add_argument({"--end-line"}, {.type = bounded_int(1, 10000000), .dest = "end_line"});
  p.add_argument({"--expected-fingerprint"}, {.dest = "expected_fingerprint"});
  // Sets machine_output as a parser default without declaring an option for it, so this command
  // line offers no switch of that name and the handler finds the value on each run.
  p.set_defaults({{"func", common::handler_value(handler)}, {"machine_output", Value(true)}});
  return p;
}

// Repeats some spellings from add_search_options but not their details: the format list and mode
// help differ, and there are no file filters. Check both functions when changing an option that
// should behave alike in local and web search.
void add_web_search_options(argparse::ArgumentParser& p) {
  p.add_argument({"--mode"},
                 {.choices = mode_choices(),
                  .help = "Quality mode (default: ultra); also the provider-request budget: fast sends one bounded "
                          "round, normal plans multiple queries and may add one site/date repair round on "
                          "site-capable providers, ultra may add one evidence-driven feedback round for a non-exact "
                          "query with a replaceable result seat"});
  // Builds one hidden shorthand for each entry of MODE_CHOICES(), so `--ultra` works here, and a
  // mode added to that list gets its shorthand without an edit. The local search options name only
  // two shorthands.
  for (const std::string& mode : common::MODE_CHOICES())
    p.add_argument({"--" + mode}, {.action = ActionKind::store_const,
                                   .const_value = Value(mode),
                                   .help = std::string(argparse::SUPPRESS),
                                   .dest = "mode"});
  p.add_argument({"-m", "--max-count"}, {.default_value = Value(10),
                                         .type = bounded_int(1, 50),
                                         .help = "Max results (1-50, default: 10)",
                                         .dest = "top_k"});
  p.add_argument({"--verbose", "-v"}, {.action = ActionKind::store_true, .help = "Verbose output"});
  p.add_argument({"--json"}, {.action = ActionKind::store_true, .help = "JSON output", .dest = "json_output"});
  p.add_argument({"--include-trace"}, {.action = ActionKind::store_true,
                                       .help = "Include retrieval diagnostics in JSON output",
                                       .dest = "include_trace"});
  add_color_pair(p);
  p.add_argument({"--intent"}, {.help = "Free-text retrieval intent that steers query planning (decomposition, "
                                        "freshness interpretation, ranking emphasis)"});
  p.add_argument({"--site"},
                 {.help = "Hard-limit results to a host/subdomains, optional path prefix, and required query pairs",
                  .metavar = "HOST[/PATH][?QUERY]"});
  // Leave this without a default. The help says that a provider lacking a native time window
  // rejects the request, so a preset value would make such a provider fail even for users who
  // never asked for a window.
  p.add_argument({"--freshness"},
                 {.choices = choices({"day", "week", "month", "year"}),
                  .help = "Provider-native published-time window; a provider without one rejects the request "
                          "instead of silently ignoring it"});
  p.add_argument({"--format"}, {.default_value = Value(""),
                                .choices = choices({"files", "csv", "summary", "md", "json", "jsonl"}),
                                .help = "Output format (json: one document; jsonl: one record per line)",
                                .dest = "output_format"});
  add_web_provider(p);
}

// Takes exactly one positional and no roots, so a query of several words must be quoted: in
// `web-search python threading` the second word has no argument to go to.
argparse::ArgumentParser& add_web_search_parser(argparse::SubParsersAction& subparsers,
                                                const common::Handler& handler) {
  argparse::ArgumentParser& p = catalog::register_command(
      subparsers, "web-search", "search",
      {.help = "Search the public web",
       .description = "Search the public web through a configured provider. This is its own product\n"
                      "surface: web results are never fused with local `kavri search` hits.\n"
                      "\n"
                      "Examples:\n"
                      "  kavri web-search \"python free threading\"\n"
                      "  kavri web-search \"release notes\" --site docs.python.org --freshness month\n"
                      "\n"
                      "With no provider configured this is a configuration error (exit 4), not empty results.",
       .formatter_class = raw_layout()});
  p.add_argument({"query"}, {.help = "Search query"});
  add_web_search_options(p);
  p.set_defaults({{"func", common::handler_value(handler)}});
  return p;
}

// Declares its own short option set instead of calling add_web_search_options. It accepts `--mode`
// and `--json`, which may therefore also precede the command, but it does not declare `-m` or
// `--verbose` here, and route_explicit_command checks prefix options against what this parser
// knows.
argparse::ArgumentParser& add_web_dig_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  argparse::ArgumentParser& p = catalog::register_command(
      subparsers, "web-dig", "answer",
      {.help = "Investigate a question on the public web and print only the answer",
       .description = "Bounded deep research over the public web: plan queries, open pages, and answer\n"
                      "with citations. `kavri web-search` returns a result page; `web-dig` reads it.\n"
                      "\n"
                      "Examples:\n"
                      "  kavri web-dig \"what changed in python 3.14 free threading?\"\n"
                      "  kavri web-dig \"who maintains this library now?\" --json\n"
                      "\n"
                      "`--mode` is the research budget, not just quality: fast is one bounded round.",
       .formatter_class = raw_layout()});
  p.add_argument({"query"}, {.help = "Question to investigate"});
  p.add_argument({"--mode"}, {.choices = mode_choices(), .help = "Quality mode (default: ultra)"});
  add_web_provider(p);
  // The group makes `--allow-cache --no-cache` a usage error instead of letting the later option
  // win. Both write allow_cache, so the handler has one value to read.
  argparse::MutuallyExclusiveGroup& cache = p.add_mutually_exclusive_group();
  cache.add_argument({"--allow-cache"}, {.action = ActionKind::store_true,
                                         .help = "Use product Web search and page caches (default)",
                                         .dest = "allow_cache"});
  cache.add_argument({"--no-cache"}, {.action = ActionKind::store_false,
                                      .help = "Disable product Web search and page caches",
                                      .dest = "allow_cache"});
  p.add_argument({"--json"}, {.action = ActionKind::store_true,
                              .help = "JSON output with citations and content-free trace",
                              .dest = "json_output"});
  // The two cache options share a destination but imply opposite defaults, one being store_true
  // and the other store_false. Setting allow_cache explicitly settles the value when neither is
  // given and keeps it independent of the order in which they are declared.
  p.set_defaults({{"func", common::handler_value(handler)}, {"allow_cache", Value(true)}});
  return p;
}

}  // namespace kavri::cli::parser
