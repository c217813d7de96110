// Universe::enumerate over real trees listed by real rg: whole-root and scoped
// listings, the owner-join of derived text, the repository sets, the paths closed
// to ripgrep, and the refusals when the universe cannot be known.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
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
using test_support::write_file;
using Paths = std::vector<std::string>;
using PathSet = Universe::PathSet;

// Keeps the order in which the live entries are iterated, so comparing with a literal list checks
// order as well as content. Upper case sorts before lower case, as in notes/Note.MD before
// notes/note.markdown.
Paths keys(const Enumeration& e) {
  Paths out;
  for (const auto& [rel, meta] : e.live) out.push_back(rel);
  return out;
}

class UniverseEnumerate : public test_support::DerivedTreeTest {
 protected:
  UniverseEnumerate() : DerivedTreeTest("kavri-enumerate") {}
  void file(const std::string& rel, const std::string& bytes = "x\n") { write_file(p_ + "/" + rel, bytes); }
};

TEST_F(UniverseEnumerate, EmptyTreeIsAnAuthoritativeEmptyUniverse) {
  // The root's own .git is a marker but not a nested repository, and it adds no live file. The
  // root itself counts as a member directory under the empty name.
  fs::create_directories(p_ + "/.git");
  Universe u(p_);
  const Enumeration e = u.enumerate(WHOLE);
  EXPECT_TRUE(e.live.empty());
  EXPECT_TRUE(e.unreadable.empty());
  EXPECT_TRUE(u.nested()->empty());
  EXPECT_EQ(*u.member_dirs(), PathSet{""});
  EXPECT_EQ(*u.markers(), PathSet{".git"});
}

TEST_F(UniverseEnumerate, WholeRootJoinsFreshDerivedTextToListedOwners) {
  file("src/a.py");
  file("build.d/Makefile");
  file("ignored.log");
  file(".gitignore", "ignored.log\n");
  fs::create_directories(p_ + "/.git");
  file("elsewhere/b.py");
  fs::create_symlink(p_ + "/elsewhere", p_ + "/linked");  // ripgrep does not walk into it
  // A link to a file is not listed either; src/a.py appears only under its real path.
  fs::create_symlink(p_ + "/src/a.py", p_ + "/alias.py");
  document("docs/report.pdf");
  document("docs/orphan.pdf");
  // The orphan mark takes away the derived text only; the PDF stays listed as an ordinary file.
  write_file(conversion_cache::entry_for(p_ + "/docs/orphan.pdf")->orphaned(), "");
  document("docs/stale.pdf");
  // Editing the owner after its conversion makes the text stale, so docs/stale.pdf appears without
  // a derived entry.
  edit(p_ + "/docs/stale.pdf");
  described("notes/Note.MD");
  file("notes/note.markdown");
  // A nested linked worktree (its .git is a file) and a .git symlink.
  file("vendor/lib/x.c");
  file("vendor/lib/.git", "gitdir: /elsewhere\n");
  file("other/y.c");
  fs::create_symlink(p_ + "/.git", p_ + "/other/.git");

  Universe u(p_);
  const Enumeration e = u.enumerate(WHOLE);
  // Missing from the list are the ignored log, both links, and the derived texts of the orphaned
  // and the edited PDF. Derived entries stand beside their owners under .kavri/derived.
  EXPECT_EQ(keys(e), (Paths{".gitignore", ".kavri/derived/docs/report.pdf/text.md",
                            ".kavri/derived/notes/Note.MD/vision.md", "build.d/Makefile", "docs/orphan.pdf",
                            "docs/report.pdf", "docs/stale.pdf", "elsewhere/b.py", "notes/Note.MD",
                            "notes/note.markdown", "other/y.c", "src/a.py", "vendor/lib/x.c"}));
  const auto& text = e.live.at(".kavri/derived/docs/report.pdf/text.md");
  struct stat member {};
  ASSERT_EQ(::lstat(conversion_cache::entry_for(p_ + "/docs/report.pdf")->text().c_str(), &member), 0);
  // The inode is that of the text file on disk, so the entry carries the derived file's own
  // metadata and not its owner's.
  EXPECT_EQ(text.st_ino, member.st_ino);
  // Only the .git file with a gitdir line makes a nested repository here; the .git symlink under
  // other is recorded as a marker and nothing more.
  EXPECT_EQ(*u.nested(), PathSet{"vendor/lib"});
  EXPECT_EQ(*u.markers(), (PathSet{".git", "other/.git", "vendor/lib/.git"}));
  // Every directory on the way to a listed file is included: vendor holds no file itself but is
  // there as the parent of vendor/lib. The directories of derived text are not.
  EXPECT_EQ(*u.member_dirs(),
            (PathSet{"", "build.d", "docs", "elsewhere", "notes", "other", "src", "vendor", "vendor/lib"}));
}

TEST_F(UniverseEnumerate, ScopedListingsAreSlicesOfTheWholeRoot) {
  file("a.py");
  file("top.txt");
  file("src/a.py");
  file("src/b.py");
  file("src/c.py");
  file("src/deep/d.py");
  file("gone/e.py");
  document("docs/r.pdf");
  file("elsewhere/f.py");
  fs::create_symlink(p_ + "/elsewhere", p_ + "/linked");
  fs::create_directories(p_ + "/vendor/lib/.git");
  file("vendor/plain/.git", "not a directory\n");

  Universe u(p_);
  Scope members;
  // Besides four real members this asks for a file behind a symlinked directory and one in a
  // directory removed before the call. Neither is an error; they are just left out, as a
  // whole-root listing would leave them out.
  members.members = {"src/a.py", "src/b.py", ".kavri/derived/docs/r.pdf/text.md", "a.py", "linked/f.py", "gone/x.py"};
  members.markers = {"vendor/lib/.git", "vendor/plain/.git", "vendor/none/.git"};
  fs::remove_all(p_ + "/gone");
  Enumeration e = u.enumerate(members);
  EXPECT_EQ(keys(e), (Paths{".kavri/derived/docs/r.pdf/text.md", "a.py", "src/a.py", "src/b.py"}));
  // Requested markers are checked on disk: the .git directory counts, while a .git file without a
  // gitdir line and a missing path do not.
  EXPECT_EQ(u.markers()->count("vendor/lib/.git"), 1u);
  EXPECT_EQ(u.markers()->count("vendor/plain/.git"), 0u);
  EXPECT_EQ(u.markers()->count("vendor/none/.git"), 0u);

  Scope anchors;
  anchors.anchors = {Anchor{p_ + "/src", true}, Anchor{p_ + "/docs", false}};
  e = u.enumerate(anchors);
  // The anchor on src, with its flag true, leaves out src/deep/d.py. The one on docs brings in the
  // derived text along with its owner.
  EXPECT_EQ(keys(e), (Paths{".kavri/derived/docs/r.pdf/text.md", "docs/r.pdf", "src/a.py", "src/b.py", "src/c.py"}));
  // A scoped enumeration only widens what earlier ones learned.
  EXPECT_EQ(u.markers()->count("vendor/lib/.git"), 1u);

  // A requested derived member whose owner ripgrep no longer lists is no member.
  file(".ignore", "*.pdf\n");
  Scope derived;
  derived.members = {".kavri/derived/docs/r.pdf/text.md"};
  // The text file still exists and the first scoped call returned it, but the new ignore rule
  // hides its owner, and membership follows the owner.
  EXPECT_TRUE(u.enumerate(derived).live.empty());
}

TEST_F(UniverseEnumerate, PathsClosedToRipgrepAreRecordedNotFatal) {
  file("open.txt");
  file("secret/hidden.txt");
  ::chmod((p_ + "/secret").c_str(), 0);
  // Permission bits do not stop root, so the listing runs without privileges. The mode is restored
  // before the result is checked, so that the tree can be removed afterwards.
  const std::string got = test_support::run_unprivileged(tmp_, [&] {
    Universe u(p_);
    const Enumeration e = u.enumerate(WHOLE);
    std::string out;
    for (const auto& [rel, meta] : e.live) out += "live " + rel + "\n";
    for (const auto& rel : e.unreadable) out += "unreadable " + rel + "\n";
    return out;
  });
  ::chmod((p_ + "/secret").c_str(), 0700);
  // The closed directory is reported by its own name; the file inside it cannot be known, and the
  // rest of the tree is still listed.
  EXPECT_EQ(got, "live open.txt\nunreadable secret\n");
}

TEST_F(UniverseEnumerate, RefusesWhenTheUniverseCannotBeKnown) {
  file("a.txt");
  // The fixture puts PATH back when the test ends.
  const std::string bin = tmp_ + "/bin";
  fs::create_directories(bin);
  // An rg that replaces the root before it lists it.
  {
    // The script moves the root aside, puts an empty directory at the same path and then lists
    // that. Without the refusal the result would look like a valid empty tree. The real rg is
    // called by absolute path, because a search through PATH would find this script again.
    std::ofstream(bin + "/rg") << "#!/bin/sh\nmv '" << p_ << "' '" << p_ << ".old' && mkdir '" << p_
                               << "'\nexec /usr/bin/rg \"$@\"\n";
  }
  ::chmod((bin + "/rg").c_str(), 0755);
  ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  Universe u(p_);
  EXPECT_EQ(decline_message([&] { u.enumerate(WHOLE); }), "indexed root changed during enumeration");

  ::setenv("PATH", (tmp_ + "/nothing").c_str(), 1);
  // The same object is used again: with no rg to be found the call must refuse, not return an
  // empty listing.
  const std::string missing = decline_message([&] { u.enumerate(WHOLE); });
  EXPECT_EQ(missing, "the freshness check needs ripgrep to enumerate the tree (ripgrep (rg) not found. Install it: "
                     "brew install ripgrep / apt install ripgrep)");

  // PATH still leads to no rg, yet the complaint is about the root, so the root is inspected
  // before ripgrep is looked for.
  EXPECT_EQ(decline_message([&] { Universe(tmp_ + "/nowhere").enumerate(WHOLE); }).rfind("cannot inspect indexed root ", 0),
            0u);
}

}  // namespace
}  // namespace kavri::bm25_index::universe
