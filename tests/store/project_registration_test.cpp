// Registration and removal of projects over a real registry and real stores:
// the store is declared before the row, removal deletes the row first and then waits
// (within its bound) for the covering store's lane locks.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "derived_store_fixture.h"
#include "kavri/store/derived_store/derived_store.h"
#include "kavri/store/locks.h"
#include "kavri/store/web_db.h"
#include "test_files.h"

namespace kavri::web_db {
namespace {

namespace fs = std::filesystem;
namespace ts = test_support;

class ProjectRegistrationTest : public ts::TempHomeTest {
 protected:
  ProjectRegistrationTest() : TempHomeTest("kavri-registration") {}
  void SetUp() override {
    TempHomeTest::SetUp();
    dir_ = tmp_ + "/proj";
    fs::create_directories(dir_);
  }
  std::string dir_;
};

TEST_F(ProjectRegistrationTest, RegistersOnceWithItsOwnStoreAndRefusesAnUnusableOne) {
  const Registration first = register_project(dir_);
  EXPECT_EQ(first.name, "proj");
  EXPECT_EQ(first.path, dir_);
  const std::optional<derived_store::StoreProbe> probe = derived_store::new_store_resolver()->deepest(dir_);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->root, dir_);
  EXPECT_TRUE(probe->store());

  fs::create_directory_symlink(dir_, tmp_ + "/alias");
  const std::optional<Project> row = get_project_by_path(dir_);
  ASSERT_TRUE(row);
  const Registration again = register_project(tmp_ + "/alias/");
  EXPECT_EQ(again.path, dir_);
  EXPECT_EQ(list_projects(), std::vector<Project>{*row});  // the row is unchanged

  // A store this machine did not create is never trusted by a registration.
  const std::string cloned = tmp_ + "/cloned";
  ts::plant_store(cloned);
  const std::string marker = ts::read_all(cloned + "/.kavri/store.json");
  try {
    register_project(cloned);
    FAIL() << "registered over an untrusted store";
  } catch (const rt::RuntimeError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Cannot register " + cloned + ": its exact derived store is store_untrusted"))
        << e.what();
  }
  EXPECT_FALSE(get_project_by_path(cloned));
  EXPECT_EQ(ts::read_all(cloned + "/.kavri/store.json"), marker);

  EXPECT_THROW(register_project(tmp_ + "/missing"), rt::FileNotFoundError);
  ts::write_file(tmp_ + "/file.txt", "x");
  try {
    register_project(tmp_ + "/file.txt");
    FAIL();
  } catch (const rt::NotADirectoryError& e) {
    EXPECT_EQ(std::string(e.what()), "Not a directory: " + tmp_ + "/file.txt");
  }
}

TEST_F(ProjectRegistrationTest, RemovalWaitsForTheLaneLocksWithinItsBound) {
  EXPECT_FALSE(unregister_project(dir_));  // never registered: nothing waited for
  register_project(dir_);
  for (const std::string_view name : {locks::PREPARE_LOCK_NAME, locks::AUGMENT_LOCK_NAME}) {
    locks::RootLock held(dir_, std::string(name));  // a preparation of another process
    ASSERT_TRUE(held.acquire());
    const auto start = std::chrono::steady_clock::now();
    try {
      unregister_project(dir_, 0.3);
      FAIL() << "removal returned while " << name << " was held";
    } catch (const rt::RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), "Unregistered " + dir_ + ", but a prepare still holds its " + std::string(name) +
                                           " after 0.3s; it stops at its next registration check");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_FALSE(get_project_by_path(dir_));  // the row is gone all the same
    held.release();
    register_project(dir_);
  }
  EXPECT_TRUE(unregister_project(dir_, 0.3));
  EXPECT_FALSE(unregister_project(dir_, 0.3));
}

TEST_F(ProjectRegistrationTest, RemovalDoesNotWaitWhereNoPreparationOfThisRootCanRun) {
  // A nested project without a store of its own, covered by another registered
  // project's store: the outer project's runs are not waited for.
  register_project(dir_);
  fs::create_directories(dir_ + "/inner");
  add_project(dir_ + "/inner");
  locks::RootLock held(dir_, std::string(locks::PREPARE_LOCK_NAME));
  ASSERT_TRUE(held.acquire());
  EXPECT_TRUE(unregister_project(dir_ + "/inner", 5));

  // A registered directory that is gone.
  const std::string gone = tmp_ + "/gone";
  fs::create_directories(gone);
  register_project(gone);
  fs::remove_all(gone);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(unregister_project(gone, 5));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace kavri::web_db
