#include "kavri/store/locks.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/interrupt.h"
#include "kavri/rt/process.h"

namespace kavri::locks {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path.string());
  return st.st_mode & 07777;
}

void write_bytes(const fs::path& path, const std::string& data) {
  rt::fsio::AtomicWriteOptions options;
  options.mode = 0600;
  rt::fsio::atomic_write(path, data, options);
}

// Restores the process umask when the test ends.
struct UmaskScope {
  explicit UmaskScope(mode_t mask) : previous(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous); }
  mode_t previous;
};

class RootLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavri-locks-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Resolved, so expected paths compare equal to what the lock computes.
    tmp_ = fs::canonical(tmpl);
    root_ = tmp_ / "project";
    fs::create_directory(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  fs::path lock_file(const std::string& name = "test.lock") const { return root_ / ".kavri" / name; }

  // A real other process holding the lock: util-linux flock(1) takes it, then says
  // so on stdout and sleeps holding it.
  rt::process::Child hold_in_child(const fs::path& path) {
    rt::process::SpawnOptions options;
    options.argv = {"flock", "--exclusive", path.string(), "sh", "-c", "echo held; exec sleep 30"};
    options.stdout_mode = rt::process::Stdio::pipe();
    rt::process::Child child = rt::process::spawn(options);
    rt::process::LineReader reader(child.stdout_fd());
    std::string_view line;
    const auto result = reader.next_line(line, Clock::now() + 10s);
    EXPECT_EQ(result, rt::process::LineReader::Result::line);
    EXPECT_EQ(line, "held");
    return child;
  }

  fs::path tmp_;
  fs::path root_;
};

TEST(KavriDir, ResolvesRootButNotTheAppendedDirectory) {
  std::string tmpl = (fs::temp_directory_path() / "kavri-locks-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path tmp = fs::canonical(tmpl);
  fs::create_directories(tmp / "real" / "sub");
  fs::create_directory_symlink(tmp / "real", tmp / "link");

  const char* old_home = std::getenv("HOME");
  const std::optional<std::string> saved_home = old_home ? std::optional<std::string>(old_home) : std::nullopt;
  ::setenv("HOME", (tmp / "real").c_str(), 1);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(tmp / "real");

  struct Case {
    std::string root;
    fs::path expected;
  };
  const Case cases[] = {
      {(tmp / "link").string(), tmp / "real" / ".kavri"},
      {(tmp / "link" / "sub").string() + "/", tmp / "real" / "sub" / ".kavri"},
      {(tmp / "link" / "missing" / "x").string(), tmp / "real" / "missing" / "x" / ".kavri"},
      {(tmp / "link" / "sub" / ".." / "sub").string(), tmp / "real" / "sub" / ".kavri"},
      {"sub", tmp / "real" / "sub" / ".kavri"},
      {".", tmp / "real" / ".kavri"},
      {"~", tmp / "real" / ".kavri"},
      {"~/sub", tmp / "real" / "sub" / ".kavri"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::kavri_dir(c.root), c.expected) << c.root;
  }

  // A .kavri that is itself a link stays as written.
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "real" / ".kavri");
  EXPECT_EQ(detail::kavri_dir((tmp / "link").string()), tmp / "real" / ".kavri");

  fs::current_path(old_cwd);
  if (saved_home) {
    ::setenv("HOME", saved_home->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  fs::remove_all(tmp);
}

TEST_F(RootLockTest, ConstructionTouchesNothingAndNamesTheResolvedPath) {
  fs::create_directory_symlink(root_, tmp_ / "alias");
  RootLock lock((tmp_ / "alias").string(), std::string(PREPARE_LOCK_NAME));
  EXPECT_EQ(lock.lock_path(), root_ / ".kavri" / "prepare.lock");
  EXPECT_FALSE(lock.held());
  EXPECT_FALSE(fs::exists(root_ / ".kavri"));
  EXPECT_EQ(AUGMENT_LOCK_NAME, "augment.lock");
}

TEST_F(RootLockTest, TwoObjectsInOneProcessExcludeEachOther) {
  RootLock first(root_.string(), "test.lock");
  RootLock second(root_.string(), "test.lock");
  RootLock other_name(root_.string(), "other.lock");

  EXPECT_TRUE(first.acquire());
  EXPECT_TRUE(first.acquire());  // no hold count
  EXPECT_FALSE(second.acquire());
  EXPECT_FALSE(second.held());
  EXPECT_TRUE(other_name.acquire());  // independent lock domains

  first.release();  // one release frees it, however often it was acquired
  EXPECT_FALSE(first.held());
  EXPECT_TRUE(second.acquire());
  EXPECT_FALSE(first.acquire());

  second.release();
  second.release();  // harmless
  RootLock never(root_.string(), "test.lock");
  never.release();
  EXPECT_TRUE(fs::exists(lock_file()));  // the file stays after every release
  EXPECT_TRUE(first.acquire());  // reusable after release
}

TEST_F(RootLockTest, DestructionReleases) {
  {
    RootLock scoped_out(root_.string(), "test.lock");
    ASSERT_TRUE(scoped_out.acquire());
  }
  RootLock next(root_.string(), "test.lock");
  EXPECT_TRUE(next.acquire());
}

TEST_F(RootLockTest, ExcludesAnotherProcessUntilItIsKilled) {
  RootLock lock(root_.string(), "test.lock");
  ASSERT_TRUE(lock.acquire());  // creates the directory and the file
  lock.release();

  rt::process::Child holder = hold_in_child(lock_file());
  EXPECT_FALSE(lock.acquire());

  try {
    RootLock::Scope scope(lock);
    ADD_FAILURE() << "scoped entry succeeded while another process holds the lock";
  } catch (const rt::RuntimeError& e) {
    EXPECT_STREQ(e.type_name(), "RuntimeError");
    EXPECT_EQ(e.message(), "Failed to acquire " + lock_file().string() + ": another process holds it.");
  }
  EXPECT_FALSE(lock.held());

  holder.terminate_group(0.5);
  ASSERT_TRUE(fs::exists(lock_file()));
  // The leader is reaped first; its sleeping grandchild, which inherited the lock's
  // descriptor, may take a moment longer to die, so wait a little for it.
  const auto start = Clock::now();
  EXPECT_TRUE(lock.acquire(true, 5.0));
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(RootLockTest, ChildProcessesDoNotInheritTheLock) {
  RootLock lock(root_.string(), "test.lock");
  ASSERT_TRUE(lock.acquire());
  rt::process::SpawnOptions options;
  options.argv = {"sleep", "30"};
  rt::process::Child child = rt::process::spawn(options);
  lock.release();
  RootLock other(root_.string(), "test.lock");
  EXPECT_TRUE(other.acquire());
  child.terminate_group(0.5);
}

TEST_F(RootLockTest, BlockingWaitGivesUpAtTheDeadline) {
  RootLock holder(root_.string(), "test.lock");
  ASSERT_TRUE(holder.acquire());
  RootLock waiter(root_.string(), "test.lock");

  // A timeout shorter than the poll interval still gets one more try 0.1 s later.
  auto start = Clock::now();
  EXPECT_FALSE(waiter.acquire(true, 0.05));
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 2s);

  start = Clock::now();
  EXPECT_FALSE(waiter.acquire(true, 0.25));
  waited = Clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 2s);
  EXPECT_FALSE(waiter.held());

  // Without blocking, a timeout means nothing: one attempt.
  start = Clock::now();
  EXPECT_FALSE(waiter.acquire(false, 5));
  EXPECT_LT(Clock::now() - start, 2s);  // well under the 5 s a wait would take
}

TEST_F(RootLockTest, BlockingWithoutTimeoutWaitsForTheHolder) {
  RootLock holder(root_.string(), "test.lock");
  ASSERT_TRUE(holder.acquire());
  RootLock waiter(root_.string(), "test.lock");

  std::thread releaser([&holder] {
    std::this_thread::sleep_for(350ms);
    holder.release();
  });
  const auto start = Clock::now();
  const bool got = waiter.acquire(true);  // timeout 0: no deadline
  const auto waited = Clock::now() - start;
  releaser.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(waiter.held());
  EXPECT_GE(waited, 350ms);

  // Negative timeouts wait without limit too; here for a holder in another process.
  waiter.release();
  rt::process::Child child = hold_in_child(lock_file());
  std::thread killer([&child] {
    std::this_thread::sleep_for(250ms);
    child.terminate_group(0.5);
  });
  EXPECT_TRUE(waiter.acquire(true, -1));
  killer.join();
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Ctrl-C while waiting for a lock another process holds ends the wait at once,
// with the descriptor closed, instead of waiting for the holder forever.
TEST_F(RootLockTest, InterruptEndsAWaitWithoutLimit) {
  rt::interrupt::detail::reset_for_tests();
  RootLock lock(root_.string(), "test.lock");
  ASSERT_TRUE(lock.acquire());
  lock.release();
  rt::process::Child holder = hold_in_child(lock_file());
  const std::size_t before = open_descriptors();

  std::thread interrupter([] {
    std::this_thread::sleep_for(300ms);
    rt::interrupt::request();
  });
  const auto start = Clock::now();
  EXPECT_THROW(lock.acquire(true), rt::KeyboardInterrupt);
  const auto waited = Clock::now() - start;
  interrupter.join();
  rt::interrupt::detail::reset_for_tests();
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(open_descriptors(), before);
  holder.terminate_group(0.5);
}

TEST_F(RootLockTest, RefusesALinkedKavriDirectory) {
  // A repository can ship .kavri as a link to any folder of the user.
  const fs::path elsewhere = tmp_ / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, root_ / ".kavri");
  RootLock lock(root_.string(), "test.lock");
  try {
    lock.acquire();
    ADD_FAILURE() << "the lock was taken through a linked .kavri";
  } catch (const rt::NotADirectoryError& e) {
    EXPECT_EQ(e.strerror_text(), "not a real directory: " + (root_ / ".kavri").string());
  }
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(RootLockTest, RefusesASymlinkedLockFile) {
  fs::create_directory(root_ / ".kavri");
  const fs::path victim = tmp_ / "victim.txt";
  write_bytes(victim, "precious bytes\n");
  fs::create_symlink(victim, lock_file());
  fs::create_symlink(tmp_ / "nowhere.txt", lock_file("dangling.lock"));

  const std::string expected_file = "refusing to open lock file through a symlink: " + lock_file().string();
  RootLock lock(root_.string(), "test.lock");
  try {
    lock.acquire();
    ADD_FAILURE() << "a symlinked lock file was opened";
  } catch (const rt::OSError& e) {
    EXPECT_EQ(e.error_number(), ELOOP);
    EXPECT_EQ(e.strerror_text(), expected_file);
    EXPECT_EQ(std::string(e.what()), "[Errno " + std::to_string(ELOOP) + "] " + expected_file);
    // The open's own error is kept as the cause.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    ASSERT_NE(nested, nullptr);
    try {
      nested->rethrow_nested();
    } catch (const rt::OSError& cause) {
      EXPECT_EQ(cause.error_number(), ELOOP);
    }
  }
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(rt::fsio::read_file(victim), "precious bytes\n");
  EXPECT_EQ(mode_of(victim), 0600u);

  // Scoped entry passes the same error through, not the "another process" one.
  EXPECT_THROW(RootLock::Scope scope(lock), rt::OSError);

  RootLock dangling(root_.string(), "dangling.lock");
  try {
    dangling.acquire();
    ADD_FAILURE() << "a dangling symlink was followed";
  } catch (const rt::OSError& e) {
    EXPECT_EQ(e.strerror_text(),
              "refusing to open lock file through a symlink: " + lock_file("dangling.lock").string());
  }
  EXPECT_FALSE(fs::exists(tmp_ / "nowhere.txt"));

  // The other holders open read-write through the same guard.
  EXPECT_THROW(open_lock_file(lock_file(), O_RDWR), rt::OSError);
  EXPECT_EQ(rt::fsio::read_file(victim), "precious bytes\n");
}

// A FIFO planted at a lock's name is refused at once, whichever way it is opened,
// instead of holding the open until somebody opens its other end.
TEST_F(RootLockTest, RefusesAFifoAtTheLockNameWithoutWaiting) {
  fs::create_directory(root_ / ".kavri");
  ASSERT_EQ(::mkfifo(lock_file().c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  RootLock lock(root_.string(), "test.lock");
  EXPECT_THROW(lock.acquire(), rt::OSError);
  EXPECT_FALSE(lock.held());
  EXPECT_THROW(open_lock_file(lock_file(), O_RDWR), rt::OSError);
  EXPECT_THROW(open_lock_file(lock_file(), O_RDONLY), rt::OSError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(RootLockTest, CreatesEmpty0644AndNeverTruncates) {
  {
    UmaskScope umask(0);
    RootLock lock(root_.string(), "test.lock");
    ASSERT_TRUE(lock.acquire());
    EXPECT_EQ(mode_of(lock_file()), 0644u);
    EXPECT_EQ(mode_of(root_ / ".kavri"), 0777u);  // the default directory mode
    EXPECT_EQ(fs::file_size(lock_file()), 0u);
  }
  {
    UmaskScope umask(027);
    RootLock lock(root_.string(), "masked.lock");
    ASSERT_TRUE(lock.acquire());
    EXPECT_EQ(mode_of(lock_file("masked.lock")), 0640u);  // the umask applies
  }

  // An existing lock file keeps its bytes and mode.
  write_bytes(lock_file("old.lock"), "left by someone\n");
  ::chmod(lock_file("old.lock").c_str(), 0604);
  RootLock old(root_.string(), "old.lock");
  ASSERT_TRUE(old.acquire());
  old.release();
  EXPECT_EQ(rt::fsio::read_file(lock_file("old.lock")), "left by someone\n");
  EXPECT_EQ(mode_of(lock_file("old.lock")), 0604u);

  // Not even a caller's truncation flag gets through.
  {
    rt::fsio::UniqueFd fd = open_lock_file(lock_file("old.lock"), O_RDWR | O_TRUNC);
    EXPECT_TRUE(fd);
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  EXPECT_EQ(rt::fsio::read_file(lock_file("old.lock")), "left by someone\n");
}

TEST_F(RootLockTest, DirectoryAndOpenFailuresPropagate) {
  // open_lock_file never creates directories.
  EXPECT_THROW(open_lock_file(root_ / "missing" / "x.lock"), rt::FileNotFoundError);

  // .kavri in the way as a regular file.
  write_bytes(root_ / ".kavri", "");
  RootLock blocked(root_.string(), "test.lock");
  EXPECT_THROW(blocked.acquire(), rt::FileExistsError);
  EXPECT_THROW(RootLock::Scope scope(blocked), rt::FileExistsError);
  EXPECT_FALSE(blocked.held());
  fs::remove(root_ / ".kavri");

  // A directory in the lock file's place.
  fs::create_directories(lock_file());
  EXPECT_THROW(blocked.acquire(), rt::IsADirectoryError);
  EXPECT_FALSE(blocked.held());
}

TEST_F(RootLockTest, ScopedUseReleasesOnEveryExit) {
  RootLock lock(root_.string(), "test.lock");
  RootLock probe(root_.string(), "test.lock");
  {
    RootLock::Scope scope(lock);
    EXPECT_TRUE(lock.held());
    EXPECT_FALSE(probe.acquire());
    {
      // Already holding: no new attempt; the inner exit releases.
      RootLock::Scope inner(lock);
    }
    EXPECT_FALSE(lock.held());
  }
  EXPECT_TRUE(probe.acquire());
  probe.release();

  EXPECT_THROW(
      {
        RootLock::Scope scope(lock);
        throw std::logic_error("inside the scope");
      },
      std::logic_error);
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(probe.acquire());
}

}  // namespace
}  // namespace kavri::locks
