/*
 * Checks how environment values override a request's search configuration, and how far the
 * no-cache switch reaches. The parsers return an empty optional when there is nothing usable,
 * which leaves the configured value in force, and they log a warning when a value was given but
 * rejected. apply_search_env_overrides takes a map of variables and ranks below options set by
 * flags. A CaptureSink has to exist before the code under test runs, and its messages are compared
 * in the order of the calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "kavri/store/cache_db/cache_db.h"
#include "kavri/rt/log.h"
#include "kavri/search/search.h"

namespace kavri::search {
namespace {

using Strings = std::vector<std::string>;

Strings warnings(const rt::log::CaptureSink& sink) {
  Strings out;
  for (const auto& r : sink.records()) out.push_back(r.message);
  return out;
}

TEST(SearchEnvOverrides, ParsersAcceptTheirFormsAndWarnOnTheRest) {
  rt::log::CaptureSink sink;
  // An absent value gives no override and no warning. The empty string is different: it means
  // false for a switch but is invalid for a number.
  EXPECT_EQ(env_bool_override("K", std::nullopt), std::nullopt);
  EXPECT_EQ(env_bool_override("K", " On "), true);
  EXPECT_EQ(env_bool_override("K", "YES"), true);
  EXPECT_EQ(env_bool_override("K", ""), false);
  EXPECT_EQ(env_bool_override("K", "off"), false);
  EXPECT_EQ(env_bool_override("K", "maybe"), std::nullopt);

  EXPECT_EQ(env_int_override("N", " 42 ", 0, 500), 42);
  EXPECT_EQ(env_int_override("N", "0", 0, 500), 0);
  EXPECT_EQ(env_int_override("N", "-7"), -7);
  // A value out of range is dropped and not clamped, so 501 does not become 500.
  EXPECT_EQ(env_int_override("N", "501", 0, 500), std::nullopt);
  EXPECT_EQ(env_int_override("N", "0", 1, 320), std::nullopt);
  EXPECT_EQ(env_int_override("N", "4.5", 0, 500), std::nullopt);
  EXPECT_EQ(env_int_override("N", "", 0, 500), std::nullopt);

  // The bounds are inclusive: 0.5 passes with a maximum of 0.5.
  EXPECT_EQ(env_float_override("F", "0.5", 0.0, 0.5), 0.5);
  EXPECT_EQ(env_float_override("F", " 1e1 ", 0.1), 10.0);
  EXPECT_EQ(env_float_override("F", "0.75", 0.0, 0.5), std::nullopt);
  // NaN compares false with both bounds, so testing for below or above would let it through; it
  // has to be rejected as invalid first.
  EXPECT_EQ(env_float_override("F", "nan", 0.0, 0.5), std::nullopt);
  EXPECT_EQ(env_float_override("F", "inf", 0.1), std::nullopt);
  EXPECT_EQ(env_float_override("F", "0.05", 0.1), std::nullopt);
  EXPECT_EQ(env_float_override("F", "0x10", 0.1), std::nullopt);

  // Only the ten rejected values appear, which also proves that the accepted and the absent ones
  // log nothing. Bounds for floats are printed with three decimals.
  EXPECT_EQ(warnings(sink), (Strings{"Ignoring invalid K='maybe'",
                                     "Ignoring N='501' above maximum 500",
                                     "Ignoring N='0' below minimum 1",
                                     "Ignoring invalid N='4.5'",
                                     "Ignoring invalid N=''",
                                     "Ignoring F='0.75' above maximum 0.500",
                                     "Ignoring invalid F='nan'",
                                     "Ignoring invalid F='inf'",
                                     "Ignoring F='0.05' below minimum 0.100",
                                     "Ignoring invalid F='0x10'"}));
}

TEST(SearchEnvOverrides, AppliedToTheRequestConfigurationBelowTheFlags) {
  config::Config untouched;
  config::Config c = untouched;
  {
    rt::log::CaptureSink sink;
    apply_search_env_overrides(c, {{"UNRELATED", "1"}});
    EXPECT_EQ(c, untouched);
    EXPECT_TRUE(sink.records().empty());
  }
  // Options named here count as set by a flag, and the environment must not change them.
  c.search.cli_explicit = {"noindex_window_lines", "english_weight"};
  c.search.english_weight = 0.7;
  rt::log::CaptureSink sink;
  apply_search_env_overrides(c, {{"KAVRI_NOINDEX_WINDOW_LINES", "x"},
                                 {"KAVRI_CODE_LOCALIZER", ""},
                                 {"KAVRI_NOINDEX_QMD_EXPAND", "yes"},
                                 {"KAVRI_NOINDEX_ULTRA_FEEDBACK_MAX_FILES", "200"},
                                 {"KAVRI_NOINDEX_ULTRA_FEEDBACK_MAX_CHUNKS", "321"},
                                 {"KAVRI_NOINDEX_RG_EXPAND_FACTOR_NLP", "-2"},
                                 {"KAVRI_LLM_FINAL_SORT_TIMEOUT_S", "12.5"},
                                 {"KAVRI_WEB_LLM_TIMEOUT_S", "30"},
                                 {"KAVRI_QUERY_LLM_CHANNELS", "0"}});
  EXPECT_EQ(c.search.noindex_window_lines, untouched.search.noindex_window_lines);
  EXPECT_FALSE(c.search.code_localizer_enabled);
  EXPECT_TRUE(c.search.noindex_qmd_expand);
  // 200 lies within the limit and is taken, while 321 exceeds the maximum of 320 and leaves the
  // configured value as it was.
  EXPECT_EQ(c.search.noindex_ultra_feedback_max_files, 200);
  EXPECT_EQ(c.search.noindex_ultra_feedback_max_chunks, untouched.search.noindex_ultra_feedback_max_chunks);
  EXPECT_EQ(c.search.noindex_rg_expand_factor_nlp, -2);
  EXPECT_EQ(c.search.noindex_llm_final_sort_timeout_s, 12.5);
  EXPECT_EQ(c.web_search.llm_timeout_s, 30.0);
  // Switching the query channels off sets the phrase, llm_kw and hyde_kw weights to zero, but the
  // 0.7 given by flag survives.
  EXPECT_EQ(c.search.english_weight, 0.7);
  EXPECT_EQ(c.search.phrase_weight, 0.0);
  EXPECT_EQ(c.search.llm_kw_weight, 0.0);
  EXPECT_EQ(c.search.hyde_kw_weight, 0.0);
  EXPECT_FALSE(c.search.query_llm_channels_enabled);
  // The bad window value is still reported, although the flag would have won over it anyway.
  EXPECT_EQ(warnings(sink), (Strings{"Ignoring invalid KAVRI_NOINDEX_WINDOW_LINES='x'",
                                     "Ignoring KAVRI_NOINDEX_ULTRA_FEEDBACK_MAX_CHUNKS='321' above maximum 320"}));

  config::Config on = untouched;
  apply_search_env_overrides(on, {{"KAVRI_QUERY_LLM_CHANNELS", "1"}, {"KAVRI_NOINDEX_WINDOW_LINES", "30"}});
  // Switching the channels on leaves the weights alone, and without a flag the window override of
  // 30 now takes effect.
  EXPECT_EQ(on.search.llm_kw_weight, untouched.search.llm_kw_weight);
  EXPECT_TRUE(on.search.query_llm_channels_enabled);
  EXPECT_EQ(on.search.noindex_window_lines, 30);
}

TEST(SearchEnvOverrides, NoCacheStaysWithItsOwnRequest) {
  ASSERT_FALSE(cache_db::is_cache_globally_disabled());
  // Starts as true so that the check passes only if the thread really wrote false. The thread is
  // joined while the scope is still open.
  bool other_thread_disabled = true;
  {
    request_no_cache_env scope(true);
    EXPECT_TRUE(cache_db::is_cache_globally_disabled());
    // Another request's thread, which did not inherit this context, keeps its caches.
    std::thread([&] { other_thread_disabled = cache_db::is_cache_globally_disabled(); }).join();
  }
  EXPECT_FALSE(other_thread_disabled);
  EXPECT_FALSE(cache_db::is_cache_globally_disabled());
  // A scope created with false must not disable the caches.
  request_no_cache_env off(false);
  EXPECT_FALSE(cache_db::is_cache_globally_disabled());
}

}  // namespace
}  // namespace kavri::search
