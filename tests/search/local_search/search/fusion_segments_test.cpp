// The relevant-segment slot of the fusion stage: adjacent relevant windows of one
// text document come out of fusion as one row, within the configured gap only.
#include <gtest/gtest.h>

#include <algorithm>

#include "fusion_fixture.h"

namespace kavri::local_search::search {
namespace {

using test_support::chunk;

CandidateChunk text_chunk(const std::string& path, std::int64_t start, std::string content,
                          std::string kind = "raw_text") {
  CandidateChunk c = chunk(path, start, 0.9, 0.1, std::move(content));
  c.source_kind = std::move(kind);
  return c;
}

// Spans of the fused rows of `path`, in line order.
std::vector<std::pair<std::int64_t, std::int64_t>> spans_of(const Rows& rows, const std::string& path) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& r : rows)
    if (r.file_path == path) out.emplace_back(r.start_line, r.end_line);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FusionSegmentsTest, AdjacentWindowsOfOneTextFileMergeWithinTheWindowGap) {
  const std::vector<KeywordGroup> groups = {{{"parser", "config"}, 1.0, std::nullopt}};
  // Lines 1-10 and 16-25: five lines apart.
  const std::vector<CandidateChunk> pool = {
      text_chunk("docs/guide.md", 1, "the parser reads the config file"),
      text_chunk("docs/guide.md", 16, "parser config keys and their defaults"),
      text_chunk("src/parser.py", 1, "def parse(config): return parser config"),
      text_chunk("src/parser.py", 16, "parser = config.get('parser')"),
  };
  MergeAndFuseOptions o;
  o.use_rerank = false;
  struct Case {
    std::int64_t window_lines;
    std::vector<std::pair<std::int64_t, std::int64_t>> guide;
  };
  for (const auto& c : {Case{20, {{1, 25}}}, Case{4, {{1, 10}, {16, 25}}}}) {
    config::Config config;
    config.search.noindex_window_lines = c.window_lines;
    const Rows fused = merge_and_fuse("parser config", pool, groups, config, o);
    EXPECT_EQ(spans_of(fused, "docs/guide.md"), c.guide) << c.window_lines;
    // Code files never merge, however close their windows are.
    EXPECT_EQ(spans_of(fused, "src/parser.py"), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 10}, {16, 25}}));
    if (c.guide.size() != 1) continue;
    for (const auto& r : fused) {
      if (r.file_path != "docs/guide.md") continue;
      EXPECT_EQ(r.content, "the parser reads the config file\n\nparser config keys and their defaults");
    }
  }
}

}  // namespace
}  // namespace kavri::local_search::search
