// The SQLite store of the lexical nomination index: one database file per indexed
// root (<root>/.kavri/bm25.db unless KAVRI_BM25_INDEX_PATH names another file).
//
// Two layers live here. The connection layer (SqliteError, Connection, Statement,
// Row) is a small RAII wrapper over sqlite3_*: statements always take bound
// parameters, never text built from outside values. SqliteBm25Backend owns one
// connection and is the store: opening for building, reading or read-only use,
// the schema and its versioning, the statement wrappers that turn every database
// failure into IndexUnavailable, and the stored-row readers that the building
// side's reconcile uses (rows, row, rows_under, derived_rows_under, ...).
//
// Every public operation of the backend reports failures and refusals as
// IndexUnavailable and nothing else: the index only accelerates a step that
// ripgrep can always perform, so a broken store must decline a search, never
// break it. A backend is used by one caller on the thread that opened it and takes
// no lock of its own; across processes the store runs in WAL mode and writers
// serialize on the building side's lock file.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kavri/scan/bm25_index/row_state.h"
#include "kavri/scan/bm25_index/types.h"
#include "kavri/rt/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kavri::bm25_index::sqlite_backend {

using row_state::StoredRow;
using types::FileKind;
using types::IndexUnavailable;

// ---- Connection layer -------------------------------------------------------

// A failure reported by the SQLite library; message() is the library's own text.
class SqliteError : public rt::Error {
 public:
  SqliteError(int code, std::string message) : rt::Error(std::move(message)), code_(code) {}
  // The extended SQLite result code (SQLITE_CORRUPT, SQLITE_NOTADB, ...).
  int code() const noexcept { return code_; }
  const char* type_name() const noexcept override { return "DatabaseError"; }

 private:
  int code_;
};

// One SQL value: NULL, INTEGER, REAL or TEXT (a BLOB reads as its bytes).
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
using Params = std::vector<Value>;
// A statement batch: statements with their parameters, run in order.
using Batch = std::vector<std::pair<std::string, Params>>;

// One result row; values are addressable by position and by column name. Asking
// for a column the row does not have is the caller's fault (rt::KeyError).
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values);

  std::size_t size() const noexcept { return values_.size(); }
  const std::vector<std::string>& names() const noexcept { return *names_; }
  const Value& at(std::size_t index) const;
  const Value& operator[](std::string_view name) const;
  bool is_null(std::string_view name) const;
  // TEXT as stored, an INTEGER or REAL in decimal, NULL as "".
  std::string text(std::string_view name) const;
  // An INTEGER as stored; REAL truncated, NULL 0, TEXT parsed as SQLite would.
  std::int64_t integer(std::string_view name) const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

class Statement {
 public:
  // Prepares exactly one statement; trailing statements are refused, not ignored.
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds the parameters 1..n in order.
  void bind(const Params& params);
  void bind(int index, const Value& value);
  // Advances; true when a row is ready.
  bool step();
  // The current row (after step() returned true).
  Row row();
  // Steps to the end, collecting every row.
  std::vector<Row> fetch_all();
  void reset() noexcept;
  sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<const std::vector<std::string>> names_;
};

class Connection {
 public:
  Connection() = default;
  // sqlite3_open_v2 with `flags`; a connection that fails to open is closed again.
  static Connection open(const std::string& filename, int flags);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_open() const noexcept { return db_ != nullptr; }
  sqlite3* handle() const noexcept { return db_; }
  void close() noexcept;

  // Runs a script of several statements (no parameters).
  void exec_script(const std::string& script);
  Statement prepare(std::string_view sql);
  std::vector<Row> query(std::string_view sql, const Params& params = {});
  // Runs one statement to completion, discarding any rows.
  void execute(std::string_view sql, const Params& params = {});
  // True while a transaction is open on this connection.
  bool in_transaction() const noexcept;
  void set_busy_timeout(int milliseconds);
  // Calls `interrupt` every `instructions` virtual-machine steps; a true answer
  // aborts the running statement with SQLITE_INTERRUPT. An empty function removes it.
  void set_progress_handler(int instructions, std::function<bool()> interrupt);
  std::int64_t changes() const noexcept;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* checked() const;

  sqlite3* db_ = nullptr;
  std::unique_ptr<std::function<bool()>> progress_;
};

// ---- Store constants ----------------------------------------------------------

inline constexpr std::string_view BUILD_IN_PROGRESS = "in_progress";
inline constexpr std::string_view BUILD_COMPLETE = "complete";
// The first release that accepts contentless_delete=1.
inline constexpr std::array<int, 3> MIN_NOMINATION_SQLITE{3, 43, 0};
// The columns a StoredRow is built from, in this order.
inline constexpr std::string_view ROW_COLUMNS = "size, mtime_ns, ctime_ns, content, racy";
// Creation script of meta, files with its three indexes, and unreadable.
extern const std::string_view SCHEMA_SHARED;
// Creation script of file_terms, term_instances, file_tri and file_cjk.
extern const std::string_view SCHEMA_NOMINATE;
// Drops the tables of this and every earlier layout of the store.
extern const std::string_view DROP_ALL;

// How a backend is opened. build: create; read: neither flag; read-only: read_only.
// managed is true when the store lives at <root>/.kavri/bm25.db, which the build
// owns and may replace; an explicit KAVRI_BM25_INDEX_PATH file is never replaced.
struct OpenOptions {
  bool create = false;
  bool managed = false;
  bool read_only = false;
};

// A StoredRow from a result row holding the ROW_COLUMNS; an unknown content state
// is IndexUnavailable.
StoredRow stored_row(const Row& row);

// The by-name arguments of SqliteBm25Backend::term_statistics.
struct TermStatisticsOptions {
  // A point on the monotonic clock (steady_clock seconds), not a duration.
  std::optional<double> deadline_s{};
  // Count every stored term that begins with each (ASCII word) key.
  bool prefix = false;
};

class SqliteBm25Backend {
 public:
  static constexpr std::string_view name = "sqlite";

  // Opens the store or raises IndexUnavailable; a failed open leaves nothing open.
  SqliteBm25Backend(std::filesystem::path db_path, std::string root, OpenOptions options);
  ~SqliteBm25Backend() = default;
  SqliteBm25Backend(SqliteBm25Backend&&) noexcept = default;
  SqliteBm25Backend& operator=(SqliteBm25Backend&&) noexcept = default;
  SqliteBm25Backend(const SqliteBm25Backend&) = delete;
  SqliteBm25Backend& operator=(const SqliteBm25Backend&) = delete;

  // The indexed root; read modes adopt the text recorded in the store.
  const std::string& root() const noexcept { return root_; }
  const std::filesystem::path& db_path() const noexcept { return db_path_; }
  // (device, inode) of the store file when it was opened.
  std::pair<std::uint64_t, std::uint64_t> opened_identity() const noexcept { return opened_identity_; }
  Connection& connection() noexcept { return conn_; }

  void close() noexcept;
  // Checkpoints and truncates the WAL; a failure is only logged.
  void flush() noexcept;

  // ---- Stored rows ----
  // Every stored row of every kind, keyed by path as stored.
  std::map<std::string, StoredRow> rows();
  // The row at exactly `path` (case-sensitive); absent when there is none.
  std::optional<StoredRow> row(std::string_view path);

  // ---- Stored rows by path prefix ----
  // A prefix is a root-relative directory; trailing "/" are stripped and "" or "."
  // mean the root. The rows at or under D are D itself and the range [D/, D0).
  std::map<std::string, StoredRow> rows_under(std::string_view prefix,
                                              const std::vector<FileKind>& kinds = {FileKind::MAIN},
                                              bool direct_children_only = false);
  // The derived rows whose owner lies under the prefix, keyed by their own path.
  std::map<std::string, StoredRow> derived_rows_under(std::string_view prefix, bool direct_children_only = false);
  bool has_file_under(std::string_view prefix, FileKind kind = FileKind::MAIN);
  // The recorded blind spots, in binary text order.
  std::vector<std::string> unreadable_paths();
  // The derived rows of one owner, in path order.
  std::vector<std::string> sidecars_for_owner(std::string_view owner_path);
  // The prefix rule as a condition on {alias}.path, with its parameters.
  static std::pair<std::string, Params> under_sql(std::string_view prefix, std::string_view alias,
                                                  bool direct_children_only);

  // ---- Scope SQL and nomination ----
  // The one place a scan scope becomes SQL: a condition over `files` under `alias`
  // and its parameters in placeholder order. Only =, !=, <>, >=, <, IN, substr and
  // instr (binary collation, so case-sensitive like ripgrep's globs); never LIKE.
  // A main row among `explicit_paths` stays in scope when hidden. Touches no store.
  static std::pair<std::string, Params> scope_sql(const types::ScanScope& scope, std::string_view alias = "f",
                                                  const std::vector<std::string>& explicit_paths = {});
  // Whether any row in the scope has an ext equal to one of `exts` (verbatim).
  bool has_extension(const types::ScanScope& scope, const std::vector<std::string>& exts);

  // Cost figures of one nomination: "store_query_ms" and "materialize_ms" (double),
  // "candidate_bytes_lower_bound" and "always_nominate_count_lower_bound" (integer).
  using CostMap = std::map<std::string, Value>;
  struct NominateLimits {
    // Limit on the candidates of the whole call; 0 refuses the first candidate.
    std::optional<std::int64_t> max_candidates{};
    // Limit as a fraction (0..1) of the summed universe counts.
    std::optional<double> max_candidate_ratio{};
    // Deadline of the store phase, in seconds.
    std::optional<double> timeout_sec{};
    // Receives the cost figures on every exit past the argument checks.
    CostMap* cost = nullptr;
  };
  // The candidate files of every scope, in scope order, all read in one snapshot:
  // a file is a candidate when it holds every term of at least one clause, or when
  // its postings do not cover it. Never a partial answer: an exceeded limit raises
  // NominationBudgetExceeded; a deadline, a missing required path, a binary
  // candidate, an unfinished build or a storage failure raise IndexUnavailable.
  std::vector<types::NominationResult> nominate_files_many(const std::vector<types::NominationClause>& clauses,
                                                           const std::vector<types::ScanScope>& scopes,
                                                           const std::vector<std::string>& required_paths,
                                                           const NominateLimits& limits);
  std::vector<types::NominationResult> nominate_files_many(const std::vector<types::NominationClause>& clauses,
                                                           const std::vector<types::ScanScope>& scopes,
                                                           const std::vector<std::string>& required_paths = {});

  // ---- Term statistics and index statistics ----
  // Both only read. The sparse expansion of fast mode asks prefix statistics under
  // its request deadline; `kavri index terms` asks exact ones and `kavri index
  // status` and the builder read stats.
  // TF, DF and BM25 IDF of up to 256 distinct folded word tokens (or ASCII word
  // prefixes) over the covered rows of `scope` (absent: ScanScope()), all read in
  // one snapshot of a completed build. Terms come back once each, folded, in request
  // order. The IDF is absent unless every document of the scope is covered and the
  // store records no unreadable path. Bad terms are a ValueError, raised before the
  // store is touched; every other failure is IndexUnavailable.
  types::TermStatistics term_statistics(const std::vector<std::string>& terms,
                                        const std::optional<types::ScanScope>& scope = std::nullopt,
                                        const TermStatisticsOptions& options = {});
  // What the store holds as a whole: rows, bytes, unreadable rows, build state,
  // build time and the size of the store file with its -wal and -shm companions.
  // Separate statements, no snapshot; an unfinished build is reported, not refused.
  types::IndexStats stats();

  // ---- Row writes and build lifecycle ----
  // The building side's reconcile writes through these. Each write is one
  // transaction: a row and its postings change together or not at all, and a
  // failure leaves the store as it was. Callers hold the writer lock (bm25.lock).
  //
  // Replaces the row of record.path and all of its postings; postings are built
  // from nomination_text unless it is absent or the state is always_nominate.
  void upsert_file(const types::IndexedFile& record, const std::optional<std::string>& nomination_text);
  // A changed, NUL-free file's new fingerprint over its older postings: the row
  // becomes "stale" and loses its word-run posting. Refuses a path without a row.
  void mark_stale(std::string_view path, std::int64_t size, std::int64_t mtime_ns, std::int64_t ctime_ns);
  // Records the blind spots of one listing: entries inside `walked` (absent: the
  // whole root; "" or "." the root) are replaced by `found`, others stay. Writes
  // nothing when the recorded set would not change.
  void replace_unreadable(const std::optional<std::vector<std::string>>& walked,
                          const std::vector<std::string>& found);
  // Removes these rows and their postings; a path without a row is skipped.
  void delete_files(const std::vector<std::string>& paths);

  // The one way to run a build. Entry revokes the generation and, with `reset`,
  // recreates the empty store; `body` then runs with `full` (every live file must
  // be re-read: `reset`, or the last build never completed). A normal return
  // publishes "complete" with a fresh generation; an exception propagates and
  // nothing further happens.
  void build(const std::function<void(bool full)>& body, bool reset = false);
  // meta build_state ("in_progress", "complete") and build_generation (32 hex
  // digits, present only while a completed build is published); absent when unset.
  std::optional<std::string> build_state();
  std::optional<std::string> build_generation();
  // 32 bytes binding the store file's incarnation, the root, the published
  // generation and the recorded universe; IndexUnavailable when there is nothing
  // a lease could vouch for.
  std::string maintenance_identity();
  // The fingerprint the last whole-root reconcile recorded, if any.
  std::optional<std::string> universe_fingerprint();
  // Records the fingerprint with this process's universe definition; none retracts both.
  void set_universe_fingerprint(const std::optional<std::string>& fingerprint);
  // The steps of build, public so that tests can drive each one alone.
  void invalidate_maintenance();
  void reset();
  void finish_build();
  // VACUUMs when reclaim_due: at least a quarter of the file's pages are free.
  void reclaim();
  static bool reclaim_due(std::int64_t free_pages, std::int64_t pages) noexcept;

  // ---- Statement layer for the store's own operations ----
  // Each converts SQLite's error into the store-failure IndexUnavailable.
  std::vector<Row> fetch_rows(std::string_view sql, const Params& params = {});
  std::optional<Row> fetch_row(std::string_view sql, const Params& params = {});
  std::optional<std::string> meta(std::string_view key);
  // Runs the batch in one transaction (joining one already open) and commits;
  // afterwards no transaction is open, whether it succeeded or not.
  void write(const Batch& statements);
  // "bm25 store at {db_path} failed: {error}", with the error as its cause.
  IndexUnavailable store_failure(const SqliteError& error,
                                 std::exception_ptr cause = std::current_exception()) const;

  // ---- Schema and versioning ----
  // Brings the file to the current schema (reuse or recreate) or refuses it.
  void create_or_reset();
  void check_schema();
  // Drops everything and lays down the empty current schema, atomically.
  void recreate();
  void atomic_ddl(const std::string& ddl, const Batch& statements);
  bool has_user_tables();
  // Puts a normal connection into WAL mode once the file is known to be a store
  // of ours (the immutable fallback and read-only connections never switch).
  void enable_wal();

 private:
  bool wal_pending_ = false;
  std::string root_;
  std::filesystem::path db_path_;
  Connection conn_;
  std::pair<std::uint64_t, std::uint64_t> opened_identity_{0, 0};
};

namespace detail {
// Refuses a library version below MIN_NOMINATION_SQLITE ("3.42.0" is refused).
void check_sqlite_version(std::string_view libversion);
// Repeated separators collapsed, "." dropped, ".." folded, trailing "/" removed.
std::string lexical_normal(std::string_view path);
// "file://" + the percent-encoded absolute path.
std::string file_uri(const std::filesystem::path& absolute_path);
// Normal connection with the store's PRAGMAs (WAL follows in enable_wal) and a
// schema read that fails for a file that is not a usable database; SQLite errors
// propagate.
Connection open_store(const std::filesystem::path& db_path);
// The read fallback for a store on a medium that cannot change; absent when it
// does not apply or fails too.
std::optional<Connection> connect_immutable(const std::filesystem::path& db_path);
}  // namespace detail

}  // namespace kavri::bm25_index::sqlite_backend
