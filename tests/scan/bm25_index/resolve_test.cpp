/*
 * Checks how a request's environment becomes an index configuration, and how that configuration
 * leads to a store path, an indexed root and an opened backend. Settings are read from a scoped
 * environment, so each case sees just its own values. Discovery either walks up from the targets
 * to a store at the default location or, with an explicit path and the backend on, takes the root
 * recorded inside that store. Opening is stricter than discovery: a damaged file can be
 * discovered, but it cannot be opened, and it is replaced only by a build at the default location.
 */
#include "kavri/scan/bm25_index/resolve.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "kavri/core/request_env.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/log.h"
#include "lease_fixture.h"

namespace kavri::bm25_index::resolve {
namespace {

namespace fs = std::filesystem;
using request_env::EnvMap;
using request_env::use_request_env;
using test_support::write_file;

// Keeps only the messages at warning level, so that other log output cannot upset the counts in
// the tests.
std::vector<std::string> warnings(const rt::log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records())
    if (r.level == rt::log::Level::WARNING) out.push_back(r.message);
  return out;
}

TEST(ResolveConfig, BackendValues) {
  struct Case {
    std::optional<std::string> value;
    std::string backend;
    std::optional<std::string> warning;
  };
  // Values are trimmed and compared without regard to case, so " SQLite\t" selects sqlite. An
  // empty value is as quiet as an unset one, yet three spaces, which trim to the same empty text,
  // draw a warning.
  const Case cases[] = {
      {std::nullopt, "none", std::nullopt},
      {"", "none", std::nullopt},
      {" SQLite\t", "sqlite", std::nullopt},
      {"NONE", "none", std::nullopt},
      {"   ", "none", "bm25: unknown backend ''; disabling"},
      {"es", "none", "bm25: unknown backend 'es'; disabling"},
  };
  for (const auto& c : cases) {
    EnvMap env{{"KAVRI_BM25_INDEX_PATH", "  /x/store.db "}};
    if (c.value) env["KAVRI_BM25_INDEX_BACKEND"] = *c.value;
    // Both the environment and the sink must be in place before load_config runs, and both end
    // with the iteration, so no case sees the settings or warnings of another.
    use_request_env scope(env);
    rt::log::CaptureSink sink;
    IndexConfig config = load_config();
    EXPECT_EQ(config.backend, c.backend) << c.value.value_or("<unset>");
    EXPECT_EQ(config.enabled(), c.backend == "sqlite");
    // The path is trimmed and kept even when the backend is off or unknown.
    EXPECT_EQ(config.db_path, "/x/store.db");
    auto w = warnings(sink);
    if (c.warning) {
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(w[0], *c.warning);
    } else {
      EXPECT_TRUE(w.empty());
    }
  }
}

TEST(ResolveConfig, DbPathFor) {
  EXPECT_EQ(db_path_for("/r", IndexConfig{"sqlite", ""}), fs::path("/r/.kavri/bm25.db"));
  // An explicit path wins over the default whatever the backend, and a relative one is not joined
  // to the root. Only the leading ~ is replaced, by the home directory.
  EXPECT_EQ(db_path_for("/r", IndexConfig{"none", "rel/x.db"}), fs::path("rel/x.db"));
  EXPECT_EQ(db_path_for("/r", IndexConfig{"sqlite", "~/x.db"}), fs::path(rt::fsio::home_directory() + "/x.db"));
}

// Trees are built under dir_, and p turns a path relative to it into the absolute form that
// discover_root is given.
class DiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_support::make_temp_dir("kavri-resolve"); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string p(const std::string& rel) const { return (dir_ / rel).string(); }
  fs::path dir_;
};

TEST_F(DiscoverTest, WalksUpToTheDeepestStore) {
  write_file(p("r/.kavri/bm25.db"), "anything");  // only existence counts
  write_file(p("r/a/b.txt"), "x");
  fs::create_directories(p("r/a/c"));
  const IndexConfig config{"sqlite", ""};
  // One target is a file and the other a directory without a store; both lead up to r.
  EXPECT_EQ(discover_root({p("r/a/b.txt"), p("r/a/c")}, config), fs::path(p("r")));
  // A missing target stands for its parent directory.
  EXPECT_EQ(discover_root({p("r/a/missing/x.txt")}, config), fs::path(p("r")));
  EXPECT_EQ(discover_root({}, config), std::nullopt);
  // A deeper store wins.
  fs::create_directories(p("r/a/.kavri/bm25.db"));
  // The deeper bm25.db is a directory, which is enough because the walk only asks whether the name
  // exists.
  EXPECT_EQ(discover_root({p("r/a/c")}, config), fs::path(p("r/a")));
  // The result must cover every target. r/a holds the deeper store but does not contain r, so the
  // shared root is r.
  EXPECT_EQ(discover_root({p("r/a/c"), p("r")}, config), fs::path(p("r")));
  // Nothing above an unindexed tree (the temp dir's ancestors hold no store).
  fs::create_directories(p("other"));
  EXPECT_EQ(discover_root({p("other")}, config), std::nullopt);
}

TEST_F(DiscoverTest, ExplicitStoreNamesItsOwnRoot) {
  const fs::path root = dir_ / "r";
  test_support::build_store(root, {{"sub/a.txt", "hello"}});
  fs::create_directories(p("outside"));
  const std::string store = (root / ".kavri" / "bm25.db").string();
  const IndexConfig config{"sqlite", store};
  EXPECT_EQ(discover_root({p("r/sub")}, config), root);
  // The root comes from the store itself, and a target that does not lie beneath it gets no
  // answer.
  EXPECT_EQ(discover_root({p("outside")}, config), std::nullopt);
  EXPECT_EQ(discover_root({}, config), std::nullopt);
  // With the backend off the explicit path is ignored and the walk decides.
  EXPECT_EQ(discover_root({p("outside")}, IndexConfig{"none", store}), std::nullopt);
  // The walk finds the same store at its default location in r, so the root is the same as with
  // the backend on.
  EXPECT_EQ(discover_root({p("r/sub")}, IndexConfig{"none", store}), root);
}

TEST_F(DiscoverTest, StoredRootOfOddFiles) {
  {
    rt::log::CaptureSink sink;
    EXPECT_EQ(detail::stored_root(p("nothing.db")), std::nullopt);
    write_file(p("junk.db"), std::string(4096, 'j'));
    EXPECT_EQ(detail::stored_root(p("junk.db")), std::nullopt);
    auto w = warnings(sink);
    // The sink was open for both calls, so a single warning means the missing file was passed over
    // quietly and only the junk file was reported.
    ASSERT_EQ(w.size(), 1u);
    // Only the start is compared, because the rest is the reason for the failure and its wording
    // is not fixed here.
    EXPECT_EQ(w[0].rfind("bm25: cannot read root from " + p("junk.db") + ": ", 0), 0u) << w[0];
  }
  {
    // A database whose meta has no root row: absent, quietly.
    auto conn = sqlite_backend::Connection::open(p("noroot.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    conn.exec_script("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);");
    conn.close();
    rt::log::CaptureSink sink;
    EXPECT_EQ(detail::stored_root(p("noroot.db")), std::nullopt);
    EXPECT_TRUE(warnings(sink).empty());
  }
  // A name with URI metacharacters still opens the right file.
  const fs::path root = dir_ / "q";
  test_support::build_store(root, {{"a.txt", "hello"}});
  // In a URI an unescaped ? would start the query and # the fragment, cutting the name short. The
  // copy also lies outside q, so the expected root can only come from the stored value, not from
  // the file's location.
  fs::copy_file(root / ".kavri" / "bm25.db", p("we?ird#name.db"));
  EXPECT_EQ(detail::stored_root(p("we?ird#name.db")), root);
}

TEST_F(DiscoverTest, OpenBackend) {
  const fs::path root = dir_ / "r";
  try {
    open_backend(root, IndexConfig{"none", ""});
    FAIL() << "no exception";
  } catch (const types::IndexUnavailable& e) {
    EXPECT_EQ(e.reason(), "bm25 backend 'none' is not available");
  }
  EXPECT_THROW(open_backend(root, IndexConfig{"sqlite", ""}), types::IndexUnavailable);  // no store yet
  test_support::build_store(root, {{"a.txt", "hello"}});
  auto store = open_backend(root, IndexConfig{"sqlite", ""});
  EXPECT_EQ(store.root(), root.string());
  store.close();
}

TEST_F(DiscoverTest, OnlyTheDefaultLocationIsManaged) {
  const fs::path root = dir_ / "r";
  const fs::path db = root / ".kavri" / "bm25.db";
  const std::string junk(4096, 'j');
  write_file(db.string(), junk);
  // A damaged store still names its root; opening it is where it fails.
  EXPECT_EQ(discover_root({root.string()}, IndexConfig{"sqlite", ""}), root);
  EXPECT_THROW(open_backend(root, IndexConfig{"sqlite", ""}), types::IndexUnavailable);
  // Named explicitly, even at the default location, the file is the user's and a
  // build never replaces it.
  EXPECT_THROW(open_backend(root, IndexConfig{"sqlite", db.string()}, /*create=*/true), types::IndexUnavailable);
  // Failing is not enough: the bytes must be the same as before, even though creation was allowed.
  EXPECT_EQ(test_support::read_all(db.string()), junk);
  // At the managed location a build lays down a fresh store.
  auto store = open_backend(root, IndexConfig{"sqlite", ""}, /*create=*/true);
  EXPECT_EQ(store.root(), root.string());
  store.close();
  // The root is the same either way, so the changed bytes are what prove that the junk was
  // replaced.
  EXPECT_NE(test_support::read_all(db.string()), junk);
}

}  // namespace
}  // namespace kavri::bm25_index::resolve
