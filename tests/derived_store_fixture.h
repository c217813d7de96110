// Test support: a private home for tests that create derived stores, and stores
// laid out as this machine creates (and, when registered, trusts) them.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

#include "config/process_env_guard.h"
#include "kavri/config/settings.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/documents/image_augment/sidecar.h"
#include "kavri/store/derived_store/derived_store.h"
#include "kavri/rt/digest.h"
#include "test_files.h"

namespace kavri::test_support {

// root/.kavri/derived, owner-only as a store keeps it; no marker.
inline void make_derived_dir(const std::string& root) {
  std::filesystem::create_directories(root + "/.kavri/derived");
  ::chmod((root + "/.kavri").c_str(), 0700);
  ::chmod((root + "/.kavri/derived").c_str(), 0700);
}

// A sound store at root whose marker names `id` (a fresh one by default), not
// registered on this machine (as a clone brings it). Returns the id.
inline std::string plant_store(const std::string& root, std::string id = rt::digest::token_hex(16)) {
  make_derived_dir(root);
  write_file(root + "/.kavri/store.json", derived_store::detail::marker_text(id));
  return id;
}

// A store this machine created and trusts. Returns its id.
inline std::string make_trusted_store(const std::string& root, std::string id = rt::digest::token_hex(16)) {
  id = plant_store(root, std::move(id));
  derived_store::register_store(id, root);
  return id;
}

// A fixture over a canonical temporary directory `tmp_` that holds the test's own
// HOME (tmp_/home) and user config directory (tmp_/home/.kavrirc), so that store
// registries and settings never reach the machine's. The environment is put back
// and the tree removed when the test ends; derived fixtures call SetUp first and
// TearDown last.
class TempHomeTest : public ::testing::Test {
 protected:
  explicit TempHomeTest(std::string prefix = "kavri-test") : prefix_(std::move(prefix)) {}

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix_ + "-XXXXXX")).string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = std::filesystem::canonical(tmpl).string();
    std::filesystem::create_directories(tmp_ + "/home");
    ::setenv("HOME", (tmp_ + "/home").c_str(), 1);
    saved_config_dir_ = config::Settings::USER_CONFIG_DIR();
    config::detail::set_user_config_dir_for_testing(tmp_ + "/home/.kavrirc");
  }
  void TearDown() override {
    config::detail::set_user_config_dir_for_testing(saved_config_dir_);
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }

  // Declared first: restored last, after every member of a derived fixture.
  config::test_support::ProcessEnvGuard env_;
  std::string tmp_;

 private:
  std::string prefix_;
  std::filesystem::path saved_config_dir_;
};

// Writes a Markdown file `md` with one image and a vision sidecar describing it under
// `contract`, fresh for the file as it stands; returns the sidecar member's path.
inline std::string write_described_markdown(const std::string& md, std::string_view contract,
                                            std::string_view description) {
  namespace cc = conversion_cache;
  namespace sc = image_augment::sidecar;
  write_file(md, "# Note\n![](a.png)\n");
  const cc::Entry entry = *cc::entry_for(md);
  const cc::SourceFingerprint fp = *cc::SourceFingerprint::capture(md);
  sc::VisionSidecar sidecar;
  sidecar.md_name = std::filesystem::path(md).filename().string();
  sidecar.source_size = fp.size;
  sidecar.source_mtime_ns = fp.mtime_ns;
  sidecar.source_ctime_ns = fp.ctime_ns;
  sidecar.source_device = fp.device;
  sidecar.source_inode = fp.inode;
  sidecar.source_sha256 = rt::digest::sha256_hex(read_all(md));
  sidecar.augmentation_contract = std::string(contract);
  sc::SidecarBlock block;
  block.line = 2;
  block.image = "a.png";
  block.description = std::string(description);
  sidecar.blocks.push_back(block);
  entry.ensure_dir();
  EXPECT_TRUE(sc::write_sidecar_atomic(entry.vision(), sidecar));
  EXPECT_TRUE(cc::has_fresh_vision_sidecar(md, std::string(contract))) << md;
  return entry.vision();
}

}  // namespace kavri::test_support
