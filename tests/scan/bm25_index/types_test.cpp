/*
 * Pins the plain values of the index interface without opening a store: error texts and their
 * class hierarchy, the complaint about an unknown backend setting, record defaults, and the text
 * form of file kinds. Errors are thrown and caught through base references, as a caller would meet
 * them. The expected strings are compared whole, so a change of wording in the types has to be
 * made here too.
 */
#include "kavri/scan/bm25_index/types.h"

#include <gtest/gtest.h>

namespace kavri::bm25_index::types {
namespace {

TEST(IndexErrors, BudgetExceededMessageAndHierarchy) {
  try {
    throw NominationBudgetExceeded("candidate_budget", 10, 11, 40);
  } catch (const IndexUnavailable& e) {
    const std::string expected = "nomination candidate_budget exceeded: candidate lower bound 11 exceeds limit 10 for 40 files";
    EXPECT_EQ(e.reason(), expected);
    EXPECT_STREQ(e.what(), expected.c_str());
    // The catch is by reference, so the thrown object keeps its concrete type and the cast can
    // reach the budget fields.
    const auto* budget = dynamic_cast<const NominationBudgetExceeded*>(&e);
    ASSERT_NE(budget, nullptr);
    EXPECT_EQ(budget->reason_code(), "candidate_budget");
    EXPECT_EQ(budget->budget_limit(), 10);
    EXPECT_EQ(budget->observed_lower_bound(), 11);
    EXPECT_EQ(budget->universe_count(), 40);
    EXPECT_STREQ(e.type_name(), "NominationBudgetExceeded");
  }
}

TEST(IndexErrors, DeclineIsNotARuntimeError) {
  bool caught_as_runtime = false;
  bool caught_as_error = false;
  try {
    // The inner handler would swallow the exception if it derived from RuntimeError, and the outer
    // one would then never run; the two flags together tell the cases apart.
    try {
      throw IndexUnavailable("no index");
    } catch (const rt::RuntimeError&) {
      caught_as_runtime = true;
    }
  } catch (const rt::Error& e) {
    caught_as_error = true;
    EXPECT_STREQ(e.type_name(), "IndexUnavailable");
    EXPECT_EQ(e.message(), "no index");
  }
  EXPECT_FALSE(caught_as_runtime);
  EXPECT_TRUE(caught_as_error);
}

TEST(UnknownBackendReason, RemovedAndUnknownValues) {
  // Only lower-case es gets the removal text. Quoting follows the value: an apostrophe switches to
  // double quotes, and a backslash or newline is shown escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"es", "KAVRI_BM25_INDEX_BACKEND='es': the es backend was removed; use sqlite or none"},
      {"ES", "KAVRI_BM25_INDEX_BACKEND='ES' is not a known backend (sqlite)"},
      {"lucene", "KAVRI_BM25_INDEX_BACKEND='lucene' is not a known backend (sqlite)"},
      {"it's", "KAVRI_BM25_INDEX_BACKEND=\"it's\" is not a known backend (sqlite)"},
      {"a\\b\n", "KAVRI_BM25_INDEX_BACKEND='a\\\\b\\n' is not a known backend (sqlite)"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(unknown_backend_reason(value), expected) << value;
}

TEST(IndexRecords, Defaults) {
  IndexStats a;
  IndexStats b;
  EXPECT_TRUE(a.build_complete);
  EXPECT_EQ(a.built_at, 0.0);
  EXPECT_EQ(a.schema_version, "bm25-13");
  // Growing one record's list must leave the other's empty.
  a.largest_files.emplace_back("x", 3);
  EXPECT_TRUE(b.largest_files.empty());

  ScanScope scope;
  EXPECT_EQ(scope.kinds, std::vector<FileKind>{FileKind::MAIN});
  EXPECT_FALSE(scope.ext || scope.owner_ext || scope.vision_contract || scope.exclude_dotfiles);
  EXPECT_TRUE(scope.exclude_exts.empty() && scope.path_prefixes.empty());

  IndexedFile f1{.path = "a.py", .kind = FileKind::MAIN, .size = 3, .mtime_ns = 1, .ctime_ns = 2, .ext = "py"};
  IndexedFile f2 = f1;
  EXPECT_EQ(f1.state, (RowState{row_state::Content::TOKENIZED, false}));
  EXPECT_EQ(f1, f2);
  // Equality takes in the row state, so the racy flag alone separates two otherwise equal files.
  f2.state.racy = true;
  EXPECT_NE(f1, f2);

  NominationResult r{{"a", "b"}, 7};
  EXPECT_TRUE(r.read_errors.empty());
  EXPECT_EQ(r.candidate_bytes, 0);
  EXPECT_EQ(r.always_nominate_count, 0);
}

TEST(FileKindText, RoundTrip) {
  for (FileKind k : {FileKind::MAIN, FileKind::CACHE_MD, FileKind::VISION_MD})
    EXPECT_EQ(parse_file_kind(file_kind_value(k)), k);
  EXPECT_EQ(file_kind_value(FileKind::CACHE_MD), "cache_md");
  // Parsing is case-sensitive and answers a bad name with an empty optional.
  EXPECT_FALSE(parse_file_kind("Main").has_value());
}

}  // namespace
}  // namespace kavri::bm25_index::types
