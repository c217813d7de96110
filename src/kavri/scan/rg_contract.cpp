/*
 * Turns a keyword into ripgrep arguments, into a verdict on a folded line, and into the terms an
 * index may ask for, with one set of word and case rules behind the three. Lines pass through fold
 * and keys outside ASCII through fold_key, so matching is a byte search, plus a look at the
 * preceding character for ASCII words. ASCII input takes short byte-wise paths; other text is
 * decoded by code point, and word tests on it use a table built on first use. Threads share that
 * read-only table and a mutex-guarded memo of folded keys.
 */
#include "kavri/scan/rg_contract.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "kavri/rt/text.h"

namespace kavri::rg_contract {

// These ranges must stay the same as those in is_cjk, which tests decoded characters without a
// pattern.
const std::string CJK_CLASS =
    "[\u3040-\u30FF\u3400-\u4DBF\u4E00-\u9FFF\uAC00-\uD7AF\uF900-\uFAFF\U00020000-\U0002A6DF]";

namespace {

constexpr std::size_t FOLD_KEY_MEMO_MAX = 4096;
constexpr char32_t DOTTED_CAPITAL_I = 0x0130;
constexpr std::string_view DOTTED_CAPITAL_I_UTF8 = "\u0130";
// What full lowercasing makes of U+0130: two code points, which fold_key turns back into one.
constexpr std::string_view I_WITH_COMBINING_DOT = "i\u0307";

// Each source is a lowered character whose simple-folding class has another
// representative; no target is itself a source, so the table is idempotent.
constexpr std::array<std::pair<char32_t, char32_t>, 25> FOLD_FIXUPS{{
    {0x00B5, 0x03BC}, {0x017F, 0x0073}, {0x0345, 0x03B9}, {0x03C2, 0x03C3}, {0x03D0, 0x03B2},
    {0x03D1, 0x03B8}, {0x03D5, 0x03C6}, {0x03D6, 0x03C0}, {0x03F0, 0x03BA}, {0x03F1, 0x03C1},
    {0x03F5, 0x03B5}, {0x1C80, 0x0432}, {0x1C81, 0x0434}, {0x1C82, 0x043E}, {0x1C83, 0x0441},
    {0x1C84, 0x0442}, {0x1C85, 0x0442}, {0x1C86, 0x044A}, {0x1C87, 0x0463}, {0x1C88, 0xA64B},
    {0x1E9B, 0x1E61}, {0x1FBE, 0x03B9}, {0x1FD3, 0x0390}, {0x1FE3, 0x03B0}, {0xFB06, 0xFB05},
}};

// Symbols (circled and squared Latin letters) that are Alphabetic although their
// general category is not a letter.
constexpr std::array<std::pair<char32_t, char32_t>, 4> ALPHABETIC_SYMBOL_RANGES{{
    {0x24B6, 0x24E9}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169}, {0x1F170, 0x1F189}}};

// Eight bytes at a time: every match line of a scan passes through here.
bool is_ascii(std::string_view s) noexcept {
  const char* p = s.data();
  std::size_t n = s.size();
  // Bytes are only ORed together, so machine byte order does not matter; a single byte of 0x80 or
  // more leaves a top bit set.
  std::uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word = 0;
    // A copy rather than a pointer cast, because p may have any alignment.
    std::memcpy(&word, p, 8);
    high |= word;
  }
  // Leftover bytes land in the lowest byte, whose top bit the mask also tests. Of eleven bytes,
  // the loop above takes eight and this one three.
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ULL) == 0;
}

bool is_ascii_word_byte(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void ascii_lower_in_place(std::string& s) noexcept {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  ascii_lower_in_place(out);
  return out;
}

bool is_cjk(char32_t c) noexcept {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2A6DF);
}

char32_t fixup_target(char32_t c) noexcept {
  // 0xB5 is the smallest source in FOLD_FIXUPS, so lower characters, ASCII included, skip the
  // scan. An entry below it would need a lower bound here.
  if (c < 0xB5) return c;
  for (const auto& [from, to] : FOLD_FIXUPS) {
    if (from == c) return to;
  }
  return c;
}

// The non-ASCII word test for every code point, computed once: one bit per code
// point takes 136 KiB and makes each later test a single lookup, which is cheaper
// than any memo of recent answers.
class WordTable {
 public:
  // The size is rounded up to whole 64-bit words. Code point c has bit c % 64 of word c / 64:
  // U+00E9 is 233, so word 3, bit 41.
  WordTable() : bits_((0x110000 + 63) / 64, 0) {
    for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      if (detail::is_non_ascii_word_char(c)) bits_[c / 64] |= std::uint64_t{1} << (c % 64);
    }
  }
  // The range test comes first because a larger value would index past the end of bits_.
  bool test(char32_t c) const noexcept { return c <= 0x10FFFF && ((bits_[c / 64] >> (c % 64)) & 1U) != 0; }

 private:
  std::vector<std::uint64_t> bits_;
};

const WordTable& word_table() {
  static const WordTable table;
  return table;
}

// A bounded least-recently-used memo shared by all threads.
class FoldKeyMemo {
 public:
  // Returns a copy made under the lock, since another thread may evict the entry once the lock is
  // released.
  std::optional<std::string> get(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(std::string(key));
    if (it == index_.end()) return std::nullopt;
    // splice relinks the node without moving it, so the iterators held in index_ stay valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void put(std::string key, std::string value) {
    std::lock_guard lock(mutex_);
    // Two threads can miss on the same key and both fold it. The result depends on the key alone,
    // so the first value stays and the entry only becomes the newest.
    if (auto it = index_.find(key); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(std::move(key), order_.begin());
    if (order_.size() > FOLD_KEY_MEMO_MAX) {
      // The index entry goes first: its key is read from the list node that pop_back destroys.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<std::string, std::string>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> index_;
};

FoldKeyMemo& fold_key_memo() {
  static FoldKeyMemo memo;
  return memo;
}

// The character that ends just before byte pos (pos > 0) of valid UTF-8 text.
char32_t char_before(std::string_view s, std::size_t pos) noexcept {
  // Steps back over continuation bytes (10xxxxxx), at most three, as a UTF-8 character has at most
  // four bytes. With "é" in bytes 0 and 1 and pos 2, start goes from 1 to 0.
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t p = start;
  return rt::text::next_cp(s, p);
}

template <class Pred>
std::vector<detail::WordRunSpan> runs_where(std::string_view text, Pred pred) {
  std::vector<detail::WordRunSpan> out;
  // index counts code points for the reported offsets, while pos counts bytes for cutting out the
  // run. With a word test, "é ab" gives a second run with start 2 and end 4, though it begins at
  // byte 3.
  std::size_t index = 0;
  std::size_t pos = 0;
  bool open = false;
  std::size_t run_start = 0;
  std::size_t run_byte = 0;
  while (pos < text.size()) {
    const std::size_t byte = pos;
    const char32_t c = rt::text::next_cp(text, pos);
    if (pred(c)) {
      if (!open) {
        open = true;
        run_start = index;
        run_byte = byte;
      }
    } else if (open) {
      out.push_back({run_start, index, std::string(text.substr(run_byte, byte - run_byte))});
      open = false;
    }
    ++index;
  }
  // A run that reaches the end of the text meets no closing character, so it is closed here.
  if (open) out.push_back({run_start, index, std::string(text.substr(run_byte))});
  return out;
}

}  // namespace

namespace detail {

bool is_non_ascii_word_char(char32_t ch) noexcept {
  // The join controls are format characters by general category, so the mask test below would miss
  // them.
  if (ch == 0x200C || ch == 0x200D) return true;
  for (const auto& [lo, hi] : ALPHABETIC_SYMBOL_RANGES) {
    if (ch >= lo && ch <= hi) return true;
  }
  if (ch > 0x10FFFF) return false;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(ch));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_NL_MASK | U_GC_PC_MASK)) != 0;
}

std::vector<WordRunSpan> word_run_spans(std::string_view text) { return runs_where(text, is_word_char); }

}  // namespace detail

std::string normalize_rg_keyword(std::string_view kw) {
  std::string out;
  out.reserve(kw.size());
  // A space is only noted, then written once another character follows. This trims both ends and
  // merges runs: "  a \t b " becomes "a b".
  bool pending_space = false;
  for (std::size_t pos = 0; pos < kw.size();) {
    const std::size_t byte = pos;
    const char32_t c = rt::text::next_cp(kw, pos);
    if (rt::text::isspace(c)) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) out += ' ';
    pending_space = false;
    out.append(kw.substr(byte, pos - byte));
  }
  return out;
}

bool is_word_keyword(std::string_view keyword) {
  return !keyword.empty() &&
         std::all_of(keyword.begin(), keyword.end(), [](char c) { return is_ascii_word_byte(static_cast<unsigned char>(c)); });
}

std::vector<std::string> rg_fixed_literals(std::string_view kw) {
  std::string literal = normalize_rg_keyword(kw);
  if (literal.empty()) return {};
  return {std::move(literal)};
}

std::vector<std::string> rg_presence_probe_args(std::string_view kw) {
  const auto literals = rg_fixed_literals(kw);
  if (literals.empty()) return {};
  std::vector<std::string> args;
  if (std::all_of(literals.begin(), literals.end(), [](const std::string& l) { return is_word_keyword(l); })) {
    for (const auto& literal : literals) {
      args.emplace_back("-e");
      // A word keyword holds only letters, digits and underscores, so it needs no escaping inside
      // the pattern.
      args.push_back("\\b" + literal);
    }
    return args;
  }
  args.emplace_back("-F");
  for (const auto& literal : literals) {
    args.emplace_back("-e");
    args.push_back(literal);
  }
  return args;
}

std::string fold(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  std::string lowered;
  if (text.find(DOTTED_CAPITAL_I_UTF8) != std::string_view::npos) {
    // Lowering U+0130 would give "i" + U+0307, which contains an i that ripgrep
    // never matches it with, and would shift every later offset.
    std::size_t start = 0;
    while (true) {
      const std::size_t hit = text.find(DOTTED_CAPITAL_I_UTF8, start);
      lowered += rt::text::lower(text.substr(start, hit == std::string_view::npos ? std::string_view::npos : hit - start));
      if (hit == std::string_view::npos) break;
      // The character is copied unlowered and the search resumes after it: "İX" becomes "İx".
      lowered += DOTTED_CAPITAL_I_UTF8;
      start = hit + DOTTED_CAPITAL_I_UTF8.size();
    }
  } else {
    lowered = rt::text::lower(text);
  }
  // A first pass looks for a character to fix, so text without one is returned without being
  // rebuilt.
  bool needs_fixup = false;
  for (std::size_t pos = 0; pos < lowered.size() && !needs_fixup;) {
    const char32_t c = rt::text::next_cp(lowered, pos);
    needs_fixup = fixup_target(c) != c;
  }
  if (!needs_fixup) return lowered;
  std::string out;
  out.reserve(lowered.size());
  for (std::size_t pos = 0; pos < lowered.size();) rt::text::append_utf8(out, fixup_target(rt::text::next_cp(lowered, pos)));
  return out;
}

void fold_into(std::string_view text, std::string& out) {
  if (!is_ascii(text)) {
    out = fold(text);
    return;
  }
  out.assign(text);
  ascii_lower_in_place(out);
}

std::string superset_fold(std::string_view text) { return rt::text::casefold(text); }

bool is_word_char(char32_t ch) noexcept {
  if (ch < 0x80) return is_ascii_word_byte(static_cast<unsigned char>(ch));
  return word_table().test(ch);
}

std::vector<std::string> word_runs(std::string_view text) {
  std::vector<std::string> out;
  if (is_ascii(text)) {
    std::size_t i = 0;
    while (i < text.size()) {
      if (!is_ascii_word_byte(static_cast<unsigned char>(text[i]))) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < text.size() && is_ascii_word_byte(static_cast<unsigned char>(text[j]))) ++j;
      out.emplace_back(text.substr(i, j - i));
      i = j;
    }
    return out;
  }
  for (auto& span : detail::word_run_spans(text)) out.push_back(std::move(span.run));
  return out;
}

std::string fold_key(std::string_view key) {
  if (is_ascii(key)) return ascii_lower(key);
  FoldKeyMemo& memo = fold_key_memo();
  if (auto hit = memo.get(key)) return *hit;
  // Restoring must come before folding, because fold keeps U+0130 whole. A keyword "İx" lowered to
  // "i" + U+0307 + "x" would otherwise miss the folded line "İx".
  std::string restored = rt::text::replace(key, I_WITH_COMBINING_DOT, DOTTED_CAPITAL_I_UTF8);
  std::string folded = fold(restored);
  memo.put(std::string(key), folded);
  return folded;
}

namespace {

// An ASCII word key occurs in the folded line at the start of a word run. The key is
// ASCII, so its occurrences start on ASCII bytes and moving on by one byte is moving
// on by one code point.
bool starts_word_run(std::string_view key, std::string_view folded_line) {
  // A hit inside a word does not end the search. For "cat" in "concat cat", the hit at 3 follows
  // "n" and is passed over; the one at 7 follows a space and counts.
  for (std::size_t pos = folded_line.find(key); pos != std::string_view::npos; pos = folded_line.find(key, pos + 1)) {
    if (pos == 0 || !is_word_char(char_before(folded_line, pos))) return true;
  }
  return false;
}

}  // namespace

// An ASCII key is searched as given, so the caller must have lowered it: "Cat" finds nothing in a
// folded line.
bool line_matches(std::string_view key, std::string_view folded_line) {
  if (key.empty()) return false;
  if (!is_ascii(key)) return folded_line.find(fold_key(key)) != std::string_view::npos;
  if (!is_word_keyword(key)) return folded_line.find(key) != std::string_view::npos;
  return starts_word_run(key, folded_line);
}

LineKey::LineKey(std::string_view key) {
  if (key.empty()) return;
  const bool ascii = is_ascii(key);
  // Mirrors the branches of line_matches, so a rule changed in one must change in the other. An
  // empty key has already returned and stays Kind::never.
  kind_ = ascii && is_word_keyword(key) ? Kind::word_prefix : Kind::substring;
  needle_ = ascii ? std::string(key) : fold_key(key);
}

bool LineKey::matches(std::string_view folded_line) const {
  switch (kind_) {
    case Kind::never:
      return false;
    case Kind::substring:
      return folded_line.find(needle_) != std::string_view::npos;
    case Kind::word_prefix:
      return starts_word_run(needle_, folded_line);
  }
  return false;
}

std::vector<std::string> cjk_runs(std::string_view text) {
  std::vector<std::string> out;
  for (auto& span : runs_where(text, is_cjk)) out.push_back(std::move(span.run));
  return out;
}

bool is_cjk_text(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    if (!is_cjk(rt::text::next_cp(text, pos))) return false;
  }
  return true;
}

// Tries the exact forms first, then collects terms that every matching line must contain.
// "foo-bar" is neither an ASCII word nor all CJK; "foo" starts at 0 and is dropped, "bar" reaches
// the end, and the result is Necessary with prefix_word "bar".
IndexExpression index_expression(std::string_view keyword) {
  const std::string lowered = rt::text::lower(keyword);
  if (lowered.empty()) return Abstain{"empty"};
  if (is_word_keyword(lowered)) return WordPrefix{lowered};
  const std::string key = fold_key(lowered);
  if (is_cjk_text(key)) return CjkRun{key};
  const std::size_t length = rt::text::cp_len(key);
  std::vector<std::string> exact;
  std::optional<std::string> prefix;
  for (auto& span : detail::word_run_spans(key)) {
    if (span.start == 0) continue;  // may be the tail of a longer word run in the line
    if (span.end < length) {
      // Characters of the keyword bound this run on both sides, so a matching line holds it as a
      // whole word: "foo" in ".foo.".
      if (std::find(exact.begin(), exact.end(), span.run) == exact.end()) exact.push_back(span.run);
    } else {
      // The run touches the end of the keyword and may continue in the line, so only its beginning
      // is certain.
      prefix = span.run;
    }
  }
  std::vector<std::string> cjk;
  for (auto& run : cjk_runs(key)) {
    if (std::find(cjk.begin(), cjk.end(), run) == cjk.end()) cjk.push_back(std::move(run));
  }
  // Reached by keywords such as "c++", whose one word run starts at 0 and has no CJK text.
  if (exact.empty() && !prefix && cjk.empty()) return Abstain{"word suffix only"};
  return Necessary{std::move(exact), std::move(prefix), std::move(cjk)};
}

}  // namespace kavri::rg_contract
