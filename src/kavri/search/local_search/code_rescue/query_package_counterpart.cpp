// Query-named package counterpart promotion: when a query names sibling packages
// (tcp and udp transports, one backend beside another), the file of the same name
// under the named sibling, or the base.py beside a named package's file, is lifted
// into the top-10 band in place of a weaker file there.
#include <algorithm>
#include <tuple>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/search/local_search/code_rescue/code_rescue.h"
#include "kavri/search/local_search/paths.h"

namespace kavri::local_search::code_rescue {

namespace fs = std::filesystem;
using page::Placement;
using page::PlacementKind;
using types::CodeFileRescueEvidence;

namespace {

// A seated file goes this far above the score of the row it displaces, and stays at least this far
// below the row before it.
constexpr double SCORE_STEP = 1e-06;
// The unique rank of a file not among the scanned ones, and the source-named rank
// of a source whose directory the query does not name.
constexpr std::int64_t UNRANKED = CODE_QUERY_PACKAGE_COUNTERPART_MAX_TARGET_RANK + 1;
// Named sources carry ranks 1 to CODE_QUERY_PACKAGE_COUNTERPART_SCAN, so one past the scan sorts
// behind each of them.
constexpr std::int64_t SOURCE_UNNAMED_RANK = CODE_QUERY_PACKAGE_COUNTERPART_SCAN + 1;

// Fills in every key up front, so an early return only has to overwrite the reason and readers
// find the same set of keys whether or not the pass fired.
nlohmann::ordered_json default_diag() {
  nlohmann::ordered_json diag = nlohmann::ordered_json::object();
  diag["enabled"] = true;
  diag["fired"] = false;
  diag["reason"] = "not_attempted";
  for (const char* key : {"promoted_files", "inserted_files", "source_files", "displaced_files", "target_evidence",
                          "victim_evidence"}) {
    diag[key] = nlohmann::ordered_json::array();
  }
  return diag;
}

// Works on the text alone: a path without a slash is its own name, and a path that ends in a slash
// has an empty one.
std::string name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A file with no directory gives an empty string, which gather_candidates then reads as a source
// whose directory is not named.
std::string parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// Cuts at the last dot only, so "a.tar.gz" gives "a.tar". A leading dot or a trailing one starts
// no suffix, and the whole name comes back.
std::string stem_of(std::string_view path) {
  const std::string name = name_of(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 >= name.size()) return name;
  return name.substr(0, dot);
}

bool listed(const auto& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

// The error_code overload turns a failed lookup into false instead of an exception, so an
// unreadable path is just skipped.
bool regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Sort fields first, in order, then what the placement needs.
struct Candidate {
  // Smaller sorts first in every field. This one is 1 only for a sibling file outside the ranking,
  // so files already ranked are tried before new siblings. The structure is filled by position, so
  // a change to the field order must be matched in add_companions and add_siblings.
  std::int64_t insert_sort = 0;
  // It is -1 when the query names the candidate's own directory, otherwise 0.
  std::int64_t candidate_parent_sort = 0;
  // It is -1 when the query names the source's directory, otherwise 0.
  std::int64_t source_parent_sort = 0;
  std::int64_t source_named_rank_sort = 0;
  std::int64_t rank_sort = 0;
  std::int64_t source_sort = 0;
  // The match count is negated so that more matches sort first.
  std::int64_t evidence_sort = 0;
  std::string target_file;
  std::string source_file;
  fs::path target_abs;
  CodeFileRescueEvidence target_evidence;

  // The tuple holds references into the candidate, so it may only be compared while the candidate
  // is alive. The paths near the end make the order independent of how candidates were gathered.
  auto key() const {
    return std::tie(insert_sort, candidate_parent_sort, source_parent_sort, source_named_rank_sort, rank_sort,
                    source_sort, evidence_sort, target_file, source_file, target_abs, target_evidence.matches,
                    target_evidence.coverage);
  }
};

// The smallest key marks the file to give up first: support paths before others, then files the
// query does not name, then fewer matches, then the better rank. Two unnamed ordinary files with
// one match each at ranks 7 and 9 compare as (1, 0, 1, 7) and (1, 0, 1, 9), so rank 7 goes.
struct VictimOption {
  std::int64_t support_sort = 0;
  std::int64_t path_sort = 0;
  std::int64_t matches = 0;
  std::int64_t rank = 0;
  std::string file;
  CodeFileRescueEvidence evidence;

  auto key() const { return std::tie(support_sort, path_sort, matches, rank, file, evidence.coverage); }
};

// One call's inputs and the placements made so far.
struct Pass {
  // Apart from placements, the fields are views and references to the caller's values, so a Pass
  // must not outlive the call that builds it.
  std::string_view query;
  const fs::path& query_root;
  const std::optional<std::string>& file_type;
  const std::vector<std::string>& query_terms;
  std::vector<Placement> placements;

  // Keeps a file seated in an earlier round from becoming a candidate again in a later one.
  bool placed(const std::string& file) const {
    return std::any_of(placements.begin(), placements.end(), [&](const Placement& p) { return p.file_path == file; });
  }
  bool blocked(std::string_view file) const { return counterpart_blocked_dir_unmentioned(query, file); }
  // Shared path tests of every candidate: not yet placed, a source file the filter
  // admits, outside unnamed demo and dependency trees.
  bool admissible(const std::string& file) const {
    return !placed(file) && code_paths::is_rescuable_code_source_path(file) &&
           code_paths::path_matches_file_type(file, file_type) && !blocked(file);
  }
  CodeFileRescueEvidence evidence(const fs::path& file_abs, const std::string& display) const {
    return code_relation_helpers::code_neighbor_file_evidence(file_abs, display, query_terms);
  }
  // The second flag of path_specific_query_mentions ignores the top-level directory, so
  // "udp/conn.py" gets 0 here even when the query says udp.
  std::int64_t candidate_parent_sort(const std::string& file) const {
    return path_specific_query_mentions(query, file).second ? -1 : 0;
  }
};

// A snapshot of the working rows for one round. The indices point at rows and the ranks count
// distinct files from 1, so both go stale as soon as a placement changes the rows.
struct Ranking {
  std::map<std::string, std::size_t> first_index_by_file;
  std::vector<std::string> unique_files;
  std::map<std::string, std::int64_t> unique_rank_by_file;

  std::int64_t rank_of(const std::string& file) const {
    const auto found = unique_rank_by_file.find(file);
    return found == unique_rank_by_file.end() ? UNRANKED : found->second;
  }
};

// Gathers companion files from the source's own directory, first from the ranking and then from
// disk, and turns those with enough query evidence into candidates. The caller runs it only when
// the query names that directory.
void add_companions(const Pass& pass, const Ranking& ranking, const std::string& source_file, std::int64_t source_rank,
                    const fs::path& source_abs, std::vector<Candidate>& candidates) {
  const std::string source_dir = parent_of(source_file);
  std::vector<std::pair<std::string, std::optional<fs::path>>> companion_paths;
  std::set<std::string> seen;
  // Starts at the first rank behind the band, since a file inside it needs no lift.
  for (std::size_t i = CODE_RANK10_SOURCE_PROMOTION_TARGET_RANK - 1; i < ranking.unique_files.size(); ++i) {
    const std::string& file = ranking.unique_files[i];
    if (parent_of(file) == source_dir && listed(CODE_QUERY_PACKAGE_COMPANION_FILES, name_of(file)) &&
        seen.insert(file).second) {
      // No absolute path is known yet for a ranked file; it is resolved further down, once the
      // cheaper path tests have passed.
      companion_paths.emplace_back(file, std::nullopt);
    }
  }
  for (std::string_view name : CODE_QUERY_PACKAGE_COMPANION_FILES) {
    const std::optional<fs::path> child = code_paths::exact_child(source_abs.parent_path(), name);
    if (!child || !regular_file(*child)) continue;
    const std::optional<std::string> display = paths::display_path_from_abs(*child, pass.query_root);
    // A file already taken from the ranking is not added a second time from disk.
    if (!display || display->empty() || !seen.insert(*display).second) continue;
    companion_paths.emplace_back(*display, child);
  }

  for (const auto& [path, gathered_abs] : companion_paths) {
    if (path == source_file || !pass.admissible(path)) continue;
    // The disk lookup matched on the absolute path, but the display path may have another
    // directory or name, so both are tested again on the form that will be shown.
    if (parent_of(path) != source_dir || !listed(CODE_QUERY_PACKAGE_COMPANION_FILES, name_of(path))) continue;
    const std::optional<fs::path> resolved = gathered_abs ? gathered_abs : paths::resolve_match_file(path, pass.query_root);
    if (!resolved) continue;
    const std::int64_t existing_rank = ranking.rank_of(path);
    // The disk lookup can also find a file already in or above the band, which the ranking loop
    // above does not visit.
    if (existing_rank <= static_cast<std::int64_t>(CODE_RANK10_SOURCE_PROMOTION_TARGET_RANK) - 1) continue;
    const CodeFileRescueEvidence evidence = pass.evidence(*resolved, path);
    if (evidence.matches < CODE_TOP10_SOURCE_SWAP_MIN_MATCHES) continue;
    // The first field is 0 even for a companion found only on disk, so it is not held back the way
    // a new sibling is. The -1 is fixed because the source's directory is known to be named.
    candidates.push_back(Candidate{0, pass.candidate_parent_sort(path), -1, source_rank, existing_rank, source_rank,
                                   -evidence.matches, path, source_file, *resolved, evidence});
  }
}

// Looks one level up for directories beside the source's own and takes the file with the same name
// from each. For a source "net/tcp/conn.py" it lists "net" and tries "net/udp/conn.py". Either the
// source's directory or the sibling must be named by the query.
void add_siblings(const Pass& pass, const Ranking& ranking, const std::string& source_file, std::int64_t source_rank,
                  const fs::path& source_abs, bool source_parent_named, std::vector<Candidate>& candidates) {
  const fs::path source_parent_abs = source_abs.parent_path();
  const fs::path container_abs = source_parent_abs.parent_path();
  std::error_code error;
  // At the filesystem root a directory is its own parent, so there are no siblings to walk.
  if (container_abs == source_parent_abs || !fs::is_directory(container_abs, error)) return;
  const std::optional<code_paths::DirEntries> entries = code_paths::dir_entries(container_abs);
  if (!entries) return;
  // The listing is keyed by name, so the walk is in code-point order.
  std::vector<fs::path> sibling_dirs;
  for (const auto& [name, is_file] : *entries) {
    if (is_file || name == source_parent_abs.filename().string()) continue;
    const fs::path entry = container_abs / name;
    // An entry that is not a file need not be a directory, so the type is checked before the walk
    // relies on it.
    if (fs::is_directory(entry, error)) sibling_dirs.push_back(entry);
  }

  const std::string source_name = source_abs.filename().string();
  const bool dense_stem = listed(CODE_TOP10_SOURCE_SWAP_DENSE_STEM_STOPWORDS, stem_of(source_file));
  for (const fs::path& sibling_dir : sibling_dirs) {
    const bool sibling_parent_named = query_mentions_path_component(pass.query, sibling_dir.filename().string());
    // A named source opens all its sibling directories, while an unnamed source opens only those
    // the query names.
    if (!sibling_parent_named && !source_parent_named) continue;
    const std::optional<fs::path> candidate_abs = code_paths::exact_child(sibling_dir, source_name);
    if (!candidate_abs || !regular_file(*candidate_abs)) continue;
    const std::optional<std::string> display = paths::display_path_from_abs(*candidate_abs, pass.query_root);
    if (!display || !pass.admissible(*display)) continue;
    const std::int64_t existing_rank = ranking.rank_of(*display);
    // A counterpart already in or above the band has nothing to gain.
    if (existing_rank <= static_cast<std::int64_t>(CODE_RANK10_SOURCE_PROMOTION_TARGET_RANK) - 1) continue;
    // A generic module name repeats in every package; only a named sibling makes a
    // new one worth seating.
    if (existing_rank == UNRANKED && dense_stem && !sibling_parent_named) continue;
    const CodeFileRescueEvidence evidence = pass.evidence(*candidate_abs, *display);
    if (evidence.matches < CODE_TOP10_SOURCE_SWAP_MIN_MATCHES) continue;
    // With a named source at rank 2 and a sibling at rank 14 with 3 matches, the fields after the
    // candidate's directory flag are -1, 2, 14, 2, -3. With an unnamed source the first two become
    // 0 and SOURCE_UNNAMED_RANK, so the source's true rank only counts later, as a tie-breaker.
    candidates.push_back(Candidate{existing_rank == UNRANKED ? 1 : 0, pass.candidate_parent_sort(*display),
                                   source_parent_named ? -1 : 0, source_parent_named ? source_rank : SOURCE_UNNAMED_RANK,
                                   existing_rank, source_rank, -evidence.matches, *display, source_file,
                                   *candidate_abs, evidence});
  }
}

// Treats each of the top scanned files as a possible source. The same target can be gathered from
// several sources; the copies stay in the list and the sort puts the best one first.
std::vector<Candidate> gather_candidates(const Pass& pass, const Ranking& ranking) {
  std::vector<Candidate> candidates;
  const std::size_t scan = std::min(CODE_QUERY_PACKAGE_COUNTERPART_SCAN, ranking.unique_files.size());
  for (std::size_t i = 0; i < scan; ++i) {
    const std::string& source_file = ranking.unique_files[i];
    const auto source_rank = static_cast<std::int64_t>(i + 1);
    if (!code_paths::is_rescuable_code_source_path(source_file) || pass.blocked(source_file)) continue;
    const std::optional<fs::path> source_abs = paths::resolve_match_file(source_file, pass.query_root);
    // Package marker files share one name across Python packages, so a match on that name would
    // say nothing about a counterpart.
    if (!source_abs || name_of(source_file) == "__init__.py") continue;
    const std::string source_dir_name = name_of(parent_of(source_file));
    // This test does count a top-level directory as named, unlike path_specific_query_mentions.
    const bool source_parent_named =
        !source_dir_name.empty() && query_mentions_path_component(pass.query, source_dir_name);
    if (source_parent_named) add_companions(pass, ranking, source_file, source_rank, *source_abs, candidates);
    add_siblings(pass, ranking, source_file, source_rank, *source_abs, source_parent_named, candidates);
  }
  return candidates;
}

// A file that cannot be resolved on disk gets default evidence instead of ending the pass.
CodeFileRescueEvidence file_evidence(const Pass& pass, const std::string& file) {
  const std::optional<fs::path> file_abs = paths::resolve_match_file(file, pass.query_root);
  if (!file_abs) return {};
  return pass.evidence(*file_abs, file);
}

// The weakest file of unique ranks 6 to 10 that the candidate may displace, or none.
std::optional<VictimOption> pick_victim(const Pass& pass, const Ranking& ranking, const Candidate& candidate,
                                        std::map<std::string, std::string>& shield_role_cache) {
  // The candidate is entered at rank 0 in a copy of the ranks, so the shield check sees it ahead
  // of every page file, and the shared ranking stays unchanged.
  std::map<std::string, std::int64_t> ranks = ranking.unique_rank_by_file;
  ranks[candidate.target_file] = 0;
  std::vector<VictimOption> options;
  const std::size_t last = std::min(CODE_RANK10_SOURCE_PROMOTION_TARGET_RANK - 1, ranking.unique_files.size());
  for (std::size_t i = CODE_TOP10_SOURCE_SWAP_VICTIM_MIN_RANK - 1; i < last; ++i) {
    const std::string& victim_file = ranking.unique_files[i];
    const auto victim_rank = static_cast<std::int64_t>(i + 1);
    if (victim_file == candidate.target_file) continue;
    if (surface_victim_shielded_by_implementation(victim_file, victim_rank, ranks, pass.query_root,
                                                  shield_role_cache)) {
      continue;
    }
    const CodeFileRescueEvidence evidence = file_evidence(pass, victim_file);
    const auto [stem_named, parent_named] = path_specific_query_mentions(pass.query, victim_file);
    const bool named = stem_named || parent_named;
    // A source file the query names gives way only to clearly stronger evidence. With 3 matches
    // and a margin of M it holds against a target of up to 3 + M matches and becomes an option
    // from 4 + M on.
    if (code_paths::is_rescuable_code_source_path(victim_file) && named &&
        evidence.matches + CODE_TOP10_SOURCE_SWAP_MATCH_MARGIN >= candidate.target_evidence.matches) {
      continue;
    }
    options.push_back(VictimOption{code_paths::is_code_support_path(victim_file) ? 0 : 1, named ? 1 : 0,
                                   evidence.matches, victim_rank, victim_file, evidence});
  }
  if (options.empty()) return std::nullopt;
  std::stable_sort(options.begin(), options.end(),
                   [](const VictimOption& a, const VictimOption& b) { return a.key() < b.key(); });
  return options.front();
}

// Rows that share a display key collapse into one rank, taken from the first of them, so several
// chunks of one file do not use up several ranks.
Ranking rank_unique_files(const std::vector<SearchResult>& working, const fs::path& query_root) {
  UniqueFileScan scan = scan_unique_files(working, CODE_QUERY_PACKAGE_COUNTERPART_MAX_TARGET_RANK,
                                          [&](const SearchResult& row) { return display_key(row.file_path, query_root); });
  Ranking ranking{std::move(scan.first_index_by_file), std::move(scan.unique_files), {}};
  for (std::size_t i = 0; i < ranking.unique_files.size(); ++i) {
    ranking.unique_rank_by_file.emplace(ranking.unique_files[i], static_cast<std::int64_t>(i + 1));
  }
  return ranking;
}

}  // namespace

// Each round ranks the distinct files afresh, gathers and sorts candidates, takes the first one
// that has a victim and seats it in the victim's row. Rounds end at the promotion limit or as soon
// as a step finds nothing to do. The input rows come back unchanged unless at least one placement
// was made.
StageOutcome apply_query_named_package_counterpart_promotion(const std::vector<SearchResult>& results,
                                                             std::string_view query,
                                                             const std::optional<fs::path>& query_root,
                                                             std::int64_t top_k,
                                                             const std::optional<std::string>& file_type) {
  // Starting from the input rows means every early return hands the page back as it came.
  StageOutcome outcome{results, default_diag(), {}};
  if (!query_root) {
    outcome.diag["reason"] = "no_query_root";
    return outcome;
  }
  if (top_k < static_cast<std::int64_t>(CODE_RANK10_SOURCE_PROMOTION_TARGET_RANK)) {
    outcome.diag["reason"] = "insufficient_results";
    return outcome;
  }
  if (!code_paths::is_rescuable_code_file_type(file_type)) {
    outcome.diag["reason"] = "non_code_file_type";
    return outcome;
  }
  const std::vector<std::string> query_terms = code_paths::code_file_rescue_query_terms(query);
  if (query_terms.empty()) {
    outcome.diag["reason"] = "no_query_terms";
    return outcome;
  }

  Pass pass{query, *query_root, file_type, query_terms, {}};
  std::vector<SearchResult> working = results;
  std::map<std::string, std::string> shield_role_cache;
  std::vector<std::string> source_files;
  std::vector<std::string> displaced_files;
  std::vector<std::int64_t> target_evidence_values;
  std::vector<std::int64_t> victim_evidence_values;

  for (std::size_t iteration = 0; iteration < CODE_QUERY_PACKAGE_COUNTERPART_MAX_PROMOTIONS; ++iteration) {
    // A placement moves rows and may add one, so indices and ranks from the round before cannot be
    // reused.
    const Ranking ranking = rank_unique_files(working, *query_root);
    if (ranking.unique_files.size() < CODE_RANK10_SOURCE_PROMOTION_TARGET_RANK) break;
    std::vector<Candidate> candidates = gather_candidates(pass, ranking);
    if (candidates.empty()) break;
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.key() < b.key(); });

    const Candidate* selected = nullptr;
    std::optional<VictimOption> victim;
    // A better candidate without a displaceable victim does not end the round; the next one is
    // tried.
    for (const Candidate& candidate : candidates) {
      victim = pick_victim(pass, ranking, candidate, shield_role_cache);
      if (victim) {
        // The pointer refers into candidates, which must not be changed for the rest of the round.
        selected = &candidate;
        break;
      }
    }
    if (selected == nullptr) break;

    const std::size_t victim_idx = ranking.first_index_by_file.at(victim->file);
    const SearchResult victim_row = working[victim_idx];
    double target_score = victim_row.score + SCORE_STEP;
    // With a victim at 0.5 below a row at 0.8 the score becomes 0.500001. If the row above is also
    // at 0.5, the cap gives 0.499999, which keeps the seated row below it.
    if (victim_idx != 0) target_score = std::min(target_score, working[victim_idx - 1].score - SCORE_STEP);
    const double coverage = selected->target_evidence.coverage;
    // The maximum lets file coverage raise the two part scores but not lower what the row already
    // had.
    auto seat = [&](SearchResult& r) {
      r.file_path = selected->target_file;
      r.score = target_score;
      r.fts_score = std::max(r.fts_score, coverage);
      r.source_score = std::max(r.source_score, coverage);
    };

    const auto on_page = ranking.first_index_by_file.find(selected->target_file);
    if (on_page != ranking.first_index_by_file.end()) {
      const std::size_t target_idx = on_page->second;
      const SearchResult target_row = working[target_idx];
      // The two rows trade places. Both were copied beforehand, because this write overwrites the
      // victim's slot while its content is still needed for the other one.
      working[victim_idx] = models::copy_search_result(target_row, seat);
      working[target_idx] = models::copy_search_result(victim_row, [&](SearchResult& r) {
        r.file_path = victim->file;
        // The victim takes the score that belonged to its new slot, so the exchange leaves that
        // position's score as it was.
        r.score = target_row.score;
      });
      pass.placements.push_back({selected->target_file, PlacementKind::PROMOTED});
    } else {
      std::optional<SearchResult> built =
          code_paths::result_from_code_file(selected->target_abs, selected->target_file, target_score);
      // A file that cannot be turned into a row ends the whole pass, but placements from earlier
      // rounds stand.
      if (!built) break;
      working[victim_idx] = models::copy_search_result(*built, seat);
      // The displaced row moves to the end instead of being dropped, so each insertion makes the
      // result one row longer.
      working.push_back(victim_row);
      pass.placements.push_back({selected->target_file, PlacementKind::INSERTED});
    }
    // These four lists grow together, so equal positions describe the same placement, in the order
    // the placements were made.
    source_files.push_back(selected->source_file);
    displaced_files.push_back(victim->file);
    target_evidence_values.push_back(selected->target_evidence.matches);
    victim_evidence_values.push_back(victim->matches);
  }

  if (pass.placements.empty()) {
    outcome.diag["reason"] = "no_counterpart_promoted";
    return outcome;
  }
  outcome.diag["fired"] = true;
  outcome.diag["reason"] = "promoted";
  // Both file lists are read from placements, so they must be filled before the move at the end
  // empties it.
  outcome.diag["promoted_files"] = page::placement_files(pass.placements, PlacementKind::PROMOTED);
  outcome.diag["inserted_files"] = page::placement_files(pass.placements, PlacementKind::INSERTED);
  outcome.diag["source_files"] = source_files;
  outcome.diag["displaced_files"] = displaced_files;
  outcome.diag["target_evidence"] = target_evidence_values;
  outcome.diag["victim_evidence"] = victim_evidence_values;
  outcome.rows = std::move(working);
  outcome.placements = std::move(pass.placements);
  return outcome;
}

}  // namespace kavri::local_search::code_rescue
