/*
 * Lists the files ripgrep would search for given paths and filters. list_ripgrep_files resolves
 * and prunes the targets, judges file targets by listing their parent when path filters exist,
 * then runs one listing or, for positive filters that have no native basename form, intersects
 * two. run_rg_files builds the command, consults the memo and starts the child;
 * resolve_rg_file_outputs turns its lines into resolved paths without duplicates. Both use memos
 * bound to the context by RgFileListingScope, and cache nothing when none is bound. A timeout or
 * an unreadable target throws instead of returning a short list.
 */
#include "kavri/scan/rg_listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <unordered_set>

#include "kavri/config/search_root.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/scan/ignore_files.h"
#include "kavri/scan/rg_process.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/log.h"
#include "kavri/rt/process.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::rg_listing {

namespace fs = std::filesystem;
using rg_status::RipgrepExecutionError;
using rg_status::RipgrepListingUnavailable;

namespace detail {

const rt::context::ContextVar<std::shared_ptr<ListingMemo>> RG_FILE_LISTINGS("kavri_rg_file_listings");
const rt::context::ContextVar<std::shared_ptr<ResolvedMemo>> RG_RESOLVED_FILE_LISTINGS(
    "kavri_rg_resolved_file_listings");

}  // namespace detail

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.rg_listing");
  return log;
}

constexpr std::string_view GUARD_PREFIX = "!**/";
constexpr std::string_view DOTFILE_GUARD = "!**/.*";
constexpr std::string_view LISTING_LABEL = "ripgrep --files";

// Existence tests follow symbolic links and answer false, never fail.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}
bool is_dir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Lets "md" and ".md" name the same type. Text made only of dots becomes empty.
std::string lstrip_dots(std::string_view text) {
  const std::size_t start = text.find_first_not_of('.');
  return start == std::string_view::npos ? std::string() : std::string(text.substr(start));
}

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

bool has_positive_scope(const PathFilterArgs& args) {
  return non_empty(args.file_type) || rg_scope::has_positive_path_filter(args.path_filters);
}

// A name's extension as a file-type selector compares it: from the last "." on, none
// when the only "." is the first character.
std::string suffix_of(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const std::size_t dot = name.rfind('.');
  // A final dot has nothing after it and counts as no extension: "a.tar.gz" gives ".gz", while
  // ".bashrc" and "name." give nothing.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

std::vector<std::string> split_nul(const std::string& data) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Empty pieces are dropped, so the NUL that ends the last path adds no entry: "a\0b\0" gives "a"
  // and "b". The loop ends because start moves past data.size() after the last piece.
  while (start <= data.size()) {
    std::size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    if (end > start) out.emplace_back(data, start, end - start);
    start = end + 1;
  }
  return out;
}

std::string blake2b_identity(std::string_view bytes) {
  std::string identity(1, '\0');
  identity += "builtin-excludes:";
  identity += rt::digest::blake2b_hex(bytes, 16);
  return identity;
}

// Throws the listing's time-out as RipgrepListingUnavailable over a TimeoutError.
[[noreturn]] void raise_listing_timeout(double timeout_sec, const std::vector<std::string>& targets,
                                        RipgrepSearchStatus* status) {
  // The status is marked before the throw, so a caller that catches the exception can still read
  // the timeout from it.
  if (status) status->mark_timed_out();
  const std::string message = std::string("ripgrep --files did not finish within ") +
                              rt::pyfmt::percent_format("%g", {timeout_sec}) + "s over " +
                              std::to_string(targets.size()) +
                              " target(s); the file universe is unknown, not empty";
  try {
    // Thrown and caught at once because throw_with_nested attaches the exception being handled;
    // outside a handler there would be nothing to nest.
    throw rt::TimeoutError(message);
  } catch (const rt::TimeoutError&) {
    std::throw_with_nested(RipgrepListingUnavailable(message));
  }
}

}  // namespace

// Marks the input as not single even for one path, so list_ripgrep_files derives no scope from it.
RipgrepPathInput::RipgrepPathInput(const std::vector<std::filesystem::path>& paths) : single_(false) {
  paths_.reserve(paths.size());
  for (const auto& p : paths) paths_.push_back(p.string());
}

// ---- path-filter flags, hidden-scan guards, target normalization ----------------

void append_rg_path_filters(std::vector<std::string>& cmd, const std::vector<std::string>& targets,
                            const PathFilterArgs& args) {
  // Decided from the caller's filters before flags are added; it controls the dotfile guard at the
  // end.
  const bool positive = has_positive_scope(args);

  // Selects by a ripgrep type instead of a glob: ".md" becomes the type definition
  // "kavriuserext:*.md". A value made only of dots adds no type.
  if (non_empty(args.file_type)) {
    const std::string ext = lstrip_dots(*args.file_type);
    if (!ext.empty()) {
      cmd.insert(cmd.end(), {"--type-add", "kavriuserext:*." + ext, "--type", "kavriuserext"});
    }
  }

  if (auto basename = rg_scope::native_basename_filter(args.path_filters, args.file_type)) {
    // A type selection keeps ripgrep's ignore rules, where a positive glob overrides
    // them; so this form needs no visibility intersection.
    cmd.insert(cmd.end(), {"--type-clear", "kavribasename", "--type-add", "kavribasename:" + *basename, "--type",
                           "kavribasename"});
  } else if (args.path_filters) {
    for (const auto& filter : *args.path_filters) {
      // An empty pattern selects nothing and is skipped. One pattern can yield several globs, as
      // each is anchored to the targets.
      if (filter.pattern.empty()) continue;
      const char* flag = filter.kind == "iglob" ? "--iglob" : "--glob";
      for (auto& glob : rg_scope::anchored_user_globs(filter.pattern, targets)) {
        cmd.emplace_back(flag);
        cmd.push_back(std::move(glob));
      }
    }
  }

  rg_scope::append_builtin_exclude_args(cmd, args.builtin_exclude_args);
  cmd.insert(cmd.end(), args.ignore_args.begin(), args.ignore_args.end());

  // ripgrep lets the last matching glob win, and a positive glob also overrides its hidden-file
  // rule. The guard therefore follows the user's globs; placed before them, a pattern such as
  // "*.md" could bring ".notes.md" back.
  if (positive) {
    cmd.emplace_back("--glob");
    cmd.emplace_back(DOTFILE_GUARD);
    rg_scope::append_iglob_exclusions(cmd, args.path_filters, {std::string(DOTFILE_GUARD)});
  }
}

// Adds the configured exclusions for hidden paths, rooted at each directory target. It must run
// after append_rg_path_filters, since later globs take precedence over earlier ones.
void append_hidden_scan_args(std::vector<std::string>& cmd, const std::vector<std::string>& targets,
                             const std::optional<std::vector<PathFilter>>& path_filters) {
  std::vector<std::string> dirs;
  for (const auto& target : targets) {
    if (is_dir(target)) dirs.push_back(target);
  }
  // File targets get no guard: ripgrep applies no glob to a file named on its
  // command line.
  if (dirs.empty()) return;
  const std::vector<std::string> anchors = rg_scope::glob_anchors(dirs);
  std::vector<std::string> rooted;
  for (const auto& guard : config::HIDDEN_SCAN_EXCLUDE_GLOBS()) {
    const std::string_view suffix =
        std::string_view(guard).starts_with(GUARD_PREFIX) ? std::string_view(guard).substr(GUARD_PREFIX.size())
                                                          : std::string_view(guard);
    // One glob for each pair of guard and anchor, so three guards over two anchors give six.
    for (const auto& anchor : anchors) {
      std::string glob = "!";
      glob += anchor;
      glob += "/**/";
      glob += suffix;
      rooted.push_back(std::move(glob));
    }
  }
  for (const auto& glob : rooted) {
    cmd.emplace_back("--glob");
    cmd.push_back(glob);
  }
  rg_scope::append_iglob_exclusions(cmd, path_filters, rooted);
}

// Builds a glob that matches the extension in either case, since type globs are case-sensitive
// here: "md" becomes "[mM][dD]", and "7z" becomes "7[zZ]" because a digit has no case.
std::string any_case(std::string_view ext) {
  std::string out;
  std::size_t pos = 0;
  while (pos < ext.size()) {
    const std::size_t start = pos;
    const char32_t cp = rt::text::next_cp(ext, pos);
    const std::string_view ch = ext.substr(start, pos - start);
    if (rt::text::isalpha(cp)) {
      out += '[';
      out += rt::text::lower(ch);
      out += rt::text::upper(ch);
      out += ']';
    } else {
      out += ch;
    }
  }
  return out;
}

// Returns resolved, existing, non-ignored targets in the order of their first appearance. Problem
// targets are skipped with a debug message, so the result may be empty and callers must handle
// that.
std::vector<std::string> normalize_rg_targets(const RipgrepPathInput& path, const std::optional<std::string>& scope) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const auto& raw : path.paths()) {
    if (raw.empty()) continue;
    std::string resolved;
    try {
      resolved = detail::resolve_lenient(rt::fsio::expand_user(raw));
    } catch (const rt::OSError&) {
      resolved.clear();  // no working directory to resolve against: counts as missing
    }
    if (resolved.empty() || !exists(resolved)) {
      logger().debug("Skipping non-existent ripgrep target: {}", raw);
      continue;
    }
    if (ignore_files::is_ignored_by_kavri_project_ignore(resolved, scope)) {
      logger().debug("Skipping kavri-ignored ripgrep target: {}", raw);
      continue;
    }
    // Duplicates are judged on the resolved path, so "src" and "./src/" count as one target.
    if (!seen.insert(resolved).second) continue;
    kept.push_back(std::move(resolved));
  }
  return kept;
}

// ---- rg --files and the per-search memo ------------------------------------------

RgFileListingScope::RgFileListingScope() {
  // A nested scope binds nothing and leaves both optionals empty, so inner calls share the outer
  // memos. The test looks at the first variable only, which works because both are bound together.
  if (detail::RG_FILE_LISTINGS.get_ptr()) return;  // an enclosing scope owns the memo
  listings_.emplace(detail::RG_FILE_LISTINGS.set(std::make_shared<detail::ListingMemo>()));
  resolved_.emplace(detail::RG_RESOLVED_FILE_LISTINGS.set(std::make_shared<detail::ResolvedMemo>()));
}

namespace detail {

// Gives an absolute path even when parts of it do not exist. Symbolic links are resolved as far as
// the path exists; if that fails, "." and ".." are removed by text alone. An empty path means the
// working directory, and an error is raised only when that directory cannot be read.
std::string resolve_lenient(const std::string& path) {
  const fs::path input = path.empty() ? fs::path(".") : fs::path(path);
  fs::path absolute = input;
  if (!input.is_absolute()) {
    std::error_code ec;
    absolute = fs::current_path(ec);
    if (ec) rt::raise_os_error(ec.value());
    absolute /= input;
  }
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::optional<std::vector<std::string>> rg_listing_memo_key(const std::vector<std::string>& cmd,
                                                            const std::vector<std::string>& builtin_exclude_args) {
  if (builtin_exclude_args.empty()) return cmd;
  // The exclude file's path must be the last argument. Its content identifies it in the key, so
  // two calls with the same rules in differently named files share an entry.
  const std::string& tmp_path = builtin_exclude_args.back();
  std::string bytes;
  try {
    bytes = rt::fsio::read_file(tmp_path);
  } catch (const rt::OSError&) {
    // Without the content no reliable key exists; the caller then runs ripgrep and stores nothing.
    return std::nullopt;
  }
  const std::string identity = blake2b_identity(bytes);
  std::vector<std::string> key;
  key.reserve(cmd.size());
  for (const auto& element : cmd) key.push_back(element == tmp_path ? identity : element);
  return key;
}

std::string resolve_rg_file_output(const std::string& line, const std::vector<std::string>& targets) {
  const std::string path = rt::fsio::expand_user(line);
  if (!path.empty() && path.front() == '/') return resolve_lenient(path);
  // A relative line does not say which target it came from, so each target is tried in order and
  // the first existing path wins. A file target contributes its parent: "x.txt" under target
  // "/a/x.txt" is tried as "/a/x.txt".
  for (const auto& target : targets) {
    const fs::path root = is_dir(target) ? fs::path(target) : fs::path(target).parent_path();
    const std::string candidate = resolve_lenient((root / path).string());
    if (exists(candidate)) return candidate;
  }
  // No target holds the path, so it is resolved against the process's working directory, even
  // though nothing may exist there.
  return resolve_lenient(path);
}

}  // namespace detail

RgFilesChildResult run_rg_files_child(const std::vector<std::string>& argv, double timeout_sec) {
  rt::process::SpawnOptions spawn;
  spawn.argv = argv;
  spawn.cwd = fs::path(std::string(rg_scope::RG_CWD));
  spawn.stdin_mode = rt::process::Stdio::devnull();
  spawn.new_process_group = false;
  rt::process::RunOptions run;
  // A negative budget counts as zero, which puts the deadline at the present moment.
  const auto budget = std::chrono::duration<double>(std::max(0.0, timeout_sec));
  run.deadline = rt::process::Clock::now() + std::chrono::duration_cast<rt::process::Clock::duration>(budget);
  run.grace_seconds = 0.0;

  rt::process::RunResult result;
  try {
    result = rt::process::run(spawn, run);
  } catch (const rt::FileNotFoundError&) {
    std::throw_with_nested(rt::RuntimeError(std::string(rg_process::RG_NOT_FOUND_MESSAGE)));
  }
  RgFilesChildResult out;
  out.timed_out = result.timed_out;
  // Folds three endings into one number. Death by signal 9 gives -9, so a killed child can never
  // pass for exit code 0 or 1 in run_rg_files.
  if (result.exit_code) {
    out.returncode = *result.exit_code;
  } else if (result.term_signal) {
    out.returncode = -*result.term_signal;
  } else {
    out.returncode = rg_process::RG_UNREAPED_EXIT_CODE;
  }
  out.stdout_data = std::move(result.stdout_data);
  out.stderr_data = std::move(result.stderr_data);
  return out;
}

std::vector<std::string> run_rg_files(const std::vector<std::string>& targets, const RunRgFilesOptions& options) {
  // Filters, ignore rules and guards are anchored at the scope when one is given, while ripgrep
  // still walks the targets themselves. Listing "/repo/docs" with scope "/repo" thus applies the
  // rules of "/repo".
  const std::vector<std::string> rule_targets =
      options.scope ? std::vector<std::string>{*options.scope} : targets;
  if (options.max_depth && *options.max_depth < 0) throw rt::ValueError("max_depth must be non-negative");

  // The built-in-excludes file lives until this call ends: while the key is built
  // and while ripgrep reads it.
  rg_scope::BuiltinExcludeIgnoreArgs builtin_scope(options.include_patterns);
  const std::vector<std::string>& builtin_exclude_args = builtin_scope.args();

  std::vector<std::string> cmd(rg_scope::RG_ARGV.begin(), rg_scope::RG_ARGV.end());
  // With --null each path ends in a NUL, so names containing line breaks survive split_nul. With
  // --hidden ripgrep also walks hidden entries, and the globs added below decide which are left
  // out.
  cmd.insert(cmd.end(), {"--files", "--null", "--hidden"});
  if (options.max_depth) {
    cmd.emplace_back("--max-depth");
    cmd.push_back(std::to_string(*options.max_depth));
  }
  if (options.follow_symlinks) cmd.emplace_back("--follow");
  append_rg_path_filters(cmd, rule_targets,
                         PathFilterArgs{options.file_type, options.path_filters, builtin_exclude_args,
                                        rg_scope::kavri_ignore_args(rule_targets)});
  // ripgrep accepts a file that matches any selected type, so a second type would widen a
  // file_type or basename selection instead of narrowing it. The derived extensions are used only
  // when neither is present.
  if (options.select_extensions && !options.select_extensions->empty() && !non_empty(options.file_type) &&
      !rg_scope::native_basename_filter(options.path_filters, options.file_type)) {
    // The sorted set makes the arguments independent of input order and repetition: {".MD", "txt",
    // "md"} gives "md" and "txt", and so the same memo key each time.
    std::set<std::string> extensions;
    for (const auto& ext : *options.select_extensions) extensions.insert(rt::text::lower(lstrip_dots(ext)));
    for (const auto& ext : extensions) {
      cmd.emplace_back("--type-add");
      cmd.push_back("kavriderived:*." + any_case(ext));
    }
    cmd.insert(cmd.end(), {"--type", "kavriderived"});
  }
  const auto universe_excludes = conversion_cache::main_universe_exclude_args();
  // These exclusions and the hidden-path guards follow the user's globs, so a positive filter
  // passed with --glob cannot bring an excluded file back.
  cmd.insert(cmd.end(), universe_excludes.begin(), universe_excludes.end());
  rg_scope::append_iglob_exclusions(cmd, options.path_filters, rg_scope::glob_exclusions(universe_excludes));
  append_hidden_scan_args(cmd, rule_targets, options.path_filters);
  cmd.insert(cmd.end(), targets.begin(), targets.end());

  // A hit needs no time and runs no child, so it comes before the budget test.
  std::shared_ptr<detail::ListingMemo> memo;
  if (auto bound = detail::RG_FILE_LISTINGS.get_ptr()) memo = *bound;
  std::optional<std::vector<std::string>> memo_key;
  if (memo) {
    // Built from the complete command, so each option that changes an argument also changes the
    // key.
    memo_key = detail::rg_listing_memo_key(cmd, builtin_exclude_args);
    if (memo_key) {
      // The lock covers the lookup only and not the child run, so threads do not wait for each
      // other's listings. Two of them may list the same targets at once; the later result replaces
      // the earlier one.
      std::lock_guard lock(memo->mu);
      if (auto it = memo->entries.find(*memo_key); it != memo->entries.end()) return *it->second;
    }
  }

  double timeout_sec = options.timeout_sec;
  if (options.status && options.status->deadline_s) {
    // A shared deadline replaces the caller's timeout with what remaining_timeout returns; at zero
    // or below no child is started.
    timeout_sec = options.status->remaining_timeout(timeout_sec);
    if (timeout_sec <= 0) {
      throw RipgrepListingUnavailable("lexical acquisition deadline exhausted before scope listing");
    }
  }

  RgFilesChildResult child = run_rg_files_child(cmd, timeout_sec);
  // Output of a child that ran out of time is discarded, since a partial list would look like a
  // complete one.
  if (child.timed_out) raise_listing_timeout(timeout_sec, targets, options.status);
  // Exit code 1 is ripgrep's way of saying that nothing was found, which here is a valid empty
  // listing.
  if (child.returncode != 0 && child.returncode != 1) {
    const auto unreadable = rg_status::rg_per_path_failures(child.returncode, child.stderr_data);
    const bool target_unreadable =
        unreadable && std::any_of(targets.begin(), targets.end(), [&](const std::string& t) {
          return std::find(unreadable->begin(), unreadable->end(), t) != unreadable->end();
        });
    // Failures on single paths below the targets are tolerated and reported. An unreadable target,
    // or an error that cannot be put down to particular paths, makes the listing as a whole
    // unusable.
    if (!unreadable || target_unreadable) {
      throw RipgrepExecutionError(std::string(LISTING_LABEL), child.returncode, child.stderr_data,
                                  {static_cast<std::int64_t>(targets.size()), 0});
    }
    if (options.status) {
      options.status->record_unreadable(*unreadable);
    } else {
      logger().warning(
          "ripgrep --files could not read {} path(s), e.g. {}; they are outside the searchable universe",
          unreadable->size(), unreadable->front());
    }
  }

  std::vector<std::string> listing = split_nul(child.stdout_data);
  if (memo && memo_key) {
    auto stored = std::make_shared<const std::vector<std::string>>(listing);
    std::lock_guard lock(memo->mu);
    memo->entries[*memo_key] = std::move(stored);
  }
  return listing;
}

// Resolves each line and keeps the first of any duplicates, so two links to one file yield one
// entry. Resolution touches the file system for each line, which is why the result has a memo of
// its own, keyed by both lines and targets.
std::vector<std::string> resolve_rg_file_outputs(const std::vector<std::string>& lines,
                                                 const std::vector<std::string>& targets) {
  std::shared_ptr<detail::ResolvedMemo> memo;
  if (auto bound = detail::RG_RESOLVED_FILE_LISTINGS.get_ptr()) memo = *bound;
  std::pair<std::vector<std::string>, std::vector<std::string>> key;
  if (memo) {
    key = {lines, targets};
    std::lock_guard lock(memo->mu);
    if (auto it = memo->entries.find(key); it != memo->entries.end()) return *it->second;
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& line : lines) {
    std::string resolved = detail::resolve_rg_file_output(line, targets);
    if (seen.insert(resolved).second) out.push_back(std::move(resolved));
  }
  if (memo) {
    auto stored = std::make_shared<const std::vector<std::string>>(out);
    std::lock_guard lock(memo->mu);
    memo->entries[std::move(key)] = std::move(stored);
  }
  return out;
}

// ---- the listing entry -------------------------------------------------------

namespace {

// Copies what the two option types share. select_extensions and max_depth keep their defaults, so
// a caller that needs them sets them afterwards.
RunRgFilesOptions run_options_from(const ScopeFilterOptions& o) {
  RunRgFilesOptions run;
  run.file_type = o.file_type;
  run.path_filters = o.path_filters;
  run.include_patterns = o.include_patterns;
  run.timeout_sec = o.timeout_sec;
  run.status = o.status;
  run.follow_symlinks = o.follow_symlinks;
  run.scope = o.scope;
  return run;
}

}  // namespace

// Drops file targets that fail the type or path filters. Whatever is not a regular file,
// directories included, passes through, because the later listing applies the filters inside it.
std::vector<std::string> filter_explicit_file_targets_to_scope(const std::vector<std::string>& targets,
                                                               const ScopeFilterOptions& options) {
  const bool has_filters = options.path_filters && !options.path_filters->empty();
  std::vector<std::string> kept;
  for (const auto& target : targets) {
    if (!is_file(target)) {
      kept.push_back(target);
      continue;
    }
    // This comparison needs no child process and so comes first. It is case-sensitive: for type
    // "md", "a.md" stays and "a.MD" is dropped.
    if (non_empty(options.file_type) && lstrip_dots(suffix_of(target)) != lstrip_dots(*options.file_type)) continue;
    if (!has_filters) {
      kept.push_back(target);
      continue;
    }
    // Judged by listing the parent under the same scope: ripgrep alone decides.
    const std::string parent = fs::path(target).parent_path().string();
    // One listing per file target; files with the same parent and options give the same command,
    // so a bound memo can answer the later ones.
    const std::vector<std::string> lines = run_rg_files({parent}, run_options_from(options));
    const std::vector<std::string> listed = resolve_rg_file_outputs(lines, {parent});
    // The listed paths are resolved, so the target is compared in resolved form, but it is kept as
    // the caller wrote it.
    const std::string resolved = detail::resolve_lenient(target);
    if (std::find(listed.begin(), listed.end(), resolved) != listed.end()) kept.push_back(target);
  }
  return kept;
}

std::vector<std::string> scoped_visible_file_targets(const std::vector<std::string>& targets,
                                                     const ScopeFilterOptions& options) {
  if (rg_scope::native_basename_filter(options.path_filters, options.file_type)) {
    return resolve_rg_file_outputs(run_rg_files(targets, run_options_from(options)), targets);
  }
  // A positive glob overrides ignore rules, so one listing cannot apply both. This first listing
  // has no positive selection and shows what the ignore rules leave visible; the second applies
  // the full filters, and only paths in both are kept. If "build/" is ignored and the glob is
  // "*.md", the second may hold "build/a.md", which the first lacks.
  RunRgFilesOptions visible_options = run_options_from(options);
  visible_options.file_type.reset();
  visible_options.path_filters = rg_scope::negative_path_filters(options.path_filters);
  const std::vector<std::string> visible_paths = resolve_rg_file_outputs(run_rg_files(targets, visible_options), targets);
  const std::unordered_set<std::string> visible(visible_paths.begin(), visible_paths.end());

  const std::vector<std::string> scoped =
      resolve_rg_file_outputs(run_rg_files(targets, run_options_from(options)), targets);
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const auto& path : scoped) {
    // The order follows the filtered listing. The file test also drops paths that vanished after
    // ripgrep printed them.
    if (!visible.contains(path) || seen.contains(path) || !is_file(path)) continue;
    seen.insert(path);
    kept.push_back(path);
  }
  return kept;
}

std::vector<std::string> list_ripgrep_files(const RipgrepPathInput& path, const ListRipgrepFilesOptions& options) {
  std::optional<std::string> scope;
  // With explicit targets, a single path only says where the rules are anchored and is not scanned
  // itself. Otherwise scope stays empty and the targets anchor their own rules.
  if (options.targets && path.is_single()) {
    scope = detail::resolve_lenient(rt::fsio::expand_user(path.paths().front()));
  }
  std::vector<std::string> scan_targets =
      options.targets ? normalize_rg_targets(RipgrepPathInput(*options.targets), scope)
                      : normalize_rg_targets(path, scope);
  // An empty list must stop here: without a path argument ripgrep would walk its working directory
  // instead of nothing.
  if (scan_targets.empty()) return {};

  ScopeFilterOptions filter;
  filter.file_type = options.file_type;
  filter.path_filters = options.path_filters;
  filter.include_patterns = options.include_patterns;
  filter.timeout_sec = options.timeout_sec;
  filter.status = options.status;
  filter.follow_symlinks = options.follow_symlinks;
  filter.scope = scope;
  // Filtering can remove the last target, hence the second test for an empty list.
  scan_targets = filter_explicit_file_targets_to_scope(scan_targets, filter);
  if (scan_targets.empty()) return {};

  if (rg_scope::has_positive_path_filter(options.path_filters) &&
      !rg_scope::native_basename_filter(options.path_filters, options.file_type)) {
    return scoped_visible_file_targets(scan_targets, filter);
  }

  // One listing is enough here, and its lines are returned as ripgrep printed them, whereas the
  // branch above returns resolved paths.
  RunRgFilesOptions run = run_options_from(filter);
  run.select_extensions = options.select_extensions;
  run.max_depth = options.max_depth;
  return run_rg_files(scan_targets, run);
}

}  // namespace kavri::rg_listing
