// Runs the built `kavri` program as a child process, the way the command-line
// tests use it: no inherited standard input unless given, a deadline, and the
// exit status with both output streams.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/rt/process.h"
#include "test_paths.h"

extern char** environ;

namespace kavri::test_support {

// The program the build put beside the tests.
inline const std::filesystem::path& kavri_binary() {
  static const std::filesystem::path path = std::filesystem::path(KAVRI_BINARY_DIR) / "bin" / "kavri";
  return path;
}

struct KavriRun {
  int status = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs the program with `args` in `cwd` (the test's own when absent), with `env`
// (the test's when absent) and `input` on standard input (none when absent).
inline KavriRun run_kavri(const std::vector<std::string>& args, const std::optional<std::string>& cwd = std::nullopt,
                          std::chrono::seconds timeout = std::chrono::seconds(30),
                          std::optional<std::vector<std::string>> env = std::nullopt,
                          std::optional<std::string> input = std::string()) {
  rt::process::SpawnOptions spawn;
  spawn.argv = {kavri_binary().string()};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  if (cwd) spawn.cwd = *cwd;
  spawn.env = std::move(env);
  rt::process::RunOptions options;
  options.input = std::move(input);
  options.deadline = rt::process::Clock::now() + timeout;
  rt::process::RunResult r = rt::process::run(spawn, options);
  return KavriRun{r.exit_code.value_or(-1), r.stdout_data, r.stderr_data, r.timed_out};
}

// The test's own environment less what would let the user's settings, caches or
// endpoints reach the program (HOME, XDG_CACHE_HOME, NLTK_DATA, KAVRI_*, OPENAI_*,
// REDIS_URL), with HOME set to `home`.
inline std::vector<std::string> private_program_env(const std::string& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_CACHE_HOME=") || entry.starts_with("NLTK_DATA=") ||
        entry.starts_with("KAVRI_") || entry.starts_with("OPENAI_") || entry.starts_with("REDIS_URL="))
      continue;
    env.emplace_back(entry);
  }
  env.push_back("HOME=" + home);
  return env;
}

// Writes a tiny English tagger under `dir` (every word a noun), so that a program run
// with NLTK_DATA=dir tags without downloading anything; returns `dir`.
inline std::string write_test_tagger(const std::filesystem::path& dir) {
  const std::filesystem::path folder = dir / "taggers" / "averaged_perceptron_tagger_eng";
  std::filesystem::create_directories(folder);
  const auto put = [&](const char* suffix, const char* text) {
    std::ofstream(folder / (std::string("averaged_perceptron_tagger_eng") + suffix), std::ios::binary) << text;
  };
  put(".weights.json", R"({"bias": {"NN": 1.0}})");
  put(".tagdict.json", "{}");
  put(".classes.json", R"(["NN"])");
  return dir.string();
}

}  // namespace kavri::test_support
