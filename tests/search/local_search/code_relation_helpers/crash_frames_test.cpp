#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "repo_fixture.h"

namespace kavri::local_search::code_relation_helpers {
namespace {

using kavri::testing::RepoFixture;
using kavri::testing::SearchScope;

class CrashFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("app/__init__.py", "");
    repo.write("app/cli.py",
               "import os\n"
               "from app import helpers\n"
               "from app.core import engine\n"
               "from .util import tidy\n"
               "import app.store.disk as disk\n"
               "\n"
               "@register(flag=os.getenv('X'))\n"
               "def main(argv):\n"
               "    prepare(argv)\n"
               "    return engine.run(argv)\n"
               "\n"
               "def prepare(argv):\n"
               "    helpers.fix(argv)\n"
               "    tidy(argv)\n"
               "    disk.save(argv)\n"
               "\n"
               "def local():\n"
               "    return main([])\n");
    repo.write("app/helpers/__init__.py", "from .fixer import fix\n");
    repo.write("app/helpers/fixer.py", "def fix(argv):\n    return argv\n");
    repo.write("app/core/__init__.py", "");
    repo.write("app/core/engine.py", "class Engine:\n    def run(self):\n        pass\n\ndef run(argv):\n    return 0\n");
    repo.write("app/util.py", "def tidy(x):\n    pass\n");
    repo.write("app/store/__init__.py", "");
    repo.write("app/store/disk.py", "async def save(x):\n    pass\n\ndef save(x):\n    pass\n");
    repo.write("app/broken.py", "def main(:\n    helpers.fix()\n");
  }

  static std::string frame(const std::string& path, const std::string& function) {
    return "  File \"" + path + "\", line 12, in " + function + "\n";
  }

  std::vector<std::string> relative(const std::vector<std::pair<std::filesystem::path, std::optional<std::filesystem::path>>>& pairs) const {
    std::vector<std::string> out;
    for (const auto& [file, surface] : pairs) {
      out.push_back(std::filesystem::relative(file, repo.root()).generic_string() +
                    (surface ? " via " + std::filesystem::relative(*surface, repo.root()).generic_string() : ""));
    }
    return out;
  }

  RepoFixture repo;
  SearchScope search;
};

TEST_F(CrashFrames, TheLastRepositoryFrameIsTheCrashSite) {
  struct Case {
    std::string query;
    std::optional<std::string> function;  // none: no frame
  };
  const std::vector<Case> cases{
      {"no traceback here", std::nullopt},
      {frame("app/cli.py", "<module>"), std::nullopt},
      {frame("argparse.py", "parse"), std::nullopt},
      {frame("/usr/lib/python3.12/site-packages/app/cli.py", "main"), "main"},
      {frame("C:\\work\\proj\\app\\cli.py", "prepare"), "prepare"},
      {frame("App/cli.py", "main"), std::nullopt},
      {frame("app/cli.py", "main") + frame("app/util.py", "tidy") + frame("/usr/lib/python3.12/json.py", "x"), "tidy"},
  };
  for (const Case& c : cases) {
    const auto found = code_crash_frame_project_frame(c.query, repo.root());
    ASSERT_EQ(found.has_value(), c.function.has_value()) << c.query;
    if (found) {
      EXPECT_EQ(found->second, *c.function) << c.query;
    }
  }
}

TEST_F(CrashFrames, CalleesThroughImportsHelpersAndSurfaces) {
  // main calls prepare (a helper of the same file) and engine.run; prepare reaches
  // helpers.fix through the package surface, tidy through a relative import and
  // disk.save; the fourth file fills the cap.
  const auto pairs = code_crash_frame_callee_pairs(frame("app/cli.py", "main"), repo.root());
  EXPECT_THAT(relative(pairs), ::testing::ElementsAre("app/core/engine.py", "app/helpers/fixer.py via app/helpers/__init__.py",
                                                       "app/helpers/__init__.py", "app/util.py"));
  EXPECT_EQ(code_crash_frame_callee_files(frame("app/cli.py", "main"), repo.root()).size(), 4u);

  const auto from_prepare = code_crash_frame_callee_pairs(frame("app/cli.py", "prepare"), repo.root());
  EXPECT_THAT(relative(from_prepare), ::testing::ElementsAre("app/helpers/fixer.py via app/helpers/__init__.py",
                                                             "app/helpers/__init__.py", "app/util.py",
                                                             "app/store/disk.py"));
  // A function that calls only same-file code lists nothing; neither does a text
  // that does not parse or a function the file does not define.
  EXPECT_TRUE(code_crash_frame_callee_pairs(frame("app/cli.py", "missing"), repo.root()).empty());
  EXPECT_TRUE(code_crash_frame_callee_pairs(frame("app/broken.py", "main"), repo.root()).empty());
  EXPECT_TRUE(code_crash_frame_callee_pairs("", repo.root()).empty());
}

TEST(CrashFrameParse, Python2FormsDoNotParseAsPython3) {
  RepoFixture repo;
  SearchScope search;
  repo.write("app/util.py", "def tidy(x):\n    pass\n");
  const std::vector<std::pair<std::string, bool>> last_lines{{"    print(\"tidied\", file=x)\n", true},
                                                            {"    print \"tidying\"\n", false},
                                                            {"    exec \"x = 1\"\n", false},
                                                            {"    if argv <> []:\n        pass\n", false}};
  for (std::size_t i = 0; i < last_lines.size(); ++i) {
    repo.write("app/m" + std::to_string(i) + ".py",
               "from .util import tidy\n\ndef main(argv):\n    tidy(argv)\n" + last_lines[i].first);
  }
  for (std::size_t i = 0; i < last_lines.size(); ++i) {
    const std::string query = "  File \"app/m" + std::to_string(i) + ".py\", line 4, in main\n";
    EXPECT_EQ(code_crash_frame_callee_files(query, repo.root()).size(), last_lines[i].second ? 1u : 0u)
        << last_lines[i].first;
  }
}

// Calls are collected level by level in the shape of Python's own tree, which
// decides which callee files come first when more are found than are kept.
TEST(CrashFrameCallOrder, ClausesDefaultsAndElifsStandWherePythonsTreePutsThem) {
  struct Case {
    const char* body;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases{
      // The finally clause's statements are one level below the try, as deep as a
      // list comprehension's element.
      {"def main():\n    try:\n        pass\n    finally:\n        alpha.run()\n"
       "    x = [beta.run() for _ in range(2)]\n",
       {"alpha.py", "beta.py"}},
      // A with statement's context expression is as deep as a call's argument.
      {"def main():\n    with alpha.run() as f:\n        pass\n    x = g(beta.run())\n", {"alpha.py", "beta.py"}},
      // A parameter default is read before the body's calls of the same depth.
      {"def main(x=alpha.run()):\n    beta.run()\n", {"alpha.py", "beta.py"}},
      // A second elif nests inside the first, so its call is deeper than the call in
      // a comprehension's argument after the whole statement.
      {"def main(x):\n    if x:\n        pass\n    elif x > 1:\n        pass\n    elif x > 2:\n"
       "        alpha.run()\n    y = [g(beta.run()) for _ in x]\n",
       {"beta.py", "alpha.py"}},
      // One chain of "and" is one node holding all its operands; a conditional
      // expression holds its test first.
      {"def main(x):\n    return g() and h() and beta.run() and alpha.run()\n", {"beta.py", "alpha.py"}},
      {"def main(x):\n    return alpha.run() if beta.run() else None\n", {"beta.py", "alpha.py"}},
      {"def main():\n    x = alpha.run() \\\n        if beta.run() else None\n", {"beta.py", "alpha.py"}},
      // A dictionary display holds its keys first; an unpacked mapping is a value.
      {"def main():\n    d = {'k': alpha.run(), beta.run(): 1}\n", {"beta.py", "alpha.py"}},
      {"def main():\n    d = {**alpha.run()}\n    e = [beta.run()]\n", {"alpha.py", "beta.py"}},
      // One assignment however many targets it chains; a callee in parentheses.
      {"def main():\n    x = y = alpha.run()\n    beta.run()\n", {"alpha.py", "beta.py"}},
      {"def main():\n    (alpha.run)()\n    beta.run()\n", {"alpha.py", "beta.py"}},
      // The parts of an implicitly concatenated string are one string.
      {"def main():\n    s = 'a' f'{alpha.run()}'\n    t = [[beta.run()]]\n", {"alpha.py", "beta.py"}},
      // Bare comma-separated expressions, in a statement or a subscript, form a tuple.
      {"def main():\n    alpha.run(),\n    x = beta.run()\n", {"beta.py", "alpha.py"}},
      {"def main(d):\n    x = d[alpha.run(), 1]\n    y = [beta.run()]\n", {"beta.py", "alpha.py"}},
      // A case's guard is its expression.
      {"def main(x):\n    match x:\n        case 1 if alpha.run():\n            pass\n    z = [beta.run()]\n",
       {"alpha.py", "beta.py"}},
  };
  for (const Case& c : cases) {
    RepoFixture repo;
    SearchScope search;
    repo.write("alpha.py", "def run():\n    pass\n");
    repo.write("beta.py", "def run():\n    pass\n");
    repo.write("app/main.py", std::string("import alpha, beta\n\n") + c.body);
    std::vector<std::string> files;
    for (const auto& path : code_crash_frame_callee_files("  File \"app/main.py\", line 3, in main\n", repo.root())) {
      files.push_back(std::filesystem::relative(path, repo.root()).generic_string());
    }
    EXPECT_EQ(files, c.files) << c.body;
  }
}

TEST(CrashFrameDefines, PlainAndIndentedDefinitionsOnly) {
  EXPECT_TRUE(code_crash_frame_defines("class A:\n    def run(self):\n        pass\n", "run"));
  EXPECT_TRUE(code_crash_frame_defines("class Run(Base):\n    pass\n", "Run"));
  EXPECT_FALSE(code_crash_frame_defines("async def run():\n    pass\n", "run"));
  EXPECT_FALSE(code_crash_frame_defines("def runner():\n    pass\n", "run"));
  EXPECT_FALSE(code_crash_frame_defines("x = run()\n", "run"));
  EXPECT_TRUE(code_crash_frame_defines("def a.b():\n", "a.b"));
}

}  // namespace
}  // namespace kavri::local_search::code_relation_helpers
