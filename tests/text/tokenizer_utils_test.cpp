/*
 * Pins down the text helpers used around tokenization with tables of inputs and expected results.
 * They cover splitting text into script runs, extracting and normalizing English tokens, folding
 * stopwords to a comparison key, classifying tokens and weighting keywords by part of speech. The
 * tables are mostly edge cases: typographic apostrophes, ill-formed UTF-8, empty strings and
 * characters at block borders. The helpers are called independently here, so the tests share no
 * state and need no order.
 */
#include "kavri/text/tokenizer_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kavri::tokenizer_utils {
namespace {

using Segs = std::vector<std::pair<std::string, std::string>>;

// Copies each kind and segment into owned strings, so the result can be compared after iteration
// has ended.
Segs segments(std::string_view text) {
  Segs out;
  for (const auto& s : iter_script_segments(text)) out.emplace_back(s.kind, s.segment);
  return out;
}

TEST(IterScriptSegmentsTest, SplitsMixedTextIntoMaximalRuns) {
  struct Case {
    std::string text;
    Segs expected;
  };
  // The kind "ascii" also covers Latin, Cyrillic and Greek letters, while "cjk" takes the rest,
  // including emoji, Hangul, × and the no-break space. The apostrophes U+2019 and U+FF07 count as
  // "ascii" so that words like it’s stay whole, but U+2018 and the curly double quotes do not.
  const std::vector<Case> cases = {
      {"", {}},
      {"Müller和Привет", {{"ascii", "Müller"}, {"cjk", "和"}, {"ascii", "Привет"}}},
      {"中文 text", {{"cjk", "中文"}, {"ascii", " text"}}},
      {"Hello, 世界!", {{"ascii", "Hello, "}, {"cjk", "世界"}, {"ascii", "!"}}},
      {"it\u2019s中文", {{"ascii", "it\u2019s"}, {"cjk", "中文"}}},
      {"\u201c中文短语\u201d", {{"cjk", "\u201c中文短语\u201d"}}},
      {"\u2018word\u2019", {{"cjk", "\u2018"}, {"ascii", "word\u2019"}}},
      {"abc😀def", {{"ascii", "abc"}, {"cjk", "😀"}, {"ascii", "def"}}},
      {"a\u00A0b", {{"ascii", "a"}, {"cjk", "\u00A0"}, {"ascii", "b"}}},
      {"a\u3000b", {{"ascii", "a"}, {"cjk", "\u3000"}, {"ascii", "b"}}},
      {"x×y", {{"ascii", "x"}, {"cjk", "×"}, {"ascii", "y"}}},
      {"123，456", {{"ascii", "123"}, {"cjk", "，"}, {"ascii", "456"}}},
      {"東京ではひらがな", {{"cjk", "東京ではひらがな"}}},
      {"안녕 hi", {{"cjk", "안녕"}, {"ascii", " hi"}}},
      {"plain ASCII, only: 1-2_3!", {{"ascii", "plain ASCII, only: 1-2_3!"}}},
      {"full\uFF07width", {{"ascii", "full\uFF07width"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(segments(c.text), c.expected) << c.text;
  }
}

TEST(IterScriptSegmentsTest, ReproducesInputAndAlternatesKinds) {
  // Ill-formed bytes count as U+FFFD (non-Latin) but are passed through untouched.
  const std::string text = "ab\xff\xfe中文 x\xe4\xb8 Ωμέγα漢字\n\t";
  std::string joined;
  // Starts empty, so the first segment passes the comparison; after that, two neighbours of the
  // same kind would mean a run was not maximal.
  std::string_view last_kind;
  for (const auto& s : iter_script_segments(text)) {
    EXPECT_FALSE(s.segment.empty());
    EXPECT_NE(s.kind, last_kind);
    last_kind = s.kind;
    joined += s.segment;
  }
  // Equality with the input shows that no byte is dropped, replaced or repeated, even among the
  // ill-formed ones.
  EXPECT_EQ(joined, text);

  // A consumer may stop early.
  auto segs = iter_script_segments("a中b");
  EXPECT_EQ(segs.next()->segment, "a");
  EXPECT_EQ(segs.next()->segment, "中");
}

TEST(NormalizeEnglishTokenTest, HandlesPossessivesAndContractions) {
  // A final 's or bare apostrophe is removed, except in contractions such as it's, who's and
  // Let's. Typographic apostrophes become plain ones, and only the last suffix goes: O’Neil’s
  // gives O'Neil. The long s U+017F counts as an s, so John'ſ loses its ending while it'ſ is kept
  // as a contraction. The result can be empty, as for 's.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"John's", "John"},       {"JOHN'S", "JOHN"},         {"researchers'", "researchers"},
      {"James'", "James"},      {"it's", "it's"},           {"who's", "who's"},
      {"Let's", "Let's"},       {"It\u2019s", "It's"},      {"don\u2019t", "don't"},
      {"rock'n'roll", "rock'n'roll"}, {"O\u2019Neil\u2019s", "O'Neil"}, {"90's", "90"},
      {"'s", ""},               {"'", ""},                  {"IT\uFF07S", "IT'S"},
      {"word", "word"},         {"John'\u017F", "John"},     {"it'\u017F", "it'\u017F"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_english_token(in), out) << in;
}

TEST(NormalizeStopwordTermTest, FoldsToOneKey) {
  // Outer whitespace goes, case and full-width forms are folded and possessives are dropped, so
  // full-width JOHN'S ends as john. Case folding is more than lowercasing: ß becomes ss. Inner
  // spaces stay, so multi-word terms work too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  It\u2019s \n", "it's"},
      {"John's", "john"},
      {"Researchers\u2019", "researchers"},
      {"\uFF2A\uFF2F\uFF28\uFF2E\uFF07\uFF33", "john"},
      {"Straße", "strasse"},
      {"New York's", "new york"},
      {"'s", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_stopword_term(in), out) << in;
}

TEST(EnglishTokensTest, TokenizesWordsOfSpaceDelimitedScripts) {
  using V = std::vector<std::string>;
  // An apostrophe joins only when it stands between word characters, so can''t splits in two and
  // 'tis loses its mark. Underscores, hyphens, dots, ideographs and ill-formed bytes all separate
  // tokens. The last literal is written in two pieces because c and d are hex digits and would
  // otherwise extend the \xff escape.
  const std::vector<std::pair<std::string, V>> cases = {
      {"It's John's book, the researchers' data.", {"It's", "John", "book", "the", "researchers", "data"}},
      {"can''t", {"can", "t"}},
      {"'tis", {"tis"}},
      {"snake_case", {"snake", "case"}},
      {"state-of-the-art", {"state", "of", "the", "art"}},
      {"3.14", {"3", "14"}},
      {"gpt4", {"gpt4"}},
      {"Müller und Привет", {"Müller", "und", "Привет"}},
      {"Müller和Привет", {"Müller", "Привет"}},
      {"3×4", {"3", "4"}},
      {"", {}},
      {"it\u2019s O\uFF07Brien", {"it's", "O'Brien"}},
      {"ab\xff" "cd", {"ab", "cd"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(english_tokens(in), out) << in;
}

TEST(TokenPredicatesTest, SpaceDelimitedSearchableAndAsciiWords) {
  // The empty string passes because it holds no offending character.
  for (const std::string t : {"it's", "Müller", "Привет", "", "a-b c"}) EXPECT_TRUE(is_space_delimited_token(t)) << t;
  // U+2019 fails here although script segmentation accepts it, so the plain apostrophe form is the
  // one that qualifies.
  for (const std::string t : {"it\u2019s", "中文", "\u00A0", "×"}) EXPECT_FALSE(is_space_delimited_token(t)) << t;

  // One letter or number is enough, and the circled digit U+2460 counts as a number. An underscore
  // or a lone combining mark does not.
  for (const std::string t : {"a", "中", "\u2460", "--x"}) EXPECT_TRUE(is_searchable_token(t)) << t;
  for (const std::string t : {"", " ", "\u2014", "...", "_", "\u0301"}) EXPECT_FALSE(is_searchable_token(t)) << t;

  // Punctuation may appear inside, as in R&D, but a token of punctuation alone is not a word.
  for (const std::string t : {"GPT4", "don't", "R&D"}) EXPECT_TRUE(is_ascii_word(t)) << t;
  for (const std::string t : {"--", "", "Müller", "中文"}) EXPECT_FALSE(is_ascii_word(t)) << t;
}

TEST(IsCjkTest, CoversExactlyTheThreeIdeographBlocks) {
  // These are the first and last code points of each block, so an off-by-one in a range shows up.
  for (char32_t c : {0x3400, 0x4DBF, 0x4E00, 0x9FFF, 0xF900, 0xFAFF}) EXPECT_TRUE(is_cjk(c)) << std::hex << static_cast<unsigned>(c);
  // Mostly direct neighbours of the blocks, plus hiragana, the ideographic space and an ideograph
  // from a supplementary plane, which is deliberately outside. The cast is needed because C++20
  // deletes stream output of char32_t.
  for (char32_t c : {0x33FF, 0x4DC0, 0xA000, 0xF8FF, 0xFB00, 0x3042, 0x20000, 0x3000}) {
    EXPECT_FALSE(is_cjk(c)) << std::hex << static_cast<unsigned>(c);
  }
  EXPECT_TRUE(is_cjk(std::string_view("中")));
  EXPECT_FALSE(is_cjk(std::string_view("あ")));
  EXPECT_FALSE(is_cjk(std::string_view("")));

  EXPECT_TRUE(contains_cjk("GPT模型"));
  // Kana and Hangul do not count here, even though iter_script_segments labels them "cjk".
  EXPECT_FALSE(contains_cjk("ひらがな and 한국어"));
  EXPECT_FALSE(contains_cjk(""));
}

TEST(NormalizeTokenTest, LowersAsciiTokensOnly) {
  EXPECT_EQ(normalize_token("GPT"), "gpt");
  EXPECT_EQ(normalize_token("R&D-X"), "r&d-x");
  // One non-ASCII character leaves the whole token untouched, so GPT模型 keeps its capitals while
  // GPT becomes gpt.
  EXPECT_EQ(normalize_token("Müller"), "Müller");
  EXPECT_EQ(normalize_token("中文"), "中文");
  EXPECT_EQ(normalize_token("GPT模型"), "GPT模型");
  EXPECT_EQ(normalize_token(""), "");
}

TEST(DefaultKeywordWeightTest, FirstMatchingRowWins) {
  struct Case {
    std::string token;
    std::string pos;
    double weight;
  };
  // Tags match case-sensitively, and 0.6 is the fallback: X, NOUN and an empty tag all get it. For
  // tag x the token matters as well: 模型 gets 2.4, but the mixed GPT模型 falls back to 0.6. An empty
  // token with tag x still gets 2.4.
  const std::vector<Case> cases = {
      {"模型", "n", 2.3}, {"模型", "nz", 2.3}, {"run", "v", 1.3},   {"fast", "ad", 1.1},
      {"模型", "x", 2.4}, {"GPT模型", "x", 0.6}, {"", "x", 2.4},     {"模型", "X", 0.6},
      {"的", "uj", 0.6},  {"模型", "", 0.6},    {"模型", "NOUN", 0.6},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(default_keyword_weight(c.token, c.pos), c.weight) << c.token << "/" << c.pos;
}

}  // namespace
}  // namespace kavri::tokenizer_utils
