// Replays recorded search pages: each case runs the built `kavri search` over a committed
// fixture tree and compares its stdout byte for byte with the page recorded before, and
// its exit status with the one in the table. The pages are the product; a change that
// only means to make search faster must leave every one of them as it was.
//
// The trees live in tests/fixtures/pages/trees/ (a small C kernel, a Python package and
// a few Markdown/text documents); the English tagger data the keyword step reads is the
// small fixed set in tests/fixtures/pages/nltk/ (its tag dictionary fixes the tags of the
// query words; every other word is NN), so the pages depend on nothing outside the
// checkout. Each run gets a fresh private HOME and no KAVRI_* variables.
//
// The trees are copied to a temporary directory first, so the search sees no enclosing
// git checkout or ignore files. The pages hold paths relative to the searched root; should
// a page ever show the temporary directory, that prefix alone is replaced by <TREES>
// before comparing, so the recorded pages do not depend on where the copy was made.
//
// Re-recording, after a change that is meant to alter pages:
//   KAVRI_RECORD_PAGES=1 build-rel/tests/cli_tests --gtest_filter='PageReplay*'
// writes tests/fixtures/pages/expected/<case>.out from the binary under test instead of
// comparing (the exit status in the table is still checked). The binary under test is
// the build's bin/kavri, or the program named by KAVRI_PAGES_BINARY (e.g. to record
// with an older build). Review the diff of the expected files before committing them.
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/rt/process.h"
#include "test_files.h"
#include "test_paths.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace process = kavri::rt::process;

struct PageCase {
  const char* name;  // the expected page is expected/<name>.out
  const char* tree;  // folder under trees/, or "" for all trees at once
  std::vector<std::string> args;  // after `search`, before the root
  int exit_code;
  const char* stderr_has = "";  // stderr carries timestamps, so only a substring is checked
};

// Failure messages and test names show the case by its name.
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

const std::vector<PageCase>& page_cases() {
  static const std::vector<PageCase> cases = {
      // A question over C code: the tick path, a definition window per function.
      {"tinyk_sched_tick_fast", "tinyk", {"--mode", "fast", "--json", "where is the scheduler tick handled"}, 0},
      {"tinyk_sched_tick_normal", "tinyk", {"--mode", "normal", "--json", "where is the scheduler tick handled"}, 0},
      // Several keywords, many hits per file, a header against its implementation.
      {"tinyk_spin_irqsave_fast", "tinyk", {"--mode", "fast", "--json", "spin lock irq save restore"}, 0},
      {"tinyk_spin_irqsave_normal", "tinyk", {"--mode", "normal", "--json", "spin lock irq save restore"}, 0},
      {"tinyk_timer_expiry_fast", "tinyk", {"--mode", "fast", "--json", "timer expiry callback"}, 0},
      {"tinyk_timer_expiry_normal", "tinyk", {"--mode", "normal", "--json", "timer expiry callback"}, 0},
      {"tinyk_watchdog_lockup_normal", "tinyk", {"--mode", "normal", "--json", "how does the watchdog detect a soft lockup"}, 0},
      // A code identifier: declaration, definition and a caller.
      {"tinyk_hrtimer_identifier_fast", "tinyk", {"--mode", "fast", "--json", "hrtimer_start_range_ns"}, 0},
      // Python: code windows against the README's configuration example.
      {"relay_retry_backoff_fast", "relay", {"--mode", "fast", "--json", "how do I configure the retry backoff"}, 0},
      {"relay_retry_backoff_normal", "relay", {"--mode", "normal", "--json", "how do I configure the retry backoff"}, 0},
      // Documents only.
      {"handbook_changelog_fast", "handbook", {"--mode", "fast", "--json", "what does the release checklist say about the changelog"}, 0},
      {"handbook_changelog_normal", "handbook", {"--mode", "normal", "--json", "what does the release checklist say about the changelog"}, 0},
      {"handbook_pool_exhausted_fast", "handbook", {"--mode", "fast", "--json", "what to do when the connection pool is exhausted"}, 0},
      // All trees at once: code and documents ranked together, paths one folder deeper.
      {"all_backoff_normal", "", {"--mode", "normal", "--json", "retries with exponential backoff"}, 0},
      {"all_connection_pool_identifier_fast", "", {"--mode", "fast", "--json", "ConnectionPool"}, 0},
      // The other page forms.
      {"tinyk_spin_irqsave_files_fast", "tinyk", {"--mode", "fast", "--format", "files", "spin lock irq save restore"}, 0},
      {"tinyk_timer_expiry_text_fast", "tinyk", {"--mode", "fast", "timer expiry callback"}, 0},
      // Nothing matches: exit 1, an empty JSON page, or no page and a note on stderr.
      {"tinyk_no_match_fast", "tinyk", {"--mode", "fast", "--json", "zebra xylophone quartz"}, 1},
      {"tinyk_no_match_normal", "tinyk", {"--mode", "normal", "--json", "zebra xylophone quartz"}, 1},
      {"tinyk_no_match_text_fast", "tinyk", {"--mode", "fast", "zebra xylophone quartz"}, 1, "No results found."},
  };
  return cases;
}

const fs::path& pages_dir() {
  static const fs::path dir = fs::path(KAVRI_FIXTURES_DIR) / "pages";
  return dir;
}

fs::path binary_under_test() {
  if (const char* chosen = std::getenv("KAVRI_PAGES_BINARY"); chosen != nullptr && *chosen != '\0') return chosen;
  return fs::path(KAVRI_BINARY_DIR) / "bin" / "kavri";
}

bool recording() {
  const char* v = std::getenv("KAVRI_RECORD_PAGES");
  return v != nullptr && std::string_view(v) == "1";
}

std::string replace_all(std::string text, const std::string& from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// "line N" and both lines of the first place the two texts differ, or "" when equal.
std::string first_difference(const std::string& expected, const std::string& actual) {
  if (expected == actual) return "";
  size_t line = 1, start = 0, at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) {
    if (expected[at] == '\n') {
      ++line;
      start = at + 1;
    }
    ++at;
  }
  auto line_of = [start](const std::string& text) {
    if (start >= text.size()) return std::string("<end of output>");
    const size_t end = text.find('\n', start);
    std::string l = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (l.size() > 300) l = l.substr(0, 300) + "...";
    return l;
  };
  return "first difference at line " + std::to_string(line) + " (byte " + std::to_string(at) + ", expected " +
         std::to_string(expected.size()) + " bytes, got " + std::to_string(actual.size()) + ")\n  expected: " +
         line_of(expected) + "\n  actual:   " + line_of(actual);
}

class PageReplay : public testing::TestWithParam<PageCase> {
 protected:
  static void SetUpTestSuite() {
    trees_ = new kavri::test_support::TempTree("kavri-pages");
    fs::copy(pages_dir() / "trees", trees_->root(), fs::copy_options::recursive);
  }
  static void TearDownTestSuite() {
    delete trees_;
    trees_ = nullptr;
  }
  void SetUp() override {
    if (!fs::exists(binary_under_test()))
      GTEST_SKIP() << "no kavri binary at " << binary_under_test() << "; build the `kavri` target first";
  }

  static kavri::test_support::TempTree* trees_;
};

kavri::test_support::TempTree* PageReplay::trees_ = nullptr;

TEST_P(PageReplay, PageIsByteIdenticalToTheRecordedOne) {
  const PageCase& c = GetParam();
  const kavri::test_support::TempTree home("kavri-pages-home");
  process::SpawnOptions spawn;
  spawn.argv = {binary_under_test().string(), "search"};
  spawn.argv.insert(spawn.argv.end(), c.args.begin(), c.args.end());
  const fs::path root = *c.tree == '\0' ? trees_->root() : trees_->root() / c.tree;
  spawn.argv.push_back(root.string());
  spawn.cwd = home.root();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_CACHE_HOME=") || entry.starts_with("NLTK_DATA=") ||
        entry.starts_with("KAVRI_"))
      continue;
    env.push_back(entry);
  }
  env.push_back("HOME=" + home.root().string());
  env.push_back("NLTK_DATA=" + (pages_dir() / "nltk").string());
  spawn.env = std::move(env);
  process::RunOptions options;
  options.input = std::string();
  options.deadline = process::Clock::now() + std::chrono::seconds(60);
  const process::RunResult r = process::run(spawn, options);
  ASSERT_FALSE(r.timed_out);

  EXPECT_EQ(r.exit_code.value_or(-1), c.exit_code) << r.stderr_data;
  if (*c.stderr_has != '\0') {
    EXPECT_NE(r.stderr_data.find(c.stderr_has), std::string::npos) << r.stderr_data;
  }

  const std::string page = replace_all(r.stdout_data, trees_->root().string(), "<TREES>");
  const fs::path expected_file = pages_dir() / "expected" / (std::string(c.name) + ".out");
  if (recording()) {
    kavri::test_support::write_file(expected_file.string(), page, 0644);
    return;
  }
  ASSERT_TRUE(fs::exists(expected_file)) << "no recorded page " << expected_file << "; record with KAVRI_RECORD_PAGES=1";
  const std::string expected = kavri::test_support::read_all(expected_file.string());
  const std::string difference = first_difference(expected, page);
  if (!difference.empty())
    ADD_FAILURE() << "the page of `kavri search " << testing::PrintToString(c.args) << "` over trees/"
                  << c.tree << " differs from " << expected_file.filename() << "\n" << difference;
}

INSTANTIATE_TEST_SUITE_P(Recorded, PageReplay, testing::ValuesIn(page_cases()),
                         [](const testing::TestParamInfo<PageCase>& info) { return std::string(info.param.name); });

}  // namespace
