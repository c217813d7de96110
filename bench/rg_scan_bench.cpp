// End-to-end cost of the ripgrep runner, of the main fixed-string scan and of the
// merged dispatch of several plans, against bare ripgrep on one large tree. Driven by bench/rg_runner_bench.sh; skipped unless
// KAVRI_BENCH_CORPUS names a directory. KAVRI_BENCH_KEYWORDS (comma-separated)
// overrides the keywords, and KAVRI_BENCH_RG_ARGS adds ripgrep arguments to the
// runner's command.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/search/local_search/lexical/lexical.h"
#include "kavri/scan/rg_scope.h"
#include "kavri/rt/process.h"

namespace {

std::vector<std::string> bench_keywords() {
  const char* keywords = std::getenv("KAVRI_BENCH_KEYWORDS");
  const std::string list = keywords && *keywords ? keywords : "mutex,spin_lock,kmalloc";
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (begin <= list.size()) {
    const std::size_t comma = list.find(',', begin);
    const std::string kw = list.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    if (!kw.empty()) out.push_back(kw);
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  return out;
}

std::vector<std::string> scan_command() {
  const char* corpus = std::getenv("KAVRI_BENCH_CORPUS");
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
  for (const auto& kw : bench_keywords()) cmd.insert(cmd.end(), {"-e", kw});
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

// Bare ripgrep writing into a 1 MB pipe whose reader only discards, in 64 KB reads
// (a larger read holds the pipe's lock longer and stalls rg's writers): roughly what
// any consumer of rg's output pays for the pipe itself.
void BM_RgScanPipe(benchmark::State& state) {
  if (!have_corpus(state)) return;
  kavri::rt::process::SpawnOptions spawn;
  spawn.argv = scan_command();
  spawn.cwd = "/";
  spawn.stdout_mode = kavri::rt::process::Stdio::pipe();
  std::vector<char> buf(1 << 16);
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

// The main scan as a search without the index runs it: the default per-file cap,
// no context, the keyword contract, presence repair, the full user scope.
kavri::fast_search::MainRgOptions main_scan_options() {
  kavri::fast_search::MainRgOptions options;
  options.max_matches_per_file = 5;
  options.timeout_sec = 600.0;
  options.context_lines = 0;
  options.filter_keyword_contract = true;
  return options;
}

struct CommandCaptured {};

// The command line run_main_rg builds for the corpus, seen by a launcher that
// starts nothing, with its short-lived built-in-excludes file replaced by `rules`
// (the same rules, in a file that outlives the scan).
std::vector<std::string> main_scan_command(const kavri::rg_scope::BuiltinExcludeIgnoreArgs& rules) {
  auto& launcher = kavri::fast_search::popen_rg();
  const kavri::rg_process::PopenRg saved = launcher;
  std::vector<std::string> captured;
  launcher = [&captured](const std::vector<std::string>& cmd, const std::optional<std::vector<std::string>>&,
                         double) -> std::unique_ptr<kavri::rg_process::RgChild> {
    captured = cmd;
    throw CommandCaptured{};
  };
  try {
    kavri::fast_search::run_main_rg(bench_keywords(), {std::getenv("KAVRI_BENCH_CORPUS")}, main_scan_options());
  } catch (const CommandCaptured&) {
  }
  launcher = saved;
  const std::string prefix(kavri::rg_scope::BUILTIN_EXCLUDES_PREFIX);
  for (std::size_t i = 0; i + 1 < captured.size(); ++i) {
    const std::string& value = captured[i + 1];
    const std::size_t slash = value.rfind('/');
    if (captured[i] == "--ignore-file" && value.compare(slash + 1, prefix.size(), prefix) == 0 &&
        rules.args().size() == 2)
      captured[i + 1] = rules.args()[1];
  }
  return captured;
}

// Bare ripgrep running the main scan's own command line, its JSON to /dev/null.
void BM_RgMainScanBare(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const kavri::rg_scope::BuiltinExcludeIgnoreArgs rules;
  kavri::rt::process::SpawnOptions spawn;
  spawn.argv = main_scan_command(rules);
  spawn.cwd = "/";
  spawn.stdout_mode = kavri::rt::process::Stdio::devnull();
  for (auto _ : state) {
    auto child = kavri::rt::process::spawn(spawn);
    benchmark::DoNotOptimize(child.reap());
  }
}

// The main fixed-string scan: command line, ripgrep, parsing, the minified-code
// filter, presence repair and the keyword contract.
void BM_RgMainScan(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const std::vector<std::string> keywords = bench_keywords();
  const std::vector<std::string> targets{std::getenv("KAVRI_BENCH_CORPUS")};
  std::size_t matches = 0;
  std::int64_t files = 0;
  for (auto _ : state) {
    kavri::rg_status::RipgrepSearchStatus status;
    auto options = main_scan_options();
    options.status = &status;
    auto result = kavri::fast_search::run_main_rg(keywords, targets, options);
    matches = result.matches.size();
    files = result.files_searched;
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    result = {};
    state.ResumeTiming();
  }
  state.SetLabel("matches=" + std::to_string(matches) + " files=" + std::to_string(files));
}


// The bench keywords dealt round-robin to three plans, as a request's rewrites
// share out their keywords.
std::vector<kavri::local_search::types::NoIndexQueryPlan> merged_plans() {
  std::vector<kavri::local_search::types::NoIndexQueryPlan> plans(3);
  const char* names[] = {"nlp", "hyde", "grep_literal"};
  for (std::size_t i = 0; i < plans.size(); ++i) plans[i].name = names[i];
  const std::vector<std::string> keywords = bench_keywords();
  for (std::size_t i = 0; i < keywords.size(); ++i) plans[i % plans.size()].keywords.push_back(keywords[i]);
  return plans;
}

// Bare ripgrep running the union of the plans' keywords as the merged dispatch scans
// them: case-insensitive fixed strings at the merged per-file limit.
void BM_RgMergedUnionBare(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const auto selection = kavri::local_search::lexical::select_merged_dispatch_keywords(
      merged_plans(), kavri::local_search::lexical::RG_BASE_MAX_NLP, kavri::local_search::lexical::RG_BASE_MAX_AUX,
      std::nullopt, std::nullopt, false);
  kavri::rt::process::SpawnOptions spawn;
  spawn.argv = {"rg", "--no-config", "--json", "-i", "-F", "--max-count", std::to_string(selection.merged_max)};
  for (const auto& kw : selection.keywords) spawn.argv.insert(spawn.argv.end(), {"-e", kw});
  spawn.argv.insert(spawn.argv.end(), {"--", std::getenv("KAVRI_BENCH_CORPUS")});
  spawn.cwd = "/";
  spawn.stdout_mode = kavri::rt::process::Stdio::devnull();
  for (auto _ : state) {
    auto child = kavri::rt::process::spawn(spawn);
    benchmark::DoNotOptimize(child.reap());
  }
}

// One merged dispatch of the three plans: keyword selection, the probe (and its
// rescan when saturated), dispatch to plans and the keyword diagnostics.
void BM_RgMergedDispatch(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const auto plans = merged_plans();
  const std::string root = std::getenv("KAVRI_BENCH_CORPUS");
  std::size_t matches = 0;
  std::int64_t files = 0;
  for (auto _ : state) {
    kavri::rg_status::RipgrepSearchStatus status;
    nlohmann::ordered_json diagnostics = nlohmann::ordered_json::object();
    kavri::local_search::lexical::MergedDispatchOptions options;
    options.timeout_sec = 600.0;
    options.status = &status;
    options.keyword_diagnostics = &diagnostics;
    auto result = kavri::local_search::lexical::merged_ripgrep_dispatch(plans, root, options);
    matches = 0;
    for (const auto& [name, plan_matches] : result.plan_matches_map) matches += plan_matches.size();
    files = result.total_files_searched;
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    result = {};
    state.ResumeTiming();
  }
  state.SetLabel("plan matches=" + std::to_string(matches) + " files=" + std::to_string(files));
}

BENCHMARK(BM_RgScanBare)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RgScanPipe)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RgScanRunner)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RgMainScanBare)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RgMainScan)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RgMergedUnionBare)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RgMergedDispatch)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
