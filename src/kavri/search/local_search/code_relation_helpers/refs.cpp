// Module references of a source text, and the small text and path helpers the
// other parts of the relation graph share.
#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_relation_helpers {

namespace {

using rt::re::Pattern;

// Import and export statements with a quoted module, and require calls. The name
// list between the keyword and "from" may span lines (formatters split long
// lists), and its bound keeps a stray keyword from pairing with a distant "from".
const Pattern& quoted_module_re() {
  // The part up to "from" is optional, so both import "./a" and export * from "./a" give ./a in
  // the module group. A require call fills the other group and needs its parentheses. A name list
  // can't cross a quote or a semicolon, which keeps a match inside one statement.
  static const Pattern re = rt::re::compile(
      R"(\b(?:import|export)\b\s*)"
      R"((?:)"
      R"([^'";]{0,600}?\bfrom\s*)"
      R"()?)"
      R"(["'](?P<module>[^"']+)["'])"
      R"(|)"
      R"(\brequire(?:_relative)?\s*\(\s*["'](?P<require>[^"']+)["']\s*\))");
  return re;
}

const Pattern& import_re() {
  // One capture takes the whole comma list with its aliases: import a.b as c, d gives "a.b as c,
  // d", which code_relation_import_names then splits.
  static const Pattern re = rt::re::compile(
      R"((?m)^\s*import\s+([A-Za-z_][\w.]*(?:\s+as\s+\w+)?(?:\s*,\s*[A-Za-z_][\w.]*(?:\s+as\s+\w+)?)*))");
  return re;
}

const Pattern& go_import_re() {
  // The optional word before the quote is a Go alias, a dot or an underscore, so import _ "x/y"
  // gives x/y.
  static const Pattern re = rt::re::compile(R"((?m)^\s*import\s+(?:[._A-Za-z]\w*\s+)?["']([^"']+)["'])");
  return re;
}

const Pattern& go_import_block_re() {
  // The body ends at the first line that starts with a closing parenthesis, so a parenthesis
  // inside a line does not end the block.
  static const Pattern re = rt::re::compile(R"((?ms)^\s*import\s*\((.*?)^\s*\))");
  return re;
}

const Pattern& go_import_block_entry_re() {
  // Applied to a block's body alone. The quote or its alias must open the line, so an entry behind
  // a comment mark is not taken.
  static const Pattern re = rt::re::compile(R"((?m)^\s*(?:[._A-Za-z]\w*\s+)?["']([^"']+)["'])");
  return re;
}

const Pattern& rust_use_re() {
  // Stops at the first character that is neither a word character nor a colon: use a::b::{c, d}
  // gives "a::b::", and the empty last piece is dropped when the path is built.
  static const Pattern re = rt::re::compile(R"((?m)^\s*(?:pub\s+)?use\s+([A-Za-z_][\w:]*))");
  return re;
}

const Pattern& rust_mod_re() {
  // The semicolon is required because mod x; points to another file, while mod x { holds its code
  // in place.
  static const Pattern re = rt::re::compile(R"((?m)^\s*(?:pub\s+)?mod\s+([A-Za-z_]\w*)\s*;)");
  return re;
}

const Pattern& alias_re() {
  static const Pattern re = rt::re::compile(R"(\s+as\s+)");
  return re;
}

bool holds_whitespace(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (rt::text::isspace(rt::text::next_cp(text, pos))) return true;
  }
  return false;
}

// The part before the first `sep`, trimmed of white space.
std::string cut_at(const std::string& text, std::string_view sep) {
  std::size_t at = text.find(sep);
  if (at == std::string::npos) return text;
  return rt::text::strip(std::string_view(text).substr(0, at));
}

std::string without_prefix(std::string text, std::string_view prefix) {
  if (rt::text::startswith(text, prefix)) text.erase(0, prefix.size());
  return text;
}

}  // namespace

// The name list ends at the line break or at a "#", so a trailing comment never becomes a name.
const Pattern& code_relation_from_import_re() {
  static const Pattern re = rt::re::compile(R"((?m)^\s*from\s+([.\w]+)\s+import\s+([^\n#]+))");
  return re;
}

// Cleans a raw reference and appends it unless it is empty, too long, holds white space, is a URL
// or is already known. The first mention fixes its place in the list.
void add_code_relation_ref(std::vector<std::string>& refs, std::set<std::string>& seen, std::string_view raw_ref) {
  std::string ref = rt::text::strip(rt::text::strip(raw_ref), "()[]{};");
  // The URL test must come before the cut at "//" below, which would turn a URL into its bare
  // scheme and let it through. The length is counted in code points and before any cut.
  if (ref.empty() || rt::text::cp_len(ref) > CODE_RELATION_MAX_REF_LEN || holds_whitespace(ref) ||
      ref.find("://") != std::string::npos)
    return;
  ref = cut_at(ref, "#");
  ref = cut_at(ref, "//");
  // Both prefixes are removed in this order, so crate::self::x becomes x. What remains is resolved
  // from the query root.
  ref = without_prefix(std::move(ref), "crate::");
  ref = without_prefix(std::move(ref), "self::");
  if (ref.empty() || seen.contains(ref)) return;
  // Inserted before the move below, which leaves ref without a usable value.
  seen.insert(ref);
  refs.push_back(std::move(ref));
}

// Gives the original names, not the aliases: "(a, b as c)" becomes a and b. A bare "*" is trimmed
// to nothing and adds no name.
std::vector<std::string> code_relation_import_names(std::string_view import_clause) {
  std::string clause;
  for (char c : import_clause)
    if (c != '(' && c != ')') clause += c;
  std::vector<std::string> names;
  for (const auto& raw : rt::text::split(clause, std::string_view(","))) {
    std::string piece = rt::text::strip(rt::text::strip(raw), ";");
    if (piece.empty()) continue;
    std::string name = piece;
    // The match offset is in bytes, as substr needs, so names outside ASCII are cut at the right
    // place.
    if (auto alias = alias_re().search(piece)) name = piece.substr(0, static_cast<std::size_t>(alias->start_byte()));
    name = rt::text::strip(rt::text::strip(name), "* ");
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// Runs one pattern after the other over the whole text, whatever its language. References are
// therefore grouped by kind of statement, and by position within a kind. That order matters,
// because the edges and their priorities follow it.
std::vector<std::string> code_relation_refs(std::string_view text) {
  std::vector<std::string> refs;
  std::set<std::string> seen;
  auto offer = [&](std::string_view raw) { add_code_relation_ref(refs, seen, raw); };

  for (const auto& m : quoted_module_re().finditer(text)) {
    auto module = m.group("module");
    auto require = m.group("require");
    if (module && !module->empty()) {
      offer(*module);
    } else if (require) {
      offer(*require);
    }
  }
  for (const auto& m : code_relation_from_import_re().finditer(text)) {
    std::string module = rt::text::strip(m.group(1).value_or(""));
    auto names = code_relation_import_names(m.group(2).value_or(""));
    // Outer dots are ignored here. from a.b import c offers a.b and then a.b.c, while from .a
    // import x offers .a.x before .a.
    bool module_first = rt::text::strip(module, ".").find('.') != std::string::npos;
    if (module_first) offer(module);
    // A module that ends in a dot takes the name directly: from . import x gives ".x". A further
    // dot would make "..x", which resolves one directory higher.
    for (const auto& name : names) offer(rt::text::endswith(module, ".") ? module + name : module + "." + name);
    if (!module_first) offer(module);
  }
  for (const auto& m : import_re().finditer(text))
    for (const auto& name : code_relation_import_names(m.group(1).value_or(""))) offer(name);
  for (const auto& m : go_import_re().finditer(text)) offer(m.group(1).value_or(""));
  for (const auto& block : go_import_block_re().finditer(text)) {
    std::string body = block.group(1).value_or("");
    for (const auto& entry : go_import_block_entry_re().finditer(body)) offer(entry.group(1).value_or(""));
  }
  for (const auto& m : rust_use_re().finditer(text)) offer(m.group(1).value_or(""));
  for (const auto& m : rust_mod_re().finditer(text)) offer(m.group(1).value_or(""));
  return refs;
}

namespace detail {

// Valid input is copied as it is. Otherwise each invalid step is skipped and the valid text around
// it is joined, so one bad byte doesn't cost the whole file.
std::string decode_utf8_dropping_errors(std::string_view bytes) {
  if (rt::text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    rt::text::Utf8Step step = rt::text::decode_step(bytes, pos);
    if (step.valid) out.append(bytes.substr(pos, step.len));
    pos += step.len;
  }
  return out;
}

// The extension includes its dot: a.tar.gz gives ".gz". A name whose last dot has nothing but dots
// before it has none, so .bashrc gives an empty string.
std::string path_extension(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  if (name.find_first_not_of('.') >= dot) return "";  // only dots stand before it
  return name.substr(dot);
}

// The exact complement of path_extension: the two joined give the file name again. a.tar.gz has
// the stem a.tar, and .bashrc is all stem.
std::string path_stem(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  return name.substr(0, name.size() - path_extension(path).size());
}

// Trailing slashes go, so /a/b/ and /a/b make the same key; the root "/" stays.
std::string posix(const std::filesystem::path& path) {
  std::string text = path.generic_string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Compares whole components as text, without touching the disk, so both paths must already be in
// the same resolved form. /a/b/c under /a gives b/c, equal paths give ".", and /ab is not under
// /a.
std::optional<std::string> relative_posix(const std::filesystem::path& path, const std::filesystem::path& root) {
  std::vector<std::string> path_parts;
  for (const auto& part : path)
    if (!part.empty()) path_parts.push_back(part.string());
  std::size_t matched = 0;
  for (const auto& part : root) {
    if (part.empty()) continue;  // a trailing separator
    if (matched >= path_parts.size() || path_parts[matched] != part.string()) return std::nullopt;
    ++matched;
  }
  std::string rel;
  for (std::size_t i = matched; i < path_parts.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += path_parts[i];
  }
  return rel.empty() ? std::string(".") : rel;
}

}  // namespace detail

}  // namespace kavri::local_search::code_relation_helpers
