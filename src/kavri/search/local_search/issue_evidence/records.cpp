/*
 * Reduces an evidence record to the sizes of its lists, so no issue text enters the diagnostics,
 * and supplies the order-keeping dedupe that the path, symbol and error-line readers share.
 */
#include <nlohmann/json.hpp>

#include "kavri/search/local_search/issue_evidence/issue_evidence.h"

namespace kavri::local_search::issue_evidence {

nlohmann::ordered_json IssueEvidence::diagnostics() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["sections"] = sections.size();
  out["repo_paths"] = repo_paths.size();
  out["localization_paths"] = localization_paths.size();
  out["stack_frames"] = stack_frames.size();
  out["symbols"] = symbols.size();
  out["error_lines"] = error_lines.size();
  out["code_blocks"] = code_blocks.size();
  return out;
}

namespace detail {

std::vector<std::string> dedupe(const std::vector<std::string>& items) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& item : items) {
    // The insert doubles as the membership test: it reports false for a repeat, so the first
    // occurrence fixes the position.
    if (item.empty() || !seen.insert(item).second) continue;
    out.push_back(item);
  }
  return out;
}

}  // namespace detail

}  // namespace kavri::local_search::issue_evidence
