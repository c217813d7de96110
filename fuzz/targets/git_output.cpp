// What git prints for the recency arm: NUL-separated tracked paths, porcelain
// status records and the NUL-framed history walk. A repository's paths are
// anybody's bytes, so any answer must be read quickly and never with a fault.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "kavri/search/local_search/recency/detail.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rd = kavri::local_search::recency::detail;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const std::set<std::string> tracked = rd::parse_nul_paths(payload);
  (void)rd::parse_status_paths(payload);
  // The walk keeps only the paths asked about: ask about what the same bytes list.
  (void)rd::parse_git_log(payload, tracked);
  return 0;
}
