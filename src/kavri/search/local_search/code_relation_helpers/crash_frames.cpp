// Crash-frame callee files: from a Python traceback quoted in the query to the
// repository files that define what the crashing function calls.
//
// The frame file is parsed with the tree-sitter Python grammar. The walks below
// visit the syntax tree in the shape of Python's own module tree, so that calls are
// met level by level in the order Python's tree gives them:
//   - statement blocks, else, finally and with clauses, "as" bindings, argument
//     lists, decorators, annotations, parameter defaults, dictionary entries,
//     parentheses and the parts of an implicitly concatenated string add no level
//     of their own, and a case's guard is its expression;
//   - bare comma-separated expressions, in a statement or a subscript, form a tuple;
//   - each elif nests in the branch before it;
//   - a chain of one boolean operator is one node, and an assignment is one node
//     however many targets it chains;
//   - a conditional expression holds its test first, and a dictionary display its
//     keys before its values;
//   - a decorated definition stands where it is written, its decorators walked
//     after its body;
//   - a callee in parentheses is the callee itself.
// A text with a syntax error, or in forms only Python 2 reads, is rejected.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>

#include "kavri/rank/code_grammars.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_relation_helpers {

namespace fs = std::filesystem;

namespace {

const rt::re::Pattern& crash_frame_re() {
  static const rt::re::Pattern pattern =
      rt::re::compile(R"re(File "([^"\n]+)", line \d+, in ([A-Za-z_][A-Za-z0-9_]*))re");
  return pattern;
}

struct Tree {
  std::string text;
  code_grammars::Parser parser;
  TSTree* tree = nullptr;
  ~Tree() {
    if (tree) ts_tree_delete(tree);
  }
  TSNode root() const { return ts_tree_root_node(tree); }
  std::string text_of(TSNode node) const {
    return text.substr(ts_node_start_byte(node), ts_node_end_byte(node) - ts_node_start_byte(node));
  }
};

// Whether the tree holds a form that only Python 2 reads (print and exec
// statements, the <> operator), which the grammar accepts for old code.
bool holds_python2_form(TSNode root) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  bool found = false;
  for (bool more = true; more && !found;) {
    const std::string_view type = ts_node_type(ts_tree_cursor_current_node(&cursor));
    found = type == "print_statement" || type == "exec_statement" || type == "<>";
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        more = false;
        break;
      }
    }
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

// The parsed module, or none when there is no grammar or the text does not parse
// as Python 3.
std::unique_ptr<Tree> parse_python(std::string text) {
  auto parsed = std::make_unique<Tree>();
  parsed->text = std::move(text);
  parsed->parser = code_grammars::get_parser("python");
  if (!parsed->parser) return nullptr;
  parsed->tree = ts_parser_parse_string(parsed->parser.get(), nullptr, parsed->text.data(),
                                        static_cast<std::uint32_t>(parsed->text.size()));
  if (!parsed->tree || ts_node_has_error(parsed->root()) || holds_python2_form(parsed->root())) return nullptr;
  return parsed;
}

std::string_view type_of(TSNode node) { return ts_node_type(node); }

bool transparent(TSNode node) {
  const std::string_view type = type_of(node);
  // Python's tree keeps no node for these: a clause's statements, a dictionary
  // entry's key and value, an annotation and a parameter's default stand one
  // level up.
  if (type == "block" || type == "argument_list" || type == "decorator" || type == "parenthesized_expression" ||
      type == "else_clause" || type == "finally_clause" || type == "with_clause" || type == "as_pattern" ||
      type == "pair" || type == "concatenated_string" ||
      type == "type" || type == "default_parameter" || type == "typed_default_parameter") {
    return true;
  }
  if (type == "expression_statement" && ts_node_named_child_count(node) == 1) {
    const std::string_view inner = type_of(ts_node_named_child(node, 0));
    return inner == "assignment" || inner == "augmented_assignment";
  }
  return false;
}

// A node of the walk. Python's tree holds a tuple where the grammar lists bare
// comma-separated expressions in a statement or a subscript: the node stands for
// itself first, then, one level down, for the tuple that holds the expressions.
struct WalkNode {
  TSNode node;
  bool tuple = false;
};
using Children = std::vector<WalkNode>;

void append_children(TSNode node, Children& out);

// A child as the module tree has it: wrappers dissolved, comments dropped.
void append_as_child(TSNode child, Children& out) {
  const std::string_view type = type_of(child);
  if (type == "comment") return;
  if (type == "decorated_definition") {
    const TSNode definition = ts_node_child_by_field_name(child, "definition", 10);
    if (!ts_node_is_null(definition)) out.push_back({definition});
    return;
  }
  if (transparent(child)) {
    append_children(child, out);
    return;
  }
  out.push_back({child});
}

// The clause after an elif, skipping comments between clauses.
TSNode next_clause(TSNode clause) {
  TSNode next = ts_node_next_named_sibling(clause);
  while (!ts_node_is_null(next) && type_of(next) == "comment") next = ts_node_next_named_sibling(next);
  return next;
}

std::string_view bool_operator_of(TSNode node) { return type_of(ts_node_child_by_field_name(node, "operator", 8)); }

// The operands of a chain of one boolean operator, which Python's tree keeps as one
// node: "a and b and c" has three operands, not a nested pair.
void append_bool_operands(TSNode node, std::string_view op, Children& out) {
  const TSNode left = ts_node_child_by_field_name(node, "left", 4);
  if (!ts_node_is_null(left)) {
    if (type_of(left) == "boolean_operator" && bool_operator_of(left) == op) {
      append_bool_operands(left, op, out);
    } else {
      append_as_child(left, out);
    }
  }
  const TSNode right = ts_node_child_by_field_name(node, "right", 5);
  if (!ts_node_is_null(right)) append_as_child(right, out);
}

bool holds_comma(TSNode node) {
  for (std::uint32_t i = 0; i < ts_node_child_count(node); ++i) {
    if (type_of(ts_node_child(node, i)) == ",") return true;
  }
  return false;
}

// The members of the tuple that a statement or a subscript holds: its expressions,
// a subscript's value excepted.
void append_tuple_members(TSNode node, Children& out) {
  for (std::uint32_t i = 0; i < ts_node_child_count(node); ++i) {
    const TSNode child = ts_node_child(node, i);
    const char* field = ts_node_field_name_for_child(node, i);
    if (!ts_node_is_named(child) || (field && std::string_view(field) == "value")) continue;
    append_as_child(child, out);
  }
}

void append_children(TSNode node, Children& out) {
  const std::string_view type = type_of(node);
  // "a(), b()" as a statement, and "x[a, b]", hold a tuple of their expressions.
  if (type == "expression_statement" && holds_comma(node)) {
    out.push_back({node, true});
    return;
  }
  if (type == "subscript" && holds_comma(node)) {
    const TSNode value = ts_node_child_by_field_name(node, "value", 5);
    if (!ts_node_is_null(value)) append_as_child(value, out);
    out.push_back({node, true});
    return;
  }
  // A case's guard is its expression.
  if (type == "case_clause") {
    for (std::uint32_t i = 0; i < ts_node_named_child_count(node); ++i) {
      const TSNode child = ts_node_named_child(node, i);
      if (type_of(child) == "if_clause") {
        append_children(child, out);
      } else {
        append_as_child(child, out);
      }
    }
    return;
  }
  // "a = b = value" is one assignment with two targets.
  if (type == "assignment") {
    const TSNode right = ts_node_child_by_field_name(node, "right", 5);
    if (!ts_node_is_null(right) && type_of(right) == "assignment" &&
        ts_node_is_null(ts_node_child_by_field_name(node, "type", 4))) {
      const TSNode left = ts_node_child_by_field_name(node, "left", 4);
      if (!ts_node_is_null(left)) append_as_child(left, out);
      append_children(right, out);
      return;
    }
  }
  if (type == "boolean_operator") {
    append_bool_operands(node, bool_operator_of(node), out);
    return;
  }
  // "a if test else b": Python's tree holds the test first.
  if (type == "conditional_expression") {
    std::vector<TSNode> parts;
    for (std::uint32_t i = 0; i < ts_node_named_child_count(node); ++i) {
      const TSNode child = ts_node_named_child(node, i);
      if (!ts_node_is_extra(child)) parts.push_back(child);
    }
    if (parts.size() == 3) {
      for (std::size_t i : {1u, 0u, 2u}) append_as_child(parts[i], out);
      return;
    }
  }
  // A dictionary display holds all its keys, then all its values; an unpacked
  // mapping is a value without a key.
  if (type == "dictionary") {
    Children keys;
    Children values;
    for (std::uint32_t i = 0; i < ts_node_named_child_count(node); ++i) {
      const TSNode child = ts_node_named_child(node, i);
      if (type_of(child) == "pair") {
        const TSNode key = ts_node_child_by_field_name(child, "key", 3);
        const TSNode value = ts_node_child_by_field_name(child, "value", 5);
        if (!ts_node_is_null(key)) append_as_child(key, keys);
        if (!ts_node_is_null(value)) append_as_child(value, values);
      } else if (type_of(child) == "dictionary_splat") {
        append_children(child, values);
      } else {
        append_as_child(child, values);
      }
    }
    out.insert(out.end(), keys.begin(), keys.end());
    out.insert(out.end(), values.begin(), values.end());
    return;
  }
  // An elif is an if nested in the else branch of the one before it, so each elif
  // stands one level below the previous one, and the final else's statements one
  // level below the last elif.
  if (type == "if_statement" || type == "elif_clause") {
    for (const char* field : {"condition", "consequence"}) {
      const TSNode child = ts_node_child_by_field_name(node, field, static_cast<std::uint32_t>(std::strlen(field)));
      if (!ts_node_is_null(child)) append_as_child(child, out);
    }
    const TSNode clause =
        type == "if_statement" ? ts_node_child_by_field_name(node, "alternative", 11) : next_clause(node);
    if (!ts_node_is_null(clause)) {
      const std::string_view clause_type = type_of(clause);
      if (clause_type == "elif_clause") out.push_back({clause});
      if (clause_type == "else_clause") append_as_child(clause, out);
    }
    return;
  }
  if (type == "function_definition" || type == "class_definition") {
    const bool function = type == "function_definition";
    const TSNode head = ts_node_child_by_field_name(node, function ? "parameters" : "superclasses",
                                                    function ? 10 : 12);
    if (!ts_node_is_null(head)) append_as_child(head, out);
    const TSNode body = ts_node_child_by_field_name(node, "body", 4);
    if (!ts_node_is_null(body)) append_as_child(body, out);
    const TSNode parent = ts_node_parent(node);
    if (!ts_node_is_null(parent) && type_of(parent) == "decorated_definition") {
      for (std::uint32_t i = 0; i < ts_node_named_child_count(parent); ++i) {
        const TSNode decorator = ts_node_named_child(parent, i);
        if (type_of(decorator) == "decorator") append_as_child(decorator, out);
      }
    }
    if (function) {
      const TSNode returns = ts_node_child_by_field_name(node, "return_type", 11);
      if (!ts_node_is_null(returns)) append_as_child(returns, out);
    }
    return;
  }
  for (std::uint32_t i = 0; i < ts_node_named_child_count(node); ++i) append_as_child(ts_node_named_child(node, i), out);
}

// Every node of the subtree, breadth-first.
template <class Visit>
void walk_breadth_first(TSNode start, Visit&& visit) {
  std::deque<WalkNode> queue{{start}};
  while (!queue.empty()) {
    const WalkNode item = queue.front();
    queue.pop_front();
    visit(item.node);
    Children children;
    if (item.tuple) {
      append_tuple_members(item.node, children);
    } else {
      append_children(item.node, children);
    }
    queue.insert(queue.end(), children.begin(), children.end());
  }
}

using CallTarget = std::pair<std::string, std::optional<std::string>>;

// The expression inside any parentheses, which Python's tree does not keep.
TSNode without_parentheses(TSNode node) {
  while (!ts_node_is_null(node) && type_of(node) == "parenthesized_expression" && ts_node_named_child_count(node) == 1) {
    node = ts_node_named_child(node, 0);
  }
  return node;
}

std::optional<CallTarget> call_target(const Tree& tree, TSNode call) {
  const TSNode callee = without_parentheses(ts_node_child_by_field_name(call, "function", 8));
  if (ts_node_is_null(callee)) return std::nullopt;
  if (type_of(callee) == "identifier") return CallTarget{tree.text_of(callee), std::nullopt};
  if (type_of(callee) == "attribute") {
    const TSNode object = without_parentheses(ts_node_child_by_field_name(callee, "object", 6));
    const TSNode attribute = ts_node_child_by_field_name(callee, "attribute", 9);
    if (!ts_node_is_null(object) && !ts_node_is_null(attribute) && type_of(object) == "identifier") {
      return CallTarget{tree.text_of(object), tree.text_of(attribute)};
    }
  }
  return std::nullopt;
}

std::vector<CallTarget> called_names(const Tree& tree, const std::string& func_name) {
  std::map<std::string, TSNode> definitions;
  walk_breadth_first(tree.root(), [&](TSNode node) {
    if (type_of(node) != "function_definition") return;
    const TSNode name = ts_node_child_by_field_name(node, "name", 4);
    if (!ts_node_is_null(name)) definitions.insert_or_assign(tree.text_of(name), node);
  });
  const auto crash_site = definitions.find(func_name);
  if (crash_site == definitions.end()) return {};

  std::vector<CallTarget> called;
  std::set<CallTarget> seen_calls;
  std::set<std::string> visited;
  std::deque<std::pair<std::string, TSNode>> queue{{func_name, crash_site->second}};
  while (!queue.empty() && visited.size() <= CODE_CRASH_FRAME_MAX_LOCAL_VISITS) {
    auto [name, definition] = queue.front();
    queue.pop_front();
    if (!visited.insert(name).second) continue;
    walk_breadth_first(definition, [&](TSNode node) {
      if (type_of(node) != "call") return;
      std::optional<CallTarget> target = call_target(tree, node);
      if (!target || !seen_calls.insert(*target).second) return;
      called.push_back(*target);
      if (!target->second) {
        if (auto helper = definitions.find(target->first); helper != definitions.end()) {
          queue.emplace_back(helper->first, helper->second);
        }
      }
    });
  }
  return called;
}

std::string without_blanks(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; }),
             text.end());
  return text;
}

// Local name -> (module reference, imported name) of the top-level imports.
std::map<std::string, std::pair<std::string, std::optional<std::string>>> import_map(const Tree& tree) {
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> imports;
  const TSNode root = tree.root();
  for (std::uint32_t i = 0; i < ts_node_named_child_count(root); ++i) {
    const TSNode statement = ts_node_named_child(root, i);
    const std::string_view type = type_of(statement);
    if (type == "import_statement") {
      for (std::uint32_t c = 0; c < ts_node_child_count(statement); ++c) {
        const char* field = ts_node_field_name_for_child(statement, c);
        if (!field || std::string_view(field) != "name") continue;
        const TSNode name = ts_node_child(statement, c);
        if (type_of(name) == "aliased_import") {
          const TSNode dotted = ts_node_child_by_field_name(name, "name", 4);
          const TSNode alias = ts_node_child_by_field_name(name, "alias", 5);
          if (ts_node_is_null(dotted) || ts_node_is_null(alias)) continue;
          imports.insert_or_assign(tree.text_of(alias), std::make_pair(without_blanks(tree.text_of(dotted)), std::nullopt));
        } else {
          const std::string dotted = without_blanks(tree.text_of(name));
          imports.insert_or_assign(dotted.substr(0, dotted.find('.')), std::make_pair(dotted, std::nullopt));
        }
      }
    } else if (type == "import_from_statement" || type == "future_import_statement") {
      std::string module = "__future__";
      if (type == "import_from_statement") {
        const TSNode module_node = ts_node_child_by_field_name(statement, "module_name", 11);
        if (ts_node_is_null(module_node)) continue;
        module = without_blanks(tree.text_of(module_node));
      }
      if (module.empty()) continue;
      for (std::uint32_t c = 0; c < ts_node_child_count(statement); ++c) {
        const char* field = ts_node_field_name_for_child(statement, c);
        if (!field || std::string_view(field) != "name") continue;
        const TSNode name = ts_node_child(statement, c);
        if (type_of(name) == "aliased_import") {
          const TSNode dotted = ts_node_child_by_field_name(name, "name", 4);
          const TSNode alias = ts_node_child_by_field_name(name, "alias", 5);
          if (ts_node_is_null(dotted) || ts_node_is_null(alias)) continue;
          imports.insert_or_assign(tree.text_of(alias), std::make_pair(module, without_blanks(tree.text_of(dotted))));
        } else {
          const std::string imported = without_blanks(tree.text_of(name));
          imports.insert_or_assign(imported, std::make_pair(module, imported));
        }
      }
    }
  }
  return imports;
}

std::string file_key(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  if (error) resolved = path.lexically_normal();
  return resolved.generic_string();
}

std::string join_ref(const std::string& ref, const std::string& name) {
  return !ref.empty() && ref.back() == '.' ? ref + name : ref + "." + name;
}

}  // namespace

std::optional<std::pair<fs::path, std::string>> code_crash_frame_project_frame(std::string_view query,
                                                                               const fs::path& query_root) {
  std::optional<std::pair<fs::path, std::string>> frame;
  for (const rt::re::Match& match : crash_frame_re().finditer(query)) {
    std::string raw = *match.group(1);
    std::replace(raw.begin(), raw.end(), '\\', '/');
    std::vector<std::string> parts;
    for (const std::string& part : rt::text::split(raw, "/")) {
      if (!part.empty() && part != ".") parts.push_back(part);
    }
    for (std::size_t start = 0; start + 1 < parts.size(); ++start) {
      const std::vector<std::string> suffix(parts.begin() + static_cast<std::ptrdiff_t>(start), parts.end());
      const bool dependency = std::any_of(suffix.begin(), suffix.end(), [](const std::string& part) {
        return code_paths::CODE_DEPENDENCY_DIR_PARTS().count(rt::text::lower(part)) != 0;
      });
      if (dependency) continue;
      const std::optional<fs::path> resolved = code_paths::exact_descendant(query_root, suffix);
      std::error_code error;
      if (resolved && fs::is_regular_file(*resolved, error)) {
        frame = std::make_pair(*resolved, *match.group(2));
        break;
      }
    }
  }
  return frame;
}

bool code_crash_frame_defines(std::string_view text, std::string_view callee) {
  const rt::re::Pattern pattern = rt::re::compile("(?m)^\\s*(?:def|class)\\s+" + rt::re::escape(callee) + "\\b");
  return pattern.search(text).has_value();
}

std::vector<std::pair<fs::path, std::optional<fs::path>>> code_crash_frame_callee_pairs(
    std::string_view query, const fs::path& query_root, const std::optional<std::string>& file_type) {
  const auto frame = code_crash_frame_project_frame(query, query_root);
  if (!frame) return {};
  std::optional<std::string> text = read_code_relation_text(frame->first);
  if (!text) return {};
  const std::unique_ptr<Tree> tree = parse_python(std::move(*text));
  if (!tree) return {};
  const std::vector<CallTarget> targets = called_names(*tree, frame->second);
  if (targets.empty()) return {};
  const auto imports = import_map(*tree);

  std::vector<fs::path> resolved;
  std::set<std::string> seen{file_key(frame->first)};
  std::map<std::string, fs::path> surface_by_key;
  auto add = [&](const fs::path& path) {
    const std::string key = file_key(path);
    if (seen.count(key) != 0 || resolved.size() >= CODE_CRASH_FRAME_MAX_FILES) return;
    seen.insert(key);
    resolved.push_back(path);
  };

  for (const auto& [root_name, attr] : targets) {
    if (resolved.size() >= CODE_CRASH_FRAME_MAX_FILES) break;
    const auto entry = imports.find(root_name);
    if (entry == imports.end()) continue;
    const auto& [module_ref, imported_name] = entry->second;
    const std::optional<std::string> callee = attr ? attr : imported_name;
    if (!callee) continue;
    const std::string base_ref = imported_name && attr ? join_ref(module_ref, *imported_name) : module_ref;
    for (const std::string& ref : {join_ref(base_ref, *callee), base_ref}) {
      for (const fs::path& path : code_relation_existing_paths(frame->first, query_root, ref, file_type)) {
        const std::optional<std::string> path_text = read_code_relation_text(path);
        if (!path_text) continue;
        if (code_crash_frame_defines(*path_text, *callee)) {
          add(path);
          continue;
        }
        if (!is_code_relation_surface_file(path)) continue;
        std::vector<std::string> refs = code_relation_refs(*path_text);
        if (refs.size() > CODE_CRASH_FRAME_MAX_SURFACE_REFS) refs.resize(CODE_CRASH_FRAME_MAX_SURFACE_REFS);
        for (const std::string& surface_ref : refs) {
          for (const fs::path& target : code_relation_existing_paths(path, query_root, surface_ref, file_type)) {
            const std::optional<std::string> target_text = read_code_relation_text(target);
            if (!target_text || !code_crash_frame_defines(*target_text, *callee)) continue;
            add(target);
            if (!is_code_relation_surface_file(target)) surface_by_key.emplace(file_key(target), path);
            add(path);
          }
        }
      }
    }
  }

  std::vector<std::pair<fs::path, std::optional<fs::path>>> pairs;
  for (const fs::path& path : resolved) {
    const auto surface = surface_by_key.find(file_key(path));
    pairs.emplace_back(path, surface == surface_by_key.end() ? std::nullopt : std::optional<fs::path>(surface->second));
  }
  return pairs;
}

std::vector<fs::path> code_crash_frame_callee_files(std::string_view query, const fs::path& query_root,
                                                    const std::optional<std::string>& file_type) {
  std::vector<fs::path> files;
  for (auto& [path, surface] : code_crash_frame_callee_pairs(query, query_root, file_type)) files.push_back(path);
  return files;
}

}  // namespace kavri::local_search::code_relation_helpers
