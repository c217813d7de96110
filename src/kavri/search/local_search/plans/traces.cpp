// Keyword traces that follow the dispatched keywords, literal restore, and the
// per-plan decisions of the keyword filter.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "kavri/search/local_search/plans/plans.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::plans::detail {

namespace {

using models::KeywordTraceItem;

std::unordered_set<std::string> key_set(const std::vector<std::string>& keywords) {
  std::unordered_set<std::string> out;
  for (const auto& k : keywords) out.insert(keyword_trace_key(k));
  return out;
}

// Builds an item for a keyword the trace has no record of. The position counts from 0 and the
// final rank from 1, so position 0 becomes rank 1.
KeywordTraceItem synthesised_item(const std::string& text, std::int64_t position) {
  return KeywordTraceItem(text, models::KeywordKind{"term"}, {models::KeywordOrigin{"legacy_token"}}, position,
                          models::KeywordDecision{"selected"}, std::nullopt, position + 1);
}

}  // namespace

// The form in which keywords and trace items are compared: " Foo " and "foo" share the key "foo".
// Both sides of a lookup have to use it, or differences in case and outer whitespace would break
// the match.
std::string keyword_trace_key(std::string_view text) { return rt::text::casefold(rt::text::strip(text)); }

// Rebuilds a trace after filtering, from the keyword list before filtering, after the fragment
// filter and after the last filter. The difference between the lists gives each drop its reason,
// while kind, origins and other details come from the old items where a key matches. The input
// trace is not modified; a changed result is a new object.
TraceRef narrow_keyword_trace(const TraceRef& trace, const std::vector<std::string>& before_keywords,
                              const std::vector<std::string>& fragment_filtered_keywords,
                              const std::vector<std::string>& filtered_keywords) {
  if (!trace) return nullptr;
  const auto fragment_keys = key_set(fragment_filtered_keywords);
  const auto filtered_keys = key_set(filtered_keywords);
  std::unordered_map<std::string, std::string> removed_reasons;
  for (const auto& k : before_keywords) {
    const auto key = keyword_trace_key(k);
    // The fragment stage is tested first, so a keyword missing from both later lists is reported
    // as "literal_fragment", not "stopword".
    if (!fragment_keys.contains(key))
      removed_reasons[key] = "literal_fragment";
    else if (!filtered_keys.contains(key))
      removed_reasons[key] = "stopword";
  }

  std::unordered_map<std::string, const KeywordTraceItem*> provenance;
  // Selected items are written second and so win when a key occurs in both lists. The map holds
  // pointers into the old trace's vectors, which stay valid because that trace is left untouched
  // here.
  for (const auto& item : trace->dropped_sample) provenance[keyword_trace_key(item.text)] = &item;
  for (const auto& item : trace->selected) provenance[keyword_trace_key(item.text)] = &item;

  const auto selected_count = static_cast<std::int64_t>(filtered_keywords.size());
  std::vector<KeywordTraceItem> selected;
  // Only the stored sample is capped; selected_count keeps the full number of keywords.
  const std::size_t cap = std::min<std::size_t>(filtered_keywords.size(), KEYWORD_TRACE_SELECTED_SAMPLE_CAP);
  for (std::size_t i = 0; i < cap; ++i) {
    const auto& kw = filtered_keywords[i];
    auto it = provenance.find(keyword_trace_key(kw));
    KeywordTraceItem item =
        it != provenance.end() ? *it->second : synthesised_item(kw, static_cast<std::int64_t>(i));
    // A reused item may have been a dropped one or carry another spelling or rank, so text,
    // decision, reason and rank are all overwritten to fit the current list.
    item.text = kw;
    item.decision = models::KeywordDecision{"selected"};
    item.reason = std::nullopt;
    item.final_rank = static_cast<std::int64_t>(i + 1);
    selected.push_back(std::move(item));
  }

  std::vector<KeywordTraceItem> newly_dropped;
  std::unordered_set<std::string> recorded;
  for (std::size_t pos = 0; pos < before_keywords.size(); ++pos) {
    const auto& kw = before_keywords[pos];
    const auto key = keyword_trace_key(kw);
    auto reason = removed_reasons.find(key);
    // Keywords sharing a key are recorded as one drop, under the spelling that comes first.
    if (reason == removed_reasons.end() || !recorded.insert(key).second) continue;
    auto it = provenance.find(key);
    KeywordTraceItem item =
        it != provenance.end() ? *it->second : synthesised_item(kw, static_cast<std::int64_t>(pos));
    item.text = kw;
    item.decision = models::KeywordDecision{"dropped"};
    item.reason = models::KeywordDropReason{reason->second};
    item.final_rank = std::nullopt;
    newly_dropped.push_back(std::move(item));
  }

  // Earlier drops come first, so when the sample exceeds its cap the newest entries are cut.
  std::vector<KeywordTraceItem> dropped_sample = trace->dropped_sample;
  for (const auto& item : newly_dropped) dropped_sample.push_back(item);
  if (dropped_sample.size() > QUERY_KEYWORD_DROPPED_SAMPLE_CAP)
    dropped_sample.erase(dropped_sample.begin() + QUERY_KEYWORD_DROPPED_SAMPLE_CAP, dropped_sample.end());

  // When nothing changed the caller gets the same shared trace back, without a copy.
  if (selected == trace->selected && selected_count == trace->selected_count && newly_dropped.empty() &&
      dropped_sample == trace->dropped_sample)
    return trace;

  std::map<std::string, std::int64_t> counts(trace->dropped_counts.begin(), trace->dropped_counts.end());
  // Counts come from the uncapped list of new drops, so a drop that was cut from the sample still
  // adds to its reason's total.
  for (const auto& item : newly_dropped) counts[std::string(*item.reason)] += 1;

  auto narrowed = std::make_shared<models::KeywordSelectionTrace>(*trace);
  // Keywords may have been added since the trace was made, as skill_literal_term_plans does.
  // Raising the generated count keeps it from falling below the selected count: 5 generated and 8
  // selected gives 8.
  narrowed->generated_count = std::max(trace->generated_count, selected_count);
  narrowed->selected_count = selected_count;
  narrowed->selected = std::move(selected);
  narrowed->dropped_counts.assign(counts.begin(), counts.end());  // std::map: sorted by reason
  narrowed->dropped_sample = std::move(dropped_sample);
  return narrowed;
}

// Puts back literals that the trace marks as selected but a filter removed. Without a trace, or
// without literals in it, the filtered list is returned as it is.
std::vector<std::string> restore_selected_literals(const std::vector<std::string>& keywords,
                                                   const std::vector<std::string>& filtered_keywords,
                                                   const TraceRef& trace) {
  if (!trace) return filtered_keywords;
  std::unordered_set<std::string> literal_keys;
  for (const auto& item : trace->selected) {
    // An item counts as literal by its kind or by any one of its origins, so a term that was also
    // found as a literal is protected too.
    const bool literal = std::string_view(item.kind) == "literal" ||
                         std::any_of(item.origins.begin(), item.origins.end(),
                                     [](const auto& o) { return std::string_view(o) == "literal"; });
    if (literal) literal_keys.insert(keyword_trace_key(item.text));
  }
  if (literal_keys.empty()) return filtered_keywords;
  auto retained = key_set(filtered_keywords);
  retained.insert(literal_keys.begin(), literal_keys.end());
  std::vector<std::string> kept;
  // Walking the unfiltered list puts restored literals back in their original place: from [a, "x
  // y", b] with [b] left and "x y" literal, the result is ["x y", b].
  for (const auto& k : keywords)
    if (retained.contains(keyword_trace_key(k))) kept.push_back(k);
  return nlp::dedupe_keywords(kept);
}

bool carries_verbatim_query_text(std::string_view name) {
  using namespace plan_names;
  if (name == GREP_LITERAL || name == GREP_REGEX || name == EXTRA || name == QUERY_ANCHORS || name == CODE_LITERALS)
    return true;
  return is_query_operand_plan(name);
}

// Maps a plan name to the metadata key for its keywords. Plans named by a prefix share one key per
// family, whatever follows the prefix; a name that matches no test gives nullopt, which callers
// have to handle.
std::optional<std::string_view> plan_keyword_meta_key(std::string_view plan_name) {
  namespace n = plan_names;
  namespace k = path_meta_keys;
  if (plan_name == n::NLP) return k::NLP_KEYWORDS;
  if (rt::text::startswith(plan_name, n::SKILL_CAPABILITY_PREFIX)) return k::SKILL_CAPABILITY_KEYWORDS;
  if (plan_name == n::REASONING) return k::REASONING_KEYWORDS;
  if (plan_name == n::PHRASES) return k::PHRASES_KEYWORDS;
  if (plan_name == n::HYDE) return k::HYDE_KEYWORDS;
  if (plan_name == n::CODE_HYDE) return k::CODE_HYDE_KEYWORDS;
  if (plan_name == n::ENGLISH) return k::ENGLISH_KEYWORDS;
  if (plan_name == n::CODE_LITERALS) return k::CODE_LITERAL_KEYWORDS;
  if (plan_name == n::EXTRA) return k::EXTRA_KEYWORDS;
  if (plan_name == n::QUERY_ANCHORS) return k::QUERY_ANCHOR_KEYWORDS;
  if (rt::text::startswith(plan_name, n::EXPAND_PREFIX)) return k::EXPAND_KEYWORDS;
  if (rt::text::startswith(plan_name, n::QMD_LEX_PREFIX)) return k::QMD_LEX_KEYWORDS;
  return std::nullopt;
}

}  // namespace kavri::local_search::plans::detail
