// Small builders of page rows for the final-sort guard tests: a row is named by
// its file, sits on line 1 and carries a score and optional texts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"

namespace kavri::local_search::llm_final_sort::guard_rows {

inline SearchResult row(const std::string& file, double score = 0.5, const std::string& content = "text",
                        std::optional<std::string> title = std::nullopt) {
  return SearchResult(-1, file, content, std::move(title), std::nullopt, 1, 1, score);
}

// Rows named by file, each with the default score.
inline Rows rows(const std::vector<std::string>& files, double score = 0.5) {
  Rows out;
  for (const std::string& file : files) out.push_back(row(file, score));
  return out;
}

inline std::vector<std::string> files(const Rows& page) {
  std::vector<std::string> out;
  for (const SearchResult& r : page) out.push_back(r.file_path);
  return out;
}

inline Key key(const std::string& file) { return shared::noindex_result_key(row(file)); }

inline KeySet keys(const std::vector<std::string>& names) {
  KeySet out;
  for (const std::string& n : names) out.insert(key(n));
  return out;
}

inline AdmissionRanks ranks(const std::vector<std::pair<std::string, std::int64_t>>& entries) {
  AdmissionRanks out;
  for (const auto& [file, rank] : entries) out[key(file)] = rank;
  return out;
}

// The file of each result key listed under "displaced_selection_keys".
inline std::vector<std::string> displaced_files(const Json& diag) {
  std::vector<std::string> out;
  for (const Json& entry : diag["displaced_selection_keys"]) out.push_back(entry[0].get<std::string>());
  return out;
}

}  // namespace kavri::local_search::llm_final_sort::guard_rows
