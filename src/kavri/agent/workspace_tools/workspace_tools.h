// The agent's hands inside the projects the user selected: argument objects, project
// targets, file discovery (glob, ls), bounded numbered reads (read_file) and the
// operating-system confinement of its shell commands.
//
// A tool call's raw arguments become one argument object (parse_tool_args); every
// runner reads its own keys from it with defaults and checks them itself, and answers
// every expected failure with an error ToolResult instead of throwing. Paths from a
// model are never trusted: resolve_project_targets turns a path into (root, target)
// pairs of real paths (symbolic links resolved) and refuses any whose real path
// leaves every selected root, so "..", an absolute path elsewhere and a link out of a
// project all end at the same containment test. Listings show each entry as
// "- <root-relative path> -> <absolute real path>".
//
// read_file shows a window of at most MAX_READ_LINES numbered lines ("L<n>: text")
// of a file inside the selected roots; each window shown becomes a citation of the
// turn (a SearchResult appended to the turn's list; an equal earlier one is reused),
// and the result opens with the citation's number. A local secrets file (.env
// family), a project's .kavri/store.json and kavri's derived and memory stores are
// never read.
//
// The sandbox policies write the bubblewrap argument vector (Linux) and the Seatbelt
// profile text (macOS) that let a shell command read the selected projects but write
// only its per-call temporary directory and each project's .kavri/agent/ scratch
// directory, hide the homes, the project roots' siblings and the project secrets.
// Building a policy runs nothing; the only lasting effect is the creation of
// <root>/.kavri/agent/ (0700) in a project that already has a real .kavri directory.
//
// The runners are called by the agent's tool dispatch with the parsed argument object
// and the selected roots; skill:// reads are handed to the skill catalog through a
// reader the caller supplies (absent: the read is refused with a message saying so).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/agent/chat_tools/catalog.h"
#include "kavri/agent/chat_tools/tool_result.h"
#include "kavri/core/models/models.h"

namespace kavri::workspace_tools {

using chat_tools::ToolOutputMeta;
using chat_tools::ToolResult;
using Json = nlohmann::ordered_json;

// ---- arguments and project targets -------------------------------------------------

// The limits the runners share with the tool schemas.
using chat_tools::DEFAULT_HITS;
using chat_tools::DEFAULT_LIST_FILES_MAX;
using chat_tools::DEFAULT_READ_LINES;
using chat_tools::GLOB_SCAN_CAP;
using chat_tools::MAX_READ_LINES;

// The argument object of one call, or (with an empty object) the error text that
// ends the call.
struct ParsedToolArgs {
  Json args = Json::object();
  std::optional<std::string> error;
};

// Raw arguments as the model's tool-call stream delivered them: text (normally a JSON
// document; blank text is an empty object) or an already decoded value.
ParsedToolArgs parse_tool_args(std::string_view text);
ParsedToolArgs parse_tool_args(const Json& decoded);

// The one integer rule of tool arguments: integers as they are, other finite numbers
// cut toward zero, true 1 and false 0, a string only when it holds an optionally
// signed decimal integer (surrounding blanks allowed). Anything else: none.
std::optional<std::int64_t> integer_argument(const Json& value);

// top_k (default DEFAULT_HITS), at least 1; the "top_k must be an integer" error
// record when it cannot be converted.
std::variant<std::int64_t, ToolResult> parse_top_k(const Json& args);

// Absolute, every symbolic link resolved, ".", ".." and repeated "/" removed. The
// part that does not exist stays as written; relative input is taken against the
// current directory.
std::string real_path(std::string_view path);

struct TargetPair {
  std::string root;    // a resolved selected root
  std::string target;  // the resolved target, the root or beneath it
};

// "." gives one pair per selected root in the user's order; any other path one pair
// (an absolute path stands for itself, a relative one lies under the first root),
// with the first root that contains its real path. Existence is the caller's test.
std::variant<std::vector<TargetPair>, ToolResult> resolve_project_targets(std::string_view raw_path,
                                                                         const std::vector<std::string>& project_roots);

// The first of `resolved_roots` that is `target_resolved` or an ancestor of it (a
// text comparison; both are already real paths).
std::optional<std::string> matching_project_root(std::string_view target_resolved,
                                                 const std::vector<std::string>& resolved_roots);

// `target` relative to `root` ("." when equal), computed lexically; an empty target
// is returned unchanged.
std::string relpath(std::string_view target, std::string_view root);

// ---- glob and ls ---------------------------------------------------------------------

inline constexpr std::int64_t MAX_LIST_FILES = 1000;
inline constexpr int MAX_GLOB_DOUBLE_STARS = 2;


ToolResult run_glob(const Json& args, const std::vector<std::string>& project_roots);
ToolResult run_ls(const Json& args, const std::vector<std::string>& project_roots);

// "- " + display path relative to root + " -> " + absolute path; directories end in "/".
std::string format_list_file_entry(const std::string& path, const std::string& root, bool is_dir);

// ---- read_file ----------------------------------------------------------------------


// A skill:// read handed to the skill catalog: (uri, first line, end line, roots,
// expected digest) -> the result. The caller that has a catalog supplies one.
using SkillUriReader = std::function<ToolResult(const std::string& uri, std::int64_t start,
                                                std::optional<std::int64_t> end,
                                                const std::vector<std::string>& project_roots,
                                                const std::optional<std::string>& expected_sha256)>;

ToolResult run_read_file(const Json& args, const std::vector<std::string>& project_roots,
                         std::vector<models::SearchResult>& accumulated_citations,
                         const SkillUriReader& skill_reader = {});

// The line argument `name` (else `legacy_name`) as an integer; `fallback` when both
// are absent or null. Throws ValueError when no value and no fallback, or when the
// value cannot be converted.
std::int64_t read_file_line_arg(const Json& args, std::string_view name, std::string_view legacy_name,
                                std::optional<std::int64_t> fallback);

// (first, last): first at least 1, last never before first, at most MAX_READ_LINES
// lines; no end gives `default_lines` (clamped to 1..MAX_READ_LINES) lines.
std::pair<std::int64_t, std::int64_t> read_file_window(std::int64_t start, std::optional<std::int64_t> end,
                                                       std::int64_t default_lines = DEFAULT_READ_LINES);

// "L<n>: <text>" per line from `first`, joined with "\n".
std::string numbered_lines(const std::vector<std::string>& lines, std::int64_t first);

// Trimmed, lower-cased, 64 hexadecimal digits; else ValueError
// "expected_sha256 must be a 64-character hexadecimal SHA-256".
std::string normalize_read_expected_sha256(std::string_view value);

struct FileWindow {
  std::vector<std::string> lines;  // the window's lines, without their endings
  std::int64_t total_lines = 0;
  std::int64_t total_bytes = 0;
};

// Reads the whole file to count its lines, holding only the window. Throws OSError
// for a file-system failure and ValueError when a given digest differs.
FileWindow read_file_window_from_disk(const std::string& path, std::int64_t first, std::int64_t last,
                                      const std::optional<std::string>& expected_sha256 = std::nullopt);

// The 1-based number of the citation of this window in the turn's list; an equal
// earlier citation (same resolved file, lines and text) is reused.
std::int64_t append_read_file_citation(std::vector<models::SearchResult>& accumulated_citations,
                                       const std::string& file_path, const std::optional<std::string>& project_root,
                                       std::int64_t start_line, std::int64_t end_line, const std::string& content);

// ---- bash sandbox policies ----------------------------------------------------------

// Names inside a project's .kavri directory no sandboxed command may read.
const std::vector<std::string>& project_state_secret_names();

// lstat shows a directory (a link to one is not).
bool is_real_directory(const std::string& path);

// <root>/.kavri/.env and <root>/.kavri/store.json of every root (deduplicated, in
// code-point order); with existing_only, only those that are regular files.
std::vector<std::string> project_state_secrets(const std::vector<std::string>& project_roots, bool existing_only);

// The <root>/.kavri/agent scratch directories granted for writing, created (0700)
// in each root whose .kavri is a real directory; a link or non-directory there is
// not granted.
std::vector<std::string> project_agent_state_dirs(const std::vector<std::string>& project_roots);

// The ancestors of an absolute path, outermost first, without "/" and the path.
std::vector<std::string> bwrap_parent_dirs(const std::string& path);

// A Seatbelt string literal: JSON string escapes, ASCII only.
std::string sbpl_string(std::string_view value);

std::string macos_bash_sandbox_profile(const std::vector<std::string>& project_roots, const std::string& sandbox_tmp);

std::vector<std::string> linux_bwrap_bash_argv(const std::string& bwrap, const std::string& command,
                                               const std::string& cwd, const std::vector<std::string>& project_roots,
                                               const std::string& sandbox_tmp);

}  // namespace kavri::workspace_tools
