/*
 * Checks how generated query lines are tied back to the query they came from. The first test pins
 * the term sets drawn from identifiers, from queries and from ASCII text touching Chinese
 * characters. The filter test then shows such terms deciding which lines stay, together with the
 * version constant chosen for the same query and mode. The last test covers duplicate removal,
 * which compares normalised text but returns the original spelling.
 */
#include <gtest/gtest.h>

#include "kavri/text/query_channels/query_channels.h"

namespace kavri::query_channels::detail {
namespace {

using Lines = std::vector<std::string>;
using Terms = std::set<std::string>;

// The lowercased whole identifier stays in the set beside its pieces. A capital followed by a
// lowercase letter starts a new piece, so "URLs" gives "ur" and "ls". A digit followed by a
// lowercase letter does not split, so "sha256sum" stays whole.
TEST(AnchorTermsTest, IdentifierPiecesAndQueryTerms) {
  const std::vector<std::pair<std::string, Terms>> identifiers = {
      {"parseJSONResponse", {"parsejsonresponse", "parse", "json", "response"}},
      {"Base64Encoder", {"base64encoder", "base64", "encoder"}},
      {"user__id", {"user__id", "user", "id"}},
      {"_private", {"_private", "private"}},
      {"sha256sum", {"sha256sum"}},
      {"Vec2D", {"vec2d", "vec2", "d"}},
      {"getURLs", {"geturls", "get", "ur", "ls"}},
  };
  for (const auto& [text, terms] : identifiers) EXPECT_EQ(ascii_identifier_terms(text), terms) << text;

  // Common words are dropped, even as a piece of "the_end". A Chinese run becomes overlapping
  // pairs, so five characters give four terms, while a run of one character stays as it is. Kana,
  // Hangul and U+F900 give no terms.
  const std::vector<std::pair<std::string, Terms>> queries = {
      {"How does the cache handle eviction?", {"cache", "handle", "eviction"}},
      {"the_end of it", {"the_end", "end"}},
      {"向量数据库", {"向量", "量数", "数据", "据库"}},
      {"QR码生成", {"qr", "码生", "生成"}},
      {"QR码 generator", {"qr", "generator", "码"}},
      {"a to the", {}},
      {"ひらがな 한국어", {}},
      {"\uF900\uF901", {}},
  };
  for (const auto& [text, terms] : queries) EXPECT_EQ(query_validation_terms(text), terms) << text;

  // Only the ASCII piece that touches a Chinese character counts: "GPT-4o的" gives "4o" without
  // "gpt". A space breaks the contact, and a single letter such as "C" is too short.
  const std::vector<std::pair<std::string, Terms>> attached = {
      {"QR码生成", {"qr"}}, {"用户ID生成", {"id"}}, {"用户 ID 生成", {}}, {"C语言", {}}, {"GPT-4o的能力", {"4o"}},
  };
  for (const auto& [text, terms] : attached) EXPECT_EQ(cjk_attached_ascii_query_terms(text), terms) << text;
}

TEST(AnchorFilterTest, KeepsOnlyLinesSharingAnAnchor) {
  struct Case {
    std::string query;
    bool code_mode;
    Lines lines;
    Lines kept;
    std::string_view version;
  };
  // Terms must match whole, so "cached" does not satisfy "cache". Code mode relaxes this for
  // attached ASCII terms, which may also begin a longer word: "qr" keeps "qrcode" but not
  // "my_qrcode". A query without terms keeps its lines, whereas one with terms that match nothing
  // returns an empty list.
  const std::vector<Case> cases = {
      {"How does the cache handle eviction?", true,
       {"cache eviction policy", "LRU eviction", "CacheEvictionPolicy class", "the handle", "cached results"},
       {"cache eviction policy", "LRU eviction", "CacheEvictionPolicy class", "the handle"},
       QUERY_ANCHOR_VALIDATION_VERSION},
      {"where is parseJSONResponse called", false,
       {"parse_json_response", "JsonResponseParser", "json response parser", "responses"},
       {"parse_json_response", "JsonResponseParser", "json response parser"},
       QUERY_ANCHOR_VALIDATION_VERSION},
      {"QR码生成", false,
       {"QRCode.make", "qr_code encode", "二维码生成", "qrcode generator"},
       {"QRCode.make", "qr_code encode", "二维码生成"},
       QUERY_ANCHOR_VALIDATION_VERSION},
      {"QR码生成", true,
       {"qrcode generator", "barcode", "my_qrcode"},
       {"qrcode generator"},
       CODE_CJK_QUERY_ANCHOR_VALIDATION_VERSION},
      {"用户 ID 生成", true,
       {"identity provider", "user_id column", "userId lookup", "ID generator"},
       {"user_id column", "userId lookup", "ID generator"},
       CODE_CJK_QUERY_ANCHOR_VALIDATION_VERSION},
      {"用户ID生成", true, {"identity provider"}, {"identity provider"}, CODE_CJK_QUERY_ANCHOR_VALIDATION_VERSION},
      {"a to the", false, {"anything", "at all"}, {"anything", "at all"}, QUERY_ANCHOR_VALIDATION_VERSION},
      {"ひらがな", true, {"x"}, {"x"}, QUERY_ANCHOR_VALIDATION_VERSION},
      {"\uF900\uF901", true, {"x"}, {"x"}, CODE_CJK_QUERY_ANCHOR_VALIDATION_VERSION},
      {"cache eviction", false, {"nothing here", "at all"}, {}, QUERY_ANCHOR_VALIDATION_VERSION},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_anchored_query_lines(c.lines, c.query, c.code_mode), c.kept) << c.query;
    // The CJK version needs both code mode and a Chinese character in the query. U+F900 counts
    // here although it yields no terms, and kana does not count.
    EXPECT_EQ(query_anchor_validation_version(c.query, c.code_mode), c.version) << c.query;
  }
  EXPECT_EQ(query_anchor_validation_version("QR码生成", false), QUERY_ANCHOR_VALIDATION_VERSION);
}

TEST(AnchorFilterTest, DedupeDropsBlanksEchoesAndRepeats) {
  const std::string query = "How does the cache handle eviction?";
  EXPECT_EQ(dedupe_query_lines({"Cache  Eviction", "cache eviction", "", "   ", query,
                                "HOW does the   cache handle eviction?", "LRU"},
                               query),
            (Lines{"Cache  Eviction", "LRU"}));
  // The ideographic space U+3000 compares equal to an ordinary space, and the first spelling
  // survives.
  EXPECT_EQ(dedupe_query_lines({"foo\u3000bar", "foo bar"}, "q"), (Lines{"foo\u3000bar"}));
  EXPECT_EQ(dedupe_query_lines({}, "q"), Lines{});
}

}  // namespace
}  // namespace kavri::query_channels::detail
