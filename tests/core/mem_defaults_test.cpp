// The memory defaults and the reach test's resolution of relative, home and linked paths.
#include <filesystem>

#include <gtest/gtest.h>

#include "kavri/core/mem_defaults.h"
#include "scoped_env.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
namespace mem = kavri::mem_defaults;

TEST(MemDefaults, SharedValues) {
  EXPECT_EQ(mem::MEMORY_SEARCH_MODES, (std::array<std::string_view, 3>{"fast", "normal", "ultra"}));
  EXPECT_EQ(mem::DEFAULT_MEMORY_SEARCH_MODE, "ultra");
  EXPECT_EQ(mem::DEFAULT_MEMORY_MAX_RESULTS, 10);
  EXPECT_EQ(mem::DEFAULT_RESIDENT_PROFILE_CHARS, 12000);
  EXPECT_EQ(mem::DEFAULT_TENANT, "default");
  EXPECT_EQ(mem::MEM_CONTRACT, "kavri.mem/1");
  EXPECT_EQ(mem::MEMORY_ROOT_PARTS, (std::array<std::string_view, 2>{".kavri", "mem"}));
}

TEST(MemDefaults, ReachOfRelativeHomeAndLinkedPaths) {
  kavri::test_support::TempTree ws("kavri-mem-reach");
  // The store is .kavri/mem under a root. The link notes, made below, leads into it under an
  // unrelated name.
  fs::create_directories(ws.root() / ".kavri" / "mem" / "profiles");
  fs::create_directories(ws.root() / "project" / ".kavri");
  fs::create_directory_symlink(ws.root() / ".kavri" / "mem" / "profiles", ws.root() / "notes");

  // The working directory belongs to the whole process, so the results wait in variables and it is
  // restored before they are checked.
  const fs::path cwd = fs::current_path();
  fs::current_path(ws.root() / ".kavri");
  // From inside .kavri, "mem" resolves to the store itself, while "derived" resolves to a sibling
  // of it.
  const bool relative = mem::reaches_memory_store("mem");
  const bool relative_other = mem::reaches_memory_store("derived");
  fs::current_path(cwd);
  EXPECT_TRUE(relative);
  EXPECT_FALSE(relative_other);

  {
    const kavri::testing::ScopedEnv home("HOME", ws.root().string());
    // Only project/.kavri was created, so the path need not exist to count as reaching a store.
    EXPECT_TRUE(mem::reaches_memory_store("~/project/.kavri/mem"));
    EXPECT_FALSE(mem::reaches_memory_store("~/project"));
  }
  // Only the resolved path counts: a link into the store reaches it, whatever its name.
  EXPECT_TRUE(mem::reaches_memory_store(ws.root() / "notes"));
  // No card.md exists either; resolving its linked parent is enough.
  EXPECT_TRUE(mem::reaches_memory_store(ws.root() / "notes" / "card.md"));
}

}  // namespace
