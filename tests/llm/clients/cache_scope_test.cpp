/*
 * Pins the identifiers under which embeddings and rerank scores are cached, and the endpoint
 * fields meant for traces. The persistent identifiers combine endpoint, model and request shaping
 * but leave the API key out, so users of different keys share entries; the in-memory embedding
 * scope adds the key to separate them. Because the strings themselves act as cache identity,
 * changing their layout makes entries stored under the old form unreachable.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavri/llm/api_client/api_client.h"
#include "kavri/llm/clients/clients.h"

namespace kavri::clients {
namespace {

using detail::cache_scope_id;
using detail::embedding_cache_model_id;
using detail::embedding_memory_scope;
using detail::endpoint_trace_fields;
using detail::rerank_cache_model_id;

TEST(CacheScopeTest, EmbeddingScopesNameEndpointAndModelAndKeepCredentialsOutOfTheStore) {
  config::Settings s;
  // The identifier is a compact JSON array of version tag, kind, endpoint and model. An unset
  // endpoint keeps its slot as an empty string, non-ASCII names stay as written, and quotes are
  // escaped so that a model name cannot run into the next field.
  EXPECT_EQ(embedding_cache_model_id(s, "m"), R"(["v1","embedding","","m"])");
  EXPECT_EQ(embedding_cache_model_id(s, "向量"), R"(["v1","embedding","","向量"])");
  EXPECT_EQ(embedding_cache_model_id(s, "a\"b"), R"(["v1","embedding","","a\"b"])");

  s.embedding_url = "http://127.0.0.1:8080/v1";
  // Copied after the URL is set and before the key is, so the two settings differ in nothing but
  // the key.
  config::Settings other_key = s;
  s.embedding_api_key = "key-one";
  other_key.embedding_api_key = "key-two";
  EXPECT_EQ(embedding_cache_model_id(s, "m"), R"(["v1","embedding","http://127.0.0.1:8080/v1","m"])");
  EXPECT_EQ(embedding_cache_model_id(s, "m"), embedding_cache_model_id(other_key, "m"));
  // The in-memory map is per credential: a vector fetched under one key is not
  // served to a request that sends another.
  const auto scope = embedding_memory_scope(s, "m");
  EXPECT_EQ(scope, (std::vector<std::string>{"embedding_memory", embedding_cache_model_id(s, "m"), "key-one"}));
  EXPECT_NE(scope, embedding_memory_scope(other_key, "m"));
}

TEST(CacheScopeTest, RerankScopeFollowsModelInstructionTaskAndNamespaceButNotTheKey) {
  config::Settings s;
  s.rerank_url = "http://h/rerank";
  s.rerank_api_format = "omlx";
  s.rerank_model = "bge-reranker-v2-m3";
  auto scope = [&](const config::Settings& st, const std::string& ns = "",
                   const std::optional<std::string>& model = std::nullopt) {
    return rerank_cache_model_id(st, ns, model);
  };
  // The first five slots are URL, API format, model, instruction and task. This model has no
  // default instruction, so the fourth slot stays empty.
  const std::string base = cache_scope_id("rerank", {"http://h/rerank", "omlx", "bge-reranker-v2-m3", "", "", ""});
  EXPECT_EQ(scope(s), base);
  // An override holding an empty string counts as no override: the model still comes from the
  // settings.
  EXPECT_EQ(scope(s, "", std::string()), base);
  EXPECT_NE(scope(s, "final"), base);
  config::Settings keyed = s;
  keyed.rerank_api_key = "secret";
  EXPECT_EQ(scope(keyed), base);
  EXPECT_EQ(scope(keyed).find("secret"), std::string::npos);

  struct Case {
    const char* name;
    std::string model, instruction, task;
    std::vector<std::string> expected;  // model, instruction, task
  };
  const std::string qwen = "Qwen/Qwen3-Reranker-0.6B";
  const std::string default_task(api_client::QWEN3_RERANK_DEFAULT_TASK);
  // The default instruction applies to the Qwen3 model only when instruction and task are both
  // blank; a task alone suppresses it. In the blank case the instruction " " is replaced by the
  // default, yet the task "  " stays in the scope unchanged, so that scope differs from the one
  // for two empty strings.
  const std::vector<Case> cases = {
      {"qwen3 default instruction", qwen, "", "", {qwen, default_task, ""}},
      {"task only", qwen, "", "t", {qwen, "", "t"}},
      {"instruction only", qwen, "i", "", {qwen, "i", ""}},
      {"blank pair takes the default, task kept as written", qwen, " ", "  ", {qwen, default_task, "  "}},
      {"other model has no default", "bge", "", "", {"bge", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Settings t = s;
    t.rerank_model = c.model;
    t.rerank_instruction = c.instruction;
    t.rerank_task = c.task;
    EXPECT_EQ(scope(t), cache_scope_id("rerank", {"http://h/rerank", "omlx", c.expected[0], c.expected[1],
                                                  c.expected[2], ""}));
  }
}

TEST(CacheScopeTest, EndpointTraceFieldsCarryOnlyHostPortAndPath) {
  struct Case {
    const char* url;
    const char* host;
    const char* path;
  };
  // User info, query and fragment are dropped while the port stays. An unclosed IPv6 bracket
  // yields two empty fields and no exception, and without a scheme the whole text counts as path,
  // leaving the host empty.
  for (const Case& c : std::vector<Case>{
           {"", "", ""},
           {"https://user:pw@rerank.example:8443/v1/rerank?key=abc#frag", "rerank.example:8443", "/v1/rerank"},
           {"http://[::1]:9000/rerank", "[::1]:9000", "/rerank"},
           {"http://[::1/rerank", "", ""},
           {"rerank.example/rerank", "", "rerank.example/rerank"},
       }) {
    SCOPED_TRACE(c.url);
    const auto [host, path] = endpoint_trace_fields(c.url);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(path, c.path);
  }
}

}  // namespace
}  // namespace kavri::clients
