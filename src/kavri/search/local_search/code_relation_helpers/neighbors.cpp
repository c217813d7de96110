// Rescue hits that the page's own files lead to without any import: the source
// counterparts of its support files and the same-directory neighbours of its source
// files that carry the query's terms.
#include <algorithm>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/search/local_search/paths.h"

namespace kavri::local_search::code_relation_helpers {

namespace fs = std::filesystem;

namespace {

// The share of priority that a seed loses by its rank: 0 for the first, and 0.5 for the seed at
// rank CODE_FILE_RESCUE_PROTECTED when that is at least 1. The bound of 1 keeps the divisor from
// being 0.
double seed_rank_discount(std::int64_t rank) {
  return static_cast<double>(rank) / static_cast<double>(std::max<std::int64_t>(1, 2 * CODE_FILE_RESCUE_PROTECTED));
}

// True when a file already has a place that rules out a rescue. Without a tail set, every present
// file counts. With one, a present file that is also in the tail does not count, so it may still
// be raised by a hit.
bool offered_on_page(const std::string& display, const std::set<std::string>& present_files,
                     const std::optional<std::set<std::string>>& tail_present_files) {
  return present_files.count(display) != 0 && (!tail_present_files || tail_present_files->count(display) == 0);
}

}  // namespace

// Looks at the support files among the first CODE_FILE_RESCUE_PROTECTED distinct results and
// offers their source counterparts. Hits stay in seed order and, for one seed, in the order of its
// counterpart list. No sort is needed, because the priority falls as the rank grows.
std::vector<CodeFileRescueHit> code_support_counterpart_hits(
    const std::vector<SearchResult>& results, const std::optional<fs::path>& query_root,
    const std::set<std::string>& present_files, const std::optional<std::set<std::string>>& tail_present_files,
    const std::optional<std::string>& file_type) {
  if (!query_root || !code_paths::is_rescuable_code_file_type(file_type)) return {};
  std::vector<CodeFileRescueHit> hits;
  std::set<std::string> offered;
  const auto seeds = unique_result_entries(results);
  for (std::size_t i = 0; i < seeds.size() && i < static_cast<std::size_t>(CODE_FILE_RESCUE_PROTECTED); ++i) {
    const auto& [rank, seed] = seeds[i];
    if (!code_paths::is_code_support_path(seed.file_path)) continue;
    for (const fs::path& counterpart : code_support_counterpart_paths(seed.file_path, *query_root, file_type)) {
      const std::optional<std::string> display = paths::display_path_from_abs(counterpart, *query_root);
      if (!display || offered.count(*display) != 0) continue;
      if (offered_on_page(*display, present_files, tail_present_files)) continue;
      // Depends on the rank alone, so all counterparts of one seed share the same priority, and
      // the first seed's get 1.0.
      const double priority = 1.0 - seed_rank_discount(rank);
      std::optional<SearchResult> row = code_paths::result_from_code_file(counterpart, *display, priority);
      if (!row) continue;
      // Entered after the row was built, so a counterpart that gave no row is not marked as
      // offered.
      offered.insert(*display);
      hits.push_back(CodeFileRescueHit{std::move(*row), priority, "counterpart"});
    }
  }
  return hits;
}

// Lists the directory of each seed source file and keeps the siblings whose evidence holds enough
// of the query terms. Without query terms there is nothing to match, so the result is empty.
std::vector<CodeFileRescueHit> code_neighbor_source_hits(
    const std::vector<SearchResult>& results, const std::optional<fs::path>& query_root,
    const std::set<std::string>& present_files, const std::vector<std::string>& query_terms,
    const std::optional<std::set<std::string>>& tail_present_files, const std::optional<std::string>& file_type) {
  if (!query_root || query_terms.empty() || !code_paths::is_rescuable_code_file_type(file_type)) return {};
  std::optional<std::set<std::string>> tail = tail_present_files;
  // An absent tail becomes an empty one, under which every present file counts as offered.
  if (!tail) tail.emplace();
  std::vector<CodeFileRescueHit> hits;
  std::set<std::string> seen_files;
  std::set<std::string> seen_dirs;
  const auto seeds = unique_result_entries(results);
  for (std::size_t i = 0; i < seeds.size() && i < CODE_FILE_RESCUE_SEED_WINDOW; ++i) {
    const auto& [seed_idx, seed] = seeds[i];
    if (!code_paths::is_rescuable_code_source_path(seed.file_path)) continue;
    const std::optional<fs::path> source_abs = paths::resolve_match_file(seed.file_path, *query_root);
    if (!source_abs) continue;
    const fs::path parent = source_abs->parent_path();
    // A directory is listed once, for its best-ranked seed; later seeds in it are skipped. The
    // discount and the seed path of its hits therefore come from that first seed.
    if (!seen_dirs.insert(parent.generic_string()).second) continue;

    std::vector<fs::path> files;
    std::error_code error;
    fs::directory_iterator it(parent, error);
    if (error) continue;
    bool listed = true;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
      if (error) {
        listed = false;
        break;
      }
      // A separate error code, so that an entry whose kind can't be read is passed over without
      // ending the listing.
      std::error_code kind_error;
      if (fs::is_regular_file(it->path(), kind_error)) files.push_back(it->path());
    }
    // A directory with too many regular files is skipped whole instead of being cut short, which
    // bounds how many files are examined for evidence. Subdirectories don't count towards the
    // limit.
    if (!listed || files.size() > CODE_FILE_RESCUE_NEIGHBOR_MAX_DIR_ENTRIES) continue;
    // Directory iteration has no defined order, so sorting by name makes the walk repeatable.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });

    for (const fs::path& child : files) {
      const std::optional<std::string> display = paths::display_path_from_abs(child, *query_root);
      if (!display || *display == seed.file_path || seen_files.count(*display) != 0) continue;
      if (offered_on_page(*display, present_files, tail)) continue;
      // These path tests come before the evidence step, so files of the wrong kind are dropped
      // without that work.
      if (!code_paths::is_rescuable_code_source_path(*display) || !code_paths::path_matches_file_type(*display, file_type)) {
        continue;
      }
      const types::CodeFileRescueEvidence evidence = code_neighbor_file_evidence(child, *display, query_terms);
      if (evidence.matches < CODE_FILE_RESCUE_NEIGHBOR_MIN_MATCHES) continue;
      std::optional<SearchResult> row = code_paths::result_from_code_file(child, *display, evidence.coverage);
      if (!row) continue;
      // The coverage also goes into the row's text-search score, so the row carries the same
      // figure there as the one it was built with.
      row->fts_score = evidence.coverage;
      // Three matches with a coverage of 0.5 from the first seed give 3 + 0.5 - 0 = 3.5. For seeds
      // within the window, the number of matches is the main term.
      const double priority =
          static_cast<double>(evidence.matches) + evidence.coverage - seed_rank_discount(seed_idx);
      seen_files.insert(*display);
      hits.push_back(CodeFileRescueHit{std::move(*row), priority, "neighbor", seed.file_path});
    }
  }
  // Hits were gathered directory by directory, so they are sorted across directories here, with
  // the path settling equal priorities.
  std::stable_sort(hits.begin(), hits.end(), [](const CodeFileRescueHit& a, const CodeFileRescueHit& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.result.file_path < b.result.file_path;
  });
  return hits;
}

}  // namespace kavri::local_search::code_relation_helpers
