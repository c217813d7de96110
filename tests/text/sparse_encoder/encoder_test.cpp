/*
 * Checks the encoder that turns a query into ranked expansion terms with the help of a service and
 * a local tokenizer file. A call fetches the service's info, has the query tokenized, cuts the
 * token row into windows that fit the limits, sends these as ids, then filters, merges, ranks and
 * caps the returned pairs. Most tests run against a local scripted server whose handlers read the
 * fixture's row and answer at request time, so changing those changes the next reply. The last
 * part calls the window cutter directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "kavri/config/settings.h"
#include "kavri/llm/api_client/api_client.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/text/sparse_encoder/sparse_encoder.h"
#include "model_endpoint_server.h"
#include "test_files.h"

namespace kavri::sparse_encoder {
namespace {

using detail::Json;
using test_support::make_json;
using test_support::make_text;
using test_support::ModelEndpointServer;
using test_support::RecordedRequest;
using test_support::ScriptedResponse;
using test_support::TempTree;

// Which kind of failure a call ended in, and its message.
std::string failure_of(const std::function<void()>& call) {
  // The first matching handler wins, so a narrower error type has to stand before a base it
  // derives from. An exception of another kind passes through and fails the test.
  try {
    call();
  } catch (const rt::TimeoutError& e) {
    return std::string("timeout: ") + e.what();
  } catch (const rt::OSError& e) {
    return std::string("io: ") + e.what();
  } catch (const rt::ValueError& e) {
    return std::string("value: ") + e.what();
  } catch (const rt::RuntimeError& e) {
    return std::string("runtime: ") + e.what();
  }
  return "<no failure>";
}

// A WordPiece vocabulary: [CLS] 0 and [SEP] 1 are special; 15 and 5 both decode
// to "mutex".
const char* TOKENIZER = R"({
  "added_tokens": [{"id": 0, "content": "[CLS]", "special": true}, {"id": 1, "content": "[SEP]", "special": true}],
  "model": {"type": "WordPiece", "continuing_subword_prefix": "##", "vocab": {
    "[CLS]": 0, "[SEP]": 1, "lock": 2, "spin": 3, "##ning": 4, "mutex": 5, "semaphore": 6, "Thread": 7,
    "[unused]": 8, "a": 9, "b": 10, "c": 11, "d": 12, "e": 13, "f": 14, "Mutex": 15, "g": 16, "h": 17,
    "##g": 18, "futex": 19}}})";

// The offsets are fixed at zero, so nothing these tests expect can depend on where a token stood
// in the query.
Json token(std::int64_t id, const std::string& text, bool special = false) {
  return {{"id", id}, {"text", text}, {"special", special}, {"start", 0}, {"stop", 0}};
}
Json item(std::int64_t id, double weight) { return {{"index", id}, {"value", weight}}; }

// The defaults are wide enough for the short rows used here to fit one window; a test narrows just
// the limit it is about.
Json info(int max_input = 512, int max_tokens = 16384, int max_rows = 32) {
  return {{"model_id", "naver/splade-v3"},
          {"model_type", {{"embedding", {{"pooling", "splade"}}}}},
          {"max_input_length", max_input},
          {"max_batch_tokens", max_tokens},
          {"max_client_batch_size", max_rows}};
}

// A scripted TEI server at base path /tei; the sparse answer is built from the
// windows the encoder sent.
class SparseServer : public ::testing::Test {
 protected:
  // One test also calls this by hand to undo what a case changed. It restores the tokenizer, the
  // URL, the info reply, the row and both handlers, but not the expected model, the key or the
  // answer.
  void SetUp() override {
    tokenizer_path = tree.write("tokenizer.json", TOKENIZER);
    // The blanks and the trailing slash must be trimmed, or the request paths would not match the
    // ones scripted below.
    settings.sparse_url = "  " + server.base_url() + "/tei/  ";
    settings.sparse_tokenizer_path = tokenizer_path;
    server.script("/tei/info", {make_json(info())});
    // The query "spinning lock" becomes three content tokens between two special ones, with
    // "spinning" split into "spin" and "##ning".
    row = {token(0, "[CLS]", true), token(3, "spin"), token(4, "##ning"), token(2, "lock"), token(1, "[SEP]", true)};
    server.on("/tei/tokenize", [this](const RecordedRequest&) { return make_json(Json::array({row})); });
    server.on("/tei/embed_sparse", [this](const RecordedRequest& request) {
      const Json windows = request.json()["inputs"];
      Json out = Json::array();
      // The reply holds one vector per window sent, and at() throws when the encoder sends more
      // windows than the test prepared.
      for (std::size_t i = 0; i < windows.size(); ++i) out.push_back(answer.at(i));
      return make_json(out);
    });
  }

  SparseEncoding encode(const std::string& query = "spinning lock", std::optional<double> deadline = std::nullopt) {
    return encode_sparse_query(query, settings, deadline);
  }

  TempTree tree{"sparse-encoder"};
  ModelEndpointServer server;
  config::Settings settings;
  std::string tokenizer_path;
  Json row;
  Json answer = Json::array({Json::array()});
};

TEST_F(SparseServer, EncodesAQueryIntoRankedExpansionTermsThroughTheVerifiedService) {
  settings.sparse_api_key = "  sk-sparse  ";
  settings.sparse_model = " naver/splade-v3 ";
  // Ids 2, 4 and 0 occur in the query's own row and are filtered. Id 8, "[unused]", is dropped too
  // despite its weight of 2.0, yet it does not count as an input term. That leaves 5, 6, 7 and 19.
  answer = Json::array({Json::array({item(2, 0.9), item(5, 0.8), item(7, 0.3), item(6, 0.8), item(4, 1.5),
                                     item(8, 2.0), item(0, 3.0), item(19, 0.05)})});
  const SparseEncoding encoding = encode(" spinning lock ");

  // Weight decides the order and the term text breaks ties, so "mutex" precedes "semaphore" at 0.8
  // although it came first in the reply anyway. "Thread" comes out in small letters.
  EXPECT_EQ(encoding.terms, (std::vector<SparseToken>{{5, "mutex", 0.8}, {6, "semaphore", 0.8}, {7, "thread", 0.3},
                                                      {19, "futex", 0.05}}));
  EXPECT_EQ(encoding.model, "naver/splade-v3");
  EXPECT_EQ(encoding.tokenizer_sha256, rt::digest::sha256_hex(TOKENIZER));
  // This counts the pairs as received: four kept, three of the query's own and one unused token
  // make eight.
  EXPECT_EQ(encoding.raw_terms, 8);
  // The count includes both special tokens, not just the three content ones.
  EXPECT_EQ(encoding.input_tokens, 5);
  EXPECT_EQ(encoding.windows, 1);
  EXPECT_EQ(encoding.input_terms_filtered, 3);  // lock, ##ning and [CLS] are the query's own

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /tei/info");
  EXPECT_EQ(requests[1].method + " " + requests[1].path, "POST /tei/tokenize");
  EXPECT_EQ(requests[2].method + " " + requests[2].path, "POST /tei/embed_sparse");
  // The query goes out with its blanks intact, unlike the key and the model name, which are
  // trimmed.
  EXPECT_EQ(requests[1].json(), (Json{{"inputs", " spinning lock "}, {"add_special_tokens", true}}));
  // The windows are sent as token ids, not text, and truncation is off so that the service cannot
  // silently shorten a window.
  EXPECT_EQ(requests[2].json(), (Json{{"inputs", Json::array({Json::array({0, 3, 4, 2, 1})})}, {"truncate", false}}));
  for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer sk-sparse");
}

TEST_F(SparseServer, WindowsAreMergedPerTermAndTheResultIsCapped) {
  // The ten-token row of two windows; "mutex" comes from both, the heavier wins;
  // "lock" (a query id) is in both windows and filtered once.
  row = {token(0, "[CLS]", true), token(9, "a"),  token(10, "b"), token(11, "c"),
         token(12, "d"),          token(13, "e"), token(14, "f"), token(18, "##g"),
         token(2, "lock"),        token(1, "[SEP]", true)};
  // A limit of 8 leaves six places between the special tokens. Six content tokens would end at "f"
  // and cut it off from "##g", so the first window stops after "e" and "f" opens the second.
  server.script("/tei/info", {make_json(info(8))});
  // Ids 15 and 5 both read "mutex", with 0.4 in the first window and 0.7 in the second, so the
  // result carries id 5. The three terms at 0.5 then follow in alphabetical order.
  answer = Json::array({Json::array({item(15, 0.4), item(2, 0.9), item(6, 0.5)}),
                        Json::array({item(5, 0.7), item(2, 0.9), item(7, 0.5), item(16, 0.5)})});
  SparseEncoding encoding = encode();
  EXPECT_EQ(encoding.windows, 2);
  EXPECT_EQ(server.requests("/tei/embed_sparse")[0].json()["inputs"],
            (Json::array({Json::array({0, 9, 10, 11, 12, 13, 1}), Json::array({0, 14, 18, 2, 1})})));
  EXPECT_EQ(encoding.terms, (std::vector<SparseToken>{{5, "mutex", 0.7}, {16, "g", 0.5}, {6, "semaphore", 0.5},
                                                      {7, "thread", 0.5}}));
  // Three pairs from the first window and four from the second, counted before merging.
  EXPECT_EQ(encoding.raw_terms, 7);
  EXPECT_EQ(encoding.input_terms_filtered, 1);
  EXPECT_EQ(encoding.input_tokens, 10);

  // Equal weights: the first pair seen stays.
  answer = Json::array({Json::array({item(15, 0.6)}), Json::array({item(5, 0.6)})});
  // Id 15 stays although 5 is the lower id, so arrival order settles a tie within one term.
  EXPECT_EQ(encode().terms, (std::vector<SparseToken>{{15, "mutex", 0.6}}));

  // Every pair dropped: no terms, every pair still counted.
  answer = Json::array({Json::array({item(2, 0.6), item(4, 0.1)}), Json::array({item(18, 0.6)})});
  encoding = encode();
  // Ids 2 and 18 are in the query's row. Id 4, "##ning", is not, but as a continuation piece it is
  // no whole word and goes as well. An empty result is a normal outcome, not an error.
  EXPECT_TRUE(encoding.terms.empty());
  EXPECT_EQ(encoding.raw_terms, 3);
}

TEST(SparseEncoderCap, ThreeHundredTermsGiveTheHeaviestTwoHundredFiftySix) {
  TempTree tree("sparse-encoder");
  Json vocab = {{"[CLS]", 0}, {"[SEP]", 1}, {"query", 2}};
  Json items = Json::array();
  for (int i = 0; i < 300; ++i) {
    // Padding to three digits makes alphabetical order agree with numeric order, so "w099" comes
    // before "w100" and ties can be predicted.
    const std::string word = fmt::format("w{:03d}", i);
    vocab[word] = 10 + i;
    // Weights fall in steps of two terms, so ties are broken by term order.
    items.push_back(item(10 + i, 1.0 - (i / 2) * 0.001));
  }
  // The pairs now arrive lightest first, so an encoder that kept the first 256 without sorting
  // would return the wrong ones.
  std::reverse(items.begin(), items.end());
  Json doc = {{"added_tokens", Json::array({{{"id", 0}, {"special", true}}, {{"id", 1}, {"special", true}}})},
              {"model", {{"type", "WordPiece"}, {"vocab", vocab}}}};
  ModelEndpointServer server;
  server.script("/info", {make_json(info())});
  server.script("/tokenize", {make_json(Json::array({Json::array(
                                 {token(0, "[CLS]", true), token(2, "query"), token(1, "[SEP]", true)})}))});
  server.script("/embed_sparse", {make_json(Json::array({items}))});
  config::Settings settings;
  settings.sparse_url = server.base_url();
  settings.sparse_tokenizer_path = tree.write("tokenizer.json", doc.dump());
  const SparseEncoding encoding = encode_sparse_query("query", settings);
  ASSERT_EQ(encoding.terms.size(), MAX_DECODED_TERMS);
  EXPECT_EQ(encoding.terms.front().term, "w000");
  // Terms 0 and 1 share the weight 1.0, so this pair shows the tie order. At the other end 254 and
  // 255 share 0.873, and the cap falls right after them.
  EXPECT_EQ(encoding.terms[1].term, "w001");
  EXPECT_EQ(encoding.terms.back().term, "w255");
  // The cap applies to the returned terms, not to the count of pairs received.
  EXPECT_EQ(encoding.raw_terms, 300);
  // No key configured: no Authorization header at all.
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("Authorization"), std::nullopt);
}

TEST_F(SparseServer, RefusesBadArgumentsBeforeAnyRequest) {
  // A query of nothing but blanks and tabs counts as empty, even though other queries are sent
  // untrimmed.
  EXPECT_EQ(failure_of([&] { encode(" \t "); }), "value: sparse query must be non-empty");
  const std::string port = std::to_string(server.port());
  // Where a host is given it is the running server, so a request sent in spite of the bad URL
  // would show up in the count checked below.
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"127.0.0.1:" + port, "value: sparse_url must be an HTTP(S) base URL"},
      {"ftp://127.0.0.1:" + port, "value: sparse_url must be an HTTP(S) base URL"},
      {"http:///path", "value: sparse_url must be an HTTP(S) base URL"},
      {"", "value: sparse_url must be an HTTP(S) base URL"},
      {"http://127.0.0.1:" + port + "/tei?x=1", "value: sparse_url must not contain a query or fragment"},
      {"http://127.0.0.1:" + port + "/tei#top", "value: sparse_url must not contain a query or fragment"},
  };
  for (const auto& [url, failure] : urls) {
    settings.sparse_url = url;
    EXPECT_EQ(failure_of([&] { encode(); }), failure) << url;
  }
  settings.sparse_url = server.base_url() + "/tei";
  // A comparison with NaN is false, so a NaN deadline could never be seen as passed; it has to be
  // refused up front.
  EXPECT_EQ(failure_of([&] { encode("q", std::numeric_limits<double>::quiet_NaN()); }),
            "value: sparse deadline must be finite");
  EXPECT_EQ(failure_of([&] { encode("q", std::numeric_limits<double>::infinity()); }),
            "value: sparse deadline must be finite");
  // A spent deadline fails before the tokenizer file is even read.
  settings.sparse_tokenizer_path = tree.path("missing.json");
  EXPECT_EQ(failure_of([&] { encode("q", monotonic_seconds() - 1.0); }), "timeout: sparse encoder deadline exhausted");
  // Without a deadline the same settings reach the missing file, which proves that the timeout
  // above came before the read.
  EXPECT_THROW(encode("q"), rt::FileNotFoundError);
  // One count covers every refusal so far, the missing tokenizer file included.
  EXPECT_EQ(server.request_count(), 0u);

  // An upper-case scheme and trailing slashes are fine; the path stays.
  settings.sparse_tokenizer_path = tokenizer_path;
  settings.sparse_url = "HTTP://127.0.0.1:" + port + "/tei//";
  EXPECT_EQ(encode().model, "naver/splade-v3");
  // The two trailing slashes are gone before the endpoint name is joined on.
  EXPECT_EQ(server.requests()[0].path, "/tei/info");
}

TEST_F(SparseServer, ServiceAnswersThatCannotBeTrustedFailWithTheirKind) {
  using Script = std::function<void()>;
  // Replaces a single key in an otherwise good reply, so a refusal can be put down to that key
  // alone.
  const auto info_with = [](const char* key, Json value) {
    Json i = info();
    i[key] = std::move(value);
    return i;
  };
  ScriptedResponse redirect = make_text("", 307, "text/plain", {{"Location", "/tei/elsewhere"}});
  // A case changes the fresh fixture and names the exact failure expected. Types count as well as
  // values: a limit of 512.0 or an id of 4.0 is refused although it equals an acceptable number.
  // Transport and HTTP status failures are reported as "io", while replies that arrive but make no
  // sense are reported as "value".
  const std::vector<std::tuple<std::string, Script, std::string>> cases = {
      {"503", [&] { server.script("/tei/info", {make_text("busy", 503)}); }, "io: sparse encoder returned HTTP 503"},
      {"307 not followed", [&] { server.script("/tei/info", {redirect}); }, "io: sparse encoder returned HTTP 307"},
      {"dropped", [&] { server.script("/tei/info", {test_support::make_drop()}); },
       "io: sparse encoder transport failed"},
      {"not json", [&] { server.script("/tei/info", {make_text("{", 200, "application/json")}); },
       "value: sparse encoder returned invalid JSON"},
      {"not decodable", [&] { server.script("/tei/info", {make_text("\xff\xfe", 200, "application/json")}); },
       "value: sparse encoder returned invalid JSON"},
      {"info array", [&] { server.script("/tei/info", {make_json(Json::array())}); },
       "value: sparse service info is malformed"},
      {"blank model", [&] { server.script("/tei/info", {make_json(info_with("model_id", " "))}); },
       "value: sparse service has no model identity"},
      {"model type text", [&] { server.script("/tei/info", {make_json(info_with("model_type", "splade"))}); },
       "value: sparse service has no model type"},
      {"mean pooling",
       [&] { server.script("/tei/info", {make_json(info_with("model_type", {{"embedding", {{"pooling", "mean"}}}}))}); },
       "value: sparse service is not using SPLADE pooling"},
      {"model with a trailing blank",
       [&] {
         // The configured name is trimmed, but the service's own name is compared as it came, so
         // the blank at its end is enough for a mismatch.
         settings.sparse_model = "naver/splade-v3";
         server.script("/tei/info", {make_json(info_with("model_id", "naver/splade-v3 "))});
       },
       "value: sparse service model does not match sparse_model"},
      {"limit as float", [&] { server.script("/tei/info", {make_json(info_with("max_input_length", 512.0))}); },
       "value: sparse service limits are malformed"},
      {"limit as bool", [&] { server.script("/tei/info", {make_json(info_with("max_batch_tokens", true))}); },
       "value: sparse service limits are malformed"},
      {"limit zero", [&] { server.script("/tei/info", {make_json(info_with("max_client_batch_size", 0))}); },
       "value: sparse service limits are malformed"},
      {"unknown id", [&] { row[2]["id"] = 999; }, "value: sparse service tokenizer does not match local vocabulary"},
      {"id as float", [&] { row[2]["id"] = 4.0; }, "value: sparse service tokenizer does not match local vocabulary"},
      {"special not special locally", [&] { row[3]["special"] = true; },
       "value: sparse service tokenizer does not match local vocabulary"},
      {"special as text", [&] { row[3]["special"] = "false"; },
       "value: sparse service tokenizer does not match local vocabulary"},
      {"token not an object", [&] { row[3] = 2; }, "value: sparse tokenizer token is malformed"},
      {"two rows", [&] { server.on("/tei/tokenize", [this](const RecordedRequest&) { return make_json({row, row}); }); },
       "value: sparse tokenizer must return one non-empty token row"},
      {"sparse answer short", [&] { server.script("/tei/embed_sparse", {make_json(Json::array())}); },
       "value: sparse response must contain one vector per input window"},
      {"sparse answer 500", [&] { server.script("/tei/embed_sparse", {make_text("", 500)}); },
       "io: sparse encoder returned HTTP 500"},
  };
  for (const auto& [name, script, failure] : cases) {
    // Rebuilds the row and the replies, so the damage done by the previous case does not reach
    // this one.
    SetUp();
    // One case sets the expected model and the setup leaves it alone, so it is cleared by hand.
    settings.sparse_model.clear();
    script();
    EXPECT_EQ(failure_of([&] { encode(); }), failure) << name;
  }
  // Had the redirect been followed, its target would have a recorded request.
  EXPECT_TRUE(server.requests("/tei/elsewhere").empty());

  // The replaced client error is kept as the cause.
  SetUp();
  server.script("/tei/info", {test_support::make_drop()});
  try {
    encode();
    ADD_FAILURE() << "no failure";
  } catch (const rt::OSError& e) {
    // This rethrows the nested cause if there is one. Without a cause nothing is thrown, and the
    // expectation fails.
    EXPECT_THROW(std::rethrow_if_nested(e), api_client::HttpTransportError);
  }
}

TEST_F(SparseServer, TheWholeCallStaysWithinItsBudget) {
  // The stall sits on the second request, so the info exchange has already used part of the budget
  // when the wait begins.
  server.script("/tei/tokenize", {test_support::make_stall()});
  // A later caller deadline never lengthens the budget.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of([&] { encode("q", monotonic_seconds() + 30.0); }), "timeout: sparse encoder request timed out");
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The two bounds bracket the encoder's own budget. A wait ruled by the caller's 30 seconds would
  // break the upper one, and an instant failure the lower one.
  EXPECT_LT(elapsed, 1.2);
  EXPECT_GT(elapsed, 0.6);

  // An earlier caller deadline shortens it.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of([&] { encode("q", monotonic_seconds() + 0.2); }), "timeout: sparse encoder request timed out");
  // This ceiling equals the lower bound above, so a run that ignored the 0.2 seconds and used its
  // full budget would fail here.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - again).count(), 0.6);
}

// ---------------------------------------------------------------------------
// Input windows.

detail::TokenizerVocabulary example_vocabulary(std::string kind) {
  // A token's id is its place in the array, with the special tokens at both ends. Id 7, "##g", is
  // the piece that can continue a word.
  detail::TokenizerVocabulary v;
  const char* tokens[] = {"[CLS]", "a", "b", "c", "d", "e", "f", "##g", "h", "[SEP]"};
  for (std::int64_t i = 0; i < 10; ++i) v.by_id[i] = tokens[i];
  v.special_ids = {0, 9};
  v.kind = std::move(kind);
  // With an empty prefix "##g" is an ordinary token, so the same row may be cut at a different
  // place for the two kinds.
  v.continuation_prefix = v.kind == "wordpiece" ? "##" : "";
  return v;
}

Json example_row(std::vector<std::int64_t> ids = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}) {
  Json tokens = Json::array();
  // The text is the same for every token, so word boundaries have to come from the ids and the
  // local vocabulary.
  for (std::int64_t id : ids) tokens.push_back(token(id, "t", id == 0 || id == 9));
  return Json::array({tokens});
}

using Windows = std::vector<std::vector<std::int64_t>>;

TEST(SparseInputWindows, CutsContentBetweenTheSpecialTokensWithoutSplittingWords) {
  const auto wp = example_vocabulary("wordpiece");
  const auto bpe = example_vocabulary("byte_bpe");
  auto cut = detail::input_windows(example_row(), wp, info(8));
  // Six content places would take ids 1 to 6, but 7 continues the word begun by 6. The cut moves
  // back by one, and 6 goes to the next window together with 7.
  EXPECT_EQ(cut.windows, (Windows{{0, 1, 2, 3, 4, 5, 9}, {0, 6, 7, 8, 9}}));
  EXPECT_EQ(cut.row_ids, (std::set<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // The size of the row is counted once, without the special tokens repeated in the second window.
  EXPECT_EQ(cut.row_tokens, 10u);
  // Nothing marks 7 as a continuation here, so the first window fills all six places.
  EXPECT_EQ(detail::input_windows(example_row(), bpe, info(8)).windows,
            (Windows{{0, 1, 2, 3, 4, 5, 6, 9}, {0, 7, 8, 9}}));
  // A row of exactly the limit is one window, the row itself.
  EXPECT_EQ(detail::input_windows(example_row(), wp, info(10)).windows, (Windows{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}));
  // A special token inside the content stays where it is.
  EXPECT_EQ(detail::input_windows(example_row({0, 1, 9, 2, 3, 9}), wp, info(4)).windows,
            (Windows{{0, 1, 9, 9}, {0, 2, 3, 9}}));

  const auto fails = [](const Json& row, const detail::TokenizerVocabulary& v, const Json& limits) {
    return failure_of([&] { detail::input_windows(row, v, limits); });
  };
  // A limit of 4 leaves two places, while token 1 and its three continuations form one word of
  // four tokens, which cannot be split.
  EXPECT_EQ(fails(example_row({0, 1, 7, 7, 7, 9}), wp, info(4)), "value: sparse query word exceeds model input limit");
  // Between the outer pair there are just two more special tokens, so no window would carry
  // content.
  EXPECT_EQ(fails(example_row({0, 9, 0, 9}), wp, info(3)), "value: sparse tokenizer has no encodable content window");
  // The two special tokens use up the whole limit and leave no place for content.
  EXPECT_EQ(fails(example_row({0, 1, 2, 9}), wp, info(2)), "value: sparse tokenizer has no encodable content window");
  // Eight content tokens at two per window need at least four windows, and the service takes two
  // rows in a batch.
  EXPECT_EQ(fails(example_row(), wp, info(4, 16384, 2)), "value: sparse query exceeds service batch budget");
  // The windows hold 7 and 5 tokens, 12 together, which is one over this budget; the next check
  // shows that exactly 12 passes. Padding both to the longer one would make 14, so it is the plain
  // sum that counts.
  EXPECT_EQ(fails(example_row(), wp, info(8, 11)), "value: sparse query exceeds service batch budget");
  EXPECT_EQ(detail::input_windows(example_row(), wp, info(8, 12)).windows.size(), 2u);
  // Limits that are not an object are reported as missing, while an object lacking one of the
  // keys, as below, is reported as malformed.
  EXPECT_EQ(fails(example_row(), wp, Json::array()), "value: sparse service limits are missing");
  Json missing = info();
  missing.erase("max_batch_tokens");
  EXPECT_EQ(fails(example_row(), wp, missing), "value: sparse service limits are malformed");
  // A row without tokens is refused like a reply that is no array at all, so the cutter does not
  // have to handle an empty row later.
  EXPECT_EQ(fails(Json::array({Json::array()}), wp, info()), "value: sparse tokenizer must return one non-empty token row");
  EXPECT_EQ(fails(Json::object(), wp, info()), "value: sparse tokenizer must return one non-empty token row");
}

}  // namespace
}  // namespace kavri::sparse_encoder
