/*
 * Validates skill manifests on demand for one search request and turns the accepted records into
 * headers. Construction runs a first scan with no candidates; load_headers then scans the paths it
 * is given and adds the counters of each batch to that first result, so all batches draw on one
 * file and byte budget. Records stay in memory under a mutex, and admitted_headers reads them back
 * without scanning. Free helpers supply a ranking fingerprint, metadata text and the request's
 * settings.
 */
#include "kavri/search/skill_search/admission.h"

#include <algorithm>
#include <unordered_set>

#include "kavri/config/search_root.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/json_text.h"
#include "kavri/scan/skill_manifest_scan.h"

namespace kavri::skill_search {

// Hashed once per process; the value changes only when RANKING_CONTRACT_VERSION does.
const std::string& CONFIG_FINGERPRINT() {
  static const std::string fingerprint =
      rt::digest::sha256_hex("skill-shared-pipeline-" + std::to_string(RANKING_CONTRACT_VERSION));
  return fingerprint;
}

// The description, then a newline and the remaining metadata as JSON. Sorted keys keep the text
// independent of the metadata's own order; with nothing but "warnings" present, the description
// stands alone.
std::string metadata_text(const SkillRecord& record) {
  std::string out = record.description;
  nlohmann::ordered_json rest = nlohmann::ordered_json::object();
  for (const auto& [key, value] : record.metadata.items())
    if (key != "warnings") rest[key] = value;
  if (!rest.empty()) {
    rt::json_text::DumpOptions options;
    options.sort_keys = true;
    options.ensure_ascii = false;
    out += '\n';
    out += rt::json_text::dumps(rest, options);
  }
  return out;
}

std::pair<config::EnvMap, config::Settings> request_settings(const std::vector<std::string>& roots) {
  config::EnvMap env;
  for (const auto& [key, value] : config::resolve_search_request_env(roots)) env[key] = value;
  // Set after the copy so it overrides any resolved value, and before from_env so the settings and
  // the returned map agree.
  env["KAVRI_BM25_INDEX_BACKEND"] = "none";
  config::Settings settings = config::Settings::from_env(std::nullopt, &env);
  return {std::move(env), std::move(settings)};
}

SkillAdmission::SkillAdmission(std::vector<std::string> roots, std::string fields, bool include_invalid,
                               bool follow_symlinks, std::int64_t max_files, std::int64_t max_bytes,
                               std::int64_t max_file_bytes, rt::deadline::Deadline deadline)
    : roots_(std::move(roots)),
      fields_(std::move(fields)),
      include_invalid_(include_invalid),
      follow_symlinks_(follow_symlinks),
      max_files_(max_files),
      max_bytes_(max_bytes),
      max_file_bytes_(max_file_bytes),
      deadline_(deadline) {
  skill_manifest::ScanOptions options;
  options.include_invalid = include_invalid_;
  options.follow_symlinks = follow_symlinks_;
  options.max_files = max_files_;
  options.max_bytes = max_bytes_;
  options.max_file_bytes = max_file_bytes_;
  options.deadline = deadline_;
  options.candidate_paths = std::vector<std::string>{};
  scan_ = skill_manifest::scan_skill_manifests(roots_, options);
}

// Searchable words from the directory that holds the file: "/skills/pdf-tools/SKILL.md" gives "pdf
// tools". Empty when the field selection excludes names or the path has no named parent.
std::string SkillAdmission::path_field(const std::string& path) {
  if (fields_ != "all" && fields_ != "name") return "";
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return "";  // no directory component
  std::string_view parent = p.substr(0, slash);
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  std::string name(parent.substr(parent.rfind('/') == std::string_view::npos ? 0 : parent.rfind('/') + 1));
  if (name == "." || name == "..") name.clear();
  std::replace(name.begin(), name.end(), '-', ' ');
  std::replace(name.begin(), name.end(), '_', ' ');
  return name;
}

SkillAdmission::HeaderMap SkillAdmission::load_headers(const std::vector<std::string>& paths, bool optional) {
  // Held through the scan as well, so concurrent calls cannot scan the same path twice or spend
  // the same remaining budget.
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> fresh;
  {
    std::unordered_set<std::string> seen;
    for (const std::string& path : paths)
      if (seen.insert(path).second && !attempted_.count(path)) fresh.push_back(path);
  }
  // Marked before scanning, so a path that yields no record is not tried again by later calls.
  attempted_.insert(fresh.begin(), fresh.end());

  if (!fresh.empty()) {
    // With max_files_ at 100 and 30 already scanned, this batch may take 70. Once either allowance
    // is used up, the whole batch is skipped unscanned.
    const std::int64_t files_left = max_files_ - static_cast<std::int64_t>(scan_.scanned_files);
    const std::int64_t bytes_left = max_bytes_ - static_cast<std::int64_t>(scan_.bytes_read);
    SkillManifestScan batch;
    if (files_left <= 0 || bytes_left <= 0) {
      batch.complete = false;
      batch.skipped = fresh.size();
      batch.warnings = {"skill candidate validation budget exceeded"};
    } else {
      skill_manifest::ScanOptions options;
      options.include_invalid = include_invalid_;
      options.follow_symlinks = follow_symlinks_;
      options.max_files = files_left;
      options.max_bytes = bytes_left;
      options.max_file_bytes = max_file_bytes_;
      options.deadline = deadline_;
      options.head_bytes = HEADER_HEAD_BYTES;
      options.candidate_paths = fresh;
      batch = skill_manifest::scan_skill_manifests(roots_, options);
    }
    for (SkillRecord& record : batch.records) {
      const std::string key = record.path;
      const auto it = record_index_.find(key);
      if (it != record_index_.end()) {
        // Replaced in place, which keeps the positions stored in record_index_ valid.
        records_[it->second].second = std::move(record);
      } else {
        record_index_.emplace(key, records_.size());
        records_.emplace_back(key, std::move(record));
      }
      admitted_.insert(key);
    }
    batch.records.clear();
    const std::size_t missing = static_cast<std::size_t>(
        std::count_if(fresh.begin(), fresh.end(), [&](const std::string& p) { return !record_index_.count(p); }));
    // Five fresh paths with three records add 2 to skipped. A batch already incomplete keeps its
    // own count, which avoids counting a path twice.
    if (missing > 0 && batch.complete) {
      batch.complete = false;
      batch.skipped += missing;
      batch.warnings.push_back("admitted skill paths could not be validated");
    }
    // An optional batch leaves the verdict untouched, but its files and bytes are still charged
    // below.
    if (optional) {
      batch.complete = true;
      batch.skipped = 0;
      batch.warnings.clear();
      batch.manifest_errors = 0;
    }
    // Once false, this stays false for the rest of the request.
    scan_.complete = scan_.complete && batch.complete;
    scan_.scanned_files += batch.scanned_files;
    scan_.skipped += batch.skipped;
    scan_.warnings.insert(scan_.warnings.end(), batch.warnings.begin(), batch.warnings.end());
    scan_.manifest_errors += batch.manifest_errors;
    scan_.bytes_read += batch.bytes_read;
  }

  // Answers follow the order of the request, each path once, and include records loaded by earlier
  // calls; paths without a record are left out.
  HeaderMap out;
  std::unordered_set<std::string> answered;
  for (const std::string& path : paths) {
    const auto it = record_index_.find(path);
    if (it == record_index_.end() || !answered.insert(path).second) continue;
    out.emplace_back(path, skill_manifest::skill_header(records_[it->second].second, fields_));
  }
  return out;
}

SkillAdmission::HeaderMap SkillAdmission::admitted_headers() {
  HeaderMap all;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [path, record] : records_)
      if (admitted_.count(path)) all.emplace_back(path, skill_manifest::skill_header(record, fields_));
  }
  // Empty headers are dropped here, unlike in load_headers. The filter works on local copies, so
  // the lock is already released.
  HeaderMap out;
  for (auto& entry : all)
    if (!entry.second.empty()) out.push_back(std::move(entry));
  return out;
}

}  // namespace kavri::skill_search
