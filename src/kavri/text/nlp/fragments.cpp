// Loose fragments of protected literals: the directory names of a path, the words
// of an identifier, or those pieces joined with spaces, which would crowd the whole
// literal out of the keyword budget.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::nlp {
namespace {

// A run of separators counts as one, so "src//my_mod" splits into src, my and mod. A dot does not
// separate: "my_mod.py" gives my and mod.py.
const rt::re::Pattern& separator_run_re() {
  static const rt::re::Pattern p = rt::re::compile(R"([/_\-\s]+)");
  return p;
}

// Takes its argument by value, so the caller's vector keeps its unmasked spans.
std::vector<QueryLiteralSpan> masked_only(std::vector<QueryLiteralSpan> spans) {
  std::erase_if(spans, [](const QueryLiteralSpan& s) { return !s.mask; });
  return spans;
}

}  // namespace

namespace detail {

// Pieces without a letter or digit are discarded, including the empty one before a leading
// separator.
std::vector<std::string> query_literal_fragment_parts(std::string_view text) {
  std::vector<std::string> parts;
  for (const auto& piece : separator_run_re().split(text)) {
    if (piece && has_alnum(*piece)) parts.push_back(*piece);
  }
  return parts;
}

// For the masked literal "src/my_mod" the fragments are src, my and mod, and the phrase is "src my
// mod". A literal with a single part gets no phrase, as that would merely repeat its fragment.
FragmentSets query_literal_fragment_sets(const std::vector<QueryLiteralSpan>& spans) {
  FragmentSets sets;
  for (const auto& span : spans) {
    sets.literal_keys.insert(keyword_key(span.text));
    if (!span.mask) continue;
    const auto parts = query_literal_fragment_parts(span.text);
    for (const auto& part : parts) sets.fragment_keys.insert(keyword_key(part));
    if (parts.size() >= 2) sets.phrase_keys.insert(keyword_key(rt::text::join(" ", parts)));
  }
  return sets;
}

// Tests run from exact to loose. With the literal "src/my_mod", "mod" matches as a fragment, "open
// src my mod" contains the phrase, and "mod src" matches because each of its parts is a fragment.
// "src handler" does not match, since handler belongs to no literal.
bool keyword_matches_query_literal_fragment(std::string_view keyword, const FragmentSets& sets) {
  const std::string key = keyword_key(keyword);
  if (key.empty()) return false;
  // Must come before the fragment test: a one-part literal such as a backticked name is also its
  // own fragment and would otherwise be dropped.
  if (sets.literal_keys.count(key)) return false;
  if (sets.fragment_keys.count(key)) return true;
  const std::string normalized = keyword_key(separator_run_re().sub(" ", keyword));
  for (const auto& phrase : sets.phrase_keys) {
    if (normalized.find(phrase) != std::string::npos) return true;
  }
  const auto parts = query_literal_fragment_parts(keyword);
  return !parts.empty() && std::all_of(parts.begin(), parts.end(), [&](const std::string& p) {
    return sets.fragment_keys.count(keyword_key(p)) != 0;
  });
}

// Finds literals embedded in a longer keyword: "fix src/my_mod" gives the replacement
// "src/my_mod". A keyword that is itself the literal gets no replacement, but its spans are still
// returned so the caller can detect fragments of it.
std::pair<std::vector<std::string>, std::vector<QueryLiteralSpan>> query_literal_replacements_for_keyword(
    std::string_view keyword) {
  const auto spans = masked_only(find_query_literal_spans(keyword));
  if (spans.empty()) return {};
  const std::string whole = keyword_key(keyword);
  std::vector<std::string> replacements;
  for (const auto& span : spans) {
    std::string text = rt::text::strip(span.text);
    if (text.empty() || keyword_key(text) == whole) continue;
    replacements.push_back(std::move(text));
  }
  return {dedupe_keywords(replacements), spans};
}

// Keeps the order of the survivors and logs each removal when dropped is not null. Without masked
// spans or fragments the input is returned as it is.
std::vector<QueryKeywordCandidate> filter_query_literal_fragments(const std::vector<QueryKeywordCandidate>& candidates,
                                                                  const std::vector<QueryLiteralSpan>& spans,
                                                                  DropLog* dropped) {
  const auto masked = masked_only(spans);
  if (masked.empty()) return candidates;
  const FragmentSets sets = query_literal_fragment_sets(masked);
  if (sets.fragment_keys.empty() && sets.phrase_keys.empty()) return candidates;
  std::vector<QueryKeywordCandidate> kept;
  for (const auto& candidate : candidates) {
    if (keyword_matches_query_literal_fragment(candidate.text, sets)) {
      if (dropped != nullptr) dropped->emplace_back(candidate, "literal_fragment");
      continue;
    }
    kept.push_back(candidate);
  }
  return kept;
}

}  // namespace detail

// Works in two passes, because a literal found in one keyword can rule out another that stands
// before it. For {"mod", "src/my_mod"} and a query without literals, the second keyword supplies
// the spans and "mod" is removed in the second pass.
std::vector<std::string> filter_query_literal_fragment_keywords(std::string_view query,
                                                                const std::vector<std::string>& keywords) {
  std::vector<std::string> trimmed;
  for (const auto& keyword : keywords) {
    std::string t = rt::text::strip(keyword);
    if (!t.empty()) trimmed.push_back(std::move(t));
  }
  if (trimmed.empty()) return {};
  std::vector<QueryLiteralSpan> spans = masked_only(detail::find_query_literal_spans(query));
  std::map<std::string, std::vector<std::string>> replacements_by_keyword;
  for (const auto& keyword : trimmed) {
    auto [replacements, keyword_spans] = detail::query_literal_replacements_for_keyword(keyword);
    spans.insert(spans.end(), keyword_spans.begin(), keyword_spans.end());
    if (!replacements.empty()) replacements_by_keyword[keyword] = std::move(replacements);
  }
  // With no literal anywhere there is nothing to compare against, so the stripped keywords go back
  // without the deduplication done at the end.
  if (spans.empty()) return trimmed;
  const detail::FragmentSets sets = detail::query_literal_fragment_sets(spans);
  const bool no_fragments = sets.fragment_keys.empty() && sets.phrase_keys.empty();
  std::vector<std::string> contributions;
  for (const auto& keyword : trimmed) {
    // A keyword with embedded literals is replaced by them and skips the fragment test; its
    // remaining words are discarded.
    if (const auto it = replacements_by_keyword.find(keyword); it != replacements_by_keyword.end()) {
      contributions.insert(contributions.end(), it->second.begin(), it->second.end());
    } else if (no_fragments || !detail::keyword_matches_query_literal_fragment(keyword, sets)) {
      contributions.push_back(keyword);
    }
  }
  return dedupe_keywords(contributions);
}

}  // namespace kavri::nlp
