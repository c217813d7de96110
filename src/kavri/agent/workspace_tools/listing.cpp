// glob and ls: file discovery that stays inside the selected roots.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "kavri/agent/workspace_tools/workspace_tools.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::workspace_tools {

namespace {

// Answers two file-discovery requests over the project roots: one expands a wildcard pattern, the
// other lists a directory. Both read their arguments first, let resolve_project_targets turn the
// path into (root, target) pairs, and work through these pairs in order until max_results lines
// are filled. The pattern walk proposes relative candidates and may pass through links; the bounds
// are enforced afterwards, on the real path of each candidate or entry, which must still match the
// pair's root. Bad arguments come back as error results rather than exceptions.
constexpr std::string_view READ_FILE_HINT = "Use read_file with an absolute file path above when you need file contents.";

ToolResult error_result(std::string content, std::string preview) {
  return ToolResult{"error", std::move(content), std::move(preview), {}};
}

bool is_ignored_name(std::string_view name) { return chat_tools::is_list_files_ignored_dir(name); }

// A value that counts as absent (null, false, zero, empty) gives `fallback`; any
// other is its text form, trimmed.
std::string text_argument(const Json& args, const char* key, std::string_view fallback) {
  // A missing key gives the same result as null. By type: 0, 0.0, false and [] give the fallback,
  // true gives "True", 5 gives "5", and a non-empty array or object gives its JSON text. Text of
  // only whitespace is caught at the end, after trimming.
  const auto it = args.find(key);
  if (it == args.end()) return std::string(fallback);
  const Json& v = *it;
  std::string text;
  if (v.is_null()) return std::string(fallback);
  if (v.is_boolean()) {
    if (!v.get<bool>()) return std::string(fallback);
    text = "True";
  } else if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v == 0) return std::string(fallback);
    text = v.dump();
  } else if (v.is_number_float()) {
    if (v.get<double>() == 0.0) return std::string(fallback);
    text = rt::pyfmt::float_repr(v.get<double>());
  } else if (v.is_string()) {
    text = v.get<std::string>();
  } else {
    if (v.empty()) return std::string(fallback);
    text = v.dump();
  }
  text = rt::text::strip(text);
  return text.empty() ? std::string(fallback) : text;
}

// max_results under the integer rule, clamped to 1..MAX_LIST_FILES.
std::variant<std::int64_t, ToolResult> max_results_argument(const Json& args) {
  const auto it = args.find("max_results");
  // Only a missing key takes the default; a value that is present, even null, goes to
  // integer_argument, and no result from it means an error.
  const std::optional<std::int64_t> value =
      it == args.end() ? std::optional<std::int64_t>(DEFAULT_LIST_FILES_MAX) : integer_argument(*it);
  if (!value) return error_result("max_results must be an integer", "bad max_results");
  // Out-of-range numbers are corrected, not refused: 0 and -5 become 1.
  return std::clamp<std::int64_t>(*value, 1, MAX_LIST_FILES);
}

bool has_wildcard(std::string_view component) { return component.find_first_of("*?[") != std::string_view::npos; }

// Collects all names before returning, so no directory handle stays open while the walk recurses.
// The order is whatever readdir gives.
std::vector<std::string> directory_names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return names;  // an unreadable directory is skipped
  while (const dirent* entry = ::readdir(handle)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(handle);
  return names;
}

// lstat makes a dangling link count as existing; run_glob drops it later, because it does not lead
// to a regular file.
bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Follows links, unlike the check in the "**" branch, so a linked directory that a literal or
// single-level wildcard matches is entered.
bool is_dir_following(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_following(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The walk of one pattern below one directory; candidates are relative paths.
class GlobWalk {
 public:
  explicit GlobWalk(std::vector<std::string> components) : components_(std::move(components)) {}

  // Good for one call per object: found_ is moved out while seen_ keeps its entries, so a second
  // run would suppress the earlier paths.
  std::vector<std::string> run(const std::string& base) {
    walk(base, "", 0);
    return std::move(found_);
  }

 private:
  // The cap counts candidates of one walk, before the root, ignore and file-type filters of
  // run_glob are applied.
  bool full() const { return found_.size() >= static_cast<std::size_t>(GLOB_SCAN_CAP); }

  void emit(const std::string& rel) {
    if (!full() && seen_.insert(rel).second) found_.push_back(rel);
  }

  static std::string join(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

  // Matches components_[index] inside dir; rel is the same place written relative to the base.
  // Each recursion uses up a component, goes one directory deeper, or both. The step that only
  // goes deeper never follows a link, so link cycles cannot keep the walk going.
  void walk(const std::string& dir, const std::string& rel, std::size_t index) {
    if (full()) return;
    // Reached only when a final "**" matches zero levels, since the other branches emit their last
    // component themselves. For the pattern "**" the first rel is empty and stands for the base.
    if (index == components_.size()) {
      emit(rel);
      return;
    }
    const std::string& component = components_[index];
    const bool last = index + 1 == components_.size();
    if (component == "**") {
      walk(dir, rel, index + 1);  // zero levels
      for (const auto& name : directory_names(dir)) {
        if (full()) return;
        const std::string path = dir + "/" + name;
        struct stat st {};
        // Links to directories are never entered while descending.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
          // The index stays, so "**" can take up further levels; the call on the subdirectory
          // tries the next component there as its own zero-level case.
          walk(path, join(rel, name), index);
        } else if (last) {
          // Files and links matter only to a final "**"; before another component they offer
          // nothing that may be entered.
          emit(join(rel, name));
        }
      }
      return;
    }
    if (!has_wildcard(component)) {
      const std::string path = dir + "/" + component;
      if (last) {
        if (lexists(path)) emit(join(rel, component));
      } else if (is_dir_following(path)) {
        walk(path, join(rel, component), index + 1);
      }
      return;
    }
    std::vector<std::string> names = directory_names(dir);
    // When the cap stops the scan, the names kept from this directory are the first in byte order.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (full()) return;
      // With no flags set, "*" and "?" also match a leading dot, so "*" finds .env.
      if (::fnmatch(component.c_str(), name.c_str(), 0) != 0) continue;
      const std::string path = dir + "/" + name;
      if (last) {
        emit(join(rel, name));
      } else if (is_dir_following(path)) {
        walk(path, join(rel, name), index + 1);
      }
    }
  }

  std::vector<std::string> components_;
  std::vector<std::string> found_;
  std::set<std::string> seen_;
};

// The pattern's components, "**" runs collapsed; an error reason when none is left.
std::variant<std::vector<std::string>, std::string> pattern_components(std::string_view pattern) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    const std::size_t slash = pattern.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? pattern.size() : slash;
    const std::string component(pattern.substr(start, end - start));
    if (!component.empty() && component != "." && !(component == "**" && !out.empty() && out.back() == "**")) {
      out.push_back(component);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (out.empty()) return std::string("pattern names no path component: ") + rt::pyfmt::py_repr(pattern);
  return out;
}

// Tests every component, the file name included. The caller passes the resolved path, so a link
// into an ignored directory does not bring its files back.
bool display_path_is_ignored(const std::string& display) {
  std::size_t start = 0;
  while (start <= display.size()) {
    const std::size_t slash = display.find('/', start);
    const std::size_t end = slash == std::string::npos ? display.size() : slash;
    if (is_ignored_name(std::string_view(display).substr(start, end - start))) return true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return false;
}

// total counts the entries that passed the filters, shown those that got a line. lines may also
// hold the "(empty)" marker, so its size is not a count.
struct ListDirResult {
  std::vector<std::string> lines;
  std::int64_t total = 0;
  std::int64_t shown = 0;
};

// Gives at most `remaining` entry lines. A missing path or a non-directory is an error result,
// while a directory that cannot be opened raises.
std::variant<ListDirResult, ToolResult> list_one_dir(const std::string& root, const std::string& target,
                                                     std::int64_t remaining) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return error_result("directory not found: " + target, "directory not found");
  if (!S_ISDIR(st.st_mode)) return error_result("not a directory: " + target, "not a directory");
  DIR* handle = ::opendir(target.c_str());
  if (handle == nullptr) rt::raise_errno(target);
  struct Entry {
    std::string name;
    bool is_dir;
  };
  std::vector<Entry> entries;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string name(entry->d_name);
    if (name == "." || name == "..") continue;
    entries.push_back(Entry{name, is_dir_following(target + "/" + name)});
  }
  ::closedir(handle);
  // Directories come first, then names without regard to case. Names that differ only in case keep
  // their readdir order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return rt::text::lower(a.name) < rt::text::lower(b.name);
  });
  ListDirResult result;
  const std::vector<std::string> single_root{root};
  for (const auto& entry : entries) {
    // Only directories are ignored by name here; a plain file with such a name is listed.
    if (entry.is_dir && is_ignored_name(entry.name)) continue;
    // The line shows the resolved path, so a link inside the root appears as its destination, and
    // one leading outside is neither shown nor counted.
    const std::string resolved = real_path(target + "/" + entry.name);
    if (!matching_project_root(resolved, single_root)) continue;
    ++result.total;
    if (result.shown < remaining) {
      result.lines.push_back(format_list_file_entry(resolved, root, entry.is_dir));
      ++result.shown;
    }
  }
  if (result.total == 0) result.lines.push_back("(empty)");
  return result;
}

}  // namespace

// For path /w/src under root /w, a directory gives "- src/ -> /w/src/". The slash is added only
// where it is missing.
std::string format_list_file_entry(const std::string& path, const std::string& root, bool is_dir) {
  std::string display = relpath(path, root);
  std::string absolute = path;
  if (is_dir) {
    if (display.empty() || display.back() != '/') display += '/';
    if (absolute.empty() || absolute.back() != '/') absolute += '/';
  }
  return "- " + display + " -> " + absolute;
}

ToolResult run_glob(const Json& args, const std::vector<std::string>& project_roots) {
  const std::string pattern = text_argument(args, "pattern", "");
  if (pattern.empty()) return error_result("glob requires pattern", "bad pattern");
  bool has_parent_step = false;
  // Looks at whole components, so "a..b" passes and "a/../b" does not.
  for (std::size_t start = 0; start <= pattern.size();) {
    const std::size_t slash = pattern.find('/', start);
    const std::size_t end = slash == std::string::npos ? pattern.size() : slash;
    if (std::string_view(pattern).substr(start, end - start) == "..") has_parent_step = true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (pattern.front() == '/' || has_parent_step) {
    return error_result("glob pattern must be relative and must not contain '..'", "bad pattern");
  }
  int double_stars = 0;
  for (std::size_t at = pattern.find("**"); at != std::string::npos; at = pattern.find("**", at + 2)) ++double_stars;
  if (double_stars > MAX_GLOB_DOUBLE_STARS) {
    return error_result("glob pattern has too many '**' segments (max 2)", "bad pattern");
  }
  auto budget = max_results_argument(args);
  if (auto* error = std::get_if<ToolResult>(&budget)) return std::move(*error);
  const std::int64_t max_results = std::get<std::int64_t>(budget);
  auto targets = resolve_project_targets(text_argument(args, "path", "."), project_roots);
  if (auto* error = std::get_if<ToolResult>(&targets)) return std::move(*error);

  auto components = pattern_components(pattern);
  if (auto* reason = std::get_if<std::string>(&components)) return error_result("glob failed: " + *reason, "glob failed");

  // A pattern that ends in "/" names directories, which are never listed.
  const bool directories_only = pattern.back() == '/';
  std::vector<std::string> lines;
  std::int64_t matches = 0;
  for (const auto& pair : std::get<std::vector<TargetPair>>(targets)) {
    GlobWalk walk(std::get<std::vector<std::string>>(components));
    std::vector<std::string> candidates;
    for (const auto& rel : walk.run(pair.target)) candidates.push_back(rel.empty() ? pair.target : pair.target + "/" + rel);
    // Byte order of UTF-8 text is code-point order.
    std::sort(candidates.begin(), candidates.end());
    const std::vector<std::string> single_root{pair.root};
    for (const auto& candidate : candidates) {
      // The filters need the real path because the walk may have entered linked directories.
      const std::string resolved = real_path(candidate);
      if (!matching_project_root(resolved, single_root)) continue;
      if (display_path_is_ignored(relpath(resolved, pair.root))) continue;
      if (directories_only || !is_regular_following(resolved)) continue;
      ++matches;
      // Matches past the limit are still counted: with max_results 2 and 5 matches in one target,
      // the notice says first 2 of 5.
      if (static_cast<std::int64_t>(lines.size()) < max_results) {
        lines.push_back(format_list_file_entry(resolved, pair.root, false));
      }
    }
    // Later targets are not walked, so the reported number covers the targets visited.
    if (static_cast<std::int64_t>(lines.size()) >= max_results) break;
  }

  std::string content = "Glob matches for " + rt::pyfmt::py_repr(pattern) + ":";
  if (lines.empty()) content += "\n(no matches)";
  for (const auto& line : lines) content += "\n" + line;
  if (matches > static_cast<std::int64_t>(lines.size())) {
    content += "\n\n... truncated, showing first " + std::to_string(lines.size()) + " of " + std::to_string(matches) +
               " matches";
  }
  content += "\n\n";
  content += READ_FILE_HINT;
  return ToolResult{"ok", std::move(content), std::to_string(lines.size()) + " files", {}};
}

ToolResult run_ls(const Json& args, const std::vector<std::string>& project_roots) {
  const std::string path = text_argument(args, "path", ".");
  auto budget = max_results_argument(args);
  if (auto* error = std::get_if<ToolResult>(&budget)) return std::move(*error);
  const std::int64_t max_results = std::get<std::int64_t>(budget);
  auto targets = resolve_project_targets(path, project_roots);
  if (auto* error = std::get_if<ToolResult>(&targets)) return std::move(*error);

  std::vector<std::string> sections;
  std::int64_t shown = 0;
  std::int64_t total = 0;
  for (const auto& pair : std::get<std::vector<TargetPair>>(targets)) {
    // Each target gets the room the earlier ones left. With max_results 3 and targets of 2 and 4
    // entries, the second gets 1 line, and the notice reads first 3 of 6.
    auto listed = list_one_dir(pair.root, pair.target, max_results - shown);
    // An error in one target ends the call, and sections already built are dropped.
    if (auto* error = std::get_if<ToolResult>(&listed)) return std::move(*error);
    const auto& dir = std::get<ListDirResult>(listed);
    total += dir.total;
    shown += dir.shown;
    std::string section = "Files under " + pair.target + " (root " + pair.root + "):";
    for (const auto& line : dir.lines) section += "\n" + line;
    sections.push_back(std::move(section));
    // Stopping here keeps the room passed to list_one_dir at 1 or more; targets not visited are
    // absent from total.
    if (shown >= max_results) break;
  }
  std::string content;
  for (std::size_t i = 0; i < sections.size(); ++i) content += (i == 0 ? "" : "\n\n") + sections[i];
  if (total > shown) {
    content += "\n\n... truncated, showing first " + std::to_string(shown) + " of " + std::to_string(total) + " entries";
  }
  content += "\n\n";
  content += READ_FILE_HINT;
  return ToolResult{"ok", std::move(content), std::to_string(shown) + " files", {}};
}

}  // namespace kavri::workspace_tools
