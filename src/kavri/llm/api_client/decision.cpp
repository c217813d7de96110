// The decision endpoint client and the token estimate of its input budget.
#include <cmath>

#include "kavri/llm/api_client/api_client.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::api_client {
namespace {

using Json = nlohmann::ordered_json;

// True for ASCII letters and whitespace, including the separators 0x1C to 0x1F. Digits,
// punctuation and all non-ASCII characters are false and weigh more in the estimate.
bool is_prose_char(char32_t c) noexcept {
  if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) return true;
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
}

std::string tarmelion_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/v1/tarmelion";
}

// A JSON number in [0, 1] (booleans are not numbers); none otherwise.
std::optional<double> probability_of(const Json& answer) {
  // Type checks come before the read because get<double>() throws on a non-number, whereas a bad
  // answer should come back as "none" and let the caller name the question.
  if (!answer.is_object()) return std::nullopt;
  const auto it = answer.find("noul");
  if (it == answer.end() || !it->is_number()) return std::nullopt;
  const double p = it->get<double>();
  if (!std::isfinite(p) || p < 0.0 || p > 1.0) return std::nullopt;
  return p;
}

}  // namespace

// Estimates tokens as a quarter for each prose character and a whole one for any other. "abcd 12"
// has five prose characters and two digits, so 5/4 + 2 = 3.25. It counts code points, not bytes;
// next_cp moves `pos` forward, which is what ends the loop.
double tarmelion_tokens(std::string_view text) noexcept {
  std::size_t prose = 0;
  std::size_t dense = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_prose_char(rt::text::next_cp(text, pos))) {
      ++prose;
    } else {
      ++dense;
    }
  }
  return static_cast<double>(prose) / 4.0 + static_cast<double>(dense);
}

namespace detail {

Json tarmelion_body(std::string_view model, std::string_view state, const DecisionQuestions& questions) {
  Json asked = Json::object();
  // Questions are stored under their key, so a repeated key keeps only the last text. The nested
  // braces become JSON objects because each element is a pair that starts with a string.
  for (const auto& [key, text] : questions) asked[key] = Json{{"type", "noul"}, {"instructions", text}};
  return Json{{"model", model}, {"state", state}, {"questions", std::move(asked)}};
}

// All or nothing: one missing or invalid probability rejects the whole reply. Results follow the
// order of `questions`, not of the reply, and answers to keys nobody asked for are ignored.
DecisionResult read_tarmelion_answer(const Json& body, const DecisionQuestions& questions) {
  const Json* answers = nullptr;
  if (body.is_object()) {
    const auto it = body.find("answers");
    if (it != body.end() && it->is_object()) answers = &*it;
  }
  if (answers == nullptr) throw MalformedResponseError("decision endpoint returned no answers");
  DecisionResult result;
  for (const auto& [key, text] : questions) {
    const auto it = answers->find(key);
    std::optional<double> p;
    if (it != answers->end()) p = probability_of(*it);
    if (!p) throw MalformedResponseError("decision endpoint returned an invalid probability for " + rt::pyfmt::py_repr(key));
    result.probabilities.emplace_back(key, *p);
  }
  // Usage is optional, so a missing or oddly typed value is passed over instead of failing the
  // call.
  if (const auto it = body.find("usage"); it != body.end() && it->is_object()) result.usage = *it;
  return result;
}

}  // namespace detail

DecisionResult tarmelion_noul_with_meta(SyncRequester& client, std::string_view base_url, std::string_view model,
                                        std::string_view state, const DecisionQuestions& questions,
                                        std::string_view api_key, std::optional<int> max_retries,
                                        rt::deadline::Deadline absolute_deadline) {
  RetryOptions retry;
  // Without a caller's value the default of RetryOptions stays in force.
  if (max_retries) retry.max_retries = *max_retries;
  retry.absolute_deadline = absolute_deadline;
  RequestOptions options;
  options.json = detail::tarmelion_body(model, state, questions);
  options.headers = detail::auth_request_kwargs(api_key);
  // No per-request timeout is set, so the client's own limit applies. The reply is checked after
  // the retry loop has returned, so a malformed answer throws at once and causes no further
  // attempt.
  const Json body = request_with_retry(client, "POST", tarmelion_url(base_url), retry, options);
  return detail::read_tarmelion_answer(body, questions);
}

DecisionProbabilities tarmelion_noul(SyncRequester& client, std::string_view base_url, std::string_view model,
                                     std::string_view state, const DecisionQuestions& questions,
                                     std::string_view api_key, std::optional<int> max_retries,
                                     rt::deadline::Deadline absolute_deadline) {
  // Same call with the usage data dropped; errors pass through unchanged.
  return tarmelion_noul_with_meta(client, base_url, model, state, questions, api_key, max_retries,
                                  absolute_deadline)
      .probabilities;
}

}  // namespace kavri::api_client
