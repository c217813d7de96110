/*
 * Handles UTF-8 text as code points, on top of one decoder, decode_at, which fixes where each
 * character or ill-formed subpart begins and ends. Cuts, predicates, strip and whitespace
 * splitting walk the input through next_cp and so share those boundaries, while searches for a
 * separator or substring compare bytes directly. ASCII is mostly handled on short paths of its
 * own, and ICU is asked only about the rest. Case mapping and normalization pass through
 * WellFormed, which repairs ill-formed input and checks its size before ICU sees it. There is no
 * mutable shared state, and byte positions passed between functions must lie on character
 * boundaries.
 */
#include "kavri/rt/text.h"

#include <cstdio>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>

#include "kavri/rt/errors.h"

namespace kavri::rt::text {
namespace {

// The top bit of each byte in a word. ASCII bytes have it clear, so one AND tests eight bytes at
// once, whatever the byte order of the machine.
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

// Length of the leading run of ASCII bytes, eight at a time: decoding runs over
// whole files, and most of their bytes are ASCII.
std::size_t ascii_prefix(std::string_view s, std::size_t pos) noexcept {
  const char* p = s.data();
  const std::size_t n = s.size();
  while (pos + 8 <= n) {
    std::uint64_t word;
    // memcpy reads the word from an address that need not be aligned, which a cast to a uint64_t
    // pointer would not allow.
    std::memcpy(&word, p + pos, 8);
    // The word only tells that a non-ASCII byte is among these eight; the byte loop below finds
    // which one. That loop also covers a tail shorter than eight bytes.
    if (word & HIGH_BITS) break;
    pos += 8;
  }
  while (pos < n && static_cast<unsigned char>(p[pos]) < 0x80) ++pos;
  return pos;
}

bool is_ascii(std::string_view s) noexcept { return ascii_prefix(s, 0) == s.size(); }

// Decodes the sequence at pos. Returns the code point and sets len to the bytes
// it used; on an ill-formed subpart returns U+FFFD with len covering the subpart
// (the lead byte and the continuation bytes that were still acceptable).
char32_t decode_at(const unsigned char* p, std::size_t n, std::size_t pos,
                   std::size_t& len, bool& ok) noexcept {
  // Requires pos < n; the lead byte is read without a check.
  const unsigned char b0 = p[pos];
  ok = true;
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  int need;
  char32_t cp;
  // Allowed range for the next continuation byte. Some lead bytes narrow it for the first
  // continuation only, which is how overlong forms, surrogates and values above U+10FFFF are
  // rejected before the code point is complete.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // Not a possible lead: a stray continuation byte (80-BF), C0 or C1, which could only begin
    // overlong forms, or F5-FF. It is consumed alone.
    ok = false;
    len = 1;
    return REPLACEMENT_CHARACTER;
  }
  std::size_t j = pos + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= n || p[j] < lo || p[j] > hi) {
      ok = false;
      // The byte at j is left out, so decoding resumes on it. E2 82 41 gives len 2 and then a
      // plain "A", while ED A0 80 fails at A0 with len 1 and ends up as three replacements.
      len = j - pos;
      return REPLACEMENT_CHARACTER;
    }
    // Each continuation byte adds six bits. For E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (p[j] & 0x3F);
    // From the second continuation byte on, the full 80-BF range applies again.
    lo = 0x80;
    hi = 0xBF;
  }
  len = j - pos;
  return cp;
}

// Unsigned bytes are needed for the range comparisons in decode_at; where char is signed, bytes
// from 0x80 up would compare as negative.
const unsigned char* bytes_of(std::string_view s) noexcept {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Offset of the first ill-formed subpart at or after pos, or s.size().
std::size_t first_ill_formed(std::string_view s, std::size_t pos) noexcept {
  const unsigned char* p = bytes_of(s);
  const std::size_t n = s.size();
  while (true) {
    pos = ascii_prefix(s, pos);
    // Reaching the end, not a fault, gives s.size(). Callers compare against the size to tell the
    // two apart.
    if (pos >= n) return n;
    // A run of non-ASCII sequences, then back to the word-at-a-time loop.
    while (pos < n && p[pos] >= 0x80) {
      std::size_t len;
      bool ok;
      decode_at(p, n, pos, len, ok);
      if (!ok) return pos;
      pos += len;
    }
  }
}

// Byte ranges of characters matched by a predicate, shared by strip and split.
template <class Pred>
std::size_t skip_while(std::string_view s, std::size_t pos, Pred pred) noexcept {
  while (pos < s.size()) {
    std::size_t next = pos;
    // next_cp advances next, not pos, so on a mismatch pos still points at the start of the
    // character that stopped the scan.
    if (!pred(next_cp(s, next))) break;
    pos = next;
  }
  return pos;
}

// Mirror of skip_while: stops at the start of the first character that matches pred, or at
// s.size().
template <class Pred>
std::size_t skip_until(std::string_view s, std::size_t pos, Pred pred) noexcept {
  while (pos < s.size()) {
    std::size_t next = pos;
    if (pred(next_cp(s, next))) break;
    pos = next;
  }
  return pos;
}

// The end of the last character that does not match pred, scanning forward so
// that ill-formed subparts are delimited exactly as next_cp delimits them.
template <class Pred>
std::size_t rstrip_end(std::string_view s, std::size_t from, Pred pred) noexcept {
  std::size_t end = from;
  std::size_t pos = from;
  while (pos < s.size()) {
    const char32_t c = next_cp(s, pos);
    // pos is already past c here, so end lands just after the last character to keep. For "a b "
    // it becomes 1, stays there over the space, becomes 3 and stays 3.
    if (!pred(c)) end = pos;
  }
  return end;
}

// Linear lookup in the decoded set. An ill-formed subpart in the set has become U+FFFD by then, so
// it matches a real U+FFFD as well as ill-formed subparts in the text.
struct CharSet {
  std::u32string chars;
  bool operator()(char32_t c) const noexcept {
    return chars.find(c) != std::u32string::npos;
  }
};

// Wraps the char32_t overload in a type, because the overloaded name isspace cannot by itself be
// deduced as a template argument.
struct IsSpace {
  bool operator()(char32_t c) const noexcept { return isspace(c); }
};

template <class Pred>
std::string strip_impl(std::string_view s, bool left, bool right, Pred pred) {
  const std::size_t begin = left ? skip_while(s, 0, pred) : 0;
  // The right scan begins at begin, not at 0, so end cannot fall below begin. For "   " both are 3
  // and the result is empty.
  const std::size_t end = right ? rstrip_end(s, begin, pred) : s.size();
  return std::string(s.substr(begin, end - begin));
}

template <class Pred>
bool all_of_cps(std::string_view s, Pred pred) noexcept {
  // Without this check the loop would never run and an empty string would pass.
  if (s.empty()) return false;
  for (std::size_t pos = 0; pos < s.size();) {
    if (!pred(next_cp(s, pos))) return false;
  }
  return true;
}

// Turns "no limit" into the largest count, so callers can use one countdown loop for both cases.
std::ptrdiff_t limit(std::ptrdiff_t maxsplit) noexcept {
  return maxsplit < 0 ? std::numeric_limits<std::ptrdiff_t>::max() : maxsplit;
}

// An empty separator must be stopped before the search loops: find would hit at the current
// position and the position would never advance.
void check_sep(std::string_view sep) {
  if (sep.empty()) throw ValueError("empty separator");
}

struct Span {
  std::size_t begin;
  std::size_t end;
};

// Whitespace-separated words of s as byte spans.
std::vector<Span> words(std::string_view s) {
  std::vector<Span> out;
  std::size_t pos = 0;
  while (true) {
    pos = skip_while(s, pos, IsSpace{});
    if (pos >= s.size()) break;
    // The character at pos is not whitespace, so end > pos and each span holds at least one
    // character.
    const std::size_t end = skip_until(s, pos, IsSpace{});
    out.push_back({pos, end});
    pos = end;
  }
  return out;
}

bool is_line_break(char32_t c) noexcept {
  switch (c) {
    case U'\n': case U'\r': case U'\v': case U'\f':
    case U'\x1c': case U'\x1d': case U'\x1e':
    case U'\x85': case U'\u2028': case U'\u2029':
      return true;
    default:
      return false;
  }
}

// Text for ICU: ill-formed input is decoded first so that ICU never has to choose
// its own replacement policy. Well-formed input is used in place, without a copy.
class WellFormed {
 public:
  // For well-formed input the view borrows the caller's bytes, which must outlive this object;
  // otherwise it points into fixed_.
  explicit WellFormed(std::string_view s) : view_(s) {
    if (!is_valid_utf8(s)) {
      // view_ must be set again after fixed_ is filled. The size check comes after this, since
      // replacing a one-byte fault with the three bytes of U+FFFD can make the text longer.
      fixed_ = decode_utf8(s);
      view_ = fixed_;
    }
    // ICU measures text in int32_t; a larger input would be cut silently.
    if (view_.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
      throw ValueError("text too long for case mapping or normalization");
    }
  }
  // A copied view_ would still point into the source object's fixed_, so copying is ruled out.
  WellFormed(const WellFormed&) = delete;
  WellFormed& operator=(const WellFormed&) = delete;

  std::string_view view() const noexcept { return view_; }
  icu::StringPiece piece() const noexcept {
    return icu::StringPiece(view_.data(), static_cast<int32_t>(view_.size()));
  }

 private:
  std::string_view view_;
  std::string fixed_;
};

[[noreturn]] void icu_failure(const char* what, UErrorCode code) {
  throw RuntimeError(std::string(what) + " failed: " + u_errorName(code));
}

enum class CaseOp { Lower, Upper, Fold };

std::string change_case(std::string_view s, CaseOp op) {
  // ASCII needs no ICU call: no letter changes length or depends on its neighbours, and folding
  // equals lowering, so Lower and Fold share the second branch.
  if (is_ascii(s)) {
    std::string out(s);
    for (char& ch : out) {
      if (op == CaseOp::Upper) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      } else if (ch >= 'A' && ch <= 'Z') {
        ch = static_cast<char>(ch - 'A' + 'a');
      }
    }
    return out;
  }
  const WellFormed input(s);
  const icu::StringPiece piece = input.piece();
  std::string out;
  // Only a starting size. Full mappings can change the byte length, and the sink appends to out as
  // needed.
  out.reserve(input.view().size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode code = U_ZERO_ERROR;
  switch (op) {
    // The root locale "" gives the language-neutral full mappings.
    case CaseOp::Lower:
      icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, code);
      break;
    case CaseOp::Upper:
      icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, code);
      break;
    case CaseOp::Fold:
      icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, piece, sink, nullptr, code);
      break;
  }
  if (U_FAILURE(code)) icu_failure("case mapping", code);
  return out;
}

enum class NormForm { NFC, NFD, NFKC, NFKD };

std::string normalize(std::string_view s, NormForm form) {
  // ASCII is unchanged by every normalisation form.
  if (is_ascii(s)) return std::string(s);
  // ICU functions return at once when code already holds a failure, so it must start as
  // U_ZERO_ERROR.
  UErrorCode code = U_ZERO_ERROR;
  const icu::Normalizer2* norm = nullptr;
  switch (form) {
    case NormForm::NFC: norm = icu::Normalizer2::getNFCInstance(code); break;
    case NormForm::NFD: norm = icu::Normalizer2::getNFDInstance(code); break;
    case NormForm::NFKC: norm = icu::Normalizer2::getNFKCInstance(code); break;
    case NormForm::NFKD: norm = icu::Normalizer2::getNFKDInstance(code); break;
  }
  // The instance is a shared one owned by ICU and must not be deleted.
  if (U_FAILURE(code) || norm == nullptr) icu_failure("loading normalizer", code);
  const WellFormed input(s);
  const icu::StringPiece piece = input.piece();
  // The check runs before U_SUCCESS reads code, so a failed check is not taken for "already
  // normalized". The result comes from the view, not from s, so ill-formed input still comes back
  // repaired.
  if (norm->isNormalizedUTF8(piece, code) && U_SUCCESS(code)) return std::string(input.view());
  // Clears an error left by the check; otherwise normalizeUTF8 would do nothing and report that
  // old error.
  code = U_ZERO_ERROR;
  std::string out;
  out.reserve(input.view().size());
  icu::StringByteSink<std::string> sink(&out);
  norm->normalizeUTF8(0, piece, sink, nullptr, code);
  if (U_FAILURE(code)) icu_failure("normalization", code);
  return out;
}

}  // namespace

// ---- Decoding and encoding -------------------------------------------------

bool is_valid_utf8(std::string_view bytes) noexcept {
  return first_ill_formed(bytes, 0) == bytes.size();
}

// Alternates between copying the run before a fault and writing one U+FFFD for the fault. For "a",
// E2 82, "z", bad is 1 and len 2, so "a" and U+FFFD are written, then pos is 3 and "z" is the last
// run.
std::string decode_utf8(std::string_view bytes) {
  const unsigned char* p = bytes_of(bytes);
  const std::size_t n = bytes.size();
  std::size_t bad = first_ill_formed(bytes, 0);
  if (bad == n) return std::string(bytes);
  std::string out;
  // A guess that leaves some room for growth: a replacement takes three bytes, while the subpart
  // it stands for may have only one.
  out.reserve(n + n / 4);
  std::size_t pos = 0;
  while (true) {
    // Well-formed runs are copied whole; only the faults are handled one by one.
    out.append(bytes.data() + pos, bad - pos);
    // Tested after the append, so the final run, possibly empty, is written before returning.
    if (bad == n) return out;
    std::size_t len;
    bool ok;
    decode_at(p, n, bad, len, ok);
    out.append("\xEF\xBF\xBD");
    pos = bad + len;
    bad = first_ill_formed(bytes, pos);
  }
}

char32_t next_cp(std::string_view s, std::size_t& pos) noexcept {
  std::size_t len;
  bool ok;
  const char32_t cp = decode_at(bytes_of(s), s.size(), pos, len, ok);
  pos += len;
  return cp;
}

// Unlike next_cp, this keeps a fault apart from a real U+FFFD in the text, which comes back with
// valid set to true. On a fault cp is 0 and should not be used as a character.
Utf8Step decode_step(std::string_view s, std::size_t pos) noexcept {
  Utf8Step step;
  step.cp = decode_at(bytes_of(s), s.size(), pos, step.len, step.valid);
  if (!step.valid) step.cp = 0;
  return step;
}

void append_utf8(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so the branches below see only encodable values and the
  // output gains well-formed bytes.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = REPLACEMENT_CHARACTER;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // The lead byte carries the top bits and each following byte six more. U+00E9 gives C0|3 = C3
    // and then 80|29 (hex) = A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // Enough for the whole result, since each decoded character uses at least one byte.
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) out += next_cp(s, pos);
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char32_t c : s) append_utf8(out, c);
  return out;
}

// ---- Code-point measures and cuts -----------------------------------------

std::size_t cp_len(std::string_view s) noexcept {
  const unsigned char* p = bytes_of(s);
  const std::size_t n = s.size();
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < n) {
    const std::size_t ascii_end = ascii_prefix(s, pos);
    count += ascii_end - pos;
    pos = ascii_end;
    while (pos < n && p[pos] >= 0x80) {
      std::size_t len;
      bool ok;
      decode_at(p, n, pos, len, ok);
      pos += len;
      ++count;
    }
  }
  return count;
}

// Walks from the start, so the cost grows with cp_offset. Code that needs many offsets in one text
// should not call it for each of them.
std::size_t cp_to_byte(std::string_view s, std::size_t cp_offset) noexcept {
  std::size_t pos = 0;
  const unsigned char* p = bytes_of(s);
  while (cp_offset > 0 && pos < s.size()) {
    if (p[pos] < 0x80) {
      ++pos;
    } else {
      next_cp(s, pos);
    }
    --cp_offset;
  }
  return pos;
}

std::size_t byte_to_cp(std::string_view s, std::size_t byte_offset) noexcept {
  // Cutting inside a character leaves a truncated sequence, which decodes as one ill-formed
  // subpart and so counts once: for "é", offset 1 gives 1.
  return cp_len(s.substr(0, std::min(byte_offset, s.size())));
}

std::string cp_slice(std::string_view s, std::ptrdiff_t start, std::optional<std::ptrdiff_t> stop) {
  // Counting means a pass over the whole string, so it is done only when an end is relative or
  // absent. In the other cases len stays 0 and is not used.
  const bool needs_len = start < 0 || !stop || *stop < 0;
  const auto len = needs_len ? static_cast<std::ptrdiff_t>(cp_len(s)) : 0;
  auto resolve = [len](std::ptrdiff_t i) -> std::size_t {
    // Indexes too far below zero clamp to 0. With len 5, -2 becomes 3 and -9 becomes 0. Indexes
    // past the end are not clamped here; cp_to_byte stops at the end for them.
    if (i < 0) i = std::max<std::ptrdiff_t>(i + len, 0);
    return static_cast<std::size_t>(i);
  };
  const std::size_t first = resolve(start);
  const std::size_t last = stop ? resolve(*stop) : static_cast<std::size_t>(len);
  if (last <= first) return {};
  const std::size_t begin = cp_to_byte(s, first);
  const std::string_view rest = s.substr(begin);
  // Counts on from begin rather than from the start again. For "héllo" with 1 and 3, begin is byte
  // 1, two characters of the rest take 3 bytes, and the result is "él".
  return std::string(rest.substr(0, cp_to_byte(rest, last - first)));
}

std::string cp_prefix(std::string_view s, std::size_t n) {
  return std::string(s.substr(0, cp_to_byte(s, n)));
}

// ---- Predicates ------------------------------------------------------------

bool isspace(char32_t c) noexcept {
  // 1C-1F are separators that count as whitespace here, along with the space at 20 and the
  // controls 09-0D.
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isalpha(char32_t c) noexcept {
  // Setting bit 0x20 maps A-Z onto a-z. The neighbours stay outside: "@" becomes 0x60 and "["
  // becomes 0x7B.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}

bool isdecimal(char32_t c) noexcept {
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

// Wider than isdecimal and narrower than isnumeric: superscript two (U+00B2) is a digit but not a
// decimal, and one half (U+00BD) is only numeric.
bool isdigit(char32_t c) noexcept {
  if (c < 0x80) return c >= '0' && c <= '9';
  const auto t = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
  return t == U_NT_DECIMAL || t == U_NT_DIGIT;
}

bool isnumeric(char32_t c) noexcept {
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isalnum(char32_t c) noexcept { return isalpha(c) || isnumeric(c); }

bool isupper(char32_t c) noexcept {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  // Asks for the property, not the category Lu, so the Roman numeral U+2160, a letter number,
  // counts as uppercase.
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0;
}

bool islower(char32_t c) noexcept {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE) != 0;
}

bool isprintable(char32_t c) noexcept {
  // The ASCII space is accepted here only. The mask below rejects the whole Z group, so U+00A0 is
  // not printable.
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  constexpr std::uint32_t not_printable = U_GC_C_MASK | U_GC_Z_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & not_printable) == 0;
}

// The lambdas in this group pick the char32_t overload; the bare name would be ambiguous as a
// template argument.
bool isspace(std::string_view s) noexcept { return all_of_cps(s, [](char32_t c) { return isspace(c); }); }
bool isalpha(std::string_view s) noexcept { return all_of_cps(s, [](char32_t c) { return isalpha(c); }); }
bool isdecimal(std::string_view s) noexcept { return all_of_cps(s, [](char32_t c) { return isdecimal(c); }); }
bool isdigit(std::string_view s) noexcept { return all_of_cps(s, [](char32_t c) { return isdigit(c); }); }
bool isnumeric(std::string_view s) noexcept { return all_of_cps(s, [](char32_t c) { return isnumeric(c); }); }
bool isalnum(std::string_view s) noexcept { return all_of_cps(s, [](char32_t c) { return isalnum(c); }); }

bool isprintable(std::string_view s) noexcept {
  // The empty case has to be handled here, because all_of_cps returns false for it.
  return s.empty() || all_of_cps(s, [](char32_t c) { return isprintable(c); });
}

namespace {
// Titlecase letters such as U+01C5 have neither the Uppercase nor the Lowercase property, so the
// string forms of isupper and islower must reject them separately.
bool is_titlecase(char32_t c) noexcept {
  return c >= 0x80 && u_charType(static_cast<UChar32>(c)) == U_TITLECASE_LETTER;
}
}  // namespace

bool isupper(std::string_view s) noexcept {
  bool cased = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t c = next_cp(s, pos);
    if (islower(c) || is_titlecase(c)) return false;
    // Uncased characters are passed over but do not count: "A1" is true, "1" alone is false.
    cased = cased || isupper(c);
  }
  return cased;
}

bool islower(std::string_view s) noexcept {
  bool cased = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t c = next_cp(s, pos);
    if (isupper(c) || is_titlecase(c)) return false;
    cased = cased || islower(c);
  }
  return cased;
}

bool isidentifier(std::string_view s) noexcept {
  if (s.empty()) return false;
  std::size_t pos = 0;
  const char32_t first = next_cp(s, pos);
  // The underscore is not XID_Start, so it needs its own test; later in the name XID_Continue
  // covers it.
  if (first != U'_' && !u_hasBinaryProperty(static_cast<UChar32>(first), UCHAR_XID_START)) {
    return false;
  }
  while (pos < s.size()) {
    if (!u_hasBinaryProperty(static_cast<UChar32>(next_cp(s, pos)), UCHAR_XID_CONTINUE)) {
      return false;
    }
  }
  return true;
}

std::string_view general_category(char32_t c) noexcept {
  // Indexed by ICU's category number, so the order must follow that enum: 0 is "Cn", 1 is "Lu", 9
  // is "Nd". The returned view refers to static storage and stays valid.
  static constexpr std::string_view names[] = {
      "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd",
      "Nl", "No", "Zs", "Zl", "Zp", "Cc", "Cf", "Co", "Cs", "Pd",
      "Ps", "Pe", "Pc", "Po", "Sm", "Sc", "Sk", "So", "Pi", "Pf"};
  if (c > 0x10FFFF) return "Cn";
  const int t = u_charType(static_cast<UChar32>(c));
  if (t < 0 || t >= static_cast<int>(std::size(names))) return "Cn";
  return names[t];
}

bool is_cjk_ideograph(char32_t c) noexcept {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}

// ---- Strip, split, search and join ----------------------------------------

std::string strip(std::string_view s) { return strip_impl(s, true, true, IsSpace{}); }
std::string lstrip(std::string_view s) { return strip_impl(s, true, false, IsSpace{}); }
std::string rstrip(std::string_view s) { return strip_impl(s, false, true, IsSpace{}); }

std::string strip(std::string_view s, std::string_view chars) {
  return strip_impl(s, true, true, CharSet{to_u32(chars)});
}
std::string lstrip(std::string_view s, std::string_view chars) {
  return strip_impl(s, true, false, CharSet{to_u32(chars)});
}
std::string rstrip(std::string_view s, std::string_view chars) {
  return strip_impl(s, false, true, CharSet{to_u32(chars)});
}

std::vector<std::string> split(std::string_view s, std::optional<std::string_view> sep,
                               std::ptrdiff_t maxsplit) {
  std::vector<std::string> out;
  // Counts the splits still allowed. The loops test it before decrementing, so maxsplit 0 skips
  // them and goes straight to the remainder.
  std::ptrdiff_t left = limit(maxsplit);
  if (!sep) {
    std::size_t pos = 0;
    while (left-- > 0) {
      pos = skip_while(s, pos, IsSpace{});
      if (pos >= s.size()) return out;
      const std::size_t end = skip_until(s, pos, IsSpace{});
      out.emplace_back(s.substr(pos, end - pos));
      pos = end;
    }
    // Out of splits: the rest, without its leading whitespace, is the last part.
    pos = skip_while(s, pos, IsSpace{});
    // Trailing whitespace stays on this part: "  a b  c " with maxsplit 1 gives "a" and "b  c ".
    if (pos < s.size()) out.emplace_back(s.substr(pos));
    return out;
  }
  check_sep(*sep);
  std::size_t pos = 0;
  while (left-- > 0) {
    const std::size_t hit = s.find(*sep, pos);
    if (hit == std::string_view::npos) break;
    out.emplace_back(s.substr(pos, hit - pos));
    pos = hit + sep->size();
  }
  // Added even when empty, so "a," split at "," gives "a" and "", and a text without the separator
  // comes back whole.
  out.emplace_back(s.substr(pos));
  return out;
}

std::vector<std::string> rsplit(std::string_view s, std::optional<std::string_view> sep,
                                std::ptrdiff_t maxsplit) {
  std::vector<std::string> out;
  const std::ptrdiff_t max = limit(maxsplit);
  if (!sep) {
    // Words are found scanning forward (UTF-8 cannot be walked backwards safely
    // when it may be ill-formed); the limit then applies from the right.
    const std::vector<Span> spans = words(s);
    const auto count = static_cast<std::ptrdiff_t>(spans.size());
    std::ptrdiff_t first_whole = 0;
    // With " a b c" and max 1, first_whole is 2: the head is " a b", up to the end of the second
    // word, followed by "c". As max is at least 0, count is at least 1 here and the index
    // first_whole - 1 is valid.
    if (count > max) {
      first_whole = count - max;
      // Out of splits: the rest keeps its leading whitespace, as in Python.
      out.emplace_back(s.substr(0, spans[static_cast<std::size_t>(first_whole - 1)].end));
    }
    for (auto i = static_cast<std::size_t>(first_whole); i < spans.size(); ++i) {
      out.emplace_back(s.substr(spans[i].begin, spans[i].end - spans[i].begin));
    }
    return out;
  }
  check_sep(*sep);
  std::ptrdiff_t left = max;
  std::size_t end = s.size();
  while (left-- > 0 && end >= sep->size()) {
    // Searching only the text before end keeps matches from overlapping: "aaa" at "aa" hits at 1,
    // leaves end at 1, and gives "a" and "".
    const std::size_t hit = s.substr(0, end).rfind(*sep);
    if (hit == std::string_view::npos) break;
    out.emplace_back(s.substr(hit + sep->size(), end - hit - sep->size()));
    end = hit;
  }
  out.emplace_back(s.substr(0, end));
  // Parts were collected from right to left, so they are put back into text order.
  std::reverse(out.begin(), out.end());
  return out;
}

std::string universal_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Works on bytes, since CR and LF never occur inside a multi-byte UTF-8 sequence.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      // Skips the LF of a CR LF pair so that it gives one newline: CR CR LF becomes two, not
      // three.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> out;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Start of the current character, and so the end of the line's text if that character is a
    // break; pos moves past it.
    const std::size_t line_end = pos;
    const char32_t c = next_cp(s, pos);
    if (!is_line_break(c)) continue;
    // Makes CR LF one break, and with keepends both bytes stay on the line: "a\r\nb" gives "a\r\n"
    // and "b".
    if (c == U'\r' && pos < s.size() && s[pos] == '\n') ++pos;
    out.emplace_back(s.substr(start, (keepends ? pos : line_end) - start));
    start = pos;
  }
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

Partition partition(std::string_view s, std::string_view sep) {
  check_sep(sep);
  const std::size_t hit = s.find(sep);
  if (hit == std::string_view::npos) return {std::string(s), {}, {}};
  return {std::string(s.substr(0, hit)), std::string(sep), std::string(s.substr(hit + sep.size()))};
}

Partition rpartition(std::string_view s, std::string_view sep) {
  check_sep(sep);
  const std::size_t hit = s.rfind(sep);
  // The whole text goes into the tail here, where partition puts it into the head.
  if (hit == std::string_view::npos) return {{}, {}, std::string(s)};
  return {std::string(s.substr(0, hit)), std::string(sep), std::string(s.substr(hit + sep.size()))};
}

bool startswith(std::string_view s, std::string_view prefix) noexcept {
  // substr shortens to what s has, so a prefix longer than s simply compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

bool endswith(std::string_view s, std::string_view suffix) noexcept {
  // The size test must come first: the subtraction would wrap around, and substr throws for a
  // start past the end, which in a noexcept function ends the program.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string replace(std::string_view s, std::string_view old, std::string_view replacement,
                    std::ptrdiff_t count) {
  std::ptrdiff_t left = limit(count);
  std::string out;
  out.reserve(s.size());
  if (old.empty()) {
    // Python inserts before every character and once more at the end.
    std::size_t pos = 0;
    // For "ab" and "-", no limit gives "-a-b-", and count 2 gives "-a-b": the limit runs out
    // before the insertion at the end.
    while (left > 0) {
      out += replacement;
      --left;
      if (pos >= s.size()) break;
      const std::size_t start = pos;
      next_cp(s, pos);
      // Copies the original bytes rather than the decoded value, so an ill-formed subpart passes
      // through unchanged as one character.
      out.append(s.substr(start, pos - start));
    }
    out.append(s.substr(pos));
    return out;
  }
  std::size_t pos = 0;
  while (left-- > 0) {
    const std::size_t hit = s.find(old, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out += replacement;
    // The search goes on after the match in s, so inserted text is never searched and matches do
    // not overlap.
    pos = hit + old.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::string join(std::string_view sep, std::initializer_list<std::string_view> parts) {
  // The explicit template argument selects the header's template; a plain join(sep, parts) would
  // pick this overload again and recurse without end.
  return join<std::initializer_list<std::string_view>>(sep, parts);
}

// ---- Case and normalisation ------------------------------------------------

std::string lower(std::string_view s) { return change_case(s, CaseOp::Lower); }
std::string upper(std::string_view s) { return change_case(s, CaseOp::Upper); }
std::string casefold(std::string_view s) { return change_case(s, CaseOp::Fold); }

std::string nfc(std::string_view s) { return normalize(s, NormForm::NFC); }
std::string nfd(std::string_view s) { return normalize(s, NormForm::NFD); }
std::string nfkc(std::string_view s) { return normalize(s, NormForm::NFKC); }
std::string nfkd(std::string_view s) { return normalize(s, NormForm::NFKD); }

std::optional<std::string> strict_utf8_error(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Step step = decode_step(bytes, pos);
    if (step.valid) {
      pos += step.len;
      continue;
    }
    // The message names the first byte of the failing sequence, and pos is a byte offset, not a
    // character count.
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    std::string reason = "invalid start byte";
    // A possible lead byte means that the fault lies in what follows. E2 82 at the end of the
    // input reaches bytes.size() and is "unexpected end of data"; E2 28 stops before the 28 and is
    // "invalid continuation byte".
    if (lead >= 0xC2 && lead <= 0xF4)
      reason = pos + step.len >= bytes.size() ? "unexpected end of data" : "invalid continuation byte";
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", lead);
    return "'utf-8' codec can't decode byte " + std::string(hex) + " in position " + std::to_string(pos) + ": " +
           reason;
  }
  return std::nullopt;
}

}  // namespace kavri::rt::text
