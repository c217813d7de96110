// The call spine of the channels: model identity, cache access and keys, and the
// one generation call.
#include <exception>

#include "kavri/store/cache_accounting.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/text/query_channels/channel_support.h"
#include "kavri/text/query_channels/query_channels.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"

namespace kavri::query_channels::detail {

namespace {

// The three settings that identify the generation model, held as copies so they do not depend on
// the lifetime of the client settings.
struct ModelSettings {
  std::string url;
  std::string model;
  std::string extra_body;
};

ModelSettings model_settings(const clients::Clients& clients) {
  // Without settings all three fields are empty, and llm_model_id then returns just "|".
  if (!clients.settings) return {};
  return {clients.settings->llm_url, clients.settings->llm_model, clients.settings->llm_extra_body};
}

}  // namespace

const rt::log::Logger& channel_logger() {
  // Allocated once and never deleted, so code that logs during static destruction still finds a
  // live logger.
  static const auto* log = new rt::log::Logger(rt::log::get_logger("kavri.query_channels"));
  return *log;
}

// One element that is not a string discards the whole list, and callers then treat the entry as a
// miss and generate again. An empty array is different: it comes back as an empty list, a hit.
std::optional<std::vector<std::string>> cached_string_list(const std::optional<llm_cache::Json>& value) {
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> items;
  for (const auto& item : *value) {
    if (!item.is_string()) return std::nullopt;
    items.push_back(item.get<std::string>());
  }
  return items;
}

std::optional<std::string> cached_string(const std::optional<llm_cache::Json>& value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

llm_cache::Json string_list_json(const std::vector<std::string>& items) {
  // Starting from an explicit array makes an empty list stored as an array, which
  // cached_string_list needs to recognise it as a hit.
  llm_cache::Json out = llm_cache::Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

std::string llm_model_id(const clients::Clients& clients) {
  const ModelSettings s = model_settings(clients);
  std::string id = s.url + "|" + s.model;
  // The extra body is sent verbatim with every retrieval call and changes its
  // output; unset, the identity stays short so older entries keep their keys.
  if (!s.extra_body.empty()) id += "|extra_body=" + s.extra_body;
  return id;
}

// Each failure is rethrown, so the caller's position inside or outside its guard decides whether
// it costs only the channel. The interrupt and exit handlers come first because the first matching
// handler wins; those two must pass without being counted as a cache failure.
std::shared_ptr<llm_cache::LLMCache> llm_cache(const clients::Clients& clients) {
  try {
    return llm_cache::get_llm_cache();
  } catch (const rt::KeyboardInterrupt&) {
    throw;
  } catch (const rt::SystemExit&) {
    throw;
  } catch (const std::exception&) {
    if (clients.cache_accounting) clients.cache_accounting->record(CHANNEL_CACHE_COMPONENT, 0, 0, 1);
    throw;
  }
}

std::optional<llm_cache::Json> llm_cache_get(llm_cache::LLMCache& cache, const std::string& key,
                                             const clients::Clients& clients) {
  // The accounting pointer may be null, as the accounting is optional.
  return cache.get(key, clients.cache_accounting.get(), CHANNEL_CACHE_COMPONENT);
}

std::string reasoning_expand_cache_context(bool code_mode) {
  // Only the document mode names a prompt version here. Code mode still gets a new key when its
  // prompt changes, through the prompt digest in query_transform_cache_key.
  if (code_mode) return "code=True";
  return "code=False|prompt=" + std::string(REASONING_EXPAND_PROMPT_VERSION);
}

// Builds the key from what shapes the answer: channel name, query, model identity, the channel's
// extras and the system prompt. An input that can change the answer must be in the key, or a
// stored answer to another question would be returned. The extras are taken by value, so the edits
// below stay local.
std::string query_transform_cache_key(std::string_view func_name, std::string_view query,
                                      const clients::Clients& clients, std::string_view system_prompt,
                                      llm_cache::KeyParams extras) {
  const std::string prompt_sha = rt::digest::sha256_hex(system_prompt);
  const std::string model_id = llm_model_id(clients);
  const ModelSettings s = model_settings(clients);
  if (auto contract = clients::retrieval_llm_provider_contract(s.model, s.url)) {
    // Erasing before appending leaves one entry under this name. Without a contract the extras
    // stay as the caller gave them.
    std::erase_if(extras, [](const auto& entry) { return entry.first == "provider_contract"; });
    extras.emplace_back("provider_contract", *contract);
  }
  std::erase_if(extras, [](const auto& entry) { return entry.first == "prompt"; });
  // The entry joins contract version, sampling version and prompt digest with colons, so a change
  // to any of them misses the older entries. "prompt" is a reserved name: a caller's own entry
  // under it has just been removed.
  extras.emplace_back("prompt", std::string(QUERY_TRANSFORM_PROMPT_CONTRACT_VERSION) + ":" +
                                    std::string(QUERY_TRANSFORM_SAMPLING_VERSION) + ":" + prompt_sha);
  return llm_cache::expansion_cache_key(func_name, query, model_id, std::move(extras));
}

// Neither reads nor writes the cache; callers look up first and store after parsing.
std::string llm_generate(clients::Clients& clients, const std::string& prompt, std::string_view system_prompt,
                         std::int64_t max_tokens, const ChannelCall& call) {
  const std::string model = model_settings(clients).model;
  clients::GenerateOptions options;
  options.system_prompt = std::string(system_prompt);
  options.sampling_kwargs = call.exploratory ? clients::exploratory_query_transform_sampling_kwargs(model)
                                             : clients::deterministic_query_transform_sampling_kwargs(model);
  if (call.timeout_s) {
    // A channel with a time budget makes exactly one attempt within it.
    options.timeout = *call.timeout_s;
    options.max_retries = 0;
  } else if (call.max_retries) {
    // Reached only without a time budget, which outranks a retry count. With neither set, the
    // default of GenerateOptions stands.
    options.max_retries = *call.max_retries;
  }
  // On this path the text is returned without a look at the finish reason, so a cut-off answer is
  // left to the channel's parser.
  if (!call.require_complete) return clients.llm_generate(prompt, max_tokens, options);
  const clients::LLMGenerateResult result = clients.llm_generate_with_meta(prompt, max_tokens, options);
  // A missing finish reason also differs from "stop", so it counts as incomplete just like
  // "length".
  if (result.finish_reason != "stop") {
    throw rt::ValueError("incomplete LLM generation: finish_reason=" + result.finish_reason.value_or("None") +
                         " request_id=" + result.provider_request_id.value_or("None"));
  }
  return result.text;
}

}  // namespace kavri::query_channels::detail
