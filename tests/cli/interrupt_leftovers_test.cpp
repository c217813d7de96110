// The built program, interrupted as a user interrupts it: whatever way it ends
// (Ctrl-C, SIGTERM, a second Ctrl-C during clean-up, SIGKILL), no temporary file
// of a search outlives it, and a SIGKILLed record search's snapshots go with the
// next one.
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/rt/fsio.h"
#include "kavri/rt/process.h"
#include "test_files.h"
#include "test_paths.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace process = kavri::rt::process;
using Clock = process::Clock;

const fs::path& kavri_binary() {
  static const fs::path path = fs::path(KAVRI_BINARY_DIR) / "bin" / "kavri";
  return path;
}

// True when some live child of pid runs the program named comm.
bool has_child(pid_t pid, const std::string& comm) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read; its stat then fails
    // to read (ESRCH), which the stream reports by throwing.
    std::string stat;
    try {
      std::ifstream in(entry.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;
    }
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    if (stat.substr(open + 1, close - open - 1) != comm || stat[close + 2] == 'Z') continue;
    if (std::atol(stat.c_str() + close + 4) == pid) return true;
  }
  return false;
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  return out;
}

class InterruptedSearch : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kavri_binary())) GTEST_SKIP() << "build the `kavri` target first";
    // Enough matching files that a scan is under way when the signal comes.
    const std::string body = "the scheduler takes the runqueue lock\n" + std::string(1500, 'y') + "\nlock again\n";
    for (int d = 0; d < 60; ++d)
      for (int f = 0; f < 60; ++f) tree_.write("d" + std::to_string(d) + "/f" + std::to_string(f) + ".c", body);
    const std::string tagger = "nltk/taggers/averaged_perceptron_tagger_eng/averaged_perceptron_tagger_eng";
    home_.write(tagger + ".weights.json", R"({"bias": {"NN": 1.0}})");
    home_.write(tagger + ".tagdict.json", R"({"the": "DT"})");
    home_.write(tagger + ".classes.json", R"(["NN", "DT"])");
    fs::create_directories(tmp_);
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::vector<std::string> replaced = {"HOME=", "XDG_CACHE_HOME=", "NLTK_DATA=", "TMPDIR=", "KAVRI_"};
      auto is_replaced = [&](const std::string& name) { return entry.starts_with(name); };
      if (std::none_of(replaced.begin(), replaced.end(), is_replaced)) env_.push_back(entry);
    }
    env_.push_back("HOME=" + home_.path("home"));
    env_.push_back("NLTK_DATA=" + home_.path("nltk"));
    env_.push_back("TMPDIR=" + tmp_.string());
  }

  process::Child start(std::vector<std::string> args, int stdin_fd = -1) {
    process::SpawnOptions spawn;
    spawn.argv = {kavri_binary().string(), "search"};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.env = env_;
    spawn.cwd = tree_.root();
    if (stdin_fd >= 0) spawn.stdin_mode = process::Stdio::from_fd(stdin_fd);
    else spawn.stdin_mode = process::Stdio::devnull();
    spawn.stdout_mode = process::Stdio::devnull();
    spawn.stderr_mode = process::Stdio::devnull();
    return process::spawn(spawn);
  }

  template <class Pred>
  static bool eventually(Pred pred, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (pred()) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  kavri::test_support::TempTree tree_{"kavri-interrupt-tree"};
  kavri::test_support::TempTree home_{"kavri-interrupt-home"};
  fs::path tmp_ = home_.root() / "tmp";
  std::vector<std::string> env_;
};

TEST_F(InterruptedSearch, NoWayOutLeavesATemporaryFile) {
  struct Case {
    const char* name;
    std::vector<int> signals;
  };
  const std::vector<Case> cases = {
      {"Ctrl-C", {SIGINT}},
      {"SIGTERM", {SIGTERM}},
      {"Ctrl-C twice", {SIGINT, SIGINT}},
      {"SIGTERM, Ctrl-C", {SIGTERM, SIGINT}}};
  for (const Case& c : cases) {
    for (const char* mode : {"fast", "normal"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode + " mode");
      // A search that ends before its ripgrep is seen is started again.
      std::optional<process::Child> running;
      for (int attempt = 0; attempt < 5 && !running; ++attempt) {
        process::Child child = start({"--mode", mode, "--json", "runqueue lock", tree_.root().string()});
        bool ended = false;
        ASSERT_TRUE(eventually([&] { return has_child(child.pid(), "rg") || (ended = child.poll_exit().has_value()); },
                               std::chrono::seconds(60)));
        if (!ended) running.emplace(std::move(child));
      }
      ASSERT_TRUE(running) << "every search ended before its ripgrep was seen";
      process::Child& child = *running;
      for (const int sig : c.signals) ASSERT_EQ(::kill(child.pid(), sig), 0);
      const auto status = child.wait(Clock::now() + std::chrono::seconds(30));
      ASSERT_TRUE(status) << "still running after the signals";
      EXPECT_EQ(status->exit_code, std::optional<int>(130));
      EXPECT_EQ(entries_of(tmp_), std::vector<std::string>{});
    }
  }
}

// SIGKILL skips every clean-up: the record snapshots it leaves are one directory,
// which the next record search removes once no live search holds it.
TEST_F(InterruptedSearch, SnapshotsLeftByAKilledRecordSearchGoWithTheNextOne) {
  std::string lines;
  for (int i = 0; i < 20000; ++i)
    lines += "{\"id\": " + std::to_string(i) + ", \"title\": \"retry policy " + std::to_string(i) +
             "\", \"body\": \"the connection was reset by the peer while the cache lock was held\"}\n";
  const std::string input = home_.write("input.jsonl", lines);
  const kavri::rt::fsio::UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(in);
  process::Child killed = start({"--json", "--stdin-format", "jsonl", "connection reset"}, in.get());
  // Killed while it writes its snapshots.
  auto snapshots_written = [&] {
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator(tmp_, ec))
      if (std::distance(fs::directory_iterator(dir.path(), ec), fs::directory_iterator()) > 1000) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return snapshots_written() || killed.poll_exit(); }, std::chrono::seconds(60)));
  ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
  ASSERT_TRUE(killed.wait(Clock::now() + std::chrono::seconds(30)));
  const std::vector<std::string> left = entries_of(tmp_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("kavri-stdin-records-")) << left[0];
  // Old enough to be taken for a leftover (a younger one may be a search that is
  // just starting).
  const timeval old[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimes((tmp_ / left[0]).c_str(), old), 0);

  const std::string small =
      home_.write("small.jsonl", "{\"title\": \"retry policy\", \"body\": \"connection reset\"}\n");
  const kavri::rt::fsio::UniqueFd small_in(::open(small.c_str(), O_RDONLY | O_CLOEXEC));
  process::Child next = start({"--json", "--stdin-format", "jsonl", "connection reset"}, small_in.get());
  const auto status = next.wait(Clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, std::optional<int>(0));
  EXPECT_EQ(entries_of(tmp_), std::vector<std::string>{});
}

}  // namespace
