/*
 * Checks the helpers around no-index search rows: a candidate chunk becomes a result row, the row
 * yields an identity key, and further helpers derive its text, its prerank quality and file
 * samples. The key tests build on the conversion, because the key reads the locator, type and
 * source fields that to_result fills in. The remaining tests cover environment switches and the
 * scoring of keywords against a path. Most expectations are exact, so a changed default or
 * fallback shows up here.
 */
#include "kavri/search/local_search/shared.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include "kavri/core/request_env.h"

namespace kavri::local_search::shared {
namespace {

// The trailing 0.5 is the value the conversion test expects back as path_score. The other row
// scores come from the arguments of to_result, not from the candidate.
CandidateChunk candidate(std::string path, std::int64_t start, std::int64_t end) {
  return CandidateChunk(std::move(path), "def f():\n    return 1", "L3: def f():\nL4:     return 1", "class A:", start,
                        end, 0.42, 0.5);
}

// Joins the last part of an expected key with the 0x1F separator. The order matters: locator kind,
// result type, source kind, text owner.
std::string unit(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
  return std::string(a) + "\x1f" + std::string(b) + "\x1f" + std::string(c) + "\x1f" + std::string(d);
}

TEST(ToResult, CarriesTextsProvenanceAndScores) {
  CandidateChunk c = candidate("src/a.py", 3, 4);
  c.dedup_scope = "root:1";
  c.document_header = "Title: A";
  c.judge_context = "defines: f";
  c.judged_by_header = true;
  c.is_orphan_cache = true;
  c.source_kind = "pdf";
  c.extractor = "ripgrep";
  c.text_owner = "sidecar";
  c.visual_state = "text";
  c.line_semantics = "physical";
  c.degrade_reasons = {"a", "b"};
  c.retrieve_anchor_lines = {3};
  // The first argument, "dialogue", is also what the row must report as source_class; without
  // memory evidence that field stays absent.
  c.memory_evidence = models::MemoryEvidenceMetadata("dialogue", "user", std::nullopt, "active", std::nullopt, {}, {});
  c.remote_meta = nlohmann::ordered_json{{"k", 1}};

  // The three numbers are the score, the vector score and the full-text score, in that order.
  // Distinct values make a swapped pair fail.
  SearchResult r = to_result(c, 0.9, 0.3, 0.7);
  EXPECT_EQ(r.chunk_id, -1);
  EXPECT_EQ(r.file_path, "src/a.py");
  EXPECT_EQ(r.content, c.content);
  EXPECT_EQ(r.display_content, c.display_content);
  EXPECT_EQ(r.header, c.header);
  EXPECT_FALSE(r.title);
  EXPECT_EQ(r.dedup_scope, "root:1");
  EXPECT_EQ(r.document_header, "Title: A");
  EXPECT_EQ(r.judge_context, "defines: f");
  EXPECT_TRUE(r.judged_by_header);
  EXPECT_TRUE(r.is_orphan_cache);
  EXPECT_EQ(r.start_line, 3);
  EXPECT_EQ(r.end_line, 4);
  // The candidate's line range fills both the display span and the retrieve span, so a later
  // change to the displayed lines need not alter the row's identity.
  EXPECT_EQ(r.retrieve_start_line, 3);
  EXPECT_EQ(r.retrieve_end_line, 4);
  EXPECT_EQ(r.retrieve_anchor_lines, std::vector<std::int64_t>{3});
  EXPECT_DOUBLE_EQ(r.score, 0.9);
  EXPECT_DOUBLE_EQ(r.vec_score, 0.3);
  EXPECT_DOUBLE_EQ(r.fts_score, 0.7);
  EXPECT_DOUBLE_EQ(r.rerank_score, 0.0);
  EXPECT_EQ(r.path_score, 0.5);
  EXPECT_EQ(r.memory_evidence, c.memory_evidence);
  EXPECT_EQ(r.source_class, "dialogue");
  EXPECT_EQ(r.source_kind, "pdf");
  EXPECT_EQ(r.extractor, "ripgrep");
  EXPECT_EQ(r.text_owner, "sidecar");
  EXPECT_EQ(r.visual_state, "text");
  EXPECT_EQ(r.line_semantics, "physical");
  EXPECT_FALSE(r.remote_meta);  // never carried
  EXPECT_FALSE(r.is_web);
  EXPECT_FALSE(r.web_url);
  EXPECT_FALSE(r.section_id);
  EXPECT_EQ(r.result_type, "chunk");
  ASSERT_TRUE(r.degrade_reasons);
  EXPECT_EQ(*r.degrade_reasons, (std::vector<std::string>{"a", "b"}));

  // The row owns its reasons: appending to it leaves the candidate and a second row alone.
  SearchResult other = to_result(c, 0.1);
  r.degrade_reasons->push_back("late");
  EXPECT_EQ(c.degrade_reasons.size(), 2u);
  EXPECT_EQ(other.degrade_reasons->size(), 2u);
  EXPECT_DOUBLE_EQ(other.vec_score, 0.0);
  EXPECT_DOUBLE_EQ(other.fts_score, 0.0);

  EXPECT_EQ(noindex_result_key(r),
            (NoIndexResultKey{"src/a.py", 3, 4, unit("span", "chunk", "pdf", "sidecar")}));
}

TEST(ToResult, EmptyListsBecomeAbsentAndWebMetadataMarksAWebRow) {
  CandidateChunk plain = candidate("a.md", 1, 2);
  SearchResult r = to_result(plain, 1.0);
  EXPECT_FALSE(r.degrade_reasons);
  EXPECT_FALSE(r.retrieve_anchor_lines);
  EXPECT_FALSE(r.memory_evidence);
  EXPECT_FALSE(r.source_class);

  CandidateChunk web = candidate("https://example.org/x", 1, 1);
  // An empty object is enough: the presence of web metadata marks the row, not its content, and
  // the URL is then taken from the candidate's path.
  web.web_meta = nlohmann::ordered_json::object();
  SearchResult w = to_result(web, 1.0);
  EXPECT_TRUE(w.is_web);
  EXPECT_EQ(w.web_url, "https://example.org/x");
}

// The locator is chosen in a fixed order: chunk id, then section id, then line span. A chunk or
// section id fills both number fields of the key.
TEST(NoIndexResultKey, LocatorRules) {
  auto row = [] { return SearchResult(-1, "f.py", "x", std::nullopt, std::nullopt, 12, 30, 0.0); };
  struct Case {
    const char* name;
    SearchResult result;
    NoIndexResultKey expected;
  };
  SearchResult chunk0 = row();
  // Zero is a valid chunk id, so the choice must test for a non-negative id rather than a non-zero
  // one. The section id is set too, to show which wins.
  chunk0.chunk_id = 0;
  chunk0.section_id = 7;
  SearchResult section = row();
  section.section_id = 7;
  SearchResult half_span = row();
  // Only the start is overridden: the key takes 10 from the retrieve span and 30 from the display
  // span.
  half_span.retrieve_start_line = 10;
  SearchResult empty_kind = row();
  // Empty strings must give the same defaults as absent values, "raw_text" and "raw"; otherwise
  // equal rows would get different keys.
  empty_kind.source_kind = "";
  empty_kind.text_owner = "";
  SearchResult file_row = row();
  file_row.result_type = "file";
  file_row.text_owner = "ocr";
  const std::vector<Case> cases = {
      {"chunk id 0 wins over a section", chunk0, {"f.py", 0, 0, unit("chunk", "chunk", "raw_text", "raw")}},
      {"section", section, {"f.py", 7, 7, unit("section", "chunk", "raw_text", "raw")}},
      {"each span end falls back alone", half_span, {"f.py", 10, 30, unit("span", "chunk", "raw_text", "raw")}},
      {"empty texts count as absent", empty_kind, {"f.py", 12, 30, unit("span", "chunk", "raw_text", "raw")}},
      {"type and owner enter the unit", file_row, {"f.py", 12, 30, unit("span", "file", "raw_text", "ocr")}},
  };
  for (const auto& c : cases) EXPECT_EQ(noindex_result_key(c.result), c.expected) << c.name;
}

TEST(NoIndexResultKey, IgnoresRenderingAndScoresButNotTheTextOwner) {
  SearchResult a(-1, "f.py", "x", std::nullopt, std::nullopt, 5, 9, 0.1);
  // Setting the retrieve span matters here. Without it the key would fall back to start_line, and
  // moving that to 6 below would change the key.
  a.retrieve_start_line = 5;
  a.retrieve_end_line = 9;
  SearchResult b = copy_search_result(a, [](SearchResult& r) {
    r.content = "other";
    r.display_content = "L6: other";
    r.start_line = 6;  // the display span moved; the retrieve span did not
    r.score = 0.9;
    r.rerank_score = 3.0;
  });
  // Same file and same lines, but text from another owner counts as a different result, so both
  // rows survive deduplication.
  SearchResult c = copy_search_result(a, [](SearchResult& r) { r.text_owner = "sidecar"; });
  NoIndexResultKeySet keys{noindex_result_key(a)};
  EXPECT_TRUE(keys.count(noindex_result_key(b)));
  EXPECT_FALSE(keys.count(noindex_result_key(c)));
}

TEST(ResultHelpers, TextAndPrerankQuality) {
  // Title, header and content are joined by newlines in that order. Absent or empty parts are
  // skipped along with their newline, so the all-empty row gives an empty string.
  SearchResult r(-1, "f", "body", std::nullopt, "head", 1, 1, 0.0);
  EXPECT_EQ(noindex_result_text(r), "head\nbody");
  r.title = "T";
  EXPECT_EQ(noindex_result_text(r), "T\nhead\nbody");
  SearchResult empty(-1, "f", "", "", "", 1, 1, 0.0);
  EXPECT_EQ(noindex_result_text(empty), "");
  SearchResult only_content(-1, "f", "body", "", std::nullopt, 1, 1, 0.0);
  EXPECT_EQ(noindex_result_text(only_content), "body");

  // The quality is the largest of these three scores with a floor of zero: -1, -2 and -3 give 0.0,
  // while 0.2, 0.7 and 0.1 give 0.7.
  r.source_score = -1;
  r.fts_score = -2;
  r.vec_score = -3;
  EXPECT_EQ(noindex_prerank_quality(r), 0.0);
  r.source_score = 0.2;
  r.fts_score = 0.7;
  r.vec_score = 0.1;
  EXPECT_EQ(noindex_prerank_quality(r), 0.7);
}

TEST(ResultHelpers, EnvFlagReadsTheRequestEnvironment) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"  TRUE ", true}, {"Yes", true}, {"1", true}, {"on", true}, {std::nullopt, false},
      {"", false},       {"0", false},  {"no", false}, {"y", false}, {"false", false},
  };
  for (const auto& [value, on] : cases) {
    // Each case gets its own request environment for one pass of the loop. For nullopt the name is
    // left out of the map, which differs from setting it to an empty string.
    request_env::EnvMap env;
    if (value) env["KAVRI_TEST_SWITCH"] = *value;
    request_env::use_request_env scope(env);
    EXPECT_EQ(env_flag_enabled("KAVRI_TEST_SWITCH"), on) << value.value_or("<unset>");
  }
}

TEST(ResultHelpers, SamplesStopReadingOnceFull) {
  // Values are trimmed before they are compared, so " a" and "a" are one entry; empty and absent
  // ones use up no room in the sample.
  const std::vector<std::optional<std::string>> values = {" a", "a", "", std::nullopt, "b ", "c"};
  EXPECT_EQ(sample_unique_strings(values, 2), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sample_unique_strings(values, 5), (std::vector<std::string>{"a", "b", "c"}));

  // Each read of an element raises the counter. The values run 0, 1, 2, 0 and so on, so a limit of
  // 2 is met after two reads, and the other 998 elements stay untouched.
  int drawn = 0;
  auto lazy = std::views::iota(0, 1000) | std::views::transform([&drawn](int i) {
                ++drawn;
                return std::to_string(i % 3);
              });
  EXPECT_EQ(sample_unique_strings(lazy, 2), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(drawn, 2);

  // Three chunks of one file give a single path. The same helper also accepts shared pointers to
  // result rows, as the second call shows.
  std::vector<CandidateChunk> chunks = {candidate("a.py", 1, 2), candidate("a.py", 5, 6), candidate("a.py", 9, 9)};
  EXPECT_EQ(file_sample(chunks, 50), std::vector<std::string>{"a.py"});
  std::vector<std::shared_ptr<SearchResult>> rows = {
      std::make_shared<SearchResult>(to_result(chunks[0], 1.0)),
      std::make_shared<SearchResult>(-1, "b.py", "x", std::nullopt, std::nullopt, 1, 1, 0.0)};
  EXPECT_EQ(file_sample(rows, 50), (std::vector<std::string>{"a.py", "b.py"}));
}

TEST(PathOverlap, Variants) {
  // Variants are added beside the word, not in its place: "ies" becomes "y", "es" is dropped, and
  // a lone "s" is dropped. That is why the non-word "querie" is in the set.
  EXPECT_EQ(path_overlap_token_variants("queries"), (std::set<std::string>{"queries", "query", "querie"}));
  EXPECT_EQ(path_overlap_token_variants("caches"), (std::set<std::string>{"caches", "cach", "cache"}));
  EXPECT_EQ(path_overlap_token_variants("boxes"), (std::set<std::string>{"boxes", "box", "boxe"}));
  // Short words and words ending in "ss" get no variants. Hence "process" does not yield "proces",
  // which the score cases below rely on.
  for (const char* kept : {"ies", "bus", "gas", "process"})
    EXPECT_EQ(path_overlap_token_variants(kept), std::set<std::string>{kept}) << kept;
}

TEST(PathOverlap, Scores) {
  struct Case {
    const char* path;
    std::vector<std::string> keywords;
    double expected;
  };
  // The score is the share of keyword tokens found in the path. "classes" reaches "class" through
  // its variants and "loader" does not, giving 1 of 2; "user profile" is split and also gives 0.5.
  // With no usable token on either side the score is 0.0.
  const std::vector<Case> cases = {
      {"src/utils/queries.py", {"query"}, 1.0},
      {"lib/class.py", {"classes", "loader"}, 0.5},
      {"lib/process.py", {"proces"}, 0.0},
      {"lib/a.py", {}, 0.0},
      {"lib/a.py", {"检索"}, 0.0},
      {"检索/文件", {"query"}, 0.0},
      {"lib/a.py", {"query query"}, 0.0},
      {"lib/queries.py", {"query query", "Query"}, 1.0},
      {"app/user.py", {"user profile"}, 0.5},
      {"src/foo_bar.rs", {"foo"}, 0.0},  // the underscore joins a path token
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(path_overlap_score(c.path, c.keywords), c.expected) << c.path;
}

}  // namespace
}  // namespace kavri::local_search::shared
