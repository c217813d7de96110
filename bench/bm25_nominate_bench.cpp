// Batched nomination against a generated store of 24,000 file rows: a selective
// keyword, a common one, a CJK keyword with an auxiliary scope, and a call that
// proves its candidate budget exceeded. The store is built once, through the
// store's own row writes, in a temporary directory removed at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kavri/scan/bm25_index/nominate.h"
#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"

namespace {

namespace fs = std::filesystem;
using kavri::bm25_index::nominate::NominateOptions;
using kavri::bm25_index::nominate::nominate_scopes;
using kavri::bm25_index::sqlite_backend::OpenOptions;
using kavri::bm25_index::sqlite_backend::SqliteBm25Backend;
using kavri::bm25_index::types::FileKind;
using kavri::bm25_index::types::IndexedFile;
using kavri::bm25_index::types::IndexUnavailable;
using kavri::bm25_index::types::ScanScope;

// Selectivity in the benchmarks rests on these two sizes: with 40 draws per row, a word near the
// top of the vocabulary lands in only about 80 of the 24,000 files.
constexpr int FILES = 24000;
constexpr int VOCABULARY = 4000;

// The trailing x closes the number, so tok1x is not a substring of tok12x and a search for one
// word cannot hit a longer number.
std::string word(int n) { return "tok" + std::to_string(n) + "x"; }

struct GeneratedStore {
  fs::path dir;
  std::optional<SqliteBm25Backend> backend;

  GeneratedStore() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a mutable string
    // that ends with them.
    std::string tmpl = (fs::temp_directory_path() / "kavri-nominate-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    backend.emplace(dir / "bm25.db", (dir / "root").string(), OpenOptions{.create = true, .managed = true});
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int f = 0; f < FILES; ++f) {
      // Skewed word choice: low numbers are common, high numbers rare.
      std::string text;
      for (int w = 0; w < 40; ++w) {
        const double u = unit(rng);
        // Cubing u pulls the draws toward zero: u = 0.5 gives word 500, while word 0 takes every u
        // below about 0.063 and so turns up in about 93% of the rows.
        text += word(static_cast<int>(u * u * u * VOCABULARY)) + (w % 10 == 9 ? "\n" : " ");
      }
      if (f % 50 == 0) text += "\u4e2d\u6587\u6587\u6863\n";
      IndexedFile row;
      row.path = "src/m" + std::to_string(f % 120) + "/file" + std::to_string(f) + (f % 3 ? ".py" : ".md");
      row.ext = f % 3 ? "py" : "md";
      row.size = static_cast<std::int64_t>(text.size());
      row.mtime_ns = f;
      row.ctime_ns = f;
      if (f % 400 == 0) row.state.content = kavri::bm25_index::row_state::Content::STALE;
      // A row whose state is always_nominate is written without its text; the other rows hand it
      // over.
      backend->upsert_file(row, row.state.always_nominate() ? std::nullopt : std::optional(text));
      // Multiples of 50 are also multiples of 10, so each of the 480 rows with CJK text gets a
      // derived copy that carries it, within reach of a CACHE_MD scope.
      if (f % 10 == 0) {
        IndexedFile derived = row;
        derived.path = ".kavri/derived/" + row.path + ".md";
        derived.kind = FileKind::CACHE_MD;
        derived.owner_path = row.path;
        derived.ext = "md";
        backend->upsert_file(derived, text);
      }
    }
    // Runs after the last upsert, so the store is not marked complete while rows are still being
    // added.
    backend->write({{"UPDATE meta SET value = 'complete' WHERE key = 'build_state'", {}}});
  }
  ~GeneratedStore() {
    // The backend is destroyed before its directory is deleted, and the error_code overload keeps
    // a failed removal from throwing out of the destructor.
    backend.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

GeneratedStore& store() {
  // The first caller pays for the build; the benchmarks call this ahead of their timing loops, so
  // that cost stays out of the figures.
  static GeneratedStore s;
  return s;
}

void run(benchmark::State& state, const std::vector<std::string>& keywords, const std::vector<ScanScope>& scopes,
         NominateOptions options) {
  SqliteBm25Backend& backend = *store().backend;
  std::int64_t candidates = 0;
  std::int64_t universe = 0;
  for (auto _ : state) {
    auto got = nominate_scopes(backend, keywords, scopes, options);
    if (!got) {
      state.SkipWithError("keywords are not servable");
      return;
    }
    // The counters describe the first scope alone, as of the last iteration; further scopes add to
    // the time but not to these numbers.
    candidates = static_cast<std::int64_t>(got->at(0).paths.size());
    universe = got->at(0).universe_count;
    benchmark::DoNotOptimize(got);
  }
  state.counters["candidates"] = static_cast<double>(candidates);
  state.counters["universe"] = static_cast<double>(universe);
}

ScanScope main_scope() { return ScanScope{}; }

ScanScope typed_py() {
  ScanScope s;
  s.ext = "py";
  s.exclude_dotfiles = true;
  return s;
}

void BM_NominateSelectiveKeyword(benchmark::State& state) {
  run(state, {word(VOCABULARY - 3)}, {main_scope(), typed_py()}, {.max_candidate_ratio = 0.5, .timeout_sec = 10.0});
}
BENCHMARK(BM_NominateSelectiveKeyword)->Unit(benchmark::kMillisecond);

void BM_NominateCommonKeyword(benchmark::State& state) {
  // About two thirds of the generated texts hold at least one of these two words.
  run(state, {word(1), word(2)}, {main_scope()}, {.timeout_sec = 10.0});
}
BENCHMARK(BM_NominateCommonKeyword)->Unit(benchmark::kMillisecond);

void BM_NominateCjkWithAuxiliaryScope(benchmark::State& state) {
  ScanScope aux;
  aux.kinds = {FileKind::CACHE_MD};
  ScanScope under;
  under.path_prefixes = {"src/m7", "src/m8"};
  run(state, {"\u4e2d\u6587", "tok2x"}, {under, aux}, {.timeout_sec = 10.0});
}
BENCHMARK(BM_NominateCjkWithAuxiliaryScope)->Unit(benchmark::kMillisecond);

void BM_NominateProvesBudgetExceeded(benchmark::State& state) {
  SqliteBm25Backend& backend = *store().backend;
  for (auto _ : state) {
    try {
      // The throw is the expected outcome and its cost is part of the timing. Word 0 is in roughly
      // 22,000 rows, far above 500, so a normal return is reported as an error.
      nominate_scopes(backend, {word(0)}, {main_scope()}, {.max_candidates = 500});
      state.SkipWithError("the budget was not exceeded");
      return;
    } catch (const IndexUnavailable&) {
    }
  }
}
BENCHMARK(BM_NominateProvesBudgetExceeded)->Unit(benchmark::kMillisecond);

}  // namespace
