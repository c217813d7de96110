// The selector's membership: approved members that a guard evicted come back into
// the lowest unprotected slots, and evidence-state rows enter the legacy page only
// at their own seats below its head, and only when the terminal gate keeps the
// whole changed page.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"

namespace kavri::local_search::llm_final_sort {
namespace {

using Names = std::vector<std::string>;

SearchResult row(const std::string& path, double score = 1.0, std::optional<double> fused = std::nullopt) {
  SearchResult r(-1, path, "text of " + path, std::nullopt, std::nullopt, 1, 2, score);
  r.fused_score = fused;
  return r;
}

Rows rows(const Names& names) {
  Rows out;
  for (const auto& n : names) out.push_back(row(n));
  return out;
}

Names names(const Rows& page) {
  Names out;
  for (const auto& r : page) out.push_back(r.file_path);
  return out;
}

KeySet keys(const Rows& page) {
  KeySet out;
  for (const auto& r : page) out.insert(shared::noindex_result_key(r));
  return out;
}

// Another retrieve unit of the same file.
SearchResult other_unit(const std::string& path) {
  return SearchResult(-1, path, "more of " + path, std::nullopt, std::nullopt, 5, 6, 1.0);
}

Names legacy(int n) {
  Names out;
  for (int i = 0; i < n; ++i) out.push_back("l" + std::to_string(i));
  return out;
}

// Members are placed in candidate order, each missing one into the lowest slot that no member
// holds. In the first case `x` takes index 9 from `j` and then `y` takes index 8 from `i`, so the
// earlier member ends up lower on the page.
TEST(MembershipRestore, MissingMembersTakeTheLowestUnprotectedSlots) {
  struct Case {
    const char* what;
    Names page;
    Names candidates;
    std::int64_t top_k;
    Names expected;
    std::int64_t restored;
  };
  // In the second case `x`, `y` and `z` fill the three places left up to 10, and only then does
  // `w` replace `g` at index 6. In the third, `d` and `c` come after `x` in the candidates but
  // already shield their slots, so `x` lands on `b`: the members on the page have to be known
  // before the first missing one is placed.
  const std::vector<Case> cases = {
      {"two missing members fill from the bottom up", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
       {"a", "x", "y"}, 10, {"a", "b", "c", "d", "e", "f", "g", "h", "y", "x"}, 2},
      {"a short page grows by appending, then a full page gives up its lowest free row",
       {"a", "b", "c", "d", "e", "f", "g"}, {"x", "y", "z", "w"}, 10,
       {"a", "b", "c", "d", "e", "f", "w", "x", "y", "z"}, 4},
      {"a row held by a member is never a victim", {"a", "b", "c", "d"}, {"x", "d", "c"}, 4,
       {"a", "x", "c", "d"}, 1},
      {"a page held wholly by members stays", {"a", "b", "c"}, {"c", "b", "a", "x"}, 3, {"a", "b", "c"}, 0},
      {"a member already on the page is neither moved nor counted", {"a", "b", "c"}, {"a"}, 3, {"a", "b", "c"}, 0},
      {"a member listed twice comes back once", {"a", "b", "c"}, {"x", "x"}, 3, {"a", "b", "x"}, 1},
      {"a longer page is cut before anything is restored", {"a", "b", "c", "d", "e"}, {"e"}, 3, {"a", "b", "e"}, 1},
      {"a restored member is not displaced by a later one", {"a", "b", "c"}, {"x", "y", "z"}, 3,
       {"z", "y", "x"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Rows page = rows(c.page);
    const Rows candidates = rows(c.candidates);
    auto [restored_page, restored] = restore_llm_selected_candidates(page, candidates, c.top_k);
    EXPECT_EQ(names(restored_page), c.expected);
    EXPECT_EQ(restored, c.restored);
    // The result is a new page; the caller's rows must stay as they were.
    EXPECT_EQ(names(page), c.page);
  }
}

// A state's seat is its index in the selector page, moved down if that falls inside the head or on
// a seat already taken. With ten rows the head is indexes 0 to 3, so index 1 becomes seat 4 while
// index 7 stays 7. Legacy rows fill the other places in their old order, and those that no longer
// fit are reported as displaced.
TEST(StateSelectorDelta, StatesAreSeatedBelowTheLegacyHeadInSelectorOrder) {
  struct Case {
    const char* what;
    Rows baseline;
    Rows selector_page;
    Rows states;
    std::int64_t top_k;
    Names expected;
    Names displaced;
  };
  // `puts` overwrites rows of a copy, so the first selector page has lost `l1`. The expected page
  // still holds it, because legacy rows come from the baseline and the selector page supplies only
  // the states.
  auto with = [](Names page, std::vector<std::pair<std::size_t, std::string>> puts) {
    for (const auto& [at, name] : puts) page[at] = name;
    return rows(page);
  };
  // In the last case the head is a single row: the states take seats 1, 2 and 3, and `s3` would
  // need seat 4 of a four-row page, so it is dropped.
  const std::vector<Case> cases = {
      {"states at selector positions 1 and 7 sit at 4 and 7", rows(legacy(10)),
       with(legacy(10), {{1, "s1"}, {7, "s2"}}), rows({"s1", "s2"}), 10,
       {"l0", "l1", "l2", "l3", "s1", "l4", "l5", "s2", "l6", "l7"}, {"l8", "l9"}},
      {"three head states take seats 4, 5 and 6", rows(legacy(10)),
       with(legacy(10), {{0, "s0"}, {1, "s1"}, {2, "s2"}}), rows({"s0", "s1", "s2"}), 10,
       {"l0", "l1", "l2", "l3", "s0", "s1", "s2", "l4", "l5", "l6"}, {"l7", "l8", "l9"}},
      {"a state from a legacy head file is dropped", rows(legacy(10)), {other_unit("l2"), row("x")}, {other_unit("l2")},
       10, legacy(10), {}},
      {"a seated state takes its file's legacy row out of the pool", rows(legacy(10)),
       [&] {
         // The new `l8` unit takes seat 4 and the legacy `l8` row leaves, so the file appears
         // once. One row came in and one went out, so `l9` stays, and `l8` is both admitted and
         // displaced.
         Rows page = rows(legacy(10));
         page[4] = other_unit("l8");
         return page;
       }(),
       {other_unit("l8")}, 10, {"l0", "l1", "l2", "l3", "l8", "l4", "l5", "l6", "l7", "l9"}, {"l8"}},
      {"a short legacy page is complete before the seat", rows(legacy(3)), rows({"x", "y", "s"}), rows({"s"}), 10,
       legacy(3), {}},
      {"no chosen state in the selector's first rows", rows(legacy(4)), rows({"l0", "l1", "l2", "l3", "s"}), rows({"s"}), 4,
       legacy(4), {}},
      {"a seat past the page drops the state", rows(legacy(4)), rows({"s0", "s1", "s2", "s3"}),
       rows({"s0", "s1", "s2", "s3"}), 4, {"l0", "s0", "s1", "s2"}, {"l1", "l2", "l3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const KeySet state_keys = keys(c.states);
    auto [page, meta] = apply_state_selector_delta(c.baseline, c.selector_page, state_keys, c.top_k);
    EXPECT_EQ(names(page), c.expected);
    EXPECT_LE(page.size(), c.baseline.size());
    // Collected from the returned page in page order, so the metadata is checked against the rows
    // that were really seated.
    Json admitted = Json::array();
    for (const auto& r : page) {
      if (state_keys.count(shared::noindex_result_key(r))) admitted.push_back(r.file_path);
    }
    EXPECT_EQ(meta, (Json{{"admitted", admitted.size()}, {"admitted_files", admitted}, {"displaced_files", c.displaced}}));
  }
}

TEST(StateSelectorDelta, TheTerminalGateAcceptsTheChangedPageWholeOrRestoresTheLegacyPage) {
  const Rows baseline = rows(legacy(10));
  // A state row whose own evidence is weak but whose raw match is strong: only a
  // gate that accepts raw evidence under a low rerank verdict keeps it.
  SearchResult raw_state = row("s", 1.0, 0.05);
  raw_state.rerank_norm = 0.0;
  raw_state.fts_score = 5.0;
  Rows selector_page = baseline;
  selector_page[4] = raw_state;
  const KeySet state_keys = keys({raw_state});

  // The state sits at selector index 4, already below the head, so it keeps that seat and pushes
  // `l9` off the page. The later call that passes `true` differs in nothing else.
  auto [accepted, accepted_meta] =
      apply_state_selector_delta_with_terminal_quality("zebra", baseline, selector_page, state_keys, 10, false);
  EXPECT_EQ(names(accepted), (Names{"l0", "l1", "l2", "l3", "s", "l4", "l5", "l6", "l7", "l8"}));
  EXPECT_EQ(accepted_meta, (Json{{"admitted", 1},
                                 {"admitted_files", {"s"}},
                                 {"displaced_files", {"l9"}},
                                 {"terminal_tail_dropped", 0},
                                 {"terminal_tail_rejected", 0},
                                 {"terminal_tail_legacy_rejected", 0}}));

  // Code search refuses raw evidence under a low verdict: the state is rejected and
  // the exact legacy page stands, never refilled with another candidate.
  auto [code_page, code_meta] =
      apply_state_selector_delta_with_terminal_quality("zebra", baseline, selector_page, state_keys, 10, true);
  EXPECT_EQ(names(code_page), legacy(10));
  // A refused change leaves nothing in the admitted and displaced fields; only the terminal
  // counters tell that a state was dropped.
  EXPECT_EQ(code_meta, (Json{{"admitted", 0},
                             {"admitted_files", Json::array()},
                             {"displaced_files", Json::array()},
                             {"terminal_tail_dropped", 1},
                             {"terminal_tail_rejected", 1},
                             {"terminal_tail_legacy_rejected", 0}}));

  // A weak legacy row that the change keeps on the page also vetoes the change.
  Rows weak_baseline = baseline;
  // This row has the same low fused score as the state above but no raw match set. Seating `t` at
  // 4 would move it from 6 to 7, still on the page.
  weak_baseline[6] = row("weak", 1.0, 0.05);
  Rows weak_selector = weak_baseline;
  weak_selector[4] = row("t");
  auto [legacy_page, legacy_meta] = apply_state_selector_delta_with_terminal_quality(
      "zebra", weak_baseline, weak_selector, keys({row("t")}), 10, false);
  EXPECT_EQ(names(legacy_page), names(weak_baseline));
  EXPECT_EQ(legacy_meta["admitted"], 0);
  EXPECT_EQ(legacy_meta["terminal_tail_rejected"], 0);
  // The two counters separate the causes: `t` itself passes, so the state count is 0 and the kept
  // legacy row is the one counted.
  EXPECT_EQ(legacy_meta["terminal_tail_legacy_rejected"], 1);

  // No state seated: the legacy page and the three-key delta, the gate not asked.
  auto [unchanged, unchanged_meta] =
      apply_state_selector_delta_with_terminal_quality("zebra", weak_baseline, weak_baseline, keys({row("t")}), 10, false);
  // The weak row that vetoed the change above is on this page too, but `t` is not on the selector
  // page, so there is no change to refuse.
  EXPECT_EQ(names(unchanged), names(weak_baseline));
  EXPECT_EQ(unchanged_meta, empty_state_selector_delta());
}

}  // namespace
}  // namespace kavri::local_search::llm_final_sort
