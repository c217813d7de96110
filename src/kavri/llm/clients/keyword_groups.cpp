// Keyword-group extraction: the query becomes a few groups of grounded search
// keywords written by the chat model. The answer is read JSON-first (an array of
// arrays, or a flat array of strings as one group); models that answer in lines
// get the line reader.
#include <exception>
#include <string>
#include <string_view>

#include "kavri/llm/clients/clients.h"
#include "kavri/llm/clients/provider_policy.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::clients {

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.clients");
  return log;
}

// Short and stable: the groups are a handful of words each.
constexpr std::int64_t KEYWORD_MAX_TOKENS = 100;

// The line without its leading run of list markers: dashes, bullets, digits,
// dots, closing parentheses and spaces, in any mix.
std::string_view drop_list_markers(std::string_view line) {
  static constexpr std::string_view BULLET = "\xE2\x80\xA2";  // U+2022
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '-' || c == '.' || c == ')' || c == ' ' || (c >= '0' && c <= '9')) {
      ++i;
    } else if (line.substr(i, BULLET.size()) == BULLET) {
      i += BULLET.size();
    } else {
      break;
    }
  }
  return line.substr(i);
}

}  // namespace

KeywordGroups parse_keyword_groups(std::string_view text) {
  const std::string cleaned = sanitize_query_transform_text(text, /*allow_multiline=*/true);
  KeywordGroups groups;
  if (cleaned.empty()) return groups;
  for (const std::string& raw_line : rt::text::splitlines(rt::text::strip(cleaned))) {
    const std::string line(drop_list_markers(rt::text::strip(raw_line)));
    if (line.empty()) continue;
    std::vector<std::string> group;
    for (const std::string& piece : rt::text::split(line, std::string_view(","))) {
      std::string keyword = rt::text::strip(piece);
      if (!keyword.empty()) group.push_back(std::move(keyword));
    }
    if (!group.empty()) groups.push_back(std::move(group));
  }
  return groups;
}

KeywordGroups keyword_groups_from_answer(std::string_view raw) {
  if (rt::text::strip(raw).empty()) return {};
  Json decoded;
  try {
    decoded = rt::json_text::loads(extract_json_payload(raw));
  } catch (const std::exception&) {
    return parse_keyword_groups(raw);
  }
  if (!decoded.is_array()) return parse_keyword_groups(raw);
  KeywordGroups groups;
  for (const Json& element : decoded) {
    if (!element.is_array() || element.empty()) continue;
    std::vector<std::string> group;
    for (const Json& keyword : element) group.push_back(rt::pyfmt::py_str(keyword));
    groups.push_back(std::move(group));
  }
  if (!groups.empty() || decoded.empty()) return groups;
  std::vector<std::string> flat;
  for (const Json& element : decoded) {
    if (!element.is_string()) return {};
    if (!element.get_ref<const std::string&>().empty()) flat.push_back(element.get<std::string>());
  }
  // An array of empty strings holds no keyword, so it gives no group at all.
  if (!flat.empty()) groups.push_back(std::move(flat));
  return groups;
}

KeywordGroups Clients::llm_extract_keywords(const std::string& query) {
  GenerateOptions options;
  options.system_prompt = std::string(LLM_KEYWORD_PROMPT);
  options.sampling_kwargs = deterministic_query_transform_sampling_kwargs(settings ? settings->llm_model : "");
  const std::string raw = llm_generate(keyword_query_user_prompt(query), KEYWORD_MAX_TOKENS, options);
  if (rt::text::strip(raw).empty()) {
    logger().warning("LLM keyword extraction returned empty, query={}", rt::pyfmt::py_repr(query));
    return {};
  }
  return keyword_groups_from_answer(raw);
}

KeywordGroups AsyncClients::allm_extract_keywords(const std::string& query) {
  const std::string raw =
      allm_generate(keyword_query_user_prompt(query), KEYWORD_MAX_TOKENS, std::string(LLM_KEYWORD_PROMPT),
                    deterministic_query_transform_sampling_kwargs(settings ? settings->llm_model : ""));
  return keyword_groups_from_answer(raw);
}

}  // namespace kavri::clients
