// A model-route bundle whose rerank and final-rerank routes answer from a script,
// recording every call; routes without a script fall back to the real bundle.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kavri/llm/clients/clients.h"
#include "kavri/core/models/models.h"
#include "kavri/llm/rerank/rerank.h"

namespace kavri::rerank::testing {

using clients::RerankResult;
using Answer = std::vector<RerankResult>;

struct RouteCall {
  std::string query;
  std::vector<std::string> documents;
  std::optional<rt::deadline::Deadline> deadline;
};

// Records sorted highest first, as the routes return them.
inline Answer sorted_answer(Answer answer) {
  std::stable_sort(answer.begin(), answer.end(),
                   [](const RerankResult& a, const RerankResult& b) { return a.relevance_score > b.relevance_score; });
  return answer;
}

inline config::Settings rerank_settings(std::string model, std::string final_model = "") {
  config::Settings s;
  s.rerank_url = "http://127.0.0.1:9";
  s.rerank_model = std::move(model);
  s.final_rerank_model = std::move(final_model);
  return s;
}

class ScriptedClients : public clients::Clients {
 public:
  using Responder = std::function<Answer(const RouteCall&)>;

  explicit ScriptedClients(const config::Settings& s) : Clients(std::make_shared<const config::Settings>(s)) {}

  // The rerank route scores each document by the first key of `by_text` it
  // contains; documents matching no key are left unscored.
  void score_by_text(std::map<std::string, double> by_text) {
    rerank_responder = [by_text = std::move(by_text)](const RouteCall& call) {
      Answer answer;
      for (std::size_t i = 0; i < call.documents.size(); ++i)
        for (const auto& [text, score] : by_text)
          if (call.documents[i].find(text) != std::string::npos) {
            answer.push_back({static_cast<std::int64_t>(i), score});
            break;
          }
      return sorted_answer(answer);
    };
  }

  std::vector<RerankResult> rerank(const std::string& query, const std::vector<std::string>& documents,
                                   const clients::RerankOptions& options = {}) override {
    rerank_calls.push_back({query, documents, options.absolute_deadline});
    if (!rerank_responder) return Clients::rerank(query, documents, options);
    return rerank_responder(rerank_calls.back());
  }

  std::vector<RerankResult> final_rerank(const std::string& query, const std::vector<std::string>& documents,
                                         std::optional<double> timeout_s,
                                         std::optional<rt::deadline::Deadline> absolute_deadline) override {
    final_calls.push_back({query, documents, absolute_deadline});
    if (final_script.empty()) return Clients::final_rerank(query, documents, timeout_s, absolute_deadline);
    Responder next = std::move(final_script.front());
    final_script.pop_front();
    return next(final_calls.back());
  }

  Responder rerank_responder;
  // One responder per final-rerank call, in order.
  std::deque<Responder> final_script;
  std::vector<RouteCall> rerank_calls;
  std::vector<RouteCall> final_calls;
};

inline SearchResultRef make_row(const std::string& path, const std::string& content) {
  return std::make_shared<SearchResult>(-1, path, content, std::nullopt, std::nullopt, 1, 1, 0.0);
}

}  // namespace kavri::rerank::testing
