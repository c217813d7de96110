// Whole-universe lexical statistics from the request's nomination source.
#include "kavri/search/local_search/lexical/lexical.h"
#include "kavri/scan/rg_contract.h"

namespace kavri::local_search::lexical {

// Asks the request's current nomination source for keyword statistics, and returns nothing when
// there is no source or no keyword. Keywords are reduced to distinct non-empty keys, and the
// source gets a callback that works out a key's files from the scan's matches when needed.
std::optional<rg_nomination::NominationLexicalStats> universe_lexical_stats(const std::string& rg_path,
                                                                            const std::vector<std::string>& keywords,
                                                                            const std::vector<RgMatch>& matches) {
  auto nomination = rg_nomination::current_candidate_nomination();
  if (!nomination || !nomination->source || keywords.empty()) return std::nullopt;
  std::vector<std::string> keys;
  std::set<std::string> taken;
  for (const std::string& kw : keywords) {
    std::string key = detail::keyword_key(kw);
    if (!key.empty() && taken.insert(key).second) keys.push_back(std::move(key));
  }
  // The lines are folded only when the source asks for a key its index cannot
  // express, and each key's files are computed once.
  std::optional<std::vector<std::pair<const std::string*, std::string>>> lowered;
  std::map<std::string, std::set<std::string>> observed_cache;
  // Captures locals by reference, so it is valid only during the call below. A key without
  // matching lines is cached as an empty set and not scanned again.
  auto observed = [&](const std::string& key) -> std::set<std::string> {
    if (auto it = observed_cache.find(key); it != observed_cache.end()) return it->second;
    if (!lowered) {
      lowered.emplace();
      lowered->reserve(matches.size());
      // Stores pointers to the paths instead of copies; the matches outlive this list.
      for (const RgMatch& match : matches) lowered->emplace_back(&match.path, rg_contract::fold(match.content));
    }
    std::set<std::string> paths;
    for (const auto& [path, folded] : *lowered)
      if (rg_contract::line_matches(key, folded)) paths.insert(*path);
    return observed_cache.emplace(key, std::move(paths)).first->second;
  };
  return nomination->source->lexical_stats(rg_path, keys, observed);
}

}  // namespace kavri::local_search::lexical
