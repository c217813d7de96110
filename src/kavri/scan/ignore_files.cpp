/*
 * Works out which directories' ignore files apply to a target and rewrites their rules as absolute
 * patterns. A target is normalized as text, reduced to a start directory and walked up to the
 * nearest ".git"; the root found that way is then expanded into the chain of directories from "/"
 * down. Scans take that chain's files and pass each through anchored_ignore_rules, while
 * is_ignored_by_kavri_project_ignore matches the patterns here, one directory at a time. Nothing
 * is kept between calls, so each call looks at the file system afresh.
 */
#include "kavri/scan/ignore_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <span>
#include <unordered_set>

#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/gitignore.h"
#include "kavri/rt/text.h"

namespace kavri::ignore_files {

namespace fs = std::filesystem;

namespace {

// The parts are views into the argument, so the caller must keep that string alive and unchanged
// while using them. Empty parts are dropped: "/a//b/" gives "a" and "b", and "/" gives none.
std::vector<std::string_view> components(std::string_view normalized) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos < normalized.size()) {
    const std::size_t next = normalized.find('/', pos);
    const std::size_t end = next == std::string_view::npos ? normalized.size() : next;
    if (end > pos) parts.push_back(normalized.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// Expects a normalized path: "/a/b" gives "/a" and "/a" gives "/". The parent of "/" is "/" again,
// so a loop that climbs with this needs its own stop.
std::string parent_of(const std::string& normalized) {
  const std::size_t slash = normalized.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return normalized.substr(0, slash);
}

std::string basename_of(const std::string& normalized) {
  const std::size_t slash = normalized.rfind('/');
  return slash == std::string::npos ? normalized : normalized.substr(slash + 1);
}

using rt::fsio::join_path;

// stat follows symbolic links; any failure counts as "no such entry".
bool stat_ok(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

bool exists(const std::string& path) {
  struct stat st {};
  return stat_ok(path, st);
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return stat_ok(path, st) && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return stat_ok(path, st) && S_ISREG(st.st_mode);
}

std::size_t depth(const std::string& path) { return components(path).size(); }

// Normalizing the root first gives one directory one spelling, which lets callers drop duplicates
// by comparing text. The result keeps the order of rels, and that order carries precedence.
std::vector<std::string> existing_files(const std::string& root, std::span<const std::string_view> rels) {
  const std::string base = detail::normalize_path(root);
  std::vector<std::string> found;
  for (const auto rel : rels) {
    std::string candidate = join_path(base, rel);
    if (is_regular_file(candidate)) found.push_back(std::move(candidate));
  }
  return found;
}

// The target made absolute with its symbolic links resolved as far as they exist;
// a missing tail is kept as written.
std::string resolve_lenient(const std::string& path) {
  const std::string absolute = detail::normalize_path(path);
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::path(absolute), ec);
  // A resolution error, such as a loop of links, falls back to the unresolved absolute text
  // instead of failing the caller.
  if (ec) return absolute;
  return detail::normalize_path(resolved.string());
}

}  // namespace

namespace detail {

// Purely textual: with the working directory "/w", "./x//y/" becomes "/w/x/y", and an empty path
// becomes "/w". ".." stays because after a symbolic link it need not lead back to the written
// parent. The result has no trailing slash unless it is "/" itself, which parent_of and
// basename_of rely on.
std::string normalize_path(std::string_view path) {
  std::string absolute;
  if (path.empty() || path.front() != '/') {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) rt::raise_os_error(ec.value());
    absolute = cwd.string();
    absolute += '/';
  }
  absolute += path;
  std::string out;
  for (const auto part : components(absolute)) {
    if (part == ".") continue;
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

// A path that does not exist is treated like a file, so its written parent is the start.
std::string start_dir(const std::string& target) {
  const std::string normalized = normalize_path(target);
  return is_dir(normalized) ? normalized : parent_of(normalized);
}

std::optional<std::string> project_root_from(const std::string& start) {
  std::string dir = normalize_path(start);
  while (true) {
    // A dangling ".git" link fails stat and so is no hit.
    if (exists(join_path(dir, ".git"))) return dir;
    // Tested after the ".git" lookup so that "/" can be a project root too, and before climbing
    // because parent_of("/") would loop forever.
    if (dir == "/") return std::nullopt;
    dir = parent_of(dir);
  }
}

// Duplicates are dropped twice, first by start directory and then by root. With "/p/.git", the
// files "/p/a/x" and "/p/a/y" and the directory "/p/b" give the starts "/p/a" and "/p/b", and the
// single root "/p".
std::vector<std::string> owner_roots(const std::vector<std::string>& targets) {
  std::vector<std::string> starts;
  std::unordered_set<std::string> seen_starts;
  for (const auto& target : targets) {
    std::string start = start_dir(target);
    if (seen_starts.insert(start).second) starts.push_back(std::move(start));
  }
  // One walk up per distinct directory: explicit file targets crowd into few.
  std::vector<std::string> roots;
  std::unordered_set<std::string> seen_roots;
  for (const auto& start : starts) {
    std::string root = project_root_from(start).value_or(start);
    if (seen_roots.insert(root).second) roots.push_back(std::move(root));
  }
  return roots;
}

std::vector<std::string> ignore_owner_dirs(const std::string& target) { return chain_down_to(ignore_owner_root(target)); }

// "/a/b" gives "/", "/a", "/a/b", and "/" gives just itself. The shallow-first order matters to
// the callers that walk the chain.
std::vector<std::string> chain_down_to(const std::string& root) {
  std::vector<std::string> chain{"/"};
  std::string dir;
  for (const auto part : components(root)) {
    dir += '/';
    dir += part;
    chain.push_back(dir);
  }
  return chain;
}

// Comparing whole components keeps "/a/bc" from counting as below "/a/b". The normalized strings
// need names of their own because the component lists point into them.
std::optional<std::string> relative_to_root(const std::string& target, const std::string& root) {
  const std::string normalized_target = normalize_path(target);
  const auto target_parts = components(normalized_target);
  const std::string normalized_root = normalize_path(root);
  const auto root_parts = components(normalized_root);
  // Must precede std::equal, which reads as many target parts as the root has.
  if (root_parts.size() > target_parts.size()) return std::nullopt;
  if (!std::equal(root_parts.begin(), root_parts.end(), target_parts.begin())) return std::nullopt;
  if (root_parts.size() == target_parts.size()) return ".";
  std::string rel;
  for (std::size_t i = root_parts.size(); i < target_parts.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += target_parts[i];
  }
  return rel;
}

std::vector<std::string> read_ignore_lines(const std::string& ignore_file) {
  return rt::text::splitlines(rt::text::decode_utf8(rt::fsio::read_file(ignore_file)));
}

std::vector<std::string> read_patterns(const std::string& ignore_file) {
  std::vector<std::string> patterns;
  for (const auto& line : read_ignore_lines(ignore_file)) {
    std::string pattern = rt::text::strip(line);
    if (pattern.empty() || pattern.front() == '#') continue;
    patterns.push_back(std::move(pattern));
  }
  return patterns;
}

}  // namespace detail

std::vector<std::string> existing_project_ignore_files(const std::string& root) {
  return existing_files(root, PROJECT_IGNORE_RELS);
}

std::vector<std::string> existing_kavri_ignore_files(const std::string& root) {
  return existing_files(root, KAVRI_PROJECT_IGNORE_RELS);
}

std::optional<std::string> existing_global_rgignore() {
  const std::string path = join_path(rt::fsio::home_directory(), ".kavrirc/.rgignore");
  if (!is_regular_file(path)) return std::nullopt;
  return detail::normalize_path(path);
}

std::vector<std::string> existing_kavri_ignore_files_for_targets(const std::vector<std::string>& targets) {
  std::vector<std::string> files;
  std::unordered_set<std::string> seen;
  for (const auto& root : detail::owner_roots(targets)) {
    for (const auto& dir : detail::chain_down_to(root)) {
      // Chains of different roots share their upper directories, at least "/", so the same file
      // turns up repeatedly and only its first sighting is kept.
      for (auto& file : existing_kavri_ignore_files(dir)) {
        if (seen.insert(file).second) files.push_back(std::move(file));
      }
    }
  }
  // A deeper directory's rules come later and so win, as with nested .gitignore files.
  std::stable_sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    // Sorts by the owner's depth, not the file's: "/p/.kavriignore" and "/p/.kavri/.ignore" both
    // speak for "/p" at depth 1, so the stable sort leaves them in precedence order.
    return depth(kavri_ignore_owner(a)) < depth(kavri_ignore_owner(b));
  });
  return files;
}

std::optional<std::string> project_root(const std::string& target) {
  return detail::project_root_from(detail::start_dir(target));
}

std::string ignore_owner_root(const std::string& target) {
  const std::string start = detail::start_dir(target);
  return detail::project_root_from(start).value_or(start);
}

// "/p/.kavri/.ignore" and "/p/.kavriignore" both give "/p".
std::string kavri_ignore_owner(const std::string& ignore_file) {
  const std::string parent = parent_of(detail::normalize_path(ignore_file));
  if (parent != "/" && basename_of(parent) == ".kavri") return parent_of(parent);
  return parent;
}

std::string glob_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\':
      case '*':
      case '?':
      case '[':
      case ']':
      case '{':
      case '}':
        out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

std::vector<std::string> global_ignore_rules(const std::vector<std::string>& targets) {
  const auto global = existing_global_rgignore();
  if (!global) return {};
  std::vector<std::string> rules;
  for (const auto& root : detail::owner_roots(targets)) {
    // The owner is passed explicitly because the default would tie the global rules to the
    // directory the file itself lies in.
    auto anchored = anchored_ignore_rules(*global, root);
    rules.insert(rules.end(), std::make_move_iterator(anchored.begin()), std::make_move_iterator(anchored.end()));
  }
  return rules;
}

std::vector<std::string> anchored_ignore_rules(const std::string& ignore_file, const std::optional<std::string>& owner) {
  // Only the owner path is escaped; the rule text must keep its wildcards. Owner "/" is trimmed to
  // an empty base, so its rules start with one slash and not two.
  std::string base = glob_escape(owner ? detail::normalize_path(*owner) : kavri_ignore_owner(ignore_file));
  while (!base.empty() && base.back() == '/') base.pop_back();

  std::vector<std::string> rules;
  for (const auto& line : detail::read_ignore_lines(ignore_file)) {
    // The comment test looks at the line as written: "  #x" is a pattern.
    if (rt::text::strip(line).empty() || line.front() == '#') continue;
    std::string_view body = line;
    const bool negate = body.front() == '!';
    if (negate) body.remove_prefix(1);
    const bool anchored = body.starts_with('/');
    while (body.starts_with('/')) body.remove_prefix(1);
    // A bare "/" would otherwise become "/p/", a rule for the whole owner directory.
    if (rt::text::strip(body).empty()) continue;
    // The stem serves only the test for an inner slash. A trailing "/" restricts a rule to
    // directories and does not anchor it, so it is left out of the test but stays in the body.
    const std::string stem = rt::text::rstrip(rt::text::rstrip(body), "/");
    std::string rule = negate ? "!" : "";
    rule += base;
    rule += '/';
    // Without an inner "/" a gitignore rule matches at any depth below its owner.
    if (!anchored && stem.find('/') == std::string::npos) rule += "**/";
    rule += body;
    rules.push_back(std::move(rule));
  }
  return rules;
}

bool is_ignored_by_kavri_project_ignore(const std::string& path, const std::optional<std::string>& scope) {
  const std::string target = resolve_lenient(path);
  const bool target_is_dir = is_dir(target);
  // Runs from "/" down and stops at the first directory that ignores the target, so a "!" rule
  // further down cannot bring it back.
  for (const auto& dir : detail::ignore_owner_dirs(scope ? *scope : target)) {
    const auto rel = detail::relative_to_root(target, dir);
    // With an explicit scope the target may lie outside the deeper directories of the chain; those
    // have no say.
    if (!rel) continue;
    const auto files = existing_kavri_ignore_files(dir);
    if (files.empty()) continue;
    std::vector<std::string> patterns;
    // Both files of a directory form one list, so rules in ".kavri/.ignore" come after those in
    // ".kavriignore" and can override them.
    for (const auto& file : files) {
      auto more = detail::read_patterns(file);
      patterns.insert(patterns.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    // Each directory decides alone, as its own .gitignore would.
    if (rt::gitignore::PatternList(patterns).is_ignored(*rel, target_is_dir)) return true;
  }
  return false;
}

}  // namespace kavri::ignore_files
