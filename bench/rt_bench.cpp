// Hot paths of the runtime layer over about 10 MB of file-like text: decoding bytes
// into valid UTF-8 and scanning it with a compiled pattern, as candidate windows are
// read and matched. Figures are bytes per second; compare them between commits on
// the same machine.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace {

// Deterministic text: source-like ASCII lines, some CJK, and a few ill-formed bytes.
const std::string& corpus() {
  static const std::string text = [] {
    static const char* words[] = {"retry",  "config", "deadline", "search", "index",  "handler",
                                  "window", "return", "timeout",  "value",  "rerank", "static"};
    std::string out;
    out.reserve(10u << 20);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    std::size_t line = 0;
    while (out.size() < (10u << 20)) {
      const int n = 4 + static_cast<int>(next() % 10);
      for (int i = 0; i < n; ++i) {
        out += words[next() % 12];
        out += (next() % 5 == 0) ? "_" : " ";
      }
      if (line % 17 == 0) out += "检索配置重试";
      if (line % 997 == 0) out += "\xff\xc3";
      out += '\n';
      ++line;
    }
    return out;
  }();
  return text;
}

void BM_DecodeUtf8(benchmark::State& state) {
  const std::string& raw = corpus();
  for (auto _ : state) {
    std::string decoded = kavri::rt::text::decode_utf8(raw);
    benchmark::DoNotOptimize(decoded.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_DecodeUtf8)->Unit(benchmark::kMillisecond);

void BM_RegexSearchAll(benchmark::State& state) {
  static const auto pattern = kavri::rt::re::compile(R"(\bretry_\w+|deadline\s+timeout|检索)");
  const std::string text = kavri::rt::text::decode_utf8(corpus());
  std::size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const auto& m : pattern.finditer(text)) {
      benchmark::DoNotOptimize(m.start_byte(0));
      ++hits;
    }
  }
  state.counters["matches"] = static_cast<double>(hits);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RegexSearchAll)->Unit(benchmark::kMillisecond);

void BM_DecodeThenSearch(benchmark::State& state) {
  static const auto pattern = kavri::rt::re::compile(R"((?i)\bconfig\b.*\btimeout\b)");
  const std::string& raw = corpus();
  for (auto _ : state) {
    const std::string text = kavri::rt::text::decode_utf8(raw);
    std::size_t hits = 0;
    for (const auto& m : pattern.finditer(text)) {
      benchmark::DoNotOptimize(m.start_byte(0));
      ++hits;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_DecodeThenSearch)->Unit(benchmark::kMillisecond);

}  // namespace
