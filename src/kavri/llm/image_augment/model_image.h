// Model image payloads: every image sent to a vision or OCR model, and every image
// whose size is measured, passes through here.
//
// model_image_payload turns an image file into the bytes and MIME type a request
// carries (its data_uri goes out as the URL of an image content part).
// Raster files keep their bytes as read and take their type from the file name.
// SVG files (the suffix ".svg" in any case) are always rasterized to PNG, at a
// fixed scale within a pixel budget, because vision backends differ in their SVG
// support: one deterministic rasterization boundary for every OCR and description
// request. SVG source is parsed from a bounded in-memory copy, and the raster is
// bounded too. image_dimensions gives an image's intrinsic size: the stored pixel
// size of a raster file, the viewport of an SVG in page units.
//
// Callers: the vision OCR call of the model clients and the image describer build
// payloads; the image size classification of document conversion and the gate of
// Markdown image references measure images. MuPDF (SVG) and stb_image (raster
// sizes) are touched only by the calls that need them; MuPDF use is serialized
// process-wide, each call on a context of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace kavri::image_augment::model_image {

inline constexpr std::string_view SVG_SUFFIX = ".svg";
// Device pixels per SVG page unit, when the budgets allow it.
inline constexpr double SVG_RASTER_SCALE = 2.0;
inline constexpr std::uint64_t MAX_SVG_BYTES = 20971520;  // 20 MiB
inline constexpr std::int64_t MAX_RASTER_PIXELS = 16000000;
// The side bound used when the scale is chosen.
inline constexpr double MAX_RASTER_SIDE = 8192;

// The image bytes to send and their MIME type; an immutable value.
struct ModelImagePayload {
  std::string data;
  std::string mime_type;

  // "data:<mime_type>;base64,<standard Base64 of data, padded, no line breaks>".
  std::string data_uri() const;

  bool operator==(const ModelImagePayload&) const = default;
};

// An SVG file becomes a PNG ("image/png"); any other file is read whole, unchanged,
// with the MIME type its extension names ("image/png" when the table knows none).
// File errors propagate as OSError; the SVG limits are ValueError; a file MuPDF
// cannot read as SVG is RuntimeError with MuPDF's message.
ModelImagePayload model_image_payload(const std::filesystem::path& image_path);

// (width, height): an SVG's viewport rounded up to whole page units; a raster
// file's stored pixel size (no orientation correction). Failures as above; a
// raster file the image reader does not recognize is OSError.
std::pair<std::int64_t, std::int64_t> image_dimensions(const std::filesystem::path& image_path);

namespace detail {
// The suffix of the path's last component, from its last dot ("" for a name whose
// only dot is its first character, or that ends in a dot).
std::string path_suffix(const std::filesystem::path& path);
bool is_svg_path(const std::filesystem::path& path);
// The MIME type of a file extension (with its dot, any case), or "" when unknown.
std::string guess_mime_type(std::string_view suffix);
// At most MAX_SVG_BYTES of the file; ValueError when it holds more.
std::string read_svg(const std::filesystem::path& path);
// The page size of a rendered SVG: ValueError unless it is exactly one page with a
// finite, positive viewport.
std::pair<double, double> checked_svg_page_size(std::int64_t page_count, double width, double height);
// The raster scale of a page: the preferred scale, bounded by the side bound and
// by the pixel budget.
double svg_raster_scale(double width, double height);
// The rasterization of one SVG file: PNG bytes and the pixmap's size.
struct SvgRaster {
  std::string png;
  std::int64_t width = 0;
  std::int64_t height = 0;
};
SvgRaster rasterize_svg(const std::filesystem::path& path);
}  // namespace detail

}  // namespace kavri::image_augment::model_image
