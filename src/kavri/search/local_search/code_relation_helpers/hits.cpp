// Relation source hits: files that the page omits but that its leading files
// import, re-export or name, scored for the code rescues.
#include <algorithm>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/search/local_search/paths.h"

namespace kavri::local_search::code_relation_helpers {

namespace fs = std::filesystem;

namespace {

// Priority lost per position in a seed's relation list: the first entry loses nothing, the sixth 5
// * 0.03 = 0.15.
constexpr double RELATION_ORDER_STEP = 0.03;
// Upper bound on the count that earns a bonus, so a file that many seeds name gains at most two
// bonus steps.
constexpr std::int64_t CONVERGENCE_CAP = 3;

struct RelationTuple {
  fs::path path;
  std::string label;
  // Position within its own list. The relation list and the symbol list both count from 0.
  std::size_t order = 0;
  std::optional<fs::path> via_surface;
};

// The parent of a display path as a POSIX path ("." for a file at the root).
std::string display_parent(const std::string& display_path) {
  std::size_t slash = display_path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return display_path.substr(0, slash);
}

SearchResult with_score(const SearchResult& row, double score) {
  return models::copy_search_result(row, [&](SearchResult& r) { r.score = score; });
}

}  // namespace

// Keeps the first row of each file and numbers the kept rows without gaps. Rows for a, a, b become
// (0, a) and (1, b), so the rank counts distinct files rather than raw rows.
std::vector<std::pair<std::int64_t, SearchResult>> unique_result_entries(const std::vector<SearchResult>& results) {
  std::vector<std::pair<std::int64_t, SearchResult>> entries;
  std::set<std::string> seen;
  for (const auto& row : results) {
    if (!seen.insert(row.file_path).second) continue;
    entries.emplace_back(static_cast<std::int64_t>(entries.size()), row);
  }
  return entries;
}

// Takes the leading files as seeds, follows their relations and symbols, scores what the page
// lacks, and keeps one hit per displayed file. Without a query root, or with a file type that
// can't be rescued, the result is empty.
std::vector<CodeFileRescueHit> code_relation_source_hits(const std::vector<SearchResult>& results,
                                                         const std::optional<fs::path>& query_root,
                                                         const std::set<std::string>& present_files,
                                                         const std::optional<std::string>& file_type,
                                                         const std::optional<std::set<std::string>>& source_hint_files) {
  if (!query_root || !code_paths::is_rescuable_code_file_type(file_type)) return {};
  const fs::path& root = *query_root;
  const std::set<std::string> hints = source_hint_files.value_or(std::set<std::string>{});

  auto unique = unique_result_entries(results);
  std::vector<std::pair<std::int64_t, SearchResult>> seeds;
  std::set<std::string> seeded;
  for (std::size_t i = 0; i < unique.size() && i < CODE_FILE_RESCUE_SEED_WINDOW; ++i) {
    seeded.insert(unique[i].second.file_path);
    seeds.push_back(unique[i]);
  }
  // Hinted files behind the window also become seeds. They keep their original rank, so the rank
  // term still costs them more than it costs the files in the window.
  if (!hints.empty()) {
    for (std::size_t i = CODE_FILE_RESCUE_SEED_WINDOW; i < unique.size(); ++i) {
      const std::string& path = unique[i].second.file_path;
      if (hints.contains(path) && seeded.insert(path).second) seeds.push_back(unique[i]);
    }
  }

  std::vector<std::string> first_order;
  std::map<std::string, CodeFileRescueHit> best_hit_by_file;
  std::map<std::string, std::int64_t> seed_counts;
  // The lower bound of 1 rules out a division by zero if the protected count were 0.
  const double rank_divisor = static_cast<double>(std::max<std::int64_t>(1, 2 * CODE_FILE_RESCUE_PROTECTED));

  for (const auto& [rank, seed] : seeds) {
    if (!code_paths::is_rescuable_code_source_path(seed.file_path)) continue;
    auto seed_abs = paths::resolve_match_file(seed.file_path, root);
    if (!seed_abs) continue;

    std::vector<RelationTuple> tuples;
    auto entries = code_relation_paths_from_source_with_depth(*seed_abs, root, file_type);
    for (std::size_t i = 0; i < entries.size(); ++i)
      tuples.push_back(RelationTuple{entries[i].path, "relation", i, entries[i].via_surface});
    auto symbols = code_relation_symbol_paths_from_source(*seed_abs, root, file_type);
    for (std::size_t i = 0; i < symbols.size(); ++i)
      tuples.push_back(RelationTuple{symbols[i], "symbol_relation", i, std::nullopt});

    for (const auto& tuple : tuples) {
      auto display = code_relation_display_path(tuple.path, root);
      // A seed can't rescue itself, and a file that the page already holds needs no rescue.
      if (!display || *display == seed.file_path || present_files.contains(*display)) continue;
      // The score of 1.0 is a placeholder; with_score replaces it with the priority once that is
      // known.
      auto row = code_paths::result_from_code_file(tuple.path, *display, 1.0);
      if (!row) continue;
      std::string companion;
      // A companion is recorded when the file was reached through a surface and is not a surface
      // itself. If the surface has no display path, the companion stays empty.
      if (tuple.via_surface && !is_code_relation_surface_file(tuple.path))
        companion = code_relation_display_path(*tuple.via_surface, root).value_or("");
      double local_package_bonus = display_parent(seed.file_path) == display_parent(*display) ? 1.0 : 0.0;
      // With rank 0 and order 2, a file in the seed's directory gets (1 + 1) - 0 - 0.06 = 1.94 and
      // one elsewhere 0.94. The directory bonus thus outweighs up to 33 positions in the list.
      double priority = (local_package_bonus + 1.0) - static_cast<double>(rank) / rank_divisor -
                        static_cast<double>(tuple.order) * RELATION_ORDER_STEP;
      CodeFileRescueHit hit{with_score(*row, priority), priority, tuple.label, seed.file_path, companion};
      // Counted before the comparison with the stored hit, because a weaker hit is dropped but
      // still shows that the relations converge on this file.
      seed_counts[*display] += 1;
      auto stored = best_hit_by_file.find(*display);
      if (stored == best_hit_by_file.end()) {
        first_order.push_back(*display);
        best_hit_by_file.emplace(*display, std::move(hit));
      } else if (priority > stored->second.priority) {
        // The test is strictly greater, so on equal priority the earlier hit stays, along with its
        // seed, label and companion.
        stored->second = std::move(hit);
      }
    }
  }

  std::vector<CodeFileRescueHit> hits;
  hits.reserve(first_order.size());
  for (const auto& display : first_order) {
    CodeFileRescueHit hit = best_hit_by_file.at(display);
    auto count = seed_counts.find(display);
    // Five hits count as 3 and earn two bonus steps; a single hit earns none.
    std::int64_t convergent = std::min(count == seed_counts.end() ? 1 : count->second, CONVERGENCE_CAP);
    if (convergent > 1) {
      double boosted = hit.priority + CODE_RELATION_CONVERGENCE_BONUS * static_cast<double>(convergent - 1);
      // The row's score and the hit's priority must stay equal, so both take the boosted value.
      hit.result = with_score(hit.result, boosted);
      hit.priority = boosted;
    }
    hits.push_back(std::move(hit));
  }
  // All "relation" hits come before the symbol hits, whatever their priorities. Within a channel
  // the higher priority leads, and the path breaks ties so that the order is repeatable.
  std::stable_sort(hits.begin(), hits.end(), [](const CodeFileRescueHit& a, const CodeFileRescueHit& b) {
    int channel_a = a.source == "relation" ? 0 : 1;
    int channel_b = b.source == "relation" ? 0 : 1;
    if (channel_a != channel_b) return channel_a < channel_b;
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.result.file_path < b.result.file_path;
  });
  return hits;
}

}  // namespace kavri::local_search::code_relation_helpers
