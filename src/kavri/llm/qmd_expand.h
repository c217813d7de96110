// Query expansion through the local model server: one search query becomes up
// to three lexical phrases and one hypothetical-document line, written by a
// small query-expansion model that the shared chat endpoint serves on this
// machine, under an output grammar.
//
// A call looks the query up in the LLM result cache (component
// "llm_qmd_expansion"); on a miss it sends one chat-completions request with
// the grammar (and once more without it when the server rejects the grammar),
// parses the reply line by line, keeps only lines that repeat a term of the
// query, and caches a non-empty result. The normal-mode planner calls
// qmd_expand_via_api on one of its workers with the LLM client of the request's
// stage clients, when local query expansion is on and Settings::has_qmd holds,
// under its planning deadline; this module writes no log lines and leaves the
// degrade decision to the planner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::openai_client {
class OpenAIClient;
}  // namespace kavri::openai_client
namespace kavri::cache_accounting {
class CacheAccounting;
}  // namespace kavri::cache_accounting

namespace kavri::qmd_expand {

struct QmdExpandResult {
  // At most 3 phrases as the model wrote them (trimmed), distinct after
  // lower-casing and whitespace collapsing.
  std::vector<std::string> lex_phrases;
  // One hypothetical-document line (a code snippet in code mode), or "".
  std::string hyde_doc;
  bool operator==(const QmdExpandResult&) const = default;
};

struct QmdExpandOptions {
  bool code_mode = false;
  // Inserted verbatim into the code prompt; may be empty.
  std::string code_lang;
  // Untrusted background text about the project.
  std::optional<std::string> project_context;
  // The request timeout handed to the client; none keeps the client's default.
  std::optional<double> timeout_s;
  cache_accounting::CacheAccounting* accounting = nullptr;
};

// Raises the failure of the model request (after the one retry without the
// grammar when the failure names the grammar); a reply without choices raises
// IndexError.
QmdExpandResult qmd_expand_via_api(const std::string& query, openai_client::OpenAIClient& llm_client,
                                   const std::string& model_name, const QmdExpandOptions& options = {});

namespace detail {

inline constexpr std::int64_t QMD_MAX_TOKENS = 600;
inline constexpr double QMD_TEMPERATURE = 0.7;
inline constexpr double QMD_TOP_P = 0.8;
inline constexpr double QMD_PRESENCE_PENALTY = 0.5;
inline constexpr std::string_view QMD_PROMPT = "/no_think Expand this search query: {query}";
extern const std::string_view QMD_CODE_PROMPT;
extern const std::string_view QMD_EBNF;

// The parser of the model's reply, usable alone.
QmdExpandResult parse_qmd_output(std::string_view text, std::string_view query);
// "- Focus on <code_lang> identifiers, libraries, and idioms\n", or "" for "".
std::string code_language_hint(std::string_view code_lang);
// The prompt sent for a query (trimmed inside) and the context block after it.
std::string build_prompt(std::string_view query, const QmdExpandOptions& options);

}  // namespace detail

}  // namespace kavri::qmd_expand
