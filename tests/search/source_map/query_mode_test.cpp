// Query mode over real trees: path scores, directory priors, entry points, section
// titles, directory aggregates and the final node order.
#include <filesystem>

#include <gtest/gtest.h>

#include "kavri/search/source_map/nodes.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
namespace d = kavri::source_map::detail;
using kavri::source_map::SourceMapBudget;
using kavri::source_map::SourceMapNode;
using kavri::source_map::SourceMapResult;
using kavri::test_support::TempTree;

// The pointer refers into the result's own node list, so the result must outlive it and not be
// changed. An id that is not present gives nullptr, which several tests rely on to show that a
// node was left out.
const SourceMapNode* find(const SourceMapResult& r, const std::string& id) {
  for (const auto& n : r.nodes)
    if (n.id == id) return &n;
  return nullptr;
}

std::vector<std::string> ids(const SourceMapResult& r) {
  std::vector<std::string> out;
  for (const auto& n : r.nodes) out.push_back(n.id);
  return out;
}

TEST(SourceMapQuery, PathPriorityAdjustment) {
  // The first path component decides, without regard to case. The query can lift a penalty:
  // "testing" turns tests from -0.15 into 0.45, and "vendor" brings vendor from -0.35 to 0. The
  // token "corpus" does not do so for corpus.full.
  const std::vector<std::tuple<std::string, std::vector<std::string>, double>> cases{
      {"src/a.py", {"x"}, 0.5},
      {"App/main.py", {"x"}, 0.45},
      {"docs/a.md", {}, 0.25},
      {"tests/t.py", {"x"}, -0.15},
      {"tests/t.py", {"testing"}, 0.45},
      {"vendor/lib.py", {"x"}, -0.35},
      {"vendor/lib.py", {"vendor"}, 0.0},
      {"corpus.full/a.txt", {"corpus"}, -0.35},
      {"data", {"x"}, -0.35},  // a file named data at the root counts as the tree
      {"other/a.py", {"x"}, 0.0},
      {"", {"x"}, 0.0},
  };
  for (const auto& [rel, tokens, expected] : cases)
    EXPECT_DOUBLE_EQ(d::path_priority_adjustment(rel, tokens), expected) << rel;
}

TEST(SourceMapQuery, WorkedExample) {
  TempTree tree("sm-query-example");
  const std::string root = tree.root().string();
  // The file's 2.5 is 1.0 for each of the two matched words plus the 0.5 prior for src.
  tree.write("src/config/settings.txt", "# not read as a heading\n");
  tree.write("notes/unrelated.md", "# Config settings\n");  // never opened: its path scores 0
  const SourceMapResult r = d::map_query(root, root, "Config settings", SourceMapBudget{}, std::nullopt);
  // Both directories score the same, so their paths decide and src precedes src/config.
  EXPECT_EQ(ids(r), (std::vector<std::string>{"file:src/config/settings.txt", "dir:src", "dir:src/config"}));
  EXPECT_DOUBLE_EQ(r.nodes[0].score, 2.5);
  EXPECT_EQ(r.nodes[0].reasons, (std::vector<std::string>{"match:config", "match:settings"}));
  // The directory takes 0.45 of its file's 2.5, which is 1.125, and gains 0.02 for the single hit.
  EXPECT_DOUBLE_EQ(r.nodes[1].score, 1.145);
  EXPECT_DOUBLE_EQ(r.nodes[2].score, 1.145);
  EXPECT_EQ(r.nodes[1].summary, "1 matching descendant files");
  EXPECT_EQ(r.nodes[1].hit_count, 1);
  EXPECT_EQ(r.nodes[1].children_count, 1);
  EXPECT_EQ(r.nodes[1].reasons, (std::vector<std::string>{"matching-descendants"}));
  EXPECT_EQ(r.nodes[2].actions, (std::vector<std::string>{"source_map(node_id='dir:src/config')"}));
  // Both files count as scanned, although one scored 0 and produced no node.
  EXPECT_EQ(r.scanned_files, 2);
  EXPECT_EQ(r.total_candidates, 3);
  EXPECT_FALSE(r.truncated);
  EXPECT_TRUE(r.diagnostics.empty());
  EXPECT_EQ(r.path, ".");
  EXPECT_EQ(r.query, "Config settings");

  // With max_depth 1 only top-level directories get nodes; the root never does.
  SourceMapBudget shallow;
  // src/config lies at depth 2 and loses its node, while the file below it stays, since the depth
  // limit applies to directory nodes.
  shallow.max_depth = 1;
  EXPECT_EQ(ids(d::map_query(root, root, "config settings", shallow, std::nullopt)),
            (std::vector<std::string>{"file:src/config/settings.txt", "dir:src"}));
}

TEST(SourceMapQuery, EntryPointsSectionsAndWhatIsNeverOpened) {
  TempTree tree("sm-query-sections");
  const std::string root = tree.root().string();
  tree.write("docs/README.md", "# Overview\n");
  // A root file whose path matches nothing is never opened, whatever its headings say.
  tree.write("notes.md", "# Retry\n## Retry again\n");
  tree.write("lib/retry.py",
             "def unrelated():\n    pass\n\ndef retry_once():\n    pass\n\ndef retry_twice():\n    pass\n\n"
             "class RetryPolicy:\n    pass\n");
  // The path matches, so this file is opened, but its one definition does not match the query.
  tree.write("lib/retry_zero.py", "def nothing():\n    pass\n");
  const SourceMapResult r = d::map_query(root, root, "retry", SourceMapBudget{}, std::nullopt);

  const SourceMapNode* readme = find(r, "file:docs/README.md");
  ASSERT_NE(readme, nullptr);
  // The prior for docs gives 0.25 and being an entry point gives the other 0.4. No query word
  // occurs in the path, so "entrypoint" is the sole reason.
  EXPECT_DOUBLE_EQ(readme->score, 0.65);
  EXPECT_EQ(readme->reasons, (std::vector<std::string>{"entrypoint"}));
  EXPECT_EQ(find(r, "file:notes.md"), nullptr);

  const SourceMapNode* py = find(r, "file:lib/retry.py");
  ASSERT_NE(py, nullptr);
  EXPECT_DOUBLE_EQ(py->score, 1.0 + 0.4 + 1.0 * 0.6);
  EXPECT_EQ(py->reasons, (std::vector<std::string>{"match:retry", "section-title-match"}));
  // The count covers every definition found, not just the two that become nodes.
  EXPECT_EQ(py->children_count, 4);
  // At most two sections a file, best first, ties by first line.
  EXPECT_NE(find(r, "section:lib/retry.py#L4-L6"), nullptr);
  EXPECT_NE(find(r, "section:lib/retry.py#L7-L9"), nullptr);
  EXPECT_EQ(find(r, "section:lib/retry.py#L10-L11"), nullptr);
  EXPECT_EQ(find(r, "section:lib/retry.py#L1-L3"), nullptr);
  // A file whose sections all score 0 shows none.
  ASSERT_NE(find(r, "file:lib/retry_zero.py"), nullptr);
  EXPECT_EQ(find(r, "section:lib/retry_zero.py#L1-L2"), nullptr);

  // Final order: score descending, then dir, file, section, then path.
  for (std::size_t i = 1; i < r.nodes.size(); ++i) {
    const SourceMapNode& a = r.nodes[i - 1];
    const SourceMapNode& b = r.nodes[i];
    // With equal scores the kind rank may stay the same or rise but must not fall: dir is 0, file
    // 1, section 2.
    ASSERT_TRUE(a.score > b.score || (a.score == b.score && d::kind_rank(a.kind) <= d::kind_rank(b.kind)))
        << a.id << " before " << b.id;
  }
}

TEST(SourceMapQuery, PunctuationQueryKeepsOnlyPriorsAndEntryPoints) {
  TempTree tree("sm-query-punct");
  const std::string root = tree.root().string();
  tree.write("src/a.py", "def a():\n    pass\n");
  tree.write("other/b.py", "x\n");
  tree.write("tests/c.py", "x\n");
  tree.write("pyproject.toml", "[project]\n");
  // "?!" yields no tokens, so no path can match by text. What remains is the prior, 0.5 for src
  // but nothing for other and -0.15 for tests, or being an entry point such as pyproject.toml.
  const SourceMapResult r = d::map_query(root, root, "?!", SourceMapBudget{}, std::nullopt);
  EXPECT_NE(find(r, "file:src/a.py"), nullptr);
  EXPECT_NE(find(r, "file:pyproject.toml"), nullptr);
  EXPECT_EQ(find(r, "file:other/b.py"), nullptr);
  EXPECT_EQ(find(r, "file:tests/c.py"), nullptr);
  // Without tokens no section can score, so the file appears without any.
  EXPECT_EQ(find(r, "section:src/a.py#L1-L2"), nullptr);
}

TEST(SourceMapQuery, BudgetsAndHitBonus) {
  TempTree tree("sm-query-budget");
  const std::string root = tree.root().string();
  // Each path matches "parser" for 1.0, and pkg has no prior of its own that would blur the
  // directory's score.
  for (int i = 0; i < 30; ++i) tree.write("pkg/parser_" + std::to_string(i) + ".txt", "x\n");
  SourceMapBudget budget;
  budget.max_nodes = 5;
  const SourceMapResult r = d::map_query(root, root, "parser", budget, std::string("dir:"));
  // The whole list comes back; the node budget only flags it.
  EXPECT_EQ(r.nodes.size(), 31u);
  EXPECT_EQ(r.total_candidates, 31);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.diagnostics, (std::vector<std::string>{"node budget truncated query map to 5 nodes"}));
  EXPECT_EQ(r.node_id, "dir:");
  const SourceMapNode* pkg = find(r, "dir:pkg");
  ASSERT_NE(pkg, nullptr);
  EXPECT_EQ(pkg->hit_count, 30);
  // The first part is 0.45 of the best file score, 1.0. Thirty hits at 0.02 each would add 0.6
  // without the limit.
  EXPECT_DOUBLE_EQ(pkg->score, 0.45 + 0.5);  // the hit bonus stops at 0.5

  SourceMapBudget scan;
  scan.max_files_scanned = 10;
  const SourceMapResult capped = d::map_query(root, root, "parser", scan, std::nullopt);
  EXPECT_EQ(capped.scanned_files, 30);  // counted before the cap
  EXPECT_TRUE(capped.truncated);
  EXPECT_EQ(capped.diagnostics, (std::vector<std::string>{"file scan capped at 10 files"}));
  // Hits are counted among the files left after the cap, so the directory sees 10 of its 30.
  EXPECT_EQ(find(capped, "dir:pkg")->hit_count, 10);

  // A sub-directory target keeps root-relative paths.
  const SourceMapResult sub = d::map_query(root, root + "/pkg", "parser_7", SourceMapBudget{}, std::nullopt);
  EXPECT_EQ(sub.path, "pkg");
  EXPECT_NE(find(sub, "file:pkg/parser_7.txt"), nullptr);
}

TEST(SourceMapQuery, SymbolicLinksAreSkipped) {
  TempTree outer("sm-query-links");
  const std::string root = outer.path("root");
  outer.write("outside/retry.py", "def retry():\n    pass\n");
  outer.write("root/retry_here.py", "x\n");
  fs::create_symlink(outer.path("outside/retry.py"), root + "/retry_link.py");
  const SourceMapResult r = d::map_query(root, root, "retry", SourceMapBudget{}, std::nullopt);
  // The link's name matches the query too, so its absence comes from its being a link. There is no
  // directory node, because the remaining file lies directly in the root.
  EXPECT_EQ(ids(r), (std::vector<std::string>{"file:retry_here.py"}));
}

}  // namespace
