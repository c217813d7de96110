// The settings schema the configuration editors show, and the check that vets a
// proposed configuration write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "kavri/config/local_model_policy.h"
#include "kavri/config/settings.h"
#include "kavri/core/errors.h"
#include "config/process_env_guard.h"

namespace kavri::config {
namespace {

using errors::ConfigurationError;

// Returns a reference into the caller's schema, which must outlive it. An unknown name gives a
// static placeholder, so a missing field ends in a failed comparison instead of a dangling
// reference.
const SettingsSchemaEntry& entry(const std::vector<SettingsSchemaEntry>& schema, std::string_view name) {
  for (const auto& e : schema) {
    if (e.name == name) return e;
  }
  static const SettingsSchemaEntry none{"<missing>", "", "", "", "", false, ""};
  return none;
}

// Checks order, defaults, sensitivity marks and hidden fields of the schema while the environment
// holds a different value for one of them.
TEST(SettingsSchema, VisibleFieldsInDeclarationOrderWithCodeDefaults) {
  test_support::ProcessEnvGuard env;
  // The schema shows code defaults, never what the environment holds.
  ::setenv("KAVRI_RERANK_CAP", "7", 1);
  const auto schema = get_settings_schema();
  // Only the visible part of the 65 settings fields appears, so a new visible field changes this
  // count and may shift the index used below.
  ASSERT_EQ(schema.size(), 47u);
  EXPECT_EQ(schema.front().name, "api_key");
  EXPECT_EQ(schema.back().name, "rerank_cap");
  EXPECT_EQ(schema[45].name, "embed_dim");
  EXPECT_EQ(entry(schema, "fast_sparse_expansion"),
            (SettingsSchemaEntry{"fast_sparse_expansion", "KAVRI_FAST_SPARSE_EXPANSION", "bool", "False", "Sparse",
                                 false, "Enable corpus-grounded fast query expansion"}));
  // Still 100 although the environment says 7. Defaults are rendered as text whatever the field
  // type, which is why numbers are compared with strings here.
  EXPECT_EQ(entry(schema, "rerank_cap").default_value, "100");
  EXPECT_EQ(entry(schema, "embed_dim").type, "int");
  EXPECT_EQ(entry(schema, "embed_dim").default_value, "1024");
  EXPECT_EQ(entry(schema, "llm_api_format").default_value, "auto");
  EXPECT_EQ(entry(schema, "api_key").default_value, "");
  EXPECT_TRUE(entry(schema, "api_key").sensitive);
  EXPECT_EQ(entry(schema, "embed_model").default_value,
            local_model_policy::DEFAULT_LOCAL_MODEL_POLICY().embed_model);
  EXPECT_EQ(entry(schema, "decision_api_key").group, "Decision Judge");
  EXPECT_EQ(entry(schema, "ask_llm_api_key").desc,
            "Optional API key for ask endpoint; falls back to LLM API key, then global API key");
  // Web search keys of fixed vendor endpoints are not marked; the extension's is.
  for (const char* name : {"tavily_api_key", "serper_api_key", "searxng_api_key"}) {
    EXPECT_FALSE(entry(schema, name).sensitive) << name;
  }
  EXPECT_TRUE(entry(schema, "exa_api_key").sensitive);
  EXPECT_TRUE(entry(schema, "web_search_api_key").sensitive);
  // Hidden fields are left out altogether rather than listed with a flag, so the lookup falls
  // through to the placeholder.
  for (const char* hidden : {"vlm_api_key", "nlp_backend", "default_recall_mode", "rerank_batch_size"}) {
    EXPECT_EQ(entry(schema, hidden).name, "<missing>") << hidden;
  }
  // Every entry has real metadata: a group in use and a description.
  const std::set<std::string> groups = {"API",         "Embedding", "Sparse",         "LLM",        "Ask LLM",
                                        "Rerank",      "OCR",       "Decision Judge", "Web Search", "Internal Search"};
  for (const auto& e : schema) {
    EXPECT_TRUE(groups.contains(e.group)) << e.name;
    EXPECT_FALSE(e.desc.empty()) << e.name;
    // The variable name shown must be the one the settings loader derives from the field name, or
    // an editor would write a variable that nothing reads.
    EXPECT_EQ(e.env_name, Settings::variable_of(e.name));
  }
}

// Turns the validator's outcome into text that a table can hold: the message on refusal, empty on
// acceptance. An exception of another type is not caught and fails the test.
std::string candidate_error(const EnvChanges& values) {
  try {
    Settings::validate_candidate_env(values);
  } catch (const ConfigurationError& e) {
    return e.what();
  }
  return "";
}

TEST(SettingsSchema, CandidateWritesAreVettedAgainstCodeDefaults) {
  test_support::ProcessEnvGuard env;
  // A malformed value already live elsewhere never blocks a write of another variable.
  ::setenv("KAVRI_EMBED_DIM", "wide", 1);
  struct Case {
    EnvChanges values;
    std::string error;  // "" when the write may be stored
  };
  // nullopt stands for removing a variable, which leaves its default and so passes. "maybe" passes
  // because unrecognised boolean text counts as false instead of being an error. Names that belong
  // to no setting are ignored, even with odd values. Only coercion and bound failures refuse a
  // write: "abc" is no integer, while "0" parses but breaks the positive bound.
  const std::vector<Case> cases = {
      {{{"KAVRI_RERANK_CAP", "abc"}}, "KAVRI_RERANK_CAP must be an integer, got 'abc'"},
      {{{"KAVRI_RERANK_CAP", std::nullopt}}, ""},
      {{{"KAVRI_RERANK_BATCH_SIZE", "0"}}, "rerank_batch_size must be positive"},
      {{{"KAVRI_RERANK_BATCH_SIZE", "1"}}, ""},
      {{{"KAVRI_MEM_ASSISTANT_ROLE_WEIGHT", "0.3"}},
       "mem_assistant_role_weight must be one of 0.15, 0.25, 0.5, 1.0"},
      {{{"KAVRI_MEM_ASSISTANT_ROLE_WEIGHT", "0.25"}}, ""},
      {{{"KAVRI_MEM_LLM_MIN_INTERVAL_S", "nan"}}, "mem_llm_min_interval_s must be finite and between 0 and 60"},
      {{{"KAVRI_FAST_SPARSE_EXPANSION", "maybe"}}, ""},
      {{{"HF_TOKEN", "hf_x"}, {"NOT_A_SETTING", "12abc"}}, ""},
      {{}, ""},
      {{{"KAVRI_EMBED_DIM", std::nullopt}, {"KAVRI_RERANK_CAP", std::nullopt}}, ""},
      {{{"KAVRI_LLM_URL", "http://127.0.0.1:1/v1"}}, ""},
      // A later change of the same variable is the one that counts.
      {{{"KAVRI_RERANK_CAP", "abc"}, {"KAVRI_RERANK_CAP", "5"}}, ""},
  };
  for (const auto& c : cases) {
    // The label is the first variable's name only, and the empty list needs its own text because
    // front() on an empty vector is undefined.
    EXPECT_EQ(candidate_error(c.values), c.error) << (c.values.empty() ? "<empty>" : c.values.front().first);
  }
}

}  // namespace
}  // namespace kavri::config
