// The gitignore matcher: patterns from the input's first lines, paths from the
// rest. Any input must be matched quickly and without fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/rt/gitignore.h"
#include "kavri/rt/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace gi = kavri::rt::gitignore;
  // Ignore files and paths are text: the matcher is given decoded UTF-8.
  const std::string text = kavri::rt::text::decode_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::size_t split = text.find('\0');
  const std::string_view patterns = std::string_view(text).substr(0, split);
  const std::string_view paths = split == std::string::npos ? std::string_view() : std::string_view(text).substr(split + 1);
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos <= patterns.size();) {
    const std::size_t nl = patterns.find('\n', pos);
    lines.emplace_back(patterns.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  const gi::PatternList list(lines);
  for (std::size_t pos = 0; pos <= paths.size();) {
    const std::size_t nl = paths.find('\n', pos);
    const std::string_view path = paths.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    (void)list.is_ignored(path, false);
    (void)list.is_ignored(path, true);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return 0;
}
