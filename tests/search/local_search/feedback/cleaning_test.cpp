/*
 * Covers three rules that decide whether a raw text fragment can serve as a term: trimming it to a
 * usable form or to nothing, recognising text made up of stopwords, and sparing title-like phrases
 * that contain stopwords. Each rule is a separate function tested by its own table, and a failing
 * row prints its input.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kavri/search/local_search/feedback/feedback.h"

namespace kavri::local_search::feedback {
namespace {

// A fragment is cut at a sentence break, but not after "Dr." or "U.S.". A trailing locator such as
// L42 is then removed, and trailing connectors go until another word ends the term. "John A.
// Smith" is first cut to "John A" and then loses the A, as "Vitamin A" does. A term that is
// nothing but a locator or a connector stays as it is.
TEST(CleanCandidateTerm, Table) {
  struct Case {
    std::string term;
    std::optional<std::string> cleaned;
  } cases[] = {
      {" .. [] () ", std::nullopt},
      {"", std::nullopt},
      {"New\nYork", "New York"},
      {"New York City.", "New York City"},
      {"Hello world!", "Hello world!"},
      {"config value. The next one", "config value"},
      {"Version 2. The next one", "Version 2"},
      {"Paris. London", "Paris"},
      {"Dr. Smith", "Dr. Smith"},
      {"U.S. Navy", "U.S. Navy"},
      {"John A. Smith", "John"},
      {"main.py L42", "main.py"},
      {"foo L0042", "foo"},
      {"foo l42", "foo l42"},
      {"L42", "L42"},
      {"foo L12. Bar baz", "foo"},
      {"Gulf of", "Gulf"},
      {"Bay of the", "Bay"},
      {"Vitamin A", "Vitamin"},
      {"Pedro de", "Pedro"},
      {"Marina La", "Marina La"},
      {"of", "of"},
      {"Bank AND", "Bank"},
      {"\"Gulf of Mexico\".", "Gulf of Mexico"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::clean_candidate_term(c.term), c.cleaned) << "[" << c.term << "]";
  }
}

// Blank text counts as stopword-like. One word outside the lists is enough to save a phrase, as in
// "Gulf of Mexico".
TEST(StopwordLike, StopwordsFillerAndLanguageKeywords) {
  for (const char* yes : {"", "   ", "the", "The", "of the", "how to", "return"}) {
    EXPECT_TRUE(detail::is_stopword_like(yes)) << yes;
  }
  for (const char* no : {"Redis", "Pinecone", "Gulf of Mexico"}) {
    EXPECT_FALSE(detail::is_stopword_like(no)) << no;
  }
}

// The kind matters as much as the wording: the same "This Is Us" passes as a proper entity and
// fails as a noun phrase. The accepted rows have three or four words, while the two-word and
// seven-word rows fail. Small connectors may be lower-case, and a capital outside ASCII counts as
// a capital.
TEST(NamedPhraseException, Table) {
  struct Case {
    const char* term;
    std::string_view kind;
    bool expected;
  } cases[] = {
      {"This Is Us", PROPER_ENTITY, true},
      {"This Is Us", NOUN_PHRASE, false},
      {"It Was The Night", WEAK_NLP, false},
      {"Of Mice and Men", PROPER_ENTITY, true},
      {"The Who", PROPER_ENTITY, false},
      {"A B C D E F G", PROPER_ENTITY, false},
      {"of the and", BRIDGE_ENTITY, false},
      {"This is us", SINGLE_ENTITY, false},
      {"GET THE DATA NOW", PRECISE_ANCHOR, true},
      {"3D Printing For All", PROPER_ENTITY, true},
      {"iPhone 3G and more", PROPER_ENTITY, false},
      {"Part 2 of 3", PROPER_ENTITY, true},
      {"(The) Best Of", BRIDGE_ENTITY, true},
      {"\u00c9cole Des Beaux", PROPER_ENTITY, true},
      {"", PROPER_ENTITY, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::is_named_phrase_stopword_exception(c.term, c.kind), c.expected) << c.term << " / " << c.kind;
  }
}

}  // namespace
}  // namespace kavri::local_search::feedback
