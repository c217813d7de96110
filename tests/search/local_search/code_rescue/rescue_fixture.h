// Rows and a throwaway repository for the code rescue tests.
#pragma once

#include <string>
#include <vector>

#include "kavri/search/local_search/code_rescue/code_rescue.h"
#include "search/local_search/code_relation_helpers/repo_fixture.h"

namespace kavri::local_search::code_rescue {

inline SearchResult row(const std::string& path, double score = 1.0) {
  return SearchResult(-1, path, "text of " + path, std::nullopt, std::nullopt, 1, 1, score);
}

// One row per path, scores falling from 1.0 in steps of 0.01.
inline std::vector<SearchResult> rows_of(const std::vector<std::string>& paths) {
  std::vector<SearchResult> rows;
  for (std::size_t i = 0; i < paths.size(); ++i) rows.push_back(row(paths[i], 1.0 - 0.01 * static_cast<double>(i)));
  return rows;
}

// "src/f<i>.py" for i in [from, to).
inline std::vector<std::string> filler(int from, int to, const std::string& dir = "src") {
  std::vector<std::string> paths;
  for (int i = from; i < to; ++i) paths.push_back(dir + "/f" + std::to_string(i) + ".py");
  return paths;
}

inline std::vector<std::string> files_of(const std::vector<SearchResult>& rows) {
  std::vector<std::string> files;
  for (const SearchResult& r : rows) files.push_back(r.file_path);
  return files;
}

}  // namespace kavri::local_search::code_rescue
