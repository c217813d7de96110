#include <gtest/gtest.h>

#include "kavri/llm/rerank/rerank.h"

namespace kavri::rerank {
namespace {

using Positions = std::vector<std::size_t>;

SearchResultRefs make_rows(std::size_t n) {
  SearchResultRefs rows;
  for (std::size_t i = 0; i < n; ++i)
    rows.push_back(std::make_shared<SearchResult>(static_cast<std::int64_t>(i), "f" + std::to_string(i) + ".md",
                                                  "body", std::nullopt, std::nullopt, 1, 1, 0.0));
  return rows;
}

Positions positions_of(const SearchResultRefs& out, const SearchResultRefs& rows) {
  Positions p;
  for (const auto& row : out)
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i] == row) p.push_back(i);
  return p;
}

TEST(AdmitWindowTailTest, SwapsWeakestUnprotectedRowsUpToTwice) {
  const auto rows = make_rows(8);
  const std::map<std::size_t, double> scores{{2, 0.2}, {3, 0.1}, {4, 0.1}, {5, 0.9}, {6, 0.8}, {7, 0.7}};
  const Positions page{0, 1, 2, 3, 4};
  auto out = detail::admit_window_tail(page, {5, 6, 7}, scores, rows, {rows[0].get(), rows[1].get()}, 0.5);
  EXPECT_EQ(out.page, (Positions{0, 1, 2, 5, 6}));
  EXPECT_EQ(out.admitted, (Positions{5, 6}));
  EXPECT_EQ(out.displaced, (Positions{4, 3}));

  // Nothing below the page: a copy of the page.
  out = detail::admit_window_tail(page, {}, scores, rows, {}, 0.5);
  EXPECT_EQ(out.page, page);
  EXPECT_TRUE(out.admitted.empty() && out.displaced.empty());
}

TEST(AdmitWindowTailTest, MarginIsInclusiveAndAFailureEndsTheWalk) {
  const auto rows = make_rows(5);
  // 0.75 against 0.25 with margin 0.5 is admitted.
  auto out = detail::admit_window_tail({0, 1}, {2}, {{0, 0.9}, {1, 0.25}, {2, 0.75}}, rows, {}, 0.5);
  EXPECT_EQ(out.admitted, (Positions{2}));
  EXPECT_EQ(out.page, (Positions{0, 2}));
  // A hair below fails, and the later, equally weak candidate is never tried even
  // though it would pass against another victim.
  out = detail::admit_window_tail({0, 1}, {2, 3}, {{0, 0.9}, {1, 0.25}, {2, 0.7499}, {3, 0.7499}}, rows, {}, 0.5);
  EXPECT_TRUE(out.admitted.empty());
  EXPECT_EQ(out.page, (Positions{0, 1}));
  // Equal candidates: the one given first goes first; missing entries count 0.0, so
  // page row 1 without a score is the natural victim, and row 0 is then too strong.
  out = detail::admit_window_tail({0, 1}, {4, 3}, {{0, 0.9}, {3, 0.6}, {4, 0.6}}, rows, {}, 0.5);
  EXPECT_EQ(out.admitted, (Positions{4}));
  EXPECT_EQ(out.displaced, (Positions{1}));
  // Admitted rows are never displaced again and protected rows never leave.
  out = detail::admit_window_tail({0, 1}, {2, 3}, {{2, 1.0}, {3, 1.0}}, rows, {rows[0].get()}, 0.5);
  EXPECT_EQ(out.admitted, (Positions{2}));
  EXPECT_EQ(out.page, (Positions{0, 2}));
}

TEST(AdmitWindowTailTest, ProtectionIsByRecordNotByContent) {
  auto rows = make_rows(3);
  // Row 1 is an equal-content copy of row 0: protecting row 0 leaves it exposed.
  rows[1] = std::make_shared<SearchResult>(*rows[0]);
  const auto out = detail::admit_window_tail({0, 1}, {2}, {{2, 1.0}}, rows, {rows[0].get()}, 0.5);
  EXPECT_EQ(out.displaced, (Positions{1}));
}

TEST(PromoteToPageTest, PicksLandBehindKeptRowsAndOverflowStaysOffPage) {
  EXPECT_EQ(detail::promote_to_page({2, 0, 1}, {}, 2), (Positions{2, 0, 1}));
  EXPECT_EQ(detail::promote_to_page({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {7}, 5, {0, 1}),
            (Positions{0, 1, 2, 3, 7, 4, 5, 6, 8, 9}));
  EXPECT_EQ(detail::promote_to_page({0, 1, 2, 3, 4, 5}, {4, 5}, 3, {0, 1, 2}), (Positions{0, 1, 2, 4, 5, 3}));
  // A pick already on the page moves to its back.
  EXPECT_EQ(detail::promote_to_page({0, 1, 2, 3}, {0, 3}, 3), (Positions{1, 0, 3, 2}));
}

TEST(OrderFinalWindowTest, PipelineReclaimsTheBackOfThePage) {
  const auto rows = make_rows(10);
  const Positions reversed{9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  EXPECT_EQ(positions_of(order_final_window(rows, reversed, 4), rows), (Positions{9, 8, 1, 0, 7, 6, 5, 4, 3, 2}));
  // No page boundary, or one past the window: the cross-encoder alone.
  EXPECT_EQ(positions_of(order_final_window(rows, reversed), rows), reversed);
  EXPECT_EQ(positions_of(order_final_window(rows, reversed, 10), rows), reversed);
  // One row: as given, whatever ce_order says.
  const auto one = make_rows(1);
  EXPECT_EQ(order_final_window(one, {}, 1), one);
}

TEST(OrderFinalWindowTest, BridgeRowsTakeOnlySlotsOutsideThePipelineHead) {
  auto rows = make_rows(8);
  rows[5]->bridge_admitted = true;
  rows[6]->bridge_admitted = true;
  // k = 1: no rescue, the first bridge row below the page takes the slot and the
  // cross-encoder's first row moves behind all bridge rows.
  EXPECT_EQ(positions_of(order_final_window(rows, {3, 5, 0, 1, 2, 4, 6, 7}, 1), rows),
            (Positions{5, 6, 3, 0, 1, 2, 4, 7}));

  // k = 4: prior {0, 1}. Row 0 is already on the page and stays; row 1 is rescued.
  // The bridge rows 6 and 5 then evict the two page rows outside prior, from the
  // bottom up: bridge row 2, already on the page, goes like any other, and so does
  // the cross-encoder's top row.
  rows[2]->bridge_admitted = true;
  const auto out = order_final_window(rows, {3, 0, 2, 4, 1, 6, 5, 7}, 4);
  EXPECT_EQ(positions_of(out, rows), (Positions{0, 1, 6, 5, 3, 2, 4, 7}));
  EXPECT_EQ(out.size(), rows.size());
}

}  // namespace
}  // namespace kavri::rerank
