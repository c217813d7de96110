// The dense embedding route against a real embeddings endpoint on 127.0.0.1, with
// the in-process cache store as its persistent tier.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "model_endpoint_server.h"
#include "kavri/core/request_env.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/rt/deadline.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/store/cache_db/cache_db.h"

namespace kavri::clients {
namespace {

using test_support::embedding_vector;
using test_support::make_json;
using test_support::ModelEndpointServer;
using test_support::RecordedRequest;
using Json = nlohmann::ordered_json;

// ---- Input shaping --------------------------------------------------------------

TEST(EmbedInputShaping, PrefixComesFromConfigurationElseFromTheModelLeaf) {
  // The expected values are built from the library's own constants, so a reworded prefix does not
  // break the table below. Only its placement in front of the text and the choice of prefix are
  // under test.
  const std::string qwen(detail::QWEN3_EMBED_QUERY_PREFIX);
  const std::string harrier(detail::HARRIER_EMBED_QUERY_PREFIX);
  // An empty query_prefix and doc_prefix together mean that nothing is configured, which is the
  // one state in which the model name decides.
  struct Case {
    std::string model, query_prefix, doc_prefix;
    std::string as_query, as_doc;  // what "x" becomes
  };
  // Detection ignores case and a trailing slash and matches anywhere inside the last path segment,
  // so "my-qwen3-embed" counts. In "qwen3-models/other-embedder" the match sits in the directory
  // part, and the text stays bare.
  const std::vector<Case> cases = {
      {"Qwen/Qwen3-Embedding-0.6B", "", "", qwen + "x", "x"},
      {"/models/QWEN3-Embedding-0.6B/", "", "", qwen + "x", "x"},
      {"org/my-harrier-oss-v1-large", "", "", harrier + "x", "x"},
      {"jinaai/jina-embeddings-v5-text-small", "", "", "Query: x", "Document: x"},
      {"my-qwen3-embed", "", "", qwen + "x", "x"},
      {"qwen3-models/other-embedder", "", "", "x", "x"},
      {"text-embedding-3-small", "", "", "x", "x"},
      // A configured prefix on either side switches detection off for both.
      {"jinaai/jina-embeddings-v5-text-small", "search_query: ", "", "search_query: x", "x"},
      {"text-embedding-3-small", "", "passage: ", "x", "passage: x"},
  };
  // Each row runs as a query and as a document, so a prefix that leaks to the other side fails
  // even when its own side is right.
  for (const auto& c : cases) {
    EXPECT_EQ(detail::apply_embed_prefix({"x"}, true, c.model, c.query_prefix, c.doc_prefix),
              std::vector<std::string>{c.as_query})
        << c.model;
    EXPECT_EQ(detail::apply_embed_prefix({"x"}, false, c.model, c.query_prefix, c.doc_prefix),
              std::vector<std::string>{c.as_doc})
        << c.model;
  }
  // The Qwen prefix ends right at its colon, so the text follows without a space, while the
  // Harrier prefix is the same string plus one space. The two must not be merged or trimmed.
  EXPECT_EQ(qwen.back(), ':');
  EXPECT_EQ(harrier, qwen + " ");
  // Applying twice doubles the prefix; empty lists stay empty.
  EXPECT_EQ(detail::apply_embed_prefix(detail::apply_embed_prefix({"x"}, true, "", "Q: ", ""), true, "", "Q: ", ""),
            std::vector<std::string>{"Q: Q: x"});
  // The model here would normally add a prefix, so this shows that an empty list does not gain an
  // element holding the prefix alone.
  EXPECT_TRUE(detail::apply_embed_prefix({}, true, "Qwen/Qwen3-Embedding-0.6B").empty());
  EXPECT_TRUE(detail::normalize_embedding_input_texts({}).empty());
}

TEST(EmbedInputShaping, NormalizationFillsEmptyTextsAndCutsAtFourThousandCharacters) {
  // One text sits exactly on the limit and one is a single character past it. The trailing "c" is
  // the only character that may be lost.
  const std::string exact(4000, 'a');
  const std::string longer = std::string(4000, 'b') + "c";
  std::string astral;  // 4001 characters outside the Basic Multilingual Plane, 4 bytes each
  // The limit counts characters, not bytes: 4001 of these take 16004 bytes, and the cut must leave
  // 4000 * 4 = 16000. A cut at 4000 bytes would keep only 1000 of them.
  for (int i = 0; i < 4001; ++i) astral += "\xF0\x9F\x98\x80";
  const auto out = detail::normalize_embedding_input_texts({"", "  ", exact, longer, astral, "\xC3\xA9"});
  ASSERT_EQ(out.size(), 6u);
  // Only a truly empty text is replaced, by one space. Two spaces come back as two, so nothing is
  // trimmed on the way.
  EXPECT_EQ(out[0], " ");
  EXPECT_EQ(out[1], "  ");
  EXPECT_EQ(out[2], exact);
  EXPECT_EQ(out[3], std::string(4000, 'b'));
  EXPECT_EQ(out[4], astral.substr(0, 4000 * 4));
  EXPECT_EQ(out[5], "\xC3\xA9");
}

// ---- The synchronous route --------------------------------------------------------

std::string unique_store() {
  // The counter keeps stores apart within a process and the pid keeps processes apart, so vectors
  // persisted by one test cannot answer another test's request and upset its request count.
  static std::atomic<int> n{0};
  return "memory://embed-route-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// The request environment with the in-process cache store switched on.
request_env::EnvMap store_env(const std::string& redis_url) {
  // The rest of the surrounding environment is kept. Cache variables inherited from the shell are
  // dropped first, so they cannot decide whether these tests use the store.
  request_env::EnvMap env = request_env::request_env_snapshot();
  for (const char* name : {"REDIS_URL", "KAVRI_NO_CACHE", "KAVRI_CACHE_DISABLED_REASON"}) env.erase(name);
  env["REDIS_URL"] = redis_url;
  return env;
}

// googletest builds a new fixture for each test, so every test starts with a request count of zero
// and a store of its own. Bundles created inside one test share that store, which the persistence
// test relies on.
class EmbedTextsRoute : public ::testing::Test {
 protected:
  // The URL stops at /v1 and the client adds /embeddings itself. No prefix is configured here, and
  // tests that need one set it on the returned copy.
  config::Settings settings() const {
    config::Settings s;
    s.embedding_url = server_.base_url() + "/v1";
    s.embed_model = "test-embed";
    return s;
  }
  // Gives one inner list per recorded request, in order of arrival. The outer size is therefore
  // the number of batches sent, and the inner lists show where they were cut.
  std::vector<std::vector<std::string>> inputs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : server_.requests("/v1/embeddings")) out.push_back(r.json()["input"].get<std::vector<std::string>>());
    return out;
  }
  // The vector depends only on the text and is 8 wide, like the server's own replies, so comparing
  // with it shows which prepared text was really embedded.
  static Vector vec(const std::string& text) { return embedding_vector(text, 8).get<Vector>(); }

  ModelEndpointServer server_;
  request_env::use_request_env env_{store_env(unique_store())};
};

TEST_F(EmbedTextsRoute, SendsPreparedTextsAndAnswersRepeatsFromMemory) {
  config::Settings s = settings();
  s.embed_query_prefix = "Query: ";
  auto bundle = Clients::from_settings(s);
  // An empty list is answered before the endpoint is involved.
  EXPECT_TRUE(bundle->embed_texts({}).empty());
  EXPECT_EQ(server_.request_count(), 0u);

  // The empty text is sent as a single space, so its expected vector is the one for " ". Only the
  // query prefix is configured, which leaves documents bare.
  const auto docs = bundle->embed_texts({"x", "", "x"});
  EXPECT_EQ(docs, (std::vector<Vector>{vec("x"), vec(" "), vec("x")}));
  const auto query = bundle->embed_texts({"x"}, std::nullopt, /*is_query=*/true);
  EXPECT_EQ(query, std::vector<Vector>{vec("Query: x")});
  // Duplicates in one call are each sent; the prefix is part of what is sent.
  EXPECT_EQ(inputs(), (std::vector<std::vector<std::string>>{{"x", " ", "x"}, {"Query: x"}}));
  EXPECT_EQ(server_.requests("/v1/embeddings")[0].json()["model"], "test-embed");

  // Both sides now come from memory, and so does a text that agrees in its first
  // 4000 characters with one embedded before.
  bundle->embed_texts({std::string(4000, 'z')});
  // The count is taken after the long text has been embedded, so any later increase means a miss
  // in memory.
  const std::size_t sent = server_.request_count();
  EXPECT_EQ(bundle->embed_texts({"x", std::string(4000, 'z') + "tail"}).size(), 2u);
  EXPECT_EQ(bundle->embed_texts({"x"}, std::nullopt, true), query);
  EXPECT_EQ(server_.request_count(), sent);
  // The three hits are "x" and the cut long text in the first repeat, and the prefixed query in
  // the second. The duplicate "x" inside the very first call counted as no hit.
  EXPECT_EQ(bundle->cache_accounting->counter("embedding_memory").hits, 3);

  // Another model is another request with that model.
  bundle->embed_texts({"x"}, std::string("other-embed"));
  // "x" is already in memory for the configured model, yet it goes out again, so a vector is
  // remembered per model and not per text alone.
  EXPECT_EQ(server_.requests("/v1/embeddings").back().json()["model"], "other-embed");
}

TEST_F(EmbedTextsRoute, CutsMissesIntoRequestsOfAHundredInOrder) {
  auto bundle = Clients::from_settings(settings());
  std::vector<std::string> texts;
  // The texts are all different, so each one is a miss and the batch sizes follow from the count
  // alone: 250 becomes 100, 100 and 50.
  for (int i = 0; i < 250; ++i) texts.push_back("t" + std::to_string(i));
  const auto out = bundle->embed_texts(texts);
  ASSERT_EQ(out.size(), 250u);
  // The last text has index 49 within the third batch and must land at 200 + 49 = 249. An offset
  // mistake between batches would show here.
  EXPECT_EQ(out[249], vec("t249"));
  const auto sent = inputs();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].size(), 100u);
  EXPECT_EQ(sent[1].size(), 100u);
  EXPECT_EQ(sent[2].size(), 50u);
  EXPECT_EQ(sent[1].front(), "t100");
  EXPECT_EQ(sent[2].back(), "t249");
}

TEST_F(EmbedTextsRoute, ShortRepliesGiveZeroVectorsAndNoAnswerGivesNothing) {
  auto bundle = Clients::from_settings(settings());
  // Answers every input but the last, plus one index beyond the batch.
  server_.on("/v1/embeddings", [](const RecordedRequest& r) {
    const auto input = r.json()["input"];
    Json data = Json::array();
    for (std::size_t i = 0; i + 1 < input.size(); ++i)
      data.push_back({{"index", i}, {"embedding", embedding_vector(input[i].get<std::string>(), 8)}});
    // The index lies past the end for both calls below: 4 + 3 = 7 for the batch of four and 1 + 3
    // = 4 for the single text. Such a row must be skipped, not written into the result.
    data.push_back({{"index", input.size() + 3}, {"embedding", Json::array({1.0})}});
    return make_json({{"data", data}});
  });
  rt::log::CaptureSink logs;
  const auto out = bundle->embed_texts({"a", "b", "c", "d"});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], vec("a"));
  // The unanswered text gets zeros in the width of the vectors that did arrive, so the result
  // keeps one entry per input and positions stay aligned.
  EXPECT_EQ(out[3], Vector(8, 0.0));
  // A text answered by nobody: nothing at all, not a zero vector.
  EXPECT_TRUE(bundle->embed_texts({"only"}).empty());
  // Only the client's own logger is compared, so messages from other loggers cannot disturb the
  // exact list.
  std::vector<std::string> warnings;
  for (const auto& r : logs.records())
    if (r.name == "kavri.clients") warnings.push_back(r.message);
  // Each call logs the skipped row while reading the reply and the summary afterwards. The order
  // matters because the whole list is compared.
  EXPECT_EQ(warnings, (std::vector<std::string>{"embed API returned out-of-range index 7 (batch 4), skip",
                                                "embed_texts: 1/4 texts missing embeddings, using zero vectors",
                                                "embed API returned out-of-range index 4 (batch 1), skip",
                                                "embed_texts: all 1 texts failed to embed"}));
}

TEST_F(EmbedTextsRoute, EndpointFailuresReachTheCallerAndAnsweredBatchesStayInMemory) {
  auto bundle = Clients::from_settings(settings());
  server_.script("/v1/embeddings", {make_json({{"error", "boom"}}, 500)});
  EXPECT_ANY_THROW(bundle->embed_texts({"a"}));

  // The stalled reply is bounded by the half-second deadline, and the inner block ends that scope
  // before the batch calls below, which must not run under it.
  server_.script("/v1/embeddings", {test_support::make_stall()});
  {
    const auto bound = rt::deadline::request_deadline_scope(rt::deadline::Deadline::after(0.5));
    EXPECT_THROW(bundle->embed_texts({"a"}), rt::deadline::DeadlineExceeded);
  }

  // The second of two batches fails: a repeat sends only the second batch again.
  std::vector<std::string> texts;
  for (int i = 0; i < 150; ++i) texts.push_back("t" + std::to_string(i));
  std::vector<std::string> first(texts.begin(), texts.begin() + 100);
  // Scripted answers are used up in order, so the first hundred texts succeed and the remaining
  // fifty meet the 503.
  server_.script("/v1/embeddings", {test_support::make_embeddings(first), make_json({{"error", "down"}}, 503)});
  EXPECT_ANY_THROW(bundle->embed_texts(texts));
  // From here on the endpoint answers whatever it is sent, so the repeat depends only on what
  // memory already holds.
  server_.on("/v1/embeddings", [](const RecordedRequest& r) {
    return test_support::make_embeddings(r.json()["input"].get<std::vector<std::string>>());
  });
  const std::size_t before = server_.request_count();
  EXPECT_EQ(bundle->embed_texts(texts).size(), 150u);
  // The failed call threw, but its first hundred vectors had already been stored. The repeat
  // therefore needs one request, for the 150 - 100 = 50 texts starting at t100.
  ASSERT_EQ(server_.request_count(), before + 1);
  EXPECT_EQ(inputs().back().size(), 50u);
  EXPECT_EQ(inputs().back().front(), "t100");
}

TEST_F(EmbedTextsRoute, PersistentTierServesQueriesAndAskedForDocumentsOnly) {
  // This bundle fills the store in three ways: a query is persisted without being asked for, a
  // plain document is not, and a document with persist set is.
  auto warm = Clients::from_settings(settings());
  warm->embed_texts({"q"}, std::nullopt, /*is_query=*/true);
  warm->embed_texts({"doc"});
  warm->embed_texts({"kept"}, std::nullopt, false, /*persist=*/true);

  // A new bundle has an empty memory: the query and the persisted document come
  // from the store, the other document goes to the endpoint again.
  auto fresh = Clients::from_settings(settings());
  // The server has already counted the warm bundle's requests, so the checks below compare with
  // this baseline and not with zero.
  const std::size_t before = server_.request_count();
  EXPECT_EQ(fresh->embed_texts({"q"}, std::nullopt, true).size(), 1u);
  EXPECT_EQ(fresh->embed_texts({"kept"}, std::nullopt, false, true).size(), 1u);
  EXPECT_EQ(server_.request_count(), before);
  fresh->embed_texts({"doc"});
  EXPECT_EQ(server_.request_count(), before + 1);

  // Another endpoint is another scope.
  ModelEndpointServer other;
  config::Settings moved = settings();
  moved.embedding_url = other.base_url() + "/v1";
  // The query, the model and the store are unchanged and only the URL differs, so the request
  // proves that stored vectors are separated by endpoint.
  Clients::from_settings(moved)->embed_texts({"q"}, std::nullopt, true);
  EXPECT_EQ(other.request_count(), 1u);
}

TEST_F(EmbedTextsRoute, ColdRequestsKeepTheirOwnMemoryAndSkipTheStore) {
  auto bundle = Clients::from_settings(settings());
  {
    // While this guard lives, the first call sends and the second is answered from memory that
    // belongs to the cold request, hence one request for two calls.
    cache_db::request_cache_disabled cold(true);
    bundle->embed_texts({"q"}, std::nullopt, true);
    bundle->embed_texts({"q"}, std::nullopt, true);
    EXPECT_EQ(server_.request_count(), 1u);
  }
  // Neither the bundle's memory nor the store saw the cold request's vector.
  bundle->embed_texts({"q"}, std::nullopt, true);
  EXPECT_EQ(server_.request_count(), 2u);
  // Only the call after the block looked in the store and missed. Had the cold calls consulted it,
  // this count would be higher.
  EXPECT_EQ(bundle->cache_accounting->counter("embedding_persistent").misses, 1);
}

TEST_F(EmbedTextsRoute, MemoryKeepsTheNewestEntriesAfterACallThatReachedTheEndpoint) {
  auto bundle = Clients::from_settings(settings());
  std::vector<std::string> old;
  // 2040 old and 20 new texts make 2060 entries. Losing the 12 oldest leaves 2048, so o0 to o11 go
  // and o12 is the first survivor.
  for (int i = 0; i < 2040; ++i) old.push_back("o" + std::to_string(i));
  bundle->embed_texts(old);
  std::vector<std::string> fresh;
  for (int i = 0; i < 20; ++i) fresh.push_back("n" + std::to_string(i));
  bundle->embed_texts(fresh);
  // The 12 oldest went; the 13th oldest and the new ones are still there.
  const std::size_t before = server_.request_count();
  // The survivors are checked before the evicted texts, because the call for o0 and o11 reaches
  // the endpoint, adds two entries and can push out others.
  bundle->embed_texts({"o12", "n0", "n19"});
  EXPECT_EQ(server_.request_count(), before);
  bundle->embed_texts({"o0", "o11"});
  // Both texts appear in the request, so both were gone. o11 is the last one evicted and pins the
  // boundary from the other side.
  EXPECT_EQ(inputs().back(), (std::vector<std::string>{"o0", "o11"}));
}

}  // namespace
}  // namespace kavri::clients
