// The controller's view of the evidence: cards, the request object and the
// chain query of an accepted state.
#include <algorithm>
#include <set>
#include <tuple>

#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"
#include "kavri/search/local_search/evidence_state/evidence_state.h"

namespace kavri::local_search::evidence_state {

namespace {

using UnitKey = std::tuple<std::string, std::int64_t, std::int64_t, std::optional<std::string>,
                           std::optional<std::string>>;

}  // namespace

// Rows are taken in the order given, so the caller's ranking decides which copy of a unit survives
// and which cards fit. A non-positive max_cards yields no cards.
std::vector<EvidenceCard> build_evidence_cards(const Rows& results, std::int64_t max_cards,
                                               std::int64_t max_content_chars) {
  std::vector<EvidenceCard> cards;
  if (max_cards <= 0) return cards;
  // The floor of 1 keeps a zero or negative budget from cutting every card to nothing. The budget
  // counts code points, so the cut cannot split a multi-byte character.
  const std::size_t budget = static_cast<std::size_t>(std::max<std::int64_t>(1, max_content_chars));
  std::set<UnitKey> seen;
  for (const auto& result : results) {
    // The key is spent before the content test: a blank row still blocks a later
    // duplicate of its unit.
    if (!seen.insert(UnitKey{result.file_path, result.start_line, result.end_line, result.source_kind,
                             result.text_owner})
             .second) {
      continue;
    }
    // Stripping comes before the cut so that leading whitespace uses none of the budget. This
    // shortened text is also what parse_evidence_states checks quotes against, so a quote from
    // beyond the cut is rejected.
    std::string content = rt::text::cp_prefix(rt::text::strip(result.content), budget);
    if (content.empty()) continue;
    // The rank counts cards kept, not rows read: rows A, blank, A again, B give A as E1 and B as
    // E2, although B was fourth.
    const auto rank = static_cast<std::int64_t>(cards.size()) + 1;
    cards.push_back(EvidenceCard{"E" + std::to_string(rank), rank, result.file_path, std::move(content),
                                 result.start_line, result.end_line, result.source_kind, result.text_owner});
    if (static_cast<std::int64_t>(cards.size()) >= max_cards) break;
  }
  return cards;
}

// The key order is fixed because Json keeps insertion order, so equal inputs give equal request
// text.
std::string build_evidence_state_prompt(const std::string& query, const std::vector<EvidenceCard>& cards,
                                        std::int64_t beam_width) {
  Json evidence = Json::array();
  for (const auto& card : cards) {
    evidence.push_back(Json{{"id", card.evidence_id},
                            {"rank", card.rank},
                            {"file", card.file_path},
                            {"lines", Json::array({card.start_line, card.end_line})},
                            {"text", card.content}});
  }
  // The beam width is clamped to 0..MAX_BEAM_WIDTH: 5 is sent as 2 and -1 as 0. The substring
  // rules and the category list repeat in words what parse_evidence_states enforces, so a change
  // to either side needs the other.
  const Json request{
      {"task", "identify_source_grounded_next_hop_gaps"},
      {"question", query},
      {"beam_width", std::max<std::int64_t>(0, std::min(MAX_BEAM_WIDTH, beam_width))},
      {"constraints",
       Json::array({"quote must be an exact substring of the selected evidence text",
                    "target must be an exact substring of quote, and must be a concrete name you could type into a "
                    "search box (a person, place, work, organisation or date that the evidence states)",
                    "target must never restate what is missing \u2014 that is the slot",
                    "slot must be an exact substring of question", "select distinct targets only",
                    "do not answer the question or add unstated facts"})},
      {"evidence", std::move(evidence)},
      {"output_schema",
       Json{{"states", Json::array({Json{{"evidence_id", "E1"},
                                         {"quote", "exact substring from evidence text"},
                                         {"target", "concrete searchable name copied verbatim from quote"},
                                         {"slot", "exact substring from question describing what remains missing"},
                                         {"category", "bridge_entity|attribute|relation|evidence_span|other"}}})}}}};
  return rt::json_text::dumps_compact(request);
}

// The parts are joined verbatim, without escaping. Target "Lyon" and slot "founding year" end the
// query with "[MISSING] Lyon | founding year".
std::string build_evidence_state_query(const std::string& query, const EvidenceState& state) {
  return "[QUESTION] " + query + "\n[EVIDENCE SO FAR] " + state.evidence_quote + "\n[MISSING] " + state.target +
         " | " + state.slot;
}

}  // namespace kavri::local_search::evidence_state
