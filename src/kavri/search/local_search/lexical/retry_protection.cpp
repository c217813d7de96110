// The keywords that no narrowing of a merged scan may erase: the query's fielded
// literals and, in code mode, the exact anchors of the literal and phrase plans.
#include <algorithm>
#include <set>

#include "kavri/search/local_search/lexical/lexical.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::lexical {

bool is_precise_retry_anchor(std::string_view keyword) {
  // Quotes, brackets and trailing punctuation around a literal are not part of it.
  static constexpr std::string_view STRIP_CHARS = "`'\".,;:()[]{}<>";
  const std::string cleaned = rt::text::strip(rg_contract::normalize_rg_keyword(keyword), STRIP_CHARS);
  const std::u32string chars = rt::text::to_u32(cleaned);
  if (chars.size() < 3) return false;
  if (std::none_of(chars.begin(), chars.end(), [](char32_t c) { return rt::text::isalpha(c); })) return false;
  const std::string lowered = rt::text::lower(cleaned);
  if (RG_FANOUT_NOISE_KEYWORDS().count(lowered) || GENERATED_RG_FANOUT_NOISE_KEYWORDS().count(lowered)) return false;
  if (cleaned.find_first_of("_./:-") != std::string::npos) return true;
  if (std::any_of(chars.begin(), chars.end(), [](char32_t c) { return rt::text::isdigit(c); })) return true;
  if (rt::text::isupper(std::string_view(cleaned))) return true;
  // Inner capitals (camel case); a capitalised plain word is no anchor.
  return std::any_of(chars.begin() + 1, chars.end(), [](char32_t c) { return rt::text::isupper(c); });
}

std::vector<std::string> saturation_retry_protected_keywords(const MergedKeywordSelection& selection,
                                                             bool code_mode) {
  std::vector<std::string> protected_keywords;
  if (auto it = selection.meta.find("fielded_query_literals"); it != selection.meta.end() && it->is_array())
    for (const auto& literal : *it)
      if (literal.is_string()) protected_keywords.push_back(literal.get<std::string>());
  if (!code_mode) return protected_keywords;

  std::set<std::string> seen;
  for (const std::string& kw : protected_keywords) seen.insert(detail::keyword_key(kw));
  for (const std::string& plan : SATURATION_RETRY_PROTECTED_CODE_PLANS()) {
    const std::vector<std::string>* keywords = detail::plan_keywords_of(selection, plan);
    if (!keywords) continue;
    for (const std::string& kw : *keywords) {
      if (!is_precise_retry_anchor(kw)) continue;
      std::string key = detail::keyword_key(kw);
      if (key.empty() || !seen.insert(key).second) continue;
      protected_keywords.push_back(kw);
    }
  }
  return protected_keywords;
}

}  // namespace kavri::local_search::lexical
