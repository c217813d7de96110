// The exclusive side of the owner lease and the writer and maintainer locks,
// against real flock holders and probers in other processes (util-linux flock(1)).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/log.h"
#include "kavri/rt/process.h"
#include "kavri/scan/bm25_index/owner.h"
#include "lease_fixture.h"
#include "scoped_env.h"

namespace kavri::bm25_index::owner {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test_support::read_all;
using test_support::write_file;
using Probe = std::pair<bool, std::optional<std::string>>;

// flock(1)'s exit status when a non-blocking attempt meets a conflicting lock.
constexpr int BUSY = 7;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class OwnerLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::make_temp_dir("kavri-lease");
    root_ = dir_ / "root";
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path lock_file(std::string_view name = OWNER_LOCK_NAME) const { return root_ / ".kavri" / std::string(name); }

  // Another process holding an exclusive (or shared) lock on `path` until killed;
  // it says so on stdout once the lock is granted.
  static rt::process::Child hold_in_child(const fs::path& path, bool shared = false, const char* hold = "30") {
    rt::process::SpawnOptions options;
    options.argv = {"flock", shared ? "--shared" : "--exclusive", "--no-fork", path.string(),
                    "sh",    "-c",  std::string("echo held; exec sleep ") + hold};
    options.stdout_mode = rt::process::Stdio::pipe();
    rt::process::Child child = rt::process::spawn(options);
    rt::process::LineReader reader(child.stdout_fd());
    std::string_view line;
    EXPECT_EQ(reader.next_line(line, Clock::now() + 10s), rt::process::LineReader::Result::line);
    EXPECT_EQ(line, "held");
    return child;
  }

  // What a probing search in another process meets: flock(1)'s one non-blocking
  // shared attempt, released at once. 0 when free, BUSY when an owner holds it.
  static int probe_in_child(const fs::path& path) {
    rt::process::SpawnOptions options;
    options.argv = {"flock", "--shared", "--nonblock", "--conflict-exit-code", std::to_string(BUSY), path.string(),
                    "true"};
    rt::process::RunResult result = rt::process::run(options);
    return result.exit_code.value_or(-1);
  }

  fs::path dir_;
  fs::path root_;
};

TEST_F(OwnerLeaseTest, AcquirePublishesAndReleaseKeepsTheToken) {
  OwnerLease lease(root_);
  EXPECT_FALSE(lease.held());
  EXPECT_FALSE(lease.vouches_for(""));
  ASSERT_FALSE(fs::exists(root_ / ".kavri"));

  // No identity and no configuration: an unbound token of 16 random bytes.
  ASSERT_TRUE(lease.acquire());
  EXPECT_TRUE(lease.held());
  EXPECT_EQ(lease.lock_path(), lock_file());
  struct stat st {};
  ASSERT_EQ(::lstat(lock_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  const std::string unbound = read_all(lock_file().string());
  ASSERT_EQ(unbound.size(), GENERATION_BYTES);
  EXPECT_TRUE(lease.vouches_for(""));
  EXPECT_FALSE(lease.vouches_for(std::string(32, 'i')));
  // The holder's own probe sees itself; another process's probe sees an owner.
  EXPECT_EQ(detail::owner_probe(root_), (Probe{true, unbound}));
  EXPECT_EQ(probe_in_child(lock_file()), BUSY);

  lease.release();
  EXPECT_FALSE(lease.held());
  lease.release();  // a second release does nothing
  EXPECT_EQ(read_all(lock_file().string()), unbound);
  EXPECT_EQ(detail::owner_probe(root_), (Probe{false, std::nullopt}));
  EXPECT_EQ(probe_in_child(lock_file()), 0);
  EXPECT_FALSE(lease.vouches_for(""));
}

TEST_F(OwnerLeaseTest, TokenNamesTheIdentityAndEveryNewLeaseDrawsANewGeneration) {
  const std::string id(32, 'i');
  const std::string other(32, 'j');
  OwnerLease lease(root_);
  ASSERT_TRUE(lease.acquire(5.0, id));
  const std::string first = read_all(lock_file().string());
  ASSERT_EQ(first.size(), GENERATION_BYTES + IDENTITY_BYTES);
  EXPECT_EQ(first.substr(GENERATION_BYTES), id);
  EXPECT_TRUE(lease.vouches_for(id));
  EXPECT_FALSE(lease.vouches_for(other));
  EXPECT_FALSE(lease.vouches_for(""));
  EXPECT_EQ(maintained_generation(root_, std::nullopt, id), first);

  // The same identity confirms the lease: nothing is rewritten.
  ASSERT_TRUE(lease.acquire(0, id));
  EXPECT_EQ(read_all(lock_file().string()), first);

  // Another identity: released and taken again, with a new generation.
  ASSERT_TRUE(lease.acquire(0, other));
  const std::string rebound = read_all(lock_file().string());
  EXPECT_EQ(rebound.substr(GENERATION_BYTES), other);
  EXPECT_NE(rebound.substr(0, GENERATION_BYTES), first.substr(0, GENERATION_BYTES));
  EXPECT_EQ(maintained_generation(root_, std::nullopt, id), std::nullopt);

  // An unbound token never stands for a store: asking for none rebinds too.
  ASSERT_TRUE(lease.acquire(0));
  EXPECT_EQ(read_all(lock_file().string()).size(), GENERATION_BYTES);

  // A release between two acquisitions of one identity still gives a new generation.
  std::set<std::string> generations{first.substr(0, GENERATION_BYTES), rebound.substr(0, GENERATION_BYTES)};
  for (int i = 0; i < 4; ++i) {
    lease.release();
    ASSERT_TRUE(lease.acquire(0, id));
    generations.insert(read_all(lock_file().string()).substr(0, GENERATION_BYTES));
  }
  EXPECT_EQ(generations.size(), 6u);
}

TEST_F(OwnerLeaseTest, AnotherProcessHoldingTheLockTimesTheAcquisitionOut) {
  OwnerLease lease(root_);
  ASSERT_TRUE(lease.acquire());
  const std::string token = read_all(lock_file().string());
  lease.release();

  rt::process::Child holder = hold_in_child(lock_file());
  rt::log::CaptureSink logs;
  auto start = Clock::now();
  EXPECT_FALSE(lease.acquire(0));
  EXPECT_LT(seconds_since(start), 0.04);  // one attempt, no sleep
  start = Clock::now();
  EXPECT_FALSE(lease.acquire(0.2));
  const double waited = seconds_since(start);
  EXPECT_GE(waited, 0.2);
  EXPECT_LT(waited, 0.6);
  EXPECT_FALSE(lease.held());
  EXPECT_TRUE(logs.lines().empty());
  // A failed acquisition writes nothing: the earlier token is still there.
  EXPECT_EQ(read_all(lock_file().string()), token);

  // The kernel drops a dead holder's lock: no clean-up is needed.
  holder.terminate_group(0.5);
  start = Clock::now();
  EXPECT_TRUE(lease.acquire(0));
  EXPECT_LT(seconds_since(start), 0.04);
}

TEST_F(OwnerLeaseTest, ShortSharedProbesOnlyDelayTheAcquisition) {
  OwnerLease lease(root_);
  ASSERT_TRUE(lease.acquire());
  lease.release();
  // A prober that holds its shared lock for a moment (far longer than a search does).
  rt::process::Child prober = hold_in_child(lock_file(), /*shared=*/true, "0.5");
  const auto start = Clock::now();
  EXPECT_FALSE(lease.acquire(0));
  EXPECT_TRUE(lease.acquire(5.0));
  EXPECT_GE(seconds_since(start), 0.1);
  EXPECT_LT(seconds_since(start), 3.0);
  prober.wait();
}

TEST_F(OwnerLeaseTest, ReleaseFromAnotherThreadIsNotHeldUpByAPollingAcquire) {
  OwnerLease lease(root_);
  ASSERT_TRUE(lease.acquire());
  lease.release();
  rt::process::Child holder = hold_in_child(lock_file());
  auto polling = std::async(std::launch::async, [&] { return lease.acquire(1.0); });
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  lease.release();
  EXPECT_LT(seconds_since(start), 0.04);
  EXPECT_FALSE(polling.get());
  holder.terminate_group(0.5);
}

TEST_F(OwnerLeaseTest, ChildProcessesNeverInheritTheLease) {
  OwnerLease lease(root_);
  ASSERT_TRUE(lease.acquire());
  rt::process::SpawnOptions options;
  options.argv = {"sleep", "30"};
  rt::process::Child child = rt::process::spawn(options);
  lease.release();
  EXPECT_EQ(probe_in_child(lock_file()), 0);
  EXPECT_FALSE(is_maintained(root_));
  child.terminate_group(0.5);
}

TEST_F(OwnerLeaseTest, ASymlinkAtTheLockNameIsNeverFollowed) {
  const fs::path victim = dir_ / "victim";
  write_file(victim.string(), "precious");
  fs::create_directories(root_ / ".kavri");
  fs::create_symlink(victim, lock_file());

  OwnerLease lease(root_);
  rt::log::CaptureSink logs;
  EXPECT_FALSE(lease.acquire(0, std::string(32, 'i')));
  EXPECT_FALSE(lease.held());
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, rt::log::Level::WARNING);
  EXPECT_EQ(logs.records()[0].message, "Cannot open owner lease " + lock_file().string() +
                                           ": [Errno 40] refusing to open lock file through a symlink: " +
                                           lock_file().string());
  EXPECT_EQ(read_all(victim.string()), "precious");
  EXPECT_EQ(probe_in_child(victim), 0);

  // The writer and maintainer locks refuse a planted link the same way.
  for (std::string_view name : {WRITE_LOCK_NAME, MAINTAINER_LOCK_NAME}) {
    fs::create_symlink(victim, lock_file(name));
    locks::RootLock lock = name == WRITE_LOCK_NAME ? writer_lock(root_) : maintainer_lock(root_);
    try {
      lock.acquire();
      ADD_FAILURE() << name << " taken through a symlink";
    } catch (const rt::OSError& e) {
      EXPECT_EQ(e.error_number(), ELOOP) << name;
    }
  }
  EXPECT_EQ(read_all(victim.string()), "precious");
}

TEST_F(OwnerLeaseTest, AFifoAtTheLockNameNeverStallsAProbe) {
  fs::create_directories(root_ / ".kavri");
  ASSERT_EQ(::mkfifo(lock_file().c_str(), 0644), 0);
  auto probe = std::async(std::launch::async, [&] { return detail::owner_probe(root_); });
  if (probe.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the probe is stuck opening a fifo";
    // Let the stuck open return so the test can end.
    rt::fsio::UniqueFd writer(::open(lock_file().c_str(), O_RDWR));
    probe.wait();
    return;
  }
  EXPECT_EQ(probe.get(), (Probe{false, std::nullopt}));
  EXPECT_FALSE(is_maintained(root_));
  EXPECT_EQ(maintained_generation(root_), std::nullopt);
}

TEST_F(OwnerLeaseTest, ALockFileReplacedUnderTheHolder) {
  const std::string id(32, 'i');
  OwnerLease lease(root_);
  ASSERT_TRUE(lease.acquire(5.0, id));
  // Someone removes the file and puts a new one at the name: the lock the holder
  // keeps is on a file nobody probes any more.
  fs::remove(lock_file());
  write_file(lock_file().string(), "");
  EXPECT_EQ(detail::owner_probe(root_), (Probe{false, std::nullopt}));
  EXPECT_EQ(maintained_generation(root_, std::nullopt, id), std::nullopt);
  EXPECT_EQ(probe_in_child(lock_file()), 0);
  // The maintainer notices (above), drops the lease and takes it anew on the new file.
  lease.release();
  ASSERT_TRUE(lease.acquire(0, id));
  const std::string token = read_all(lock_file().string());
  EXPECT_EQ(detail::owner_probe(root_), (Probe{true, token}));
  EXPECT_EQ(probe_in_child(lock_file()), BUSY);
}

TEST_F(OwnerLeaseTest, AFailedPublicationLeavesNoOwnerAndNoToken) {
  OwnerLease lease(root_);
  ASSERT_TRUE(lease.acquire());
  // Files of this process may grow to 20 bytes only: an unbound token fits, a bound
  // one is cut short.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  rt::log::CaptureSink logs;
  const bool acquired = lease.acquire(0, std::string(32, 'i'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  EXPECT_FALSE(acquired);
  EXPECT_FALSE(lease.held());
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message, "Could not publish owner lease generation: short owner-generation write");
  EXPECT_EQ(fs::file_size(lock_file()), 0u);
  EXPECT_EQ(detail::owner_probe(root_), (Probe{false, std::nullopt}));
  EXPECT_EQ(probe_in_child(lock_file()), 0);
}

TEST_F(OwnerLeaseTest, ConfigurationNamesTheStoreIdentity) {
  // The store cannot vouch: nothing is touched.
  OwnerLease none(root_, resolve::IndexConfig{"none", ""});
  try {
    none.acquire(0);
    ADD_FAILURE() << "acquired without a store";
  } catch (const types::IndexUnavailable& e) {
    EXPECT_EQ(e.reason(), "bm25 backend 'none' is not available");
  }
  EXPECT_FALSE(fs::exists(lock_file()));

  const resolve::IndexConfig sqlite{"sqlite", ""};
  test_support::build_store(root_, {{"a.txt", "hello"}});
  const std::string id = test_support::store_identity(root_);
  OwnerLease lease(root_, sqlite);
  ASSERT_TRUE(lease.acquire(0));
  const std::string token = read_all(lock_file().string());
  EXPECT_EQ(token.substr(GENERATION_BYTES), id);
  EXPECT_TRUE(lease.vouches_for(id));
  EXPECT_EQ(maintained_generation(root_, sqlite), token);

  // A store rebuilt by another writer has a new identity: the lease held so far does
  // not cover it, and acquiring again binds the new one.
  test_support::build_store(root_, {{"a.txt", "hello"}, {"b.txt", "more"}});
  EXPECT_EQ(maintained_generation(root_, sqlite), std::nullopt);
  EXPECT_FALSE(lease.vouches_for(configured_store_identity(root_, sqlite)));
  ASSERT_TRUE(lease.acquire(0));
  EXPECT_EQ(maintained_generation(root_, sqlite), read_all(lock_file().string()));

  // A failing identity read leaves a held lease as it was.
  fs::remove(root_ / ".kavri" / "bm25.db");
  EXPECT_THROW(lease.acquire(0), types::IndexUnavailable);
  EXPECT_TRUE(lease.held());
}

TEST_F(OwnerLeaseTest, WriterLockIsTakenOnceWithoutWaiting) {
  const std::string busy = "Another bm25 writer already holds " + root_.string() +
                           "/.kavri/bm25.lock (an index build, or `kavri serve` syncing this root). Wait for it to "
                           "finish, or stop it, then retry.";
  {
    locks::RootLock lock = take_writer_lock(root_);  // creates .kavri and the file
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(lock.lock_path(), lock_file(WRITE_LOCK_NAME));
    EXPECT_EQ(probe_in_child(lock_file(WRITE_LOCK_NAME)), BUSY);
    // A second writer, even in this process, is refused at once.
    EXPECT_THROW(take_writer_lock(root_), rt::RuntimeError);
  }
  EXPECT_EQ(probe_in_child(lock_file(WRITE_LOCK_NAME)), 0);

  rt::process::Child holder = hold_in_child(lock_file(WRITE_LOCK_NAME));
  const auto start = Clock::now();
  try {
    take_writer_lock(root_);
    ADD_FAILURE() << "writer lock taken while another process holds it";
  } catch (const rt::RuntimeError& e) {
    EXPECT_STREQ(e.type_name(), "RuntimeError");
    EXPECT_EQ(e.message(), busy);
  }
  EXPECT_LT(seconds_since(start), 0.04);
  // The other two locks are independent files.
  locks::RootLock maintainer = maintainer_lock(root_);
  EXPECT_TRUE(maintainer.acquire());
  EXPECT_EQ(maintainer.lock_path(), lock_file(MAINTAINER_LOCK_NAME));
  EXPECT_FALSE(maintainer_lock(root_).acquire());
  OwnerLease lease(root_);
  EXPECT_TRUE(lease.acquire(0));
  holder.terminate_group(0.5);
}

TEST_F(OwnerLeaseTest, OwnerLockPathExpandsTheHomeThroughItsLinks) {
  const fs::path real_home = dir_ / "real-home";
  fs::create_directories(real_home);
  fs::create_directory_symlink(real_home, dir_ / "home");
  ::kavri::testing::ScopedEnv home("HOME", (dir_ / "home").string());
  EXPECT_EQ(detail::owner_lock_path("~/proj"), real_home / "proj" / ".kavri" / "bm25.owner.lock");
  EXPECT_EQ(OwnerLease("~/proj").lock_path(), real_home / "proj" / ".kavri" / "bm25.owner.lock");
}

}  // namespace
}  // namespace kavri::bm25_index::owner
