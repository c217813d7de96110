// Shared set-up of the provider policy tests: one process variable set for a
// scope, and a dialect declaration for a scope.
#pragma once

#include <string>

#include "scoped_env.h"
#include "kavri/llm/clients/provider_policy.h"

namespace kavri::clients::testing {

using kavri::testing::ScopedEnv;

// Declares gateway dialects for the scope; "" declares none (the process value
// wins over the user's environment file even when it is empty).
inline ScopedEnv declare_dialects(const std::string& value) {
  return ScopedEnv(std::string(GATEWAY_DIALECTS_ENV), value);
}

}  // namespace kavri::clients::testing
