// The lexical index's reading of a file's bytes as ripgrep sees them, over any
// content a user's tree may hold: it never fails, the text it keeps is valid
// UTF-8 whenever the bytes were transcoded, and a NUL offset points at a NUL of
// the stream the text was taken from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kavri/rt/text.h"
#include "kavri/scan/bm25_index/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace decode = kavri::bm25_index::decode;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const decode::DecodedText out = decode::decode_text(raw);
  if (out.nul_offset && *out.nul_offset < 0) std::abort();
  const bool utf16 = size >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF));
  if (out.text && utf16 && !kavri::rt::text::is_valid_utf8(*out.text)) std::abort();
  const bool utf8_mark = size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF;
  if (!utf16 && !utf8_mark && out.nul_offset && (static_cast<std::size_t>(*out.nul_offset) >= size || raw[*out.nul_offset] != '\0'))
    std::abort();
  (void)decode::walk_skips(raw.substr(0, 3), out.nul_offset);
  return 0;
}
