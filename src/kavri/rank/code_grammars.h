// Which tree-sitter grammar parses which code language, and fresh parsers for it.
//
// Code-aware stages ask get_parser() for a language name (the lowercase values of
// config::CODE_LANG_MAP, plus "objc"): the snippet windows parse a file once to
// find enclosing definitions, and code-identifier extraction parses model-written
// code. Each grammar is loaded at most once per process and the answer, a grammar
// or none, is remembered; a parser is never shared, because one parser must not
// parse from two threads at once. A language without a grammar in this binary
// answers none, and the caller falls back to a strategy without a syntax tree.
// The health check and set-up list unloadable grammars with missing_grammars().
#pragma once

#include <tree_sitter/api.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::code_grammars {

struct ParserDeleter {
  void operator()(TSParser* parser) const noexcept { ts_parser_delete(parser); }
};
// A tree-sitter parser owned by its caller, already bound to its language.
using Parser = std::unique_ptr<TSParser, ParserDeleter>;

// A fresh parser for the language, or an empty pointer when the language has no
// grammar row or its grammar cannot be loaded. The lookup is exact: no case
// folding, no aliases, no extensions.
Parser get_parser(std::string_view language);

// The languages of the grammar table, in table order, whose grammar cannot be
// loaded; empty when every grammar loads.
std::vector<std::string> missing_grammars();

}  // namespace kavri::code_grammars
