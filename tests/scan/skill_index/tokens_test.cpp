#include "kavri/scan/skill_index/tokens.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "kavri/rt/text.h"
#include "kavri/scan/skill_index/query.h"
#include "kavri/scan/skill_index/skill_index.h"

namespace kavri::skill_index {
namespace {

std::string u8(char32_t cp) {
  std::string out;
  rt::text::append_utf8(out, cp);
  return out;
}

TEST(SkillIndexTokens, RankedStream) {
  const std::pair<std::string, std::string> cases[] = {
      {"The Caf\u00e9's na\u00efve \u6570\u636e\u5206\u6790 of \u7684 x", "caf\u00e9 na\u00efve \u6570 \u5206 \u6790"},
      {"\u6211\u7684\u4e66", "\u4e66"},
      {"a\u4e2d ab\u4e2d 2024\u5e74", "\u4e2d ab \u4e2d 2024 \u5e74"},
      {"\uc7ac\ubc30\ud3ec", "\uc7ac \ubc30 \ud3ec"},
      {"\u30c6\u30b9\u30c8", "\u30c6 \u30b9 \u30c8"},
      {"go go GO", "go go go"},
      {"\u4e2d", ""},
      {"a of the x y", ""},
      {"", ""},
      {"cafe\u0301", "cafe"},              // a combining mark is no word character
      {"\u0130stanbul", "stanbul"},        // lowers to i + U+0307 + stanbul
      {"\u00b2\u00b3 \u2460\u2461", "\u00b2\u00b3 \u2460\u2461"},  // numbers of category No
      {"\u039f\u0394\u039f\u03a3 my_skill", "\u03bf\u03b4\u03bf\u03c2 my_skill"},  // final sigma, underscore
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(tokens(text), expected) << text;
}

TEST(SkillIndexTokens, CjkPatterns) {
  const Cjk& p = cjk();
  EXPECT_TRUE(p.cjk_char.fullmatch("\u914d"));
  EXPECT_TRUE(p.cjk_char.fullmatch("\U00020001"));
  EXPECT_FALSE(p.cjk_char.fullmatch("a"));
  EXPECT_EQ(p.or_run.findall("ab\u914d\u7f6ecd"), (std::vector<std::string>{"ab", "\u914d", "\u7f6e", "cd"}));
  // A lone non-CJK character between CJK characters or at an edge is dropped.
  EXPECT_EQ(p.or_word.findall("a\u914dbc\u7f6ed"), (std::vector<std::string>{"\u914d", "bc", "\u7f6e"}));
}

TEST(SkillIndexTokens, FileColumns) {
  const std::string brk = " " + u8(RUN_BREAK) + " ";
  const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
      {"Deploy the App_v2, now!", {"deploy the app_v2 now", ""}},
      {"\u914d\u7f6eDeploy \u5de5\u5177", {"\u914d\u7f6edeploy \u5de5\u5177", "\u914d \u7f6e" + brk + "\u5de5 \u5177"}},
      {"", {"", ""}},
      {"\u03a3\u03a3 x", {"\u03c3\u03c3 x", ""}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(file_columns(text), expected) << text;
}

TEST(SkillIndexTokens, AsciiTermsSkipTheProbe) {
  const std::size_t before = detail::separator_probe_count();
  EXPECT_EQ(fts_term("deploy"), "deploy");
  EXPECT_EQ(fts_term(""), "");
  EXPECT_EQ(file_columns("Plain ASCII text").first, "plain ascii text");
  EXPECT_EQ(detail::separator_probe_count(), before);
}

TEST(SkillIndexTokens, ProbeKeepsLettersAndFindsALeadingMark) {
  EXPECT_EQ(tokenizer_separators({0x00E9, 0x0301}), std::vector<char32_t>{0x0301});
  const std::size_t before = detail::separator_probe_count();
  EXPECT_TRUE(tokenizer_separators({}).empty());
  EXPECT_EQ(detail::separator_probe_count(), before + 1);  // the database is still opened and closed
}

TEST(SkillIndexTokens, ProbeBatchesKeepInputOrder) {
  std::vector<char32_t> points;
  for (char32_t c = 0x4E00; points.size() < 4097; ++c) points.push_back(c);
  points[0] = 0x00D7;     // multiplication sign: a separator
  points[2000] = 0x0301;  // kept inside a token, skipped at its start
  points[4096] = 0x2010;  // a hyphen, alone in the second batch
  EXPECT_EQ(tokenizer_separators(points), (std::vector<char32_t>{0x00D7, 0x0301, 0x2010}));
}

TEST(SkillIndexTokens, SeparatorClassRanges) {
  const SeparatorClass cls = separator_class({0x300, 0x301, 0x302, 0x3001, 0x10FFFD});
  EXPECT_EQ(cls.text, "[" + u8(0x300) + "-" + u8(0x302) + u8(0x3001) + u8(0x10FFFD) + "]");
  for (char32_t cp : {0x300, 0x301, 0x302, 0x3001, 0x10FFFD}) EXPECT_TRUE(cls.contains(cp)) << static_cast<std::uint32_t>(cp);
  for (char32_t cp : {0x2FF, 0x303, 0x3000, 0x3002, 0x10FFFC, 0x41}) EXPECT_FALSE(cls.contains(cp)) << static_cast<std::uint32_t>(cp);
  EXPECT_EQ(separator_class({}).text, "[]");
}

TEST(SkillIndexTokens, ProcessSeparatorClass) {
  const SeparatorClass& cls = fts_splits();
  const std::size_t after_first = detail::separator_probe_count();
  EXPECT_EQ(&fts_splits(), &cls);
  EXPECT_EQ(detail::separator_probe_count(), after_first);
  ASSERT_FALSE(cls.ranges.empty());
  for (const auto& [first, last] : cls.ranges) {
    EXPECT_GE(first, 0x80u);
    EXPECT_FALSE(first <= 0xDFFF && last >= 0xD800) << "surrogate range";
  }
  EXPECT_TRUE(cls.contains(0x0301));
  EXPECT_FALSE(cls.contains(0x00E9));
  EXPECT_FALSE(cls.contains(0x4E2D));
  EXPECT_EQ(fts_term("na\u0301ive"), "na" + u8(FTS_OPAQUE) + "ive");
}

// The stored columns and the query expressions meet in a real fts_file table: each
// word run is one token, so a prefix, a CJK substring and a run with a combining
// mark all find exactly the rows that hold them.
TEST(SkillIndexTokens, StoredRunsMatchAsOneToken) {
  Connection db = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  db.execute("CREATE VIRTUAL TABLE fts_file USING fts5(w, c, tokenize = " + std::string(FILE_TOKENIZER) + ")");
  const std::vector<std::string> texts = {
      "Deployment of x-na\u0301ive tools \u91cd\u753b",
      "Redeploy \uc7ac\ubc30\ud3ec guide",
      "na ive words \u56fe\u753b \u91cd",
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto [w, c] = file_columns(texts[i]);
    db.execute("INSERT INTO fts_file(rowid, w, c) VALUES (?, ?, ?)", {static_cast<std::int64_t>(i + 1), w, c});
  }
  auto rows = [&](const std::string& key) {
    std::vector<std::int64_t> out;
    auto expr = file_expression(key);
    if (!expr) return out;
    for (const auto& row : db.query("SELECT rowid FROM fts_file WHERE fts_file MATCH ? ORDER BY rowid", {expr->first})) {
      out.push_back(row.integer("rowid"));
    }
    return out;
  };
  EXPECT_EQ(rows("deploy"), std::vector<std::int64_t>{1});  // "redeploy" does not start with it
  EXPECT_EQ(rows("\ubc30\ud3ec"), std::vector<std::int64_t>{2});
  EXPECT_EQ(rows("\u753b"), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(rows("\u91cd\u753b"), std::vector<std::int64_t>{1});
  EXPECT_EQ(rows("\u753b\u91cd"), std::vector<std::int64_t>{});  // the run break keeps 画 and 重 of row 3 apart
  EXPECT_EQ(rows("x-na\u0301ive"), std::vector<std::int64_t>{1});
  EXPECT_EQ(rows("x-na"), (std::vector<std::int64_t>{1, 3}));  // candidates only: not exact
}

}  // namespace
}  // namespace kavri::skill_index
