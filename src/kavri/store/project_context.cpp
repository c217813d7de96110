/*
 * Finds the context.txt that governs a path, splits it into global text and sections keyed by
 * path, and picks the text that applies within a character budget. load_project_context_for_path
 * runs the whole chain: walk up to the root, express the path relative to it, collect sections
 * from root to leaf, trim, join and hash. Section headers and scope paths go through the same
 * normalisation, so a lookup is a plain string comparison in which a trailing "/" marks a
 * directory. Parsed files are shared by all threads through a cache guarded by a mutex. A context
 * file that cannot be read or decoded counts as empty.
 */
#include "kavri/store/project_context.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>

#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::project_context {

namespace fs = std::filesystem;

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.project_context");
  return log;
}

// Lengths are in code points, the unit truncate_text cuts by, so budget sums and cuts agree on
// non-ASCII text.
std::int64_t chars(std::string_view text) { return static_cast<std::int64_t>(rt::text::cp_len(text)); }

// "~" expanded, absolute, links and ".." resolved as far as the path exists.
fs::path resolve_lenient(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(rt::fsio::expand_user(path)), ec);
  if (ec) return fs::path(rt::fsio::abspath(rt::fsio::expand_user(path)));
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  // The fallback is purely textual: ".." is folded without looking at links.
  if (ec) resolved = absolute.lexically_normal();
  // weakly_canonical keeps a trailing separator of a missing tail.
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

bool regular_file_at(const fs::path& path) {
  // With the error_code overload a failed status query reads as "not a regular file" instead of
  // throwing.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Whether an entry of that name exists (a dangling link does not).
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The process's parsed files by status signature, evicted first in, first out.
using CacheKey = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>;
// order holds the same keys as entries, oldest first. Both must change together under mutex, or
// eviction would miss entries.
struct ParseCache {
  std::mutex mutex;
  std::map<CacheKey, ParsedContext> entries;
  std::deque<CacheKey> order;
};

ParseCache& parse_cache() {
  static ParseCache* cache = new ParseCache();  // outlives detached workers at exit
  return *cache;
}

}  // namespace

// The pointer refers into scoped, so it is valid only while this object lives and scoped is
// unchanged.
const std::string* ParsedContext::section(std::string_view key) const {
  for (const auto& [name, text] : scoped) {
    if (name == key) return &text;
  }
  return nullptr;
}

// ---- the file ----------------------------------------------------------------------------

std::optional<fs::path> find_project_context_root(const fs::path& path) {
  fs::path current = resolve_lenient(path.string());
  // A path that does not exist is walked as if it were a directory; its own lookups fail and the
  // search moves on to its parents.
  if (regular_file_at(current)) current = current.parent_path();
  while (true) {
    // The context file is tested before .git, so a repository root holding both is found. A .git
    // alone ends the walk, which keeps an outer project's context away from a nested repository.
    if (regular_file_at(current / ".kavri" / "context.txt")) return current;
    if (entry_exists(current / ".git")) return std::nullopt;
    const fs::path parent = current.parent_path();
    // The parent of the file system root is the root itself, so this comparison is what ends the
    // loop there.
    if (parent.empty() || parent == current) return std::nullopt;
    current = parent;
  }
}

fs::path context_path(const std::string& root) { return fs::path(root) / ".kavri" / "context.txt"; }

ParsedContext parse_context_sections(std::string_view text) {
  std::vector<std::string> global_lines;
  std::vector<std::pair<std::string, std::vector<std::string>>> sections;
  std::vector<std::string>* current = nullptr;
  for (std::string& line : rt::text::splitlines(text)) {
    const std::string stripped = rt::text::strip(line);
    // A line consisting of the prefix alone names no section and stays in the text as an ordinary
    // line.
    if (rt::text::startswith(stripped, SECTION_PREFIX) && stripped.size() > SECTION_PREFIX.size()) {
      const std::string key = normalize_section_key(std::string_view(stripped).substr(SECTION_PREFIX.size()));
      // A repeated header continues the section it first opened, so keys stay unique and sections
      // keep the order of first appearance.
      auto it = std::find_if(sections.begin(), sections.end(), [&](const auto& s) { return s.first == key; });
      if (it == sections.end()) {
        sections.emplace_back(key, std::vector<std::string>{});
        it = std::prev(sections.end());
      }
      // Must be set again after each header: emplace_back may have moved the elements, leaving the
      // previous pointer dangling.
      current = &it->second;
      continue;
    }
    (current ? *current : global_lines).push_back(std::move(line));
  }
  ParsedContext parsed;
  parsed.global_text = rt::text::strip(rt::text::join("\n", global_lines));
  for (const auto& [key, lines] : sections) {
    std::string body = rt::text::strip(rt::text::join("\n", lines));
    // Headers without a body are dropped, so section() answers nullptr for them as for an unknown
    // key.
    if (!body.empty()) parsed.scoped.emplace_back(key, std::move(body));
  }
  return parsed;
}

ParsedContext load_raw_sections(const std::string& root) {
  const fs::path file = context_path(root);
  if (!regular_file_at(file)) return {};
  try {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw rt::OSError(errno, std::strerror(errno), file.string());
    // An edit changes the signature and thus misses the old entry. The change time also catches a
    // rewrite of equal size whose modification time was set back. The status is taken before the
    // read, so a file altered in between shows a new signature on the next call.
    const CacheKey key{file.string(), rt::fsio::ns_of(st.st_mtim), static_cast<std::int64_t>(st.st_size),
                       rt::fsio::ns_of(st.st_ctim)};
    ParseCache& cache = parse_cache();
    {
      // The lock covers just the lookup. Reading and parsing run without it, so two threads may
      // parse the same file at once.
      const std::lock_guard<std::mutex> lock(cache.mutex);
      const auto hit = cache.entries.find(key);
      if (hit != cache.entries.end()) return hit->second;
    }
    const std::string bytes = rt::fsio::read_file(file);
    if (const std::optional<std::string> error = rt::text::strict_utf8_error(bytes)) {
      throw rt::UnicodeError(*error);
    }
    const std::string text = rt::text::strip(rt::text::universal_newlines(bytes));
    ParsedContext parsed = text.empty() ? ParsedContext{} : parse_context_sections(text);
    const std::lock_guard<std::mutex> lock(cache.mutex);
    // Another thread may have stored this key since the lookup; pushing it again would leave a
    // duplicate in order.
    if (!cache.entries.contains(key)) {
      if (cache.entries.size() >= PARSE_CACHE_LIMIT && !cache.order.empty()) {
        cache.entries.erase(cache.order.front());
        cache.order.pop_front();
      }
      cache.entries.emplace(key, parsed);
      cache.order.push_back(key);
    }
    return parsed;
  } catch (const rt::OSError& error) {
    logger().debug("Could not read project context: {}", error.what());
  } catch (const rt::UnicodeError& error) {
    logger().debug("Could not read project context: {}", error.what());
  }
  return {};
}

// ---- keys and scopes ---------------------------------------------------------------------

std::string normalize_path_text(std::optional<std::string_view> path_text) {
  // Yields a relative path with single slashes: "./docs//api/" becomes "docs/api". Segments of
  // ".." are kept as written.
  std::string text = rt::text::strip(rt::text::replace(path_text.value_or(std::string_view()), "\\", "/"));
  if (text.empty() || text == "/" || text == "./" || text == ".") return ".";
  if (rt::text::startswith(text, "./")) {
    text.erase(0, 2);
  } else if (rt::text::startswith(text, "/")) {
    text.erase(0, 1);
  }
  std::vector<std::string> kept;
  for (std::string& segment : rt::text::split(rt::text::strip(text, "/"), "/")) {
    if (segment.empty() || segment == ".") continue;
    kept.push_back(std::move(segment));
  }
  // "/./" passes the early test but loses its one segment in the loop, so it still ends as ".".
  return kept.empty() ? "." : rt::text::join("/", kept);
}

std::string normalize_section_key(std::string_view header_text) {
  const std::string text = rt::text::strip(rt::text::replace(header_text, "\\", "/"));
  if (text == "." || text == "/" || text == "./") return std::string(ROOT_SECTION_KEY);
  // Tested before normalize_path_text strips the slash. "docs/" covers the directory and what lies
  // below it, while "docs" matches a file scope of that name.
  const bool directory = rt::text::endswith(text, "/");
  const std::string normalized = normalize_path_text(text);
  if (normalized == ROOT_SECTION_KEY) return std::string(ROOT_SECTION_KEY);
  return directory ? normalized + "/" : normalized;
}

std::string normalize_scope_path(std::optional<std::string_view> scope_path, std::string_view scope_type) {
  if (scope_type == "all") return std::string(ROOT_SECTION_KEY);
  const std::string normalized = normalize_path_text(scope_path);
  // The root path returns before the type is checked, so an unknown type raises only with a path
  // below the root.
  if (normalized == ROOT_SECTION_KEY) return normalized;
  if (scope_type == "dir" || scope_type == "file") return normalized;
  throw rt::ValueError("Invalid scope_type: " + rt::pyfmt::py_repr(scope_type));
}

// Keys run from root to leaf. The file "src/store/a.cpp" gives the root key, "src/", "src/store/"
// and "src/store/a.cpp"; with type "dir" the last key would end in a slash.
std::vector<std::string> ancestor_scope_keys(std::optional<std::string_view> scope_path, std::string_view scope_type) {
  std::vector<std::string> keys{std::string(ROOT_SECTION_KEY)};
  if (scope_type == "all") return keys;
  const std::string normalized = normalize_scope_path(scope_path, scope_type);
  if (normalized == ROOT_SECTION_KEY) return keys;
  const std::vector<std::string> segments = rt::text::split(normalized, "/");
  // A normalised path below the root has at least one segment, so the subtraction cannot wrap.
  const std::size_t directories = scope_type == "file" ? segments.size() - 1 : segments.size();
  std::string prefix;
  for (std::size_t i = 0; i < directories; ++i) {
    prefix += segments[i] + "/";
    keys.push_back(prefix);
  }
  if (scope_type == "file") keys.push_back(normalized);
  return keys;
}

std::pair<std::string, std::string> context_scope_for_path(const std::string& root, const std::string& path) {
  const fs::path root_path = resolve_lenient(root);
  const fs::path target = resolve_lenient(path);
  // A target that does not exist counts as a directory.
  const std::string scope_type = regular_file_at(target) ? "file" : "dir";
  auto root_it = root_path.begin();
  auto target_it = target.begin();
  for (; root_it != root_path.end(); ++root_it, ++target_it) {
    // Comparing components rather than a string prefix keeps "/work/app2" out of "/work/app". The
    // end test comes first because a target shorter than the root runs out of components.
    if (target_it == target.end() || *root_it != *target_it) {
      throw rt::ValueError(rt::pyfmt::py_repr(target.string()) + " is not in the subpath of " +
                           rt::pyfmt::py_repr(root_path.string()));
    }
  }
  fs::path relative;
  for (; target_it != target.end(); ++target_it) relative /= *target_it;
  const std::string text = relative.generic_string();
  return {text.empty() ? std::string(".") : text, scope_type};
}

// ---- the budget --------------------------------------------------------------------------

std::string root_part_text(const std::string& global_text, const ParsedContext& parsed) {
  std::vector<std::string> pieces;
  if (!global_text.empty()) pieces.push_back(global_text);
  if (const std::string* root = parsed.section(ROOT_SECTION_KEY); root && !root->empty()) pieces.push_back(*root);
  return rt::text::strip(rt::text::join("\n\n", pieces));
}

std::string truncate_text(std::string_view text, std::int64_t max_chars) {
  std::string stripped = rt::text::strip(text);
  if (max_chars <= 0 || stripped.empty()) return {};
  if (chars(stripped) <= max_chars) return stripped;
  // The cut may fall just after whitespace, which is trimmed, so the result can be shorter than
  // max_chars.
  return rt::text::rstrip(rt::text::cp_prefix(stripped, static_cast<std::size_t>(max_chars)));
}

// Keeps whole parts from the leaf upwards until one does not fit. With a limit of 10 and lengths
// 5, 4, 3, the leaf leaves 7, the next costs 4 + 2 and leaves 1, and the first is dropped.
std::vector<ScopedDomainPart> budget_specific_parts(const std::vector<ScopedDomainPart>& parts,
                                                    std::int64_t max_chars) {
  if (max_chars <= 0 || parts.empty()) return {};
  std::int64_t remaining = max_chars;
  std::vector<ScopedDomainPart> selected;  // leaf first
  for (std::size_t walk = 0; walk < parts.size(); ++walk) {
    const ScopedDomainPart& part = parts[parts.size() - 1 - walk];
    std::string text = rt::text::strip(part.text);
    if (text.empty()) continue;
    // Pays for the blank line join_parts puts between two parts.
    const std::int64_t sep = selected.empty() ? 0 : 2;
    const std::int64_t need = chars(text) + sep;
    if (need <= remaining) {
      selected.emplace_back(part.path, std::move(text));
      remaining -= need;
      continue;
    }
    // Only the last part of the list may be cut short. Stopping at the first misfit also drops
    // shorter parts above it, so a distant ancestor never displaces a nearer one.
    if (walk == 0 && remaining > sep) selected.emplace_back(part.path, truncate_text(text, remaining - sep));
    break;
  }
  std::vector<ScopedDomainPart> out;
  for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
    if (!it->text.empty()) out.push_back(*it);
  }
  return out;
}

std::vector<ScopedDomainPart> apply_leaf_first_budget(const std::vector<ScopedDomainPart>& parts,
                                                      std::int64_t max_chars) {
  if (max_chars <= 0 || parts.empty()) return {};
  if (parts.size() == 1) {
    std::string text = truncate_text(parts.front().text, max_chars);
    if (text.empty()) return {};
    return {ScopedDomainPart(parts.front().path, std::move(text))};
  }
  if (parts.front().path != ROOT_SECTION_KEY) return budget_specific_parts(parts, max_chars);
  const ScopedDomainPart& root = parts.front();
  const std::vector<ScopedDomainPart> specific(parts.begin() + 1, parts.end());
  const std::string root_stripped = rt::text::strip(root.text);
  // Holds back a preview of the root text before the specific parts are served. With a limit of
  // 300 and 50 characters of root text, at most 50 are reserved.
  const std::int64_t reserve = std::min({chars(root_stripped), GLOBAL_PREVIEW_RESERVE, max_chars / 3});
  const std::vector<ScopedDomainPart> kept = budget_specific_parts(specific, std::max<std::int64_t>(0, max_chars - reserve));
  const std::optional<std::string> joined = join_parts(kept);
  // Measured on the joined text, so the separators between kept parts are included.
  const std::int64_t used = joined ? chars(*joined) : 0;
  const std::int64_t overhead = !root_stripped.empty() && !kept.empty() ? 2 : 0;
  // The root may use all that is left, not just its reserve: a limit of 300 with 120 used leaves
  // 300 - 120 - 2 = 178. Zero or less drops the root part.
  std::string root_text = truncate_text(root.text, max_chars - used - overhead);
  std::vector<ScopedDomainPart> out;
  if (!root_text.empty()) out.emplace_back(root.path, std::move(root_text));
  out.insert(out.end(), kept.begin(), kept.end());
  return out;
}

std::optional<std::string> join_parts(const std::vector<ScopedDomainPart>& parts) {
  std::vector<std::string> texts;
  for (const ScopedDomainPart& part : parts) {
    std::string text = rt::text::strip(part.text);
    if (!text.empty()) texts.push_back(std::move(text));
  }
  std::string joined = rt::text::strip(rt::text::join("\n\n", texts));
  if (joined.empty()) return std::nullopt;
  return joined;
}

// ---- resolution --------------------------------------------------------------------------

std::vector<ScopedDomainPart> resolve_project_context_parts(const std::string& root,
                                                            std::optional<std::string_view> scope_path,
                                                            std::string_view scope_type,
                                                            std::optional<std::int64_t> max_chars) {
  const ParsedContext parsed = load_raw_sections(root);
  if (parsed.global_text.empty() && parsed.scoped.empty()) return {};
  std::vector<ScopedDomainPart> parts;
  std::string root_text = root_part_text(parsed.global_text, parsed);
  if (!root_text.empty()) parts.emplace_back(std::string(ROOT_SECTION_KEY), std::move(root_text));
  for (const std::string& key : ancestor_scope_keys(scope_path, scope_type)) {
    // The root section is already merged into the first part and would otherwise appear twice.
    if (key == ROOT_SECTION_KEY) continue;
    const std::string* text = parsed.section(key);
    if (text && !text->empty()) parts.emplace_back(key, *text);
  }
  // No limit returns the parts whole, while a limit of 0 returns none.
  if (!max_chars) return parts;
  return apply_leaf_first_budget(parts, *max_chars);
}

ContextResolution load_project_context_for_path(const std::string& path, std::optional<std::int64_t> max_chars) {
  const std::optional<fs::path> root = find_project_context_root(path);
  if (!root) return {};
  // Here a missing limit means the default, not unlimited as in resolve_project_context_parts.
  const std::int64_t limit = max_chars.value_or(MAX_CONTEXT_CHARS);
  const auto [scope_path, scope_type] = context_scope_for_path(root->string(), path);
  const std::vector<ScopedDomainPart> parts =
      resolve_project_context_parts(root->string(), scope_path, scope_type, limit);
  ContextResolution resolution;
  resolution.text = join_parts(parts);
  for (const ScopedDomainPart& part : parts) resolution.scopes.push_back(part.path);
  // The digest covers the text after trimming, so edits to sections outside this scope leave it
  // unchanged.
  if (resolution.text) resolution.digest = rt::digest::sha1_hex(*resolution.text);
  resolution.root = *root;
  return resolution;
}

}  // namespace kavri::project_context
