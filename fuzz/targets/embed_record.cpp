// The query-embedding record reader over bytes another process left in a cache
// slot: any record either reads as a miss, fails with the reader's own error, or
// decodes into a key and a vector that pack back into the same bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kavri/rt/errors.h"
#include "kavri/store/embed_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ec = kavri::embed_cache::detail;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto record = ec::unpack_record(bytes);
    if (!record) return 0;
    for (const double v : record->second) {
      // A NaN may come back with other payload bits; every other value is exact.
      if (std::isnan(v)) return 0;
    }
    if (ec::pack_record(record->first, record->second) != bytes) std::abort();
  } catch (const kavri::rt::ValueError&) {
  }
  return 0;
}
