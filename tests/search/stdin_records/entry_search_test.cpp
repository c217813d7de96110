// Format detection, the parse entry and the record search over snapshot files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "kavri/rt/fsio.h"
#include "kavri/rt/interrupt.h"
#include "kavri/rt/text.h"
#include "kavri/search/stdin_records/stdin_records.h"

namespace kavri::stdin_records {
namespace {

namespace fs = std::filesystem;
using models::CandidateChunk;
using models::SearchResult;

std::string repeat(const std::string& line, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += line;
  return out;
}

TEST(StdinDetect, FormatsAndThresholds) {
  struct Case {
    std::string text;
    std::string format;
    double confidence;
    std::string reason;
  };
  // Six hundred one-object lines, more than the 500 records the detection reports for them at the
  // end of this test.
  std::string many;
  for (int i = 0; i < 600; ++i) many += "{\"id\": " + std::to_string(i) + "}\n";
  // Near misses sit side by side: two headings score 0.62 as Markdown while one heading is text,
  // and a commit line counts as git with author and date but not with a subject alone. A text
  // verdict can still carry a score, as the arrays do with 0.45. In the last case two of five
  // lines are events, so the ratio is 2/5 = 0.40 and the format is still log.
  const std::vector<Case> cases{
      {" \n\t\n", "text", 0.0, "empty"},
      {"just some prose\nand more\n", "text", 0.0, "ambiguous or low confidence"},
      {many, "jsonl", 1.0, "parse_ratio=1.00"},
      {repeat("{\"k\": 1}\n", 3), "jsonl", 0.45 + 0.4, "parse_ratio=1.00"},
      {repeat("[1, 2]\n", 4), "text", 0.45, "ambiguous or low confidence"},
      {repeat("{\"id\": 1}\nprose line\n", 3), "text", 0.5, "ambiguous or low confidence"},
      {"---\ntitle: x\n---\n# A\nbody\n", "markdown", 0.9, "frontmatter with headings"},
      {"# A\ntext\n## B\n", "markdown", 0.62, "multiple headings"},
      {"# A\ntext\n", "text", 0.0, "ambiguous or low confidence"},
      {"commit 0123abcd\nAuthor: a\nDate: d\n", "git", 0.9, "git log commits"},
      {"commit 0123abcd\n    subject\n", "text", 0.0, "ambiguous or low confidence"},
      {"diff --git a/x b/x\n@@ -1 +1 @@\n-a\n+b\n", "git", 0.92, "git diff hunks"},
      {"2024-05-01 12:00:00 ERROR a\n2024-05-01 12:00:01 INFO b\n", "log", 0.88, "event_ratio=1.00"},
      {"level=info\nprose\nlevel=warn\nmore prose\nand more\n", "log", 0.58, "event_ratio=0.40"},
  };
  for (const Case& c : cases) {
    const StdinDetection d = detect_stdin_format(c.text);
    EXPECT_EQ(d.format, c.format) << c.text.substr(0, 40);
    EXPECT_DOUBLE_EQ(d.confidence, c.confidence) << c.text.substr(0, 40);
    EXPECT_EQ(d.reason, c.reason) << c.text.substr(0, 40);
  }
  // The count covers a bounded sample, not the whole input: 600 lines go in and 500 are reported.
  EXPECT_EQ(detect_stdin_format(many).records, 500);
}

TEST(StdinEntry, ExplicitAutoAndText) {
  // An explicit format skips the guess: confidence is 1.0 and the reason names the choice. As
  // text, even a valid JSON line yields no records.
  const auto text = parse_stdin_records("{\"id\": 1}\n", "text");
  EXPECT_TRUE(text.records.empty());
  EXPECT_EQ(text.detection, (StdinDetection{"text", std::nullopt, 1.0, 0, "explicit text"}));

  const auto json = parse_stdin_records("{\"id\": 1}\n{\"id\": 2}\n", "jsonl");
  EXPECT_EQ(json.records.size(), 2u);
  EXPECT_EQ(json.detection, (StdinDetection{"jsonl", std::nullopt, 1.0, 2, "explicit jsonl"}));

  // Git is the one format here that fills the subtype. The single hunk makes a single record.
  const auto diff = parse_stdin_records("diff --git a/x b/x\n@@ -1 +1 @@\n-a\n+b\n", "git");
  EXPECT_EQ(diff.detection.subtype, "git-diff");
  EXPECT_EQ(diff.detection.records, 1);

  // Blank input holds no record in the four real formats, and the name yaml fails in the same way.
  // A caller sees one message form and exit code 2 for both.
  for (const char* format : {"jsonl", "markdown", "git", "log", "yaml"}) {
    try {
      parse_stdin_records(" \n", format);
      FAIL() << format;
    } catch (const StructuredStdinError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("stdin is not compatible with format '") + format + "'");
      EXPECT_EQ(StructuredStdinError::exit_code, 2);
    }
  }
  EXPECT_THROW(parse_stdin_records("{bad\n", "jsonl"), StructuredStdinError);
  // A byte that is not valid UTF-8 becomes U+FFFD instead of failing the parse, and the
  // replacement reaches the record id.
  const auto bad_bytes = parse_stdin_records("{\"id\": \"a\xff\"}\n", "jsonl");
  EXPECT_EQ(bad_bytes.records.at(0).record_id, "a\uFFFD");
  // Under auto, empty input is no error: it comes back as text with confidence 0.0, unlike blank
  // input under an explicit format.
  const auto empty = parse_stdin_records("", "auto");
  EXPECT_EQ(empty.detection, (StdinDetection{"text", std::nullopt, 0.0, 0, "empty"}));
  const auto detected = parse_stdin_records("2024-05-01 12:00:00 ERROR a\n2024-05-01 12:00:01 INFO b\n", "auto");
  EXPECT_EQ(detected.detection.format, "log");
  EXPECT_EQ(detected.detection.records, 2);

  // The patch stands second on purpose: one patch record anywhere decides the subtype, not the
  // first record's format. No records at all give git-log.
  std::vector<StdinRecord> mixed(2);
  mixed[0].format = "git-diff";
  mixed[1].format = "git-patch";
  EXPECT_EQ(git_subtype(mixed), "git-patch");
  EXPECT_EQ(git_subtype({}), "git-log");
}

TEST(StdinSearch, SnapshotTextJoinsTitleAndFields) {
  StdinRecord r;
  r.title = " T ";
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // end after the first letter.
  r.fields = {{"title", "T"}, {"body", "B"}, {"ref", "R"}, {"severity", "S"}, {"note", std::string("a\0b", 3)}};
  // The title field equals the trimmed title, so T appears once. Title and body stand bare, the
  // other fields carry their name as a label, and the NUL turns into U+FFFD. The literal is cut
  // before the last b because b is a hex digit and would be read as part of the escape.
  EXPECT_EQ(record_text(r), "T\n\nB\n\nref: R\n\nseverity: S\n\nnote: a\xEF\xBF\xBD" "b");
  r.title = "";
  r.fields = {{"message", "m"}};
  EXPECT_EQ(record_text(r), "m");
}

// Stands in for the local search: reads the snapshot files it is given, as the
// pipeline would, and returns one row per file that holds the query.
struct ScriptedSearch {
  // Filled in directory order, which is unspecified, so a test must sort it before comparing.
  std::vector<std::string> seen_files;
  // A copy of the last request, kept so that a test can look at its root and configuration after
  // the search has returned.
  RecordSearchRequest request;
  std::vector<std::string> extra_paths;  // rows the search returns beyond the snapshots

  std::vector<SearchResult> operator()(const RecordSearchRequest& r) {
    request = r;
    std::vector<SearchResult> rows;
    for (const auto& entry : fs::directory_iterator(r.root)) {
      const std::string path = entry.path().string();
      seen_files.push_back(entry.path().filename().string());
      const std::string body = rt::fsio::read_file(path);
      if (body.find(r.query) == std::string::npos) continue;
      CandidateChunk chunk(entry.path().filename().string(), body, std::nullopt, std::nullopt, 1, 1, 0.0, 0.0);
      // The annotator is optional; when it is set and returns false, the file gives no row.
      if (r.candidate_annotator && !r.candidate_annotator(chunk)) continue;
      // The header ends in a space on purpose: it matches the first record's title only after
      // trimming, and differs from the second record's title.
      SearchResult row(-1, entry.path().filename().string(), body, std::nullopt, std::string("title one "), 1, 1,
                       0.5);
      rows.push_back(std::move(row));
    }
    for (const std::string& p : extra_paths)
      rows.emplace_back(-1, p, "x", std::nullopt, std::nullopt, 1, 1, 0.1);
    // Names are zero-padded, so sorting by path puts the rows in record order whatever order the
    // directory was read in.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.file_path < b.file_path; });
    return rows;
  }
};

TEST(StdinSearch, RowsCiteTheirRecordsAndSnapshotsAreRemoved) {
  auto records = parse_jsonl(
      "{\"title\": \"title one\", \"body\": \"needle here\", \"url\": \"https://u/1\"}\n"
      "{\"body\": \"needle again\"}\n{\"body\": \"nothing\"}\n",
      true);
  ScriptedSearch scripted;
  RecordSearchOptions options;
  options.config.emplace();
  // Four bytes is less than any of the three snapshots, so the search has to raise the limit. The
  // first snapshot alone holds title, blank line and body: 9 + 2 + 11 = 22 bytes before its ref.
  options.config->index.max_file_size = 4;
  options.config->search.code_mode = true;
  options.config->search.noindex_window_lines = 7;
  // Passed by reference because the checks below read what the call stored; a copy would keep the
  // request and file list to itself.
  const auto page = search_stdin_records("needle", records, options, std::ref(scripted));
  ASSERT_EQ(page.size(), 2u);
  std::sort(scripted.seen_files.begin(), scripted.seen_files.end());
  // Each record has its own file, named by its zero-based index in eight digits. The third is
  // written too, although it does not match.
  EXPECT_EQ(scripted.seen_files, (std::vector<std::string>{"00000000.txt", "00000001.txt", "00000002.txt"}));
  EXPECT_FALSE(fs::exists(scripted.request.root));
  EXPECT_TRUE(fs::path(scripted.request.root).filename().string().starts_with("kavri-stdin-records-"));
  // The search runs on a copy of the caller's configuration: its own settings kept,
  // code mode off and the size limit raised to the largest snapshot; the caller's
  // record is left as it was.
  EXPECT_GE(scripted.request.config.index.max_file_size, 20);
  EXPECT_FALSE(scripted.request.config.search.code_mode);
  EXPECT_EQ(scripted.request.config.search.noindex_window_lines, 7);
  EXPECT_EQ(options.config->index.max_file_size, 4);
  EXPECT_TRUE(options.config->search.code_mode);
  // A file holds one record, so one result per file keeps a record from appearing twice on the
  // page.
  EXPECT_EQ(scripted.request.result_per_file_cap, 1);
  ASSERT_TRUE(scripted.request.document_headers);
  EXPECT_EQ(scripted.request.document_headers->size(), 3u);

  // The snapshot path is replaced by the record's own ref, here its url. The second record has
  // none and is cited by its stdin line instead.
  EXPECT_EQ(page[0].file_path, "https://u/1");
  EXPECT_EQ(page[0].title, "title one");
  EXPECT_FALSE(page[0].header);  // the kernel's header was the title
  EXPECT_EQ(page[0].result_type, "stdin_record");
  EXPECT_EQ(page[0].remote_source_kind, "stdin_record");
  EXPECT_EQ(page[0].start_line, 1);
  EXPECT_EQ((*page[0].remote_meta)["metadata"]["stdin_end_line"], 1);
  EXPECT_EQ(page[1].file_path, "<stdin>:2");
  // This record's title is not the header's text, so the header stays, trailing space included.
  EXPECT_EQ(page[1].header, "title one ");
  EXPECT_EQ(page[1].docid, "line-2");

  EXPECT_TRUE(search_stdin_records("x", {}, options, std::ref(scripted)).empty());

  // No caller configuration: the defaults, whose size limit already admits small snapshots.
  ScriptedSearch defaults;
  search_stdin_records("needle", records, RecordSearchOptions{}, std::ref(defaults));
  EXPECT_EQ(defaults.request.config.index.max_file_size, config::Config().index.max_file_size);
  EXPECT_FALSE(defaults.request.config.search.code_mode);

  // Paths near a snapshot's name are no snapshot: past the last record, another
  // width, another suffix, another folder.
  for (const char* path :
       {"/elsewhere/file.txt", "00000003.txt", "0000001.txt", "000000001.txt", "00000001.txtx", "sub/00000001.txt"}) {
    ScriptedSearch stray;
    stray.extra_paths = {path};
    try {
      search_stdin_records("needle", records, options, std::ref(stray));
      // ADD_FAILURE does not return from the test, so the remaining paths are still tried.
      ADD_FAILURE() << path;
    } catch (const rt::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "stdin record search returned a file outside its snapshot") << path;
    }
    // The directory must go on the error path as well, not just after a page was built.
    EXPECT_FALSE(fs::exists(stray.request.root));
  }
  ScriptedSearch twice;
  // The scripted search already returns a row for this file, since its text holds the query. The
  // extra path makes two rows for one snapshot, which is refused although the name is valid.
  twice.extra_paths = {"00000000.txt"};
  EXPECT_THROW(search_stdin_records("needle", records, options, std::ref(twice)), rt::RuntimeError);
}

// An interrupt stops the parsers and the snapshot loop where they are; a search that
// computed on through one and returned a page still ends as an interrupt, never as a
// page, and the snapshots are gone either way.
TEST(StdinSearch, AnInterruptEndsParsingAndTheRecordSearch) {
  // The interrupt request outlasts the call that throws, so it is cleared on entry and again on
  // every way out; otherwise later tests would be interrupted too.
  struct InterruptReset {
    InterruptReset() { rt::interrupt::detail::reset_for_tests(); }
    ~InterruptReset() { rt::interrupt::detail::reset_for_tests(); }
  } reset;
  const std::string lines = repeat("{\"title\": \"needle\"}\n", 50);
  // Parsed before the request is made, because afterwards the parser itself would throw and leave
  // no records to search.
  const auto records = parse_jsonl(lines, true);
  // One request serves all the checks up to the reset: throwing does not use it up.
  rt::interrupt::request();
  EXPECT_THROW(parse_jsonl(lines, true), rt::KeyboardInterrupt);
  EXPECT_THROW(parse_log(repeat("2024-01-02T03:04:05Z ERROR boom\n", 5)), rt::KeyboardInterrupt);
  EXPECT_THROW(parse_markdown("# A\nbody\n# B\nmore\n"), rt::KeyboardInterrupt);
  EXPECT_THROW(parse_git("commit 0123456789abcdef0123456789abcdef01234567\nAuthor: a <a@b>\n\n    subject\n"),
               rt::KeyboardInterrupt);
  ScriptedSearch never;
  const RecordSearchOptions options;
  EXPECT_THROW(search_stdin_records("needle", records, options, std::ref(never)), rt::KeyboardInterrupt);
  // The search was never given files to read: the interrupt struck before any snapshot reached it.
  EXPECT_TRUE(never.seen_files.empty());

  rt::interrupt::detail::reset_for_tests();
  ScriptedSearch scripted;
  // The rows are complete before the interrupt is raised, so the throw must come from a check made
  // after the search returns. The 50 files seen show that it ran to its end.
  auto interrupted_meanwhile = [&scripted](const RecordSearchRequest& r) {
    auto rows = scripted(r);
    rt::interrupt::request();
    return rows;
  };
  EXPECT_THROW(search_stdin_records("needle", records, options, interrupted_meanwhile), rt::KeyboardInterrupt);
  EXPECT_EQ(scripted.seen_files.size(), 50u);
  EXPECT_FALSE(fs::exists(scripted.request.root));
}

// Snapshot directories that a killed search left (unlocked and not brand new) go
// with the next record search; a live search's (locked) and a brand-new one stay,
// and so does anything else in the temporary directory.
TEST(StdinSearch, TheNextSearchRemovesSnapshotsThatAKilledSearchLeft) {
  const rt::fsio::TemporaryDirectory tmp("kavri-stdin-leftovers-");
  const char* saved = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer from getenv. Later the pointer is only
  // tested for null, to tell an unset variable from an empty one.
  const std::string saved_value = saved ? saved : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  auto make = [&](const std::string& name, bool aged) {
    const fs::path dir = fs::path(tmp.path()) / name;
    fs::create_directory(dir);
    // Written before the times are set, since adding a file to a directory renews its modification
    // time and would make an aged one look new.
    rt::fsio::atomic_write(dir / "00000000.txt", "needle");
    // Access and modification time, both one second after the epoch.
    const timeval old[2] = {{1, 0}, {1, 0}};
    if (aged) ::utimes(dir.c_str(), old);
    return dir;
  };
  const fs::path dead = make("kavri-stdin-records-dead01", true);
  const fs::path live = make("kavri-stdin-records-live01", true);
  const fs::path young = make("kavri-stdin-records-young1", false);
  const fs::path other = make("someone-elses", true);
  // A flock belongs to the open file description, so this lock also holds against a second open of
  // the directory in the same process. It lasts until the descriptor closes at the end of the
  // test.
  const rt::fsio::UniqueFd live_fd(::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(live_fd.get(), LOCK_EX), 0);

  const auto records = parse_jsonl("{\"title\": \"needle\"}\n", true);
  ScriptedSearch scripted;
  const auto page = search_stdin_records("needle", records, RecordSearchOptions{}, std::ref(scripted));
  if (saved) ::setenv("TMPDIR", saved_value.c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_EQ(page.size(), 1u);
  // The root is compared with the canonical path because the temporary directory may itself lie
  // behind a symbolic link.
  EXPECT_EQ(fs::path(scripted.request.root).parent_path(), fs::canonical(tmp.path()));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live / "00000000.txt"));
  EXPECT_TRUE(fs::exists(young / "00000000.txt"));
  EXPECT_TRUE(fs::exists(other / "00000000.txt"));
  EXPECT_FALSE(fs::exists(scripted.request.root));
}

}  // namespace
}  // namespace kavri::stdin_records
