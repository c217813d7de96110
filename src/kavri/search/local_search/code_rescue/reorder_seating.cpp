// Band seating of the reorder: a fixed sequence of doors over the page's file
// order. Annex files enter the page only in place of the weakest unprotected tail
// file, and any file wins a band slot only by a margin on the evidence axis (or,
// at the two structural seats, an absolute grade); every door has a cap. Ranks 1 to
// 3 never move and no row is touched here.
#include <algorithm>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_rescue/code_rescue.h"
#include "kavri/search/local_search/code_rescue/reorder.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_rescue::detail {

using Files = std::vector<std::string>;

namespace {

bool contains(const Files& files, const std::string& file) {
  return std::find(files.begin(), files.end(), file) != files.end();
}

bool is_declaration(const std::string& path) { return rt::text::endswith(rt::text::lower(path), ".d.ts"); }
bool is_support(const std::string& path) { return code_paths::is_code_support_path(path); }
bool is_narrative(const std::string& path) { return code_paths::is_code_meta_narrative_path(path); }
bool is_source(const std::string& path) { return code_paths::is_rescuable_code_source_path(path); }

std::string file_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The lowest- and highest-scored files; equal scores go to the earlier file.
const std::string* lowest(const ReorderState& state, const Files& files) {
  const std::string* best = nullptr;
  for (const std::string& file : files) {
    if (best == nullptr || state.score(file) < state.score(*best)) best = &file;
  }
  return best;
}
const std::string* highest(const ReorderState& state, const Files& files) {
  const std::string* best = nullptr;
  for (const std::string& file : files) {
    if (best == nullptr || state.score(file) > state.score(*best)) best = &file;
  }
  return best;
}

// The lead must be strictly greater than the margin: with a margin of 0.1, a victim at 0.4 needs a
// candidate above 0.5. This compares axis_of values, whereas lowest and highest choose by score.
bool wins_by(const ReorderState& state, const std::string& candidate, const std::string& victim, double margin) {
  return state.axis_of(candidate) > state.axis_of(victim) + margin;
}

// Returns a copy of positions head up to target, so a list taken from it stays valid while the
// order is changed. A page too short to reach the band gives an empty list.
Files band_of(const ReorderState& state) {
  const std::size_t end = std::min(state.target, state.order.size());
  return state.head < end ? Files(state.order.begin() + static_cast<std::ptrdiff_t>(state.head),
                                  state.order.begin() + static_cast<std::ptrdiff_t>(end))
                          : Files{};
}
// Everything from target on, again as a copy; empty when the page ends inside the band.
Files tail_of(const ReorderState& state) {
  return state.target < state.order.size()
             ? Files(state.order.begin() + static_cast<std::ptrdiff_t>(state.target), state.order.end())
             : Files{};
}

// Keeps the files in page order, which matters to the callers that take back() as the
// lowest-placed victim.
template <class Keep>
Files filtered(const Files& files, Keep keep) {
  Files out;
  for (const std::string& file : files) {
    if (keep(file)) out.push_back(file);
  }
  return out;
}

// Stable, so entries with equal scores keep the order in which they were passed in.
std::vector<AnnexEntry> by_descending_score(const ReorderState& state, std::vector<AnnexEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(), [&](const AnnexEntry& a, const AnnexEntry& b) {
    return state.score(a.first) > state.score(b.first);
  });
  return entries;
}

Files admitted_paths(const ReorderState& state) {
  Files paths;
  for (const AnnexEntry& entry : state.annex_admitted) paths.push_back(entry.first);
  return paths;
}

// Offers the annex entries, best score first, the slot of the weakest replaceable tail file. The
// tail is read again for each entry because every admission changes it.
void admit_annex_files(ReorderState& state) {
  std::vector<AnnexEntry> walk = state.annex_pool;
  walk.insert(walk.end(), state.annex_reject_lane.begin(), state.annex_reject_lane.end());
  for (const AnnexEntry& entry : by_descending_score(state, std::move(walk))) {
    if (state.annex_admitted.size() >= CODE_PAGE_EVIDENCE_ANNEX_LIMIT) return;
    const Files admitted = admitted_paths(state);
    const Files replace_pool = filtered(tail_of(state), [&](const std::string& file) {
      // Protected files keep their place, and a file admitted a moment ago must not be replaced by
      // the next entry.
      return state.protected_files.count(file) == 0 && !contains(state.displaced, file) && !contains(admitted, file);
    });
    // The pool does not depend on the entry, so when it is empty no later entry could find a slot
    // either.
    if (replace_pool.empty()) return;
    const std::string incumbent = *lowest(state, replace_pool);
    // Goes on instead of stopping: the walk is sorted by score but the margin is measured on the
    // axis, so a later entry may still win.
    if (!wins_by(state, entry.first, incumbent, CODE_PAGE_EVIDENCE_REORDER_MARGIN)) continue;
    *std::find(state.order.begin(), state.order.end(), incumbent) = entry.first;
    // The incumbent has left the order altogether, as the new file took its slot, and this list is
    // what still records it.
    state.displaced.push_back(incumbent);
    state.promoted.push_back(entry.first);
    state.annex_admitted.push_back(entry);
  }
}

// Files that are protected or already promoted are no victims, so a later door cannot undo what an
// earlier one seated.
bool unseated(const ReorderState& state, const std::string& file) {
  return state.protected_files.count(file) == 0 && !contains(state.promoted, file);
}

}  // namespace

// Puts the candidate in the victim's exact slot and the victim first in the tail. With target 5,
// candidate G and victim D, A B C D E F G becomes A B C G E D F. Both must be in the order, the
// victim in the band and the candidate in the tail.
void swap_into_band(ReorderState& state, const std::string& candidate, const std::string& victim) {
  Files& order = state.order;
  // Taken before the erase; it stays right because the candidate stands behind the victim, so
  // removing it does not shift the slot.
  const auto position = std::find(order.begin(), order.end(), victim) - order.begin();
  order.erase(std::find(order.begin(), order.end(), candidate));
  order[static_cast<std::size_t>(position)] = candidate;
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(state.target), victim);
  state.promoted.push_back(candidate);
  state.displaced.push_back(victim);
}

// Gives the candidate the last band slot instead of the victim's, and band files behind the victim
// move up. With target 5, candidate G and victim D, A B C D E F G becomes A B C E G D F.
void seat_at_band_boundary(ReorderState& state, const std::string& candidate, const std::string& victim) {
  Files& order = state.order;
  order.erase(std::find(order.begin(), order.end(), candidate));
  // Both files are removed before either is inserted, so that target - 1 and target name the final
  // positions.
  order.erase(std::find(order.begin(), order.end(), victim));
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(state.target - 1), candidate);
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(state.target), victim);
  // An admitted annex file was recorded as promoted on admission and must not be listed twice.
  if (!contains(state.promoted, candidate)) state.promoted.push_back(candidate);
  state.displaced.push_back(victim);
}

// Rebuilds the order from page_files and runs the doors in a fixed sequence: annex admission,
// annex files into the band, then tail files into the band. Each door reads the lists the earlier
// ones left, so moving one changes the result.
void seat_band(ReorderState& state) {
  state.order = state.page_files;
  state.promoted.clear();
  state.displaced.clear();
  state.annex_admitted.clear();

  admit_annex_files(state);

  // Admitted implementation files over support, declaration, narrative or
  // metadata band files.
  std::int64_t annex_band_swaps = 0;
  // Counted apart because this door has its own cap of one, while its swap also counts towards the
  // two that all annex band doors share.
  std::int64_t anchor_metadata_band_swaps = 0;
  // Shared by all role lookups below, so the role of a file can be reused between entries.
  FileRoleCache band_role_cache;
  const std::set<std::string> anchor_evidence_files(state.annex_anchor_evidence_files.begin(),
                                                    state.annex_anchor_evidence_files.end());
  auto role_of = [&](const std::string& file) { return cached_code_file_role(file, state.query_root, band_role_cache); };
  const std::vector<AnnexEntry> admitted_walk = by_descending_score(state, state.annex_admitted);
  for (const AnnexEntry& entry : admitted_walk) {
    const std::string& annex_path = entry.first;
    if (annex_band_swaps >= 2) break;
    if (!is_source(annex_path) || is_declaration(annex_path)) continue;
    // Source files in the band are not offered here: an annex file reaches the band only over
    // support, declaration or narrative files.
    const Files support_victims = filtered(band_of(state), [&](const std::string& file) {
      return unseated(state, file) && (is_support(file) || is_declaration(file) || is_narrative(file));
    });
    if (!support_victims.empty()) {
      const std::string victim = *lowest(state, support_victims);
      if (wins_by(state, annex_path, victim, CODE_PAGE_EVIDENCE_REORDER_MARGIN)) {
        swap_into_band(state, annex_path, victim);
        ++annex_band_swaps;
        continue;
      }
    }
    // From here on is the structural seat, tried when the margin door had no victim or the lead
    // was too small.
    if (anchor_metadata_band_swaps >= 1) continue;
    // seat_at_band_boundary needs a candidate that stands behind the band.
    if (!contains(tail_of(state), annex_path)) continue;
    if (anchor_evidence_files.count(annex_path) == 0) continue;
    if (state.score(annex_path) < CODE_PAGE_RELATION_BAND_MIN_SCORE) continue;
    if (role_of(annex_path) != "implementation") continue;
    // A metadata file whose name the query mentions keeps its slot. The role comes last in the
    // test, so it is looked up only for files that pass the cheaper checks.
    const Files metadata_victims = filtered(band_of(state), [&](const std::string& file) {
      return unseated(state, file) && !query_mentions_path_component(state.query, file_name(file)) &&
             role_of(file) == "metadata";
    });
    // With at least two such files, one metadata file is still in the band after the last-placed
    // one gives way.
    if (metadata_victims.size() >= 2) {
      seat_at_band_boundary(state, annex_path, metadata_victims.back());
      ++annex_band_swaps;
      ++anchor_metadata_band_swaps;
    }
  }

  // One admitted file whose direct caller the query names, over a support band file.
  std::int64_t relation_band_swaps = 0;
  if (annex_band_swaps < 2) {
    for (const AnnexEntry& entry : by_descending_score(state, state.annex_admitted)) {
      const std::string& annex_path = entry.first;
      const RelationCard* relation = find_card(state.annex_relation_docs, annex_path);
      if (relation == nullptr) continue;
      // The query has to name the direct caller, not the annex file itself. The score is tested
      // against a fixed minimum, since no margin over the victim is asked for here.
      if (!contains(tail_of(state), annex_path) || !is_source(annex_path) || is_declaration(annex_path) ||
          state.score(annex_path) < CODE_PAGE_RELATION_BAND_MIN_SCORE ||
          !query_names_compound_code_owner(state.query, relation->source_file)) {
        continue;
      }
      // Declaration files are not named as victims here, unlike in the first annex door.
      const Files support_victims = filtered(band_of(state), [&](const std::string& file) {
        return unseated(state, file) && (is_support(file) || is_narrative(file));
      });
      if (support_victims.empty()) continue;
      seat_at_band_boundary(state, annex_path, support_victims.back());
      ++annex_band_swaps;
      ++relation_band_swaps;
      break;
    }
  }
  if (annex_band_swaps != 0) state.diag["annex_band_swaps"] = annex_band_swaps;
  if (anchor_metadata_band_swaps != 0) state.diag["annex_anchor_metadata_band_swaps"] = anchor_metadata_band_swaps;
  if (relation_band_swaps != 0) state.diag["annex_relation_band_swaps"] = relation_band_swaps;

  // Tail files over band files.
  const Files annex_paths = admitted_paths(state);
  std::int64_t deficit_swaps = 0;
  // Allows at most one swap for each band slot. The difference is unsigned, so target must not be
  // below head.
  for (std::size_t iteration = 0; iteration < state.target - state.head; ++iteration) {
    // Victims and candidates are read again each round, because a swap moves two files and marks
    // them promoted and displaced.
    const Files victims = filtered(band_of(state), [&](const std::string& file) { return unseated(state, file); });
    const Files candidates = filtered(tail_of(state), [&](const std::string& file) {
      return !contains(state.displaced, file) && !contains(annex_paths, file);
    });
    if (victims.empty() || candidates.empty()) break;

    const std::string victim = *lowest(state, victims);
    const bool victim_is_source = is_source(victim);
    // A source file in the band cannot lose its slot to a support or declaration file, however
    // well that one scores; against other victims every candidate may compete.
    const Files eligible = filtered(candidates, [&](const std::string& file) {
      return !victim_is_source || !(is_support(file) || is_declaration(file));
    });
    // highest gives null when no candidate is eligible, which leads on to the source-over-support
    // attempt below.
    if (const std::string* candidate = highest(state, eligible);
        candidate != nullptr && wins_by(state, *candidate, victim, CODE_PAGE_EVIDENCE_REORDER_MARGIN)) {
      swap_into_band(state, std::string(*candidate), victim);
      continue;
    }

    // The weakest victim held, so the search narrows to support and declaration files, which a
    // source file can replace under a margin of its own.
    const Files support_victims =
        filtered(victims, [](const std::string& file) { return is_support(file) || is_declaration(file); });
    const Files source_candidates =
        filtered(candidates, [](const std::string& file) { return is_source(file) && !is_declaration(file); });
    if (support_victims.empty() || source_candidates.empty()) break;
    const std::string support_victim = *lowest(state, support_victims);
    const std::string source_candidate = *highest(state, source_candidates);
    // Despite its name this is the axis value, the same measure as on the victim side of both
    // comparisons below.
    const double candidate_score = state.axis_of(source_candidate);
    if (candidate_score > state.axis_of(support_victim) + CODE_PAGE_EVIDENCE_SOURCE_OVER_SUPPORT_MARGIN) {
      swap_into_band(state, source_candidate, support_victim);
      continue;
    }

    // The last door is narrower still: only tests, declarations and narrative files can lose to a
    // source file that does not lead them.
    const Files test_victims = filtered(support_victims, [](const std::string& file) {
      return code_paths::is_code_test_or_declaration_path(file) || is_narrative(file);
    });
    if (test_victims.empty() || deficit_swaps >= CODE_PAGE_EVIDENCE_SOURCE_DEFICIT_SWAP_LIMIT) break;
    const std::string test_victim = *lowest(state, test_victims);
    // The source file may trail by less than the deficit: with a deficit of 0.1, a test file at
    // 0.5 gives way to a source file above 0.4. The swap limit keeps this exception rare.
    if (candidate_score > state.axis_of(test_victim) - CODE_PAGE_EVIDENCE_SOURCE_OVER_SUPPORT_DEFICIT) {
      ++deficit_swaps;
      swap_into_band(state, source_candidate, test_victim);
      continue;
    }
    // Nothing moved in this round, so another one would see the same files and reach the same
    // result.
    break;
  }
}

}  // namespace kavri::local_search::code_rescue::detail
