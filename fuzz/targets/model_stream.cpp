// The readers of a streamed model reply over arbitrary bytes: the body cut into
// lines as it arrives in pieces (also under a line limit), the chat-completions fold of those lines, and the
// Responses event parser. Failures the readers report are outcomes; anything else
// escaping, a crash or a hang is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/llm/responses_adapter.h"
#include "kavri/rt/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace oc = kavri::openai_client::detail;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  // The first byte chooses the piece size, so split lines and split CR LF pairs
  // are reached.
  const std::size_t piece = size > 0 ? static_cast<std::size_t>(data[0] % 7) + 1 : 1;
  oc::ByteLineSplitter splitter;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    for (const auto& raw : splitter.feed(body.substr(at, piece))) lines.push_back(oc::decode_stream_line(raw));
  }
  if (auto rest = splitter.finish()) lines.push_back(oc::decode_stream_line(*rest));

  // The same cut under a line limit the second byte chooses: every line it hands
  // on keeps the limit, and a longer one is refused with the reader's error.
  const std::size_t max_line = size > 1 ? static_cast<std::size_t>(data[1] % 64) + 1 : 1;
  oc::ByteLineSplitter bounded(max_line, "fuzz");
  try {
    for (std::size_t at = 0; at < body.size(); at += piece) {
      for (const auto& raw : bounded.feed(body.substr(at, piece))) {
        if (raw.size() > max_line) __builtin_trap();
      }
    }
    if (auto rest = bounded.finish(); rest && rest->size() > max_line) __builtin_trap();
  } catch (const kavri::rt::Error&) {
  }

  try {
    (void)oc::chat_stream_payload(lines);
  } catch (const kavri::rt::Error&) {
  }
  kavri::responses_adapter::ResponsesStreamParser parser;
  try {
    for (const auto& line : lines) (void)parser.feed_line(line);
    (void)parser.finalize();
  } catch (const kavri::rt::Error&) {
  }
  return 0;
}
