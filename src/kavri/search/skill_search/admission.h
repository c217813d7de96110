// Request-local skill admission: which SKILL.md files one skill search may use.
//
// A skill search is an ordinary run of the shared local search over the declared
// skill roots; the pipeline owns retrieval and ranking, and calls this object back
// (as its document admission) to learn the declared fields of the manifests it
// selects. Only the manifests the pipeline has already selected are validated, at
// the moment it selects them, in one batch scan per call, under file and byte
// budgets and one deadline that hold for the whole request. Nothing is enumerated
// and nothing outlives the request: one object per request, shared by the
// concurrent searches of its roots, with one lock around its running state (the
// batch scan's I/O included), so a path is validated at most once per request.
//
// Caller: the skill search request (not built yet), which also reads `records`,
// `admitted` and `scan` once the shared search has returned; until then nothing
// reaches this from a command.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/config/settings.h"
#include "kavri/rt/deadline.h"
#include "kavri/search/local_search/search/search.h"
#include "kavri/text/skill_manifest/skill_manifest.h"

namespace kavri::skill_search {

using skill_manifest::SkillManifestScan;
using skill_manifest::SkillRecord;

// Leading bytes of each manifest that admission reads.
inline constexpr std::int64_t HEADER_HEAD_BYTES = 8192;
// Version of the skill search ranking contract, folded into CONFIG_FINGERPRINT.
inline constexpr int RANKING_CONTRACT_VERSION = 54;
// SHA-256 (hex) of "skill-shared-pipeline-<RANKING_CONTRACT_VERSION>".
const std::string& CONFIG_FINGERPRINT();
// The skill-index root states that count as served.
inline constexpr std::string_view SERVED_STATES[] = {"partial", "fresh"};

// The searchable text of a record's description and metadata: the description,
// then (when metadata holds more than its warnings) one line of JSON of the rest,
// keys sorted, non-ASCII written as itself.
std::string metadata_text(const SkillRecord& record);

// The request's environment (the layered search environment of `roots`, with the
// general lexical nomination index switched off) and the settings built from
// exactly that map.
std::pair<config::EnvMap, config::Settings> request_settings(const std::vector<std::string>& roots);

class SkillAdmission : public local_search::search::DocumentAdmissionService {
 public:
  using HeaderMap = local_search::types::HeaderMap;

  // `fields` is one of "all", "name", "metadata", "body". Runs one scan of the roots
  // themselves (no manifest), whose errors (a budget that is not positive) propagate.
  SkillAdmission(std::vector<std::string> roots, std::string fields, bool include_invalid, bool follow_symlinks,
                 std::int64_t max_files, std::int64_t max_bytes, std::int64_t max_file_bytes,
                 rt::deadline::Deadline deadline);

  // The name of the manifest's directory with "-" and "_" as spaces, for "all" and
  // "name"; "" otherwise. No I/O.
  std::string path_field(const std::string& path) override;
  // Validates the paths not tried yet in this request; answers every requested path
  // that is admitted (a missing key is a rejection).
  HeaderMap load_headers(const std::vector<std::string>& paths, bool optional) override;
  // The non-empty headers of every manifest admitted so far.
  HeaderMap admitted_headers() override;

  // Read without the lock only once the shared search has returned.
  const std::vector<std::pair<std::string, SkillRecord>>& records() const { return records_; }
  const std::set<std::string>& admitted() const { return admitted_; }
  const SkillManifestScan& scan() const { return scan_; }
  std::int64_t max_file_bytes() const { return max_file_bytes_; }
  // For readers that run while the shared search may still call load_headers.
  std::mutex& lock() const { return lock_; }

 private:
  const std::vector<std::string> roots_;
  const std::string fields_;
  const bool include_invalid_;
  const bool follow_symlinks_;
  const std::int64_t max_files_;
  const std::int64_t max_bytes_;
  const std::int64_t max_file_bytes_;
  const rt::deadline::Deadline deadline_;

  std::vector<std::pair<std::string, SkillRecord>> records_;  // in the order stored
  std::map<std::string, std::size_t> record_index_;
  std::set<std::string> admitted_;
  std::set<std::string> attempted_;
  SkillManifestScan scan_;
  mutable std::mutex lock_;
};

}  // namespace kavri::skill_search
