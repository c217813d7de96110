/*
 * Builds the JSON descriptions of the functions a chat model may call and hands them out as
 * ordered lists. Small helpers each make one argument schema, a builder per tool combines them,
 * and Catalog runs the builders once, on first use, and keeps lists of pointers into that one
 * store. Its constructor depends on its order: schemas first, then the extra intent argument, then
 * the lists. The public functions return the shared lists or look up a schema by name, and
 * chat_tool_schemas also checks each schema's root keys before returning. The JSON type keeps
 * insertion order, so the order of assignments here is the key order of the output.
 */
#include "kavri/agent/chat_tools/catalog.h"

#include <algorithm>
#include <string>

#include "kavri/rt/errors.h"

namespace kavri::chat_tools {
namespace {

using json = nlohmann::ordered_json;

// Wraps a parameters object in the envelope shared by the tools here: type, then function with
// name, description and parameters. Catalog::find and tool_schema read function.name without
// checking that it exists, and this is the place that guarantees it.
json function_tool(std::string_view name, std::string description, json parameters) {
  json function = json::object();
  function["name"] = std::string(name);
  function["description"] = std::move(description);
  function["parameters"] = std::move(parameters);
  json tool = json::object();
  tool["type"] = "function";
  tool["function"] = std::move(function);
  return tool;
}

// The arguments run description first, default second, but the default is written first. An absent
// value leaves its key out, which differs from an empty one: string_prop("x", "") writes
// "default": "", while string_prop("x") writes no default at all.
json string_prop(std::optional<std::string> description = std::nullopt,
                 std::optional<std::string> default_value = std::nullopt) {
  json p = json::object();
  p["type"] = "string";
  if (default_value) p["default"] = *default_value;
  if (description) p["description"] = *description;
  return p;
}

// Bounds are inclusive JSON Schema limits, and each one is optional. For example integer_prop(80,
// 1, 500) gives default 80, minimum 1, maximum 500, while integer_prop(std::nullopt, 1) gives a
// minimum and nothing else, so the model sees no default.
json integer_prop(std::optional<std::int64_t> default_value, std::optional<std::int64_t> minimum,
                  std::optional<std::int64_t> maximum = std::nullopt) {
  json p = json::object();
  p["type"] = "integer";
  if (default_value) p["default"] = *default_value;
  if (minimum) p["minimum"] = *minimum;
  if (maximum) p["maximum"] = *maximum;
  return p;
}

json string_array_prop(std::optional<std::string> description = std::nullopt) {
  json p = json::object();
  p["type"] = "array";
  // The double braces make an object, {"type": "string"}: nlohmann reads a list whose elements are
  // all pairs starting with a string as an object. Single braces would give the array ["type",
  // "string"], which is no schema.
  p["items"] = {{"type", "string"}};
  if (description) p["description"] = *description;
  return p;
}

// Here the default comes before the description, the reverse of string_prop, so a call that has a
// description but no default must pass std::nullopt in between, as planning_update_schema does.
// The default is not checked against the values.
json enum_prop(std::vector<std::string> values, std::optional<std::string> default_value = std::nullopt,
               std::optional<std::string> description = std::nullopt) {
  json p = json::object();
  p["type"] = "string";
  p["enum"] = std::move(values);
  if (default_value) p["default"] = *default_value;
  if (description) p["description"] = *description;
  return p;
}

// A parameters root in the catalog's key order.
json object_params(json properties, std::vector<std::string> required, bool closed) {
  json p = json::object();
  p["type"] = "object";
  p["properties"] = std::move(properties);
  // An empty list is left out instead of being written as [], so a tool without required arguments
  // has no required key.
  if (!required.empty()) p["required"] = std::move(required);
  // Leaving the key out keeps the object open, because JSON Schema allows unknown members by
  // default. Passing closed as false therefore writes nothing, not "additionalProperties": true.
  if (closed) p["additionalProperties"] = false;
  return p;
}

// A namespace-scope string is constructed during program start-up, so the catalog must not be
// requested from a static initializer in another source file, which might run before this one.
const std::string PATH_DESCRIPTION = "Optional absolute path, or path relative to the first selected project root.";

// Built once by Catalog and copied into each tool that shares it, so the wording cannot drift
// between them. The planning_status and planning_update tools word their own plan_id instead.
json plan_id_schema() {
  json p = json::object();
  p["type"] = "string";
  p["description"] = "Optional stable task-specific plan id shared across todo, note, and thinking tools.";
  return p;
}

// Written out by hand rather than with the helpers, because its shape differs: each argument has a
// title, the keys within an argument are in alphabetical order, and the root has a title but no
// additionalProperties. It also brings its own intent argument, so Catalog does not add one.
json semantic_search_schema() {
  // Returns its argument unchanged. The json parameter type is what matters: it turns the braced
  // list of pairs into a JSON object before the assignment.
  const auto prop = [](json members) { return members; };
  json properties = json::object();
  properties["query"] = prop({{"description",
                               "A natural-language retrieval goal/question. Preserve intent/question form; short fact "
                               "questions; evidence-derived follow-ups. GOOD:\"How do callers of saveOrder handle "
                               "errors?\" BAD:\"灰度发布 页面 URL host\" (answer-shape fan-out before evidence)."},
                              {"title", "Query"},
                              {"type", "string"}});
  properties["path"] = prop({{"default", "."},
                             {"description", "File or directory to search. Defaults to the selected project root."},
                             {"title", "Path"},
                             {"type", "string"}});
  // The limit of 20 is stated in the description and not as a maximum, because larger values are
  // meant to be accepted and clamped. With a maximum here, a provider that enforces schemas could
  // reject top_k 50 outright. The lower bound of 1 is a real schema limit.
  properties["top_k"] = prop({{"default", DEFAULT_HITS},
                              {"description",
                               "Maximum ranked results to return (max 20). Use 3-5 for narrow lookups, 10 for normal "
                               "exploration. Values above 20 are accepted and clamped down to 20."},
                              {"minimum", 1},
                              {"title", "Top K"},
                              {"type", "integer"}});
  properties["file_type"] = prop({{"default", ""},
                                  {"description",
                                   "Optional extension filter without dot, such as \"py\", \"go\", \"ts\", \"md\", or "
                                   "\"pdf\". Omit on the first search; add only after results show where matches live."},
                                  {"title", "File Type"},
                                  {"type", "string"}});
  // The default is an empty array, matching the declared type, so leaving glob out means the same
  // as sending no patterns.
  properties["glob"] = prop({{"default", json::array()},
                             {"description",
                              "Optional rg-style globs; prefix \"!\" to exclude, later patterns win. Omit on the first "
                              "search; narrow by path only after evidence."},
                             {"items", {{"type", "string"}}},
                             {"title", "Glob"},
                             {"type", "array"}});
  properties["intent"] = prop({{"default", ""},
                               {"description",
                                "Brief purpose for this tool call. Optional; use it to state what you are trying to "
                                "find, learn, or verify."},
                               {"title", "Intent"},
                               {"type", "string"}});
  json params = json::object();
  params["properties"] = std::move(properties);
  params["required"] = json::array({"query"});
  params["title"] = "kavri_searchArguments";
  params["type"] = "object";
  return function_tool(SEARCH_TOOL_NAME,
                       "Semantic repository search (not grep): ask natural-language questions about code and indexed "
                       "docs; returns path:line-cited snippets. No regex/keyword soup. Exact string you already saw "
                       "→ rg via bash. May be partial; read cited ranges.",
                       std::move(params));
}

// No argument is required and each has a default, so an empty argument object satisfies this
// schema: path ".", no focus query, no node to expand, 80 nodes and depth 3.
json source_map_schema() {
  json properties = json::object();
  properties["query"] = string_prop("Optional natural-language focus used to rank map nodes.", "");
  properties["path"] = string_prop(PATH_DESCRIPTION, ".");
  properties["node_id"] =
      string_prop("Optional source-map node id to expand, such as dir:src or file:README.md.", "");
  properties["max_nodes"] = integer_prop(80, 1, 500);
  properties["max_depth"] = integer_prop(3, 1, 12);
  return function_tool(SOURCE_MAP_TOOL_NAME,
                       "Build a bounded, query-scoped source navigation map for the selected local project. Use this "
                       "before reading files when you need repository/document structure: directories, candidate "
                       "files, section/symbol ranges, and next actions. It returns no file bodies; use read_file with "
                       "the returned path/range for evidence.",
                       object_params(std::move(properties), {}, true));
}

// The pattern is the one required argument and has no default. The path falls back to "." and
// max_results must lie between 1 and 1000.
json glob_schema() {
  json properties = json::object();
  properties["pattern"] = string_prop("Relative glob pattern such as README*, **/*.py, or src/**/*test*.go.");
  properties["path"] = string_prop(PATH_DESCRIPTION, ".");
  properties["max_results"] = integer_prop(DEFAULT_LIST_FILES_MAX, 1, 1000);
  return function_tool(GLOB_TOOL_NAME,
                       "Find files under the selected local project roots using a glob pattern. Use this for "
                       "path-pattern discovery such as README*, **/*.go, or **/*handler*.ts. Returns absolute file "
                       "paths that can be passed to read_file.",
                       object_params(std::move(properties), {"pattern"}, true));
}

// Takes the same path and result limit as glob, from the same constants, but nothing is required,
// so a bare call lists the default directory.
json ls_schema() {
  json properties = json::object();
  properties["path"] = string_prop(PATH_DESCRIPTION, ".");
  properties["max_results"] = integer_prop(DEFAULT_LIST_FILES_MAX, 1, 1000);
  return function_tool(LS_TOOL_NAME,
                       "List entries in one selected-project directory. Use this for a quick directory inventory; use "
                       "glob for pattern-based file discovery and bash for sandboxed shell investigation.",
                       object_params(std::move(properties), {}, true));
}

json read_file_schema() {
  json properties = json::object();
  properties["path"] =
      string_prop("Absolute file path, path relative to the first selected project root, or skill:// URI.");
  properties["start_line"] = integer_prop(1, 1);
  // There is no default because omission has its own meaning, given in the tool description: read
  // up to DEFAULT_READ_LINES lines. A fixed default would hide the difference between an omitted
  // end and an explicit one, which falls under the larger MAX_READ_LINES cap.
  properties["end_line"] = integer_prop(std::nullopt, 1);
  // Built by hand because string_prop has no place for a pattern.
  json sha = json::object();
  sha["type"] = "string";
  // The anchors make this match the whole value: exactly 64 hex digits in either case. A value of
  // 63 digits, or one with a prefix before the digits, does not match.
  sha["pattern"] = "^[0-9a-fA-F]{64}$";
  sha["description"] =
      "The content_sha256 from a Skill discovery card. Use it with skill:// or an absolute SKILL.md path; the read "
      "fails if the manifest changed after discovery.";
  properties["expected_sha256"] = std::move(sha);
  // The two line limits are put into the text from their constants, so the description stays in
  // step when a constant changes. The numbers are not schema bounds: start_line and end_line have
  // a minimum of 1 and no maximum.
  return function_tool(
      READ_FILE_TOOL_NAME,
      "Read a local file or internal skill:// URI. For local files, use a specific 1-based inclusive line range when "
      "known. For skills, pass path like skill://review or skill://review/references/checklist.md. For local files, "
      "omit start_line to read from line 1 and omit end_line to read up to " +
          std::to_string(DEFAULT_READ_LINES) + " lines. Explicit ranges, including skill reads, are capped at " +
          std::to_string(MAX_READ_LINES) + " lines.",
      object_params(std::move(properties), {"path"}, true));
}

// Unlike read_file, end_line is required here, so the model must state where the range stops.
// start_line still defaults to 1.
json read_tool_artifact_schema() {
  json properties = json::object();
  properties["artifact_id"] = string_prop("64-char artifact id, or artifact://tool-output/<artifact_id> URI.");
  properties["start_line"] = integer_prop(1, 1);
  properties["end_line"] = integer_prop(std::nullopt, 1);
  return function_tool(READ_TOOL_ARTIFACT_TOOL_NAME,
                       "Read a bounded 1-based inclusive line range from a local tool-output artifact referenced by "
                       "artifact://tool-output/<artifact_id>. Use only when a previous tool output notice says the "
                       "result was truncated.",
                       object_params(std::move(properties), {"artifact_id", "end_line"}, true));
}

json bash_schema() {
  json properties = json::object();
  properties["command"] = string_prop("Shell command to run inside the project sandbox.");
  properties["cwd"] = string_prop(PATH_DESCRIPTION, ".");
  // The timeout is in milliseconds. The floor of 1000 keeps a call to at least one second, and
  // DEFAULT_BASH_TIMEOUT_MS has to lie between that floor and MAX_BASH_TIMEOUT_MS for the schema
  // to agree with itself.
  properties["timeout_ms"] = integer_prop(DEFAULT_BASH_TIMEOUT_MS, 1000, MAX_BASH_TIMEOUT_MS);
  return function_tool(BASH_TOOL_NAME,
                       "Run a bounded Bash command inside the selected project. Use `rg` for exact literal/regex "
                       "content search and `rg --files` for file discovery; use bash for lightweight diagnostics. "
                       "Project files are sandboxed read-only except project .kavri/agent/ scratch state; network is "
                       "allowed.",
                       object_params(std::move(properties), {"command"}, true));
}

// Takes no arguments: properties is an empty object and unknown members are refused. Catalog
// leaves this tool out of its intent loop, so it stays that way in the finished list.
json list_plugin_sources_schema() {
  return function_tool(LIST_PLUGIN_SOURCES_TOOL_NAME,
                       "List internal/plugin search sources available to kavri isearch. Use before search_plugin when "
                       "the user asks to search a plugin, company source, wiki, ticket system, notes, or another "
                       "non-local source.",
                       object_params(json::object(), {}, true));
}

json search_plugin_schema() {
  json properties = json::object();
  properties["query"] = string_prop();
  properties["source"] = string_prop(
      "Optional internal source_id from list_plugin_sources, or \"auto\" for automatic multi-source selection and "
      "fusion.");
  properties["sources"] = string_array_prop(
      "Optional list of internal source_ids to search in one call; they run in parallel and return one fused page "
      "labelled by source.");
  // There is a minimum but no maximum, so the schema itself does not limit how many results may be
  // requested.
  properties["top_k"] = integer_prop(DEFAULT_HITS, 1);
  json filters = json::object();
  filters["type"] = "object";
  filters["description"] =
      "Optional filters declared by the source descriptor (see list_plugin_sources); put identifiers and symptoms in "
      "query.";
  // Accepts any member name, since the filters differ per source and are declared by the source's
  // own descriptor.
  filters["additionalProperties"] = true;
  properties["filters"] = std::move(filters);
  // Built by hand because integer_prop takes no description. The value counts documents from 0 to
  // 3, and the default 0 keeps the result to snippets.
  json read = json::object();
  read["type"] = "integer";
  read["minimum"] = 0;
  read["maximum"] = 3;
  read["default"] = 0;
  read["description"] =
      "Return the full text of the first N documents instead of snippets; use after a search showed which document "
      "you need.";
  properties["read"] = std::move(read);
  // The last argument leaves the root open, unlike the tools built with a closed root, so extra
  // top-level arguments do not break the schema. query is the only required one; source and
  // sources are both optional, and nothing in the schema stops a call from sending both.
  return function_tool(
      PLUGIN_SEARCH_TOOL_NAME,
      "Search an internal/plugin source through kavri isearch. Use this for user-installed plugins and built-in "
      "public sources such as notes, spotlight, chrome, messages, or notion. Source-specific filters belong in "
      "filters and diagnostic identifiers belong in query text. Pass a source_id from list_plugin_sources, or "
      "source=\"auto\" to let kavri route and fuse across the best configured internal sources; omitting source uses "
      "the deployment's default source, or auto when none is set. For non-trivial investigation, search again with "
      "an alternative query before answering when the first result set is incomplete or ambiguous.",
      object_params(std::move(properties), {"query"}, false));
}

// Built without arguments, but Catalog later adds the optional intent, so the finished schema has
// that one property.
json list_skills_schema() {
  return function_tool(LIST_SKILLS_TOOL_NAME,
                       "List kavri skills available under project .kavri/skills or ~/.kavrirc/skills, plus bundled "
                       "default kavri agent skills. Use when the user asks for a workflow/capability that may already "
                       "be captured as a skill. Returns validation status, content hash, and hash-bound read_args for "
                       "explicit activation.",
                       object_params(json::object(), {}, true));
}

json todo_write_schema(const json& plan_id) {
  json task_properties = json::object();
  task_properties["content"] = string_prop();
  task_properties["status"] = enum_prop({"pending", "in_progress", "completed"}, "pending");
  task_properties["priority"] = enum_prop({"high", "medium", "low"}, "medium");
  json op_properties = json::object();
  // Only op itself is required in a step. Which other member belongs to it, such as tasks for init
  // or content for note, is told in the descriptions and not enforced by the schema, so {"op":
  // "done"} without a task still matches.
  op_properties["op"] = enum_prop({"init", "start", "done", "note"});
  op_properties["tasks"] = string_array_prop("Task list for init ops.");
  op_properties["task"] = string_prop("Stable task text for start/done/note ops.");
  op_properties["content"] = string_prop("Note content for note ops.");

  json todos = json::object();
  todos["type"] = "array";
  todos["minItems"] = 1;
  todos["maxItems"] = 50;
  todos["items"] = object_params(std::move(task_properties), {"content"}, true);
  json ops = json::object();
  ops["type"] = "array";
  ops["minItems"] = 1;
  ops["maxItems"] = 100;
  ops["items"] = object_params(std::move(op_properties), {"op"}, true);

  json properties = json::object();
  properties["plan_id"] = plan_id;
  properties["goal"] = string_prop("Optional user goal to store with the task list.");
  properties["todos"] = std::move(todos);
  properties["ops"] = std::move(ops);
  return function_tool(TODO_WRITE_TOOL_NAME,
                       "Create or replace the structured task list for complex work. Use before multi-step "
                       "investigations or implementations, update when moving between phases, and keep at most one "
                       "task in_progress.",
                       object_params(std::move(properties), {}, true));
}

json todo_read_schema(const json& plan_id) {
  json properties = json::object();
  properties["plan_id"] = plan_id;
  return function_tool(TODO_READ_TOOL_NAME,
                       "Read the current structured task list. Use before final synthesis or when resuming a complex "
                       "task.",
                       object_params(std::move(properties), {}, true));
}

json note_write_schema(const json& plan_id) {
  json properties = json::object();
  properties["plan_id"] = plan_id;
  properties["goal"] = string_prop("Optional user goal used if this creates planning files.");
  // Has no default and is listed as required, so the model has to choose one of the five tags for
  // each note.
  properties["tag"] = enum_prop({"finding", "evidence", "risk", "decision", "gap"});
  properties["content"] = string_prop();
  return function_tool(NOTE_WRITE_TOOL_NAME,
                       "Record one tagged investigation fact, evidence item, risk, decision, or gap. Use after "
                       "important discoveries and after every two retrieval/read actions in complex investigations. "
                       "Every third write automatically returns the current note list for review.",
                       object_params(std::move(properties), {"tag", "content"}, true));
}

json note_read_schema(const json& plan_id) {
  json properties = json::object();
  properties["plan_id"] = plan_id;
  // With no argument the limit is 12000 characters, and a call may ask for 1 to 30000.
  // planning_status uses the same three numbers; they are written separately, so change both if
  // they should stay equal.
  properties["max_chars"] = integer_prop(12000, 1, 30000);
  return function_tool(NOTE_READ_TOOL_NAME,
                       "Review saved investigation notes before major decisions or final synthesis.",
                       object_params(std::move(properties), {}, true));
}

// Only the question is required. The list arguments carry no description of their own, so the tool
// description is what tells the model how to fill them.
json sequential_thinking_schema(const json& plan_id) {
  json properties = json::object();
  properties["plan_id"] = plan_id;
  properties["goal"] = string_prop("Optional user goal used if this creates planning files.");
  properties["question"] = string_prop();
  properties["hypotheses"] = string_array_prop();
  properties["evidence"] = string_array_prop();
  properties["gaps"] = string_array_prop();
  properties["next_steps"] = string_array_prop();
  properties["conclusion"] = string_prop();
  return function_tool(SEQUENTIAL_THINKING_TOOL_NAME,
                       "Record a concise structured reasoning checkpoint. This is not hidden chain-of-thought; write "
                       "only user-safe summaries: hypotheses, evidence, gaps, next steps, and conclusion. Use for "
                       "initial decomposition, replanning when stuck, and final synthesis checks.",
                       object_params(std::move(properties), {"question"}, true));
}

json planning_status_schema() {
  json properties = json::object();
  properties["plan_id"] = string_prop(
      "Optional stable plan id. Use a task-specific id for independent investigations; omit only when explicitly "
      "resuming the default plan.");
  // Built by hand, as there is no helper for booleans. The default false means a plain status call
  // asks for no files to be created.
  json create = json::object();
  create["type"] = "boolean";
  create["default"] = false;
  create["description"] = "Create missing planning files before reading them.";
  properties["create"] = std::move(create);
  properties["goal"] = string_prop("Optional goal used only when creating the initial task_plan.md.");
  properties["max_chars"] = integer_prop(12000, 1, 30000);
  return function_tool(PLANNING_STATUS_TOOL_NAME,
                       "Read the bounded file-backed planning workspace for compatibility, recovery, or debugging. "
                       "Prefer todo_write/todo_read, note_write/note_read, and sequential_thinking for normal complex "
                       "agent work.",
                       object_params(std::move(properties), {}, true));
}

json planning_update_schema() {
  json properties = json::object();
  properties["plan_id"] = string_prop(
      "Optional stable plan id. Use the same task-specific id chosen by planning_status for independent "
      "investigations.");
  // The std::nullopt fills the default's position so that the text lands in description. Without
  // it the text would be written as the default. The section is required and the model has to name
  // it.
  properties["section"] = enum_prop({"findings", "progress"}, std::nullopt,
                                    "Which planning file to update. task_plan.md is owned by todo_write/todo_read and "
                                    "cannot be written here.");
  properties["content"] = string_prop("Markdown content to append or write.");
  // Append is the default, so replacing the whole file takes an explicit mode.
  properties["mode"] =
      enum_prop({"append", "replace"}, "append", "Append a timestamped entry or replace the whole selected file.");
  properties["goal"] = string_prop("Optional goal used only if this call creates the planning files.");
  return function_tool(PLANNING_UPDATE_TOOL_NAME,
                       "Append or replace one allowed planning file in the agent planning workspace. Compatibility/debug "
                       "escape hatch only; prefer structured todo, note, and sequential_thinking tools for normal work.",
                       object_params(std::move(properties), {"section", "content"}, true));
}

// Owns the schemas and the three lists that point into them. A copied Catalog would hold lists
// that still point into the original's vector, so it is kept as a single static object and handed
// out by reference.
struct Catalog {
  // Schemas in the order they are built; the sets point into this array.
  std::vector<json> schemas;
  ToolSchemaList project;
  ToolSchemaList plugin;
  ToolSchemaList all;

  Catalog() {
    // The five planning tools declare one and the same plan id argument.
    const json plan_id = plan_id_schema();
    // Saves reallocations while the 17 schemas are added. The pointers do not depend on this
    // number, because find is first called after the last push_back. A schema added after that
    // point could move the array and leave the lists dangling.
    schemas.reserve(18);
    schemas.push_back(semantic_search_schema());
    schemas.push_back(source_map_schema());
    schemas.push_back(glob_schema());
    schemas.push_back(ls_schema());
    schemas.push_back(read_file_schema());
    schemas.push_back(read_tool_artifact_schema());
    schemas.push_back(bash_schema());
    schemas.push_back(list_plugin_sources_schema());
    schemas.push_back(search_plugin_schema());
    schemas.push_back(list_skills_schema());
    schemas.push_back(todo_write_schema(plan_id));
    schemas.push_back(todo_read_schema(plan_id));
    schemas.push_back(note_write_schema(plan_id));
    schemas.push_back(note_read_schema(plan_id));
    schemas.push_back(sequential_thinking_schema(plan_id));
    schemas.push_back(planning_status_schema());
    schemas.push_back(planning_update_schema());

    // The semantic search schema already has its own intent, and the planning tools and
    // list_plugin_sources go without one. Each name listed must have a schema above, because the
    // result of find is dereferenced unchecked.
    for (std::string_view name : {SOURCE_MAP_TOOL_NAME, GLOB_TOOL_NAME, LS_TOOL_NAME, READ_FILE_TOOL_NAME,
                                  READ_TOOL_ARTIFACT_TOOL_NAME, BASH_TOOL_NAME, LIST_SKILLS_TOOL_NAME,
                                  PLUGIN_SEARCH_TOOL_NAME}) {
      detail::add_optional_intent(*find(name));
    }

    // The order of this list is the order in which the tools are presented, and the first seven
    // names, search to bash, form the block that is split off below. As with the intent loop, a
    // name without a schema would yield null, here stored in the list and dereferenced later.
    for (std::string_view name :
         {SEARCH_TOOL_NAME, SOURCE_MAP_TOOL_NAME, GLOB_TOOL_NAME, LS_TOOL_NAME, READ_FILE_TOOL_NAME,
          READ_TOOL_ARTIFACT_TOOL_NAME, BASH_TOOL_NAME, LIST_SKILLS_TOOL_NAME, TODO_WRITE_TOOL_NAME,
          TODO_READ_TOOL_NAME, NOTE_WRITE_TOOL_NAME, NOTE_READ_TOOL_NAME, SEQUENTIAL_THINKING_TOOL_NAME,
          PLANNING_STATUS_TOOL_NAME, PLANNING_UPDATE_TOOL_NAME}) {
      project.push_back(find(name));
    }
    plugin = {find(LIST_PLUGIN_SOURCES_TOOL_NAME), find(PLUGIN_SEARCH_TOOL_NAME)};
    // Puts the plugin tools between bash and list_skills: the first 7 project tools, then the 2
    // plugin tools, then the remaining 8, 17 in all. The 7 counts entries in the list above, so
    // adding or removing a name among the first seven means changing it in both places here.
    all.assign(project.begin(), project.begin() + 7);
    all.insert(all.end(), plugin.begin(), plugin.end());
    all.insert(all.end(), project.begin() + 7, project.end());
  }

  // Gives write access, which the constructor needs to add intent to a schema in place. The
  // pointer refers to the element in schemas and stays valid as long as that vector is not
  // resized.
  json* find(std::string_view name) {
    for (auto& schema : schemas) {
      // Compares through a reference to the stored string, which avoids copying a name for each
      // schema looked at.
      if (schema["function"]["name"].get_ref<const std::string&>() == name) return &schema;
    }
    return nullptr;
  }
};

const Catalog& catalog() {
  // A function-local static is built on the first call, and C++ guarantees that concurrent first
  // calls wait for that one construction. It is const afterwards, so readers need no lock, and the
  // pointers handed out stay valid until static objects are destroyed at exit.
  static const Catalog built;
  return built;
}

}  // namespace

// Exact, case-sensitive match against the whole name.
bool is_legacy_search_tool_name(std::string_view name) {
  return std::find(LEGACY_SEARCH_TOOL_NAMES.begin(), LEGACY_SEARCH_TOOL_NAMES.end(), name) !=
         LEGACY_SEARCH_TOOL_NAMES.end();
}

// Expects a bare directory name. The text is compared whole, so a path such as a/b is not split
// into its parts; the caller has to test one component at a time.
bool is_list_files_ignored_dir(std::string_view name) {
  return std::find(LIST_FILES_IGNORED_DIRS.begin(), LIST_FILES_IGNORED_DIRS.end(), name) !=
         LIST_FILES_IGNORED_DIRS.end();
}

// These three return references to the shared lists without copying or checking them. Use
// chat_tool_schemas for a list whose root keys have been checked.
const ToolSchemaList& project_chat_tool_schemas() { return catalog().project; }
const ToolSchemaList& plugin_chat_tool_schemas() { return catalog().plugin; }
const ToolSchemaList& all_chat_tool_schemas() { return catalog().all; }

// Searches all built schemas, plugin tools included, whichever list they belong to. An unknown
// name gives null, so the caller must test the result.
const ToolSchema* tool_schema(std::string_view name) {
  for (const auto& schema : catalog().schemas) {
    // On a const object the operator[] of nlohmann requires the key to exist and cannot insert it.
    // function_tool writes both keys, so the lookup holds for schemas built here.
    if (schema["function"]["name"].get_ref<const std::string&>() == name) return &schema;
  }
  return nullptr;
}

// The returned list is the caller's own copy, but its entries still point at the shared schemas:
// 17 with plugin tools, 15 without. Each call checks every schema in the list, and the first one
// with a forbidden root key throws ValueError, so no partial list is returned.
ToolSchemaList chat_tool_schemas(bool include_plugin_tools) {
  ToolSchemaList out = include_plugin_tools ? all_chat_tool_schemas() : project_chat_tool_schemas();
  for (const ToolSchema* schema : out) detail::assert_provider_compatible_tool_schema(*schema);
  return out;
}

// Copies each schema in full, so changing the result does not touch the catalog. Starting from
// json::array() makes an empty list come out as [] and not null. The pointers must not be null.
nlohmann::ordered_json tool_schemas_json(const ToolSchemaList& schemas) {
  json out = json::array();
  for (const ToolSchema* schema : schemas) out.push_back(*schema);
  return out;
}

namespace detail {

// The empty default lets a model leave the argument out. This wording differs slightly from the
// intent text inside the semantic search schema, which is kept separately.
nlohmann::ordered_json optional_intent_schema() {
  json p = json::object();
  p["type"] = "string";
  p["default"] = "";
  p["description"] =
      "Brief purpose for this tool call. Optional; use it to state what you are trying to learn or verify.";
  return p;
}

// Changes the schema in place and returns the same reference. A second call changes nothing: an
// existing intent is kept as it is, and by then required no longer names it.
ToolSchema& add_optional_intent(ToolSchema& schema) {
  // Tested before any operator[] is used for reading, because on a non-const object operator[]
  // would insert a missing key as null instead of reporting it.
  if (!schema.is_object() || !schema.contains("function") || !schema["function"].is_object()) {
    throw rt::KeyError("'function'");
  }
  json& function = schema["function"];
  if (!function.contains("parameters")) throw rt::KeyError("'parameters'");
  json& params = function["parameters"];
  // Must come before the reference below is taken. ordered_json keeps its members in a vector, so
  // inserting a key can move the others and invalidate references to them.
  if (!params.contains("properties")) params["properties"] = json::object();
  json& properties = params["properties"];
  if (properties.is_object() && !properties.contains("intent")) properties["intent"] = optional_intent_schema();
  // An intent that is listed as required would contradict its being optional, so it is dropped
  // here. For example ["pattern", "intent"] becomes ["pattern"], and ["intent"] alone becomes an
  // empty array, with the key itself kept. Entries that are not strings are carried over
  // untouched.
  if (params.contains("required") && params["required"].is_array()) {
    json kept = json::array();
    bool had_intent = false;
    for (const auto& entry : params["required"]) {
      if (entry.is_string() && entry.get_ref<const std::string&>() == "intent") {
        had_intent = true;
      } else {
        kept.push_back(entry);
      }
    }
    // Written back only when something was dropped. The key already exists at this point, so the
    // assignment replaces its value and inserts nothing.
    if (had_intent) params["required"] = std::move(kept);
  }
  return schema;
}

// Throws ValueError when the function or parameters object is missing, or when parameters has a
// root key from the unsupported list. Only that top level is examined: the same key nested inside
// a single property passes.
void assert_provider_compatible_tool_schema(const ToolSchema& schema) {
  const auto function = schema.is_object() ? schema.find("function") : schema.end();
  if (function == schema.end() || !function->is_object()) throw rt::ValueError("tool schema missing function object");
  // The name serves the error messages alone, so a missing, null or empty one is not an error and
  // shows as <unknown>. A name that is not a string is shown as its JSON text, for instance 7 for
  // the number 7.
  std::string name = "<unknown>";
  if (const auto entry = function->find("name"); entry != function->end() && !entry->is_null()) {
    std::string text = entry->is_string() ? entry->get<std::string>() : entry->dump();
    if (!text.empty()) name = std::move(text);
  }
  const auto params = function->find("parameters");
  if (params == function->end() || !params->is_object()) {
    throw rt::ValueError("tool schema " + name + " missing parameters object");
  }
  // Collects all offending keys before throwing, so that one message names them together.
  std::vector<std::string> bad;
  for (const auto& [key, value] : params->items()) {
    (void)value;
    if (std::find(UNSUPPORTED_CHAT_TOOL_SCHEMA_ROOT_KEYS.begin(), UNSUPPORTED_CHAT_TOOL_SCHEMA_ROOT_KEYS.end(), key) !=
        UNSUPPORTED_CHAT_TOOL_SCHEMA_ROOT_KEYS.end()) {
      bad.push_back(key);
    }
  }
  if (bad.empty()) return;
  // Sorting makes the message independent of the key order in the schema: keys met as b, then a,
  // are reported as "a, b".
  std::sort(bad.begin(), bad.end());
  std::string joined;
  for (const auto& key : bad) joined += (joined.empty() ? "" : ", ") + key;
  throw rt::ValueError("tool schema " + name + " uses unsupported root keys: " + joined);
}

}  // namespace detail
}  // namespace kavri::chat_tools
