// The head, visible-top and relation-tail guards: each repairs one narrow failure
// of a model's order and otherwise leaves the page as it came.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"

namespace kavri::local_search::llm_final_sort {
namespace {

// Rows are named by their file; `score` and `text` are what the guards read.
SearchResult row(const std::string& name, double score = 0.5, const std::string& text = "plain text") {
  return SearchResult(-1, name, text, std::nullopt, std::nullopt, 1, 2, score);
}

Rows rows(const std::vector<std::string>& names, double score = 0.5) {
  Rows out;
  for (const auto& n : names) out.push_back(row(n, score));
  return out;
}

std::vector<std::string> names(const Rows& page) {
  std::vector<std::string> out;
  for (const auto& r : page) out.push_back(r.file_path);
  return out;
}

// Built from a row with the default score, yet it has to match rows with other scores: later cases
// protect or admit X at 0.1. The score must therefore stay out of the key.
Key key(const std::string& name) { return shared::noindex_result_key(row(name)); }

KeySet keys(const std::vector<std::string>& names) {
  KeySet out;
  for (const auto& n : names) out.insert(key(n));
  return out;
}

AdmissionRanks ranks(const std::map<std::string, std::int64_t>& admitted) {
  AdmissionRanks out;
  for (const auto& [n, rank] : admitted) out[key(n)] = rank;
  return out;
}

using Names = std::vector<std::string>;

// The guard looks at the first two slots. A row there keeps its place if it belongs to the
// fallback's first two rows, was admitted by feedback or is a protected selection; any other gives
// way to a missing fallback head row and moves down behind the head. The page is then cut to
// top_k.
TEST(HeadGuard, UnsupportedRowsCannotEvictTheFallbackHead) {
  struct Case {
    std::string label;
    Names ordered;
    Names fallback;
    std::int64_t top_k;
    std::map<std::string, std::int64_t> admitted;
    Names protected_keys;
    Names expected;
    std::int64_t restored;
  };
  // In "one unsupported row", F1 belongs to the fallback head and stays, F0 is brought back behind
  // it, X follows, and A falls off because top_k is 3. With R admitted, only X's slot is free: F0
  // takes it and F1 is not restored. Where both head rows are unsupported, X and Y move to slots 3
  // and 4, and on the full page A and B are lost.
  const std::vector<Case> cases = {
      {"top_k 1 is never guarded", {"X", "Y"}, {"F0", "F1"}, 1, {}, {}, {"X"}, 0},
      {"an empty fallback", {"X", "Y", "Z"}, {}, 3, {}, {}, {"X", "Y", "Z"}, 0},
      {"a single fallback row", {"X", "Y"}, {"F0"}, 2, {}, {}, {"X", "Y"}, 0},
      {"an unchanged head is only cut", {"F0", "F1", "A", "B"}, {"F0", "F1"}, 3, {}, {}, {"F0", "F1", "A"}, 0},
      {"both head rows admitted by feedback", {"R", "S", "F0"}, {"F0", "F1"}, 3, {{"R", 7}, {"S", 9}}, {},
       {"R", "S", "F0"}, 0},
      {"the fallback head in another order", {"F1", "F0", "A"}, {"F0", "F1"}, 3, {}, {}, {"F1", "F0", "A"}, 0},
      {"one unsupported row", {"X", "F1", "A"}, {"F0", "F1", "A"}, 3, {}, {}, {"F1", "F0", "X"}, 1},
      {"a supported row keeps its slot ahead of the restored row", {"R", "X", "A"}, {"F0", "F1"}, 4, {{"R", 1}}, {},
       {"R", "F0", "X", "A"}, 1},
      {"a protected selection counts as admitted", {"P", "X", "A"}, {"F0", "F1"}, 4, {}, {"P"},
       {"P", "F0", "X", "A"}, 1},
      {"two unsupported rows on a full page drop its last rows", {"X", "Y", "A", "B"}, {"F0", "F1"}, 4, {}, {},
       {"F0", "F1", "X", "Y"}, 2},
      {"a short page is filled from the fallback", {"X", "Y"}, {"F0", "F1", "F2"}, 4, {}, {},
       {"F0", "F1", "X", "Y"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const AdmissionRanks admitted = ranks(c.admitted);
    const KeySet protected_set = keys(c.protected_keys);
    // Empty sets are passed as null here, so the cases also cover a caller that has no feedback
    // ranks or protected rows.
    auto [page, restored] = guard_llm_final_sort_head(rows(c.ordered), rows(c.fallback), c.top_k,
                                                      c.admitted.empty() ? nullptr : &admitted,
                                                      c.protected_keys.empty() ? nullptr : &protected_set);
    EXPECT_EQ(names(page), c.expected);
    EXPECT_EQ(restored, c.restored);
  }
}

// Ranks 1 and 40 must give the same page: this guard asks only whether a key was admitted. The
// visible-top guard, by contrast, compares the ranks themselves.
TEST(HeadGuard, OnlyWhichKeysFeedbackAdmittedMatters) {
  const Rows ordered = rows({"R", "X", "A"});
  const Rows fallback = rows({"F0", "F1"});
  const AdmissionRanks early = ranks({{"R", 1}});
  const AdmissionRanks late = ranks({{"R", 40}});
  EXPECT_EQ(names(guard_llm_final_sort_head(ordered, fallback, 3, &early).first),
            names(guard_llm_final_sort_head(ordered, fallback, 3, &late).first));
}

// Twelve fallback rows F1..F12; the page holds F1..F9, then X, then F11, F12.
class VisibleTopGuard : public ::testing::Test {
 protected:
  Rows fallback_ = [] {
    Rows out;
    for (int i = 1; i <= 12; ++i) out.push_back(row("F" + std::to_string(i), 0.5));
    return out;
  }();
  // Index 9 is slot 10, so X stands where F10 would be, and F10 is the one fallback row missing
  // from the page.
  Rows page(const SearchResult& x) const {
    Rows out(fallback_.begin(), fallback_.begin() + 9);
    out.push_back(x);
    out.push_back(fallback_[10]);
    out.push_back(fallback_[11]);
    return out;
  }
  // When F10 returns to slot 10, X moves to the slot right after it and F11 shifts down by one;
  // F12 drops off because the page is limited to 12 rows.
  const Names restored_page_ = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "X", "F11"};
  const Names unchanged_page_ = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "X", "F11", "F12"};
};

TEST_F(VisibleTopGuard, AComparableFallbackRowTakesBackItsSlotUnlessTheIntruderIsSupported) {
  struct Case {
    std::string label;
    SearchResult x;
    std::map<std::string, std::int64_t> admitted;
    std::vector<std::string> feedback_anchors;
    Names protected_keys;
    bool restored;
  };
  // F10 scores 0.5. X at 0.52 still yields and at 0.55 it holds, so the slack lies between 0.02
  // and 0.05. Support outweighs the score: even at 0.01, X stays if its text names a feedback
  // anchor. If both rows were admitted, F10 must have the strictly lower rank, so 2 beats 3 but 3
  // does not.
  const std::vector<Case> cases = {
      {"an ordinary row within the score slack", row("X", 0.52), {}, {}, {}, true},
      {"a clearly stronger row", row("X", 0.55), {}, {}, {}, false},
      {"a protected selection", row("X", 0.1), {}, {}, {"X"}, false},
      {"a feedback-admitted row", row("X", 0.1), {{"X", 3}}, {}, {}, false},
      {"a feedback row yields to an earlier admission", row("X", 0.1), {{"X", 3}, {"F10", 2}}, {}, {}, true},
      {"but not to an equal admission", row("X", 0.1), {{"X", 3}, {"F10", 3}}, {}, {}, false},
      {"a row naming a specific feedback anchor", row("X", 0.01, "the Harborview Lighthouse keeper"), {},
       {"Harborview Lighthouse"}, {}, false},
      {"a row naming no feedback anchor", row("X", 0.01, "the keeper"), {}, {"Harborview Lighthouse"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const AdmissionRanks admitted = ranks(c.admitted);
    const KeySet protected_set = keys(c.protected_keys);
    // An empty map and an empty set are passed here as they are, and must act as no support at
    // all.
    auto [out, restored] = guard_llm_final_sort_visible_top(page(c.x), fallback_, 12, &admitted, c.feedback_anchors,
                                                            &protected_set);
    EXPECT_EQ(names(out), c.restored ? restored_page_ : unchanged_page_);
    EXPECT_EQ(restored, c.restored ? 1 : 0);
  }
}

TEST(VisibleTopGuardEdges, SmallWindowsProtectedSlotsAndSeveralRestores) {
  // Fewer than three rows: never guarded.
  EXPECT_EQ(guard_llm_final_sort_visible_top(rows({"X", "Y", "Z"}), rows({"F1", "F2"}), 3).second, 0);
  // The only eligible rows stand in slots 1 and 2: nothing is restored.
  auto [kept, kept_count] =
      guard_llm_final_sort_visible_top(rows({"X", "Y", "F1"}), rows({"F1", "F2", "F3"}), 3);
  // F2 and F3 are missing, but X and Y stand in the first two slots, which this guard leaves
  // alone, and slot 3 already holds a fallback row.
  EXPECT_EQ(names(kept), (Names{"X", "Y", "F1"}));
  EXPECT_EQ(kept_count, 0);
  // Two missing rows take the two lowest slots; the displaced rows follow the
  // window, the second displaced first, and the page keeps top_k rows.
  auto [page, restored] = guard_llm_final_sort_visible_top(rows({"F1", "F2", "X", "Y", "F5", "F6"}),
                                                           rows({"F1", "F2", "F3", "F4", "F5"}), 6);
  // F3 is placed first and takes the lower slot 4 from Y; F4 then takes slot 3 from X, which is
  // why F4 stands before F3. X follows the five-row window, and Y and F6 no longer fit into six
  // rows.
  EXPECT_EQ(names(page), (Names{"F1", "F2", "F4", "F3", "F5", "X"}));
  EXPECT_EQ(restored, 2);
  // With top_k equal to the window a displaced row leaves the page.
  auto [full, full_count] = guard_llm_final_sort_visible_top(rows({"F1", "F2", "X"}), rows({"F1", "F2", "F3"}), 3);
  EXPECT_EQ(names(full), (Names{"F1", "F2", "F3"}));
  EXPECT_EQ(full_count, 1);
}

TEST(RelationEvidence, RelationTextAnchorHitAndPromotionKind) {
  // The raw content speaks of a wedding and the display content does not, so the check below fails
  // if the raw text is used while a rendered one exists.
  SearchResult shown = row("doc.md", 0.5, "raw content about a wedding");
  shown.display_content = "rendered text";
  shown.title = "Title";
  shown.document_header = "Doc";
  EXPECT_EQ(llm_final_sort_relation_text(shown), "Doc\nTitle\nrendered text");
  // Absent headers and titles add no blank lines: a row without any text gives an empty string.
  EXPECT_EQ(llm_final_sort_relation_text(row("e.md", 0.5, "")), "");

  struct Case {
    std::string label;
    std::string query;
    std::string text;
    std::vector<std::string> feedback;
    std::optional<std::string> kind;
  };
  // Spouse and feature questions need only fitting wording in the row and give "score_margin".
  // Parent questions also need a feedback term in the text and give "feedback_anchor". The term is
  // compared without regard to case or repeated spaces, so "  pieter   BRUEGHEL " matches "Pieter
  // Brueghel", whereas "anne of" does not match a text that merely ends in "of Anne".
  const std::vector<Case> cases = {
      {"a spouse question and a marriage", "Who was the wife of the senator?", "She MARRIED him in 1901", {},
       "score_margin"},
      {"a feature question", "Which features were played up?", "a demonstration of the tool", {}, "score_margin"},
      {"a spouse question without relation wording", "Who was the wife of the senator?", "He was elected", {},
       std::nullopt},
      {"a family question backed by a feedback term", "Who is the father of the painter?",
       "His son Pieter Brueghel", {"  pieter   BRUEGHEL "}, "feedback_anchor"},
      {"a feedback term of three characters never counts", "Who is the father of the painter?", "His son Ian",
       {"Ian"}, std::nullopt},
      {"a family question without feedback support", "Who is the father of the painter?", "His son Pieter", {},
       std::nullopt},
      {"whose mother", "whose mother was a queen", "the daughter of Anne", {"anne of"}, std::nullopt},
      {"an empty row", "Who was the wife of the senator?", "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(llm_final_sort_relation_promotion_kind(c.query, row("r.md", 0.1, c.text), c.feedback), c.kind);
  }
  // The term is found inside a longer word, so no word boundary is required.
  EXPECT_TRUE(llm_final_sort_feedback_anchor_hit(row("r.md", 0.1, "xBrueghelx"), {"brueghel"}));
  EXPECT_FALSE(llm_final_sort_feedback_anchor_hit(row("r.md", 0.1, ""), {"brueghel"}));
}

TEST(RelationTailGuard, WeakRankFourAndFiveSlotsTakeExplicitRelationEvidence) {
  const std::string wife = "Who was the wife of the senator?";
  const std::string father = "Who is the father of the painter?";
  // The first three rows are the same in every case, because the guard only gives up slots 4 and
  // 5.
  auto page = [](std::vector<SearchResult> head_rows) {
    // Ranks 1-3 strong, then the given rows from rank 4 on.
    Rows out = {row("r1", 0.9), row("r2", 0.8), row("r3", 0.7)};
    out.insert(out.end(), head_rows.begin(), head_rows.end());
    return out;
  };
  struct Case {
    std::string label;
    std::string query;
    Rows ordered;
    std::int64_t top_k;
    std::vector<std::string> feedback;
    Rows extra;
    Names expected;
    std::int64_t promoted;
  };
  // A row at 0.06 in slot 4 or 5 is strong and one at 0.04 is weak. With r4 at 0.03 and r5 at 0.2,
  // the strong r5 moves up to slot 4, the married r8 takes slot 5 and r4 goes behind all the
  // others. With r5 at 0.04, the kept row is weak itself, so the promoted m goes ahead of it. A
  // score of 0.045 against 0.03 is too small a gain to promote anything.
  const std::vector<Case> cases = {
      {"top_k 5 is never guarded", wife, page({row("r4", 0.01), row("r5", 0.01), row("m", 0.9, "married")}), 5, {},
       {}, {"r1", "r2", "r3", "r4", "r5"}, 0},
      {"strong ranks 4 and 5", wife,
       page({row("r4", 0.06), row("r5", 0.2), row("r6"), row("m", 0.9, "married")}), 10, {}, {},
       {"r1", "r2", "r3", "r4", "r5", "r6", "m"}, 0},
      {"one weak slot and a marriage at rank 8", wife,
       page({row("r4", 0.03), row("r5", 0.2), row("r6"), row("r7"), row("r8", 0.1, "they married"), row("r9"),
             row("r10")}),
       10, {}, {}, {"r1", "r2", "r3", "r5", "r8", "r6", "r7", "r9", "r10", "r4"}, 1},
      {"a promotion must clear the weak floor by the margin", wife,
       page({row("r4", 0.03), row("r5", 0.2), row("r6"), row("r7"), row("r8", 0.045, "they married")}), 10, {},
       {}, {"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8"}, 0},
      {"the promotion takes rank 4 ahead of the kept weak row", wife,
       page({row("r4", 0.01), row("r5", 0.04), row("r6"), row("m", 0.3, "married")}), 10, {}, {},
       {"r1", "r2", "r3", "m", "r5", "r6", "r4"}, 1},
      {"three promotions for two weak slots", wife,
       page({row("r4", 0.01), row("r5", 0.01), row("m1", 0.2, "married"), row("m2", 0.4, "married"),
             row("m3", 0.3, "married")}),
       10, {}, {}, {"r1", "r2", "r3", "m2", "m3", "m1", "r4", "r5"}, 2},
      {"a family relation backed by feedback at 0.04", father,
       page({row("r4", 0.5), row("r5", 0.01), row("r6"), row("s", 0.04, "her son Jan Brueghel")}), 10,
       {"Brueghel"}, {}, {"r1", "r2", "r3", "r4", "s", "r6", "r5"}, 1},
      {"the same row at 0.039", father,
       page({row("r4", 0.5), row("r5", 0.01), row("r6"), row("s", 0.039, "her son Jan Brueghel")}), 10,
       {"Brueghel"}, {}, {"r1", "r2", "r3", "r4", "r5", "r6", "s"}, 0},
      {"a window promotion on a full page pushes the weak row off", wife,
       page({row("r4", 0.5), row("r5", 0.01), row("r6")}), 6, {}, {row("w", 0.3, "married")},
       {"r1", "r2", "r3", "r4", "w", "r6"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Where more rows qualify than slots are weak, the higher scores win: m2 at 0.4 and m3 at 0.3
    // go in, and m1 at 0.2 follows in the tail. A row backed by feedback needs at least 0.04, the
    // bound included. Rows from the extra window compete as well; on a full page of six, w takes
    // the slot of r5, which then has no place left.
    auto [out, promoted] = guard_llm_final_sort_relation_tail(c.query, c.ordered, c.top_k, c.feedback, c.extra);
    EXPECT_EQ(names(out), c.expected);
    // The count covers rows moved into slots 4 and 5, not rows that merely shift, so it is at most
    // 2.
    EXPECT_EQ(promoted, c.promoted);
  }
}

}  // namespace
}  // namespace kavri::local_search::llm_final_sort
