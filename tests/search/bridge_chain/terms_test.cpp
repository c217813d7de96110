// The bridge-term pool (exact duplicates, evidence order, surface-variant clusters,
// skip and size bound) and the term choice with its document-frequency veto.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kavri/search/bridge_chain/bridge_chain.h"

namespace kavri::bridge_chain {
namespace {

using Strings = std::vector<std::string>;

FeedbackKeyword kw(std::string term, double score = 0.5, Strings files = {}, std::string kind = "proper_entity") {
  FeedbackKeyword k;
  k.term = std::move(term);
  k.kind = std::move(kind);
  k.score = score;
  k.source_files = std::move(files);
  return k;
}

Strings terms(const std::vector<FeedbackKeyword>& items) {
  Strings out;
  for (const auto& k : items) out.push_back(k.term);
  return out;
}

// Items scored in strictly descending order, so the pool walks them as given.
std::vector<FeedbackKeyword> ranked(const Strings& names) {
  std::vector<FeedbackKeyword> out;
  double score = 1.0;
  for (const auto& name : names) out.push_back(kw(name, score -= 0.01));
  return out;
}

TEST(BridgeTermPool, ExactDuplicatesGoBeforeTheSortAndEvidenceRaisesATerm) {
  EXPECT_TRUE(bridge_term_pool({}, {}).empty());
  EXPECT_TRUE(bridge_term_pool({kw(""), kw(" \t\n")}, {}).empty());

  // The extractor's first form survives even when a later duplicate scores higher.
  const auto dup = bridge_term_pool({kw("Navy SEALs", 0.9), kw("navy   seals", 0.95)}, {});
  ASSERT_EQ(terms(dup), Strings{"Navy SEALs"});
  EXPECT_EQ(dup[0].score, 0.9);

  // A: 0.5 + 0.35 x 1.0 = 0.85 beats B at 0.8; equal values keep input order.
  EXPECT_EQ(terms(bridge_term_pool({kw("Bravo", 0.8), kw("Alpha", 0.5, {"p"})}, {{"p", 1.0}})),
            (Strings{"Alpha", "Bravo"}));
  EXPECT_EQ(terms(bridge_term_pool({kw("Bravo", 0.5), kw("Alpha", 0.5)}, {})), (Strings{"Bravo", "Alpha"}));

  // Best evidence over the files, a missing one counting 0.0; a lone negative one
  // pulls the term down by 0.35 x 0.4 = 0.14.
  const SeedEvidence negative{{"p", -0.4}};
  EXPECT_EQ(terms(bridge_term_pool({kw("Lower", 0.5, {"p"}), kw("Upper", 0.37)}, negative)),
            (Strings{"Upper", "Lower"}));
  EXPECT_EQ(terms(bridge_term_pool({kw("Upper", 0.37), kw("Kept", 0.5, {"p", "q"})}, negative)),
            (Strings{"Kept", "Upper"}));
}

TEST(BridgeTermPool, SurfaceVariantsOfOneEntityTakeOneSeat) {
  struct Case {
    Strings in;
    Strings out;
  };
  const std::vector<Case> cases = {
      {{"Navy SEALs", "United States Navy SEALs", "The SEALs", "Navy-SEALs", "United States", "Army SEALs"},
       {"Navy SEALs", "United States", "Army SEALs"}},
      {{"The SEALs", "Navy SEALs", "Army SEALs", "United States"}, {"The SEALs", "United States"}},
      {{"World War 1", "World War 2"}, {"World War 1"}},
      // Terms without ASCII content tokens never merge and never block.
      {{"东京大学", "京都大学", "Tokyo Station"}, {"东京大学", "京都大学", "Tokyo Station"}},
      {{"a", "Navy SEALs", "s"}, {"a", "Navy SEALs", "s"}},
  };
  for (const auto& c : cases) EXPECT_EQ(terms(bridge_term_pool(ranked(c.in), {})), c.out) << c.in[0];

  EXPECT_EQ(cluster_key("united states navy seals"),
            (std::pair<std::string, std::set<std::string>>{"seals", {"united", "states", "navy", "seals"}}));
  EXPECT_EQ(cluster_key("东京"), (std::pair<std::string, std::set<std::string>>{"", {}}));
}

TEST(BridgeTermPool, SkipFreesTheSeatAndThePoolStopsAtItsSize) {
  PoolOptions skip_navy;
  skip_navy.skip = [](const FeedbackKeyword& k) { return k.term == "Navy SEALs"; };
  EXPECT_EQ(terms(bridge_term_pool(ranked({"Navy SEALs", "United States Navy SEALs"}), {}, skip_navy)),
            Strings{"United States Navy SEALs"});

  Strings names;
  for (int i = 0; i < 40; ++i) names.push_back("Entity" + std::string(1, static_cast<char>('a' + i % 26)) +
                                               std::string(1, static_cast<char>('a' + i / 26)) + " Name" +
                                               std::to_string(i));
  int calls = 0;
  PoolOptions counting;
  counting.skip = [&](const FeedbackKeyword&) {
    ++calls;
    return false;
  };
  const auto pool = bridge_term_pool(ranked(names), {}, counting);
  EXPECT_EQ(terms(pool), Strings(names.begin(), names.begin() + 16));
  EXPECT_EQ(calls, 16);
}

TEST(ChooseBridgeTerms, DocumentFrequencyVetoAndItsFallback) {
  const auto pool = ranked({"T1", "T2", "T3", "T4", "T5"});

  const auto [head, empty_meta] = choose_bridge_terms(pool, nullptr);
  EXPECT_EQ(terms(head), terms(pool));
  EXPECT_EQ(empty_meta, nlohmann::ordered_json::object());

  const std::map<std::string, std::int64_t> dfs{{"T1", 0}, {"T2", 45}, {"T3", 12}, {"T4", 30}, {"T5", 31}};
  const DocFreqFn lookup = [&](const std::string& t) { return dfs.at(t); };
  const auto [chosen, meta] = choose_bridge_terms(pool, lookup);
  EXPECT_EQ(terms(chosen), (Strings{"T3", "T4"}));
  EXPECT_EQ(meta.dump(),
            R"({"term_pool":[{"term":"T1","kind":"proper_entity","df":0,"status":"no_matches"},)"
            R"({"term":"T2","kind":"proper_entity","df":45,"status":"high_df"},)"
            R"({"term":"T3","kind":"proper_entity","df":12,"status":"kept"},)"
            R"({"term":"T4","kind":"proper_entity","df":30,"status":"kept"},)"
            R"({"term":"T5","kind":"proper_entity","df":31,"status":"high_df"}]})");

  // Ten terms within the bounds: the ninth and tenth overflow; a negative df is dead.
  Strings ten;
  for (int i = 0; i < 10; ++i) ten.push_back("W" + std::to_string(i));
  const auto [eight, overflow] =
      choose_bridge_terms(ranked(ten), [](const std::string& t) { return t == "W0" ? -1 : 3; });
  EXPECT_EQ(terms(eight), Strings(ten.begin() + 1, ten.begin() + 9));
  EXPECT_EQ(overflow["term_pool"][0]["status"], "no_matches");
  EXPECT_EQ(overflow["term_pool"][9]["status"], "pool_overflow");

  // Every term floods: the first eight still come, their entries keep "high_df";
  // each pool term is asked once in the walk and once more in the fallback.
  int asked = 0;
  const auto [flooders, flood_meta] = choose_bridge_terms(ranked(ten), [&](const std::string&) {
    ++asked;
    return std::int64_t{31};
  });
  EXPECT_EQ(terms(flooders), Strings(ten.begin(), ten.begin() + 8));
  EXPECT_EQ(flood_meta["df_fallback"], "all_flooders");
  EXPECT_EQ(flood_meta["term_pool"][0]["status"], "high_df");
  EXPECT_EQ(asked, 20);

  const auto [none, dead] = choose_bridge_terms(pool, [](const std::string&) { return std::int64_t{0}; });
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(dead["df_fallback"], "no_retrievable_terms");
  EXPECT_EQ(dead["term_pool"].size(), 5u);
  const auto [nothing, empty_pool] = choose_bridge_terms({}, lookup);
  EXPECT_EQ(empty_pool.dump(), R"({"term_pool":[],"df_fallback":"no_retrievable_terms"})");
}

}  // namespace
}  // namespace kavri::bridge_chain
