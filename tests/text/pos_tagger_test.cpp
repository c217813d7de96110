/*
 * Exercises the part-of-speech tagger from feature building and scoring up to loading, caching,
 * finding and downloading its data. Tests on the fixture start in a private home with no data, so
 * they write the files themselves or point the download at a local server. A successfully loaded
 * tagger is kept for later calls, so after changing files a test must reset it for the change to
 * show. Expected tags come from a tiny model that can be worked out by hand, or from a plain
 * reference version of the algorithm.
 */
#include "kavri/text/pos_tagger.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri/config/config.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"
#include "local_http_server.h"

namespace kavri::pos_tagger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- Fixtures ---------------------------------------------------------------

// A tiny model in the data's format. It is built so that each tag below follows
// from a handful of weights: "the" and "." come from the dictionary, "cat" and
// "cats" from their words, "runs"/"run" from the previous tag and the suffix.
const char* const WEIGHTS_JSON = R"({
  "bias": {"NN": 0.1},
  "i word cat": {"NN": 2.0},
  "i word cats": {"NNS": 2.0},
  "i word the": {"JJ": 3.0},
  "i-1 tag DT": {"NN": 1.0, "JJ": 0.5},
  "i-1 tag NN": {"VBZ": 1.5},
  "i-1 tag NNS": {"VBP": 1.5},
  "i suffix uns": {"VBZ": 1.0},
  "i suffix ats": {"NNS": 0.2}
})";
// The empty tag for "A" makes that word go through scoring as if it had no entry.
const char* const TAGDICT_JSON = R"({"the": "DT", ".": ".", "A": ""})";
// "NN" is listed twice on purpose: eight names must load as seven classes.
const char* const CLASSES_JSON = R"(["DT", "NN", "NNS", "VBZ", "VBP", "JJ", ".", "NN"])";

// Creates missing parent folders and replaces existing content, so tests can call it again to
// change a file in place.
void write_file(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// With fewer than three files the directory is left incomplete. The contents stand in the order of
// TAGGER_FILES (weights, dictionary, classes) and must stay so.
void write_tagger_dir(const fs::path& dir, int files = 3) {
  const char* const contents[] = {WEIGHTS_JSON, TAGDICT_JSON, CLASSES_JSON};
  fs::create_directories(dir);
  for (int i = 0; i < files; ++i) write_file(dir / std::string(TAGGER_FILES[i]), contents[i]);
}

// The weight the model gives tag for feature, or none.
std::optional<double> weight_of(const TaggerModel& model, std::string_view feature, std::string_view tag) {
  // Weights are stored by class index, so the tag is found by walking the row and comparing names.
  // No result means that no weight is stored, which differs from a stored weight of 0.0.
  const auto row = model.weights_of(feature);
  for (std::size_t k = 0; k < row.size(); ++k) {
    if (model.class_name(row.class_index(k)) == tag) return row.weight(k);
  }
  return std::nullopt;
}

// One archive entry. For a symbolic link, data holds the link's target instead of file content.
struct Member {
  std::string name;
  std::string data;
  bool symlink = false;
};

// A zip archive built with libzip, returned as bytes.
std::string make_zip(const std::vector<Member>& members, const fs::path& scratch) {
  const fs::path file = scratch / "archive.zip";
  fs::remove(file);
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& m : members) {
    // The last argument leaves the buffer with the caller. libzip does not copy it and reads it in
    // zip_close, so members must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(z, m.data.data(), m.data.size(), 0);
    const zip_int64_t idx = zip_file_add(z, m.name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error(std::string("zip_file_add failed: ") + zip_strerror(z));
    if (m.symlink) {
      // Unix archives keep the file mode in the upper 16 bits of the external attributes, and the
      // S_IFLNK bits there are what make the entry a link.
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
  }
  // The archive is written out at this point, so it has to succeed before the file is read back.
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The order matters to callers: the dictionary is at index 2, where one test renames it, and the
// classes file is last, where another removes it.
std::vector<Member> tagger_members() {
  const std::string dir = std::string(TAGGER_NAME) + "/";
  return {{dir, ""},
          {dir + std::string(TAGGER_FILES[0]), WEIGHTS_JSON},
          {dir + std::string(TAGGER_FILES[1]), TAGDICT_JSON},
          {dir + std::string(TAGGER_FILES[2]), CLASSES_JSON}};
}

// The test server, with the address the tagger download is pointed at.
class LocalServer : public test_support::LocalHttpServer {
 public:
  using LocalHttpServer::LocalHttpServer;
  std::string url() const { return endpoint() + "/tagger.zip"; }
};

LocalServer::Handler serve(int status, std::string body) {
  // Status and body are captured by value because the handler runs on after this function has
  // returned.
  return [status, body](int fd, const std::string&, test_support::LocalHttpServer&) { LocalServer::send_all(fd, LocalServer::response(status, body)); };
}

// A private home directory (through the user configuration directory), no
// NLTK_DATA, downloads pointed at a closed local port, and no loaded tagger.
class PosTaggerTest : public ::testing::Test {
 protected:
  // Saves each setting before changing it, then drops any loaded tagger last, so the next load
  // sees the private home and the closed port.
  void SetUp() override {
    saved_config_dir_ = config::Settings::USER_CONFIG_DIR();
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("kavri-pos-tagger-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(root_ / "home");
    config::detail::set_user_config_dir_for_testing(root_ / "home" / ".kavrirc");
    if (const char* v = std::getenv("NLTK_DATA")) saved_nltk_data_ = v;
    ::unsetenv("NLTK_DATA");
    if (const char* v = std::getenv("XDG_CACHE_HOME")) saved_cache_home_ = v;
    ::unsetenv("XDG_CACHE_HOME");
    // Nothing listens on this port, so a download that a test did not plan for fails at once
    // instead of reaching the network.
    detail::set_tagger_url_for_testing("http://127.0.0.1:1/closed.zip");
    detail::reset_tagger_for_testing();
  }
  void TearDown() override {
    // A tagger loaded from this test's files must not be seen by the next test.
    detail::reset_tagger_for_testing();
    detail::set_tagger_url_for_testing(std::nullopt);
    if (saved_nltk_data_) ::setenv("NLTK_DATA", saved_nltk_data_->c_str(), 1);
    if (saved_cache_home_) ::setenv("XDG_CACHE_HOME", saved_cache_home_->c_str(), 1);
    else ::unsetenv("XDG_CACHE_HOME");
    config::detail::set_user_config_dir_for_testing(saved_config_dir_);
    // The error code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path taggers() const { return root_ / "home" / "nltk_data" / "taggers"; }
  fs::path final_dir() const { return taggers() / std::string(TAGGER_NAME); }
  // Everything in the taggers folder: the final directory and any staging leftovers.
  std::vector<std::string> taggers_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code, a missing folder gives an empty list instead of an exception. The names
    // are sorted because directory order is unspecified.
    for (const auto& e : fs::directory_iterator(taggers(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
  fs::path saved_config_dir_;
  std::optional<std::string> saved_nltk_data_;
  // No value means that the variable was not set, which TearDown must tell apart from an empty
  // one.
  std::optional<std::string> saved_cache_home_;
};

// ---- Tagging ----------------------------------------------------------------

TEST(PosTaggerNormalize, Rules) {
  // A hyphen after the first character wins over the digit rules, so "19-99" is a hyphen word.
  // Four digits make a year, and otherwise a leading digit is enough for "!DIGITS". "½" is numeric
  // but not a digit, so "½123" stays as it is. Lower-casing follows Unicode, including the final
  // sigma and the two code points for "İ".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"well-known", "!HYPHEN"}, {"1-2", "!HYPHEN"},   {"a-", "!HYPHEN"},  {"-Foo", "-foo"},
      {"-", "-"},                {"1999", "!YEAR"},    {"19999", "!DIGITS"}, {"3rd", "!DIGITS"},
      {"7", "!DIGITS"},          {"", ""},             {"Hello", "hello"},  {"ΣΑΣ", "σας"},
      {"İ", "i\u0307"},          {"¹²³⁴", "!YEAR"},    {"١٢٣٤", "!YEAR"},   {"¹²³", "!DIGITS"},
      {"19-99", "!HYPHEN"},      {"½123", "½123"},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(detail::normalize(word), expected) << word;
}

TEST(PosTaggerFeatures, KeysInOrderAtBothEnds) {
  // Two markers stand on each side of the words, so word i is at index i + 2 and its neighbours
  // can be read without special cases at the ends.
  const std::vector<std::string> context = {"-START-", "-START2-", "!hyphen", "dogs", "-END-", "-END2-"};
  const auto first = detail::get_features(0, "Well-known", context, "-START-", "-START2-");
  std::vector<std::string> keys;
  for (const auto& [key, count] : first) {
    keys.push_back(key);
    EXPECT_EQ(count, 1);
  }
  // The two start markers appear in opposite order for tags and words. The previous tag starts as
  // "-START-", but the entry just before the first word is "-START2-". Suffix and prefix of the
  // word itself come from its original spelling, the neighbours' suffixes from the normalized
  // context.
  EXPECT_THAT(keys, ElementsAre("bias", "i suffix own", "i pref1 W", "i-1 tag -START-", "i-2 tag -START2-",
                                "i tag+i-2 tag -START- -START2-", "i word !hyphen", "i-1 tag+i word -START- !hyphen",
                                "i-1 word -START2-", "i-1 suffix T2-", "i-2 word -START-", "i+1 word dogs",
                                "i+1 suffix ogs", "i+2 word -END-"));

  // For the last word, indexes 4 and 5 of the context supply both end markers.
  const auto last = detail::get_features(1, "dogs", context, "NN", "-START-");
  EXPECT_EQ(last[11].first, "i+1 word -END-");
  EXPECT_EQ(last[12].first, "i+1 suffix ND-");
  EXPECT_EQ(last[13].first, "i+2 word -END2-");
  EXPECT_EQ(last[5].first, "i tag+i-2 tag NN -START-");

  // An empty token leaves a trailing space; suffixes count code points, not bytes.
  const std::vector<std::string> ctx2 = {"-START-", "-START2-", "", "crème", "-END-", "-END2-"};
  const auto empty = detail::get_features(0, "", ctx2, "-START-", "-START2-");
  EXPECT_EQ(empty[1].first, "i suffix ");
  EXPECT_EQ(empty[2].first, "i pref1 ");
  EXPECT_EQ(empty[12].first, "i+1 suffix ème");
  const auto accented = detail::get_features(1, "Élan", ctx2, "NN", "-START-");
  EXPECT_EQ(accented[1].first, "i suffix lan");
  EXPECT_EQ(accented[2].first, "i pref1 É");

  // Index 5 would need entries up to 7, while the context ends at 5, so the lookup must throw
  // instead of reading past the end.
  EXPECT_THROW(detail::get_features(5, "x", context, "-START-", "-START2-"), rt::IndexError);
}

TEST(PosTaggerPredict, TiesNegativeScoresAndUnknownTags) {
  // A tie goes to the tag greater in code-point order.
  PerceptronTagger tie({{"bias", {{"NN", 1.0}, {"NNS", 1.0}}}}, {}, {"NN", "NNS"});
  EXPECT_EQ(tie.predict({{"bias", 1}}), "NNS");
  // A class nobody weighted scores 0.0 and beats negative scores.
  PerceptronTagger negative({{"bias", {{"NN", -1.0}, {"VB", -2.0}}}}, {}, {"AA", "NN", "VB"});
  EXPECT_EQ(negative.predict({{"bias", 1}}), "AA");
  // Weights for a tag outside the classes never make it the answer; zero counts are skipped.
  PerceptronTagger outside({{"bias", {{"XX", 5.0}}}, {"f", {{"NN", -1.0}, {"VB", 3.0}}}}, {}, {"NN", "VB"});
  // The weight for "XX" is ignored and the zero count skips "f", so both classes score 0.0 and the
  // tie goes to "VB".
  EXPECT_EQ(outside.predict({{"bias", 1}, {"f", 0}}), "VB");
  EXPECT_EQ(outside.predict({{"f", 2}}), "VB");
  // The negative count turns the weights around: NN gets 1.0 and VB gets -3.0.
  EXPECT_EQ(outside.predict({{"unknown feature", 1}, {"f", -1}}), "NN");
}

TEST(PosTaggerPredict, NoClassesFailsOnlyWhenScoring) {
  PerceptronTagger empty({{"bias", {{"NN", 1.0}}}}, {{"the", "DT"}}, {});
  EXPECT_THAT(empty.tag({"the"}), ElementsAre(TagPair{"the", "DT"}));
  // "the" is answered by the dictionary, but "cat" has to be scored, and with no classes there is
  // nothing to choose.
  EXPECT_THROW(empty.tag({"the", "cat"}), rt::ValueError);
}

TEST_F(PosTaggerTest, TagsSentencesWithTheDataOnDisk) {
  write_tagger_dir(final_dir());
  // In the first sentence "cat" gets NN 0.1 + 2.0 + 1.0 = 3.1 against JJ 0.5, and "runs" gets VBZ
  // 1.5 + 1.0 = 2.5 against NN 0.1. "The" misses the dictionary but is lower-cased for its word
  // feature, so JJ wins with 3.0.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      // "cat" leans on the dictionary tag of "the" as its previous tag, "runs" on the predicted NN.
      {{"the", "cat", "runs", "."}, {"DT", "NN", "VBZ", "."}},
      {{"the", "cats", "run", "."}, {"DT", "NNS", "VBP", "."}},
      // An unknown word still gets scored from its context; the dictionary is case-sensitive.
      {{"the", "blorf", "runs"}, {"DT", "NN", "VBZ"}},
      {{"The", "cat"}, {"JJ", "NN"}},
      // A dictionary entry with an empty tag is scored like any other word.
      {{"A", "cat", "cat"}, {"NN", "NN", "NN"}},
      {{"cat", "cat", "the", "the"}, {"NN", "NN", "DT", "DT"}},
  };
  for (const auto& [tokens, tags] : cases) {
    const auto tagged = pos_tag(tokens);
    ASSERT_EQ(tagged.size(), tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      EXPECT_EQ(tagged[i].first, tokens[i]);
      EXPECT_EQ(tagged[i].second, tags[i]) << tokens[i] << " at " << i;
    }
  }
  // The shared tagger holds exactly what the files say; duplicate classes collapse.
  const auto& tagger = get_tagger();
  EXPECT_EQ(tagger.model().class_count(), 7u);
  EXPECT_EQ(tagger.model().dictionary_tag("the"), "DT");
  EXPECT_EQ(weight_of(tagger.model(), "i-1 tag DT", "JJ"), 0.5);
  // The same address twice shows that the tagger is loaded once and shared.
  EXPECT_EQ(&tagger, &get_tagger());
}

TEST_F(PosTaggerTest, EmptyListTouchesNothingEvenWithoutData) {
  // The server offers a valid archive, so a needless load would succeed and be seen in the request
  // count and on disk.
  LocalServer server(serve(200, make_zip(tagger_members(), root_)));
  detail::set_tagger_url_for_testing(server.url());
  EXPECT_TRUE(pos_tag({}).empty());
  EXPECT_EQ(server.requests(), 0);
  EXPECT_FALSE(fs::exists(taggers()));
}

TEST_F(PosTaggerTest, BadDataFileReachesCallerAndNothingIsCached) {
  write_tagger_dir(final_dir());
  write_file(final_dir() / std::string(TAGGER_FILES[0]), "{not json");
  // No reset separates the attempts in this test. A failed load must leave nothing behind, or the
  // later calls would not read the corrected files.
  EXPECT_THROW(pos_tag({"cat"}), rt::ValueError);
  // Valid JSON with a boolean as weight must be refused as well, not read as 1.
  write_file(final_dir() / std::string(TAGGER_FILES[0]), R"({"bias": {"NN": true}})");
  EXPECT_THROW(pos_tag({"cat"}), rt::ValueError);
  write_tagger_dir(final_dir());
  EXPECT_THAT(pos_tag({"the", "cat"}), ElementsAre(TagPair{"the", "DT"}, TagPair{"cat", "NN"}));
}

// ---- Model cache ------------------------------------------------------------

// A small data set of the real one's shape: the Penn classes, weights with three
// decimals on features of every kind the tagger forms (over a small vocabulary, so
// that sentences of it hit many of them), a tag dictionary, and sentences.
struct DataSet {
  // ordered_json keeps keys in the order they were added, for the weights and the dictionary
  // alike.
  nlohmann::ordered_json weights = nlohmann::ordered_json::object();
  nlohmann::ordered_json tagdict = nlohmann::ordered_json::object();
  std::vector<std::string> classes;
  std::vector<std::vector<std::string>> sentences;
};

DataSet real_shaped_data() {
  DataSet data;
  data.classes = {"CC", "CD",  "DT",  "EX",  "FW",  "IN", "JJ",  "JJR", "JJS", "LS", "MD",  "NN", "NNS", "NNP", "NNPS",
                  "PDT", "POS", "PRP", "PRP$", "RB", "RBR", "RBS", "RP", "SYM", "TO", "UH", "VB", "VBD", "VBG", "VBN",
                  "VBP", "VBZ", "WDT", "WP", "WP$", "WRB", ",", ".", ":", "``", "''", "$", "#", "(", ")"};
  // The fixed seed makes the data repeat from run to run, so a failure can be reproduced.
  std::mt19937 rng(20261219);
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& { return v[rng() % v.size()]; };
  auto weight = [&] { return std::round(std::uniform_real_distribution<double>(-5, 5)(rng) * 1000) / 1000; };
  // Draws two to five weights for a feature. A class drawn twice is overwritten, so the row may
  // end up shorter.
  auto weigh = [&](const std::string& feature) {
    auto& row = data.weights[feature];
    for (int n = 2 + static_cast<int>(rng() % 4); n > 0; --n) row[pick(data.classes)] = weight();
  };
  std::vector<std::string> words = {"Paris", "well-known", "1999", "42", "naïve", "Ünïcode", "(", "."};
  while (words.size() < 80) {
    std::string w;
    for (int n = 2 + static_cast<int>(rng() % 8); n > 0; --n) w += static_cast<char>('a' + rng() % 26);
    words.push_back(w);
  }
  // Just 35 of the 45 classes get a bias weight. "WRB" and the punctuation tags get none, so they
  // start from 0.0 when scored.
  for (std::size_t i = 0; i < 35; ++i) data.weights["bias"][data.classes[i]] = weight();
  for (const auto& tag : data.classes) {
    weigh("i-1 tag " + tag);
    weigh("i-2 tag " + tag);
    weigh("i tag+i-2 tag " + tag + " " + pick(data.classes));
  }
  for (const auto& word : words) {
    // Word features use the normalized form, while suffix and prefix use the raw word. This has to
    // mirror get_features, or the weights would not be hit.
    const std::string norm = detail::normalize(word);
    const std::string suffix = rt::text::cp_slice(word, -3);
    for (const std::string& f :
         {"i word " + norm, "i-1 word " + norm, "i-2 word " + norm, "i+1 word " + norm, "i+2 word " + norm,
          "i suffix " + suffix, "i-1 suffix " + rt::text::cp_slice(norm, -3), "i pref1 " + rt::text::cp_prefix(word, 1),
          "i-1 tag+i word " + pick(data.classes) + " " + norm}) {
      // About three in ten features stay without weights, so that scoring also meets unknown ones.
      if (rng() % 10 < 7) weigh(f);
    }
    // A weight for a tag outside the classes, which scoring never reads.
    if (rng() % 10 == 0) data.weights["i word " + norm]["NOTATAG"] = 9.0;
  }
  for (std::size_t i = 0; i < words.size(); i += 3) data.tagdict[words[i]] = pick(data.classes);
  // An entry with an empty tag, which has to be kept in the dictionary and yet be ignored in
  // tagging.
  data.tagdict["naïve"] = "";
  for (int s = 0; s < 150; ++s) {
    auto& sentence = data.sentences.emplace_back();
    for (int n = 1 + static_cast<int>(rng() % 12); n > 0; --n) {
      // Now and then a word outside the vocabulary is used, so its own word features have no
      // weights.
      sentence.push_back(rng() % 20 == 0 ? "zzunknown" : pick(words));
    }
  }
  return data;
}

// The tagging rule spelled out over the JSON values themselves.
std::vector<std::string> reference_tags(const DataSet& data, const std::vector<std::string>& tokens) {
  std::vector<std::string> context = {"-START-", "-START2-"};
  for (const auto& t : tokens) context.push_back(detail::normalize(t));
  context.insert(context.end(), {"-END-", "-END2-"});
  // A set both removes duplicate classes and sorts them, and the choice below depends on that
  // order.
  const std::set<std::string> classes(data.classes.begin(), data.classes.end());
  std::vector<std::string> tags;
  std::string prev = "-START-", prev2 = "-START2-";
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string chosen;
    // The dictionary is asked with the raw token, so case matters, and an empty tag falls through
    // to scoring.
    if (data.tagdict.contains(tokens[i]) && !data.tagdict[tokens[i]].get<std::string>().empty()) {
      chosen = data.tagdict[tokens[i]].get<std::string>();
    } else {
      std::map<std::string, double> scores;
      for (const auto& [feature, count] : detail::get_features(i, tokens[i], context, prev, prev2)) {
        if (!data.weights.contains(feature)) continue;
        for (const auto& [tag, w] : data.weights[feature].items()) scores[tag] += count * w.get<double>();
      }
      double best = 0;
      for (const auto& tag : classes) {
        // Going upwards with >= gives a tie to the greater tag: NN and NNS at 1.0 each yield NNS.
        // The empty check accepts the first class even if its score is negative, and looking up a
        // class without weights yields 0.0.
        if (chosen.empty() || scores[tag] >= best) chosen = tag, best = scores[tag];
      }
    }
    tags.push_back(chosen);
    // The older tag must be moved first, or both history values would become the new tag.
    prev2 = prev;
    prev = chosen;
  }
  return tags;
}

// The prefix goes in front of the weights as raw bytes; a byte-order mark there forces the slower
// reader.
void write_data_set(const fs::path& dir, const DataSet& data, const std::string& weights_prefix = "") {
  write_file(dir / std::string(TAGGER_FILES[0]), weights_prefix + data.weights.dump());
  write_file(dir / std::string(TAGGER_FILES[1]), data.tagdict.dump());
  write_file(dir / std::string(TAGGER_FILES[2]), nlohmann::json(data.classes).dump());
}

// Used to tell whether a file was replaced: an equal inode means the same file is still there.
// Zero stands for a missing file.
ino_t inode_of(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(PosTaggerTest, CompactModelTagsAsTheJsonSaysHoweverItWasLoaded) {
  const DataSet data = real_shaped_data();
  write_data_set(final_dir(), data);
  const fs::path cache = detail::model_cache_path();
  EXPECT_EQ(cache, root_ / "home" / ".cache" / "kavri" / "pos-tagger" / "averaged_perceptron_tagger_eng.model");

  // Reloads the tagger and compares it with the JSON, both by tagging and by looking up single
  // values. A fatal assertion ends just this lambda, so the later calls still run.
  auto check = [&](const char* how) {
    SCOPED_TRACE(how);
    detail::reset_tagger_for_testing();
    for (const auto& sentence : data.sentences) {
      std::vector<std::string> tags;
      for (const auto& [token, tag] : pos_tag(sentence)) tags.push_back(tag);
      ASSERT_EQ(tags, reference_tags(data, sentence)) << testing::PrintToString(sentence);
    }
    // Every weight of a class, to the bit, and nothing else.
    const TaggerModel& model = get_tagger().model();
    for (const auto& [feature, row] : data.weights.items()) {
      std::size_t in_classes = 0;
      for (const auto& [tag, w] : row.items()) {
        if (tag == "NOTATAG") continue;
        ++in_classes;
        ASSERT_EQ(weight_of(model, feature, tag), w.get<double>()) << feature << " " << tag;
      }
      // Equal sizes show that nothing was added, in particular no weight for the tag outside the
      // classes.
      ASSERT_EQ(model.weights_of(feature).size(), in_classes) << feature;
    }
    // The word with the empty tag returns an empty string, while an unknown word in the next check
    // returns no value.
    for (const auto& [word, tag] : data.tagdict.items()) EXPECT_EQ(model.dictionary_tag(word), tag.get<std::string>());
    EXPECT_EQ(model.dictionary_tag("zzunknown"), std::nullopt);
  };

  check("from the JSON, writing the cache");
  ASSERT_TRUE(fs::is_regular_file(cache));
  // The cache must be readable and writable by its owner and by nobody else.
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const ino_t written = inode_of(cache);
  check("from the cache");
  // The inode is unchanged, so this load used the cache and did not write it again.
  EXPECT_EQ(inode_of(cache), written);
  // A byte-order mark is beyond the fast reader; the JSON reader takes it, and the
  // changed file makes a new cache.
  write_data_set(final_dir(), data, "\xEF\xBB\xBF");
  check("through the JSON reader");
  // The three added bytes make the cache out of date, and a new file takes its place.
  EXPECT_NE(inode_of(cache), written);
}

TEST_F(PosTaggerTest, RepeatedKeysKeepTheirLastValueOnBothReaders) {
  const std::string weights =
      R"({"bias": {"NN": 5.0}, "i word cat": {"NN": 1.0, "VBZ": 2.0, "NN": 3.0}, "bias": {"VBZ": 0.5}})";
  for (const std::string prefix : {"", "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(prefix.empty() ? "fast reader" : "JSON reader");
    write_tagger_dir(final_dir());
    write_file(final_dir() / std::string(TAGGER_FILES[0]), prefix + weights);
    write_file(final_dir() / std::string(TAGGER_FILES[1]), R"({"the": "NN", "the": "DT"})");
    detail::reset_tagger_for_testing();
    EXPECT_THAT(pos_tag({"the", "cat", "dog"}),
                ElementsAre(TagPair{"the", "DT"}, TagPair{"cat", "NN"}, TagPair{"dog", "VBZ"}));
    const TaggerModel& model = get_tagger().model();
    // One weight left in the row confirms replacement instead of merging.
    EXPECT_EQ(model.weights_of("bias").size(), 1u);
    EXPECT_EQ(weight_of(model, "i word cat", "NN"), 3.0);
  }
}

TEST_F(PosTaggerTest, ChangedDataRebuildsTheCache) {
  const std::string cat = R"("i word cat": {"NN": 2.0})";
  // The first case keeps the file's length, so comparing sizes alone would miss it. JJ then wins
  // with 2.0 + 0.5 = 2.5 against NN 1.1. In the second, VBZ 9.0 beats NN 3.1.
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"same size", R"("i word cat": {"JJ": 2.0})", "JJ"},
      {"other size", R"("i word cat": {"NN": 2.0, "VBZ": 9.0})", "VBZ"},
  };
  for (const auto& [what, replacement, tag] : cases) {
    SCOPED_TRACE(what);
    write_tagger_dir(final_dir());
    detail::reset_tagger_for_testing();
    EXPECT_THAT(pos_tag({"the", "cat"}), ElementsAre(TagPair{"the", "DT"}, TagPair{"cat", "NN"}));
    std::string weights = WEIGHTS_JSON;
    weights.replace(weights.find(cat), cat.size(), replacement);
    write_file(final_dir() / std::string(TAGGER_FILES[0]), weights);
    // Dropping the loaded tagger makes the next call compare the cache with the changed file.
    detail::reset_tagger_for_testing();
    EXPECT_THAT(pos_tag({"the", "cat"}), ElementsAre(TagPair{"the", "DT"}, TagPair{"cat", tag}));
    // The rebuilt cache is the one taken next.
    const ino_t rebuilt = inode_of(detail::model_cache_path());
    detail::reset_tagger_for_testing();
    EXPECT_THAT(pos_tag({"the", "cat"}), ElementsAre(TagPair{"the", "DT"}, TagPair{"cat", tag}));
    // The same inode after another load shows that the rebuilt cache was accepted, not built a
    // second time.
    EXPECT_EQ(inode_of(detail::model_cache_path()), rebuilt);
  }
}

TEST_F(PosTaggerTest, DamagedCacheFallsBackToTheJsonAndIsRewritten) {
  write_tagger_dir(final_dir());
  const std::vector<std::string> sentence = {"the", "cats", "run", "."};
  const auto expected = pos_tag(sentence);
  const fs::path cache = detail::model_cache_path();
  const std::string good = read_bytes(cache);
  // Guards the fixed offsets used below: the cut at 100 bytes and the changes at 8 and 16 have to
  // fall inside the file.
  ASSERT_GT(good.size(), 300u);
  auto flip = [&](std::size_t at) {
    std::string bytes = good;
    // XOR with one bit set always changes the byte, whatever its value was.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
    write_file(cache, bytes);
  };
  const std::vector<std::pair<const char*, std::function<void()>>> damage = {
      {"empty", [&] { write_file(cache, ""); }},
      {"cut in the header", [&] { write_file(cache, good.substr(0, 100)); }},
      {"cut in half", [&] { write_file(cache, good.substr(0, good.size() / 2)); }},
      {"last byte missing", [&] { write_file(cache, good.substr(0, good.size() - 1)); }},
      {"a byte more", [&] { write_file(cache, good + "x"); }},
      {"format version", [&] { flip(8); }},
      {"recorded image size", [&] { flip(16); }},
      {"a byte in the middle", [&] { flip(good.size() / 2); }},
      {"the last byte", [&] { flip(good.size() - 1); }},
      {"not a model at all", [&] { write_file(cache, std::string(good.size(), 'k')); }},
      {"writable by others", [&] { fs::permissions(cache, fs::perms::others_write, fs::perm_options::add); }},
      {"a link to a good copy", [&] {
         write_file(root_ / "copy", good);
         fs::remove(cache);
         fs::create_symlink(root_ / "copy", cache);
       }},
  };
  // Each round ends with a correct cache again, so the next kind of damage starts from a good
  // file.
  for (const auto& [what, spoil] : damage) {
    SCOPED_TRACE(what);
    spoil();
    detail::reset_tagger_for_testing();
    EXPECT_EQ(pos_tag(sentence), expected);
    // The link must be replaced by a regular file, not followed and written through.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(cache)));
    EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Rebuilding from the same data gives the same bytes, so the image may not contain anything
    // that varies between runs.
    EXPECT_EQ(read_bytes(cache), good);
  }
}

TEST_F(PosTaggerTest, UnwritableCacheStillLoads) {
  write_tagger_dir(final_dir());
  // A regular file stands where a parent folder is needed, so the cache folder cannot be created.
  write_file(root_ / "not-a-dir", "x");
  ::setenv("XDG_CACHE_HOME", (root_ / "not-a-dir" / "cache").c_str(), 1);
  rt::log::CaptureSink capture;
  EXPECT_THAT(pos_tag({"the", "cat", "runs"}),
              ElementsAre(TagPair{"the", "DT"}, TagPair{"cat", "NN"}, TagPair{"runs", "VBZ"}));
  // Being unable to write the cache costs time, not correctness, so nothing at warning level or
  // above may be logged.
  for (const auto& record : capture.records()) EXPECT_LT(record.level, rt::log::Level::WARNING) << record.message;
  // The default cache folder must not be used as a substitute for the one configured.
  EXPECT_FALSE(fs::exists(root_ / "home" / ".cache"));
}

TEST(PosTaggerModel, OpenRefusesEveryDamagedFieldWithoutReadingOutside) {
  const PerceptronTagger built({{"bias", {{"NN", 0.5}, {"VB", 0.25}}}, {"i word run", {{"VB", 2.0}}}},
                               {{"the", "DT"}, {"a", ""}}, {"DT", "NN", "VB"});
  const std::string image(built.model().image());
  const SourceStamp stamp{};
  // Opening takes ownership of its buffer, so each attempt gets a fresh copy and the original
  // image stays unchanged.
  auto open = [&](const std::string& bytes) {
    Bytes copy(bytes.size());
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    return TaggerModel::open(std::move(copy), stamp);
  };
  ASSERT_TRUE(open(image));
  SourceStamp other;
  // The image is intact, but its recorded source differs in the size of one file, which is enough
  // to refuse it.
  other.files[1].size = 1;
  Bytes copy(image.size());
  std::memcpy(copy.data(), image.data(), image.size());
  EXPECT_FALSE(TaggerModel::open(std::move(copy), other));

  // Each 32-bit field overwritten, with the checksum (bytes 24-31, over everything
  // after them) made to match, as a deliberate edit would: the image is refused or,
  // where the field is a weight or spare bytes, still answers without fault.
  for (std::size_t at = 32; at + 4 <= image.size(); at += 4) {
    // Zero, one, the largest signed value and all bits set are the values most likely to break
    // counts, offsets and their sums.
    for (const std::uint32_t value : {0u, 1u, 0x7fffffffu, 0xffffffffu}) {
      std::string bytes = image;
      std::memcpy(bytes.data() + at, &value, 4);
      // Without a matching checksum each changed image would be refused for that reason, and the
      // checks on the fields themselves would not be reached.
      const std::uint64_t sum = rt::digest::xxh3_64(std::string_view(bytes).substr(32));
      std::memcpy(bytes.data() + 24, &sum, 8);
      if (auto model = open(bytes)) {
        PerceptronTagger tagger(std::move(*model));
        // A changed weight may change a tag, so just the number of answers is checked. "a" has an
        // empty dictionary tag and "run" has none, which takes the call through scoring too.
        EXPECT_EQ(tagger.tag({"the", "a", "run"}).size(), 3u);
      }
    }
  }
}

// ---- Finding the data -------------------------------------------------------

TEST_F(PosTaggerTest, FindsTheFirstCompleteDirectory) {
  // With neither a home copy nor the variable there is nothing to find, and this is not an error.
  EXPECT_EQ(find_tagger_dir(), std::nullopt);
  const fs::path extra = root_ / "extra";
  const fs::path extra_dir = extra / "taggers" / std::string(TAGGER_NAME);
  write_tagger_dir(extra_dir);

  ::setenv("NLTK_DATA", extra.c_str(), 1);
  EXPECT_EQ(find_tagger_dir(), extra_dir);

  // Two of three files in the home copy: passed over.
  write_tagger_dir(final_dir(), 2);
  EXPECT_EQ(find_tagger_dir(), extra_dir);
  // Complete in the home copy: it wins over NLTK_DATA.
  write_tagger_dir(final_dir());
  EXPECT_EQ(find_tagger_dir(), final_dir());
  // Removes the home copy so that the remaining checks depend on the variable alone.
  fs::remove_all(final_dir());

  // The variable is one path, never a list; empty means unset.
  ::setenv("NLTK_DATA", (extra.string() + ":" + extra.string()).c_str(), 1);
  // Two valid folders joined by a colon name one path that does not exist.
  EXPECT_EQ(find_tagger_dir(), std::nullopt);
  ::setenv("NLTK_DATA", "", 1);
  EXPECT_EQ(find_tagger_dir(), std::nullopt);
}

TEST_F(PosTaggerTest, LinksToFilesCountBrokenLinksDoNot) {
  const fs::path real = root_ / "real";
  write_tagger_dir(real);
  fs::create_directories(final_dir());
  // Each file is linked on its own, inside a real directory.
  for (const auto name : TAGGER_FILES) fs::create_symlink(real / std::string(name), final_dir() / std::string(name));
  EXPECT_TRUE(is_complete(final_dir()));
  // The link remains but its target is gone, so the check has to follow links instead of just
  // seeing a name.
  fs::remove(real / std::string(TAGGER_FILES[2]));
  EXPECT_FALSE(is_complete(final_dir()));
  EXPECT_EQ(find_tagger_dir(), std::nullopt);
}

TEST_F(PosTaggerTest, EnsureWithDataPresentOpensNoConnection) {
  // The server would answer with an error, so any contact would both fail the call and be counted.
  LocalServer server(serve(500, "no"));
  detail::set_tagger_url_for_testing(server.url());
  write_tagger_dir(final_dir());
  EXPECT_TRUE(ensure_tagger_data());
  EXPECT_EQ(server.requests(), 0);
}

// ---- Download and install ---------------------------------------------------

TEST_F(PosTaggerTest, FirstTagDownloadsAndInstallsWithinTheDeadline) {
  LocalServer server(serve(200, make_zip(tagger_members(), root_)));
  detail::set_tagger_url_for_testing(server.url());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(pos_tag({"the", "cat", "runs"}),
              ElementsAre(TagPair{"the", "DT"}, TagPair{"cat", "NN"}, TagPair{"runs", "VBZ"}));
  // A generous limit that catches a hang without depending on the machine's speed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_TRUE(is_complete(final_dir()));
  // One entry means that the staging folder used during the install is gone.
  EXPECT_THAT(taggers_entries(), ElementsAre(std::string(TAGGER_NAME)));
  // Loaded once: a second call neither downloads nor reads again.
  pos_tag({"cat"});
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(PosTaggerTest, StalledDownloadTimesOutAndLandsLater) {
  // Declared before the server, as is the archive, because the handler refers to both and the
  // server must be destroyed first.
  std::atomic<bool> release{false};
  const std::string zip = make_zip(tagger_members(), root_);
  LocalServer server([&](int fd, const std::string&, test_support::LocalHttpServer& self) {
    while (!release && !self.stopping()) std::this_thread::sleep_for(10ms);
    LocalServer::send_all(fd, LocalServer::response(200, zip));
  });
  detail::set_tagger_url_for_testing(server.url());

  const auto started = std::chrono::steady_clock::now();
  try {
    // The caller gives up after 0.3 seconds, but the handler is still holding the request open.
    download_tagger_data(0.3);
    FAIL() << "expected a timeout";
  } catch (const rt::RuntimeError& e) {
    // The whole text is compared because it tells the user what to do next; the host in it is
    // taken from the address in use.
    EXPECT_EQ(std::string(e.what()),
              "Timed out after 0.3s downloading averaged_perceptron_tagger_eng (DNS or network stalled). "
              "Check network access to 127.0.0.1 (behind a proxy, try `unset HTTP_PROXY HTTPS_PROXY`), point "
              "NLTK_DATA at a directory containing taggers/averaged_perceptron_tagger_eng, or rerun `kavri setup`.");
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the full timeout was waited for, the upper one that the stalled
  // server did not hold the caller.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(find_tagger_dir(), std::nullopt);

  // The worker was never stopped: once the server answers, its install lands.
  release = true;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  // Waits for both conditions, since the final directory can be in place shortly before the
  // staging leftovers are removed. The deadline keeps a failure from looping forever.
  while ((!find_tagger_dir() || taggers_entries().size() != 1) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(find_tagger_dir(), final_dir());
  EXPECT_THAT(taggers_entries(), ElementsAre(std::string(TAGGER_NAME)));
}

TEST_F(PosTaggerTest, FailedDownloadsLeaveNothingBehind) {
  auto missing_one = tagger_members();
  // Drops the classes file. The error below nevertheless names all three required files, not just
  // the absent one.
  missing_one.pop_back();
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"server error", 500, "oops", "HTTP status 500 for http://127.0.0.1:"},
      {"not a zip", 200, "this is not a zip archive", "not a zip file"},
      {"incomplete archive", 200, make_zip(missing_one, root_),
       "/tagger.zip does not contain averaged_perceptron_tagger_eng.weights.json, "
       "averaged_perceptron_tagger_eng.tagdict.json, averaged_perceptron_tagger_eng.classes.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own server, so the address is set again every time.
    LocalServer server(serve(c.status, c.body));
    detail::set_tagger_url_for_testing(server.url());
    try {
      pos_tag({"cat"});
      FAIL() << "expected a failure";
    } catch (const rt::RuntimeError& e) {
      EXPECT_THAT(e.what(), StartsWith("Failed to download averaged_perceptron_tagger_eng: "));
      EXPECT_THAT(e.what(), HasSubstr(c.message_part));
      EXPECT_THAT(e.what(), HasSubstr(". Check network access to 127.0.0.1 "));
      // The worker's own error travels along as the cause.
      bool nested = false;
      try {
        // Throws only if the caught error carries another one inside it.
        std::rethrow_if_nested(e);
      } catch (const std::exception&) {
        nested = true;
      }
      EXPECT_TRUE(nested);
    }
    EXPECT_EQ(find_tagger_dir(), std::nullopt);
    // The staging folder must be cleaned up on failure too, or repeated attempts would pile up
    // leftovers.
    EXPECT_TRUE(taggers_entries().empty()) << testing::PrintToString(taggers_entries());
  }
}

TEST_F(PosTaggerTest, EnsureReportsAFailedFetchAsFalseWithOneErrorLine) {
  // Has to exist before the call so that its log lines are collected.
  rt::log::CaptureSink capture;
  EXPECT_FALSE(ensure_tagger_data());  // the closed port refuses the connection
  const auto records = capture.records();
  // Exactly one line: the failure must not be logged once by the download and again by the caller.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, rt::log::Level::ERROR);
  EXPECT_EQ(records[0].name, "kavri.pos_tagger");
  EXPECT_THAT(records[0].message, StartsWith("Failed to download averaged_perceptron_tagger_eng: "));
  EXPECT_THAT(records[0].message, HasSubstr("or rerun `kavri setup`."));
}

TEST_F(PosTaggerTest, InstallOverWhatAlreadyStandsThere) {
  const std::string zip = make_zip(tagger_members(), root_);
  // An empty directory is simply replaced.
  fs::create_directories(final_dir());
  EXPECT_EQ(install_archive(zip), final_dir());
  EXPECT_TRUE(is_complete(final_dir()));
  // A complete one counts as done.
  EXPECT_EQ(install_archive(zip), final_dir());
  EXPECT_THAT(taggers_entries(), ElementsAre(std::string(TAGGER_NAME)));

  // An incomplete, non-empty one is left as it was.
  fs::remove(final_dir() / std::string(TAGGER_FILES[1]));
  try {
    // The directory still holds two of its three files, and these may be the user's own, so the
    // install refuses instead of overwriting them.
    install_archive(zip);
    FAIL() << "expected a refusal";
  } catch (const rt::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot install POS tagger data: " + final_dir().string() +
                                         " exists but is incomplete; remove it and retry");
  }
  EXPECT_TRUE(fs::exists(final_dir() / std::string(TAGGER_FILES[0])));
  EXPECT_FALSE(fs::exists(final_dir() / std::string(TAGGER_FILES[1])));
  // The refusal must also remove whatever was unpacked for the attempt.
  EXPECT_THAT(taggers_entries(), ElementsAre(std::string(TAGGER_NAME)));
}

TEST_F(PosTaggerTest, RacingInstallsAgreeOnOneDirectory) {
  const std::string zip = make_zip(tagger_members(), root_);
  std::vector<std::thread> threads;
  // Each thread writes its own element, so the results need no lock; the failure counter is shared
  // and therefore atomic.
  std::vector<fs::path> results(6);
  std::atomic<int> failures{0};
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        results[i] = install_archive(zip);
      } catch (...) {
        // An exception leaving a thread would end the whole process, so it is counted here and
        // checked after the join.
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Threads that lose the race must report the winner's directory as success, since it is complete
  // by then.
  for (const auto& r : results) EXPECT_EQ(r, final_dir());
  EXPECT_TRUE(is_complete(final_dir()));
  EXPECT_THAT(taggers_entries(), ElementsAre(std::string(TAGGER_NAME)));
}

TEST_F(PosTaggerTest, EntriesThatWouldEscapeAreRefused) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  auto members = tagger_members();
  // One of the real files arrives under "./" and a doubled slash: harmless, kept.
  members[2].name = "./" + std::string(TAGGER_NAME) + "//" + std::string(TAGGER_FILES[1]);
  const std::string dir = std::string(TAGGER_NAME) + "/";
  // Seven entries are added: climbing paths, an absolute path, two links, and a file placed below
  // one of those links.
  members.push_back({"../escaped.txt", "x"});
  members.push_back({"../../escaped.txt", "x"});
  members.push_back({dir + "../../../escaped.txt", "x"});
  members.push_back({(outside / "absolute.txt").string(), "x"});
  members.push_back({dir + "passwd", "/etc/passwd", true});
  members.push_back({"hop", outside.string(), true});
  members.push_back({"hop/through-link.txt", "x"});
  {
    rt::log::CaptureSink capture;
    EXPECT_EQ(install_archive(make_zip(members, root_)), final_dir());
    // Six records for seven added entries, so one is dropped without a message. The checks below
    // show that none of the seven reaches the installed directory or the outside folder.
    EXPECT_EQ(capture.records().size(), 6u);
  }
  EXPECT_TRUE(is_complete(final_dir()));
  std::vector<std::string> installed;
  for (const auto& e : fs::directory_iterator(final_dir())) {
    // symlink_status looks at the entry itself; following it would hide a link.
    EXPECT_FALSE(fs::is_symlink(e.symlink_status()));
    installed.push_back(e.path().filename().string());
  }
  EXPECT_EQ(installed.size(), 3u);
  EXPECT_TRUE(fs::is_empty(outside));
  // Checks several levels above the unpacking folder, since each climbing path would land at a
  // different one.
  for (const fs::path& p : {root_ / "escaped.txt", root_ / "home" / "escaped.txt", root_ / "home" / "nltk_data" / "escaped.txt",
                           taggers() / "escaped.txt"}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  EXPECT_THAT(taggers_entries(), ElementsAre(std::string(TAGGER_NAME)));
}

}  // namespace
}  // namespace kavri::pos_tagger
