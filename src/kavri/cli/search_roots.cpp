#include "kavri/cli/search_roots.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kavri/cli/common.h"
#include "kavri/config/search_root.h"
#include "kavri/core/errors.h"
#include "kavri/core/exit_codes.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/process.h"
#include "kavri/rt/text.h"
#include "kavri/store/web_db.h"

namespace kavri::cli::search_roots {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view GIT_MISSING = "git is not installed; `--diff` requires git.";

struct GitRun {
  bool started = false;
  bool timed_out = false;
  int exit_code = 0;
  std::string out;
  std::string err;
};

GitRun run_git(const std::string& program, std::vector<std::string> args, const fs::path& cwd, double timeout) {
  rt::process::SpawnOptions spawn;
  spawn.argv.push_back(program);
  for (auto& a : args) spawn.argv.push_back(std::move(a));
  spawn.cwd = cwd;
  spawn.stdin_mode = rt::process::Stdio::devnull();
  rt::process::RunOptions run;
  run.deadline = rt::process::Clock::now() +
                 std::chrono::duration_cast<rt::process::Clock::duration>(std::chrono::duration<double>(timeout));
  GitRun out;
  rt::process::RunResult result;
  try {
    result = rt::process::run(spawn, run);
  } catch (const rt::FileNotFoundError&) {
    return out;
  }
  out.started = true;
  out.timed_out = result.timed_out;
  out.exit_code = result.exit_code.value_or(-1);
  out.out = std::move(result.stdout_data);
  out.err = std::move(result.stderr_data);
  return out;
}

// The names of `git diff -z`: NUL-terminated and verbatim. Without -z git quotes a
// name that holds a tab, a quote or a non-ASCII byte ("caf\303\251.md"), and the
// quoted text names no file.
std::vector<std::string> nul_separated_names(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

GitDiffSelection failed(std::string message) { return GitDiffSelection{{}, std::move(message), {}}; }

// A changed file that is a local secrets file by its own name or by the name of
// the file it links to. The search refuses such a target and would fail as a whole.
bool is_secret_file(const std::string& path) {
  if (config::is_local_secret_file(path)) return true;
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  return !ec && config::is_local_secret_file(resolved);
}

std::string diff_failure(std::string_view ref, const std::string& root, const GitRun& run, double timeout) {
  std::string message = "Failed to resolve `--diff " + std::string(ref) + "` for " + root;
  std::string detail;
  if (run.timed_out) {
    detail = fmt::format("git did not finish within {:g}s", timeout);
  } else {
    detail = rt::text::strip(rt::text::strip(run.err).empty() ? run.out : run.err);
  }
  if (!detail.empty()) message += ": " + detail;
  return message;
}

bool is_default_path_list(const std::vector<std::string>& raw) { return raw.size() == 1 && raw.front() == "."; }

// The page that says there is nothing to search, then the end of the command.
[[noreturn]] void exit_empty_page(std::string_view output_format, const std::string& message) {
  if (output_format == "json") {
    std::fputs("{\"results\": []}\n", stdout);
    std::fflush(stdout);
  } else if (output_format != "jsonl") {
    common::logger().warning("{}", message);
  }
  throw rt::SystemExit(exit_codes::EXIT_NO_RESULTS);
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

namespace detail {

GitDiffSelection git_diff_files(std::string_view ref, std::string_view root, const std::string& git_program,
                                double timeout_seconds) {
  const std::string abs_root = rt::fsio::abspath(root);
  // A revision is handed to git as one argument; one that begins with "-" would be
  // read as an option (--output=FILE writes a file), so it is never passed on.
  if (ref.starts_with("-"))
    return failed("Failed to resolve `--diff " + std::string(ref) + "` for " + abs_root +
                  ": a revision must not start with '-'");
  std::error_code ec;
  const fs::path cwd = fs::is_directory(abs_root, ec) ? fs::path(abs_root) : fs::path(abs_root).parent_path();

  GitRun top_run = run_git(git_program, {"rev-parse", "--show-toplevel"}, cwd, timeout_seconds);
  if (!top_run.started) return failed(std::string(GIT_MISSING));
  if (top_run.timed_out) return failed(diff_failure(ref, abs_root, top_run, timeout_seconds));
  if (top_run.exit_code != 0) return failed("`--diff` requires a git repository: " + abs_root);
  const std::string top = rt::fsio::abspath(rt::text::strip(top_run.out));

  // The root as git sees it: links resolved on both sides, so a root reached
  // through a symbolic link still narrows git to the right subtree.
  fs::path top_real = fs::weakly_canonical(top, ec);
  if (ec) top_real = top;
  fs::path root_real = fs::weakly_canonical(abs_root, ec);
  if (ec) root_real = abs_root;
  const std::string rel = root_real.lexically_relative(top_real).generic_string();
  std::vector<std::string> pathspec;
  if (!rel.empty() && rel != ".") pathspec = {"--", rel};

  std::vector<std::string> names;
  auto diff = [&](std::vector<std::string> args) -> std::optional<std::string> {
    for (const auto& p : pathspec) args.push_back(p);
    GitRun run = run_git(git_program, std::move(args), top, timeout_seconds);
    if (!run.started) return std::string(GIT_MISSING);
    if (run.timed_out || run.exit_code != 0) return diff_failure(ref, abs_root, run, timeout_seconds);
    for (auto& name : nul_separated_names(run.out)) names.push_back(std::move(name));
    return std::nullopt;
  };
  if (auto error = diff({"diff", "--name-only", "-z", "--diff-filter=ACMR", std::string(ref)})) return failed(*error);
  if (ref == "HEAD") {
    if (auto error = diff({"diff", "--name-only", "-z", "--diff-filter=ACMR"})) return failed(*error);
  }

  GitDiffSelection selection;
  std::set<std::string> kept;
  for (const std::string& name : names) {
    const std::string joined = (fs::path(top) / name).string();
    if (kept.contains(joined)) continue;
    kept.insert(joined);
    if (!fs::is_regular_file(joined, ec)) {
      // A changed submodule, a link whose target is gone: git counts it as changed,
      // and a page that left it out silently would read as the whole change.
      selection.warnings.push_back("Skipping changed path " + joined + ": not a regular file, so it cannot be searched");
      continue;
    }
    // A root that is itself a secrets file stays, so that the search refuses it as
    // it refuses it without --diff; a changed one under a folder root is left out.
    if (is_secret_file(joined) && fs::weakly_canonical(joined, ec) != root_real) {
      selection.warnings.push_back("Skipping changed file " + joined +
                                   ": it is a local secrets file; kavri never searches it");
      continue;
    }
    selection.files.push_back(joined);
  }
  return selection;
}

}  // namespace detail

GitDiffSelection git_diff_files(std::string_view ref, std::string_view root) {
  return detail::git_diff_files(ref, root, "git", GIT_TIMEOUT_SECONDS);
}

std::vector<std::string> resolve_search_roots(const argparse::Namespace& args, const std::vector<std::string>& raw_paths,
                                              std::string_view output_format) {
  const std::string project_name = common::text_of(args, "project_name");
  const bool all = common::flag_of(args, "all");
  if (all && !project_name.empty())
    throw errors::InvalidArgumentsError("--all and --project cannot be used together");
  if ((all || !project_name.empty()) && !is_default_path_list(raw_paths))
    throw errors::InvalidArgumentsError("Do not combine explicit path arguments with --all/--project");

  std::vector<std::string> roots;
  if (all) {
    const std::vector<web_db::Project> projects = web_db::list_projects();
    if (projects.empty()) exit_empty_page(output_format, "No registered projects. Use `kavri project add` first.");
    std::vector<const web_db::Project*> skipped;
    for (const auto& project : projects) {
      if (path_exists(project.path)) {
        roots.push_back(project.path);
      } else {
        skipped.push_back(&project);
      }
    }
    for (const auto* project : skipped)
      common::logger().warning("Skipping registered project {}: path not found: {}", project->name, project->path);
    if (roots.empty())
      throw errors::InvalidArgumentsError(
          "no registered project path exists; remove stale entries with `kavri project remove`");
  } else if (!project_name.empty()) {
    const std::optional<web_db::Project> project = web_db::get_project_by_name(project_name);
    if (!project) throw errors::InvalidArgumentsError("Project not found: " + project_name);
    roots.push_back(project->path);
  } else {
    for (const auto& raw : raw_paths) roots.push_back(rt::fsio::abspath(raw));
  }

  for (const auto& root : roots) {
    if (!path_exists(root)) throw errors::InvalidArgumentsError("path not found: " + root);
    // A device, pipe or socket has no end to scan to: reading one would hang the
    // search until its deadline, so it is refused before anything runs.
    std::error_code ec;
    const fs::file_status status = fs::status(root, ec);
    if (!ec && !fs::is_directory(status) && !fs::is_regular_file(status))
      throw errors::InvalidArgumentsError("not a file or folder: " + root +
                                          " (devices, pipes and sockets cannot be searched)");
  }

  const argparse::Value* diff_value = args.find("diff");
  if (diff_value == nullptr || diff_value->is_none()) return roots;
  const std::string ref = diff_value->is_string() ? diff_value->as_string() : diff_value->str();

  std::vector<std::string> files;
  std::vector<std::string> failures;
  for (const auto& root : roots) {
    GitDiffSelection selection = git_diff_files(ref, root);
    for (auto& f : selection.files) files.push_back(std::move(f));
    for (const auto& message : selection.warnings) common::logger().warning("{}", message);
    if (selection.error_message) failures.push_back(*selection.error_message);
  }
  if (!failures.empty() && files.empty()) throw errors::InvalidArgumentsError(failures.front());
  for (const auto& message : failures) common::logger().warning("{}", message);
  if (files.empty()) exit_empty_page(output_format, "No changed files found (diff ref: " + ref + ")");
  return files;
}

}  // namespace kavri::cli::search_roots
