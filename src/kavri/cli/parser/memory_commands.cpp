// `kavri mem`: the command line of the file-backed agent memory. One handler runs
// every leaf and dispatches on mem_action (and store_action under `mem store`); the
// destinations below are its contract. A memory is addressed by a workspace
// directory or by a store root with a tenant and a user; which combination is valid,
// and the default tenant, are the handler's.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/cli/parser/parser.h"
#include "kavri/core/mem_defaults.h"

namespace kavri::cli::parser {

namespace {

using argparse::ActionKind;
using argparse::Value;

// Builds the `kavri mem` command tree: add_mem_parser registers the group and passes its list of
// actions to one add_ function per leaf. Each leaf combines shared pieces, add_workspace or
// add_store for the address and add_format for the output, with options of its own, and sets the
// same handler under func. Two destinations tie the leaves together: output_format names the
// representation, and machine_output says whether a program is expected to read it. Leaves without
// --format set machine_output directly, except doctor, which uses json_output. add_store_admin
// adds a second level of verbs under store.
const std::string STORE_HELP = "Multi-tenant store root: one private workspace per (tenant, user) under it";
// Used by list and sweep, where leaving the tenant out widens the command to the whole store.
// resolve and purge keep the default-tenant wording, because there an absent tenant means one
// particular tenant.
const std::string TENANT_FILTER_HELP = "Restrict to one tenant (default: every tenant in the store)";

// Composes the text from the constant the default is defined by, so the help follows when that
// constant changes.
std::string default_tenant_help() {
  return "Tenant id inside --store (default: " + std::string(mem_defaults::DEFAULT_TENANT) + ")";
}

// Holds what differs between uses of the store options. Designated initializers let a caller name
// just the field it changes: `{.required = true}` makes --store mandatory and still picks up the
// default tenant help.
struct StoreSet {
  bool required = false;
  std::string tenant_help = default_tenant_help();
};

// Declares the --store and --tenant pair. Only --store can be made mandatory; --tenant stays
// optional in every use, and the caller's set changes nothing but its help text.
void add_store(argparse::ArgumentParser& p, const StoreSet& set = {}) {
  p.add_argument({"--store"}, {.required = set.required, .help = STORE_HELP});
  // Absent stays none: the default tenant is applied when the address is resolved.
  p.add_argument({"--tenant"}, {.help = set.tenant_help});
}

// Declares both ways of addressing a memory, and leaves every option optional so that neither is
// forced at parse time. It already calls add_store, so a leaf using it must not call that again,
// or --store would be declared twice. The verbs under `mem store` call add_store alone and so
// accept no --workspace.
void add_workspace(argparse::ArgumentParser& p) {
  p.add_argument({"--workspace"}, {.help = "Workspace root; memory lives under <workspace>/.kavri/mem and never reads "
                                           "outside it (default: current directory)"});
  add_store(p);
  p.add_argument({"--user"}, {.help = "User id inside --store; kavri resolves the user's private workspace"});
}

// The action of the memory --format options: stores the representation and declares
// whether it is machine-readable (everything but markdown).
void memory_format_action(const argparse::Action& action, const argparse::ArgumentParser&, argparse::Namespace& ns,
                         const Value& values, const std::optional<std::string>&) {
  // Takes the text as it is when the value is a string and falls back to its printed form
  // otherwise, so the comparison below works on plain text in both cases.
  const std::string format = values.is_string() ? values.as_string() : values.str();
  // A custom action has to store its own result; without this line --format would be accepted and
  // output_format would keep its default. Using action.dest keeps the callback independent of the
  // destination name chosen in add_format.
  ns.set(action.dest, Value(format));
  // `--format json` gives true and `--format markdown` gives false. The test names the one human
  // format, so a representation added later counts as machine-readable unless this line changes
  // too.
  ns.set("machine_output", Value(format != "markdown"));
}

// --format with its choices; machine_output follows the default until --format
// sets both, so the two always agree.
void add_format(argparse::ArgumentParser& p, std::initializer_list<std::string_view> choices,
                std::string_view default_format) {
  // The choices are copied into Values that this function owns, then moved into the option, so
  // nothing refers back to the caller's initializer list after the call.
  std::vector<Value> values;
  for (std::string_view c : choices) values.emplace_back(c);
  p.add_argument({"--format"}, {.action = ActionKind::custom,
                                .default_value = Value(default_format),
                                .choices = std::move(values),
                                .dest = "output_format",
                                .callback = memory_format_action});
  // The callback runs only when --format is typed, so an omitted option needs this matching
  // default. With "provider-json" or "json" as the default it is true; "markdown" would make it
  // false. The comparison must stay the same as the one in memory_format_action.
  p.set_defaults({{"machine_output", Value(default_format != "markdown")}});
}

// Declares the read command. The factory for bounded integers arrives as a parameter, so the
// caller decides how ranges are checked, and the leaves that need no range do not take it.
void add_recall(argparse::SubParsersAction& actions, BoundedIntFactory bounded_int, const common::Handler& command) {
  argparse::ArgumentParser& p = actions.add_parser(
      "recall", {.help = "Search Agent memory, past dialogue, and the user profile",
                 .description = "Answer a natural-language question from what this workspace remembers: the "
                                "Agent-owned MEMORY.md, the searchable view of past dialogue, and the maintain-owned "
                                "profile. Returns provider-json for a host by default; --format markdown renders it "
                                "for a human."});
  p.add_argument({"query"}, {.help = "Natural-language question to search memory with"});
  add_workspace(p);
  // The default and the number in the help text come from one constant, which must stay within 1
  // to 50. The value is stored as max_results, while isearch stores its option of the same name as
  // top_k.
  p.add_argument({"-m", "--max-count"},
                 {.default_value = Value(mem_defaults::DEFAULT_MEMORY_MAX_RESULTS),
                  .type = bounded_int(1, 50),
                  .help = "Upper bound on returned hits (1-50, default " +
                          std::to_string(mem_defaults::DEFAULT_MEMORY_MAX_RESULTS) + "); fewer may return",
                  .dest = "max_results"});
  // The default and both limits are written out again in the help text, so a change to one needs
  // the other. wake has an option with the same name but a tighter range, 200 to 32000 with a
  // default of 12000.
  p.add_argument({"--max-context-chars"},
                 {.default_value = Value(96000),
                  .type = bounded_int(200, 512000),
                  .help = "Cap on the rendered markdownContext (200-512000, default 96000)"});
  // The choices are read from the shared table of search modes, so a mode added there is accepted
  // here without an edit.
  std::vector<Value> modes;
  for (std::string_view m : mem_defaults::MEMORY_SEARCH_MODES) modes.emplace_back(m);
  // Absent stays none; the handler then searches in DEFAULT_MEMORY_SEARCH_MODE.
  p.add_argument({"--mode"}, {.choices = std::move(modes),
                              .help = "Search strength (default: ultra; late selector stages use the ask LLM route "
                                      "and fall back to the normal-compatible page without one)"});
  // Off by default, so workspace files outside the memory root are searched only when the caller
  // asks for them.
  p.add_argument({"--include-workspace-memory"},
                 {.action = ActionKind::store_true,
                  .help = "Also search workspace MEMORY.md and memory/**/*.md (read-only)"});
  // Passed on as plain text: the parser does not check the timestamp or resolve 'now', so a
  // malformed value is first seen by the handler.
  p.add_argument({"--reference-at"}, {.help = "Anchor clock for relative time in the query (e.g. 'last Saturday'); "
                                              "'now' uses the local clock with its offset",
                                      .metavar = "ISO8601|now"});
  // The only leaves offering markdown are recall and wake, the two whose output may be read by a
  // person; choosing it switches machine_output off.
  add_format(p, {"provider-json", "json", "markdown"}, "provider-json");
  p.set_defaults({{"func", common::handler_value(command)}});
}

// One leaf covers three edits, told apart by which options are present: neither --replace nor
// --remove means add, and either one selects the corresponding change to an existing entry.
void add_record(argparse::SubParsersAction& actions, const common::Handler& command) {
  argparse::ArgumentParser& p = actions.add_parser(
      "record", {.help = "Add, replace, or remove one Agent-owned entry in MEMORY.md",
                 .description = "Write one Agent-owned entry to MEMORY.md (the whole file is resident via wake). "
                                "Entries are capped at 500 chars, the file at 48 entries / 6000 chars; an overflow "
                                "fails loudly and lists the current entries. Content with relative time "
                                "(\"tomorrow\", \"\u4e0a\u5468\") is rejected: write an absolute date."});
  add_workspace(p);
  // Stays outside the exclusive group because --replace is used together with it: --replace names
  // the old entry and --text supplies the new wording.
  p.add_argument({"--text"}, {.help = "Entry text for add / --replace; stdin when omitted (not used with --remove)"});
  // Makes --replace and --remove refuse each other during parsing. The group itself is not
  // required, since giving neither is how an entry is added: `--text x` adds, `--replace a --text
  // x` rewrites, and `--replace a --remove b` is an error.
  argparse::MutuallyExclusiveGroup& edit = p.add_mutually_exclusive_group();
  edit.add_argument({"--replace"},
                    {.help = "Replace the one existing entry containing this exact, case-sensitive substring with "
                             "--text (keeps its position, fresh date stamp); 0 or >1 matches is an error",
                     .metavar = "SUBSTR"});
  edit.add_argument({"--remove"},
                    {.help = "Delete the one existing entry containing this exact substring", .metavar = "SUBSTR"});
  // There is a single choice, so --format changes nothing here, but a host can pass `--format
  // json` to this leaf as it does to recall, and machine_output is set the same way.
  add_format(p, {"json"}, "json");
  p.set_defaults({{"func", common::handler_value(command)}});
}

// Declares two input routes, a transcript file owned by the host or rows handed over for an inbox.
// The parser requires neither and does not exclude one from the other; that decision comes after
// parsing.
void add_ingest(argparse::SubParsersAction& actions, const common::Handler& command) {
  argparse::ArgumentParser& p = actions.add_parser(
      "ingest", {.help = "Commit new conversation turns into memory",
                 .description = "Append new turns to the append-only canonical session log and rebuild the "
                                "searchable dialogue view. Incremental and LLM-free: it consumes only what has "
                                "arrived since the last cursor, and leaves a half-written turn for next time."});
  add_workspace(p);
  p.add_argument({"--transcript"},
                 {.help = "Host-owned JSONL visible turns: {role, content[, source_at, owner_kind, actor]}. Group "
                          "user rows set owner_kind=group and require actor.id plus the host's "
                          "actor.can_manage_memory boolean. Re-ingesting the same file commits only new lines"});
  // Stored as the text typed, with '-' kept as an ordinary value, so opening the file or reading
  // stdin is left to the handler. The need for --session-id is stated in the help but not enforced
  // by this declaration.
  p.add_argument({"--rows"},
                 {.help = "Instead of --transcript: JSONL rows to append to an kavri-owned inbox under the memory "
                          "root, then commit ('-' reads stdin); requires --session-id. Rows may all carry a "
                          "non-negative integer source_seq strictly increasing within each batch; retries "
                          "de-duplicate exact keys, and batches may arrive out of order",
                  .metavar = "PATH|-"});
  // Always has a value, so a session file name can be formed even when the host gives no label.
  // Two hosts that both omit it share the label "agent".
  p.add_argument({"--agent"}, {.default_value = Value("agent"),
                               .help = "Host/agent label recorded in the session file name (default: agent)"});
  p.add_argument({"--session-id"}, {.help = "Stable host session id; one transcript file per session"});
  // The zone name is not checked while parsing. It is a fallback for rows without zone information
  // of their own, so leaving it out stays distinguishable from naming a zone.
  p.add_argument({"--source-timezone"},
                 {.help = "IANA zone of the speaker's calendar (e.g. Asia/Shanghai) for rows that declare none; a "
                          "row's own source_timezone, IANA suffix or non-zero offset wins. Kept per session so "
                          "catch-up reuses it; a changed zone applies only to new turns",
                  .metavar = "ZONE"});
  // Off by default, so a transcript whose earlier part has changed is refused unless the host
  // states that the new version is authoritative.
  p.add_argument({"--replace-history"},
                 {.action = ActionKind::store_true,
                  .help = "The host asserts --transcript is the authoritative whole session (the user edited or "
                          "deleted turns). A rewritten prefix then replaces published history and invalidates the "
                          "profile instead of being refused"});
  add_format(p, {"json"}, "json");
  p.set_defaults({{"func", common::handler_value(command)}});
}

// Takes only the address: the work starts from sessions already saved, so there is no input, model
// or range to declare.
void add_reproject(argparse::SubParsersAction& actions, const common::Handler& command) {
  argparse::ArgumentParser& p =
      actions.add_parser("reproject", {.help = "Rebuild dialogue search views from saved sessions without a model"});
  add_workspace(p);
  // There is no --format on this leaf, so machine_output is set here directly; add_format would
  // otherwise have supplied it.
  p.set_defaults({{"func", common::handler_value(command)}, {"machine_output", Value(true)}});
}

// Declares two separate character budgets, one for the profile and one for the MEMORY.md block.
// They are not shares of one total: with the defaults the two blocks may take up to 12000 + 6000 =
// 18000 characters, so a host with a fixed limit has to size both.
void add_wake(argparse::SubParsersAction& actions, BoundedIntFactory bounded_int, const common::Handler& command) {
  argparse::ArgumentParser& p = actions.add_parser(
      "wake", {.help = "Return the bounded context a session should start with",
               .description = "Return what a new session should carry from the start: the user profile first, then "
                              "Agent-owned memory, trimmed to an explicit character budget so a host can paste it "
                              "into a system prompt without blowing the context window."});
  add_workspace(p);
  // The lower bound is 200, so the profile block cannot be switched off with 0, unlike the memory
  // block below.
  p.add_argument({"--max-context-chars"}, {.default_value = Value(12000),
                                           .type = bounded_int(200, 32000),
                                           .help = "Cap on the profile block (200-32000, default 12000)"});
  // 0 leaves the MEMORY.md block out.
  p.add_argument({"--max-memory-chars"},
                 {.default_value = Value(6000),
                  .type = bounded_int(0, 32000),
                  .help = "Separate cap on the MEMORY.md block appended after the profile (0-32000, default 6000 = "
                          "the file cap, so it is normally whole; 0 omits it)"});
  add_format(p, {"provider-json", "json", "markdown"}, "provider-json");
  p.set_defaults({{"func", common::handler_value(command)}});
}

// Checks the memory files of one workspace and is separate from the top-level `kavri doctor`,
// which has its own parser and handler argument.
void add_doctor(argparse::SubParsersAction& actions, const common::Handler& command) {
  argparse::ArgumentParser& p = actions.add_parser(
      "doctor", {.help = "Check a workspace's memory files for damage",
                 .description = "Report whether a workspace's memory files are readable and internally consistent, "
                                "and what is missing. Text by default; --json for a host."});
  add_workspace(p);
  // Writes json_output instead of the output_format and machine_output pair used by the other
  // leaves, so code that handles doctor's output has to look at this destination.
  p.add_argument({"--json"}, {.action = ActionKind::store_true, .help = "Machine-readable report", .dest = "json_output"});
  p.add_argument({"--strict"},
                 {.action = ActionKind::store_true,
                  .help = "Exit non-zero when the workspace has no memory root, or when profile maintenance is stuck"});
  // Text for people unless --json: no machine_output here.
  p.set_defaults({{"func", common::handler_value(command)}});
}

// Declares the step that updates the profile. Its switches choose the scope of a run: new evidence
// by default, everything with --rebuild, or many principals with --pending.
void add_maintain(argparse::SubParsersAction& actions, const common::Handler& command) {
  argparse::ArgumentParser& p = actions.add_parser(
      "maintain",
      {.help = "Turn recent dialogue into durable profile facts",
       .description = "The only writer of the user profile: read dialogue committed since the last run, extract "
                      "durable facts, and reconcile them against what is already stored. Reports outcome `deferred` "
                      "(exit 0) when no model is configured, so a host hook must check the outcome rather than the "
                      "exit code alone. A batch that fails deterministically three times in a row is not attempted "
                      "again until new evidence arrives or `--rebuild` clears it; `kavri mem doctor --strict` "
                      "reports that state."});
  add_workspace(p);
  p.add_argument({"--llm-model"},
                 {.default_value = Value(""), .help = "Override KAVRI_ASK_LLM_MODEL for this maintenance run"});
  // Rebuilding starts from the canonical evidence and not from the stored profile, so the profile
  // can be discarded first without losing its source.
  p.add_argument({"--rebuild"}, {.action = ActionKind::store_true,
                                 .help = "Discard the profile and re-derive it from all canonical evidence"});
  // Needs --store without --user, a combination the parser does not check. It turns a run for one
  // address into a run over the store, and a single failed principal is enough to make the exit
  // code 1.
  p.add_argument({"--pending"}, {.action = ActionKind::store_true,
                                 .help = "With --store (no --user): maintain every principal that has unprocessed "
                                         "evidence, serially; exit 1 if any principal failed"});
  // The result is a report for the calling host, so it is marked machine-readable here in the
  // absence of a --format option.
  p.set_defaults({{"func", common::handler_value(command)}, {"machine_output", Value(true)}});
}

// Adds a level below store, so two destinations identify the command: `kavri mem store list
// --store R` gives mem_action "store" and store_action "list". The handler needs both to choose
// the right branch.
void add_store_admin(argparse::SubParsersAction& actions, BoundedIntFactory bounded_int, const common::Handler& command) {
  argparse::ArgumentParser& store = actions.add_parser(
      "store", {.help = "Multi-tenant store administration: list, resolve, purge, sweep",
                .description = "Administer a multi-tenant memory store. A store holds one private workspace per "
                               "(tenant, user) under hashed directories; purge and sweep delete whole workspaces and "
                               "are irreversible."});
  // A verb is required, so a bare `kavri mem store` stops at the parser. The braces in the metavar
  // are display text only and have to be kept in step with the verbs added below.
  argparse::SubParsersAction& verbs = store.add_subparsers(
      {.dest = "store_action", .required = true, .metavar = "{list,resolve,purge,sweep}", .parser_class = parser_class()});
  // Built once and given to all four verbs, so they cannot drift apart in handler or output mode.
  // The defaults sit on the leaves, and the store group itself carries no handler.
  const std::vector<std::pair<std::string, Value>> defaults{{"func", common::handler_value(command)},
                                                            {"machine_output", Value(true)}};

  argparse::ArgumentParser& list =
      verbs.add_parser("list", {.help = "List principals with activity and pending-maintenance counts (JSON)"});
  // --store is mandatory for every verb here, since there is no current-directory fallback as
  // there is with --workspace.
  add_store(list, {.required = true, .tenant_help = TENANT_FILTER_HELP});
  list.set_defaults(defaults);

  argparse::ArgumentParser& resolve =
      verbs.add_parser("resolve", {.help = "Print the workspace directory a (tenant, user) owns (JSON)"});
  add_store(resolve, {.required = true});
  // The user is required while the tenant is not: a missing tenant can fall back to the default
  // one, but a missing user leaves no single workspace to print.
  resolve.add_argument({"--user"}, {.required = true, .help = "User id"});
  resolve.set_defaults(defaults);

  // One user, or every user of an explicitly named tenant: the handler checks which.
  argparse::ArgumentParser& purge = verbs.add_parser(
      "purge", {.help = "Delete one user's workspace, or a whole tenant with --all-users (irreversible)"});
  add_store(purge, {.required = true});
  // Optional, unlike in resolve, because --all-users is the other way to name a target. Making it
  // required would rule out purging a whole tenant.
  purge.add_argument({"--user"}, {.help = "User id to purge"});
  // A separate switch, so that leaving out --user is not by itself read as a request to delete
  // everyone.
  purge.add_argument({"--all-users"}, {.action = ActionKind::store_true,
                                       .help = "Purge every user of the explicit --tenant (tenant offboarding)"});
  purge.set_defaults(defaults);

  argparse::ArgumentParser& sweep = verbs.add_parser(
      "sweep", {.help = "List principals inactive for N days (retention TTL); delete them only with --apply"});
  add_store(sweep, {.required = true, .tenant_help = TENANT_FILTER_HELP});
  // Required and without a default, so the caller has to state the age at which a workspace counts
  // as inactive. The smallest value is 1; 0 falls outside the range.
  sweep.add_argument({"--inactive-days"},
                     {.type = bounded_int(1, 36500),
                      .required = true,
                      .help = "Inactivity threshold: newest of creation, last ingest, last record older than this "
                              "(maintain and reads do not count)"});
  // Separates looking from deleting: `sweep --inactive-days 90` lists the candidates, and the same
  // line with --apply removes them. This is the reverse of purge, which has no preview switch.
  sweep.add_argument({"--apply"}, {.action = ActionKind::store_true,
                                   .help = "Actually delete the candidates; without it sweep only reports them"});
  sweep.set_defaults(defaults);
}

}  // namespace

// Wires the whole tree and returns nothing, unlike the other registration functions, so later
// additions to the group belong inside this function.
void add_mem_parser(argparse::SubParsersAction& subparsers, BoundedIntFactory bounded_int,
                    const common::Handler& command) {
  argparse::ArgumentParser& mem = catalog::register_command(
      subparsers, "mem", "memory",
      {.help = "File-backed Agent memory and conversation profile",
       .description = "File-backed Agent memory. Everything lives under <workspace>/.kavri/mem; the workspace "
                      "directory is the isolation unit. Multi-tenant hosts address users with --store ROOT --user U "
                      "[--tenant T] instead of --workspace: kavri resolves one private workspace per (tenant, user) "
                      "under ROOT. ingest/maintain/wake are host hooks, recall is the model-visible read. Host "
                      "guide: docs/MEM_HOST_GUIDE.md"});
  // No handler on the group: a bare `kavri mem` prints its help.
  argparse::SubParsersAction& actions = mem.add_subparsers(
      {.dest = "mem_action",
       .required = true,
       .metavar = "{recall,record,ingest,reproject,wake,doctor,maintain,store}",
       .parser_class = parser_class()});
  // Each call adds one leaf, in the order the metavar above lists them. A new leaf needs a call
  // here, an entry in that metavar and a branch in the handler for its mem_action value.
  add_recall(actions, bounded_int, command);
  add_record(actions, command);
  add_ingest(actions, command);
  add_reproject(actions, command);
  add_wake(actions, bounded_int, command);
  add_doctor(actions, command);
  add_maintain(actions, command);
  add_store_admin(actions, bounded_int, command);
}

}  // namespace kavri::cli::parser
