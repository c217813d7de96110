/*
 * Checks how model output is cleaned before it serves as a query: think blocks are cut out, single
 * lines are recognised as reasoning talk, and a whole reply is reduced to its usable text. Each
 * test maps input strings to expected results, and the sanitizer's table also holds a think block,
 * so block removal is part of that cleanup.
 */
#include <gtest/gtest.h>

#include "kavri/llm/clients/provider_policy.h"

namespace kavri::clients {
namespace {

using Case = std::pair<std::string, std::string>;

TEST(StripReasoningBlocks, RemovesWrappedBlocksOnly) {
  // An unclosed tag at the start removes everything, but after real text it is kept, as is a
  // closing tag without an opening one. Blocks do not nest: the first closing tag ends the block,
  // so the nested case leaves "c</think>d".
  const Case cases[] = {
      {"<think>plan</think>\n\nfoo bar", "foo bar"},
      {"<THINK>x</Think>answer", "answer"},
      {"<think>unfinished reasoning", ""},
      {"<think>only</think>", ""},
      {"before <think>x</think> after", "before  after"},
      {"Answer first <think>trailing", "Answer first <think>trailing"},
      {"reasoning...</think>answer", "reasoning...</think>answer"},
      {"<think>a<think>b</think>c</think>d", "c</think>d"},
      {"<think>\nline one\nline two\n</think>\nreal", "real"},
      {"  \u3000 ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_reasoning_blocks(in), want) << in;
}

TEST(NormalizeQueryReasoningLine, DropsMarkerMarkupAndCase) {
  // The leading dash, the asterisks, the underscore and the ">" go, runs of blanks shrink to one
  // and letters become lower case. One list marker is removed at most, so "- 1. x" keeps its "1.".
  EXPECT_EQ(detail::normalize_query_reasoning_line("  - **Final  Answer:**  Foo_bar > x "), "final answer: foobar x");
  EXPECT_EQ(detail::normalize_query_reasoning_line("12) #Heading"), "heading");
  EXPECT_EQ(detail::normalize_query_reasoning_line("- 1. x"), "1. x");
  EXPECT_EQ(detail::normalize_query_reasoning_line("\u2022 ROLE:\u00A0x"), "role: x");
  EXPECT_FALSE(detail::is_query_reasoning_intro("   "));
  EXPECT_FALSE(detail::is_query_reasoning_meta(""));
  // The two predicates differ: this line is meta talk but does not introduce reasoning.
  EXPECT_TRUE(detail::is_query_reasoning_meta("Tasks for today"));
  EXPECT_FALSE(detail::is_query_reasoning_intro("Tasks for today"));
  EXPECT_TRUE(detail::is_query_reasoning_intro("**Let's think** step by step"));
}

TEST(SanitizeQueryTransformText, CleansModelOutput) {
  // Labels count at the start of the text, so "The answer: 42" stays whole. In the longer
  // "Rewrite:" case the label and both task lines go, while "Keywords: q" stays because it is not
  // first. A reply that opens with reasoning and has no final answer becomes empty.
  const Case cases[] = {
      {"Thinking Process:\n- Analyze the request\nFinal Answer: fast sort", "fast sort"},
      {"**Final Answer:** foo", "** foo"},
      {"1. Keywords: a, b", "a, b"},
      {"answer:42", "42"},
      {"Rewrite:\n\nTask: x\n  alpha beta  \nTasks list\nKeywords: q", "alpha beta\nKeywords: q"},
      {"Rewrite:", ""},
      {"Passage\nRole: bar", ""},
      {"The answer: 42", "The answer: 42"},
      {"Answering questions about x", "Answering questions about x"},
      {"output format: json\nx", "output format: json\nx"},
      {"Thinking Process: blah\nfoo", ""},
      {"**Analysis**\nfoo", ""},
      {"\n\n**Analysis**\nfoo", ""},
      {"foo\nAnalysis: bar", "foo\nAnalysis: bar"},
      {"<output>\n  foo bar \n</output>", "foo bar"},
      {"<OUTPUT>a</output><output>b</output>", "a</output><output>b"},
      {"<output>foo\n<search_hidden/></output>", "foo"},
      {"foo\n  <search_hidden />  ", "foo"},
      {"foo\r\n<SEARCH_HIDDEN/>", "foo"},
      {"<search_hidden/>", ""},
      {"foo <search_hidden/>", "foo <search_hidden/>"},
      {"- foo\n- bar", "- foo\n- bar"},
      {"<think>hidden plan</think>\nRewritten query: sort  arrays ", "sort  arrays"},
      {"", ""},
      {" \n\t ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_query_transform_text(in), want) << in;
}

TEST(SanitizeQueryTransformText, SingleLineForm) {
  // With false, the result is the first line alone. A code fence is not unwrapped, so its opening
  // marks are what remains.
  EXPECT_EQ(sanitize_query_transform_text("line one\nline two", false), "line one");
  EXPECT_EQ(sanitize_query_transform_text("```\nfoo\n```", false), "```");
  EXPECT_EQ(sanitize_query_transform_text("  lone  ", false), "lone");
}

}  // namespace
}  // namespace kavri::clients
