/*
 * Checks the rules that decide whether a stored row can still be relied on for a file and whether
 * its content state forces the file to be a candidate. The value tests pin the flags and the SQL
 * lists for each content state. The fixture then makes one real file, derives a row that matches
 * it exactly, and spoils one field at a time to see which differences is_current notices.
 */
#include "kavri/scan/bm25_index/row_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kavri::bm25_index::row_state {
namespace {

namespace fs = std::filesystem;

TEST(RowStateValues, DerivedFlagsPerContent) {
  EXPECT_EQ(RowState{}, (RowState{Content::TOKENIZED, false}));
  struct Case {
    Content content;
    bool always_nominate;
  };
  const Case cases[] = {{Content::TOKENIZED, false}, {Content::BINARY, false},  {Content::UNREADABLE, true},
                        {Content::OVERSIZE, true},   {Content::STALE, true},    {Content::OUTSIDE_WATCH, true}};
  for (const auto& c : cases) {
    RowState s{c.content, false};
    EXPECT_EQ(s.always_nominate(), c.always_nominate) << content_value(c.content);
    // The two flags are exact opposites, so a binary row counts as tokenized here although it
    // holds no text.
    EXPECT_EQ(s.tokenized(), !c.always_nominate) << content_value(c.content);
    EXPECT_EQ(parse_content(content_value(c.content)), c.content);
  }
  EXPECT_FALSE(parse_content("TOKENIZED").has_value());
}

TEST(RowStateValues, SqlLists) {
  EXPECT_EQ(CONTENT_SQL, "('tokenized','binary','unreadable','oversize','stale','outside_watch')");
  // These are the four states that always nominate in the table above, in alphabetical order.
  EXPECT_EQ(UNCOVERED_SQL, "('outside_watch','oversize','stale','unreadable')");
}

class IsCurrentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavri-rowstate-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ / "a.txt";
    // The temporary stream is closed at the end of this statement, so the stat below sees all 5
    // bytes.
    std::ofstream(file_) << "hello";
    ASSERT_EQ(::stat(file_.c_str(), &live_), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds a row that agrees with live_ in size and both times, so any single change made by a
  // test is the only difference.
  StoredRow stored(Content content, bool racy = false) const {
    auto [size, mtime, ctime] = fingerprint_of(live_);
    return StoredRow{size, mtime, ctime, RowState{content, racy}};
  }

  fs::path dir_;
  fs::path file_;
  struct stat live_ {};
};

TEST_F(IsCurrentTest, FingerprintRule) {
  EXPECT_FALSE(is_current(std::nullopt, live_, file_));
  for (Content c : {Content::TOKENIZED, Content::BINARY, Content::OVERSIZE, Content::STALE, Content::OUTSIDE_WATCH}) {
    EXPECT_TRUE(is_current(stored(c), live_, file_)) << content_value(c);
    // A racy row is refused even with an equal fingerprint, since the file could have changed
    // without its stamps showing it.
    EXPECT_FALSE(is_current(stored(c, true), live_, file_)) << "racy " << content_value(c);
    StoredRow s = stored(c);
    s.size += 1;
    EXPECT_FALSE(is_current(s, live_, file_));
    s = stored(c);
    s.mtime_ns -= 1;
    EXPECT_FALSE(is_current(s, live_, file_));
    s = stored(c);
    s.ctime_ns += 1;
    EXPECT_FALSE(is_current(s, live_, file_));
  }
}

TEST_F(IsCurrentTest, UnreadableRuleChecksSizeAndPermissionOnly) {
  // The row's path is not readable (it does not exist), whatever our privileges.
  const fs::path gone = dir_ / "gone.txt";
  // The racy flag and both shifted times are ignored for an unreadable row; only the size and the
  // failing access count.
  StoredRow s = stored(Content::UNREADABLE, /*racy=*/true);
  s.mtime_ns += 5;
  s.ctime_ns -= 5;
  EXPECT_TRUE(is_current(s, live_, gone));
  s.size += 1;
  EXPECT_FALSE(is_current(s, live_, gone));
  // Readable again: must be re-read.
  EXPECT_FALSE(is_current(stored(Content::UNREADABLE), live_, file_));
  // Root could read the file in spite of mode 0, so this check means something only without
  // privileges.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(file_.c_str(), 0), 0);
    EXPECT_TRUE(is_current(stored(Content::UNREADABLE), live_, file_));
  }
}

}  // namespace
}  // namespace kavri::bm25_index::row_state
