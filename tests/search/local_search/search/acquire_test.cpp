/*
 * Runs the acquisition stage of local search over a real project tree. LocalFsSource::acquire
 * takes keyword plans and a time budget, scans the files, and returns matches per plan, document
 * frequencies and diagnostics; a metadata pass may then add title matches after the scan's own.
 * Correlated plans are scanned apart, so they don't affect the shared frequencies. Running out of
 * time shows up as incomplete results and skip reasons, not as an exception. The expected counts
 * depend on the files the base fixture lays out, so changing that tree means changing the numbers
 * here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "kavri/search/local_search/search/search.h"
#include "kavri/scan/rg_status.h"
#include "project_tree.h"
#include "recording_capture.h"

namespace kavri::local_search::search {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::find_named;
using test_support::RecordingCapture;
using Files = std::map<std::string, int>;

// The helpers turn lookups by name into plain values that compare in one line, with an absent plan
// or keyword mapped to a value of its own.
class AcquireTest : public test_support::ProjectTreeTest {
 protected:
  // Matched file (relative to the root) -> number of its matches.
  Files files_of(const std::vector<RgMatch>* matches) const {
    Files out;
    if (matches == nullptr) return out;
    // rfind with position 0 is a starts-with test. Paths under the root become relative and others
    // stay as they are, so an absolute scan path and an already relative title path for one file
    // count under the same key.
    for (const auto& m : *matches) out[m.path.rfind(root_, 0) == 0 ? fs::relative(m.path, root_).string() : m.path] += 1;
    return out;
  }
  static std::int64_t freq(const NamedList<std::int64_t>& freqs, const std::string& key) {
    const auto* value = find_named(freqs, key);
    // An absent keyword gives -1, which keeps it distinct from a keyword recorded with a count of
    // 0.
    return value ? *value : -1;
  }
};

TEST_F(AcquireTest, OneBatchGivesPlansMatchesFrequenciesAndCorrelatedPlansTheirOwnScan) {
  LocalFsSource source(args());
  // The first two plans are independent and share one batch. The third is marked as not
  // independent, so it gets its own scan and its own statistics, checked separately below.
  const auto result = source.acquire({plan("nlp", {"budget", "config"}, "budget config"), plan("hyde", {"release"}),
                                      plan("query_operand_1", {"ships"}, "ships", /*independent=*/false)},
                                     "budget config", root_, 400, 400, 30.0);

  EXPECT_TRUE(result.complete);
  EXPECT_FALSE(result.truncated);
  const Files nlp = files_of(find_named(result.plan_matches_map, "nlp"));
  EXPECT_EQ(nlp.count(".kavri/derived/docs/report.pdf/text.md"), 1u);  // the converted document's text
  EXPECT_EQ(nlp.at("docs/guide.md"), 2);
  EXPECT_EQ(nlp.at("src/config_loader.py"), 1);
  EXPECT_GE(nlp.at("notes/ledger.txt"), 400);  // thousands of hits, bounded by the per-file limit
  // The exact number is left open: it must reach the 400 asked for but stay below the log's full
  // length, which shows that the scan was cut off.
  EXPECT_LT(nlp.at("notes/ledger.txt"), test_support::BIG_LOG_LINES);
  EXPECT_EQ(nlp.count("secret/hidden.md"), 0u);  // ripgrep's ignore rules hold
  EXPECT_EQ(files_of(find_named(result.plan_matches_map, "hyde")), (Files{{"docs/guide.md", 1}, {"docs/release.md", 1}}));
  EXPECT_EQ(files_of(find_named(result.plan_matches_map, "query_operand_1")), (Files{{"docs/release.md", 1}}));

  // The correlated plan's scan stays out of the independent statistics.
  EXPECT_EQ(freq(result.kw_doc_freqs, "budget"), 4);
  EXPECT_EQ(freq(result.kw_doc_freqs, "release"), 2);
  EXPECT_EQ(freq(result.kw_doc_freqs, "config"), 1);
  // The scan did find "ships" in docs/release.md, yet the word must be absent here; its frequency
  // is kept under the plan's own name in plan_lexical_stats.
  EXPECT_EQ(freq(result.kw_doc_freqs, "ships"), -1);
  ASSERT_TRUE(result.plan_lexical_stats);
  const auto* operand_stats = find_named(*result.plan_lexical_stats, "query_operand_1");
  ASSERT_NE(operand_stats, nullptr);
  EXPECT_EQ(operand_stats->doc_freqs, (std::map<std::string, std::int64_t>{{"ships", 1}}));
  EXPECT_GT(operand_stats->total_docs, 0);
  ASSERT_TRUE(result.plan_ctx_maps);
  // The two batch plans get no entry here; the separately scanned plan is the only one with a
  // context map.
  ASSERT_EQ(result.plan_ctx_maps->size(), 1u);
  EXPECT_EQ(result.plan_ctx_maps->front().first, "query_operand_1");

  const ordered_json& diagnostics = result.ripgrep_meta["keyword_diagnostics"];
  EXPECT_EQ(result.ripgrep_meta["context_lines"], 5);
  EXPECT_EQ(result.ripgrep_meta["complete"], true);
  EXPECT_EQ(diagnostics["query_operand_1"]["complete"], true);
  EXPECT_EQ(diagnostics["query_operand_1"]["truncated"], false);
  EXPECT_EQ(diagnostics["evidence_autocut"]["policy"], "shadow_observed_plan_coverage_v1");
  // The autocut diagnostics cover all three plans, the correlated one included, unlike the shared
  // frequencies above.
  EXPECT_EQ(diagnostics["evidence_autocut"]["plans"].size(), 3u);
  EXPECT_EQ(result.source_metadata_meta, (ordered_json{{"enabled", false}}));
  EXPECT_FALSE(source.auxiliary_acquisition_failed.load());
  EXPECT_TRUE(source.unreadable_paths_snapshot().empty());
}

TEST_F(AcquireTest, CaptureRecordsEveryPlanAndAnExhaustedBudgetIsIncomplete) {
  // The test keeps its own shared pointer because the arguments are moved into the source, and the
  // records are read after the calls.
  auto capture = std::make_shared<RecordingCapture>();
  LocalFsSourceArgs a = args();
  a.phase1_capture = capture;
  a.config.search.noindex_source_metadata_enabled = true;
  LocalFsSource source(std::move(a));
  EXPECT_EQ(source.capture_root, fs::path(root_));  // no corpus root: the query root

  source.acquire({plan("nlp", {"freeze", "error"}), plan("hyde", {"nothing_matches_this"})}, "q", root_, 50, 50,
                 30.0, /*capture_round=*/1);
  auto acquired = capture->of_stage("acquire");
  ASSERT_EQ(acquired.size(), 2u);
  EXPECT_EQ(acquired[0].plan, "nlp");
  EXPECT_EQ(acquired[0].round_id, 1);
  EXPECT_EQ(acquired[0].files, (std::vector<std::string>{"docs/guide.md"}));  // two matches, one file
  EXPECT_EQ(acquired[0].metadata,
            (ordered_json{{"match_count", 2}, {"truncated", false}, {"source_metadata_matches", 0}}));
  EXPECT_TRUE(acquired[0].complete);
  EXPECT_EQ(acquired[1].plan, "hyde");
  // A plan that matched nothing still leaves a record, so a reader of the capture can tell an
  // empty result from a plan that was not run.
  EXPECT_TRUE(acquired[1].files.empty());
  EXPECT_EQ(acquired[1].metadata["match_count"], 0);

  // No time at all: the scan is reported incomplete, never raised; the sidecar
  // step gets nothing either.
  auto spent = source.acquire({plan("nlp", {"budget"}), plan("query_operand_1", {"ships"}, "", false)}, "budget",
                              root_, 50, 50, -1.0, 2);
  EXPECT_FALSE(spent.complete);
  // The correlated plan's own scan had no time either: only its diagnostics say so.
  EXPECT_EQ(spent.ripgrep_meta["keyword_diagnostics"]["query_operand_1"]["complete"], false);
  EXPECT_EQ(find_named(spent.plan_matches_map, "query_operand_1"), nullptr);
  // The optional itself is set even without a scan result; it holds an empty list, so this
  // dereference is valid.
  EXPECT_TRUE(spent.plan_ctx_maps->empty());
  EXPECT_EQ(spent.source_metadata_meta,
            (ordered_json{{"enabled", true}, {"skip_reason", "acquisition_budget_exhausted"}}));
  acquired = capture->of_stage("acquire");
  // Records add up over calls: two plans in each of two rounds make four, and indexes 2 and 3
  // belong to the round without time.
  ASSERT_EQ(acquired.size(), 4u);
  EXPECT_FALSE(acquired[2].complete);
  EXPECT_FALSE(acquired[3].complete);
}

TEST_F(AcquireTest, DeclaredHeadersMatchInScopeFilesForTheQueryPlan) {
  LocalFsSourceArgs a = args();
  a.config.search.noindex_source_metadata_enabled = true;  // declared headers win over the sidecar
  // The sidecar gives release.md a title that would match the query, so a title match for that
  // file would reveal that the sidecar had been used.
  write(".kavri/source_metadata.json", R"({"docs/release.md": "error budget"})");
  // Only the guide can match. The release title shares no word with the query, hidden.md is
  // excluded by the ignore rules, missing.md does not exist, and server.go has an empty title.
  a.document_headers = HeaderMap{{abs("docs/guide.md"), "Error budget policy"},
                                 {abs("docs/release.md"), "Release notes"},
                                 {abs("secret/hidden.md"), "Error budget secret"},
                                 {abs("docs/missing.md"), "Error budget missing"},
                                 {abs("src/server.go"), ""}};
  LocalFsSource source(std::move(a));

  const auto result = source.acquire({plan("nlp", {"freeze"}), plan("hyde", {"ships"})}, "error budget", root_, 50,
                                     50, 30.0);
  const auto* nlp = find_named(result.plan_matches_map, "nlp");
  ASSERT_NE(nlp, nullptr);
  // One match is the scan's hit for "freeze", the other the guide's title. The title matched on
  // the query "error budget", since the plan's own keyword does not occur in it.
  ASSERT_EQ(nlp->size(), 2u);
  EXPECT_EQ(nlp->at(0).extractor, "ripgrep");  // ripgrep's matches first
  const RgMatch& title = nlp->at(1);
  EXPECT_EQ(title.path, abs("docs/guide.md"));
  EXPECT_EQ(title.line_number, 1);
  EXPECT_EQ(title.content, "Title: Error budget policy");
  // The matched words come in alphabetical order, although both the query and the title have
  // "error" first.
  EXPECT_EQ(title.submatches, (std::vector<std::string>{"budget", "error"}));
  EXPECT_EQ(title.extractor, "source_metadata");
  EXPECT_EQ(freq(result.kw_doc_freqs, "freeze"), 1);
  // The scan never looked for "budget" or "error" here, so these two counts come from the single
  // matching title and are merged with the scan's "freeze".
  EXPECT_EQ(freq(result.kw_doc_freqs, "budget"), 1);
  EXPECT_EQ(freq(result.kw_doc_freqs, "error"), 1);
  EXPECT_EQ(result.source_metadata_meta,
            (ordered_json{{"enabled", true}, {"source", "declared_document_headers"}, {"matches", 1}}));

  // No plan named "nlp": the count and frequencies are reported, no plan gains a
  // title and the dispatch's own frequencies stand.
  const auto no_primary = source.acquire({plan("hyde", {"ships"})}, "error budget", root_, 50, 50, 30.0);
  EXPECT_EQ(no_primary.source_metadata_meta["matches"], 1);
  EXPECT_EQ(files_of(find_named(no_primary.plan_matches_map, "hyde")), (Files{{"docs/release.md", 1}}));
  // The title count of "budget" is not merged in when there is no "nlp" plan to carry the match,
  // so the keyword stays absent.
  EXPECT_EQ(freq(no_primary.kw_doc_freqs, "budget"), -1);

  // Budget 0 on the declared branch lists nothing, so nothing is in scope.
  const auto none = source.source_metadata_matches({plan("nlp", {"x"})}, "error budget", root_, 0.0);
  EXPECT_EQ(none.meta, (ordered_json{{"enabled", true}, {"source", "declared_document_headers"}, {"matches", 0}}));
  EXPECT_TRUE(none.matches.empty());
}

// An admission service that admits nothing and supplies no headers. Tests use it to check what the
// mere presence of a service changes in the source.
class NoAdmission : public DocumentAdmissionService {
 public:
  std::string path_field(const std::string&) override { return ""; }
  HeaderMap load_headers(const std::vector<std::string>&, bool) override { return {}; }
  HeaderMap admitted_headers() override { return {}; }
};

TEST_F(AcquireTest, BranchChoiceOfTheMetadataPass) {
  // The headers are optional so that a case can tell "none given" from "given but empty".
  struct Case {
    std::string name;
    bool admission;
    std::optional<HeaderMap> headers;
    bool sidecar;
    std::optional<double> timeout;
    ordered_json meta;
  };
  // The first case also supplies a matching header and turns the sidecar on, so its result shows
  // that admission is decided before either. In the second, an empty header map does not select
  // the declared branch, and the pass is simply disabled. The third has the sidecar on but a
  // negative budget, which skips the work and says why.
  const Case cases[] = {
      {"admission wins over headers", true, HeaderMap{{abs("docs/guide.md"), "Error budget"}}, true, 10.0,
       {{"enabled", false}, {"source", "admitted_files_only"}}},
      {"empty headers, sidecar off", false, HeaderMap{}, false, 10.0, {{"enabled", false}}},
      {"sidecar on, negative budget", false, std::nullopt, true, -3.0,
       {{"enabled", true}, {"skip_reason", "acquisition_budget_exhausted"}}},
  };
  for (const auto& c : cases) {
    // Arguments are built afresh for each case because the source takes them over by move.
    LocalFsSourceArgs a = args();
    if (c.admission) a.document_admission = std::make_shared<NoAdmission>();
    a.document_headers = c.headers;
    a.config.search.noindex_source_metadata_enabled = c.sidecar;
    LocalFsSource source(std::move(a));
    const auto out = source.source_metadata_matches({plan("nlp", {"budget"})}, "error budget", root_, c.timeout);
    EXPECT_EQ(out.meta, c.meta) << c.name;
    EXPECT_TRUE(out.matches.empty()) << c.name;
    EXPECT_TRUE(out.doc_freqs.empty()) << c.name;
  }
}

TEST_F(AcquireTest, SidecarTitlesMatchPlanKeywordsInsideTheScope) {
  // An entry can be an object with a title or a plain string, and outer blanks are trimmed. The
  // PDF and app.ts are the two that should match; the others each test one ground for leaving a
  // title out.
  write(".kavri/source_metadata.json", R"({"files": {
      "docs/report.pdf": {"title": "  Quarterly Finance Review "},
      "web/app.ts": "finance app",
      "secret/hidden.md": "Finance secret",
      "../escape.md": "Finance escape",
      "docs/gone.md": "Finance gone",
      "docs/release.md": {"name": ""}
  }})");
  LocalFsSourceArgs a = args();
  a.config.search.noindex_source_metadata_enabled = true;
  LocalFsSource source(std::move(a));
  const auto result = source.acquire({plan("nlp", {"finance", "review"}), plan("hyde", {"quarterly"})},
                                     "finance review", root_, 50, 50, 30.0);

  const auto* nlp = find_named(result.plan_matches_map, "nlp");
  ASSERT_NE(nlp, nullptr);
  ASSERT_EQ(nlp->size(), 2u);
  EXPECT_EQ(nlp->at(0).path, "docs/report.pdf");  // 1 + 1/1.15 beats 1.0
  EXPECT_EQ(nlp->at(0).content, "Title: Quarterly Finance Review");
  EXPECT_EQ(nlp->at(0).submatches, (std::vector<std::string>{"finance", "review"}));
  EXPECT_EQ(nlp->at(1).path, "web/app.ts");
  const auto* hyde = find_named(result.plan_matches_map, "hyde");
  ASSERT_NE(hyde, nullptr);
  // The PDF appears twice: the scan found "quarterly" in its converted text, and the title matched
  // under the path of the PDF itself.
  EXPECT_EQ(files_of(hyde), (Files{{".kavri/derived/docs/report.pdf/text.md", 1}, {"docs/report.pdf", 1}}));

  // Two titles in scope contain "finance". The one for secret/hidden.md does too, but it must not
  // raise the count to 3.
  EXPECT_EQ(freq(result.kw_doc_freqs, "finance"), 2);
  EXPECT_EQ(freq(result.kw_doc_freqs, "review"), 1);
  EXPECT_EQ(freq(result.kw_doc_freqs, "quarterly"), 1);  // the larger of the scan's 1 and the titles' 1
  const ordered_json& meta = result.source_metadata_meta;
  EXPECT_EQ(meta["title_count"], 3);  // the escape, the missing file and the empty title are skipped
  // The title of secret/hidden.md is loaded and so counts among the three above, but ripgrep's
  // ignore rules keep its file out of scope.
  EXPECT_EQ(meta["title_count_in_scope"], 2);
  EXPECT_EQ(meta["scope_visible_files"], source.visible_scope_files(30.0).size());
  // Matches are counted per plan, two for nlp and one for hyde, so the PDF's title counts twice.
  EXPECT_EQ(meta["matches"], 3);
  EXPECT_EQ(meta["plans"], (ordered_json{{"nlp", 2}, {"hyde", 1}}));

  std::string long_query;
  // The loop makes w0 to w24, which is 25 terms and one over the limit of 24. The plan's keyword
  // would match a title, so the query's length alone causes the skip.
  for (int i = 0; i < 25; ++i) long_query += "w" + std::to_string(i) + " ";
  const auto skipped = source.source_metadata_matches({plan("nlp", {"finance"})}, long_query, root_, 10.0);
  EXPECT_EQ(skipped.meta, (ordered_json{{"enabled", true},
                                        {"skip_reason", "query_too_long"},
                                        {"query_terms", 25},
                                        {"max_query_terms", 24},
                                        {"matches", 0}}));

  // The same source is asked again after the rewrite, so the file has to be read anew for this
  // call. Broken JSON then counts as no titles and raises no error.
  write(".kavri/source_metadata.json", "{not json");
  const auto broken = source.source_metadata_matches({plan("nlp", {"finance"})}, "finance", root_, 10.0);
  EXPECT_EQ(broken.meta["title_count"], 0);
  EXPECT_TRUE(broken.matches.empty());
}

TEST_F(AcquireTest, VisibleScopeAndFrequencyMerge) {
  LocalFsSource source(args());
  // A budget of 0 gives an empty scope instead of an unfiltered one, which is why title matching
  // finds nothing without time.
  EXPECT_TRUE(source.visible_scope_files(0.0).empty());
  const auto visible = source.visible_scope_files(30.0);
  EXPECT_TRUE(visible.count(abs("notes/ledger.txt")));
  EXPECT_FALSE(visible.count(abs("secret/hidden.md")));

  // The merge keeps the larger count for each keyword. With 3 and 7 on either side, both "a" and
  // "b" give 7, where adding would give 10 and taking the last would give 3 for "b"; "c" is in one
  // list only and is carried over.
  const NamedList<std::int64_t> merged = merge_doc_freqs({{"a", 3}, {"b", 7}}, {{"a", 7}, {"b", 3}, {"c", 2}});
  EXPECT_EQ(merged, (NamedList<std::int64_t>{{"a", 7}, {"b", 7}, {"c", 2}}));
}

TEST_F(AcquireTest, ConstructionComposesTheAnnotatorAndTheHeaderMap) {
  {
    LocalFsSource plain(args());
    EXPECT_EQ(plain.document_headers, nullptr);
    EXPECT_FALSE(plain.candidate_annotator);
    EXPECT_EQ(plain.capture_root, fs::path("."));
  }
  LocalFsSourceArgs a = args();
  a.document_admission = std::make_shared<NoAdmission>();
  a.config.search.query_expansion_target = "skill";  // independent documents: file identity on
  a.config.search.noindex_judge_declared_fields = true;
  LocalFsSource source(std::move(a));
  // The service supplied no headers, but the map must still exist, because the annotator holds on
  // to it and has to see entries added later.
  ASSERT_NE(source.document_headers, nullptr);
  EXPECT_TRUE(source.document_headers->empty());
  ASSERT_TRUE(source.candidate_annotator);

  // Headers that admission adds later reach the annotator, which holds the map itself.
  source.document_headers->set(abs("docs/guide.md"), "Guide header");
  // The chunk's path is relative while the header is stored under an absolute one, so the
  // annotator must resolve the path against the root before looking it up.
  CandidateChunk chunk("docs/guide.md", "text", std::nullopt, std::nullopt, 1, 3, 0.5, 0.0);
  const auto stamped = source.candidate_annotator(chunk);
  ASSERT_TRUE(stamped);
  EXPECT_EQ(stamped->dedup_scope, abs("docs/guide.md"));
  EXPECT_EQ(stamped->document_header, "Guide header");
  EXPECT_TRUE(stamped->judged_by_header);

  LocalFsSourceArgs code = args();
  // The expansion target is the same "skill" as for the source above, so code mode is what takes
  // the file identity away.
  code.code_mode = true;
  code.config.search.query_expansion_target = "skill";
  code.document_headers = HeaderMap{{abs("src/config_loader.py"), "loader"}};
  LocalFsSource code_source(std::move(code));
  CandidateChunk go("src/config_loader.py", "def", std::nullopt, std::nullopt, 3, 4, 0.5, 0.0);
  const auto code_stamped = code_source.candidate_annotator(go);
  ASSERT_TRUE(code_stamped);
  EXPECT_EQ(code_stamped->dedup_scope, std::nullopt);  // code mode: no file identity
  EXPECT_EQ(code_stamped->document_header, "loader");
  EXPECT_EQ(code_stamped->judge_context, "# defines: load_config");  // the defining header comes first
  EXPECT_FALSE(code_stamped->judged_by_header);
}

}  // namespace
}  // namespace kavri::local_search::search
