/*
 * Pins down the BM25 text scoring chain from the bottom up: splitting text into tokens, counting
 * them per line, the idf, tf and normalizing formulas, and whole scores for a small pool of
 * documents. Line counts can be memoized, but only while a token scope is open, so the memo tests
 * check both the counts and the number of stored lines inside and outside a scope. Most expected
 * scores can be recomputed by hand from the formulas, so a changed constant shows up as a changed
 * number.
 */
#include "kavri/text/lexical_scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "kavri/rt/context.h"
#include "kavri/rt/errors.h"

namespace kavri::lexical_scoring {
namespace {

using Tokens = std::vector<std::string>;

TEST(Bm25Tokenize, Table) {
  struct Case {
    std::string text;
    bool code;
    std::optional<std::string> language;
    Tokens tokens;
  };
  // One-character runs are dropped before ideographs are split out: two ideographs separated by a
  // space yield nothing, while one between x and y is kept. Lowercasing U+0130 gives i plus a
  // combining dot, which breaks the word and leaves "stanbul". Code mode puts the whole identifier
  // first and then its parts without stopwords, so "in_the" survives although both of its parts
  // go. A part may be a single letter, as x in getX.
  const std::vector<Case> cases = {
      {"Hello, world of CJK", false, {}, {"hello", "world", "cjk"}},
      {"a b c x1 is", false, {}, {"x1"}},
      {"json\u7F16\u7A0B\u8BED\u8A00", false, {}, {"json", "\u7F16", "\u7A0B", "\u8BED", "\u8A00"}},
      {"\u4E2D\u6587\u68C0\u7D22", false, {}, {"\u4E2D", "\u6587", "\u68C0", "\u7D22"}},
      {"\u641C\u7D22\u5F15\u64CE\u7684\u5B9E\u73B0", false, {}, {"\u641C", "\u7D22", "\u5F15", "\u64CE", "\u5B9E", "\u73B0"}},
      {"\u7684", false, {}, {}},
      {"\u6570 \u636E", false, {}, {}},
      {"x\u4E2Dy", false, {}, {"\u4E2D"}},
      {"ab\u4E2D", false, {}, {"ab", "\u4E2D"}},
      {"\u30AB\u30BF\u30AB\u30CA\u4E2D\u6587", false, {}, {"\u30AB\u30BF\u30AB\u30CA", "\u4E2D", "\u6587"}},
      {"\u0928\u092E\u0938\u094D\u0924\u0947", false, {}, {"\u0928\u092E\u0938"}},
      {"\u0130stanbul", false, {}, {"stanbul"}},
      {"get_the_value", true, {}, {"get_the_value", "get", "value"}},
      {"getX", true, {}, {"getx", "get", "x"}},
      {"aValue", true, {}, {"avalue", "value"}},
      {"parseJSONResponse", true, {}, {"parsejsonresponse", "parse", "json", "response"}},
      {"function parseJSON(input) { return null }", true, {},
       {"function", "parsejson", "parse", "json", "input", "return", "null"}},
      {"function parseJSON(input) { return null }", true, "javascript", {"parsejson", "parse", "json", "input"}},
      {"The_Value in_the", true, {}, {"the_value", "value", "in_the"}},
      {"the THE", true, {}, {}},
      {"", false, {}, {}},
      {"the of and", false, {}, {}},
  };
  for (const auto& c : cases) {
    // The view points into the string held by the case, which outlives the call.
    const auto lang = c.language ? std::optional<std::string_view>(*c.language) : std::nullopt;
    EXPECT_EQ(bm25_tokenize(c.text, lang, c.code), c.tokens) << c.text;
  }
}

TEST(Bm25Tokenize, IdentifierParts) {
  struct Case {
    std::string identifier;
    Tokens parts;
  };
  // A capital followed by a lowercase letter starts a new part, even at the end of a run of
  // capitals: XMLParser splits before P, and getURLsFor2 gives "ur" and "ls". Digits form parts of
  // their own, and repeats are removed after lowercasing, so foo_foo_Foo leaves one part.
  const std::vector<Case> cases = {
      {"parseJSONResponse", {"parse", "json", "response"}},
      {"XMLParser", {"xml", "parser"}},
      {"IOError", {"io", "error"}},
      {"v2beta1", {"v", "2", "beta", "1"}},
      {"getURLsFor2", {"get", "ur", "ls", "for", "2"}},
      {"__init__", {"init"}},
      {"ABC", {"abc"}},
      {"foo_foo_Foo", {"foo"}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::identifier_parts(c.identifier), c.parts) << c.identifier;
}

TEST(Bm25Stopwords, LanguageAddsReservedWords) {
  const auto& base = bm25_stopwords_for_language(std::nullopt);
  // The base set is pinned at 207 entries, so adding or removing a stopword means changing this
  // sum too.
  EXPECT_EQ(base.size(), 33U + 174U);
  EXPECT_TRUE(base.contains("the"));
  EXPECT_TRUE(base.contains("\u7684"));
  EXPECT_FALSE(base.contains("def"));
  const auto& py = bm25_stopwords_for_language("py");
  EXPECT_TRUE(py.contains("def"));
  EXPECT_TRUE(py.contains("the"));
  // Equal addresses show that repeated calls return the same set object rather than building a new
  // one.
  EXPECT_EQ(&py, &bm25_stopwords_for_language("py"));
  EXPECT_EQ(bm25_stopwords_for_language("nosuchlanguage").size(), base.size());
}

TEST(PathTokens, AsciiWordsOfTheLoweredPath) {
  // Neither a length limit nor stopwords apply to paths: "a" stays, and so does "if" below. The
  // underscore counts as a word character.
  EXPECT_EQ(path_tokens("src/A/b_c.py"), (std::set<std::string>{"src", "a", "b_c", "py"}));
  EXPECT_EQ(path_tokens("\u00DCn\u00EFcode-\u00DF/x"), (std::set<std::string>{"n", "code", "x"}));
  // U+212A, the Kelvin sign, lowercases to a plain k, so "key" appears only if lowercasing comes
  // before the ASCII match.
  EXPECT_EQ(path_tokens("\u212Aey/if"), (std::set<std::string>{"key", "if"}));
  EXPECT_TRUE(path_tokens("").empty());
}

TEST(TokenCounts, SameWithAndWithoutTheMemo) {
  // The second member is the total number of tokens, not of distinct ones.
  const detail::TokenCounts expected{{{"state", 1}, {"ment", 1}}, 2};
  EXPECT_EQ(detail::token_counts("state\nment\n", std::nullopt, false), expected);
  // Outside a scope the size is empty rather than zero, which tells "no memo" apart from "nothing
  // stored yet".
  EXPECT_FALSE(detail::line_memo_size(std::nullopt, false).has_value());
  {
    Bm25TokenScope scope;
    EXPECT_EQ(detail::token_counts("state\nment\n", std::nullopt, false), expected);
    EXPECT_EQ(detail::token_counts("state\nment\n", std::nullopt, false), expected);
    EXPECT_EQ(detail::line_memo_size(std::nullopt, false), 3U);  // the empty last line is a line too
    // Two more lines bring the memo from 3 entries to 5, although the first of them yields no
    // token.
    EXPECT_EQ(detail::token_counts("a\r\nthe value", std::nullopt, false), (detail::TokenCounts{{{"value", 1}}, 1}));
    {
      // A nested scope sees the entries of the outer one, and closing it must not discard them.
      Bm25TokenScope nested;
      EXPECT_EQ(detail::line_memo_size(std::nullopt, false), 5U);
    }
    EXPECT_EQ(detail::line_memo_size(std::nullopt, false), 5U);
    EXPECT_EQ(detail::token_counts("", std::nullopt, false), (detail::TokenCounts{}));
  }
  EXPECT_FALSE(detail::line_memo_size(std::nullopt, false).has_value());
}

TEST(TokenCounts, MemoIsSharedWithWorkersAndBounded) {
  Bm25TokenScope scope;
  // Threads do not inherit the scope by themselves; each worker has to run inside this captured
  // context to reach the same memo.
  const auto ctx = rt::context::current();
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([ctx, t] {
      rt::context::run_with_context(ctx, [t] {
        for (int i = 0; i < 1000; ++i) {
          // Four workers make 4000 calls, but i % 500 and t % 2 allow only 500 * 2 = 1000
          // different lines. A larger size would mean duplicate entries, a smaller one lost
          // entries.
          detail::token_counts("line" + std::to_string(i % 500) + " w" + std::to_string(t % 2), "python", true);
        }
      });
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(detail::line_memo_size("python", true), 1000U);
  // The memo is kept apart by language and mode, so the same language without code mode is still
  // empty.
  EXPECT_EQ(detail::line_memo_size("python", false), 0U);

  std::string big;
  for (std::size_t i = 0; i < LINE_TOKENS_MAX_ENTRIES; ++i) big += "distinct" + std::to_string(i) + "\n";
  // Without this the text would end in an empty line, which counts as one more entry and would go
  // over the limit.
  big.pop_back();
  detail::token_counts(big, std::nullopt, false);
  // The limit holds for each language and mode separately, since the 1000 python entries take
  // nothing away from it.
  EXPECT_EQ(detail::line_memo_size(std::nullopt, false), LINE_TOKENS_MAX_ENTRIES);
  // A full memo stops storing but the counts stay right, both for a new line and for one already
  // stored.
  EXPECT_EQ(detail::token_counts("fresh line", std::nullopt, false), (detail::TokenCounts{{{"fresh", 1}, {"line", 1}}, 2}));
  EXPECT_EQ(detail::line_memo_size(std::nullopt, false), LINE_TOKENS_MAX_ENTRIES);
  EXPECT_EQ(detail::token_counts("distinct7", std::nullopt, false), (detail::TokenCounts{{{"distinct7", 1}}, 1}));
  EXPECT_EQ(detail::line_memo_size(std::nullopt, true), 0U);
}

TEST(Bm25Primitives, Values) {
  // These fit ln(1 + (n - df + 0.5) / (df + 0.5)), with df as the first argument: (0, 10) gives ln
  // 22 = 3.091042. A df above n is capped at n, which keeps the value positive for (5, 3).
  EXPECT_NEAR(bm25_idf(0, 0), 0.693147, 1e-6);
  EXPECT_NEAR(bm25_idf(1, 1), 0.287682, 1e-6);
  EXPECT_DOUBLE_EQ(bm25_idf(5, 3), bm25_idf(3, 3));
  EXPECT_NEAR(bm25_idf(3, 3), 0.133531, 1e-6);
  EXPECT_NEAR(bm25_idf(0, 10), 3.091042, 1e-6);
  EXPECT_NEAR(bm25_idf(10, 10), 0.046520, 1e-6);
  EXPECT_EQ(bm25_tf(0, 1.5), 0.0);
  // The form is boost * tf / (tf + k1 * norm): 1 / 2.5 = 0.4, then 3 / (3 + 1.5 * 0.25) =
  // 0.888889, and with a boost of 2.5, 2.5 / 3.0625 = 0.816327.
  EXPECT_DOUBLE_EQ(bm25_tf(1, 1.5), 0.4);
  EXPECT_NEAR(bm25_tf(3, 1.5, 0.25), 0.888889, 1e-6);
  EXPECT_NEAR(bm25_tf(1, 1.5, 1.375, 2.5), 0.816327, 1e-6);
  // Normalizing is |x| / (1 + |x|), so the sign is lost: 3 / 4 = 0.75.
  EXPECT_EQ(bm25_normalize(-3.0), 0.75);
  EXPECT_EQ(bm25_normalize(0.0), 0.0);
}

class Bm25Pool : public ::testing::Test {
 protected:
  const std::vector<std::string> docs = {"alpha alpha gamma", "beta delta", "gamma"};
  static void expect_scores(const std::vector<double>& got, const std::vector<double>& want) {
    // A failed size check returns from this helper before the loop can read past the shorter
    // vector, but the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 5e-7) << i;
  }
};

TEST_F(Bm25Pool, WorkedExample) {
  // For alpha, df 1 of 3 gives idf ln(1 + 2.5 / 1.5) = 0.980829. The first document has 3 tokens
  // against an average of 2, so its norm is 0.25 + 0.75 * 1.5 = 1.375 and tf is 2 / (2 + 1.5 *
  // 1.375) = 0.492308. The product 0.482870 normalizes to 0.325632.
  expect_scores(compute_bm25_scores("alpha beta", docs), {0.325632, 0.281780, 0.0});
  const OptionalTexts headers = {"alpha", std::nullopt, ""};
  // The header adds 2 * 1 / 2.5 = 0.8 to the body's 2 / 1.375 before saturation; its norm of 2.5
  // comes from length 1 against an average of 1/3, as missing and empty headers count as length 0.
  expect_scores(compute_bm25_scores("alpha beta", docs, {.document_headers = &headers}), {0.370662, 0.281780, 0.0});
  expect_scores(compute_bm25q_scores("alpha alpha beta", docs), {0.368251, 0.239041, 0.0});
  const DfMap df = {{"alpha", 100}};
  // With df 100 of 1000, alpha's idf rises to 2.298597. Beta is not in the map and keeps its idf
  // from the pool.
  expect_scores(compute_bm25_scores("alpha beta", docs, {.global_df = &df, .global_n = 1000}),
                {0.530873, 0.281780, 0.0});
  // Without corpus size the corpus map is ignored.
  expect_scores(compute_bm25_scores("alpha beta", docs, {.global_df = &df, .global_n = 0}), {0.325632, 0.281780, 0.0});
  // A repeated query term counts once in BM25.
  expect_scores(compute_bm25_scores("alpha alpha beta", docs), {0.325632, 0.281780, 0.0});
}

TEST_F(Bm25Pool, EdgesAndErrors) {
  const OptionalTexts misaligned = {"x"};
  // A query of nothing but stopwords returns zeros before the header count is checked, so the
  // misaligned list raises no error here.
  EXPECT_EQ(compute_bm25_scores("the of", docs, {.document_headers = &misaligned}), (std::vector<double>{0, 0, 0}));
  EXPECT_TRUE(compute_bm25_scores("alpha", {}).empty());
  try {
    compute_bm25_scores("alpha", docs, {.document_headers = &misaligned});
    FAIL() << "misaligned headers accepted";
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "document_headers must align with documents");
  }
  // A misaligned language list is ignored; an aligned one drops reserved words
  // from that document only, while the query keeps them.
  const OptionalTexts short_langs = {"python"};
  expect_scores(compute_bm25_scores("alpha beta", docs, {.document_languages = &short_langs}),
                {0.325632, 0.281780, 0.0});
  const std::vector<std::string> code_docs = {"def run", "def run"};
  const OptionalTexts langs = {"python", std::nullopt};
  const auto s = compute_bm25_scores("def", code_docs, {.document_languages = &langs});
  EXPECT_EQ(s[0], 0.0);
  EXPECT_GT(s[1], 0.0);
  // A term only in a header matches through the header alone.
  const OptionalTexts headers = {std::nullopt, "gamma"};
  const std::vector<std::string> two = {"gamma", "delta"};
  const auto f = compute_bm25_scores("gamma", two, {.document_headers = &headers});
  EXPECT_GT(f[1], 0.0);
  // The body has no gamma, so only the header term remains: weight 2, length 1 against an average
  // of 0.5, which makes the norm 1.75. The df is 2 because a match in a header counts as a match
  // of the document.
  EXPECT_NEAR(f[1], bm25_normalize(bm25_idf(2, 2) * bm25_tf(2.0 * 1.0 / (0.25 + 0.75 * 1 / 0.5), 1.5)), 1e-12);
  // Code mode splits query and documents into identifier parts in BM25Q.
  const std::vector<std::string> ids = {"parseJsonBody", "other"};
  EXPECT_EQ(compute_bm25q_scores("json", ids)[0], 0.0);
  EXPECT_GT(compute_bm25q_scores("json", ids, {.whole_split_identifiers = true})[0], 0.0);
}

TEST(ExpandGlobalDf, LargestFrequencyPerToken) {
  // An entry is tokenized first, and each token then keeps its largest frequency: parse takes 5
  // over 3, and json takes 7 over 3. Frequencies are not added up.
  EXPECT_EQ(expand_global_df({{"Parse JSON", 3}, {"json", 7}, {"parse", 5}, {"parse_json", 2}}),
            (DfMap{{"parse", 5}, {"json", 7}, {"parse_json", 2}}));
  EXPECT_EQ(expand_global_df({{"the API", 4}}), (DfMap{{"api", 4}}));
  // An entry whose text leaves no token disappears from the result.
  EXPECT_TRUE(expand_global_df({{"a", 4}}).empty());
}

}  // namespace
}  // namespace kavri::lexical_scoring
