/*
 * Tells a search phrase from a single command word by blanks and ideographs: "deploy docker" or
 * one Chinese word counts as a query, "update" does not.
 */
#include "kavri/cli/routing.h"

#include "kavri/rt/text.h"

namespace kavri::cli::routing {

namespace text = kavri::rt::text;

bool contains_cjk(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (pos < s.size())
    if (text::is_cjk_ideograph(text::next_cp(s, pos))) return true;
  return false;
}

bool is_implicit_search_query(std::string_view s) {
  if (text::split(s).size() >= 2) return true;
  return contains_cjk(s);
}

std::vector<std::string> preprocess_argv(std::vector<std::string> argv) { return argv; }

}  // namespace kavri::cli::routing
