// Keyword normalization of the candidate search, in its own file so that only the
// callers of normalize_rg_keywords link the keyword de-duplication it builds on.
#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/scan/rg_contract.h"

namespace kavri::fast_search {

std::vector<std::string> normalize_rg_keywords(const std::vector<std::string>& keywords) {
  std::vector<std::string> shaped;
  shaped.reserve(keywords.size());
  for (const auto& kw : keywords) shaped.push_back(rg_contract::normalize_rg_keyword(kw));
  return nlp::dedupe_keywords(shaped);
}

}  // namespace kavri::fast_search
