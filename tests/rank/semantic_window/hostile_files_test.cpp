// Windows and snippets of files that are hostile to a line-oriented renderer: one
// enormous minified line, CR LF and lone CR line ends, bytes that are not UTF-8,
// inline base64 payloads, and a file that shrinks between the scan that found the
// hit lines and the read that renders them. Every file is written to disk and read
// back the way the local readers read it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kavri/rank/data_uri_sanitize.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"
#include "kavri/rank/semantic_window/semantic_window.h"
#include "kavri/scan/text_lines.h"
#include "test_files.h"

namespace kavri::semantic_window {
namespace {

using test_support::TempTree;

// Read as the local readers read a file, then inline payloads replaced line by line.
Lines read_lines(const std::string& path) {
  const auto lines = text_lines::read_source_lines(path);
  EXPECT_TRUE(lines.has_value()) << path;
  return data_uri_sanitize::sanitize_data_uri_lines(lines.value_or(Lines{})).lines;
}

std::string strip_line_markers(std::string text) {
  if (text.starts_with(LINE_TRUNCATION_PREFIX)) text.erase(0, LINE_TRUNCATION_PREFIX.size());
  if (text.ends_with(LINE_TRUNCATION_SUFFIX)) text.resize(text.size() - LINE_TRUNCATION_SUFFIX.size());
  return text;
}

// A display view is bounded, valid UTF-8, and every "L<n>: text" line shows a
// piece of line n of the file it was rendered from.
void expect_honest_display(const Lines& lines, const std::string& display) {
  EXPECT_LE(display.size(), MAX_RENDERED_SNIPPET_BYTES);
  EXPECT_TRUE(rt::text::is_valid_utf8(display));
  std::size_t pos = 0;
  while (pos < display.size()) {
    const std::size_t eol = std::min(display.find('\n', pos), display.size());
    const std::string row = display.substr(pos, eol - pos);
    pos = eol + 1;
    if (row == "[truncated]") continue;
    ASSERT_TRUE(row.starts_with("L")) << row.substr(0, 80);
    // A blank last line loses its trailing space to the final strip: "L<n>:".
    const std::size_t colon = row.find(':');
    ASSERT_NE(colon, std::string::npos) << row.substr(0, 80);
    ASSERT_TRUE(row.size() == colon + 1 || row[colon + 1] == ' ') << row.substr(0, 80);
    const int n = std::stoi(row.substr(1, colon - 1));
    ASSERT_GE(n, 1);
    ASSERT_LE(static_cast<std::size_t>(n), lines.size());
    const std::string shown = rt::text::strip(strip_line_markers(row.substr(std::min(row.size(), colon + 2))));
    EXPECT_NE(lines[static_cast<std::size_t>(n - 1)].find(shown), std::string::npos)
        << "L" << n << " shows text that is not on that line: " << shown.substr(0, 80);
  }
}

void expect_bounded(const Lines& lines, const RenderedSnippet& snippet) {
  EXPECT_LE(snippet.raw_content.size(), MAX_RENDERED_SNIPPET_BYTES);
  EXPECT_TRUE(rt::text::is_valid_utf8(snippet.raw_content));
  expect_honest_display(lines, snippet.display_content);
  const int total = static_cast<int>(lines.size());
  EXPECT_GE(snippet.primary_start_line, 1);
  EXPECT_LE(snippet.primary_start_line, snippet.primary_end_line);
  EXPECT_LE(snippet.primary_end_line, total);
}

// Windows every hit, renders every window with its hits and checks each snippet.
std::vector<RenderedSnippet> render_all(const Lines& lines, const std::vector<int>& hits, const std::string& path,
                                        const HitTermsByLine& terms) {
  const SemanticFile file = prepare_semantic_file(lines, path);
  HitWindowCache windows_cache;
  OutlineCache outlines;
  const std::vector<Window> windows =
      find_semantic_windows(lines, hits, path, {.prepared = &file, .hit_window_cache = &windows_cache});
  std::vector<RenderedSnippet> out;
  for (const Window& window : windows) {
    EXPECT_GE(window.first, 1);
    EXPECT_LE(window.first, window.second);
    EXPECT_LE(window.second, static_cast<int>(lines.size()));
    out.push_back(render_candidate_snippet(lines, hits, path, window,
                                           {.prepared = &file, .hit_window_cache = &windows_cache,
                                            .outline_cache = &outlines, .hit_terms_by_line = &terms}));
    expect_bounded(lines, out.back());
  }
  return out;
}

bool any_shows(const std::vector<RenderedSnippet>& snippets, const std::string& term) {
  return std::any_of(snippets.begin(), snippets.end(), [&](const RenderedSnippet& s) {
    return s.raw_content.find(term) != std::string::npos && s.display_content.find(term) != std::string::npos;
  });
}

std::string minified_js(std::size_t bytes, const std::string& needle) {
  std::string body;
  int n = 0;
  for (; body.size() < bytes / 2; ++n) {
    body += "var a" + std::to_string(n) + "=function(b){return b+" + std::to_string(n) + "};";
  }
  body += needle;
  while (body.size() < bytes) body += ";a" + std::to_string(n++) + "(\"\u00e9\u4e2d\")";
  return body;
}

TEST(HostileFilesTest, MinifiedLineKeepsTheHitTermVisible) {
  const TempTree tree("kavri-hostile");
  const std::string needle = "KESTREL_TOKEN";
  const std::string minified = minified_js(200 * 1024, needle);
  // The same line as a lone script, and as one line of prose or Markdown with
  // ordinary neighbours, so the code, text and Markdown renderers all meet it.
  struct Case {
    std::string name;
    std::string content;
    int hit;
    bool long_header = false;
  };
  const std::vector<Case> cases = {
      {"bundle.js", minified + "\n", 1},
      {"bundle.min.js", "// header\n" + minified + "\n// footer\n", 2},
      {"notes.txt", "intro line\n" + minified + "\nclosing line\n", 2},
      {"page.md", "# Bundle\n\nintro\n" + minified + "\n\n## After\ntext\n", 4},
      {"dump.log", "a\nb\n" + minified + "\nc\n", 3},
      // The long line is the enclosing definition or heading of the hit.
      {"wrapped.js", "var bundle = function () {" + minified + "\n  return KESTREL_TOKEN;\n};\n", 2, true},
      {"heading.md", "# " + minified + "\n\nbody KESTREL_TOKEN\n", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Lines lines = read_lines(tree.write(c.name, c.content));
    const HitTermsByLine terms = {{c.hit, {needle}}};
    const auto snippets = render_all(lines, {c.hit}, tree.path(c.name), terms);
    ASSERT_FALSE(snippets.empty());
    EXPECT_TRUE(any_shows(snippets, needle));
    // A structural header shows each enclosing line under the per-line cap.
    const auto header = extract_structural_header(lines, c.hit, tree.path(c.name));
    if (c.long_header) {
      EXPECT_TRUE(header && header->starts_with("L1: ")) << header.value_or("(none)").substr(0, 80);
    }
    if (header) {
      expect_honest_display(lines, *header);
      for (const std::string& row : rt::text::split(*header, "\n")) {
        EXPECT_LE(row.size(), MAX_RENDERED_LINE_BYTES + std::string_view("L1: ").size());
      }
    }
  }
}

TEST(HostileFilesTest, LongLinesOfMultiByteTextAreCutAtCodePoints) {
  const TempTree tree("kavri-hostile");
  // Three-byte characters with an ASCII term at an odd offset, and a line of
  // four-byte characters with no term at all (cut from its start).
  std::string cjk;
  for (int i = 0; i < 1501; ++i) cjk += "\u4e2d";
  const std::string with_term = cjk + "marker" + cjk;
  std::string emoji;
  for (int i = 0; i < 1200; ++i) emoji += "\U0001F600";
  const std::string content = "first\n" + with_term + "\n" + emoji + "\nlast\n";
  for (const std::string name : {"wide.txt", "wide.md", "wide.py"}) {
    SCOPED_TRACE(name);
    const Lines lines = read_lines(tree.write(name, content));
    const auto snippets = render_all(lines, {2, 3}, tree.path(name), {{2, {"marker"}}});
    EXPECT_TRUE(any_shows(snippets, "marker"));
  }
}

TEST(HostileFilesTest, CrLfNumbersLikeLfAndLoneCrStaysInItsLine) {
  const TempTree tree("kavri-hostile");
  const Lines lf = {"import os", "", "def handler(event):", "    value = event.get('falcon')", "    return value",
                    "", "def other():", "    return 2"};
  const auto joined = [&](const std::string& eol) {
    std::string out;
    for (const std::string& line : lf) out += line + eol;
    return out;
  };
  for (const std::string name : {"h.py", "h.txt", "h.md"}) {
    SCOPED_TRACE(name);
    for (const std::string eol : {"\n", "\r\n"}) {
      const Lines lines = read_lines(tree.write(name, joined(eol)));
      ASSERT_EQ(lines, lf);
      const auto snippets = render_all(lines, {4}, tree.path(name), {{4, {"falcon"}}});
      ASSERT_EQ(snippets.size(), 1u);
      EXPECT_NE(snippets[0].display_content.find("L4:     value = event.get('falcon')"), std::string::npos);
      EXPECT_EQ(snippets[0].raw_content.find('\r'), std::string::npos);
    }
    // ripgrep numbers lines at LF only, so a file with lone CR line ends is one
    // line; a long one must still render bounded with its hit visible.
    std::string old_mac;
    for (int n = 0; n < 4000; ++n) old_mac += (n == 2500 ? "    value = 'falcon'" : "row " + std::to_string(n)) + "\r";
    const Lines lines = read_lines(tree.write(name, "first\n" + old_mac + "\nlast\r\n"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "last");
    const auto snippets = render_all(lines, {2}, tree.path(name), {{2, {"falcon"}}});
    EXPECT_TRUE(any_shows(snippets, "falcon"));
  }
}

TEST(HostileFilesTest, InvalidUtf8RendersAsReplacementCharacters) {
  const TempTree tree("kavri-hostile");
  std::string long_bad;
  for (int i = 0; i < 900; ++i) long_bad += "ab\xff\xe4\xb8";  // a lone 0xFF and a cut-off 3-byte sequence
  const std::string content = std::string("# Title \xc3\n\nbad \xed\xa0\x80 surrogate osprey\n") + long_bad +
                              " osprey tail\n\xfe\xfe\n";
  const Lines lines = read_lines(tree.write("bad.md", content));
  ASSERT_EQ(lines.size(), 5u);
  for (const std::string& line : lines) EXPECT_TRUE(rt::text::is_valid_utf8(line));
  const auto snippets = render_all(lines, {3, 4}, tree.path("bad.md"), {{3, {"osprey"}}, {4, {"osprey"}}});
  EXPECT_TRUE(any_shows(snippets, "osprey"));
  EXPECT_TRUE(any_shows(snippets, "\uFFFD"));
}

TEST(HostileFilesTest, InlinePayloadsBecomePlaceholdersBeforeWindowing) {
  const TempTree tree("kavri-hostile");
  std::string base64;
  while (base64.size() < 120 * 1024) base64 += "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk";
  std::string content = "# Report\n\nThe heron chart follows.\n\n![heron chart](data:image/png;base64," + base64 +
                        ")\n\nMore text about the heron.\n";
  // A payload wrapped over several lines, and a bare minified blob in code.
  content += "<img alt=\"wrapped\" src=\"data:image/gif;base64," + base64.substr(0, 3000) + "\n" +
             base64.substr(0, 3000) + "\n" + base64.substr(0, 100) + "\">\n";
  const std::string blob = "const BLOB = \"data:application/octet-stream;base64," + base64 + "\"; // heron\n";
  struct Case {
    std::string name;
    std::string content;
    std::vector<int> hits;
  };
  const std::vector<Case> cases = {
      {"report.md", content, {3, 5, 7}},
      {"report.txt", content, {3, 5, 7}},
      {"blob.js", "function f() {\n  " + blob + "  return BLOB;\n}\n", {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tree.write(c.name, c.content);
    const Lines lines = read_lines(path);
    // Line numbers of the raw file still hold after the payloads are gone.
    EXPECT_EQ(lines.size(), rt::text::split(rt::fsio::read_file(path), "\n").size() - 1);
    HitTermsByLine terms;
    for (const int hit : c.hits) terms[hit] = {"heron"};
    const auto snippets = render_all(lines, c.hits, path, terms);
    ASSERT_FALSE(snippets.empty());
    EXPECT_TRUE(any_shows(snippets, "heron"));
    for (const RenderedSnippet& s : snippets) {
      EXPECT_EQ(s.display_content.find("iVBORw0KGgo"), std::string::npos);
      EXPECT_EQ(s.raw_content.find("iVBORw0KGgo"), std::string::npos);
    }
  }
  const Lines md = read_lines(tree.path("report.md"));
  EXPECT_TRUE(md[4].starts_with("[inline image omitted, alt=\"heron chart\", mime=image/png")) << md[4];
}

// A Python module of `count` lines: functions of ten lines each.
std::string python_module(int count) {
  std::string out;
  for (int n = 1; n <= count; ++n) {
    if (n % 10 == 1) {
      out += "def f" + std::to_string(n) + "(x):\n";
    } else {
      out += "    x = x + " + std::to_string(n) + "  # plover\n";
    }
  }
  return out;
}

TEST(HostileFilesTest, FileShrunkBetweenScanAndRead) {
  const TempTree tree("kavri-hostile");
  std::string md;
  for (int n = 1; n <= 300; ++n) {
    md += (n % 25 == 1 ? "## Part " : "plover ") + std::to_string(n) + "\n";
  }
  std::string txt;
  for (int n = 1; n <= 300; ++n) txt += n % 7 == 0 ? "\n" : "plover words " + std::to_string(n) + "\n";
  struct Case {
    std::string name;
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"mod.py", python_module(300), python_module(120)},
      {"doc.md", md, md.substr(0, md.find("plover 120\n"))},
      {"notes.txt", txt, txt.substr(0, txt.find("plover words 120\n"))},
      {"rows.jsonl", txt, txt.substr(0, txt.find("plover words 120\n"))},
      {"gone.txt", txt, ""},
  };
  // Hits scanned on the long version: some still inside the short one, some past it.
  const std::vector<int> hits = {5, 40, 118, 119, 150, 250, 299, 300};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tree.write(c.name, c.before);
    ASSERT_EQ(read_lines(path).size(), 300u);
    tree.write(c.name, c.after);
    const Lines lines = read_lines(path);
    HitTermsByLine terms;
    for (const int hit : hits) terms[hit] = {"plover"};
    const auto snippets = render_all(lines, hits, path, terms);
    if (lines.empty()) {
      EXPECT_TRUE(snippets.empty());
      EXPECT_EQ(render_candidate_snippet(lines, hits, path, {250, 260}), RenderedSnippet{});
      continue;
    }
    EXPECT_FALSE(snippets.empty());
    const SemanticFile file = prepare_semantic_file(lines, path);
    const int total = static_cast<int>(lines.size());
    for (const int hit : hits) {
      const auto [window, is_ast] = resolve_hit_window(hit, lines, file);
      EXPECT_GE(window.first, 1);
      EXPECT_LE(window.second, total);
      if (const auto header = extract_structural_header(lines, hit, path, {.prepared = &file})) {
        expect_honest_display(lines, *header);
      }
      // A window taken from the long version, rendered on the short one.
      const RenderedSnippet stale = render_candidate_snippet(lines, hits, path, {hit - 5, hit + 5},
                                                             {.prepared = &file, .hit_terms_by_line = &terms});
      expect_bounded(lines, stale);
    }
  }
}

}  // namespace
}  // namespace kavri::semantic_window
