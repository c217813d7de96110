/*
 * Turns the bytes of a streamed chat reply into the single JSON body that a plain reply would have
 * had. ByteLineSplitter cuts incoming chunks into whole lines, decode_stream_line makes text of
 * each, and is_done_line tells the reader when to stop. chat_stream_payload then folds the
 * collected lines into one message, or throws if the stream reported an error or had no
 * finish_reason. The splitter keeps an unfinished line between calls, so chunks must be fed in
 * order and finish() called last.
 */
#include <utility>

#include "kavri/llm/openai_client/module_log.h"
#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/rt/http.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"

namespace kavri::openai_client {

using nlohmann::ordered_json;

const rt::log::Logger& logger() {
  // Allocated once and never freed, so logging still works while static objects are being
  // destroyed at exit.
  static const auto* log = new rt::log::Logger(rt::log::get_logger("kavri.openai_client"));
  return *log;
}

namespace {

// Python truthiness of a JSON value.
bool truthy(const ordered_json& v) {
  // Zero, "" and empty containers are false, but the text "0" is true.
  switch (v.type()) {
    case ordered_json::value_t::null: return false;
    case ordered_json::value_t::boolean: return v.get<bool>();
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_float: return v.get<double>() != 0.0;
    case ordered_json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case ordered_json::value_t::array:
    case ordered_json::value_t::object: return !v.empty();
    default: return true;
  }
}

// The code of an error event as Python's str() shows it: a text unchanged, a
// number in decimal, None when there is none.
std::string error_code_text(const ordered_json& error) {
  if (!error.is_object()) return "None";
  auto it = error.find("code");
  if (it == error.end() || it->is_null()) return "None";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  // Numbers come out in decimal, so 429 gives "429"; an array or object comes out as its JSON
  // text.
  return rt::json_text::dumps_default(*it);
}

// A static object, so that chat_stream_payload can bind a reference to it when a choice has no
// delta.
const ordered_json& empty_object() {
  static const ordered_json empty = ordered_json::object();
  return empty;
}

}  // namespace

namespace detail {

// Spaces around the marker do not matter: "data:[DONE]" and "data: [DONE] " both match. A line
// shorter than the prefix is simply no match.
bool is_done_line(std::string_view line) {
  if (line.substr(0, 5) != "data:") return false;
  return rt::text::strip(line.substr(5)) == "[DONE]";
}

// Pieces are joined in order of arrival: deltas "Hel" and "lo" followed by finish_reason "stop"
// give one message with content "Hello". For id, usage and finish_reason the last usable value
// wins.
ordered_json chat_stream_payload(const std::vector<std::string>& lines) {
  std::optional<std::string> response_id;
  std::optional<ordered_json> usage;
  std::optional<std::string> finish_reason;
  std::vector<std::string> content_pieces;
  std::vector<std::string> reasoning_pieces;

  for (const std::string& line : lines) {
    // Blank lines, comments and other event fields carry no chunk.
    if (line.compare(0, 5, "data:") != 0) continue;
    const std::string payload = rt::text::strip(std::string_view(line).substr(5));
    if (payload == "[DONE]") break;
    const ordered_json chunk = rt::json_text::loads(payload);
    if (!chunk.is_object()) continue;
    // An "error" that is null or empty does not count as a failure.
    if (auto error = chunk.find("error"); error != chunk.end() && truthy(*error)) {
      throw ChatStreamError("chat stream error event (code=" + error_code_text(*error) + ")");
    }
    if (auto id = chunk.find("id"); id != chunk.end() && id->is_string()) response_id = id->get<std::string>();
    // Read before the choices are looked at, because a chunk may carry usage with an empty choices
    // list. A null usage does not erase an earlier one.
    if (auto u = chunk.find("usage"); u != chunk.end() && u->is_object()) usage = *u;
    auto choices = chunk.find("choices");
    if (choices == chunk.end() || !truthy(*choices)) continue;
    if (!choices->is_array()) throw rt::TypeError(fmt::format("chunk choices is not a list: {}", kind_name(*choices)));
    // The index of a choice is not consulted; the text of all choices goes into the same message.
    for (const auto& choice : *choices) {
      if (!choice.is_object()) throw rt::TypeError(fmt::format("choice is not a JSON object: {}", kind_name(choice)));
      auto delta_it = choice.find("delta");
      const ordered_json& delta = delta_it == choice.end() || !truthy(*delta_it) ? empty_object() : *delta_it;
      if (!delta.is_object()) throw rt::TypeError(fmt::format("delta is not a JSON object: {}", kind_name(delta)));
      auto content = delta.find("content");
      if (content != delta.end()) {
        auto text = chat_message_content_text(&*content);
        if (text && !text->empty()) content_pieces.push_back(std::move(*text));
      }
      if (auto r = delta.find("reasoning_content"); r != delta.end() && r->is_string()) {
        reasoning_pieces.push_back(r->get<std::string>());
      }
      // A null finish_reason, as in chunks before the last, is passed over.
      if (auto f = choice.find("finish_reason"); f != choice.end() && f->is_string()) {
        finish_reason = f->get<std::string>();
      }
    }
  }
  // Text already received does not help here: without a finish_reason the answer may be cut off,
  // so none of it is returned.
  if (!finish_reason) throw ChatStreamError("chat stream closed before a finish_reason");

  ordered_json message = ordered_json::object();
  message["role"] = "assistant";
  // Content is "" when no text came, while reasoning_content is left out unless at least one piece
  // arrived.
  message["content"] = rt::text::join("", content_pieces);
  if (!reasoning_pieces.empty()) message["reasoning_content"] = rt::text::join("", reasoning_pieces);
  ordered_json choice = ordered_json::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = *finish_reason;
  ordered_json body = ordered_json::object();
  body["id"] = response_id ? ordered_json(*response_id) : ordered_json();
  body["choices"] = ordered_json::array({std::move(choice)});
  body["usage"] = usage ? std::move(*usage) : ordered_json();
  return body;
}

// A line of exactly max_line_ bytes still passes, its newline included in the count.
void ByteLineSplitter::check(std::size_t line_bytes) const {
  if (line_bytes <= max_line_) return;
  throw rt::http::ResponseTooLarge(fmt::format("a line of the reply from {} exceeded {} bytes", where_, max_line_),
                                   max_line_);
}

// Returns the lines completed by this chunk, newline included, and keeps the rest. Feeding
// "ab\ncd" returns "ab\n"; feeding "e\n" next returns "cde\n".
std::vector<std::string> ByteLineSplitter::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < chunk.size()) {
    const auto nl = chunk.find('\n', start);
    if (nl == std::string_view::npos) {
      // Checked before appending, so the kept part cannot grow beyond the limit while a newline
      // fails to come.
      check(partial_.size() + (chunk.size() - start));
      partial_.append(chunk.substr(start));
      break;
    }
    check(partial_.size() + (nl + 1 - start));
    partial_.append(chunk.substr(start, nl + 1 - start));
    lines.push_back(std::move(partial_));
    // A moved-from string has an unspecified value, so it is cleared before the next line is built
    // in it.
    partial_.clear();
    start = nl + 1;
  }
  return lines;
}

// Hands over the last line when it had no newline; a second call returns nothing.
std::optional<std::string> ByteLineSplitter::finish() {
  if (partial_.empty()) return std::nullopt;
  std::string rest = std::move(partial_);
  partial_.clear();
  return rest;
}

// Decodes only whole lines, so a UTF-8 character split between two chunks is complete again by
// now. "data: x\r\n" becomes "data: x".
std::string decode_stream_line(std::string_view bytes) {
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
  return rt::text::decode_utf8(bytes);
}

}  // namespace detail

}  // namespace kavri::openai_client
