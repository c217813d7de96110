// The cached hypothetical document and code channels.
#include "kavri/rank/hypothetical_channels.h"

#include "kavri/llm/clients/clients.h"
#include "kavri/rank/code_identifiers.h"
#include "kavri/rt/errors.h"
#include "kavri/store/llm_cache.h"
#include "kavri/text/query_channels/query_channels.h"
#include "kavri/text/query_transform.h"

namespace kavri::hypothetical_channels {

namespace {

namespace qc = query_channels::detail;
using Json = llm_cache::Json;

query_transform::TransformOptions transform_options(const ChannelOptions& options) {
  query_transform::TransformOptions out;
  out.project_context = options.project_context;
  out.timeout_s = options.timeout_s;
  out.raise_on_error = options.raise_on_error;
  return out;
}

// The returned view points into the caller's text, so that text must outlive it.
std::optional<std::string_view> language_of(std::string_view code_lang) {
  if (code_lang.empty()) return std::nullopt;
  return code_lang;
}

Json string_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// The stored pair. Keyword items that are not strings are skipped; the phrases
// come back as stored, so they must be a list of strings.
std::pair<std::vector<std::string>, std::vector<std::string>> stored_pair(const Json& value) {
  // A malformed pair throws instead of counting as a miss, so the caller sees the error and no
  // model call replaces the entry. Members beyond the second are ignored.
  if (!value.is_array() || value.size() < 2 || !value[0].is_array())
    throw rt::ValueError("malformed cached code_hyde_generate value");
  std::vector<std::string> keywords;
  for (const Json& item : value[0]) {
    if (item.is_string()) keywords.push_back(item.get<std::string>());
  }
  std::vector<std::string> phrases;
  if (!value[1].is_array()) throw rt::ValueError("malformed cached code_hyde_generate phrases");
  for (const Json& item : value[1]) {
    if (!item.is_string()) throw rt::ValueError("malformed cached code_hyde_generate phrases");
    phrases.push_back(item.get<std::string>());
  }
  return {std::move(keywords), std::move(phrases)};
}

}  // namespace

std::string hyde_generate(const std::string& query, clients::Clients& clients, const ChannelOptions& options) {
  const auto cache = qc::llm_cache(clients);
  // A missing project context and an empty one share a key. The timeout and raise_on_error stay
  // out of it, so calls differing only in those share one entry.
  const std::string key = qc::query_transform_cache_key("hyde_generate", query, clients, query_transform::HYDE_PROMPT,
                                                        {{"ctx", options.project_context.value_or("")}});
  // A cached value that is not a string is passed over, and a non-empty passage generated below is
  // then put under the same key.
  if (auto cached = qc::llm_cache_get(*cache, key, clients); cached && cached->is_string())
    return cached->get<std::string>();
  std::string passage = query_transform::transform_hyde(query, clients, transform_options(options));
  // An empty passage can also mean a transform that failed without raising; storing it would
  // repeat that failure for later calls with this key.
  if (!passage.empty()) cache->put(key, passage);
  return passage;
}

std::pair<std::vector<std::string>, std::vector<std::string>> code_hyde_generate(const std::string& query,
                                                                                 clients::Clients& clients,
                                                                                 std::string_view code_lang,
                                                                                 const ChannelOptions& options) {
  const auto cache = qc::llm_cache(clients);
  // The language enters the key both through the system prompt and as its own field, so fragments
  // written for different languages do not share identifiers.
  const std::string key = qc::query_transform_cache_key(
      "code_hyde_generate", query, clients, query_transform::code_hyde_system_prompt(code_lang),
      {{"code_lang", std::string(code_lang)}, {"ctx", options.project_context.value_or("")}});
  const auto language = language_of(code_lang);
  if (auto cached = qc::llm_cache_get(*cache, key, clients)) {
    auto [keywords, phrases] = stored_pair(*cached);
    // Only the keywords are filtered again, so a hit can return fewer keywords than were stored,
    // while the phrases pass through unchanged.
    return {code_identifiers::sanitize_code_identifier_keywords(keywords, language), std::move(phrases)};
  }
  const std::string code = query_transform::transform_code_hyde(query, clients, code_lang, transform_options(options));
  // Without code there is nothing to parse, so both lists come back empty and the cache stays
  // untouched.
  if (code.empty()) return {};
  auto [keywords, phrases] = code_identifiers::extract_code_identifiers(code, language);
  // Sanitizing before the store and the return gives a fresh result the same filter as a cached
  // one.
  keywords = code_identifiers::sanitize_code_identifier_keywords(keywords, language);
  // One non-empty list is enough: no keywords and the phrase a.b are stored as [[], ["a.b"]]. The
  // order, keywords then phrases, is the one stored_pair reads back.
  if (!keywords.empty() || !phrases.empty()) cache->put(key, Json::array({string_list(keywords), string_list(phrases)}));
  return {std::move(keywords), std::move(phrases)};
}

}  // namespace kavri::hypothetical_channels
