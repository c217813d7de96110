// Per-plan file admission: budget split, bridge tail, title and field signals,
// the declared-field lane and the deadline exits; one case over real rg matches.
#include "kavri/search/local_search/file_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kavri/scan/fast_search/fast_search.h"
#include "test_files.h"

namespace kavri::local_search::file_selection {
namespace {

using nlohmann::ordered_json;

RgMatch m(std::string path, std::int64_t line, std::string content) {
  RgMatch match;
  match.path = std::move(path);
  match.line_number = line;
  match.content = std::move(content);
  return match;
}

// The distinct paths of `matches` in order.
std::vector<std::string> files_of(const std::vector<RgMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& match : matches)
    if (out.empty() || out.back() != match.path) out.push_back(match.path);
  return out;
}

std::string pad(int i) { return (i < 10 ? "f0" : "f") + std::to_string(i); }

// `n` files whose coverage falls with their number: file i holds keywords i..n-1
// of k0..k(n-1) on its line, so every file has a distinct profile.
std::vector<RgMatch> graded_files(int n, std::vector<std::string>& keywords) {
  keywords.clear();
  for (int k = 0; k < n; ++k) keywords.push_back("k" + std::to_string(k));
  std::vector<RgMatch> out;
  for (int i = 0; i < n; ++i) {
    std::string line;
    for (int k = 0; k < n - i; ++k) line += "k" + std::to_string(k) + " ";
    out.push_back(m(pad(i), 3, line));
  }
  return out;
}

TEST(SelectPlanFiles, BudgetSplitsHeadAndTail) {
  struct Case {
    int files;
    std::int64_t budget;
    std::int64_t admitted, head, tail;
  };
  const std::vector<Case> cases = {{8, 10, 8, 8, 0},  {3, 1, 1, 1, 0},  {5, 2, 2, 1, 1},     {8, 5, 5, 4, 1},
                                   {31, 30, 30, 29, 1}, {100, 12, 12, 10, 2}, {100, 40, 40, 34, 6}, {4, 0, 1, 1, 0},
                                   {4, -3, 1, 1, 0}};
  for (const auto& c : cases) {
    std::vector<std::string> keywords;
    const auto matches = graded_files(c.files, keywords);
    ordered_json capture = ordered_json::object();
    SelectPlanFilesOptions options;
    options.capture_out = &capture;
    const auto selection = select_plan_files(matches, keywords, c.budget, options);
    const auto label = std::to_string(c.files) + "/" + std::to_string(c.budget);
    ASSERT_EQ(static_cast<std::int64_t>(selection.matches.size()), c.admitted) << label;
    EXPECT_EQ(capture["head_count"], c.head) << label;
    EXPECT_EQ(capture["tail_count"], c.tail) << label;
    EXPECT_EQ(capture["input_file_count"], c.files) << label;
    EXPECT_EQ(capture["limit"], c.budget) << label;
    EXPECT_EQ(capture["complete"], true) << label;
    EXPECT_FALSE(capture.contains("reason")) << label;
    // The head is the primary ranking's prefix: the best-covering files first.
    for (std::int64_t r = 0; r < c.head; ++r) EXPECT_EQ(selection.matches[r].path, pad(static_cast<int>(r))) << label;
    const auto& admitted = capture["admitted"];
    ASSERT_EQ(static_cast<std::int64_t>(admitted.size()), c.admitted);
    for (std::size_t r = 0; r < admitted.size(); ++r) {
      EXPECT_EQ(admitted[r]["admission_rank"], r + 1);
      EXPECT_EQ(admitted[r]["source"], static_cast<std::int64_t>(r) < c.head ? "head" : "tail");
    }
  }
}

TEST(SelectPlanFiles, TailAdmitsTheBridgeDocumentOfOneHeavyKeyword) {
  // 100 files: 90 cover many common keywords, one covers only the last, rare one.
  std::vector<std::string> keywords = {"alpha", "beta", "gamma", "delta", "zeta"};
  std::vector<RgMatch> matches;
  for (int i = 0; i < 99; ++i) matches.push_back(m(pad(i) + ".txt", 2, "alpha beta gamma delta"));
  matches.push_back(m("zz_bridge.txt", 40, "the zeta bridge"));
  DocFreqs df = {{"alpha", 99}, {"beta", 99}, {"gamma", 99}, {"delta", 99}, {"zeta", 1}};
  ordered_json capture = ordered_json::object();
  SelectPlanFilesOptions options;
  options.doc_freqs = &df;
  options.total_docs = 100;
  options.capture_out = &capture;
  const auto selection = select_plan_files(matches, keywords, 12, options);
  const auto files = files_of(selection.matches);
  ASSERT_EQ(files.size(), 12u);
  EXPECT_EQ(files[10], "zz_bridge.txt");  // the first tail slot
  EXPECT_EQ(capture["admitted"][10]["source"], "tail");
  EXPECT_EQ(capture["admitted"][10]["original_rank"], 100);
  // The weights handed back are the plan's, with corpus rarity.
  const auto expected = nlp::compute_keyword_weights(keywords, 0.15, &df, 100);
  EXPECT_EQ(selection.kw_weights, expected);

  // Without rarity the bridge keyword is the lightest, and the tail goes by coverage.
  const auto plain = select_plan_files(matches, keywords, 12);
  EXPECT_EQ(std::count(plain.matches.begin(), plain.matches.end(), matches.back()), 0);
}

TEST(SelectPlanFiles, ProfilesCountKeywordsOncePerFileAndTrustProjectedSubmatches) {
  const std::vector<std::string> keywords = {"cache", "store"};
  // a.txt holds "cache" on three lines, b.txt once: same coverage, more lines.
  std::vector<RgMatch> matches = {m("b.txt", 1, "cache"), m("a.txt", 1, "cache"), m("a.txt", 2, "cache cache"),
                                  m("a.txt", 3, "cache")};
  // A projected line proves only what ripgrep reported: "store" in its content is not
  // counted, "cache" in its submatches is.
  RgMatch projected = m("c.txt", 5, "store everywhere");
  projected.projected = true;
  projected.submatches = {" CACHE "};
  matches.push_back(projected);

  nlp::KeywordWeights weights = nlp::compute_keyword_weights(keywords);
  detail::ProfileContext context{&weights, "fixed", nullptr, {}};
  const auto group = [&](const std::string& path) {
    std::vector<RgMatch> out;
    for (const auto& match : matches)
      if (match.path == path) out.push_back(match);
    return out;
  };
  const auto a = detail::file_profile(group("a.txt"), context);
  const auto b = detail::file_profile(group("b.txt"), context);
  const auto c = detail::file_profile(group("c.txt"), context);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, (detail::FileProfile{1.0, 1.0, 1, 1}));
  EXPECT_EQ(*b, *a);
  EXPECT_EQ(*c, (detail::FileProfile{1.0, 1.0, 1, 5}));
  const auto none = detail::file_profile({m("d.txt", 9, "nothing"), m("d.txt", 4, "here")}, context);
  EXPECT_EQ(*none, (detail::FileProfile{0.0, 0.0, 0, 4}));
  // An expired deadline abandons the profile, whatever was found.
  detail::ProfileContext late{&weights, "fixed", nullptr, rt::deadline::Deadline::after(0)};
  EXPECT_FALSE(detail::file_profile(group("a.txt"), late));

  // More matched lines break the tie; then the path decides, whatever the input order.
  const auto order = files_of(select_plan_files(matches, keywords, 10).matches);
  EXPECT_EQ(order, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  std::vector<RgMatch> reversed(matches.rbegin(), matches.rend());
  const auto again = select_plan_files(reversed, keywords, 10).matches;
  EXPECT_EQ(files_of(again), order);
  // Each file's own matches stay in input order.
  EXPECT_EQ(again[0].line_number, 3);
}

TEST(SelectPlanFiles, RegexModeKeysAndFallback) {
  // "Handle\w+" compiles lower-cased and ignoring case; "foo(" does not compile and
  // is matched as plain text.
  const std::vector<std::string> keywords = {"Handle\\w+", "foo("};
  const std::vector<RgMatch> matches = {m("a.py", 1, "x = HANDLEREQUEST()"), m("b.py", 1, "call foo(1)"),
                                        m("c.py", 1, "handle only"), m("d.py", 2, "handlebar and foo(")};
  SelectPlanFilesOptions options;
  options.match_mode = "regex";
  options.title_line_field = true;  // no title bonus in regex mode
  const auto selection = select_plan_files(matches, keywords, 10, options);
  EXPECT_EQ(files_of(selection.matches), (std::vector<std::string>{"d.py", "a.py", "b.py", "c.py"}));
  ASSERT_EQ(selection.kw_weights.size(), 2u);
  EXPECT_EQ(selection.kw_weights[0].first, "handle\\w+");
}

TEST(SelectPlanFiles, TitleLineBonusRewardsARareTitleKeyword) {
  const std::vector<std::string> keywords = {"parser", "config"};
  // Equal coverage; only z.md holds "config" on its first line.
  const std::vector<RgMatch> matches = {m("a.md", 4, "parser config"), m("m.md", 4, "parser config"),
                                        m("z.md", 1, "Config parser"), m("a.md", 1, "parser"),
                                        m("m.md", 1, "parser"), m("z.md", 9, "unrelated")};
  SelectPlanFilesOptions options;
  options.title_line_field = true;
  const auto titled = files_of(select_plan_files(matches, keywords, 10, options).matches);
  // "parser" opens every file and earns nothing; "config" earns 1/1.15 * ln(4/2).
  EXPECT_EQ(titled, (std::vector<std::string>{"z.md", "a.md", "m.md"}));
  const auto untitled = files_of(select_plan_files(matches, keywords, 10).matches);
  EXPECT_EQ(untitled, (std::vector<std::string>{"a.md", "m.md", "z.md"}));
}

TEST(SelectPlanFiles, FieldScoresRankFirstAndSkipSynthesizedTitleLines) {
  const std::vector<std::string> keywords = {"solar", "panel", "inverter"};
  RgMatch title = m("a.md", 1, "Title: solar panel solar panel inverter");
  title.extractor = std::string(SOURCE_METADATA_EXTRACTOR);
  // a.md covers every keyword, but only through its synthesized title line, so its
  // body is empty; b.md's body answers the query.
  const std::vector<RgMatch> matches = {title, m("b.md", 7, "notes mention one solar panel among many other energy storage devices")};
  DocumentHeaders headers = {{"c.md", "unmatched"}};
  SelectPlanFilesOptions options;
  options.query = "solar panel";
  options.document_headers = &headers;
  EXPECT_EQ(files_of(select_plan_files(matches, keywords, 10, options).matches),
            (std::vector<std::string>{"b.md", "a.md"}));
  // Without query text coverage decides.
  options.query = "";
  EXPECT_EQ(files_of(select_plan_files(matches, keywords, 10, options).matches),
            (std::vector<std::string>{"a.md", "b.md"}));
}

TEST(SelectPlanFiles, DeclaredFieldLaneTakesItsShareOfTheBudget) {
  // Nine files answer the query in their bodies; f09 only through its declared
  // header, so it ranks last and falls outside the mixed admission.
  const std::vector<std::string> keywords = {"k0"};
  std::vector<RgMatch> matches;
  for (int i = 0; i < 9; ++i) matches.push_back(m(pad(i), 3, "k0 revenue growth"));
  matches.push_back(m("f09", 3, "k0 only"));
  DocumentHeaders headers = {{"f09", "growth"}};
  ordered_json capture = ordered_json::object();
  SelectPlanFilesOptions options;
  options.query = "revenue growth";
  options.document_headers = &headers;
  options.declared_field_admission_ratio = 0.25;
  options.capture_out = &capture;
  const auto files = files_of(select_plan_files(matches, keywords, 8, options).matches);
  // 8 * 0.25 = 2 lane slots: the first 6 of the mixed admission, the one scoring file,
  // then the best primary file not yet admitted.
  EXPECT_EQ(files, (std::vector<std::string>{"f00", "f01", "f02", "f03", "f04", "f05", "f09", "f06"}));
  EXPECT_EQ(capture["head_count"], 7);  // min(7 primary slots, 8 admitted - 1 lane file)
  EXPECT_EQ(capture["tail_count"], 1);
  EXPECT_EQ(capture["admitted"][6]["source"], "head");
  EXPECT_EQ(capture["admitted"][6]["original_rank"], 10);
  EXPECT_EQ(capture["admitted"][7]["source"], "tail");
  // Without the share the tail slot goes to f07.
  options.declared_field_admission_ratio = 0.0;
  EXPECT_EQ(files_of(select_plan_files(matches, keywords, 8, options).matches).back(), "f07");
}

TEST(SelectPlanFiles, NothingToSelectAndDeadlineCaptures) {
  ordered_json capture = {{"caller_key", "kept"}, {"reason", "stale"}};
  SelectPlanFilesOptions options;
  options.capture_out = &capture;
  auto empty = select_plan_files({}, {"a"}, 5, options);
  EXPECT_TRUE(empty.matches.empty());
  EXPECT_TRUE(empty.kw_weights.empty());
  EXPECT_EQ(capture, (ordered_json{{"caller_key", "kept"},
                                   {"reason", "stale"},
                                   {"complete", true},
                                   {"input_file_count", 0},
                                   {"limit", 5},
                                   {"head_count", 0},
                                   {"tail_count", 0},
                                   {"admitted", ordered_json::array()}}));

  // Already expired on entry: no reason, the distinct files counted.
  capture = ordered_json::object();
  options.deadline_s = rt::deadline::Deadline::after(0);
  const std::vector<RgMatch> few = {m("a", 1, "x"), m("b", 1, "x"), m("a", 2, "x")};
  auto late = select_plan_files(few, {"x"}, 5, options);
  EXPECT_TRUE(late.matches.empty());
  EXPECT_TRUE(late.kw_weights.empty());
  EXPECT_EQ(capture["complete"], false);
  EXPECT_EQ(capture["input_file_count"], 2);
  EXPECT_FALSE(capture.contains("reason"));

  // Expiring while the selection works: never a partial admission.
  std::vector<std::string> keywords;
  for (int k = 0; k < 30; ++k) keywords.push_back("absent" + std::to_string(k));
  std::vector<RgMatch> many;
  for (int i = 0; i < 50000; ++i) many.push_back(m("dir/file" + std::to_string(i), 1, "some ordinary line of text"));
  capture = ordered_json::object();
  options.deadline_s = rt::deadline::Deadline::after(0.01);
  auto cut = select_plan_files(many, keywords, 20, options);
  EXPECT_TRUE(cut.matches.empty());
  EXPECT_EQ(capture["complete"], false);
  EXPECT_EQ(capture["head_count"], 0);
  EXPECT_EQ(capture["tail_count"], 0);
  EXPECT_EQ(capture["admitted"], ordered_json::array());
  if (!cut.kw_weights.empty()) {
    EXPECT_EQ(cut.kw_weights.size(), 30u);
    EXPECT_EQ(capture["reason"], "deadline_exhausted");
    EXPECT_EQ(capture["input_file_count"], 50000);
  }
}

TEST(SelectPlanFiles, RealScanMatchesAreAdmittedWholeFileByFile) {
  test_support::TempTree tree("kavri-file-selection");
  for (int i = 0; i < 7; ++i)
    tree.write("docs/common" + std::to_string(i) + ".txt",
               "intro\nretry budget and timeout\nmore retry budget\nend\n");
  tree.write("docs/rare.txt", "only the jitter knob lives here\n");
  tree.write("docs/none.txt", "nothing relevant\n");
  const std::vector<std::string> keywords = {"retry", "budget", "timeout", "jitter"};
  const auto scan = fast_search::ripgrep_search(keywords, tree.root().string());
  ASSERT_FALSE(scan.matches.empty());
  DocFreqs df;
  for (const auto& kw : keywords) {
    std::set<std::string> files;
    for (const auto& match : scan.matches)
      if (match.content.find(kw) != std::string::npos) files.insert(match.path);
    df[kw] = static_cast<std::int64_t>(files.size());
  }
  SelectPlanFilesOptions options;
  options.doc_freqs = &df;
  options.total_docs = 9;
  const auto selection = select_plan_files(scan.matches, keywords, 6, options);
  const auto files = files_of(selection.matches);
  ASSERT_EQ(files.size(), 6u);
  // Five common files by path in the head, the rare keyword's file in the tail.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(files[i], tree.path("docs/common" + std::to_string(i) + ".txt"));
  EXPECT_EQ(files[5], tree.path("docs/rare.txt"));
  // Every admitted file brings all of its matches, and only admitted files appear.
  for (const auto& file : files) {
    const auto in = std::count_if(scan.matches.begin(), scan.matches.end(), [&](auto& x) { return x.path == file; });
    const auto out = std::count_if(selection.matches.begin(), selection.matches.end(),
                                   [&](auto& x) { return x.path == file; });
    EXPECT_EQ(in, out) << file;
  }
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), files.size());  // grouped, not interleaved
}

// ---- The declared-field lane on its own -------------------------------------------

struct LaneFixture {
  std::vector<std::vector<RgMatch>> storage;
  std::vector<RankedFileEntry> primary;
  explicit LaneFixture(int n) : storage(static_cast<std::size_t>(n)) {
    for (int i = 0; i < n; ++i) primary.push_back({pad(i), &storage[static_cast<std::size_t>(i)]});
  }
  std::vector<RankedFileEntry> first(int n) const { return {primary.begin(), primary.begin() + n}; }
  static std::vector<std::string> paths(const std::vector<RankedFileEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
  }
};

TEST(DeclaredFieldLane, OffWithoutShareScoresOrSlots) {
  LaneFixture f(10);
  const auto ranked = f.first(5);
  const std::unordered_map<std::string, double> scores = {{"f09", 0.5}};
  for (const auto& [share, map, budget] : std::vector<std::tuple<double, std::unordered_map<std::string, double>, int>>{
           {0.0, scores, 5}, {-1.0, scores, 5}, {0.5, {}, 5}, {0.1, scores, 5}}) {
    const auto lane = reserve_declared_field_lane(ranked, f.primary, map, budget, share);
    EXPECT_EQ(lane.admitted, ranked);
    EXPECT_EQ(lane.lane_count, 0);
  }
}

TEST(DeclaredFieldLane, ReservesScoresAndRefillsFromPrimary) {
  LaneFixture f(60);
  // Budget 40, share 0.25: 10 slots; three files outside the kept 30 score.
  const std::unordered_map<std::string, double> scores = {
      {"f45", 0.2}, {"f50", 0.9}, {"f33", 0.5}, {"f05", 0.99} /* already kept */, {"f40", 0.0}};
  auto ranked = f.first(40);
  const auto lane = reserve_declared_field_lane(ranked, f.primary, scores, 40, 0.25);
  std::vector<std::string> expected = LaneFixture::paths(f.first(30));
  for (const char* p : {"f50", "f33", "f45", "f30", "f31", "f32", "f34", "f35", "f36", "f37"}) expected.push_back(p);
  EXPECT_EQ(LaneFixture::paths(lane.admitted), expected);
  EXPECT_EQ(lane.lane_count, 3);

  // Equal scores go by path; a share above 1 is the whole budget; lane files never
  // displace kept files and only the best `slots` enter.
  const std::unordered_map<std::string, double> ties = {{"f12", 0.5}, {"f11", 0.5}, {"f10", 0.1}, {"f13", 0.7}};
  const auto whole = reserve_declared_field_lane(f.first(4), f.primary, ties, 4, 1.5);
  EXPECT_EQ(LaneFixture::paths(whole.admitted), (std::vector<std::string>{"f13", "f11", "f12", "f10"}));
  EXPECT_EQ(whole.lane_count, 4);
  const auto two = reserve_declared_field_lane(f.first(10), f.primary, ties, 10, 0.2);
  EXPECT_EQ(LaneFixture::paths(two.admitted),
            (std::vector<std::string>{"f00", "f01", "f02", "f03", "f04", "f05", "f06", "f07", "f13", "f11"}));

  // Scores that are all zero still reserve the slots, refilled in primary order.
  const std::unordered_map<std::string, double> zero = {{"f00", 0.0}};
  std::vector<RankedFileEntry> with_tail = f.first(3);
  with_tail.push_back(f.primary[20]);  // a tail admission
  const auto refill = reserve_declared_field_lane(with_tail, f.primary, zero, 4, 0.25);
  EXPECT_EQ(LaneFixture::paths(refill.admitted), (std::vector<std::string>{"f00", "f01", "f02", "f03"}));
  EXPECT_EQ(refill.lane_count, 0);
}

}  // namespace
}  // namespace kavri::local_search::file_selection
