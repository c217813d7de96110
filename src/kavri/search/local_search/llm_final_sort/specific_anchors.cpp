// Two tests, stricter than a substring, of whether a passage is about an anchor:
// a proper-name anchor whose every token key occurs among the passage's own token
// keys, and a canonical anchor that opens a line of the passage's lead in the
// shape of an encyclopedic entry ("Name (", "Name, ", "Name is ").
#include <algorithm>
#include <unordered_set>

#include "kavri/search/local_search/llm_final_sort/detail.h"
#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::llm_final_sort {

namespace text = rt::text;

namespace {

// Space, tab, CR, LF and the fourteen punctuation marks trimmed from anchor ends.
constexpr std::string_view ANCHOR_EDGE_CHARS = " \t\r\n.,;:?!()[]{}\"'";

const std::unordered_set<std::string>& specific_anchor_stopwords() {
  static const std::unordered_set<std::string> words = [] {
    std::unordered_set<std::string> out = detail::anchor_stopwords();
    out.insert({"how", "met", "your"});
    return out;
  }();
  return words;
}

const std::unordered_set<std::string>& canonical_broad_anchors() {
  static const std::unordered_set<std::string> words{
      "africa",        "asia",          "europe",        "eastern europe", "western europe",
      "middle east",   "north america", "south america", "united states",  "the united states"};
  return words;
}

std::string edge_key(std::string_view token) { return text::strip(text::casefold(token), ANCHOR_EDGE_CHARS); }

// Case-folded, edge marks cut, then every trailing "s" cut, so that plural and
// singular forms meet ("houses" and "house" both become "house").
std::string token_key(std::string_view token) { return text::rstrip(edge_key(token), "s"); }

bool starts_upper(std::string_view token) {
  const std::u32string cps = text::to_u32(token);
  return !cps.empty() && text::isupper(cps.front());
}

}  // namespace

std::vector<std::string> llm_final_sort_specific_anchor_tokens(std::string_view anchor) {
  std::vector<std::string> meaningful;
  for (const std::string& token : detail::anchor_tokens(anchor)) {
    const std::string key = edge_key(token);
    if (specific_anchor_stopwords().count(key)) continue;
    // One uncapitalised meaningful token makes the whole anchor unspecific.
    if (!starts_upper(token)) return {};
    meaningful.push_back(text::rstrip(key, "s"));
  }
  if (meaningful.size() < 2) return {};
  return meaningful;
}

std::unordered_set<std::string> llm_final_sort_text_token_set(std::string_view value) {
  std::unordered_set<std::string> keys;
  for (const std::string& token : detail::anchor_tokens(value)) keys.insert(token_key(token));
  return keys;
}

std::vector<std::string> llm_final_sort_specific_anchor_hits(const std::vector<SpecificAnchor>& specific_anchors,
                                                             const SearchResult& row) {
  const std::unordered_set<std::string> text_tokens = llm_final_sort_text_token_set(llm_final_sort_relation_text(row));
  std::vector<std::string> hits;
  for (const auto& [anchor, tokens] : specific_anchors) {
    if (tokens.empty()) continue;
    if (std::all_of(tokens.begin(), tokens.end(), [&](const std::string& key) { return text_tokens.count(key) > 0; })) {
      hits.push_back(anchor);
    }
  }
  return hits;
}

std::optional<std::string> llm_final_sort_canonical_anchor(std::string_view anchor) {
  std::string normalized =
      text::strip(detail::collapse_white(rg_contract::normalize_rg_keyword(anchor)), ANCHOR_EDGE_CHARS);
  normalized = text::strip(detail::strip_leading_the(normalized));
  if (normalized.empty()) return std::nullopt;
  const std::vector<std::string> tokens = detail::anchor_tokens(normalized);
  if (tokens.size() < 2) return std::nullopt;
  if (std::all_of(tokens.begin(), tokens.end(),
                  [](const std::string& token) { return detail::anchor_stopwords().count(text::casefold(token)) > 0; })) {
    return std::nullopt;
  }
  if (canonical_broad_anchors().count(text::casefold(normalized))) return std::nullopt;
  return normalized;
}

std::vector<std::string> llm_final_sort_canonical_anchor_hits(std::string_view value,
                                                              const std::vector<std::string>& anchors) {
  std::vector<std::string> hits;
  std::unordered_set<std::string> seen;
  const std::string lead_text = text::cp_prefix(value, LLM_FINAL_SORT_CANONICAL_LEAD_CHARS);
  for (const std::string& raw_anchor : anchors) {
    const std::optional<std::string> anchor = llm_final_sort_canonical_anchor(raw_anchor);
    if (!anchor || anchor->empty()) continue;
    std::vector<std::string> parts;
    for (const auto& part : text::split(*anchor)) parts.push_back(rt::re::escape(part));
    // Any white-space run, line breaks included, may separate the words.
    const std::string pattern = "(?:^|\\n)\\s*(?:the\\s+)?" + text::join("\\s+", parts) +
                                "\\b\\s*(?:\\(|,|/|\\bis\\b|\\bare\\b|\\bwas\\b|\\bwere\\b)";
    if (!rt::re::compile(pattern, rt::re::Flags::IGNORECASE).search(lead_text)) continue;
    if (!seen.insert(text::casefold(*anchor)).second) continue;
    hits.push_back(*anchor);
  }
  return hits;
}

}  // namespace kavri::local_search::llm_final_sort
