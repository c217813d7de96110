/*
 * Reduces a source file's path and text to a line of words, and judges from the path alone whether
 * a file qualifies. describe_source_file puts the path's words first, then gives the text to the
 * js or the Python extractor, as family_of decides. Each extractor runs its patterns one after
 * another over the whole text, so items are grouped by kind of declaration, not by source order.
 * Eligibility is not checked while describing: ask eligibility_reason first, because a path of no
 * family would be read with the Python patterns.
 */
#include "kavri/search/local_search/file_desc/self_description.h"

#include <map>
#include <optional>

#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/search/local_search/code_paths.h"

namespace kavri::local_search::file_desc {

namespace re = rt::re;
namespace text = rt::text;

namespace {

// Entries must be lower case, since eligibility_reason lower-cases each directory name before
// looking it up.
const std::set<std::string>& excluded_dirs() {
  static const std::set<std::string> dirs{"bench",  "benches", "bin",   "build",  "coverage", "dist",   "libs",
                                          "manual", "node_modules", "scripts", "tools", "vendor", "website"};
  return dirs;
}

// Each of these ends in an extension that the js family also lists, so the family test alone would
// let declaration files through.
const std::vector<std::string>& declaration_suffixes() {
  static const std::vector<std::string> suffixes{".d.ts", ".d.mts", ".d.cts"};
  return suffixes;
}

// The keys are the names that callers pass in `families`. A new family also needs its own branch
// in describe_source_file, where everything but "js" goes to the Python patterns.
const std::map<std::string, std::set<std::string>>& family_extensions() {
  static const std::map<std::string, std::set<std::string>> families{
      {"js", {".js", ".jsx", ".mjs", ".cjs", ".ts", ".tsx", ".mts", ".cts"}},
      {"python", {".py"}},
  };
  return families;
}

// js_method_re also matches an indented `if (ready) {`, with "if" as the name; this set filters
// such hits out. A real `constructor(...) {` is dropped with them, parameters included.
const std::set<std::string>& js_control_keywords() {
  static const std::set<std::string> words{"catch", "constructor", "for",    "function",
                                           "if",    "return",      "switch", "while"};
  return words;
}

const std::set<std::string>& py_implicit_params() {
  static const std::set<std::string> names{"self", "cls"};
  return names;
}

// The first branch must stay ahead of the plain capital run: it leaves the last capital to the
// word that follows, so HTTPServer gives HTTP and Server instead of HTTPS and erver. Letters
// outside ASCII match no branch and so end a word.
const re::Pattern& word_re() {
  static const re::Pattern p = re::compile(R"([A-Z]+(?=[A-Z][a-z])|[A-Z]?[a-z]+|[A-Z]+|\d+)");
  return p;
}
const re::Pattern& identifier_re() {
  static const re::Pattern p = re::compile(R"([A-Za-z_$][\w$]*)");
  return p;
}
const re::Pattern& whole_word_re() {
  static const re::Pattern p = re::compile(R"(\w+)");
  return p;
}
// The first of these characters ends a parameter's name: `limit?: number = 5` is cut to `limit`.
const re::Pattern& param_cut_re() {
  static const re::Pattern p = re::compile(R"([:=?])");
  return p;
}
// Leading whitespace is allowed, so methods and nested functions match too. The parameter list
// runs to the first closing parenthesis and may span lines.
const re::Pattern& py_def_re() {
  static const re::Pattern p = re::compile(R"(^\s*(?:async\s+)?def\s+(\w+)\s*\(([^)]*)\))", re::Flags::MULTILINE);
  return p;
}
const re::Pattern& py_class_re() {
  static const re::Pattern p = re::compile(R"(^\s*class\s+(\w+)\s*(?:\(([^)]*)\))?\s*:)", re::Flags::MULTILINE);
  return p;
}
const re::Pattern& js_function_re() {
  static const re::Pattern p =
      re::compile(R"(\bfunction\*?\s+([A-Za-z_$][\w$]*)\s*(?:<[^>]*>)?\s*\(([^)]*)\))");
  return p;
}
const re::Pattern& js_class_re() {
  static const re::Pattern p =
      re::compile(R"(\bclass\s+([A-Za-z_$][\w$]*)(?:\s*<[^>]*>)?(?:\s+extends\s+([A-Za-z_$][\w$.]*))?)");
  return p;
}
// Group 2 holds a parenthesized parameter list, group 3 the single bare parameter of `const f = x
// => ...`; a match sets one or the other.
const re::Pattern& js_arrow_re() {
  static const re::Pattern p = re::compile(
      R"(\b(?:const|let|var)\s+([A-Za-z_$][\w$]*)\s*(?::[^=]+)?=\s*(?:async\s*)?(?:\(([^)]*)\)|([A-Za-z_$][\w$]*))\s*(?::[^=]+)?=>)");
  return p;
}
// The opening brace after the parameter list tells a method from a plain call such as `run(x);`,
// and at least two whitespace characters must come before it.
const re::Pattern& js_method_re() {
  static const re::Pattern p = re::compile(
      R"(^\s{2,}(?:public\s+|private\s+|protected\s+|static\s+|async\s+|get\s+|set\s+|readonly\s+)*([A-Za-z_$][\w$]*)\s*(?:<[^>]*>)?\s*\(([^)]*)\)\s*(?::[^{;]+)?\{)",
      re::Flags::MULTILINE);
  return p;
}
const re::Pattern& js_type_re() {
  static const re::Pattern p = re::compile(R"(\b(?:interface|type|enum)\s+([A-Za-z_$][\w$]*))");
  return p;
}
const re::Pattern& js_export_re() {
  static const re::Pattern p = re::compile(
      R"(\bexport\s+(?:default\s+)?(?:const|let|var|function\*?|class|async\s+function)\s+([A-Za-z_$][\w$]*))");
  return p;
}

// The text after the last `sep`, or all of it without one.
std::string after_last(std::string_view s, std::string_view sep) { return text::rpartition(s, sep).tail; }

// The text before the last `sep`, or all of it without one.
std::string before_last(std::string_view s, std::string_view sep) {
  text::Partition cut = text::rpartition(s, sep);
  // Without a separator rpartition leaves the whole text in its tail, so the head alone would lose
  // a name like "Makefile".
  return cut.sep.empty() ? std::string(s) : std::move(cut.head);
}

// Empty components are dropped, so "/a//b/" gives a and b; the last element is the file name.
std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> parts;
  for (std::string& part : text::split(path, "/")) {
    if (!part.empty()) parts.push_back(std::move(part));
  }
  return parts;
}


std::string group_or_empty(const re::Match& m, int g) { return m.group(g).value_or(std::string()); }

void append_words(std::vector<std::string>& items, std::vector<std::string> words) {
  for (std::string& word : words) items.push_back(std::move(word));
}

// The whole name as matched, then its split words.
void add_name(std::vector<std::string>& items, const std::string& name) {
  items.push_back(name);
  append_words(items, detail::split_words(name));
}

// The passes overlap on purpose of ranking weight or not, so one declaration can add several
// items: `export class Foo {}` gives Foo and foo from the class pass, then Foo again from the
// export pass.
void describe_js(std::vector<std::string>& items, std::string_view source) {
  for (const re::Match& m : js_function_re().finditer(source)) {
    add_name(items, group_or_empty(m, 1));
    append_words(items, detail::param_words(group_or_empty(m, 2)));
  }
  for (const re::Match& m : js_class_re().finditer(source)) {
    add_name(items, group_or_empty(m, 1));
    // extends React.Component names Component; a base ending in "." leaves an empty item.
    if (std::optional<std::string> base = m.group(2)) add_name(items, after_last(*base, "."));
  }
  for (const re::Match& m : js_arrow_re().finditer(source)) {
    add_name(items, group_or_empty(m, 1));
    std::string params = group_or_empty(m, 2);
    // For `() => ...` both groups are empty and param_words returns nothing.
    if (params.empty()) params = group_or_empty(m, 3);
    append_words(items, detail::param_words(params));
  }
  for (const re::Match& m : js_method_re().finditer(source)) {
    const std::string name = group_or_empty(m, 1);
    if (js_control_keywords().count(name) != 0) continue;
    add_name(items, name);
    append_words(items, detail::param_words(group_or_empty(m, 2)));
  }
  for (const re::Match& m : js_type_re().finditer(source)) add_name(items, group_or_empty(m, 1));
  // Only the whole name is added here, without its split words: `export const MAX_SIZE = 5`
  // contributes just MAX_SIZE.
  for (const re::Match& m : js_export_re().finditer(source)) items.push_back(group_or_empty(m, 1));
}

void describe_python(std::vector<std::string>& items, std::string_view source) {
  for (const re::Match& m : py_class_re().finditer(source)) {
    add_name(items, group_or_empty(m, 1));
    for (const std::string& piece : text::split(group_or_empty(m, 2), ",")) {
      // metaclass=abc.ABCMeta names ABCMeta; Generic[T] names Generic.
      std::string base = text::strip(piece);
      base = after_last(base, "=");
      base = after_last(base, ".");
      base = text::partition(base, "[").head;
      base = text::strip(base);
      // Splitting at commas also cuts inside brackets: `Dict[str, int]` arrives as "Dict[str",
      // which gives Dict, and "int]", which fails this match and is dropped.
      if (!base.empty() && whole_word_re().fullmatch(base)) add_name(items, base);
    }
  }
  for (const re::Match& m : py_def_re().finditer(source)) {
    add_name(items, group_or_empty(m, 1));
    append_words(items, detail::param_words(group_or_empty(m, 2), py_implicit_params()));
  }
}

}  // namespace

// The spelling matters beyond display: tree_descriptions compares a reason's text with "eligible".
std::string_view to_string(FileDescriptionEligibilityReason reason) {
  switch (reason) {
    case FileDescriptionEligibilityReason::eligible: return "eligible";
    case FileDescriptionEligibilityReason::outside_root: return "outside_root";
    case FileDescriptionEligibilityReason::declaration_file: return "declaration_file";
    case FileDescriptionEligibilityReason::excluded_directory: return "excluded_directory";
    case FileDescriptionEligibilityReason::unsupported_language: return "unsupported_language";
    case FileDescriptionEligibilityReason::ineligible_source: return "ineligible_source";
    case FileDescriptionEligibilityReason::missing_cache: return "missing_cache";
    case FileDescriptionEligibilityReason::empty_cached_text: return "empty_cached_text";
    case FileDescriptionEligibilityReason::empty_description: return "empty_description";
  }
  return "eligible";
}

// These names must equal keys of family_extensions, or eligibility_reason would accept no file for
// them.
const std::vector<std::string>& DEFAULT_DESCRIPTION_FAMILIES() {
  static const std::vector<std::string> families{"js", "python"};
  return families;
}

namespace detail {

std::vector<std::string> split_words(std::string_view identifier) {
  const std::string spaced = text::replace(text::replace(identifier, "_", " "), "-", " ");
  std::vector<std::string> words;
  for (const re::Match& m : word_re().finditer(spaced)) {
    const std::string word = group_or_empty(m, 0);
    // One-character pieces go, so parseHTML5 gives parse and html but no 5.
    if (text::cp_len(word) > 1) words.push_back(text::lower(word));
  }
  return words;
}

std::string family_of(std::string_view path) {
  const std::vector<std::string> parts = path_components(path);
  if (parts.empty()) return {};
  const std::string suffix = text::lower(code_paths::name_suffix(parts.back()));
  if (suffix.empty()) return {};
  for (const auto& [family, extensions] : family_extensions()) {
    if (extensions.count(suffix) != 0) return family;
  }
  return {};
}

// Each comma-separated piece is trimmed of markers and braces, cut at its type or default, then
// split into words. `{ userId, retryCount = 3 }: Options` becomes userId and retryCount, hence
// user, id, retry, count.
std::vector<std::string> param_words(std::string_view params, const std::set<std::string>& skip) {
  std::vector<std::string> words;
  for (const std::string& piece : text::split(params, ",")) {
    // Rest and keyword markers (*args, **kwargs, ...rest) and destructuring braces go.
    std::string name = text::strip(piece);
    name = text::lstrip(name, "*.");
    name = text::strip(name, "{}[] ");
    if (std::optional<re::Match> cut = param_cut_re().search(name)) {
      // substr counts bytes, so the cut has to use the match's byte offset; a code point offset
      // would land too early after a non-ASCII character.
      name = text::strip(name.substr(0, static_cast<std::size_t>(cut->start_byte())));
    } else {
      name = text::strip(name);
    }
    // `skip` is tested on the whole name before splitting, so `self` gives nothing while `self_id`
    // still gives self and id. The identifier test also drops leftovers of a type cut at its
    // comma, such as "number>" from `Map<string, number>`.
    if (name.empty() || skip.count(name) != 0 || !identifier_re().fullmatch(name)) continue;
    append_words(words, split_words(name));
  }
  return words;
}

}  // namespace detail

std::string describe_source_file(std::string_view rel_path, std::string_view source) {
  // The patterns match text, not bytes: an ill-formed path or prefix is read with
  // U+FFFD in place of its bad bytes instead of failing the description.
  if (!text::is_valid_utf8(rel_path) || !text::is_valid_utf8(source)) {
    // This recurses once only, as the decoded strings are well-formed. They are temporaries that
    // live until the inner call returns, which is long enough for its views.
    return describe_source_file(text::decode_utf8(rel_path), text::decode_utf8(source));
  }
  std::vector<std::string> items;
  // The extension is cut from each component, directories included: "src/userStore/app.config.ts"
  // gives src, user, store, app, config.
  for (const std::string& part : path_components(rel_path)) append_words(items, detail::split_words(before_last(part, ".")));
  if (detail::family_of(rel_path) == "js") {
    describe_js(items, source);
  } else {
    describe_python(items, source);
  }
  return text::join(" ", items);
}

FileDescriptionEligibilityReason eligibility_reason(std::string_view rel_path,
                                                    const std::vector<std::string>& families) {
  const std::string lowered = text::lower(rel_path);
  for (const std::string& suffix : declaration_suffixes()) {
    if (text::endswith(lowered, suffix)) return FileDescriptionEligibilityReason::declaration_file;
  }
  const std::vector<std::string> parts = path_components(rel_path);
  // The bound leaves out the file name, so "build/app.ts" is excluded but "src/build.ts" is not.
  // Writing it as i + 1 < size also avoids unsigned wraparound when there are no components.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (excluded_dirs().count(text::lower(parts[i])) != 0) return FileDescriptionEligibilityReason::excluded_directory;
  }
  const std::string family = detail::family_of(rel_path);
  bool accepted = false;
  // A path without a family is refused even if `families` holds an empty string.
  for (const std::string& name : families) accepted = accepted || (!family.empty() && name == family);
  if (!accepted) return FileDescriptionEligibilityReason::unsupported_language;
  if (!code_paths::is_rescuable_code_source_path(rel_path)) return FileDescriptionEligibilityReason::ineligible_source;
  return FileDescriptionEligibilityReason::eligible;
}

bool eligible(std::string_view rel_path, const std::vector<std::string>& families) {
  return eligibility_reason(rel_path, families) == FileDescriptionEligibilityReason::eligible;
}

}  // namespace kavri::local_search::file_desc
