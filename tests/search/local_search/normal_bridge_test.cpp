// The normal-mode bridge pass over a real tree: one real ripgrep scan through the
// root's LocalFsSource, chunk building, and chain-conditioned admission against a
// scripted rerank endpoint on 127.0.0.1. The feedback extraction is scripted per
// test (it is the feedback module's own business); everything after it is real.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "derived_store_fixture.h"
#include "kavri/search/local_search/normal_bridge.h"
#include "kavri/search/local_search/search/search.h"
#include "kavri/core/request_env.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/text.h"
#include "model_endpoint_server.h"
#include "test_files.h"

namespace kavri::local_search::normal_bridge {
namespace {

using nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using feedback::FeedbackKeyword;

// A row scored by hand, so a test can set up a first-round page without scanning anything. An
// empty content is replaced by "text of " plus the path, which never holds "hop2 marker" for the
// paths used here.
SearchResult row(const std::string& path, double rerank, const std::string& content = "") {
  SearchResult r(-1, path, content.empty() ? "text of " + path : content, std::nullopt, std::nullopt, 1, 1, 0.5);
  r.rerank_score = rerank;
  return r;
}

Strings paths(const std::vector<SearchResult>& rows) {
  Strings out;
  for (const auto& r : rows) out.push_back(r.file_path);
  return out;
}

Strings keys(const ordered_json& meta) {
  Strings out;
  for (const auto& [k, v] : meta.items()) out.push_back(k);
  return out;
}

// The kind defaults to an entity kind because non-entity terms are filtered out before the scan.
// An empty snippet leaves source_snippets empty rather than holding one blank string.
FeedbackKeyword term(std::string text, double score, std::string kind = "proper_entity",
                     std::string snippet = "") {
  FeedbackKeyword k;
  k.term = std::move(text);
  k.kind = std::move(kind);
  k.score = score;
  k.source_files = {"seed.md"};
  if (!snippet.empty()) k.source_snippets = {snippet};
  return k;
}

// What the scripted extraction saw.
struct ExtractCall {
  // The zero values double as "extraction was never called": the gate test reads max_terms == 0
  // after its runs as proof that none of them got that far.
  std::size_t seeds = 0;
  std::set<std::string> original;
  std::set<std::string> broad;
  int max_terms = 0;
};

// Fixture that gives the pass a small project on disk, a scripted rerank endpoint and scripted
// feedback callbacks. Tests steer a run through the members at the bottom, which the callbacks and
// the endpoint handler read when they are called, not when they are set up. A change made after
// SetUp or after args() therefore still takes effect in the next run.
class NormalBridgeTest : public test_support::TempHomeTest {
 protected:
  NormalBridgeTest() : TempHomeTest("kavri-normal-bridge") {}

  void SetUp() override {
    TempHomeTest::SetUp();
    root_ = tmp_ + "/proj";
    // The three files share the phrase "Coronado Naval Base", so a scan for it finds them all.
    // Only hop2.md also holds "hop2 marker", the text the endpoint rewards; noise.md matches the
    // term but earns no score.
    write("seed.md", "Admiral Kane trained at Coronado Naval Base in 1990.\n");
    write("hop2.md", "Intro line.\nThe Coronado Naval Base hosts the SEAL school. hop2 marker\n");
    write("noise.md", "Menu of the Coronado Naval Base cafeteria.\n");
    // Answers one score per text, numbered in the order of the request: hop2_score_ for a text
    // with the marker, 0.0 for the others. With hop2.md and noise.md sent in that order the reply
    // is 0.9 for index 0 and 0.0 for index 1.
    server_.on("/rerank", [this](const test_support::RecordedRequest& req) {
      const auto body = req.json();
      test_support::Json out = test_support::Json::array();
      std::size_t i = 0;
      for (const auto& t : body["texts"]) {
        out.push_back({{"index", i++}, {"score", t.get<std::string>().find("hop2 marker") != std::string::npos
                                                     ? hop2_score_
                                                     : 0.0}});
      }
      return test_support::make_json(out);
    });
    search::LocalFsSourceArgs a;
    a.path = root_;
    a.rg_path = root_;
    source_ = std::make_unique<search::LocalFsSource>(std::move(a));
    config::Settings s;
    s.rerank_url = server_.base_url();
    s.rerank_api_format = "tei";
    s.rerank_model = "bge-reranker-v2-m3";
    // The clients are built from the server's base URL, so the rerank traffic of a run ends at the
    // handler above and can be read back with server_.requests().
    clients_ = clients::Clients::from_settings(s);
    // The default extraction result. The snippet is the line from seed.md, and it later becomes
    // the evidence part of the conditioned rerank query.
    selected_ = {term("Coronado Naval Base", 0.9, "proper_entity", "Admiral Kane trained at Coronado Naval Base")};
  }

  void write(const std::string& rel, const std::string& text) { test_support::write_file(root_ + "/" + rel, text); }

  // Builds the feedback callbacks that the pass calls in place of the real module. The extract
  // callback captures the fixture, so the returned object must not outlive it.
  FeedbackStages stages() {
    FeedbackStages f;
    // Seeds are ranked from 1, not 0, and stop at top_k or at the last row, whichever comes first.
    // A top_k of zero or less yields no seeds.
    f.seeds_from_results = [](const std::vector<SearchResult>& rows, std::int64_t top_k) {
      std::vector<feedback::FeedbackSeed> out;
      for (std::size_t i = 0; i < rows.size() && static_cast<std::int64_t>(i) < top_k; ++i)
        out.push_back({static_cast<int>(i + 1), rows[i].file_path, rows[i].content, true});
      return out;
    };
    // Records its arguments in extract_call_, overwriting the previous call, then returns the
    // scripted terms. Candidates are the selected terms followed by the extras, so an extra can be
    // pooled without having been selected. A skip reason is attached only when nothing was
    // selected.
    f.extract = [this](const std::string&, const std::vector<feedback::FeedbackSeed>& seeds,
                       const std::set<std::string>& original, const std::set<std::string>& broad, int max_terms) {
      extract_call_ = ExtractCall{seeds.size(), original, broad, max_terms};
      feedback::FeedbackExtractionResult r;
      r.selected = selected_;
      r.candidates = selected_;
      for (const auto& extra : extra_candidates_) r.candidates.push_back(extra);
      if (r.selected.empty()) r.skip_reason = extraction_skip_;
      return r;
    };
    // The order in which the keys are listed here is checked: ordered_json keeps insertion order
    // and the tests compare the full key list of the outcome. Moving a key breaks them.
    f.trace_payload = [](const feedback::FeedbackExtractionResult& r) {
      ordered_json terms = ordered_json::array();
      for (const auto& k : r.selected) terms.push_back(k.term);
      return ordered_json{{"candidate_terms", ordered_json::array()}, {"selected_terms", terms},
                          {"selected_term_details", ordered_json::array()}, {"selected_source_ranks", ordered_json::array()},
                          {"dropped_original", ordered_json::array()}, {"dropped_stopwords", ordered_json::array()},
                          {"dropped_runtime_broad", ordered_json::array()},
                          {"skip_reason", r.skip_reason ? ordered_json(*r.skip_reason) : ordered_json(nullptr)}};
    };
    f.entity_terms = [](const std::vector<FeedbackKeyword>& items) {
      std::vector<FeedbackKeyword> out;
      for (const auto& k : items)
        if (feedback::FEEDBACK_ENTITY_KINDS().count(k.kind)) out.push_back(k);
      return out;
    };
    // Looks a term up without regard to case and clamps a negative count to 0. A term absent from
    // the list gives nullopt, which stays distinct from a term counted zero times.
    f.doc_freq = [](const NamedList<std::int64_t>& dfs, const std::string& t) -> std::optional<std::int64_t> {
      for (const auto& [k, v] : dfs)
        if (rt::text::casefold(k) == rt::text::casefold(t)) return std::max<std::int64_t>(v, 0);
      return std::nullopt;
    };
    // Ignores the requested key and both bounds and returns the second-pass timeout from the
    // config, so a run depends on that one setting whatever name the pass asks for.
    f.search_config_float = [](const config::Config& c, std::string_view, double, double) {
      return c.search.noindex_ultra_second_pass_timeout_s;
    };
    f.second_pass_limits = [](const config::Config& c) {
      return std::pair{c.search.noindex_ultra_feedback_max_files, c.search.noindex_ultra_feedback_max_chunks};
    };
    return f;
  }

  // Arguments for a run that would succeed with the default script: reranking on, no deadline, no
  // visible prefix. Each test then alters the one field it is about. total_docs is 3 to agree with
  // the files written in SetUp.
  NormalBridgeArgs args(std::vector<SearchResult> first, std::int64_t top_k = 5) {
    NormalBridgeArgs a;
    a.query = "Where was Admiral Kane trained for the SEALs?";
    a.first_round_results = std::move(first);
    a.config = config::Config();
    a.clients = clients_.get();
    a.source = bridge_source(*source_);
    a.total_docs = 3;
    a.use_rerank = true;
    // Runs within one test share this cache, so a question and text scored once may be answered
    // later without a request. A test that changes the endpoint's score has to avoid that.
    a.rerank_cache = &cache_;
    a.top_k = top_k;
    a.feedback = stages();
    return a;
  }

  std::string root_;
  test_support::ModelEndpointServer server_;
  request_env::use_request_env env_{request_env::EnvMap{{"KAVRI_RERANK_CACHE", "0"}}};
  std::unique_ptr<search::LocalFsSource> source_;
  std::shared_ptr<clients::Clients> clients_;
  rerank::RerankCache cache_;
  // Above zero, this admits hop2.md; the last shortfall case sets it to 0.0 to get no admissions.
  double hop2_score_ = 0.9;
  std::vector<FeedbackKeyword> selected_;
  std::vector<FeedbackKeyword> extra_candidates_;
  // Handed on only while selected_ is empty; leaving it unset stands for an extraction that gives
  // no reason of its own.
  std::optional<std::string> extraction_skip_;
  ExtractCall extract_call_;
};

TEST(NormalBridgeSwitches, ModeCodeModeAndTheSearchSwitchDecide) {
  config::Config on;
  config::Config off;
  off.search.noindex_normal_bridge_enabled = false;
  EXPECT_TRUE(noindex_normal_bridge_enabled("normal", on, false));
  EXPECT_TRUE(noindex_normal_bridge_enabled("ultra", on, false));
  EXPECT_FALSE(noindex_normal_bridge_enabled("fast", on, false));
  EXPECT_FALSE(noindex_normal_bridge_enabled("normal", on, true));
  EXPECT_FALSE(noindex_normal_bridge_enabled("ultra", off, false));

  // Rows "a" and "c" both score 0.0 but get opposite answers, so the score alone cannot decide:
  // the "bridge_rescue" extractor marks a row whose zero was not measured. A negative score from a
  // ripgrep row still counts as a measurement.
  SearchResult rescued = row("a", 0.0);
  rescued.extractor = "bridge_rescue";
  SearchResult negative = row("b", -2.3);
  negative.extractor = "ripgrep";
  EXPECT_FALSE(has_ce_measurement(rescued));
  EXPECT_TRUE(has_ce_measurement(negative));
  EXPECT_TRUE(has_ce_measurement(row("c", 0.0)));
}

TEST_F(NormalBridgeTest, GatesEndThePassBeforeAnyWork) {
  NormalBridgeArgs no_rerank = args({row("seed.md", 0.5)});
  no_rerank.use_rerank = false;
  const auto off = run_normal_bridge_second_pass(no_rerank);
  EXPECT_FALSE(off.page);
  // The exact dump shows that the pass stopped before the extraction trace was merged in, since
  // nothing but the switch and the reason is present.
  EXPECT_EQ(off.meta.dump(), R"({"enabled":true,"skip_reason":"rerank_unavailable"})");
  EXPECT_EQ(run_normal_bridge_second_pass(args({})).meta["skip_reason"], "no_first_round_results");

  // The visible-prefix bound is min(rows, top_k - 2); past it a seat can change,
  // and the pass goes on to its next gate (here a spent deadline).
  struct Case {
    std::size_t rows;
    std::int64_t top_k;
    std::optional<std::int64_t> visible;
    const char* reason;
  };
  // With 10 rows and top_k 10 the bound is min(10, 8) = 8, so a prefix of 8 stops the pass and 9
  // goes on. With 3 rows it is min(3, 8) = 3, so 3 stops and 4 goes on. With top_k 2 it is 0, so
  // even a prefix of 1 goes on. An absent, zero or negative prefix sets no limit.
  const std::vector<Case> cases = {
      {10, 10, 1, "outside_visible_prefix"}, {10, 10, 8, "outside_visible_prefix"}, {10, 10, 9, "budget_exhausted"},
      {10, 10, 10, "budget_exhausted"},      {10, 10, std::nullopt, "budget_exhausted"}, {10, 10, 0, "budget_exhausted"},
      {10, 10, -1, "budget_exhausted"},      {3, 10, 3, "outside_visible_prefix"},   {3, 10, 4, "budget_exhausted"},
      {10, 2, 1, "budget_exhausted"},
  };
  for (const auto& c : cases) {
    std::vector<SearchResult> first;
    for (std::size_t i = 0; i < c.rows; ++i) first.push_back(row("r" + std::to_string(i) + ".md", 0.5));
    NormalBridgeArgs a = args(first, c.top_k);
    a.visible_prefix_top_k = c.visible;
    // A deadline already in the past makes the next gate fail at once, so a case that clears the
    // prefix gate shows up as "budget_exhausted" instead of running a scan.
    a.deadline_s = rg_status::monotonic_now() - 1.0;
    const auto outcome = run_normal_bridge_second_pass(a);
    EXPECT_EQ(outcome.meta["skip_reason"], c.reason) << c.rows << "/" << c.top_k << "/" << c.visible.value_or(-99);
    EXPECT_FALSE(outcome.page);
  }
  EXPECT_EQ(extract_call_.max_terms, 0);  // no gate reached the extraction

  // An empty callback is treated as an extraction without terms rather than being called, which
  // for a std::function would throw. The result carries no trace keys.
  NormalBridgeArgs unwired = args({row("seed.md", 0.5)});
  unwired.feedback.extract = nullptr;
  EXPECT_EQ(run_normal_bridge_second_pass(unwired).meta.dump(), R"({"enabled":true,"skip_reason":"no_feedback_terms"})");
}

TEST_F(NormalBridgeTest, KeywordDiagnosticsFeedTheExtractionAndItsSkipReasonEndsThePass) {
  NormalBridgeArgs a = args({row("seed.md", 0.5), row("other.md", 0.4)});
  types::NoIndexQueryPlan plan;
  plan.keywords = {"Kane", "SEALs"};
  a.plans = {plan};
  // Strings have their whitespace collapsed, so "Foo  Bar" becomes "Foo Bar" and "the\nend"
  // becomes "the end"; the number 7 is dropped. Searched keywords join the plan's keywords as
  // original terms, while the dropped keywords of the retry go to the broad set.
  a.keyword_diagnostics = ordered_json{{"searched_keywords", ordered_json::array({"Foo  Bar", 7})},
                                       {"rg_retry", {{"dropped_keywords", ordered_json::array({"the\nend"})}}}};
  selected_.clear();
  extraction_skip_ = "no_feedback_terms";
  auto outcome = run_normal_bridge_second_pass(a);
  EXPECT_EQ(extract_call_.original, (std::set<std::string>{"Foo Bar", "Kane", "SEALs"}));
  EXPECT_EQ(extract_call_.broad, std::set<std::string>{"the end"});
  EXPECT_EQ(extract_call_.max_terms, feedback::DEFAULT_MAX_FEEDBACK_TERMS);
  EXPECT_EQ(extract_call_.seeds, 2u);
  // The trace keys come first in the callback's order and seed_count follows. skip_reason keeps
  // its place when it is written again, because assigning to an existing key does not move it.
  EXPECT_EQ(keys(outcome.meta),
            (Strings{"enabled", "candidate_terms", "selected_terms", "selected_term_details", "selected_source_ranks",
                     "dropped_original", "dropped_stopwords", "dropped_runtime_broad", "skip_reason", "seed_count"}));
  EXPECT_EQ(outcome.meta["skip_reason"], "no_feedback_terms");

  // A string where a list belongs, or diagnostics that are no mapping, add nothing;
  // an extraction without its own reason still ends with "no_feedback_terms".
  a.keyword_diagnostics = ordered_json{{"searched_keywords", "Foo Bar"}};
  extraction_skip_.reset();
  outcome = run_normal_bridge_second_pass(a);
  EXPECT_EQ(extract_call_.original, (std::set<std::string>{"Kane", "SEALs"}));
  EXPECT_EQ(outcome.meta["skip_reason"], "no_feedback_terms");
  a.keyword_diagnostics = ordered_json::array({"x"});
  run_normal_bridge_second_pass(a);
  EXPECT_TRUE(extract_call_.broad.empty());

  // Only entity kinds enter the pool.
  selected_ = {term("coronado", 0.9, "noun_phrase")};
  EXPECT_EQ(run_normal_bridge_second_pass(a).meta["skip_reason"], "no_feedback_entities");
}

TEST_F(NormalBridgeTest, ASecondHopDocumentFillsAFreeSeatOnConditionedEvidence) {
  // Three rows on a page of five leave two free seats. The duplicate file and the unsorted scores
  // are deliberate inputs: the bridge row must be appended without merging or reordering what the
  // first round placed.
  std::vector<SearchResult> first = {row("seed.md", 0.7), row("seed.md", 0.9), row("other.md", -1.2)};
  NormalBridgeArgs a = args(first, 5);
  // A pool term with no file: scanned but never chosen.
  extra_candidates_ = {term("Quixotic Zephyr", 0.2), term("ignored kind", 0.1, "weak_nlp")};
  std::vector<types::NoIndexQueryPlan> dispatched;
  std::vector<double> timeouts;
  // The copy has to be taken before dispatch_ripgrep is replaced. The wrapper calls through it,
  // and calling a.source instead would make it call itself without end.
  const BridgeSource real = a.source;
  a.source.dispatch_ripgrep = [&](const std::vector<types::NoIndexQueryPlan>& plans, std::int64_t nlp,
                                  std::int64_t other, double timeout) {
    dispatched = plans;
    timeouts.push_back(timeout);
    EXPECT_EQ(nlp, 120);
    EXPECT_EQ(other, 120);
    return real.dispatch_ripgrep(plans, nlp, other, timeout);
  };
  // The time left caps the scan's timeout, hence at most 4.2 seconds in the check below. The lower
  // bound of 2.0 leaves room for the work done before the dispatch.
  a.deadline_s = rg_status::monotonic_now() + 4.2;

  const auto outcome = run_normal_bridge_second_pass(a);
  ASSERT_TRUE(outcome.page) << outcome.meta.dump();
  const auto& page = *outcome.page;
  // hop2.md takes the fourth seat on its score of 0.9. noise.md was found by the same scan but
  // scored 0.0, so the fifth seat stays free.
  ASSERT_EQ(paths(page), (Strings{"seed.md", "seed.md", "other.md", "hop2.md"}));
  EXPECT_TRUE(page[3].bridge_admitted);
  EXPECT_EQ(page[3].rerank_score, 0.9);
  EXPECT_EQ(page[0], first[0]);  // first-round rows untouched

  // The pool goes out as one plan in one scan, not one scan per term. "ignored kind" is missing
  // from it because its kind is no entity kind, although it still shows up in
  // candidate_terms_sample.
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0].name, "normal_bridge");
  EXPECT_EQ(dispatched[0].query_text, "Coronado Naval Base Quixotic Zephyr");
  EXPECT_EQ(dispatched[0].keywords, (Strings{"Coronado Naval Base", "Quixotic Zephyr"}));
  EXPECT_EQ(dispatched[0].semantic_weight, 0.18);
  // The score map is keyed by the lower-cased term, while the keywords keep their original
  // spelling.
  EXPECT_EQ(*dispatched[0].kw_scores, (std::map<std::string, double>{{"coronado naval base", 0.9}, {"quixotic zephyr", 0.2}}));
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_LE(timeouts[0], 4.2);
  EXPECT_GT(timeouts[0], 2.0);

  const ordered_json& meta = outcome.meta;
  // The keys after seed_count appear in the order in which the stages ran, so this list also pins
  // the sequence from scan to pool, admission and merge.
  EXPECT_EQ(keys(meta), (Strings{"enabled", "candidate_terms", "selected_terms", "selected_term_details",
                                 "selected_source_ranks", "dropped_original", "dropped_stopwords",
                                 "dropped_runtime_broad", "skip_reason", "seed_count", "candidate_terms_sample",
                                 "second_pass_matches", "term_pool", "second_pass_candidates", "fresh_candidate_files",
                                 "ce_admission", "admitted", "eviction_margin", "page_merge"}));
  EXPECT_TRUE(meta["skip_reason"].is_null());
  EXPECT_EQ(meta["seed_count"], 3);
  EXPECT_EQ(meta["candidate_terms_sample"], ordered_json::array({"Coronado Naval Base", "Quixotic Zephyr", "ignored kind"}));
  // A term without matches stays in the pool report with a df of 0, which tells a reader that it
  // was scanned for and not simply left out.
  EXPECT_EQ(meta["term_pool"][1].dump(), R"({"term":"Quixotic Zephyr","kind":"proper_entity","df":0,"status":"no_matches"})");
  // The trace callback had put plain strings under this key; the pass replaces them with objects
  // for the terms it chose. The df is 3 because seed.md counts too, even though it is already on
  // the page.
  EXPECT_EQ(meta["selected_terms"].dump(),
            R"([{"term":"Coronado Naval Base","kind":"proper_entity","df":3,"snippet":"Admiral Kane trained at Coronado Naval Base"}])");
  EXPECT_EQ(meta["fresh_candidate_files"].size(), 2u);  // hop2.md and noise.md, not the page's seed.md
  EXPECT_EQ(meta["admitted"].dump(), R"([{"file":"hop2.md","score":0.9}])");
  EXPECT_EQ(meta["eviction_margin"].get<double>(), 0.0);
  EXPECT_EQ(meta["page_merge"]["filled"], 1);
  // Both fresh files were scored, and the single request checked below shows that they went out in
  // one batch.
  EXPECT_EQ(meta["ce_admission"]["scored"], 2);

  // The endpoint saw the question conditioned on the term's evidence line.
  const auto requests = server_.requests("/rerank");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json()["query"],
            "[QUESTION] Where was Admiral Kane trained for the SEALs?\n[EVIDENCE SO FAR] Admiral Kane trained at "
            "Coronado Naval Base\n[MISSING] Coronado Naval Base");
}

// The cases share the fixture and run in order, so selected_ and hop2_score_ carry over from block
// to block. The zero score comes last because it would spoil the cases that rely on an admission.
TEST_F(NormalBridgeTest, EveryShortfallAfterTheScanEndsWithoutAPage) {
  {  // No file holds the term.
    selected_ = {term("Quixotic Zephyr", 0.9)};
    const auto outcome = run_normal_bridge_second_pass(args({row("seed.md", 0.5)}));
    EXPECT_EQ(outcome.meta["skip_reason"], "second_pass_no_matches");
    // The match count is written even when it is zero, but the pass ends before the term pool is
    // built. The keys present in the meta thus show how far a run came.
    EXPECT_EQ(outcome.meta["second_pass_matches"], 0);
    EXPECT_FALSE(outcome.meta.contains("term_pool"));
  }
  selected_ = {term("Coronado Naval Base", 0.9)};
  {  // Every candidate file is on the page already.
    const auto outcome =
        run_normal_bridge_second_pass(args({row("seed.md", 0.5), row("hop2.md", 0.4), row("noise.md", 0.3)}));
    EXPECT_EQ(outcome.meta["skip_reason"], "no_new_files");
    EXPECT_FALSE(outcome.page);
  }
  {  // A full page whose tail scores higher than the bridge row.
    // With top_k 2 there is no free seat, so hop2.md at 0.9 would have to displace x.md at 0.95.
    // The attempt is recorded as one blocked eviction, and an unchanged page is reported as no
    // page at all.
    const auto outcome = run_normal_bridge_second_pass(args({row("seed.md", 0.99), row("x.md", 0.95)}, 2));
    EXPECT_EQ(outcome.meta["skip_reason"], "no_page_change") << outcome.meta.dump();
    EXPECT_FALSE(outcome.page);
    EXPECT_EQ(outcome.meta["page_merge"]["blocked_evictions"].size(), 1u);
  }
  {  // No scan time left once extraction is done.
    NormalBridgeArgs a = args({row("seed.md", 0.5)});
    // The init-capture copies the original callback before the assignment replaces it, so inner is
    // the scripted extraction and not this lambda.
    a.feedback.extract = [&, inner = a.feedback.extract](const std::string& q,
                                                         const std::vector<feedback::FeedbackSeed>& s,
                                                         const std::set<std::string>& o,
                                                         const std::set<std::string>& b, int m) {
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
      return inner(q, s, o, b, m);
    };
    // The 80 ms sleep outlasts the 50 ms budget. Time therefore runs out during extraction, and
    // the check made before the scan has to catch it; the missing match count shows that no scan
    // took place.
    a.deadline_s = rg_status::monotonic_now() + 0.05;
    const auto outcome = run_normal_bridge_second_pass(a);
    EXPECT_EQ(outcome.meta["skip_reason"], "budget_exhausted");
    EXPECT_FALSE(outcome.meta.contains("second_pass_matches"));
  }
  {  // No positive conditioned evidence.
    hop2_score_ = 0.0;
    rerank::RerankCache own_cache;  // the scores cached by the cases above would answer
    NormalBridgeArgs a = args({row("seed.md", 0.5)});
    a.rerank_cache = &own_cache;
    // The new question and the separate cache both keep the earlier 0.9 from being reused, so the
    // endpoint is asked again and answers 0.0.
    a.query = "A question not scored before";
    const auto outcome = run_normal_bridge_second_pass(a);
    EXPECT_EQ(outcome.meta["skip_reason"], "no_admissions");
    // Scoring took place and is reported, but a score of 0.0 admits nothing, so the pass ends
    // before it writes the "admitted" key.
    EXPECT_TRUE(outcome.meta.contains("ce_admission"));
    EXPECT_FALSE(outcome.meta.contains("admitted"));
  }
}

TEST(NormalBridgeGroups, EachCandidateJoinsItsRarestTermSortedByLexicalScore) {
  const auto chunk = [](std::string path, std::string content, double lexical) {
    return CandidateChunk(std::move(path), std::move(content), std::nullopt, std::nullopt, 1, 2, lexical, 0.0);
  };
  // Beta at 5 is rarer than Alpha at 12, so both.md, which holds both, goes to Beta. Beta and
  // Gamma tie at 5, and tie.md goes to Beta, the earlier term. The lookup uses at(), so asking for
  // a term outside this map throws.
  const std::map<std::string, std::int64_t> dfs{{"Alpha", 12}, {"Beta", 5}, {"Gamma", 5}};
  const auto df = [&](const std::string& t) { return dfs.at(t); };
  const auto groups = detail::group_candidates(
      {chunk("both.md", "alpha and BETA", 1.0), chunk("tie.md", "beta gamma", 1.0), chunk("none.md", "nothing", 3.0),
       chunk("neg.md", "alpha", -1.0), chunk("a3.md", "alpha", 3.0)},
      {"Alpha", "Beta", "Gamma"}, df, {{"Beta", "beta line"}});
  // One group per term in the order of the terms, kept even when empty as for Gamma, so an index
  // into the groups matches an index into the terms.
  ASSERT_EQ(groups.size(), 3u);
  // none.md holds none of the terms and lands in the first group instead of being dropped. It ties
  // with a3.md at 3.0 and stays ahead because it came earlier in the input; neg.md sorts last.
  EXPECT_EQ(paths(groups[0].rows), (Strings{"none.md", "a3.md", "neg.md"}));
  EXPECT_EQ(paths(groups[1].rows), (Strings{"both.md", "tie.md"}));
  EXPECT_TRUE(groups[2].rows.empty());
  // Snippets are looked up by term, and a term without one gets an empty string.
  EXPECT_EQ(groups[1].snippet, "beta line");
  EXPECT_EQ(groups[0].snippet, "");
  // The negative lexical score of -1.0 is raised to 0.0 in both score fields, while 3.0 passes
  // through unchanged.
  EXPECT_EQ(groups[0].rows[2].score, 0.0);
  EXPECT_EQ(groups[0].rows[2].fts_score, 0.0);
  EXPECT_EQ(groups[0].rows[0].score, 3.0);
  EXPECT_EQ(groups[0].rows[0].fts_score, 3.0);
  EXPECT_EQ(groups[0].rows[0].vec_score, 0.0);
}

}  // namespace
}  // namespace kavri::local_search::normal_bridge
