// Universe records and row paths over real trees: relative paths through
// symlinked ancestors, metadata that tells a vanished path from an unknowable one,
// reachability through real directories, and the freshness gate of derived
// sidecars over a real derived store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "derived_fixture.h"
#include "kavri/scan/bm25_index/universe.h"
#include "store_fixture.h"
#include "test_files.h"
#include "unprivileged.h"

namespace kavri::bm25_index::universe {
namespace {

namespace fs = std::filesystem;
using test_support::decline_message;

class UniverseRecords : public ::testing::Test {
 protected:
  // The indexed root sits one level below the temporary tree, so the tests can place siblings such
  // as outside, rootling and via beside it. Paths given to write() are relative to this root,
  // while tree_.path() and tree_.write() start one level higher.
  fs::path root() const { return tree_.root() / "root"; }
  std::string write(const std::string& rel, const std::string& bytes = "x\n") { return tree_.write("root/" + rel, bytes); }
  test_support::TempTree tree_{"kavri-records"};
};

TEST_F(UniverseRecords, RelativePathsResolveOrStayLexical) {
  write("a/file.txt");
  fs::create_directories(tree_.path("outside"));
  // Its name begins with the text "root", so a plain string prefix test would take it for
  // something inside the root. Both relative forms must answer nullopt for it.
  fs::create_directories(tree_.path("rootling"));
  fs::create_symlink(tree_.path("outside"), root() / "link");
  fs::create_symlink(tree_.root(), tree_.path("via"));  // a symlinked ancestor of the root

  EXPECT_EQ(universe::relative(root(), root()), ".");
  // Neither component exists yet, so the remainder is kept as text instead of being refused.
  EXPECT_EQ(universe::relative(root(), root() / "not" / "yet.txt"), "not/yet.txt");
  // Root and file are spelled differently here: via leads back to the tree, so via/root and root()
  // are one directory. The answer a/file.txt needs that link resolved, since the two strings share
  // no root prefix.
  EXPECT_EQ(universe::relative(tree_.root() / "via" / "root", root() / "a" / "file.txt"), "a/file.txt");
  // The text lies under the root, but link leads to outside, so the resolved path has left it.
  EXPECT_EQ(universe::relative(root(), root() / "link" / "x"), std::nullopt);
  EXPECT_EQ(universe::relative(root(), tree_.path("rootling")), std::nullopt);

  // The lexical form does not follow the link, so the link itself gets a row path although its
  // target lies outside the root. The next check folds a/../b to b purely as text.
  EXPECT_EQ(universe::lexical_relative(root(), root() / "link"), "link");
  EXPECT_EQ(universe::lexical_relative(root(), root() / "a" / ".." / "b"), "b");
  EXPECT_EQ(universe::lexical_relative(root(), root()), ".");
  EXPECT_EQ(universe::lexical_relative(root(), tree_.path("rootling")), std::nullopt);
}

TEST_F(UniverseRecords, StatTellsVanishedFromUnknowable) {
  const std::string file = write("f.txt");
  fs::create_symlink(file, root() / "ln");
  fs::create_symlink(root() / "gone", root() / "dangling");
  EXPECT_EQ(stat_or_missing(root() / "missing"), std::nullopt);
  EXPECT_EQ(stat_or_missing(root() / "f.txt" / "below"), std::nullopt);  // ENOTDIR
  // By default the link itself is described. Passing true follows it, which is why ln turns from a
  // link into a regular file, and why dangling is missing when followed but present when not.
  EXPECT_TRUE(S_ISLNK(stat_or_missing(root() / "ln")->st_mode));
  EXPECT_TRUE(S_ISREG(stat_or_missing(root() / "ln", true)->st_mode));
  EXPECT_EQ(stat_or_missing(root() / "dangling", true), std::nullopt);
  EXPECT_TRUE(S_ISLNK(stat_or_missing(root() / "dangling")->st_mode));

  // A directory that cannot be searched: the file's freshness is unknowable.
  write("locked/inner.txt");
  ::chmod((root() / "locked").c_str(), 0600);
  // Mode 0600 on locked lacks the search bit, so looking up inner.txt fails with EACCES (13) and
  // not ENOENT. That must raise instead of returning nullopt, or an existing file would pass for a
  // deleted one.
  const std::string inner = (root() / "locked" / "inner.txt").string();
  // The call runs in a forked child because root would ignore the mode. Only the returned string
  // comes back through the pipe, so the message is compared in the parent; a failed expectation
  // inside the body would be lost with the child.
  const std::string got = test_support::run_unprivileged(tree_.root(), [&] {
    return decline_message([&] { stat_or_missing(inner); });
  });
  EXPECT_EQ(got, "cannot inspect " + inner + ": [Errno 13] Permission denied: '" + inner + "'");
  ::chmod((root() / "locked").c_str(), 0700);
}

TEST_F(UniverseRecords, RootIdentityFollowsTheRootAndRefusesOtherKinds) {
  fs::create_directories(root());
  fs::create_symlink(root(), tree_.path("alias"));
  struct stat st {};
  ASSERT_EQ(::stat(root().c_str(), &st), 0);
  // stat() follows links, so the expected device and inode pair is that of the real directory.
  // Taking the identity from the link itself would give a different inode for the same root.
  EXPECT_EQ(root_identity(tree_.path("alias")),
            (std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino)));
  const std::string file = tree_.write("plain", "x");
  // An existing path of the wrong kind gets its own message without an errno, unlike the missing
  // path below.
  EXPECT_EQ(decline_message([&] { root_identity(file); }), "indexed root is not a directory: " + file);
  const std::string missing = tree_.path("missing");
  EXPECT_EQ(decline_message([&] { root_identity(missing); }),
            "cannot inspect indexed root " + missing + ": [Errno 2] No such file or directory: '" + missing + "'");
}

TEST_F(UniverseRecords, ReachabilityGoesThroughRealDirectoriesOnly) {
  write("real/a/b/c.txt");
  write("elsewhere/a.py");
  write("plain.txt");
  fs::create_symlink(root() / "elsewhere", root() / "src");

  // The memo is shared by the calls that follow and maps each relative directory prefix to whether
  // it is a real directory, so its contents build up from one check to the next.
  DirectoryMemo memo;
  // src links to a directory that does hold a.py, so an ordinary stat would find the file. The
  // walk refuses at src and records false for it.
  EXPECT_EQ(reachable_stat(root(), "src/a.py", &memo), std::nullopt);
  EXPECT_EQ(memo.at("src"), false);
  EXPECT_EQ(reachable_stat(root(), "gone/b/c.txt", &memo), std::nullopt);
  EXPECT_EQ(memo.count("gone/b"), 0u);  // the walk stopped at the first missing level
  ASSERT_TRUE(reachable_stat(root(), "real/a/b/c.txt", &memo));
  // Only the parent prefixes are recorded, the final component c.txt is not. The false entries for
  // src and gone come from the two earlier calls.
  EXPECT_EQ(memo, (DirectoryMemo{{"src", false}, {"gone", false}, {"real", true}, {"real/a", true}, {"real/a/b", true}}));
  // A cached verdict is trusted: no second lstat of the prefixes.
  memo["real/a"] = false;
  // The tree on disk is unchanged and real/a/b is still cached as true, so the altered entry for
  // real/a alone turns the answer.
  EXPECT_EQ(reachable_stat(root(), "real/a/b/c.txt", &memo), std::nullopt);
  // An empty relative path means the root itself, and the memo may be left out.
  EXPECT_TRUE(S_ISDIR(reachable_stat(root(), "")->st_mode));

  EXPECT_TRUE(is_real_directory(root(), ""));
  EXPECT_TRUE(is_real_directory(root(), "real/a"));
  EXPECT_FALSE(is_real_directory(root(), "src"));
  EXPECT_FALSE(is_real_directory(root(), "plain.txt"));
  EXPECT_FALSE(is_real_directory(root(), "src/sub"));
}

TEST(UniverseRowPathGrammar, DerivedPathsParentsAndKinds) {
  EXPECT_EQ(derived_row_path("docs/report.pdf", FileKind::CACHE_MD), ".kavri/derived/docs/report.pdf/text.md");
  EXPECT_EQ(derived_row_path("notes/note.md", FileKind::VISION_MD), ".kavri/derived/notes/note.md/vision.md");
  // Building a row path and taking its owner must be inverses: x/y/z.docx becomes
  // .kavri/derived/x/y/z.docx/text.md for CACHE_MD and comes back unchanged.
  for (const char* owner : {"docs/report.pdf", "a.md", "x/y/z.docx"}) {
    for (FileKind kind : {FileKind::CACHE_MD, FileKind::VISION_MD}) {
      EXPECT_EQ(derived_row_owner(derived_row_path(owner, kind)), owner);
    }
  }
  // MAIN stands for the file itself, which has no member name under .kavri/derived, so there is no
  // path to build.
  EXPECT_THROW(derived_row_path("a.txt", FileKind::MAIN), std::invalid_argument);
  EXPECT_EQ(parent("a/b/c"), "a/b");
  EXPECT_EQ(parent("top"), "");
  // For a member this is the directory of its owner, not of the member: the owner is
  // docs/report.pdf, hence docs. An ordinary path such as src/a.py gives its plain parent.
  EXPECT_EQ(member_parent(".kavri/derived/docs/report.pdf/text.md"), "docs");
  EXPECT_EQ(member_parent(".kavri/derived/report.pdf/text.md"), "");
  EXPECT_EQ(member_parent("src/a.py"), "src");
  EXPECT_EQ(sidecar_kind(".kavri/derived/notes/note.md/vision.md"), FileKind::VISION_MD);
  EXPECT_EQ(sidecar_kind(".kavri/derived/docs/report.pdf/text.md"), FileKind::CACHE_MD);
  EXPECT_EQ(sidecar_kind("docs/report.pdf"), FileKind::MAIN);
  // Array equality compares position by position, so this pins the order of the kinds too.
  EXPECT_EQ(ALL_FILE_KINDS, (std::array<FileKind, 3>{FileKind::MAIN, FileKind::CACHE_MD, FileKind::VISION_MD}));
}

class UniverseSidecars : public test_support::DerivedTreeTest {
 protected:
  UniverseSidecars() : DerivedTreeTest("kavri-sidecars") {}
};

TEST_F(UniverseSidecars, FreshMembersNameTheirOwnerAndStaleOnesNobody) {
  const std::string text = document("docs/report.pdf");
  const std::string vision = described("notes/note.md");
  // Converted text carries an empty contract, a vision sidecar the contract it was written under.
  // A default SidecarOwner is the answer for nobody.
  EXPECT_EQ(sidecar_owner(text, FileKind::CACHE_MD), (SidecarOwner{p_ + "/docs/report.pdf", ""}));
  EXPECT_EQ(sidecar_owner(vision, FileKind::VISION_MD),
            (SidecarOwner{p_ + "/notes/note.md", std::string(test_support::VISION_CONTRACT)}));
  EXPECT_EQ(sidecar_owner(p_ + "/docs/report.pdf", FileKind::CACHE_MD), SidecarOwner{});  // not a member

  // The member file is left untouched, so the gate has to compare it with the present state of its
  // source.
  edit(p_ + "/docs/report.pdf");
  EXPECT_EQ(sidecar_owner(text, FileKind::CACHE_MD), SidecarOwner{});
  fs::remove(p_ + "/notes/note.md");
  EXPECT_EQ(sidecar_owner(vision, FileKind::VISION_MD), SidecarOwner{});
  fs::create_directories(p_ + "/notes/note.md");  // the owner is now a directory
  EXPECT_EQ(sidecar_owner(vision, FileKind::VISION_MD), SidecarOwner{});

  // An owner replaced by a symlink to a file is not a regular file.
  const std::string other = document("docs/other.pdf");
  // The rename keeps size and modification time, so a check that followed the new link would still
  // find the file the text was made from.
  fs::rename(p_ + "/docs/other.pdf", p_ + "/docs/other.real");
  fs::create_symlink(p_ + "/docs/other.real", p_ + "/docs/other.pdf");
  EXPECT_EQ(sidecar_owner(other, FileKind::CACHE_MD), SidecarOwner{});
}

TEST_F(UniverseSidecars, MembersLiveInTheOwningStoreWhereverItIs) {
  const std::string vision = described("sub/note.md");
  const std::string text = document("sub/r.pdf");
  const fs::path root = p_ + "/sub";  // the store lies above the indexed root
  // The row path is relative to sub but the store belongs to p_, so the member really lies under
  // .kavri/derived/sub/note.md there.
  EXPECT_EQ(physical_path(root, ".kavri/derived/note.md/vision.md"), vision);
  EXPECT_EQ(physical_path(root, ".kavri/derived/r.pdf/text.md"), text);
  EXPECT_EQ(physical_path(root, "note.md"), p_ + "/sub/note.md");
  EXPECT_EQ(physical_path(tmp_ + "/bare", ".kavri/derived/x.pdf/text.md"), tmp_ + "/bare/.kavri/derived/x.pdf/text.md");

  ASSERT_TRUE(derived_member_stat(text));
  EXPECT_EQ(derived_member_stat(p_ + "/sub/r.pdf"), std::nullopt);  // no .kavri/derived pair
  // A copy of the member in a store that is not the owner's owning store.
  const std::string copy = p_ + "/sub/.kavri/derived/r.pdf/text.md";
  test_support::write_file(copy, "converted words\n");
  // The copy has a valid member shape and its owner exists, yet sub/r.pdf belongs to the store at
  // p_, so nobody is named.
  EXPECT_EQ(sidecar_owner(copy, FileKind::CACHE_MD), SidecarOwner{});
  // An entry directory that is a symlink is no way to a member.
  fs::rename(p_ + "/.kavri/derived/sub", p_ + "/.kavri/moved");
  // The member can still be opened through this link, so a plain stat of the path would succeed.
  fs::create_symlink(p_ + "/.kavri/moved", p_ + "/.kavri/derived/sub");
  EXPECT_EQ(derived_member_stat(text), std::nullopt);
  // This removes the link and leaves its target, so the second refusal comes from a missing
  // directory.
  fs::remove(p_ + "/.kavri/derived/sub");
  EXPECT_EQ(derived_member_stat(text), std::nullopt);
}

}  // namespace
}  // namespace kavri::bm25_index::universe
