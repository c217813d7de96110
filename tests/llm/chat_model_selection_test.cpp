/*
 * Checks that base URLs which differ only in spelling reduce to one comparable string, with an
 * empty result for URLs that can't be compared and an exception for malformed ones.
 */
#include "kavri/llm/chat_model_selection.h"

#include <gtest/gtest.h>

#include "kavri/rt/errors.h"

namespace kavri::chat_model_selection {
namespace {

TEST(NormalizeBaseUrl, ComparableForm) {
  // Host case is folded but path case is kept. Port 0080 becomes 80 yet is not dropped as the http
  // default, and a bare trailing ? is tolerated while a real query gives an empty result.
  const std::pair<const char*, const char*> cases[] = {
      {"  HTTPS://API.Example.COM:8443/API/  ", "https://api.example.com:8443/API"},
      {"http://user:pw@host./api//", "http://host/api"},
      {"http://host/", "http://host"},
      {"http://host:0080/v1", "http://host:80/v1"},
      {"http://host:/v1", "http://host/v1"},
      {"http://[::1]:8000/v1", "http://::1:8000/v1"},
      {"http://host/v1;params", "http://host/v1"},
      {"http://host/v1?", "http://host/v1"},
      {"http://host/v1?x=1", ""},
      {"http://host/v1#top", ""},
      {"host:8000/v1", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(normalize_base_url(url), want) << url;
}

TEST(NormalizeBaseUrl, MalformedPortOrBracketFails) {
  EXPECT_THROW(normalize_base_url("http://host:port/v1"), rt::ValueError);
  EXPECT_THROW(normalize_base_url("http://host:70000/v1"), rt::ValueError);
  EXPECT_THROW(normalize_base_url("http://[::1/v1"), rt::ValueError);
}

}  // namespace
}  // namespace kavri::chat_model_selection
