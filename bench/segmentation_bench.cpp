// Segmenting and tagging 1 MB of mixed Chinese/English text in process: the script
// splitter alone, rjieba's search-token cut, its Universal POS tagging and the
// keyword ranking. The dictionaries load once, before any timing.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <exception>
#include <string>

#include "kavri/text/rjieba_tokenizer.h"
#include "kavri/text/tokenizer_utils.h"

namespace {

// Four benchmarks run over one shared string, which is built on first use and then only read. Each
// takes its reference to the text before entering the timed loop, and the three that need
// dictionaries first call load and leave early if it fails, so neither building the text nor
// loading is timed. Results go through DoNotOptimize inside the loop, and the bytes handled are
// set after it, from which the library reports throughput.
constexpr std::size_t TEXT_BYTES = 1 << 20;

// Document-like text: Chinese sentences with embedded English terms, code names,
// numbers and punctuation of both widths, varied so no two paragraphs are equal.
const std::string& mixed_text() {
  static const std::string text = [] {
    const char* const parts[] = {
        "我们在北京清华大学研究自然语言处理，",
        "The retrieval pipeline uses BM25 and dense embeddings. ",
        "这个模型的训练数据来自互联网上公开的中文语料。",
        "It's John's benchmark: latency p99 = 42ms, throughput 3.5k qps. ",
        "搜索引擎需要对查询进行分词、词性标注和关键词提取，",
        "Müller und Привет appear in multilingual logs; ",
        "用Python写的代码运行在Linux服务器上，性能很好！",
        "state-of-the-art rerankers (GPT4, BERT) re-score candidates. ",
        "“深度学习”已经成为人工智能领域最重要的方法之一。",
        "\n",
    };
    std::string out;
    out.reserve(TEXT_BYTES + 256);
    std::size_t round = 0;
    // The size is tested only between rounds, so the text never stops inside a character and ends
    // a little above TEXT_BYTES; the benchmarks therefore count text.size() bytes, not the
    // constant.
    while (out.size() < TEXT_BYTES) {
      for (const char* p : parts) out += p;
      ++round;
      // The round number alone makes each paragraph distinct; the second number only varies the
      // digits: round 1 gives 7919 % 1000 = 919, round 2 gives 15838 % 1000 = 838.
      out += "第" + std::to_string(round) + "段 paragraph " + std::to_string(round * 7919 % 1000) + "。\n";
    }
    return out;
  }();
  return text;
}

// Turns an exception from loading into a skipped benchmark that carries its message. On false the
// caller must return before its timed loop.
bool load(benchmark::State& state) {
  try {
    kavri::rjieba_tokenizer::ensure_loaded();
    return true;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return false;
  }
}

void BM_ScriptSegments(benchmark::State& state) {
  const std::string& text = mixed_text();
  for (auto _ : state) {
    std::size_t runs = 0;
    for (const auto& seg : kavri::tokenizer_utils::iter_script_segments(text)) {
      benchmark::DoNotOptimize(seg.segment.data());
      ++runs;
    }
    benchmark::DoNotOptimize(runs);
  }
  // The total covers the whole run: ten iterations count as ten times the text's size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScriptSegments)->Unit(benchmark::kMillisecond);

void BM_RjiebaCut(benchmark::State& state) {
  if (!load(state)) return;
  const std::string& text = mixed_text();
  for (auto _ : state) {
    auto tokens = kavri::rjieba_tokenizer::cut(text);
    benchmark::DoNotOptimize(tokens.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RjiebaCut)->Unit(benchmark::kMillisecond);

void BM_RjiebaTagUniversal(benchmark::State& state) {
  if (!load(state)) return;
  const std::string& text = mixed_text();
  for (auto _ : state) {
    auto pairs = kavri::rjieba_tokenizer::tag_universal(text);
    benchmark::DoNotOptimize(pairs.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RjiebaTagUniversal)->Unit(benchmark::kMillisecond);

void BM_RjiebaExtractTags(benchmark::State& state) {
  if (!load(state)) return;
  const std::string& text = mixed_text();
  for (auto _ : state) {
    auto keywords = kavri::rjieba_tokenizer::extract_tags(text, 20);
    benchmark::DoNotOptimize(keywords.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RjiebaExtractTags)->Unit(benchmark::kMillisecond);

}  // namespace
