#include "kavri/store/web_db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <sqlite3.h>

#include "kavri/config/settings.h"
#include "kavri/rt/fsio.h"

static_assert(SQLITE_VERSION_NUMBER >= 3043000);

namespace kavri::web_db {

namespace {

constexpr std::string_view WEB_DB_NAME = "web.db";
constexpr int BUSY_TIMEOUT_MS = 5000;
constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS project (\n"
    "id INTEGER NOT NULL,\n"
    "name VARCHAR NOT NULL,\n"
    "path VARCHAR NOT NULL,\n"
    "created_at FLOAT NOT NULL,\n"
    "PRIMARY KEY (id)\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS ix_project_path ON project (path);\n";
constexpr std::string_view COLUMNS = "id, name, path, created_at, prepare_requested_at";

// ---- Path canonicalization (os.path.realpath without strictness) ----

using rt::fsio::join_path;

// `path` joined with the link text `rest`, links resolved; false when a loop was met.
bool join_real(std::string& path, std::string_view rest, std::map<std::string, std::optional<std::string>>& seen) {
  if (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
    path = "/";
  }
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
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
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      path = next;
      continue;
    }
    if (const auto it = seen.find(next); it != seen.end()) {
      if (it->second) {
        path = *it->second;
        continue;
      }
      path = join_path(next, rest);
      return false;
    }
    seen.emplace(next, std::nullopt);
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) {
      path = next;
      seen[next] = path;
      continue;
    }
    target.resize(static_cast<std::size_t>(n));
    if (!join_real(path, target, seen)) {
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
  ~Db() { sqlite3_close_v2(handle); }
};

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw RegistryError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw RegistryError(message);
  }
}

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

void open_db(Db& db) {
  const std::string path = web_db_path().string();
  if (sqlite3_open_v2(path.c_str(), &db.handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    fail(db.handle, "cannot open the project registry " + path);
  sqlite3_busy_timeout(db.handle, BUSY_TIMEOUT_MS);
}

std::vector<Project> read_projects(sqlite3* db, std::string_view clause) {
  Stmt stmt(db, "SELECT " + std::string(COLUMNS) + " FROM project" + std::string(clause));
  std::vector<Project> rows;
  while (true) {
    const int rc = sqlite3_step(stmt.handle);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(db, "registry read failed");
    Project p;
    if (sqlite3_column_type(stmt.handle, 0) != SQLITE_NULL) p.id = sqlite3_column_int64(stmt.handle, 0);
    const auto text = [&](int col) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt.handle, col));
      return t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(stmt.handle, col))) : std::string();
    };
    p.name = text(1);
    p.path = text(2);
    p.created_at = sqlite3_column_double(stmt.handle, 3);
    if (sqlite3_column_type(stmt.handle, 4) != SQLITE_NULL) p.prepare_requested_at = sqlite3_column_double(stmt.handle, 4);
    rows.push_back(std::move(p));
  }
  return rows;
}

std::string last_component(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Rewrites earlier releases' stored paths to the canonical form; the earliest
// registration of a directory survives its later aliases.
void canonicalize_project_paths(sqlite3* db) {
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
  std::lock_guard guard(lock);
  if (initialized.contains(path)) return;
  rt::fsio::ensure_dir(web_db_path().parent_path(), 0777);
  Db db;
  open_db(db);
  exec(db.handle, SCHEMA);
  exec(db.handle, "BEGIN IMMEDIATE");
  try {
    bool has_column = false;
    {
      Stmt stmt(db.handle, "SELECT * FROM project LIMIT 0");
      for (int i = 0; i < sqlite3_column_count(stmt.handle); ++i)
        if (std::string_view(sqlite3_column_name(stmt.handle, i)) == "prepare_requested_at") has_column = true;
    }
    if (!has_column) exec(db.handle, "ALTER TABLE project ADD COLUMN prepare_requested_at FLOAT");
    canonicalize_project_paths(db.handle);
    exec(db.handle, "COMMIT");
  } catch (...) {
    sqlite3_exec(db.handle, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  initialized.insert(path);
}

}  // namespace

std::filesystem::path web_db_path() { return config::Settings::USER_CONFIG_DIR() / std::string(WEB_DB_NAME); }

std::string normalize_project_path(std::string_view path) {
  const std::string expanded = rt::fsio::expand_user(path);
  std::string resolved;
  std::map<std::string, std::optional<std::string>> seen;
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

}  // namespace kavri::web_db
