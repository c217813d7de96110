/*
 * Tests two generators that ask a chat model for a hypothetical answer to a query: a prose
 * passage, or code reduced to keywords and phrases. Replies are scripted in advance, and calls()
 * tells whether a request reached the model or was served from the cache. The cache key covers the
 * project context and the code language, so changing either asks again. Stored entries are checked
 * when read, and empty or failed results are not stored.
 */
#include "kavri/rank/hypothetical_channels.h"

#include <algorithm>

#include "kavri/rt/errors.h"
#include "kavri/store/llm_cache.h"
#include "kavri/text/query_channels/query_channels.h"
#include "kavri/text/query_transform.h"
#include "text/query_channels/channel_fixture.h"

namespace kavri::hypothetical_channels {
namespace {

using query_channels::ChannelTest;
using Strings = std::vector<std::string>;

// Membership is enough here, because the tests using it do not fix the order of the extracted
// names.
bool has(const Strings& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

const std::string kPoolCode =
    "import sqlalchemy\n\ndef make_engine(url, pool_size):\n"
    "    return sqlalchemy.create_engine(url, pool_size=pool_size)\n";

TEST_F(ChannelTest, HydeCachesThePassagePerProjectContext) {
  // Replies are used up in order, one per request that misses the cache; the last one is empty on
  // purpose.
  answer({"The pool keeps pool_size connections open.", "Another passage.", ""});
  ChannelOptions options;
  options.project_context = "db";
  EXPECT_EQ(hyde_generate("connection pool size", *bundle_, options), "The pool keeps pool_size connections open.");
  EXPECT_EQ(last_system(), query_transform::HYDE_PROMPT);
  // The repeated request must not consume the second reply, which is why the count stays at 1.
  EXPECT_EQ(hyde_generate("connection pool size", *bundle_, options), "The pool keeps pool_size connections open.");
  EXPECT_EQ(calls(), 1u);
  EXPECT_EQ(hyde_generate("connection pool size", *bundle_), "Another passage.");
  EXPECT_EQ(calls(), 2u);
  // An empty passage is never stored: the next request asks again.
  EXPECT_EQ(hyde_generate("other", *bundle_), "");
  answer({"Late passage."});
  EXPECT_EQ(hyde_generate("other", *bundle_), "Late passage.");
  // One call for the passage with context, one without, and two for "other", whose first, empty
  // reply was not kept.
  EXPECT_EQ(calls(), 4u);
}

TEST_F(ChannelTest, CodeHydeStoresIdentifiersNotCodeAndKeysTheLanguage) {
  answer({kPoolCode, kPoolCode});
  const auto [keywords, phrases] = code_hyde_generate("connection pool size", *bundle_, "python");
  EXPECT_TRUE(has(keywords, "create_engine")) << ::testing::PrintToString(keywords);
  EXPECT_TRUE(has(keywords, "make_engine"));
  EXPECT_TRUE(has(phrases, "sqlalchemy.create_engine")) << ::testing::PrintToString(phrases);
  EXPECT_NE(last_system().find("- Write in Python\n"), std::string::npos);
  // The second request gets the same pair from the cache, so the extracted names survive being
  // stored and read back.
  EXPECT_EQ(code_hyde_generate("connection pool size", *bundle_, "python"), std::make_pair(keywords, phrases));
  EXPECT_EQ(calls(), 1u);

  // Document mode ("" language) hashes the prompt without a language line.
  code_hyde_generate("connection pool size", *bundle_, "");
  EXPECT_EQ(calls(), 2u);
  EXPECT_EQ(last_system(), query_transform::code_hyde_system_prompt(""));
}

TEST_F(ChannelTest, CodeHydeSanitizesStoredKeywordsAndRejectsMalformedEntries) {
  const auto cache = llm_cache::get_llm_cache();
  // Rebuilds the key code_hyde_generate uses for Go with no project context. Prompt and parameters
  // must match exactly, or the entries planted below would be missed and a model call made.
  auto key_for = [&](const std::string& query) {
    return query_channels::detail::query_transform_cache_key(
        "code_hyde_generate", query, *bundle_, query_transform::code_hyde_system_prompt("go"),
        {{"code_lang", "go"}, {"ctx", ""}});
  };
  // An entry written under older rules: a non-string item, a fence label, a
  // one-letter atom, a repeat and a dotted name whose "Get" is a Go noise word;
  // the phrases come back as stored.
  cache->put(key_for("old"), llm_cache::Json::array({llm_cache::Json::array({"NewClient", 7, "```go", "x", "newclient",
                                                                             "http.Get"}),
                                                     llm_cache::Json::array({"http.Get"})}));
  const auto [keywords, phrases] = code_hyde_generate("old", *bundle_, "go");
  // The repeat is found without regard to case, and the first spelling, NewClient, is the one
  // kept.
  EXPECT_EQ(keywords, (Strings{"NewClient", "http"}));
  EXPECT_EQ(phrases, (Strings{"http.Get"}));

  // An entry needs two lists, keywords and phrases. One list alone, or a bare string in place of
  // the first, throws and does not count as a miss.
  cache->put(key_for("short"), llm_cache::Json::array({llm_cache::Json::array({"a"})}));
  EXPECT_THROW(code_hyde_generate("short", *bundle_, "go"), rt::ValueError);
  cache->put(key_for("flat"), llm_cache::Json::array({"NewClient", llm_cache::Json::array()}));
  EXPECT_THROW(code_hyde_generate("flat", *bundle_, "go"), rt::ValueError);
  // No model call at all proves that the planted entries were the ones read.
  EXPECT_EQ(calls(), 0u);
}

TEST_F(ChannelTest, CodeHydeFailuresStoreNothing) {
  // A cut-off fragment: the transform's warning is the only log line.
  server_.script("/v1/chat/completions", {test_support::make_chat_stream({"func Restart("}, "length")});
  {
    rt::log::CaptureSink sink;
    EXPECT_EQ(code_hyde_generate("restart", *bundle_, "go"), std::make_pair(Strings{}, Strings{}));
    EXPECT_TRUE(logged(sink, "Code HyDE transform failed: incomplete code generation: finish_reason=length"));
  }
  ChannelOptions raising;
  raising.raise_on_error = true;
  // The same query reaches the model again because the failure before it was not cached; with
  // raise_on_error the cut-off now throws where it gave empty lists.
  EXPECT_THROW(code_hyde_generate("restart", *bundle_, "go", raising), rt::ValueError);
  // Code with nothing to extract is stored neither.
  answer({"// nothing\n", "func RestartPod() {}"});
  // A comment alone yields no identifiers. Because the empty pair is not stored, the next call for
  // the same query gets the second reply and finds RestartPod.
  EXPECT_EQ(code_hyde_generate("restart", *bundle_, "go"), std::make_pair(Strings{}, Strings{}));
  EXPECT_TRUE(has(code_hyde_generate("restart", *bundle_, "go").first, "RestartPod"));
  EXPECT_EQ(calls(), 4u);
}

}  // namespace
}  // namespace kavri::hypothetical_channels
