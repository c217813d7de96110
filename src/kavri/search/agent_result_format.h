// The host-neutral agent hit: one ranked result in the vocabulary every agent host
// shares, so that no host adapter derives a title, source, snippet, score or
// citation of its own.
//
// result_to_agent_hit takes the compact JSON record of a result (the formatter's
// result_to_json_dict, exactly what `kavri search --json` shows for it) and lays
// seven entries over it: the title and source come from the result record itself,
// the snippet, score and citation from the compact record, which is kept whole
// under "raw" so a host can read any of its optional entries without a second
// projection. The MCP server's search tool (with the project background) and the
// Hermes tool dispatch (without it) call it once per row and add their own
// envelope around it; neither is built yet.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "kavri/core/models/models.h"

namespace kavri::agent_result_format {

// {"title", "source", "snippet", "score", "citation", "ref", "raw"}, always all
// seven in this order: title = the result's title, else its file path, else "";
// source = its remote source id, else its source kind, else "filesystem"; snippet,
// score (a float, 0.0 when missing) and citation = ref from the compact record.
// include_context passes the formatter's untrusted "context" entry into "raw",
// apart from the snippet. A failure of the formatter reaches the caller.
nlohmann::ordered_json result_to_agent_hit(const models::SearchResult& result, bool include_context = false);

}  // namespace kavri::agent_result_format
