// The parsers of piped standard input over arbitrary text: format detection and
// every --stdin-format word. The first byte picks the explicit format; the rest
// is the piped text. A parse may refuse the text (StructuredStdinError), never
// crash, and every result keeps its own invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kavri/search/stdin_records/stdin_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sr = kavri::stdin_records;
  if (size == 0) return 0;
  const std::string_view format = sr::STDIN_FORMATS[data[0] % std::size(sr::STDIN_FORMATS)];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  for (const std::string_view word : {format, std::string_view("auto")}) {
    try {
      const sr::StdinParseResult result = sr::parse_stdin_records(text, word);
      if (static_cast<std::size_t>(result.detection.records) != result.records.size()) std::abort();
      if (result.records.empty() != (result.detection.format == "text")) std::abort();
      for (const sr::StdinRecord& record : result.records) (void)sr::record_text(record);
    } catch (const sr::StructuredStdinError&) {
      if (word == "auto" || word == "text") std::abort();  // auto falls back, text never parses
    }
  }
  return 0;
}
