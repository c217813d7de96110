#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "kavri/llm/clients/clients.h"
#include "kavri/llm/clients/provider_policy.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"

namespace kavri::clients {

namespace {

// The end (one past) of the balanced bracket run that opens at text[start], with
// string literals skipped; none when the text ends first.
std::optional<std::size_t> balanced_end(std::string_view text, std::size_t start) {
  std::string stack;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      stack.push_back(c == '{' ? '}' : ']');
    } else if (c == '}' || c == ']') {
      if (stack.empty() || stack.back() != c) return std::nullopt;
      stack.pop_back();
      if (stack.empty()) return i + 1;
    }
  }
  return std::nullopt;
}

// The text of the first JSON value that decodes from some "[" or "{" of `text`.
std::optional<std::string> first_json_value(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{' && text[i] != '[') continue;
    const auto end = balanced_end(text, i);
    if (!end) continue;
    const std::string_view candidate = text.substr(i, *end - i);
    try {
      (void)rt::json_text::loads(candidate);
      return std::string(candidate);
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

}  // namespace

std::string extract_json_payload(std::string_view text) {
  const std::string cleaned = rt::text::strip(strip_reasoning_blocks(text));
  if (cleaned.empty()) return "";
  for (const std::string& candidate : {strip_json_fence(cleaned), cleaned}) {
    if (auto value = first_json_value(candidate)) return *value;
  }
  return strip_json_fence(sanitize_query_transform_text(cleaned));
}

}  // namespace kavri::clients
