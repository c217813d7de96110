// The selector's membership decisions, kept from being undone or smuggled in.
//
// The restore runs after every guard of a document selection: a guard may move an
// approved member, the terminal gate may still reject it, but no guard silently
// swaps it for an unselected tail row. It also carries the evidence-state rows the
// selector chose, which have no other way onto the page.
//
// The state-selector delta takes, of the evidence-state selector's page, only the
// membership of its state rows and seats them into the stable legacy page below its
// head; the selector's reordering of legacy rows is ignored. A changed page is
// published only when the terminal tail gate keeps every row of it; otherwise the
// exact legacy page stands.
#include <algorithm>
#include <map>
#include <optional>
#include <unordered_set>

#include "kavri/search/local_search/kernel/kernel.h"
#include "kavri/search/local_search/llm_final_sort/detail.h"
#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"

namespace kavri::local_search::llm_final_sort {

namespace {

using detail::head;
using detail::keys_of;

// The file of each legacy row that is not on the page, in legacy order.
Json displaced_files(const Rows& legacy, const Rows& page) {
  const KeySet on_page = keys_of(page);
  Json files = Json::array();
  for (const SearchResult& row : legacy) {
    if (!on_page.count(shared::noindex_result_key(row))) files.push_back(row.file_path);
  }
  return files;
}

}  // namespace

Json empty_state_selector_delta() {
  return Json{{"admitted", 0}, {"admitted_files", Json::array()}, {"displaced_files", Json::array()}};
}

GuardCount restore_llm_selected_candidates(const Rows& page, const Rows& selected_candidates, std::int64_t top_k) {
  Rows restored_page = head(page, top_k);
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(0, top_k));
  const KeySet protected_keys = keys_of(selected_candidates);
  KeySet present_keys = keys_of(restored_page);
  std::int64_t restored = 0;
  for (const SearchResult& candidate : selected_candidates) {
    Key key = shared::noindex_result_key(candidate);
    if (present_keys.count(key)) continue;
    // The lowest row no approved member holds; successive restores climb upward.
    std::optional<std::size_t> victim;
    for (std::size_t i = restored_page.size(); i-- > 0;) {
      if (!protected_keys.count(shared::noindex_result_key(restored_page[i]))) {
        victim = i;
        break;
      }
    }
    if (restored_page.size() < limit) {
      restored_page.push_back(candidate);
    } else if (!victim) {
      continue;
    } else {
      present_keys.erase(shared::noindex_result_key(restored_page[*victim]));
      restored_page[*victim] = candidate;
    }
    present_keys.insert(std::move(key));
    ++restored;
  }
  return {std::move(restored_page), restored};
}

std::pair<Rows, Json> apply_state_selector_delta(const Rows& baseline, const Rows& selector_page,
                                                 const KeySet& selected_state_keys, std::int64_t top_k) {
  Rows baseline_page = head(baseline, top_k);
  // (selector position, row) of each chosen state row, first occurrence only.
  std::vector<std::pair<std::int64_t, SearchResult>> states;
  KeySet kept;
  const Rows selector_head = head(selector_page, top_k);
  for (std::size_t i = 0; i < selector_head.size(); ++i) {
    Key key = shared::noindex_result_key(selector_head[i]);
    if (!selected_state_keys.count(key) || !kept.insert(std::move(key)).second) continue;
    states.emplace_back(static_cast<std::int64_t>(i), selector_head[i]);
  }
  if (states.empty()) return {std::move(baseline_page), empty_state_selector_delta()};

  // The legacy head stays whole: no state seats above the middle of the page, and
  // a state from a head row's file is not seated at all.
  const std::int64_t min_state_position = std::max<std::int64_t>(0, (top_k + 1) / 2 - 1);
  std::unordered_set<std::string> protected_head_files;
  for (std::size_t i = 0; i < baseline_page.size() && static_cast<std::int64_t>(i) < min_state_position; ++i) {
    protected_head_files.insert(baseline_page[i].file_path);
  }
  std::erase_if(states, [&](const auto& state) { return protected_head_files.count(state.second.file_path) > 0; });
  if (states.empty()) return {std::move(baseline_page), empty_state_selector_delta()};

  std::map<std::int64_t, const SearchResult*> seats;
  std::int64_t next_state_position = min_state_position;
  for (const auto& [position, row] : states) {
    const std::int64_t desired = std::max(position, next_state_position);
    if (desired >= top_k) break;
    seats[desired] = &row;
    next_state_position = desired + 1;
  }

  // A seated state takes its whole file out of the legacy pool, not only its own key.
  std::unordered_set<std::string> selected_files;
  KeySet seated_keys;
  for (const auto& [position, row] : seats) {
    selected_files.insert(row->file_path);
    seated_keys.insert(shared::noindex_result_key(*row));
  }
  Rows baseline_pool;
  for (const SearchResult& row : baseline_page) {
    if (!selected_files.count(row.file_path)) baseline_pool.push_back(row);
  }
  Rows page;
  std::size_t next_legacy = 0;
  for (std::int64_t position = 0; position < top_k; ++position) {
    if (page.size() >= baseline_page.size()) break;
    const auto seat = seats.find(position);
    if (seat != seats.end()) {
      page.push_back(*seat->second);
    } else if (next_legacy < baseline_pool.size()) {
      page.push_back(baseline_pool[next_legacy++]);
    }
  }

  Json admitted_files = Json::array();
  for (const SearchResult& row : page) {
    if (seated_keys.count(shared::noindex_result_key(row))) admitted_files.push_back(row.file_path);
  }
  Json meta = Json::object();
  meta["admitted"] = admitted_files.size();
  meta["admitted_files"] = std::move(admitted_files);
  meta["displaced_files"] = displaced_files(baseline_page, page);
  return {std::move(page), std::move(meta)};
}

std::pair<Rows, Json> apply_state_selector_delta_with_terminal_quality(const std::string& query, const Rows& baseline,
                                                                       const Rows& selector_page,
                                                                       const KeySet& selected_state_keys,
                                                                       std::int64_t top_k, bool code_mode) {
  Rows baseline_page = head(baseline, top_k);
  auto [candidate_page, meta] = apply_state_selector_delta(baseline_page, selector_page, selected_state_keys, top_k);
  if (meta["admitted"].get<std::int64_t>() == 0) return {std::move(candidate_page), std::move(meta)};

  KeySet applied_state_keys;
  KeySet intended_legacy_keys;
  for (const SearchResult& row : candidate_page) {
    Key key = shared::noindex_result_key(row);
    (selected_state_keys.count(key) ? applied_state_keys : intended_legacy_keys).insert(std::move(key));
  }
  auto [validated_page, dropped] = kernel::terminal_tail_page(query, candidate_page, top_k, !code_mode);
  const KeySet validated_keys = keys_of(validated_page);
  std::int64_t rejected_states = 0;
  std::int64_t rejected_legacy = 0;
  for (const Key& key : applied_state_keys) rejected_states += validated_keys.count(key) ? 0 : 1;
  for (const Key& key : intended_legacy_keys) rejected_legacy += validated_keys.count(key) ? 0 : 1;
  if (rejected_states > 0 || rejected_legacy > 0) {
    // Never fill the gap with another experimental row: the legacy page stands whole.
    Json rejected = empty_state_selector_delta();
    rejected["terminal_tail_dropped"] = dropped;
    rejected["terminal_tail_rejected"] = rejected_states;
    rejected["terminal_tail_legacy_rejected"] = rejected_legacy;
    return {std::move(baseline_page), std::move(rejected)};
  }
  meta["displaced_files"] = displaced_files(baseline_page, validated_page);
  meta["terminal_tail_dropped"] = dropped;
  meta["terminal_tail_rejected"] = 0;
  meta["terminal_tail_legacy_rejected"] = 0;
  return {std::move(validated_page), std::move(meta)};
}

}  // namespace kavri::local_search::llm_final_sort
