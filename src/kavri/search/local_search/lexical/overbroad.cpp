// The keyword decision behind the one narrower retry of a saturated merged scan:
// which searched keywords dominate the capped sample (or the covered universe).
#include <algorithm>
#include <map>

#include "kavri/search/local_search/lexical/lexical.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::lexical {

std::vector<std::string> runtime_overbroad_keywords(const std::vector<std::string>& searched_keywords,
                                                    const std::vector<RgMatch>& matches, double threshold,
                                                    const std::vector<std::string>& protected_keywords,
                                                    const std::optional<rg_nomination::NominationLexicalStats>& universe) {
  std::vector<std::string> kw_order;
  std::map<std::string, std::string> kw_original;
  for (const std::string& kw : fast_search::normalize_rg_keywords(searched_keywords)) {
    std::string key = rt::text::lower(kw);
    if (key.empty() || kw_original.count(key)) continue;
    kw_original.emplace(key, kw);
    kw_order.push_back(std::move(key));
  }
  if (kw_order.size() <= 1 || matches.empty()) return {};

  std::set<std::string> protected_keys;
  for (const std::string& kw : protected_keywords) {
    std::string normalized = rg_contract::normalize_rg_keyword(kw);
    if (!rt::text::strip(normalized).empty()) protected_keys.insert(rt::text::lower(normalized));
  }

  // One fold per line, every key tested against it; a file counts once per key.
  std::set<std::string> sample_files;
  std::map<std::string, std::set<std::string>> kw_files;
  std::string folded;
  for (const RgMatch& match : matches) {
    sample_files.insert(match.path);
    rg_contract::fold_into(match.content, folded);
    for (const std::string& key : kw_order)
      if (rg_contract::line_matches(key, folded)) kw_files[key].insert(match.path);
  }
  std::map<std::string, std::int64_t> counts;
  for (const std::string& key : kw_order) {
    auto it = kw_files.find(key);
    counts[key] = it == kw_files.end() ? 0 : static_cast<std::int64_t>(it->second.size());
  }
  auto file_count = static_cast<std::int64_t>(sample_files.size());
  // Inside a nomination every file was chosen for holding query terms, so a term
  // rare in the root would look broad there: the universe is the evidence instead.
  if (universe && universe->population > 0) {
    for (const std::string& key : kw_order)
      if (auto it = universe->doc_freqs.find(key); it != universe->doc_freqs.end()) counts[key] = it->second;
    file_count = universe->population;
  }

  std::vector<std::string> overbroad;
  std::size_t droppable = 0;
  bool any_protected = false;
  for (const std::string& key : kw_order) {
    if (protected_keys.count(key)) {
      any_protected = true;
      continue;
    }
    ++droppable;
    if (static_cast<double>(counts[key]) / static_cast<double>(file_count) >= threshold) overbroad.push_back(key);
  }
  if (overbroad.empty()) return {};

  // A retry must not erase recall: when every droppable keyword is broad and nothing
  // protected is searched, the least broad ones stay.
  if (overbroad.size() >= droppable && !any_protected) {
    std::int64_t min_count = counts[overbroad.front()];
    for (const std::string& key : overbroad) min_count = std::min(min_count, counts[key]);
    std::erase_if(overbroad, [&](const std::string& key) { return counts[key] == min_count; });
  }

  std::vector<std::string> out;
  out.reserve(overbroad.size());
  for (const std::string& key : overbroad) out.push_back(kw_original[key]);
  return out;
}

}  // namespace kavri::local_search::lexical
