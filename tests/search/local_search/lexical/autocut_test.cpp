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

RgMatch match(std::string path, std::string content, std::string extractor = "ripgrep") {
  return RgMatch{std::move(path), 1, std::move(content), {}, std::move(extractor), std::nullopt, false};
}

TEST(EvidenceAutocutShadow, DropsTermsWithoutEvidenceAndCoveredBroadWords) {
  // Twelve files hold both "alpha" and "common"; "zzz" was searched but never seen.
  std::vector<RgMatch> matches;
  for (int i = 0; i < 12; ++i) matches.push_back(match("/r/f" + std::to_string(i), "alpha and common words"));
  matches.push_back(match("/r/title.md", "Title: Zeta Guide", "source_metadata"));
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
  for (const Case& c : {Case{false, {"common"}, 2}, Case{true, {}, 3}}) {
    ordered_json diagnostics = {{"dispatch_keywords", dispatch_rows}, {"other", 1}};
    record_evidence_autocut_shadow(plans, map, 5, c.code_mode, diagnostics);
    const ordered_json& record = diagnostics["evidence_autocut"];
    EXPECT_EQ(diagnostics["other"], 1);
    EXPECT_EQ(record["applied"], false);
    EXPECT_EQ(record["candidate_file_membership_preserved"], true);
    // "zeta" is active through the title line; "unsearched" is not active at all.
    const ordered_json& hyde = record["plans"][1];
    EXPECT_EQ(hyde["acquisition_keyword_count"], 4);
    EXPECT_EQ(hyde["dropped_no_evidence"], ordered_json::array({"zzz"}));
    EXPECT_EQ(hyde["dropped_redundant_broad"], ordered_json(c.dropped_broad));
    EXPECT_EQ(record["evidence_weight_slot_count"], c.evidence_slots);
    // No dispatch row names "nlp": with provenance, none of its keywords was active.
    EXPECT_EQ(record["acquisition_weight_slot_count"], 4);
    EXPECT_EQ(record["plans"][0]["acquisition_keyword_count"], 0);
  }
}

}  // namespace
}  // namespace kavri::local_search::lexical
