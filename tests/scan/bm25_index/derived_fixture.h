// Test support for the index universe: a private home and a real derived store at
// tmp_/p whose entries the conversion cache and the sidecar module publish, as
// preparation leaves them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "derived_store_fixture.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/documents/image_augment/sidecar.h"
#include "kavri/rt/digest.h"
#include "test_files.h"

namespace kavri::test_support {

inline constexpr std::string_view VISION_CONTRACT = "c0ffee000001";

class DerivedTreeTest : public TempHomeTest {
 protected:
  explicit DerivedTreeTest(std::string prefix) : TempHomeTest(std::move(prefix)) {}
  void SetUp() override {
    TempHomeTest::SetUp();
    if (HasFatalFailure()) return;
    saved_reader_ = image_augment::sidecar::install_conversion_cache_reader();
    p_ = tmp_ + "/p";
    make_trusted_store(p_);
  }
  void TearDown() override {
    conversion_cache::install_sidecar_reader(saved_reader_);
    TempHomeTest::TearDown();
  }

  // A document under p_ whose converted text preparation published; returns the
  // entry's text member.
  std::string document(const std::string& rel, std::string_view text = "converted words\n") {
    const std::string src = p_ + "/" + rel;
    write_file(src, "%PDF bytes of " + rel);
    const conversion_cache::Entry entry = *conversion_cache::entry_for(src);
    conversion_cache::CacheMeta meta = conversion_cache::CacheMeta::expected(conversion_cache::ConversionFidelity::TEXT_ONLY);
    meta.source_sha256 = rt::digest::sha256_hex(read_all(src));
    EXPECT_TRUE(conversion_cache::write_cache(src, std::string(text), entry, meta));
    EXPECT_TRUE(conversion_cache::has_fresh_text_cache(src)) << src;
    return entry.text();
  }
  // A Markdown file under p_ with a fresh vision sidecar; returns the sidecar path.
  std::string described(const std::string& rel, std::string_view description = "a red bicycle") {
    return kavri::test_support::write_described_markdown(p_ + "/" + rel, VISION_CONTRACT, description);
  }
  // An edit after preparation: the derived text no longer describes the source.
  static void edit(const std::string& path) { write_file(path, read_all(path) + "edited\n"); }

  std::string p_;

 private:
  conversion_cache::SidecarReader saved_reader_;
};

}  // namespace kavri::test_support
