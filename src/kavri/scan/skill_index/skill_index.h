// The skill index: an optional SQLite sidecar of one search root that describes the
// root's skill manifests (SKILL.md files), so that skill search can nominate and
// count manifests without reading every one.
//
// The store lives at <root>/.kavri/skill-index.sqlite. It holds only what the
// manifests declare: per manifest a `files` row (relative path, the identity triple
// size/mtime_ns/ctime_ns, SHA-256), the ranked token streams of its card and body
// (fts_card, fts_body; tokens.h makes them) and the whole file split the way the
// ripgrep match contract needs it (fts_file). A build writes a private staging file
// and renames it over the store, so a store is never changed in place and readers
// never lock. This header fixes the file format and the reading side:
// SkillIndex::open validates a store's schema version and root, and
// store_error_state says what a database error means for serving ("corrupt",
// "busy", "unavailable"). tokens.h holds the stored forms, query.h the FTS5
// expressions built from a query, freshness.h the comparison of a root's listing
// with its index.
//
// Nothing calls this module from a command yet: the `skill index` actions and skill
// search, which open, build and read the index, are built later.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kavri/rt/errors.h"
#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"

namespace kavri::skill_index {

using bm25_index::sqlite_backend::Connection;
using bm25_index::sqlite_backend::SqliteError;

// The `schema` value of meta; a store with any other value is incompatible.
inline constexpr std::string_view SCHEMA_VERSION = "skill-index-9";
// The store's path relative to its root.
inline constexpr std::string_view INDEX_RELATIVE_PATH = ".kavri/skill-index.sqlite";
// The ranked fields, in this order; each has its own table fts_<field>.
inline constexpr std::string_view FIELDS[] = {"card", "body"};
// The whole-file full-text table.
inline constexpr std::string_view FILE_TABLE = "fts_file";

// Constants of the request nomination and the lexical statistics over an open index.
inline constexpr double RRF_K = 60.0;
inline constexpr int VERIFY_CANDIDATE_LIMIT = 2000;
inline constexpr std::int64_t VERIFY_MAX_FILE_BYTES = 2097152;
inline constexpr std::int64_t VERIFY_CACHE_CHARS = 67108864;

// Busy timeouts of the two kinds of connection, in milliseconds.
inline constexpr int READ_BUSY_TIMEOUT_MS = 250;
inline constexpr int WRITE_BUSY_TIMEOUT_MS = 5000;

// The creation script of a store: meta, files with its sha256 index, the legacy
// `generated` table, fts_card, fts_body, the legacy fts_dq and fts_file, in this
// order. Only meta, files, fts_card, fts_body and fts_file carry meaning.
extern const std::string SCHEMA_SCRIPT;

// A store that exists but was built for another schema or root; the remedy is a
// rebuild. Derived from the general error type, not the runtime error.
class IncompatibleIndexError : public rt::Error {
 public:
  using rt::Error::Error;
  const char* type_name() const noexcept override { return "IncompatibleIndexError"; }
};

// root joined with INDEX_RELATIVE_PATH; resolves and checks nothing.
std::filesystem::path index_path_for(const std::filesystem::path& root);

// Opens the SQLite file at path. Read-only: the URI "file:<path>?mode=ro" (with
// "%", "?" and "#" percent-escaped so that any directory name still names the file
// and the mode always applies), never created or written, a 0.25 s busy timeout,
// usable from any thread (not at once), then "PRAGMA query_only=1". Writable: the
// plain file name, created when missing, a 5 s busy timeout. Errors of opening
// pass out unchanged (SqliteError).
Connection connect(const std::filesystem::path& path, bool read_only);

// One opened store: its resolved root and its read-only connection.
class SkillIndex {
 public:
  SkillIndex(std::filesystem::path root, Connection conn) : root(std::move(root)), conn_(std::move(conn)) {}

  // The store of root (made absolute, links resolved; a missing root still
  // resolves), or nothing when <root>/.kavri/skill-index.sqlite is not a regular
  // file. A store whose meta names another schema or root raises
  // IncompatibleIndexError; one that cannot be read passes its SqliteError out. In
  // both cases the connection is closed and the file is left untouched.
  static std::optional<SkillIndex> open(const std::filesystem::path& root);

  void close() noexcept { conn_.close(); }
  Connection& connection() noexcept { return conn_; }

  std::filesystem::path root;

 private:
  Connection conn_;
};

// What a store error means for serving: "corrupt" for SQLITE_CORRUPT or
// SQLITE_NOTADB, "busy" for SQLITE_BUSY or SQLITE_LOCKED, "unavailable" for
// anything else. Extended codes count by their primary code (the low 8 bits).
std::string_view store_error_state(const SqliteError& exc) noexcept;
std::string_view store_error_state(int result_code) noexcept;

namespace detail {
// path made absolute with symbolic links resolved; parts that do not exist stay
// as written, and no trailing separator is kept.
std::filesystem::path resolve_root(const std::filesystem::path& path);
}  // namespace detail

}  // namespace kavri::skill_index
