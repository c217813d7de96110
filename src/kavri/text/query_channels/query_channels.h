// Query channels: the model-backed operations that turn a query into the input
// of one search channel (sub-questions, a one-line rewrite, keyword phrases,
// lexical expansions), each through one cached, budgeted model call.
//
// A cached channel runs the same spine (runtime.cpp): it takes the process-wide
// LLM result cache (llm_cache), builds its key with query_transform_cache_key
// from its name, the query, the model identity, a digest of its fixed system
// prompt and the contract and sampling versions plus its own inputs, and looks
// it up, counted under the accounting component "llm_query_expansion". On a miss
// it renders the user message, where the request data travels only inside named
// sections whose closing tags are neutralized (rendering.cpp), makes one call
// through llm_generate, parses the answer into lines (rendering.cpp), keeps the
// lines that share an anchor with the query where the channel filters
// (anchors.cpp), stores a non-empty result and returns it. The fixed prompts,
// their version tags, token budgets and the module's patterns live in
// catalog.cpp. A channel that meets a model failure returns an empty result with
// a warning, unless its caller asked for the error with raise_on_error.
//
// The normal-mode planner calls multi_query_decompose, extract_llm_phrases,
// query_expand, translate_to_english, reasoning_expand and skill_capability_expand
// on its channel workers (the local expansion path runs the translation beside its
// model for CJK queries), always with raise_on_error and its model time budget; the
// pipeline driver calls grounded_intent after its first pass. answer_based_query,
// extract_entities, ner_extract, multi_angle_expand, cot_expand and
// expand_search_keywords are public operations no search stage calls.
// The query-transform channels call detail::query_user_prompt and
// detail::first_line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/store/llm_cache.h"
#include "kavri/text/query_intent.h"

namespace kavri::clients {
class Clients;
}  // namespace kavri::clients
namespace kavri::rt::re {
class Pattern;
}  // namespace kavri::rt::re

namespace kavri::query_channels {

// ---------------------------------------------------------------------------
// Version tags

// The system/user prompt contract bound into every channel's cache key.
inline constexpr std::string_view QUERY_TRANSFORM_PROMPT_CONTRACT_VERSION = "grounded-system-user-v3";
// The sampling policy of llm_generate, bound into every channel's cache key.
inline constexpr std::string_view QUERY_TRANSFORM_SAMPLING_VERSION =
    "grounded-greedy-exploratory-qwen36-presence0-v1";
inline constexpr std::string_view REASONING_EXPAND_PROMPT_VERSION = "grounded-evidence-v2";
inline constexpr std::string_view LLM_PHRASE_PROMPT_VERSION = "grounded-anchor-routes-v2";
inline constexpr std::string_view QUERY_EXPAND_PROMPT_VERSION = "bounded-bridge-lex-v3";
inline constexpr std::string_view HYDE_PROMPT_VERSION = "bounded-bridge-hypothesis-v3";
inline constexpr std::string_view SKILL_CAPABILITY_PROMPT_VERSION = "capability-description-v3";
inline constexpr std::string_view GROUNDED_INTENT_PROMPT_VERSION = "grounded-evidence-intent-v3";
inline constexpr std::string_view QUERY_ANCHOR_VALIDATION_VERSION = "identifier-subtokens-v2";
inline constexpr std::string_view CODE_CJK_QUERY_ANCHOR_VALIDATION_VERSION = "identifier-prefix-lines-cjk-v5";

// The accounting component of every channel lookup.
inline constexpr std::string_view CHANNEL_CACHE_COMPONENT = "llm_query_expansion";

// ---------------------------------------------------------------------------
// Prompt catalog: the fixed system prompt of every channel. The two code
// prompts hold the placeholder "{language_hint}" once, at the start of a rule
// line; every other prompt is sent exactly as stored.

extern const std::string_view LLM_ENTITY_PROMPT;
extern const std::string_view MULTI_QUERY_PROMPT;
extern const std::string_view MULTI_ANGLE_PROMPT;
extern const std::string_view COT_EXPAND_PROMPT;
extern const std::string_view ANSWER_QUERY_PROMPT;
extern const std::string_view REASONING_EXPAND_PROMPT;
extern const std::string_view REASONING_CODE_EXPAND_PROMPT;
extern const std::string_view TRANSLATE_PROMPT;
extern const std::string_view LLM_EXPAND_PROMPT;
extern const std::string_view LLM_PHRASE_PROMPT;
extern const std::string_view CODE_LLM_PHRASE_PROMPT;
extern const std::string_view QUERY_EXPAND_PROMPT;
extern const std::string_view CODE_QUERY_EXPAND_PROMPT;
extern const std::string_view SKILL_CAPABILITY_PROMPT;
extern const std::string_view GROUNDED_INTENT_PROMPT;

// Token budgets of the channel calls.
inline constexpr std::int64_t MULTI_QUERY_MAX_TOKENS = 200;
inline constexpr std::int64_t MULTI_ANGLE_MAX_TOKENS = 300;
inline constexpr std::int64_t COT_EXPAND_MAX_TOKENS = 400;
inline constexpr std::int64_t ANSWER_QUERY_MAX_TOKENS = 256;
inline constexpr std::int64_t REASONING_EXPAND_MAX_TOKENS = 300;
inline constexpr std::int64_t TRANSLATE_MAX_TOKENS = 100;
inline constexpr std::int64_t LLM_EXPAND_MAX_TOKENS = 300;
inline constexpr std::int64_t LLM_PHRASE_MAX_TOKENS = 180;
inline constexpr std::int64_t QUERY_EXPAND_MAX_TOKENS = 300;
inline constexpr std::int64_t GROUNDED_INTENT_MAX_TOKENS = 300;
inline constexpr std::int64_t ENTITY_MAX_TOKENS = 500;

// Other limits of the channels.
inline constexpr std::size_t COT_MAX_TERMS = 12;
inline constexpr std::size_t QUERY_EXPAND_CACHE_ITEMS = 5;
inline constexpr std::size_t GROUNDED_INTENT_MAX_FILES = 20;
inline constexpr std::size_t GROUNDED_INTENT_LINE_CHARS = 160;
inline constexpr std::size_t NER_MAX_NAMES = 10;
inline constexpr std::string_view GROUNDED_INTENT_TAGS[] = {"question", "candidates"};

// ---------------------------------------------------------------------------
// Channels

// Options of multi_query_decompose beyond the query and the bundle.
struct DecomposeOptions {
  std::optional<std::string> project_context;
  std::optional<std::string> intent;
  // The query goes to a lexical web provider: alternate names are removed first.
  bool provider_search = false;
  std::optional<double> timeout_s;
  bool raise_on_error = false;
};

// One to four independent sub-questions, in the model's order; [] on an empty
// answer or (without raise_on_error) a failed call.
std::vector<std::string> multi_query_decompose(const std::string& query, clients::Clients& clients,
                                               const DecomposeOptions& options = {});

// One short evidence-seeking sentence (or clarification question); "" on an
// empty answer or a failed call.
std::string answer_based_query(const std::string& query, clients::Clients& clients,
                               const std::optional<std::string>& project_context = std::nullopt,
                               std::optional<double> timeout_s = std::nullopt);

// The query as an English search query, from the strict one-line envelope
// "translation: <query>" of a generation that finished with "stop"; cached per
// query, model and project context (which the model never sees). An invalid or
// cut-off answer stores nothing and fails with ValueError "incomplete or invalid
// translation output" (or the incomplete-generation error): raised with
// raise_on_error, else logged "Translation failed" and "".
std::string translate_to_english(const std::string& query, clients::Clients& clients,
                                 const std::optional<std::string>& project_context = std::nullopt,
                                 std::optional<double> timeout_s = std::nullopt, bool raise_on_error = false);

// Options of the two keyword-phrase channels.
struct PhraseOptions {
  std::optional<std::string> intent;
  std::optional<std::string> project_context;
  bool code_mode = false;
  std::string code_lang = "go";
  std::optional<double> timeout_s;
  bool raise_on_error = false;
};

// Two or three grounded keyword phrases (at most 3), deterministic sampling.
std::vector<std::string> extract_llm_phrases(const std::string& query, clients::Clients& clients,
                                             const PhraseOptions& options = {});

// One evidence row of grounded intent: display path, line number, line text.
struct GroundedEvidenceRow {
  std::string path;
  std::int64_t line_number = 0;
  std::string content;
};

// The prompt lines "- <path> L<line>: <content>" of grounded intent: whitespace
// runs collapsed, content cut to line_chars characters, one line per path (its
// first row wins), at most max_files lines.
std::vector<std::string> grounded_intent_candidate_lines(const std::vector<GroundedEvidenceRow>& entries,
                                                         std::size_t max_files = 20, std::size_t line_chars = 160);

// The judge intent written from first-pass evidence lines with one model call:
// one whitespace-collapsed paragraph, or "" when there are no lines (no cache
// access then) or the model gave nothing usable. Non-empty results are cached by
// query, prompt version, model and the digest of the evidence. A failure returns
// "" with a warning, or is raised with raise_on_error.
std::string grounded_intent(const std::string& query, const std::vector<std::string>& candidate_lines,
                            clients::Clients& clients, std::optional<double> timeout_s = std::nullopt,
                            bool raise_on_error = false);

// The one normalization rule of intent text (query_intent).
using query_intent::normalize_intent;

// Up to `n` (and at most QUERY_EXPAND_CACHE_ITEMS) lexical search hypotheses,
// exploratory sampling. One cached entry of up to 5 lines serves every `n`.
std::vector<std::string> query_expand(const std::string& query, clients::Clients& clients, std::size_t n = 5,
                                      const PhraseOptions& options = {});

// Options of reasoning_expand beyond the query and the bundle.
struct ReasoningOptions {
  std::optional<std::string> project_context;
  // Asks for the architecture layer and kinds of code artifacts instead of the
  // document, section or concept.
  bool code_mode = false;
  std::optional<double> timeout_s;
  bool raise_on_error = false;
};

// A description of where the evidence for the query would be found (1-2
// sentences, line breaks kept), deterministic sampling; "" on an empty answer
// or (without raise_on_error) any failure, the cache steps included. Non-empty
// answers are cached by query, mode, prompt version and project context.
std::string reasoning_expand(const std::string& query, clients::Clients& clients, const ReasoningOptions& options = {});

// Options of skill_capability_expand beyond the query and the bundle.
struct SkillCapabilityOptions {
  std::optional<std::string> intent;
  std::optional<double> timeout_s;
  bool raise_on_error = false;
};

// Zero to three hypothetical descriptions of reusable skills that would serve
// the request, from one strictly parsed answer ("capability: ..." lines closed
// by END, or NONE). Descriptions that echo the query or an earlier one are
// dropped; the list is cached whatever its length, so NONE is remembered too.
// Any failure (a breach of the answer protocol included) returns [] with a
// warning, or is raised with raise_on_error; failures are never cached.
std::vector<std::string> skill_capability_expand(const std::string& query, clients::Clients& clients,
                                                 const SkillCapabilityOptions& options = {});

// Three vocabulary-widening channels no search path calls yet. Each makes one
// cached call with deterministic sampling; the cache steps sit outside the
// failure guard (their errors reach the caller), a failed call or parse returns
// [] with a warning, and only non-empty results are stored.
// Three search queries reaching the evidence by different routes.
std::vector<std::string> multi_angle_expand(const std::string& query, clients::Clients& clients,
                                            const std::optional<std::string>& project_context = std::nullopt,
                                            std::optional<double> timeout_s = std::nullopt);
// Up to COT_MAX_TERMS evidence terms from the answer's KEYWORDS line, or words
// harvested from the answer when it has none.
std::vector<std::string> cot_expand(const std::string& query, clients::Clients& clients,
                                    const std::optional<std::string>& project_context = std::nullopt,
                                    std::optional<double> timeout_s = std::nullopt);
// Up to eight related terms or short phrases the user did not write.
std::vector<std::string> expand_search_keywords(const std::string& query, clients::Clients& clients,
                                                const std::optional<std::string>& project_context = std::nullopt,
                                                std::optional<double> timeout_s = std::nullopt);

// One named entity: its name trimmed and lower-cased (never empty) and the
// model's type label exactly as written ("" when it gave none).
struct EntityRecord {
  std::string name;
  std::string type;
  bool operator==(const EntityRecord&) const = default;
};

// The entities of a text in the model's order, one record per name (the first
// wins), through one uncached model call; [] on any failure, with a warning when
// the call or the decoding failed.
std::vector<EntityRecord> extract_entities(const std::string& content, clients::Clients& clients,
                                           std::optional<double> timeout_s = std::nullopt);
// The first NER_MAX_NAMES distinct entity names of a query; [] on any failure.
std::vector<std::string> ner_extract(const std::string& query, clients::Clients& clients,
                                     std::optional<double> timeout_s = std::nullopt);

namespace detail {

// ---------------------------------------------------------------------------
// Call runtime

// "<llm_url>|<llm_model>", plus "|extra_body=<llm_extra_body>" verbatim when
// the extra body is set; "|" without settings.
std::string llm_model_id(const clients::Clients& clients);
// The process-wide LLM result cache; a failure to obtain it counts one error
// for "llm_query_expansion" on the bundle's accounting and is raised again.
std::shared_ptr<llm_cache::LLMCache> llm_cache(const clients::Clients& clients);
// The cached value under `key`, counted on the bundle's accounting.
std::optional<llm_cache::Json> llm_cache_get(llm_cache::LLMCache& cache, const std::string& key,
                                             const clients::Clients& clients);
// The cache context of reasoning expansion: "code=True", or
// "code=False|prompt=" + REASONING_EXPAND_PROMPT_VERSION.
std::string reasoning_expand_cache_context(bool code_mode);
// The key of one channel call: the name, the query, the model identity, the
// prompt contract text (both versions and the system prompt's SHA-256), the
// provider contract when one applies (replacing a caller's own), and `extras`.
// The name "prompt" is taken by the contract text.
std::string query_transform_cache_key(std::string_view func_name, std::string_view query,
                                      const clients::Clients& clients, std::string_view system_prompt,
                                      llm_cache::KeyParams extras = {});

struct ChannelCall {
  std::optional<double> timeout_s;
  // Exploratory sampling (hypothesis channels) instead of deterministic.
  bool exploratory = false;
  // Retries of a call without a time budget; ignored when timeout_s is set.
  std::optional<int> max_retries;
  // Demand a generation whose finish reason is exactly "stop".
  bool require_complete = false;
};

// One model call of a channel: a call with a time budget makes one attempt.
// Failures of the request propagate; an incomplete generation under
// require_complete raises ValueError "incomplete LLM generation: ...".
std::string llm_generate(clients::Clients& clients, const std::string& prompt, std::string_view system_prompt,
                         std::int64_t max_tokens, const ChannelCall& call = {});

// ---------------------------------------------------------------------------
// Prompt rendering

// "<intent>" + stripped, neutralized intent + "</intent>\n", or "" for a blank one.
std::string intent_block(const std::optional<std::string>& intent);
// The domain-context section in front of the prompt, unless skipped or empty.
std::string prepend_context(const std::string& prompt, const std::optional<std::string>& project_context,
                            bool skip_context = false);
// The user message of a channel: [domain context][intent]<tag>content</tag>\n<output_tag>
std::string section_user_prompt(std::string_view tag, std::string_view content, std::string_view output_tag,
                                const std::optional<std::string>& intent = std::nullopt,
                                const std::optional<std::string>& project_context = std::nullopt,
                                bool skip_context = false);
std::string query_user_prompt(std::string_view query, std::string_view output_tag,
                              const std::optional<std::string>& intent = std::nullopt,
                              const std::optional<std::string>& project_context = std::nullopt,
                              bool skip_context = false);
// "- Focus on <display name> identifiers, libraries, and idioms\n", or "".
std::string code_language_hint(std::string_view code_lang);
// A code prompt with its "{language_hint}" slot filled for the language.
std::string fill_language_hint(std::string_view prompt, std::string_view code_lang);

// ---------------------------------------------------------------------------
// Output parsing

// One leading list marker ("12." / "3)" / "-" / "•", with the blanks after it)
// removed, when the text starts with one.
std::string strip_list_marker(const std::string& line);
std::string first_line(std::string_view text);
std::vector<std::string> parse_lines(std::string_view text, std::size_t max_items);
std::vector<std::string> parse_lex_lines(std::string_view text, std::size_t max_items);
// The translated query of the strict "translation: ..." envelope, or "".
std::string parse_translation_output(std::string_view text);
// The descriptions of one skill-capability answer: [] for exactly "NONE", else
// 1-3 "capability: <description>" lines (prefix in any case, blanks collapsed,
// at most 1000 characters each) followed by a final "END" line. Anything else
// raises ValueError, so a truncated answer fails instead of yielding its lines.
std::vector<std::string> parse_skill_capabilities(std::string_view text);
// The terms of a cot_expand answer: the comma-separated terms of its first
// "KEYWORDS:" (or full-width colon) line, else the distinct words of the whole
// answer; at most COT_MAX_TERMS either way.
std::vector<std::string> parse_cot_keywords(std::string_view text);

// ---------------------------------------------------------------------------
// Anchor validation and de-duplication

std::set<std::string> ascii_identifier_terms(std::string_view text);
std::set<std::string> query_validation_terms(std::string_view query);
bool line_has_query_anchor(std::string_view line, const std::set<std::string>& validation_terms);
std::set<std::string> cjk_attached_ascii_query_terms(std::string_view query);
std::vector<std::string> filter_anchored_query_lines(const std::vector<std::string>& lines, std::string_view query,
                                                     bool code_mode = false);
std::string_view query_anchor_validation_version(std::string_view query, bool code_mode);
std::vector<std::string> dedupe_query_lines(const std::vector<std::string>& lines, std::string_view query);

// ---------------------------------------------------------------------------
// Decomposition helpers

// A parenthetical alternate name ("(formerly X)", "(also known as X)", "(a.k.a.
// X)") with the blanks in front of it; case-insensitive.
const rt::re::Pattern& WEB_PROVIDER_ALTERNATE_NAME_PAREN_RE();
// The query without its parenthetical alternate names ("(formerly X)", "(aka
// X)", ...), or the query unchanged when there is none or nothing would remain.
std::string web_provider_decomposition_query(const std::string& query);

}  // namespace detail

}  // namespace kavri::query_channels
