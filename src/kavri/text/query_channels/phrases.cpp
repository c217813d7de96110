// The keyword-phrase channels of the lexical retrieval plans: grounded phrases
// (deterministic) and lexical search hypotheses (exploratory), each kept only
// where a line repeats an anchor of the query.
#include "kavri/llm/clients/clients.h"
#include "kavri/text/query_channels/channel_support.h"
#include "kavri/text/query_channels/query_channels.h"
#include "kavri/rt/pyfmt.h"

namespace kavri::query_channels {

namespace {

// The inputs that change a phrase channel's output besides the query and prompt.
llm_cache::KeyParams phrase_key_fields(const std::string& query, const PhraseOptions& options) {
  // An absent intent or context shares its key with an empty one. The time budget and
  // raise_on_error stay out because they do not alter a stored result. The anchor rule's version
  // is included since lines are cached after filtering, and entries filtered under another version
  // must not be reused.
  return {{"code_mode", options.code_mode ? "True" : "False"},
          {"code_lang", options.code_lang},
          {"intent", options.intent.value_or("")},
          {"ctx", options.project_context.value_or("")},
          {"anchor_validation", std::string(detail::query_anchor_validation_version(query, options.code_mode))}};
}

std::vector<std::string> first_n(std::vector<std::string> items, std::size_t n) {
  // The size test keeps resize from padding a short list with empty strings: 3 items with n = 5
  // stay 3.
  if (items.size() > n) items.resize(n);
  return items;
}

}  // namespace

std::vector<std::string> extract_llm_phrases(const std::string& query, clients::Clients& clients,
                                             const PhraseOptions& options) {
  // Obtaining the cache and looking up the key happen before the guard, so their errors reach the
  // caller whatever raise_on_error says. The store further down is inside it.
  const auto cache = detail::llm_cache(clients);
  const llm_cache::KeyParams fields = phrase_key_fields(query, options);
  // The language hint is filled in before the key is built, because the key covers the system
  // prompt actually sent.
  const std::string system_prompt = options.code_mode
                                        ? detail::fill_language_hint(CODE_LLM_PHRASE_PROMPT, options.code_lang)
                                        : std::string(LLM_PHRASE_PROMPT);
  const std::string key =
      detail::query_transform_cache_key("extract_llm_phrases", query, clients, system_prompt, fields);
  if (auto cached = detail::cached_string_list(detail::llm_cache_get(*cache, key, clients))) return *cached;
  const std::string prompt = detail::query_user_prompt(query, "output", options.intent, options.project_context);

  // Declared outside the guard so that the failure handler can log the answer. It is still empty
  // there when the model call itself threw, and holds the full text when a later step did.
  std::string raw;
  detail::ChannelCall call;
  call.timeout_s = options.timeout_s;
  return detail::channel_guard<std::vector<std::string>>(
      options.raise_on_error,
      [&] {
        raw = detail::llm_generate(clients, prompt, system_prompt, LLM_PHRASE_MAX_TOKENS, call);
        // The limit of 3 applies before the two filters, so fewer may remain: of three parsed
        // lines, one repeating the query and one without an anchor leave a single phrase.
        std::vector<std::string> lines = detail::parse_lex_lines(raw, 3);
        lines = detail::dedupe_query_lines(lines, query);
        lines = detail::filter_anchored_query_lines(lines, query, options.code_mode);
        // Only a non-empty list is stored, so a query whose lines were all dropped goes to the
        // model again next time.
        if (!lines.empty()) cache->put(key, detail::string_list_json(lines));
        return lines;
      },
      [&] {
        detail::channel_logger().warning("LLM phrase extraction failed, raw={}{}", rt::pyfmt::py_repr(raw),
                                         rt::log::exception_text());
      },
      std::vector<std::string>{});
}

// Follows the same steps as extract_llm_phrases, but the cached list and the returned list can
// differ: the whole filtered list is stored, and the cut to n happens only on return, on a hit as
// on a miss.
std::vector<std::string> query_expand(const std::string& query, clients::Clients& clients, std::size_t n,
                                      const PhraseOptions& options) {
  const auto cache = detail::llm_cache(clients);
  const llm_cache::KeyParams fields = phrase_key_fields(query, options);
  const std::string system_prompt = options.code_mode
                                        ? detail::fill_language_hint(CODE_QUERY_EXPAND_PROMPT, options.code_lang)
                                        : std::string(QUERY_EXPAND_PROMPT);
  // `n` stays out of the key: one entry of up to 5 lines serves every n.
  const std::string key = detail::query_transform_cache_key("query_expand", query, clients, system_prompt, fields);
  if (auto cached = detail::cached_string_list(detail::llm_cache_get(*cache, key, clients))) {
    // With 5 lines stored, a call with n = 2 gets the first two and a later one with n = 4 gets
    // four, without another model call.
    return first_n(std::move(*cached), n);
  }
  const std::string prompt = detail::query_user_prompt(query, "output", options.intent, options.project_context);

  std::string raw;
  detail::ChannelCall call;
  call.timeout_s = options.timeout_s;
  call.exploratory = true;
  return detail::channel_guard<std::vector<std::string>>(
      options.raise_on_error,
      [&] {
        raw = detail::llm_generate(clients, prompt, system_prompt, QUERY_EXPAND_MAX_TOKENS, call);
        // The parse limit is the cache size rather than n; otherwise a first call with n = 1 would
        // store one line, and later callers wanting more would be served that short list. An n
        // above the limit therefore yields no extra lines.
        std::vector<std::string> lines = detail::parse_lex_lines(raw, QUERY_EXPAND_CACHE_ITEMS);
        lines = detail::dedupe_query_lines(lines, query);
        if (lines.empty()) return lines;
        lines = detail::filter_anchored_query_lines(lines, query, options.code_mode);
        // The store has to come before the return, which moves the list away and shortens it. Even
        // n = 0 fills the cache, though it returns nothing.
        if (!lines.empty()) cache->put(key, detail::string_list_json(lines));
        return first_n(std::move(lines), n);
      },
      [&] {
        detail::channel_logger().warning("LLM query expand failed, raw={}{}", rt::pyfmt::py_repr(raw),
                                         rt::log::exception_text());
      },
      std::vector<std::string>{});
}

}  // namespace kavri::query_channels
