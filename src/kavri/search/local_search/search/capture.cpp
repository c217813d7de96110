/*
 * Turns pipeline rows and file lists into observations whose paths are relative to the capture
 * root, and hands them to the request's capture. The stage functions funnel into one template,
 * which gathers the files, builds the chunk identities and makes the single capture_stage call.
 * File admission first rewrites its own record and derives completeness from it, then takes the
 * same route. No state is kept between calls; a null capture ends each stage function before it
 * does any work.
 */
#include "kavri/search/local_search/search/capture.h"

#include <set>
#include <utility>

#include "kavri/search/local_search/paths.h"
#include "kavri/rt/digest.h"

namespace kavri::local_search::search {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The path in slash form as a pure path writes it: repeated separators, "."
// components and a trailing separator gone, ".." kept.
std::string slash_form(std::string_view path) {
  // Only the leading slash is remembered here; the loop skips empty parts, so "/a//./b/" gives
  // "/a/b", while "" and "./" leave nothing and give ".".
  const bool absolute = !path.empty() && path.front() == '/';
  std::string out = absolute ? "/" : "";
  std::size_t start = 0;
  bool first = true;
  // The bound includes path.size() so that an empty path or a trailing slash yields one last empty
  // part; start then passes the size and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!first) out += '/';
      out.append(part);
      first = false;
    }
    start = end + 1;
  }
  if (out.empty()) return ".";
  return out;
}

// Shared by both row types so that the same chunk gets the same identity in every stage. Absent
// optionals are written as null, which keeps the set of keys constant.
template <class Row>
ordered_json chunk_identity(const Row& row, const fs::path& root) {
  ordered_json identity = ordered_json::object();
  identity["file_path"] = capture_relative_path(row.file_path, root);
  identity["start_line"] = static_cast<std::int64_t>(row.start_line);
  identity["end_line"] = static_cast<std::int64_t>(row.end_line);
  identity["content_sha256"] = rt::digest::sha256_hex(row.content);
  identity["source_kind"] = row.source_kind ? ordered_json(*row.source_kind) : ordered_json(nullptr);
  identity["extractor"] = row.extractor ? ordered_json(*row.extractor) : ordered_json(nullptr);
  return identity;
}

template <class Row>
void capture_stage_rows(Phase1CaseCapture* capture, std::string_view stage, const fs::path& root,
                        std::int64_t round_id, const StageSnapshot& snapshot, const std::vector<Row>& rows) {
  if (capture == nullptr) return;
  phase1_trace::StageObservationInput observation;
  observation.stage = std::string(stage);
  observation.root = root.string();
  observation.round_id = round_id;
  observation.plan = snapshot.plan;
  std::set<std::string> seen;
  auto add_file = [&](const std::string& file) {
    // Duplicates are detected on the path as given, before conversion, so a file with many rows
    // has its path resolved once for this list.
    if (seen.insert(file).second) observation.files.push_back(capture_relative_path(file, root));
  };
  for (const auto& file : snapshot.files) add_file(file);
  for (const auto& row : rows) add_file(row.file_path);
  observation.chunks.reserve(rows.size());
  for (const auto& row : rows) observation.chunks.push_back(chunk_identity(row, root));
  // Anything but a JSON object is replaced by an empty object, so the observation's metadata is an
  // object in every case.
  observation.metadata = snapshot.metadata.is_object() ? snapshot.metadata : ordered_json::object();
  observation.complete = snapshot.complete;
  capture->capture_stage(observation);
}

}  // namespace

std::string capture_relative_path(const std::string& file_path, const fs::path& root) {
  if (file_path.find("://") != std::string::npos) return file_path;
  // Relative paths are normalized as text only; neither the root nor the filesystem is consulted.
  if (file_path.empty() || file_path.front() != '/') return slash_form(file_path);
  const fs::path resolved = paths::resolve_nonstrict(fs::path(file_path));
  const fs::path resolved_root = paths::resolve_nonstrict(root);
  const std::string file_text = slash_form(resolved.string());
  const std::string root_text = slash_form(resolved_root.string());
  if (file_text == root_text) return ".";
  // The closing slash keeps the match on a component boundary: root "/a/b" accepts "/a/b/c" but
  // not "/a/bc". Root "/" already ends in one, and a second would match nothing.
  const std::string prefix = root_text == "/" ? root_text : root_text + "/";
  if (file_text.compare(0, prefix.size(), prefix) == 0) return file_text.substr(prefix.size());
  // Outside the root the given spelling is normalized, not the resolved one.
  return slash_form(file_path);
}

ordered_json capture_chunk_identity(const models::CandidateChunk& row, const fs::path& root) {
  return chunk_identity(row, root);
}

ordered_json capture_chunk_identity(const models::SearchResult& row, const fs::path& root) {
  return chunk_identity(row, root);
}

void capture_pipeline_stage(Phase1CaseCapture* capture, std::string_view stage, const fs::path& root,
                            std::int64_t round_id, const StageSnapshot& snapshot,
                            const std::vector<models::CandidateChunk>& rows) {
  capture_stage_rows(capture, stage, root, round_id, snapshot, rows);
}

void capture_pipeline_stage(Phase1CaseCapture* capture, std::string_view stage, const fs::path& root,
                            std::int64_t round_id, const StageSnapshot& snapshot,
                            const std::vector<models::SearchResult>& rows) {
  capture_stage_rows(capture, stage, root, round_id, snapshot, rows);
}

void capture_plan_stages_unreached(Phase1CaseCapture* capture, const fs::path& root, std::int64_t round_id,
                                   const std::string& plan, const ordered_json& metadata, bool complete) {
  if (capture == nullptr) return;
  for (std::string_view stage : PLAN_CAPTURE_STAGES) {
    // Omitting the rows selects the CandidateChunk overload, the only one with a default for them.
    capture_pipeline_stage(capture, stage, root, round_id, StageSnapshot{plan, {}, metadata, complete});
  }
}

void capture_file_admission(Phase1CaseCapture* capture, ordered_json& admission_capture, const fs::path& root,
                            std::int64_t round_id, const std::string& plan,
                            const std::vector<fast_search::RgMatch>& admitted_matches) {
  if (capture == nullptr) return;
  // The paths are rewritten in the caller's record, before it is copied into the snapshot's
  // metadata below. Elements without a string "file_path" stay as they are.
  if (admission_capture.is_object()) {
    auto admitted = admission_capture.find("admitted");
    if (admitted != admission_capture.end() && admitted->is_array()) {
      for (auto& element : *admitted) {
        if (!element.is_object()) continue;
        auto path = element.find("file_path");
        if (path != element.end() && path->is_string()) *path = capture_relative_path(path->get<std::string>(), root);
      }
    }
  }
  StageSnapshot snapshot;
  snapshot.plan = plan;
  std::set<std::string> seen;
  for (const auto& match : admitted_matches) {
    // A file with several matches is listed once, at its first match; the path is made relative
    // later, in capture_stage_rows.
    if (seen.insert(match.path).second) snapshot.files.push_back(match.path);
  }
  snapshot.metadata = admission_capture;
  // Stays true when the record is not an object or has no "complete" key. Otherwise null, 0, ""
  // and empty containers mean incomplete, while any non-empty string, even "false", means
  // complete.
  snapshot.complete = true;
  if (admission_capture.is_object()) {
    auto complete = admission_capture.find("complete");
    if (complete != admission_capture.end()) {
      // Read as a boolean the way a truth test reads a JSON value.
      if (complete->is_boolean()) snapshot.complete = complete->get<bool>();
      else if (complete->is_null()) snapshot.complete = false;
      else if (complete->is_number()) snapshot.complete = complete->get<double>() != 0.0;
      else if (complete->is_string()) snapshot.complete = !complete->get_ref<const std::string&>().empty();
      else snapshot.complete = !complete->empty();
    }
  }
  capture_pipeline_stage(capture, "file_admission", root, round_id, snapshot);
}

}  // namespace kavri::local_search::search
