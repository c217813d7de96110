/*
 * Pins down which searched keywords are reported as too broad, which keywords count as precise
 * anchors, and which ones are protected. The breadth tests build match lines whose paths stand for
 * files, pass them to the code under test and compare the returned list exactly, so order and
 * spelling count too. Breadth is a share of files, taken from the sample unless population
 * statistics are supplied. Each test builds its own input, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "kavri/search/local_search/lexical/lexical.h"

namespace kavri::local_search::lexical {
namespace {

using Strings = std::vector<std::string>;
using json = nlohmann::ordered_json;
using rg_nomination::NominationLexicalStats;

RgMatch line(std::string path, std::string content) {
  RgMatch m;
  m.path = std::move(path);
  m.content = std::move(content);
  return m;
}

// A sample of eight files: file i holds the words listed for it.
std::vector<RgMatch> sample(const std::vector<Strings>& words_per_file) {
  std::vector<RgMatch> out;
  // Each word gets its own line, so one path recurs once per word and breadth has to be counted
  // over distinct paths. A file with an empty word list yields no line and would drop out of the
  // denominator.
  for (std::size_t i = 0; i < words_per_file.size(); ++i)
    for (const std::string& word : words_per_file[i]) out.push_back(line("f" + std::to_string(i), "x " + word + " y"));
  return out;
}

// A in 6 of 8 files, B in 4, C in 1, P in all; filler keeps every file in the sample.
std::vector<RgMatch> abc_sample() {
  std::vector<Strings> files(8, Strings{"filler"});
  for (int i = 0; i < 6; ++i) files[i].push_back("alpha");
  for (int i = 0; i < 4; ++i) files[i].push_back("Bravo");
  files[7].push_back("charlie");
  for (auto& f : files) f.push_back("pinned");
  return sample(files);
}

TEST(RuntimeOverbroadKeywords, SampleSharesAndTheKeepRule) {
  struct Case {
    const char* name;
    Strings searched;
    Strings protected_keywords;
    Strings expected;
  };
  // With eight files the shares are alpha 6/8, bravo 4/8, charlie 1/8 and pinned 8/8. Searching
  // only alpha and bravo finds both broad, so bravo, the narrower, is held back and alpha alone is
  // returned. Adding charlie or a protected pinned leaves something else to search with, so both
  // are returned.
  const std::vector<Case> cases = {
      {"one distinct keyword", {"Alpha", "alpha", " alpha "}, {}, {}},
      {"a droppable keyword is not broad, so all broad ones go", {"alpha", "bravo", "charlie"}, {}, {"alpha", "bravo"}},
      {"all droppable ones broad: the least broad stays", {"alpha", "Bravo"}, {}, {"alpha"}},
      {"a searched protected keyword switches the keep rule off", {"alpha", "bravo", "pinned"}, {"PINNED"},
       {"alpha", "bravo"}},
      {"an unsearched protected keyword does not", {"alpha", "bravo"}, {"pinned"}, {"alpha"}},
      {"a blank protected keyword protects nothing", {"alpha", "bravo"}, {"  "}, {"alpha"}},
      {"searched order and written form, not breadth", {"BRAVO", "charlie", "Alpha"}, {}, {"BRAVO", "Alpha"}},
      {"keywords come back normalized", {"  alpha\t", " Bravo"}, {}, {"alpha"}},
  };
  const std::vector<RgMatch> matches = abc_sample();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runtime_overbroad_keywords(c.searched, matches, RG_SATURATION_OVERBROAD_THRESHOLD, c.protected_keywords),
              c.expected);
  }
  EXPECT_TRUE(runtime_overbroad_keywords({"alpha", "bravo"}, {}).empty());
  // Equally broad and nothing protected: both stay.
  std::vector<Strings> tied(8, Strings{"filler"});
  // The assignment replaces the filler, so both keywords sit in the same six files and filler
  // remains only in the last two.
  for (int i = 0; i < 6; ++i) tied[i] = {"alpha", "bravo"};
  EXPECT_TRUE(runtime_overbroad_keywords({"alpha", "bravo"}, sample(tied)).empty());
}

TEST(RuntimeOverbroadKeywords, AQuarterOfTheFilesIsBroadAndLinesFollowTheKeywordContract) {
  // Here "two" and ".fourth" reach 2/8 and are broad, while "one" at 1/8 is not. ".fourth" needs
  // the substring hit in "xx.fourth" to get there.
  std::vector<Strings> files(8, Strings{"filler"});
  files[0] = {"two", "one"};
  files[1] = {"two"};
  files[2] = {"subtwo"};      // no word boundary before "two": not a hit
  files[3] = {"xx.fourth"};  // a non-word keyword matches as a substring
  files[4] = {".fourth"};
  EXPECT_EQ(runtime_overbroad_keywords({"one", "two", ".fourth", "three"}, sample(files)), (Strings{"two", ".fourth"}));
}

TEST(RuntimeOverbroadKeywords, UniverseStatisticsReplaceTheSample) {
  // In the sample both are in every file; in the universe only beta is broad.
  const std::vector<RgMatch> matches = {line("a", "alpha beta gamma"), line("b", "alpha beta gamma")};
  NominationLexicalStats universe;
  universe.population = 200;
  // Out of 200 files alpha has a share of 0.05 and beta 0.6.
  universe.doc_freqs = {{"alpha", 10}, {"beta", 120}};
  // gamma is absent from the universe's answer: judged by its 2 sample files of 200.
  EXPECT_EQ(runtime_overbroad_keywords({"alpha", "beta", "gamma"}, matches, RG_SATURATION_OVERBROAD_THRESHOLD, {},
                                       universe),
            Strings{"beta"});
  // All three keywords are then in 2 of 2 files, and a tie for least broad keeps every one of
  // them.
  universe.population = 0;  // no population: the sample decides, keep rule included
  EXPECT_TRUE(
      runtime_overbroad_keywords({"alpha", "beta", "gamma"}, matches, RG_SATURATION_OVERBROAD_THRESHOLD, {}, universe)
          .empty());
}

TEST(PreciseRetryAnchor, Table) {
  // Inner punctuation, an inner capital, all capitals or letters mixed with digits make an anchor.
  // Digits alone and plain or merely capitalized words do not, nor do "json" and "api", even as
  // "JSON" or ".json".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"parallel_read_safe", true}, {"(parse_args)", true}, {"utf8", true},     {"URL", true},
      {"SphinxEventIO", true},      {"Parser", false},      {"parser", false},  {"ab", false},
      {"1234", false},              {"2024-01", false},     {"json", false},    {"JSON", false},
      {"api", false},               {".json", false},       {"`x`", false},     {"x²y", true},
      {"Ünïcödé", false},           {"ÜBER", true},         {"über-all", true}, {" a.b ", true},
  };
  for (const auto& [keyword, expected] : cases) EXPECT_EQ(is_precise_retry_anchor(keyword), expected) << keyword;
}

TEST(SaturationRetryProtectedKeywords, FieldedLiteralsThenCodeAnchors) {
  MergedKeywordSelection selection;
  selection.meta["fielded_query_literals"] = json::array({"/api/search", 7, "/api/search"});
  // "phrases" is listed first here, yet its keywords come out last, after those of "grep_literal"
  // and "code_literals"; "hyde" contributes nothing, even with an underscore in its word.
  selection.plan_keywords = {{"phrases", {"PARSE_ARGS", "/API/SEARCH", "query_plan"}},
                             {"grep_literal", {"parse_args", "plain"}},
                             {"code_literals", {"request", "Max_Len"}},
                             {"hyde", {"other_word"}}};
  EXPECT_EQ(saturation_retry_protected_keywords(selection, false), (Strings{"/api/search", "/api/search"}));
  // Literals keep their duplicate and skip the number 7, but code anchors are dropped when an
  // earlier entry matches them in another case: "PARSE_ARGS" yields to "parse_args".
  EXPECT_EQ(saturation_retry_protected_keywords(selection, true),
            (Strings{"/api/search", "/api/search", "parse_args", "Max_Len", "query_plan"}));
  // Without a list there are no literals, so "/API/SEARCH" no longer has an earlier twin and
  // appears itself.
  selection.meta["fielded_query_literals"] = "not a list";
  EXPECT_EQ(saturation_retry_protected_keywords(selection, true),
            (Strings{"parse_args", "Max_Len", "/API/SEARCH", "query_plan"}));
}

}  // namespace
}  // namespace kavri::local_search::lexical
