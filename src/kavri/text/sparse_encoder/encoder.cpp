// One query encoding against a SPLADE endpoint: validation, the three exchanges,
// input windows and the merge of the decoded terms.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <map>

#include "kavri/config/settings.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"
#include "kavri/rt/urlparse.h"
#include "kavri/text/sparse_encoder/sparse_encoder.h"

namespace kavri::sparse_encoder {

namespace detail {

namespace {

// A configured key equal to this text counts as no key: encode_sparse_query then sends no
// Authorization header.
constexpr std::string_view NO_KEY = "dur-ovavar";

// Null means the name is absent. A member holding JSON null still gives a pointer, which the
// callers' type tests then refuse.
const Json* member(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A JSON integer (never a boolean, never a number with a fraction or an
// exponent) that fits the ids and limits we keep.
std::optional<std::int64_t> json_integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // is_number_integer is also true for unsigned values, so this branch must come first:
  // 9223372036854775808 is refused here instead of being converted to a negative number.
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// Absent, non-integer, zero and negative limits are all refused, so the window arithmetic can rely
// on values of at least 1.
std::int64_t service_limit(const Json& info, const char* name) {
  const auto limit = json_integer(member(info, name));
  if (!limit || *limit < 1) throw rt::ValueError("sparse service limits are malformed");
  return *limit;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

double remaining(double deadline) {
  const double left = deadline - monotonic_seconds();
  if (left <= 0.0) throw rt::TimeoutError("sparse encoder deadline exhausted");
  return left;
}

// The timeout is whatever is left of the shared deadline, so a slow exchange shortens the ones
// after it. Client errors are rethrown as rt error types with the original nested inside, which
// keeps the cause available.
Json request_json(api_client::SyncRequester& client, const std::string& method, const std::string& url,
                  double deadline, const api_client::Headers& headers, const std::optional<Json>& body) {
  api_client::RequestOptions options;
  // With redirects not followed, a 3xx answer fails the status test below, and the request
  // headers, including any Authorization, are not sent on to another location.
  options.allow_redirects = false;
  options.headers = headers;
  options.timeout = remaining(deadline);
  options.json = body;
  try {
    const api_client::AiohttpResponse response = client.request(method, url, options);
    if (response.status_code < 200 || response.status_code > 299) {
      throw rt::OSError("sparse encoder returned HTTP " + std::to_string(response.status_code));
    }
    response.raise_for_status();
    return response.json();
  } catch (const api_client::HttpTimeoutError&) {
    std::throw_with_nested(rt::TimeoutError("sparse encoder request timed out"));
  } catch (const api_client::HttpTransportError&) {
    std::throw_with_nested(rt::OSError("sparse encoder transport failed"));
  } catch (const api_client::HttpStatusError& error) {
    std::throw_with_nested(rt::OSError("sparse encoder returned HTTP " + std::to_string(error.status_code())));
  } catch (const rt::json_text::JSONDecodeError&) {
    std::throw_with_nested(rt::ValueError("sparse encoder returned invalid JSON"));
  } catch (const rt::UnicodeError&) {
    std::throw_with_nested(rt::ValueError("sparse encoder returned invalid JSON"));
  }
}

std::string service_model(const Json& info, std::string_view configured_model) {
  if (!info.is_object()) throw rt::ValueError("sparse service info is malformed");
  const Json* model_id = member(info, "model_id");
  if (model_id == nullptr || !model_id->is_string() || rt::text::strip(model_id->get<std::string>()).empty()) {
    throw rt::ValueError("sparse service has no model identity");
  }
  const Json* model_type = member(info, "model_type");
  if (model_type == nullptr || !model_type->is_object()) throw rt::ValueError("sparse service has no model type");
  const Json* embedding = member(*model_type, "embedding");
  // A missing or non-object "embedding" leaves this null, so it is refused by the same test as a
  // wrong pooling value.
  const Json* pooling = embedding != nullptr && embedding->is_object() ? member(*embedding, "pooling") : nullptr;
  if (pooling == nullptr || !pooling->is_string() || pooling->get<std::string>() != "splade") {
    throw rt::ValueError("sparse service is not using SPLADE pooling");
  }
  std::string model = model_id->get<std::string>();
  // Only the configured name is stripped; the service's name is compared and returned exactly as
  // sent. An empty configured name accepts whichever model the service reports.
  const std::string configured = rt::text::strip(configured_model);
  if (!configured.empty() && configured != model) {
    throw rt::ValueError("sparse service model does not match sparse_model");
  }
  return model;
}

// Checks the tokenized query against the local vocabulary, then splits it into rows that each fit
// the service's input length. Every window is later sent as one row of a single batch, so the row
// count and the token total are checked together at the end.
InputWindows input_windows(const Json& payload, const TokenizerVocabulary& vocabulary, const Json& info) {
  if (!payload.is_array() || payload.size() != 1 || !payload[0].is_array() || payload[0].empty()) {
    throw rt::ValueError("sparse tokenizer must return one non-empty token row");
  }
  std::vector<std::int64_t> ids;
  std::vector<bool> special;
  for (const Json& token : payload[0]) {
    if (!token.is_object()) throw rt::ValueError("sparse tokenizer token is malformed");
    const auto id = json_integer(member(token, "id"));
    const Json* text = member(token, "text");
    const Json* flag = member(token, "special");
    // Later lookups and decoding use the local vocabulary, so an id it does not know must stop the
    // query here. A token flagged special must also be special locally; the reverse is not
    // required.
    const bool matches = id && vocabulary.by_id.contains(*id) && text != nullptr && text->is_string() &&
                         flag != nullptr && flag->is_boolean() &&
                         (!flag->get<bool>() || vocabulary.special_ids.contains(*id));
    if (!matches) throw rt::ValueError("sparse service tokenizer does not match local vocabulary");
    ids.push_back(*id);
    special.push_back(flag->get<bool>());
  }

  if (!info.is_object()) throw rt::ValueError("sparse service limits are missing");
  const std::int64_t max_input = service_limit(info, "max_input_length");
  const std::int64_t max_tokens = service_limit(info, "max_batch_tokens");
  const std::int64_t max_rows = service_limit(info, "max_client_batch_size");

  InputWindows out;
  const std::size_t n = ids.size();
  if (static_cast<std::int64_t>(n) <= max_input) {
    out.windows.push_back(ids);
  } else {
    // The special tokens at both ends are split off so that they can be repeated around every
    // window; one in the middle stays in the body. If all tokens are special, `first` reaches n
    // and the empty body is refused below.
    std::size_t first = 0;
    while (first < n && special[first]) ++first;
    std::size_t last = n;
    while (last > first && special[last - 1]) --last;
    const std::vector<std::int64_t> prefix(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(first));
    const std::vector<std::int64_t> body(ids.begin() + static_cast<std::ptrdiff_t>(first),
                                         ids.begin() + static_cast<std::ptrdiff_t>(last));
    const std::vector<std::int64_t> suffix(ids.begin() + static_cast<std::ptrdiff_t>(last), ids.end());
    // The repeated ends take room from every window: with a max_input of 8, one leading and one
    // trailing special token, the width is 6. If the ends alone fill the limit, the width is not
    // positive and the query is refused, which also keeps the cast to size_t below from wrapping.
    const std::int64_t width =
        max_input - static_cast<std::int64_t>(prefix.size()) - static_cast<std::int64_t>(suffix.size());
    if (width <= 0 || body.empty()) throw rt::ValueError("sparse tokenizer has no encodable content window");
    const bool keep_words_whole = vocabulary.kind == "wordpiece";
    std::size_t offset = 0;
    while (offset < body.size()) {
      // With a width of 6 and a body of 10 tokens, the windows hold 6 and 4. If body[6] continues
      // a word that starts at body[5], the end moves back to 5 and the windows hold 5 and 5.
      std::size_t end = std::min(offset + static_cast<std::size_t>(width), body.size());
      // A window never ends in front of a continuation piece: the word moves whole
      // into the next window.
      while (keep_words_whole && end < body.size() &&
             starts_with(vocabulary.by_id.at(body[end]), vocabulary.continuation_prefix)) {
        --end;
        // The whole window was one word that still goes on past it. Continuing with end equal to
        // offset would add an empty window and never advance.
        if (end == offset) throw rt::ValueError("sparse query word exceeds model input limit");
      }
      std::vector<std::int64_t> window = prefix;
      window.insert(window.end(), body.begin() + static_cast<std::ptrdiff_t>(offset),
                    body.begin() + static_cast<std::ptrdiff_t>(end));
      window.insert(window.end(), suffix.begin(), suffix.end());
      out.windows.push_back(std::move(window));
      offset = end;
    }
  }

  // The total includes the special tokens repeated in each window, so it can exceed the number of
  // tokens in the original row.
  std::int64_t total = 0;
  for (const auto& window : out.windows) total += static_cast<std::int64_t>(window.size());
  if (static_cast<std::int64_t>(out.windows.size()) > max_rows || total > max_tokens) {
    throw rt::ValueError("sparse query exceeds service batch budget");
  }
  // These describe the row before splitting: the ids, special ones included, are what merge_terms
  // removes from the answer, and the token count leaves out the repeated ends.
  out.row_ids.insert(ids.begin(), ids.end());
  out.row_tokens = n;
  return out;
}

}  // namespace detail

// A steady clock does not jump when the system time is changed. Its starting point is unspecified,
// so a caller's deadline must be computed from this same function.
double monotonic_seconds() noexcept {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

using detail::Json;

// The kept tokens (one per term, the heaviest; the first on equal weights) in
// result order and capped.
std::vector<SparseToken> merge_terms(const std::vector<std::pair<std::int64_t, double>>& pairs,
                                     const detail::TokenizerVocabulary& vocabulary,
                                     const std::set<std::int64_t>& row_ids) {
  std::map<std::string, SparseToken> by_term;
  for (const auto& [id, weight] : pairs) {
    // Tokens already in the query are dropped by id before decoding, so the result holds only
    // terms the model added.
    if (row_ids.contains(id)) continue;
    std::optional<std::string> term = detail::decode_term(vocabulary, id);
    if (!term) continue;
    // Different ids, or the same id from several windows, can give one term. If ids 7 and 9 both
    // decode to "cat" with weights 1.5 and 2.0, the entry becomes id 9 with 2.0; the id always
    // follows the weight that was kept.
    auto [it, fresh] = by_term.try_emplace(*term, SparseToken{id, *term, weight});
    if (!fresh && weight > it->second.weight) it->second = SparseToken{id, *term, weight};
  }
  std::vector<SparseToken> terms;
  terms.reserve(by_term.size());
  for (auto& [term, token] : by_term) terms.push_back(std::move(token));
  // Sorting must come before the cap so that the lightest terms are the ones cut. Terms are unique
  // by now, so equal weights are ordered by term text and the result does not depend on the order
  // of the answer.
  std::stable_sort(terms.begin(), terms.end(), [](const SparseToken& a, const SparseToken& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    if (a.term != b.term) return a.term < b.term;
    return a.token_id < b.token_id;
  });
  if (terms.size() > MAX_DECODED_TERMS) terms.resize(MAX_DECODED_TERMS);
  return terms;
}

}  // namespace

// Settings and arguments are validated before the tokenizer is loaded or any request is sent. The
// exchanges then depend on each other: the service info supplies the limits for splitting the
// tokenized query, and the resulting windows are the input of the final embedding call.
SparseEncoding encode_sparse_query(const std::string& query, const config::Settings& settings,
                                   std::optional<double> deadline_s) {
  if (rt::text::strip(query).empty()) throw rt::ValueError("sparse query must be non-empty");
  const std::string base_url = rt::text::strip(settings.sparse_url);
  const rt::urlparse::SplitResult parts = rt::urlparse::urlsplit(base_url);
  if ((parts.scheme != "http" && parts.scheme != "https") || parts.netloc.empty()) {
    throw rt::ValueError("sparse_url must be an HTTP(S) base URL");
  }
  if (!parts.query.empty() || !parts.fragment.empty()) {
    throw rt::ValueError("sparse_url must not contain a query or fragment");
  }
  // NaN must be refused explicitly: it compares false with everything, so the std::min below would
  // keep the default budget and hide the bad value.
  if (deadline_s && !std::isfinite(*deadline_s)) throw rt::ValueError("sparse deadline must be finite");

  const double started = monotonic_seconds();
  double deadline = started + TOTAL_BUDGET_S;
  // The caller's deadline is absolute and can only shorten the total budget, never extend it.
  if (deadline_s) deadline = std::min(deadline, *deadline_s);
  detail::remaining(deadline);

  auto [vocabulary, tokenizer_sha256] = detail::load_tokenizer(settings.sparse_tokenizer_path);
  // Loading the tokenizer takes no deadline of its own, so the time it used is checked afterwards.
  detail::remaining(deadline);

  const std::string key = rt::text::strip(settings.request_api_key("sparse"));
  api_client::Headers headers;
  if (!key.empty() && key != detail::NO_KEY) headers.set("Authorization", "Bearer " + key);

  const std::string root = rt::text::rstrip(base_url, "/");
  api_client::AiohttpClient client(base_url, api_client::Headers{}, TOTAL_BUDGET_S, 0);
  std::string model;
  detail::InputWindows windows;
  Json answer;
  // The client is closed on both paths, and the original exception is passed on unchanged.
  try {
    const Json info = detail::request_json(client, "GET", root + "/info", deadline, headers);
    model = detail::service_model(info, settings.sparse_model);
    const Json row = detail::request_json(client, "POST", root + "/tokenize", deadline, headers,
                                          Json{{"inputs", query}, {"add_special_tokens", true}});
    windows = detail::input_windows(row, vocabulary, info);
    Json inputs = Json::array();
    for (const auto& window : windows.windows) inputs.push_back(window);
    // Truncation is turned off because the windows already respect the service's input length.
    answer = detail::request_json(client, "POST", root + "/embed_sparse", deadline, headers,
                                  Json{{"inputs", std::move(inputs)}, {"truncate", false}});
  } catch (...) {
    client.close();
    throw;
  }
  client.close();
  detail::remaining(deadline);

  // The number of windows is passed along so that the answer can be parsed against the number of
  // rows sent.
  const auto pairs = detail::parse_sparse_rows(answer, vocabulary, windows.windows.size());
  std::int64_t filtered = 0;
  std::set<std::int64_t> answer_ids;
  for (const auto& [id, weight] : pairs) {
    // Counts distinct ids, not pairs: if the answer holds ids 5, 5 and 8 and the query contains 5,
    // the count is 1, while raw_terms is 3.
    if (answer_ids.insert(id).second && windows.row_ids.contains(id)) ++filtered;
  }

  SparseEncoding encoding;
  encoding.terms = merge_terms(pairs, vocabulary, windows.row_ids);
  encoding.model = std::move(model);
  encoding.tokenizer_sha256 = std::move(tokenizer_sha256);
  encoding.raw_terms = static_cast<std::int64_t>(pairs.size());
  encoding.input_tokens = static_cast<std::int64_t>(windows.row_tokens);
  encoding.windows = static_cast<std::int64_t>(windows.windows.size());
  encoding.input_terms_filtered = filtered;
  // A last checkpoint, so that a result finished after the deadline raises instead of being
  // returned late.
  detail::remaining(deadline);
  return encoding;
}

}  // namespace kavri::sparse_encoder
