// The regular-expression translator: a Python pattern either compiles or raises
// re::error, and a compiled one runs over a short subject without fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace re = kavri::rt::re;
  if (size == 0) return 0;
  const auto flags = static_cast<re::Flags>(data[0] & 0x1f);
  const std::string text =
      kavri::rt::text::decode_utf8(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  // The pattern up to the first NUL, a subject of at most 64 bytes after it.
  const std::size_t split = text.find('\0');
  const std::string pattern = text.substr(0, split);
  std::string subject = split == std::string::npos ? std::string("abc xyz 123") : text.substr(split + 1, 64);
  subject = kavri::rt::text::decode_utf8(subject);  // a cut may split a character
  try {
    const re::Pattern compiled = re::compile(pattern, flags);
    (void)compiled.search(subject);
  } catch (const re::error&) {
  }
  return 0;
}
