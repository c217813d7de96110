// Rescue evidence: how densely a file holds the query terms in one region, and the
// role (implementation, surface, metadata) its name and text give it.
#include <algorithm>
#include <map>
#include <set>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/search/local_search/code_rescue/code_rescue.h"
#include "kavri/search/local_search/code_rescue/diversity.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/rt/text.h"
#include "kavri/scan/text_lines.h"

namespace kavri::local_search::code_rescue {

namespace fs = std::filesystem;

namespace {

// Lowercases the text and splits it into lines, keeping only the first
// CODE_FILE_RESCUE_WINDOW_MAX_LINES. A term must be lowercased too, or it cannot match these
// lines.
std::vector<std::string> window_lines(std::string_view text) {
  std::vector<std::string> lines = rt::text::splitlines(rt::text::lower(text));
  if (lines.size() > CODE_FILE_RESCUE_WINDOW_MAX_LINES) lines.resize(CODE_FILE_RESCUE_WINDOW_MAX_LINES);
  return lines;
}

// Division rounding toward minus infinity for a positive b; plain C++ division truncates toward
// zero. For a = -3 and b = 2 this gives -((3 + 1) / 2) = -2, where -3 / 2 gives -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Returns nullopt when the file yields no lines, which is not the same as 0: the caller falls back
// to the row's own text only on nullopt, while 0 stands as a measured result.
std::optional<std::int64_t> file_best_window_term_count(const fs::path& file_abs,
                                                        const std::vector<std::string>& terms) {
  const std::optional<std::vector<std::string>> lines =
      text_lines::read_source_lines(file_abs, code_relation_helpers::CODE_FILE_RESCUE_RELATION_MAX_BYTES);
  if (!lines) return std::nullopt;
  return best_window_term_count(window_lines(rt::text::join("\n", *lines)), terms);
}

}  // namespace

// Rebuilds each window as text and searches it for each term. A term listed twice counts twice,
// and the scan stops early once a window matches the whole list.
std::int64_t best_window_term_count_direct(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& terms) {
  std::int64_t best = 0;
  // The bound of at least 1 lets an empty file enter the loop once, where the empty window ends it
  // with a count of 0.
  const std::size_t bound = std::max<std::size_t>(1, lines.size());
  for (std::size_t start = 0; start < bound; start += CODE_FILE_RESCUE_WINDOW_STRIDE) {
    std::string window;
    const std::size_t stop = std::min(lines.size(), start + CODE_FILE_RESCUE_WINDOW_LINES);
    for (std::size_t i = start; i < stop; ++i) {
      if (i > start) window += '\n';
      window += lines[i];
    }
    if (window.empty()) break;
    std::int64_t matched = 0;
    for (const std::string& term : terms) {
      if (window.find(term) != std::string::npos) ++matched;
    }
    best = std::max(best, matched);
    if (best >= static_cast<std::int64_t>(terms.size())) break;
  }
  return best;
}

// Gives the count of the direct scan without building each window: every distinct term is searched
// once through the joined lines, and each row it hits is credited to the windows that cover that
// row.
std::int64_t best_window_term_count(const std::vector<std::string>& lines, const std::vector<std::string>& terms) {
  // An entry that is not one whole line could span the LF between two window lines;
  // only the direct scan sees such a match.
  for (const std::string& term : terms) {
    const std::vector<std::string> parts = rt::text::splitlines(term);
    if (parts.size() != 1 || parts.front() != term) return best_window_term_count_direct(lines, terms);
  }
  std::string body;
  // starts[i] is the offset in body where line i begins; it stays sorted, which the binary search
  // below relies on.
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      body += '\n';
      starts.push_back(body.size());
    }
    body += lines[i];
  }
  // Duplicates are searched once but weighted by how often they occur, as in the direct scan. For
  // the terms a, b, a, a window holding only a scores 2.
  std::map<std::string, std::int64_t> multiplicity;
  std::vector<std::string> distinct;
  for (const std::string& term : terms) {
    if (multiplicity[term]++ == 0) distinct.push_back(term);
  }
  const std::int64_t stride = static_cast<std::int64_t>(CODE_FILE_RESCUE_WINDOW_STRIDE);
  const std::int64_t size = static_cast<std::int64_t>(CODE_FILE_RESCUE_WINDOW_LINES);
  const std::int64_t last_row = static_cast<std::int64_t>(starts.size()) - 1;
  std::map<std::int64_t, std::int64_t> counts;
  for (const std::string& term : distinct) {
    // A set, because a term found on several rows of one window must count only once for that
    // window.
    std::set<std::int64_t> windows;
    std::size_t at = body.find(term);
    while (at != std::string::npos) {
      // The row is the last line start at or before the match. With starts 0, 4, 9 and a match at
      // 5, upper_bound lands on index 2, so the row is 1.
      const std::int64_t row =
          static_cast<std::int64_t>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1;
      // The first window is (row - size + 1) / stride rounded up, and the last is the one starting
      // at or before the row. If stride were 20 and size 40, row 50 would give 11 / 20 rounded up
      // to 1 and 50 / 20 = 2, so windows 1 (rows 20 to 59) and 2 (rows 40 to 79).
      const std::int64_t first = std::max<std::int64_t>(0, -floor_div(-(row - size + 1), stride));
      for (std::int64_t w = first; w <= row / stride; ++w) windows.insert(w);
      if (row == last_row) break;
      // Further matches on the same row would add the same windows, so the search resumes at the
      // next line.
      at = body.find(term, starts[static_cast<std::size_t>(row + 1)]);
    }
    for (std::int64_t w : windows) counts[w] += multiplicity[term];
  }
  std::int64_t best = 0;
  for (const auto& [window, count] : counts) best = std::max(best, count);
  return best;
}

std::int64_t code_file_rescue_best_window_evidence(const CodeFileRescueHit& hit,
                                                   const std::vector<std::string>& query_terms,
                                                   const std::optional<fs::path>& query_root,
                                                   WindowEvidenceCache& cache) {
  const std::string& file_path = hit.result.file_path;
  // The cache is keyed by file path alone, so one cache must serve only one set of query terms.
  if (auto cached = cache.find(file_path); cached != cache.end()) return cached->second;
  std::vector<std::string> terms;
  terms.reserve(query_terms.size());
  for (const std::string& term : query_terms) terms.push_back(rt::text::lower(term));

  std::optional<std::int64_t> value;
  if (query_root) {
    if (std::optional<fs::path> file_abs = paths::resolve_match_file(file_path, *query_root)) {
      std::string key = file_abs->generic_string();
      // The separator keeps different term lists apart: "ab", "c" and "a", "bc" would otherwise
      // build the same key.
      for (const std::string& term : terms) key += '\x1f' + term;
      value = code_paths::code_rescue_memoized<std::optional<std::int64_t>>(
          "file_window_evidence", key, [&] { return file_best_window_term_count(*file_abs, terms); });
    }
  }
  // Reached without a query root, or when the file cannot be resolved or read. The hit's title,
  // header and body then stand in for the file.
  if (!value) {
    std::vector<std::string> parts;
    const SearchResult& row = hit.result;
    if (row.title && !row.title->empty()) parts.push_back(*row.title);
    if (row.header && !row.header->empty()) parts.push_back(*row.header);
    const std::string& body = row.display_content && !row.display_content->empty() ? *row.display_content : row.content;
    if (!body.empty()) parts.push_back(body);
    value = best_window_term_count(window_lines(rt::text::join("\n", parts)), terms);
  }
  cache[file_path] = *value;
  return *value;
}

// Only names listed in one of the two tables have their text inspected; any other name is an
// implementation file without a read. The first answer for a path is cached, so a later call's
// fallback text has no effect on it.
std::string cached_code_file_role(const std::string& display_path, const std::optional<fs::path>& query_root,
                                  FileRoleCache& cache, const std::optional<std::string>& fallback_text) {
  if (auto cached = cache.find(display_path); cached != cache.end()) return cached->second;
  const std::size_t slash = display_path.rfind('/');
  const std::string name = slash == std::string::npos ? display_path : display_path.substr(slash + 1);
  auto listed = [&](const auto& table) { return std::find(table.begin(), table.end(), name) != table.end(); };
  std::string role = "implementation";
  if (listed(code_relation_helpers::CODE_METADATA_FILE_NAMES) ||
      listed(code_relation_helpers::CODE_RELATION_PACKAGE_SURFACES)) {
    std::optional<std::string> text;
    if (query_root) {
      if (std::optional<fs::path> file_abs = paths::resolve_match_file(display_path, *query_root)) {
        text = code_relation_helpers::read_code_relation_text(*file_abs);
      }
    }
    if (!text) text = fallback_text;
    role = code_relation_helpers::code_file_role(display_path, text);
  }
  cache.emplace(display_path, role);
  return role;
}

}  // namespace kavri::local_search::code_rescue
