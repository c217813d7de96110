// Search vocabulary from model-written code: ranked identifiers and dotted-path phrases.
//
// The hypothetical-code channel has a model write code that would answer the query;
// extract_code_identifiers turns that code into ripgrep terms. It strips one outer
// Markdown fence, parses the code with a parser from code_grammars (after resolving
// the language through config::CODE_LANG_ALIASES) and walks the syntax tree, or,
// when there is no grammar, the parse fails or the walk finds nothing, runs a
// regular-expression pass over the text. Both collect tagged identifiers, pairs of
// (priority, text) where a smaller priority is a stronger construct (1 import parts,
// 2 definition names and SQL identifiers, 3 call and decorator parts, 4 assignment
// targets, 5 type texts, 6 path-like string parts), and phrases, whole qualified
// names such as "sqlalchemy.create_engine". The ranking then cuts each text into
// identifier atoms, drops code_keywords::identifier_noise of the language, orders
// by priority and complexity, de-duplicates without regard to case and adds the
// camel-case and snake-case sub-words of compound names, at most
// CODE_HYDE_MAX_KW keywords in all. Phrases go to the phrase bonus of chunk
// scoring; they are de-duplicated but never capped.
//
// sanitize_code_identifier_keywords is the boundary every keyword list crosses
// before it becomes ripgrep terms, freshly extracted or read back from the model
// result cache: fence labels, punctuation, numbers, noise and repeats go, the order
// stays. Nothing here is shared between calls but the grammar cache of
// code_grammars, so calls may run on several threads at once.
#pragma once

#include <tree_sitter/api.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavri::code_identifiers {

// The most keywords one extraction or one sanitized list holds.
inline constexpr std::size_t CODE_HYDE_MAX_KW = 25;

// One candidate: the priority of the construct that produced it and its raw text,
// which may hold several identifiers and punctuation of the source.
using TaggedIdentifier = std::pair<int, std::string>;
using Tagged = std::vector<TaggedIdentifier>;
using Phrases = std::vector<std::string>;

// (keywords, phrases): keywords ranked, de-duplicated and capped; phrases
// de-duplicated in first-seen order. Blank code gives two empty lists. A failed
// parse falls back to the text pass; only an error while creating the parser
// reaches the caller.
std::pair<std::vector<std::string>, std::vector<std::string>> extract_code_identifiers(
    std::string_view code_text, std::optional<std::string_view> language = std::nullopt);

// The atoms of an already ranked keyword list, in its order: a keyword holding a
// Markdown fence ("```" or "~~~") is dropped whole; atoms shorter than two
// characters, noise words of the language and case-insensitive repeats are
// skipped; at most CODE_HYDE_MAX_KW atoms.
std::vector<std::string> sanitize_code_identifier_keywords(const std::vector<std::string>& keywords,
                                                           std::optional<std::string_view> language = std::nullopt);

namespace detail {

// The ranking of extract_code_identifiers over collected candidates.
std::vector<std::string> rank_and_cap(const Tagged& tagged, std::optional<std::string_view> language = std::nullopt);
// 10 per camel-case or underscore piece (empty pieces count) plus the length.
int identifier_complexity(std::string_view name);
// The identifiers in a raw candidate text; a whole kebab-case name is one atom.
std::vector<std::string> identifier_atoms(std::string_view raw);
// The code between one outer pair of matching fence lines, or the text unchanged.
std::string strip_markdown_fence_wrapper(std::string_view code_text);

// The collectors. `source` is the UTF-8 text the tree was parsed from; each only
// appends to the lists it is given. A node text that is not valid UTF-8, or a
// name search nested too deep, throws.
void extract_ast_identifiers(TSNode node, std::string_view source, Tagged& tagged, Phrases& phrases);
void extract_sql_ast_identifiers(TSNode node, std::string_view source, Tagged& tagged);
void extract_regex_identifiers(std::string_view code_text, Tagged& tagged, Phrases& phrases);
// The name of a definition or declaration node; "" when none is found.
std::string extract_name(TSNode node, std::string_view source);

}  // namespace detail

}  // namespace kavri::code_identifiers
