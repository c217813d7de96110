// File universe, targets, node ids, and the directory, file and section nodes.
#include "kavri/search/source_map/nodes.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/scan/rg_listing.h"

namespace kavri::source_map::detail {

namespace fs = std::filesystem;

namespace {

// Names left out of directory maps and child counts. They are matched exactly, case included,
// unlike the preferred and deprioritized names, which are compared in lower case.
const std::set<std::string, std::less<>>& ignored_dirs() {
  static const std::set<std::string, std::less<>> names{
      ".git", ".hg", ".mypy_cache", ".pytest_cache", ".ruff_cache", ".tox", ".venv",
      "__pycache__", "build", "dist", "htmlcov", "node_modules", "venv"};
  return names;
}

const std::set<std::string, std::less<>>& preferred_dirs() {
  static const std::set<std::string, std::less<>> names{"app", "cmd",      "docs",  "internal", "lib",
                                                         "packages", "src", "tests", "web"};
  return names;
}

const rt::re::Pattern& section_id_re() {
  static const rt::re::Pattern pattern =
      rt::re::compile(R"(^section:(?P<path>.+)#L(?P<start>[0-9]+)-L(?P<end>[0-9]+)$)");
  return pattern;
}

// The path joined onto the root: an absolute path replaces it.
std::string join_onto(const std::string& root, const std::string& path) {
  // The result may lie outside the root. target_from_args and section_node_from_id resolve it and
  // test it with matching_root before using it.
  if (!path.empty() && path.front() == '/') return path;
  return rt::fsio::join_path(root, path);
}

std::string last_component(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// A run of decimal digits as an integer; none when it does not fit.
std::optional<std::int64_t> parse_digits(std::string_view digits) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character that isn't a digit, so the end check is what refuses
  // trailing text. Empty input fails through the error code.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string range_read_action(std::string_view path, std::int64_t first, std::int64_t last) {
  return "read_file(path='" + std::string(path) + "', start_line=" + std::to_string(first) +
         ", end_line=" + std::to_string(last) + ")";
}

// One element of a file's scan key: (0, file name) or (1, (priority, lower name)).
struct KeyElement {
  // The generated comparison goes through the members in this order, so kind decides first: at the
  // same depth a file (0) sorts before a directory (1).
  int kind = 0;
  int priority = 0;
  std::string name;
  auto operator<=>(const KeyElement&) const = default;
};

// Keys compare element by element, which puts a directory's own files before anything in its
// subdirectories. Below the listed directory, "src/Lib/a.py" gives (1, 0, "src"), (1, 0, "lib"),
// (0, 0, "a.py"). Directory names are lower-cased, the file name is not.
std::vector<KeyElement> scan_key(const std::string& path, const std::string& listed_dir) {
  std::vector<std::string> parts;
  // The root directory already ends in a slash, so adding another would match nothing.
  const std::string prefix = listed_dir == "/" ? listed_dir : listed_dir + "/";
  if (path.starts_with(prefix)) {
    // The common case: the listing names files below the listed directory's own text.
    std::string_view rest = std::string_view(path).substr(prefix.size());
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      const std::string_view part = rest.substr(0, slash);
      if (!part.empty() && part != ".") parts.emplace_back(part);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  } else {
    fs::path relative = fs::path(path).lexically_relative(listed_dir);
    // With no relative form between the two paths, the file is keyed by its name alone.
    if (relative.empty()) relative = fs::path(path).filename();
    for (const auto& part : relative) {
      const std::string text = part.string();
      if (!text.empty() && text != ".") parts.push_back(text);
    }
  }
  std::vector<KeyElement> key;
  key.reserve(parts.size());
  // Written as i + 1 < size so that an empty list does not wrap around, as size - 1 would.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto [priority, lowered] = directory_scan_key(parts[i]);
    key.push_back({1, priority, std::move(lowered)});
  }
  if (!parts.empty()) key.push_back({0, 0, parts.back()});
  return key;
}

// is_dir comes from lstat, so a symlink to a directory counts as a non-directory when entries are
// sorted.
struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// The direct entries of a directory in the order it lists them; raises the
// operating-system error when it cannot be listed.
std::vector<std::string> list_entry_names(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) rt::raise_errno(directory);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart. It is
  // cleared before each call, since the code in the loop may set it as well.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved before closedir, which can overwrite errno.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) rt::raise_os_error(err, directory);
  return names;
}

}  // namespace

// ---- file universe ---------------------------------------------------------------

const std::set<std::string, std::less<>>& deprioritized_dirs() {
  static const std::set<std::string, std::less<>> names{"benchmarks", "corpus.full", "data",    "fixture",
                                                         "fixtures",   "test_data",   "vendor"};
  return names;
}

// Lower priorities are scanned earlier: "Tests" gives (0, "tests"), "tools" gives (1, "tools") and
// "vendor" gives (2, "vendor").
std::pair<int, std::string> directory_scan_key(std::string_view name) {
  std::string lowered = rt::text::lower(name);
  int priority = 1;
  if (preferred_dirs().contains(lowered)) {
    priority = 0;
  } else if (deprioritized_dirs().contains(lowered)) {
    priority = 2;
  }
  return {priority, std::move(lowered)};
}

// The full listing is sorted before the cap is applied, so a small max_files keeps the files of
// preferred directories rather than whichever were listed first.
IteratedFiles iter_files(const std::string& root, std::int64_t max_files) {
  const std::vector<std::string> listed = rg_listing::list_ripgrep_files(rg_listing::RipgrepPathInput(root));
  struct Keyed {
    std::vector<KeyElement> key;
    std::string path;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(listed.size());
  for (const std::string& text : listed) {
    std::string path = join_onto(root, text);
    // Elements of a braced list are evaluated left to right, so the key is computed before the
    // path is moved away. Swapping the two fields would break this.
    keyed.push_back({scan_key(path, root), std::move(path)});
  }
  // Files under "Src" and "src" can have equal keys; a stable sort leaves those in listing order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  IteratedFiles out;
  out.listed = static_cast<std::int64_t>(keyed.size());
  // Compares the full listing with the cap, so a listing of exactly max_files is not reported as
  // capped.
  out.capped = out.listed > max_files;
  // A negative cap keeps nothing instead of turning into a huge unsigned count.
  const std::size_t keep = static_cast<std::size_t>(std::clamp<std::int64_t>(max_files, 0, out.listed));
  out.paths.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.paths.push_back(std::move(keyed[i].path));
  return out;
}

// ---- paths and targets -------------------------------------------------------------

std::string resolve_path(std::string_view path) {
  const std::string absolute = rt::fsio::abspath(path);
  std::error_code ec;
  // Resolves symlinks in the part of the path that exists and accepts a missing tail. Root checks
  // depend on this: a link inside the root that leads elsewhere shows its real location.
  fs::path resolved = fs::weakly_canonical(fs::path(absolute), ec);
  // If resolution fails, the absolute path is used unresolved. Trailing slashes are then removed,
  // except for "/" itself, because matching_root compares plain text.
  std::string text = ec ? absolute : resolved.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// An id of no known form gives no path, and target_from_args then falls back to the path argument.
std::optional<std::string> path_from_node_id(std::string_view node_id) {
  if (node_id.starts_with("dir:")) {
    const std::string_view rest = node_id.substr(4);
    // A bare "dir:" means the root directory itself.
    return rest.empty() ? std::string(".") : std::string(rest);
  }
  if (node_id.starts_with("file:")) return std::string(node_id.substr(5));
  if (auto m = section_id_re().match(node_id)) return m->group("path");
  return std::nullopt;
}

std::optional<std::string> matching_root(const std::string& target, const std::string& root_path) {
  if (target == root_path) return root_path;
  // The slash at the end of the prefix keeps "/a/bc" from passing as a child of "/a/b".
  const std::string prefix = root_path == "/" ? root_path : root_path + "/";
  if (target.size() > prefix.size() && target.starts_with(prefix)) return root_path;
  return std::nullopt;
}

std::string display_path(const std::string& path, const std::string& root_path) {
  const std::string resolved = resolve_path(path);
  // A path outside the root is returned unchanged, not in its resolved form.
  if (!matching_root(resolved, root_path)) return path;
  if (resolved == root_path) return ".";
  // Skips the root and its slash: with root "/r", "/r/src/a.py" is cut at 3 and gives "src/a.py".
  // The root "/" has only the one slash to skip.
  return resolved.substr(root_path == "/" ? 1 : root_path.size() + 1);
}

// A recognised node id wins and the path argument is then ignored. Either way the target is
// resolved first and checked second, so ".." and symlinks can't hide where it really lies.
std::string target_from_args(const std::string& root_path, const std::string& path,
                             const std::optional<std::string>& node_id) {
  if (node_id && !node_id->empty()) {
    if (auto named = path_from_node_id(*node_id)) {
      const std::string target = resolve_path(join_onto(root_path, *named));
      if (!matching_root(target, root_path)) throw rt::ValueError("node path is outside root: " + *node_id);
      return target;
    }
  }
  // Home expansion applies to the path argument only; a "~" in a node id is an ordinary character.
  const std::string target = resolve_path(join_onto(root_path, rt::fsio::expand_user(path)));
  if (!matching_root(target, root_path)) throw rt::ValueError("path is outside root: " + target);
  return target;
}

// ---- maps and nodes --------------------------------------------------------------

std::int64_t count_direct_children(const std::string& path) {
  std::vector<std::string> names;
  try {
    names = list_entry_names(path);
  } catch (const rt::OSError&) {
    // An unreadable subdirectory shows no children instead of failing the map of its parent.
    return 0;
  }
  return static_cast<std::int64_t>(
      std::count_if(names.begin(), names.end(), [](const std::string& n) { return !ignored_dirs().contains(n); }));
}

SourceMapNode file_node(const std::string& /*root_path*/, const FileCandidate& candidate) {
  SourceMapNode node;
  node.id = "file:" + candidate.rel;
  node.kind = "file";
  node.path = candidate.rel;
  node.title = last_component(candidate.rel);
  node.score = candidate.score;
  node.summary = summarize_file(candidate.sections);
  // The file's sections only feed the summary and the child count here; their own nodes are added
  // by map_file.
  node.hit_count = 1;
  node.children_count = static_cast<std::int64_t>(candidate.sections.size());
  node.actions = {"source_map(node_id='file:" + candidate.rel + "')", "read_file(path='" + candidate.rel + "')"};
  node.reasons = candidate.reasons;
  return node;
}

SourceMapNode section_node(const std::string& /*root_path*/, const std::string& rel, const Section& section) {
  SourceMapNode node;
  // Written in the form section_id_re reads back, so the id can be passed in again as node_id.
  node.id = "section:" + rel + "#L" + std::to_string(section.start_line) + "-L" + std::to_string(section.end_line);
  node.kind = "section";
  node.path = rel;
  node.title = section.title;
  // A section that matched nothing still gets 0.1. The reason below tests the original score, so
  // this floor doesn't count as a match.
  node.score = std::max(section.score, 0.1);
  node.start_line = section.start_line;
  node.end_line = section.end_line;
  node.summary = section.kind + " section";
  node.actions = {range_read_action(rel, section.start_line, section.end_line)};
  if (section.score > 0) node.reasons = {"section-title-match"};
  return node;
}

// Builds the node from the id alone and never opens the file, so the title is just the line range
// and the lines are the ones the id states. A malformed id, a number too large for 64 bits or a
// path outside the root gives none.
std::optional<SourceMapNode> section_node_from_id(const std::string& root_path, const std::string& node_id) {
  const auto m = section_id_re().match(node_id);
  if (!m) return std::nullopt;
  const std::string rel = *m->group("path");
  const auto first = parse_digits(*m->group("start"));
  const auto last = parse_digits(*m->group("end"));
  if (!first || !last) return std::nullopt;
  if (!matching_root(resolve_path(join_onto(root_path, rel)), root_path)) return std::nullopt;
  SourceMapNode node;
  node.id = node_id;
  node.kind = "section";
  node.path = rel;
  node.title = "L" + std::to_string(*first) + "-L" + std::to_string(*last);
  node.score = 1.0;
  node.start_line = *first;
  node.end_line = *last;
  node.actions = {range_read_action(rel, *first, *last)};
  return node;
}

std::vector<SourceMapNode> map_directory(const std::string& root_path, const std::string& directory,
                                         const SourceMapBudget& budget) {
  std::vector<DirEntry> entries;
  for (std::string& name : list_entry_names(directory)) {
    struct stat st {};
    const std::string full = rt::fsio::join_path(directory, name);
    // An entry that vanished or can't be examined is left to the per-entry checks below.
    const bool known = ::lstat(full.c_str(), &st) == 0;
    // The name is moved only after the full path has been built from it.
    entries.push_back({std::move(name), known && S_ISDIR(st.st_mode)});
  }
  struct Ordered {
    bool file;
    std::string lowered;
    std::size_t index;
  };
  std::vector<Ordered> order;
  order.reserve(entries.size());
  // Sorting small records that carry an index leaves the entries in place. Directories come first,
  // then names regardless of case; names that differ only in case keep the order the system listed
  // them in.
  for (std::size_t i = 0; i < entries.size(); ++i) order.push_back({!entries[i].is_dir, rt::text::lower(entries[i].name), i});
  std::stable_sort(order.begin(), order.end(), [](const Ordered& a, const Ordered& b) {
    if (a.file != b.file) return !a.file;
    return a.lowered < b.lowered;
  });

  std::vector<SourceMapNode> nodes;
  for (const Ordered& o : order) {
    const std::string& name = entries[o.index].name;
    // Applies to files too: a regular file named "build" is left out.
    if (ignored_dirs().contains(name)) continue;
    const std::string full = rt::fsio::join_path(directory, name);
    struct stat st {};
    // Examined again because the entry may have vanished since the first look; it is then skipped
    // without a diagnostic.
    if (::lstat(full.c_str(), &st) != 0) continue;
    // Must come before display_path, which resolves links and would give the node the path of the
    // link's target.
    if (S_ISLNK(st.st_mode)) continue;
    const std::string rel = display_path(full, root_path);
    if (S_ISDIR(st.st_mode)) {
      SourceMapNode node;
      node.id = "dir:" + rel;
      node.kind = "dir";
      node.path = rel;
      node.title = name;
      node.score = 1.0;
      node.children_count = count_direct_children(full);
      node.actions = {"source_map(node_id='dir:" + rel + "')"};
      nodes.push_back(std::move(node));
    } else if (S_ISREG(st.st_mode)) {
      // No tokens are passed, as directory mode runs only without a query; sections are read just
      // for the summary and count.
      FileCandidate candidate{full, rel, 0.8, {"directory-entry"}, extract_sections(full, {})};
      nodes.push_back(file_node(root_path, candidate));
    } else {
      continue;
    }
    // Tested after adding, so the loop stops at max_files_scanned + 1 nodes. The paging step needs
    // that extra node to see that the limit was passed. Skipped entries don't count.
    if (static_cast<std::int64_t>(nodes.size()) > budget.max_files_scanned) break;
  }
  return nodes;
}

std::vector<SourceMapNode> map_file(const std::string& root_path, const std::string& file_path,
                                    const std::string& query, const SourceMapBudget& /*budget*/) {
  const std::vector<std::string> tokens = query_tokens(query);
  // The file's own score is fixed at 1.0; query tokens affect only the sections.
  FileCandidate candidate{file_path, display_path(file_path, root_path), 1.0, {"selected-file"},
                          extract_sections(file_path, tokens)};
  std::vector<SourceMapNode> nodes{file_node(root_path, candidate)};
  for (const Section& section : candidate.sections) nodes.push_back(section_node(root_path, candidate.rel, section));
  // Puts the file node first and its sections in line order, whatever their scores. A repeatable
  // order matters, because cursors are offsets into this list and the digest covers it in
  // sequence.
  std::stable_sort(nodes.begin(), nodes.end(), [](const SourceMapNode& a, const SourceMapNode& b) {
    const int ka = kind_rank(a.kind), kb = kind_rank(b.kind);
    if (ka != kb) return ka < kb;
    const std::int64_t la = a.start_line.value_or(0), lb = b.start_line.value_or(0);
    if (la != lb) return la < lb;
    return a.path < b.path;
  });
  return nodes;
}

int kind_rank(std::string_view kind) {
  if (kind == "dir") return 0;
  if (kind == "file") return 1;
  if (kind == "section") return 2;
  // An unknown kind sorts after the known ones.
  return 9;
}

// Reads the value by its JSON type, then clamps it. Example with limits 1 and 500: 12.9 gives 12,
// " +0042 " gives 42, 9000 gives 500, and "1e3", null or an array gives 1. The low limit must not
// exceed the high one, as std::clamp requires.
std::int64_t clamp_int(const nlohmann::ordered_json& value, std::int64_t low, std::int64_t high) {
  std::optional<std::int64_t> number;
  if (value.is_boolean()) {
    number = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      // Saturates, since a plain conversion could turn a huge value negative and clamp it to the
      // wrong end.
      number = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    } else {
      number = value.get<std::int64_t>();
    }
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d)) {
      const double t = std::trunc(d);
      // Converting a double outside the 64-bit range is undefined, so values from 9.2e18 on, just
      // under the limit of about 9.22e18, saturate instead. Infinity and NaN leave no number and
      // give the lower limit.
      if (t >= 9.2e18) {
        number = std::numeric_limits<std::int64_t>::max();
      } else if (t <= -9.2e18) {
        number = std::numeric_limits<std::int64_t>::min();
      } else {
        number = static_cast<std::int64_t>(t);
      }
    }
  } else if (value.is_string()) {
    std::string text = rt::text::strip(value.get<std::string>());
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    const bool whole = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (whole) {
      // Leading zeros must not count towards the length. For "000" nothing is found, the minimum
      // turns that into the full length, and the empty rest reads as 0.
      const std::string_view significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
      // Any 18 digits fit in 64 bits, so parse_digits always yields a value below. Longer numbers
      // saturate by sign, and the clamp then brings them to a limit.
      if (significant.size() > 18) {
        number = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
      } else {
        const std::int64_t magnitude = significant.empty() ? 0 : *parse_digits(significant);
        number = negative ? -magnitude : magnitude;
      }
    }
  }
  if (!number) return low;
  return std::clamp(*number, low, high);
}

}  // namespace kavri::source_map::detail
