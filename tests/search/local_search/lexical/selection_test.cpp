/*
 * Feeds hand-built query plans to the merged keyword selection and checks what would be searched,
 * without running a search. Each test goes through select, then reads the merged keyword list, the
 * list of each plan and the meta JSON that explains every choice. The cases cover noise words,
 * field labels, phrases, score floors, reciprocal rank fusion across plans and the cap of 50.
 * Since fusion works on ranks inside a plan, the order of keywords, scores and plans in the inputs
 * matters to the expected results.
 */
#include <gtest/gtest.h>

#include "kavri/search/local_search/lexical/lexical.h"
#include "kavri/rt/log.h"

namespace kavri::local_search::lexical {
namespace {

using json = nlohmann::ordered_json;
using Scores = std::map<std::string, double>;
using Strings = std::vector<std::string>;

// Without scores, a plan's keywords rank in the order given; with them, the higher score ranks
// first. The query text matters only to the tests on fielded literals and phrases.
NoIndexQueryPlan plan(std::string name, Strings keywords, std::optional<Scores> scores = std::nullopt,
                      std::string query = "") {
  NoIndexQueryPlan p;
  p.name = std::move(name);
  p.query_text = std::move(query);
  p.keywords = std::move(keywords);
  p.kw_scores = std::move(scores);
  return p;
}

// Fixes the match limits at 40 for "nlp" and 20 for each other plan, with no raw overrides, so a
// test names just the switches it varies.
MergedKeywordSelection select(const std::vector<NoIndexQueryPlan>& plans, bool code_mode = false,
                              std::optional<std::string> file_type = std::nullopt, bool drop_phrase_fanout = false) {
  return select_merged_dispatch_keywords(plans, 40, 20, std::nullopt, std::nullopt, code_mode, file_type,
                                         drop_phrase_fanout);
}

// A missing plan is recorded as a failure and the test goes on with an empty list. That list is
// static because a reference to it is returned.
const Strings& plan_kws(const MergedKeywordSelection& s, const std::string& name) {
  const Strings* found = detail::plan_keywords_of(s, name);
  EXPECT_NE(found, nullptr) << name;
  static const Strings none;
  return found ? *found : none;
}

// Reading an absent key of a mutable meta yields null, and get throws on null, so a misspelt key
// cannot pass for an empty list.
Strings strings(const json& value) { return value.get<Strings>(); }

TEST(MergedKeywordSelection, NoPlansGivesEmptySelectionWithFixedKeys) {
  MergedKeywordSelection s = select({});
  EXPECT_TRUE(s.keywords.empty());
  EXPECT_TRUE(s.plan_keywords.empty());
  EXPECT_EQ(s.merged_max, 0);
  std::vector<std::string> keys;
  // The JSON type keeps insertion order, so this comparison fixes the order of the keys as well as
  // their names.
  for (const auto& [key, value] : s.meta.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Strings{"score_floor", "expansion_score_floor", "rrf_k", "cap", "input_keyword_count",
                           "eligible_keyword_count", "searched_keyword_count", "dropped_by_floor_count",
                           "dropped_by_cap_count", "searched_keywords", "dispatch_keywords", "dropped_by_floor",
                           "dropped_by_cap", "score_order_disagreement_count", "score_order_disagreements",
                           "plan_order_policy", "primary_nlp_score_floor_policy", "phrase_fanout_policy", "plans"}));
  EXPECT_EQ(s.meta["rrf_k"], 20);
  EXPECT_EQ(s.meta["cap"], 50);
  EXPECT_EQ(s.meta["searched_keyword_count"], 0);
  EXPECT_EQ(s.meta["phrase_fanout_policy"], "document_sentence_scoring_only_v1");
}

TEST(MergedKeywordSelection, FloorsFollowModeAndFileType) {
  struct Case {
    bool code_mode;
    std::optional<std::string> file_type;
    double floor, expansion;
    bool expansion_kept;  // a 0.1 keyword of a scored generated plan
  };
  for (const Case& c : {Case{false, std::nullopt, 0.01, 0.65, false}, Case{true, "py", 0.05, 0.05, true},
                        Case{true, std::nullopt, 0.05, 0.75, false}}) {
    // "beta" has no entry in the score map and counts as the 0.1 named above: below 0.65 and 0.75,
    // but above 0.05.
    MergedKeywordSelection s = select({plan("nlp", {"alpha"}), plan("hyde", {"beta", "gamma"}, Scores{{"gamma", 0.9}})},
                                      c.code_mode, c.file_type);
    EXPECT_DOUBLE_EQ(s.meta["score_floor"].get<double>(), c.floor);
    EXPECT_DOUBLE_EQ(s.meta["expansion_score_floor"].get<double>(), c.expansion);
    const bool beta_searched = std::count(s.keywords.begin(), s.keywords.end(), "beta") == 1;
    EXPECT_EQ(beta_searched, c.expansion_kept) << c.code_mode;
    EXPECT_EQ(strings(s.meta["dropped_by_floor"]).size(), c.expansion_kept ? 0u : 1u);
  }
}

// All three scores lie under the expansion floor of 0.65, yet one keyword survives so that the
// search is not left empty. "best" and "tie" both have 0.5, and the earlier one wins.
TEST(MergedKeywordSelection, AllUnderFloorKeepsTheBestOne) {
  MergedKeywordSelection s =
      select({plan("hyde", {"low", "best", "tie"}, Scores{{"low", 0.2}, {"best", 0.5}, {"tie", 0.5}})});
  EXPECT_EQ(s.keywords, Strings{"best"});
  // Dropped keywords are listed by falling score, not in plan order.
  EXPECT_EQ(strings(s.meta["dropped_by_floor"]), (Strings{"tie", "low"}));
  EXPECT_EQ(s.meta["eligible_keyword_count"], 1);
}

TEST(MergedKeywordSelection, EligibilityIsPerKeyAcrossPlansAndCaseFoldsOnce) {
  // "shared" is under the expansion floor in hyde but eligible through nlp, so hyde
  // contributes to its fusion and searches it too.
  MergedKeywordSelection s = select({plan("nlp", {"Shared", "SHARED", "own"}),
                                     plan("hyde", {"shared", "strong"}, Scores{{"shared", 0.3}, {"strong", 0.9}})});
  // With k = 20, "Shared" gets 1/21 + 1/22 (about 0.093), "strong" 1/21 (0.048) and "own" 1/22
  // (0.045).
  EXPECT_EQ(s.keywords, (Strings{"Shared", "strong", "own"}));
  // hyde's list follows its scores, and its "shared" takes the spelling first seen in nlp.
  EXPECT_EQ(plan_kws(s, "hyde"), (Strings{"strong", "Shared"}));
  EXPECT_EQ(plan_kws(s, "nlp"), (Strings{"Shared", "own"}));
  const json& row = s.meta["dispatch_keywords"][0];
  EXPECT_EQ(row["keyword"], "Shared");
  EXPECT_EQ(row["protected_role"], "primary");
  ASSERT_EQ(row["plans"].size(), 2u);
  // The rank counts from 1 within the plan after sorting by score, so 0.3 comes second behind 0.9.
  EXPECT_EQ(row["plans"][1], (json{{"name", "hyde"}, {"rank", 2}, {"score", 0.3}}));
  EXPECT_NEAR(row["rrf_score"].get<double>(), 1.0 / 21 + 1.0 / 22, 1e-12);
  // "Shared" and "SHARED" fold into one, leaving two of the three keywords.
  EXPECT_EQ(s.meta["plans"][0]["keyword_count"], 2);
}

TEST(MergedKeywordSelection, FieldedLiteralIsProtectedAndItsLabelDropped) {
  // The quoted value joins nlp's keywords though the plan did not list it, and the 0.0 it has in
  // hyde does not remove it. "api" is dropped despite its 0.9.
  MergedKeywordSelection s = select({plan("nlp", {"url", "handler"}, std::nullopt, R"(GET url:"/v1/foo" handler)"),
                                     plan("hyde", {"/v1/foo", "api"}, Scores{{"/v1/foo", 0.0}, {"api", 0.9}})});
  EXPECT_EQ(plan_kws(s, "nlp"), (Strings{"/v1/foo", "handler"}));
  EXPECT_EQ(s.keywords.front(), "/v1/foo");
  EXPECT_EQ(strings(s.meta["dropped_field_qualifier"]), Strings{"url"});
  EXPECT_EQ(s.meta["dropped_field_qualifier_count"], 1);
  EXPECT_EQ(strings(s.meta["fielded_query_literals"]), Strings{"/v1/foo"});
  EXPECT_EQ(s.meta["dispatch_keywords"][0]["protected_role"], "fielded_literal");
  EXPECT_EQ(strings(s.meta["dropped_overgeneric"]), Strings{"api"});
  // Optional keys follow the fixed ones in their own order.
  std::vector<std::string> tail;
  // The flag is raised after the push, so "plans" itself stays out of the tail.
  bool after = false;
  for (const auto& [key, value] : s.meta.items()) {
    if (after) tail.push_back(key);
    after = after || key == "plans";
  }
  EXPECT_EQ(tail, (Strings{"dropped_overgeneric_count", "dropped_overgeneric", "fielded_query_literals",
                           "dropped_field_qualifier_count", "dropped_field_qualifier"}));
  EXPECT_EQ(strings(s.meta["plans"][0]["dropped_field_qualifier"]), Strings{"url"});
}

// "json" is noise in hyde but a real keyword in nlp, while "self" is dropped even from nlp.
TEST(MergedKeywordSelection, GeneratedNoiseIsDroppedFromGeneratedPlansOnly) {
  MergedKeywordSelection s = select({plan("nlp", {"json", "self"}), plan("hyde", {"json", "parser"})});
  EXPECT_EQ(plan_kws(s, "nlp"), Strings{"json"});
  EXPECT_EQ(plan_kws(s, "hyde"), Strings{"parser"});
  // A word listed here may still be searched: "json" is, through nlp.
  EXPECT_EQ(strings(s.meta["dropped_overgeneric"]), (Strings{"self", "json"}));
  EXPECT_EQ(strings(s.meta["plans"][1]["dropped_overgeneric"]), Strings{"json"});
}

TEST(MergedKeywordSelection, PhraseFanoutByMode) {
  const std::string query = "How does the Retry   Budget work";
  // Builds the same plans afresh for each mode, so only the switches differ.
  auto plans = [&] {
    return std::vector<NoIndexQueryPlan>{
        plan("nlp", {"retry"}, std::nullopt, query),
        plan("phrases", {"the retry budget work", "cache eviction policy tuning", "slow cache path"})};
  };
  MergedKeywordSelection doc = select(plans());
  // The first phrase occurs in the query once case and repeated spaces are folded. "slow cache
  // path" does not, but stays with its three words, while the four-word phrase foreign to the
  // query goes.
  EXPECT_EQ(plan_kws(doc, "phrases"), (Strings{"the retry budget work", "slow cache path"}));
  EXPECT_EQ(strings(doc.meta["dropped_phrase_fanout"]), Strings{"cache eviction policy tuning"});

  MergedKeywordSelection code = select(plans(), true);
  EXPECT_EQ(plan_kws(code, "phrases").size(), 3u);
  EXPECT_EQ(code.meta["phrase_fanout_policy"], "disabled");

  MergedKeywordSelection dropped = select(plans(), true, std::nullopt, true);
  // The switch removes even the phrase taken from the query, and the plan keeps an empty list
  // rather than losing its entry.
  EXPECT_TRUE(plan_kws(dropped, "phrases").empty());
  EXPECT_EQ(dropped.meta["dropped_phrase_fanout_count"], 3);
  EXPECT_EQ(dropped.meta["phrase_fanout_policy"], "code_phrase_scoring_only_v1");
}

TEST(MergedKeywordSelection, CapAtFiftyLogsOnce) {
  Strings many;
  for (int i = 0; i < 51; ++i) many.push_back("kw" + std::to_string(i));
  const auto saved = rt::log::level();
  // The cap message is looked for at debug level; the saved level is restored before the checks.
  rt::log::set_level(rt::log::Level::DEBUG);
  testing::internal::CaptureStderr();
  MergedKeywordSelection s = select({plan("nlp", many)});
  std::string err = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  // Exactly 50 keywords is the boundary: nothing is cut, so nothing is logged.
  select({plan("nlp", Strings(many.begin(), many.begin() + 50))});
  std::string quiet = testing::internal::GetCapturedStderr();
  rt::log::set_level(saved);
  EXPECT_EQ(s.keywords.size(), 50u);
  // The unscored keywords rank in plan order, so the last one has the lowest fusion score, 1/71,
  // and is cut.
  EXPECT_EQ(strings(s.meta["dropped_by_cap"]), Strings{"kw50"});
  EXPECT_EQ(s.meta["dropped_by_cap_count"], 1);
  EXPECT_NE(err.find("Keyword RRF cap: 51→50 (floor=0.01, cap=50)"), std::string::npos) << err;
  EXPECT_EQ(quiet.find("Keyword RRF cap"), std::string::npos);
}

TEST(MergedKeywordSelection, FusionTiesKeepPlanOrderAndMergedMaxSumsLimits) {
  MergedKeywordSelection s =
      select({plan("nlp", {"first"}), plan("a", {"second"}), plan("b", {"x"}), plan("c", {"y"})});
  // Each keyword is first in its own plan and scores 1/21, so plan order settles the tie.
  EXPECT_EQ(s.keywords, (Strings{"first", "second", "x", "y"}));
  // 40 for nlp and 20 for each of three others make 100.
  EXPECT_EQ(s.merged_max, 100);
  MergedKeywordSelection raw =
      select_merged_dispatch_keywords({plan("nlp", {"a"}), plan("g", {"b"})}, 40, 20, 0, 7, false, std::nullopt, false);
  // A raw limit of 0 keeps the default 40, while 7 replaces 20, giving 47.
  EXPECT_EQ(raw.merged_max, 47);
}

TEST(MergedKeywordSelection, ScoreOrderDisagreementsAreTraced) {
  MergedKeywordSelection s = select({plan("nlp", {"low", "high"}, Scores{{"low", 0.2}, {"high", 0.8}}),
                                     plan("grep_literal", {"a", "b"}, Scores{{"a", 0.9}, {"b", 0.1}})});
  // Only nlp lists its lower score first; the order of grep_literal agrees with its scores and is
  // not reported.
  EXPECT_EQ(s.meta["score_order_disagreement_count"], 1);
  EXPECT_EQ(s.meta["score_order_disagreements"][0],
            (json{{"name", "nlp"}, {"plan_order", {"low", "high"}}, {"score_order", {"high", "low"}}}));
  EXPECT_EQ(plan_kws(s, "nlp"), (Strings{"high", "low"}));
}

}  // namespace
}  // namespace kavri::local_search::lexical
