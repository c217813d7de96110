/*
 * Checks how project paths are normalized and how the registry finds the deepest registered root
 * that contains a path, over a real SQLite file in a temporary home. The fixture redirects HOME
 * and the user configuration directory before a test touches the registry. Rows are inserted by
 * plain SQL, so a test can store a path that is not in normalized form.
 */
#include "kavri/store/web_db.h"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "config/process_env_guard.h"
#include "kavri/config/settings.h"

namespace kavri::web_db {
namespace {

namespace fs = std::filesystem;

class ProjectRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavri-pr-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Normalizing resolves links, so the expected paths must start from a resolved root; a
    // temporary directory reached through a link would otherwise never match.
    root_ = fs::canonical(tmpl).string();
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    saved_ = config::Settings::USER_CONFIG_DIR();
    config::detail::set_user_config_dir_for_testing(root_ + "/home/.kavrirc");
  }
  void TearDown() override {
    config::detail::set_user_config_dir_for_testing(saved_);
    fs::remove_all(root_);
  }
  // Rows as an earlier release or registration stored them.
  void insert(const std::string& name, const std::string& path, double created) const {
    (void)list_projects();
    // Opening would create a missing file but no table, so the insert relies on the listing above
    // having set up the schema.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(web_db_path().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO project (name, path, created_at) VALUES (?, ?, ?)", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(stmt, 3, created);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }

  config::test_support::ProcessEnvGuard env_;
  std::string root_;
  fs::path saved_;
};

TEST_F(ProjectRegistryTest, NormalizesThroughLinksTildeAndDots) {
  fs::create_directories(root_ + "/real/sub");
  fs::create_directory_symlink(root_ + "/real", root_ + "/link");
  // A link to itself cannot be resolved; the path through it is expected back unchanged.
  fs::create_directory_symlink("loop", root_ + "/loop");
  // A missing tail is kept behind the part that resolves: link/missing/x becomes real/missing/x.
  const std::vector<std::pair<std::string, std::string>> cases{
      {root_ + "/link/sub/", root_ + "/real/sub"},
      {root_ + "/link/../real//sub/.", root_ + "/real/sub"},
      {root_ + "/link/missing/x", root_ + "/real/missing/x"},
      {"~/p", root_ + "/home/p"},
      {root_ + "/loop/x", root_ + "/loop/x"},
      {"/", "/"},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(normalize_project_path(given), want) << given;
}

TEST_F(ProjectRegistryTest, DeepestContainingRootByWholeComponents) {
  EXPECT_TRUE(list_projects().empty());
  EXPECT_EQ(registered_root_containing("/a/b/c"), std::nullopt);
  insert("a", "/a", 1);
  // "/a/bc" shares its first four characters with "/a/b/c" but is no parent of it, so the answer
  // stays "/a".
  insert("bc", "/a/bc", 2);
  EXPECT_EQ(registered_root_containing("/a/b/c"), "/a");
  insert("b", "/a/b/", 3);  // normalized again when compared
  EXPECT_EQ(registered_root_containing("/a/b/c"), "/a/b");
  EXPECT_EQ(registered_root_containing("/a/b"), "/a/b");
  EXPECT_EQ(registered_root_containing("/x"), std::nullopt);
}

TEST_F(ProjectRegistryTest, UnreadableRegistryRaises) {
  fs::create_directories(root_ + "/home/.kavrirc");
  // A directory in place of the database file makes opening fail. That must surface as an error
  // and not pass for an empty registry.
  fs::create_directory(web_db_path());
  EXPECT_THROW(registered_root_containing("/a"), RegistryError);
}

}  // namespace
}  // namespace kavri::web_db
