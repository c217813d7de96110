// Query keyword extraction as search runs it on every query: one call of
// extract_query_keywords per query, over a table of English, Chinese, mixed and
// code queries (one benchmark per row, and one pass over the whole table), in
// microseconds per query. The segmenter's dictionaries and the English tagger load
// before any timing. When no English tagger data is installed, a small tag
// dictionary in a temporary directory stands in for it (the timings then
// understate the tagger's share) and the run says so; nothing is downloaded.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kavri/text/nlp/nlp.h"
#include "kavri/text/pos_tagger.h"

namespace {

namespace fs = std::filesystem;
using kavri::nlp::ExtractOptions;
using kavri::nlp::extract_query_keywords;

struct QueryRow {
  const char* label;
  const char* query;
  bool code_mode;
};

const std::vector<QueryRow>& queries() {
  static const std::vector<QueryRow> rows = {
      {"en_short", "redis cluster failover timeout", false},
      {"en_question", "How do I configure the connection pool size for the PostgreSQL driver?", false},
      {"zh_short", "向量数据库索引构建", false},
      {"zh_question", "帮我找一下分布式训练中梯度同步的文档", false},
      {"mixed", "Redis 集群在高并发下的 timeout 配置和 failover 策略", false},
      {"literals", "why does `parse_config` fail on src/config/loader.py with \"missing key\"", false},
      {"code_issue",
       "### Describe the bug\nTypeError in useEffect cleanup after upgrading react@18.2.0 on macos 14.2.1\n"
       "```js\nuseEffect(() => { return () => sub.unsubscribe(); }, []);\n```\n### Expected behavior\nno error",
       true},
      {"or_probe", "parse_config|load_settings|read_env", true},
      {"long_en",
       "The nightly ingestion job that copies the order events from Kafka into the warehouse sometimes stalls "
       "for several minutes when the schema registry is slow to answer and the consumer group rebalances",
       false},
  };
  return rows;
}

// A tag dictionary for the words of the table; every other English word is tagged NN.
void install_stand_in_tagger() {
  const fs::path root = fs::temp_directory_path() / ("kavri-nlp-bench-" + std::to_string(::getpid()));
  const fs::path dir = root / "taggers" / std::string(kavri::pos_tagger::TAGGER_NAME);
  fs::create_directories(dir);
  std::ofstream(dir / std::string(kavri::pos_tagger::TAGGER_FILES[0])) << R"({"bias": {"NN": 1.0}})";
  std::ofstream(dir / std::string(kavri::pos_tagger::TAGGER_FILES[1]))
      << R"({"How":"WRB","do":"VBP","I":"PRP","configure":"VB","the":"DT","for":"IN","why":"WRB","does":"VBZ",)"
         R"("fail":"VB","on":"IN","with":"IN","in":"IN","after":"IN","upgrading":"VBG","no":"DT","when":"WRB",)"
         R"("is":"VBZ","to":"TO","and":"CC","that":"WDT","copies":"VBZ","from":"IN","into":"IN","slow":"JJ",)"
         R"("sometimes":"RB","stalls":"VBZ","several":"JJ","answer":"VB","rebalances":"VBZ","PostgreSQL":"NNP"})";
  std::ofstream(dir / std::string(kavri::pos_tagger::TAGGER_FILES[2]))
      << R"(["NN","NNP","VB","VBP","VBZ","VBG","DT","IN","TO","CC","PRP","WRB","WDT","JJ","RB"])";
  ::setenv("NLTK_DATA", root.c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / ("kavri-nlp-bench-" + std::to_string(::getpid())), ec);
  });
}

bool warm_up() {
  static const bool stand_in = [] {
    const bool missing = !kavri::pos_tagger::find_tagger_dir().has_value();
    if (missing) install_stand_in_tagger();
    for (const auto& row : queries()) extract_query_keywords(row.query, std::nullopt, nullptr, nullptr, {.code_mode = row.code_mode});
    return missing;
  }();
  return stand_in;
}

void BM_ExtractQueryKeywords(benchmark::State& state) {
  const bool stand_in = warm_up();
  const QueryRow& row = queries()[static_cast<std::size_t>(state.range(0))];
  const ExtractOptions options{.code_mode = row.code_mode};
  std::size_t keywords = 0;
  for (auto _ : state) {
    auto selection = extract_query_keywords(row.query, std::nullopt, nullptr, nullptr, options);
    keywords = selection.keywords.size();
    benchmark::DoNotOptimize(selection);
  }
  state.SetLabel(std::string(row.label) + (stand_in ? " (stand-in tagger)" : ""));
  state.counters["keywords"] = static_cast<double>(keywords);
}
BENCHMARK(BM_ExtractQueryKeywords)->DenseRange(0, 8)->Unit(benchmark::kMicrosecond);

void BM_ExtractQueryKeywordsTable(benchmark::State& state) {
  const bool stand_in = warm_up();
  for (auto _ : state) {
    for (const auto& row : queries()) {
      auto selection = extract_query_keywords(row.query, std::nullopt, nullptr, nullptr, {.code_mode = row.code_mode});
      benchmark::DoNotOptimize(selection);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(queries().size()));
  if (stand_in) state.SetLabel("stand-in tagger");
}
BENCHMARK(BM_ExtractQueryKeywordsTable)->Unit(benchmark::kMicrosecond);

}  // namespace
