// The ignore controls outside the watched tree: every file whose edit can change
// what rg lists under the root without the watcher seeing an event for it (the
// user-level ignore file, Git's global configuration and excludes, the markers and
// ignore files of every ancestor, the exclude files linked repositories point to).
//
// The candidate list errs towards counting: an extra path costs one stat per
// snapshot and at worst one extra whole-root reconcile, a missing one lets the
// lease vouch for a universe rg no longer has.
#include "kavri/scan/bm25_index/universe.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include "kavri/scan/bm25_index/types.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/process.h"
#include "kavri/rt/text.h"

namespace kavri::bm25_index::universe {

namespace {

namespace fs = std::filesystem;

// How long `git config` may take to name the global excludes file.
constexpr double GIT_CONFIG_TIMEOUT_SEC = 2.0;
// How much of the first line of a .git or commondir file is read.
constexpr std::size_t FIRST_LINE_CHARS = 4096;

// The first line of a small text file, at most FIRST_LINE_CHARS characters,
// stripped; absent on any operating-system error.
std::optional<std::string> first_line(const std::string& path) {
  std::string bytes;
  try {
    // Four bytes per character covers the longest line we keep.
    bytes = rt::fsio::read_file_prefix(path, FIRST_LINE_CHARS * 4);
  } catch (const rt::OSError&) {
    return std::nullopt;
  }
  std::string text = rt::text::decode_utf8(bytes);
  text.resize(std::min(text.size(), text.find_first_of("\r\n")));
  return rt::text::strip(rt::text::cp_prefix(text, FIRST_LINE_CHARS));
}

// The global excludes file Git is configured with, asked in the root; absent when
// Git is missing, slow, failing or silent. Never reports anything.
std::optional<std::string> configured_excludes_file(const std::string& root, const std::string& home) {
  rt::process::RunResult result;
  try {
    rt::process::SpawnOptions spawn;
    spawn.argv = {"git", "config", "--global", "--path", "--get", "core.excludesFile"};
    spawn.cwd = root;
    spawn.stdin_mode = rt::process::Stdio::devnull();
    rt::process::RunOptions run;
    run.deadline = rt::process::Clock::now() + std::chrono::duration_cast<rt::process::Clock::duration>(
                                                   std::chrono::duration<double>(GIT_CONFIG_TIMEOUT_SEC));
    run.grace_seconds = 0.2;
    result = rt::process::run(spawn, run);
  } catch (const rt::OSError&) {
    return std::nullopt;
  } catch (const rt::ValueError&) {
    return std::nullopt;
  }
  if (result.timed_out || result.exit_code != 0) return std::nullopt;
  std::string value = rt::text::strip(rt::text::decode_utf8(result.stdout_data));
  if (value.empty()) return std::nullopt;
  if (value == "~") return home;
  if (value.rfind("~/", 0) == 0) return rt::fsio::join_path(home, value.substr(2));
  return value;
}

// The directory above `dir` ("/" has none).
std::optional<std::string> lexical_parent(const std::string& dir) {
  if (dir == "/" || dir.empty()) return std::nullopt;
  std::string parent = fs::path(dir).parent_path().string();
  if (parent.empty() || parent == dir) return std::nullopt;
  return parent;
}

// Keeps the first occurrence of every path text.
std::vector<std::string> without_duplicates(std::vector<std::string> paths) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (std::string& p : paths) {
    if (seen.insert(p).second) out.push_back(std::move(p));
  }
  return out;
}

// A path made absolute with symlinks resolved, not requiring that it exists.
std::string resolved_text(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return rt::fsio::abspath(path);
  return resolved.string();
}

}  // namespace

namespace detail {

std::vector<std::string> linked_git_excludes(const std::string& directory) {
  const std::string marker = rt::fsio::join_path(directory, ".git");
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::optional<std::string> line = first_line(marker);
  if (!line || line->rfind("gitdir:", 0) != 0) return {};
  std::string value = rt::text::strip(std::string_view(*line).substr(7));
  std::string gitdir = value.empty() ? directory : value.front() == '/' ? value : rt::fsio::join_path(directory, value);
  std::vector<std::string> out{rt::fsio::join_path(gitdir, "info/exclude")};
  std::string common = first_line(rt::fsio::join_path(gitdir, "commondir")).value_or("");
  if (!common.empty()) {
    std::string base = common.front() == '/' ? common : rt::fsio::join_path(gitdir, common);
    out.push_back(rt::fsio::join_path(base, "info/exclude"));
  }
  return out;
}

Controls control_stats(const std::vector<std::string>& paths) {
  Controls out;
  for (const std::string& path : paths) {
    std::optional<Metadata> st = stat_or_missing(path, /*follow_symlinks=*/true);
    if (!st) continue;
    if (S_ISREG(st->st_mode)) {
      out[resolved_text(path)] = ControlStat{static_cast<std::int64_t>(st->st_size), rt::fsio::ns_of(st->st_mtim)};
    } else if (S_ISDIR(st->st_mode)) {
      const std::string name = fs::path(path).filename().string();
      if (std::find(REPOSITORY_MARKERS.begin(), REPOSITORY_MARKERS.end(), name) != REPOSITORY_MARKERS.end())
        out[resolved_text(path)] = DIRECTORY_MARKER;
    }
  }
  return out;
}

}  // namespace detail

std::vector<std::string> ignore_control_paths(const std::filesystem::path& root) {
  const std::string home = rt::fsio::home_directory();
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string config_home = (xdg && *xdg) ? std::string(xdg) : rt::fsio::join_path(home, ".config");
  const std::string root_text = root.string();

  std::vector<std::string> paths{
      rt::fsio::join_path(home, ".kavrirc/.rgignore"),
      rt::fsio::join_path(home, ".gitconfig"),
      rt::fsio::join_path(config_home, "git/config"),
      rt::fsio::join_path(config_home, "git/ignore"),
  };
  if (std::optional<std::string> configured = configured_excludes_file(root_text, home))
    paths.push_back(std::move(*configured));

  for (std::optional<std::string> dir = root_text; dir; dir = lexical_parent(*dir)) {
    for (std::string_view marker : REPOSITORY_MARKERS) paths.push_back(rt::fsio::join_path(*dir, marker));
    for (std::string& linked : detail::linked_git_excludes(*dir)) paths.push_back(std::move(linked));
  }

  // rg reads the ignore files of parent directories, and the project root (whose
  // .kavriignore applies) sits above the indexed root when the store lives apart.
  std::set<std::string> names(PROJECT_IGNORE_NAMES.begin(), PROJECT_IGNORE_NAMES.end());
  names.insert(EXACT_IGNORE_RELS.begin(), EXACT_IGNORE_RELS.end());
  for (std::optional<std::string> dir = lexical_parent(root_text); dir; dir = lexical_parent(*dir)) {
    for (const std::string& name : names) paths.push_back(rt::fsio::join_path(*dir, name));
  }
  return without_duplicates(std::move(paths));
}

void Universe::refresh_control_paths() {
  std::vector<std::string> derived = ignore_control_paths(root_);
  std::vector<std::filesystem::path> fresh(derived.begin(), derived.end());
  // Replaced whole under the lock: a reader that copied the old list keeps it.
  std::lock_guard lock(sets_mutex_);
  static_controls_ = std::move(fresh);
}

std::vector<std::string> Universe::control_paths() {
  std::optional<std::vector<std::filesystem::path>> fixed;
  {
    std::lock_guard lock(sets_mutex_);
    fixed = static_controls_;
  }
  if (!fixed) {
    refresh_control_paths();
    std::lock_guard lock(sets_mutex_);
    fixed = static_controls_;
  }
  std::vector<std::string> paths;
  paths.reserve(fixed->size());
  for (const std::filesystem::path& p : *fixed) paths.push_back(p.string());
  for (const std::string& rel : *nested()) {
    const std::string directory = rt::fsio::join_path(root_.string(), rel);
    paths.push_back(rt::fsio::join_path(directory, ".git"));
    for (std::string& linked : detail::linked_git_excludes(directory)) paths.push_back(std::move(linked));
  }
  return without_duplicates(std::move(paths));
}

Controls Universe::controls() { return detail::control_stats(control_paths()); }

}  // namespace kavri::bm25_index::universe
