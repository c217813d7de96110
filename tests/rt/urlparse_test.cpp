/*
 * Checks URL splitting and percent-coding on literal strings. urlsplit cuts the text into parts
 * and rejects malformed brackets at once, while hostname() and port() interpret netloc on demand,
 * so a bad port number fails only when port() is asked for.
 */
#include "kavri/rt/urlparse.h"

#include <gtest/gtest.h>

#include "kavri/rt/errors.h"

namespace kavri::rt::urlparse {
namespace {

TEST(UrlSplit, PartsHostAndPort) {
  const SplitResult r = urlsplit("HTTPS://User:pw@API.Example.COM:8443/v1/chat?x=1#frag");
  EXPECT_EQ(r.scheme, "https");
  EXPECT_EQ(r.netloc, "User:pw@API.Example.COM:8443");
  EXPECT_EQ(r.path, "/v1/chat");
  EXPECT_EQ(r.query, "x=1");
  EXPECT_EQ(r.fragment, "frag");
  EXPECT_EQ(r.hostname(), "api.example.com");
  EXPECT_EQ(r.port(), 8443);

  // The zone after % keeps its case while the address before it is lowercased, and the port is
  // read as decimal, so 080 gives 80.
  const SplitResult v6 = urlsplit("http://[FE80::1%Eth0]:080/");
  EXPECT_EQ(v6.hostname(), "fe80::1%Eth0");
  EXPECT_EQ(v6.port(), 80);

  // Without "//" there is no authority: "host:port" reads as a scheme and a path.
  const SplitResult bare = urlsplit("localhost:8080/v1");
  EXPECT_EQ(bare.scheme, "localhost");
  EXPECT_EQ(bare.hostname(), std::nullopt);
  EXPECT_EQ(urlsplit("api.openai.com/v1").hostname(), std::nullopt);
  EXPECT_EQ(urlsplit("http://h:/x").port(), std::nullopt);
}

TEST(UrlSplit, MalformedAuthorityAndPort) {
  for (const char* bad : {"http://[::1/x", "http://::1]/x", "http://a[::1]/", "http://[::1]x/", "http://[1.2.3.4]/",
                          "http://[zz]/"}) {
    EXPECT_THROW(urlsplit(bad), ValueError) << bad;
  }
  EXPECT_THROW(urlsplit("http://h:abc/").port(), ValueError);
  EXPECT_THROW(urlsplit("http://h:65536/").port(), ValueError);
  EXPECT_EQ(urlsplit("http://h:abc/").hostname(), "h");  // the host is still readable
}


TEST(UrlQuote, PercentCodecRoundTrips) {
  EXPECT_EQ(quote("daily/a b.md"), "daily%2Fa%20b.md");
  EXPECT_EQ(quote("My Notes/x", "/"), "My%20Notes/x");
  EXPECT_EQ(quote("\u00e9_.-~"), "%C3%A9_.-~");
  // Text that is not a valid escape, such as %zz or a lone final %, stays as typed. %FF decodes to
  // a byte that is not UTF-8 and becomes U+FFFD.
  EXPECT_EQ(unquote("my%20pic%2Epng%zz%"), "my pic.png%zz%");
  EXPECT_EQ(unquote("%C3%A9%FF"), "\u00e9\ufffd");
}

}  // namespace
}  // namespace kavri::rt::urlparse
