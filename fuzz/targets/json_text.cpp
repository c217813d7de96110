// The JSON reader over arbitrary text: a document either loads or raises the
// reader's own error, and what loads writes back out and loads again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kavri/rt/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace jt = kavri::rt::json_text;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::ordered_json value;
  try {
    value = jt::loads(text);
  } catch (const jt::JSONDecodeError&) {
    return 0;
  } catch (const kavri::rt::ValueError&) {
    return 0;  // nested too deeply
  }
  // NaN never equals itself; the round trip is checked on its text instead.
  const std::string once = jt::dumps_compact(value);
  const std::string twice = jt::dumps_compact(jt::loads(once));
  if (once != twice) std::abort();
  return 0;
}
