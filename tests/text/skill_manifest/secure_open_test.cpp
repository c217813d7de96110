/*
 * Checks opening and reading manifests by descriptor, so that a path swapped on disk is noticed.
 * The root is opened against a status taken earlier, the manifest is opened beneath that
 * descriptor, and reading then works on the file descriptor alone. The opened result keeps the
 * parent descriptor, the entry name and the status at open time, which the identity helpers
 * compare with a later status. Tests add links, swaps and appended bytes between these steps and
 * look at the errno raised.
 */
#include "kavri/text/skill_manifest/secure_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/rt/errors.h"
#include "text/skill_manifest/skill_files.h"

namespace sm = kavri::skill_manifest;
namespace fs = std::filesystem;
using kavri::rt::deadline::Deadline;

namespace {

// This follows links, so for a link it gives the status of the target. A failed call is recorded
// but does not stop the test, and the zeroed status is returned.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The errno of an OSError the call raised, or -1 when it raised nothing.
template <class F>
int errno_of(F&& f) {
  try {
    f();
  } catch (const kavri::rt::OSError& e) {
    return e.error_number();
  }
  return -1;
}

// This tells whether the number is in use, so it can mislead if a closed descriptor's number has
// been handed out again.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(SecureOpen, RelativePartsRefuseEscapes) {
  EXPECT_EQ(sm::relative_parts("a/./b//SKILL.md"), (std::vector<std::string>{"a", "b", "SKILL.md"}));
  EXPECT_TRUE(sm::relative_parts("").empty());
  EXPECT_TRUE(sm::relative_parts(".").empty());
  // A ".." part is refused rather than cancelled: "a/../SKILL.md" would end up inside the root and
  // still gives EPERM.
  for (const char* bad : {"../SKILL.md", "a/../SKILL.md", "/etc/SKILL.md"}) {
    EXPECT_EQ(errno_of([&] { sm::relative_parts(bad); }), EPERM) << bad;
  }
  // These flags cover the last path component, inheritance across exec, and a wait on a FIFO.
  // Because O_NOFOLLOW does not cover earlier components, directories on the way need the same
  // care.
  const int flags = sm::secure_open_flags(false);
  EXPECT_TRUE(flags & O_NOFOLLOW);
  EXPECT_TRUE(flags & O_CLOEXEC);
  EXPECT_TRUE(flags & O_NONBLOCK);
  EXPECT_TRUE(sm::secure_open_flags(true) & O_DIRECTORY);
}

TEST(SecureOpen, OpensBeneathTheRootWithoutFollowingLinks) {
  skill_files::SkillRoot root;
  root.write("SKILL.md", "top");
  root.write("team/review/SKILL.md", "nested");
  skill_files::SkillRoot elsewhere;
  elsewhere.write("team/SKILL.md", "outside");
  fs::create_symlink(elsewhere.root() + "/team", root.root() + "/linked");
  // This link points to a file within the same root, which shows that a link is refused for being
  // a link, not for where it leads.
  fs::create_symlink(root.root() + "/team/review/SKILL.md", root.root() + "/team/SKILL.md");

  auto root_fd = sm::open_root_fd(root.root(), stat_of(root.root()));
  {
    // The inner scope closes this manifest's descriptors before the root descriptor is tested,
    // which would expose a walk that closed the root along with them.
    auto top = sm::open_manifest_beneath(root_fd.get(), "SKILL.md");
    EXPECT_EQ(top.name, "SKILL.md");
    EXPECT_EQ(sm::read_manifest_fd(top.file_fd.get(), 100, Deadline::none()), "top");
    EXPECT_TRUE(sm::same_inode(top.opened, stat_of(root.root() + "/SKILL.md")));
  }
  EXPECT_TRUE(is_open(root_fd.get()));  // the duplicate closed, the root stays
  auto nested = sm::open_manifest_beneath(root_fd.get(), "team/review/SKILL.md");
  EXPECT_EQ(sm::read_manifest_fd(nested.file_fd.get(), 100, Deadline::none()), "nested");

  // The path "." leaves no parts after splitting, so there is no file name to open and the root
  // directory itself is what was asked for.
  EXPECT_EQ(errno_of([&] { sm::open_manifest_beneath(root_fd.get(), "."); }), EISDIR);
  // A linked directory and a linked manifest are refused, never followed.
  EXPECT_NE(errno_of([&] { sm::open_manifest_beneath(root_fd.get(), "linked/SKILL.md"); }), -1);
  // Any raised error will do, since the errno for a refused link depends on the open flags and the
  // platform.
  EXPECT_NE(errno_of([&] { sm::open_manifest_beneath(root_fd.get(), "team/SKILL.md"); }), -1);
  EXPECT_NE(errno_of([&] { sm::open_directory_beneath(root_fd.get(), "linked"); }), -1);
  EXPECT_EQ(errno_of([&] { sm::open_manifest_beneath(root_fd.get(), "../SKILL.md"); }), EPERM);
}

TEST(SecureOpen, RootIdentityIsProved) {
  skill_files::SkillRoot root;
  skill_files::SkillRoot other;
  // Both directories exist and open normally; the mismatch between the opened one and the expected
  // status is what gives ESTALE.
  EXPECT_EQ(errno_of([&] { sm::open_root_fd(root.root(), stat_of(other.root())); }), ESTALE);
  // The expected status below is that of the link's target, so the identity would match. The
  // refusal therefore has to come from the link itself.
  fs::create_symlink(root.root(), other.root() + "/link");
  // A root whose last component is a link fails with the system's own error.
  EXPECT_NE(errno_of([&] { sm::open_root_fd(other.root() + "/link", stat_of(root.root())); }), -1);
}

TEST(SecureOpen, SpecialFilesOpenWithoutBlockingForTheCallerToJudge) {
  skill_files::SkillRoot root;
  fs::create_directories(root.root() + "/fifo");
  ASSERT_EQ(::mkfifo((root.root() + "/fifo/SKILL.md").c_str(), 0600), 0);
  fs::create_directories(root.root() + "/dir/SKILL.md");
  auto root_fd = sm::open_root_fd(root.root(), stat_of(root.root()));
  // Opening succeeds without a writer and does not judge the file type. A caller has to look at
  // the saved mode before reading.
  const auto fifo = sm::open_manifest_beneath(root_fd.get(), "fifo/SKILL.md");
  EXPECT_TRUE(S_ISFIFO(fifo.opened.st_mode));
  const auto dir = sm::open_manifest_beneath(root_fd.get(), "dir/SKILL.md");
  EXPECT_TRUE(S_ISDIR(dir.opened.st_mode));
}

TEST(SecureOpen, ASwapIsSeenByTheIdentityChecks) {
  skill_files::SkillRoot root;
  const std::string path = root.write("s/SKILL.md", "---\nname: s\n---\n");
  // The replacement is written while the first file still exists, so the two must have different
  // inodes; a file made after a removal could get the old number back.
  const std::string replacement = root.write("s/next", "---\nname: other\n---\n");
  auto root_fd = sm::open_root_fd(root.root(), stat_of(root.root()));
  auto opened = sm::open_manifest_beneath(root_fd.get(), "s/SKILL.md");

  // Swapped between the open and the read: the entry is no longer the opened file.
  fs::rename(replacement, path);
  struct stat after {};
  // The lookup uses the held parent descriptor and the entry name, so it finds what the directory
  // contains now, whatever happened to the path above it.
  ASSERT_EQ(::fstatat(opened.parent_fd.get(), opened.name.c_str(), &after, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_FALSE(sm::same_inode(opened.opened, after));

  // Rewritten in place: the same inode, no longer the same snapshot.
  auto again = sm::open_manifest_beneath(root_fd.get(), "s/SKILL.md");
  // The temporary stream closes at the end of this statement, so the four bytes have reached the
  // file before its status is taken.
  std::ofstream(path, std::ios::app) << "more";
  struct stat grown {};
  ASSERT_EQ(::fstat(again.file_fd.get(), &grown), 0);
  EXPECT_TRUE(sm::same_inode(again.opened, grown));
  EXPECT_FALSE(sm::same_file_snapshot(again.opened, grown));
}

TEST(SecureOpen, AnEntrySwappedWhileOpeningIsRefused) {
  skill_files::SkillRoot root;
  root.write("s/SKILL.md", "a");
  const std::string a = root.root() + "/s/a", b = root.root() + "/s/b", target = root.root() + "/s/SKILL.md";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Turns alternate between "b" with one byte and "a" with two, and each is renamed over the
    // manifest, so the entry keeps changing inode while the main thread opens it.
    for (int i = 0; !stop; ++i) {
      const std::string& src = i % 2 ? a : b;
      std::ofstream(src) << std::string(static_cast<std::size_t>(1 + i % 2), 'x');
      ::rename(src.c_str(), target.c_str());
    }
  });
  auto root_fd = sm::open_root_fd(root.root(), stat_of(root.root()));
  int stale = 0;
  // Hitting the moment between lookup and open is a matter of chance, so the loop stops at the
  // first ESTALE and gives up after 20 seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (stale == 0 && std::chrono::steady_clock::now() < until) {
    try {
      auto opened = sm::open_manifest_beneath(root_fd.get(), "s/SKILL.md");
      // Whatever was opened is described by its own status.
      struct stat now {};
      ASSERT_EQ(::fstat(opened.file_fd.get(), &now), 0);
      EXPECT_TRUE(sm::same_inode(opened.opened, now));
    } catch (const kavri::rt::OSError& e) {
      if (e.error_number() == ESTALE) {
        ++stale;
        EXPECT_STREQ(e.strerror_text().c_str(), "manifest changed while opening");
      } else {
        // The one other error accepted is a name that was missing at that instant.
        EXPECT_EQ(e.error_number(), ENOENT);
      }
    }
  }
  // The flag has to be set before the join, or the swapper would never leave its loop.
  stop = true;
  swapper.join();
  EXPECT_GT(stale, 0);
}

TEST(SecureOpen, ReadsInBoundedChunksUnderADeadline) {
  skill_files::SkillRoot root;
  root.write("big/SKILL.md", std::string(200000, 'x'));
  root.write("small/SKILL.md", "0123456789");
  auto root_fd = sm::open_root_fd(root.root(), stat_of(root.root()));
  const Deadline past = Deadline::after(-1.0);

  auto big = sm::open_manifest_beneath(root_fd.get(), "big/SKILL.md");
  // A limit of zero needs no read, so the spent deadline is not noticed.
  EXPECT_EQ(sm::read_manifest_fd(big.file_fd.get(), 0, past), "");
  try {
    sm::read_manifest_fd(big.file_fd.get(), 10, past);
    ADD_FAILURE() << "read past the deadline";
  } catch (const kavri::rt::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "skill manifest scan deadline exceeded while reading");
  }
  // The same descriptor still delivers all 200000 bytes, so the timed-out call above had not
  // consumed any of them.
  EXPECT_EQ(sm::read_manifest_fd(big.file_fd.get(), 200000, Deadline::after(60)).size(), 200000u);
  auto small = sm::open_manifest_beneath(root_fd.get(), "small/SKILL.md");
  // A limit beyond the end of the file is no error; the read stops with what is there.
  EXPECT_EQ(sm::read_manifest_fd(small.file_fd.get(), 100, Deadline::none()), "0123456789");
  // A fresh open starts at the first byte again, since the descriptor above has been read to its
  // end.
  auto head = sm::open_manifest_beneath(root_fd.get(), "small/SKILL.md");
  EXPECT_EQ(sm::read_manifest_fd(head.file_fd.get(), 4, Deadline::none()), "0123");
}
