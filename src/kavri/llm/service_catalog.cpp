/*
 * Builds the base URL of a local omlx server from a JSON settings file. configured_omlx_endpoint
 * takes the port that read_omlx_settings finds and passes it to default_omlx_endpoint, which
 * formats the URL. The reader looks in the given path or, without one, in .omlx/settings.json
 * under the home directory. A missing file, a document that is not an object or a value that fails
 * to parse gives the default port and an empty key instead of an error.
 */
#include "kavri/llm/service_catalog.h"

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"

namespace kavri::service_catalog {

namespace {

// A JSON port value as an integer: a number loses its fraction, a text must spell
// an integer. Anything else raises.
std::int64_t port_of(const nlohmann::ordered_json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) throw rt::ValueError("port is not finite");
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value.is_string()) {
    const std::string text = rt::text::strip(value.get<std::string>());
    std::size_t used = 0;
    // stoll stops at the first character it cannot use, so "80a" parses as 80 with used at 2 while
    // the size is 3, and the check below rejects it. Empty text makes stoll throw, which the
    // logic_error handler in read_omlx_settings turns into the defaults.
    const std::int64_t port = std::stoll(text, &used, 10);
    if (used != text.size()) throw rt::ValueError("port is not an integer");
    return port;
  }
  // JSON booleans, null, arrays and objects end here, since none of them counts as a number or a
  // string.
  throw rt::TypeError("port is not a number");
}

}  // namespace

std::string default_omlx_endpoint(std::int64_t port, std::string_view host) {
  return "http://" + std::string(host) + ":" + std::to_string(port) + "/v1";
}

std::pair<std::int64_t, std::string> read_omlx_settings(const std::optional<std::string>& settings_path) {
  const std::pair<std::int64_t, std::string> defaults{DEFAULT_OMLX_PORT, ""};
  try {
    const std::string path =
        settings_path ? *settings_path : rt::fsio::join_path(rt::fsio::join_path(rt::fsio::home_directory(), ".omlx"),
                                                             "settings.json");
    const auto text = rt::fsio::read_file_if_exists(path);
    if (!text) return defaults;
    const auto doc = rt::json_text::loads(*text);
    if (!doc.is_object()) return defaults;
    // Starting from the defaults lets the two values fall back separately: a file with only an
    // "auth" object keeps the default port and still yields its key.
    std::pair<std::int64_t, std::string> out = defaults;
    if (const auto server = doc.find("server"); server != doc.end() && server->is_object()) {
      // A port text such as "abc" throws before the key is read, so the whole pair falls back to
      // the defaults, not just the port.
      if (const auto port = server->find("port"); port != server->end()) out.first = port_of(*port);
    }
    if (const auto auth = doc.find("auth"); auth != doc.end() && auth->is_object()) {
      if (const auto key = auth->find("api_key"); key != auth->end()) {
        // A key that is not a string is turned into its JSON text, so the number 123 becomes
        // "123".
        out.second = rt::text::strip(key->is_string() ? key->get<std::string>() : rt::json_text::dumps_default(*key));
      }
    }
    return out;
  } catch (const rt::Error&) {
    return defaults;
  } catch (const nlohmann::ordered_json::exception&) {
    return defaults;
  } catch (const std::logic_error&) {  // std::stoll: not a number, out of range
    return defaults;
  }
}

std::string configured_omlx_endpoint(std::string_view host, const std::optional<std::string>& settings_path) {
  return default_omlx_endpoint(read_omlx_settings(settings_path).first, host);
}

}  // namespace kavri::service_catalog
