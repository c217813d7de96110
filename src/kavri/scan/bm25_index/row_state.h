// What one stored file row of the lexical index knows about its file.
//
// A row carries its fingerprint (size, modification and change time, exactly as
// stat returned them) and an explicit RowState: what the postings hold (Content)
// and whether the fingerprint may be trusted (racy). No state is ever encoded as
// a marker value inside the fingerprint. is_current is the index's only freshness
// verdict: the building side asks it for every live file of a reconcile, and the
// store's schema embeds CONTENT_SQL and UNCOVERED_SQL so the database and
// RowState agree on which contents the postings do not cover.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace kavri::bm25_index::row_state {

// What the postings of a row hold, relative to the file's bytes. Declaration
// order is the order of CONTENT_SQL.
enum class Content { TOKENIZED, BINARY, UNREADABLE, OVERSIZE, STALE, OUTSIDE_WATCH };

// The stored text of a content: "tokenized", "binary", ...
std::string_view content_value(Content content) noexcept;
// The content whose stored text is `value`; absent for any other text.
std::optional<Content> parse_content(std::string_view value) noexcept;

// (size, mtime_ns, ctime_ns)
using Fingerprint = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

struct RowState {
  Content content = Content::TOKENIZED;
  bool racy = false;

  // The postings do not cover the file, so every query must reach it.
  bool always_nominate() const noexcept;
  // The postings hold the file's complete term content (possibly none).
  bool tokenized() const noexcept;

  friend bool operator==(const RowState&, const RowState&) = default;
};

// A file row as the reconcile paths see it.
struct StoredRow {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  RowState state{};

  Fingerprint fingerprint() const noexcept { return {size, mtime_ns, ctime_ns}; }

  friend bool operator==(const StoredRow&, const StoredRow&) = default;
};

// Every content's stored text, in declaration order, as an SQL list.
inline constexpr std::string_view CONTENT_SQL = "('tokenized','binary','unreadable','oversize','stale','outside_watch')";
// The uncovered contents sorted by text.
inline constexpr std::string_view UNCOVERED_SQL = "('outside_watch','oversize','stale','unreadable')";

// The fingerprint of a stat result, as stat returned it.
Fingerprint fingerprint_of(const struct stat& file_stat) noexcept;

// Whether `stored` still describes the live file at `path`. `live` is the stat the
// caller already took; `path` serves only the read-permission check of an
// unreadable row (no read happens).
bool is_current(const std::optional<StoredRow>& stored, const struct stat& live,
                const std::filesystem::path& path);

}  // namespace kavri::bm25_index::row_state
