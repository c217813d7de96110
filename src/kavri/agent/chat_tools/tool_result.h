// The one answer of every agent tool and the bound on what reaches the model.
//
// A tool runner answers with a ToolResult (status "ok" or "error", the content the
// model reads, a one-line preview, and ToolOutputMeta diagnostics). Dispatch passes
// every outcome through coerce_tool_result: a bare text becomes an "ok" result, an
// empty content becomes a fixed marker, and a content longer than the bound
// (MAX_TOOL_CONTENT characters) is cut to its beginning and closed by the four-line
// tool output notice. Before the cut, the whole output is spooled to a
// content-addressed artifact file (SHA-256 of its UTF-8 bytes) that the model reads
// back through the `artifact://tool-output/<id>` URI the notice names; context
// compression recognises that notice as the result's own read-back pointer, so its
// shape is fixed.
//
// Artifacts live in a private tree (directories 0700, files 0600) under
// ~/.kavrirc/agent/artifacts/<first two digits>/<id>.txt; each level is opened
// without following a symbolic link and a file is written under a temporary name
// and renamed into place, so a reader sees a whole artifact or none. A failed spool
// never fails the tool call: the cut result says the full output is not available.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavri::chat_tools {

// Characters (code points) of one tool result that reach the model.
inline constexpr std::int64_t MAX_TOOL_CONTENT = 20000;

inline constexpr std::string_view TOOL_ARTIFACT_URI_PREFIX = "artifact://tool-output/";

// Structured diagnostics for a tool result at the agent boundary. Absent fields,
// false flags and empty lists are left out of the wire form.
struct ToolOutputMeta {
  std::optional<std::string> source_path;
  std::optional<std::string> source_url;
  std::optional<std::string> source_internal;
  std::vector<std::string> source_paths;
  std::optional<std::string> query;
  std::optional<std::int64_t> result_count;
  std::optional<std::string> artifact_id;
  std::optional<std::string> artifact_path;
  bool truncated = false;
  // "head", "tail", "middle", "range" or "bytes"; the cut here keeps the beginning
  // and records "tail".
  std::optional<std::string> truncation_kind;
  std::optional<std::int64_t> omitted_lines;
  std::optional<std::int64_t> omitted_bytes;
  std::optional<std::pair<std::int64_t, std::int64_t>> displayed_lines;
  std::optional<std::int64_t> displayed_bytes;
  std::optional<std::int64_t> total_lines;
  std::optional<std::int64_t> total_bytes;
  std::vector<std::string> diagnostics;
  std::optional<bool> retryable;

  // One member per present field, in declaration order.
  nlohmann::ordered_json to_dict() const;
};

// Execution result returned by tool implementations. Nothing is validated: the two
// status values are a convention every producer keeps.
struct ToolResult {
  std::string status;  // "ok" or "error"
  std::string content;
  std::string preview;
  ToolOutputMeta meta{};
};

// What a runner returned that is neither a result nor a text (named by its type).
struct ForeignToolOutput {
  std::string type_name;
};
using RawToolOutput = std::variant<ToolResult, std::string, ForeignToolOutput>;

// Normalises one tool outcome: a result stays as it is (its preview too), a text
// becomes an "ok" result with `preview` (or one made from the text), anything else
// an error result. A blank content becomes "[Tool returned no content]"; a content
// longer than max_content_chars (> 0) is spooled and cut. Only a spool's
// operating-system error is caught (the cut then goes out without a pointer).
ToolResult coerce_tool_result(RawToolOutput raw, const std::optional<std::string>& preview = std::nullopt,
                              const std::optional<std::filesystem::path>& artifact_root = std::nullopt,
                              std::int64_t max_content_chars = MAX_TOOL_CONTENT);

// Stores `content` where the tool-artifact reader finds it (the default root) and
// returns its URI; none when the write failed.
std::optional<std::string> spool_tool_output(std::string_view content);

// The default artifact root: <user config dir>/agent/artifacts.
std::filesystem::path default_tool_artifact_root();

namespace detail {

// The whitespace-collapsed text, cut to 79 characters plus "..." beyond 80;
// "tool output" when blank.
std::string preview_from_content(std::string_view content);

// The bounded copy of a too-long result, its whole content spooled first.
ToolResult truncate_tool_result_for_model(const ToolResult& result,
                                          const std::optional<std::filesystem::path>& artifact_root,
                                          std::int64_t max_content_chars);

// Writes `content` once to <root>/<id[0:2]>/<id>.txt (an existing regular file is
// left untouched) and returns (id, path). Raises the OSError of a failed step.
std::pair<std::string, std::string> spool_tool_artifact(std::string_view content,
                                                        const std::optional<std::filesystem::path>& artifact_root);

// The four-line notice for the full output `content`, shown `displayed_line_count`.
std::string format_tool_output_notice(std::string_view content, const std::optional<std::string>& artifact_id,
                                      std::int64_t displayed_line_count);

// Lines at every line boundary (LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, LS, PS);
// a final boundary starts no line.
std::int64_t count_lines(std::string_view text);

}  // namespace detail
}  // namespace kavri::chat_tools
