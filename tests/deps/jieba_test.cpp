// cppjieba loads the packaged dictionaries and segments Chinese text the way the
// tokenizer for CJK queries and documents expects.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cppjieba/Jieba.hpp"
#include "test_paths.h"

namespace {

// Loading takes over a second and much memory: once for the whole binary.
class DepsJieba : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string dir = KAVRI_JIEBA_DICT_DIR;
    jieba_ = new cppjieba::Jieba(dir + "/jieba.dict.utf8", dir + "/hmm_model.utf8", dir + "/user.dict.utf8",
                                 dir + "/idf.utf8", dir + "/stop_words.utf8");
  }
  static void TearDownTestSuite() {
    delete jieba_;
    jieba_ = nullptr;
  }
  static cppjieba::Jieba* jieba_;
};

cppjieba::Jieba* DepsJieba::jieba_ = nullptr;

}  // namespace

TEST_F(DepsJieba, CutWithHmm) {
  std::vector<std::string> words;
  jieba_->Cut("我来到北京清华大学", words, true);
  EXPECT_EQ(words, (std::vector<std::string>{"我", "来到", "北京", "清华大学"}));
}

TEST_F(DepsJieba, HmmJoinsUnknownWords) {
  std::vector<std::string> words;
  jieba_->Cut("他来到了网易杭研大厦", words, true);
  // "杭研" is not in the dictionary: only the HMM can join it.
  EXPECT_EQ(words, (std::vector<std::string>{"他", "来到", "了", "网易", "杭研", "大厦"}));
}
