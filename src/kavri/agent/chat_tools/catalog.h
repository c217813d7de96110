// The agent's tool vocabulary: one name per tool, one chat-completions function
// schema per offered tool, the tool sets a chat turn sends, the check that keeps
// every schema acceptable to common chat tool APIs, and the limits that the tool
// runners share.
//
// The catalog is built once, on first use, and never changes afterwards; every set
// and every list chat_tool_schemas returns points at the catalog's own schema
// objects, which callers only read. The key order of each schema is part of its
// wire form (a model endpoint receives exactly these bytes).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/agent/chat_tools/tool_result.h"

namespace kavri::chat_tools {

// ---- Tool names ----------------------------------------------------------------
inline constexpr std::string_view SEARCH_TOOL_NAME = "semantic_search";
inline constexpr std::string_view SOURCE_MAP_TOOL_NAME = "source_map";
// Older names of the search tool: recognised by dispatch, offered by no schema.
inline constexpr std::string_view LEGACY_SEARCH_TOOL_NAME = "search";
inline constexpr std::string_view LEGACY_DEEP_SEARCH_TOOL_NAME = "deep_search";
inline constexpr std::string_view GLOB_TOOL_NAME = "glob";
inline constexpr std::string_view LS_TOOL_NAME = "ls";
inline constexpr std::string_view READ_FILE_TOOL_NAME = "read_file";
inline constexpr std::string_view READ_TOOL_ARTIFACT_TOOL_NAME = "read_tool_artifact";
inline constexpr std::string_view BASH_TOOL_NAME = "bash";
// Tools of the web research agent, which declares their schemas itself.
inline constexpr std::string_view WEB_SEARCH_TOOL_NAME = "web_search";
inline constexpr std::string_view PAGE_SEARCH_TOOL_NAME = "page_search";
inline constexpr std::string_view LIST_PLUGIN_SOURCES_TOOL_NAME = "list_plugin_sources";
inline constexpr std::string_view PLUGIN_SEARCH_TOOL_NAME = "search_plugin";
inline constexpr std::string_view LIST_SKILLS_TOOL_NAME = "list_skills";
inline constexpr std::string_view TODO_WRITE_TOOL_NAME = "todo_write";
inline constexpr std::string_view TODO_READ_TOOL_NAME = "todo_read";
inline constexpr std::string_view NOTE_WRITE_TOOL_NAME = "note_write";
inline constexpr std::string_view NOTE_READ_TOOL_NAME = "note_read";
inline constexpr std::string_view SEQUENTIAL_THINKING_TOOL_NAME = "sequential_thinking";
inline constexpr std::string_view PLANNING_STATUS_TOOL_NAME = "planning_status";
inline constexpr std::string_view PLANNING_UPDATE_TOOL_NAME = "planning_update";

inline constexpr std::array<std::string_view, 2> LEGACY_SEARCH_TOOL_NAMES = {LEGACY_SEARCH_TOOL_NAME,
                                                                             LEGACY_DEEP_SEARCH_TOOL_NAME};
bool is_legacy_search_tool_name(std::string_view name);

// ---- Limits the runners share ----------------------------------------------------
inline constexpr std::int64_t DEFAULT_HITS = 10;
inline constexpr std::int64_t SEARCH_HIT_CONTENT_MIN = 1200;
inline constexpr std::int64_t SEARCH_HIT_CONTENT_MAX = 4000;
inline constexpr std::int64_t SEARCH_HIT_OUTPUT_RESERVE = 2000;
inline constexpr std::int64_t SEARCH_HIT_URL_CONTEXT_BEFORE = 1;
inline constexpr std::int64_t SEARCH_HIT_URL_CONTEXT_AFTER = 3;
// A line that carries an address: an http(s) or other scheme with "://", or a
// dotted host name ending in one of the listed labels.
inline constexpr std::string_view URL_EVIDENCE_RE =
    R"((?i)(?:\bhttps?://|\b[a-z][a-z0-9+.-]*://|\b[a-z0-9-]+(?:\.[a-z0-9-]+)*\.(?:com|cn|net|org|io|dev|app)\b))";
inline constexpr std::int64_t DEFAULT_READ_LINES = 50;
inline constexpr std::int64_t MAX_READ_LINES = 500;
inline constexpr std::int64_t DEFAULT_LIST_FILES_MAX = 200;
inline constexpr std::int64_t GLOB_SCAN_CAP = 10000;
inline constexpr std::array<std::string_view, 14> LIST_FILES_IGNORED_DIRS = {
    ".git",          ".hg",         ".svn",        ".venv",       "venv", ".tox",  ".mypy_cache",
    ".pytest_cache", ".ruff_cache", "__pycache__", "node_modules", "build", "dist", "htmlcov"};
inline constexpr std::int64_t DEFAULT_BASH_TIMEOUT_MS = 10000;
inline constexpr std::int64_t MAX_BASH_TIMEOUT_MS = 60000;
inline constexpr std::int64_t BASH_OUTPUT_MAX_BYTES = 4194304;
inline constexpr std::string_view SAFE_BASH_PATH = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
inline constexpr std::array<std::string_view, 4> MACOS_SECRET_READ_DENY_SUBPATHS = {
    "/private/var/db/dslocal", "/private/var/db/sudo", "/private/var/root", "/Library/Keychains"};
inline constexpr std::array<std::string_view, 2> MACOS_SECRET_READ_DENY_LITERALS = {"/private/etc/master.passwd",
                                                                                    "/private/etc/sudoers"};
inline constexpr std::array<std::string_view, 2> PROJECT_STATE_SECRETS = {".env", "store.json"};
inline constexpr std::string_view MCP_REF_RE = R"(^(?P<path>.+):(?P<start>\d+)(?:-(?P<end>\d+))?$)";
// Result type of an MCP hit by its kind.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> MCP_KIND_TO_RESULT_TYPE = {{
    {"chunk", "chunk"},
    {"file_summary", "file"},
    {"directory_summary", "dir"},
    {"knowledge_node", "knowledge-node"},
}};
inline constexpr std::array<std::string_view, 4> UNSUPPORTED_CHAT_TOOL_SCHEMA_ROOT_KEYS = {"oneOf", "anyOf",
                                                                                          "allOf", "not"};

bool is_list_files_ignored_dir(std::string_view name);

// ---- Schemas and sets -------------------------------------------------------------
using ToolSchema = nlohmann::ordered_json;
// Entries point at the catalog's own schema objects, valid for the whole process.
using ToolSchemaList = std::vector<const ToolSchema*>;

// The 15 project tools, or all 17 (the plugin-source pair after `bash`) when
// include_plugin_tools; a new list on every call, each entry checked.
ToolSchemaList chat_tool_schemas(bool include_plugin_tools);

// The catalog's sets, in their order.
const ToolSchemaList& project_chat_tool_schemas();
const ToolSchemaList& plugin_chat_tool_schemas();
const ToolSchemaList& all_chat_tool_schemas();
// The schema of one offered tool; null for a name without one.
const ToolSchema* tool_schema(std::string_view name);

// The list as the JSON array a model request carries.
nlohmann::ordered_json tool_schemas_json(const ToolSchemaList& schemas);

namespace detail {

// A fresh copy of the shared optional `intent` argument.
nlohmann::ordered_json optional_intent_schema();
// Appends the shared `intent` argument (once) and takes it out of "required".
// Raises KeyError when the schema has no "function" or "parameters".
ToolSchema& add_optional_intent(ToolSchema& schema);
// Raises ValueError when the function object or its parameters object is missing,
// or the parameters root uses a combinator key.
void assert_provider_compatible_tool_schema(const ToolSchema& schema);

}  // namespace detail
}  // namespace kavri::chat_tools
