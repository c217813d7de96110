// The text-line universe: LF-only line cuts, mark-decided decoding, and line numbers
// that agree with what real ripgrep prints for the same file.
#include "kavri/scan/text_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/rt/process.h"
#include "kavri/rt/text.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using kavri::test_support::write_file;
using kavri::text_lines::bom_encoding;
using kavri::text_lines::decode_source_text;
using kavri::text_lines::read_source_lines;
using kavri::text_lines::split_lf_lines;
using Lines = std::vector<std::string>;

// The UTF-8 bytes of U+FFFD, which replaces undecodable input, and of U+FEFF, the byte order mark.
const std::string FFFD = "\xEF\xBF\xBD";
const std::string FEFF = "\xEF\xBB\xBF";

// UTF-16 of ASCII text in the given byte order, mark first.
std::string utf16(std::string_view ascii, bool big_endian) {
  std::string out = big_endian ? std::string("\xFE\xFF") : std::string("\xFF\xFE");
  for (char c : ascii) {
    // The high byte of an ASCII character is zero and goes first in big-endian order: "A" becomes
    // 00 41, or 41 00 in little-endian order.
    if (big_endian) out.push_back('\0');
    out.push_back(c);
    if (!big_endian) out.push_back('\0');
  }
  return out;
}

// Takes code points, so unlike utf16() it can also encode text outside ASCII.
std::string utf32(std::u32string_view text, bool big_endian) {
  // The explicit length of 4 is required because the marks contain zero bytes, at which a plain C
  // string would end.
  std::string out = big_endian ? std::string("\x00\x00\xFE\xFF", 4) : std::string("\xFF\xFE\x00\x00", 4);
  for (char32_t c : text) {
    for (int k = 0; k < 4; ++k) {
      // Picks the byte for position k: big-endian shifts by 24, 16, 8, 0 and little-endian by 0,
      // 8, 16, 24. U+1F600 becomes 00 01 F6 00 or 00 F6 01 00.
      const int shift = big_endian ? 24 - 8 * k : 8 * k;
      out.push_back(static_cast<char>((c >> shift) & 0xFF));
    }
  }
  return out;
}

TEST(SplitLfLines, CutsAtLfAloneAndDropsOneCrBeforeIt) {
  struct Case {
    std::string text;
    Lines lines;
  };
  // LF ends a line and does not separate two, so "a\n" is one line and "a\n\n" is two. One CR goes
  // with the LF, which turns "a\r\r\n" into "a\r". A CR without an LF, and the Unicode and control
  // separators, stay inside the line. Literals are split before "b", "d" and "e" because a hex
  // escape would take those letters as further digits.
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\nb\r", {"a", "b\r"}},
      {"a\r\r\n", {"a\r"}},
      {"a\rb", {"a\rb"}},
      {"a\xE2\x80\xA8" "b", {"a\xE2\x80\xA8" "b"}},     // U+2028
      {"a\xC2\x85" "b", {"a\xC2\x85" "b"}},             // U+0085
      {"a\vb\fc\x1c" "d\x1e" "e", {"a\vb\fc\x1c" "d\x1e" "e"}},
      {"\r\n\r\n", {"", ""}},
      {std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}},
  };
  for (const auto& c : cases) {
    // The failure message is decoded first, since some inputs contain bytes that do not print as
    // text.
    EXPECT_EQ(split_lf_lines(c.text), c.lines) << kavri::rt::text::decode_utf8(c.text);
  }
}

TEST(BomEncoding, FourByteMarksWinOverTheTwoByteMarksTheyBeginWith) {
  struct Case {
    std::string data;
    std::optional<std::string_view> codec;
  };
  // FF FE 00 00 also begins with the UTF-16 mark FF FE, so the four-byte test has to run first.
  // With another third byte, as in FF FE 41 00, it is UTF-16. An incomplete mark such as EF BB
  // gives none.
  const std::vector<Case> cases = {
      {std::string("\xFF\xFE\x00\x00" "A\0\0\0", 8), "utf-32"},
      {std::string("\x00\x00\xFE\xFF", 4), "utf-32"},
      {std::string("\xFF\xFE\x41\x00", 4), "utf-16"},
      {"\xFE\xFF", "utf-16"},
      {"\xEF\xBB\xBF", "utf-8-sig"},
      {"\xEF\xBB", std::nullopt},
      {"", std::nullopt},
      {"\xFE", std::nullopt},
      {"abc", std::nullopt},
  };
  // Prints the length instead of the data, which is mostly unprintable.
  for (const auto& c : cases) EXPECT_EQ(bom_encoding(c.data), c.codec) << c.data.size();
}

TEST(DecodeSourceText, MarkDecidesThenUtf8StrictThenLossy) {
  struct Case {
    std::string name;
    std::string data;
    std::string text;
  };
  // The surrogate pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. When the marked
  // codec fails, the whole input is decoded again as UTF-8, mark included: FF and FE each become
  // U+FFFD, and a valid UTF-8 mark stays in the text. The value 0x110000 is one above the largest
  // code point, so it fails as UTF-32.
  const std::vector<Case> cases = {
      {"utf-8 mark removed", FEFF + "abc", "abc"},
      {"utf-16 le", utf16("hi\nyo", false), "hi\nyo"},
      {"utf-16 be", utf16("hi\nyo", true), "hi\nyo"},
      {"utf-16 surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      {"utf-32 le", utf32(U"a\u00e9\U0001F600", false), "a\xC3\xA9\xF0\x9F\x98\x80"},
      {"utf-32 be", utf32(U"ok", true), "ok"},
      {"no mark, utf-8", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"invalid byte", "\xE9", FFFD},
      {"utf-8 mark then invalid keeps the mark", FEFF + "\xFF", "\xEF\xBB\xBF" + FFFD},
      // A failed declared codec falls back to UTF-8: strict, then lossy.
      {"utf-16 of odd length", std::string("\xFF\xFE" "A\0B", 5), FFFD + FFFD + std::string("A\0B", 3)},
      {"utf-16 lone low surrogate", std::string("\xFF\xFE\x00\xDC", 4), FFFD + FFFD + std::string(1, '\0') + FFFD},
      {"utf-32 above U+10FFFF", std::string("\x00\x00\xFE\xFF\x00\x11\x00\x00", 8),
       std::string("\x00\x00", 2) + FFFD + FFFD + std::string("\x00\x11\x00\x00", 4)},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_source_text(c.data), c.text) << c.name;
}

// Gives each test a fresh directory for files with exact bytes, removed again afterwards.
class TextLinesFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/kavri-text-lines-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  // Takes a view with its own length, so content with zero bytes, such as UTF-16, is written in
  // full.
  std::string file(const std::string& name, std::string_view bytes) const {
    const std::string path = dir_ + "/" + name;
    write_file(path, bytes);
    return path;
  }

  std::string dir_;
};

// Separates an empty file, which gives an empty list, from a path that cannot be read as lines,
// which gives no value.
TEST_F(TextLinesFiles, UnreadableOrTooLargeFilesGiveNone) {
  // Ten bytes, so limits of 10 and 9 test both sides of the size check.
  const std::string ten = file("ten.txt", "0123\n5678\n");
  EXPECT_EQ(read_source_lines(ten, 10), (Lines{"0123", "5678"}));  // exactly max_bytes is read
  EXPECT_EQ(read_source_lines(ten, 9), std::nullopt);
  EXPECT_EQ(read_source_lines(ten), (Lines{"0123", "5678"}));
  EXPECT_EQ(read_source_lines(file("empty.txt", "")), Lines{});
  EXPECT_EQ(read_source_lines(dir_ + "/missing.txt"), std::nullopt);
  EXPECT_EQ(read_source_lines(dir_), std::nullopt);

  // A symbolic link is followed, also for the size test.
  fs::create_symlink(ten, dir_ + "/link.txt");
  EXPECT_EQ(read_source_lines(dir_ + "/link.txt", 9), std::nullopt);
  // A link's own size is the length of its target path, 36 bytes here. If that size were compared,
  // a limit of 10 would refuse the file.
  EXPECT_EQ(read_source_lines(dir_ + "/link.txt", 10), (Lines{"0123", "5678"}));

  // A FIFO holds no source lines and must not hang the reader.
  const std::string fifo = dir_ + "/fifo";
  // Nothing ever opens the other end, so an ordinary blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_source_lines(fifo), std::nullopt);

  // Root can read a file whatever its mode, so the check would fail when the tests run as root.
  if (::geteuid() != 0) {
    const std::string secret = file("secret.txt", "x\n");
    ::chmod(secret.c_str(), 0);
    EXPECT_EQ(read_source_lines(secret), std::nullopt);
  }
}

// Reads the same files with and without the strict flag, the third argument. Strict mode gives no
// value where the normal mode would put in U+FFFD.
TEST_F(TextLinesFiles, StrictModeRefusesReplacedBytesAndFailedMarks) {
  const std::string latin1 = file("latin1.txt", "caf\xE9\n");
  EXPECT_EQ(read_source_lines(latin1), (Lines{"caf" + FFFD}));
  EXPECT_EQ(read_source_lines(latin1, std::nullopt, true), std::nullopt);

  // Strict mode accepts a marked file that decodes cleanly. Lines are cut after decoding, so the
  // CR is found although it takes two bytes on disk.
  const std::string wide = file("wide.txt", utf16("one\r\ntwo\n", false));
  EXPECT_EQ(read_source_lines(wide), (Lines{"one", "two"}));
  EXPECT_EQ(read_source_lines(wide, std::nullopt, true), (Lines{"one", "two"}));

  // Three bytes follow the mark, which is not a whole number of UTF-16 units. Strict mode stops
  // there, while the normal mode falls back to lossy UTF-8.
  const std::string odd = file("odd.txt", std::string("\xFF\xFE" "A\0B", 5));
  EXPECT_EQ(read_source_lines(odd, std::nullopt, true), std::nullopt);
  EXPECT_EQ(read_source_lines(odd), (Lines{FFFD + FFFD + std::string("A\0B", 3)}));

  const std::string sig = file("sig.txt", FEFF + "x\ny");
  EXPECT_EQ(read_source_lines(sig, std::nullopt, true), (Lines{"x", "y"}));
}

// For every file, the numbers of the lines holding MARK are the numbers ripgrep
// prints, and each such line is the text ripgrep shows less a CR before the LF.
TEST_F(TextLinesFiles, LineNumbersAgreeWithRipgrep) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"crlf.txt", "one\r\nMARK two\r\nthree\r\nMARK four\r\n"},
      {"lone_cr.txt", "a\rb\rMARK c\nd\rMARK e\r\nf"},
      {"no_final_lf.txt", "x\ny\nMARK z"},
      {"separators.txt", "p\xE2\x80\xA8q\nr\xC2\x85s\vt\fu\x1c\x1d\x1e\nMARK after separators\n"},
      {"bom.txt", FEFF + "MARK first\nsecond\nMARK third\n"},
      {"utf16le.txt", utf16("head\r\nMARK one\r\n\r\nMARK two", false)},
      {"utf16be.txt", utf16("MARK a\nb\nMARK c\n", true)},
      {"invalid.txt", "ok\n\xFF\xFE broken MARK\nfine\ncaf\xE9 MARK\n"},
      {"blank_lines.txt", "\n\n\nMARK\n\n\nMARK\n"},
  };
  for (const auto& c : cases) {
    const std::string path = file(c.name, c.bytes);
    kavri::rt::process::SpawnOptions spawn;
    // The options keep the output parseable: no user configuration, no color codes before the
    // number, and no heading. With a single file ripgrep prints no file name, so each line begins
    // with its number.
    spawn.argv = {"rg", "--no-config", "--line-number", "--no-heading", "--color", "never", "-e", "MARK", path};
    const auto result = kavri::rt::process::run(spawn);
    // ripgrep exits with 1 when nothing matches, so 0 also proves that the file has at least one
    // marked line.
    ASSERT_EQ(result.exit_code, 0) << c.name << ": " << result.stderr_data;

    std::vector<std::size_t> rg_numbers;
    for (const std::string& out : split_lf_lines(result.stdout_data)) {
      // The number is the text before the first colon: "2:MARK two" gives 2.
      rg_numbers.push_back(std::stoul(out.substr(0, out.find(':'))));
    }
    const auto lines = read_source_lines(path);
    ASSERT_TRUE(lines) << c.name;
    std::vector<std::size_t> ours;
    for (std::size_t i = 0; i < lines->size(); ++i) {
      if ((*lines)[i].find("MARK") != std::string::npos) ours.push_back(i + 1);
    }
    EXPECT_EQ(ours, rg_numbers) << c.name;
    // The last line is exempt because it may end without an LF, and then its CR is content.
    // Comparing addresses picks it by position, even if another line has equal text.
    for (const auto& line : *lines) EXPECT_FALSE(line.ends_with('\r') && &line != &lines->back()) << c.name;
  }
}

// The local readers and the context store's disk reconstruction number the lines of
// one file alike; only the context lines keep the CR before each LF.
TEST_F(TextLinesFiles, ContextLinesFromDiskKeepTheirCrWithTheSameNumbers) {
  // Combines a mark, CRLF ends, a lone CR, an empty line, U+2028 and a last line without an LF.
  // That makes five lines.
  const std::string path = file("crlf_ctx.txt", FEFF + "one\r\ntwo\rstill two\r\n\r\nfour\xE2\x80\xA8more\r\nfive");
  const auto lines = read_source_lines(path);
  ASSERT_TRUE(lines);
  ASSERT_EQ(*lines, (Lines{"one", "two\rstill two", "", "four\xE2\x80\xA8more", "five"}));

  kavri::fast_search::LineTable table{{3, "anchor"}};
  kavri::fast_search::detail::read_disk_context(path, table, 10, 0, nullptr);
  ASSERT_EQ(table.size(), lines->size());
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const auto number = static_cast<std::int64_t>(i + 1);
    if (number == 3) continue;  // the anchor's own text is the caller's
    const bool last = i + 1 == lines->size();
    EXPECT_EQ(table.at(number), (*lines)[i] + (last ? "" : "\r")) << number;
  }
}

}  // namespace
