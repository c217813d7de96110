// The pipeline intent: the explicit one, else the plans' own texts, never a model call.

#include "kavri/search/local_search/search/pipeline.h"
#include "kavri/text/query_channels/query_channels.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::search {

// An explicit intent that survives normalization wins and the plans are not read. Otherwise plan
// texts are grouped by plan name, keeping plan order inside a group; plans with other names add
// nothing.
std::optional<std::string> select_pipeline_intent(const std::optional<std::string>& explicit_intent,
                                                  const std::vector<NoIndexQueryPlan>& plans, bool code_mode) {
  if (auto normalized = query_channels::normalize_intent(explicit_intent)) return normalized;
  std::vector<std::optional<std::string>> code_parts;
  std::vector<std::optional<std::string>> grounded_parts;
  std::vector<std::optional<std::string>> reasoning_parts;
  for (const auto& plan : plans) {
    if (plan.name == "code_hyde") {
      code_parts.emplace_back(plan.query_text);
    } else if (plan.name == "phrases" || rt::text::startswith(plan.name, "expand_")) {
      grounded_parts.emplace_back(plan.query_text);
    } else if (plan.name == "reasoning") {
      reasoning_parts.emplace_back(plan.query_text);
    }
  }
  // The group order is fixed whatever the plan order. Plans named reasoning, phrases and code_hyde
  // join as code_hyde, phrases, reasoning in code mode, and as phrases, reasoning outside it.
  std::vector<std::optional<std::string>> parts;
  if (code_mode) parts.insert(parts.end(), code_parts.begin(), code_parts.end());
  parts.insert(parts.end(), grounded_parts.begin(), grounded_parts.end());
  parts.insert(parts.end(), reasoning_parts.begin(), reasoning_parts.end());
  return join_pipeline_intent_parts(parts);
}

}  // namespace kavri::local_search::search
