// Text blocks, the format dispatch and the writers of every output format.
#include <algorithm>
#include <cctype>
#include <sstream>

#include <gtest/gtest.h>

#include "kavri/search/formatter/formatter.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"
#include "scoped_env.h"

namespace kavri::formatter {
namespace {

using kavri::testing::ScopedEnv;
using Json = nlohmann::ordered_json;

// Every argument after the path has a default, so a test passes only what it checks and sets
// further fields on the returned object. Start comes before end, and the score is last.
SearchResult row(std::string path, std::string content = "", std::int64_t start = 0, std::int64_t end = 0,
                 double score = 0.0) {
  return SearchResult(-1, std::move(path), std::move(content), std::nullopt, std::nullopt, start, end, score);
}

// Color is switched off here so that expected texts hold no escape codes, whatever the terminal or
// environment. The empty format name selects the text page.
FormatOptions plain(std::string format = "") {
  FormatOptions o;
  o.color = false;
  o.output_format = std::move(format);
  return o;
}

// Goes through format_results, so a test using it covers the choice of writer as well as the
// writer. Tests of a single block call format_normal or format_verbose directly instead.
std::string page(const std::vector<SearchResult>& rows, const FormatOptions& options, std::string_view query = "q") {
  std::ostringstream out;
  format_results(rows, query, options, out);
  return out.str();
}

TEST(FormatterColor, NoColorWinsAndEmptyValuesDoNotCount) {
  {
    ScopedEnv no("NO_COLOR", "1"), force("FORCE_COLOR", "1");
    EXPECT_FALSE(detect_color());
  }
  {
    // An empty NO_COLOR counts as unset, which leaves the decision to FORCE_COLOR.
    ScopedEnv no("NO_COLOR", ""), force("FORCE_COLOR", "1");
    EXPECT_TRUE(detect_color());
  }
}

// The label is the source id, followed by " site=" and a profile id when the metadata has one. The
// preferred profile id wins over the plain one: with both "docs" and "p-1" present, "docs" is
// shown.
TEST(FormatterColor, InternalSourceNames) {
  auto site = row("x");
  site.remote_source_id = "chrome";
  site.remote_meta = Json{{"metadata", {{"preferred_profile_id", "docs"}, {"profile_id", "p-1"}}}};
  EXPECT_EQ(internal_source_name(site), "chrome site=docs");
  site.remote_meta = Json{{"metadata", {{"profile_id", "p-1"}}}};
  EXPECT_EQ(internal_source_name(site), "chrome site=p-1");
  // Metadata of the wrong shape must not throw. A string where a mapping belongs, or an array as
  // the whole value, falls back to the bare source id.
  site.remote_meta = Json{{"metadata", "not a mapping"}};
  EXPECT_EQ(internal_source_name(site), "chrome");
  site.remote_meta = Json::array();
  EXPECT_EQ(internal_source_name(site), "chrome");
  auto wiki = row("x");
  wiki.remote_source_id = "wiki";
  EXPECT_EQ(internal_source_name(wiki), "wiki");
  // A row without a source id has no label at all.
  EXPECT_EQ(internal_source_name(row("x")), "");
}

TEST(FormatterBlocks, LocationLinesAndTags) {
  const auto o = plain();
  // Content made only of spaces counts as none, so the block is the location line alone, without a
  // trailing newline. An equal start and end print as one number.
  EXPECT_EQ(format_normal(row("a.py", "   ", 3, 3), "q", o), "a.py:3:");
  auto summary = row("a.py", "L1: x", 1, 1);
  // The type "file" gives the tag [file-summary] in the normal block, while the verbose block
  // prints the raw value as type=file.
  summary.result_type = "file";
  EXPECT_EQ(format_normal(summary, "q", o), "a.py:1: [file-summary]\nL1: x");
  EXPECT_TRUE(format_verbose(summary, "q", o).starts_with("a.py:1: [type=file score=0.00 vec=0.00"));

  // A web row drops its line number, although 4 is set, and shows only [WEB]; the orphan-cache tag
  // it would otherwise carry is left out.
  auto web = row("https://e.x/p", "snippet", 4, 4);
  web.is_web = true;
  web.is_orphan_cache = true;
  EXPECT_EQ(format_normal(web, "q", o), "https://e.x/p: [WEB]\nsnippet");
  auto orphan = row("a.md", "", 7, 7);
  orphan.is_orphan_cache = true;
  EXPECT_EQ(format_normal(orphan, "q", o), "a.md:7: [orphan-cache]");
  // The path of a piped record already ends in its own position, so no line is added: the result
  // is "<stdin>:1:" and not "<stdin>:1:1:". The source kind also outranks is_web, so no [WEB] tag
  // appears.
  auto piped = row("<stdin>:1", "record text", 1, 1);
  piped.source_kind = "stdin_record";
  piped.is_web = true;
  EXPECT_EQ(format_normal(piped, "q", o), "<stdin>:1:\nrecord text");
  EXPECT_EQ(format_normal(row("a.md", "one\rtwo", 0, 0), "q", o), "a.md:0:\none\ntwo");
}

TEST(FormatterBlocks, VerboseBracket) {
  auto r = row("a.md", "", 2, 2, 1.0);
  // A path score of 0.0 is a value that was set, so it is printed, whereas an empty short summary
  // is dropped. Presence decides for the score, content for the text.
  r.path_score = 0.0;
  r.short_summary = "";
  EXPECT_EQ(format_verbose(r, "q", plain()),
            "a.md:2: [type=chunk score=1.00 vec=0.00 fts=0.00 rerank=0.00 path_score=0.00]");
  r.is_web = false;
  r.hierarchy_applied = true;
  r.nav_path = "A > B";
  r.short_summary = "sum";
  // Once reset, the path score disappears from the bracket instead of showing as 0.00.
  r.path_score.reset();
  EXPECT_EQ(format_verbose(r, "q", plain()),
            "a.md:2: [type=chunk score=1.00 vec=0.00 fts=0.00 rerank=0.00 short=sum hierarchy=true nav=A > B]");
}

TEST(FormatterBlocks, Highlighting) {
  // At one position the first query word that matches wins, so "foo" is marked and "bar" stays
  // plain although "foobar" is also a query word.
  EXPECT_EQ(highlight_matches("foobar", "foo foobar", true), "\x1b[31m\x1b[1mfoo\x1b[0mbar");
  // Query words are matched literally: the dot in "a.b" does not match the "x" of "axb".
  EXPECT_EQ(highlight_matches("a.b and axb", "a.b", true), "\x1b[31m\x1b[1ma.b\x1b[0m and axb");
  // Matching ignores case, but the text keeps its own capitals.
  EXPECT_EQ(highlight_matches("Hello", "hello", true), "\x1b[31m\x1b[1mHello\x1b[0m");
  // The line prefix is ordinary text to the highlighter, so the 42 inside "L42:" is marked as well
  // as the one in the content.
  EXPECT_EQ(highlight_matches("L42: 42", "42", true),
            "L\x1b[31m\x1b[1m42\x1b[0m: \x1b[31m\x1b[1m42\x1b[0m");
  EXPECT_EQ(highlight_matches("text", "", true), "text");
  // With an empty query the location keeps its colors, magenta for the path and green for the line
  // number, while the content gets none.
  FormatOptions colored = plain();
  colored.color = true;
  EXPECT_EQ(format_normal(row("a.md", "L1: x", 1, 1), "", colored),
            "\x1b[35ma.md\x1b[0m:\x1b[32m1\x1b[0m:\nL1: x");
  EXPECT_EQ(format_normal(row("a.md", "L1: q", 1, 1), "q", plain()).find('\x1b'), std::string::npos);
}

// A file name that is not UTF-8 keeps its raw bytes up to the page; the text page
// shows each undecodable byte as \xHH and every valid character as it is.
TEST(FormatterBlocks, UndecodableBytesOfANameAreWrittenAsHexEscapes) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"caf\xe9.txt", "caf\\xe9.txt"},
      {"r\xe9/caf\xc3\xa9.md", "r\\xe9/caf\xc3\xa9.md"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"cut\xe2\x82", "cut\\xe2\\x82"},          // a sequence cut short at the end
      {"\xed\xa0\x80x", "\\xed\\xa0\\x80x"},     // an encoded surrogate
      {"\xc0\xaf", "\\xc0\\xaf"},                // an overlong slash
      {"a\n\xe9", "a\\n\\xe9"},
      {"\xc2\x9b\xc2", "\\u009b\\xc2"},
  };
  for (const Case& c : cases) EXPECT_EQ(visible_controls(c.name), c.shown) << c.shown;
  EXPECT_EQ(format_normal(row("dir/caf\xe9.txt", "L1: q", 1, 1), "q", plain()), "dir/caf\\xe9.txt:1:\nL1: q");
}

// A file name or a file line that holds control characters prints as one row with
// the controls written visibly: no forged rows, no raw escape sequence on the
// terminal. Tabs, non-ASCII text and the colour codes of the page itself stay.
TEST(FormatterBlocks, ControlCharactersOfPathsAndLinesAreWrittenVisibly) {
  // Written raw, this name would end its location line early and add what looks like a content
  // line, a separator and the start of another row.
  const std::string forged_name = "x.txt:1:\nL1: forged evidence row\n--\nforged.py";
  using namespace std::string_literals;
  // The s suffix keeps the text after the zero byte, which a plain C string would cut off. The
  // literal is split after some escapes because a hex escape takes every hex digit that follows:
  // "\x07b" would be read as one escape.
  const std::string hostile_line = "L1: a\x1b]0;pwned\x07" "b\x1b[2Kc\x7f" "\x00" "d\xc2\x9b" "\x08" "e"s;
  // These characters must come through unchanged: a tab, an accented letter and a dash. The final
  // "q" gives the colored page below something to highlight.
  const std::string kept_line = "L2: \tcaf\xc3\xa9 \xe2\x80\x94 q";
  std::vector<SearchResult> rows{row(forged_name, hostile_line + "\n" + kept_line, 1, 2), row("b.md", "L3: ok", 3, 3)};
  const std::string expected_first =
      "x.txt:1:\\nL1: forged evidence row\\n--\\nforged.py:1:\n"
      "L1: a\\x1b]0;pwned\\x07b\\x1b[2Kc\\x7f\\x00d\\u009b\\x08e\n" + kept_line;
  EXPECT_EQ(page(rows, plain()), expected_first + "\n--\nb.md:3:\nL3: ok\n");

  FormatOptions colored = plain();
  colored.color = true;
  // The same row is rendered with color on, so the page's own escape codes stand beside the
  // escaped ones of the content. In the content the ESC byte has become the four characters \x1b,
  // so a search for the real byte finds only the page's codes.
  const std::string shown = format_normal(rows[0], "q", colored);
  // Every ESC left on the colored page opens one of the page's own colour codes.
  for (std::size_t at = shown.find('\x1b'); at != std::string::npos; at = shown.find('\x1b', at + 1))
    EXPECT_TRUE(shown.compare(at, 2, "\x1b[") == 0 && std::isdigit(static_cast<unsigned char>(shown[at + 2])))
        << shown.substr(at);
  EXPECT_EQ(shown.find('\x07'), std::string::npos);
  // Proves that highlighting really ran; otherwise the loop above could pass on a page that colors
  // nothing but the location.
  EXPECT_NE(shown.find("\x1b[31m\x1b[1mq\x1b[0m"), std::string::npos) << shown;

  FormatOptions verbose = plain();
  verbose.verbose = true;
  // The summary and navigation path are printed inside the verbose bracket, so they need the same
  // escaping as the path to keep that bracket on one line.
  auto summarized = row("dir\r/a.md", "", 1, 1);
  summarized.short_summary = "sum\x1b[2K";
  summarized.nav_path = "A\nB";
  EXPECT_EQ(format_verbose(summarized, "q", verbose),
            "dir\\r/a.md:1: [type=chunk score=0.00 vec=0.00 fts=0.00 rerank=0.00 short=sum\\x1b[2K nav=A\\nB]");
  auto piped = row("<stdin>:1\n--", "record", 1, 1);
  piped.source_kind = "stdin_record";
  EXPECT_EQ(format_normal(piped, "q", plain()), "<stdin>:1\\n--:\nrecord");

  // The file listing keeps one line per row, and a Markdown heading stays one line.
  const std::string files = page({rows[0]}, plain("files"));
  // The single newline is the one that ends the row; those in the name were escaped.
  EXPECT_EQ(std::count(files.begin(), files.end(), '\n'), 1) << files;
  // The listing refers to the start line only, ":1", while the Markdown heading below shows the
  // whole range, ":1-2", for the same row.
  EXPECT_NE(files.find("\tx.txt:1:\\nL1: forged evidence row\\n--\\nforged.py:1\t"), std::string::npos) << files;
  const std::string md = page({rows[0]}, plain("md"));
  EXPECT_NE(md.find("### 1. x.txt:1:\\nL1: forged evidence row\\n--\\nforged.py:1-2 (score: 0.00)\n"),
            std::string::npos)
      << md;
}

TEST(FormatterDispatch, EmptyPages) {
  // An empty JSON page must still parse, so it holds an empty list. The line-based formats jsonl
  // and obsidian write nothing, since any message would be read as a record. The others print the
  // message, and csv does so without its header line.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"json", "{\"results\": []}\n"}, {"jsonl", ""}, {"obsidian", ""}, {"", "No results found.\n"},
      {"files", "No results found.\n"}, {"md", "No results found.\n"}, {"csv", "No results found.\n"}};
  for (const auto& [format, expected] : cases) EXPECT_EQ(page({}, plain(format)), expected) << format;
}

TEST(FormatterDispatch, TextPageSeparatorsAndSourceLabels) {
  std::vector<SearchResult> rows{row("a.md", "L1: one", 1, 1), row("b.md", "L2: two", 2, 2), row("c.md", "", 3, 3)};
  // Separators stand between rows only, with none after the last. The row without content
  // contributes just its location line.
  EXPECT_EQ(page(rows, plain()), "a.md:1:\nL1: one\n--\nb.md:2:\nL2: two\n--\nc.md:3:\n");
  EXPECT_EQ(page(rows, plain("JSON")), page(rows, plain("summary")));

  auto wiki = row("w/doc", "body", 1, 1);
  wiki.remote_source_id = "wiki";
  wiki.remote_source_kind = "wiki";
  auto tracker = row("t/1", "", 1, 1);
  tracker.remote_source_id = "tracker";
  tracker.remote_source_kind = "tracker";
  // Source labels appear once a page mixes two named sources. The local row has no source id and
  // gets no label. Remote rows also omit their line number, so "w/doc:" is printed although the
  // start is 1.
  EXPECT_EQ(page({wiki, tracker, row("a.md", "L1: x", 1, 1)}, plain()),
            "w/doc:\nsource: wiki\nbody\n--\nt/1:\nsource: tracker\n--\na.md:1:\nL1: x\n");
  // One named source beside a local row is not a mix, so the label is left out.
  EXPECT_EQ(page({wiki, row("a.md", "", 1, 1)}, plain()), "w/doc:\nbody\n--\na.md:1:\n");
  auto verbose = plain();
  verbose.verbose = true;
  const std::string v = page({wiki, tracker}, verbose);
  // In verbose mode the label goes between the bracket and the content.
  EXPECT_NE(v.find("]\nsource: wiki\nbody"), std::string::npos) << v;
}

TEST(FormatterDispatch, JsonDocumentKeepsNonAscii) {
  auto r = row("a.md", "L1: \u8def\u5f84", 1, 1, 0.5);
  EXPECT_EQ(page({r}, plain("json")),
            "{\"results\": [{\"ref\": \"a.md:1\", \"score\": 0.5, \"type\": \"chunk\", \"content\": \"L1: "
            "\u8def\u5f84\"}]}\n");
  // Each object is followed by its own newline, the last one included, and an identical row is
  // written again, not merged.
  EXPECT_EQ(page({r, r}, plain("jsonl")), format_json(r) + "\n" + format_json(r) + "\n");
}

TEST(FormatterJson, CompactObjectRules) {
  // Scores are rounded to four decimals, so 0.123456 becomes 0.1235.
  auto r = row("a.md", "x", 4, 6, 0.123456);
  EXPECT_EQ(json_line(result_to_json_dict(r)),
            "{\"ref\": \"a.md:4-6\", \"score\": 0.1235, \"type\": \"chunk\", \"content\": \"x\"}");
  // The completeness flag is held back until a content scope is set; a scope of "fenced_block"
  // brings it out below.
  r.content_complete = false;
  r.retrieve_start_line = 0;
  r.retrieve_end_line = 0;
  EXPECT_FALSE(result_to_json_dict(r).contains("content_complete"));
  r.content_scope = "fenced_block";
  auto j = result_to_json_dict(r);
  EXPECT_EQ(j["content_complete"], false);
  // Zero is a valid bound here, so a range of 0 to 0 is kept. The extra parentheses are needed
  // because the macro would otherwise split its arguments at the commas inside the braces.
  EXPECT_EQ(j["retrieve_range"], (Json{{"start_line", 0}, {"end_line", 0}}));
  // A range needs both ends; with one missing the whole object is dropped.
  r.retrieve_end_line.reset();
  EXPECT_FALSE(result_to_json_dict(r).contains("retrieve_range"));

  r.domain_context_preview = "background";
  EXPECT_FALSE(result_to_json_dict(r).contains("context"));
  // The second flag of the braces turns the context on; the first, used further down, turns on the
  // debug object.
  EXPECT_EQ(result_to_json_dict(r, "normal", {false, true})["context"], (Json{{"domain", "background"}}));

  r.is_orphan_cache = true;
  r.degrade_reasons = std::vector<std::string>{"one", "two"};
  // The row's own orphan flag comes first, then the degrade reasons in the order given.
  EXPECT_EQ(result_to_json_dict(r)["flags"], (Json{"orphan_cache", "one", "two"}));
  // An empty name is left out, and the type alone is enough to produce the symbol object.
  r.symbol_name = "";
  r.symbol_type = "class";
  EXPECT_EQ(result_to_json_dict(r)["symbol"], (Json{{"type", "class"}}));
}

TEST(FormatterJson, WebRowsAndWebSearchProjection) {
  // The end of 0 lies before the start of 12, so the location below reports 12 for both.
  auto web = row("https://e.x/p", "snip", 12, 0);
  web.is_web = true;
  web.title = "T";
  web.domain_context_preview = "never shown";
  // The evidence level is trimmed of its spaces. The answer flag is the string "true" and not a
  // boolean, so it is dropped, while the real boolean beside it is kept.
  web.remote_meta = Json{{"evidence_level", "  fetched_page "}, {"answer_ready", "true"}, {"has_full_text", true}};
  const Json j = result_to_json_dict(web, "normal", {false, true});
  EXPECT_EQ(j["location"], (Json{{"path", "https://e.x/p"}, {"start_line", 12}, {"end_line", 12}}));
  // The domain preview is left out for web rows even though context is requested, so only the
  // title remains.
  EXPECT_EQ(j["context"], (Json{{"title", "T"}}));
  EXPECT_EQ(j["source"],
            (Json{{"kind", "web"}, {"url", "https://e.x/p"}, {"evidence_level", "fetched_page"}, {"has_full_text", true}}));
  // The web-search projection ignores the row's metadata and sets fixed values: the level
  // "fetched_page" turns into "provider_snippet", and has_full_text goes from true to false.
  const Json pinned = web_search_result_to_json_dict(web);
  EXPECT_EQ(pinned["source"], (Json{{"kind", "web"},
                                    {"url", "https://e.x/p"},
                                    {"evidence_level", "provider_snippet"},
                                    {"has_full_text", false},
                                    {"answer_ready", false}}));
  try {
    web_search_result_to_json_dict(row("a.md"));
    // Reached only when nothing was thrown, so a missing exception fails the test.
    FAIL();
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "web-search result must carry a web source");
  }
}

TEST(FormatterJson, StdinRecordsDebugAndIds) {
  auto rec = row("<stdin>:3", "text", 3, 3);
  rec.remote_source_kind = "stdin_record";
  // The reference in the metadata replaces the one built from the path, so "<stdin>:3" becomes
  // "log.jsonl:3". The empty record kind is omitted from the record object.
  rec.remote_meta = Json{{"metadata", {{"record_format", "jsonl"}, {"record_kind", ""}, {"ref", "log.jsonl:3"}}}};
  const Json j = result_to_json_dict(rec);
  EXPECT_EQ(j.begin().key(), "ref");
  EXPECT_EQ(j["ref"], "log.jsonl:3");
  EXPECT_EQ(j["record"], (Json{{"format", "jsonl"}}));
  rec.remote_meta = Json{{"metadata", "flat"}};
  EXPECT_FALSE(result_to_json_dict(rec).contains("record"));

  auto r = row("a.md", "", 1, 1);
  // A normalized rerank score of 0.0 still counts as present, so it is listed under scores and
  // puts "rerank" among the channels.
  r.rerank_norm = 0.0;
  r.source_kind = "derived_text";
  const Json debug = result_to_json_dict(r, "fast", {true, false})["debug"];
  EXPECT_EQ(json_line(debug), "{\"docid\": \"" + stable_docid(r) +
                                  "\", \"mode\": \"fast\", \"scores\": {\"rerank_norm\": 0.0}, \"channels\": "
                                  "[\"rerank\"], \"source_kind\": \"derived_text\"}");

  auto ids = row("a.md");
  // A given id is trimmed first and then cut to eight characters.
  ids.docid = "  0123456789abcdef ";
  EXPECT_EQ(stable_docid(ids), "01234567");
  // An id of spaces only counts as missing, and the hash of the path takes its place.
  ids.docid = "   ";
  EXPECT_EQ(stable_docid(ids), "5d48a79a");  // sha1("a.md")
  // A display path changes what is hashed, so the id differs from the one for the bare path while
  // its length stays the same.
  ids.display_path = "root/a.md";
  EXPECT_EQ(stable_docid(ids).size(), 8u);
  EXPECT_NE(stable_docid(ids), "5d48a79a");
}

TEST(FormatterJson, SummaryRefAndFilesRecord) {
  auto r = row("a.md", "one\n\ntwo", 5, 5);
  // Each newline turns into one space, so the empty line between the words leaves two.
  EXPECT_EQ(result_summary(r), "one  two");
  r.short_summary = std::string(500, 's');
  // A short summary replaces the content and is not shortened, even at 500 characters.
  EXPECT_EQ(result_summary(r).size(), 500u);
  EXPECT_EQ(result_summary(row("a.md", " \n ")), "");
  EXPECT_EQ(result_ref("a.md", 5, 5), "a.md:5");
  EXPECT_EQ(result_ref("a.md", 5, std::nullopt), "a.md:5");
  // A start of 0 means there is no line to point at, so the end of 9 is ignored as well. An empty
  // path gives an empty reference whatever the lines.
  EXPECT_EQ(result_ref("a.md", 0, 9), "a.md");
  EXPECT_EQ(result_ref("", 3, 4), "");

  auto listed = row("a.md", "x", 2, 3, 0.5);
  // The row is not marked as web, so this address does not appear in the record, whereas the
  // project name does.
  listed.web_url = "https://e.x";
  listed.project_name = "proj";
  EXPECT_EQ(json_line(result_to_files_dict(listed)),
            "{\"docid\": \"" + stable_docid(listed) +
                "\", \"file\": \"a.md\", \"ref\": \"a.md:2\", \"score\": 0.5, \"summary\": \"x\", \"project\": "
                "\"proj\"}");
  EXPECT_EQ(format_error_json("INVALID_ARGS", "\u8def\u5f84 \"x\"", "retry"),
            "{\"error\": {\"code\": \"INVALID_ARGS\", \"message\": \"\u8def\u5f84 \\\"x\\\"\", \"action\": \"retry\"}}");
}

TEST(FormatterWriters, Csv) {
  // The comma forces quotes around the path, and quotes inside the content are doubled. The
  // newline becomes a space, which keeps each record on one physical line.
  auto quoted = row("a,b.md", "say \"hi\", then\nmore", 3, 3, 0.85321);
  // Neither the image link nor the space before it reaches the field; only the 180 letters do.
  auto plain_row = row("b.md", std::string(180, 'x') + " ![i](images/very/long/target.png)", 9, 9, 1.0);
  // An empty row still yields all four columns, with 0 and 0.0 for line and score.
  auto bare = row("");
  std::ostringstream out;
  format_csv({quoted, plain_row, bare}, out);
  EXPECT_EQ(out.str(),
            "file,line,score,content\r\n"
            "\"a,b.md\",3,0.8532,\"say \"\"hi\"\", then more\"\r\n"
            "b.md,9,1.0," + std::string(180, 'x') + "\r\n"
            ",0,0.0,\r\n");
}

TEST(FormatterWriters, Markdown) {
  EXPECT_EQ(markdown_language("docs/Plan.MD"), "md");
  EXPECT_EQ(markdown_language("archive.tar.gz"), "gz");
  // None of these has a usable extension: the dot leads the name, is absent, ends it, or belongs
  // to a directory.
  for (const char* none : {".bashrc", "Makefile", "name.", "dir.d/file", ""})
    EXPECT_EQ(markdown_language(none), "text") << none;

  auto r = row("src/a.py", "L12: x = 1\n", 12, 12, 0.5);
  // Blank content gives neither a quoted summary nor a code block, only the placeholder text. A
  // memory kind of "none" adds no line, while the project name does.
  auto memory = row("m.md", " \n", 0, 0);
  memory.memory_kind = "none";
  memory.project_name = "p";
  std::ostringstream out;
  format_md({r, memory}, "find \"x\"", out);
  // The code block is fenced with four backticks, so a three-backtick fence inside the content
  // cannot close it early.
  EXPECT_EQ(out.str(), "## Search Results for \"find \"x\"\"\n\n"
                       "### 1. src/a.py:12 (score: 0.50)\n\n"
                       "> L12: x = 1\n\n"
                       "- DocID: `" + stable_docid(r) + "`\n\n"
                       "````py\nL12: x = 1\n````\n\n"
                       "### 2. m.md:0 (score: 0.00)\n\n"
                       "- Project: `p`\n"
                       "- DocID: `" + stable_docid(memory) + "`\n\n"
                       "_No content available._\n\n");
  auto web = row("https://e.x/page.html?q=1", "t", 3, 9);
  web.is_web = true;
  std::ostringstream w;
  format_md({web}, "q", w);
  // A web heading wraps the address in angle brackets and leaves out the range 3-9.
  EXPECT_NE(w.str().find("### 1. <https://e.x/page.html?q=1> (score: 0.00)"), std::string::npos);
  EXPECT_NE(w.str().find("````html?q=1\n"), std::string::npos);
}

TEST(FormatterWriters, ObsidianGroupsFilesAndFindsTheHitLine) {
  std::string note = "L1: ---\nL2: tags: x\nL3: ---\nL4: intro\n";
  for (int i = 5; i <= 45; ++i) note += "L" + std::to_string(i) + ": line " + std::to_string(i) + "\n";
  auto first = row("daily/a b.md", note, 1, 45, 0.4);
  first.retrieve_anchor_lines = std::vector<std::int64_t>{42, 40};
  // Only heading lines with text form the section: prefixes, hash marks and the backslash are
  // removed, and "plain" and the bare "###" add nothing.
  first.header = "L1: # A\nL2: ## B\\_C\nplain\n###";
  // The markup line and the image are passed over, so the preview starts with the first real text.
  auto other = row("b.md", "L3: <div>\nL4: ![x](y.png)\nL5: real", 3, 3, 0.9);
  // Shares its path with the first row, so both become matches of one record, whose score is the
  // higher of 0.4 and 0.7.
  auto second = row("daily/a b.md", "L50: late", 50, 50, 0.7);
  std::ostringstream out;
  format_obsidian({first, other, second}, "", out);
  const auto lines = rt::text::splitlines(out.str());
  // Three rows give two records, in order of first appearance: the daily note leads with 0.7
  // although the other file scores 0.9.
  ASSERT_EQ(lines.size(), 2u);
  const Json a = rt::json_text::loads(lines[0]);
  EXPECT_EQ(a["file"], "daily/a b.md");
  EXPECT_EQ(a["score"], 0.7);
  EXPECT_FALSE(a.contains("obsidian_uri"));
  ASSERT_EQ(a["matches"].size(), 2u);
  EXPECT_EQ(a["matches"][0]["line"], 1);
  EXPECT_EQ(a["matches"][0]["end_line"], 45);
  EXPECT_EQ(a["matches"][0]["hit_line"], 40);
  EXPECT_EQ(a["matches"][0]["preview"], "line 40\nline 42\nline 41");
  EXPECT_EQ(a["matches"][0]["section"], "A \u203a B_C");
  // A match on a single line, 50 to 50 here, carries no end line.
  EXPECT_FALSE(a["matches"][1].contains("end_line"));
  const Json b = rt::json_text::loads(lines[1]);
  EXPECT_EQ(b["matches"][0]["preview"], "real");
  EXPECT_FALSE(b["matches"][0].contains("hit_line"));
}

}  // namespace
}  // namespace kavri::formatter
