// The commands around an answering session: project-owned domain context (`context`),
// the chat REPL and its stored conversations (`chat`), and the agent's run
// diagnostics (`agent stats`).
#include <string>
#include <string_view>
#include <vector>

#include "kavri/cli/parser/parser.h"

namespace kavri::cli::parser {

namespace {

using argparse::ActionKind;
using argparse::Nargs;
using argparse::Value;

// Copies the shared mode list into Value objects, since `.choices` takes those, and keeps its
// order. A mode added to common::MODE_CHOICES is offered by `--mode` without an edit here, but the
// default "normal" is spelled out separately in add_chat_create_defaults_args and has to stay in
// that list.
std::vector<Value> mode_choices() {
  std::vector<Value> out;
  for (const std::string& m : common::MODE_CHOICES()) out.emplace_back(m);
  return out;
}

// The destination is set to "json_output" so that handlers read that name instead of one taken
// from the flag. `chat append` must not call this, because its own `--json` takes a path.
void add_json_flag(argparse::ArgumentParser& p, std::string help = "JSON output") {
  p.add_argument({"--json"}, {.action = ActionKind::store_true, .help = std::move(help), .dest = "json_output"});
}

// ---------------------------------------------------------------------------
// context

void add_project_and_json(argparse::ArgumentParser& p) {
  // No default is set, so an omitted `--project` stays distinguishable from a given one. The
  // fallback named in the help text is not worked out at this point.
  p.add_argument({"--project"}, {.help = "Project root (default: nearest context file or Git root, then cwd)"});
  add_json_flag(p);
}

// Because of the default, an omitted flag and an explicit `--scope-type dir` look the same after
// parsing. That also holds for `context add TEXT` and a bare `context rm`, where no path was given
// and "dir" describes nothing.
void add_scope_type(argparse::ArgumentParser& p) {
  p.add_argument({"--scope-type"}, {.default_value = Value("dir"),
                                    .choices = std::vector<Value>{"all", "dir", "file"},
                                    .help = "Interpret PATH as all, directory, or file (default: dir)",
                                    .dest = "scope_type"});
}

// ---------------------------------------------------------------------------
// chat

// The conversation's namespace: a source root within one host's store.
void add_chat_scope_args(argparse::ArgumentParser& p) {
  // Both halves of the namespace are required, so a verb has no implicit store or root to fall
  // back on. Each chat verb below calls this helper, which keeps the two options identical across
  // them.
  p.add_argument({"--source"}, {.required = true, .help = "Conversation source root"});
  p.add_argument({"--client-kind"}, {.choices = std::vector<Value>{"web", "vscode", "obsidian", "cli", "other"},
                                     .required = true,
                                     .help = "Host namespace for the conversation store",
                                     .dest = "client_kind"});
}

// What a conversation is created with when a verb has to create it.
void add_chat_create_defaults_args(argparse::ArgumentParser& p) {
  // The mode has a default, whereas title and source type have none. A handler can therefore see
  // that the latter two were left out, but cannot tell an omitted `--mode` from `--mode normal`.
  p.add_argument({"--mode"}, {.default_value = Value("normal"), .choices = mode_choices(), .help = "Conversation mode"});
  p.add_argument({"--title"}, {.help = "Conversation title"});
  p.add_argument({"--source-type"}, {.choices = std::vector<Value>{"project", "vault", "workspace", "folder"},
                                     .help = "Override inferred source type",
                                     .dest = "source_type"});
}

// This is the only positional of the verbs that call it, so the id may stand before or after the
// named options. `list`, `create` and `clear` do without it, as they work on a namespace or make a
// new id.
void add_conversation_id(argparse::ArgumentParser& p) {
  p.add_argument({"conversation_id"}, {.help = "Conversation id"});
}

// Hangs the conversation verbs under `chat`, all with one handler. That handler tells them apart
// by the verb name, which add_chat_parser has stored under "chat_action", so renaming a verb here
// changes what the handler sees.
void add_chat_verbs(argparse::SubParsersAction& verbs, const common::Handler& handler) {
  const Value func = common::handler_value(handler);
  // Every verb but `show` answers in JSON, so its failures are JSON error objects too;
  // `show` decides that through its --format.
  const std::vector<std::pair<std::string, Value>> machine{{"func", func}, {"machine_output", Value(true)}};

  argparse::ArgumentParser& list = verbs.add_parser(
      "list", {.help = "List conversations for one source namespace",
               .description = "List stored conversations for one host namespace and source root, newest first. "
                              "Emits JSON."});
  add_chat_scope_args(list);
  // The destination is "limit", not a name taken from `--max-count`. The default is given as an
  // integer and lies within the bounds passed to bounded_int; keep it there when either bound
  // changes.
  list.add_argument({"-m", "--max-count"}, {.default_value = Value(50),
                                            .type = bounded_int(1, 10000),
                                            .help = "Max conversations to return (default: 50)",
                                            .dest = "limit"});
  // These defaults belong to the verb's own parser, so its `func` takes the place of the REPL
  // handler that add_chat_parser sets on the parent.
  list.set_defaults(machine);

  argparse::ArgumentParser& show = verbs.add_parser(
      "show", {.help = "Show one persisted conversation",
               .description = "Print one stored conversation. JSON by default; --format markdown renders it for a "
                              "human."});
  add_conversation_id(show);
  add_chat_scope_args(show);
  show.add_argument({"--format"}, {.default_value = Value("json"),
                                   .choices = std::vector<Value>{"json", "markdown"},
                                   .help = "Output format",
                                   .dest = "output_format"});
  // Only `func` is stored. Passing `machine` would mark the run as machine output even with
  // `--format markdown`.
  show.set_defaults({{"func", func}});

  argparse::ArgumentParser& append = verbs.add_parser(
      "append", {.help = "Append one message to a conversation",
                 .description = "Append one message, given as a JSON object, to a stored conversation. Emits JSON."});
  add_conversation_id(append);
  add_chat_scope_args(append);
  // Here --json names the message's file; it is no output switch.
  append.add_argument({"--json"}, {.default_value = Value("-"),
                                   .help = "JSON message path or '-' for stdin (default: -)",
                                   .dest = "json_input"});
  // Appending may have to create the conversation first, hence the creation options. Since
  // "normal" is filled in when `--mode` is absent, its presence does not show that the caller
  // asked for a mode.
  add_chat_create_defaults_args(append);
  append.set_defaults(machine);

  argparse::ArgumentParser& create = verbs.add_parser(
      "create", {.help = "Create a new persisted conversation",
                 .description = "Create an empty stored conversation and print its id. Emits JSON."});
  // There is no conversation id argument: the id is a result of this verb, printed for use with
  // the others.
  add_chat_scope_args(create);
  add_chat_create_defaults_args(create);
  create.set_defaults(machine);

  argparse::ArgumentParser& rename = verbs.add_parser(
      "rename", {.help = "Rename a persisted conversation",
                 .description = "Give a stored conversation a new title. Emits JSON."});
  add_conversation_id(rename);
  add_chat_scope_args(rename);
  // Declared directly because a rename without a title makes no sense, while the `--title` in
  // add_chat_create_defaults_args is optional. Calling that helper here as well would declare the
  // same flag twice on one parser.
  rename.add_argument({"--title"}, {.required = true, .help = "New conversation title"});
  rename.set_defaults(machine);

  argparse::ArgumentParser& truncate = verbs.add_parser(
      "truncate", {.help = "Drop messages after one message id",
                   .description = "Drop every message after the given message id, so a conversation can be rewound "
                                  "before a retry."});
  add_conversation_id(truncate);
  add_chat_scope_args(truncate);
  // The argument `true` makes the group required, so one of the two options must be given and both
  // together are refused. A truncate can thus not run with an unstated cut point.
  argparse::MutuallyExclusiveGroup& cut = truncate.add_mutually_exclusive_group(true);
  // The named message itself survives. With messages m1, m2 and m3, `--after-message m2` keeps m1
  // and m2 and drops m3; emptying the conversation takes `--all`.
  cut.add_argument({"--after-message"}, {.help = "Keep messages through this id", .dest = "after_message_id"});
  cut.add_argument({"--all"}, {.action = ActionKind::store_true,
                               .help = "Drop all messages and keep only conversation metadata"});
  truncate.set_defaults(machine);

  // The variable is called `remove` because `delete` is a C++ keyword; the verb the user types is
  // still "delete".
  argparse::ArgumentParser& remove = verbs.add_parser(
      "delete", {.help = "Delete a persisted conversation",
                 .description = "Permanently delete one stored conversation."});
  add_conversation_id(remove);
  add_chat_scope_args(remove);
  remove.set_defaults(machine);

  argparse::ArgumentParser& clear = verbs.add_parser(
      "clear", {.help = "Delete every conversation under one namespace",
                .description = "Permanently delete every stored conversation for one host client kind and source "
                               "root. Scoped by namespace, so it cannot reach another host's conversations."});
  // The two required namespace options are the whole selection here. No id narrows it down, which
  // is what separates this verb from `delete`.
  add_chat_scope_args(clear);
  clear.set_defaults(machine);
}

}  // namespace

// Builds the `context` command and gives its verbs one common handler, which tells them apart by
// "context_action". The returned reference is the parser obtained from register_command, so the
// caller can go on configuring it.
argparse::ArgumentParser& add_context_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  argparse::ArgumentParser& p = catalog::register_command(
      subparsers, "context", "operate",
      {.help = "Manage project-owned domain context",
       .description = "Store bounded, scope-aware domain context in .kavri/context.txt. Context is an untrusted "
                      "planning prior, never an access-control rule."});
  // A verb is required, so a bare `kavri context` ends as a usage error. That is why the parent
  // needs no `func` of its own, while each verb must set one. The metavar is written by hand and
  // has to follow the verbs added below.
  argparse::SubParsersAction& verbs = p.add_subparsers({.dest = "context_action",
                                                        .required = true,
                                                        .metavar = "{init,add,list,check,rm}",
                                                        .parser_class = parser_class()});
  const Value func = common::handler_value(handler);

  argparse::ArgumentParser& init = verbs.add_parser(
      "init", {.help = "Generate a one-sentence project intro as global context",
               .description = "Read AGENTS.md, else CLAUDE.md, else README(.md/.rst/.txt) from the project root and "
                              "ask the ask-LLM route for a one-sentence intro, stored as global context. Keeps an "
                              "existing global context unless --force."});
  init.add_argument({"--force"},
                    {.action = ActionKind::store_true, .help = "Regenerate over an existing global context"});
  add_project_and_json(init);
  init.set_defaults({{"func", func}});

  // One positional is the global text; two are a scope path and its text. The handler
  // tells them apart: the parser fills both in command-line order.
  argparse::ArgumentParser& add = verbs.add_parser(
      "add", {.help = "Set global context or a path-scoped entry",
              .description = "Use `context add TEXT` for project-wide context or `context add PATH TEXT` for a "
                             "directory/file scope."});
  // `context add "Billing code"` puts the text into scope_or_text and leaves `text` unset.
  // `context add src "Billing code"` puts "src" into scope_or_text and the words into `text`.
  // Whether `text` is set is therefore what tells the two forms apart.
  add.add_argument({"scope_or_text"}, {.help = "Context text, or scope path when TEXT follows"});
  add.add_argument({"text"}, {.nargs = Nargs('?'), .help = "Context text for a scoped entry"});
  add_scope_type(add);
  add_project_and_json(add);
  add.set_defaults({{"func", func}});

  // `list` and `check` differ in little but their wording, so a small table feeds one loop. The
  // views point at string literals, which outlive the loop, and are turned into std::string
  // explicitly because a string_view does not convert by itself.
  struct Reader {
    std::string_view verb, help, description;
  };
  for (const Reader& r :
       {Reader{"list", "List configured global and scoped context",
               "Show the project-wide context and every path-scoped entry, in the order retrieval sees them."},
        Reader{"check", "Report which directories still have no context",
               "Report top-level directories with no context entry, so gaps are visible before they silently cost "
               "recall. --strict turns an uncovered directory into a non-zero exit."}}) {
    argparse::ArgumentParser& v = verbs.add_parser(
        std::string(r.verb), {.help = std::string(r.help), .description = std::string(r.description)});
    add_project_and_json(v);
    // Only `check` gets this flag. `context list --strict` is an unknown option, and code shared
    // by the two verbs cannot count on a `strict` value being present.
    if (r.verb == "check")
      v.add_argument({"--strict"},
                     {.action = ActionKind::store_true,
                      .help = "Exit 1 when no context is configured or a top-level directory is uncovered"});
    v.set_defaults({{"func", func}});
  }

  argparse::ArgumentParser& rm = verbs.add_parser(
      "rm", {.help = "Remove one global or scoped context entry",
             .description = "Remove the project-wide context entry, or the entry attached to one path. Omit the "
                            "scope to remove the global entry."});
  // Leaving the scope out selects the global entry, so a script that loses its path argument
  // removes project-wide context instead of failing to parse.
  rm.add_argument({"scope"}, {.nargs = Nargs('?'), .help = "Scope path (omit for global context)"});
  add_scope_type(rm);
  add_project_and_json(rm);
  rm.set_defaults({{"func", func}});
  return p;
}

// Takes two handlers: `repl` for a bare `kavri chat` and `verbs` for the stored-conversation
// commands. Both store under the one key `func`, so whichever parser matched decides what runs.
argparse::ArgumentParser& add_chat_parser(argparse::SubParsersAction& subparsers, const common::Handler& repl,
                                          const common::Handler& verbs) {
  argparse::ArgumentParser& p = catalog::register_command(
      subparsers, "chat", "answer", {.help = "Interactive chat REPL (default) or manage conversations"});
  // Without a verb the REPL runs; a verb stores its own handler over this one.
  p.add_argument({"--resume"}, {.help = "Resume an existing conversation by ID", .metavar = "ID", .dest = "resume_id"});
  // Unlike `context`, the verb is not marked required, because a bare `chat` is a valid call. The
  // metavar repeats the verbs of add_chat_verbs by hand and must be kept in step with them.
  argparse::SubParsersAction& actions =
      p.add_subparsers({.dest = "chat_action",
                        .metavar = "{list,show,append,create,rename,truncate,delete,clear}",
                        .parser_class = parser_class()});
  add_chat_verbs(actions, verbs);
  // `kavri chat --resume ID` keeps this handler and finds the id in resume_id, while `kavri chat
  // list` ends up with the `func` set on the `list` parser. No machine_output is set for the
  // interactive case.
  p.set_defaults({{"func", common::handler_value(repl)}});
  return p;
}

argparse::ArgumentParser& add_agent_parser(argparse::SubParsersAction& subparsers, const common::Handler& handler) {
  argparse::ArgumentParser& p = catalog::register_command(subparsers, "agent", std::string(catalog::PLUMBING),
                                                          {.help = "Inspect local agent run diagnostics"});
  // A verb is required even though `stats` is the only one, so a bare `kavri agent` is refused and
  // the parent gets no handler.
  argparse::SubParsersAction& actions = p.add_subparsers(
      {.dest = "agent_action", .required = true, .metavar = "{stats}", .parser_class = parser_class()});
  argparse::ArgumentParser& stats = actions.add_parser("stats", {.help = "Summarize local dig run traces"});
  // Counts trace files, not days or messages. The default of 50 has to stay within the bounds
  // passed to bounded_int.
  stats.add_argument({"--last"}, {.default_value = Value(50),
                                  .type = bounded_int(1, 10000),
                                  .help = "Number of recent run trace files to scan"});
  add_json_flag(stats, "Print stats as JSON");
  // The action name is also stored as a default of this parser, with the same value the
  // sub-command itself yields. If `stats` is ever renamed, change both strings together.
  stats.set_defaults({{"func", common::handler_value(handler)}, {"agent_action", Value("stats")}});
  return p;
}

}  // namespace kavri::cli::parser
