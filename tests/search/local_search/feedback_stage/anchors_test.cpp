/*
 * Tests the text side of the feedback stage: how rows and questions are reduced to anchors, and
 * how anchors decide which terms lead to another search. Capitalised runs in a row become head
 * anchors, which are compared through their tokens. Bridge terms are candidates that share the
 * question's anchor tokens and bring something new. They are finally appended to the phrases of
 * the second pass.
 */
#include <gtest/gtest.h>

#include <string>

#include "kavri/search/local_search/feedback_stage/feedback_stage.h"

namespace kavri::local_search::feedback_stage {
namespace {

using Tokens = std::set<std::string>;

SearchResult row(const std::string& content, std::optional<std::string> title = std::nullopt,
                 std::optional<std::string> header = std::nullopt) {
  // Title, header and content are the only inputs that vary, since anchors are read from those
  // three.
  return SearchResult(-1, "a.md", content, std::move(title), std::move(header), 1, 2, 0.5);
}

FeedbackKeyword kw(const std::string& term, std::string_view kind, std::vector<int> ranks,
                   std::vector<std::string> files = {}) {
  FeedbackKeyword k;
  k.term = term;
  k.kind = std::string(kind);
  k.source_ranks = std::move(ranks);
  k.source_files = std::move(files);
  return k;
}

std::vector<std::string> terms(const std::vector<FeedbackKeyword>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.term);
  return out;
}

TEST(HeadAnchors, TokensAndMatches) {
  // Tokens are lower-cased, small words such as \"the\" and \"of\" are dropped, and a plural also
  // adds its form without the s, so \"states\" can meet \"state\".
  EXPECT_EQ(feedback_anchor_tokens("The United States of America"), (Tokens{"united", "states", "state", "america"}));
  // A word as short as this keeps its s; there is no \"bu\" beside it.
  EXPECT_EQ(feedback_anchor_tokens("Bus"), (Tokens{"bus"}));
  EXPECT_TRUE(feedback_anchor_tokens("Mr. X-2 AI").empty());
  // Only ASCII letters form tokens. The two bytes of the umlaut split the word, the lone z is too
  // short, and \"rich\" remains.
  EXPECT_EQ(feedback_anchor_tokens("Z\xc3\xbcrich"), (Tokens{"rich"}));

  // Length decides how much a shared word proves. A one-word head inside a longer name matches
  // with five letters (paris) but not four (rome). When each side has a word of its own,
  // mississippi is long enough and santa is not. Equal strings match even at four letters.
  struct Case {
    const char* head;
    const char* candidate;
    bool expected;
  } cases[] = {{"london", "london bridge", true},          {"rome", "rome italy", false},
               {"mississippi river", "mississippi delta", true}, {"santa maria", "santa cruz", false},
               {"paris", "paris texas", true},             {"same", "same", true}};
  for (const auto& c : cases) EXPECT_EQ(feedback_anchors_match(c.head, c.candidate), c.expected) << c.head;
}

TEST(HeadAnchors, AnchorsOfARow) {
  EXPECT_EQ(feedback_head_anchors(row("The United States Navy sailed.")), (Tokens{"the united states navy"}));
  EXPECT_TRUE(feedback_head_anchors(row("United States; During; Rome; U.S.; went")).empty());
  EXPECT_EQ(feedback_head_anchors(row("we saw Paris")), (Tokens{"paris"}));
  // Neither a full stop nor \"and\" ends a run of capitalised words, so two sentences merge into
  // one anchor.
  EXPECT_EQ(feedback_head_anchors(row("met the English. U.S. and United States")),
            (Tokens{"english. u.s. and united states"}));
  // Title, header and content join with line breaks, which count as whitespace.
  EXPECT_EQ(feedback_head_anchors(row("", "Golden", "Gate Bridge")), (Tokens{"golden gate bridge"}));
  // The run crosses from the title into the content, takes in \"In\" and ends at the digits.
  EXPECT_EQ(feedback_head_anchors(row("In 1066", "Battle of Hastings")), (Tokens{"battle of hastings in"}));
  // The lower-case \"england\" ends the run, but the joining word before it is kept.
  EXPECT_EQ(feedback_head_anchors(row("the Bank of england")), (Tokens{"bank of"}));
  EXPECT_EQ(feedback_head_anchors(row("Z\xc3\xbcrich Airport")), (Tokens{"airport"}));

  // Hastings matches \"battle of hastings\" through their shared token, and Norman Conquest
  // matches itself, which makes 2.
  EXPECT_EQ(feedback_head_anchor_overlap(row("Battle of Hastings ended. Norman Conquest began."),
                                         row("near Hastings; the Norman Conquest")),
            2);
  // Identical rows still overlap by 0, because these names are filtered out before anchors are
  // compared.
  EXPECT_EQ(feedback_head_anchor_overlap(row("United States; Rome"), row("United States; Rome")), 0);
}

TEST(BridgeTerms, EntityTermsAndSourceDiversity) {
  const std::vector<FeedbackKeyword> pool{kw("A", feedback::PROPER_ENTITY, {1}, {"f1"}), kw("B", feedback::PROPER_ENTITY, {1}, {"f1"}),
                                          kw("C", feedback::PROPER_ENTITY, {2}, {"f2"}), kw("D", feedback::PROPER_ENTITY, {3}),
                                          kw("E", feedback::PROPER_ENTITY, {4})};
  // One term per source goes first: A for f1, C for f2 and D for the terms without files. B and E
  // are held back, and the limit of 4 leaves room for B alone.
  EXPECT_EQ(terms(diversify_terms_by_source(pool, 1, 4)), (std::vector<std::string>{"A", "C", "D", "B"}));
  EXPECT_TRUE(diversify_terms_by_source(pool, 1, 0).empty());
  // A per-source count of 0 turns the spreading off, so the first three come back in their given
  // order.
  EXPECT_EQ(terms(diversify_terms_by_source(pool, 0, 3)), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(terms(ultra_feedback_entity_terms({kw("x", feedback::NOUN_PHRASE, {1}), kw("y", feedback::SINGLE_ENTITY, {1}),
                                               kw("z", feedback::WEAK_NLP, {1}), kw("w", feedback::PRECISE_ANCHOR, {1})})),
            (std::vector<std::string>{"y", "w"}));
}

TEST(BridgeTerms, QueryAnchoredCandidatesOnly) {
  const std::string query = "Who directed the film based on the novel by Peter Benchley?";
  EXPECT_EQ(ultra_feedback_query_anchor_token_sets(query), (std::vector<Tokens>{{"peter", "benchley"}}));
  EXPECT_TRUE(ultra_feedback_query_anchor_token_sets("what is the capital of France").empty());
  // Both spellings give the same tokens, so one set remains.
  EXPECT_EQ(ultra_feedback_query_anchor_token_sets("Paris or PARIS"), (std::vector<Tokens>{{"paris", "pari"}}));

  // Only the first row is kept. The others show different grounds for refusal: Jaws shares no
  // anchor token, Benchley has just one of the two, papers has the wrong kind, estate comes from
  // seed 5, Archive was already searched, the JAWS row repeats the first once case and spaces are
  // folded, and Prize is already among the chosen terms.
  const std::vector<FeedbackKeyword> candidates{
      kw("Peter Benchley novel Jaws", feedback::BRIDGE_ENTITY, {1}),
      kw("Jaws", feedback::PROPER_ENTITY, {1}),
      kw("Benchley", feedback::SINGLE_ENTITY, {1}),
      kw("Peter Benchley papers", feedback::PRECISE_ANCHOR, {1}),
      kw("Peter Benchley estate", feedback::PROPER_ENTITY, {5}),
      kw("Peter Benchley Archive", feedback::PROPER_ENTITY, {2}),
      kw("Peter  Benchley novel JAWS", feedback::PROPER_ENTITY, {2}),
      kw("Peter Benchley Prize", feedback::PROPER_ENTITY, {3}),
  };
  const auto bridge = ultra_feedback_bridge_terms(query, candidates, {kw("Peter Benchley Prize", feedback::PROPER_ENTITY, {3})},
                                                  {"peter benchley archive"});
  EXPECT_EQ(terms(bridge), (std::vector<std::string>{"Peter Benchley novel Jaws"}));
  EXPECT_TRUE(ultra_feedback_bridge_terms("what is the capital of France", candidates, {}, {}).empty());

  // Second-pass phrases: base phrases first, at most three bridge phrases of two anchor tokens.
  EXPECT_EQ(ultra_feedback_second_pass_query_phrases({"Jaws", "jaws"}, {}), (std::vector<std::string>{"Jaws", "jaws"}));
  EXPECT_EQ(ultra_feedback_second_pass_query_phrases({"Jaws", "jaws"}, {kw("Amity", feedback::PROPER_ENTITY, {1})}),
            (std::vector<std::string>{"Jaws"}));
  // The limit of three counts \"jaws shark\" although it repeats the base phrase and adds nothing,
  // so Omega Sigma is not reached.
  const std::vector<FeedbackKeyword> many{kw("Alpha Beta", feedback::PROPER_ENTITY, {1}), kw("Gamma  Delta", feedback::PROPER_ENTITY, {1}),
                                          kw("jaws shark", feedback::PROPER_ENTITY, {1}), kw("Omega Sigma", feedback::PROPER_ENTITY, {1})};
  EXPECT_EQ(ultra_feedback_second_pass_query_phrases({"Jaws Shark"}, many),
            (std::vector<std::string>{"Jaws Shark", "Alpha Beta", "Gamma Delta"}));
}

}  // namespace
}  // namespace kavri::local_search::feedback_stage
