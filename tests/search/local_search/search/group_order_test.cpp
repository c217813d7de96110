// Fair admission of lazy group streams, hit freshness, the stale-cache notice and
// the small evidence helpers of candidate windows.
#include <gtest/gtest.h>

#include "kavri/search/local_search/search/chunks.h"
#include "kavri/rt/deadline.h"
#include "kavri/rt/log.h"

namespace kavri::local_search::search {
namespace {

// A group stream over prepared windows that counts how many were pulled.
struct ScriptedGroup {
  std::string path;
  std::vector<std::pair<int, int>> windows;
  int pulled = 0;

  // The closure captures this, so the ScriptedGroup must outlive the stream and stay at its
  // address. A pull past the last window returns nullopt and leaves pulled unchanged, so pulled
  // counts windows handed out, not calls.
  CandidateGroupStream stream() {
    return {path, [this]() -> std::optional<CandidateChunk> {
              if (pulled >= static_cast<int>(windows.size())) return std::nullopt;
              const auto [start, end] = windows[static_cast<std::size_t>(pulled++)];
              return CandidateChunk(path, "x", std::nullopt, std::nullopt, start, end, 0.5, 0.0);
            }};
  }
};

std::vector<std::string> ids(const std::vector<CandidateChunk>& chunks) {
  std::vector<std::string> out;
  for (const CandidateChunk& c : chunks) out.push_back(c.file_path + ":" + std::to_string(c.start_line));
  return out;
}

std::vector<CandidateChunk> rotate(std::vector<ScriptedGroup*> groups, std::int64_t files, std::int64_t chunks,
                                   const FileCache* cache = nullptr, const Deadline& deadline = Deadline::none()) {
  std::vector<CandidateGroupStream> streams;
  for (ScriptedGroup* g : groups) streams.push_back(g->stream());
  return round_robin_candidate_iterators(streams, files, chunks, "/q", false, cache, deadline);
}

TEST(RoundRobinTest, AdmitsOneWindowPerGroupPerRound) {
  ScriptedGroup a{"a.py", {{1, 2}, {5, 6}, {9, 9}}};
  ScriptedGroup b{"b.py", {{3, 4}}};
  EXPECT_EQ(ids(rotate({&a, &b}, 10, 10)), (std::vector<std::string>{"a.py:1", "b.py:3", "a.py:5", "a.py:9"}));

  // A repeated window admits nothing that round; the group's next window comes next round.
  ScriptedGroup a1{"a.py", {{1, 2}, {7, 8}}};
  ScriptedGroup a2{"a.py", {{1, 2}, {4, 4}}};
  ScriptedGroup c{"c.py", {{1, 1}}};
  // Round one: a1 gives 1-2, a2 offers the same span of the same file and adds nothing, c gives
  // 1-1. Round two: 7-8 from a1, then 4-4 from a2, so the output follows admission order and not
  // line order.
  EXPECT_EQ(ids(rotate({&a1, &a2, &c}, 10, 10)),
            (std::vector<std::string>{"a.py:1", "c.py:1", "a.py:7", "a.py:4"}));
}

TEST(RoundRobinTest, BudgetsAndDeadlineStopPulling) {
  ScriptedGroup a{"a.py", {{1, 1}, {2, 2}}};
  EXPECT_TRUE(rotate({&a}, 0, 10).empty());
  EXPECT_TRUE(rotate({&a}, 10, 0).empty());
  EXPECT_TRUE(rotate({&a}, 10, 10, nullptr, Deadline::after(0)).empty());
  // The three calls above share this group, so a count of 0 shows that a zero budget or a spent
  // deadline is noticed before the first pull.
  EXPECT_EQ(a.pulled, 0);

  ScriptedGroup p{"p.py", {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}};
  EXPECT_EQ(rotate({&p}, 10, 3).size(), 3u);
  EXPECT_EQ(p.pulled, 3);  // the fourth window is never pulled

  // File budget 1: both groups of x are admitted, y is dropped unpulled once the
  // budget is full (its file is in the cache, so no probe is needed).
  auto x_entry = std::make_shared<FileCacheEntry>();
  x_entry->file_abs = "/q/x.py";
  auto y_entry = std::make_shared<FileCacheEntry>();
  y_entry->file_abs = "/q/y.py";
  const FileCache cache = {{"x.py", x_entry}, {"y.py", y_entry}, {"gone.py", nullptr}};
  ScriptedGroup x1{"x.py", {{1, 1}, {2, 2}}};
  ScriptedGroup y{"y.py", {{1, 1}}};
  ScriptedGroup x2{"x.py", {{5, 5}}};
  ScriptedGroup gone{"gone.py", {{1, 1}}};
  EXPECT_EQ(ids(rotate({&x1, &y, &x2, &gone}, 1, 10, &cache)),
            (std::vector<std::string>{"x.py:1", "x.py:5", "x.py:2"}));
  EXPECT_EQ(y.pulled, 0);
  EXPECT_EQ(gone.pulled, 0);
}

RgMatch hit(std::int64_t line, std::vector<std::string> submatches, std::string extractor = "ripgrep") {
  RgMatch m;
  m.path = "f.txt";
  m.line_number = line;
  m.submatches = std::move(submatches);
  m.extractor = std::move(extractor);
  return m;
}

TEST(HitFreshnessTest, DetectsHitsThatLeftTheirLines) {
  const Lines ten(10, "nothing here");
  EXPECT_TRUE(rg_hits_left_lines({hit(12, {"x"})}, ten, false));
  EXPECT_FALSE(rg_hits_left_lines({hit(12, {"x"})}, Lines{std::string("a\0b", 3)}, true));
  EXPECT_FALSE(rg_hits_left_lines({hit(3, {"gone"})}, ten, false));  // only the end-of-file test
  EXPECT_TRUE(rg_hits_left_lines({hit(3, {"gone"})}, ten, true));

  const Lines lines = {"Straße und STRASSE", "Hello World", "bad \xEF\xBF\xBD term"};
  struct Case {
    RgMatch match;
    bool changed;
  };
  RgMatch projected = hit(2, {"absent"});
  projected.projected = true;
  const std::vector<Case> cases = {
      {hit(2, {"hello"}), false},                  // differs by case only
      {hit(1, {"STRASSE"}), false},                // verbatim
      {hit(1, {"strasse"}), false},                // full case folding
      {hit(1, {"straße"}), false},                 // ß folds to ss
      {hit(2, {"absent", "world"}), false},        // one term suffices
      {hit(2, {"absent"}), true},
      {hit(2, {"\xEF\xBF\xBD"}), false},           // lossy terms are ignored
      {hit(2, {""}), false},
      {hit(2, {"absent"}, "source_metadata"), false},
      {projected, false},
      {hit(0, {"absent"}), false},
  };
  for (const Case& c : cases) {
    // The failure message reads submatches.front(), so a case added to the table needs at least
    // one term, if only an empty string.
    EXPECT_EQ(rg_hits_left_lines({c.match}, lines, true), c.changed) << c.match.submatches.front();
  }
  EXPECT_FALSE(rg_hits_left_lines({}, lines, true));
}

TEST(StaleCacheNoticeTest, LogsOncePerCacheFile) {
  const rt::log::Level saved = rt::log::level();
  rt::log::set_level(rt::log::Level::INFO);
  rt::log::CaptureSink capture;
  std::set<std::string> seen;
  log_stale_cache_once(seen, "/p/.kavri/derived/a.pdf/text.md", "/p/a.pdf");
  log_stale_cache_once(seen, "/p/.kavri/derived/a.pdf/text.md", "/p/a.pdf");
  // The level is restored before the assertions, because a failing ASSERT_EQ returns at once and
  // would leave INFO set for later tests.
  rt::log::set_level(saved);
  ASSERT_EQ(capture.records().size(), 1u);
  // The notice goes through the local-search package's logger, as the module's
  // acquisition and driver warnings do.
  EXPECT_EQ(capture.records()[0].name, "kavri.local_search");
  EXPECT_EQ(capture.records()[0].message,
            "Skipping stale conversion cache /p/.kavri/derived/a.pdf/text.md (original /p/a.pdf newer). Run "
            "`kavri prepare --only convert /p/a.pdf` or `kavri clean --artifacts-only --yes` to refresh.");
}

TEST(EvidenceHelpersTest, MarkdownBodyHitsWinOverTheirHeadings) {
  Lines lines(40, "body text");
  lines[9] = "## Setup";
  lines[19] = "## Usage";
  lines[29] = "# Other";
  semantic_window::SemanticFile md;
  md.ext = ".md";
  EXPECT_EQ(prefer_markdown_body_hits(lines, md, {10, 12}), (std::vector<int>{12}));
  EXPECT_EQ(prefer_markdown_body_hits(lines, md, {10, 22}), (std::vector<int>{10, 22}));
  EXPECT_EQ(prefer_markdown_body_hits(lines, md, {10, 20}), (std::vector<int>{10, 20}));  // headings only
  EXPECT_EQ(prefer_markdown_body_hits(lines, md, {99, 10, 12}), (std::vector<int>{12}));
  EXPECT_EQ(markdown_section_end(lines, 10, 2), 19);
  EXPECT_EQ(markdown_section_end(lines, 30, 1), 40);
  semantic_window::SemanticFile txt;
  txt.ext = ".txt";
  EXPECT_EQ(prefer_markdown_body_hits(lines, txt, {10, 12}), (std::vector<int>{10, 12}));
  Lines not_headings = {"#hashtag", "####### seven", "  # indented", "#\tTab heading", "x"};
  EXPECT_EQ(prefer_markdown_body_hits(not_headings, md, {1, 2, 3, 4, 5}), (std::vector<int>{1, 2, 3, 5}));
}

TEST(EvidenceHelpersTest, TitlesVisualStateAndCacheKeys) {
  auto meta = [](std::string content) {
    RgMatch m = hit(1, {}, "source_metadata");
    m.content = std::move(content);
    return m;
  };
  RgMatch physical = hit(1, {});
  physical.content = "Title: from a line";
  // The first hit is skipped because its extractor is ripgrep, the second because nothing follows
  // its colon. In the third the prefix matches in lower case, the first colon alone splits, and
  // the ends are trimmed.
  EXPECT_EQ(source_metadata_header_from_matches({physical, meta("TITLE:   "), meta("  title:A: B  ")}), "A: B");
  EXPECT_EQ(source_metadata_header_from_matches({physical}), std::nullopt);

  EXPECT_EQ(visual_state("/p/a.PDF"), "missing");
  EXPECT_EQ(visual_state("/p/a.docx"), "missing");
  EXPECT_EQ(visual_state("/p/a.html"), "not_applicable");
  EXPECT_EQ(visual_state("/p/a.py"), "not_applicable");
  EXPECT_EQ(visual_state("/p/a.md"), "missing");
  // This path ends in .md like the one above, so the vision.md name has to win over the extension
  // rule.
  EXPECT_EQ(visual_state("/p/.kavri/derived/a.md/vision.md"), "available");
  EXPECT_EQ(visual_degrade_reasons(true, "not_applicable"), (std::vector<std::string>{"image_descriptions_missing"}));
  EXPECT_TRUE(visual_degrade_reasons(true, "available").empty());
  EXPECT_TRUE(visual_degrade_reasons(false, "missing").empty());
  EXPECT_TRUE(derived_lines_have_visual_descriptions({"intro", "a line with > **Image**: inside"}));
  EXPECT_FALSE(derived_lines_have_visual_descriptions({"> **image**: lower case", "**图描述**：full-width"}));

  EXPECT_EQ(line_space_key("a.md", std::nullopt), "a.md");
  EXPECT_EQ(line_space_key("a.md", "raw_text"), "a.md");
  // The length 18 is 5 for a.pdf, 1 for the NUL separator and 12 for derived_text. Without it the
  // literal would be cut at the NUL.
  EXPECT_EQ(line_space_key("a.pdf", "derived_text"), std::string("a.pdf\0derived_text", 18));

  auto entry = std::make_shared<FileCacheEntry>();
  auto other = std::make_shared<FileCacheEntry>();
  FileCache cache = {{"m", entry}, {"alias", entry}, {"o", other}, {"copy", std::make_shared<FileCacheEntry>()}};
  // The argument names a slot that this call sets to null, so alias is cleared only if the entry
  // to compare with survives that. The copy slot stays because entries are matched by identity,
  // not by content.
  invalidate_file_cache_aliases(cache, cache.at("m"));  // the cache's own slot as argument
  EXPECT_EQ(cache.at("m"), nullptr);
  EXPECT_EQ(cache.at("alias"), nullptr);
  EXPECT_EQ(cache.at("o"), other);
  EXPECT_NE(cache.at("copy"), nullptr);
  EXPECT_EQ(cache.size(), 4u);
}

}  // namespace
}  // namespace kavri::local_search::search
