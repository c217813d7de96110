// Decoding as ripgrep's --encoding auto reads a file: marks, NUL offsets counted
// in the UTF-8 stream ripgrep searches, and the bounded NUL scan of real files.
#include "kavri/scan/bm25_index/decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavri/rt/errors.h"
#include "test_files.h"

namespace kavri::bm25_index::decode {
namespace {

using namespace std::string_literals;
const std::string FFFD = "\xEF\xBF\xBD";
const std::string BOM8 = "\xEF\xBB\xBF";

// `text` (ASCII and \0 only) as UTF-16 little-endian units behind an FF FE mark.
std::string utf16le(const std::string& text) {
  std::string out = "\xFF\xFE"s;
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(DecodeText, MarksNulsAndIllFormedBytes) {
  struct Case {
    std::string name;
    std::string raw;
    DecodedText want;
  };
  const std::vector<Case> cases = {
      {"empty", "", {"", std::nullopt}},
      {"plain", "alpha\nbeta", {"alpha\nbeta", std::nullopt}},
      {"nul at 0", "\0abc"s, {std::nullopt, 0}},
      {"nul at 65535", std::string(65535, 'a') + "\0b"s, {std::nullopt, 65535}},
      {"nul at 65536", std::string(65536, 'a') + "\0b"s, {std::string(65536, 'a'), 65536}},
      {"utf-8 mark then nul at 10", BOM8 + "abcdefg\0zz"s, {"abcdefg", 10}},
      {"utf-16 le with nul", "\xFF\xFE\x41\x00\x00\x00\x42\x00"s, {"A", 4}},
      {"utf-16 nul right after the mark", "\xFF\xFE\x00\x00"s, {"", 3}},
      {"utf-16 ascii has no nul", utf16le("plain words"), {"plain words", std::nullopt}},
      {"utf-16 be", "\xFE\xFF\x00\x41\x00\x42"s, {"AB", std::nullopt}},
      {"utf-16 odd length", utf16le("AB") + "\x43"s, {"AB" + FFFD, std::nullopt}},
      {"utf-16 lone low surrogate", "\xFF\xFE\x00\xDC\x41\x00"s, {FFFD + "A", std::nullopt}},
      {"utf-16 pair", "\xFF\xFE\x3D\xD8\x00\xDE"s, {"\xF0\x9F\x98\x80", std::nullopt}},
      {"lone continuation byte", "ab\x80" "cd\xC3\xA9"s, {"ab" + FFFD + "cd\xC3\xA9", std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_text(c.raw), c.want) << c.name;
}

TEST(DecodeText, WalkSkipsOnlyAnEarlyNulWithoutAnyMark) {
  EXPECT_TRUE(walk_skips("abc", 0));
  EXPECT_TRUE(walk_skips("abc", 65535));
  EXPECT_FALSE(walk_skips("abc", 65536));
  EXPECT_FALSE(walk_skips("abc", std::nullopt));
  for (const std::string& head : {"\xFF\xFE"s, "\xFE\xFF"s, BOM8}) EXPECT_FALSE(walk_skips(head, 5));
  // A head shorter than a mark compares only what is there.
  EXPECT_TRUE(walk_skips("\xEF", 0));
  EXPECT_TRUE(walk_skips("", 0));
}

class FirstNulOffset : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& bytes) { return tree_.write(name, bytes); }
  test_support::TempTree tree_{"kavri-decode"};
};

TEST_F(FirstNulOffset, AgreesWithDecodeTextAcrossChunks) {
  const std::vector<std::string> contents = {
      "",
      "no nul here",
      "\xFF\xFE\x41\x00\x00\x00\x42\x00"s,
      std::string(NUL_SCAN_CHUNK + 7, 'x') + "\0tail"s,
      // U+0000 beyond the first chunk of a UTF-16 file, behind non-ASCII text whose
      // UTF-8 form is longer than its UTF-16 form.
      [] {
        std::string s = "\xFF\xFE"s;
        for (std::size_t i = 0; i < NUL_SCAN_CHUNK / 2 + 100; ++i) s += "\xE9\x00"s;
        return s + "\x00\x00\x41\x00"s;
      }(),
      // A surrogate pair split at the chunk boundary, then U+0000.
      [] {
        std::string s = "\xFF\xFE"s + std::string(NUL_SCAN_CHUNK - 4, 'a');
        return s + "\x3D\xD8\x00\xDE\x00\x00"s;
      }(),
  };
  int n = 0;
  for (const std::string& bytes : contents) {
    const std::string path = file("f" + std::to_string(n++), bytes);
    const NulScan scan = first_nul_offset(path);
    EXPECT_EQ(scan.head, bytes.substr(0, 3)) << path;
    EXPECT_EQ(scan.nul_offset, decode_text(bytes).nul_offset) << path;
  }
  EXPECT_EQ(first_nul_offset(file("le", "\xFF\xFE\x41\x00\x00\x00\x42\x00"s)), (NulScan{"\xFF\xFE\x41"s, 4}));
}

TEST_F(FirstNulOffset, RaisesTheFileSystemError) {
  EXPECT_THROW(first_nul_offset(tree_.path("missing")), rt::FileNotFoundError);
  EXPECT_THROW(first_nul_offset(tree_.root()), rt::OSError);  // reading a directory fails
}

}  // namespace
}  // namespace kavri::bm25_index::decode
