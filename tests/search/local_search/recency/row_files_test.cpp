/*
 * Checks how result rows are turned into file times and how the diagnostics map records the
 * outcome. Each reader test first builds the map with base_diagnostics, then hands it to
 * document_mtimes_ns, which writes its counts into that same map. Times come back one per row and
 * in row order, with an empty optional for a row that has no usable file. A failure comes back as
 * a named reason instead of times.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kavri/search/local_search/recency/detail.h"
#include "test_files.h"

namespace kavri::local_search::recency::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path is the one thing that varies; tests that need an orphan or web row set the flag on the
// returned value.
SearchResult row(std::string path) { return SearchResult(-1, std::move(path), "", std::nullopt, std::nullopt, 1, 2, 0.5); }

// Reads the expected time from the file system itself, so the tests need no fixed timestamps.
std::int64_t mtime_ns(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return rt::fsio::ns_of(st.st_mtim);
}

TEST(RecencyRowFiles, TheDiagnosticsMapStartsWithEveryKeyInItsOrder) {
  const Json d = base_diagnostics(RecencyPolicy{"apply", "code_git"}, {row("a"), row("b")});
  std::vector<std::string> keys;
  for (const auto& [key, value] : d.items()) keys.push_back(key);
  // Comparing vectors checks the order as well as the names, so a new key must be added here at
  // its exact position.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "revision", "resolution", "arm", "reason", "candidate_count", "unique_file_count", "known_count",
                      "unknown_count", "outside_root_count", "orphan_count", "filesystem_mtime_count",
                      "git_last_change_count", "working_tree_mtime_count", "cache_hits", "cache_misses",
                      "cache_status", "subprocess_count", "subprocess_bytes", "resolver_ms", "tie_group_count",
                      "moved_count", "demoted_count", "top_k_boundary_changes", "failure_reason"}));
  EXPECT_EQ(d["candidate_count"], 2);
  EXPECT_EQ(d["reason"], "configured");
  EXPECT_TRUE(d["resolver_ms"].is_number_float());
  EXPECT_TRUE(d["failure_reason"].is_null());
  Json odd = d;
  // A boolean is not a count: true must read as 0, like an absent key, and not as 1.
  odd["known_count"] = true;
  EXPECT_EQ(diagnostic_count(odd, "known_count"), 0);
  EXPECT_EQ(diagnostic_count(odd, "no_such_key"), 0);
}

TEST(RecencyRowFiles, RowsMapToResolvedFilesInsideTheRootOnly) {
  test_support::TempTree tree;
  const fs::path root = tree.root() / "proj";
  const std::string a = tree.write("proj/a.md", "a");
  // The directory "project" begins with the root's name "proj", so a check that compared path
  // strings by prefix would wrongly let this file in.
  tree.write("project/b.md", "b");
  tree.write("outside.md", "o");
  fs::create_symlink(a, root / "link.md");
  // The link lies inside the root but its target does not, so the row is refused only if links are
  // resolved before the root check.
  fs::create_symlink(tree.root() / "outside.md", root / "out.md");
  // This row and the web row name the existing a.md, so nothing but their flags can keep them from
  // getting its time.
  SearchResult orphan = row("a.md");
  orphan.is_orphan_cache = true;
  SearchResult web = row("a.md");
  web.is_web = true;

  const std::vector<SearchResult> rows = {
      row("a.md"), row(a), row("link.md"),                        // one file, three ways
      row("../proj/../outside.md"), row("out.md"), row((tree.root() / "project/b.md").string()),  // outside
      orphan, web, row("https://example.org/a.md"), row("http:a.md"), row("gone.md")};
  Json d = base_diagnostics(RecencyPolicy{"observe", "document_mtime"}, rows);
  const DocumentTimes got = document_mtimes_ns(rows, root, Clock::now() + 10s, nullptr, d);
  ASSERT_EQ(got.failure, std::nullopt);
  const std::int64_t t = mtime_ns(a);
  // "http:a.md" has no host: a relative file name that does not exist.
  EXPECT_EQ(got.mtimes_ns, (std::vector<std::optional<std::int64_t>>{t, t, t, std::nullopt, std::nullopt, std::nullopt,
                                                                      std::nullopt, std::nullopt, std::nullopt,
                                                                      std::nullopt, std::nullopt}));
  EXPECT_EQ(d["unique_file_count"], 3);  // a.md, http:a.md and gone.md
  EXPECT_EQ(d["known_count"], 3);
  // Of eleven rows three are known. The other eight are three outside the root, the orphan, the
  // web row, the https address, http:a.md and gone.md.
  EXPECT_EQ(d["unknown_count"], 8);
  EXPECT_EQ(d["filesystem_mtime_count"], 3);
  EXPECT_EQ(d["outside_root_count"], 3);
  EXPECT_EQ(d["orphan_count"], 1);
}

TEST(RecencyRowFiles, TheReaderStopsOnAbortAndPastTheFileLimit) {
  test_support::TempTree tree;
  std::vector<SearchResult> rows;
  // The loop includes the limit itself and so makes one row more than allowed; the same vector
  // serves the case at the limit and the one just past it.
  for (int i = 0; i <= MAX_CANDIDATE_PATHS; ++i) rows.push_back(row("f" + std::to_string(i)));
  RecencyCancelEvent cancelled;
  cancelled.set();
  struct Case {
    std::string name;
    std::size_t count;
    Clock::time_point deadline;
    const RecencyCancelEvent* cancel;
    std::optional<std::string> failure;
  };
  // The row that is both cancelled and late expects "cancelled", so cancellation takes precedence
  // over the deadline. The empty page succeeds under the same conditions because it has no file to
  // read.
  const std::vector<Case> cases = {
      {"limit", rows.size() - 1, Clock::now() + 10s, nullptr, std::nullopt},
      {"over limit", rows.size(), Clock::now() + 10s, nullptr, "candidate_limit"},
      {"cancelled and late", 1, Clock::now() - 1s, &cancelled, "cancelled"},
      {"late", 1, Clock::now() - 1s, nullptr, "deadline"},
      {"empty page", 0, Clock::now() - 1s, &cancelled, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SearchResult> page(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(c.count));
    Json d = base_diagnostics(RecencyPolicy{"observe", "document_mtime"}, page);
    const DocumentTimes got = document_mtimes_ns(page, tree.root(), c.deadline, c.cancel, d);
    EXPECT_EQ(got.failure, c.failure);
    // A failure hands back no partial times and leaves the file count at 0. On success there is
    // one entry per row, even though none of these files exists.
    EXPECT_EQ(got.mtimes_ns.size(), c.failure ? 0 : c.count);
    EXPECT_EQ(d["unique_file_count"], c.failure ? 0 : static_cast<std::int64_t>(c.count));
  }
}

}  // namespace
}  // namespace kavri::local_search::recency::detail
