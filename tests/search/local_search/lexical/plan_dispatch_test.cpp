#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "kavri/search/local_search/lexical/lexical.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/pyfmt.h"

namespace kavri::local_search::lexical {
namespace {

using json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

NoIndexQueryPlan plan(std::string name, Strings keywords) {
  NoIndexQueryPlan p;
  p.name = std::move(name);
  p.keywords = std::move(keywords);
  return p;
}

RgMatch match(std::string path, std::int64_t line, std::string content) {
  RgMatch m;
  m.path = std::move(path);
  m.line_number = line;
  m.content = std::move(content);
  return m;
}

std::vector<std::int64_t> lines_of(const PlanMatchesMap& map, const std::string& name) {
  std::vector<std::int64_t> out;
  for (const RgMatch& m : *map.find(name)) out.push_back(m.line_number);
  return out;
}

TEST(DispatchToPlans, MatchesReachThePlansWhoseKeywordsTheLineSatisfies) {
  std::vector<NoIndexQueryPlan> plans = {plan("nlp", {"config", "loader"}), plan("hyde", {"loader"}),
                                         plan("code_literals", {"Config"}), plan("idle", {"absent"})};
  std::vector<RgMatch> matches = {
      match("a.py", 1, "installed_service_config = 1"),  // "config" only inside a longer word
      match("a.py", 2, "config loader here"),            // three plans, two keys of nlp
      match("b.py", 3, "CONFIG again"),
      match("b.py", 4, "config config"),
  };
  auto [map, dfs] = dispatch_rg_matches_to_plans(plans, {"config", "loader", "absent"}, matches);
  EXPECT_EQ(lines_of(map, "nlp"), (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_EQ(lines_of(map, "hyde"), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(lines_of(map, "code_literals"), (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_TRUE(map.find("idle")->empty());
  std::vector<std::pair<std::string, std::int64_t>> df(dfs.begin(), dfs.end());
  EXPECT_EQ(df, (std::vector<std::pair<std::string, std::int64_t>>{{"config", 2}, {"loader", 1}}));

  // A plan listed with an empty share carries nothing; unlisted plans use their own.
  PlanKeywords shares = {{"nlp", {}}, {"hyde", {"config"}}};
  DispatchToPlansOptions options;
  options.plan_keywords = &shares;
  auto [narrowed, _] = dispatch_rg_matches_to_plans(plans, {"config", "loader"}, matches, options);
  EXPECT_TRUE(narrowed.find("nlp")->empty());
  EXPECT_EQ(lines_of(narrowed, "hyde"), (std::vector<std::int64_t>{2, 3, 4}));

  auto [none, none_df] = dispatch_rg_matches_to_plans(plans, {"config"}, {});
  EXPECT_EQ(none.size(), 4u);
  EXPECT_TRUE(none_df.empty());
}

TEST(DispatchToPlans, ProjectedMatchesTrustTheirSubmatches) {
  RgMatch projected = match("p.txt", 1, "alpha beta");
  projected.projected = true;
  projected.submatches = {"Alpha"};
  auto [map, dfs] =
      dispatch_rg_matches_to_plans({plan("a", {"alpha"}), plan("b", {"beta"})}, {"alpha", "beta"}, {projected});
  EXPECT_EQ(map.find("a")->size(), 1u);
  EXPECT_TRUE(map.find("b")->empty());
  EXPECT_EQ(dfs.find("beta"), nullptr);
}

TEST(DispatchToPlans, DiagnosticRowsCountMarginalAndExclusiveFiles) {
  std::vector<RgMatch> matches = {match("1", 1, "a x"), match("2", 1, "a b"), match("3", 1, "b"),
                                  match("3", 2, "b more")};
  for (int i = 4; i <= 40; ++i) matches.push_back(match(std::to_string(i), 1, "nothing"));
  // Two written forms of "a" share one key; the row shows the first.
  Strings searched = {"A", "b", "c", "a"};
  struct Case {
    std::optional<std::int64_t> sample;
    double ratio_b;
  };
  for (const Case& c : {Case{1000, 0.002}, Case{std::nullopt, 0.05}, Case{10, 0.05}}) {
    json diagnostics = json::object();
    DispatchToPlansOptions options;
    options.keyword_diagnostics = &diagnostics;
    options.sample_file_count = c.sample;
    dispatch_rg_matches_to_plans({plan("p", {"a", "b", "c"})}, searched, matches, options);
    EXPECT_EQ(diagnostics["keyword_match_diagnostic_count"], 3);
    const json& rows = diagnostics["keyword_match_diagnostics"];
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (json{{"keyword", "A"},
                             {"df", 2},
                             {"zero_hit", false},
                             {"marginal_files", 2},
                             {"exclusive_files", 1},
                             {"sample_doc_ratio", rows[0]["sample_doc_ratio"]}}));
    EXPECT_EQ(rows[1]["marginal_files"], 1);
    EXPECT_EQ(rows[1]["exclusive_files"], 1);
    EXPECT_DOUBLE_EQ(rows[1]["sample_doc_ratio"].get<double>(), c.ratio_b);
    EXPECT_EQ(rows[2]["zero_hit"], true);
    EXPECT_EQ(rows[2]["marginal_files"], 0);
  }
}

TEST(DispatchToPlans, RowsAreCappedAtFifty) {
  Strings searched;
  for (int i = 0; i < 60; ++i) searched.push_back("k" + std::to_string(i));
  json diagnostics = json::object();
  DispatchToPlansOptions options;
  options.keyword_diagnostics = &diagnostics;
  dispatch_rg_matches_to_plans({plan("p", searched)}, searched, {}, options);
  EXPECT_EQ(diagnostics["keyword_match_diagnostic_count"], 60);
  EXPECT_EQ(diagnostics["keyword_match_diagnostics"].size(), 50u);
}

TEST(RecordKeywordMatchDiagnostics, WritesCountsUnderTheSearchedForms) {
  json meta = {{"other", 1}, {"match_count", 99}};
  KwDocFreqs dfs;
  dfs["alpha"] = 2;
  record_keyword_match_diagnostics(meta, {"Alpha", "beta"}, dfs, 7);
  EXPECT_EQ(meta, (json{{"other", 1},
                        {"match_count", 7},
                        {"doc_freqs", {{"Alpha", 2}, {"beta", 0}}},
                        {"searched_keywords_with_matches", {"Alpha"}},
                        {"searched_keywords_without_matches", {"beta"}}}));
}

}  // namespace
}  // namespace kavri::local_search::lexical

namespace kavri::local_search::lexical {
namespace {

// Matches handed over to the dispatch reach the same plans, in the same order, with
// the same file counts and rows, as matches it copies; and both agree line by line
// with the contract itself, on lines that fold case, carry non-ASCII text, hold
// overlapping keywords or one keyword inside another, and on files that recur
// apart (the file counts must not take a recurring path twice).
TEST(DispatchToPlans, HandedOverMatchesDispatchAsCopiedOnesOnTrickyLines) {
  const std::vector<NoIndexQueryPlan> plans = {plan("nlp", {"spin lock", "lock", "straße", "ΣΟΦΙΑ"}),
                                               plan("hyde", {"spinlock", "ock", "İstanbul"}),
                                               plan("code_literals", {"Lock"})};
  const Strings searched = {"spin lock", "lock", "straße", "ΣΟΦΙΑ", "spinlock", "ock", "İstanbul"};
  std::vector<RgMatch> matches = {
      match("a.c", 1, "SPIN  LOCK held"),            // inner space run: "spin lock" needs one space
      match("a.c", 2, "spin lock and spinlock"),     // overlapping keywords, one inside another
      match("b.c", 3, "raw_spinlock_t lock;"),       // word keyword only inside a longer word, then alone
      match("b.c", 4, "STRASSE und Straße"),         // full vs simple folding
      match("a.c", 5, "σοφια and ΣΟΦΙΑ"),             // a file recurring after another one
      match("c.c", 6, "İSTANBUL istanbul İstanbul"),  // dotted capital I
      match("c.c", 7, "nothing here"),
      match("d.c", 8, "block clock unlock"),          // "ock" and "lock" as word tails
  };
  const std::vector<RgMatch> kept = matches;
  json copied_rows = json::object(), moved_rows = json::object();
  DispatchToPlansOptions copied_options, moved_options;
  copied_options.keyword_diagnostics = &copied_rows;
  moved_options.keyword_diagnostics = &moved_rows;
  copied_options.sample_file_count = moved_options.sample_file_count = 10;
  auto [copied, copied_df] = dispatch_rg_matches_to_plans(plans, searched, kept, copied_options);
  auto [moved, moved_df] = dispatch_rg_matches_to_plans(plans, searched, std::move(matches), moved_options);

  ASSERT_EQ(copied.size(), moved.size());
  for (const auto& [name, list] : copied) {
    SCOPED_TRACE(name);
    EXPECT_EQ(*moved.find(name), list);
  }
  EXPECT_EQ(std::vector(copied_df.begin(), copied_df.end()), std::vector(moved_df.begin(), moved_df.end()));
  EXPECT_EQ(copied_rows, moved_rows);

  // The oracle: each plan takes a line when one of its keys satisfies the contract.
  for (const NoIndexQueryPlan& p : plans) {
    SCOPED_TRACE(p.name);
    std::vector<std::int64_t> expected;
    for (const RgMatch& m : kept) {
      const std::string folded = rg_contract::fold(m.content);
      if (std::any_of(p.keywords.begin(), p.keywords.end(),
                      [&](const std::string& kw) { return rg_contract::line_matches(detail::keyword_key(kw), folded); }))
        expected.push_back(m.line_number);
    }
    EXPECT_EQ(lines_of(moved, p.name), expected);
  }
  std::map<std::string, std::set<std::string>> files;
  for (const RgMatch& m : kept)
    for (const std::string& kw : searched)
      if (rg_contract::line_matches(detail::keyword_key(kw), rg_contract::fold(m.content)))
        files[detail::keyword_key(kw)].insert(m.path);
  for (const auto& [key, count] : moved_df) EXPECT_EQ(count, static_cast<std::int64_t>(files[key].size())) << key;
  EXPECT_EQ(moved_df.size(), files.size());
  EXPECT_EQ(*moved_df.find("lock"), 2);  // a.c and b.c; d.c has it only inside longer words
}

}  // namespace
}  // namespace kavri::local_search::lexical

namespace kavri::local_search::lexical {
namespace {

// Generated lines of nested, overlapping and adjacent keywords in mixed case and
// script, over files that come in runs and recur: every plan's list and every key's
// file count equal a full re-match of every line with every key.
TEST(DispatchToPlans, GeneratedLinesDispatchAsAFullReMatch) {
  const Strings fragments = {"lock", "LOCK", "spin", "spin lock", "spinlock", "abc", "bcd", "abcd", "_", "x",  " ",
                             " ",    "\u00E9", "\u03A3", "\u017F", "\u0130", "-",   "S",    "K",    "\u212A", "o"};
  const std::vector<NoIndexQueryPlan> plans = {plan("nlp", {"spin lock", "lock", "abc"}),
                                               plan("hyde", {"bcd", "abcd", "\u017F", "lock"}),
                                               plan("code_literals", {"x", "\u03C3", "k", "i\u0307"}),
                                               plan("idle", {"absent"})};
  const Strings searched = {"spin lock", "lock", "abc", "bcd", "abcd", "\u017F", "x", "\u03C3", "k", "i\u0307"};
  const Strings paths = {"a.c", "b.c", "c.c", "d.c"};
  std::vector<RgMatch> matches;
  std::uint32_t seed = 12345;
  auto next = [&seed](std::uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % bound;
  };
  std::size_t path = 0;
  for (std::int64_t line = 1; line <= 600; ++line) {
    if (next(6) == 0) path = next(static_cast<std::uint32_t>(paths.size()));
    std::string content;
    for (std::uint32_t n = 1 + next(8); n > 0; --n) content += fragments[next(static_cast<std::uint32_t>(fragments.size()))];
    matches.push_back(match(paths[path], line, content));
  }
  const std::vector<RgMatch> kept = matches;
  json diagnostics = json::object();
  DispatchToPlansOptions options;
  options.keyword_diagnostics = &diagnostics;
  options.sample_file_count = 2;  // below the paths seen: they are the denominator
  auto [map, dfs] = dispatch_rg_matches_to_plans(plans, searched, std::move(matches), options);

  std::map<std::string, std::set<std::string>> files;
  for (const NoIndexQueryPlan& p : plans) {
    SCOPED_TRACE(p.name);
    std::vector<RgMatch> expected;  // whole records: a moved match must arrive intact
    for (const RgMatch& m : kept) {
      bool hit = false;
      for (const std::string& kw : p.keywords) {
        const std::string key = detail::keyword_key(kw);
        if (std::find(searched.begin(), searched.end(), kw) == searched.end()) continue;
        if (!rg_contract::line_matches(key, rg_contract::fold(m.content))) continue;
        hit = true;
        files[key].insert(m.path);
      }
      if (hit) expected.push_back(m);
    }
    EXPECT_EQ(*map.find(p.name), expected);
  }
  for (const auto& [key, count] : dfs) EXPECT_EQ(count, static_cast<std::int64_t>(files[key].size())) << key;
  EXPECT_EQ(dfs.size(), files.size());

  // The rows, from the same re-match: marginal files are new to the keys before,
  // exclusive ones carry this key alone.
  std::map<std::string, int> keys_per_file;
  for (const auto& [key, paths] : files)
    for (const std::string& path : paths) ++keys_per_file[path];
  std::set<std::string> seen;
  json expected_rows = json::array();
  for (const std::string& kw : searched) {
    const std::set<std::string>& paths = files[detail::keyword_key(kw)];
    std::int64_t marginal = 0, exclusive = 0;
    for (const std::string& path : paths) {
      marginal += seen.count(path) == 0;
      exclusive += keys_per_file[path] == 1;
    }
    seen.insert(paths.begin(), paths.end());
    const auto df = static_cast<std::int64_t>(paths.size());
    expected_rows.push_back(json{{"keyword", kw},
                                 {"df", df},
                                 {"zero_hit", paths.empty()},
                                 {"marginal_files", marginal},
                                 {"exclusive_files", exclusive},
                                 {"sample_doc_ratio", rt::pyfmt::py_round(static_cast<double>(df) / 4.0, 6)}});
  }
  EXPECT_EQ(diagnostics["keyword_match_diagnostics"], expected_rows);
}

}  // namespace
}  // namespace kavri::local_search::lexical
