// The tool catalog as a model endpoint receives it: names, sets, key order and the
// provider check.

#include "kavri/agent/chat_tools/catalog.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/rt/errors.h"

namespace kavri::chat_tools {
namespace {

using json = nlohmann::ordered_json;

// Keeps the order of the list, so comparing the result with an expected vector checks the offered
// order as well as the membership.
std::vector<std::string> names_of(const ToolSchemaList& list) {
  std::vector<std::string> out;
  for (const ToolSchema* schema : list) out.push_back((*schema)["function"]["name"].get<std::string>());
  return out;
}

// Returns a reference into the schema object that tool_schema points to, not a copy, so a test can
// bind it to a const json& and go on indexing.
const json& params_of(std::string_view name) {
  const ToolSchema* schema = tool_schema(name);
  EXPECT_NE(schema, nullptr) << name;
  return (*schema)["function"]["parameters"];
}

// ordered_json keeps keys as they were inserted, so items() yields them in the order dump() writes
// them. With plain nlohmann::json they would come back sorted, and the order checks below would
// prove nothing.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) {
    (void)value;
    out.push_back(key);
  }
  return out;
}

// Every JSON Schema object of the catalog keeps one key order (two documented
// exceptions); a model endpoint sees exactly this order.
void expect_key_order(const json& schema, const std::vector<std::string>& order, const std::string& where) {
  // Rank in `order` of the key seen before. Keys may be left out but not swapped: with type, enum,
  // default, minimum as ranks 0 to 3, the keys type, default, minimum give 0, 2, 3 and pass, while
  // minimum before default gives 3, then 2, and fails.
  std::size_t last = 0;
  for (const auto& key : keys_of(schema)) {
    const auto at = std::find(order.begin(), order.end(), key);
    // Fatal because the end iterator is no usable rank. It leaves just this call, so the nested
    // schemas of this object go unchecked while the caller carries on with its next property.
    ASSERT_NE(at, order.end()) << where << " has the unexpected key " << key;
    const auto rank = static_cast<std::size_t>(at - order.begin());
    EXPECT_GE(rank, last) << where << ": key " << key << " out of order";
    last = rank;
  }
  // Property names are the tool's own argument names and have no prescribed order; each property's
  // schema is checked by the same rule. The growing path, such as "glob.max_results", tells a
  // failure apart from the same key elsewhere.
  if (schema.contains("properties")) {
    for (const auto& [name, property] : schema["properties"].items()) {
      expect_key_order(property, order, where + "." + name);
    }
  }
  // Steps into the element schema of an array argument. The is_object test keeps out other forms
  // of "items", which have no keys to rank.
  if (schema.contains("items") && schema["items"].is_object()) expect_key_order(schema["items"], order, where + "[]");
}

// The fifteen names in the order they are offered. The position of "bash" matters: the plugin pair
// is expected right after it, so a tool added before it also moves the split index 7 used below.
const std::vector<std::string> PROJECT = {"semantic_search", "source_map",       "glob",          "ls",
                                          "read_file",       "read_tool_artifact", "bash",        "list_skills",
                                          "todo_write",      "todo_read",        "note_write",    "note_read",
                                          "sequential_thinking", "planning_status", "planning_update"};

TEST(ChatToolCatalog, OffersFifteenProjectToolsOrSeventeenWithThePluginPair) {
  EXPECT_EQ(names_of(chat_tool_schemas(false)), PROJECT);
  // The first seven names run up to "bash". The pair then takes indices 7 and 8, and "list_skills"
  // with the rest moves up by two, which gives seventeen.
  std::vector<std::string> all(PROJECT.begin(), PROJECT.begin() + 7);
  all.insert(all.end(), {"list_plugin_sources", "search_plugin"});
  all.insert(all.end(), PROJECT.begin() + 7, PROJECT.end());
  EXPECT_EQ(names_of(chat_tool_schemas(true)), all);
  EXPECT_EQ(names_of(plugin_chat_tool_schemas()), (std::vector<std::string>{"list_plugin_sources", "search_plugin"}));

  // New lists of the catalog's own objects: changing one list changes nothing else.
  ToolSchemaList first = chat_tool_schemas(false);
  const ToolSchemaList second = chat_tool_schemas(false);
  // The lists hold pointers, so equality here means both calls hand out the same schema objects,
  // not merely equal text.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first[0], tool_schema(SEARCH_TOOL_NAME));
  // Index 7 is the first place after "bash"; the combined list must point to the very object that
  // the plugin list offers.
  EXPECT_EQ(chat_tool_schemas(true)[7], plugin_chat_tool_schemas()[0]);
  // Grows one list to sixteen entries; the list taken earlier and a freshly requested one must
  // both stay at fifteen.
  first.push_back(first[0]);
  EXPECT_EQ(second.size(), 15u);
  EXPECT_EQ(chat_tool_schemas(false).size(), 15u);

  // Names no set offers.
  for (std::string_view name : {WEB_SEARCH_TOOL_NAME, PAGE_SEARCH_TOOL_NAME, LEGACY_SEARCH_TOOL_NAME,
                                LEGACY_DEEP_SEARCH_TOOL_NAME}) {
    EXPECT_EQ(tool_schema(name), nullptr) << name;
  }
  // The old names are still recognised as legacy although no schema is offered for them; the
  // current name must not be taken for one of them.
  EXPECT_TRUE(is_legacy_search_tool_name("search"));
  EXPECT_TRUE(is_legacy_search_tool_name("deep_search"));
  EXPECT_FALSE(is_legacy_search_tool_name("semantic_search"));
}

TEST(ChatToolCatalog, EverySchemaHasTheWireShapeAndPassesTheProviderCheck) {
  for (const ToolSchema* schema : all_chat_tool_schemas()) {
    const std::string name = (*schema)["function"]["name"].get<std::string>();
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(detail::assert_provider_compatible_tool_schema(*schema));
    EXPECT_EQ(keys_of(*schema), (std::vector<std::string>{"type", "function"}));
    EXPECT_EQ((*schema)["type"], "function");
    EXPECT_EQ(keys_of((*schema)["function"]), (std::vector<std::string>{"name", "description", "parameters"}));
    const json& params = (*schema)["function"]["parameters"];
    EXPECT_EQ(params["type"], "object");
    EXPECT_TRUE(params["properties"].is_object());
    // These two search tools leave additionalProperties out altogether; the others must state it,
    // and state it as false.
    const bool open = name == "semantic_search" || name == "search_plugin";
    EXPECT_EQ(params.contains("additionalProperties"), !open);
    if (!open) {
      EXPECT_EQ(params["additionalProperties"], false);
    }
    if (params.contains("required")) {
      // The purpose text is optional for every tool, so a call that leaves out "intent" must not
      // break the schema.
      for (const auto& entry : params["required"]) EXPECT_NE(entry, "intent");
    }
    // First exception to the common key order: this schema has its keys in alphabetical order, at
    // the root and inside each property. It is checked here and then skips the common check, where
    // "properties" ahead of "type" would fail.
    if (name == "semantic_search") {
      EXPECT_EQ(keys_of(params), (std::vector<std::string>{"properties", "required", "title", "type"}));
      for (const auto& [prop, value] : params["properties"].items()) {
        auto keys = keys_of(value);
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << prop;
      }
      continue;
    }
    // A copy, because the catalog's objects are shared and const, and the second exception has to
    // be cut out before the common check.
    json checked = params;
    if (name == "search_plugin") {
      // Second exception: "read" has its default after its maximum. In the common order default
      // has rank 2 and maximum rank 4, so expect_key_order would reject it; its exact keys are
      // pinned here instead.
      EXPECT_EQ(keys_of(params["properties"]["read"]),
                (std::vector<std::string>{"type", "minimum", "maximum", "default", "description"}));
      checked["properties"].erase("read");
    }
    expect_key_order(checked,
                     {"type", "enum", "default", "minimum", "maximum", "pattern", "minItems", "maxItems", "items",
                      "properties", "required", "description", "additionalProperties"},
                     name);
  }

  // One schema byte for byte, as it goes out.
  EXPECT_EQ(tool_schemas_json({tool_schema(LS_TOOL_NAME)}).dump(),
            R"([{"type":"function","function":{"name":"ls","description":"List entries in one selected-project )"
            R"(directory. Use this for a quick directory inventory; use glob for pattern-based file discovery and )"
            R"(bash for sandboxed shell investigation.","parameters":{"type":"object","properties":{"path":)"
            R"({"type":"string","default":".","description":"Optional absolute path, or path relative to the first )"
            R"(selected project root."},"max_results":{"type":"integer","default":200,"minimum":1,"maximum":1000},)"
            R"("intent":{"type":"string","default":"","description":"Brief purpose for this tool call. Optional; use )"
            R"(it to state what you are trying to learn or verify."}},"additionalProperties":false}}}])");
}

TEST(ChatToolCatalog, IntentArgumentsLimitsAndSharedPlanId) {
  // Tools that carry the shared optional intent argument. Together with semantic_search, which
  // words its own, they are the tools that have one; a tool missing from this list must have none,
  // so a new tool has to be placed on the right side.
  const std::vector<std::string> with_shared = {"source_map",         "glob", "ls",          "read_file",
                                                "read_tool_artifact", "bash", "list_skills", "search_plugin"};
  for (const ToolSchema* schema : all_chat_tool_schemas()) {
    const std::string name = (*schema)["function"]["name"].get<std::string>();
    const json& props = (*schema)["function"]["parameters"]["properties"];
    const bool shared = std::find(with_shared.begin(), with_shared.end(), name) != with_shared.end();
    if (name == "semantic_search") {
      EXPECT_EQ(props["intent"]["title"], "Intent");
      const std::string text = props["intent"]["description"].get<std::string>();
      EXPECT_TRUE(text.ends_with("find, learn, or verify.")) << text;
    } else if (shared) {
      // Intent comes after the tool's own arguments, and its schema must equal the shared one, so
      // a tool cannot drift to a wording of its own.
      EXPECT_EQ(keys_of(props).back(), "intent") << name;
      EXPECT_EQ(props["intent"], detail::optional_intent_schema()) << name;
    } else {
      EXPECT_FALSE(props.contains("intent")) << name;
    }
  }
  // The two listing tools differ: one takes no arguments at all, the other takes nothing but the
  // intent.
  EXPECT_TRUE(params_of(LIST_PLUGIN_SOURCES_TOOL_NAME)["properties"].empty());
  EXPECT_EQ(keys_of(params_of(LIST_SKILLS_TOOL_NAME)["properties"]), std::vector<std::string>{"intent"});

  const std::string read_file = (*tool_schema(READ_FILE_TOOL_NAME))["function"]["description"].get<std::string>();
  EXPECT_NE(read_file.find("omit end_line to read up to 50 lines. Explicit ranges, including skill reads, are "
                           "capped at 500 lines."),
            std::string::npos);
  // The search above proves the sentence is there; this proves that nothing follows it in the
  // description.
  EXPECT_TRUE(read_file.ends_with("capped at 500 lines."));

  // Both search tools state a lower bound and a default for top_k but no maximum, so the schema
  // itself does not tell the model of an upper limit.
  for (std::string_view tool : {SEARCH_TOOL_NAME, PLUGIN_SEARCH_TOOL_NAME}) {
    const json& top_k = params_of(tool)["properties"]["top_k"];
    EXPECT_EQ(top_k["minimum"], 1);
    EXPECT_EQ(top_k["default"], 10);
    EXPECT_FALSE(top_k.contains("maximum"));
  }
  EXPECT_EQ(params_of(GLOB_TOOL_NAME)["properties"]["max_results"]["maximum"], 1000);
  EXPECT_EQ(params_of(LS_TOOL_NAME)["properties"]["max_results"]["maximum"], 1000);
  EXPECT_EQ(params_of(BASH_TOOL_NAME)["properties"]["timeout_ms"]["minimum"], 1000);
  EXPECT_EQ(params_of(BASH_TOOL_NAME)["properties"]["timeout_ms"]["maximum"], 60000);
  // The comparison is with an array, so the order of the required names counts too.
  EXPECT_EQ(params_of(READ_TOOL_ARTIFACT_TOOL_NAME)["required"], json::array({"artifact_id", "end_line"}));

  const json& plan_id = params_of(TODO_WRITE_TOOL_NAME)["properties"]["plan_id"];
  for (std::string_view tool : {TODO_READ_TOOL_NAME, NOTE_WRITE_TOOL_NAME, NOTE_READ_TOOL_NAME,
                                SEQUENTIAL_THINKING_TOOL_NAME}) {
    EXPECT_EQ(params_of(tool)["properties"]["plan_id"], plan_id) << tool;
  }
  EXPECT_NE(params_of(PLANNING_STATUS_TOOL_NAME)["properties"]["plan_id"], plan_id);
}

TEST(ChatToolCatalog, AddOptionalIntent) {
  struct Case {
    std::string name;
    json params;
    json expected_properties;
    // Null stands for "the result must have no required key", not for a key with a null value.
    json expected_required;
  };
  const json intent = detail::optional_intent_schema();
  // The cases in turn: missing properties are created; intent is added after "path" and taken out
  // of the required list, so ["intent", "path"] becomes ["path"]; an intent the tool defines
  // itself stays, here as an integer; and a required value that is no list is left as it was, even
  // when it is the string "intent".
  const std::vector<Case> cases = {
      {"no properties", {{"type", "object"}}, {{"intent", intent}}, nullptr},
      {"required with intent",
       {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}, {"required", {"intent", "path"}}},
       {{"path", {{"type", "string"}}}, {"intent", intent}},
       json::array({"path"})},
      {"own intent stays",
       {{"type", "object"}, {"properties", {{"intent", {{"type", "integer"}}}}}},
       {{"intent", {{"type", "integer"}}}},
       nullptr},
      {"required not a list", {{"properties", json::object()}, {"required", "intent"}}, {{"intent", intent}}, "intent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json schema = {{"type", "function"}, {"function", {{"name", "t"}, {"parameters", c.params}}}};
    detail::add_optional_intent(schema);
    // Snapshot after the first application. The second one is made inside the next check, which
    // also proves that the function returns its own argument and not a copy.
    const json once = schema;
    EXPECT_EQ(&detail::add_optional_intent(schema), &schema);
    EXPECT_EQ(schema, once) << "a second application changes nothing";
    const json& params = schema["function"]["parameters"];
    EXPECT_EQ(params["properties"], c.expected_properties);
    if (c.expected_required.is_null()) {
      EXPECT_FALSE(params.contains("required"));
    } else {
      EXPECT_EQ(params["required"], c.expected_required);
    }
  }
  // Missing properties are filled in, as the first case shows, but a missing function or
  // parameters object is an error and raises KeyError.
  json no_function = {{"type", "function"}};
  EXPECT_THROW(detail::add_optional_intent(no_function), rt::KeyError);
  json no_params = {{"function", {{"name", "t"}}}};
  EXPECT_THROW(detail::add_optional_intent(no_params), rt::KeyError);
}

TEST(ChatToolCatalog, ProviderCheckNamesWhatIsWrong) {
  struct Case {
    std::string schema;
    std::string message;  // empty: passes
  };
  // A parameters value that is not an object counts as missing, and a null or empty name is
  // reported as <unknown>. Rejected keys are listed alphabetically, whatever their order in the
  // schema: oneOf, anyOf is reported as "anyOf, oneOf". The last case passes because the check
  // looks at the root of parameters, not at nested properties, and does not mind the outer "type".
  const std::vector<Case> cases = {
      {R"({})", "tool schema missing function object"},
      {R"({"function":"text"})", "tool schema missing function object"},
      {R"({"function":{"name":"x"}})", "tool schema x missing parameters object"},
      {R"({"function":{"name":null,"parameters":[]}})", "tool schema <unknown> missing parameters object"},
      {R"({"function":{"name":"","parameters":{"oneOf":[],"anyOf":[]}}})",
       "tool schema <unknown> uses unsupported root keys: anyOf, oneOf"},
      {R"({"function":{"name":"y","parameters":{"not":{},"allOf":[]}}})",
       "tool schema y uses unsupported root keys: allOf, not"},
      {R"({"type":"other","function":{"name":"z","parameters":{"properties":{"a":{"anyOf":[]}}}}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    const json schema = json::parse(c.schema);
    if (c.message.empty()) {
      EXPECT_NO_THROW(detail::assert_provider_compatible_tool_schema(schema));
      continue;
    }
    try {
      detail::assert_provider_compatible_tool_schema(schema);
      // Reached when nothing was thrown. An exception of another type is not caught below and
      // fails the test as well.
      ADD_FAILURE() << "no error";
    } catch (const rt::ValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace kavri::chat_tools
