// Page-level steps of the final sort: de-duplication by result key, the file
// diversity cap against the fallback page, and the fallback page's rescue.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "kavri/search/local_search/llm_final_sort/detail.h"
#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"

namespace kavri::local_search::llm_final_sort {

namespace {

using detail::head;
using detail::keys_of;

// Gives one path per row in row order, so a file with two rows on the page appears twice in the
// list.
Json file_list(const Rows& rows) {
  Json files = Json::array();
  for (const SearchResult& row : rows) files.push_back(row.file_path);
  return files;
}

// Reads the flag leniently, because a guard may report it as a boolean or as a count: true and 2
// both mean promoted, while 0, a string, a missing field or a diagnostic that is not an object
// means not promoted.
bool promoted(const Json& diag) {
  if (!diag.is_object()) return false;
  const auto it = diag.find("promoted");
  if (it == diag.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  return false;
}

}  // namespace

// Keeps the first row of each result key, so the input order decides which duplicate survives.
// Without a limit the whole input is scanned.
Rows unique_results(const Rows& rows, std::optional<std::size_t> limit) {
  Rows out;
  KeySet seen;
  // The size test in the loop runs after a push, so a limit of 0 has to return here or one row
  // would get through.
  if (limit && *limit == 0) return out;
  for (const SearchResult& row : rows) {
    if (!seen.insert(shared::noindex_result_key(row)).second) continue;
    out.push_back(row);
    if (limit && out.size() >= *limit) break;
  }
  return out;
}

// Gives a file as many places as it holds in the head of the fallback page, and a file absent from
// there one place. With a fallback head of A, A, B the caps are A 2, B 1 and C 1. Rows over the
// cap are dropped and counted, then the fallback fills the places they left.
std::pair<Rows, std::int64_t> cap_llm_final_sort_page_diversity(const Rows& page, const Rows& fallback,
                                                                std::int64_t top_k, const KeySet* protected_keys) {
  const std::size_t limit = static_cast<std::size_t>(std::max<std::int64_t>(0, top_k));
  std::unordered_map<std::string, std::int64_t> caps;
  for (const SearchResult& row : head(fallback, top_k)) ++caps[row.file_path];
  const KeySet none;
  const KeySet& protected_set = protected_keys != nullptr ? *protected_keys : none;
  // Counted before the main pass, so that an ordinary row near the top already knows how many
  // protected rows of its file may still follow.
  std::unordered_map<std::string, std::int64_t> protected_remaining;
  for (const SearchResult& row : page) {
    if (protected_set.count(shared::noindex_result_key(row))) ++protected_remaining[row.file_path];
  }
  std::unordered_map<std::string, std::int64_t> counts;
  KeySet seen;
  Rows capped;
  std::int64_t dropped = 0;
  auto cap_of = [&](const std::string& file) {
    const auto it = caps.find(file);
    return it == caps.end() ? std::int64_t{1} : it->second;
  };
  // With count_drops set, a refused row is marked as seen, so the fallback pass cannot bring it
  // back. The fallback pass itself passes false, because a row it skips was not removed from the
  // page.
  auto admit = [&](const SearchResult& row, const Key& key, bool count_drops) {
    if (seen.count(key)) return false;
    const std::int64_t used = counts[row.file_path];
    if (used >= cap_of(row.file_path)) {
      if (count_drops) {
        seen.insert(key);
        ++dropped;
      }
      return false;
    }
    seen.insert(key);
    counts[row.file_path] = used + 1;
    capped.push_back(row);
    return true;
  };
  std::size_t unique_page_rows = 0;
  for (const SearchResult& row : page) {
    if (capped.size() >= limit) break;
    const Key key = shared::noindex_result_key(row);
    if (seen.count(key)) continue;
    ++unique_page_rows;
    if (protected_set.count(key)) {
      // With a cap of 2, nothing used and one protected row to come, the first ordinary row passes
      // (1 < 2) and a second is dropped (1 >= 1). With no protected rows left the same test is a
      // plain cap check (0 >= 0 once the file is full).
      --protected_remaining[row.file_path];
    } else if (protected_remaining[row.file_path] >= cap_of(row.file_path) - counts[row.file_path]) {
      // Room of this file is held for its protected rows further down the page.
      seen.insert(key);
      ++dropped;
      continue;
    }
    admit(row, key, true);
  }
  // The fallback restores the page's length but does not extend it: three distinct page rows with
  // a limit of 5 give at most three rows.
  const std::size_t target_len = std::min(limit, unique_page_rows);
  for (const SearchResult& row : fallback) {
    if (capped.size() >= target_len) break;
    admit(row, shared::noindex_result_key(row), false);
  }
  return {std::move(capped), dropped};
}

// Runs the two optional guards in sequence, the second on the page the first returned, and records
// both diagnostics in meta. A guard that is not set leaves the page as it was and its diagnostic
// an empty object.
Rows apply_llm_final_sort_fallback_feedback_guard(std::string_view query, const Rows& fallback, const Rows& candidates,
                                                  std::int64_t top_k, Json& meta,
                                                  const AdmissionRanks& feedback_admission_ranks,
                                                  const std::vector<std::string>& feedback_anchors,
                                                  const std::vector<Json>& feedback_anchor_details,
                                                  const FinalSortSeams& seams) {
  const KeySet fallback_keys = keys_of(fallback);
  Rows page = fallback;
  Json feedback_tail_diag = Json::object();
  if (seams.feedback_tail_guard) {
    FeedbackTailInput input;
    input.ordered = &page;
    input.top_k = top_k;
    input.feedback_admission_ranks = &feedback_admission_ranks;
    input.feedback_anchors = &feedback_anchors;
    input.feedback_anchor_details = &feedback_anchor_details;
    input.extra_candidates = &candidates;
    // The keys come from the fallback before either guard ran, and both guards get the same set.
    // Rows brought in by the first guard are therefore not counted as visible for the second.
    input.visible_result_keys = &fallback_keys;
    auto [guarded, diag] = seams.feedback_tail_guard(input);
    page = std::move(guarded);
    feedback_tail_diag = std::move(diag);
  }
  meta["fallback_feedback_guard"] = promoted(feedback_tail_diag) ? 1 : 0;
  {
    const auto it = feedback_tail_diag.is_object() ? feedback_tail_diag.find("promoted") : feedback_tail_diag.end();
    // Stores the guard's own value, which may be a count, whereas fallback_feedback_guard above is
    // reduced to 0 or 1.
    meta["feedback_tail_promoted"] =
        feedback_tail_diag.is_object() && it != feedback_tail_diag.end() ? *it : Json(0);
  }
  record_llm_final_sort_feedback_tail_meta(meta, feedback_tail_diag);
  Json set_sufficiency_diag = Json::object();
  if (seams.set_sufficiency_guard) {
    SetSufficiencyInput input;
    input.query = query;
    input.ordered = &page;
    input.candidates = &candidates;
    input.top_k = top_k;
    input.feedback_anchors = &feedback_anchors;
    input.feedback_admission_ranks = &feedback_admission_ranks;
    input.visible_result_keys = &fallback_keys;
    input.allow_promote = true;
    auto [guarded, diag] = seams.set_sufficiency_guard(input);
    page = std::move(guarded);
    set_sufficiency_diag = std::move(diag);
  }
  record_llm_final_sort_set_sufficiency_meta(meta, set_sufficiency_diag);
  // The cut comes after both guards, so they can work on rows below top_k, and ordered_files
  // describes exactly the rows returned.
  Rows result = head(page, top_k);
  meta["ordered_files"] = file_list(result);
  return result;
}

}  // namespace kavri::local_search::llm_final_sort
