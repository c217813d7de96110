// Group files prepared ahead on worker threads: every load gives what a load
// without the prefetch gives, in the loads' own order, whatever the workers did.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "derived_store_fixture.h"
#include "kavri/search/local_search/search/chunks.h"
#include "test_files.h"

namespace kavri::local_search::search::detail {
namespace {

using ::kavri::test_support::write_file;

struct Loaded {
  bool present = false;
  Lines lines;
  std::optional<std::string> lang;
  std::optional<semantic_window::DefinitionSpans> spans;
  bool operator==(const Loaded&) const = default;
};

class GroupFilesTest : public ::kavri::test_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    root_ = tmp_ + "/tree";
    std::string body;
    for (int i = 0; i < 40; ++i) body += "int f" + std::to_string(i) + "(int x)\n{\n\treturn x + " + std::to_string(i) + ";\n}\n\n";
    for (int i = 0; i < 12; ++i) {
      write_file(root_ + "/src/m" + std::to_string(i) + ".c", "/* m" + std::to_string(i) + " */\n" + body);
    }
    write_file(root_ + "/src/tool.py", "def main():\n    return 1\n");
    write_file(root_ + "/README.md", "# Title\n\nint f0 is described here\n");
    // A data URI: the load keeps the sanitized lines, however the file was read.
    write_file(root_ + "/docs/inline.md",
               "# Inline\n\n![logo](data:image/png;base64," + std::string(400, 'A') + ") and f1\nlast line\n");
    // A FIFO named like a source file: neither the workers nor the load may block on it.
    ASSERT_EQ(::mkfifo((root_ + "/src/pipe.c").c_str(), 0600), 0);
    paths_ = {"src/m0.c", "src/pipe.c", "src/m1.c", "src/tool.py", "README.md", "missing.c", "docs/inline.md"};
    for (int i = 2; i < 12; ++i) paths_.push_back("src/m" + std::to_string(i) + ".c");
  }

  std::vector<RgMatch> matches_of(const std::string& path) const {
    RgMatch match;
    match.path = path;
    match.line_number = 2;
    return {match};
  }

  // Loads every path in order, with or without the prefetch, into a fresh cache.
  std::vector<Loaded> load_all(bool prefetch, DropSink& drops) {
    FileCache cache;
    BuildContext ctx;
    ctx.file_cache = &cache;
    ctx.drop_sink = &drops;
    ctx.query_root = root_;
    ctx.query_abs = root_;
    if (prefetch) {
      start_group_file_prefetch(ctx, paths_);
      EXPECT_TRUE(ctx.prefetch);
    }
    std::vector<Loaded> out;
    for (const std::string& path : paths_) {
      const auto loaded = load_group_file(ctx, matches_of(path), path);
      Loaded row;
      if (loaded) {
        row.present = true;
        row.lines = loaded->entry->lines;
        row.lang = loaded->entry->semantic_file.lang;
        if (loaded->entry->semantic_file.definition_spans) row.spans = *loaded->entry->semantic_file.definition_spans;
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  std::string root_;
  std::vector<std::string> paths_;
};

TEST_F(GroupFilesTest, PreparedAheadLoadsEqualSerialLoadsAndRefusals) {
  DropSink serial_drops;
  const std::vector<Loaded> serial = load_all(false, serial_drops);
  ASSERT_EQ(serial.size(), paths_.size());
  EXPECT_TRUE(serial[0].present && serial[0].spans);
  EXPECT_EQ(serial[0].spans->definition_window(4), (semantic_window::Window{2, 5}));
  EXPECT_FALSE(serial[1].present);  // the FIFO
  EXPECT_FALSE(serial[5].present);  // the missing file
  ASSERT_TRUE(serial[6].present);    // the data URI, replaced by its placeholder
  ASSERT_EQ(serial[6].lines.size(), 4u);
  EXPECT_EQ(serial[6].lines[2].find("AAAA"), std::string::npos) << serial[6].lines[2];
  EXPECT_NE(serial[6].lines[2].find("and f1"), std::string::npos) << serial[6].lines[2];
  for (int round = 0; round < 5; ++round) {
    DropSink drops;
    EXPECT_EQ(load_all(true, drops), serial) << round;
    EXPECT_EQ(drops, serial_drops) << round;
  }
}

TEST_F(GroupFilesTest, FilesChangedOrGoneAfterTheirPreparationLoadAsTheLoadDecides) {
  // A file removed after the workers may have read it is refused by the load, and
  // the others still load.
  FileCache cache;
  DropSink drops;
  BuildContext ctx;
  ctx.file_cache = &cache;
  ctx.drop_sink = &drops;
  ctx.query_root = root_;
  ctx.query_abs = root_;
  start_group_file_prefetch(ctx, paths_);
  std::filesystem::remove(root_ + "/src/m1.c");
  EXPECT_FALSE(load_group_file(ctx, matches_of("src/m1.c"), "src/m1.c"));
  EXPECT_EQ(drops[std::string(DROP_UNRESOLVED_PATH)], 1);
  for (int i = 2; i < 12; ++i) {
    const std::string path = "src/m" + std::to_string(i) + ".c";
    const auto loaded = load_group_file(ctx, matches_of(path), path);
    ASSERT_TRUE(loaded) << path;
    EXPECT_EQ(loaded->entry->lines.front(), "/* m" + std::to_string(i) + " */");
    EXPECT_TRUE(loaded->entry->semantic_file.definition_spans) << path;
  }
  // A path loaded twice without a file cache is prepared once and then loaded as before.
  BuildContext uncached;
  uncached.query_root = root_;
  uncached.query_abs = root_;
  start_group_file_prefetch(uncached, {"src/m2.c", "src/m3.c"});
  for (int k = 0; k < 2; ++k) EXPECT_TRUE(load_group_file(uncached, matches_of("src/m2.c"), "src/m2.c")) << k;
}

}  // namespace
}  // namespace kavri::local_search::search::detail
