// Unicode text as the rest of kavri sees it: UTF-8 std::string with Python str
// semantics.
//
// Every module that measures, cuts, splits, compares or cases text calls here:
// file readers decode bytes through decode_utf8, snippet and cap logic counts
// code points with cp_len/cp_slice/cp_prefix, match offsets from ripgrep (bytes)
// become character offsets through byte_to_cp, argument routing asks
// is_cjk_ideograph, and query handling uses the predicates, strip/split and the
// case and normalisation forms. Many callers were written against Python's str,
// so each function behaves as the CPython 3.11 method of the same name does.
//
// Characters are Unicode code points, never bytes or UTF-16 units. Inputs are
// expected to be valid UTF-8 (what decode_utf8 returns). Text that is not is still
// handled safely and consistently: each maximal ill-formed subpart counts as one
// character, U+FFFD, exactly as decode_utf8 would turn it into one. Functions that
// cut text (slices, strip, split, partition) return byte ranges of their input, so
// they never alter bytes they do not remove; functions that compute new text
// (case mapping, normalisation) first decode ill-formed input to U+FFFD.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::rt::text {

inline constexpr char32_t REPLACEMENT_CHARACTER = U'\uFFFD';

// ---- Decoding and encoding -------------------------------------------------

// True when bytes is well-formed UTF-8 (no overlongs, surrogates or values above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// bytes as UTF-8 text, each maximal ill-formed subpart replaced by one U+FFFD
// (the policy of Python's bytes.decode("utf-8", "replace") and of WHATWG).
// Valid input comes back unchanged.
std::string decode_utf8(std::string_view bytes);

// Decodes the character that starts at byte pos and moves pos past it. An
// ill-formed subpart yields U+FFFD and pos moves past the whole subpart.
// Requires pos < s.size().
char32_t next_cp(std::string_view s, std::size_t& pos) noexcept;

// Appends the UTF-8 form of cp. Surrogates and values above U+10FFFF cannot be
// encoded and are appended as U+FFFD.
// One step of decoding at s[pos]: the code point and its length, or, for an
// ill-formed sequence, valid=false with the length of its maximal ill-formed
// subpart (at least 1), so callers can replace or escape it as one unit.
struct Utf8Step {
  char32_t cp = 0;
  std::size_t len = 1;
  bool valid = false;
};
Utf8Step decode_step(std::string_view s, std::size_t pos) noexcept;

// The message Python's strict UTF-8 decoder gives for the first ill-formed sequence
// ("'utf-8' codec can't decode byte 0x.. in position N: <reason>"); none for valid
// input.
std::optional<std::string> strict_utf8_error(std::string_view bytes);

void append_utf8(std::string& out, char32_t cp);

std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);

// ---- Code-point measures and cuts -----------------------------------------

std::size_t cp_len(std::string_view s) noexcept;

// s[start:stop] in Python's terms: negative indexes count from the end, both ends
// are clamped, an absent stop means the end, and stop <= start gives "".
std::string cp_slice(std::string_view s, std::ptrdiff_t start,
                     std::optional<std::ptrdiff_t> stop = std::nullopt);

// The first n characters (all of s when it has fewer).
std::string cp_prefix(std::string_view s, std::size_t n);

// The number of characters that start before byte_offset (clamped to s.size()):
// the length of s[:byte_offset] decoded, so an offset inside a multi-byte
// character counts that character.
std::size_t byte_to_cp(std::string_view s, std::size_t byte_offset) noexcept;

// The byte offset where character cp_offset starts; s.size() when cp_offset is at
// or past the end.
std::size_t cp_to_byte(std::string_view s, std::size_t cp_offset) noexcept;

// ---- Predicates ------------------------------------------------------------
// The char32_t forms classify one character; the string forms are true when the
// string is not empty and every character qualifies (isupper/islower: as Python,
// at least one cased character and none of the other case).

bool isspace(char32_t c) noexcept;       // the 29 code points Python calls whitespace
bool isalpha(char32_t c) noexcept;       // categories Lu Ll Lt Lm Lo
bool isdecimal(char32_t c) noexcept;     // Numeric_Type=Decimal (category Nd)
bool isdigit(char32_t c) noexcept;       // Numeric_Type Decimal or Digit
bool isnumeric(char32_t c) noexcept;     // any Numeric_Type
bool isalnum(char32_t c) noexcept;       // isalpha or isnumeric
bool isupper(char32_t c) noexcept;       // Uppercase property
bool islower(char32_t c) noexcept;       // Lowercase property
bool isprintable(char32_t c) noexcept;   // not C*, not Z* other than U+0020

bool isspace(std::string_view s) noexcept;
bool isalpha(std::string_view s) noexcept;
bool isdecimal(std::string_view s) noexcept;
bool isdigit(std::string_view s) noexcept;
bool isnumeric(std::string_view s) noexcept;
bool isalnum(std::string_view s) noexcept;
bool isupper(std::string_view s) noexcept;
bool islower(std::string_view s) noexcept;
// Unlike the others, true for the empty string (as in Python).
bool isprintable(std::string_view s) noexcept;
// XID_Start or "_" first, XID_Continue after; false for "".
bool isidentifier(std::string_view s) noexcept;

// The two-letter general category ("Lu", "Nd", "Zs", ...); "Cn" for unassigned
// code points and for values above U+10FFFF.
std::string_view general_category(char32_t c) noexcept;

// The CJK Unified Ideographs, Extension A and Compatibility Ideographs blocks
// (U+3400-4DBF, U+4E00-9FFF, U+F900-FAFF).
bool is_cjk_ideograph(char32_t c) noexcept;

// ---- Strip, split, search and join ----------------------------------------
// A chars argument is a set of characters; without one, Python whitespace is
// stripped. An empty chars strips nothing.

std::string strip(std::string_view s);
std::string strip(std::string_view s, std::string_view chars);
std::string lstrip(std::string_view s);
std::string lstrip(std::string_view s, std::string_view chars);
std::string rstrip(std::string_view s);
std::string rstrip(std::string_view s, std::string_view chars);

// Without sep: runs of whitespace separate, no empty strings, surrounding
// whitespace ignored. With sep: every occurrence separates, so empty strings
// appear and "" gives [""]. maxsplit < 0 means no limit; the remainder after
// maxsplit splits is kept whole. An empty sep is a ValueError("empty separator").
std::vector<std::string> split(std::string_view s,
                               std::optional<std::string_view> sep = std::nullopt,
                               std::ptrdiff_t maxsplit = -1);
// As split, counting splits from the right.
std::vector<std::string> rsplit(std::string_view s,
                                std::optional<std::string_view> sep = std::nullopt,
                                std::ptrdiff_t maxsplit = -1);

// Splits at \n, \r, \r\n, \v, \f, \x1c, \x1d, \x1e, \x85, U+2028 and U+2029; a
// final line end does not start another (empty) line.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);

// CR LF and lone CR read as LF, as a text-mode read of a file gives them.
std::string universal_newlines(std::string_view s);

struct Partition {
  std::string head;
  std::string sep;
  std::string tail;
};
// Around the first (partition) or last (rpartition) occurrence of sep. Not found:
// partition gives {s, "", ""} and rpartition {"", "", s}. An empty sep is a
// ValueError("empty separator").
Partition partition(std::string_view s, std::string_view sep);
Partition rpartition(std::string_view s, std::string_view sep);

bool startswith(std::string_view s, std::string_view prefix) noexcept;
bool endswith(std::string_view s, std::string_view suffix) noexcept;

// Replaces the first count occurrences of old (all when count < 0). An empty old
// matches before every character and at the end, as in Python.
std::string replace(std::string_view s, std::string_view old, std::string_view replacement,
                    std::ptrdiff_t count = -1);

// The parts with sep between them. Parts are anything that converts to
// std::string_view.
template <class Range>
std::string join(std::string_view sep, const Range& parts) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out += sep;
    first = false;
    out += std::string_view(part);
  }
  return out;
}
std::string join(std::string_view sep, std::initializer_list<std::string_view> parts);

// ---- Case and normalisation ------------------------------------------------
// Full mappings, not language-specific: upper("ß") == "SS", lower("İ") == "i̇",
// and a final capital sigma lowers to "ς".

std::string lower(std::string_view s);
std::string upper(std::string_view s);
// Full case folding for caseless comparison: casefold("ß") == "ss".
std::string casefold(std::string_view s);

std::string nfc(std::string_view s);
std::string nfd(std::string_view s);
std::string nfkc(std::string_view s);
std::string nfkd(std::string_view s);

}  // namespace kavri::rt::text
