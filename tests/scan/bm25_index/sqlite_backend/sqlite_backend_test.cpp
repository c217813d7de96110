/*
 * Tests the store backend from its schema up to queries by path prefix. Many tests open files in
 * different conditions (new, empty, older, foreign, linked, corrupt) and check whether the backend
 * creates, reuses, recreates or refuses them, and that refused files keep their bytes. Building
 * may replace a file at a managed path; reading declines instead. Others cover statements and
 * rollback, and the last group runs subtree queries over a fixed set of rows. Errors are compared
 * as text through decline_message(), which yields "no exception" when the call succeeds.
 */
#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "kavri/rt/log.h"
#include "scan/bm25_index/store_fixture.h"

namespace kavri::bm25_index::sqlite_backend {
namespace {

namespace fs = std::filesystem;
using test_support::decline_message;
using row_state::Content;

// Returns the bytes unchanged, or an empty string if the file cannot be opened, so a check against
// a non-empty text also covers a file that is gone.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream closes at the end of the statement, so the bytes are written out before the
// next line opens the file. Existing content is truncated, and the parent directory has to exist.
void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Keeps the backend's own warnings, chosen by level and logger name, so that tests can demand an
// exact list without counting messages from other loggers.
std::vector<std::string> warnings(const rt::log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records())
    if (r.level == rt::log::Level::WARNING && r.name == "kavri.bm25_index.sqlite_backend") out.push_back(r.message);
  return out;
}

// Copied while this file's globals are initialised: in a program that links this
// code before the store's own files, any schema text built at run time would
// still be empty here.
const std::string EARLY_SCHEMA = std::string(DROP_ALL) + std::string(SCHEMA_SHARED) + std::string(SCHEMA_NOMINATE);

TEST(StoreSchema, IsCompleteBeforeAnyInitialiserRuns) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  char* error = nullptr;
  // The script starts with DROP_ALL on an empty database, so the drops have to tolerate tables
  // that do not exist.
  const int rc = sqlite3_exec(db, EARLY_SCHEMA.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  EXPECT_EQ(sqlite3_exec(db, "INSERT INTO files(path, kind, size, mtime_ns, ctime_ns, ext, content) "
                             "VALUES ('a', 'file', 0, 0, 0, '', 'bogus')",
                         nullptr, nullptr, nullptr),
            SQLITE_CONSTRAINT)
      << "the content check comes from the row-state list";
  sqlite3_close(db);
}

// A raw connection for laying down files the store did not write.
Connection raw(const fs::path& p) {
  // SQLite creates the file but not its directory, so callers make the parent first.
  return Connection::open(p.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

class StoreTest : public test_support::Bm25StoreTest {
 protected:
  // managed decides how far a build may go. With true, an unusable file or a link at the path is
  // replaced; with false the path counts as the user's own choice, and an unusable file there is
  // refused.
  SqliteBm25Backend build(const fs::path& p, bool managed = true) {
    return SqliteBm25Backend(p, root_, {.create = true, .managed = managed});
  }
  SqliteBm25Backend read(const fs::path& p, std::optional<std::string> root = std::nullopt) {
    return SqliteBm25Backend(p, root.value_or(root_), {.create = false});
  }
  // A store whose last build completed.
  void make_complete(const fs::path& p) {
    // Sets the marker by hand, which is enough for a reading open; no generation is published. The
    // backend closes at the end of the function, so what opens the path next finds a finished
    // file.
    auto b = build(p);
    b.write({{"UPDATE meta SET value = 'complete' WHERE key = 'build_state'", {}}});
  }
  // Writes a files row straight through SQL, past the indexing code, with the fixed times 111 and
  // 222 that the read-back test expects. ext is left empty, so these rows are of no use for
  // extension rules.
  static void insert_file(SqliteBm25Backend& b, const std::string& path, std::string kind = "main",
                          std::string owner = "", std::string content = "tokenized", std::int64_t racy = 0,
                          std::int64_t size = 10) {
    b.write({{"INSERT INTO files(path, kind, size, mtime_ns, ctime_ns, ext, owner_path, content, racy) "
              "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {path, kind, size, std::int64_t{111}, std::int64_t{222}, std::string(""), owner, content, racy}}});
  }
  static std::map<std::string, std::string> meta_of(SqliteBm25Backend& b) {
    std::map<std::string, std::string> out;
    for (const auto& r : b.fetch_rows("SELECT key, value FROM meta")) out[r.text("key")] = r.text("value");
    return out;
  }
  static std::set<std::string> tables_of(SqliteBm25Backend& b) {
    std::set<std::string> out;
    for (const auto& r : b.fetch_rows("SELECT name FROM sqlite_master WHERE type IN ('table', 'trigger')"))
      out.insert(r.text("name"));
    return out;
  }

};

// ---- Schema and versioning ----------------------------------------------------------

TEST_F(StoreTest, NewStoreIsLaidDownInProgress) {
  rt::log::CaptureSink sink;
  auto b = build(db_);  // the parent directories do not exist yet
  EXPECT_TRUE(fs::is_regular_file(db_));
  // A new store has exactly these three entries. A generation is published when a build completes,
  // so this store cannot pass for a finished one.
  EXPECT_EQ(meta_of(b), (std::map<std::string, std::string>{
                            {"schema_version", "bm25-13"}, {"root", root_}, {"build_state", "in_progress"}}));
  auto tables = tables_of(b);
  for (const char* t : {"meta", "files", "unreadable", "file_terms", "term_instances", "file_tri", "file_cjk"})
    EXPECT_TRUE(tables.count(t)) << t;
  EXPECT_EQ(b.fetch_row("PRAGMA journal_mode")->text("journal_mode"), "wal");
  EXPECT_TRUE(warnings(sink).empty());

  struct stat st {};
  ASSERT_EQ(::stat(db_.c_str(), &st), 0);
  // The identity is the device and inode of the opened file, compared here with what stat finds at
  // the path.
  EXPECT_EQ(b.opened_identity(), (std::pair<std::uint64_t, std::uint64_t>{st.st_dev, st.st_ino}));
}

TEST_F(StoreTest, LinkedKavriDirectoryNeverReceivesTheStore) {
  // A repository can ship .kavri as a link to any folder of the user.
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(root_);
  fs::create_directory_symlink(elsewhere, db_.parent_path());
  // The refusal has to come before anything is written: the folder behind the link is still empty
  // afterwards.
  const std::string why = decline_message([&] { build(db_); });
  EXPECT_NE(why.find("not a real directory: " + db_.parent_path().string()), std::string::npos) << why;
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // The same for a store named explicitly at a path inside the project.
  const fs::path explicit_db = fs::path(root_) / ".kavri" / "sub" / "named.db";
  // An unmanaged path inside the project is checked as well, and "sub" is not created behind the
  // link. Just the refusal is tested here, not its wording.
  EXPECT_NE(decline_message([&] { SqliteBm25Backend(explicit_db, root_, OpenOptions{.create = true}); }),
            "no exception");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(StoreTest, ZeroByteFileIsRecreatedWithoutWarning) {
  fs::create_directories(db_.parent_path());
  spit(db_, "");
  rt::log::CaptureSink sink;
  auto b = build(db_);
  // A file of zero bytes is a valid empty database to SQLite. It holds nothing to lose, so it gets
  // the schema and the three meta entries like a new one.
  EXPECT_EQ(meta_of(b).size(), 3u);
  EXPECT_TRUE(warnings(sink).empty());
}

TEST_F(StoreTest, ConstraintsGuardStoredRows) {
  auto b = build(db_);
  insert_file(b, "ok.txt");
  // SQLite itself enforces the list of content states and rejects 2 for racy, so a faulty writer
  // fails at the insert and not when the row is read.
  const std::string bad_content = decline_message([&] { insert_file(b, "a", "main", "", "weird"); });
  EXPECT_NE(bad_content.find("CHECK constraint failed"), std::string::npos) << bad_content;
  const std::string bad_racy = decline_message([&] { insert_file(b, "b", "main", "", "tokenized", 2); });
  EXPECT_NE(bad_racy.find("CHECK constraint failed"), std::string::npos) << bad_racy;
  // Both columns are generated from content, and SQLite rejects a direct write to them.
  EXPECT_NE(decline_message([&] { b.write({{"UPDATE files SET read_error = 1", {}}}); }), "no exception");
  EXPECT_NE(decline_message([&] { b.write({{"UPDATE files SET always_nominate = 1", {}}}); }), "no exception");
  // The generated columns follow content.
  insert_file(b, "u", "main", "", "unreadable");
  insert_file(b, "s", "main", "", "stale");
  insert_file(b, "bin", "main", "", "binary");
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> flags;
  for (const auto& r : b.fetch_rows("SELECT path, read_error, always_nominate FROM files"))
    flags[r.text("path")] = {r.integer("read_error"), r.integer("always_nominate")};
  // Of the four states tried, "unreadable" sets both flags and "stale" sets always_nominate alone;
  // "tokenized" and "binary" set neither.
  EXPECT_EQ(flags["ok.txt"], std::make_pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_EQ(flags["u"], std::make_pair(std::int64_t{1}, std::int64_t{1}));
  EXPECT_EQ(flags["s"], std::make_pair(std::int64_t{0}, std::int64_t{1}));
  EXPECT_EQ(flags["bin"], std::make_pair(std::int64_t{0}, std::int64_t{0}));
}

TEST_F(StoreTest, OlderVersionIsRecreatedWithOneWarning) {
  {
    auto b = build(db_);
    insert_file(b, "a.txt");
    b.write({{"UPDATE meta SET value = 'bm25-12' WHERE key = 'schema_version'", {}}});
  }
  rt::log::CaptureSink sink;
  auto b = build(db_);
  EXPECT_EQ(warnings(sink),
            std::vector<std::string>{"bm25: store schema bm25-12 != bm25-13; recreating " + db_.string()});
  // There is no migration: the older store's rows are dropped, and the marker falls back to
  // "in_progress" so that the next build is a full one.
  EXPECT_TRUE(b.rows().empty());
  EXPECT_EQ(meta_of(b).at("schema_version"), "bm25-13");
  EXPECT_EQ(meta_of(b).at("build_state"), "in_progress");
}

TEST_F(StoreTest, CurrentStoreIsReusedKeepingRowsAndState) {
  make_complete(db_);
  {
    auto b = build(db_);
    insert_file(b, "keep.txt");
    // Removes the root entry to show that reuse fills it in without touching the rows or the
    // "complete" marker.
    b.write({{"DELETE FROM meta WHERE key = 'root'", {}}});
  }
  auto b = build(db_);
  EXPECT_EQ(meta_of(b).at("build_state"), "complete");
  EXPECT_EQ(meta_of(b).at("root"), root_);
  EXPECT_EQ(b.rows().size(), 1u);

  // A missing marker is added on reuse.
  b.write({{"DELETE FROM meta WHERE key = 'build_state'", {}}});
  b.close();
  auto again = build(db_);
  // An absent marker is written as "in_progress" and not as "complete", so readers refuse the
  // store until a build has finished.
  EXPECT_EQ(meta_of(again).at("build_state"), "in_progress");
}

TEST_F(StoreTest, ForeignDatabasesAreRefusedUntouched) {
  fs::create_directories(dir_ / "x");
  const fs::path foreign = dir_ / "x" / "other.db";
  {
    Connection c = raw(foreign);
    // The table has the same name and shape as the store's own, but its version "notes-3" does not
    // start with "bm25-" as the older versions do that get recreated.
    c.exec_script("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                  "INSERT INTO meta VALUES('schema_version', 'notes-3');");
  }
  const std::string before = slurp(foreign);
  EXPECT_EQ(decline_message([&] { build(foreign, false); }),
            foreign.string() +
                " is a SQLite database, but not a bm25 index (schema_version='notes-3'). Refusing to touch it "
                "\u2014 point KAVRI_BM25_INDEX_PATH somewhere else.");
  // A managed path does not loosen the refusal. rfind(text, 0) == 0 means that the message starts
  // with the text; tests below use the same idiom.
  EXPECT_EQ(decline_message([&] { build(foreign, true); }).rfind(foreign.string() + " is a SQLite database, but", 0),
            0u);
  EXPECT_TRUE(slurp(foreign) == before) << "the refused file was modified";

  const fs::path own = dir_ / "x" / "own.db";
  // The raw connection is a temporary and closes with the statement, so the bytes read next are
  // those of the finished file.
  raw(own).exec_script("CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES('keep me');");
  const std::string own_before = slurp(own);
  EXPECT_EQ(decline_message([&] { build(own, true); }),
            own.string() +
                " is a SQLite database with tables of its own and no bm25 metadata. Refusing to add kavri's tables "
                "to it \u2014 point KAVRI_BM25_INDEX_PATH somewhere else.");
  EXPECT_TRUE(slurp(own) == own_before) << "the refused file was modified";
}

TEST_F(StoreTest, StoreOfAnotherRootIsRefusedForBuilding) {
  {
    auto b = build(db_);
    // On its own, the older version would make a build recreate the store. The refusal below
    // therefore shows that the root is compared first, and the last check that the other root's
    // data is still there.
    b.write({{"UPDATE meta SET value = 'bm25-12' WHERE key = 'schema_version'", {}}});
  }
  // Building compares roots as plain text, so even a trailing slash makes another root. Reading is
  // more lenient and accepts such spellings, as a test below shows.
  const std::string other = root_ + "/";
  EXPECT_EQ(decline_message([&] { SqliteBm25Backend(db_, other, {.create = true, .managed = true}); }),
            "bm25 store at " + db_.string() + " belongs to " + root_ + ", not " + other +
                "; point KAVRI_BM25_INDEX_PATH at a store per root, or `kavri index drop` first");
  EXPECT_EQ(raw(db_).query("SELECT value FROM meta WHERE key = 'schema_version'").at(0).text("value"), "bm25-12");
}

TEST_F(StoreTest, LegacyTablesAreDropped) {
  fs::create_directories(db_.parent_path());
  {
    // An older store with an external-content FTS5 table and the triggers that feed it. The
    // current schema has none of these names, so dropping just the current tables would leave them
    // behind.
    Connection c = raw(db_);
    c.exec_script(
        "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO meta VALUES('schema_version', 'bm25-4');"
        "CREATE TABLE chunks(id INTEGER PRIMARY KEY, body TEXT);"
        "CREATE VIRTUAL TABLE chunk_fts USING fts5(body, content='chunks', content_rowid='id');"
        "CREATE TRIGGER chunks_ai AFTER INSERT ON chunks BEGIN INSERT INTO chunk_fts(rowid, body) "
        "VALUES (new.id, new.body); END;"
        "CREATE TRIGGER chunks_ad AFTER DELETE ON chunks BEGIN INSERT INTO chunk_fts(chunk_fts, rowid, body) "
        "VALUES('delete', old.id, old.body); END;"
        "CREATE TABLE file_term_state(x);");
  }
  auto b = build(db_);
  auto tables = tables_of(b);
  for (const char* t : {"chunks", "chunk_fts", "chunks_ai", "chunks_ad", "file_term_state"})
    EXPECT_FALSE(tables.count(t)) << t;
  EXPECT_TRUE(tables.count("file_tri"));
}

TEST_F(StoreTest, FailedSchemaScriptLeavesThePreviousStore) {
  auto b = build(db_);
  insert_file(b, "a.txt");
  // The drops at the head of the script are valid and run before the broken CREATE. DDL is
  // transactional in SQLite, so the rollback brings the tables and the row back.
  EXPECT_NE(decline_message([&] { b.atomic_ddl(std::string(DROP_ALL) + "CREATE TABLE broken(;", {}); }).find("bm25 store at "),
            std::string::npos);
  // A transaction left open by the failed call would silently take in the statements that follow.
  EXPECT_FALSE(b.connection().in_transaction());
  EXPECT_EQ(meta_of(b).at("schema_version"), "bm25-13");
  EXPECT_EQ(b.rows().size(), 1u);
  // A failing statement after the script rolls the script back too.
  EXPECT_NE(decline_message([&] {
              b.atomic_ddl(std::string(DROP_ALL).append(SCHEMA_SHARED), {{"INSERT INTO nope VALUES(?)", {std::int64_t{1}}}});
            }),
            "no exception");
  EXPECT_EQ(b.rows().size(), 1u);
  EXPECT_TRUE(tables_of(b).count("file_tri"));
}

// ---- Statement layer ------------------------------------------------------------------

TEST_F(StoreTest, StatementWrappers) {
  auto b = build(db_);
  EXPECT_FALSE(b.fetch_row("SELECT path FROM files WHERE path = ?", {std::string("none")}).has_value());
  EXPECT_FALSE(b.meta("no_such_key").has_value());
  const std::string failed = decline_message([&] { b.fetch_rows("SELECT * FROM no_such_table"); });
  EXPECT_EQ(failed, "bm25 store at " + db_.string() + " failed: no such table: no_such_table");
  try {
    b.fetch_rows("SELECT * FROM no_such_table");
  } catch (const IndexUnavailable& e) {
    // The SQLite error is kept as the cause, so a caller can still reach it behind the general
    // IndexUnavailable.
    ASSERT_TRUE(e.cause());
    EXPECT_THROW(std::rethrow_exception(e.cause()), SqliteError);
  }

  // A batch whose second statement fails leaves nothing applied, not even an
  // earlier statement of a transaction that was already open.
  b.connection().execute("BEGIN");
  b.connection().execute("INSERT INTO unreadable(path) VALUES('early')");
  EXPECT_NE(decline_message([&] {
              // The path is unique in this table, so the repeated value makes the second insert
              // fail.
              b.write({{"INSERT INTO unreadable(path) VALUES(?)", {std::string("one")}},
                       {"INSERT INTO unreadable(path) VALUES(?)", {std::string("one")}}});
            }),
            "no exception");
  // write() rolls back the whole open transaction on failure, so "early" goes too. A caller with
  // its own BEGIN must not expect earlier statements to survive a failed batch.
  EXPECT_FALSE(b.connection().in_transaction());
  EXPECT_TRUE(b.unreadable_paths().empty());

  b.write({});
  EXPECT_TRUE(b.unreadable_paths().empty());
  b.write({{"INSERT INTO unreadable(path) VALUES(?)", {std::string("d")}}});
  EXPECT_EQ(b.unreadable_paths(), std::vector<std::string>{"d"});
  EXPECT_FALSE(b.connection().in_transaction());
}

TEST_F(StoreTest, MetaWithoutMetaTableIsAStoreFailure) {
  const fs::path p = dir_ / "plain.db";
  raw(p).exec_script("CREATE TABLE t(x);");
  // A reading open looks into meta and passes on SQLite's complaint. A build at such a file
  // refuses it with a text of its own, as tested above.
  EXPECT_EQ(decline_message([&] { read(p); }), "bm25 store at " + p.string() + " failed: no such table: meta");
}

TEST_F(StoreTest, StoredRowsReadBack) {
  auto b = build(db_);
  EXPECT_TRUE(b.rows().empty());
  insert_file(b, "src/A.py", "main", "", "tokenized", 1, 42);
  insert_file(b, ".kavri/derived/x/text.md", "cache_md", "docs/x.pdf", "outside_watch", 0, 7);
  auto all = b.rows();
  ASSERT_EQ(all.size(), 2u);
  // The fields are size, mtime, ctime and the state pair. racy is stored as 0 or 1 and read back
  // as a bool.
  EXPECT_EQ(all.at("src/A.py"), (StoredRow{42, 111, 222, {Content::TOKENIZED, true}}));
  EXPECT_EQ(all.at(".kavri/derived/x/text.md"), (StoredRow{7, 111, 222, {Content::OUTSIDE_WATCH, false}}));
  EXPECT_EQ(b.row("src/A.py"), all.at("src/A.py"));
  EXPECT_FALSE(b.row("src/a.py").has_value());
}

TEST_F(StoreTest, UnknownContentStateIsADecline) {
  const fs::path p = dir_ / "loose.db";
  {
    auto b = build(p, false);
    // A files table from a writer that did not use this schema.
    b.connection().exec_script(
        "DROP TABLE files; CREATE TABLE files(path TEXT, size INT, mtime_ns INT, ctime_ns INT, content TEXT, racy INT);"
        "INSERT INTO files VALUES('a', 1, 2, 3, 'bogus', 0);");
    // The replacement table has no CHECK, so the value gets in. Reading declines instead of
    // mapping it to some default state, for the single row and for the full listing alike; one bad
    // row therefore blocks rows() as a whole.
    EXPECT_EQ(decline_message([&] { b.row("a"); }), "stored row has unknown content state 'bogus'");
    EXPECT_EQ(decline_message([&] { b.rows(); }), "stored row has unknown content state 'bogus'");
  }
}

TEST_F(StoreTest, ClosedBackendDeclines) {
  auto b = build(db_);
  b.close();
  EXPECT_EQ(decline_message([&] { b.rows(); }).rfind("bm25 store at ", 0), 0u);
  b.flush();  // best effort, never throws
}

// ---- Opening ----------------------------------------------------------------------------

TEST(SqliteVersion, OlderThan343IsRefused) {
  // The last digit does not help: 3.42.9 is refused like 3.42.0, and 3.43.0 is accepted. The final
  // check runs on the SQLite library that the test itself uses.
  EXPECT_EQ(decline_message([] { detail::check_sqlite_version("3.42.0"); }),
            "nomination index requires SQLite >= 3.43 (found 3.42.0)");
  EXPECT_EQ(decline_message([] { detail::check_sqlite_version("3.42.9"); }),
            "nomination index requires SQLite >= 3.43 (found 3.42.9)");
  EXPECT_EQ(decline_message([] { detail::check_sqlite_version("3.43.0"); }), "no exception");
  EXPECT_EQ(decline_message([] { detail::check_sqlite_version(sqlite3_libversion()); }), "no exception");
}

TEST(LexicalNormal, Forms) {
  // The result comes from the text alone, so case is kept and the paths need not exist. A ".."
  // cancels the component before it and vanishes at the root. In a relative path with nothing left
  // to cancel it stays: "a/../.." loses "a/.." and gives "..".
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/", "/a/b"}, {"/a/./b", "/a/b"}, {"/a//b", "/a/b"}, {"/a/c/../b", "/a/b"},
      {"/..", "/"},      {"a/../..", ".."},  {"", "."},          {"./", "."},
      {"/A/b", "/A/b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(detail::lexical_normal(in), out) << in;
}

TEST_F(StoreTest, CreateWithReadOnlyTouchesNothing) {
  const fs::path p = dir_ / "missing" / "bm25.db";
  // The two options contradict each other, and the refusal comes before any directory is made.
  EXPECT_EQ(decline_message([&] { SqliteBm25Backend(p, root_, {.create = true, .read_only = true}); }),
            "cannot create a read-only index connection");
  EXPECT_FALSE(fs::exists(p.parent_path()));
}

TEST_F(StoreTest, ReadOfMissingStoreCreatesNothing) {
  const fs::path p = dir_ / "missing" / "bm25.db";
  // Both reading modes give the same answer. Neither leaves an empty file or a parent directory
  // that a later opening could take for the start of an index.
  EXPECT_EQ(decline_message([&] { read(p); }), "no bm25 index at " + p.string());
  EXPECT_EQ(decline_message([&] { SqliteBm25Backend(p, root_, {.read_only = true}); }),
            "no bm25 index at " + p.string());
  EXPECT_FALSE(fs::exists(p.parent_path()));
}

TEST_F(StoreTest, ReadModesCheckBuildState) {
  // The temporary backend closes at once and leaves a store that is laid down but never built.
  build(db_);
  EXPECT_EQ(decline_message([&] { read(db_); }),
            "bm25 store at " + db_.string() +
                " is in_progress; the last build did not complete \u2014 run `kavri index build`");
  build(db_);  // a build opens an unfinished store
  // With no marker at all the message says "unfinished" in place of the stored state; the store is
  // refused just the same.
  raw(db_).execute("DELETE FROM meta WHERE key = 'build_state'");
  EXPECT_EQ(decline_message([&] { read(db_); }),
            "bm25 store at " + db_.string() +
                " is unfinished; the last build did not complete \u2014 run `kavri index build`");
}

TEST_F(StoreTest, ReadModesCheckSchema) {
  make_complete(db_);
  {
    Connection c = raw(db_);
    c.execute("UPDATE meta SET value = 'bm25-12' WHERE key = 'schema_version'");
  }
  // Where a build would recreate the older store, a reader declines and leaves it as it is. An
  // absent version is written as None.
  EXPECT_EQ(decline_message([&] { read(db_); }), "bm25 schema 'bm25-12' != 'bm25-13'; rebuild required");
  raw(db_).execute("DELETE FROM meta WHERE key = 'schema_version'");
  EXPECT_EQ(decline_message([&] { read(db_); }), "bm25 schema None != 'bm25-13'; rebuild required");
}

TEST_F(StoreTest, ReadModesAdoptALexicallyEqualRoot) {
  make_complete(db_);
  // The three spellings normalise to the same path. The backend then reports the stored root and
  // not the given one, so that later comparisons work with one text.
  for (const std::string& given : {root_ + "/", dir_.string() + "/./root", dir_.string() + "//root"}) {
    auto b = read(db_, given);
    EXPECT_EQ(b.root(), root_) << given;
  }
  auto ro = SqliteBm25Backend(db_, root_ + "/", {.read_only = true});
  EXPECT_EQ(ro.root(), root_);
  // This differs from the stored root in case alone, which makes it another root even where the
  // file system would ignore case.
  const std::string other = dir_.string() + "/Root";
  EXPECT_EQ(decline_message([&] { read(db_, other); }),
            "bm25 store at " + db_.string() + " belongs to " + root_ + ", not " + other +
                "; `kavri index build` for this root, or point KAVRI_BM25_INDEX_PATH at this root's store");
}

TEST_F(StoreTest, ReadOnlyModeHandlesUriSpecialCharacters) {
  // In a SQLite URI a question mark starts the parameters, a hash ends the name and %20 stands for
  // a space. Unescaped, the name would be cut off after "we", which is why the last check looks
  // for that path.
  const fs::path odd = dir_ / "we?ird #dir%20" / "bm25 store.db";
  make_complete(odd);
  auto b = SqliteBm25Backend(odd, root_, {.read_only = true});
  EXPECT_TRUE(b.rows().empty());
  // The handle really is read-only: the write is rejected, and the error is wrapped like other
  // store failures.
  EXPECT_EQ(decline_message([&] { b.write({{"INSERT INTO unreadable(path) VALUES('x')", {}}}); })
                .rfind("bm25 store at ", 0),
            0u);
  EXPECT_FALSE(fs::exists(dir_ / "we"));
}

TEST_F(StoreTest, CorruptFileDeclinesInEveryReadMode) {
  fs::create_directories(db_.parent_path());
  // This text has no SQLite header. Both reading modes report that and leave the bytes alone,
  // while a build at a managed path would replace the file.
  spit(db_, std::string(8192, 'x'));
  EXPECT_EQ(decline_message([&] { read(db_); }).rfind("bm25 store at " + db_.string(), 0), 0u);
  EXPECT_EQ(decline_message([&] { SqliteBm25Backend(db_, root_, {.read_only = true}); }).rfind("bm25 store at ", 0),
            0u);
  EXPECT_EQ(slurp(db_), std::string(8192, 'x'));
}

TEST_F(StoreTest, DirectoryAtStorePathIsUnusable) {
  fs::create_directories(db_);
  const std::string msg = decline_message([&] { read(db_); });
  // Something exists at the path, so the answer is not "no bm25 index"; opening it as a database
  // file is what fails.
  EXPECT_EQ(msg.rfind("bm25 store at " + db_.string() + " is unusable: ", 0), 0u) << msg;
}

TEST_F(StoreTest, ImmutableFallbackOpensAStoreThatCannotBeOpenedNormally) {
  // The helper closes its backend, which folds the write-ahead log into the main file. An
  // immutable opening reads that file alone, so content left in a log would not be seen.
  make_complete(db_);
  // A directory where the write-ahead log must go makes the normal opening
  // fail, as a read-only medium does.
  fs::create_directory(fs::path(db_.string() + "-wal"));
  rt::log::set_level(rt::log::Level::INFO);
  rt::log::CaptureSink sink;
  // The outcome is kept as text, so that the log level is restored before it is asserted.
  std::string outcome = decline_message([&] {
    auto b = read(db_);
    EXPECT_TRUE(b.rows().empty());
  });
  rt::log::set_level(rt::log::Level::WARNING);
  EXPECT_EQ(outcome, "no exception");
  bool logged = false;
  for (const auto& r : sink.records())
    logged |= r.level == rt::log::Level::INFO && r.message == "bm25: opened " + db_.string() + " read-only (immutable)";
  EXPECT_TRUE(logged);
}

TEST_F(StoreTest, ManagedPathWithTextFileIsReplaced) {
  fs::create_directories(db_.parent_path());
  spit(db_, std::string(4096, 'n'));
  // SQLite pairs side files with a database by name, so leftovers of a previous store would be
  // taken for the new one's and have to go with it.
  spit(db_.string() + "-wal", "junk");
  spit(db_.string() + "-shm", "junk");
  rt::log::CaptureSink sink;
  auto b = build(db_);
  auto w = warnings(sink);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "bm25: store at " + db_.string() + " is unusable (file is not a database); recreating");
  EXPECT_EQ(meta_of(b).at("schema_version"), "bm25-13");
  // Holds whether the old log was removed or has been written anew by the open store.
  EXPECT_NE(slurp(db_.string() + "-wal"), "junk");
}

TEST_F(StoreTest, ExplicitPathWithTextFileIsNeverOverwritten) {
  const fs::path p = dir_ / "notes.txt";
  spit(p, std::string(4096, 'n'));
  // The content is of the same kind as in the managed case above, but here the build refuses.
  // Recreating would destroy a file that the user pointed to by name.
  EXPECT_EQ(decline_message([&] { build(p, false); }),
            p.string() +
                " is not a usable bm25 store (file is not a database). KAVRI_BM25_INDEX_PATH points there "
                "explicitly, so kavri will not overwrite it \u2014 delete it yourself or point the variable "
                "somewhere else.");
  EXPECT_EQ(slurp(p), std::string(4096, 'n'));
}

TEST_F(StoreTest, ManagedSymlinkIsReplacedExplicitSymlinkIsFollowed) {
  const fs::path target = dir_ / "elsewhere.db";
  // The zero-byte target shows where writes go: it stays empty while the managed link is replaced,
  // and it grows once the explicit link is followed.
  spit(target, "");
  fs::create_directories(db_.parent_path());
  fs::create_symlink(target, db_);
  {
    rt::log::CaptureSink sink;
    auto b = build(db_);
    EXPECT_EQ(warnings(sink),
              std::vector<std::string>{"bm25: " + db_.string() + " is a symlink; replacing the link with a real store"});
  }
  EXPECT_FALSE(fs::is_symlink(db_));
  EXPECT_TRUE(fs::is_regular_file(db_));
  EXPECT_EQ(fs::file_size(target), 0u);

  const fs::path link = dir_ / "link.db";
  fs::create_symlink(target, link);
  rt::log::CaptureSink sink;
  auto b = build(link, false);
  EXPECT_TRUE(warnings(sink).empty());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_GT(fs::file_size(target), 0u);
}

TEST_F(StoreTest, FlushCheckpointsAndSwallowsFailures) {
  auto b = build(db_);
  insert_file(b, "a.txt");
  b.flush();
  // The checkpoint moves the log into the main file and cuts it to zero bytes; the log file itself
  // stays while the store is open.
  EXPECT_EQ(fs::file_size(db_.string() + "-wal"), 0u);

  // Inside an open write transaction the checkpoint cannot run.
  b.connection().execute("BEGIN");
  // A plain BEGIN takes no lock yet in SQLite; the insert is what makes this a write transaction.
  b.connection().execute("INSERT INTO unreadable(path) VALUES('x')");
  rt::log::CaptureSink sink;
  b.flush();
  // The failure is logged and not thrown. Nothing is lost by that, since the log keeps its content
  // for a later checkpoint.
  auto w = warnings(sink);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind("bm25: wal checkpoint failed: ", 0), 0u) << w[0];
  // flush() did not end the transaction, so the test has to.
  b.connection().execute("ROLLBACK");
}

// ---- Stored rows by path prefix ------------------------------------------------------

class PrefixTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    backend_.emplace(build(db_));
    // The names surround "docs/" in byte order: '-' and '.' sort before '/', and "docs0" is
    // exactly the excluded end of the range. These are 15 main rows; of the five derived rows
    // below, four are owned by docs or something under it and one by top.pdf.
    for (const char* p : {"docs", "docs/a", "docs/sub/b", "docs0", "docs.md", "docs-x", "docsx/y", "doc", "Docs/a",
                          "top", "100%_done/x", "100%_done/y/z", "100X_done/w", "données/é/f", "données/g"})
      insert_file(*backend_, p);
    insert_file(*backend_, ".kavri/derived/a/text.md", "cache_md", "docs/a.pdf");
    insert_file(*backend_, ".kavri/derived/b/text.md", "cache_md", "docs/sub/b.pdf");
    insert_file(*backend_, ".kavri/derived/c/vision.md", "vision_md", "docs/a.pdf");
    insert_file(*backend_, ".kavri/derived/d/text.md", "cache_md", "docs");
    insert_file(*backend_, ".kavri/derived/e/text.md", "cache_md", "top.pdf");
  }
  // std::map sorts strings by bytes, so the expected lists below follow that order: "docs-x",
  // "docs.md", "docs0".
  static std::vector<std::string> keys(const std::map<std::string, StoredRow>& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
  }
  SqliteBm25Backend& b() { return *backend_; }
  std::optional<SqliteBm25Backend> backend_;
};

TEST_F(PrefixTest, RowsUnderSelectsExactlyTheSubtree) {
  using V = std::vector<std::string>;
  const V docs{"docs", "docs/a", "docs/sub/b"};
  // A row whose path is the prefix itself belongs to the subtree, and trailing slashes make no
  // difference.
  EXPECT_EQ(keys(b().rows_under("docs")), docs);
  EXPECT_EQ(keys(b().rows_under("docs/")), docs);
  EXPECT_EQ(keys(b().rows_under("docs//")), docs);
  // The last argument keeps the prefix itself and its direct children; docs/sub/b has a further
  // slash after "docs/" and drops out.
  EXPECT_EQ(keys(b().rows_under("docs", {FileKind::MAIN}, true)), (V{"docs", "docs/a"}));
  // LIKE-special characters are plain text to the range comparison.
  EXPECT_EQ(keys(b().rows_under("100%_done")), (V{"100%_done/x", "100%_done/y/z"}));
  EXPECT_EQ(keys(b().rows_under("100%_done", {FileKind::MAIN}, true)), V{"100%_done/x"});
  // Positions count characters: "données/" is 8 characters, 9 bytes.
  EXPECT_EQ(keys(b().rows_under("données", {FileKind::MAIN}, true)), V{"données/g"});
  EXPECT_EQ(keys(b().rows_under("données")), (V{"données/g", "données/é/f"}));
  // An empty set of kinds selects no row; it does not mean all kinds.
  EXPECT_TRUE(b().rows_under("docs", {}).empty());
  EXPECT_TRUE(b().rows_under("Doc").empty());
}

TEST_F(PrefixTest, RootPrefixes) {
  const std::size_t main_rows = 15;
  // Four spellings of the store's root. None of them narrows the selection, so all 15 main rows
  // come back, and a direct child is then a path without any slash.
  for (const char* root : {"", ".", "/", "./"}) {
    EXPECT_EQ(b().rows_under(root).size(), main_rows) << root;
    auto direct = keys(b().rows_under(root, {FileKind::MAIN}, true));
    EXPECT_EQ(direct, (std::vector<std::string>{"doc", "docs", "docs-x", "docs.md", "docs0", "top"})) << root;
    EXPECT_EQ(b().derived_rows_under(root).size(), 5u) << root;
    // Depth is judged by the owner's path: "docs" and "top.pdf" have no slash, although the
    // derived files themselves lie deep under .kavri.
    EXPECT_EQ(keys(b().derived_rows_under(root, true)),
              (std::vector<std::string>{".kavri/derived/d/text.md", ".kavri/derived/e/text.md"}))
        << root;
  }
  EXPECT_EQ(b().rows_under("", {FileKind::MAIN, FileKind::CACHE_MD, FileKind::VISION_MD}).size(), 20u);
  auto sql = SqliteBm25Backend::under_sql("docs/", "f", true);
  EXPECT_EQ(sql.first,
            "(f.path = ? OR (f.path >= ? AND f.path < ?)) AND (f.path = ? OR instr(substr(f.path, ?), '/') = 0)");
  // The last value is where the rest of the path starts, counted from 1: "docs/" has 5 characters,
  // so 6. From there docs/a leaves "a", while docs/sub/b leaves "sub/b", whose slash excludes it.
  EXPECT_EQ(sql.second, (Params{std::string("docs"), std::string("docs/"), std::string("docs0"), std::string("docs"),
                                std::int64_t{6}}));
  // "données/" has 8 characters, so the rest starts at 9; counting its 9 bytes would give 10.
  EXPECT_EQ(SqliteBm25Backend::under_sql("données", "x", true).second.back(), Value(std::int64_t{9}));
}

TEST_F(PrefixTest, DerivedRowsFollowTheirOwners) {
  using V = std::vector<std::string>;
  // The owner has to lie below the prefix. The row owned by "docs" itself is left out, and for the
  // same reason "top.pdf" finds nothing when used as a prefix. scope_sql() differs here: its
  // condition also admits an owner equal to the prefix.
  EXPECT_EQ(keys(b().derived_rows_under("docs")),
            (V{".kavri/derived/a/text.md", ".kavri/derived/b/text.md", ".kavri/derived/c/vision.md"}));
  EXPECT_EQ(keys(b().derived_rows_under("docs", true)), (V{".kavri/derived/a/text.md", ".kavri/derived/c/vision.md"}));
  EXPECT_TRUE(b().derived_rows_under("top.pdf").empty());
}

TEST_F(PrefixTest, HasFileUnderAndSidecars) {
  // docsx has no row of its own and counts because of docsx/y, whereas docs/sub/b counts as the
  // file itself.
  EXPECT_TRUE(b().has_file_under("docs"));
  EXPECT_TRUE(b().has_file_under("docsx"));
  EXPECT_TRUE(b().has_file_under("docs/sub/b"));
  EXPECT_FALSE(b().has_file_under("nothing"));
  // The search goes by the row's own path and not by its owner's, so the files derived from docs
  // are found under .kavri/derived and not under docs.
  EXPECT_FALSE(b().has_file_under("docs", FileKind::CACHE_MD));
  EXPECT_TRUE(b().has_file_under(".", FileKind::VISION_MD));
  EXPECT_TRUE(b().has_file_under(".kavri/derived", FileKind::CACHE_MD));
  // Matches the exact owner path, so "docs/a" does not find what belongs to docs/a.pdf, and
  // returns both kinds of derived row in path order.
  EXPECT_EQ(b().sidecars_for_owner("docs/a.pdf"),
            (std::vector<std::string>{".kavri/derived/a/text.md", ".kavri/derived/c/vision.md"}));
  EXPECT_TRUE(b().sidecars_for_owner("docs/a").empty());
}

TEST_F(PrefixTest, UnreadablePathsInBinaryOrder) {
  // Inserted out of order, so that the order has to come from the query. It goes by bytes:
  // capitals before small letters, and "é" last because its UTF-8 bytes lie above ASCII.
  for (const char* p : {"b", "é", "B", "a", "Z"})
    b().write({{"INSERT INTO unreadable(path) VALUES(?)", {std::string(p)}}});
  EXPECT_EQ(b().unreadable_paths(), (std::vector<std::string>{"B", "Z", "a", "b", "é"}));
}

}  // namespace
}  // namespace kavri::bm25_index::sqlite_backend
