// The keyword contract filter against real `rg -F -i` output, the minified-code
// shape and scan filter on real files, and context-carrying pool submission.
#include "kavri/scan/fast_search/fast_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kavri/rt/context.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace {

namespace fs = std::filesystem;
namespace fsr = kavri::fast_search;
using fsr::RgMatch;
using Strings = std::vector<std::string>;

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (fs::temp_directory_path() / "kavri-filters-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = fs::canonical(tmpl);
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path write(const std::string& rel, const std::string& text) const {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

RgMatch match(std::string path, std::int64_t line, std::string content, Strings submatches = {"x"}) {
  RgMatch m;
  m.path = std::move(path);
  m.line_number = line;
  m.content = std::move(content);
  m.submatches = std::move(submatches);
  return m;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// ---- keyword normalization and the contract filter ---------------------------

TEST(NormalizeRgKeywords, CanonicalDispatchList) {
  const std::vector<std::pair<Strings, Strings>> cases = {
      {{"Config", " config \n", "CONFIG"}, {"Config"}},
      {{"", "   ", "a  b"}, {"a b"}},
      {{"a\n   b", "A B"}, {"a b"}},
      {{"\tbeta", "alpha", "Beta"}, {"beta", "alpha"}},
      {{"Straße", "STRASSE", "straße"}, {"Straße", "STRASSE"}},  // lowering never expands ß
      {{}, {}},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(fsr::normalize_rg_keywords(input), expected) << testing::PrintToString(input);
    EXPECT_EQ(fsr::normalize_rg_keywords(expected), expected) << "idempotent";
  }
}

TEST(KeywordContractFilter, EmptyInputsComeBackAsGiven) {
  std::vector<RgMatch> none;
  EXPECT_TRUE(fsr::filter_rg_matches_by_keyword_contract(none, {"config"}).empty());

  std::vector<RgMatch> some{match("/a", 1, "nothing relevant", {"raw"})};
  const RgMatch* storage = some.data();
  auto same = fsr::filter_rg_matches_by_keyword_contract(std::move(some), {});
  EXPECT_EQ(same.data(), storage);  // the very list, not a relabelled copy
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].submatches, Strings{"raw"});

  // Keywords that are all blank admit nothing, projected matches included.
  auto projected = match("/p", 2, "config", {"config"});
  projected.projected = true;
  EXPECT_TRUE(fsr::filter_rg_matches_by_keyword_contract({match("/a", 1, "config"), projected}, {" ", "\n"}).empty());
}

TEST(KeywordContractFilter, KeepsContractHitsRelabelledInDispatchOrder) {
  auto projected = match("/p", 9, "no keyword here", {"logical"});
  projected.projected = true;
  const std::vector<RgMatch> input = {
      match("/a", 1, "installed_service_config = 1"),  // suffix hit of a word keyword
      match("/a", 2, "Config.load()"),
      match("/a", 3, "path = app_config.yaml"),  // dotted keyword: substring
      match("/a", 4, "alpha beta"),
      projected,
      match("/a", 5, "only gamma here"),
  };
  const auto kept =
      fsr::filter_rg_matches_by_keyword_contract(input, {"config", "config.yaml", "beta", "alpha", "gamma"});
  std::vector<std::pair<std::int64_t, Strings>> got;
  for (const auto& m : kept) got.emplace_back(m.line_number, m.submatches);
  const std::vector<std::pair<std::int64_t, Strings>> expected = {
      {2, {"config"}},
      {3, {"config.yaml"}},
      {4, {"beta", "alpha"}},
      {9, {"logical"}},
      {5, {"gamma"}},
  };
  EXPECT_EQ(got, expected);
  EXPECT_EQ(kept[3], projected);  // passed through untouched
  EXPECT_EQ(kept[0].content, "Config.load()");
  EXPECT_EQ(kept[0].extractor, "ripgrep");
}

TEST(KeywordContractFilter, RelabelledLongLineGetsTheLineBound) {
  // Without terms a record is never cut; once the filter gives it some, it is.
  const std::string line = std::string(5000, 'x') + " config";
  auto kept = fsr::filter_rg_matches_by_keyword_contract({match("/a", 1, line, {})}, {"config"});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].submatches, Strings{"config"});
  ASSERT_TRUE(kept[0].line_size.has_value());
  EXPECT_EQ(*kept[0].line_size, (std::pair<std::int64_t, std::int64_t>{5007, 5007}));
  EXPECT_LE(kept[0].content.size(), static_cast<std::size_t>(fsr::RG_LINE_VIEW_MAX_BYTES));
  EXPECT_NE(kept[0].content.find("config"), std::string::npos);
}

// ripgrep -F -i reports every line below; the contract keeps exactly the marked ones.
TEST(KeywordContractFilter, DropsExactlyTheRgHitsTheContractRejects) {
  TempTree tree;
  struct Row {
    std::string line;
    Strings accepted;  // empty: rg reports it, the contract rejects it
  };
  const std::vector<Row> rows = {
      {"installed_service_config = 1", {}},
      {"Config.load()", {"config"}},
      {"\xC3\xA9" "config is a suffix after a Latin letter", {}},          // éconfig
      {"\xE4\xB8\xAD" "config after an ideograph", {}},                     // 中config
      {"\xE4\xB8\xAD config after a space", {"config"}},                    // 中 config
      {"\xC5\xBF" "ervice with a long s", {"service"}},                     // ſervice folds to service
      {"\xE2\x84\xAA" "ELVIN sign", {"kelvin"}},                            // Kelvin sign folds to k
      {"myservice", {}},
      {"service_config.yaml", {"service", "config.yaml"}},                  // config itself is a suffix
      {"\xCE\x9B\xCE\x8C\xCE\x93\xCE\x9F\xCE\xA3 upper", {"\xCE\xBB\xCF\x8C\xCE\xB3\xCE\xBF\xCF\x82"}},  // ΛΌΓΟΣ vs λόγος
      {"KELVIN and CONFIG", {"config", "kelvin"}},
  };
  std::string text;
  for (const auto& r : rows) text += r.line + "\n";
  text += "unrelated line\n";
  const std::string file = tree.write("src/traps.txt", text).string();

  const Strings keywords = {"config", "service", "kelvin", "config.yaml",
                            "\xCE\xBB\xCF\x8C\xCE\xB3\xCE\xBF\xCF\x82"};
  Strings cmd = {"rg", "--no-config", "--json", "-F", "-i"};
  for (const auto& kw : keywords) {
    cmd.push_back("-e");
    cmd.push_back(kw);
  }
  cmd.push_back(tree.root().string());
  auto result = fsr::run_rg(cmd, "main rg", static_cast<std::int64_t>(keywords.size()), 1, 30.0);

  std::set<std::int64_t> reported;
  for (const auto& m : result.matches) reported.insert(m.line_number);
  ASSERT_EQ(reported.size(), rows.size()) << "rg -F -i must report every trap line";

  const auto kept = fsr::filter_rg_matches_by_keyword_contract(result.matches, keywords);
  std::map<std::int64_t, Strings> got;
  for (const auto& m : kept) {
    EXPECT_EQ(m.path, file);
    got[m.line_number] = m.submatches;
  }
  std::map<std::int64_t, Strings> expected;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].accepted.empty()) expected[static_cast<std::int64_t>(i) + 1] = rows[i].accepted;
  }
  EXPECT_EQ(got, expected);
}

// ---- minified code -------------------------------------------------------------

TEST(MinifiedCode, WholeFileShape) {
  const std::string x4096(4096, 'x');
  const std::string cjk4096 = repeat("\xE4\xB8\xAD", 4096);
  struct Case {
    std::string path;
    Strings lines;
    bool minified;
  };
  const std::vector<Case> cases = {
      {"a.js", {x4096}, true},
      {"a.js", {std::string(4095, 'x')}, false},
      {"a.js", {x4096, std::string(1023, 'y')}, true},   // 5120 characters with the separator
      {"a.js", {x4096, std::string(1024, 'y')}, false},  // 5121
      {"a.js", {x4096, x4096}, false},
      {"a.js", {}, false},
      {"data.json", {x4096}, false},
      {"rows.jsonl", {x4096}, false},
      {"README.md", {x4096}, false},
      {"notes.txt", {x4096}, false},
      {"table.csv", {x4096}, false},
      {"style.css", {x4096}, false},  // not a code extension
      {"app.min.js", {x4096}, false},
      {"dist/vendor.bundle.mjs", {x4096}, false},
      {"page.CHUNK.CJS", {x4096}, false},
      {"app.min.ts", {x4096}, true},
      {"/src/APP.JS", {x4096}, true},
      {"/src/.js", {x4096}, false},
      {"gen/strings.py", {cjk4096}, true},  // characters, not bytes
      {"gen/strings.py", {repeat("\xE4\xB8\xAD", 4095)}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fsr::is_probably_minified_code(c.path, c.lines), c.minified)
        << c.path << " with " << c.lines.size() << " lines";
  }
  // The shape test alone, by its integer rules.
  EXPECT_TRUE(fsr::has_minified_code_shape("a.go", 4096, 5120));
  EXPECT_FALSE(fsr::has_minified_code_shape("a.go", 4096, 4095));
  EXPECT_FALSE(fsr::has_minified_code_shape("a.go", 4095, 4096));
}

std::vector<kavri::rt::log::Record> skip_records(const kavri::rt::log::CaptureSink& capture) {
  std::vector<kavri::rt::log::Record> out;
  for (auto& r : capture.records()) {
    if (r.message.rfind("Skipping probably minified", 0) == 0) out.push_back(r);
  }
  return out;
}

class MinifiedScanFilter : public ::testing::Test {
 protected:
  TempTree tree;
  std::string file(const std::string& rel, std::size_t bytes) {
    return tree.write(rel, std::string(bytes, 'a')).string();
  }
  static RgMatch long_match(const std::string& path, std::int64_t chars, std::int64_t bytes) {
    auto m = match(path, 1, "view of the line", {"kw"});
    m.line_size = std::pair<std::int64_t, std::int64_t>{chars, bytes};
    return m;
  }
};

TEST_F(MinifiedScanFilter, ComparesTheMatchedLineWithTheFileOnDisk) {
  const auto dropped_ts = file("gen/small.ts", 5500);  // 5000 * 5 >= 5500 * 4
  const auto kept_ts = file("gen/large.ts", 7000);      // 25000 < 28000
  const auto cjk_py = file("gen/cjk.py", 12288);        // 4096 CJK characters, 12288 bytes
  const auto cjk_big = file("gen/cjk_big.py", 16000);   // 61440 < 64000
  const auto plain = file("gen/plain.ts", 5500);
  const auto json = file("gen/data.json", 5500);
  const auto shrunk = file("gen/shrunk.js", 100);  // smaller now than its matched line
  const auto vanished = tree.root().string() + "/gen/gone.js";

  RgMatch no_size = match(shrunk, 2, std::string(4096, 'q'), {"kw"});  // bytes taken from content
  const std::vector<RgMatch> input = {
      long_match(dropped_ts, 5000, 5000), long_match(kept_ts, 5000, 5000), long_match(cjk_py, 4096, 12288),
      long_match(cjk_big, 4096, 12288),   match(plain, 3, "short line"),   long_match(json, 5000, 5000),
      no_size,                            long_match(vanished, 9000, 9000), match(dropped_ts, 7, "short"),
  };
  fsr::RgContextStore ctx;
  for (const auto& m : input) ctx.add_match_line(m.path, m.line_number, m.content);

  kavri::rt::log::CaptureSink capture;
  const auto previous_level = kavri::rt::log::level();
  kavri::rt::log::set_level(kavri::rt::log::Level::DEBUG);
  const auto kept = fsr::filter_probably_minified_code_matches(input, ctx, {tree.root().string()});
  kavri::rt::log::set_level(previous_level);

  Strings kept_paths;
  for (const auto& m : kept) kept_paths.push_back(m.path);
  EXPECT_EQ(kept_paths, (Strings{kept_ts, cjk_big, plain, json, vanished}));
  for (const auto& gone : {dropped_ts, cjk_py, shrunk}) EXPECT_FALSE(ctx.contains(gone)) << gone;
  for (const auto& stays : {kept_ts, plain, json, vanished}) EXPECT_TRUE(ctx.contains(stays)) << stays;

  Strings dropped = {dropped_ts, cjk_py, shrunk};
  std::sort(dropped.begin(), dropped.end());
  std::string expected_list = "[";
  for (std::size_t i = 0; i < dropped.size(); ++i) expected_list += (i ? ", '" : "'") + dropped[i] + "'";
  expected_list += "]";
  const auto records = skip_records(capture);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kavri::rt::log::Level::DEBUG);
  EXPECT_EQ(records[0].name, "kavri.fast_search");
  EXPECT_EQ(records[0].message, "Skipping probably minified code files: " + expected_list);
}

TEST_F(MinifiedScanFilter, ExplicitTargetsAndNothingDroppedComeBackAsGiven) {
  const auto bundle = file("gen/bundle.js", 5000);
  fs::create_symlink(bundle, tree.root() / "alias.js");
  std::vector<RgMatch> input = {long_match(bundle, 5000, 5000)};
  fsr::RgContextStore ctx;
  ctx.add_match_line(bundle, 1, "x");

  kavri::rt::log::CaptureSink capture;
  const auto previous_level = kavri::rt::log::level();
  kavri::rt::log::set_level(kavri::rt::log::Level::DEBUG);
  // Named through a symbolic link, the file is still the caller's explicit target.
  const RgMatch* storage = input.data();
  auto kept = fsr::filter_probably_minified_code_matches(std::move(input), ctx, {(tree.root() / "alias.js").string()});
  kavri::rt::log::set_level(previous_level);
  EXPECT_EQ(kept.data(), storage);
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_TRUE(ctx.contains(bundle));
  EXPECT_TRUE(skip_records(capture).empty());
}

// Generated bundles against ordinary sources, through real ripgrep and the event parser.
TEST_F(MinifiedScanFilter, RealScanDropsOnlyTheGeneratedCode) {
  std::string bundle = "var a=1;";
  while (bundle.size() < 20000) bundle += "function f" + std::to_string(bundle.size()) + "(t){return t.config+1};";
  std::string css;
  while (css.size() < 20000) css += ".c" + std::to_string(css.size()) + "{config:0}";
  std::string normal;
  for (int i = 0; i < 400; ++i) normal += "export function load" + std::to_string(i) + "() { return config; }\n";
  const auto bundle_js = tree.write("lib/app.js", bundle + "\n").string();
  const auto named_min = tree.write("lib/vendor.min.js", bundle + "\n").string();
  const auto style = tree.write("static/site.css", css + "\n").string();
  const auto source = tree.write("src/load.ts", normal).string();

  Strings cmd = {"rg", "--no-config", "--json", "-F", "-i", "-e", "config", tree.root().string()};
  auto result = fsr::run_rg(cmd, "main rg", 1, 1, 30.0);
  std::set<std::string> before;
  for (const auto& m : result.matches) before.insert(m.path);
  ASSERT_EQ(before, (std::set<std::string>{bundle_js, named_min, style, source}));

  auto kept = fsr::filter_probably_minified_code_matches(result.matches, *result.context, {tree.root().string()});
  std::set<std::string> after;
  for (const auto& m : kept) after.insert(m.path);
  EXPECT_EQ(after, (std::set<std::string>{named_min, style, source}));
  EXPECT_FALSE(result.context->contains(bundle_js));
  EXPECT_TRUE(result.context->contains(source));
}

// ---- pool submission -------------------------------------------------------------

const kavri::rt::context::ContextVar<std::string> REQUEST_LABEL{"test_request_label", "unset"};

TEST(SubmitWithContext, RunsInACopyOfTheCallersContext) {
  fsr::ThreadPool pool(2, "kavri-test");
  auto scope = REQUEST_LABEL.set("caller");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  auto seen = fsr::submit_with_context(pool, [released](const std::string& suffix) {
    released.wait();  // the caller rebinds the variable meanwhile
    const std::string before = REQUEST_LABEL.get();
    auto inner = REQUEST_LABEL.set("worker");
    return before + suffix + "," + REQUEST_LABEL.get();
  }, std::string("+arg"));
  {
    auto later = REQUEST_LABEL.set("after submission");
    release.set_value();
    EXPECT_EQ(seen.get(), "caller+arg,worker");
  }
  EXPECT_EQ(REQUEST_LABEL.get(), "caller");  // the worker's binding stayed on its side

  // What an earlier task bound is not seen by a later one on the same worker, and a
  // submitter without the binding passes none.
  auto leak = fsr::submit_with_context(pool, [] {
    auto bound = REQUEST_LABEL.set("first task");
    return 0;
  });
  leak.get();
  std::promise<std::string> outside;
  std::thread([&] {
    outside.set_value(fsr::submit_with_context(pool, [] { return REQUEST_LABEL.get(); }).get());
  }).join();
  EXPECT_EQ(outside.get_future().get(), "unset");
}

TEST(SubmitWithContext, OperationFailureReachesOnlyTheFuture) {
  fsr::ThreadPool pool(1);
  std::future<int> future;
  ASSERT_NO_THROW(future = fsr::submit_with_context(pool, []() -> int { throw kavri::rt::ValueError("bad lane"); }));
  try {
    future.get();
    FAIL() << "the operation's failure must reach the future";
  } catch (const kavri::rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "bad lane");
  }
}

// Accepts the task, then fails the submission the way an interrupt arriving just
// after the queue took it would.
class InterruptedPool : public fsr::ThreadPool {
 public:
  using ThreadPool::ThreadPool;
  std::atomic<bool> interrupt{true};

 protected:
  void enqueue(std::function<void()> task) override {
    ThreadPool::enqueue(std::move(task));
    if (!interrupt) return;
    // Long enough for the idle worker to pick the task up and reach its gate.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    throw kavri::rt::KeyboardInterrupt();
  }
};

TEST(SubmitWithContext, FailedSubmissionNeverRunsTheOperation) {
  std::atomic<int> runs{0};
  {
    InterruptedPool pool(1);
    EXPECT_THROW(fsr::submit_with_context(pool, [&runs] { return ++runs; }), kavri::rt::KeyboardInterrupt);
    pool.interrupt = false;
    // The cancelled task leaves the worker free for the next one.
    EXPECT_EQ(fsr::submit_with_context(pool, [] { return 7; }).get(), 7);
  }
  EXPECT_EQ(runs.load(), 0);

  fsr::ThreadPool closed(1);
  closed.shutdown();
  try {
    fsr::submit_with_context(closed, [&runs] { return ++runs; });
    FAIL() << "a shut-down pool must refuse the task";
  } catch (const kavri::rt::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "cannot schedule new futures after shutdown");
  }
  EXPECT_EQ(runs.load(), 0);
}

TEST(SubmitWithContext, TwoLanesRunSideBySide) {
  // Each lane waits for the other: only a second worker lets both finish.
  fsr::ThreadPool pool(2);
  auto arrived = std::make_shared<std::atomic<int>>(0);
  auto lane = [arrived] {
    ++*arrived;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (arrived->load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return arrived->load() >= 2;
  };
  auto main_lane = fsr::submit_with_context(pool, lane);
  auto aux_lane = fsr::submit_with_context(pool, lane);
  EXPECT_TRUE(main_lane.get());
  EXPECT_TRUE(aux_lane.get());
}

}  // namespace
