// The page head, display paths and the reference index of what head files import,
// link or name by path. Matching is by string alone: nothing is probed on disk, and
// documentation, tests and src/ layouts match like any other file.
#include <algorithm>

#include "kavri/rt/fsio.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/search/local_search/code_reference_fill/code_reference_fill.h"
#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/search/local_search/paths.h"

namespace kavri::local_search::code_reference_fill {

namespace fs = std::filesystem;

namespace {

// The target of a Markdown inline link, without its fragment (group 1).
const rt::re::Pattern& md_link_re() {
  // "](docs/a.md#intro)" yields "docs/a.md". A bare fragment such as "](#intro)" does not match,
  // because the group needs at least one character before "#".
  static const rt::re::Pattern re = rt::re::compile(R"(\]\(([^)\s#]+)(?:#[^)]*)?\))");
  return re;
}

// A literal repository path of at least two segments in running text (group 1).
const rt::re::Pattern& path_mention_re() {
  // The lookbehind stops a match from starting inside a longer path, so "/usr/lib/x.so" yields
  // nothing, while "src/a/b.py" after a space is taken whole.
  static const rt::re::Pattern re =
      rt::re::compile(R"((?<![\w/.])((?:[\w.-]+/)+[\w.-]+\.[A-Za-z0-9]{1,6})(?![\w/]))");
  return re;
}

// These stems stand for their directory, so module_key replaces them with the parent path.
bool is_index_stem(std::string_view stem) { return stem == "index" || stem == "mod" || stem == "__init__"; }

// The POSIX parent: "" for a bare name, "/" for a name right under the root.
std::string posix_parent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string last_segment(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A part that begins with "/" replaces what came before; an empty base yields the part.
std::string posix_join(std::string_view base, std::string_view part) {
  if (part.starts_with('/') || base.empty()) return std::string(part);
  std::string out(base);
  if (!out.ends_with('/')) out += '/';
  out += part;
  return out;
}

// Empty and "." segments dropped, ".." kept; "" for no segments becomes ".".
std::string pure_posix(std::string_view path) {
  std::string lead;
  // Exactly two leading slashes are kept, while three or more collapse to one: "//a/./b" stays
  // "//a/b", but "///a" becomes "/a".
  if (path.starts_with("//") && !path.starts_with("///")) {
    lead = "//";
  } else if (path.starts_with('/')) {
    lead = "/";
  }
  std::vector<std::string> parts;
  for (std::string& part : rt::text::split(path, "/"))
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
  std::string out = lead + rt::text::join("/", parts);
  return out.empty() ? "." : out;
}

std::vector<std::string> non_empty_pieces(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  for (std::string& piece : rt::text::split(text, sep))
    if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

}  // namespace

// Collects distinct file paths in row order until HEAD_FILES are found or the visible rows end.
// Several rows of one file use up visible rows but only one head place; a top_k of zero or less
// gives an empty head.
std::vector<std::string> page_head_files(const Rows& rows, std::int64_t top_k) {
  std::vector<std::string> head;
  const std::int64_t visible = std::min(top_k, VISIBLE_PAGE);
  for (std::int64_t i = 0; i < visible && i < static_cast<std::int64_t>(rows.size()); ++i) {
    const std::string& file = rows[static_cast<std::size_t>(i)].file_path;
    if (std::find(head.begin(), head.end(), file) == head.end()) head.push_back(file);
    if (head.size() >= HEAD_FILES) break;
  }
  return head;
}

// A path that cannot be resolved or shown relative to the root falls back to its cleaned spelling,
// so callers still get a usable set key.
std::string display(const std::string& file_path, const fs::path& query_root) {
  if (std::optional<fs::path> file_abs = paths::resolve_match_file(file_path, query_root)) {
    std::optional<std::string> relative = paths::display_path_from_abs(*file_abs, query_root);
    if (relative && !relative->empty()) return *relative;
  }
  return pure_posix(file_path);
}

// Brings the separators of several languages to "/". "crate::net::http" becomes "net/http" and
// "pkg.util" becomes "pkg/util". The slash test precedes the dot split, so dots inside a slash
// path are left alone.
std::string ref_key(std::string_view ref) {
  const std::string text = rt::text::strip(ref);
  if (text.find("::") != std::string::npos) {
    std::vector<std::string> kept;
    for (std::string& piece : rt::text::split(text, "::"))
      if (!piece.empty() && piece != "self" && piece != "crate" && piece != "super") kept.push_back(std::move(piece));
    return rt::text::join("/", kept);
  }
  if (text.find('/') != std::string::npos) return rt::text::strip(text, "/");
  return rt::text::join("/", non_empty_pieces(text, "."));
}

// Gives the extensionless form that references are compared with: "src/net/http.py" becomes
// "src/net/http", "src/net/index.ts" becomes "src/net", and a root-level "index.ts" becomes ".".
std::string module_key(std::string_view display_path) {
  const std::string name = last_segment(display_path);
  const std::size_t dot = name.rfind('.');
  // As a path's stem: a leading or trailing dot is no extension.
  const std::string stem = (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) ? name.substr(0, dot) : name;
  const std::string parent = posix_parent(display_path);
  if (is_index_stem(stem)) return parent.empty() ? "." : parent;
  if (parent.empty()) return stem;
  if (parent == "/") return "/" + stem;
  return parent + "/" + stem;
}

// Import-like references become keys without regard to the target's extension, while links and
// path mentions are stored as full paths. display_path must be root-relative, since its directory
// is the base for relative references.
void ReferenceIndex::add_file(const std::string& display_path, std::string_view text) {
  const std::string head_dir = posix_parent(display_path);
  for (const std::string& ref : code_relation_helpers::code_relation_refs(text)) {
    if (ref.starts_with('@') || ref.starts_with('#') || ref.find("://") != std::string::npos) continue;
    if (ref.starts_with('.')) {
      std::string target;
      if (ref.starts_with("./") || ref.starts_with("../")) {
        // From "src/app/main.ts", "../net/http" becomes "src/net/http".
        target = rt::fsio::normpath(posix_join(head_dir, ref));
      } else {
        const std::size_t dots = ref.find_first_not_of('.') == std::string::npos ? ref.size() : ref.find_first_not_of('.');
        std::string base = head_dir;
        // The first dot means the current directory, so climbing starts with the second. In
        // "pkg/sub/a.py", "..util.io" has two dots, giving base "pkg" and target "pkg/util/io".
        // Surplus dots stop at the empty parent.
        for (std::size_t up = 1; up < dots; ++up) base = posix_parent(base);
        const std::string tail = rt::text::join("/", non_empty_pieces(std::string_view(ref).substr(dots), "."));
        target = tail.empty() ? base : rt::fsio::normpath(posix_join(base, tail));
      }
      // Such a target names the root directory itself, not a module below it.
      if (target.empty() || target == ".") continue;
      exact_keys.insert(target);
      suffix_keys.insert(target);
      continue;
    }
    const std::string key = rt::text::lstrip(ref_key(ref), "/");
    if (key.empty()) continue;
    if (key.find('/') != std::string::npos) {
      suffix_keys.insert(key);
      // The last segment may be a symbol rather than a module. "crate::net::http::Client" stores
      // "net/http/Client" and also "net/http", and the second one matches "src/net/http.rs".
      suffix_keys.insert(posix_parent(key));
    } else {
      // A single name is too common to match by suffix, so it is tied to the head file's
      // directory: "utils" named in "src/app/main.py" matches "src/app/utils.py" but not
      // "lib/utils.py".
      local_keys.emplace(head_dir, key);
    }
  }
  std::vector<std::string> raws;
  for (const rt::re::Match& m : md_link_re().finditer(text)) raws.push_back(m.group(1).value_or(""));
  for (const rt::re::Match& m : path_mention_re().finditer(text)) raws.push_back(m.group(1).value_or(""));
  for (const std::string& raw : raws) {
    if (raw.starts_with("http://") || raw.starts_with("https://") || raw.starts_with("mailto:") || raw.starts_with("//"))
      continue;
    // The text does not tell whether a path starts at the file's directory or at the root, so both
    // readings are stored. "src/a.py" in "docs/guide.md" gives "docs/src/a.py" and "src/a.py".
    exact_paths.insert(rt::fsio::normpath(posix_join(head_dir, raw)));
    exact_paths.insert(rt::fsio::normpath(raw));
  }
}

// Tries the full path with its extension first, then the module key, its suffixes and finally the
// same-directory names.
bool ReferenceIndex::matches(const std::string& display_path) const {
  if (exact_paths.count(display_path)) return true;
  const std::string key = module_key(display_path);
  if (exact_keys.count(key)) return true;
  // The key equals an element or ends with "/" and an element: look up the key and
  // each of its trailing whole-segment suffixes.
  if (suffix_keys.count(key)) return true;
  // For "a/b/c" this looks up "b/c" and then "c". Cutting only at slashes keeps a stored
  // "net/http" from matching "subnet/http".
  for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
    if (suffix_keys.count(key.substr(slash + 1))) return true;
  return local_keys.count({posix_parent(display_path), last_segment(key)}) > 0;
}

// Counts stored entries, not references: one relative import is held in two sets and adds 2.
std::size_t ReferenceIndex::size() const noexcept {
  return suffix_keys.size() + exact_keys.size() + exact_paths.size() + local_keys.size();
}

// Each test in matches looks up single elements, so the union matches a path exactly when one of
// the two indexes did before.
void ReferenceIndex::unite(const ReferenceIndex& other) {
  suffix_keys.insert(other.suffix_keys.begin(), other.suffix_keys.end());
  exact_keys.insert(other.exact_keys.begin(), other.exact_keys.end());
  exact_paths.insert(other.exact_paths.begin(), other.exact_paths.end());
  local_keys.insert(other.local_keys.begin(), other.local_keys.end());
}

ReferenceIndex head_references(const std::vector<std::string>& head_files, const fs::path& query_root) {
  ReferenceIndex index;
  for (const std::string& file : head_files) {
    const std::optional<fs::path> file_abs = paths::resolve_match_file(file, query_root);
    if (!file_abs) continue;
    const std::optional<std::string> text = code_relation_helpers::read_code_relation_text(*file_abs);
    // The display form is passed on so that relative references resolve to root-relative keys. A
    // head file that cannot be resolved or read adds nothing, and the others still count.
    if (text && !text->empty()) index.add_file(display(file, query_root), *text);
  }
  return index;
}

}  // namespace kavri::local_search::code_reference_fill
