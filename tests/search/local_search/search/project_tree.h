// A small real project for the local source's tests: code in three languages,
// Markdown notes, a PDF whose converted text preparation published into a trusted
// derived store, a ledger with thousands of hits, and a directory that ripgrep's
// ignore rules hide. Every scan over it is a real rg run.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "derived_store_fixture.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/documents/image_augment/sidecar.h"
#include "kavri/search/local_search/search/search.h"
#include "kavri/rt/digest.h"
#include "test_files.h"

namespace kavri::local_search::search::test_support {

// Each generated line contains "budget", so a search for that word gets 3000 hits from
// notes/ledger.txt alone, against a handful from the rest of the tree.
inline constexpr int BIG_LOG_LINES = 3000;

// SetUp builds the whole tree under root_ before each test, and TearDown puts back the conversion
// cache reader that was installed before it.
class ProjectTreeTest : public kavri::test_support::TempHomeTest {
 protected:
  ProjectTreeTest() : TempHomeTest("kavri-local-source") {}

  void SetUp() override {
    TempHomeTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the tree would be built on a failed temp home.
    if (HasFatalFailure()) return;
    // Installing a reader hands back the previous one, which must be kept so that this fixture's
    // reader does not outlast the test.
    saved_reader_ = image_augment::sidecar::install_conversion_cache_reader();
    root_ = tmp_ + "/proj";
    kavri::test_support::make_trusted_store(root_);
    write("src/config_loader.py",
          "import os\n"
          "\n"
          "def load_config(path):\n"
          "    \"\"\"Read the budget config.\"\"\"\n"
          "    return parse(path)\n");
    write("src/server.go",
          "package main\n"
          "\n"
          "func StartServer() {\n"
          "\tcfg := LoadConfig()\n"
          "\t_ = cfg\n"
          "}\n");
    write("web/app.ts",
          "export function renderTotal(x: number) {\n"
          "  return x + 1;\n"
          "}\n");
    write("docs/guide.md",
          "# Error budget policy\n"
          "\n"
          "When the error budget is spent, releases freeze.\n");
    write("docs/release.md",
          "# Release notes\n"
          "\n"
          "Version 2 ships.\n");
    std::string log;
    for (int i = 1; i <= BIG_LOG_LINES; ++i) log += "budget tick " + std::to_string(i) + "\n";
    write("notes/ledger.txt", log);
    // ripgrep honours .ignore files even outside a git repository. The hidden file contains
    // "budget" too, so it would turn up in a budget search if the rule were not applied.
    write(".ignore", "secret/\n");
    write("secret/hidden.md", "budget secret\n");
    report_member_ = publish_document("docs/report.pdf", "# Quarterly report\n\nThe budget grew.\n");
  }
  void TearDown() override {
    conversion_cache::install_sidecar_reader(saved_reader_);
    TempHomeTest::TearDown();
  }

  std::string write(const std::string& rel, std::string_view bytes) const {
    const std::string p = root_ + "/" + rel;
    kavri::test_support::write_file(p, bytes);
    return p;
  }
  std::string abs(const std::string& rel) const { return root_ + "/" + rel; }

  // A document whose converted text preparation published; returns the text member.
  std::string publish_document(const std::string& rel, std::string_view text) {
    namespace cc = conversion_cache;
    // No conversion runs here: the source is placeholder bytes, and the given text is stored as
    // its converted form. The source is written first because its bytes are hashed below.
    const std::string src = abs(rel);
    kavri::test_support::write_file(src, "%PDF bytes of " + rel);
    const cc::Entry entry = *cc::entry_for(src);
    cc::CacheMeta meta = cc::CacheMeta::expected(cc::ConversionFidelity::TEXT_ONLY);
    meta.source_sha256 = rt::digest::sha256_hex(kavri::test_support::read_all(src));
    // EXPECT is used because gtest's ASSERT macros cannot appear in a function that returns a
    // value.
    EXPECT_TRUE(cc::write_cache(src, std::string(text), entry, meta));
    EXPECT_TRUE(cc::has_fresh_text_cache(src)) << src;
    return entry.text();
  }

  LocalFsSourceArgs args() const {
    LocalFsSourceArgs a;
    a.path = root_;
    a.rg_path = root_;
    return a;
  }

  static NoIndexQueryPlan plan(std::string name, std::vector<std::string> keywords, std::string query = "",
                               bool independent = true) {
    NoIndexQueryPlan p;
    p.name = std::move(name);
    p.query_text = std::move(query);
    p.keywords = std::move(keywords);
    p.independent_support = independent;
    return p;
  }

  std::string root_;
  std::string report_member_;
  conversion_cache::SidecarReader saved_reader_;
};

// The plan's list of a name-keyed list, or null.
template <class V>
const V* find_named(const types::NamedList<V>& list, const std::string& name) {
  // The first match wins if a name repeats. The result points into the list, so the list must
  // outlive it; a temporary would leave it dangling.
  for (const auto& [key, value] : list) {
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace kavri::local_search::search::test_support
