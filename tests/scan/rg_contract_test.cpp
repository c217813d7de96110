/*
 * Pins down the rules that decide in process whether a keyword hits a line, so that the answer
 * equals that of a case-insensitive ripgrep run. A keyword is normalized and lowercased, a line is
 * folded, and line_matches or a prepared LineKey compares the two. The first tests fix each step
 * with small tables, including the index expressions derived from a keyword. The last one writes
 * sample lines to a file, runs the real rg on it and requires the same line numbers, so rg must be
 * installed.
 */
#include "kavri/scan/rg_contract.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kavri/rt/process.h"
#include "kavri/rt/text.h"

namespace kavri::rg_contract {
namespace {

// Unicode spaces such as U+00A0 and U+3000 count as whitespace. A keyword of nothing but
// whitespace becomes empty and then yields no literals and no probe arguments, so no search for an
// empty pattern is built from it.
TEST(RgContractNormalize, WhitespaceRunsCollapseAndEndsTrim) {
  EXPECT_EQ(normalize_rg_keyword("  foo\n\tbar  "), "foo bar");
  EXPECT_EQ(normalize_rg_keyword("a\u00A0b\u3000c"), "a b c");
  EXPECT_EQ(normalize_rg_keyword("a\u200Bb"), "a\u200Bb");  // zero-width space is not whitespace
  EXPECT_EQ(normalize_rg_keyword(" \t\n "), "");
  EXPECT_TRUE(rg_fixed_literals(" \t ").empty());
  EXPECT_TRUE(rg_presence_probe_args("\n").empty());
  EXPECT_EQ(rg_fixed_literals(" foo  bar "), std::vector<std::string>{"foo bar"});
}

TEST(RgContractClass, WordKeywordsAndProbeArguments) {
  EXPECT_TRUE(is_word_keyword("Config_2"));
  EXPECT_FALSE(is_word_keyword("foo-bar"));
  EXPECT_FALSE(is_word_keyword("caf\u00E9"));
  EXPECT_FALSE(is_word_keyword(""));
  EXPECT_EQ(rg_presence_probe_args("Config_2"), (std::vector<std::string>{"-e", "\\bConfig_2"}));
  EXPECT_EQ(rg_presence_probe_args(" foo   bar"), (std::vector<std::string>{"-F", "-e", "foo bar"}));
  EXPECT_EQ(rg_presence_probe_args("a.b"), (std::vector<std::string>{"-F", "-e", "a.b"}));
}

// The fold maps each code point to exactly one code point, so positions in the folded text are
// also positions in the original. That is why U+0130 and U+00DF stay as they are: their full
// mappings are two characters long. Folding twice must change nothing.
TEST(RgContractFold, OneCharacterPerCharacter) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"\u0130stanbul", "\u0130stanbul"},
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C3"},  // final capital sigma -> sigma, not final sigma
      {"\u017F", "s"},
      {"\u212A", "k"},
      {"\u00B5", "\u03BC"},
      {"\uFB06", "\uFB05"},
      {"\u00DF", "\u00DF"},
      {"ABC xyz", "abc xyz"},
      {"\u1E9E", "\u00DF"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string folded = fold(c.in);
    EXPECT_EQ(folded, c.out) << c.in;
    EXPECT_EQ(rt::text::cp_len(folded), rt::text::cp_len(c.in)) << c.in;
    EXPECT_EQ(fold(folded), folded) << c.in;
  }
  // superset_fold gives up the equal length and expands U+00DF to "ss".
  EXPECT_EQ(superset_fold("Stra\u00DFe"), "strasse");
  // Full lowercasing turns U+0130 into "i" followed by U+0307. fold_key joins that pair again, so
  // a lowercased keyword agrees with the folded line, in which U+0130 is unchanged.
  EXPECT_EQ(fold_key("i\u0307stanbul"), "\u0130stanbul");
  EXPECT_EQ(fold_key("ABC_def"), "abc_def");
}

TEST(RgContractLineMatches, Table) {
  struct Case {
    std::string key;
    std::string line;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"config", "installed_service_config", false},
      {"config", "x Config", true},
      {"config", "\u2460Config", true},       // circled digit one is not a word character
      {"config", "\u00F1config", false},      // follows a letter
      {"config", "\u00F1config config", true},
      {"config", "a\u0301config", false},     // follows a combining mark
      {"config", "\u203Fconfig", false},      // connector punctuation is a word character
      {"foo-bar", "xfoo-bar", true},
      {"\u017F", "S", true},
      {"s", "\u017F", true},
      {"", "anything", false},
      {"Config", "config", false},
      {"i\u0307", "\u0130", true},
      {"i\u0307", "i\u0307", false},
      {"k", "\u212A", true},
  };
  for (const auto& c : cases) {
    // Only the line is folded here. Keys must arrive in lower case, as the row with the key
    // "Config" shows by expecting no match.
    EXPECT_EQ(line_matches(c.key, fold(c.line)), c.expected) << c.key << " / " << c.line;
  }
}

// The prepared forms a loop over many lines uses give the one-shot verdicts: every
// key against every line, on lines long enough for the word-at-a-time ASCII test,
// with the first non-ASCII byte at each position of a word, keys nested in or
// overlapping one another, adjacent hits, and keys whose fold leaves ASCII.
TEST(RgContractLineKey, AgreesWithLineMatchesOnEveryPair) {
  const std::vector<std::string> keys = {
      "lock", "spin lock", "spinlock", "ock", "abc", "bcd", "abcd", "cd", "config", "foo-bar", "Config", "",
      "s", "\u017F", "k", "i\u0307", "stra\u00DFe", "\u03C3\u03BF\u03C6\u03B9\u03B1", "caf\u00E9", "x", "_x"};
  std::vector<std::string> lines = {
      "spin lock and spinlock", "SPIN LOCK", "raw_spinlock_t lock;", "abcd", "abcdabcd", "xabcd abc bcd",
      "abcbcd", "block clock unlock", "installed_service_config = Config", "\u00F1config config", "a\u0301config",
      "\u2460Config", "xfoo-bar foo-barfoo-bar", "S \u017F \u212A", "\u0130stanbul i\u0307", "STRASSE und Stra\u00DFe",
      "\u03A3\u039F\u03A6\u0399\u0391 and \u03C3\u03BF\u03C6\u03B9\u03B1\u03C2", "CAF\u00C9 cafe", "", "_x x_x",
      std::string(40, 'a') + " Lock " + std::string(40, 'b')};
  // The same ASCII text with one non-ASCII character at each offset of an 8-byte word.
  for (std::size_t at = 0; at <= 17; ++at) {
    std::string line = "the lock of abcd at x";
    line.insert(std::min(at, line.size()), "\u00E9");
    lines.push_back(line);
  }
  std::vector<LineKey> prepared;
  for (const std::string& key : keys) prepared.emplace_back(key);
  // One buffer serves all lines, so text left over from a longer line would show up in the
  // comparison with fold().
  std::string folded;
  for (const std::string& line : lines) {
    fold_into(line, folded);
    ASSERT_EQ(folded, fold(line)) << line;
    for (std::size_t i = 0; i < keys.size(); ++i)
      EXPECT_EQ(prepared[i].matches(folded), line_matches(keys[i], fold(line))) << keys[i] << " / " << line;
  }
  // The buffer is rewritten whole, never appended to, whichever line came before.
  fold_into("ABC", folded);
  EXPECT_EQ(folded, "abc");
  fold_into("\u039F\u03A3", folded);
  EXPECT_EQ(folded, "\u03BF\u03C3");
}

// Word runs follow Unicode word characters: the joiner U+200D holds a run together and U+24B6
// belongs to one, while U+2460 and U+00B2 do not.
TEST(RgContractRuns, WordAndCjkRuns) {
  EXPECT_EQ(cjk_runs("abc\u4E2D\u6587def\u65E5\u672C"), (std::vector<std::string>{"\u4E2D\u6587", "\u65E5\u672C"}));
  EXPECT_FALSE(is_cjk_text(""));
  EXPECT_FALSE(is_cjk_text("\u4E2D \u6587"));
  EXPECT_TRUE(is_cjk_text("\u4E2D\u6587"));
  EXPECT_EQ(word_runs("foo-bar"), (std::vector<std::string>{"foo", "bar"}));
  EXPECT_EQ(word_runs("x\u200Dy"), (std::vector<std::string>{"x\u200Dy"}));
  EXPECT_EQ(word_runs("\u2460baz"), (std::vector<std::string>{"baz"}));
  EXPECT_EQ(word_runs("\u24B6b \u00B2"), (std::vector<std::string>{"\u24B6b"}));
  EXPECT_TRUE(word_runs("").empty());
  const auto spans = detail::word_run_spans("\u00E9t\u00E9 ok");
  ASSERT_EQ(spans.size(), 2U);
  // Spans count code points with an exclusive end: three letters and a space put "ok" at 4 to 6,
  // where byte offsets would be 6 to 8.
  EXPECT_EQ(spans[1], (detail::WordRunSpan{4, 6, "ok"}));
  EXPECT_TRUE(is_word_char(U'\uFF3F'));
  EXPECT_FALSE(is_word_char(U'\u00B2'));
  EXPECT_FALSE(is_word_char(0xD800));
}

TEST(RgContractIndexExpression, Table) {
  using N = Necessary;
  struct Case {
    std::string keyword;
    IndexExpression expected;
  };
  const std::vector<Case> cases = {
      {"", Abstain{"empty"}},
      {"Config", WordPrefix{"config"}},
      {"\u212A", WordPrefix{"k"}},
      {"\u4E2D\u6587", CjkRun{"\u4E2D\u6587"}},
      {"machine learning", N{{}, "learning", {}}},
      {"a.b.c", N{{"b"}, "c", {}}},
      {"x.y.y.z", N{{"y"}, "z", {}}},
      {"-foo", N{{}, "foo", {}}},
      {"caf\u00E9", Abstain{"word suffix only"}},
      {"\u4E2D\u6587 abc", N{{}, "abc", {"\u4E2D\u6587"}}},
      {"ab\u4E2Dcd", N{{}, std::nullopt, {"\u4E2D"}}},
      {"foo.", Abstain{"word suffix only"}},
  };
  for (const auto& c : cases) EXPECT_EQ(index_expression(c.keyword), c.expected) << c.keyword;
}

TEST(RgContractConcurrency, SharedMemosGiveTheSameAnswers) {
  std::vector<std::thread> threads;
  // The elements are int because each is then a separate object that its own thread can write. The
  // packed bits of vector<bool> would be a data race.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &ok] {
      bool good = true;
      for (int i = 0; i < 2000; ++i) {
        // The key numbers overlap between threads: thread 0 at i = 1 and thread 7 at i = 0 both
        // use 7. The same entry is therefore requested from several threads.
        const std::string key = "k\u00E9y" + std::to_string((i * 7 + t) % 5000);
        good = good && fold_key(key) == key && line_matches(key, fold("x K\u00C9Y" + std::to_string((i * 7 + t) % 5000)));
        good = good && word_runs("\u00E9t\u00E9 x").size() == 2;
      }
      ok[static_cast<std::size_t>(t)] = good ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  for (int v : ok) EXPECT_EQ(v, 1);
}

// The in-process verdict must equal real `rg -i` with the keyword's dispatch
// pattern, line by line.
class RgEquivalence : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("rg_contract_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Line numbers (1-based) that `rg -i` reports for keyword over lines.
  std::set<int> rg_hits(const std::string& keyword, const std::vector<std::string>& lines) {
    const auto file = dir_ / "lines.txt";
    {
      // The inner block closes the stream, so all lines are on disk before rg opens the file. Each
      // call overwrites the lines of the one before.
      std::ofstream out(file, std::ios::binary);
      for (const auto& l : lines) out << l << '\n';
    }
    std::vector<std::string> argv = {"rg", "--no-config", "-i", "-n", "--no-heading", "--with-filename"};
    // The same choice between \b and -F as in rg_presence_probe_args, written out here so that the
    // expected result doesn't depend on that function.
    if (is_word_keyword(normalize_rg_keyword(keyword))) {
      argv.push_back("-e");
      argv.push_back("\\b" + normalize_rg_keyword(keyword));
    } else {
      argv.push_back("-F");
      argv.push_back("-e");
      argv.push_back(normalize_rg_keyword(keyword));
    }
    argv.push_back(file.string());
    rt::process::SpawnOptions spawn;
    spawn.argv = argv;
    const auto result = rt::process::run(spawn);
    // Exit status 1 only means that no line matched; a real error gives 2.
    EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 1) << result.stderr_data;
    std::set<int> hits;
    for (const auto& line : rt::text::splitlines(result.stdout_data)) {
      // Output has the form path:number:text. Cutting off the known length of the path plus one
      // colon works even if the path contains a colon itself.
      const auto rest = line.substr(file.string().size() + 1);
      hits.insert(std::stoi(rest.substr(0, rest.find(':'))));
    }
    return hits;
  }

  std::filesystem::path dir_;
};

TEST_F(RgEquivalence, LineMatchesAgreesWithRipgrep) {
  const std::vector<std::string> lines = {
      "installed_service_config",
      "x Config here",
      "\u2460Config",
      "\u00F1config",
      "\u00F1config config",
      "a\u0301config",
      "\uFF3Fconfig",
      "\u00B2config",
      "CONFIGURE",
      "\u017Fort of S",
      "SORT",
      "stra\u00DFe",
      "STRASSE",
      "\u039F\u0394\u039F\u03A3 \u03BF\u03B4\u03BF\u03C2",
      "\u00B5 and \u039C",
      "\u0130stanbul",
      "istanbul",
      "\u0441\u0435\u0440\u0432\u0435\u0440 \u0421\u0415\u0420\u0412\u0415\u0420",
      "caf\u00C9 caf\u00E9",
      "x\u200Dconfig",
      "\u4E2D\u6587\u68C0\u7D22",
      "foo-bar xfoo-bar",
      "machine   learning",
      "machine learning!",
      "",
  };
  const std::vector<std::string> keywords = {
      "config", "Config", "sort", "s", "\u017Fort", "strasse", "stra\u00DFe", "\u03BF\u03B4\u03BF\u03C3", "\u03BC",
      "\u00B5", "istanbul", "\u0130stanbul", "\u0441\u0435\u0440\u0432\u0435\u0440", "CAF\u00C9", "foo-bar",
      "machine learning", "\u4E2D\u6587", "  Config  ",
  };
  std::size_t total_hits = 0;
  for (const auto& keyword : keywords) {
    const std::set<int> expected = rg_hits(keyword, lines);
    total_hits += expected.size();
    // line_matches expects a lowercased key, while rg gets the keyword in its original case and
    // relies on -i.
    const std::string key = rt::text::lower(normalize_rg_keyword(keyword));
    std::set<int> got;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // rg numbers lines from 1, the vector from 0.
      if (line_matches(key, fold(lines[i]))) got.insert(static_cast<int>(i + 1));
    }
    EXPECT_EQ(got, expected) << "keyword: " << keyword;
  }
  EXPECT_GT(total_hits, 30U);  // the table exercises real hits, not only misses
}

}  // namespace
}  // namespace kavri::rg_contract
