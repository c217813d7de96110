// The settings schema the configuration editors show, and the check that vets a
// proposed configuration write before anything is stored.
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "kavri/config/settings.h"
#include "kavri/rt/pyfmt.h"

namespace kavri::config {

namespace {

// Turns the static field list of Settings into rows for an editor, and tries out a proposed set of
// environment changes before they are stored. For the schema, a default-built Settings supplies
// the values, Settings::fields() supplies the order and the visibility, and FIELD_META adds group
// and description by name. The check goes the other way: it gathers the values to be set into a
// map and has from_env build a throwaway Settings from them. Neither path changes shared state, so
// they can be called in any order.
struct FieldMeta {
  std::string_view name;
  std::string_view group;
  std::string_view desc;
};

// Group and description of every user-visible field; fields without an entry would
// show as group "Other" with no description.
constexpr FieldMeta FIELD_META[] = {
    {"api_key", "API", "Global fallback API key for remote services"},
    {"embedding_url", "Embedding", "Embedding service URL (OpenAI-compatible)"},
    {"embed_model", "Embedding", "Embedding model name"},
    {"embedding_api_key", "Embedding", "Optional API key override for embedding endpoint; falls back to global API key when empty"},
    {"embed_query_prefix", "Embedding", "Query text prefix (e.g. 'Query: '); auto-detected for known models if empty"},
    {"embed_doc_prefix", "Embedding", "Document text prefix (e.g. 'Document: '); auto-detected for known models if empty"},
    {"sparse_url", "Sparse", "Optional TEI SPLADE endpoint"},
    {"sparse_model", "Sparse", "Expected sparse endpoint model identity"},
    {"sparse_api_key", "Sparse", "API key for the sparse endpoint"},
    {"sparse_tokenizer_path", "Sparse", "Tokenizer JSON matching the sparse endpoint"},
    {"fast_sparse_expansion", "Sparse", "Enable corpus-grounded fast query expansion"},
    {"llm_url", "LLM", "LLM service URL (OpenAI-compatible)"},
    {"llm_model", "LLM", "LLM model name"},
    {"llm_context_window_tokens", "LLM", "Total model context window in tokens; 0 means unknown"},
    {"llm_api_key", "LLM", "Optional API key override for LLM endpoint; falls back to global API key when empty"},
    {"llm_api_format", "LLM", "LLM API wire format: auto, chat, or responses"},
    {"llm_extra_body", "LLM", "Optional JSON object merged into LLM request body (e.g. reasoning_effort, top_k). Leave empty to use kavri defaults"},
    {"ask_llm_url", "Ask LLM", "Optional dedicated LLM endpoint for `kavri ask`; falls back to LLM endpoint when empty"},
    {"ask_llm_model", "Ask LLM", "Optional dedicated model for `kavri ask`; falls back to LLM model when empty"},
    {"ask_llm_context_window_tokens", "Ask LLM", "Total context window for the effective ask endpoint/model; 0 means unknown. The shared LLM value is inherited only when endpoint and model both match"},
    {"ask_llm_api_key", "Ask LLM", "Optional API key for ask endpoint; falls back to LLM API key, then global API key"},
    {"ask_llm_extra_body", "Ask LLM", "Optional JSON object for ask-only extras. When set, replaces llm_extra_body in the ask request (across vendors too)"},
    {"rerank_url", "Rerank", "Rerank service URL"},
    {"rerank_model", "Rerank", "Rerank model name"},
    {"final_rerank_model", "Rerank", "Optional normal-mode final model over up to 2x top_k; pointwise scores are cached per document while Jina reranks uncached"},
    {"rerank_api_key", "Rerank", "Optional API key override for rerank endpoint; falls back to global API key when empty"},
    {"rerank_api_format", "Rerank", "API format: omlx or tei"},
    {"rerank_instruction", "Rerank", "Optional Qwen3 rerank instruction sent as the official `instruct` parameter"},
    {"rerank_task", "Rerank", "Optional Qwen3 rerank task text; used when rerank_instruction is empty"},
    {"ocr_url", "OCR", "OCR service URL (OpenAI-compatible)"},
    {"ocr_api_key", "OCR", "Optional API key override for OCR endpoint; falls back to LLM API key, then global API key"},
    {"ocr_model", "OCR", "Vision model for OCR"},
    {"decision_url", "Decision Judge", "Base URL of a Tarmelion decision endpoint (POST <url>/v1/tarmelion); when set with decision_model, issue-shaped code pages and document windows are ordered by it, Ultra uses it as the final-sort model unless one is configured explicitly, and mem_decision_judge routes memory maintain's yes/no confirmations to it"},
    {"decision_api_key", "Decision Judge", "Bearer token for decision_url"},
    {"decision_model", "Decision Judge", "Decision model name sent to decision_url"},
    {"searxng_url", "Web Search", "SearXNG instance URL"},
    {"searxng_api_key", "Web Search", "Optional bearer token for authenticated SearXNG deployments"},
    {"searxng_engines", "Web Search", "Comma-separated SearXNG engine names to pin (empty = the instance's default set)"},
    {"web_search_provider", "Web Search", "Web search provider id: searxng, tavily, serper, exa, or an installed extension id; empty auto-detects from the built-in provider credentials"},
    {"tavily_api_key", "Web Search", "Tavily API key"},
    {"serper_api_key", "Web Search", "Serper API key"},
    {"exa_api_key", "Web Search", "Exa API key"},
    {"web_search_url", "Web Search", "Endpoint passed to an installed extension provider"},
    {"web_search_api_key", "Web Search", "API key passed to an installed extension provider"},
    {"isearch_default_source", "Internal Search", "Default source id from an installed and qualified plugin"},
    {"embed_dim", "Embedding", "Embedding vector dimension (auto-detected by kavri setup; must match model output)"},
    {"rerank_cap", "Rerank", "Judge budget: candidates entering chunk-level rerank; also caps fused candidates, so a cap below the page size shortens the page (default: 100; local finalize pool = max(candidate window, 10, cap/2))"},
};

// Scans the table from the top and returns the first entry with exactly this name, case included.
// The pointer refers to the constexpr table, so it stays valid for the whole run and must not be
// freed. Null means the field has no entry, and the caller has to supply the fallback texts.
const FieldMeta* meta_of(std::string_view name) {
  for (const auto& m : FIELD_META) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

std::string default_text(const Settings& defaults, const FieldInfo& field) {
  // The variant holds a pointer to a data member of Settings, so the lambda is compiled once for
  // each member type the variant can hold. The branches need if constexpr because each body
  // compiles only for its own type: a string, for example, cannot go to std::to_string.
  return std::visit(
      [&](auto member) -> std::string {
        const auto& value = defaults.*member;
        using T = std::remove_cvref_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return value;
        } else if constexpr (std::is_same_v<T, bool>) {
          // This test has to come before the fallback below, because std::to_string accepts a bool
          // too and would give "1" or "0" instead of the words.
          return value ? "True" : "False";
        } else if constexpr (std::is_same_v<T, double>) {
          // std::to_string would fix the text at six decimals, turning 0.5 into "0.500000" and
          // 0.0000001 into "0.000000".
          return rt::pyfmt::py_repr(value);
        } else {
          // Integer members end up here. A new member type that std::to_string cannot take stops
          // the build at this line, which is the sign that it needs a branch of its own.
          return std::to_string(value);
        }
      },
      field.member);
}

}  // namespace

std::vector<SettingsSchemaEntry> get_settings_schema() {
  // The code defaults, never what an environment holds: the schema is the same for
  // every caller of one process.
  Settings defaults;
  // Runs before any field is read, so each default shown is the value as it stands after this
  // step, not the bare member initialiser.
  defaults.post_init();
  std::vector<SettingsSchemaEntry> out;
  for (const FieldInfo& field : Settings::fields()) {
    // Hidden fields are dropped before the lookup, so they need no entry in FIELD_META.
    if (!field.visible) continue;
    const FieldMeta* meta = meta_of(field.name);
    // The row is filled by position, so these values must stay in the order of the members of
    // SettingsSchemaEntry. The name is the key for both the variable and the table lookup. The
    // texts are built as new strings, so a row does not depend on the defaults object, which dies
    // when the function returns.
    out.push_back({std::string(field.name), Settings::variable_of(field.name),
                   std::string(field_type_name(field.type)), default_text(defaults, field),
                   meta ? std::string(meta->group) : "Other", field.sensitive,
                   meta ? std::string(meta->desc) : ""});
  }
  return out;
}

// Returns nothing and discards the settings it builds, so an exception from from_env is the only
// way a bad value is reported. Callers must therefore run this before storing and let the
// exception stop the write. With one name set to "5" and another marked for deletion, only the "5"
// is tried.
void Settings::validate_candidate_env(const EnvChanges& values) {
  EnvMap candidate;
  for (const auto& [name, value] : values) {
    // An entry without a value is a deletion and is left out. A present but empty string is still
    // a value and goes into the trial map.
    if (value) candidate[name] = *value;
  }
  // Deletions alone can never make a later construction fail.
  if (candidate.empty()) return;
  // The baseline is the code defaults, not the live environment, so a malformed
  // value stored elsewhere never blocks a write that repairs it.
  (void)from_env(std::nullopt, &candidate);
}

}  // namespace kavri::config
