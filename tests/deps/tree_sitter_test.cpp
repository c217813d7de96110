// Each grammar the code chunker uses has an ABI this tree-sitter core accepts and
// parses a small function into the node kind the chunker looks for.
#include <tree_sitter/api.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

extern "C" {
// The grammars are C code; without C linkage these declarations would ask the linker for mangled
// C++ names.
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_java();
const TSLanguage* tree_sitter_c();
const TSLanguage* tree_sitter_cpp();
}

namespace {

// The language is held as a function pointer and called inside the loop, where a failure is
// reported under the grammar's name.
struct Grammar {
  const char* name;
  const TSLanguage* (*language)();
  const char* source;
  const char* expected_node;
};

// Searches depth first, starting with the node itself. It descends through named children, so
// keywords and punctuation are skipped. Because type is a std::string, the comparison is by text
// and not by pointer.
bool contains_node(TSNode node, const std::string& type) {
  if (type == ts_node_type(node)) return true;
  const uint32_t n = ts_node_named_child_count(node);
  for (uint32_t i = 0; i < n; ++i) {
    if (contains_node(ts_node_named_child(node, i), type)) return true;
  }
  return false;
}

// ts_node_string returns allocated memory that the caller must free, so it is copied first.
std::string sexp(TSNode node) {
  char* s = ts_node_string(node);
  std::string out = s;
  free(s);
  return out;
}

}  // namespace

TEST(DepsTreeSitter, EveryGrammarLoadsAndParses) {
  const Grammar grammars[] = {
      {"python", tree_sitter_python, "def add(a, b):\n    return a + b\n", "function_definition"},
      {"javascript", tree_sitter_javascript, "function add(a, b) { return a + b; }\n", "function_declaration"},
      {"typescript", tree_sitter_typescript, "function add(a: number, b: number): number { return a + b; }\n",
       "function_declaration"},
      {"tsx", tree_sitter_tsx, "function App(): JSX.Element { return <div>hi</div>; }\n", "jsx_element"},
      {"go", tree_sitter_go, "package main\n\nfunc add(a int, b int) int { return a + b }\n",
       "function_declaration"},
      {"rust", tree_sitter_rust, "fn add(a: i32, b: i32) -> i32 { a + b }\n", "function_item"},
      {"java", tree_sitter_java, "class M { int add(int a, int b) { return a + b; } }\n", "method_declaration"},
      {"c", tree_sitter_c, "int add(int a, int b) { return a + b; }\n", "function_definition"},
      {"cpp", tree_sitter_cpp, "namespace m { template <class T> T add(T a, T b) { return a + b; } }\n",
       "function_definition"},
  };
  for (const auto& g : grammars) {
    SCOPED_TRACE(g.name);
    const TSLanguage* lang = g.language();
    ASSERT_NE(lang, nullptr);
    const uint32_t abi = ts_language_abi_version(lang);
    // The core refuses a language whose ABI lies outside this range, and ts_parser_set_language
    // would then return false.
    EXPECT_GE(abi, static_cast<uint32_t>(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION));
    EXPECT_LE(abi, static_cast<uint32_t>(TREE_SITTER_LANGUAGE_VERSION));

    TSParser* parser = ts_parser_new();
    ASSERT_TRUE(ts_parser_set_language(parser, lang));
    const std::string src = g.source;
    // The null argument means there is no earlier tree to reuse, so the whole source is parsed.
    TSTree* tree = ts_parser_parse_string(parser, nullptr, src.data(), static_cast<uint32_t>(src.size()));
    ASSERT_NE(tree, nullptr);
    const TSNode root = ts_tree_root_node(tree);
    // Tree-sitter returns a tree even for source it cannot parse and marks the bad parts as
    // errors, so a non-null tree proves little.
    EXPECT_FALSE(ts_node_has_error(root)) << sexp(root);
    EXPECT_TRUE(contains_node(root, g.expected_node)) << g.expected_node;
    // Nodes point into their tree, so root must not be used after this.
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
}
