// Script splitting and token helpers shared by the in-process segmentation backends.
//
// Mixed text is cut into runs of space-delimited script ("ascii": ASCII, accented
// Latin, Greek, Cyrillic, with their ASCII spaces and punctuation) and runs of
// everything else ("cjk"), so that only the second kind reaches a Chinese
// segmenter and words such as "Müller" or "Привет" stay whole. The backends
// (rjieba_tokenizer and the LTP backend) tokenize "ascii" runs with
// english_tokens, filter segmenter output with is_searchable_token, key tokens with
// normalize_token and fall back to default_keyword_weight for unknown POS codes.
// Query keyword extraction and the query vocabulary stoplists key stopwords with
// normalize_stopword_term; query understanding and the MCP server route CJK text
// through is_cjk / contains_cjk, the system's one definition of a CJK character.
//
// Every test works on code points; every function is pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavri/rt/pull_range.h"

namespace kavri::tokenizer_utils {

// (token, tag): the tag is a POS code, a Universal POS tag or the "eng" sentinel.
using TagPair = std::pair<std::string, std::string>;

inline constexpr std::string_view SEGMENT_ASCII = "ascii";
inline constexpr std::string_view SEGMENT_CJK = "cjk";

// One maximal run of the input: kind is SEGMENT_ASCII or SEGMENT_CJK, segment a view
// into the text given to iter_script_segments (which must outlive it).
struct ScriptSegment {
  std::string_view kind;
  std::string_view segment;
  bool operator==(const ScriptSegment&) const = default;
};

// A lazy, single pass over the runs of one text. Runs are non-empty, consecutive
// runs differ in kind, and joined in order they reproduce the text byte for byte.
class ScriptSegments : public rt::PullRange<ScriptSegments, ScriptSegment> {
 public:
  explicit ScriptSegments(std::string_view text) : text_(text) {}

  // The next run, or nothing once the text is used up.
  std::optional<ScriptSegment> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

ScriptSegments iter_script_segments(std::string_view text);

// The canonical form of one English token: curly and full-width apostrophes become
// U+0027, a possessive "'s" or a plural possessive "'" is removed, and the "'s" of
// the closed-class contractions (it's, who's, let's, ...) stays. Case is kept.
std::string normalize_english_token(std::string_view token);

// The one key for stopword files and the tokens compared with them: NFKC, trimmed,
// normalize_english_token, then full case folding.
std::string normalize_stopword_term(std::string_view term);

// The English words of a text, in order, each through normalize_english_token;
// empty results are dropped. Every apostrophe in a token is U+0027.
std::vector<std::string> english_tokens(std::string_view text);

// True when every character is ASCII or of an alphabetic script (accented Latin,
// Greek, Cyrillic, combining diacritics); true for "". U+2019 and U+FF07 fail.
bool is_space_delimited_token(std::string_view token);

// U+3400-4DBF, U+4E00-9FFF and U+F900-FAFF, bounds included.
bool is_cjk(char32_t ch) noexcept;
// The one-character text form; callers pass one character (the first is tested),
// and the empty text gives false.
bool is_cjk(std::string_view ch) noexcept;
bool contains_cjk(std::string_view text) noexcept;

// True when at least one character is a letter, has a numeric type, or is CJK.
bool is_searchable_token(std::string_view token) noexcept;

// ASCII only, with at least one ASCII letter or digit ("don't" and "R&D" qualify).
bool is_ascii_word(std::string_view token) noexcept;

// An ASCII token lower-cased; any other token unchanged (CJK surface forms are
// never altered, nor the ASCII letters beside them).
std::string normalize_token(std::string_view token);

// The fallback keyword weight for a POS code a backend's own table lacks:
// "n*" 2.3, "v*" 1.3, "a*" 1.1, "x" on an all-CJK token 2.4, else 0.6.
double default_keyword_weight(std::string_view token, std::string_view pos);

// A backend's own POS tables: code -> keyword weight, and code -> Universal POS tag.
struct PosWeight {
  std::string_view code;
  double weight;
};
struct UniversalPos {
  std::string_view code;
  std::string_view tag;
};
// The weight of pos in the table, else default_keyword_weight.
double table_keyword_weight(std::span<const PosWeight> table, std::string_view token, std::string_view pos);
// The tag of pos in the table, else by its first letter: "n*" NOUN, "v*" VERB,
// "a*" ADJ, anything else X.
std::string table_universal_pos(std::span<const UniversalPos> table, std::string_view pos);
// The pairs with every tag but "eng" mapped through table_universal_pos.
std::vector<TagPair> universal_tags(std::vector<TagPair> pairs, std::span<const UniversalPos> table);

// The keyword candidates of one text, as both backends rank them: one entry per
// normalized token, kept in order of first sighting, with its search frequency and
// best POS bonus. top() scores each as 1.2 * frequency + bonus + 0.05 * min(length, 6)
// and keeps the best top_k surface forms (ties: higher frequency, then earlier).
class KeywordTally {
 public:
  struct Candidate {
    std::string original_token;
    std::size_t first_pos = 0;
    long search_freq = 0;
    double pos_bonus = 0.0;
  };
  // The candidate of token, made at position when first seen.
  Candidate& at(const std::string& token, std::size_t position);
  bool empty() const noexcept { return candidates_.empty(); }
  std::vector<std::string> top(int top_k) const;

 private:
  std::vector<Candidate> candidates_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace kavri::tokenizer_utils
