// Rendering the search skill and the routing block in each host's format.
#include <algorithm>

#include <fmt/format.h>

#include "kavri/config/skill/skill.h"
#include "kavri/config/skill/skill_internal.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::skill {

std::string read_agents_md() { return detail::read_bundle_text(kavri_agents_md_dir() / "AGENTS.md"); }

std::string strip_first_markdown_heading(std::string_view text) {
  std::vector<std::string> lines = rt::text::splitlines(text);
  // Only the very first line is tested, so a heading below a blank line stays.
  if (!lines.empty() && lines.front().starts_with('#')) lines.erase(lines.begin());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  // Rejoining uses LF whatever the input had. "# T\n\nBody\n" gives "Body\n", and empty input
  // gives a single "\n".
  return rt::text::strip(joined) + "\n";
}

std::pair<std::string, std::string> split_frontmatter(std::string_view text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops the CR of each CR LF so that the fence searches need only the LF form; a lone CR is
    // kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }
  if (!normalized.starts_with("---\n")) return {"", normalized};
  const std::size_t end = normalized.find("\n---\n", 4);
  if (end == std::string::npos) return {"", normalized};
  // For "---\na: 1\n---\n\nBody" the closing fence is found at 8, so the frontmatter is the 4
  // characters from 4, "a: 1", and the body starts at 13, past the 5-character fence, and is
  // left-trimmed to "Body".
  return {normalized.substr(4, end - 4), rt::text::lstrip(std::string_view(normalized).substr(end + 5))};
}

std::string render_skill(std::string_view fmt) {
  // This check lets the last return serve "gemini" without a test; a format added to the list
  // needs its own branch above it.
  if (std::find(std::begin(RENDER_FORMATS), std::end(RENDER_FORMATS), fmt) == std::end(RENDER_FORMATS)) {
    throw rt::ValueError(fmt::format(
        "unknown render format: {}; expected one of ('claude', 'agents-md', 'cursor-rule', 'gemini', 'raw')",
        rt::pyfmt::py_repr(fmt)));
  }
  if (fmt == "claude") return read_skill_md();
  const std::string routing = read_agents_md();
  if (fmt == "agents-md") return routing;
  if (fmt == "cursor-rule") return std::string(CURSOR_RULE_FRONTMATTER) + routing;
  const std::string body = strip_first_markdown_heading(routing);
  if (fmt == "raw") return body;
  return std::string(GEMINI_HEADING) + body;  // "gemini"
}

}  // namespace kavri::skill
