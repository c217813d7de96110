// The dispatch autocut shadow: which generated compounds a pre-scan cut would drop,
// and whether the scan just run shows the cut would have acquired the same files.
#include <gtest/gtest.h>

#include "kavri/search/local_search/lexical/lexical.h"

namespace kavri::local_search::lexical {
namespace {

using json = nlohmann::ordered_json;

// A dispatch row selected by (plan, rank) pairs; rank 0 leaves the rank out.
json row(const std::string& keyword, std::vector<std::pair<std::string, int>> plans, json role = nullptr) {
  // Starting from an explicit array makes a row without plans carry an empty list; a default json
  // value would stay null when the loop adds nothing.
  json entries = json::array();
  for (const auto& [name, rank] : plans) {
    json entry = {{"name", name}};
    if (rank) entry["rank"] = rank;
    entries.push_back(std::move(entry));
  }
  // A role left out is written as JSON null, which differs from the empty string that one case
  // below passes as a role.
  return {{"keyword", keyword}, {"protected_role", std::move(role)}, {"plans", std::move(entries)}};
}

// The values are taken as json rather than bool and int so that a test can hand in wrong types,
// such as 1 for zero_hit or 2.5 for a file count.
json match(const std::string& keyword, json zero_hit, json marginal = 0, json exclusive = 0) {
  return {{"keyword", keyword}, {"zero_hit", std::move(zero_hit)}, {"marginal_files", std::move(marginal)},
          {"exclusive_files", std::move(exclusive)}};
}

json shadow(json dispatch_rows, json match_rows = json::array(), bool code_mode = false) {
  // The stale string stands for a record left by an earlier scan. Every test that goes through
  // this helper therefore also checks that the old value is replaced and not merged into.
  json diagnostics = {{"dispatch_keywords", std::move(dispatch_rows)},
                      {"keyword_match_diagnostics", std::move(match_rows)},
                      {"dispatch_autocut_shadow", "stale"}};
  record_dispatch_autocut_shadow(diagnostics, code_mode);
  return diagnostics["dispatch_autocut_shadow"];
}

TEST(DispatchAutocutShadow, EmptyAndCodeModeRecords) {
  json empty = json::object();
  // The diagnostics object has neither dispatch rows nor match rows here, and a complete record is
  // still expected.
  record_dispatch_autocut_shadow(empty, false);
  // Comparing the dumped text pins the order of the keys and the form of the numbers as well as
  // the values, so a reordered record fails here.
  EXPECT_EQ(empty["dispatch_autocut_shadow"].dump(),
            json({{"policy", "shadow_generated_compound_v1"},
                  {"applied", false},
                  {"enabled", true},
                  {"dispatch_keyword_count", 0},
                  {"observed_zero_hit_count", 0},
                  {"candidate_keyword_count", 0},
                  {"candidate_zero_hit_count", 0},
                  {"candidate_with_matches_count", 0},
                  {"candidate_unobserved_count", 0},
                  {"candidate_marginal_files_total", 0},
                  {"candidate_exclusive_files_total", 0},
                  {"protected_keyword_count", 0},
                  {"protected_zero_hit_count", 0},
                  {"protection_counts", json::object()},
                  {"counterfactual_rg_equivalent", true},
                  {"candidates", json::array()}})
                .dump());
  json code_empty = shadow(json::array(), json::array(), true);
  EXPECT_EQ(code_empty["enabled"], false);
  EXPECT_EQ(code_empty["protection_counts"], json::object());
  // With no rows there are no candidates, yet code mode reports false where the enabled run above
  // reports true for the same empty cut.
  EXPECT_EQ(code_empty["counterfactual_rg_equivalent"], false);

  // Code mode classifies nothing: every usable row is protected; unusable rows count nowhere.
  json code = shadow(json{row("alpha beta gamma", {{"hyde", 1}}), row("delta", {{"nlp", 1}}), row("eps", {}),
                          json{{"keyword", 7}}, json{{"keyword", "  "}}, "not a row"},
                     json{match("delta", true), match("zeta", true)}, true);
  // The three usable rows are "alpha beta gamma", "delta" and "eps"; the numeric keyword, the
  // blank keyword and the bare string are skipped.
  EXPECT_EQ(code["dispatch_keyword_count"], 3);
  EXPECT_EQ(code["protected_keyword_count"], 3);
  EXPECT_EQ(code["protected_zero_hit_count"], 1);
  // This count runs over the match rows, so "zeta" adds to it although it was never dispatched.
  // The protected count above sees only "delta".
  EXPECT_EQ(code["observed_zero_hit_count"], 2);
  EXPECT_EQ(code["candidate_keyword_count"], 0);
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(code["protection_counts"], (json{{"code_mode", 3}}));
  EXPECT_EQ(code["candidates"], json::array());
}

TEST(DispatchAutocutShadow, ProtectionReasonsAndTheRouteGuard) {
  struct Case {
    const char* what;
    json rows;
    json protection_counts;
    json candidates;
  };
  // The guard keeps one compound for a plan that would otherwise lose all its keywords. With ranks
  // 2 and 1, the rank 1 compound is kept although it is listed second. Once "backoff" is protected
  // in the same plan, the guard has nothing to do and both compounds become candidates.
  const std::vector<Case> cases = {
      {"a plan's only compound is guarded",
       json::array({row("exponential backoff retry", {{"hyde", 1}})}),
       {{"route_guard", 1}},
       json::array()},
      {"the best-ranked compound is guarded",
       json{row("jitter between retry attempts", {{"expand_0", 2}}), row("exponential backoff retry", {{"expand_0", 1}})},
       {{"route_guard", 1}},
       json{"jitter between retry attempts"}},
      {"a protected keyword retains its plan",
       json{row("jitter between retry attempts", {{"expand_0", 2}}), row("exponential backoff retry", {{"expand_0", 1}}),
            row("backoff", {{"expand_0", 3}})},
       {{"rare_short_anchor", 1}},
       json{"jitter between retry attempts", "exponential backoff retry"}},
      {"without usable ranks the first is guarded",
       json{row("first long compound", {{"hyde", 0}}), row("second long compound", {{"hyde", 0}})},
       {{"route_guard", 1}},
       json{"second long compound"}},
      {"routes",
       json{row("one two three", {{"hyde", 1}, {"expand_0", 1}}), row("four five six", {{"hyde", 1}, {"normal_bridge", 1}}),
            row("seven eight nine", {{"hyde", 1}, {"hyde", 2}}), row("ten eleven twelve", {}),
            row("thirteen fourteen fifteen", {{"phrases", 1}})},
       {{"bridge", 1}, {"multi_plan_consensus", 3}, {"unsupported_route", 1}},
       json::array()},
      {"roles and forms",
       json{row("primary role keyword", {{"hyde", 1}}, "primary"), row("empty role keyword", {{"hyde", 2}}, ""),
            row("read-only file cache", {{"hyde", 3}}), row("retry after 30 seconds", {{"hyde", 4}}),
            row("Retry After Thirty", {{"hyde", 5}}), row("retry after thirty seconds", {{"hyde", 6}}),
            row("\xe9\x87\x8d\xe8\xaf\x95 \xe7\xad\x96\xe7\x95\xa5", {{"hyde", 7}}),
            row("caf\xc3\xa9 au lait", {{"hyde", 8}})},
       {{"entity_or_source_form", 4}, {"rare_short_anchor", 1}, {"raw_literal", 1}},
       json{"empty role keyword", "retry after thirty seconds"}},
  };
  for (const Case& c : cases) {
    json record = shadow(c.rows);
    // The expected reasons stand in alphabetical order, not in the order the rows produce them,
    // and the dumped text makes that order part of the check.
    EXPECT_EQ(record["protection_counts"].dump(), c.protection_counts.dump()) << c.what;
    EXPECT_EQ(record["candidates"], c.candidates) << c.what;
    // The count equals the list size because each case has few candidates; the last test shows the
    // list stopping at 20 while the count goes on.
    EXPECT_EQ(record["candidate_keyword_count"], c.candidates.size()) << c.what;
    EXPECT_EQ(record["dispatch_keyword_count"], c.rows.size()) << c.what;
    // No candidate was observed in this scan, so only an empty cut is equivalent.
    EXPECT_EQ(record["counterfactual_rg_equivalent"], c.candidates.empty()) << c.what;
  }
}

TEST(DispatchAutocutShadow, TheVerdictReadsTheScansMatchRows) {
  // "backoff" is protected and keeps the hyde plan, so the route guard spares none of the four
  // compounds and all of them are candidates.
  const json rows = {row("backoff", {{"hyde", 1}}),          row("alpha beta gamma", {{"hyde", 2}}),
                     row("delta epsilon zeta", {{"hyde", 3}}), row("retry budget policy", {{"hyde", 4}}),
                     row("never searched here", {{"hyde", 5}})};
  json zero_only = shadow(rows, json{match("backoff", true), match("alpha beta gamma", true, 4, 2),
                                     match("delta epsilon zeta", true), match("retry budget policy", true),
                                     match("never searched here", true)});
  EXPECT_EQ(zero_only["candidate_zero_hit_count"], 4);
  EXPECT_EQ(zero_only["protected_zero_hit_count"], 1);
  // The 4 marginal and 2 exclusive files of "alpha beta gamma" are summed although its row says
  // zero_hit, and the verdict below stays true: it follows zero_hit, not the file totals.
  EXPECT_EQ(zero_only["candidate_marginal_files_total"], 4);
  EXPECT_EQ(zero_only["candidate_exclusive_files_total"], 2);
  EXPECT_EQ(zero_only["counterfactual_rg_equivalent"], true);

  // A merely truthy zero_hit counts as matches; malformed counts add nothing; the
  // later of two rows with one key wins; a missing row is unobserved.
  json mixed = shadow(rows, json{match("alpha beta gamma", 1, -3, true), match("delta epsilon zeta", false, 2.5, 3),
                                 match("Retry Budget Policy", false, 5, 5), match("retry  budget policy", true, 7, 1)});
  // Only the second retry row counts. Its key matches the first despite the different case and the
  // double space, so its true replaces the earlier false.
  EXPECT_EQ(mixed["observed_zero_hit_count"], 1);
  EXPECT_EQ(mixed["candidate_zero_hit_count"], 1);
  EXPECT_EQ(mixed["candidate_with_matches_count"], 2);
  // The unobserved candidate is "never searched here". "backoff" has no match row either, but it
  // is protected and so not counted. The four candidates split into 1 zero hit, 2 with matches and
  // 1 unobserved.
  EXPECT_EQ(mixed["candidate_unobserved_count"], 1);
  // The sum is 0 for -3, 0 for 2.5 and 7 from the later retry row. The exclusive total is 0 for
  // true, then 3 and 1.
  EXPECT_EQ(mixed["candidate_marginal_files_total"], 7);
  EXPECT_EQ(mixed["candidate_exclusive_files_total"], 4);
  EXPECT_EQ(mixed["counterfactual_rg_equivalent"], false);

  // The protected "short" row holds the plan; without it the route guard would keep one compound
  // and leave 24 candidates instead of 25.
  json many_rows = json::array({row("short", {{"hyde", 1}})});
  for (int i = 0; i < 25; ++i) many_rows.push_back(row("compound number " + std::string(1, char('a' + i)), {{"hyde", i + 2}}));
  json many = shadow(many_rows);
  EXPECT_EQ(many["candidate_keyword_count"], 25);
  EXPECT_EQ(many["candidate_unobserved_count"], 25);
  // The assertion ends the test before index 19 is read from a shorter list. The list keeps the
  // first 20 candidates in row order, and the letter at offset 19 from a is t.
  ASSERT_EQ(many["candidates"].size(), 20u);
  EXPECT_EQ(many["candidates"][19], "compound number t");
}

}  // namespace
}  // namespace kavri::local_search::lexical
