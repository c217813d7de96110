#include "kavri/text/tokenize_server.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::tokenize_server {
namespace {

using nlohmann::ordered_json;

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.tokenize_server");
  return log;
}

// Nesting beyond the reader's limit is a limit of the server, not malformed text:
// it is answered in the failure form, as a recursion failure would be.
class RecursionError : public rt::RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* type_name() const noexcept override { return "RecursionError"; }
};

constexpr std::string_view DEPTH_EXCEEDED = "Maximum nesting depth exceeded";

}  // namespace

namespace {

int clamp_to_int(long double v) {
  if (v >= static_cast<long double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<long double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

// int(text) for base 10: optional surrounding white space, an optional sign, and
// ASCII digits with single underscores between them.
int parse_int_text(const std::string& raw) {
  const std::string s = rt::text::strip(raw);
  auto invalid = [&]() -> rt::ValueError {
    return rt::ValueError("invalid literal for int() with base 10: " + rt::pyfmt::py_repr(raw));
  };
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size()) throw invalid();
  long double value = 0;
  bool prev_digit = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      prev_digit = true;
    } else if (c == '_' && prev_digit && i + 1 < s.size()) {
      prev_digit = false;
    } else {
      throw invalid();
    }
  }
  if (!prev_digit) throw invalid();
  return clamp_to_int(negative ? -value : value);
}

}  // namespace

std::string encode_message(const ordered_json& message) {
  rt::json_text::DumpOptions options;
  options.ensure_ascii = false;
  std::string line = rt::json_text::dumps(message, options);
  line += '\n';
  return line;
}

ordered_json ping_reply(const ordered_json& id, std::string_view backend) {
  ordered_json reply = ordered_json::object();
  reply["id"] = id;
  reply["ok"] = true;
  reply["backend"] = std::string(backend);
  return reply;
}

ordered_json batch_reply(const ordered_json& id, ordered_json results) {
  ordered_json reply = ordered_json::object();
  reply["id"] = id;
  reply["results"] = std::move(results);
  return reply;
}

ordered_json error_reply(const ordered_json& id, std::string error) {
  ordered_json reply = ordered_json::object();
  reply["id"] = id;
  reply["error"] = std::move(error);
  return reply;
}

bool is_error_reply(const ordered_json& reply) { return reply.is_object() && reply.contains("error"); }

std::string quote_op(const ordered_json* op) {
  if (op == nullptr || op->is_null()) return "None";
  return rt::pyfmt::py_repr(*op);
}

std::string unknown_op_error(const ordered_json* op) { return "unknown op: " + quote_op(op); }

std::string invalid_json_error(const rt::json_text::JSONDecodeError& error) {
  return std::string("invalid json: ") + error.what();
}

std::string failure_error(const std::exception& error) {
  return std::string(rt::exception_type_name(error)) + ": " + error.what();
}

ordered_json decode_request(std::string_view line) {
  if (!rt::text::is_valid_utf8(line)) {
    throw rt::UnicodeError("'utf-8' codec can't decode the request line: invalid UTF-8");
  }
  try {
    return rt::json_text::loads(line);
  } catch (const rt::json_text::JSONDecodeError& error) {
    if (error.msg() == DEPTH_EXCEEDED) throw RecursionError("maximum recursion depth exceeded while decoding JSON");
    throw;
  }
}

ordered_json request_id(const ordered_json& request) {
  if (!request.is_object()) {
    throw rt::TypeError(std::string("request must be a JSON object, got ") + rt::json_text::python_type_name(request));
  }
  const auto it = request.find("id");
  return it == request.end() ? ordered_json(nullptr) : *it;
}

const ordered_json* request_op(const ordered_json& request) {
  if (!request.is_object()) {
    throw rt::TypeError(std::string("request must be a JSON object, got ") + rt::json_text::python_type_name(request));
  }
  const auto it = request.find("op");
  return it == request.end() ? nullptr : &*it;
}

std::vector<std::string> request_texts(const ordered_json& request) {
  if (!request.is_object()) {
    throw rt::TypeError(std::string("request must be a JSON object, got ") + rt::json_text::python_type_name(request));
  }
  const auto it = request.find("texts");
  if (it == request.end()) return {};
  const ordered_json& texts = *it;
  // Every "empty" value means an empty batch, as a falsy value would.
  if (texts.is_null() || (texts.is_boolean() && !texts.get<bool>()) ||
      (texts.is_number() && texts.get<double>() == 0.0)) {
    return {};
  }
  if (!texts.is_array()) throw rt::TypeError(std::string("texts must be a list, got ") + rt::json_text::python_type_name(texts));
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    if (!text.is_string()) {
      throw rt::TypeError(std::string("texts must hold strings, got ") + rt::json_text::python_type_name(text));
    }
    out.push_back(text.get<std::string>());
  }
  return out;
}

int request_top_k(const ordered_json& request) {
  if (!request.is_object()) {
    throw rt::TypeError(std::string("request must be a JSON object, got ") + rt::json_text::python_type_name(request));
  }
  const auto it = request.find("top_k");
  if (it == request.end()) return DEFAULT_TOP_K;
  const ordered_json& v = *it;
  switch (v.type()) {
    case ordered_json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case ordered_json::value_t::number_integer: return clamp_to_int(static_cast<long double>(v.get<std::int64_t>()));
    case ordered_json::value_t::number_unsigned:
      return clamp_to_int(static_cast<long double>(v.get<std::uint64_t>()));
    case ordered_json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isnan(d)) throw rt::ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw rt::ValueError("cannot convert float infinity to integer");
      return clamp_to_int(std::trunc(static_cast<long double>(d)));
    }
    case ordered_json::value_t::string: return parse_int_text(v.get<std::string>());
    default:
      throw rt::TypeError(std::string("int() argument must be a string or a real number, not '") + rt::json_text::python_type_name(v) +
                          "'");
  }
}

ordered_json reply_for_line(std::string_view line, const Dispatch& dispatch) {
  ordered_json id = nullptr;
  try {
    ordered_json request;
    try {
      request = decode_request(line);
    } catch (const rt::json_text::JSONDecodeError& error) {
      // Malformed text is the client's mistake, answered without a log line.
      return error_reply(id, invalid_json_error(error));
    }
    id = request_id(request);
    return dispatch(request);
  } catch (const std::exception& error) {
    logger().error_with_exception("tokenize-server: dispatch failed");
    return error_reply(id, failure_error(error));
  }
}

}  // namespace kavri::tokenize_server
