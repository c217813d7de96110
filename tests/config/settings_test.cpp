/*
 * Checks how settings are built from environment text and how they behave afterwards. Text from a
 * map, or from the shell, project and user layers, is coerced field by field, then normalised and
 * bound-checked, and failures surface as ConfigurationError with exact messages. The OPENAI_*
 * fallback, its log record and the validated copy are covered on the same path. Separate readers
 * for single process variables follow; they replace bad values with a default and a warning
 * instead of throwing. The last tests set fields on a record directly, which skips validation, and
 * query its derived answers.
 */
#include "kavri/config/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "kavri/config/layers.h"
#include "kavri/core/errors.h"
#include "kavri/config/local_model_policy.h"
#include "kavri/rt/log.h"
#include "config/config_dir_fixture.h"

namespace kavri::config {
namespace {

namespace fs = std::filesystem;
using errors::ConfigurationError;
using local_model_policy::DEFAULT_LOCAL_MODEL_POLICY;


// Adds the two file locations the layer tests write to: the project file under a root below dir_,
// and the user file in the user configuration directory.
class SettingsTest : public test_support::ConfigDirTest {
 protected:
  fs::path project_env() const { return dir_ / "proj" / ".kavri" / ".env"; }
  fs::path user_env() const { return user_dir_ / ".env"; }

  // The message of the ConfigurationError that building from `env` raises.
  static std::string build_error(const EnvMap& env) {
    // Other exception types pass through and fail the test, so a match also proves that the
    // failure was reported as a configuration error.
    try {
      Settings::from_resolved(env);
    } catch (const ConfigurationError& e) {
      return e.what();
    }
    // Differs from every expected message, so a build that wrongly succeeds fails the comparison
    // visibly.
    return "<no error>";
  }

};

// Reads a field by its table entry. The entry holds one of several pointer-to-member types;
// visiting picks the right one, and the result is wrapped in the matching FieldValue alternative,
// so later comparisons check the type as well as the value.
FieldValue read_field(const Settings& s, const FieldInfo& f) {
  return std::visit([&](auto member) -> FieldValue { return s.*member; }, f.member);
}

// Pins the whole field table: order, type, default and both flags. Order matters beyond display,
// because coercion errors are reported in it.
TEST_F(SettingsTest, DefaultRecordMatchesTheFieldTable) {
  const auto& policy = DEFAULT_LOCAL_MODEL_POLICY();
  constexpr bool V = true, S = true, N = false;
  struct Row {
    const char* name;
    FieldType type;
    FieldValue value;
    bool visible;
    bool sensitive;
  };
  using I = std::int64_t;
  const std::string e;
  // Values must have the exact variant alternative, hence std::string("auto") and I{0} rather than
  // a bare literal: variants holding different alternatives compare unequal even when the values
  // look the same.
  const Row rows[] = {
      {"api_key", FieldType::Str, e, V, S},
      {"embedding_url", FieldType::Str, e, V, N},
      {"embed_model", FieldType::Str, policy.embed_model, V, N},
      {"embedding_api_key", FieldType::Str, e, V, S},
      {"embed_query_prefix", FieldType::Str, e, V, N},
      {"embed_doc_prefix", FieldType::Str, e, V, N},
      {"sparse_url", FieldType::Str, e, V, N},
      {"sparse_model", FieldType::Str, e, V, N},
      {"sparse_api_key", FieldType::Str, e, V, S},
      {"sparse_tokenizer_path", FieldType::Str, e, V, N},
      {"fast_sparse_expansion", FieldType::Bool, false, V, N},
      {"llm_url", FieldType::Str, e, V, N},
      {"llm_model", FieldType::Str, e, V, N},
      {"llm_context_window_tokens", FieldType::Int, I{0}, V, N},
      {"llm_api_key", FieldType::Str, e, V, S},
      {"llm_api_format", FieldType::Str, std::string("auto"), V, N},
      {"llm_extra_body", FieldType::Str, e, V, N},
      {"qmd_model_name", FieldType::Str, e, N, N},
      {"ask_llm_url", FieldType::Str, e, V, N},
      {"ask_llm_model", FieldType::Str, e, V, N},
      {"ask_llm_context_window_tokens", FieldType::Int, I{0}, V, N},
      {"ask_llm_api_key", FieldType::Str, e, V, S},
      {"ask_llm_extra_body", FieldType::Str, e, V, N},
      {"mem_authored_lane", FieldType::Bool, false, N, N},
      {"mem_change_lane", FieldType::Bool, true, N, N},
      {"mem_extract_reasoning", FieldType::Str, e, N, N},
      {"mem_assistant_role_weight", FieldType::Float, 1.0, N, N},
      {"mem_llm_min_interval_s", FieldType::Float, 0.0, N, N},
      {"mem_decision_judge", FieldType::Bool, false, N, N},
      {"rerank_url", FieldType::Str, e, V, N},
      {"rerank_model", FieldType::Str, policy.rerank_model, V, N},
      {"final_rerank_model", FieldType::Str, e, V, N},
      {"rerank_api_key", FieldType::Str, e, V, S},
      {"rerank_api_format", FieldType::Str, std::string("omlx"), V, N},
      {"rerank_instruction", FieldType::Str, e, V, N},
      {"rerank_task", FieldType::Str, e, V, N},
      {"rerank_batch_size", FieldType::Int, I{100}, N, N},
      {"ocr_url", FieldType::Str, e, V, N},
      {"ocr_api_key", FieldType::Str, e, V, S},
      {"ocr_model", FieldType::Str, policy.ocr_model, V, N},
      {"decision_url", FieldType::Str, e, V, N},
      {"decision_api_key", FieldType::Str, e, V, S},
      {"decision_model", FieldType::Str, e, V, N},
      {"vlm_url", FieldType::Str, e, N, N},
      {"vlm_model", FieldType::Str, e, N, N},
      {"vlm_api_key", FieldType::Str, e, N, N},
      {"vlm_emoji_model", FieldType::Str, e, N, N},
      {"image_augmentation_mode", FieldType::Str, std::string("full"), N, N},
      {"searxng_url", FieldType::Str, e, V, N},
      {"searxng_api_key", FieldType::Str, e, V, N},
      {"searxng_engines", FieldType::Str, e, V, N},
      {"web_search_provider", FieldType::Str, e, V, N},
      {"tavily_api_key", FieldType::Str, e, V, N},
      {"serper_api_key", FieldType::Str, e, V, N},
      {"exa_api_key", FieldType::Str, e, V, S},
      {"web_search_url", FieldType::Str, e, V, N},
      {"web_search_api_key", FieldType::Str, e, V, S},
      {"default_recall_mode", FieldType::Str, std::string("normal"), N, N},
      {"bm25_index_backend", FieldType::Str, std::string("none"), N, N},
      {"bm25_index_path", FieldType::Str, e, N, N},
      {"isearch_default_source", FieldType::Str, e, V, N},
      {"nlp_backend", FieldType::Str, std::string("rjieba"), N, N},
      {"system_prompt_extra", FieldType::Str, e, N, N},
      {"embed_dim", FieldType::Int, I{1024}, V, N},
      {"rerank_cap", FieldType::Int, I{100}, V, N},
  };
  const auto fields = Settings::fields();
  ASSERT_EQ(fields.size(), 65u);
  // Must be a fatal check, since the loop below indexes rows with the size of the field table.
  ASSERT_EQ(std::size(rows), fields.size());
  const Settings defaults;
  int visible = 0, sensitive = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Row& r = rows[i];
    const FieldInfo& f = fields[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(f.name, r.name);
    EXPECT_EQ(f.type, r.type);
    EXPECT_EQ(read_field(defaults, f), r.value);
    EXPECT_EQ(f.visible, r.visible);
    EXPECT_EQ(f.sensitive, r.sensitive);
    // Compares addresses, not contents: the lookup has to return the entry of the shared table
    // itself. If two fields had the same name, one of the two rows would fail here.
    EXPECT_EQ(Settings::find_field(r.name), &f);
    visible += f.visible;
    sensitive += f.sensitive;
  }
  // The same 47 that the editor schema lists, so the visible flag is what decides whether a field
  // is shown there.
  EXPECT_EQ(visible, 47);
  // Not every key field is marked: vlm_api_key, searxng_api_key, tavily_api_key and serper_api_key
  // are left out of the ten.
  EXPECT_EQ(sensitive, 10);
  // These are class-level members, reachable from code but not settable through a variable.
  EXPECT_EQ(Settings::find_field("USER_CONFIG_DIR"), nullptr);
  EXPECT_EQ(Settings::find_field("CREDENTIAL_ROUTES"), nullptr);
  // A record built from an empty environment is the default record.
  EXPECT_EQ(Settings::from_resolved({}), defaults);
  EXPECT_EQ(field_type_name(FieldType::Float), "float");
}

// Covers the name mapping, the set of recognised variables, the table pairing each endpoint with
// its key, and the constants beside the record.
TEST_F(SettingsTest, VariablesAndClassLevelMembers) {
  EXPECT_EQ(Settings::variable_of("api_key"), "KAVRI_API_KEY");
  EXPECT_EQ(Settings::variable_of("llm_extra_body"), "KAVRI_LLM_EXTRA_BODY");
  EXPECT_EQ(Settings::variable_of("bm25_index_path"), "KAVRI_BM25_INDEX_PATH");
  const auto& names = Settings::environment_names();
  EXPECT_EQ(names.size(), 65u);
  // Together with the size check this makes the set exactly the field variables: 65 names, with
  // each of the 65 fields accounted for.
  for (const auto& f : Settings::fields()) EXPECT_TRUE(names.contains(Settings::variable_of(f.name))) << f.name;
  EXPECT_TRUE(names.contains("KAVRI_QMD_MODEL_NAME"));
  EXPECT_TRUE(names.contains("KAVRI_MEM_LLM_MIN_INTERVAL_S"));
  // The KAVRI_ prefix alone does not make a name recognised; a field must stand behind it.
  EXPECT_FALSE(names.contains("KAVRI_LLM_FINAL_SORT_URL"));
  EXPECT_FALSE(names.contains("OPENAI_API_KEY"));
  EXPECT_FALSE(names.contains("KAVRI_NOINDEX_LLM_FINAL_SORT_URL"));

  struct Route {
    std::string_view capability, url, key;
    bool inherits;
  };
  // Two url entries, ask_llm_effective_url and vlm_effective_url, name computed values rather than
  // stored fields. That is why the loop below looks up only the key in the field table and
  // compares the url as plain text.
  const Route expected[] = {
      {"embedding", "embedding_url", "embedding_api_key", false},
      {"sparse", "sparse_url", "sparse_api_key", false},
      {"rerank", "rerank_url", "rerank_api_key", false},
      {"llm", "llm_url", "llm_api_key", false},
      {"ask_llm", "ask_llm_effective_url", "ask_llm_api_key", true},
      {"ocr", "ocr_url", "ocr_api_key", true},
      {"decision", "decision_url", "decision_api_key", false},
      {"vlm", "vlm_effective_url", "vlm_api_key", true},
  };
  const auto routes = Settings::CREDENTIAL_ROUTES();
  // Fatal, because the loop indexes the expected array with the size of the real one.
  ASSERT_EQ(routes.size(), std::size(expected));
  for (std::size_t i = 0; i < routes.size(); ++i) {
    EXPECT_EQ(routes[i].capability, expected[i].capability);
    EXPECT_EQ(routes[i].url_attribute, expected[i].url);
    EXPECT_EQ(routes[i].key_field, expected[i].key);
    EXPECT_EQ(routes[i].inherits_shared_llm_key, expected[i].inherits);
    // Every key field is a field of the record.
    EXPECT_NE(Settings::find_field(routes[i].key_field), nullptr);
  }

  EXPECT_EQ(Settings::USER_CONFIG_DIR(), user_dir_);
  EXPECT_EQ(DEFAULT_RECALL_MODE, "normal");
  EXPECT_EQ(LLM_FINAL_SORT_URL_ENV, "KAVRI_LLM_FINAL_SORT_URL");
  EXPECT_EQ(LLM_FINAL_SORT_API_KEY_ENV, "KAVRI_LLM_FINAL_SORT_API_KEY");
}

// Lists the text each field type accepts and the value it yields.
TEST_F(SettingsTest, CoercionTable) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    FieldType type;
    std::string raw;
    FieldValue expected;
  };
  using I = std::int64_t;
  // Numbers are trimmed and may carry single underscores between digits, also in an exponent:
  // "1e1_0" is 1e10. Leading zeros stay decimal, so "007" is 7. Floats too large become infinity
  // and those too small become 0, while integers must fit 64 bits. For booleans only "1", "true"
  // and "yes", trimmed and in any case, are true; "on" is false here. Strings keep their spaces.
  const Case cases[] = {
      {FieldType::Int, " 12 ", I{12}},
      {FieldType::Int, "\t-5\n", I{-5}},
      {FieldType::Int, "+3", I{3}},
      {FieldType::Int, "007", I{7}},
      {FieldType::Int, "1_000", I{1000}},
      {FieldType::Int, "0_0_1", I{1}},
      {FieldType::Int, "-0", I{0}},
      {FieldType::Int, "9223372036854775807", std::numeric_limits<I>::max()},
      {FieldType::Int, "-9223372036854775808", std::numeric_limits<I>::min()},
      {FieldType::Float, "1.5", 1.5},
      {FieldType::Float, " -2.5e3 ", -2500.0},
      {FieldType::Float, "1_000.5", 1000.5},
      {FieldType::Float, ".5", 0.5},
      {FieldType::Float, "5.", 5.0},
      {FieldType::Float, "1E+02", 100.0},
      {FieldType::Float, "1e1_0", 1e10},
      {FieldType::Float, "007", 7.0},
      {FieldType::Float, "inf", inf},
      {FieldType::Float, "-Infinity", -inf},
      {FieldType::Float, "+INF", inf},
      {FieldType::Float, "1e400", inf},
      {FieldType::Float, "-1e400", -inf},
      {FieldType::Float, "1e-400", 0.0},
      {FieldType::Bool, "1", true},
      {FieldType::Bool, " TRUE ", true},
      {FieldType::Bool, "Yes", true},
      {FieldType::Bool, "on", false},
      {FieldType::Bool, "", false},
      {FieldType::Bool, "0", false},
      {FieldType::Bool, "2", false},
      {FieldType::Str, "  spaced  ", std::string("  spaced  ")},
      {FieldType::Str, "", std::string()},
  };
  for (const Case& c : cases) {
    // The field name is the same for all types because the type argument drives the conversion.
    EXPECT_EQ(coerce_env_setting("embed_dim", c.type, c.raw), c.expected)
        << field_type_name(c.type) << " '" << c.raw << "'";
  }
  // NaN never equals itself, so these inputs cannot sit in the table above and are tested with
  // isnan.
  for (const char* word : {"nan", "NaN", "-nan"}) {
    const auto v = coerce_env_setting("embed_dim", FieldType::Float, word);
    EXPECT_TRUE(std::isnan(std::get<double>(v))) << word;
  }
}

// The message carries the variable name, not the field name, followed by the raw text in quotes.
TEST_F(SettingsTest, MalformedNumbersNameTheVariableAndQuoteTheText) {
  struct Case {
    FieldType type;
    std::string raw;
    std::string message;
  };
  const std::string int_msg = "KAVRI_RERANK_BATCH_SIZE must be an integer, got ";
  const std::string num_msg = "KAVRI_RERANK_BATCH_SIZE must be a number, got ";
  // The text is quoted as typed, with two adjustments: a value containing an apostrophe gets
  // double quotes, and a tab is shown as an escape. Hexadecimal is refused for both types, and an
  // exponent is refused for integers even when the result would be whole. An integer beyond 64
  // bits gets the same message as text that is no number. Underscores need a digit on both sides,
  // so "1_", "_1" and "1_.5" fail.
  const Case cases[] = {
      {FieldType::Int, "1.5", int_msg + "'1.5'"},
      {FieldType::Int, "", int_msg + "''"},
      {FieldType::Int, "x", int_msg + "'x'"},
      {FieldType::Int, "1__0", int_msg + "'1__0'"},
      {FieldType::Int, "_1", int_msg + "'_1'"},
      {FieldType::Int, "1_", int_msg + "'1_'"},
      {FieldType::Int, "0x10", int_msg + "'0x10'"},
      {FieldType::Int, "1e3", int_msg + "'1e3'"},
      {FieldType::Int, "- 1", int_msg + "'- 1'"},
      {FieldType::Int, "99999999999999999999", int_msg + "'99999999999999999999'"},
      {FieldType::Int, "it's", int_msg + "\"it's\""},
      {FieldType::Int, "a\tb", int_msg + "'a\\tb'"},
      {FieldType::Float, "", num_msg + "''"},
      {FieldType::Float, "abc", num_msg + "'abc'"},
      {FieldType::Float, "1..2", num_msg + "'1..2'"},
      {FieldType::Float, "e5", num_msg + "'e5'"},
      {FieldType::Float, "1e", num_msg + "'1e'"},
      {FieldType::Float, ".", num_msg + "'.'"},
      {FieldType::Float, "1_.5", num_msg + "'1_.5'"},
      {FieldType::Float, "1,5", num_msg + "'1,5'"},
      {FieldType::Float, "0x1p3", num_msg + "'0x1p3'"},
      {FieldType::Float, "infinite", num_msg + "'infinite'"},
  };
  for (const Case& c : cases) {
    try {
      coerce_env_setting("rerank_batch_size", c.type, c.raw);
      // Not fatal, so the remaining cases still run after one is wrongly accepted.
      ADD_FAILURE() << "no error for '" << c.raw << "'";
    } catch (const ConfigurationError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Building takes two passes: all fields are coerced in table order first, and the bounds are
// tested only once every value has parsed. With several bad values this decides which single error
// the user sees.
TEST_F(SettingsTest, BuildReportsTheEarliestCoercionFailureBeforeAnyBoundCheck) {
  // llm_context_window_tokens comes before rerank_batch_size and embed_dim.
  EXPECT_EQ(build_error({{"KAVRI_EMBED_DIM", "x"},
                         {"KAVRI_LLM_CONTEXT_WINDOW_TOKENS", "y"},
                         {"KAVRI_RERANK_BATCH_SIZE", "z"}}),
            "KAVRI_LLM_CONTEXT_WINDOW_TOKENS must be an integer, got 'y'");
  // Coercion of a later field fails before the bounds of an earlier one are tested.
  EXPECT_EQ(build_error({{"KAVRI_RERANK_BATCH_SIZE", "0"}, {"KAVRI_EMBED_DIM", "x"}}),
            "KAVRI_EMBED_DIM must be an integer, got 'x'");
  // The bound checks run in their fixed order.
  EXPECT_EQ(build_error({{"KAVRI_MEM_ASSISTANT_ROLE_WEIGHT", "0.3"},
                         {"KAVRI_MEM_LLM_MIN_INTERVAL_S", "nan"},
                         {"KAVRI_RERANK_BATCH_SIZE", "0"}}),
            "rerank_batch_size must be positive");
  // With the batch size valid, the interval is reported ahead of the weight although the weight
  // comes earlier in the field table, so bound order is independent of field order.
  EXPECT_EQ(build_error({{"KAVRI_MEM_ASSISTANT_ROLE_WEIGHT", "0.3"}, {"KAVRI_MEM_LLM_MIN_INTERVAL_S", "nan"}}),
            "mem_llm_min_interval_s must be finite and between 0 and 60");
}

// Probes both sides of each limit. Unlike coercion errors, these messages start with the field
// name.
TEST_F(SettingsTest, BoundsAfterConstruction) {
  const std::string batch = "rerank_batch_size must be positive";
  const std::string interval = "mem_llm_min_interval_s must be finite and between 0 and 60";
  const std::string weight = "mem_assistant_role_weight must be one of 0.15, 0.25, 0.5, 1.0";
  struct Case {
    const char* var;
    const char* raw;
    std::string error;  // empty: accepted
  };
  // Both ends of the interval are allowed, and "-0.0" passes because it equals zero. NaN is
  // refused although it parses as a float. The weight is matched by value and not by spelling, so
  // "0.250" and ".5" are as good as "0.25" and "0.5".
  const Case cases[] = {
      {"KAVRI_RERANK_BATCH_SIZE", "0", batch},
      {"KAVRI_RERANK_BATCH_SIZE", "-3", batch},
      {"KAVRI_RERANK_BATCH_SIZE", "1", ""},
      {"KAVRI_MEM_LLM_MIN_INTERVAL_S", "0", ""},
      {"KAVRI_MEM_LLM_MIN_INTERVAL_S", "-0.0", ""},
      {"KAVRI_MEM_LLM_MIN_INTERVAL_S", "60", ""},
      {"KAVRI_MEM_LLM_MIN_INTERVAL_S", "60.000001", interval},
      {"KAVRI_MEM_LLM_MIN_INTERVAL_S", "-0.1", interval},
      {"KAVRI_MEM_LLM_MIN_INTERVAL_S", "nan", interval},
      {"KAVRI_MEM_LLM_MIN_INTERVAL_S", "inf", interval},
      {"KAVRI_MEM_LLM_MIN_INTERVAL_S", "-inf", interval},
      {"KAVRI_MEM_ASSISTANT_ROLE_WEIGHT", "0.250", ""},
      {"KAVRI_MEM_ASSISTANT_ROLE_WEIGHT", "1", ""},
      {"KAVRI_MEM_ASSISTANT_ROLE_WEIGHT", "0.15", ""},
      {"KAVRI_MEM_ASSISTANT_ROLE_WEIGHT", ".5", ""},
      {"KAVRI_MEM_ASSISTANT_ROLE_WEIGHT", "0.3", weight},
      {"KAVRI_MEM_ASSISTANT_ROLE_WEIGHT", "0", weight},
      {"KAVRI_MEM_ASSISTANT_ROLE_WEIGHT", "nan", weight},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.raw);
    if (c.error.empty()) {
      // Each case sets just one variable, so the defaults of all other fields must themselves pass
      // the bounds.
      EXPECT_NO_THROW(Settings::from_resolved({{c.var, c.raw}}));
    } else {
      EXPECT_EQ(build_error({{c.var, c.raw}}), c.error);
    }
  }
  EXPECT_EQ(Settings::from_resolved({{"KAVRI_MEM_ASSISTANT_ROLE_WEIGHT", "0.250"}}).mem_assistant_role_weight, 0.25);
  EXPECT_EQ(Settings::from_resolved({{"KAVRI_MEM_LLM_MIN_INTERVAL_S", "60"}}).mem_llm_min_interval_s, 60.0);
}

TEST_F(SettingsTest, NormalisationOfEmbeddingUrlAndApiFormat) {
  const std::pair<std::string, std::string> urls[] = {
      {"http://h/v1/embeddings", "http://h/v1"},
      {"http://h/v1/embeddings///", "http://h/v1"},
      {"http://h/v1/", "http://h/v1/"},
      {"http://h/v1//", "http://h/v1//"},
      {"http://h/v1/embeddingsx", "http://h/v1/embeddingsx"},
      {"/embeddings", ""},
      {"", ""},
  };
  for (const auto& [raw, stored] : urls) {
    EXPECT_EQ(Settings::from_resolved({{"KAVRI_EMBEDDING_URL", raw}}).embedding_url, stored) << raw;
  }
  // Trimmed and lower-cased, then matched against responses, chat and auto. Anything else, empty
  // text included, silently becomes auto instead of raising an error.
  const std::pair<std::string, std::string> formats[] = {
      {" Responses ", "responses"}, {"CHAT", "chat"}, {"auto", "auto"}, {"", "auto"},
      {"completions", "auto"},      {"openai", "auto"},
  };
  for (const auto& [raw, stored] : formats) {
    EXPECT_EQ(Settings::from_resolved({{"KAVRI_LLM_API_FORMAT", raw}}).llm_api_format, stored) << raw;
    // The free function must agree with what the build stores, so callers can normalise a value
    // without building a record.
    EXPECT_EQ(normalize_llm_api_format(raw), stored);
  }
}

// The edit runs on a copy, which then goes through the same normalisation and bound checks as a
// fresh build. Setting fields on a record directly skips both, so this is the way to change one
// and keep its rules.
TEST_F(SettingsTest, CopyWithValidatesAndNormalisesAgain) {
  const Settings base;
  const Settings copy = base.copy_with([](Settings& s) {
    s.embedding_url = "http://h/embeddings/";
    s.llm_api_format = " CHAT";
  });
  EXPECT_EQ(copy.embedding_url, "http://h");
  EXPECT_EQ(copy.llm_api_format, "chat");
  // The original stays as it was.
  EXPECT_EQ(base.embedding_url, "");
  try {
    base.copy_with([](Settings& s) { s.rerank_batch_size = 0; });
    ADD_FAILURE() << "no error";
  } catch (const ConfigurationError& e) {
    EXPECT_STREQ(e.what(), "rerank_batch_size must be positive");
  }
  // A value assigned from code can be NaN without passing through coercion, so the bound check has
  // to catch it here too.
  EXPECT_THROW(base.copy_with([](Settings& s) { s.mem_llm_min_interval_s = NAN; }), ConfigurationError);
}

// Presence, not content, decides whether a variable replaces the default; unknown names in the map
// are ignored.
TEST_F(SettingsTest, ValuesOfPresentVariablesAreTakenAsTyped) {
  const Settings s = Settings::from_resolved({
      {"KAVRI_MEM_CHANGE_LANE", ""},
      {"KAVRI_MEM_AUTHORED_LANE", " TRUE "},
      {"KAVRI_MEM_DECISION_JUDGE", "on"},
      {"KAVRI_RERANK_TASK", "  keep me  "},
      {"KAVRI_EMBED_DIM", " 768 "},
      {"KAVRI_RERANK_CAP", "-1"},  // only rerank_batch_size is bounded
      {"KAVRI_EMBED_MODEL", ""},   // present with the empty text replaces the default
      {"KAVRI_NO_SUCH_FIELD", "x"},
      {"PATH", "/bin"},
  });
  // The default is true. The empty text is present, so it is coerced, and empty is false.
  EXPECT_FALSE(s.mem_change_lane);
  EXPECT_TRUE(s.mem_authored_lane);
  EXPECT_FALSE(s.mem_decision_judge);
  EXPECT_EQ(s.rerank_task, "  keep me  ");
  EXPECT_EQ(s.embed_dim, 768);
  EXPECT_EQ(s.rerank_cap, -1);
  EXPECT_EQ(s.embed_model, "");
  // The contrast to embed_model above: this variable is absent, so the default from the model
  // policy stays.
  EXPECT_EQ(s.rerank_model, DEFAULT_LOCAL_MODEL_POLICY().rerank_model);
}

// Any of the three KAVRI_LLM_ variables for url, key or model, even an empty one, switches the
// fallback off as a whole. Values from the two sources are never mixed.
TEST_F(SettingsTest, OpenAiFallbackFillsTheLlmTripleOnlyWhenNoneIsConfigured) {
  struct Case {
    const char* label;
    EnvMap env;
    bool fallback;
    std::string url, key, model;
  };
  const std::string base = "https://api.openai.com/v1";
  const Case cases[] = {
      {"trimmed key, defaults", {{"OPENAI_API_KEY", "  sk-1  "}}, true, base, "sk-1", "gpt-5.4-nano"},
      {"blank base url, own model",
       {{"OPENAI_API_KEY", "sk"}, {"OPENAI_BASE_URL", "   "}, {"OPENAI_MODEL", " m1 "}},
       true,
       base,
       "sk",
       "m1"},
      {"own base url", {{"OPENAI_API_KEY", "sk"}, {"OPENAI_BASE_URL", " http://gw/v1 "}}, true, "http://gw/v1",
       "sk", "gpt-5.4-nano"},
      {"empty KAVRI_LLM_URL switches it off", {{"KAVRI_LLM_URL", ""}, {"OPENAI_API_KEY", "sk"}}, false, "", "", ""},
      {"only KAVRI_LLM_MODEL",
       {{"KAVRI_LLM_MODEL", "local"}, {"OPENAI_API_KEY", "sk"}, {"OPENAI_MODEL", "gpt-x"}},
       false,
       "",
       "",
       "local"},
      {"only KAVRI_LLM_API_KEY", {{"KAVRI_LLM_API_KEY", "k"}, {"OPENAI_API_KEY", "sk"}}, false, "", "k", ""},
      {"whitespace key", {{"OPENAI_API_KEY", " \t "}, {"OPENAI_MODEL", "m"}}, false, "", "", ""},
      {"no key", {{"OPENAI_BASE_URL", "http://gw"}, {"OPENAI_MODEL", "m"}}, false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Settings s = Settings::from_resolved(c.env);
    EXPECT_EQ(s.llm_from_openai_fallback(), c.fallback);
    EXPECT_EQ(s.llm_url, c.url);
    EXPECT_EQ(s.llm_api_key, c.key);
    EXPECT_EQ(s.llm_model, c.model);
  }
  // A record built directly carries no mark.
  EXPECT_FALSE(Settings().llm_from_openai_fallback());
}

// Logging belongs to from_env alone; from_resolved applies the same fallback silently.
TEST_F(SettingsTest, FromEnvLogsTheFallbackOnceAndFromResolvedLogsNothing) {
  const auto previous = rt::log::level();
  // The notice is logged at INFO, so the threshold must let that level through for the capture to
  // see it.
  rt::log::set_level(rt::log::Level::INFO);
  const EnvMap env = {{"OPENAI_API_KEY", " secret-key "}, {"OPENAI_MODEL", "m2"}};
  // Declared outside the block so the records outlive the sink and can be checked after capturing
  // has ended.
  std::vector<rt::log::Record> records;
  {
    rt::log::CaptureSink capture;
    Settings::from_resolved(env);
    EXPECT_TRUE(capture.records().empty());
    // Passing a snapshot without a root keeps files and process variables out, so the one record
    // can only come from this map.
    const Settings s = Settings::from_env(std::nullopt, &env);
    EXPECT_TRUE(s.llm_from_openai_fallback());
    records = capture.records();
  }
  // Restored before the fatal assertion below, which would otherwise leave the test early with the
  // level still changed.
  rt::log::set_level(previous);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, rt::log::Level::INFO);
  EXPECT_EQ(records[0].name, "kavri.config");
  EXPECT_EQ(records[0].message,
            "LLM zero-config fallback: using OPENAI_* env (url=https://api.openai.com/v1, model=m2). Set "
            "KAVRI_LLM_URL to override, or unset OPENAI_API_KEY to disable.");
  // The url and model may appear in the log, but the key must not.
  EXPECT_EQ(records[0].message.find("secret-key"), std::string::npos);
}

// A given snapshot replaces layer resolution entirely, even when a root is passed along with it.
TEST_F(SettingsTest, SnapshotIsTakenAsIsWithoutReadingFiles) {
  // Files that would fail the build if they were read.
  write(project_env(), "KAVRI_RERANK_BATCH_SIZE=x\nKAVRI_NOINDEX_LLM_FINAL_SORT_URL=http://old\n");
  write(user_env(), "KAVRI_EMBED_DIM=bad\n");
  ::setenv("KAVRI_RERANK_CAP", "bad", 1);
  const EnvMap snapshot = {{"KAVRI_RERANK_URL", "http://r"}, {"KAVRI_NOINDEX_LLM_FINAL_SORT_URL", "http://old"}};
  const Settings s = Settings::from_env(dir_ / "proj", &snapshot);
  EXPECT_EQ(s.rerank_url, "http://r");
  EXPECT_EQ(s.rerank_batch_size, 100);
  EXPECT_EQ(s.embed_dim, 1024);
  // The default, not an error: the malformed process value was never looked at.
  EXPECT_EQ(s.rerank_cap, 100);
}

// The order of precedence is shell, project file, user file, then code default. Each variable is
// resolved on its own, so one record can mix values from all of them.
TEST_F(SettingsTest, FromEnvResolvesTheLayersOfARoot) {
  write(project_env(), "KAVRI_RERANK_MODEL=from-project\nKAVRI_RERANK_URL=\nexport KAVRI_EMBED_DIM=512\n");
  write(user_env(),
        "KAVRI_RERANK_MODEL=from-user\nKAVRI_RERANK_URL=http://user-rerank\nKAVRI_OCR_URL=http://user-ocr\n"
        "KAVRI_EMBED_DIM=256\nKAVRI_RERANK_CAP=40\n");
  ::setenv("KAVRI_RERANK_CAP", "7", 1);
  const Settings s = Settings::from_env(dir_ / "proj");
  EXPECT_EQ(s.rerank_model, "from-project");
  EXPECT_EQ(s.rerank_url, "");  // an empty project value beats the user file
  EXPECT_EQ(s.ocr_url, "http://user-ocr");
  // The project line starts with "export", which the file reader accepts: 512 wins over the user
  // file's 256.
  EXPECT_EQ(s.embed_dim, 512);
  EXPECT_EQ(s.rerank_cap, 7);  // the shell beats both files

  // Without a root the project file is not read.
  const Settings no_root = Settings::from_env();
  EXPECT_EQ(no_root.rerank_model, "from-user");
  EXPECT_EQ(no_root.embed_dim, 256);

  // Building never changes the process environment.
  EXPECT_EQ(std::getenv("KAVRI_RERANK_MODEL"), nullptr);
}

// The winning layer is chosen before coercion. The bad project value is therefore an error, and
// the valid 5 in the user file is not used as a substitute.
TEST_F(SettingsTest, MalformedIntegerInTheProjectFileIsAConfigurationError) {
  write(project_env(), "KAVRI_RERANK_BATCH_SIZE=x\n");
  write(user_env(), "KAVRI_RERANK_BATCH_SIZE=5\n");
  try {
    Settings::from_env(dir_ / "proj");
    ADD_FAILURE() << "no error";
  } catch (const ConfigurationError& e) {
    EXPECT_STREQ(e.what(), "KAVRI_RERANK_BATCH_SIZE must be an integer, got 'x'");
    EXPECT_STREQ(e.type_name(), "ConfigurationError");
  }
}

TEST_F(SettingsTest, FallbackFromTheUserFileIsLoggedByFromEnv) {
  // The OPENAI_* names are honoured in the user file as well, not only in the shell.
  write(user_env(), "OPENAI_API_KEY=sk-user\nOPENAI_BASE_URL=http://user-gw/v1\n");
  const auto previous = rt::log::level();
  rt::log::set_level(rt::log::Level::INFO);
  std::vector<rt::log::Record> records;
  // Declared before the capture block because it is inspected after the sink is gone.
  Settings s;
  {
    rt::log::CaptureSink capture;
    s = Settings::from_env(dir_ / "proj");
    records = capture.records();
  }
  // Put back ahead of the fatal size check below, so a failure there cannot leave the level
  // changed for later tests.
  rt::log::set_level(previous);
  EXPECT_TRUE(s.llm_from_openai_fallback());
  EXPECT_EQ(s.llm_url, "http://user-gw/v1");
  EXPECT_EQ(s.llm_api_key, "sk-user");
  ASSERT_EQ(records.size(), 1u);
  // No model was given, so the notice names the default one together with the user's own gateway.
  EXPECT_NE(records[0].message.find("url=http://user-gw/v1, model=gpt-5.4-nano"), std::string::npos);
}

// The process-level switch readers.
class EnvReaderTest : public SettingsTest {
 protected:
  // The messages of the warnings logged while `fn` runs.
  template <class F>
  static std::vector<std::string> warnings_of(F&& fn) {
    rt::log::CaptureSink capture;
    fn();
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
      // Nothing but warnings from the configuration logger may appear, so a stray record of
      // another level fails the calling test as well.
      EXPECT_EQ(r.level, rt::log::Level::WARNING);
      EXPECT_EQ(r.name, "kavri.config");
      out.push_back(r.message);
    }
    return out;
  }
};

// An absent variable gives the default silently; one that is present but unusable gives the
// default plus exactly one warning naming the reason.
TEST_F(EnvReaderTest, EnvIntReplacesBadValuesByTheDefaultWithOneWarning) {
  using Strings = std::vector<std::string>;
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::int64_t> minimum, maximum;
    std::int64_t expected;
    Strings warnings;
  };
  // Bounds are inclusive: " 1_0 " is 10 and passes a maximum of 10. Empty text counts as invalid,
  // not as absent. An integer too large for 64 bits is still reported by its sign when that bound
  // exists, so twenty nines are "above maximum 100", while without bounds the same text is merely
  // invalid.
  const Case cases[] = {
      {std::nullopt, 1, std::nullopt, 5, {}},
      {"1", 1, std::nullopt, 1, {}},
      {" 1_0 ", 1, 10, 10, {}},
      {"0", 1, std::nullopt, 5, {"Ignoring KAVRI_T='0' below minimum 1, using 5"}},
      {"11", 1, 10, 5, {"Ignoring KAVRI_T='11' above maximum 10, using 5"}},
      {"word", 1, std::nullopt, 5, {"Ignoring invalid KAVRI_T='word', using 5"}},
      {"", std::nullopt, std::nullopt, 5, {"Ignoring invalid KAVRI_T='', using 5"}},
      {"2.0", std::nullopt, std::nullopt, 5, {"Ignoring invalid KAVRI_T='2.0', using 5"}},
      {"-7", std::nullopt, std::nullopt, -7, {}},
      {"99999999999999999999", 1, 100, 5, {"Ignoring KAVRI_T='99999999999999999999' above maximum 100, using 5"}},
      {"-99999999999999999999", 1, 100, 5, {"Ignoring KAVRI_T='-99999999999999999999' below minimum 1, using 5"}},
      {"99999999999999999999", std::nullopt, std::nullopt, 5,
       {"Ignoring invalid KAVRI_T='99999999999999999999', using 5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<absent>"));
    if (c.raw) {
      ::setenv("KAVRI_T", c.raw->c_str(), 1);
    } else {
      ::unsetenv("KAVRI_T");
    }
    // No case expects 0, so a reader that never assigned its result would be noticed.
    std::int64_t got = 0;
    EXPECT_EQ(warnings_of([&] { got = env_int("KAVRI_T", 5, c.minimum, c.maximum); }), c.warnings);
    EXPECT_EQ(got, c.expected);
  }
}

// NaN compares false with any bound and would slip through a plain range test, so finiteness has
// to be decided first.
TEST_F(EnvReaderTest, EnvFloatRefusesNonFiniteValuesBeforeTheBounds) {
  using Strings = std::vector<std::string>;
  struct Case {
    std::optional<std::string> raw;
    std::optional<double> minimum, maximum;
    double expected;
    Strings warnings;
  };
  // "-Infinity" is reported as invalid and not as below the minimum, and "1e999", which overflows
  // to infinity, is treated the same way. Warnings quote the raw text as typed but print bounds
  // and default with three decimals, so 1.5 appears as 1.500.
  const Case cases[] = {
      {std::nullopt, 1.0, 2.0, 1.5, {}},
      {"2", 1.0, 2.0, 2.0, {}},
      {" 1_0.25 ", std::nullopt, std::nullopt, 10.25, {}},
      {"nan", 1.0, 2.0, 1.5, {"Ignoring invalid KAVRI_T='nan', using 1.500"}},
      {"inf", std::nullopt, std::nullopt, 1.5, {"Ignoring invalid KAVRI_T='inf', using 1.500"}},
      {"-Infinity", 1.0, std::nullopt, 1.5, {"Ignoring invalid KAVRI_T='-Infinity', using 1.500"}},
      {"1e999", std::nullopt, 2.0, 1.5, {"Ignoring invalid KAVRI_T='1e999', using 1.500"}},
      {"x", std::nullopt, std::nullopt, 1.5, {"Ignoring invalid KAVRI_T='x', using 1.500"}},
      {"0.5", 1.0, 2.0, 1.5, {"Ignoring KAVRI_T='0.5' below minimum 1.000, using 1.500"}},
      {"2.0001", 1.0, 2.0, 1.5, {"Ignoring KAVRI_T='2.0001' above maximum 2.000, using 1.500"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<absent>"));
    if (c.raw) {
      ::setenv("KAVRI_T", c.raw->c_str(), 1);
    } else {
      ::unsetenv("KAVRI_T");
    }
    double got = 0;
    EXPECT_EQ(warnings_of([&] { got = env_float("KAVRI_T", 1.5, c.minimum, c.maximum); }), c.warnings);
    EXPECT_EQ(got, c.expected);
  }
}

// More lenient than the boolean coercion of settings fields: "on" is true here but false there.
TEST_F(EnvReaderTest, EnvBoolTakesOnAndNeverWarns) {
  struct Case {
    std::optional<std::string> raw;
    bool default_value;
    bool expected;
  };
  // The default applies only when the variable is absent. Empty or unrecognised text such as
  // "enabled" is false even if the default is true.
  const Case cases[] = {
      {std::nullopt, true, true}, {std::nullopt, false, false}, {"on", false, true},   {" Yes ", false, true},
      {"TRUE", false, true},      {"1", false, true},           {"", true, false},     {"off", true, false},
      {"0", true, false},         {"enabled", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<absent>"));
    if (c.raw) {
      ::setenv("KAVRI_T", c.raw->c_str(), 1);
    } else {
      ::unsetenv("KAVRI_T");
    }
    // Starts as the opposite of the expected value, so the check cannot pass unless the reader
    // assigned it.
    bool got = !c.expected;
    EXPECT_TRUE(warnings_of([&] { got = env_bool("KAVRI_T", c.default_value); }).empty());
    EXPECT_EQ(got, c.expected);
  }
}

// The single-variable readers do not resolve layers; a value in the user file reaches them only
// after load_user_env has put it into the process environment.
TEST_F(EnvReaderTest, ReadersSeeTheProcessEnvironmentNotTheFiles) {
  write(user_env(), "KAVRI_T=9\n");
  // The file already holds 9, yet the default comes back because nothing has loaded it.
  EXPECT_EQ(env_int("KAVRI_T", 3), 3);
  Settings::load_user_env();
  EXPECT_EQ(env_int("KAVRI_T", 3), 9);
}

}  // namespace
}  // namespace kavri::config

namespace kavri::config {
namespace {

// Fields are assigned directly, so no normalisation runs and the probes have to cope with blanks
// and padding themselves.
TEST(SettingsProbesTest, CapabilitiesAndEffectiveModels) {
  Settings s;
  s.llm_url = "   ";
  s.llm_model = " m ";
  // A url of spaces only counts as not configured.
  EXPECT_FALSE(s.has_llm());
  EXPECT_EQ(s.vlm_effective_url(), "");
  EXPECT_EQ(s.vlm_effective_model(), "m");
  // With neither the emoji model nor the vlm model set, the answer falls through to the llm model,
  // trimmed: " m " gives "m".
  EXPECT_EQ(s.vlm_emoji_effective_model(), "m");
  s.vlm_emoji_model = " e ";
  EXPECT_EQ(s.vlm_emoji_effective_model(), "e");
  s.llm_url = "http://gpu:8000/v1";
  EXPECT_TRUE(s.has_llm());
  // Inheriting the url and model of the shared route gives effective values but does not make this
  // capability count as configured.
  EXPECT_FALSE(s.has_vlm());
  EXPECT_EQ(s.vlm_effective_url(), "http://gpu:8000/v1");

  s.decision_url = "http://d";
  // The url alone is not enough; the judge needs a model as well.
  EXPECT_FALSE(s.has_decision_judge());
  s.decision_model = "j";
  EXPECT_TRUE(s.has_decision_judge());

  s.rerank_model = " r ";
  s.final_rerank_model = "  ";
  // A blank final model falls back to rerank_model exactly as stored, spaces included, while a
  // final model of its own is returned trimmed.
  EXPECT_EQ(s.effective_final_rerank_model(), " r ");
  s.final_rerank_model = " f ";
  EXPECT_EQ(s.effective_final_rerank_model(), "f");

  s.qmd_model_name = "qmd";
  EXPECT_FALSE(s.has_qmd());  // the shared route is remote
  // The model name was already set, so only the host changes the answer: the probe turns true once
  // llm_url points at this machine, whatever the port, path or letter case.
  for (const char* url : {"http://localhost:1/v1", "http://127.0.0.1/v1", "http://[::1]:8080/v1", "http://LOCALHOST"}) {
    s.llm_url = url;
    EXPECT_TRUE(s.has_qmd()) << url;
  }
  s.qmd_model_name = "  ";
  EXPECT_FALSE(s.has_qmd());
}

// The name is trimmed and compared without regard to case, then must match a known backend in
// full: "LTP " is recognised, but "jieba" is not accepted for "rjieba".
TEST(SettingsProbesTest, SegmentationBackendIsRecognisedOrAbsent) {
  Settings s;
  EXPECT_TRUE(s.has_nlp());  // the default backend
  for (const char* name : {"LTP ", " rjieba"}) {
    s.nlp_backend = name;
    EXPECT_TRUE(s.has_nlp()) << name;
  }
  for (const char* name : {"tlp", "disabled", "", "jieba"}) {
    s.nlp_backend = name;
    EXPECT_FALSE(s.has_nlp()) << name;
  }
}

TEST(SettingsProbesTest, LoopbackEndpointIsExactlyThreeHostNames) {
  EXPECT_TRUE(detail::is_loopback_endpoint("http://[::1]:8080/x"));
  EXPECT_FALSE(detail::is_loopback_endpoint("http://127.0.0.2/"));
  EXPECT_FALSE(detail::is_loopback_endpoint("not a url"));
  EXPECT_FALSE(detail::is_loopback_endpoint(""));
}

}  // namespace
}  // namespace kavri::config
