// Model answers and file texts read by the planner's channels and the file
// description channel: the translation envelope, the skill-capability list, the
// chain-of-thought keywords, and a source file's self-description. Any input must
// be read quickly, answering or refusing with the parsers' own ValueError, never
// with a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"
#include "kavri/search/local_search/file_desc/self_description.h"
#include "kavri/text/query_channels/query_channels.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace qc = kavri::query_channels::detail;
  namespace fd = kavri::local_search::file_desc;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A model's answer arrives inside a JSON reply, so it is always UTF-8.
  const std::string answer = kavri::rt::text::decode_utf8(text);
  (void)qc::parse_translation_output(answer);
  try {
    (void)qc::parse_skill_capabilities(answer);
  } catch (const kavri::rt::ValueError&) {
  }
  (void)qc::parse_cot_keywords(answer);
  // A file's text is whatever the file holds: the first line names the file, the
  // rest is its bytes as read.
  const std::size_t nl = text.find('\n');
  const std::string_view path = text.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  (void)fd::describe_source_file(path, body);
  (void)fd::eligibility_reason(path, fd::DEFAULT_DESCRIPTION_FAMILIES());
  return 0;
}
