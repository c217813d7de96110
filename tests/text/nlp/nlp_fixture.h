// Real segmentation for the keyword tests: the rjieba backend over the source
// tree's dictionaries, and the English tagger loaded from a small data directory
// whose tag dictionary fixes the tags of the words the tests use (every other word
// is tagged NN).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "kavri/config/settings.h"
#include "kavri/text/pos_tagger.h"
#include "kavri/text/rjieba_tokenizer.h"
#include "test_paths.h"

namespace kavri::nlp::test_support {

class TaggerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    namespace fs = std::filesystem;
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("kavri-nlp-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    const fs::path dir = root_ / "nltk" / "taggers" / std::string(pos_tagger::TAGGER_NAME);
    fs::create_directories(dir);
    fs::create_directories(root_ / "home");
    saved_config_dir_ = config::Settings::USER_CONFIG_DIR();
    config::detail::set_user_config_dir_for_testing(root_ / "home" / ".kavrirc");
    const nlohmann::json tagdict = {
        {"Redis", "NNP"},   {"cluster", "NN"},  {"timeout", "NN"},  {"the", "DT"},      {"in", "IN"},
        {"fix", "VB"},      {"how", "WRB"},     {"to", "TO"},       {"configure", "VB"}, {"is", "VBZ"},
        {"please", "VB"},   {"find", "VB"},     {"docs", "NNS"},    {"for", "IN"},      {"and", "CC"},
        {"of", "IN"},       {"a", "DT"},        {"Mr", "NNP"},      {"Brown", "NNP"},   {"ask", "VB"},
        {"today", "NN"},    {"parse", "VB"},    {"loads", "VBZ"},   {"distributed", "VBN"},
        {"connection", "NN"}, {"pool", "NN"},   {"error", "NN"},    {"with", "IN"},     {"why", "WRB"},
        {"does", "VBZ"},    {"fail", "VB"},     {"on", "IN"},       {"my", "PRP$"},     {"it", "PRP"},
    };
    std::ofstream(dir / std::string(pos_tagger::TAGGER_FILES[0])) << R"({"bias": {"NN": 1.0}})";
    std::ofstream(dir / std::string(pos_tagger::TAGGER_FILES[1])) << tagdict.dump();
    std::ofstream(dir / std::string(pos_tagger::TAGGER_FILES[2]))
        << R"(["NN","NNS","NNP","VB","VBZ","VBN","DT","IN","TO","WRB","CC","PRP","PRP$"])";
    ::setenv("NLTK_DATA", (root_ / "nltk").c_str(), 1);
    // The tagger's model cache stays with the test data, never in the user's cache.
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    pos_tagger::detail::reset_tagger_for_testing();
    rjieba_tokenizer::detail::set_dictionary_dir(std::filesystem::path(KAVRI_JIEBA_DICT_DIR));
  }
  void TearDown() override {
    pos_tagger::detail::reset_tagger_for_testing();
    config::detail::set_user_config_dir_for_testing(saved_config_dir_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path saved_config_dir_;
};

}  // namespace kavri::nlp::test_support
