// A private pair of bundle locations (packaged data directory and checkout root)
// in a temporary tree, put in place for one test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kavri/config/skill/skill.h"
#include "test_files.h"

namespace kavri::skill::testing {

class BundleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    set_bundle_locations_for_testing(BundleLocations{{tree.path("pkg/data")}, tree.path("checkout")});
  }
  void TearDown() override { set_bundle_locations_for_testing(std::nullopt); }

  // Writes a file of a packaged bundle (data/<name>/<rel>) or a checkout bundle
  // (skills/<name>/<rel>) and returns its path.
  std::string packaged(const std::string& name, const std::string& rel, std::string_view bytes) const {
    return tree.write("pkg/data/" + name + "/" + rel, bytes);
  }
  std::string checkout(const std::string& name, const std::string& rel, std::string_view bytes) const {
    return tree.write("checkout/skills/" + name + "/" + rel, bytes);
  }

  test_support::TempTree tree{"kavri-skill"};
};

}  // namespace kavri::skill::testing
