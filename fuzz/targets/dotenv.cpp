// The .env reader over arbitrary text, with and without expansion.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kavri/rt/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace de = kavri::rt::dotenv;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)de::parse(text);
  de::ParseOptions options;
  options.expand = true;
  // A fixed lookup: the fuzzer must not depend on the process environment.
  options.lookup = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return std::string("/home/fuzz");
    return std::nullopt;
  };
  (void)de::parse(text, options);
  return 0;
}
