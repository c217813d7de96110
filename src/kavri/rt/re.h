// Regular expressions with Python's `re` semantics, over UTF-8 text.
//
// kavri's matching rules (query parsing, symbol and secret scans, text cleaning) are
// written as Python patterns, so every module that matches text calls this one:
// patterns use Python syntax, match over Unicode code points, and report offsets in
// code points. Behind it sits PCRE2 (UTF + UCP, JIT); Python syntax that PCRE2 reads
// differently is rewritten once, at compile time.
//
// Compile a pattern once and keep it (a function-local `static const Pattern`):
// compiling is far more expensive than matching. A Pattern is immutable and may be
// used from many threads at once.
//
// Subjects must be valid UTF-8: kavri decodes file text with U+FFFD replacement
// before matching. A subject with invalid UTF-8 raises re::error; it never reads out
// of bounds. A Match refers to the subject it came from (string() is a view), so
// the subject must outlive the Match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/rt/errors.h"
#include "kavri/rt/pull_range.h"

namespace kavri::rt::re {

// Raised for a bad pattern, a bad replacement template or a subject that cannot be
// matched (invalid UTF-8, a match that exceeds the engine's limits). what() reads
// like Python's: "missing ), unterminated subpattern at position 0".
class error : public Error {
 public:
  explicit error(std::string msg, std::string pattern = {},
                 std::optional<std::size_t> pos = std::nullopt);
  const char* type_name() const noexcept override { return "re.error"; }
  // The message without the position.
  const std::string& msg() const noexcept { return msg_; }
  const std::string& pattern() const noexcept { return pattern_; }
  // Offset into the pattern (or template), in code points, where one is known.
  std::optional<std::size_t> pos() const noexcept { return pos_; }

 private:
  std::string msg_;
  std::string pattern_;
  std::optional<std::size_t> pos_;
};

enum class Flags : std::uint32_t {
  NONE = 0,
  IGNORECASE = 1u << 0,
  MULTILINE = 1u << 1,
  DOTALL = 1u << 2,
  VERBOSE = 1u << 3,
  // \w, \W, \b, \B, \d, \D, \s, \S match ASCII only. (Unlike Python, IGNORECASE
  // still folds non-ASCII letters under it: PCRE2 10.42 cannot restrict that.) Only
  // as a flag or a leading (?a): a group-scoped (?a:...) raises re::error.
  ASCII = 1u << 4,
};
constexpr Flags operator|(Flags a, Flags b) {
  return static_cast<Flags>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr Flags operator&(Flags a, Flags b) {
  return static_cast<Flags>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}
constexpr bool has_flag(Flags set, Flags f) { return (set & f) != Flags::NONE; }

// "To the end of the subject" for endpos.
inline constexpr std::size_t END = static_cast<std::size_t>(-1);

namespace detail {
struct PatternImpl;
}

class Match {
 public:
  // Group 0 is the whole match. Absent when the group did not take part in the
  // match. An index or name the pattern does not have raises IndexError.
  std::optional<std::string> group(int g = 0) const;
  std::optional<std::string> group(std::string_view name) const;

  // Offsets in code points of the whole subject; -1 for a group that did not
  // take part (as Python's start()/end()/span()).
  std::ptrdiff_t start(int g = 0) const;
  std::ptrdiff_t end(int g = 0) const;
  std::pair<std::ptrdiff_t, std::ptrdiff_t> span(int g = 0) const;
  std::ptrdiff_t start(std::string_view name) const;
  std::ptrdiff_t end(std::string_view name) const;
  std::pair<std::ptrdiff_t, std::ptrdiff_t> span(std::string_view name) const;

  // The same in bytes of the UTF-8 subject.
  std::ptrdiff_t start_byte(int g = 0) const;
  std::ptrdiff_t end_byte(int g = 0) const;
  std::pair<std::ptrdiff_t, std::ptrdiff_t> span_byte(int g = 0) const;

  // Groups 1..n; absent for groups that did not take part.
  std::vector<std::optional<std::string>> groups() const;
  // Named groups in the order they appear in the pattern.
  std::vector<std::pair<std::string, std::optional<std::string>>> groupdict() const;
  // The index of the last group that closed, as Python reports it; absent when no
  // group took part.
  std::optional<int> lastindex() const;
  // The replacement template expanded for this match (the rules of sub()).
  std::string expand(std::string_view repl_template) const;

  // The whole subject passed to the call that made this match.
  std::string_view string() const noexcept { return subject_; }

 private:
  friend struct detail::PatternImpl;
  friend class Pattern;
  friend class MatchIterator;
  Match() = default;
  int index_of(std::string_view name) const;
  void check_index(int g) const;
  std::ptrdiff_t cp_at(std::size_t byte) const;

  std::shared_ptr<const detail::PatternImpl> pat_;
  std::string_view subject_;
  std::vector<std::size_t> ovector_;  // byte offsets, pairs per group
  // A byte offset whose code-point offset is known: code points are counted from
  // here on demand, so a match never pays for converting the whole subject.
  std::size_t anchor_byte_ = 0;
  std::size_t anchor_cp_ = 0;
};

// Successive non-overlapping matches, as Python's finditer: after an empty match
// the next one may not be empty at the same place, but a non-empty one may start
// there. Code-point offsets are counted incrementally from match to match.
// Walked with range-for through PullRange.
class MatchIterator : public PullRange<MatchIterator, Match> {
 public:
  std::optional<Match> next();

 private:
  friend class Pattern;
  MatchIterator(std::shared_ptr<const detail::PatternImpl> pat, std::string_view subject,
                std::size_t pos_byte, std::size_t pos_cp, std::size_t end_byte);
  std::shared_ptr<const detail::PatternImpl> pat_;
  std::string_view subject_;
  std::size_t next_byte_ = 0;
  std::size_t end_byte_ = 0;
  bool last_empty_ = false;
  bool done_ = false;
  std::size_t anchor_byte_ = 0;
  std::size_t anchor_cp_ = 0;
};

class Pattern {
 public:
  // `pos` and `endpos` are code points; as in Python, matching treats the subject
  // as if it ended at endpos, while ^ and look-behind still see the real start.
  std::optional<Match> match(std::string_view subject, std::size_t pos = 0,
                             std::size_t endpos = END) const;
  std::optional<Match> fullmatch(std::string_view subject, std::size_t pos = 0,
                                 std::size_t endpos = END) const;
  std::optional<Match> search(std::string_view subject, std::size_t pos = 0,
                              std::size_t endpos = END) const;
  MatchIterator finditer(std::string_view subject, std::size_t pos = 0,
                         std::size_t endpos = END) const;
  // Python's findall for a pattern with no group (whole matches) or one group (that
  // group, "" when it did not take part). A pattern with more groups raises
  // re::error: use findall_tuples.
  std::vector<std::string> findall(std::string_view subject, std::size_t pos = 0,
                                   std::size_t endpos = END) const;
  // All groups 1..n of each match ("" for groups that did not take part), as
  // Python's findall returns tuples.
  std::vector<std::vector<std::string>> findall_tuples(std::string_view subject,
                                                       std::size_t pos = 0,
                                                       std::size_t endpos = END) const;

  // count == 0 replaces every match. Templates follow Python: \1 .. \99, \g<1>,
  // \g<name>, \n and the other character escapes, \\; a group that did not take part
  // expands to "". A bad template raises re::error even when nothing matches.
  std::string sub(std::string_view repl_template, std::string_view subject,
                  std::size_t count = 0) const;
  std::string sub(const std::function<std::string(const Match&)>& repl,
                  std::string_view subject, std::size_t count = 0) const;
  // The result and the number of replacements made.
  std::pair<std::string, std::size_t> subn(std::string_view repl_template,
                                           std::string_view subject,
                                           std::size_t count = 0) const;
  std::pair<std::string, std::size_t> subn(const std::function<std::string(const Match&)>& repl,
                                           std::string_view subject,
                                           std::size_t count = 0) const;

  // Python's split: the text between matches, with every captured group of each
  // match in between. Text pieces are always present; a group that did not take
  // part is std::nullopt (Python's None). maxsplit == 0 splits at every match.
  std::vector<std::optional<std::string>> split(std::string_view subject,
                                                std::size_t maxsplit = 0) const;

  // The pattern as written, the flags given, the number of capturing groups, and
  // the named groups with their indexes in pattern order.
  const std::string& pattern() const noexcept;
  Flags flags() const noexcept;
  int groups() const noexcept;
  std::vector<std::pair<std::string, int>> groupindex() const;

 private:
  friend Pattern compile(std::string_view pattern, Flags flags);
  explicit Pattern(std::shared_ptr<const detail::PatternImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const detail::PatternImpl> impl_;
};

// Raises re::error on a bad pattern, with PCRE2's message and the position in the
// pattern as written.
Pattern compile(std::string_view pattern, Flags flags = Flags::NONE);

// Python's re.escape: a backslash before each character that is special in a
// pattern (ASCII punctuation and whitespace); everything else is unchanged.
std::string escape(std::string_view text);

}  // namespace kavri::rt::re
