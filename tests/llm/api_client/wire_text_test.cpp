/*
 * Pins the text a rerank request carries. Documents and queries are brought to one canonical form
 * and cut at a fixed number of code points, model names are checked for the Qwen3 reranker family,
 * and that check decides which instruction applies when the caller gives none.
 */
#include <gtest/gtest.h>

#include <string>

#include "kavri/llm/api_client/api_client.h"

namespace kavri::api_client {
namespace {

TEST(RerankWireText, CanonicalForms) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Blank lines at the start go but the first text line keeps its indent, and a run of four line
  // breaks shrinks to two, so one empty line survives.
  const Case cases[] = {
      {"", ""},
      {" \t\n\n  \n", ""},
      {"a\r\nb\rc", "a\nb\nc"},
      {"\n\n  x  \n\n\n\ny\n", "  x\n\ny"},
      {"a\n \nb", "a\n\nb"},
      {"a\fb", "a\fb"},
      {"a\u2028b", "a\u2028b"},
      {"a\f\nb\u2028", "a\nb"},
      {"a\u3000\u00a0", "a"},
      {"<Document>: \nbody", "<Document>:\nbody"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rerank_wire_document(c.in), c.out) << c.in;
    // Idempotent: the wire text of wire text is itself.
    EXPECT_EQ(rerank_wire_document(rerank_wire_document(c.in)), rerank_wire_document(c.in)) << c.in;
  }
}

TEST(RerankWireText, CapsCountCodePointsAndNeverEndInWhitespace) {
  // Cutting 4801 code points to 4800 leaves 4799 letters and a space, and trimming after the cut
  // drops that space too.
  EXPECT_EQ(rerank_wire_document(std::string(4799, 'a') + " b"), std::string(4799, 'a'));
  EXPECT_EQ(rerank_wire_document(std::string(4798, 'a') + "\n\nb"), std::string(4798, 'a'));

  const std::string query(8000, 'q');
  EXPECT_EQ(rerank_wire_query(query), query);
  EXPECT_EQ(rerank_wire_query(query + "z"), query);

  // Multi-byte characters count once and are never split.
  std::string wide;
  for (int i = 0; i < 4801; ++i) wide += "\xe6\xbc\xa2";  // U+6F22
  const std::string capped = rerank_wire_document(wide);
  // 4801 characters of three bytes each are cut to 4800, which is 14400 bytes.
  EXPECT_EQ(capped.size(), 4800u * 3u);
}

TEST(Qwen3Reranker, RecognisesTheLastPathSegmentOnly) {
  EXPECT_TRUE(is_qwen3_reranker("Qwen/Qwen3-Reranker-4B"));
  EXPECT_TRUE(is_qwen3_reranker("models/Qwen3-Reranker-0.6B/"));
  EXPECT_FALSE(is_qwen3_reranker("qwen3_reranker"));
  EXPECT_FALSE(is_qwen3_reranker("Qwen3-Embedding-0.6B"));
  EXPECT_FALSE(is_qwen3_reranker("qwen3-reranker/other-model"));
  EXPECT_FALSE(is_qwen3_reranker(""));
}

TEST(Qwen3Reranker, EffectiveInstruction) {
  EXPECT_EQ(QWEN3_RERANK_DEFAULT_TASK.size(), 284u);
  EXPECT_EQ(rerank_instruction_for_request("Qwen/Qwen3-Reranker-4B"), QWEN3_RERANK_DEFAULT_TASK);
  EXPECT_EQ(rerank_instruction_for_request("Qwen/Qwen3-Reranker-4B", "  Find the definition \u3000"),
            "Find the definition");
  // A blank instruction counts as absent, so the next argument is used.
  EXPECT_EQ(rerank_instruction_for_request("bge-reranker", " ", "\tcode search "), "code search");
  EXPECT_EQ(rerank_instruction_for_request("bge-reranker"), "");
}

}  // namespace
}  // namespace kavri::api_client
