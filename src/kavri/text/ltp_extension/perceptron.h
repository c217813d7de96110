// The perceptron models behind the opt-in "ltp" segmentation backend: a
// character-based word segmenter (CWSModel) and a word-level part-of-speech tagger
// (POSModel), both averaged perceptrons, with their model files.
//
// ltp_tokenizer is the one caller at run time: it loads both models once per
// process (CWSModel::load, enable_type_cut_d, POSModel::load) and then calls
// predict from any thread. The train and save functions build model files from
// segmented or tagged sentences (tests and model-building tools).
//
// Segmentation tags each character B (begins a word), M (inside), E (ends) or S
// (a one-character word) and decodes the best legal tag sequence with Viterbi over
// character n-gram features, character-type features and tag-transition weights.
// enable_type_cut_d(a, b) forces a word boundary wherever a character of type a
// and one of type b are adjacent, in either order. Tagging runs left to right
// (greedy), each word scored on the words around it, its affixes, its character
// types and the two tags chosen before it.
//
// Model file format, version 1. This is kavri's own format: LTP's published model
// files (the binaries of its "legacy" release) are not readable by this build and
// fail to load with a message that says so. A model file is UTF-8 text, lines end
// with "\n":
//
//   kavri-perceptron 1 <kind>          kind is "cws" or "pos"
//   labels <n>
//   <label>                            n lines; cws: exactly B, M, E, S in this order
//   features <m>
//   <feature>\t<w1> <w2> ... <wn>      m lines, one weight per label, in label order
//   end
//
// Labels are non-empty, unique and hold no whitespace. A feature name escapes "\" as
// "\\", tab as "\t", newline as "\n" and carriage return as "\r"; every other byte
// stands for itself; names are unique. Weights are decimal floating-point numbers
// separated by one space. A feature that a file lacks weighs 0 for every label.
// Feature names are those this module computes (see perceptron.cpp); a name it never
// computes is allowed and ignored, so a file stays readable when templates are added.
//
// Loaded models are immutable apart from enable_type_cut_d, which the owner calls
// before sharing the model; predict is const and safe to call concurrently.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavri::ltp_extension::perceptron {

enum class CharacterType { Digit, Roman, Hiragana, Katakana, Kanji, Other };

// Digit: 0-9 and the full-width digits; Roman: A-Z, a-z and their full-width forms;
// Hiragana and Katakana by block; Kanji: the CJK ideograph blocks and extensions;
// everything else is Other.
CharacterType character_type(char32_t c) noexcept;

// The weights of one model: its labels and, per feature, one weight per label.
struct WeightTable;

class CWSModel {
 public:
  // Reads a "cws" model file. A file that cannot be read raises the OSError kind of
  // its errno; a file that is not a version-1 "cws" model raises ValueError naming
  // the file and what is wrong (line number included).
  static CWSModel load(const std::filesystem::path& path);

  // Trains on segmented sentences (each a list of words; empty words are ignored)
  // for the given number of passes over the data, in the given order, and returns
  // the averaged model. Deterministic. ValueError when iterations < 1.
  static CWSModel train(const std::vector<std::vector<std::string>>& sentences, int iterations = 10);

  // Writes the model file (through a temporary file and a rename).
  void save(const std::filesystem::path& path) const;

  // From now on, adjacent characters of types first and second (either order) are
  // always in different words. Calls accumulate.
  void enable_type_cut_d(CharacterType first, CharacterType second);

  // The words of text, in order; joined they give back the text (ill-formed UTF-8
  // read with U+FFFD replacements). Empty text gives no words.
  std::vector<std::string> predict(std::string_view text) const;

 private:
  CWSModel() = default;
  std::shared_ptr<const WeightTable> table_;
  // Pairs of CharacterType values, stored both ways round.
  std::vector<std::pair<CharacterType, CharacterType>> type_cuts_;
};

class POSModel {
 public:
  // Reads a "pos" model file; raises as CWSModel::load does.
  static POSModel load(const std::filesystem::path& path);

  // Trains on tagged sentences ((word, tag) pairs); labels are the tags in order of
  // first appearance. ValueError when iterations < 1, when there is no tag, or when
  // a tag is empty or holds whitespace.
  static POSModel train(const std::vector<std::vector<std::pair<std::string, std::string>>>& sentences,
                        int iterations = 10);

  void save(const std::filesystem::path& path) const;

  // One tag per word, in the same order.
  std::vector<std::string> predict(const std::vector<std::string>& words) const;

  const std::vector<std::string>& labels() const;

 private:
  POSModel() = default;
  std::shared_ptr<const WeightTable> table_;
};

}  // namespace kavri::ltp_extension::perceptron
