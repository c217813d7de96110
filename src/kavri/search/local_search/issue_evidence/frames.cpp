// Stack frames and error lines of issue text. A frame is kept only when its file
// resolves to exactly one listed repository file; runtime, dependency and
// machine-local frames are dropped.
#include <climits>
#include <set>
#include <tuple>

#include <unicode/uchar.h>

#include "kavri/search/local_search/issue_evidence/issue_evidence.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::issue_evidence::detail {

namespace {

namespace re = rt::re;
namespace text = rt::text;

// The whole line must match, including a trailing `in` and an identifier. A frame ending in `in
// <module>` therefore fails here and, since it does not begin with `at `, yields nothing.
const re::Pattern& python_frame_re() {
  static const re::Pattern p = re::compile(
      R"re(^\s*File "(?P<path>[^"]+)", line (?P<line>\d+), in (?P<symbol>[A-Za-z_][A-Za-z0-9_]*)\s*$)re");
  return p;
}
// The path group is lazy so that the numbers go to the line and column groups: `src/a.ts:12:5`
// splits into `src/a.ts`, 12 and 5. A greedy path would swallow `:12` and report 5 as the line.
const re::Pattern& location_re() {
  static const re::Pattern p = re::compile(R"(^(?P<path>.+?):(?P<line>\d+)(?::(?P<column>\d+))?$)");
  return p;
}
// Case is ignored, yet a name needs at least one character before `Error` or `Exception`.
// `TypeError` matches anywhere in a line, while a plain `error` counts only at the start and
// followed by a colon.
const re::Pattern& error_line_re() {
  static const re::Pattern p = re::compile(
      R"((?:\b[A-Za-z_$][A-Za-z0-9_.$]*(?:Error|Exception)\b|\bERR_[A-Z0-9_]+\b|^\s*(?:error|fatal|failed)\s*:))",
      re::Flags::IGNORECASE);
  return p;
}

// The value of a run of decimal digits of any script; absent when it does not fit
// in a long long (such a frame cannot be reported faithfully, so it is skipped).
std::optional<long long> decimal_value(std::string_view digits) {
  long long value = 0;
  for (char32_t c : text::to_u32(digits)) {
    const int d = u_charDigitValue(static_cast<UChar32>(c));
    if (d < 0) return std::nullopt;
    // Tested before multiplying, because signed overflow is undefined. With 922337203685477580
    // read so far, a next digit 7 gives exactly LLONG_MAX and passes, while 8 is refused.
    if (value > (LLONG_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

std::optional<Location> parse_location(std::string_view location) {
  const std::string s = text::strip(text::strip(location), "()");
  const auto m = location_re().match(s);
  if (!m) return std::nullopt;
  const auto line = decimal_value(m->group("line").value_or(""));
  if (!line) return std::nullopt;
  Location out{m->group("path").value_or(""), *line, std::nullopt};
  if (auto column = m->group("column")) {
    out.column = decimal_value(*column);
    // An absent column means the text gave none, so one too large to hold rejects the whole
    // location instead of passing as absent.
    if (!out.column) return std::nullopt;
  }
  return out;
}

std::vector<IssueStackFrame> extract_stack_frames(std::string_view input, const KnownPaths& known) {
  std::vector<IssueStackFrame> frames;
  std::set<std::tuple<std::string, std::string, long long, std::optional<long long>>> seen;
  auto keep = [&](IssueStackFrame frame) {
    // The set copies the fields before the frame is moved, and the vector keeps first-occurrence
    // order. Frames that differ only in column are distinct.
    if (seen.emplace(frame.path, frame.symbol, frame.line, frame.column).second) {
      frames.push_back(std::move(frame));
    }
  };
  for (const std::string& line : text::splitlines(input)) {
    if (const auto m = python_frame_re().match(line)) {
      const auto path = resolve_known_path(m->group("path").value_or(""), known);
      const auto number = decimal_value(m->group("line").value_or(""));
      if (path && number) keep({*path, m->group("symbol").value_or(""), *number, std::nullopt});
      continue;
    }
    const std::string trimmed = text::strip(line);
    if (!text::startswith(trimmed, "at ")) continue;
    const std::string payload = text::strip(std::string_view(trimmed).substr(3));
    std::string symbol;
    std::string location = payload;
    if (text::endswith(payload, ")") && payload.find('(') != std::string::npos) {
      // For `foo (src/a.ts:10:5)` the last `(` is at 4 and the size is 19, so 13 characters remain
      // as the location. Taking the last one leaves earlier parentheses in the symbol.
      const auto open = payload.rfind('(');
      symbol = text::strip(std::string_view(payload).substr(0, open));
      location = payload.substr(open + 1, payload.size() - open - 2);
    } else if (const auto at = payload.rfind('@'); at != std::string::npos) {
      // `render@src/app.js:3:7` gives symbol `render`. With neither separator the symbol stays
      // empty and the whole payload is tried as a location.
      symbol = text::strip(std::string_view(payload).substr(0, at));
      location = payload.substr(at + 1);
    }
    const auto parsed = parse_location(location);
    if (!parsed) continue;
    const auto path = resolve_known_path(parsed->path, known);
    if (!path) continue;
    keep({*path, symbol, parsed->line, parsed->column});
  }
  return frames;
}

std::vector<std::string> extract_error_lines(std::string_view input) {
  std::vector<std::string> lines;
  for (const std::string& line : text::splitlines(input)) {
    std::string trimmed = text::strip(line);
    if (!trimmed.empty() && error_line_re().search(trimmed)) lines.push_back(std::move(trimmed));
  }
  return dedupe(lines);
}

}  // namespace kavri::local_search::issue_evidence::detail
