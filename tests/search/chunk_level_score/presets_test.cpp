/*
 * Checks the weight presets and the pure helpers around them: picking a preset from batch flags
 * and query shape, reducing a query to a short exact term, and deriving a row's lexical text, code
 * language and score without its rerank term. The tests need no client or server, and the larger
 * ones are tables of input and expected result.
 */
#include <gtest/gtest.h>

#include "kavri/search/chunk_level_score/chunk_level_score.h"

namespace kavri::chunk_level_score {
namespace {

SearchResult row(const std::string& path, const std::string& content = "x") {
  return SearchResult(-1, path, content, std::nullopt, std::nullopt, 1, 2, 0.0);
}

TEST(WeightPresetTest, EveryPresetSumsToOneAndUnnamedSignalsWeighNothing) {
  using namespace presets;
  // With weights summing to 1, signals between 0 and 1 keep the weighted part of a score in that
  // range too. Asking for a signal the preset lacks gives 0, so one formula can serve all presets.
  for (const WeightPreset* p : {&W_RERANK_CHANNEL, &W_RERANK_NO_CHANNEL, &W_NO_RERANK_CHANNEL, &W_NO_RERANK_NO_CHANNEL,
                                &W_WEB_RERANK, &W_WEB_NO_RERANK, &W_WEB_KEYWORD_RERANK, &W_WEB_KEYWORD_NO_RERANK}) {
    double sum = 0.0;
    for (const auto& [name, weight] : p->weights) sum += weight;
    EXPECT_NEAR(sum, 1.0, 1e-12);
    EXPECT_EQ(p->get("no_such_signal"), 0.0);
  }
  EXPECT_EQ(W_WEB_RERANK.get("channel"), 0.0);
  EXPECT_EQ(W_RERANK_CHANNEL.get("web_prior"), 0.0);
  EXPECT_EQ(W_WEB_KEYWORD_NO_RERANK.get("bm25"), 0.4);
}

TEST(WeightPresetTest, SelectionByBatchFlagsAndRemoteQueryShape) {
  using namespace presets;
  struct Case {
    const char* query;
    bool remote, rerank, channel;
    const WeightPreset* expected;
  };
  // A compact query such as Foo_Bar selects a keyword preset only in a remote batch, with outer
  // blanks ignored; parse_config in a local batch gets the ordinary one.
  const Case cases[] = {
      {"  Foo_Bar  ", true, true, false, &W_WEB_KEYWORD_RERANK},
      {"Foo_Bar", true, false, true, &W_WEB_KEYWORD_NO_RERANK},
      {"foo bar", true, true, false, &W_WEB_RERANK},
      {"foo bar", true, false, true, &W_WEB_NO_RERANK},  // the channel flag is not read for remote batches
      {"parse_config", false, false, false, &W_NO_RERANK_NO_CHANNEL},
      {"q", false, true, true, &W_RERANK_CHANNEL},
      {"q", false, true, false, &W_RERANK_NO_CHANNEL},
      {"q", false, false, true, &W_NO_RERANK_CHANNEL},
  };
  // Compares addresses, so another preset with equal weights would still fail.
  for (const auto& c : cases)
    EXPECT_EQ(&select_weight_preset(c.query, c.remote, c.rerank, c.channel), c.expected) << c.query;
}

TEST(ShortExactQueryTest, CompactTermsOnlyCaseFolded) {
  // An empty result means the query is no short exact term. Sixteen letters (A to P) pass,
  // seventeen (A to Q) and a single one do not. Inner whitespace, including the wide space U+3000,
  // parentheses and plus signs rule a query out. Full case folding turns ß into ss, which plain
  // lowercasing would not.
  const std::pair<const char*, const char*> cases[] = {
      {"parse_config", "parse_config"},
      {"src/main.rs", "src/main.rs"},
      {"std::vector", "std::vector"},
      {"release-1.2", "release-1.2"},
      {"Straße", "strasse"},
      {"ABCDEFGHIJKLMNOP", "abcdefghijklmnop"},
      {"数据库连接", "数据库连接"},
      {"a", ""},
      {"   ", ""},
      {"", ""},
      {"ABCDEFGHIJKLMNOPQ", ""},
      {"how to parse", ""},
      {"foo()", ""},
      {"a+b", ""},
      {"a\u3000b", ""},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(short_exact_query_term(query), expected) << query;
}

TEST(RowTextTest, LexicalContentAndCodeLanguage) {
  auto with_header = row("doc.md", "totals below");
  with_header.document_header = "Title: Budget 2024";
  EXPECT_EQ(lexical_content(with_header), "Title: Budget 2024\ntotals below");
  auto section_only = row("doc.md", "body");
  // The section header stays out of the lexical text; only document_header is put in front.
  section_only.header = "## Section";
  EXPECT_EQ(lexical_content(section_only), "body");

  // The extension is read from the last path component without regard to case, so the ".py" of a
  // directory name does not count.
  const std::pair<const char*, std::optional<std::string>> langs[] = {
      {"src/App.TSX", "tsx"}, {"lib/util.cjs", "javascript"}, {"main.PY", "python"}, {"archive.tar.gz", std::nullopt},
      {"Makefile", std::nullopt}, {".bashrc", std::nullopt},   {"lib.h", std::nullopt},  {"dir.py/build.sh", std::nullopt},
  };
  for (const auto& [path, lang] : langs) EXPECT_EQ(result_code_language(row(path)), lang) << path;
  // Either web mark is enough to drop the language, even when the path ends in a known extension.
  auto web = row("x.py");
  web.is_web = true;
  EXPECT_EQ(result_code_language(web), std::nullopt);
  auto remote = row("x.py");
  remote.remote_source_kind = "notion";
  EXPECT_EQ(result_code_language(remote), std::nullopt);
}

TEST(RowTextTest, PrerankCompositeTakesOutTheRerankTermWithoutRescaling) {
  // 0.62 - 0.35 = 0.27, while 0.1 - 0.3 would be negative and stops at 0.
  EXPECT_NEAR(prerank_composite(0.62, 0.35), 0.27, 1e-12);
  EXPECT_EQ(prerank_composite(0.1, 0.3), 0.0);
  // Every signal at 1.0 under the rerank preset without channel, plus a 0.25 bonus.
  EXPECT_NEAR(prerank_composite(1.25, 0.5), 0.75, 1e-12);
}

}  // namespace
}  // namespace kavri::chunk_level_score
