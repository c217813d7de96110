// The segmenter's own results with the raw-query stoplist applied: search tokens
// and key terms. Blank text never reaches the segmenter; its failures reach the
// caller unchanged (there is no fallback to splitting at white space).
#include <set>
#include <string>
#include <vector>

#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/text.h"
#include "kavri/text/segmentation.h"

namespace kavri::nlp {

namespace detail {

std::vector<std::string> nlp_cut(std::string_view text, const config::Settings* settings) {
  return segmentation::cut(text, settings);
}

std::vector<std::string> nlp_extract_tags(std::string_view text, int top_k, const config::Settings* settings) {
  return segmentation::extract_tags(text, top_k, settings);
}

}  // namespace detail

std::vector<std::string> cut_for_search(std::string_view text, const config::Settings* settings) {
  if (rt::text::strip(text).empty()) return {};
  return filter_stopwords(detail::nlp_cut(text, settings));
}

std::vector<std::string> extract_tags(std::string_view text, int top_k, const config::Settings* settings) {
  if (rt::text::strip(text).empty()) return {};
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (auto& tag : filter_stopwords(detail::nlp_extract_tags(text, top_k, settings))) {
    if (seen.insert(rt::text::lower(tag)).second) kept.push_back(std::move(tag));
  }
  return kept;
}

}  // namespace kavri::nlp
