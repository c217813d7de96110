#include "kavri/text/rjieba_tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kavri/rt/errors.h"
#include "test_paths.h"

namespace kavri::rjieba_tokenizer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Pairs = std::vector<TagPair>;

// The dictionaries of the source tree, so the tests do not depend on the build
// having copied the packaged data. The segmenter loads once for the whole binary.
class RjiebaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { detail::set_dictionary_dir(fs::path(KAVRI_JIEBA_DICT_DIR)); }
};

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "kavri-jieba-XXXXXX").string();
  const char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  return fs::path(made);
}

TEST_F(RjiebaTest, CutGivesSearchTokensInTextOrder) {
  EXPECT_THAT(cut("我来到北京清华大学"), ElementsAre("我", "来到", "北京", "清华", "华大", "大学", "清华大学"));
  // English runs are tokenized whole, CJK punctuation and spaces are dropped,
  // repeats stay.
  EXPECT_THAT(cut("用Python写代码，Python很好。"),
              ElementsAre("用", "Python", "写", "代码", "Python", "很", "好"));
  EXPECT_THAT(cut("Müller和Привет"), ElementsAre("Müller", "和", "Привет"));
  EXPECT_THAT(cut(""), IsEmpty());
}

TEST_F(RjiebaTest, TagKeepsRawCodesAndMarksEnglishTokens) {
  EXPECT_THAT(tag("我来到北京清华大学"),
              ElementsAre(TagPair{"我", "r"}, TagPair{"来到", "v"}, TagPair{"北京", "ns"}, TagPair{"清华大学", "nt"}));
  // Ideographic spaces and full-width punctuation are not searchable: dropped.
  EXPECT_THAT(tag("It's 中文\u3000分词！ OK"),
              ElementsAre(TagPair{"It's", "eng"}, TagPair{"中文", "nz"}, TagPair{"分词", "n"}, TagPair{"OK", "eng"}));
  EXPECT_THAT(tag(""), IsEmpty());
}

TEST_F(RjiebaTest, TagUniversalMapsCodes) {
  EXPECT_THAT(tag_universal("我和你 and 北京"),
              ElementsAre(TagPair{"我", "PRON"}, TagPair{"和", "CONJ"}, TagPair{"你", "PRON"},
                          TagPair{"and", "eng"}, TagPair{"北京", "PROPN"}));
  EXPECT_THAT(tag_universal(""), IsEmpty());
}

TEST(RjiebaUniversalPosTest, MapsListedCodesThenPrefixes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"n", "NOUN"}, {"nw", "NOUN"}, {"l", "NOUN"},  {"i", "NOUN"},  {"j", "NOUN"},  {"nr", "PROPN"},
      {"ns", "PROPN"}, {"nt", "PROPN"}, {"nz", "PROPN"}, {"v", "VERB"}, {"vn", "VERB"}, {"a", "ADJ"},
      {"an", "ADJ"}, {"d", "ADV"},   {"r", "PRON"},  {"p", "ADP"},   {"c", "CONJ"},  {"u", "PART"},
      {"ud", "PART"}, {"uj", "PART"}, {"ng", "NOUN"}, {"vd", "VERB"}, {"ad", "ADJ"},  {"x", "X"},
      {"m", "X"},    {"eng", "X"},   {"", "X"},     {"N", "X"},
  };
  for (const auto& [code, tag] : cases) EXPECT_EQ(detail::to_universal(code), tag) << code;
}

TEST(RjiebaKeywordWeightTest, TableFirstThenDefault) {
  EXPECT_DOUBLE_EQ(detail::keyword_weight("whatever", "nr"), 3.0);
  EXPECT_DOUBLE_EQ(detail::keyword_weight("GPT模型", "x"), 2.4);  // the table wins over the CJK rule
  EXPECT_DOUBLE_EQ(detail::keyword_weight("模型", "ng"), 2.3);
  EXPECT_DOUBLE_EQ(detail::keyword_weight("的", "uj"), 0.6);
}

TEST(RjiebaRankKeywordsTest, ScoresFrequencyBonusAndLength) {
  // 模型 twice as "n": 1.2*2 + 2.5 + 0.10 = 5.0; 数据 once: 1.2 + 2.5 + 0.10 = 3.8;
  // 训练 once as "vn": 1.2 + 1.9 + 0.10 = 3.2; 的 (one character) never counts.
  const std::vector<std::string> tokens = {"模型", "的", "数据", "模型", "训练"};
  const Pairs pairs = {{"模型", "n"}, {"的", "uj"}, {"数据", "n"}, {"模型", "n"}, {"训练", "vn"}};
  EXPECT_THAT(detail::rank_keywords(tokens, pairs, 10), ElementsAre("模型", "数据", "训练"));
  EXPECT_THAT(detail::rank_keywords(tokens, pairs, 2), ElementsAre("模型", "数据"));
  EXPECT_THAT(detail::rank_keywords(tokens, pairs, 0), IsEmpty());
  EXPECT_THAT(detail::rank_keywords({}, {}, 5), IsEmpty());
}

TEST(RjiebaRankKeywordsTest, KeysTiesAndTagOnlyKeywords) {
  // ASCII case variants are one key reported in the first form seen; the tokens of
  // the frequency pass are trimmed. A tag-only keyword scores bonus + length only:
  // 清华大学 (nt) 3.0 + 0.20 = 3.2 beats 北京 1.2 + 0.10 = 1.3 but not Python
  // (3 * 1.2 + 3.0 + 0.30 = 6.9). 大学 and 北京 tie on everything but first_pos.
  const std::vector<std::string> tokens = {" Python", "北京", "python", "大学", "PYTHON", "?!"};
  const Pairs pairs = {{"Python", "eng"}, {"清华大学", "nt"}, {"python", "eng"}};
  EXPECT_THAT(detail::rank_keywords(tokens, pairs, 10), ElementsAre("Python", "清华大学", "北京", "大学"));

  // At equal score the higher frequency wins: 研究 (1.2*2 + 0 + 0.1 = 2.5) over
  // 深度学习 (1.2 + 1.1 (a*) + 0.2 = 2.5).
  const std::vector<std::string> tie_tokens = {"深度学习", "研究", "研究"};
  const Pairs tie_pairs = {{"深度学习", "ad"}};
  EXPECT_THAT(detail::rank_keywords(tie_tokens, tie_pairs, 10), ElementsAre("研究", "深度学习"));
}

TEST_F(RjiebaTest, ExtractTagsRanksSegmentedText) {
  EXPECT_THAT(extract_tags("我来到北京清华大学"),
              ElementsAre("清华大学", "北京", "来到", "清华", "华大", "大学"));
  EXPECT_THAT(extract_tags("我来到北京清华大学", 2), ElementsAre("清华大学", "北京"));
  EXPECT_THAT(extract_tags("Python python PYTHON 模型"), ElementsAre("Python", "模型"));
  EXPECT_THAT(extract_tags(""), IsEmpty());
  EXPECT_THAT(extract_tags("清华大学", -1), IsEmpty());

  // The default top_k is 10.
  std::string many;
  for (const char* w : {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india",
                        "juliet", "kilo", "lima"}) {
    many += w;
    many += ' ';
  }
  EXPECT_EQ(extract_tags(many).size(), 10u);
}

TEST_F(RjiebaTest, ConcurrentCallersShareOneSegmenter) {
  ensure_loaded();
  const auto* first = &detail::get_tokenizer();
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        ensure_loaded();
        if (&detail::get_tokenizer() != first) ++mismatches;
        if (cut("我来到北京清华大学").size() != 7) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_TRUE(is_available());
}

TEST(RjiebaDictionaryDirTest, PackagedDataIsFoundWithoutOverride) {
  const auto previous = detail::set_dictionary_dir(std::nullopt);
  const auto dir = detail::dictionary_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(fs::is_regular_file(*dir / "jieba.dict.utf8"));
  EXPECT_TRUE(is_available());
  detail::set_dictionary_dir(previous);
}

TEST(RjiebaSegmenterTest, MissingOrBrokenDictionaryIsAnError) {
  const fs::path dir = make_temp_dir();
  EXPECT_THROW(detail::Segmenter{dir}, rt::FileNotFoundError);
  fs::create_directory(dir / "jieba.dict.utf8");
  EXPECT_THROW(detail::Segmenter{dir}, rt::IsADirectoryError);
  fs::remove(dir / "jieba.dict.utf8");
  std::ofstream(dir / "jieba.dict.utf8").close();
  EXPECT_THROW(detail::Segmenter{dir}, rt::ValueError);
  fs::remove_all(dir);
}

// Runs in a fresh child process, where nothing is loaded yet.
[[noreturn]] void run_without_dictionaries() {
  const fs::path dir = make_temp_dir();
  detail::set_dictionary_dir(dir);
  bool ok = !is_available();
  ok = ok && cut("GPT4 and it's 42") == std::vector<std::string>{"GPT4", "and", "it's", "42"};
  ok = ok && tag("hello world") == Pairs{{"hello", "eng"}, {"world", "eng"}};
  ok = ok && extract_tags("hello hello world") == std::vector<std::string>{"hello", "world"};
  ok = ok && extract_tags("中文", 0).empty();
  for (int attempt = 0; attempt < 2; ++attempt) {  // a failed load is not remembered
    try {
      (void)cut("中文");
      ok = false;
    } catch (const rt::FileNotFoundError&) {
    }
  }
  ok = ok && !detail::is_loaded();
  // Once the dictionaries are there, the next call loads.
  detail::set_dictionary_dir(fs::path(KAVRI_JIEBA_DICT_DIR));
  ok = ok && cut("中文").size() == 1 && detail::is_loaded();
  fs::remove_all(dir);
  std::_Exit(ok ? 0 : 1);
}

TEST(RjiebaMissingDictionaryDeathTest, AsciiTextWorksAndCjkTextFailsLoud) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_without_dictionaries(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kavri::rjieba_tokenizer
