/*
 * Covers how the thinking-off switch for DeepSeek V4 models behind a gateway is chosen, corrected
 * and remembered. A dialect declared in the environment wins; otherwise a learned one is taken
 * from process memory or, when caches are on, from Redis. The escalation loop joins these parts:
 * it builds a body, sends it and, if reasoning still comes back, tries the next switch and
 * remembers the one that worked. An empty string names the chat-template switch, and it is also
 * what a lookup returns when nothing is known. Memory and one-time warnings last for the process,
 * so the fixture resets them around each test.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "cache_db_redis_fixture.h"
#include "policy_fixture.h"
#include "kavri/store/cache_db/cache_db.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"

namespace kavri::clients {
namespace {

using testing::declare_dialects;
using request_env::use_request_env;

// Compares levels for equality, not as a threshold, so a count of DEBUG messages is not inflated
// by warnings.
std::vector<std::string> messages_at(const rt::log::CaptureSink& sink, rt::log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : sink.records()) {
    if (r.level == level) out.push_back(r.message);
  }
  return out;
}

// Values of the declaration variable are memoized for the process, so each test
// uses base URLs of its own.
TEST(DeclaredDialects, ParsesEntriesAndWarnsOncePerMalformedEntry) {
  rt::log::CaptureSink sink;
  // Two entries are valid once blanks, letter case and the trailing slash are normalised, and the
  // empty one between commas is skipped silently. Five are bad: no equals sign, an unknown
  // dialect, an empty dialect, a URL with a query, and a port above 65535.
  const std::string raw =
      " HTTP://Parse.Example/api/ = Vendor ,, http://parse.example=flag, noequals, http://parse.example=chat-template,"
      " http://parse.example=, http://parse.example/q?x=1=vendor, http://parse.example:99999=flag";
  const detail::DeclaredDialects want = {{"http://parse.example/api", "vendor"}, {"http://parse.example", "flag"}};
  EXPECT_EQ(detail::parse_gateway_dialects(raw), want);
  // Parsing the same text again gives the same entries but no new warnings, hence 5 below and not
  // 10.
  EXPECT_EQ(detail::parse_gateway_dialects(raw), want);
  const auto warnings = messages_at(sink, rt::log::Level::WARNING);
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_EQ(warnings[0], "ignoring KAVRI_LLM_GATEWAY_DIALECTS entry 'noequals': expected <base-url>=vendor|flag");
  EXPECT_EQ(warnings[1],
            "ignoring KAVRI_LLM_GATEWAY_DIALECTS entry 'http://parse.example=chat-template': expected "
            "<base-url>=vendor|flag");
  EXPECT_EQ(warnings[3],
            "ignoring KAVRI_LLM_GATEWAY_DIALECTS entry 'http://parse.example/q?x=1=vendor': expected "
            "<base-url>=vendor|flag");
}

TEST(DeclaredDialects, LookupMatchesAtPathSegmentsAndFirstEntryWins) {
  {
    rt::log::CaptureSink sink;
    // A declaration lasts as long as the returned object, so each case sits in a block of its own.
    auto none = declare_dialects("");
    EXPECT_EQ(detail::gateway_dialect("http://look.example/api"), "");
    EXPECT_TRUE(sink.records().empty());
  }
  {
    auto declared = declare_dialects("http://look.example/api=vendor");
    // A trailing slash, a deeper path and the letter case of scheme and host do not prevent a
    // match.
    for (const char* url : {"http://look.example/api", "http://look.example/api/", "http://look.example/api/chat",
                            "HTTP://LOOK.Example/api/"}) {
      EXPECT_EQ(detail::gateway_dialect(url), "vendor") << url;
    }
    // "/api2" shares the leading characters of "/api" but not the whole segment, and a declaration
    // for a path does not cover its parent.
    for (const char* url : {"http://look.example/api2", "http://look.example", "", "not a url"}) {
      EXPECT_EQ(detail::gateway_dialect(url), "") << url;
    }
    // A port that is not a number raises, unlike the text without a scheme above, which just finds
    // no match.
    EXPECT_THROW(detail::gateway_dialect("http://look.example:notaport/api"), rt::ValueError);
  }
  {
    // Order decides, not length: the first entry already covers "/api", so the more exact second
    // one is never reached.
    auto declared = declare_dialects("http://first.example=flag,http://first.example/api=vendor");
    EXPECT_EQ(detail::gateway_dialect("http://first.example/api"), "flag");
  }
}

TEST(DialectKeys, SharedByModelSpellingsAndHashedCanonically) {
  // Both spellings reduce to one key: scheme and host in lower case, no trailing slash, the model
  // without its organisation prefix, outer blanks or capitals. Otherwise one route would have to
  // be learned once per spelling.
  const auto a = detail::dialect_key("HTTP://GW.example/v1/", "deepseek-ai/DeepSeek-V4-Flash");
  const auto b = detail::dialect_key("http://gw.example/v1", " deepseek-v4-flash ");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.url, "http://gw.example/v1");
  EXPECT_EQ(a.model, "deepseek-v4-flash");
  const std::string hex = detail::dialect_cache_key(a);
  EXPECT_EQ(hex.size(), 32u);
  // The hashed text is URL, zero byte, model: 20 + 1 + 17 = 38 bytes. The length must be given
  // because a string built from the bare literal would stop at the zero byte.
  EXPECT_EQ(hex, rt::digest::xxh3_128_hex(std::string("http://gw.example/v1\0deepseek-v4-flash", 38)));
}

class LearnedDialects : public ::testing::Test {
 protected:
  void SetUp() override { detail::reset_dialect_state_for_testing(); }
  void TearDown() override {
    detail::reset_dialect_state_for_testing();
    // Some tests lower the log level to DEBUG or INFO; restoring it keeps that from affecting
    // tests that run later.
    rt::log::set_level(rt::log::Level::WARNING);
  }
  // Writes raw bytes under the key the lookup computes, so tests can plant damaged records that
  // the normal writing path would not produce. It needs a request environment that names the
  // fixture's Redis server.
  static void store(const std::string& url, const std::string& model, const std::string& bytes) {
    cache_db::get_cache_db()->set_bytes(std::string(detail::LEARNED_DIALECT_TABLE),
                                        detail::dialect_cache_key(detail::dialect_key(url, model)), bytes, 600);
  }
  static std::optional<std::string> stored(const std::string& url, const std::string& model) {
    return cache_db::get_cache_db()->get_bytes(std::string(detail::LEARNED_DIALECT_TABLE),
                                               detail::dialect_cache_key(detail::dialect_key(url, model)));
  }

  kavri::testing::RedisServer redis_;
  // Blanks the declaration variable for each test, since a declaration inherited from the shell
  // would win over anything learned.
  testing::ScopedEnv no_declarations_{std::string(GATEWAY_DIALECTS_ENV), ""};
};

TEST_F(LearnedDialects, StoredRecordsAreReadOncePerKey) {
  use_request_env env({{"REDIS_URL", redis_.url()}});
  // The read failure checked below is logged at DEBUG, so the level has to be lowered before the
  // sink can capture it.
  rt::log::set_level(rt::log::Level::DEBUG);
  rt::log::CaptureSink sink;
  // One usable record and three that give no dialect: a name not accepted as learned, JSON that is
  // not an object, and bytes that are not valid UTF-8. Only the last counts as a failed read and
  // is logged; the other two are passed over silently.
  store("http://a.example", "deepseek-v4-flash", R"({"dialect": "flag", "learned_at": 1})");
  store("http://b.example", "deepseek-v4-flash", R"({"dialect": "chat-template"})");
  store("http://c.example", "deepseek-v4-flash", R"(["flag"])");
  store("http://d.example", "deepseek-v4-flash", "\xff\xfe");
  // The spelling differs from the one used for storing, but both normalise to the same key.
  EXPECT_EQ(learned_gateway_dialect("http://a.example/", "deepseek-ai/DeepSeek-V4-Flash"), "flag");
  EXPECT_EQ(learned_gateway_dialect("http://b.example", "deepseek-v4-flash"), "");
  EXPECT_EQ(learned_gateway_dialect("http://c.example", "deepseek-v4-flash"), "");
  EXPECT_TRUE(messages_at(sink, rt::log::Level::DEBUG).empty());
  EXPECT_EQ(learned_gateway_dialect("http://d.example", "deepseek-v4-flash"), "");
  const auto debug = messages_at(sink, rt::log::Level::DEBUG);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(debug[0].starts_with("gateway dialect cache read failed\nValueError: ")) << debug[0];
  // Negative answers are memoized too: a record written later is not seen.
  store("http://b.example", "deepseek-v4-flash", R"({"dialect": "vendor"})");
  EXPECT_EQ(learned_gateway_dialect("http://b.example", "deepseek-v4-flash"), "");
  EXPECT_EQ(learned_gateway_dialect("", "deepseek-v4-flash"), "");
}

TEST_F(LearnedDialects, RememberedAcrossProcessesThroughTheStore) {
  use_request_env env({{"REDIS_URL", redis_.url()}});
  // An empty dialect leaves no record in the store.
  remember_gateway_dialect("http://gw.example/v1", "deepseek-v4-flash", "");
  EXPECT_EQ(stored("http://gw.example/v1", "deepseek-v4-flash"), std::nullopt);
  remember_gateway_dialect("http://gw.example/v1", "deepseek-ai/DeepSeek-V4-Flash", "flag");
  // Written with the organisation prefix and read back without it, again through the shared key.
  const auto record = stored("http://gw.example/v1", "deepseek-v4-flash");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->starts_with(R"({"dialect": "flag", "learned_at": )")) << *record;
  EXPECT_EQ(rt::json_text::loads(*record)["learned_at"].is_number_integer(), true);
  // Memory is now empty, so the answer below can only come from Redis.
  detail::reset_dialect_state_for_testing();  // a later process
  EXPECT_EQ(learned_gateway_dialect("http://gw.example/v1", "deepseek-v4-flash"), "flag");
}

TEST_F(LearnedDialects, DisabledCachesKeepLearningInMemoryOnly) {
  {
    use_request_env env({{"REDIS_URL", redis_.url()}, {"KAVRI_NO_CACHE", "1"}});
    ASSERT_TRUE(cache_db::is_cache_globally_disabled());
    // Learning still works for this process while caches are off, but nothing may reach Redis; the
    // check after this block proves it with caches on again.
    remember_gateway_dialect("http://off.example", "deepseek-v4-pro", "vendor");
    EXPECT_EQ(learned_gateway_dialect("http://off.example", "deepseek-v4-pro"), "vendor");
    EXPECT_EQ(learned_gateway_dialect("http://off2.example", "deepseek-v4-pro"), "");
  }
  use_request_env env({{"REDIS_URL", redis_.url()}});
  EXPECT_EQ(stored("http://off.example", "deepseek-v4-pro"), std::nullopt);
  // The negative answer memoized while caches were off stays for the process.
  store("http://off2.example", "deepseek-v4-pro", R"({"dialect": "flag"})");
  EXPECT_EQ(learned_gateway_dialect("http://off2.example", "deepseek-v4-pro"), "");
}

TEST_F(LearnedDialects, DeclaredEndpointNeverConsultsTheStore) {
  use_request_env env({{"REDIS_URL", redis_.url()}});
  {
    auto declared = declare_dialects("http://decl.example=vendor");
    EXPECT_EQ(effective_gateway_dialect("http://decl.example/v1", "deepseek-v4-flash"), "vendor");
  }
  store("http://decl.example/v1", "deepseek-v4-flash", R"({"dialect": "flag"})");
  // Had the declared lookup read the store, "" would be memoized here.
  EXPECT_EQ(effective_gateway_dialect("http://decl.example/v1", "deepseek-v4-flash"), "flag");
}

TEST(SwitchRecognition, SentSwitchAndObservedReasoning) {
  // nullopt means that no DeepSeek switch was sent, which differs from "", the chat-template
  // switch. When both other forms are present, vendor wins. The flag has to be the JSON value
  // false, so 0 and "false" do not count, and neither does the enable_thinking key.
  const std::pair<const char*, std::optional<std::string>> bodies[] = {
      {R"({"thinking": {"type": "disabled"}, "thinking_enabled": false})", "vendor"},
      {R"({"thinking_enabled": false})", "flag"},
      {R"({"thinking_enabled": 0})", std::nullopt},
      {R"({"thinking_enabled": "false"})", std::nullopt},
      {R"({"chat_template_kwargs": {"enable_thinking": false}})", std::nullopt},
      {R"({"chat_template_kwargs": {"thinking": false}})", ""},
      {R"({"thinking": {"type": "enabled"}})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& [body, want] : bodies) EXPECT_EQ(detail::sent_deepseek_dialect(Json::parse(body)), want) << body;
  EXPECT_EQ(detail::sent_deepseek_dialect(std::nullopt), std::nullopt);

  LLMGenerateResult r;
  EXPECT_FALSE(detail::reasoning_observed(r));
  // The token count must be a JSON integer: true and 5.0 are both refused, while 5 is accepted.
  r.usage = Json::parse(R"({"completion_tokens_details": {"reasoning_tokens": true}})");
  EXPECT_FALSE(detail::reasoning_observed(r));
  r.usage = Json::parse(R"({"completion_tokens_details": {"reasoning_tokens": 5.0}})");
  EXPECT_FALSE(detail::reasoning_observed(r));
  r.usage = Json::parse(R"({"completion_tokens": 9})");
  EXPECT_FALSE(detail::reasoning_observed(r));
  r.usage = Json::parse(R"({"completion_tokens_details": {"reasoning_tokens": 5}})");
  EXPECT_TRUE(detail::reasoning_observed(r));
  // With usage cleared, a single character of reasoning content is evidence enough by itself.
  r.usage.reset();
  r.reasoning_content_chars = 1;
  EXPECT_TRUE(detail::reasoning_observed(r));
}

// Builds an answer that shows reasoning although the given body was sent, which is how an ignored
// switch looks to the escalation code.
LLMGenerateResult reasoned(const std::string& body) {
  LLMGenerateResult r;
  r.extra_body = Json::parse(body);
  r.reasoning_content_chars = 120;
  return r;
}

TEST_F(LearnedDialects, EscalationWalksTheSwitchesThenCloses) {
  rt::log::CaptureSink sink;
  const std::string url = "http://esc.example/v1";
  const std::string model = "org/DeepSeek-V4-Flash";
  const auto chat_template = reasoned(R"({"chat_template_kwargs": {"thinking": false}})");
  const auto vendor = reasoned(R"({"thinking": {"type": "disabled"}})");
  const auto flag = reasoned(R"({"thinking_enabled": false})");
  // The last argument lists the switches tried before the one in the result. Chat-template leads
  // to vendor; vendor with "" already tried leads to flag; flag with the other two tried leaves
  // nothing.
  EXPECT_EQ(detail::next_dialect_when_switch_ignored(chat_template, model, url, {}), "vendor");
  EXPECT_EQ(detail::next_dialect_when_switch_ignored(vendor, model, url, {""}), "flag");
  EXPECT_EQ(detail::next_dialect_when_switch_ignored(flag, model, url, {"", "vendor"}), std::nullopt);
  // The same call returned vendor three lines earlier. Once all switches have failed, the route is
  // closed for the process, so it is neither probed nor warned about again.
  EXPECT_EQ(detail::next_dialect_when_switch_ignored(chat_template, model, url, {}), std::nullopt);
  const auto warnings = messages_at(sink, rt::log::Level::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "LLM org/DeepSeek-V4-Flash keeps returning reasoning under every known thinking-off switch (tried "
            "chat-template, vendor, flag); outputs may truncate against the completion cap");

  // A learned vendor route that still reasons tries the chat-template switch next.
  EXPECT_EQ(detail::next_dialect_when_switch_ignored(vendor, model, "http://other.example", {}), "");
  // Not DeepSeek V4, no switch sent, or no reasoning: nothing to do.
  EXPECT_EQ(detail::next_dialect_when_switch_ignored(vendor, "qwen3-8b", "http://x.example", {}), std::nullopt);
  EXPECT_EQ(detail::next_dialect_when_switch_ignored(reasoned("{}"), model, "http://x.example", {}), std::nullopt);
  LLMGenerateResult quiet;
  quiet.extra_body = Json::parse(R"({"thinking_enabled": false})");
  EXPECT_EQ(detail::next_dialect_when_switch_ignored(quiet, model, "http://x.example", {}), std::nullopt);
  EXPECT_EQ(messages_at(sink, rt::log::Level::WARNING).size(), 1u);
}

TEST_F(LearnedDialects, DeclaredSwitchIgnoredWarnsOnceAndNeverProbes) {
  rt::log::CaptureSink sink;
  auto declared = declare_dialects("http://declared-esc.example=flag");
  const auto flag = reasoned(R"({"thinking_enabled": false})");
  EXPECT_EQ(detail::next_dialect_when_switch_ignored(flag, "deepseek-v4-pro", "http://declared-esc.example/v1", {}),
            std::nullopt);
  // The repeated call checks that the warning is given once per route and not once per answer.
  EXPECT_EQ(detail::next_dialect_when_switch_ignored(flag, "deepseek-v4-pro", "http://declared-esc.example/v1", {}),
            std::nullopt);
  const auto warnings = messages_at(sink, rt::log::Level::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "LLM deepseek-v4-pro returned reasoning although KAVRI_LLM_GATEWAY_DIALECTS declares the flag "
            "thinking-off switch for this endpoint; the declaration wins, so no other switch is probed and outputs "
            "may truncate");
}

// A gateway that honours only the flag switch, reached through the real request
// shaping: the first call probes the switches, later calls (and later processes)
// send the working one first.
TEST_F(LearnedDialects, RouteThatIgnoresItsSwitchIsLearned) {
  use_request_env env({{"REDIS_URL", redis_.url()}});
  rt::log::set_level(rt::log::Level::INFO);
  rt::log::CaptureSink sink;
  const std::string url = "http://flag-only.example/v1";
  const std::string model = "deepseek-v4-flash";
  std::vector<std::optional<std::string>> sent;
  // Without an override the body follows the dialect known for this route; a value forces that
  // switch, which is how the escalation probes the next one.
  auto build = [&](const std::optional<std::string>& override_) {
    ExtraBodyOptions options;
    options.url = url;
    options.dialect_override = override_;
    return detail::build_llm_extra_body("", model, options);
  };
  auto send = [&](const std::optional<Json>& body) {
    // Logs the switch in each outgoing body, so the order of probes can be compared afterwards.
    sent.push_back(detail::sent_deepseek_dialect(body));
    LLMGenerateResult r;
    r.token_limit = Json{{"max_tokens", 100}};
    // Stands in for the gateway. A body without the field falls back to true and so counts as
    // thinking on; only an explicit false gets an answer, and other bodies use up the limit on
    // reasoning.
    if (body && body->value("thinking_enabled", true) == false) {
      r.text = "answer";
      r.finish_reason = "stop";
    } else {
      r.reasoning_content_chars = 4000;
      r.finish_reason = "length";
    }
    return r;
  };
  const LLMGenerateResult first = generate_with_dialect_escalation(model, url, true, build, send);
  EXPECT_EQ(first.text, "answer");
  // Nothing is known yet, so the first call costs three requests before the flag switch works.
  EXPECT_EQ(sent, (std::vector<std::optional<std::string>>{"", "vendor", "flag"}));
  // The fake sender never fills in extra_body, so the escalation code must attach the body that
  // produced the answer.
  EXPECT_EQ(first.extra_body, Json::parse(R"({"thinking_enabled": false})"));
  const auto info = messages_at(sink, rt::log::Level::INFO);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0], "LLM deepseek-v4-flash ignored the chat-template thinking-off switch; using flag from now on");

  sent.clear();
  EXPECT_EQ(generate_with_dialect_escalation(model, url, true, build, send).text, "answer");
  // One request is enough now, because the learned switch goes out first.
  EXPECT_EQ(sent, (std::vector<std::optional<std::string>>{"flag"}));

  // Clears memory but not Redis, so the next call has to find the flag through the stored record.
  detail::reset_dialect_state_for_testing();
  sent.clear();
  EXPECT_EQ(generate_with_dialect_escalation(model, url, true, build, send).text, "answer");
  EXPECT_EQ(sent, (std::vector<std::optional<std::string>>{"flag"}));
}

// On DeepSeek's public API the chat-template override still gives the vendor
// switch: the body is unchanged, so the previous answer returns without a request.
TEST_F(LearnedDialects, UnchangedBodyEndsTheEscalationWithoutARequest) {
  use_request_env env({{"REDIS_URL", redis_.url()}});
  int requests = 0;
  auto build = [&](const std::optional<std::string>& override_) {
    ExtraBodyOptions options;
    options.url = "https://api.deepseek.com";
    options.dialect_override = override_;
    return detail::build_llm_extra_body("", "deepseek-v4-pro", options);
  };
  // Each answer shows reasoning, so only the comparison of bodies can end the loop after one
  // request.
  auto send = [&](const std::optional<Json>&) {
    ++requests;
    LLMGenerateResult r;
    r.reasoning_content_chars = 10;
    r.text = "partial";
    return r;
  };
  const auto result = generate_with_dialect_escalation("deepseek-v4-pro", "https://api.deepseek.com", true, build, send);
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(result.text, "partial");
  // A thinking-on call never escalates.
  requests = 0;
  generate_with_dialect_escalation("deepseek-v4-pro", "http://self-hosted.example", false, build, send);
  EXPECT_EQ(requests, 1);
}

TEST(ResultRecords, ProbeToolAndBurnEntries) {
  // Compares the serialised text, so the order of keys is fixed along with their values.
  EXPECT_EQ(rt::json_text::dumps_default(detail::TOOL_CAPABILITY_PROBE_TOOLS()),
            R"([{"type": "function", "function": {"name": "search", "description": "Capability probe tool; call it )"
            R"(with any short query.", "parameters": {"type": "object", "properties": {"query": {"type": "string"}}, )"
            R"("required": ["query"], "additionalProperties": false}}}])");
  LLMGenerateResult burned;
  burned.http_status = 200;
  burned.finish_reason = "length";
  burned.reasoning_content_chars = 812;
  // Usage that is not an object, here an array, is written as null; an object is carried over
  // unchanged.
  burned.usage = Json::array({1});
  EXPECT_EQ(rt::json_text::dumps_default(detail::reasoning_burn_entry(burned)),
            R"({"reason": "reasoning_burn", "status": 200, "finish_reason": "length", )"
            R"("reasoning_content_chars": 812, "usage": null})");
  burned.usage = Json{{"completion_tokens", 5}};
  EXPECT_EQ(detail::reasoning_burn_entry(burned)["usage"], *burned.usage);

  // The claim succeeds once per combination of endpoint, model and action. The second call
  // normalises to the same endpoint and model and is refused, whereas "drop" is a different action
  // and gets a warning of its own.
  EXPECT_TRUE(detail::claim_reasoning_burn_warning("http://burn.example/", "Org/M", "resample"));
  EXPECT_FALSE(detail::claim_reasoning_burn_warning("http://burn.example", "m", "resample"));
  EXPECT_TRUE(detail::claim_reasoning_burn_warning("http://burn.example", "m", "drop"));
}

}  // namespace
}  // namespace kavri::clients
