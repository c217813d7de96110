// Source read: one bounded, versioned page of a file's text, for a reader that
// found a file and a line range through the source map and now wants the exact
// evidence.
//
// read_source confines the path to the root its caller is authorized to read,
// refuses any path that reaches its file through a symbolic link, reads the file
// through a chain of directory descriptors opened without following links
// (read_regular), and serves either the file's own bytes (plain text) or, for a
// document that only converts to text (PDF, Word, spreadsheets, presentations,
// HTML), the derived text that preparation published in the conversion cache, and
// only while that text is current and was vouched for by this machine. The served
// text is split into navigation lines (source_map::split_navigation_lines, so a
// range the source map names is read exactly), the requested lines are selected
// and one page of at most `max_bytes` bytes is cut from them on a character
// boundary.
//
// Every page carries a fingerprint of the source and of the whole served text; a
// continuation passes the page's fingerprint back with `next_offset`, and a text
// that changed in between is refused instead of being paged at a stale offset.
// The offset grants nothing: what may be read is decided by the root alone.
//
// Nothing is cached, prepared, converted or written; no lock is taken. Every
// refusal is an InvalidArgumentsError with a fixed message (most begin with a
// code word and a colon); operating-system errors of resolving and opening go
// through untranslated. The caller is the `read-source` command
// (cli/source_read).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kavri::source_read {

// The largest source file, and the largest derived text, that is read.
inline constexpr std::int64_t MAX_FILE_BYTES = 67108864;
// Page size bounds, in bytes of UTF-8.
inline constexpr std::int64_t DEFAULT_MAX_BYTES = 32768;
inline constexpr std::int64_t MIN_MAX_BYTES = 4;
inline constexpr std::int64_t MAX_MAX_BYTES = 262144;

inline constexpr std::string_view CONVERTED_TEXT_WARNING =
    "Converted text only; figures and original page coordinates may be unavailable.";

// The refusals, word for word.
inline constexpr std::string_view INVALID_RANGE = "invalid read range or budget";
inline constexpr std::string_view OUTSIDE_ROOT = "source path is outside the authorized root";
inline constexpr std::string_view SYMBOLIC_LINK = "source path contains a symbolic link";
inline constexpr std::string_view NOT_REGULAR = "source is not a regular file or exceeds the 64 MiB read budget";
inline constexpr std::string_view CHANGED_DURING_READ = "source_changed: file changed during read";
inline constexpr std::string_view PREPARATION_REQUIRED =
    "preparation_required: run kavri prepare on the source with --only convert";
inline constexpr std::string_view UNTRUSTED_PREPARATION =
    "untrusted_preparation: prepare or trust the source store first";
inline constexpr std::string_view PREPARED_MISMATCH = "source_changed: prepared content does not match its source";
inline constexpr std::string_view STALE_DURING_READ = "source_changed: source changed during prepared read";
inline constexpr std::string_view UNSUPPORTED_BINARY = "unsupported_binary: source has no readable text";
inline constexpr std::string_view UNSUPPORTED_ENCODING = "unsupported_encoding: source is not valid UTF-8";
inline constexpr std::string_view FINGERPRINT_DIFFERS = "source_changed: content fingerprint differs; reopen the source";
inline constexpr std::string_view INVALID_OFFSET = "invalid read offset";

// The named arguments of read_source, with their defaults.
struct ReadOptions {
  std::int64_t offset = 0;
  std::int64_t max_bytes = DEFAULT_MAX_BYTES;
  std::int64_t start_line = 1;
  // Absent: to the last line.
  std::optional<std::int64_t> end_line;
  // Absent or empty: no version check.
  std::optional<std::string> expected_fingerprint;
};

// The read page: schema_version, path, content, fingerprint, source_sha256,
// content_kind, coverage, warnings, range {start_line, end_line, byte_start,
// byte_end}, line_space, truncated, next_offset, in this order. Raises
// InvalidArgumentsError for every refusal and lets the file system's OSError
// (a missing root or file, a permission, a link swapped in after resolution)
// through.
nlohmann::ordered_json read_source(const std::string& root, const std::string& path, const ReadOptions& options = {});

// The bytes of one regular file of at most MAX_FILE_BYTES, read through directory
// descriptors from "/" down without following any symbolic link and opened without
// blocking (a FIFO cannot hang it). Raises InvalidArgumentsError for anything but
// a regular file within the budget and for a file whose size or times changed
// while it was read; OSError for a failed open. Every descriptor is closed.
std::string read_regular(const std::string& path);

namespace detail {
// Runs between the read of a file's bytes and its second status reading, so a
// test can change the file exactly there. Returns the previous hook.
using ReadHook = std::function<void(const std::string& path)>;
ReadHook set_read_hook_for_testing(ReadHook hook);
}  // namespace detail

}  // namespace kavri::source_read
