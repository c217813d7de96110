// The name legs of the hint ladder over a real repository listing: filename stems
// and word pairs, dotted module references, their caps, and the ladder reaching them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kavri/search/local_search/code_hints/code_hints.h"
#include "hint_repo.h"
#include "test_files.h"

namespace {

namespace ch = kavri::local_search::code_hints;
namespace as = kavri::local_search::acquisition_scan;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

Strings relative(const std::vector<fs::path>& files, const fs::path& root) {
  Strings out;
  for (const fs::path& file : files) out.push_back(file.lexically_relative(root).generic_string());
  return out;
}

// A listing of a real tree through a real scanner, counting how often it is asked for.
struct ListedTree {
  kavri::test_support::TempTree tree{"kavri-name-legs"};
  int asked = 0;
  std::shared_ptr<const ch::RepoCodeFileIndex> index;

  ch::RepoCodeFileIndexFactory factory() {
    return [this] {
      ++asked;
      if (!index) {
        as::LocalAcquisitionScanner scanner(tree.root().string(), std::nullopt);
        index = ch::build_repo_code_file_index(tree.root(), std::nullopt, 10.0, scanner);
      }
      return index;
    };
  }
};

TEST(StemHints, TermsAndWordPairs) {
  // Short words, issue words, dotted and hyphenated literals and repeats are no terms;
  // their long pieces are.
  EXPECT_EQ(ch::query_code_stem_hint_terms("inspectdb crashes on auth views; Inspectdb django.db foo-barbaz "
                                           "command settings https://example.com/longpath"),
            (Strings{"inspectdb", "crashes", "views", "django", "barbaz"}));
  EXPECT_EQ(ch::query_code_stem_hint_bigrams("Broken links checker"),
            (Strings{"brokenlinks", "broken-links", "broken_links", "linkschecker", "links-checker",
                     "links_checker"}));
  // A rescue stopword keeps its neighbours from pairing; fenced code forms no pairs;
  // a four-letter word can still be half of a pair.
  EXPECT_EQ(ch::query_code_stem_hint_bigrams("auth backend value checker\n```\nfenced words here\n```\n"),
            (Strings{"authbackend", "auth-backend", "auth_backend"}));
  // Only the first 80 prose words pair up, and the list stops after 48 stems.
  std::string long_query;
  for (int i = 0; i < 100; ++i) long_query += "word" + std::string(1, static_cast<char>('a' + i % 26)) +
                                              std::string(1, static_cast<char>('a' + i / 26)) + " ";
  EXPECT_EQ(ch::query_code_stem_hint_bigrams(long_query).size(), 48u);
  EXPECT_EQ(ch::query_code_stem_hint_terms(long_query).size(), 16u);
}

TEST(StemHints, FilesByWholeStemCodeBeforeDocuments) {
  ListedTree repo;
  repo.tree.write("cmd/inspectdb.py", "x\n");
  repo.tree.write("web/brokenLinks.ts", "x\n");
  for (const char* locale : {"zh", "de", "ko", "en", "ja", "fr"}) {
    repo.tree.write(std::string("docs/") + locale + "/broken-links.md", "x\n");
  }
  for (int i = 0; i < 9; ++i) repo.tree.write("p" + std::to_string(i) + "/common.py", "x\n");
  const auto factory = repo.factory();

  EXPECT_EQ(relative(ch::query_code_stem_hint_files("inspectdb crashes on views", {}, factory), repo.tree.root()),
            Strings{"cmd/inspectdb.py"});
  // The code file through the joined stem first, then the shallowest document copies,
  // ties by path, at most four in all.
  EXPECT_EQ(relative(ch::query_code_stem_hint_files("Broken links checker", {}, factory), repo.tree.root()),
            (Strings{"web/brokenLinks.ts", "docs/de/broken-links.md", "docs/en/broken-links.md",
                     "docs/fr/broken-links.md"}));
  // Nine files of one stem are too many; with one of them held already, eight are not.
  EXPECT_TRUE(ch::query_code_stem_hint_files("common helpers", {}, factory).empty());
  EXPECT_EQ(relative(ch::query_code_stem_hint_files("common helpers", {"p0/common.py", "p3/common.py"}, factory),
                     repo.tree.root()),
            (Strings{"p1/common.py", "p2/common.py", "p4/common.py", "p5/common.py"}));
  EXPECT_EQ(repo.asked, 4);

  // Nothing to look up: the listing is never asked for; no listing: nothing found.
  EXPECT_TRUE(ch::query_code_stem_hint_files("it is a bug", {}, factory).empty());
  EXPECT_EQ(repo.asked, 4);
  EXPECT_TRUE(ch::query_code_stem_hint_files("inspectdb", {}, [] { return nullptr; }).empty());
}

TEST(DottedModuleHints, SuffixesOfTheQueryLiterals) {
  struct Case {
    std::string query;
    std::optional<std::string> file_type;
    Strings suffixes;
  };
  const Case cases[] = {
      {"pkg.mod.func fails", std::nullopt, {"pkg/mod/func.py", "pkg/mod.py"}},
      {"pkg.mod.func fails", " .TS", {"pkg/mod/func.ts", "pkg/mod.ts"}},
      {"os.path lib2.0 models.py example.com docs.io single", std::nullopt, {"os/path.py"}},
      // Exception names last, capitalized leaves before lower-case ones, backticks first.
      {"core.exceptions.ValidationError app.utils.render app.models.User `late.one`",
       std::nullopt,
       {"late/one.py", "app/models/User.py", "app/models.py", "app/utils/render.py", "app/utils.py",
        "core/exceptions/ValidationError.py", "core/exceptions.py"}},
      // One literal in any case, recorded once; a shared prefix gives one suffix.
      {"Foo.Bar then foo.bar, a.b.x and a.b", std::nullopt, {"Foo/Bar.py", "a/b/x.py", "a/b.py"}},
      // A last segment that is a code extension names a file: a.b.c is no module.
      {"a.b.c", std::nullopt, {}},
      // A span with a line break is no span: its literal enters the plain pass.
      {"x.y.Z `q.w\n` ", std::nullopt, {"x/y/Z.py", "x/y.py", "q/w.py"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ch::query_code_dotted_hint_suffixes(c.query, c.file_type), c.suffixes) << c.query;

  // The thirteenth suffix is never produced.
  EXPECT_EQ(ch::query_code_dotted_hint_suffixes("a.b.c.d.e.f.g.h.i.j.k.l.m.n", std::nullopt).size(), 12u);
}

TEST(DottedModuleHints, FilesByWholeTrailingComponents) {
  ListedTree repo;
  repo.tree.write("lib/pkg/mod/func.py", "x\n");
  repo.tree.write("src/pkg/mod.py", "x\n");
  repo.tree.write("src/mypkg/mod.py", "x\n");
  for (const char* dir : {"a", "b", "c", "d", "e"}) repo.tree.write(std::string(dir) + "/many/thing.py", "x\n");
  const auto factory = repo.factory();

  EXPECT_EQ(relative(ch::query_code_dotted_hint_files("pkg.mod.func broke", std::nullopt, {}, factory),
                     repo.tree.root()),
            (Strings{"lib/pkg/mod/func.py", "src/pkg/mod.py"}));
  EXPECT_EQ(relative(ch::query_code_dotted_hint_files("Pkg.Mod", std::nullopt, {}, factory), repo.tree.root()),
            Strings{"src/pkg/mod.py"});
  // Five claims are too many; four are not once one file is held already.
  EXPECT_TRUE(ch::query_code_dotted_hint_files("many.thing", std::nullopt, {}, factory).empty());
  EXPECT_EQ(relative(ch::query_code_dotted_hint_files("many.thing", std::nullopt, {"c/many/thing.py"}, factory),
                     repo.tree.root()),
            (Strings{"a/many/thing.py", "b/many/thing.py", "d/many/thing.py", "e/many/thing.py"}));
  EXPECT_TRUE(ch::query_code_dotted_hint_files("pkg.mod", "ts", {}, factory).empty());
  EXPECT_EQ(repo.asked, 5);

  EXPECT_TRUE(ch::query_code_dotted_hint_files("no dotted names", std::nullopt, {}, factory).empty());
  EXPECT_EQ(repo.asked, 5);
  EXPECT_TRUE(ch::query_code_dotted_hint_files("pkg.mod", std::nullopt, {}, [] { return nullptr; }).empty());
}

TEST(QueryPathHintLadder, NameLegsResolveThroughOneListing) {
  kavri::test_support::HintRepo repo;
  as::LocalAcquisitionScanner scanner(repo.root().string(), std::nullopt);
  ch::HintLadderOptions options;
  options.scanner = &scanner;
  options.head_paths = {"src/web/parser.js"};
  // The dotted leg runs before the stem leg, whatever the query's order; the head
  // file named by its stem takes no slot.
  EXPECT_EQ(relative(ch::query_code_path_hint_files("Widgets and parser break in `app.forms`", repo.root(), options),
                     repo.root()),
            (Strings{"src/app/forms.py", "src/app/Widgets.py"}));
  // Without a scanner there is no listing, so the name legs find nothing.
  options.scanner = nullptr;
  EXPECT_TRUE(ch::query_code_path_hint_files("Widgets break in `app.forms`", repo.root(), options).empty());
}

}  // namespace
