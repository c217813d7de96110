/*
 * Asks a model to choose ids and accepts the answer only if it satisfies a parse policy.
 * execute_llm_selector takes the raw answer from a cache or a generate call, parses it, and on an
 * invalid answer asks once more with a repair prompt. Parsing is all or nothing, so an empty list
 * can mean a bad answer or a permitted empty choice; llm_selector_declined separates the two. A
 * newly generated, accepted answer gets a closure that writes it to the cache, run at once or left
 * in the result.
 */
#include "kavri/llm/llm_selector.h"

#include <exception>
#include <string>
#include <utility>

#include "kavri/store/cache_accounting.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/llm/clients/provider_policy.h"
#include "kavri/config/settings.h"
#include "kavri/store/llm_cache.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"

namespace kavri::llm_selector {

namespace {

// The decoded JSON object of an answer, or none.
std::optional<Json> answer_object(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  const std::string payload = clients::extract_json_payload(*raw);
  if (payload.empty()) return std::nullopt;
  // Malformed JSON counts as an ordinary invalid answer, so the error stops here and the caller
  // can still try the repair prompt.
  try {
    Json value = rt::json_text::loads(payload);
    if (!value.is_object()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The value under the first output key the object holds.
const Json* first_output_value(const Json& object, const LLMSelectorParsePolicy& policy) {
  // The policy's key order decides, not the object's. The first key present wins even if its value
  // is unusable; later keys are then not tried. The returned pointer refers into `object`, which
  // must outlive it.
  for (const std::string& key : policy.output_keys) {
    const auto it = object.find(key);
    if (it != object.end()) return &*it;
  }
  return nullptr;
}

// Worked out afresh before each generation, so a repair call gets only the time still left: a 30 s
// timeout with 12 s remaining gives 12. A deadline that has run out throws instead of starting a
// call.
std::optional<double> generation_timeout(const ExecuteOptions& options) {
  if (options.deadline.is_none()) return options.timeout_s;
  const double remaining = std::max(0.0, options.deadline.remaining().value_or(0.0));
  if (remaining <= 0.0) throw rt::TimeoutError(std::string(DEADLINE_MESSAGE));
  if (options.timeout_s) return std::min(*options.timeout_s, remaining);
  return remaining;
}

}  // namespace

// One bad element rejects the whole answer; no partial list is returned. Accepted ids keep the
// model's order.
std::vector<std::string> parse_llm_selector_ids(const std::optional<std::string>& raw,
                                                const LLMSelectorParsePolicy& policy) {
  const auto object = answer_object(raw);
  if (!object) return {};
  const Json* value = first_output_value(*object, policy);
  if (value == nullptr || !value->is_array()) return {};
  const auto length = static_cast<std::int64_t>(value->size());
  // With min_count 2 and expected_count 5, two to five ids pass; without min_count, exactly five
  // are required.
  if (policy.min_count) {
    if (length < *policy.min_count || length > policy.expected_count) return {};
  } else if (length != policy.expected_count) {
    return {};
  }
  if (length == 0) return {};
  std::vector<std::string> accepted;
  std::set<std::string> seen;
  for (const Json& item : *value) {
    if (!item.is_string()) return {};
    // Ids are compared and returned stripped, so " d3 " matches "d3", and the two together count
    // as a duplicate.
    std::string id = rt::text::strip(item.get<std::string>());
    if (!policy.valid_ids.count(id) || seen.count(id)) return {};
    seen.insert(id);
    accepted.push_back(std::move(id));
  }
  // This size check keeps the indexing below in bounds. The prefix must open the answer in the
  // same order, while required_ids may stand anywhere in it.
  if (policy.required_prefix.size() > accepted.size()) return {};
  for (std::size_t i = 0; i < policy.required_prefix.size(); ++i) {
    if (accepted[i] != policy.required_prefix[i]) return {};
  }
  for (const std::string& id : policy.required_ids) {
    if (!seen.count(id)) return {};
  }
  return accepted;
}

// Only an explicit empty array under a policy with min_count 0 is a decline. A missing key, a null
// or unreadable JSON is not, and so leads to a retry.
bool llm_selector_declined(const std::optional<std::string>& raw, const LLMSelectorParsePolicy& policy) {
  if (!policy.min_count || *policy.min_count != 0) return false;
  const auto object = answer_object(raw);
  if (!object) return false;
  const Json* value = first_output_value(*object, policy);
  return value != nullptr && value->is_array() && value->empty();
}

std::string llm_selector_raw_preview(const std::optional<std::string>& raw) {
  if (!raw) return "";
  return rt::text::cp_prefix(*raw, RAW_PREVIEW_CHARS);
}

std::string llm_selector_retry_prompt(const std::string& prompt, const std::optional<std::string>& invalid_raw) {
  std::optional<Json> object;
  try {
    Json value = rt::json_text::loads(prompt);
    if (value.is_object()) object = std::move(value);
  } catch (const std::exception&) {
  }
  // A prompt that is not a JSON object gets the instruction appended as text, without the preview
  // of the failed answer. An object prompt gets both as members and so stays valid JSON.
  if (!object) return prompt + "\n\n" + std::string(RETRY_INSTRUCTION);
  (*object)["retry_instruction"] = std::string(RETRY_INSTRUCTION);
  (*object)["previous_invalid_output_preview"] = llm_selector_raw_preview(invalid_raw);
  rt::json_text::DumpOptions options;
  options.ensure_ascii = false;
  return rt::json_text::dumps(*object, options);
}

std::optional<std::string> llm_selector_cache_key(std::string_view query, std::string_view prompt,
                                                  const config::Settings* settings, std::int64_t top_k,
                                                  std::string_view system_prompt, std::string_view cache_namespace,
                                                  std::string_view version) {
  // No key means no caching: execute_llm_selector then neither opens the cache nor publishes to
  // it.
  if (settings == nullptr) return std::nullopt;
  if (settings->llm_url.empty() || settings->llm_model.empty()) return std::nullopt;
  // Whatever can change the answer belongs in the key. The extra body is part of the model
  // identity, and the two prompts enter ctx as digests, so editing either one misses the older
  // entries.
  const std::string model_id = settings->llm_url + "|" + settings->llm_model + "|extra_body=" + settings->llm_extra_body;
  const std::string ctx = "top_k=" + std::to_string(top_k) + "|selector=" + std::string(version) +
                          "|prompt_sha256=" + rt::digest::sha256_hex(prompt) +
                          "|system_sha256=" + rt::digest::sha256_hex(system_prompt);
  return llm_cache::expansion_cache_key(cache_namespace, query, model_id, {{"ctx", ctx}});
}

std::optional<Json> llm_selector_sampling_kwargs(const config::Settings* settings) {
  if (settings == nullptr) return std::nullopt;
  std::string model = rt::text::lower(rt::text::strip(settings->llm_model));
  // Only the part after the last slash is searched: "Org/Qwen3-8B" becomes "qwen3-8b" and matches,
  // while "qwen3/other" does not.
  if (const auto slash = model.rfind('/'); slash != std::string::npos) model = model.substr(slash + 1);
  if (model.find("qwen3") == std::string::npos) return std::nullopt;
  return Json{{"temperature", 0.0}, {"top_p", 1.0}, {"presence_penalty", 0.0}};
}

// The returned function holds `clients` by reference, so that object must outlive it; the system
// prompt is moved in and owned.
GenerateFn selector_generator(clients::Clients& clients, std::string system_prompt, std::int64_t max_tokens,
                              std::optional<double> timeout_s) {
  return [&clients, system_prompt = std::move(system_prompt), max_tokens, timeout_s](
             const std::string& generation_prompt, std::optional<double> generation_timeout_s) {
    clients::GenerateOptions options;
    options.system_prompt = system_prompt;
    // The timeout passed with a call wins; the one given at construction is the fallback.
    options.timeout = generation_timeout_s ? generation_timeout_s : timeout_s;
    options.max_retries = 0;
    if (auto sampling = llm_selector_sampling_kwargs(clients.settings.get())) options.sampling_kwargs = std::move(*sampling);
    clients::LLMGenerateResult result = clients.llm_generate_with_meta(generation_prompt, max_tokens, options);
    return LLMSelectorGeneration{std::move(result.text), std::move(result.finish_reason)};
  };
}

LLMSelectorExecution execute_llm_selector(const std::string& query, const std::string& prompt,
                                          clients::Clients* clients, const ExecuteOptions& options) {
  const config::Settings* settings = clients != nullptr ? clients->settings.get() : nullptr;
  const auto cache_key = llm_selector_cache_key(query, prompt, settings, options.top_k, options.system_prompt,
                                                options.cache_namespace, options.cache_version);
  // Cache use is booked on accounting_clients when given, otherwise on the clients themselves;
  // with neither, accounting() yields null.
  clients::Clients* owner = options.accounting_clients != nullptr ? options.accounting_clients : clients;
  auto accounting = [&]() -> cache_accounting::CacheAccounting* {
    return owner != nullptr ? owner->cache_accounting.get() : nullptr;
  };
  LLMSelectorExecution execution;
  std::shared_ptr<llm_cache::LLMCache> cache;
  if (cache_key && options.cache_factory) {
    try {
      cache = options.cache_factory();
    } catch (...) {
      // A factory that throws is recorded and then fails the call; it is not treated as a cache
      // miss.
      if (auto* acc = accounting()) acc->record(options.cache_component, 0, 0, 1);
      throw;
    }
    if (cache) {
      const auto cached = cache->get(*cache_key, accounting(), options.cache_component);
      // A cached value that is not a string is ignored, and generation goes ahead as on a miss.
      if (cached && cached->is_string()) {
        execution.raw = cached->get<std::string>();
        execution.cache_hit = true;
      }
    }
  }
  if (!execution.raw) {
    LLMSelectorGeneration generation = options.generate(prompt, generation_timeout(options));
    execution.raw = std::move(generation.text);
    execution.finish_reason = std::move(generation.finish_reason);
  }
  execution.selection_attempts = 1;
  // Cached answers are parsed against the current policy too, so a hit can prove invalid and still
  // lead to a repair call.
  execution.selected_ids = parse_llm_selector_ids(execution.raw, options.parse_policy);
  if (execution.selected_ids.empty() && !llm_selector_declined(execution.raw, options.parse_policy)) {
    // The details of the failed answer are saved before the repair call overwrites raw and
    // finish_reason. They stay set even if the repair succeeds.
    execution.invalid_selection_reason = std::string(INVALID_SELECTION_REASON);
    execution.invalid_selection_retries = 1;
    execution.invalid_selection_raw_preview = llm_selector_raw_preview(execution.raw);
    execution.invalid_selection_finish_reason = execution.finish_reason;
    const std::string repair = llm_selector_retry_prompt(prompt, execution.raw);
    LLMSelectorGeneration generation = options.generate(repair, generation_timeout(options));
    execution.raw = std::move(generation.text);
    execution.finish_reason = std::move(generation.finish_reason);
    execution.selection_attempts = 2;
    // There is no third attempt: if this parse fails too, the result goes back with no ids and the
    // invalid reason set.
    execution.selected_ids = parse_llm_selector_ids(execution.raw, options.parse_policy);
  }
  // A plain hit is not written back, but a repaired one is, replacing the bad entry under the same
  // key. Answers without ids, declines included, are not stored.
  const bool due = !execution.selected_ids.empty() && execution.raw && cache_key && cache &&
                   (!execution.cache_hit || execution.invalid_selection_retries > 0);
  if (due) {
    // The closure owns copies of the key, the answer and the shared cache pointer, so it can run
    // after this function returns. The deadline is checked when it runs, and a late run writes
    // nothing.
    execution.cache_publication = [cache, key = *cache_key, raw = *execution.raw, deadline = options.deadline]() {
      if (deadline.expired()) return;
      cache->put(key, Json(raw));
    };
  }
  if (options.publish_cache) execution.publish_cache();
  return execution;
}

}  // namespace kavri::llm_selector
