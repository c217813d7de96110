// The asynchronous bundle's rerank: the same request batches, format fall-back,
// trace events and merge as the synchronous route, without caches, in-flight
// sharing or a completeness check.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

#include "kavri/core/perf.h"
#include "kavri/llm/api_client/api_client.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/llm/clients/provider_policy.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"
#include "kavri/rt/workers.h"

namespace kavri::clients {

namespace {

using Json = nlohmann::ordered_json;

// arerank converts the documents to wire form, splits them into batches that carry their start
// offset, requests each batch and merges the rows into one sorted list. When there are several
// batches and the model's scores are cacheable, run_bounded sends them on worker threads;
// otherwise they go one after another on the calling thread. Both paths give CompletedBatch values
// in batch order, so trace events and merging do not depend on which request ended first. Workers
// hold the request data and their shared state through shared pointers, because the caller may
// leave early on an error.
const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.clients");
  return log;
}

// start and count describe the documents that were sent, so count need not equal rows.size(). The
// event travels with the rows instead of being recorded by the worker, which lets arerank add the
// events in batch order from its own thread.
struct CompletedBatch {
  std::int64_t start = 0;
  std::int64_t count = 0;
  std::vector<RerankResult> rows;
  Json event;
};

// What every batch request of one call reads; owned jointly by the caller and
// the batch workers.
struct BatchCall {
  std::shared_ptr<api_client::AsyncAiohttpClient> http;
  std::string url, query, format, model, instruction, task, api_key, host, path;
};

CompletedBatch request_traced_batch(const BatchCall& call, const detail::RerankBatch& item) {
  // Taken before the request is created, so the event, built after get() returns, can cover the
  // whole wait. If get() throws, the batch leaves no event.
  const auto started = std::chrono::steady_clock::now();
  const auto& [start, batch] = item;
  // A tei request carries no model, instruction or task, though the event below names the model
  // for both formats.
  auto pending = call.format == "tei"
                     ? api_client::async_tei_rerank(call.http, call.url, call.query, batch, call.api_key)
                     : api_client::async_omlx_rerank(call.http, call.url, call.query, batch, call.model,
                                                     call.api_key, call.instruction, call.task);
  std::vector<RerankResult> rows = pending->get();
  Json event = detail::rerank_batch_event(call.format, call.model, start, batch, started, call.host, call.path);
  return CompletedBatch{start, static_cast<std::int64_t>(batch.size()), std::move(rows), std::move(event)};
}

// Runs every batch at once under a semaphore of RERANK_BATCH_CONCURRENCY
// permits. The first failure, in the order failures happen, reaches the caller
// as soon as it happens; the other batches run on and their answers are dropped.
std::vector<CompletedBatch> run_bounded(const std::shared_ptr<const BatchCall>& call,
                                        const std::vector<detail::RerankBatch>& batches) {
  // Owned jointly by the caller and every worker: after a failure the caller is gone while other
  // batches still use the semaphore, mutex and slots. mu guards done, remaining and first_error.
  struct State {
    explicit State(std::size_t n) : done(n), remaining(n) {}
    rt::workers::Semaphore permits{static_cast<std::size_t>(detail::RERANK_BATCH_CONCURRENCY)};
    std::mutex mu;
    std::condition_variable cv;
    // One slot per batch, filled by index, so results keep batch order whatever order they finish
    // in. A failed batch leaves its slot empty.
    std::vector<std::optional<CompletedBatch>> done;
    std::size_t remaining;
    std::exception_ptr first_error;
  };
  auto state = std::make_shared<State>(batches.size());
  for (std::size_t i = 0; i < batches.size(); ++i) {
    // The batch is copied into the task because batches belongs to the caller, whose frame may
    // unwind on an error while this task is still waiting for a permit.
    rt::workers::submit_with_context(
        [state, call, i, item = batches[i]] {
          std::optional<CompletedBatch> result;
          std::exception_ptr error;
          // Everything is caught and carried to the bookkeeping below; a batch that ended without
          // lowering remaining could leave the caller waiting forever.
          try {
            // The guard is built only after acquire() succeeds, so a failed acquire does not give
            // back a permit that was never held.
            state->permits.acquire();
            // Released before the result is published, so a waiting batch
            // starts while the caller merges.
            struct Release {
              rt::workers::Semaphore& s;
              ~Release() { s.release(); }
            } release{state->permits};
            result = request_traced_batch(*call, item);
          } catch (...) {
            error = std::current_exception();
          }
          std::lock_guard lock(state->mu);
          if (error && !state->first_error) state->first_error = error;
          state->done[i] = std::move(result);
          --state->remaining;
          state->cv.notify_all();
        },
        "kavri-rerank");
  }
  std::unique_lock lock(state->mu);
  // The predicate is tested under the lock before sleeping, so batches that finished before this
  // line are not missed.
  state->cv.wait(lock, [&] { return state->remaining == 0 || state->first_error; });
  // Past this line no batch has failed and remaining is 0, so every slot is filled and can be
  // dereferenced below.
  if (state->first_error) std::rethrow_exception(state->first_error);
  std::vector<CompletedBatch> completed;
  completed.reserve(batches.size());
  for (auto& slot : state->done) completed.push_back(std::move(*slot));
  return completed;
}

}  // namespace

std::vector<RerankResult> AsyncClients::arerank(const std::string& query, const std::vector<std::string>& raw) {
  if (raw.empty()) return {};
  // The capped wire forms feed the batching, the trace counts and the requests alike.
  std::vector<std::string> documents;
  documents.reserve(raw.size());
  for (const auto& d : raw) documents.push_back(api_client::rerank_wire_document(d));
  if (!settings || !settings->has_rerank() || !http) {
    logger().debug("Rerank not configured, returning documents as-is");
    std::vector<RerankResult> rows;
    rows.reserve(documents.size());
    // Without a usable configuration every document gets the same score in input order: three
    // documents give (0, 1.0), (1, 1.0), (2, 1.0).
    for (std::size_t i = 0; i < documents.size(); ++i) rows.push_back({static_cast<std::int64_t>(i), 1.0});
    return rows;
  }
  const config::Settings& s = *settings;
  auto call = std::make_shared<BatchCall>();
  call->format = s.rerank_api_format;
  // The format must be settled here, since request_traced_batch treats anything but tei as omlx
  // and also writes the name into the trace event.
  if (call->format != "tei" && call->format != "omlx") {
    logger().warning("Unknown rerank_api_format {}, falling back to omlx", rt::pyfmt::py_repr(call->format));
    call->format = "omlx";
  }
  call->http = http;
  call->url = s.rerank_url;
  call->query = query;
  call->model = s.rerank_model;
  call->instruction = s.rerank_instruction;
  call->task = s.rerank_task;
  call->api_key = s.rerank_request_api_key();
  std::tie(call->host, call->path) = detail::endpoint_trace_fields(s.rerank_url);

  const auto batches = detail::rerank_request_batches(s.rerank_model, s.rerank_batch_size, query, documents);
  std::int64_t largest = 0;
  // Measured from the actual batches, not the configured size. Batches of 10, 10 and 5 give
  // largest 10, and 25 documents exceed it, so the split is logged.
  for (const auto& b : batches) largest = std::max<std::int64_t>(largest, static_cast<std::int64_t>(b.second.size()));
  const auto count = static_cast<std::int64_t>(documents.size());
  if (count > largest) {
    logger().debug("Batching async rerank request: docs={} batch_size={} batches={}", count, largest, batches.size());
  }
  detail::warn_listwise_window_split(s.rerank_model, count, static_cast<std::int64_t>(batches.size()), largest);

  std::vector<CompletedBatch> completed;
  if (batches.size() > 1 && rerank::rerank_scores_cacheable(s.rerank_model)) {
    completed = run_bounded(call, batches);
  } else {
    // A single batch, or a split listwise window whose parts must not overlap.
    for (const auto& item : batches) completed.push_back(request_traced_batch(*call, item));
  }

  std::vector<Json> merged;
  for (const auto& batch : completed) {
    perf::add_trace_event("rerank_http_batches", batch.event);
    std::vector<Json> rows;
    rows.reserve(batch.rows.size());
    for (const auto& r : batch.rows) rows.push_back({{"index", r.index}, {"relevance_score", r.relevance_score}});
    // The request held only this batch's documents, so start and count go along to tie its rows to
    // positions in the full list.
    for (auto& row : detail::merge_rerank_batch_results(rows, batch.start, batch.count)) merged.push_back(std::move(row));
  }
  std::vector<RerankResult> out;
  out.reserve(merged.size());
  // Sorting runs once over the merged rows, so documents from different batches compete with each
  // other.
  for (const auto& row : detail::sort_rerank_results(merged)) {
    out.push_back({row["index"].get<std::int64_t>(), row["relevance_score"].get<double>()});
  }
  return out;
}

}  // namespace kavri::clients
