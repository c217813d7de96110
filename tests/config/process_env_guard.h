// Test support: puts the whole process environment back as it was, and starts
// every test without any KAVRI_* or OPENAI_* variable of the machine that runs it.
#pragma once

#include <cstdlib>

#include "kavri/config/layers.h"

namespace kavri::config::test_support {

class ProcessEnvGuard {
 public:
  ProcessEnvGuard() : saved_(process_environ()) {
    for (const auto& [name, value] : saved_) {
      if (name.starts_with("KAVRI_") || name.starts_with("OPENAI_")) ::unsetenv(name.c_str());
    }
  }
  ~ProcessEnvGuard() {
    for (const auto& [name, value] : process_environ()) {
      if (!saved_.contains(name)) ::unsetenv(name.c_str());
    }
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ProcessEnvGuard(const ProcessEnvGuard&) = delete;
  ProcessEnvGuard& operator=(const ProcessEnvGuard&) = delete;

 private:
  EnvMap saved_;
};

}  // namespace kavri::config::test_support
