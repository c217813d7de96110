// The answering commands over local evidence: `ask` and `dig`, one handler for both.
#include <string>

#include "kavri/cli/parser/parser.h"

namespace kavri::cli::parser {

namespace {

using argparse::ActionKind;
using argparse::Nargs;
using argparse::Value;

// The options `ask` and `dig` declare alike; the texts that differ are passed in.
struct AnswerTexts {
  // Keep this order: both parsers fill the struct with designated initializers, which C++20
  // accepts only in declaration order. A text left out would still compile and show up as an empty
  // help string.
  std::string query;
  std::string verbose;
  std::string detail;
  std::string scope;
  std::string scope_path;
};

// Both positionals are optional and fill from the left, so `kavri ask "why" src` gives query `why`
// and path `src`, while a lone argument is taken as the query and path stays `.`. Swapping the two
// calls would turn that lone question into a directory.
void add_positionals_and_budget(argparse::ArgumentParser& p, const AnswerTexts& texts) {
  p.add_argument({"query"}, {.nargs = Nargs('?'), .help = texts.query});
  p.add_argument({"path"}, {.nargs = Nargs('?'), .default_value = Value("."), .help = "Directory to search (default: .)"});
  std::vector<Value> modes;
  // The accepted names come from the common list, but the metavar below is literal text: a mode
  // added to the list is accepted at once and still has to be written into the metavar. There is
  // no default, so an omitted `--mode` stays none, distinct from a typed `normal`.
  for (const std::string& m : common::MODE_CHOICES()) modes.emplace_back(m);
  p.add_argument({"--mode"}, {.choices = std::move(modes), .metavar = "{fast,normal,ultra}"});
  // The explicit dest makes the value arrive as `top_k`; argparse would otherwise derive
  // `max_count` from the long option.
  p.add_argument({"-m", "--max-count"}, {.default_value = Value(10),
                                         .type = argparse::int_type(),
                                         .help = "Max search results for context",
                                         .dest = "top_k"});
  p.add_argument({"--json"}, {.action = ActionKind::store_true, .help = "JSON output", .dest = "json_output"});
  p.add_argument({"--verbose", "-v"}, {.action = ActionKind::store_true, .help = texts.verbose});
  p.add_argument({"--detail"}, {.action = ActionKind::store_true, .help = texts.detail});
  p.add_argument({"--quiet"}, {.action = ActionKind::store_true, .help = "Suppress stderr progress output"});
}

// Uses only the two scope texts. `--scope` has a default but no choice list, so an unknown label
// still parses, while `--history-policy` turns down a value outside its three words during
// parsing.
void add_scope_and_history(argparse::ArgumentParser& p, const AnswerTexts& texts) {
  p.add_argument({"--scope"}, {.default_value = Value("vault"), .help = texts.scope});
  p.add_argument({"--scope-path"}, {.help = texts.scope_path, .dest = "scope_path"});
  p.add_argument({"--history-policy"}, {.default_value = Value("trim"),
                                        .choices = std::vector<Value>{"none", "trim", "lazy_summary"},
                                        .dest = "history_policy"});
  p.add_argument({"--max-context-tokens"}, {.default_value = Value(DEFAULT_CHAT_MAX_CONTEXT_TOKENS),
                                            .type = argparse::int_type(),
                                            .help = "Max context tokens for LLM",
                                            .dest = "max_context_tokens"});
}

}  // namespace

// Puts the options only `ask` has between and after the shared blocks; argparse lists options in
// the order they are added, so the call order here is also the order of the help text. No `dig`
// default is set, so a reader of that key has to allow for its absence.
argparse::ArgumentParser& add_ask_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  argparse::ArgumentParser& p = catalog::register_command(
      subparsers, "ask", "answer",
      {.help = "Run bounded research over local search evidence",
       .description = "Run bounded research over local search evidence. Use `kavri dig` for a phased deep research "
                      "agent that prints the final answer only."});
  const AnswerTexts texts{.query = "Question to ask",
                          .verbose = "Verbose output",
                          .detail = "Print compact deep research tool progress to stderr",
                          .scope = "Retrieval scope label (single-shot mode; ignored in agent mode). Default: vault.",
                          .scope_path = "Scope sub-path (single-shot mode)."};
  add_positionals_and_budget(p, texts);
  p.add_argument({"--stream"}, {.action = ActionKind::store_true,
                                .help = "Stream chat events as NDJSON on stdout (protocol: docs/CHAT_UNIFIED_SPEC.md)"});
  // The tie to `--stream` lives in the help text alone: this declaration accepts `--agent` by
  // itself, so the pair has to be checked by whoever reads the record.
  p.add_argument({"--agent"}, {.action = ActionKind::store_true,
                               .help = "Stream agent-loop research events (requires --stream). Backend degrades to "
                                       "single-shot if the LLM cannot emit tool calls."});
  p.add_argument({"--stream-input"},
                 {.help = "Optional path to a JSON file containing stream request fields (messages, path, mode, "
                          "scope, ...). Use '-' for stdin.",
                  .dest = "stream_input"});
  add_scope_and_history(p, texts);
  p.add_argument({"--intent"}, {.help = "Optional prompt-only intent hint for LLM phrase/query expansion"});
  p.set_defaults({{"func", common::handler_value(handler)}});
  return p;
}

// The description carries its own line breaks and examples, hence the raw formatter; the default
// layout would rewrap them into running text.
argparse::ArgumentParser& add_dig_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  argparse::ArgumentParser& p = catalog::register_command(
      subparsers, "dig", "answer",
      {.help = "Investigate a question over local evidence and print only the answer",
       .description =
           "Phased deep research over local search evidence. Where `kavri ask` answers from\n"
           "one retrieval pass, `dig` runs an agent that searches repeatedly, follows what it\n"
           "finds, and prints only the final answer.\n"
           "\n"
           "Examples:\n"
           "  kavri dig \"why does the retry loop give up after 3 tries?\"\n"
           "  kavri dig \"how is auth wired end to end?\" ~/code/app --detail\n"
           "\n"
           "`--detail` shows tool progress on stderr; stdout stays the answer alone.",
       .formatter_class = argparse::formatter_of<argparse::RawDescriptionHelpFormatter>()});
  const AnswerTexts texts{.query = "Question to investigate",
                          .verbose = "Print deep research trace to stderr",
                          .detail = "Print compact tool progress to stderr",
                          .scope = "Retrieval scope label. Default: vault.",
                          .scope_path = "Scope sub-path."};
  add_positionals_and_budget(p, texts);
  add_scope_and_history(p, texts);
  // `dig` does not declare the last four keys as options, yet shares its handler with `ask`, so
  // they are stored here with the values an `ask` call without those options yields: false, false,
  // none, none. An option added to `ask` alone and read by the handler needs a matching entry
  // here.
  p.set_defaults({{"func", common::handler_value(handler)},
                  {"dig", Value(true)},
                  {"stream", Value(false)},
                  {"agent", Value(false)},
                  {"stream_input", Value()},
                  {"intent", Value()}});
  return p;
}

}  // namespace kavri::cli::parser
