/*
 * Checks the selector that asks a model to rank ids and accepts only an answer that meets its
 * policy. The tests go from the inside out: parsing an answer, building the repair prompt, filling
 * the bounded candidate window, then execute_llm_selector() with its cache, single repair retry
 * and deadline, and last the generator that talks to an endpoint. The execution tests replace the
 * model with a scripted function that records each prompt and timeout, and they share one cache
 * per fixture. A cached text goes through the same parsing as a fresh one, so a bad entry costs a
 * repair call and is not returned.
 */
#include "kavri/llm/llm_selector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_endpoint_server.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/llm/clients/provider_policy.h"
#include "kavri/config/settings.h"
#include "kavri/store/llm_cache.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/errors.h"

namespace kavri::llm_selector {
namespace {

using Strings = std::vector<std::string>;

// With min_count unset the answer must hold exactly expected_count ids. With it set, shorter lists
// down to that minimum pass too.
LLMSelectorParsePolicy policy(std::int64_t expected, std::optional<std::int64_t> min_count = std::nullopt) {
  LLMSelectorParsePolicy p;
  p.valid_ids = {"a", "b", "c"};
  p.expected_count = expected;
  p.min_count = min_count;
  return p;
}

TEST(LLMSelectorParse, OnlyAnExactValidListIsAccepted) {
  // An empty expectation means the answer was refused as a whole; ids are never salvaged from a
  // partly valid list. Ids are trimmed before they are compared, so "a" and "a " are duplicates.
  // Thinking text, code fences and surrounding prose are tolerated, but a bare array is not, since
  // the ids must sit under an output key.
  const std::vector<std::tuple<std::string, LLMSelectorParsePolicy, Strings>> cases = {
      {R"({"ranked_result_ids": [" a ", "b"]})", policy(2), {"a", "b"}},
      {"<think>hmm</think>\n```json\n{\"ranked_result_ids\": [\"b\", \"a\"]}\n```", policy(2), {"b", "a"}},
      {R"(Sure: {"ranked_result_ids": ["c", "a"]} hope that helps)", policy(2), {"c", "a"}},
      {R"({"ranked_result_ids": ["a", "a "]})", policy(2), {}},
      {R"({"ranked_result_ids": ["a", "b"]})", policy(3), {}},
      {R"({"ranked_result_ids": ["a", "b"]})", policy(3, 1), {"a", "b"}},
      {R"({"ranked_result_ids": ["a", "z"]})", policy(2), {}},
      {R"(["a", "b"])", policy(2), {}},
      {R"({"ranked_result_ids": []})", policy(2, 0), {}},
      {"", policy(2), {}},
  };
  for (const auto& [raw, p, expected] : cases) {
    EXPECT_EQ(parse_llm_selector_ids(raw, p), expected) << raw;
  }
  // The first key present decides: its string value is refused even though the second key holds a
  // valid list.
  LLMSelectorParsePolicy keyed = policy(2);
  keyed.output_keys = {"ranked_result_ids", "ids"};
  EXPECT_TRUE(parse_llm_selector_ids(R"({"ranked_result_ids": "a", "ids": ["a", "b"]})", keyed).empty());
  LLMSelectorParsePolicy prefixed = policy(2);
  // Both ids are valid and the count fits, so only the order breaks the rule: the answer must
  // start with "a".
  prefixed.required_prefix = {"a"};
  EXPECT_TRUE(parse_llm_selector_ids(R"({"ranked_result_ids": ["b", "a"]})", prefixed).empty());
  // The prefix is cleared first, so the missing "c" is the only reason left for the refusal.
  prefixed.required_prefix.clear();
  prefixed.required_ids = {"c"};
  EXPECT_TRUE(parse_llm_selector_ids(R"({"ranked_result_ids": ["b", "a"]})", prefixed).empty());

  // The parser returns an empty list for a decline and for a bad answer alike, and this function
  // tells them apart. A decline needs a well-formed empty list and a policy whose minimum is 0.
  EXPECT_TRUE(llm_selector_declined(R"({"ranked_result_ids": []})", policy(2, 0)));
  EXPECT_FALSE(llm_selector_declined(R"({"ranked_result_ids": []})", policy(2, 1)));
  EXPECT_FALSE(llm_selector_declined("not json", policy(2, 0)));
}

TEST(LLMSelectorParse, RepairPromptsAndPreviews) {
  // A prompt that is a JSON object stays one: an existing retry_instruction is overwritten in its
  // place, "é" is not escaped, and the 250-character preview is cut to 200.
  EXPECT_EQ(llm_selector_retry_prompt(R"({"q": "é", "retry_instruction": 1})", std::string(250, 'x')),
            "{\"q\": \"é\", \"retry_instruction\": \"" + std::string(RETRY_INSTRUCTION) +
                "\", \"previous_invalid_output_preview\": \"" + std::string(200, 'x') + "\"}");
  // A prompt that is not JSON gets the instruction appended after a blank line.
  EXPECT_EQ(llm_selector_retry_prompt("plain prompt", std::nullopt), "plain prompt\n\n" + std::string(RETRY_INSTRUCTION));
  EXPECT_EQ(llm_selector_raw_preview(std::nullopt), "");
  EXPECT_EQ(clients::extract_json_payload("   "), "");
}

TEST(LLMSelectorParse, SamplingOverridesFollowTheLastModelNameComponent) {
  config::Settings s;
  // The name is trimmed, cut at its last slash and matched without regard to case, so
  // "Custom-Qwen3-8B" qualifies.
  s.llm_model = " org/Custom-Qwen3-8B ";
  EXPECT_EQ(llm_selector_sampling_kwargs(&s), (Json{{"temperature", 0.0}, {"top_p", 1.0}, {"presence_penalty", 0.0}}));
  // Here the family name appears only in the organisation part, which is not looked at.
  s.llm_model = "qwen3-org/other";
  EXPECT_FALSE(llm_selector_sampling_kwargs(&s));
  EXPECT_FALSE(llm_selector_sampling_kwargs(nullptr));
}

TEST(BoundedSelectorWindow, ReservedRowsTakeRoomBeforeTheNearTail) {
  using Row = std::string;
  auto key = [](const Row& r) { return r; };
  const std::vector<Row> visible = {"v0", "v1", "v2", "v3"};
  std::vector<Row> near;
  for (int i = 1; i <= 20; ++i) near.push_back("n" + std::to_string(i));
  auto window = build_bounded_selector_candidates<std::hash<std::string>>(
      visible, near, key, 10, 8,
      std::vector<SelectorCandidateBucket<Row>>{{"feedback", {"v1", "f1", "f2", "f3", "f4", "f5"}, 3}});
  // The limit of 10 less 4 visible rows leaves 6. The bucket may add 3, so the near rows get 3
  // although their own cap is 8. "v1" is already visible and does not use up any of the bucket's
  // 3.
  EXPECT_EQ(window.candidates, (std::vector<Row>{"v0", "v1", "v2", "v3", "n1", "n2", "n3", "f1", "f2", "f3"}));
  EXPECT_EQ(window.near_candidate_count, 3);
  EXPECT_EQ(window.bucket_additions.at("feedback"), 3);

  window = build_bounded_selector_candidates<std::hash<std::string>>(
      visible, near, key, 10, 8, std::vector<SelectorCandidateBucket<Row>>{{"feedback", {"f1"}, 3}, {"none", {"x"}, -1}});
  // The bucket has just one new row to give, so its cap of 3 leaves no gap: 4 visible + 5 near + 1
  // bucket = 10. A negative cap adds nothing, yet the bucket still gets an entry.
  EXPECT_EQ(window.candidates.size(), 10u);
  EXPECT_EQ(window.near_candidate_count, 5);
  EXPECT_EQ(window.bucket_additions.at("none"), 0);

  // Visible rows are deduplicated and then held to the limit as well, so "c" falls out and no room
  // is left for near rows.
  window = build_bounded_selector_candidates<std::hash<std::string>>({"a", "a", "b", "c"}, near, key, 2, 8);
  EXPECT_EQ(window.candidates, (std::vector<Row>{"a", "b"}));
  EXPECT_EQ(window.near_candidate_count, 0);
}

TEST(BoundedSelectorWindow, CapsNearRowsAndBucketsWithoutWideningTheWindow) {
  using Row = std::string;
  using Rows = std::vector<Row>;
  using Buckets = std::vector<SelectorCandidateBucket<Row>>;
  auto key = [](const Row& r) { return r; };
  // The repeated "n1" must not use up a place in the near cap.
  const Rows near = {"n1", "n2", "n1", "n3", "n4", "n5", "n6"};
  // No page and no buckets: the first min(limit, max_near) distinct near rows.
  auto window = build_bounded_selector_candidates<std::hash<std::string>>(Rows{}, near, key, 10, 3);
  EXPECT_EQ(window.candidates, (Rows{"n1", "n2", "n3"}));
  EXPECT_TRUE(window.bucket_additions.empty());
  // No near room at all.
  window = build_bounded_selector_candidates<std::hash<std::string>>(Rows{"v"}, near, key, 10, 0, Buckets{{"b", {"x"}, 1}});
  EXPECT_EQ(window.candidates, (Rows{"v", "x"}));
  EXPECT_EQ(window.near_candidate_count, 0);
  // The buckets need more room than is free: they fill it in bucket order and
  // the near passes find nothing left.
  window = build_bounded_selector_candidates<std::hash<std::string>>(
      Rows{"v1", "v2"}, near, key, 4, 5, Buckets{{"a", {"a1"}, 1}, {"b", {"b1", "b2", "b3"}, 3}});
  // Two places are free while the buckets ask for four. The first bucket takes its one, and the
  // second gets what is left of its three.
  EXPECT_EQ(window.candidates, (Rows{"v1", "v2", "a1", "b1"}));
  EXPECT_EQ(window.near_candidate_count, 0);
  EXPECT_EQ(window.bucket_additions, (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 1}}));
  // A bucket row the first near pass admitted keeps its near place and counts
  // as near; the room it was reserved is left to the rest of the near tail.
  window = build_bounded_selector_candidates<std::hash<std::string>>(Rows{"v"}, near, key, 6, 4,
                                                                      Buckets{{"f", {"n1", "f1"}, 2}});
  // Five places are free and two are reserved, so the first near pass takes n1 to n3. The bucket
  // then adds only f1, and n4 fills the place that n1 did not need, which brings near rows to
  // their cap of 4.
  EXPECT_EQ(window.candidates, (Rows{"v", "n1", "n2", "n3", "f1", "n4"}));
  EXPECT_EQ(window.near_candidate_count, 4);
  EXPECT_EQ(window.bucket_additions.at("f"), 1);
}

// Fixture that runs the selector without a model. The number of recorded prompts also picks the
// next scripted answer, so clearing prompts_ both resets the call count and restarts the script.
class LLMSelectorExecute : public ::testing::Test {
 protected:
  // Builds options whose generate function replays the given answers. The list must not be empty,
  // because the index is its size or the call number minus one. The options hold a pointer to the
  // fixture and must not outlive it.
  ExecuteOptions options(std::vector<std::string> answers) {
    ExecuteOptions o;
    o.top_k = 2;
    o.system_prompt = "system";
    o.cache_namespace = "llm_final_sort";
    o.cache_version = "v-test";
    o.parse_policy = policy(2);
    o.generate = [this, answers = std::move(answers)](const std::string& prompt, std::optional<double> timeout) {
      prompts_.push_back(prompt);
      timeouts_.push_back(timeout);
      // Runs after the prompt is recorded, so the first call reads index 0. Calls past the end
      // repeat the last answer, which lets a test count surplus calls instead of reading out of
      // range.
      const std::string& text = answers[std::min(prompts_.size(), answers.size()) - 1];
      return LLMSelectorGeneration{text, "stop"};
    };
    // Every execution in a test gets the same cache object, so one call can read what another
    // published.
    o.cache_factory = [this] { return cache_; };
    return o;
  }
  // The generate function in the options stands in for the endpoint; the settings in this bundle
  // still take part in the cache key.
  std::shared_ptr<clients::Clients> bundle() {
    config::Settings s;
    s.llm_url = "http://127.0.0.1:9/v1";
    s.llm_model = "m";
    return clients::Clients::from_settings(s);
  }
  // Gives each test its own directory. The path is the same on every run, so tests that count on a
  // miss clear the cache first. It reads no members, because cache_ calls it while the fixture is
  // still being built.
  std::string store() const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("/tmp/kavri-llm-selector-test/") + info->name();
  }
  std::vector<std::string> prompts_;
  std::vector<std::optional<double>> timeouts_;
  std::shared_ptr<llm_cache::LLMCache> cache_ = std::make_shared<llm_cache::LLMCache>(store());
};

TEST_F(LLMSelectorExecute, OneRepairRetryAndOnlyValidFreshAnswersArePublished) {
  cache_->clear_all();
  auto clients = bundle();
  ExecuteOptions o = options({"garbage", R"({"ranked_result_ids": ["b", "c"]})"});
  // Holds the answer back from the cache until publish_cache() is called on the result.
  o.publish_cache = false;
  auto execution = execute_llm_selector("q", R"({"question": "q"})", clients.get(), o);
  EXPECT_EQ(execution.selected_ids, (Strings{"b", "c"}));
  EXPECT_EQ(execution.selection_attempts, 2);
  EXPECT_EQ(execution.invalid_selection_retries, 1);
  // The preview keeps the rejected first answer, even though the second one succeeded.
  EXPECT_EQ(execution.invalid_selection_raw_preview, "garbage");
  ASSERT_EQ(prompts_.size(), 2u);
  EXPECT_NE(prompts_[1].find("previous_invalid_output_preview"), std::string::npos);

  // Not published yet: the next call asks the model again.
  prompts_.clear();
  auto again = execute_llm_selector("q", R"({"question": "q"})", clients.get(), options({R"({"ranked_result_ids": ["a", "b"]})"}));
  EXPECT_FALSE(again.cache_hit);
  // Published after the call in between, so the next lookup must find "b", "c" from this execution
  // and not the "a", "b" of the later call.
  execution.publish_cache();
  prompts_.clear();
  auto cached = execute_llm_selector("q", R"({"question": "q"})", clients.get(), options({"unused"}));
  EXPECT_TRUE(cached.cache_hit);
  EXPECT_EQ(cached.selected_ids, (Strings{"b", "c"}));
  EXPECT_TRUE(prompts_.empty());
  // A hit leaves nothing to publish.
  EXPECT_FALSE(cached.cache_publication);

  // Two invalid answers: nothing selected, nothing published, never a third call.
  prompts_.clear();
  // The new query and prompt give a different cache key, so the entry stored above cannot answer
  // this call.
  auto failed = execute_llm_selector("other", "plain", clients.get(), options({"bad", "worse"}));
  EXPECT_TRUE(failed.selected_ids.empty());
  EXPECT_EQ(prompts_.size(), 2u);
  EXPECT_FALSE(failed.cache_publication);
  EXPECT_EQ(failed.raw, "worse");
}

TEST_F(LLMSelectorExecute, TheDeadlineBoundsEachCall) {
  auto clients = bundle();
  ExecuteOptions o = options({R"({"ranked_result_ids": ["a", "b"]})"});
  // Without a cache each execution must call generate. Otherwise a repeat with the same query and
  // prompt could be answered from the store, and timeouts_ would still hold the old value.
  o.cache_factory = nullptr;
  o.timeout_s = 8.0;
  execute_llm_selector("q", "p", clients.get(), o);
  EXPECT_EQ(timeouts_.back(), 8.0);
  o.deadline = rt::deadline::Deadline::after(3.0);
  execute_llm_selector("q", "p", clients.get(), o);
  ASSERT_TRUE(timeouts_.back());
  // The call gets the smaller of the 8-second timeout and the time left to the deadline. The lower
  // bound of 1 leaves slack for a slow machine while still showing that most of the 3 seconds was
  // passed on.
  EXPECT_LE(*timeouts_.back(), 3.0);
  EXPECT_GT(*timeouts_.back(), 1.0);
  o.deadline = rt::deadline::Deadline::after(-1.0);
  try {
    execute_llm_selector("q", "p", clients.get(), o);
    ADD_FAILURE() << "no time-out";
  } catch (const rt::TimeoutError& error) {
    EXPECT_STREQ(error.what(), "LLM selector deadline exhausted");
  }
}

TEST_F(LLMSelectorExecute, CachedAnswersAreTrustedOrRepairedAndDeclinesEndAtOnce) {
  cache_->clear_all();
  auto clients = bundle();
  // These arguments must match what options() sets, namely the top_k of 2, the system prompt, the
  // namespace and the version. A difference in one of them would plant the text under a key the
  // selector never reads.
  const auto key = llm_selector_cache_key("q", "p", clients->settings.get(), 2, "system", "llm_final_sort", "v-test");
  ASSERT_TRUE(key);
  // An invalid cached text earns one repair call, and its valid answer replaces it.
  cache_->put(*key, llm_cache::Json("not json"));
  auto repaired = execute_llm_selector("q", "p", clients.get(), options({R"({"ranked_result_ids": ["c", "a"]})"}));
  // Still reported as a hit although the model was asked, because the flag tells that a cached
  // text was found.
  EXPECT_TRUE(repaired.cache_hit);
  EXPECT_EQ(repaired.selected_ids, (Strings{"c", "a"}));
  // Only the repair prompt is sent; the plain prompt "p" is never tried on its own.
  EXPECT_EQ(prompts_, (Strings{"p\n\n" + std::string(RETRY_INSTRUCTION)}));
  EXPECT_EQ(cache_->get(*key), llm_cache::Json(R"({"ranked_result_ids": ["c", "a"]})"));

  // A valid cached text needs no time: a deadline already past does not matter.
  prompts_.clear();
  // The scripted answer would fail to parse, so the ids below can only have come from the cache.
  ExecuteOptions late = options({"unused"});
  late.deadline = rt::deadline::Deadline::after(-1.0);
  auto hit = execute_llm_selector("q", "p", clients.get(), late);
  EXPECT_EQ(hit.selected_ids, (Strings{"c", "a"}));
  // No generation took place, so there is no finish reason to report.
  EXPECT_EQ(hit.finish_reason, std::nullopt);
  EXPECT_TRUE(prompts_.empty());

  // A permitted decline: one call, no retry, nothing stored.
  ExecuteOptions decline = options({R"({"ranked_result_ids": []})"});
  // A minimum of 0 turns the empty list into an answer, so it counts as one attempt and gives no
  // invalid-selection reason.
  decline.parse_policy = policy(2, 0);
  auto declined = execute_llm_selector("other", "p", clients.get(), decline);
  EXPECT_TRUE(declined.selected_ids.empty());
  EXPECT_EQ(declined.selection_attempts, 1);
  EXPECT_EQ(declined.invalid_selection_reason, "");
  EXPECT_EQ(prompts_.size(), 1u);
  EXPECT_FALSE(declined.cache_publication);
}

TEST(LLMSelectorGenerator, OneAttemptPerCallWithTheBundlesSampling) {
  test_support::ModelEndpointServer server;
  config::Settings s;
  s.llm_url = server.base_url() + "/v1";
  // The last name component contains "Qwen3", which brings in the fixed sampling values checked in
  // the body below.
  s.llm_model = "org/Custom-Qwen3-8B";
  auto clients = clients::Clients::from_settings(s);
  GenerateFn generate = selector_generator(*clients, "pick ids", 64, 5.0);

  // The answer is split in the middle of its JSON, so the text is right only if the pieces are
  // joined. The "length" finish reason must come through unchanged too.
  server.script("/v1/chat/completions", {test_support::make_chat_stream({R"({"ranked_result_ids": )", R"(["a"]})"},
                                                                        "length")});
  const LLMSelectorGeneration answer = generate("window", std::nullopt);
  EXPECT_EQ(answer.text, R"({"ranked_result_ids": ["a"]})");
  EXPECT_EQ(answer.finish_reason, "length");
  const auto body = server.requests("/v1/chat/completions").back().json();
  EXPECT_EQ(body["messages"].front()["content"], "pick ids");
  EXPECT_EQ(body["messages"].back()["content"], "window");
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_EQ(body["top_p"], 1.0);

  // A server error reaches the caller after a single request: the selection's
  // repair retry is the only retry.
  test_support::ScriptedResponse down;
  down.status = 500;
  down.body = "down";
  // Three failures are queued so that a hidden retry would find a reply and show in the request
  // count. The expected 2 is the earlier request plus this one.
  server.script("/v1/chat/completions", {down, down, down});
  EXPECT_THROW(generate("window", 2.0), std::exception);
  EXPECT_EQ(server.requests("/v1/chat/completions").size(), 2u);

  // The call's own timeout bounds it.
  auto slow = test_support::make_chat_stream({"late"});
  slow.delay = std::chrono::milliseconds(3000);
  server.script("/v1/chat/completions", {slow});
  // The limit of 0.3 s lies well below the 3 s delay, so the late answer cannot win.
  EXPECT_THROW(generate("window", 0.3), rt::TimeoutError);
}

}  // namespace
}  // namespace kavri::llm_selector
