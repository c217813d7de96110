/*
 * Tests the text format that stores image descriptions beside a document, then the files that
 * carry it. The format half serializes records, parses them back and feeds the parser damaged or
 * hand-edited text. The file half builds a temporary vault with one note, writes a sidecar through
 * the store and changes the note or the sidecar, to see when the record is fresh, can be
 * re-stamped or needs a new model run. That decision rests on the fingerprint, digest, contract,
 * format epoch and file name kept in the header, so each case must write the note before
 * describing it.
 */
#include "kavri/documents/image_augment/sidecar.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>

#include "kavri/config/settings.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/log.h"
#include "kavri/rt/re.h"
#include "test_files.h"

namespace kavri::image_augment::sidecar {
namespace {

namespace fs = std::filesystem;
namespace cc = conversion_cache;

}  // namespace

// Failures show the text form rather than raw bytes.
void PrintTo(const SidecarBlock& b, std::ostream* os) { *os << "\n" << detail::serialize_block(b, "?"); }
// These printers sit outside the unnamed namespace because GoogleTest finds them by
// argument-dependent lookup in the namespace of the type. An empty generated_at or magic is filled
// in while printing, so the text shown can contain values the record itself lacks.
void PrintTo(const VisionSidecar& s, std::ostream* os) { *os << "\n" << serialize_sidecar(s); }

namespace {

// ---- format -----------------------------------------------------------------------

SidecarBlock chart_block() {
  // The caption, display path and edit flag keep their defaults, so the expected text below also
  // shows how unset fields are written.
  SidecarBlock b;
  b.line = 12;
  b.image = "img/chart.png";
  b.image_hash = "00112233445566778899aabbccddeeff";
  b.image_bytes = 2048;
  b.context_digest = "xxh3_128:ffeeddccbbaa99887766554433221100";
  b.ocr_model = "ocr-1";
  b.vlm_model = "vlm-1";
  b.confidence_vlm = "high";
  b.confidence_ocr = 0.9;
  b.section = "# Report > ## Results";
  b.description = "A bar chart of revenue.\nQ3 is highest.";
  b.ocr_text = "Revenue 2025";
  return b;
}

// Fixes generated_at and magic, which would otherwise be filled in anew by each serialization and
// make an exact comparison impossible. The source digest is left empty, and so its header line is
// absent from the expected text.
VisionSidecar report_sidecar() {
  VisionSidecar s;
  s.md_name = "report.md";
  s.generated_at = "2026-03-01T09:30:05+00:00";
  s.source_size = 120;
  s.source_mtime_ns = 1700000000000000000;
  s.source_ctime_ns = 1700000000000000001;
  s.source_device = 2049;
  s.source_inode = 42;
  s.augmentation_contract = "0123456789ab";
  s.magic = "AbCdEfGhIj-_";
  s.blocks = {chart_block()};
  return s;
}

// The scheme, source and user_edited attributes appear although chart_block never sets them,
// because they are written even at their defaults. An empty caption leaves neither an attribute
// nor a line in the body, and the Path line falls back to the image attribute.
constexpr std::string_view REPORT_TEXT =
    "<!-- kavri-vision-sidecar version=1 md=\"report.md\"\n"
    "     generated_at=\"2026-03-01T09:30:05+00:00\"\n"
    "     sidecar_model_epoch=4\n"
    "     source_size=120\n"
    "     source_mtime_ns=1700000000000000000\n"
    "     source_ctime_ns=1700000000000000001\n"
    "     source_device=2049\n"
    "     source_inode=42\n"
    "     augmentation_contract=\"0123456789ab\"\n"
    "     magic=\"AbCdEfGhIj-_\" -->\n"
    "\n"
    "<!-- kavri:block\n"
    "     line=12\n"
    "     image=\"img/chart.png\"\n"
    "     image_hash=\"00112233445566778899aabbccddeeff\"\n"
    "     image_bytes=2048\n"
    "     context_digest=\"xxh3_128:ffeeddccbbaa99887766554433221100\"\n"
    "     context_digest_scheme=1\n"
    "     ocr_model=\"ocr-1\"\n"
    "     vlm_model=\"vlm-1\"\n"
    "     confidence_vlm=\"high\"\n"
    "     confidence_ocr=0.9\n"
    "     source=\"vlm\"\n"
    "     user_edited=false -->\n"
    "## Image @ report.md:12\n"
    "\n"
    "**Section**: `# Report > ## Results`\n"
    "**Path**: `img/chart.png`\n"
    "\n"
    "### Description (VLM)\n"
    "\n"
    "A bar chart of revenue.\n"
    "Q3 is highest.\n"
    "\n"
    "### Text (OCR)\n"
    "\n"
    "Revenue 2025\n"
    "\n"
    "<!-- /kavri:block -->\n";

TEST(SidecarFormat, WritesTheDocumentedBytes) {
  EXPECT_EQ(serialize_sidecar(report_sidecar()), REPORT_TEXT);
}

TEST(SidecarFormat, RoundTripsByteForByte) {
  VisionSidecar s = report_sidecar();
  // Sets the one optional header line that report_sidecar leaves out, so it takes part in the
  // round trip too.
  s.source_sha256 = std::string(64, 'a');
  s.md_name = "月报.md";
  SidecarBlock edited;
  edited.line = 3;
  edited.image = "https://example.com/a b.png";
  edited.image_path_display = "assets/a b.png";
  edited.caption = "Figure 1 — overview";
  edited.source = "ocr_fallback";
  edited.user_edited = true;
  edited.context_digest_scheme = 2;
  edited.confidence_ocr = 1e-05;
  // Blank lines and a heading inside the description must not be mistaken for the end of the
  // section.
  edited.description = "First paragraph.\n\n## A heading of its own\n\n- item\n- 项目";
  s.blocks.push_back(edited);
  SidecarBlock bare;
  // Negative numbers have to survive as written. The block has OCR text but no description, and
  // that combination reads back with an empty description, whereas a block with neither would come
  // back holding the placeholder text.
  bare.line = -1;
  bare.image_bytes = -5;
  bare.ocr_text = "only\nocr";
  s.blocks.push_back(bare);

  s.blocks[0].image_path_display = s.blocks[0].image;  // an empty one reads back as `image`
  const std::string text = serialize_sidecar(s);
  const VisionSidecar back = parse_sidecar(text);
  EXPECT_EQ(back, s);
  // Comparing the text again as well as the record shows that parsing kept the timestamp and the
  // magic value instead of having new ones generated.
  EXPECT_EQ(serialize_sidecar(back), text);
}

TEST(SidecarFormat, EmptyRecordAndOptionalHeaderLines) {
  VisionSidecar s;
  s.generated_at = "2026-01-02T03:04:05+00:00";
  s.magic = "AAAAAAAAAAAA";
  const std::string text = serialize_sidecar(s);
  // Unknown stat values are written as -1 and an empty contract as an empty string, while an empty
  // source digest gives no line at all. Without blocks the text ends right after the header's line
  // feed.
  EXPECT_EQ(text,
            "<!-- kavri-vision-sidecar version=1 md=\"\"\n"
            "     generated_at=\"2026-01-02T03:04:05+00:00\"\n"
            "     sidecar_model_epoch=4\n"
            "     source_size=-1\n"
            "     source_mtime_ns=-1\n"
            "     source_ctime_ns=-1\n"
            "     source_device=-1\n"
            "     source_inode=-1\n"
            "     augmentation_contract=\"\"\n"
            "     magic=\"AAAAAAAAAAAA\" -->\n");
  const VisionSidecar back = parse_sidecar(text);
  EXPECT_TRUE(back.blocks.empty());
  EXPECT_EQ(back, s);
}

TEST(SidecarFormat, VolatileFieldsAreFilledPerSerializationAndLeftOutOfTheStableView) {
  VisionSidecar s = report_sidecar();
  // Clearing both fields asks the serializer to supply them, which is the state a newly built
  // record is in.
  s.generated_at.clear();
  s.magic.clear();
  const VisionSidecar before = s;
  const std::string a = serialize_sidecar(s);
  const std::string b = serialize_sidecar(s);
  EXPECT_EQ(s, before);  // the record is not changed
  EXPECT_NE(a, b);       // a new magic each time
  // The two texts differ in magic and possibly in time, yet their stable views must match, since
  // that is what makes an otherwise unchanged record recognisable.
  EXPECT_EQ(detail::stable_sidecar_view(a), detail::stable_sidecar_view(b));

  const VisionSidecar parsed = parse_sidecar(a);
  static const rt::re::Pattern magic_form = rt::re::compile("[A-Za-z0-9_-]{12}");
  static const rt::re::Pattern time_form = rt::re::compile(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)");
  EXPECT_TRUE(magic_form.fullmatch(parsed.magic)) << parsed.magic;
  EXPECT_TRUE(time_form.fullmatch(parsed.generated_at)) << parsed.generated_at;
  EXPECT_EQ(generate_magic().size(), 12u);

  const std::string stable = detail::stable_sidecar_view(serialize_sidecar(report_sidecar()));
  EXPECT_EQ(stable.find("generated_at"), std::string::npos);
  // Magic is the last header attribute, so once it is dropped the closing marker has to follow the
  // contract directly.
  EXPECT_NE(stable.find("augmentation_contract=\"0123456789ab\" -->\n"), std::string::npos);

  // Each edit touches content that has to remain in the stable view. An edit missing from the view
  // would make a changed record look the same as the old one.
  const std::vector<std::function<void(VisionSidecar&)>> edits{
      [](VisionSidecar& v) { v.source_inode = 43; },
      [](VisionSidecar& v) { v.augmentation_contract = "ba9876543210"; },
      [](VisionSidecar& v) { v.md_name = "other.md"; },
      [](VisionSidecar& v) { v.blocks[0].description += "!"; },
      [](VisionSidecar& v) { v.blocks[0].user_edited = true; },
      [](VisionSidecar& v) { v.blocks[0].caption = "c"; },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    // Starts from a fresh record each time, so that an earlier edit cannot hide a field the view
    // fails to show.
    VisionSidecar changed = report_sidecar();
    edits[i](changed);
    EXPECT_NE(detail::stable_sidecar_view(serialize_sidecar(changed)), stable) << i;
  }
}

TEST(SidecarFormat, BlockPlaceholdersAndOmittedAttributes) {
  SidecarBlock b;
  b.line = 7;
  b.image = "x.png";
  const std::string text = detail::serialize_block(b, "");
  // An empty file name is shown as "(unknown)". Hash, size, models and confidences are left out at
  // their defaults, unlike line, image, scheme, source and user_edited.
  EXPECT_EQ(text,
            "<!-- kavri:block\n"
            "     line=7\n"
            "     image=\"x.png\"\n"
            "     context_digest_scheme=1\n"
            "     source=\"vlm\"\n"
            "     user_edited=false -->\n"
            "## Image @ (unknown):7\n"
            "\n"
            "**Path**: `x.png`\n"
            "\n"
            "### Description (VLM)\n"
            "\n"
            "(no description)\n"
            "\n"
            "<!-- /kavri:block -->");
  VisionSidecar s;
  s.blocks = {b};
  const SidecarBlock back = parse_sidecar(serialize_sidecar(s)).blocks.at(0);
  EXPECT_EQ(back.description, "(no description)");  // the placeholder is not recognised
  EXPECT_EQ(back.image_path_display, "x.png");      // the Path line showed `image`
  // Attributes that were left out read back as zero, so a stored zero and a missing value cannot
  // be told apart.
  EXPECT_EQ(back.image_bytes, 0);
  EXPECT_EQ(back.confidence_ocr, 0.0);

  // With the image cleared and OCR text present, the Path line and the whole description section
  // go, but the image attribute is still written as an empty string.
  b.image.clear();
  b.ocr_text = "words";
  const std::string ocr_only = detail::serialize_block(b, "n.md");
  EXPECT_EQ(ocr_only.find("**Path**"), std::string::npos);
  EXPECT_EQ(ocr_only.find("### Description"), std::string::npos);
  EXPECT_NE(ocr_only.find("     image=\"\"\n"), std::string::npos);
  // Nothing stands between the block heading and the OCR section here, which leaves two blank
  // lines before the OCR heading.
  EXPECT_NE(ocr_only.find("\n\n\n### Text (OCR)\n\nwords\n\n<!-- /kavri:block -->"), std::string::npos);
  s.blocks = {b};
  const SidecarBlock ocr_back = parse_sidecar(serialize_sidecar(s)).blocks.at(0);
  EXPECT_EQ(ocr_back.description, "");
  EXPECT_EQ(ocr_back.ocr_text, "words");
  EXPECT_EQ(ocr_back.image_path_display, "");
}

TEST(SidecarFormat, ConfidenceIsWrittenAsShortestRoundTrip) {
  // Whole numbers keep a ".0", very small and very large values use an exponent of at least two
  // digits, and the sum of 0.1 and 0.2 needs all 17 digits to read back as the same double.
  const std::vector<std::pair<double, std::string>> cases{
      {0.9, "0.9"},       {1.0, "1.0"},       {1e-05, "1e-05"},          {0.0001, "0.0001"},
      {1e16, "1e+16"},    {-0.5, "-0.5"},     {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& [value, written] : cases) {
    SidecarBlock b;
    b.confidence_ocr = value;
    const std::string text = detail::serialize_block(b, "a.md");
    // The line feed after the value matters: without it, "0.9" would also be found inside a longer
    // number such as 0.95.
    EXPECT_NE(text.find("\n     confidence_ocr=" + written + "\n"), std::string::npos) << written;
    VisionSidecar s;
    s.blocks = {b};
    const double back = parse_sidecar(serialize_sidecar(s)).blocks.at(0).confidence_ocr;
    // NaN is unequal to itself, so the equality check used for the other values would fail even on
    // a correct round trip.
    if (std::isnan(value)) {
      EXPECT_TRUE(std::isnan(back));
    } else {
      EXPECT_EQ(back, value) << written;
    }
  }
}

TEST(SidecarFormat, TolerantConversions) {
  // The whole trimmed text must be one integer, or the fallback is returned. The last value is one
  // above the largest 64-bit integer and yields the fallback instead of being clamped.
  const std::vector<std::pair<std::string, std::int64_t>> ints{
      {"12", 12}, {" -3 ", -3}, {"+4", 4}, {"1.5", 0}, {"abc", 0}, {"", 0}, {"-", 0}, {"1 2", 0},
      {"9223372036854775807", 9223372036854775807}, {"9223372036854775808", 0}};
  for (const auto& [text, want] : ints) EXPECT_EQ(detail::safe_int(text), want) << text;
  EXPECT_EQ(detail::safe_int("x", -1), -1);

  // Hexadecimal input is refused although the C library's strtod would accept it. An exponent that
  // is too large is not an error and gives infinity, while an exponent without digits gives the
  // fallback.
  const std::vector<std::pair<std::string, double>> floats{
      {"0.5", 0.5}, {" 2 ", 2.0}, {"-1e-3", -0.001}, {".5", 0.5}, {"5.", 5.0}, {"1E2", 100.0},
      {"abc", 0.0}, {"", 0.0},    {"0x10", 0.0},     {"1e", 0.0}, {"--1", 0.0}, {"1e999", HUGE_VAL}};
  for (const auto& [text, want] : floats) EXPECT_EQ(detail::safe_float(text), want) << text;
  EXPECT_EQ(detail::safe_float("Infinity"), HUGE_VAL);
  EXPECT_EQ(detail::safe_float("-INF"), -HUGE_VAL);
  EXPECT_TRUE(std::isnan(detail::safe_float("NaN")));
  EXPECT_EQ(detail::safe_float("junk", 7.5), 7.5);

  // Case does not matter, but the list of true words is short: "on", "y" and "2" all count as
  // false.
  for (const char* yes : {"true", "TRUE", "Yes", "1"}) EXPECT_TRUE(detail::safe_bool(yes)) << yes;
  for (const char* no : {"on", "y", "false", "", "0", "2"}) EXPECT_FALSE(detail::safe_bool(no)) << no;

  // Values may be quoted or bare, spaces around the equals sign are allowed, and a quoted value
  // may contain a line feed. The last word has no equals sign and is dropped, which leaves the
  // four keys line, image, other and bare.
  const auto attrs = detail::parse_kv_attrs(" line=\"12\" line = 13 image=\"a\nb\" other=x bare=v-1 junk");
  EXPECT_EQ(attrs.at("line"), "13");  // the later one wins
  EXPECT_EQ(attrs.at("image"), "a\nb");
  EXPECT_EQ(attrs.at("bare"), "v-1");
  EXPECT_EQ(attrs.size(), 4u);
  EXPECT_EQ(detail::parse_kv_attrs("image=\"\"").at("image"), "");
}

TEST(SidecarParse, DamagedAndHandEditedHeaders) {
  // Mixes quoted and bare values, a repeated attribute and an unknown one. The parser should take
  // the later line number, 13, and ignore the colour.
  const std::string block = "<!-- kavri:block line=\"12\" image=\"a.png\" line=13 colour=red -->\nbody\n<!-- /kavri:block -->";

  VisionSidecar old = parse_sidecar("<!-- kavri-vision-sidecar version=abc md=\"n.md\" source_size=5 -->\n\n" + block);
  // The version "abc" is not a number, so the result is 1 rather than zero or a rejected header.
  EXPECT_EQ(old.version, 1);
  EXPECT_EQ(old.sidecar_model_epoch, 1);  // written before the attribute existed
  EXPECT_EQ(old.md_name, "n.md");
  EXPECT_EQ(old.source_size, 5);
  EXPECT_EQ(old.source_inode, -1);
  ASSERT_EQ(old.blocks.size(), 1u);
  EXPECT_EQ(old.blocks[0].line, 13);
  EXPECT_EQ(old.blocks[0].image, "a.png");
  EXPECT_EQ(old.blocks[0].source, "vlm");
  EXPECT_EQ(old.blocks[0].context_digest_scheme, 1);

  const VisionSidecar headless = parse_sidecar("Some prose.\n" + block);
  // A missing header differs from a header without the epoch attribute: here the epoch is the
  // current format version, whereas the header above yields 1.
  EXPECT_EQ(headless.sidecar_model_epoch, SIDECAR_FORMAT_VERSION);
  EXPECT_EQ(headless.md_name, "");
  // With no header the stat values stay at their defaults, which equal an empty fingerprint and so
  // do not describe a real file.
  EXPECT_EQ(cc::SourceFingerprint{}, recorded_fingerprint(headless));
  EXPECT_EQ(headless.blocks.size(), 1u);

  // The header need not come first, and whitespace may follow "<!--".
  const VisionSidecar late = parse_sidecar("intro\n<!--   kavri-vision-sidecar\nmagic=m sidecar_model_epoch=9 -->");
  EXPECT_EQ(late.sidecar_model_epoch, 9);
  EXPECT_EQ(late.magic, "m");

  // Both blocks sit on one line without line feeds between them, so the fences are found by
  // position and not by line.
  const VisionSidecar flags = parse_sidecar(
      "<!-- kavri:block user_edited=Yes confidence_ocr=abc -->x<!-- /kavri:block -->"
      "<!-- kavri:block user_edited=on confidence_ocr=\"0.25\" -->y<!-- /kavri:block -->");
  ASSERT_EQ(flags.blocks.size(), 2u);
  EXPECT_TRUE(flags.blocks[0].user_edited);
  EXPECT_EQ(flags.blocks[0].confidence_ocr, 0.0);
  EXPECT_FALSE(flags.blocks[1].user_edited);
  EXPECT_EQ(flags.blocks[1].confidence_ocr, 0.25);
}

TEST(SidecarParse, FencePairing) {
  {
    rt::log::CaptureSink sink;
    // A close that starts exactly where the open ends does not pair with it; the open
    // takes the next close, so the later open is left without one. "é" makes the
    // reported offset count characters, not bytes.
    const std::string text =
        "é<!-- kavri:block line=1 --><!-- /kavri:block -->"
        "<!-- kavri:block line=2 -->b<!-- /kavri:block -->"
        "<!-- kavri:block line=3 -->c";
    // The first open starts at character 1 and is 27 long, so the close at 28 touches it and is
    // passed over. It pairs with the close at 77 instead, which swallows the second open at 49.
    // The third open at 98 has no close left. Counted in bytes, the two offsets would be 50 and
    // 99.
    const VisionSidecar s = parse_sidecar(text);
    ASSERT_EQ(s.blocks.size(), 1u);
    EXPECT_EQ(s.blocks[0].line, 1);
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "Unclosed kavri:block at offset 49");
    EXPECT_EQ(records[1].message, "Unclosed kavri:block at offset 98");
    EXPECT_EQ(records[0].level, rt::log::Level::WARNING);
  }
  {
    rt::log::CaptureSink sink;
    const VisionSidecar s = parse_sidecar(
        "<!-- /kavri:block -->"  // precedes every open: ignored
        "<!-- kavri:block line=1 -->\nfirst\n<!-- kavri:block line=2 -->\nsecond\n<!--/kavri:block-->");
    ASSERT_EQ(s.blocks.size(), 1u);
    EXPECT_EQ(s.blocks[0].line, 1);
    ASSERT_EQ(sink.records().size(), 1u);
    // The stray close takes 21 characters, the first open 27 and the text between the opens 7,
    // which puts the second open at 55. The only usable close went to the first open, even though
    // it is written without inner spaces.
    EXPECT_EQ(sink.records()[0].message, "Unclosed kavri:block at offset 55");
  }
}

TEST(SidecarParse, BodyLines) {
  // Wraps a body in a minimal block. Access through at(0) throws if the parser finds no block, so
  // a broken fence cannot pass as an empty body.
  const auto body_of = [](const std::string& body) {
    return parse_sidecar("<!-- kavri:block line=1 -->" + body + "<!-- /kavri:block -->").blocks.at(0);
  };
  // Surrounding spaces are trimmed from every part. The "Sub heading" has the same level as the
  // section headings but remains part of the description, because only the OCR heading ends it.
  SidecarBlock b = body_of(
      "\n**Section**: `# A > ## B`  \n**Caption**: A caption   \n**Path**: `p/x.png`\n\n"
      "### Description (VLM)\n\n  Para one.\n\n### Sub heading\n\nPara two.  \n\n### Text (OCR)\n\n  ocr line  \n\n");
  EXPECT_EQ(b.section, "# A > ## B");
  EXPECT_EQ(b.caption, "A caption");
  EXPECT_EQ(b.image_path_display, "p/x.png");
  EXPECT_EQ(b.description, "Para one.\n\n### Sub heading\n\nPara two.");
  EXPECT_EQ(b.ocr_text, "ocr line");

  b = body_of("\n### Description (VLM)\ntext right after\n");  // one line feed is not enough
  EXPECT_EQ(b.description, "");

  // The white space skipped after a label includes line feeds, so an empty caption takes the next
  // line that has text.
  b = body_of("\n**Caption**:\n\nnext line\n");
  EXPECT_EQ(b.caption, "next line");

  // Without an OCR heading the description runs to the end of the block.
  b = body_of("\n### Description (VLM)\n\nno ocr section\n");
  EXPECT_EQ(b.description, "no ocr section");
  EXPECT_EQ(b.ocr_text, "");
}

// ---- files ----------------------------------------------------------------------------

// The store at `root` owns everything below it. Stands in for the store probe and
// the machine registry, which decide elsewhere whether a store is available.
class OneStore : public cc::StoreResolver {
 public:
  std::string root;
  std::optional<cc::Store> owning_store(const std::string& path) override {
    // The slash added to the root keeps a sibling such as "/x/vault2" from counting as part of
    // "/x/vault". An empty root owns nothing.
    if (root.empty() || path.rfind(root + "/", 0) != 0) return std::nullopt;
    return cc::Store{root, "0123456789abcdef0123456789abcdef"};
  }
};

using test_support::read_all;
using test_support::write_file;

// Reads the name itself and not the target of a link. The check is a non-fatal one because a fatal
// GoogleTest assertion cannot be used in a function that returns a value; on failure the returned
// time is zero.
struct timespec mtime_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

// Sorted, since directory iteration has no defined order. Every name is listed, so a leftover
// temporary file would show up in the comparisons.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test its own vault with one note in it, and a user configuration directory below the
// same temporary root, so that locks and settings do not touch the real home directory.
class SidecarFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavri-sidecar-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Resolves links in the temporary path, so that the expected paths built from it are already
    // in canonical form.
    tmp_ = fs::canonical(tmpl).string();
    // The configuration directory is shared by the whole process. It is remembered here so that
    // TearDown can put it back for the tests that follow.
    saved_config_dir_ = config::Settings::USER_CONFIG_DIR();
    config::detail::set_user_config_dir_for_testing(tmp_ + "/home/.kavrirc");
    root_ = tmp_ + "/vault";
    stores_.root = root_;
    // The modes are set explicitly after creation because create_directories leaves them to the
    // umask, and both directories should be open to their owner only.
    fs::create_directories(root_ + "/.kavri/derived");
    ::chmod((root_ + "/.kavri").c_str(), 0700);
    ::chmod((root_ + "/.kavri/derived").c_str(), 0700);
    md_ = root_ + "/notes/note.md";
    write_file(md_, "# Note\n![chart](img/chart.png)\n");
  }
  void TearDown() override {
    config::detail::set_user_config_dir_for_testing(saved_config_dir_);
    std::error_code ec;
    // Uses the overload with an error code, so a failed clean-up does not throw out of TearDown.
    fs::remove_all(tmp_, ec);
  }

  // Resolved anew on each call. The note must lie under the vault root, or the dereferenced result
  // is empty.
  cc::Entry entry() { return *cc::entry_for(md_, &stores_); }

  // The sidecar the augmentation would publish for the file as it is now.
  VisionSidecar described() {
    // Takes the fingerprint at the time of the call, so a record made before the note changes is
    // stale afterwards and one made later is current. generated_at and magic stay empty, which
    // means two writes of an unchanged note differ only in those volatile fields.
    const auto fp = *cc::SourceFingerprint::capture(md_);
    VisionSidecar s;
    s.md_name = "note.md";
    s.source_size = fp.size;
    s.source_mtime_ns = fp.mtime_ns;
    s.source_ctime_ns = fp.ctime_ns;
    s.source_device = fp.device;
    s.source_inode = fp.inode;
    s.source_sha256 = rt::digest::sha256_hex(read_all(md_));
    s.augmentation_contract = "0123456789ab";
    SidecarBlock b = chart_block();
    b.line = 2;
    // An empty display path reads back as the image path. Setting it here lets a record that was
    // read be compared directly with this one.
    b.image_path_display = b.image;
    s.blocks = {b};
    return s;
  }

  // Replaces the file by a copy with the same bytes and times: a new inode and ctime.
  void copy_preserving_times() {
    // The copy starts with a new modification time, so the old one is read first and then put on
    // the copy before it replaces the note. The change time cannot be set this way, and so it
    // still moves along with the inode.
    const struct timespec times[2] = {mtime_of(md_), mtime_of(md_)};
    fs::copy_file(md_, md_ + ".copy");
    ASSERT_EQ(::utimensat(AT_FDCWD, (md_ + ".copy").c_str(), times, 0), 0);
    fs::rename(md_ + ".copy", md_);
  }

  std::string tmp_;
  std::string root_;
  std::string md_;
  fs::path saved_config_dir_;
  OneStore stores_;
};

TEST_F(SidecarFiles, WriteCreatesTheEntryAndClearsTheOrphanMark) {
  // The path is only computed at this point; the entry's directories do not exist until the write
  // below creates them.
  const std::optional<std::string> path = sidecar_path_for(md_, &stores_);
  ASSERT_EQ(path, root_ + "/.kavri/derived/notes/note.md/vision.md");
  EXPECT_EQ(sidecar_path_for(root_ + "/notes/月报.md", &stores_), root_ + "/.kavri/derived/notes/月报.md/vision.md");
  EXPECT_EQ(sidecar_path_for(tmp_ + "/elsewhere/x.md", &stores_), std::nullopt);

  ASSERT_TRUE(write_sidecar_atomic(*path, described()));
  struct stat st {};
  ASSERT_EQ(::lstat(path->c_str(), &st), 0);
  // The mask includes the special permission bits, so the check is for exactly owner read and
  // write and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // An exact listing also proves that the write left no temporary file in the entry.
  EXPECT_EQ(names_in(entry().dir()), std::vector<std::string>{"vision.md"});
  VisionSidecar back = *read_sidecar(*path);
  EXPECT_EQ(back.blocks, described().blocks);
  EXPECT_EQ(back.md_name, "note.md");

  // A later write of new content removes the mark, a dangling link included.
  fs::create_symlink(tmp_ + "/nothing", entry().orphaned());
  VisionSidecar changed = described();
  // The new text is needed for the mark to go. A write that changes only the timestamp and magic
  // is skipped and would leave the mark in place.
  changed.blocks[0].description = "A new description.";
  ASSERT_TRUE(write_sidecar_atomic(*path, changed));
  EXPECT_EQ(names_in(entry().dir()), std::vector<std::string>{"vision.md"});
  EXPECT_EQ(read_sidecar(*path)->blocks[0].description, "A new description.");
}

TEST_F(SidecarFiles, WriteThatChangesOnlyVolatileFieldsLeavesTheFile) {
  const std::string path = *sidecar_path_for(md_, &stores_);
  ASSERT_TRUE(write_sidecar_atomic(path, described()));
  // An old, fixed modification time makes a rewrite visible even when it happens within the same
  // clock tick.
  const struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  const std::string bytes = read_all(path);
  write_file(entry().orphaned(), "1700000000");

  ASSERT_TRUE(write_sidecar_atomic(path, described()));  // new generated_at and magic only
  EXPECT_EQ(read_all(path), bytes);
  EXPECT_EQ(mtime_of(path).tv_sec, 1000);
  // The mark stays because nothing was written. Clearing it belongs to an actual write, not to the
  // call as such.
  EXPECT_TRUE(fs::exists(entry().orphaned()));
}

TEST_F(SidecarFiles, WriteReplacesAnUndecodableOrLinkedFile) {
  const std::string path = *sidecar_path_for(md_, &stores_);
  // The bytes ff and fe are not valid UTF-8, so the old text cannot be compared with the new one
  // and has to be replaced.
  write_file(path, "<!-- kavri-vision-sidecar \xff\xfe -->");
  ASSERT_TRUE(write_sidecar_atomic(path, described()));
  EXPECT_EQ(read_sidecar(path)->blocks, described().blocks);

  // A link to a file with equal content is not the sidecar: it is replaced, and its
  // target is left alone.
  const std::string outside = tmp_ + "/outside.md";
  // Moving the file away and linking back to it gives a path whose content matches the record but
  // which is not a regular file.
  fs::rename(path, outside);
  fs::create_symlink(outside, path);
  ASSERT_TRUE(write_sidecar_atomic(path, described()));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_TRUE(fs::is_regular_file(outside));
}

TEST_F(SidecarFiles, WriteRefusesUnsafeDirectories) {
  const std::string notes = root_ + "/.kavri/derived/notes";
  struct Case {
    std::string name;
    std::string sidecar_path;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases{
      {"level is a link", notes + "/note.md/vision.md",
       [&] {
         // The note's directory is created behind the link on purpose. A writer that followed the
         // link would find everything it needs there, so only a check of each level can stop it.
         fs::create_directories(tmp_ + "/elsewhere/note.md");
         fs::create_directory_symlink(tmp_ + "/elsewhere", notes);
       }},
      {"level is a file", notes + "/note.md/vision.md", [&] { write_file(notes, "x"); }},
      {"not under a store", tmp_ + "/loose/note.md/vision.md", [] {}},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Clears what the previous case left at this level. A link is removed as such and its target
    // is not entered.
    fs::remove_all(notes, ec);
    c.arrange();
    rt::log::CaptureSink sink;
    EXPECT_FALSE(write_sidecar_atomic(c.sidecar_path, described())) << c.name;
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    // Compares only the start of the message, up to the line feed after the path, because the
    // reason that follows depends on the case.
    EXPECT_EQ(records[0].message.rfind("Failed to write vision sidecar: " + c.sidecar_path + "\n", 0), 0u)
        << records[0].message;
    EXPECT_FALSE(fs::exists(tmp_ + "/elsewhere/note.md/vision.md")) << c.name;
    if (fs::is_directory(tmp_ + "/elsewhere/note.md")) {
      EXPECT_TRUE(fs::is_empty(tmp_ + "/elsewhere/note.md")) << c.name;
    }
    // A refused path must not leave directories behind, so even the first missing level may not
    // have been created.
    EXPECT_FALSE(fs::exists(tmp_ + "/loose")) << c.name;
    fs::remove(notes, ec);
  }
}

TEST_F(SidecarFiles, ReadReportsWhatItCannotRead) {
  const std::string path = *sidecar_path_for(md_, &stores_);
  {
    rt::log::CaptureSink sink;
    // A missing sidecar is an ordinary state and gives an empty result without a log record. The
    // unreadable cases below give the same result, but with one record each.
    EXPECT_EQ(read_sidecar(path), std::nullopt);
    EXPECT_TRUE(sink.records().empty());
  }
  const std::vector<std::pair<std::string, std::function<void()>>> unreadable{
      {"undecodable", [&] { write_file(path, "ok \xc3\x28 bad"); }},
      {"a directory", [&] { fs::create_directories(path); }},
  };
  for (const auto& [name, arrange] : unreadable) {
    std::error_code ec;
    // Removes a file or a whole directory, whichever the previous case left, so the next
    // arrangement starts from nothing.
    fs::remove_all(path, ec);
    arrange();
    rt::log::CaptureSink sink;
    EXPECT_EQ(read_sidecar(path), std::nullopt) << name;
    ASSERT_EQ(sink.records().size(), 1u) << name;
    EXPECT_EQ(sink.records()[0].message.rfind("Cannot read vision sidecar: " + path + "\n", 0), 0u)
        << sink.records()[0].message;
  }
}

TEST_F(SidecarFiles, ConversionCacheFreshnessReadsThroughThisParser) {
  // Registered while the program started; the explicit call gives the same reader.
  const std::string path = *sidecar_path_for(md_, &stores_);
  ASSERT_TRUE(write_sidecar_atomic(path, described()));
  const cc::Entry e = entry();
  // The cache's own reader should deliver just the header part of what the full parser reads from
  // the same file.
  EXPECT_EQ(cc::read_sidecar(path), header_of(*read_sidecar(path)));
  EXPECT_TRUE(cc::has_fresh_vision_sidecar(md_, "0123456789ab", &e));
  // With no reader installed the same unchanged sidecar no longer counts as fresh, which proves
  // that the cache depends on the installed function. The earlier reader is kept because this
  // setting is shared by the process and is restored at the end.
  cc::SidecarReader previous = cc::install_sidecar_reader(nullptr);
  EXPECT_FALSE(cc::has_fresh_vision_sidecar(md_, "0123456789ab", &e));
  install_conversion_cache_reader();
  EXPECT_TRUE(cc::has_fresh_vision_sidecar(md_, "0123456789ab", &e));
  cc::install_sidecar_reader(std::move(previous));
}

// ---- re-stamping ------------------------------------------------------------------------

TEST_F(SidecarFiles, CopyWithPreservedTimesIsRestampedWithoutAModel) {
  const std::string path = *sidecar_path_for(md_, &stores_);
  ASSERT_TRUE(write_sidecar_atomic(path, described()));
  const VisionSidecar before = *read_sidecar(path);
  EXPECT_FALSE(cc::stale_vision_sidecar_needs_augmentation(md_, "0123456789ab", &stores_));  // current

  copy_preserving_times();
  const auto live = *cc::SourceFingerprint::capture(md_);
  // Makes sure the copy really changed the fingerprint. Otherwise the following checks would pass
  // on a sidecar that was still current.
  ASSERT_NE(recorded_fingerprint(before), live);
  // The sidecar is stale, yet size and recorded digest leave open that the content is the same, so
  // no model run is called for yet.
  EXPECT_FALSE(cc::stale_vision_sidecar_needs_augmentation(md_, "0123456789ab", &stores_));
  EXPECT_FALSE(cc::stale_vision_sidecar_needs_augmentation(md_, std::nullopt, &stores_));
  write_file(entry().orphaned(), "1");

  // The refresh compares the content with the recorded digest and then writes the live stat values
  // into the header.
  ASSERT_TRUE(cc::refresh_vision_sidecar_fingerprint(md_, live, nullptr, &stores_));
  const VisionSidecar after = *read_sidecar(path);
  EXPECT_EQ(recorded_fingerprint(after), live);
  // Starting from the earlier record means that the blocks, digest, contract, timestamp and magic
  // must all come through unchanged.
  VisionSidecar expected = before;  // only the five stat fields move
  expected.source_size = live.size;
  expected.source_mtime_ns = live.mtime_ns;
  expected.source_ctime_ns = live.ctime_ns;
  expected.source_device = live.device;
  expected.source_inode = live.inode;
  EXPECT_EQ(after, expected);
  EXPECT_FALSE(fs::exists(entry().orphaned()));
  const cc::Entry e = entry();
  EXPECT_TRUE(cc::has_fresh_vision_sidecar(md_, "0123456789ab", &e));
  // Nothing left to do: the pre-check declines without a write.
  EXPECT_FALSE(cc::refresh_vision_sidecar_fingerprint(md_, live, &e));
}

TEST_F(SidecarFiles, LockFailureIsLoggedAndLeavesTheSidecar) {
  const std::string path = *sidecar_path_for(md_, &stores_);
  ASSERT_TRUE(write_sidecar_atomic(path, described()));
  const std::string bytes = read_all(path);
  copy_preserving_times();
  // A plain file takes the place of the locks directory, so no lock can be created below it and
  // the refresh has to give up before writing.
  write_file(tmp_ + "/home/.kavrirc/locks", "not a directory");
  rt::log::CaptureSink sink;
  EXPECT_FALSE(cc::refresh_vision_sidecar_fingerprint(md_, *cc::SourceFingerprint::capture(md_), nullptr, &stores_));
  ASSERT_EQ(sink.records().size(), 1u);
  EXPECT_EQ(sink.records()[0].message.rfind("Failed to refresh vision sidecar fingerprint for " + md_ + "\n", 0), 0u)
      << sink.records()[0].message;
  EXPECT_EQ(read_all(path), bytes);
}

TEST_F(SidecarFiles, EditsAreNotRestamped) {
  const std::string path = *sidecar_path_for(md_, &stores_);
  ASSERT_TRUE(write_sidecar_atomic(path, described()));
  const std::string bytes = read_all(path);

  // A different size already proves an edit, so the pre-check asks for augmentation without
  // needing the digest.
  write_file(md_, "# Note\n![chart](img/chart.png)\nmore\n");  // size changed
  EXPECT_TRUE(cc::stale_vision_sidecar_needs_augmentation(md_, "0123456789ab", &stores_));
  EXPECT_FALSE(cc::refresh_vision_sidecar_fingerprint(md_, *cc::SourceFingerprint::capture(md_), nullptr, &stores_));

  write_file(md_, "# NOTE\n![chart](img/chart.png)\n");  // same size, other bytes
  // The fixed time guarantees that the fingerprint differs from the recorded one, even if both
  // writes fell within one clock tick.
  const timespec times[2] = {{2000, 0}, {2000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, md_.c_str(), times, 0), 0);
  EXPECT_FALSE(cc::stale_vision_sidecar_needs_augmentation(md_, "0123456789ab", &stores_));  // looks re-stampable
  // The pre-check goes by size and lets this edit through, but the refresh reads the bytes, finds
  // another digest and declines. A caller must therefore not treat a negative pre-check as proof
  // of unchanged content.
  EXPECT_FALSE(cc::refresh_vision_sidecar_fingerprint(md_, *cc::SourceFingerprint::capture(md_), nullptr, &stores_));
  EXPECT_EQ(read_all(path), bytes);

  // Without a recorded digest, any stat drift needs augmentation.
  write_file(md_, "# Note\n![chart](img/chart.png)\n");
  VisionSidecar no_digest = described();
  // Equal bytes cannot be shown without a digest. The copy below has the same content, yet it must
  // go to augmentation like a real edit.
  no_digest.source_sha256.clear();
  ASSERT_TRUE(write_sidecar_atomic(path, no_digest));
  copy_preserving_times();
  EXPECT_TRUE(cc::stale_vision_sidecar_needs_augmentation(md_, "0123456789ab", &stores_));
  EXPECT_FALSE(cc::refresh_vision_sidecar_fingerprint(md_, *cc::SourceFingerprint::capture(md_), nullptr, &stores_));
}

TEST_F(SidecarFiles, HeaderMismatchesNeedAugmentation) {
  const std::string path = *sidecar_path_for(md_, &stores_);
  struct Case {
    std::string name;
    std::function<void(VisionSidecar&)> edit;
    std::optional<std::string> expected;
    bool needs;
  };
  // An empty expectation accepts any recorded contract except a missing one. The fixture's epoch
  // is 4, so 3 stands for the older format.
  const std::vector<Case> cases{
      {"current, any contract", [](VisionSidecar&) {}, std::nullopt, false},
      {"current, same contract", [](VisionSidecar&) {}, "0123456789ab", false},
      {"other contract", [](VisionSidecar&) {}, "ffffffffffff", true},
      {"no contract", [](VisionSidecar& s) { s.augmentation_contract.clear(); }, std::nullopt, true},
      {"older format", [](VisionSidecar& s) { s.sidecar_model_epoch = 3; }, std::nullopt, true},
      {"renamed file", [](VisionSidecar& s) { s.md_name = "old-name.md"; }, std::nullopt, true},
  };
  for (const Case& c : cases) {
    // Describing the note anew keeps the fingerprint current, so the one edit per case is the only
    // possible cause of the result.
    VisionSidecar s = described();
    c.edit(s);
    ASSERT_TRUE(write_sidecar_atomic(path, s)) << c.name;
    EXPECT_EQ(cc::stale_vision_sidecar_needs_augmentation(md_, c.expected, &stores_), c.needs) << c.name;
  }

  // A renamed file's sidecar is never re-stamped, even at equal bytes.
  VisionSidecar renamed = described();
  renamed.md_name = "old-name.md";
  ASSERT_TRUE(write_sidecar_atomic(path, renamed));
  // Changes the stat values but not the bytes, which leaves the wrong file name as the only reason
  // to decline.
  copy_preserving_times();
  EXPECT_FALSE(cc::refresh_vision_sidecar_fingerprint(md_, *cc::SourceFingerprint::capture(md_), nullptr, &stores_));

  fs::remove(path);
  EXPECT_TRUE(cc::stale_vision_sidecar_needs_augmentation(md_, std::nullopt, &stores_));  // no sidecar
  fs::remove(md_);
  EXPECT_TRUE(cc::stale_vision_sidecar_needs_augmentation(md_, std::nullopt, &stores_));  // no source
  const std::string outside = tmp_ + "/loose/x.md";
  write_file(outside, "x");
  // A file outside the store has no sidecar path. The pre-check then reports that augmentation is
  // needed, and the refresh declines.
  EXPECT_TRUE(cc::stale_vision_sidecar_needs_augmentation(outside, std::nullopt, &stores_));
  EXPECT_FALSE(cc::refresh_vision_sidecar_fingerprint(outside, *cc::SourceFingerprint::capture(outside), nullptr,
                                                      &stores_));
}

TEST_F(SidecarFiles, SidecarsThisUserDidNotWriteAreNeverRestamped) {
  const std::string path = *sidecar_path_for(md_, &stores_);
  // Each case turns a correctly written sidecar into one that is not a private regular file,
  // through its mode in the first and a link in the second.
  const std::vector<std::pair<std::string, std::function<void()>>> foreign{
      {"readable by others", [&] { ::chmod(path.c_str(), 0644); }},
      {"a link", [&] {
         fs::rename(path, tmp_ + "/real-vision.md");
         fs::create_symlink(tmp_ + "/real-vision.md", path);
       }},
  };
  for (const auto& [name, arrange] : foreign) {
    write_file(md_, "# Note\n![chart](img/chart.png)\n");
    std::error_code ec;
    // Starts each round without a sidecar, so that the write creates a new file with owner-only
    // access instead of inheriting the mode from the round before.
    fs::remove(path, ec);
    ASSERT_TRUE(write_sidecar_atomic(path, described())) << name;
    arrange();
    copy_preserving_times();
    const auto live = *cc::SourceFingerprint::capture(md_);
    EXPECT_FALSE(cc::refresh_vision_sidecar_fingerprint(md_, live, nullptr, &stores_)) << name;
    // In the link case the path leads to the moved file, so this also shows that the target was
    // not re-stamped through the link.
    EXPECT_NE(recorded_fingerprint(parse_sidecar(read_all(path))), live) << name;
  }
}

}  // namespace
}  // namespace kavri::image_augment::sidecar
