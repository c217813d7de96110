// Clients: the bundle of model routes one operation uses (embeddings, rerank, the
// final rerank, and later the language-model and decision routes).
//
// A stage never talks to a model endpoint directly: it asks the bundle of its
// operation, and the bundle knows from its `settings` which routes are configured.
// An absent bundle, or one without settings, means every model-backed stage is
// unavailable and degrades to the lexical path. Query keyword extraction and plan
// construction read `embed_keybert_texts`; the rerank layer reads `rerank` and
// `final_rerank`.
//
// The routes that reach endpoints are filled in by the model client layer; until a
// route is wired there, calling it on a configured endpoint raises RuntimeError
// ("... route is not available"), which every caller already treats as a failed
// provider call: it keeps its own order and reports the outcome. Subclasses (the
// wired bundle) override the virtual routes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavri/cache_accounting.h"
#include "kavri/config/settings.h"
#include "kavri/rt/deadline.h"

namespace kavri::clients {

// One scored document: its 0-based position in the list sent and the model's raw
// score.
struct RerankResult {
  std::int64_t index = 0;
  double relevance_score = 0.0;
  bool operator==(const RerankResult&) const = default;
};

// Called after every provider attempt of a rerank request (attempt number from 1,
// the failure if it failed).
using AttemptObserver = std::function<void(int attempt, const std::exception* failure)>;

struct RerankOptions {
  std::optional<std::string> model;
  bool require_complete = false;
  std::string cache_namespace;
  std::optional<int> max_retries;
  std::optional<std::vector<int>> retryable_status_codes;
  AttemptObserver attempt_observer;
  std::optional<double> timeout_s;
  std::optional<rt::deadline::Deadline> absolute_deadline;
};

using Vector = std::vector<double>;

class Clients {
 public:
  Clients() = default;
  explicit Clients(std::shared_ptr<const config::Settings> settings_) : settings(std::move(settings_)) {}
  virtual ~Clients() = default;
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  static std::shared_ptr<Clients> from_settings(const config::Settings& settings);

  // Vectors in input order; an empty `texts` gives the empty list.
  virtual std::vector<Vector> embed_texts(const std::vector<std::string>& texts,
                                          const std::optional<std::string>& model = std::nullopt,
                                          bool is_query = false, bool persist = false);
  // The keyword reranker's door to the embeddings route: embed_texts unchanged.
  std::vector<Vector> embed_keybert_texts(const std::vector<std::string>& texts,
                                          const std::optional<std::string>& model = std::nullopt,
                                          bool is_query = false) {
    return embed_texts(texts, model, is_query);
  }

  // Raw scores of `documents` against `query`, highest first. With no rerank endpoint
  // configured every document scores 1.0 (unless complete scores are required, which
  // is then "rerank is not configured").
  virtual std::vector<RerankResult> rerank(const std::string& query, const std::vector<std::string>& documents,
                                           const RerankOptions& options = {});
  // The final rerank model's raw scores of the window, highest first.
  virtual std::vector<RerankResult> final_rerank(const std::string& query,
                                                 const std::vector<std::string>& documents,
                                                 std::optional<double> timeout_s = std::nullopt,
                                                 std::optional<rt::deadline::Deadline> absolute_deadline =
                                                     std::nullopt);

  // Create transport-isolated clients that share run accounting: a new bundle
  // built from `settings_` (this bundle's own settings when null) that writes into
  // this bundle's cache accounting. A deadline worker, which may outlive its
  // caller, works on such a fork and closes it itself.
  std::shared_ptr<Clients> fork_for_stage(std::shared_ptr<const config::Settings> settings_ = nullptr) const;
  // Close all clients. A closed bundle keeps its settings and accounting.
  virtual void close();
  bool closed() const noexcept { return closed_; }

  // The settings the bundle was built from; null means no route is available.
  std::shared_ptr<const config::Settings> settings;
  // The run's cache accounting, shared with every fork; null when the operation
  // is not measured.
  std::shared_ptr<cache_accounting::CacheAccounting> cache_accounting =
      std::make_shared<cache_accounting::CacheAccounting>();

 private:
  bool closed_ = false;
};

}  // namespace kavri::clients
