/*
 * Tests an on-disk cache of definition spans by preparing the same lines twice, once without a
 * cache directory and once with one, and requiring equal results. The result does not show where
 * the spans came from, so the tests compare the inode of the entry before and after a call: the
 * same inode means the entry was kept, another means it was replaced. Between calls the lines are
 * changed, or the entry is damaged, linked elsewhere or blocked, and the spans must stay right.
 * The last test leaves the cache aside and checks the byte form of the spans directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "kavri/rank/semantic_window/semantic_window.h"
#include "kavri/rt/fsio.h"
#include "test_paths.h"

namespace kavri::semantic_window {
namespace {

namespace fs = std::filesystem;

// Splits at newlines only, so a carriage return stays in its line and a final newline adds no
// empty line. A file that cannot be opened gives no lines, so callers have to check for that.
Lines lines_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Lines lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Removes the old file first, so that a link in its place is not written through. The stream is a
// temporary that closes at the end of its statement, so the content is complete before the mode is
// set. Setting the mode by hand keeps the umask out of the result.
void write_bytes(const fs::path& path, const std::string& bytes, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::remove(path);
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, mode);
}

// Gives 0 when nothing is there, so two missing files compare equal: check that the entry exists
// before relying on equality.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class SpanCacheTest : public ::testing::Test {
 protected:
  // Neither level exists when a test starts, so the cache has to create both.
  fs::path dir() const { return fs::path(tmp_.path()) / "cache" / "spans"; }

  // Prepares through the cache and expects exactly the spans of a fresh parse.
  void expect_fresh(const Lines& lines, const std::string& path) {
    const SemanticFile fresh = prepare_semantic_file(lines, path);
    const SemanticFile cached = prepare_semantic_file(lines, path, dir());
    // A failed ASSERT leaves this helper only and the calling test goes on; it is here to keep the
    // dereferences below away from an empty optional.
    ASSERT_TRUE(fresh.definition_spans) << path;
    ASSERT_TRUE(cached.definition_spans) << path;
    EXPECT_EQ(*cached.definition_spans, *fresh.definition_spans) << path;
    EXPECT_EQ(cached.ast_defs, fresh.ast_defs) << path;
  }

  fs::path entry(const std::string& path, const std::string& language) const {
    return detail::span_cache_entry_path(dir(), path, language);
  }

  rt::fsio::TemporaryDirectory tmp_{"kavri-span-cache-"};
};

// The order matters: the test of unsound entries takes the C file by its index, 1.
const std::vector<std::pair<std::string, std::string>>& real_files() {
  static const std::vector<std::pair<std::string, std::string>> files = {
      {KAVRI_SOURCE_DIR "/src/kavri/rank/semantic_window/spans.cpp", "cpp"},
      {KAVRI_FIXTURES_DIR "/pages/trees/tinyk/kernel/sched/core.c", "c"},
      {KAVRI_FIXTURES_DIR "/pages/trees/relay/relay/pool.py", "python"},
  };
  return files;
}

// The first search writes each entry, the second takes it as it is (the entry is
// not rewritten), and both give the spans of a fresh parse.
TEST_F(SpanCacheTest, CachedSpansEqualFreshSpans) {
  std::vector<std::tuple<std::string, std::string, Lines>> cases;
  for (const auto& [path, language] : real_files()) cases.emplace_back(path, language, lines_of_file(path));
  cases.emplace_back("/src/app.js", "javascript",
                     Lines{"function outer() {", "  items.forEach(function (x) {", "    use(x);", "  });", "}",
                           "export class A {", "  m() { return 2; }", "}"});
  cases.emplace_back("/src/main.go", "go",
                     Lines{"package main", "", "type S struct {", "\tA int", "}", "func (s *S) M() int {",
                           "\treturn s.A", "}"});
  cases.emplace_back("/src/lib.rs", "rust",
                     Lines{"struct P { x: i32 }", "impl P {", "    fn new() -> Self {", "        P { x: 0 }", "    }",
                           "}", "enum E { A, B }"});
  for (const auto& [path, language, lines] : cases) {
    // Catches a path that could not be read, since two parses of no lines would agree.
    ASSERT_GT(lines.size(), 5u) << path;
    expect_fresh(lines, path);
    const fs::path written = entry(path, language);
    ASSERT_TRUE(fs::is_regular_file(written)) << path;
    EXPECT_EQ(fs::status(written).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Taken once the first call has written the entry; the second call must leave this inode in
    // place.
    const ino_t first = inode_of(written);
    expect_fresh(lines, path);
    EXPECT_EQ(inode_of(written), first) << path << ": a sound entry was rewritten";
  }
  EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Any change of the lines, whether or not the size changes, is parsed again and
// replaces the entry; the replaced entry then serves the new lines.
TEST_F(SpanCacheTest, ChangedLinesAreParsedAgain) {
  // The cases share this path and so one entry. The file need not exist, because the lines are
  // passed in.
  const std::string path = "/src/core.c";
  const Lines base = {"static int f(int x)", "{", "\treturn x;", "}", "", "int g(void)", "{", "\treturn 1;", "}"};
  struct Case {
    const char* name;
    Lines lines;
  };
  Lines same_size = base;
  same_size[3] = "x";  // "}" -> "x": same bytes, f no longer ends there
  Lines grown = base;
  grown.insert(grown.begin(), "int h(void) { return 2; }");
  Lines split = base;  // the same text, cut into lines elsewhere
  split[0] = "static int";
  split.insert(split.begin() + 1, "f(int x)");
  split.erase(split.begin() + 2);
  const std::vector<Case> cases = {{"same size", same_size}, {"grown", grown}, {"resplit", split}};
  for (const Case& c : cases) {
    // Puts the base entry back, because the case before left its own lines there.
    expect_fresh(base, path);
    const ino_t before = inode_of(entry(path, "c"));
    expect_fresh(c.lines, path);
    const ino_t after = inode_of(entry(path, "c"));
    EXPECT_NE(after, before) << c.name << ": the entry was not replaced";
    expect_fresh(c.lines, path);
    EXPECT_EQ(inode_of(entry(path, "c")), after) << c.name;
  }
}

// A damaged, older, foreign or loosely owned entry is never trusted: the file is
// parsed and the entry replaced by a sound one.
TEST_F(SpanCacheTest, UnsoundEntriesAreIgnoredAndRewritten) {
  const auto& [path, language] = real_files()[1];
  const Lines lines = lines_of_file(path);
  // Also a C file, so its entry differs by path and content but not by language.
  const std::string other = KAVRI_FIXTURES_DIR "/pages/trees/tinyk/kernel/locking/mutex.c";
  expect_fresh(lines_of_file(other), other);
  const std::string foreign = read_bytes(entry(other, language));
  expect_fresh(lines, path);
  const fs::path target = entry(path, language);
  const std::string sound = read_bytes(target);
  // Keeps the offsets used below, such as 8 and size - 20, inside the entry.
  ASSERT_GT(sound.size(), 64u);
  // XOR with a nonzero mask changes the byte whatever it held, for example 0x00 to 0x5a, so a
  // flipped copy can never equal the sound entry.
  const auto flipped = [&](std::size_t at) {
    std::string bytes = sound;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
    return bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
    fs::perms mode = fs::perms::owner_read | fs::perms::owner_write;
  };
  // The last case keeps the sound bytes and differs only in its mode, so nothing but the
  // permissions can give it away.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"truncated", sound.substr(0, sound.size() / 2)},
      {"one byte short", sound.substr(0, sound.size() - 1)},
      {"trailing byte", sound + "x"},
      {"wrong version", flipped(8)},
      {"flipped record byte", flipped(sound.size() - 20)},
      {"flipped checksum", flipped(sound.size() - 1)},
      {"another file's entry", foreign},
      {"garbage", std::string(4096, '\xff')},
      {"writable by others", sound, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write},
  };
  for (const Case& c : cases) {
    write_bytes(target, c.bytes, c.mode);
    const ino_t planted = inode_of(target);
    expect_fresh(lines, path);
    // Where sound bytes were planted, the content check below would pass without a rewrite, so
    // only the new inode shows it.
    EXPECT_NE(inode_of(target), planted) << c.name << ": not rewritten";
    EXPECT_EQ(read_bytes(target), sound) << c.name;
  }
  // A symbolic link in the entry's place is not followed.
  fs::remove(target);
  fs::create_symlink(entry(other, language), target);
  expect_fresh(lines, path);
  // is_symlink looks at the link itself while read_bytes follows it, so both checks are needed:
  // the link has to be gone, and the file in its place has to be the entry of this path.
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_bytes(target), sound);
}

// A cache that cannot be written costs only the parse.
TEST_F(SpanCacheTest, UnwritableCacheStillGivesFreshSpans) {
  // A regular file where a directory is needed stops the cache even for root, whom permission bits
  // would not stop.
  const fs::path blocker = fs::path(tmp_.path()) / "cache";
  write_bytes(blocker, "not a directory");
  for (const auto& [path, language] : real_files()) {
    expect_fresh(lines_of_file(path), path);
    expect_fresh(lines_of_file(path), path);
  }
  // The cache must not clear the file out of its way to make room.
  EXPECT_TRUE(fs::is_regular_file(blocker));
}

TEST(DefinitionSpansBytesTest, RecordsRoundTripAndUnsoundRecordsAreRefused) {
  const Lines lines = lines_of_file(KAVRI_SOURCE_DIR "/src/kavri/rank/semantic_window/spans.cpp");
  const SemanticFile file = prepare_semantic_file(lines, "spans.cpp");
  ASSERT_TRUE(file.definition_spans);
  const std::string bytes = file.definition_spans->to_bytes();
  const auto back = DefinitionSpans::from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *file.definition_spans);
  EXPECT_EQ(DefinitionSpans::from_bytes(DefinitionSpans().to_bytes()), DefinitionSpans());
  std::string pool_overrun = bytes;
  // Overwrites byte 27 and keeps the length, so the size alone cannot show the damage.
  pool_overrun[12 + 12 + 3] = '\x7f';  // the first run's ancestors start far past the pool
  // The explicit length 4 is needed because the literal holds zero bytes, and a plain string would
  // end at the first of them.
  for (const std::string& bad : {bytes.substr(0, bytes.size() - 4), bytes + "1234", std::string("\x01\0\0\0", 4),
                                 pool_overrun}) {
    EXPECT_FALSE(DefinitionSpans::from_bytes(bad));
  }
}

}  // namespace
}  // namespace kavri::semantic_window
