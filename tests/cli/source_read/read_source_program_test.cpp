// `kavri read-source` run as the built program in a private home: one JSON line per
// run, the page or the error document, with the exit status of the failure's kind.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "derived_store_fixture.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/documents/file_parser.h"
#include "kavri_program.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
namespace ts = kavri::test_support;
namespace cc = kavri::conversion_cache;
namespace fp = kavri::file_parser;
using nlohmann::ordered_json;
using ts::KavriRun;
using ts::write_file;

// Joins the parts without JSON escaping, so a code, message or action passed here must contain no
// quotes, backslashes or control characters. The separators and the final line break are part of
// the expected bytes, since callers compare the whole output.
std::string error_line(const std::string& code, const std::string& message, const std::string& action) {
  return R"({"error": {"code": ")" + code + R"(", "message": ")" + message + R"(", "action": ")" + action + "\"}}\n";
}

// Gives each test an empty project directory next to a private home, both under tmp_. Files placed
// directly in tmp_ are therefore outside the root the program is given.
class ReadSourceProgram : public ts::TempHomeTest {
 protected:
  ReadSourceProgram() : TempHomeTest("kavri-read-source-cli") {}
  void SetUp() override {
    TempHomeTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be asked
    // for here before tmp_ is used.
    if (HasFatalFailure()) return;
    if (!fs::exists(ts::kavri_binary())) GTEST_SKIP() << "no kavri binary at " << ts::kavri_binary();
    root_ = tmp_ + "/proj";
    fs::create_directories(root_);
  }
  // The program starts in root_, which is what makes "--root ." and relative source names mean the
  // project directory.
  KavriRun kavri(std::vector<std::string> args) const {
    args.insert(args.begin(), "read-source");
    return ts::run_kavri(args, root_, std::chrono::seconds(30), ts::private_program_env(tmp_ + "/home"));
  }
  // The one page a successful run prints.
  ordered_json page(const std::vector<std::string>& args) const {
    const KavriRun run = kavri(args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The first line break must also be the last character, which rules out a second line as well
    // as a missing line end.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "not one line: " << run.out;
    return ordered_json::parse(run.out);
  }
  std::string root_;
};

TEST_F(ReadSourceProgram, PagesATextFileWithContinuationAndRefusesAChangedOne) {
  std::string text;
  for (int i = 1; i <= 12; ++i) text += "Grüße line " + std::to_string(i) + "\n";
  write_file(root_ + "/notes.md", text);

  const KavriRun first = kavri({"notes.md", "--root", ".", "--max-bytes", "40"});
  ASSERT_EQ(first.status, 0) << first.err;
  // One line for programs: ", " and ": " separators, non-ASCII written as itself.
  EXPECT_EQ(first.out.rfind(R"({"schema_version": 1, "path": ")" + root_ + R"(/notes.md", "content": "Grüße line 1\n)", 0),
            0u)
      << first.out;
  std::string joined;
  ordered_json current = ordered_json::parse(first.out);
  // Taken once from the first page and sent with each later request, so all pages are tied to the
  // same content.
  const std::string fingerprint = current["fingerprint"];
  int pages = 1;
  for (;;) {
    // Appended before the truncated flag is looked at; otherwise the text of the last page would
    // be lost.
    joined += current["content"].get<std::string>();
    if (!current["truncated"].get<bool>()) break;
    // The root is given as an absolute path here and as "." in the first call; the fingerprint and
    // offset carry over between the two spellings.
    current = page({"notes.md", "--root", root_, "--max-bytes", "40", "--offset",
                    std::to_string(current["next_offset"].get<std::int64_t>()), "--expected-fingerprint", fingerprint});
    ++pages;
  }
  // Equality with the source shows that the pages neither overlap nor leave gaps, and that no
  // two-byte letter is damaged at a page edge.
  EXPECT_EQ(joined, text);
  // 183 bytes at no more than 40 a page need at least five pages.
  EXPECT_GT(pages, 4);

  // A selected line range pages within itself.
  const ordered_json range = page({"notes.md", "--root", ".", "--start-line", "11", "--end-line", "12"});
  EXPECT_EQ(range["content"], "Grüße line 11\nGrüße line 12\n");
  EXPECT_EQ(range["range"]["end_line"], 12);

  write_file(root_ + "/notes.md", text + "appended\n");
  // The first 40 bytes are the same as before, yet the request is refused: the fingerprint covers
  // the content as a whole, not just the part already read.
  const KavriRun stale = kavri({"notes.md", "--root", ".", "--offset", "40", "--expected-fingerprint", fingerprint});
  EXPECT_EQ(stale.status, 2);
  EXPECT_EQ(stale.out, error_line("INVALID_ARGS", "source_changed: content fingerprint differs; reopen the source", "retry"));
}

TEST_F(ReadSourceProgram, EveryRefusalIsOneErrorDocument) {
  write_file(root_ + "/a.txt", "a\n");
  // The length is explicit because the text contains zero bytes, at which a plain C string would
  // end: one byte, three letters and two zeros make 6. The literal is split so that the E is not
  // read as another hex digit of the escape.
  write_file(root_ + "/blob.bin", std::string("\x7f" "ELF\0\0", 6));
  write_file(tmp_ + "/secret.txt", "secret\n");
  // The link points to a readable file inside the root, so its refusal can only be about the link.
  fs::create_symlink(root_ + "/a.txt", root_ + "/alias.txt");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // secret.txt exists, and is named once through ".." and once by absolute path, so both refusals
  // come from its location and not from a missing file. The last two rows separate a reversed
  // range, 5 to 3, from an offset that does not fit the chosen lines.
  const std::vector<Case> cases{
      {{"alias.txt", "--root", "."}, 2,
       error_line("INVALID_ARGS", "source path contains a symbolic link", "retry")},
      {{"blob.bin", "--root", "."}, 2,
       error_line("INVALID_ARGS", "unsupported_binary: source has no readable text", "retry")},
      {{"../secret.txt", "--root", "."}, 2,
       error_line("INVALID_ARGS", "source path is outside the authorized root", "retry")},
      {{tmp_ + "/secret.txt", "--root", root_}, 2,
       error_line("INVALID_ARGS", "source path is outside the authorized root", "retry")},
      {{"a.txt", "--root", ".", "--start-line", "5", "--end-line", "3"}, 2,
       error_line("INVALID_ARGS", "invalid read range or budget", "retry")},
      {{"a.txt", "--root", ".", "--offset", "1", "--max-bytes", "4", "--start-line", "2"}, 2,
       error_line("INVALID_ARGS", "invalid read offset", "retry")},
  };
  for (const Case& c : cases) {
    const KavriRun run = kavri(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0] << "\n" << run.err;
    EXPECT_EQ(run.out, c.out) << c.args[0];
  }

  // An operating-system error is a runtime failure, also answered as a document.
  const KavriRun missing = kavri({"missing.txt", "--root", "."});
  // Status 5 sets a runtime failure apart from the status 2 of bad arguments, and the action
  // changes from retry to report with it.
  EXPECT_EQ(missing.status, 5);
  const ordered_json doc = ordered_json::parse(missing.out);
  EXPECT_EQ(doc["error"]["code"], "RUNTIME_ERROR");
  EXPECT_EQ(doc["error"]["action"], "report");
  // Only searched for, since the message may hold more than the system's own error text.
  EXPECT_NE(doc["error"]["message"].get<std::string>().find("No such file or directory"), std::string::npos)
      << missing.out;

  // The parser refuses before any handler: plain text on standard error only.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"a.txt"}, {"a.txt", "--root", ".", "--max-bytes", "3"}}) {
    // The first call lacks --root and the second asks for 3 bytes. A budget of 4 passes the parser
    // in the table above, so 3 is just under the limit.
    const KavriRun refused = kavri(args);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("usage:"), std::string::npos) << refused.err;
  }
}

TEST_F(ReadSourceProgram, ADocumentIsReadFromItsPreparedText) {
  ts::make_trusted_store(root_);
  write_file(root_ + "/report.pdf", "%PDF-1.7 quarterly");
  // Reading does not convert on demand: without prepared text the PDF is refused, and the message
  // names the command to run first.
  EXPECT_EQ(kavri({"report.pdf", "--root", "."}).out,
            error_line("INVALID_ARGS", "preparation_required: run kavri prepare on the source with --only convert",
                       "retry"));

  // Preparation publishes the derived text with this machine's vouch (the format
  // converters are not part of this build: a stand-in core gives the Markdown).
  const fp::FormatCore saved = fp::install_format_core(
      [](const std::string&, const std::string&, fp::ConversionFidelity, const std::optional<fp::ParseStaging>&) {
        return fp::ParseOutcome::make(fp::ParseStatus::PARTIAL, "# Quarterly\n\nRevenue grew 4 %.\n");
      });
  // Conversion runs in the test process, where the replaced core is installed. The program started
  // afterwards is a separate process and can only find the result in what was stored.
  const cc::ConversionOutcome converted = cc::convert_file(root_ + "/report.pdf");
  // The earlier core goes back before the assertion, so a failed conversion cannot leave the
  // replacement in place for later tests.
  fp::install_format_core(saved);
  ASSERT_TRUE(converted.usable());

  const ordered_json doc = page({"report.pdf", "--root", ".", "--start-line", "3"});
  EXPECT_EQ(doc["path"], root_ + "/report.pdf");
  EXPECT_EQ(doc["content"], "Revenue grew 4 %.\n");
  EXPECT_EQ(doc["content_kind"], "derived_text");
  EXPECT_EQ(doc["line_space"], "derived_text");
  // Follows from the PARTIAL status returned by the replaced core.
  EXPECT_EQ(doc["coverage"], "partial");
  EXPECT_EQ(doc["warnings"].size(), 1u);
}

}  // namespace
