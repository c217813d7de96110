/*
 * Checks OCR at two levels. The dedup tests feed the text clean-up directly from tables of inputs
 * and expected outputs, while the OcrRoute tests build a client bundle from settings, point it at
 * a local HTTP server and compare both the returned text and the recorded request. Replies are
 * scripted before the call that consumes them. The server keeps its requests for the length of a
 * test, so request counts and last-request lookups depend on the order of calls.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "model_endpoint_server.h"
#include "scoped_env.h"
#include "test_files.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"

namespace kavri::clients {
namespace {

using test_support::Json;
using test_support::make_json;
using test_support::ModelEndpointServer;

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// The expected values fix three limits: a phrase must start the line, occur at least three times
// in a row and be two to fifty characters long. So 1111111 reads as 11 three times plus a 1, and
// keeping one copy gives 111, while abab has only two copies and stays.
TEST(OcrDedup, LineKeepsOneCopyOfAPhraseThatRepeatsFromItsStart) {
  std::string unit50, unit51;
  // The characters are all different, A to Z and then a to y, so no shorter phrase repeats inside
  // and only the length of 50 or 51 decides the outcome.
  for (int i = 0; i < 51; ++i) (i < 50 ? unit50 : unit51) += static_cast<char>(i < 26 ? 'A' + i : 'a' + i - 26);
  unit51 = unit50 + unit51;
  const std::pair<std::string, std::string> cases[] = {
      {" OCR. OCR. OCR. OCR.", " OCR."},
      {"abababtail", "abtail"},
      {"hello hello hello world", "hello world"},
      {"----------", "--"},
      {"1111111", "111"},
      {"aaaaaaaabb", "aabb"},
      {"abab", "abab"},
      {"xx hello hello hello", "xx hello hello hello"},
      {"ééé ééé ééé x", "ééé x"},
      {unit50 + unit50 + unit50, unit50},
      {unit51 + unit51 + unit51, unit51 + unit51 + unit51},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(detail::dedup_line_intra(line), want) << line;
}

TEST(OcrDedup, TranscriptLosesRepeatedLinesAndBlocks) {
  const std::string long_line = "a long line of recognized text";
  // Single lines collapse from two equal neighbours on, blocks only from three copies. A block at
  // the start may be followed by other text, as A B three times before C shows. A block after
  // other lines has to run to the end, where a last line that is a cut-off start of the block,
  // such as "a l", goes with it; a last line that differs leaves all copies in place.
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"a", "a", "a", "b"}, {"a", "b"}},
      {{"x", "", "", "", "y"}, {"x", "", "y"}},
      {{"A", "B", "A", "B", "A", "B", "C"}, {"A", "B", "C"}},
      {{"T1", "T2", "T3", "T4", "X", "Y", "X", "Y", "X", "Y"}, {"T1", "T2", "T3", "T4", "X", "Y"}},
      {{"T1", "T2", long_line, "Y", long_line, "Y", long_line, "Y", "a l"}, {"T1", "T2", long_line, "Y"}},
      {{"T1", "T2", long_line, "Y", long_line, "Y", long_line, "Y", long_line + "!"},
       {"T1", "T2", long_line, "Y", long_line, "Y", long_line, "Y", long_line + "!"}},
      {{"T1", "T2", "T3", "X", "Y", "X", "Y"}, {"T1", "T2", "T3", "X", "Y", "X", "Y"}},
      {{"r\r", "r\r", "s"}, {"r\r", "s"}},
  };
  for (const auto& [lines, want] : cases) EXPECT_EQ(detail::dedup_ocr_text(join(lines)), join(want)) << join(lines);
  // Input of nothing but whitespace comes back untouched, even though a run of blank lines inside
  // a text shrinks to one.
  for (const std::string blank : {"", "\n\n\n", " \t "}) EXPECT_EQ(detail::dedup_ocr_text(blank), blank);
}

Json completion(const Json& choices) { return Json{{"id", "c1"}, {"object", "chat.completion"}, {"choices", choices}}; }
Json one_choice(const std::string& content) {
  return Json::array({Json{{"index", 0},
                           {"message", {{"role", "assistant"}, {"content", content}}},
                           {"finish_reason", "stop"}}});
}

class OcrRoute : public ::testing::Test {
 protected:
  std::shared_ptr<Clients> bundle(const std::string& model = "vision-1") {
    config::Settings s;
    s.ocr_url = server_.base_url() + "/v1";
    s.ocr_model = model;
    s.ocr_api_key = "ok-1";
    return Clients::from_settings(s);
  }
  ModelEndpointServer server_;
  test_support::TempTree tree_{"kavri-ocr"};
};

// With no OCR URL, or no settings at all, the answer is an empty string and a missing file raises
// nothing. A URL without a client is a set-up error and throws.
TEST_F(OcrRoute, UnconfiguredOrClientlessBundles) {
  auto none = Clients::from_settings(config::Settings{});
  EXPECT_EQ(none->ocr(tree_.path("missing.png")), "");
  EXPECT_EQ(Clients().ocr("missing.png"), "");
  Clients bare;
  config::Settings s;
  s.ocr_url = server_.base_url();
  bare.settings = std::make_shared<const config::Settings>(s);
  try {
    bare.ocr(tree_.write("a.png", "x"));
    FAIL() << "read without an OCR client";
  } catch (const rt::RuntimeError& e) {
    EXPECT_EQ(e.message(), "OCR configured but ocr_llm client not initialized");
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(OcrRoute, SendsTheImageAndPromptAndCleansTheAnswer) {
  // The explicit length of 8 keeps the bytes after the embedded zero; built from the literal
  // alone, the string would stop at three.
  const std::string bytes("\xff\xd8\xff\x00jpeg", 8);
  const std::string image = tree_.write("scan.JPG", bytes);
  auto clients = bundle();
  server_.script("/v1/chat/completions", {make_json(completion(one_choice("Title\nrow\nrow\nrow\nend")))});
  EXPECT_EQ(clients->ocr(image), "Title\nrow\nend");
  const auto sent = server_.requests("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  const Json body = sent[0].json();
  EXPECT_EQ(body["model"], "vision-1");
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_FALSE(body.contains("stream"));
  const Json want_messages = Json::array(
      {Json{{"role", "user"},
            {"content", Json::array({Json{{"type", "image_url"},
                                          {"image_url", {{"url", "data:image/jpeg;base64," + rt::digest::b64encode(bytes)}}}},
                                     Json{{"type", "text"}, {"text", "Free OCR."}}})}}});
  EXPECT_EQ(body["messages"], want_messages);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer ok-1");

  // A reply with an empty choices list counts as no text, not as an error.
  server_.script("/v1/chat/completions", {make_json(completion(Json::array()))});
  EXPECT_EQ(clients->ocr(image), "");
}

TEST_F(OcrRoute, UnreadableImagesAndFailedRequestsReachTheCaller) {
  auto clients = bundle();
  EXPECT_THROW(clients->ocr(tree_.path("missing.png")), rt::FileNotFoundError);
  // An SVG image is drawn to PNG first; one that cannot be drawn fails before any request.
  EXPECT_ANY_THROW(clients->ocr(tree_.write("logo.svg", "not an svg document")));
  EXPECT_EQ(server_.request_count(), 0u);
  server_.script("/v1/chat/completions", {make_json(Json{{"error", "down"}}, 500)});
  EXPECT_ANY_THROW(clients->ocr(tree_.write("a.png", "png")));
}

// The id an OCR request carries follows the kind of server: the configured id for a
// remote one, the leaf id for the managed local server, the downloaded model's
// directory for another server on this machine.
TEST_F(OcrRoute, RequestModelFollowsTheKindOfServer) {
  test_support::TempTree home("kavri-ocr-home");
  kavri::testing::ScopedEnv home_env("HOME", home.root().string());
  const std::filesystem::path downloaded = home.root() / ".omlx" / "models" / "org" / "vision-2";
  std::filesystem::create_directories(downloaded);
  const std::string image = tree_.write("a.png", "png");
  const auto sent_model = [&](const std::string& url, const std::string& model) {
    config::Settings s;
    s.ocr_url = url;
    s.ocr_model = model;
    server_.script("/v1/chat/completions", {make_json(completion(one_choice("text")))});
    EXPECT_EQ(Clients::from_settings(s)->ocr(image), "text");
    return server_.requests("/v1/chat/completions").back().json()["model"].get<std::string>();
  };
  // Both loopback calls have to run before settings.json is written: once that file names this
  // port, the managed-server rule applies and org/vision-2 goes out as vision-2, as the later call
  // expects.
  const std::string loopback = server_.base_url() + "/v1";
  EXPECT_EQ(sent_model(loopback, "org/vision-2"), downloaded.string());
  EXPECT_EQ(sent_model(loopback, "org/not-downloaded"), "org/not-downloaded");
  // The managed server listens on the port its own settings file names.
  std::ofstream(home.root() / ".omlx" / "settings.json")
      << "{\"server\": {\"port\": " << server_.port() << "}}";
  // The temporary stream above closes at the end of its statement, so the file is complete before
  // this call.
  EXPECT_EQ(sent_model("http://localhost:" + std::to_string(server_.port()) + "/v1", "org/vision-2"), "vision-2");

  struct Case {
    std::string url, model, want;
  };
  const std::vector<Case> cases = {
      {"https://ocr.example.com/v1", "~/models/v", "~/models/v"},  // remote: never resolved
      {"localhost:8765/v1", "org/vision-2", "org/vision-2"},        // no "//": no host at all
      {"http://127.0.0.2:8765/v1", "org/vision-2", "org/vision-2"}, // not a loopback name
      {"http://[::1]:9/v1", "~/models/v", (home.root() / "models" / "v").string()},
      {"http://LOCALHOST:9/v1", "  ", "  "},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::localhost_request_model(c.url, c.model), c.want) << c.url;
}

}  // namespace
}  // namespace kavri::clients
