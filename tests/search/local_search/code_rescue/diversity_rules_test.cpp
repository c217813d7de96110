/*
 * Exercises the ordering and bookkeeping rules of a diversity pass one at a time, without running
 * the pass as a whole. Each test fills a DiversityPass by hand with the hints, terms and query it
 * needs, then sorts hits by one of the sort keys or asks a single rule. The keys and rules read
 * files under query_root and store what they learn in caches on the pass. Later answers therefore
 * depend on earlier calls, and several tests check what was cached as well as what was returned.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_rescue/diversity.h"
#include "rescue_fixture.h"

namespace kavri::local_search::code_rescue {
namespace {

using kavri::testing::RepoFixture;
using ::testing::ElementsAre;

// The row's score equals the hit's priority. Source_file is the file that led to the hit, and
// content matters where evidence is taken from the row itself.
CodeFileRescueHit hit(const std::string& path, const std::string& source, double priority = 1.0,
                      const std::string& source_file = "", const std::string& content = "") {
  return CodeFileRescueHit{SearchResult(-1, path, content, std::nullopt, std::nullopt, 1, 1, priority), priority,
                           source, source_file};
}

// Sorts the way the tests need to see a key: smaller keys come first, and the stable sort leaves
// equal keys in input order. Inputs are therefore mostly listed out of the expected order, so that
// a key that fails to tell two hits apart shows up. The key is computed afresh in each comparison,
// which fills the caches of the pass along the way.
template <class Key>
std::vector<std::string> sorted_files(std::vector<CodeFileRescueHit> hits, Key&& key) {
  std::stable_sort(hits.begin(), hits.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  std::vector<std::string> files;
  for (const auto& h : hits) files.push_back(h.result.file_path);
  return files;
}

TEST(SourceHints, LocalMeansSameDirectoryOrNeighbour) {
  DiversityPass pass;
  pass.source_hint_files = {"src/a/api.py", "src/b/api.py"};
  // No source file is recorded on this hit, so it cannot stem from a hint.
  EXPECT_FALSE(from_source_hint(pass, hit("src/a/impl.py", "relation")));
  EXPECT_TRUE(from_local_source_hint(pass, hit("src/a/impl.py", "relation", 1.0, "src/a/api.py")));
  // The source is a hint, but it lies in src/b while the hit lies in src/a. The neighbour below
  // passes in spite of such a difference, because its kind alone makes it local.
  EXPECT_FALSE(from_local_source_hint(pass, hit("src/a/impl.py", "relation", 1.0, "src/b/api.py")));
  EXPECT_TRUE(from_local_source_hint(pass, hit("lib/x.py", "neighbor", 1.0, "src/b/api.py")));
  // Same directory, but other.py is not among the hints.
  EXPECT_FALSE(from_local_source_hint(pass, hit("src/a/impl.py", "relation", 1.0, "src/a/other.py")));
}

TEST(RelationOrder, LocalHintsNamedFilesEvidenceThenSurfaceLast) {
  RepoFixture repo;
  repo.write("pkg/__init__.py", "from .x import y\n");
  repo.write("pkg/impl.py", "def y(): pass\n");
  DiversityPass pass;
  pass.query_root = repo.root();
  pass.query_terms = {"alpha", "beta"};
  pass.query_text = "alpha beta";
  pass.normalized_query = "see lib/entry.py for alpha beta";
  auto key = [&](const CodeFileRescueHit& h) { return relation_query_sort_key(pass, h); };
  // Equal in evidence: the implementation file before the surface.
  EXPECT_THAT(sorted_files({hit("pkg/__init__.py", "relation", 2.0), hit("pkg/impl.py", "relation", 1.0)}, key),
              ElementsAre("pkg/impl.py", "pkg/__init__.py"));
  // A source file the query quotes outranks any evidence.
  EXPECT_THAT(sorted_files({hit("src/rich.py", "relation", 9.0, "src/x.py", "alpha beta"),
                            hit("src/poor.py", "relation", 0.1, "lib/entry.py")},
                           key),
              ElementsAre("src/poor.py", "src/rich.py"));
  // Without a local source hint the evidence is the row's own and nothing is cached.
  EXPECT_EQ(relation_hit_evidence(pass, hit("pkg/impl.py", "relation", 1.0, "", "alpha")).matches, 1);
  EXPECT_TRUE(pass.relation_evidence_cache.empty());
  pass.source_hint_files = {"pkg/api.py"};
  // With a local hint the evidence is read from the file on disk, which has neither term, and not
  // from the row, whose content has both. The result is then cached under the file's path.
  EXPECT_EQ(relation_hit_evidence(pass, hit("pkg/impl.py", "relation", 1.0, "pkg/api.py", "alpha beta")).matches, 0);
  EXPECT_EQ(pass.relation_evidence_cache.count("pkg/impl.py"), 1u);
}

// The tiers run from crash frames and promotable tail files through local hints, counterparts and
// relations to neighbours and candidates.
TEST(StructuralOrder, TiersThenPriorityThenPath) {
  DiversityPass pass;
  pass.source_hint_files = {"src/api.py"};
  pass.promotable_tail_files = {"src/tail.py"};
  auto key = [&](const CodeFileRescueHit& h) { return diversity_hit_sort_key(pass, h); };
  // Priorities run against the tiers on purpose: the crash frame has 0.0 and still leads, while
  // the candidate has 9.0 and comes last. Within the counterpart tier both have 1.0, so cp_a.py
  // precedes cp_b.py by path.
  EXPECT_THAT(sorted_files({hit("src/cand.py", "candidate", 9.0), hit("src/nb.py", "neighbor", 9.0),
                            hit("src/rel.py", "relation", 9.0), hit("src/cp_b.py", "counterpart", 1.0),
                            hit("src/cp_a.py", "counterpart", 1.0), hit("src/local_nb.py", "neighbor", 1.0, "src/api.py"),
                            hit("src/local.py", "symbol_relation", 1.0, "src/api.py"),
                            hit("src/tail.py", "relation", 0.1), hit("src/crash.py", "crash_frame", 0.0)},
                           key),
              ElementsAre("src/crash.py", "src/tail.py", "src/local.py", "src/local_nb.py", "src/cp_a.py",
                          "src/cp_b.py", "src/rel.py", "src/nb.py", "src/cand.py"));
}

TEST(SlotAllocation, CounterpartsThenLogicBearingSurfacesThenWindowEvidence) {
  RepoFixture repo;
  repo.write("pkg/__init__.py", "def alpha():\n    return beta + gamma + delta + eps\n");
  repo.write("web/index.ts", "export function alpha() { return beta; }\n");
  repo.write("lib/__init__.py", "from .alpha import beta\n");
  repo.write("src/cand.py", "alpha beta gamma delta eps zeta theta iota\n");
  repo.write("src/cp.py", "alpha\n");
  DiversityPass pass;
  pass.query_root = repo.root();
  // Nine terms, of which cand.py holds eight, pkg/__init__.py five, web/index.ts and
  // lib/__init__.py two each, and cp.py one.
  pass.query_terms = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "omega", "theta", "iota"};
  auto key = [&](const CodeFileRescueHit& h) { return slot_allocation_key(pass, h); };
  // pkg/__init__.py contains a function body and five terms, which places it before cand.py with
  // eight. web/index.ts has a body too, but its two terms do not earn that place, so it falls
  // behind cand.py on evidence. The counterpart goes ahead of them all with just one term.
  EXPECT_THAT(sorted_files({hit("src/cand.py", "candidate", 5.0), hit("pkg/__init__.py", "relation", 1.0),
                            hit("src/cp.py", "counterpart", 0.1), hit("web/index.ts", "symbol_relation", 1.0),
                            hit("lib/__init__.py", "relation", 1.0), hit("src/crash.py", "crash_frame", 0.0)},
                           key),
              ElementsAre("src/crash.py", "src/cp.py", "pkg/__init__.py", "src/cand.py", "web/index.ts",
                          "lib/__init__.py"));
  // A crash frame is placed without measuring its file, so nothing is read or cached for it.
  EXPECT_EQ(pass.window_evidence_cache.count("src/crash.py"), 0u);
  EXPECT_EQ(pass.window_evidence_cache.at("pkg/__init__.py"), 5);
}

TEST(SurfaceSuppression, OnlyAQueryNamingTheFileNameSavesABarrel) {
  RepoFixture repo;
  repo.write("pkg/__init__.py", "from .core import run\n");
  repo.write("lib/__init__.py", "def run():\n    pass\n");
  DiversityPass pass;
  pass.query_root = repo.root();
  pass.query = "run fails in pkg";
  // The query names the directory pkg, which is not enough; the file name itself has to appear, as
  // in the later case.
  EXPECT_TRUE(suppressed_surface_hit(pass, "pkg/__init__.py"));
  EXPECT_FALSE(suppressed_surface_hit(pass, "lib/__init__.py"));
  EXPECT_FALSE(suppressed_surface_hit(pass, "src/app/views.py"));
  // Asking about suppression also stores the role, so later rules in the same pass need not read
  // the file again.
  EXPECT_EQ(pass.role_cache.at("src/app/views.py"), "implementation");
  DiversityPass named = pass;
  // The copy brings the cached roles along. Clearing them makes the copy judge the file anew, so
  // the changed query is tested against a fresh role.
  named.role_cache.clear();
  named.query = "run fails in pkg/__init__.py";
  EXPECT_FALSE(suppressed_surface_hit(named, "pkg/__init__.py"));
  DiversityPass empty = pass;
  empty.query.clear();
  // The file does not exist, so its name alone makes it a surface, and an empty query cannot name
  // it.
  EXPECT_TRUE(suppressed_surface_hit(empty, "gone/index.ts"));
}

TEST(RecordInsertedFile, CandidateFilesAndLegPlacements) {
  DiversityPass pass;
  record_inserted_file(pass, "candidate", "a.py");
  record_inserted_file(pass, "symbol_relation", "b.py");
  record_inserted_file(pass, "relation", "b.py");
  record_inserted_file(pass, "neighbor", "c.py");
  record_inserted_file(pass, "crash_frame", "d.py");
  record_inserted_file(pass, "something_else", "e.py");
  // Candidates go to their own list and get no placement; the other legs are recorded as
  // placements.
  EXPECT_THAT(pass.candidate_files, ElementsAre("a.py"));
  // b.py is listed twice because recording does not deduplicate, and symbol_relation shares the
  // RELATION kind. A source the function does not know is filed as COUNTERPART.
  EXPECT_EQ(pass.placements, (std::vector<Placement>{{"b.py", PlacementKind::RELATION},
                                                     {"b.py", PlacementKind::RELATION},
                                                     {"c.py", PlacementKind::NEIGHBOR},
                                                     {"d.py", PlacementKind::CRASH_FRAME},
                                                     {"e.py", PlacementKind::COUNTERPART}}));
}

TEST(AnnexExposure, CountsMatchesOncePerPass) {
  RepoFixture repo;
  repo.write("src/a.py", "alpha beta\n");
  DiversityPass pass;
  pass.query_root = repo.root();
  pass.query_terms = {"alpha", "beta"};
  EXPECT_EQ(annex_exposure_evidence(pass, "src/a.py"), 2);
  // Deleting the file proves that the second answer comes from the cache and not from disk.
  std::filesystem::remove(repo.abs("src/a.py"));
  EXPECT_EQ(annex_exposure_evidence(pass, "src/a.py"), 2);
  EXPECT_EQ(annex_exposure_evidence(pass, "src/none.py"), 0);
  DiversityPass rootless;
  rootless.query_terms = {"alpha"};
  // Without a root the file cannot be read, so it counts as no evidence and not as a failure.
  EXPECT_EQ(annex_exposure_evidence(rootless, "src/a.py"), 0);
}

}  // namespace
}  // namespace kavri::local_search::code_rescue
