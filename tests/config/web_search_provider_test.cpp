// Which web search provider is in force, and what a missing configuration names.
#include "kavri/config/web_search_provider.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kavri::config {
namespace {

// One configuration and its outcome. Either resolved is filled and error is empty, or resolved is
// all empty and error holds the full message.
struct Case {
  std::string name;
  std::function<void(Settings&)> set;
  // Written in the order provider name, URL, key.
  WebSearchProvider resolved;
  std::string error;  // the message when nothing resolves
};

TEST(WebSearchProvider, SelectionDecidesAloneAndAutoDetectionHasAFixedOrder) {
  const std::string not_configured(WEB_SEARCH_NOT_CONFIGURED_MESSAGE);
  const std::vector<Case> cases = {
      {"nothing", [](Settings&) {}, {}, not_configured},
      {"selected id is trimmed and lower-cased",
       [](Settings& s) {
         // Both the id and the key lose their outer blanks, giving "tavily" and "tv-1".
         s.web_search_provider = "  Tavily ";
         s.tavily_api_key = " tv-1 ";
       },
       {"tavily", "", "tv-1"}, ""},
      {"selected vendor without its key never falls back",
       [](Settings& s) {
         s.web_search_provider = "tavily";
         // Either of these two would be found by auto-detection, so the error proves that an
         // explicit selection switches detection off.
         s.searxng_url = "http://127.0.0.1:8888";
         s.serper_api_key = "sp-1";
       },
       {}, "web provider 'tavily' is selected (KAVRI_WEB_SEARCH_PROVIDER) but KAVRI_TAVILY_API_KEY is empty"},
      {"a key of blanks is missing",
       [](Settings& s) {
         // Trimming leaves an empty string, which counts as no key at all.
         s.web_search_provider = "exa";
         s.exa_api_key = "   ";
       },
       {}, "web provider 'exa' is selected (KAVRI_WEB_SEARCH_PROVIDER) but KAVRI_EXA_API_KEY is empty"},
      {"auto: serper before exa",
       [](Settings& s) {
         s.serper_api_key = "sp-1";
         s.exa_api_key = "ex-1";
       },
       {"serper", "", "sp-1"}, ""},
      {"auto: tavily first",
       [](Settings& s) {
         // Assigned in another order than the expected priority, so the outcome cannot come from
         // which field was set first.
         s.exa_api_key = "ex-1";
         s.tavily_api_key = "tv-1";
         s.searxng_url = "http://127.0.0.1:8888";
       },
       {"tavily", "", "tv-1"}, ""},
      {"auto: SearXNG last, its key optional",
       [](Settings& s) { s.searxng_url = " http://127.0.0.1:8888 "; },
       {"searxng", "http://127.0.0.1:8888", ""}, ""},
      {"auto never selects an extension",
       [](Settings& s) { s.web_search_url = "http://127.0.0.1:9999"; },
       {}, not_configured},
      {"SearXNG selected with a key but no URL",
       [](Settings& s) {
         // SearXNG is the reverse of the keyed vendors: the URL is required and a key alone does
         // not configure it.
         s.web_search_provider = "searxng";
         s.searxng_api_key = "sx-1";
       },
       {}, "web provider 'searxng' is selected (KAVRI_WEB_SEARCH_PROVIDER) but KAVRI_SEARXNG_URL is empty"},
      {"SearXNG selected with URL and key",
       [](Settings& s) {
         s.web_search_provider = "searxng";
         s.searxng_url = "http://127.0.0.1:8888";
         s.searxng_api_key = "sx-1";
       },
       {"searxng", "http://127.0.0.1:8888", "sx-1"}, ""},
      {"extension with only its key",
       [](Settings& s) {
         // An id outside the built-in ones is lower-cased too and reads the generic web_search
         // fields. One of URL or key is enough, and the Tavily key beside it is ignored.
         s.web_search_provider = "Brave";
         s.web_search_api_key = "bk-1";
         s.tavily_api_key = "tv-1";
       },
       {"brave", "", "bk-1"}, ""},
      {"extension with neither field",
       [](Settings& s) {
         s.web_search_provider = "brave";
         s.tavily_api_key = "tv-1";
       },
       {},
       "web provider 'brave' is selected (KAVRI_WEB_SEARCH_PROVIDER) but neither KAVRI_WEB_SEARCH_URL nor "
       "KAVRI_WEB_SEARCH_API_KEY is set for it"},
  };
  for (const auto& c : cases) {
    // A fresh Settings for each case keeps keys set by one from configuring the next.
    Settings s;
    c.set(s);
    const WebSearchProvider got = resolve_web_search_provider(s);
    EXPECT_EQ(got, c.resolved) << c.name;
    // The probe and the request key take their answer from the same resolution,
    // and the key is never a placeholder.
    EXPECT_EQ(s.has_web_search(), !c.resolved.provider_name.empty()) << c.name;
    // When nothing resolves, the expected key is empty, even if a key was set, as in the SearXNG
    // case without a URL.
    EXPECT_EQ(s.web_search_request_api_key(), c.resolved.api_key) << c.name;
    // The error is asked for only when resolution failed; for the other rows the error field is
    // unused.
    if (got.provider_name.empty()) {
      EXPECT_EQ(web_search_configuration_error(s).message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace kavri::config
