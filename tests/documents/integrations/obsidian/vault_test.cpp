/*
 * Checks how vaults are read from a JSON registry and how a file path is traced back to a vault
 * name. The fixture builds real directories and a symlink in a temporary folder, and each test
 * hands its own registry file to the functions under test.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kavri/documents/integrations/obsidian/vault.h"

namespace kavri::integrations::obsidian {
namespace {

namespace fs = std::filesystem;

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("kavri-vaults-" + std::to_string(::getpid()));
    // Clears what an aborted run with the same process id may have left behind.
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // Each call overwrites the same file, so a path returned earlier then reads the new text.
  std::string registry(const std::string& text) {
    const fs::path path = base_ / "obsidian.json";
    std::ofstream(path) << text;
    return path.string();
  }
  std::string dir(const std::string& name) {
    fs::create_directories(base_ / name);
    return (base_ / name).string();
  }

  fs::path base_;
};

TEST_F(VaultTest, ExistingVaultsInNameOrder) {
  const std::string zettel = dir("Zettel"), archive = dir("archive");
  const std::string config = registry(R"({"vaults": {"1": {"path": ")" + archive + R"("}, "2": {"path": ")" +
                                      base_.string() + R"(/gone"}, "3": {"path": ")" + zettel +
                                      R"(/"}, "4": {"path": null}, "5": {}}})");
  // "Zettel" comes first because upper case sorts before lower case, and its trailing slash is
  // gone. The missing directory, the null path and the entry without a path are dropped.
  EXPECT_EQ(find_obsidian_vaults(config), (std::vector<Vault>{{"Zettel", zettel}, {"archive", archive}}));
  EXPECT_TRUE(find_obsidian_vaults(registry("{}")).empty());
  EXPECT_TRUE(find_obsidian_vaults(registry("not json")).empty());
  EXPECT_TRUE(find_obsidian_vaults((base_ / "missing.json").string()).empty());
}

TEST_F(VaultTest, NameLookupComparesWholeResolvedComponents) {
  const std::string alpha = dir("w/alpha"), zeta = dir("w/alpha/zeta"), notes = dir("x/notes");
  dir("x/notes2");
  fs::create_directory_symlink(notes, base_ / "link");
  const std::string config = registry(R"({"vaults": {"a": {"path": ")" + zeta + R"("}, "b": {"path": ")" + alpha +
                                      R"("}, "c": {"path": ")" + (base_ / "link").string() + R"("}}})");
  // The file lies in both vaults; alpha wins although zeta is deeper and listed first.
  EXPECT_EQ(vault_name_from_path(zeta + "/x.md", config), "alpha");
  // The paths match once the symlink is resolved, but the name comes from the registered path.
  EXPECT_EQ(vault_name_from_path(notes, config), "link");
  EXPECT_EQ(vault_name_from_path(notes + "/sub/../a.md", config), "link");
  // "notes2" begins with "notes" as text, yet is a different component.
  EXPECT_EQ(vault_name_from_path(base_.string() + "/x/notes2/a.md", config), std::nullopt);
  EXPECT_EQ(vault_name_from_path(alpha, (base_ / "none.json").string()), std::nullopt);
}

}  // namespace
}  // namespace kavri::integrations::obsidian
