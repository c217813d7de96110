// The no-answer probe of the final page: one dedicated rerank request over the page
// head, judged against the rerank model's calibrated no-answer threshold.

#include <algorithm>
#include <exception>

#include "kavri/llm/clients/clients.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"
#include "kavri/search/multi_root.h"

namespace kavri::search {

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.search");
  return log;
}

// Raw scores of the documents in document order; a document the reranker left
// unanswered scores 0.0, an item that names no document is a failure.
std::vector<double> probe_scores(const std::string& query, const std::vector<std::string>& documents,
                                 clients::Clients& clients, std::optional<double> deadline_s) {
  clients::RerankOptions options;
  options.require_complete = true;
  options.cache_namespace = std::string(NOANSWER_PROBE_CACHE_NAMESPACE);
  if (deadline_s) options.absolute_deadline = detail::deadline_at(deadline_s);
  const std::vector<clients::RerankResult> items = clients.rerank(query, documents, options);
  std::vector<double> scores(documents.size(), 0.0);
  for (const clients::RerankResult& item : items) {
    if (item.index < 0 || static_cast<std::size_t>(item.index) >= scores.size()) {
      throw rt::ValueError(fmt::format("rerank item index {} out of range for {} documents", item.index,
                                       scores.size()));
    }
    scores[static_cast<std::size_t>(item.index)] = item.relevance_score;
  }
  return scores;
}

// The scores through the clients the call may use: its own bundle when none was
// given, a fork when a deadline binds (each closed after the request, also when it
// failed), else the caller's bundle.
std::vector<double> scores_with_clients(const std::string& query, const std::vector<std::string>& documents,
                                        const config::Settings& settings, clients::Clients* clients,
                                        std::optional<double> deadline_s) {
  std::shared_ptr<clients::Clients> owned;
  if (clients == nullptr) {
    owned = clients::Clients::from_settings(settings);
  } else if (deadline_s) {
    owned = clients->fork_for_stage();
  }
  if (!owned) return probe_scores(query, documents, *clients, deadline_s);
  std::vector<double> scores;
  try {
    scores = probe_scores(query, documents, *owned, deadline_s);
  } catch (...) {
    try {
      owned->close();
    } catch (const std::exception&) {  // the request's own failure is the one to report
    }
    throw;
  }
  owned->close();
  return scores;
}

}  // namespace

std::optional<Json> noanswer_probe(const std::string& query, const std::vector<SearchResult>& page,
                                   const config::Settings& settings, clients::Clients* clients,
                                   std::optional<double> deadline_s) {
  if (page.empty()) return std::nullopt;
  if (deadline_s && detail::monotonic_now() >= *deadline_s) return std::nullopt;

  // An uncalibrated reranker would empty real multi-hop pages: never probe one.
  const std::optional<double> tau = rerank::resolve_score_contract(settings.rerank_model).noanswer_tau;
  if (!tau) {
    Json skipped = Json::object();
    skipped["skipped"] = "uncalibrated_model";
    skipped["model"] = settings.rerank_model;
    skipped["fired"] = false;
    return skipped;
  }

  std::vector<std::string> documents;
  for (std::size_t i = 0; i < std::min(page.size(), NOANSWER_PROBE_TOP_K); ++i) {
    documents.push_back(rt::text::cp_prefix(page[i].content, NOANSWER_PROBE_DOC_CHARS));
  }

  try {
    const std::vector<double> scores = scores_with_clients(query, documents, settings, clients, deadline_s);
    Json judged = Json::object();
    Json rounded = Json::array();
    for (double score : scores) rounded.push_back(rt::pyfmt::py_round(score, 4));
    judged["scores"] = std::move(rounded);
    judged["min_score"] = *tau;
    // Page-level only: one probed row at or above the threshold keeps the page.
    judged["fired"] = *std::max_element(scores.begin(), scores.end()) < *tau;
    return judged;
  } catch (const rt::KeyboardInterrupt&) {
    throw;
  } catch (const rt::SystemExit&) {
    throw;
  } catch (const std::exception& e) {
    logger().debug("no-answer probe failed; returning page unchanged{}", rt::log::exception_text());
    Json failed = Json::object();
    failed["min_score"] = *tau;
    failed["fired"] = false;
    failed["error"] = rt::text::cp_prefix(fmt::format("{}: {}", rt::exception_type_name(e), e.what()), 200);
    return failed;
  }
}

}  // namespace kavri::search
