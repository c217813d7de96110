#include "kavri/rt/text.h"
#include "kavri/search/source_map/source_map.h"

namespace kavri::source_map {

std::vector<std::string> split_navigation_lines(std::string_view text, bool keep_ends) {
  // Python's str.splitlines breaks at exactly these boundaries.
  return rt::text::splitlines(text, keep_ends);
}

}  // namespace kavri::source_map
