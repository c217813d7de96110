/*
 * Feeds record_evidence_autocut_shadow small plans and match lists and checks the record it writes
 * into the diagnostics under "evidence_autocut". A keyword first has to be active, which the
 * "dispatch_keywords" rows already in the diagnostics decide; in a plain plan, active keywords
 * without a match, and broad words that another keyword covers, are then listed as dropped. The
 * record is a report: "applied" is false and the other diagnostics stay as they were. Match maps
 * are keyed by plan name, while the record's rows follow the order of the plans.
 */
#include <gtest/gtest.h>

#include "kavri/search/local_search/lexical/lexical.h"

namespace kavri::local_search::lexical {
namespace {

using nlohmann::ordered_json;

NoIndexQueryPlan plan(std::string name, std::vector<std::string> keywords) {
  NoIndexQueryPlan p;
  p.name = std::move(name);
  p.keywords = std::move(keywords);
  return p;
}

// Files are told apart by path alone, so the tests add a file by giving a match a path of its own.
RgMatch match(std::string path, std::string content, std::string extractor = "ripgrep") {
  return RgMatch{std::move(path), 1, std::move(content), {}, std::move(extractor), std::nullopt, false};
}

TEST(EvidenceAutocutShadow, DropsTermsWithoutEvidenceAndCoveredBroadWords) {
  // Twelve files hold both "alpha" and "common"; "zzz" was searched but never seen.
  std::vector<RgMatch> matches;
  for (int i = 0; i < 12; ++i) matches.push_back(match("/r/f" + std::to_string(i), "alpha and common words"));
  matches.push_back(match("/r/title.md", "Title: Zeta Guide", "source_metadata"));
  // hyde comes first here but second in the plans; record["plans"][1] below is hyde because the
  // record follows the plans.
  const types::NamedList<std::vector<RgMatch>> map{{"hyde", matches}, {"nlp", {match("/r/n", "alpha")}}};
  const ordered_json row_plans = ordered_json::array({{{"name", "hyde"}}});
  const ordered_json dispatch_rows = ordered_json::array({{{"keyword", "alpha"}, {"plans", row_plans}},
                                                          {{"keyword", "common"}, {"plans", row_plans}},
                                                          {{"keyword", "zzz"}, {"plans", row_plans}}});
  const std::vector<NoIndexQueryPlan> plans{plan("nlp", {"alpha"}), plan("hyde", {"alpha", "common", "zzz", "zeta", "unsearched"})};

  struct Case {
    bool code_mode;
    std::vector<std::string> dropped_broad;
    std::int64_t evidence_slots;
  };
  // In text mode "common" goes, because "alpha" is found in the same twelve files; "alpha" and
  // "zeta" keep 2 slots. Code mode drops no broad word here, so "common" stays and makes 3.
  for (const Case& c : {Case{false, {"common"}, 2}, Case{true, {}, 3}}) {
    ordered_json diagnostics = {{"dispatch_keywords", dispatch_rows}, {"other", 1}};
    record_evidence_autocut_shadow(plans, map, 5, c.code_mode, diagnostics);
    const ordered_json& record = diagnostics["evidence_autocut"];
    EXPECT_EQ(diagnostics["other"], 1);
    EXPECT_EQ(record["applied"], false);
    EXPECT_EQ(record["candidate_file_membership_preserved"], true);
    // "zeta" is active through the title line; "unsearched" is not active at all.
    const ordered_json& hyde = record["plans"][1];
    // The 4 are alpha, common and zzz from the dispatch rows plus zeta from the title line.
    EXPECT_EQ(hyde["acquisition_keyword_count"], 4);
    EXPECT_EQ(hyde["dropped_no_evidence"], ordered_json::array({"zzz"}));
    EXPECT_EQ(hyde["dropped_redundant_broad"], ordered_json(c.dropped_broad));
    EXPECT_EQ(record["evidence_weight_slot_count"], c.evidence_slots);
    // No dispatch row names "nlp": with provenance, none of its keywords was active.
    EXPECT_EQ(record["acquisition_weight_slot_count"], 4);
    EXPECT_EQ(record["plans"][0]["acquisition_keyword_count"], 0);
  }
}


// Builds provenance rows in which every keyword names the same single plan.
ordered_json rows_for(const std::string& plan_name, const std::vector<std::string>& keywords) {
  ordered_json rows = ordered_json::array();
  for (const auto& keyword : keywords) {
    rows.push_back({{"keyword", keyword}, {"plans", ordered_json::array({{{"name", plan_name}}})}});
  }
  return rows;
}

TEST(EvidenceAutocutShadow, ProvenanceDecidesWhichTermsWereActive) {
  // "lock" is seen only inside "unlock": no word-start occurrence, no evidence.
  const types::NamedList<std::vector<RgMatch>> map{{"hyde", {match("/r/a", "alpha unlock")}}};
  NoIndexQueryPlan regex = plan("rx", {"a.c", "b+"});
  regex.match_mode = "regex";
  const std::vector<NoIndexQueryPlan> plans{plan("hyde", {"alpha", "lock"}), regex};
  struct Case {
    const char* name;
    std::optional<ordered_json> dispatch_keywords;
    std::int64_t hyde_active;
    std::vector<std::string> hyde_no_evidence;
  };
  // Rows that are missing or not a list count as no provenance, and both hyde keywords are active.
  // A list counts as provenance even when it is empty or unreadable: the malformed entries are
  // passed over one by one, no keyword is left, and the active count is 0. Names are compared
  // without case or outer spaces, so "ALPHA" and " lock " still match. With nothing active,
  // nothing is reported as lacking evidence either.
  const Case cases[] = {
      {"missing", std::nullopt, 2, {"lock"}},
      {"not_a_list", ordered_json{{"alpha", 1}}, 2, {"lock"}},
      {"empty_list", ordered_json::array(), 0, {}},
      {"malformed_rows", ordered_json::array({1, {{"keyword", 3}, {"plans", ordered_json::array()}},
                                              {{"keyword", "alpha"}, {"plans", ordered_json::array({"hyde", {{"name", 7}}})}},
                                              {{"keyword", "  "}, {"plans", ordered_json::array({{{"name", "hyde"}}})}}}),
       0, {}},
      {"other_plan_only", rows_for("nlp", {"alpha", "lock"}), 0, {}},
      {"both_listed", rows_for("hyde", {"ALPHA", " lock "}), 2, {"lock"}},
  };
  for (const Case& c : cases) {
    ordered_json diagnostics = {{"evidence_autocut", {{"stale", true}}}};
    if (c.dispatch_keywords) diagnostics["dispatch_keywords"] = *c.dispatch_keywords;
    // Taken before the call, with null standing in when the key is absent, so the check below also
    // shows that the call does not add the key.
    const ordered_json before_rows = diagnostics.value("dispatch_keywords", ordered_json());
    record_evidence_autocut_shadow(plans, map, 1, false, diagnostics);
    const ordered_json& record = diagnostics["evidence_autocut"];
    EXPECT_FALSE(record.contains("stale")) << c.name;  // replaced, never merged
    EXPECT_EQ(diagnostics.value("dispatch_keywords", ordered_json()), before_rows) << c.name;
    EXPECT_EQ(record["plans"][0]["acquisition_keyword_count"], c.hyde_active) << c.name;
    EXPECT_EQ(record["plans"][0]["dropped_no_evidence"], ordered_json(c.hyde_no_evidence)) << c.name;
    // A regex plan counts every keyword as evidenced, with or without matches.
    EXPECT_EQ(record["plans"][1], (ordered_json{{"name", "rx"},
                                                {"acquisition_keyword_count", 2},
                                                {"evidence_keyword_count", 2},
                                                {"dropped_no_evidence", ordered_json::array()},
                                                {"dropped_redundant_broad", ordered_json::array()}}))
        << c.name;
  }

  // Empty input still writes the full record, with zeros and an empty plan list, so a reader need
  // not test for missing fields.
  ordered_json none = ordered_json::object();
  record_evidence_autocut_shadow({}, {}, 0, false, none);
  EXPECT_EQ(none["evidence_autocut"], (ordered_json{{"policy", "shadow_observed_plan_coverage_v1"},
                                                    {"applied", false},
                                                    {"acquisition_keyword_count", 0},
                                                    {"evidence_keyword_count", 0},
                                                    {"acquisition_weight_slot_count", 0},
                                                    {"evidence_weight_slot_count", 0},
                                                    {"dropped_no_evidence_count", 0},
                                                    {"dropped_redundant_broad_count", 0},
                                                    {"candidate_file_membership_preserved", true},
                                                    {"plans", ordered_json::array()}}));
}

TEST(EvidenceAutocutShadow, BroadWordsNeedTheFileFloorTheWordShapeAndNoPrimaryUse) {
  // Ten files hold every word; "shared" is also a keyword of the user's own plan.
  std::vector<RgMatch> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(match("/r/f" + std::to_string(i), "lead later read-only config shared utf8"));
  // "later" and "read-only" are the two that can be dropped. "shared" is in use by the nlp plan as
  // "Shared", a match that ignores case; "lead", "Config" and "utf8" are kept in all three cases.
  const std::vector<std::string> words{"lead", "later", "read-only", "Config", "shared", "utf8"};
  struct Case {
    std::int64_t files_searched;
    std::size_t extra_observed;  // files seen only by another plan's matches
    std::vector<std::string> dropped;
  };
  // With 1000 files searched the ten files just meet the floor; one more file puts it at 11 and
  // nothing is dropped.
  const Case cases[] = {
      {1000, 0, {"later", "read-only"}},
      {1001, 0, {}},  // the floor is now 11 files
      {5, 991, {}},   // 1001 distinct observed files raise the population the same way
  };
  for (const Case& c : cases) {
    std::vector<RgMatch> elsewhere;
    for (std::size_t i = 0; i < c.extra_observed; ++i) elsewhere.push_back(match("/r/o" + std::to_string(i), "x"));
    // "unlisted" has no plan, yet its files count: 10 + 991 gives 1001 distinct files, which
    // outweighs the 5 reported as searched.
    const types::NamedList<std::vector<RgMatch>> map{{"hyde", ten}, {"nlp", {}}, {"unlisted", elsewhere}};
    const std::vector<NoIndexQueryPlan> plans{plan("hyde", words), plan("nlp", {"Shared"})};
    ordered_json diagnostics = ordered_json::object();
    record_evidence_autocut_shadow(plans, map, c.files_searched, false, diagnostics);
    EXPECT_EQ(diagnostics["evidence_autocut"]["plans"][0]["dropped_redundant_broad"], ordered_json(c.dropped))
        << c.files_searched << "+" << c.extra_observed;
  }
}

TEST(EvidenceAutocutShadow, PlanRowsCapTheirListsWhileCountsStayWhole) {
  std::vector<std::string> unseen;
  for (int i = 0; i < 25; ++i) unseen.push_back("missing" + std::to_string(i));
  std::vector<std::string> shared_then_unseen{"alpha"};
  shared_then_unseen.insert(shared_then_unseen.end(), unseen.begin(), unseen.end());
  const types::NamedList<std::vector<RgMatch>> map{{"a", {match("/r/a", "alpha")}}, {"b", {match("/r/b", "alpha")}}};
  ordered_json diagnostics = ordered_json::object();
  // No dispatch rows are given, so every keyword is active.
  record_evidence_autocut_shadow({plan("a", shared_then_unseen), plan("b", {"alpha"})}, map, 2, false, diagnostics);
  const ordered_json& record = diagnostics["evidence_autocut"];
  EXPECT_EQ(record["plans"][0]["dropped_no_evidence"].size(), KEYWORD_PLAN_TRACE_LIMIT);
  // The row keeps the first 20 in keyword order, missing0 to missing19, while the count below
  // still covers 25.
  EXPECT_EQ(record["plans"][0]["dropped_no_evidence"].back(), "missing19");
  EXPECT_EQ(record["dropped_no_evidence_count"], 25);
  // "alpha" is one key over both plans but two weight slots.
  EXPECT_EQ(record["acquisition_keyword_count"], 26);
  // 26 terms in plan a, alpha and the 25 unseen, and 1 in plan b.
  EXPECT_EQ(record["acquisition_weight_slot_count"], 27);
  EXPECT_EQ(record["evidence_keyword_count"], 1);
  EXPECT_EQ(record["evidence_weight_slot_count"], 2);
}

}  // namespace
}  // namespace kavri::local_search::lexical
