// Per-plan file admission of local search.
//
// select_plan_files takes one retrieval plan's ripgrep matches and keeps the
// files that the plan's lexical file budget admits, returning their matches
// grouped by file in admission order together with the plan's keyword weights.
// Files are ranked by presence-based keyword coverage (a keyword counts once per
// file, with a weight that decays with its position in the plan and grows with its
// rarity); with declared document headers and query text a BM25F field score of
// the query ranks first, and with the title-line switch a keyword on a file's
// first line adds a rarity bonus. About a sixth of the budget is a tail share
// filled by the single strongest keyword, so a bridge document that matches one
// rare, heavy keyword is not crowded out by files that cover many common ones. A
// caller-declared share can then be reserved for the best declared-field matches
// (reserve_declared_field_lane).
//
// Callers: the local filesystem source for every plan it materializes, and the
// ultra-mode feedback second pass, the feedback chain probe and the normal-mode
// bridge second pass, so every local pass shares one set of budget rules. The
// selection reads no file, creates no match, takes no lock and raises nothing of
// its own; under its deadline it gives up with an empty result and says why in
// the optional capture record, never returning a partial admission.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/deadline.h"
#include "kavri/rt/re.h"

namespace kavri::local_search::file_selection {

using fast_search::RgMatch;
using nlp::KeywordWeights;

// The extractor of match records that the local filesystem source synthesizes
// from a file's declared source metadata (a "Title: " line) rather than reads from
// its body; scanned lines carry "ripgrep".
inline constexpr std::string_view SOURCE_METADATA_EXTRACTOR = "source_metadata";

// Keyword key (lower-cased, trimmed) -> number of corpus files holding it.
using DocFreqs = std::unordered_map<std::string, std::int64_t>;
// File path -> its declared header text.
using DocumentHeaders = std::unordered_map<std::string, std::string>;

struct SelectPlanFilesOptions {
  const DocFreqs* doc_freqs = nullptr;
  std::int64_t total_docs = 0;
  std::string match_mode = "fixed";  // "fixed" or "regex"
  std::string query;
  const DocumentHeaders* document_headers = nullptr;
  // Share of the budget reserved for declared-field matches; 0 switches it off.
  double declared_field_admission_ratio = 0.0;
  // A match on line 1 counts as a title hit.
  bool title_line_field = false;
  rt::deadline::Deadline deadline_s;
  // A JSON object the admission capture is merged into; other keys stay.
  nlohmann::ordered_json* capture_out = nullptr;
};

struct PlanFileSelection {
  // The admitted files' matches, file by file in admission order, each file's
  // matches in input order.
  std::vector<RgMatch> matches;
  // The plan's keyword weights, for candidate building to reuse; empty when the
  // selection stopped before computing them.
  KeywordWeights kw_weights;
};

PlanFileSelection select_plan_files(const std::vector<RgMatch>& matches, const std::vector<std::string>& keywords,
                                    std::int64_t max_candidate_files, const SelectPlanFilesOptions& options = {});

// One file of a ranking: its path and its matches (owned by the caller).
struct RankedFileEntry {
  std::string path;
  const std::vector<RgMatch>* matches = nullptr;

  bool operator==(const RankedFileEntry&) const = default;
};

struct DeclaredFieldLane {
  std::vector<RankedFileEntry> admitted;  // admission order
  std::int64_t lane_count = 0;            // entries the lane itself admitted
};

// Reserves max_candidate_files * min(1, ratio) slots (truncated) of the admission
// `ranked_files` for the best-scoring declared-field files it left out; slots the
// lane cannot fill go to the best primary-ranked files not yet admitted. Off (the
// admission unchanged, count 0) for a share <= 0, an empty score map or no slot.
DeclaredFieldLane reserve_declared_field_lane(const std::vector<RankedFileEntry>& ranked_files,
                                              const std::vector<RankedFileEntry>& ranked_primary,
                                              const std::unordered_map<std::string, double>& declared_only_scores,
                                              std::int64_t max_candidate_files, double ratio);

namespace detail {

// A file's presence-based keyword coverage.
struct FileProfile {
  double matched_sum = 0.0;
  double best_kw = 0.0;
  std::int64_t matched_count = 0;
  std::int64_t first_line = 0;

  bool operator==(const FileProfile&) const = default;
};

// What a profile is computed against, fixed for one selection.
struct ProfileContext {
  const KeywordWeights* kw_weights = nullptr;
  std::string_view match_mode = "fixed";
  // Keyword key -> its compiled case-insensitive pattern ("regex" mode only).
  const std::unordered_map<std::string, rt::re::Pattern>* regex_patterns = nullptr;
  rt::deadline::Deadline deadline;
};

// The profile of one file's matches; none when the deadline passed meanwhile.
std::optional<FileProfile> file_profile(const std::vector<RgMatch>& file_ms, const ProfileContext& context);

}  // namespace detail

}  // namespace kavri::local_search::file_selection
