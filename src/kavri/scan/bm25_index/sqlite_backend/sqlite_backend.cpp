/*
 * Wraps the SQLite C API in row, statement and connection types and builds the keyword index store
 * on them. Opening goes through connect, which may fall back to an immutable read or recreate the
 * file; then either create_or_reset prepares the schema, or the constructor checks schema, root
 * and build state before the object can be used. Later reads go through fetch_rows and writes
 * through write or atomic_ddl, which turn SqliteError into IndexUnavailable. wal_pending_ holds
 * back the switch to WAL until the file has been recognised as a store of this kind.
 */
#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "kavri/rt/fsio.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"

// This tests the headers at compile time. The library loaded at run time can differ, so
// check_sqlite_version tests that one when a backend is constructed.
static_assert(SQLITE_VERSION_NUMBER >= 3043000, "the bm25 store needs SQLite >= 3.43 (contentless_delete)");

namespace kavri::bm25_index::sqlite_backend {

namespace {

// A function-local static is built on first use, so logging does not depend on the initialisation
// order of other files.
const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.bm25_index.sqlite_backend");
  return log;
}

// The connection holds the more specific text and code, so it is preferred over rc. Call this
// before anything else runs on the connection, since a later call may replace the stored error.
[[noreturn]] void raise_db(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  throw SqliteError(code, msg ? msg : "unknown error");
}

// Renders a value in Python notation for error messages, so a null shows as None and a string goes
// through py_repr.
std::string value_repr(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "None";
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return rt::pyfmt::float_repr(*d);
  return rt::pyfmt::py_repr(std::get<std::string>(v));
}

std::string repr_or_none(const std::optional<std::string>& v) {
  return v ? rt::pyfmt::py_repr(*v) : std::string("None");
}

std::string os_error_text(int err, const std::filesystem::path& path) {
  return rt::OSError(err, std::strerror(err), path.string()).what();
}

// Carries the same error as os_error_text, but as an exception to attach as the cause of an
// IndexUnavailable. Callers save errno first, because later calls may change it.
std::exception_ptr os_error_ptr(int err, const std::filesystem::path& path) {
  return std::make_exception_ptr(rt::OSError(err, std::strerror(err), path.string()));
}

// "src//" becomes "src" and "/" becomes the empty string, which is_root_prefix then takes as the
// root.
std::string strip_prefix(std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return std::string(prefix);
}

// Expects the output of strip_prefix, so "./" has already become ".".
bool is_root_prefix(const std::string& stripped) { return stripped.empty() || stripped == "."; }

// SQLite's substr positions count characters, so the 1-based start of the
// remainder after "D/" is the character length of "D/" plus one.
std::int64_t remainder_start(const std::string& under) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. "src/" has four
  // characters and gives 5; "é/" has three bytes but two characters and gives 3.
  std::int64_t chars = 0;
  for (unsigned char c : under)
    if ((c & 0xC0) != 0x80) ++chars;
  return chars + 1;
}

// Unlinks one file; a missing file is fine. Returns the errno of a real failure.
int unlink_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

// The rows must carry path and the columns stored_row reads. One row with an unknown content state
// makes the whole conversion throw.
std::map<std::string, StoredRow> path_map(const std::vector<Row>& rows) {
  std::map<std::string, StoredRow> out;
  for (const auto& r : rows) out.insert_or_assign(r.text("path"), stored_row(r));
  return out;
}

}  // namespace

// ---- Row -----------------------------------------------------------------------

Row::Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
    : names_(std::move(names)), values_(std::move(values)) {}

const Value& Row::at(std::size_t index) const {
  if (index >= values_.size()) throw rt::IndexError("row index out of range");
  return values_[index];
}

// Names are compared exactly, including case, and the first match wins when two columns share a
// name. Queries therefore give computed columns an alias if they are to be read by name.
const Value& Row::operator[](std::string_view name) const {
  for (std::size_t i = 0; i < names_->size(); ++i)
    if ((*names_)[i] == name) return values_[i];
  throw rt::KeyError("No item with that key: " + std::string(name));
}

bool Row::is_null(std::string_view name) const { return std::holds_alternative<std::monostate>((*this)[name]); }

// NULL comes back as an empty string; a caller that must tell the two apart asks is_null.
std::string Row::text(std::string_view name) const {
  const Value& v = (*this)[name];
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return rt::pyfmt::float_repr(*d);
  return {};
}

// Never fails on the value itself: a double is cut toward zero (2.9 gives 2), text is read up to
// the first non-digit ("12abc" gives 12), and NULL, unparsable text or a number too large for 64
// bits gives 0.
std::int64_t Row::integer(std::string_view name) const {
  const Value& v = (*this)[name];
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) {
    std::int64_t out = 0;
    std::from_chars(s->data(), s->data() + s->size(), out);
    return out;
  }
  return 0;
}

// ---- Statement -----------------------------------------------------------------

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  const char* tail = nullptr;
  // Prepare compiles the first statement in the text and points tail at whatever follows it.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
  if (rc != SQLITE_OK) {
    // The destructor does not run for a constructor that throws, so the handle is released by hand
    // here and below. After a failed prepare it is null and finalizing it does nothing, which
    // leaves the error on db for raise_db to read.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    raise_db(db, rc);
  }
  const char* end = sql.data() + sql.size();
  // Without this check a second statement would be dropped silently. "SELECT 1; " passes, while
  // "SELECT 1; SELECT 2" throws, and so does a comment after the semicolon.
  for (const char* p = tail; p && p < end; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
      throw SqliteError(SQLITE_MISUSE, "You can only execute one statement at a time.");
    }
  }
  // SQLite reports success with a null handle when the text is empty or holds nothing but
  // comments.
  if (!stmt_) throw SqliteError(SQLITE_MISUSE, "empty statement");
  // The rows of one statement share this list, which spares a copy for each row and keeps the
  // names alive after the statement is gone.
  auto names = std::make_shared<std::vector<std::string>>();
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    names->emplace_back(c ? c : "");
  }
  names_ = std::move(names);
}

// A moved-from statement holds null, and finalizing null does nothing.
Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)), names_(std::move(other.names_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // A self-move would otherwise finalize the handle it is about to keep.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    names_ = std::move(other.names_);
  }
  return *this;
}

void Statement::bind(const Params& params) {
  // SQLite reads an unbound parameter as NULL instead of failing, so a count mismatch is refused
  // here before it can change a query's meaning.
  int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<int>(params.size()) != expected)
    throw SqliteError(SQLITE_RANGE, fmt::format("Incorrect number of bindings supplied. The current statement uses {}, "
                                                "and there are {} supplied.",
                                                expected, params.size()));
  // SQLite numbers parameters from 1, the vector from 0.
  for (std::size_t i = 0; i < params.size(); ++i) bind(static_cast<int>(i) + 1, params[i]);
}

void Statement::bind(int index, const Value& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::monostate>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else {
    const auto& s = std::get<std::string>(value);
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the parameters may be destroyed
    // before the statement is stepped. The length is explicit, so the text need not end at a NUL.
    rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) raise_db(db_, rc);
}

// True means a row is ready for row(), false that the statement has finished. Any other result, a
// lock that outlasts the busy timeout included, becomes an exception.
bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  raise_db(db_, rc);
}

// Call this after step() has returned true. The values are copied out, because SQLite's own
// pointers stop being valid at the next step.
Row Statement::row() {
  int n = sqlite3_column_count(stmt_);
  std::vector<Value> values;
  values.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The type is asked for before the value is fetched, because fetching may convert the column
    // and leave its type undefined.
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)));
        break;
      case SQLITE_FLOAT:
        values.emplace_back(sqlite3_column_double(stmt_, i));
        break;
      case SQLITE_NULL:
        values.emplace_back(std::monostate{});
        break;
      case SQLITE_BLOB: {
        // The pointer is fetched before the length, the order SQLite asks for. SQLite returns a
        // null pointer for an empty blob, hence the fallback to length 0. A blob ends up as a
        // string and can no longer be told from text.
        const void* p = sqlite3_column_blob(stmt_, i);
        int len = sqlite3_column_bytes(stmt_, i);
        values.emplace_back(std::string(static_cast<const char*>(p), p ? static_cast<std::size_t>(len) : 0));
        break;
      }
      default: {
        const unsigned char* p = sqlite3_column_text(stmt_, i);
        int len = sqlite3_column_bytes(stmt_, i);
        values.emplace_back(std::string(reinterpret_cast<const char*>(p), p ? static_cast<std::size_t>(len) : 0));
      }
    }
  }
  return Row(names_, std::move(values));
}

// Holds the full result in memory and runs the statement to its end, so no read is left open while
// the caller works through the rows.
std::vector<Row> Statement::fetch_all() {
  std::vector<Row> out;
  while (step()) out.push_back(row());
  return out;
}

void Statement::reset() noexcept {
  // The return code only repeats the failure of the last step, which step() has already thrown.
  // Resetting keeps the bound values, so they are cleared separately.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// ---- Connection ----------------------------------------------------------------

Connection Connection::open(const std::string& filename, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. The message belongs to that
    // handle and must be copied before the handle is closed; db is null when no handle could be
    // allocated.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw SqliteError(code, msg);
  }
  // From here on, result codes name the precise cause, for instance which kind of I/O error
  // occurred.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::~Connection() { close(); }

// SQLite keeps the raw address of the progress callable. The callable lives on the heap, so moving
// its owner leaves that address valid.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), progress_(std::move(other.progress_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The connection held so far has to be closed first, or its handle would leak when
    // overwritten.
    close();
    db_ = std::exchange(other.db_, nullptr);
    progress_ = std::move(other.progress_);
  }
  return *this;
}

void Connection::close() noexcept {
  // With close_v2, a statement that is still alive delays the real close until it is finalized. A
  // second call finds db_ null and leaves SQLite alone.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  progress_.reset();
}

// Turns use of a closed or moved-from connection into an exception before a null handle reaches
// SQLite.
sqlite3* Connection::checked() const {
  if (!db_) throw SqliteError(SQLITE_MISUSE, "Cannot operate on a closed database.");
  return db_;
}

// Unlike prepare, this accepts several statements in one text. It stops at the first failure and
// undoes nothing: a BEGIN that already ran stays open, and atomic_ddl relies on that when it rolls
// back.
void Connection::exec_script(const std::string& script) {
  sqlite3* db = checked();
  char* err = nullptr;
  int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // SQLite allocated err, so its text is copied before sqlite3_free releases it.
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw SqliteError(sqlite3_extended_errcode(db), msg);
  }
}

Statement Connection::prepare(std::string_view sql) { return Statement(checked(), sql); }

std::vector<Row> Connection::query(std::string_view sql, const Params& params) {
  // The statement is local, so it is finalized on return as well as on an exception.
  Statement st = prepare(sql);
  st.bind(params);
  return st.fetch_all();
}

void Connection::execute(std::string_view sql, const Params& params) {
  Statement st = prepare(sql);
  st.bind(params);
  // Stepping to the end completes the statement; rows it yields are discarded.
  while (st.step()) {
  }
}

// Autocommit is off between BEGIN and the COMMIT or ROLLBACK. SQLite may roll back on its own
// after some errors, so callers ask here before they send a ROLLBACK.
bool Connection::in_transaction() const noexcept { return db_ && sqlite3_get_autocommit(db_) == 0; }

void Connection::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(checked(), milliseconds);
  if (rc != SQLITE_OK) raise_db(db_, rc);
}

// SQLite calls interrupt about once per given number of virtual machine instructions. Returning
// true stops the running statement, which then fails with SQLITE_INTERRUPT; an empty function
// removes the handler.
void Connection::set_progress_handler(int instructions, std::function<bool()> interrupt) {
  sqlite3* db = checked();
  if (!interrupt) {
    // The handler is unregistered before its callable is freed, so SQLite never holds a dangling
    // pointer here.
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    progress_.reset();
    return;
  }
  progress_ = std::make_unique<std::function<bool()>>(std::move(interrupt));
  sqlite3_progress_handler(
      db, instructions,
      [](void* arg) -> int {
        auto* fn = static_cast<std::function<bool()>*>(arg);
        try {
          return (*fn)() ? 1 : 0;
        } catch (...) {
          return 1;  // an exception cannot cross the C library; stop the statement instead
        }
      },
      progress_.get());
}

// Counts the rows touched by the latest INSERT, UPDATE or DELETE. A SELECT in between does not
// reset the number.
std::int64_t Connection::changes() const noexcept { return db_ ? sqlite3_changes64(db_) : 0; }

// ---- Schema --------------------------------------------------------------------

namespace {

// Concatenates constant texts at compile time: the schema is then part of the
// program image, ready before any other file's initialisation runs.
template <const std::string_view&... Parts>
struct Joined {
  static constexpr auto chars = [] {
    // The array is exactly as long as the parts together and has no terminating NUL, so value must
    // be used with its length and not as a C string.
    std::array<char, (Parts.size() + ... + 0)> out{};
    std::size_t at = 0;
    ((std::copy(Parts.begin(), Parts.end(), out.begin() + static_cast<std::ptrdiff_t>(at)), at += Parts.size()), ...);
    return out;
  }();
  static constexpr std::string_view value{chars.data(), chars.size()};
};

// This piece stops in the middle of the CHECK, right after IN. The text inserted next must bring
// its own parentheses, since the following piece closes only the CHECK.
constexpr std::string_view FILES_TO_CONTENT =
    "CREATE TABLE IF NOT EXISTS meta (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  value TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS files (\n"
    "  file_id INTEGER PRIMARY KEY,\n"
    "  path TEXT NOT NULL UNIQUE,\n"
    "  kind TEXT NOT NULL,\n"
    "  size INTEGER NOT NULL,\n"
    "  mtime_ns INTEGER NOT NULL,\n"
    "  ctime_ns INTEGER NOT NULL,\n"
    "  ext TEXT NOT NULL,\n"
    "  owner_path TEXT NOT NULL DEFAULT '',\n"
    "  vision_contract TEXT NOT NULL DEFAULT '',\n"
    "  content TEXT NOT NULL CHECK(content IN ";
// read_error and always_nominate are computed from content and never written, so they cannot
// disagree with it. The piece again stops after IN, where a second parenthesised list has to
// follow.
constexpr std::string_view CONTENT_TO_UNCOVERED =
    "),\n"
    "  racy INTEGER NOT NULL DEFAULT 0 CHECK(racy IN (0, 1)),\n"
    "  nul_offset INTEGER,\n"
    "  read_error INTEGER GENERATED ALWAYS AS (content = 'unreadable') VIRTUAL,\n"
    "  always_nominate INTEGER GENERATED ALWAYS AS (content IN ";
// The indexes match the lookups below: kind with path serves has_file_under and rows_under, and
// owner_path with path serves sidecars_for_owner, its ordering included.
constexpr std::string_view UNCOVERED_TO_END =
    ") VIRTUAL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS files_kind_ext ON files(kind, ext);\n"
    "CREATE INDEX IF NOT EXISTS files_kind_path ON files(kind, path);\n"
    "CREATE INDEX IF NOT EXISTS files_owner_path ON files(owner_path, path);\n"
    "CREATE TABLE IF NOT EXISTS unreadable (\n"
    "  path TEXT PRIMARY KEY\n"
    ");\n";

}  // namespace

// A store whose schema_version already matches is not given this text again, so a change to it
// reaches existing stores only together with a new SCHEMA_VERSION.
constexpr std::string_view SCHEMA_SHARED =
    Joined<FILES_TO_CONTENT, row_state::CONTENT_SQL, CONTENT_TO_UNCOVERED, row_state::UNCOVERED_SQL,
           UNCOVERED_TO_END>::value;

// content='' keeps the search index without the source text, and contentless_delete=1 still lets
// rows be deleted by rowid. detail=none saves space by dropping positions; file_terms keeps them,
// so term_instances can list where each term occurs. With '_' as a token character, "foo_bar" is
// one term.
constexpr std::string_view SCHEMA_NOMINATE =
    "CREATE VIRTUAL TABLE IF NOT EXISTS file_terms USING fts5(\n"
    "  words, content='', contentless_delete=1, tokenize=\"ascii tokenchars '_'\"\n"
    ");\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS term_instances USING fts5vocab(file_terms, instance);\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS file_tri USING fts5(\n"
    "  body, content='', contentless_delete=1, detail=none, tokenize=\"trigram case_sensitive 1\"\n"
    ");\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS file_cjk USING fts5(\n"
    "  g, content='', contentless_delete=1, detail=none, tokenize=\"unicode61 remove_diacritics 0\"\n"
    ");\n";

// Some names here are not created by the schema texts above; IF EXISTS lets those drops pass.
// term_instances goes before file_terms, the table it reads from.
constexpr std::string_view DROP_ALL =
    "DROP TRIGGER IF EXISTS chunks_ai;\n"
    "DROP TRIGGER IF EXISTS chunks_ad;\n"
    "DROP TABLE IF EXISTS file_tri;\n"
    "DROP TABLE IF EXISTS file_cjk;\n"
    "DROP TABLE IF EXISTS chunk_fts;\n"
    "DROP TABLE IF EXISTS term_instances;\n"
    "DROP TABLE IF EXISTS file_terms;\n"
    "DROP TABLE IF EXISTS file_term_state;\n"
    "DROP TABLE IF EXISTS chunks;\n"
    "DROP TABLE IF EXISTS files;\n"
    "DROP TABLE IF EXISTS unreadable;\n"
    "DROP TABLE IF EXISTS meta;\n";

// The row must contain content, size, mtime_ns, ctime_ns and racy. A null, a value that is not
// text or an unknown content word is refused rather than mapped to a default, with a ValueError as
// the cause.
StoredRow stored_row(const Row& row) {
  const Value& raw = row["content"];
  const auto* text = std::get_if<std::string>(&raw);
  std::optional<row_state::Content> content = text ? row_state::parse_content(*text) : std::nullopt;
  if (!content) {
    auto cause = std::make_exception_ptr(
        rt::ValueError(value_repr(raw) + " is not a valid Content"));
    throw IndexUnavailable("stored row has unknown content state " + value_repr(raw), cause);
  }
  StoredRow out;
  out.size = row.integer("size");
  out.mtime_ns = row.integer("mtime_ns");
  out.ctime_ns = row.integer("ctime_ns");
  out.state = row_state::RowState{*content, row.integer("racy") != 0};
  return out;
}

// ---- detail ------------------------------------------------------------------

namespace detail {

// "3.45.1" becomes {3, 45, 1}, and missing parts stay 0. Comparing numbers matters: 3.9.0 ranks
// below 3.43.0, while as text it would rank above. Parsing stops at the first part that is not a
// number, so an empty version counts as 0.0.0 and is rejected.
void check_sqlite_version(std::string_view libversion) {
  std::array<int, 3> parts{0, 0, 0};
  std::size_t idx = 0;
  const char* p = libversion.data();
  const char* end = p + libversion.size();
  while (p < end && idx < parts.size()) {
    auto [next, ec] = std::from_chars(p, end, parts[idx]);
    if (ec != std::errc()) break;
    ++idx;
    p = next;
    if (p < end && *p == '.') ++p;
    else break;
  }
  if (parts < MIN_NOMINATION_SQLITE)
    throw IndexUnavailable(fmt::format("nomination index requires SQLite >= 3.43 (found {})", libversion));
}

// Works on the text alone and never looks at the disk, so links are not resolved. "a/./b//../c"
// gives "a/c", and "a/.." gives ".".
std::string lexical_normal(std::string_view path) {
  if (path.empty()) return ".";
  bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view comp = path.substr(i, j - i);
    if (comp.empty() || comp == ".") {
    } else if (comp == "..") {
      // ".." removes the name before it. With no name left, a relative path keeps it ("../a" stays
      // as it is) and an absolute path drops it ("/../a" gives "/a").
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back(comp);
    } else {
      parts.push_back(comp);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string file_uri(const std::filesystem::path& absolute_path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute_path.string()) {
    bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                c == '-' || c == '~' || c == '/';
    if (safe) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

Connection open_store(const std::filesystem::path& db_path) {
  // The flags create a missing file. The constructor therefore checks that the file exists before
  // it comes here without the create option.
  Connection conn = Connection::open(db_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // The busy timeout goes first: switching to WAL can otherwise fail at once with
  // "database is locked" while another connection holds the file.
  conn.query("PRAGMA busy_timeout=5000");
  // In WAL mode this syncs at checkpoints instead of at each commit: a power loss may cost the
  // latest commits but does not corrupt the database.
  conn.query("PRAGMA synchronous=NORMAL");
  // Reading the schema fails here for a corrupt file, a file that is not a
  // database, or a WAL store whose companions cannot be opened. The switch to WAL
  // itself rewrites the file header, so it waits (enable_wal) until the file is
  // known to be one of our stores: a refused file keeps every byte.
  conn.query("SELECT count(*) FROM sqlite_master");
  return conn;
}

// Fallback for a store that cannot be opened the normal way. immutable=1 tells SQLite that the
// file will not change, so it takes no locks and does not notice writes by others. An empty result
// lets connect report its first error.
std::optional<Connection> connect_immutable(const std::filesystem::path& db_path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(db_path, ec)) return std::nullopt;
  // The path stays as given (relative stays relative); only the characters that
  // would end the file name inside a URI are escaped.
  std::string uri = "file:";
  for (char c : db_path.string()) {
    // '%' has to be escaped as well, or a file name containing "%41" would be decoded to "A".
    if (c == '%') uri += "%25";
    else if (c == '?') uri += "%3F";
    else if (c == '#') uri += "%23";
    else uri += c;
  }
  uri += "?immutable=1";
  try {
    Connection conn = Connection::open(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    conn.query("SELECT 1");
    logger().info("bm25: opened {} read-only (immutable)", db_path.string());
    return conn;
  } catch (const SqliteError&) {
    return std::nullopt;
  }
}

}  // namespace detail

// ---- Backend: opening ----------------------------------------------------------

namespace {

// The connection, and whether it is the immutable read fallback (which runs no PRAGMA).
struct Connected {
  Connection conn;
  // When true, the constructor leaves wal_pending_ false, so enable_wal does nothing.
  bool immutable = false;
};

// A failed open goes one of three ways: without create it tries the immutable read, an unmanaged
// path is refused untouched, and a managed store is deleted and opened once more.
Connected connect(const std::filesystem::path& db_path, bool create, bool managed) {
  const std::string path_text = db_path.string();
  std::error_code ec;
  if (create && managed && std::filesystem::is_symlink(db_path, ec)) {
    // The link is repository content: its target is not ours to write, and SQLite
    // would follow it for the main file.
    logger().warning("bm25: {} is a symlink; replacing the link with a real store", path_text);
    // unlink removes the link itself and leaves its target alone.
    if (::unlink(db_path.c_str()) != 0) {
      int err = errno;
      throw IndexUnavailable(
          fmt::format("cannot replace symlinked bm25 store {}: {}", path_text, os_error_text(err, db_path)),
          os_error_ptr(err, db_path));
    }
  }
  try {
    return {detail::open_store(db_path), false};
  } catch (const SqliteError& first) {
    auto first_ptr = std::current_exception();
    if (!create) {
      if (auto conn = detail::connect_immutable(db_path)) return {std::move(*conn), true};
      throw IndexUnavailable(fmt::format("bm25 store at {} is unusable: {}", path_text, first.message()), first_ptr);
    }
    if (!managed) {
      throw IndexUnavailable(
          fmt::format("{} is not a usable bm25 store ({}). KAVRI_BM25_INDEX_PATH points there explicitly, so kavri "
                      "will not overwrite it \u2014 delete it yourself or point the variable somewhere else.",
                      path_text, first.message()),
          first_ptr);
    }
    logger().warning("bm25: store at {} is unusable ({}); recreating", path_text, first.message());
    // A -wal or -shm file left behind would belong to the deleted database and must not be paired
    // with the new one.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::path victim = db_path;
      victim += suffix;
      // Zero covers both a removed file and one that was not there; any other value is the errno.
      if (int err = unlink_if_present(victim)) {
        throw IndexUnavailable(
            fmt::format("bm25 store at {} cannot be created: {}", path_text, os_error_text(err, victim)),
            os_error_ptr(err, victim));
      }
    }
  }
  try {
    return {detail::open_store(db_path), false};
  } catch (const SqliteError& second) {
    throw IndexUnavailable(fmt::format("bm25 store at {} cannot be created: {}", path_text, second.message()),
                           std::current_exception());
  }
}

}  // namespace

namespace {

// The folders between `root` and the store's file when the store lies inside the
// root (lexically, both made absolute); none otherwise.
std::optional<std::vector<std::string>> levels_below_root(const std::filesystem::path& db_path,
                                                          const std::string& root) {
  // With root "/p", the file "/p/.kavri/x/s.db" gives {".kavri", "x"}. A file directly in the root
  // gives an empty list, which still counts as inside, unlike no value.
  if (root.empty()) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path file = std::filesystem::absolute(db_path, ec).lexically_normal();
  if (ec) return std::nullopt;
  const std::filesystem::path base = std::filesystem::absolute(root, ec).lexically_normal();
  if (ec) return std::nullopt;
  const std::filesystem::path rel = file.lexically_relative(base);
  // A leading ".." means the file lies outside the root, and "." means the path is the root
  // itself.
  if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") return std::nullopt;
  std::vector<std::string> levels;
  for (const auto& part : rel.parent_path())
    if (!part.empty()) levels.push_back(part.string());
  return levels;
}

}  // namespace

SqliteBm25Backend::SqliteBm25Backend(std::filesystem::path db_path, std::string root, OpenOptions options) {
  // Comes first, so an unsuitable library is rejected before any file or folder is touched.
  detail::check_sqlite_version(sqlite3_libversion());
  root_ = std::move(root);
  db_path_ = std::move(db_path);
  const std::string path_text = db_path_.string();

  if (options.create && options.read_only) throw IndexUnavailable("cannot create a read-only index connection");
  std::error_code ec;
  if (!options.create && !std::filesystem::exists(db_path_, ec))
    throw IndexUnavailable(fmt::format("no bm25 index at {}", path_text));
  const std::optional<std::vector<std::string>> inside = levels_below_root(db_path_, root_);
  if (options.create && db_path_.has_parent_path()) {
    // For a store inside the root, just the root is created here. create_directories would pass
    // through a link further down, so the levels below are left to open_directory_chain.
    const std::filesystem::path made = inside ? std::filesystem::path(root_) : db_path_.parent_path();
    std::filesystem::create_directories(made, ec);
    if (ec) {
      throw IndexUnavailable(
          fmt::format("bm25 store at {} cannot be created: {}", path_text, os_error_text(ec.value(), made)),
          os_error_ptr(ec.value(), made));
    }
  }
  if (inside && !options.read_only) {
    // Folders inside the project are repository content: a .kavri linked to a
    // folder elsewhere must not receive the store.
    try {
      rt::fsio::open_directory_chain(root_, *inside, options.create ? std::optional<mode_t>(0777) : std::nullopt);
    } catch (const rt::OSError& e) {
      // A missing folder means the same to a reader as a missing file, so it gets the same
      // message.
      if (!options.create && e.error_number() == ENOENT) throw IndexUnavailable(fmt::format("no bm25 index at {}", path_text));
      throw IndexUnavailable(fmt::format("bm25 store at {} cannot be {}: {}", path_text,
                                         options.create ? "created" : "opened", e.what()),
                             std::current_exception());
    }
  }

  if (options.read_only) {
    try {
      std::filesystem::path absolute = std::filesystem::absolute(db_path_);
      conn_ = Connection::open(detail::file_uri(absolute) + "?mode=ro", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
      // A metadata reader must never stall behind a writer.
      conn_.set_busy_timeout(0);
    } catch (const SqliteError& e) {
      throw IndexUnavailable(fmt::format("cannot open read-only keyword index: {}", e.message()),
                             std::current_exception());
    }
  } else {
    Connected c = connect(db_path_, options.create, options.managed);
    conn_ = std::move(c.conn);
    wal_pending_ = !c.immutable;
  }

  try {
    struct stat st {};
    if (::stat(db_path_.c_str(), &st) != 0) {
      int err = errno;
      throw IndexUnavailable(fmt::format("cannot inspect index identity: {}", os_error_text(err, db_path_)),
                             os_error_ptr(err, db_path_));
    }
    // Device and inode identify the file that was found at opening, even if the path later leads
    // to another one.
    opened_identity_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    // A build starts from an unfinished store, so the build_state test below does not apply when
    // creating.
    if (options.create) {
      create_or_reset();
      return;
    }
    // The schema is checked before enable_wal, because the switch to WAL writes to the file and a
    // refused file must stay unchanged.
    check_schema();
    enable_wal();
    std::optional<std::string> stored_root = meta("root");
    if (stored_root && !stored_root->empty()) {
      // Both sides are normalised, so "/p/" and "/p/." count as the same root. The stored spelling
      // is then adopted; an absent or empty stored root is accepted and root_ stays as given.
      if (detail::lexical_normal(*stored_root) != detail::lexical_normal(root_)) {
        throw IndexUnavailable(fmt::format(
            "bm25 store at {} belongs to {}, not {}; `kavri index build` for this root, or point "
            "KAVRI_BM25_INDEX_PATH at this root's store",
            path_text, *stored_root, root_));
      }
      root_ = *stored_root;
    }
    std::optional<std::string> state = meta("build_state");
    // A missing state is refused like an unfinished one, so an interrupted build is never served
    // as a complete index.
    if (!state || *state != BUILD_COMPLETE) {
      std::string shown = state && !state->empty() ? *state : std::string("unfinished");
      throw IndexUnavailable(fmt::format(
          "bm25 store at {} is {}; the last build did not complete \u2014 run `kavri index build`", path_text, shown));
    }
  } catch (...) {
    conn_.close();
    throw;
  }
}

// Call this once the file is known to be a store of this kind. Repeated calls do nothing, and the
// flag is cleared only after success, so a failed switch stays pending.
void SqliteBm25Backend::enable_wal() {
  if (!wal_pending_) return;
  try {
    conn_.query("PRAGMA journal_mode=WAL");
  } catch (const SqliteError& e) {
    throw store_failure(e);
  }
  wal_pending_ = false;
}

void SqliteBm25Backend::close() noexcept { conn_.close(); }

void SqliteBm25Backend::flush() noexcept {
  try {
    // TRUNCATE copies the WAL into the main file and then cuts the -wal file to zero bytes.
    conn_.query("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const SqliteError& e) {
    logger().warning("bm25: wal checkpoint failed: {}", e.message());
  } catch (...) {
    // flush is best effort by contract; nothing may leave it.
  }
}

// ---- Backend: statement layer ---------------------------------------------------

IndexUnavailable SqliteBm25Backend::store_failure(const SqliteError& error, std::exception_ptr cause) const {
  // Returns the exception instead of throwing it, so the throw stays visible at the call site.
  return IndexUnavailable(fmt::format("bm25 store at {} failed: {}", db_path_.string(), error.message()),
                          std::move(cause));
}

std::vector<Row> SqliteBm25Backend::fetch_rows(std::string_view sql, const Params& params) {
  try {
    return conn_.query(sql, params);
  } catch (const SqliteError& e) {
    throw store_failure(e);
  }
}

// Fetches the full result before taking its first row, so queries that may match many rows carry
// LIMIT 1.
std::optional<Row> SqliteBm25Backend::fetch_row(std::string_view sql, const Params& params) {
  std::vector<Row> rows = fetch_rows(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// No value means the key is absent. A missing meta table is an error instead and throws
// IndexUnavailable, which create_or_reset catches to recognise a file without metadata.
std::optional<std::string> SqliteBm25Backend::meta(std::string_view key) {
  std::optional<Row> r = fetch_row("SELECT value FROM meta WHERE key = ?", {std::string(key)});
  if (!r) return std::nullopt;
  return r->text("value");
}

void SqliteBm25Backend::write(const Batch& statements) {
  try {
    try {
      // If a transaction is already open, the batch joins it instead of starting one.
      if (!statements.empty() && !conn_.in_transaction()) conn_.execute("BEGIN");
      for (const auto& [sql, params] : statements) conn_.execute(sql, params);
      // This also commits a transaction opened before the call, so an empty batch can be used to
      // commit pending work.
      if (conn_.in_transaction()) conn_.execute("COMMIT");
    } catch (const SqliteError&) {
      // After some errors SQLite has already rolled back by itself, and a ROLLBACK without a
      // transaction would fail.
      if (conn_.in_transaction()) {
        try {
          conn_.execute("ROLLBACK");
        } catch (const SqliteError&) {
          // The original failure is the one worth reporting.
        }
      }
      throw;
    }
  } catch (const SqliteError& e) {
    throw store_failure(e);
  }
}

// ---- Backend: schema -----------------------------------------------------------

void SqliteBm25Backend::atomic_ddl(const std::string& ddl, const Batch& statements) {
  try {
    // IMMEDIATE takes the write lock at the start, so a competing writer is met before anything is
    // dropped. SQLite's DDL is transactional: a later failure brings the old tables back. The ddl
    // text must not contain a BEGIN or COMMIT of its own.
    conn_.exec_script("BEGIN IMMEDIATE;\n" + ddl);
    for (const auto& [sql, params] : statements) conn_.execute(sql, params);
    conn_.execute("COMMIT");
  } catch (const SqliteError& e) {
    auto cause = std::current_exception();
    if (conn_.in_transaction()) {
      try {
        conn_.execute("ROLLBACK");
      } catch (const SqliteError&) {
      }
    }
    throw store_failure(e, cause);
  }
}

void SqliteBm25Backend::recreate() {
  const std::string version(types::SCHEMA_VERSION);
  // The drops come first, since CREATE IF NOT EXISTS would keep a table of the old shape.
  // Everything runs in one transaction, so other connections see either the old store or the new
  // empty one. The in-progress state keeps readers out until a build marks it complete.
  atomic_ddl(std::string(DROP_ALL).append(SCHEMA_SHARED).append(SCHEMA_NOMINATE),
             {
                 {"INSERT INTO meta(key, value) VALUES('schema_version', ?)", {version}},
                 {"INSERT INTO meta(key, value) VALUES('root', ?)", {root_}},
                 {"INSERT INTO meta(key, value) VALUES('build_state', ?)", {std::string(BUILD_IN_PROGRESS)}},
             });
}

bool SqliteBm25Backend::has_user_tables() {
  // SQLite's internal tables, such as sqlite_sequence, do not count as the user's.
  return !fetch_rows("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'").empty();
}

// Settles whose file this is before the first write: foreign databases and stores of another root
// are refused, then an absent or different schema is rebuilt, and a matching one keeps its rows.
void SqliteBm25Backend::create_or_reset() {
  std::optional<std::string> version;
  std::optional<std::string> stored_root;
  try {
    version = meta("schema_version");
    stored_root = meta("root");
  } catch (const IndexUnavailable&) {
    // A new, empty file ends up here because it has no meta table. So does a foreign database,
    // which has_user_tables tells apart below.
    version.reset();
    stored_root.reset();
  }
  const std::string path_text = db_path_.string();
  // rfind with position 0 is a prefix test: it is 0 when the version starts with "bm25-" and npos
  // otherwise.
  if (version && version->rfind("bm25-", 0) != 0) {
    throw IndexUnavailable(fmt::format(
        "{} is a SQLite database, but not a bm25 index (schema_version={}). Refusing to touch it \u2014 point "
        "KAVRI_BM25_INDEX_PATH somewhere else.",
        path_text, rt::pyfmt::py_repr(*version)));
  }
  if (!version && has_user_tables()) {
    throw IndexUnavailable(fmt::format(
        "{} is a SQLite database with tables of its own and no bm25 metadata. Refusing to add kavri's tables to it "
        "\u2014 point KAVRI_BM25_INDEX_PATH somewhere else.",
        path_text));
  }
  // Tested before the version comparison, so a store of another root is not wiped even when its
  // schema is outdated.
  if (stored_root && !stored_root->empty() && *stored_root != root_) {
    throw IndexUnavailable(fmt::format(
        "bm25 store at {} belongs to {}, not {}; point KAVRI_BM25_INDEX_PATH at a store per root, or `kavri index "
        "drop` first",
        path_text, *stored_root, root_));
  }
  enable_wal();
  if (version && *version != types::SCHEMA_VERSION)
    logger().warning("bm25: store schema {} != {}; recreating {}", *version, types::SCHEMA_VERSION, path_text);
  if (!version || *version != types::SCHEMA_VERSION) {
    recreate();
    return;
  }
  // REPLACE fills in a missing or empty root, while IGNORE leaves an existing build_state alone,
  // so reopening a complete store does not mark it unfinished.
  write({
      {"INSERT OR REPLACE INTO meta(key, value) VALUES('root', ?)", {root_}},
      {"INSERT OR IGNORE INTO meta(key, value) VALUES('build_state', ?)", {std::string(BUILD_IN_PROGRESS)}},
  });
}

void SqliteBm25Backend::check_schema() {
  std::optional<std::string> found = meta("schema_version");
  // The match must be exact, so a newer schema is refused just like an older one.
  if (!found || *found != types::SCHEMA_VERSION) {
    throw IndexUnavailable(fmt::format("bm25 schema {} != {}; rebuild required", repr_or_none(found),
                                       rt::pyfmt::py_repr(types::SCHEMA_VERSION)));
  }
}

// ---- Backend: stored rows --------------------------------------------------------

std::map<std::string, StoredRow> SqliteBm25Backend::rows() {
  return path_map(fetch_rows("SELECT path, " + std::string(ROW_COLUMNS) + " FROM files"));
}

std::optional<StoredRow> SqliteBm25Backend::row(std::string_view path) {
  std::optional<Row> r =
      fetch_row("SELECT " + std::string(ROW_COLUMNS) + " FROM files WHERE path = ?", {std::string(path)});
  if (!r) return std::nullopt;
  return stored_row(*r);
}

std::pair<std::string, Params> SqliteBm25Backend::under_sql(std::string_view prefix, std::string_view alias,
                                                            bool direct_children_only) {
  const std::string d = strip_prefix(prefix);
  const std::string a(alias);
  // The root needs no range: "1" accepts every row, and a direct child of the root is a path
  // without a slash.
  if (is_root_prefix(d)) {
    if (!direct_children_only) return {"1", {}};
    return {fmt::format("instr({}.path, '/') = 0", a), {}};
  }
  // Matches the prefix itself or anything from "src/" up to "src0", since '0' follows '/' in
  // ASCII. Unlike LIKE, a range needs no escaping of '%' or '_' in folder names.
  std::string clause = fmt::format("({0}.path = ? OR ({0}.path >= ? AND {0}.path < ?))", a);
  Params params{d, d + "/", d + "0"};
  if (direct_children_only) {
    // For "src" the remainder starts at character 5: "src/a.c" leaves "a.c" and passes, while
    // "src/a/b.c" leaves "a/b.c" and is dropped for its slash.
    clause += fmt::format(" AND ({0}.path = ? OR instr(substr({0}.path, ?), '/') = 0)", a);
    params.emplace_back(d);
    params.emplace_back(remainder_start(d + "/"));
  }
  return {clause, params};
}

std::map<std::string, StoredRow> SqliteBm25Backend::rows_under(std::string_view prefix,
                                                                const std::vector<FileKind>& kinds,
                                                                bool direct_children_only) {
  if (kinds.empty()) return {};
  auto [clause, clause_params] = under_sql(prefix, "f", direct_children_only);
  std::string marks;
  Params params;
  for (FileKind k : kinds) {
    if (!marks.empty()) marks += ',';
    marks += '?';
    params.emplace_back(std::string(types::file_kind_value(k)));
  }
  // The kind list stands before the path clause in the statement, so its values come first.
  params.insert(params.end(), clause_params.begin(), clause_params.end());
  return path_map(fetch_rows(
      "SELECT path, " + std::string(ROW_COLUMNS) + " FROM files f WHERE f.kind IN (" + marks + ") AND " + clause,
      params));
}

// Selects by the owner's location instead of the row's own path, though the result is keyed by the
// row's own path. Unlike under_sql, an owner equal to the prefix itself does not match.
std::map<std::string, StoredRow> SqliteBm25Backend::derived_rows_under(std::string_view prefix,
                                                                        bool direct_children_only) {
  const std::string d = strip_prefix(prefix);
  std::string clause;
  Params params;
  if (is_root_prefix(d)) {
    clause = direct_children_only ? "instr(f.owner_path, '/') = 0" : "1";
  } else {
    clause = "(f.owner_path >= ? AND f.owner_path < ?)";
    params = {d + "/", d + "0"};
    if (direct_children_only) {
      clause += " AND instr(substr(f.owner_path, ?), '/') = 0";
      params.emplace_back(remainder_start(d + "/"));
    }
  }
  return path_map(fetch_rows("SELECT path, " + std::string(ROW_COLUMNS) +
                                 " FROM files f WHERE f.kind IN ('cache_md', 'vision_md') AND " + clause,
                             params));
}

bool SqliteBm25Backend::has_file_under(std::string_view prefix, FileKind kind) {
  const std::string d = strip_prefix(prefix);
  const std::string k(types::file_kind_value(kind));
  if (is_root_prefix(d)) return fetch_row("SELECT 1 AS found FROM files WHERE kind = ? LIMIT 1", {k}).has_value();
  // The exact match and the range are separate selects, each a plain lookup on kind and path.
  // LIMIT 1 applies to the union as a whole, so one hit is enough.
  return fetch_row(
             "SELECT 1 AS found FROM files WHERE kind = ? AND path = ? UNION ALL "
             "SELECT 1 AS found FROM files WHERE kind = ? AND path >= ? AND path < ? LIMIT 1",
             {k, d, k, d + "/", d + "0"})
      .has_value();
}

std::vector<std::string> SqliteBm25Backend::unreadable_paths() {
  std::vector<std::string> out;
  // Reads the separate unreadable table, not the files rows whose content is 'unreadable'.
  for (const auto& r : fetch_rows("SELECT path FROM unreadable ORDER BY path")) out.push_back(r.text("path"));
  return out;
}

std::vector<std::string> SqliteBm25Backend::sidecars_for_owner(std::string_view owner_path) {
  std::vector<std::string> out;
  // The owner path is compared exactly as given, without stripping slashes; an unknown owner gives
  // an empty list.
  for (const auto& r : fetch_rows(
           "SELECT path FROM files WHERE owner_path = ? AND kind IN ('cache_md', 'vision_md') ORDER BY path",
           {std::string(owner_path)}))
    out.push_back(r.text("path"));
  return out;
}

}  // namespace kavri::bm25_index::sqlite_backend
