// The vocabulary with which the structural stages of finalize report their work.
//
// A structural stage (a rescue, promotion, closure, fill or judge) returns a
// StageOutcome: its new ordered list of rows, its diagnostics and the Placements
// it made, each naming a file and the PlacementKind it was placed for. The page
// composition of finalize adopts the outcome; later stages read back the files of
// one kind with placement_files. Each kind's value is the stem of the diagnostic
// key ("hint" -> "hint_files") under which a stage lists the files it placed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/models/models.h"

namespace kavri::local_search::page {

enum class PlacementKind {
  COUNTERPART,
  RELATION,
  NEIGHBOR,
  PRESENT_PROMOTION,
  CRASH_FRAME,
  COMPANION,
  REASONING,
  QUERY_NAMED,
  PROMOTED,
  INSERTED,
};

// The member's value: "counterpart", ..., "promoted_present", "rescued", "hint".
std::string_view placement_kind_value(PlacementKind kind) noexcept;
// The value followed by "_files".
std::string diag_key(PlacementKind kind);

struct Placement {
  std::string file_path;
  PlacementKind kind = PlacementKind::QUERY_NAMED;
  bool operator==(const Placement&) const = default;
};

struct StageOutcome {
  std::vector<models::SearchResult> rows;
  nlohmann::ordered_json diag = nlohmann::ordered_json::object();
  std::vector<Placement> placements;
};

// The file_path of every placement of exactly that kind, in order, repeats kept.
std::vector<std::string> placement_files(const std::vector<Placement>& placements, PlacementKind kind);

}  // namespace kavri::local_search::page
