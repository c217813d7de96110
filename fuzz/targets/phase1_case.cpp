// The case gates over the bytes of a replay case file, which may come from another
// machine: any input either decodes into a case that passed every gate or fails
// with the capture's own error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kavri/core/phase1_trace.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    kavri::phase1_trace::detail::check_case_bytes(bytes, "case.json.gz");
  } catch (const kavri::phase1_trace::Phase1TraceError&) {
  }
  return 0;
}
