// Private to the openai_client sources: the module logger and the Python name of
// a JSON value's kind, as messages about a value of the wrong kind show it.
#pragma once

#include <nlohmann/json.hpp>

#include "kavri/rt/log.h"

namespace kavri::openai_client {

const rt::log::Logger& logger();
const char* kind_name(const nlohmann::ordered_json& value);

}  // namespace kavri::openai_client
