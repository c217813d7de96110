/*
 * Checks the line protocol of the tokenize server end to end, with a stub dispatcher in place of
 * real models. A request line goes into reply_for_line, which parses it, hands the JSON object to
 * the dispatcher and turns failures into error replies; encode_message then renders the reply as
 * one line. The request_* helpers are tested both directly and through that path. Tests whose
 * requests fail inside reply_for_line hold a CaptureSink while they run, because such failures are
 * logged.
 */
#include "kavri/text/tokenize_server.h"

#include <gtest/gtest.h>

#include <climits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"

namespace kavri::tokenize_server {
namespace {

using nlohmann::ordered_json;

// A dispatcher with the real op routing but no models: enough to show the
// protocol's framing and error mapping around it.
ordered_json echo_dispatch(const ordered_json& req) {
  const ordered_json id = request_id(req);
  const ordered_json* op = request_op(req);
  // A request without an op gives a null pointer, so that check must come before is_string.
  // Missing and non-string ops both fall through to the unknown-op reply.
  if (op != nullptr && op->is_string()) {
    const auto name = op->get<std::string>();
    if (name == OP_PING) return ping_reply(id);
    if (name == OP_CUT_BATCH) {
      // Starting from an explicit array makes a request without texts answer "results": []; a
      // default-constructed value would stay null when the loop adds nothing.
      ordered_json results = ordered_json::array();
      // Each text becomes a one-token list, so ["中", "b"] comes back as [["中"], ["b"]].
      for (const auto& text : request_texts(req)) results.push_back(ordered_json::array({text}));
      return batch_reply(id, std::move(results));
    }
    if (name == OP_EXTRACT_TAGS_BATCH) {
      // A bad top_k throws here, and reply_for_line turns the exception into the error reply.
      const int top_k = request_top_k(req);
      return batch_reply(id, ordered_json::array({top_k}));
    }
    // The exception carries no id, yet the reply is expected to hold id 9, so reply_for_line has
    // to take the id from the request itself.
    if (name == "boom") throw rt::ValueError("backend broke");
  }
  return error_reply(id, unknown_op_error(op));
}

std::string reply_line(std::string_view line) { return encode_message(reply_for_line(line, echo_dispatch)); }

TEST(TokenizeProtocolTest, MessagesAreOneLineWithPythonSeparatorsAndRawUtf8) {
  EXPECT_EQ(encode_message(ping_reply(1)), "{\"id\": 1, \"ok\": true, \"backend\": \"ltp\"}\n");
  // The keys appear in insertion order because ordered_json keeps it; a sorting JSON type could
  // not guarantee id first in general.
  EXPECT_EQ(encode_message(batch_reply(2, ordered_json::parse(R"([["中文", "x"], []])"))),
            "{\"id\": 2, \"results\": [[\"中文\", \"x\"], []]}\n");
  EXPECT_EQ(encode_message(error_reply(nullptr, "a\nb")), "{\"id\": null, \"error\": \"a\\nb\"}\n");
  // A control character inside a string never becomes a raw line break.
  const std::string line = encode_message(batch_reply(3, ordered_json::array({"x\ny\r\u0001"})));
  // The first newline found is also the last byte, which proves there is exactly one.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(TokenizeProtocolTest, ErrorRepliesAreExactlyTheRepliesWithError) {
  EXPECT_TRUE(is_error_reply(error_reply(1, "x")));
  EXPECT_FALSE(is_error_reply(ping_reply(1)));
  EXPECT_FALSE(is_error_reply(batch_reply(1, ordered_json::array())));
  // A reply that is not an object must give false rather than throw.
  EXPECT_FALSE(is_error_reply(ordered_json::array()));
}

TEST(TokenizeProtocolTest, RepliesPerLine) {
  struct Case {
    std::string line;
    std::string reply;
  };
  // The line ending may be "\n", "\r\n" or absent. The id can be any JSON value and is echoed
  // unchanged, or null when missing. Op names are case-sensitive, so "Ping" is unknown, and a
  // missing op reads the same as a null one.
  const std::vector<Case> cases = {
      {"{\"id\": 1, \"op\": \"ping\"}\n", "{\"id\": 1, \"ok\": true, \"backend\": \"ltp\"}\n"},
      {"{\"op\": \"ping\"}", "{\"id\": null, \"ok\": true, \"backend\": \"ltp\"}\n"},
      {"{\"id\": \"a\", \"op\": \"ping\"}\r\n", "{\"id\": \"a\", \"ok\": true, \"backend\": \"ltp\"}\n"},
      {"{\"id\": {\"k\": [1.5]}, \"op\": \"ping\"}\n",
       "{\"id\": {\"k\": [1.5]}, \"ok\": true, \"backend\": \"ltp\"}\n"},
      {"{\"id\": 7}\n", "{\"id\": 7, \"error\": \"unknown op: None\"}\n"},
      {"{\"id\": 7, \"op\": null}\n", "{\"id\": 7, \"error\": \"unknown op: None\"}\n"},
      {"{\"id\": 7, \"op\": \"Ping\"}\n", "{\"id\": 7, \"error\": \"unknown op: 'Ping'\"}\n"},
      {"{\"id\": 2, \"op\": \"cut_batch\", \"texts\": [\"中\", \"b\"]}\n",
       "{\"id\": 2, \"results\": [[\"中\"], [\"b\"]]}\n"},
      {"{\"id\": 2, \"op\": \"cut_batch\"}\n", "{\"id\": 2, \"results\": []}\n"},
      {"{\"id\": 2, \"op\": \"cut_batch\", \"texts\": null}\n", "{\"id\": 2, \"results\": []}\n"},
      {"{\"id\": 9, \"op\": \"boom\"}\n", "{\"id\": 9, \"error\": \"ValueError: backend broke\"}\n"},
  };
  rt::log::CaptureSink quiet;
  for (const auto& c : cases) EXPECT_EQ(reply_line(c.line), c.reply) << c.line;
}

TEST(TokenizeProtocolTest, MalformedLinesGetErrorRepliesWithNullId) {
  struct Case {
    std::string line;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"\n", "invalid json: Expecting value: line 2 column 1 (char 1)"},
      {"{\"id\": 1, \"op\": \n", "invalid json: "},
      {"{\"id\": 1} trailing\n", "invalid json: Extra data"},
      {"[1, 2]\n", "TypeError: request must be a JSON object, got list"},
      {"\"ping\"\n", "TypeError: request must be a JSON object, got str"},
      {"3\n", "TypeError: request must be a JSON object, got int"},
      {"null\n", "TypeError: request must be a JSON object, got NoneType"},
      {std::string(100000, '[') + "\n", "RecursionError: "},
      {"{\"id\": 1, \"op\": \"\xff\"}\n", "UnicodeError: "},
  };
  rt::log::CaptureSink quiet;
  for (const auto& c : cases) {
    const ordered_json reply = reply_for_line(c.line, echo_dispatch);
    // Reading a missing key through operator[] on a const value is undefined, so this stops the
    // test first. The substr keeps the 100000-bracket line out of failure output.
    ASSERT_TRUE(reply.contains("id")) << c.line.substr(0, 40);
    EXPECT_TRUE(reply["id"].is_null()) << c.line.substr(0, 40);
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error_prefix))
        << c.line.substr(0, 40) << " -> " << reply["error"];
  }
}

TEST(TokenizeProtocolTest, OnlyFailuresOtherThanMalformedJsonAreLogged) {
  rt::log::CaptureSink capture;
  reply_for_line("not json\n", echo_dispatch);
  // This must be checked before the next two calls, since each of them adds a record.
  EXPECT_TRUE(capture.records().empty());
  // This is valid JSON but not an object, so it counts as a failure to log, unlike the unparsable
  // line above.
  reply_for_line("[1]\n", echo_dispatch);
  reply_for_line("{\"id\": 4, \"op\": \"boom\"}\n", echo_dispatch);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, rt::log::Level::ERROR);
    EXPECT_EQ(r.name, "kavri.tokenize_server");
    EXPECT_TRUE(r.message.starts_with("tokenize-server: dispatch failed\n")) << r.message;
  }
}

TEST(TokenizeProtocolTest, QuotedOps) {
  const ordered_json null_op = nullptr;
  // A null pointer stands for an absent op and a pointer to JSON null for an explicit one; both
  // print as None.
  EXPECT_EQ(quote_op(nullptr), "None");
  EXPECT_EQ(quote_op(&null_op), "None");
  // Quoting follows Python's repr: single quotes normally, double quotes when the text itself
  // holds an apostrophe.
  const ordered_json quote = "it's";
  EXPECT_EQ(unknown_op_error(&quote), "unknown op: \"it's\"");
  const ordered_json number = 3;
  EXPECT_EQ(unknown_op_error(&number), "unknown op: 3");
}

TEST(TokenizeProtocolTest, TextsOfARequest) {
  using Texts = std::vector<std::string>;
  // Values that Python treats as false all mean no texts, not a type error.
  for (const char* empty : {"{}", R"({"texts": null})", R"({"texts": []})", R"({"texts": false})",
                            R"({"texts": 0})"}) {
    EXPECT_EQ(request_texts(ordered_json::parse(empty)), Texts{}) << empty;
  }
  EXPECT_EQ(request_texts(ordered_json::parse(R"({"texts": ["b", "", "a"]})")), (Texts{"b", "", "a"}));
  // One non-string element rejects the whole list. A bare string is not split into characters, nor
  // is an object read as its keys.
  EXPECT_THROW(request_texts(ordered_json::parse(R"({"texts": ["a", 1]})")), rt::TypeError);
  EXPECT_THROW(request_texts(ordered_json::parse(R"({"texts": "abc"})")), rt::TypeError);
  EXPECT_THROW(request_texts(ordered_json::parse(R"({"texts": {"a": 1}})")), rt::TypeError);
}

TEST(TokenizeProtocolTest, TopKConversion) {
  struct Case {
    const char* request;
    int top_k;
  };
  // A missing top_k means 10. Fractions are cut toward zero, so 3.9 gives 3 and -2.5 gives -2.
  // Strings follow Python's int(): outer spaces, a sign and single underscores are accepted.
  // Values too large for int are clamped to INT_MAX.
  const std::vector<Case> ok = {
      {"{}", 10},
      {R"({"top_k": 3})", 3},
      {R"({"top_k": 3.9})", 3},
      {R"({"top_k": -2.5})", -2},
      {R"({"top_k": "7"})", 7},
      {R"({"top_k": " +12 "})", 12},
      {R"({"top_k": "1_000"})", 1000},
      {R"({"top_k": true})", 1},
      {R"({"top_k": 1e30})", INT_MAX},
      {R"({"top_k": 99999999999999})", INT_MAX},
  };
  rt::log::CaptureSink quiet;
  for (const auto& c : ok) EXPECT_EQ(request_top_k(ordered_json::parse(c.request)), c.top_k) << c.request;
  // An explicit null fails although a missing key does not, and "3.5" fails as a string although a
  // JSON fraction is truncated.
  for (const char* bad : {R"({"top_k": null})", R"({"top_k": "3.5"})", R"({"top_k": "abc"})", R"({"top_k": ""})",
                          R"({"top_k": "1__0"})", R"({"top_k": []})", R"({"top_k": {}})"}) {
    EXPECT_THROW(request_top_k(ordered_json::parse(bad)), rt::Error) << bad;
  }
  // Through the protocol the failure is an error reply in the failure form.
  EXPECT_EQ(reply_line("{\"id\": 1, \"op\": \"extract_tags_batch\", \"top_k\": \"x\"}"),
            "{\"id\": 1, \"error\": \"ValueError: invalid literal for int() with base 10: 'x'\"}\n");
}

}  // namespace
}  // namespace kavri::tokenize_server
