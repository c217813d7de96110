/*
 * Reads a store root's failure ledger and returns the keys of its "entries" object, with an empty
 * set standing for a ledger it cannot use.
 */
#include "kavri/store/prepare.h"

#include <nlohmann/json.hpp>

#include "kavri/rt/fsio.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"

namespace kavri::prepare {

std::set<std::string> known_failed_sources(const std::string& root) {
  std::set<std::string> sources;
  std::string path = root;
  if (path.empty() || path.back() != '/') path += '/';
  path += PREPARATION_FAILURES_PATH;
  nlohmann::ordered_json ledger;
  try {
    const std::string bytes = rt::fsio::read_file(path);
    // The ledger is UTF-8 text; bytes that do not decode make it unreadable.
    if (!rt::text::is_valid_utf8(bytes)) return sources;
    ledger = rt::json_text::loads(bytes);
  } catch (const std::exception&) {
    // loads reports malformed JSON by throwing, so a damaged ledger ends here just like a failed
    // read.
    return sources;
  }
  if (!ledger.is_object()) return sources;
  const auto entries = ledger.find("entries");
  // The end test must come first, because a missing key leaves no value to inspect.
  if (entries == ledger.end() || !entries->is_object()) return sources;
  for (const auto& item : entries->items()) sources.insert(item.key());
  return sources;
}

}  // namespace kavri::prepare
