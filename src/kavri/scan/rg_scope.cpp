/*
 * Builds the ignore and glob arguments that narrow a ripgrep run. Ignore rules reach ripgrep as
 * files: project and global rules go into a lasting cache file named by its content, while the
 * built-in excludes go into a memory file or a temporary file that lives as long as its
 * BuiltinExcludeIgnoreArgs. User globs with a directory part are rewritten to absolute ones, below
 * the targets or the working directory. The remaining functions sort path filters by kind and sign
 * and carry exclusions over to the case-insensitive globs.
 */
#include "kavri/scan/rg_scope.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <span>

#include "kavri/config/search_root.h"
#include "kavri/core/errors.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/interrupt.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::rg_scope {

namespace {

// Follows symlinks; a path that cannot be examined counts as no directory.
bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Expects an absolute path: a direct child of the root gives "/", and so does a name without any
// slash.
std::string parent_of(const std::string& normalized) {
  const std::size_t slash = normalized.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return normalized.substr(0, slash);
}

std::string process_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string current_directory() {
  std::string buffer(256, '\0');
  while (true) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.c_str());
    // ERANGE only means that the buffer is too short, so it grows from 256 to 512, 1024 and on.
    // Any other error is raised, such as ENOENT for a removed directory, which anchored_user_globs
    // turns into an argument error.
    if (errno != ERANGE) rt::raise_errno();
    buffer.resize(buffer.size() * 2);
  }
}

// Accepts names that hold no glob metacharacter and no slash: "notes-1.md" passes, "*.md" and
// "a/b" fail, and so do ".env" and "-x" because of their first character.
bool is_literal_basename(std::string_view text) {
  auto word = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (text.empty() || !word(text.front())) return false;
  for (const char c : text.substr(1)) {
    if (!word(c) && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace

// ---- private ignore-rule files -------------------------------------------------

std::string ignore_rules_dir() {
  std::string base = process_env("XDG_CACHE_HOME");
  if (base.empty()) base = rt::fsio::home_directory() + "/.cache";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string dir = base + "/kavri/ignore-rules";
  rt::fsio::ensure_dir(dir, 0700);
  struct stat st {};
  // lstat does not follow a final symlink, so a link in place of the directory fails the S_ISDIR
  // test instead of being judged by its destination.
  if (::lstat(dir.c_str(), &st) != 0) rt::raise_errno(dir);
  // Rule files are trusted without inspection, so only a directory that no one
  // else can write into may hold them.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    throw rt::PermissionError(EPERM, "ignore-rules cache dir is not a private directory", dir);
  }
  // A directory of the right owner with other mode bits, such as 0755, is tightened rather than
  // rejected.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) rt::raise_errno(dir);
  return dir;
}

// Equal rules in equal order share one file, and a changed list gets a new name. The content goes
// to a staging file that is renamed into place, so a reader of the final path finds the whole
// content or no file.
std::string ignore_rules_file(const std::vector<std::string>& rules) {
  std::string content;
  for (const auto& rule : rules) {
    content += rule;
    content += '\n';
  }
  const std::string name = rt::digest::blake2b_hex(content, IGNORE_RULES_DIGEST_SIZE) + std::string(IGNORE_RULES_SUFFIX);
  const std::string dir = ignore_rules_dir();
  const std::string path = dir + "/" + name;
  // Named by its content, an existing file is never stale.
  if (is_regular_file(path)) return path;

  // Process and thread id keep two writers of the same rules off each other's staging file.
  // Whichever renames last replaces a file of equal content.
  const std::string staging = dir + "/." + name + "." + std::to_string(::getpid()) + "." +
                              std::to_string(static_cast<unsigned long>(::pthread_self()));
  rt::fsio::UniqueFd fd = rt::fsio::open_nofollow(staging, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  try {
    // A leftover staging file of this thread keeps its old mode through O_TRUNC.
    if (::fchmod(fd.get(), 0600) != 0) rt::raise_errno(staging);
    rt::fsio::write_all(fd.get(), content, staging);
    // release() gives up ownership first, so fd does not close the descriptor a second time. EINTR
    // is accepted because Linux has already freed the descriptor by then.
    if (::close(fd.release()) != 0 && errno != EINTR) rt::raise_errno(staging);
    if (::rename(staging.c_str(), path.c_str()) != 0) rt::raise_errno(path);
  } catch (...) {
    fd.reset();
    ::unlink(staging.c_str());
    throw;
  }
  return path;
}

std::vector<std::string> kavri_ignore_args(const std::vector<std::string>& targets) {
  std::vector<std::string> rules;
  for (const auto& file : ignore_files::existing_kavri_ignore_files_for_targets(targets)) {
    // The rules of several directories end up in one file stored elsewhere, so each must carry its
    // own anchor.
    auto anchored = ignore_files::anchored_ignore_rules(file);
    rules.insert(rules.end(), std::make_move_iterator(anchored.begin()), std::make_move_iterator(anchored.end()));
  }
  // Written last, the global rules override every project rule.
  auto global = ignore_files::global_ignore_rules(targets);
  rules.insert(rules.end(), std::make_move_iterator(global.begin()), std::make_move_iterator(global.end()));
  // Without rules the command gets no --ignore-file and no cache file is written.
  if (rules.empty()) return {};
  return {"--ignore-file", ignore_rules_file(rules)};
}

// Prefers a memory file and falls back to a named temporary file if none could be created. The
// object must outlive the ripgrep run that uses its arguments, because the file goes with it.
// Without excludes the arguments stay empty.
BuiltinExcludeIgnoreArgs::BuiltinExcludeIgnoreArgs(const std::optional<std::vector<std::string>>& include_patterns) {
  const std::span<const std::string> includes =
      include_patterns ? std::span<const std::string>(*include_patterns) : std::span<const std::string>();
  // The set iterates in byte order, which is code-point order for UTF-8.
  const config::PatternSet excludes = config::effective_excludes(includes);
  if (excludes.empty()) return;

  std::string content(BUILTIN_EXCLUDES_HEADER);
  content += '\n';
  for (const auto& pattern : excludes) {
    content += pattern;
    content += '\n';
  }
  memory_ = rt::fsio::MemoryFile::create(std::string(BUILTIN_EXCLUDES_PREFIX) + std::string(IGNORE_RULES_SUFFIX),
                                         content);
  if (memory_) {
    args_ = {"--ignore-file", memory_->path()};
    return;
  }
  std::string templ = rt::fsio::temp_directory() + "/" + std::string(BUILTIN_EXCLUDES_PREFIX) + "XXXXXX" +
                      std::string(IGNORE_RULES_SUFFIX);
  // mkostemps replaces the six X in templ in place, so path_ can be taken from it only afterwards.
  // The suffix length tells it how many trailing characters to leave alone.
  const int raw = ::mkostemps(templ.data(), static_cast<int>(IGNORE_RULES_SUFFIX.size()), O_CLOEXEC);
  if (raw < 0) rt::raise_errno(templ);
  rt::fsio::UniqueFd fd(raw);
  path_ = templ;
  // Registered before the content is written, so the file is already known to the interrupt
  // handling during the write.
  registry_slot_ = rt::interrupt::register_temp_path(path_, /*directory=*/false);
  try {
    rt::fsio::write_all(fd.get(), content, path_);
    if (::close(fd.release()) != 0 && errno != EINTR) rt::raise_errno(path_);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the file and its registration have to
    // be undone here.
    fd.reset();
    ::unlink(path_.c_str());
    rt::interrupt::unregister_temp_path(registry_slot_);
    throw;
  }
  args_ = {"--ignore-file", path_};
}

BuiltinExcludeIgnoreArgs::~BuiltinExcludeIgnoreArgs() {
  // Someone may have removed it already; that is no failure of the scope.
  if (!path_.empty()) ::unlink(path_.c_str());
  rt::interrupt::unregister_temp_path(registry_slot_);
}

void append_builtin_exclude_args(std::vector<std::string>& cmd, const std::vector<std::string>& builtin_exclude_args) {
  cmd.insert(cmd.end(), builtin_exclude_args.begin(), builtin_exclude_args.end());
}

// ---- user globs ------------------------------------------------------------------

std::vector<std::string> glob_anchors(const std::vector<std::string>& targets) {
  // A file target stands for its parent, and the root becomes an empty anchor so that anchor + "/"
  // fits it too. The directory /w/a and the file /w/a/x.md together give the single anchor "/w/a".
  std::vector<std::string> anchors;
  for (const auto& target : targets) {
    const std::string normalized = ignore_files::detail::normalize_path(target);
    std::string dir = is_dir(normalized) ? normalized : parent_of(normalized);
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    std::string anchor = glob_escape(dir);
    if (std::find(anchors.begin(), anchors.end(), anchor) == anchors.end()) anchors.push_back(std::move(anchor));
  }
  return anchors;
}

std::vector<std::string> anchored_user_globs(std::string_view pattern, const std::vector<std::string>& targets) {
  const bool negated = pattern.starts_with('!');
  const std::string negation = negated ? "!" : "";
  // Trailing slashes do not count in the next test: "build/" passes through unchanged, while
  // "/build" goes on to be anchored.
  const std::string_view body = negated ? pattern.substr(1) : pattern;

  // A glob of the last path component means the same from any directory.
  if (rt::text::rstrip(body, "/").find('/') == std::string::npos) return {std::string(pattern)};

  if (body.starts_with("**/")) {
    const std::vector<std::string> anchors = glob_anchors(targets);
    if (anchors.empty()) return {std::string(pattern)};
    const std::string_view pinned = body.substr(2);
    for (const auto& anchor : anchors) {
      if (!anchor.empty() && pinned.starts_with(anchor + "/")) return {negation + std::string(pinned)};
    }
    // Below each target, never in its ancestors.
    std::vector<std::string> globs;
    globs.reserve(anchors.size());
    for (const auto& anchor : anchors) globs.push_back(negation + anchor + "/" + std::string(body));
    return globs;
  }

  std::string cwd;
  try {
    cwd = current_directory();
  } catch (const rt::FileNotFoundError&) {
    std::throw_with_nested(errors::InvalidArgumentsError(
        "glob " + rt::pyfmt::py_repr(pattern) +
        " is relative to the working directory, which no longer exists; run from an existing directory or start "
        "the glob with '**/'"));
  }
  while (!cwd.empty() && cwd.back() == '/') cwd.pop_back();
  std::string_view rest = body;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return {negation + glob_escape(cwd) + "/" + std::string(rest)};
}

bool has_positive_path_filter(const std::optional<std::vector<PathFilter>>& path_filters) {
  if (!path_filters) return false;
  for (const auto& filter : *path_filters) {
    if (!filter.pattern.empty() && !filter.pattern.starts_with('!')) return true;
  }
  return false;
}

std::optional<std::string> native_basename_filter(const std::optional<std::vector<PathFilter>>& path_filters,
                                                  const std::optional<std::string>& file_type) {
  if ((file_type && !file_type->empty()) || !path_filters || path_filters->size() != 1) return std::nullopt;
  const PathFilter& filter = path_filters->front();
  std::string_view rest = filter.pattern;
  if (rest.starts_with("**/")) rest.remove_prefix(3);
  if (filter.kind != "glob" || !is_literal_basename(rest)) return std::nullopt;
  return std::string(rest);
}

std::vector<PathFilter> negative_path_filters(const std::optional<std::vector<PathFilter>>& path_filters) {
  std::vector<PathFilter> negatives;
  if (!path_filters) return negatives;
  for (const auto& filter : *path_filters) {
    if (!filter.pattern.empty() && filter.pattern.starts_with('!')) negatives.push_back(filter);
  }
  return negatives;
}

bool has_positive_iglob(const std::optional<std::vector<PathFilter>>& path_filters) {
  if (!path_filters) return false;
  for (const auto& filter : *path_filters) {
    if (filter.kind == "iglob" && !filter.pattern.empty() && !filter.pattern.starts_with('!')) return true;
  }
  return false;
}

void append_iglob_exclusions(std::vector<std::string>& cmd,
                             const std::optional<std::vector<PathFilter>>& path_filters,
                             const std::vector<std::string>& exclusions) {
  // ripgrep applies --iglob patterns after the --glob ones and lets the last match decide, so a
  // positive iglob could bring back what a negative --glob excluded.
  if (!has_positive_iglob(path_filters)) return;
  for (const auto& exclusion : exclusions) {
    cmd.emplace_back("--iglob");
    cmd.push_back(exclusion);
  }
}

// Steps over the value of each --glob, so a value is not taken for a flag. {"--glob", "!a",
// "--glob", "*.c"} gives {"!a"}.
std::vector<std::string> glob_exclusions(const std::vector<std::string>& args) {
  std::vector<std::string> exclusions;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--glob") continue;
    if (args[i + 1].starts_with('!')) exclusions.push_back(args[i + 1]);
    ++i;
  }
  return exclusions;
}

}  // namespace kavri::rg_scope
