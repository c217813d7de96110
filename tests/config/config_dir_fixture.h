// Test support: a temporary tree whose user configuration directory is
// <dir>/home/.kavrirc, with the process environment and the layer injections put
// back after each test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kavri/config/layers.h"
#include "config/process_env_guard.h"

namespace kavri::config::test_support {

class ConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavri_config_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    user_dir_ = dir_ / "home" / ".kavrirc";
    detail::set_user_config_dir_for_testing(user_dir_);
    detail::reset_injections_for_testing();
  }
  void TearDown() override {
    detail::reset_injections_for_testing();
    std::filesystem::remove_all(dir_);
  }

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  ProcessEnvGuard env_guard_;
  std::filesystem::path dir_;
  std::filesystem::path user_dir_;
};

}  // namespace kavri::config::test_support
