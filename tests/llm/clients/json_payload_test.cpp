#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kavri/llm/clients/provider_policy.h"

namespace kavri::clients {
namespace {

// The first JSON array or object of a free model answer, exactly as written; an
// answer without one comes back cleaned (and then fails to decode).
TEST(ExtractJsonPayloadTest, FindsTheFirstValueThatDecodes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(Here: {"a": [1, 2]} and [3])", R"({"a": [1, 2]})"},
      {R"([1, 2] {"a": 1})", "[1, 2]"},
      {"x [] y", "[]"},
      // Fences: on their own lines, around a one-line value, and a value on the
      // opening fence line (found in the unfenced text).
      {"```json\n[1, 2]\n```", "[1, 2]"},
      {"```{\"a\":1}```", "{\"a\":1}"},
      {"```[7]\nmore text\n```", "[7]"},
      // Failed attempts are passed over without skipping what they covered.
      {R"(text [not json] then {"k": "v"})", R"({"k": "v"})"},
      {"{bad} [1,2]", "[1,2]"},
      {R"({"a": [1,2])", "[1,2]"},
      {"{\"s\": \"a\tb\"} [2]", "[2]"},
      {"{\"a\": 1}}", "{\"a\": 1}"},
      // Inner layout is kept; brackets inside strings belong to their value.
      {"{\n  \"a\" : [ 1 ,\n 2 ]\n} tail", "{\n  \"a\" : [ 1 ,\n 2 ]\n}"},
      {R"({"s": "a ] } [ {"})", R"({"s": "a ] } [ {"})"},
      {R"({"s": "a \" ] b"} x)", R"({"s": "a \" ] b"})"},
      {"[NaN, Infinity, -Infinity]", "[NaN, Infinity, -Infinity]"},
      {R"(["é", "日本"] done)", R"(["é", "日本"])"},
      // Reasoning blocks never contribute a value.
      {R"(<think>{"x":1}</think> {"y": 2})", R"({"y": 2})"},
      {R"(<think>unclosed {"x":1})", ""},
      // No value: the cleaned answer.
      {"no json here", "no json here"},
      {"Final Answer: no json", "no json"},
      {"Thinking Process: hmm\nno json", ""},
      {"```\nno json\n```", "no json"},
      {" \n\t ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(extract_json_payload(in), out) << in;
}

}  // namespace
}  // namespace kavri::clients
