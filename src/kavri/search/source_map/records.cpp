/*
 * Turns the budget, node and result records into JSON objects, with the result's conversion
 * calling the other two for its nested parts. The ordered JSON type keeps keys in insertion order,
 * so the order of the assignments is the order of the output.
 */
#include "kavri/search/source_map/records.h"

#include "kavri/rt/pyfmt.h"

namespace kavri::source_map {

using Json = nlohmann::ordered_json;

Json SourceMapBudget::to_dict() const {
  Json out = Json::object();
  out["max_nodes"] = max_nodes;
  out["max_depth"] = max_depth;
  out["max_files_scanned"] = max_files_scanned;
  return out;
}

Json SourceMapNode::to_dict() const {
  Json out = Json::object();
  out["id"] = id;
  out["kind"] = kind;
  out["path"] = path;
  out["title"] = title;
  // Rounding happens only in the output; the record keeps its full score. Two nodes may therefore
  // print the same score although they were ranked by a smaller difference.
  out["score"] = rt::pyfmt::py_round(score, 4);
  out["hit_count"] = hit_count;
  out["children_count"] = children_count;
  out["actions"] = actions;
  // Unset optional fields of a node are left out entirely, as are an empty summary and an empty
  // list of reasons.
  if (start_line) out["start_line"] = *start_line;
  if (end_line) out["end_line"] = *end_line;
  if (summary && !summary->empty()) out["summary"] = *summary;
  if (!reasons.empty()) out["reasons"] = reasons;
  return out;
}

Json SourceMapResult::to_dict() const {
  Json page_nodes = Json::array();
  for (const SourceMapNode& node : nodes) page_nodes.push_back(node.to_dict());
  Json out = Json::object();
  out["schema_version"] = SOURCE_MAP_SCHEMA_VERSION;
  out["complete"] = complete;
  // Unlike a node's optional fields, an unset cursor or node id is written as null, so a result
  // has the same keys each time.
  out["next_cursor"] = next_cursor ? Json(*next_cursor) : Json(nullptr);
  out["fingerprint"] = fingerprint;
  out["root"] = root;
  out["query"] = query;
  out["path"] = path;
  out["node_id"] = node_id ? Json(*node_id) : Json(nullptr);
  out["budget"] = budget.to_dict();
  out["nodes"] = std::move(page_nodes);
  out["scanned_files"] = scanned_files;
  out["total_candidates"] = total_candidates;
  out["truncated"] = truncated;
  out["diagnostics"] = diagnostics;
  return out;
}

}  // namespace kavri::source_map
