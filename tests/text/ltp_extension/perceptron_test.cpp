/*
 * Trains a word segmenter and a part-of-speech tagger on a tiny corpus and checks what they
 * predict, how they are saved and which files they refuse. Both models are built once and shared
 * by the tests, so a test that changes a model's settings works on a copy. Each test writes into
 * its own temporary directory. A model read back from its file must predict the same as the one
 * that was saved, and a damaged file must be reported with its path and the cause.
 */
#include "kavri/text/ltp_extension/perceptron.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"
#include "test_files.h"
#include "test_corpus.h"

namespace kavri::ltp_extension::perceptron {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test_support::read_all;
using test_support::write_file;
using Words = std::vector<std::string>;

// Serves two ends: it turns corpus words into the raw text to segment, and it shows that predicted
// words lose or add no character.
std::string joined(const Words& words) {
  std::string out;
  for (const auto& w : words) out += w;
  return out;
}

class PerceptronTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cws_ = new CWSModel(CWSModel::train(test_support::ltp_corpus_words(), 10));
    pos_ = new POSModel(POSModel::train(test_support::ltp_corpus(), 10));
  }
  static void TearDownTestSuite() {
    delete cws_;
    delete pos_;
  }
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string; dir_ is set only once that has succeeded.
    std::string tmpl = (fs::temp_directory_path() / "kavri-perceptron-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Shared by the whole suite and created before its first test, so these must be treated as
  // read-only.
  static CWSModel* cws_;
  static POSModel* pos_;
  fs::path dir_;
};
CWSModel* PerceptronTest::cws_ = nullptr;
POSModel* PerceptronTest::pos_ = nullptr;

TEST_F(PerceptronTest, SegmenterLearnsItsCorpusAndReadsBackFromItsFile) {
  const std::string file = path("cws_model.bin");
  cws_->save(file);
  const CWSModel loaded = CWSModel::load(file);
  for (const auto& words : test_support::ltp_corpus_words()) {
    // Ten training rounds are expected to reproduce the corpus exactly, which makes this sensitive
    // to changes in features, training order and corpus.
    EXPECT_EQ(cws_->predict(joined(words)), words);
    EXPECT_EQ(loaded.predict(joined(words)), words);
  }
  // Words seen in other sentences combine in new text.
  EXPECT_THAT(loaded.predict("我爱中国"), ElementsAre("我", "爱", "中国"));
  // The header fixes the format version, the model kind and the label order; weights in a feature
  // row follow that same order.
  EXPECT_THAT(read_all(file), ::testing::StartsWith("kavri-perceptron 1 cws\nlabels 4\nB\nM\nE\nS\nfeatures "));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The same model always writes the same bytes.
  loaded.save(path("again.bin"));
  EXPECT_EQ(read_all(path("again.bin")), read_all(file));
}

TEST_F(PerceptronTest, SegmenterEdgeInputs) {
  EXPECT_TRUE(cws_->predict("").empty());
  EXPECT_THAT(cws_->predict("爱"), ElementsAre("爱"));
  // Whatever the words, they always give back the text.
  for (const std::string text : {"天安门广场很大", "，。，", "ｘｙｚ１２３", "\t中文\n"}) {
    EXPECT_EQ(joined(cws_->predict(text)), text) << text;
  }
  // Ill-formed UTF-8 is read with one U+FFFD per bad subpart.
  EXPECT_EQ(joined(cws_->predict("中\xff文")), "中\uFFFD文");
}

// True when some word holds a character of type a right next to one of type b.
bool joins_types(const Words& words, CharacterType a, CharacterType b) {
  for (const auto& w : words) {
    // Types belong to code points, so the UTF-8 word is decoded before neighbours are compared.
    const std::u32string cps = rt::text::to_u32(w);
    // Starting at 1 means that a one-character word has no pair to test.
    for (std::size_t i = 1; i < cps.size(); ++i) {
      const auto x = character_type(cps[i - 1]);
      const auto y = character_type(cps[i]);
      if ((x == a && y == b) || (x == b && y == a)) return true;
    }
  }
  return false;
}

TEST_F(PerceptronTest, TypeCutsSplitAdjacentTypesInEitherOrder) {
  // Type cuts are a setting of the model object, so they are switched on in a copy to keep the
  // shared segmenter as trained.
  CWSModel model = *cws_;
  const std::string roman_first = "A股上涨。";
  const std::string roman_last = "他爱卡拉OK。";
  const std::string digit_first = "３号线路开通。";
  // The corpus joins these types inside words.
  EXPECT_THAT(model.predict(roman_first), ElementsAre("A股", "上涨", "。"));
  EXPECT_THAT(model.predict(roman_last), ElementsAre("他", "爱", "卡拉OK", "。"));
  EXPECT_THAT(model.predict(digit_first), ElementsAre("３号", "线路", "开通", "。"));

  // Naming Roman before Kanji must also cut where the ideograph comes first, as in 卡拉OK, so both
  // orders are tried below.
  model.enable_type_cut_d(CharacterType::Roman, CharacterType::Kanji);
  for (const auto& text : {roman_first, roman_last}) {
    const Words words = model.predict(text);
    EXPECT_FALSE(joins_types(words, CharacterType::Roman, CharacterType::Kanji)) << text;
    EXPECT_EQ(joined(words), text);
  }
  // Only the first word is pinned, as the rest of the sentence may be split differently once the
  // cut applies.
  EXPECT_EQ(model.predict(roman_first).front(), "A");
  EXPECT_THAT(model.predict(digit_first), ElementsAre("３号", "线路", "开通", "。"));  // digits not cut yet

  model.enable_type_cut_d(CharacterType::Digit, CharacterType::Kanji);
  EXPECT_EQ(model.predict(digit_first).front(), "３");
  EXPECT_FALSE(joins_types(model.predict(digit_first), CharacterType::Digit, CharacterType::Kanji));
  // The model it was copied from is untouched.
  EXPECT_THAT(cws_->predict(roman_first), ElementsAre("A股", "上涨", "。"));
}

TEST_F(PerceptronTest, CharacterTypes) {
  // Full-width digits and letters count like their ASCII forms, ideographs beyond the basic plane
  // count as Kanji, and an accented Latin letter is Other rather than Roman.
  const std::vector<std::pair<char32_t, CharacterType>> cases = {
      {U'7', CharacterType::Digit},     {U'\uFF13', CharacterType::Digit},   {U'q', CharacterType::Roman},
      {U'\uFF21', CharacterType::Roman}, {U'\u3042', CharacterType::Hiragana}, {U'\u30AB', CharacterType::Katakana},
      {U'中', CharacterType::Kanji},    {U'\U00020000', CharacterType::Kanji}, {U'。', CharacterType::Other},
      {U' ', CharacterType::Other},     {U'é', CharacterType::Other},
  };
  for (const auto& [c, type] : cases) EXPECT_EQ(character_type(c), type) << static_cast<unsigned>(c);
}

TEST_F(PerceptronTest, FeatureNamesWithControlCharactersSurviveTheFile) {
  // A tab, a newline and a backslash inside training text end up in feature names.
  const CWSModel model = CWSModel::train({{"中文", "\t", "分词"}, {"a\\b", "\n", "中文"}}, 5);
  model.save(path("m.bin"));
  const CWSModel loaded = CWSModel::load(path("m.bin"));
  for (const std::string text : {"中文\t分词", "a\\b\n中文", "分词\t\t中文"}) {
    EXPECT_EQ(loaded.predict(text), model.predict(text)) << text;
  }
}

TEST_F(PerceptronTest, TaggerLearnsItsCorpusAndReadsBackFromItsFile) {
  pos_->save(path("pos_model.bin"));
  const POSModel loaded = POSModel::load(path("pos_model.bin"));
  // Labels stand in the order of their first appearance in the corpus: r, v, ns and wp come from
  // the first sentence, u and n from the second.
  EXPECT_THAT(loaded.labels(), ElementsAre("r", "v", "ns", "wp", "u", "n", "nz", "d", "a", "m", "p"));
  for (const auto& sentence : test_support::ltp_corpus()) {
    Words words;
    Words tags;
    for (const auto& [w, t] : sentence) {
      words.push_back(w);
      tags.push_back(t);
    }
    EXPECT_EQ(pos_->predict(words), tags);
    EXPECT_EQ(loaded.predict(words), tags);
  }
  EXPECT_TRUE(loaded.predict({}).empty());
  // Unknown words still get one tag each.
  EXPECT_EQ(loaded.predict({"未知", "词语", "。"}).size(), 3u);
}

TEST_F(PerceptronTest, TrainingRejectsBadArguments) {
  // Zero training rounds are refused for both model kinds instead of giving an untrained model.
  EXPECT_THROW(CWSModel::train({{"中文"}}, 0), rt::ValueError);
  EXPECT_THROW(POSModel::train({{{"中文", "n"}}}, 0), rt::ValueError);
  // A tag must be non-empty and hold no space, and a corpus must hold at least one sentence.
  EXPECT_THROW(POSModel::train({{{"中文", "n v"}}}), rt::ValueError);
  EXPECT_THROW(POSModel::train({{{"中文", ""}}}), rt::ValueError);
  EXPECT_THROW(POSModel::train({}), rt::ValueError);
}

TEST_F(PerceptronTest, FilesNotInTheFormatFailWithTheirCause) {
  pos_->save(path("pos.bin"));
  // The smallest valid file, and the base for the damaged ones. Its nine lines explain the numbers
  // in the messages: labels on 3 to 6, the feature count on 7, the only feature on 8 and "end" on
  // 9.
  const std::string good = "kavri-perceptron 1 cws\nlabels 4\nB\nM\nE\nS\nfeatures 1\nbias\t1 2 3 4\nend\n";
  // The comma expression writes the file before loading it. If the base did not load, the cases
  // below could fail for a cause other than their own change.
  ASSERT_NO_THROW(CWSModel::load((write_file(path("good.bin"), good), path("good.bin"))));
  const auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    // The searched text must occur in the base file; otherwise find returns npos and replace
    // throws out_of_range.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The bytes begin with a NUL, so the string is built from an explicit length; from a plain
  // pointer it would be empty. One is subtracted for the terminator.
  static constexpr char LTP_LIKE[] = "\x00\x01\x02\x03 ltp model\xff\xfe";
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      // What LTP's own legacy binaries look like to this reader.
      {"ltp_binary", std::string(LTP_LIKE, sizeof LTP_LIKE - 1),
       "is not a kavri perceptron model file (the file must start with \"kavri-perceptron 1\"); LTP's published "
       "model files are not readable by this build"},
      {"empty", "", "is not a kavri perceptron model file"},
      {"version", replace("perceptron 1", "perceptron 2"), ":1: unsupported model file version 2"},
      {"kind", replace("1 cws", "1 pos"), ":1: this is a pos model, not a cws model"},
      {"labels", replace("B\nM\nE\nS", "S\nM\nE\nB"), ":6: a cws model's labels must be B, M, E, S"},
      {"count", replace("labels 4", "labels x"), ":2: bad count in \"labels x\""},
      {"weights", replace("1 2 3 4", "1 2 3"), ":8: 3 weights for 4 labels"},
      {"weight", replace("1 2 3 4", "1 2 z 4"), ":8: bad weight \"z\""},
      {"escape", replace("bias\t", "bi\\qas\t"), ":8: bad escape in feature name"},
      {"duplicate", replace("features 1\nbias\t1 2 3 4", "features 2\nbias\t1 2 3 4\nbias\t1 2 3 4"),
       ":9: duplicate feature"},
      {"truncated", good.substr(0, good.size() - 4), ":9: unexpected end of file (the model file is truncated)"},
      {"no_newline", good.substr(0, good.size() - 1), ":9: unexpected end of file"},
      {"trailing", good + "more\n", ":10: unexpected data after \"end\""},
  };
  for (const auto& c : cases) {
    const std::string file = path(c.name + ".bin");
    write_file(file, c.bytes);
    try {
      (void)CWSModel::load(file);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const rt::ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(file)) << c.name;
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
    }
  }
  // The kind is checked in both directions, and a file that does not exist raises its own error
  // type rather than a format error.
  EXPECT_THROW((void)POSModel::load(path("good.bin")), rt::ValueError);
  EXPECT_THROW((void)CWSModel::load(path("pos.bin")), rt::ValueError);
  EXPECT_THROW((void)CWSModel::load(path("missing.bin")), rt::FileNotFoundError);
}

}  // namespace
}  // namespace kavri::ltp_extension::perceptron
