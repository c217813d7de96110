// The stored todo block of a plan's task_plan.md as read back: any file content must
// give a normalized list or the corrupted-state refusal, never a fault, and a list
// that was read must survive being written out and read again unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "kavri/agent/workspace_tools/planning.h"
#include "kavri/rt/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace planning = kavri::workspace_tools::planning;
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("kavri-fuzz-todo-" + std::to_string(::getpid()) + ".md");
  const auto write = [](std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  };
  write(std::string_view(reinterpret_cast<const char*>(data), size));
  planning::TodoList todos;
  try {
    todos = planning::read_todos(path);
  } catch (const kavri::rt::ValueError&) {
    return 0;
  }
  if (todos.size() > planning::MAX_TODO_ITEMS) __builtin_trap();
  int started = 0;
  for (const planning::TodoItem& item : todos) started += item.status == "in_progress" ? 1 : 0;
  if (started > 1) __builtin_trap();
  if (todos.empty()) return 0;
  write(planning::format_task_plan_with_todos("goal", todos));
  if (planning::read_todos(path) != todos) __builtin_trap();
  return 0;
}
