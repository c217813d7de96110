// The search side of the replay capture: the fusion stage's passes, file
// descriptions included, reach the case record through the request's capture.
#include "kavri/search/phase1_capture.h"

#include <gtest/gtest.h>

#include "kavri/config/config.h"
#include "kavri/search/local_search/search/fusion.h"
#include "test_files.h"

namespace kavri::search {
namespace {

namespace p1 = phase1_trace;
namespace ls = local_search::search;
using Json = nlohmann::ordered_json;

// Relevance falls from 0.9 in steps of 0.1, which gives the pool a clear order. The test below
// refers to candidates by pool index, so index 2 is src/f2.py.
std::vector<models::CandidateChunk> pool() {
  std::vector<models::CandidateChunk> out;
  for (int f = 0; f < 4; ++f)
    out.emplace_back("src/f" + std::to_string(f) + ".py", "parser config of file " + std::to_string(f), std::nullopt,
                     std::nullopt, 1, 10, 0.9 - 0.1 * f, 0.1);
  return out;
}

// Nothing hands the capture to merge_and_fuse directly. The scope makes it current, fusion records
// its pass there, commit writes the case, and the test then checks what it reads back from the
// file.
TEST(SearchCaseCapture, FusionPassesWithDescriptionsLandInTheCase) {
  test_support::TempTree tree("p1-search");
  p1::CaptureOptions options;
  options.trace_root = tree.root();
  options.trace_id = "t";
  options.case_id = "c";
  options.query = "parser config";
  options.request = Json{{"mode", "normal"}, {"code_mode", true}};
  options.corpus_root = tree.root();
  const auto capture = open_search_case_capture(options);
  {
    // Only fusion work done while this scope is alive belongs to the case. The commit comes last
    // inside the block, after the pass has been recorded and before the file is read.
    p1::Phase1CaseScope scope(capture);
    config::Config config;
    ls::FileCache file_cache;
    ls::MergeAndFuseOptions o;
    o.use_rerank = false;
    o.code_mode = true;
    o.mode = "normal";
    o.file_cache = &file_cache;
    o.query_root = tree.root().string();
    // A fixed result replaces the real description lookup, so the expected status, hash and
    // representatives are known in advance.
    o.file_description_channel = [](const std::string&, const std::filesystem::path&,
                                    const std::vector<models::CandidateChunk>&, const ls::CachedLines&,
                                    ls::FileDescriptionCache&, const std::optional<rt::deadline::Deadline>&) {
      ls::FileDescriptionChannel channel;
      channel.status = "ready";
      channel.records = {{"eligible", 0.4, 10, Json{{"file_id", "src/f2.py"}, {"description", "parses config"}}}};
      // Indices into the pool, best first: src/f2.py, then src/f0.py.
      channel.ranked_representative_indices = {2, 0};
      channel.description_set_sha256 = "abc";
      return channel;
    };
    ls::merge_and_fuse("parser config", pool(), {{{"parser", "config"}, 1.0, std::nullopt}}, config, o);
    scope.commit();
  }
  // Read back from disk, so the checks cover what was stored and not what fusion held in memory.
  const p1::LoadedCase loaded = p1::detail::load_case_bytes(capture->case_path());
  const Json& passes = loaded.value.at("fusion_passes");
  ASSERT_EQ(passes.size(), 1u);
  const Json& pass = passes[0];
  EXPECT_EQ(pass.at("candidates").size(), 4u);
  EXPECT_EQ(pass.at("candidates").at(0).at("language"), "python");
  EXPECT_EQ(pass.at("lexical_signal_variant").at("code_mode"), true);
  ASSERT_TRUE(pass.contains("file_descriptions"));
  const Json& d = pass.at("file_descriptions");
  EXPECT_EQ(d.at("status"), "ready");
  EXPECT_EQ(d.at("description_set_sha256"), "abc");
  // The hook supplied only the description text; its hash was worked out on the way into the
  // record.
  EXPECT_EQ(d.at("records").at(0).at("description_sha256"), p1::sha256_bytes("parses config"));
  ASSERT_EQ(d.at("representatives").size(), 2u);
  // The ranked index 2 has to come out as the id of the third candidate, which ties the two lists
  // together.
  EXPECT_EQ(d.at("representatives").at(0).at("candidate_id"), pass.at("candidates").at(2).at("candidate_id"));
  // The one extra list that holds the representatives carries alpha times the plan weights.
  EXPECT_TRUE(d.at("effective_extra_weight").is_number());
  // Compares the product with the recorded factors, so a new value for alpha does not break the
  // test.
  EXPECT_DOUBLE_EQ(d.at("effective_extra_weight").get<double>(),
                   d.at("alpha").get<double>() * d.at("effective_plan_weight_sum").get<double>());
  // A known suffix maps to a language name, one that is not code to no value.
  EXPECT_EQ(code_language_of_suffix(".rs"), "rust");
  EXPECT_EQ(code_language_of_suffix(".txt"), std::nullopt);
}

}  // namespace
}  // namespace kavri::search
