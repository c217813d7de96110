// Opt-in stage snapshots of the local pipeline for a request's replay capture.
//
// While an evaluation run holds a replay capture open for a request, acquisition
// records the "acquire" stage per plan, plan materialization "file_admission",
// "cluster_selection" and the stages a plan did not reach, chunk construction
// "materialization", and the fusion and finalize stages their own pools, all through
// capture_pipeline_stage. It turns the pipeline's rows into stable identities: files
// relative to the capture root, chunks by file, line span, a SHA-256 of their text,
// source kind and extractor (never a score or rank), and hands one observation to
// the capture. Without a capture every operation returns at once, touching nothing.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/core/models/models.h"
#include "kavri/core/phase1_trace.h"

namespace kavri::local_search::search {

using phase1_trace::Phase1CaseCapture;

// The per-plan stages after acquisition, in pipeline order.
inline constexpr std::array<std::string_view, 3> PLAN_CAPTURE_STAGES = {"file_admission", "cluster_selection",
                                                                        "materialization"};

// A URL-shaped id unchanged; a relative path in normalized slash form; an absolute
// path inside the (resolved) root relative to it; any other absolute path as given.
std::string capture_relative_path(const std::string& file_path, const std::filesystem::path& root);

// {"file_path", "start_line", "end_line", "content_sha256", "source_kind", "extractor"}.
nlohmann::ordered_json capture_chunk_identity(const models::CandidateChunk& row, const std::filesystem::path& root);
nlohmann::ordered_json capture_chunk_identity(const models::SearchResult& row, const std::filesystem::path& root);

// What one snapshot holds besides its rows.
struct StageSnapshot {
  std::string plan;
  std::vector<std::string> files;
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();  // copied into the observation
  bool complete = true;
};

// One observation of `stage`: the given files followed by the rows' files (first
// occurrence kept), the rows' chunk identities in row order. A null capture is a no-op.
void capture_pipeline_stage(Phase1CaseCapture* capture, std::string_view stage, const std::filesystem::path& root,
                            std::int64_t round_id, const StageSnapshot& snapshot,
                            const std::vector<models::CandidateChunk>& rows = {});
void capture_pipeline_stage(Phase1CaseCapture* capture, std::string_view stage, const std::filesystem::path& root,
                            std::int64_t round_id, const StageSnapshot& snapshot,
                            const std::vector<models::SearchResult>& rows);

// The three plan stages as empty observations with the given metadata.
void capture_plan_stages_unreached(Phase1CaseCapture* capture, const std::filesystem::path& root,
                                   std::int64_t round_id, const std::string& plan,
                                   const nlohmann::ordered_json& metadata, bool complete = true);

// The "file_admission" stage from file admission's record: its "admitted" paths made
// root-relative in place, the record as metadata, completeness from its "complete".
void capture_file_admission(Phase1CaseCapture* capture, nlohmann::ordered_json& admission_capture,
                            const std::filesystem::path& root, std::int64_t round_id, const std::string& plan,
                            const std::vector<fast_search::RgMatch>& admitted_matches);

}  // namespace kavri::local_search::search
