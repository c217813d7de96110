/*
 * Pins the lexical vocabulary that shapes query dispatch: path-like field terms in a query, their
 * merging across plans, and the plan names, noise keywords and file types with special treatment.
 * The tests share no state, so each expectation can be read alone.
 */
#include <gtest/gtest.h>

#include "kavri/search/local_search/lexical/lexical.h"

namespace kavri::local_search::lexical {
namespace {

using Terms = std::vector<std::pair<std::string, std::string>>;

// Field names are lowercased and blank runs inside a quoted value collapse, so 'a   b' yields "a
// b". A field must stand alone: myurl: and foo-url: give nothing. Repeated terms are all kept, in
// query order.
TEST(FieldedQueryTerms, ReadsPathLikeFieldsOnly) {
  const std::vector<std::pair<std::string, Terms>> cases = {
      {R"(GET url:"/v1/foo")", {{"url", "/v1/foo"}}},
      {"URL:/api/x", {{"url", "/api/x"}}},
      {"path:'a   b'", {{"path", "a b"}}},
      {"endpoint:/api/users?id=1", {{"endpoint", "/api/users?id=1"}}},
      {R"(lang:py title:"x")", {}},
      {"myurl:/x foo-url:/x", {}},
      {"title:url:/x", {}},
      {R"(path:"   ")", {}},
      {R"(uri:"")", {{"uri", R"("")"}}},
      {"route:/a route:/a", {{"route", "/a"}, {"route", "/a"}}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(fielded_query_terms(query), expected) << query;
}

TEST(FieldedQueryContext, ReadsNlpPlansAndKeepsFirstCase) {
  std::vector<NoIndexQueryPlan> plans(2);
  plans[0].name = "phrases";
  plans[0].query_text = "url:/elsewhere";
  plans[1].name = "nlp";
  plans[1].query_text = "url:/Docs/Intro then url:/docs/intro";
  // Of the two plans only "nlp" contributes, so /elsewhere is absent. Its two spellings share one
  // lowercased key, and the first spelling, /Docs/Intro, stays as the value.
  FieldedQueryContext context = fielded_query_context(plans);
  EXPECT_EQ(context.fields, std::set<std::string>{"url"});
  ASSERT_EQ(context.literals.size(), 1u);
  EXPECT_EQ(context.literals.begin()->first, "/docs/intro");
  EXPECT_EQ(context.literals.begin()->second, "/Docs/Intro");
}

TEST(DispatchVocabulary, PlanClassesNoiseAndFileTypes) {
  EXPECT_TRUE(is_primary_keyword_plan("nlp"));
  EXPECT_TRUE(is_primary_keyword_plan("grep_literal"));
  EXPECT_TRUE(is_primary_keyword_plan("query_operand_3"));
  EXPECT_FALSE(is_primary_keyword_plan("phrases"));
  EXPECT_FALSE(is_primary_keyword_plan("NLP"));

  EXPECT_TRUE(is_overgeneric_rg_keyword("api"));
  EXPECT_TRUE(is_overgeneric_rg_keyword("self"));
  EXPECT_TRUE(is_overgeneric_rg_keyword("数据"));
  EXPECT_FALSE(is_overgeneric_rg_keyword("json"));
  EXPECT_FALSE(is_overgeneric_rg_keyword("API"));
  // The third count is the sum of the first two, 39 + 54 = 93; a change in the size of a set needs
  // its number changed here.
  EXPECT_EQ(DOMAIN_RG_FANOUT_NOISE_KEYWORDS().size(), 39u);
  EXPECT_EQ(LANGUAGE_RG_FANOUT_NOISE_KEYWORDS().size(), 54u);
  EXPECT_EQ(RG_FANOUT_NOISE_KEYWORDS().size(), 93u);
  EXPECT_EQ(CODE_DISPATCH_FILE_TYPES().size(), 22u);

  // Case, outer blanks and leading dots are ignored.
  for (const char* yes : {"py", ".PY", "  py ", "..py"})
    EXPECT_TRUE(is_code_dispatch_file_type(std::string(yes))) << yes;
  for (const char* no : {"md", ""}) EXPECT_FALSE(is_code_dispatch_file_type(std::string(no))) << no;
  EXPECT_FALSE(is_code_dispatch_file_type(std::nullopt));

  EXPECT_EQ(rg_probe_match_event_limit(), 40000);
  EXPECT_EQ(detail::rg_probe_match_event_limit(12), 2);
  EXPECT_EQ(detail::rg_probe_match_event_limit(9), 1);
}

}  // namespace
}  // namespace kavri::local_search::lexical
