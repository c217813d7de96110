/*
 * Turns already decoded JSON replies into typed results for chat completions, embeddings and
 * responses, and picks a request id out of reply headers. The parsers share small lookup helpers
 * that read a member only if it has the expected JSON type, so an odd optional field becomes an
 * absent value or a default. A reply that is not an object raises rt::TypeError. Chat and
 * embedding lists are strict about their elements, while the output list of a response skips what
 * it cannot use. Raw JSON is copied into the results, which therefore do not depend on the input
 * staying alive.
 */
#include <utility>

#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/llm/openai_client/module_log.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"

namespace kavri::openai_client {

using nlohmann::ordered_json;

namespace {

// Folds only A to Z, so the result does not depend on the locale; bytes outside that range must
// match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member of an object, or null when it is missing.
const ordered_json* member(const ordered_json& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const ordered_json& object, std::string_view name) {
  const ordered_json* v = member(object, name);
  if (v != nullptr && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// A missing or non-integer index, even 2.0, reads as 0, so several elements can carry the same
// index.
std::int64_t index_member(const ordered_json& object) {
  const ordered_json* v = member(object, "index");
  if (v != nullptr && v->is_number_integer()) return v->get<std::int64_t>();
  return 0;
}

std::optional<ordered_json> usage_copy(const ordered_json& data) {
  const ordered_json* v = member(data, "usage");
  if (v != nullptr && v->is_object()) return *v;
  return std::nullopt;
}

// The list under `name` (an empty one when missing); anything but a list fails.
const ordered_json& list_member(const ordered_json& data, std::string_view name) {
  // Static because the function returns a reference, which must outlive the call.
  static const ordered_json empty = ordered_json::array();
  if (!data.is_object()) throw rt::TypeError(fmt::format("reply is not a JSON object: {}", kind_name(data)));
  const ordered_json* v = member(data, name);
  if (v == nullptr) return empty;
  // An explicit null also lands here: only a missing member counts as an empty list.
  if (!v->is_array()) throw rt::TypeError(fmt::format("reply member '{}' is not a list: {}", name, kind_name(*v)));
  return *v;
}

const ordered_json& object_element(const ordered_json& element, std::string_view what) {
  if (!element.is_object()) throw rt::TypeError(fmt::format("{} is not a JSON object: {}", what, kind_name(element)));
  return element;
}

}  // namespace

ordered_json Message::model_dump() const {
  // The raw message wins over the fields, so a role or content changed after parsing does not show
  // in the dump.
  if (raw) return *raw;
  ordered_json out = ordered_json::object();
  out["role"] = role ? ordered_json(*role) : ordered_json();
  out["content"] = content ? ordered_json(*content) : ordered_json();
  return out;
}

namespace detail {

std::optional<std::string> request_id_from_headers(const HeaderList* headers) {
  if (headers == nullptr) return std::nullopt;
  // The order of REQUEST_ID_HEADERS sets the priority, not the order of the received headers. A
  // blank value under one name lets the search go on to the next name.
  for (std::string_view name : REQUEST_ID_HEADERS) {
    for (const auto& [key, value] : *headers) {
      if (!iequals_ascii(key, name)) continue;
      std::string trimmed = rt::text::strip(value);
      if (!trimmed.empty()) return trimmed;
      break;  // the first header of that name decides, as a mapping lookup would
    }
  }
  return std::nullopt;
}

// No value means null, missing or unsupported content, whereas an empty list gives an empty
// string. Parts are joined without a separator: ["a", {"type": "text", "text": "b"}] gives "ab",
// and parts of other types add nothing.
std::optional<std::string> chat_message_content_text(const ordered_json* raw_content) {
  if (raw_content == nullptr || raw_content->is_null()) return std::nullopt;
  if (raw_content->is_string()) return raw_content->get<std::string>();
  if (!raw_content->is_array()) {
    logger().warning("Ignoring unsupported chat message content type: type={}", kind_name(*raw_content));
    return std::nullopt;
  }
  std::string out;
  for (const auto& part : *raw_content) {
    if (part.is_string()) {
      out += part.get_ref<const std::string&>();
    } else if (part.is_object()) {
      const auto type = text_member(part, "type");
      const auto text = text_member(part, "text");
      if (type && (*type == "text" || *type == "output_text") && text) out += *text;
    }
  }
  return out;
}

ChatCompletion parse_chat_response(const ordered_json& data, std::optional<std::string> request_id,
                                   std::optional<std::int64_t> http_status) {
  ChatCompletion out;
  for (const auto& element : list_member(data, "choices")) {
    const ordered_json& choice = object_element(element, "choice");
    static const ordered_json empty_message = ordered_json::object();
    const ordered_json* raw_message = member(choice, "message");
    // A missing message is read as an empty object, but one that is present and not an object,
    // null included, throws.
    const ordered_json& message = raw_message == nullptr ? empty_message : object_element(*raw_message, "message");
    Message m;
    m.content = chat_message_content_text(member(message, "content"));
    if (const ordered_json* role = member(message, "role")) {
      m.role = role->is_string() ? std::optional<std::string>(role->get<std::string>()) : std::nullopt;
    }
    // Keeps what the typed fields drop, such as a role that is not a string or content parts that
    // are not text.
    m.raw = message;
    Choice c{std::move(m), text_member(choice, "finish_reason"), index_member(choice)};
    out.choices.push_back(std::move(c));
  }
  out.usage = usage_copy(data);
  out.id = text_member(data, "id");
  out.request_id = std::move(request_id);
  out.http_status = http_status;
  return out;
}

EmbeddingResponse parse_embedding_response(const ordered_json& data) {
  EmbeddingResponse out;
  for (const auto& element : list_member(data, "data")) {
    const ordered_json& item = object_element(element, "embedding item");
    EmbeddingItem e;
    // A missing or non-numeric vector throws the JSON library's own exception here, not
    // rt::TypeError. Items stay in reply order and are not sorted by index.
    e.embedding = item.at("embedding").get<std::vector<double>>();
    e.index = index_member(item);
    out.data.push_back(std::move(e));
  }
  return out;
}

// Looser than the chat version on part types, since any object with a string "text" counts, but
// bare strings in the list are skipped. Absent or unsupported content gives an empty string.
std::string response_content_text(const ordered_json& item) {
  const ordered_json* content = member(item, "content");
  if (content == nullptr) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  std::string out;
  for (const auto& part : *content) {
    if (!part.is_object()) continue;
    if (auto text = text_member(part, "text")) out += *text;
  }
  return out;
}

Response parse_response(const ordered_json& data, std::optional<std::string> request_id,
                        std::optional<std::int64_t> http_status) {
  if (!data.is_object()) throw rt::TypeError(fmt::format("reply is not a JSON object: {}", kind_name(data)));
  Response out;
  std::string fallback;
  const ordered_json* output = member(data, "output");
  // Unlike "choices", an output that is not a list is treated as empty instead of failing.
  if (output != nullptr && output->is_array()) {
    for (const auto& item : *output) {
      if (!item.is_object()) continue;
      std::string item_type;
      if (const ordered_json* t = member(item, "type")) {
        // Follows Python truthiness: null, false, 0, "" and empty containers leave the type empty.
        // Other values become text, so true gives "True", spelled as Python does.
        const bool falsy = t->is_null() || (t->is_boolean() && !t->get<bool>()) ||
                           (t->is_number() && t->get<double>() == 0.0) || (t->is_string() && t->get_ref<const std::string&>().empty()) ||
                           ((t->is_array() || t->is_object()) && t->empty());
        if (!falsy) {
          item_type = t->is_string() ? t->get<std::string>()
                                     : t->is_boolean() ? std::string("True") : rt::json_text::dumps_default(*t);
        }
      }
      std::string content = response_content_text(item);
      // Must come before the moves below, which empty both item_type and content.
      if (item_type == "message" && !content.empty()) fallback += content;
      ResponseOutputItem o;
      o.type = std::move(item_type);
      if (!content.empty()) o.content = std::move(content);
      o.name = text_member(item, "name");
      o.call_id = text_member(item, "call_id");
      o.arguments = text_member(item, "arguments");
      o.raw = item;
      out.output.push_back(std::move(o));
    }
  }
  // A string "output_text" wins even when empty. Without one, the message texts joined above are
  // used: two messages "Hel" and "lo" give "Hello".
  if (auto text = text_member(data, "output_text")) {
    out.output_text = std::move(*text);
  } else {
    out.output_text = std::move(fallback);
  }
  out.usage = usage_copy(data);
  out.id = text_member(data, "id");
  out.request_id = std::move(request_id);
  out.http_status = http_status;
  // Each pair holds a pointer into out, so the loop writes the result directly. The braced list
  // needs one common pair type, so a field added here must have the same type as the others.
  // Values are copied whatever their JSON type, and a missing key leaves its field untouched.
  for (auto [key, field] : {std::pair{"status", &out.status}, std::pair{"incomplete_details", &out.incomplete_details},
                            std::pair{"finish_reason", &out.finish_reason}}) {
    if (const ordered_json* value = member(data, key)) *field = *value;
  }
  return out;
}

}  // namespace detail

}  // namespace kavri::openai_client
