// Path tests of the diversity rescue: whether the query names a path component,
// which tail rows may be given up, display keys, and the metadata drop.
#include <algorithm>
#include <array>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_rescue/diversity.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_rescue {

namespace fs = std::filesystem;

namespace {

// A path with no slash is returned whole. Only '/' separates here, which suits display paths.
std::string file_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace


// ---- victim slots -------------------------------------------------------------------

std::vector<std::size_t> code_file_rescue_fallback_victim_indices(const std::vector<SearchResult>& results,
                                                                  std::int64_t count) {
  const auto rows = static_cast<std::int64_t>(results.size());
  // Rows inside the protected band are not offered, so a page that ends within the band yields
  // nothing.
  if (count <= 0 || rows <= code_relation_helpers::CODE_FILE_RESCUE_PROTECTED) return {};
  std::vector<std::size_t> indices;
  // The start is clamped to the end of the protected band. Were five rows protected on a page of
  // ten, a count of 3 would give rows 7, 8 and 9, while a count of 8 would give only rows 5 to 9.
  for (std::int64_t i = std::max(code_relation_helpers::CODE_FILE_RESCUE_PROTECTED, rows - count); i < rows; ++i) {
    indices.push_back(static_cast<std::size_t>(i));
  }
  return indices;
}

// Tests the stem first, then the name of the directory directly above the file, so a query that
// mentions "net" also covers src/net/socket.cpp. An empty query or a path that is not rescuable
// source names nothing.
bool is_query_named_source(std::string_view query_text, std::string_view file_path) {
  if (query_text.empty()) return false;
  if (!code_paths::is_rescuable_code_source_path(file_path)) return false;
  const fs::path path{std::string(file_path)};
  return query_mentions_path_component(query_text, code_relation_helpers::detail::path_stem(path)) ||
         query_mentions_path_component(query_text, path.parent_path().filename().generic_string());
}

// Keeps the order of the incoming indices, which later decides the order in which slots are
// filled. Each index must be a valid row of the rescued page, since none is checked.
std::vector<std::size_t> filter_protected_victims(const std::vector<std::size_t>& indices,
                                                  const std::vector<SearchResult>& rescued,
                                                  const std::set<std::string>& protected_files,
                                                  std::string_view query_text) {
  std::vector<std::size_t> kept;
  for (std::size_t index : indices) {
    const std::string& file = rescued[index].file_path;
    if (is_query_named_source(query_text, file)) continue;
    if (protected_files.count(file) != 0) continue;
    kept.push_back(index);
  }
  return kept;
}

// ---- display keys and the metadata drop -------------------------------------------------


std::vector<CodeFileRescueHit> drop_metadata_rescue_hits(const std::vector<CodeFileRescueHit>& hits,
                                                         const std::optional<fs::path>& query_root,
                                                         std::vector<std::string>& blocked_files) {
  const auto& names = code_relation_helpers::CODE_METADATA_FILE_NAMES;
  std::vector<CodeFileRescueHit> kept;
  // One verdict per display path, so several hits on the same file cost a single read.
  std::map<std::string, bool> verdicts;
  for (const CodeFileRescueHit& hit : hits) {
    const std::string& display_path = hit.result.file_path;
    // A name that is not on the metadata list passes without the file being opened.
    if (std::find(names.begin(), names.end(), file_name_of(display_path)) == names.end()) {
      kept.push_back(hit);
      continue;
    }
    auto verdict = verdicts.find(display_path);
    if (verdict == verdicts.end()) {
      // Stays empty without a query root, or when the path cannot be resolved. The verdict is then
      // false and the hit is kept.
      std::optional<std::string> text;
      if (query_root) {
        if (std::optional<fs::path> file_abs = paths::resolve_match_file(display_path, *query_root)) {
          text = code_relation_helpers::read_code_relation_text(*file_abs);
        }
      }
      // Only a file whose text was read can prove to be constants only.
      const bool metadata = text && code_relation_helpers::code_file_role(display_path, text) == "metadata";
      verdict = verdicts.emplace(display_path, metadata).first;
    }
    if (!verdict->second) {
      kept.push_back(hit);
    } else if (std::find(blocked_files.begin(), blocked_files.end(), display_path) == blocked_files.end()) {
      // Blocked paths go to the caller's list once each, in the order they were met, and end up in
      // the diagnostics.
      blocked_files.push_back(display_path);
    }
  }
  return kept;
}

}  // namespace kavri::local_search::code_rescue
