// The record parsers of piped text: JSON lines, Markdown, git and logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "kavri/rt/text.h"

#include "kavri/search/stdin_records/stdin_records.h"

namespace kavri::stdin_records {
namespace {

using Json = nlohmann::ordered_json;
using Fields = std::vector<StdinField>;

TEST(StdinModel, FieldsAndSlugs) {
  Fields fields;
  // Null, empty and blank values are dropped, but a kept value is stored as given: the spaces
  // around x survive.
  add_field(fields, "a", std::nullopt);
  add_field(fields, "b", "");
  add_field(fields, "c", " \t ");
  add_field(fields, "d", " x ");
  EXPECT_EQ(fields, (Fields{{"d", " x "}}));
  // A run of other characters becomes one dash, yet a hyphen is kept as it is, so a space, a
  // hyphen and a space give three. Dashes at the ends are trimmed before the cut to 120
  // characters, which is why 119 letters, a space and b end in a dash.
  const std::vector<std::pair<std::string, std::string>> slugs{
      {"  Hello, World!  ", "Hello-World"}, {"a - b", "a---b"}, {"\u00dcberblick", "berblick"}, {"???", ""},
      {std::string(200, 'a'), std::string(120, 'a')}, {std::string(119, 'a') + " b", std::string(119, 'a') + "-"}};
  for (const auto& [in, out] : slugs) EXPECT_EQ(slug(in), out) << in;
  EXPECT_EQ(decimal_number("12"), 12);
  // U+0663 is the Arabic-Indic digit three: any script's decimal digits may count, not just ASCII
  // ones.
  EXPECT_EQ(decimal_number("\u0663"), 3);
  // No sign, space or trailing letter is tolerated, and a value of twenty nines is refused because
  // it does not fit in 64 bits.
  for (const char* bad : {"", "+1", " 1", "1a", "99999999999999999999"}) EXPECT_FALSE(decimal_number(bad)) << bad;
}

// The lines every parser numbers are Python's splitlines, read one at a time.
TEST(StdinModel, PhysicalLinesAreSplitlines) {
  // Besides the usual breaks these hold the rarer ones: vertical tab, form feed, the separators 1C
  // to 1E, U+0085, U+2028 and U+2029. U+2027 is a neighbour that must not break. The last two
  // inputs put cut-off UTF-8 sequences and a stray lead byte around real breaks, to catch a
  // scanner that matches too little or skips too far.
  const std::vector<std::string> inputs{"",
                                        "a",
                                        "a\n",
                                        "a\r\nb\rc\n\nd",
                                        "\r\n\r",
                                        "v\vf\fs\x1c" "g\x1d" "r\x1e" "e",
                                        "n\u0085l\u2028p\u2029q\u2027",
                                        "bad\xE2\x80\nx\xC2\n\xE2\x80",
                                        "\xF0\xE2\x80\xA8z\xC2\x85"};
  for (const std::string& input : inputs) {
    std::vector<std::string> lazily;
    // The position is the reader's only state: each call moves it past one line and its break, and
    // a null result ends the loop.
    std::size_t pos = 0;
    while (const auto line = next_physical_line(input, pos)) lazily.emplace_back(*line);
    EXPECT_EQ(lazily, rt::text::splitlines(input)) << input;
    EXPECT_EQ(physical_lines(input), lazily) << input;
  }
}

// With a limit every parser stops once it has one record more than the limit: what
// follows is never read, so a malformed line there raises nothing.
TEST(StdinLimit, ParsersStopOneRecordPastTheLimit) {
  const auto repeat = [](const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  const std::string commit = "commit 0123456789abcdef0123456789abcdef01234567\nAuthor: a <a@b>\n\n    subject\n";
  const std::string hunk = "@@ -1 +1 @@\n-a\n+b\n";
  struct Case {
    const char* name;
    std::function<std::vector<StdinRecord>(std::string_view, std::size_t)> parse;
    std::string unit;   // one record
    std::string tail;   // what must never be parsed
  };
  // Only the JSON case has a tail that would raise; for the others the record count shows the
  // stop. The git-patch unit is a commit with two hunks, so four copies give 12 records and the
  // limit also falls inside a commit.
  const std::vector<Case> cases{
      {"jsonl", [](std::string_view t, std::size_t l) { return parse_jsonl(t, true, l); }, "{\"id\": 1}\n", "{bad\n"},
      {"log", [](std::string_view t, std::size_t l) { return parse_log(t, l); }, "2024-01-02T03:04:05Z ERROR boom\n", ""},
      {"markdown", [](std::string_view t, std::size_t l) { return parse_markdown(t, l); }, "# A\nbody\n", ""},
      {"git-log", [](std::string_view t, std::size_t l) { return parse_git(t, l); }, commit, ""},
      {"git-patch", [](std::string_view t, std::size_t l) { return parse_git(t, l); },
       commit + "diff --git a/x b/x\n" + hunk + hunk, ""},
      {"git-diff", [](std::string_view t, std::size_t l) { return parse_git(t, l); }, "diff --git a/x b/x\n" + hunk, ""},
      {"git-oneline", [](std::string_view t, std::size_t l) { return parse_git(t, l); }, "0123abc Fix y\n", ""},
  };
  for (const Case& c : cases) {
    // The full count is measured, not assumed, since a unit may yield several records.
    const std::size_t all = c.parse(repeat(c.unit, 4), NO_RECORD_LIMIT).size();
    ASSERT_GE(all, 4u) << c.name;
    // Limit 0 still gives one record. The extra one lets a caller tell input that just fits from
    // input that was cut off.
    for (std::size_t limit = 0; limit < all; ++limit)
      EXPECT_EQ(c.parse(repeat(c.unit, 4) + c.tail, limit).size(), limit + 1) << c.name << limit;
    // The tail is left out here: with the limit equal to the count, a parser looks for one more
    // record and would run into the bad line.
    EXPECT_EQ(c.parse(repeat(c.unit, 4), all).size(), all) << c.name;
  }
  // The front matter record counts towards the limit: with limit 2 it comes back with two
  // sections.
  const std::string frontmatter = "---\ntitle: x\n---\n";
  EXPECT_EQ(parse_markdown(frontmatter + repeat("# A\nbody\n", 4), 2).size(), 3u);
  EXPECT_EQ(parse_markdown(frontmatter + "# A\nbody\n", 1).size(), 2u);
  // Limit 3 stops at the fourth good line. Limit 5 has to look for a sixth record, reaches the
  // malformed line and throws.
  const std::string many = repeat("{\"title\": \"t\"}\n", 5) + "{bad\n";
  EXPECT_EQ(parse_stdin_records(many, "jsonl", 3).records.size(), 4u);
  EXPECT_EQ(parse_stdin_records(many, "auto", 3).records.size(), 4u);
  EXPECT_THROW(parse_stdin_records(many, "jsonl", 5), StructuredStdinError);
}

TEST(StdinJsonl, ObjectAndValueRecords) {
  const std::string text =
      "\xEF\xBB\xBF{\"title\": \"  T  \", \"message\": \"m\", \"url\": \"u\"}\n"
      "{\"id\": 7, \"name\": \"n\", \"subject\": \"s\", \"extra\": [1]}\n"
      "\n"
      "{\"level\": \"warn\", \"time\": \"t\", \"id\": {\"x\": 1}}\n"
      "[1, \"a\"]\n"
      "\"plain\"\n"
      "null\n"
      "{\"id\": 1e20, \"docid\": \"d\"}\n";
  const auto records = parse_jsonl(text, true);
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[0].record_id, "line-1");
  EXPECT_EQ(records[0].title, "T");
  EXPECT_EQ(records[0].ref, "u");
  // Message is stored as body and url as ref, and keys used this way do not appear again in the
  // metadata.
  EXPECT_EQ(records[0].fields, (Fields{{"title", "T"}, {"body", "m"}, {"ref", "u"}}));
  EXPECT_TRUE(records[0].metadata.empty());
  EXPECT_EQ(records[1].record_id, "7");
  // Subject wins over name, and the losing name is not kept in the metadata either.
  EXPECT_EQ(records[1].title, "s");
  EXPECT_EQ(records[1].metadata, (Json{{"extra", {1}}}));
  EXPECT_EQ(records[2].start_line, 4);
  // An id that is an object cannot serve as a record id, so the line number takes its place.
  EXPECT_EQ(records[2].record_id, "line-4");
  EXPECT_EQ(records[2].fields,
            (Fields{{"title", "line-4"}, {"ref", "<stdin>:4"}, {"timestamp", "t"}, {"severity", "warn"}}));
  // Unlike message and url, level and time stay in the metadata under their own names as well as
  // becoming fields.
  EXPECT_EQ(records[2].metadata, (Json{{"level", "warn"}, {"time", "t"}}));
  EXPECT_EQ(records[3].kind, "value");
  EXPECT_EQ(records[3].title, "line 5");
  EXPECT_EQ(records[3].fields, (Fields{{"body", "[1, \"a\"]"}}));
  // Value types carry Python's names, so an array is a list and null is NoneType.
  EXPECT_EQ(records[3].metadata, (Json{{"value_type", "list"}}));
  EXPECT_EQ(records[4].fields, (Fields{{"body", "plain"}}));
  EXPECT_EQ(records[5].fields, (Fields{{"body", "null"}}));
  EXPECT_EQ(records[5].metadata["value_type"], "NoneType");
  // The id comes before docid, and a floating-point id is spelled the way Python prints it.
  EXPECT_EQ(records[6].record_id, "1e+20");
}

TEST(StdinJsonl, StrictAndLenientFailures) {
  const std::string text = "\n{\"a\": 1,\n{\"ok\": true}\n";
  EXPECT_EQ(parse_jsonl(text, false).size(), 1u);
  try {
    parse_jsonl(text, true);
    FAIL();
  } catch (const StructuredStdinError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("invalid JSONL at stdin line 2: ")) << e.what();
  }
  EXPECT_TRUE(parse_jsonl(" \n\t\n", true).empty());
  // A raw line separator inside a string breaks its line in two.
  EXPECT_TRUE(parse_jsonl("{\"a\": \"x\u2028y\"}", false).empty());
}

TEST(StdinMarkdown, FrontMatterAndSections) {
  const std::string text =
      "---\ntitle: 'Guide'\ndescription: |\n  first\n\n  second\ntags: [a, b]\n---\n"
      "intro\n# A\nbody a\n## B\n```\n# not a heading\n```\n### C\n## D\n";
  const auto records = parse_markdown(text);
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0].record_id, "frontmatter");
  EXPECT_EQ(records[0].end_line, 8);
  // Quotes are removed, the block text loses its indent and its blank line, and the bracketed list
  // stays as raw text.
  EXPECT_EQ(records[0].fields,
            (Fields{{"title", "Guide"}, {"description", "first\nsecond"}, {"tags", "[a, b]"}}));
  // Text before the first heading takes the document title from the front matter.
  EXPECT_EQ(records[1].title, "Guide");
  EXPECT_EQ(records[1].start_line, 9);
  EXPECT_EQ(records[1].end_line, 9);
  std::vector<std::string> paths;
  for (std::size_t i = 1; i < records.size(); ++i) paths.push_back(records[i].title);
  // A heading closes the open ones at its own level or deeper: D is at level 2, so it drops B and
  // C and hangs under A.
  EXPECT_EQ(paths, (std::vector<std::string>{"Guide", "A", "A > B", "A > B > C", "A > D"}));
  EXPECT_EQ(records[3].start_line, 12);
  EXPECT_EQ(records[3].end_line, 15);
  EXPECT_EQ(records[3].record_id, "A-B");
  EXPECT_EQ(records[5].metadata["title"], "Guide");

  const auto plain = parse_markdown("just\ntext\n");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].ref, "markdown:document");
  EXPECT_EQ(plain[0].end_line, 2);
  EXPECT_TRUE(parse_markdown(" \n\n").empty());
  // Front matter with nothing after it is no front matter.
  const auto alone = parse_markdown("---\ntitle: x\n# c\n---\n");
  EXPECT_EQ(alone.size(), 2u);
  EXPECT_EQ(alone[1].title, "c");
  // The heading has no ASCII letters, so its slug is empty and the section number becomes the id.
  EXPECT_EQ(parse_markdown("# \u4e2d\u6587\n")[0].record_id, "section-1");
}

TEST(StdinMarkdown, HeadingLines) {
  // A closing run of hashes goes only when a space and some text come before it, so an inner hash
  // stays and a lone one is the title. Seven hashes, a leading space or a missing space make no
  // heading.
  EXPECT_EQ(atx_heading("## Install ##"), std::make_pair(2, std::string("Install")));
  EXPECT_EQ(atx_heading("# a # b #"), std::make_pair(1, std::string("a # b")));
  EXPECT_EQ(atx_heading("# #"), std::make_pair(1, std::string("#")));
  EXPECT_EQ(atx_heading("#  "), std::make_pair(1, std::string("")));
  for (const char* no : {"#Title", " # Title", "####### x", "# "}) EXPECT_FALSE(atx_heading(no)) << no;
}

const char* const DIFF =
    "diff --git a/src/app.c b/src/app.c\n"
    "index 1..2 100644\n--- a/src/app.c\n+++ b/src/app.c\n"
    "@@ -10,4 +10,5 @@\n ctx1\n-old\n+new1\n+new2\n ctx2\n"
    "diff --git a/logo.png b/logo.png\nindex 3..4\nBinary files differ\n";

TEST(StdinGit, DiffHunksAndFiles) {
  const auto records = parse_git(DIFF);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].record_id, "hunk-worktree-src-app.c-10");
  EXPECT_EQ(records[0].ref, "worktree:src/app.c:10");
  EXPECT_EQ(records[0].format, "git-diff");
  // Start and end are lines of the new file. The end comes from the lines read, not from the
  // header's count: two context and two added lines from 10 reach 13, where a count of 5 would
  // give 14.
  EXPECT_EQ(records[0].start_line, 10);
  EXPECT_EQ(records[0].end_line, 13);
  EXPECT_EQ(records[0].fields, (Fields{{"file", "src/app.c"},
                                       {"hunk_header", "@@ -10,4 +10,5 @@"},
                                       {"added", "new1\nnew2"},
                                       {"removed", "old"},
                                       {"context", "ctx1\nctx2"}}));
  // The physical lines are places in the piped text, kept apart from the new file's lines.
  EXPECT_EQ(records[0].metadata, (Json{{"file", "src/app.c"},
                                       {"physical_start_line", 5},
                                       {"physical_end_line", 10},
                                       {"new_start", 10},
                                       {"new_end", 13}}));
  // A file without hunks still gets one record, and its physical line, 11, stands in the id where
  // a hunk has its new start.
  EXPECT_EQ(records[1].record_id, "file-worktree-logo.png-11");
  EXPECT_EQ(records[1].ref, "worktree:logo.png");
  EXPECT_EQ(records[1].fields[2], (StdinField{"commit_subject", ""}));
  EXPECT_EQ(records[1].metadata["physical_end_line"], 13);

  // The second argument is the number of the first line given. The commit's hash takes the place
  // of worktree in ids and refs.
  const auto patched = parse_git_diff_records(physical_lines(DIFF), 1, "0123abc", "Fix parser");
  EXPECT_EQ(patched[0].record_id, "hunk-0123abc-src-app.c-10");
  EXPECT_EQ(patched[0].fields[0], (StdinField{"commit_subject", "Fix parser"}));
  EXPECT_EQ(patched[1].ref, "0123abc:logo.png");

  // The new side is empty, so the start is 0 and the ref leaves the line number out.
  const auto deleted = parse_git("diff --git a/x b/x\n@@ -1,3 +0,0 @@\n-a\n-b\n-c\n");
  EXPECT_EQ(deleted[0].start_line, 0);
  EXPECT_EQ(deleted[0].ref, "worktree:x");
  EXPECT_EQ(parse_diff_path("diff --git a/my file.c b/my file.c"), "file.c");
  EXPECT_EQ(parse_diff_path("diff --git b/x"), "x");
  EXPECT_EQ(parse_diff_path("diff --git "), "unknown");
}

TEST(StdinGit, LogsPatchesAndOneLines) {
  std::string log = "commit 0123abcd\nAuthor: Ann <a@x>\nDate:   Mon\n\n    Fix the parser\n\n    More words\n\n";
  log += DIFF;
  log += "commit 4567beef\n\n    Second\n";
  const auto records = parse_git(log);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].kind, "commit");
  EXPECT_EQ(records[0].format, "git-patch");
  EXPECT_EQ(records[0].start_line, 1);
  EXPECT_EQ(records[0].end_line, 8);
  EXPECT_EQ(records[0].title, "Fix the parser");
  EXPECT_EQ(records[0].fields, (Fields{{"subject", "Fix the parser"},
                                       {"body", "More words"},
                                       {"author", "Ann <a@x>"},
                                       {"date", "Mon"}}));
  EXPECT_EQ(records[1].metadata["physical_start_line"], 13);
  EXPECT_EQ(records[1].metadata["sha"], "0123abcd");
  EXPECT_EQ(records[3].title, "Second");
  EXPECT_EQ(records[3].start_line, 22);

  const auto plain = parse_git("commit 0123abcd\n    Subject\n M src/a.c\n src/b.c | 3 ++-\n 2 files changed\n");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].format, "git-log");
  // Names come from both the status line and the stat line; the summary of changed files adds
  // none.
  EXPECT_EQ(plain[0].metadata["files"], (Json{"src/a.c", "src/b.c"}));

  const auto oneline = parse_git("0123abc (HEAD -> main) Add x\n4567def Fix y\nnot a commit\n");
  // The branch decoration is cut from the subject, and a line that does not start with a hash is
  // skipped.
  ASSERT_EQ(oneline.size(), 2u);
  EXPECT_EQ(oneline[0].title, "Add x");
  EXPECT_EQ(oneline[1].fields, (Fields{{"subject", "Fix y"}, {"sha", "4567def"}}));
  // An uppercase hash does not open a commit.
  EXPECT_TRUE(parse_git("commit 0123ABCD\nnothing\n").empty());
}

TEST(StdinLog, EventsAndContinuations) {
  const std::string text =
      "boot noise\n2024-05-01 12:00:00 ERROR worker failed\nTraceback (most recent call last):\n"
      "  File job.py, line 3, in run\nValueError: bad input\n\n    more detail\n";
  const auto records = parse_log(text);
  // The line before the first event is dropped, as there is no event to attach it to.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].start_line, 2);
  EXPECT_EQ(records[0].end_line, 7);
  EXPECT_EQ(records[0].record_id, "2024-05-01-12-00-00");
  EXPECT_EQ(records[0].ref, "log:2024-05-01 12:00:00");
  EXPECT_EQ(records[0].title, "2024-05-01 12:00:00 ERROR");
  EXPECT_EQ(records[0].fields[0].text,
            "worker failed\nTraceback (most recent call last):\n  File job.py, line 3, in run\n    more detail");

  const auto syslog = parse_log("<34>1 2024-05-01T00:00:00Z host1 cron 812 ID47 - job done\n");
  ASSERT_EQ(syslog.size(), 1u);
  EXPECT_EQ(syslog[0].record_id, "2024-05-01T00-00-00Z");
  EXPECT_EQ(syslog[0].title, "2024-05-01T00:00:00Z cron");
  EXPECT_EQ(syslog[0].fields.back(),
            (StdinField{"attributes",
                        "timestamp=2024-05-01T00:00:00Z logger=cron hostname=host1 proc_id=812 message_id=ID47"}));

  // Two pairs make an event, and so does a single level pair. A single unknown pair does not, nor
  // do pairs with spaces around the equals sign.
  const auto logfmt = parse_log("a=b c=d\nlevel=info\na=b\nx = 5 y = 6\n");
  ASSERT_EQ(logfmt.size(), 2u);
  EXPECT_EQ(logfmt[0].title, "log event 1");
  EXPECT_EQ(logfmt[0].fields.back().text, "attributes={'a': 'b', 'c': 'd'}");
  EXPECT_EQ(logfmt[1].title, "info");
  // Without a timestamp the ref falls back to the line number.
  EXPECT_EQ(logfmt[1].ref, "log:line-2");

  const auto iso = parse_log_start("2024-05-01T12:00:00.5+02:00 [warn] disk low", 1);
  ASSERT_TRUE(iso);
  EXPECT_EQ((*iso)["severity"], "WARN");
  EXPECT_EQ((*iso)["body"], "[warn] disk low");
  EXPECT_EQ((*parse_log_start("2024-05-01T12:00:00Z Started worker, level info", 1))["severity"], "S");
  // With a space between date and time, a line without a severity word starts no event.
  EXPECT_FALSE(parse_log_start("2024-05-01 12:00:00 disk low", 1));
  EXPECT_FALSE(parse_log_start("2024-05-01T12:00:00ZERROR glued", 1));
  EXPECT_EQ(parse_logfmt("level=info msg=\"two words"),
            (std::vector<std::pair<std::string, std::string>>{{"level", "info"}, {"msg", "\"two"}}));
  // A repeated key keeps its last value.
  EXPECT_EQ(parse_logfmt("a=1 a=2"), (std::vector<std::pair<std::string, std::string>>{{"a", "2"}}));
}

}  // namespace
}  // namespace kavri::stdin_records
