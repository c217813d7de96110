// The page head and the string-only reference index of what head files import, link
// or name by path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_reference_fill/code_reference_fill.h"
#include "test_files.h"

namespace kavri::local_search::code_reference_fill {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

Rows rows_of(const std::vector<std::string>& files) {
  Rows rows;
  for (const std::string& file : files) rows.emplace_back(-1, file, "x", std::nullopt, std::nullopt, 1, 1, 1.0);
  return rows;
}

TEST(PageHeadFiles, FirstSevenDistinctFilesOfTheVisiblePage) {
  const Rows four = rows_of({"a", "b", "a", "c", "b", "d", "a", "c", "d", "b"});
  EXPECT_THAT(page_head_files(four, 10), ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(page_head_files(four, 3), ElementsAre("a", "b"));
  EXPECT_THAT(page_head_files(four, 0), IsEmpty());
  // Rows past the tenth never count, whatever top_k is.
  const Rows late = rows_of({"a", "a", "a", "a", "a", "a", "a", "a", "a", "a", "z"});
  EXPECT_THAT(page_head_files(late, 50), ElementsAre("a"));
  const Rows distinct = rows_of({"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10", "f11"});
  EXPECT_THAT(page_head_files(distinct, 10), ElementsAre("f0", "f1", "f2", "f3", "f4", "f5", "f6"));
}

TEST(ReferenceKeys, ModuleAndReferenceKeys) {
  const std::vector<std::pair<std::string, std::string>> module_keys{
      {"src/pkg/util.py", "src/pkg/util"}, {"src/pkg/__init__.py", "src/pkg"}, {"src/pkg/index.ts", "src/pkg"},
      {"src/pkg/mod.py", "src/pkg"},
      {"setup.py", "setup"},             {"index.ts", "."},                  {"docs/index.md", "docs"},
      {"lib/index.d.ts", "lib/index.d"}, {"Makefile", "Makefile"},          {"a/.env", "a/.env"},
      {"a/mod.rs", "a"}};
  for (const auto& [path, key] : module_keys) EXPECT_EQ(module_key(path), key) << path;
  const std::vector<std::pair<std::string, std::string>> ref_keys{
      {"super::util::Thing", "util/Thing"}, {"crate::a::self::b", "a/b"}, {"pkg/sub/", "pkg/sub"},
      {" pkg.mod.name ", "pkg/mod/name"},   {"os", "os"},                 {"::", ""},
      {"a..b", "a/b"}};
  for (const auto& [ref, key] : ref_keys) EXPECT_EQ(ref_key(ref), key) << ref;
}

struct MatchCase {
  std::string head;  // display path of the head file
  std::string text;
  std::vector<std::string> matched;
  std::vector<std::string> unmatched;
};

TEST(ReferenceIndex, MatchesWhatTheHeadReferencesByStringAlone) {
  const std::vector<MatchCase> cases{
      // Relative paths resolve against the head's directory. A module reference with
      // its extension matches no module key; only the literal path in the quotes
      // names the file.
      {"web/app/main.ts", "import { u } from './util';\nimport x from '../lib/x.js';\nrequire('./cfg.json')\n",
       {"web/app/util.ts", "web/app/util/index.ts", "web/app/util.js", "web/lib/x.js"},
       {"web/lib/x.ts", "web/app/cfg.ts", "web/app/other.ts", "app/util.ts"}},
      // A dotted module matches on whole trailing segments, its parent package too.
      {"app/main.py", "from pkg.mod import name\n",
       {"src/pkg/mod.py", "pkg/mod.py", "src/pkg/mod/__init__.py", "src/pkg/__init__.py", "lib/pkg.py"},
       {"src/xpkg/mod.py", "src/pkg/other.py"}},
      // A bare name is a sibling of the head file only, never a package surface.
      {"src/app/main.py", "import utils\n",
       {"src/app/utils.py", "src/app/utils.js"},
       {"src/other/utils.py", "src/app/utils/__init__.py", "utils.py"}},
      // Scoped packages, import maps and URLs add nothing.
      {"src/main.ts", "import a from '@scope/pkg/x';\nimport b from '#internal/y';\n",
       {},
       {"scope/pkg/x.ts", "internal/y.ts", "pkg/x.ts"}},
      // Markdown links (fragment dropped) and literal paths, relative to the head and as written.
      {"docs/guide/readme.md", "See [setup](../install.md#linux) and src/app/main.py, or [root](/abs/x.md).\n",
       {"docs/install.md", "src/app/main.py", "docs/guide/src/app/main.py"},
       {"install.md", "abs/x.md", "docs/guide/install.md"}},
      // Use declarations lose crate/self/super.
      {"src/lib.rs", "use crate::store::cache;\nmod parse;\n",
       {"src/store/cache.rs", "src/store/mod.rs", "src/parse.rs"},
       {"parse.rs", "src/cache.rs"}},
  };
  for (const MatchCase& c : cases) {
    ReferenceIndex index;
    index.add_file(c.head, c.text);
    for (const std::string& path : c.matched) EXPECT_TRUE(index.matches(path)) << c.head << " -> " << path;
    for (const std::string& path : c.unmatched) EXPECT_FALSE(index.matches(path)) << c.head << " -> " << path;
  }
}

TEST(ReferenceIndex, DottedRelativeReferencesClimbFromTheHeadDirectory) {
  ReferenceIndex index;
  index.add_file("src/pkg/mod.py", "from . import util\nfrom .. import other\n");
  EXPECT_THAT(index.exact_keys, UnorderedElementsAre("src/pkg/util", "src/pkg", "src/other", "src"));
  EXPECT_EQ(index.suffix_keys, index.exact_keys);
  EXPECT_THAT(index.local_keys, IsEmpty());
  EXPECT_EQ(index.size(), 8u);

  // "./" at the root resolves to "." and "." at the root to "": both dropped.
  ReferenceIndex root;
  root.add_file("main.py", "from . import x\nrequire('./')\n");
  EXPECT_THAT(root.exact_keys, ElementsAre("x"));
  root.add_file("main.js", "require('./')\n");
  EXPECT_EQ(root.size(), 2u);

  // The index of two files is the union of each file's index.
  ReferenceIndex a, b, both;
  a.add_file("x/a.py", "import utils\n");
  b.add_file("y/b.py", "import utils\nfrom m.n import k\n");
  both.unite(a);
  both.unite(b);
  EXPECT_TRUE(both.matches("x/utils.py"));
  EXPECT_TRUE(both.matches("y/utils.py"));
  EXPECT_TRUE(both.matches("z/m/n.py"));
  EXPECT_EQ(both.size(), a.size() + b.size());
}

class HeadReferencesTest : public ::testing::Test {
 protected:
  test_support::TempTree dir_{"kavri-head-refs"};
  fs::path root_ = dir_.root();

  void write(const std::string& rel, std::string_view text) { test_support::write_file((root_ / rel).string(), text); }
};

TEST_F(HeadReferencesTest, ReadsOnlyReadableHeadFilesWithinTheByteCap) {
  const std::string import_line = "import util\n";
  write("app/at_cap.py", import_line + std::string(400000 - import_line.size(), '#'));
  write("app/over_cap.py", "import other\n" + std::string(400000, '#'));
  write("app/empty.py", "");
  const ReferenceIndex index = head_references({"app/at_cap.py", "app/over_cap.py", "app/empty.py", "app/gone.py"}, root_);
  EXPECT_THAT(index.local_keys, ElementsAre(std::make_pair(std::string("app"), std::string("util"))));
  EXPECT_EQ(index.size(), 1u);
  // An absolute row path is shown relative to the root; a missing one keeps its own
  // form with empty and "." segments dropped.
  EXPECT_EQ(display((root_ / "app/at_cap.py").string(), root_), "app/at_cap.py");
  EXPECT_EQ(display("app/./at_cap.py", root_), "app/at_cap.py");
  EXPECT_EQ(display("./src//x/../y.py", root_), "src/x/../y.py");
}

}  // namespace
}  // namespace kavri::local_search::code_reference_fill
