/*
 * Turns source code into a short ranked keyword list plus the dotted or path-like phrases met on
 * the way. The text is decoded, freed of a surrounding Markdown fence and walked as a syntax tree;
 * if there is no grammar, the walk fails or nothing gets tagged, regular expressions collect
 * instead. Both routes append (priority, text) pairs to one list, where a lower number ranks
 * higher. Ranking then cuts the texts into atoms, drops noise words and duplicates, and caps the
 * result. A second entry point applies the same atom and noise rules to keyword lists that already
 * exist.
 */
#include "kavri/rank/code_identifiers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>

#include "kavri/config/file_types.h"
#include "kavri/rank/code_grammars.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/text/code_keywords.h"

namespace kavri::code_identifiers {
namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.code_identifiers");
  return log;
}

// ---- Node types the walk recognizes ------------------------------------------
// Names from the Python, JavaScript, TypeScript, Go, Rust, Java, C and C++
// grammars, applied to every tree whatever its language.

using TypeSet = std::unordered_set<std::string_view>;

const TypeSet& import_types() {
  static const TypeSet set{"import_statement", "import_from_statement", "import_declaration",
                           "use_declaration",  "using_declaration",     "preproc_include"};
  return set;
}

const TypeSet& define_types() {
  static const TypeSet set{"function_definition", "function_declaration", "function_item",
                           "method_definition",   "method_declaration",   "class_definition",
                           "class_declaration",   "class_specifier",      "struct_definition",
                           "struct_specifier",    "struct_item",          "enum_item",
                           "trait_item",          "impl_item",            "interface_declaration"};
  return set;
}

const TypeSet& call_types() {
  static const TypeSet set{"call", "call_expression", "method_invocation", "new_expression"};
  return set;
}

const TypeSet& assign_types() {
  static const TypeSet set{"assignment",          "assignment_statement", "variable_declaration",
                           "lexical_declaration", "let_declaration",      "short_var_declaration"};
  return set;
}

const TypeSet& decorator_types() {
  static const TypeSet set{"decorator", "annotation", "marker_annotation"};
  return set;
}

const TypeSet& type_types() {
  static const TypeSet set{"type", "type_identifier", "generic_type", "type_annotation"};
  return set;
}

// Where the name search descends: every definition type and the declarations that
// wrap a name one level down.
const TypeSet& name_recurse_types() {
  static const TypeSet set = [] {
    TypeSet out = define_types();
    out.insert({"type_alias_declaration", "variable_declarator", "lexical_declaration", "enum_declaration"});
    return out;
  }();
  return set;
}

// A chain of nested declarators deeper than this is not a name anyone wrote; the
// search gives up (a failed walk) rather than exhaust the stack.
constexpr int MAX_NAME_DEPTH = 256;

// ---- Patterns ----------------------------------------------------------------

const std::array<rt::re::Pattern, 4>& import_regexes() {
  // Group 1 is the imported path in each pattern. Callers run all four over the same text, so one
  // statement can match more than once: `import x from "lib/y"` gives "x" by the first and "lib/y"
  // by the third.
  static const std::array<rt::re::Pattern, 4> patterns{
      rt::re::compile(R"re((?:from|import)\s+([\w.]+))re"),
      rt::re::compile(R"re((?:require|import)\s*\(\s*["']([^"']+))re"),
      rt::re::compile(R"re(from\s+["']([^"']+)["'])re"),
      rt::re::compile(R"re(use\s+([\w:]+))re"),
  };
  return patterns;
}

const rt::re::Pattern& call_regex() {
  // Takes a whole dotted chain before a parenthesis, "a.b.run" in `a.b.run(`. It matches `if (`
  // just as readily; such words go on to the noise filter in rank_and_cap.
  static const rt::re::Pattern p = rt::re::compile(R"re(([\w]+(?:\.[\w]+)*)\s*\()re");
  return p;
}

const rt::re::Pattern& assign_regex() {
  // The lookahead keeps comparisons out: `count = 1` matches, `count == 1` does not.
  static const rt::re::Pattern p = rt::re::compile(R"re((\w{3,})\s*=(?!=))re");
  return p;
}

const rt::re::Pattern& decorator_regex() {
  static const rt::re::Pattern p = rt::re::compile(R"re(@([\w.]+))re");
  return p;
}

const rt::re::Pattern& string_literal_regex() {
  // The character class has no digits or spaces, so "my_file" in quotes matches but "file2" does
  // not.
  static const rt::re::Pattern p = rt::re::compile(R"re(["']([a-zA-Z_/.-]{3,})["'])re");
  return p;
}

const rt::re::Pattern& identifier_atom_regex() {
  // [^\W\d] is a word character that is not a digit, so an atom cannot start with one: "2fast"
  // yields "fast".
  static const rt::re::Pattern p = rt::re::compile(R"re((?:[^\W\d]|[_$])(?:\w|[$])*)re");
  return p;
}

const rt::re::Pattern& identifier_with_dash_regex() {
  // Every piece after a dash must itself start like an identifier. "data-id" matches as a whole;
  // "utf-8" does not, because of the digit.
  static const rt::re::Pattern p =
      rt::re::compile(R"re((?:[^\W\d]|[_$])(?:\w|[$])*(?:-(?:[^\W\d]|[_$])(?:\w|[$])*)+)re");
  return p;
}

const rt::re::Pattern& markdown_fence_line_regex() {
  static const rt::re::Pattern p = rt::re::compile(R"re(^\s*(`{3,}|~{3,})[^\n]*$)re");
  return p;
}

// ---- Small text helpers ------------------------------------------------------

// `text` cut at every run of the separator characters; an empty part stands at an
// end that is a separator ("a." gives "a" and "").
std::vector<std::string> split_runs(std::string_view text, std::string_view separators) {
  std::vector<std::string> parts;
  std::string current;
  bool in_run = false;
  for (const char c : text) {
    if (separators.find(c) != std::string_view::npos) {
      if (!in_run) parts.push_back(std::move(current));
      // The string was moved from at the start of a run, so it is cleared before it collects the
      // next part.
      current.clear();
      in_run = true;
    } else {
      current += c;
      in_run = false;
    }
  }
  parts.push_back(std::move(current));
  return parts;
}

bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// `name` with `mark` at every camel-case boundary: a lowercase letter or digit
// before an uppercase letter, or an uppercase letter before an uppercase letter
// that starts a lowercase run ("JSONParser" -> "JSON" "Parser"). ASCII only, so
// working on bytes is exact: no byte of a multi-byte character matches.
std::string mark_camel_boundaries(std::string_view name, char mark) {
  std::string out;
  out.reserve(name.size() + 4);
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i > 0) {
      const char prev = name[i - 1];
      const char cur = name[i];
      // A digit counts as lowercase on the left side only: "user2Name" is marked before "N", while
      // "user2name" has no boundary.
      const bool lower_to_upper = (ascii_lower(prev) || ascii_digit(prev)) && ascii_upper(cur);
      const bool acronym_end =
          ascii_upper(prev) && ascii_upper(cur) && i + 1 < name.size() && ascii_lower(name[i + 1]);
      if (lower_to_upper || acronym_end) out += mark;
    }
    out += name[i];
  }
  return out;
}

bool contains_dot(std::string_view text) { return text.find('.') != std::string_view::npos; }

// ---- Syntax nodes ------------------------------------------------------------

std::string node_text_str(TSNode node, std::string_view source) {
  if (ts_node_is_null(node)) return {};
  const std::uint32_t start = ts_node_start_byte(node);
  const std::uint32_t end = ts_node_end_byte(node);
  // Offsets are bytes into the parsed buffer, so `source` must be the very text the tree was built
  // from. An empty node or a range past its end gives an empty string.
  if (start >= end || end > source.size()) return {};
  const std::string_view bytes = source.substr(start, end - start);
  // The throw ends the whole tree walk, and extract_code_identifiers then falls back to the
  // patterns.
  if (!rt::text::is_valid_utf8(bytes)) {
    throw rt::UnicodeError("'utf-8' codec can't decode the text of a syntax node");
  }
  return std::string(bytes);
}

TSNode child_by_field(TSNode node, std::string_view field) {
  return ts_node_child_by_field_name(node, field.data(), static_cast<std::uint32_t>(field.size()));
}

// Calls `visit` on every child (named and unnamed) in source order until it
// answers true. A cursor walks the children in one pass.
template <class Visit>
void for_each_child(TSNode node, Visit&& visit) {
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  // Frees the cursor on every way out, including an exception from `visit`, which the name search
  // can raise at its depth limit.
  struct Guard {
    TSTreeCursor* cursor;
    ~Guard() { ts_tree_cursor_delete(cursor); }
  } guard{&cursor};
  if (!ts_tree_cursor_goto_first_child(&cursor)) return;
  do {
    if (visit(ts_tree_cursor_current_node(&cursor))) return;
  } while (ts_tree_cursor_goto_next_sibling(&cursor));
}

// Finds a node's name in three steps: its "name" field, then its "declarator" field, then its
// children. For the C function `int *f(void) {}` the search follows "declarator" from the
// definition to the pointer declarator, to the function declarator and to the identifier "f". An
// empty result means no name was found.
std::string extract_name_at(TSNode node, std::string_view source, int depth) {
  if (depth > MAX_NAME_DEPTH) throw rt::RuntimeError("maximum recursion depth exceeded in the name search");
  if (const TSNode name = child_by_field(node, "name"); !ts_node_is_null(name)) {
    std::string text = node_text_str(name, source);
    if (!text.empty()) return text;
  }
  if (const TSNode declarator = child_by_field(node, "declarator"); !ts_node_is_null(declarator)) {
    const std::string_view type = ts_node_type(declarator);
    if (type == "identifier" || type == "type_identifier") return node_text_str(declarator, source);
    std::string inner = extract_name_at(declarator, source, depth + 1);
    if (!inner.empty()) return inner;
  }
  std::string found;
  // The first name node or the first child of a listed type ends the scan, even when its text
  // comes out empty; later siblings are not tried.
  for_each_child(node, [&](TSNode child) {
    const std::string_view type = ts_node_type(child);
    if (type == "identifier" || type == "type_identifier" || type == "name") {
      found = node_text_str(child, source);
      return true;
    }
    if (name_recurse_types().contains(type)) {
      found = extract_name_at(child, source, depth + 1);
      return true;
    }
    return false;
  });
  return found;
}

// The parts and paths the import patterns find in `text`, at priority 1.
void import_identifiers_from_text(std::string_view text, Tagged& tagged, Phrases& phrases) {
  // The tree walk passes the text of one import node, the pattern route the whole code.
  if (text.empty()) return;
  for (const rt::re::Pattern& pattern : import_regexes()) {
    for (const rt::re::Match& match : pattern.finditer(text)) {
      const std::string path = match.group(1).value_or("");
      const std::vector<std::string> parts = split_runs(path, "./:");
      // Two parts mean that the path held a separator: "os.path" becomes a phrase and tags "os"
      // and "path", while plain "os" is only tagged. The length test below also drops the empty
      // part that a leading "./" leaves.
      if (parts.size() >= 2) phrases.push_back(path);
      for (const std::string& part : parts) {
        if (rt::text::cp_len(part) >= 2) tagged.emplace_back(1, part);
      }
    }
  }
}

// One node of the syntax-tree walk; answers whether the walk enters its children.
bool visit_node(TSNode node, std::string_view source, Tagged& tagged, Phrases& phrases) {
  // Tags carry priority 1 for imports, 2 for definitions, 3 for calls and decorators, 4 for
  // assignments and 5 for types. Apart from imports, a matched node is still entered, so in
  // `f(g())` both calls are tagged.
  const std::string_view type = ts_node_type(node);
  if (import_types().contains(type)) {
    // An import is read as text by the patterns and its subtree skipped, so the names in it are
    // not tagged again under another priority.
    import_identifiers_from_text(node_text_str(node, source), tagged, phrases);
    return false;
  }
  if (define_types().contains(type)) {
    std::string name = extract_name_at(node, source, 0);
    if (!name.empty()) tagged.emplace_back(2, std::move(name));
  }
  if (call_types().contains(type)) {
    // The callee sits in the field "constructor" for a new_expression and in "function" for the
    // others; where the node has no such field, its first child stands in.
    TSNode callee = child_by_field(node, type == "new_expression" ? "constructor" : "function");
    if (ts_node_is_null(callee) && ts_node_child_count(node) > 0) callee = ts_node_child(node, 0);
    const std::string callee_text = ts_node_is_null(callee) ? std::string() : node_text_str(callee, source);
    if (contains_dot(callee_text)) phrases.push_back(callee_text);
    // A callee "a.b.run" leaves one phrase and the three tags "a", "b" and "run". The split is at
    // white space, so a callee that spans lines is cut there too.
    for (std::string& piece : rt::text::split(rt::text::replace(callee_text, ".", " "))) tagged.emplace_back(3, std::move(piece));
  }
  if (assign_types().contains(type)) {
    std::string name = extract_name_at(node, source, 0);
    if (!name.empty()) tagged.emplace_back(4, std::move(name));
  }
  if (decorator_types().contains(type)) {
    // For `@app.route("/x")` the sign and everything from the parenthesis on are cut away, which
    // leaves the phrase "app.route" and the tags "app" and "route".
    std::string name = rt::text::lstrip(node_text_str(node, source), "@");
    if (const std::size_t paren = name.find('('); paren != std::string::npos) name.resize(paren);
    if (contains_dot(name)) phrases.push_back(name);
    for (std::string& part : rt::text::split(name, ".")) {
      if (!part.empty()) tagged.emplace_back(3, std::move(part));
    }
  }
  if (type_types().contains(type)) {
    // The type is tagged with its full text; identifier_atoms later cuts "List<String>" into
    // "List" and "String".
    std::string text = node_text_str(node, source);
    if (!text.empty()) tagged.emplace_back(5, std::move(text));
  }
  return true;
}

// Frees the cursor also when a visit throws. Copying is disabled because two owners would delete
// the same cursor.
struct CursorOwner {
  TSTreeCursor cursor;
  explicit CursorOwner(TSNode node) : cursor(ts_tree_cursor_new(node)) {}
  ~CursorOwner() { ts_tree_cursor_delete(&cursor); }
  CursorOwner(const CursorOwner&) = delete;
  CursorOwner& operator=(const CursorOwner&) = delete;
};

// Pre-order over the subtree of `root` with one cursor, so a deeply nested tree
// costs no stack. `visit` answers whether to enter a node's children.
template <class Visit>
void walk_preorder(TSNode root, Visit&& visit) {
  CursorOwner owner(root);
  TSTreeCursor* cursor = &owner.cursor;
  for (;;) {
    const bool enter = visit(ts_tree_cursor_current_node(cursor));
    // Goes down if the visit allows it and there is a child; otherwise the loop below moves to the
    // next sibling, climbing until an ancestor has one.
    if (enter && ts_tree_cursor_goto_first_child(cursor)) continue;
    while (!ts_tree_cursor_goto_next_sibling(cursor)) {
      // A cursor cannot climb above the node it was created on, so a failed step to the parent
      // means that the whole subtree is done.
      if (!ts_tree_cursor_goto_parent(cursor)) return;
    }
  }
}

struct TreeOwner {
  TSTree* tree;
  ~TreeOwner() { ts_tree_delete(tree); }
};

// Replaces an alias by its canonical name, which get_parser needs because it matches exactly. A
// name that is no alias passes through unchanged, and an empty one counts as no language.
std::optional<std::string> resolve_language(std::optional<std::string_view> language) {
  if (!language || language->empty()) return std::nullopt;
  for (const auto& [alias, canonical] : config::CODE_LANG_ALIASES()) {
    if (alias == *language) return std::string(canonical);
  }
  return std::string(*language);
}

}  // namespace

namespace detail {

std::string extract_name(TSNode node, std::string_view source) { return extract_name_at(node, source, 0); }

void extract_ast_identifiers(TSNode node, std::string_view source, Tagged& tagged, Phrases& phrases) {
  walk_preorder(node, [&](TSNode current) { return visit_node(current, source, tagged, phrases); });
}

// Runs on the same tree after the general walk and adds to its tags. Each non-empty identifier
// node gets priority 2, level with definitions, whatever its role in the statement.
void extract_sql_ast_identifiers(TSNode node, std::string_view source, Tagged& tagged) {
  walk_preorder(node, [&](TSNode current) {
    if (std::string_view(ts_node_type(current)) != "identifier") return true;
    std::string text = node_text_str(current, source);
    if (!text.empty()) tagged.emplace_back(2, std::move(text));
    return false;
  });
}

// Tags are appended pass by pattern pass, not in source order. rank_and_cap sorts the tags, so
// there the order settles only ties, but phrases are never sorted and keep it: imports first, then
// calls, then decorators.
void extract_regex_identifiers(std::string_view code_text, Tagged& tagged, Phrases& phrases) {
  import_identifiers_from_text(code_text, tagged, phrases);
  for (const rt::re::Match& match : call_regex().finditer(code_text)) {
    const std::string name = match.group(1).value_or("");
    if (contains_dot(name)) phrases.push_back(name);
    for (std::string& part : rt::text::split(name, ".")) tagged.emplace_back(3, std::move(part));
  }
  for (const rt::re::Match& match : assign_regex().finditer(code_text)) {
    tagged.emplace_back(4, match.group(1).value_or(""));
  }
  for (const rt::re::Match& match : decorator_regex().finditer(code_text)) {
    const std::string name = match.group(1).value_or("");
    if (contains_dot(name)) phrases.push_back(name);
    for (std::string& part : rt::text::split(name, ".")) tagged.emplace_back(3, std::move(part));
  }
  for (const rt::re::Match& match : string_literal_regex().finditer(code_text)) {
    // "src/my_file.py" gives "src", "my", "file" and "py" at priority 6, the lowest rank, and no
    // phrase.
    for (std::string& part : split_runs(match.group(1).value_or(""), "/._-")) {
      if (rt::text::cp_len(part) >= 2) tagged.emplace_back(6, std::move(part));
    }
  }
}

int identifier_complexity(std::string_view name) {
  // Ten points for each piece plus one for each character of the unmarked name. "parseJSONData" is
  // marked as "parse_JSON_Data", so it scores 3 * 10 + 13 = 43; "user_id" scores 27 and "total"
  // 15. Underscores already in the name count as boundaries as well.
  const std::string marked = mark_camel_boundaries(name, '_');
  const auto pieces = static_cast<int>(std::count(marked.begin(), marked.end(), '_')) + 1;
  return 10 * pieces + static_cast<int>(rt::text::cp_len(name));
}

std::vector<std::string> identifier_atoms(std::string_view raw) {
  // A keyword list read back from a cache is checked here, not trusted to be UTF-8.
  const std::string value = rt::text::strip(rt::text::is_valid_utf8(raw) ? std::string(raw) : rt::text::decode_utf8(raw));
  if (value.empty()) return {};
  // Only a value that is dashed from end to end stays whole: "data-id" is one atom, but "a-b c"
  // falls apart into "a", "b" and "c".
  if (identifier_with_dash_regex().fullmatch(value)) return {value};
  return identifier_atom_regex().findall(value);
}

std::string strip_markdown_fence_wrapper(std::string_view code_text) {
  const std::vector<std::string> lines = rt::text::splitlines(rt::text::strip(code_text));
  // A wrapper needs an opening line, at least one line of code and a closing line. When any check
  // here fails, the text is returned as it came in, not stripped.
  if (lines.size() < 3) return std::string(code_text);
  const std::optional<rt::re::Match> open = markdown_fence_line_regex().match(lines.front());
  const std::optional<rt::re::Match> close = markdown_fence_line_regex().match(lines.back());
  if (!open || !close) return std::string(code_text);
  // Group 1 holds at least three characters once the pattern has matched, so front() has a
  // character to read. Only the kind of fence is compared: four backticks may close three, but
  // tildes may not.
  if (open->group(1).value_or("").front() != close->group(1).value_or("").front()) return std::string(code_text);
  return rt::text::join("\n", std::vector<std::string>(lines.begin() + 1, lines.end() - 1));
}

std::vector<std::string> rank_and_cap(const Tagged& tagged, std::optional<std::string_view> language) {
  const code_keywords::WordSet noise = code_keywords::identifier_noise(language);

  struct Atom {
    int priority;
    int complexity;
    std::string text;
  };
  std::vector<Atom> atoms;
  for (const auto& [priority, text] : tagged) {
    // One tagged text can give several atoms. Each inherits the priority and gets a complexity of
    // its own.
    for (std::string& atom : identifier_atoms(text)) {
      const int complexity = identifier_complexity(atom);
      atoms.push_back({priority, complexity, std::move(atom)});
    }
  }
  // Priority goes first, then the more complex name. The sort is stable, so atoms equal in both
  // stay in the order they were tagged and the output is repeatable.
  std::stable_sort(atoms.begin(), atoms.end(), [](const Atom& a, const Atom& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.complexity > b.complexity;
  });

  std::unordered_set<std::string> taken;
  std::vector<std::string> identifiers;
  for (const Atom& atom : atoms) {
    if (rt::text::cp_len(atom.text) < 2) continue;
    std::string lowered = rt::text::lower(atom.text);
    // Duplicates are judged in lower case and the best-ranked spelling wins: "Config" from a
    // definition shuts out "config" from an assignment.
    if (noise.contains(lowered) || taken.contains(lowered)) continue;
    taken.insert(std::move(lowered));
    identifiers.push_back(atom.text);
  }

  std::vector<std::string> out(identifiers.begin(),
                               identifiers.begin() + static_cast<std::ptrdiff_t>(
                                                         std::min(identifiers.size(), CODE_HYDE_MAX_KW)));
  // Sub-words only fill what the compound identifiers leave free.
  if (out.size() >= CODE_HYDE_MAX_KW) return out;
  // Pieces follow all the compound names, in rank order. "getUserId" splits into "get", "User" and
  // "Id", of which only "User" has the four characters needed.
  for (const std::string& identifier : identifiers) {
    const std::vector<std::string> pieces =
        rt::text::split(rt::text::replace(mark_camel_boundaries(identifier, ' '), "_", " "));
    if (pieces.size() < 2) continue;
    for (const std::string& piece : pieces) {
      if (rt::text::cp_len(piece) < 4) continue;
      std::string lowered = rt::text::lower(piece);
      // `taken` is shared with the loop above, so a piece that already stands in the list as an
      // identifier is not added again.
      if (noise.contains(lowered) || taken.contains(lowered)) continue;
      taken.insert(std::move(lowered));
      out.push_back(piece);
      if (out.size() >= CODE_HYDE_MAX_KW) return out;
    }
  }
  return out;
}

}  // namespace detail

std::pair<std::vector<std::string>, std::vector<std::string>> extract_code_identifiers(
    std::string_view code_text, std::optional<std::string_view> language) {
  // Model text reaches here as UTF-8 that may be broken; the patterns and the
  // parser read it as the text it decodes to.
  const std::string decoded = rt::text::is_valid_utf8(code_text) ? std::string(code_text) : rt::text::decode_utf8(code_text);
  if (rt::text::strip(decoded).empty()) return {};
  const std::string code = detail::strip_markdown_fence_wrapper(decoded);
  const std::optional<std::string> resolved = resolve_language(language);

  const code_grammars::Parser parser = resolved ? code_grammars::get_parser(*resolved) : code_grammars::Parser{};
  Tagged tagged;
  Phrases phrases;
  bool walked = false;
  if (parser) {
    try {
      // tree-sitter takes a 32-bit length, and the cast below would cut a larger size short. The
      // throw is caught further down and leads to the patterns.
      if (code.size() > std::numeric_limits<std::uint32_t>::max()) throw rt::ValueError("code text too large to parse");
      // Nodes refer to the tree, so its owner must outlive both walks; it lives until the try
      // block ends.
      const TreeOwner tree{ts_parser_parse_string(parser.get(), nullptr, code.data(),
                                                  static_cast<std::uint32_t>(code.size()))};
      if (tree.tree == nullptr) throw rt::RuntimeError("tree-sitter returned no tree");
      const TSNode root = ts_tree_root_node(tree.tree);
      detail::extract_ast_identifiers(root, code, tagged, phrases);
      if (*resolved == "sql") detail::extract_sql_ast_identifiers(root, code, tagged);
      walked = true;
    } catch (const rt::KeyboardInterrupt&) {
      // Handlers are tried in order, so interrupt and exit requests are passed on here before the
      // general handler can turn them into a fallback.
      throw;
    } catch (const rt::SystemExit&) {
      throw;
    } catch (const std::exception&) {
      logger().debug("tree-sitter parse failed, falling back to regex");
    }
  }
  // Tags and phrases gathered before a failure are kept and the patterns add to them, so a name
  // may arrive by both routes; the later steps remove the duplicates.
  if (!walked || tagged.empty()) detail::extract_regex_identifiers(code, tagged, phrases);

  std::vector<std::string> unique_phrases;
  std::unordered_set<std::string> seen;
  for (std::string& phrase : phrases) {
    // The set stores a copy, so the phrase is still whole when it is moved out. Phrases are
    // compared exactly, case included, unlike identifiers.
    if (seen.insert(phrase).second) unique_phrases.push_back(std::move(phrase));
  }
  // Phrases can exist without tags: `import a.b` gives the phrase "a.b", while its one-letter
  // parts are dropped.
  if (tagged.empty()) return {{}, std::move(unique_phrases)};
  return {detail::rank_and_cap(tagged, resolved), std::move(unique_phrases)};
}

// Cleans an existing keyword list without ranking it: atoms keep the input order, and no sub-words
// are added.
std::vector<std::string> sanitize_code_identifier_keywords(const std::vector<std::string>& keywords,
                                                           std::optional<std::string_view> language) {
  const code_keywords::WordSet noise = code_keywords::identifier_noise(language);
  std::unordered_set<std::string> kept;
  std::vector<std::string> out;
  for (const std::string& keyword : keywords) {
    // A keyword holding a fence marker is dropped whole; its atoms are not salvaged.
    if (keyword.find("```") != std::string::npos || keyword.find("~~~") != std::string::npos) continue;
    for (std::string& atom : detail::identifier_atoms(keyword)) {
      if (rt::text::cp_len(atom) < 2) continue;
      std::string lowered = rt::text::lower(atom);
      if (noise.contains(lowered) || kept.contains(lowered)) continue;
      kept.insert(std::move(lowered));
      out.push_back(std::move(atom));
      // Checked after each addition, so the list stops exactly at the cap, even in the middle of a
      // keyword.
      if (out.size() >= CODE_HYDE_MAX_KW) return out;
    }
  }
  return out;
}

}  // namespace kavri::code_identifiers
