// The tokenize service's request side: any line gets exactly one reply (an error
// reply for anything malformed), and the reply encodes as one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kavri/text/tokenize_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ts = kavri::tokenize_server;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // A dispatcher that reads every parameter the real one reads, without models.
  const ts::Dispatch dispatch = [](const nlohmann::ordered_json& request) {
    const nlohmann::ordered_json id = ts::request_id(request);
    const nlohmann::ordered_json* op = ts::request_op(request);
    if (op && op->is_string() && *op == ts::OP_PING) return ts::ping_reply(id);
    if (!op || !op->is_string()) return ts::error_reply(id, ts::unknown_op_error(op));
    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    for (const std::string& text : ts::request_texts(request)) results.push_back(text.size());
    results.push_back(ts::request_top_k(request));
    return ts::batch_reply(id, std::move(results));
  };
  const nlohmann::ordered_json reply = ts::reply_for_line(line, dispatch);
  const std::string wire = ts::encode_message(reply);
  if (wire.empty() || wire.back() != '\n' || wire.find('\n') != wire.size() - 1) std::abort();
  return 0;
}
