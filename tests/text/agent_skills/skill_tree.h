// A private tree of skill roots for the catalog tests: a project with its
// .kavri/skills directory, a user configuration directory and a packaged bundle
// location, all real directories under one temporary folder that goes with the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "kavri/config/settings.h"
#include "kavri/config/skill/skill.h"
#include "kavri/text/agent_skills/agent_skills.h"

namespace kavri::agent_skills::test_support {

namespace fs = std::filesystem;

// The packaged directory name of the planning bundle.
inline const std::string PLANNING_BUNDLE = "skill-planning-with-files";

inline std::string manifest(const std::string& name, const std::string& description,
                            const std::string& extra = "") {
  return "---\nname: " + name + "\ndescription: " + description + "\n" + extra + "---\n# " + name + "\n\nBody.\n";
}

class SkillTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::canonical(fs::temp_directory_path()) /
            ("kavri-agent-skills-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(root_ / "project");
    fs::create_directories(root_ / "home");
    saved_config_dir_ = config::Settings::USER_CONFIG_DIR();
    config::detail::set_user_config_dir_for_testing(root_ / "home" / ".kavrirc");
    // The packaged data directory is private to the test: no bundle unless a test
    // places one there.
    skill::set_bundle_locations_for_testing(skill::BundleLocations{{root_ / "data"}, std::nullopt});
  }
  void TearDown() override {
    skill::set_bundle_locations_for_testing(std::nullopt);
    config::detail::set_user_config_dir_for_testing(saved_config_dir_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path project_skills() const { return root_ / "project" / ".kavri" / "skills"; }
  fs::path user_skills() const { return root_ / "home" / ".kavrirc" / "skills"; }
  // Where the planning bundle goes: add_skill(bundles(), PLANNING_BUNDLE, ...).
  fs::path bundles() const { return root_ / "data"; }
  std::vector<std::string> projects() const { return {(root_ / "project").string()}; }

  // Writes bytes at dir/rel, creating the directories on the way; returns the path.
  static fs::path write(const fs::path& dir, const std::string& rel, const std::string& bytes) {
    const fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static fs::path add_skill(const fs::path& skills_dir, const std::string& dir_name, const std::string& text) {
    return write(skills_dir, dir_name + "/SKILL.md", text);
  }

  fs::path root_;
  fs::path saved_config_dir_;
};

}  // namespace kavri::agent_skills::test_support
