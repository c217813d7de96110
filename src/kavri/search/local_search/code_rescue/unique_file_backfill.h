// The final unique-file backfill: the last pass that can change which files the
// visible page of an issue-shaped code query holds before the page is recomposed
// by unique file.
//
// apply_final_unique_file_backfill looks at the visible page (the first top_k
// rows) and the overflow behind it, in two phases. Below a protected head band,
// a row whose file already has an earlier row on the page gives its slot to the
// best later row of a file not yet on the page (non-support sources first). Then,
// when the query yields literal terms and a root is known, one later file whose
// text holds many of those terms (a source file, or a documentation page under a
// four times higher bar) may take one weak slot among the last five. Weakness is
// judged by duplication, path role and literal query evidence, never by a score
// threshold. Files are compared by their rows' file_path texts as they stand.
// Rows taken off the page are never dropped: they lead the rows after it.
//
// Caller: the finalize stage of local search in code mode, with code rescues on
// and an issue-shaped query, as the page stage "final_unique_file_backfill".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/core/models/models.h"

namespace kavri::local_search::code_rescue {

inline constexpr std::int64_t FINAL_UNIQUE_FILE_BACKFILL_PROTECTED = 5;
inline constexpr std::size_t FINAL_SOURCE_EVIDENCE_BACKFILL_SCAN = 40;
inline constexpr std::int64_t FINAL_SOURCE_EVIDENCE_BACKFILL_MIN_MATCHES = 6;
inline constexpr std::int64_t FINAL_DOC_EVIDENCE_BACKFILL_MIN_MATCHES = 4 * FINAL_SOURCE_EVIDENCE_BACKFILL_MIN_MATCHES;
inline constexpr std::int64_t FINAL_UNIQUE_FILE_BACKFILL_TAIL_WINDOW = 5;
// FINAL_SOURCE_EVIDENCE_BACKFILL_MATCH_MARGIN (3) is declared with the counterpart
// promotion in code_rescue.h.

struct FinalUniqueFileBackfillOptions {
  std::int64_t protected_results = FINAL_UNIQUE_FILE_BACKFILL_PROTECTED;
  std::string query;
  std::optional<std::filesystem::path> query_root;
  std::optional<std::string> file_type;
};

// (rows, diagnostics): the visible page keeps top_k rows and the list its length;
// `results` itself when nothing was brought in.
std::pair<std::vector<models::SearchResult>, nlohmann::ordered_json> apply_final_unique_file_backfill(
    const std::vector<models::SearchResult>& results, std::int64_t top_k,
    const FinalUniqueFileBackfillOptions& options = {});

}  // namespace kavri::local_search::code_rescue
