// End-to-end cost of the ripgrep runner against bare ripgrep on one large tree.
// Driven by bench/rg_runner_bench.sh; skipped unless KAVRI_BENCH_CORPUS names a
// directory. KAVRI_BENCH_KEYWORDS (comma-separated) overrides the keywords, and
// KAVRI_BENCH_RG_ARGS adds ripgrep arguments.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kavri/fast_search.h"
#include "kavri/rt/process.h"

namespace {

std::vector<std::string> scan_command() {
  const char* corpus = std::getenv("KAVRI_BENCH_CORPUS");
  const char* keywords = std::getenv("KAVRI_BENCH_KEYWORDS");
  std::string list = keywords && *keywords ? keywords : "mutex,spin_lock,kmalloc";
  std::vector<std::string> cmd{"rg", "--no-config", "--json", "-F"};
  // Extra ripgrep arguments, comma-separated (for example "-C,5" for context lines).
  if (const char* extra = std::getenv("KAVRI_BENCH_RG_ARGS"); extra && *extra) {
    const std::string args = extra;
    std::size_t at = 0;
    while (at <= args.size()) {
      const std::size_t comma = args.find(',', at);
      const std::string arg = args.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      if (!arg.empty()) cmd.push_back(arg);
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  std::size_t begin = 0;
  while (begin <= list.size()) {
    const std::size_t comma = list.find(',', begin);
    const std::string kw = list.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    if (!kw.empty()) cmd.insert(cmd.end(), {"-e", kw});
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  cmd.emplace_back("--");
  cmd.emplace_back(corpus ? corpus : "");
  return cmd;
}

bool have_corpus(benchmark::State& state) {
  const char* corpus = std::getenv("KAVRI_BENCH_CORPUS");
  if (corpus && *corpus) return true;
  state.SkipWithError("KAVRI_BENCH_CORPUS is not set");
  return false;
}

// Bare ripgrep writing its JSON to /dev/null.
void BM_RgScanBare(benchmark::State& state) {
  if (!have_corpus(state)) return;
  kavri::rt::process::SpawnOptions spawn;
  spawn.argv = scan_command();
  spawn.cwd = "/";
  spawn.stdout_mode = kavri::rt::process::Stdio::devnull();
  for (auto _ : state) {
    auto child = kavri::rt::process::spawn(spawn);
    benchmark::DoNotOptimize(child.reap());
  }
}

// Bare ripgrep writing into a 1 MB pipe whose reader only discards: what any
// consumer that reads rg's output pays, the floor under the runner.
void BM_RgScanPipe(benchmark::State& state) {
  if (!have_corpus(state)) return;
  kavri::rt::process::SpawnOptions spawn;
  spawn.argv = scan_command();
  spawn.cwd = "/";
  spawn.stdout_mode = kavri::rt::process::Stdio::pipe();
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    auto child = kavri::rt::process::spawn(spawn);
    ::fcntl(child.stdout_fd(), F_SETPIPE_SZ, 1 << 20);
    while (::read(child.stdout_fd(), buf.data(), buf.size()) > 0) {
    }
    benchmark::DoNotOptimize(child.reap());
  }
}

// The runner: the same command, its stream parsed into matches and context.
void BM_RgScanRunner(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const auto cmd = scan_command();
  kavri::rg_process::RunRgOptions options;
  options.max_match_events = 100'000'000;
  std::size_t matches = 0;
  for (auto _ : state) {
    auto result = kavri::fast_search::run_rg(cmd, "bench rg", 3, 1, 600.0, options);
    matches = result.matches.size();
    benchmark::DoNotOptimize(result);
    // Freeing the result is the consumer's business, not the scan's.
    state.PauseTiming();
    result = {};
    state.ResumeTiming();
  }
  state.SetLabel("matches=" + std::to_string(matches));
}

BENCHMARK(BM_RgScanBare)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RgScanPipe)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RgScanRunner)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
