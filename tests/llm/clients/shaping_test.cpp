/*
 * Checks what is added to a chat request for each model family: the retrieval contract name, the
 * extra body, the messages and the sampling values. The extra body depends on the model name, the
 * URL, a declared gateway dialect, the retrieval flag and the effort options, and its cases run
 * through the local build helper. Dialect state outlives a single call, so tests that depend on it
 * use the Shaping fixture, which resets it before and after each of them.
 */
#include <gtest/gtest.h>

#include "policy_fixture.h"
#include "kavri/rt/log.h"

namespace kavri::clients {
namespace {

using testing::declare_dialects;

// The two URLs show the effect of the endpoint: in retrieval, mystery-model gets
// chat_template_kwargs at LOCAL but not at STRICT.
const std::string LOCAL = "http://127.0.0.1:8000/v1";
const std::string STRICT = "https://api.openai.com/v1";

// GoogleTest constructs the members before SetUp and destroys them after TearDown, so both resets
// run while the two environment variables are in place.
class Shaping : public ::testing::Test {
 protected:
  void SetUp() override { detail::reset_dialect_state_for_testing(); }
  void TearDown() override { detail::reset_dialect_state_for_testing(); }
  // Nothing declared, caches off: no learned dialect comes from a store.
  testing::ScopedEnv no_declarations_{std::string(GATEWAY_DIALECTS_ENV), ""};
  testing::ScopedEnv no_cache_{"KAVRI_NO_CACHE", "1"};
};

// Fills ExtraBodyOptions so that a case fits on one line. The raw argument is the user's extra
// body as JSON text. The defaults stand for a call with no explicit effort where the automatic
// effort is allowed. A result of nullopt means that nothing is added to the request.
std::optional<Json> build(const std::string& raw, const std::string& model, const std::string& url, bool retrieval,
                          std::optional<std::string> effort = std::nullopt, bool auto_effort = true) {
  ExtraBodyOptions options;
  options.url = url;
  options.retrieval = retrieval;
  options.reasoning_effort = std::move(effort);
  options.auto_reasoning_effort = auto_effort;
  return detail::build_llm_extra_body(raw, model, options);
}

// Returns an optional so that a comparison with build checks both presence and content.
std::optional<Json> js(const char* text) { return Json::parse(text); }

TEST_F(Shaping, RetrievalContracts) {
  const std::string gw = "http://contract-gw.example/v1";
  {
    // The braces limit the declaration to these checks; the LOCAL ones below run without it.
    auto declared = declare_dialects(gw + "=vendor");
    EXPECT_EQ(retrieval_llm_provider_contract("claude-haiku-5.1", gw), "claude-haiku-5-gateway-disabled-v4");
    EXPECT_EQ(retrieval_llm_provider_contract("gpt-6-luna", gw), "gpt-luna-gateway-output-budget-v1");
    EXPECT_EQ(retrieval_llm_provider_contract("openai/gpt-5.4-luna", gw), "gpt-luna-gateway-output-budget-v1");
    EXPECT_EQ(retrieval_llm_provider_contract("deepseek-v4-flash", gw), "deepseek-v4-public-nonthinking-v2");
    // An explicit dialect argument, even an empty one, wins over the declared one: the same model
    // and URL change from the public contract to the chat template contract.
    EXPECT_EQ(retrieval_llm_provider_contract("deepseek-v4-flash", gw, ""), "deepseek-v4-chat-template-nonthinking-v2");
  }
  EXPECT_EQ(retrieval_llm_provider_contract("claude-mythos-preview", LOCAL), "claude-required-thinking-output-budget-v1");
  // The same model has another contract without a gateway dialect, and gpt-5.4-luna, which had one
  // behind the gateway, has none here.
  EXPECT_EQ(retrieval_llm_provider_contract("gpt-6-luna", LOCAL), "gpt-6-chat-reasoning-none-v1");
  EXPECT_EQ(retrieval_llm_provider_contract("gpt-5.4-luna", LOCAL), std::nullopt);
  EXPECT_EQ(retrieval_llm_provider_contract("gpt-6-astra", LOCAL), std::nullopt);
  EXPECT_EQ(retrieval_llm_provider_contract("deepseek-v4-flash", LOCAL), "deepseek-v4-chat-template-nonthinking-v2");
  // The public address selects the public contract without any declaration, yet the explicit
  // "flag" in the next check still wins over the address. At LOCAL an unknown dialect such as
  // "other" falls back to the chat template contract.
  EXPECT_EQ(retrieval_llm_provider_contract("deepseek-v4-flash", "https://api.deepseek.com"),
            "deepseek-v4-public-nonthinking-v2");
  EXPECT_EQ(retrieval_llm_provider_contract("deepseek-v4-flash", "https://api.deepseek.com", "flag"),
            "deepseek-v4-flag-nonthinking-v2");
  EXPECT_EQ(retrieval_llm_provider_contract("deepseek-v4-flash", LOCAL, "vendor"), "deepseek-v4-public-nonthinking-v2");
  EXPECT_EQ(retrieval_llm_provider_contract("deepseek-v4-flash", LOCAL, "other"),
            "deepseek-v4-chat-template-nonthinking-v2");
  // No contract name does not mean no shaping: GenericFamilies expects switches for qwen3-8b in
  // retrieval too.
  EXPECT_EQ(retrieval_llm_provider_contract("qwen3-8b", LOCAL), std::nullopt);
  EXPECT_EQ(retrieval_llm_provider_contract("gemini-3-pro", LOCAL), std::nullopt);
}

TEST(NonThinkingSwitches, ExactlyOneDeepSeekSwitch) {
  // Each contract leaves exactly one switch in the body and removes the rival ones. Here the
  // effort, thinking_enabled and enable_thinking all go, while the unrelated foo survives next to
  // the new thinking flag.
  Json body = Json::parse(
      R"({"reasoning_effort": "low", "chat_template_kwargs": {"enable_thinking": false, "foo": 1}, "thinking_enabled": false})");
  detail::force_deepseek_v4_non_thinking(body, detail::DEEPSEEK_V4_CHAT_TEMPLATE_RETRIEVAL_CONTRACT);
  EXPECT_EQ(body, Json::parse(R"({"chat_template_kwargs": {"foo": 1, "thinking": false}})"));

  // Once its thinking key is removed, chat_template_kwargs is empty, so the whole object goes
  // instead of being sent as {}.
  body = Json::parse(R"({"thinking": {"type": "enabled"}, "chat_template_kwargs": {"thinking": true}, "top_p": 1})");
  detail::force_deepseek_v4_non_thinking(body, detail::DEEPSEEK_V4_FLAG_RETRIEVAL_CONTRACT);
  EXPECT_EQ(body, Json::parse(R"({"top_p": 1, "thinking_enabled": false})"));

  // The public switch gives the same result for an empty body and for one whose
  // chat_template_kwargs is not an object; the unusable string is dropped without an error.
  Json a = Json::object();
  Json b = Json::parse(R"({"chat_template_kwargs": "x", "thinking_level": "low"})");
  detail::force_deepseek_v4_non_thinking(a, detail::DEEPSEEK_V4_PUBLIC_RETRIEVAL_CONTRACT);
  detail::force_deepseek_v4_non_thinking(b, detail::DEEPSEEK_V4_PUBLIC_RETRIEVAL_CONTRACT);
  EXPECT_EQ(a, Json::parse(R"({"thinking": {"type": "disabled"}})"));
  EXPECT_EQ(b, a);
  // Each body must own its switch object. If both shared one, this write would show up in b as
  // well.
  a["thinking"]["type"] = "changed";
  EXPECT_EQ(b["thinking"]["type"], "disabled");

  // This helper sets enable_thinking and nothing else. A chat_template_kwargs that is not an
  // object is replaced, and in the next case an existing thinking key keeps its value of true.
  body = Json::parse(R"({"chat_template_kwargs": "x"})");
  detail::force_chat_template_thinking_off(body);
  EXPECT_EQ(body, Json::parse(R"({"chat_template_kwargs": {"enable_thinking": false}})"));
  const Json user_kwargs = Json::parse(R"({"enable_thinking": true, "foo": 1, "thinking": true})");
  body = Json{{"chat_template_kwargs", user_kwargs}};
  detail::force_chat_template_thinking_off(body);
  EXPECT_EQ(body, Json::parse(R"({"chat_template_kwargs": {"enable_thinking": false, "foo": 1, "thinking": true}})"));
  // The forced switch changes the request body alone and must not write back into the settings it
  // was built from.
  EXPECT_EQ(user_kwargs["enable_thinking"], true);
}

TEST_F(Shaping, UserExtrasParsing) {
  // The sink has to exist before the first parse to catch its warnings. Blank text and {} mean
  // that nothing is configured and stay silent, which is checked before the bad inputs add their
  // warnings.
  rt::log::CaptureSink sink;
  EXPECT_EQ(detail::parse_llm_extra_body("   "), std::nullopt);
  EXPECT_EQ(detail::parse_llm_extra_body("{}"), std::nullopt);
  EXPECT_TRUE(sink.records().empty());
  EXPECT_EQ(detail::parse_llm_extra_body("[1]"), std::nullopt);
  EXPECT_EQ(detail::parse_llm_extra_body(" \"x\""), std::nullopt);
  EXPECT_EQ(detail::parse_llm_extra_body("1.5"), std::nullopt);
  EXPECT_EQ(detail::parse_llm_extra_body("null"), std::nullopt);
  EXPECT_EQ(detail::parse_llm_extra_body(" {"), std::nullopt);
  EXPECT_EQ(detail::parse_llm_extra_body(R"({"top_k": 5})"), js(R"({"top_k": 5})"));
  std::vector<std::string> warnings;
  for (const auto& r : sink.records()) warnings.push_back(r.message);
  // Five bad inputs give five warnings in call order, and the valid object adds none. The type
  // names are the Python ones, and a syntax error quotes the raw text with its leading blank.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "llm_extra_body must be a JSON object, got list; ignoring",
                          "llm_extra_body must be a JSON object, got str; ignoring",
                          "llm_extra_body must be a JSON object, got float; ignoring",
                          "llm_extra_body must be a JSON object, got NoneType; ignoring",
                          "Invalid llm_extra_body JSON, ignoring: ' {'",
                      }));
  // Bad user configuration costs only the user's extras.
  EXPECT_EQ(build("[1]", "mystery-model", LOCAL, true),
            js(R"({"thinking_enabled": false, "chat_template_kwargs": {"enable_thinking": false}})"));
}

TEST_F(Shaping, AgentModeStripKeepsOtherUserFields) {
  // The effort is compared without case or outer blanks, so " NONE " is removed. The string
  // "false" is not the boolean and stays, and the key x keeps chat_template_kwargs in the body.
  Json body = Json::parse(
      R"({"reasoning_effort": " NONE ", "thinking_enabled": "false", "chat_template_kwargs": {"enable_thinking": false, "x": 1}})");
  detail::strip_agent_mode_thinking_off(body);
  EXPECT_EQ(body, Json::parse(R"({"thinking_enabled": "false", "chat_template_kwargs": {"x": 1}})"));
  // When enable_thinking was its only key, chat_template_kwargs goes too, and the body is left as
  // an empty object.
  body = Json::parse(R"({"thinking_enabled": false, "chat_template_kwargs": {"enable_thinking": false}})");
  detail::strip_agent_mode_thinking_off(body);
  EXPECT_EQ(body, Json::object());
}

TEST_F(Shaping, GptFamilies) {
  // In retrieval this model runs with reasoning off, and all three user fields here are dropped,
  // leaving only the effort "none".
  const char* setup = R"({"temperature": 0.2, "top_k": 5, "chat_template_kwargs": {"enable_thinking": false}})";
  EXPECT_EQ(build(setup, "openai/gpt-5.4", LOCAL, true), js(R"({"reasoning_effort": "none"})"));
  // A call outside retrieval discards the user's "none" and then fills in "high". The "medium" of
  // the next case does not turn reasoning off, so it is kept.
  EXPECT_EQ(build(R"({"reasoning_effort": "none"})", "openai/gpt-5.4", LOCAL, false),
            js(R"({"reasoning_effort": "high"})"));
  EXPECT_EQ(build(R"({"reasoning_effort": "medium"})", "openai/gpt-5.4", LOCAL, false),
            js(R"({"reasoning_effort": "medium"})"));
  // With the automatic effort off, nothing takes the place of the discarded "none", and the empty
  // body becomes nullopt.
  EXPECT_EQ(build(R"({"reasoning_effort": "none"})", "gpt-5.4", LOCAL, false, std::nullopt, false), std::nullopt);
  // An explicit effort wins over both the user's "medium" and the retrieval default "none".
  EXPECT_EQ(build(R"({"reasoning_effort": "medium"})", "gpt-5.4", LOCAL, true, "low"), js(R"({"reasoning_effort": "low"})"));
  // This model gets no effort in either mode, even when the user asks for one.
  for (bool retrieval : {true, false}) {
    EXPECT_EQ(build(R"({"reasoning_effort": "high"})", "gpt-5.5", LOCAL, retrieval), std::nullopt);
  }
  EXPECT_EQ(build("", "gpt-4o", STRICT, true), std::nullopt);
  EXPECT_EQ(build(R"({"temperature": 0.3, "top_k": 3})", "gpt-4.1", LOCAL, true), js(R"({"temperature": 0.3})"));
  {
    // Behind a declared gateway this model loses the user's effort, while the unrelated x passes
    // through.
    auto declared = declare_dialects(LOCAL + "=flag");
    EXPECT_EQ(build(R"({"reasoning_effort": "low", "x": 1})", "gpt-6-luna", LOCAL, true), js(R"({"x": 1})"));
  }
  // Models that must reason never send a disabled effort.
  EXPECT_EQ(build(R"({"temperature": 0, "logprobs": true, "responses": {}})", "gpt-6-astra", LOCAL, true, "none"),
            js(R"({"reasoning_effort": "low"})"));
  // The default is "low" in retrieval and "high" outside it, but "low" again once the automatic
  // effort is off. A user's "minimal" is raised to "low", while "medium" is kept even in
  // retrieval.
  EXPECT_EQ(build("", "gpt-6-astra", LOCAL, true), js(R"({"reasoning_effort": "low"})"));
  EXPECT_EQ(build("", "gpt-6-astra", LOCAL, false), js(R"({"reasoning_effort": "high"})"));
  EXPECT_EQ(build("", "gpt-6.1-sol", LOCAL, false, std::nullopt, false), js(R"({"reasoning_effort": "low"})"));
  EXPECT_EQ(build(R"({"reasoning_effort": "minimal"})", "gpt-6-astra", LOCAL, false),
            js(R"({"reasoning_effort": "low"})"));
  EXPECT_EQ(build(R"({"reasoning_effort": "medium"})", "gpt-6-astra", LOCAL, true), js(R"({"reasoning_effort": "medium"})"));
}

TEST_F(Shaping, ClaudeFamilies) {
  // Retrieval removes the user's thinking and the temperature, which leaves nothing to send. The
  // next case keeps the thinking and adds a high effort in output_config.
  EXPECT_EQ(build(R"({"thinking": {"type": "enabled"}, "temperature": 1})", "claude-opus-4-7", LOCAL, true),
            std::nullopt);
  EXPECT_EQ(build(R"({"thinking": {"type": "enabled"}})", "claude-opus-4.7", LOCAL, false),
            js(R"({"thinking": {"type": "enabled"}, "output_config": {"effort": "high"}})"));
  // For this model and the next, retrieval cannot switch thinking off. They keep a thinking type
  // and get the low effort to limit its cost.
  EXPECT_EQ(build("", "claude-sonnet-5.5", LOCAL, true),
            js(R"({"thinking": {"type": "between_tools"}, "output_config": {"effort": "low"}})"));
  EXPECT_EQ(build("", "claude-mythos-preview", LOCAL, true),
            js(R"({"thinking": {"type": "adaptive"}, "output_config": {"effort": "low"}})"));
  // The user's reasoning_effort moves into output_config, and top_k is dropped.
  EXPECT_EQ(build(R"({"reasoning_effort": "medium", "top_k": 4})", "claude-haiku-5", LOCAL, false),
            js(R"({"thinking": {"type": "adaptive"}, "output_config": {"effort": "medium"}})"));
  // The effort is merged into the user's output_config, so x survives in both modes. Outside
  // retrieval the user's "max" stands; in retrieval it is replaced by "low" and thinking is
  // disabled.
  EXPECT_EQ(build(R"({"output_config": {"effort": "max", "x": 1}})", "claude-opus-5", LOCAL, false),
            js(R"({"output_config": {"effort": "max", "x": 1}, "thinking": {"type": "adaptive"}})"));
  EXPECT_EQ(build(R"({"output_config": {"effort": "max", "x": 1}})", "claude-opus-5", LOCAL, true),
            js(R"({"output_config": {"effort": "low", "x": 1}, "thinking": {"type": "disabled"}})"));
  // This model gets no output_config, and a user's reasoning_effort is dropped rather than moved
  // there. Its thinking setting passes through here but is removed in retrieval.
  EXPECT_EQ(build(R"({"thinking": {"type": "enabled"}, "reasoning_effort": "low"})", "claude-3-7-sonnet", LOCAL, false),
            js(R"({"thinking": {"type": "enabled"}})"));
  EXPECT_EQ(build(R"({"thinking": {"type": "enabled"}})", "claude-3-7-sonnet", LOCAL, true), std::nullopt);
  // The declaration holds until the test ends, so cases without a dialect belong above it. The
  // gateway gets the effort a second time as reasoning_effort, and disabled thinking also as
  // thinking_enabled false.
  auto declared = declare_dialects(LOCAL + "=vendor");
  EXPECT_EQ(build("", "claude-sonnet-5.5", LOCAL, true),
            js(R"({"thinking": {"type": "between_tools"}, "output_config": {"effort": "low"}, "reasoning_effort": "low"})"));
  EXPECT_EQ(build("", "claude-haiku-5", LOCAL, true),
            js(R"({"thinking": {"type": "disabled"}, "output_config": {"effort": "low"}, "reasoning_effort": "low",)"
               R"( "thinking_enabled": false})"));
  EXPECT_EQ(build("", "claude-haiku-5", LOCAL, false),
            js(R"({"thinking": {"type": "adaptive"}, "output_config": {"effort": "high"}, "reasoning_effort": "high"})"));
}

TEST_F(Shaping, GenericFamilies) {
  // The family's defaults fill only what the user left out: top_k stays 40 here, while the third
  // case, without one, gets 20.
  EXPECT_EQ(build(R"({"top_k": 40})", "qwen3-8b", LOCAL, true),
            js(R"({"top_k": 40, "min_p": 0.0, "repetition_penalty": 1.0, "thinking_enabled": false,)"
               R"( "chat_template_kwargs": {"enable_thinking": false}})"));
  EXPECT_EQ(build(R"({"top_k": 40})", "qwen3-8b", STRICT, true),
            js(R"({"top_k": 40, "min_p": 0.0, "repetition_penalty": 1.0, "thinking_enabled": false})"));
  // Outside retrieval, switching off the automatic effort asks for no thinking, so both off
  // switches are sent here as well.
  EXPECT_EQ(build(R"({"thinking_enabled": false})", "qwen3-8b", LOCAL, false, std::nullopt, false),
            js(R"({"top_k": 20, "min_p": 0.0, "repetition_penalty": 1.0, "thinking_enabled": false,)"
               R"( "chat_template_kwargs": {"enable_thinking": false}})"));
  // DeepSeek V4: the contract's switch, alone.
  EXPECT_EQ(build(R"({"reasoning_effort": "high", "chat_template_kwargs": {"enable_thinking": false, "k": 1}})",
                  "deepseek-v4-flash", LOCAL, true),
            js(R"({"chat_template_kwargs": {"k": 1, "thinking": false}})"));
  // Without a dialect, a thinking call sends nothing for this model. With the automatic effort
  // off, it sends the same switch as retrieval.
  EXPECT_EQ(build("", "deepseek-v4-flash", LOCAL, false), std::nullopt);
  EXPECT_EQ(build("", "deepseek-v4-flash", LOCAL, false, std::nullopt, false),
            js(R"({"chat_template_kwargs": {"thinking": false}})"));
  {
    // Behind this gateway thinking is switched on explicitly and the effort defaults to "max"; a
    // user's "low" replaces that default in the next case.
    auto declared = declare_dialects(LOCAL + "=flag");
    EXPECT_EQ(build("", "deepseek-v4-flash", LOCAL, false),
              js(R"({"thinking_enabled": true, "reasoning_effort": "max"})"));
    EXPECT_EQ(build(R"({"reasoning_effort": "low"})", "deepseek-v4-pro", LOCAL, false),
              js(R"({"reasoning_effort": "low", "thinking_enabled": true})"));
  }
  {
    // An explicit effort turns thinking on even though the automatic effort is off.
    auto declared = declare_dialects(LOCAL + "=vendor");
    EXPECT_EQ(build("", "deepseek-v4-pro", LOCAL, false, "medium", false),
              js(R"({"thinking": {"type": "enabled"}, "reasoning_effort": "medium"})"));
  }
  // Gemini 3/4: the lowest level as a default, or forced in a thinking-off agent call.
  const std::string google = "https://generativelanguage.googleapis.com/v1beta/openai";
  // The user's level counts as a choice already made, so no default effort is added; top_k is
  // still dropped.
  EXPECT_EQ(build(R"({"thinking_level": "high", "top_k": 3})", "gemini-3-pro", google, true),
            js(R"({"thinking_level": "high"})"));
  EXPECT_EQ(build("", "gemini-3.8-flash", google, true), js(R"({"reasoning_effort": "low"})"));
  // Here the user's high level does not survive: it is removed and the effort is forced to
  // "minimal".
  EXPECT_EQ(build(R"({"thinking_level": "high"})", "gemini-3-pro", google, false, std::nullopt, false),
            js(R"({"reasoning_effort": "minimal"})"));
  // At another address the same model gets no default at all.
  EXPECT_EQ(build("", "gemini-3-pro", LOCAL, true), std::nullopt);
  // Anything else.
  EXPECT_EQ(build("", "mystery-model", LOCAL, true),
            js(R"({"thinking_enabled": false, "chat_template_kwargs": {"enable_thinking": false}})"));
  EXPECT_EQ(build("", "mystery-model", STRICT, true), js(R"({"thinking_enabled": false})"));
  EXPECT_EQ(build("", "mystery-model", LOCAL, false), std::nullopt);
  // Unlike the Qwen case above, a generic model has its off switches removed here, and only the
  // unrelated seed is sent.
  EXPECT_EQ(build(R"({"thinking_enabled": false, "chat_template_kwargs": {"enable_thinking": false}, "seed": 7})",
                  "mystery-model", LOCAL, false, std::nullopt, false),
            js(R"({"seed": 7})"));
}

TEST(ChatMessages, SystemUserAndLabelledImages) {
  // A blank system prompt produces no message at all. One with text is sent exactly as given,
  // outer blanks included.
  EXPECT_EQ(detail::build_chat_messages("q", std::string(" \n\t")), Json::parse(R"([{"role": "user", "content": "q"}])"));
  EXPECT_EQ(detail::build_chat_messages("q", std::string(" sys ")),
            Json::parse(R"([{"role": "system", "content": " sys "}, {"role": "user", "content": "q"}])"));
  // Each label comes directly before its image, after the prompt. An empty label still gets its
  // text part, so two images always make five parts.
  const Json with_images = detail::build_chat_messages("see", std::nullopt, {{"Figure 1", "data:a"}, {"", "data:b"}});
  EXPECT_EQ(with_images, Json::parse(R"([{"role": "user", "content": [
      {"type": "text", "text": "see"},
      {"type": "text", "text": "Figure 1"}, {"type": "image_url", "image_url": {"url": "data:a"}},
      {"type": "text", "text": ""}, {"type": "image_url", "image_url": {"url": "data:b"}}]}])"));
}

TEST(ChatSampling, FamilyRules) {
  // Each row holds the model, the overrides and the expected result. Provider prefix and case do
  // not matter. Overrides are merged over the family's defaults: for qwen3-8b the penalty joins
  // 0.7 and 0.8, and for llama-3-8b 0.5 replaces 0.0. Claude-Sonnet-5 and gpt-6-astra lose fields
  // even when the caller sets them.
  const std::tuple<const char*, std::optional<Json>, Json> cases[] = {
      {"openai/gpt-5.4-nano", Json{{"temperature", 0.3}}, Json{{"temperature", 0.3}}},
      {"openai/gpt-5.4-nano", std::nullopt, Json::object()},
      {"Anthropic/Claude-Sonnet-5", Json{{"temperature", 0.2}, {"top_k", 5}, {"presence_penalty", 0.1}},
       Json{{"presence_penalty", 0.1}}},
      {"gpt-6-astra", Json{{"temperature", 0.0}, {"logprobs", 1}, {"top_k", 40}}, Json{{"top_k", 40}}},
      {"deepseek-v4-pro", std::nullopt, Json::object()},
      {"deepseek-chat", Json{{"temperature", 0.0}}, Json{{"temperature", 0.0}}},
      {"qwen3-8b", Json{{"presence_penalty", 0.0}}, Json{{"temperature", 0.7}, {"top_p", 0.8}, {"presence_penalty", 0.0}}},
      {"llama-3-8b", std::nullopt, Json{{"temperature", 0.0}}},
      {"llama-3-8b", Json{{"seed", 1}, {"temperature", 0.5}}, Json{{"temperature", 0.5}, {"seed", 1}}},
  };
  for (const auto& [model, overrides, want] : cases) EXPECT_EQ(detail::chat_sampling_kwargs(model, overrides), want) << model;
  // The result must be a fresh copy. If it pointed at the shared preset, the 9.0 written here
  // would reach every later request.
  Json first = detail::chat_sampling_kwargs("qwen3-8b");
  first["temperature"] = 9.0;
  EXPECT_EQ(detail::chat_sampling_kwargs("qwen3-8b")["temperature"], 0.7);
  EXPECT_EQ(detail::QWEN35_NON_THINKING_GENERAL_SAMPLING()["temperature"], 0.7);
}

TEST(ChatSampling, QueryTransformSampling) {
  // A blank model name and these models get no sampling fields from either helper, deterministic
  // or exploratory.
  for (const char* model : {"", "   ", "gpt-6-astra", "openai/gpt-5.4", "claude-opus-5"}) {
    EXPECT_EQ(deterministic_query_transform_sampling_kwargs(model), Json::object()) << model;
    EXPECT_EQ(exploratory_query_transform_sampling_kwargs(model), Json::object()) << model;
  }
  // All three values are needed because they are later merged over the Qwen defaults: with
  // temperature alone, top_p would stay at 0.8.
  EXPECT_EQ(deterministic_query_transform_sampling_kwargs("Qwen/Qwen3-8B"),
            (Json{{"temperature", 0.0}, {"top_p", 1.0}, {"presence_penalty", 0.0}}));
  EXPECT_EQ(exploratory_query_transform_sampling_kwargs("qwen3.5-27b"),
            (Json{{"temperature", 0.7}, {"top_p", 0.8}, {"presence_penalty", 0.0}}));
  // Exploratory values apply to Qwen; this model gets temperature 0.0 even in the exploratory
  // form.
  EXPECT_EQ(exploratory_query_transform_sampling_kwargs("deepseek-v4-pro"), (Json{{"temperature", 0.0}}));
  // What a deterministic Qwen3 transform finally sends.
  EXPECT_EQ(detail::chat_sampling_kwargs("qwen3-8b", deterministic_query_transform_sampling_kwargs("qwen3-8b")),
            (Json{{"temperature", 0.0}, {"top_p", 1.0}, {"presence_penalty", 0.0}}));
}

}  // namespace
}  // namespace kavri::clients
