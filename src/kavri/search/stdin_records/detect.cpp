// Which structured format piped text is in, judged from a bounded sample without
// any model, and the parse entry that hands the text to that format's parser.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"
#include "kavri/search/stdin_records/stdin_records.h"

namespace kavri::stdin_records {

namespace text = rt::text;
using Json = nlohmann::ordered_json;

namespace {

// U+FEFF in UTF-8. detect_jsonl strips it from the head of each line just as parse_jsonl does, so
// the detector and the parser judge the same text.
constexpr std::string_view BOM = "\xEF\xBB\xBF";

// Lines are kept unstripped because the git patterns anchor at column 0; the strip only decides
// whether a line is blank. Blank lines are dropped, so the ratios in the detectors are shares of
// non-blank lines. The character cut can fall inside a line, and that shortened last line may then
// fail to parse as JSON.
std::vector<std::string> sample_lines(std::string_view input) {
  const std::string sample = text::cp_prefix(input, SAMPLE_CHARS);
  std::vector<std::string> out;
  for (std::string& line : physical_lines(sample)) {
    if (!text::strip(line).empty()) out.push_back(std::move(line));
    if (out.size() >= SAMPLE_NONEMPTY_LINES) break;
  }
  return out;
}

StdinDetection candidate(std::string format, std::optional<std::string> subtype, double confidence,
                         std::int64_t records, std::string reason) {
  // The record count is an estimate from the sample here; parse_detected replaces it with the
  // number of records actually built.
  return {std::move(format), std::move(subtype), confidence, records, std::move(reason)};
}

bool has_any_key(const Json& data, std::span<const std::string_view> keys) {
  for (std::string_view key : keys)
    if (data.contains(std::string(key))) return true;
  return false;
}

// Weighs three shares of the sampled lines: those that parse, those that are objects, and objects
// with a known key. Nine such objects in ten lines, the tenth malformed, give 0.45*0.9 + 0.4*0.9 +
// 0.15*0.9 = 0.9. If every line is an object but none has a known key, the score is 0.85, which
// still clears the 0.8 bar in detect_stdin_format.
StdinDetection detect_jsonl(const std::vector<std::string>& lines) {
  std::int64_t parsed = 0, objects = 0, useful = 0;
  for (const std::string& raw : lines) {
    std::string_view line = raw;
    while (line.starts_with(BOM)) line.remove_prefix(BOM.size());
    Json value;
    try {
      value = rt::json_text::loads(line);
    } catch (const rt::ValueError&) {
      // A malformed line stays in the divisor, so it lowers all three shares instead of ending
      // detection.
      continue;
    }
    ++parsed;
    if (!value.is_object()) continue;
    ++objects;
    if (has_any_key(value, JSON_ID_KEYS) || has_any_key(value, JSON_TITLE_KEYS) ||
        has_any_key(value, JSON_BODY_KEYS) || has_any_key(value, JSON_REF_KEYS))
      ++useful;
  }
  const auto n = static_cast<double>(lines.size());
  if (lines.empty() || parsed == 0) return candidate("jsonl", std::nullopt, 0.0, 0, "no json lines");
  const double p = static_cast<double>(parsed) / n;
  const double o = static_cast<double>(objects) / n;
  const double u = static_cast<double>(useful) / n;
  double score = (0.45 * p + 0.4 * o) + 0.15 * u;
  // Scalars and arrays alone never pass as records.
  if (objects == 0) score = std::min(score, 0.45);
  return candidate("jsonl", std::nullopt, score, parsed, fmt::format("parse_ratio={:.2f}", p));
}

// Counts line shapes once, then tests them from the most specific mix to the least. The order
// matters: a patch also satisfies the plain diff tests, so it has to be tried first.
StdinDetection detect_git(const std::vector<std::string>& lines) {
  std::int64_t commit = 0, diff = 0, hunk = 0, author = 0, date = 0, oneline = 0;
  for (const std::string& line : lines) {
    if (is_commit_line(line) || is_from_patch_line(line)) ++commit;
    if (line.starts_with("diff --git ")) ++diff;
    if (is_hunk_header(line)) ++hunk;
    if (line.starts_with("Author:")) ++author;
    if (line.starts_with("Date:")) ++date;
    if (is_oneline_entry(line)) ++oneline;
  }
  if (diff > 0 && hunk > 0 && commit > 0)
    return candidate("git", "git-patch", 0.95, commit + hunk, "commit envelope with diff hunks");
  if (diff > 0 && hunk > 0) return candidate("git", "git-diff", 0.92, hunk, "git diff hunks");
  // File headers without hunks, as for pure renames. At 0.78 this misses the 0.8 bar and is
  // accepted only with a lead of 0.2 over the runner-up.
  if (diff > 0) return candidate("git", "git-diff", 0.78, diff, "git diff file records");
  // A single commit line could come from prose, so it counts only when Author and Date lines back
  // it up; two commit lines need no support.
  if (commit >= 2 || (commit >= 1 && author > 0 && date > 0))
    return candidate("git", "git-log", 0.9, commit, "git log commits");
  const double n = static_cast<double>(std::max<std::size_t>(1, lines.size()));
  // Any text after a 7 to 40 digit hex word has the one-line shape, plain numbers included, so at
  // least half of the sample must look like this: 3 of 5 lines pass, 2 of 5 do not.
  if (oneline >= 2 && static_cast<double>(oneline) / n >= 0.5)
    return candidate("git", "git-log", 0.86, oneline, "git oneline log");
  return candidate("git", std::nullopt, 0.0, 0, "no git evidence");
}

// Lines inside a code fence are passed over, since a shell comment there looks like a heading. A
// fence that is never closed hides everything after it.
std::int64_t markdown_heading_count(const std::vector<std::string>& lines) {
  std::int64_t count = 0;
  bool in_fence = false;
  for (const std::string& line : lines) {
    const std::string stripped = text::strip(line);
    if (stripped.starts_with("```") || stripped.starts_with("~~~")) {
      in_fence = !in_fence;
      continue;
    }
    if (!in_fence && atx_heading(line)) ++count;
  }
  return count;
}

// Only frontmatter together with a heading passes outright at 0.9; the 0.7 and 0.62 results need a
// clear lead over the other formats. A lone heading scores nothing, as one line starting with a
// hash is weak evidence.
StdinDetection detect_markdown(const std::vector<std::string>& lines) {
  const bool frontmatter = frontmatter_bounds(lines).has_value();
  const std::int64_t headings = markdown_heading_count(lines);
  if (frontmatter && headings >= 1)
    return candidate("markdown", std::nullopt, 0.9, headings + 1, "frontmatter with headings");
  if (frontmatter) return candidate("markdown", std::nullopt, 0.7, 1, "frontmatter");
  if (headings >= 2) return candidate("markdown", std::nullopt, 0.62, headings, "multiple headings");
  return candidate("markdown", std::nullopt, 0.0, 0, "no markdown evidence");
}

// Uses parse_log_start purely as a test, so the line number passed is a dummy. Lines that start no
// event, such as stack frames, dilute the ratio: 4 events among 10 lines give 0.4 and a score of
// 0.58, which wins only with a lead of 0.2.
StdinDetection detect_log(const std::vector<std::string>& lines) {
  std::int64_t events = 0;
  for (const std::string& line : lines)
    if (parse_log_start(line, 1)) ++events;
  if (events < 2) return candidate("log", std::nullopt, 0.0, 0, "too few log events");
  const double ratio = static_cast<double>(events) / static_cast<double>(lines.size());
  if (ratio >= 0.6) return candidate("log", std::nullopt, 0.88, events, fmt::format("event_ratio={:.2f}", ratio));
  if (ratio >= 0.4) return candidate("log", std::nullopt, 0.58, events, fmt::format("event_ratio={:.2f}", ratio));
  return candidate("log", std::nullopt, 0.0, 0, "low event density");
}

// Whether every byte is ASCII, eight at a time: such text is UTF-8 without a look
// at its sequences, which for large input costs more than the parse it precedes.
bool all_ascii(std::string_view bytes) {
  std::size_t pos = 0;
  // Stops while a full word still fits; the loop below checks the up to seven bytes left over.
  for (; pos + 8 <= bytes.size(); pos += 8) {
    std::uint64_t word = 0;
    // memcpy reads the word without requiring the data to be aligned for it.
    std::memcpy(&word, bytes.data() + pos, 8);
    // The mask picks the top bit of each byte, so the result does not depend on byte order.
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  // char may be signed, and then a byte such as 0xC3 would compare as negative and pass for ASCII
  // without the cast.
  for (; pos < bytes.size(); ++pos)
    if (static_cast<unsigned char>(bytes[pos]) >= 0x80) return false;
  return true;
}

StdinParseResult text_result(double confidence, std::string reason) {
  return {{}, candidate("text", std::nullopt, confidence, 0, std::move(reason))};
}

}  // namespace

StdinDetection detect_stdin_format(std::string_view input) {
  const std::vector<std::string> lines = sample_lines(input);
  if (lines.empty()) return candidate("text", std::nullopt, 0.0, 0, "empty");
  std::vector<StdinDetection> ranked{detect_jsonl(lines), detect_git(lines), detect_markdown(lines),
                                     detect_log(lines)};
  // Ties keep the fixed order: JSON lines, git, Markdown, log.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const StdinDetection& a, const StdinDetection& b) { return a.confidence > b.confidence; });
  const StdinDetection& best = ranked[0];
  const StdinDetection& second = ranked[1];
  if (best.confidence >= 0.8) return best;
  if (best.confidence >= 0.55 && best.confidence - second.confidence >= 0.2) return best;
  // The losing score is kept as the confidence, so the result shows how close the best guess came.
  return candidate("text", std::nullopt, best.confidence, 0, "ambiguous or low confidence");
}

// Looks at the records rather than the sample, which may end before the first diff. One patch
// record settles it; a diff record only does so if no patch record follows.
std::string git_subtype(const std::vector<StdinRecord>& records) {
  bool diff = false;
  for (const StdinRecord& r : records) {
    if (r.format == "git-patch") return "git-patch";
    if (r.format == "git-diff") diff = true;
  }
  return diff ? "git-diff" : "git-log";
}

StdinParseResult parse_detected(std::string_view input, const StdinDetection& detection, bool strict,
                                std::size_t limit) {
  std::vector<StdinRecord> records;
  if (detection.format == "jsonl")
    records = parse_jsonl(input, strict, limit);
  else if (detection.format == "markdown")
    records = parse_markdown(input, limit);
  else if (detection.format == "git")
    records = parse_git(input, limit);
  else if (detection.format == "log")
    records = parse_log(input, limit);
  // Also reached for a format name that matches no branch above, since records then stays empty.
  if (records.empty()) throw StructuredStdinError("stdin is not compatible with format '" + detection.format + "'");
  StdinDetection out = detection;
  if (detection.format == "git") out.subtype = git_subtype(records);
  // Can be limit + 1, because the JSON, git and log parsers let one record past the limit.
  out.records = static_cast<std::int64_t>(records.size());
  return {std::move(records), std::move(out)};
}

StdinParseResult parse_stdin_records(std::string_view raw, std::string_view stdin_format, std::size_t limit) {
  // Piped bytes need not be UTF-8; every parser and pattern reads text, so bad
  // sequences become U+FFFD here, once, as a decoding read of stdin gives them.
  const std::string decoded =
      !all_ascii(raw) && text::strict_utf8_error(raw) ? text::decode_utf8(raw) : std::string();
  // input is a view into raw or into decoded, so decoded has to live until parsing is done.
  const std::string_view input = decoded.empty() ? raw : std::string_view(decoded);
  if (stdin_format == "auto") {
    const StdinDetection detection = detect_stdin_format(input);
    if (detection.format == "text") return {{}, detection};
    // A wrong guess must not fail the caller: in auto mode bad JSON lines are skipped, and if no
    // record results the input is treated as text.
    try {
      return parse_detected(input, detection, false, limit);
    } catch (const StructuredStdinError&) {
      return text_result(0.0, "auto parser fallback");
    }
  }
  if (stdin_format == "text") return text_result(1.0, "explicit text");
  const std::string format(stdin_format);
  // A format the caller named is parsed strictly, and its errors propagate instead of falling back
  // to text.
  return parse_detected(input, candidate(format, std::nullopt, 1.0, 0, "explicit " + format), true, limit);
}

}  // namespace kavri::stdin_records
