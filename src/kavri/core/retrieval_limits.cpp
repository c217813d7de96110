#include "kavri/core/retrieval_limits.h"

#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kavri/rt/errors.h"

namespace kavri::retrieval_limits {

namespace detail {
void raise_invalid_top_k() { throw rt::ValueError(fmt::format("top_k must be between 1 and {}", MAX_TOP_K)); }
}  // namespace detail

int validate_top_k(const nlohmann::ordered_json& top_k) {
  // The JSON model keeps booleans and floats apart from integers, so these two
  // tests refuse true, 5.0 and "5" before any range check.
  if (top_k.is_number_unsigned()) return validate_top_k(top_k.get<std::uint64_t>());
  if (top_k.is_number_integer()) return validate_top_k(top_k.get<std::int64_t>());
  detail::raise_invalid_top_k();
}

}  // namespace kavri::retrieval_limits
