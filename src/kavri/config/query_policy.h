// The query policy: what a search over one kind of source may do with its query.
//
// A search holds its query expansion target as plain text ("document" for ordinary
// files, "skill" for skill manifests); resolve_query_policy decodes it once into one
// shared immutable record, and consumers ask that record instead of comparing the
// target text themselves. The search configuration's SearchConfig::query_policy is
// the caller that every search path goes through.
#pragma once

#include <string_view>

namespace kavri::query_policy {

struct QueryPolicy {
  bool document_expansion;
  bool capability_expansion;
  bool document_phrases;
  bool literal_discovery;
  int nlp_keyword_limit;
  bool isolate_primary_leg;
  bool order_final_window;
  bool independent_documents = false;

  // Whether the model keyword-phrase channel (and its plan) runs: always in code
  // mode, where it yields identifier anchors; otherwise only where document_phrases.
  bool phrase_channel_applies(bool code_mode) const { return code_mode || document_phrases; }
  // Whether literal-term discovery applies: never in code mode.
  bool literal_discovery_applies(bool code_mode) const { return literal_discovery && !code_mode; }
  // The keyword budget of the query's NLP keyword extraction: 15 in code mode,
  // whatever the target.
  int nlp_budget(bool code_mode) const { return code_mode ? 15 : nlp_keyword_limit; }

  bool operator==(const QueryPolicy&) const = default;
};

inline constexpr QueryPolicy DOCUMENT_QUERY_POLICY{
    .document_expansion = true,
    .capability_expansion = false,
    .document_phrases = false,
    .literal_discovery = false,
    .nlp_keyword_limit = 15,
    .isolate_primary_leg = false,
    .order_final_window = true,
    .independent_documents = false,
};

inline constexpr QueryPolicy SKILL_QUERY_POLICY{
    .document_expansion = false,
    .capability_expansion = true,
    .document_phrases = true,
    .literal_discovery = true,
    .nlp_keyword_limit = 30,
    .isolate_primary_leg = true,
    .order_final_window = false,
    .independent_documents = true,
};

// The shared policy of "document" or "skill", compared exactly (no trimming, no case
// folding); the same object on every call. Any other target throws rt::ValueError
// "Unsupported query expansion target: <target>".
const QueryPolicy& resolve_query_policy(std::string_view target);

}  // namespace kavri::query_policy
