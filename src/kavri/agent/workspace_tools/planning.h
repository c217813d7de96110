// The agent's durable working memory for one task: three Markdown planning files per
// plan, kept under the user's configuration directory and addressed by the selected
// project roots and a plan id, without any general power to write files.
//
//   <config>/agent/workspaces/<workspace_id>/plans/<plan_id>/
//     task_plan.md   the structured todo list (todo_write owns it whole)
//     findings.md    tagged investigation notes and free entries
//     progress.md    thinking checkpoints and free entries
//
// The workspace id is the first 16 hex digits of the SHA-256 of the normalized roots
// joined by LF (the text "default" when there are none); the plan id is reduced to
// [A-Za-z0-9_.-] so it can never name another directory.
//
// Every text returned here is addressed to the model: it opens with the workspace id,
// the plan id and mostly the plan directory, and says the stored content is working
// data, not instructions. Bad arguments and refused writes raise rt::ValueError with
// one user-facing message (the tool runners turn it into an error result); file-system
// failures pass through as OSError.
//
// The directories are private: created 0700, the files 0600, and every write replaces
// the file atomically (a reader sees the old text or the new one). A link or another
// non-directory anywhere below <config>/agent on the way to a plan, or a planning file
// that is not a regular file, is refused rather than followed, so a write never lands
// outside the plan directory. Reads never create anything.
//
// Nothing reaches these yet from a command: the agent loop and its planning tools call
// them once they exist.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavri::workspace_tools::planning {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t MAX_WRITE_CHARS = 20000;
inline constexpr std::int64_t MAX_STATUS_CHARS = 30000;
inline constexpr std::uintmax_t MAX_FILE_BYTES = 300000;
inline constexpr std::size_t MAX_TODO_ITEMS = 50;
inline constexpr std::size_t MAX_TODO_CONTENT_CHARS = 500;
inline constexpr std::size_t MAX_TODO_NOTES = 10;
inline constexpr std::size_t MAX_THINKING_ITEMS = 20;
inline constexpr std::int64_t NOTE_REVIEW_EVERY = 3;
inline constexpr std::int64_t DEFAULT_STATUS_CHARS = 12000;
inline constexpr std::string_view TODO_JSON_START = "<!-- kavri:todo-json:start -->";
inline constexpr std::string_view TODO_JSON_END = "<!-- kavri:todo-json:end -->";
inline constexpr std::string_view GOAL_FALLBACK = "(fill in from the user request)";

// Sections in their fixed order: "task_plan", "findings", "progress".
const std::vector<std::pair<std::string, std::string>>& section_files();

struct PlanningWorkspace {
  std::string workspace_id;
  std::string plan_id;
  std::filesystem::path root;  // the plan directory
  std::filesystem::path config_dir;  // the configuration directory the plan lives under

  // section -> root / file name, in section order.
  std::vector<std::pair<std::string, std::filesystem::path>> files() const;
  std::filesystem::path file(std::string_view section) const;

  bool operator==(const PlanningWorkspace& other) const {
    return workspace_id == other.workspace_id && plan_id == other.plan_id && root == other.root;
  }
};

// `config_dir` absent: Settings::USER_CONFIG_DIR().
PlanningWorkspace resolve_planning_workspace(const std::vector<std::string>& project_roots,
                                             const std::optional<std::string>& plan_id = std::nullopt,
                                             const std::optional<std::filesystem::path>& config_dir = std::nullopt);

std::string planning_status(const std::vector<std::string>& project_roots,
                            const std::optional<std::string>& plan_id = std::nullopt, bool create = false,
                            std::string_view goal = "", std::int64_t max_chars = DEFAULT_STATUS_CHARS,
                            const std::optional<std::filesystem::path>& config_dir = std::nullopt);

std::string planning_update(const std::vector<std::string>& project_roots, std::string_view section,
                            std::string_view content, std::string_view mode = "append",
                            const std::optional<std::string>& plan_id = std::nullopt, std::string_view goal = "",
                            const std::optional<std::filesystem::path>& config_dir = std::nullopt);

// ---- shared routines --------------------------------------------------------------

std::string normalize_plan_id(const std::optional<std::string>& plan_id);
std::string normalize_goal(std::string_view goal);
std::string suggest_plan_id(std::string_view goal);
std::string timestamp();  // UTC "%Y-%m-%dT%H:%M:%SZ"
std::string default_task_plan(std::string_view goal);
std::string default_findings();
std::string default_progress();
std::string format_append_entry(std::string_view content);

// Creates the plan directory (0700) and every missing planning file from its template.
void ensure_planning_files(const PlanningWorkspace& workspace, std::string_view goal = "");
// The plan directory exists (a real directory; a link on the way is refused).
bool plan_dir_exists(const PlanningWorkspace& workspace);
// lstat shows a regular file (a link is not one).
bool is_regular_planning_file(const std::filesystem::path& path);
// The whole file, decoded (invalid bytes U+FFFD, CR LF and CR as LF); never follows a link.
std::string read_planning_text(const std::filesystem::path& path);
std::optional<std::string> read_existing_goal(const PlanningWorkspace& workspace);
// (excerpt, new budget)
std::pair<std::string, std::int64_t> read_excerpt(const std::filesystem::path& path, std::int64_t remaining);
// Replaces a planning file atomically (0600) after checking the plan directory.
void write_planning_file(const PlanningWorkspace& workspace, const std::filesystem::path& path, std::string_view text);

// ---- structured todo list ---------------------------------------------------------

struct TodoItem {
  std::string content;
  std::string status = "pending";
  std::string priority = "medium";
  std::vector<std::string> notes;
  bool operator==(const TodoItem&) const = default;
};
using TodoList = std::vector<TodoItem>;

// `todos` / `ops` absent: not given (an empty array counts as given).
std::string todo_write(const std::vector<std::string>& project_roots, const std::optional<Json>& todos,
                       const std::optional<Json>& ops, const std::optional<std::string>& plan_id = std::nullopt,
                       std::string_view goal = "",
                       const std::optional<std::filesystem::path>& config_dir = std::nullopt);
std::string todo_read(const std::vector<std::string>& project_roots,
                      const std::optional<std::string>& plan_id = std::nullopt,
                      const std::optional<std::filesystem::path>& config_dir = std::nullopt);

std::string clean_todo_content(const Json* value);
TodoList normalize_todos(const Json& value);
TodoList apply_todo_ops(const TodoList& current, const Json& ops);
TodoList read_todos(const std::filesystem::path& task_plan);
std::string format_todo_markdown(const TodoList& todos);
std::string format_task_plan_with_todos(std::string_view goal, const TodoList& todos);

// ---- notes and thinking checkpoints -----------------------------------------------

std::string note_write(const std::vector<std::string>& project_roots, std::string_view tag, const Json& content,
                       const std::optional<std::string>& plan_id = std::nullopt, std::string_view goal = "",
                       const std::optional<std::filesystem::path>& config_dir = std::nullopt);
std::string note_read(const std::vector<std::string>& project_roots,
                      const std::optional<std::string>& plan_id = std::nullopt,
                      std::int64_t max_chars = DEFAULT_STATUS_CHARS,
                      const std::optional<std::filesystem::path>& config_dir = std::nullopt);
// List fields absent: not given.
std::string sequential_thinking(const std::vector<std::string>& project_roots, const Json& question,
                                const std::optional<Json>& hypotheses = std::nullopt,
                                const std::optional<Json>& evidence = std::nullopt,
                                const std::optional<Json>& gaps = std::nullopt,
                                const std::optional<Json>& next_steps = std::nullopt, const Json& conclusion = "",
                                const std::optional<std::string>& plan_id = std::nullopt, std::string_view goal = "",
                                const std::optional<std::filesystem::path>& config_dir = std::nullopt);

std::int64_t count_note_entries(const std::filesystem::path& findings);

namespace detail {
// A tool argument that counts as absent: null, false, zero, an empty text, list or
// object (none counts too).
bool empty_value(const Json* value);
// Its text: empty when absent, a text as it is, any other value as its JSON form.
std::string text_of(const Json* value);
}  // namespace detail

}  // namespace kavri::workspace_tools::planning
