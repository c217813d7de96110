// Which written paths count as installed-package code, and how the results of the
// hint legs are admitted: display paths under the root, no repeats, four at most.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kavri/search/local_search/code_hints/code_hints.h"
#include "hint_repo.h"

namespace {

namespace ch = kavri::local_search::code_hints;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Purely lexical: links are not followed, so the result shows the path as it was admitted.
Strings relative(const std::vector<fs::path>& files, const fs::path& root) {
  Strings out;
  for (const fs::path& file : files) out.push_back(file.lexically_relative(root).generic_string());
  return out;
}

TEST(QueryPathHintDependencyParts, WholeComponentsOfInstalledPackageTrees) {
  // Components match whole and without regard to case: "Site-Packages" counts, while
  // "site-packages-old" and "my-venv" do not. An empty component or an empty list is no match.
  const struct {
    Strings parts;
    bool dependency;
  } cases[] = {
      {{"lib", "Site-Packages", "x.py"}, true},
      {{"NODE_MODULES", "dep", "index.js"}, true},
      {{"app", ".Venv", "x.py"}, true},
      {{"dist-packages"}, true},
      {{".tox", "a.py"}, true},
      {{"nodemodules", "x.js"}, false},
      {{"site-packages-old", "x.py"}, false},
      {{"my-venv", "x.py"}, false},
      {{""}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ch::query_code_path_has_dependency_parts(c.parts), c.dependency)
        << (c.parts.empty() ? "<none>" : c.parts.front());
  }
  // The whole mention, including its leading "app/", is replaced by one space, which leaves three
  // spaces in a row.
  EXPECT_EQ(ch::strip_query_code_dependency_paths("see app/.venv/lib/x.py and app/venv_utils/x.py"),
            "see   and app/venv_utils/x.py");
}

TEST(QueryPathHintDependencyParts, TheDirectPathLegSkipsInstalledPackageMentions) {
  kavri::test_support::HintRepo repo;
  // Both files exist, so the first is skipped for its path and not because it is missing.
  repo.tree().write("app/.venv/lib/x.py", "def x():\n    pass\n");
  repo.tree().write("app/venv_utils/x.py", "def x():\n    pass\n");
  EXPECT_EQ(relative(ch::query_code_path_hint_files("app/.venv/lib/x.py then app/venv_utils/x.py", repo.root()),
                     repo.root()),
            Strings{"app/venv_utils/x.py"});
}

TEST(QueryPathHintAdmission, LegResultsTakeFreeSlotsInOrder) {
  kavri::test_support::HintRepo repo;
  // The second argument holds the head paths, which are already taken: forms.py is offered below
  // and must not show up in the result.
  ch::QueryPathHintAdmission admission(repo.root(), {"src/app/forms.py"});
  admission.admit_leg({repo.path("src/app/models.py"), repo.path("src/app/forms.py")});
  // A file another leg already admitted, and a head path, take no slot.
  admission.admit_leg({repo.path("src/app/models.py"), repo.path("src/app/views.py"), repo.path("src/go/server.go")});
  EXPECT_EQ(relative(admission.resolved(), repo.root()),
            (Strings{"src/app/models.py", "src/app/views.py", "src/go/server.go"}));
  // With three admitted, a leg of three new files admits only its first.
  admission.admit_leg({repo.path("src/rs/lib.rs"), repo.path("src/web/parser.js"), repo.path("src/web/shapes.ts")});
  EXPECT_EQ(relative(admission.resolved(), repo.root()),
            (Strings{"src/app/models.py", "src/app/views.py", "src/go/server.go", "src/rs/lib.rs"}));
  EXPECT_TRUE(admission.full());
  // With all four slots taken, a new file is ignored and those admitted earlier stay.
  admission.admit_leg({repo.path("models.py")});
  EXPECT_EQ(admission.resolved().size(), 4u);
  admission.admit_leg({});
  EXPECT_EQ(admission.resolved().size(), 4u);
}

TEST(QueryPathHintAdmission, ACandidateOutsideTheRootGivesWayToTheNext) {
  kavri::test_support::HintRepo repo;
  kavri::test_support::TempTree outside("kavri-hint-outside");
  const std::string elsewhere = outside.write("lib/far.py", "def far():\n    pass\n");
  // The link lies under the root but its target does not, so a check of the written path alone
  // would let it in.
  fs::create_symlink(elsewhere, repo.path("src/app/far.py"));
  ch::QueryPathHintAdmission admission(repo.root(), {});
  // Repeating the same file fills one slot, not three, which leaves room for the legs that follow.
  for (int i = 0; i < 3; ++i) admission.admit_leg({repo.path("src/app/models.py")});
  admission.admit_leg({repo.path("src/app/views.py"), repo.path("src/go/server.go")});
  // Three slots are taken here. The link and the outside file are both refused without using up
  // the last one, so lib.rs gets it and models.py comes too late.
  admission.admit_leg({repo.path("src/app/far.py"), elsewhere, repo.path("src/rs/lib.rs"), repo.path("models.py")});
  EXPECT_EQ(relative(admission.resolved(), repo.root()),
            (Strings{"src/app/models.py", "src/app/views.py", "src/go/server.go", "src/rs/lib.rs"}));
  // A refused path is not recorded as seen either.
  EXPECT_EQ(admission.seen().count("src/app/far.py"), 0u);
}

}  // namespace
