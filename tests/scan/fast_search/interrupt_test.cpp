// Ctrl-C and SIGTERM during a real scan: a driver process (this test program run
// again in driver mode) scans a large generated tree and a FIFO, which keeps its
// ripgrep child blocked for good, and is sent real signals. Whatever the signal,
// the driver must end with status 130, leave no ripgrep process and nothing in
// its temporary directory (the built-in excludes are no file there at all).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/interrupt.h"
#include "kavri/rt/process.h"
#include "kavri/rt/workers.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
namespace process = kavri::rt::process;
using Clock = std::chrono::steady_clock;

constexpr const char* DRIVER_ENV = "KAVRI_INTERRUPT_DRIVER";
constexpr const char* TARGETS_ENV = "KAVRI_INTERRUPT_TARGETS";

struct ProcInfo {
  pid_t pid;
  std::string comm;
  char state;
};

// The text of a /proc stat file; "" once the process is gone (it may exit between
// the directory listing and the read, which then fails with ESRCH).
std::string read_proc_stat(const fs::path& path) {
  try {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

// The live processes whose parent is ppid.
std::vector<ProcInfo> children_of(pid_t ppid) {
  std::vector<ProcInfo> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_stat(entry.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const char state = stat[close + 2];
    const pid_t parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    if (parent == ppid && state != 'Z') out.push_back({std::stoi(name), stat.substr(open + 1, close - open - 1), state});
  }
  return out;
}

// True while pid is a live process named comm (a zombie or a reused pid is not).
bool alive_as(pid_t pid, const std::string& comm) {
  const std::string stat = read_proc_stat("/proc/" + std::to_string(pid) + "/stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat.substr(open + 1, close - open - 1) == comm && stat[close + 2] != 'Z';
}

// Every name in dir: the driver's temporary directory must end empty.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  return out;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// What the driver does, by mode. It leaves only through exit_process, like the program.
[[noreturn]] void run_driver(const std::string& mode) {
  kavri::rt::interrupt::install();
  try {
    if (mode == "scan") {
      std::vector<std::string> targets;
      std::string all = std::getenv(TARGETS_ENV);
      for (std::size_t start = 0; start <= all.size();) {
        const std::size_t end = std::min(all.find('\n', start), all.size());
        if (end > start) targets.push_back(all.substr(start, end - start));
        start = end + 1;
      }
      kavri::rg_status::RipgrepSearchStatus status;
      kavri::fast_search::RipgrepSearchOptions options;
      options.timeout_sec = 600;
      options.status = &status;
      kavri::fast_search::ripgrep_search({"needle"}, targets, options);
    } else if (mode == "stubborn") {
      // A child that ignores SIGTERM, stopped with a long grace: only a second
      // interrupt can end the clean-up early.
      process::SpawnOptions spawn;
      spawn.argv = {"sh", "-c", "trap '' TERM; exec sleep 120"};
      process::RunOptions run;
      run.grace_seconds = 120;
      process::run(spawn, run);
    }
    std::cerr << "driver: finished without an interrupt\n";
    kavri::rt::workers::exit_process(0);
  } catch (const kavri::rt::KeyboardInterrupt&) {
    kavri::rt::workers::exit_process(kavri::rt::interrupt::EXIT_INTERRUPTED);
  } catch (const std::exception& e) {
    std::cerr << "driver: " << e.what() << "\n";
    kavri::rt::workers::exit_process(3);
  }
}

TEST(InterruptDriver, RunsOnlyWhenStartedAsDriver) {
  const char* mode = std::getenv(DRIVER_ENV);
  if (mode == nullptr) GTEST_SKIP() << "the driver runs inside the interrupt tests";
  run_driver(mode);
}

class InterruptedScan : public testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.root();
    tree_ = root_ / "tree";
    private_tmp_ = root_ / "tmp";
    fs::create_directories(private_tmp_);
    fs::create_directories(root_ / "cache");
    // Many files with matches, so the scan is well under way when the signal comes.
    const std::string body = std::string(60, 'x') + " needle\n" + std::string(2000, 'y') + "\n";
    for (int d = 0; d < 40; ++d) {
      const fs::path dir = tree_ / ("d" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 50; ++f) std::ofstream(dir / ("f" + std::to_string(f) + ".txt")) << body;
    }
    fifo_ = root_ / "pipe.txt";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }

  process::Child start_driver(const std::string& mode) {
    process::SpawnOptions spawn;
    spawn.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=InterruptDriver.*"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!entry.starts_with("TMPDIR=") && !entry.starts_with("XDG_CACHE_HOME=")) env.push_back(entry);
    }
    env.push_back(std::string(DRIVER_ENV) + "=" + mode);
    env.push_back(std::string(TARGETS_ENV) + "=" + tree_.string() + "\n" + fifo_.string());
    env.push_back("TMPDIR=" + private_tmp_.string());
    env.push_back("XDG_CACHE_HOME=" + (root_ / "cache").string());
    spawn.env = env;
    spawn.stdout_mode = process::Stdio::devnull();
    return process::spawn(spawn);
  }

  // Signals the driver once its ripgrep child runs, then checks what is left.
  void interrupt_scan(int sig) {
    process::Child driver = start_driver("scan");
    std::vector<ProcInfo> rgs;
    ASSERT_TRUE(eventually(
        [&] {
          rgs.clear();
          for (const auto& p : children_of(driver.pid()))
            if (p.comm == "rg") rgs.push_back(p);
          return !rgs.empty();
        },
        std::chrono::seconds(60)))
        << "the driver never started ripgrep";
    // Let ripgrep get stuck on the FIFO with the rest of the tree read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(driver.pid(), sig), 0);
    const auto status = driver.wait(Clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the driver did not end after the signal";
    EXPECT_EQ(status->exit_code, std::optional<int>(130));
    EXPECT_EQ(status->term_signal, std::nullopt);
    for (const auto& rg : rgs) EXPECT_FALSE(alive_as(rg.pid, "rg")) << "ripgrep " << rg.pid << " survived";
    EXPECT_EQ(entries_of(private_tmp_), std::vector<std::string>{});
  }

  kavri::test_support::TempTree tmp_{"kavri-interrupt"};
  fs::path root_, tree_, private_tmp_, fifo_;
};

TEST_F(InterruptedScan, CtrlCStopsRipgrepAndRemovesTheRuleFile) { interrupt_scan(SIGINT); }

TEST_F(InterruptedScan, SigtermEndsTheScanTheSameWay) { interrupt_scan(SIGTERM); }

TEST_F(InterruptedScan, SecondInterruptEndsAStuckCleanUpAndStillStopsTheChild) {
  process::Child driver = start_driver("stubborn");
  std::vector<ProcInfo> sleeps;
  ASSERT_TRUE(eventually(
      [&] {
        sleeps.clear();
        for (const auto& p : children_of(driver.pid()))
          if (p.comm == "sleep") sleeps.push_back(p);
        return !sleeps.empty();
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(::kill(driver.pid(), SIGINT), 0);
  // The first interrupt only starts the clean-up, which waits for the stubborn child.
  EXPECT_FALSE(driver.wait(Clock::now() + std::chrono::milliseconds(500)).has_value());
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(driver.pid(), SIGINT), 0);
  const auto status = driver.wait(Clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(10));
  EXPECT_EQ(status->exit_code, std::optional<int>(130));
  for (const auto& p : sleeps) {
    EXPECT_TRUE(eventually([&] { return !alive_as(p.pid, "sleep"); }, std::chrono::seconds(5)))
        << "the stubborn child " << p.pid << " survived";
  }
}

}  // namespace
