// Rescue evidence: how densely a file holds the query terms in one region, and the
// role (implementation, surface, metadata) its name and text give it.
#include <algorithm>

#include "kavri/local_search/code_paths.h"
#include "kavri/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/local_search/code_rescue/code_rescue.h"
#include "kavri/local_search/paths.h"
#include "kavri/rt/text.h"
#include "kavri/text_lines.h"

namespace kavri::local_search::code_rescue {

namespace fs = std::filesystem;

namespace {

// Lower-cases the text because the later term search is case-sensitive and its terms arrive in
// lower case. Lines past the maximum are cut off, which bounds the work on a long file but also
// means that terms found only there never count.
std::vector<std::string> window_lines(std::string_view text) {
  std::vector<std::string> lines = rt::text::splitlines(rt::text::lower(text));
  if (lines.size() > CODE_FILE_RESCUE_WINDOW_MAX_LINES) lines.resize(CODE_FILE_RESCUE_WINDOW_MAX_LINES);
  return lines;
}

// An absent result means the file could not be read and is different from 0, which means it was
// read and no term was found. The caller falls back to the hit's own text only in the first case.
std::optional<std::int64_t> file_best_window_term_count(const fs::path& file_abs,
                                                        const std::vector<std::string>& terms) {
  const std::optional<std::vector<std::string>> lines =
      text_lines::read_source_lines(file_abs, code_relation_helpers::CODE_FILE_RESCUE_RELATION_MAX_BYTES);
  if (!lines) return std::nullopt;
  return best_window_term_count(window_lines(rt::text::join("\n", *lines)), terms);
}

}  // namespace

// Slides a window over the lines and returns the highest number of terms found together in one
// window. A term counts once per window however often it occurs, and it matches as a substring, so
// "log" is found in "catalog". A term listed twice counts twice, and an empty term always matches.
std::int64_t best_window_term_count(const std::vector<std::string>& lines, const std::vector<std::string>& terms) {
  std::int64_t best = 0;
  const std::size_t bound = std::max<std::size_t>(1, lines.size());
  for (std::size_t start = 0; start < bound; start += CODE_FILE_RESCUE_WINDOW_STRIDE) {
    std::string window;
    const std::size_t stop = std::min(lines.size(), start + CODE_FILE_RESCUE_WINDOW_LINES);
    for (std::size_t i = start; i < stop; ++i) {
      if (i > start) window += '\n';
      window += lines[i];
    }
    // Joined blank lines still contain newlines, so a blank stretch in the middle does not stop
    // the scan. Only an empty list or a window of one empty line does.
    if (window.empty()) break;
    std::int64_t matched = 0;
    for (const std::string& term : terms) {
      if (window.find(term) != std::string::npos) ++matched;
    }
    best = std::max(best, matched);
  }
  return best;
}

// The cache is keyed by file path alone, so one cache must serve only one set of query terms and
// one root. The fallback value is stored there too, so the first hit of an unreadable file decides
// the count for its later hits.
std::int64_t code_file_rescue_best_window_evidence(const CodeFileRescueHit& hit,
                                                   const std::vector<std::string>& query_terms,
                                                   const std::optional<fs::path>& query_root,
                                                   WindowEvidenceCache& cache) {
  const std::string& file_path = hit.result.file_path;
  if (auto cached = cache.find(file_path); cached != cache.end()) return cached->second;
  std::vector<std::string> terms;
  terms.reserve(query_terms.size());
  for (const std::string& term : query_terms) terms.push_back(rt::text::lower(term));

  std::optional<std::int64_t> value;
  if (query_root) {
    if (std::optional<fs::path> file_abs = paths::resolve_match_file(file_path, *query_root)) {
      std::string key = file_abs->generic_string();
      // The memo outlives the terms of one call, so they are part of its key. The separator keeps
      // {"ab", "c"} and {"a", "bc"} apart, which would otherwise both add "abc".
      for (const std::string& term : terms) key += '\x1f' + term;
      value = code_paths::code_rescue_memoized<std::optional<std::int64_t>>(
          "file_window_evidence", key, [&] { return file_best_window_term_count(*file_abs, terms); });
    }
  }
  // Reached without a root, for a path that does not resolve or for an unreadable file. The row's
  // title, header and body then stand in for the file, with the display content preferred over the
  // raw content.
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

// Only names in the metadata or package surface tables need their text to decide the role. Every
// other name is "implementation" without any file access.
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
    // The fallback text is used only when the file itself gave none. Because the role is then
    // cached by path, a later call with a different fallback text still gets the first answer.
    if (!text) text = fallback_text;
    role = code_relation_helpers::code_file_role(display_path, text);
  }
  cache.emplace(display_path, role);
  return role;
}

}  // namespace kavri::local_search::code_rescue
