// How far the text of a public-web result can be trusted.
//
// Web search returns provider-written titles and snippets; only page fetching
// yields a page's own text. The state is one level; whether the text is answer
// ready or full page text is derived from it, so no caller can build a provider
// snippet that claims to be answer ready. The web remote adapter stamps the three
// metadata keys of to_metadata() onto every web hit; the result formatter copies
// them into its JSON rows and pins web-search rows to PUBLIC_WEB_SEARCH_EVIDENCE.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace kavri::web_evidence {

enum class WebEvidenceLevel { PROVIDER_SNIPPET, FETCHED_PAGE };

// "provider_snippet" or "fetched_page".
std::string_view level_value(WebEvidenceLevel level);

struct WebEvidence {
  WebEvidenceLevel level;

  static WebEvidence from_full_text(bool has_full_text) {
    return {has_full_text ? WebEvidenceLevel::FETCHED_PAGE : WebEvidenceLevel::PROVIDER_SNIPPET};
  }
  bool answer_ready() const { return level == WebEvidenceLevel::FETCHED_PAGE; }
  bool has_full_text() const { return level == WebEvidenceLevel::FETCHED_PAGE; }
  // {"evidence_level": ..., "answer_ready": ..., "has_full_text": ...}, in that order.
  nlohmann::ordered_json to_metadata() const;

  friend bool operator==(const WebEvidence&, const WebEvidence&) = default;
};

// What every public web-search result is: a provider snippet.
inline constexpr WebEvidence PUBLIC_WEB_SEARCH_EVIDENCE{WebEvidenceLevel::PROVIDER_SNIPPET};

}  // namespace kavri::web_evidence
