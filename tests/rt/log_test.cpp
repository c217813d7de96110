/*
 * Checks logging from the text of one formatted line up to what several threads put on standard
 * error together. Most tests create a CaptureSink, log through a Logger and then read the stored
 * records or finished lines back. The threshold is shared by the whole process, so tests that
 * change it rely on the fixture to put it back. Two further tests feed signatures and random text
 * to bare_function_name, and the final one swaps standard error for a pipe to look at the real
 * output.
 */
#include "kavri/rt/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <random>
#include <thread>

#include "kavri/rt/errors.h"

namespace kavri::rt::log {
namespace {

// Whether text starts with a "YYYY-MM-DD HH:MM:SS" stamp.
bool starts_with_stamp(std::string_view text) {
  // A 'd' stands for one digit and other characters must match themselves. The shape is 19
  // characters long, which is why later checks use offset 19 to step past the stamp.
  constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd";
  // Keeps text[i] in range below. Longer text is fine, since only the first 19 characters are
  // looked at.
  if (text.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // The shape chooses the test: a non-digit fails under a 'd', and any difference fails
    // elsewhere. "2026/01" stops at index 4, where '-' is wanted. Ranges are not checked, so month
    // 99 would pass.
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// Restores the global threshold whatever a test sets.
class LogTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early, so a level such as ERROR cannot leak into the
  // next test.
  void TearDown() override { set_level(Level::WARNING); }
};

// Puts log calls inside a class, in a member and in a static function, to show that the logged
// name leaves the class out.
struct Searcher {
  // Set by run_search as it runs, so the expected line number follows edits to this file.
  static inline unsigned logged_at = 0;
  void run_search(const Logger& log) const {
    // The logging call must stay on the very next line, or the recorded number no longer matches
    // it.
    logged_at = __LINE__ + 1;
    log.warning("found {} hits in {}", 3, "src");
  }
  static void helper(const Logger& log) { log.error("static"); }
};

TEST_F(LogTest, LineBytesAndFunctionNames) {
  const auto log = get_logger("kavri.search");
  CaptureSink capture;
  Searcher{}.run_search(log);
  // Read after run_search has run; before that the value is still 0.
  const unsigned member_line = Searcher::logged_at;
  auto lambda = [&] { log.critical("in lambda"); };
  lambda();
  Searcher::helper(log);

  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_TRUE(starts_with_stamp(l)) << l;
  // Dropping the first 19 characters removes the changing time, so the rest can be compared
  // exactly, newline included.
  EXPECT_EQ(lines[0].substr(19),
            fmt::format(" | WARNING | kavri.search:run_search:{} - found 3 hits in src\n", member_line));
  // These two checks stop before the line number, which only run_search records. CRITICAL, with
  // eight letters, is printed whole, while shorter names are padded to seven.
  EXPECT_NE(lines[1].find(" | CRITICAL | kavri.search:<lambda>:"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" | ERROR   | kavri.search:helper:"), std::string::npos) << lines[2];

  const auto records = capture.records();
  EXPECT_EQ(records[0].func_name, "run_search");
  EXPECT_EQ(records[0].line, member_line);
  EXPECT_EQ(records[0].message, "found 3 hits in src");
}

TEST_F(LogTest, FormatRecordWithAFixedTime) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so the year is stored as 126 and January as
  // 0.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // A negative value lets mktime work out daylight saving itself. It reads the fields as local
  // time, so the expected text holds only if format_record prints local time too.
  tm.tm_isdst = -1;
  Record r;
  r.time = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  r.name = "kavri.search";
  r.func_name = "run_search";
  r.line = 42;
  r.message = "text";
  r.level = Level::WARNING;
  EXPECT_EQ(format_record(r), "2026-01-02 03:04:05 | WARNING | kavri.search:run_search:42 - text\n");
  r.level = Level::INFO;
  EXPECT_EQ(format_record(r), "2026-01-02 03:04:05 | INFO    | kavri.search:run_search:42 - text\n");
  r.level = Level::DEBUG;
  EXPECT_EQ(format_record(r), "2026-01-02 03:04:05 | DEBUG   | kavri.search:run_search:42 - text\n");
}

TEST_F(LogTest, ThresholdAndVerboseSkipFormatting) {
  const auto log = get_logger("kavri.cli.main");
  CaptureSink capture;
  // Counts on the WARNING threshold that TearDown leaves behind, so "d" and "i" are dropped and
  // "w" is kept.
  EXPECT_FALSE(log.enabled(Level::INFO));
  log.debug("d");
  log.info("i");
  log.warning("w");
  // The logger already exists here, so "d2" getting through shows that it follows later changes of
  // the global threshold.
  set_verbose(true);
  EXPECT_TRUE(enabled(Level::DEBUG));
  log.debug("d2");
  set_verbose(false);
  log.info("i2");
  set_level(Level::ERROR);
  log.warning("w2");
  log.log(Level::CRITICAL, "c {}", 1);

  std::vector<std::string> messages;
  for (const auto& r : capture.records()) messages.push_back(std::string(level_name(r.level)) + ":" + r.message);
  // Seven calls were made and three remain, in call order: "i2" fell after verbose was switched
  // off, and "w2" under the ERROR level.
  EXPECT_EQ(messages, (std::vector<std::string>{"WARNING:w", "DEBUG:d2", "CRITICAL:c 1"}));
}

}  // namespace
}  // namespace kavri::rt::log

// A formatter that counts its uses shows that disabled levels never format.
struct CountedArg {
  // A pointer lets copies of the argument share one counter, which must outlive the log call.
  std::atomic<int>* uses;
};
// A specialization has to be declared in a namespace that encloses fmt, so the project namespace
// is closed above and reopened below.
template <>
struct fmt::formatter<CountedArg> : fmt::formatter<int> {
  auto format(const CountedArg& a, fmt::format_context& ctx) const {
    // Counts first and then prints the new count, so the first use prints 1.
    return fmt::formatter<int>::format(++*a.uses, ctx);
  }
};

namespace kavri::rt::log {
namespace {

TEST_F(LogTest, DisabledLevelsDoNotFormatArguments) {
  const auto log = get_logger("kavri.x");
  CaptureSink capture;
  std::atomic<int> uses{0};
  log.debug("{}", CountedArg{&uses});
  log.info("{}", CountedArg{&uses});
  // Two disabled calls leave the counter at 0. The warning then raises it to exactly 1, so an
  // enabled call formats its argument once.
  EXPECT_EQ(uses.load(), 0);
  log.warning("{}", CountedArg{&uses});
  EXPECT_EQ(uses.load(), 1);
}

TEST_F(LogTest, ErrorWithExceptionAppendsTypeAndMessage) {
  const auto log = get_logger("kavri.serve");
  CaptureSink capture;
  try {
    throw ValueError("bad width");
  } catch (...) {
    // The exception is not passed in, so the call must be made inside the handler, while the
    // exception is still the current one.
    log.error_with_exception("request {} failed", 7);
  }
  try {
    throw std::runtime_error("plain");
  } catch (...) {
    log.error_with_exception("other");
  }
  try {
    throw KeyboardInterrupt();
  } catch (...) {
    log.error_with_exception("interrupted");
  }
  log.error_with_exception("outside");
  const auto r = capture.records();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].message, "request 7 failed\nValueError: bad width");
  EXPECT_EQ(r[0].level, Level::ERROR);
  // A standard exception appears under the general name "Exception", while ValueError keeps its
  // own. With no message, as for KeyboardInterrupt, the colon is left out too.
  EXPECT_EQ(r[1].message, "other\nException: plain");
  EXPECT_EQ(r[2].message, "interrupted\nKeyboardInterrupt");
  EXPECT_EQ(r[3].message, "outside\nNoneType: None");
}

TEST_F(LogTest, EmptyNameIsThePackageLoggerAndRuntimeFormatsWork) {
  CaptureSink capture;
  const std::string runtime_format = "{} and {}";
  // fmt::runtime is needed because the format string is not a compile-time constant.
  get_logger("").warning(fmt::runtime(runtime_format), 1, 2);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].name, "kavri");
  EXPECT_EQ(capture.records()[0].message, "1 and 2");
}

TEST(BareFunctionNameTest, CompilerSignatures) {
  // Each row pairs a signature with the wanted name. The hard rows have brackets that do not
  // enclose the main argument list: template arguments, function types, lambdas and operators such
  // as operator< or operator(). Names nested in a lambda or operator yield the innermost function,
  // and text without a recognizable function comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"void kavri::search::run_search(int)", "run_search"},
      {"main()", "main"},
      {"void ns::{anonymous}::A::m() const &", "m"},
      {"static std::map<int, int> ns::A::s(const std::vector<int>&)", "s"},
      {"T ns::A::t(T) [with T = int]", "t"},
      {"int ns::f<int>(int) [with T = int]", "f"},
      {"ns::A::A()", "A"},
      {"ns::A::~A()", "~A"},
      {"ns::A::m() const &::<lambda(int)>", "<lambda>"},
      {"ns::A::m()::<lambda(auto:3)> [with auto:3 = int]", "<lambda>"},
      {"main()::<lambda()>", "<lambda>"},
      {"bool ns::A::operator<(const ns::A&) const", "operator<"},
      {"void ns::A::operator()(int)", "operator()"},
      {"ns::A::operator bool() const", "operator bool"},
      {"ns::A& ns::A::operator=(const ns::A&)", "operator="},
      {"bool ns::A::operator>>(int)", "operator>>"},
      {"static void* ns::A::operator new(std::size_t)", "operator new"},
      {"int* ns::A::operator->()", "operator->"},
      {"void ns::my_operator(int)", "my_operator"},
      {"void (* ns::fp(int))(int)", "fp"},
      {"void ns::g(std::function<void(int)>)", "g"},
      {"main()::<lambda()>::S::f()", "f"},
      {"void ns::operator<(A, A)::L::f()", "f"},
      {"ns::A::operator std::string() const", "operator std::string"},
      {"", ""},
      {"garbage", "garbage"},
      {")(", ")("},
  };
  for (const auto& [sig, want] : cases) EXPECT_EQ(bare_function_name(sig), want) << sig;
}

TEST(BareFunctionNameTest, ArbitraryTextNeverCrashes) {
  // The fixed seed produces the same 20000 strings on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  const std::string alphabet = "():<> []&*,=~abo operator lambda with";
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 23, so empty text is covered as well.
    std::string s(rng() % 24, ' ');
    for (auto& c : s) c = alphabet[rng() % alphabet.size()];
    (void)bare_function_name(s);
  }
}

// Real threads writing to a real pipe through the default sink: every line
// arrives whole.
TEST_F(LogTest, ConcurrentLinesOnStandardErrorNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Keeps the real standard error so that it can be put back afterwards.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  // Once the original write end is closed as well, descriptor 2 is the one write end left in this
  // process, and the reader's end of file depends on it.
  ASSERT_EQ(::dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
  ::close(fds[1]);

  std::string collected;
  // Must already be reading while the writers run: they send over 480000 bytes, and a full pipe
  // would block them.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<std::size_t>(n));
  });
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string payload(300, 'x');
  {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        const auto log = get_logger("kavri.t");
        for (int i = 0; i < kLines; ++i) log.warning("{}-{} {}", t, i, payload);
      });
    }
    // Writers have to finish before standard error is restored, or late lines would miss the pipe.
    for (auto& w : writers) w.join();
  }
  // Replacing descriptor 2 closes the last write end, so read returns 0 and the reader stops.
  // Joining the reader before this would wait forever.
  ASSERT_EQ(::dup2(saved, STDERR_FILENO), STDERR_FILENO);
  ::close(saved);
  reader.join();
  ::close(fds[0]);

  const std::string tail = " " + payload;
  constexpr std::string_view middle = " | WARNING | kavri.t:<lambda>:";
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < collected.size()) {
    const auto nl = collected.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = collected.substr(start, nl - start);
    ASSERT_TRUE(starts_with_stamp(line)) << line;
    ASSERT_EQ(line.substr(19, middle.size()), middle) << line;
    // The size is compared first so that the subtraction cannot wrap round on a short line. A line
    // cut or mixed with another would lose its intact 300-character tail.
    ASSERT_TRUE(line.size() > tail.size() && line.substr(line.size() - tail.size()) == tail) << line;
    ASSERT_NE(line.find(" - ", 19), std::string::npos) << line;
    ++count;
    start = nl + 1;
  }
  // 8 threads times 200 lines gives 1600, so lost lines are noticed as well as broken ones.
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace kavri::rt::log
