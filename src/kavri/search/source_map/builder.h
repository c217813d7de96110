// Building and paging a source map.
//
// build_source_map resolves the root, clamps the budget and picks one of four
// mapping modes: a regular file maps that file; a "section:" node id that names no
// regular file maps that one section; a non-empty query ranks the directory's
// files; anything else lists the directory one level deep. The whole map is then
// fingerprinted (root, display path, query and node id as given, clamped budget,
// size and times of every node path, every node) and cut into pages of max_nodes;
// a cursor carries the next offset and that fingerprint, so a cursor from a
// snapshot that changed is refused and the caller browses again. Refusals of a
// request that cannot be mapped (outside the root, not found, an invalid section
// id, an operating-system error) come back as pages carrying one diagnostic.
//
// Callers: the source-map command (cli/source_map), and the agent's source-map
// tool, which asks for first pages only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/search/source_map/records.h"

namespace kavri::source_map {

// The named options of build_source_map. The budget values are taken as a caller
// gave them (a tool call may pass text or a real): each is clamped to its bounds,
// and one that can't be read as a whole number becomes its lower bound.
struct BuildSourceMapOptions {
  std::string query;
  std::string path = ".";
  std::optional<std::string> node_id;
  nlohmann::ordered_json max_nodes = DEFAULT_MAX_NODES;
  nlohmann::ordered_json max_depth = DEFAULT_MAX_DEPTH;
  nlohmann::ordered_json max_files_scanned = DEFAULT_MAX_FILES_SCANNED;
  std::optional<std::string> cursor;
};

// One page of the map of `root`. Raises errors::InvalidArgumentsError "source-map
// cursor invalid or source changed; browse again" for a cursor that does not
// belong to this snapshot; an operating-system error while mapping gives the
// "cannot enumerate source: " page instead of a failure.
SourceMapResult build_source_map(const std::string& root, const BuildSourceMapOptions& options = {});

namespace detail {

// The unpaged map: every node the chosen mode produced, with that mode's own
// diagnostics.
SourceMapResult build_source_map_unpaged(const std::string& root, const BuildSourceMapOptions& options);

// The snapshot digest (64 lowercase hex digits) over the map's identity, the file
// identities of its node paths and its kept nodes.
std::string snapshot_fingerprint(const std::string& root, const std::string& display, const std::string& query,
                                 const std::optional<std::string>& node_id, const SourceMapBudget& budget,
                                 const nlohmann::ordered_json& identities, const std::vector<SourceMapNode>& nodes);

// The cursor of a page offset within the snapshot `fingerprint`, and its reader
// (the offset; raises on any malformed cursor, a foreign fingerprint or an offset
// outside [0, node_count)).
std::string make_cursor(std::int64_t offset, const std::string& fingerprint);
std::int64_t read_cursor(const std::string& cursor, const std::string& fingerprint, std::int64_t node_count);

}  // namespace detail

}  // namespace kavri::source_map
