// The guard chain of a document selection. The selector's answer is a membership
// decision; each guard repairs one narrow, known failure of it (a stable head row,
// a strong visible row, relation or missing-hop evidence, a feedback-admitted row,
// a county-entity row, a tail row that strengthens the evidence set). Then the
// rows the selector approved are put back where a guard evicted them, the page's
// file diversity is capped at the fallback page's, and the meta records every
// row's provenance and every guard's counts. No guard sees a row that only the
// selector may place: their window is the prompt window less those rows.
#include <algorithm>
#include <string>
#include <tuple>

#include "kavri/search/local_search/llm_final_sort/detail.h"
#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"

namespace kavri::local_search::llm_final_sort {

namespace {

// Lists paths in row order, one entry per row, so a file with two rows appears twice; no rows give
// an empty array rather than null.
Json file_list(const Rows& rows) {
  Json files = Json::array();
  for (const SearchResult& row : rows) files.push_back(row.file_path);
  return files;
}

// The diagnostics entry as the guard wrote it, or the default when absent.
Json entry_or(const Json& diag, const char* key, Json fallback) {
  // Anything but an object, such as a null from a guard with nothing to report, reads as absent. A
  // key that is present with a null value comes back as null, not as the default.
  if (!diag.is_object()) return fallback;
  const auto it = diag.find(key);
  return it == diag.end() ? fallback : *it;
}

// An absent key is read as null and so counts as false. A "promoted" count of 0 is false and 1 is
// true; a string counts by length alone, so "0" is true. The conditional meta entries at the end
// of the chain hang on this test.
bool truthy(const Json& diag, const char* key) {
  const Json value = entry_or(diag, key, nullptr);
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

// Reads one position field of a displaced key, whatever JSON type the guard used for it. Floats
// are truncated towards zero.
std::optional<std::int64_t> key_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  if (value.is_string()) {
    // The whole string must be consumed: "12" gives 12, while "12a" stops after two characters and
    // gives none. An empty or out-of-range string makes stoll throw, which also ends as none.
    try {
      std::size_t used = 0;
      const std::string& text = value.get_ref<const std::string&>();
      const std::int64_t parsed = std::stoll(text, &used);
      if (used == text.size()) return parsed;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// Four-part keys listed under "displaced_selection_keys"; any other shape is not a
// key and is passed over.
void add_displaced_keys(const Json& diag, KeySet& keys) {
  // Adds to the caller's set instead of returning one, so the lists of two guards can be merged. A
  // malformed item skips only itself, and the items after it are still read.
  const Json listed = entry_or(diag, "displaced_selection_keys", Json::array());
  if (!listed.is_array()) return;
  for (const Json& item : listed) {
    if (!item.is_array() || item.size() != 4) continue;
    const auto start = key_int(item[1]);
    const auto end = key_int(item[2]);
    if (!start || !end) continue;
    // The part order (text, start, end, text) has to agree with the keys built from rows by
    // noindex_result_key, or the lookups below would never match a displaced pick.
    keys.insert(Key{detail::py_text(item[0]), *start, *end, detail::py_text(item[3])});
  }
}

}  // namespace

// One page, `ordered`, is handed from guard to guard, and each result replaces it before the next
// guard looks. The pointers dereferenced here must be set by the caller; the admission ranks alone
// are tested for null in this function. Diagnostics are collected along the way and written to
// `meta` mostly at the end, once the final page is known.
Rows run_llm_final_sort_guard_chain(const Rows& ordered_in, const GuardChainInput& input, const FinalSortSeams& seams,
                                    Json& meta) {
  const std::int64_t top_k = input.top_k;
  const Rows& fallback = *input.fallback;
  const KeySet& fallback_keys = *input.fallback_keys;
  // Kept as a pointer because null is a valid value here, meaning that there are no admission
  // ranks; the guards receive it unchanged.
  const AdmissionRanks* ranks = input.feedback_admission_ranks;
  const std::vector<std::string>& feedback_anchors = *input.feedback_anchors;
  const Rows& window = *input.guard_candidates;
  const KeySet& selector_only_keys = *input.selector_only_keys;
  const KeySet& selected_keys = *input.selected_keys;
  const bool membership_guard_enabled = input.membership_guard_enabled;
  Rows ordered = ordered_in;

  // Selector-only rows the selector approved: they have no fallback path to the page.
  Rows selected_state_candidates;
  // These keys shield the approved selector-only rows from the head guard, the visible-top guard
  // and the diversity cap, and later tell which restored rows were theirs.
  KeySet selected_state_keys;
  for (const SearchResult& row : *input.selected_candidates) {
    Key key = shared::noindex_result_key(row);
    if (!selector_only_keys.count(key)) continue;
    selected_state_candidates.push_back(row);
    selected_state_keys.insert(std::move(key));
  }
  // This list covers the selector-only rows the model was shown, picked or not;
  // selected_state_files below holds just the approved ones. Comparing the two shows what the
  // selector turned down.
  Json selector_only_files = Json::array();
  for (const SearchResult& row : *input.prompt_candidates) {
    if (selector_only_keys.count(shared::noindex_result_key(row))) selector_only_files.push_back(row.file_path);
  }
  meta["selector_only_files"] = std::move(selector_only_files);
  meta["selected_state_files"] = file_list(selected_state_candidates);

  // Local copies, because picks displaced by feedback are struck from both further down while the
  // caller's sets stay as they were.
  Rows membership_candidates = *input.membership_candidates;
  KeySet membership_keys = *input.membership_keys;
  // Captures by reference and builds a new set at each call, so the moment of the call matters:
  // the visible-top guard gets the full membership, the diversity cap gets it without the picks
  // that feedback displaced. With the membership guard off, just the selector-only picks remain
  // protected.
  auto protected_members = [&] {
    KeySet keys = selected_state_keys;
    if (membership_guard_enabled) keys.insert(membership_keys.begin(), membership_keys.end());
    return keys;
  };

  std::int64_t head_guard_restored = 0;
  if (seams.head_guard) {
    // The guard returns a complete new page before the assignment happens, so reading `ordered` as
    // an argument and overwriting it is well defined. Only selector-only picks are shielded here;
    // an ordinary pick may lose a head slot to a fallback row.
    std::tie(ordered, head_guard_restored) = seams.head_guard(ordered, fallback, top_k, ranks, &selected_state_keys);
  }
  std::int64_t visible_guard_restored = 0;
  if (input.protect_visible_top && seams.visible_top_guard) {
    // Needs a name of its own because the guard takes a pointer to the set.
    const KeySet visible_protected = protected_members();
    std::tie(ordered, visible_guard_restored) =
        seams.visible_top_guard(ordered, fallback, top_k, ranks, feedback_anchors, &visible_protected);
  }
  std::int64_t relation_tail_promoted = 0;
  // This guard and the tail-coverage guard get no protected keys, so they may push an approved
  // pick off the page. The restore further down is what can bring such a pick back.
  if (seams.relation_tail_guard) {
    std::tie(ordered, relation_tail_promoted) =
        seams.relation_tail_guard(input.query, ordered, top_k, feedback_anchors, window);
  }
  std::int64_t tail_coverage_promoted = 0;
  if (seams.tail_coverage_guard) {
    std::tie(ordered, tail_coverage_promoted) =
        seams.tail_coverage_guard(input.query, ordered, top_k, feedback_anchors, window);
  }

  Json feedback_tail_diag = Json::object();
  if (seams.feedback_tail_guard) {
    // With the membership guard on, the picks that feedback also admitted hold
    // their slots against this guard.
    std::optional<KeySet> feedback_protected;
    // An unset optional becomes a null pointer below, meaning no protection was asked for; an
    // engaged but empty set means it was asked for and no pick qualified.
    if (membership_guard_enabled) {
      feedback_protected.emplace();
      // Intersection of picks and admissions: with picks A, B, C and admissions B, D only B is
      // protected. A and C can still be displaced by the guard and reported as such.
      for (const Key& key : selected_keys) {
        if (ranks != nullptr && ranks->count(key)) feedback_protected->insert(key);
      }
    }
    // The struct holds pointers to locals of this function, including the current page, so it is
    // valid only for the call. The page is overwritten after the guard has returned.
    FeedbackTailInput tail;
    tail.ordered = &ordered;
    tail.top_k = top_k;
    tail.feedback_admission_ranks = ranks;
    tail.feedback_anchors = &feedback_anchors;
    tail.feedback_anchor_details = input.feedback_anchor_details;
    tail.extra_candidates = &window;
    tail.visible_result_keys = &fallback_keys;
    tail.protected_selection_keys = feedback_protected ? &*feedback_protected : nullptr;
    auto [page, diag] = seams.feedback_tail_guard(tail);
    ordered = std::move(page);
    feedback_tail_diag = std::move(diag);
  }
  Json visible_feedback_tail_diag = Json::object();
  if (seams.visible_feedback_tail_guard) {
    std::tie(ordered, visible_feedback_tail_diag) =
        seams.visible_feedback_tail_guard(ordered, top_k, ranks, window, fallback_keys);
  }

  // A pick that a feedback tail guard displaced is not put back by the restore.
  KeySet feedback_displaced_selection_keys;
  // Both feedback tail guards must have run before this point, since their lists are merged into
  // one set. Rows moved by the guards that follow are not collected and stay eligible for the
  // restore.
  add_displaced_keys(feedback_tail_diag, feedback_displaced_selection_keys);
  add_displaced_keys(visible_feedback_tail_diag, feedback_displaced_selection_keys);
  if (!feedback_displaced_selection_keys.empty()) {
    Rows kept;
    // The key set is rebuilt together with the rows so that the two keep matching: members A, B, C
    // with B displaced leave A, C in both. Dropping B from the keys also ends its protection in
    // the diversity cap. The selector-only picks are held in a separate list that this filter does
    // not touch.
    membership_keys.clear();
    for (const SearchResult& row : membership_candidates) {
      Key key = shared::noindex_result_key(row);
      if (feedback_displaced_selection_keys.count(key)) continue;
      kept.push_back(row);
      membership_keys.insert(std::move(key));
    }
    membership_candidates = std::move(kept);
  }

  Json feedback_top5_diag = Json::object();
  if (seams.feedback_top5_guard) {
    std::tie(ordered, feedback_top5_diag) = seams.feedback_top5_guard(ordered, fallback, top_k, ranks);
  }
  Json relation_entity_tail_diag = Json::object();
  if (seams.relation_entity_tail_guard) {
    std::tie(ordered, relation_entity_tail_diag) =
        seams.relation_entity_tail_guard(input.query, ordered, top_k, ranks, window);
  }
  // Off unless switched on: the guard then only traces the swap it would make.
  const bool set_sufficiency_guard_enabled = shared::env_flag_enabled(LLM_SET_SUFFICIENCY_GUARD_ENV);
  Json set_sufficiency_diag = Json::object();
  // The guard is called even when the switch is off, with allow_promote false, so the meta still
  // shows what it found.
  if (seams.set_sufficiency_guard) {
    SetSufficiencyInput sufficiency;
    sufficiency.query = input.query;
    sufficiency.ordered = &ordered;
    sufficiency.candidates = &window;
    sufficiency.top_k = top_k;
    sufficiency.feedback_anchors = &feedback_anchors;
    sufficiency.feedback_admission_ranks = ranks;
    sufficiency.visible_result_keys = &fallback_keys;
    sufficiency.allow_promote = set_sufficiency_guard_enabled;
    auto [page, diag] = seams.set_sufficiency_guard(sufficiency);
    ordered = std::move(page);
    set_sufficiency_diag = std::move(diag);
  }

  // Restore of approved members: selector-only picks first, so they claim the
  // lowest unprotected slots before the other approved members.
  KeySet on_page_before;
  // This snapshot has to be taken after the last guard and before the restore; taken earlier, a
  // row moved by a guard would be miscounted as restored or missed.
  for (const SearchResult& row : ordered) {
    Key key = shared::noindex_result_key(row);
    if (selected_state_keys.count(key)) on_page_before.insert(std::move(key));
  }
  std::int64_t restored_count = 0;
  if (seams.restore_selected_candidates) {
    // Membership rows are appended whatever membership_guard_enabled says; that flag governs
    // protection, not this list.
    Rows members = selected_state_candidates;
    members.insert(members.end(), membership_candidates.begin(), membership_candidates.end());
    std::tie(ordered, restored_count) = seams.restore_selected_candidates(ordered, members, top_k);
  }
  // Holds only selector-only picks that are on the page now and were not before the restore. With
  // S1 there before and S1, S2 after, it contains S2 alone.
  KeySet on_page_after;
  for (const SearchResult& row : ordered) {
    Key key = shared::noindex_result_key(row);
    if (selected_state_keys.count(key) && !on_page_before.count(key)) on_page_after.insert(std::move(key));
  }
  const auto selected_state_restored = static_cast<std::int64_t>(on_page_after.size());
  // The seam returns one total, so the ordinary members are what remains: 3 restored with 1
  // selector-only row among them leaves 2. The clamp keeps the count from going negative if a seam
  // reports fewer rows than appeared.
  const std::int64_t selected_membership_restored = std::max<std::int64_t>(0, restored_count - selected_state_restored);

  // Runs after the restore so that rows just put back count towards the file limits too. A step
  // that added rows after the cap could make the page less diverse than the fallback page again.
  const KeySet cap_protected = protected_members();
  auto [capped, page_diversity_dropped] = cap_llm_final_sort_page_diversity(ordered, fallback, top_k, &cap_protected);
  ordered = std::move(capped);

  meta["page_diversity_dropped"] = page_diversity_dropped;
  meta["selected_state_restored"] = selected_state_restored;
  meta["selected_membership_restored"] = selected_membership_restored;
  // Read from the capped page, so it names the approved selector-only rows that are really
  // published, which can be fewer than selected_state_files.
  Json selected_state_visible_files = Json::array();
  for (const SearchResult& row : ordered) {
    if (selected_state_keys.count(shared::noindex_result_key(row))) selected_state_visible_files.push_back(row.file_path);
  }
  meta["selected_state_visible_files"] = std::move(selected_state_visible_files);
  Json provenance = Json::array();
  std::int64_t fallback_fill = 0;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    // Origin is decided by key membership, not by how the row reached its slot. A pick that was
    // evicted and restored is still "selector_chosen", and a window row promoted by a guard
    // without being picked is labelled "fallback_filled". A page of 5 rows with 3 picks gives
    // fallback_fill 2.
    const bool chosen = selected_keys.count(shared::noindex_result_key(ordered[i])) > 0;
    if (!chosen) ++fallback_fill;
    provenance.push_back(Json{{"rank", static_cast<std::int64_t>(i + 1)},
                              {"file", ordered[i].file_path},
                              {"origin", chosen ? "selector_chosen" : "fallback_filled"}});
  }
  // Counts the ids the selector returned, not the picks left on the page, so it need not equal the
  // number of "selector_chosen" rows.
  meta["selected"] = input.selected_ids->size();
  meta["fallback_fill"] = fallback_fill;
  meta["selection_provenance"] = std::move(provenance);
  meta["head_guard_restored"] = head_guard_restored;
  meta["visible_guard_restored"] = visible_guard_restored;
  meta["relation_tail_promoted"] = relation_tail_promoted;
  meta["tail_coverage_promoted"] = tail_coverage_promoted;
  // A guard whose slot is unset left its diagnostics as an empty object, so these four counts come
  // out as 0 and the keys exist either way.
  meta["feedback_tail_promoted"] = entry_or(feedback_tail_diag, "promoted", 0);
  meta["visible_feedback_tail_promoted"] = entry_or(visible_feedback_tail_diag, "promoted", 0);
  meta["feedback_top5_promoted"] = entry_or(feedback_top5_diag, "promoted", 0);
  meta["relation_entity_tail_promoted"] = entry_or(relation_entity_tail_diag, "promoted", 0);
  record_llm_final_sort_set_sufficiency_meta(meta, set_sufficiency_diag);

  // Pairs are (meta name, diagnostics name) and the prefix goes on the meta side only:
  // "rank_blocked" under "feedback_top5_" is stored as "feedback_top5_rank_blocked". A missing
  // diagnostic is written as the default, which keeps the set of keys stable.
  auto copy = [&meta](const Json& diag, const std::string& prefix,
                      std::initializer_list<std::pair<const char*, const char*>> names, const Json& fallback_value) {
    for (const auto& [meta_name, diag_name] : names) meta[prefix + meta_name] = entry_or(diag, diag_name, fallback_value);
  };
  copy(visible_feedback_tail_diag, "visible_feedback_tail_",
       {{"candidates", "candidates"},
        {"rank_blocked", "rank_blocked"},
        {"score_blocked", "score_blocked"},
        {"tail_score_blocked", "tail_score_blocked"},
        {"not_original_visible", "not_original_visible"}},
       0);
  copy(feedback_top5_diag, "feedback_top5_",
       {{"candidates", "candidates"},
        {"not_feedback_admitted", "not_feedback_admitted"},
        {"rank_blocked", "rank_blocked"},
        {"score_blocked", "score_blocked"}},
       0);
  copy(relation_entity_tail_diag, "relation_entity_tail_",
       {{"candidates", "candidates"},
        {"rank_blocked", "rank_blocked"},
        {"admission_blocked", "admission_blocked"},
        {"score_blocked", "score_blocked"},
        {"no_relation_entity", "no_relation_entity"},
        {"no_slot", "no_slot"}},
       0);
  record_llm_final_sort_feedback_tail_meta(meta, feedback_tail_diag);
  // The details of a promoted row are written only when a promotion took place, so a reader of the
  // meta must allow for these keys being absent. The same holds for the two blocks below.
  if (truthy(visible_feedback_tail_diag, "promoted")) {
    const Json& diag = visible_feedback_tail_diag;
    meta["visible_feedback_tail_promoted_file"] = entry_or(diag, "promoted_file", "");
    meta["visible_feedback_tail_promoted_admission_rank"] = entry_or(diag, "promoted_feedback_admission_rank", 0);
    meta["visible_feedback_tail_promoted_candidate_rank"] = entry_or(diag, "promoted_candidate_rank", 0);
    meta["visible_feedback_tail_promoted_score"] = entry_or(diag, "promoted_score", 0.0);
  }
  if (truthy(feedback_top5_diag, "promoted")) {
    const Json& diag = feedback_top5_diag;
    meta["feedback_top5_promoted_file"] = entry_or(diag, "promoted_file", "");
    meta["feedback_top5_promoted_fallback_rank"] = entry_or(diag, "promoted_fallback_rank", 0);
    meta["feedback_top5_promoted_from_rank"] = entry_or(diag, "promoted_from_rank", 0);
    meta["feedback_top5_promoted_admission_rank"] = entry_or(diag, "promoted_feedback_admission_rank", 0);
    meta["feedback_top5_promoted_score"] = entry_or(diag, "promoted_score", 0.0);
    meta["feedback_top5_displaced_file"] = entry_or(diag, "displaced_file", "");
    meta["feedback_top5_displaced_score"] = entry_or(diag, "displaced_score", 0.0);
  }
  // This guard may promote more than one row, hence arrays where the blocks above store single
  // values. Some names are shortened on the way: "promoted_relation_entities" becomes
  // "relation_entity_tail_promoted_entities".
  if (truthy(relation_entity_tail_diag, "promoted")) {
    const Json& diag = relation_entity_tail_diag;
    meta["relation_entity_tail_promoted_files"] = entry_or(diag, "promoted_files", Json::array());
    meta["relation_entity_tail_promoted_admission_ranks"] =
        entry_or(diag, "promoted_feedback_admission_ranks", Json::array());
    meta["relation_entity_tail_promoted_candidate_ranks"] = entry_or(diag, "promoted_candidate_ranks", Json::array());
    meta["relation_entity_tail_promoted_entities"] = entry_or(diag, "promoted_relation_entities", Json::array());
  }
  return ordered;
}

}  // namespace kavri::local_search::llm_final_sort
