// The agent's skill read arguments over arbitrary bytes: the first line is a
// skill:// URI (or anything a model may send in its place), the second a relative
// path, the rest a file's text cut to a line window. The URI and the relative path
// come from a model's tool call, so nothing here may crash or hang, a refusal is a
// ValueError, and a member path that resolves is never outside its skill.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"
#include "kavri/text/agent_skills/agent_skills.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace as = kavri::agent_skills;
  const std::string text = kavri::rt::text::decode_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto first = kavri::rt::text::partition(text, "\n");
  const auto second = kavri::rt::text::partition(first.tail, "\n");
  try {
    const auto request = as::detail::normalize_skill_read_request(std::nullopt, std::nullopt, first.head, second.head);
    if (request.path) __builtin_trap();  // a URI always names the skill by name
    (void)as::skill_uri(request.name_or_path.value_or(""), request.relative_path);
  } catch (const kavri::rt::ValueError&) {
  }
  try {
    (void)as::detail::normalize_expected_sha256(first.head);
  } catch (const kavri::rt::ValueError&) {
  }
  try {
    const std::string skill_file = "/nonexistent-kavri-fuzz/skill/SKILL.md";
    const auto [target, relative] = as::detail::resolve_skill_member_path(skill_file, second.head);
    if (!as::detail::is_within(target, "/nonexistent-kavri-fuzz/skill")) __builtin_trap();
  } catch (const kavri::rt::ValueError&) {
  }
  const std::int64_t offset = size > 0 ? static_cast<std::int8_t>(data[0]) : 1;
  const std::int64_t limit = size > 1 ? static_cast<std::int8_t>(data[1]) : 0;
  const std::int64_t max_chars = size > 2 ? static_cast<std::int64_t>(data[2]) * 7 : 8000;
  const auto [content, truncated] = as::detail::slice_skill_text(second.tail, offset, limit, max_chars);
  if (kavri::rt::text::cp_len(content) > 100000) __builtin_trap();
  (void)truncated;
  return 0;
}
