// The synchronous bundle: construction, transports, forks and the routes that
// later layers fill in.
#include <algorithm>
#include <chrono>

#include "kavri/llm/api_client/api_client.h"
#include "kavri/store/cache_db/cache_db.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/store/rerank_cache.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"

namespace kavri::clients {

void OneShotEvent::set() {
  std::lock_guard lock(mu_);
  set_ = true;
  cv_.notify_all();
}

bool OneShotEvent::wait_for(double seconds) {
  std::unique_lock lock(mu_);
  if (seconds <= 0) return set_;
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_; });
}

std::optional<double> RerankScoreMap::get(const std::string& key) const {
  const auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return it->second->second;
}

void RerankScoreMap::put(const std::string& key, double score) {
  if (const auto it = index_.find(key); it != index_.end()) {
    it->second->second = score;
    return;
  }
  entries_.emplace_back(key, score);
  index_.emplace(key, std::prev(entries_.end()));
}

void RerankScoreMap::erase(const std::string& key) {
  const auto it = index_.find(key);
  if (it == index_.end()) return;
  entries_.erase(it->second);
  index_.erase(it);
}

std::vector<std::string> RerankScoreMap::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [k, v] : entries_) out.push_back(k);
  return out;
}

Clients::Clients() : cache_accounting(std::make_shared<cache_accounting::CacheAccounting>()) {}

Clients::Clients(std::shared_ptr<const config::Settings> settings_)
    : settings(std::move(settings_)), cache_accounting(std::make_shared<cache_accounting::CacheAccounting>()) {
  if (!settings) return;
  // Built whether or not the endpoint is configured: each route checks its own
  // configuration when called, and building a client opens no connection.
  llm = std::make_shared<openai_client::OpenAIClient>(settings->llm_url, settings->llm_request_api_key(),
                                                      LLM_OPENAI_MAX_RETRIES);
  embed = std::make_shared<openai_client::OpenAIClient>(settings->embedding_url,
                                                        settings->embedding_request_api_key());
  http = api_client::create_http_client(*settings, 0, settings->rerank_url);
  if (settings->has_ocr()) {
    ocr_llm = std::make_shared<openai_client::OpenAIClient>(settings->ocr_url, settings->ocr_request_api_key());
  }
}

Clients::~Clients() = default;

std::shared_ptr<Clients> Clients::from_settings(const config::Settings& settings) {
  return std::make_shared<Clients>(std::make_shared<const config::Settings>(settings));
}

void Clients::close() {
  closed_ = true;
  if (http) http->close();
  if (llm) llm->close();
  if (embed) embed->close();
  if (ocr_llm) ocr_llm->close();
}

std::shared_ptr<Clients> Clients::fork_for_stage(const std::optional<config::Settings>& fork_settings) const {
  std::shared_ptr<Clients> fork;
  if (fork_settings) {
    fork = from_settings(*fork_settings);
  } else if (settings) {
    fork = from_settings(*settings);
  } else {
    fork = std::make_shared<Clients>();
  }
  fork->cache_accounting = cache_accounting;
  return fork;
}

namespace detail {

PersistentCacheFlags read_persistent_cache_flags() {
  PersistentCacheFlags flags;
  const auto db = cache_db::get_cache_db();
  flags.persistent = db->enabled();
  // Choosing a backend does no I/O; a store that is chosen but does not answer
  // cannot have served the run's lookups, so it must not vouch for a lane.
  if (flags.persistent && !db->ping()) throw rt::RuntimeError("the cache store did not answer");
  flags.rerank = flags.persistent && rerank_cache::is_rerank_cache_enabled();
  return flags;
}

nlohmann::ordered_json cache_manifest(cache_accounting::CacheAccounting& accounting, std::string_view requested_lane,
                                      const std::function<PersistentCacheFlags()>& read_flags) {
  PersistentCacheFlags flags;
  try {
    flags = read_flags();
  } catch (const rt::KeyboardInterrupt&) {
    throw;
  } catch (const std::exception&) {
    // The store did not answer: the run's cache proof cannot be trusted.
    flags = {};
    for (std::string_view component :
         {"embedding_persistent", "rerank_persistent", "llm_query_expansion", "llm_qmd_expansion", "llm_final_sort"}) {
      accounting.record(component, 0, 0, 1);
    }
  }
  const cache_accounting::ComponentEnabled enabled = {
      {"embedding_persistent", flags.persistent}, {"rerank_persistent", flags.rerank},
      {"llm_query_expansion", flags.persistent},  {"llm_qmd_expansion", flags.persistent},
      {"llm_final_sort", flags.persistent},
  };
  return accounting.manifest(requested_lane, flags.persistent, enabled);
}

}  // namespace detail

nlohmann::ordered_json Clients::cache_manifest(std::string_view requested_lane) const {
  return detail::cache_manifest(*cache_accounting, requested_lane, detail::read_persistent_cache_flags);
}

std::vector<RerankResult> Clients::final_rerank(const std::string& query, const std::vector<std::string>& documents,
                                                std::optional<double> timeout_s,
                                                std::optional<rt::deadline::Deadline> absolute_deadline) {
  if (documents.empty()) return {};
  if (!settings || !settings->has_rerank()) throw rt::ValueError("rerank is not configured");
  const std::string model = settings->effective_final_rerank_model();
  if (rt::text::strip(model).empty()) throw rt::ValueError("final rerank model is not configured");
  if (settings->rerank_api_format == "tei" && model != settings->rerank_model)
    throw rt::ValueError("TEI rerank endpoints cannot select a different final model");
  RerankOptions call;
  call.model = model;
  call.require_complete = true;
  call.timeout_s = timeout_s;
  call.absolute_deadline = absolute_deadline;
  // Pointwise scores are stable per document, so the final pass shares the
  // ordinary route's caches and in-flight work.
  if (rerank::rerank_scores_cacheable(model)) return rerank(query, documents, call);
  // A listwise window is one scoring function: sent whole (split only past the
  // listwise request size), never cached, and never retried, so that the final
  // sort does not wait twice on a slow endpoint.
  std::vector<std::string> wire;
  wire.reserve(documents.size());
  for (const auto& d : documents) wire.push_back(api_client::rerank_wire_document(d));
  call.max_retries = 0;
  auto rows = rerank_api_batch(query, wire, call);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const RerankResult& a, const RerankResult& b) { return a.relevance_score > b.relevance_score; });
  return rows;
}

}  // namespace kavri::clients
