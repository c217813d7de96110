// Keyword detail rows for traces, and the one lookup of a term's count in the
// per-keyword document frequencies of a feedback dispatch.
#include <algorithm>
#include <map>
#include <string>

#include "kavri/search/local_search/feedback_stage/feedback_stage.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::feedback_stage {

namespace {

using json = nlohmann::ordered_json;

// Starting from an array rather than a default json value makes an empty list appear as [] and not
// as null.
json text_list(const std::vector<std::string>& items) {
  json out = json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

// No value means the count is unknown, which callers must keep apart from a known count of zero.
// The folded map is rebuilt on every call, so the cost grows with the size of doc_freqs.
std::optional<std::int64_t> ultra_feedback_doc_freq(const DocFreqMap& doc_freqs, std::string_view term) {
  if (doc_freqs.empty()) return std::nullopt;
  // Raw form first, then its lower-cased and whitespace-normalized spellings.
  const std::string normalized = rg_contract::normalize_rg_keyword(term);
  std::vector<std::string> variants;
  // The order is the priority of the lookup, since the first variant that hits decides. Equal
  // spellings are listed once.
  for (std::string v : {std::string(term), rt::text::lower(term), normalized, rt::text::lower(normalized)}) {
    if (std::find(variants.begin(), variants.end(), v) == variants.end()) variants.push_back(std::move(v));
  }
  // When several keys fold to one text, the one read last wins.
  std::map<std::string, std::int64_t, std::less<>> folded;
  // With "Foo" at 3 followed by "foo" at 5, the folded key holds 5; the counts are not added.
  for (const auto& [k, v] : doc_freqs) folded[rt::text::casefold(k)] = v;
  for (const auto& variant : variants) {
    if (variant.empty()) continue;
    const auto it = folded.find(rt::text::casefold(variant));
    // A negative stored count is reported as 0 and still ends the search, so later variants are
    // not tried.
    if (it != folded.end()) return std::max<std::int64_t>(0, it->second);
  }
  return std::nullopt;
}

// A null map and a term without a matching key are treated alike: the row falls back on the counts
// stored in the item.
json ultra_feedback_keyword_detail(const FeedbackKeyword& item, const DocFreqMap* corpus_doc_freqs) {
  const std::optional<std::int64_t> corpus_df =
      corpus_doc_freqs != nullptr ? ultra_feedback_doc_freq(*corpus_doc_freqs, item.term) : std::nullopt;
  json ranks = json::array();
  for (const int rank : item.source_ranks) ranks.push_back(rank);
  // The test is whether a corpus count exists, not whether it is positive, so a known 0 replaces
  // item.df as well.
  json df = corpus_df ? json(*corpus_df) : json(item.df);
  // Three sources in order: the corpus count, the item's own probe hits, then null for a term that
  // was never counted.
  json probe_hits = corpus_df ? json(*corpus_df) : (item.probe_hits ? json(*item.probe_hits) : json(nullptr));
  // The ordered json type keeps the keys in the order written here, so moving an entry changes the
  // serialized row.
  return {{"term", item.term},
          {"kind", item.kind},
          {"score", item.score},
          {"source_ranks", std::move(ranks)},
          {"source_files", text_list(item.source_files)},
          {"canonical_key", item.canonical_key},
          {"bridge_signal", item.bridge_signal},
          {"df", std::move(df)},
          {"probe_hits", std::move(probe_hits)},
          {"frontier_tags", text_list(item.frontier_tags)},
          {"relation_hints", text_list(item.relation_hints)},
          {"source_snippets", text_list(item.source_snippets)}};
}

// Rows follow the order of the items, one for each, and no items give an empty array.
json ultra_feedback_keyword_details(const std::vector<FeedbackKeyword>& items, const DocFreqMap* corpus_doc_freqs) {
  json rows = json::array();
  for (const auto& item : items) rows.push_back(ultra_feedback_keyword_detail(item, corpus_doc_freqs));
  return rows;
}

}  // namespace kavri::local_search::feedback_stage
