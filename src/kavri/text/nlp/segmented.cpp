#include <set>
#include <string>
#include <vector>

#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/text.h"
#include "kavri/text/segmentation.h"

namespace kavri::nlp {

std::vector<std::string> extract_tags(std::string_view text, int top_k, const config::Settings* settings) {
  if (rt::text::strip(text).empty()) return {};
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (auto& tag : filter_stopwords(segmentation::extract_tags(text, top_k, settings))) {
    if (seen.insert(rt::text::lower(tag)).second) kept.push_back(std::move(tag));
  }
  return kept;
}

}  // namespace kavri::nlp
