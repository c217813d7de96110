// Telling an implicit search from a mistyped command on the `kavri` command line.
//
// A query may be typed without the `search` command (`kavri "deploy docker"`, or a
// query in Chinese), but a mistyped one-word command (`kavri update`) must fail with
// suggestions rather than quietly search for that word. The root parser asks
// is_implicit_search_query about the unknown positional, and the process entry hands
// its argument list through preprocess_argv before the parser sees it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavri::cli::routing {

// True when the text holds a code point of U+3400-4DBF, U+4E00-9FFF or U+F900-FAFF.
// Kana, Hangul, CJK punctuation and ideographs beyond the BMP do not count.
bool contains_cjk(std::string_view text) noexcept;

// True for a phrase (two or more words between runs of white space) or for a single
// word that holds a CJK ideograph, since such queries are written without blanks.
bool is_implicit_search_query(std::string_view text);

// The argument list the parser is to see; today the list unchanged. Any rewrite added
// here must stay lexical, one token at a time: binding options to their values is the
// parser's job, and options of one name take different numbers of values in
// different commands, so a rewrite that guessed would corrupt arguments.
std::vector<std::string> preprocess_argv(std::vector<std::string> argv);

}  // namespace kavri::cli::routing
