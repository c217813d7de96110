// Where a row points and what text it shows.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kavri/search/formatter/formatter.h"
#include "kavri/rt/fsio.h"
#include "scoped_env.h"

namespace kavri::formatter {
namespace {

namespace fs = std::filesystem;

// Lines default to 0, which the location code treats as having no line span.
SearchResult row(std::string path, std::string content = "", std::int64_t start = 0, std::int64_t end = 0) {
  return SearchResult(-1, std::move(path), std::move(content), std::nullopt, std::nullopt, start, end, 0.0);
}

TEST(FormatterLocations, ShownLocationAndLineSpan) {
  // An empty path is shown as "?", while the local form stays empty.
  auto empty = row("");
  EXPECT_EQ(display_file_path(empty), "?");
  EXPECT_EQ(local_display_path(empty), "");

  auto web = row("https://e.x/page", "", 12, 0);
  web.is_web = true;
  web.web_url = "https://e.x/canonical";
  EXPECT_EQ(display_file_path(web), "https://e.x/canonical");
  EXPECT_EQ(format_result_location(web, true), "https://e.x/canonical");
  web.web_url = "";
  EXPECT_EQ(display_file_path(web), "https://e.x/page");
  EXPECT_TRUE(has_url_location(web));

  auto remote = row("notes/a.md", "", 3, 4);
  remote.display_path = "shown/a.md";
  remote.remote_url = "https://wiki/a";
  EXPECT_EQ(display_file_path(remote), "https://wiki/a");
  remote.remote_url.reset();
  remote.remote_source_kind = "wiki";
  EXPECT_EQ(format_result_location(remote, true), "shown/a.md");

  // The short form shows the start line; the flag adds the end. An end equal to the start, or 0,
  // folds back to ":12". Virtual line numbers are not shown at all, and a start of 0 hides the
  // span even with an end of 5.
  auto local = row("docs/a.md", "", 12, 15);
  EXPECT_EQ(format_result_location(local), "docs/a.md:12");
  EXPECT_EQ(format_result_location(local, true), "docs/a.md:12-15");
  local.end_line = 12;
  EXPECT_EQ(format_result_location(local, true), "docs/a.md:12");
  local.end_line = 0;
  EXPECT_EQ(format_result_location(local, true), "docs/a.md:12");
  local.line_semantics = "virtual";
  EXPECT_EQ(format_result_location(local, true), "docs/a.md");
  auto no_span = row("docs/a.md", "", 0, 5);
  EXPECT_EQ(format_result_location(no_span, true), "docs/a.md");
}

TEST(FormatterLocations, MultiRootDisplayPathsNameTheirRoot) {
  // The process id keeps test processes that run at the same time out of each other's directories.
  const fs::path base = fs::temp_directory_path() / ("kavri-fmt-roots-" + std::to_string(::getpid()));
  fs::create_directories(base / "w" / "a");
  fs::create_directories(base / "w" / "ab");
  fs::create_directories(base / "elsewhere");
  std::ofstream(base / "w" / "x.py") << "x\n";
  const std::string w = (base / "w").string();

  auto in_root = row("notes.md");
  in_root.project_path = w + "/a";
  auto file_root = row("x.py");
  // Here the root is the file itself, so the expected display path is "x.py" and not "x.py/x.py".
  file_root.project_path = w + "/x.py";
  auto outside = row("n.md");
  outside.project_path = (base / "elsewhere").string();
  auto web = row("https://e.x");
  web.is_web = true;
  web.project_path = w;
  web.display_path = "kept";
  auto rootless = row("r.md");
  // The vector holds copies, so in_root stays without a display path and can be used again below.
  std::vector<SearchResult> rows{in_root, file_root, outside, web, rootless};
  assign_multi_root_display_paths(rows, w);
  EXPECT_EQ(rows[0].display_path, "a/notes.md");
  EXPECT_EQ(rows[0].file_path, "notes.md");
  EXPECT_EQ(rows[1].display_path, "x.py");
  // A root outside the common directory gets its absolute path. The web row keeps the path it had,
  // and a row without a project path gets none.
  EXPECT_EQ(rows[2].display_path, (base / "elsewhere" / "n.md").string());
  EXPECT_EQ(rows[3].display_path, "kept");
  EXPECT_FALSE(rows[4].display_path.has_value());
  EXPECT_EQ(format_result_location(rows[0]), "a/notes.md");

  // Whole components: /w/ab is not inside /w/a; the directory itself is ".".
  auto sibling = row("n.md");
  sibling.project_path = w + "/ab";
  auto itself = row(".");
  itself.project_path = w + "/a";
  std::vector<SearchResult> more{sibling, itself};
  assign_multi_root_display_paths(more, w + "/a");
  EXPECT_EQ(more[0].display_path, w + "/ab/n.md");
  EXPECT_EQ(more[1].display_path, ".");

  // With "/" as the common directory the path stays absolute and keeps its leading slash.
  std::vector<SearchResult> from_root{in_root};
  assign_multi_root_display_paths(from_root, "/");
  EXPECT_EQ(from_root[0].display_path, w + "/a/notes.md");
  fs::remove_all(base);
}

// A limit that falls inside an image target moves the cut back before the image and trims the
// space: 20 leaves "intro". A cut inside the alt text stays where it falls, as the limit of 10
// shows. Zero means no limit, and length counts characters: three accented letters cut at 2 keep
// two, though each takes two bytes.
TEST(FormatterContent, SnippetCutNeverLeavesAnImageOpen) {
  const std::string text = "intro ![chart](images/chart-one.png) and more words";
  EXPECT_EQ(safe_truncate_snippet(text, 20), "intro");
  EXPECT_EQ(safe_truncate_snippet("a ![x](one.png) b ![y](two.png) end", 24), "a ![x](one.png) b");
  EXPECT_EQ(safe_truncate_snippet("see ![alt text here](x.png)", 10), "see ![alt ");
  EXPECT_EQ(safe_truncate_snippet(text, 0), text);
  EXPECT_EQ(safe_truncate_snippet("exact", 5), "exact");
  EXPECT_EQ(safe_truncate_snippet("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
}

// The marker's 11 bytes count towards the cap. At 20 the first line, its LF and the marker take 17
// and fit; at 16 just the marker is left, and at 5 the marker itself is cut. A first line that is
// too long ends the header, even if the next one would fit.
TEST(FormatterContent, HeaderCapTakesWholeLines) {
  const std::string header = "L1: a\nL2: bcdefghijklm";  // 5 and 16 bytes, 22 with the LF
  EXPECT_EQ(truncate_header_utf8_lines(header, 22), header);
  EXPECT_EQ(truncate_header_utf8_lines(header, 20), "L1: a\n[truncated]");
  EXPECT_EQ(truncate_header_utf8_lines(header, 16), "[truncated]");
  EXPECT_EQ(truncate_header_utf8_lines(header, 5), "[trun");
  EXPECT_EQ(truncate_header_utf8_lines(header, 0), "");
  EXPECT_EQ(truncate_header_utf8_lines(std::string(30, 'x') + "\nL2: b", 20), "[truncated]");
}

TEST(FormatterContent, FencedBlocksAndCaps) {
  std::string body;
  // Numbers run from L11 to L710 to match the row's span. The text is about 11 KB, well above the
  // 4096 bytes allowed for a capped body.
  for (int i = 1; i <= 700; ++i) body += "L" + std::to_string(i + 10) + ": code line\n";
  auto block = row("a.md", body, 11, 710);
  block.header = "L10: ```python";
  block.content_scope = "fenced_block";
  block.content_complete = true;
  // A fenced block marked complete is exempt from the cap and comes back whole, joined to its
  // header by a "---" line.
  const std::string whole = formatted_content(block);
  EXPECT_EQ(whole, "L10: ```python\n---\n" + body);

  block.content_complete = false;
  block.truncation_reason = "budget";
  const std::string cut = formatted_content(block);
  EXPECT_TRUE(cut.ends_with("\n[fenced block incomplete: budget]")) << cut.substr(cut.size() - 60);
  // The bound is 1024 bytes of header, 4096 of body and 5 for the separator, so the closing note
  // has to fit inside the body's share.
  EXPECT_LE(cut.size(), 1024u + 4096u + 5u);

  // Unset is not the same as false: the block is capped like ordinary content and ends with the
  // general marker, without the reason.
  block.content_complete.reset();
  const std::string plain = formatted_content(block);
  EXPECT_EQ(plain.find("fenced block incomplete"), std::string::npos);
  EXPECT_TRUE(plain.ends_with("\n[truncated]"));

  // A header of only spaces counts as none, so no separator is written either.
  auto blank_header = row("a.md", "L3: text", 3, 3);
  blank_header.header = "   ";
  EXPECT_EQ(formatted_content(blank_header), "L3: text");
}

// Line numbers of a web page do not refer to a real file, so both the single "L3: " and the range
// "L9-L12: " prefixes are removed from the header.
TEST(FormatterContent, VirtualLinesLoseHeaderNumbers) {
  auto page = row("https://e.x/doc", "plain body text", 20, 21);
  page.is_web = true;
  page.header = "L3: Setup\nL9-L12: Install";
  EXPECT_EQ(formatted_content(page), "Setup\nInstall\n---\nplain body text");
}

TEST(FormatterContent, ImageReferencesBecomeAbsolute) {
  const fs::path base = fs::temp_directory_path() / ("kavri-fmt-img-" + std::to_string(::getpid()));
  fs::create_directories(base / "w");
  // The relative image resolves against the note's own directory below the project path, and the
  // one that is already a full address is left alone.
  auto local = row("notes/a.md", "see ![](img/a.png) and ![](https://x/y.png)");
  local.project_path = (base / "w").string();
  EXPECT_EQ(raw_content(local), "see ![](" + (base / "w" / "notes" / "img" / "a.png").string() +
                                    ") and ![](https://x/y.png)");

  auto derived = row("/p/docs/report.pdf", "![](images/g-1/img1.png)");
  derived.source_kind = "derived_text";
  // Without a derived store the reference resolves beside the source.
  EXPECT_EQ(raw_content(derived), "![](/p/docs/images/g-1/img1.png)");

  // Web rows, remote rows and rows with an empty path have no local directory to resolve against,
  // so their references stay as written.
  auto web = row("https://e.x/a", "![](img/a.png)");
  web.is_web = true;
  EXPECT_EQ(raw_content(web), "![](img/a.png)");
  auto remote = row("doc", "![](img/a.png)");
  remote.remote_source_kind = "wiki";
  EXPECT_EQ(raw_content(remote), "![](img/a.png)");
  EXPECT_EQ(raw_content(row("", "![](img/a.png)")), "![](img/a.png)");
  fs::remove_all(base);
}

// L010 and L10 are the same number, and the first one wins, so 10 maps to x. Ranges and lines
// without a number are skipped. One blank or tab after the colon is removed, which leaves " a"
// from two spaces and keeps the code's own indentation.
TEST(FormatterContent, NumberedLines) {
  const auto lines = numbered_lines("L010: x\nL10: y\nL11-L12: z\nplain\nL5:\tcode\nL6:  a");
  const std::map<std::int64_t, std::string> expected{{5, "code"}, {6, " a"}, {10, "x"}};
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace kavri::formatter
