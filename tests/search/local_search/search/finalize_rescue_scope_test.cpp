// The finalize stage binds its round's acquisition scanner for the rescue legs and
// records that round's view of the search's universe.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/config/sections.h"
#include "kavri/core/request_env.h"
#include "kavri/search/local_search/acquisition_scan.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/search/finalize.h"
#include "project_tree.h"

namespace kavri::local_search::search {
namespace {

using nlohmann::ordered_json;

class FinalizeRescueScopeTest : public test_support::ProjectTreeTest {
 protected:
  // One code-mode finalize round whose file rescue asks for a listed source file and
  // an ignored one, as a rescue leg would, and keeps the page as it is.
  ordered_json finalize_round(acquisition_scan::LocalAcquisitionScanner* scanner) {
    FinalizeArgs a;
    a.query = "load config";
    a.fused = {SearchResult(-1, "src/config_loader.py", "def load_config(path):", std::nullopt, std::nullopt, 3, 5, 1.0)};
    a.config = &config_;
    a.mode = "fast";
    a.top_k = 5;
    a.code_mode = true;
    a.query_root = root_;
    a.degrade_reasons = &degrade_;
    ordered_json meta = ordered_json::object();
    a.extra_meta = &meta;
    a.acquisition_scanner = scanner;
    a.stages = bind_finalize_stages(a);
    a.stages.code_file_rescue = [this](const FinalizeStages::CodeFileRescueArgs& call) {
      asked_.push_back(code_paths::result_from_code_file(abs("src/server.go"), "src/server.go", 0.5).has_value());
      asked_.push_back(code_paths::result_from_code_file(abs("secret/hidden.md"), "secret/hidden.md", 0.5).has_value());
      return std::make_pair(StageOutcome{call.rows, ordered_json::object(), {}}, FinalizeStages::Files{});
    };
    finalize_noindex_results(a);
    return meta["code_rescue_universe"];
  }

  config::Config config_;
  std::vector<std::string> degrade_;
  std::vector<bool> asked_;
  request_env::use_request_env env_{request_env::EnvMap{{"KAVRI_RERANK_CACHE", "0"}}};
};

TEST_F(FinalizeRescueScopeTest, EachRoundAsksTheUniverseThroughItsOwnScanner) {
  auto scope = std::make_shared<code_paths::CodeRescueScope>(root_);
  auto bound = code_paths::bind_code_rescue_scope(scope);

  acquisition_scan::LocalAcquisitionScanner main_pass(root_, std::nullopt);
  const ordered_json first = finalize_round(&main_pass);
  // Both file-rescue passes of the round ask; the second is answered from the memo.
  EXPECT_EQ(asked_, (std::vector<bool>{true, false, true, false}));
  EXPECT_GT(first["listed_files"].get<int>(), 3) << first.dump();
  EXPECT_EQ(first["listing_reason"], nullptr);
  EXPECT_EQ(first["refused"], (ordered_json{{"outside_scan_universe", {"secret/hidden.md"}}}));
  EXPECT_EQ(code_paths::bound_code_rescue_acquisition(), nullptr);  // the round's binding ended

  // A round without a scanner publishes nothing and says why.
  asked_.clear();
  const ordered_json second = finalize_round(nullptr);
  EXPECT_EQ(asked_, (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(second, (ordered_json{{"listed_files", nullptr},
                                  {"listing_reason", "scanner_unavailable"},
                                  {"refused", {{"scan_unavailable", {"src/server.go", "secret/hidden.md"}}}}}));
}

}  // namespace
}  // namespace kavri::local_search::search
