// Display keys, the unique-file scan and the unique-file prefix of a code page.
#include <gtest/gtest.h>

#include "derived_store_fixture.h"
#include "kavri/search/local_search/code_rescue/reorder.h"
#include "test_files.h"

namespace kavri::local_search::code_rescue {
namespace {

// Every row gets the same content and lines, so two rows with equal path and score compare equal,
// as the whole-list comparisons below need.
SearchResult row(const std::string& file, double score) {
  return SearchResult(-1, file, "x", std::nullopt, std::nullopt, 1, 2, score);
}

std::vector<std::string> files(const std::vector<SearchResult>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.file_path);
  return out;
}

TEST(ScanUniqueFiles, FirstIndexAndCap) {
  const std::vector<SearchResult> rows = {row("A", 1), row("A", 1), row("B", 1), row("A", 1), row("C", 1)};
  std::vector<std::string> visited;
  // With a cap of 2 the scan ends at index 2, where B becomes the second file, so the key function
  // runs for rows 0, 1 and 2.
  const UniqueFileScan scan = scan_unique_files(rows, 2, [&](const SearchResult& r) {
    visited.push_back(r.file_path);
    return r.file_path;
  });
  EXPECT_EQ(scan.unique_files, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(scan.first_index_by_file, (std::map<std::string, std::size_t>{{"A", 0}, {"B", 2}}));
  EXPECT_EQ(visited.size(), 3u);  // C is never visited
  EXPECT_EQ(scan_unique_files(rows, 10).unique_files, (std::vector<std::string>{"A", "B", "C"}));
  // A cap of 0 still returns the first file; it does not mean an empty result.
  EXPECT_EQ(scan_unique_files(rows, 0).unique_files, (std::vector<std::string>{"A"}));
  // File keys are case-sensitive: "a" and "A" are two files.
  EXPECT_EQ(scan_unique_files({row("a", 1), row("A", 1)}, 5).unique_files.size(), 2u);
  EXPECT_TRUE(scan_unique_files({}, 3).unique_files.empty());
}

TEST(UniqueFilePrefix, MovesFirstRowsOfPreferredFiles) {
  const std::vector<SearchResult> rows = {row("A", 0.9), row("A", 0.8), row("B", 0.5), row("C", 0.4)};
  // The repeated B adds nothing. B's first row moves to the front, A's first row follows, and the
  // other rows keep their old order.
  const auto out = materialize_unique_file_prefix(rows, {"B", "A", "B"}, 3);
  EXPECT_EQ(files(out), (std::vector<std::string>{"B", "A", "A", "C"}));
  EXPECT_DOUBLE_EQ(out[0].score, 0.5);
  // A's moved row had 0.9 and comes out one millionth below the B row before it, so scores fall
  // within the prefix. Rows after the prefix keep theirs: out[2] still has 0.8.
  EXPECT_DOUBLE_EQ(out[1].score, 0.499999);
  EXPECT_EQ(out[2], rows[1]);
  // Only the first prefix_size entries count; none with a row leaves the list as it was.
  EXPECT_EQ(materialize_unique_file_prefix(rows, {"X", "C"}, 1), rows);
  EXPECT_EQ(materialize_unique_file_prefix(rows, {"A"}, 0), rows);
  EXPECT_TRUE(materialize_unique_file_prefix({}, {"A"}, 3).empty());
}

class DisplayKeyTest : public kavri::test_support::TempHomeTest {};

TEST_F(DisplayKeyTest, ResolvesUnderTheRootOnly) {
  kavri::test_support::write_file(tmp_ + "/root/src/a.py", "x\n");
  kavri::test_support::write_file(tmp_ + "/other/b.py", "x\n");
  const std::filesystem::path root = tmp_ + "/root";
  EXPECT_EQ(display_key(tmp_ + "/root/src/a.py", root), "src/a.py");
  EXPECT_EQ(display_key("src/a.py", root), "src/a.py");
  // A file outside the root keeps its full path, and a relative path with no file behind it comes
  // back as given.
  EXPECT_EQ(display_key(tmp_ + "/other/b.py", root), tmp_ + "/other/b.py");
  EXPECT_EQ(display_key("src/missing.py", root), "src/missing.py");
  EXPECT_EQ(display_key("/x/y.py", std::nullopt), "/x/y.py");
  // A moved row comes back under its display key.
  const auto out = materialize_unique_file_prefix({row(tmp_ + "/root/src/a.py", 0.3)}, {"src/a.py"}, 1, root);
  // The preferred entry is relative while the row's path was absolute; they match because rows are
  // compared by display key.
  EXPECT_EQ(out[0].file_path, "src/a.py");
}

}  // namespace
}  // namespace kavri::local_search::code_rescue
