/*
 * Checks the settings that steer the feedback stage: whether round two runs, how many seeds and
 * first-round rows it works with, and how raw config values are read. The window sizes combine the
 * requested count with the query, the mode or the rerank setup. The readers answer a malformed or
 * out-of-range value with the caller's default rather than an error.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "kavri/search/local_search/feedback_stage/feedback_stage.h"

namespace kavri::local_search::feedback_stage {
namespace {

using json = nlohmann::ordered_json;

// The mode decides first: ultra runs with a default config, normal runs once the flag is set, and
// fast stays off even then.
TEST(FeedbackStageSettings, RoundTwoGate) {
  config::Config config;
  EXPECT_TRUE(noindex_ultra_feedback_enabled("ultra", config));
  EXPECT_FALSE(noindex_ultra_feedback_enabled("normal", config));
  config.search.noindex_ultra_feedback_enabled = true;
  EXPECT_TRUE(noindex_ultra_feedback_enabled("normal", config));
  EXPECT_FALSE(noindex_ultra_feedback_enabled("fast", config));
}

TEST(FeedbackStageSettings, SeedWindow) {
  const config::Config defaults;
  const std::string complex = "who wrote the book that won the prize when it was published";
  EXPECT_EQ(ultra_feedback_seed_top_k(complex, defaults, 0), 0);
  EXPECT_EQ(ultra_feedback_seed_top_k(complex, defaults, -3), 0);
  EXPECT_EQ(ultra_feedback_seed_top_k(complex, defaults, 5), 5);
  EXPECT_EQ(ultra_feedback_seed_top_k("where is the config loaded", defaults, 10), 10);
  // A complex query widens 10 to 20 but leaves 5 and 30 as requested, and the plain query above
  // keeps its 10.
  EXPECT_EQ(ultra_feedback_seed_top_k(complex, defaults, 10), 20);
  EXPECT_EQ(ultra_feedback_seed_top_k(complex, defaults, 30), 30);
  config::Config configured;
  configured.search.noindex_ultra_feedback_seed_top_k = 15;
  EXPECT_EQ(ultra_feedback_seed_top_k(complex, configured, 10), 15);  // no adaptive widening on top
  config::Config fixed;
  fixed.search.noindex_ultra_feedback_adaptive_seed = false;
  EXPECT_EQ(ultra_feedback_seed_top_k(complex, fixed, 12), 12);

  struct Case {
    const char* query;
    int markers;
  } cases[] = {{"Andrew orange", 0}, {"AND or", 2}, {"whose", 1}, {"who's", 1}, {"", 0}};
  // Markers count as whole words in either case, so the letters "and" in Andrew and "or" in orange
  // add nothing, while who's counts once.
  for (const auto& c : cases) EXPECT_EQ(ultra_feedback_complex_query_marker_count(c.query), c.markers) << c.query;
}

TEST(FeedbackStageSettings, FirstRoundWindow) {
  config::Settings settings;
  settings.rerank_url = "http://127.0.0.1:9/v1";
  settings.final_rerank_model = "final-model";
  struct Case {
    int top_k;
    int expected;
  } cases[] = {{10, 20}, {25, 50}, {30, 50}, {50, 50}, {0, 0}};
  // The window is twice the requested count, capped at 50: 10 gives 20, and 30 would give 60 but
  // stops at 50.
  for (const auto& c : cases) EXPECT_EQ(ultra_first_round_top_k("ultra", &settings, c.top_k, false), c.expected);
  EXPECT_EQ(ultra_first_round_top_k("ultra", &settings, 10, true), 10);
  EXPECT_EQ(ultra_first_round_top_k("normal", &settings, 10, false), 10);
  EXPECT_EQ(ultra_first_round_top_k("ultra", nullptr, 10, false), 10);
  config::Settings blank = settings;
  blank.final_rerank_model = "   ";
  blank.rerank_model = "   ";
  // Whitespace counts as unset, both for the model names here and for the endpoint below, and the
  // window then stays at the requested 10.
  EXPECT_EQ(ultra_first_round_top_k("ultra", &blank, 10, false), 10);
  config::Settings no_endpoint = settings;
  no_endpoint.rerank_url = " ";
  EXPECT_EQ(ultra_first_round_top_k("ultra", &no_endpoint, 10, false), 10);
}

TEST(FeedbackStageSettings, TolerantReadersFallBackToTheDefault) {
  struct IntCase {
    json raw;
    std::int64_t expected;
  } ints[] = {{0, 120},   {500, 120}, {200, 200}, {12.7, 12}, {"150", 150}, {" 150 ", 150},
              {"1e2", 120}, {nullptr, 120}, {true, 1}, {json::array(), 120}, {"abc", 120}};
  // An out-of-range number gives the default, not the nearest bound, so 500 becomes 120 and not
  // 200. The fraction 12.7 is cut to 12 and true reads as 1. The string 1e2 is rejected, although
  // 150 with spaces around it is accepted.
  for (const auto& c : ints) EXPECT_EQ(detail::int_setting(c.raw, 120, 1, 200), c.expected) << c.raw.dump();
  EXPECT_EQ(detail::int_setting(321, 80, 1, 320), 80);
  EXPECT_EQ(detail::int_setting(320, 80, 1, 320), 320);

  struct FloatCase {
    json raw;
    double expected;
  } floats[] = {{"nan", 30.0}, {"inf", 30.0}, {-1.0, 30.0}, {0.05, 30.0}, {"2.5", 2.5},
                {0.1, 0.1},    {nullptr, 30.0}, {"x", 30.0}, {7, 7.0}};
  // The texts nan and inf are refused although they name floating-point values. The minimum of 0.1
  // is itself allowed, while 0.05 falls back to 30.
  for (const auto& c : floats) EXPECT_EQ(detail::float_setting(c.raw, 30.0, 0.1), c.expected) << c.raw.dump();

  config::Config config;
  config.search.noindex_ultra_feedback_max_files = 500;
  config.search.noindex_ultra_feedback_max_chunks = 320;
  // The two limits are judged separately: 500 files is out of range and becomes 120, while 320
  // chunks sits on its upper bound and is kept.
  EXPECT_EQ(feedback_second_pass_limits(config), (std::pair<std::int64_t, std::int64_t>{120, 320}));
  config.search.noindex_ultra_second_pass_timeout_s = 0.05;
  EXPECT_EQ(search_config_float(config, "noindex_ultra_second_pass_timeout_s", 30.0, 0.1), 30.0);
  config.search.noindex_llm_final_sort_timeout_s = 2.5;
  EXPECT_EQ(search_config_float(config, "noindex_llm_final_sort_timeout_s", 30.0, 0.1), 2.5);
  EXPECT_EQ(search_config_float(config, "no_such_setting", 4.0), 4.0);
  EXPECT_EQ(search_config_int(config, "no_such_setting", 9), 9);
}

}  // namespace
}  // namespace kavri::local_search::feedback_stage
