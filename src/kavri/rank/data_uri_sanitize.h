// Inline data URI sanitizing: compact placeholders in place of inline payloads.
//
// Text that search hands on (lines of local files, converted documents, remote hits
// and fetched pages) can hold base64 images inside Markdown or HTML and long bare
// "data:" payloads. Those must never reach ranking, rerank, caches or output. This
// module replaces each qualifying data URI with one short bracketed placeholder
// that still says an image or data block was there, its media type and roughly how
// many bytes it held:
//
//   [inline image omitted, alt="Logo", mime=image/png, bytes~=8B]
//   [inline data omitted, mime=application/pdf, bytes~=1.5KB]
//
// The number of line feeds never changes (the placeholder is followed by as many
// LFs as the replaced span held), so line numbers computed on the raw text stay
// valid. The remote pipeline and the page cleaner call sanitize_data_uris on whole
// texts; the local readers call sanitize_data_uri_lines on a file's lines, which
// still recognises a payload wrapped across lines. All functions are pure and
// thread-safe; lengths count code points.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::data_uri_sanitize {

// A data URI with at least this many characters qualifies by its length alone.
inline constexpr std::size_t BARE_DATA_URI_MIN_CHARS = 200;

// What was removed from one text; a default record means nothing was.
struct DataUriSanitizationStats {
  std::int64_t removed_count = 0;
  // Sum of the estimated decoded sizes, not of the characters removed.
  std::int64_t removed_bytes = 0;
  // Distinct media types in the order of first replacement, compared exactly.
  std::vector<std::string> mime_types;

  DataUriSanitizationStats merge(const DataUriSanitizationStats& other) const;
  bool operator==(const DataUriSanitizationStats&) const = default;
};

struct SanitizedText {
  std::string text;
  DataUriSanitizationStats stats;
  bool operator==(const SanitizedText&) const = default;
};

struct SanitizedLines {
  std::vector<std::string> lines;
  DataUriSanitizationStats stats;
  bool operator==(const SanitizedLines&) const = default;
};

SanitizedText sanitize_data_uris(std::string_view text);

// For lines split at LF (none holds an LF): the same number of lines back. Lines
// without "data:" in any letter case are returned as they are, without joining.
SanitizedLines sanitize_data_uri_lines(const std::vector<std::string>& lines);

// Whether any line holds "data:" in any letter case; stops at the first that does.
bool lines_may_hold_data_uri(const std::vector<std::string>& lines);

namespace detail {
std::string mime_type(std::string_view uri);
std::int64_t estimate_payload_bytes(std::string_view uri);
std::string format_bytes(std::int64_t size);
std::string clean_alt(std::string_view alt);
}  // namespace detail

}  // namespace kavri::data_uri_sanitize
