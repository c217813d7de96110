/*
 * Checks the object that carries a result page through its late stages, and the rules on the order
 * of those stages. Rows beyond the page can be held back while stages replace the list, then
 * released behind it. Once the terminal gate has passed, the ordinary changes are refused and a
 * new list can only come in through publish_late, which asks a late gate first. Alongside the rows
 * the object keeps the placements that stages report and, if capture is on, a membership diff per
 * stage. The tests use small hand-made lists, with one run through the kernel's own gate.
 */
#include "kavri/search/local_search/page.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kavri/rt/errors.h"

namespace kavri::local_search::page {
namespace {

// The fused score stays absent unless given, which is how the evidence test tells rows made by a
// stage from rows already measured.
SearchResult row(const std::string& path, std::optional<double> fused = std::nullopt) {
  SearchResult r(-1, path, "text of " + path, std::nullopt, std::nullopt, 1, 2, 1.0);
  r.fused_score = fused;
  return r;
}

Rows rows_of(std::initializer_list<const char*> paths) {
  Rows out;
  for (const char* p : paths) out.push_back(row(p));
  return out;
}

std::vector<std::string> paths(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.file_path);
  return out;
}
using Paths = std::vector<std::string>;

// A late gate that publishes what it is given and says so.
std::pair<Rows, nlohmann::ordered_json> accept_all(const Rows&, const Rows& selected) {
  return {selected, {{"enabled", true}}};
}

// Returns the message of the RuntimeError the call throws, or a fixed text if it throws nothing,
// so a missing refusal shows up as a readable string mismatch. An exception of an unrelated type
// is not caught and fails the test.
template <class F>
std::string refusal(F&& call) {
  try {
    call();
  } catch (const rt::RuntimeError& e) {
    return e.what();
  }
  return "(no refusal)";
}

TEST(PlacementKind, ValuesDiagKeysAndProtection) {
  EXPECT_EQ(diag_key(PlacementKind::REASONING), "rescued_files");
  EXPECT_EQ(diag_key(PlacementKind::QUERY_NAMED), "hint_files");
  EXPECT_EQ(diag_key(PlacementKind::PRESENT_PROMOTION), "promoted_present_files");
  EXPECT_TRUE(PlacementKind::COUNTERPART == "counterpart");
  EXPECT_EQ(std::size(ALL_PLACEMENT_KINDS), 10u);
  const auto& kinds = arbitration_protected_kinds();
  // Eight of the ten kinds protect their file from arbitration; the two exceptions are named
  // below. A new kind changes both counts, so its protection has to be decided on purpose.
  EXPECT_EQ(kinds.size(), 8u);
  EXPECT_FALSE(kinds.contains(PlacementKind::CRASH_FRAME));
  EXPECT_FALSE(kinds.contains(PlacementKind::COMPANION));

  const std::vector<Placement> placed = {{"a", PlacementKind::INSERTED},
                                         {"b", PlacementKind::PROMOTED},
                                         {"a", PlacementKind::INSERTED}};
  // Duplicates are kept here, unlike in PageComposition::placed_files, which lists a file once.
  EXPECT_EQ(placement_files(placed, PlacementKind::INSERTED), (Paths{"a", "a"}));
}

TEST(PageComposition, OverflowHoldAndRelease) {
  // With a page size of 2, "a" and "b" form the page and "c" and "d" become the overflow. After
  // the stage sets c, a, the release appends the held rows without removing duplicates, giving c,
  // a, c, d.
  PageComposition c(rows_of({"a", "b", "c", "d"}), 2, accept_all);
  c.hold_overflow();
  EXPECT_EQ(paths(c.rows()), (Paths{"a", "b"}));  // the held rows are visible to no reader
  EXPECT_EQ(paths(c.page()), (Paths{"a", "b"}));
  EXPECT_EQ(refusal([&] { c.hold_overflow(); }), "overflow already held");
  // A stage inserts a file that is also held: both stay, held rows behind.
  c.apply("final_rescue", rows_of({"c", "a"}));
  c.release_overflow();
  EXPECT_EQ(paths(c.rows()), (Paths{"c", "a", "c", "d"}));
  EXPECT_EQ(refusal([&] { c.release_overflow(); }), "no overflow held");

  // A list no longer than the page holds an empty overflow.
  PageComposition short_list(rows_of({"a"}), 3, accept_all);
  // Holding is a state of its own and not inferred from held rows: nothing is held back here, yet
  // a second hold is refused and a release is accepted.
  short_list.hold_overflow();
  EXPECT_EQ(refusal([&] { short_list.hold_overflow(); }), "overflow already held");
  short_list.release_overflow();
  EXPECT_EQ(paths(short_list.rows()), (Paths{"a"}));

  // Readers get copies; lists longer than the page are kept whole.
  Rows copy = c.rows();
  copy.clear();
  EXPECT_EQ(c.rows().size(), 4u);
  c.set_rows(rows_of({"x", "y", "z"}));
  EXPECT_EQ(c.rows().size(), 3u);
  EXPECT_EQ(paths(c.page()), (Paths{"x", "y"}));
}

TEST(PageComposition, GateOrderIsEnforced) {
  PageComposition c(rows_of({"a", "b"}), 2, accept_all);
  nlohmann::ordered_json diag = nlohmann::ordered_json::object();
  // The refusal comes before anything is written, which the empty diag at the end of the test
  // confirms.
  EXPECT_EQ(refusal([&] { c.publish_late("x", {}, diag); }), "publish_late('x') before the terminal weak-tail gate");
  c.hold_overflow();
  // The gate is passed while the overflow is still held. That makes the next hold_overflow break
  // two rules at once, so its message shows which check runs first.
  c.pass_terminal_gate(rows_of({"a", "b"}));
  const std::string after = " after the terminal weak-tail gate; use publish_late";
  // The gate check comes before the overflow check.
  EXPECT_EQ(refusal([&] { c.hold_overflow(); }), "hold_overflow" + after);
  EXPECT_EQ(refusal([&] { c.release_overflow(); }), "release_overflow" + after);
  EXPECT_EQ(refusal([&] { c.set_rows({}); }), "set_rows" + after);
  EXPECT_EQ(refusal([&] { c.pass_terminal_gate({}); }), "pass_terminal_gate" + after);
  EXPECT_EQ(refusal([&] { c.apply("x", {}); }), "apply('x')" + after);
  EXPECT_EQ(paths(c.rows()), (Paths{"a", "b"}));
  EXPECT_TRUE(diag.empty());
}

TEST(PageComposition, DiffsRecordMembershipOnlyWhenCaptureIsOn) {
  // The last argument turns capture on. Only apply and publish_late add a diff; the hold, release,
  // set_rows and gate calls in between add none, hence three entries.
  PageComposition c(rows_of({"a", "b", "c", "d"}), 3, accept_all, {}, true);
  c.hold_overflow();
  c.apply("reorder", rows_of({"b", "a", "c"}));
  c.apply("swap", rows_of({"a", "a", "e", "b"}));  // a twice counts once; b falls off the page
  c.release_overflow();
  c.set_rows(rows_of({"a", "e", "b"}));
  c.pass_terminal_gate(rows_of({"a", "e", "b"}));
  nlohmann::ordered_json diag;
  c.publish_late("late", rows_of({"e", "a", "b"}), diag);
  ASSERT_EQ(c.late_sources().size(), 3u);
  EXPECT_EQ(c.late_sources()[0], (PageDiff{"reorder", {}, {}}));
  // The page is the first three rows, a, a, e, so its files are {a, e}. Compared with {a, b, c}
  // before the stage, e came in and b and c left. The two reorderings change no membership and
  // give empty diffs.
  EXPECT_EQ(c.late_sources()[1], (PageDiff{"swap", {"e"}, {"b", "c"}}));
  EXPECT_EQ(c.late_sources()[2], (PageDiff{"late", {}, {}}));
  EXPECT_EQ(c.late_sources()[1].to_json().dump(),
            R"({"stage":"swap","inserted_files":["e"],"removed_files":["b","c"]})");

  PageComposition off(rows_of({"a", "b", "c", "d"}), 3, accept_all);
  off.hold_overflow();
  off.apply("swap", rows_of({"d"}));
  off.release_overflow();
  off.pass_terminal_gate(rows_of({"a"}));
  off.publish_late("late", rows_of({"b"}), diag);
  EXPECT_TRUE(off.late_sources().empty());
}

TEST(PageComposition, PlacementsAndProtection) {
  PageComposition c(rows_of({"a", "b"}), 2, accept_all);
  // both.py is placed under COMPANION, which does not protect, and under NEIGHBOR, which does; one
  // protecting kind is enough. crash.py has only CRASH_FRAME and stays unprotected, though it
  // still counts as placed.
  c.apply("code_file_rescue", rows_of({"a", "b"}),
          {{"off_page.py", PlacementKind::INSERTED},
           {"crash.py", PlacementKind::CRASH_FRAME},
           {"both.py", PlacementKind::COMPANION},
           {"both.py", PlacementKind::NEIGHBOR}});
  c.apply("query_path_hint_rescue", rows_of({"a", "b"}),
          {{"hint.py", PlacementKind::PROMOTED}, {"off_page.py", PlacementKind::QUERY_NAMED}});
  // Kept even though the file is not on the page.
  EXPECT_EQ(c.protected_files(), (std::set<std::string>{"off_page.py", "both.py", "hint.py"}));
  // Files are listed once, in the order of their first placement.
  EXPECT_EQ(c.placed_files(), (Paths{"off_page.py", "crash.py", "both.py", "hint.py"}));
  EXPECT_EQ(c.placed_files("query_path_hint_rescue", std::set<PlacementKind>{PlacementKind::PROMOTED}),
            (Paths{"hint.py"}));
  // The filters look at each placement, not at a file's first one: off_page.py was INSERTED first
  // but is still found by its later QUERY_NAMED entry.
  EXPECT_EQ(c.placed_files(std::nullopt, std::set<PlacementKind>{PlacementKind::QUERY_NAMED}), (Paths{"off_page.py"}));
}

TEST(PageComposition, PublishLateThroughTheKernelGate) {
  // The weak row sits in the protected head of the accepted page.
  const Rows accepted = {row("w", 0.05), row("a"), row("b"), row("c")};
  PageComposition c(accepted, 10, validated_late_gate("zebra", 10), {}, true);
  c.pass_terminal_gate(accepted);

  // Moving the weak row out of the head fails the gate: the accepted page stays,
  // the stage's placement of a file that is not published is dropped for good.
  nlohmann::ordered_json diag = {{"stage_note", 1}};
  // Placements are filtered against the page that is published, not the one proposed. "a" is on
  // the accepted page and keeps its placement, while gone.py is on neither.
  c.publish_late("code_source_tier_order", {accepted[1], accepted[2], accepted[3], accepted[0]}, diag,
                 {{"a", PlacementKind::INSERTED}, {"gone.py", PlacementKind::RELATION}});
  EXPECT_EQ(paths(c.page()), (Paths{"w", "a", "b", "c"}));
  // The gate's report is added under its own key, and the note the stage had already written is
  // kept.
  EXPECT_EQ(diag.dump(),
            R"({"stage_note":1,"terminal_quality":{"enabled":true,"dropped":1,"restored_fallback":true}})");
  EXPECT_EQ(c.protected_files(), (std::set<std::string>{"a"}));
  EXPECT_EQ(c.late_sources().back(), (PageDiff{"code_source_tier_order", {}, {}}));

  // A reorder the gate keeps is published.
  nlohmann::ordered_json ok;
  // Here "w" moves only from first to second place and the gate accepts it, whereas the move to
  // fourth place above was refused.
  c.publish_late("code_decision_judge", {accepted[1], accepted[0], accepted[2], accepted[3]}, ok);
  EXPECT_EQ(paths(c.page()), (Paths{"a", "w", "b", "c"}));
  EXPECT_EQ(ok["terminal_quality"]["restored_fallback"], false);
}

TEST(PageComposition, OwnEvidenceAppliesToAdoptedListsAndFailuresChangeNothing) {
  // Rows a stage made (no fused_score) get the evidence finalize measured.
  const OwnEvidence own = [](const Rows& rows) {
    Rows out = rows;
    for (auto& r : out) {
      if (r.file_path == "boom") throw rt::ValueError("no evidence for boom");
      // Fills in only a missing score, so evidence a row already carries is never overwritten.
      if (!r.fused_score) r.fused_score = 0.5;
    }
    return out;
  };
  PageComposition c(rows_of({"a"}), 2, accept_all, own);
  // The evidence function runs on the list given to the constructor as well as on lists from later
  // stages.
  EXPECT_EQ(c.rows().front().fused_score, 0.5);
  c.apply("stage", rows_of({"b"}));
  EXPECT_EQ(c.rows().front().fused_score, 0.5);
  // The evidence is computed before the new list and its placements are stored, so the throw
  // leaves the rows at "b" and records no placement.
  EXPECT_THROW(c.apply("stage", rows_of({"boom"}), {{"boom", PlacementKind::INSERTED}}), rt::ValueError);
  EXPECT_EQ(paths(c.rows()), (Paths{"b"}));
  EXPECT_TRUE(c.placed_files().empty());

  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not convert to the gate's signature.
  const LateGate failing = [](const Rows&, const Rows&) -> std::pair<Rows, nlohmann::ordered_json> {
    throw rt::ValueError("gate failed");
  };
  // Capture is on so that the empty late_sources checked at the end means that the failed stage
  // recorded no diff, not that recording was off.
  PageComposition g(rows_of({"a"}), 2, failing, {}, true);
  g.pass_terminal_gate(rows_of({"a"}));
  nlohmann::ordered_json diag = nlohmann::ordered_json::object();
  EXPECT_THROW(g.publish_late("late", rows_of({"b"}), diag, {{"b", PlacementKind::INSERTED}}), rt::ValueError);
  EXPECT_EQ(paths(g.rows()), (Paths{"a"}));
  EXPECT_TRUE(diag.empty());
  EXPECT_TRUE(g.placed_files().empty());
  EXPECT_TRUE(g.late_sources().empty());
}

}  // namespace
}  // namespace kavri::local_search::page
