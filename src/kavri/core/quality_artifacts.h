// Quality artifacts: the names and bounded projections that search traces and
// evaluation runs leave behind.
//
// The search command names every traced run with new_run_id and puts the bounded
// recency summary (never the raw recency diagnostics of the trace report) into its
// explain metadata; the trace writer uses the same summary for its recency event.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kavri::quality_artifacts {

// "%Y%m%dT%H%M%SZ" of `now` (the current UTC time when none), "-", and the first 6
// hexadecimal digits of a fresh random version-4 UUID: 23 characters.
std::string new_run_id(std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

// The recency arm's aggregate counters of `value`, keys in ascending order: booleans
// copied, integers and finite numbers clamped to 0 .. 1000000000, texts cut to 160
// characters; every other key or value left out. Empty for a value that is not an
// object.
nlohmann::ordered_json bounded_recency_summary(const nlohmann::ordered_json& value);

}  // namespace kavri::quality_artifacts
