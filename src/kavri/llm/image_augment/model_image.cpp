#include "kavri/llm/image_augment/model_image.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>

#include <mupdf/fitz.h>
#include <stb_image.h>

#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::image_augment::model_image {

namespace fs = std::filesystem;

namespace {

// A standard (IANA) table of the extensions whose types reach vision requests:
// every image format a document can hold, and the common others.
struct MimeEntry {
  std::string_view suffix;
  std::string_view type;
};
constexpr MimeEntry MIME_TABLE[] = {
    {".apng", "image/apng"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".gif", "image/gif"},
    {".heic", "image/heic"},
    {".heif", "image/heif"},
    {".ico", "image/vnd.microsoft.icon"},
    {".ief", "image/ief"},
    {".jpe", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".jp2", "image/jp2"},
    {".jxl", "image/jxl"},
    {".pbm", "image/x-portable-bitmap"},
    {".pgm", "image/x-portable-graymap"},
    {".png", "image/png"},
    {".pnm", "image/x-portable-anymap"},
    {".ppm", "image/x-portable-pixmap"},
    {".ras", "image/x-cmu-raster"},
    {".rgb", "image/x-rgb"},
    {".svg", "image/svg+xml"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".webp", "image/webp"},
    {".xbm", "image/x-xbitmap"},
    {".xpm", "image/x-xpixmap"},
    {".xwd", "image/x-xwindowdump"},
    {".csv", "text/csv"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".json", "application/json"},
    {".md", "text/markdown"},
    {".pdf", "application/pdf"},
    {".txt", "text/plain"},
    {".xml", "text/xml"},
    {".zip", "application/zip"},
};

// MuPDF is not made for concurrent callers without locking callbacks; SVG work is
// rare and short, so one lock serializes it.
std::mutex& mupdf_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

[[noreturn]] void raise_mupdf_error(fz_context* ctx) { throw rt::RuntimeError(fz_caught_message(ctx)); }

// One MuPDF context and the SVG document opened in it from in-memory bytes, held
// under the process-wide MuPDF lock; everything is released on every exit.
class SvgDocument {
 public:
  explicit SvgDocument(const fs::path& path) : bytes_(detail::read_svg(path)), lock_(mupdf_mutex()) {
    ctx_ = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (ctx_ == nullptr) throw rt::RuntimeError("cannot create MuPDF context");
    // Failures reach the caller as errors; MuPDF never writes to standard error.
    fz_set_error_callback(ctx_, nullptr, nullptr);
    fz_set_warning_callback(ctx_, nullptr, nullptr);
    open();
  }
  ~SvgDocument() {
    if (page_ != nullptr) fz_drop_page(ctx_, page_);
    if (doc_ != nullptr) fz_drop_document(ctx_, doc_);
    fz_drop_context(ctx_);
  }
  SvgDocument(const SvgDocument&) = delete;
  SvgDocument& operator=(const SvgDocument&) = delete;

  // The page size, checked: exactly one page with a finite, positive viewport.
  std::pair<double, double> page_size() {
    fz_context* ctx = ctx_;
    int pages = 0;
    fz_rect bounds = fz_empty_rect;
    fz_try(ctx) {
      pages = fz_count_pages(ctx, doc_);
      if (pages == 1) {
        page_ = fz_load_page(ctx, doc_, 0);
        bounds = fz_bound_page(ctx, page_);
      }
    }
    fz_catch(ctx) { raise_mupdf_error(ctx); }
    return detail::checked_svg_page_size(pages, static_cast<double>(bounds.x1) - bounds.x0,
                                         static_cast<double>(bounds.y1) - bounds.y0);
  }

  // The first page rendered at a uniform scale in RGB without alpha, as PNG.
  detail::SvgRaster render_png(double scale) {
    fz_context* ctx = ctx_;
    fz_pixmap* pixmap = nullptr;
    fz_buffer* png = nullptr;
    fz_var(pixmap);
    fz_var(png);
    detail::SvgRaster raster;
    fz_try(ctx) {
      pixmap = fz_new_pixmap_from_page(ctx, page_, fz_scale(static_cast<float>(scale), static_cast<float>(scale)),
                                       fz_device_rgb(ctx), 0);
      raster.width = fz_pixmap_width(ctx, pixmap);
      raster.height = fz_pixmap_height(ctx, pixmap);
      if (raster.width * raster.height <= MAX_RASTER_PIXELS) {
        png = fz_new_buffer_from_pixmap_as_png(ctx, pixmap, fz_default_color_params);
      }
    }
    fz_always(ctx) { fz_drop_pixmap(ctx, pixmap); }
    fz_catch(ctx) { raise_mupdf_error(ctx); }
    if (png != nullptr) {
      unsigned char* data = nullptr;
      const std::size_t size = fz_buffer_storage(ctx, png, &data);
      raster.png.assign(reinterpret_cast<const char*>(data), size);
      fz_drop_buffer(ctx, png);
    }
    return raster;
  }

 private:
  void open() {
    fz_context* ctx = ctx_;
    fz_stream* stream = nullptr;
    fz_var(stream);
    fz_try(ctx) {
      fz_register_document_handlers(ctx);
      stream = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size());
      // The type is always SVG, never taken from the file name.
      doc_ = fz_open_document_with_stream(ctx, "svg", stream);
    }
    fz_always(ctx) { fz_drop_stream(ctx, stream); }
    fz_catch(ctx) {
      // The destructor does not run for a constructor that throws.
      const std::string message = fz_caught_message(ctx);
      fz_drop_context(ctx);
      throw rt::RuntimeError(message);
    }
  }

  std::string bytes_;
  std::unique_lock<std::mutex> lock_;
  fz_context* ctx_ = nullptr;
  fz_document* doc_ = nullptr;
  fz_page* page_ = nullptr;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

namespace detail {

std::string path_suffix(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot);
}

bool is_svg_path(const fs::path& path) { return rt::text::lower(path_suffix(path)) == SVG_SUFFIX; }

std::string guess_mime_type(std::string_view suffix) {
  const std::string key = rt::text::lower(suffix);
  for (const auto& entry : MIME_TABLE) {
    if (entry.suffix == key) return std::string(entry.type);
  }
  return "";
}

std::string read_svg(const fs::path& path) {
  std::string bytes = rt::fsio::read_file_prefix(path, MAX_SVG_BYTES + 1);
  if (bytes.size() > MAX_SVG_BYTES) {
    throw rt::ValueError("SVG exceeds " + std::to_string(MAX_SVG_BYTES) + " byte limit: " + path.string());
  }
  return bytes;
}

std::pair<double, double> checked_svg_page_size(std::int64_t page_count, double width, double height) {
  if (page_count != 1) {
    throw rt::ValueError("SVG must render as exactly one page, got " + std::to_string(page_count));
  }
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) {
    throw rt::ValueError("SVG has invalid viewport: " + rt::pyfmt::float_repr(width) + "x" +
                         rt::pyfmt::float_repr(height));
  }
  return {width, height};
}

double svg_raster_scale(double width, double height) {
  return std::min({SVG_RASTER_SCALE, MAX_RASTER_SIDE / width, MAX_RASTER_SIDE / height,
                   std::sqrt(static_cast<double>(MAX_RASTER_PIXELS) / (width * height))});
}

SvgRaster rasterize_svg(const fs::path& path) {
  SvgDocument document(path);
  const auto [width, height] = document.page_size();
  const double scale = svg_raster_scale(width, height);
  // A page whose area overflows to infinity leaves no positive scale.
  if (!(scale > 0)) throw rt::ValueError("SVG cannot be rasterized at a positive scale: " + path.string());
  SvgRaster raster = document.render_png(scale);
  // Whole pixels can exceed width x scale by a row or a column: the budget is
  // checked on the pixmap as rendered.
  if (raster.width * raster.height > MAX_RASTER_PIXELS) {
    throw rt::ValueError("Rasterized SVG exceeds " + std::to_string(MAX_RASTER_PIXELS) +
                         " pixel limit: " + path.string());
  }
  return raster;
}

}  // namespace detail

std::string ModelImagePayload::data_uri() const { return "data:" + mime_type + ";base64," + rt::digest::b64encode(data); }

ModelImagePayload model_image_payload(const fs::path& image_path) {
  if (detail::is_svg_path(image_path)) return {detail::rasterize_svg(image_path).png, "image/png"};
  std::string mime = detail::guess_mime_type(detail::path_suffix(image_path));
  if (mime.empty()) mime = "image/png";
  return {rt::fsio::read_file(image_path), std::move(mime)};
}

std::pair<std::int64_t, std::int64_t> image_dimensions(const fs::path& image_path) {
  if (detail::is_svg_path(image_path)) {
    SvgDocument document(image_path);
    const auto [width, height] = document.page_size();
    return {static_cast<std::int64_t>(std::ceil(width)), static_cast<std::int64_t>(std::ceil(height))};
  }
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(image_path.c_str(), "rb"));
  if (!file) rt::raise_errno(image_path.string());
  int width = 0;
  int height = 0;
  int components = 0;
  if (stbi_info_from_file(file.get(), &width, &height, &components) == 0) {
    throw rt::OSError("cannot identify image file " + rt::pyfmt::py_repr(image_path.string()));
  }
  return {width, height};
}

}  // namespace kavri::image_augment::model_image
