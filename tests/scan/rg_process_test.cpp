// The runner against real ripgrep children on real temporary trees, and against
// real `cat` children replaying exact output lines where ripgrep cannot be made
// to print a given shape.
#include "kavri/scan/rg_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/log.h"

namespace {

namespace fs = std::filesystem;
using kavri::fast_search::RgMatch;
using kavri::rg_process::RgProcessHooks;
using kavri::rg_process::RgRunResult;
using kavri::rg_process::RunRgOptions;
using kavri::rg_status::monotonic_now;
using kavri::rg_status::RipgrepExecutionError;
using kavri::rg_status::RipgrepSearchStatus;

// Owns a unique directory and removes it at the end of the test. A copy would remove the same
// directory twice, so tests hold one object and pass paths around.
class TempTree {
 public:
  TempTree() {
    // mkdtemp writes the chosen name into the buffer it is given, so the template has to be a
    // modifiable string that ends in the six X characters.
    std::string tmpl = (fs::temp_directory_path() / "kavri-rg-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~TempTree() {
    std::error_code ec;
    // The overload with an error code reports trouble there and does not throw, which matters in a
    // destructor that may run while another exception is in flight.
    fs::remove_all(root_, ec);
  }
  fs::path write(const std::string& rel, const std::string& content) const {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary and closes at the end of this statement, so the content is on its
    // way to the file before the path is returned and a child can read it at once. Binary mode
    // keeps CR and LF bytes as given.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// --no-config keeps the settings of the user's machine out of the test. Extra options have to
// stand before the "--", after which ripgrep takes each argument as a path, even one that starts
// with a dash.
std::vector<std::string> rg_cmd(const std::string& keyword, const std::vector<std::string>& targets,
                                std::vector<std::string> extra = {}) {
  std::vector<std::string> cmd{"rg", "--no-config", "--json"};
  cmd.insert(cmd.end(), extra.begin(), extra.end());
  cmd.insert(cmd.end(), {"-F", "-e", keyword, "--"});
  cmd.insert(cmd.end(), targets.begin(), targets.end());
  return cmd;
}

RgRunResult run(const std::vector<std::string>& cmd, RunRgOptions options = {}, double timeout = 30.0,
                const RgProcessHooks& hooks = kavri::fast_search::rg_process_hooks()) {
  // The label and both counts are fixed. Log and error texts therefore speak of one keyword and
  // one target however many the command really has, and the expected messages below rely on that.
  return kavri::rg_process::run_rg_impl(cmd, "main rg", 1, 1, timeout, options, hooks);
}

// Hooks whose launcher runs `cat FILE` instead of the command: the runner then reads
// exactly the lines in FILE.
RgProcessHooks replaying(const fs::path& file) {
  RgProcessHooks hooks = kavri::fast_search::rg_process_hooks();
  // The command is ignored, but environment and timeout are passed on, so the child still starts
  // through the real launcher. The path is captured by value because the hooks outlive the
  // parameter.
  hooks.popen_rg = [file](const std::vector<std::string>&, const std::optional<std::vector<std::string>>& env,
                          double timeout) {
    return kavri::rg_process::default_popen_rg({"cat", file.string()}, env, timeout);
  };
  return hooks;
}

// Each submatch has the text "x", whatever the line says, so repeats can be told from distinct
// ones. The text goes into the JSON unescaped and must already be valid there. The \n in the raw
// string is a JSON escape; the one at the very end terminates the event.
std::string match_line(const std::string& path, int line, const std::string& text, int submatches = 1) {
  std::string subs;
  for (int i = 0; i < submatches; ++i) {
    if (i) subs += ",";
    subs += R"({"match":{"text":"x"},"start":0,"end":1})";
  }
  return R"({"type":"match","data":{"path":{"text":")" + path + R"("},"lines":{"text":")" + text +
         R"(\n"},"line_number":)" + std::to_string(line) + R"(,"absolute_offset":0,"submatches":[)" + subs + "]}}\n";
}
std::string begin_line(const std::string& path) {
  return R"({"type":"begin","data":{"path":{"text":")" + path + "\"}}}\n";
}

// Keeps the order of arrival, which is not necessarily the order of line numbers.
std::vector<std::int64_t> line_numbers(const std::vector<RgMatch>& matches) {
  std::vector<std::int64_t> out;
  for (const auto& m : matches) out.push_back(m.line_number);
  return out;
}

TEST(RgProcess, StreamsMatchesContextAndSearchedCount) {
  TempTree t;
  const auto a = t.write("a.txt", "one\nalpha two\nthree\r\nalpha four\nfive\n");
  t.write("b.txt", "nothing here\n");
  RipgrepSearchStatus status;
  RunRgOptions o;
  o.status = &status;
  const auto r = run(rg_cmd("alpha", {t.root().string()}, {"-C", "1"}), o);
  ASSERT_EQ(r.matches.size(), 2u);
  EXPECT_EQ(r.matches[0].path, a.string());
  EXPECT_EQ(r.matches[0].line_number, 2);
  EXPECT_EQ(r.matches[0].content, "alpha two");
  EXPECT_EQ(r.matches[0].submatches, std::vector<std::string>{"alpha"});
  EXPECT_EQ(r.matches[0].extractor, "ripgrep");
  EXPECT_GE(r.files_searched, 1);  // ripgrep's own summary figure
  const auto* table = r.context->get(a.string());
  ASSERT_NE(table, nullptr);
  const kavri::fast_search::LineTable expected{
      {1, "one"}, {2, "alpha two"}, {3, "three\r"}, {4, "alpha four"}, {5, "five"}};
  EXPECT_EQ(*table, expected);
  EXPECT_TRUE(status.complete());
  // One unit for each match; the three context lines cost nothing.
  EXPECT_EQ(status.work_units(), 2);
}

// A name that is not UTF-8 arrives as its raw bytes, so the file can be opened by
// it, and its context lines are filed under that same name; its lines arrive as text
// with replacement characters.
TEST(RgProcess, NonUtf8NamesArriveAsTheirBytesAndLinesDecoded) {
  TempTree t;
  // The byte E9 followed by a dot is not valid UTF-8. Ripgrep reports such a name in encoded form
  // and not as text, and the runner has to restore the byte.
  const auto file = t.write("caf\xe9.txt", "before\nneedle \xff here\nafter \xfe\n");
  const auto r = run(rg_cmd("needle", {t.root().string()}, {"-C", "1"}));
  ASSERT_EQ(r.matches.size(), 1u);
  EXPECT_EQ(r.matches[0].path, file.string());
  EXPECT_TRUE(fs::is_regular_file(r.matches[0].path));
  // The invalid byte FF becomes U+FFFD, which is EF BF BD in UTF-8. Doing the same to the path
  // would produce a name that does not exist on disk, hence the check that the reported path can
  // be opened.
  EXPECT_EQ(r.matches[0].content, "needle \xef\xbf\xbd here");
  EXPECT_EQ(r.matches[0].submatches, std::vector<std::string>{"needle"});
  const auto* table = r.context->get(file.string());
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(*table, (kavri::fast_search::LineTable{
                        {1, "before"}, {2, "needle \xef\xbf\xbd here"}, {3, "after \xef\xbf\xbd"}}));
}

TEST(RgProcess, DeadlineCutsARealScanAndKeepsPartialMatches) {
  // A FIFO without a writer blocks rg after the file before it, whose matches
  // (more than ripgrep buffers) already reached us.
  TempTree t;
  std::string body;
  // 20000 lines of 7 bytes make 140000 bytes of input, and their JSON events are many times
  // larger, so output leaves ripgrep before it reaches the second target.
  for (int i = 0; i < 20000; ++i) body += "needle\n";
  const auto a = t.write("a.txt", body);
  const fs::path fifo = t.root() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RipgrepSearchStatus status;
  RunRgOptions o;
  o.status = &status;
  kavri::rt::log::CaptureSink logs;
  const auto started = std::chrono::steady_clock::now();
  // A single thread searches the targets in the order given, so a.txt is finished before the open
  // of the FIFO blocks. With more threads the order would not be fixed.
  const auto r = run(rg_cmd("needle", {a.string(), fifo.string()}, {"-j1"}), o, 0.5);
  // The bound is loose enough for a slow machine, yet shows that the blocked child was stopped and
  // not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_GT(r.matches.size(), 0u);
  EXPECT_TRUE(status.timed_out());
  EXPECT_FALSE(status.complete());
  // The figure comes from ripgrep's summary event, which a child that is stopped early does not
  // send.
  EXPECT_EQ(r.files_searched, 0);
  ASSERT_EQ(logs.records().size(), 1u);
  // The message truncates the timeout to whole seconds, so 0.5 reads as "0s".
  EXPECT_EQ(logs.records()[0].message, "main rg timed out after 0s (kw=1, targets=1), returning " +
                                           std::to_string(r.matches.size()) + " partial matches");
}

TEST(RgProcess, TinyDeadlineOnALargeTree) {
  TempTree t;
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "needle line " + std::to_string(i) + "\n";
  // Spreads 400 files over ten directories. With 1000 matching lines each, a complete scan would
  // deliver 400000 matches.
  for (int f = 0; f < 400; ++f) t.write("d" + std::to_string(f % 10) + "/f" + std::to_string(f) + ".txt", body);
  // The deadline in the status lies 50 milliseconds ahead, while the call below allows 30 seconds;
  // the earlier of the two has to win.
  RipgrepSearchStatus status(RipgrepSearchStatus::Options{monotonic_now() + 0.05, std::nullopt});
  RunRgOptions o;
  o.status = &status;
  // Well above the 400000 possible matches, so the event cap cannot be what ends this scan.
  o.max_match_events = 10'000'000;
  const auto r = run(rg_cmd("needle", {t.root().string()}), o, 30);
  EXPECT_TRUE(status.timed_out());
  EXPECT_LT(r.matches.size(), 400'000u);
  EXPECT_EQ(r.files_searched, 0);
  // Each line has a single submatch and costs one unit, so the charge equals the number of matches
  // kept, also when the scan is cut in the middle.
  EXPECT_EQ(status.work_units(), static_cast<std::int64_t>(r.matches.size()));
}

TEST(RgProcess, EventCapStopsTheChild) {
  TempTree t;
  std::string body;
  for (int i = 0; i < 50; ++i) body += "needle\n";
  t.write("a.txt", body);
  // The same cut is made twice, as a final scan and as one whose caller handles the limit itself.
  // Both stop at 3 of the 50 lines and set cut_off(); truncated() and the log message appear in
  // the final scan alone.
  for (bool final_scan : {true, false}) {
    RipgrepSearchStatus status;
    RunRgOptions o;
    o.status = &status;
    o.max_match_events = 3;
    o.warn_on_match_event_limit = final_scan;
    kavri::rt::log::CaptureSink logs;
    const auto r = run(rg_cmd("needle", {t.root().string()}), o);
    EXPECT_EQ(r.matches.size(), 3u);
    EXPECT_TRUE(status.cut_off());
    EXPECT_EQ(status.truncated(), final_scan);
    EXPECT_FALSE(status.timed_out());
    EXPECT_EQ(status.work_units(), 3);
    if (final_scan) {
      ASSERT_EQ(logs.records().size(), 1u);
      EXPECT_EQ(logs.records()[0].message, "main rg stopped after 3 match events (kw=1, targets=1)");
    } else {
      EXPECT_TRUE(logs.records().empty());
    }
  }
}

TEST(RgProcess, ExitTwoIsToldApart) {
  TempTree t;
  const auto a = t.write("a.txt", "needle\n");
  const std::string gone = (t.root() / "vanished.txt").string();
  const std::string dangling = (t.root() / "dangling").string();
  // Creates a link whose target does not exist. Together with the path that was never created it
  // gives two different reasons for an unreadable target.
  fs::create_symlink(t.root() / "nowhere", dangling);

  RipgrepSearchStatus status;
  RunRgOptions o;
  o.status = &status;
  const auto r = run(rg_cmd("needle", {a.string(), gone, dangling}), o);
  EXPECT_EQ(r.matches.size(), 1u);
  // Sorted by path: the targets were given with the vanished file first, and "dangling" still
  // leads.
  EXPECT_EQ(status.unreadable_paths(), (std::vector<std::string>{dangling, gone}));
  // Unreadable files are reported by name, so the scan itself still counts as complete although
  // ripgrep exited with 2.
  EXPECT_TRUE(status.complete());

  // Without a status nobody would learn of them: a failure.
  try {
    // The same exit code without a status: the runner has no place to record the path, so it
    // throws and keeps ripgrep's own words in the error.
    run(rg_cmd("needle", {a.string(), gone}));
    FAIL() << "no error";
  } catch (const RipgrepExecutionError& e) {
    EXPECT_EQ(e.returncode(), 2);
    EXPECT_NE(e.stderr_text().find("vanished.txt"), std::string::npos);
  }

  // A real failure stays one even with a status.
  RipgrepSearchStatus bad_status;
  RunRgOptions b;
  b.status = &bad_status;
  // Built by hand because rg_cmd adds -F, which would make "(" an ordinary character. As a regular
  // expression it is an unclosed group, and ripgrep exits with 2 just as it does for a missing
  // file.
  std::vector<std::string> bad{"rg", "--no-config", "--json", "-e", "(", t.root().string()};
  try {
    run(bad, b);
    FAIL() << "no error";
  } catch (const RipgrepExecutionError& e) {
    EXPECT_EQ(e.returncode(), 2);
    EXPECT_NE(std::string(e.what()).find("main rg failed with exit code 2 on 1 targets, 1 keywords: "),
              std::string::npos);
  }
  // The complaint about the pattern must not be taken for a list of unreadable paths.
  EXPECT_TRUE(bad_status.unreadable_paths().empty());
}

TEST(RgProcess, NoMatchesIsNotAFailure) {
  TempTree t;
  t.write("a.txt", "hay\n");
  RipgrepSearchStatus status;
  RunRgOptions o;
  o.status = &status;
  // Ripgrep exits with 1 when nothing matched, so the runner has to accept that code besides 0.
  const auto r = run(rg_cmd("needle", {t.root().string()}), o);
  EXPECT_TRUE(r.matches.empty());
  EXPECT_TRUE(status.complete());
  EXPECT_TRUE(status.unreadable_paths().empty());
}

TEST(RgProcess, MissingRipgrepAndSpentDeadline) {
  RipgrepSearchStatus status;
  RunRgOptions o;
  o.status = &status;
  try {
    run({"rg-that-does-not-exist-anywhere", "x"}, o);
    FAIL() << "no error";
  } catch (const RipgrepExecutionError&) {
    // A missing program is not a failed scan, and the general handler below could accept both.
    // This handler comes first so that the two are told apart.
    FAIL() << "wrong type";
  } catch (const kavri::rt::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "ripgrep (rg) not found. Install it: brew install ripgrep / apt install ripgrep");
    EXPECT_STREQ(e.type_name(), "RuntimeError");
  }
  // The status stays as it was: nothing was searched, but neither a timeout nor a cut is recorded
  // for it.
  EXPECT_TRUE(status.complete());
  EXPECT_EQ(status.work_units(), 0);

  int launches = 0;
  RgProcessHooks hooks = kavri::fast_search::rg_process_hooks();
  hooks.popen_rg = [&](const auto& cmd, const auto& env, double timeout) {
    ++launches;
    return kavri::rg_process::default_popen_rg(cmd, env, timeout);
  };
  RipgrepSearchStatus past(RipgrepSearchStatus::Options{monotonic_now() - 1, std::nullopt});
  RunRgOptions p;
  p.status = &past;
  const auto r = run({"rg", "--version"}, p, 5, hooks);
  // The deadline was over before the call, so the launcher is not even asked, although the timeout
  // argument would have allowed 5 seconds. The result is empty but usable: its context exists and
  // has size 0.
  EXPECT_EQ(launches, 0);
  EXPECT_TRUE(r.matches.empty());
  EXPECT_EQ(r.context->size(), 0u);
  EXPECT_TRUE(past.timed_out());
}

TEST(RgProcess, LaunchTimeoutReturnsEmpty) {
  RgProcessHooks hooks = kavri::fast_search::rg_process_hooks();
  // The body does nothing but throw, so the return type has to be written out; deduction would
  // give void, which does not fit the hook.
  hooks.popen_rg = [](const auto&, const auto&, double) -> std::unique_ptr<kavri::rg_process::RgChild> {
    throw kavri::rt::TimeoutError("slow start");
  };
  RipgrepSearchStatus status;
  RunRgOptions o;
  o.status = &status;
  kavri::rt::log::CaptureSink logs;
  const auto r = run({"rg"}, o, 2.9, hooks);
  EXPECT_TRUE(r.matches.empty());
  EXPECT_TRUE(status.timed_out());
  ASSERT_EQ(logs.records().size(), 1u);
  // 2.9 seconds are shown as 2, cut and not rounded. The ending "returning empty" belongs to a
  // child that did not start, where a cut during reading names the number of partial matches.
  EXPECT_EQ(logs.records()[0].message, "main rg timed out after 2s (kw=1, targets=1), returning empty");
}

TEST(RgProcess, ReplayedStreamDefersSkipsAndCharges) {
  TempTree t;
  const std::string p = "/f.txt";
  // Builds a context event of exactly total_chars bytes including its line feed. The padding is
  // what remains after head, tail and that one byte, so the tests can sit right on a size limit. A
  // total shorter than head and tail would wrap around.
  auto context = [&](int line, std::size_t total_chars) {
    std::string head = R"({"type":"context","data":{"path":{"text":")" + p + R"("},"lines":{"text":")";
    std::string tail = R"("},"line_number":)" + std::to_string(line) + "}}";
    std::string pad(total_chars - 1 - head.size() - tail.size(), 'c');
    return head + pad + tail + "\n";
  };
  std::string out;
  out += context(1, 100);  // before any begin: parsed at once
  out += begin_line(p);
  out += context(2, 16384);  // exactly the limit with its line feed: deferred
  out += context(3, 16385);  // one over: parsed at once
  // Neither line may end the run: the first is not JSON, and the second is valid JSON but an array
  // and not an event object.
  out += "not json\n[1,2]\n";
  // The line number is a string here. The event is skipped as a whole: it adds no match, no entry
  // in the context table and no charge.
  out += R"({"type":"match","data":{"path":{"text":"/f.txt"},"lines":{"text":"x\n"},"line_number":"7","submatches":[]}})"
         "\n";
  out += match_line(p, 4, "hit", 40);  // 9 work units
  out += match_line(p, 5, "hit");
  out += R"({"type":"summary","data":{"stats":{"searches":57}}})"
         "\n";
  const auto replay = t.write("out.jsonl", out);

  RipgrepSearchStatus status;
  RunRgOptions o;
  o.status = &status;
  const auto r = run({"rg"}, o, 30, replaying(replay));
  EXPECT_EQ(line_numbers(r.matches), (std::vector<std::int64_t>{4, 5}));
  // All 40 submatches carry the same text, which is kept once. The charge still follows the 40
  // that arrived.
  EXPECT_EQ(r.matches[0].submatches, std::vector<std::string>{"x"});
  // 9 units for the heavy match and 1 for the plain one; context lines and skipped events cost
  // nothing.
  EXPECT_EQ(status.work_units(), 10);
  EXPECT_EQ(r.files_searched, 57);
  EXPECT_TRUE(status.complete());

  // Line 2 still waits unparsed, lines 1 and 3 were parsed already.
  const auto* table = r.context->get(p);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->size(), 5u);
  EXPECT_EQ(table->at(2).size(), 4096u);  // a context line is capped at 4096 characters
  EXPECT_EQ(table->at(4), "hit");
}

TEST(RgProcess, BudgetRules) {
  TempTree t;
  // 40 submatches cost 9 units: admitted below a cap of 5, the next event stops it.
  std::string heavy = begin_line("/f") + match_line("/f", 1, "a", 1) + match_line("/f", 2, "b", 40) +
                      match_line("/f", 3, "c", 1);
  RipgrepSearchStatus s1;
  RunRgOptions o1;
  o1.status = &s1;
  o1.max_match_events = 5;
  auto r1 = run({"rg"}, o1, 30, replaying(t.write("heavy.jsonl", heavy)));
  EXPECT_EQ(line_numbers(r1.matches), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(s1.work_units(), 10);
  EXPECT_TRUE(s1.cut_off());

  // With a work-unit limit the cap counts lines: 100 one-unit events pass a cap of 100.
  std::string many = begin_line("/f");
  for (int i = 1; i <= 101; ++i) many += match_line("/f", i, "x");
  // The second option is the limit of work units. At 1000 it is not reached by 101 events of one
  // unit, so the cut below comes from the line cap alone.
  RipgrepSearchStatus s2(RipgrepSearchStatus::Options{std::nullopt, 1000});
  RunRgOptions o2;
  o2.status = &s2;
  o2.max_match_events = 100;
  auto r2 = run({"rg"}, o2, 30, replaying(t.write("many.jsonl", many)));
  // The 101st event is what triggers the cut; a stream that ended at exactly 100 would not have
  // shown that more was available.
  EXPECT_EQ(r2.matches.size(), 100u);
  EXPECT_TRUE(s2.cut_off());

  // The after-context trim drops before charging: M = 2, N = 5.
  std::string trimmed = begin_line("/f");
  for (int line : {10, 20, 22, 26, 40}) trimmed += match_line("/f", line, "x");
  RipgrepSearchStatus s3;
  RunRgOptions o3;
  o3.status = &s3;
  o3.after_context_trim = std::make_pair(2, 5);
  auto r3 = run({"rg"}, o3, 30, replaying(t.write("trim.jsonl", trimmed)));
  EXPECT_EQ(line_numbers(r3.matches), (std::vector<std::int64_t>{10, 20, 22}));
  // The two trimmed events are not charged, so they cannot use up a budget or cause a cut.
  EXPECT_EQ(s3.work_units(), 3);
  EXPECT_FALSE(s3.cut_off());
}

TEST(RgProcess, ZeroTimeoutWithoutDeadlineStillStartsTheChild) {
  TempTree t;
  t.write("a.txt", "needle\n");
  RipgrepSearchStatus status;
  RunRgOptions o;
  o.status = &status;
  const auto fifo = t.root() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The FIFO has no writer, so ripgrep can neither find anything nor finish by itself. The timeout
  // of zero has to end the call.
  const auto r = run(rg_cmd("needle", {fifo.string()}), o, 0);
  EXPECT_TRUE(r.matches.empty());
  EXPECT_TRUE(status.timed_out());
}

TEST(RgProcess, StopsAreSafeOnceTheChildExited) {
  auto child = kavri::rg_process::default_popen_rg({"true"}, std::nullopt, 1);
  EXPECT_EQ(kavri::rg_process::wait_rg_process(*child), 0);
  // The child has already been waited for, so its process id may belong to another process by now.
  // Both stops have to leave things as they are, and the stored exit code remains 0.
  kavri::rg_process::terminate_rg_process(*child);
  kavri::rg_process::kill_rg_process(*child);
  EXPECT_EQ(child->returncode(), 0);

  // A child that ignores nothing but never ends on its own is killed by the reaper.
  auto sleeper = kavri::rg_process::default_popen_rg({"sleep", "30"}, std::nullopt, 1);
  // In a group of its own the child can be signalled together with any processes it started,
  // without hitting the test program.
  EXPECT_EQ(::getpgid(sleeper->pid()), sleeper->pid());  // leads its own group
  const auto started = std::chrono::steady_clock::now();
  // A negative code names the signal that ended the child: 9 is SIGKILL. The time check confirms
  // that the 30 seconds of sleep were not waited out.
  EXPECT_EQ(kavri::rg_process::wait_rg_process(*sleeper), -9);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Lines longer than the reader's chunks, lines split across slow writes, a CR LF
// line, an unterminated last line and ignored "end" events arrive whole and in order.
TEST(RgProcess, LinesSurviveChunkAndWriteBoundaries) {
  TempTree t;
  const std::string huge(3u << 20, 'h');  // spans several read chunks
  const std::string end_event =
      R"({"type":"end","data":{"path":{"text":"/f"},"binary_offset":null,"stats":{"matches":1}}})"
      "\n";
  // This part ends with the begin event of /g, so the matches that come from the later files
  // follow it in the stream, across the pauses.
  std::string first = begin_line("/f") + match_line("/f", 1, huge) + end_event + begin_line("/g");
  std::string second = match_line("/g", 2, "crlf");
  // Puts the carriage return in front of the final line feed, so it ends the event line itself and
  // is not part of the matched text.
  second.insert(second.size() - 1, "\r");
  second += match_line("/g", 3, "tail", 3);
  second.pop_back();  // no line feed after the last event
  const auto a = t.write("a.jsonl", first);
  const auto b = t.write("b.jsonl", second);
  const std::string split = match_line("/g", 4, "split");
  // The cut after 40 bytes falls inside the JSON of the event. Neither piece can be parsed alone,
  // so the reader has to keep the first one until the rest arrives.
  const auto c1 = t.write("c1.jsonl", split.substr(0, 40));
  const auto c2 = t.write("c2.jsonl", split.substr(40));

  // The second half of one line arrives well after the first half.
  const std::string script = "cat '" + a.string() + "'; cat '" + c1.string() + "'; sleep 0.2; cat '" + c2.string() +
                             "'; sleep 0.05; cat '" + b.string() + "'";
  RgProcessHooks hooks = kavri::fast_search::rg_process_hooks();
  hooks.popen_rg = [script](const std::vector<std::string>&, const std::optional<std::vector<std::string>>& env,
                            double timeout) {
    return kavri::rg_process::default_popen_rg({"sh", "-c", script}, env, timeout);
  };
  RipgrepSearchStatus status;
  RunRgOptions o;
  o.status = &status;
  const auto r = run({"rg"}, o, 30, hooks);
  ASSERT_EQ(line_numbers(r.matches), (std::vector<std::int64_t>{1, 4, 2, 3}));
  // The whole line was read: the match keeps a bounded view and the line's full size.
  EXPECT_EQ(r.matches[0].line_size, (std::pair<std::int64_t, std::int64_t>{huge.size(), huge.size()}));
  EXPECT_EQ(r.matches[1].content, "split");
  EXPECT_EQ(r.matches[2].content, "crlf");
  EXPECT_EQ(r.matches[3].content, "tail");
  EXPECT_EQ(r.matches[3].submatches, std::vector<std::string>{"x"});  // repeats dropped
  // One unit for each of the four matches, the 3 MiB line and the one with three submatches
  // included.
  EXPECT_EQ(status.work_units(), 4);
  EXPECT_TRUE(status.complete());
  const auto* f = r.context->get("/f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->at(1), r.matches[0].content);  // the same bounded view
  const auto* g = r.context->get("/g");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(*g, (kavri::fast_search::LineTable{{2, "crlf"}, {3, "tail"}, {4, "split"}}));
}

// The fast road reads plain begin and match lines without a JSON document; on every
// line it accepts it must agree with the general road, and it must leave every
// other line to it.
TEST(RgProcess, FastLineReaderAgreesWithTheGeneralRoad) {
  using Kind = kavri::rg_process::RgLineReader::Kind;
  // Forty submatches whose texts cycle through s0, s1 and s2. They test the removal of repeats and
  // the higher charge together.
  const std::string subs40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += std::string(i ? "," : "") + R"({"match":{"text":"s)" + std::to_string(i % 3) + R"("},"start":0,"end":1})";
    return s;
  }();
  // The line number is inserted as raw JSON, which lets the table pass a quoted number, a null or
  // a leading zero. There is no line feed at the end, because scan() takes the line without it.
  auto match = [](const std::string& path, const std::string& line_number, const std::string& lines,
                  const std::string& subs) {
    return R"({"type":"match","data":{"path":{"text":")" + path + R"("},"lines":{"text":")" + lines +
           R"("},"line_number":)" + line_number + R"(,"absolute_offset":12,"submatches":[)" + subs + "]}}";
  };
  const std::string sub = R"({"match":{"text":"ab"},"start":0,"end":2})";
  // Each accepted row has a near neighbour that is refused. A text of 2 + 4092 = 4094 characters
  // passes and one of 4097 does not. Eighteen nines fit into a signed 64-bit number, nineteen
  // exceed its maximum of 9223372036854775807. An added space or brace, or a missing field, also
  // sends a line to the general road.
  const std::vector<std::pair<std::string, Kind>> cases = {
      {begin_line("/p/a.c").substr(0, begin_line("/p/a.c").size() - 1), Kind::begin},
      {match("/p/a.c", "1", R"(ab\n)", sub), Kind::match},
      {match("/p/a.c", "2", R"(\"q\" \\ \/ \t\b\f\r ab\n\n)", R"({"match":{"text":"\"ab\\"},"start":0,"end":2})"),
       Kind::match},
      {match(R"(/p/\"we\\ird\".c)", "3", "caf\xc3\xa9 ab\\n", sub + "," + sub + R"(,{"match":{"text":"c"},"start":0,"end":1})"),
       Kind::match},
      {match("/p/a.c", "0", "", ""), Kind::match},
      {match("/p/a.c", "999999999999999999", "x", subs40), Kind::match},
      {begin_line("/p/\xe6\x97\xa5.c").substr(0, begin_line("/p/\xe6\x97\xa5.c").size() - 1), Kind::begin},
      {match("/p/\xe6\x97\xa5.c", "4", "\xe6\x97\xa5 ab", sub), Kind::match},
      {match("/p/a.c", "4", "ab" + std::string(4092, 'x'), sub), Kind::match},
      // Left to the general road:
      {match("/p/a.c", "4", "ab" + std::string(4095, 'x'), sub), Kind::other},  // past the line view cap
      {match("/p/a.c", "5", R"(\u0041b)", sub), Kind::other},
      {match("/p/a.c", "6", "bad \xff utf-8", sub), Kind::other},
      {match("/p/a.c", "7", "raw\ttab", sub), Kind::other},
      {match("/p/a.c", R"("7")", "x", sub), Kind::other},
      {match("/p/a.c", "8.0", "x", sub), Kind::other},
      {match("/p/a.c", "-8", "x", sub), Kind::other},
      {match("/p/a.c", "08", "x", sub), Kind::other},
      {match("/p/a.c", "9999999999999999999", "x", sub), Kind::other},
      {match("/p/a.c", "null", "x", sub), Kind::other},
      {match("/p/a.c", "9", "x", sub) + " ", Kind::other},
      {match("/p/a.c", "10", "x", sub) + "}", Kind::other},
      {match("/p/a.c", "11", "x", sub).substr(0, 60), Kind::other},
      {match("/p/a.c", "12", "x", R"({"match":{"bytes":"YWI="},"start":0,"end":2})"), Kind::other},
      {match("/p/a.c", "13", "x", R"({"start":0,"end":2})"), Kind::other},
      {R"({"type":"match","data":{"path":{"bytes":"L3AvYS5j"},"lines":{"text":"x"},"line_number":14,"absolute_offset":0,"submatches":[]}})",
       Kind::other},
      {R"({"type":"match","data":{"path":{"text":"/p/a.c"},"lines":{"text":"x"},"line_number":15,"submatches":[]}})",
       Kind::other},
      {R"({"type": "match","data":{"path":{"text":"/p/a.c"},"lines":{"text":"x"},"line_number":16,"absolute_offset":0,"submatches":[]}})",
       Kind::other},
      {R"({"type":"begin","data":{"path":{"bytes":"L3AvYi5j"}}})", Kind::other},
      {R"({"type":"begin","data":{"path":{"text":"/p/b.c"}}} )", Kind::other},
      {R"({"type":"context","data":{"path":{"text":"/p/a.c"},"lines":{"text":"x\n"},"line_number":1}})", Kind::other},
      {R"({"type":"summary","data":{"stats":{"searches":3}}})", Kind::other},
  };

  std::string replay;
  for (const auto& [line, kind] : cases) {
    SCOPED_TRACE(line);
    // A new reader for each row, so that no state from an earlier line can influence the verdict.
    EXPECT_EQ(kavri::fast_search::make_rg_line_reader()->scan(line), kind);
    replay += line + "\n";
  }
  // After a begin whose path only the general road decodes, matches land there too.
  replay += match("/p/b.c", "17", "ab", sub) + "\n";

  TempTree t;
  const auto file = t.write("mixed.jsonl", replay);
  auto run_with = [&](bool fast) {
    RgProcessHooks hooks = replaying(file);
    // Without a reader factory each line takes the general road, which gives the reference result
    // for the comparison.
    if (!fast) hooks.make_line_reader = nullptr;
    RipgrepSearchStatus status;
    RunRgOptions o;
    o.status = &status;
    auto r = run({"rg"}, o, 30, hooks);
    return std::make_tuple(std::move(r.matches), r.context->items(), status.work_units(), r.files_searched);
  };
  const auto general = run_with(false);
  const auto fast = run_with(true);
  // Matches, context entries and charges have to be equal in both runs. A fast road that misread a
  // line it accepted would show up here, even if its verdict above was right.
  EXPECT_EQ(std::get<0>(fast), std::get<0>(general));
  EXPECT_EQ(std::get<1>(fast), std::get<1>(general));
  EXPECT_EQ(std::get<2>(fast), std::get<2>(general));
  EXPECT_EQ(std::get<3>(fast), 3);
  // The general road read these too: a sanity check that the table means something.
  const auto& matches = std::get<0>(fast);
  ASSERT_GE(matches.size(), 7u);
  // Begin rows produce no match, so matches[1] comes from the third row of the table. Its escapes
  // are decoded and both trailing line feeds are gone.
  EXPECT_EQ(matches[1].content, "\"q\" \\ / \t\b\f\r ab");
  EXPECT_EQ(matches[1].submatches, std::vector<std::string>{"\"ab\\"});
  EXPECT_EQ(matches[2].path, "/p/\"we\\ird\".c");
  EXPECT_EQ(matches[2].submatches, (std::vector<std::string>{"ab", "c"}));
  EXPECT_EQ(matches[4].submatches, (std::vector<std::string>{"s0", "s1", "s2"}));
  EXPECT_EQ(matches.back().path, "/p/b.c");
  // One match costs 9 and the others 1 each, including the rows without submatches: (n - 1) + 9 =
  // n + 8.
  EXPECT_EQ(std::get<2>(fast), static_cast<std::int64_t>(matches.size()) + 8);  // 40 submatches cost 9

  // Under a projection only the general road may read a match: it decodes lines.
  kavri::fast_search::RgEventProjection projection{[](std::string_view s) { return std::string(s); }, {"ab"}};
  // The binding is in place before the reader is made and lasts until the end of the test.
  const auto scope = kavri::fast_search::RG_EVENT_PROJECTION.set(projection);
  const auto reader = kavri::fast_search::make_rg_line_reader();
  EXPECT_EQ(reader->scan(cases[0].first), Kind::begin);
  // The same line was accepted in the table above. Begin lines carry no text to project, so they
  // may still take the fast road.
  EXPECT_EQ(reader->scan(cases[1].first), Kind::other);
}

}  // namespace

namespace {

// A reader that falls behind its child holds the child back instead of spooling all
// it writes: during a pause of the reader the child gets no further than the spool's
// bound and the pipe, and the event cap and its verdict are those of any run.
TEST(RgProcess, SlowReaderHoldsTheChildBack) {
  TempTree t;
  std::string chunk = begin_line("/f");
  int lines_per_chunk = 0;
  // Adds matches of 900 characters until the chunk reaches 1 MiB, and counts them. The later cap
  // is expressed in this count, so it falls on a chunk boundary whatever the exact length of an
  // event.
  for (; chunk.size() < (1u << 20); ++lines_per_chunk) chunk += match_line("/f", lines_per_chunk + 1, std::string(900, 'x'));
  const auto chunk_file = t.write("chunk.jsonl", chunk);
  const fs::path progress = t.root() / "progress";
  constexpr int CHUNKS = 160;  // MiB the child would write unhindered
  // The counter is written after cat has delivered its chunk, so it tells how many whole chunks
  // have left the child. Once the reader is gone cat fails, and the script ends there and does not
  // loop on.
  const std::string script = "i=0; while [ $i -lt " + std::to_string(CHUNKS) + " ]; do cat '" + chunk_file.string() +
                             "' || exit 0; i=$((i+1)); echo $i > '" + progress.string() + "'; done";
  RgProcessHooks hooks = kavri::fast_search::rg_process_hooks();
  hooks.popen_rg = [script](const std::vector<std::string>&, const std::optional<std::vector<std::string>>& env,
                            double timeout) {
    return kavri::rg_process::default_popen_rg({"sh", "-c", script}, env, timeout);
  };
  // With the fast road switched off, match events go through the parser hook below, where the
  // pause is placed.
  hooks.make_line_reader = nullptr;
  // Keeps the original parser before the hook is replaced, so the new one can still do the real
  // work after the pause.
  const auto parse = hooks.parse_rg_json_event;
  std::atomic<int> events{0};
  // The value -1 means that the pause was not reached, which the lower bound at the end would
  // report.
  std::atomic<int> written_during_pause{-1};
  auto read_progress = [&] {
    std::ifstream in(progress);
    // Stays 0 when the progress file does not exist yet, that is, before the first chunk has been
    // delivered.
    int n = 0;
    in >> n;
    return n;
  };
  hooks.parse_rg_json_event = [&](const simdjson::dom::element& e, std::vector<RgMatch>& m,
                                  kavri::fast_search::RgContextStore& c) {
    // Pauses once, at the second parsed event, when the child has started to write and nearly all
    // of its output is still to come. The counter is read after the sleep and before the next
    // event is parsed.
    if (++events == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      written_during_pause = read_progress();
    }
    return parse(e, m, c);
  };
  RipgrepSearchStatus status;
  RunRgOptions o;
  o.status = &status;
  // Three chunks' worth of matches out of 160. The cap is reached long before the child could
  // finish, so the cut is certain.
  o.max_match_events = 3 * lines_per_chunk;
  const auto r = run({"rg"}, o, 60, hooks);
  EXPECT_EQ(r.matches.size(), static_cast<std::size_t>(3 * lines_per_chunk));
  EXPECT_TRUE(status.cut_off());
  EXPECT_TRUE(status.truncated());
  EXPECT_FALSE(status.complete());
  // Unhindered, the child writes everything within the pause.
  EXPECT_GE(written_during_pause.load(), 1);
  // At most 40 of the 160 chunks may have left the child, a quarter of what it would write; the
  // margin covers what the spool and the pipe can hold.
  EXPECT_LE(written_during_pause.load(), 40);
}

}  // namespace
