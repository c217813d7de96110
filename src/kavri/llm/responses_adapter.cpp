/*
 * Translates chat-style requests into the fields of the Responses API and turns its event stream
 * back into chat-style events. On the request side, separate functions choose the API format from
 * settings or model name and convert messages, tools and extra options. On the stream side, the
 * parser decodes a line, returns answer text at once, and gathers tool calls, reasoning counts and
 * the finish reason in its own state. Finalizing comes after the last line, since only then are
 * the gathered calls turned into events, followed by a finish event.
 */
#include "kavri/llm/responses_adapter.h"

#include <algorithm>
#include <utility>

#include "kavri/config/settings.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::responses_adapter {

using nlohmann::ordered_json;

namespace {

// The logger is allocated and never deleted, so it stays usable while other static objects are
// destroyed at exit.
const rt::log::Logger& logger() {
  static const auto* log = new rt::log::Logger(rt::log::get_logger("kavri.responses_adapter"));
  return *log;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The dash in the prefix keeps longer names apart: "gpt-6-astra-x" matches, "gpt-6-astral" does
// not.
bool tail_is_gpt6_astra(std::string_view tail) { return tail == "gpt-6-astra" || starts_with(tail, "gpt-6-astra-"); }

bool tail_requires_reasoning(std::string_view tail) {
  return tail_is_gpt6_astra(tail) || tail == "gpt-6.1-sol" || starts_with(tail, "gpt-6.1-sol-");
}

// The three tail tests are nested: an astra model requires reasoning, and a model that requires
// reasoning also requires the Responses format. Code below depends on this when it picks a default
// effort.
bool tail_is_responses_required(std::string_view tail) {
  return tail_requires_reasoning(tail) || starts_with(tail, "gpt-5.5") || starts_with(tail, "gpt-5.6");
}

// A member that is present and not null, false, zero or an empty text, list or mapping.
const ordered_json* set_member(const ordered_json& object, std::string_view name) {
  // The returned pointer refers into the object, so it holds only while that object lives and is
  // not modified.
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end()) return nullptr;
  const ordered_json& v = *it;
  const bool unset = v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0) ||
                     (v.is_string() && v.get_ref<const std::string&>().empty()) ||
                     ((v.is_array() || v.is_object()) && v.empty());
  return unset ? nullptr : &v;
}

// A text unchanged; any other value in a readable text form.
std::string as_text(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Booleans and null are spelled the Python way, while numbers, lists and mappings are dumped as
  // JSON with non-ASCII characters kept.
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  rt::json_text::DumpOptions options;
  options.ensure_ascii = false;
  return rt::json_text::dumps(v, options);
}

// Unset values collapse to an empty string, so a null, false or 0 never appears as text. A mapping
// such as {"a": 1} comes back as JSON text.
std::string set_text(const ordered_json& object, std::string_view name) {
  const ordered_json* v = set_member(object, name);
  return v != nullptr ? as_text(*v) : std::string();
}

}  // namespace

std::string_view to_string(LLMApiFormat format) noexcept {
  return format == LLMApiFormat::responses ? "responses" : "chat";
}

namespace detail {

// Reduces a configured name to the part the model tests compare: " Vendor/GPT-5.5-Mini " becomes
// "gpt-5.5-mini". Only what follows the last slash is kept.
std::string model_tail(std::string_view model) {
  std::string tail = rt::text::lower(rt::text::strip(model));
  const auto slash = tail.rfind('/');
  if (slash != std::string::npos) tail.erase(0, slash + 1);
  return tail;
}

// The result is an object in each case: blank text, invalid JSON and JSON of another type give an
// empty one, the last two with a warning. Callers can look up keys without checking the type.
ordered_json parse_extra_body(std::string_view raw) {
  const std::string text = rt::text::strip(raw);
  if (text.empty()) return ordered_json::object();
  ordered_json value;
  try {
    value = rt::json_text::loads(text);
  } catch (const rt::ValueError&) {
    logger().warning("Invalid llm_extra_body JSON for Responses, ignoring: {}", rt::pyfmt::py_repr(raw));
    return ordered_json::object();
  }
  if (!value.is_object()) {
    logger().warning("Responses llm_extra_body must be a JSON object, got {}; ignoring", rt::json_text::python_type_name(value));
    return ordered_json::object();
  }
  return value;
}

// Recurses only where both sides hold an object; otherwise the override replaces the value whole,
// lists and null included. Merging {"reasoning": {"effort": "high"}} with {"reasoning":
// {"summary": "auto"}} keeps both inner keys. Neither argument is changed.
ordered_json deep_merge(const ordered_json& base, const ordered_json& override_) {
  ordered_json merged = base;
  for (const auto& [key, value] : override_.items()) {
    auto it = merged.find(key);
    if (it != merged.end() && it->is_object() && value.is_object()) {
      *it = deep_merge(*it, value);
    } else {
      merged[key] = value;
    }
  }
  return merged;
}

// Searches nested objects, but not lists, and returns the largest count found instead of a sum, so
// a count repeated at two levels is not doubled. A 5 at the top and a 12 in a nested object give
// 12. The result is never below zero.
std::int64_t usage_reasoning_tokens(const ordered_json& usage) {
  if (!usage.is_object()) return 0;
  std::int64_t best = 0;
  for (const auto& [key, value] : usage.items()) {
    if ((key == "reasoning_tokens" || key == "reasoning_token_count") && value.is_number_integer()) {
      // Unsigned values above the signed 64-bit range are clamped, because a plain cast would make
      // them negative and lose them in the max.
      if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        best = std::max<std::int64_t>(best, u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                                       : static_cast<std::int64_t>(u));
      } else {
        best = std::max(best, value.get<std::int64_t>());
      }
    } else if (value.is_object()) {
      best = std::max(best, usage_reasoning_tokens(value));
    }
  }
  return best;
}

// From a list, only non-empty strings and non-empty "text" members of objects survive, joined by
// newlines; entries of other kinds are dropped.
std::string system_content_text(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) return as_text(value);
  std::vector<std::string> texts;
  for (const auto& entry : value) {
    if (entry.is_string()) {
      if (!entry.get_ref<const std::string&>().empty()) texts.push_back(entry.get<std::string>());
    } else if (entry.is_object()) {
      auto t = entry.find("text");
      if (t != entry.end() && t->is_string() && !t->get_ref<const std::string&>().empty()) {
        texts.push_back(t->get<std::string>());
      }
    }
  }
  return rt::text::join("\n", texts);
}

// A missing or null content becomes an empty string so that the field can always be sent. Anything
// else, such as a list of content parts, passes through unchanged.
ordered_json message_content(const ordered_json* value) {
  if (value == nullptr || value->is_null()) return "";
  return *value;
}

}  // namespace detail

// System texts are pulled out and joined into one instructions field, and the other messages keep
// their order in input. System "A", system "B" and user "hi" give the instructions "A", a blank
// line, "B" and one input item. Messages with an unrecognized role are dropped.
ordered_json chat_messages_to_responses_fields(const ordered_json& messages) {
  std::vector<std::string> instructions;
  ordered_json input = ordered_json::array();
  for (const auto& message : messages) {
    const auto role_it = message.find("role");
    const std::string role = role_it != message.end() && role_it->is_string() ? role_it->get<std::string>() : "";
    const auto content_it = message.find("content");
    const ordered_json* content = content_it != message.end() ? &*content_it : nullptr;
    if (role == "system") {
      std::string text = rt::text::strip(detail::system_content_text(content != nullptr ? *content : ordered_json()));
      if (content == nullptr || content->is_null()) text.clear();  // no content is no instruction, not "None"
      if (!text.empty()) instructions.push_back(std::move(text));
    } else if (role == "tool") {
      // tool_call_id takes precedence and call_id is the fallback. It must equal the id of the
      // matching assistant call for the output to be paired with it.
      const ordered_json* id = set_member(message, "tool_call_id");
      if (id == nullptr) id = set_member(message, "call_id");
      std::string call_id = id != nullptr ? as_text(*id) : std::string();
      ordered_json item = ordered_json::object();
      item["type"] = "function_call_output";
      item["call_id"] = std::move(call_id);
      item["output"] = set_text(message, "content");
      input.push_back(std::move(item));
    } else if (role == "assistant") {
      // Text goes in ahead of the calls of the same message. An assistant turn that only calls
      // tools adds no text item.
      if (const ordered_json* c = set_member(message, "content")) {
        input.push_back(ordered_json{{"role", "assistant"}, {"content", *c}});
      }
      auto calls = message.find("tool_calls");
      // This moves on to the next message, not the next call, since the loop over calls has not
      // started yet.
      if (calls == message.end() || !calls->is_array()) continue;
      for (const auto& call : *calls) {
        if (!call.is_object()) continue;
        auto function = call.find("function");
        if (function == call.end() || !function->is_object()) continue;
        ordered_json item = ordered_json::object();
        item["type"] = "function_call";
        // The chat "id" is written as call_id, the same field the tool branch fills, which keeps a
        // call and its output linked.
        item["call_id"] = set_text(call, "id");
        item["name"] = set_text(*function, "name");
        item["arguments"] = set_text(*function, "arguments");
        item["status"] = "completed";
        input.push_back(std::move(item));
      }
    } else if (role == "user" || role == "developer") {
      input.push_back(ordered_json{{"role", role}, {"content", detail::message_content(content)}});
    }
  }
  ordered_json fields = ordered_json::object();
  fields["input"] = std::move(input);
  if (!instructions.empty()) fields["instructions"] = rt::text::join("\n\n", instructions);
  return fields;
}

// Lifts the members of the nested "function" object to the top level of each entry. Absent or null
// tools stay absent, whereas a list with no usable entry gives an empty array. Entries that are
// not of type "function" are left out.
std::optional<ordered_json> chat_tools_to_responses_tools(const std::optional<ordered_json>& tools) {
  if (!tools || tools->is_null()) return std::nullopt;
  ordered_json out = ordered_json::array();
  for (const auto& tool : *tools) {
    if (!tool.is_object()) continue;
    auto type = tool.find("type");
    if (type == tool.end() || !type->is_string() || *type != "function") continue;
    auto function = tool.find("function");
    if (function == tool.end() || !function->is_object()) continue;
    ordered_json entry = ordered_json::object();
    entry["type"] = "function";
    entry["name"] = set_text(*function, "name");
    entry["description"] = set_text(*function, "description");
    auto params = function->find("parameters");
    entry["parameters"] = params != function->end() && params->is_object() ? *params : ordered_json::object();
    // Written for each tool regardless of the source entry; a strict flag set there is not carried
    // over.
    entry["strict"] = false;
    out.push_back(std::move(entry));
  }
  return out;
}

bool is_gpt6_astra_model(std::string_view model) { return tail_is_gpt6_astra(detail::model_tail(model)); }

// "gpt-6", "gpt-6-x" and "gpt-6.1" match, while "gpt-60" does not because a dash or a dot must
// follow the 6.
bool is_gpt6_model(std::string_view model) {
  const std::string tail = detail::model_tail(model);
  return tail == "gpt-6" || starts_with(tail, "gpt-6-") || starts_with(tail, "gpt-6.");
}

bool requires_reasoning_model(std::string_view model) { return tail_requires_reasoning(detail::model_tail(model)); }

bool is_responses_required_model(std::string_view model) {
  return tail_is_responses_required(detail::model_tail(model));
}

// An explicit "chat" or "responses" wins over the model name, with case and outer spaces ignored.
// Any other value, an empty one included, leaves the choice to the model.
LLMApiFormat resolve_llm_api_format(std::string_view configured_format, std::string_view model) {
  const std::string configured = rt::text::lower(rt::text::strip(configured_format));
  if (configured == "chat") return LLMApiFormat::chat;
  if (configured == "responses") return LLMApiFormat::responses;
  return is_responses_required_model(model) ? LLMApiFormat::responses : LLMApiFormat::chat;
}

LLMApiFormat resolve_llm_api_format(const config::Settings& settings) {
  return resolve_llm_api_format(settings.llm_api_format, settings.llm_model);
}

ordered_json responses_token_limit_kwargs(std::int64_t max_tokens) {
  ordered_json out = ordered_json::object();
  out["max_output_tokens"] = max_tokens;
  return out;
}

// Settles the reasoning effort first, then merges the stored "responses" object over it, and last
// adjusts the result for models that require reasoning. That last step has to follow the merge,
// because the stored object can bring removed options back in.
std::optional<ordered_json> build_responses_extra_body(std::string_view raw, std::string_view model, bool retrieval,
                                                       const std::optional<std::string>& reasoning_effort,
                                                       bool auto_reasoning_effort) {
  const ordered_json parsed = detail::parse_extra_body(raw);
  // The contains test is required: `parsed` is const, and reading a missing key with [] on a const
  // object is undefined behaviour.
  const ordered_json escape_hatch = parsed.contains("responses") ? parsed["responses"] : ordered_json();
  const ordered_json stored = parsed.contains("reasoning_effort") ? parsed["reasoning_effort"] : ordered_json();

  std::optional<std::string> effort;
  if (stored.is_string()) {
    std::string trimmed = rt::text::strip(stored.get<std::string>());
    if (!trimmed.empty()) effort = std::move(trimmed);
  }
  const std::string tail = detail::model_tail(model);
  const bool reasoning_required = tail_requires_reasoning(tail);
  // A stored "none" only switches reasoning off for retrieval calls.
  if (!retrieval && effort == "none" && !reasoning_required) effort.reset();
  // A non-empty argument overrides the stored effort, and this also applies after a stored "none"
  // was cleared above.
  if (reasoning_effort && !reasoning_effort->empty()) effort = *reasoning_effort;
  // The automatic choice fills a gap only. For "gpt-5.5" it gives "none" on retrieval and "high"
  // otherwise; for "gpt-6-astra" it gives "low" and "high".
  if (!effort && auto_reasoning_effort && tail_is_responses_required(tail)) {
    if (retrieval) {
      effort = reasoning_required ? "low" : "none";
    } else {
      effort = "high";
    }
  }
  // Needed when the automatic choice is off, so that a model which requires reasoning still gets
  // an effort.
  if (reasoning_required && !effort) effort = "low";

  ordered_json extras = ordered_json::object();
  if (effort && !effort->empty()) extras["reasoning"] = ordered_json{{"effort", *effort}};
  // The stored object wins over the computed effort: "high" above and {"reasoning": {"effort":
  // "medium"}} here end as "medium".
  if (escape_hatch.is_object()) extras = detail::deep_merge(extras, escape_hatch);

  if (reasoning_required) {
    auto reasoning = extras.find("reasoning");
    if (reasoning != extras.end() && reasoning->is_object()) {
      auto e = reasoning->find("effort");
      // Catches a "none" or "minimal" from any source, be it the stored effort, the argument or
      // the merged object.
      if (e != reasoning->end() && e->is_string() && (*e == "minimal" || *e == "none")) *e = "low";
    }
    for (const char* key : {"temperature", "top_p", "top_logprobs", "logprobs"}) extras.erase(key);
    auto include = extras.find("include");
    if (include != extras.end() && include->is_array()) {
      ordered_json kept = ordered_json::array();
      for (const auto& entry : *include) {
        if (!(entry.is_string() && entry == "message.output_text.logprobs")) kept.push_back(entry);
      }
      *include = std::move(kept);
    }
    // The retention option is swapped for a ttl under prompt_cache_options. A ttl already present
    // is kept, and a value there that is not an object is left alone.
    if (extras.contains("prompt_cache_retention")) {
      extras.erase("prompt_cache_retention");
      if (!extras.contains("prompt_cache_options")) extras["prompt_cache_options"] = ordered_json::object();
      auto& options = extras["prompt_cache_options"];
      if (options.is_object() && !options.contains("ttl")) options["ttl"] = "30m";
    }
  }
  // Having nothing to add is reported as nullopt, not as an empty object.
  if (extras.empty()) return std::nullopt;
  return extras;
}

}  // namespace kavri::responses_adapter

namespace kavri::responses_adapter {

namespace {

using chat_stream_events::ChatStreamEvent;
using chat_stream_events::ContentDelta;
using chat_stream_events::FinishEvent;
using chat_stream_events::ToolCallDelta;

// Gives the slot under which a tool call is gathered. A missing, non-integer or negative index
// falls back to slot 0.
std::int64_t output_index(const ordered_json& payload) {
  const auto it = payload.find("output_index");
  if (it == payload.end() || !it->is_number_integer()) return 0;
  const auto v = it->get<std::int64_t>();
  return v < 0 ? 0 : v;
}

// A true result also proves that the key exists, which is what lets callers read it with [] from a
// const object.
bool is_nonempty_text(const ordered_json& obj, std::string_view key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Reads response.incomplete_details.reason, checking the type at each level. A reason counts as a
// filter stop when it contains both words, in any case; others, such as "max_output_tokens", and a
// missing reason give "length".
std::string incomplete_finish_reason(const ordered_json& payload) {
  std::string reason;
  const auto resp = payload.find("response");
  if (resp != payload.end() && resp->is_object()) {
    const auto details = resp->find("incomplete_details");
    if (details != resp->end() && details->is_object()) {
      const auto r = details->find("reason");
      if (r != details->end() && r->is_string()) reason = rt::text::lower(r->get<std::string>());
    }
  }
  if (reason.find("content") != std::string::npos && reason.find("filter") != std::string::npos) {
    return "content_filter";
  }
  return "length";
}

}  // namespace

// Accepts a payload with or without the "data:" prefix. Blank lines and the [DONE] marker yield
// nothing, and neither sets a finish reason; that is left to events and finalize.
std::vector<ContentDelta> ResponsesStreamParser::feed_line(std::string_view raw_line) {
  std::string line = rt::text::strip(raw_line);
  if (line.empty()) return {};
  if (starts_with(line, "data:")) line = rt::text::strip(std::string_view(line).substr(5));
  if (line.empty() || line == "[DONE]") return {};
  ordered_json payload;
  try {
    payload = rt::json_text::loads(line);
  } catch (const rt::json_text::JSONDecodeError&) {
    // A line that does not parse is counted and skipped, so one bad line does not end the stream.
    ++error_count;
    logger().debug("Ignoring non-JSON Responses stream line: {}", rt::pyfmt::py_repr(rt::text::cp_prefix(line, 200)));
    return {};
  }
  if (!payload.is_object()) return {};
  return feed_payload(payload);
}

// Only answer text is returned; the other recognized events change parser state, to be read when
// the stream is finalized.
std::vector<ContentDelta> ResponsesStreamParser::feed_payload(const ordered_json& payload) {
  if (!payload.is_object()) return {};
  const auto type_it = payload.find("type");
  const bool untyped = type_it == payload.end() || type_it->is_null();
  // An error object without an event type throws at once. A typed error event instead sets
  // finish_reason, and the caller learns of it from finalize.
  if (untyped) {
    const auto err = payload.find("error");
    if (err != payload.end() && err->is_object()) {
      std::string message;
      const auto msg = err->find("message");
      // A missing or blank message is replaced by a dump of the whole error object, so the
      // exception still carries some detail.
      if (msg != err->end() && msg->is_string() && !rt::text::strip(msg->get<std::string>()).empty()) {
        message = msg->get<std::string>();
      } else {
        rt::json_text::DumpOptions keep_non_ascii;
        keep_non_ascii.ensure_ascii = false;
        message = rt::json_text::dumps(*err, keep_non_ascii);
      }
      throw rt::RuntimeError("LLM stream error: " + rt::text::cp_prefix(message, 500));
    }
  }
  const std::string type = !untyped && type_it->is_string() ? type_it->get<std::string>() : std::string();
  if (type == "response.output_text.delta") {
    if (is_nonempty_text(payload, "delta")) return {ContentDelta{payload["delta"].get<std::string>()}};
  } else if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
    const auto d = payload.find("delta");
    if (d != payload.end() && d->is_string()) {
      // Reasoning text is only measured, and its content is not passed on.
      reasoning_content_chars += static_cast<std::int64_t>(rt::text::cp_len(d->get_ref<const std::string&>()));
    }
  } else if (type == "response.output_item.added" || type == "response.output_item.done") {
    merge_function_call_item(payload);
  } else if (type == "response.function_call_arguments.delta") {
    // Only text opens an accumulator: a nameless one would turn the whole end of
    // the stream into an error and drop every call.
    const auto d = payload.find("delta");
    if (d != payload.end() && d->is_string()) partial_calls[output_index(payload)].args_json += d->get<std::string>();
  } else if (type == "response.function_call_arguments.done") {
    const auto a = payload.find("arguments");
    // The done event carries the full arguments, so it replaces the gathered pieces. Appending
    // here would repeat them: pieces that built {"a":1} would end up as {"a":1}{"a":1}.
    if (a != payload.end() && a->is_string()) partial_calls[output_index(payload)].args_json = a->get<std::string>();
  } else if (type == "response.completed") {
    finish_reason = partial_calls.empty() ? "stop" : "tool_calls";
    const auto resp = payload.find("response");
    if (resp != payload.end() && resp->is_object()) {
      if (const auto usage = resp->find("usage"); usage != resp->end()) {
        // Taking the maximum keeps an earlier, higher count when this event reports less or
        // nothing.
        reasoning_tokens = std::max(reasoning_tokens, detail::usage_reasoning_tokens(*usage));
      }
    }
  } else if (type == "response.incomplete") {
    finish_reason = incomplete_finish_reason(payload);
  } else if (type == "error" || type == "response.failed") {
    finish_reason = "error";
  } else {
    logger().debug("Ignoring unknown Responses stream event type: {}",
                   untyped ? rt::pyfmt::py_repr_none() : rt::pyfmt::py_repr(*type_it));
  }
  return {};
}

void ResponsesStreamParser::merge_function_call_item(const ordered_json& payload) {
  const auto item = payload.find("item");
  if (item == payload.end() || !item->is_object()) return;
  const auto type = item->find("type");
  if (type == item->end() || !type->is_string() || *type != "function_call") return;
  // Indexing creates the accumulator, so it must stay below the type check; a message item would
  // otherwise open a nameless call and make finalize report an error.
  auto& acc = partial_calls[output_index(payload)];
  // call_id is preferred and may replace an earlier id, while the item's own id only fills an
  // empty slot. An item with id "fc_1" followed by one with call_id "call_9" ends with "call_9".
  if (is_nonempty_text(*item, "call_id")) {
    acc.id = (*item)["call_id"].get<std::string>();
  } else if (is_nonempty_text(*item, "id") && acc.id.empty()) {
    acc.id = (*item)["id"].get<std::string>();
  }
  if (is_nonempty_text(*item, "name")) acc.name = (*item)["name"].get<std::string>();
  const auto args = item->find("arguments");
  if (args != item->end() && args->is_string()) acc.args_json = args->get<std::string>();
}

FinishEvent ResponsesStreamParser::finish_event(const std::string& reason) const {
  return FinishEvent{reason, reasoning_content_chars, reasoning_tokens};
}

// Gives its events once; later calls return nothing, so a caller may finalize on more than one
// exit path without sending calls twice.
std::vector<ChatStreamEvent> ResponsesStreamParser::finalize() {
  if (finalized_) return {};
  finalized_ = true;
  // These endings drop the gathered calls, since their arguments may have been cut off midway.
  if (finish_reason == "error" || finish_reason == "content_filter" || finish_reason == "length") {
    return {finish_event(*finish_reason)};
  }
  std::vector<ChatStreamEvent> out;
  for (const auto& [index, acc] : partial_calls) {
    // One nameless call discards the calls already collected in `out`, leaving an error as the
    // only event.
    if (acc.name.empty()) return {finish_event("error")};
    ToolCallDelta call;
    call.index = index;
    // A call without an id gets one made from its index, such as "call_2", so that a tool result
    // can refer to it.
    call.id = acc.id.empty() ? "call_" + std::to_string(index) : acc.id;
    call.name = acc.name;
    call.args_json = acc.args_json;
    out.push_back(std::move(call));
  }
  // Covers a stream that ended without a completed event, or whose calls arrived after it had set
  // "stop". With neither calls nor a reason, the line below falls back to "stop".
  if (!out.empty() && (!finish_reason || *finish_reason == "stop")) finish_reason = "tool_calls";
  out.push_back(finish_event(finish_reason.value_or("stop")));
  return out;
}

}  // namespace kavri::responses_adapter
