/*
 * Checks that inline data: URIs in text are swapped for short placeholders while the number of
 * line breaks stays the same. A table of inputs drives sanitize_data_uris over Markdown images,
 * img tags and bare URIs, and compares both the text and the counters. Further tests pin the
 * helpers behind a placeholder (size, MIME type, alt text), the merging of counters, and the
 * variant that takes a list of lines. That variant depends on the same newline rule, since a
 * wrapped payload must leave as many entries as it occupied.
 */
#include "kavri/rank/data_uri_sanitize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavri::data_uri_sanitize {
namespace {

// N characters of the base64 alphabet, no "=".
std::string b64(std::size_t n) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The modulo repeats the 64-character alphabet, so long payloads work too; n characters stand
  // for n * 3 / 4 bytes, so 2048 give 1536.
  for (std::size_t i = 0; i < n; ++i) out += alphabet[i % alphabet.size()];
  return out;
}

struct Case {
  std::string input;
  std::string expected;  // empty: unchanged
  std::int64_t count;
  // Estimated decoded size summed over the removed URIs: three four-character payloads give 3 * 3
  // = 9.
  std::int64_t bytes;
  // Distinct types in order of first appearance, so two PNGs and a GIF leave two entries.
  std::vector<std::string> mimes;
};

TEST(DataUriSanitizeTest, WorkedExamples) {
  // The two "Data:image/png" cases sit on the length limit for bare URIs: the 22-character prefix
  // plus 177 makes 199 and stays, plus 178 makes 200 and is replaced. Base64 images in Markdown or
  // an img tag go even with a four-character payload. Line breaks taken out of a payload or alt
  // text reappear right after the placeholder.
  const std::vector<Case> cases = {
      {"see ![Logo](data:image/png;base64,iVBORw0KGgo=) here",
       "see [inline image omitted, alt=\"Logo\", mime=image/png, bytes~=8B] here", 1, 8, {"image/png"}},
      {"![](data:image/svg+xml;base64," + b64(2048) + ")",
       "[inline image omitted, mime=image/svg+xml, bytes~=1.5KB]", 1, 1536, {"image/svg+xml"}},
      {"x <img width=\"10\" src=\"data:image/png;base64," + b64(64) + "\" alt=\"Sales  \n chart\"> y",
       "x [inline image omitted, alt=\"Sales chart\", mime=image/png, bytes~=48B]\n y", 1, 48, {"image/png"}},
      {"x data:application/pdf;base64," + b64(2048) + " y",
       "x [inline data omitted, mime=application/pdf, bytes~=1.5KB] y", 1, 1536, {"application/pdf"}},
      {"![a](data:image/png;base64,AAAA\nBBBB\r\nCCCC==)\nnext",
       "[inline image omitted, alt=\"a\", mime=image/png, bytes~=8B]\n\n\nnext", 1, 8, {"image/png"}},
      {"wrap: data:image/png;base64," + b64(120) + "\n" + b64(120) + "\n" + b64(60) + ")\nafter",
       "wrap: [inline data omitted, mime=image/png, bytes~=225B]\n\n)\nafter", 1, 225, {"image/png"}},
      {"<img src=\"data:," + std::string(250, 'x') + "\">", "[inline image omitted, mime=text/plain, bytes~=250B]", 1,
       250, {"text/plain"}},
      {"![a](data:image/png;base64,AAAA) ![b](DATA:image/png;BASE64,BBBB) ![c](data:image/gif;base64,CCCC)",
       "[inline image omitted, alt=\"a\", mime=image/png, bytes~=3B] [inline image omitted, alt=\"b\", "
       "mime=image/png, bytes~=3B] [inline image omitted, alt=\"c\", mime=image/gif, bytes~=3B]",
       3, 9, {"image/png", "image/gif"}},
      {"![x](data:text/plain,hi) and data:image/png;base64,AAAA", "", 0, 0, {}},
      {"<img src=\"x.png\" srcset=\"data:image/png;base64," + b64(300) + " 2x\">",
       "<img src=\"x.png\" srcset=\"[inline data omitted, mime=image/png, bytes~=225B] 2x\">", 1, 225, {"image/png"}},
      {"Data:image/png;base64," + b64(177), "", 0, 0, {}},
      {"Data:image/png;base64," + b64(178), "[inline data omitted, mime=image/png, bytes~=133B]", 1, 133,
       {"image/png"}},
      {"", "", 0, 0, {}},
      {"<img alt=\"  \" src=\"data:image/png;base64,AAAA\">", "[inline image omitted, mime=image/png, bytes~=3B]", 1,
       3, {"image/png"}},
  };
  for (const auto& c : cases) {
    const SanitizedText got = sanitize_data_uris(c.input);
    // An empty expectation falls back to the input, and the first 60 characters name the failing
    // case without printing a long payload.
    EXPECT_EQ(got.text, c.expected.empty() ? c.input : c.expected) << c.input.substr(0, 60);
    EXPECT_EQ(got.stats.removed_count, c.count) << c.input.substr(0, 60);
    EXPECT_EQ(got.stats.removed_bytes, c.bytes) << c.input.substr(0, 60);
    EXPECT_EQ(got.stats.mime_types, c.mimes) << c.input.substr(0, 60);
    EXPECT_EQ(std::count(got.text.begin(), got.text.end(), '\n'), std::count(c.input.begin(), c.input.end(), '\n'));
  }
}

TEST(DataUriSanitizeTest, PartsOfThePlaceholder) {
  using namespace detail;
  // 1280 and 1792 bytes are exactly 1.25 and 1.75 KB, so 1.2 and 1.8 show ties going to the even
  // digit. The unit is picked before rounding, hence 1048575 prints as 1024.0KB.
  for (auto [size, text] : std::vector<std::pair<std::int64_t, std::string>>{
           {0, "0B"}, {1023, "1023B"}, {1024, "1.0KB"}, {1280, "1.2KB"}, {1536, "1.5KB"}, {1792, "1.8KB"},
           {1048575, "1024.0KB"}, {1048576, "1.0MB"}}) {
    EXPECT_EQ(format_bytes(size), text) << size;
  }
  EXPECT_EQ(mime_type("data:,x"), "text/plain");
  EXPECT_EQ(mime_type("data:;base64,AAAA"), "text/plain");
  EXPECT_EQ(mime_type("data: Image/PNG ;base64,AAAA"), "Image/PNG");
  EXPECT_EQ(mime_type("data:image/svg+xml;charset=utf-8;base64,AAAA"), "image/svg+xml");
  EXPECT_EQ(mime_type("data:" + std::string(300, 'q')), "unknown");  // no header to show
  EXPECT_EQ(estimate_payload_bytes("data:image/png;base64,iVBOR w0KGgo="), 8);
  // Padding alone would give 2 * 3 / 4 = 1 less 2, a negative size, so the result must stop at
  // zero.
  EXPECT_EQ(estimate_payload_bytes("data:;base64,=="), 0);
  // Without base64 the payload is counted as written: %20 is three characters, giving 5 and not
  // the decoded 3.
  EXPECT_EQ(estimate_payload_bytes("data:,a%20b"), 5);
  const std::string eighty(80, 'a');
  EXPECT_EQ(clean_alt(eighty), eighty);
  // These 81 characters are one over the limit. No blank is left before the dots, and the dots may
  // take the result past 80.
  EXPECT_EQ(clean_alt(std::string(78, 'a') + " bc"), std::string(78, 'a') + "...");
  // Double quotes turn into single ones because the placeholder itself wraps the alt text in
  // double quotes.
  EXPECT_EQ(clean_alt(" say \"hi\"\n now "), "say 'hi' now");
}

TEST(DataUriSanitizeTest, StatsMergeKeepsFirstSeenOrder) {
  const DataUriSanitizationStats empty;
  const DataUriSanitizationStats a{1, 10, {"image/png"}};
  const DataUriSanitizationStats b{2, 5, {"image/gif", "image/png"}};
  EXPECT_EQ(a.merge(empty), a);
  EXPECT_EQ(empty.merge(b), b);
  // Counts and bytes add up, while image/png is already known from the left side and keeps its
  // place ahead of image/gif.
  EXPECT_EQ(a.merge(b), (DataUriSanitizationStats{3, 15, {"image/png", "image/gif"}}));
}

TEST(DataUriSanitizeTest, LineListKeepsItsLineCountAndSeesWrappedPayloads) {
  EXPECT_TRUE(sanitize_data_uri_lines({}).lines.empty());
  const std::vector<std::string> plain = {"a", "b"};
  EXPECT_FALSE(lines_may_hold_data_uri(plain));
  EXPECT_EQ(sanitize_data_uri_lines(plain).lines, plain);

  const std::vector<std::string> wrapped = {"before", "![pic](data:image/png;base64,AAAA", "BBBB", "CCCC==)",
                                            "after"};
  const SanitizedLines got = sanitize_data_uri_lines(wrapped);
  ASSERT_EQ(got.lines.size(), wrapped.size());
  EXPECT_EQ(got.lines[1], "[inline image omitted, alt=\"pic\", mime=image/png, bytes~=8B]");
  EXPECT_EQ(got.lines[2], "");
  EXPECT_EQ(got.lines[4], "after");
  EXPECT_EQ(got.stats.removed_count, 1);

  // Wrapped over four lines: the last keeps what followed the closing parenthesis.
  const std::vector<std::string> tailed = {"![x](data:image/png;base64,AAAA", "BBBB", "CCCC", "DD==) and more", "end"};
  const SanitizedLines cut = sanitize_data_uri_lines(tailed);
  EXPECT_EQ(cut.lines, (std::vector<std::string>{"[inline image omitted, alt=\"x\", mime=image/png, bytes~=10B]", "",
                                                 "", " and more", "end"}));

  // The scheme in capitals takes the sanitizing road; nothing qualifying there
  // leaves the lines and the stats as they were.
  const std::vector<std::string> shouting = {"DATA: a header", "Data:x"};
  EXPECT_TRUE(lines_may_hold_data_uri(shouting));
  EXPECT_EQ(sanitize_data_uri_lines(shouting), (SanitizedLines{shouting, {}}));
  // A single empty line and an empty list would both join to empty text, so the line count has to
  // survive that case.
  EXPECT_EQ(sanitize_data_uri_lines({""}).lines, (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace kavri::data_uri_sanitize
