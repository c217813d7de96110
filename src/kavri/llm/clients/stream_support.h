// What the streamed-turn routes of the asynchronous bundle share: delivering
// events to the caller's sink, the early close it may ask for, and the failures a
// route's error handling must let through.
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "kavri/llm/clients/clients.h"
#include "kavri/llm/responses_adapter.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/http.h"
#include "kavri/rt/interrupt.h"
#include "kavri/rt/log.h"

namespace kavri::clients::detail {

// Thrown when the sink closes the stream; unwinds the route (releasing its
// response and permit) to the route's entry, which returns quietly. Not an
// error: it derives from nothing a handler catches.
struct StreamClosed {};

inline void deliver(const ChatStreamSink& sink, const chat_stream_events::ChatStreamEvent& event) {
  if (!sink(event)) throw StreamClosed{};
}

// Cancellation, interrupts, exits and the early close pass every route's error
// handling unchanged.
inline bool passes_through(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StreamClosed&) {
    return true;
  } catch (const rt::KeyboardInterrupt&) {
    return true;
  } catch (const rt::SystemExit&) {
    return true;
  } catch (const rt::http::Cancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

inline std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

inline void pause_s(double seconds) {
  rt::interrupt::sleep_until(std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds)));
}

inline std::string rstrip_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

inline std::string none_or(const std::optional<std::string>& value) { return value ? *value : "None"; }

inline const rt::log::Logger& stream_logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.clients");
  return log;
}

// Copies every member of `fields` (an object) onto the top level of `body`.
inline void merge_top_level(nlohmann::ordered_json& body, const nlohmann::ordered_json& fields) {
  if (!fields.is_object()) return;
  for (const auto& [key, value] : fields.items()) body[key] = value;
}

inline std::int64_t tools_count(const std::optional<nlohmann::ordered_json>& tools) {
  return tools && tools->is_array() ? static_cast<std::int64_t>(tools->size()) : 0;
}
// The tools a request body carries, for the log line.
inline std::int64_t body_tools_count(const nlohmann::ordered_json& body) {
  const auto it = body.find("tools");
  return it != body.end() && it->is_array() ? static_cast<std::int64_t>(it->size()) : 0;
}

// The body of a streamed Responses request before its extras: model, stream and
// store, the transcript's Responses fields, the tools with their choice, and the
// output-token limit. Both Responses routes (own transport and agent SDK) start
// from it and merge the extras their own way.
inline nlohmann::ordered_json responses_stream_body(const nlohmann::ordered_json& messages,
                                                    const ChatStreamOptions& options,
                                                    const std::string& request_model) {
  nlohmann::ordered_json body = {{"model", request_model}, {"stream", true}, {"store", false}};
  merge_top_level(body, responses_adapter::chat_messages_to_responses_fields(messages));
  if (const auto tools = responses_adapter::chat_tools_to_responses_tools(options.tools)) {
    body["tools"] = *tools;
    body["tool_choice"] = options.tool_choice;
  }
  merge_top_level(body, responses_adapter::responses_token_limit_kwargs(options.max_tokens));
  return body;
}

}  // namespace kavri::clients::detail
