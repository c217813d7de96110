// The projected search over a real tree with real rg: plain files hold logical
// text, files ending in ".rot" hold it ROT13-encoded, and the test's projection
// compiles each logical keyword to its encoded form and decodes lines back.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/scan/rg_projection.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/errors.h"
#include "derived_store_fixture.h"
#include "test_files.h"

namespace kavri::fast_search {
namespace {

namespace fs = std::filesystem;
using rg_projection::RgProjectedQuery;
using test_support::write_file;

// Runs ripgrep_projected_search end to end over small trees and checks match order, decoded
// context, file counts, the facts left in the caller's status and the error paths, then tests
// merge_projected_context on its own. The search tests put the projection in force with
// rg_projection_scope before they search, and from there a path's suffix alone decides whether its
// file is projected. ROT13 is its own inverse, so rot13 serves three steps: encoding fixture
// files, encoding patterns and decoding matched lines.
std::string rot13(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 13) % 26);
    // A letter shifted above is still lowercase, so this test cannot shift it a second time.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + 13) % 26);
  }
  return out;
}

class Rot13Projection : public rg_projection::RgTextProjection {
 public:
  // Overrides what compile returns, to play a faulty projection.
  std::optional<std::vector<std::string>> patterns_override;

  bool applies_to(const std::string& path) const override { return path.ends_with(".rot"); }
  RgProjectedQuery compile(const std::vector<std::string>& keywords) const override {
    RgProjectedQuery query;
    for (const auto& keyword : keywords) {
      std::string pattern;
      for (char c : rot13(keyword)) {
        // Patterns are read as regexes, so punctuation is escaped to stay literal: keyword "a.b"
        // becomes "n\.o". The cast matters because isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(c))) pattern += '\\';
        pattern += c;
      }
      query.patterns.push_back(pattern);
    }
    // Replaces the patterns whatever the keywords were, which lets a test return a wrong count or
    // a bad string. decode_line is still set below.
    if (patterns_override) query.patterns = *patterns_override;
    query.decode_line = [](std::string_view line) { return rot13(line); };
    return query;
  }
};

class ProjectedSearchTest : public test_support::TempHomeTest {
 protected:
  ProjectedSearchTest() : TempHomeTest("kavri-proj") {}
  void SetUp() override {
    TempHomeTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the tree would be built on an unprepared tmp_.
    if (HasFatalFailure()) return;
    root_ = tmp_ + "/r";
    fs::create_directories(root_);
  }
  void plain(const std::string& rel, std::string_view text) { write_file(root_ + "/" + rel, text); }
  void projected(const std::string& rel, std::string_view logical) { write_file(root_ + "/" + rel, rot13(logical)); }
  ProjectedSearchOptions options() const {
    ProjectedSearchOptions o;
    o.max_matches_per_file = 10;
    o.timeout_sec = 30;
    o.filter_keyword_contract = true;
    return o;
  }

  std::string root_;
  // Shared with the installed scope, so a test can set patterns_override after installing it and
  // the next search sees the change.
  std::shared_ptr<Rot13Projection> projection_ = std::make_shared<Rot13Projection>();
};

TEST_F(ProjectedSearchTest, FindsLogicalKeywordsInPlainAndProjectedFiles) {
  plain("a.txt", "hello world\n");
  projected("b.rot", "first line\nsay Hello there\nlast line\n");
  projected("c.rot", "nothing here\n");
  // Holds both the logical word and its encoded form on one line, yet must count once: a.txt,
  // b.rot and this line make 3 matches.
  plain("d.txt", "uryyb is hello encoded\n");
  auto scope = rg_projection::rg_projection_scope(projection_);

  rg_status::RipgrepSearchStatus status;
  ProjectedSearchOptions o = options();
  o.status = &status;
  // The padding has to be trimmed for "hello world" to match at the start of its line, and case
  // ignored for "Hello" to match.
  const auto result = ripgrep_projected_search({"  hello "}, root_, o);
  ASSERT_EQ(result.matches.size(), 3u);
  // Plain matches first, then the projected ones, decoded to logical text.
  EXPECT_FALSE(result.matches[0].projected);
  EXPECT_FALSE(result.matches[1].projected);
  EXPECT_EQ(result.matches[2].path, root_ + "/b.rot");
  EXPECT_EQ(result.matches[2].line_number, 2);
  EXPECT_EQ(result.matches[2].content, "say Hello there");
  EXPECT_TRUE(result.matches[2].projected);
  // Both scans' counts are summed. ripgrep 13's JSON summary counts only the files
  // with a hit (c.rot has none), later versions every file searched.
  EXPECT_GE(result.files_searched, 3);
  EXPECT_LE(result.files_searched, 4);
  // Default radius 5 with aux mode "none": a projected file's context is decoded too.
  const LineTable* ctx = result.context->get(root_ + "/b.rot");
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->at(1), "first line");
  EXPECT_EQ(ctx->at(3), "last line");
  EXPECT_TRUE(result.context->contains(root_ + "/a.txt"));
  EXPECT_FALSE(status.timed_out() || status.cut_off() || status.truncated());
  EXPECT_GE(status.work_units(), 3);

  // Another aux mode scans with radius 0; an explicit radius is used as given.
  o.aux_mode = AuxMode::cache_glob;
  auto narrow = ripgrep_projected_search({"hello"}, root_, o);
  ctx = narrow.context->get(root_ + "/b.rot");
  // With radius 0 the file may have no context table or one without its neighbour lines; both are
  // accepted.
  EXPECT_TRUE(ctx == nullptr || !ctx->contains(1));
  o.context_lines = 1;
  narrow = ripgrep_projected_search({"hello"}, root_, o);
  ctx = narrow.context->get(root_ + "/b.rot");
  ASSERT_NE(ctx, nullptr);
  EXPECT_TRUE(ctx->contains(1));
}

TEST_F(ProjectedSearchTest, NothingToSearch) {
  auto scope = rg_projection::rg_projection_scope(projection_);
  rg_status::RipgrepSearchStatus status;
  ProjectedSearchOptions o = options();
  o.status = &status;
  o.timeout_sec = 0;  // would mark a timeout if a status were created
  // Both keywords are blank, so the search returns before it looks at the timeout and leaves the
  // status untouched.
  auto result = ripgrep_projected_search({" ", ""}, root_, o);
  EXPECT_TRUE(result.matches.empty());
  EXPECT_EQ(result.files_searched, 0);
  EXPECT_FALSE(status.timed_out());

  // A spent deadline: empty, and the caller learns of the timeout.
  result = ripgrep_projected_search({"hello"}, root_, o);
  EXPECT_TRUE(result.matches.empty());
  EXPECT_TRUE(status.timed_out());

  // An empty universe: no scan at all.
  rg_status::RipgrepSearchStatus fresh;
  // Fresh options bring back the 30 second timeout, and a new status is needed because the old one
  // is already marked timed out. The tree is still empty here.
  o = options();
  o.status = &fresh;
  result = ripgrep_projected_search({"hello"}, root_, o);
  EXPECT_TRUE(result.matches.empty());
  EXPECT_EQ(result.files_searched, 0);
  EXPECT_EQ(fresh.work_units(), 0);

  // Only projected files: the context is that scan's own.
  projected("only.rot", "hello\n");
  result = ripgrep_projected_search({"hello"}, root_, o);
  ASSERT_EQ(result.matches.size(), 1u);
  EXPECT_TRUE(result.context->contains(root_ + "/only.rot"));
  EXPECT_EQ(result.files_searched, 1);
}

TEST_F(ProjectedSearchTest, MisshapenProjectionFailsAfterThePlainScan) {
  plain("a.txt", "hello world\n");
  projected("b.rot", "hello\n");
  auto scope = rg_projection::rg_projection_scope(projection_);
  // Each case runs against three keywords. The first has two patterns and fails on the count; the
  // others have three, so the count passes and the bad second pattern is what gets rejected.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"uryyb", "jbeyq"}, "rg projection must compile exactly one pattern per keyword"},
      {{"uryyb", "", "k"}, "rg projection patterns must be non-empty physical-line strings"},
      {{"uryyb", "a\nb", "k"}, "rg projection patterns must be non-empty physical-line strings"},
      {{"uryyb", "a\rb", "k"}, "rg projection patterns must be non-empty physical-line strings"},
  };
  for (const auto& [patterns, message] : cases) {
    projection_->patterns_override = patterns;
    rg_status::RipgrepSearchStatus status;
    ProjectedSearchOptions o = options();
    o.status = &status;
    try {
      ripgrep_projected_search({"hello", "world", "x"}, root_, o);
      FAIL() << message;
    } catch (const rt::ValueError& e) {
      EXPECT_EQ(e.what(), message);
    }
    EXPECT_GE(status.work_units(), 1) << "the plain scan ran first and its facts reached the caller";
  }
}

TEST_F(ProjectedSearchTest, PlainScanSpendingTheBudgetSkipsProjectedFiles) {
  plain("a.txt", "hello world\n");
  projected("b.rot", "hello\n");
  auto scope = rg_projection::rg_projection_scope(projection_);
  for (const bool warn : {true, false}) {
    rg_status::RipgrepSearchStatus status;
    ProjectedSearchOptions o = options();
    o.status = &status;
    // The single hit in a.txt spends the whole budget, so b.rot must yield nothing although it
    // matches too.
    o.max_match_events = 1;
    o.warn_on_match_event_limit = warn;
    const auto result = ripgrep_projected_search({"hello"}, root_, o);
    ASSERT_EQ(result.matches.size(), 1u);
    EXPECT_EQ(result.matches[0].path, root_ + "/a.txt");
    // The count comes from ripgrep's closing summary, so a scan stopped at its limit reports 0
    // even with a match in hand.
    EXPECT_EQ(result.files_searched, 0);
    EXPECT_TRUE(status.cut_off());
    // The flag decides only whether the cut is also reported as truncation; cut_off is set in both
    // rounds.
    EXPECT_EQ(status.truncated(), warn);
  }
}

TEST(MergeProjectedContext, SmallerMapGoesIntoTheLarger) {
  auto map_of = [](const std::string& prefix, int n) {
    auto map = std::make_shared<RgContextStore>();
    // Keys are the prefix plus an index, such as "a0" and "a1", so maps with different prefixes
    // never collide and merged sizes simply add up.
    for (int i = 0; i < n; ++i) map->set(prefix + std::to_string(i), LineTable{{1, prefix}});
    return map;
  };
  auto two = map_of("a", 2);
  auto five = map_of("b", 5);
  auto merged = merge_projected_context(two, five);
  // The merge works in place and returns one of its inputs: five itself now holds 2 + 5 = 7
  // entries.
  EXPECT_EQ(merged.get(), five.get());
  EXPECT_EQ(merged->size(), 7u);
  // The larger map comes first this time, so argument order must not lose entries.
  merged = merge_projected_context(map_of("c", 5), map_of("d", 2));
  EXPECT_EQ(merged->size(), 7u);

  auto empty = std::make_shared<RgContextStore>();
  auto second = map_of("e", 3);
  EXPECT_EQ(merge_projected_context(empty, second).get(), second.get());
  EXPECT_EQ(second->size(), 3u);

  auto left = map_of("f", 2);
  auto right = map_of("g", 2);
  merged = merge_projected_context(left, right);
  // On equal sizes the second map is the one kept, and the first map's entries move into it.
  EXPECT_EQ(merged.get(), right.get());
  EXPECT_EQ(merged->size(), 4u);
  EXPECT_EQ(merged->get("f0")->at(1), "f");
}

}  // namespace
}  // namespace kavri::fast_search
