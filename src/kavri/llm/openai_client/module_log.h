// Private to the openai_client sources: the module logger, and the Python name of
// a JSON value's kind under the short name the sources use.
#pragma once

#include <nlohmann/json.hpp>

#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"

namespace kavri::openai_client {

const rt::log::Logger& logger();
using rt::json_text::python_type_name;
inline const char* kind_name(const nlohmann::ordered_json& value) { return python_type_name(value); }

}  // namespace kavri::openai_client
