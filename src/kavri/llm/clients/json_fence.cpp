#include "kavri/llm/clients/clients.h"
#include "kavri/rt/text.h"

namespace kavri::clients {

std::string strip_json_fence(std::string_view text) {
  std::string out = rt::text::strip(text);
  if (out.rfind("```", 0) != 0) return out;
  // The opening fence line carries an optional language tag; without a line feed
  // the whole text is one line and nothing of it is the tag.
  if (const auto nl = out.find('\n'); nl != std::string::npos) out.erase(0, nl + 1);
  std::string tail = rt::text::rstrip(out);
  if (tail.size() >= 3 && tail.compare(tail.size() - 3, 3, "```") == 0) {
    tail.erase(tail.size() - 3);
    out = rt::text::rstrip(tail);
  }
  return out;
}

}  // namespace kavri::clients
