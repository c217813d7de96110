/*
 * Checks how configuration records are filled from environment variables, what happens to values
 * out of range, and how recall modes and presets change a record. The SectionsTest fixture unsets
 * the variables in ALL_VARIABLES and points the user configuration directory at an empty temporary
 * home, so a test sees built-in defaults until it sets something itself. Many tests are tables
 * whose rows set one variable through a local ScopedEnv, build a record with from_env() and
 * compare a field and the logged warnings. A newly added variable belongs in ALL_VARIABLES too, or
 * a value from the developer's shell can leak into the results.
 */
#include "kavri/config/sections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "kavri/core/errors.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"

namespace kavri::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every variable the sections or the recall mode read; unset for each test and
// restored afterwards.
const char* const ALL_VARIABLES[] = {
    "KAVRI_WEB_LLM_TIMEOUT_S", "KAVRI_NOINDEX_PLANNING_TIMEOUT_S", "KAVRI_NOINDEX_WINDOW_LINES",
    "KAVRI_NOINDEX_PRESERVE_FENCED_BLOCKS", "KAVRI_NOINDEX_ULTRA_FEEDBACK", "KAVRI_NOINDEX_NORMAL_BRIDGE",
    "KAVRI_CODE_LOCALIZER", "KAVRI_NOINDEX_ULTRA_EVIDENCE_STATE", "KAVRI_NOINDEX_GROUNDED_INTENT",
    "KAVRI_NOINDEX_CORPUS_REGIME", "KAVRI_NOINDEX_ULTRA_FEEDBACK_SEED_TOP_K",
    "KAVRI_INDEXED_ULTRA_FEEDBACK_SEED_TOP_K", "KAVRI_NOINDEX_ULTRA_FEEDBACK_ADAPTIVE_SEED",
    "KAVRI_NOINDEX_ULTRA_FEEDBACK_PRIOR_WEIGHT", "KAVRI_NOINDEX_ULTRA_SECOND_PASS_TIMEOUT_S",
    "KAVRI_LLM_FINAL_SORT_TIMEOUT_S", "KAVRI_NOINDEX_LLM_FINAL_SORT_TIMEOUT_S",
    "KAVRI_NOINDEX_ULTRA_FEEDBACK_MAX_FILES", "KAVRI_NOINDEX_ULTRA_FEEDBACK_MAX_CHUNKS",
    "KAVRI_NOINDEX_SOURCE_METADATA", "KAVRI_WEB_MAX_RESULTS_PER_PLAN", "KAVRI_WEB_MAX_PARALLEL_PLANS",
    "KAVRI_WEB_RERANK_CAP", "KAVRI_WEB_PROVIDER_TIMEOUT_S", "KAVRI_WEB_FAST_BUDGET_S",
    "KAVRI_WEB_NORMAL_BUDGET_S", "KAVRI_WEB_ULTRA_BUDGET_S", "KAVRI_WEB_NORMAL_RERANK_CAP",
    "KAVRI_WEB_ULTRA_RERANK_CAP", "KAVRI_WATCH_NIGHTLY_FULL_ENABLED", "KAVRI_WATCH_NIGHTLY_FULL_HOUR",
    "KAVRI_WATCH_NIGHTLY_FULL_MINUTE", "KAVRI_DEFAULT_RECALL_MODE",
};

// Sets and unsets process variables, putting back every original value on exit.
class ScopedEnv {
 public:
  // Starts with an empty snapshot; a variable is recorded when it is first touched.
  ScopedEnv() = default;
  // Two copies would each restore the same names, the later one undoing whatever happened in
  // between.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Guards nest. One local to a table row brings back the state the fixture set up, with listed
  // variables unset, and the fixture's own guard brings back the shell's values at the end.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    // Must come before the change, or the new value would be saved as the original.
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    // Only the first touch counts: after set to "7" and then "9", the destructor still brings back
    // what was there before "7".
    if (saved_.count(name)) return;
    const char* v = ::getenv(name.c_str());
    // Copied into a string because the pointer from getenv may not survive the setenv or unsetenv
    // that follows. No value means the variable was absent.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

class SectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Goes through env_ and not a bare unsetenv, so the shell's values return when the fixture is
    // destroyed.
    for (const char* name : ALL_VARIABLES) env_.unset(name);
    std::string tmpl = (fs::temp_directory_path() / "sections_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The directory holds no .env file, so the user layer is empty until a test writes one.
    fs::create_directories(dir_ / "home" / ".kavrirc");
    detail::set_user_config_dir_for_testing(dir_ / "home" / ".kavrirc");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Joins logger name and message so that one matcher checks both. Records of other levels are
  // dropped; tests that demand complete silence look at sink.records() instead.
  std::vector<std::string> warnings(const rt::log::CaptureSink& sink) const {
    std::vector<std::string> out;
    for (const auto& r : sink.records()) {
      if (r.level == rt::log::Level::WARNING) out.push_back(r.name + ": " + r.message);
    }
    return out;
  }

  ScopedEnv env_;
  fs::path dir_;
};

// ---- SearchConfig -----------------------------------------------------------------

TEST_F(SectionsTest, FromEnvWithoutVariablesEqualsBuiltInDefaults) {
  rt::log::CaptureSink sink;
  const SearchConfig s = SearchConfig::from_env();
  // Keeps two sets of defaults in step: those from_env() falls back to and those of a plainly
  // constructed record.
  EXPECT_EQ(s, SearchConfig{});
  EXPECT_THAT(sink.records(), IsEmpty());
  // A sample of the table, so a changed default does not go unnoticed.
  EXPECT_THAT(s.cli_explicit, IsEmpty());
  EXPECT_EQ(s.top_k, 10);
  EXPECT_TRUE(s.rerank);
  EXPECT_EQ(s.noindex_planning_timeout_s, 30.0);
  EXPECT_EQ(s.noindex_window_lines, 20);
  EXPECT_EQ(s.noindex_rg_timeout_sec, RIPGREP_TIMEOUT_DEFAULT_SEC);
  EXPECT_EQ(s.noindex_ultra_feedback_max_files, 120);
  EXPECT_EQ(s.noindex_ultra_feedback_max_chunks, 80);
  EXPECT_EQ(s.noindex_ultra_feedback_prior_weight, 0.2);
  EXPECT_FALSE(s.noindex_ultra_feedback_enabled);
  EXPECT_TRUE(s.noindex_normal_bridge_enabled);
  EXPECT_EQ(s.llm_kw_weight, 0.2);
  EXPECT_EQ(s.hyde_kw_weight, 0.0);
  EXPECT_EQ(s.query_expansion_target, "document");
  EXPECT_EQ(s.code_lang, "go");
  EXPECT_EQ(s.rg_rank_max_clusters, 10000);
  // The three weights are shares of one score and must add up to 1. The sum is compared with
  // tolerance because decimal fractions are rounded in binary.
  EXPECT_DOUBLE_EQ(s.rg_rank_w_bm25 + s.rg_rank_w_coverage + s.rg_rank_w_proximity, 1.0);
}

TEST_F(SectionsTest, VariableBackedFieldsAndTheirWarnings) {
  struct Case {
    std::string var;
    std::string raw;
    // Returns double so that integer and floating-point fields fit in one table.
    std::function<double(const SearchConfig&)> get;
    double expected;
    std::string warning;  // empty: none
  };
  auto window = [](const SearchConfig& s) { return double(s.noindex_window_lines); };
  auto files = [](const SearchConfig& s) { return double(s.noindex_ultra_feedback_max_files); };
  auto chunks = [](const SearchConfig& s) { return double(s.noindex_ultra_feedback_max_chunks); };
  auto prior = [](const SearchConfig& s) { return s.noindex_ultra_feedback_prior_weight; };
  auto seed = [](const SearchConfig& s) { return double(s.noindex_ultra_feedback_seed_top_k); };
  auto indexed_seed = [](const SearchConfig& s) { return double(s.indexed_ultra_feedback_seed_top_k); };
  auto second = [](const SearchConfig& s) { return s.noindex_ultra_second_pass_timeout_s; };
  const std::string W = "KAVRI_NOINDEX_WINDOW_LINES";
  // Limits are inclusive: 500 is taken, 501 is not. A value out of range is replaced by the
  // default and not clamped, so 501 gives 20 and not 500. "nan" counts as invalid, not as out of
  // range. Messages quote the raw text as given but print floating-point limits and defaults with
  // three decimals.
  const Case cases[] = {
      {W, "0", window, 0, ""},
      {W, "500", window, 500, ""},
      {W, "501", window, 20, "Ignoring KAVRI_NOINDEX_WINDOW_LINES='501' above maximum 500, using 20"},
      {W, "-1", window, 20, "Ignoring KAVRI_NOINDEX_WINDOW_LINES='-1' below minimum 0, using 20"},
      {W, "abc", window, 20, "Ignoring invalid KAVRI_NOINDEX_WINDOW_LINES='abc', using 20"},
      {"KAVRI_NOINDEX_ULTRA_FEEDBACK_MAX_FILES", "200", files, 200, ""},
      {"KAVRI_NOINDEX_ULTRA_FEEDBACK_MAX_FILES", "201", files, 120,
       "Ignoring KAVRI_NOINDEX_ULTRA_FEEDBACK_MAX_FILES='201' above maximum 200, using 120"},
      {"KAVRI_NOINDEX_ULTRA_FEEDBACK_MAX_FILES", "0", files, 120,
       "Ignoring KAVRI_NOINDEX_ULTRA_FEEDBACK_MAX_FILES='0' below minimum 1, using 120"},
      {"KAVRI_NOINDEX_ULTRA_FEEDBACK_MAX_CHUNKS", "320", chunks, 320, ""},
      {"KAVRI_NOINDEX_ULTRA_FEEDBACK_MAX_CHUNKS", "321", chunks, 80,
       "Ignoring KAVRI_NOINDEX_ULTRA_FEEDBACK_MAX_CHUNKS='321' above maximum 320, using 80"},
      {"KAVRI_NOINDEX_ULTRA_FEEDBACK_PRIOR_WEIGHT", "0", prior, 0.0, ""},
      {"KAVRI_NOINDEX_ULTRA_FEEDBACK_PRIOR_WEIGHT", "0.6", prior, 0.2,
       "Ignoring KAVRI_NOINDEX_ULTRA_FEEDBACK_PRIOR_WEIGHT='0.6' above maximum 0.500, using 0.200"},
      {"KAVRI_NOINDEX_ULTRA_FEEDBACK_PRIOR_WEIGHT", "nan", prior, 0.2,
       "Ignoring invalid KAVRI_NOINDEX_ULTRA_FEEDBACK_PRIOR_WEIGHT='nan', using 0.200"},
      {"KAVRI_NOINDEX_ULTRA_FEEDBACK_SEED_TOP_K", "100", seed, 100, ""},
      {"KAVRI_INDEXED_ULTRA_FEEDBACK_SEED_TOP_K", "0", indexed_seed, 10,
       "Ignoring KAVRI_INDEXED_ULTRA_FEEDBACK_SEED_TOP_K='0' below minimum 1, using 10"},
      {"KAVRI_NOINDEX_ULTRA_SECOND_PASS_TIMEOUT_S", "0.05", second, 30.0,
       "Ignoring KAVRI_NOINDEX_ULTRA_SECOND_PASS_TIMEOUT_S='0.05' below minimum 0.100, using 30.000"},
  };
  for (const Case& c : cases) {
    // A fresh guard and a fresh sink for each row keep one row's variable and warnings out of the
    // next.
    ScopedEnv local;
    local.set(c.var, c.raw);
    rt::log::CaptureSink sink;
    const SearchConfig s = SearchConfig::from_env();
    EXPECT_EQ(c.get(s), c.expected) << c.var << "=" << c.raw;
    if (c.warning.empty()) {
      EXPECT_THAT(warnings(sink), IsEmpty()) << c.var << "=" << c.raw;
    } else {
      // ElementsAre also fixes the number: exactly one warning for one bad variable.
      EXPECT_THAT(warnings(sink), ElementsAre("kavri.config: " + c.warning)) << c.var << "=" << c.raw;
    }
  }
}

TEST_F(SectionsTest, BooleanSwitches) {
  struct Case {
    std::string var;
    // No value means unset, which differs from "": unset keeps the built-in default, while an
    // empty string switches the bridge off although its default is on.
    std::optional<std::string> raw;
    bool SearchConfig::*field;
    bool expected;
  };
  // The words that switch on here are "1", "true", "yes" and "on", with blanks trimmed and letter
  // case ignored. Anything else in the table, even "2" or "x", means false and does not bring back
  // the default.
  const Case cases[] = {
      {"KAVRI_NOINDEX_NORMAL_BRIDGE", "", &SearchConfig::noindex_normal_bridge_enabled, false},
      {"KAVRI_NOINDEX_NORMAL_BRIDGE", " On ", &SearchConfig::noindex_normal_bridge_enabled, true},
      {"KAVRI_NOINDEX_NORMAL_BRIDGE", std::nullopt, &SearchConfig::noindex_normal_bridge_enabled, true},
      {"KAVRI_NOINDEX_ULTRA_FEEDBACK", "2", &SearchConfig::noindex_ultra_feedback_enabled, false},
      {"KAVRI_NOINDEX_ULTRA_FEEDBACK", "YES", &SearchConfig::noindex_ultra_feedback_enabled, true},
      {"KAVRI_NOINDEX_PRESERVE_FENCED_BLOCKS", "1", &SearchConfig::noindex_preserve_fenced_blocks, true},
      {"KAVRI_CODE_LOCALIZER", "off", &SearchConfig::code_localizer_enabled, false},
      {"KAVRI_NOINDEX_ULTRA_EVIDENCE_STATE", "no", &SearchConfig::noindex_ultra_evidence_state_enabled, false},
      {"KAVRI_NOINDEX_GROUNDED_INTENT", "false", &SearchConfig::noindex_grounded_intent_enabled, false},
      {"KAVRI_NOINDEX_CORPUS_REGIME", "0", &SearchConfig::noindex_corpus_regime_enabled, false},
      {"KAVRI_NOINDEX_ULTRA_FEEDBACK_ADAPTIVE_SEED", "x", &SearchConfig::noindex_ultra_feedback_adaptive_seed,
       false},
      {"KAVRI_NOINDEX_SOURCE_METADATA", "true", &SearchConfig::noindex_source_metadata_enabled, true},
  };
  for (const Case& c : cases) {
    ScopedEnv local;
    // Rows without a value rely on the fixture having unset the variable already.
    if (c.raw) local.set(c.var, *c.raw);
    EXPECT_EQ(SearchConfig::from_env().*c.field, c.expected) << c.var << "=" << c.raw.value_or("<unset>");
  }
}

TEST_F(SectionsTest, PlanningTimeoutFallsBackToTheWebModelTimeout) {
  // Setting just the web timeout moves the planning timeout too, since it serves as that field's
  // default in place of a fixed number.
  env_.set("KAVRI_WEB_LLM_TIMEOUT_S", "12");
  EXPECT_EQ(SearchConfig::from_env().noindex_planning_timeout_s, 12.0);
  env_.set("KAVRI_NOINDEX_PLANNING_TIMEOUT_S", "0.05");
  {
    rt::log::CaptureSink sink;
    // A rejected planning value falls back to the web timeout of 12 and not to the built-in 30,
    // and the warning names the 12.000 actually used.
    EXPECT_EQ(SearchConfig::from_env().noindex_planning_timeout_s, 12.0);
    EXPECT_THAT(warnings(sink), ElementsAre("kavri.config: Ignoring KAVRI_NOINDEX_PLANNING_TIMEOUT_S='0.05' "
                                            "below minimum 0.100, using 12.000"));
  }
  // A valid value of its own takes precedence over the web timeout.
  env_.set("KAVRI_NOINDEX_PLANNING_TIMEOUT_S", "5");
  EXPECT_EQ(SearchConfig::from_env().noindex_planning_timeout_s, 5.0);
  // An invalid web limit falls back to 30.0 before it becomes the planning default.
  env_.set("KAVRI_WEB_LLM_TIMEOUT_S", "fast");
  // Needed because the "5" set above would otherwise win and hide the fallback.
  env_.unset("KAVRI_NOINDEX_PLANNING_TIMEOUT_S");
  EXPECT_EQ(SearchConfig::from_env().noindex_planning_timeout_s, 30.0);
}

TEST_F(SectionsTest, OnlyTheCurrentFinalSortVariableMovesTheFinalSortTimeout) {
  // Reading the section simply ignores this name. The layered lookup is stricter: the same name in
  // a project file makes resolve_default_recall_mode throw, as a later test shows.
  env_.set("KAVRI_NOINDEX_LLM_FINAL_SORT_TIMEOUT_S", "7");
  EXPECT_EQ(SearchConfig::from_env().noindex_llm_final_sort_timeout_s, 30.0);
  env_.set("KAVRI_LLM_FINAL_SORT_TIMEOUT_S", "9.5");
  EXPECT_EQ(SearchConfig::from_env().noindex_llm_final_sort_timeout_s, 9.5);
}

TEST_F(SectionsTest, VariablesAreReadWhenARecordIsBuiltNotLater) {
  env_.set("KAVRI_NOINDEX_WINDOW_LINES", "7");
  // The record is a snapshot. It keeps 7 after the variable changes to 9, and a new from_env()
  // call is needed to see the change.
  const SearchConfig before = SearchConfig::from_env();
  env_.set("KAVRI_NOINDEX_WINDOW_LINES", "9");
  EXPECT_EQ(before.noindex_window_lines, 7);
  EXPECT_EQ(SearchConfig::from_env().noindex_window_lines, 9);
}

TEST_F(SectionsTest, ValuesGivenByNameAreNotReadFromTheEnvironment) {
  env_.set("KAVRI_NOINDEX_WINDOW_LINES", "abc");  // would warn if it were read
  env_.set("KAVRI_WATCH_NIGHTLY_FULL_HOUR", "5");
  env_.set("KAVRI_WEB_RERANK_CAP", "7");
  rt::log::CaptureSink sink;
  // Plain construction takes the built-in defaults without looking at the environment. Code that
  // wants the variables to count has to go through from_env() or load_config().
  SearchConfig s;
  s.top_k = 5;
  s.noindex_window_lines = 42;
  WatchConfig w;
  w.nightly_full_hour = 1;
  WebSearchConfig web;
  web.rerank_cap = 3;
  EXPECT_EQ(s.top_k, 5);
  EXPECT_EQ(s.noindex_window_lines, 42);
  EXPECT_EQ(w.nightly_full_hour, 1);
  EXPECT_EQ(web.rerank_cap, 3);
  EXPECT_THAT(sink.records(), IsEmpty());
}

TEST_F(SectionsTest, QueryPolicyFollowsTheTargetOnEveryRead) {
  SearchConfig s;
  // Compares addresses, because the accessor hands out a reference to a shared policy object.
  EXPECT_EQ(&s.query_policy(), &query_policy::DOCUMENT_QUERY_POLICY);
  s.query_expansion_target = "skill";
  // The policy is looked up from the field on each call, so a changed target takes effect without
  // rebuilding the record.
  EXPECT_EQ(&s.query_policy(), &query_policy::SKILL_QUERY_POLICY);
  // Assigning an unsupported target goes unnoticed; the error comes when the policy is asked for.
  s.query_expansion_target = "code";
  try {
    (void)s.query_policy();
    // Without this line the test would pass silently if nothing were thrown.
    ADD_FAILURE() << "expected ValueError";
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported query expansion target: code");
  }
}

// ---- Config and load_config -------------------------------------------------------

TEST_F(SectionsTest, ConfigDefaultsOfThePlainSections) {
  // dir_ has no .kavri directory and the user directory is empty, so neither file layer supplies a
  // value.
  const Config c = load_config(dir_);
  EXPECT_EQ(c.general.mode, "normal");
  EXPECT_THAT(c.general.include_patterns, IsEmpty());
  EXPECT_EQ(c.index.max_file_size, 10485760);
  EXPECT_EQ(c.index.batch_size, 32);
  EXPECT_TRUE(c.index.conversion_cache);
  // Compared with the policy's own entry, so changing the default model needs no edit here. The
  // next check rules out that both are merely empty.
  EXPECT_EQ(c.rerank.model, local_model_policy::DEFAULT_LOCAL_MODEL_POLICY().rerank_model);
  EXPECT_FALSE(c.rerank.model.empty());
  EXPECT_EQ(c.rerank.top_k, 20);
  // Comparing whole records also covers the fields not listed above.
  EXPECT_EQ(c, Config{});
}

TEST_F(SectionsTest, LoadConfigReadsEverySectionsVariables) {
  // One variable for each section backed by the environment. If load_config() left a section out,
  // its field would still show the default: 20, 8 or 0.
  env_.set("KAVRI_NOINDEX_WINDOW_LINES", "11");
  env_.set("KAVRI_WEB_MAX_PARALLEL_PLANS", "3");
  env_.set("KAVRI_WATCH_NIGHTLY_FULL_MINUTE", "30");
  const Config c = load_config(dir_);
  EXPECT_EQ(c.search.noindex_window_lines, 11);
  EXPECT_EQ(c.web_search.max_parallel_plans, 3);
  EXPECT_EQ(c.watch.nightly_full_minute, 30);
}

TEST_F(SectionsTest, LoadConfigRecordsAreIndependent) {
  Config a = load_config(dir_);
  const Config b = load_config(dir_);
  // Changes containers as well as a plain number, since a list or set shared between records would
  // show up in b.
  a.general.include_patterns.push_back("*.md");
  a.search.cli_explicit.insert("top_k");
  a.search.top_k = 3;
  EXPECT_THAT(b.general.include_patterns, IsEmpty());
  EXPECT_THAT(b.search.cli_explicit, IsEmpty());
  EXPECT_EQ(b.search.top_k, 10);
}

// ---- WebSearchConfig --------------------------------------------------------------

TEST_F(SectionsTest, WebModeAccessorsWithDefaults) {
  const WebSearchConfig w = WebSearchConfig::from_env();
  EXPECT_EQ(w, WebSearchConfig{});
  EXPECT_EQ(w.rerank_cap_for("fast"), 20);
  EXPECT_EQ(w.rerank_cap_for("normal"), 100);
  EXPECT_EQ(w.rerank_cap_for("ultra"), 100);
  // A mode that matches none of the three exactly gets the general rerank_cap and no error. The
  // budget and plan accessors are stricter and throw, as the next test shows.
  EXPECT_EQ(w.rerank_cap_for("Fast"), 100);
  EXPECT_EQ(w.request_budget_s_for("fast"), 12.0);
  EXPECT_EQ(w.request_budget_s_for("normal"), 30.0);
  EXPECT_EQ(w.request_budget_s_for("ultra"), 40.0);
  EXPECT_EQ(w.max_plans_for("fast"), 1);
  EXPECT_EQ(w.max_plans_for("normal"), 4);
  EXPECT_EQ(w.max_plans_for("ultra"), 4);
}

TEST_F(SectionsTest, WebModeAccessorsRefuseOtherModes) {
  const WebSearchConfig w;
  // Modes must match exactly: no trimming, no change of letter case, and an empty string is not
  // taken as a default. The text is put into the message unquoted, so " normal" leaves two blanks
  // after the colon.
  for (const std::string mode : {"Fast", "", "deep", " normal"}) {
    const std::string expected = "Invalid web search mode: " + mode;
    try {
      (void)w.request_budget_s_for(mode);
      ADD_FAILURE() << "budget accepted " << mode;
    } catch (const rt::ValueError& e) {
      // Compares text and not pointers, because expected is a std::string.
      EXPECT_EQ(e.what(), expected);
    }
    try {
      (void)w.max_plans_for(mode);
      ADD_FAILURE() << "plans accepted " << mode;
    } catch (const rt::ValueError& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
}

TEST_F(SectionsTest, WebAccessorsReadReassignedFields) {
  WebSearchConfig w;
  // Normal and ultra share this one field, so setting it to 6 changes the plan count of both.
  w.normal_max_plans = 6;
  w.fast_rerank_cap = 9;
  w.ultra_request_budget_s = 55.5;
  EXPECT_EQ(w.max_plans_for("ultra"), 6);
  EXPECT_EQ(w.max_plans_for("normal"), 6);
  EXPECT_EQ(w.rerank_cap_for("fast"), 9);
  EXPECT_EQ(w.request_budget_s_for("ultra"), 55.5);
}

TEST_F(SectionsTest, WebVariables) {
  {
    // The block ends the guard's life, so "0" is gone before the next block sets "5".
    ScopedEnv local;
    local.set("KAVRI_WEB_RERANK_CAP", "0");
    rt::log::CaptureSink sink;
    EXPECT_EQ(WebSearchConfig::from_env().rerank_cap, 100);
    EXPECT_THAT(warnings(sink),
                ElementsAre("kavri.config: Ignoring KAVRI_WEB_RERANK_CAP='0' below minimum 1, using 100"));
  }
  {
    ScopedEnv local;
    local.set("KAVRI_WEB_RERANK_CAP", "5");
    const WebSearchConfig w = WebSearchConfig::from_env();
    // The general cap serves modes without a cap of their own: "deep" gets 5, while "normal" keeps
    // its separate 100.
    EXPECT_EQ(w.rerank_cap_for("deep"), 5);
    EXPECT_EQ(w.rerank_cap_for("normal"), 100);
  }
  struct Case {
    std::string var;
    std::string raw;
    std::function<double(const WebSearchConfig&)> get;
    double expected;
  };
  // The smallest budget allowed is 0.1, so "0.05" leaves the fast default of 12. "inf" is refused
  // as well, and the ultra budget stays at 40.
  const Case cases[] = {
      {"KAVRI_WEB_FAST_BUDGET_S", "0.1", [](const auto& w) { return w.fast_request_budget_s; }, 0.1},
      {"KAVRI_WEB_FAST_BUDGET_S", "0.05", [](const auto& w) { return w.fast_request_budget_s; }, 12.0},
      {"KAVRI_WEB_NORMAL_BUDGET_S", "45", [](const auto& w) { return w.normal_request_budget_s; }, 45.0},
      {"KAVRI_WEB_ULTRA_BUDGET_S", "inf", [](const auto& w) { return w.ultra_request_budget_s; }, 40.0},
      {"KAVRI_WEB_MAX_RESULTS_PER_PLAN", "10", [](const auto& w) { return double(w.max_results_per_plan); }, 10},
      {"KAVRI_WEB_LLM_TIMEOUT_S", "12", [](const auto& w) { return w.llm_timeout_s; }, 12.0},
      {"KAVRI_WEB_PROVIDER_TIMEOUT_S", "3.5", [](const auto& w) { return w.provider_timeout_s; }, 3.5},
      {"KAVRI_WEB_NORMAL_RERANK_CAP", "50", [](const auto& w) { return double(w.rerank_cap_for("normal")); }, 50},
      {"KAVRI_WEB_ULTRA_RERANK_CAP", "70", [](const auto& w) { return double(w.rerank_cap_for("ultra")); }, 70},
  };
  for (const Case& c : cases) {
    ScopedEnv local;
    local.set(c.var, c.raw);
    EXPECT_EQ(c.get(WebSearchConfig::from_env()), c.expected) << c.var << "=" << c.raw;
  }
}

TEST_F(SectionsTest, ParallelPlansForBuiltInProviders) {
  // The built-in providers, an unknown name and an empty one all get the configured 8, so none of
  // them has a narrower limit at the default settings.
  for (const char* provider : {"searxng", "tavily", "serper", "exa", "  Exa ", "acme", ""}) {
    EXPECT_EQ(WebSearchConfig{}.max_parallel_plans_for(provider), 8) << provider;
  }
  env_.set("KAVRI_WEB_MAX_PARALLEL_PLANS", "5");
  // The result follows the configured value and is not a fixed 8.
  EXPECT_EQ(WebSearchConfig::from_env().max_parallel_plans_for("searxng"), 5);
}

TEST_F(SectionsTest, ProviderPolicyOnlyNarrowsTheFanOut) {
  using web_providers::WebProviderPolicy;
  struct Case {
    // No value and 0 are different: without a cap the configured 8 stands, while a cap of 0
    // applies and is then raised to 1.
    std::optional<std::int64_t> policy_cap;
    std::int64_t threshold;
    std::int64_t results_per_plan;
    std::int64_t expected;
  };
  // The cap applies when the threshold is 0 or the results per plan exceed it; the result is then
  // the smaller of cap and configured 8, but at least 1. With cap 2 and threshold 20, 21 results
  // give 2 and 20 results give 8. A cap of 16 leaves 8.
  const Case cases[] = {
      {std::nullopt, 0, 30, 8},  // no cap of the provider's own
      {2, 20, 30, 2},
      {2, 20, 20, 8},  // not strictly above the threshold
      {2, 20, 21, 2},
      {2, 0, 1, 2},  // threshold 0: always
      {2, 0, 30, 2},
      {0, 0, 30, 1},  // never below 1
      {-3, 0, 30, 1},
      {16, 0, 30, 8},  // never wider than configured
  };
  for (const Case& c : cases) {
    // Left at its default of 8 parallel plans, which is the upper bound in the table.
    WebSearchConfig w;
    w.max_results_per_plan = c.results_per_plan;
    WebProviderPolicy policy;
    policy.max_parallel_plans = c.policy_cap;
    policy.parallel_cap_above_results = c.threshold;
    EXPECT_EQ(detail::parallel_plans_under_policy(w, policy), c.expected)
        << c.policy_cap.value_or(-99) << " above " << c.threshold << " with " << c.results_per_plan;
  }
}

// ---- WatchConfig ------------------------------------------------------------------

TEST_F(SectionsTest, WatchDefaultsAndVariables) {
  const WatchConfig d = WatchConfig::from_env();
  EXPECT_EQ(d, WatchConfig{});
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.debounce_s, 2.0);
  EXPECT_EQ(d.max_wait_s, 30.0);
  EXPECT_EQ(d.poll_interval_s, 3600.0);
  EXPECT_TRUE(d.nightly_full_enabled);
  EXPECT_EQ(d.nightly_full_hour, 3);
  EXPECT_EQ(d.nightly_full_minute, 0);

  struct Case {
    std::string var;
    std::string raw;
    std::function<std::int64_t(const WatchConfig&)> get;
    std::int64_t expected;
    // Just whether a warning appears; the wording of range messages is checked with the search and
    // web variables.
    bool warns;
  };
  auto hour = [](const WatchConfig& w) { return w.nightly_full_hour; };
  auto minute = [](const WatchConfig& w) { return w.nightly_full_minute; };
  auto enabled = [](const WatchConfig& w) { return std::int64_t(w.nightly_full_enabled); };
  // Hours run from 0 to 23 and minutes from 0 to 59. The rejected minute "60" yields 0, which is
  // also a legal minute, so the warning is what shows it was refused. Hour "0" must be taken as
  // midnight and not as missing.
  const Case cases[] = {
      {"KAVRI_WATCH_NIGHTLY_FULL_HOUR", "24", hour, 3, true},
      {"KAVRI_WATCH_NIGHTLY_FULL_HOUR", "0", hour, 0, false},
      {"KAVRI_WATCH_NIGHTLY_FULL_HOUR", "23", hour, 23, false},
      {"KAVRI_WATCH_NIGHTLY_FULL_MINUTE", "60", minute, 0, true},
      {"KAVRI_WATCH_NIGHTLY_FULL_MINUTE", "59", minute, 59, false},
      {"KAVRI_WATCH_NIGHTLY_FULL_ENABLED", "off", enabled, 0, false},
      {"KAVRI_WATCH_NIGHTLY_FULL_ENABLED", "on", enabled, 1, false},
  };
  for (const Case& c : cases) {
    ScopedEnv local;
    local.set(c.var, c.raw);
    rt::log::CaptureSink sink;
    EXPECT_EQ(c.get(WatchConfig::from_env()), c.expected) << c.var << "=" << c.raw;
    EXPECT_EQ(warnings(sink).size(), c.warns ? 1u : 0u) << c.var << "=" << c.raw;
  }
}

// ---- Modes and presets ------------------------------------------------------------

TEST_F(SectionsTest, ValidateMode) {
  EXPECT_EQ(validate_mode("fast"), "fast");
  EXPECT_EQ(validate_mode("ultra"), "ultra");
  // The order matters too, since the error message below lists the modes in the same sequence.
  EXPECT_THAT(VALID_MODES(), ElementsAre("fast", "normal", "ultra"));
  // "noindex" is refused here although a preset of that name exists, so validating a mode and
  // finding its preset accept different names.
  for (const char* bad : {"noindex", "FAST", "Normal", "", " fast"}) {
    try {
      (void)validate_mode(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const rt::ValueError& e) {
      EXPECT_EQ(e.what(), "Invalid mode '" + std::string(bad) + "'. Must be one of: fast, normal, ultra");
    }
  }
}

TEST_F(SectionsTest, NormalizeDefaultRecallMode) {
  struct Case {
    std::optional<std::string> raw;
    std::string expected;
    std::string warning;  // empty: none
  };
  // Blanks are trimmed and letter case is ignored, and a blank value counts as unset, without a
  // warning. A rejected value is quoted as it was given, so "deep " keeps its trailing blank in
  // the message.
  const Case cases[] = {
      {std::nullopt, "normal", ""},
      {"", "normal", ""},
      {"   ", "normal", ""},
      {" ULTRA ", "ultra", ""},
      {"Fast", "fast", ""},
      {"normal", "normal", ""},
      {"noindex", "normal", "Ignoring invalid KAVRI_DEFAULT_RECALL_MODE='noindex', using normal"},
      {"deep ", "normal", "Ignoring invalid KAVRI_DEFAULT_RECALL_MODE='deep ', using normal"},
      {"it's", "normal", "Ignoring invalid KAVRI_DEFAULT_RECALL_MODE=\"it's\", using normal"},
  };
  for (const Case& c : cases) {
    rt::log::CaptureSink sink;
    // The view points into the string held by the table row, which outlives the call. An absent
    // value stays absent and is not turned into an empty view.
    const std::optional<std::string_view> raw =
        c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt;
    EXPECT_EQ(normalize_default_recall_mode(raw), c.expected) << c.raw.value_or("<none>");
    if (c.warning.empty()) {
      // Looks at the records of any level, not just warnings, so accepted values must leave the
      // log empty.
      EXPECT_THAT(sink.records(), IsEmpty()) << c.raw.value_or("<none>");
    } else {
      EXPECT_THAT(warnings(sink), ElementsAre("kavri.config: " + c.warning));
    }
  }
}

TEST_F(SectionsTest, ResolveDefaultRecallModeFromTheLayers) {
  fs::create_directories(dir_ / "proj" / ".kavri");
  // The unnamed stream closes at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(dir_ / "proj" / ".kavri" / ".env") << "KAVRI_DEFAULT_RECALL_MODE=Fast\n";
  std::ofstream(dir_ / "home" / ".kavrirc" / ".env") << "KAVRI_DEFAULT_RECALL_MODE=ultra\n";
  // Project and user file disagree, and the project's "Fast" wins, in lower case.
  EXPECT_EQ(resolve_default_recall_mode(dir_ / "proj"), "fast");
  EXPECT_EQ(resolve_default_recall_mode(), "ultra");  // no root: shell and user file
  env_.set("KAVRI_DEFAULT_RECALL_MODE", " Normal ");
  // The shell stands above both files, and its value is trimmed and lower-cased in the same way.
  EXPECT_EQ(resolve_default_recall_mode(dir_ / "proj"), "normal");
  env_.set("KAVRI_DEFAULT_RECALL_MODE", "turbo");
  rt::log::CaptureSink sink;
  // An invalid shell value does not give way to the next layer: the project file still says
  // "Fast", yet the result is the built-in "normal".
  EXPECT_EQ(resolve_default_recall_mode(dir_ / "proj"), "normal");
  EXPECT_THAT(warnings(sink),
              ElementsAre("kavri.config: Ignoring invalid KAVRI_DEFAULT_RECALL_MODE='turbo', using normal"));
}

TEST_F(SectionsTest, ResolveDefaultRecallModeWithSettingsReadsNothing) {
  // This project cannot be built into settings: a retired variable is refused.
  fs::create_directories(dir_ / "proj" / ".kavri");
  std::ofstream(dir_ / "proj" / ".kavri" / ".env") << "KAVRI_NOINDEX_LLM_FINAL_SORT_TIMEOUT_S=5\n";
  env_.set("KAVRI_DEFAULT_RECALL_MODE", "fast");
  // The valid shell value does not help, because the project's file is read and refused before a
  // mode can be returned.
  EXPECT_THROW(resolve_default_recall_mode(dir_ / "proj"), errors::ConfigurationError);

  Settings settings;
  settings.default_recall_mode = " ULTRA";
  // The same root no longer throws, and the shell's "fast" is not used: with settings given, the
  // mode comes from them alone. It is still normalized, so " ULTRA" becomes "ultra".
  EXPECT_EQ(resolve_default_recall_mode(dir_ / "proj", &settings), "ultra");
  EXPECT_EQ(resolve_default_recall_mode(std::nullopt, &settings), "ultra");
}

TEST_F(SectionsTest, PresetTableEntries) {
  const PresetFields normal = {{"llm_kw_weight", 0.12},
                               {"english_weight", 0.08},
                               {"hyde_kw_weight", 0.13},
                               {"phrase_weight", 0.1},
                               {"rerank", true}};
  EXPECT_EQ(get_mode_preset("normal"), (ModePreset{{"search", normal}}));
  // "noindex" is a second name for the same values as "normal".
  EXPECT_EQ(get_mode_preset("noindex"), get_mode_preset("normal"));
  // The fast preset has no hyde_kw_weight entry. That differs from an entry of 0.0: applying it
  // leaves the field as it was.
  EXPECT_EQ(get_mode_preset("fast"),
            (ModePreset{{"search",
                         {{"llm_kw_weight", 0.0}, {"english_weight", 0.0}, {"phrase_weight", 0.15}, {"rerank", true}}}}));
  EXPECT_EQ(get_mode_preset("ultra"), (ModePreset{{"search",
                                                   {{"llm_kw_weight", 0.1},
                                                    {"english_weight", 0.1},
                                                    {"hyde_kw_weight", 0.12},
                                                    {"phrase_weight", 0.1},
                                                    {"rerank", true}}}}));
  // The table's own entry, not a copy.
  EXPECT_EQ(&get_mode_preset("ultra"), &get_mode_preset("ultra"));
}

TEST_F(SectionsTest, EveryPresetAppliesCleanly) {
  for (const char* mode : {"noindex", "fast", "normal", "ultra"}) {
    Config c;
    EXPECT_NO_THROW(apply_mode_preset(c, mode)) << mode;
    // The mode is stored under the name that was asked for, so "noindex" does not turn into
    // "normal" although their presets are equal.
    EXPECT_EQ(c.general.mode, mode);
  }
}

TEST_F(SectionsTest, ApplyFastKeepsHydeWeight) {
  Config c;
  // Both values differ from what the presets hold, so it is visible which one survives and which
  // is overwritten.
  c.search.hyde_kw_weight = 0.77;
  c.search.rerank = false;
  Config& same = apply_mode_preset(c, "fast");
  // The function changes the record in place and returns a reference to it.
  EXPECT_EQ(&same, &c);
  EXPECT_EQ(c.general.mode, "fast");
  EXPECT_EQ(c.search.llm_kw_weight, 0.0);
  EXPECT_EQ(c.search.english_weight, 0.0);
  EXPECT_EQ(c.search.phrase_weight, 0.15);
  EXPECT_TRUE(c.search.rerank);
  EXPECT_EQ(c.search.hyde_kw_weight, 0.77);

  Config d;
  apply_mode_preset(d, "normal");
  apply_mode_preset(d, "fast");
  // The result depends on what was applied before. Coming from normal, the weight stays at 0.13,
  // while a new record put straight into fast keeps its default of 0.0.
  EXPECT_EQ(d.search.hyde_kw_weight, 0.13);
  EXPECT_EQ(d.search.english_weight, 0.0);
}

TEST_F(SectionsTest, ApplyTouchesOnlyModeAndPresetFields) {
  Config c = load_config(dir_);
  // Naming a field here does not protect it from the preset, and the set itself must come out
  // unchanged.
  c.search.cli_explicit = {"llm_kw_weight", "top_k"};
  c.search.llm_kw_weight = 0.9;
  // Copied after the edits above, so the final comparison of whole records catches any field the
  // preset should not have touched.
  Config expected = c;
  apply_mode_preset(c, "ultra");
  expected.general.mode = "ultra";
  expected.search.llm_kw_weight = 0.1;  // overwritten even though named in cli_explicit
  expected.search.english_weight = 0.1;
  expected.search.hyde_kw_weight = 0.12;
  expected.search.phrase_weight = 0.1;
  expected.search.rerank = true;
  EXPECT_EQ(c, expected);
}

TEST_F(SectionsTest, UnknownPresetFailsAndLeavesTheRecordUnchanged) {
  Config c;
  // Starts from ultra and not from defaults, so a failed call that reset the record would be
  // noticed as well.
  apply_mode_preset(c, "ultra");
  const Config before = c;
  for (const char* bad : {"x", "Fast", "", "deep"}) {
    // This list includes 'noindex' and is written like a Python list, unlike the message of
    // validate_mode.
    const std::string expected =
        "Unknown mode: '" + std::string(bad) + "'. Must be one of ['noindex', 'fast', 'normal', 'ultra']";
    try {
      // The name has to be checked before the mode or any field is written, or the comparison at
      // the end would fail.
      apply_mode_preset(c, bad);
      ADD_FAILURE() << "applied " << bad;
    } catch (const rt::ValueError& e) {
      EXPECT_EQ(e.what(), expected);
    }
    // Looking a preset up and applying one report an unknown name with the same text.
    try {
      (void)get_mode_preset(bad);
      ADD_FAILURE() << "found " << bad;
    } catch (const rt::ValueError& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
  // Compared once after all the bad names, so a change left behind by any of the calls shows up.
  EXPECT_EQ(c, before);
}

TEST_F(SectionsTest, UnknownPresetMessageQuotesLikeRepr) {
  try {
    (void)get_mode_preset("it's");
    ADD_FAILURE();
  } catch (const rt::ValueError& e) {
    // what() returns a C string, so the text has to be compared with STREQ; EQ with a literal
    // would compare addresses.
    EXPECT_STREQ(e.what(), "Unknown mode: \"it's\". Must be one of ['noindex', 'fast', 'normal', 'ultra']");
  }
}

}  // namespace
}  // namespace kavri::config
