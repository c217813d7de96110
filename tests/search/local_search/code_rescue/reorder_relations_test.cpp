/*
 * Checks how files outside the result page become candidates for it, and what evidence they bring.
 * Imports are followed from page files whose compound name the query mentions, which gives hits
 * that pair a target with its owner. Cards then quote the owner's lines that name the target. The
 * annex pool gathers such targets, other discoveries and files reached through barrel modules,
 * ranks them by the query terms they hold, and limits them per directory. Sources are read from
 * disk, so the fixtures write small trees first, and without a root no hits, cards or annex files
 * come out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_rescue/reorder.h"
#include "kavri/rt/text.h"
#include "rescue_fixture.h"

namespace kavri::local_search::code_rescue {
namespace {

using kavri::testing::RepoFixture;
using kavri::testing::SearchScope;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::string imports(const std::vector<std::string>& modules) {
  std::string text;
  for (const auto& m : modules) text += "import { " + m + " } from \"./" + m + "\";\n";
  return text;
}

// Reduces a hit to its target and its owner, so comparisons ignore scores and row text.
std::vector<std::pair<std::string, std::string>> edges(const std::vector<CodeFileRescueHit>& hits) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : hits) out.emplace_back(h.result.file_path, h.source_file);
  return out;
}

// Source tree with one owner per rule: OrderBuilder mixes useful imports with helpers and its own
// test, RegistryLoader imports too much, SmallLoader just fits, plainthing has no compound name,
// and LateOwner is meant to stand too late on the page.
class OwnerRelations : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("src/OrderBuilder.ts",
               imports({"lineItems", "taxRules", "helpers"}) + "import { spec } from \"./OrderBuilder.test\";\n\n" +
                   "export function build() {\n  return lineItems().map((x) => taxRules(x));\n}\n");
    // Imported modules get a file of their own throughout this tree, so an edge absent from the
    // results was filtered out and did not fail for lack of a target.
    for (auto m : {"lineItems", "taxRules", "helpers", "OrderBuilder.test"}) repo.write("src/" + std::string(m) + ".ts", "x");
    std::vector<std::string> nine;
    for (int i = 1; i <= 9; ++i) nine.push_back("wide" + std::to_string(i));
    repo.write("src/RegistryLoader.ts", imports(nine));
    std::vector<std::string> eight(nine.begin(), nine.end() - 1);
    // Cuts off the four letters of wide and keeps the number, so wide3 becomes narrow3.
    for (auto& m : eight) m = "narrow" + m.substr(4);
    repo.write("src/SmallLoader.ts", imports(eight));
    for (const auto& m : nine) repo.write("src/" + m + ".ts", "x");
    for (const auto& m : eight) repo.write("src/" + m + ".ts", "x");
    repo.write("src/plainthing.ts", imports({"lonely"}));
    repo.write("src/lonely.ts", "x");
    repo.write("src/LateOwner.ts", imports({"lateDep"}));
    repo.write("src/lateDep.ts", "x");
  }

  std::map<std::string, SearchResult> rows_by_file(const std::vector<std::string>& files) {
    std::map<std::string, SearchResult> out;
    for (const auto& f : files) out.emplace(f, row(f));
    return out;
  }

  RepoFixture repo;
  SearchScope search;
};

TEST_F(OwnerRelations, DirectEdgesOfFocusedOwnersTheQueryNames) {
  std::vector<std::string> page = {"src/OrderBuilder.ts", "src/RegistryLoader.ts", "src/SmallLoader.ts",
                                   "src/plainthing.ts"};
  // Four owners and six fillers take the first ten places.
  for (const auto& f : filler(0, 6, "lib")) page.push_back(f);
  page.push_back("src/LateOwner.ts");  // the eleventh page file is never an owner
  const std::string query = "OrderBuilder RegistryLoader SmallLoader plainthing LateOwner totals";
  // OrderBuilder yields two of its four imports; helpers and the test file are left out.
  // SmallLoader's eight imports all count, while RegistryLoader's nine yield nothing, so the limit
  // on an owner's fan-out lies between the two.
  const auto hits = detail::code_page_query_owner_relation_hits(page, rows_by_file(page), repo.root(), query);
  std::vector<std::pair<std::string, std::string>> expected = {{"src/lineItems.ts", "src/OrderBuilder.ts"},
                                                               {"src/taxRules.ts", "src/OrderBuilder.ts"}};
  for (int i = 1; i <= 8; ++i) expected.emplace_back("src/narrow" + std::to_string(i) + ".ts", "src/SmallLoader.ts");
  EXPECT_THAT(edges(hits), ::testing::UnorderedElementsAreArray(expected));

  EXPECT_THAT(detail::code_page_query_owner_relation_hits(page, rows_by_file(page), std::nullopt, query), IsEmpty());
  // The word totals names no file on the page, so there is no owner to start from.
  EXPECT_THAT(detail::code_page_query_owner_relation_hits(page, rows_by_file(page), repo.root(), "totals"), IsEmpty());
}

TEST_F(OwnerRelations, CardsShowTheCallerLinesAroundTheStem) {
  const std::vector<std::string> page = {"src/OrderBuilder.ts"};
  const auto hits = detail::code_page_query_owner_relation_hits(page, rows_by_file(page), repo.root(), "OrderBuilder");
  const auto cards =
      detail::code_page_annex_relation_docs(hits, {"src/lineItems.ts", "src/elsewhere.ts"}, repo.root());
  ASSERT_EQ(cards.size(), 1u);  // taxRules is not an annex file
  EXPECT_EQ(cards[0].candidate, "src/lineItems.ts");
  EXPECT_EQ(cards[0].source_file, "src/OrderBuilder.ts");
  // The stem lineItems occurs on the first import line and in the return line. Each match brings
  // one line on either side, cut at the start of the file, and the two windows are joined without
  // a mark for the gap.
  EXPECT_EQ(cards[0].text,
            "[candidate: src/lineItems.ts]\n[direct caller: src/OrderBuilder.ts]\n"
            "import { lineItems } from \"./lineItems\";\nimport { taxRules } from \"./taxRules\";\n"
            "export function build() {\n  return lineItems().map((x) => taxRules(x));\n}");
  // A card quotes the caller's source, so without a root there is nothing to read and no card.
  EXPECT_THAT(detail::code_page_annex_relation_docs(hits, {"src/lineItems.ts"}, std::nullopt), IsEmpty());
  EXPECT_THAT(detail::code_page_annex_relation_docs(hits, {}, repo.root()), IsEmpty());
}

TEST_F(OwnerRelations, CardsAreCappedAndAFailedCallerLeavesTheCandidateOpen) {
  std::string text;
  // Sixteen of these lines come to about 2,700 characters, so the character limit is reached
  // before the line limit.
  for (int i = 0; i < 30; ++i) text += "use Target here " + std::string(150, 'x') + " " + std::to_string(i) + "\n";
  repo.write("src/Caller.ts", text);
  auto hit = [](const std::string& candidate, const std::string& caller) {
    return CodeFileRescueHit{row(candidate), 1.0, "relation", caller};
  };
  // The first caller does not exist, and its failure must not use up the candidate: the next hit
  // for src/target.ts still gives the card. src/index.ts gets none, as no line of Caller.ts names
  // it.
  const auto cards = detail::code_page_annex_relation_docs(
      {hit("src/target.ts", "src/Gone.ts"), hit("src/target.ts", "src/Caller.ts"), hit("src/index.ts", "src/Caller.ts")},
      {"src/target.ts", "src/index.ts"}, repo.root());
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].source_file, "src/Caller.ts");
  const std::string header = "[candidate: src/target.ts]\n[direct caller: src/Caller.ts]\n";
  ASSERT_TRUE(cards[0].text.starts_with(header));
  const std::string evidence = cards[0].text.substr(header.size());
  // The limit counts code points of the quoted evidence alone; the two header lines come on top.
  EXPECT_EQ(rt::text::cp_len(evidence), CODE_PAGE_RELATION_CARD_MAX_CHARS);
  // The evidence is an unbroken piece from the top of the file. The source says Target and the
  // stem is target, so matching ignores case.
  EXPECT_TRUE(text.starts_with(evidence));

  // Sixteen lines at most: the windows of the earliest matches.
  std::string short_lines;
  for (int i = 0; i < 30; ++i) short_lines += "target " + std::to_string(i) + "\n";
  repo.write("src/Short.ts", short_lines);
  const auto short_cards =
      detail::code_page_annex_relation_docs({hit("src/target.ts", "src/Short.ts")}, {"src/target.ts"}, repo.root());
  ASSERT_EQ(short_cards.size(), 1u);
  EXPECT_TRUE(short_cards[0].text.ends_with("\ntarget 0\ntarget 1\ntarget 2\ntarget 3\ntarget 4\ntarget 5\ntarget 6\n"
                                            "target 7\ntarget 8\ntarget 9\ntarget 10\ntarget 11\ntarget 12\n"
                                            "target 13\ntarget 14\ntarget 15"));
}

// Fixture with a prepared reorder state: a page of twelve files under src/, one owner relation
// pointing at lib/owned.ts, and files that differ in how many query terms they hold or in being a
// kind that is not admitted.
class AnnexPool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Page files under src/, one with a barrel subdirectory beside it.
    for (const auto& f : filler(0, 12, "src")) repo.write(f, "def f(): pass\n");
    repo.write("src/widgets/index.ts", "export * from \"./alphaWidget\";\nexport * from \"./betaWidget\";\n");
    repo.write("src/widgets/alphaWidget.ts", "zephyr quokka narwhal\n");
    repo.write("src/widgets/betaWidget.ts", "zephyr quokka\n");
    repo.write("lib/owned.ts", "zephyr quokka\n");
    repo.write("lib/twoterms.ts", "zephyr quokka\n");
    repo.write("lib/third.ts", "zephyr quokka\n");
    repo.write("lib/oneterm.ts", "zephyr only\n");
    repo.write("lib/declared.d.ts", "zephyr quokka\n");
    repo.write("docs/example.ts", "zephyr quokka\n");

    // Three terms, so files can be told apart: alphaWidget.ts holds all three, oneterm.ts just
    // one, and the other lib/ files two.
    state.query = "zephyr quokka narwhal";
    state.query_root = repo.root();
    state.page_files = filler(0, 12, "src");
    for (std::size_t i = 3; i < state.page_files.size(); ++i) {
      state.first_result_by_file.emplace(state.page_files[i], row(state.page_files[i]));
    }
    state.query_owner_relation_hits = {CodeFileRescueHit{row("lib/owned.ts"), 1.0, "relation", "src/f0.py"}};
    state.diag = nlohmann::ordered_json::object();
  }
  RepoFixture repo;
  SearchScope search;
  detail::ReorderState state;
};

std::vector<std::string> keys(const std::vector<detail::AnnexEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.first);
  return out;
}

TEST_F(AnnexPool, RanksDiscoveriesByEvidenceAndCapsEachDirectory) {
  // Every page file is a source seed: src/ and its subdirectory widgets/ are probed.
  CandidateChunk anchored("lib/owned.ts", "x", std::nullopt, std::nullopt, 1, 1, 0.5, 0.0);
  // The anchor line is the only difference between this chunk and the plain one, so it alone
  // decides which of them is indexed.
  anchored.retrieve_anchor_lines = {1};
  const CandidateChunk plain("lib/owned.ts", "x", std::nullopt, std::nullopt, 1, 1, 0.5, 0.0);
  const std::vector<CandidateChunk> candidates = {plain, anchored};

  // lib/owned.ts comes first from the owner relation and lib/twoterms.ts second, which uses up the
  // two pool places of lib/. The file with one term, the declaration file and the one under docs/
  // reach neither list, and the repeated lib/twoterms.ts counts once.
  detail::build_annex_pool(state,
                           {"lib/twoterms.ts", "lib/third.ts", "lib/oneterm.ts", "lib/declared.d.ts",
                            "docs/example.ts", "src/f7.py", "lib/twoterms.ts"},
                           candidates);
  // alphaWidget (a barrel target) holds three terms; the rest hold two and keep
  // discovery order; the third lib/ file goes to the lane. The barrel holds none.
  EXPECT_THAT(keys(state.annex_pool),
              ElementsAre("src/widgets/alphaWidget.ts", "lib/owned.ts", "lib/twoterms.ts", "src/widgets/betaWidget.ts"));
  EXPECT_THAT(keys(state.annex_reject_lane), ElementsAre("lib/third.ts"));
  EXPECT_EQ(state.diag["query_owner_relation_candidates"], nlohmann::ordered_json::array({"lib/owned.ts"}));
  EXPECT_EQ(state.diag["annex_considered"].size(), 4u);
  EXPECT_EQ(state.diag["annex_reject_lane"].size(), 1u);
  // The recorded caller offers no line that names owned, so there is no relation card to report.
  EXPECT_FALSE(state.diag.contains("annex_relation_evidence"));
  EXPECT_EQ(state.annex_pool[1].second, repo.abs("lib/owned.ts"));
  ASSERT_EQ(state.candidate_chunks_by_file.size(), 1u);
  // The index stores pointers into the caller's vector, so candidates must outlive the state and
  // must not be resized while it is in use.
  EXPECT_EQ(state.candidate_chunks_by_file["lib/owned.ts"], std::vector<const CandidateChunk*>{&candidates[1]});
}

TEST_F(AnnexPool, NoRootNoAnnexButAnchoredCandidatesAreIndexed) {
  state.query_root = std::nullopt;
  CandidateChunk anchored("lib/owned.ts", "x", std::nullopt, std::nullopt, 1, 1, 0.5, 0.0);
  anchored.retrieve_anchor_lines = {1};
  const std::vector<CandidateChunk> candidates = {anchored};
  // The chunk index does not depend on a root, so it is still filled, while the annex steps leave
  // no trace in the diagnostics.
  detail::build_annex_pool(state, {"lib/twoterms.ts"}, candidates);
  EXPECT_THAT(state.annex_pool, IsEmpty());
  EXPECT_THAT(state.annex_reject_lane, IsEmpty());
  EXPECT_TRUE(state.diag.empty());
  EXPECT_EQ(state.candidate_chunks_by_file.count("lib/owned.ts"), 1u);
}

TEST_F(AnnexPool, BarrelTargetsAreRationedRoundRobin) {
  // Three barrels with sixteen new targets each: 32 targets enter, the first two
  // barrels' eleventh ones last.
  state.page_files = filler(0, 12, "absent");  // no seed resolves: no probes
  state.first_result_by_file.clear();
  std::vector<std::string> barrels;
  for (const std::string dir : {"pa", "pb", "pc"}) {
    std::string text;
    for (int i = 0; i < 17; ++i) {
      const std::string name = dir + "mod" + std::to_string(i);
      // Seventeen modules per barrel give 51 in all, well above the 32 that may enter, so the
      // ration decides and not the supply.
      text += "export * from \"./" + name + "\";\n";
      repo.write(dir + "/" + name + ".ts", "zephyr quokka\n");
    }
    repo.write(dir + "/index.ts", text);
    barrels.push_back(dir + "/index.ts");
  }
  // lib/owned.ts would otherwise enter as well and be counted among the targets below.
  state.query_owner_relation_hits.clear();
  detail::build_annex_pool(state, barrels, {});
  // The directory limit pushes most targets out of the pool into the reject lane, so the two lists
  // are joined to see what was let in.
  std::vector<std::string> all = keys(state.annex_pool);
  const auto lane = keys(state.annex_reject_lane);
  all.insert(all.end(), lane.begin(), lane.end());
  std::set<std::string> targets;
  for (const auto& f : all) {
    if (!f.ends_with("index.ts")) targets.insert(f);
  }
  // Ten full rounds over three barrels give 30 targets, and the eleventh round adds one from pa
  // and one from pb.
  EXPECT_EQ(targets.size(), 32u);
  EXPECT_EQ(targets.count("pa/pamod10.ts"), 1u);
  EXPECT_EQ(targets.count("pb/pbmod10.ts"), 1u);
  // This would be target 33, the first one past the limit. Taking the barrels one after another
  // would instead have let pa use up its whole list first.
  EXPECT_EQ(targets.count("pc/pcmod10.ts"), 0u);
  EXPECT_EQ(targets.count("pa/pamod11.ts"), 0u);
}

}  // namespace
}  // namespace kavri::local_search::code_rescue
