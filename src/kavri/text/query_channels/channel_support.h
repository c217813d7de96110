// What the channel sources of this folder share: reading cached values back into
// channel results, the failure boundary of a channel call and the channel logger.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "kavri/store/llm_cache.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"

namespace kavri::query_channels::detail {

const rt::log::Logger& channel_logger();

// A cached list of strings, or none when the stored value has another shape
// (which then counts as a miss).
std::optional<std::vector<std::string>> cached_string_list(const std::optional<llm_cache::Json>& value);
std::optional<std::string> cached_string(const std::optional<llm_cache::Json>& value);
llm_cache::Json string_list_json(const std::vector<std::string>& items);

// Runs a channel's guarded section. Interrupts and exits always pass; any other
// failure is raised again when `raise_on_error`, else handed to `on_failure`
// (inside the handler, so the failure can be described) and `fallback` is
// returned.
template <class T, class Body, class OnFailure>
T channel_guard(bool raise_on_error, Body&& body, OnFailure&& on_failure, T fallback) {
  try {
    return body();
  } catch (const rt::KeyboardInterrupt&) {
    throw;
  } catch (const rt::SystemExit&) {
    throw;
  } catch (const std::exception&) {
    if (raise_on_error) throw;
    on_failure();
    return fallback;
  }
}

}  // namespace kavri::query_channels::detail
