// Definition sites: one ripgrep child, started from the repository root on a
// relative path so that its directory globs see only components inside the
// repository, maps each symbol to the implementation files that define it.
#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include "kavri/search/local_search/code_localizer/code_localizer.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/scan/rg_scope.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/process.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_localizer {

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.local_search.code_localizer");
  return log;
}

// Files under these directories are never reported, unlike those under the fallback directories,
// which are used when a symbol has no other site.
const std::set<std::string, std::less<>>& excluded_dirs() {
  static const std::set<std::string, std::less<>> s{"build", "coverage", "dist", "libs", "node_modules", "vendor"};
  return s;
}
const std::set<std::string, std::less<>>& fallback_dirs() {
  static const std::set<std::string, std::less<>> s{"bench",  "benches", "bin",    "manual",
                                                    "scripts", "tools",  "website"};
  return s;
}
// The leading exclamation mark makes each glob an exclusion.
constexpr std::array<std::string_view, 8> SUPPORT_SUFFIX_GLOBS{
    "!*.test.*", "!*.spec.*", "!*.tests.*", "!*.d.ts", "!*.d.mts", "!*.d.cts", "!*.min.js", "!*.snap"};

// The support and excluded directory names, in ascending code-point order.
const std::set<std::string>& glob_excluded_dirs() {
  static const std::set<std::string> s = [] {
    std::set<std::string> all(code_paths::CODE_FILE_RESCUE_SUPPORT_DIRS().begin(),
                              code_paths::CODE_FILE_RESCUE_SUPPORT_DIRS().end());
    all.insert(excluded_dirs().begin(), excluded_dirs().end());
    return all;
  }();
  return s;
}

struct ScanRun {
  int returncode = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs the command in cwd and returns its decoded output. A run that hits the time limit throws,
// so partial output is not mistaken for a full result.
ScanRun run_scan(const std::vector<std::string>& argv, const std::filesystem::path& cwd, double timeout_sec) {
  rt::process::SpawnOptions spawn;
  spawn.argv = argv;
  spawn.cwd = cwd;
  spawn.stdin_mode = rt::process::Stdio::devnull();
  rt::process::RunOptions run;
  // A negative limit is treated as zero.
  const auto budget = std::chrono::duration<double>(std::max(0.0, timeout_sec));
  run.deadline = rt::process::Clock::now() + std::chrono::duration_cast<rt::process::Clock::duration>(budget);
  // A short child run to completion: at its time limit it is killed outright.
  run.grace_seconds = 0.0;
  rt::process::RunResult result = rt::process::run(spawn, run);
  if (result.timed_out) {
    throw rt::TimeoutError(fmt::format("definition scan timed out after {} seconds", timeout_sec));
  }
  ScanRun out;
  if (result.exit_code) {
    out.returncode = *result.exit_code;
  } else if (result.term_signal) {
    // A signal is stored as a negative number, for example -9 for signal 9, so it cannot be
    // confused with the exit codes 0, 1 and 2 that definition_sites checks.
    out.returncode = -*result.term_signal;
  } else {
    out.returncode = -1;
  }
  out.stdout_text = rt::text::decode_utf8(result.stdout_data);
  out.stderr_text = rt::text::decode_utf8(result.stderr_data);
  return out;
}

// Gives an empty string whenever the field is missing or has another shape. That includes
// ripgrep's "bytes" form for data that is not valid UTF-8, so such paths are skipped by the
// caller.
std::string event_text(const nlohmann::json& data, const char* key) {
  if (!data.is_object()) return {};
  const auto it = data.find(key);
  if (it == data.end() || !it->is_object()) return {};
  const auto text = it->find("text");
  if (text == it->end() || !text->is_string()) return {};
  return text->get<std::string>();
}

// A scan of "." reports ./src/a.py; without the prefix the path compares equal to the layout's
// src/a.py.
std::string without_dot_slash(std::string path) {
  if (rt::text::startswith(path, "./")) path.erase(0, 2);
  return path;
}

}  // namespace

// Builds one command that looks for all symbols at once. Expects at least one symbol;
// definition_sites returns before calling it with none.
std::vector<std::string> definition_scan_argv(const std::vector<std::string>& symbols,
                                              const std::vector<std::string>& families,
                                              const std::optional<std::string>& scope) {
  std::string slot;
  if (symbols.size() == 1) {
    slot = rt::re::escape(symbols.front());
  } else {
    std::vector<std::string> escaped;
    for (const std::string& s : symbols) escaped.push_back(rt::re::escape(s));
    // The group is needed so that the text around the slot applies to each alternative: foo and
    // bar become (?:foo|bar).
    slot = "(?:" + rt::text::join("|", escaped) + ")";
  }
  std::vector<std::string> argv(rg_scope::RG_ARGV.begin(), rg_scope::RG_ARGV.end());
  // definition_sites finds and erases --no-messages by its exact spelling for the second run, so
  // the two must stay in step. Since --hidden opens dot directories, .git has to be excluded by
  // name. The match limit for a file is shared by all symbols.
  argv.insert(argv.end(), {"--json", "--no-messages", "--hidden", "--max-count",
                           std::to_string(DEFINITION_MAX_COUNT_PER_FILE), "-g", "!.git"});
  for (const std::string& dir : glob_excluded_dirs()) argv.insert(argv.end(), {"-g", "!**/" + dir + "/**"});
  for (std::string_view glob : SUPPORT_SUFFIX_GLOBS) argv.insert(argv.end(), {"-g", std::string(glob)});
  for (const std::string& family : families) {
    for (const std::string& type : definition_family_types(family)) argv.insert(argv.end(), {"-t", type});
  }
  for (const std::string& family : families) {
    for (const std::string& pattern : definition_patterns(slot, family)) argv.insert(argv.end(), {"-e", pattern});
  }
  // Ends the options, so a scope that starts with a dash is still read as a path.
  argv.push_back("--");
  argv.push_back(scope && !scope->empty() ? *scope : ".");
  return argv;
}

// ripgrep finds candidate lines for all symbols together, and each line is then tested against
// each symbol's own patterns to learn which one it defines. The result follows the order of
// symbols, leaves out those without a site and sorts each file list. A failed scan gives an empty
// result.
DefinitionSites definition_sites(const std::vector<std::string>& symbols, const std::filesystem::path& query_root,
                                 const DefinitionSitesOptions& options) {
  if (symbols.empty() || options.families.empty()) return {};

  // Holds the patterns of symbols[i] at index i; the two site lists below use the same index.
  std::vector<std::vector<rt::re::Pattern>> compiled;
  for (const std::string& symbol : symbols) {
    std::vector<rt::re::Pattern> own;
    for (const std::string& family : options.families) {
      for (const std::string& pattern : definition_patterns(rt::re::escape(symbol), family)) {
        own.push_back(rt::re::compile(pattern));
      }
    }
    compiled.push_back(std::move(own));
  }

  std::vector<std::string> argv = definition_scan_argv(symbols, options.families, options.scope);
  std::optional<std::vector<std::string>> unreadable;
  ScanRun scan;
  try {
    scan = run_scan(argv, query_root, options.timeout_sec);
    // ripgrep exits with 2 on an error, even if it also found matches. The second run lets it
    // print messages, so that stderr can show which paths failed. It gets a fresh time limit, so
    // the two runs together may take twice timeout_sec.
    if (scan.returncode == 2) {
      argv.erase(std::find(argv.begin(), argv.end(), "--no-messages"));
      scan = run_scan(argv, query_root, options.timeout_sec);
      unreadable = rg_status::rg_per_path_failures(scan.returncode, scan.stderr_text);
    }
  } catch (const rt::OSError&) {
    logger().warning("Code localizer definition scan failed{}", rt::log::exception_text());
    return {};
  }
  // Code 0 means matches and 1 means none. Another code is accepted only if the failures could be
  // tied to single paths, in which case the matches from the rest are used.
  if (scan.returncode != 0 && scan.returncode != 1 && !unreadable) {
    logger().warning("Code localizer definition scan exited {}", scan.returncode);
    return {};
  }
  if (unreadable && options.unreadable_sink) {
    for (const std::string& path : *unreadable) options.unreadable_sink->push_back(without_dot_slash(path));
  }

  std::vector<std::vector<std::string>> sites(symbols.size()), fallback_sites(symbols.size());
  for (const std::string& line : rt::text::split(scan.stdout_text, "\n")) {
    // Parsing without exceptions lets the empty piece after the last newline be discarded quietly.
    // The begin, end and summary events are dropped by the type test.
    const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object()) continue;
    const auto type = event.find("type");
    if (type == event.end() || !type->is_string() || type->get<std::string>() != "match") continue;
    const auto data_it = event.find("data");
    const nlohmann::json data = data_it != event.end() && data_it->is_object() ? *data_it : nlohmann::json::object();

    const std::string path = without_dot_slash(rt::text::replace(event_text(data, "path"), "\\", "/"));
    if (path.empty() || !code_paths::is_rescuable_code_source_path(path)) continue;
    std::vector<std::string> parts = rt::text::split(path, "/");
    // Only directories are compared, so src/build.ts is not taken for a build directory.
    parts.pop_back();
    bool excluded = false, fallback = false;
    for (const std::string& part : parts) {
      // Names are lowered here, so a directory such as Build is caught even where the command's
      // globs, which are written in lower case, did not match it.
      const std::string lower = rt::text::lower(part);
      excluded = excluded || excluded_dirs().count(lower) > 0;
      fallback = fallback || fallback_dirs().count(lower) > 0;
    }
    // Exclusion wins over fallback: scripts/dist/x.js is dropped, not kept as a fallback.
    if (excluded) continue;
    std::vector<std::vector<std::string>>& target = fallback ? fallback_sites : sites;
    if (!code_paths::path_matches_file_type(path, options.file_type)) continue;

    const std::string text = event_text(data, "lines");
    // One line may define several symbols, so the loop does not stop at the first hit.
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      std::vector<std::string>& found = target[i];
      if (std::find(found.begin(), found.end(), path) != found.end()) continue;
      const bool defines = std::any_of(compiled[i].begin(), compiled[i].end(),
                                       [&](const rt::re::Pattern& p) { return p.search(text).has_value(); });
      if (defines) found.push_back(path);
    }
  }

  DefinitionSites result;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    // The choice is made for each symbol: one defined in src/a.js and tools/b.js keeps only
    // src/a.js, while one found just in tools/b.js keeps that.
    std::vector<std::string> chosen = !sites[i].empty() ? sites[i] : fallback_sites[i];
    if (chosen.empty()) continue;
    // ripgrep searches files in parallel and its output order can vary, so sorting keeps the
    // result repeatable.
    std::sort(chosen.begin(), chosen.end());
    result.emplace_back(symbols[i], std::move(chosen));
  }
  return result;
}

}  // namespace kavri::local_search::code_localizer
