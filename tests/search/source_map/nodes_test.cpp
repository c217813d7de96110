// Targets, node ids, the file universe order, and the directory, file and section
// nodes, over real trees and the real ripgrep listing.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri/rt/errors.h"
#include "kavri/search/source_map/nodes.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
namespace d = kavri::source_map::detail;
using kavri::source_map::SourceMapBudget;
using kavri::source_map::SourceMapNode;
using kavri::test_support::TempTree;

// Reduces nodes to their ids in the order given, so one comparison checks both which nodes are
// present and how they are sorted.
std::vector<std::string> ids(const std::vector<SourceMapNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

TEST(SourceMapNodeIds, ReadBack) {
  // A bare "dir:" means the root, while a bare "file:" gives an empty path. For sections the last
  // line range is the one cut off, so a file name may itself contain "#L1-L2". An unknown prefix,
  // a half range or an empty section path gives no value, which differs from an empty path.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"dir:", "."},
      {"dir:src/lib", "src/lib"},
      {"file:", ""},
      {"file:README.md", "README.md"},
      {"section:notes#L1-L2.md#L5-L9", "notes#L1-L2.md"},
      {"section:a.md#L007-L12", "a.md"},
      {"foo", std::nullopt},
      {"section:a.md#L5", std::nullopt},
      {"section:#L1-L2", std::nullopt},
  };
  for (const auto& [id, path] : cases) EXPECT_EQ(d::path_from_node_id(id), path) << id;
}

TEST(SourceMapTargets, ResolveInsideTheRootOnly) {
  TempTree outer("sm-targets");
  // The root is a subdirectory of the temporary tree, so paths that exist outside it are at hand
  // for the refusals.
  const std::string root = outer.path("root");
  fs::create_directories(root + "/src");
  fs::create_directories(outer.path("elsewhere"));
  // This link sits inside the root but leads out of it, which a check of the path's text alone
  // would miss.
  fs::create_symlink(outer.path("elsewhere"), root + "/escape");

  // A node id that can be read wins over the path argument. Both bare forms come out as the root
  // itself.
  EXPECT_EQ(d::target_from_args(root, ".", std::string("dir:")), root);
  EXPECT_EQ(d::target_from_args(root, ".", std::string("file:")), root);
  EXPECT_EQ(d::target_from_args(root, "src", std::string("foo")), root + "/src");  // unknown form: path decides
  EXPECT_EQ(d::target_from_args(root, "src", std::string("section:x#L1")), root + "/src");
  EXPECT_EQ(d::target_from_args(root, ".", std::string("dir:src")), root + "/src");
  EXPECT_EQ(d::target_from_args(root, "missing/x.md", std::nullopt), root + "/missing/x.md");  // need not exist
  // An absolute path is accepted as long as it lies inside the root.
  EXPECT_EQ(d::target_from_args(root, root + "/src", std::nullopt), root + "/src");

  // Returns the message so that its wording can be compared. An exception other than ValueError is
  // not caught and fails the test.
  const auto refused = [&](const std::string& path, const std::optional<std::string>& node_id) {
    try {
      d::target_from_args(root, path, node_id);
    } catch (const kavri::rt::ValueError& e) {
      return std::string(e.what());
    }
    return std::string("(accepted)");
  };
  EXPECT_EQ(refused(".", "dir:../elsewhere"), "node path is outside root: dir:../elsewhere");
  // An absolute path inside a node id gets the same check as a relative one.
  EXPECT_EQ(refused(".", "file:" + outer.path("elsewhere")), "node path is outside root: file:" + outer.path("elsewhere"));
  EXPECT_EQ(refused("..", std::nullopt), "path is outside root: " + outer.root().string());
  // Links are followed before the check, so the message names the place the link leads to.
  // Refusals that come from a node id repeat the id instead, as the next line shows.
  EXPECT_EQ(refused("escape", std::nullopt), "path is outside root: " + outer.path("elsewhere"));
  EXPECT_EQ(refused(".", "dir:escape"), "node path is outside root: dir:escape");
  // A sibling whose name starts with the root's name is not inside it.
  fs::create_directories(outer.path("root2"));
  // The text ".../root2" begins with ".../root", so the comparison has to respect the path
  // separator.
  EXPECT_EQ(refused("../root2", std::nullopt), "path is outside root: " + outer.path("root2"));
}

TEST(SourceMapTargets, DisplayPathAndHelpers) {
  TempTree tree("sm-display");
  const std::string root = tree.root().string();
  fs::create_directories(root + "/a/b");
  EXPECT_EQ(d::display_path(root, root), ".");
  EXPECT_EQ(d::display_path(root + "/a/b", root), "a/b");
  // A path outside the root comes back unchanged, with its ".." left in place.
  EXPECT_EQ(d::display_path("/definitely/../elsewhere", root), "/definitely/../elsewhere");
  EXPECT_EQ(d::kind_rank("dir"), 0);
  EXPECT_EQ(d::kind_rank("file"), 1);
  EXPECT_EQ(d::kind_rank("section"), 2);
  // An unknown kind gets 9 and so sorts after the three known ones.
  EXPECT_EQ(d::kind_rank("heading"), 9);

  using nlohmann::ordered_json;
  // Rows hold value, low, high and expected result. Fractions are cut toward zero, so 7.9 gives 7
  // and -7.9 gives -7, but the string "1.5" is not an integer and falls to the low bound. Blanks
  // around digits are accepted. Twenty nines do not fit in 64 bits and still clamp to the high
  // bound.
  const std::vector<std::tuple<ordered_json, std::int64_t, std::int64_t, std::int64_t>> clamps{
      {"abc", 1, 500, 1},   {"1.5", 1, 500, 1},     {nullptr, 1, 500, 1}, {"12", 1, 12, 12}, {" 12 ", 1, 12, 12},
      {7.9, 1, 12, 7},      {1000, 1, 500, 500},    {0, 1, 500, 1},       {-7.9, -100, 0, -7}, {"-3", -5, 5, -3},
      {"99999999999999999999", 1, 500, 500}, {20, 1, 12, 12},
  };
  for (const auto& [value, low, high, expected] : clamps)
    EXPECT_EQ(d::clamp_int(value, low, high), expected) << value.dump();
}

TEST(SourceMapSectionIds, NodeFromId) {
  TempTree tree("sm-section-id");
  const std::string root = tree.root().string();
  // The tree is empty, so the node comes from the id alone and the file need not exist.
  auto node = d::section_node_from_id(root, "section:a.md#L007-L12");
  ASSERT_TRUE(node);
  // The id keeps its leading zeros, while the title, the line fields and the action use the parsed
  // numbers 7 and 12.
  EXPECT_EQ(node->id, "section:a.md#L007-L12");
  EXPECT_EQ(node->kind, "section");
  EXPECT_EQ(node->path, "a.md");
  EXPECT_EQ(node->title, "L7-L12");
  EXPECT_EQ(node->score, 1.0);
  EXPECT_EQ(node->start_line, 7);
  EXPECT_EQ(node->end_line, 12);
  EXPECT_FALSE(node->summary);
  EXPECT_EQ(node->actions, (std::vector<std::string>{"read_file(path='a.md', start_line=7, end_line=12)"}));
  EXPECT_TRUE(node->reasons.empty());

  // A range that runs backwards is accepted and its ends are not swapped.
  auto reversed = d::section_node_from_id(root, "section:notes#L1-L2.md#L9-L5");
  ASSERT_TRUE(reversed);
  EXPECT_EQ(reversed->path, "notes#L1-L2.md");
  EXPECT_EQ(reversed->start_line, 9);
  EXPECT_EQ(reversed->end_line, 5);

  // Here a path outside the root gives no node instead of an exception, just like an id of the
  // wrong form.
  EXPECT_FALSE(d::section_node_from_id(root, "section:../x.md#L1-L2"));
  EXPECT_FALSE(d::section_node_from_id(root, "section:x.md#L1"));
  EXPECT_FALSE(d::section_node_from_id(root, "file:x.md"));
}

TEST(SourceMapDirectory, EntriesOrderedAndFiltered) {
  TempTree tree("sm-dir");
  const std::string root = tree.root().string();
  fs::create_directories(root + "/B");
  fs::create_directories(root + "/a/x");
  // Left out by its name, since node_modules is one of the excluded names.
  fs::create_directories(root + "/node_modules/pkg");
  tree.write("Z.md", "# Zed\n\n## More\n");
  tree.write("b.txt", "plain\n");
  tree.write(".env", "K=V\n");
  // The exclusion goes by name and applies to files too, so this plain file is also absent from
  // the result below.
  tree.write("build", "a file named build\n");
  // This link, the dangling one and the pipe all end in .md, so it is their file type that keeps
  // them out, not their extension.
  fs::create_symlink(root + "/Z.md", root + "/link.md");
  fs::create_symlink(root + "/nowhere", root + "/dangling.md");
  ::mkfifo((root + "/pipe.md").c_str(), 0600);

  const std::vector<SourceMapNode> nodes = d::map_directory(root, root, SourceMapBudget{});
  // Directories come before files, and within each group case is ignored: a before B, then .env,
  // b.txt and Z.md. A byte order would have put Z.md ahead of b.txt.
  EXPECT_EQ(ids(nodes), (std::vector<std::string>{"dir:a", "dir:B", "file:.env", "file:b.txt", "file:Z.md"}));
  EXPECT_EQ(nodes[0].title, "a");
  EXPECT_EQ(nodes[0].score, 1.0);
  // The directory a holds one entry, x; for a directory the count is its direct children.
  EXPECT_EQ(nodes[0].children_count, 1);
  EXPECT_EQ(nodes[0].actions, (std::vector<std::string>{"source_map(node_id='dir:a')"}));
  const SourceMapNode& zed = nodes[4];
  EXPECT_EQ(zed.score, 0.8);
  EXPECT_EQ(zed.hit_count, 1);
  // For a file the count is its sections, here the two headings, which the summary lists by title.
  EXPECT_EQ(zed.children_count, 2);
  EXPECT_EQ(zed.summary, "sections: Zed, More");
  EXPECT_EQ(zed.reasons, (std::vector<std::string>{"directory-entry"}));
  EXPECT_EQ(zed.actions, (std::vector<std::string>{"source_map(node_id='file:Z.md')", "read_file(path='Z.md')"}));
  EXPECT_FALSE(nodes[3].summary);  // a .txt file has no sections

  // Display paths are relative to the map's root, not to the listed directory.
  EXPECT_EQ(ids(d::map_directory(root, root + "/a", SourceMapBudget{})), (std::vector<std::string>{"dir:a/x"}));

  // The list grows to one node past the file budget, so the caller sees it was reached.
  TempTree five("sm-dir-budget");
  for (const char* name : {"1.txt", "2.txt", "3.txt", "4.txt", "5.txt"}) five.write(name, "x\n");
  SourceMapBudget small;
  // A budget of 2 over five files returns three nodes: the extra one is the signal, and the caller
  // has to cut it off.
  small.max_files_scanned = 2;
  EXPECT_EQ(d::map_directory(five.root().string(), five.root().string(), small).size(), 3u);

  // A missing directory raises an error, because an empty list would look the same as an empty
  // directory.
  EXPECT_THROW(d::map_directory(root, root + "/missing", SourceMapBudget{}), kavri::rt::OSError);
}

TEST(SourceMapDirectory, ChildCount) {
  TempTree tree("sm-children");
  const std::string root = tree.root().string();
  // Excluded names are not counted, so a directory that holds nothing else reports no children.
  fs::create_directories(root + "/only_ignored/.git");
  fs::create_directories(root + "/only_ignored/node_modules");
  tree.write("hidden/.env", "x");
  tree.write("hidden/.config/y", "y");
  fs::create_symlink("nowhere", root + "/hidden/link");
  EXPECT_EQ(d::count_direct_children(root + "/only_ignored"), 0);
  // The three are .env, .config and the dangling link. Hidden entries and links count here, though
  // a listing leaves out links like this one, and the file inside .config is not a direct child.
  EXPECT_EQ(d::count_direct_children(root + "/hidden"), 3);
  // A count that cannot be taken is 0 and not an error, both for a missing path and, on the next
  // line, for a plain file.
  EXPECT_EQ(d::count_direct_children(root + "/missing"), 0);
  EXPECT_EQ(d::count_direct_children(tree.path("hidden/.env")), 0);
}

TEST(SourceMapFile, FileNodeThenSectionsByLine) {
  TempTree tree("sm-file");
  const std::string root = tree.root().string();
  const std::string md = tree.write("docs/guide.md", "# Intro\ntext\n## Retry policy\nmore\n## Other\n");
  const std::vector<SourceMapNode> nodes = d::map_file(root, md, "retry", SourceMapBudget{});
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[0].id, "file:docs/guide.md");
  EXPECT_EQ(nodes[0].title, "guide.md");
  // The selected file scores 1.0, against 0.8 for the same kind of node in a directory listing.
  EXPECT_EQ(nodes[0].score, 1.0);
  EXPECT_EQ(nodes[0].reasons, (std::vector<std::string>{"selected-file"}));
  EXPECT_EQ(nodes[0].children_count, 3);
  EXPECT_EQ(nodes[0].summary, "sections: Intro, Retry policy, Other");
  // Sections stay in line order whatever their score, so the matching one is not moved ahead of
  // Intro.
  EXPECT_EQ(ids(nodes), (std::vector<std::string>{"file:docs/guide.md", "section:docs/guide.md#L1-L5",
                                                   "section:docs/guide.md#L3-L4", "section:docs/guide.md#L5-L5"}));
  // Unmatched sections score exactly 0.1 and give no reason; a matched one keeps its own.
  EXPECT_EQ(nodes[1].score, 0.1);
  EXPECT_TRUE(nodes[1].reasons.empty());
  EXPECT_EQ(nodes[1].summary, "heading section");
  EXPECT_EQ(nodes[2].score, 1.0);
  EXPECT_EQ(nodes[2].reasons, (std::vector<std::string>{"section-title-match"}));
  EXPECT_EQ(nodes[2].actions, (std::vector<std::string>{"read_file(path='docs/guide.md', start_line=3, end_line=4)"}));

  const std::string txt = tree.write("notes.txt", "# not a heading here\n");
  const std::string bin = tree.write("image.png", "\x89PNG");
  // One file is text without Markdown headings and the other is not text-like. Both give the file
  // node alone, with no summary.
  for (const std::string& file : {txt, bin}) {
    const auto single = d::map_file(root, file, "", SourceMapBudget{});
    ASSERT_EQ(single.size(), 1u) << file;
    EXPECT_EQ(single[0].children_count, 0);
    EXPECT_FALSE(single[0].summary);
  }
}

TEST(SourceMapUniverse, ScanOrder) {
  TempTree tree("sm-universe");
  for (const char* rel : {"vendor/d.py", "alpha/c.py", "src/lib/b.py", "src/a.py", "README.md"}) tree.write(rel, "x\n");
  const std::string root = tree.root().string();
  const d::IteratedFiles all = d::iter_files(root, 100);
  std::vector<std::string> rels;
  for (const auto& p : all.paths) rels.push_back(d::display_path(p, root));
  // Files directly in a directory come before those in its subdirectories, so README.md leads and
  // src/a.py precedes src/lib/b.py. Then src goes first as a preferred name, alpha is ordinary and
  // vendor comes last.
  EXPECT_EQ(rels, (std::vector<std::string>{"README.md", "src/a.py", "src/lib/b.py", "alpha/c.py", "vendor/d.py"}));
  EXPECT_EQ(all.listed, 5);
  EXPECT_FALSE(all.capped);

  // The cap shortens the paths after sorting, so the first files in scan order survive it. The
  // listed count still gives all five, which lets a caller report how much there was.
  const d::IteratedFiles capped = d::iter_files(root, 3);
  EXPECT_EQ(capped.paths.size(), 3u);
  EXPECT_EQ(capped.listed, 5);
  EXPECT_TRUE(capped.capped);

  // Files as written (B.md before a.md), directories lower-cased (alpha before
  // Beta), preferred before ordinary, deprioritized last, at every depth.
  TempTree order("sm-universe-order");
  for (const char* rel : {"a.md", "B.md", "Beta/x.md", "alpha/x.md", "tests/x.md", "vendor/x.md", "src/vendor/y.md",
                          "src/zeta/y.md", "src/docs/y.md"})
    order.write(rel, "x\n");
  const std::string oroot = order.root().string();
  rels.clear();
  for (const auto& p : d::iter_files(oroot, 100).paths) rels.push_back(d::display_path(p, oroot));
  // Upper-case "B" has a lower byte value than "a", hence B.md first. Inside src the same ranks
  // apply again: docs is preferred, zeta ordinary, vendor last.
  EXPECT_EQ(rels, (std::vector<std::string>{"B.md", "a.md", "src/docs/y.md", "src/zeta/y.md", "src/vendor/y.md",
                                             "tests/x.md", "alpha/x.md", "Beta/x.md", "vendor/x.md"}));
  // The key is a rank, 0 for preferred, 1 for ordinary and 2 for deprioritized, followed by the
  // lower-cased name. Comparing the pairs gives the directory order checked above.
  EXPECT_EQ(d::directory_scan_key("Tests"), (std::pair<int, std::string>{0, "tests"}));
  EXPECT_EQ(d::directory_scan_key("Corpus.Full"), (std::pair<int, std::string>{2, "corpus.full"}));
  EXPECT_EQ(d::directory_scan_key("Ärger"), (std::pair<int, std::string>{1, "ärger"}));
}

TEST(SourceMapUniverse, SameRulesAsSearch) {
  // The universe is search's: ignore files and the built-in artifact exclusions
  // apply.
  TempTree tree("sm-universe-rules");
  const std::string root = tree.root().string();
  // By default ripgrep applies .gitignore rules inside a Git repository, so the directory is
  // needed for the generated/ rule to take effect.
  fs::create_directories(root + "/.git");
  tree.write(".gitignore", "generated/\n");
  tree.write("generated/out.py", "x\n");
  tree.write(".git/HEAD", "ref: refs/heads/main\n");
  tree.write("node_modules/pkg/index.js", "x\n");
  tree.write("keep.py", "x\n");
  std::vector<std::string> rels;
  for (const auto& p : d::iter_files(root, 100).paths) rels.push_back(d::display_path(p, root));
  // Counting single names leaves open which other files are listed, and exactly 1 also rules out a
  // file that is listed twice.
  EXPECT_EQ(std::count(rels.begin(), rels.end(), "keep.py"), 1);
  EXPECT_EQ(std::count(rels.begin(), rels.end(), "generated/out.py"), 0);
  EXPECT_EQ(std::count(rels.begin(), rels.end(), ".git/HEAD"), 0);
  EXPECT_EQ(std::count(rels.begin(), rels.end(), "node_modules/pkg/index.js"), 0);
}

}  // namespace
