// Bridge-term pool and term choice.
#include <algorithm>
#include <cstddef>

#include "kavri/search/bridge_chain/bridge_chain.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/text.h"

namespace kavri::bridge_chain {

using nlohmann::ordered_json;

const std::set<std::string, std::less<>>& CLUSTER_STOP_TOKENS() {
  static const std::set<std::string, std::less<>> tokens{"the", "an", "a", "s"};
  return tokens;
}

// For "the navy seals" the head is "seals" and the set is {"navy", "seals"}. The input must
// already be case-folded, since upper-case letters would act as separators.
std::pair<std::string, std::set<std::string>> cluster_key(std::string_view normalized_term) {
  std::vector<std::string> content;
  std::string run;
  const auto flush = [&] {
    if (run.size() > 1 && !CLUSTER_STOP_TOKENS().count(run)) content.push_back(run);
    run.clear();
  };
  // Only ASCII lower-case letters and digits form tokens; every other byte (a
  // non-ASCII letter's bytes included) separates them.
  for (const char c : normalized_term) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      run.push_back(c);
    } else {
      flush();
    }
  }
  // The last run has no separator after it, so it has to be flushed here or the head would be
  // lost.
  flush();
  if (content.empty()) return {"", {}};
  std::string head = content.back();
  return {std::move(head), std::set<std::string>(content.begin(), content.end())};
}

std::string pool_key(std::string_view term) { return rt::text::casefold(rg_contract::normalize_rg_keyword(term)); }

namespace {

// std::includes needs sorted ranges, which std::set provides.
bool subset_either_way(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::includes(a.begin(), a.end(), b.begin(), b.end()) || std::includes(b.begin(), b.end(), a.begin(), a.end());
}

}  // namespace

std::vector<FeedbackKeyword> bridge_term_pool(const std::vector<FeedbackKeyword>& items,
                                              const SeedEvidence& seed_evidence, const PoolOptions& options) {
  // The item pointer refers into the caller's items, so sorting moves small entries instead of
  // whole keywords.
  struct Entry {
    const FeedbackKeyword* item;
    std::string key;
    double order;
  };
  std::vector<Entry> unique;
  std::set<std::string> seen;
  for (const FeedbackKeyword& item : items) {
    std::string key = pool_key(item.term);
    // The first occurrence of a key wins, even if a later duplicate has a higher score, because
    // this runs before the sort.
    if (key.empty() || !seen.insert(key).second) continue;
    double best = 0.0;
    if (!item.source_files.empty()) {
      bool first = true;
      for (const std::string& file : item.source_files) {
        const auto found = seed_evidence.find(file);
        const double value = found == seed_evidence.end() ? 0.0 : found->second;
        // The first file's value replaces the initial 0.0 instead of competing with it, so
        // negative evidence survives: files at -2.0 and -1.0 give -1.0.
        best = first ? value : std::max(best, value);
        first = false;
      }
    }
    // With a weight of 0.35, a term scored 1.0 whose best seed row has 0.8 is ordered by 1.28.
    unique.push_back({&item, std::move(key), item.score + options.evidence_weight * best});
  }
  std::stable_sort(unique.begin(), unique.end(), [](const Entry& a, const Entry& b) { return a.order > b.order; });

  std::vector<FeedbackKeyword> pool;
  std::vector<std::pair<std::string, std::set<std::string>>> clusters;
  const std::size_t limit = options.pool_size > 0 ? static_cast<std::size_t>(options.pool_size) : 0;
  for (const Entry& entry : unique) {
    if (pool.size() >= limit) break;
    // Tested before clustering, so a skipped term cannot push out a later variant of the same
    // entity.
    if (options.skip && options.skip(*entry.item)) continue;
    auto [head, tokens] = cluster_key(entry.key);
    if (!tokens.empty()) {
      // A variant shares the head and has one token set inside the other: "navy seals" folds into
      // "united states navy seals", whichever was seated first, while "army seals" keeps its own
      // seat beside "navy seals".
      const bool variant = std::any_of(clusters.begin(), clusters.end(), [&](const auto& cluster) {
        return !cluster.second.empty() && cluster.first == head && subset_either_way(cluster.second, tokens);
      });
      if (variant) continue;
    }
    pool.push_back(*entry.item);
    // A term without any ASCII token is seated with an empty set, which the variant test passes
    // over, so such terms are never folded together.
    clusters.emplace_back(std::move(head), std::move(tokens));
  }
  return pool;
}

std::pair<std::vector<FeedbackKeyword>, ordered_json> choose_bridge_terms(const std::vector<FeedbackKeyword>& pool,
                                                                          const DocFreqFn& doc_freq,
                                                                          const ChoiceOptions& options) {
  const std::size_t max_terms = options.max_terms > 0 ? static_cast<std::size_t>(options.max_terms) : 0;
  std::vector<FeedbackKeyword> chosen;
  ordered_json meta = ordered_json::object();
  if (!doc_freq) {
    chosen.assign(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(std::min(max_terms, pool.size())));
    return {std::move(chosen), std::move(meta)};
  }

  ordered_json record = ordered_json::array();
  for (const FeedbackKeyword& term : pool) {
    // Asked for each pool term even once enough are chosen, so that the record covers the whole
    // pool.
    const std::int64_t df = doc_freq(term.term);
    std::string status;
    // With a limit of 30, a df of 30 is kept, 31 is "high_df" and 0 is "no_matches"; a df of 12
    // becomes "pool_overflow" when max_terms are already chosen.
    if (chosen.size() < max_terms && df > 0 && df <= options.max_df) {
      chosen.push_back(term);
      status = "kept";
    } else if (df <= 0) {
      status = "no_matches";
    } else if (df > options.max_df) {
      status = "high_df";
    } else {
      status = "pool_overflow";
    }
    record.push_back(ordered_json{{"term", term.term}, {"kind", term.kind}, {"df", df}, {"status", status}});
  }
  meta["term_pool"] = std::move(record);
  if (!chosen.empty()) return {std::move(chosen), std::move(meta)};

  // Every term was vetoed: a flooding term still beats none at all.
  for (const FeedbackKeyword& term : pool) {
    // Takes matching terms in pool order, ignoring max_df. The record above is not rewritten, so a
    // term chosen here still shows its veto status.
    if (doc_freq(term.term) > 0 && chosen.size() < max_terms) chosen.push_back(term);
  }
  meta["df_fallback"] = chosen.empty() ? "no_retrievable_terms" : "all_flooders";
  return {std::move(chosen), std::move(meta)};
}

}  // namespace kavri::bridge_chain
