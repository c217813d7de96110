// Where managed local models live, and how a configured model name maps to them.
#include "kavri/config/local_model_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "kavri/rt/errors.h"
#include "scoped_env.h"

namespace kavri::local_model_store {
namespace {

namespace fs = std::filesystem;

// Moves HOME and the working directory into a fresh temporary tree, since both affect how model
// names resolve.
class LocalModelStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavri_models_test.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real path only after this call
    // succeeds.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    home_env_.emplace("HOME", home_.string());
    cwd_ = fs::current_path();
    fs::create_directories(home_ / "work");
    fs::current_path(home_ / "work");
  }
  void TearDown() override {
    // The working directory lies inside the tree being deleted, so it is restored first.
    fs::current_path(cwd_);
    fs::remove_all(home_);
  }
  fs::path models() const { return home_ / ".omlx" / "models"; }
  fs::path home_;
  fs::path cwd_;
  std::optional<kavri::testing::ScopedEnv> home_env_;
};

TEST_F(LocalModelStoreTest, RepositoryIdsMapInsideTheModelsDirectory) {
  EXPECT_EQ(local_models_dir(), models());
  for (const char* id : {"mlx-community/Qwen3-8bit", "/mlx-community//Qwen3-8bit/", "  mlx-community/Qwen3-8bit "}) {
    EXPECT_EQ(managed_model_dir(id), models() / "mlx-community" / "Qwen3-8bit") << id;
  }
  EXPECT_EQ(managed_model_dir("solo"), models() / "solo");
  // A ".." segment is discarded, not followed: the result is a/b, where normal path rules would
  // give b. An id made up only of such segments, slashes or spaces has nothing left and counts as
  // empty.
  EXPECT_EQ(managed_model_dir("a/../b"), models() / "a" / "b");
  for (const char* empty : {"", "   ", "/", "..", "../..", "./"}) {
    try {
      managed_model_dir(empty);
      ADD_FAILURE() << "no error for '" << empty << "'";
    } catch (const rt::ValueError& e) {
      EXPECT_STREQ(e.what(), "model must not be empty");
    }
  }
  EXPECT_FALSE(fs::exists(models()));  // nothing is created
}

TEST_F(LocalModelStoreTest, LocalPathsAndManagedDirectoriesResolve) {
  for (const char* local : {"/opt/models/m", "./m", "../m", "~/m"}) {
    EXPECT_TRUE(is_local_model_path(local)) << local;
  }
  EXPECT_FALSE(is_local_model_path(""));
  EXPECT_FALSE(is_local_model_path("owner/name"));
  // The working directory is home_/work, so this turns "owner/name" from a repository id into an
  // existing relative path, which is then returned as written.
  fs::create_directories(home_ / "work" / "owner" / "name");
  EXPECT_TRUE(is_local_model_path("owner/name"));  // exists under the working directory
  EXPECT_EQ(resolve_local_model_path_if_present("owner/name"), "owner/name");

  EXPECT_EQ(resolve_local_model_path_if_present("~/not-there"), (home_ / "not-there").string());
  // Until its managed directory exists, a repository id comes back unchanged; creating the
  // directory below switches the answer to the full path.
  EXPECT_EQ(resolve_local_model_path_if_present("mlx-community/M-8bit"), "mlx-community/M-8bit");
  fs::create_directories(models() / "mlx-community" / "M-8bit");
  EXPECT_EQ(resolve_local_model_path_if_present("mlx-community/M-8bit"),
            (models() / "mlx-community" / "M-8bit").string());
  EXPECT_THROW(resolve_local_model_path_if_present("   "), rt::ValueError);
}

}  // namespace
}  // namespace kavri::local_model_store
