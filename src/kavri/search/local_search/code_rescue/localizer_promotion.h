// The code localizer promotion: the late pass of the finalize stage that seats the
// implementation files the issue localizer proposed in the visible band of a code
// page.
//
// The localizer names files from the module namespace but has read none of them, so
// a proposal may only claim a band slot (ranks 4 to 10) held by a file whose role
// makes it structurally no fix site: support files, repository-meta narrative and
// ".d.ts" declarations (code_localizer_victim_path). Implementation sources are
// never victims of an ordinary proposal; a strong proposal (an import-scoped
// definition) may take the band's last unprotected source slot, and on a full page
// wider than ten the last unprotected tail row. A proposal off the page enters only
// when it is among the first three; its row is built from the file's head. Once a
// JavaScript or TypeScript proposal is visible, its ".d.ts" declaration on the page
// follows it into the band. The new file order becomes rows through
// materialize_unique_file_prefix.
//
// Caller: the finalize stage of local search in code mode, with code rescues on and
// proposals from the localizer, after the late relation closure, the head-reference
// fill and the source-tier order; it publishes the result as the late page stage
// "code_localizer_promotion".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/core/models/models.h"

namespace kavri::local_search::code_rescue {

inline constexpr std::size_t CODE_LOCALIZER_PROTECTED_HEAD = 3;
inline constexpr std::int64_t CODE_LOCALIZER_TARGET_RANK = 10;
inline constexpr std::size_t CODE_LOCALIZER_SEAT_LIMIT = 3;
inline constexpr std::size_t CODE_LOCALIZER_INSERT_RANK_LIMIT = 3;

// Whether a proposal may displace the file: the wide support tests, meta narrative
// and test or declaration files, but never product documentation (a ".html" or
// ".htm" page, or anything under a "docs" or "doc" directory).
bool code_localizer_victim_path(std::string_view file_path);

// The ".d.ts" sibling of every JavaScript or TypeScript proposal: the last
// component's stem followed by ".d.ts" ("pkg/src/index.js" -> "pkg/src/index.d.ts").
std::set<std::string> code_localizer_declaration_siblings(const std::vector<std::string>& proposals);

struct CodeLocalizerPromotionOptions {
  std::set<std::string> protected_files;   // display keys a structural stage protected
  std::set<std::string> strong_proposals;  // proposals that are import-scoped definitions
};

// (rows, diagnostics): the working list with up to three proposals (declaration
// siblings included) seated in the band, or `results` itself with the reason when
// nothing was seated.
std::pair<std::vector<models::SearchResult>, nlohmann::ordered_json> apply_code_localizer_promotion(
    const std::vector<models::SearchResult>& results, const std::vector<std::string>& proposals, std::int64_t top_k,
    const std::optional<std::string>& file_type, const std::optional<std::filesystem::path>& query_root,
    const CodeLocalizerPromotionOptions& options = {});

}  // namespace kavri::local_search::code_rescue
