/*
 * Exercises the store's life on disk with real SQLite files in temporary trees. write_store() lays
 * down the schema and meta rows, then SkillIndex::open() must accept the store, return no value,
 * or throw. A missing store is no value, a wrong schema or root is IncompatibleIndexError, and an
 * SQLite failure is sorted by store_error_state() into "busy", "corrupt" or "unavailable". Several
 * tests also compare bytes or directory entries before and after, because opening must leave the
 * disk as it was.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "kavri/scan/skill_index/skill_index.h"
#include "test_files.h"

namespace kavri::skill_index {
namespace {

namespace fs = std::filesystem;
using test_support::TempTree;

// A store as a build leaves it: the schema script and the three meta rows.
void write_store(const fs::path& store, const std::string& schema, const std::string& root) {
  // SQLite can create the database file but not its parent directory.
  fs::create_directories(store.parent_path());
  Connection conn = connect(store, /*read_only=*/false);
  conn.exec_script(SCHEMA_SCRIPT);
  if (!schema.empty()) conn.execute("INSERT INTO meta(key, value) VALUES (?, ?)", {std::string("schema"), schema});
  conn.execute("INSERT INTO meta(key, value) VALUES (?, ?)", {std::string("root"), root});
  conn.execute("INSERT INTO meta(key, value) VALUES (?, ?)", {std::string("built_at"), std::string("1.5")});
}

// Lists files and directories at every depth, so a journal or a misnamed database left anywhere in
// the tree shows up as a difference.
std::set<std::string> tree_entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(e.path().string());
  return out;
}

TEST(SkillIndexStore, SchemaScriptCreatesTheTablesInOrder) {
  TempTree tree("skill-index");
  Connection conn = connect(tree.root() / "s.sqlite", false);
  conn.exec_script(SCHEMA_SCRIPT);
  std::vector<std::string> names;
  // The rowid order of sqlite_master follows creation. The explicit name list keeps out the shadow
  // tables that FTS5 adds for each virtual table.
  for (const auto& row : conn.query("SELECT name FROM sqlite_master WHERE name IN ('meta', 'files', 'files_sha', "
                                    "'generated', 'fts_card', 'fts_body', 'fts_dq', 'fts_file') ORDER BY rowid")) {
    names.push_back(row.text("name"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"meta", "files", "files_sha", "generated", "fts_card", "fts_body",
                                              "fts_dq", "fts_file"}));
  // fts_file keeps diacritics and the underscore, the ranked tables fold diacritics.
  conn.execute("INSERT INTO fts_file(rowid, w, c) VALUES (1, ?, '')", {std::string("caf\u00e9 my_skill")});
  conn.execute("INSERT INTO fts_card(rowid, text) VALUES (1, ?)", {std::string("caf\u00e9")});
  EXPECT_EQ(conn.query("SELECT rowid FROM fts_file WHERE fts_file MATCH ?", {std::string("{w} : \"my_skill\"")}).size(), 1u);
  EXPECT_TRUE(conn.query("SELECT rowid FROM fts_file WHERE fts_file MATCH ?", {std::string("{w} : \"cafe\"")}).empty());
  EXPECT_EQ(conn.query("SELECT rowid FROM fts_card WHERE fts_card MATCH ?", {std::string("\"cafe\"")}).size(), 1u);
}

TEST(SkillIndexStore, PathsAndNoStore) {
  // The path is built from the text alone: /a/proj need not exist.
  EXPECT_EQ(index_path_for("/a/proj"), fs::path("/a/proj/.kavri/skill-index.sqlite"));
  TempTree tree("skill-index");
  EXPECT_FALSE(SkillIndex::open(tree.root()).has_value());
  // Something that exists at the store's path but is not a file counts as no store, not as an
  // error.
  fs::create_directories(index_path_for(tree.root()));  // a directory in the store's place
  EXPECT_FALSE(SkillIndex::open(tree.root()).has_value());
  EXPECT_FALSE(SkillIndex::open(tree.root() / "missing").has_value());
}

TEST(SkillIndexStore, OpensAValidStoreReadOnly) {
  TempTree tree("skill-index");
  const fs::path store = index_path_for(tree.root());
  write_store(store, std::string(SCHEMA_VERSION), tree.root().string());
  {  // legacy rows of an earlier build change nothing
    Connection conn = connect(store, false);
    conn.execute("INSERT INTO generated VALUES ('abc', 's', 'd', 'm', 'p', 1.0)");
    conn.execute("INSERT INTO fts_dq(rowid, text) VALUES (7, 'legacy')");
  }
  // The trailing slash must be normalised away before the root is compared with the meta row,
  // which was written without it.
  std::optional<SkillIndex> index = SkillIndex::open(tree.root().string() + "/");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->root, tree.root());
  EXPECT_EQ(index->connection().query("SELECT value FROM meta WHERE key = 'built_at'").at(0).text("value"), "1.5");
  try {
    index->connection().execute("INSERT INTO meta(key, value) VALUES ('x', 'y')");
    ADD_FAILURE() << "a read-only store accepted a write";
  } catch (const SqliteError& e) {
    // The low byte of an extended SQLite result code is its primary code, so every read-only
    // variant passes.
    EXPECT_EQ(e.code() & 0xff, SQLITE_READONLY) << e.what();
  }
  index->close();
}

TEST(SkillIndexStore, IncompatibleStores) {
  TempTree tree("skill-index");
  const fs::path a = tree.root() / "a" / "proj";
  const fs::path b = tree.root() / "b" / "proj";
  struct Case {
    std::string name;
    std::string schema;  // empty: no schema row
    fs::path built_for;
    fs::path opened_at;
  };
  // The copy is imitated by writing the store under b with a meta row that names a.
  const Case cases[] = {
      {"older schema", "skill-index-8", a, a},
      {"no schema row", "", a, a},
      {"copied to another root", std::string(SCHEMA_VERSION), a, b},
  };
  for (const Case& c : cases) {
    const fs::path store = index_path_for(c.opened_at);
    // Clearing both trees gives write_store() a new file, with no rows left from the previous
    // case.
    fs::remove_all(tree.root() / "a");
    fs::remove_all(tree.root() / "b");
    fs::create_directories(c.built_for);
    write_store(store, c.schema, c.built_for.string());
    // Refusing a store must neither migrate nor delete it, so its bytes are compared after the
    // exception.
    const std::string before = test_support::read_all(store.string());
    try {
      SkillIndex::open(c.opened_at);
      ADD_FAILURE() << c.name << ": opened";
    } catch (const IncompatibleIndexError& e) {
      EXPECT_EQ(std::string(e.what()), store.string() + " was built for another root or schema; rebuild it") << c.name;
      EXPECT_STREQ(e.type_name(), "IncompatibleIndexError");
    }
    EXPECT_EQ(test_support::read_all(store.string()), before) << c.name << ": the store was touched";
  }
}

TEST(SkillIndexStore, RootThroughASymlinkFindsTheResolvedStore) {
  TempTree tree("skill-index");
  const fs::path real = tree.root() / "a" / "proj";
  fs::create_directories(real);
  // The meta row holds the real path. Opening through the link can only succeed if the link is
  // resolved before the roots are compared.
  write_store(index_path_for(real), std::string(SCHEMA_VERSION), real.string());
  fs::create_symlink(real, tree.root() / "link");
  std::optional<SkillIndex> index = SkillIndex::open(tree.root() / "link");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->root, real);
}

TEST(SkillIndexStore, UriSpecialCharactersInTheRootStillNameTheStore) {
  TempTree tree("skill-index");
  // In an SQLite URI, # starts the fragment, ? starts the parameters and %41 decodes to A. Left
  // unescaped, the last name would even ask for mode=rwc, which creates a missing database.
  for (const char* dir : {"we#ird", "que?ry", "per%41cent", "a?mode=rwc#x"}) {
    const fs::path root = tree.root() / dir / "proj";
    fs::create_directories(root);
    write_store(index_path_for(root), std::string(SCHEMA_VERSION), root.string());
    const std::set<std::string> before = tree_entries(tree.root());
    std::optional<SkillIndex> index = SkillIndex::open(root);
    ASSERT_TRUE(index.has_value()) << dir;
    // Reading the root row back proves that this store was opened and not another file with a
    // shortened name.
    EXPECT_EQ(index->connection().query("SELECT value FROM meta WHERE key = 'root'").at(0).text("value"), root.string());
    index->close();
    EXPECT_EQ(tree_entries(tree.root()), before) << dir << ": opening created a file";
  }
  // A missing store below such a directory is not created by a read-only open.
  const fs::path store = tree.root() / "x#y" / "s.sqlite";
  fs::create_directories(store.parent_path());
  // Connecting and querying share one expression, so the test holds whether the missing file is
  // noticed at open or at the first read.
  EXPECT_THROW(connect(store, /*read_only=*/true).query("SELECT 1 FROM meta"), SqliteError);
  EXPECT_FALSE(fs::exists(store));
}

TEST(SkillIndexStore, UnreadableStoresAreClassified) {
  TempTree tree("skill-index");
  const fs::path store = index_path_for(tree.root());
  fs::create_directories(store.parent_path());
  struct Case {
    std::string name;
    std::string bytes;
    int primary_code;
    std::string state;
  };
  std::string noise;
  // The formula gives the same bytes on each run. The first is 13, so the file cannot begin with
  // SQLite's header text.
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919 + 13) % 251);
  // SQLite takes an empty file for an empty database, so the failure there is a missing table, a
  // plain SQLITE_ERROR. Bytes without the SQLite header give SQLITE_NOTADB.
  const Case cases[] = {
      {"zero bytes", "", SQLITE_ERROR, "unavailable"},
      {"random bytes", noise, SQLITE_NOTADB, "corrupt"},
  };
  for (const Case& c : cases) {
    test_support::write_file(store.string(), c.bytes);
    try {
      SkillIndex::open(tree.root());
      ADD_FAILURE() << c.name << ": opened";
    } catch (const SqliteError& e) {
      EXPECT_EQ(e.code() & 0xff, c.primary_code) << c.name << ": " << e.what();
      EXPECT_EQ(store_error_state(e), c.state) << c.name;
    }
    EXPECT_EQ(test_support::read_all(store.string()), c.bytes) << c.name;
  }
}

TEST(SkillIndexStore, ALockedStoreIsBusyNotCorrupt) {
  TempTree tree("skill-index");
  const fs::path store = index_path_for(tree.root());
  write_store(store, std::string(SCHEMA_VERSION), tree.root().string());
  Connection writer = connect(store, false);
  // With a rollback journal, an exclusive transaction shuts out readers as well as writers.
  writer.execute("BEGIN EXCLUSIVE");
  try {
    SkillIndex::open(tree.root());
    ADD_FAILURE() << "read through an exclusive lock";
  } catch (const SqliteError& e) {
    EXPECT_EQ(store_error_state(e), "busy") << e.what();
  }
  // Once the lock is gone the same file opens, which shows that "busy" is a passing state.
  writer.execute("ROLLBACK");
  EXPECT_TRUE(SkillIndex::open(tree.root()).has_value());
}

TEST(SkillIndexStore, ErrorStateOfResultCodes) {
  // Extended codes are classed by their low byte: 517 = 2 * 256 + 5 is a form of SQLITE_BUSY, 262
  // = 256 + 6 of SQLITE_LOCKED and 267 = 256 + 11 of SQLITE_CORRUPT.
  const std::pair<int, std::string_view> cases[] = {
      {0, "unavailable"},  {SQLITE_ERROR, "unavailable"}, {SQLITE_CANTOPEN, "unavailable"},
      {SQLITE_BUSY, "busy"}, {SQLITE_LOCKED, "busy"},       {517, "busy"},
      {262, "busy"},         {SQLITE_CORRUPT, "corrupt"},   {267, "corrupt"},
      {SQLITE_NOTADB, "corrupt"}, {SQLITE_READONLY, "unavailable"}, {SQLITE_IOERR_READ, "unavailable"},
  };
  for (const auto& [code, state] : cases) {
    EXPECT_EQ(store_error_state(code), state) << code;
    // The overload that takes the exception must agree with the one that takes the bare code.
    EXPECT_EQ(store_error_state(SqliteError(code, "x")), state) << code;
  }
}

}  // namespace
}  // namespace kavri::skill_index
