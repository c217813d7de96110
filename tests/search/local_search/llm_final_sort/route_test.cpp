/*
 * Checks which model endpoint the final sort uses and when it leaves rows to a judge.
 * Request-scoped variables can name an explicit route; otherwise late_selector_route compares the
 * main settings with the ask settings and returns an optional route plus a label.
 * declared_units_judged_elsewhere depends on the same settings and variables. The scopes are
 * objects, so the innermost one alive decides what a call sees.
 */
#include <gtest/gtest.h>

#include <string>

#include "kavri/config/ask_route.h"
#include "kavri/config/settings.h"
#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"
#include "kavri/core/request_env.h"

namespace kavri::local_search::llm_final_sort {
namespace {

using request_env::EnvMap;
using request_env::use_request_env;

config::Settings main_route() {
  config::Settings s;
  s.llm_url = "https://gw.example/v1";
  s.llm_model = "main-model";
  s.llm_api_key = "shared-key";
  s.llm_extra_body = R"({"a": 1})";
  return s;
}

TEST(FinalSortRoute, TheExplicitRouteNeverCarriesTheSharedKeyToAnotherOrigin) {
  const config::Settings s = main_route();
  {
    // A blank URL counts as unset, so the override changes only the model and keeps the main
    // endpoint, key and extra body.
    use_request_env env(EnvMap{{"KAVRI_LLM_FINAL_SORT_MODEL", "sorter"}, {"KAVRI_LLM_FINAL_SORT_URL", "   "}});
    const auto route = llm_final_sort_override_settings(&s);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->llm_url, "https://gw.example/v1");
    EXPECT_EQ(route->llm_model, "sorter");
    EXPECT_EQ(route->llm_api_key, "shared-key");
    EXPECT_EQ(route->llm_extra_body, R"({"a": 1})");
    EXPECT_EQ(late_selector_route(&s, &s).second, "final_sort_override_llm");
  }
  {
    // A new origin without its own key gets an empty key, because the shared key belongs to the
    // main endpoint; the model is still inherited.
    use_request_env env(EnvMap{{"KAVRI_LLM_FINAL_SORT_URL", "https://elsewhere.example/v1"}});
    const auto route = llm_final_sort_override_settings(&s);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->llm_api_key, "");
    EXPECT_EQ(route->llm_model, "main-model");
  }
  {
    use_request_env env(EnvMap{{"KAVRI_LLM_FINAL_SORT_URL", "https://elsewhere.example/v1"},
                               {"KAVRI_LLM_FINAL_SORT_API_KEY", " own-key "}});
    EXPECT_EQ(llm_final_sort_override_settings(&s)->llm_api_key, "own-key");
    // Null settings give no route even though the URL variable is still set here.
    EXPECT_FALSE(llm_final_sort_override_settings(nullptr));
  }
  use_request_env none(EnvMap{{"KAVRI_LLM_FINAL_SORT_MODEL", " "}});
  EXPECT_FALSE(llm_final_sort_override_settings(&s));
}

TEST(FinalSortRoute, TheAskRouteAnswersWhenItDiffersAndHasAModel) {
  use_request_env env(EnvMap{});
  const config::Settings s = main_route();
  auto [same, same_label] = late_selector_route(&s, &s);
  EXPECT_FALSE(same);
  // The label is filled in even when there is no route, so a caller must test the optional first.
  EXPECT_EQ(same_label, "final_sort_override_llm");

  config::Settings ask_body = s;
  ask_body.ask_llm_extra_body = R"({"b": 2})";
  // for_ask_llm moves the ask_* values into the llm_* fields; a different extra body alone is
  // enough to make the routes differ.
  const config::Settings selector = config::for_ask_llm(ask_body);
  auto [ask, ask_label] = late_selector_route(&ask_body, &selector);
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask_label, "final_sort_ask_llm");
  EXPECT_EQ(ask->llm_extra_body, R"({"b": 2})");

  config::Settings no_model = s;
  no_model.ask_llm_url = "https://other.example/v1";
  const config::Settings empty_ask = config::for_ask_llm(no_model);
  EXPECT_TRUE(empty_ask.has_llm());
  auto [other, other_label] = late_selector_route(&no_model, &empty_ask);
  EXPECT_TRUE(other);  // a different endpoint, even without a model of its own
  EXPECT_EQ(other_label, "final_sort_ask_llm");
}

TEST(FinalSortRoute, DeclaredUnitsAreJudgedElsewhereOnlyWithAJudgeAndNoExplicitModel) {
  use_request_env env(EnvMap{});
  config::Settings s = main_route();
  s.decision_url = "https://judge.example/v1/tarmelion";
  s.decision_model = "judge";
  SearchResult card(-1, "skills/a.md", "text", std::nullopt, std::nullopt, 1, 2, 1.0);
  card.judged_by_header = true;
  SearchResult plain = card;
  plain.judged_by_header = false;
  EXPECT_TRUE(declared_units_judged_elsewhere(&s, &s, {card, card}));
  EXPECT_FALSE(declared_units_judged_elsewhere(&s, &s, {card, plain}));
  // An empty list is false, not vacuously true.
  EXPECT_FALSE(declared_units_judged_elsewhere(&s, &s, {}));
  const config::Settings no_judge = main_route();
  EXPECT_FALSE(declared_units_judged_elsewhere(&no_judge, &s, {card}));
  // An explicit sort model takes the rows back even though the judge is still configured.
  use_request_env explicit_model(EnvMap{{"KAVRI_LLM_FINAL_SORT_MODEL", "sorter"}});
  EXPECT_FALSE(declared_units_judged_elsewhere(&s, &s, {card}));
}

}  // namespace
}  // namespace kavri::local_search::llm_final_sort
