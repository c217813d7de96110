// The rescue entry over a real tree and a real acquisition scanner: its gates, the
// candidate selection and its reasons, the priority and order of hits, and where
// the one rescued row goes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kavri/search/local_search/doc_bridge/doc_bridge.h"
#include "kavri/scan/rg_status.h"
#include "test_files.h"

namespace kavri::local_search::doc_bridge {
namespace {

namespace as = acquisition_scan;
using nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// The question asks for a birth date; the page head names the band's singer.
inline constexpr const char* QUERY = "What is the birth date of the lead singer of Blue Harbor?";

// Without explicit content a row reads "Notes on <path>", which names no person, so filler rows
// add no bridge entity to a page.
SearchResult row(const std::string& path, double score, const std::string& content = "") {
  SearchResult r(-1, path, content.empty() ? "Notes on " + path : content, std::nullopt, std::nullopt, 1, 2, score);
  return r;
}

// Row 0 is the one that names the singer, and it is present even for n = 0. The others step down
// by 0.05, so page(12) puts p9.md at 0.55; distinct scores let a test tell whose seat score was
// taken over.
std::vector<SearchResult> page(std::size_t n) {
  std::vector<SearchResult> rows = {row("band.md", 1.0, "Blue Harbor is a band fronted by Mira Vale.")};
  for (std::size_t i = 1; i < n; ++i) rows.push_back(row("p" + std::to_string(i) + ".md", 1.0 - 0.05 * i));
  return rows;
}

Strings paths(const std::vector<SearchResult>& rows) {
  Strings out;
  for (const auto& r : rows) out.push_back(r.file_path);
  return out;
}

class DocBridgeRescueTest : public ::testing::Test {
 protected:
  // Both files name the singer, but only mira.md also states cues ("born", "singer"). The fans
  // file therefore adds to the match count without becoming a candidate.
  void SetUp() override {
    tree_.write("people/mira.md", "Mira Vale\n\nMira Vale was born on 3 May 1980. She is a singer.\n");
    tree_.write("people/fans.md", "Mira Vale fan club notes.\n");
  }
  // The options hold a plain pointer to the fixture's scanner, so they must not be used after the
  // fixture is gone.
  RescueOptions options(std::int64_t top_k) {
    RescueOptions o;
    o.top_k = top_k;
    o.scanner = &scanner_;
    return o;
  }
  std::filesystem::path root() const { return tree_.root(); }

  // Must stay declared before scanner_, whose initializer calls tree_.root(); members are built in
  // declaration order. Files written later, in SetUp or in a test body, are still found, because
  // the scanner reads the tree when it is asked.
  test_support::TempTree tree_;
  as::LocalAcquisitionScanner scanner_{tree_.root().string(), std::nullopt};
};

TEST_F(DocBridgeRescueTest, GatesInOrder) {
  struct Case {
    bool root;
    std::int64_t top_k;
    std::optional<std::string> file_type;
    bool rows;
    bool scanner;
    const char* reason;
  };
  // Some cases fail two gates at once to pin which reason wins: the first has neither root nor
  // rows and reports the root. A top_k of 5 is refused while 6 gets past that gate. An empty file
  // type is refused, unlike an absent one, and "..MD" counts as Markdown, since that case gets as
  // far as the scanner gate.
  const std::vector<Case> cases = {
      {false, 10, std::nullopt, false, true, "no_query_root"},
      {true, 5, std::nullopt, true, true, "small_top_k"},
      {true, 10, std::string("py"), true, true, "unsupported_file_type"},
      {true, 10, std::string(""), true, true, "unsupported_file_type"},
      {true, 10, std::string("..MD"), true, false, "acquisition_scan_unavailable"},
      {true, 10, std::nullopt, false, true, "empty_results"},
      {true, 6, std::nullopt, true, false, "acquisition_scan_unavailable"},
  };
  for (const auto& c : cases) {
    RescueOptions o = options(c.top_k);
    o.file_type = c.file_type;
    if (!c.scanner) o.scanner = nullptr;
    const auto outcome = apply_doc_bridge_entity_rescue(c.rows ? page(8) : std::vector<SearchResult>{}, QUERY,
                                                        c.root ? std::optional(root()) : std::nullopt, o);
    EXPECT_FALSE(outcome.rows) << c.reason;
    // Comparing the dumped text pins the key order too, and shows that a run stopped at a gate
    // records no cues, entities or match counts.
    EXPECT_EQ(outcome.record.dump(),
              std::string(R"({"enabled":true,"fired":false,"reason":")") + c.reason +
                  R"(","inserted_file":null,"replaced_file":null,"entity":null})");
  }
}

TEST_F(DocBridgeRescueTest, ARoomyPageGetsTheRowAppendedOnTheLastSeatsScore) {
  const auto first = page(3);
  const auto outcome = apply_doc_bridge_entity_rescue(first, QUERY, root(), options(10));
  ASSERT_TRUE(outcome.rows) << outcome.record.dump();
  EXPECT_EQ(paths(*outcome.rows), (Strings{"band.md", "p1.md", "p2.md", "people/mira.md"}));
  const SearchResult& placed = outcome.rows->back();
  // The added row takes the last row's score, here 0.9, so appending it leaves the page sorted by
  // score.
  EXPECT_EQ(placed.score, first[2].score);
  EXPECT_TRUE(placed.bridge_admitted);
  EXPECT_EQ(placed.extractor, "bridge_rescue");
  const ordered_json& r = outcome.record;
  EXPECT_EQ(r["reason"], "inserted");
  EXPECT_EQ(r["fired"], true);
  EXPECT_EQ(r["inserted_file"], "people/mira.md");
  EXPECT_TRUE(r["replaced_file"].is_null());
  EXPECT_EQ(r["entity"], "Mira Vale");
  EXPECT_EQ(r["cues"][0], "born");
  EXPECT_EQ(r["entities"], ordered_json::array({"Mira Vale"}));
  // Two lines of mira.md and one of fans.md name the entity. Matches are counted before the cue
  // check, which then leaves one candidate file.
  EXPECT_EQ(r["matches"], 3);
  EXPECT_EQ(r["candidate_files"], ordered_json::array({"people/mira.md"}));
  EXPECT_EQ(r["candidate_files_total"], 1);
}

TEST_F(DocBridgeRescueTest, AFullPageReplacesItsLastWindowRowTakingTheFilesOverflowRow) {
  // With top_k 10, rows 0 to 9 are the window and rows 10 and 11 the overflow. Putting the target
  // file at row 10 makes the rescue reuse a row the page already has.
  auto rows = page(12);
  rows[10] = row("people/mira.md", 0.1, "Mira Vale discography");
  rows[10].fts_score = 0.2;
  rows[10].source_score = 0.95;
  const auto outcome = apply_doc_bridge_entity_rescue(rows, QUERY, root(), options(10));
  ASSERT_TRUE(outcome.rows) << outcome.record.dump();
  const auto& rescued = *outcome.rows;
  // Twelve rows become eleven: p9.md is dropped and row 10 moves into its seat, so the file is not
  // listed twice.
  ASSERT_EQ(rescued.size(), 11u);
  EXPECT_EQ(paths(std::vector<SearchResult>(rescued.begin(), rescued.begin() + 9)),
            paths(std::vector<SearchResult>(rows.begin(), rows.begin() + 9)));
  const SearchResult& seat = rescued[9];
  EXPECT_EQ(seat.file_path, "people/mira.md");
  EXPECT_EQ(seat.content, "Mira Vale discography");  // the overflow row itself, moved up
  // The seat keeps the score of the row it replaces, 0.55, instead of the moved row's 0.1, which
  // would break the descending order.
  EXPECT_EQ(seat.score, rows[9].score);
  EXPECT_GT(seat.fts_score, 0.2);                      // the rescued row's source score
  EXPECT_EQ(seat.source_score, 0.95);
  EXPECT_TRUE(seat.bridge_admitted);
  EXPECT_EQ(rescued[10].file_path, "p11.md");
  EXPECT_FALSE(rows[10].bridge_admitted);  // the caller's rows stay as they were
  EXPECT_EQ(outcome.record["reason"], "replaced_tail");
  EXPECT_EQ(outcome.record["replaced_file"], "p9.md");

  // The smallest page that can be rescued: six rows, the sixth replaced.
  const auto six = apply_doc_bridge_entity_rescue(page(6), QUERY, root(), options(6));
  // Six rows fill a top_k of 6, so there is no free seat and p5.md gives way.
  ASSERT_TRUE(six.rows);
  EXPECT_EQ(paths(*six.rows), (Strings{"band.md", "p1.md", "p2.md", "p3.md", "p4.md", "people/mira.md"}));
}

TEST_F(DocBridgeRescueTest, SelectionOutcomesWithoutAHitLeaveThePage) {
  {
    // This question triggers no cue rule. The record still lists the entities, so they are
    // extracted before the run stops for want of cues.
    const auto outcome = apply_doc_bridge_entity_rescue(page(3), "Who leads Blue Harbor?", root(), options(10));
    EXPECT_FALSE(outcome.rows);
    EXPECT_EQ(outcome.record["reason"], "no_answer_cues");
    EXPECT_EQ(outcome.record["entities"], ordered_json::array({"Mira Vale"}));
  }
  {
    std::vector<SearchResult> plain = {row("a.md", 1.0, "nothing named here")};
    EXPECT_EQ(apply_doc_bridge_entity_rescue(plain, QUERY, root(), options(10)).record["reason"], "no_bridge_entities");
  }
  {
    // "Quite Absent" is a valid entity that no file in the tree names. "Blue Harbor" does not
    // count, as the question itself contains it.
    std::vector<SearchResult> other = {row("a.md", 1.0, "Blue Harbor is fronted by Quite Absent.")};
    const auto outcome = apply_doc_bridge_entity_rescue(other, QUERY, root(), options(10));
    EXPECT_EQ(outcome.record["reason"], "no_entity_matches");
    EXPECT_EQ(outcome.record["matches"], 0);
  }
  {  // The only file that names the entity and states a cue is already on the page.
    // With mira.md on the page, fans.md is the only other file with the name, and it states no
    // cue.
    auto rows = page(3);
    rows[2] = row("people/mira.md", 0.9);
    const auto outcome = apply_doc_bridge_entity_rescue(rows, QUERY, root(), options(10));
    EXPECT_FALSE(outcome.rows);
    EXPECT_EQ(outcome.record["reason"], "no_cue_supported_candidates");
  }
  {  // A scan that timed out is no absence: the rescue ends there.
    as::ScannerOptions late;
    // A deadline one second in the past makes the scan run out at once, without any waiting in the
    // test. The record must say so, since zero matches from an unfinished scan prove nothing about
    // the tree.
    late.deadline_s = rg_status::monotonic_now() - 1.0;
    as::LocalAcquisitionScanner spent(root().string(), std::nullopt, late);
    RescueOptions o = options(10);
    o.scanner = &spent;
    const auto outcome = apply_doc_bridge_entity_rescue(page(3), QUERY, root(), o);
    EXPECT_FALSE(outcome.rows);
    EXPECT_EQ(outcome.record["reason"], "entity_scan_timed_out");
    EXPECT_EQ(outcome.record["timed_out"], true);
  }
}

TEST_F(DocBridgeRescueTest, LowRankEntitiesAreCountedPerMatchEntry) {
  // Six head entities; the only document with a cue names just the sixth, twice.
  tree_.write("people/sixth.md", "Fay Six was born in Rome.\nFay Six again, born twice.\n");
  const std::vector<SearchResult> rows = {
      row("a.md", 1.0, "Ann One; Bob Two; Cid Three; Dee Four; Eve Five; Fay Six."),
  };
  const auto entities = detail::doc_bridge_entities(QUERY, rows);
  // The test rests on "Fay Six" being at position 5, so a change in entity ranking stops it here
  // instead of giving a misleading failure below. Position 2 can still produce a hit, as the
  // relation bonus test shows.
  ASSERT_EQ(entities.size(), 6u);
  ASSERT_EQ(entities[5], "Fay Six");
  const auto outcome = apply_doc_bridge_entity_rescue(rows, QUERY, root(), options(10));
  EXPECT_FALSE(outcome.rows);
  EXPECT_EQ(outcome.record["reason"], "low_rank_entity_candidates");
  // One file, but two matching lines, so the count is 2.
  EXPECT_EQ(outcome.record["low_rank_entity_candidates"], 2);
}

TEST_F(DocBridgeRescueTest, HitsRankByPriorityThenCueHitsThenPath) {
  // Anchor at position 0 five times and cues twice: 6.0 + 3.0 + 1.5 = 10.5.
  tree_.write("people/zed.md", "Mira Vale Mira Vale Mira Vale Mira Vale Mira Vale; born, born.\n");
  // The twins have equal text and so equal priority: 3.0 for one cue, 3.0 for position 0 and 0.5
  // for one occurrence, 6.5 in all. Only the path can order them, and b-twin is written first so
  // that creation order cannot give the expected result.
  tree_.write("people/b-twin.md", "Mira Vale was born.\n");
  tree_.write("people/a-twin.md", "Mira Vale was born.\n");
  const auto [hits, record] = detail::doc_bridge_rescue_hits(QUERY, page(3), root(), scanner_);
  ASSERT_GE(hits.size(), 4u);
  EXPECT_EQ(record["reason"], "candidates_found");
  EXPECT_EQ(hits[0].result.file_path, "people/zed.md");
  // Five occurrences add 1.5, the same as three at 0.5 each, so repeating a name stops paying. The
  // file also leads although its path sorts last.
  EXPECT_DOUBLE_EQ(hits[0].priority, 10.5);
  EXPECT_EQ(hits[0].cue_hits, 2);
  EXPECT_EQ(hits[0].entity, "Mira Vale");
  // people/mira.md: born + singer = 2 cue hits, 2 occurrences: 6.0 + 3.0 + 1.0.
  EXPECT_EQ(hits[1].result.file_path, "people/mira.md");
  EXPECT_EQ(hits[2].result.file_path, "people/a-twin.md");
  EXPECT_EQ(hits[3].result.file_path, "people/b-twin.md");

  // These 25 files join mira.md, zed.md and the two twins, which makes 29 candidates. The record
  // lists 20 paths at most but keeps the full total.
  for (int i = 0; i < 25; ++i) tree_.write("many/m" + std::to_string(100 + i) + ".md", "Mira Vale born\n");
  const auto [all, all_record] = detail::doc_bridge_rescue_hits(QUERY, page(3), root(), scanner_);
  EXPECT_EQ(all_record["candidate_files"].size(), 20u);
  EXPECT_EQ(all_record["candidate_files_total"], 29);
}

TEST_F(DocBridgeRescueTest, OnlyTheFirstEntityEarnsTheRelationBonus) {
  // A residence question: "home" spans count for the entity at position 0 only,
  // and a document naming entities 2 and 0 is anchored on entity 0.
  tree_.write("people/ian.md", "Ian Holt has his home in a city by the sea.\n");
  tree_.write("people/both.md", "Ian Holt visited. Mira Vale has her home in a city by the sea.\n");
  const std::vector<SearchResult> rows = {row("band.md", 1.0, "Blue Harbor is fronted by Mira Vale; Tom Reed; Ian Holt.")};
  const std::string query = "In which city does the singer of Blue Harbor live?";
  // Positions feed the priority, so the figures below hold only for this order. Ian Holt at
  // position 2 gets 0.25 x (12 - 2) = 2.5 where Mira Vale gets 3.0.
  ASSERT_EQ(detail::doc_bridge_entities(query, rows), (Strings{"Mira Vale", "Tom Reed", "Ian Holt"}));
  const auto [hits, record] = detail::doc_bridge_rescue_hits(query, rows, root(), scanner_);
  // Keyed by file so that the figures can be checked whatever the hit order. Exact comparison of
  // doubles works because the terms are multiples of 0.25.
  std::map<std::string, std::pair<double, std::string>> by_file;
  for (const auto& h : hits) by_file[h.result.file_path] = {h.priority, h.entity};
  // 8.0 relation + 3.0 x 1 cue + 0.25 x 12 + 0.5 x 1
  EXPECT_EQ(by_file.at("people/both.md"), (std::pair<double, std::string>{14.5, "Mira Vale"}));
  // 3.0 x 1 cue + 0.25 x 10 + 0.5 x 1, no relation bonus at position 2
  EXPECT_EQ(by_file.at("people/ian.md"), (std::pair<double, std::string>{6.0, "Ian Holt"}));
  EXPECT_EQ(hits[0].result.file_path, "people/both.md");
}

}  // namespace
}  // namespace kavri::local_search::doc_bridge
