// The universe fingerprint: the definition digest (how this process and its rg
// enumerate) bound with the ignore controls outside the watched tree, so that the
// store can record the universe it was built from and a reader can tell whether
// it still holds.
#include "kavri/scan/bm25_index/universe.h"

#include <nlohmann/json.hpp>

namespace kavri::bm25_index::universe {

std::string fingerprint(const Controls& controls, std::string_view definition_digest) {
  // A std::map of UTF-8 keys iterates in code-point order.
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& [path, stat] : controls) {
    entries.push_back(nlohmann::ordered_json::array({path, nlohmann::ordered_json::array({stat.first, stat.second})}));
  }
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["controls"] = std::move(entries);
  payload["definition"] = std::string(definition_digest);
  return detail::canonical_digest(payload);
}

std::string Universe::fingerprint(const std::optional<Controls>& given) {
  // The controls first: a failing snapshot is reported before rg is looked for.
  Controls map = given ? *given : controls();
  return universe::fingerprint(map, definition());
}

}  // namespace kavri::bm25_index::universe
