/*
 * Keeps registered project directories in an SQLite table keyed by canonical path, so that
 * different spellings of one directory meet in one row. Calls that read or write rows first go
 * through initialize, which creates the directory, table and added column that the queries name,
 * and then open a connection that closes when the call ends. Path arguments are reduced by
 * join_real and abspath before they are compared or bound. The state kept between calls is
 * initialize's mutex and its set of finished files. Registration and removal sit on top and order
 * the row change against the derived store and its locks.
 */
#include "kavri/store/web_db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "kavri/config/settings.h"
#include "kavri/rt/fsio.h"
#include "kavri/store/derived_store/derived_store.h"
#include "kavri/store/locks.h"

// Checks the header compiled against, not the library loaded at run time.
static_assert(SQLITE_VERSION_NUMBER >= 3043000);

namespace kavri::web_db {

namespace {

constexpr std::string_view WEB_DB_NAME = "web.db";
constexpr int BUSY_TIMEOUT_MS = 5000;
// prepare_requested_at is absent here because initialize adds it by ALTER TABLE, so new and older
// files take the same route. The unique index on path is what lets add_project's INSERT OR IGNORE
// detect an existing registration.
constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS project (\n"
    "id INTEGER NOT NULL,\n"
    "name VARCHAR NOT NULL,\n"
    "path VARCHAR NOT NULL,\n"
    "created_at FLOAT NOT NULL,\n"
    "PRIMARY KEY (id)\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS ix_project_path ON project (path);\n";
// project_of_row reads by position, so a change of order or a new column here must be matched
// there.
constexpr std::string_view COLUMNS = "id, name, path, created_at, prepare_requested_at";

// ---- Path canonicalization (os.path.realpath without strictness) ----

using rt::fsio::join_path;

// `path` joined with the link text `rest`, links resolved; false when a loop was met.
bool join_real(std::string& path, std::string_view rest, std::map<std::string, std::optional<std::string>>& seen) {
  // An absolute link target discards the directory reached so far: with path "/a" and rest "/b/c",
  // the walk restarts at "/" and goes on with "b/c".
  if (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
    path = "/";
  }
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    // Dropping the last component gives the true parent because links in `path` are already
    // resolved; collapsing ".." in the raw text first could name another directory. "/a/b" becomes
    // "/a", "/" stays "/", and a relative path that has climbed to ".." gains another "..".
    if (name == "..") {
      if (path.empty()) {
        path = "..";
      } else {
        const std::size_t cut = path.rfind('/');
        std::string head = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
        const std::string tail = cut == std::string::npos ? path : path.substr(cut + 1);
        while (head.size() > 1 && head.back() == '/') head.pop_back();
        path = tail == ".." ? join_path(join_path(head, ".."), "..") : head;
      }
      continue;
    }
    const std::string next = join_path(path, name);
    struct stat st {};
    // A component that lstat cannot examine is kept as written, just like an ordinary file or
    // directory, which is why missing paths still normalize.
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      path = next;
      continue;
    }
    // An entry without a value is a link still being resolved further up the recursion, so meeting
    // it again is a loop; an entry with a value is a finished link whose result is reused. With
    // /p/a -> b and /p/b -> a, the input /p/a/x meets /p/a again while it is open, and the walk
    // ends at /p/a with x appended.
    if (const auto it = seen.find(next); it != seen.end()) {
      if (it->second) {
        path = *it->second;
        continue;
      }
      path = join_path(next, rest);
      return false;
    }
    // Must be recorded before the recursion below, or a link to itself would recurse without end.
    seen.emplace(next, std::nullopt);
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) {
      path = next;
      seen[next] = path;
      continue;
    }
    // readlink returns a length and writes no terminator, so the buffer is cut to the bytes it
    // filled.
    target.resize(static_cast<std::size_t>(n));
    // `path` is still the directory that holds the link, so a relative target is resolved against
    // that directory.
    if (!join_real(path, target, seen)) {
      // The inner call stopped at a loop, so the components not yet walked are appended
      // unresolved.
      path = join_path(path, rest);
      return false;
    }
    seen[next] = path;
  }
  return true;
}

// ---- Database ----

struct Db {
  sqlite3* handle = nullptr;
  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  // Closing a null handle does nothing, so a Db that was never opened can be destroyed.
  ~Db() { sqlite3_close_v2(handle); }
};

// Call it directly after the failing SQLite call: the message belongs to the connection and a
// later call may replace it. A null handle means SQLite could not allocate the connection.
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw RegistryError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errmsg(db);
    // SQLite allocated the message, so it is copied first and then released before the throw.
    sqlite3_free(err);
    throw RegistryError(message);
  }
}

// Owns one prepared statement. Declare it after its Db, so that it is finalized before the
// connection closes. When preparation fails the constructor throws and the destructor does not
// run, but SQLite has then left the handle null.
struct Stmt {
  sqlite3_stmt* handle = nullptr;
  Stmt(sqlite3* db, std::string_view sql) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &handle, nullptr) != SQLITE_OK)
      fail(db, "registry statement failed");
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(handle); }
};

// The handle is stored in the caller's Db even when opening fails, so the Db closes it while the
// exception unwinds. SQLite creates a missing file but not its directory. The busy timeout makes
// statements wait up to 5000 ms for another connection's lock before they fail.
void open_db(Db& db) {
  const std::string path = web_db_path().string();
  if (sqlite3_open_v2(path.c_str(), &db.handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    fail(db.handle, "cannot open the project registry " + path);
  sqlite3_busy_timeout(db.handle, BUSY_TIMEOUT_MS);
}

// One registry row, read in the order of COLUMNS.
Project project_of_row(sqlite3_stmt* row) {
  Project p;
  if (sqlite3_column_type(row, 0) != SQLITE_NULL) p.id = sqlite3_column_int64(row, 0);
  const auto text = [&](int col) {
    // The text is fetched before its byte count, since the fetch may convert the value, and copied
    // because the pointer dies with the next step or finalize.
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(row, col));
    return t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(row, col))) : std::string();
  };
  p.name = text(1);
  p.path = text(2);
  p.created_at = sqlite3_column_double(row, 3);
  // NULL stays an empty optional, distinct from a stored 0.
  if (sqlite3_column_type(row, 4) != SQLITE_NULL) p.prepare_requested_at = sqlite3_column_double(row, 4);
  return p;
}

// `clause` is appended verbatim as SQL, so it needs its own leading space and must be fixed text,
// never a caller's value.
std::vector<Project> read_projects(sqlite3* db, std::string_view clause) {
  Stmt stmt(db, "SELECT " + std::string(COLUMNS) + " FROM project" + std::string(clause));
  std::vector<Project> rows;
  while (true) {
    const int rc = sqlite3_step(stmt.handle);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(db, "registry read failed");
    rows.push_back(project_of_row(stmt.handle));
  }
  return rows;
}

// "/a/b" gives "b"; the root "/" gives an empty name.
std::string last_component(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Rewrites earlier releases' stored paths to the canonical form; the earliest
// registration of a directory survives its later aliases.
void canonicalize_project_paths(sqlite3* db) {
  // All rows are read before any is changed. The sort decides which duplicate survives: the
  // earliest created, then the smaller path.
  const std::vector<Project> rows = read_projects(db, " ORDER BY created_at, path");
  std::set<std::string> seen;
  std::vector<std::int64_t> duplicates;
  std::vector<std::pair<Project, std::int64_t>> renames;
  for (const Project& row : rows) {
    const std::string canonical = normalize_project_path(row.path);
    if (!seen.insert(canonical).second) {
      duplicates.push_back(row.id.value_or(0));
      continue;
    }
    const std::string name = last_component(canonical);
    if (row.path != canonical || row.name != name)
      renames.push_back({Project{std::nullopt, name, canonical, 0, std::nullopt}, row.id.value_or(0)});
  }
  // Deletions come before renames because of the unique index. If /link points to /real and was
  // registered first, /link is kept and renamed to /real, which would clash while the later /real
  // row still existed.
  for (const std::int64_t id : duplicates) {
    Stmt stmt(db, "DELETE FROM project WHERE id = ?");
    sqlite3_bind_int64(stmt.handle, 1, id);
    if (sqlite3_step(stmt.handle) != SQLITE_DONE) fail(db, "registry update failed");
  }
  for (const auto& [row, id] : renames) {
    Stmt stmt(db, "UPDATE project SET path = ?, name = ? WHERE id = ?");
    sqlite3_bind_text(stmt.handle, 1, row.path.data(), static_cast<int>(row.path.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt.handle, 2, row.name.data(), static_cast<int>(row.name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt.handle, 3, id);
    if (sqlite3_step(stmt.handle) != SQLITE_DONE) fail(db, "registry update failed");
  }
}

// Once per registry file and process: schema, the added column, canonical paths.
// Keyed by file so that a process that changes its configuration directory (tests)
// initializes the new file too.
void initialize() {
  static std::mutex lock;
  static std::set<std::string> initialized;
  const std::string path = web_db_path().string();
  // Held to the end, so a second thread waits until the registry is ready instead of using a
  // half-made one.
  std::lock_guard guard(lock);
  if (initialized.contains(path)) return;
  rt::fsio::ensure_dir(web_db_path().parent_path(), 0777);
  Db db;
  open_db(db);
  exec(db.handle, SCHEMA);
  // Takes the write lock at once, so two processes cannot both find the column missing and both
  // try to add it.
  exec(db.handle, "BEGIN IMMEDIATE");
  try {
    bool has_column = false;
    {
      // Column names are known once the statement is prepared, so it is never stepped. The inner
      // block finalizes it before the table is altered.
      Stmt stmt(db.handle, "SELECT * FROM project LIMIT 0");
      for (int i = 0; i < sqlite3_column_count(stmt.handle); ++i)
        if (std::string_view(sqlite3_column_name(stmt.handle, i)) == "prepare_requested_at") has_column = true;
    }
    if (!has_column) exec(db.handle, "ALTER TABLE project ADD COLUMN prepare_requested_at FLOAT");
    canonicalize_project_paths(db.handle);
    exec(db.handle, "COMMIT");
  } catch (...) {
    // Calls SQLite directly and ignores the result, so a failed rollback cannot replace the
    // original exception.
    sqlite3_exec(db.handle, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  // Reached only after the commit, so a failed initialization is tried again by the next call.
  initialized.insert(path);
}

}  // namespace

std::filesystem::path web_db_path() { return config::Settings::USER_CONFIG_DIR() / std::string(WEB_DB_NAME); }

std::string normalize_project_path(std::string_view path) {
  const std::string expanded = rt::fsio::expand_user(path);
  std::string resolved;
  std::map<std::string, std::optional<std::string>> seen;
  // The loop result is not needed: `resolved` holds a usable path either way.
  join_real(resolved, expanded, seen);
  return rt::fsio::abspath(resolved);
}

std::vector<Project> list_projects() {
  initialize();
  Db db;
  open_db(db);
  return read_projects(db.handle, "");
}

std::optional<std::string> registered_root_containing(std::string_view path) {
  const std::string normalized = normalize_project_path(path);
  std::optional<std::string> best;
  for (const Project& row : list_projects()) {
    const std::string root = normalize_project_path(row.path);
    // The added "/" keeps /a/b from matching /a/bc. The root directory needs its own case because
    // "/" + "/" would match nothing. All matches are ancestors of one path, so the longest is the
    // deepest.
    const bool contains = root == "/" || normalized == root || normalized.starts_with(root + "/");
    if (contains && (!best || root.size() > best->size())) best = root;
  }
  return best;
}

std::optional<Project> get_project_by_name(std::string_view name) {
  for (Project& row : list_projects()) {
    if (row.name == name) return std::move(row);
  }
  return std::nullopt;
}

namespace {

void bind_text(sqlite3_stmt* stmt, int index, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary string may be passed.
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Works on the caller's connection so that add_project can read inside its own transaction. The
// unique index allows one row at most, so a single step is enough.
std::optional<Project> project_at(sqlite3* db, const std::string& canonical) {
  Stmt stmt(db, "SELECT " + std::string(COLUMNS) + " FROM project WHERE path = ?");
  bind_text(stmt.handle, 1, canonical);
  const int rc = sqlite3_step(stmt.handle);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) fail(db, "registry read failed");
  return project_of_row(stmt.handle);
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// stat follows links, so a link to a directory counts; a missing path gives false.
bool real_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<Project> get_project_by_path(std::string_view path) {
  const std::string canonical = normalize_project_path(path);
  initialize();
  Db db;
  open_db(db);
  return project_at(db.handle, canonical);
}

Project add_project(std::string_view path) {
  const std::string canonical = normalize_project_path(path);
  initialize();
  Db db;
  open_db(db);
  exec(db.handle, "BEGIN IMMEDIATE");
  try {
    {
      // A path already present makes the insert do nothing, and the read that follows returns the
      // older row with its original name and creation time. The block finalizes the statement
      // before the commit.
      Stmt stmt(db.handle, "INSERT OR IGNORE INTO project (name, path, created_at) VALUES (?, ?, ?)");
      bind_text(stmt.handle, 1, last_component(canonical));
      bind_text(stmt.handle, 2, canonical);
      sqlite3_bind_double(stmt.handle, 3, wall_seconds());
      if (sqlite3_step(stmt.handle) != SQLITE_DONE) fail(db.handle, "registry update failed");
    }
    std::optional<Project> row = project_at(db.handle, canonical);
    exec(db.handle, "COMMIT");
    if (!row) throw RegistryError("registry row vanished after insert: " + canonical);
    return std::move(*row);
  } catch (...) {
    // When the throw comes after the commit no transaction is open; the rollback then fails and
    // its result is ignored.
    sqlite3_exec(db.handle, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

bool remove_project(std::string_view path) {
  const std::string canonical = normalize_project_path(path);
  initialize();
  Db db;
  open_db(db);
  Stmt stmt(db.handle, "DELETE FROM project WHERE path = ?");
  bind_text(stmt.handle, 1, canonical);
  if (sqlite3_step(stmt.handle) != SQLITE_DONE) fail(db.handle, "registry update failed");
  // Paths are unique, so the count is 1 when the row existed and 0 when it did not.
  return sqlite3_changes(db.handle) > 0;
}

std::string normalize_project_dir(std::string_view path) {
  const std::string normalized = normalize_project_path(path);
  struct stat st {};
  // Any stat failure is reported as not found, including a parent that may not be searched.
  if (::stat(normalized.c_str(), &st) != 0) throw rt::FileNotFoundError("Directory not found: " + normalized);
  if (!S_ISDIR(st.st_mode)) throw rt::NotADirectoryError("Not a directory: " + normalized);
  return normalized;
}

Registration register_project(std::string_view path) {
  const std::string root = normalize_project_dir(path);
  // The store is declared before the row is published, so a registered project
  // always has a usable store exactly at its root.
  const derived_store::StoreProbe probe = derived_store::declare_store(root);
  if (!probe.store()) {
    std::string message =
        "Cannot register " + root + ": its exact derived store is " + std::string(derived_store::state_value(probe.state));
    if (!probe.reason.empty()) message += " (" + probe.reason + ")";
    throw rt::RuntimeError(message);
  }
  // Nothing undoes the store declaration if this throws; the store then stays without a row.
  Project project = add_project(root);
  return Registration{std::move(project.name), std::move(project.path)};
}

bool unregister_project(std::string_view path, double lock_wait_s) {
  const std::string abs_path = normalize_project_path(path);
  // Deleting the row first is the fence: a server in another process drops the
  // root when its registry watch sees the row vanish, and every preparation
  // re-checks the registration after taking a lane lock and stops.
  if (!remove_project(abs_path)) return false;
  if (!real_directory(abs_path)) return true;
  const std::optional<derived_store::StoreProbe> probe = derived_store::new_store_resolver()->deepest(abs_path);
  if (!probe) return true;
  // A covering store of another registered project runs that project's work.
  if (probe->root != abs_path && get_project_by_path(probe->root)) return true;
  using Clock = std::chrono::steady_clock;
  // Both locks share one deadline on a clock that wall-time changes do not move. With 60 s in all,
  // a first lock that took 45 s leaves 15 s for the second; one that took 59.95 s leaves the 0.1 s
  // minimum.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(lock_wait_s));
  for (const std::string_view name : {locks::PREPARE_LOCK_NAME, locks::AUGMENT_LOCK_NAME}) {
    // Locks are taken at the covering store's root, which may lie above abs_path.
    locks::RootLock lock(probe->root, std::string(name));
    const double remaining = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (!lock.acquire(/*blocking=*/true, std::max(0.1, remaining)))
      throw rt::RuntimeError(fmt::format("Unregistered {}, but a prepare still holds its {} after {:g}s; it stops at "
                                         "its next registration check",
                                         abs_path, name, lock_wait_s));
    // Getting the lock already shows that its earlier holder has finished, so it is not kept, and
    // the two locks are never held together.
    lock.release();
  }
  return true;
}

}  // namespace kavri::web_db
