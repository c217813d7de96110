/*
 * Checks the attempt to answer a keyword search from a stored index, and the fallback to a full
 * ripgrep scan when that is not possible. The tests go through one fixture helper, which sets the
 * backend in the request environment, fills in defaults and calls try_bm25_index_impl. They then
 * read the returned plan and the diagnostics written on the way, where a declined attempt leaves
 * its reason. Nomination needs a store built over the root and a live lease that names that
 * store's identity, so the store has to be built before the lease is published.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/core/request_env.h"
#include "kavri/scan/rg_nomination/rg_nomination.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/log.h"
#include "scan/bm25_index/lease_fixture.h"

namespace kavri::rg_nomination {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using request_env::use_request_env;
using test_support::HeldLease;
using test_support::token;

// Keeps the records of one level from this module's logger only, so messages from other parts do
// not change the counts.
std::vector<rt::log::Record> at_level(const rt::log::CaptureSink& sink, rt::log::Level level) {
  std::vector<rt::log::Record> out;
  for (const auto& r : sink.records())
    if (r.level == level && r.name == "kavri.rg_nomination") out.push_back(r);
  return out;
}

// The json alias is the ordered variant, so the keys come back in the order they were written. The
// tests that compare key lists depend on that.
std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Lets a test state only the fields it cares about. Fields left at their defaults are completed
// later by attempt().
IndexAttemptOptions with(const std::function<void(IndexAttemptOptions&)>& edit) {
  IndexAttemptOptions o;
  edit(o);
  return o;
}

class AttemptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_level_ = rt::log::level();
    // The message for an unused index is written at INFO, so a stricter level left by the
    // environment could hide it from the capture.
    rt::log::set_level(rt::log::Level::INFO);
    dir_ = test_support::make_temp_dir("kavri-attempt");
    root_ = dir_ / "root";
    fs::create_directories(root_);
  }
  void TearDown() override {
    rt::log::set_level(previous_level_);
    fs::remove_all(dir_);
  }

  // A published store over three files, with a live owner vouching for it.
  void indexed(bool with_owner = true, const std::vector<std::string>& unreadable = {}) {
    // Five files, two of which contain "hello". That gives the share of 2/5 = 0.4 used by the
    // ratio test, and 11 + 11 = 22 candidate bytes.
    test_support::build_store(root_,
                              {{"a.txt", "hello world"},
                               {"b.txt", "other words"},
                               {"sub/c.txt", "hello again"},
                               {"d.txt", "nothing here"},
                               {"e.txt", "nor here"}},
                              unreadable);
    // The lease token includes the identity of the store, which can only be read once the store
    // has been built.
    if (with_owner) lease_.emplace(root_, token('g', test_support::store_identity(root_)));
  }

  std::optional<NominationPlan> attempt(const std::string& backend, const std::vector<std::string>& keywords,
                                        std::vector<std::string> targets = {}, IndexAttemptOptions options = {}) {
    if (targets.empty()) targets = {root_.string()};
    use_request_env env({{"KAVRI_BM25_INDEX_BACKEND", backend}});
    if (!options.unknown_backends_warned) options.unknown_backends_warned = &warned_;
    // Zero stands for "not set" here, so a test cannot ask for a zero timeout through this helper.
    // The spent-budget case passes -1 instead.
    if (options.timeout_sec == 0.0) options.timeout_sec = 60.0;
    if (options.max_match_events == 0) options.max_match_events = 1000;
    // A test that clears use_diagnostics_ leaves the pointer null, which is how a caller without
    // diagnostics is represented.
    if (!options.keyword_diagnostics && use_diagnostics_) options.keyword_diagnostics = &diagnostics_;
    return try_bm25_index_impl(keywords, targets, options);
  }

  // operator[] on a mutable object inserts a missing key as null, so calling this adds
  // "index_dispatch" if the attempt did not write it.
  json& dispatch() { return diagnostics_["index_dispatch"]; }

  fs::path dir_;
  fs::path root_;
  // Shared by all attempts of one test, which is what lets a second attempt find a name already
  // warned about.
  WarnedNames warned_;
  json diagnostics_ = json::object();
  bool use_diagnostics_ = true;
  // Optional so that a test can go without an owner, or release the lease midway with reset().
  std::optional<HeldLease> lease_;
  rt::log::Level previous_level_ = rt::log::Level::WARNING;
};

TEST_F(AttemptTest, DisabledBackendsTouchNothing) {
  for (const std::string value : {"", "none", " NONE "}) {
    // Filled with a leftover cost entry. The comparison below covers the whole object, so it also
    // proves that the attempt removes what an earlier one left.
    diagnostics_ = json{{"index_cost", {{"budget_ms", 1.0}}}};
    rt::log::CaptureSink sink;
    EXPECT_EQ(attempt(value, {"hello"}), std::nullopt);
    EXPECT_EQ(diagnostics_, (json{{"index_dispatch", {{"mode", "full_scan"}, {"reason", "disabled"}}}})) << value;
    EXPECT_TRUE(sink.records().empty());
  }
}

TEST_F(AttemptTest, UnknownBackendWarnedOncePerProcess) {
  rt::log::CaptureSink sink;
  for (int i = 0; i < 2; ++i) {
    diagnostics_ = json{{"index_cost", json::object()}};
    EXPECT_EQ(attempt("  ", {"hello"}), std::nullopt);
    EXPECT_EQ(diagnostics_, (json{{"index_dispatch", {{"mode", "full_scan"}, {"reason", "unknown_backend"}}}}));
    EXPECT_EQ(attempt("Elastic", {"hello"}), std::nullopt);
    EXPECT_EQ(dispatch()["reason"], "unknown_backend");
  }
  auto w = at_level(sink, rt::log::Level::WARNING);
  // Two rounds with two unknown names make four attempts but only two warnings, one for each name.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].message,
            "bm25: unknown backend ''; the lexical index stays disabled and this scan falls back to ripgrep");
  EXPECT_EQ(w[1].message,
            "bm25: unknown backend 'elastic'; the lexical index stays disabled and this scan falls back to ripgrep");
  // The name is remembered in lower case, so another spelling of it would not cause a second
  // warning.
  EXPECT_TRUE(warned_.contains("elastic"));
}

TEST_F(AttemptTest, DeclinesRecordTheirReason) {
  // No store anywhere above the targets.
  rt::log::CaptureSink sink;
  // Blanks and letter case around the backend name are ignored: the attempt gets as far as looking
  // for a store.
  EXPECT_EQ(attempt(" SQLite ", {"hello"}), std::nullopt);
  EXPECT_EQ(dispatch(), (json{{"mode", "full_scan"}, {"reason", "no nomination index covers the search targets"}}));
  EXPECT_EQ(keys_of(diagnostics_["index_cost"]), (std::vector<std::string>{"budget_ms", "plan_ms", "attempt_ms"}));
  // The helper's timeout of 60 seconds leaves the attempt a budget of 6000 milliseconds.
  EXPECT_DOUBLE_EQ(diagnostics_["index_cost"]["budget_ms"].get<double>(), 6000.0);
  auto info = at_level(sink, rt::log::Level::INFO);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].message,
            "bm25 index not used (no nomination index covers the search targets); falling back to ripgrep");

  // The store exists but nobody vouches for it. The first case reports exactly that, while the
  // other three report their scope problem, which shows that the scope is checked before the
  // lease.
  indexed(/*with_owner=*/false);
  const std::string r = root_.string();
  struct Case {
    std::vector<std::string> targets;
    IndexAttemptOptions options;
    std::string reason;
  };
  std::vector<Case> cases = {
      {{r}, {}, "no usable freshness lease from `kavri serve` for the index of " + r},
      {{r}, with([](auto& o) { o.path_filters = std::vector<rg_scope::PathFilter>{{"glob", "*.txt"}}; }),
       "path_filters (--glob/--iglob) are not index-serviceable"},
      {{r}, with([](auto& o) { o.include_patterns = std::vector<std::string>{"*.log"}; }),
       "include_patterns re-admit files the index never stored"},
      {{r, r + "/sub"}, {}, "target " + r + "/sub is nested inside target " + r +
                                "; ripgrep bypasses ignore rules for explicitly named paths, which the index universe "
                                "cannot reproduce"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(attempt("sqlite", {"hello"}, c.targets, c.options), std::nullopt);
    // Compares the whole object, so a declined attempt must not carry candidate or universe counts
    // here.
    EXPECT_EQ(dispatch(), (json{{"mode", "full_scan"}, {"reason", c.reason}}));
  }

  // A live owner whose lease names another store.
  HeldLease stale(root_, token('s', std::string(32, 'x')));
  EXPECT_EQ(attempt("sqlite", {"hello"}), std::nullopt);
  EXPECT_EQ(dispatch()["reason"], "`kavri serve` maintains " + r +
                                      " but its lease does not cover the current store yet (reconciling after the "
                                      "store changed)");
  // The same lease now names the current store. Without this step the cases below would stop at
  // the lease reason and never reach their own.
  stale.publish(token('s', test_support::store_identity(root_)));

  std::vector<Case> owned = {
      {{r + "/sub"}, {}, "explicit subdirectory target requires full ripgrep traversal"},
      {{r}, with([](auto& o) { o.timeout_sec = -1.0; }), "nomination_budget"},
      {{r}, with([](auto& o) { o.deadline_s = rg_status::monotonic_now() - 1.0; }), "nomination_budget"},
  };
  for (auto& c : owned) {
    EXPECT_EQ(attempt("sqlite", {"hello"}, c.targets, c.options), std::nullopt);
    EXPECT_EQ(dispatch(), (json{{"mode", "full_scan"}, {"reason", c.reason}}));
  }
  // The last case had a deadline already one second past; the recorded budget is cut off at zero
  // and does not go negative.
  EXPECT_DOUBLE_EQ(diagnostics_["index_cost"]["budget_ms"].get<double>(), 0.0);

  // A derived text member named as a target.
  test_support::write_file(r + "/.kavri/derived/doc.pdf/text.md", "hello");
  EXPECT_EQ(attempt("sqlite", {"hello"}, {r + "/.kavri/derived/doc.pdf/text.md"}), std::nullopt);
  EXPECT_EQ(dispatch()["reason"], "explicit_derived_target");
}

TEST_F(AttemptTest, NominatesUnderALiveOwner) {
  indexed(true, {"locked"});
  rt::log::CaptureSink sink;
  std::optional<NominationPlan> plan = attempt("sqlite", {"hello"});
  ASSERT_TRUE(plan.has_value()) << diagnostics_.dump();
  const std::string r = root_.string();
  // Candidates are the files that hold the keyword, given as absolute paths. The other three files
  // stay out of the plan but still count in the universe.
  EXPECT_EQ(plan->main_targets, (std::vector<std::string>{r + "/a.txt", r + "/sub/c.txt"}));
  EXPECT_TRUE(plan->aux_targets.empty());
  EXPECT_EQ(plan->main_universe_count, 5);
  EXPECT_EQ(plan->universe_count, 5);
  EXPECT_EQ(plan->owner_root, r);
  EXPECT_EQ(plan->owner_generation, token('g', test_support::store_identity(root_)));
  ASSERT_TRUE(plan->owner_probe);
  // The probe can be asked again later and returns the generation token as long as the lease
  // stands, so a caller can notice a change of owner.
  EXPECT_EQ(plan->owner_probe(), plan->owner_generation);
  // The root walked as a whole carries the store's blind spots.
  EXPECT_EQ(plan->blind_spots, (std::vector<std::string>{r + "/locked"}));
  EXPECT_FALSE(plan->derived_coverage_unknown);
  ASSERT_TRUE(plan->deadline.has_value());
  EXPECT_GT(*plan->deadline, rg_status::monotonic_now());
  // Compares addresses: the plan points into the caller's diagnostics and holds no copy, so those
  // diagnostics have to outlive it.
  EXPECT_EQ(plan->cost(), &diagnostics_["index_cost"]);
  EXPECT_GT(plan->cost_started, 0.0);
  EXPECT_EQ(dispatch(), (json{{"mode", "nominated"},
                              {"reason", "candidate_ratio_within_limit"},
                              {"candidate_count", 2},
                              {"universe_count", 5}}));
  const json& cost = diagnostics_["index_cost"];
  EXPECT_EQ(keys_of(cost).front(), "budget_ms");
  for (const char* key : {"candidate_bytes", "always_nominate_count", "plan_ms", "attempt_ms"})
    EXPECT_TRUE(cost.contains(key)) << key;
  // "hello world" and "hello again" are 11 bytes each.
  EXPECT_EQ(cost["candidate_bytes"], 22);
  EXPECT_TRUE(sink.records().empty());

  // The probe follows the owner: a released lease no longer vouches.
  lease_.reset();
  // The plan was made while the lease was held, yet the probe reports the present state and not a
  // remembered answer.
  EXPECT_EQ(plan->owner_probe(), std::nullopt);
}

TEST_F(AttemptTest, ExplicitFilesAndNoDiagnostics) {
  indexed();
  use_diagnostics_ = false;
  const std::string r = root_.string();
  // A missing target is skipped; the file target is a required path. Its scope
  // holds one file, so only a ratio of 1 admits the one candidate.
  std::optional<NominationPlan> plan = attempt("sqlite", {"words"}, {r + "/b.txt", r + "/gone.txt"},
                                               with([](auto& o) { o.max_candidate_ratio = 1.0; }));
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->main_targets, (std::vector<std::string>{r + "/b.txt"}));
  // Only a root walked as a whole brings in blind spots; a file named directly has none.
  EXPECT_TRUE(plan->blind_spots.empty());
  // Without diagnostics there is nowhere to write costs, so the pointer is null and the start time
  // stays zero.
  EXPECT_EQ(plan->cost(), nullptr);
  EXPECT_EQ(plan->cost_started, 0.0);
  EXPECT_TRUE(diagnostics_.empty());
}

TEST_F(AttemptTest, UnindexableKeywordAndBudgetOverrun) {
  indexed();
  rt::log::CaptureSink sink;
  EXPECT_EQ(attempt("sqlite", {"hi"}), std::nullopt);
  EXPECT_EQ(dispatch(), (json{{"mode", "full_scan"}, {"reason", "unindexable_keyword"}}));

  // Two candidates against a cap of one.
  EXPECT_EQ(attempt("sqlite", {"hello"}, {}, with([](auto& o) { o.max_match_events = 1; })), std::nullopt);
  // A decline over the budget also says how large the universe and the cap were, and the key order
  // is part of the check.
  EXPECT_EQ(keys_of(dispatch()), (std::vector<std::string>{"mode", "reason", "universe_count", "candidate_budget",
                                                           "candidate_count_lower_bound"}));
  EXPECT_EQ(dispatch()["mode"], "full_scan");
  EXPECT_EQ(dispatch()["reason"], "candidate_budget");
  EXPECT_EQ(dispatch()["candidate_budget"], 1);
  EXPECT_EQ(dispatch()["universe_count"], 5);
  // The value is only a lower bound, so the test asks for more than the cap of one and not for
  // exactly two.
  EXPECT_GT(dispatch()["candidate_count_lower_bound"].get<std::int64_t>(), 1);
  EXPECT_TRUE(diagnostics_["index_cost"].contains("attempt_ms"));

  // Two of five files is more than the ratio allows.
  EXPECT_EQ(attempt("sqlite", {"hello"}, {}, with([](auto& o) { o.max_candidate_ratio = 0.3; })), std::nullopt);
  // 2 / 5 = 0.4 is above the limit of 0.3, so a full scan is preferred although the index had an
  // answer.
  EXPECT_EQ(dispatch()["reason"], "candidate_ratio");
  EXPECT_TRUE(sink.records().empty());  // neither is logged
}

TEST_F(AttemptTest, AuxiliaryScopeNominatesDerivedRows) {
  namespace sb = bm25_index::sqlite_backend;
  using bm25_index::types::FileKind;
  {
    // The store lives in its own block so that it is closed before its identity is read for the
    // lease.
    sb::SqliteBm25Backend store(root_ / ".kavri" / "bm25.db", root_.string(), {.create = true, .managed = true});
    store.build([&](bool) {
      // Writes one row. The size is taken from the text, and the owner argument ties a converted
      // text to the document it came from.
      auto put = [&](const std::string& rel, FileKind kind, const std::string& ext, const std::string& owner,
                     const std::string& text) {
        bm25_index::types::IndexedFile f;
        f.path = rel;
        f.kind = kind;
        f.size = static_cast<std::int64_t>(text.size());
        f.ext = ext;
        f.owner_path = owner;
        store.upsert_file(f, text);
      };
      put("doc.pdf", FileKind::MAIN, "pdf", "", "binary");
      put("a.txt", FileKind::MAIN, "txt", "", "plain");
      put("b.txt", FileKind::MAIN, "txt", "", "plain");
      // The only row that contains "hello". Its owner is "doc.pdf", whose own main row holds other
      // text.
      put(".kavri/derived/doc.pdf/text.md", FileKind::CACHE_MD, "md", "doc.pdf", "hello converted");
      put(".kavri/derived/x.pdf/text.md", FileKind::CACHE_MD, "md", "x.pdf", "other");
    });
    store.set_universe_fingerprint("fp");
  }
  lease_.emplace(root_, token('g', test_support::store_identity(root_)));
  std::optional<NominationPlan> plan =
      attempt("sqlite", {"hello"}, {}, with([](auto& o) { o.aux_mode = fast_search::AuxMode::cache_glob; }));
  ASSERT_TRUE(plan.has_value()) << diagnostics_.dump();
  // None of the main rows contains the keyword, so the single candidate comes from the auxiliary
  // side.
  EXPECT_TRUE(plan->main_targets.empty());
  // No derived store serves the owner here, so the row path itself names the bytes.
  EXPECT_EQ(plan->aux_targets, (std::vector<std::string>{root_.string() + "/.kavri/derived/doc.pdf/text.md"}));
  // The auxiliary lane reads the converted document, so the main universe leaves it out.
  EXPECT_EQ(plan->main_universe_count, 2);
  // Two main rows, "a.txt" and "b.txt", plus the two converted texts make four.
  EXPECT_EQ(plan->universe_count, 4);
  // A convertible document among the main rows: derived coverage is not known.
  EXPECT_TRUE(plan->derived_coverage_unknown);
  EXPECT_EQ(dispatch()["candidate_count"], 1);
}

TEST_F(AttemptTest, BrokenStoreNeverThrows) {
  indexed();
  const std::string r = root_.string();
  // The store file replaced by garbage under a lease that still names the old one.
  fs::remove(root_ / ".kavri" / "bm25.db");
  // The lease still carries the identity of the removed store, so the attempt ends at the lease
  // comparison and reports that reason, not a database error.
  test_support::write_file(r + "/.kavri/bm25.db", std::string(8192, '\x7f'));
  rt::log::CaptureSink sink;
  EXPECT_EQ(attempt("sqlite", {"hello"}), std::nullopt);
  EXPECT_EQ(dispatch()["mode"], "full_scan");
  EXPECT_EQ(dispatch()["reason"], "`kavri serve` maintains " + r +
                                      " but its lease does not cover the current store yet (reconciling after the "
                                      "store changed)");

  // An explicit store path at a directory: the owner check cannot vouch either.
  fs::remove(root_ / ".kavri" / "bm25.db");
  // A directory now stands where the store file should be, and the attempt must still fall back to
  // a full scan without throwing.
  fs::create_directories(root_ / ".kavri" / "bm25.db");
  EXPECT_EQ(attempt("sqlite", {"hello"}), std::nullopt);
  EXPECT_EQ(dispatch()["mode"], "full_scan");
}

}  // namespace
}  // namespace kavri::rg_nomination
