// Source profile scoring: three raw relevance signals of each candidate source of
// an automatic source selection against the query (BM25 of the profile text,
// Jaccard of character 2-grams, and the cross-encoder). The selector fuses them
// by rank and applies its own thresholds; nothing here ranks or cuts. A missing
// cross-encoder leaves the two lexical channels, never a failure.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavri/llm/clients/clients.h"
#include "kavri/llm/rerank/rerank.h"

namespace kavri::source_scores {

// The raw signals of one source. An absent `ce` means the semantic channel is
// absent (rerank unavailable or failed), never 0.0.
struct SourceScores {
  double bm25 = 0.0;                // calibrated BM25 of the profile text, in [0, 1)
  double jaccard = 0.0;             // rerank::jaccard_2gram of query and profile text
  std::optional<double> ce;         // raw cross-encoder score on the model's own axis

  bool operator==(const SourceScores&) const = default;
};

// (source id, profile text)
using SourceProfile = std::pair<std::string, std::string>;
// Source id to scores, each id once, in the order ids first appear among the
// profiles (the selector's stable per-channel sorts rely on it).
using SourceScoreMap = std::vector<std::pair<std::string, SourceScores>>;

struct ScoreSourcesOptions {
  // The request-scope rerank cache, handed to the rerank fetch as is.
  rerank::RerankCache* cache = nullptr;
  // Frames the rerank query.
  std::optional<std::string> intent;
};

// Scores every profile: BM25 over the profile pool as its own corpus, the 2-gram
// Jaccard, and one batched rerank call for all profiles (source "source_select",
// no deadline) when a rerank model is configured. A later profile with an id seen
// before replaces that entry's scores in place. No profiles: no work at all.
SourceScoreMap score_sources(const std::string& query, const std::vector<SourceProfile>& profiles,
                             clients::Clients* clients, const ScoreSourcesOptions& options = {});

}  // namespace kavri::source_scores
