/*
 * Runs the localizer over a temporary repository and compares the proposed paths and the
 * diagnostics with exact expectations. The ordering tests call detail::localize_code_issue_with
 * and hand it a parser with canned evidence, which separates the driver's rules from issue
 * parsing; the last test sends whole issue texts through localize_code_issue. The fixture's
 * symbols differ in how many files define them, which decides whether a definition scan may
 * propose them. Diagnostics keep their keys in insertion order, so the key list shows how far a
 * run got.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kavri/search/local_search/code_localizer/code_localizer.h"
#include "kavri/rt/errors.h"
#include "localizer_repo.h"

namespace kavri::local_search::code_localizer {
namespace {

using issue_evidence::IssueEvidence;
using issue_evidence::IssueStackFrame;
using testing::LocalizerRepo;
using V = std::vector<std::string>;
using J = nlohmann::ordered_json;

// ordered_json iterates in insertion order, so the result can be compared as a sequence. A plain
// json object would yield sorted names and hide the order.
V keys(const J& object) {
  V out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

// A parser that returns fixed evidence, for the driver's own ordering rules.
detail::IssueParser fixed(IssueEvidence evidence) {
  // The closure owns a copy of the evidence and returns a new copy on each call, so the parser
  // stays valid after the argument is gone. Both call arguments are ignored.
  return [evidence](std::string_view, const V&) { return evidence; };
}

// Repeated paths are passed on as they are, which leaves removing them to the driver. The lists
// are taken by value, so their strings can be moved out without touching the caller's.
IssueEvidence grounded(V frames, V localization) {
  IssueEvidence e;
  for (std::string& path : frames) e.stack_frames.push_back(IssueStackFrame{std::move(path), "", 1, std::nullopt});
  e.localization_paths = std::move(localization);
  return e;
}

class LocalizerDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write_standard();
    repo.write("a/x.py", "x = 1\n");
    repo.write("a/y.py", "y = 1\n");
    repo.write("b/z.py", "z = 1\n");
    repo.write("src/a.js", "export function alphaSym() {}\n");
    // Three defining files put betaSym over the limit for a usable symbol, while gammaSym with its
    // two files below stays within it. Adding or removing a copy changes the ambiguity test.
    for (const char* dir : {"one", "two", "three"}) {
      repo.write(std::string("src/") + dir + "/b.js", "export function betaSym() {}\n");
    }
    repo.write("lib/c.js", "export function gammaSym() {}\n");
    repo.write("src/c.js", "export function gammaSym() {}\n");
  }
  std::string root() const { return repo.root().string(); }
  LocalizerRepo repo;
};

TEST_F(LocalizerDriverTest, EarlyExitsSayWhyAndKeepOnlyWhatWasReached) {
  auto [none, diag] = localize_code_issue("anything", std::nullopt, std::nullopt);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(diag.dump(), R"({"enabled":true,"reason":"non_code_scope","proposals":[]})");
  // A real root does not help when the requested type is not a code type: the reason is the same
  // as with no root at all.
  EXPECT_EQ(localize_code_issue("anything", root(), ".md").second["reason"], "non_code_scope");

  // A README and a test file leave the layout empty, so the run stops before parsing and reports
  // source_files as 0.
  LocalizerRepo docs_only;
  docs_only.write("README.md", "readme\n");
  docs_only.write("tests/test_a.py", "def test_a():\n    pass\n");
  auto [empty, no_files] = localize_code_issue("fooBar()", docs_only.root().string(), std::nullopt);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(no_files.dump(), R"({"enabled":true,"reason":"no_source_files","proposals":[],"source_files":0})");

  rt::log::CaptureSink sink;
  const detail::IssueParser failing = [](std::string_view, const V&) -> IssueEvidence {
    throw rt::ValueError("bad issue");
  };
  auto [failed, parse_diag] = detail::localize_code_issue_with(failing, "x", root(), std::nullopt, {});
  EXPECT_TRUE(failed.empty());
  // source_files is present because the layout is listed before the parser runs; issue_evidence is
  // absent because the parser threw.
  EXPECT_EQ(keys(parse_diag), (V{"enabled", "reason", "proposals", "source_files"}));
  EXPECT_EQ(parse_diag["reason"], "issue_evidence_error");
  const V messages = testing::warnings(sink);
  ASSERT_EQ(messages.size(), 1u);
  // rfind with position 0 is a prefix test, so whatever the log message carries after the error
  // text is left open.
  EXPECT_EQ(messages[0].rfind("Code localizer issue parsing failed\nValueError: bad issue", 0), 0u) << messages[0];

  // Unlike the ValueError above, an interrupt must leave the driver instead of becoming a reason
  // in the diagnostics.
  const detail::IssueParser interrupted = [](std::string_view, const V&) -> IssueEvidence {
    throw rt::KeyboardInterrupt();
  };
  EXPECT_THROW(detail::localize_code_issue_with(interrupted, "x", root(), std::nullopt, {}), rt::KeyboardInterrupt);
}

TEST_F(LocalizerDriverTest, GroundedPathsComeFirstAndFiveStopTheScans) {
  // The second a/x.py and the second a/y.py are dropped, which leaves three grounded paths, frames
  // before localization paths. alphaSym then adds src/a.js and parse_config adds the loader; the
  // copy of parse_config in tests/test_loader.py is not proposed.
  auto [proposals, diag] = detail::localize_code_issue_with(
      fixed(grounded({"a/x.py", "a/y.py", "a/x.py"}, {"b/z.py", "a/y.py"})), "alphaSym() and `parse_config()`",
      root(), std::nullopt, {});
  // Definition sites follow the grounded paths and never move them.
  EXPECT_EQ(proposals, (V{"a/x.py", "a/y.py", "b/z.py", "src/a.js", "app/config/loader.py"}));
  EXPECT_EQ(diag["reason"], "structured_issue");
  EXPECT_EQ(diag["proposals"], J(proposals));
  EXPECT_EQ(keys(diag), (V{"enabled", "reason", "proposals", "source_files", "issue_evidence", "definition_symbols",
                           "import_scopes", "scoped_sites", "definition_sites", "strong_proposals"}));

  // Two frames and four localization paths make six distinct files, so src/c.js falls off at the
  // limit of five. The text holds an import and a call on purpose: with the list already full,
  // neither may start a scan, and the scan keys stay out of the diagnostics.
  auto [five, full] = detail::localize_code_issue_with(
      fixed(grounded({"a/x.py", "a/y.py"}, {"b/z.py", "src/a.js", "lib/c.js", "src/c.js"})),
      "import { alphaSym } from 'preact'\nalphaSym()", root(), std::nullopt, {});
  EXPECT_EQ(five, (V{"a/x.py", "a/y.py", "b/z.py", "src/a.js", "lib/c.js"}));
  EXPECT_FALSE(full.contains("import_scopes"));
  EXPECT_FALSE(full.contains("definition_sites"));
  EXPECT_EQ(full["strong_proposals"], J::array());
}

TEST_F(LocalizerDriverTest, ImportScopedSitesAreStrongAndRepositorySitesFollow) {
  // The package name makes preact/hooks resolve to the hooks directory of the root, where useHook
  // is defined.
  repo.write("package.json", R"({"name": "preact"})");
  repo.write("hooks/src/state.js", "export function useHook() {}\n");
  auto [proposals, diag] = detail::localize_code_issue_with(
      fixed(IssueEvidence{}), "import { useHook } from 'preact/hooks'\nthen `alphaSym()` fails", root(),
      std::nullopt, {});
  EXPECT_EQ(proposals, (V{"hooks/src/state.js", "src/a.js"}));
  // The reason names the scoped find even though alphaSym also added a file through the repository
  // scan; that file is not listed as strong.
  EXPECT_EQ(diag["reason"], "import_scoped_definition");
  EXPECT_EQ(diag["strong_proposals"], J(V{"hooks/src/state.js"}));
  EXPECT_EQ(diag["import_scopes"], J::parse(R"([["preact/hooks", "hooks"]])"));
}

TEST_F(LocalizerDriverTest, AmbiguousSymbolsProposeNothing) {
  auto [proposals, diag] = detail::localize_code_issue_with(
      fixed(IssueEvidence{}), "alphaSym() breaks betaSym() and gammaSym()", root(), std::nullopt, {});
  // betaSym is missing from both the proposals and the site counts, since three files define it.
  // gammaSym contributes both of its files, after alphaSym, following the order of the text.
  EXPECT_EQ(proposals, (V{"src/a.js", "lib/c.js", "src/c.js"}));
  EXPECT_EQ(diag["definition_sites"], J::parse(R"({"alphaSym": 1, "gammaSym": 2})"));
  EXPECT_EQ(diag["reason"], "definition_site");

  // Plain prose yields no symbol, so no repository scan runs and definition_sites is never added,
  // while strong_proposals is still written as an empty list.
  auto [nothing, plain] =
      detail::localize_code_issue_with(fixed(IssueEvidence{}), "It crashes when I click the button.", root(),
                                       std::nullopt, {});
  EXPECT_TRUE(nothing.empty());
  EXPECT_EQ(plain["reason"], "no_grounded_paths");
  EXPECT_EQ(plain["definition_symbols"], 0);
  EXPECT_EQ(plain["strong_proposals"], J::array());
  EXPECT_FALSE(plain.contains("definition_sites"));
}

TEST_F(LocalizerDriverTest, BothScansReportAnUnreadablePathOnce) {
  // The import makes deep a scope, so the scoped scan and the repository scan both run into the
  // same unopenable chain. A count of 1 shows that the two reports are merged by path. The file at
  // its end defines parse_config too, yet only the loader is proposed.
  repo.write_too_deep("deep", "def parse_config():\n    pass\n");
  auto [proposals, diag] = detail::localize_code_issue_with(
      fixed(IssueEvidence{}), "from deep import parse_config\n`parse_config()` fails", root(), std::nullopt, {});
  EXPECT_EQ(proposals, V{"app/config/loader.py"});
  EXPECT_EQ(diag["import_scopes"], J::parse(R"([["deep", "deep"]])"));
  ASSERT_TRUE(diag.contains("definition_unreadable")) << diag.dump();
  EXPECT_EQ(diag["definition_unreadable"]["count"], 1);
  EXPECT_EQ(diag["definition_unreadable"]["examples"].size(), 1u);
  EXPECT_EQ(keys(diag).back(), "definition_unreadable");
}

TEST_F(LocalizerDriverTest, PastedIssuesInThreeLanguagesNameTheirFiles) {
  repo.write("native/parse.c", "int parse_token(const char *s) {\n  return 0;\n}\n");
  // The directories in front of app/ do not exist in the repository, so a frame can match only by
  // its trailing part, such as app/server.py. The proposals keep the order of the traceback.
  const std::string python_issue =
      "ConfigLoader crashes on an empty file\n\n"
      "Traceback (most recent call last):\n"
      "  File \"/home/dev/proj/app/server.py\", line 4, in handle_request\n"
      "  File \"/home/dev/proj/app/config/loader.py\", line 8, in parse_config\n"
      "ValueError: empty\n";
  // The file is named twice, once in prose and once in the compiler line with its position, and
  // must be proposed once.
  const std::string c_issue =
      "Build fails on gcc 13\n\n"
      "Compiling native/parse.c stops with:\n\n"
      "native/parse.c:42:10: error: implicit declaration of function 'parse_token'\n";
  const std::string go_issue =
      "panic: runtime error: invalid memory address or nil pointer dereference\n\n"
      "goroutine 1 [running]:\n"
      "example.com/svc.(*Server).HandleRequest(0x0)\n"
      "\t/home/dev/proj/svc/retry.go:6 +0x1d\n";
  const std::vector<std::pair<std::string, V>> cases{
      {python_issue, {"app/server.py", "app/config/loader.py"}},
      {c_issue, {"native/parse.c"}},
      {go_issue, {"svc/retry.go"}},
  };
  for (const auto& [issue, files] : cases) {
    auto [proposals, diag] = localize_code_issue(issue, root(), std::nullopt);
    EXPECT_EQ(proposals, files) << diag.dump();
    EXPECT_EQ(diag["reason"], "structured_issue");
  }
  // The request's file type narrows the layout the issue is grounded against.
  auto [python_only, diag] = localize_code_issue(python_issue, root(), "py");
  EXPECT_EQ(python_only, (V{"app/server.py", "app/config/loader.py"}));
  // Both frames still ground after the layout is cut down to Python files, because both lie in
  // app/.
  EXPECT_EQ(diag["issue_evidence"]["stack_frames"], 2);
}

}  // namespace
}  // namespace kavri::local_search::code_localizer
