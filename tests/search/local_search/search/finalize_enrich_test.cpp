// Final rows re-rendered from the per-search file cache over the candidate windows
// of their line space.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/search/local_search/search/finalize.h"
#include "kavri/rank/semantic_window/semantic_window.h"

namespace kavri::local_search::search {
namespace {

Lines numbered_lines(int n) {
  Lines lines;
  for (int i = 1; i <= n; ++i) lines.push_back("line number " + std::to_string(i));
  return lines;
}

FileCacheValue cached(const std::string& path, Lines lines) {
  auto entry = std::make_shared<FileCacheEntry>();
  entry->file_abs = "/abs/" + path;
  // Must come before the move below: it reads lines, and a moved-from vector no longer has
  // dependable contents.
  entry->semantic_file = semantic_window::prepare_semantic_file(lines, path);
  entry->lines = std::move(lines);
  return entry;
}

// "stale text" marks a row whose content has not been re-rendered; "old header" shows separately
// whether the header was replaced.
SearchResult row(const std::string& file, std::int64_t start, std::int64_t end,
                 std::optional<std::string> kind = std::nullopt) {
  SearchResult r(-1, file, "stale text", std::nullopt, "old header", start, end, 0.5);
  r.source_kind = std::move(kind);
  return r;
}

CandidateChunk window(const std::string& file, std::int64_t start, std::int64_t end,
                      std::vector<std::int64_t> anchors = {}, std::optional<std::string> kind = std::nullopt) {
  CandidateChunk c(file, "x", std::nullopt, std::nullopt, start, end, 1.0, 0.0);
  c.retrieve_anchor_lines = std::move(anchors);
  c.source_kind = std::move(kind);
  return c;
}

using Span = std::pair<std::int64_t, std::int64_t>;
Span span(const SearchResult& r) { return {r.start_line, r.end_line}; }

// Only the last dot of the file name counts: "a.jsonl.gz" ends in gz, "dir.jsonl/file" has its dot
// in the directory, and ".jsonl" is a bare dot name without an extension.
TEST(LineRecordPath, LastExtensionLowerCased) {
  for (const auto& [path, record] : std::vector<std::pair<std::string, bool>>{
           {"a.jsonl", true}, {"logs/a.NDJSON", true}, {"a.JSONL", true}, {"a.jsonl.gz", false}, {"jsonl", false},
           {"dir.jsonl/file", false}, {".jsonl", false}})
    EXPECT_EQ(is_line_record_path(path), record) << path;
}

TEST(Enrichment, MergesNeighbouringWindowsAndRerenders) {
  FileCache cache{{"notes.dat", cached("notes.dat", numbered_lines(40))},
                  {"events.jsonl", cached("events.jsonl", numbered_lines(40))}};
  // A (10..20) touches the row (5..9) and joins; B (21..30) touches only A and does not.
  const std::vector<CandidateChunk> candidates = {window("notes.dat", 21, 30, {25}), window("notes.dat", 10, 20, {12}),
                                                  window("events.jsonl", 10, 20, {12})};
  // The window 10..20 starts at 9 + 1, so the plain-text row grows to 5..20. The window 21..30
  // starts at 20 + 1, next to the grown span but not to the original row; accepting it would give
  // 5..30.
  const Rows out = enrich_results_from_candidates({row("notes.dat", 5, 9), row("events.jsonl", 5, 9)}, candidates, cache);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(span(out[0]), (Span{5, 20}));
  EXPECT_NE(out[0].content.find("line number 5"), std::string::npos);
  EXPECT_NE(out[0].content.find("line number 20"), std::string::npos);
  EXPECT_EQ(out[0].content.find("line number 21"), std::string::npos);
  EXPECT_EQ(out[0].header, "old header");  // plain text has no enclosing structure
  EXPECT_TRUE(out[0].display_content && out[0].display_content->find("line number 5") != std::string::npos);
  // In a line-record file a touching window stays apart, but the row is re-rendered.
  EXPECT_EQ(span(out[1]), (Span{5, 9}));
  EXPECT_NE(out[1].content, "stale text");

  // A window sharing one line joins the line-record row too.
  const Rows shared_line =
      enrich_results_from_candidates({row("events.jsonl", 5, 10)}, {window("events.jsonl", 10, 14)}, cache);
  EXPECT_EQ(span(shared_line[0]), (Span{5, 14}));
}

TEST(Enrichment, RowsWithoutUsableTextStayAsTheyCame) {
  FileCache cache{{"gone.dat", nullptr}, {"held.dat", cached("held.dat", numbered_lines(10))}};
  // Each row lacks something different: gone.dat has a window but a null cache entry, nocands.dat
  // has neither, and held.dat has both, but for the raw kind while its row is an
  // image_description.
  const Rows rows = {row("gone.dat", 1, 3), row("nocands.dat", 1, 3), row("held.dat", 2, 4, "image_description")};
  const std::vector<CandidateChunk> candidates = {window("gone.dat", 1, 5), window("held.dat", 1, 8)};
  EXPECT_EQ(enrich_results_from_candidates(rows, candidates, cache), rows);
  EXPECT_EQ(enrich_results_from_candidates(rows, {}, cache), rows);
  EXPECT_TRUE(enrich_results_from_candidates({}, candidates, cache).empty());
}

TEST(Enrichment, ConvergedRowsCollapseWithinOneLineSpace) {
  FileCache cache{{"notes.dat", cached("notes.dat", numbered_lines(30))}};
  cache[line_space_key("notes.dat", "derived_text")] = cached("notes.dat", numbered_lines(30));
  // Both raw rows grow onto 4..12; the derived-text row with the same range stays.
  const std::vector<CandidateChunk> candidates = {window("notes.dat", 4, 12, {6}),
                                                  window("notes.dat", 4, 12, {6}, "derived_text")};
  // Rows 4..8 and 9..12 each overlap the raw window 4..12, so both end as 4..12 and one is
  // dropped. The third row has the same range but belongs to another line space.
  const Rows out = enrich_results_from_candidates(
      {row("notes.dat", 4, 8), row("notes.dat", 9, 12), row("notes.dat", 4, 12, "derived_text")}, candidates, cache);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(span(out[0]), (Span{4, 12}));
  EXPECT_EQ(out[1].source_kind, "derived_text");
}

}  // namespace
}  // namespace kavri::local_search::search
