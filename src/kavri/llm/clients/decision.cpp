// The decision-judge route of the synchronous bundle: a configuration check, then
// one call of the decision endpoint client with the configured URL, model and key.
#include "kavri/llm/api_client/api_client.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"

namespace kavri::clients {

// A missing configuration raises ValueError and a missing HTTP client raises RuntimeError, so a
// caller can tell the two apart. Both are raised before any request is made.
api_client::DecisionResult Clients::decide_with_meta(const std::string& state,
                                                     const api_client::DecisionQuestions& questions,
                                                     rt::deadline::Deadline absolute_deadline,
                                                     std::optional<int> max_retries) {
  // Null settings count as not configured; the short circuit keeps the second test from
  // dereferencing them.
  if (!settings || !settings->has_decision_judge()) throw rt::ValueError("decision judge is not configured");
  if (!http) throw rt::RuntimeError("decision judge configured but the HTTP client is not initialized");
  // Only the model name is stripped here. The retry count and the deadline are handed on
  // unchanged.
  return api_client::tarmelion_noul_with_meta(*http, settings->decision_url, rt::text::strip(settings->decision_model),
                                              state, questions, settings->request_api_key("decision"), max_retries,
                                              absolute_deadline);
}

// Makes the same call and drops the rest of the result, so it raises the same errors.
api_client::DecisionProbabilities Clients::decide(const std::string& state,
                                                  const api_client::DecisionQuestions& questions,
                                                  rt::deadline::Deadline absolute_deadline,
                                                  std::optional<int> max_retries) {
  return decide_with_meta(state, questions, absolute_deadline, max_retries).probabilities;
}

}  // namespace kavri::clients
