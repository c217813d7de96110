/*
 * Checks the text bonuses that reward a chunk for matching the query literally: by title, by
 * phrase, by a short exact query, and by document header. The first three tests pin each part
 * alone, with its levels, cap and position decay. The last one runs query_text_bonus, which
 * combines the parts, so a changed constant in one part can also shift its expected totals.
 */
#include <gtest/gtest.h>

#include "kavri/search/chunk_level_score/chunk_level_score.h"

namespace kavri::chunk_level_score {
namespace {

using Phrases = std::vector<std::string>;

// The stem loses only its last extension, so archive.tar.gz yields "archive.tar". Underscores and
// hyphens match spaces, case is ignored, and a two-character phrase earns nothing.
TEST(QueryTextBonusTest, TitleBonusFromHeaderFirstLineOrFileStem) {
  EXPECT_EQ(title_bonus("src/parse_config.py", "x", {"parse config"}), 0.15);
  EXPECT_EQ(title_bonus("src/parse-config.py", "x", {"Parse Config"}), 0.15);
  EXPECT_EQ(title_bonus("archive.tar.gz", "x", {"archive.tar"}), 0.15);
  EXPECT_EQ(title_bonus("a/b.txt", "Intro line\nrate limiter", {"rate limiter"}), 0.0);  // only the first line
  EXPECT_EQ(title_bonus("a/b.txt", "Rate Limiter here\nmore", {"rate limiter"}), 0.15);
  EXPECT_EQ(title_bonus("a/b.txt", "x", {"limiter"}, std::string("Token Limiter")), 0.15);
  EXPECT_EQ(title_bonus("src/py.py", "py", {"py"}), 0.0);  // too short
  EXPECT_EQ(title_bonus("src/parse_config.py", "x", {}), 0.0);
}

// Same case earns 0.2, other case 0.15, and the words scattered in order 0.08; reversed order
// earns nothing. Phrases add up before the cap of 0.25.
TEST(QueryTextBonusTest, PhraseBonusLevelsAndCap) {
  struct Case {
    Phrases phrases;
    const char* text;
    double expected;
  };
  const Case cases[] = {
      {{"Rate Limiter"}, "the Rate Limiter class", 0.2},
      {{"Rate Limiter"}, "a rate limiter here", 0.15},
      {{"Rate Limiter"}, "rate of the token limiter", 0.08},
      {{"Rate Limiter"}, "limiter rate", 0.0},
      {{"  ab  "}, "ab ab ab", 0.0},
      {{"alpha beta", "gamma delta"}, "alpha beta gamma delta", 0.25},  // 0.4 capped
  };
  for (const auto& c : cases) EXPECT_NEAR(phrase_bonus(c.text, c.phrases), c.expected, 1e-12) << c.text;
}

// The bonus is 0.04 + 0.21 x (1 - position / 60), never below 0.04 for a match. Position 30 gives
// 0.145 and position 90 stays at 0.04.
TEST(QueryTextBonusTest, ShortExactBonusDecaysWithPosition) {
  struct Case {
    const char* query;
    std::string content;
    std::optional<std::string> header;
    double expected;
  };
  const Case cases[] = {
      {"parse_config", "parse_config is used here", std::nullopt, 0.25},
      {"parse_config", std::string(30, ' ') + "parse_config", std::nullopt, 0.145},
      {"parse_config", std::string(90, ' ') + "parse_config", std::nullopt, 0.04},
      {"log", "catalog log_file", std::nullopt, 0.0},
      {"log", "see log-file", std::nullopt, 0.04 + 0.21 * (1.0 - 4.0 / 60.0)},
      {"release-1.2", "release-1.23 notes", std::nullopt, 0.25},
      {"parse_config", "nothing here", std::string("Parse_Config reference"), 0.25},
      {"how to parse", "how to parse", std::nullopt, 0.0},
      // Positions count characters, not bytes.
      {"key", "数据数据 key", std::nullopt, 0.04 + 0.21 * (1.0 - 5.0 / 60.0)},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(short_exact_query_bonus(c.query, c.content, c.header), c.expected, 1e-12) << c.content;
  // An underscore continues a word but a hyphen ends it, so "log" is found in "log-file" and not
  // in "log_file" or "catalog".
  EXPECT_EQ(find_short_exact_match("log", "see log-file"), 4);
  EXPECT_EQ(find_short_exact_match("log", "catalog"), -1);
}

// In the last case both text parts are 0.25; the larger is taken instead of the sum, and the
// document's 0.15 is added to reach 0.4.
TEST(QueryTextBonusTest, CombinedBonusTakesTheLargerOfPhraseAndExactPlusDocument) {
  EXPECT_EQ(query_text_bonus("anything goes", "a.txt", "anything goes here", {}, std::nullopt, false), 0.0);
  // Exact case in the text and in the title: min(0.15 + 0.2, 0.25).
  EXPECT_NEAR(query_text_bonus("q w", "src/parse_config.py", "parse config", {"parse config"}, std::nullopt, false),
              0.25, 1e-12);
  // Neither path nor text matches here, so the 0.15 comes from the document header alone.
  const std::optional<std::string> doc_header = "Quarterly Revenue Report";
  EXPECT_NEAR(query_text_bonus("q w", "a.txt", "x", {"revenue report"}, std::nullopt, false, doc_header), 0.15, 1e-12);
  EXPECT_NEAR(query_text_bonus("revenue", "a.txt", "x", {}, std::nullopt, false, doc_header), 0.15, 1e-12);
  // Everything at once: 0.25 title-and-phrase, 0.25 short-exact, 0.15 document.
  EXPECT_NEAR(query_text_bonus("parse_config", "src/parse_config.py", "parse_config", {"parse_config"}, std::nullopt,
                               true, std::string("parse_config")),
              0.4, 1e-12);
}

}  // namespace
}  // namespace kavri::chunk_level_score
