// The map builder and paging entry: mode choice, clamps, diagnostics pages, the
// read-budget probe, the fingerprint and the cursor, over real trees.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri/core/errors.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/json_text.h"
#include "kavri/search/source_map/builder.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
namespace sm = kavri::source_map;
using kavri::test_support::TempTree;
using nlohmann::ordered_json;

// Refusals of bad or stale cursors are compared with this whole text, so a caller cannot tell from
// the message whether the encoding, the offset or the fingerprint was at fault.
constexpr const char* REFUSED = "source-map cursor invalid or source changed; browse again";

sm::SourceMapResult build(const std::string& root, sm::BuildSourceMapOptions options = {}) {
  return sm::build_source_map(root, options);
}

// Builds a cursor the way a page does, as JSON text in padded URL-safe base64. Because the body is
// an ordered_json, members keep the order in which they are written, so a test can vary one member
// and leave the rest of the encoding alone.
std::string cursor_of(const ordered_json& body) {
  return kavri::rt::digest::urlsafe_b64encode(kavri::rt::json_text::dumps_default(body));
}

// The message of the refusal, or "(accepted)".
std::string refusal(const std::string& root, const sm::BuildSourceMapOptions& options) {
  // Just the argument error is turned into text. An exception of another type leaves the helper
  // and fails the test, so it cannot pass for a refusal.
  try {
    sm::build_source_map(root, options);
  } catch (const kavri::errors::InvalidArgumentsError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(SourceMapBuild, EmptyDirectory) {
  TempTree tree("sm-build-empty");
  const std::string root = tree.root().string();
  // An empty directory is a finished map, not an error: no nodes, no diagnostics cursor, and still
  // a real fingerprint of 64 hex digits.
  const sm::SourceMapResult page = build(root);
  EXPECT_TRUE(page.nodes.empty());
  EXPECT_TRUE(page.complete);
  EXPECT_FALSE(page.truncated);
  EXPECT_FALSE(page.next_cursor);
  EXPECT_EQ(page.fingerprint.size(), 64u);
  EXPECT_EQ(page.root, root);
  EXPECT_EQ(page.path, ".");
  // Pins the hashed text byte for byte: root, path, query, node id, clamped budget, file
  // identities, nodes. Query and node id were not given, so they appear as an empty string and
  // null, and the last two lists are empty. Changing the spacing or the key order changes the
  // digest and so refuses cursors already handed out.
  EXPECT_EQ(page.fingerprint,
            kavri::rt::digest::sha256_hex("[\"" + root + "\", \".\", \"\", null, {\"max_depth\": 3, "
                                          "\"max_files_scanned\": 20000, \"max_nodes\": 80}, [], []]"));
  // No offset lies below zero nodes.
  sm::BuildSourceMapOptions with_cursor;
  // The fingerprint here is the right one, so the refusal comes from the offset alone: it must be
  // below the node count, and 0 < 0 fails.
  with_cursor.cursor = cursor_of({{"offset", 0}, {"fingerprint", page.fingerprint}});
  EXPECT_EQ(refusal(root, with_cursor), REFUSED);
}

TEST(SourceMapBuild, FingerprintCoversIdentitiesAndNodes) {
  TempTree tree("sm-build-fingerprint");
  const std::string root = tree.root().string();
  tree.write("é.txt", "abc\n");
  struct stat st {};
  // The times must be read after the write and before the build, because they become part of the
  // expected text. An assertion stops the test here, since a failed stat would leave zeros to be
  // hashed.
  ASSERT_EQ(::stat(tree.path("é.txt").c_str(), &st), 0);
  sm::BuildSourceMapOptions o;
  // A blank query still selects the directory listing, as the expected "directory-entry" reason
  // shows, yet the fingerprint keeps the space instead of the trimmed form.
  o.query = " ";
  o.node_id = "dir:";
  const sm::SourceMapResult page = build(root, o);
  // Keys sorted, non-ASCII as itself, the query and node id as given.
  const std::string text =
      "[\"" + root + "\", \".\", \" \", \"dir:\", {\"max_depth\": 3, \"max_files_scanned\": 20000, \"max_nodes\": 80}, "
      "[[\"é.txt\", 4, " + std::to_string(kavri::rt::fsio::ns_of(st.st_mtim)) + ", " +
      std::to_string(kavri::rt::fsio::ns_of(st.st_ctim)) +
      "]], [{\"actions\": [\"source_map(node_id='file:é.txt')\", \"read_file(path='é.txt')\"], \"children_count\": 0, "
      "\"hit_count\": 1, \"id\": \"file:é.txt\", \"kind\": \"file\", \"path\": \"é.txt\", \"reasons\": "
      "[\"directory-entry\"], \"score\": 0.8, \"title\": \"é.txt\"}]]";
  // The identity in the text is path, size, mtime and ctime; "abc\n" gives the 4. Optional node
  // members that are unset, such as the summary and the line range, do not appear in the hashed
  // node.
  EXPECT_EQ(page.fingerprint, kavri::rt::digest::sha256_hex(text));
}

TEST(SourceMapBuild, PagesWithACursor) {
  TempTree tree("sm-build-pages");
  const std::string root = tree.root().string();
  // Three-digit names make name order equal number order, so the file added later sorts last.
  // Eighty files fill the default max_nodes of 80 exactly, the largest map that still needs no
  // cursor.
  for (int i = 0; i < 80; ++i) tree.write(fmt::format("f{:03}.txt", i), "x\n");
  const sm::SourceMapResult exact = build(root);
  EXPECT_EQ(exact.nodes.size(), 80u);
  EXPECT_FALSE(exact.next_cursor);
  EXPECT_TRUE(exact.complete);

  // One file more than the page holds: the first page stays at 80 nodes and the total becomes 81.
  tree.write("f080.txt", "x\n");
  const sm::SourceMapResult first = build(root);
  EXPECT_EQ(first.nodes.size(), 80u);
  EXPECT_EQ(first.total_candidates, 81);
  EXPECT_TRUE(first.truncated);
  EXPECT_FALSE(first.complete);
  EXPECT_EQ(first.diagnostics, (std::vector<std::string>{"node budget truncated map to 80 nodes; continue with next_cursor"}));
  // Stops the test if there is no cursor, because the lines below dereference it.
  ASSERT_TRUE(first.next_cursor);
  // Decoding and dumping again checks the cursor's content and its member order. The offset is the
  // index of the first node not yet shown, here 80.
  const ordered_json body = kavri::rt::json_text::loads(kavri::rt::digest::urlsafe_b64decode(*first.next_cursor));
  EXPECT_EQ(kavri::rt::json_text::dumps_default(body),
            "{\"offset\": 80, \"fingerprint\": \"" + first.fingerprint + "\"}");

  sm::BuildSourceMapOptions next;
  // Apart from the cursor, the options equal those of the first page, which they must for the
  // fingerprint to match. The same options are used again below for the stale cases.
  next.cursor = first.next_cursor;
  // The map is built afresh and then cut at the offset: 81 nodes less 80 leaves one. The total and
  // the fingerprint describe the whole map, so they do not change from page to page.
  const sm::SourceMapResult second = build(root, next);
  ASSERT_EQ(second.nodes.size(), 1u);
  EXPECT_EQ(second.nodes[0].id, "file:f080.txt");
  EXPECT_TRUE(second.complete);
  EXPECT_FALSE(second.truncated);
  EXPECT_EQ(second.total_candidates, 81);
  EXPECT_EQ(second.fingerprint, first.fingerprint);

  // The same arguments over unchanged files give the same page and fingerprint.
  EXPECT_EQ(kavri::rt::json_text::dumps_default(build(root).to_dict()),
            kavri::rt::json_text::dumps_default(first.to_dict()));

  // Malformed or foreign cursors are all refused the same way.
  const std::string fp = first.fingerprint;
  // Starts from a cursor that would be accepted, so the missing padding is its one defect.
  std::string unpadded = cursor_of({{"offset", 80}, {"fingerprint", fp}});
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // Guards the case itself: without padding to remove, the string would still be valid. The JSON
  // is 97 bytes, one more than a multiple of three, so the encoding ends in two '=' signs.
  ASSERT_NE(unpadded, cursor_of({{"offset", 80}, {"fingerprint", fp}}));
  // Each entry breaks one rule: the offset must be a JSON integer, not a float, boolean or string,
  // and lie within the 81 nodes; the fingerprint must be present and match; the body must be an
  // object; the text must decode and parse.
  const std::vector<std::string> bad{
      cursor_of({{"offset", 80.0}, {"fingerprint", fp}}),
      cursor_of({{"offset", true}, {"fingerprint", fp}}),
      cursor_of({{"offset", "80"}, {"fingerprint", fp}}),
      cursor_of({{"offset", -1}, {"fingerprint", fp}}),
      cursor_of({{"offset", 81}, {"fingerprint", fp}}),
      cursor_of({{"offset", 80}, {"fingerprint", std::string(64, '0')}}),
      cursor_of({{"offset", 80}}),
      cursor_of(ordered_json::array({80, fp})),
      unpadded,
      "not base64 at all!",
      kavri::rt::digest::urlsafe_b64encode("{not json"),
  };
  for (const std::string& cursor : bad) {
    sm::BuildSourceMapOptions o;
    o.cursor = cursor;
    EXPECT_EQ(refusal(root, o), REFUSED) << cursor;
  }
  // Extra members are ignored.
  sm::BuildSourceMapOptions extra;
  extra.cursor = cursor_of({{"offset", 80}, {"fingerprint", fp}, {"note", "x"}});
  // With the valid offset 80 the unknown member changes nothing, and the one remaining node comes
  // back.
  EXPECT_EQ(build(root, extra).nodes.size(), 1u);

  // A changed budget or a touched file is a new snapshot.
  sm::BuildSourceMapOptions other_budget = next;
  // Offset 80 would still be in range, but the budget is part of the fingerprinted text, so 79 in
  // place of 80 gives a different digest.
  other_budget.max_nodes = 79;
  EXPECT_EQ(refusal(root, other_budget), REFUSED);
  // Must stay the last step, because it makes the cursors above stale. Appending takes the file
  // from 2 to 7 bytes, so its identity differs even if the clock is too coarse to show a new time.
  std::ofstream(tree.path("f000.txt"), std::ios::app) << "more\n";
  EXPECT_EQ(refusal(root, next), REFUSED);
}

TEST(SourceMapBuild, QueryCursorTakesTheQueryAsGiven) {
  TempTree tree("sm-build-query-cursor");
  const std::string root = tree.root().string();
  // Five matching files and their directory give six candidates, so with two nodes a page the
  // second page is also full.
  for (int i = 0; i < 5; ++i) tree.write(fmt::format("src/retry_{}.txt", i), "x\n");
  sm::BuildSourceMapOptions o;
  o.query = "retry";
  o.max_nodes = 2;
  const sm::SourceMapResult first = build(root, o);
  ASSERT_TRUE(first.next_cursor);
  // The query map's own node-budget message never reaches a page.
  EXPECT_EQ(first.diagnostics, (std::vector<std::string>{"node budget truncated map to 2 nodes; continue with next_cursor"}));
  o.cursor = first.next_cursor;
  EXPECT_EQ(build(root, o).nodes.size(), 2u);
  // The leading space leaves the query tokens and the ranking alone. The refusal therefore shows
  // that the cursor is bound to the query's exact text.
  o.query = " retry";
  EXPECT_EQ(refusal(root, o), REFUSED);
}

TEST(SourceMapBuild, ClampsAndModeChoice) {
  TempTree tree("sm-build-modes");
  const std::string root = tree.root().string();
  tree.write("docs/guide.md", "# One\n## Two\n");
  tree.write("src/retry.py", "def retry():\n    pass\n");

  sm::BuildSourceMapOptions o;
  // Values outside a range are pulled to its nearest end: 0 nodes become 1, depth 20 becomes 12,
  // and 0 files become 1. The page reports the clamped figures.
  o.max_nodes = 0;
  o.max_depth = 20;
  o.max_files_scanned = 0;
  sm::SourceMapResult page = build(root, o);
  EXPECT_EQ(page.budget.max_nodes, 1);
  EXPECT_EQ(page.budget.max_depth, 12);
  EXPECT_EQ(page.budget.max_files_scanned, 1);
  // Two directory entries, one past the file budget: the cap keeps one.
  EXPECT_EQ(page.nodes.size(), 1u);
  // The total is counted after the file budget has cut the list, so the second directory is
  // missing from it as well as from the nodes. The page is incomplete although nothing was paged.
  EXPECT_EQ(page.total_candidates, 1);
  EXPECT_EQ(page.diagnostics, (std::vector<std::string>{"directory scan reached its file budget"}));
  EXPECT_FALSE(page.complete);
  o = {};
  o.max_nodes = 1000;
  // The budget options take loosely typed values. Text that is not a number falls to the lower
  // bound instead of raising an error.
  o.max_depth = "abc";
  EXPECT_EQ(build(root, o).budget.max_nodes, 500);
  EXPECT_EQ(build(root, o).budget.max_depth, 1);

  // A query of white space maps the directory, and the page shows no query.
  o = {};
  o.query = "   ";
  page = build(root, o);
  EXPECT_EQ(page.query, "");
  // The two nodes are the directories docs and src; the files below them are not counted as
  // scanned.
  EXPECT_EQ(page.nodes.size(), 2u);
  EXPECT_EQ(page.scanned_files, 0);

  // A file target maps that file, with the query scoring its sections.
  o = {};
  o.path = "docs/guide.md";
  o.query = "two";
  page = build(root, o);
  EXPECT_EQ(page.path, "docs/guide.md");
  EXPECT_EQ(page.scanned_files, 1);
  // The file node comes first and its two headings follow in line order, so index 2 is "Two", the
  // heading that the query matches.
  ASSERT_EQ(page.nodes.size(), 3u);
  EXPECT_EQ(page.nodes[2].reasons, (std::vector<std::string>{"section-title-match"}));
  EXPECT_TRUE(page.complete);

  // A section id whose file exists maps the whole file and echoes the id.
  o = {};
  o.node_id = "section:docs/guide.md#L2-L2";
  page = build(root, o);
  EXPECT_EQ(page.nodes.size(), 3u);
  EXPECT_EQ(page.node_id, "section:docs/guide.md#L2-L2");
  EXPECT_EQ(page.path, "docs/guide.md");

  // A section id naming a directory gives that one section node.
  o.node_id = "section:docs#L3-L4";
  page = build(root, o);
  // No file can be read for this id, so the node is made from the id alone, and its title is the
  // line range.
  ASSERT_EQ(page.nodes.size(), 1u);
  EXPECT_EQ(page.nodes[0].title, "L3-L4");
  EXPECT_EQ(page.scanned_files, 1);

  // A query ranks the tree.
  o = {};
  o.query = "retry";
  page = build(root, o);
  ASSERT_FALSE(page.nodes.empty());
  EXPECT_EQ(page.nodes[0].id, "file:src/retry.py");
}

TEST(SourceMapBuild, DiagnosticPages) {
  TempTree outer("sm-build-diag");
  const std::string root = outer.path("root");
  // The root holds a mappable file, so an empty node list below cannot come from an empty tree.
  outer.write("root/a.md", "# A\n");
  // The shape shared by refused targets: no nodes, one diagnostic, not complete. An empty
  // fingerprint and no cursor mean that such a page cannot be continued.
  const auto only = [](const sm::SourceMapResult& p, const std::string& diagnostic) {
    EXPECT_TRUE(p.nodes.empty());
    EXPECT_EQ(p.diagnostics, (std::vector<std::string>{diagnostic}));
    EXPECT_FALSE(p.complete);
    EXPECT_EQ(p.fingerprint, "");
    EXPECT_FALSE(p.next_cursor);
  };
  sm::BuildSourceMapOptions o;
  o.path = "..";
  sm::SourceMapResult page = build(root, o);
  // The message names the resolved directory, while the page's path echoes the argument as it was
  // given.
  only(page, "path is outside root: " + outer.root().string());
  EXPECT_EQ(page.path, "..");

  o = {};
  o.node_id = "dir:../x";
  only(build(root, o), "node path is outside root: dir:../x");

  // A missing path: the cursor passed along is not examined.
  o = {};
  o.path = "missing";
  o.cursor = "garbage";
  page = build(root, o);
  only(page, "path not found: missing");
  EXPECT_EQ(page.path, "missing");

  o = {};
  // The id has the section prefix but no line range, so neither a path nor a section node can be
  // taken from it.
  o.node_id = "section:nope";
  only(build(root, o), "invalid section id: section:nope");

  // An operating-system error while mapping is a page: the budget as passed.
  ::mkfifo((root + "/pipe").c_str(), 0600);
  o = {};
  // A named pipe lies inside the root and exists, so it passes the target checks and fails later,
  // when it is mapped.
  o.path = "pipe";
  o.max_nodes = 0;
  page = build(root, o);
  // The shared check is not used here because the system's part of the message can vary. This
  // assertion protects the index below.
  ASSERT_EQ(page.diagnostics.size(), 1u);
  EXPECT_TRUE(page.diagnostics[0].starts_with("cannot enumerate source: ")) << page.diagnostics[0];
  EXPECT_NE(page.diagnostics[0].find(root + "/pipe"), std::string::npos) << page.diagnostics[0];
  // The 0 is reported as passed, whereas a page that was mapped would show it clamped to 1.
  EXPECT_EQ(page.budget.max_nodes, 0);
  EXPECT_EQ(page.path, "pipe");
  EXPECT_FALSE(page.complete);
  EXPECT_EQ(page.fingerprint, "");
}

TEST(SourceMapBuild, ReadBudgetProbe) {
  TempTree tree("sm-build-probe");
  const std::string root = tree.root().string();
  // With its newline each line is 1024 bytes, so 1024 of them make 1,048,576 bytes. That is far
  // below the line limit, which leaves the byte limit as the one under test.
  const std::string line(1023, 'x');
  std::string exact;
  while (exact.size() < 1'048'576) exact += line + "\n";
  exact.resize(1'048'576);
  tree.write("exact.md", exact);
  // A single byte past the limit is enough to set the diagnostic.
  tree.write("over.md", exact + "y");
  std::string many;
  // Tests the line limit by itself: 2001 lines of three bytes are just 6003 bytes.
  for (int i = 0; i < 2001; ++i) many += "l\r\n";
  tree.write("lines.txt", many);
  // Dropping the first three bytes removes one whole line and leaves 2000, the largest count that
  // is not flagged.
  tree.write("fits.txt", many.substr(3));
  // Twice the byte limit, but the extension is not text-like, so no sections are looked for and no
  // read budget applies.
  tree.write("big.bin", exact + exact);
  const std::string diagnostic = "section scan reached its read budget; read the file for remaining content";
  const std::vector<std::pair<std::string, bool>> cases{
      {"exact.md", false}, {"over.md", true}, {"lines.txt", true}, {"fits.txt", false}, {"big.bin", false}};
  for (const auto& [file, flagged] : cases) {
    sm::BuildSourceMapOptions o;
    o.path = file;
    const sm::SourceMapResult page = build(root, o);
    EXPECT_EQ(page.diagnostics == std::vector<std::string>{diagnostic}, flagged) << file;
    EXPECT_EQ(page.complete, !flagged) << file;
    // None of the contents holds a heading, so the file node stands alone whether or not the limit
    // was reached.
    EXPECT_EQ(page.nodes.size(), 1u) << file;
  }
}

}  // namespace
