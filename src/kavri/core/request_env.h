// Request environment: the one frozen configuration a request runs under.
//
// Several search pipelines can run in one process at once (the roots of one
// request run concurrently), and each must see its own project's layered
// configuration. Writing those values into the process environment would leak one
// root's project values into another's, so a search entry point resolves the
// layers once and installs the result with use_request_env for the current
// execution context. Code that reads a configuration switch while the request
// runs reads it through request_env_get; outside any request it falls back to the
// process environment. An entry point reached while a snapshot is already active
// reuses it (request_env_is_active, request_env_snapshot) instead of resolving
// the layers again, and a caller that needs adjusted switches installs an edited
// copy of request_env_snapshot() with a nested guard.
//
// The snapshot lives in a context variable, so worker threads see it only when
// their work is submitted through rt::workers::submit_with_context. Depends on
// nothing of the configuration code, so any module can read switches through it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kavri/rt/context.h"

namespace kavri::request_env {

// Variable name to value; the empty string is a value. Identical to config::EnvMap.
using EnvMap = std::map<std::string, std::string, std::less<>>;

// Installs a private copy of `values` as this context's request environment for
// the guard's lifetime, and restores exactly the previous state (an outer
// snapshot, or none) when the guard ends, also when an error leaves the block.
// Guards end in the reverse order of their creation, on the thread that made them;
// hold one conditionally in a std::optional with emplace.
class [[nodiscard]] use_request_env {
 public:
  explicit use_request_env(EnvMap values);
  use_request_env(const use_request_env&) = delete;
  use_request_env& operator=(const use_request_env&) = delete;
  use_request_env(use_request_env&&) = delete;
  use_request_env& operator=(use_request_env&&) = delete;
  ~use_request_env() = default;

 private:
  rt::context::Scope restore_;
};

// The installed snapshot's value for `name` (the process environment is not
// consulted, even when the snapshot lacks the name); without a snapshot, the
// process environment's value at the time of the call. `default_value` when
// the name is absent.
std::optional<std::string> request_env_get(std::string_view name,
                                           std::optional<std::string_view> default_value = std::nullopt);

// True while a snapshot is installed in this context; an installed empty map counts.
bool request_env_is_active();

// A copy the caller owns: of the installed snapshot, or else of the whole
// process environment as it is now.
EnvMap request_env_snapshot();

}  // namespace kavri::request_env
