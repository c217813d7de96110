// Retrieval limits: the public bounds of every retrieval request.
//
// Each surface that accepts a page size (the search orchestration entry points,
// skill search and its command, internal-source search, the web search pipeline)
// calls validate_top_k before it loads or starts any retrieval machinery, so a bad
// request fails before any work is done. top_k is the size of the visible page: an
// upper bound on the rows returned, never a promise to fill them. The unit depends
// on nothing else of the system.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace kavri::retrieval_limits {

// The largest top_k that any retrieval request may ask for.
inline constexpr int MAX_TOP_K = 50;

// The least finalize window of a code page in the index-free search: its finalize
// stage ranks the first max(top_k, NOINDEX_CODE_PAGE_WINDOW) rows before the page
// is cut to top_k.
inline constexpr int NOINDEX_CODE_PAGE_WINDOW = 20;

namespace detail {
// rt::ValueError("top_k must be between 1 and 50").
[[noreturn]] void raise_invalid_top_k();
}  // namespace detail

// Returns top_k unchanged when it lies in 1..MAX_TOP_K; otherwise raises
// rt::ValueError("top_k must be between 1 and 50"). A bool is not an integer here:
// it is taken by the JSON overload below and refused.
template <std::integral T>
  requires(!std::same_as<std::remove_cv_t<T>, bool>)
int validate_top_k(T top_k) {
  if (std::cmp_less(top_k, 1) || std::cmp_greater(top_k, MAX_TOP_K)) detail::raise_invalid_top_k();
  return static_cast<int>(top_k);
}

// The same check for a value as a request carried it: only a JSON integer in
// range passes; a boolean, a float (also 5.0), a string (also "5"), null or any
// other value raises the same rt::ValueError.
int validate_top_k(const nlohmann::ordered_json& top_k);

}  // namespace kavri::retrieval_limits
