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

// The bound document bridge builds the row it places through the request's candidate
// annotator, as materialization does: the annotator's stamp reaches the placed row,
// and a candidate the annotator refuses is never placed.
TEST_F(FinalizeRescueScopeTest, TheBoundDocumentBridgeBuildsItsRowThroughTheAnnotator) {
  write("people/mira.md", "Mira Vale\n\nMira Vale was born on 3 May 1980.\n");
  Rows page = {SearchResult(-1, "band.md", "Blue Harbor is a band fronted by Mira Vale.", std::nullopt, std::nullopt, 1,
                            1, 1.0)};
  for (int i = 1; i < 3; ++i)
    page.push_back(SearchResult(-1, "p" + std::to_string(i) + ".md", "Notes", std::nullopt, std::nullopt, 1, 1, 1.0 - 0.1 * i));
  const CandidateAnnotator stamp = [](const CandidateChunk& chunk) -> std::optional<CandidateChunk> {
    CandidateChunk stamped = chunk;
    stamped.document_header = "Declared " + chunk.file_path;
    stamped.judged_by_header = true;
    return stamped;
  };
  const CandidateAnnotator refuse = [](const CandidateChunk&) -> std::optional<CandidateChunk> { return std::nullopt; };
  struct Case {
    const char* name;
    CandidateAnnotator annotator;
    std::optional<std::string> header;  // of the placed row; none: nothing placed
  };
  const std::vector<Case> cases = {
      {"none", {}, std::string()},
      {"stamp", stamp, std::string("Declared people/mira.md")},
      {"refuse", refuse, std::nullopt},
  };
  for (const Case& c : cases) {
    acquisition_scan::LocalAcquisitionScanner scanner(root_, std::nullopt);
    FinalizeArgs a;
    a.query = "What is the birth date of the lead singer of Blue Harbor?";
    a.top_k = 6;
    a.query_root = root_;
    a.acquisition_scanner = &scanner;
    a.candidate_annotator = c.annotator;
    const FinalizeStages stages = bind_finalize_stages(a);
    ASSERT_TRUE(stages.doc_bridge_rescue);
    const auto [rows, record] = stages.doc_bridge_rescue(page);
    if (!c.header) {
      EXPECT_EQ(rows.size(), page.size()) << c.name;
      EXPECT_EQ(record.at("fired"), false) << c.name << record.dump();
      continue;
    }
    ASSERT_EQ(rows.size(), page.size() + 1) << c.name << record.dump();
    const SearchResult& placed = rows.back();
    EXPECT_EQ(placed.file_path, "people/mira.md") << c.name;
    EXPECT_EQ(placed.document_header.value_or(""), *c.header) << c.name;
    EXPECT_EQ(placed.judged_by_header, !c.header->empty()) << c.name;
  }
}

}  // namespace
}  // namespace kavri::local_search::search
