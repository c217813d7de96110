/*
 * Checks that tag extraction gives nothing for blank text and, for words repeated in mixed case,
 * gives tags that stay distinct after lower-casing and are not stopwords.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/text.h"

namespace kavri::nlp {
namespace {

TEST(ExtractTags, BlankTextAndStopwordFreeCaseDistinctTags) {
  EXPECT_TRUE(extract_tags("").empty());
  EXPECT_TRUE(extract_tags(" \n\t ").empty());

  const auto tags = extract_tags("Redis redis REDIS the the the cluster timeout Redis cluster", 10);
  std::set<std::string> lowered;
  for (const auto& tag : tags) {
    // insert reports false for a form already in the set, so a tag differing only in case fails
    // here.
    EXPECT_TRUE(lowered.insert(rt::text::lower(tag)).second) << "repeated: " << tag;
    EXPECT_FALSE(is_stopword(tag)) << tag;
  }
  EXPECT_EQ(lowered.count("redis"), 1u);
  EXPECT_EQ(lowered.count("cluster"), 1u);
}

}  // namespace
}  // namespace kavri::nlp
