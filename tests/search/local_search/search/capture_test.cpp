/*
 * Checks how pipeline stages are reported to a capture object: paths are made relative to the
 * search root, and files, chunk rows, metadata and a complete flag are recorded as observations.
 * The tests pass stage data to the capture functions and read it back through RecordingCapture. A
 * null capture must leave its inputs alone, while a real one gets paths rewritten, in the caller's
 * own record too.
 */
#include "kavri/search/local_search/search/capture.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kavri/rt/digest.h"
#include "recording_capture.h"
#include "test_files.h"

namespace kavri::local_search::search {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::RecordingCapture;

// The two numeric arguments before the fields are set do not show up in a recorded row, so any
// values would serve.
models::CandidateChunk chunk(const std::string& path, std::int64_t start, std::int64_t end, const std::string& text) {
  models::CandidateChunk c(path, text, std::nullopt, std::nullopt, start, end, 0.7, 0.2);
  c.source_kind = "raw_text";
  c.extractor = "ripgrep";
  return c;
}

TEST(CaptureRelativePath, IdentitiesOfEveryKind) {
  kavri::test_support::TempTree tree;
  tree.write("root/docs/real.md", "x\n");
  tree.write("outside/o.md", "o\n");
  fs::create_symlink(tree.root() / "root/docs/real.md", tree.root() / "root/alias.md");
  const fs::path root = tree.root() / "root";

  EXPECT_EQ(capture_relative_path("remote://doc/7", root), "remote://doc/7");
  EXPECT_EQ(capture_relative_path("docs//guide/./intro.md", root), "docs/guide/intro.md");
  // Leading ".." parts are kept because nothing before them can cancel them; the "." part and the
  // trailing slash go.
  EXPECT_EQ(capture_relative_path("../up/./x.md/", root), "../up/x.md");
  // The link alias.md resolves to its target, so one document reached by two names gets one
  // identity.
  EXPECT_EQ(capture_relative_path((root / "alias.md").string(), root), "docs/real.md");
  // An existing file outside the root has no relative form here: it stays absolute, with the
  // doubled slash collapsed.
  const std::string outside = tree.path("outside//o.md");
  EXPECT_EQ(capture_relative_path(outside, root), tree.path("outside/o.md"));
}

TEST(CapturePipelineStage, NoCaptureTouchesNothing) {
  // A row whose path cannot be resolved would still be harmless: nothing runs.
  capture_pipeline_stage(nullptr, "materialization", "/nonexistent", 0, StageSnapshot{"nlp", {"a"}, {}, true},
                         {chunk("/x", 1, 2, "t")});
  capture_plan_stages_unreached(nullptr, "/nonexistent", 0, "nlp", ordered_json::object());
  // The record is passed by non-const reference, and an active capture would rewrite its paths;
  // with null it must keep "/abs".
  ordered_json record = {{"admitted", ordered_json::array({{{"file_path", "/abs"}}})}};
  capture_file_admission(nullptr, record, "/nonexistent", 0, "nlp", {});
  EXPECT_EQ(record["admitted"][0]["file_path"], "/abs");
}

TEST(CapturePipelineStage, FilesRowsAndMetadata) {
  kavri::test_support::TempTree tree;
  const fs::path root = tree.root();
  RecordingCapture capture;
  ordered_json meta = {{"match_count", 3}};
  const auto a = chunk((root / "a.py").string(), 3, 9, "def a():\n    pass");
  const auto b1 = chunk("b.py", 1, 4, "b one");
  const auto b2 = chunk("b.py", 10, 12, "b two");
  capture_pipeline_stage(&capture, "materialization", root, 1, StageSnapshot{"nlp", {"b.py", "c.py"}, meta, false},
                         {a, b1, b2});
  meta["match_count"] = 99;  // the observation owns its copy

  const auto obs = capture.observations();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].stage, "materialization");
  EXPECT_EQ(obs[0].root, root.string());
  EXPECT_EQ(obs[0].round_id, 1);
  EXPECT_EQ(obs[0].plan, "nlp");
  // The snapshot's files come first in their own order, then chunk paths not yet listed: b.py is
  // already there, so only a.py is appended.
  EXPECT_EQ(obs[0].files, (std::vector<std::string>{"b.py", "c.py", "a.py"}));
  ASSERT_EQ(obs[0].chunks.size(), 3u);
  // Comparing dumps also pins the key order, which ordered_json keeps as inserted, and shows that
  // the digest is recorded without the chunk text.
  EXPECT_EQ(obs[0].chunks[0].dump(),
            ordered_json({{"file_path", "a.py"},
                          {"start_line", 3},
                          {"end_line", 9},
                          {"content_sha256", rt::digest::sha256_hex("def a():\n    pass")},
                          {"source_kind", "raw_text"},
                          {"extractor", "ripgrep"}})
                .dump());
  EXPECT_EQ(obs[0].chunks[2]["content_sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(obs[0].metadata["match_count"], 3);
  EXPECT_FALSE(obs[0].complete);

  // A null metadata value is recorded as an empty object, so readers can index it without a null
  // check.
  capture_pipeline_stage(&capture, "acquire", root, 0, StageSnapshot{"nlp", {}, nullptr, true});
  EXPECT_EQ(capture.observations().back().metadata, ordered_json::object());
}

TEST(CapturePipelineStage, UnreachedStagesAndFileAdmission) {
  RecordingCapture capture;
  capture_plan_stages_unreached(&capture, "/r", 0, "nlp", {{"reason", "deadline_exhausted"}}, false);
  const auto unreached = capture.observations();
  ASSERT_EQ(unreached.size(), 3u);
  // The stages must be recorded in this order, each empty, incomplete and carrying the same
  // reason.
  const char* expected[] = {"file_admission", "cluster_selection", "materialization"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(unreached[i].stage, expected[i]);
    EXPECT_TRUE(unreached[i].files.empty());
    EXPECT_TRUE(unreached[i].chunks.empty());
    EXPECT_FALSE(unreached[i].complete);
    EXPECT_EQ(unreached[i].metadata["reason"], "deadline_exhausted");
  }

  struct Case {
    ordered_json record;
    bool complete;
  };
  // The flag comes from the record's "complete" key and counts as true when that key is absent, as
  // in the first case. The 7 and the string "not a list" check that malformed admissions pass
  // through.
  const Case cases[] = {
      {{{"admitted", ordered_json::array({{{"file_path", "/r/x/a.md"}, {"score", 1}}, 7})}}, true},
      {{{"complete", false}, {"reason", "deadline_exhausted"}}, false},
      {{{"admitted", "not a list"}, {"complete", true}}, true},
  };
  const fast_search::RgMatch m1{"/r/x/a.md", 1, "a", {}, "ripgrep", std::nullopt, false};
  const fast_search::RgMatch m2{"/r/x/a.md", 5, "b", {}, "ripgrep", std::nullopt, false};
  for (const auto& c : cases) {
    RecordingCapture one;
    // The call edits its record in place, so each case works on a copy and the table keeps its
    // absolute paths.
    ordered_json record = c.record;
    capture_file_admission(&one, record, "/r", 2, "nlp", {m1, m2});
    const auto obs = one.observations();
    ASSERT_EQ(obs.size(), 1u);
    EXPECT_EQ(obs[0].stage, "file_admission");
    EXPECT_EQ(obs[0].round_id, 2);
    EXPECT_EQ(obs[0].files, (std::vector<std::string>{"x/a.md"}));
    EXPECT_EQ(obs[0].complete, c.complete) << c.record.dump();
    // The right side is the record after the call, so the metadata must hold the relative paths as
    // well.
    EXPECT_EQ(obs[0].metadata, record);
  }
  ordered_json record = cases[0].record;
  // Paths are rewritten even when no matches are passed.
  capture_file_admission(&capture, record, "/r", 0, "nlp", {});
  EXPECT_EQ(record["admitted"][0]["file_path"], "x/a.md");
  EXPECT_EQ(record["admitted"][1], 7);
}

}  // namespace
}  // namespace kavri::local_search::search
