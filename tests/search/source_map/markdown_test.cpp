// The Markdown form of a source map page.
#include <gtest/gtest.h>

#include "kavri/search/source_map/source_map.h"

namespace kavri::source_map {
namespace {

// The title is a marker: the tests compare the whole rendered text, so a title that leaked into
// the output would fail them.
SourceMapNode node(std::string kind, std::string id, std::string path, double score) {
  SourceMapNode n;
  n.kind = std::move(kind);
  n.id = std::move(id);
  n.title = "never shown";
  n.path = std::move(path);
  n.score = score;
  return n;
}

// The node id, cursor and fingerprint carry "hidden" texts, and complete is false, to show that
// none of them gets a line in the Markdown. The budget keeps its defaults, which the expected
// header spells out.
SourceMapResult page(std::string query) {
  SourceMapResult r;
  r.root = "/srv/repo";
  r.path = ".";
  r.query = std::move(query);
  r.node_id = "dir:hidden";
  r.next_cursor = "hidden-cursor";
  r.fingerprint = "hidden-fingerprint";
  r.complete = false;
  return r;
}

TEST(SourceMapMarkdown, QueryPageRendersHeaderAndNodeBlocks) {
  SourceMapResult r = page("Config settings");
  r.scanned_files = 120;
  r.total_candidates = 3;
  // Scores print with three decimals, so 2.5 becomes 2.500. This node has no summary and no
  // children, and both lines are left out instead of showing an empty text or a zero.
  SourceMapNode file = node("file", "file:src/config/settings.txt", "src/config/settings.txt", 2.5);
  file.hit_count = 1;
  file.reasons = {"match:config", "match:settings"};
  file.actions = {"source_map(node_id='file:src/config/settings.txt')", "read_file(path='src/config/settings.txt')"};
  // Fills the optional fields that the file node leaves unset, which fixes the order of the lines:
  // summary, hits, children, reasons, actions.
  SourceMapNode dir = node("dir", "dir:src", "src", 1.145);
  dir.summary = "1 matching descendant files";
  dir.hit_count = 1;
  dir.children_count = 5;
  dir.reasons = {"matching-descendants"};
  dir.actions = {"source_map(node_id='dir:src')"};
  SourceMapNode section = node("section", "section:docs/guide.md#L12-L40", "docs/guide.md", 0.1);
  // With both ends set, the range is added to the path as ":L12-L40".
  section.start_line = 12;
  section.end_line = 40;
  // An empty summary is treated like a missing one and prints no line.
  section.summary = "";
  // Five reasons go in and the first three come out. The node has no actions, so that heading is
  // dropped as well.
  section.reasons = {"r1", "r2", "r3", "r4", "r5"};
  r.nodes = {file, dir, section};
  EXPECT_EQ(source_map_to_markdown(r),
            "# Source Map\n"
            "- root: /srv/repo\n"
            "- path: .\n"
            "- query: Config settings\n"
            "- budget: max_nodes=80, max_depth=3, max_files_scanned=20000\n"
            "- scanned_files: 120\n"
            "- total_candidates: 3\n"
            "\n"
            "- file `file:src/config/settings.txt` score=2.500 path=src/config/settings.txt\n"
            "  hits: 1\n"
            "  reasons: match:config, match:settings\n"
            "  actions:\n"
            "    - source_map(node_id='file:src/config/settings.txt')\n"
            "    - read_file(path='src/config/settings.txt')\n"
            "- dir `dir:src` score=1.145 path=src\n"
            "  summary: 1 matching descendant files\n"
            "  hits: 1\n"
            "  children: 5\n"
            "  reasons: matching-descendants\n"
            "  actions:\n"
            "    - source_map(node_id='dir:src')\n"
            "- section `section:docs/guide.md#L12-L40` score=0.100 path=docs/guide.md:L12-L40\n"
            "  reasons: r1, r2, r3");
}

TEST(SourceMapMarkdown, EmptyPageAndOptionalHeaderLines) {
  SourceMapResult r = page("  ");
  // An empty query is shown as "(none)"; this assignment replaces the blanks passed above.
  r.query = "";
  // Without nodes a placeholder ends the text. There are no truncated or diagnostics lines,
  // because those appear when there is something to report.
  EXPECT_EQ(source_map_to_markdown(r),
            "# Source Map\n- root: /srv/repo\n- path: .\n- query: (none)\n"
            "- budget: max_nodes=80, max_depth=3, max_files_scanned=20000\n"
            "- scanned_files: 0\n- total_candidates: 0\n\n(no map nodes)");

  // The same page now gains the two optional header lines, with the diagnostics joined by "; ".
  r.truncated = true;
  r.diagnostics = {"node budget reached", "more pages"};
  r.budget = {.max_nodes = 5, .max_depth = 1, .max_files_scanned = 1000000};
  SourceMapNode start_only = node("section", "section:a.md#L3-L9", "a.md", 0.0);
  start_only.start_line = 3;  // a range needs both ends
  r.nodes = {start_only};
  EXPECT_EQ(source_map_to_markdown(r),
            "# Source Map\n- root: /srv/repo\n- path: .\n- query: (none)\n"
            "- budget: max_nodes=5, max_depth=1, max_files_scanned=1000000\n"
            "- scanned_files: 0\n- total_candidates: 0\n- truncated: true\n"
            "- diagnostics: node budget reached; more pages\n\n"
            "- section `section:a.md#L3-L9` score=0.000 path=a.md");
}

}  // namespace
}  // namespace kavri::source_map
