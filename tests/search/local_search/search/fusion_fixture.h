// Small candidate and row builders shared by the fusion stage tests.
#pragma once

#include <string>
#include <vector>

#include "kavri/search/local_search/search/fusion.h"

namespace kavri::local_search::search::test_support {

// The window always covers ten lines, so a start of 20 gives 20 to 29. Empty content is replaced
// by a text that names the path and start, which keeps default chunks distinct.
inline CandidateChunk chunk(const std::string& path, std::int64_t start, double lexical = 0.5, double path_score = 0.0,
                            std::string content = "") {
  if (content.empty()) content = "text of " + path + ":" + std::to_string(start);
  return CandidateChunk(path, content, std::nullopt, std::nullopt, start, start + 9, lexical, path_score);
}

// Unlike chunk, the caller sets the end line, as the merge tests depend on exact spans. The chunk
// id is -1 until a test sets one.
inline SearchResult row(const std::string& path, std::int64_t start, std::int64_t end, double score = 0.0,
                        std::string content = "") {
  if (content.empty()) content = "text of " + path + ":" + std::to_string(start);
  return SearchResult(-1, path, content, std::nullopt, std::nullopt, start, end, score);
}

// "path:start" of each row, in order.
template <class Rows>
std::vector<std::string> refs(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.file_path + ":" + std::to_string(r.start_line));
  return out;
}

}  // namespace kavri::local_search::search::test_support
