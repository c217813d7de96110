// The code rescue scope over real trees listed by the real rg: which files a rescue
// leg may publish, what each refusal records, and how listings and rows are kept
// for one search.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kavri/scan/rg_status.h"
#include "kavri/search/local_search/acquisition_scan.h"
#include "kavri/search/local_search/code_paths.h"
#include "test_files.h"

namespace {

namespace cp = kavri::local_search::code_paths;
namespace acq = kavri::local_search::acquisition_scan;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

// A small repository: a source file, one rg ignores, one the built-in excludes
// drop, and one it lists that is a single-line bundle.
struct Repo {
  kavri::test_support::TempTree tree;
  Repo() {
    tree.write("src/app.py", "def main():\n    return 1\n");
    tree.write("src/ignored.py", "x = 1\n");
    tree.write(".ignore", "src/ignored.py\n");
    tree.write("web/vendor.min.js", "var a=1;\n");
    tree.write("web/bundle.js", "var b=" + std::string(6000, '1') + ";\n");
  }
  std::string abs(const std::string& rel) const { return tree.path(rel); }
};

std::shared_ptr<cp::CodeRescueScope> scope_for(const Repo& repo) {
  return std::make_shared<cp::CodeRescueScope>(repo.tree.root().string());
}

TEST(CodeRescueScope, RowsOnlyForFilesTheScanWouldRead) {
  Repo repo;
  // A "." component and a doubled separator in the target reach the listing.
  acq::LocalAcquisitionScanner scanner(repo.tree.root().string() + "/./", std::nullopt);
  auto scope = scope_for(repo);
  auto bound = cp::bind_code_rescue_scope(scope);
  auto acquisition = cp::bind_code_rescue_acquisition(&scanner);

  const auto row = cp::result_from_code_file(repo.abs("src/app.py"), "src/app.py", 0.9);
  ASSERT_TRUE(row.has_value());
  EXPECT_DOUBLE_EQ(row->score, 0.9);
  EXPECT_DOUBLE_EQ(row->source_score, 0.0);
  EXPECT_FALSE(cp::result_from_code_file(repo.abs("src/ignored.py"), "src/ignored.py", 0.5).has_value());
  EXPECT_FALSE(cp::result_from_code_file(repo.abs("web/vendor.min.js"), "web/vendor.min.js", 0.5).has_value());
  EXPECT_FALSE(cp::result_from_code_file(repo.abs("web/bundle.js"), "web/bundle.js", 0.5).has_value());
  // A link elsewhere is judged by the file it reaches.
  kavri::test_support::TempTree outside;
  fs::create_symlink(repo.abs("src/app.py"), outside.path("link.py"));
  EXPECT_TRUE(cp::result_from_code_file(outside.path("link.py"), "link.py", 0.3).has_value());

  const ordered_json payload = scope->trace_payload();
  EXPECT_EQ(payload["listing_reason"], nullptr);
  EXPECT_EQ(payload["listed_files"], 3);  // .ignore, src/app.py, web/bundle.js
  EXPECT_EQ(payload["refused"], (ordered_json{{"outside_scan_universe", {"src/ignored.py", "web/vendor.min.js"}},
                                              {"minified_asset", {"web/bundle.js"}}}));
  const auto universe = cp::code_rescue_universe();
  ASSERT_TRUE(universe.has_value());
  const fs::path& root = repo.tree.root();
  EXPECT_EQ(*universe, (std::vector<fs::path>{root / ".ignore", root / "src/app.py", root / "web/bundle.js"}));
}

TEST(CodeRescueScope, OneListingAndOneReadPerSearch) {
  Repo repo;
  acq::LocalAcquisitionScanner scanner(repo.tree.root().string(), std::nullopt);
  auto scope = scope_for(repo);
  auto bound = cp::bind_code_rescue_scope(scope);
  auto acquisition = cp::bind_code_rescue_acquisition(&scanner);

  ASSERT_TRUE(cp::result_from_code_file(repo.abs("src/app.py"), "src/app.py", 0.9).has_value());
  // The corpus is fixed for the search: neither a new file nor an edit is seen.
  repo.tree.write("src/late.py", "y = 2\n");
  repo.tree.write("src/app.py", "");
  EXPECT_FALSE(cp::result_from_code_file(repo.abs("src/late.py"), "src/late.py", 0.5).has_value());
  const auto again = cp::result_from_code_file(repo.abs("src/app.py"), "src/app.py", 0.4);
  ASSERT_TRUE(again.has_value());
  EXPECT_DOUBLE_EQ(again->score, 0.4);
  EXPECT_NE(again->content.find("def main"), std::string::npos);
  // Another display path is a row of its own, built from the file as it is now.
  const auto other = cp::result_from_code_file(repo.abs("src/app.py"), "./src/app.py", 0.4);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->content, "./src/app.py");
  EXPECT_EQ(scope->trace_payload()["refused"], (ordered_json{{"outside_scan_universe", {"src/late.py"}}}));
}

TEST(CodeRescueScope, WithoutAuthoritativeListingNothingIsAdmittedOrKept) {
  Repo repo;
  auto scope = scope_for(repo);
  auto bound = cp::bind_code_rescue_scope(scope);

  // No scanner bound: refused, and decided again on every ask.
  EXPECT_FALSE(cp::result_from_code_file(repo.abs("src/app.py"), "src/app.py", 0.9).has_value());
  EXPECT_FALSE(cp::result_from_code_file(repo.abs("src/app.py"), "src/app.py", 0.9).has_value());
  EXPECT_FALSE(cp::code_rescue_universe().has_value());
  EXPECT_EQ(scope->trace_payload(), (ordered_json{{"listed_files", nullptr},
                                                  {"listing_reason", "scanner_unavailable"},
                                                  {"refused", {{"scan_unavailable", {"src/app.py"}}}}}));

  // A scanner whose request deadline has passed lists nothing: incomplete, and the
  // listing is never tried again. Its records stay apart from the absent scanner's.
  std::vector<std::string> degrade;
  acq::ScannerOptions options;
  options.deadline_s = kavri::rg_status::monotonic_now() - 1.0;
  options.degrade_reasons = &degrade;
  acq::LocalAcquisitionScanner late(repo.tree.root().string(), std::nullopt, options);
  {
    auto acquisition = cp::bind_code_rescue_acquisition(&late);
    EXPECT_FALSE(scope->admits(repo.abs("src/app.py")));
    EXPECT_FALSE(cp::result_from_code_file(repo.abs("src/app.py"), "src/app.py", 0.9).has_value());
    EXPECT_EQ(scope->visible_files(), nullptr);
    EXPECT_FALSE(scope->has_authoritative_universe(&late));
  }
  EXPECT_EQ(scope->trace_payload(&late), (ordered_json{{"listed_files", nullptr},
                                                       {"listing_reason", "listing_incomplete"},
                                                       {"refused", {{"scan_unavailable", {"src/app.py"}}}}}));
  EXPECT_FALSE(late.complete());

  // A completed listing under a second scanner of the same search admits.
  acq::LocalAcquisitionScanner fresh(repo.tree.root().string(), std::nullopt);
  auto acquisition = cp::bind_code_rescue_acquisition(&fresh);
  EXPECT_TRUE(cp::result_from_code_file(repo.abs("src/app.py"), "src/app.py", 0.9).has_value());
  EXPECT_EQ(scope->trace_payload()["listed_files"], 3);
}

TEST(CodeRescueScope, OutsideASearchEveryAskReadsAndNothingIsRecorded) {
  Repo repo;
  EXPECT_TRUE(cp::result_from_code_file(repo.abs("src/ignored.py"), "src/ignored.py", 0.5).has_value());
  EXPECT_FALSE(cp::result_from_code_file(repo.abs("web/bundle.js"), "web/bundle.js", 0.5).has_value());
  repo.tree.write("src/ignored.py", "");
  EXPECT_EQ(cp::result_from_code_file(repo.abs("src/ignored.py"), "src/ignored.py", 0.5)->content, "src/ignored.py");
  EXPECT_FALSE(cp::code_rescue_universe().has_value());
}

}  // namespace
