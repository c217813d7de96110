/*
 * Checks the rules that link a support file to the source it covers, measure how many search terms
 * a file holds, and sort files by role. Stem and role cases work from strings alone, whereas the
 * counterpart and evidence cases write real files first, since their results depend on what exists
 * and can be read. A path that is not support has neither a stem nor counterparts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "repo_fixture.h"

namespace kavri::local_search::code_relation_helpers {
namespace {

using kavri::testing::RepoFixture;
using kavri::testing::SearchScope;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One affix is taken off, the prefix first, so `test_foo_test.py` keeps `foo_test`. A name with
// nothing left after the prefix stays whole, as `test_.py` shows. `Test_Foo.py` still counts as
// support but keeps its capitalised prefix, and `tests/utils.py` counts through its directory.
TEST(CodeSupportCounterpartStem, AffixesAndSupportNames) {
  struct Case {
    const char* path;
    std::optional<std::string> stem;
  };
  for (const Case& c : std::initializer_list<Case>{{"test_foo.py", "foo"},
                                                  {"foo_test.go", "foo"},
                                                  {"src/__tests__/Button.test.tsx", "Button"},
                                                  {"pkg/foo.spec.ts", "foo"},
                                                  {"lib/foo_tests.py", "foo"},
                                                  {"a/b.tests.js", "b"},
                                                  {"test_foo_test.py", "foo_test"},
                                                  {"tests/utils.py", "utils"},
                                                  {"src/foo.py", std::nullopt},
                                                  {"README.md", std::nullopt},
                                                  {"x/test_a.kts", std::nullopt},
                                                  {"test_.py", "test_"},
                                                  {"Test_Foo.py", "Test_Foo"}}) {
    EXPECT_EQ(code_support_counterpart_stem(c.path), c.stem) << c.path;
  }
}

TEST(CodeSupportCounterpartPaths, ProbesMirrorsInOrderWithExactCase) {
  RepoFixture repo;
  SearchScope search;
  const auto unit_foo = repo.write("pkg/unit/foo.py", "def foo(): pass\n");
  const auto lib_foo = repo.write("pkg/lib/unit/_foo.py", "def foo(): pass\n");
  const auto ts_foo = repo.write("pkg/unit/foo.ts", "export function foo() {}\n");
  repo.write("pkg/tests/unit/test_foo.py", "from pkg.unit.foo import foo\n");
  repo.write("pkg/tests/unit/foo.py", "# a helper beside the tests, itself support\n");
  repo.write("Pkg/Unit/foo.py", "");

  // Both suffixes in `pkg/unit` come before the `pkg/lib/unit` mirror, where the name has a
  // leading underscore. The helper under `pkg/tests` has the right stem but is left out as support
  // itself.
  EXPECT_THAT(code_support_counterpart_paths("pkg/tests/unit/test_foo.py", repo.root(), std::nullopt),
              ElementsAre(unit_foo, ts_foo, lib_foo));
  EXPECT_THAT(code_support_counterpart_paths("pkg/tests/unit/test_foo.py", repo.root(), "py"),
              ElementsAre(unit_foo, lib_foo));
  EXPECT_THAT(code_support_counterpart_paths("pkg/unit/foo.py", repo.root(), std::nullopt), IsEmpty());
  EXPECT_THAT(code_support_counterpart_paths("pkg/TESTS/unit/test_foo.py", repo.root(), std::nullopt),
              ElementsAre(unit_foo, ts_foo, lib_foo));
}

TEST(CodeNeighborFileEvidence, CountsPathAndTextAndZeroForUnreadable) {
  RepoFixture repo;
  SearchScope search;
  const auto file = repo.write("pkg/cache.py", "def Evict(): pass\n");
  // `cache` is found in the path and `evict` in the text despite its capital, so two of three
  // terms match.
  EXPECT_EQ(code_neighbor_file_evidence(file, "pkg/cache.py", {"cache", "evict", "absent"}),
            (types::CodeFileRescueEvidence{2, 2.0 / 3.0}));
  // The path contains `gone`, yet an unreadable file scores zero, so a path match alone earns
  // nothing.
  EXPECT_EQ(code_neighbor_file_evidence(repo.abs("pkg/gone.py"), "pkg/gone.py", {"gone"}),
            (types::CodeFileRescueEvidence{}));
  const auto big = repo.write("pkg/big.py", std::string(CODE_FILE_RESCUE_NEIGHBOR_MAX_BYTES + 1, 'a'));
  EXPECT_EQ(read_code_file_term_evidence(big, "pkg/big.py", {"big"}), (types::CodeFileRescueEvidence{}));
}

TEST(CodeFileRole, NameNominatesTextVerifies) {
  struct Case {
    const char* path;
    std::optional<std::string> text;
    const char* role;
  };
  // A definition in the text overrides a telling name, even when indented in Python. Missing text
  // is settled by name: `version.py` falls back to implementation, `__init__.py` to surface. Names
  // are case-sensitive, so `VERSION.py` is implementation.
  for (const Case& c : std::initializer_list<Case>{
           {"pkg/version.py", "__version__ = '1.0'\n", "metadata"},
           {"pkg/version.py", "  def bump():\n    pass\n", "implementation"},
           {"pkg/version.py", std::nullopt, "implementation"},
           {"Cargo.toml", "", "metadata"},
           {"src/pkg/__init__.py", "from .a import b\n", "surface"},
           {"src/pkg/__init__.py", "def f():\n  pass\n", "implementation"},
           {"src/pkg/__init__.py", std::nullopt, "surface"},
           {"src/index.ts", "export const f = () => 1\n", "surface"},
           {"VERSION.py", "X = 1\n", "implementation"},
           {"Index.ts", "", "implementation"}}) {
    EXPECT_EQ(code_file_role(c.path, c.text), c.role) << c.path;
  }
  EXPECT_TRUE(code_text_defines_callables("class A: pass\n", ".PY"));
  EXPECT_FALSE(code_text_defines_callables("  func f() {}\n", ".go"));
}

}  // namespace
}  // namespace kavri::local_search::code_relation_helpers
