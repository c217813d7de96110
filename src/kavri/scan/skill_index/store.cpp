/*
 * Builds the creation script of the store, opens its SQLite file and decides whether an existing
 * store may serve a root. SkillIndex::open resolves the root, derives the store path, connects
 * read-only and hands the connection over only once the meta rows name this schema and this root.
 * Resolution has to come first, because the root is compared as plain text. Database errors pass
 * through as SqliteError, and store_error_state sorts their codes into serving states.
 */
#include <sqlite3.h>

#include <map>
#include <string>
#include <system_error>

#include "kavri/scan/skill_index/skill_index.h"
#include "kavri/scan/skill_index/tokens.h"

namespace kavri::skill_index {

namespace {

std::string ranked_table_statement(std::string_view field) {
  // remove_diacritics stays at the unicode61 default here, so accented Latin letters rank together
  // with their plain forms, while fts_file keeps them apart.
  return "CREATE VIRTUAL TABLE fts_" + std::string(field) + " USING fts5(text, tokenize = 'unicode61 tokenchars ''_''');";
}

std::string build_schema_script() {
  std::string script =
      "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE files(id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, size INTEGER NOT NULL, "
      "mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL, sha256 TEXT NOT NULL);"
      "CREATE INDEX files_sha ON files(sha256);"
      "CREATE TABLE generated(sha256 TEXT PRIMARY KEY, summary TEXT NOT NULL, dq TEXT NOT NULL, model TEXT NOT NULL, "
      "prompt_version TEXT NOT NULL, generated_at REAL NOT NULL);";
  // dq is a legacy field: its table is created empty and nothing reads it.
  for (std::string_view field : {std::string_view("card"), std::string_view("body"), std::string_view("dq")}) {
    script += ranked_table_statement(field);
  }
  script += "CREATE VIRTUAL TABLE " + std::string(FILE_TABLE) + " USING fts5(w, c, tokenize = " +
            std::string(FILE_TOKENIZER) + ");";
  return script;
}

// "%", "?" and "#" would otherwise end or re-read the file name inside the URI.
std::string uri_path(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Filled during static initialization, so a static initializer in another source file must not
// read it: the order between source files is not fixed.
const std::string SCHEMA_SCRIPT = build_schema_script();

namespace detail {
std::filesystem::path resolve_root(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(root, ec);
  if (ec) return root;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
  // The fallback removes "." and ".." by text alone and leaves links unresolved.
  if (ec) return absolute.lexically_normal();
  // weakly_canonical keeps a trailing separator of the input; the root text does not.
  if (resolved.has_relative_path() && !resolved.has_filename()) resolved = resolved.parent_path();
  return resolved;
}
}  // namespace detail

std::filesystem::path index_path_for(const std::filesystem::path& root) { return root / INDEX_RELATIVE_PATH; }

Connection connect(const std::filesystem::path& path, bool read_only) {
  if (read_only) {
    Connection conn = Connection::open("file:" + uri_path(path.string()) + "?mode=ro",
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    conn.set_busy_timeout(READ_BUSY_TIMEOUT_MS);
    conn.execute("PRAGMA query_only=1");
    return conn;
  }
  Connection conn = Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  conn.set_busy_timeout(WRITE_BUSY_TIMEOUT_MS);
  return conn;
}

std::optional<SkillIndex> SkillIndex::open(const std::filesystem::path& root) {
  const std::filesystem::path resolved = detail::resolve_root(root);
  const std::filesystem::path store = index_path_for(resolved);
  std::error_code ec;
  // With the error code overload a failed check, such as a denied directory, counts as "no store"
  // instead of throwing.
  if (!std::filesystem::is_regular_file(store, ec)) return std::nullopt;
  Connection conn = connect(store, /*read_only=*/true);
  std::map<std::string, std::string> meta;
  try {
    // A database without a meta table fails here and leaves as an SqliteError, not as an
    // IncompatibleIndexError.
    for (const auto& row : conn.query("SELECT key, value FROM meta")) meta[row.text("key")] = row.text("value");
  } catch (const SqliteError&) {
    conn.close();
    throw;
  }
  auto value = [&](const char* key) -> const std::string* {
    auto it = meta.find(key);
    return it == meta.end() ? nullptr : &it->second;
  };
  const std::string* schema = value("schema");
  const std::string* stored_root = value("root");
  // A missing key counts as a mismatch. The root must match character for character, so a store
  // that was moved along with its directory is refused until it is rebuilt.
  if (!schema || *schema != SCHEMA_VERSION || !stored_root || *stored_root != resolved.string()) {
    conn.close();
    throw IncompatibleIndexError(store.string() + " was built for another root or schema; rebuild it");
  }
  return SkillIndex(resolved, std::move(conn));
}

std::string_view store_error_state(int result_code) noexcept {
  // For example SQLITE_BUSY_SNAPSHOT is 517 = 2 * 256 + 5, and 517 & 0xff leaves 5, which is
  // SQLITE_BUSY.
  switch (result_code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return "corrupt";
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return "busy";
    default: return "unavailable";
  }
}

std::string_view store_error_state(const SqliteError& exc) noexcept { return store_error_state(exc.code()); }

}  // namespace kavri::skill_index
