/*
 * Checks the document and skill query policies: how a target name leads to its record, and how the
 * record's answers change with code mode. In code mode both policies give the same answers;
 * outside it they differ in keyword budget, phrase channel and literal discovery. The tests share
 * no state, so their order is free.
 */
#include "kavri/config/query_policy.h"

#include <gtest/gtest.h>

#include <string>

#include "kavri/rt/errors.h"

namespace kavri::query_policy {
namespace {

TEST(ResolveQueryPolicyTest, KnownTargetsShareOneRecord) {
  // Equal addresses show that the caller gets a reference to one lasting record, not a fresh copy.
  EXPECT_EQ(&resolve_query_policy("document"), &resolve_query_policy("document"));
  EXPECT_EQ(&resolve_query_policy("skill"), &resolve_query_policy("skill"));
  EXPECT_EQ(resolve_query_policy("document"), DOCUMENT_QUERY_POLICY);
  EXPECT_EQ(resolve_query_policy("skill"), SKILL_QUERY_POLICY);
  EXPECT_EQ(DOCUMENT_QUERY_POLICY.nlp_keyword_limit, 15);
  EXPECT_EQ(SKILL_QUERY_POLICY.nlp_keyword_limit, 30);
  EXPECT_TRUE(DOCUMENT_QUERY_POLICY.order_final_window);
  EXPECT_TRUE(SKILL_QUERY_POLICY.independent_documents);
}

TEST(ResolveQueryPolicyTest, OtherTargetsAreRefusedAsWritten) {
  // Names are matched exactly, so a capital or a leading blank is enough to be refused, and the
  // message repeats the name unchanged.
  for (const std::string target : {"Skill", " skill", "", "code"}) {
    try {
      (void)resolve_query_policy(target);
      ADD_FAILURE() << "accepted '" << target << "'";
    } catch (const rt::ValueError& e) {
      EXPECT_EQ(e.what(), "Unsupported query expansion target: " + target);
    }
  }
}

TEST(QueryPolicyTest, CapabilitiesFollowCodeMode) {
  for (const QueryPolicy* p : {&DOCUMENT_QUERY_POLICY, &SKILL_QUERY_POLICY}) {
    EXPECT_TRUE(p->phrase_channel_applies(true));
    EXPECT_FALSE(p->literal_discovery_applies(true));
    // Code mode caps the skill budget of 30 at 15; the document budget is 15 either way.
    EXPECT_EQ(p->nlp_budget(true), 15);
  }
  EXPECT_FALSE(DOCUMENT_QUERY_POLICY.phrase_channel_applies(false));
  EXPECT_FALSE(DOCUMENT_QUERY_POLICY.literal_discovery_applies(false));
  EXPECT_EQ(DOCUMENT_QUERY_POLICY.nlp_budget(false), 15);
  EXPECT_TRUE(SKILL_QUERY_POLICY.phrase_channel_applies(false));
  EXPECT_TRUE(SKILL_QUERY_POLICY.literal_discovery_applies(false));
  EXPECT_EQ(SKILL_QUERY_POLICY.nlp_budget(false), 30);
}

TEST(QueryPolicyTest, IndependentDocumentsDefaultsToFalse) {
  // The initializer stops just before independent_documents, so the member's own default applies
  // and not the true ahead of it.
  const QueryPolicy p{true, false, false, false, 15, false, true};
  EXPECT_FALSE(p.independent_documents);
}

}  // namespace
}  // namespace kavri::query_policy
