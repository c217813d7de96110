/*
 * Checks hashing, encoding, random tokens and gzip against fixed vectors, the xxhash library's own
 * calls, and round trips. Hash results come as raw values or as hex text, and the streaming
 * hashers must agree with the one-shot functions however the input is cut. The decoders are
 * strict: malformed base64 or gzip raises ValueError instead of giving partial output. The gzip
 * tests also pin exact output bytes and the limit on decompressed size.
 */
#include "kavri/rt/digest.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <set>
#include <string>

#include "kavri/rt/errors.h"

namespace d = kavri::rt::digest;
using kavri::rt::ValueError;

namespace {

// Turns hex pairs into bytes, so "1f8b" gives 0x1f and 0x8b. It is meant for well-formed literals:
// an odd last digit is dropped silently.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Returns the values 0 to 255 in order, repeat times, so the length is 256 * repeat. The NUL and
// high-bit bytes expose code that stops at a terminator or sign-extends a char.
std::string all_bytes(size_t repeat) {
  std::string s;
  for (size_t r = 0; r < repeat; ++r)
    for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
  return s;
}

}  // namespace

TEST(DigestXxhash, KnownVectors) {
  EXPECT_EQ(d::xxh64_hex(""), "ef46db3751d8e999");
  EXPECT_EQ(d::xxh3_64_hex(""), "2d06800538d394c2");
  EXPECT_EQ(d::xxh3_128_hex(""), "99aa06d3014798d86001c324468d497f");
  EXPECT_EQ(d::xxh64_hex("abc"), "44bc2cf5ad770999");
  // The seed changes the value; the call without one gave another hash for the same text.
  EXPECT_EQ(d::xxh64_hex("abc", 1), "bea9ca8199328908");
  EXPECT_EQ(d::xxh3_64_hex("abc"), "78af5f94892f3950");
  EXPECT_EQ(d::xxh3_128_hex("abc"), "06b05ab6733a618578af5f94892f3950");
  // Zero padding: a small value still prints 16 digits.
  EXPECT_EQ(d::to_hex(uint64_t{0xab}), "00000000000000ab");
  // The high half is printed first, each half padded to 16 digits.
  EXPECT_EQ(d::to_hex(d::XXH128{1, 2}), "00000000000000010000000000000002");
}

TEST(DigestXxhash, DispatchAgreesWithPlainCallsAcrossLengths) {
  // The dispatching forms pick a SIMD kernel by input size and CPU; each size
  // class (short, mid, long, several stripes) must give the plain call's value.
  const std::string data = all_bytes(20);
  // The lengths sit on both sides of size thresholds such as 16/17, 128/129 and 240/241. The
  // largest, 5120, is exactly the 20 * 256 bytes of data.
  for (size_t len : {0, 1, 3, 4, 8, 9, 16, 17, 128, 129, 240, 241, 1000, 4096, 5120}) {
    const std::string_view s(data.data(), len);
    EXPECT_EQ(d::xxh3_64(s), XXH3_64bits(s.data(), s.size())) << len;
    const XXH128_hash_t h = XXH3_128bits(s.data(), s.size());
    // The fields are filled high half first, so swapped halves would show up here.
    EXPECT_EQ(d::xxh3_128(s), (d::XXH128{h.high64, h.low64})) << len;
    EXPECT_EQ(d::xxh64(s, 7), XXH64(s.data(), s.size(), 7)) << len;
  }
}

TEST(DigestXxhash, StreamingEqualsOneShot) {
  const std::string data = all_bytes(9);
  d::Xxh64Hasher h64(5);
  d::Xxh3_64Hasher h3;
  d::Xxh3_128Hasher h128;
  d::Sha256Hasher sha;
  // Uneven pieces that straddle the internal block sizes.
  for (size_t pos = 0, step = 1; pos < data.size(); pos += step, step = step * 3 + 1) {
    const auto piece = std::string_view(data).substr(pos, step);
    h64.update(piece);
    h3.update(piece);
    h128.update(piece);
    sha.update(piece);
  }
  EXPECT_EQ(h64.digest(), d::xxh64(data, 5));
  EXPECT_EQ(h3.hexdigest(), d::xxh3_64_hex(data));
  EXPECT_EQ(h128.hexdigest(), d::xxh3_128_hex(data));
  EXPECT_EQ(sha.hexdigest(), d::sha256_hex(data));

  // Reading the digest leaves the hasher open for more input.
  sha.update("x");
  EXPECT_EQ(sha.digest(), d::sha256(data + "x"));

  // A moved-to hasher carries on where the source stopped.
  d::Xxh3_64Hasher moved(std::move(h3));
  moved.update("tail");
  // The expected value covers the earlier data plus the tail, so a move that reset the state would
  // fail.
  EXPECT_EQ(moved.digest(), d::xxh3_64(data + "tail"));
}

TEST(DigestCrypto, Sha256AndHmacVectors) {
  EXPECT_EQ(d::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(d::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The plain form returns 32 raw bytes; the hex form is the same digest at twice the length.
  EXPECT_EQ(d::sha256("abc").size(), 32u);
  EXPECT_EQ(d::hex_encode(d::sha256("abc")), d::sha256_hex("abc"));

  EXPECT_EQ(d::hmac_sha256_hex("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // A key longer than the block size is hashed first.
  EXPECT_EQ(d::hmac_sha256_hex(std::string(100, 'k'), "data"),
            "09380ee4b802da2363bc96e8e0d133ba275458ea8ddbc564f986fc12b31f8cb1");
  // RFC 4231-style empty key and message (hmac.new(b'', b'', 'sha256')).
  EXPECT_EQ(d::hmac_sha256_hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(d::hmac_sha256("key", "x").size(), 32u);
}

// The digest size is an input to BLAKE2b, not a cut of a longer digest: for "abc" the 8-byte
// result starts with d8bb and the 16-byte one with cf4a. That is why the table needs a separate
// vector per size.
TEST(DigestCrypto, Blake2bMatchesHashlibForEachDigestSize) {
  const std::string big = all_bytes(5);  // 1280 bytes: exactly ten blocks
  struct Case {
    size_t size;
    std::string_view data;
    const char* hex;
  };
  const Case cases[] = {
      {1, "", "2e"},
      {1, "abc", "6b"},
      {8, "", "e4a6a0577479b2b4"},
      {8, "abc", "d8bb14d833d59559"},
      {8, big, "19970c06661db846"},
      {16, "", "cae66941d9efbd404e4d88758ea67670"},
      {16, "abc", "cf4ab791c62b8d2b2109c90275287816"},
      {16, big, "825c7cfa8fc12c18f57b6046a548db9f"},
      {20, "abc", "384264f676f39536840523f284921cdc68b6846b"},
      {32, "", "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
      {32, "abc", "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
      {32, big, "82628cbfc9689e234b0923a531f4578fe2e7138a03e2f81ed6cde97517336650"},
      {64, "",
       "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce"},
      {64, "abc",
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
      {64, big,
       "a86b784c748f990b998e6d30d71e20cc95228d2b08dd85e29f63e4de8d8839bdf935f4291537af5014fe44c0b578a073e4c9217c7b05542d0c450784c30bac8a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d::blake2b_hex(c.data, c.size), c.hex) << c.size << " bytes of " << c.data.size();
    EXPECT_EQ(d::blake2b(c.data, c.size).size(), c.size);
  }
  // Around the 128-byte block boundary, where the final-block handling differs.
  EXPECT_EQ(d::blake2b_hex(std::string(127, 'x'), 32), "32afe327aece2cc8275e868be2ea929410f47bcfbac87d8197d92c972a290d3d");
  EXPECT_EQ(d::blake2b_hex(std::string(128, 'x'), 32), "164ffb7089bae6f5a62fb0795e751dc9e88eac92e1a5b2fafe93a25abf2d9c3b");
  EXPECT_EQ(d::blake2b_hex(std::string(129, 'x'), 32), "03b0758fa71d249c846c2304a2b9996e6ae66ffa7e5528f9e612e089a360fc8d");
  // Leaving the size out means the full 64 bytes.
  EXPECT_EQ(d::blake2b_hex("abc"), d::blake2b_hex("abc", 64));

  // Valid sizes run from 1 to 64, so these two calls sit just outside either end.
  EXPECT_THROW(d::blake2b("abc", 0), ValueError);
  EXPECT_THROW(d::blake2b("abc", 65), ValueError);
}

TEST(DigestCrypto, EqualCt) {
  EXPECT_TRUE(d::equal_ct("", ""));
  // The explicit length keeps the NUL inside the string. A comparison that stopped at the NUL
  // would call "a\0b" and "a\0c" equal, which the next check rules out.
  EXPECT_TRUE(d::equal_ct(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(d::equal_ct(std::string("a\0b", 3), std::string("a\0c", 3)));
  EXPECT_FALSE(d::equal_ct("abc", "abcd"));
  EXPECT_FALSE(d::equal_ct("", "a"));
}

TEST(DigestEncoding, HexAndBase64Encode) {
  // The length argument is needed because the first byte is zero; without it the string would be
  // empty.
  EXPECT_EQ(d::hex_encode(std::string("\x00\x0f\xff\xa5", 4)), "000fffa5");
  EXPECT_EQ(d::hex_encode(""), "");

  struct Case {
    std::string_view raw;
    const char* std_form;
    const char* url_form;
  };
  // The last two rows reach the characters in which the alphabets differ. Bytes fb ff fe split
  // into the six-bit values 62, 63, 63, 62, which are +//+ in the standard form and -__- in the
  // URL form.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
      {"\xfb\xff", "+/8=", "-_8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d::b64encode(c.raw), c.std_form);
    EXPECT_EQ(d::urlsafe_b64encode(c.raw), c.url_form);
    EXPECT_EQ(d::b64decode(c.std_form), c.raw);
    EXPECT_EQ(d::urlsafe_b64decode(c.url_form), c.raw);
  }
  const std::string all = all_bytes(3);
  EXPECT_EQ(d::b64decode(d::b64encode(all)), all);
  EXPECT_EQ(d::urlsafe_b64decode(d::urlsafe_b64encode(all)), all);
}

// The standard decoder wants complete groups of four, padding at the very end only, its own
// alphabet and no white space. Two padded texts joined together are refused as well, since the
// first padding is then in the middle.
TEST(DigestEncoding, Base64DecodeIsStrict) {
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "Zm9v\n", " Zm9v", "Zm9v YmFy", "Zm=v", "=Zm9",
                          "Zg==Zg==", "-__-", "Zm9v!", "Z", "Zm9vY"}) {
    EXPECT_THROW(d::b64decode(bad), ValueError) << '"' << bad << '"';
  }
  // Trailing bits that do not fit a byte are ignored, as the common decoders do.
  EXPECT_EQ(d::b64decode("QR=="), "A");
}

TEST(DigestEncoding, UrlsafeDecodeAcceptsMissingPadding) {
  EXPECT_EQ(d::urlsafe_b64decode("Zg"), "f");
  EXPECT_EQ(d::urlsafe_b64decode("Zm8"), "fo");
  EXPECT_EQ(d::urlsafe_b64decode("-_8"), "\xfb\xff");
  // Padding may be left out completely but not in part, so "Zg" is accepted and "Zg=" is not. A
  // single leftover character, as in "Z" or "Zm9vY", carries six bits and cannot make a byte.
  for (const char* bad : {"Z", "Zm9vY", "Zg=", "Zg===", "+//+", "Zm=v", "Zm9v\n", "Zg==Zg"}) {
    EXPECT_THROW(d::urlsafe_b64decode(bad), ValueError) << '"' << bad << '"';
  }
}

TEST(DigestRandom, TokensHaveTheExpectedShapeAndDiffer) {
  EXPECT_EQ(d::random_bytes(0), "");
  EXPECT_EQ(d::random_bytes(1000).size(), 1000u);

  const std::string t = d::token_urlsafe(32);
  // 256 bits at six per character need 42.7 characters, rounded up to 43. In the same way 16
  // bytes, or 128 bits, need 22.
  EXPECT_EQ(t.size(), 43u);  // 32 bytes without padding
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(d::urlsafe_b64decode(t).size(), 32u);
  EXPECT_EQ(d::token_urlsafe(16).size(), 22u);

  const std::string h = d::token_hex(16);
  EXPECT_EQ(h.size(), 32u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);

  std::set<std::string> seen;
  // With 128 random bits per token a repeat among 50 is practically impossible, so a smaller set
  // means the generator repeats itself.
  for (int i = 0; i < 50; ++i) seen.insert(d::token_hex(16));
  EXPECT_EQ(seen.size(), 50u);
}

TEST(DigestGzip, CompressMatchesPythonBytes) {
  // gzip.GzipFile(mode='wb', compresslevel=L, mtime=0) output, byte for byte.
  EXPECT_EQ(d::hex_encode(d::gzip_compress("hello")), "1f8b08000000000002ffcb48cdc9c9070086a6103605000000");
  EXPECT_EQ(d::hex_encode(d::gzip_compress("")), "1f8b08000000000002ff03000000000000000000");
  // The level shows in the ninth header byte: 02 for the default call, 04 for level 1, 00 for
  // level 6. For this short text the rest of the output is the same.
  EXPECT_EQ(d::hex_encode(d::gzip_compress("hello", 1)), "1f8b08000000000004ffcb48cdc9c9070086a6103605000000");
  EXPECT_EQ(d::hex_encode(d::gzip_compress("hello", 6)), "1f8b08000000000000ffcb48cdc9c9070086a6103605000000");

  // A body long enough to exercise matches and Huffman tables.
  const std::string big = all_bytes(40);
  const std::string z9 = d::gzip_compress(big);
  // Size and hash pin the deflate stream itself. A zlib that chooses other matches fails here even
  // if its output decompresses correctly, so check that first when only these values change.
  EXPECT_EQ(z9.size(), 384u);
  EXPECT_EQ(d::sha256_hex(z9), "807ea299152c749d5f2c4b8f59c514a1bbc075c40dc374fabed8e56d6ee958f0");
  const std::string z1 = d::gzip_compress(big, 1);
  EXPECT_EQ(z1.size(), 405u);
  EXPECT_EQ(d::sha256_hex(z1), "d240ee6cfe7bffa6d5ff83f24343e6a20e03d336806bd70afc491ae2e164932d");

  // Levels run from -1 to 9; 10 and -2 are the nearest values outside.
  EXPECT_THROW(d::gzip_compress("x", 10), ValueError);
  EXPECT_THROW(d::gzip_compress("x", -2), ValueError);
}

TEST(DigestGzip, NonDeterministicStampsTheTime) {
  const std::string z = d::gzip_compress("hello", 9, false);
  uint32_t mtime = 0;
  // Bytes 4 to 7 of a gzip header hold the time, lowest byte first. Going through unsigned char
  // keeps a byte of 0x80 or more from being sign-extended into the higher ones.
  for (int i = 0; i < 4; ++i) mtime |= uint32_t{static_cast<unsigned char>(z[4 + i])} << (8 * i);
  EXPECT_NEAR(static_cast<double>(mtime), static_cast<double>(std::time(nullptr)), 60.0);
  EXPECT_EQ(d::gzip_decompress(z), "hello");
}

TEST(DigestGzip, RoundTripAndMembers) {
  const std::string big = all_bytes(400) + std::string(300000, 'a');  // several output chunks
  for (int level : {-1, 0, 1, 9}) EXPECT_EQ(d::gzip_decompress(d::gzip_compress(big, level)), big) << level;
  // No input at all decodes to nothing instead of raising, and so does a member with an empty
  // body.
  EXPECT_EQ(d::gzip_decompress(""), "");
  EXPECT_EQ(d::gzip_decompress(d::gzip_compress("")), "");

  // Concatenated members decode as one stream; zero padding after a member is skipped.
  const std::string two = d::gzip_compress("foo") + d::gzip_compress("bar") + std::string(5, '\0');
  EXPECT_EQ(d::gzip_decompress(two), "foobar");

  // A member with a file name in its header (gzip tools write one).
  // gzip.GzipFile(filename='a.txt', mtime=0) of b"hi".
  EXPECT_EQ(d::gzip_decompress(unhex("1f8b08080000000002ff612e74787400cbc80400ac2a93d802000000")), "hi");
}

TEST(DigestGzip, CorruptInputRaisesValueError) {
  const std::string good = d::gzip_compress("hello world, hello world");
  std::string bad_crc = good;
  // The trailer is eight bytes: the CRC first, then the length, four bytes each. Size minus 8 is
  // therefore the first CRC byte, and the last byte belongs to the length.
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::string bad_len = good;
  bad_len[bad_len.size() - 1] ^= 1;
  std::string bad_body = good;
  // The plain header takes ten bytes, so index 10 is the first deflate byte. Its low three bits,
  // 111, mean final block with type 3, which deflate does not define.
  bad_body[10] = '\x07';  // reserved block type
  std::string bad_method = good;
  // Index 2 names the compression method; gzip uses 8 for deflate, so 7 is unknown.
  bad_method[2] = 7;
  const std::string cases[] = {
      "not gzip at all",
      std::string(1, '\x1f'),
      good.substr(0, good.size() - 1),  // truncated trailer
      good.substr(0, 12),               // truncated body
      good.substr(0, 5),                // truncated header
      bad_crc,
      bad_len,
      bad_body,
      bad_method,
      good + "garbage",
      std::string(4, '\0') + good,  // padding only counts after a member
  };
  for (const auto& c : cases) EXPECT_THROW(d::gzip_decompress(c), ValueError) << d::hex_encode(c);
}

TEST(DigestGzip, SizeCapStopsDecompressionBombs) {
  const std::string bomb = d::gzip_compress(std::string(10 << 20, '\0'));
  EXPECT_LT(bomb.size(), 20000u);
  // The cap is 1 MiB against 10 MiB of output. Going over it raises an error and does not return a
  // shortened result.
  EXPECT_THROW(d::gzip_decompress(bomb, 1 << 20), ValueError);
  EXPECT_EQ(d::gzip_decompress(bomb, 10 << 20).size(), size_t{10} << 20);  // exactly at the cap
  EXPECT_THROW(d::gzip_decompress(bomb, (10 << 20) - 1), ValueError);
  // The cap covers all members together.
  const std::string two = d::gzip_compress("12345") + d::gzip_compress("67890");
  // Neither member passes 9 bytes alone, but 5 + 5 does, so the count must not restart at a member
  // boundary.
  EXPECT_THROW(d::gzip_decompress(two, 9), ValueError);
  EXPECT_EQ(d::gzip_decompress(two, 10), "1234567890");
}
