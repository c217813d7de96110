// The FTS5 expressions that ask the skill index, built from text alone (nothing here
// opens the store).
//
// A raw query becomes three phrase groups for the ranked tables fts_card and
// fts_body (query_phrases): `pairs` (ASCII-class words, adjacent pairs of a CJK
// run), `chars` (ASCII-class words, single CJK characters) and `prefixes`, plus one
// fts_file expression that reaches every manifest holding a prefix of a query word
// or one of its CJK characters (file_reach). One dispatched keyword key becomes an
// fts_file expression with a flag telling whether its matches are exactly ripgrep's
// (file_expression), and a needle that the stored `w` column holds wherever the key
// occurs in the manifest (file_needle). unindexable_terms names the query words the
// index cannot reach everywhere ripgrep matches them; a query with any of them
// leaves the index out.
//
// The nomination and lexical statistics over an open index (built later, with skill
// search) join the phrases of one group with " OR " into one MATCH argument and bind
// every expression as a statement parameter. Every function is pure and may run on
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavri::skill_index {

// The phrase groups of one raw query; each list is free of duplicates and keeps the
// order of first occurrence. `chars` equals `pairs` unless the query has a CJK run
// of two or more characters; `pairs` is empty exactly when `chars` is.
struct QueryPhrases {
  std::vector<std::string> pairs;
  std::vector<std::string> chars;
  std::vector<std::string> prefixes;
  friend bool operator==(const QueryPhrases&, const QueryPhrases&) = default;
};

// One FTS5 phrase: the tokens joined by single spaces, every '"' doubled, quoted.
std::string phrase(const std::vector<std::string>& tokens);
std::string phrase(std::string_view token);

QueryPhrases query_phrases(std::string_view query);

// The fts_file MATCH text reaching every manifest with a prefix of a query word or
// one of its CJK characters; empty when the groups hold nothing.
std::string file_reach(const QueryPhrases& phrases);

// The fts_file MATCH text of one dispatched keyword key and whether it is exact
// (its matches are ripgrep's), or nothing when the index abstains for the key.
std::optional<std::pair<std::string, bool>> file_expression(std::string_view key);

// A text inside the stored `w` column wherever the key occurs in the manifest text.
std::string file_needle(std::string_view key);

// The query terms the index cannot reach everywhere ripgrep matches them, in
// order, repeats kept.
std::vector<std::string> unindexable_terms(std::string_view query);

}  // namespace kavri::skill_index
