// The two content legs of the hint ladder over real ripgrep scans: diagnostic
// codes and symbol definitions, with their caps, uniqueness and completeness rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kavri/search/local_search/code_hints/code_hints.h"
#include "hint_repo.h"

namespace {

namespace ch = kavri::local_search::code_hints;
namespace as = kavri::local_search::acquisition_scan;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Room for the scans on a loaded machine; the ladder itself never gives more than 2 s.
constexpr std::int64_t kScanSec = 10;

Strings relative(const std::vector<fs::path>& files, const fs::path& root) {
  Strings out;
  for (const fs::path& file : files) out.push_back(file.lexically_relative(root).generic_string());
  return out;
}

// ripgrep searches files in parallel, so files of one code come in scan order.
Strings sorted(Strings values) {
  std::sort(values.begin(), values.end());
  return values;
}

// Returns the raw matches, repeats and letter case included; folding them is left to the leg that
// looks the codes up. Group 0 is the whole match and is set for every match, so the dereference is
// sound.
Strings codes_of(const std::string& query) {
  Strings out;
  for (const auto& match : ch::QUERY_DIAGNOSTIC_CODE_RE().finditer(query)) out.push_back(*match.group());
  return out;
}

TEST(DiagnosticCodeHints, CodeShapes) {
  EXPECT_EQ(codes_of("auth.E003 then admin.E108, auth.E003"), (Strings{"auth.E003", "admin.E108", "auth.E003"}));
  // Each text misses by one detail: a lower-case `e`, two digits instead of three, letters
  // directly after the digits, and a name that starts with a digit.
  EXPECT_TRUE(codes_of("auth.e003 auth.E03 x.E100abc 1auth.E003").empty());
  // A full stop after the code does not spoil it, a hyphen may stand in the name, and four digits
  // are accepted as well as three.
  EXPECT_EQ(codes_of("fields.W342. and my-app.E0011"), (Strings{"fields.W342", "my-app.E0011"}));
}

// The query writes `AUTH.E003` while the files hold `auth.E003`, so the lookup must ignore the
// case of the name. Two codes that share `views.py` give two files, not three.
TEST(DiagnosticCodeHints, FilesHoldingFewEnoughCodesInQueryOrder) {
  kavri::test_support::HintRepo repo;
  as::LocalAcquisitionScanner scanner(repo.root().string(), std::nullopt);
  // auth.E003 sits in models.py and views.py (the test and doc files do not count);
  // admin.E108 only in views.py, which is returned once.
  const auto files =
      ch::query_code_diagnostic_hint_files("fails with AUTH.E003 and admin.E108", repo.root(), std::nullopt, {}, scanner, kScanSec);
  EXPECT_EQ(sorted(relative(files, repo.root())), (Strings{"src/app/models.py", "src/app/views.py"}));

  // A held file is left out of the answer, but the code's other file still comes back. The symbol
  // leg is stricter: there a held sole definer leaves its symbol without an answer.
  const auto held = ch::query_code_diagnostic_hint_files("auth.E003", repo.root(), std::nullopt,
                                                         {"src/app/models.py"}, scanner, kScanSec);
  EXPECT_EQ(relative(held, repo.root()), Strings{"src/app/views.py"});
  EXPECT_TRUE(scanner.complete());
}

TEST(DiagnosticCodeHints, ACodeInMoreThanFourFilesGivesNothingButOthersStillCount) {
  kavri::test_support::HintRepo repo;
  // Five files are one more than a code may have. The code is then dropped whole instead of being
  // cut to four files, since a code spread that widely points nowhere in particular.
  for (int i = 0; i < 5; ++i) repo.tree().write("src/many/m" + std::to_string(i) + ".py", "x = 'core.W001'\n");
  repo.tree().write("src/one/only.py", "y = 'core.W002'\n");
  as::LocalAcquisitionScanner scanner(repo.root().string(), std::nullopt);
  const auto files =
      ch::query_code_diagnostic_hint_files("core.W001 and core.W002", repo.root(), std::nullopt, {}, scanner, kScanSec);
  EXPECT_EQ(relative(files, repo.root()), Strings{"src/one/only.py"});
}

TEST(DiagnosticCodeHints, IncompleteScanOrNoBudgetAnswersNothing) {
  kavri::test_support::HintRepo repo;
  std::string many;
  for (int i = 0; i < 4200; ++i) many += "flag('big.E001')\n";
  repo.tree().write("src/big/flags.py", many);
  std::vector<std::string> reasons;
  as::ScannerOptions options;
  // The scanner writes into `reasons` through this pointer, so the vector is declared first and
  // outlives it.
  options.degrade_reasons = &reasons;
  as::LocalAcquisitionScanner scanner(repo.root().string(), std::nullopt, options);
  // The call without budget has to come first: the capped scan further down leaves its mark on the
  // same scanner, after which the check for completeness would say nothing about this call.
  EXPECT_TRUE(ch::query_code_diagnostic_hint_files("big.E001", repo.root(), std::nullopt, {}, scanner, 0).empty());
  EXPECT_TRUE(scanner.complete());
  // One file holds the code, but the scan stopped at its event cap.
  EXPECT_TRUE(ch::query_code_diagnostic_hint_files("big.E001", repo.root(), std::nullopt, {}, scanner, kScanSec).empty());
  EXPECT_TRUE(scanner.status.cut_off());
  // The reason is recorded once, and the call that had no budget added none.
  EXPECT_EQ(reasons, Strings{"auxiliary_acquisition_capacity_exhausted"});
}

TEST(SymbolDefinitionHints, TermsOfTheQuery) {
  const std::string stack = "TypeError: boom\n    at new DataArray (a.js:1:2)\n  at new Dataset\nat new DataArray\n"
                            "at new foo\n";
  // Indentation and the position in parentheses are optional, the repeated `DataArray` is folded
  // into its first place, and the lower-case `foo` is not taken for a constructor.
  EXPECT_EQ(ch::query_js_stack_constructor_terms(stack), (Strings{"DataArray", "Dataset"}));
  std::string thirteen;
  // Thirteen distinct names are one more than the cap, so the last one is cut.
  for (int i = 0; i < 13; ++i) thirteen += "at new Ctor" + std::to_string(i) + "\n";
  EXPECT_EQ(ch::query_js_stack_constructor_terms(thirteen).size(), 12u);

  // Backticks alone are not enough: the plain lower-case word, the three-letter name and the
  // dotted name are dropped, while an underscore or inner capitals carry a term through. Directive
  // names are turned into class names by capitalizing each piece and joining them, as `code-block`
  // becomes `CodeBlock`.
  const Strings terms = ch::query_code_symbol_hint_terms(
      "`dataset` and `reset_index` of `DataArray`, `Foo`, `DataArray.reset_index`\n.. code-block:: python\n"
      ".. literalinclude:: x\n.. auto_class::\n");
  // Membership is checked instead of the whole list, so the order of the terms and any further
  // ones stay open here.
  for (const char* kept : {"reset_index", "DataArray", "CodeBlock", "Literalinclude", "AutoClass"}) {
    EXPECT_NE(std::find(terms.begin(), terms.end(), kept), terms.end()) << kept;
  }
  for (const char* dropped : {"dataset", "Foo", "DataArray.reset_index"}) {
    EXPECT_EQ(std::find(terms.begin(), terms.end(), dropped), terms.end()) << dropped;
  }
}

TEST(SymbolDefinitionHints, OnlyTheSoleDefinerCounts) {
  kavri::test_support::HintRepo repo;
  // The repository already defines `render_view` in another Python source file; this second
  // definition makes the symbol ambiguous.
  repo.tree().write("src/app/other.py", "def render_view():\n    pass\n");
  as::LocalAcquisitionScanner scanner(repo.root().string(), std::nullopt);
  // DataArray: one source definer beside a test definer; reset_index: async def;
  // render_view: two definers, so nothing.
  const auto files = ch::query_code_symbol_definition_files("", repo.root(), std::string("py"), {}, scanner, kScanSec,
                                                            Strings{"DataArray", "render_view", "reset_index", "Dataset"});
  // The query is empty, so the symbols come from the explicit list alone. The answer follows that
  // list: `DataArray` leads to `models.py` before `Dataset` leads to `forms.py`.
  EXPECT_EQ(relative(files, repo.root()), (Strings{"src/app/models.py", "src/app/forms.py"}));

  // A held definer still counts as one: the symbol is not returned.
  const auto held = ch::query_code_symbol_definition_files("", repo.root(), std::string("py"), {"src/app/models.py"},
                                                           scanner, kScanSec, Strings{"DataArray", "Dataset"});
  EXPECT_EQ(relative(held, repo.root()), Strings{"src/app/forms.py"});
}

TEST(SymbolDefinitionHints, DefinitionKindsFollowTheFileTypeAndMode) {
  kavri::test_support::HintRepo repo;
  as::LocalAcquisitionScanner scanner(repo.root().string(), std::nullopt);
  struct Case {
    std::optional<std::string> file_type;
    Strings symbols;
    bool runtime_only;
    Strings expected;
  };
  // The Go case names three symbols and gets `server.go` once. The file type is normalized, so
  // `.JS` works like `js`. `Shape` appears with and without `runtime_only` and is found just
  // without it, which shows that the flag narrows the kinds of definition that count.
  const Case cases[] = {
      {std::string("go"), {"Serve", "Handler", "Run"}, false, {"src/go/server.go"}},
      {std::string("rs"), {"parse", "emit"}, false, {"src/rs/lib.rs"}},
      {std::string(".JS"), {"Parser", "tokenize"}, false, {"src/web/parser.js"}},
      {std::nullopt, {"Shape"}, true, {}},
      {std::nullopt, {"Shape"}, false, {"src/web/shapes.ts"}},
      {std::nullopt, {"Parse"}, false, {}},
  };
  for (const Case& c : cases) {
    const auto files = ch::query_code_symbol_definition_files("", repo.root(), c.file_type, {}, scanner, kScanSec, c.symbols,
                                                              c.runtime_only);
    // The first symbol labels a failure, so every case must name at least one, even when it
    // expects no file.
    EXPECT_EQ(relative(files, repo.root()), c.expected) << c.symbols.front();
  }
}

}  // namespace
