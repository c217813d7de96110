/*
 * Decides from file counts already in hand whether the expansion keywords fit the corpus. Keywords
 * are lower-cased and cut into tokens; the tokens of the "nlp" plans form the known vocabulary,
 * and a searched "expand_" keyword sharing none of them enters a pool. The share of pooled
 * keywords with a positive count is then held against the gate. The remaining helpers tell a
 * caller which plans and which intent texts that outcome affects. Results depend on the arguments
 * alone.
 */
#include "kavri/search/local_search/corpus_regime.h"

#include <unordered_map>

#include "kavri/rt/text.h"

namespace kavri::local_search::corpus_regime {

nlohmann::ordered_json CorpusRegime::as_meta() const {
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  meta["lean"] = lean;
  meta["novel_terms"] = novel_terms;
  // An absent rate becomes JSON null, so the key is present either way and a real rate of 0.0
  // stays distinguishable.
  meta["hit_rate"] = hit_rate ? nlohmann::ordered_json(*hit_rate) : nlohmann::ordered_json(nullptr);
  return meta;
}

namespace {

bool token_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_' ||
         (c >= 0x3400 && c <= 0x9FFF);
}

}  // namespace

std::set<std::string> tokens(std::string_view keyword) {
  std::set<std::string> out;
  const std::u32string lowered = rt::text::to_u32(rt::text::lower(keyword));
  std::u32string piece;
  auto flush = [&] {
    // Length is counted in code points, so a lone CJK character is dropped just like a lone
    // letter.
    if (piece.size() > 1) out.insert(rt::text::from_u32(piece));
    piece.clear();
  };
  for (char32_t c : lowered) {
    if (token_char(c)) {
      piece.push_back(c);
    } else {
      flush();
    }
  }
  // The last piece has no separator behind it; without this call "foo bar" would yield just "foo".
  flush();
  return out;
}

bool lean_regime_plan(std::string_view name) {
  for (std::string_view prefix : LEAN_REGIME_PLAN_PREFIXES) {
    if (name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

CorpusRegime decide_corpus_regime(const std::vector<NoIndexQueryPlan>& plans,
                                  const std::vector<std::string>& searched_keywords,
                                  const NamedList<std::int64_t>& kw_doc_freqs, double gate) {
  std::set<std::string> searched;
  for (const auto& keyword : searched_keywords) searched.insert(rt::text::lower(keyword));
  std::unordered_map<std::string, std::int64_t> freqs;
  // Keywords that differ only in case fall on one entry, and the later count replaces the earlier.
  for (const auto& [keyword, count] : kw_doc_freqs) freqs[rt::text::lower(keyword)] = count;

  std::set<std::string> known;
  for (const auto& plan : plans) {
    if (plan.name != "nlp") continue;
    for (const auto& keyword : plan.keywords) {
      auto toks = tokens(keyword);
      known.insert(toks.begin(), toks.end());
    }
  }

  std::vector<std::string> pool;
  for (const auto& plan : plans) {
    if (!rt::text::startswith(plan.name, "expand_")) continue;
    for (const auto& keyword : plan.keywords) {
      std::string lowered = rt::text::lower(keyword);
      // A keyword the scan did not search has no count and would pass for a miss.
      if (!searched.count(lowered)) continue;
      bool shares = false;
      for (const auto& token : tokens(lowered)) {
        if (known.count(token)) {
          shares = true;
          break;
        }
      }
      // The pool is a list, so a keyword proposed by two expansion plans weighs twice in the rate.
      if (!shares) pool.push_back(std::move(lowered));
    }
  }
  if (pool.empty()) return CorpusRegime{};

  std::int64_t hits = 0;
  for (const auto& keyword : pool) {
    const auto it = freqs.find(keyword);
    if (it != freqs.end() && it->second > 0) ++hits;
  }
  const double rate = static_cast<double>(hits) / static_cast<double>(pool.size());
  // The comparison is strict: with a gate of 0.5, 2 hits out of 4 is not lean, while 1 out of 3
  // is.
  return CorpusRegime{rate < gate, static_cast<std::int64_t>(pool.size()), rate};
}

std::vector<std::string> lean_regime_intent(const std::vector<NoIndexQueryPlan>& plans) {
  std::vector<std::string> parts;
  for (const auto& plan : plans) {
    if (plan.name == "reasoning") parts.push_back(plan.query_text);
  }
  return parts;
}

}  // namespace kavri::local_search::corpus_regime
