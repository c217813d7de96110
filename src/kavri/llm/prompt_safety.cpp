/*
 * Matches every close token with one pattern and lets a callback decide, by lower-cased name,
 * whether to rewrite it or put it back.
 */
#include "kavri/llm/prompt_safety.h"

#include <unordered_set>

#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::prompt_safety {
namespace {

const rt::re::Pattern& close_tag_re() {
  static const rt::re::Pattern pattern = rt::re::compile(R"(<\s*/\s*(?P<tag>[A-Za-z][A-Za-z0-9_-]*)\s*>)");
  return pattern;
}

}  // namespace

std::string sanitize_untrusted_for_section(std::string_view content, const std::vector<std::string_view>& tags) {
  if (content.empty()) return std::string(content);
  std::unordered_set<std::string> wanted;
  for (std::string_view tag : tags) wanted.insert(rt::text::lower(tag));
  return close_tag_re().sub(
      [&](const rt::re::Match& m) {
        const std::string tag = m.group("tag").value_or("");
        // Blanks inside the token are dropped and the name keeps its case. The added backslash
        // keeps the result from matching the pattern again, which makes a second pass harmless.
        if (wanted.count(rt::text::lower(tag))) return "<\\/" + tag + ">";
        return m.group(0).value_or("");
      },
      content);
}

}  // namespace kavri::prompt_safety
