// Candidate chunks built from real ripgrep scans of a small project tree: code in
// several languages, Markdown, a converted PDF in the derived store and a log with
// thousands of hits; then the refusals of unusable files, the admission orders and
// the local source's chunk seam with admission and stage capture.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "derived_store_fixture.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/search/local_search/search/chunks.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/log.h"
#include "recording_capture.h"

namespace kavri::local_search::search {
namespace {

namespace cc = conversion_cache;
namespace fs = std::filesystem;
using ::kavri::test_support::write_file;

// Both line numbers are inclusive, so a one-line chunk has start equal to end. The defaulted
// comparison lets whole vectors of rows be compared.
struct Row {
  std::string file;
  std::int64_t start;
  std::int64_t end;
  bool operator==(const Row&) const = default;
};
// GoogleTest prints values through this operator, so a failed comparison shows text such as
// "a.py:1-2" instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.file << ":" << r.start << "-" << r.end; }

// Keeps the builder's order, which the budget and rotation tests depend on.
std::vector<Row> rows(const std::vector<CandidateChunk>& chunks) {
  std::vector<Row> out;
  for (const CandidateChunk& c : chunks) out.push_back({c.file_path, c.start_line, c.end_line});
  return out;
}

// Owns a project root plus one set of caches and sinks. Builds within a test share them through
// options(), so a later build sees entries, counts and snippets left by an earlier one unless the
// test clears them or supplies its own. GoogleTest makes a new object for each test, so nothing
// carries over between tests.
class ChunksTest : public ::kavri::test_support::TempHomeTest {
 protected:
  ChunksTest() : TempHomeTest("kavri-chunks") {}

  void SetUp() override {
    TempHomeTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so it has to be tested
    // here before tmp_ is used.
    if (HasFatalFailure()) return;
    root_ = tmp_ + "/p";
    ::kavri::test_support::make_trusted_store(root_);
  }

  // Returns the absolute path, the form that match() and the cache keys use, while expected rows
  // use the relative one.
  std::string write(const std::string& rel, const std::string& text) {
    write_file(root_ + "/" + rel, text, 0644);
    return root_ + "/" + rel;
  }

  // A document with published derived text.
  std::string converted(const std::string& rel, const std::string& body) {
    // The source must exist before its entry is looked up and the derived text published.
    // Rewriting the source afterwards makes that text stale, which the refusal test relies on.
    const std::string src = write(rel, "%PDF source bytes");
    const auto entry = cc::entry_for(src);
    EXPECT_TRUE(entry.has_value());
    cc::CacheMeta meta = cc::CacheMeta::expected(cc::ConversionFidelity::TEXT_ONLY);
    meta.source_sha256 = std::string(64, '5');
    EXPECT_TRUE(cc::write_cache(src, body, *entry, meta));
    EXPECT_TRUE(cc::is_cache_fresh(src));
    return src;
  }

  std::vector<RgMatch> scan(const std::vector<std::string>& keywords) {
    fast_search::RipgrepSearchOptions options;
    // Far above the 3000 hits in the big log, so the per-file cap cannot hide any of them.
    options.max_matches_per_file = 100000;
    options.aux_mode = fast_search::AuxMode::cache_glob;
    options.timeout_sec = 60;
    return fast_search::ripgrep_search(keywords, root_, options).matches;
  }

  // Options over this test's caches and sinks.
  CandidateChunkOptions options(std::int64_t files, std::int64_t chunks) {
    // The options are returned by value but hold pointers to the fixture's members, so every set
    // made here writes to the same caches and sinks.
    CandidateChunkOptions o;
    o.max_candidate_files = files;
    o.max_candidate_chunks = chunks;
    o.window_lines = 20;
    o.file_cache = &file_cache_;
    o.hit_window_cache = &hit_windows_;
    o.outline_cache = &outlines_;
    o.header_cache = &headers_;
    o.snippet_cache = &snippets_;
    o.display_meta_cache = &display_meta_;
    o.stale_logged = &stale_;
    o.drop_sink = &drops_;
    o.drop_detail_sink = &drop_details_;
    o.attempted_file_sink = &attempted_;
    return o;
  }

  // Builds a hit without running ripgrep, so a test can name lines that do not exist or no longer
  // match. Title hits need their extractor and content set afterwards.
  RgMatch match(const std::string& path, std::int64_t line, std::vector<std::string> terms) {
    RgMatch m;
    m.path = path;
    m.line_number = line;
    m.submatches = std::move(terms);
    return m;
  }

  std::string root_;
  // Maps a path, or a line-space key, to the loaded file; a refused file is kept as a null entry
  // so that later groups need not try it again.
  FileCache file_cache_;
  HitWindowCaches hit_windows_;
  OutlineCaches outlines_;
  HeaderCaches headers_;
  SnippetCache snippets_;
  DisplayMetaCache display_meta_;
  std::set<std::string> stale_;
  // Counts refusals by reason, whereas the detail sink below is keyed by path and so holds one
  // reason for each file.
  DropSink drops_;
  DropDetailSink drop_details_;
  std::set<std::string> attempted_;
};

std::string numbered_lines(int count, const std::string& text) {
  std::string out;
  // Counting starts at 1, so the number in the text equals the line number in the file.
  for (int i = 1; i <= count; ++i) out += "entry " + std::to_string(i) + " " + text + "\n";
  return out;
}

TEST_F(ChunksTest, ProjectTreeBecomesWindowedChunks) {
  write("src/app.py",
        "import os\n"
        "\n"
        "\n"
        "def load_config(path):\n"
        "    \"\"\"Read the tokenizer settings.\"\"\"\n"
        "    with open(path) as handle:\n"
        "        return handle.read()\n"
        "\n"
        "\n"
        "class Runner:\n"
        "    def run(self):\n"
        "        return 'no match here'\n");
  write("web/main.js",
        "function start() {\n"
        "  const tokenizer = makeTokenizer();\n"
        "  return tokenizer;\n"
        "}\n");
  write("docs/guide.md",
        "# Guide\n"
        "\n"
        "## Tokenizer\n"
        "\n"
        "The tokenizer splits text.\n"
        "\n"
        "## Other\n"
        "\n"
        "Unrelated.\n");
  converted("docs/report.pdf", "# Report\n\nSection one.\n\nThe tokenizer appears in the report.\n");
  write("data/big.txt", numbered_lines(3000, "tokenizer ran"));

  const std::vector<RgMatch> matches = scan({"tokenizer"});
  std::int64_t big_hits = 0;
  // The comparison adds 1 or 0. The exact total is asserted first because the window arithmetic
  // below rests on every log line being a hit.
  for (const RgMatch& m : matches) big_hits += m.path == root_ + "/data/big.txt";
  ASSERT_EQ(big_hits, 3000);

  std::vector<CandidateChunk> chunks = build_candidate_chunks(matches, root_, {"tokenizer"}, options(200, 320));
  std::map<std::string, std::vector<Row>> by_file;
  for (const CandidateChunk& c : chunks) by_file[c.file_path].push_back({c.file_path, c.start_line, c.end_line});
  EXPECT_EQ(by_file["src/app.py"], (std::vector<Row>{{"src/app.py", 4, 7}}));
  EXPECT_EQ(by_file["web/main.js"], (std::vector<Row>{{"web/main.js", 1, 4}}));
  EXPECT_EQ(by_file["docs/guide.md"], (std::vector<Row>{{"docs/guide.md", 3, 9}}));
  EXPECT_EQ(by_file["docs/report.pdf"], (std::vector<Row>{{"docs/report.pdf", 1, 5}}));
  // The figures fit 80 hits to a window with 20 lines of margin: 3000 / 80 = 37.5, hence 38
  // windows. The second holds hits 81 to 160 and spans 61 to 180; the last holds 2961 to 3000,
  // starts at 2941 and is cut at the file's end.
  ASSERT_EQ(by_file["data/big.txt"].size(), 38u);
  EXPECT_EQ(by_file["data/big.txt"].front(), (Row{"data/big.txt", 1, 100}));
  EXPECT_EQ(by_file["data/big.txt"][1], (Row{"data/big.txt", 61, 180}));
  EXPECT_EQ(by_file["data/big.txt"].back(), (Row{"data/big.txt", 2941, 3000}));
  // 38 log windows plus one for each of the other four files.
  EXPECT_EQ(chunks.size(), 42u);
  // Every one of the 3000 hits anchors exactly one window.
  std::set<std::int64_t> anchored;
  std::size_t anchors = 0;
  for (const CandidateChunk& c : chunks) {
    if (c.file_path != "data/big.txt") continue;
    anchors += c.retrieve_anchor_lines.size();
    anchored.insert(c.retrieve_anchor_lines.begin(), c.retrieve_anchor_lines.end());
  }
  // The sum would exceed 3000 if a hit anchored two windows, and the set would fall short if one
  // anchored none; both being 3000 rules out a loss hidden by a repeat.
  EXPECT_EQ(anchors, 3000u);
  EXPECT_EQ(anchored.size(), 3000u);
  EXPECT_TRUE(drops_.empty());

  for (const CandidateChunk& c : chunks) {
    if (c.file_path == "docs/report.pdf") {
      EXPECT_EQ(c.source_kind, "derived_text");
      EXPECT_EQ(c.extractor, "kavri_convert");
      EXPECT_EQ(c.text_owner, "derived");
      EXPECT_EQ(c.line_semantics, "derived");
      EXPECT_EQ(c.visual_state, "missing");
      EXPECT_FALSE(c.is_orphan_cache);
    } else if (c.file_path == "src/app.py") {
      EXPECT_EQ(c.source_kind, "raw_text");
      EXPECT_EQ(c.extractor, "ripgrep");
      EXPECT_EQ(c.line_semantics, "physical");
      EXPECT_EQ(c.retrieve_anchor_lines, (std::vector<std::int64_t>{5}));
      ASSERT_EQ(c.retrieve_match_terms.size(), 1u);
      EXPECT_EQ(c.retrieve_match_terms[0].second, (std::vector<std::string>{"tokenizer"}));
      // The header carries the line number padded to two digits, then the text of the enclosing
      // definition.
      EXPECT_EQ(c.header, "L04: def load_config(path):");
      // The term appears nowhere in src/app.py's path, so only the text contributes a score.
      EXPECT_DOUBLE_EQ(c.path_score, 0.0);
    } else if (c.file_path == "docs/guide.md") {
      EXPECT_EQ(c.retrieve_anchor_lines, (std::vector<std::int64_t>{5}));  // the heading hit gave way
    }
    EXPECT_GT(c.lexical_score, 0.0);
    EXPECT_LE(c.lexical_score, 1.0);
  }
  // The derived text is also reachable by its owner's line-space key.
  ASSERT_TRUE(file_cache_.count(line_space_key("docs/report.pdf", "derived_text")));
  // The two keys must hold the same entry, so a file loaded once serves both lookups.
  EXPECT_EQ(file_cache_.at(line_space_key("docs/report.pdf", "derived_text")),
            file_cache_.at(root_ + "/.kavri/derived/docs/report.pdf/text.md"));

  // A second plan over the same search reuses every cache: same chunks, no new reads.
  const std::size_t snippets = snippets_.size();
  // Only the chunks' files and ranges are compared; the unchanged snippet count shows that no new
  // snippet was added.
  EXPECT_EQ(rows(build_candidate_chunks(matches, root_, {"tokenizer"}, options(200, 320))), rows(chunks));
  EXPECT_EQ(snippets_.size(), snippets);

  // The budgets: the first file budget stops at two files, in ripgrep's order.
  file_cache_.clear();
  // The set accumulates over builds, so it is emptied to count only the files that the next build
  // tries.
  attempted_.clear();
  const std::vector<CandidateChunk> two = build_candidate_chunks(matches, root_, {"tokenizer"}, options(2, 320));
  EXPECT_EQ(attempted_.size(), 2u);
  // The chunk budget cuts across files: only 5 of the 42 possible windows are returned.
  EXPECT_EQ(build_candidate_chunks(matches, root_, {"tokenizer"}, options(200, 5)).size(), 5u);
  EXPECT_TRUE(build_candidate_chunks({}, root_, {"tokenizer"}, options(200, 5)).empty());
}

// Sends ten hits through one build, each chosen to end in a particular way: one chunk, eight
// counted refusals and one repeat that is not counted again.
TEST_F(ChunksTest, RefusedFilesAreCountedUnderTheirReasons) {
  const std::string small = write("a.txt", "alpha beta\n");
  const std::string edited = write("edited.txt", "one\nalpha two\nthree\n");
  const std::string empty = write("empty.txt", "");
  // 20000 characters plus the 7 of " alpha" and its newline make 20007 bytes, over the 10000 limit
  // set below.
  const std::string large = write("large.txt", std::string(20000, 'x') + " alpha\n");
  // At 5013 bytes this is under the size limit, so the refusal must come from its very long line
  // and not from its size.
  const std::string minified = write("bundle.js", "var alpha=1;" + std::string(5000, 'a') + "\n");
  const std::string doc = converted("docs/old.pdf", "# Old\n\nalpha in the old text\n");
  const std::string text_md = root_ + "/.kavri/derived/docs/old.pdf/text.md";
  write("docs/old.pdf", "%PDF edited since the conversion");  // stale now
  fs::create_directories(root_ + "/dir");

  // The notice is counted from captured records, so the level is lowered to INFO and the sink
  // exists before the build starts.
  const rt::log::Level saved = rt::log::level();
  rt::log::set_level(rt::log::Level::INFO);
  rt::log::CaptureSink capture;
  write_file(edited, "one\ntwo\nthree\n");  // edited after the scan: line 2 lost its hit
  // Only a title match reaches an empty file: a ripgrep hit there would be a change.
  RgMatch empty_title = match(empty, 1, {"alpha"});
  empty_title.extractor = "source_metadata";
  empty_title.content = "Title: Alpha";
  std::vector<RgMatch> matches = {
      match(small, 1, {"alpha"}),           match(root_ + "/missing.txt", 1, {"alpha"}),
      match(root_ + "/dir", 1, {"alpha"}),  match(edited, 2, {"alpha"}),
      empty_title,                          match(large, 1, {"alpha"}),
      match(minified, 1, {"alpha"}),        match(text_md, 3, {"alpha"}),
      match(doc, 3, {"alpha"}),             match(root_ + "/missing.txt", 2, {"alpha"}),
  };
  CandidateChunkOptions o = options(100, 100);
  o.max_file_size = 10000;
  o.preserve_match_order = true;  // one group per hit: the second missing.txt group meets the empty entry
  const std::vector<CandidateChunk> chunks = build_candidate_chunks(matches, root_, {"alpha"}, o);
  // Restored before the checks, because at() throws on a missing key and would leave the test
  // before a later restore.
  rt::log::set_level(saved);

  EXPECT_EQ(rows(chunks), (std::vector<Row>{{"a.txt", 1, 1}}));
  // The two unresolved paths are missing.txt, counted once, and the directory. The two stale ones
  // are the old text.md and its document, which are refused separately because they are different
  // paths.
  const DropSink expected = {
      {"materialization_dropped_file:unresolved_path", 2},
      {"materialization_dropped_file:changed_during_search", 1},
      {"materialization_dropped_file:empty_after_sanitize", 1},
      {"materialization_dropped_file:file_too_large", 1},
      {"materialization_dropped_file:minified_asset", 1},
      {"materialization_dropped_file:stale_converted_cache", 2},
  };
  EXPECT_EQ(drops_, expected);
  EXPECT_EQ(drop_details_.at(root_ + "/missing.txt"), "materialization_dropped_file:unresolved_path");
  EXPECT_EQ(drop_details_.at(doc), "materialization_dropped_file:stale_converted_cache");
  EXPECT_EQ(file_cache_.at(edited), nullptr);
  // One notice for the stale text.md, however many groups reached it.
  std::size_t notices = 0;
  // rfind with position 0 looks only at the start of the message, so this counts the records that
  // begin with the notice.
  for (const auto& r : capture.records()) notices += r.message.rfind("Skipping stale conversion cache " + text_md, 0) == 0;
  EXPECT_EQ(notices, 1u);

  // The same minified bundle targeted directly is read.
  FileCache direct;
  // A separate cache is needed: file_cache_ already holds a null entry for the bundle, which would
  // answer before the file was looked at.
  CandidateChunkOptions d = options(10, 10);
  d.file_cache = &direct;
  // The second argument is the bundle itself, not the project root, and that is what makes it a
  // direct target.
  EXPECT_EQ(build_candidate_chunks({match(minified, 1, {"alpha"})}, minified, {"alpha"}, d).size(), 1u);

  // Without a file cache every group counts its refusal again.
  drops_.clear();
  // Both sinks still hold the earlier refusals and would spoil the counts below.
  drop_details_.clear();
  CandidateChunkOptions n = options(10, 10);
  n.file_cache = nullptr;
  n.preserve_match_order = true;
  build_candidate_chunks({match(root_ + "/gone", 1, {"a"}), match(root_ + "/gone", 2, {"a"})}, root_, {"a"}, n);
  // Two groups each count a refusal since no null entry is remembered, yet the path is the same,
  // so the detail sink has one key.
  EXPECT_EQ(drops_.at("materialization_dropped_file:unresolved_path"), 2);
  EXPECT_EQ(drop_details_.size(), 1u);
}

TEST_F(ChunksTest, ConvertedDocumentsAndTheSizeLimit) {
  // A hit on the document itself reads its fresh derived text: ripgrep's lines are
  // not the document's bytes, so no line test applies, and the document stays file_abs.
  const std::string doc = converted("docs/r.pdf", "# R\n\nintro\n\nmore\n\nalpha here\n");
  const auto chunks = build_candidate_chunks({match(doc, 7, {"alpha"})}, root_, {"alpha"}, options(10, 10));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].file_path, "docs/r.pdf");
  EXPECT_EQ(chunks[0].source_kind, "derived_text");
  EXPECT_EQ(chunks[0].extractor, "kavri_convert");
  // The entry keeps the document's path even though its seven lines come from the derived text.
  EXPECT_EQ(file_cache_.at(doc)->file_abs, fs::path(doc));
  EXPECT_EQ(file_cache_.at(doc)->lines.size(), 7u);

  // A document without derived text is stale; a file of exactly the limit is read.
  const std::string bare = write("docs/bare.docx", "PK bytes");
  // 99 characters and a newline make exactly 100 bytes, which the limit allows; the next file has
  // 101 and is refused.
  const std::string exact = write("exact.txt", std::string(99, 'x') + "\n");
  const std::string over = write("over.txt", std::string(100, 'x') + "\n");
  CandidateChunkOptions o = options(10, 10);
  o.max_file_size = 100;
  const auto sized = build_candidate_chunks(
      {match(bare, 1, {"x"}), match(exact, 1, {"x"}), match(over, 1, {"x"})}, root_, {"x"}, o);
  EXPECT_EQ(rows(sized), (std::vector<Row>{{"exact.txt", 1, 1}}));
  EXPECT_EQ(drops_, (DropSink{{"materialization_dropped_file:file_too_large", 1},
                              {"materialization_dropped_file:stale_converted_cache", 1}}));
}

// Builds twice over the same caches and changes the disk in between. A stored entry must not be
// taken as it is: its owner has to exist still, and the hit's line has to lie within the stored
// lines.
TEST_F(ChunksTest, CachedEntriesAreRevalidated) {
  const std::string note = write("notes/n.md", "# N\n\nalpha\n");
  const std::string sidecar = root_ + "/.kavri/derived/notes/n.md/vision.md";
  write_file(sidecar, "# Images\n\nalpha picture\n");
  const std::string file = write("f.txt", "alpha\nbeta\n");

  CandidateChunkOptions o = options(10, 10);
  // This first build fills the cache with both files; the second one is meant to find those
  // entries.
  EXPECT_EQ(build_candidate_chunks({match(sidecar, 3, {"alpha"}), match(file, 1, {"alpha"})}, root_, {"alpha"}, o)
                .size(),
            2u);
  const std::string alias = line_space_key("notes/n.md", "image_description");
  ASSERT_NE(file_cache_.at(alias), nullptr);

  fs::remove(note);  // the sidecar's owner is gone
  // A later scan of the grown file hits a line past the end of the stored lines.
  write_file(file, "alpha\nbeta\nc\nd\nalpha\n");
  const auto again = build_candidate_chunks({match(sidecar, 3, {"alpha"}), match(file, 5, {"alpha"})}, root_,
                                            {"alpha"}, options(10, 10));
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(drops_.at("materialization_dropped_file:stale_converted_cache"), 1);
  EXPECT_EQ(drops_.at("materialization_dropped_file:changed_during_search"), 1);
  EXPECT_EQ(file_cache_.at(alias), nullptr);  // the alias went with the entry

  // First seen after its owner went: orphaned.
  FileCache fresh;
  // With no earlier entry the missing owner is noticed at load time, and the reason differs from
  // that of an entry which went stale.
  CandidateChunkOptions f = options(10, 10);
  f.file_cache = &fresh;
  build_candidate_chunks({match(sidecar, 3, {"alpha"})}, root_, {"alpha"}, f);
  EXPECT_EQ(drops_.at("materialization_dropped_file:orphan_vision_sidecar"), 1);
}

// Five functions with one hit each, so the file has five windows.
std::string five_functions() {
  std::string out;
  for (int i = 1; i <= 5; ++i) out += "def f" + std::to_string(i) + "():\n    return 'alpha'\n\n\n";
  return out;
}

TEST_F(ChunksTest, ReRankerSeatsKeepReadingUntilTheSeatsExist) {
  const std::string a = write("a.py", five_functions());
  const std::string b = write("b.py", "x = 'alpha'\n");
  const std::string c = write("c.py", "y = 'alpha'\n");
  const std::string d = write("d.py", "z = 'alpha'\n");
  std::vector<RgMatch> matches;
  for (int i = 0; i < 5; ++i) matches.push_back(match(a, 2 + 4 * i, {"alpha"}));
  for (const std::string& p : {b, c, d}) matches.push_back(match(p, 1, {"alpha"}));

  CandidateChunkOptions o = options(10, 3);
  // With a budget of three chunks and no seats, the first file uses it all up and b.py contributes
  // nothing.
  EXPECT_EQ(rows(build_candidate_chunks(matches, root_, {"alpha"}, o)),
            (std::vector<Row>{{"a.py", 1, 2}, {"a.py", 5, 6}, {"a.py", 9, 10}}));
  // The result fits four seats with at most two filled by one file. The three a.py windows fill
  // two, b.py and c.py one each, so reading goes on past the chunk budget of three and stops
  // before d.py.
  o.reranker_seats = std::make_pair<std::int64_t, std::int64_t>(4, 2);
  attempted_.clear();
  EXPECT_EQ(rows(build_candidate_chunks(matches, root_, {"alpha"}, o)),
            (std::vector<Row>{{"a.py", 1, 2}, {"a.py", 5, 6}, {"a.py", 9, 10}, {"b.py", 1, 1}, {"c.py", 1, 1}}));
  EXPECT_EQ(attempted_.count(d), 0u);

  // An annotator's rejection takes no budget.
  const CandidateAnnotator reject_a = [](const CandidateChunk& chunk) -> std::optional<CandidateChunk> {
    // Returning nullopt rejects the chunk; otherwise the returned copy replaces it, since the
    // argument is const.
    if (chunk.file_path == "a.py") return std::nullopt;
    CandidateChunk copy = chunk;
    copy.judge_context = "seen";
    return copy;
  };
  CandidateChunkOptions r = options(10, 2);
  // The options keep a pointer to the annotator, so it must outlive the build.
  r.candidate_annotator = &reject_a;
  const auto annotated = build_candidate_chunks(matches, root_, {"alpha"}, r);
  // All five a.py windows are rejected without using the budget of two, which b.py and c.py then
  // fill; d.py comes too late.
  EXPECT_EQ(rows(annotated), (std::vector<Row>{{"b.py", 1, 1}, {"c.py", 1, 1}}));
  EXPECT_EQ(annotated[0].judge_context, "seen");

  // A dropped first file still spends the file budget.
  CandidateChunkOptions one = options(1, 10);
  // The budget is one file, and the missing gone.py uses it, so b.py is not reached although it
  // would match.
  EXPECT_TRUE(build_candidate_chunks({match(root_ + "/gone.py", 1, {"alpha"}), match(b, 1, {"alpha"})}, root_,
                                     {"alpha"}, one)
                  .empty());
}

// Uses groups in which a.py occurs twice and one group is empty, so that turns by group and turns
// by file give different orders.
TEST_F(ChunksTest, FairRotationOverGroupsAndFiles) {
  const std::string a = write("a.py", five_functions());
  const std::string b = write("b.py", "x = 'alpha'\n");
  const MatchGroups groups = {
      {match(a, 2, {"alpha"}), match(a, 6, {"alpha"})},
      {},
      {match(b, 1, {"alpha"})},
      {match(a, 10, {"alpha"})},
  };
  std::vector<RgMatch> flat;
  // The flat list holds the same hits as the groups, in group order.
  for (const auto& g : groups) flat.insert(flat.end(), g.begin(), g.end());
  CandidateChunkOptions o = options(10, 10);
  o.match_groups = &groups;
  o.fair_match_group_admission = true;
  // The first round takes one window from each group, passing over the empty one: a.py 1-2, b.py
  // 1-1, a.py 9-10. The second round returns to the first group for 5-6.
  EXPECT_EQ(rows(build_candidate_chunks(flat, root_, {"alpha"}, o)),
            (std::vector<Row>{{"a.py", 1, 2}, {"b.py", 1, 1}, {"a.py", 9, 10}, {"a.py", 5, 6}}));
  o.fair_file_admission = true;
  // Turns now go by file: a.py, then b.py, and once b.py has run out the other a.py windows follow
  // in line order.
  EXPECT_EQ(rows(build_candidate_chunks(flat, root_, {"alpha"}, o)),
            (std::vector<Row>{{"a.py", 1, 2}, {"b.py", 1, 1}, {"a.py", 5, 6}, {"a.py", 9, 10}}));
  // The options still point at non-empty groups, but an empty match list alone ends the build.
  EXPECT_TRUE(build_candidate_chunks({}, root_, {"alpha"}, o).empty());

  // Sequential with groups: one group per ranked group, windows de-duplicated.
  const MatchGroups twice = {{match(a, 2, {"alpha"})}, {match(a, 2, {"alpha"})}};
  CandidateChunkOptions s = options(10, 10);
  s.match_groups = &twice;
  // The flat list also names b.py and other lines of a.py; since only 1-2 comes back, the groups
  // decide what is built, and their shared window appears once.
  EXPECT_EQ(rows(build_candidate_chunks(flat, root_, {"alpha"}, s)), (std::vector<Row>{{"a.py", 1, 2}}));
}

TEST_F(ChunksTest, TitleHeadersVisualReasonsAndTitleOnlyGroups) {
  const std::string notes = write("notes.txt", "first line\nsecond alpha line\n");
  const std::string md = write("guide.md", "Intro\n\nalpha paragraph\n");
  RgMatch title = match(notes, 1, {"alpha"});
  // A hit with this extractor describes the document's title and not a line of its text; its
  // content, without the "Title: " prefix, becomes the header of the file's chunk.
  title.extractor = "source_metadata";
  title.content = "Title: Field Notes";
  CandidateChunkOptions o = options(10, 10);
  o.visual_query = true;
  const auto chunks =
      build_candidate_chunks({match(notes, 2, {"alpha"}), title, match(md, 3, {"alpha"})}, root_, {"alpha"}, o);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].header, "Field Notes");
  EXPECT_EQ(chunks[0].visual_state, "not_applicable");
  // Markdown can have image descriptions, so for a visual query their absence is reported as a
  // reason; plain text is marked not applicable.
  EXPECT_EQ(chunks[1].visual_state, "missing");
  EXPECT_EQ(chunks[1].degrade_reasons, (std::vector<std::string>{"image_descriptions_missing"}));

  // A later group of the same file meets the terms an earlier one matched on its
  // line; its hit terms differ, so its snippet is rendered anew.
  const std::string pair = write("pair.txt", "alpha and beta together\n");
  const auto first = build_candidate_chunks({match(pair, 1, {"alpha"})}, root_, {"alpha"}, options(10, 10));
  const std::size_t rendered = snippets_.size();
  const auto second = build_candidate_chunks({match(pair, 1, {"beta"})}, root_, {"beta"}, options(10, 10));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].retrieve_match_terms[0].second, (std::vector<std::string>{"alpha"}));
  // The shared hit-window cache still holds "alpha" for this line from the first build, so the
  // terms add up. The new set of terms needs a snippet of its own, hence exactly one more.
  EXPECT_EQ(second[0].retrieve_match_terms[0].second, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(snippets_.size(), rendered + 1);

  // Matches without a line of their own load the file and produce nothing.
  const std::string other = write("other.txt", "alpha\n");
  RgMatch lineless = match(other, 0, {"alpha"});
  EXPECT_TRUE(build_candidate_chunks({lineless}, root_, {"alpha"}, options(10, 10)).empty());
  EXPECT_EQ(attempted_.count(other), 1u);
  ASSERT_TRUE(file_cache_.count(other));
  EXPECT_NE(file_cache_.at(other), nullptr);
}

TEST_F(ChunksTest, WindowScoreWeighsCoverageHitsAndDensity) {
  std::string text;
  for (int i = 1; i <= 8; ++i) text += "opening line " + std::to_string(i) + "\n";
  text += "\n";
  for (int i = 10; i <= 19; ++i) {
    text += i == 12 ? "the alpha line\n" : i == 15 ? "the beta line\n" : "plain line " + std::to_string(i) + "\n";
  }
  text += "\nclosing line\n";
  const std::string file = write("para.txt", text);
  const auto chunks = build_candidate_chunks({match(file, 12, {"alpha"}), match(file, 15, {"beta"})}, root_,
                                             {"alpha", "beta"}, options(10, 10));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(rows(chunks), (std::vector<Row>{{"para.txt", 10, 19}}));
  // 0.6 x coverage 1.0 + 0.3 x (2 hits / 4) + 0.1 x (density 2/10 x 4)
  EXPECT_NEAR(chunks[0].lexical_score, 0.83, 1e-12);
  // The three parts of the score above are 0.6, 0.15 and 0.08. Both hits anchor the same window,
  // in line order.
  EXPECT_EQ(chunks[0].retrieve_anchor_lines, (std::vector<std::int64_t>{12, 15}));
}

// Four threads build from one source at once and so share its caches. Each must see the full
// result, 12 files with 5 windows or 60 rows, whichever thread loads a file first.
TEST_F(ChunksTest, ConcurrentBuildsOfOneSourceAgree) {
  std::vector<RgMatch> matches;
  for (int f = 0; f < 12; ++f) {
    const std::string file = write("m" + std::to_string(f) + ".py", five_functions());
    for (int i = 0; i < 5; ++i) matches.push_back(match(file, 2 + 4 * i, {"alpha"}));
  }
  LocalFsSourceArgs args;
  args.path = root_;
  args.rg_path = root_;
  LocalFsSource source(std::move(args));
  // Sized before the threads start, so each thread writes to its own slot and the vector is not
  // reallocated under them.
  std::vector<std::vector<Row>> results(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    // The index is captured by value because the loop changes it while threads run; matches and
    // source are shared by reference and outlive the join.
    threads.emplace_back([&, t] { results[t] = rows(source.build_chunks(matches, {"alpha"}, 100, 100, {})); });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(results[0].size(), 60u);
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_EQ(source.chunk_caches->file_cache.size(), 24u);  // each file once, plus its display alias
}

TEST_F(ChunksTest, DeadlinePassedBuildsNothing) {
  const std::string a = write("a.py", five_functions());
  CandidateChunkOptions o = options(10, 10);
  o.deadline = Deadline::after(0);
  // A deadline of zero seconds has already passed, and the empty attempted set shows that it is
  // tested before the first file is opened.
  EXPECT_TRUE(build_candidate_chunks({match(a, 2, {"alpha"})}, root_, {"alpha"}, o).empty());
  EXPECT_TRUE(attempted_.empty());
}

// An admission service that rejects one path, gives one a header and records its loads.
class ScriptedAdmission : public DocumentAdmissionService {
 public:
  // Takes the absolute path to reject, then the one that gets a header, in the same form as the
  // match paths.
  ScriptedAdmission(std::string rejected, std::string with_header)
      : rejected_(std::move(rejected)), with_header_(std::move(with_header)) {}
  std::string path_field(const std::string&) override { return ""; }
  HeaderMap load_headers(const std::vector<std::string>& paths, bool optional) override {
    // Every call is recorded, whatever its result, so the test can tell an answer from stored
    // verdicts apart from a new load.
    loads.push_back(paths);
    optional_flags.push_back(optional);
    HeaderMap headers;
    for (const std::string& p : paths) {
      // A path left out of the result counts as rejected, while an empty header means it was
      // admitted without one.
      if (p != rejected_) headers.emplace_back(p, p == with_header_ ? "A header" : "");
    }
    return headers;
  }
  HeaderMap admitted_headers() override { return {}; }

  std::vector<std::vector<std::string>> loads;
  std::vector<bool> optional_flags;

 private:
  std::string rejected_;
  std::string with_header_;
};

// Runs one source through several calls whose verdicts, drops and captured stages carry over. The
// order matters: each later step expects no new load for paths already judged, and stages are
// indexed by the order of the builds.
TEST_F(ChunksTest, SourceSeamAdmitsOnceAndReportsOutcomes) {
  const std::string a = write("a.py", five_functions());
  const std::string b = write("b.py", "x = 'alpha'\n");
  const std::string c = write("c.py", "y = 'alpha'\n");
  const std::string e = write("e.py", "\n");  // its hit is gone: changed during the search
  converted("docs/r.pdf", "# R\n\nalpha text\n");
  const std::string text_md = root_ + "/.kavri/derived/docs/r.pdf/text.md";

  auto admission = std::make_shared<ScriptedAdmission>(b, a);
  // The test and the source share ownership, so the recorded loads and stages can be read while
  // the source is still in use.
  auto capture = std::make_shared<test_support::RecordingCapture>();
  LocalFsSourceArgs args;
  args.path = root_;
  args.rg_path = root_;
  args.document_admission = admission;
  args.phase1_capture = capture;
  args.capture_root = root_;
  LocalFsSource source(std::move(args));

  const std::vector<RgMatch> matches = {match(a, 2, {"alpha"}), match(b, 1, {"alpha"}), match(e, 1, {"alpha"}),
                                        match(text_md, 3, {"alpha"}), match(c, 1, {"alpha"})};
  // A limit of zero files admits nothing and does not even call the service.
  EXPECT_TRUE(source.admitted_paths(matches, 0, false).empty());
  EXPECT_TRUE(admission->loads.empty());
  // Validated as required first; the chunk seam's optional call loads nothing again.
  EXPECT_EQ(source.admitted_paths(matches, 1, false), std::set<std::string>{a});

  BuildChunksOptions options;
  options.capture_round = 2;
  options.capture_plan = "nlp";
  // The limit of four files covers a.py, b.py, e.py and the derived text, in match order. b.py is
  // rejected and e.py no longer has its hit, so two files give chunks.
  const auto chunks = source.build_chunks(matches, {"alpha"}, 4, 50, {}, options);
  EXPECT_EQ(rows(chunks), (std::vector<Row>{{"a.py", 1, 2}, {"docs/r.pdf", 1, 3}}));
  ASSERT_EQ(admission->loads.size(), 2u);
  EXPECT_EQ(admission->loads[0], (std::vector<std::string>{a}));
  // a.py is missing because its verdict is already stored, and c.py because it lies past the
  // four-file limit.
  EXPECT_EQ(admission->loads[1], (std::vector<std::string>{b, e, text_md}));
  EXPECT_EQ(admission->optional_flags, (std::vector<bool>{false, true}));
  // Only headers with text are stored; e.py and the derived text were admitted with empty ones.
  EXPECT_EQ(source.document_headers->items(), (HeaderMap{{a, "A header"}}));
  EXPECT_EQ(source.admission_verdicts.at(b), false);
  EXPECT_EQ(source.admission_verdicts.count(c), 0u);
  EXPECT_EQ(chunks[0].document_header, "A header");  // the source's annotator saw the loaded header

  auto stages = capture->of_stage("materialization");
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_EQ(stages[0].plan, "nlp");
  EXPECT_EQ(stages[0].round_id, 2);
  // A file that fails does not make the stage incomplete, because every admitted file was dealt
  // with.
  EXPECT_TRUE(stages[0].complete);
  EXPECT_EQ(stages[0].chunks.size(), 2u);
  // The count is 3 because the rejected b.py is left out before this stage. Each admitted file has
  // one outcome, in match order, and the derived text appears under its store path, not as
  // docs/r.pdf.
  EXPECT_EQ(stages[0].metadata.dump(),
            R"({"input_file_count":3,"max_candidate_files":4,"max_candidate_chunks":50,"outcomes":[)"
            R"({"file_path":"a.py","status":"materialized"},)"
            R"({"file_path":"e.py","status":"failure","reason":"materialization_dropped_file:changed_during_search"},)"
            R"({"file_path":".kavri/derived/docs/r.pdf/text.md","status":"materialized"}]})");
  EXPECT_EQ(source.materialization_drops.at("materialization_dropped_file:changed_during_search"), 1);

  // A later lane with a wider budget loads only the new path; a chunk budget that
  // fills leaves files unprocessed, while a recorded drop still reports its reason.
  source.build_chunks(matches, {"alpha"}, 10, 1, {}, options);
  ASSERT_EQ(admission->loads.size(), 3u);
  // Of the five paths only c.py had no verdict yet, so the wider limit costs one load of one path.
  EXPECT_EQ(admission->loads[2], (std::vector<std::string>{c}));
  stages = capture->of_stage("materialization");
  // This refers into stages, so it must not be used once stages is assigned again below.
  const auto& outcomes = stages[1].metadata["outcomes"];
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[1]["reason"], "materialization_dropped_file:changed_during_search");
  // a.py fills the budget of one chunk, so the last file, c.py, is never read and is reported as
  // unprocessed instead of failed.
  EXPECT_EQ(outcomes[3]["status"], "unprocessed");
  EXPECT_EQ(outcomes[3]["reason"], "candidate_budget_exhausted");

  // Past the deadline: nothing is attempted and the stage is incomplete.
  options.deadline_s = rg_status::monotonic_now() - 1.0;
  // The deadline is an absolute time on the monotonic clock, set here one second in the past. c.py
  // already has a verdict, so the time limit is the only thing in its way.
  source.build_chunks({match(c, 1, {"alpha"})}, {"alpha"}, 10, 10, {}, options);
  stages = capture->of_stage("materialization");
  EXPECT_FALSE(stages[2].complete);
  EXPECT_EQ(stages[2].metadata["outcomes"][0]["reason"], "deadline_exhausted");

  // Without the admission service nothing is filtered; asking for verdicts then is a fault.
  LocalFsSourceArgs plain_args;
  plain_args.path = root_;
  plain_args.rg_path = root_;
  LocalFsSource plain(std::move(plain_args));
  // b.py, which the scripted service rejects, gives a chunk when the source has no service.
  EXPECT_EQ(plain.build_chunks({match(b, 1, {"alpha"})}, {"alpha"}, 10, 10, {}).size(), 1u);
  EXPECT_THROW(plain.admitted_paths(matches, std::nullopt, false), AssertionError);
}

}  // namespace
}  // namespace kavri::local_search::search
