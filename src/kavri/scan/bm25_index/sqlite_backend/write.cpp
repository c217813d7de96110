// File row writes: the four operations through which the building side's
// reconcile keeps the store a file-by-file cache of ripgrep's file universe.
//
// INVARIANTS: a row and its postings change in one transaction or not at all;
// postings are keyed by the row's file_id as their rowid and are replaced and
// removed by rowid (the posting tables are contentless-delete FTS5 tables), so no
// posting table is scanned and the earlier text is never needed.

#include <sqlite3.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "kavri/scan/bm25_index/analyzer.h"
#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/pyfmt.h"

namespace kavri::bm25_index::sqlite_backend {

namespace {

// An optional integer as a bound parameter: NULL when absent.
Value nullable(const std::optional<std::int64_t>& value) {
  if (value) return Value(std::in_place_type<std::int64_t>, *value);
  return Value(std::in_place_type<std::monostate>);
}

// Code points of UTF-8 text.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// One write transaction on the backend's connection. BEGIN IMMEDIATE takes the
// write lock before the first read, so the lookups a write depends on cannot go
// stale under another process's commit. Inside a transaction someone else opened,
// a savepoint keeps the all-or-nothing promise without ending theirs. Any
// SqliteError inside is rolled back and reported as the store failure.
class WriteScope {
 public:
  explicit WriteScope(SqliteBm25Backend& backend) : backend_(backend), conn_(backend.connection()) {}

  template <class F>
  void run(F&& body) {
    bool nested = conn_.in_transaction();
    try {
      conn_.execute(nested ? "SAVEPOINT bm25_write" : "BEGIN IMMEDIATE");
    } catch (const SqliteError& e) {
      throw backend_.store_failure(e);
    }
    try {
      body();
      conn_.execute(nested ? "RELEASE bm25_write" : "COMMIT");
    } catch (const SqliteError& e) {
      auto cause = std::current_exception();
      rollback(nested);
      throw backend_.store_failure(e, cause);
    } catch (...) {
      rollback(nested);
      throw;
    }
  }

 private:
  void rollback(bool nested) noexcept {
    try {
      if (nested) {
        conn_.execute("ROLLBACK TO bm25_write");
        conn_.execute("RELEASE bm25_write");
      } else if (conn_.in_transaction()) {
        conn_.execute("ROLLBACK");
      }
    } catch (...) {
      // The failure that brought us here is the one worth reporting.
    }
  }

  SqliteBm25Backend& backend_;
  Connection& conn_;
};

std::optional<std::int64_t> file_id_of(Connection& conn, const std::string& path) {
  std::vector<Row> rows = conn.query("SELECT file_id FROM files WHERE path = ?", {path});
  if (rows.empty()) return std::nullopt;
  return rows.front().integer("file_id");
}

void delete_postings(Connection& conn, std::int64_t file_id) {
  conn.execute("DELETE FROM file_tri WHERE rowid = ?", {file_id});
  conn.execute("DELETE FROM file_cjk WHERE rowid = ?", {file_id});
  conn.execute("DELETE FROM file_terms WHERE rowid = ?", {file_id});
}

// Whether a recorded blind spot lies inside the subtrees a listing walked.
bool inside(const std::string& path, const std::optional<std::vector<std::string>>& walked) {
  if (!walked) return true;
  for (const std::string& entry : *walked) {
    if (entry.empty() || entry == "." || path == entry) return true;
    if (path.size() > entry.size() && path.compare(0, entry.size(), entry) == 0 && path[entry.size()] == '/')
      return true;
  }
  return false;
}

}  // namespace

void SqliteBm25Backend::upsert_file(const types::IndexedFile& record,
                                    const std::optional<std::string>& nomination_text) {
  WriteScope(*this).run([&] {
    std::optional<std::int64_t> old_id = file_id_of(conn_, record.path);
    if (old_id) delete_postings(conn_, *old_id);
    // INSERT OR REPLACE, not INSERT after the lookup: two writers repairing the
    // same drifted file would otherwise collide on the unique path. The writer
    // lock is advisory; this statement form is the last line of defence.
    conn_.execute(
        "INSERT OR REPLACE INTO files(file_id, path, kind, size, mtime_ns, ctime_ns, ext, owner_path, "
        " vision_contract, content, racy, nul_offset) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
        {nullable(old_id), record.path, std::string(types::file_kind_value(record.kind)), record.size, record.mtime_ns,
         record.ctime_ns, record.ext, record.owner_path, record.vision_contract,
         std::string(row_state::content_value(record.state.content)), std::int64_t{record.state.racy ? 1 : 0},
         nullable(record.nul_offset)});
    const std::int64_t file_id = old_id ? *old_id : sqlite3_last_insert_rowid(conn_.handle());
    if (record.state.always_nominate() || !nomination_text) return;

    const std::string& text = *nomination_text;
    std::string folded = rg_contract::superset_fold(text);
    if (char_count(folded) >= 3)
      conn_.execute("INSERT INTO file_tri(rowid, body) VALUES (?, ?)", {file_id, std::move(folded)});
    std::string cjk;
    for (const std::string& term : analyzer::cjk_nomination_terms(text)) {
      if (!cjk.empty()) cjk += ' ';
      cjk += term;
    }
    if (!cjk.empty()) conn_.execute("INSERT INTO file_cjk(rowid, g) VALUES (?, ?)", {file_id, std::move(cjk)});
    if (record.state.content == row_state::Content::TOKENIZED && !record.nul_offset)
      conn_.execute("INSERT INTO file_terms(rowid, words) VALUES (?, ?)", {file_id, analyzer::term_text(text)});
  });
}

void SqliteBm25Backend::mark_stale(std::string_view path, std::int64_t size, std::int64_t mtime_ns,
                                   std::int64_t ctime_ns) {
  const std::string p(path);
  WriteScope(*this).run([&] {
    conn_.execute(
        "UPDATE files SET size = ?, mtime_ns = ?, ctime_ns = ?, content = ?, racy = 0, nul_offset = NULL "
        "WHERE path = ?",
        {size, mtime_ns, ctime_ns, std::string(row_state::content_value(row_state::Content::STALE)), p});
    if (conn_.changes() != 1)
      throw IndexUnavailable("cannot update fingerprint for unknown indexed file " + rt::pyfmt::py_repr(p));
    conn_.execute("DELETE FROM file_terms WHERE rowid = (SELECT file_id FROM files WHERE path = ?)", {p});
  });
}

void SqliteBm25Backend::replace_unreadable(const std::optional<std::vector<std::string>>& walked,
                                           const std::vector<std::string>& found) {
  const std::vector<std::string> current = unreadable_paths();
  std::set<std::string> wanted(found.begin(), found.end());
  for (const std::string& path : current)
    if (!inside(path, walked)) wanted.insert(path);
  if (wanted == std::set<std::string>(current.begin(), current.end())) return;
  Batch batch{{"DELETE FROM unreadable", {}}};
  // std::set orders by bytes: ascending text order, as the store sorts it.
  for (const std::string& path : wanted) batch.push_back({"INSERT INTO unreadable(path) VALUES (?)", {path}});
  write(batch);
}

void SqliteBm25Backend::delete_files(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  WriteScope(*this).run([&] {
    for (const std::string& path : paths) {
      std::optional<std::int64_t> id = file_id_of(conn_, path);
      if (!id) continue;
      delete_postings(conn_, *id);
      conn_.execute("DELETE FROM files WHERE file_id = ?", {*id});
    }
  });
}

}  // namespace kavri::bm25_index::sqlite_backend
