// The evidence lines that ground a judge intent in what the first pass found.

#include <set>

#include "kavri/query_channels/query_channels.h"
#include "kavri/rt/text.h"

namespace kavri::query_channels {

std::vector<std::string> grounded_intent_candidate_lines(const std::vector<GroundedEvidenceRow>& entries,
                                                         std::size_t max_files, std::size_t line_chars) {
  std::vector<std::string> lines;
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    // Only added lines count toward max_files, so repeated paths use up none of it; a limit of 0
    // gives an empty list.
    if (lines.size() >= max_files) break;
    if (!seen.insert(entry.path).second) continue;
    // Splitting and rejoining with single spaces flattens multi-line content before the cut, so
    // line_chars limits the collapsed text, in code points.
    std::string content = rt::text::cp_prefix(rt::text::join(" ", rt::text::split(entry.content)), line_chars);
    lines.push_back("- " + entry.path + " L" + std::to_string(entry.line_number) + ": " + content);
  }
  return lines;
}

std::optional<std::string> normalize_intent(const std::optional<std::string>& intent) {
  if (!intent) return std::nullopt;
  std::string stripped = rt::text::strip(*intent);
  // An intent of nothing but white space counts as no intent.
  if (stripped.empty()) return std::nullopt;
  return stripped;
}

}  // namespace kavri::query_channels
