// The annex discovery pool of the reorder: off-page implementation files that a
// query-named owner imports, that the earlier rescues found, that sit as barrels
// beside the page's leading files, or that those barrels lead to. Each must carry
// two precise query terms; the ten best (two per directory) form the pool and the
// rest the reject lane. Neither enters the page here: both are scored later and
// must win their seats by margin.
#include <algorithm>
#include <system_error>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/search/local_search/code_rescue/reorder.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_rescue::detail {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Only the part after the last slash is compared, exactly and with case, so "src/ui/index.ts" is a
// barrel while "src/ui/index.d.ts" and "src/ui/Index.ts" are not.
bool is_barrel_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::find(CODE_PAGE_EVIDENCE_ANNEX_BARREL_NAMES.begin(), CODE_PAGE_EVIDENCE_ANNEX_BARREL_NAMES.end(),
                   name) != CODE_PAGE_EVIDENCE_ANNEX_BARREL_NAMES.end();
}

// The error_code overload turns a missing or inaccessible path into false instead of an exception,
// so probing many directories cannot abort the pool.
bool regular_file_exists(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// The seed's own directory, then up to twelve of its subdirectories by name.
std::vector<fs::path> barrel_probe_dirs(const fs::path& directory) {
  // The seed's own directory goes in first, so every early return below still yields it.
  std::vector<fs::path> dirs{directory};
  std::vector<fs::path> children;
  std::error_code error;
  fs::directory_iterator it(directory, error);
  if (error) return dirs;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    std::error_code kind_error;
    if (it->is_directory(kind_error)) children.push_back(it->path());
  }
  // A failed increment also moves the iterator to the end, so only this check tells a broken
  // listing from a complete one. The partial list is dropped, because what it holds depends on the
  // order in which the file system listed its entries.
  if (error) return dirs;
  // Directory iteration has no defined order. Sorting before the cut makes the choice of
  // subdirectories repeatable from run to run.
  std::sort(children.begin(), children.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  if (children.size() > CODE_PAGE_EVIDENCE_ANNEX_MAX_SUBDIR_PROBES) {
    children.resize(CODE_PAGE_EVIDENCE_ANNEX_MAX_SUBDIR_PROBES);
  }
  dirs.insert(dirs.end(), children.begin(), children.end());
  return dirs;
}

// Key of the per-directory limit: "a/b.ts" gives "a", "b.ts" gives "." and "/b.ts" gives "/".
std::string posix_parent(const std::string& display_path) {
  const std::size_t slash = display_path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return display_path.substr(0, slash);
}

struct Ranked {
  std::int64_t matches = 0;
  std::size_t ordinal = 0;
  std::string display_path;
  fs::path abs;
};

}  // namespace

// Gathers raw names from the four sources, filters and ranks them, then splits them into pool and
// reject lane. It reads page_files, first_result_by_file and query_owner_relation_hits, so these
// must be filled before the call. Without a query root no file can be resolved: pool, lane and
// cards end up empty and only the index of anchored candidates is rebuilt.
void build_annex_pool(ReorderState& state, const std::vector<std::string>& annex_files,
                      const std::vector<CandidateChunk>& all_candidates) {
  state.annex_pool.clear();
  state.annex_reject_lane.clear();
  if (state.query_root) {
    const fs::path& root = *state.query_root;
    const std::set<std::string> page_file_set(state.page_files.begin(), state.page_files.end());
    std::set<std::string> annex_seen = page_file_set;
    const std::vector<std::string> annex_terms = code_paths::code_file_rescue_query_terms(state.query);

    // A vector with a linear search, not a set, because the hit order must survive: it later
    // decides ties between equally matched files.
    std::vector<std::string> owner_relation_files;
    for (const CodeFileRescueHit& hit : state.query_owner_relation_hits) {
      if (std::find(owner_relation_files.begin(), owner_relation_files.end(), hit.result.file_path) ==
          owner_relation_files.end()) {
        owner_relation_files.push_back(hit.result.file_path);
      }
    }
    if (!owner_relation_files.empty()) state.diag["query_owner_relation_candidates"] = owner_relation_files;

    // The order of appending is a priority. The first mention of a file fixes its place among
    // equals, so owner relations precede rescue finds, these precede barrels, and barrel targets
    // come last.
    std::vector<std::string> annex_raw = owner_relation_files;
    annex_raw.insert(annex_raw.end(), annex_files.begin(), annex_files.end());

    // Barrels beside and just below the page's leading source files.
    const std::size_t seeds = std::min(code_relation_helpers::CODE_FILE_RESCUE_SEED_WINDOW, state.page_files.size());
    for (std::size_t s = 0; s < seeds; ++s) {
      const std::string& seed = state.page_files[s];
      const auto row = state.first_result_by_file.find(seed);
      // Resolution wants the path as the row stores it. A page file without a scored row falls
      // back to its display key.
      const std::string seed_path = row != state.first_result_by_file.end() ? row->second.file_path : seed;
      const std::optional<fs::path> seed_abs = paths::resolve_match_file(seed_path, root);
      if (!seed_abs) continue;
      if (!code_paths::is_rescuable_code_source_path(seed)) continue;
      for (const fs::path& directory : barrel_probe_dirs(seed_abs->parent_path())) {
        for (const std::string_view name : CODE_PAGE_EVIDENCE_ANNEX_BARREL_NAMES) {
          const fs::path barrel = directory / std::string(name);
          if (!regular_file_exists(barrel)) continue;
          if (std::optional<std::string> display = paths::display_path_from_abs(barrel, root)) {
            annex_raw.push_back(std::move(*display));
          }
          // At most one barrel per directory, in the order of the name table: where both index.js
          // and index.ts exist, only index.js is taken.
          break;
        }
      }
    }

    // Each barrel's new import and re-export targets, one table per barrel.
    std::set<std::string> deref_barrels;
    // Shared by all barrels, so a target that two of them export stays in the table of the first
    // and uses up budget once.
    std::set<std::string> deref_targets;
    std::vector<std::vector<std::string>> barrel_tables;
    // Only names known at this point are opened. A barrel that is reached through another barrel
    // may become a candidate itself, but its own targets are not followed.
    const std::vector<std::string> snapshot = annex_raw;
    for (const std::string& entry : snapshot) {
      // A barrel that already stands on the page is followed too, since page files are dropped
      // only at the ranking step below.
      if (!is_barrel_name(entry) || !deref_barrels.insert(entry).second) continue;
      const std::optional<fs::path> barrel_abs = paths::resolve_match_file(entry, root);
      if (!barrel_abs) continue;
      const std::vector<fs::path> targets =
          code_relation_helpers::code_relation_paths_from_source(*barrel_abs, root, std::nullopt);
      std::vector<std::string> table;
      // The cut applies to the raw target list, before repeats and files without a display path
      // are skipped, so a table can end up shorter than the limit.
      for (std::size_t t = 0; t < std::min(targets.size(), CODE_PAGE_EVIDENCE_ANNEX_DEREF_PER_BARREL); ++t) {
        std::optional<std::string> display = paths::display_path_from_abs(targets[t], root);
        if (!display || !deref_targets.insert(*display).second) continue;
        table.push_back(std::move(*display));
      }
      if (!table.empty()) barrel_tables.push_back(std::move(table));
    }
    // Round robin, so that every barrel's first target comes before any second one.
    std::int64_t deref_budget = CODE_PAGE_EVIDENCE_ANNEX_DEREF_CAP;
    // With three full tables, rounds 0 to 9 take 30 targets, and round 10 takes one each from the
    // first two barrels before the budget of 32 is spent.
    for (std::size_t round = 0; round < CODE_PAGE_EVIDENCE_ANNEX_DEREF_PER_BARREL && deref_budget > 0; ++round) {
      for (const std::vector<std::string>& table : barrel_tables) {
        if (deref_budget <= 0) break;
        if (table.size() <= round) continue;
        annex_raw.push_back(table[round]);
        --deref_budget;
      }
    }

    std::vector<Ranked> annex_ranked;
    for (const std::string& entry : annex_raw) {
      if (annex_seen.count(entry) != 0 || page_file_set.count(entry) != 0) continue;
      // Marked before the checks below, so a name that fails one of them is not resolved or read
      // again when another source repeats it.
      annex_seen.insert(entry);
      // Declaration files carry types without implementation, yet they end in ".ts" like real
      // sources, so they need a check of their own.
      if (rt::text::endswith(rt::text::lower(entry), ".d.ts")) continue;
      if (!code_paths::is_rescuable_code_source_path(entry)) continue;
      const std::optional<fs::path> abs = paths::resolve_match_file(entry, root);
      if (!abs) continue;
      const types::CodeFileRescueEvidence evidence =
          code_relation_helpers::code_neighbor_file_evidence(*abs, entry, annex_terms);
      if (evidence.matches < code_relation_helpers::CODE_FILE_RESCUE_NEIGHBOR_MIN_MATCHES) continue;
      // The ordinal is the list size before the insertion, so it counts accepted files only,
      // starting at 0.
      annex_ranked.push_back({evidence.matches, annex_ranked.size(), entry, *abs});
    }
    // More matched terms win, and discovery order settles ties: a file with 3 matches found fifth
    // precedes one with 2 matches found first.
    std::stable_sort(annex_ranked.begin(), annex_ranked.end(), [](const Ranked& a, const Ranked& b) {
      if (a.matches != b.matches) return a.matches > b.matches;
      return a.ordinal < b.ordinal;
    });

    std::map<std::string, std::size_t> per_dir_counts;
    for (const Ranked& ranked : annex_ranked) {
      const std::string parent = posix_parent(ranked.display_path);
      // Only pool members raise the directory count. If the three best files share a directory,
      // the third goes to the reject lane even though the pool has free seats, and a file from
      // another directory can still take one.
      if (state.annex_pool.size() >= CODE_PAGE_EVIDENCE_ANNEX_SCAN ||
          per_dir_counts[parent] >= CODE_PAGE_EVIDENCE_ANNEX_PER_DIR) {
        state.annex_reject_lane.emplace_back(ranked.display_path, ranked.abs);
      } else {
        ++per_dir_counts[parent];
        state.annex_pool.emplace_back(ranked.display_path, ranked.abs);
      }
    }
    auto keys_of = [](const std::vector<AnnexEntry>& entries) {
      std::vector<std::string> keys;
      for (const AnnexEntry& entry : entries) keys.push_back(entry.first);
      return keys;
    };
    if (!state.annex_pool.empty()) state.diag["annex_considered"] = keys_of(state.annex_pool);
    if (!state.annex_reject_lane.empty()) state.diag["annex_reject_lane"] = keys_of(state.annex_reject_lane);

    // Pool and lane are both scored later, so both may receive relation cards.
    std::vector<std::string> annex_paths = keys_of(state.annex_pool);
    const std::vector<std::string> lane_paths = keys_of(state.annex_reject_lane);
    annex_paths.insert(annex_paths.end(), lane_paths.begin(), lane_paths.end());
    state.annex_relation_docs =
        code_page_annex_relation_docs(state.query_owner_relation_hits, annex_paths, state.query_root);
    if (!state.annex_relation_docs.empty()) {
      Json evidence = Json::array();
      for (const RelationCard& card : state.annex_relation_docs) {
        evidence.push_back(Json{{"candidate", card.candidate}, {"source", card.source_file}});
      }
      state.diag["annex_relation_evidence"] = std::move(evidence);
    }
  } else {
    state.annex_relation_docs.clear();
  }

  state.candidate_chunks_by_file.clear();
  for (const CandidateChunk& candidate : all_candidates) {
    if (candidate.retrieve_anchor_lines.empty()) continue;
    // These pointers refer into the caller's vector, which must stay alive and unchanged until
    // escalation has read them. The display key is used so that lookups by annex entry find them.
    state.candidate_chunks_by_file[display_key(candidate.file_path, state.query_root)].push_back(&candidate);
  }
  // Emptied here and filled during escalation, when the anchor windows are actually read.
  state.annex_anchor_evidence_files.clear();
}

}  // namespace kavri::local_search::code_rescue::detail
