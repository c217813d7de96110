/*
 * Exercises installing and removing the marked kavri block in a Markdown file, judged by the exact
 * bytes left on disk and the exact message returned or thrown. The fixture writes a routing block
 * into a private checkout and makes a project directory that serves as the working directory of
 * each call. Most tests follow one path: write the old bytes, make the dry run where there is one,
 * make the real call, then read the file back. The dry run has to come first, because the real
 * call changes the state it reports on.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "config/skill/skill_fixture.h"
#include "kavri/config/skill/skill.h"
#include "kavri/rt/errors.h"
#include "test_files.h"

namespace kavri::skill {
namespace {

namespace fs = std::filesystem;
using test_support::read_all;
using testing::BundleFixture;

class MemoryBlock : public BundleFixture {
 protected:
  void SetUp() override {
    BundleFixture::SetUp();
    // This text and BLOCK below must change together, since BLOCK spells out the rendered form
    // between its two markers.
    checkout("kavri-agents-md", "AGENTS.md", "# kavri routing\n\nUse kavri.\n");
    fs::create_directories(tree.path("proj"));
  }
  std::string dir() const { return tree.path("proj"); }
  std::string file(const std::string& name = "AGENTS.md") const { return dir() + "/" + name; }
  // The format is fixed to "agents-md", the one BLOCK is written in. Failures leave as exceptions,
  // so a refusal has to go through value_error to be compared.
  std::string install(const std::string& name = "AGENTS.md", bool dry_run = false) const {
    return install_md_section(name, "agents-md", {.cwd = dir(), .dry_run = dry_run});
  }
  std::string uninstall(const std::string& name = "AGENTS.md", bool dry_run = false) const {
    return uninstall_md_section(name, {.cwd = dir(), .dry_run = dry_run});
  }
  // Turns a refusal into a comparable string. A call that wrongly succeeds yields "<no error>",
  // which matches no expected message, and an exception of another type escapes and fails the
  // test.
  template <class F>
  std::string value_error(F&& f) const {
    try {
      f();
    } catch (const rt::ValueError& e) {
      return e.what();
    }
    return "<no error>";
  }
};

// The block as the routing block above renders in "agents-md".
const std::string BLOCK =
    "<!-- kavri:memory-md:start -->\n# kavri routing\n\nUse kavri.\n\n<!-- kavri:memory-md:end -->";

TEST_F(MemoryBlock, CreatesAnAbsentFileAndItsDirectories) {
  EXPECT_EQ(install("sub/dir/AGENTS.md", true), "Would create " + file("sub/dir/AGENTS.md") + " with kavri memory-md block");
  // The parent directories count as writes too, so a dry run must not leave even "sub" behind.
  EXPECT_FALSE(fs::exists(dir() + "/sub"));
  EXPECT_EQ(install("sub/dir/AGENTS.md"), "Created " + file("sub/dir/AGENTS.md") + " with kavri memory-md block");
  EXPECT_EQ(read_all(file("sub/dir/AGENTS.md")), BLOCK + "\n");
}

// A blank line must separate old text from the block, and only the missing newlines are added:
// "abc" gets two, "abc\n" one, "abc\n\n" none. The block ends with a newline only if the old text
// did or was empty. Added newlines follow the file's style, while those inside the block stay LF
// even in a CR LF file.
TEST_F(MemoryBlock, AppendsKeepingTheFilesNewlinesAndMark) {
  const std::string bom = "\xEF\xBB\xBF";
  // (old bytes, new bytes)
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", BLOCK + "\n"},
      {bom, bom + BLOCK + "\n"},
      {"abc", "abc\n\n" + BLOCK},
      {"abc\n", "abc\n\n" + BLOCK + "\n"},
      {"abc\n\n", "abc\n\n" + BLOCK + "\n"},
      {"abc\n\n\n", "abc\n\n\n" + BLOCK + "\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n\r\n" + BLOCK + "\r\n"},
      // CR LF somewhere but a bare LF at the end: CR LF style, no trailing newline.
      {"a\r\nb\n", "a\r\nb\n\r\n\r\n" + BLOCK},
      {bom + "caf\xC3\xA9\n", bom + "caf\xC3\xA9\n\n" + BLOCK + "\n"},
  };
  for (const auto& [old_bytes, new_bytes] : cases) {
    // Rewriting the file drops the block of the previous case; otherwise install would refresh
    // that block instead of appending.
    test_support::write_file(file(), old_bytes);
    SCOPED_TRACE(old_bytes);
    EXPECT_EQ(install(), "Updated " + file() + " with kavri memory-md block");
    EXPECT_EQ(read_all(file()), new_bytes);
  }
}

TEST_F(MemoryBlock, RefreshReplacesOnlyTheBlockAndASecondRunIsANoOp) {
  // The markers share their lines with other text and the newlines are mixed, so a refresh that
  // worked on whole lines or normalised newlines would damage the surroundings.
  const std::string before = "\xEF\xBB\xBFintro\r\nx <!-- kavri:memory-md:start -->\nold\r\nstuff";
  const std::string after = "<!-- kavri:memory-md:end --> tail\r\nmore\r\n";
  // Mode 0640 differs from the usual 0644 of a new file, so a rewrite that lost the mode shows up
  // in the stat below.
  test_support::write_file(file(), before + after, 0640);
  EXPECT_EQ(install("AGENTS.md", true), "Would update " + file() + " with kavri memory-md block");
  EXPECT_EQ(read_all(file()), before + after);

  EXPECT_EQ(install(), "Updated " + file() + " with kavri memory-md block");
  const std::string expected = "\xEF\xBB\xBFintro\r\nx " + BLOCK + " tail\r\nmore\r\n";
  EXPECT_EQ(read_all(file()), expected);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  EXPECT_EQ(install(), "Updated " + file() + " with kavri memory-md block");
  struct stat again {};
  ASSERT_EQ(::stat(file().c_str(), &again), 0);
  // The message still says "Updated", so the inode is what tells the runs apart: replacing the
  // file through a rename would normally give it a new one.
  EXPECT_EQ(again.st_ino, st.st_ino);
  EXPECT_EQ(read_all(file()), expected);
}

TEST_F(MemoryBlock, RefusesDamagedBlocksWithoutWriting) {
  // Positions in the messages count characters after any byte-order mark, not bytes. In the second
  // case the two-byte letter counts as one, so the end marker is at 1, and its 28 characters plus
  // "x" put the begin marker at 30. A missing marker is reported as -1.
  const std::string begin(MARK_BEGIN), end(MARK_END);
  // (bytes, install message, uninstall message or result)
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {begin + "a" + begin + "b" + end + "\n",
       file() + " contains multiple kavri memory-md markers; refusing to heal (begin=2, end=1)", ""},
      {"\xC3\xA9" + end + "x" + begin,
       file() + " has a corrupted kavri memory-md section (begin_pos=30, end_pos=1)",
       file() + " has a corrupted kavri memory-md section (begin_pos=30, end_pos=1)"},
      {"\xEF\xBB\xBF" "ab" + begin + "\n",
       file() + " has a corrupted kavri memory-md section (begin_pos=2, end_pos=-1)",
       file() + " has a corrupted kavri memory-md section (begin_pos=2, end_pos=-1)"},
  };
  for (const auto& [bytes, install_message, uninstall_message] : cases) {
    test_support::write_file(file(), bytes);
    for (const bool dry_run : {true, false}) {
      EXPECT_EQ(value_error([&] { install("AGENTS.md", dry_run); }), install_message);
      // An empty message marks the case uninstall accepts; it is run on its own after the loop.
      if (!uninstall_message.empty()) {
        EXPECT_EQ(value_error([&] { uninstall("AGENTS.md", dry_run); }), uninstall_message);
      }
    }
    EXPECT_EQ(read_all(file()), bytes);
  }
  // Uninstall takes the span from the first begin marker to the first end marker.
  test_support::write_file(file(), "A\n\n" + begin + "a" + begin + "b" + end + "\n");
  EXPECT_EQ(uninstall(), "Removed kavri memory-md block from " + file());
  EXPECT_EQ(read_all(file()), "A\n");

  test_support::write_file(file(), "bad \xFF\n");
  // The byte FF cannot occur in UTF-8. Install throws on it, while uninstall reports that there is
  // nothing to remove.
  EXPECT_EQ(value_error([&] { install(); }), file() + " is not a UTF-8 text file; skipping memory-md step");
  EXPECT_EQ(uninstall(), "Nothing to remove (" + file() + " is not UTF-8)");
  EXPECT_EQ(read_all(file()), "bad \xFF\n");
  // An unknown format fails before the file is looked at, in a dry run too.
  EXPECT_THROW(install_md_section("NEW.md", "xml", {.cwd = dir(), .dry_run = true}), rt::ValueError);
}

// Removal takes the newlines that set the block apart and leaves one blank line between text on
// both sides, adding a final newline to "B" if it had none. Text before a block that ended without
// a newline gets none back. Only newlines or a byte-order mark around the block count as nothing
// left, so the file is deleted; a single space is content and keeps it.
TEST_F(MemoryBlock, UninstallGivesBackTheTextAroundTheBlock) {
  const std::string bom = "\xEF\xBB\xBF";
  // (bytes, bytes after, or "" when the file goes)
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"intro\n\n" + BLOCK + "\n", "intro\n"},
      {"A\n\n" + BLOCK + "\n\nB\n", "A\n\nB\n"},
      {"A\n\n" + BLOCK + "\n\nB", "A\n\nB\n"},
      {"abc\n\n" + BLOCK, "abc"},
      {"A\r\n\r\n" + BLOCK + "\r\n\r\nB\r\n", "A\r\n\r\nB\r\n"},
      {bom + "A\n\n" + BLOCK + "\n", bom + "A\n"},
      {" " + BLOCK, " "},
      {"\n\r\n" + BLOCK + "\n\n", ""},
      {bom + BLOCK + "\n", ""},
  };
  for (const auto& [bytes, expected] : cases) {
    test_support::write_file(file(), bytes);
    SCOPED_TRACE(bytes);
    if (expected.empty()) {
      EXPECT_EQ(uninstall("AGENTS.md", true), "Would delete " + file() + " (only contained kavri block)");
      EXPECT_TRUE(fs::exists(file()));
      EXPECT_EQ(uninstall(), "Deleted " + file() + " (only contained kavri block)");
      EXPECT_FALSE(fs::exists(file()));
    } else {
      EXPECT_EQ(uninstall("AGENTS.md", true), "Would remove kavri memory-md block from " + file());
      EXPECT_EQ(read_all(file()), bytes);
      EXPECT_EQ(uninstall(), "Removed kavri memory-md block from " + file());
      EXPECT_EQ(read_all(file()), expected);
    }
  }
  EXPECT_EQ(uninstall("GONE.md"), "Nothing to remove (not found: " + file("GONE.md") + ")");
  test_support::write_file(file(), "no block\n");
  EXPECT_EQ(uninstall(), "Nothing to remove (no kavri memory-md block in " + file() + ")");
}

TEST_F(MemoryBlock, InstallThenUninstallRoundTrips) {
  // Each text ends in at most one newline. "abc\n" and "abc\n\n" install to the same bytes, so
  // uninstall could give back only one of them.
  for (const std::string original : {"abc", "abc\n", "a\r\nb\r\n"}) {
    test_support::write_file(file(), original);
    install();
    uninstall();
    EXPECT_EQ(read_all(file()), original);
  }
}

TEST_F(MemoryBlock, ALinkedFileIsEditedOnlyWhenItStaysInsideTheDirectory) {
  // A link to a file beside it: the target is edited, the link stays a link.
  test_support::write_file(file("real.md"), "notes\n");
  fs::create_symlink("real.md", file("CLAUDE.md"));
  // Messages name the link as the caller gave it, not the file it resolves to.
  EXPECT_EQ(install("CLAUDE.md"), "Updated " + file("CLAUDE.md") + " with kavri memory-md block");
  EXPECT_TRUE(fs::is_symlink(file("CLAUDE.md")));
  EXPECT_EQ(read_all(file("real.md")), "notes\n\n" + BLOCK + "\n");
  EXPECT_EQ(uninstall("CLAUDE.md"), "Removed kavri memory-md block from " + file("CLAUDE.md"));
  EXPECT_EQ(read_all(file("real.md")), "notes\n");

  // A link that leads out of the directory (the file itself or a directory on the
  // way) is refused, and the outside file keeps its bytes.
  const std::string outside = tree.write("elsewhere/AGENTS.md", "outside\n");
  fs::create_symlink(outside, file("AGENTS.md"));
  fs::create_symlink(tree.path("elsewhere"), dir() + "/linked");
  for (const std::string name : {"AGENTS.md", "linked/AGENTS.md"}) {
    const std::string refusal = file(name) + " is a symbolic link that leads out of " + dir() + "; refusing to write it";
    EXPECT_EQ(value_error([&] { install(name); }), refusal);
    // The refusal holds in a dry run too, so a dry run does not promise an update that the real
    // run would reject.
    EXPECT_EQ(value_error([&] { install(name, true); }), refusal);
    EXPECT_EQ(value_error([&] { uninstall(name); }), refusal);
  }
  EXPECT_EQ(read_all(outside), "outside\n");
}

}  // namespace
}  // namespace kavri::skill
