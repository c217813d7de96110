// Shared set-up of the provider policy tests: one process variable set for a
// scope, and a dialect declaration for a scope.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "kavri/clients/provider_policy.h"

namespace kavri::clients::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) saved_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Declares gateway dialects for the scope; "" declares none (the process value
// wins over the user's environment file even when it is empty).
inline ScopedEnv declare_dialects(const std::string& value) {
  return ScopedEnv(std::string(GATEWAY_DIALECTS_ENV), value);
}

}  // namespace kavri::clients::testing
