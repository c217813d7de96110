/*
 * Checks how an image file becomes a model payload: raster files pass through byte for byte with a
 * type taken from their name, while SVG files are size-checked, rendered to PNG and scaled. The
 * tests follow that path from the source byte cap through the viewport check and the choice of
 * scale to the pixel limit on the rendered result. Both model_image_payload() and
 * image_dimensions() are run on the same bad files, because they must refuse them alike. Files
 * live in a TempTree made by each test, and the detail functions are called directly where a file
 * could not produce the case.
 */
#include "kavri/llm/image_augment/model_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "test_files.h"

namespace kavri::image_augment::model_image {
namespace {

using test_support::TempTree;

// Width, height and body are pasted in without escaping, so callers must pass text that is already
// valid XML.
std::string svg(const std::string& width, const std::string& height, const std::string& body = "") {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + width + "\" height=\"" + height + "\">" + body +
         "</svg>";
}

// The message of the ValueError `f` raises, or "" when it raises none.
template <class F>
std::string value_error(F&& f) {
  try {
    f();
  } catch (const rt::ValueError& e) {
    return e.what();
  }
  return "";
}

TEST(ModelImagePayloadTest, RasterBytesGoOutUnchangedWithTheTypeOfTheirName) {
  TempTree tree("model-image");
  // The explicit length keeps the embedded NUL, where conversion from a C string would stop. The
  // 18 bytes also take in the literal's own closing NUL.
  const std::string bytes("\x89PNG not really\0\xff", 18);
  struct Case {
    std::string name;
    std::string mime;
  };
  // The type follows the extension regardless of case and never the content. A missing or unknown
  // extension falls back to image/png.
  for (const Case& c : std::vector<Case>{{"scan.PNG", "image/png"},
                                         {"photo.jpg", "image/jpeg"},
                                         {"photo.JPEG", "image/jpeg"},
                                         {"anim.webp", "image/webp"},
                                         {"noext", "image/png"},
                                         {"notes.pdf", "application/pdf"},
                                         {"weird.xyz", "image/png"},
                                         // A name that is only a suffix is no SVG.
                                         {".svg", "image/png"}}) {
    const auto payload = model_image_payload(tree.write(c.name, bytes));
    EXPECT_EQ(payload.mime_type, c.mime) << c.name;
    EXPECT_EQ(payload.data, bytes) << c.name;
    EXPECT_EQ(payload.data_uri(), "data:" + c.mime + ";base64," + rt::digest::b64encode(bytes)) << c.name;
  }
  // Reads the file the loop already wrote, so the whole payload is compared at once.
  EXPECT_EQ(model_image_payload(tree.path("scan.PNG")), (ModelImagePayload{bytes, "image/png"}));
  EXPECT_THROW(model_image_payload(tree.path("missing.png")), rt::FileNotFoundError);
}

TEST(ModelImagePayloadTest, SvgIsRasterizedToPngAtTwiceItsSize) {
  TempTree tree("model-image");
  const std::string source = svg("100", "50", "<rect x=\"10\" y=\"10\" width=\"50\" height=\"20\" fill=\"red\"/>");
  for (const std::string name : {"drawing.SVG", "drawing.svg"}) {
    const auto payload = model_image_payload(tree.write(name, source));
    EXPECT_EQ(payload.mime_type, "image/png") << name;
    ASSERT_GT(payload.data.size(), 8u);
    // The eight-byte PNG signature contains no NUL, so comparing with a plain literal covers all
    // of it.
    EXPECT_EQ(payload.data.substr(0, 8), "\x89PNG\r\n\x1a\n") << name;
    EXPECT_EQ(payload.data_uri().rfind("data:image/png;base64,", 0), 0u);
    // The raster is a real PNG the image reader measures at the scaled size.
    const std::string png = tree.write(name + ".png", payload.data);
    EXPECT_EQ(image_dimensions(png), (std::pair<std::int64_t, std::int64_t>{200, 100})) << name;
    // The viewport itself, before any raster scale.
    EXPECT_EQ(image_dimensions(tree.path(name)), (std::pair<std::int64_t, std::int64_t>{100, 50}));
  }
  tree.write("frac.svg", svg("120.5", "80.2"));
  // Fractional sides round up: 120.5 gives 121, and 80.2 gives 81 where rounding to nearest would
  // give 80.
  EXPECT_EQ(image_dimensions(tree.path("frac.svg")), (std::pair<std::int64_t, std::int64_t>{121, 81}));
}

TEST(ModelImagePayloadTest, BadInputFailsWithItsOwnErrorAndPrintsNothing) {
  TempTree tree("model-image");
  const std::string zero = tree.write("zero.svg", svg("0", "600"));
  EXPECT_EQ(value_error([&] { image_dimensions(zero); }), "SVG has invalid viewport: 0.0x600.0");
  EXPECT_EQ(value_error([&] { model_image_payload(zero); }), "SVG has invalid viewport: 0.0x600.0");
  // The size 10x10 is valid here, so only the page count can cause the refusal.
  EXPECT_EQ(value_error([] { detail::checked_svg_page_size(0, 10, 10); }),
            "SVG must render as exactly one page, got 0");
  // NaN and infinity must be refused explicitly, since a plain "size <= 0" test is false for both.
  EXPECT_EQ(value_error([] { detail::checked_svg_page_size(1, NAN, INFINITY); }),
            "SVG has invalid viewport: nanxinf");

  // MuPDF's own refusal reaches the caller as an error, with nothing on stderr.
  const std::string broken = tree.write("broken.svg", "<svg><rect</svg");
  // The capture stays open across both calls, so output from either of them would fail the
  // comparison with the empty string.
  testing::internal::CaptureStderr();
  EXPECT_THROW(model_image_payload(broken), rt::RuntimeError);
  EXPECT_THROW(image_dimensions(broken), rt::RuntimeError);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // The .png name sends this text to the raster reader instead of the SVG path. A missing file
  // reports the same error type on both paths.
  EXPECT_THROW(image_dimensions(tree.write("text.png", "not an image")), rt::OSError);
  EXPECT_THROW(image_dimensions(tree.path("missing.svg")), rt::FileNotFoundError);
  EXPECT_THROW(image_dimensions(tree.path("missing.png")), rt::FileNotFoundError);
}

TEST(ModelImagePayloadTest, SvgSourceIsCappedBeforeMupdfSeesIt) {
  TempTree tree("model-image");
  // Valid SVG padded with a comment to exactly the cap.
  const std::string head = svg("10", "10") + "<!--";
  const std::string tail = "-->";
  // The filler is the cap minus the head and the tail, so the file lands on the limit exactly and
  // tests that the bound is inclusive.
  std::string at_cap = head + std::string(MAX_SVG_BYTES - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at_cap.size(), MAX_SVG_BYTES);
  EXPECT_EQ(image_dimensions(tree.write("cap.svg", at_cap)), (std::pair<std::int64_t, std::int64_t>{10, 10}));
  // One byte more is refused even though MuPDF could read it.
  const std::string over = tree.write("over.svg", at_cap + " ");
  const std::string message = "SVG exceeds 20971520 byte limit: " + over;
  EXPECT_EQ(value_error([&] { model_image_payload(over); }), message);
  EXPECT_EQ(value_error([&] { image_dimensions(over); }), message);
}

TEST(ModelImagePayloadTest, ScaleKeepsTheSideBoundAndThePixelBudget) {
  struct Case {
    double width, height, scale;
  };
  // The scale is the smallest of 2, the side bound and the pixel budget. For 10000x10000 the
  // budget decides: sqrt(16000000 / 100000000) = 0.4. For 300x20000 the long side decides, as
  // 0.4096 x 20000 = 8192. For 5000x3000 the area of 15 million leaves sqrt(16/15), just above 1.
  for (const Case& c : std::vector<Case>{{100, 50, 2.0},
                                         {10000, 10000, 0.4},
                                         {300, 20000, 0.4096},
                                         {5000, 3000, std::sqrt(16.0 / 15.0)},
                                         {4000, 4000, 1.0}}) {
    EXPECT_DOUBLE_EQ(detail::svg_raster_scale(c.width, c.height), c.scale) << c.width << "x" << c.height;
  }
  // An area that overflows leaves no positive scale.
  EXPECT_FALSE(detail::svg_raster_scale(1e200, 1e200) > 0);
}

TEST(ModelImagePayloadTest, PixelBudgetIsCheckedOnTheRenderedPixmap) {
  TempTree tree("model-image");
  // Exactly the budget passes.
  const auto exact = detail::rasterize_svg(tree.write("exact.svg", svg("4000", "4000")));
  EXPECT_EQ(exact.width * exact.height, MAX_RASTER_PIXELS);
  // A page whose area is within the budget renders one column of whole pixels more.
  const std::string over = tree.write("over.svg", svg("4000.3", "3999.7"));
  EXPECT_EQ(value_error([&] { model_image_payload(over); }), "Rasterized SVG exceeds 16000000 pixel limit: " + over);
}

TEST(ModelImagePayloadTest, ConcurrentCallersEachGetTheirOwnRaster) {
  TempTree tree("model-image");
  std::vector<std::string> paths;
  for (int i = 1; i <= 4; ++i) paths.push_back(tree.write(std::to_string(i) + ".svg", svg(std::to_string(i * 10), "10")));
  // Sized before any thread starts: each thread writes only its own element, and the vector never
  // reallocates under them.
  std::vector<std::int64_t> widths(paths.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The index is captured by value because the loop changes it while threads run. Everything
    // else is shared by reference and outlives the joins below.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) widths[i] = detail::rasterize_svg(paths[i]).width;
    });
  }
  for (auto& t : threads) t.join();
  // Page widths of 10 to 40 at scale 2. A raster mixed up between callers would show as a wrong or
  // repeated width.
  EXPECT_EQ(widths, (std::vector<std::int64_t>{20, 40, 60, 80}));
}

}  // namespace
}  // namespace kavri::image_augment::model_image
