// The lane's validation boundary: what the controller is shown, which of its
// states are accepted, and how per-state chain results merge into admissions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/evidence_state/evidence_state.h"

namespace kavri::local_search::evidence_state {
namespace {

using ::testing::ElementsAre;

SearchResult row(const std::string& file, const std::string& content, std::int64_t start = 1,
                 std::optional<std::string> kind = std::nullopt, std::optional<std::string> owner = std::nullopt) {
  SearchResult r(-1, file, content, std::nullopt, std::nullopt, start, start + 2, 0.5);
  r.source_kind = std::move(kind);
  r.text_owner = std::move(owner);
  return r;
}

std::vector<std::string> ids(const std::vector<EvidenceCard>& cards) {
  std::vector<std::string> out;
  for (const auto& card : cards) out.push_back(card.evidence_id + ":" + card.file_path);
  return out;
}

// Seven rows become four cards. A row uses up its unit before its text is checked, so the blank
// row blocks the later blank.md row even though that one has text.
TEST(EvidenceCardsTest, OneCardPerUnitWithTextNumberedByTheCards) {
  const Rows results{row("a.md", "  alpha  "),
                     row("blank.md", " \n\t "),
                     row("a.md", "alpha again"),                 // same unit as the first: skipped
                     row("a.md", "alpha as text", 1, "text"),     // another source variant: kept
                     row("a.md", "alpha owned", 1, std::nullopt, "pdf"),
                     row("blank.md", "late text for a blank unit"),  // its unit was spent by the blank row
                     row("b.md", "beta")};
  const auto cards = build_evidence_cards(results);
  EXPECT_THAT(ids(cards), ElementsAre("E1:a.md", "E2:a.md", "E3:a.md", "E4:b.md"));
  // Surrounding whitespace is trimmed, and the text comes from the first row of the unit, not from
  // the later "alpha again".
  EXPECT_EQ(cards[0].content, "alpha");
  // Rank counts cards, not input rows: b.md is the seventh row but the fourth card.
  EXPECT_EQ(cards[3].rank, 4);
  EXPECT_EQ(cards[1].source_kind, "text");
  EXPECT_EQ(cards[2].text_owner, "pdf");

  // A card limit of zero or below means no cards, not an unlimited number.
  EXPECT_TRUE(build_evidence_cards(results, 0).empty());
  EXPECT_TRUE(build_evidence_cards(results, -3).empty());
  // The limit counts cards made, not rows read. The second row is blank and the third repeats a
  // unit, so the second card comes from the fourth row.
  EXPECT_EQ(build_evidence_cards(results, 2).size(), 2u);
  // A budget of 0 or less still keeps one character (a code point, not a byte).
  EXPECT_EQ(build_evidence_cards({row("u.md", "\xc3\xa9t\xc3\xa9")}, 12, 0).front().content, "\xc3\xa9");
  // The middle argument is the card limit and the last is the character budget per card, so four
  // of the six letters remain.
  EXPECT_EQ(build_evidence_cards({row("u.md", "abcdef")}, 12, 4).front().content, "abcd");
}

// The whole prompt is compared as one string, so key order, spacing and wording are all fixed;
// changing any constraint text means changing it here as well.
TEST(EvidenceStatePromptTest, CompactRequestInItsFixedOrder) {
  const auto cards = build_evidence_cards({row("docs/caf\xc3\xa9.md", "line one\nline \"two\"\x01", 3)});
  // Asking for a width of 5 still writes 2, the upper bound.
  const std::string prompt = build_evidence_state_prompt("Who founded the caf\xc3\xa9?", cards, 5);
  EXPECT_EQ(prompt,
            "{\"task\":\"identify_source_grounded_next_hop_gaps\",\"question\":\"Who founded the caf\xc3\xa9?\","
            "\"beam_width\":2,\"constraints\":[\"quote must be an exact substring of the selected evidence text\","
            "\"target must be an exact substring of quote, and must be a concrete name you could type into a "
            "search box (a person, place, work, organisation or date that the evidence states)\","
            "\"target must never restate what is missing \xe2\x80\x94 that is the slot\","
            "\"slot must be an exact substring of question\",\"select distinct targets only\","
            "\"do not answer the question or add unstated facts\"],"
            "\"evidence\":[{\"id\":\"E1\",\"rank\":1,\"file\":\"docs/caf\xc3\xa9.md\",\"lines\":[3,5],"
            "\"text\":\"line one\\nline \\\"two\\\"\\u0001\"}],"
            "\"output_schema\":{\"states\":[{\"evidence_id\":\"E1\",\"quote\":\"exact substring from evidence "
            "text\",\"target\":\"concrete searchable name copied verbatim from quote\",\"slot\":\"exact substring "
            "from question describing what remains missing\",\"category\":\"bridge_entity|attribute|relation|"
            "evidence_span|other\"}]}}");
  const struct {
    std::int64_t asked;
    const char* written;
  } widths[] = {{5, "\"beam_width\":2"}, {1, "\"beam_width\":1"}, {0, "\"beam_width\":0"}, {-4, "\"beam_width\":0"}};
  // The written width is clamped to the range 0 to 2, so -4 becomes 0 and 5 becomes 2, while 1
  // passes unchanged.
  for (const auto& w : widths) {
    EXPECT_NE(build_evidence_state_prompt("q", {}, w.asked).find(w.written), std::string::npos) << w.asked;
  }
  // Without cards the evidence key is still present as an empty array.
  EXPECT_NE(build_evidence_state_prompt("q", {}).find("\"evidence\":[]"), std::string::npos);
}

// The quote's own newline is kept, so the evidence section spans two lines of the query.
TEST(EvidenceStateQueryTest, QuestionEvidenceAndWhatIsMissing) {
  EvidenceState state;
  state.evidence_quote = "founded by Ada\nin 1843";
  state.target = "Ada";
  state.slot = "birthplace";
  EXPECT_EQ(build_evidence_state_query("Where was the founder born?", state),
            "[QUESTION] Where was the founder born?\n[EVIDENCE SO FAR] founded by Ada\nin 1843\n"
            "[MISSING] Ada | birthplace");
}

// ---- reply parsing -------------------------------------------------------------

const std::string kQuestion = "Where was the founder of the Analytical Society born?";

// Each card serves particular cases: E1 is the plain one, E2 has a double space and a bracketed
// abbreviation, E3 has non-ASCII names, and E4 repeats E1's name in capitals with extra spacing
// for the duplicate check.
std::vector<EvidenceCard> cards() {
  return build_evidence_cards({row("society.md", "The Analytical Society was founded by Charles Babbage in 1812."),
                               row("other.md", "Babbage worked with  Herschel and Peacock at Cambridge (UK)."),
                               row("intl.md", "Das Werk stammt von Zoë Müller, 1901."),
                               row("caps.md", "CHARLES  BABBAGE was born in London.")});
}

// The default slot and category are valid, so a case that sets only the first three arguments can
// fail only on its id, quote or target.
nlohmann::ordered_json entry(const std::string& id, const std::string& quote, const std::string& target,
                             const std::string& slot = "born", const std::string& category = "bridge_entity") {
  return {{"evidence_id", id}, {"quote", quote}, {"target", target}, {"slot", slot}, {"category", category}};
}

// Sends a single entry through the full parser. An accepted entry gives the string "accepted";
// otherwise the whole rejection map comes back, so an unexpected second reason would show.
nlohmann::ordered_json rejected_by(const nlohmann::ordered_json& state_entry) {
  const auto reply = nlohmann::ordered_json{{"states", nlohmann::ordered_json::array({state_entry})}};
  auto [states, report] = parse_evidence_states(reply.dump(), kQuestion, cards());
  return states.empty() ? report["rejected"] : nlohmann::ordered_json("accepted");
}

// Matching is exact: ids, categories and quotes are case-sensitive, and spacing inside a quote
// must agree with the card. A target has to occur in the quote itself; being elsewhere in the card
// or in the question is not enough.
TEST(ParseEvidenceStatesTest, EachEntryIsGroundedOrRejectedForItsFirstFault) {
  const std::string quote = "founded by Charles Babbage";
  const struct {
    nlohmann::ordered_json entry;
    const char* outcome;  // "accepted" or the one rejection reason
  } cases[] = {
      {entry("E1", quote, "Charles Babbage"), "accepted"},
      {entry("e1", quote, "Charles Babbage"), "unknown_evidence"},
      {entry("E9", quote, "Charles Babbage"), "unknown_evidence"},
      {entry("E1", quote, "Charles Babbage", "born", "Bridge_Entity"), "invalid_category"},
      {entry("E1", "  " + quote + "\n", "Charles Babbage"), "accepted"},  // only the ends are trimmed
      {entry("E1", "founded  by Charles Babbage", "Charles Babbage"), "quote_not_grounded"},
      {entry("E1", "Founded by Charles Babbage", "Charles Babbage"), "quote_not_grounded"},
      {entry("E1", quote, "Analytical Society"), "target_not_grounded"},  // in the question, not the quote
      {entry("E1", quote, "by"), "target_not_useful"},
      {entry("E1", "The Analytical Society was", "The"), "target_not_useful"},
      {entry("E2", "(UK)", "(UK)"), "accepted"},  // capitals pass at two letters
      {entry("E2", "Cambridge (UK)", "("), "target_not_useful"},
      {entry("E2", "Herschel and", "and"), "target_not_useful"},
      {entry("E1", "in 1812", "in 1812"), "accepted"},       // a digit
      {entry("E3", "Zoë", "Zoë"), "accepted"},              // non-ASCII
      {entry("E1", quote, "Charles Babbage", "birthplace"), "slot_not_grounded"},
      {nlohmann::ordered_json::array({"E1"}), "invalid_state"},
      {entry("E1", quote, "Charles Babbage", ""), "slot_not_grounded"},
  };
  for (const auto& c : cases) {
    const auto outcome = rejected_by(c.entry);
    if (std::string(c.outcome) == "accepted") {
      EXPECT_EQ(outcome, "accepted") << c.entry.dump();
    } else {
      // Comparing the complete map proves that a rejected entry adds one count under one reason.
      EXPECT_EQ(outcome, nlohmann::ordered_json({{c.outcome, 1}})) << c.entry.dump();
    }
  }
  // A short word in lower case fails where its capitals pass.
  EXPECT_FALSE(detail::useful_target("uk"));
  EXPECT_TRUE(detail::useful_target("UK"));
  EXPECT_TRUE(detail::useful_target("Ada"));
  // Capitals do not rescue a target made only of function words, although they let a short name
  // such as "UK" through.
  EXPECT_FALSE(detail::useful_target("THE OF"));
}

TEST(ParseEvidenceStatesTest, RepliesThatCannotBeReadAndTheBeamLimit) {
  using J = nlohmann::ordered_json;
  // Uses the default beam of 2 and drops the states, since these cases are told apart by the
  // report alone.
  const auto report_of = [](const std::string& raw, std::int64_t beam = 2) {
    return parse_evidence_states(raw, kQuestion, cards(), beam).second;
  };
  // Empty text, prose, truncated JSON and an empty code fence all count as unreadable JSON, with a
  // single rejection for the reply as a whole.
  for (const char* raw : {"", "no json here", "{\"states\": [", "```json\n```"}) {
    EXPECT_EQ(report_of(raw), (J{{"raw_states", 0}, {"accepted_states", 0}, {"rejected", {{"invalid_json", 1}}}}))
        << raw;
  }
  // These replies are valid JSON but offer no list of states: the key is missing, holds an object
  // or a string, or the reply is a bare number.
  for (const char* raw : {"{\"gaps\": []}", "{\"states\": {\"a\": 1}}", "{\"states\": \"E1\"}", "42"}) {
    EXPECT_EQ(report_of(raw), (J{{"raw_states", 0}, {"accepted_states", 0}, {"rejected", {{"invalid_schema", 1}}}}))
        << raw;
  }
  // A bare array is accepted as the list of states, and an empty one is a valid reply with nothing
  // to reject.
  EXPECT_EQ(report_of("[]"), (J{{"raw_states", 0}, {"accepted_states", 0}, {"rejected", J::object()}}));

  // Rejected entries take no state number; duplicates by folded target; the beam
  // stops the walk without counting what follows.
  J reply = J::array({entry("E1", "founded by Charles Babbage", "Analytical"),
                      entry("E1", "founded by Charles Babbage", "Charles Babbage"),
                      entry("E4", "CHARLES  BABBAGE", "CHARLES  BABBAGE"),  // the same target once folded
                      entry("E2", "Herschel and Peacock", "Peacock", "founder"),
                      entry("E9", "x", "y"), entry("E1", "in 1812", "1812")});
  // Prose and a code fence around the JSON are tolerated. The first entry is rejected, the second
  // becomes S1, the third repeats its target once case and spacing are folded, and the fourth
  // becomes S2. That fills the beam, so the last two are not examined.
  auto [states, report] = parse_evidence_states("Sure:\n```json\n" + reply.dump() + "\n```", kQuestion, cards());
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].state_id, "S1");
  EXPECT_EQ(states[0].target, "Charles Babbage");
  EXPECT_EQ(states[0].source_file, "society.md");
  EXPECT_EQ(states[1].state_id, "S2");
  EXPECT_EQ(states[1].target, "Peacock");
  // The source rank is that of the cited card E2, not the entry's position in the reply, which is
  // fourth.
  EXPECT_EQ(states[1].source_rank, 2);
  // raw_states counts all six entries received, but the unknown E9 adds no rejection because the
  // walk had already stopped.
  EXPECT_EQ(report, (J{{"raw_states", 6},
                       {"accepted_states", 2},
                       {"rejected", {{"target_not_grounded", 1}, {"duplicate_target", 1}}}}));
  // With a beam of 0 the walk ends before the first entry, so even its ungrounded target goes
  // unreported.
  EXPECT_EQ(parse_evidence_states(reply.dump(), kQuestion, cards(), 0).second["rejected"], J::object());

  // A quote is cut to 320 characters before the tests: a target past the cut is
  // no longer in it.
  const std::string long_text(330, 'x');
  // The text is 330 letters, a space and the name. After the cut only 320 letters remain, still a
  // substring of the card, so the quote passes and the target is what fails.
  const auto long_cards = build_evidence_cards({row("long.md", long_text + " Babbage")});
  J long_reply = J::array({entry("E1", long_text + " Babbage", "Babbage")});
  EXPECT_EQ(parse_evidence_states(long_reply.dump(), kQuestion, long_cards).second["rejected"],
            (J{{"target_not_grounded", 1}}));
}

// ---- admission merge -------------------------------------------------------------

EvidenceState state(const std::string& id) {
  EvidenceState s;
  s.state_id = id;
  return s;
}

// The rerank score varies while the retrieval score stays at 0.5, so a changed link can only be
// due to the rerank score.
SearchResult scored(const std::string& file, double score, std::optional<std::string> kind = std::nullopt) {
  SearchResult r = row(file, "text of " + file, 1, std::move(kind));
  r.rerank_score = score;
  return r;
}

// Writes each admission as file/kind@state#rank[linked states]. chain_state_id is dereferenced
// without a check, so it must be set on every admission passed in.
std::vector<std::string> admitted(const std::vector<EvidenceStateAdmission>& admissions) {
  std::vector<std::string> out;
  for (const auto& a : admissions) {
    std::string ids;
    for (const auto& id : a.state_ids) ids += id;
    out.push_back(a.result.file_path + (a.result.source_kind ? "/" + *a.result.source_kind : "") + "@" +
                  *a.chain_state_id + "#" + std::to_string(a.chain_rank) + "[" + ids + "]");
  }
  return out;
}

TEST(MergeStateAdmissionsTest, RoundRobinByRankWithSharedUnitsLinkedToTheBestChain) {
  using Pairs = std::vector<std::pair<EvidenceState, Rows>>;
  // Both states lead with the same unit; S2 scores it higher and takes the link.
  const Pairs shared{{state("S1"), {scored("x.md", 0.6), scored("a.md", 0.5), scored("a2.md", 0.4)}},
                     {state("S2"), {scored("x.md", 0.9), scored("b.md", 0.3)}}};
  // Round one admits x.md through S1 at 0.6, then S2 takes the link with 0.9. Round two adds a.md
  // and b.md. The third row a2.md is left out because the default depth is two rows per state.
  EXPECT_THAT(admitted(merge_state_admissions(shared)),
              ElementsAre("x.md@S2#1[S1S2]", "a.md@S1#2[S1]", "b.md@S2#2[S2]"));
  // At an equal score the first link stays; source variants are separate units.
  const Pairs tie{{state("S1"), {scored("x.md", 0.7), scored("x.md", 0.7, "text")}},
                  {state("S2"), {scored("x.md", 0.7)}}};
  EXPECT_THAT(admitted(merge_state_admissions(tie)), ElementsAre("x.md@S1#1[S1S2]", "x.md/text@S1#2[S1]"));
  // A state that lists one unit twice links to it once.
  const Pairs twice{{state("S1"), {scored("x.md", 0.7), scored("x.md", 0.6)}}};
  // The second, lower-scored listing changes neither the rank nor the linked ids.
  EXPECT_THAT(admitted(merge_state_admissions(twice)), ElementsAre("x.md@S1#1[S1]"));

  // Full at four: a fifth new unit is skipped, an admitted unit still links.
  const Pairs full{{state("S1"), {scored("a.md", 0.9), scored("b.md", 0.8)}},
                   {state("S2"), {scored("c.md", 0.7), scored("d.md", 0.6)}},
                   {state("S3"), {scored("e.md", 0.95), scored("b.md", 0.99)}}};
  // Round one admits a, c and e. In round two b.md fills the fourth place, d.md finds none left,
  // and S3's 0.99 beats S1's 0.8 for b.md, so the link and rank move to S3 while its place in the
  // order stays.
  EXPECT_THAT(admitted(merge_state_admissions(full, 2, 4)),
              ElementsAre("a.md@S1#1[S1]", "c.md@S2#1[S2]", "e.md@S3#1[S3]", "b.md@S3#2[S1S3]"));
  // The second argument is the depth per state and the third the total; zero depth or a negative
  // total admits nothing.
  EXPECT_TRUE(merge_state_admissions(full, 0, 4).empty());
  EXPECT_TRUE(merge_state_admissions(full, 2, -1).empty());
  // At depth 1 only the leading row of each state is considered, so b.md is not reached and one
  // place stays free.
  EXPECT_THAT(admitted(merge_state_admissions(full, 1, 4)),
              ElementsAre("a.md@S1#1[S1]", "c.md@S2#1[S2]", "e.md@S3#1[S3]"));
}

TEST(EmptyEvidenceStateOutcomeTest, FixedKeysThenTheCallersEntries) {
  const auto plain = empty_evidence_state_outcome("llm_unavailable");
  EXPECT_TRUE(plain.states.empty());
  EXPECT_TRUE(plain.admissions.empty());
  // Comparing the serialized text also fixes the order of the keys, which a comparison by key
  // would not.
  EXPECT_EQ(plain.meta.dump(),
            "{\"enabled\":true,\"version\":\"source-grounded-beam-v1\",\"status\":\"skipped\","
            "\"skip_reason\":\"llm_unavailable\",\"selected_candidates\":0}");
  const auto extra = empty_evidence_state_outcome("insufficient_budget", {{"budget_remaining_s", 1.5}});
  // The caller's entry is appended after the five fixed keys, so it is the last of six.
  EXPECT_EQ(extra.meta.back(), 1.5);
  EXPECT_EQ(extra.meta.size(), 6u);
}

}  // namespace
}  // namespace kavri::local_search::evidence_state
