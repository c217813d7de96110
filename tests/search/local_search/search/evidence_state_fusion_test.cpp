// The late lanes' fusion over windows gathered for one target text: every window
// they gathered stays ranked, and the request's trace is left as the request's own
// fusion wrote it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fusion_fixture.h"
#include "kavri/core/perf.h"
#include "kavri/search/local_search/search/driver.h"

namespace kavri::local_search::search {
namespace {

using test_support::chunk;

TEST(EvidenceStateFusion, RanksTheWholePoolByTheTargetWithoutTouchingTheTrace) {
  config::Config config;
  // More windows than the default rerank cap, one file each, all about the target.
  std::vector<CandidateChunk> pool;
  for (int i = 0; i < 80; ++i) {
    pool.push_back(chunk("notes/n" + std::to_string(100 + i) + ".md", 1, 0.4, 0.0,
                         "the harbor ledger, page " + std::to_string(i) + ", was signed by clerk " + std::to_string(i)));
  }
  // The request's own fusion would cut this pool at its rerank cap.
  MergeAndFuseOptions request_options;
  request_options.use_rerank = false;
  request_options.emit_trace = false;
  ASSERT_LT(merge_and_fuse("harbor ledger", pool, {{{"harbor ledger"}, 1.0, std::nullopt}}, config, request_options).size(),
            pool.size());

  perf::start_trace_session("who signed the harbor ledger", "ultra");
  perf::add_trace_fields({{"prefilter", "request's own"}});
  const Rows fused = fuse_evidence_state_candidates("who signed the harbor ledger", pool, "harbor ledger", config);
  const auto report = perf::end_trace_session();

  std::set<std::string> files;
  for (const SearchResult& row : fused) files.insert(row.file_path);
  EXPECT_EQ(files.size(), pool.size());

  ASSERT_TRUE(report);
  EXPECT_EQ(report->at("prefilter"), "request's own");
  for (const char* key : {"diagnostic_candidates", "file_description", "fusion_candidate_precap"})
    EXPECT_FALSE(report->contains(key)) << key;

  EXPECT_TRUE(fuse_evidence_state_candidates("anything", {}, "harbor ledger", config).empty());
}

}  // namespace
}  // namespace kavri::local_search::search
