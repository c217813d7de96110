/*
 * Checks the last steps between ranked rows and the page handed back. In final_page, rows pass the
 * autocut at a score cliff, an optional hook, the cap and then a gate on weak tail rows, and the
 * counters record how many each step removed. The late check either publishes a reselected page or
 * restores the accepted one, and finalize_selected bounds its result by the rerank cap. Hooks may
 * reorder, rescore or drop rows; an added or repeated row raises ValueError.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kavri/search/local_search/kernel/kernel.h"
#include "kavri/rt/errors.h"

namespace kavri::local_search::kernel {
namespace {

using Rows = std::vector<SearchResult>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// `fused` is separate from `score`, so a row can sit on the plateau at 1.0 and still carry weak
// evidence of its own.
SearchResult row(const std::string& path, double score, std::optional<double> fused = std::nullopt) {
  SearchResult r(-1, path, "text of " + path, std::nullopt, std::nullopt, 1, 2, score);
  r.fused_score = fused;
  return r;
}

// n rows "r0".."r<n-1>", every one scoring 1.0.
Rows flat(int n) {
  Rows rows;
  for (int i = 0; i < n; ++i) rows.push_back(row("r" + std::to_string(i), 1.0));
  return rows;
}

std::vector<std::string> paths(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.file_path);
  return out;
}

// A row whose own evidence sits far below the page: the weak-tail gate drops it
// anywhere past the protected head.
SearchResult weak(const std::string& path) { return row(path, 1.0, 0.05); }

TEST(FinalPage, CountersAccountForEveryDroppedRow) {
  // Twelve rows on a plateau then a cliff: autocut keeps 12, the cap 10, and the
  // gate drops the weak row at position 8 without filling its slot.
  Rows top = flat(15);
  for (int i = 12; i < 15; ++i) top[i].score = 0.0;
  top[8] = weak("weak");
  // Setting a query switches the gate on. "zebra" appears in no row's path or text, so a weak row
  // has no match to speak for it.
  const FinalPagePolicy gated{.tail_quality_query = std::string("zebra")};
  auto [page, counters] = final_page(top, 10, gated);
  // Fifteen rows lose 3 to autocut, 2 to the cap and 1 to the gate, which leaves 9. The gate runs
  // after the cap, so no later row moves up into the gap.
  EXPECT_EQ(page.size(), 9u);
  EXPECT_EQ(counters, (PageCounters{.min_results = 3,
                                    .dropped = 6,
                                    .autocut_dropped = 3,
                                    .post_autocut_dropped = 0,
                                    .cap_dropped = 2,
                                    .tail_quality_dropped = 1}));
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(counters.to_json().dump(),
            R"({"min_results":3,"dropped":6,"autocut_dropped":3,"post_autocut_dropped":0,"cap_dropped":2,)"
            R"("tail_quality_dropped":1})");

  // Without a gate query the gate key is absent; top_k 0 caps everything away.
  auto [none, zero] = final_page(top, 0, FinalPagePolicy{});
  EXPECT_TRUE(none.empty());
  // With `top_k` at 0 the minimum falls to 0 as well, and the total of 15 is 3 from autocut plus
  // 12 from the cap.
  EXPECT_EQ(zero, (PageCounters{.min_results = 0, .dropped = 15, .autocut_dropped = 3, .cap_dropped = 12, .tail_quality_dropped = std::nullopt}));
  EXPECT_FALSE(zero.to_json().contains("tail_quality_dropped"));

  for (const auto& policy : {FinalPagePolicy{}, gated}) {
    auto [empty, counts] = final_page({}, 10, policy);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(counts.min_results, 3);
    EXPECT_EQ(counts.dropped + counts.autocut_dropped + counts.cap_dropped, 0);
    // Zero means the gate ran and dropped nothing; nullopt means there was no gate. Empty input
    // must keep the two apart.
    EXPECT_EQ(counts.tail_quality_dropped, policy.tail_quality_query ? std::optional<std::int64_t>(0) : std::nullopt);
  }
}

TEST(FinalPage, PostAutocutHookMayOnlyReorderOrDrop) {
  Rows top = flat(6);
  for (int i = 4; i < 6; ++i) top[i].score = 0.0;  // autocut keeps r0..r3
  // The hook receives the four rows left by autocut and returns two in a new order; with the two
  // cut before it, that makes four dropped in all.
  const FinalPagePolicy reorder{.post_autocut = [](const Rows& rows) { return Rows{rows[2], rows[0]}; }};
  auto [page, counters] = final_page(top, 10, reorder);
  EXPECT_EQ(paths(page), (std::vector<std::string>{"r2", "r0"}));
  EXPECT_EQ(counters.post_autocut_dropped, 2);
  EXPECT_EQ(counters.dropped, 4);

  const std::string message =
      "FinalPagePolicy.post_autocut reintroduced rows removed by autocut or duplicated existing rows";
  const Rows removed = {top[5]};
  // The first hook brings back r5, which autocut removed; the second returns r1 twice. Both break
  // the same subset rule and give the same message.
  for (const ResultsHook& bad : {ResultsHook([&](const Rows& rows) { return Rows{rows[0], removed[0]}; }),
                                 ResultsHook([](const Rows& rows) { return Rows{rows[1], rows[1]}; })}) {
    try {
      final_page(top, 10, FinalPagePolicy{.post_autocut = bad});
      ADD_FAILURE() << "the hook's output was accepted";
    } catch (const rt::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // Rescoring a row keeps its identity, and the hook's non-finite scores are zeroed.
  const FinalPagePolicy rescore{.post_autocut = [](const Rows& rows) {
    Rows out = rows;
    out[0].score = kNaN;
    return out;
  }};
  // The row stays first with 0.0 although the others score 1.0, so the hook's order is kept and
  // not sorted again.
  EXPECT_EQ(final_page(top, 10, rescore).first.front().score, 0.0);
}

TEST(TerminalTailPage, GatesOnlyThePageAndNeverFillsIt) {
  Rows top = flat(15);
  top[4] = weak("w4");
  top[7] = weak("w7");
  auto [page, dropped] = terminal_tail_page("zebra", top, 10, false);
  // Ten rows are taken and the two weak ones dropped, leaving eight; r10 and later are not pulled
  // in to fill the page.
  EXPECT_EQ(paths(page), (std::vector<std::string>{"r0", "r1", "r2", "r3", "r5", "r6", "r8", "r9"}));
  EXPECT_EQ(dropped, 2);

  // The protected head of three is never touched.
  const Rows head = {weak("a"), weak("b"), weak("c")};
  auto [same, none] = terminal_tail_page("zebra", head, 5, false);
  EXPECT_EQ(paths(same), paths(head));
  EXPECT_EQ(none, 0);
}

TEST(ValidateLateSelectedPage, PublishesWholeOrRestoresTheAcceptedPage) {
  // The accepted page has its weak row in the protected head.
  const Rows accepted = {weak("w"), row("a", 1.0), row("b", 1.0), row("c", 1.0)};
  const auto names = [](const auto& result) { return paths(result.first); };
  struct Case {
    const char* what;
    Rows selected;
    // Without a count, the selected page must be as long as the accepted one. With a count, that
    // many leading rows are published, and zero or less publishes none.
    std::optional<std::int64_t> publish_count;
    std::vector<std::string> published;
    LateGateQuality quality;
  };
  // The weak row survives at index 1, inside the head of three, but is dropped at index 3, and
  // that single drop restores the accepted page. The shorter page is restored with no drop at all.
  // In the prefix case the weak row stands at index 3, beyond the three published rows, so the
  // gate does not count it.
  const std::vector<Case> cases = {
      {"a reorder the gate keeps", {accepted[1], accepted[0], accepted[2], accepted[3]}, std::nullopt,
       {"a", "w", "b", "c"}, {true, 0, false}},
      {"a reorder that moves the weak row out of the head",
       {accepted[1], accepted[2], accepted[3], accepted[0]}, std::nullopt, {"w", "a", "b", "c"}, {true, 1, true}},
      {"a shorter page", {accepted[0], accepted[1], accepted[2]}, std::nullopt, {"w", "a", "b", "c"},
       {true, 0, true}},
      {"a published prefix", {accepted[3], accepted[2], accepted[1], accepted[0]}, 3, {"c", "b", "a"},
       {true, 0, false}},
      {"an empty prefix", accepted, 0, {}, {true, 0, false}},
      {"a negative prefix", accepted, -2, {}, {true, 0, false}},
  };
  for (const auto& c : cases) {
    auto result = validate_late_selected_page("zebra", accepted, c.selected, 10, false, c.publish_count);
    EXPECT_EQ(names(result), c.published) << c.what;
    EXPECT_EQ(result.second, c.quality) << c.what;
  }
  // The names here show what the bare braces in the table stand for, in the same order.
  const LateGateQuality restored{.enabled = true, .dropped = 1, .restored_fallback = true};
  EXPECT_EQ(restored.to_json().dump(),
            R"({"enabled":true,"dropped":1,"restored_fallback":true})");
}

// Scores fall from 1.0 to 0.45 in steps of 0.05 over twelve rows, and the full-text and RRF scores
// copy them.
TEST(FinalizeSelected, WindowBoundsTheResultAndHookIsChecked) {
  Rows fused;
  for (int i = 0; i < 12; ++i) {
    SearchResult r(-1, "src/f" + std::to_string(i) + ".py", "def parse_config(): pass", std::nullopt, std::nullopt,
                   1, 1, 1.0 - 0.05 * i);
    r.fts_score = r.score;
    r.rrf_score = r.score;
    fused.push_back(r);
  }
  // Only `score` is spoiled, after the copies were made, so the row's other signals stay finite
  // and the result must contain no NaN.
  fused[3].score = kNaN;
  const FinalizePolicy plain(FinalizePolicyInit{.model_w = 0.6, .prerank_w = 0.25, .rrf_w = 0.15});
  FinalizeSelectedOptions options;
  options.top_k = 10;
  options.rerank_cap = 5;
  const Rows capped = finalize_selected("parse_config", fused, plain, options);
  EXPECT_FALSE(capped.empty());
  // The rerank cap of 5 is tighter than `top_k`, so it sets the bound.
  EXPECT_LE(capped.size(), 5u);
  for (const auto& r : capped) EXPECT_TRUE(std::isfinite(r.score)) << r.file_path;

  options.rerank_cap = 20;
  // With room for 20, all twelve rows come back although `top_k` is 10: this step is bounded by
  // the rerank window and leaves cutting to page size to others.
  EXPECT_EQ(finalize_selected("parse_config", fused, plain, options).size(), 12u);

  // `rows.begin() + 2` needs at least two rows, which the window of twelve provides.
  const FinalizePolicy dropping(FinalizePolicyInit{
      .model_w = 0.6, .prerank_w = 0.25, .rrf_w = 0.15, .post_finalize = [](const Rows& rows) {
        return Rows(rows.begin(), rows.begin() + 2);
      }});
  EXPECT_EQ(finalize_selected("parse_config", fused, dropping, options).size(), 2u);

  // The added row has a path that was not among the finalized candidates, so the check after the
  // hook throws and does not silently remove it.
  const FinalizePolicy adding(FinalizePolicyInit{
      .model_w = 0.6, .prerank_w = 0.25, .rrf_w = 0.15, .post_finalize = [](const Rows& rows) {
        Rows out = rows;
        out.push_back(row("elsewhere.py", 1.0));
        return out;
      }});
  try {
    finalize_selected("parse_config", fused, adding, options);
    ADD_FAILURE() << "an added row was accepted";
  } catch (const rt::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "FinalizePolicy.post_finalize introduced a result outside the finalized candidate set or duplicated an "
              "existing result");
  }
}

}  // namespace
}  // namespace kavri::local_search::kernel
