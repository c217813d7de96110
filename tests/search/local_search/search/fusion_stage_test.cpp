/*
 * Drives the fusion stage with small synthetic pools and checks both the fused rows and what the
 * stage records beside them. The earlier tests go through merge_and_fuse, which takes a pool,
 * keyword groups, a config and options, and writes its findings to the caller's fusion_meta
 * object, to the perf trace session and to a bound capture. Some tests replace the kernel with a
 * recording stage to see the policy handed down and how its statistics are treated. The later ones
 * build a FusionCall and call its per-phase methods directly, where the order of calls matters:
 * phase 1 lists must be built before phase 2 lists.
 */
#include <gtest/gtest.h>

#include "fusion_fixture.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/rank/lexical_recall.h"
#include "kavri/text/lexical_scoring.h"
#include "kavri/search/local_search/shared.h"
#include "kavri/core/perf.h"
#include "kavri/rt/errors.h"
#include "recording_capture.h"

namespace kavri::local_search::search {
namespace {

using json = nlohmann::ordered_json;
using test_support::chunk;
using test_support::RecordingCapture;
using Strings = std::vector<std::string>;

// A pool of `files` files with `per_file` windows each; every window mentions the
// query terms, and the first files mention more of them.
std::vector<CandidateChunk> pool_of(int files, int per_file) {
  std::vector<CandidateChunk> out;
  for (int f = 0; f < files; ++f)
    for (int w = 0; w < per_file; ++w) {
      std::string text = "parser config window " + std::to_string(w) + " of file " + std::to_string(f);
      // "tokens", the one term of the second keyword group, is added to files f0, f1 and f2 alone,
      // so that group has nothing to match in the rest of the pool.
      if (f < 3) text += " parser tokens";
      out.push_back(chunk("src/f" + std::to_string(f) + ".txt", 1 + w * 40, 0.9 - 0.01 * f, 0.1, text));
    }
  return out;
}

// The weights sum to 1.5. The nomination test relies on that sum, so changing a weight here
// changes the value it has to expect.
const std::vector<KeywordGroup> kGroups = {{{"parser", "config"}, 1.0, std::nullopt},
                                           {{"tokens"}, 0.5, std::nullopt}};

// Keeps the recorded order and any repeats, so comparing the result with a list checks the
// sequence of stages and not just their presence.
std::vector<std::string> stages(const RecordingCapture& capture) {
  std::vector<std::string> out;
  for (const auto& o : capture.observations()) out.push_back(o.stage);
  return out;
}

TEST(FusionStageTest, SinglePhaseFusionReportsSamplesAndMergesOverlaps) {
  config::Config config;
  // Four files with two windows give 8 chunks, and the one added next makes 9.
  auto pool = pool_of(4, 2);
  // A second window of f0 overlapping its first one.
  pool.push_back(chunk("src/f0.txt", 5, 0.8, 0.1, "parser config overlap tokens"));
  // One report object is passed by pointer, so it has to outlive the call; the assertions below
  // read it after the rows have been returned.
  json meta = json::object();
  MergeAndFuseOptions o;
  o.use_rerank = false;
  o.rerank_cap = 60;
  o.fusion_meta = &meta;
  // The session must be open before the fusion call and is closed right after it, since
  // end_trace_session hands back the report that the last assertions inspect.
  perf::start_trace_session("parser config", "normal");
  const Rows fused = merge_and_fuse("parser config", pool, kGroups, config, o);
  const auto report = perf::end_trace_session();

  ASSERT_FALSE(fused.empty());
  EXPECT_LE(fused.size(), pool.size() - 1);  // the overlapping windows became one row
  int f0_rows = 0;
  for (const auto& r : fused)
    if (r.file_path == "src/f0.txt" && r.start_line <= 10) {
      ++f0_rows;
      EXPECT_EQ(r.end_line, 14);
    }
  EXPECT_EQ(f0_rows, 1);

  const auto& samples = meta.at("fusion_file_samples");
  EXPECT_EQ(samples.at("limit"), 50);
  // Nine chunks stay under the pre-cap, so the samples before and after it are equal and no
  // fusion_candidate_precap entry is written.
  EXPECT_EQ(samples.at("input"), samples.at("precap"));
  for (const char* key : {"single_phase_survivor", "fusion_pre_merge", "final"}) EXPECT_TRUE(samples.contains(key));
  // Without reranking the stage runs in a single phase, so it reports single_phase_survivor and
  // leaves out the phase 1 samples and the prefilter section of the trace.
  EXPECT_FALSE(samples.contains("phase1_head"));
  EXPECT_FALSE(meta.contains("fusion_candidate_precap"));
  EXPECT_EQ(meta.at("file_description").dump(), R"({"arm":"fusion","status":"document_mode"})");

  ASSERT_TRUE(report);
  EXPECT_FALSE(report->contains("prefilter"));
  const auto& diag = report->at("diagnostic_candidates");
  EXPECT_TRUE(diag.contains("lexical_head"));
  EXPECT_FALSE(diag.contains("prefilter_head"));
  EXPECT_EQ(diag.at("fusion_head")[0].at("reason"), "rrf_score");
}

TEST(FusionStageTest, TwoPhaseFusionKeepsHeadAndTailWithinTheBudgetAndCapturesStages) {
  config::Config config;
  // 12 files with 3 windows each make 36 chunks, far above the rerank cap of 8, so phase 1 has to
  // drop most of them.
  const auto pool = pool_of(12, 3);
  auto capture = std::make_shared<RecordingCapture>(std::filesystem::path("/corpus"));
  // The capture has to be bound before merge_and_fuse runs; the stages are read back from it
  // afterwards.
  auto bound = phase1_trace::ACTIVE_CAPTURE.set(capture);
  json meta = json::object();
  MergeAndFuseOptions o;
  o.rerank_cap = 8;
  o.fusion_meta = &meta;
  o.capture_round = 1;
  perf::start_trace_session("parser config", "normal");
  const Rows fused = merge_and_fuse("parser config", pool, kGroups, config, o);
  const auto report = perf::end_trace_session();

  EXPECT_LE(fused.size(), 8u);
  ASSERT_TRUE(report);
  const auto& prefilter = report->at("prefilter");
  Strings keys;
  for (const auto& [k, v] : prefilter.items()) keys.push_back(k);
  // The vectors are compared element by element, so the order in which the keys appear is checked
  // as well as the set of keys.
  EXPECT_EQ(keys, (Strings{"mode", "candidates", "head_size", "tail_size", "phase2_input_size", "rerank_cap",
                           "tail_quota", "tail_per_plan_picks", "tail_best_kw_picks", "phase1_tail_prior_candidates",
                           "phase1_kill_rate"}));
  EXPECT_EQ(prefilter.at("candidates"), 36);
  EXPECT_EQ(prefilter.at("tail_quota"), 2);  // min(96, 8 / 4)
  // The tail share comes out of the rerank cap and the head gets what is left: 8 - 2 = 6.
  EXPECT_EQ(prefilter.at("head_size"), 6);
  const std::int64_t survivors = prefilter.at("phase2_input_size");
  // The rate is the dropped share of the pool, rounded to four decimals. With 8 survivors, for
  // instance, it would be 28 / 36, that is 0.7778.
  EXPECT_DOUBLE_EQ(prefilter.at("phase1_kill_rate").get<double>(),
                   std::round((36.0 - static_cast<double>(survivors)) / 36.0 * 10000.0) / 10000.0);
  for (const char* key : {"phase1_head", "phase1_tail", "phase1_survivor", "fusion_pre_merge", "final"})
    EXPECT_TRUE(meta.at("fusion_file_samples").contains(key)) << key;
  EXPECT_FALSE(meta.at("fusion_file_samples").contains("single_phase_survivor"));

  // Both pre-cap stages are recorded even though 36 chunks pass the limit uncut, so a reader of
  // the capture can count on the same sequence whether or not the cap takes effect here.
  EXPECT_EQ(stages(*capture), (Strings{"fusion_precap_before", "fusion_precap_after", "phase1_input", "phase1_head",
                                       "phase1_tail", "phase1_survivors", "phase2_input", "phase2_survivors",
                                       "fusion_final"}));
  const auto input = capture->of_stage("phase1_input").at(0);
  EXPECT_EQ(input.root, "/corpus");
  EXPECT_EQ(input.round_id, 1);
  EXPECT_EQ(input.chunks.size(), 36u);
  EXPECT_EQ(input.files.size(), 12u);
  // Ranks count from 1, so the chunk at index 1 has rank 2.
  EXPECT_EQ(input.chunks[1].at("rank"), 2);
  // A SHA-256 digest written in hexadecimal takes 64 characters.
  EXPECT_EQ(input.chunks[0].at("content_sha256").get<std::string>().size(), 64u);
  // Twenty times the rerank cap would be 160 here, yet the limit is 1000. With the default cap of
  // 60 the same product, 1200, is the limit, as the oversized-pool test shows.
  EXPECT_EQ(capture->of_stage("fusion_precap_before").at(0).metadata.dump(), R"({"limit":1000})");
}

// A capture that also takes whole fusion passes.
class PassCapture : public RecordingCapture, public Phase1PassCapture {
 public:
  // Stores a copy, because the pass arrives by reference and the test reads it after the fusion
  // call has returned.
  void capture_pass(const Phase1PassInput& pass) override { passes.push_back(pass); }
  std::vector<Phase1PassInput> passes;
};

// Runs a two-phase fusion with a capture that also implements Phase1PassCapture, and checks that
// the one recorded pass carries the settings and the full pool of 36 chunks that phase 1 worked
// with.
TEST(FusionStageTest, ReplayPassDescribesThePoolAsPhaseOneSawIt) {
  config::Config config;
  auto capture = std::make_shared<PassCapture>();
  auto bound = phase1_trace::ACTIVE_CAPTURE.set(capture);
  MergeAndFuseOptions o;
  o.rerank_cap = 8;
  o.lexical_recall_arm = "combo_bm25q";
  merge_and_fuse("parser config", pool_of(12, 3), kGroups, config, o);
  ASSERT_EQ(capture->passes.size(), 1u);
  const auto& pass = capture->passes[0];
  EXPECT_TRUE(pass.two_phase);
  EXPECT_EQ(pass.chunk_results.size(), 36u);
  EXPECT_EQ(pass.rerank_cap, 8);
  EXPECT_EQ(pass.per_file_cap, 20);
  // This is the configured quota, not the effective one: the prefilter report for the same rerank
  // cap of 8 shows 2, after the limit of a quarter of the cap is applied.
  EXPECT_EQ(pass.tail_quota, 96);
  EXPECT_EQ(pass.tail_per_plan_k, 5);
  EXPECT_EQ(pass.rrf_k, 64);
  EXPECT_FALSE(pass.head_frontload);
  // Present because the arm is combo_bm25q; it holds one BM25 score per chunk of the pool, hence
  // 36.
  ASSERT_TRUE(pass.lexical_signal_variant);
  EXPECT_EQ(pass.lexical_signal_variant->at("bm25_scores").size(), 36u);
  EXPECT_FALSE(pass.ranking.survivors.empty());
}

TEST(FusionStageTest, EmitTraceOffStillFillsTheCallersReport) {
  config::Config config;
  json meta = json::object();
  MergeAndFuseOptions o;
  o.use_rerank = false;
  o.emit_trace = false;
  o.fusion_meta = &meta;
  perf::start_trace_session("parser", "normal");
  merge_and_fuse("parser", pool_of(3, 1), kGroups, config, o);
  const auto report = perf::end_trace_session();
  ASSERT_TRUE(report);
  // With emit_trace off the session still yields a report, but fusion adds none of these sections
  // to it. The caller's own meta object is filled regardless.
  for (const char* key : {"diagnostic_candidates", "prefilter", "file_description"})
    EXPECT_FALSE(report->contains(key)) << key;
  EXPECT_TRUE(meta.contains("fusion_file_samples"));
  EXPECT_TRUE(meta.contains("file_description"));
  // An empty pool returns no rows, and it still rewrites the report: meta holds samples from the
  // previous call, and "final" must now be an empty array.
  EXPECT_TRUE(merge_and_fuse("parser", {}, kGroups, config, o).empty());
  EXPECT_EQ(meta.at("fusion_file_samples").at("final"), json::array());
}

// The policy the driver hands the kernel, and what the driver does with the
// kernel's statistics, seen through a recording fuse stage.
struct PolicySpy {
  // Stays empty until the fuse stage is called, so a test can tell a failure before the kernel
  // from one after it.
  std::optional<kernel::FusePolicy> policy;
  // Tests set stats and answer before the call; the stage copies the first into the driver's
  // output and returns the second, whatever pool it is given.
  json stats = json::object();
  Rows answer;
  MergeAndFuseOptions options() {
    MergeAndFuseOptions o;
    // The lambda captures this, so the spy must outlive the options made from it and must not be
    // moved or copied in between.
    o.fuse = [this](const std::string&, const std::vector<CandidateChunk>&, const std::vector<KeywordGroup>&,
                    const config::Config&, const kernel::FusePolicy& p, const kernel::FuseOptions& fo) {
      policy.emplace(p);
      EXPECT_EQ(fo.trace_prefix, "");
      // The output pointer is dereferenced once per entry, so a test that sets stats needs the
      // driver to supply one; with the default empty object it is not touched.
      for (const auto& [k, v] : stats.items()) (*fo.stats_out)[k] = v;
      return answer;
    };
    return o;
  }
};

TEST(FusionStageTest, AnOversizedPoolIsPreCappedBeforeFusion) {
  config::Config config;
  PolicySpy spy;
  json meta = json::object();
  auto o = spy.options();
  o.fusion_meta = &meta;
  std::size_t fused_pool = 0;
  // The spy's stage has to be copied out before o.fuse is replaced, so that the wrapper can count
  // the pool and then pass the call on to it.
  auto inner = o.fuse;
  o.fuse = [&](const std::string& q, const std::vector<CandidateChunk>& c, const std::vector<KeywordGroup>& g,
               const config::Config& cfg, const kernel::FusePolicy& p, const kernel::FuseOptions& fo) {
    fused_pool = c.size();
    return inner(q, c, g, cfg, p, fo);
  };
  merge_and_fuse("q", pool_of(500, 3), kGroups, config, o);
  EXPECT_EQ(fused_pool, 1200u);  // 20 x the default rerank cap of 60
  ASSERT_TRUE(meta.contains("fusion_candidate_precap"));
  EXPECT_EQ(meta.at("fusion_candidate_precap").at("input"), 1500);
  EXPECT_EQ(meta.at("fusion_candidate_precap").at("limit"), 1200);
}

TEST(FusionStageTest, PolicyFollowsModeCodeModeAndArm) {
  config::Config config;
  const auto pool = pool_of(2, 1);
  // The rows separate the effects. The tail quota falls to 0 in fast mode without code mode, edge
  // rereading is on for fast mode with code mode, and the treatment follows the arm alone: set for
  // both combo_bm25q rows and unset for both control rows.
  const struct {
    std::string mode;
    bool code_mode;
    std::optional<std::int64_t> visible_top_k;
    std::string arm;
    std::int64_t tail_quota;
    bool edge_reread;
    bool treatment;
  } cases[] = {
      {"fast", false, std::nullopt, "control", 0, false, false},
      {"fast", true, 10, "combo_bm25q", 96, true, true},
      {"normal", true, 20, "control", 96, false, false},
      {"normal", false, 10, "combo_bm25q", 96, false, true},
  };
  // A fresh spy per case keeps a policy from an earlier row from satisfying the assertions of a
  // later one.
  for (const auto& c : cases) {
    PolicySpy spy;
    auto o = spy.options();
    o.mode = c.mode;
    o.code_mode = c.code_mode;
    o.visible_top_k = c.visible_top_k;
    o.lexical_recall_arm = c.arm;
    merge_and_fuse("q", pool, kGroups, config, o);
    ASSERT_TRUE(spy.policy);
    EXPECT_EQ(spy.policy->tail_quota, c.tail_quota) << c.mode << c.code_mode;
    EXPECT_EQ(spy.policy->edge_file_reread, c.edge_reread) << c.mode << c.code_mode;
    EXPECT_EQ(static_cast<bool>(spy.policy->phase1_treatment), c.treatment) << c.arm;
    EXPECT_FALSE(spy.policy->observe_phase1_replay);  // no capture is open
    EXPECT_FALSE(spy.policy->require_prepared_groups);
    EXPECT_EQ(spy.policy->phase2_trace_name, "merge_and_fuse_phase2_rerank");
    // The serialized text is compared, so the order of the keys and the floating-point form 1.0
    // count as well as the values.
    EXPECT_EQ(spy.policy->subset_rerank_kwargs->dump(),
              R"({"query_embedding":null,"enable_embedding_channel":false,"embedding_channel_scale":1.0,"skip_rerank":false})");
  }
  PolicySpy spy;
  auto o = spy.options();
  o.lexical_recall_arm = "bm25";
  json meta = json::object();
  o.fusion_meta = &meta;
  const FileCountMap ranks = {{"src/f0.txt", 1}};
  o.file_plan_best_ranks = &ranks;
  // The exception is caught by hand because its text is checked too, and the message must name the
  // rejected arm.
  try {
    merge_and_fuse("q", pool, kGroups, config, o);
    FAIL() << "an unknown arm must fail";
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown lexical recall arm: bm25");
  }
  // An empty policy proves that the arm is rejected before the fuse stage is reached.
  EXPECT_FALSE(spy.policy);
  EXPECT_TRUE(meta.contains("plan_admission_prior"));  // written before the check
}

TEST(FusionStageTest, FastModeHeadCapFrontloadsThenCapsPerFile) {
  config::Config config;
  auto r = [](std::string path, double score, std::string content) {
    return test_support::row(path, 1, 5, score, content);
  };
  // second.md shares polonium, radium and nobel with the top row, while noise.md shares no word
  // with it. In fast mode this lifts second.md at 0.45 over noise.md at 0.5 for the second place;
  // in normal mode the score order stands.
  const Rows fused = {r("first.md", 0.9, "marie curie discovered polonium radium nobel"),
                      r("noise.md", 0.5, "question words about physics prize winners"),
                      r("second.md", 0.45, "polonium radium nobel laureate born in warsaw"),
                      r("other.md", 0.2, "unrelated cooking recipe with flour")};
  MergeAndFuseOptions o;
  o.mode = "fast";
  FusionCall fast("q", {}, kGroups, config, o);
  EXPECT_EQ(test_support::refs(fast.cap_local_head(fused, 2)), (Strings{"first.md:1", "second.md:1"}));
  o.mode = "normal";
  FusionCall normal("q", {}, kGroups, config, o);
  EXPECT_EQ(test_support::refs(normal.cap_local_head(fused, 2)), (Strings{"first.md:1", "noise.md:1"}));
}

TEST(FusionStageTest, KernelStatisticsAndPerFileCapReachTheCaller) {
  config::Config config;
  // A seed count reaches the caller's report when it is above zero, so 3 is copied and 0 is left
  // out. The autocut entry is copied when it is a JSON object, so the plain string is dropped.
  const struct {
    json stats;
    bool seeded;
    bool autocut;
  } cases[] = {
      {{{"fusion_rerank_cache_seeded", 3}, {"materialized_keyword_autocut", {{"applied", true}}}}, true, true},
      {{{"fusion_rerank_cache_seeded", 0}, {"materialized_keyword_autocut", "not a map"}}, false, false},
  };
  for (const auto& c : cases) {
    PolicySpy spy;
    spy.stats = c.stats;
    json meta = json::object();
    auto o = spy.options();
    o.fusion_meta = &meta;
    merge_and_fuse("q", pool_of(2, 1), kGroups, config, o);
    EXPECT_EQ(meta.contains("fusion_rerank_cache_seeded"), c.seeded);
    EXPECT_EQ(meta.contains("materialized_keyword_autocut"), c.autocut);
  }

  // A per-file cap of 0 means the mode's default (2 in code mode); absent, no cap.
  PolicySpy spy;
  for (int i = 0; i < 5; ++i) spy.answer.push_back(test_support::row("same.py", 1 + 10 * i, 5 + 10 * i));
  auto o = spy.options();
  o.code_mode = true;
  EXPECT_EQ(merge_and_fuse("q", pool_of(1, 1), kGroups, config, o).size(), 5u);
  o.result_per_file_cap = 0;
  EXPECT_EQ(merge_and_fuse("q", pool_of(1, 1), kGroups, config, o).size(), 2u);
  // A negative cap is not taken as "no cap" or as the default; it leaves one row per file.
  o.result_per_file_cap = -4;
  EXPECT_EQ(merge_and_fuse("q", pool_of(1, 1), kGroups, config, o).size(), 1u);
}

// ---- Channels per phase ------------------------------------------------------------

class ChannelsTest : public ::testing::Test {
 protected:
  // Builds a call whose channel methods can be tested without running the fuse stage. Chunk rows
  // are filled in by hand, one per candidate and in the same order, so that an index into the
  // candidates also finds its row.
  FusionCall make_call(const MergeAndFuseOptions& o, std::vector<CandidateChunk> pool = pool_of(3, 1),
                       std::vector<KeywordGroup> groups = kGroups) {
    FusionCall call("parser config", std::move(pool), std::move(groups), config, o);
    for (const auto& c : call.candidates) call.captured_chunks.push_back(shared::to_result(c, c.lexical_score));
    return call;
  }
  // Handed to each call by make_call, so a test that needs other settings changes them before
  // making the call.
  config::Config config;
  FileCache file_cache;
};

TEST_F(ChannelsTest, DescriptionArmSkipReasonsInOrder) {
  types::HeaderMap headers;
  // The first row also meets the conditions of later reasons (no code mode, an unsupported mode,
  // headers, no snapshot), so it shows that "off" is decided first. The last row passes each of
  // those checks and ends as "unavailable", since no file_description_channel is set.
  const struct {
    std::string arm;
    bool code_mode;
    std::string mode;
    bool headers;
    bool snapshot;
    std::string status;
  } cases[] = {
      {"off", false, "ultra", true, false, "off"},
      {"fusion", false, "normal", false, true, "document_mode"},
      {"fusion", true, "ultra", false, true, "unsupported_mode"},
      {"fusion", true, "fast", true, true, "document_headers"},
      {"fusion", true, "normal", false, false, "missing_snapshot"},
      {"fusion", true, "normal", false, true, "unavailable"},
  };
  for (const auto& c : cases) {
    json meta = json::object();
    MergeAndFuseOptions o;
    o.code_mode = c.code_mode;
    o.mode = c.mode;
    o.document_headers = c.headers ? &headers : nullptr;
    // A snapshot takes both parts, the file cache and the query root; the missing_snapshot row has
    // neither.
    if (c.snapshot) {
      o.file_cache = &file_cache;
      o.query_root = "/repo";
    }
    o.fusion_meta = &meta;
    auto call = make_call(o);
    // The arm is set on the finished call, before the first request for the list, since the
    // outcome is kept from then on.
    call.description_arm = c.arm;
    EXPECT_TRUE(call.description_lists(std::vector<double>{1.0}).empty());
    EXPECT_EQ(meta.at("file_description").dump(), json({{"arm", c.arm}, {"status", c.status}}).dump());
  }
}

TEST_F(ChannelsTest, DescriptionListIsBuiltOnceFromTheRepresentatives) {
  json meta = json::object();
  MergeAndFuseOptions o;
  o.code_mode = true;
  o.file_cache = &file_cache;
  o.query_root = "/repo";
  o.fusion_meta = &meta;
  int builds = 0;
  o.file_description_channel = [&](const std::string&, const std::filesystem::path& root,
                                   const std::vector<CandidateChunk>& candidates, const CachedLines& lines,
                                   FileDescriptionCache&, const std::optional<rt::deadline::Deadline>&) {
    ++builds;
    EXPECT_EQ(root, "/repo");
    EXPECT_EQ(lines.size(), candidates.size());
    EXPECT_EQ(lines[0].second, nullptr);  // no cache entry: no lines, and nothing is read
    FileDescriptionChannel channel;
    channel.status = "ready";
    // These records give the figures checked below: 3 files, 10 + 5 + 1 = 16 prefix bytes, and one
    // nonzero file, because neither the missing score nor 0.0 counts.
    channel.records = {{"eligible", 0.4, 10, json::object()}, {"eligible", std::nullopt, 5, json::object()},
                       {"too_short", 0.0, 1, json::object()}};
    // The order is the ranking: index 2 comes first, so f2 precedes f0 in the list, and f1 is left
    // out.
    channel.ranked_representative_indices = {2, 0};
    channel.description_set_sha256 = "abc";
    return channel;
  };
  auto call = make_call(o);
  const auto& lists = call.description_lists(std::vector<double>{1.0, 0.5});
  ASSERT_EQ(lists.size(), 1u);
  // The list weighs 0.1 times the sum of the plan weights passed in, 1.0 + 0.5.
  EXPECT_DOUBLE_EQ(lists[0].weight, 0.1 * 1.5);
  EXPECT_EQ(test_support::refs(lists[0].results), (Strings{"src/f2.txt:1", "src/f0.txt:1"}));
  const auto& m = meta.at("file_description");
  EXPECT_EQ(m.at("status"), "ready");
  EXPECT_EQ(m.at("files"), 3);
  EXPECT_EQ(m.at("coverage").dump(), R"({"eligible":2,"too_short":1})");
  EXPECT_EQ(m.at("nonzero_files"), 1);
  EXPECT_EQ(m.at("prefix_utf8_bytes"), 16);
  EXPECT_EQ(m.at("representatives"), 2);
  // Other weights later return the first result unchanged.
  EXPECT_DOUBLE_EQ(call.description_lists(std::vector<double>{9.0})[0].weight, 0.15);
  EXPECT_EQ(builds, 1);

  // The kept result belongs to one call, so other weights need a new one. A plan weight sum of
  // zero gives no list, but the status entry in the shared meta is still rewritten, with weight
  // 0.0.
  auto zero = make_call(o);
  EXPECT_TRUE(zero.description_lists(std::vector<double>{0.0}).empty());
  EXPECT_EQ(meta.at("file_description").at("weight"), 0.0);
}

TEST_F(ChannelsTest, PhaseListsShareOneChannelSet) {
  MergeAndFuseOptions o;
  auto c0 = chunk("doc.md", 1, 0.5, 0.4);
  c0.document_header = "parser config guide";
  auto c1 = chunk("other.md", 1, 0.5, 0.2);
  // Keyword groups whose weights sum to 0.0 still carry the header list, with weight 0.0.
  auto call = make_call(o, {c0, c1}, {{{"parser"}, 0.0, std::nullopt}});
  // EXPECT_THROW checks the type alone, so the inner handler compares the message and rethrows.
  // The call fails because no phase 1 request has yet supplied the plan weights.
  EXPECT_THROW(
      {
        try {
          call.phase2_extras({});
        } catch (const rt::RuntimeError& e) {
          EXPECT_STREQ(e.what(), "description channel must be initialized with effective body-plan weights");
          throw;
        }
      },
      rt::RuntimeError);

  auto fresh = make_call(o, {c0, c1}, {{{"parser"}, 0.0, std::nullopt}});
  // Supplies the plan weights, which makes the later phase 2 request valid.
  const auto phase1 = fresh.phase1_extras({1.0});
  ASSERT_EQ(phase1.size(), 2u);  // path, declared header
  EXPECT_EQ(phase1[0].second, 0.1);
  // The header weight follows the keyword group weights, which sum to 0.0, and not the plan weight
  // of 1.0 passed in.
  EXPECT_EQ(phase1[1].second, 0.0);
  // Phase 2 narrows the same lists to the survivors; a list left empty drops out.
  const auto phase2 = fresh.phase2_extras({{"other.md", 1}});
  // Just doc.md has a document header, so narrowing to other.md empties the header list, while the
  // path list survives with its weight of 0.1.
  ASSERT_EQ(phase2.size(), 1u);
  EXPECT_EQ(test_support::refs(phase2[0].first), (Strings{"other.md:1"}));
  EXPECT_EQ(phase2[0].second, 0.1);
}

TEST_F(ChannelsTest, NominationListsJoinOnlyWithAPositivePriorWeight) {
  rg_nomination::CandidateNomination nomination;
  nomination.roots = {"/repo"};
  nomination.query = "parser config";
  // The ranking holds absolute paths, and candidates have paths relative to the root; the two meet
  // once /repo is taken off.
  nomination.rankings = {{"parser config", {"/repo/src/f1.txt"}}};
  MergeAndFuseOptions o;
  o.query_root = "/repo";
  for (double weight : {0.0, 0.25}) {
    nomination.prior_weight = weight;
    // The prior weight is set before the scope opens, and the scope has to stay open while the
    // lists are built.
    auto scope = rg_nomination::candidate_nomination_scope(nomination);
    auto call = make_call(o);
    const auto lists = call.single_phase_extras({1.0});
    const bool has = std::any_of(lists.begin(), lists.end(), [](const RankList& l) {
      // The weight is the prior weight times the sum of the group weights, 0.25 * 1.5 = 0.375, not
      // times the plan weight of 1.0. These values are exact in binary, so == is reliable.
      return l.second == 0.25 * 1.5 && l.first.size() == 1 && l.first[0].file_path == "src/f1.txt";
    });
    EXPECT_EQ(has, weight > 0.0);
  }
}

TEST_F(ChannelsTest, EmbeddingListWeighsTheLargestPlanWeight) {
  class Scripted : public clients::Clients {
   public:
    Scripted() : Clients(std::make_shared<const config::Settings>([] {
                   config::Settings s;
                   s.embedding_url = "http://127.0.0.1:9";
                   return s;
                 }())) {}
    std::vector<clients::Vector> embed_texts(const std::vector<std::string>& texts, const std::optional<std::string>&,
                                             bool is_query, bool) override {
      // Both vectors have length 1, so each text has a cosine of 0.6 with the query. Since
      // embed_texts is overridden, these values come back without any network request.
      if (is_query) return {{1.0, 0.0}};
      return std::vector<clients::Vector>(texts.size(), clients::Vector{0.6, 0.8});
    }
  } scripted;
  config.search.noindex_embed_rerank = true;
  config.search.noindex_embed_rrf = true;
  MergeAndFuseOptions o;
  o.clients = &scripted;
  auto call = make_call(o);
  ASSERT_TRUE(call.phase1_embedding_enabled);
  // With no plan weights the channel counts as if the largest were 1.0, which gives 0.5.
  auto lists = call.phase1_extras({});
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists[0].first.size(), 3u);
  EXPECT_DOUBLE_EQ(lists[0].second, 1.0 * 0.5);
  auto weighted = make_call(o);
  // The largest weight is used and not the sum: 2.0 * 0.5 = 1.0, where the sum 2.4 would give 1.2.
  EXPECT_DOUBLE_EQ(weighted.phase1_extras({0.4, 2.0})[0].second, 2.0 * 0.5);
  // The single-phase lists never carry the embedding channel.
  auto single = make_call(o);
  EXPECT_EQ(single.single_phase_extras({2.0}).size(), lists.size() - 1);
}

// ---- Phase-1 lexical treatment ----------------------------------------------------------

TEST(LexicalTreatmentTest, Bm25qScoresAndTheHypotheticalAnswerGroup) {
  config::Config config;
  // Groups and the names below are matched by position, so the second group, with weight 0.7, is
  // the one named "hyde".
  const std::vector<PreparedKeywordGroup> prepared = {{{{"parser", 1.0}}, std::nullopt, 1.0},
                                                      {{{"guess", 0.3}}, std::nullopt, 0.7}};
  const Rows chunks = {test_support::row("a/Main.PY", 1, 5, 0, "def parse_config(): parser"),
                       test_support::row("README", 1, 5, 0, "nothing here")};
  const std::optional<std::vector<std::string>> names = Strings{"base", "hyde"};
  const std::optional<std::unordered_map<std::string, std::int64_t>> no_df;
  kernel::SignalsRef signals;
  const kernel::Phase1TreatmentArgs args{"parser config", chunks, prepared, names, signals, no_df, 0};

  MergeAndFuseOptions o;
  o.lexical_recall_arm = "combo_bm25q";
  o.hyde_document = "The parser reads the config file.";
  FusionCall doc("parser config", {}, kGroups, config, o);
  const auto result = doc.phase1_lexical_treatment(args);
  // The extension is matched without regard to case, so Main.PY counts as python; README has no
  // extension and gets no language.
  lexical_scoring::OptionalTexts languages = {std::string("python"), std::nullopt};
  lexical_scoring::Bm25qOptions bm25q;
  bm25q.document_languages = &languages;
  // The expected scores come from the same library function, so the test fixes which texts,
  // languages and options the driver passes, not the formula.
  const auto expected = lexical_scoring::compute_bm25q_scores(
      "parser config", {"def parse_config(): parser", "nothing here"}, bm25q);
  ASSERT_EQ(result.bm25_score_variants.size(), 1u);
  EXPECT_EQ(result.bm25_score_variants[0], expected);
  ASSERT_EQ(result.prepared_groups.size(), 2u);
  EXPECT_EQ(result.prepared_groups[0], prepared[0]);
  const auto terms = lexical_recall::compute_rocchio_hyde_weights(
      "parser config", "The parser reads the config file.", {"def parse_config(): parser", "nothing here"});
  // Guards the comparisons that follow: with no terms at all, they could not show that the group
  // was replaced.
  ASSERT_FALSE(terms.empty());
  EXPECT_EQ(result.prepared_groups[1].keyword_weights, terms);
  // The replaced group gets the new terms as both weights and scores, although its scores were
  // unset before; its group weight of 0.7 is kept.
  EXPECT_EQ(result.prepared_groups[1].keyword_scores, terms);
  EXPECT_EQ(result.prepared_groups[1].weight, 0.7);
  EXPECT_EQ(doc.lexical_signal_variant->at("arm"), "combo_bm25q");
  EXPECT_EQ(prepared[1].keyword_weights, (nlp::KeywordWeights{{"guess", 0.3}}));  // the kernel's own groups stay

  // No term of query or document grounded in the pool: the group stays as it was.
  const Rows unrelated = {test_support::row("notes.txt", 1, 5, 0, "nothing here")};
  const kernel::Phase1TreatmentArgs ungrounded_args{"parser config", unrelated, prepared, names, signals, no_df, 0};
  FusionCall ungrounded("parser config", {}, kGroups, config, o);
  EXPECT_EQ(ungrounded.phase1_lexical_treatment(ungrounded_args).prepared_groups, prepared);

  // Code mode keeps the group and scores whole identifiers too.
  o.code_mode = true;
  FusionCall code("parser config", {}, kGroups, config, o);
  const auto coded = code.phase1_lexical_treatment(args);
  EXPECT_EQ(coded.prepared_groups, prepared);
  // The options are reused with one flag changed, so this must come after the document-mode scores
  // have been computed.
  bm25q.whole_split_identifiers = true;
  EXPECT_EQ(coded.bm25_score_variants[0],
            lexical_scoring::compute_bm25q_scores("parser config", {"def parse_config(): parser", "nothing here"},
                                                  bm25q));

  // Two groups named "hyde" fail only when a hypothetical-answer document is present.
  o.code_mode = false;
  const std::optional<std::vector<std::string>> two = Strings{"hyde", "hyde"};
  const kernel::Phase1TreatmentArgs twice{"parser config", chunks, prepared, two, signals, no_df, 0};
  // hyde_document is still set from the start of the test, so the driver has to pick a group to
  // replace and two match the name.
  FusionCall with_doc("parser config", {}, kGroups, config, o);
  EXPECT_THROW(with_doc.phase1_lexical_treatment(twice), rt::ValueError);
  o.hyde_document = "";
  FusionCall without_doc("parser config", {}, kGroups, config, o);
  EXPECT_EQ(without_doc.phase1_lexical_treatment(twice).prepared_groups, prepared);
}

}  // namespace
}  // namespace kavri::local_search::search
