/*
 * Turns placement kinds into the text that stages report them under, and picks the files of one
 * kind out of a list of placements.
 */
#include "kavri/local_search/page.h"

namespace kavri::local_search::page {

// The strings become diagnostic keys through diag_key, and several differ from their enumerator:
// REASONING gives "rescued", so its key is "rescued_files".
std::string_view placement_kind_value(PlacementKind kind) noexcept {
  switch (kind) {
    case PlacementKind::COUNTERPART: return "counterpart";
    case PlacementKind::RELATION: return "relation";
    case PlacementKind::NEIGHBOR: return "neighbor";
    case PlacementKind::PRESENT_PROMOTION: return "promoted_present";
    case PlacementKind::CRASH_FRAME: return "crash_frame";
    case PlacementKind::COMPANION: return "companion";
    case PlacementKind::REASONING: return "rescued";
    case PlacementKind::QUERY_NAMED: return "hint";
    case PlacementKind::PROMOTED: return "promoted";
    case PlacementKind::INSERTED: return "inserted";
  }
  // Reached only by a value outside the enumerators, for which diag_key gives just "_files".
  return "";
}

std::string diag_key(PlacementKind kind) { return std::string(placement_kind_value(kind)) + "_files"; }

std::vector<std::string> placement_files(const std::vector<Placement>& placements, PlacementKind kind) {
  std::vector<std::string> files;
  for (const Placement& placement : placements) {
    if (placement.kind == kind) files.push_back(placement.file_path);
  }
  return files;
}

}  // namespace kavri::local_search::page
