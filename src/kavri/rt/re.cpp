/*
 * Runs Python regular expressions on PCRE2. compile() sends the pattern through Translator, builds
 * the result and keeps it in a PatternImpl shared by patterns, matches and iterators. A search
 * turns code-point bounds into byte offsets, checks the UTF-8 of the subject up to the end bound,
 * then calls run() once or steps a Scanner for successive matches. Offsets come back in a
 * per-thread buffer that the next match on the thread overwrites, so they are copied into a Match
 * or used up at once. Work inside is in bytes; code-point positions are counted from a nearby
 * anchor.
 */
#include "kavri/rt/re.h"

#include "kavri/rt/text.h"

// Must come before pcre2.h: it makes the unsuffixed pcre2_* names mean the 8-bit library, whose
// code units are the bytes of UTF-8 text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kavri::rt::re {

namespace {

// Python's str.isspace() set, which is what Python's \s means; PCRE2's own \s
// leaves out U+001C..U+001F.
constexpr std::string_view UNICODE_SPACE =
    "\\t-\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";
// Like the Unicode set above, this has no brackets of its own, so callers can put it inside either
// [...] or [^...].
constexpr std::string_view ASCII_SPACE = "\\t-\\r\\x{20}";

// True for 10xxxxxx, the bytes that follow a lead byte. Counting code points means counting the
// bytes for which this is false.
bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// The top bit of each of eight bytes; a word with none of them set is pure ASCII.
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ull;

// memcpy makes the load legal at any alignment. The caller must have eight readable bytes at p.
// Byte order does not matter, because the callers only test or count bytes.
std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Code points in s[from, to): the bytes that are not continuation bytes. Counted a
// word at a time, since spans over megabytes of text are counted on demand.
std::size_t count_cps(std::string_view s, std::size_t from, std::size_t to) {
  // Needs from <= to, since the lengths below are unsigned and would wrap around.
  const char* p = s.data();
  std::size_t cont = 0;
  std::size_t i = from;
  while (to - i >= 8) {
    // Per-byte counters of continuation bytes (10xxxxxx), summed before they overflow.
    std::uint64_t acc = 0;
    // Each byte of acc grows by at most 1 per word, so 255 words is the most it can hold without
    // carrying into its neighbour.
    const std::size_t words = std::min<std::size_t>((to - i) / 8, 255);
    for (std::size_t k = 0; k < words; ++k, i += 8) {
      const std::uint64_t w = load8(p + i);
      // Shifting left by one brings bit 6 of each byte under bit 7, so the mask keeps bytes with
      // bit 7 set and bit 6 clear. 0xA9 (10101001) counts as 1, 0xC3 (11000011) as 0.
      acc += ((w & ~(w << 1)) & HIGH_BITS) >> 7;
    }
    // Neighbouring bytes are added into four 16-bit lanes of at most 510 each. The multiplication
    // then sums the lanes into the top one, at most 2040, so nothing overflows.
    acc = (acc & 0x00FF00FF00FF00FFull) + ((acc >> 8) & 0x00FF00FF00FF00FFull);
    cont += static_cast<std::size_t>((acc * 0x0001000100010001ull) >> 48);
  }
  // The last zero to seven bytes, too few for a whole word.
  for (; i < to; ++i) cont += is_cont(static_cast<unsigned char>(p[i]));
  return (to - from) - cont;
}

// Byte offset of the code point `n` code points after `from` (clamped to the end);
// *walked gets how many code points were actually passed.
std::size_t walk_cps(std::string_view s, std::size_t from, std::size_t n, std::size_t* walked) {
  // The loop stops on a lead byte, not inside a character. In "aéb" (bytes 61 C3 A9 62), n = 2
  // from 0 passes a and é and returns offset 3 with *walked = 2.
  std::size_t k = 0;
  std::size_t i = from;
  while (i < s.size()) {
    if (!is_cont(static_cast<unsigned char>(s[i]))) {
      if (k == n) break;
      ++k;
    }
    ++i;
  }
  *walked = k;
  return i;
}

// Offset of the first byte that is not part of well-formed UTF-8, if any. PCRE2 is
// told not to check subjects itself (it would re-check on every call of a scan).
std::optional<std::size_t> invalid_utf8_at(std::string_view s, std::size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < len) {
    // Fast path: 32 bytes at a time are skipped when none has its top bit set. A block with any
    // other byte falls through to the checks below, which move on by one character.
    if (len - i >= 32) {
      const char* q = reinterpret_cast<const char*>(p + i);
      if (((load8(q) | load8(q + 8) | load8(q + 16) | load8(q + 24)) & HIGH_BITS) == 0) {
        i += 32;
        continue;
      }
    }
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    // Range allowed for the second byte. Some lead bytes narrow it, which rules out overlong forms
    // (E0 80 80), surrogates (ED A0 80) and values above U+10FFFF (F4 90 80 80).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Covers stray continuation bytes, C0 and C1, which could only start overlong forms, and F5
      // to FF.
      return i;
    }
    // A sequence cut off by len is ill-formed even if the string goes on after it, because the
    // matcher is given only len bytes.
    if (i + need >= len) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k <= need; ++k)
      if (!is_cont(p[i + k])) return i;
    i += need + 1;
  }
  return std::nullopt;
}


bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked is_hex first. Setting bit 0x20 turns A-F into a-f, so both cases
// share one subtraction.
std::uint32_t hex_value(char c) {
  if (is_digit(c)) return static_cast<std::uint32_t>(c - '0');
  return static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
}
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Writes a code point as \x{...}, which PCRE2 reads the same inside and outside a class, whatever
// digits come next. The do-while makes 0 come out as \x{0} rather than empty braces.
std::string hex_escape(std::uint32_t cp) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string h;
  do {
    h.insert(h.begin(), digits[cp & 0xF]);
    cp >>= 4;
  } while (cp != 0);
  return "\\x{" + h + "}";
}

// Falls back to the bare number when PCRE2 has no text for the code or the text does not fit the
// buffer.
std::string error_text(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buf);
}

// Rewrites Python pattern syntax into the PCRE2 syntax with the same meaning.
// Everything it does not know is copied unchanged, so PCRE2 reports what is wrong.
class Translator {
 public:
  Translator(std::string_view p, Flags flags)
      : ascii_(has_flag(flags, Flags::ASCII)), p_(p), verbose_(has_flag(flags, Flags::VERBOSE)) {
    // Slot 0 stands for "no enclosing capture", so that capture numbers index parent_ directly.
    parent_.push_back(0);
  }

  // Walks the pattern once, left to right. Each branch consumes one construct, appends its
  // translation and moves i past it. Classes are consumed whole by char_class, so parentheses,
  // spaces and # inside them are not seen here.
  void run() {
    std::size_t i = 0;
    while (i < p_.size()) {
      const char c = p_[i];
      // Ignored whitespace is copied and left for PCRE2 to skip. Leaving before the flag below is
      // cleared lets (?i) still count as being at the start after leading blanks.
      if (verbose_ && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) {
        emit(std::string_view(&p_[i], 1), i);
        ++i;
        continue;
      }
      // A verbose comment is copied in one piece so that a bracket or parenthesis in it is not
      // taken for syntax, which would upset the capture numbers and the group stack.
      if (verbose_ && c == '#') {
        std::size_t j = p_.find('\n', i);
        j = j == std::string_view::npos ? p_.size() : j + 1;
        emit(p_.substr(i, j - i), i);
        i = j;
        continue;
      }
      if (c == '(' && i + 1 < p_.size() && p_[i + 1] == '?') {
        i = open_extension(i);
        continue;
      }
      only_flags_so_far_ = false;
      switch (c) {
        case '\\':
          i = escape(i, false, out_, src_);
          break;
        case '[':
          i = char_class(i);
          break;
        case '(': {
          // Captures are numbered by their opening parenthesis, as PCRE2 does. The parent is
          // looked up before the group is pushed; otherwise the group would be its own parent.
          ++captures_;
          parent_.push_back(innermost_capture());
          stack_.push_back({verbose_, captures_});
          emit("(", i);
          ++i;
          break;
        }
        case ')':
          // An unmatched ) has nothing to restore and is copied for PCRE2 to report. For a matched
          // one, verbose mode returns to what it was before the group, which ends the effect of
          // (?x:...).
          if (!stack_.empty()) {
            verbose_ = stack_.back().verbose_before;
            stack_.pop_back();
          }
          emit(")", i);
          ++i;
          break;
        case '{':
          i = brace(i);
          break;
        default:
          emit(std::string_view(&p_[i], 1), i);
          ++i;
      }
    }
  }

  std::string out_;
  std::vector<std::size_t> src_;  // for each output byte, the pattern byte it came from
  std::vector<int> parent_;       // enclosing capture of each capture (0: none)
  bool ascii_;

 private:
  // One entry per open parenthesis. capture is 0 for groups that do not capture, and
  // verbose_before is the setting to bring back at the closing parenthesis.
  struct Group {
    bool verbose_before;
    int capture;
  };

  // Takes a byte offset in the pattern and reports it in code points, the unit Python uses for
  // error positions.
  [[noreturn]] void fail(const std::string& msg, std::size_t at) const {
    throw error(msg, std::string(p_), count_cps(p_, 0, at));
  }

  // Keeps out_ and src_ the same length, one source offset per output byte. compile() needs that
  // to turn PCRE2's error offset back into a place in the original pattern.
  void emit(std::string_view s, std::size_t at) {
    out_.append(s);
    src_.insert(src_.end(), s.size(), at);
  }
  // The same as emit but into buffers the caller picks, since char_class collects its body before
  // it knows what must stand in front of it.
  static void put(std::string& out, std::vector<std::size_t>& src, std::string_view s,
                  std::size_t at) {
    out.append(s);
    src.insert(src.end(), s.size(), at);
  }

  // Skips entries with capture 0: in (a(?:b(c))) the parent of capture 2 is capture 1, although a
  // plain group lies between them.
  int innermost_capture() const {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
      if (it->capture != 0) return it->capture;
    return 0;
  }

  std::string_view space() const { return ascii_ ? ASCII_SPACE : UNICODE_SPACE; }

  // \uXXXX, \UXXXXXXXX, \N{NAME} at i (the backslash); returns the code point and
  // sets *next past the escape.
  std::uint32_t code_point_escape(std::size_t i, std::size_t* next) const {
    // The caller has made sure that a character follows the backslash.
    const char kind = p_[i + 1];
    if (kind == 'N') {
      if (i + 2 >= p_.size() || p_[i + 2] != '{') fail("missing {", i + 2);
      const std::size_t close = p_.find('}', i + 3);
      if (close == std::string_view::npos) fail("missing }, unterminated name", i + 3);
      const std::string name(p_.substr(i + 3, close - (i + 3)));
      if (name.empty()) fail("missing character name", i + 3);
      UErrorCode err = U_ZERO_ERROR;
      UChar32 cp = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &err);
      // The first lookup knows only formal Unicode character names; a second one tries the formal
      // aliases before the name is refused.
      if (U_FAILURE(err)) {
        err = U_ZERO_ERROR;
        cp = u_charFromName(U_CHAR_NAME_ALIAS, name.c_str(), &err);
      }
      if (U_FAILURE(err) || cp < 0) fail("undefined character name '" + name + "'", i);
      *next = close + 1;
      return static_cast<std::uint32_t>(cp);
    }
    const std::size_t width = kind == 'u' ? 4 : 8;
    std::uint32_t cp = 0;
    std::size_t j = i + 2;
    for (; j < p_.size() && j < i + 2 + width && is_hex(p_[j]); ++j)
      cp = cp * 16 + hex_value(p_[j]);
    if (j != i + 2 + width)
      fail("incomplete escape " + std::string(p_.substr(i, j - i)), i);
    if (cp > 0x10FFFF) fail("bad escape " + std::string(p_.substr(i, j - i)), i);
    *next = j;
    return cp;
  }

  // An escape at i (the backslash), written to out; returns the index after it.
  std::size_t escape(std::size_t i, bool in_class, std::string& out,
                     std::vector<std::size_t>& src) {
    // A lone backslash at the end is copied so that PCRE2 reports it. This also ensures that p_[i
    // + 1] can be read below.
    if (i + 1 >= p_.size()) {
      put(out, src, "\\", i);
      return i + 1;
    }
    const char c = p_[i + 1];
    switch (c) {
      case 's':
        // Inside a class only the members are written, because the brackets are already there.
        // Outside, the set needs brackets of its own.
        if (in_class) {
          put(out, src, space(), i);
        } else {
          put(out, src, "[", i);
          put(out, src, space(), i);
          put(out, src, "]", i);
        }
        return i + 2;
      case 'S':  // in a class the caller handles it
        put(out, src, "[^", i);
        put(out, src, space(), i);
        put(out, src, "]", i);
        return i + 2;
      case 'Z':
        // Python's \Z matches only at the very end, which PCRE2 spells \z; PCRE2's \Z would also
        // match before a final newline.
        put(out, src, in_class ? "\\Z" : "\\z", i);
        return i + 2;
      case 'B':
        // Python's \B never matches in an empty subject.
        put(out, src, in_class ? "\\B" : "(?:(?!\\A\\z)\\B)", i);
        return i + 2;
      case 'v':  // a vertical tab in Python, a class in PCRE2
        put(out, src, "\\x{b}", i);
        return i + 2;
      case 'u':
      case 'U':
      case 'N': {
        std::size_t next = 0;
        const std::uint32_t cp = code_point_escape(i, &next);
        put(out, src, hex_escape(cp), i);
        return next;
      }
      default:
        break;
    }
    if (is_digit(c)) {
      std::size_t j = i + 1;
      // In a class there are no group references, so a digit after the backslash can only start an
      // octal value. Outside, \0 is octal as well: \012 becomes \x{a}.
      if (in_class || c == '0') {
        // An octal escape: up to three digits in a class, \0 plus up to two outside.
        if (!is_octal(c)) {
          put(out, src, p_.substr(i, 2), i);
          return i + 2;
        }
        std::uint32_t v = 0;
        const std::size_t max = 3;
        while (j < p_.size() && j < i + 1 + max && is_octal(p_[j])) v = v * 8 + (p_[j++] - '0');
        // Three octal digits reach 0777 (511), but Python stops at 0377 (255).
        if (v > 0377) fail("octal escape value " + std::string(p_.substr(i, j - i)) +
                               " outside of range 0-0o377", i);
        put(out, src, hex_escape(v), i);
        return j;
      }
      // A group reference of one or two digits, unless three octal digits follow.
      ++j;
      // \123 is octal: 1*64 + 2*8 + 3 = 83, the letter S. \18 is group 18 because 8 is not octal,
      // and \129 is group 12 followed by a literal 9.
      if (j < p_.size() && is_digit(p_[j])) {
        if (is_octal(c) && is_octal(p_[j]) && j + 1 < p_.size() && is_octal(p_[j + 1])) {
          const std::uint32_t v = (c - '0') * 64 + (p_[j] - '0') * 8 + (p_[j + 1] - '0');
          if (v > 0377) fail("octal escape value " + std::string(p_.substr(i, 4)) +
                                 " outside of range 0-0o377", i);
          put(out, src, hex_escape(v), i);
          return j + 2;
        }
        ++j;
      }
      // The braces end the number, so a literal digit after the reference cannot join it. They
      // also keep PCRE2 from reading a number such as \12 as octal when there are fewer groups.
      put(out, src, "\\g{", i);
      put(out, src, p_.substr(i + 1, j - (i + 1)), i);
      put(out, src, "}", i);
      return j;
    }
    // Copies the backslash and one byte. If that byte begins a multi-byte character, the rest of
    // the character follows through the caller's normal copying.
    put(out, src, p_.substr(i, 2), i);
    return i + 2;
  }

  // Translates a whole [...] starting at start and returns the index after its ]. The body is
  // gathered first because \S, the complement of a set, cannot be written as a member; if one
  // turns up, the class has to become a group around two classes.
  std::size_t char_class(std::size_t start) {
    std::size_t j = start + 1;
    bool negate = false;
    if (j < p_.size() && p_[j] == '^') {
      negate = true;
      ++j;
    }
    std::string body;
    std::vector<std::size_t> bsrc;
    bool not_space = false;
    bool first = true;
    for (;;) {
      if (j >= p_.size()) fail("unterminated character set", start);
      const char c = p_[j];
      // A ] directly after [ or [^ is a literal member, so []a] holds ] and a, and [] alone is
      // unterminated.
      if (c == ']' && !first) break;
      first = false;
      if (c == ']' || c == '[' || c == '^') {
        // Escaped so that the body means the same wherever it is placed, and so that
        // "[[:alpha:]]" stays Python's plain set rather than a POSIX class.
        const char lit[2] = {'\\', c};
        put(body, bsrc, std::string_view(lit, 2), j);
        ++j;
      } else if (c == '\\') {
        if (j + 1 >= p_.size()) fail("unterminated character set", start);
        if (p_[j + 1] == 'S') {
          // Only noted, not written to the body. Several \S in one class have the same effect as
          // one.
          not_space = true;
          j += 2;
        } else {
          // \s, octal and code-point escapes go through the shared routine, which adds the source
          // offsets to bsrc as well.
          j = escape(j, true, body, bsrc);
        }
      } else {
        put(body, bsrc, std::string_view(&p_[j], 1), j);
        ++j;
      }
    }
    const std::size_t end = j + 1;
    if (!not_space) {
      emit(negate ? "[^" : "[", start);
    } else if (body.empty()) {
      // [\S] is \S; [^\S] is \s.
      emit(negate ? "[" : "[^", start);
      emit(space(), start);
      emit("]", j);
      return end;
    } else if (!negate) {
      // A union: [\Sx] becomes (?:[x]|[^...]) with the whitespace set in the second class. The
      // outer group lets a following quantifier apply to the whole.
      emit("(?:[", start);
    } else {
      // Neither \S nor a member may match, so [^\Sx] becomes (?:(?![x])[...]): a whitespace
      // character that is not x. The look-ahead consumes nothing, so exactly one character is
      // matched.
      emit("(?:(?![", start);
    }
    out_.append(body);
    src_.insert(src_.end(), bsrc.begin(), bsrc.end());
    if (!not_space) {
      emit("]", j);
    } else if (!negate) {
      emit("]|[^", j);
      emit(space(), j);
      emit("])", j);
    } else {
      emit("])[", j);
      emit(space(), j);
      emit("])", j);
    }
    return end;
  }

  // {,n} is {0,n} in Python; PCRE2 reads it as literal text.
  std::size_t brace(std::size_t i) {
    // a{,3} becomes a{0,3}, and {,} becomes {0,}. Anything else, such as {2,3} or a lone brace,
    // has just its { copied here; the rest follows through run().
    std::size_t k = i + 1;
    if (k < p_.size() && p_[k] == ',') {
      ++k;
      while (k < p_.size() && is_digit(p_[k])) ++k;
      if (k < p_.size() && p_[k] == '}') {
        emit("{0", i);
        emit(p_.substr(i + 1, k + 1 - (i + 1)), i);
        return k + 1;
      }
    }
    emit("{", i);
    return i + 1;
  }

  // "(?" at i.
  std::size_t open_extension(std::size_t i) {
    const std::size_t k = i + 2;
    const char c = k < p_.size() ? p_[k] : '\0';
    // Comments are dropped, and returning before only_flags_so_far_ is touched lets global flags
    // follow a comment.
    if (c == '#') {
      // A comment; a backslash escapes the next character as in Python.
      std::size_t j = k + 1;
      while (j < p_.size() && p_[j] != ')') j += p_[j] == '\\' ? 2 : 1;
      if (j >= p_.size()) fail("missing ), unterminated comment", i);
      return j + 1;
    }
    // Assumes that something other than a global flag group follows. The global branch sets the
    // flag again, so (?i)(?m) is accepted while a(?i) is refused.
    const bool at_start = only_flags_so_far_;
    only_flags_so_far_ = false;
    if (c == 'P' && k + 1 < p_.size() && p_[k + 1] == '<') {
      open_capture(i, "(?P<");
      // The name and its closing > are left to run(), which copies them byte by byte.
      return k + 2;
    }
    if (c == 'P' && k + 1 < p_.size() && (p_[k + 1] == '=' || p_[k + 1] == '>')) {
      // A back-reference or call: no group of its own.
      const std::size_t close = p_.find(')', k);
      const std::size_t j = close == std::string_view::npos ? p_.size() : close + 1;
      emit(p_.substr(i, j - i), i);
      return j;
    }
    // (?<name> and (?'name' open captures; (?<= and (?<! are look-behinds and go on to the general
    // case below.
    if ((c == '<' && k + 1 < p_.size() && p_[k + 1] != '=' && p_[k + 1] != '!') || c == '\'') {
      open_capture(i, p_.substr(i, 3));
      return k + 1;
    }
    if (c == '(') {
      // A conditional: the condition names a group by number or by name; a bare name
      // goes in <> so PCRE2 cannot take it for one of its own conditions (R, DEFINE).
      const std::size_t close = p_.find(')', k + 1);
      if (close == std::string_view::npos) fail("missing ), unterminated name", k + 1);
      const std::string_view cond = p_.substr(k + 1, close - (k + 1));
      const bool plain_name =
          !cond.empty() && !is_digit(cond[0]) && cond[0] != '<' && cond[0] != '\'' &&
          cond[0] != '+' && cond[0] != '-';
      emit("(?(", i);
      if (plain_name) {
        emit("<", k + 1);
        emit(cond, k + 1);
        emit(">", k + 1);
      } else {
        emit(cond, k + 1);
      }
      emit(")", close);
      // The conditional is a group closed by its own ), so it needs a stack entry, though not a
      // capture number. The parentheses around the condition were consumed here.
      stack_.push_back({verbose_, 0});
      return close + 1;
    }
    // Inline flags: (?aiLmsux), (?flags:...), (?flags-flags:...).
    std::size_t j = k;
    // Letters before the minus are switched on, those after it switched off. The character after
    // them decides: a colon makes a scoped group, a parenthesis a global setting.
    std::string on, off;
    while (j < p_.size() && is_flag(p_[j])) on += p_[j++];
    bool has_minus = false;
    if (j < p_.size() && p_[j] == '-') {
      has_minus = true;
      ++j;
      while (j < p_.size() && is_flag(p_[j]))
        off += p_[j++];
    }
    const bool scoped = j < p_.size() && p_[j] == ':';
    const bool global = !has_minus && !on.empty() && j < p_.size() && p_[j] == ')';
    // Only "(?" is emitted; the characters after it, such as = or <!, go through run() like
    // ordinary text. The entry pushed here is taken off by the matching ).
    if (!scoped && !global) {
      // Look-around, atomic group and the rest: PCRE2 reads these as Python does.
      stack_.push_back({verbose_, 0});
      emit("(?", i);
      return k;
    }
    if (on.find('L') != std::string::npos || off.find('L') != std::string::npos)
      fail("bad inline flags: cannot use 'L' flag with a str pattern", k);
    if (off.find_first_of("au") != std::string::npos)
      fail("bad inline flags: cannot turn off flags 'a', 'u' and 'L'", k);
    const bool a = on.find('a') != std::string::npos;
    const bool u = on.find('u') != std::string::npos;
    if (a && u) fail("bad inline flags: flags 'a', 'u' and 'L' are incompatible", k);
    // a and u are taken out because they act through ascii_, which picks the whitespace set and,
    // in compile(), the Unicode option. The other letters go to PCRE2.
    std::string kept;
    for (char f : on)
      if (f != 'a' && f != 'u') kept += f;
    if (global) {
      if (!at_start) fail("global flags not at the start of the expression", i);
      only_flags_so_far_ = true;
      // Global flags stand before any translated \s, so all of them are written with the final
      // setting.
      if (a) ascii_ = true;
      if (u && ascii_) fail("ASCII and UNICODE flags are incompatible", k);
      if (kept.find('x') != std::string::npos) verbose_ = true;
      if (!kept.empty()) emit("(?" + kept + ")", i);
      return j + 1;
    }
    // Matching \w, \d, \s, \b by a different rule inside one group is not something
    // PCRE2 can switch per group; refuse it rather than match the wrong thing.
    if ((a && !ascii_) || (u && ascii_))
      fail("a group-scoped change between ASCII and Unicode matching is not supported", k);
    // The old verbose setting is saved before the flags change it, so that the closing parenthesis
    // brings it back.
    stack_.push_back({verbose_, 0});
    if (kept.find('x') != std::string::npos) verbose_ = true;
    if (off.find('x') != std::string::npos) verbose_ = false;
    emit("(?" + kept + (has_minus ? "-" + off : std::string()) + ":", i);
    return j + 1;
  }

  // strchr also finds the terminating zero of its string, so without the first test a NUL byte in
  // the pattern would pass for a flag.
  static bool is_flag(char c) { return c != '\0' && std::strchr("aiLmsux", c) != nullptr; }

  // Shared by the named-group spellings. Follows the same order as the plain ( case: number the
  // group, record its parent, then push it.
  void open_capture(std::size_t i, std::string_view opener) {
    ++captures_;
    parent_.push_back(innermost_capture());
    stack_.push_back({verbose_, captures_});
    emit(opener, i);
  }

  std::string_view p_;
  bool verbose_;
  // Stays true while only global flags, comments and ignored whitespace have been read.
  bool only_flags_so_far_ = true;
  int captures_ = 0;
  std::vector<Group> stack_;
};

}  // namespace

// The base is built from msg before msg_ takes it over by move; base classes are initialised first
// whatever the order in this list.
error::error(std::string msg, std::string pattern, std::optional<std::size_t> pos)
    : Error(pos ? msg + " at position " + std::to_string(*pos) : msg),
      msg_(std::move(msg)),
      pattern_(std::move(pattern)),
      pos_(pos) {}

namespace detail {

// The compiled form behind a Pattern. compile() fills it in, after which it is used through
// pointers to const; only the two lazy compilations below still change, each behind its own
// once_flag.
struct PatternImpl {
  std::string source;
  Flags flags = Flags::NONE;
  std::string translated;
  std::uint32_t options = 0;
  // Kept for the life of the pattern because the lazy compilations must use the same newline
  // setting as the first one.
  pcre2_compile_context* cctx = nullptr;
  pcre2_code* code = nullptr;
  int captures = 0;
  std::vector<std::pair<std::string, int>> names;  // in group order
  std::vector<int> parent;                         // empty when unknown

  // match() and fullmatch() get their own anchored compilations, made on first use:
  // PCRE2 runs JIT code only for anchoring fixed at compile time.
  mutable pcre2_code* anchored = nullptr;
  mutable pcre2_code* full = nullptr;
  mutable std::once_flag anchored_once;
  mutable std::once_flag full_once;

  // Not copyable, since the destructor frees the PCRE2 objects and a copy would free them twice.
  // The PCRE2 free functions accept null, so a pattern whose compilation failed halfway can be
  // destroyed too.
  PatternImpl() = default;
  PatternImpl(const PatternImpl&) = delete;
  PatternImpl& operator=(const PatternImpl&) = delete;
  ~PatternImpl() {
    pcre2_code_free(code);
    pcre2_code_free(anchored);
    pcre2_code_free(full);
    pcre2_compile_context_free(cctx);
  }

  // Recompiles the translated text with the original options plus extra. The result belongs to the
  // PatternImpl once the caller has stored it.
  pcre2_code* compile_with(std::uint32_t extra) const {
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()),
                                  translated.size(), options | extra, &err, &off, cctx);
    if (c == nullptr) throw error(error_text(err), source);
    pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);  // the interpreter runs when JIT cannot
    return c;
  }
  const pcre2_code* anchored_code() const {
    // Threads that ask together wait for a single compilation. If it throws, call_once leaves the
    // flag unset and the next call tries again.
    std::call_once(anchored_once, [this] { anchored = compile_with(PCRE2_ANCHORED); });
    return anchored;
  }
  const pcre2_code* full_code() const {
    // Anchored at both ends, so alternatives are tried until one reaches the end: a|ab fully
    // matches "ab", which checking the length after a plain anchored match would miss.
    std::call_once(full_once,
                   [this] { full = compile_with(PCRE2_ANCHORED | PCRE2_ENDANCHORED); });
    return full;
  }
  // Group 0, the whole match, plus the captures. Each pair takes two offsets, start and end.
  std::uint32_t pairs() const { return static_cast<std::uint32_t>(captures) + 1; }

  // The offsets are copied out of the per-thread match data.
  static Match make_match(const std::shared_ptr<const PatternImpl>& pat, std::string_view s,
                          const PCRE2_SIZE* ov, std::size_t anchor_byte, std::size_t anchor_cp) {
    Match m;
    m.pat_ = pat;
    m.subject_ = s;
    m.ovector_.assign(ov, ov + 2 * pat->pairs());
    m.anchor_byte_ = anchor_byte;
    m.anchor_cp_ = anchor_cp;
    return m;
  }
};

}  // namespace detail

namespace {

using detail::PatternImpl;

// Per-thread match state, so one Pattern serves many threads without locks. Every
// caller copies the offsets out before anything else can match on this thread (a
// sub() callback may run other patterns).
struct Scratch {
  // Grows and is reused, but not shrunk; it is freed when the thread ends.
  pcre2_match_data* md = nullptr;
  std::uint32_t cap = 0;
  pcre2_match_context* mctx = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  bool ctx_tried = false;

  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    pcre2_match_data_free(md);
    pcre2_match_context_free(mctx);
    pcre2_jit_stack_free(jit_stack);
  }
  pcre2_match_data* data(std::uint32_t pairs) {
    if (pairs > cap) {
      pcre2_match_data_free(md);
      // Starting at 16 pairs spares small patterns from reallocating in turn. An offset vector
      // larger than the pattern needs does no harm.
      cap = std::max<std::uint32_t>(pairs, 16);
      md = pcre2_match_data_create(cap, nullptr);
      if (md == nullptr) {
        // With cap back at 0 the next call allocates again instead of returning the null pointer.
        cap = 0;
        throw std::bad_alloc();
      }
    }
    return md;
  }
  // A JIT stack larger than the 32 KiB default, so deep backtracking over long
  // lines stays on the fast path.
  pcre2_match_context* context() {
    // Tried once per thread. If either allocation fails, matching goes on with PCRE2's defaults,
    // since a null context is allowed.
    if (!ctx_tried) {
      ctx_tried = true;
      mctx = pcre2_match_context_create(nullptr);
      jit_stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
      if (mctx != nullptr && jit_stack != nullptr) pcre2_jit_stack_assign(mctx, nullptr, jit_stack);
    }
    return mctx;
  }
};

thread_local Scratch scratch;

PCRE2_SPTR subject_ptr(std::string_view s) {
  // A default string_view has a null data pointer; PCRE2 gets the address of a real, empty buffer
  // instead.
  static const char empty[1] = {0};
  return reinterpret_cast<PCRE2_SPTR>(s.data() != nullptr ? s.data() : empty);
}

// Runs one match; the offsets stay valid until the next run on this thread.
const PCRE2_SIZE* run(const pcre2_code* code, std::uint32_t pairs, std::string_view s,
                      std::size_t len, std::size_t start, std::uint32_t opts) {
  // Needs start <= len and a subject already checked by require_utf8, because the UTF check is
  // switched off below. Null means no match; other failures throw.
  pcre2_match_data* md = scratch.data(pairs);
  pcre2_match_context* ctx = scratch.context();
  opts |= PCRE2_NO_UTF_CHECK;
  int rc = pcre2_match(code, subject_ptr(s), len, start, opts, md, ctx);
  // When even the enlarged JIT stack is too small, the interpreter runs the same match again; it
  // keeps its backtracking data on the heap.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(code, subject_ptr(s), len, start, opts | PCRE2_NO_JIT, md, ctx);
  if (rc == PCRE2_ERROR_NOMATCH) return nullptr;
  if (rc < 0) throw error("matching failed: " + error_text(rc));
  return pcre2_get_ovector_pointer(md);
}

void require_utf8(std::string_view s, std::size_t len) {
  // The message gives a byte offset, because code points cannot be counted dependably in
  // ill-formed text.
  if (auto bad = invalid_utf8_at(s, len))
    throw error("subject is not valid UTF-8 at byte offset " + std::to_string(*bad));
}

// pos/endpos (code points) as byte offsets, clamped as Python clamps them.
struct Bounds {
  bool empty = false;  // endpos before pos: nothing can match
  std::size_t pos_byte = 0;
  std::size_t pos_cp = 0;
  std::size_t end_byte = 0;
};

Bounds resolve(std::string_view s, std::size_t pos, std::size_t endpos) {
  Bounds b;
  // A pos past the end stops at the end: for "abc" and pos 10, both pos_byte and pos_cp become 3.
  b.pos_byte = pos == 0 ? 0 : walk_cps(s, 0, pos, &b.pos_cp);
  if (endpos == END) {
    b.end_byte = s.size();
  } else if (endpos < b.pos_cp) {
    // Compared after clamping pos. An endpos equal to pos is not empty in this sense, since a
    // pattern may still match the empty string there.
    b.empty = true;
  } else {
    std::size_t walked = 0;
    // Goes on from pos instead of from the start, so the stretch before pos is walked only once.
    b.end_byte = walk_cps(s, b.pos_byte, endpos - b.pos_cp, &walked);
  }
  // Checks from the start of the subject, not from pos, because look-behinds may read the text
  // before pos. Bytes after end_byte are not shown to PCRE2.
  if (!b.empty) require_utf8(s, b.end_byte);
  return b;
}

// Successive matches with Python's rule for empty ones: after an empty match the
// next may not be empty at the same place.
struct Scanner {
  const PatternImpl& impl;
  std::string_view s;
  std::size_t next;
  std::size_t end;
  bool last_empty = false;
  bool done = false;

  // For x* on "axb" this yields an empty match at 0, x at 1-2, then empty matches at 2 and 3.
  // After an empty match the search restarts at the same place but must find something non-empty
  // there or move on. The returned offsets last until the next match on this thread.
  const PCRE2_SIZE* step() {
    if (done || next > end) return nullptr;
    const PCRE2_SIZE* ov = run(impl.code, impl.pairs(), s, end, next,
                               last_empty ? PCRE2_NOTEMPTY_ATSTART : 0);
    if (ov == nullptr) {
      done = true;
      return nullptr;
    }
    last_empty = ov[0] == ov[1];
    // Never moves backwards, so the scan cannot return to text it has already passed.
    next = std::max<std::size_t>(ov[1], next);
    return ov;
  }
};

struct TemplatePiece {
  int group = -1;  // -1: literal text
  std::string text;
};

// Splits a replacement template into literal text and group numbers. Errors throw here, before any
// matching, so a bad template fails even if the pattern would not match.
std::vector<TemplatePiece> parse_template(std::string_view t, const PatternImpl& impl) {
  std::vector<TemplatePiece> pieces;
  auto lit = [&](std::string_view s) {
    // Text is added to the last piece when that is literal, so a run of plain text and escapes
    // makes one piece.
    if (pieces.empty() || pieces.back().group != -1) pieces.push_back({});
    pieces.back().text.append(s);
  };
  auto fail = [&](const std::string& msg, std::size_t at) {
    throw error(msg, std::string(t), count_cps(t, 0, at));
  };
  auto add_group = [&](int g, std::size_t at) {
    // Group 0 is allowed and means the whole match; \g<0> is the way to write it, as \0 is a NUL
    // character.
    if (g > impl.captures) fail("invalid group reference " + std::to_string(g), at);
    pieces.push_back({g, {}});
  };
  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t bs = t.find('\\', i);
    if (bs == std::string_view::npos) {
      lit(t.substr(i));
      break;
    }
    lit(t.substr(i, bs - i));
    if (bs + 1 >= t.size()) fail("bad escape (end of pattern)", bs);
    const char c = t[bs + 1];
    i = bs + 2;
    if (c == 'g') {
      if (i >= t.size() || t[i] != '<') fail("missing <", i);
      const std::size_t close = t.find('>', i + 1);
      if (close == std::string_view::npos) fail("missing >, unterminated name", i + 1);
      const std::string_view name = t.substr(i + 1, close - (i + 1));
      if (name.empty()) fail("missing group name", i + 1);
      // Bytes from 0x80 up count as letters, so names in other scripts are looked up; an unknown
      // one then fails as an unknown group.
      const bool ident = !is_digit(name[0]) && std::all_of(name.begin(), name.end(), [](char ch) {
        return is_ascii_letter(ch) || is_digit(ch) || ch == '_' ||
               static_cast<unsigned char>(ch) >= 0x80;
      });
      if (ident) {
        auto it = std::find_if(impl.names.begin(), impl.names.end(),
                               [&](const auto& n) { return n.first == name; });
        if (it == impl.names.end()) fail("unknown group name '" + std::string(name) + "'", i + 1);
        add_group(it->second, i + 1);
      } else {
        if (!std::all_of(name.begin(), name.end(), is_digit))
          fail("bad character in group name '" + std::string(name) + "'", i + 1);
        // Nine digits are at most 999999999, which fits an int, so stoi cannot overflow.
        if (name.size() > 9) fail("invalid group reference " + std::string(name), i + 1);
        add_group(std::stoi(std::string(name)), i + 1);
      }
      i = close + 1;
    } else if (c == '0') {
      std::uint32_t v = 0;
      // At most two more octal digits belong to \0: \012 is a newline, and \08 is a NUL followed
      // by the character 8.
      for (int k = 0; k < 2 && i < t.size() && is_octal(t[i]); ++k) v = v * 8 + (t[i++] - '0');
      std::string ch;
      text::append_utf8(ch, static_cast<char32_t>(v));
      lit(ch);
    } else if (is_digit(c)) {
      int g = c - '0';
      if (i < t.size() && is_digit(t[i])) {
        // The same rule as in patterns: \101 is octal 65, the letter A, while \10 is group 10.
        if (is_octal(c) && is_octal(t[i]) && i + 1 < t.size() && is_octal(t[i + 1])) {
          const std::uint32_t v = (c - '0') * 64 + (t[i] - '0') * 8 + (t[i + 1] - '0');
          if (v > 0377)
            fail("octal escape value " + std::string(t.substr(bs, 4)) +
                     " outside of range 0-0o377", bs);
          std::string ch;
          text::append_utf8(ch, static_cast<char32_t>(v));
          lit(ch);
          i += 2;
          continue;
        }
        g = g * 10 + (t[i++] - '0');
      }
      add_group(g, bs + 1);
    } else {
      // from and to are parallel: the character at an index in one stands for the character at
      // that index in the other.
      static constexpr std::string_view from = "abfnrtv\\";
      static constexpr std::string_view to = "\a\b\f\n\r\t\v\\";
      const std::size_t e = from.find(c);
      if (e != std::string_view::npos) {
        lit(to.substr(e, 1));
      } else if (is_ascii_letter(c)) {
        fail(std::string("bad escape \\") + c, bs);
      } else {
        lit(t.substr(bs, 2));  // unknown escapes of other characters stay as written
      }
    }
  }
  return pieces;
}

// ov must hold the offsets of a match of the pattern that the template was parsed for, because
// group numbers were checked only against that pattern.
void expand_into(std::string& out, const std::vector<TemplatePiece>& pieces, std::string_view s,
                 const PCRE2_SIZE* ov) {
  for (const auto& p : pieces) {
    if (p.group < 0) {
      out += p.text;
    } else {
      const PCRE2_SIZE a = ov[2 * p.group], b = ov[2 * p.group + 1];
      // A group that took no part in the match adds nothing, as in Python.
      if (a != PCRE2_UNSET) out.append(s.substr(a, b - a));
    }
  }
}

}  // namespace

// ---- Match ----

void Match::check_index(int g) const {
  if (g < 0 || g > pat_->captures) throw IndexError("no such group");
}

int Match::index_of(std::string_view name) const {
  for (const auto& [n, idx] : pat_->names)
    if (n == name) return idx;
  throw IndexError("no such group");
}

std::ptrdiff_t Match::cp_at(std::size_t byte) const {
  // Counts only between the anchor and the wanted byte, so a match deep in a large text does not
  // cost a walk from its start. A group captured in a look-behind can lie before the anchor, hence
  // the second case.
  if (byte >= anchor_byte_)
    return static_cast<std::ptrdiff_t>(anchor_cp_ + count_cps(subject_, anchor_byte_, byte));
  return static_cast<std::ptrdiff_t>(anchor_cp_ - count_cps(subject_, byte, anchor_byte_));
}

std::optional<std::string> Match::group(int g) const {
  check_index(g);
  const std::size_t a = ovector_[2 * g];
  // A group that took no part gives nullopt, which differs from an empty string for a group that
  // matched nothing.
  if (a == PCRE2_UNSET) return std::nullopt;
  return std::string(subject_.substr(a, ovector_[2 * g + 1] - a));
}
std::optional<std::string> Match::group(std::string_view name) const { return group(index_of(name)); }

std::ptrdiff_t Match::start_byte(int g) const {
  check_index(g);
  const std::size_t a = ovector_[2 * g];
  return a == PCRE2_UNSET ? -1 : static_cast<std::ptrdiff_t>(a);
}
std::ptrdiff_t Match::end_byte(int g) const {
  check_index(g);
  const std::size_t a = ovector_[2 * g + 1];
  return a == PCRE2_UNSET ? -1 : static_cast<std::ptrdiff_t>(a);
}
std::pair<std::ptrdiff_t, std::ptrdiff_t> Match::span_byte(int g) const {
  return {start_byte(g), end_byte(g)};
}
std::ptrdiff_t Match::start(int g) const {
  check_index(g);
  const std::size_t a = ovector_[2 * g];
  // -1 for a group that took no part. PCRE2_UNSET is the largest size_t, so it must not reach
  // cp_at.
  return a == PCRE2_UNSET ? -1 : cp_at(a);
}
std::ptrdiff_t Match::end(int g) const {
  check_index(g);
  const std::size_t a = ovector_[2 * g + 1];
  return a == PCRE2_UNSET ? -1 : cp_at(a);
}
std::pair<std::ptrdiff_t, std::ptrdiff_t> Match::span(int g) const { return {start(g), end(g)}; }
std::ptrdiff_t Match::start(std::string_view name) const { return start(index_of(name)); }
std::ptrdiff_t Match::end(std::string_view name) const { return end(index_of(name)); }
std::pair<std::ptrdiff_t, std::ptrdiff_t> Match::span(std::string_view name) const {
  return span(index_of(name));
}

std::vector<std::optional<std::string>> Match::groups() const {
  std::vector<std::optional<std::string>> out;
  // Starts at 1: the whole match is not part of groups().
  for (int g = 1; g <= pat_->captures; ++g) out.push_back(group(g));
  return out;
}

std::vector<std::pair<std::string, std::optional<std::string>>> Match::groupdict() const {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const auto& [name, idx] : pat_->names) out.emplace_back(name, group(idx));
  return out;
}

std::optional<int> Match::lastindex() const {
  // PCRE2 does not record which group closed last; it is the one ending furthest
  // right, and among those ending at the same place the outermost, else the latest.
  const auto& parent = pat_->parent;
  auto inside = [&](int g, int outer) {
    if (parent.empty()) return false;
    // Climbs from parent to parent until 0. A parent has a lower number than its child, so the
    // walk ends.
    for (int p = parent[g]; p != 0; p = parent[p])
      if (p == outer) return true;
    return false;
  };
  std::optional<std::size_t> best_end;
  // First pass: the furthest end among the groups that took part. With none, there is no last
  // index.
  for (int g = 1; g <= pat_->captures; ++g) {
    const std::size_t e = ovector_[2 * g + 1];
    if (ovector_[2 * g] != PCRE2_UNSET && (!best_end || e > *best_end)) best_end = e;
  }
  if (!best_end) return std::nullopt;
  std::optional<int> best;
  for (int g = 1; g <= pat_->captures; ++g) {
    if (ovector_[2 * g] == PCRE2_UNSET || ovector_[2 * g + 1] != *best_end) continue;
    // Second pass. For ((ab)) both groups end at 2 and group 2 lies inside group 1, so 1 stays.
    // For (a)() both end at 1 without nesting, so the later group 2 wins.
    if (!best || !inside(g, *best)) best = g;
  }
  return best;
}

std::string Match::expand(std::string_view repl_template) const {
  const auto pieces = parse_template(repl_template, *pat_);
  std::string out;
  expand_into(out, pieces, subject_, ovector_.data());
  return out;
}

// ---- MatchIterator ----

MatchIterator::MatchIterator(std::shared_ptr<const detail::PatternImpl> pat,
                             std::string_view subject, std::size_t pos_byte, std::size_t pos_cp,
                             std::size_t end_byte)
    : pat_(std::move(pat)),
      subject_(subject),
      next_byte_(pos_byte),
      end_byte_(end_byte),
      anchor_byte_(pos_byte),
      anchor_cp_(pos_cp) {}

std::optional<Match> MatchIterator::next() {
  if (done_) return std::nullopt;
  // The Scanner is rebuilt on each call from the saved position and empty-match state, so other
  // patterns may run on this thread between two calls.
  Scanner sc{*pat_, subject_, next_byte_, end_byte_, last_empty_, false};
  const PCRE2_SIZE* ov = sc.step();
  if (ov == nullptr) {
    done_ = true;
    return std::nullopt;
  }
  next_byte_ = sc.next;
  last_empty_ = sc.last_empty;
  // Code points are counted only over the stretch since the previous match, so a
  // whole scan costs one pass over the subject.
  const std::size_t s = ov[0];
  if (s >= anchor_byte_) {
    anchor_cp_ += count_cps(subject_, anchor_byte_, s);
  } else {
    anchor_cp_ -= count_cps(subject_, s, anchor_byte_);
  }
  anchor_byte_ = s;
  return detail::PatternImpl::make_match(pat_, subject_, ov, anchor_byte_, anchor_cp_);
}

// ---- Pattern ----

std::optional<Match> Pattern::match(std::string_view subject, std::size_t pos,
                                    std::size_t endpos) const {
  // match, fullmatch and search differ only in which compiled code they run. The offsets are
  // copied out by make_match, with pos as the anchor for counting code points.
  const Bounds b = resolve(subject, pos, endpos);
  if (b.empty) return std::nullopt;
  const PCRE2_SIZE* ov =
      run(impl_->anchored_code(), impl_->pairs(), subject, b.end_byte, b.pos_byte, 0);
  if (ov == nullptr) return std::nullopt;
  return detail::PatternImpl::make_match(impl_, subject, ov, b.pos_byte, b.pos_cp);
}

std::optional<Match> Pattern::fullmatch(std::string_view subject, std::size_t pos,
                                        std::size_t endpos) const {
  const Bounds b = resolve(subject, pos, endpos);
  if (b.empty) return std::nullopt;
  const PCRE2_SIZE* ov =
      run(impl_->full_code(), impl_->pairs(), subject, b.end_byte, b.pos_byte, 0);
  if (ov == nullptr) return std::nullopt;
  return detail::PatternImpl::make_match(impl_, subject, ov, b.pos_byte, b.pos_cp);
}

std::optional<Match> Pattern::search(std::string_view subject, std::size_t pos,
                                     std::size_t endpos) const {
  const Bounds b = resolve(subject, pos, endpos);
  if (b.empty) return std::nullopt;
  const PCRE2_SIZE* ov = run(impl_->code, impl_->pairs(), subject, b.end_byte, b.pos_byte, 0);
  if (ov == nullptr) return std::nullopt;
  return detail::PatternImpl::make_match(impl_, subject, ov, b.pos_byte, b.pos_cp);
}

MatchIterator Pattern::finditer(std::string_view subject, std::size_t pos,
                                std::size_t endpos) const {
  // Bounds and UTF-8 are checked here, so a bad subject throws at this call and not at the first
  // next().
  const Bounds b = resolve(subject, pos, endpos);
  MatchIterator it(impl_, subject, b.pos_byte, b.pos_cp, b.end_byte);
  it.done_ = b.empty;
  return it;
}

std::vector<std::string> Pattern::findall(std::string_view subject, std::size_t pos,
                                          std::size_t endpos) const {
  if (impl_->captures > 1)
    throw error("findall of a pattern with more than one group needs findall_tuples",
                impl_->source);
  std::vector<std::string> out;
  const Bounds b = resolve(subject, pos, endpos);
  if (b.empty) return out;
  Scanner sc{*impl_, subject, b.pos_byte, b.end_byte};
  // 0 or 1, so the same line takes the whole match when there is no group and the single group
  // otherwise. A group that took no part gives an empty string.
  const int g = impl_->captures;
  while (const PCRE2_SIZE* ov = sc.step()) {
    const PCRE2_SIZE a = ov[2 * g];
    out.emplace_back(a == PCRE2_UNSET ? std::string_view() : subject.substr(a, ov[2 * g + 1] - a));
  }
  return out;
}

std::vector<std::vector<std::string>> Pattern::findall_tuples(std::string_view subject,
                                                              std::size_t pos,
                                                              std::size_t endpos) const {
  std::vector<std::vector<std::string>> out;
  const Bounds b = resolve(subject, pos, endpos);
  if (b.empty) return out;
  Scanner sc{*impl_, subject, b.pos_byte, b.end_byte};
  while (const PCRE2_SIZE* ov = sc.step()) {
    auto& row = out.emplace_back();
    // One entry per capture, empty for a group that took no part; a pattern without groups gives
    // empty rows.
    for (int g = 1; g <= impl_->captures; ++g) {
      const PCRE2_SIZE a = ov[2 * g];
      row.emplace_back(a == PCRE2_UNSET ? std::string_view() : subject.substr(a, ov[2 * g + 1] - a));
    }
  }
  return out;
}

std::pair<std::string, std::size_t> Pattern::subn(std::string_view repl_template,
                                                  std::string_view subject,
                                                  std::size_t count) const {
  const auto pieces = parse_template(repl_template, *impl_);
  require_utf8(subject, subject.size());
  Scanner sc{*impl_, subject, 0, subject.size()};
  std::string out;
  std::size_t last = 0, n = 0;
  // A count of 0 means no limit, and n counts the replacements made.
  while (count == 0 || n < count) {
    const PCRE2_SIZE* ov = sc.step();
    if (ov == nullptr) break;
    // The text between two matches is copied unchanged; the rest after the last match follows the
    // loop.
    out.append(subject.substr(last, ov[0] - last));
    expand_into(out, pieces, subject, ov);
    last = ov[1];
    ++n;
  }
  out.append(subject.substr(last));
  return {std::move(out), n};
}

std::pair<std::string, std::size_t> Pattern::subn(
    const std::function<std::string(const Match&)>& repl, std::string_view subject,
    std::size_t count) const {
  // Goes through MatchIterator rather than a bare Scanner because repl may run patterns of its
  // own, which would overwrite the thread's offsets; each Match has its own copy.
  MatchIterator it = finditer(subject);
  std::string out;
  std::size_t last = 0, n = 0;
  while (count == 0 || n < count) {
    std::optional<Match> m = it.next();
    if (!m) break;
    const std::size_t s = m->ovector_[0], e = m->ovector_[1];
    out.append(subject.substr(last, s - last));
    out += repl(*m);
    last = e;
    ++n;
  }
  out.append(subject.substr(last));
  return {std::move(out), n};
}

std::string Pattern::sub(std::string_view repl_template, std::string_view subject,
                         std::size_t count) const {
  return subn(repl_template, subject, count).first;
}

std::string Pattern::sub(const std::function<std::string(const Match&)>& repl,
                         std::string_view subject, std::size_t count) const {
  return subn(repl, subject, count).first;
}

std::vector<std::optional<std::string>> Pattern::split(std::string_view subject,
                                                       std::size_t maxsplit) const {
  require_utf8(subject, subject.size());
  Scanner sc{*impl_, subject, 0, subject.size()};
  std::vector<std::optional<std::string>> out;
  std::size_t last = 0, n = 0;
  while (maxsplit == 0 || n < maxsplit) {
    const PCRE2_SIZE* ov = sc.step();
    if (ov == nullptr) break;
    // Python's split: the text before each match, then its captures, then the rest. Splitting
    // "a-b" by (-) gives a, -, b. An empty match splits too.
    out.emplace_back(std::string(subject.substr(last, ov[0] - last)));
    for (int g = 1; g <= impl_->captures; ++g) {
      const PCRE2_SIZE a = ov[2 * g];
      if (a == PCRE2_UNSET) {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(std::string(subject.substr(a, ov[2 * g + 1] - a)));
      }
    }
    last = ov[1];
    ++n;
  }
  // Added even when empty, so there is always at least one element; a subject without a match
  // comes back whole.
  out.emplace_back(std::string(subject.substr(last)));
  return out;
}

const std::string& Pattern::pattern() const noexcept { return impl_->source; }
Flags Pattern::flags() const noexcept { return impl_->flags; }
int Pattern::groups() const noexcept { return impl_->captures; }
std::vector<std::pair<std::string, int>> Pattern::groupindex() const { return impl_->names; }

// ---- compile, escape ----

Pattern compile(std::string_view pattern, Flags flags) {
  Translator tr(pattern, flags);
  tr.run();

  auto impl = std::make_shared<detail::PatternImpl>();
  impl->source = std::string(pattern);
  impl->flags = flags;
  impl->translated = std::move(tr.out_);
  std::uint32_t opts = PCRE2_UTF | PCRE2_NEVER_BACKSLASH_C | PCRE2_ALT_CIRCUMFLEX;
  // Asks the translator, not flags, because (?a) in the pattern can switch to ASCII as well. This
  // keeps \w, \d and \b in line with the whitespace set already written into the text.
  if (!tr.ascii_) opts |= PCRE2_UCP;
  if (has_flag(flags, Flags::IGNORECASE)) opts |= PCRE2_CASELESS;
  if (has_flag(flags, Flags::MULTILINE)) opts |= PCRE2_MULTILINE;
  if (has_flag(flags, Flags::DOTALL)) opts |= PCRE2_DOTALL;
  if (has_flag(flags, Flags::VERBOSE)) opts |= PCRE2_EXTENDED;
  impl->options = opts;
  impl->cctx = pcre2_compile_context_create(nullptr);
  if (impl->cctx == nullptr) throw std::bad_alloc();
  // Only \n ends a line for ., ^ and $, as in Python.
  pcre2_set_newline(impl->cctx, PCRE2_NEWLINE_LF);

  int err = 0;
  PCRE2_SIZE off = 0;
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(impl->translated.data()),
                             impl->translated.size(), opts, &err, &off, impl->cctx);
  // Source offsets exist per output byte; an error reported at the end of the translated text
  // falls back to the end of the pattern.
  if (impl->code == nullptr) {
    // Report the place in the pattern as written, in code points.
    const std::size_t at = off < tr.src_.size() ? tr.src_[off] : pattern.size();
    throw error(error_text(err), std::string(pattern),
                count_cps(pattern, 0, std::min(at, pattern.size())));
  }
  pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE);  // the interpreter runs when JIT cannot

  std::uint32_t cc = 0;
  pcre2_pattern_info(impl->code, PCRE2_INFO_CAPTURECOUNT, &cc);
  // PCRE2's own count decides, since it fixes the layout of the offsets.
  impl->captures = static_cast<int>(cc);
  std::uint32_t name_count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMETABLE, &table);
  for (std::uint32_t k = 0; k < name_count; ++k) {
    const PCRE2_SPTR e = table + static_cast<std::size_t>(k) * entry_size;
    // Each table entry is the group number in two bytes, high byte first, then the name ending in
    // a zero byte.
    const int idx = (e[0] << 8) | e[1];
    impl->names.emplace_back(reinterpret_cast<const char*>(e + 2), idx);
  }
  // PCRE2 lists names alphabetically, while groupdict() and groupindex() give them in group order.
  std::stable_sort(impl->names.begin(), impl->names.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  // Kept only if both sides counted the same groups. In (?|(a)|(b)) the translator counts two and
  // PCRE2 one, so the numbers would not fit; lastindex() then goes without nesting.
  if (static_cast<int>(tr.parent_.size()) == impl->captures + 1) impl->parent = std::move(tr.parent_);
  return Pattern(std::move(impl));
}

std::string escape(std::string_view text) {
  // Space and # are included because they have a meaning in verbose patterns. Bytes from 0x80 up
  // are not, so multi-byte characters are not split by a backslash.
  static constexpr std::string_view special = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace kavri::rt::re
