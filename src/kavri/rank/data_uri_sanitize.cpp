/*
 * Swaps inline payloads for placeholders in three passes over one text: Markdown images, then HTML
 * image tags, then bare URIs, with each pass reading the output of the one before. A pass hands
 * its matches to a callback that returns the match unchanged or records the URI in a shared
 * accumulator and builds the placeholder. The image passes must run before the bare pass, which
 * would otherwise take the URI out of an image and lose its alt text. A cheap scan for the scheme
 * comes first, so ordinary text never reaches the patterns.
 */
#include "kavri/rank/data_uri_sanitize.h"

#include <algorithm>
#include <cstdio>

#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::data_uri_sanitize {
namespace {

namespace re = rt::re;
namespace text = rt::text;

constexpr std::string_view IMAGE_LABEL = "inline image omitted";
constexpr std::string_view DATA_LABEL = "inline data omitted";

// Group 1 is the alt text and group 2 the URI. The first line of the URI runs to a closing
// parenthesis or LF; the lines after it may hold nothing but base64 characters, which lets a
// wrapped payload match without swallowing prose.
const re::Pattern& md_image_re() {
  static const re::Pattern p =
      re::compile(R"re(!\[([^\]]*)\]\((data:[^)\n]+(?:\r?\n[A-Za-z0-9+/=]*)*)\))re", re::Flags::IGNORECASE);
  return p;
}
const re::Pattern& html_img_re() {
  static const re::Pattern p = re::compile(R"re(<img\b[^<>]*>)re", re::Flags::IGNORECASE);
  return p;
}
// The closing quote must equal the opening one through the backreference. The URI is in "quoted"
// or in "bare", and the other group stays unset, so a reader has to check which one matched.
const re::Pattern& html_src_re() {
  static const re::Pattern p = re::compile(
      R"re(\bsrc\s*=\s*(?:(?P<quote>["'])(?P<quoted>data:[^"']+)(?P=quote)|(?P<bare>data:[^\s>]+)))re",
      re::Flags::IGNORECASE | re::Flags::VERBOSE | re::Flags::DOTALL);
  return p;
}
const re::Pattern& html_alt_re() {
  static const re::Pattern p =
      re::compile(R"re(\balt\s*=\s*(?:(?P<quote>["'])(?P<quoted>[^"']*)(?P=quote)|(?P<bare>[^\s>]+)))re",
                  re::Flags::IGNORECASE | re::Flags::VERBOSE | re::Flags::DOTALL);
  return p;
}
// A continuation line counts when its base64 run reaches a line end, a delimiter or the end of the
// text. A following line "Next words" therefore stays, because "Next" is followed by a space.
const re::Pattern& bare_data_uri_re() {
  static const re::Pattern p = re::compile(
      R"re(data:[^\s<>)"']+(?:\r?\n[A-Za-z0-9+/=]+(?=\r?\n|[<>)"'`]|\Z))*)re", re::Flags::IGNORECASE);
  return p;
}
const re::Pattern& whitespace_re() {
  static const re::Pattern p = re::compile(R"re(\s+)re");
  return p;
}

// No character outside ASCII case-folds to any letter of "data", so an ASCII
// case-insensitive search answers the case-folded test exactly, without folding.
bool contains_data_scheme(std::string_view s) {
  // Setting bit 0x20 lowers an ASCII letter. The bound is written as i + 5 <= size because size -
  // 5 would wrap around on texts shorter than five bytes.
  for (std::size_t i = 0; i + 5 <= s.size(); ++i) {
    if ((s[i] | 0x20) == 'd' && (s[i + 1] | 0x20) == 'a' && (s[i + 2] | 0x20) == 't' &&
        (s[i + 3] | 0x20) == 'a' && s[i + 4] == ':')
      return true;
  }
  return false;
}

// The test for URIs inside images: base64 qualifies at any length, other encodings by length
// alone. Bare URIs go through the stricter test in replace_bare_data_uri.
bool should_replace(std::string_view uri) {
  return text::casefold(uri).find(";base64,") != std::string::npos || text::cp_len(uri) >= BARE_DATA_URI_MIN_CHARS;
}

// Callers pass the whole match rather than the URI, since an image tag may also break between its
// attributes and those line feeds have to be kept too.
std::string line_preserving(std::string replacement, std::string_view matched) {
  replacement.append(static_cast<std::size_t>(std::count(matched.begin(), matched.end(), '\n')), '\n');
  return replacement;
}

std::string placeholder(std::string_view uri, std::string_view alt, std::string_view label) {
  std::string out = "[";
  out += label;
  const std::string cleaned = detail::clean_alt(alt);
  if (!cleaned.empty()) out += ", alt=\"" + cleaned + "\"";
  out += ", mime=" + detail::mime_type(uri);
  out += ", bytes~=" + detail::format_bytes(detail::estimate_payload_bytes(uri));
  out += "]";
  return out;
}

// One instance serves all three passes of a call, so the totals cover the whole text. Call add
// once a replacement is certain: a URI that is left in place must not be counted.
class StatsAccumulator {
 public:
  void add(std::string_view uri) {
    ++stats_.removed_count;
    stats_.removed_bytes += detail::estimate_payload_bytes(uri);
    std::string mime = detail::mime_type(uri);
    if (std::find(stats_.mime_types.begin(), stats_.mime_types.end(), mime) == stats_.mime_types.end())
      stats_.mime_types.push_back(std::move(mime));
  }
  DataUriSanitizationStats snapshot() const { return stats_; }

 private:
  DataUriSanitizationStats stats_;
};

// Groups 0 and 2 take part in any match of the pattern, so they are dereferenced without a check.
std::string replace_markdown_image(const re::Match& m, StatsAccumulator& stats) {
  const std::string whole = *m.group(0);
  const std::string uri = *m.group(2);
  if (!should_replace(uri)) return whole;
  stats.add(uri);
  return line_preserving(placeholder(uri, m.group(1).value_or(""), IMAGE_LABEL), whole);
}

std::string replace_html_image(const re::Match& m, StatsAccumulator& stats) {
  const std::string tag = *m.group(0);
  // A tag whose source is an ordinary address has no match here and goes back unchanged, alt text
  // included.
  const auto src = html_src_re().search(tag);
  if (!src) return tag;
  const std::string uri = src->group("quoted") ? *src->group("quoted") : src->group("bare").value_or("");
  if (!should_replace(uri)) return tag;
  std::string alt;
  if (const auto a = html_alt_re().search(tag)) {
    const std::string quoted = a->group("quoted").value_or("");
    const std::string bare = a->group("bare").value_or("");
    alt = !quoted.empty() ? quoted : bare;
  }
  stats.add(uri);
  return line_preserving(placeholder(uri, alt, IMAGE_LABEL), tag);
}

std::string replace_bare_data_uri(const re::Match& m, StatsAccumulator& stats) {
  const std::string uri = *m.group(0);
  // Length alone decides here. A 40-character base64 URI in running text stays, while the same URI
  // inside an image is replaced.
  if (text::cp_len(uri) < BARE_DATA_URI_MIN_CHARS) return uri;
  stats.add(uri);
  return line_preserving(placeholder(uri, "", DATA_LABEL), uri);
}

}  // namespace

DataUriSanitizationStats DataUriSanitizationStats::merge(const DataUriSanitizationStats& other) const {
  // A side with no removals adds nothing, so the other is returned whole. Otherwise the counters
  // add up and the media types of this record keep their place ahead of new ones from the other.
  if (other.removed_count == 0) return *this;
  if (removed_count == 0) return other;
  DataUriSanitizationStats out = *this;
  out.removed_count += other.removed_count;
  out.removed_bytes += other.removed_bytes;
  for (const auto& mime : other.mime_types) {
    if (std::find(out.mime_types.begin(), out.mime_types.end(), mime) == out.mime_types.end())
      out.mime_types.push_back(mime);
  }
  return out;
}

SanitizedText sanitize_data_uris(std::string_view input) {
  if (input.empty() || !contains_data_scheme(input)) return {std::string(input), {}};
  StatsAccumulator stats;
  std::string out = md_image_re().sub([&](const re::Match& m) { return replace_markdown_image(m, stats); }, input);
  out = html_img_re().sub([&](const re::Match& m) { return replace_html_image(m, stats); }, out);
  out = bare_data_uri_re().sub([&](const re::Match& m) { return replace_bare_data_uri(m, stats); }, out);
  return {std::move(out), stats.snapshot()};
}

bool lines_may_hold_data_uri(const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return contains_data_scheme(l); });
}

SanitizedLines sanitize_data_uri_lines(const std::vector<std::string>& lines) {
  if (!lines_may_hold_data_uri(lines)) return {lines, {}};
  // Joining first lets the patterns see a payload that spans several lines. Since replacements
  // keep the LF count, splitting the result again gives one entry per input line.
  SanitizedText joined = sanitize_data_uris(text::join("\n", lines));
  SanitizedLines out;
  out.stats = std::move(joined.stats);
  std::size_t start = 0;
  const std::string& t = joined.text;
  for (;;) {
    const std::size_t lf = t.find('\n', start);
    // The rest after the last LF is pushed even when empty, so {"a", ""} joins to "a\n" and splits
    // back into two lines.
    if (lf == std::string::npos) {
      out.lines.push_back(t.substr(start));
      break;
    }
    out.lines.push_back(t.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

namespace detail {

std::string mime_type(std::string_view uri) {
  if (!text::startswith(text::casefold(text::cp_prefix(uri, 5)), "data:")) return "unknown";
  // A byte offset works here because the prefix just tested is five ASCII characters. An empty
  // media type, as in "data:,hi", is reported as text/plain.
  const std::string_view rest = uri.substr(5);
  const std::size_t comma = rest.find(',');
  // Without a comma there is no header to trust: the placeholder must carry none of
  // the payload's text.
  if (comma == std::string_view::npos) return "unknown";
  std::string_view media = rest.substr(0, comma);
  media = media.substr(0, media.find(';'));
  std::string compact = whitespace_re().sub("", media);
  return compact.empty() ? "text/plain" : compact;
}

std::int64_t estimate_payload_bytes(std::string_view uri) {
  const std::size_t comma = uri.find(',');
  // Without a comma, header and payload cannot be told apart, so the whole URI is counted.
  if (comma == std::string_view::npos) return static_cast<std::int64_t>(text::cp_len(uri));
  const std::string_view header = uri.substr(0, comma);
  const std::string_view payload = uri.substr(comma + 1);
  if (text::casefold(header).find(";base64") == std::string::npos)
    return static_cast<std::int64_t>(text::cp_len(payload));
  const std::string compact = whitespace_re().sub("", payload);
  const auto n = static_cast<std::int64_t>(text::cp_len(compact));
  const auto p = static_cast<std::int64_t>(std::count(compact.begin(), compact.end(), '='));
  // Four base64 characters carry three bytes, less one for each "=": 12 characters with one "="
  // give 9 - 1 = 8. The floor at zero covers payloads of little but padding, such as "==", where 1
  // - 2 would be negative.
  return std::max<std::int64_t>(0, (3 * n) / 4 - p);
}

// The unit is chosen before rounding, so 1048575 prints as "1024.0KB". 1536 gives "1.5KB", and the
// tie 1280 / 1024 = 1.25 gives "1.2KB".
std::string format_bytes(std::int64_t size) {
  if (size < 1024) return std::to_string(size) + "B";
  char buf[64];
  // printf rounds the exact binary value, an exact tie going to the even digit.
  if (size < 1048576)
    std::snprintf(buf, sizeof buf, "%.1fKB", static_cast<double>(size) / 1024.0);
  else
    std::snprintf(buf, sizeof buf, "%.1fMB", static_cast<double>(size) / 1048576.0);
  return buf;
}

std::string clean_alt(std::string_view alt) {
  // Collapsing whitespace also removes line feeds, which would otherwise add lines to the
  // placeholder. Double quotes become single ones so that the text cannot close the alt="..."
  // field early.
  std::string cleaned = text::strip(whitespace_re().sub(" ", alt));
  cleaned = text::replace(cleaned, "\"", "'");
  if (text::cp_len(cleaned) <= 80) return cleaned;
  // The cut keeps 79 characters and adds three dots, so a shortened text can reach 82.
  return text::rstrip(text::cp_prefix(cleaned, 79)) + "...";
}

}  // namespace detail

}  // namespace kavri::data_uri_sanitize
