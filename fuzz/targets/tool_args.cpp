// A model's tool-call arguments as the agent's tools read them: the argument object,
// the integer rule of every bounded argument, the line window of a read and the
// pattern checks of glob. Any input must be answered with an argument object or an
// error text, never with a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/agent/workspace_tools/workspace_tools.h"
#include "kavri/rt/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ws = kavri::workspace_tools;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ws::ParsedToolArgs parsed = ws::parse_tool_args(text);
  if (parsed.error && !parsed.args.empty()) __builtin_trap();
  (void)ws::parse_top_k(parsed.args);
  for (const auto& [key, value] : parsed.args.items()) (void)ws::integer_argument(value);
  try {
    const std::int64_t start = ws::read_file_line_arg(parsed.args, "start_line", "start", 1);
    const auto [first, last] = ws::read_file_window(start, std::nullopt);
    if (first < 1 || last < first || last - first >= ws::MAX_READ_LINES) __builtin_trap();
  } catch (const kavri::rt::ValueError&) {
  }
  // No roots: every pattern is checked, and nothing on disk is walked.
  const ws::ToolResult glob = ws::run_glob(parsed.args, {});
  if (glob.status != "error") __builtin_trap();
  return 0;
}
