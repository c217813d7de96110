#include "kavri/rt/curl_library.h"

#include <gtest/gtest.h>

#include <string>

#include "kavri/rt/http.h"

namespace kavri::rt::curl_library {
namespace {

// A libcurl that cannot be used is a transport failure of the request, named so
// that the reader knows which library is missing and why.
TEST(CurlLibraryTest, ALibraryThatCannotServeIsAnHttpErrorNamingFileAndReason) {
  struct Case {
    const char* file;
    std::string reason;
  };
  const Case cases[] = {
      {"libkavri-absent-curl.so.4", "libkavri-absent-curl.so.4: cannot open shared object file"},
      // Opens, but is not libcurl.
      {"libz.so.1", "libz.so.1: no function curl_global_init"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      (void)detail::load(c.file);
      ADD_FAILURE() << "loaded";
    } catch (const ConnectionError& e) {
      const auto* http = dynamic_cast<const http::HttpError*>(&e);
      ASSERT_NE(http, nullptr) << e.type_name();
      EXPECT_EQ(http->curl_code(), CURLE_FAILED_INIT);
      EXPECT_EQ(e.message().rfind("libcurl is not available (", 0), 0U) << e.message();
      EXPECT_NE(e.message().find(c.reason), std::string::npos) << e.message();
    }
  }
}

TEST(CurlLibraryTest, TheInstalledLibraryHasEveryEntryPoint) {
  const Api& a = api();
  EXPECT_EQ(&a, &api());
  EXPECT_STREQ(a.easy_strerror(CURLE_OK), "No error");
  EXPECT_NE(a.free, nullptr);  // the last one resolved
}

}  // namespace
}  // namespace kavri::rt::curl_library
