/*
 * Checks how admit_tail_quota fills a result tail behind a fixed head. Rows come from two sources:
 * the plan lists, taken in turn and counted in tail_p1, and a pool scored by keyword, counted in
 * tail_p2. A total quota, a per-plan limit and a per-file cap bound the outcome.
 */
#include <gtest/gtest.h>

#include "fusion_fixture.h"

namespace kavri::local_search::search {
namespace {

using test_support::refs;
using test_support::row;
using Strings = std::vector<std::string>;

PreparedKeywordGroup group(nlp::KeywordWeights weights, double plan_weight = 1.0) {
  return PreparedKeywordGroup{std::move(weights), std::nullopt, plan_weight};
}

TEST(TailQuotaTest, NeverRepeatsAHeadRowByCoordinatesOrContent) {
  const Rows head = {row("a", 1, 10, 0.9, "head text"), row("b", 1, 10, 0.8)};
  const Rows plan = {
      row("a", 1, 12, 0.5, "other text, same coordinates"),
      row("z", 40, 50, 0.5, "head text"),  // byte-identical to a head row
      row("c", 1, 10, 0.5, "twin"),
      row("d", 1, 10, 0.5, "twin"),  // identical to the admitted c row
      row("e", 1, 10, 0.5),
  };
  // Row a:1 is refused although its end line is 12 and not 10, so file and start line decide the
  // match. With no keyword groups the pool adds nothing.
  const auto out = admit_tail_quota(plan, {plan}, {}, head, 10, 5, 20);
  EXPECT_EQ(refs(out.tail), (Strings{"c:1", "e:1"}));
  EXPECT_EQ(out.tail_p1, 2);
  EXPECT_EQ(out.tail_p2, 0);
  EXPECT_TRUE(admit_tail_quota(plan, {plan}, {}, head, 0, 5, 20).tail.empty());
}

TEST(TailQuotaTest, PerFileCapCountsHeadRows) {
  const Rows head = {row("full", 1, 5), row("full", 10, 15), row("half", 1, 5)};
  const Rows plan = {row("full", 30, 35), row("half", 30, 35), row("half", 60, 65)};
  // With a cap of 2, full already has two head rows and gets none; half has one, so half:30 is
  // taken and half:60 refused.
  const auto out = admit_tail_quota(plan, {plan}, {}, head, 10, 5, 2);
  EXPECT_EQ(refs(out.tail), (Strings{"half:30"}));
}

TEST(TailQuotaTest, FairnessSweepsRoundRobinUpToPerPlanK) {
  const Rows p1 = {row("a", 1, 5), row("a", 10, 15), row("a", 20, 25)};
  const Rows p2 = {row("b", 1, 5), row("b", 10, 15)};
  auto out = admit_tail_quota({}, {p1, p2}, {}, {}, 10, 2, 20);
  EXPECT_EQ(refs(out.tail), (Strings{"a:1", "b:1", "a:10", "b:10"}));
  out = admit_tail_quota({}, {p1, p2}, {}, {}, 3, 5, 20);
  EXPECT_EQ(refs(out.tail), (Strings{"a:1", "b:1", "a:10"}));
}

TEST(TailQuotaTest, KeywordFillTakesTheStrongestKeywordInFillOrder) {
  const Rows pool = {
      row("b", 10, 20, 0, "has Beta"),       row("a", 30, 40, 0, "beta here"), row("a", 5, 9, 0, "BETA and alpha"),
      row("c", 1, 9, 0, "gamma only"),       row("d", 1, 9, 0, "alpha"),       row("e", 1, 9, 0, "nothing"),
      row("f", 1, 9, 0, "zero weight zeta"), row("g", 1, 9, 0, "alphabet"),  // not a whole word
  };
  const std::vector<PreparedKeywordGroup> groups = {group({{"alpha", 0.5}, {"beta", 0.9}, {"zeta", 0.0}}),
                                                    group({{"gamma", 0.95}, {"zeta", -1.0}})};
  const auto out = admit_tail_quota(pool, {}, groups, {}, 10, 5, 20);
  // The best single weight ranks a row: a:5 holds beta and alpha yet counts 0.9, not 1.4, and
  // stays behind gamma's 0.95. Equal weights go by file, then numeric start line, not pool order.
  EXPECT_EQ(refs(out.tail), (Strings{"c:1", "a:5", "a:30", "b:10", "d:1"}));
  EXPECT_EQ(out.tail_p2, 5);
  EXPECT_TRUE(admit_tail_quota(pool, {}, {}, {}, 10, 5, 20).tail.empty());  // an empty union scores nothing
}

}  // namespace
}  // namespace kavri::local_search::search
