// The asynchronous bundle's embedding routes with concurrent callers against a
// real embeddings endpoint on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "model_endpoint_server.h"
#include "kavri/core/request_env.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/workers.h"

namespace kavri::clients {
namespace {

using test_support::embedding_vector;
using test_support::make_embeddings;
using test_support::make_json;
using test_support::ModelEndpointServer;
using test_support::RecordedRequest;
using test_support::ScriptedResponse;

// Keeps the current environment but drops the Redis address and turns caching off, so that the
// requests counted below depend on the bundle's own handling of repeated texts.
request_env::EnvMap no_store_env() {
  request_env::EnvMap env = request_env::request_env_snapshot();
  env.erase("REDIS_URL");
  env["KAVRI_NO_CACHE"] = "1";
  return env;
}

// Each test gets a fresh fixture, so the server's request record starts empty and the environment
// override lasts for that test only.
class AsyncEmbedRoute : public ::testing::Test {
 protected:
  std::shared_ptr<AsyncClients> bundle() const {
    config::Settings s;
    s.embedding_url = server_.base_url() + "/v1";
    s.embed_model = "test-embed";
    return AsyncClients::from_settings(s);
  }
  // One inner list per request, in the order the server recorded them, which lets tests check both
  // the batching and which texts were left out.
  std::vector<std::vector<std::string>> inputs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : server_.requests("/v1/embeddings"))
      out.push_back(r.json()["input"].get<std::vector<std::string>>());
    return out;
  }
  // Answers every input after `delay`, failing with 500 while `fail` is set.
  void answer_slowly(std::chrono::milliseconds delay, const std::atomic<bool>* fail = nullptr) {
    // The flag is read after the delay, so a change made while a request is pending still decides
    // its answer. The pointer is kept by the handler and must stay valid as long as requests can
    // arrive.
    server_.on("/v1/embeddings", [delay, fail](const RecordedRequest& r) {
      std::this_thread::sleep_for(delay);
      if (fail != nullptr && fail->load()) return make_json({{"error", "boom"}}, 500);
      return make_embeddings(r.json()["input"].get<std::vector<std::string>>());
    });
  }
  // Builds the expected vector with the same function and size as the server's answers, so each
  // text can be matched to its own embedding.
  static Vector vec(const std::string& text) { return embedding_vector(text, 8).get<Vector>(); }

  ModelEndpointServer server_;
  request_env::use_request_env env_{no_store_env()};
};

TEST_F(AsyncEmbedRoute, ConcurrentCallersSendASharedTextOnce) {
  auto clients = bundle();
  AsyncClientsScope scope(clients);
  EXPECT_TRUE(clients->aembed_texts({}).empty());
  answer_slowly(std::chrono::milliseconds(400));
  std::vector<Vector> first;
  std::thread owner([&] { first = clients->aembed_texts({"a", "b"}); });
  // The owner's request takes 400 ms, so after 150 ms it should still be in flight and own the
  // text "b".
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Only "c" is sent here; "b" comes from the owner's pending request, and the results are put
  // together in the order of this call's texts.
  const auto second = clients->aembed_texts({"b", "c"});
  owner.join();
  EXPECT_EQ(first, (std::vector<Vector>{vec("a"), vec("b")}));
  EXPECT_EQ(second, (std::vector<Vector>{vec("b"), vec("c")}));
  EXPECT_EQ(inputs(), (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}}));

  // A text twice in one call is sent once.
  EXPECT_EQ(clients->aembed_texts({"x", "x"}), (std::vector<Vector>{vec("x"), vec("x")}));
  EXPECT_EQ(inputs().back(), std::vector<std::string>{"x"});
}

TEST_F(AsyncEmbedRoute, AFailedOwnerFailsItsWaitersAndLeavesNothingInFlight) {
  auto clients = bundle();
  AsyncClientsScope scope(clients);
  // "shared" fails slowly; every other text is answered at once.
  server_.on("/v1/embeddings", [](const RecordedRequest& r) {
    const auto input = r.json()["input"].get<std::vector<std::string>>();
    // Matches only a request for this one text, so the waiter's separate request for "own"
    // succeeds.
    if (input == std::vector<std::string>{"shared"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      return make_json({{"error", "boom"}}, 500);
    }
    return make_embeddings(input);
  });
  bool owner_raised = false;
  std::thread owner([&] {
    // Caught inside the thread, because an exception leaving a thread function would end the
    // process.
    try {
      clients->aembed_texts({"shared"});
    } catch (const std::exception&) {
      owner_raised = true;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Joins the owner's pending "shared" and sends only "own". The failure it inherits costs it a
  // zero vector for that text, not an exception, whereas the owner, whose only text failed,
  // throws.
  const auto waiter = clients->aembed_texts({"own", "shared"});
  owner.join();
  EXPECT_TRUE(owner_raised);
  EXPECT_EQ(waiter, (std::vector<Vector>{vec("own"), Vector(8, 0.0)}));
  EXPECT_EQ(inputs(), (std::vector<std::vector<std::string>>{{"shared"}, {"own"}}));

  // Nothing of the failed call is left in flight: a new call sends the text again.
  answer_slowly(std::chrono::milliseconds(0));
  EXPECT_EQ(clients->aembed_texts({"shared"}), std::vector<Vector>{vec("shared")});
  // The third request proves that neither the failure nor its zero vector was remembered for
  // "shared".
  EXPECT_EQ(inputs().size(), 3u);
}

TEST_F(AsyncEmbedRoute, AnUnansweredTextFailsOnlyItself) {
  auto clients = bundle();
  AsyncClientsScope scope(clients);
  // For three inputs the loop yields indexes 1 and then 0, so results must be placed by index and
  // not by position.
  server_.on("/v1/embeddings", [](const RecordedRequest& r) {
    const auto input = r.json()["input"];
    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    // Answered out of order, the last text left out, one index just past the end.
    for (std::size_t i = input.size() - 1; i-- > 0;)
      data.push_back({{"index", i}, {"embedding", embedding_vector(input[i].get<std::string>(), 8)}});
    // With three inputs this index is 3, one past the last valid slot, and has to be ignored
    // instead of written.
    data.push_back({{"index", input.size()}, {"embedding", nlohmann::ordered_json::array({1.0})}});
    return make_json({{"data", data}});
  });
  rt::log::CaptureSink logs;
  EXPECT_EQ(clients->aembed_texts({"a", "b", "c"}), (std::vector<Vector>{vec("a"), vec("b"), Vector(8, 0.0)}));
  std::vector<std::string> warnings;
  for (const auto& r : logs.records())
    if (r.level == rt::log::Level::WARNING) warnings.push_back(r.message);
  // The whole list is compared, so the stray index must not cause a warning of its own.
  EXPECT_EQ(warnings, std::vector<std::string>{"aembed_texts: 1/3 texts missing embeddings, using zero vectors"});
}

TEST_F(AsyncEmbedRoute, BatchesGoOneAfterAnotherUnderTheSharedSemaphore) {
  auto clients = bundle();
  AsyncClientsScope scope(clients);
  EXPECT_TRUE(clients->aembed_batch({}).empty());
  EXPECT_EQ(server_.request_count(), 0u);

  std::vector<std::string> texts;
  for (int i = 0; i < 70; ++i) texts.push_back("t" + std::to_string(i));
  // Batches of 32 split the 70 texts into 32, 32 and 6. The third argument does not change the
  // model sent, which stays the configured one.
  const auto records = clients->aembed_batch(texts, 32, std::string("ignored"), "fast");
  ASSERT_EQ(records.size(), 70u);
  EXPECT_EQ(records[69].dense, vec("t69"));
  const auto sent = inputs();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].size(), 32u);
  EXPECT_EQ(sent[2].size(), 6u);
  EXPECT_EQ(server_.requests("/v1/embeddings")[0].json()["model"], "test-embed");

  // Two callers sharing one slot never have two requests open at once.
  std::atomic<int> open{0}, peak{0};
  server_.on("/v1/embeddings", [&](const RecordedRequest& r) {
    const int now = ++open;
    int seen = peak.load();
    // Raises the peak to the current count. A failed exchange reloads seen, so the loop ends once
    // another thread has stored an equal or higher value.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    --open;
    return make_embeddings(r.json()["input"].get<std::vector<std::string>>());
  });
  // With one permit shared by both callers, each batch request has to wait for the other caller's
  // request to finish.
  rt::workers::Semaphore one(1);
  std::vector<std::string> left, right;
  for (int i = 0; i < 6; ++i) {
    left.push_back("l" + std::to_string(i));
    right.push_back("r" + std::to_string(i));
  }
  std::thread other([&] { clients->aembed_batch(left, 2, std::nullopt, "normal", &one); });
  clients->aembed_batch(right, 2, std::nullopt, "normal", &one);
  other.join();
  EXPECT_EQ(peak.load(), 1);
  // Six texts in batches of two make three requests per caller, on top of the three sent earlier.
  EXPECT_EQ(inputs().size(), 3u + 6u);
  EXPECT_EQ(one.available(), 1u);

  // A batch nobody could embed adds no records.
  server_.on("/v1/embeddings", [](const RecordedRequest& r) {
    const auto input = r.json()["input"].get<std::vector<std::string>>();
    if (input.front() == "dead") return make_json({{"data", nlohmann::ordered_json::array()}});
    return make_embeddings(input);
  });
  // The first batch, "dead" and "gone", gets no embeddings and is dropped whole instead of filled
  // with zero vectors. Only "alive" yields a record, so positions in the result need not match
  // positions in the input.
  EXPECT_EQ(clients->aembed_batch({"dead", "gone", "alive"}, 2).size(), 1u);
}

}  // namespace
}  // namespace kavri::clients
