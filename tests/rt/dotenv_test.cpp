/*
 * Checks a parser that turns dotenv text into an ordered list of assignments, and a reader that
 * applies it to a file. A name without an equals sign has no value, which is kept apart from an
 * empty one, and malformed lines are dropped while the rest is still read. Expansion of ${...} is
 * off unless asked for, and uses a lookup function or the process environment. For files, a path
 * that is absent or not a regular file gives an empty list, while other failures to open raise.
 */
#include "kavri/rt/dotenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "kavri/rt/errors.h"

namespace kavri::rt::dotenv {
namespace {

namespace fs = std::filesystem;

using Pairs = std::vector<Assignment>;

Assignment set(std::string name, std::string value) { return {std::move(name), std::move(value)}; }
Assignment bare_name(std::string name) { return {std::move(name), std::nullopt}; }

// Parses text that should hold one assignment and returns its value. Any other count gives a
// message such as "<2 assignments>", because nullopt would look like a bare name and hide the
// mistake.
std::optional<std::string> value_of(std::string_view text, const ParseOptions& options = {}) {
  const Pairs got = parse(text, options);
  if (got.size() != 1) return "<" + std::to_string(got.size()) + " assignments>";
  return got[0].value;
}

TEST(DotenvParseTest, ValueForms) {
  struct Case {
    const char* text;
    std::optional<std::string> value;
  };
  // Unquoted, a # opens a comment only after white space, so "a#b" and "#x" are kept whole. Spaces
  // around a value are trimmed but tabs are not. Double quotes decode the listed escapes and leave
  // unknown ones such as \x with their backslash; single quotes decode nothing.
  const Case cases[] = {
      {"A=plain", "plain"},
      {"A=", ""},
      {"A=\"\"", ""},
      {"A=''", ""},
      {"A = spaced  ", "spaced"},
      {"export A=1", "1"},
      {"export\t  A=1", "1"},
      {"  A=indented", "indented"},
      {"A=value # comment", "value"},
      {"A=value\t# comment", "value"},
      {"A= # only a comment", ""},
      {"A=a#b", "a#b"},
      {"A=#x", "#x"},
      {"A=a\tb\t", "a\tb\t"},  // tabs are kept so that bare tab values round-trip
      {"A=\tlead", "\tlead"},
      {"A='lit \\n ${X} \"q\"'", "lit \\n ${X} \"q\""},
      {"A=\"sp = # 'x'\"", "sp = # 'x'"},
      {"A=\"b\\\\s \\\" \\' \\n \\r \\t\"", "b\\s \" ' \n \r \t"},
      {"A=\"keep \\x \\$\"", "keep \\x \\$"},
      {"A=\"v\"  # trailing comment", "v"},
      {"A=\"a=b\"", "a=b"},
      {"A=$NAME", "$NAME"},
      {"A", std::nullopt},
      {"export A", std::nullopt},
      {"A # comment", std::nullopt},
      {"A=\xC3\xA9\xE2\x80\xA8", "\xC3\xA9\xE2\x80\xA8"},
      {"A=\xFF\xFE", "\xFF\xFE"},  // bytes that are not UTF-8 pass through unchanged
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_of(c.text), c.value) << c.text;
  }
}

TEST(DotenvParseTest, FileStructureCommentsExportAndOrder) {
  const std::string text =
      "\xEF\xBB\xBF# header\n"
      "\n"
      "   # indented comment\n"
      "export B=2\r\n"
      "A=1\r"
      "export=x\n"
      "export\n"
      "NOVALUE\n"
      "A=again";
  // The byte order mark is skipped, and \n, \r\n and a lone \r each end a line. The word export
  // counts as a prefix only when a name follows, so "export=x" and a lone "export" are names. Both
  // assignments to A stay, in file order.
  EXPECT_EQ(parse(text), (Pairs{set("B", "2"), set("A", "1"), set("export", "x"), bare_name("export"),
                                bare_name("NOVALUE"), set("A", "again")}));
}

TEST(DotenvParseTest, QuotedValuesSpanLines) {
  EXPECT_EQ(parse("A=\"line1\nline2\"\nB='x\ny'\nC=3\n"),
            (Pairs{set("A", "line1\nline2"), set("B", "x\ny"), set("C", "3")}));
  // A \r\n inside quotes becomes a single \n in the value.
  EXPECT_EQ(value_of("A=\"one\r\ntwo\""), "one\ntwo");
}

TEST(DotenvParseTest, MalformedLinesAreSkippedNotFatal) {
  const std::string text =
      "A=\"unterminated\n"
      "B=1\n"
      "C='also unterminated\n"
      "D=\"x\" junk\n"
      "=novalue\n"
      "E F=2\n"
      "G=3";
  // The next double quote after A's is the one behind "D=", with more text after it, so A is
  // malformed. B=1 lies between the two quotes and must still be read, so just A's first line is
  // dropped, not the whole span.
  EXPECT_EQ(parse(text), (Pairs{set("B", "1"), set("G", "3")}));
  EXPECT_EQ(parse("A=\"ends in backslash\\"), Pairs{});
}

TEST(DotenvParseTest, ExpansionOnlyWhenAsked) {
  const std::map<std::string, std::string> env{{"HOME_X", "/home/x"}, {"EMPTY", ""}};
  ParseOptions on;
  on.expand = true;
  // nullopt means the name is unset, while an empty string counts as set; the :- default depends
  // on that difference.
  on.lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const std::string text =
      "LOCAL=from-file\n"
      "A=${HOME_X}/bin\n"
      "B=\"${LOCAL}:${MISSING}|${MISSING:-dflt}|${EMPTY:-dflt}\"\n"
      "C='${HOME_X}'\n"
      "D=$HOME_X ${HOME_X:x} ${unclosed\n";
  // In B, LOCAL comes from the earlier line, MISSING becomes empty, and its default gives dflt.
  // EMPTY is set, so its default is not used and nothing follows the last bar, unlike in a shell.
  // Single quotes, a $NAME without braces, unknown forms and an unclosed brace stay as written.
  EXPECT_EQ(parse(text, on), (Pairs{set("LOCAL", "from-file"), set("A", "/home/x/bin"),
                                    set("B", "from-file:|dflt|"), set("C", "${HOME_X}"),
                                    set("D", "$HOME_X ${HOME_X:x} ${unclosed")}));
  EXPECT_EQ(parse(text)[1], set("A", "${HOME_X}/bin"));

  // The lookup wins over an earlier assignment of the same name.
  EXPECT_EQ(parse("HOME_X=mine\nA=${HOME_X}", on)[1], set("A", "/home/x"));
}

TEST(DotenvParseTest, ExpansionDefaultsToTheProcessEnvironment) {
  ::setenv("KAVRI_DOTENV_TEST_VAR", "from-env", 1);
  ParseOptions on;
  on.expand = true;
  EXPECT_EQ(value_of("A=${KAVRI_DOTENV_TEST_VAR}", on), "from-env");
  ::unsetenv("KAVRI_DOTENV_TEST_VAR");
  // An unset variable expands to an empty value, not to a missing one.
  EXPECT_EQ(value_of("A=${KAVRI_DOTENV_TEST_VAR}", on), "");
}

class DotenvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "dotenv_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // mkdtemp has replaced the X's inside tmpl, so the real name is known only after the call.
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(DotenvFileTest, ReadsARegularFile) {
  // The unnamed stream is destroyed at the end of the statement, so the file is written out and
  // closed before it is read.
  std::ofstream(dir_ / ".env") << "export A='x y'\nB\n";
  EXPECT_EQ(read_file(dir_ / ".env"), (Pairs{set("A", "x y"), bare_name("B")}));
}

TEST_F(DotenvFileTest, MissingOrNonRegularPathsGiveNothing) {
  fs::create_directory(dir_ / "adir");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here, so
  // the reader has to notice the file type without waiting.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  std::ofstream(dir_ / "file") << "A=1\n";
  // The last name treats a regular file as a directory, which also counts as absent.
  for (const char* name : {"missing", "adir", "dangling", "fifo", "file/below"}) {
    EXPECT_EQ(read_file(dir_ / name), Pairs{}) << name;
  }
}

TEST_F(DotenvFileTest, AFileThatCannotBeOpenedRaises) {
  // A name longer than the file system allows fails for a reason other than
  // absence, also for root, which reads through permission bits.
  EXPECT_THROW(read_file(dir_ / std::string(300, 'a')), OSError);
  if (::geteuid() != 0) {
    std::ofstream(dir_ / ".env") << "A=1\n";
    fs::permissions(dir_ / ".env", fs::perms::none);
    EXPECT_THROW(read_file(dir_ / ".env"), PermissionError);
  }
}

}  // namespace
}  // namespace kavri::rt::dotenv
