// The term analyzer of the lexical index: turns a file's searchable text into the
// posting terms of the store, and tells whether the CJK posting column can find a
// short CJK term at all.
//
// The system owns its text analysis: every term that reaches a posting table is
// made here from the match contract (rg_contract's fold, word_runs, cjk_runs), and
// SQLite only splits the stored term string on whitespace. The row writes store
// term_text in file_terms and the space-joined cjk_nomination_terms in file_cjk;
// the nomination front asks fts_keeps of every one- or two-character CJK keyword
// before it uses one as a necessary CJK posting term.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::bm25_index::analyzer {

// The tokenizer arguments of the CJK posting column; the store's file_cjk table is
// declared with the same text.
inline constexpr std::string_view CJK_TOKENIZER = "unicode61 remove_diacritics 0";

// The folded word runs of text, in order and with repeats, joined by single spaces.
std::string term_text(std::string_view text);

// The distinct CJK single characters and adjacent pairs of text, in first-seen
// order: per CJK run its singles, then its pairs; a pair never spans two runs.
std::vector<std::string> cjk_nomination_terms(std::string_view text);

// Whether the CJK column's tokenizer keeps anything of `term`. A few characters of
// the CJK class are separators to that tokenizer; a term made only of them would
// match no file and so must never be used as a necessary term. Asked of the linked
// SQLite itself in a private in-memory database; answers are memoized per process
// (at most 4096 terms, least recently used evicted). A database failure reaches
// the caller (SqliteError) and is not memoized.
bool fts_keeps(std::string_view term);

namespace detail {
// How many probes have opened a database so far (tests check the memo with it).
std::size_t fts_probe_count() noexcept;
// Forgets every memoized answer.
void clear_fts_memo() noexcept;
}  // namespace detail

}  // namespace kavri::bm25_index::analyzer
