/*
 * Runs LocalFsSource on a small project tree and checks what materialization returns and records.
 * A run first acquires matches, then hands the plan's matches, with the frequencies and contexts
 * of the same acquisition, to materialize_plan, which admits files, selects clusters and builds
 * candidate windows. Candidates are compared as file, line range and kind, while a recording
 * capture shared with the source shows what the stages reported. A scripted admission service is
 * plugged in where a test needs a file rejected, a header supplied or the calls counted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "kavri/search/local_search/search/chunks.h"
#include "kavri/search/local_search/search/search.h"
#include "kavri/scan/rg_status.h"
#include "project_tree.h"
#include "recording_capture.h"

namespace kavri::local_search::search {
namespace {

using nlohmann::ordered_json;
using test_support::find_named;
using test_support::RecordingCapture;

// Just these four fields take part in a comparison, so scores and text may change without failing
// the row checks.
struct Row {
  std::string file;
  std::int64_t start;
  std::int64_t end;
  std::string kind;
  bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.file << ":" << r.start << "-" << r.end << "(" << r.kind << ")";
}
std::vector<Row> rows(const std::vector<CandidateChunk>& chunks) {
  std::vector<Row> out;
  for (const auto& c : chunks) out.push_back({c.file_path, c.start_line, c.end_line, c.source_kind.value_or("raw_text")});
  return out;
}

// An admission service that declares one field, loads one header and rejects one file.
class ScriptedAdmission : public DocumentAdmissionService {
 public:
  // All three arguments are strings, so a swap still compiles: the path with a declared field, the
  // rejected path, then the path whose header loads. They are compared with whole paths as the
  // source passes them, which are absolute here.
  ScriptedAdmission(std::string field_path, std::string rejected, std::string loaded_path)
      : field_path_(std::move(field_path)), rejected_(std::move(rejected)), loaded_path_(std::move(loaded_path)) {}
  std::string path_field(const std::string& path) override {
    ++path_field_calls;
    return path == field_path_ ? "declared guide field" : "";
  }
  // Leaving a path out of the map is what rejects it. An admitted path without a header must still
  // get an entry, with an empty string.
  HeaderMap load_headers(const std::vector<std::string>& paths, bool) override {
    ++load_calls;
    HeaderMap out;
    for (const auto& p : paths) {
      if (p == rejected_) continue;
      out.emplace_back(p, p == loaded_path_ ? "Loaded guide header" : "");
    }
    return out;
  }
  HeaderMap admitted_headers() override { return {}; }
  std::atomic<int> path_field_calls{0};
  std::atomic<int> load_calls{0};

 private:
  std::string field_path_;
  std::string rejected_;
  std::string loaded_path_;
};

class MaterializeTest : public test_support::ProjectTreeTest {
 protected:
  // Matches carry absolute paths, unlike the root-relative ones in candidates and stage reports.
  // The result is 0 when the ledger has no hit.
  std::int64_t last_ledger_line(const std::vector<RgMatch>& matches) const {
    std::int64_t last = 0;
    for (const auto& m : matches) {
      if (m.path == abs("notes/ledger.txt")) last = std::max(last, m.line_number);
    }
    return last;
  }
  struct Run {
    LocalAcquireResult acquired;
    PlanMaterialization result;
  };
  // Both steps must use one acquisition, since document frequencies and contexts come from it
  // along with the matches. A plan that has no entry in the match map is materialized with an
  // empty list instead of being skipped.
  Run run(LocalFsSource& source, const NoIndexQueryPlan& p, bool rank = true, const MaterializePlanOptions& o = {}) {
    Run r{source.acquire({p}, p.query_text, root_, 400, 400, 30.0), {}};
    const auto* matches = find_named(r.acquired.plan_matches_map, p.name);
    r.result = source.materialize_plan(p, matches ? *matches : std::vector<RgMatch>{}, r.acquired.kw_doc_freqs, 7,
                                       r.acquired.ctx_map, 5, rank, o);
    return r;
  }
  std::vector<std::string> stages(const RecordingCapture& capture) const {
    std::vector<std::string> out;
    for (const auto& o : capture.observations()) out.push_back(o.stage);
    return out;
  }
};

TEST_F(MaterializeTest, ProjectTreeBecomesWindowsThroughAdmissionClustersAndChunks) {
  auto capture = std::make_shared<RecordingCapture>();
  LocalFsSourceArgs a = args();
  a.phase1_capture = capture;
  LocalFsSource source(std::move(a));
  const auto [acquired, nlp] = run(source, plan("nlp", {"budget", "config"}, "budget config"));

  EXPECT_FALSE(nlp.timed_out);
  // With no options passed, an nlp plan takes its two budgets from the settings that the budget
  // test below changes to 3 and 5.
  EXPECT_EQ(nlp.max_files, 200);
  EXPECT_EQ(nlp.chunk_max_chunks, 320);
  EXPECT_EQ(nlp.admitted_matches.size(), find_named(acquired.plan_matches_map, "nlp")->size());
  // Cluster order: the loader's docstring, the ledger's thousands of hits cut into
  // bounded windows, the guide, and the converted report shown as its owner.
  const std::vector<Row> expected = {
      {"src/config_loader.py", 3, 5, "raw_text"}, {"notes/ledger.txt", 1, 100, "raw_text"},
      {"notes/ledger.txt", 61, 180, "raw_text"},  {"notes/ledger.txt", 141, 260, "raw_text"},
      {"notes/ledger.txt", 221, 340, "raw_text"}, {"notes/ledger.txt", 301, 420, "raw_text"},
      {"notes/ledger.txt", 381, 425, "raw_text"}, {"docs/guide.md", 1, 3, "raw_text"},
      {"docs/report.pdf", 1, 3, "derived_text"},
  };
  EXPECT_EQ(rows(nlp.plan_candidates), expected);

  EXPECT_EQ(stages(*capture),
            (std::vector<std::string>{"acquire", "file_admission", "cluster_selection", "materialization"}));
  const auto admission = capture->of_stage("file_admission").at(0);
  // At this stage the converted report still goes by its derived text file, while the candidates
  // above show its owner, docs/report.pdf.
  EXPECT_EQ(admission.files, (std::vector<std::string>{"src/config_loader.py", "notes/ledger.txt", "docs/guide.md",
                                                       ".kavri/derived/docs/report.pdf/text.md"}));
  EXPECT_EQ(admission.metadata["admitted"][0]["file_path"], "src/config_loader.py");  // made root-relative
  const auto clusters = capture->of_stage("cluster_selection").at(0);
  EXPECT_TRUE(clusters.complete);
  EXPECT_EQ(clusters.metadata["enabled"], true);
  // Four clusters give the nine rows: one each for the loader, the guide and the report, and six
  // for the ledger.
  EXPECT_EQ(clusters.metadata["selected_cluster_count"], 4);
  // The score is copied from the observed row, so this check pins the other fields and rules out
  // extra keys but leaves the score's value free. The end line shows that the cluster reaches to
  // the ledger's last hit.
  EXPECT_EQ(clusters.metadata["scored_clusters"][1],
            (ordered_json{{"file_path", "notes/ledger.txt"},
                          {"start_line", 1},
                          {"end_line", last_ledger_line(nlp.admitted_matches)},
                          {"rank", 2},
                          {"score", clusters.metadata["scored_clusters"][1]["score"]},
                          {"source", "scored"}}));
  EXPECT_TRUE(clusters.metadata["fallback"].empty());
  EXPECT_EQ(capture->of_stage("materialization").at(0).chunks.size(), expected.size());
}

TEST_F(MaterializeTest, BudgetsByPlanClassAndScoringOff) {
  struct Case {
    NoIndexQueryPlan plan;
    std::optional<std::int64_t> files;
    std::optional<std::int64_t> chunks;
    std::int64_t want_files;
    std::int64_t want_chunks;
    std::size_t want_candidates;
  };
  // A hyde plan keeps 120 and 60 although the settings below say 3 and 5, and an explicit option
  // beats those defaults. The two options are resolved separately: with files set to 1, chunks
  // stay at 60.
  const Case cases[] = {
      {plan("nlp", {"release"}), std::nullopt, std::nullopt, 3, 5, 2},  // the configured budgets
      {plan("hyde", {"release"}), std::nullopt, std::nullopt, 120, 60, 2},
      {plan("query_anchors", {"release"}), 0, 0, 0, 0, 0},  // an explicit 0 is used as 0
      {plan("hyde", {"release"}), 1, std::nullopt, 1, 60, 1},
  };
  for (const auto& c : cases) {
    auto capture = std::make_shared<RecordingCapture>();
    LocalFsSourceArgs a = args();
    a.phase1_capture = capture;
    a.config.search.noindex_max_candidate_files = 3;
    a.config.search.noindex_max_candidate_chunks = 5;
    LocalFsSource source(std::move(a));
    MaterializePlanOptions o;
    o.max_candidate_files = c.files;
    o.max_candidate_chunks = c.chunks;
    const auto r = run(source, c.plan, /*rank=*/false, o);
    EXPECT_EQ(r.result.max_files, c.want_files) << c.plan.name;
    EXPECT_EQ(r.result.chunk_max_chunks, c.want_chunks) << c.plan.name;
    EXPECT_EQ(r.result.plan_candidates.size(), c.want_candidates) << c.plan.name;
    // Scoring off: every chunk match is a fallback row and nothing was selected.
    const auto clusters = capture->of_stage("cluster_selection").at(0);
    EXPECT_EQ(clusters.metadata["enabled"], false);
    EXPECT_EQ(clusters.metadata["selected_cluster_count"], 0);
    EXPECT_EQ(clusters.metadata["fallback"].size(), r.result.admitted_matches.size());
  }
}

TEST_F(MaterializeTest, PassedDeadlineStopsBeforeAdmissionAndRecordsTheUnreachedStages) {
  auto capture = std::make_shared<RecordingCapture>();
  auto admission = std::make_shared<ScriptedAdmission>("", "", "");
  LocalFsSourceArgs a = args();
  a.phase1_capture = capture;
  a.document_admission = admission;
  LocalFsSource source(std::move(a));
  MaterializePlanOptions o;
  // The deadline is an instant on the monotonic clock, here one second in the past. It reaches
  // materialize_plan alone; run gives acquire no options, so acquisition still records its own
  // stage first.
  o.deadline_s = rg_status::monotonic_now() - 1.0;
  o.capture_round = 1;
  const auto r = run(source, plan("nlp", {"budget"}), true, o);
  EXPECT_TRUE(r.result.timed_out);
  EXPECT_TRUE(r.result.admitted_matches.empty());
  EXPECT_TRUE(r.result.plan_candidates.empty());
  EXPECT_EQ(admission->path_field_calls.load(), 0);
  EXPECT_EQ(admission->load_calls.load(), 0);
  const auto observations = capture->observations();
  ASSERT_EQ(observations.size(), 4u);  // acquire, then the three unreached stages
  const char* unreached[] = {"file_admission", "cluster_selection", "materialization"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(observations[i + 1].stage, unreached[i]);
    EXPECT_EQ(observations[i + 1].round_id, 1);
    // Stages that were not reached are still recorded, marked incomplete and with the reason as
    // their whole metadata, so a reader of the capture can tell a stop from an empty result.
    EXPECT_EQ(observations[i + 1].metadata, (ordered_json{{"reason", "deadline_exhausted"}}));
    EXPECT_FALSE(observations[i + 1].complete);
  }
}

TEST_F(MaterializeTest, AdmissionServiceDeclaresFieldsAndRejectsFiles) {
  auto admission =
      std::make_shared<ScriptedAdmission>(abs("docs/guide.md"), abs("notes/ledger.txt"), abs("docs/guide.md"));
  LocalFsSourceArgs a = args();
  a.document_admission = admission;
  LocalFsSource source(std::move(a));
  const auto r = run(source, plan("nlp", {"budget"}, "budget"));

  for (const auto& m : r.result.admitted_matches) EXPECT_NE(m.path, abs("notes/ledger.txt"));
  // The ledger is one of the four: it has many hits but is asked about once, and it is asked about
  // although the service rejects it.
  EXPECT_EQ(admission->path_field_calls.load(), 4);  // once per distinct matched path
  EXPECT_EQ(rows(r.result.plan_candidates),
            (std::vector<Row>{{"docs/guide.md", 1, 3, "raw_text"},
                              {"docs/report.pdf", 1, 3, "derived_text"},
                              {"src/config_loader.py", 3, 5, "raw_text"}}));
  // The header that validation loaded reaches the candidate through the annotator.
  EXPECT_EQ(source.document_headers->get(abs("docs/guide.md")), "Loaded guide header");
  EXPECT_EQ(r.result.plan_candidates.at(0).document_header, "Loaded guide header");
  // The verdict map is state of the source, so it is read under state_mu. The rejection is kept
  // there under the absolute path.
  std::lock_guard lock(source.state_mu);
  EXPECT_EQ(source.admission_verdicts.at(abs("notes/ledger.txt")), false);
}

TEST_F(MaterializeTest, TopClustersReplaceTheirFilesOtherMatchesAndFilesWithoutOneFollow) {
  std::string alpha;
  for (int i = 1; i <= 120; ++i) alpha += (i == 1 || i == 50 || i == 100) ? "zephyr zephyr marker\n" : "filler\n";
  write("src/alpha.txt", alpha);
  write("src/beta.txt", "a long line that mentions zephyr once among many other words of no interest\n");
  auto capture = std::make_shared<RecordingCapture>();
  LocalFsSourceArgs a = args();
  a.phase1_capture = capture;
  LocalFsSource source(std::move(a));
  MaterializePlanOptions o;
  o.max_candidate_chunks = 2;  // the two top clusters
  const auto r = run(source, plan("hyde", {"zephyr"}, "zephyr"), true, o);

  const auto clusters = capture->of_stage("cluster_selection").at(0);
  ASSERT_EQ(clusters.metadata["selected_cluster_count"], 2);
  EXPECT_EQ(clusters.metadata["scored_clusters"][0]["file_path"], "src/alpha.txt");
  EXPECT_EQ(clusters.metadata["scored_clusters"][1]["file_path"], "src/alpha.txt");
  // beta has no top cluster: its match follows as a group of its own.
  EXPECT_EQ(clusters.metadata["fallback"],
            (ordered_json::array({{{"file_path", "src/beta.txt"}, {"line", 1}, {"source", "fallback"}}})));
  EXPECT_EQ(clusters.files, (std::vector<std::string>{"src/alpha.txt", "src/beta.txt"}));
  const auto built = capture->of_stage("materialization").at(0);
  EXPECT_EQ(built.metadata["max_candidate_files"], 2);
  // alpha's third hit was in no top cluster, so no window is built around it.
  std::set<std::int64_t> unselected{1, 50, 100};
  // Removing the start lines of the two selected clusters leaves the one hit that was not chosen,
  // whichever way the scores fall. With 1 and 50 selected, 100 remains.
  for (const auto& cluster : clusters.metadata["scored_clusters"]) unselected.erase(cluster["start_line"].get<std::int64_t>());
  ASSERT_EQ(unselected.size(), 1u);
  const std::int64_t left_out = *unselected.begin();
  for (const auto& c : r.result.plan_candidates) {
    if (c.file_path == "src/alpha.txt") {
      // A window may lie on either side of the line but not across it: with 100 left out, 90-99
      // would pass and 95-105 would fail.
      EXPECT_TRUE(c.end_line < left_out || c.start_line > left_out) << c.start_line << "-" << c.end_line;
    }
  }
}

}  // namespace
}  // namespace kavri::local_search::search
