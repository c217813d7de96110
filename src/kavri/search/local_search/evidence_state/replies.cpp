// The validation boundary of the controller's reply, and the merge of the
// per-state chain-reranked rows into bounded admissions.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "kavri/llm/clients/provider_policy.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/search/local_search/evidence_state/evidence_state.h"

namespace kavri::local_search::evidence_state {

namespace {

// The pattern is compiled on the first call and shared afterwards; initialization of a local
// static is thread-safe.
const rt::re::Pattern& whitespace_re() {
  static const rt::re::Pattern pattern = rt::re::compile(R"(\s+)");
  return pattern;
}

const rt::re::Pattern& target_token_re() {
  static const rt::re::Pattern pattern = rt::re::compile(R"(\w+)");
  return pattern;
}

// A member as text: missing, null, false, zero and empty values are "", a string
// is itself and anything else its compact JSON text; trimmed.
std::string member_text(const Json& entry, const char* name) {
  // A member of the wrong type does not throw here. It becomes text and meets the same checks as
  // any other value: 7 becomes "7", while 0 and [] become "".
  const auto it = entry.find(name);
  if (it == entry.end()) return "";
  const Json& value = *it;
  if (value.is_string()) return rt::text::strip(value.get_ref<const std::string&>());
  const bool empty = value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
                     (value.is_number() && value.get<double>() == 0.0) ||
                     ((value.is_array() || value.is_object()) && value.empty());
  if (empty) return "";
  return rt::text::strip(rt::json_text::dumps_compact(value));
}

// The match is exact and case-sensitive, so "Attribute" is refused.
bool is_category(const std::string& category) {
  return std::find(std::begin(EVIDENCE_GAP_CATEGORIES), std::end(EVIDENCE_GAP_CATEGORIES), category) !=
         std::end(EVIDENCE_GAP_CATEGORIES);
}

// The list is lower case, so the token must already be case-folded, as it is when useful_target
// calls this.
bool is_stopword(const std::string& token) {
  return std::find(std::begin(TARGET_STOPWORDS), std::end(TARGET_STOPWORDS), token) != std::end(TARGET_STOPWORDS);
}

// Counts per reason in the order of first occurrence.
class RejectionCounter {
 public:
  // A linear scan is enough for the handful of reasons, and the vector keeps the order of first
  // occurrence that a sorted map would lose.
  void count(const std::string& reason) {
    for (auto& [name, n] : counts_) {
      if (name == reason) {
        ++n;
        return;
      }
    }
    counts_.emplace_back(reason, 1);
  }
  Json to_json() const {
    Json out = Json::object();
    for (const auto& [name, n] : counts_) out[name] = n;
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::int64_t>> counts_;
};

Json report(std::int64_t raw_states, std::int64_t accepted, Json rejected) {
  return Json{{"raw_states", raw_states}, {"accepted_states", accepted}, {"rejected", std::move(rejected)}};
}

using UnitKey = std::tuple<std::string, std::int64_t, std::int64_t, std::optional<std::string>,
                           std::optional<std::string>>;

// These are the same five fields that build_evidence_cards uses to tell units apart. Content and
// score are left out, so copies of a unit scored for different states still meet under one key.
UnitKey unit_key(const SearchResult& result) {
  return {result.file_path, result.start_line, result.end_line, result.source_kind, result.text_owner};
}

// An absent value becomes null, which stays distinct from an empty string.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

namespace detail {

// Collapsing runs first means only plain spaces can remain at the ends, so stripping " " suffices.
// "  New \n York " becomes "new york".
std::string normalized_span(std::string_view value) {
  return rt::text::casefold(rt::text::strip(whitespace_re().sub(" ", value), " "));
}

// The empty test is needed because find locates an empty string in every source. Inner whitespace
// is not normalized: a line break copied as a space fails.
bool grounded_in(std::string_view value, std::string_view source) {
  const std::string trimmed = rt::text::strip(value);
  return !trimmed.empty() && source.find(trimmed) != std::string_view::npos;
}

// Examples: "of the" is refused, "1999" and "EU" pass, "eu" is refused.
bool useful_target(std::string_view value) {
  const std::string normalized = normalized_span(value);
  if (normalized.empty()) return false;
  const std::vector<std::string> tokens = target_token_re().findall(normalized);
  if (std::all_of(tokens.begin(), tokens.end(), is_stopword)) return false;  // also: no token at all
  for (const auto& token : tokens) {
    // The byte is read as unsigned because a signed char could never reach 0x80. Such bytes belong
    // to non-ASCII characters, so a short name in another script passes whatever its length.
    for (const unsigned char c : token) {
      if ((c >= '0' && c <= '9') || c >= 0x80) return true;
    }
  }
  for (const auto& token : tokens) {
    if (rt::text::cp_len(token) >= 3) return true;
  }
  // A short acronym counts only when written in capitals.
  return rt::text::isupper(rt::text::strip(value));
}

}  // namespace detail

// Entries are checked in reply order until the beam is full. A bad entry costs only itself and is
// counted under one reason, while an unreadable reply gives no states and a report saying so.
std::pair<std::vector<EvidenceState>, Json> parse_evidence_states(const std::string& raw, const std::string& query,
                                                                  const std::vector<EvidenceCard>& cards,
                                                                  std::int64_t beam_width) {
  RejectionCounter rejected;
  Json decoded;
  try {
    decoded = rt::json_text::loads(clients::extract_json_payload(raw));
  } catch (const rt::ValueError&) {
    return {{}, report(0, 0, Json{{"invalid_json", 1}})};
  } catch (const rt::TypeError&) {
    return {{}, report(0, 0, Json{{"invalid_json", 1}})};
  }
  // Both a bare array and an object with a "states" member are accepted. The pointer refers into
  // decoded, which must stay unchanged while the entries are read.
  const Json* array = &decoded;
  if (decoded.is_object()) {
    const auto it = decoded.find("states");
    array = it == decoded.end() ? nullptr : &*it;
  }
  if (array == nullptr || !array->is_array()) return {{}, report(0, 0, Json{{"invalid_schema", 1}})};

  // The map points into the caller's cards and lives only for this call. If an id occurs twice,
  // emplace keeps the first card.
  std::map<std::string, const EvidenceCard*> by_id;
  for (const auto& card : cards) by_id.emplace(card.evidence_id, &card);

  // Without the floor at 0, a negative width would convert to a huge unsigned limit.
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(0, beam_width));
  std::vector<EvidenceState> states;
  std::set<std::string> seen_targets;
  for (const Json& entry : *array) {
    if (states.size() >= limit) break;  // later entries are neither examined nor counted
    if (!entry.is_object()) {
      rejected.count("invalid_state");
      continue;
    }
    const std::string evidence_id = member_text(entry, "evidence_id");
    // Overlong members are cut before the checks, not refused for their length. A target found
    // only past the first 320 characters of its quote therefore fails as not grounded.
    const std::string quote = rt::text::cp_prefix(member_text(entry, "quote"), MAX_QUOTE_CHARS);
    const std::string target = rt::text::cp_prefix(member_text(entry, "target"), MAX_TARGET_CHARS);
    const std::string slot = rt::text::cp_prefix(member_text(entry, "slot"), MAX_SLOT_CHARS);
    const std::string category = member_text(entry, "category");
    const auto card_it = by_id.find(evidence_id);
    if (card_it == by_id.end()) {
      rejected.count("unknown_evidence");
      continue;
    }
    const EvidenceCard& card = *card_it->second;
    // The order matters: the target is tested against the quote, which proves something only once
    // the quote is known to come from the card. The first failing test names the reason.
    if (!is_category(category)) {
      rejected.count("invalid_category");
    } else if (!detail::grounded_in(quote, card.content)) {
      rejected.count("quote_not_grounded");
    } else if (!detail::grounded_in(target, quote)) {
      rejected.count("target_not_grounded");  // the question is no source of targets
    } else if (!detail::useful_target(target)) {
      rejected.count("target_not_useful");
    } else if (!detail::grounded_in(slot, query)) {
      rejected.count("slot_not_grounded");
    } else if (!seen_targets.insert(detail::normalized_span(target)).second) {
      // The target is recorded only after every other test has passed, so a rejected entry never
      // blocks a later valid one with the same target. Spelling variants such as "Lyon" and "LYON"
      // count as duplicates.
      rejected.count("duplicate_target");
    } else {
      // Ids follow acceptance, not reply position: if the first entry is rejected, the second
      // becomes S1. The card's location is copied so the state does not depend on the card list.
      states.push_back(EvidenceState{"S" + std::to_string(states.size() + 1), evidence_id, quote, target, slot,
                                     category, card.file_path, card.rank, card.start_line, card.end_line,
                                     card.source_kind, card.text_owner});
    }
  }
  // raw_states is the full array size, so it can exceed accepted plus rejected: five entries whose
  // first two are valid report 5, 2 and no rejections.
  return {states, report(static_cast<std::int64_t>(array->size()), static_cast<std::int64_t>(states.size()),
                         rejected.to_json())};
}

// Example with the default limits: S1 holds A 0.9, B 0.5 and S2 holds B 0.8, C 0.7. Rank 1 admits
// A and B, rank 2 links B to S1 as well and admits C. B keeps the S2 link because 0.8 beats 0.5.
std::vector<EvidenceStateAdmission> merge_state_admissions(
    const std::vector<std::pair<EvidenceState, Rows>>& scored_by_state, std::int64_t max_per_state,
    std::int64_t max_total) {
  const auto per_state = static_cast<std::size_t>(std::max<std::int64_t>(0, max_per_state));
  const auto total = static_cast<std::size_t>(std::max<std::int64_t>(0, max_total));
  std::vector<EvidenceStateAdmission> admissions;
  // Indexes are stored because growth of the vector would invalidate pointers to its elements.
  std::map<UnitKey, std::size_t> position;
  // Rank is the outer loop so that each state's best row is considered before any second row, and
  // one state cannot use up the total first.
  for (std::size_t rank = 1; rank <= per_state; ++rank) {
    for (const auto& [state, results] : scored_by_state) {
      if (results.size() < rank) continue;
      const SearchResult& result = results[rank - 1];
      const UnitKey key = unit_key(result);
      const auto found = position.find(key);
      const auto r = static_cast<std::int64_t>(rank);
      if (found == position.end()) {
        if (admissions.size() >= total) continue;  // later pairs may still link to admitted units
        position.emplace(key, admissions.size());
        admissions.push_back(EvidenceStateAdmission{result, {state.state_id}, r, result.rerank_score, state.state_id});
        continue;
      }
      EvidenceStateAdmission& admission = admissions[found->second];
      // A unit repeated within one state's list keeps its earlier link, even if the repeat scores
      // higher.
      if (std::find(admission.state_ids.begin(), admission.state_ids.end(), state.state_id) !=
          admission.state_ids.end()) {
        continue;
      }
      admission.state_ids.push_back(state.state_id);
      // A higher chain score wins, then the smaller rank; a full tie keeps the link.
      if (std::make_pair(result.rerank_score, -r) > std::make_pair(admission.chain_score, -admission.chain_rank)) {
        // These four fields change together so that they describe one link. The admission keeps
        // its place, so the output stays in order of first admission and is not sorted by score.
        admission.result = result;
        admission.chain_rank = r;
        admission.chain_score = result.rerank_score;
        admission.chain_state_id = state.state_id;
      }
    }
  }
  return admissions;
}

Json evidence_state_json(const EvidenceState& state) {
  return Json{{"state_id", state.state_id},
              {"evidence_id", state.evidence_id},
              {"evidence_quote", state.evidence_quote},
              {"target", state.target},
              {"slot", state.slot},
              {"category", state.category},
              {"source_file", state.source_file},
              {"source_rank", state.source_rank},
              {"source_start_line", state.source_start_line},
              {"source_end_line", state.source_end_line},
              {"source_kind", optional_text(state.source_kind)},
              {"text_owner", optional_text(state.text_owner)}};
}

}  // namespace kavri::local_search::evidence_state
