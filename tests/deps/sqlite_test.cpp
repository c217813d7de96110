// The vendored SQLite is the one linked (not the older system library), and its
// FTS5 has what the index relies on: trigram tokenizer, contentless tables whose
// rows can be deleted, and the fts5vocab virtual table.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// 3043000 stands for 3.43.0, the release that brought the contentless_delete option used below.
// This checks the header alone; the linked library is compared with it at run time.
static_assert(SQLITE_VERSION_NUMBER >= 3043000, "the vendored sqlite3.h must come before the system's");

namespace {

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the X characters, so it needs a writable buffer and the
    // name is read back from it.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavri-sqlite-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Db {
  sqlite3* db = nullptr;
  explicit Db(const std::string& file) {
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  ~Db() { sqlite3_close(db); }

  // ASSERT_EQ needs a function that returns void. A failure here leaves exec alone, and the
  // calling test carries on.
  void exec(const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // The text is copied before SQLite's buffer is freed.
    const std::string msg = err ? err : "";
    sqlite3_free(err);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << msg;
  }

  // Returns the first column of each row as text, so rowid 10 comes back as "10" and NULL as an
  // empty string.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      // This pointer is valid until the next step, so the text is copied at once.
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(st);
    return out;
  }
};

}  // namespace

TEST(DepsSqlite, VendoredLibraryIsLinked) {
  EXPECT_EQ(sqlite3_libversion_number(), SQLITE_VERSION_NUMBER);
  EXPECT_STREQ(sqlite3_libversion(), SQLITE_VERSION);
  // 1 means the serialized threading mode.
  EXPECT_EQ(sqlite3_threadsafe(), 1);
}

TEST(DepsSqlite, Fts5TrigramContentlessDeleteAndVocab) {
  // Declared before the connections and so destroyed after them: the files are removed once both
  // are closed.
  TempDir dir;
  const std::string file = (dir.path() / "index.sqlite3").string();
  {
    Db db(file);
    db.exec("CREATE VIRTUAL TABLE chunks USING fts5(body, content='', contentless_delete=1, tokenize='trigram')");
    db.exec("INSERT INTO chunks(rowid, body) VALUES (10, 'def parse_config(path): return load(path)'),"
            " (20, 'class ConfigLoader: pass'), (30, 'unrelated words here')");
    // Trigram matching finds substrings inside identifiers, case-insensitively.
    EXPECT_EQ(db.column("SELECT rowid FROM chunks WHERE chunks MATCH 'config' ORDER BY rowid"),
              (std::vector<std::string>{"10", "20"}));

    // A contentless table stores the index but not the text, so without contentless_delete this
    // statement would be refused.
    db.exec("DELETE FROM chunks WHERE rowid = 10");
    EXPECT_EQ(db.column("SELECT rowid FROM chunks WHERE chunks MATCH 'config'"), (std::vector<std::string>{"20"}));

    db.exec("CREATE VIRTUAL TABLE chunks_vocab USING fts5vocab(chunks, 'row')");
    const auto terms = db.column("SELECT term FROM chunks_vocab WHERE term = 'loa'");
    EXPECT_EQ(terms, (std::vector<std::string>{"loa"}));  // from ConfigLoader, still present
  }
  // The rows are in the file, not only in the connection.
  Db again(file);
  EXPECT_EQ(again.column("SELECT rowid FROM chunks WHERE chunks MATCH 'unrelated'"), (std::vector<std::string>{"30"}));
}
