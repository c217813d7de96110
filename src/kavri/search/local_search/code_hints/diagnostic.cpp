// The diagnostic-code leg: files that hold a code such as auth.E003, found by one
// complete fixed-string scan of the search scope.
#include <algorithm>
#include <map>

#include "kavri/search/local_search/code_hints/code_hints.h"
#include "kavri/search/local_search/code_hints/scan_paths.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_hints {

namespace fs = std::filesystem;

const rt::re::Pattern& QUERY_DIAGNOSTIC_CODE_RE() {
  // The name part holds no dot, so core.auth.E003 yields auth.E003. One capital letter and at
  // least three digits must follow the dot: auth.e003 and auth.E03 do not match.
  static const rt::re::Pattern pattern = rt::re::compile("\\b[A-Za-z_][A-Za-z0-9_-]*\\.[A-Z]\\d{3,}\\b");
  return pattern;
}

std::vector<fs::path> query_code_diagnostic_hint_files(std::string_view query, const fs::path& query_root,
                                                       const std::optional<std::string>& file_type,
                                                       const std::set<std::string>& existing,
                                                       LocalAcquisitionScanner& scanner, std::int64_t timeout_sec) {
  if (timeout_sec <= 0) return {};
  // Codes keep the order of their first mention, since that order later decides whose files take
  // the slots; repeats are dropped so that one code is not counted twice.
  std::vector<std::string> codes;
  std::set<std::string> seen_codes;
  for (const rt::re::Match& match : QUERY_DIAGNOSTIC_CODE_RE().finditer(query)) {
    std::string code = *match.group();
    if (seen_codes.insert(code).second) codes.push_back(std::move(code));
  }
  if (codes.empty()) return {};

  acquisition_scan::AcquisitionMatchScan scan;
  try {
    acquisition_scan::SearchOptions options;
    options.timeout_sec = static_cast<double>(timeout_sec);
    options.regex = false;
    // The per-file limit is one above the total, 4097 against 4096, so a single file full of
    // matches reaches the total limit first.
    options.max_matches_per_file = QUERY_DIAGNOSTIC_HINT_MATCH_LIMIT + 1;
    options.context_lines = 0;
    options.max_match_events = QUERY_DIAGNOSTIC_HINT_MATCH_LIMIT;
    options.warn_on_match_event_limit = false;
    scan = scanner.search(codes, "code_hint_diagnostic", options);
  } catch (const rt::RuntimeError&) {
    return {};
  }
  // A scan that stopped early saw only a prefix of the tree: it can refute the
  // per-code cap but never confirm it.
  if (!scan.complete) return {};

  const fs::path query_root_abs = paths::resolve_nonstrict(query_root);
  std::vector<std::string> lowered_codes;
  lowered_codes.reserve(codes.size());
  for (const std::string& code : codes) lowered_codes.push_back(rt::text::lower(code));
  std::vector<std::vector<fs::path>> files_by_code(codes.size());
  std::set<std::pair<std::size_t, std::string>> seen_pairs;

  for (const fast_search::RgMatch& match : scan.matches) {
    // Line and codes are compared in lower case, and each line is tested against every code: one
    // that holds both auth.E003 and auth.E004 counts its file for both.
    const std::string content = rt::text::lower(match.content);
    std::vector<std::size_t> matched_codes;
    for (std::size_t i = 0; i < codes.size(); ++i) {
      if (content.find(lowered_codes[i]) != std::string::npos) matched_codes.push_back(i);
    }
    if (matched_codes.empty()) continue;
    const fs::path candidate = canonical_match_path(match.path, query_root_abs);
    const std::optional<std::string> display = paths::display_path_from_abs(candidate, query_root);
    if (!display) continue;
    // Filtering comes before counting, so files already taken, support files and files of another
    // type do not use up a code's cap.
    if (existing.count(*display) != 0 || code_paths::is_code_support_path(*display) ||
        !code_paths::is_rescuable_code_source_path(*display) ||
        !code_paths::path_matches_file_type(*display, file_type)) {
      continue;
    }
    for (const std::size_t code : matched_codes) {
      // The pair is the key, not the path alone: ten matches of one code in a file count once, yet
      // the same file can still count for a second code.
      if (!seen_pairs.emplace(code, *display).second) continue;
      files_by_code[code].push_back(candidate);
    }
  }

  std::vector<fs::path> resolved;
  std::set<std::string> seen_files;
  for (const std::vector<fs::path>& files : files_by_code) {
    // The cap works per code, in query order: a code found in five files is passed over whole, and
    // the next one, found in two, still gives both.
    if (files.empty() || files.size() > QUERY_DIAGNOSTIC_HINT_LIMIT) continue;
    for (const fs::path& file : files) {
      // A file listed under two codes takes one slot only.
      if (!seen_files.insert(file.generic_string()).second) continue;
      resolved.push_back(file);
      if (resolved.size() >= QUERY_DIAGNOSTIC_HINT_LIMIT) return resolved;
    }
  }
  return resolved;
}

}  // namespace kavri::local_search::code_hints
