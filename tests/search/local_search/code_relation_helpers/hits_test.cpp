/*
 * Checks how page rows become rescue hits for files that the page's sources import or name.
 * Distinct page files act as ranked seeds, their relations are walked in order, and files already
 * present are left out. The priorities expected here start at 2.0 for a relation in the seed's own
 * directory and 1.0 elsewhere, lose 1/20 per seed rank and 0.03 per relation position, and gain
 * 0.6 for each further hit up to two. Files are written before the first lookup, since an open
 * SearchScope memoizes what it reads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "repo_fixture.h"

namespace kavri::local_search::code_relation_helpers {
namespace {

namespace fs = std::filesystem;
using kavri::testing::RepoFixture;
using kavri::testing::SearchScope;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

SearchResult row(const std::string& path) { return SearchResult(-1, path, "text", std::nullopt, std::nullopt, 1, 1, 1.0); }

std::vector<SearchResult> page(std::initializer_list<const char*> paths) {
  std::vector<SearchResult> rows;
  for (auto p : paths) rows.push_back(row(p));
  return rows;
}

// (file, source, priority, source_file, companion) of each hit.
using Hit = std::tuple<std::string, std::string, double, std::string, std::string>;
// Besides flattening the hits, this checks for each one that the result's score equals its
// priority, so every test that goes through it covers that rule as well.
std::vector<Hit> summary(const std::vector<CodeFileRescueHit>& hits) {
  std::vector<Hit> out;
  for (const auto& h : hits) {
    EXPECT_DOUBLE_EQ(h.result.score, h.priority) << h.result.file_path;
    out.emplace_back(h.result.file_path, h.source, h.priority, h.source_file, h.companion_file);
  }
  return out;
}

// Priorities are sums of fractions such as 0.03 and 0.6, so they are compared within 1e-9 rather
// than exactly.
MATCHER_P5(IsHit, file, source, priority, source_file, companion, "") {
  const auto& [f, s, p, sf, c] = arg;
  return f == file && s == source && std::abs(p - priority) < 1e-9 && sf == source_file && c == companion;
}

// A small shop package: relative and absolute imports, a package surface, a
// symbol named only in a comment, and a test file per module.
class ShopRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("shop/__init__.py", "from .cart import Cart\nfrom .pricing import price\n");
    // TaxTable occurs here in a comment and is defined in shop/tax.py, which cart.py does not
    // import. That mention alone yields the symbol_relation hit.
    repo.write("shop/cart.py",
               "from .pricing import price\nfrom shop.models import Item\n\n"
               "# totals are rounded by TaxTable\nclass Cart:\n    items: list[Item]\n");
    repo.write("shop/pricing.py", "from .tax import rate\n\ndef price(item):\n    return rate()\n");
    repo.write("shop/tax.py", "class TaxTable:\n    pass\n\ndef rate():\n    return 1\n");
    repo.write("shop/models.py", "class Item:\n    pass\n");
    repo.write("app/main.py", "import shop\nfrom shop import cart\n");
    for (auto module : {"cart", "pricing", "tax", "models"})
      repo.write("shop/tests/test_" + std::string(module) + ".py",
                 "from shop." + std::string(module) + " import *\n");
    repo.write("app/tests/test_main.py", "from app.main import *\n");
  }
  RepoFixture repo;
  // Declared after repo, so the scope is destroyed before the tree it has been reading.
  SearchScope search;
};

TEST_F(ShopRepo, SeedsYieldScoredOrderedHitsForOmittedSources) {
  // The repeated cart.py row takes no rank of its own: cart.py is 0, test_cart.py is 1 and main.py
  // is 2. The test file holds a rank but seeds nothing.
  auto rows = page({"shop/cart.py", "shop/cart.py", "shop/tests/test_cart.py", "app/main.py"});
  const std::set<std::string> present{"shop/cart.py", "shop/tests/test_cart.py", "app/main.py"};
  auto hits = summary(code_relation_source_hits(rows, repo.root(), present, std::nullopt));
  // Symbol hits follow the import relations whatever their priority: tax.py has 2.0 and still
  // comes after the surface at 0.87.
  EXPECT_THAT(hits, ElementsAre(
                        // Reached from cart.py (rank 0, same directory) and again through the
                        // package surface from main.py: one convergence bonus.
                        IsHit("shop/pricing.py", "relation", 2.0 + 0.6, "shop/cart.py", ""),
                        IsHit("shop/models.py", "relation", 2.0 - 0.03, "shop/cart.py", ""),
                        // main.py is the third distinct file: rank 2 of 20, relation order 1.
                        IsHit("shop/__init__.py", "relation", 1.0 - 0.1 - 0.03, "app/main.py", ""),
                        IsHit("shop/tax.py", "symbol_relation", 2.0, "shop/cart.py", "")));
}

TEST_F(ShopRepo, ASurfaceHopCarriesTheSurfaceAsCompanion) {
  // main.py yields cart.py, then the surface, then pricing.py through the surface. cart.py is
  // present and gives no hit, yet it uses up position 0, so the surface loses 0.03 and pricing.py
  // 0.06.
  auto rows = page({"app/main.py"});
  auto hits = summary(code_relation_source_hits(rows, repo.root(), {"app/main.py", "shop/cart.py"}, std::nullopt));
  EXPECT_THAT(hits, ElementsAre(IsHit("shop/__init__.py", "relation", 1.0 - 0.03, "app/main.py", ""),
                                IsHit("shop/pricing.py", "relation", 1.0 - 0.06, "app/main.py", "shop/__init__.py")));
}

TEST_F(ShopRepo, GatesAndSeedsThatYieldNothing) {
  auto rows = page({"shop/cart.py", "app/main.py"});
  EXPECT_THAT(code_relation_source_hits(rows, std::nullopt, {}, std::nullopt), IsEmpty());
  EXPECT_THAT(code_relation_source_hits(rows, repo.root(), {}, "md"), IsEmpty());
  // A test file, a file that is not code and a path that does not exist may all stand on the page,
  // but none of them works as a seed.
  EXPECT_THAT(code_relation_source_hits(page({"shop/tests/test_cart.py", "README.md", "gone.py"}), repo.root(), {},
                                        std::nullopt),
              IsEmpty());
  // A filter keeps only its own type, also among the relations.
  EXPECT_EQ(code_relation_source_hits(rows, repo.root(), {"shop/cart.py"}, "py").size(), 4u);
  EXPECT_THAT(code_relation_source_hits(rows, repo.root(), {}, "ts"), IsEmpty());
}

TEST(CodeRelationSourceHits, SeedWindowAndSourceHints) {
  RepoFixture repo;
  SearchScope search;
  std::vector<SearchResult> rows;
  for (int i = 0; i < 25; ++i) {
    std::string name = "many/f" + std::to_string(10 + i) + ".py";
    // Two of the 25 files import something: f13.py at rank 3, inside the seed window, and f32.py
    // at rank 22, beyond it.
    repo.write(name, i == 22 ? "import other.target\n" : i == 3 ? "import other.near\n" : "");
    rows.push_back(row(name));
  }
  repo.write("other/target.py");
  repo.write("other/near.py");
  // The pairs are compared with exact doubles, unlike IsHit, so the expected values are written as
  // the calculation 1.0 - rank / 20. A priority may fall below zero: rank 22 gives -0.1 and the
  // hit is still returned.
  auto files = [](const std::vector<CodeFileRescueHit>& hits) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& h : hits) out.emplace_back(h.result.file_path, h.priority);
    return out;
  };
  using P = std::pair<std::string, double>;
  EXPECT_THAT(files(code_relation_source_hits(rows, repo.root(), {}, std::nullopt)),
              ElementsAre(P{"other/near.py", 1.0 - 3.0 / 20}));
  // A hint beyond the window seeds at its own rank (22 / 20), a hint inside it is not
  // added twice, and a hint that is not on the page seeds nothing.
  EXPECT_THAT(files(code_relation_source_hits(rows, repo.root(), {}, std::nullopt,
                                              std::set<std::string>{"many/f32.py", "many/f13.py", "x.py"})),
              ElementsAre(P{"other/near.py", 1.0 - 3.0 / 20}, P{"other/target.py", 1.0 - 22.0 / 20}));
}

TEST(CodeRelationSourceHits, ConvergenceIsCappedAndTiesSortByPath) {
  RepoFixture repo;
  SearchScope search;
  // The imports are deliberately not in alphabetical order. The positions 0, 1 and 2 give 2.2,
  // 2.17 and 2.14, so zeta.py stays ahead of alpha.py; path order matters only between equal
  // priorities.
  for (auto seed : {"s/a.py", "s/b.py", "s/c.py", "s/d.py"}) repo.write(seed, "import lib.shared\nimport lib.zeta\nimport lib.alpha\n");
  repo.write("lib/shared.py");
  repo.write("lib/zeta.py");
  repo.write("lib/alpha.py");
  // The best seed, s/a.py at rank 0, supplies the base priority and the source_file. The other
  // three seeds would add 1.8, which the cap holds to 1.2.
  auto hits = summary(code_relation_source_hits(page({"s/a.py", "s/b.py", "s/c.py", "s/d.py"}), repo.root(),
                                                {"s/a.py", "s/b.py", "s/c.py", "s/d.py"}, std::nullopt));
  // Four seeds reach each file: the bonus counts at most two extra hits.
  EXPECT_THAT(hits, ElementsAre(IsHit("lib/shared.py", "relation", 1.0 + 1.2, "s/a.py", ""),
                                IsHit("lib/zeta.py", "relation", 1.0 - 0.03 + 1.2, "s/a.py", ""),
                                IsHit("lib/alpha.py", "relation", 1.0 - 0.06 + 1.2, "s/a.py", "")));

  // Equal priorities: z/b.py from the top seed in another directory (1.0), y/a.py
  // from a hinted seed at rank 20 in its own directory (2.0 - 20/20).
  RepoFixture ties;
  SearchScope tie_search;
  ties.write("x/seed.py", "import z.b\n");
  ties.write("y/seed.py", "import y.a\n");
  ties.write("z/b.py");
  ties.write("y/a.py");
  std::vector<SearchResult> tie_rows{row("x/seed.py")};
  // These 19 rows name files that are not on disk. They yield no hits but fill ranks 1 to 19,
  // which puts y/seed.py at rank 20.
  for (int i = 0; i < 19; ++i) tie_rows.push_back(row("absent/f" + std::to_string(i) + ".py"));
  tie_rows.push_back(row("y/seed.py"));
  auto tied = summary(code_relation_source_hits(tie_rows, ties.root(), {}, std::nullopt,
                                                std::set<std::string>{"y/seed.py"}));
  // Both priorities are 1.0, so the path decides, and y/a.py comes first although z/b.py was
  // reached from the higher seed.
  EXPECT_THAT(tied, ElementsAre(IsHit("y/a.py", "relation", 1.0, "y/seed.py", ""),
                                IsHit("z/b.py", "relation", 1.0, "x/seed.py", "")));
}

TEST(CodeRelationSourceHits, ASubPackageSurfaceReachedThroughASurfaceHasNoCompanion) {
  RepoFixture repo;
  SearchScope search;
  repo.write("app.py", "import pkg\n");
  // Both files are reached through pkg/__init__.py at positions 1 and 2. core.py names that
  // surface as its companion, while the sub-package, being a surface itself, leaves the field
  // empty.
  repo.write("pkg/__init__.py", "import pkg.sub\nimport pkg.core\n");
  repo.write("pkg/sub/__init__.py");
  repo.write("pkg/core.py");
  auto hits = summary(code_relation_source_hits(page({"app.py"}), repo.root(), {"app.py"}, std::nullopt));
  EXPECT_THAT(hits, ElementsAre(IsHit("pkg/__init__.py", "relation", 1.0, "app.py", ""),
                                IsHit("pkg/sub/__init__.py", "relation", 1.0 - 0.03, "app.py", ""),
                                IsHit("pkg/core.py", "relation", 1.0 - 0.06, "app.py", "pkg/__init__.py")));
}

TEST(UniqueResultEntries, OnePairPerFileInPageOrder) {
  // The number in each pair counts distinct files, not rows: c.py is the fifth row but gets 2.
  // Seed ranks elsewhere in these tests follow the same count.
  auto entries = unique_result_entries(page({"a.py", "a.py", "b.py", "a.py", "c.py"}));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].first, 2);
  EXPECT_EQ(entries[2].second.file_path, "c.py");
  EXPECT_THAT(unique_result_entries({}), IsEmpty());
}

}  // namespace
}  // namespace kavri::local_search::code_relation_helpers
