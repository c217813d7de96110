// The chunk parser of a streamed Chat Completions body and the folding of its
// tool-call fragments into complete calls.
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "kavri/llm/clients/clients.h"
#include "kavri/llm/responses_adapter.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::clients {

namespace {

using Json = nlohmann::ordered_json;
using chat_stream_events::ContentDelta;
using chat_stream_events::FinishEvent;
using chat_stream_events::ToolCallDelta;

// consume_chat_stream_response reads lines until next_line returns nothing, parses each as a JSON
// chunk, passes content to emit as it arrives and collects tool-call fragments by index in the
// caller's PartialToolCalls. It returns the normalized finish reason with the reasoning counts.
// folded_tool_calls then turns the collected fragments into calls and may adjust that reason. It
// belongs after the stream has ended, because arguments arrive in pieces and are incomplete before
// then.
const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.clients");
  return log;
}

// Keys must be lower case with underscores, the form the lookup text is brought into; an alias
// spelled otherwise would never match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> CHAT_FINISH_REASON_ALIASES = {{
    {"stop", "stop"},
    {"end_turn", "stop"},
    {"stop_sequence", "stop"},
    {"tool_calls", "tool_calls"},
    {"function_call", "tool_calls"},
    {"tool_use", "tool_calls"},
    {"length", "length"},
    {"max_tokens", "length"},
    {"max_output_tokens", "length"},
    {"model_context_window_exceeded", "length"},
    {"content_filter", "content_filter"},
    {"safety", "content_filter"},
    {"refusal", "content_filter"},
}};

std::string head_chars(std::string_view text, std::size_t n) { return rt::text::cp_prefix(text, n); }

// A missing key, a value that is not a string and an empty string all give false, so callers can
// read the value as a string and an empty fragment cannot wipe an earlier id or name.
bool nonempty_text(const Json& obj, std::string_view key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

namespace detail {

// No value means that no reason was given; an unknown reason becomes "error". For example,
// "End-Turn" turns into "end_turn" and gives "stop", while the number 5 is dumped as "5", matches
// no alias and gives "error".
std::optional<std::string> normalize_chat_finish_reason(const Json& value) {
  if (value.is_null()) return std::nullopt;
  std::string text = value.is_string() ? value.get<std::string>() : rt::json_text::dumps_default(value);
  text = rt::text::lower(rt::text::strip(text));
  std::replace(text.begin(), text.end(), '-', '_');
  if (text.empty()) return std::nullopt;
  for (const auto& [alias, reason] : CHAT_FINISH_REASON_ALIASES) {
    if (alias == text) return std::string(reason);
  }
  logger().debug("Unknown chat stream finish_reason from provider: {}",
                 value.is_string() ? rt::pyfmt::py_repr(value.get<std::string>()) : rt::json_text::dumps_default(value));
  return std::string("error");
}

}  // namespace detail

void merge_tool_call_deltas(PartialToolCalls& partial_tool_calls, const Json& tool_deltas) {
  if (!tool_deltas.is_array()) return;
  for (const auto& fragment : tool_deltas) {
    if (!fragment.is_object()) continue;
    std::int64_t index = 0;
    if (const auto it = fragment.find("index"); it != fragment.end() && it->is_number_integer()) {
      // A missing or non-integer index counts as 0, and a negative one is raised to 0, so such
      // fragments join call 0.
      index = std::max<std::int64_t>(0, it->get<std::int64_t>());
    }
    // Creates the entry on first sight, even if the fragment holds nothing useful;
    // folded_tool_calls skips entries that stay blank.
    PartialToolCall& acc = partial_tool_calls[index];
    // A later id or name replaces the earlier one; only the arguments are joined.
    if (nonempty_text(fragment, "id")) acc.id = fragment["id"].get<std::string>();
    if (const auto it = fragment.find("extra_content"); it != fragment.end() && it->is_object() && !it->empty()) {
      acc.extra_content = *it;
    }
    const auto fn = fragment.find("function");
    if (fn == fragment.end() || !fn->is_object()) continue;
    if (nonempty_text(*fn, "name")) acc.name = (*fn)["name"].get<std::string>();
    // Pieces are joined in arrival order and not parsed, as one piece need not be valid JSON:
    // {"q": followed by "a"} becomes {"q":"a"}.
    if (nonempty_text(*fn, "arguments")) acc.args_json += (*fn)["arguments"].get<std::string>();
  }
}

FinishEvent consume_chat_stream_response(const std::function<std::optional<std::string>()>& next_line,
                                         PartialToolCalls& partial_tool_calls,
                                         const std::function<void(const ContentDelta&)>& emit) {
  std::optional<std::string> terminal;
  std::int64_t reasoning_chars = 0;
  std::int64_t reasoning_tokens = 0;
  while (auto raw = next_line()) {
    std::string line = rt::text::strip(*raw);
    if (line.empty()) continue;
    // The prefix is optional, so a bare JSON line is read too. Other event-stream lines, such as
    // "event: x", fail to parse below and are skipped.
    if (line.rfind("data:", 0) == 0) line = rt::text::strip(std::string_view(line).substr(5));
    // The [DONE] marker is skipped like a blank line; only next_line returning nothing ends the
    // loop.
    if (line.empty() || line == "[DONE]") continue;
    Json chunk;
    try {
      chunk = rt::json_text::loads(line);
    } catch (const rt::json_text::JSONDecodeError&) {
      logger().debug("Ignoring non-JSON chat stream line: {}", rt::pyfmt::py_repr(head_chars(line, 200)));
      continue;
    }
    // Text that is not JSON is skipped, but valid JSON of another kind, such as a list, ends the
    // stream with an exception.
    if (!chunk.is_object()) {
      throw rt::ValueError("LLM stream chunk is not a JSON object");
    }
    // Only an object counts as an error, so "error": null passes. Content emitted before the throw
    // has already reached the caller.
    if (const auto err = chunk.find("error"); err != chunk.end() && err->is_object()) {
      std::string text;
      const auto msg = err->find("message");
      // A blank message would leave the exception without a cause, so the whole error object is
      // dumped instead.
      if (msg != err->end() && msg->is_string() && !rt::text::strip(msg->get<std::string>()).empty()) {
        text = msg->get<std::string>();
      } else {
        rt::json_text::DumpOptions keep_non_ascii;
        keep_non_ascii.ensure_ascii = false;
        text = rt::json_text::dumps(*err, keep_non_ascii);
      }
      throw rt::RuntimeError("LLM stream error: " + head_chars(text, 500));
    }
    if (const auto usage = chunk.find("usage"); usage != chunk.end()) {
      // The maximum is kept, not the sum, so repeated totals are not counted twice: 10, 40, 40
      // gives 40. This runs before the choices test, so a chunk with usage alone still counts.
      reasoning_tokens = std::max(reasoning_tokens, responses_adapter::detail::usage_reasoning_tokens(*usage));
    }
    const auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array()) continue;
    for (const auto& choice : *choices) {
      if (!choice.is_object()) continue;
      if (const auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
        if (const auto rc = delta->find("reasoning_content"); rc != delta->end() && rc->is_string()) {
          // Reasoning text is only counted; it is never passed to emit.
          reasoning_chars += static_cast<std::int64_t>(rt::text::cp_len(rc->get_ref<const std::string&>()));
        }
        if (nonempty_text(*delta, "content")) emit(ContentDelta{(*delta)["content"].get<std::string>()});
        if (const auto tc = delta->find("tool_calls"); tc != delta->end() && tc->is_array()) {
          merge_tool_call_deltas(partial_tool_calls, *tc);
        }
      }
      const auto fr = choice.find("finish_reason");
      if (fr != choice.end()) {
        // The last reason given wins, and a later null does not erase it.
        if (auto reason = detail::normalize_chat_finish_reason(*fr)) terminal = std::move(reason);
      }
    }
  }
  // A stream that ends without giving a reason is reported as "stop".
  return FinishEvent{terminal.value_or("stop"), reasoning_chars, reasoning_tokens};
}

std::vector<ToolCallDelta> folded_tool_calls(const PartialToolCalls& partial_tool_calls, std::string& finish_reason) {
  std::vector<ToolCallDelta> out;
  if (partial_tool_calls.empty()) return out;
  // Reasons such as "length" or "content_filter" are kept, so the caller can still tell that the
  // calls may be cut short.
  if (finish_reason.empty() || finish_reason == "stop") finish_reason = "tool_calls";
  for (const auto& [index, acc] : partial_tool_calls) {
    // Dropped entries do not renumber the rest: if entry 0 is blank, the call at index 1 keeps
    // index 1.
    if (acc.id.empty() && acc.name.empty() && acc.args_json.empty()) continue;
    ToolCallDelta call;
    call.index = index;
    // A call that never received an id gets one from its index, so index 2 becomes "call_2".
    call.id = acc.id.empty() ? "call_" + std::to_string(index) : acc.id;
    call.name = acc.name;
    call.args_json = acc.args_json;
    call.extra_content = acc.extra_content;
    out.push_back(std::move(call));
  }
  return out;
}

}  // namespace kavri::clients
