/*
 * Checks how text becomes search terms and whether the real SQLite store can find them. Words are
 * folded and split by term_text, CJK runs become single characters and adjacent pairs through
 * cjk_nomination_terms, and fts_keeps asks the tokenizer whether a term survives, remembering
 * recent answers. The last test feeds this output into the store's three posting tables and
 * compares what each one matches.
 */
#include "kavri/scan/bm25_index/analyzer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"

namespace kavri::bm25_index::analyzer {
namespace {

using Terms = std::vector<std::string>;

TEST(TermText, FoldedWordRuns) {
  // Underscores join a word while hyphens split it. Folding goes character by character: a final Σ
  // becomes σ, not ς, and ß is not expanded to ss.
  const std::pair<std::string, std::string> cases[] = {
      {"Foo_Bar baz-qux Foo_bar", "foo_bar baz qux foo_bar"},
      {"  -- ,.; !! ", ""},
      {"", ""},
      {"call 中文字符串 here", "call 中文字符串 here"},
      {"ΣΊΣΥΦΟΣ Straße", "σίσυφοσ straße"},
      {"x1=y_2\n\tz", "x1 y_2 z"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(term_text(text), expected) << text;
}

TEST(CjkNominationTerms, SinglesThenPairsPerRun) {
  // Repeats are dropped, and pairs never cross a gap: "甲乙 乙甲" yields no 乙乙.
  const std::pair<std::string, Terms> cases[] = {
      {"plain ascii only", {}},
      {"甲乙丙", {"甲", "乙", "丙", "甲乙", "乙丙"}},
      {"甲甲", {"甲", "甲甲"}},
      {"甲乙 乙甲", {"甲", "乙", "甲乙", "乙甲"}},
      {"x甲y乙", {"甲", "乙"}},
      // Supplementary-plane ideographs are one character each.
      {"\U00020000\U00020001", {"\U00020000", "\U00020001", "\U00020000\U00020001"}},
      {"カナ한", {"カ", "ナ", "한", "カナ", "ナ한"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(cjk_nomination_terms(text), expected) << text;
}

TEST(FtsKeeps, AsksTheLinkedTokenizer) {
  // The memo outlives a single test, so each one clears it first.
  detail::clear_fts_memo();
  EXPECT_TRUE(fts_keeps("中"));
  EXPECT_FALSE(fts_keeps("\u30FB"));
  EXPECT_TRUE(fts_keeps("中\u30FB"));
  EXPECT_TRUE(fts_keeps("中\"文"));
  EXPECT_FALSE(fts_keeps("\""));
}

TEST(FtsKeeps, RepeatedTermsComeFromTheMemo) {
  detail::clear_fts_memo();
  const std::size_t before = detail::fts_probe_count();
  EXPECT_TRUE(fts_keeps("文"));
  EXPECT_TRUE(fts_keeps("文"));
  EXPECT_FALSE(fts_keeps("\u30FB"));
  EXPECT_FALSE(fts_keeps("\u30FB"));
  // Four calls cost two probes, so a negative answer is remembered as well.
  EXPECT_EQ(detail::fts_probe_count() - before, 2u);
}

TEST(FtsKeeps, MemoIsBounded) {
  detail::clear_fts_memo();
  const std::string first = "\u4E00";
  ASSERT_TRUE(fts_keeps(first));
  // 4096 more distinct terms push the least recently used one out.
  for (char32_t c = 0x4E01; c < 0x4E01 + 4096; ++c) {
    // Encodes the code point as three UTF-8 bytes by hand; 0x4E01 becomes E4 B8 81.
    std::string t;
    t += static_cast<char>(0xE0 | (c >> 12));
    t += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    t += static_cast<char>(0x80 | (c & 0x3F));
    fts_keeps(t);
  }
  const std::size_t before = detail::fts_probe_count();
  EXPECT_TRUE(fts_keeps(first));
  // One new probe shows that the first term had been evicted.
  EXPECT_EQ(detail::fts_probe_count() - before, 1u);
}

// What the store's posting columns find for the analyzer's output: the trigram
// column cannot serve a one- or two-character CJK keyword, the CJK column can.
TEST(AnalyzerAndStore, ShortCjkKeywordsNeedTheCjkColumn) {
  namespace fs = std::filesystem;
  // mkdtemp overwrites the X characters in place, so the path is built from the string only after
  // the call.
  std::string tmpl = (fs::temp_directory_path() / "kavri-analyzer-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  {
    sqlite_backend::SqliteBm25Backend b(dir / "bm25.db", dir.string(), {.create = true});
    const std::string text = "see 中文字 and 中\u30FB here";
    std::string cjk;
    for (const auto& t : cjk_nomination_terms(text)) cjk += (cjk.empty() ? "" : " ") + t;
    b.write({{"INSERT INTO file_tri(rowid, body) VALUES(1, ?)", {text}},
             {"INSERT INTO file_cjk(rowid, g) VALUES(1, ?)", {cjk}},
             {"INSERT INTO file_terms(rowid, words) VALUES(1, ?)", {term_text(text)}}});
    auto hits = [&](const std::string& table, const std::string& term) {
      // The quotes make FTS5 read the term as a string, not as query syntax.
      std::string phrase = "\"" + term + "\"";
      return b.fetch_rows("SELECT rowid FROM " + table + " WHERE " + table + " MATCH ?", {phrase}).size();
    };
    // A trigram index needs three characters: 中文字 is exactly one trigram, while 中文 produces none.
    EXPECT_EQ(hits("file_tri", "中文字"), 1u);
    EXPECT_EQ(hits("file_tri", "中文"), 0u);
    EXPECT_EQ(hits("file_tri", "文"), 0u);
    for (const char* term : {"中", "文", "中文", "文字", "中\u30FB"}) EXPECT_EQ(hits("file_cjk", term), 1u) << term;
    // Both characters occur in the text, but never side by side in this order, so no such pair was
    // stored.
    EXPECT_EQ(hits("file_cjk", "字中"), 0u);
    // The word postings hold the whole CJK run as one token.
    auto terms = b.fetch_rows("SELECT term FROM term_instances ORDER BY term, offset");
    std::vector<std::string> stored;
    for (const auto& r : terms) stored.push_back(r.text("term"));
    // The separator U+30FB ends a word, which is why 中 also appears alone.
    EXPECT_EQ(stored, (std::vector<std::string>{"and", "here", "see", "中", "中文字"}));
  }
  // The inner scope has already destroyed the store, so its database is closed before the
  // directory goes.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kavri::bm25_index::analyzer
