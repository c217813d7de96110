// The late selector's model route and its one generation call.
#include <string>

#include "kavri/llm/clients/clients.h"
#include "kavri/config/settings.h"
#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::llm_final_sort {

namespace {

// An unset variable and one holding only blanks both come out as an empty string, which the
// callers take as "not given".
std::string env_text(std::string_view name) {
  return rt::text::strip(request_env::request_env_get(name, "").value_or(""));
}

// Compares just the four fields an override can change; settings that differ elsewhere still count
// as the same route.
bool same_route(const config::Settings& a, const config::Settings& b) {
  return a.llm_url == b.llm_url && a.llm_model == b.llm_model && a.llm_api_key == b.llm_api_key &&
         a.llm_extra_body == b.llm_extra_body;
}

}  // namespace

// Any one of the four variables is enough to make an override; the rest is filled from settings.
// Without base settings there is nothing to fill from, so the result is nullopt even when
// variables are set.
std::optional<config::Settings> llm_final_sort_override_settings(const config::Settings* settings) {
  const std::string url = env_text(LLM_FINAL_SORT_OVERRIDE_URL_ENV);
  const std::string model = env_text(LLM_FINAL_SORT_OVERRIDE_MODEL_ENV);
  const std::string key = env_text(LLM_FINAL_SORT_OVERRIDE_API_KEY_ENV);
  const std::string extra_body = env_text(LLM_FINAL_SORT_OVERRIDE_EXTRA_BODY_ENV);
  if (url.empty() && model.empty() && key.empty() && extra_body.empty()) return std::nullopt;
  if (settings == nullptr) return std::nullopt;
  const std::string endpoint = url.empty() ? settings->llm_url : url;
  // The shared key goes only to an endpoint of its own origin; an override
  // endpoint elsewhere gets the override key or none.
  const std::string api_key = settings->credential_for(endpoint, key, true);
  // The key is assigned without a test for empty, unlike the model and the extra body: the copy
  // starts with the shared key, and skipping an empty result would leave that key in place for a
  // foreign endpoint.
  return settings->copy_with([&](config::Settings& s) {
    s.llm_url = endpoint;
    if (!model.empty()) s.llm_model = model;
    s.llm_api_key = api_key;
    if (!extra_body.empty()) s.llm_extra_body = extra_body;
  });
}

// Tries the environment override first, then the selector's own settings if they differ from the
// main ones. When no separate route exists the first member is nullopt, though the label still
// reads "final_sort_override_llm", so callers must test the settings and not the label.
std::pair<std::optional<config::Settings>, std::string> late_selector_route(const config::Settings* settings,
                                                                           const config::Settings* selector_settings) {
  if (auto override_settings = llm_final_sort_override_settings(selector_settings)) {
    return {std::move(override_settings), "final_sort_override_llm"};
  }
  // Comes after the override because that needs only selector_settings; the comparison below
  // dereferences both.
  if (settings == nullptr || selector_settings == nullptr) return {std::nullopt, "final_sort_override_llm"};
  if (selector_settings->has_llm() && !same_route(*settings, *selector_settings)) {
    return {*selector_settings, "final_sort_ask_llm"};
  }
  return {std::nullopt, "final_sort_override_llm"};
}

bool declared_units_judged_elsewhere(const config::Settings* settings, const config::Settings* selector_settings,
                                     const Rows& rows) {
  // all_of would be true for no rows, so an empty list has to be answered here.
  if (rows.empty()) return false;
  if (settings == nullptr || !settings->has_decision_judge()) return false;
  // An active override defeats the shortcut, even when every row was judged by its header.
  if (llm_final_sort_override_settings(selector_settings)) return false;
  return std::all_of(rows.begin(), rows.end(), [](const SearchResult& row) { return row.judged_by_header; });
}

}  // namespace kavri::local_search::llm_final_sort
