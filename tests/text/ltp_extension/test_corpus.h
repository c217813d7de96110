// Test support: a tiny tagged Chinese corpus from which the tests train real
// perceptron models (word segmentation and LTP-style POS codes).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kavri::test_support {

using TaggedSentence = std::vector<std::pair<std::string, std::string>>;

// Sentence order matters to the tests: it decides the order in which the tagger learns its labels.
// The words A股, 卡拉OK and ３号 mix letters or digits with ideographs inside one word, and the type
// cut tests depend on that. The corpus is built on the first call and stays valid until the
// program ends.
inline const std::vector<TaggedSentence>& ltp_corpus() {
  static const std::vector<TaggedSentence> corpus = {
      {{"我", "r"}, {"爱", "v"}, {"北京", "ns"}, {"天安门", "ns"}, {"。", "wp"}},
      {{"北京", "ns"}, {"是", "v"}, {"中国", "ns"}, {"的", "u"}, {"首都", "n"}, {"。", "wp"}},
      {{"我们", "r"}, {"学习", "v"}, {"中文", "nz"}, {"分词", "n"}, {"，", "wp"}, {"很", "d"}, {"有趣", "a"}, {"。", "wp"}},
      {{"计算机", "n"}, {"科学", "n"}, {"是", "v"}, {"一门", "m"}, {"学科", "n"}, {"。", "wp"}},
      {{"他", "r"}, {"在", "p"}, {"北京", "ns"}, {"学习", "v"}, {"计算机", "n"}, {"。", "wp"}},
      {{"天安门", "ns"}, {"在", "p"}, {"北京", "ns"}, {"。", "wp"}},
      {{"中国", "ns"}, {"人民", "n"}, {"爱", "v"}, {"和平", "n"}, {"。", "wp"}},
      {{"我", "r"}, {"喜欢", "v"}, {"计算机", "n"}, {"，", "wp"}, {"也", "d"}, {"喜欢", "v"}, {"中文", "nz"}, {"。", "wp"}},
      {{"A股", "n"}, {"上涨", "v"}, {"。", "wp"}},
      {{"他", "r"}, {"爱", "v"}, {"卡拉OK", "n"}, {"。", "wp"}},
      {{"３号", "m"}, {"线路", "n"}, {"开通", "v"}, {"。", "wp"}},
  };
  return corpus;
}

// Drops the tags and keeps the order of sentences and words, as the segmenter learns from word
// boundaries alone.
inline std::vector<std::vector<std::string>> ltp_corpus_words() {
  std::vector<std::vector<std::string>> out;
  for (const auto& sentence : ltp_corpus()) {
    // The reference is used only until the next sentence is appended, which may move the vectors.
    auto& words = out.emplace_back();
    for (const auto& [word, tag] : sentence) words.push_back(word);
  }
  return out;
}

}  // namespace kavri::test_support
