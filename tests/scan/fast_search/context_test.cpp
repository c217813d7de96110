// The lazy context store (deferred ripgrep events and disk context), the
// after-context trim and the two plan functions, against real files and real rg.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/text.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
namespace fsr = kavri::fast_search;
using kavri::test_support::TempTree;
using fsr::LineTable;
using fsr::RgContextStore;

std::string context_event(const std::string& path, int line, const std::string& text) {
  return R"({"type":"context","data":{"path":{"text":")" + path + R"("},"lines":{"text":")" + text +
         R"(\n"},"line_number":)" + std::to_string(line) + "}}\n";
}

std::set<std::int64_t> keys(const LineTable& table) {
  std::set<std::int64_t> out;
  for (const auto& [number, text] : table) out.insert(number);
  return out;
}

std::string numbered_lines(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += "L" + std::to_string(i) + "\n";
  return out;
}

// ---- plans and trim --------------------------------------------------------------

TEST(ContextPlan, ContextSourceAndMaxCount) {
  using P = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(fsr::plan_context_source(5, true), (P{0, 5}));
  EXPECT_EQ(fsr::plan_context_source(5, false), (P{5, 0}));
  EXPECT_EQ(fsr::plan_context_source(0, true), (P{0, 0}));
  EXPECT_EQ(fsr::plan_max_count(200, 0), (std::pair<std::int64_t, std::optional<P>>{200, std::nullopt}));
  EXPECT_EQ(fsr::plan_max_count(200, 5), (std::pair<std::int64_t, std::optional<P>>{205, P{200, 5}}));
}

TEST(AfterContextTrim, KeepsWhatAContextScanPrints) {
  fsr::AfterContextTrim trim(2, 5);
  std::vector<std::int64_t> kept;
  for (const std::int64_t line : {10, 20, 22, 26, 40}) {
    if (!trim.drop("/a", line)) kept.push_back(line);
  }
  EXPECT_EQ(kept, (std::vector<std::int64_t>{10, 20, 22}));
  // Another file counts from zero.
  EXPECT_FALSE(trim.drop("/b", 100));
  EXPECT_FALSE(trim.drop("/b", 200));
  EXPECT_TRUE(trim.drop("/b", 300));
  // Dropped events still count: the cut stays where the second match put it.
  EXPECT_FALSE(trim.drop("/a", 25));

  fsr::AfterContextTrim unlimited(0, 5);
  for (int line = 1; line < 50; line += 7) EXPECT_FALSE(unlimited.drop("/a", line));
}

// The widened scan with the trim reports exactly the match lines of `-C N --max-count M`.
TEST(AfterContextTrim, WidenedScanMatchesTheContextScan) {
  TempTree tree;
  std::string text;
  for (int i = 1; i <= 60; ++i) {
    const bool hit = i == 10 || i == 20 || i == 22 || i == 25 || i == 26 || i == 40 || i == 41;
    text += hit ? "kw line\n" : "other\n";
  }
  const std::string a = tree.write("a.txt", text);
  const std::string b = tree.write("b.txt", "kw\nkw\nkw\nx\nx\nx\nx\nx\nx\nkw\n");
  auto scan = [&](std::vector<std::string> flags, std::optional<std::pair<std::int64_t, std::int64_t>> trim) {
    std::vector<std::string> cmd{"rg", "--no-config", "--json", "--sort", "path"};
    cmd.insert(cmd.end(), flags.begin(), flags.end());
    cmd.insert(cmd.end(), {"-F", "-e", "kw", "--", a, b});
    kavri::rg_process::RunRgOptions options;
    options.after_context_trim = trim;
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& m : fsr::run_rg(cmd, "main rg", 1, 2, 30.0, options).matches) out.emplace_back(m.path, m.line_number);
    return out;
  };
  const auto with_context = scan({"-C", "5", "--max-count", "2"}, std::nullopt);
  const auto widened = scan({"--max-count", "7"}, std::pair<std::int64_t, std::int64_t>{2, 5});
  EXPECT_EQ(widened, with_context);
  EXPECT_EQ(widened.size(), 7u);  // a: 10, 20, 22, 25; b: 1, 2, 3
}

// ---- deferred events -------------------------------------------------------------

TEST(RgContextStore, DeferredEventsParseOnTheFirstReadOnly) {
  RgContextStore store;
  store.defer("/only", context_event("/only", 3, "three"));
  store.defer("/only", "{not json\n");
  store.defer("/only", context_event("/only", 4, "four"));
  store.defer("/only", R"({"type":"context","data":{"path":{"text":"/only"},"lines":{"text":"x"},"line_number":"5"}})");
  // Present, counted once and listed without being parsed.
  EXPECT_TRUE(store.contains("/only"));
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.paths(), (std::vector<std::string>{"/only"}));

  const LineTable* first = store.get("/only");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, (LineTable{{3, "three"}, {4, "four"}}));  // the bad events are skipped
  EXPECT_EQ(store.get("/only"), first);                       // the same live table

  // A match path with context around it: match_lines never parses the context.
  store.add_match_line("/m", 12, "match");
  for (int line : {10, 11, 13}) store.defer("/m", context_event("/m", line, "ctx" + std::to_string(line)));
  EXPECT_EQ(store.size(), 2u);  // table and deferred events: one path
  EXPECT_EQ(store.match_lines("/m"), (LineTable{{12, "match"}}));
  EXPECT_EQ(*store.get("/m"), (LineTable{{10, "ctx10"}, {11, "ctx11"}, {12, "match"}, {13, "ctx13"}}));

  // A keyed write consumes the deferred events; reads return exactly the written table.
  store.defer("/w", context_event("/w", 1, "deferred"));
  store.set("/w", {{7, "written"}});
  EXPECT_EQ(*store.get("/w"), (LineTable{{7, "written"}}));

  // Deleting a deferred-only path works once.
  store.defer("/d", context_event("/d", 1, "x"));
  EXPECT_TRUE(store.erase("/d"));
  EXPECT_FALSE(store.contains("/d"));
  EXPECT_FALSE(store.erase("/d"));

  // A path whose every deferred event is bad has no table after its read.
  store.defer("/bad", "[]\n");
  EXPECT_EQ(store.get("/bad"), nullptr);
  EXPECT_FALSE(store.contains("/bad"));
  EXPECT_EQ(store.paths(), (std::vector<std::string>{"/only", "/m", "/w"}));
}

TEST(RgContextStore, DeferredEventsGoThroughTheDecoder) {
  // Rejects lines that start with "!", upper-cases the rest.
  RgContextStore store([](std::string_view line) -> std::optional<std::string> {
    if (line.starts_with("!")) return std::nullopt;
    return kavri::rt::text::upper(line);
  });
  store.defer("/p", context_event("/p", 1, "abc"));
  store.defer("/p", context_event("/p", 2, "!reject"));
  EXPECT_EQ(*store.get("/p"), (LineTable{{1, "ABC"}}));
}

// A decoder's ordinary failure rejects the line; an interrupt is the user's and
// reaches the reader, on the deferred road and on the disk road alike.
TEST(RgContextStore, DecoderInterruptsPropagate) {
  auto decoder = [](std::string_view line) -> std::optional<std::string> {
    if (line == "stop") throw kavri::rt::KeyboardInterrupt();
    if (line == "bad") throw std::runtime_error("not encoded");
    return std::string(line);
  };
  RgContextStore deferred(decoder);
  deferred.defer("/p", context_event("/p", 1, "bad"));
  deferred.defer("/p", context_event("/p", 2, "ok"));
  EXPECT_EQ(*deferred.get("/p"), (LineTable{{2, "ok"}}));
  RgContextStore interrupted(decoder);
  interrupted.defer("/q", context_event("/q", 1, "stop"));
  EXPECT_THROW(interrupted.get("/q"), kavri::rt::KeyboardInterrupt);

  TempTree tree;
  const std::string file = tree.write("p.txt", "one\nstop\nthree\n");
  RgContextStore disk(decoder);
  disk.add_match_line(file, 3, "three");
  disk.enable_disk_context(1, 0);
  EXPECT_THROW(disk.get(file), kavri::rt::KeyboardInterrupt);
}

// Context lines as real ripgrep reports them: deferred when short enough, parsed at
// once when longer, each capped at 4096 characters.
TEST(RgContextStore, RealRipgrepContext) {
  TempTree tree;
  const std::string wide(3000, 'x');
  std::string long_wide;
  for (int i = 0; i < 3000; ++i) long_wide += "\xE2\x82\xAC";  // 3000 three-byte characters
  const std::string file = tree.write(
      "f.txt", std::string(5000, 'a') + "\n" + "hit\r\n" + std::string(20000, 'b') + "\n" + long_wide + "\nhit\n");
  const std::vector<std::string> cmd{"rg", "--no-config", "--json", "-C", "1", "-F", "-e", "hit", "--", file};
  const auto result = fsr::run_rg(cmd, "main rg", 1, 1, 30.0);
  ASSERT_EQ(result.matches.size(), 2u);
  EXPECT_EQ(result.matches[0].content, "hit\r");  // CR before the LF stays
  ASSERT_NE(result.context, nullptr);
  const LineTable* table = result.context->get(file);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(keys(*table), (std::set<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(table->at(1), std::string(4096, 'a'));
  EXPECT_EQ(table->at(2), "hit\r");
  EXPECT_EQ(table->at(3), std::string(4096, 'b'));  // longer than a deferred line: parsed at once
  EXPECT_EQ(table->at(4), long_wide);               // 9000 bytes, 3000 characters: whole
}

// ---- disk context ----------------------------------------------------------------

TEST(DiskContext, WindowsAroundTheFirstAnchors) {
  TempTree tree;
  const std::string sixty = tree.write("sixty.txt", numbered_lines(60));
  const std::string ten = tree.write("ten.txt", numbered_lines(10));
  struct Case {
    std::string file;
    std::int64_t radius;
    std::int64_t cap;
    std::vector<std::int64_t> anchors;
    std::set<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {sixty, 2, 0, {10, 12}, {8, 9, 10, 11, 12, 13, 14}},
      {sixty, 5, 0, {2}, {1, 2, 3, 4, 5, 6, 7}},
      {sixty, 3, 2, {3, 50, 53}, {1, 2, 3, 4, 5, 6, 47, 48, 49, 50, 51, 52, 53}},
      {ten, 3, 0, {9}, {6, 7, 8, 9, 10}},  // a file shorter than the window
      // Overlapping windows, with anchors inside the windows of earlier ones.
      {sixty, 3, 0, {10, 12, 13, 20}, {7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
      {sixty, 1, 0, {5, 6, 9, 30}, {4, 5, 6, 7, 8, 9, 10, 29, 30, 31}},
  };
  for (const Case& c : cases) {
    RgContextStore store;
    for (const std::int64_t a : c.anchors) store.add_match_line(c.file, a, "M" + std::to_string(a));
    store.enable_disk_context(c.radius, c.cap);
    const LineTable* table = store.get(c.file);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(keys(*table), c.expected) << c.radius << "/" << c.cap;
    for (const auto& [number, text] : *table) {
      const bool anchor = std::find(c.anchors.begin(), c.anchors.end(), number) != c.anchors.end();
      EXPECT_EQ(text, (anchor ? "M" : "L") + std::to_string(number)) << "match lines are never overwritten";
    }
  }
}

std::string utf16le(std::u16string_view text) {
  std::string out = "\xFF\xFE";
  for (const char16_t u : text) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

std::string utf32le(std::u32string_view text) {
  std::string out("\xFF\xFE\x00\x00", 4);
  for (const char32_t u : text) {
    for (int k = 0; k < 4; ++k) out += static_cast<char>((u >> (8 * k)) & 0xFF);
  }
  return out;
}

TEST(DiskContext, DecodesAndNumbersLinesAsRipgrepDoes) {
  TempTree tree;
  std::string long_line;
  for (int i = 0; i < 10000; ++i) long_line += "\xC3\xA9";  // 10000 two-byte characters
  std::string capped;
  for (int i = 0; i < 4096; ++i) capped += "\xC3\xA9";
  struct Case {
    std::string name;
    std::string bytes;
    std::int64_t anchor;
    LineTable expected_context;  // everything but the anchor
  };
  const std::vector<Case> cases = {
      {"crlf", "a\r\nb\r\nc\r\n", 2, {{1, "a\r"}, {3, "c\r"}}},
      {"utf8 bom", "\xEF\xBB\xBFone\ntwo\n", 2, {{1, "one"}}},
      {"utf16 bom", utf16le(u"on\u00e9\ntwo\nthree\n"), 3, {{1, "on\xC3\xA9"}, {2, "two"}}},
      {"utf32 bom", utf32le(U"one\n\U0001F600\nthree"), 1, {{2, "\xF0\x9F\x98\x80"}, {3, "three"}}},
      {"invalid utf8", "ok\n\xFF" "bad\nx\n", 3, {{1, "ok"}, {2, "\xEF\xBF\xBD" "bad"}}},
      {"lone CR", "a\rb\nc\n", 2, {{1, "a\rb"}}},
      {"capped", long_line + "\nhit\n", 2, {{1, capped}}},
      {"no final LF", "hit\ntail", 1, {{2, "tail"}}},
  };
  for (const Case& c : cases) {
    const std::string file = tree.write(c.name + ".txt", c.bytes);
    RgContextStore store;
    store.add_match_line(file, c.anchor, "MATCH");
    store.enable_disk_context(2, 0);
    LineTable expected = c.expected_context;
    expected[c.anchor] = "MATCH";
    EXPECT_EQ(*store.get(file), expected) << c.name;
  }
}

TEST(DiskContext, UnreadableFilesAndKeyedWritesAreNeverReadAgain) {
  TempTree tree;
  const std::string missing = tree.path("later.txt");
  const std::string dir = tree.path("adir");
  fs::create_directories(dir);
  RgContextStore store;
  store.add_match_line(missing, 2, "M");
  store.add_match_line(dir, 2, "M");
  store.enable_disk_context(2, 0);
  EXPECT_EQ(*store.get(missing), (LineTable{{2, "M"}}));
  EXPECT_EQ(*store.get(dir), (LineTable{{2, "M"}}));
  tree.write("later.txt", numbered_lines(5));
  EXPECT_EQ(*store.get(missing), (LineTable{{2, "M"}}));  // marked done before the failed read

  // A table written by a caller (set, or set-default of a missing path) is the caller's.
  const std::string five = tree.write("five.txt", numbered_lines(5));
  store.set(five, {{3, "mine"}});
  EXPECT_EQ(*store.get(five), (LineTable{{3, "mine"}}));
  const std::string other = tree.write("other.txt", numbered_lines(5));
  store.setdefault(other)[3] = "own";
  EXPECT_EQ(*store.get(other), (LineTable{{3, "own"}}));
}

TEST(DiskContext, SwitchedOnAfterAReadAndDecoded) {
  TempTree tree;
  const std::string file = tree.write("p.txt", "one\n!two\nthree\nfour\n");
  RgContextStore store([](std::string_view line) -> std::optional<std::string> {
    if (line.starts_with("!")) return std::nullopt;
    return "<" + std::string(line) + ">";
  });
  store.add_match_line(file, 3, "<three>");
  EXPECT_EQ(*store.get(file), (LineTable{{3, "<three>"}}));  // disk context still off
  store.enable_disk_context(-1, 0);
  EXPECT_EQ(store.get(file)->size(), 1u);  // a negative radius keeps it off
  store.enable_disk_context(1, -3);        // a negative cap means every anchor
  EXPECT_EQ(*store.get(file), (LineTable{{3, "<three>"}, {4, "<four>"}}));  // line 2 rejected
}

// ---- one-pass line cutting -------------------------------------------------------

// The cutter hands over the lines a split of the whole buffer gives, however the
// bytes come in pieces, and holds no byte of a line it does not want.
TEST(WantedLineCutter, LinesOfAWholeSplitWhateverThePieces) {
  const std::string longest(300000, 'x');
  const std::string bytes = "one\n" + longest + "\nthree\n\nfive\n" + longest + "y\nseven";
  std::vector<std::string> whole;  // line n at whole[n - 1]
  for (std::size_t start = 0;;) {
    const std::size_t end = bytes.find('\n', start);
    whole.push_back(bytes.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const std::vector<std::set<std::int64_t>> wanted_sets = {{1}, {2}, {1, 3, 4, 5}, {6, 7}, {7}, {2, 6}, {9}};
  for (const std::set<std::int64_t>& wanted : wanted_sets) {
    std::size_t longest_wanted = 0;
    std::map<std::int64_t, std::string> expected;
    for (const std::int64_t n : wanted) {
      if (n > static_cast<std::int64_t>(whole.size())) continue;
      expected[n] = whole[static_cast<std::size_t>(n - 1)];
      longest_wanted = std::max(longest_wanted, expected[n].size());
    }
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65536}, bytes.size()}) {
      std::map<std::int64_t, std::string> got;
      fsr::detail::WantedLineCutter cutter(wanted, [&](std::int64_t n, std::string_view raw) {
        EXPECT_TRUE(got.emplace(n, std::string(raw)).second) << "line " << n << " handed over twice";
      });
      std::size_t held = 0;
      bool done = false;
      for (std::size_t at = 0; at < bytes.size() && !done; at += piece) {
        done = cutter.feed(std::string_view(bytes).substr(at, piece));
        held = std::max(held, cutter.held_bytes());
      }
      if (!done) cutter.finish();
      const std::string label = "piece " + std::to_string(piece) + ", first wanted " + std::to_string(*wanted.begin());
      EXPECT_EQ(got, expected) << label;
      EXPECT_LE(held, longest_wanted) << label;
      EXPECT_EQ(done, *wanted.rbegin() < static_cast<std::int64_t>(whole.size())) << label;
    }
  }
}

// A single line of 96 MiB with its hit: its context read scans the line once and
// copies none of it, where a scan from the line's start after every chunk took
// minutes and a buffer of the whole line.
TEST(DiskContext, LongSingleLineIsReadInOnePass) {
  TempTree tree;
  const std::string file = tree.path("one_line.txt");
  {
    std::ofstream out(file, std::ios::binary);
    const std::string mib(1 << 20, 'a');
    for (int i = 0; i < 96; ++i) out << mib;
    out << "\nafter\n";
  }
  LineTable table{{1, "hit"}};
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  fsr::detail::read_disk_context(file, table, 2, 0, nullptr);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(table, (LineTable{{1, "hit"}, {2, "after"}}));
  // Bounds loose enough for a sanitizer build on a busy machine.
  EXPECT_LT(elapsed, std::chrono::seconds(2));
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "KiB of peak memory gained";
}

// Readers on many threads get one complete table; the file is read once.
TEST(DiskContext, ConcurrentReadersSeeOneCompleteTable) {
  TempTree tree;
  const std::string file = tree.write("c.txt", numbered_lines(200));
  RgContextStore store;
  for (int a = 10; a <= 190; a += 20) store.add_match_line(file, a, "M");
  for (int i = 0; i < 40; ++i) store.defer(file, context_event(file, 1, "deferred"));
  store.enable_disk_context(5, 0);
  std::vector<const LineTable*> seen(8, nullptr);
  std::vector<std::size_t> sizes(8, 0);
  {
    std::vector<std::jthread> readers;
    for (std::size_t t = 0; t < seen.size(); ++t) {
      readers.emplace_back([&, t] {
        seen[t] = store.get(file);
        sizes[t] = seen[t] ? seen[t]->size() : 0;
      });
    }
  }
  for (std::size_t t = 0; t < seen.size(); ++t) {
    EXPECT_EQ(seen[t], seen[0]);
    // The parsed line 1 is an anchor too: lines 1 to 15, then nine windows of 11 lines.
    EXPECT_EQ(sizes[t], 15u + 9 * 11);
  }
}

}  // namespace
