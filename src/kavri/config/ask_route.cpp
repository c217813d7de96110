/*
 * Projects the ask settings onto the shared LLM fields, so that code reading llm_url, llm_model
 * and llm_api_key serves ask requests when handed the copy. URL, model and key are resolved first
 * from the untouched source record, then written into the copy. Two comparisons steer what else
 * carries over: whether both routes name the same URL, and whether they name the same model.
 */
#include "kavri/config/ask_route.h"

#include <algorithm>

#include "kavri/rt/text.h"

namespace kavri::config {

namespace {

std::string route_form(const std::string& url) {
  std::string out = rt::text::strip(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return rt::text::lower(out);
}

}  // namespace

std::string ask_llm_effective_url(const Settings& settings) {
  const std::string ask = rt::text::strip(settings.ask_llm_url);
  return ask.empty() ? rt::text::strip(settings.llm_url) : ask;
}

bool ask_inherits_from_shared(const Settings& settings) {
  const std::string ask = route_form(settings.ask_llm_url);
  if (ask.empty()) return true;
  return ask == route_form(settings.llm_url);
}

std::string ask_llm_effective_model(const Settings& settings) {
  const std::string own = rt::text::strip(settings.ask_llm_model);
  if (!own.empty()) return own;
  if (ask_inherits_from_shared(settings)) return rt::text::strip(settings.llm_model);
  return "";
}

bool has_ask_llm(const Settings& settings) { return !ask_llm_effective_url(settings).empty(); }

std::string ask_llm_request_api_key(const Settings& settings) { return settings.request_api_key("ask_llm"); }

std::string ask_llm_effective_api_key(const Settings& settings) {
  return settings.credential_for(ask_llm_effective_url(settings), settings.ask_llm_api_key, true);
}

Settings for_ask_llm(const Settings& settings) {
  const std::string url = ask_llm_effective_url(settings);
  const bool different_backend = !url.empty() && !ask_inherits_from_shared(settings);
  const std::string model = ask_llm_effective_model(settings);
  const bool same_model = !model.empty() && model == rt::text::strip(settings.llm_model);
  const std::string key = ask_llm_effective_api_key(settings);
  return settings.copy_with([&](Settings& s) {
    s.llm_url = url;
    s.llm_model = model;
    // A shared window describes the shared model only. With no ask window, a shared 32000 and
    // another ask model, the copy gets 0.
    if (settings.ask_llm_context_window_tokens > 0) {
      s.llm_context_window_tokens = settings.ask_llm_context_window_tokens;
    } else if (!different_backend && same_model) {
      s.llm_context_window_tokens = std::max<std::int64_t>(0, settings.llm_context_window_tokens);
    } else {
      s.llm_context_window_tokens = 0;
    }
    s.llm_api_key = key;
    if (different_backend || !same_model) s.llm_api_format = "auto";
    if (!rt::text::strip(settings.ask_llm_extra_body).empty()) {
      s.llm_extra_body = settings.ask_llm_extra_body;
    } else if (different_backend) {
      s.llm_extra_body = "";
    }
    if (different_backend) s.qmd_model_name = "";
  });
}

}  // namespace kavri::config
