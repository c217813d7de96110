// The synchronous bundle: construction, transports, forks and the routes that
// later layers fill in.
#include <chrono>

#include "kavri/api_client/api_client.h"
#include "kavri/cache_db/cache_db.h"
#include "kavri/clients/clients.h"
#include "kavri/openai_client/openai_client.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"

namespace kavri::clients {

// The flag is not reset here, so a wait that starts after this call returns true at once.
void OneShotEvent::set() {
  std::lock_guard lock(mu_);
  set_ = true;
  cv_.notify_all();
}

// Returns whether the event was set, not whether time ran out. Zero or negative seconds make it a
// poll that reads the flag without blocking.
bool OneShotEvent::wait_for(double seconds) {
  std::unique_lock lock(mu_);
  if (seconds <= 0) return set_;
  // The predicate covers both a set that came before the wait and wakeups without a set.
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_; });
}

// The index maps a key to its position in the entry sequence, so a lookup needs no scan; nullopt
// keeps a missing key distinct from a stored score of 0.
std::optional<double> RerankScoreMap::get(const std::string& key) const {
  const auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return it->second->second;
}

// Overwriting keeps the key's original place: putting a, b, then a again leaves the order a, b
// with a's new score.
void RerankScoreMap::put(const std::string& key, double score) {
  if (const auto it = index_.find(key); it != index_.end()) {
    it->second->second = score;
    return;
  }
  entries_.emplace_back(key, score);
  // Stores an iterator to the entry just appended. The entry container must therefore keep
  // iterators valid while other entries are added or removed.
  index_.emplace(key, std::prev(entries_.end()));
}

void RerankScoreMap::erase(const std::string& key) {
  const auto it = index_.find(key);
  if (it == index_.end()) return;
  // The entry goes first, because its iterator is read from the index node that the next line
  // destroys.
  entries_.erase(it->second);
  index_.erase(it);
}

// Keys come out in the order of first insertion, not sorted. A key erased and put again moves to
// the end.
std::vector<std::string> RerankScoreMap::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [k, v] : entries_) out.push_back(k);
  return out;
}

Clients::Clients() : cache_accounting(std::make_shared<cache_accounting::CacheAccounting>()) {}

Clients::Clients(std::shared_ptr<const config::Settings> settings_)
    : settings(std::move(settings_)), cache_accounting(std::make_shared<cache_accounting::CacheAccounting>()) {
  // Without settings the transports are not built, but the accounting already exists.
  if (!settings) return;
  // Built whether or not the endpoint is configured: each route checks its own
  // configuration when called, and building a client opens no connection.
  llm = std::make_shared<openai_client::OpenAIClient>(settings->llm_url, settings->llm_request_api_key(),
                                                      LLM_OPENAI_MAX_RETRIES);
  embed = std::make_shared<openai_client::OpenAIClient>(settings->embedding_url,
                                                        settings->embedding_request_api_key());
  http = api_client::create_http_client(*settings, 0, settings->rerank_url);
  // Unlike the clients above, this one is built only when OCR is configured, so its users must
  // test the pointer.
  if (settings->has_ocr()) {
    ocr_llm = std::make_shared<openai_client::OpenAIClient>(settings->ocr_url, settings->ocr_request_api_key());
  }
}

Clients::~Clients() = default;

std::shared_ptr<Clients> Clients::from_settings(const config::Settings& settings) {
  return std::make_shared<Clients>(std::make_shared<const config::Settings>(settings));
}

// Each transport is tested because a bundle may lack settings or OCR.
void Clients::close() {
  closed_ = true;
  if (http) http->close();
  if (llm) llm->close();
  if (embed) embed->close();
  if (ocr_llm) ocr_llm->close();
}

// Given settings win over the bundle's own, and with neither the fork is an empty bundle. A fork
// with settings builds its own transports, so closing it leaves this bundle's open.
std::shared_ptr<Clients> Clients::fork_for_stage(const std::optional<config::Settings>& fork_settings) const {
  std::shared_ptr<Clients> fork;
  if (fork_settings) {
    fork = from_settings(*fork_settings);
  } else if (settings) {
    fork = from_settings(*settings);
  } else {
    fork = std::make_shared<Clients>();
  }
  // Sharing the pointer makes work done by the fork count in the same run totals.
  fork->cache_accounting = cache_accounting;
  return fork;
}

std::vector<Vector> Clients::embed_texts(const std::vector<std::string>& texts, const std::optional<std::string>&,
                                         bool, bool) {
  // Checked first, so an empty batch succeeds even on a bundle without settings.
  if (texts.empty()) return {};
  throw rt::RuntimeError("embeddings route is not available");
}

std::vector<RerankResult> Clients::final_rerank(const std::string&, const std::vector<std::string>& documents,
                                                std::optional<double>, std::optional<rt::deadline::Deadline>) {
  if (documents.empty()) return {};
  if (!settings || !settings->has_rerank()) throw rt::ValueError("rerank is not configured");
  const std::string model = settings->effective_final_rerank_model();
  if (rt::text::strip(model).empty()) throw rt::ValueError("final rerank model is not configured");
  // With "tei", a rerank model "a" and a final model "b" are refused here; under another format
  // the same pair passes this check.
  if (settings->rerank_api_format == "tei" && model != settings->rerank_model)
    throw rt::ValueError("TEI rerank endpoints cannot select a different final model");
  throw rt::RuntimeError("final rerank route is not available");
}

}  // namespace kavri::clients
