// Image files as vision requests carry them: the MIME type and a base64 data URL.
#include <algorithm>
#include <string>

#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"

namespace kavri::openai_client {

namespace {

// The image types a vision endpoint may be sent, by lower-cased suffix.
std::string guess_image_mime(const std::filesystem::path& path) {
  std::string suffix = path.extension().string();
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  static const std::pair<std::string_view, std::string_view> table[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
      {".jpe", "image/jpeg"},  {".gif", "image/gif"},   {".webp", "image/webp"},
      {".bmp", "image/bmp"},   {".tif", "image/tiff"},  {".tiff", "image/tiff"},
      {".ico", "image/vnd.microsoft.icon"}, {".heic", "image/heic"}, {".heif", "image/heif"},
      {".avif", "image/avif"}, {".pdf", "application/pdf"}};
  for (const auto& [ext, mime] : table) {
    if (suffix == ext) return std::string(mime);
  }
  return "image/png";
}

}  // namespace

ModelImagePayload model_image_payload(const std::filesystem::path& image_path) {
  std::string suffix = image_path.extension().string();
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  // Vision endpoints take raster images only, and this build carries no SVG
  // rasterizer: refuse rather than send markup the model cannot read.
  if (suffix == ".svg") throw rt::ValueError("cannot rasterize SVG image: " + image_path.string());
  const std::string bytes = rt::fsio::read_file(image_path);
  ModelImagePayload out;
  out.mime_type = guess_image_mime(image_path);
  out.data_url = "data:" + out.mime_type + ";base64," + rt::digest::b64encode(bytes);
  return out;
}

}  // namespace kavri::openai_client
