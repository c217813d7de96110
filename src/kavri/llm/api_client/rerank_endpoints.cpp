// The two rerank endpoint forms: text-embeddings-inference and the local model
// server (with the Qwen3 instruction templates).
#include <cmath>
#include <limits>

#include "kavri/llm/api_client/api_client.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/rt/text.h"

namespace kavri::api_client {
namespace {

using Json = nlohmann::ordered_json;

// The result is a view into the argument, so the caller's string must outlive it. A string of
// nothing but slashes becomes empty.
std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

std::int64_t index_value(const Json& v) {
  // The library reports unsigned numbers as integers too, so they are excluded here and
  // range-checked next: 2^63 does not fit an int64 and ends as -1, as do 1.0 and "1". Negative
  // integers are returned as they are.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(
                                                              std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  return -1;  // not an integer position: rejected by every index check
}

// Never throws: a missing or non-numeric score, even the string "0.9", becomes NaN. Whoever uses
// the results has to test for it, since NaN compares false with everything and would upset a sort.
double score_value(const Json& v) {
  if (v.is_number()) return v.get<double>();  // booleans are not numbers here
  return std::numeric_limits<double>::quiet_NaN();
}

RetryOptions retry_options(const EndpointOptions& options) {
  RetryOptions retry;
  // Copied only when given, so that an absent value leaves the default retry count in place.
  if (options.max_retries) retry.max_retries = *options.max_retries;
  retry.retryable_status_codes = options.retryable_status_codes;
  retry.attempt_observer = options.attempt_observer;
  retry.absolute_deadline = options.absolute_deadline;
  return retry;
}

RequestOptions request_options(Json body, std::string_view api_key, std::optional<double> timeout_s) {
  RequestOptions opts;
  opts.json = std::move(body);
  opts.headers = detail::auth_request_kwargs(api_key);
  // When empty, the client's default limit is used.
  opts.timeout = timeout_s;
  return opts;
}

std::string tei_url(std::string_view url) { return std::string(without_trailing_slashes(url)) + "/rerank"; }

// Decides where the instruction travels. A Qwen3 reranker with neither instruction nor task gets
// it written into the query and documents; in other cases omlx_rerank_body sends it as a field of
// its own.
bool template_switch(std::string_view model, std::string_view instruction, std::string_view task) {
  return is_qwen3_reranker(model) && rt::text::strip(instruction).empty() && rt::text::strip(task).empty();
}

}  // namespace

namespace detail {

std::string omlx_rerank_endpoint(std::string_view url) {
  const std::string base(without_trailing_slashes(url));
  // This test must come first, because "/v1/rerank" also ends in "/rerank" and the next branch
  // would turn it into "/v1/v1/rerank".
  if (rt::text::endswith(base, "/v1/rerank")) return base;
  if (rt::text::endswith(base, "/rerank")) return base.substr(0, base.size() - 7) + "/v1/rerank";
  if (rt::text::endswith(base, "/v1")) return base + "/rerank";
  return base + "/v1/rerank";
}

Json tei_rerank_body(std::string_view query, const std::vector<std::string>& documents) {
  Json texts = Json::array();
  // Order matters: the reply refers to documents by their position in this list, so none may be
  // skipped or moved.
  for (const auto& d : documents) texts.push_back(rerank_wire_document(d));
  return Json{{"query", rerank_wire_query(query)}, {"texts", std::move(texts)}, {"truncate", true}};
}

Json omlx_rerank_body(std::string_view query, const std::vector<std::string>& documents, std::string_view model,
                      std::string_view instruction, std::string_view task) {
  // The untouched `instruction` and `task` go to both calls, so the text and the choice of where
  // to put it rest on the same input.
  const std::string instruct = rerank_instruction_for_request(model, instruction, task);
  const bool templated = template_switch(model, instruction, task);
  std::string wire_query = rerank_wire_query(query);
  // The instruction is added after the cap and does not count against it.
  if (templated) wire_query = qwen3_rerank_query(instruct, wire_query);
  Json docs = Json::array();
  for (const auto& d : documents) {
    // The document prefix is canonicalized and capped with the document.
    docs.push_back(templated ? rerank_wire_document(qwen3_rerank_document(d)) : rerank_wire_document(d));
  }
  // `top_n` equals the number of documents, which asks for a score for each one and not just the
  // best few. The texts are not requested back, as the reader below uses only index and score.
  Json body = {{"model", std::string(model)},
               {"query", std::move(wire_query)},
               {"documents", std::move(docs)},
               {"top_n", documents.size()},
               {"return_documents", false}};
  // Sent only when the templates were not used, so the instruction never goes out twice; an empty
  // one is left out altogether.
  if (!instruct.empty() && !templated) body["instruct"] = instruct;
  return body;
}

std::vector<clients::RerankResult> read_tei_rerank(const Json& body) {
  // An empty object is taken as "no results"; any other non-list, including null, is malformed.
  if (body.is_object() && body.empty()) return {};
  if (!body.is_array()) throw MalformedResponseError("rerank endpoint answer is not a list of results");
  std::vector<clients::RerankResult> out;
  out.reserve(body.size());
  for (const auto& item : body) {
    // The keys must be checked before the lookups below, since operator[] on a const JSON object
    // has undefined behaviour for a missing key. Absent keys throw, while present ones of the
    // wrong type turn into -1 or NaN.
    if (!item.is_object() || !item.contains("index") || !item.contains("score")) {
      throw MalformedResponseError("rerank endpoint result lacks 'index' or 'score'");
    }
    out.push_back(clients::RerankResult{index_value(item["index"]), score_value(item["score"])});
  }
  return out;
}

// Reads results in the order the server sent them, without sorting, range checks or removal of
// duplicate indexes. A reply without "results" counts as empty, but one where it is not a list
// throws.
std::vector<clients::RerankResult> read_omlx_rerank(const Json& body) {
  if (!body.is_object()) throw MalformedResponseError("rerank endpoint answer is not an object");
  const auto it = body.find("results");
  if (it == body.end()) return {};
  if (!it->is_array()) throw MalformedResponseError("rerank endpoint 'results' is not a list");
  std::vector<clients::RerankResult> out;
  out.reserve(it->size());
  for (const auto& item : *it) {
    if (!item.is_object() || !item.contains("index")) {
      throw MalformedResponseError("rerank endpoint result lacks 'index'");
    }
    // Stays null if neither key is present, which score_value turns into NaN, so a missing score
    // does not reject the reply as a missing index does. "relevance_score" wins whenever it
    // exists, even if its value is not a number.
    Json score = nullptr;
    if (item.contains("relevance_score")) {
      score = item["relevance_score"];
    } else if (item.contains("score")) {
      score = item["score"];
    }
    out.push_back(clients::RerankResult{index_value(item["index"]), score_value(score)});
  }
  return out;
}

}  // namespace detail

std::vector<clients::RerankResult> tei_rerank(SyncRequester& client, std::string_view url, std::string_view query,
                                              const std::vector<std::string>& documents, std::string_view api_key,
                                              const EndpointOptions& options) {
  const Json body = request_with_retry(client, "POST", tei_url(url), retry_options(options),
                                       request_options(detail::tei_rerank_body(query, documents), api_key,
                                                       options.timeout_s));
  // Parsed after the retry loop has finished, so a malformed reply is thrown to the caller and not
  // tried again.
  return detail::read_tei_rerank(body);
}

Future<std::vector<clients::RerankResult>> async_tei_rerank(std::shared_ptr<AsyncAiohttpClient> client,
                                                            std::string url, std::string query,
                                                            std::vector<std::string> documents, std::string api_key) {
  // The request body is built on the caller's thread before this returns. This form takes no
  // EndpointOptions: the retry count is MAX_RETRIES and the time limit is the client's own.
  auto pending = async_request_with_retry(std::move(client), "POST", tei_url(url), MAX_RETRIES,
                                          request_options(detail::tei_rerank_body(query, documents), api_key,
                                                          std::nullopt));
  // A second job waits for the reply and converts it, so the caller is not blocked. It captures
  // `pending` by value because the local is gone by the time the job runs; an error from get()
  // leaves through this job.
  return rt::workers::submit_with_context([pending] { return detail::read_tei_rerank(pending->get()); });
}

std::vector<clients::RerankResult> omlx_rerank(SyncRequester& client, std::string_view url, std::string_view query,
                                               const std::vector<std::string>& documents, std::string_view model,
                                               std::string_view api_key, std::string_view instruction,
                                               std::string_view task, const EndpointOptions& options) {
  // The URL is normalized first, so a server root, a "/v1" base and a full rerank address all
  // reach the same endpoint.
  const Json body = request_with_retry(
      client, "POST", detail::omlx_rerank_endpoint(url), retry_options(options),
      request_options(detail::omlx_rerank_body(query, documents, model, instruction, task), api_key,
                      options.timeout_s));
  return detail::read_omlx_rerank(body);
}

Future<std::vector<clients::RerankResult>> async_omlx_rerank(std::shared_ptr<AsyncAiohttpClient> client,
                                                             std::string url, std::string query,
                                                             std::vector<std::string> documents, std::string model,
                                                             std::string api_key, std::string instruction,
                                                             std::string task) {
  // As in the other async form, the body is complete before the function returns, so the job holds
  // no references to `query`, `documents` or the instruction strings.
  auto pending = async_request_with_retry(
      std::move(client), "POST", detail::omlx_rerank_endpoint(url), MAX_RETRIES,
      request_options(detail::omlx_rerank_body(query, documents, model, instruction, task), api_key, std::nullopt));
  return rt::workers::submit_with_context([pending] { return detail::read_omlx_rerank(pending->get()); });
}

}  // namespace kavri::api_client
