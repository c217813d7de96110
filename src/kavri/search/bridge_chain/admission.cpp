// Chain-conditioned bridge admission.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "kavri/search/bridge_chain/bridge_chain.h"
#include "kavri/rt/context.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"
#include "kavri/rt/workers.h"

namespace kavri::bridge_chain {

using nlohmann::ordered_json;

namespace {

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The group pointer refers into the caller's groups, which must outlive the scoring; the probe
// rows are copies of the first rows of that group, cut to its share of the budget.
struct FundedGroup {
  const BridgeGroup* group;
  std::vector<SearchResult> probe_rows;
};

using Outcome = std::pair<std::vector<SearchResult>, bool>;

// Asks for as many rows back as were sent, so top_k cuts nothing, and for complete scores, since a
// group with gaps is discarded by admit_bridge_rows.
Outcome score_group(const std::string& query, const FundedGroup& funded, const AdmissionOptions& options) {
  ScorerCall call;
  call.top_k = funded.probe_rows.size();
  call.cache = options.rerank_cache;
  call.source = "normal_bridge";
  call.require_complete_scores = true;
  return options.rerank(conditioned_query(query, funded.group->term, funded.group->snippet), funded.probe_rows,
                        options.clients, call);
}

// Scores every funded group, two or more of them on a pool created for this call.
// Each worker runs in a copy of the caller's context; the outcomes (or the first
// failure in funding order) are read back only once every worker has ended.
std::vector<Outcome> score_funded(const std::string& query, const std::vector<FundedGroup>& funded,
                                  const AdmissionOptions& options) {
  // Sized up front so that each worker writes only the element of the index it claimed; neither
  // this vector nor the errors need a lock.
  std::vector<Outcome> outcomes(funded.size());
  // A single group runs on the caller's thread, where the context is already in place and an
  // exception simply propagates.
  if (funded.size() == 1) {
    outcomes[0] = score_group(query, funded[0], options);
    return outcomes;
  }
  if (funded.empty()) return outcomes;

  std::vector<std::exception_ptr> errors(funded.size());
  std::atomic<std::size_t> next{0};
  // Taken here, on the calling thread, because a new thread would not see the caller's context by
  // itself.
  const rt::context::Context context = rt::context::current();
  const auto worker = [&] {
    rt::workers::set_thread_name(BRIDGE_CE_THREAD_NAME);
    rt::context::run_with_context(context, [&] {
      // The atomic counter hands each index to exactly one worker. With five groups and three
      // workers, whichever worker finishes first goes on with index 3.
      for (std::size_t i = next.fetch_add(1); i < funded.size(); i = next.fetch_add(1)) {
        // An exception leaving a thread's function would terminate the process, so it is stored by
        // index and the worker carries on with the next group.
        try {
          outcomes[i] = score_group(query, funded[i], options);
        } catch (...) {
          errors[i] = std::current_exception();
        }
      }
    });
  };
  const std::size_t workers =
      std::min(funded.size(), static_cast<std::size_t>(std::max<std::int64_t>(BRIDGE_CE_GROUP_CONCURRENCY, 1)));
  std::vector<std::thread> threads;
  threads.reserve(workers);
  try {
    for (std::size_t i = 0; i < workers; ++i) threads.emplace_back(worker);
  } catch (const std::system_error& e) {
    // The workers already running finish every group before the failure is reported.
    for (auto& t : threads) t.join();
    rt::workers::detail::raise_thread_start_failure(e);
  }
  // Joining comes before any read of outcomes or errors: it makes the workers' writes visible here
  // and ends their use of this function's locals.
  for (auto& t : threads) t.join();
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  return outcomes;
}

}  // namespace

std::string conditioned_query(const std::string& query, const std::string& term, const std::string& snippet) {
  // A snippet of whitespace alone counts as empty; the term then stands in as its own evidence, so
  // the middle section of the query is not left blank.
  std::string evidence = rt::text::strip(snippet);
  if (evidence.empty()) evidence = term;
  return "[QUESTION] " + query + "\n[EVIDENCE SO FAR] " + evidence + "\n[MISSING] " + term;
}

BridgeScorer remote_rerank_scorer() {
  return [](const std::string& query, const std::vector<SearchResult>& rows, clients::Clients* clients,
            const ScorerCall& call) -> std::pair<std::vector<SearchResult>, bool> {
    rerank::SearchResultRefs refs;
    refs.reserve(rows.size());
    // The reranker works through shared pointers, so each row is copied first and the caller's
    // const rows stay unchanged.
    for (const auto& row : rows) refs.push_back(std::make_shared<SearchResult>(row));
    rerank::RemoteRerankOptions remote;
    remote.source = call.source;
    remote.require_complete_scores = call.require_complete_scores;
    auto [scored, ok] = rerank::remote_rerank(query, refs, clients, call.top_k, call.cache, std::nullopt, remote);
    std::vector<SearchResult> out;
    out.reserve(scored.size());
    for (const auto& row : scored) out.push_back(*row);
    return {std::move(out), ok};
  };
}

std::pair<std::vector<SearchResult>, ordered_json> admit_bridge_rows(const std::string& query,
                                                                     const std::vector<BridgeGroup>& groups,
                                                                     const AdmissionOptions& options) {
  std::int64_t non_empty = 0;
  for (const auto& group : groups) non_empty += group.rows.empty() ? 0 : 1;

  std::vector<FundedGroup> funded;
  std::int64_t unfunded = 0;
  // Tested once, before funding. When the deadline has passed no group is funded, and unfunded
  // stays 0 because the loop that counts it is skipped.
  const bool expired = options.deadline_s && monotonic_seconds() >= *options.deadline_s;
  if (!expired) {
    std::int64_t budget = options.total;
    for (const auto& group : groups) {
      if (group.rows.empty()) continue;
      if (budget <= 0) {
        ++unfunded;
        continue;
      }
      // Groups are served in the given order until the budget is gone. With 12 per term and 48 in
      // total, five groups of 20 rows give 12 probe rows to each of the first four, and the fifth
      // counts as unfunded. A group of 5 rows would use only 5.
      const std::int64_t take = std::min<std::int64_t>(
          {std::max<std::int64_t>(options.per_term, 0), budget, static_cast<std::int64_t>(group.rows.size())});
      budget -= take;
      funded.push_back({&group, std::vector<SearchResult>(group.rows.begin(), group.rows.begin() + take)});
    }
  }

  const std::vector<Outcome> outcomes = score_funded(query, funded, options);

  std::vector<SearchResult> admitted;
  // These pointers refer into outcomes and funded, which are not modified again before the sample
  // has been built.
  std::vector<std::pair<const SearchResult*, const std::string*>> rejected;
  std::int64_t scored_docs = 0;
  std::int64_t incomplete = 0;
  for (std::size_t i = 0; i < funded.size(); ++i) {
    const auto& [rows, complete] = outcomes[i];
    // An incomplete group is dropped whole, including rows that did get a score, and its probe
    // rows are not added to the scored count.
    if (!complete) {
      ++incomplete;
      continue;
    }
    scored_docs += static_cast<std::int64_t>(funded[i].probe_rows.size());
    for (const SearchResult& row : rows) {
      // The test is strict: a score of exactly 0.0 is rejected, in line with the "floor" reported
      // in the meta.
      if (row.rerank_score > 0.0) {
        admitted.push_back(row);
      } else {
        rejected.emplace_back(&row, &funded[i].group->term);
      }
    }
  }
  // Puts the nearest misses first, so the sample of at most five shows the rejected rows closest
  // to the floor; ties keep funding order.
  std::stable_sort(rejected.begin(), rejected.end(),
                   [](const auto& a, const auto& b) { return a.first->rerank_score > b.first->rerank_score; });
  ordered_json sample = ordered_json::array();
  for (std::size_t i = 0; i < rejected.size() && i < 5; ++i) {
    sample.push_back(ordered_json{{"file", rejected[i].first->file_path},
                                  {"score", rt::pyfmt::py_round(rejected[i].first->rerank_score, 4)},
                                  {"term", *rejected[i].second}});
  }
  ordered_json meta{{"groups", non_empty},      {"scored", scored_docs},
                    {"floor", 0.0},             {"incomplete_groups", incomplete},
                    {"unfunded_groups", unfunded}, {"rejected_sample", std::move(sample)}};

  // One row per document: the best conditioned score, the first seen among equals,
  // in the order the documents were first seen.
  std::vector<SearchResult> best;
  // Holds an index into best rather than a pointer, since push_back may reallocate the vector. The
  // same document can arrive through several terms and still takes one slot.
  std::unordered_map<std::string, std::size_t> slot;
  for (SearchResult& row : admitted) {
    std::string id = options.identity ? options.identity(row) : row.file_path;
    const auto found = slot.find(id);
    if (found == slot.end()) {
      slot.emplace(std::move(id), best.size());
      best.push_back(std::move(row));
    } else if (row.rerank_score > best[found->second].rerank_score) {
      best[found->second] = std::move(row);
    }
  }
  // Sorting waits until duplicates are resolved, because a later duplicate may have raised the
  // score of an earlier slot.
  std::stable_sort(best.begin(), best.end(),
                   [](const SearchResult& a, const SearchResult& b) { return a.rerank_score > b.rerank_score; });
  // A limit of zero or less admits nothing, while the meta still reports what was scored.
  const std::size_t keep = options.max_admissions > 0 ? static_cast<std::size_t>(options.max_admissions) : 0;
  if (best.size() > keep) best.erase(best.begin() + static_cast<std::ptrdiff_t>(keep), best.end());
  return {std::move(best), std::move(meta)};
}

}  // namespace kavri::bridge_chain
