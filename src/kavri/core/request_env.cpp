#include "kavri/core/request_env.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include <unistd.h>  // environ

namespace kavri::request_env {
namespace {

// Function-local so that a switch read during another unit's static
// initialisation still finds the variable constructed.
const rt::context::ContextVar<EnvMap>& request_env_var() {
  static const rt::context::ContextVar<EnvMap> var("kavri_request_env");
  return var;
}

std::optional<std::string> fallback(std::optional<std::string_view> default_value) {
  if (default_value) return std::string(*default_value);
  return std::nullopt;
}

// getenv matches on the text before the first '=' and stops at a NUL, so a name
// holding either would read some other variable; no variable can have such a name.
bool can_be_process_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

use_request_env::use_request_env(EnvMap values) : restore_(request_env_var().set(std::move(values))) {}

std::optional<std::string> request_env_get(std::string_view name, std::optional<std::string_view> default_value) {
  if (const auto snapshot = request_env_var().get_ptr()) {
    const auto it = snapshot->find(name);
    if (it != snapshot->end()) return it->second;
    return fallback(default_value);
  }
  if (!can_be_process_name(name)) return fallback(default_value);
  if (const char* value = std::getenv(std::string(name).c_str())) return std::string(value);
  return fallback(default_value);
}

bool request_env_is_active() { return request_env_var().is_set(); }

EnvMap request_env_snapshot() {
  if (const auto snapshot = request_env_var().get_ptr()) return *snapshot;
  EnvMap out;
  if (environ == nullptr) return out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    // Not an assignment, or an empty name: getenv cannot see either.
    if (eq == nullptr || eq == *entry) continue;
    // When a name appears twice, getenv answers with the first; keep that one.
    out.emplace(std::string(*entry, static_cast<std::size_t>(eq - *entry)), std::string(eq + 1));
  }
  return out;
}

}  // namespace kavri::request_env
