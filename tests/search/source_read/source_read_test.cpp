// Source read over real files: argument bounds, confinement to the root (links,
// "..", a root reached through a link, a file root), the safe read, the text checks,
// line selection and paging on character boundaries, the fingerprint, and converted
// documents served from the conversion cache's published text.
#include "kavri/search/source_read/source_read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "derived_store_fixture.h"
#include "kavri/core/errors.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/documents/file_parser.h"
#include "kavri/rt/digest.h"
#include "test_files.h"

namespace kavri::source_read {
namespace {

namespace fs = std::filesystem;
namespace cc = conversion_cache;
namespace ts = test_support;
using nlohmann::ordered_json;
using ts::write_file;

// The refusal message of a read, or "" when it succeeds.
std::string refusal(const std::string& root, const std::string& path, const ReadOptions& options = {}) {
  // InvalidArgumentsError alone becomes text; other errors go on to the caller. The page is thrown
  // away, so "" says that the read succeeded and nothing about its content.
  try {
    read_source(root, path, options);
  } catch (const errors::InvalidArgumentsError& e) {
    return e.message();
  }
  return "";
}

// Without an end the selection runs to the last line. The byte offset and page size keep their
// defaults.
ReadOptions lines(std::int64_t start, std::optional<std::int64_t> end = std::nullopt) {
  ReadOptions o;
  o.start_line = start;
  o.end_line = end;
  return o;
}

// The offset counts bytes within the selected lines. As no lines are set here, the selection is
// the default one.
ReadOptions page_at(std::int64_t offset, std::int64_t max_bytes) {
  ReadOptions o;
  o.offset = offset;
  o.max_bytes = max_bytes;
  return o;
}

// Each test gets a project directory one level below the temporary home, which leaves room beside
// it for files that must count as outside the root.
class SourceReadTest : public ts::TempHomeTest {
 protected:
  SourceReadTest() : TempHomeTest("kavri-source-read") {}
  void SetUp() override {
    // The base goes first because root_ is built from the tmp_ it prepares.
    TempHomeTest::SetUp();
    root_ = tmp_ + "/proj";
    fs::create_directories(root_);
  }
  void TearDown() override {
    // Some tests install a hook that captures their locals by reference. Left in place, it would
    // refer to dead objects when a later test reads a file.
    detail::set_read_hook_for_testing(nullptr);
    TempHomeTest::TearDown();
  }
  // Takes a string_view so that the bytes may hold NUL, and returns the full path, which is the
  // form that pages report.
  std::string put(const std::string& rel, std::string_view bytes) const {
    write_file(root_ + "/" + rel, bytes);
    return root_ + "/" + rel;
  }
  ordered_json read(const std::string& rel, const ReadOptions& options = {}) const {
    return read_source(root_, rel, options);
  }
  std::string root_;
};

TEST_F(SourceReadTest, RefusesBadBudgetsAndRangesBeforeOpeningAnything) {
  // 3 and 262145 lie one step outside the accepted sizes of 4 and 262144.
  ReadOptions small = page_at(0, 3), big = page_at(0, 262145), negative = page_at(-1, 4);
  const std::vector<ReadOptions> bad{small, big, negative, lines(0), lines(5, 4)};
  // The root does not exist, so a read that touched the disk first would throw FileNotFoundError.
  // Getting INVALID_RANGE shows that the options are checked before that.
  for (const ReadOptions& o : bad) EXPECT_EQ(refusal(tmp_ + "/no-such-root", "x", o), INVALID_RANGE);
  // The bounds themselves are accepted.
  put("a.txt", "one\ntwo\n");
  EXPECT_EQ(read("a.txt", page_at(0, 4))["content"], "one\n");
  EXPECT_EQ(read("a.txt", page_at(0, 262144))["content"], "one\ntwo\n");
  EXPECT_EQ(read("a.txt", lines(2, 2))["content"], "two\n");
}

TEST_F(SourceReadTest, PageOfATextFileCarriesEveryMemberInOrder) {
  const std::string path = put("notes.txt", "a\nb\nc\n");
  // The lambda is called on the spot, to build options with both a first line and a page size. The
  // 4 bytes match "b\nc\n" exactly, so the page is full but not truncated.
  const ordered_json page = read("notes.txt", [] {
    ReadOptions o = lines(2);
    o.max_bytes = 4;
    return o;
  }());
  const std::string digest = rt::digest::sha256_hex("a\nb\nc\n");
  // The fingerprint hashes the source digest in hex, a NUL and the whole text, not just the
  // selected lines. The byte range, in contrast, counts from the start of the selection: "b" is at
  // byte 2 of the file, yet byte_start is 0.
  const ordered_json expected = ordered_json::parse(R"({"schema_version": 1, "path": ")" + path +
                                                    R"(", "content": "b\nc\n", "fingerprint": "sha256:)" +
                                                    rt::digest::sha256_hex(digest + std::string(1, '\0') + "a\nb\nc\n") +
                                                    R"(", "source_sha256": ")" + digest +
                                                    R"(", "content_kind": "text", "coverage": "complete", "warnings": [],
      "range": {"start_line": 2, "end_line": 3, "byte_start": 0, "byte_end": 4}, "line_space": "original",
      "truncated": false, "next_offset": null})");
  // Comparing the dumped text makes the order of the members count, not just their values.
  EXPECT_EQ(page.dump(), expected.dump());
}

TEST_F(SourceReadTest, PagesEndOnCharacterBoundariesAndOffsetsAreChecked) {
  put("ten.txt", "0123456789");
  std::vector<std::tuple<std::int64_t, std::int64_t, bool>> pages;
  // Follows next_offset as a client would, until a page is not truncated. Ten bytes in pages of 4
  // start at 0, 4 and 8, and the last page holds 2 bytes.
  for (std::int64_t offset = 0;;) {
    const ordered_json page = read("ten.txt", page_at(offset, 4));
    pages.emplace_back(page["range"]["byte_start"], page["range"]["byte_end"], page["truncated"]);
    if (!page["truncated"].get<bool>()) {
      EXPECT_TRUE(page["next_offset"].is_null());
      break;
    }
    EXPECT_EQ(page["next_offset"], page["range"]["byte_end"]);
    offset = page["next_offset"];
  }
  EXPECT_EQ(pages, (std::vector<std::tuple<std::int64_t, std::int64_t, bool>>{{0, 4, true}, {4, 8, true}, {8, 10, false}}));

  // "abc" then the two bytes of "é": a page of 4 would split the character.
  put("accent.txt", "abc\xC3\xA9");
  // The fourth byte is the first half of "é", so the page backs up to byte 3. The next page starts
  // there and gets both bytes.
  ordered_json cut = read("accent.txt", page_at(0, 4));
  EXPECT_EQ(cut["content"], "abc");
  EXPECT_EQ(cut["next_offset"], 3);
  EXPECT_EQ(read("accent.txt", page_at(3, 4))["content"], "\xC3\xA9");
  // Offset 4 falls inside the character and 6 lies past the 5 bytes of the text. Both are refused
  // rather than moved to a nearby boundary.
  EXPECT_EQ(refusal(root_, "accent.txt", page_at(4, 4)), INVALID_OFFSET);
  EXPECT_EQ(refusal(root_, "accent.txt", page_at(6, 4)), INVALID_OFFSET);
  // An offset equal to the length is valid and gives an empty last page.
  const ordered_json at_end = read("accent.txt", page_at(5, 4));
  EXPECT_EQ(at_end["content"], "");
  EXPECT_FALSE(at_end["truncated"].get<bool>());
  EXPECT_TRUE(at_end["next_offset"].is_null());
}

TEST_F(SourceReadTest, LinesSplitAtEveryNavigationBoundary) {
  // LF, CR LF, CR, VT, FF, FS, GS, RS, NEL, LS, PS, then a last line without one.
  put("mixed.txt", "l1\nl2\r\nl3\rl4\vl5\fl6\x1cl7\x1dl8\x1el9\xC2\x85l10\xE2\x80\xA8l11\xE2\x80\xA9l12");
  const std::vector<std::string> expected{"l1\n", "l2\r\n", "l3\r", "l4\v", "l5\f", "l6\x1c", "l7\x1d", "l8\x1e",
                                          "l9\xC2\x85", "l10\xE2\x80\xA8", "l11\xE2\x80\xA9", "l12"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Lines are counted from 1, the vector from 0.
    const auto line = static_cast<std::int64_t>(i + 1);
    const ordered_json page = read("mixed.txt", lines(line, line));
    EXPECT_EQ(page["content"], expected[i]) << "line " << line;
    EXPECT_EQ(page["range"]["end_line"], line);
  }
  EXPECT_EQ(read("mixed.txt", lines(2, 2))["range"]["byte_end"], 4);  // both bytes of CR LF count

  // Past the last line: nothing selected, the range reports the number of lines.
  const ordered_json past = read("mixed.txt", lines(20));
  EXPECT_EQ(past["content"], "");
  EXPECT_EQ(past["range"]["end_line"], 12);
  // An end past the last line is cut back to it: 40 is reported as 12.
  EXPECT_EQ(read("mixed.txt", lines(11, 40))["range"]["end_line"], 12);

  put("empty.txt", "");
  const ordered_json empty = read("empty.txt");
  EXPECT_EQ(empty["content"], "");
  // An empty file has no lines, so end_line is 0 even though line numbers start at 1.
  EXPECT_EQ(empty["range"]["end_line"], 0);
  EXPECT_FALSE(empty["truncated"].get<bool>());

  put("bom.txt", "\xEF\xBB\xBFhello\n");
  // The byte-order mark is served as part of the text, so byte offsets stay those of the file.
  EXPECT_EQ(read("bom.txt")["content"], "\xEF\xBB\xBFhello\n");
}

TEST_F(SourceReadTest, BinaryAndUndecodableTextAreRefused) {
  // The length is given because a NUL would end the string if it were built from the bare literal.
  put("nul.bin", std::string("a\0b", 3));
  put("utf16.txt", std::string("\xFF\xFEh\0i\0", 6));
  put("latin1.txt", "caf\xE9\n");
  EXPECT_EQ(refusal(root_, "nul.bin"), UNSUPPORTED_BINARY);
  // UTF-16 text holds NUL bytes, here after "h" and "i", so it is refused as binary and not for
  // its encoding.
  EXPECT_EQ(refusal(root_, "utf16.txt"), UNSUPPORTED_BINARY);
  // Caught by hand because refusal() returns just the message, and this test also needs the error
  // nested inside it.
  try {
    read("latin1.txt");
    FAIL() << "Latin-1 text was served";
  } catch (const errors::InvalidArgumentsError& e) {
    EXPECT_EQ(e.message(), UNSUPPORTED_ENCODING);
    try {
      // Does nothing when no error is nested, in which case the FAIL below is reached.
      std::rethrow_if_nested(e);
      FAIL() << "no decoding error attached";
    } catch (const rt::UnicodeError& cause) {
      // Position 3 is the byte offset of 0xE9, after the three bytes of "caf".
      EXPECT_NE(std::string(cause.what()).find("can't decode byte 0xe9 in position 3"), std::string::npos)
          << cause.what();
    }
  }
}

TEST_F(SourceReadTest, ConfinementRefusesLinksDotDotAndPathsOutsideTheRoot) {
  put("b.txt", "b\n");
  put("a/inner.txt", "inner\n");
  write_file(tmp_ + "/outside.txt", "secret\n");
  fs::create_symlink(root_ + "/b.txt", root_ + "/inside-link.txt");
  fs::create_symlink(tmp_ + "/outside.txt", root_ + "/outside-link.txt");
  fs::create_directory_symlink(root_ + "/a", root_ + "/a-link");
  struct Case {
    std::string path;
    std::string refusal;
  };
  // Where a path leads decides which message it gets. A link to a target outside the root is
  // reported as outside, while links that stay inside are refused as links. "a/../b.txt" gets the
  // link message too, although no link is involved, but a ".." that leaves the root counts as
  // outside. A leading "./" is accepted.
  const std::vector<Case> cases{
      {"b.txt", ""},
      {"./b.txt", ""},
      {root_ + "/b.txt", ""},
      {"a/../b.txt", std::string(SYMBOLIC_LINK)},
      {"inside-link.txt", std::string(SYMBOLIC_LINK)},
      {"a-link/inner.txt", std::string(SYMBOLIC_LINK)},
      {"outside-link.txt", std::string(OUTSIDE_ROOT)},
      {"../outside.txt", std::string(OUTSIDE_ROOT)},
      {tmp_ + "/outside.txt", std::string(OUTSIDE_ROOT)},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(root_, c.path), c.refusal) << c.path;
  // A missing file or root keeps its own error type and does not become a refusal message.
  EXPECT_THROW(read("missing.txt"), rt::FileNotFoundError);
  EXPECT_THROW(read_source(tmp_ + "/no-root", "b.txt"), rt::FileNotFoundError);
}

TEST_F(SourceReadTest, RootReachedThroughALinkAndAFileRoot) {
  const std::string real = put("deep/f.txt", "f\n");
  put("deep/g.txt", "g\n");
  fs::create_directory_symlink(root_ + "/deep", tmp_ + "/via");
  const std::string via = tmp_ + "/via";
  // The page reports the resolved path, not the one through the link, whichever way the file was
  // named.
  EXPECT_EQ(read_source(via, "f.txt")["path"], real);
  EXPECT_EQ(read_source(via, via + "/f.txt")["path"], real);
  EXPECT_EQ(read_source(via, real)["path"], real);

  // A file root allows exactly that file.
  EXPECT_EQ(read_source(real, "f.txt")["content"], "f\n");
  EXPECT_EQ(read_source(real, real)["content"], "f\n");
  // The sibling exists in the same directory, so it is the file root that refuses it and not a
  // missing file.
  EXPECT_EQ(refusal(real, "g.txt"), OUTSIDE_ROOT);
  EXPECT_EQ(refusal(real, root_ + "/deep/g.txt"), OUTSIDE_ROOT);
}

TEST_F(SourceReadTest, OnlyRegularFilesWithinTheBudgetAreRead) {
  fs::create_directories(root_ + "/dir");
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);  // opened without blocking: no writer needed
  const std::string big = root_ + "/big.txt";
  write_file(big, "");
  // Sets the length to one byte over the limit without writing that much data.
  ASSERT_EQ(::truncate(big.c_str(), MAX_FILE_BYTES + 1), 0);
  // A directory, a pipe and an oversized file share one message, so a caller cannot tell from it
  // which check failed.
  for (const char* rel : {"dir", "fifo", "big.txt"}) EXPECT_EQ(refusal(root_, rel), NOT_REGULAR) << rel;
  EXPECT_EQ(refusal("/dev", "null"), NOT_REGULAR);
}

TEST_F(SourceReadTest, AFileThatChangesWhileItIsReadIsRefused) {
  const std::string path = put("grow.txt", "first\n");
  // The hook runs in the middle of a read, which lets the test change the file at a fixed moment
  // without a second thread. Here the file grows from 6 to 13 bytes.
  detail::set_read_hook_for_testing([&](const std::string& read_path) {
    if (read_path == path) ts::write_file(path, "first\nsecond\n");
  });
  EXPECT_EQ(refusal(root_, "grow.txt"), CHANGED_DURING_READ);
}

TEST_F(SourceReadTest, TheFingerprintBindsAContinuationToTheText) {
  put("v.txt", "0123456789\n");
  const ordered_json first = read("v.txt", page_at(0, 4));
  EXPECT_EQ(read("v.txt", page_at(0, 4))["fingerprint"], first["fingerprint"]);
  // Continues at byte 4, where the first page stopped, and carries the fingerprint of that page.
  ReadOptions next = page_at(first["next_offset"], 4);
  next.expected_fingerprint = first["fingerprint"];
  EXPECT_EQ(read("v.txt", next)["content"], "4567");

  // The edit keeps the length and leaves the first page "0123" as it was. The fingerprint must
  // still differ, because it covers text beyond the page that carries it.
  put("v.txt", "0123x56789\n");
  const ordered_json edited = read("v.txt", page_at(0, 4));
  EXPECT_NE(edited["fingerprint"], first["fingerprint"]);
  EXPECT_EQ(refusal(root_, "v.txt", next), FINGERPRINT_DIFFERS);
  next.expected_fingerprint = "";
  EXPECT_EQ(read("v.txt", next)["content"], "x567");  // an empty fingerprint is no check
}

// ---- converted documents ---------------------------------------------------------

class ConvertedDocumentTest : public SourceReadTest {
 protected:
  void SetUp() override {
    // The base creates root_, which the store set up on the next line needs.
    SourceReadTest::SetUp();
    ts::make_trusted_store(root_);
    // Replaces the real converter and keeps the previous one for TearDown. The lambda reads
    // status_ and markdown_ when it is called, so a test can change them between conversions.
    saved_core_ = file_parser::install_format_core(
        [this](const std::string&, const std::string&, file_parser::ConversionFidelity,
               const std::optional<file_parser::ParseStaging>&) {
          return file_parser::ParseOutcome::make(status_, markdown_);
        });
  }
  void TearDown() override {
    // The installed lambda holds this, so the old core must be back before the fixture is
    // destroyed.
    file_parser::install_format_core(saved_core_);
    SourceReadTest::TearDown();
  }
  // Converts the document and returns the path of its published text, which tests then overwrite
  // or watch for in the read hook.
  std::string prepare(const std::string& path) const {
    const cc::ConversionOutcome out = cc::convert_file(path);
    // A fatal ASSERT needs a function that returns void, so this one can just record the failure
    // and go on.
    EXPECT_TRUE(out.usable()) << path;
    return cc::entry_for(path)->text();
  }
  file_parser::FormatCore saved_core_;
  file_parser::ParseStatus status_ = file_parser::ParseStatus::COMPLETE;
  std::string markdown_ = "# Report\n\nQuarterly numbers rose.\n";
};

TEST_F(ConvertedDocumentTest, DocumentsAreServedOnlyAsTheirPublishedText) {
  const std::string pdf = put("docs/report.pdf", "%PDF-1.7 binary");
  // A read does not convert on demand. Until the document is prepared, the caller gets this
  // refusal.
  EXPECT_EQ(refusal(root_, "docs/report.pdf"), PREPARATION_REQUIRED);
  const std::string html = put("page.HTML", "<html><body>Quarterly</body></html>");
  EXPECT_EQ(refusal(root_, "page.HTML"), PREPARATION_REQUIRED);  // the extension is compared lower-cased

  prepare(pdf);
  const ordered_json page = read("docs/report.pdf", lines(3));
  EXPECT_EQ(page["path"], pdf);
  EXPECT_EQ(page["content"], "Quarterly numbers rose.\n");
  // The digest is that of the PDF bytes, even though the content comes from the converted text.
  EXPECT_EQ(page["source_sha256"], rt::digest::sha256_hex(ts::read_all(pdf)));
  EXPECT_EQ(page["content_kind"], "derived_text");
  EXPECT_EQ(page["line_space"], "derived_text");
  EXPECT_EQ(page["coverage"], "complete");
  EXPECT_EQ(page["warnings"], ordered_json::array({std::string(CONVERTED_TEXT_WARNING)}));
  // The same recipe as for plain text, with the digest of the source and the whole converted text.
  // A change in either one therefore gives a new fingerprint.
  EXPECT_EQ(page["fingerprint"],
            "sha256:" + rt::digest::sha256_hex(rt::digest::sha256_hex(ts::read_all(pdf)) + std::string(1, '\0') +
                                               markdown_));

  // Set before prepare, because the coverage is taken from the conversion and not worked out at
  // read time.
  status_ = file_parser::ParseStatus::PARTIAL;
  prepare(html);
  EXPECT_EQ(read("page.HTML")["coverage"], "partial");

  // An edited source leaves its entry stale until it is prepared again.
  put("docs/report.pdf", "%PDF-1.7 edited");
  EXPECT_EQ(refusal(root_, "docs/report.pdf"), PREPARATION_REQUIRED);
}

TEST_F(ConvertedDocumentTest, DerivedTextMustBeVouchedCurrentAndBoundToItsSource) {
  const std::string pdf = put("report.pdf", "%PDF-1.7");
  const std::string text = prepare(pdf);
  const cc::Entry entry = *cc::entry_for(pdf);
  // Kept so that the valid metadata can be written back below.
  const cc::CacheMeta vouched = *cc::read_cache_meta(pdf, &entry);

  // Metadata this machine did not write.
  cc::CacheMeta unvouched = vouched;
  // Nothing but the vouch changes, so the digests still match and the refusal can come from
  // nowhere else.
  unvouched.vouch.clear();
  write_file(entry.meta(), cc::detail::meta_payload(unvouched));
  EXPECT_EQ(refusal(root_, "report.pdf"), UNTRUSTED_PREPARATION);
  write_file(entry.meta(), cc::detail::meta_payload(vouched));
  // Writing the vouched metadata back makes the read succeed again, so the next case starts from a
  // good entry.
  EXPECT_EQ(refusal(root_, "report.pdf"), "");

  // A body that no longer hashes to the recorded digest.
  write_file(text, "# Tampered\n");
  // The metadata is still vouched here; it is the hash of the body that fails, and this has its
  // own message.
  EXPECT_EQ(refusal(root_, "report.pdf"), PREPARED_MISMATCH);

  // A source that changes while its derived text is read.
  prepare(pdf);
  detail::set_read_hook_for_testing([&](const std::string& read_path) {
    // The source changes once its derived text is being read. A check made before that moment
    // would still have seen the old bytes.
    if (read_path == text) write_file(pdf, "%PDF-1.7 changed meanwhile");
  });
  EXPECT_EQ(refusal(root_, "report.pdf"), STALE_DURING_READ);
}

TEST_F(ConvertedDocumentTest, AnOversizedDocumentIsRefusedWhateverItsDerivedText) {
  const std::string pdf = put("huge.pdf", "%PDF");
  // Converted while it is small, so a usable entry exists before the file grows.
  prepare(pdf);
  ASSERT_EQ(::truncate(pdf.c_str(), MAX_FILE_BYTES + 1), 0);
  // Growing the file also makes its entry stale, but the size limit is what gets reported, not
  // PREPARATION_REQUIRED.
  EXPECT_EQ(refusal(root_, "huge.pdf"), NOT_REGULAR);
}

}  // namespace
}  // namespace kavri::source_read
