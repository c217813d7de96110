/*
 * Checks how a FreshnessReport sums up the gap between listed files and indexed rows. Missing plus
 * stale entries are weighed against the limit given to state(), while extra rows alone can only
 * turn "fresh" into "partial". The tests fill the report's vectors directly, so no store or
 * directory is needed.
 */
#include "kavri/scan/skill_index/freshness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavri::skill_index {
namespace {

using Paths = std::vector<std::filesystem::path>;
using Rows = std::vector<std::int64_t>;

FreshnessReport report(std::size_t missing, std::size_t stale, std::size_t extra) {
  FreshnessReport r;
  for (std::size_t i = 0; i < missing; ++i) r.missing_paths.push_back("m" + std::to_string(i) + "/SKILL.md");
  for (std::size_t i = 0; i < stale; ++i) {
    r.stale_paths.push_back("s" + std::to_string(i) + "/SKILL.md");
    r.stale_rows.push_back(static_cast<std::int64_t>(100 - i));
  }
  for (std::size_t i = 0; i < extra; ++i) r.extra_rows.push_back(static_cast<std::int64_t>(i + 1));
  // Stale entries count on both sides, missing ones only as listed and extra ones only as indexed.
  r.listed = missing + stale + 3;
  r.indexed = stale + extra + 3;
  return r;
}

TEST(SkillIndexFreshness, StateFollowsUnknownCountAndLimit) {
  struct Case {
    std::size_t missing, stale, extra;
    std::int64_t limit;
    std::string state;
  };
  // The limit is inclusive: 2 missing + 1 stale = 3 is "partial" under limit 3, while 2 + 2 = 4 is
  // "stale".
  const Case cases[] = {
      {0, 0, 0, 0, "fresh"},    {0, 0, 0, 5, "fresh"},    {0, 0, 1, 0, "partial"}, {0, 0, 4, 100, "partial"},
      {2, 1, 0, 3, "partial"},  {2, 2, 0, 3, "stale"},    {1, 0, 0, 0, "stale"},   {0, 1, 9, 0, "stale"},
      {1, 1, 1, 2, "partial"},  {0, 3, 0, 3, "partial"},
  };
  for (const Case& c : cases) {
    const FreshnessReport r = report(c.missing, c.stale, c.extra);
    EXPECT_EQ(r.state(c.limit), c.state) << c.missing << "/" << c.stale << "/" << c.extra << " limit " << c.limit;
    EXPECT_EQ(r.fresh(), c.missing + c.stale + c.extra == 0);
    EXPECT_EQ(r.missing(), c.missing);
    EXPECT_EQ(r.stale(), c.stale);
    EXPECT_EQ(r.extra(), c.extra);
  }
  const FreshnessReport empty;
  EXPECT_TRUE(empty.fresh());
  EXPECT_EQ(empty.state(0), "fresh");
}

TEST(SkillIndexFreshness, UnknownAndExcludedKeepTheirGroupOrder) {
  FreshnessReport r;
  r.missing_paths = {"z/SKILL.md", "b/SKILL.md"};
  r.stale_paths = {"a/SKILL.md"};
  r.stale_rows = {9};
  r.extra_rows = {1, 2};
  // Missing paths precede stale ones and neither group is sorted, so z stays ahead of b.
  EXPECT_EQ(r.unknown(), (Paths{"z/SKILL.md", "b/SKILL.md", "a/SKILL.md"}));
  EXPECT_EQ(r.excluded_rows(), (Rows{9, 1, 2}));
}

}  // namespace
}  // namespace kavri::skill_index
