// Query keyword matching shared by the lexical stages.
//
// The ripgrep ranker counts a keyword's occurrences in a cluster window with
// count_keyword_occurrences, so that cluster-level ranking counts terms with the
// same boundary rule that keyword-in-text tests use elsewhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::nlp {

// Occurrences of a lowercase keyword in lowercased text. An ASCII word keyword
// (letters, digits, underscore) counts only where neither neighbour is a word
// character (the underscore, a Unicode letter or a character with a numeric
// value); the scan resumes after every occurrence found, counted or not. Any other
// keyword counts its non-overlapping substring occurrences. An empty keyword is 0.
std::size_t count_keyword_occurrences(std::string_view kw_lower, std::string_view content_lower);

// The one de-duplication of keyword lists, for the query side and the index side
// alike: the first keyword of each class (lower-cased, then trimmed) wins and is
// kept trimmed in its own case; blank keywords are dropped. A non-zero limit stops
// the walk once the result holds that many.
std::vector<std::string> dedupe_keywords(const std::vector<std::string>& keywords, std::size_t limit = 0);

}  // namespace kavri::nlp
