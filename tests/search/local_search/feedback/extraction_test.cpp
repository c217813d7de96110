/*
 * Runs the whole extraction on small hand-made seeds and checks which terms are selected, which
 * are dropped and under which heading, and how the result is rendered as a trace payload. Most
 * tests start from the same five seeds, whose number matters because a term is judged broad by its
 * share of them. The payload tests feed an extraction result, real or built by hand, to the trace
 * function.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "kavri/search/local_search/feedback/feedback.h"

namespace kavri::local_search::feedback {
namespace {

// The last field is false so that the file name is not put in front of the text, where it could
// yield terms of its own.
FeedbackSeed seed(int rank, const std::string& file, const std::string& text) { return {rank, file, text, false}; }

// Order and repeats are kept, so comparing the result with a list also checks the ranking.
std::vector<std::string> terms(const std::vector<FeedbackKeyword>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.term);
  return out;
}

// Paris stands in two of five seeds (0.4) and Lisbon in one (0.2). MAX_TOP_K occurs twice, but in
// one seed only. The last two seeds hold no term and serve to raise the count.
std::vector<FeedbackSeed> five_seeds() {
  return {seed(1, "a.md", "Paris is lovely. We met `MAX_TOP_K` there and used MAX_TOP_K again."),
          seed(2, "b.md", "Paris is old."), seed(3, "c.md", "Lisbon is sunny."), seed(4, "d.md", "nothing"),
          seed(5, "e.md", "more nothing")};
}

// An empty seed list is no error: every list comes back empty and the skip reason is set.
TEST(FeedbackExtraction, NoSeedsSelectNothing) {
  const auto r = extract_feedback_keywords("q", {}, {}, {});
  EXPECT_EQ(r, (FeedbackExtractionResult{{}, {}, {}, {}, {}, "no_feedback_terms"}));
}

TEST(FeedbackExtraction, TermsComeFromTheSeedsAndBroadTermsDrop) {
  // The keyword already searched for is given in lower case and still removes MAX_TOP_K, while the
  // dropped list shows the spelling found in the seed.
  const auto r = extract_feedback_keywords("where is it", five_seeds(), {"max_top_k"}, {});
  EXPECT_EQ(terms(r.selected), (std::vector<std::string>{"Lisbon"}));
  EXPECT_EQ(terms(r.candidates), (std::vector<std::string>{"Lisbon"}));
  EXPECT_EQ(r.selected[0].source_files, (std::vector<std::string>{"c.md"}));
  EXPECT_EQ(r.selected[0].kind, SINGLE_ENTITY);
  // Found three times in one seed by three lanes, listed once.
  EXPECT_EQ(r.dropped_original, (std::vector<std::string>{"MAX_TOP_K"}));
  // Two files of five seeds is broad for a term that is no precise anchor.
  EXPECT_EQ(r.dropped_runtime_broad, (std::vector<std::string>{"Paris"}));
  EXPECT_EQ(r.skip_reason, std::nullopt);

  // With four seeds one file is already a quarter: nothing but precise anchors survives.
  auto four = five_seeds();
  // The removed seed held no term, yet it moves Lisbon from 1/5 = 0.2, which passes, to 1/4 =
  // 0.25, which counts as broad.
  four.pop_back();
  const auto r4 = extract_feedback_keywords("where is it", four, {"max_top_k"}, {});
  EXPECT_EQ(r4.skip_reason, "no_feedback_terms");
  EXPECT_TRUE(r4.candidates.empty());
  EXPECT_EQ(r4.dropped_runtime_broad, (std::vector<std::string>{"Paris", "Lisbon"}));
  EXPECT_EQ(r4.dropped_original, (std::vector<std::string>{"MAX_TOP_K"}));

  // A caller-broad keyword drops a plain term but never a precise anchor.
  const auto rb = extract_feedback_keywords("where is it", five_seeds(), {}, {"lisbon", "max_top_k"});
  // Terms the caller named as broad are listed ahead of those found in too many files, so Lisbon
  // precedes Paris although Paris comes first in the seeds.
  EXPECT_EQ(rb.dropped_runtime_broad, (std::vector<std::string>{"Lisbon", "Paris"}));
  EXPECT_EQ(terms(rb.selected), (std::vector<std::string>{"MAX_TOP_K"}));
}

// Seeds ranked after entity_only_after_rank may add a new multi-word entity, but they neither add
// single-word entities nor strengthen a term that the first seeds already gave.
TEST(FeedbackExtraction, ExtraSeedsOnlyIntroduceNewEntities) {
  std::vector<FeedbackSeed> seeds = five_seeds();
  seeds.push_back(seed(6, "f.md", "Lisbon is big. It lies near the Tagus River Delta"));
  seeds.push_back(seed(7, "g.md", "Oporto is far."));
  for (int rank = 8; rank <= 10; ++rank) seeds.push_back(seed(rank, "x" + std::to_string(rank), "filler"));
  ExtractOptions options;
  // Ranks 1 to 5 are treated in full, and ranks 6 to 10 are the extra seeds.
  options.entity_only_after_rank = 5;
  const auto r = extract_feedback_keywords("where is it", seeds, {"max_top_k"}, {}, options);
  const auto names = terms(r.candidates);
  ASSERT_NE(std::find(names.begin(), names.end(), "Lisbon"), names.end());
  ASSERT_NE(std::find(names.begin(), names.end(), "Tagus River Delta"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "Oporto"), names.end());  // a single entity of an extra seed
  for (const auto& k : r.candidates) {
    if (k.term == "Lisbon") {
      // The seed of rank 6 also opens with Lisbon; if it counted, the list would be 3 and 6.
      EXPECT_EQ(k.source_ranks, (std::vector<int>{3}));  // no support from the extra seed
    }
    if (k.term == "Tagus River Delta") {
      EXPECT_EQ(k.kind, BRIDGE_ENTITY);
    }
  }
  // Paris is still dropped although there are now ten seeds and its two files are only a fifth of
  // them. Oporto is turned away without an entry in this list or in the stopword list.
  EXPECT_EQ(r.dropped_runtime_broad, (std::vector<std::string>{"Paris"}));
  EXPECT_TRUE(r.dropped_stopwords.empty());
}

TEST(FeedbackExtraction, EqualScoresOrderByLowerCasedTerm) {
  // The term zeta_value stands first in the text, so the expected order must come from the
  // tie-break and not from the order of finding.
  std::vector<FeedbackSeed> seeds{seed(1, "a.md", "see `zeta_value` and `Alpha_value`, then zeta_value again")};
  for (int rank = 2; rank <= 5; ++rank) seeds.push_back(seed(rank, "f" + std::to_string(rank), "filler"));
  const auto r = extract_feedback_keywords("q", seeds, {}, {});
  ASSERT_EQ(terms(r.candidates), (std::vector<std::string>{"Alpha_value", "zeta_value"}));
  EXPECT_EQ(r.candidates[0].score, r.candidates[1].score);
  // The repeat in the same seed added nothing.
  EXPECT_EQ(r.candidates[1].source_ranks, (std::vector<int>{1}));
}

TEST(FeedbackExtraction, TracePayload) {
  const auto r = extract_feedback_keywords("where is it", five_seeds(), {"max_top_k"}, {});
  // An ordered_json object keeps its keys in insertion order, so the comparison below fixes the
  // order of the fields as well as their names.
  const nlohmann::ordered_json payload = feedback_trace_payload(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"candidate_terms", "selected_terms", "selected_term_details",
                                            "selected_source_ranks", "dropped_original", "dropped_stopwords",
                                            "dropped_runtime_broad", "skip_reason"}));
  EXPECT_EQ(payload["selected_terms"], nlohmann::ordered_json::array({"Lisbon"}));
  EXPECT_EQ(payload["selected_source_ranks"], nlohmann::ordered_json::array({3}));
  EXPECT_TRUE(payload["skip_reason"].is_null());
  const auto& detail = payload["selected_term_details"][0];
  // The count fails as soon as a field is added or removed. A value that was not measured, such as
  // probe_hits, stays in the entry as null.
  EXPECT_EQ(detail.size(), 12u);
  EXPECT_TRUE(detail["probe_hits"].is_null());
  EXPECT_EQ(detail["canonical_key"], "lisbon");

  // Ranks of 0 or below stay in their keyword's own list only; shared seeds count once.
  FeedbackExtractionResult made;
  FeedbackKeyword a;
  a.term = "a";
  // The payload rounds scores to six decimals, so 0.1234567 is expected as 0.123457.
  a.score = 0.1234567;
  a.source_ranks = {0, 2};
  FeedbackKeyword b = a;
  b.term = "b";
  b.source_ranks = {2, 5};
  made.selected = {a, b};
  const auto p = feedback_trace_payload(made);
  // The two lists {0, 2} and {2, 5} merge to 2 and 5: the 0 is left out and the shared 2 appears
  // once.
  EXPECT_EQ(p["selected_source_ranks"], nlohmann::ordered_json::array({2, 5}));
  EXPECT_EQ(p["selected_term_details"][0]["source_ranks"], nlohmann::ordered_json::array({0, 2}));
  EXPECT_EQ(p["selected_term_details"][0]["score"].get<double>(), 0.123457);

  // The payload of a skipped run still carries its lists, empty, next to the reason.
  const auto empty = feedback_trace_payload(extract_feedback_keywords("q", {}, {}, {}));
  EXPECT_EQ(empty["skip_reason"], "no_feedback_terms");
  EXPECT_TRUE(empty["candidate_terms"].empty());
}

}  // namespace
}  // namespace kavri::local_search::feedback
