// What a caller hands the source map: a paging cursor, a node id, and the text of a
// file whose headings and symbols become sections. A cursor is either read back as
// an offset inside the page or refused with an error; sections always lie inside the
// lines they came from. Never a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"
#include "kavri/search/source_map/builder.h"
#include "kavri/search/source_map/nodes.h"
#include "kavri/search/source_map/sections.h"
#include "kavri/search/source_map/source_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sm = kavri::source_map;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string fingerprint(64, 'a');
  try {
    const std::int64_t offset = sm::detail::read_cursor(text, fingerprint, 100);
    if (offset < 0 || offset >= 100) __builtin_trap();
  } catch (const kavri::rt::Error&) {
  }
  const std::int64_t offset = static_cast<std::int64_t>(size % 100);
  if (sm::detail::read_cursor(sm::detail::make_cursor(offset, fingerprint), fingerprint, 100) != offset)
    __builtin_trap();
  // Arguments and file text reach the map decoded, as the command line and
  // read_head_lines hand them on.
  const std::string decoded = kavri::rt::text::decode_utf8(text);
  (void)sm::detail::path_from_node_id(decoded);
  const std::vector<std::string> lines = sm::split_navigation_lines(decoded);
  const std::vector<std::string> tokens{"a", "main"};
  for (const auto& sections : {sm::extract_markdown_sections(lines, tokens),
                               sm::extract_code_sections(lines, ".py", tokens),
                               sm::extract_code_sections(lines, ".go", tokens)}) {
    for (const sm::Section& s : sections)
      if (s.start_line < 1 || s.end_line < s.start_line || s.end_line > static_cast<std::int64_t>(lines.size()))
        __builtin_trap();
    (void)sm::summarize_file(sections);
  }
  return 0;
}
