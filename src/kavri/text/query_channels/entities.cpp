// Entity extraction: the named entities of a text, typed and normalized, and the
// entity names of a query. One uncached model call per text; a model failure
// yields no entities rather than an error.
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "kavri/llm/clients/clients.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"
#include "kavri/text/query_channels/channel_support.h"
#include "kavri/text/query_channels/query_channels.h"

namespace kavri::query_channels {

namespace {

using Json = llm_cache::Json;

// null, false, zero, "", [] and {} read as absent.
bool falsy(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<std::int64_t>() == 0;
  if (value.is_number_float()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  // By this point only arrays and objects are expected, so empty() asks whether they have any
  // elements.
  return value.empty();
}

// The member's text form; "" when it is missing or reads as absent.
std::string member_text(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || falsy(*it)) return "";
  // A value that is not a string is turned into text, so a name given as the number 42 becomes
  // "42", while 0 was already read as absent and gives "".
  return rt::pyfmt::py_str(*it);
}

std::string normalized_name(std::string_view name) { return rt::text::lower(rt::text::strip(name)); }

}  // namespace

// Works in two stages: the guarded part asks the model and decodes its answer, then the loop
// filters the decoded items. Only the first stage turns errors into an empty result; whatever the
// loop throws goes to the caller, which ner_extract allows for with handlers of its own.
std::vector<EntityRecord> extract_entities(const std::string& content, clients::Clients& clients,
                                           std::optional<double> timeout_s) {
  Json decoded;
  try {
    const std::string prompt = detail::section_user_prompt("text", content, "output");
    detail::ChannelCall call;
    call.timeout_s = timeout_s;
    const std::string answer = detail::llm_generate(clients, prompt, LLM_ENTITY_PROMPT, ENTITY_MAX_TOKENS, call);
    // The fence has to come off before decoding, because a Markdown wrapper around the answer is
    // not JSON. Malformed JSON throws here and ends in the same warning as a failed call.
    decoded = rt::json_text::loads(clients::strip_json_fence(answer));
  } catch (const rt::KeyboardInterrupt&) {
    // Handlers are tried in order, so the interrupt and exit cases come before the general one and
    // leave the function instead of becoming an empty result.
    throw;
  } catch (const rt::SystemExit&) {
    throw;
  } catch (const std::exception& error) {
    detail::channel_logger().warning("Failed to extract entities: {}", error.what());
    return {};
  }
  // An answer that decodes to an object, a scalar or null gives an empty result without a warning.
  if (!decoded.is_array()) return {};
  std::vector<EntityRecord> records;
  std::set<std::string> taken;
  for (const Json& item : decoded) {
    if (!item.is_object()) continue;
    // Normalizing before the duplicate test makes spellings collide: " Paris " typed "city"
    // followed by "paris" typed "person" leaves one record, "paris" with "city".
    std::string name = normalized_name(member_text(item, "name"));
    if (name.empty() || taken.contains(name)) continue;
    // The set takes its copy first, since the next line moves the name away.
    taken.insert(name);
    records.push_back({std::move(name), member_text(item, "type")});
  }
  return records;
}

std::vector<std::string> ner_extract(const std::string& query, clients::Clients& clients,
                                     std::optional<double> timeout_s) {
  std::vector<EntityRecord> records;
  try {
    // A failed call or decode comes back as an empty list, already logged; the handlers below see
    // only what escapes that function.
    records = extract_entities(query, clients, timeout_s);
  } catch (const rt::KeyboardInterrupt&) {
    throw;
  } catch (const rt::SystemExit&) {
    throw;
  } catch (const std::exception&) {
    detail::channel_logger().warning("NER entity extraction failed{}", rt::log::exception_text());
    return {};
  }
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (const EntityRecord& record : records) {
    // The cap counts accepted names, so skipped ones do not use up places.
    if (names.size() >= NER_MAX_NAMES) break;
    std::string name = normalized_name(record.name);
    if (name.empty() || taken.contains(name)) continue;
    taken.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace kavri::query_channels
