// The typed file scan over real temporary trees, listed by the real rg.
#include "kavri/scan/scanner.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "kavri/scan/rg_status.h"
#include "kavri/rt/log.h"
#include "derived_store_fixture.h"
#include "test_files.h"

namespace kavri::scanner {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

class ScannerTest : public test_support::TempHomeTest {
 protected:
  ScannerTest() : TempHomeTest("kavri-scanner") {}

  std::string put(const std::string& rel, std::string_view body = "text\n") {
    write_file(tmp_ + "/" + rel, body);
    return tmp_ + "/" + rel;
  }
  // A sparse file of `size` bytes.
  void sized(const std::string& rel, std::uintmax_t size) { fs::resize_file(put(rel, ""), size); }

  static std::vector<std::string> paths(FileScan scan) {
    std::vector<std::string> out;
    while (auto info = scan.next()) out.push_back(info->path);
    return out;
  }
};

TEST_F(ScannerTest, ListsWhatSearchListsAsTypedSortedRecords) {
  const std::string root = tmp_ + "/proj";
  fs::create_directories(root + "/.git");
  put("proj/src/b.py", "print(1)\n");
  put("proj/A.md", "# a\n");
  put("proj/docs/guide.txt");
  put("proj/.notes/hidden.md");           // a dot directory is searchable, so it is listed
  put("proj/data.bin");                   // no file type
  put("proj/Makefile");                   // no file type
  put("proj/src/.gitignore", "gen.py\n");  // a nested ignore file, as ripgrep honours it
  put("proj/src/gen.py");
  put("proj/.kavriignore", "private/\n");
  put("proj/private/secret.md");
  put("proj/.env");                       // a local secret, behind the hidden-scan guards
  put("proj/.kavri/derived/docs/r.pdf/text.md");  // derived text is never a source
  put("proj/docs/r.pdf");

  std::vector<FileInfo> oversized;
  FileScan scan(root, config::Config{}, &oversized);
  std::vector<FileInfo> infos;
  while (auto info = scan.next()) infos.push_back(*info);

  std::vector<std::string> got;
  for (const auto& info : infos) got.push_back(info.path);
  EXPECT_EQ(got, (std::vector<std::string>{".notes/hidden.md", "A.md", "docs/guide.txt", "docs/r.pdf", "src/b.py"}));
  EXPECT_TRUE(oversized.empty());
  ASSERT_EQ(infos.size(), 5u);
  EXPECT_EQ(infos[1].file_type, "markdown");
  EXPECT_EQ(infos[3].file_type, "pdf");
  EXPECT_EQ(infos[4].file_type, "code");
  EXPECT_EQ(infos[4].size, 9);
  struct stat st{};
  ASSERT_EQ(::stat((root + "/src/b.py").c_str(), &st), 0);
  EXPECT_DOUBLE_EQ(infos[4].mtime, static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9);

  // The configured include patterns re-admit a built-in exclusion, as in search.
  put("proj/node_modules/pkg/index.js");
  EXPECT_EQ(paths(FileScan(root, config::Config{})).size(), 5u);
  config::Config include;
  include.general.include_patterns = {"node_modules/"};
  EXPECT_EQ(paths(FileScan(root, include)).back(), "src/b.py");
  EXPECT_EQ(paths(FileScan(root, include)).size(), 6u);

  // The root is taken with its links resolved; records stay relative to it.
  fs::create_directory_symlink(root, tmp_ + "/link");
  EXPECT_EQ(paths(FileScan(tmp_ + "/link/", config::Config{})), got);
}

TEST_F(ScannerTest, SizeLimitSparesSelfBudgetedFormats) {
  const std::uintmax_t mb20 = 20u * 1024 * 1024;
  sized("t/big.pdf", mb20);
  sized("t/BIG.PDF", mb20);
  sized("t/big.docx", mb20);
  sized("t/big.pptx", mb20);
  sized("t/big.xlsx", mb20);
  sized("t/big.txt", mb20);
  sized("t/edge.md", 10485760);
  sized("t/big.unknown", mb20);

  std::vector<FileInfo> oversized;
  config::Config config;
  ASSERT_EQ(config.index.max_file_size, 10485760);
  EXPECT_EQ(paths(FileScan(tmp_ + "/t", config, &oversized)),
            (std::vector<std::string>{"BIG.PDF", "big.docx", "big.pdf", "big.pptx", "edge.md"}));
  ASSERT_EQ(oversized.size(), 2u);
  EXPECT_EQ(oversized[0].path, "big.txt");
  EXPECT_EQ(oversized[1].path, "big.xlsx");
  EXPECT_EQ(oversized[0].size, static_cast<std::int64_t>(mb20));
  EXPECT_EQ(oversized[0].file_type, "text");
  // Without a list the oversized files are only skipped.
  EXPECT_EQ(paths(FileScan(tmp_ + "/t", config)).size(), 5u);

  struct Case {
    std::string path;
    std::int64_t size;
    bool expected;
  };
  const std::vector<Case> cases{
      {"a/x.Pdf", 11, false}, {"x.pdf.txt", 11, true}, {"x.txt", 10, false}, {".pdf", 11, true}, {"x", 11, true},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::exceeds_size_limit(c.path, c.size, 10), c.expected) << c.path;
}

TEST_F(ScannerTest, OpenClawSensitivePartsOfTheHomeAreLeftOut) {
  const std::string home = tmp_ + "/home";
  put("home/.openclaw/credentials/a.json", "{}");
  put("home/.openclaw/exec-approvals.json", "{}");
  put("home/.openclaw/agents/main/sessions/s1.jsonl", "{}\n");
  put("home/.openclaw/logs/run.txt");
  put("home/.openclaw/agents/main/notes.md");
  put("home/.openclaw/workspace/readme.md");
  put("home/.openclaw/workspace/exec-approvals.json", "{}");  // only the one directly in the state directory
  put("home/notes.md");

  EXPECT_EQ(paths(FileScan(home, config::Config{})),
            (std::vector<std::string>{".openclaw/agents/main/notes.md", ".openclaw/workspace/exec-approvals.json",
                                      ".openclaw/workspace/readme.md", "notes.md"}));
  // A root inside the state directory is tested too.
  EXPECT_EQ(paths(FileScan(home + "/.openclaw/agents", config::Config{})),
            std::vector<std::string>{"main/notes.md"});

  // The test judges the file's real place: a link elsewhere into the state
  // directory's credentials is sensitive, the state directory itself is not.
  fs::create_directory_symlink(home + "/.openclaw/credentials", tmp_ + "/creds");
  EXPECT_TRUE(detail::should_exclude_openclaw_sensitive(tmp_ + "/creds/a.json"));
  EXPECT_FALSE(detail::should_exclude_openclaw_sensitive(home + "/.openclaw"));
  EXPECT_FALSE(detail::should_exclude_openclaw_sensitive(home + "/.openclaw/agents/main/session/x.md"));
  EXPECT_TRUE(detail::should_exclude_openclaw_sensitive(home + "/.openclaw/media"));
  EXPECT_FALSE(detail::should_exclude_openclaw_sensitive(home + "/notes.md"));
}

TEST_F(ScannerTest, LazyListingAndFilesThatVanish) {
  put("t/a.md");
  put("t/b.md");
  put("t/c.md");

  // Nothing runs before the first file is asked for.
  FileScan scan(tmp_ + "/t", config::Config{});
  put("t/late.md");
  rt::log::CaptureSink logs;
  ASSERT_EQ(scan.next()->path, "a.md");
  fs::remove(tmp_ + "/t/b.md");
  EXPECT_EQ(scan.next()->path, "c.md");
  EXPECT_EQ(scan.next()->path, "late.md");
  EXPECT_EQ(scan.next(), std::nullopt);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].name, "kavri.scanner");
  EXPECT_EQ(logs.records()[0].message, "Cannot stat file: " + tmp_ + "/t/b.md");

  // A listing that fails surfaces on the first file, and the scan then ends.
  const std::string bin = tmp_ + "/bin";
  write_file(bin + "/rg", "#!/bin/sh\necho 'rg: regex parse error' >&2\nexit 2\n", 0700);
  ::setenv("PATH", bin.c_str(), 1);
  FileScan failing(tmp_ + "/t", config::Config{});
  EXPECT_THROW(failing.next(), rg_status::RipgrepExecutionError);
  EXPECT_EQ(failing.next(), std::nullopt);
}

}  // namespace
}  // namespace kavri::scanner
