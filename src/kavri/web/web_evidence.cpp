/*
 * Turns an evidence level into its wire name and builds the metadata object from it, with both
 * flags derived from that one level.
 */
#include "kavri/web/web_evidence.h"

#include <string>

namespace kavri::web_evidence {

std::string_view level_value(WebEvidenceLevel level) {
  // Any level other than FETCHED_PAGE reads as the weaker claim, "provider_snippet".
  return level == WebEvidenceLevel::FETCHED_PAGE ? "fetched_page" : "provider_snippet";
}

nlohmann::ordered_json WebEvidence::to_metadata() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["evidence_level"] = std::string(level_value(level));
  out["answer_ready"] = answer_ready();
  out["has_full_text"] = has_full_text();
  return out;
}

}  // namespace kavri::web_evidence
