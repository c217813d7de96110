// File-level views of a row list: display keys, the unique-file scan, the rerank
// documents of page files, and the commit of a file order back to rows.
#include <algorithm>

#include "kavri/search/local_search/code_rescue/reorder.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/search/local_search/shared.h"
#include "kavri/rt/errors.h"

namespace kavri::local_search::code_rescue {

namespace fs = std::filesystem;

// Falls back to the path as given whenever a step fails, so a key is always available. Rows and
// chunks must both be keyed here, with the same root, or their names will not match.
std::string display_key(const std::string& file_path, const std::optional<fs::path>& query_root) {
  if (!query_root) return file_path;
  const std::optional<fs::path> resolved = paths::resolve_match_file(file_path, *query_root);
  if (!resolved) return file_path;
  const std::optional<std::string> display = paths::display_path_from_abs(*resolved, *query_root);
  if (!display || display->empty()) return file_path;
  return *display;
}

// Lists each file once, in order of first appearance, with the index of its first row. The cap is
// tested after a file is added, so the scan stops on reaching it and later rows are not read.
UniqueFileScan scan_unique_files(const std::vector<SearchResult>& results, std::size_t cap,
                                 const std::function<std::string(const SearchResult&)>& key) {
  UniqueFileScan scan;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // An empty key function means the raw file path is the key.
    std::string k = key ? key(results[i]) : results[i].file_path;
    if (scan.first_index_by_file.count(k) != 0) continue;
    // The map takes a copy of the key here, before the next line moves it into the list.
    scan.first_index_by_file.emplace(k, i);
    scan.unique_files.push_back(std::move(k));
    if (scan.unique_files.size() >= cap) break;
  }
  return scan;
}

// Puts one row for each preferred file first, then all other rows in their old order. No input row
// is lost: each one lands either in the prefix or behind it.
std::vector<SearchResult> materialize_unique_file_prefix(const std::vector<SearchResult>& results,
                                                         const std::vector<std::string>& preferred_files,
                                                         std::int64_t prefix_size,
                                                         const std::optional<fs::path>& query_root) {
  if (results.empty() || prefix_size <= 0) return results;
  std::map<std::string, std::size_t> first_index_by_file;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // emplace leaves an existing entry alone, so the first row of a file represents it and its
    // further rows stay in the remainder.
    first_index_by_file.emplace(display_key(results[i].file_path, query_root), i);
  }
  std::vector<SearchResult> prefix;
  std::set<std::size_t> used_indices;
  std::optional<double> previous_score;
  // The limit counts names looked at, not rows placed, so a name without a row uses up a place in
  // the prefix.
  const std::size_t considered = std::min(preferred_files.size(), static_cast<std::size_t>(prefix_size));
  for (std::size_t p = 0; p < considered; ++p) {
    const std::string& file = preferred_files[p];
    const auto found = first_index_by_file.find(file);
    // The index check covers a file that is listed twice, whose row must not be repeated.
    if (found == first_index_by_file.end() || used_indices.count(found->second) != 0) continue;
    const SearchResult& row = results[found->second];
    // Scores are rewritten to fall strictly along the new order. If the first row has 0.7, the
    // next two get 0.699999 and 0.699998, whatever they scored before.
    const double score = previous_score ? *previous_score - 1e-06 : row.score;
    prefix.push_back(models::copy_search_result(row, [&](SearchResult& r) {
      r.file_path = file;
      r.score = score;
    }));
    used_indices.insert(found->second);
    previous_score = score;
  }
  if (prefix.empty()) return results;
  prefix.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (used_indices.count(i) == 0) prefix.push_back(results[i]);
  }
  return prefix;
}

namespace detail {

// Returns documents in page order. A file's first document is its own page row, followed by its
// other chunks from the highest lexical score down.
std::vector<std::pair<std::string, std::vector<std::string>>> code_page_evidence_docs(
    const std::vector<std::string>& page_files, const std::map<std::string, SearchResult>& first_result_by_file,
    const std::vector<CandidateChunk>& all_candidates, const std::optional<fs::path>& query_root,
    std::int64_t docs_per_file) {
  // The pointers refer into all_candidates, which has to stay unchanged while they are in use.
  std::map<std::string, std::vector<const CandidateChunk*>> chunks_by_file;
  for (const CandidateChunk& chunk : all_candidates) {
    std::string key = display_key(chunk.file_path, query_root);
    if (first_result_by_file.count(key) == 0) continue;
    chunks_by_file[std::move(key)].push_back(&chunk);
  }
  // The page row counts towards the cap: a value of 3 allows the row and two chunks, and 0 or less
  // still allows the row.
  const auto cap = static_cast<std::size_t>(std::max<std::int64_t>(1, docs_per_file));
  std::vector<std::pair<std::string, std::vector<std::string>>> docs_by_file;
  for (const std::string& file : page_files) {
    const auto found = first_result_by_file.find(file);
    // Each page file must have a first row under the same key; a mismatch stops the call instead
    // of leaving the file without documents.
    if (found == first_result_by_file.end()) throw rt::KeyError("'" + file + "'");
    const SearchResult& row = found->second;
    std::vector<std::string> docs{models::format_rerank_content(row)};
    std::vector<const CandidateChunk*> chunks;
    if (const auto listed = chunks_by_file.find(file); listed != chunks_by_file.end()) chunks = listed->second;
    std::stable_sort(chunks.begin(), chunks.end(), [](const CandidateChunk* a, const CandidateChunk* b) {
      return a->lexical_score > b->lexical_score;
    });
    for (const CandidateChunk* chunk : chunks) {
      if (docs.size() >= cap) break;
      // A chunk with the same line range as the row would repeat it and use up a place under the
      // cap.
      if (chunk->start_line == row.start_line && chunk->end_line == row.end_line) continue;
      docs.push_back(models::format_rerank_content(shared::to_result(*chunk, 0.0)));
    }
    docs_by_file.emplace_back(file, std::move(docs));
  }
  return docs_by_file;
}

}  // namespace detail

}  // namespace kavri::local_search::code_rescue
