// Chunk-level scoring of one candidate pool, the work every search does once per
// retrieval path: building the pool's shared signals (BM25, 2-gram Jaccard,
// query-text bonuses, presets; no reranker, as in phase 1), then ranking the pool
// once per keyword group, with and without a materialized coverage table, and the
// ranker building its own signals. The pool holds a few thousand chunks of
// generated code and prose windows, about 12 lines each, a quarter of them
// holding the query's terms.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "kavri/search/chunk_level_score/chunk_level_score.h"

namespace {

namespace cls = kavri::chunk_level_score;
using kavri::models::SearchResult;

const std::string QUERY = "how does the retry policy limit connection attempts";
// Spelled with a space, the first phrase occurs only in relevant prose, since the code windows
// write retry_policy; the second occurs in relevant windows of both kinds.
const std::vector<std::string> PHRASES = {"retry policy", "connection attempts"};
const kavri::nlp::KeywordWeights GROUP_A = {{"retry", 1.0}, {"policy", 0.87}, {"connection", 0.77}, {"attempts", 0.69}};
// Relevant code windows contain all three of these terms, but relevant prose contains only
// backoff, so the two groups favor different parts of the pool.
const kavri::nlp::KeywordWeights GROUP_B = {{"retry_policy", 1.0}, {"max_attempts", 0.87}, {"backoff", 0.77}};

std::string code_window(int n, bool relevant) {
  std::string s;
  s += "def handler_" + std::to_string(n) + "(request, session, timeout=30):\n";
  s += "    \"\"\"Serve requests of kind " + std::to_string(n % 97) + " for the gateway.\"\"\"\n";
  // Multiplying by n makes the assigned values differ between windows, so the pool is not one text
  // repeated.
  for (int k = 0; k < 8; ++k)
    s += "    value_" + std::to_string(k) + " = session.get('field_" + std::to_string(k) + "', " +
         std::to_string(n * k) + ")\n";
  if (relevant) {
    s += "    retry_policy = RetryPolicy(max_attempts=5, backoff=0.2)  # limit connection attempts\n";
    s += "    return retry_policy.run(lambda: session.connect(request))\n";
  } else {
    s += "    return session.send(request, timeout=timeout)\n";
  }
  return s;
}

std::string prose_window(int n, bool relevant) {
  std::string s = "## Section " + std::to_string(n) + "\n\n";
  for (int k = 0; k < 6; ++k)
    s += "The service keeps a ledger of every request and reports totals per day, line " + std::to_string(k) + ".\n";
  if (relevant) s += "The retry policy limits connection attempts to five, with a short backoff between them.\n";
  s += "See the operations guide for the deployment steps of release " + std::to_string(n % 13) + ".\n";
  return s;
}

std::vector<SearchResult> make_pool(int size) {
  std::vector<SearchResult> pool;
  pool.reserve(static_cast<std::size_t>(size));
  for (int n = 0; n < size; ++n) {
    // 4 and 3 share no factor, so relevance is spread evenly over both kinds: in each run of 12
    // chunks, one prose window (n = 0) and two code windows (n = 4 and 8) are relevant.
    const bool relevant = n % 4 == 0;
    const bool code = n % 3 != 0;
    const std::string path = code ? "src/service/module_" + std::to_string(n / 20) + ".py"
                                  : "docs/guide_" + std::to_string(n / 20) + ".md";
    SearchResult r(-1, path, code ? code_window(n, relevant) : prose_window(n, relevant), std::nullopt,
                   std::nullopt, 1 + (n % 20) * 12, 12 + (n % 20) * 12, 0.0);
    // Together the two conditions pick multiples of 15, so only one prose window in five carries a
    // header.
    if (!code && n % 5 == 0) r.document_header = "Title: Operations guide " + std::to_string(n / 20);
    pool.push_back(std::move(r));
  }
  return pool;
}

// Shared by every benchmark here, so that signals built ahead of time and signals built by the
// ranker come from the same settings.
cls::SignalOptions phase1_options() {
  cls::SignalOptions o;
  o.use_rerank = false;
  o.query_phrases = PHRASES;
  return o;
}

void BM_PrecomputeChunkSignals(benchmark::State& state) {
  // The pool is built before the loop, so generating its text is not timed.
  const auto pool = make_pool(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(cls::precompute_chunk_signals(QUERY, pool, phase1_options()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PrecomputeChunkSignals)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);

void BM_ChunkLevelRankSharedSignals(benchmark::State& state) {
  const auto pool = make_pool(static_cast<int>(state.range(0)));
  cls::RankOptions options;
  // Computed once, outside the loop, from the same query and pool that are ranked below; a change
  // to either must reach both calls, or the signals would describe other chunks.
  options.signals = std::make_shared<const cls::ChunkSignals>(cls::precompute_chunk_signals(QUERY, pool, phase1_options()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(cls::chunk_level_rank(QUERY, pool, GROUP_A, options));
    benchmark::DoNotOptimize(cls::chunk_level_rank(QUERY, pool, GROUP_B, options));
  }
  // Doubled because each iteration ranks the pool once per group: 10 iterations over 3,000 chunks
  // count as 60,000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_ChunkLevelRankSharedSignals)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);

void BM_ChunkLevelRankMaterializedCoverage(benchmark::State& state) {
  const auto pool = make_pool(static_cast<int>(state.range(0)));
  cls::RankOptions options;
  options.signals = std::make_shared<const cls::ChunkSignals>(cls::precompute_chunk_signals(QUERY, pool, phase1_options()));
  // The table is where GROUP_A enters this benchmark; its construction is left out of the timing.
  options.materialized_keyword_coverage = std::make_shared<const cls::MaterializedKeywordCoverage>(
      cls::precompute_materialized_keyword_coverage(pool, GROUP_A));
  // The keyword weights are passed empty because the coverage table already stands for the group.
  for (auto _ : state) benchmark::DoNotOptimize(cls::chunk_level_rank(QUERY, pool, {}, options));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChunkLevelRankMaterializedCoverage)->Arg(3000)->Unit(benchmark::kMillisecond);

void BM_ChunkLevelRankBuildsItsSignals(benchmark::State& state) {
  const auto pool = make_pool(static_cast<int>(state.range(0)));
  cls::RankOptions options;
  // No signals are set here, only the options for building them, so each timed call includes that
  // work. With the same 3,000 chunks and GROUP_A, the gap to the shared-signals benchmark shows
  // what sharing saves, once that one's two rankings per iteration are allowed for.
  options.signal_options = phase1_options();
  for (auto _ : state) benchmark::DoNotOptimize(cls::chunk_level_rank(QUERY, pool, GROUP_A, options));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChunkLevelRankBuildsItsSignals)->Arg(3000)->Unit(benchmark::kMillisecond);

}  // namespace
