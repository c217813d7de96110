/*
 * Checks that run ids have a fixed shape and that the recency summary reduces unusable input to an
 * empty object.
 */
#include "kavri/core/quality_artifacts.h"

#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "kavri/rt/re.h"

namespace kavri::quality_artifacts {
namespace {

TEST(NewRunId, UtcStampThenSixRandomHexDigits) {
  const auto when = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours{5} +
                    std::chrono::minutes{6} + std::chrono::seconds{7};
  const std::string a = new_run_id(when);
  const std::string b = new_run_id(when);
  EXPECT_TRUE(a.starts_with("20260304T050607Z-")) << a;
  EXPECT_TRUE(rt::re::compile(R"(\d{8}T\d{6}Z-[0-9a-f]{6})").fullmatch(a)) << a;
  EXPECT_TRUE(rt::re::compile(R"(\d{8}T\d{6}Z-[0-9a-f]{6})").fullmatch(new_run_id()));
  // Fails only if three ids in a row are identical. Six hex digits give 16,777,216 values, so one
  // chance match between a and b must not break the test.
  EXPECT_FALSE(a == b && b == new_run_id(when)) << "each id draws fresh random digits";
}

TEST(BoundedRecencySummary, NonObjectsGiveNothing) {
  EXPECT_EQ(bounded_recency_summary(nlohmann::ordered_json::array({1})), nlohmann::ordered_json::object());
  EXPECT_EQ(bounded_recency_summary(nullptr), nlohmann::ordered_json::object());
  // A NaN number and a null value are both left out, so nothing remains.
  EXPECT_EQ(bounded_recency_summary({{"resolver_ms", std::nan("")}, {"revision", nullptr}}),
            nlohmann::ordered_json::object());
}

}  // namespace
}  // namespace kavri::quality_artifacts
