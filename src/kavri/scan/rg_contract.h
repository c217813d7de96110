// The keyword match contract: the one definition of what ripgrep matches for a
// keyword, in three forms built from the same rules.
//
//  * Dispatch: rg_fixed_literals and rg_presence_probe_args are the only ripgrep
//    input the search builds from a keyword (the fast candidate search runs them).
//  * Line predicate: line_matches(key, fold(line)) gives the verdict of `rg -i`
//    with the keyword's class pattern on the unfolded line: "\b" + keyword for an
//    ASCII word, the literal for anything else. The local search stages, bridge and
//    chain stages, memory recall and the skill index test lines with it.
//  * Index form: index_expression tells the lexical and skill indexes what they may
//    store and ask for a keyword. An index must nominate a superset of ripgrep's
//    matches, or results vanish silently, so it takes its rules from here.
//
// Rules: whitespace runs in a keyword become one space; an ASCII word keyword
// matches as a left word-boundary prefix, any other keyword as a substring; case is
// Unicode simple case folding (fold, one output character per input character);
// word characters are ripgrep's Unicode ones (Alphabetic, Mark, Decimal_Number,
// Connector_Punctuation, Join_Control), not a regex library's \w.
//
// Every function is pure, total and safe to call from any thread. Offsets count
// code points; starts are inclusive, ends exclusive.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace kavri::rg_contract {

// A character class over the CJK ranges U+3040-30FF, U+3400-4DBF, U+4E00-9FFF,
// U+AC00-D7AF, U+F900-FAFF and U+20000-2A6DF, brackets included, as UTF-8 text that
// other modules embed in patterns of their own.
extern const std::string CJK_CLASS;

// Exact: a line matches iff one of its folded word runs starts with value.
struct WordPrefix {
  std::string value;
  friend bool operator==(const WordPrefix&, const WordPrefix&) = default;
};

// Exact: a line matches iff value occurs inside one of its folded CJK runs.
struct CjkRun {
  std::string value;
  friend bool operator==(const CjkRun&, const CjkRun&) = default;
};

// Sound, not exact: every matching line holds each exact word as a whole word run,
// a word run starting with prefix_word, and each cjk text inside a CJK run; a
// verifier reads the line to decide.
struct Necessary {
  std::vector<std::string> exact_words;
  std::optional<std::string> prefix_word;
  std::vector<std::string> cjk;
  friend bool operator==(const Necessary&, const Necessary&) = default;
};

// No index term is necessary; reason is "empty" or "word suffix only".
struct Abstain {
  std::string reason;
  friend bool operator==(const Abstain&, const Abstain&) = default;
};

using IndexExpression = std::variant<WordPrefix, CjkRun, Necessary, Abstain>;

// The dispatched form: every whitespace run becomes one space, both ends trimmed.
std::string normalize_rg_keyword(std::string_view kw);

// True for one or more ASCII letters, digits and underscores, nothing else.
bool is_word_keyword(std::string_view keyword);

// The literals of the case-insensitive fixed-string scan ("-i -F -e literal"):
// the normalized keyword, or nothing for a blank one. Hits are then filtered with
// line_matches.
std::vector<std::string> rg_fixed_literals(std::string_view kw);

// Arguments of a one-hit presence probe (run with -i and --max-count 1) whose first
// hit already satisfies the contract: "-e", "\b<literal>" for an ASCII word, else
// "-F", "-e", literal. Nothing for a blank keyword.
std::vector<std::string> rg_presence_probe_args(std::string_view kw);

// One representative per `rg -i` folding class, one character per character:
// default full lowercase with U+0130 kept whole, then the fixups that map a lowered
// character onto its simple-folding representative (final sigma to sigma, long s to
// s, ...). fold(fold(t)) == fold(t).
std::string fold(std::string_view text);

// Unicode full case folding (statuses C and F, no Turkic mappings): if `rg -i -F`
// matches, the folded keyword is a substring of the folded line.
std::string superset_fold(std::string_view text);

// ripgrep's Unicode word character.
bool is_word_char(char32_t ch) noexcept;

// The maximal runs of word characters, left to right.
std::vector<std::string> word_runs(std::string_view text);

// fold(text) written into out, whose storage is reused from line to line.
void fold_into(std::string_view text, std::string& out);

// A lowered key in fold form; "i" + U+0307 is read as the lowered U+0130.
std::string fold_key(std::string_view key);

// The line verdict for a lowered key against fold(line).
bool line_matches(std::string_view key, std::string_view folded_line);

// A lowered key prepared once for the verdicts of many lines:
// LineKey(key).matches(folded_line) == line_matches(key, folded_line), without
// repeating the key's own tests (and its fold) for every line.
class LineKey {
 public:
  explicit LineKey(std::string_view key);
  bool matches(std::string_view folded_line) const;

 private:
  enum class Kind { never, substring, word_prefix };
  Kind kind_ = Kind::never;
  std::string needle_;  // the key, or fold_key(key) for a key outside ASCII
};

// The maximal runs of CJK_CLASS characters, left to right.
std::vector<std::string> cjk_runs(std::string_view text);

// True when text is non-empty and consists of CJK_CLASS characters only.
bool is_cjk_text(std::string_view text);

// What an index of folded word runs and CJK characters may store and ask for a
// dispatched keyword or its lowered key.
IndexExpression index_expression(std::string_view keyword);

namespace detail {
// One word run with its code-point offsets.
struct WordRunSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string run;
  friend bool operator==(const WordRunSpan&, const WordRunSpan&) = default;
};
std::vector<WordRunSpan> word_run_spans(std::string_view text);
bool is_non_ascii_word_char(char32_t ch) noexcept;
}  // namespace detail

}  // namespace kavri::rg_contract
