// The candidate search entry points and the index nomination hooks, with real rg
// over temporary trees and a real derived store for the auxiliary lane.
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kavri/config/settings.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/store/derived_store/derived_store.h"
#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/core/request_env.h"
#include "kavri/scan/rg_nomination/rg_nomination.h"
#include "kavri/scan/rg_projection.h"
#include "kavri/scan/rg_sidecar.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/log.h"
#include "scan/bm25_index/lease_fixture.h"
#include "test_files.h"

namespace kavri::fast_search {
namespace {

namespace fs = std::filesystem;
using rg_process::RgRunResult;
using rg_status::RipgrepSearchStatus;
using test_support::write_file;

// publish_report puts this one id into both the marker file and the registration, so the two
// always agree.
constexpr std::string_view STORE_ID = "0123456789abcdef0123456789abcdef";

std::vector<std::pair<std::string, std::int64_t>> hits(const RgRunResult& result) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& match : result.matches) out.emplace_back(match.path, match.line_number);
  std::sort(out.begin(), out.end());
  return out;
}

// Only the exact level counts: asking for WARNING leaves out INFO and anything more severe, so a
// test can count its own records while other levels are logged beside them.
std::vector<rt::log::Record> records_at(const rt::log::CaptureSink& capture, rt::log::Level level) {
  std::vector<rt::log::Record> out;
  for (const auto& record : capture.records())
    if (record.level == level) out.push_back(record);
  return out;
}

// The request environment of the test process with one variable replaced.
request_env::EnvMap env_with(const std::string& name, const std::string& value) {
  request_env::EnvMap env = request_env::request_env_snapshot();
  // The index operator overwrites the variable when the snapshot has it and adds it when it does
  // not; every other variable keeps its value.
  env[name] = value;
  return env;
}

// The options of one ripgrep_search call.
RipgrepSearchOptions search_options(RipgrepSearchStatus* status = nullptr, KeywordDiagnostics* diagnostics = nullptr,
                                    AuxMode aux_mode = AuxMode::none) {
  RipgrepSearchOptions options;
  options.status = status;
  options.keyword_diagnostics = diagnostics;
  options.aux_mode = aux_mode;
  return options;
}

// The deadline is a reading of rg_status::monotonic_now(), not a duration: now minus 1.0 is a
// deadline that passed a second ago. An empty value in either argument means no such bound.
RipgrepSearchStatus::Options status_options(std::optional<double> deadline_s,
                                            std::optional<std::int64_t> work_unit_limit = std::nullopt) {
  RipgrepSearchStatus::Options options;
  options.deadline_s = deadline_s;
  options.work_unit_limit = work_unit_limit;
  return options;
}

RipgrepRegexSearchOptions regex_options(RipgrepSearchStatus* status) {
  RipgrepRegexSearchOptions options;
  options.status = status;
  return options;
}

// Builds matches for the lanes the tests fake. The path has to be spelled like the key of the
// context table that belongs to it.
RgMatch match_at(const std::string& path, std::int64_t line_number, const std::string& content) {
  RgMatch match;
  match.path = path;
  match.line_number = line_number;
  match.content = content;
  return match;
}

// Wraps the real main lane, recording what each call was asked and returned.
struct MainLaneRecorder {
  struct Call {
    std::vector<std::string> targets;
    MainRgOptions options;
    // The count the lane itself returned, kept so that a test can compare it with the count in the
    // entry point's result.
    std::int64_t files_searched = 0;
  };
  // Guards calls inside the recording lambda and in count(). Tests index calls directly, which is
  // sound only after the search has returned.
  std::mutex mu;
  std::vector<Call> calls;

  // The returned lambda holds a pointer to this recorder, so the recorder must outlive every
  // search made while the lambda is installed. The default inner is run_main_rg itself and not
  // whatever the slot holds, so installing the wrapper cannot make it call itself.
  MainRgProducer producer(MainRgProducer inner = run_main_rg) {
    return [this, inner](const std::vector<std::string>& keywords, const std::vector<std::string>& targets,
                         const MainRgOptions& options) {
      // The scan runs before the lock is taken, so calls on several threads do not wait for each
      // other's scans. If inner throws, nothing is recorded: count() gives the calls that
      // returned, not the calls that were made.
      RgRunResult result = inner(keywords, targets, options);
      std::lock_guard lock(mu);
      calls.push_back({targets, options, result.files_searched});
      return result;
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

// Gives each test a temporary tree, a user config directory inside it and the real lane producers
// to start from. The config directory and both producer slots outlive a test, so SetUp saves them
// and TearDown puts them back.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters in place, so it needs a writable
    // buffer, and tmpl holds the real path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "kavri-entry-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Tests compare paths as plain strings, so symbolic links in the temporary directory's own
    // path are resolved here, before any other path is built from it.
    tmp_ = fs::canonical(tmpl).string();
    saved_config_dir_ = config::Settings::USER_CONFIG_DIR();
    config::detail::set_user_config_dir_for_testing(tmp_ + "/home/.kavrirc");
    // Both producers are saved before a test can replace them; saving later would keep a test's
    // own lambda as the original.
    saved_main_ = main_rg_producer();
    saved_aux_ = cache_glob_rg_producer();
    root_ = tmp_ + "/root";
    write_file(root_ + "/a.txt", "alpha first\nplain\n");
    write_file(root_ + "/b.txt", "nothing here\nalpha second\n");
    write_file(root_ + "/c.txt", "gamma only\n");
  }
  void TearDown() override {
    // Test lambdas capture locals by reference, and those are gone once the test body ends.
    // Restoring the slots keeps such a lambda from being called by a later test.
    main_rg_producer() = saved_main_;
    cache_glob_rg_producer() = saved_aux_;
    config::detail::set_user_config_dir_for_testing(saved_config_dir_);
    // With an error code, a failed removal is ignored instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // A registered derived store at root_ with report.pdf converted to `body`.
  std::string publish_report(const std::string& body) {
    // Directories are created under the process umask, so their modes are set explicitly
    // afterwards: 0700 for both, with 0600 for the marker file inside.
    fs::create_directories(root_ + "/.kavri/derived");
    ::chmod((root_ + "/.kavri").c_str(), 0700);
    ::chmod((root_ + "/.kavri/derived").c_str(), 0700);
    write_file(root_ + "/.kavri/store.json", derived_store::detail::marker_text(STORE_ID), 0600);
    derived_store::register_store(std::string(STORE_ID), root_);
    const std::string source = root_ + "/report.pdf";
    write_file(source, "%PDF source bytes");
    const auto entry = conversion_cache::entry_for(source);
    EXPECT_TRUE(entry.has_value());
    // EXPECT_TRUE records a failure but carries on, and ASSERT macros cannot be used in a function
    // that returns a value. The early return avoids reading an empty optional, and the caller's
    // check for an empty path then ends the test.
    if (!entry) return {};
    auto meta = conversion_cache::CacheMeta::expected(conversion_cache::ConversionFidelity::TEXT_ONLY);
    meta.source_sha256 = std::string(64, '5');
    EXPECT_TRUE(conversion_cache::write_cache(source, body, *entry, meta));
    EXPECT_TRUE(conversion_cache::has_fresh_text_cache(source));
    // This is the path of the converted text, not of report.pdf. Hits of the derived lane carry
    // it, so callers compare it with match.path.
    return entry->text();
  }

  std::string tmp_;
  // The searched tree. The config directory lies beside it under tmp_, so a scan of root_ does not
  // meet it.
  std::string root_;
  fs::path saved_config_dir_;
  MainRgProducer saved_main_;
  CacheGlobRgProducer saved_aux_;
};

// ---- full scan ----------------------------------------------------------------------

TEST_F(EntryTest, FullScanAsksTheLanesForTheDefaultContextAndCountsFiles) {
  struct Case {
    AuxMode aux_mode;
    std::optional<std::int64_t> context_lines;
    std::int64_t expected_context;
  };
  // With no context_lines given, the lanes are asked for 5 lines when there is no auxiliary lane
  // and for 0 when there is one. An explicit 2 is passed on as it is.
  for (const Case& c : {Case{AuxMode::none, std::nullopt, 5}, Case{AuxMode::cache_glob, std::nullopt, 0},
                        Case{AuxMode::none, 2, 2}}) {
    MainLaneRecorder recorder;
    main_rg_producer() = recorder.producer();
    // The counters are atomic so the fake lane may run on another thread. The context starts at
    // -1, which no case expects, so a lane that was never called cannot pass for one asked for 0
    // lines.
    std::atomic<int> aux_calls{0};
    std::atomic<std::int64_t> aux_context{-1};
    cache_glob_rg_producer() = [&](const std::vector<std::string>& keywords, const std::vector<std::string>& targets,
                                   const CacheGlobRgOptions& options) {
      ++aux_calls;
      aux_context = options.context_lines;
      // The real lane still does the work; the wrapper only notes how it was called.
      return run_cache_glob_rg(keywords, targets, options);
    };
    RipgrepSearchStatus status;
    RipgrepSearchOptions options = search_options(&status, nullptr, c.aux_mode);
    options.context_lines = c.context_lines;
    // The two keywords differ in case and a trailing space. Alpha matches only if case is ignored,
    // and each matching line must still be reported once.
    const RgRunResult result = ripgrep_search({"Alpha", "alpha "}, root_, options);
    const std::vector<std::pair<std::string, std::int64_t>> expected = {{root_ + "/a.txt", 1},
                                                                          {root_ + "/b.txt", 2}};
    EXPECT_EQ(hits(result), expected);
    ASSERT_EQ(recorder.count(), 1u);
    // ripgrep's own count, as the main lane read it from the summary.
    EXPECT_GE(result.files_searched, 2);
    EXPECT_EQ(result.files_searched, recorder.calls[0].files_searched);
    EXPECT_EQ(recorder.calls[0].options.context_lines, c.expected_context);
    EXPECT_EQ(recorder.calls[0].options.aux_active, c.aux_mode != AuxMode::none);
    EXPECT_EQ(recorder.calls[0].options.max_match_events, RG_MAX_MATCH_EVENTS);
    EXPECT_EQ(aux_calls.load(), c.aux_mode == AuxMode::none ? 0 : 1);
    if (c.aux_mode != AuxMode::none) {
      EXPECT_EQ(aux_context.load(), c.expected_context);
    }
    EXPECT_TRUE(status.complete());
  }
}

// Blank keywords, a missing directory and blank patterns each return an empty result. All three
// calls share one status, so the final checks show that none of them marked it or spent work
// units.
TEST_F(EntryTest, EmptyQueriesAndTargetsStartNoScan) {
  MainLaneRecorder recorder;
  main_rg_producer() = recorder.producer();
  RipgrepSearchStatus status;
  const RgRunResult blank = ripgrep_search({"  ", ""}, root_, search_options(&status));
  EXPECT_TRUE(blank.matches.empty());
  EXPECT_EQ(blank.files_searched, 0);
  // Even without a scan the result carries a context store, so a reader can use it without a null
  // check.
  ASSERT_NE(blank.context, nullptr);
  EXPECT_EQ(blank.context->size(), 0u);
  const RgRunResult missing = ripgrep_search({"alpha"}, tmp_ + "/no-such-dir", search_options(&status));
  EXPECT_TRUE(missing.matches.empty());
  // Regex searches do not go through main_rg_producer: the regex test further down scans real
  // files and still counts zero calls. For this call the zero in files_searched is the evidence,
  // not the recorder.
  const RgRunResult patterns = ripgrep_regex_search({" ", "\t\n"}, root_, regex_options(&status));
  EXPECT_TRUE(patterns.matches.empty());
  EXPECT_EQ(patterns.files_searched, 0);
  EXPECT_EQ(recorder.count(), 0u);
  EXPECT_TRUE(status.complete());
  EXPECT_FALSE(status.cut_off());
  EXPECT_EQ(status.work_units(), 0);
}

TEST_F(EntryTest, AuxLaneServesPublishedDerivedTextBesideTheMainLane) {
  // The word alpha is on the first line of the body, which gives the expected hit (member, 1). The
  // bytes of report.pdf do not contain it, so the source itself can add no match.
  const std::string member = publish_report("quarterly alpha figures\n");
  ASSERT_FALSE(member.empty());

  MainLaneRecorder recorder;
  main_rg_producer() = recorder.producer();
  RipgrepSearchStatus status;
  const RgRunResult with_aux = ripgrep_search({"alpha"}, root_, search_options(&status, nullptr, AuxMode::cache_glob));
  const std::vector<std::pair<std::string, std::int64_t>> expected = {
      {root_ + "/a.txt", 1}, {root_ + "/b.txt", 2}, {member, 1}};
  std::vector<std::pair<std::string, std::int64_t>> got = hits(with_aux);
  std::vector<std::pair<std::string, std::int64_t>> want = expected;
  // hits() sorts its pairs, and where the member path falls among them depends on its name, so the
  // expected list is sorted in the same way.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // Main matches come first; the derived hit is last.
  ASSERT_FALSE(with_aux.matches.empty());
  EXPECT_EQ(with_aux.matches.back().path, member);
  // The main lane left the converted document to the derived lane, and its own
  // count is the result's, whatever the derived lane searched.
  ASSERT_EQ(recorder.count(), 1u);
  const auto& main_targets = recorder.calls[0].targets;
  EXPECT_EQ(std::find(main_targets.begin(), main_targets.end(), root_ + "/report.pdf"), main_targets.end());
  EXPECT_EQ(with_aux.files_searched, recorder.calls[0].files_searched);
  EXPECT_FALSE(status.aux_failed());

  // The options default to no auxiliary lane, so the same published text goes unreported unless
  // the caller asks for it.
  const RgRunResult main_only = ripgrep_search({"alpha"}, root_);
  for (const auto& match : main_only.matches) EXPECT_NE(match.path, member);
  EXPECT_EQ(main_only.matches.size(), 2u);
}

// When the main lane found something, a derived lane error is logged and flagged and the main
// results are returned. When it found nothing, the error is thrown, because an empty result would
// look like a true absence of matches.
TEST_F(EntryTest, AuxFailureDegradesOnlyWhenTheMainLaneMatched) {
  cache_glob_rg_producer() = [](const std::vector<std::string>&, const std::vector<std::string>&,
                                const CacheGlobRgOptions&) -> RgRunResult {
    throw rt::RuntimeError("derived lane broke");
  };
  {
    rt::log::CaptureSink capture;
    RipgrepSearchStatus status;
    // c.txt lies under root_ and does not contain alpha. It adds no hit and is there to make the
    // warning count 2 targets.
    const RgRunResult result = ripgrep_search({"alpha"}, std::vector<std::string>{root_, root_ + "/c.txt"},
                                              search_options(&status, nullptr, AuxMode::cache_and_vision));
    EXPECT_EQ(result.matches.size(), 2u);
    EXPECT_TRUE(status.aux_failed());
    const auto warnings = records_at(capture, rt::log::Level::WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].name, "kavri.fast_search");
    // rfind with position 0 tests for a prefix, so text after the exception's own line in the
    // message does not matter.
    EXPECT_EQ(warnings[0].message.rfind("aux rg (cache_and_vision) failed on 1 keywords, 2 targets \u2014 main "
                                        "results only\nRuntimeError: derived lane broke",
                                        0),
              0u)
        << warnings[0].message;
  }
  RipgrepSearchStatus status;
  EXPECT_THROW(ripgrep_search({"absentword"}, root_, search_options(&status, nullptr, AuxMode::cache_glob)),
               rt::RuntimeError);
  // The exception already tells the caller of the failure, so the flag, which stands for results
  // returned without the derived lane, stays unset.
  EXPECT_FALSE(status.aux_failed());
}

TEST_F(EntryTest, MergeKeepsTheMainCountAndMapWithDerivedContextWinning) {
  const std::string shared = root_ + "/a.txt";
  const std::string member = root_ + "/member.md";
  auto main_ctx = std::make_shared<RgContextStore>();
  main_ctx->set(shared, {{1, "main line"}});
  main_rg_producer() = [&](const std::vector<std::string>&, const std::vector<std::string>&, const MainRgOptions&) {
    RgRunResult r;
    r.matches.push_back(match_at(shared, 1, "main line"));
    r.context = main_ctx;
    r.files_searched = 4;
    return r;
  };
  cache_glob_rg_producer() = [&](const std::vector<std::string>&, const std::vector<std::string>&,
                                 const CacheGlobRgOptions&) {
    RgRunResult r;
    r.matches.push_back(match_at(member, 3, "aux line"));
    r.context = std::make_shared<RgContextStore>();
    r.context->set(shared, {{1, "aux view"}, {2, "more"}});
    r.context->set(member, {{3, "aux line"}});
    // A value far from the main lane's 4, so that a sum (103) or the wrong lane's count would show
    // at once.
    r.files_searched = 99;
    return r;
  };
  const RgRunResult result = ripgrep_search({"alpha"}, root_, search_options(nullptr, nullptr, AuxMode::cache_glob));
  ASSERT_EQ(result.matches.size(), 2u);
  EXPECT_EQ(result.matches[0].path, shared);
  EXPECT_EQ(result.matches[1].path, member);
  EXPECT_EQ(result.files_searched, 4);
  // This compares pointers: the merge writes into the main lane's own store and hands that back
  // instead of building a new one.
  EXPECT_EQ(result.context, main_ctx);
  EXPECT_EQ(*result.context->get(shared), (LineTable{{1, "aux view"}, {2, "more"}}));
  EXPECT_EQ(*result.context->get(member), (LineTable{{3, "aux line"}}));
}

// ---- projection and nomination roads -------------------------------------------------

class NoProjectedFiles : public rg_projection::RgTextProjection {
 public:
  // The projection is active but claims no file, so the test can tell the choice of road apart
  // from the effect of a projection on the text.
  bool applies_to(const std::string&) const override { return false; }
  // Patterns and lines pass through unchanged, so a projected search finds the same two lines as a
  // plain one.
  rg_projection::RgProjectedQuery compile(const std::vector<std::string>& keywords) const override {
    rg_projection::RgProjectedQuery query;
    query.patterns = keywords;
    query.decode_line = [](std::string_view line) { return std::string(line); };
    return query;
  }
};

TEST_F(EntryTest, ActiveProjectionTakesTheProjectedRoad) {
  MainLaneRecorder recorder;
  main_rg_producer() = recorder.producer();
  // The projection holds while this object lives. It needs a name: an unnamed temporary would be
  // destroyed at the end of the statement, before the search.
  const auto scope = rg_projection::rg_projection_scope(std::make_shared<NoProjectedFiles>());
  const RgRunResult result = ripgrep_search({"alpha"}, root_, search_options(nullptr, nullptr, AuxMode::cache_glob));
  EXPECT_EQ(result.matches.size(), 2u);
  // The projected search runs its own scans, never the full scan's lanes.
  EXPECT_EQ(recorder.count(), 0u);
}

TEST_F(EntryTest, RequestNominationBoundsTheScanToNominatedFiles) {
  const std::string elsewhere = tmp_ + "/other/x.txt";
  write_file(elsewhere, "alpha elsewhere\n");
  rg_nomination::CandidateNomination nomination;
  nomination.paths = {root_ + "/b.txt", elsewhere};
  nomination.roots = {root_, tmp_ + "/other"};
  nomination.universes = {{root_, 7}};
  const auto scope = rg_nomination::candidate_nomination_scope(nomination);

  MainLaneRecorder recorder;
  main_rg_producer() = recorder.producer();
  KeywordDiagnostics diagnostics = KeywordDiagnostics::object();
  RipgrepSearchStatus status;
  const RgRunResult result = ripgrep_search({"alpha"}, root_, search_options(&status, &diagnostics));
  EXPECT_EQ(hits(result), (std::vector<std::pair<std::string, std::int64_t>>{{root_ + "/b.txt", 2}}));
  // The tree holds three files and only one is scanned, so the 7 can come only from the universe
  // the nomination gives for root_.
  EXPECT_EQ(result.files_searched, 7);
  // Two paths were nominated but only b.txt lies under the target, hence a candidate count of 1.
  EXPECT_EQ(diagnostics["index_dispatch"], (KeywordDiagnostics{{"mode", "nominated"},
                                                               {"reason", "candidate_nomination"},
                                                               {"candidate_count", 1},
                                                               {"universe_count", 2}}));
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_EQ(recorder.calls[0].targets, std::vector<std::string>{root_ + "/b.txt"});
  EXPECT_TRUE(recorder.calls[0].options.explicit_file_targets);

  // A covered target below which nothing was nominated: nothing to scan.
  write_file(root_ + "/sub/d.txt", "alpha below\n");
  // The sub directory lies under the covered root_, and d.txt would match but was not nominated.
  // The search trusts the nomination and returns nothing; the recorder stays at the one call from
  // before, and the dispatch entry is rewritten with 0 candidates.
  const RgRunResult none = ripgrep_search({"alpha"}, root_ + "/sub", search_options(nullptr, &diagnostics));
  EXPECT_TRUE(none.matches.empty());
  EXPECT_EQ(none.files_searched, 0);
  EXPECT_EQ(diagnostics["index_dispatch"]["mode"], "nominated");
  EXPECT_EQ(diagnostics["index_dispatch"]["candidate_count"], 0);
  EXPECT_EQ(recorder.count(), 1u);

  // A target the nomination does not cover is scanned in full.
  const std::string free_root = tmp_ + "/free";
  write_file(free_root + "/e.txt", "alpha free\n");
  // The nomination is still in force here, but neither of its roots contains this directory, so
  // its file is found although nobody nominated it.
  const RgRunResult full = ripgrep_search({"alpha"}, free_root);
  EXPECT_EQ(hits(full), (std::vector<std::pair<std::string, std::int64_t>>{{free_root + "/e.txt", 1}}));
}

// ---- the lexical index road ---------------------------------------------------------

TEST_F(EntryTest, DisabledAndUnknownBackendsRecordAFullScanDispatch) {
  {
    request_env::use_request_env env(env_with("KAVRI_BM25_INDEX_BACKEND", "none"));
    // The diagnostics start with a leftover index_cost. The comparison of the whole object below
    // therefore also proves that a search without the index removes the old entry.
    KeywordDiagnostics diagnostics = {{"index_cost", {{"budget_ms", 1.0}}}};
    const RgRunResult result = ripgrep_search({"alpha"}, root_, search_options(nullptr, &diagnostics));
    EXPECT_EQ(result.matches.size(), 2u);
    EXPECT_EQ(diagnostics, (KeywordDiagnostics{{"index_dispatch", {{"mode", "full_scan"}, {"reason", "disabled"}}}}));
  }
  // The set lives as long as the process: a name of its own for every run.
  static int run = 0;
  const std::string name = "kavri-entry-test-backend-" + std::to_string(++run);
  // The same name with outer spaces and capitals. The warning and the set must hold the trimmed
  // lower-case form, so spellings of one name share one warning.
  const std::string given = "  Kavri-Entry-Test-Backend-" + std::to_string(run) + " ";
  request_env::use_request_env env(env_with("KAVRI_BM25_INDEX_BACKEND", given));
  rt::log::CaptureSink capture;
  // Both rounds record the dispatch, but only the first may log: the warning comes once per name,
  // the diagnostics on every attempt.
  for (int round = 0; round < 2; ++round) {
    KeywordDiagnostics diagnostics = KeywordDiagnostics::object();
    TryBm25IndexOptions attempt;
    attempt.keyword_diagnostics = &diagnostics;
    // An empty plan tells the caller to run its own full scan.
    const auto plan = try_bm25_index({"alpha"}, {root_}, attempt);
    EXPECT_FALSE(plan.has_value());
    EXPECT_EQ(diagnostics["index_dispatch"],
              (KeywordDiagnostics{{"mode", "full_scan"}, {"reason", "unknown_backend"}}));
  }
  const auto warnings = records_at(capture, rt::log::Level::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "bm25: unknown backend '" + name +
                                     "'; the lexical index stays disabled and this scan falls back to ripgrep");
  EXPECT_TRUE(UNKNOWN_BM25_BACKENDS_WARNED().contains(name));
}

TEST_F(EntryTest, OnlyTheSqliteBackendSharesOneDeadlineWithTheFallbackScan) {
  struct Case {
    std::string backend;
    bool index_deadline;
  };
  // The backend name is trimmed and compared without case, so the first case selects the index.
  // The name sqlite3 is not accepted as an alias, and an empty value selects no index.
  for (const Case& c : {Case{" SQLite ", true}, Case{"sqlite3", false}, Case{"", false}}) {
    SCOPED_TRACE(c.backend);
    request_env::use_request_env env(env_with("KAVRI_BM25_INDEX_BACKEND", c.backend));
    MainLaneRecorder recorder;
    main_rg_producer() = recorder.producer();
    // A caller whose deadline has passed: the index road ends at once with an empty,
    // timed-out result; without the index the main lane is still asked.
    RipgrepSearchStatus status(status_options(rg_status::monotonic_now() - 1.0));
    KeywordDiagnostics diagnostics = KeywordDiagnostics::object();
    const RgRunResult result =
        ripgrep_search({"alpha"}, root_, search_options(&status, &diagnostics));
    EXPECT_TRUE(diagnostics.contains("index_dispatch"));
    if (c.index_deadline) {
      EXPECT_TRUE(result.matches.empty());
      EXPECT_EQ(result.files_searched, 0);
      EXPECT_EQ(recorder.count(), 0u);
      EXPECT_TRUE(status.timed_out());
      ASSERT_TRUE(diagnostics.contains("index_cost"));
      // The cost is written as a floating point number even though the main lane was never called.
      EXPECT_TRUE(diagnostics["index_cost"]["full_scan_ms"].is_number_float());
    } else {
      EXPECT_EQ(recorder.count(), 1u);
      EXPECT_FALSE(diagnostics.contains("index_cost"));
    }
  }
}

TEST_F(EntryTest, SqliteFallbackScanReportsIntoTheCallerAndWritesTheCost) {
  request_env::use_request_env env(env_with("KAVRI_BM25_INDEX_BACKEND", "sqlite"));
  // No deadline but a limit of 1000 work units, so the status made for the fallback can be checked
  // for carrying the caller's limit over.
  RipgrepSearchStatus status(status_options(std::nullopt, 1000));
  KeywordDiagnostics diagnostics = KeywordDiagnostics::object();
  MainLaneRecorder recorder;
  main_rg_producer() = recorder.producer();
  const RgRunResult result = ripgrep_search({"alpha"}, root_, search_options(&status, &diagnostics));
  EXPECT_EQ(result.matches.size(), 2u);
  EXPECT_EQ(diagnostics["index_dispatch"]["mode"], "full_scan");
  EXPECT_TRUE(diagnostics["index_cost"]["full_scan_ms"].is_number_float());
  // The fallback runs under its own status, bounded like the caller's.
  ASSERT_EQ(recorder.count(), 1u);
  ASSERT_NE(recorder.calls[0].options.status, nullptr);
  EXPECT_NE(recorder.calls[0].options.status, &status);
  EXPECT_EQ(recorder.calls[0].options.status->work_unit_limit, std::optional<std::int64_t>(1000));
  // The index attempt and the fallback share one deadline, so the scan may get less than the
  // default timeout but not more.
  EXPECT_LE(recorder.calls[0].options.timeout_sec, RipgrepSearchOptions{}.timeout_sec);

  // A failing fallback scan still reports its cost and its facts.
  main_rg_producer() = [](const std::vector<std::string>&, const std::vector<std::string>&,
                          const MainRgOptions& options) -> RgRunResult {
    // This marks the fallback's own status, not the caller's. That failing.truncated() is true
    // afterwards shows that the facts are carried over even when the scan ends in an exception.
    options.status->mark_truncated();
    throw rg_status::RipgrepExecutionError("main rg", 2, "boom");
  };
  RipgrepSearchStatus failing;
  KeywordDiagnostics failed = KeywordDiagnostics::object();
  EXPECT_THROW(ripgrep_search({"alpha"}, root_, search_options(&failing, &failed)),
               rg_status::RipgrepExecutionError);
  EXPECT_TRUE(failed["index_cost"]["full_scan_ms"].is_number_float());
  EXPECT_TRUE(failing.truncated());
}

// An unreadable file is noted in the caller's status when there is one and the matches are kept.
// Without a status nobody would learn of the gap, so the same scan result becomes an error.
TEST_F(EntryTest, SqliteFallbackWithoutStatusFailsOnUnreadablePaths) {
  request_env::use_request_env env(env_with("KAVRI_BM25_INDEX_BACKEND", "sqlite"));
  const std::string unreadable = root_ + "/locked.txt";
  main_rg_producer() = [&](const std::vector<std::string>&, const std::vector<std::string>&,
                           const MainRgOptions& options) {
    // What the main lane records for a file ripgrep could not read.
    options.status->record_unreadable({unreadable});
    RgRunResult r;
    r.matches.push_back(match_at(root_ + "/a.txt", 1, "alpha first"));
    r.context = std::make_shared<RgContextStore>();
    r.files_searched = 3;
    return r;
  };
  RipgrepSearchStatus status;
  const RgRunResult kept = ripgrep_search({"alpha"}, root_, search_options(&status));
  EXPECT_EQ(kept.matches.size(), 1u);
  EXPECT_EQ(status.unreadable_paths(), std::vector<std::string>{unreadable});
  // A try block is used because the fields of the error are checked too; FAIL covers the case in
  // which nothing is thrown.
  try {
    ripgrep_search({"alpha", "first"}, root_);
    FAIL() << "expected RipgrepExecutionError";
  } catch (const rg_status::RipgrepExecutionError& error) {
    EXPECT_EQ(error.label(), "main rg");
    EXPECT_EQ(error.returncode(), 2);
    EXPECT_EQ(error.stderr_text(), "rg: " + unreadable + ": unreadable");
    // The error carries the size of the request: two keywords and one target.
    EXPECT_EQ(error.keyword_count(), std::optional<std::int64_t>(2));
    EXPECT_EQ(error.target_count(), std::optional<std::int64_t>(1));
  }
}

TEST_F(EntryTest, IndexNominatedScanAndItsFallbacks) {
  const fs::path indexed = tmp_ + "/indexed";
  // Five files are indexed and two contain hello, in a.txt and sub/c.txt. This gives the candidate
  // count of 2 and the universe count of 5 used below.
  test_support::build_store(indexed,
                            {{"a.txt", "hello world"},
                             {"b.txt", "other words"},
                             {"d.txt", "more words"},
                             {"e.txt", "still more"},
                             {"sub/c.txt", "hello again"}});
  // The lease token is made from the identity of the store, so the store has to be built first.
  // The lease is held until the end of the test, across every search.
  test_support::HeldLease lease(indexed, test_support::token('g', test_support::store_identity(indexed)));
  const std::string r = indexed.string();
  request_env::use_request_env env(env_with("KAVRI_BM25_INDEX_BACKEND", "sqlite"));
  const std::vector<std::pair<std::string, std::int64_t>> expected = {{r + "/a.txt", 1}, {r + "/sub/c.txt", 1}};

  {
    MainLaneRecorder recorder;
    main_rg_producer() = recorder.producer();
    RipgrepSearchStatus status;
    KeywordDiagnostics diagnostics = KeywordDiagnostics::object();
    const RgRunResult result = ripgrep_search({"hello"}, r, search_options(&status, &diagnostics));
    EXPECT_EQ(hits(result), expected);
    EXPECT_EQ(result.files_searched, 5);  // the indexed universe, not ripgrep's count
    EXPECT_EQ(diagnostics["index_dispatch"]["mode"], "nominated") << diagnostics.dump();
    ASSERT_EQ(recorder.count(), 1u);
    // A verifier in the options marks the scan of nominated files; a full scan has none. The
    // fallback cases below tell the two calls apart in the same way.
    EXPECT_NE(recorder.calls[0].options.nomination_verifier, nullptr);
    EXPECT_TRUE(status.complete());
  }

  // A failing verification falls back to the full scan with the failure's name.
  struct Case {
    std::function<void()> fail;
    std::string reason;
  };
  // An ordinary failure is reported with the name of its exception type, while a timeout has a
  // reason of its own without one.
  const std::vector<Case> cases = {
      {[] { throw rg_status::RipgrepExecutionError("nominated candidate rg", 2, "rg: x: unreadable"); },
       "candidate_rg_failed:RipgrepExecutionError"},
      {[] { throw rt::TimeoutError("nomination verification deadline expired"); }, "nomination_budget"},
  };
  // The fallback is logged at INFO, so the level is lowered for this test. The guard reads the old
  // level when it is built, which must come before set_level, and restores it even if an assertion
  // leaves the test early.
  struct LevelGuard {
    rt::log::Level saved = rt::log::level();
    ~LevelGuard() { rt::log::set_level(saved); }
  } level_guard;
  rt::log::set_level(rt::log::Level::INFO);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    MainLaneRecorder full_scans;
    // The recording lane is kept in a local of its own, because the slot is about to be replaced
    // by a lambda that calls it.
    const MainRgProducer real = full_scans.producer();
    main_rg_producer() = [&](const std::vector<std::string>& keywords, const std::vector<std::string>& targets,
                             const MainRgOptions& options) {
      // The nominated call fails before it reaches the recorder, and the full scan that follows
      // passes through. So the recorder holds exactly one call, the one without a verifier.
      if (options.nomination_verifier) c.fail();
      return real(keywords, targets, options);
    };
    rt::log::CaptureSink capture;
    RipgrepSearchStatus status;
    KeywordDiagnostics diagnostics = KeywordDiagnostics::object();
    const RgRunResult result = ripgrep_search({"hello"}, r, search_options(&status, &diagnostics));
    EXPECT_EQ(hits(result), expected);
    // The counts still describe the nomination that was given up; only the mode and the reason
    // tell of the fallback.
    EXPECT_EQ(diagnostics["index_dispatch"], (KeywordDiagnostics{{"mode", "fallback"},
                                                                 {"reason", c.reason},
                                                                 {"candidate_count", 2},
                                                                 {"universe_count", 5}}));
    EXPECT_TRUE(diagnostics["index_cost"]["full_scan_ms"].is_number_float());
    ASSERT_EQ(full_scans.count(), 1u);
    EXPECT_EQ(full_scans.calls[0].options.nomination_verifier, nullptr);
    const auto infos = records_at(capture, rt::log::Level::INFO);
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.back().message.rfind("nomination verification failed; falling back to full ripgrep scan\n", 0),
              0u);
    // Running out of time in the verification is the index road's affair: the full scan completed,
    // so the caller's status must not say it timed out.
    EXPECT_FALSE(status.timed_out());
  }
}

// ---- regex sibling ------------------------------------------------------------------

TEST_F(EntryTest, RegexSearchTrimsPatternsAndScansTheMainLaneOnly) {
  MainLaneRecorder recorder;
  main_rg_producer() = recorder.producer();
  RipgrepSearchStatus status;
  // The first pattern matches only once its outer spaces are trimmed, and it needs a word starting
  // with s after alpha, so it takes "alpha second" and not "alpha first". The blank patterns must
  // be dropped, since an empty regex matches every line. The repeated pattern still gives one hit.
  const RgRunResult result = ripgrep_regex_search({"  al.ha\\s+s\\w+  ", "", "gam+a", "gam+a", " \t"}, root_,
                                                  regex_options(&status));
  EXPECT_EQ(hits(result), (std::vector<std::pair<std::string, std::int64_t>>{{root_ + "/b.txt", 2},
                                                                              {root_ + "/c.txt", 1}}));
  // ripgrep 13's JSON summary counts the files with a match, later releases every
  // file searched.
  EXPECT_GE(result.files_searched, 2);
  EXPECT_LE(result.files_searched, 3);
  EXPECT_EQ(recorder.count(), 0u);
  EXPECT_TRUE(status.complete());
}

// ---- nomination hooks ---------------------------------------------------------------

TEST_F(EntryTest, NominationHookRecordsReadTheProducersWhenBuilt) {
  // A hook record copies the producers at the moment it is built. This one keeps the real lane
  // although the slot is replaced right after, and the later one holds the recorder.
  const rg_nomination::NominationRgHooks before = nomination_rg_hooks();
  MainLaneRecorder recorder;
  main_rg_producer() = recorder.producer();
  const rg_nomination::NominationRgHooks after = nomination_rg_hooks();

  RipgrepSearchStatus lane_status;
  rg_nomination::NominationVerifier verifier(std::nullopt);
  rg_nomination::NominatedLaneArgs args;
  args.max_matches_per_file = 5;
  args.timeout_sec = 10.0;
  args.max_match_events = 100;
  // The scan gets a single file as its target, but path filtering is to be judged against the
  // root, so the root travels separately.
  args.filter_scope_targets = {root_};
  args.status = &lane_status;
  args.nomination_verifier = &verifier;

  const RgRunResult old_record = before.run_main_rg({"alpha"}, {root_ + "/a.txt"}, args);
  EXPECT_EQ(old_record.matches.size(), 1u);
  EXPECT_EQ(recorder.count(), 0u);

  const RgRunResult new_record = after.run_main_rg({"alpha"}, {root_ + "/a.txt"}, args);
  EXPECT_EQ(new_record.matches.size(), 1u);
  ASSERT_EQ(recorder.count(), 1u);
  const MainRgOptions& seen = recorder.calls[0].options;
  // Nothing in args asks for this; the hook sets it itself, since nominated targets are files.
  EXPECT_TRUE(seen.explicit_file_targets);
  EXPECT_EQ(seen.filter_scope_targets, std::optional<std::vector<std::string>>({root_}));
  EXPECT_EQ(seen.status, &lane_status);
  EXPECT_EQ(seen.nomination_verifier, &verifier);
  EXPECT_EQ(seen.max_match_events, std::optional<std::int64_t>(100));
  EXPECT_FALSE(seen.path_filters.has_value());
  // Both records ran with the same verifier, and each run added one batch, the first through the
  // real lane and the second through the recorder.
  EXPECT_EQ(verifier.batches().size(), 2u);

  // The factory takes only a deadline, so the status it makes has no limit on work units.
  const auto status = after.status_factory(42.0);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->deadline_s, std::optional<double>(42.0));
  EXPECT_FALSE(status->work_unit_limit.has_value());
  EXPECT_EQ(after.execution_error("nominated candidate rg", 2, "x", {}).label(), "nominated candidate rg");
  // The addresses are compared: the hooks point at the shared object itself and not at a copy.
  EXPECT_EQ(after.derived_coverage, &rg_sidecar::detail::DERIVED_COVERAGE);
}

}  // namespace
}  // namespace kavri::fast_search
