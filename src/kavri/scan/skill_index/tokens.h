// The two stored forms of the skill index and the functions that put query terms
// into the same forms.
//
//  * tokens: the ranked token stream of the card and body fields (lowercased words
//    of two or more characters, CJK one character per token, stopwords dropped).
//    It feeds BM25 rankings only; it says nothing about what ripgrep matches.
//  * file_columns: the columns w (folded word runs) and c (CJK characters, one per
//    token, runs kept apart by RUN_BREAK) of fts_file, on which an FTS5 match finds
//    exactly the manifests that the ripgrep match contract matches for a keyword.
//  * fts_term: one contract term (a keyword, a word run, a CJK character) in the
//    stored form of those columns.
//
// FTS5's unicode61 tokenizer must see each contract word run as exactly one token,
// but its Unicode tables are older than ours and it skips a combining mark that
// would start a token. So the characters it would not keep in place are asked of
// the linked SQLite itself (tokenizer_separators, probed once per process over all
// run characters by fts_splits) and replaced by FTS_OPAQUE in stored runs and query
// terms alike. ASCII text never needs the probe and never triggers it.
//
// Every function is pure given two values built once per process (the CJK patterns
// and the separator class) and may run on any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/rt/re.h"

namespace kavri::skill_index {

// Put in place of each separator inside a stored word run, in column c and in a
// query term; the tokenizer keeps this private-use character everywhere.
inline constexpr char32_t FTS_OPAQUE = 0xE000;
// The token between two CJK runs in column c.
inline constexpr char32_t RUN_BREAK = 0xE001;
// The tokenize argument of fts_file and of the probe table, as an SQL string
// literal: unicode61 with diacritics kept and the underscore a token character.
inline constexpr std::string_view FILE_TOKENIZER = "'unicode61 remove_diacritics 0 tokenchars ''_'''";
// Code points probed per pair of probe documents.
inline constexpr std::size_t SPLIT_PROBE_BATCH = 4096;

// Patterns over the match contract's CJK class.
struct Cjk {
  rt::re::Pattern cjk_char;  // exactly one CJK code point
  rt::re::Pattern or_run;    // one CJK code point, or a run of non-CJK code points
  rt::re::Pattern or_word;   // a run of two or more non-CJK code points, or one CJK code point
};

// The sorted ranges of separator code points (inclusive), with their class text.
struct SeparatorClass {
  std::vector<std::pair<char32_t, char32_t>> ranges;
  // "[" ranges "]", a range of one point as its character, others as first-last.
  std::string text;
  bool contains(char32_t cp) const noexcept;
};

// Built on the first call and shared for the rest of the process.
const Cjk& cjk();

// The ranked token stream of one field's text: tokens joined by single spaces.
std::string tokens(std::string_view text);

// The points (no surrogates) that the linked tokenizer, configured with
// FILE_TOKENIZER, does not keep in place inside or at the start of a token, in the
// order of points. Probes a private in-memory database; an SQLite failure passes
// out as SqliteError, misaligned probe tokens as rt::RuntimeError
// "unicode61 separator probe lost alignment".
std::vector<char32_t> tokenizer_separators(const std::vector<char32_t>& points);

// The separators among all non-ASCII run characters (ripgrep word characters and
// the CJK class), probed on the first call and kept for the process; a failed probe
// keeps nothing, so the next call probes again.
const SeparatorClass& fts_splits();

// Builds the class of separators given in ascending order.
SeparatorClass separator_class(const std::vector<char32_t>& separators);

// A contract term in stored form: ASCII unchanged (no probe), otherwise every
// separator replaced by FTS_OPAQUE.
std::string fts_term(std::string_view term);

// The fts_file columns (w, c) of a manifest text.
std::pair<std::string, std::string> file_columns(std::string_view text);

namespace detail {
// Probes run by tokenizer_separators so far (tests check the once-per-process build).
std::size_t separator_probe_count() noexcept;
}  // namespace detail

}  // namespace kavri::skill_index
