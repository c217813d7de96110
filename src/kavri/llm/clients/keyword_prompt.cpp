// The two prompts of keyword-group extraction. The query is untrusted text, so
// it goes into its own section with every forged closing tag neutralized, and the
// open output section invites the answer.
#include <string>
#include <string_view>

#include "kavri/llm/clients/provider_policy.h"
#include "kavri/llm/prompt_safety.h"

namespace kavri::clients {

const std::string_view LLM_KEYWORD_PROMPT =
    "You create grounded keyword groups for retrieval.\n"
    "Return a JSON array of arrays and no explanation.\n"
    "Each group must preserve an explicit anchor from the query or provide its direct synonym,\n"
    "translation, abbreviation, or spelling variant.\n"
    "Do not invent proper names, answers, dates, values, locations, events, or unrelated concepts.\n"
    "Return only the JSON array.";

std::string keyword_query_user_prompt(std::string_view query) {
  return "<query>" + prompt_safety::sanitize_untrusted_for_section(query, {"query"}) + "</query>\n<output>";
}

}  // namespace kavri::clients
