/*
 * Maps a language name to a grammar linked into the binary and hands out parsers bound to it. A
 * name's first lookup scans the table and checks the grammar's ABI version; the answer goes into a
 * process-wide memo that later calls read. The parser factory and the report of missing grammars
 * both go through that memo, so they agree on what is available.
 */
#include "kavri/rank/code_grammars.h"

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "kavri/rt/log.h"

extern "C" {
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_swift(void);
const TSLanguage* tree_sitter_kotlin(void);
const TSLanguage* tree_sitter_scala(void);
const TSLanguage* tree_sitter_php(void);
const TSLanguage* tree_sitter_lua(void);
const TSLanguage* tree_sitter_sql(void);
const TSLanguage* tree_sitter_dart(void);
const TSLanguage* tree_sitter_zig(void);
const TSLanguage* tree_sitter_elixir(void);
const TSLanguage* tree_sitter_objc(void);
}

namespace kavri::code_grammars {
namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.code_grammars");
  return log;
}

using EntryPoint = const TSLanguage* (*)();

// One table row: the name callers look up, the package named in the warning, and the function that
// returns the grammar. The first two can differ, as for "tsx", whose package is
// "tree_sitter_typescript".
struct Grammar {
  std::string_view language;
  std::string_view package;
  EntryPoint entry;
};

// The size must match the number of rows: a larger one would leave rows with a null entry
// function, which load() would call.
constexpr std::array<Grammar, 21> GRAMMARS{{
    {"python", "tree_sitter_python", &tree_sitter_python},
    {"javascript", "tree_sitter_javascript", &tree_sitter_javascript},
    {"typescript", "tree_sitter_typescript", &tree_sitter_typescript},
    {"tsx", "tree_sitter_typescript", &tree_sitter_tsx},
    {"go", "tree_sitter_go", &tree_sitter_go},
    {"rust", "tree_sitter_rust", &tree_sitter_rust},
    {"java", "tree_sitter_java", &tree_sitter_java},
    {"c", "tree_sitter_c", &tree_sitter_c},
    {"cpp", "tree_sitter_cpp", &tree_sitter_cpp},
    {"c_sharp", "tree_sitter_c_sharp", &tree_sitter_c_sharp},
    {"ruby", "tree_sitter_ruby", &tree_sitter_ruby},
    {"swift", "tree_sitter_swift", &tree_sitter_swift},
    {"kotlin", "tree_sitter_kotlin", &tree_sitter_kotlin},
    {"scala", "tree_sitter_scala", &tree_sitter_scala},
    {"php", "tree_sitter_php", &tree_sitter_php},
    {"lua", "tree_sitter_lua", &tree_sitter_lua},
    {"sql", "tree_sitter_sql", &tree_sitter_sql},
    {"dart", "tree_sitter_dart", &tree_sitter_dart},
    {"zig", "tree_sitter_zig", &tree_sitter_zig},
    {"elixir", "tree_sitter_elixir", &tree_sitter_elixir},
    {"objc", "tree_sitter_objc", &tree_sitter_objc},
}};

const TSLanguage* load(const Grammar& grammar) {
  const TSLanguage* handle = grammar.entry();
  // A null handle is given version 0, below the minimum, so one range test rejects both a null
  // grammar and one with an ABI this tree-sitter library cannot run.
  const std::uint32_t abi = handle == nullptr ? 0 : ts_language_abi_version(handle);
  if (abi < TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION || abi > TREE_SITTER_LANGUAGE_VERSION) {
    logger().warning("tree-sitter grammar for {} is unavailable ({}); reinstall kavri2", grammar.language,
                     grammar.package);
    return nullptr;
  }
  return handle;
}

// The per-process memo of loaded grammars, including the languages that have none.
const TSLanguage* language(std::string_view name) {
  static std::mutex mutex;
  static std::map<std::string, const TSLanguage*, std::less<>> cache;
  // Held through the load as well, so two threads asking for the same new name cannot both load it
  // and log the warning twice.
  const std::lock_guard lock(mutex);
  if (const auto it = cache.find(name); it != cache.end()) return it->second;
  const TSLanguage* loaded = nullptr;
  for (const Grammar& grammar : GRAMMARS) {
    if (grammar.language == name) {
      loaded = load(grammar);
      break;
    }
  }
  cache.emplace(std::string(name), loaded);
  return loaded;
}

}  // namespace

Parser get_parser(std::string_view name) {
  const TSLanguage* handle = language(name);
  if (handle == nullptr) return {};
  // load() has already checked the ABI range, the condition on which ts_parser_set_language
  // accepts a grammar.
  Parser parser(ts_parser_new());
  ts_parser_set_language(parser.get(), handle);
  return parser;
}

std::vector<std::string> missing_grammars() {
  std::vector<std::string> missing;
  for (const Grammar& grammar : GRAMMARS) {
    if (language(grammar.language) == nullptr) missing.emplace_back(grammar.language);
  }
  return missing;
}

}  // namespace kavri::code_grammars
