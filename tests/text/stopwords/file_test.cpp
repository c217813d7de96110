/*
 * Checks the text form of a stopword file in both directions: content is written into a temporary
 * tree, parsed, and compared with the expected terms or error, and a rendered file is parsed back
 * to the same set. The digest is checked apart from files, as a hash that ignores the order in
 * which terms are given. Atomic writing is judged by what is left on disk after a success and
 * after a failure. The last test pins the defaults and the equality of the record types.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <variant>

#include "test_files.h"
#include "kavri/config/settings.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/text/stopwords/stopwords.h"

namespace kavri::stopwords {
namespace {

using test_support::TempTree;

// Either the terms a file yields or the tail of the error it raises (after "<path>:").
using Expected = std::variant<TermSet, std::string>;

TEST(StopwordFileTest, ReaderAcceptsCommentsBlanksAndTokensOfTheSegmenter) {
  const config::Settings settings;  // the in-process segmenter
  const std::string one_token = "stopword must be one token per line";
  const std::string runtime_token = "stopword must match one runtime tokenizer token";
  const std::vector<std::pair<std::string, Expected>> cases = {
      {"", TermSet{}},
      {"# kavri-stopwords-v1\n\n  \t \n#the\n# the\n", TermSet{}},
      {"  the \t\nThe\nTHE\n", TermSet{"the"}},
      {"of\r\nthe\r\n", TermSet{"of", "the"}},
      {"of\vthe\fto\n", TermSet{"of", "the", "to"}},
      {"child's\n", TermSet{"child"}},  // a possessive keys as the bare word
      {"It\u2019s\n", TermSet{"it's"}},  // a closed-class contraction keeps its suffix
      {"the\n  # not a term\n", TermSet{"the"}},
      {"the\nof #\n", "2: " + one_token},
      {"\xef\xbb\xbf# kavri-stopwords-v1\nthe\n", "1: " + one_token},  // a byte-order mark is no whitespace
      {"the\n'\n", "2: " + runtime_token},
      {"the\nof\na#b\n", "3: " + runtime_token},
      // Whitespace is checked on every line before any term meets the segmenter.
      {"the\nof\na#b\n4\n5\n6\n7\n8\n9\nfoo bar\n", "10: " + one_token},
      {"the\nfoo\xc2\xa0" "bar\n", "2: " + one_token},
  };
  TempTree tree;
  for (const auto& [content, want] : cases) {
    // The cases share one path, so each parse has to see the content just written; the path also
    // opens the expected error text.
    const std::string path = tree.write("stopwords.txt", content);
    SCOPED_TRACE(content);
    if (const auto* terms = std::get_if<TermSet>(&want)) {
      EXPECT_NO_THROW(EXPECT_EQ(parse_stopword_file(path, &settings), *terms));
      continue;
    }
    try {
      parse_stopword_file(path, &settings);
      ADD_FAILURE() << "no error";
    } catch (const rt::ValueError& e) {
      // The wanted tail starts with the 1-based line number, so for "the\nof #\n" the whole text
      // is path + ":2: stopword must be one token per line".
      EXPECT_EQ(e.what(), path + ":" + std::get<std::string>(want));
    }
  }
}

TEST(StopwordFileTest, ReaderPassesOnIoAndDecodingErrors) {
  TempTree tree;
  const config::Settings settings;
  EXPECT_THROW(parse_stopword_file(tree.path("missing.txt"), &settings), rt::FileNotFoundError);
  EXPECT_THROW(parse_stopword_file(tree.write("bad.txt", "the\n\xff\n"), &settings), rt::UnicodeError);
}

TEST(StopwordFileTest, RenderedFileHasTheFiveHeaderLinesThenSortedTerms) {
  EXPECT_EQ(render_stopword_file({}, 0, std::nullopt, "fp", GenerationOptions{}),
            "# kavri-stopwords-v1\n"
            "# algorithm=tdf-knee-v1 min_docs=20 min_cf=3 min_df=3 min_entropy=0.80 cutoff_slope=-1 max_derived=128\n"
            "# cutoff_score=none\n"
            "# corpus_fingerprint=fp\n"
            "# derived_count=0 total_count=0\n");

  GenerationOptions options;
  // 0.125 is exact in binary and lies halfway between 0.12 and 0.13, so it prints as 0.12.
  options.min_entropy = 0.125;  // ties go to even
  options.cutoff_slope = -0.00001;
  // The 7 is the caller's derived count and is printed as given, while total_count=3 is the size
  // of the set.
  const std::string text = render_stopword_file({"的", "the", "and"}, 7, 420, "abc", options);
  EXPECT_EQ(text,
            "# kavri-stopwords-v1\n"
            "# algorithm=tdf-knee-v1 min_docs=20 min_cf=3 min_df=3 min_entropy=0.12 cutoff_slope=-1e-05 max_derived=128\n"
            "# cutoff_score=420\n"
            "# corpus_fingerprint=abc\n"
            "# derived_count=7 total_count=3\n"
            "and\nthe\n的\n");

  // What the writer emits, the reader reads back.
  TempTree tree;
  const std::string path = tree.write("s.txt", text);
  const config::Settings settings;
  EXPECT_EQ(parse_stopword_file(path, &settings), (TermSet{"and", "the", "的"}));
}

TEST(StopwordFileTest, DigestIsTheHashOfTheSortedTermsJoinedByLineFeeds) {
  EXPECT_EQ(term_digest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // No line feed follows the last term, unlike in the rendered file, where every term ends with
  // one.
  EXPECT_EQ(term_digest({"zeta", "alpha"}), rt::digest::sha256_hex("alpha\nzeta"));
  EXPECT_EQ(term_digest({"zeta", "alpha"}).size(), 64u);
}

TEST(StopwordFileTest, AtomicWriteReplacesTheFileOrLeavesEverythingAsItWas) {
  TempTree tree;
  const std::string target = tree.path("proj/.kavri/stopwords.txt");
  write_atomic(target, "one\n");
  write_atomic(target, "two\n");
  EXPECT_EQ(test_support::read_all(target), "two\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 lets the owner alone read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A target that is a non-empty directory cannot be replaced: the write fails, the
  // directory keeps its content and no temporary file stays behind.
  const std::string blocked = tree.path("other/stopwords.txt");
  // Writing a file below stopwords.txt makes that name a directory, and keep makes it non-empty.
  tree.write("other/stopwords.txt/keep", "kept");
  EXPECT_THROW(write_atomic(blocked, "new\n"), rt::OSError);
  EXPECT_EQ(test_support::read_all(blocked + "/keep"), "kept");
  for (const auto& dir : {tree.path("proj/.kavri"), tree.path("other")}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      // The leading dot in the prefix keeps stopwords.txt itself from matching.
      EXPECT_FALSE(entry.path().filename().string().starts_with(".stopwords.")) << entry.path();
    }
  }
}

TEST(StopwordRecordsTest, DefaultsAndValueEquality) {
  EXPECT_EQ(GenerationOptions{}, (GenerationOptions{20, 3, 3, 0.8, -1.0, 128}));
  EXPECT_EQ(CandidateCounts{}, (CandidateCounts{0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ((DerivedCandidate{"the", 9, 3, 0.5, 0.9, 27}), (DerivedCandidate{"the", 9, 3, 0.5, 0.9, 27}));
  // Only the last field differs, so the comparison must reach the end of the record.
  EXPECT_NE((DerivedCandidate{"the", 9, 3, 0.5, 0.9, 27}), (DerivedCandidate{"the", 9, 3, 0.5, 0.9, 28}));
}

}  // namespace
}  // namespace kavri::stopwords
