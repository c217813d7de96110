/*
 * Checks how the count of documents without usable derived text travels from a search report to
 * the user. The diagnostic is looked up in the report, turned into a hint that can name a command,
 * and returned in a document slice while the hint is logged as a warning. The first three tests
 * feed these functions hand-made JSON; the last runs the built program on a temporary tree and
 * reads both its output streams.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "kavri/rt/log.h"
#include "kavri/search/search.h"
#include "kavri_program.h"
#include "test_files.h"

namespace kavri::search {
namespace {

using Json = nlohmann::ordered_json;

// Of these counts only unprepared leads to a hint; known_failed is nonzero but adds no text. The
// log lines expected further down depend on that.
const Json kCoverage = {{"unprepared", 3},     {"stale_matched", 0},    {"stale_needs_augmentation", 0},
                        {"known_failed", 1},   {"legacy_unmigrated", 0}, {"untrusted_stores", 0},
                        {"examples", {"a.pdf"}}};

TEST(DerivedCoverageTest, ReadsTheDiagnosticFromEitherPlaceOfAReport) {
  // A report can have two shapes: one root nests the diagnostic under noindex, while several roots
  // carry it at the top level.
  const Json nested = {{"noindex", {{"derived_coverage", kCoverage}}}};
  const Json other = {{"unprepared", 9}};
  // A top-level value wins when it is present and not null, even if it is unusable: a 3 there
  // gives nothing and does not fall back to noindex. Null is treated as absent.
  const struct {
    const char* name;
    std::optional<Json> report;
    std::optional<Json> expected;
  } cases[] = {
      {"no report", std::nullopt, std::nullopt},
      {"not a mapping", Json::array({kCoverage}), std::nullopt},
      {"nowhere", Json{{"noindex", {{"trace_id", "t"}}}}, std::nullopt},
      {"noindex not a mapping", Json{{"noindex", "x"}}, std::nullopt},
      {"one root", nested, kCoverage},
      {"several roots", Json{{"derived_coverage", other}}, other},
      {"top level wins", Json{{"derived_coverage", other}, {"noindex", {{"derived_coverage", kCoverage}}}}, other},
      {"null top level falls back", Json{{"derived_coverage", nullptr}, {"noindex", {{"derived_coverage", kCoverage}}}},
       kCoverage},
      {"top level not a mapping", Json{{"derived_coverage", 3}, {"noindex", {{"derived_coverage", kCoverage}}}},
       std::nullopt},
      {"nested not a mapping", Json{{"noindex", {{"derived_coverage", "x"}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trace_report_derived_coverage(c.report), c.expected) << c.name;
  }

  // The copy is the caller's to change.
  const rt::log::CaptureSink quiet;
  std::optional<Json> report = nested;
  // This call also logs its hint, which the sink above takes. The slice is then edited, and the
  // report must not change with it.
  std::optional<Json> slice = derived_coverage_document(report, {"docs"})["derived_coverage"];
  (*slice)["unprepared"] = 0;
  slice->erase("examples");
  EXPECT_EQ((*report)["noindex"]["derived_coverage"], kCoverage);
}

TEST(DerivedCoverageTest, HintNamesOnlyWhatTheUserCanAct) {
  // This ending is shared by the unprepared and stale_matched counts and appears once after both.
  // The other two messages are sentences of their own.
  const char* prepare = ", so their text was not searched; run `kavri prepare docs`";
  const char* augmentation =
      "2 Markdown file(s) matched only in image descriptions older than the file; image augmentation is off "
      "(KAVRI_IMAGE_AUGMENTATION_MODE), so `kavri prepare` cannot refresh them";
  const char* legacy =
      "4 document(s) still have their derived text in a legacy .kavri.d/ folder; `kavri prepare docs --only "
      "convert` moves it into the project store (no model calls)";
  // Parts with a positive count appear in a fixed order. The first two are joined by a semicolon,
  // then augmentation and legacy follow after full stops. In the lenient case stale_matched "2"
  // counts as 2, while unprepared "5" is dropped because that count must be an integer.
  const struct {
    Json coverage;
    std::optional<std::string> hint;
  } cases[] = {
      {Json::object(), std::nullopt},
      {{{"unprepared", 3}, {"stale_matched", 1}},
       "3 PDF/Office document(s) are not prepared; 1 matched only in stale prepared text" + std::string(prepare)},
      {{{"unprepared", 3}}, "3 PDF/Office document(s) are not prepared" + std::string(prepare)},
      {{{"stale_matched", 2}, {"legacy_unmigrated", 4}},
       "2 matched only in stale prepared text" + std::string(prepare) + ". " + legacy},
      // An unknown count alone is not actionable.
      {{{"unprepared", nullptr}, {"stale_matched", 0}, {"stale_needs_augmentation", 0}, {"legacy_unmigrated", 0}},
       std::nullopt},
      {{{"unprepared", 0}, {"stale_matched", 0}, {"stale_needs_augmentation", 2}}, std::string(augmentation)},
      {{{"known_failed", 7}, {"untrusted_stores", 2}, {"examples", {"a.pdf"}}}, std::nullopt},
      {{{"unprepared", 1}, {"stale_needs_augmentation", 2}, {"legacy_unmigrated", 4}},
       "1 PDF/Office document(s) are not prepared" + std::string(prepare) + ". " + augmentation + ". " + legacy},
      // Lenient counts: a numeric string counts, junk and booleans do not; the
      // exact counts take integers only.
      {{{"stale_matched", "2"}, {"unprepared", "5"}, {"legacy_unmigrated", true}},
       "2 matched only in stale prepared text" + std::string(prepare)},
      {{{"stale_matched", "many"}, {"stale_needs_augmentation", false}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derived_coverage_hint(c.coverage, "docs"), c.hint) << c.coverage.dump();
  }
  EXPECT_EQ(derived_coverage_hint(std::nullopt, "docs"), std::nullopt);
}

TEST(DerivedCoverageTest, DocumentSliceLogsOneLineNamingTheSearchedPaths) {
  const std::optional<Json> report = Json{{"noindex", {{"derived_coverage", kCoverage}}}};
  // Paths are quoted for a shell only when needed: a space, a quote, a leading tilde or an empty
  // string needs it, while the punctuation in the fourth case does not. An inner single quote
  // closes the string, adds a quoted quote and opens it again. Three paths are still listed, but
  // four become a placeholder.
  const struct {
    std::vector<std::string> paths;
    std::string target;
  } cases[] = {
      {{"docs"}, "docs"},
      {{"a", "my docs", "c/d.pdf"}, "a 'my docs' c/d.pdf"},
      {{"it's", ""}, "'it'\"'\"'s' ''"},
      {{"~/x", "@%+=:,./-_Az9"}, "'~/x' @%+=:,./-_Az9"},
      {{"a", "b", "c", "d"}, "<path>"},
  };
  for (const auto& c : cases) {
    // A fresh sink for each case, so the one record checked below belongs to this call.
    rt::log::CaptureSink sink;
    EXPECT_EQ(derived_coverage_document(report, c.paths), (Json{{"derived_coverage", kCoverage}}));
    const auto records = sink.records();
    // Stops the test when there is no record, since records[0] would then be out of range.
    ASSERT_EQ(records.size(), 1u) << c.target;
    EXPECT_EQ(records[0].level, rt::log::Level::WARNING);
    EXPECT_EQ(records[0].message, "3 PDF/Office document(s) are not prepared, so their text was not searched; run "
                                  "`kavri prepare " + c.target + "`");
  }

  // Nothing to say: an empty slice and no line; a diagnostic without a hint still
  // rides in the slice.
  const std::optional<Json> silent = Json{{"derived_coverage", {{"unprepared", nullptr}, {"stale_matched", 0}}}};
  // In the third case the diagnostic exists but holds only a null and a zero count, so it stays in
  // the slice although no line is logged.
  for (const auto& [given, slice] : std::vector<std::pair<std::optional<Json>, Json>>{
           {std::nullopt, Json::object()},
           {Json{{"noindex", 1}}, Json::object()},
           {silent, Json{{"derived_coverage", (*silent)["derived_coverage"]}}}}) {
    rt::log::CaptureSink sink;
    EXPECT_EQ(derived_coverage_document(given, {"docs"}), slice);
    EXPECT_TRUE(sink.records().empty());
  }
}

// The real program: a PDF without derived text beside a matching note is reported
// in the JSON document and named once on standard error, and the page is still
// complete with its usual exit status.
TEST(DerivedCoverageProgram, AnUnpreparedDocumentIsReportedBesideACompletePage) {
  // A missing binary skips the test and does not fail it, so the other tests can run without
  // building the program.
  if (!std::filesystem::exists(test_support::kavri_binary())) GTEST_SKIP() << "build the `kavri` target first";
  test_support::TempTree tree("kavri-coverage-tree");
  tree.write("notes.md", "# Quarterly budget\n\nThe quarterly budget review is in the manual.\n");
  // The PDF repeats the query words, but it has no derived text, so it is expected to show up as a
  // count of 1.
  tree.write("manual.pdf", "%PDF-1.4\n% quarterly budget review, not converted yet\n");
  // The home is a separate tree, so the tagger files written into it are not among the files
  // searched.
  test_support::TempTree home("kavri-coverage-home");
  std::vector<std::string> env = test_support::private_program_env(home.path("home"));
  env.push_back("NLTK_DATA=" + test_support::write_test_tagger(home.path("nltk")));
  const std::string root = tree.root().string();
  // The root appears unquoted, which holds only while the temporary path has no character that
  // needs shell quoting.
  const std::string hint =
      "1 PDF/Office document(s) are not prepared, so their text was not searched; run `kavri prepare " + root + "`";

  const test_support::KavriRun run = test_support::run_kavri(
      {"search", "--mode", "fast", "--json", "quarterly budget review", root}, std::nullopt, std::chrono::seconds(60), env);
  ASSERT_EQ(run.status, 0) << run.err;
  const Json doc = Json::parse(run.out);
  EXPECT_FALSE(doc["results"].empty());
  EXPECT_FALSE(doc.contains("complete")) << run.out;
  ASSERT_TRUE(doc["derived_coverage"].is_object()) << run.out;
  EXPECT_EQ(doc["derived_coverage"]["unprepared"], 1) << run.out;
  std::size_t lines = 0;
  // Counts occurrences of the hint, moving one character past each match. Zero would mean a lost
  // warning and two a repeated one.
  for (std::size_t at = run.err.find(hint); at != std::string::npos; at = run.err.find(hint, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << run.err;

  // Once the document has gone there is nothing to report.
  std::filesystem::remove(tree.path("manual.pdf"));
  // Same arguments and same home as before, so anything the first run stored there must not bring
  // the old count back.
  const test_support::KavriRun clean = test_support::run_kavri(
      {"search", "--mode", "fast", "--json", "quarterly budget review", root}, std::nullopt, std::chrono::seconds(60), env);
  ASSERT_EQ(clean.status, 0) << clean.err;
  // The key is left out altogether when nothing is unprepared, not kept with a zero count.
  EXPECT_FALSE(Json::parse(clean.out).contains("derived_coverage")) << clean.out;
  EXPECT_EQ(clean.err.find("not prepared"), std::string::npos) << clean.err;
}

}  // namespace
}  // namespace kavri::search
