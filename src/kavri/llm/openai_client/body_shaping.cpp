/*
 * Shapes the named options of a call into what goes on the wire. A caller first takes the
 * transport options out of its object in place, then builds the body from what remains; in the
 * other order timeout and max_retries would be sent as body members. Separately, the major version
 * in a model id decides which token-limit member a chat request gets.
 */
#include <unicode/uchar.h>

#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::openai_client {

using nlohmann::ordered_json;

namespace {

const rt::re::Pattern& gpt_major_version_re() {
  static const rt::re::Pattern pattern = rt::re::compile(R"(gpt-(\d+))");
  return pattern;
}

constexpr std::string_view TRANSPORT_KWARG_KEYS[] = {"timeout", "max_retries"};

// Whether a run of decimal digits (any script) reads as a number of at least 5.
bool digits_at_least_five(std::string_view digits) {
  // Leading zeros are skipped and digits are counted, not converted, so a long run cannot
  // overflow: "10" has two significant digits and passes, "05" has the single digit 5 and passes,
  // "4" and "0" fail.
  std::size_t pos = 0;
  bool seen_nonzero = false;
  int first = 0;
  std::size_t significant = 0;
  while (pos < digits.size()) {
    const char32_t cp = rt::text::next_cp(digits, pos);
    const int value = u_charDigitValue(static_cast<UChar32>(cp));
    if (!seen_nonzero && value == 0) continue;
    if (!seen_nonzero) first = value;
    seen_nonzero = true;
    ++significant;
  }
  return significant > 1 || (significant == 1 && first >= 5);
}

}  // namespace

bool is_gpt5_plus_model(std::string_view model) {
  std::string tail = rt::text::lower(rt::text::strip(model));
  const auto slash = tail.rfind('/');
  if (slash != std::string::npos) tail.erase(0, slash + 1);
  const auto m = gpt_major_version_re().match(tail);
  if (!m) return false;
  return digits_at_least_five(*m->group(1));
}

ordered_json chat_token_limit_kwargs(std::string_view model, std::int64_t max_tokens) {
  ordered_json out = ordered_json::object();
  out[is_gpt5_plus_model(model) ? "max_completion_tokens" : "max_tokens"] = max_tokens;
  return out;
}

namespace detail {

ordered_json split_transport_kwargs(ordered_json& kwargs) {
  ordered_json transport = ordered_json::object();
  if (!kwargs.is_object()) return transport;
  for (std::string_view key : TRANSPORT_KWARG_KEYS) {
    auto it = kwargs.find(key);
    if (it == kwargs.end()) continue;
    transport[std::string(key)] = std::move(*it);
    kwargs.erase(it);
  }
  return transport;
}

ordered_json build_request_body(const ordered_json& kwargs) {
  ordered_json body = ordered_json::object();
  for (const auto& [key, value] : kwargs.items()) {
    if (key != "extra_body") body[key] = value;
  }
  auto extra = kwargs.find("extra_body");
  // Merged last, so extra_body wins a clash: temperature 0 with an extra_body temperature of 1
  // sends 1. Null and an empty object or array count as absent, while a string, even an empty one,
  // raises TypeError.
  if (extra != kwargs.end() && !extra->is_null() && !extra->empty()) {
    if (!extra->is_object()) throw rt::TypeError("extra_body must be a mapping");
    for (const auto& [key, value] : extra->items()) body[key] = value;
  }
  return body;
}

}  // namespace detail

}  // namespace kavri::openai_client
