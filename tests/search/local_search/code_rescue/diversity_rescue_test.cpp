/*
 * Runs the whole diversity rescue from page rows and admitted candidates to the final rows,
 * diagnostics, placements and annex. The pass first checks its gates, then gathers hits from
 * candidates, counterparts, relations, neighbours and crash frames, and seats them in tail rows
 * that can be given up. Hits left without a slot are reported in the annex. Fixture files exist on
 * disk because the legs follow real imports and read real text. The last test merges the outcomes
 * of two passes into one report.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_rescue/diversity.h"
#include "rescue_fixture.h"

namespace kavri::local_search::code_rescue {
namespace {

using kavri::testing::RepoFixture;
using kavri::testing::SearchScope;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

CandidateChunk chunk(const std::string& path, double lexical) {
  return CandidateChunk(path, "body of " + path, std::nullopt, std::nullopt, 1, 10, lexical, 0.0);
}

// Joins the two places where a file can surface, so that a test can assert a file was not offered
// at all, neither seated nor annexed.
std::vector<std::string> annex_and_rows(const CodeFileRescueOutcome& out) {
  std::vector<std::string> files = files_of(out.rows);
  files.insert(files.end(), out.annex.begin(), out.annex.end());
  return files;
}

// The small repository behind most tests: app.py imports engine.py, which gives a relation hit,
// and test_engine.py gives engine.py a counterpart. motor.py is tied to neither by an import and
// can be reached as a neighbour in the same directory, while version.py holds nothing but
// metadata.
class DiversityRescue : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("src/app.py", "from src.engine import run\n\ndef main():\n    return run()\n");
    repo.write("src/engine.py", "def run():\n    return 'engine'\n");
    repo.write("src/motor.py", "def engine_run():\n    pass\n");
    repo.write("src/extra.py", "def extra():\n    pass\n");
    repo.write("tests/test_engine.py", "from src.engine import run\n");
    repo.write("pkg/version.py", "VERSION = '1.0'\n");
    // The filler files have no imports and share no words with the queries, so they bring no hits
    // of their own.
    for (const std::string& path : filler(0, 15)) repo.write(path, "x = 1\n");
  }

  // Query, file type and evidence terms stay at their defaults, and each test sets just what it is
  // about.
  CodeFileDiversityRescueOptions options(std::int64_t top_k) const {
    CodeFileDiversityRescueOptions o;
    o.query_root = repo.root();
    o.top_k = top_k;
    return o;
  }

  RepoFixture repo;
  SearchScope search;
};

TEST_F(DiversityRescue, GatesReturnTheFirstTopKRowsUnchanged) {
  const auto ten = rows_of(filler(0, 10));
  // Ten rows fill the band exactly. A larger top_k does not help, because there is no tail row to
  // replace.
  CodeFileRescueOutcome out = apply_code_file_diversity_rescue(ten, {}, options(20));
  EXPECT_EQ(out.rows, ten);
  // Comparing the dumped string pins the key order and the full set of keys, not just their
  // values.
  EXPECT_EQ(out.diag.dump(),
            R"({"enabled":true,"fired":false,"reason":"insufficient_results","candidate_files":[],)"
            R"("promoted_present_files":[],"counterpart_files":[],"relation_files":[],"neighbor_files":[],)"
            R"("crash_frame_files":[],"companion_files":[],"replaced_files":[],"metadata_blocked":[],)"
            R"("victim_slots":0,"fallback_tail":false})");
  const auto twelve = rows_of(filler(0, 12));
  // The page is cut to top_k before the check: twelve rows with top_k 10 leave no tail either.
  EXPECT_EQ(apply_code_file_diversity_rescue(twelve, {}, options(10)).diag["reason"], "insufficient_results");
  // One tail row exists here, but it is neither a duplicate nor a support file, and no hit is
  // strong enough for the fallback.
  out = apply_code_file_diversity_rescue(rows_of(filler(0, 11)), {}, options(11));
  EXPECT_EQ(out.diag["reason"], "no_replaceable_tail_slot");

  auto md = options(11);
  md.file_type = "md";
  out = apply_code_file_diversity_rescue(twelve, {}, md);
  EXPECT_EQ(out.diag["reason"], "non_code_file_type");
  // Even when the pass declines to run, the rows are still cut to top_k.
  EXPECT_EQ(out.rows, std::vector<SearchResult>(twelve.begin(), twelve.begin() + 11));
  EXPECT_TRUE(out.placements.empty());
  EXPECT_TRUE(out.annex.empty());
}

TEST_F(DiversityRescue, DuplicateTailRowsGiveWayToObservedSourceFiles) {
  std::vector<std::string> paths{"src/app.py"};
  for (const auto& p : filler(0, 9)) paths.push_back(p);
  // Rows 11 and 13 repeat app.py and f0.py from the band and are the two victims. Rows 10, 12 and
  // 14 are first sights of their files and have to survive.
  paths.insert(paths.end(), {"src/f9.py", "src/app.py", "src/f10.py", "src/f0.py", "src/f11.py"});
  auto input = rows_of(paths);
  for (SearchResult& r : input) r.fts_score = 0.5;  // no victim is an evidence-free stub
  // The input is compared with this copy after the call, since the pass must work on its own rows.
  const auto before = input;
  // src/engine.py is both an admitted candidate and a relation of src/app.py: one seat.
  const std::vector<CandidateChunk> candidates{chunk("src/extra.py", 0.5), chunk("pkg/version.py", 0.6),
                                               chunk("src/app.py", 0.9), chunk("src/engine.py", 0.55)};
  const CodeFileRescueOutcome out = apply_code_file_diversity_rescue(input, candidates, options(15));

  EXPECT_EQ(input, before);
  ASSERT_EQ(out.rows.size(), 15u);
  // The order of the two seats is left open here; the test on strong import relations pins it.
  EXPECT_THAT(std::vector<std::string>({out.rows[11].file_path, out.rows[13].file_path}),
              UnorderedElementsAre("src/extra.py", "src/engine.py"));
  for (std::size_t i : {0, 1, 9, 10, 12, 14}) EXPECT_EQ(out.rows[i], input[i]) << i;
  EXPECT_EQ(out.diag["reason"], "rescued");
  EXPECT_EQ(out.diag["fired"], true);
  EXPECT_EQ(out.diag["candidate_files"], nlohmann::ordered_json({"src/extra.py"}));
  // engine.py is credited to the relation leg, not to the candidate leg, so it is absent from
  // candidate_files.
  EXPECT_EQ(out.diag["relation_files"], nlohmann::ordered_json({"src/engine.py"}));
  // version.py has a higher priority than extra.py (0.6 against 0.5 lexical), so without the
  // metadata drop it would compete for one of the two seats.
  EXPECT_EQ(out.diag["metadata_blocked"], nlohmann::ordered_json({"pkg/version.py"}));
  EXPECT_EQ(out.diag["replaced_files"].size(), 2u);
  EXPECT_EQ(out.diag["victim_slots"], 2);
  EXPECT_EQ(out.diag["fallback_tail"], false);
  EXPECT_EQ(out.placements, (std::vector<Placement>{{"src/engine.py", PlacementKind::RELATION}}));
  for (std::size_t i : {11, 13}) {
    // A rescued row scores at least half of the top score, here 0.5, yet stays below the last band
    // row so that sorting by score cannot lift it into the band.
    EXPECT_GE(out.rows[i].score, 0.5);
    EXPECT_LT(out.rows[i].score, out.rows[9].score);
  }
}

TEST_F(DiversityRescue, AStrongImportRelationLeadsOnlyWithTwoVictims) {
  std::vector<std::string> paths{"src/app.py"};
  for (const auto& p : filler(0, 13)) paths.push_back(p);
  paths.push_back("src/app.py");  // one duplicate victim
  auto input = rows_of(paths);
  const std::vector<CandidateChunk> candidates{chunk("src/extra.py", 0.5)};
  CodeFileRescueOutcome out = apply_code_file_diversity_rescue(input, candidates, options(15));
  // With a single victim the admitted candidate keeps the seat and the relation goes to the annex.
  // With two victims, as below, the relation takes the first seat and the candidate still gets the
  // second.
  EXPECT_EQ(out.rows[14].file_path, "src/extra.py");
  EXPECT_THAT(out.annex, ElementsAre("src/engine.py"));

  // Copying row 0 makes row 13 a duplicate of app.py as well.
  input[13] = input[0];  // a second duplicate victim
  out = apply_code_file_diversity_rescue(input, candidates, options(15));
  EXPECT_EQ(out.rows[13].file_path, "src/engine.py");
  EXPECT_EQ(out.rows[14].file_path, "src/extra.py");
}

TEST_F(DiversityRescue, WithoutVictimsAStrongCounterpartTakesTheLastSlot) {
  std::vector<std::string> paths{"tests/test_engine.py"};
  for (const auto& p : filler(0, 14)) paths.push_back(p);
  const auto input = rows_of(paths);
  auto o = options(15);
  // The page has no duplicates, and support rows are ruled out as victims, so the sole way in is
  // the fallback on the last row.
  o.support_victims = false;
  CodeFileRescueOutcome out = apply_code_file_diversity_rescue(input, {}, o);
  EXPECT_EQ(out.rows[14].file_path, "src/engine.py");
  EXPECT_EQ(out.diag["reason"], "rescued");
  EXPECT_EQ(out.diag["fallback_tail"], true);
  EXPECT_EQ(out.diag["counterpart_files"], nlohmann::ordered_json({"src/engine.py"}));
  // The row given up is the last one, f13.py at index 14.
  EXPECT_EQ(out.diag["replaced_files"], nlohmann::ordered_json({"src/f13.py"}));

  // The only fallback slot holds a protected file, and no relation carries query evidence.
  o.protected_files = std::set<std::string>{"src/f13.py"};
  out = apply_code_file_diversity_rescue(input, {}, o);
  EXPECT_EQ(out.diag["reason"], "no_replaceable_tail_slot");
  EXPECT_EQ(out.rows, input);
}

TEST_F(DiversityRescue, EvidenceTermsReplaceTheQueryTerms) {
  std::vector<std::string> paths{"src/app.py"};
  for (const auto& p : filler(0, 13)) paths.push_back(p);
  paths.push_back("src/app.py");  // one duplicate victim at 14
  const auto input = rows_of(paths);
  auto o = options(15);
  o.query = "unrelated words only";
  // Padding, mixed case, a repeat and an empty entry are all present. The query shares no word
  // with motor.py, so a seat for that file can come from these terms alone.
  o.evidence_terms = std::vector<std::string>{" Motor ", "motor", "", "ENGINE_RUN"};
  CodeFileRescueOutcome out = apply_code_file_diversity_rescue(input, {}, o);
  // The neighbour whose file holds a term wins the one slot over the relation hit.
  EXPECT_EQ(out.rows[14].file_path, "src/motor.py");
  EXPECT_EQ(out.diag["neighbor_files"], nlohmann::ordered_json({"src/motor.py"}));
  EXPECT_THAT(out.annex, ElementsAre("src/engine.py"));

  // Blank evidence terms leave the pass without terms: the query is not consulted,
  // so there is no neighbour leg.
  o.query = "motor engine_run";
  // A list that is set but blank differs from one that is not set: it still replaces the query,
  // here with nothing.
  o.evidence_terms = std::vector<std::string>{" ", ""};
  out = apply_code_file_diversity_rescue(input, {}, o);
  // motor.py must be missing from the annex too, although the query now names it outright.
  EXPECT_THAT(annex_and_rows(out), ::testing::Not(::testing::Contains("src/motor.py")));
  EXPECT_EQ(out.rows[14].file_path, "src/engine.py");
}

TEST(DiversityRescueCrashFrames, CalleesLeadTheListAndBringTheirBarrel) {
  RepoFixture repo;
  SearchScope search;
  repo.write("app/cli.py",
             "from app import helpers\nfrom .util import tidy\nimport app.store.disk as disk\n\n"
             "def prepare(argv):\n    helpers.fix(argv)\n    tidy(argv)\n    disk.save(argv)\n");
  repo.write("app/helpers/__init__.py", "from .fixer import fix\n");
  repo.write("app/helpers/fixer.py", "def fix(argv):\n    return argv\n");
  repo.write("app/util.py", "def tidy(x):\n    pass\n");
  repo.write("app/store/disk.py", "def save(x):\n    pass\n");
  std::vector<std::string> paths = filler(0, 13);
  // Rows 13 and 14 repeat band files and are the two seats on offer.
  paths.insert(paths.end(), {"src/f0.py", "src/f1.py"});
  auto input = rows_of(paths);
  for (SearchResult& r : input) r.fts_score = 0.5;
  CodeFileDiversityRescueOptions o;
  // The path in the traceback is absolute and from another machine layout; it has to be matched to
  // app/cli.py by its trailing parts.
  o.query = "Traceback (most recent call last):\n  File \"/srv/app/cli.py\", line 6, in prepare\nKeyError: 'argv'";
  o.query_root = repo.root();
  o.top_k = 15;
  const CodeFileRescueOutcome out = apply_code_file_diversity_rescue(input, {}, o);
  // The first callee takes the first seat and its barrel the second, ahead of the two other
  // callees.
  EXPECT_EQ(out.rows[13].file_path, "app/helpers/fixer.py");
  EXPECT_EQ(out.rows[14].file_path, "app/helpers/__init__.py");
  // A companion is recorded twice, once under the leg of the hit that brought it and once as a
  // companion.
  EXPECT_EQ(out.placements, (std::vector<Placement>{{"app/helpers/fixer.py", PlacementKind::CRASH_FRAME},
                                                    {"app/helpers/__init__.py", PlacementKind::CRASH_FRAME},
                                                    {"app/helpers/__init__.py", PlacementKind::COMPANION}}));
  // The barrel is no callee of its own (a surface the query does not name); the
  // callees left without a slot form the annex.
  EXPECT_THAT(out.annex, ElementsAre("app/util.py", "app/store/disk.py"));
  EXPECT_EQ(out.diag["companion_files"], nlohmann::ordered_json({"app/helpers/__init__.py"}));
  EXPECT_EQ(out.diag["reason"], "rescued");
}

TEST(DiversityRescueFallback, AQueryEvidenceRelationTakesEvenAGuardedLastSlot) {
  RepoFixture repo;
  SearchScope search;
  repo.write("src/app.py", "from src.engine import run\n\ndef main():\n    return run()\n");
  repo.write("src/engine.py", "def run():\n    return 'alpha bravo charlie delta echo foxtrot'\n");
  std::vector<std::string> paths{"src/app.py"};
  for (const auto& p : filler(0, 13)) paths.push_back(p);
  paths.push_back("src/alpha.py");  // the query names it: the filter keeps it off the fallback tail
  const auto input = rows_of(paths);
  CodeFileDiversityRescueOptions o;
  // All six words occur in the text of engine.py, which is the evidence that lets the relation
  // override the guard on the last row.
  o.query = "alpha bravo charlie delta echo foxtrot";
  o.query_root = repo.root();
  o.top_k = 15;
  o.support_victims = false;
  const CodeFileRescueOutcome out = apply_code_file_diversity_rescue(input, {}, o);
  EXPECT_EQ(out.rows[14].file_path, "src/engine.py");
  EXPECT_EQ(out.diag["relation_files"], nlohmann::ordered_json({"src/engine.py"}));
  EXPECT_EQ(out.diag["fallback_tail"], true);
  // The guarded row counts as one victim slot once the override has opened it.
  EXPECT_EQ(out.diag["victim_slots"], 1);

  // Without query evidence on the relation the guarded slot stays.
  o.query = "alpha";
  EXPECT_EQ(apply_code_file_diversity_rescue(input, {}, o).diag["reason"], "no_replaceable_tail_slot");
}

TEST(MergeDiversityRescue, ListsAndAnnexConcatenateWithoutDuplicates) {
  // The fields are rows, diagnostics, placements and annex; the merge is tested on diagnostics and
  // annex alone.
  CodeFileRescueOutcome first{{}, code_file_rescue_diag_template(), {}, {"a.py", "b.py"}};
  first.diag["fired"] = true;
  first.diag["reason"] = "rescued";
  first.diag["candidate_files"] = {"x.py"};
  first.diag["fallback_tail"] = true;
  CodeFileRescueOutcome second{{}, code_file_rescue_diag_template(), {}, {"b.py", "c.py"}};
  second.diag["reason"] = "no_new_file_inserted";
  second.diag["candidate_files"] = {"y.py", "x.py"};
  second.diag["replaced_files"] = {"z.py"};
  const MergedCodeFileRescue merged = merge_code_file_rescue_outcomes(first, second);
  // The first outcome's entries lead and the second adds what is new: b.py appears in both and is
  // kept at its first position.
  EXPECT_THAT(merged.annex, ElementsAre("a.py", "b.py", "c.py"));
  EXPECT_EQ(merged.diag["annex_files"], nlohmann::ordered_json({"a.py", "b.py", "c.py"}));
  EXPECT_EQ(merged.diag["candidate_files"], nlohmann::ordered_json({"x.py", "y.py"}));
  EXPECT_EQ(merged.diag["replaced_files"], nlohmann::ordered_json({"z.py"}));
  EXPECT_EQ(merged.diag["fired"], true);
  // The second pass inserted nothing, but its reason must not hide that the first one rescued a
  // file.
  EXPECT_EQ(merged.diag["reason"], "rescued");
  EXPECT_EQ(merged.diag["fallback_tail"], true);
}

}  // namespace
}  // namespace kavri::local_search::code_rescue
