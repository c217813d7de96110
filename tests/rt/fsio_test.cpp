/*
 * Checks file helpers against a real temporary directory: atomic writes, reads, line appends,
 * opening without following links, directory creation, file locks, memory files and temporary
 * directories. Failures are provoked through the system itself, with permissions, a file size
 * limit or a rename that cannot work, and the directory listing then shows whether a temporary was
 * left. Locks are tried within one process, between threads and against another program. The last
 * test forks a child to see that its exit path removes a directory whose owner never unwinds.
 */
#include "kavri/rt/fsio.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kavri/rt/errors.h"
#include "kavri/rt/interrupt.h"
#include "kavri/rt/process.h"
#include "kavri/rt/workers.h"

namespace kavri::rt::fsio {
namespace {
namespace fs = std::filesystem;
namespace workers = kavri::rt::workers;

class FsioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavri-fsio-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Deleting an entry needs write and search permission on its directory, and a test that stops
  // early can leave one at 0555. The owner bits are therefore put back before the removal. The
  // error_code forms keep a cleanup problem from throwing out of the fixture.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto& e : fs::recursive_directory_iterator(dir_, ec)) {
      if (e.is_directory(ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(dir_, ec);
  }

  // Names come in whatever order the file system gives; the callers expect one name or none, so
  // they need no sorting. Hidden files are listed too, which is how a leftover temporary would
  // show.
  std::vector<std::string> entries(const fs::path& d) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    return names;
  }

  // lstat reports on a link itself, not on its target. Only the permission bits are kept, and st
  // starts zeroed, so a failed call is recorded and returns 0.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(FsioTest, AtomicWriteReplacesContentOwnerOnlyAndLeavesNoTemporary) {
  const fs::path target = dir_ / "state.json";
  atomic_write(target, "first");
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);

  // Replacing keeps the inode of the old file alive for a reader that has it open,
  // which is what an atomic rename (as opposed to an in-place rewrite) guarantees.
  UniqueFd old_reader(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(old_reader);
  std::string big(300000, 'x');
  big[12345] = '\0';
  AtomicWriteOptions group_readable;
  group_readable.mode = 0640;
  group_readable.fsync_directory = true;
  atomic_write(target, big, group_readable);
  EXPECT_EQ(read_file(target), big);
  EXPECT_EQ(mode_of(target), 0640u);
  char buf[16] = {};
  // The open descriptor still leads to the five old bytes. After a rewrite in place, the read
  // would have filled the buffer with 16 bytes of the new content.
  EXPECT_EQ(::read(old_reader.get(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "first");

  EXPECT_EQ(entries(dir_), std::vector<std::string>{"state.json"});
}

TEST_F(FsioTest, AtomicWriteCreatesParentsOnlyWhenAsked) {
  const fs::path target = dir_ / "a" / "b" / "f";
  EXPECT_THROW(atomic_write(target, "x"), FileNotFoundError);
  AtomicWriteOptions with_parents;
  with_parents.create_parents = true;
  atomic_write(target, "x", with_parents);
  EXPECT_EQ(read_file(target), "x");
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
}

// Writes into a read-only directory and reports whether PermissionError naming the
// target came out. Root ignores directory permissions, so as root the write runs in
// a child that has dropped to an unprivileged user.
bool write_refused_in_read_only_dir(const fs::path& target) {
  // True only for a PermissionError that names the target, not a temporary file. Other exceptions
  // end as false, because in the forked child nothing may escape into the test runner.
  auto attempt = [&] {
    try {
      atomic_write(target, "new");
    } catch (const PermissionError& e) {
      return e.filename() == target.string();
    } catch (...) {
    }
    return false;
  };
  if (::geteuid() != 0) return attempt();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to go first, since a process that has given up root may no longer change it.
    // The && chain keeps the attempt from running as root if either drop fails. _exit then leaves
    // without the exit handlers and stream buffers copied from the parent.
    const bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 && attempt();
    ::_exit(ok ? 0 : 1);
  }
  int st = 0;
  // A failed fork, a child killed by a signal and a non-zero exit code all count as not refused.
  return pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

TEST_F(FsioTest, AtomicWriteIntoReadOnlyDirFailsAndLeavesNoTemporary) {
  const fs::path ro = dir_ / "ro";
  ensure_dir(ro);
  atomic_write(ro / "f", "old");
  // mkdtemp made dir_ accessible to its owner only. The unprivileged child needs search permission
  // here, or it would be stopped before it reached ro.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
  EXPECT_TRUE(write_refused_in_read_only_dir(ro / "f"));
  ASSERT_EQ(::chmod(ro.c_str(), 0700), 0);
  EXPECT_EQ(read_file(ro / "f"), "old");
  EXPECT_EQ(entries(ro), std::vector<std::string>{"f"});
}

TEST_F(FsioTest, AtomicWriteFailureMidWriteRemovesTemporary) {
  // A file size limit makes write(2) fail with EFBIG part way, even for root.
  const fs::path target = dir_ / "f";
  atomic_write(target, "old");
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, write returns EFBIG
  // instead, which is what the test is after.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // Only the soft limit is lowered, because an unprivileged process could not raise a lowered hard
  // limit again.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  try {
    // 100000 bytes against a limit of 4096, so the failure comes with part of the data already in
    // the temporary. The limit holds for the whole process and is lifted before the checks that
    // follow.
    atomic_write(target, std::string(100000, 'n'));
    ADD_FAILURE() << "expected OSError";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), EFBIG);
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"f"});
}

TEST_F(FsioTest, AtomicWriteFailureAtRenameRemovesTemporary) {
  // Works for root too: rename of a file over a non-empty directory always fails.
  const fs::path target = dir_ / "d";
  ensure_dir(target / "inner");
  EXPECT_THROW(atomic_write(target, "data"), OSError);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"d"});
  EXPECT_TRUE(fs::is_directory(target / "inner"));
}

TEST_F(FsioTest, AtomicWriteReplacesASymlinkInsteadOfWritingThroughIt) {
  const fs::path outside = dir_ / "outside";
  atomic_write(outside, "keep");
  fs::create_symlink(outside, dir_ / "link");
  // A rename replaces the directory entry, so the link itself goes and the file it pointed to
  // keeps its content.
  atomic_write(dir_ / "link", "new");
  EXPECT_EQ(read_file(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(read_file(dir_ / "link"), "new");
}

TEST_F(FsioTest, ReadsWholeMissingAndPrefix) {
  const fs::path f = dir_ / "f";
  EXPECT_THROW(read_file(f), FileNotFoundError);
  EXPECT_EQ(read_file_if_exists(f), std::nullopt);
  atomic_write(f, std::string("ab\0cd", 5));
  EXPECT_EQ(read_file_if_exists(f), std::string("ab\0cd", 5));
  EXPECT_EQ(read_file_prefix(f, 3), std::string("ab\0", 3));
  // The count is an upper limit: asking for 100 bytes of a 5-byte file returns the 5.
  EXPECT_EQ(read_file_prefix(f, 100), std::string("ab\0cd", 5));
  EXPECT_EQ(read_file_prefix(f, 0), "");
  EXPECT_THROW(read_file(dir_), IsADirectoryError);
  // nullopt stands for a missing file and does not cover other failures, so a directory still
  // raises.
  EXPECT_THROW(read_file_if_exists(dir_), IsADirectoryError);
}

TEST_F(FsioTest, AppendLineAddsOneNewlineAndCreatesOwnerOnly) {
  const fs::path log = dir_ / "log.jsonl";
  append_line(log, "one");
  append_line(log, "two\n");
  append_line(log, "");
  // "two\n" already ends in a newline and gets no second one, while the empty line adds a newline
  // alone.
  EXPECT_EQ(read_file(log), "one\ntwo\n\n");
  EXPECT_EQ(mode_of(log), 0600u);

  fs::create_symlink(log, dir_ / "link");
  // A link as the last component is refused, and the log behind it stays unchanged.
  EXPECT_THROW(append_line(dir_ / "link", "x"), OSError);
  EXPECT_EQ(read_file(log), "one\ntwo\n\n");
}

TEST_F(FsioTest, ConcurrentAppendersNeverInterleaveWithinALine) {
  const fs::path log = dir_ / "log";
  const std::string a(3000, 'a');
  const std::string b(3000, 'b');
  // Each thread appends 200 lines of one letter, so a line with both letters, or of the wrong
  // length, means that two appends mixed.
  std::thread t1([&] { for (int i = 0; i < 200; ++i) append_line(log, a); });
  std::thread t2([&] { for (int i = 0; i < 200; ++i) append_line(log, b); });
  t1.join();
  t2.join();
  const std::string all = read_file(log);
  std::size_t lines = 0;
  // Walks the file line by line: pos jumps past each newline, and the loop header counts the line.
  // A last line without a newline fails, and the total must be 2 * 200.
  for (std::size_t pos = 0; pos < all.size(); ++lines) {
    const std::size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = all.substr(pos, nl - pos);
    EXPECT_TRUE(line == a || line == b);
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 400u);
}

TEST_F(FsioTest, OpenNofollowRefusesSymlinkAtLastComponent) {
  atomic_write(dir_ / "real", "x");
  fs::create_symlink(dir_ / "real", dir_ / "link");
  try {
    open_nofollow(dir_ / "link", O_RDONLY);
    FAIL() << "expected OSError";
  } catch (const OSError& e) {
    // ELOOP is what open reports when O_NOFOLLOW meets a link at the end of the path.
    EXPECT_EQ(e.error_number(), ELOOP);
    EXPECT_EQ(e.filename(), (dir_ / "link").string());
  }
  UniqueFd fd = open_nofollow(dir_ / "real", O_RDONLY);
  EXPECT_TRUE(fd);
  // The caller passed just O_RDONLY, so close-on-exec is added by the function.
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);

  UniqueFd created = open_nofollow(dir_ / "new", O_WRONLY | O_CREAT | O_EXCL);
  EXPECT_EQ(mode_of(dir_ / "new"), 0600u);
  EXPECT_THROW(open_nofollow(dir_ / "new", O_WRONLY | O_CREAT | O_EXCL), FileExistsError);
}

TEST_F(FsioTest, EnsureDirCreatesChainAndLeavesExistingModes) {
  ensure_dir(dir_ / "x" / "y" / "z");
  EXPECT_TRUE(fs::is_directory(dir_ / "x" / "y" / "z"));
  EXPECT_EQ(mode_of(dir_ / "x"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "x" / "y" / "z"), 0700u);

  ASSERT_EQ(::chmod((dir_ / "x").c_str(), 0755), 0);
  ensure_dir(dir_ / "x" / "w", 0750);
  // The mode argument applies to directories the call creates, so x keeps its 0755 while the new w
  // gets 0750.
  EXPECT_EQ(mode_of(dir_ / "x"), 0755u);
  EXPECT_EQ(mode_of(dir_ / "x" / "w"), 0750u);
  ensure_dir(dir_ / "x");  // existing: nothing to do
  // The trailing slash gives the path an empty last component, which must not be taken for a
  // directory to create.
  ensure_dir(dir_ / "x" / "w" / "");

  atomic_write(dir_ / "file", "");
  EXPECT_THROW(ensure_dir(dir_ / "file"), FileExistsError);
  // A file at the end of the path means the name is taken; a file in the middle means the path
  // cannot continue through it.
  EXPECT_THROW(ensure_dir(dir_ / "file" / "sub"), NotADirectoryError);
}

TEST_F(FsioTest, TwoLocksOfOneProcessExcludeEachOther) {
  const fs::path lock = dir_ / "index.lock";
  auto first = FileLock::try_acquire(lock);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->held());
  // The lock has to belong to the open file, not to the process: with per-process fcntl record
  // locks this second attempt would succeed. A busy lock gives an empty result, not an exception.
  EXPECT_FALSE(FileLock::try_acquire(lock));
  EXPECT_FALSE(FileLock::try_acquire(lock, LockMode::shared));
  first->release();
  EXPECT_FALSE(first->held());
  auto second = FileLock::try_acquire(lock);
  EXPECT_TRUE(second);
  second.reset();  // destruction releases too
  EXPECT_TRUE(FileLock::try_acquire(lock));
}

TEST_F(FsioTest, SharedLocksCoexistAndKeepExclusiveOut) {
  const fs::path lock = dir_ / "l";
  auto r1 = FileLock::try_acquire(lock, LockMode::shared);
  auto r2 = FileLock::try_acquire(lock, LockMode::shared);
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(FileLock::try_acquire(lock, LockMode::exclusive));
  r1.reset();
  // One reader is still left, so the exclusive lock is refused until r2 has gone as well.
  EXPECT_FALSE(FileLock::try_acquire(lock, LockMode::exclusive));
  r2.reset();
  EXPECT_TRUE(FileLock::try_acquire(lock, LockMode::exclusive));
}

TEST_F(FsioTest, TimedAcquireTimesOutAndSucceedsOnceReleased) {
  const fs::path lock = dir_ / "l";
  auto held = FileLock::acquire(lock);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(FileLock::acquire(lock, LockMode::exclusive, start + std::chrono::milliseconds(200)));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  // The upper bound is wide so that a loaded machine does not fail the test; it only catches a
  // wait that ignores its deadline.
  EXPECT_LT(waited, std::chrono::seconds(20));
  // A deadline already passed still makes one attempt.
  EXPECT_FALSE(FileLock::acquire(lock, LockMode::exclusive, start));

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The lock is released from another thread. The main thread does not touch held until the
    // join.
    held.release();
  });
  auto got = FileLock::acquire(lock, LockMode::exclusive,
                               std::chrono::steady_clock::now() + std::chrono::seconds(30));
  releaser.join();
  EXPECT_TRUE(got);
}

TEST_F(FsioTest, BlockingAcquireWaitsForRelease) {
  const fs::path lock = dir_ / "l";
  auto held = FileLock::acquire(lock);
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The flag is set before the release. The other way round, the waiter could get the lock and
    // read the flag while it was still false.
    released = true;
    held.release();
  });
  FileLock got = FileLock::acquire(lock);
  EXPECT_TRUE(released);
  EXPECT_TRUE(got.held());
  releaser.join();
}

TEST_F(FsioTest, LockFileIsCreated0644NeverTruncatedAndNotFollowed) {
  const fs::path lock = dir_ / "l";
  {
    auto l = FileLock::acquire(lock);
    EXPECT_EQ(mode_of(lock), 0644u);
  }
  append_line(lock, "pid 123");
  ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
  { auto l = FileLock::acquire(lock, LockMode::shared); }
  // Locking an existing file leaves its content and its mode alone; 0644 applies only when the
  // lock file is created.
  EXPECT_EQ(read_file(lock), "pid 123\n");
  EXPECT_EQ(mode_of(lock), 0600u);

  fs::create_symlink(lock, dir_ / "link");
  EXPECT_THROW(FileLock::acquire(dir_ / "link"), OSError);
  // A missing parent directory is an error, not a busy lock, and it is not created.
  EXPECT_THROW(FileLock::try_acquire(dir_ / "missing-dir" / "l"), FileNotFoundError);
}

TEST_F(FsioTest, LockExcludesAnotherProcess) {
  const fs::path lock = dir_ / "l";
  auto held = FileLock::acquire(lock);
  // flock(1) from util-linux in a child: exit 1 when the lock is busy.
  const std::string cmd = "flock -n " + lock.string() + " true";
  // This check has to come first: without the flock program the command below would also return
  // non-zero, and the test would pass for the wrong reason.
  if (std::system("command -v flock >/dev/null 2>&1") != 0) GTEST_SKIP() << "no flock(1)";
  EXPECT_NE(std::system(cmd.c_str()), 0);
  held.release();
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// A memory file is read by the programs we start, through its path, and is gone
// with the object: nothing of it is ever on a file system.
TEST_F(FsioTest, MemoryFileIsReadByChildrenAndLeavesNothingBehind) {
  std::string path;
  {
    auto file = MemoryFile::create("kavri-test.rgignore", "node_modules/\n*.log\n");
    ASSERT_TRUE(file.has_value()) << "this system offers no memfd or no /proc";
    path = file->path();
    // The path names our process id because /proc/self would mean the child itself when the child
    // opens it.
    EXPECT_TRUE(path.starts_with("/proc/" + std::to_string(::getpid()) + "/fd/")) << path;
    // A child has none of our descriptors (close-on-exec, closefrom): it opens the path.
    process::SpawnOptions spawn;
    spawn.argv = {"cat", path};
    const process::RunResult cat = process::run(spawn);
    EXPECT_EQ(cat.exit_code, std::optional<int>(0)) << cat.stderr_data;
    EXPECT_EQ(cat.stdout_data, "node_modules/\n*.log\n");
    // Sealed: no one changes what the next reader sees.
    const UniqueFd writable(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    // Either refusal will do: the path does not open for writing, or the write itself fails.
    EXPECT_TRUE(!writable || ::write(writable.get(), "x", 1) < 0);
    EXPECT_EQ(read_file(path), "node_modules/\n*.log\n");
    // A move must carry the descriptor along without closing it, since the path refers to that
    // descriptor number.
    auto moved = std::move(file);
    EXPECT_EQ(read_file(moved->path()), "node_modules/\n*.log\n");
  }
  // The descriptor number may be reused by then; it no longer holds these bytes.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(!fd || read_fd(fd.get(), path) != "node_modules/\n*.log\n");
}

// A temporary directory is registered while it lives, so the process's exit path
// removes it even when its object is never destroyed.
TEST_F(FsioTest, TemporaryDirectoryAndAtomicWriteTemporariesAreRegistered) {
  // The registry is shared by the whole process, so the test compares with a starting count
  // instead of assuming zero.
  const std::size_t before = interrupt::registered_temp_paths();
  std::string path;
  {
    const TemporaryDirectory tmp("kavri-fsio-reg-", dir_.string());
    path = tmp.path();
    EXPECT_EQ(interrupt::registered_temp_paths(), before + 1);
    atomic_write(fs::path(path) / "a.txt", "a");
    EXPECT_EQ(interrupt::registered_temp_paths(), before + 1);  // the write's temporary is forgotten again
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(interrupt::registered_temp_paths(), before);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Held by a thread that never unwinds, like an abandoned worker's.
    std::atomic<bool> made{false};
    std::thread([&] {
      const TemporaryDirectory held("kavri-fsio-held-", dir_.string());
      atomic_write(fs::path(held.path()) / "snapshot.txt", "x");
      // Set after the file is written, so the child exits while the directory exists and is not
      // empty.
      made = true;
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }).detach();
    while (!made) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The detached thread is still in its loop, so held is never destroyed and the removal has to
    // come from the exit path. The call must not return, because the child would then go on
    // running the parent's test code.
    workers::exit_process(0);
  }
  int status = 0;
  // Waiting for the child to end comes first; listing the directory earlier could still find its
  // files.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{});
}

}  // namespace
}  // namespace kavri::rt::fsio
