// The synchronous rerank route: request batches to the "tei" or "omlx" endpoint
// (in parallel for pointwise models), the in-memory and persistent score reuse,
// the singleflight between concurrent callers and the strict completeness check.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>

#include "kavri/llm/api_client/api_client.h"
#include "kavri/store/cache_db/cache_db.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/llm/clients/provider_policy.h"
#include "kavri/core/perf.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/store/rerank_cache.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"
#include "kavri/rt/urlparse.h"
#include "kavri/rt/workers.h"

namespace kavri::clients {

namespace {

using Json = nlohmann::ordered_json;

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.clients");
  return log;
}

// How long a caller waits for a score another caller is fetching.
constexpr double RERANK_INFLIGHT_WAIT_S = 30.0;

// One finished request. start and count travel with the rows because the merge step needs them to
// place a batch within the full document list.
struct CompletedBatch {
  std::int64_t start = 0;
  std::int64_t count = 0;
  std::vector<RerankResult> rows;
  Json event;
};

Json rows_to_json(const std::vector<RerankResult>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back({{"index", r.index}, {"relevance_score", r.relevance_score}});
  return out;
}

// Both bounds are inclusive: -1.0 and 1.0 pass, 1.01 and NaN do not. Strict calls use this to
// discard stored scores they could not accept.
bool strict_score(double score) { return std::isfinite(score) && score >= -1.0 && score <= 1.0; }

// Highest score first. Stability matters for ties: rows with equal scores keep the order they came
// in.
void stable_sort_by_score(std::vector<RerankResult>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const RerankResult& a, const RerankResult& b) { return a.relevance_score > b.relevance_score; });
}

// Every document gets the same 1.0, so a later sort by score leaves the input order as it is.
std::vector<RerankResult> neutral_rows(std::size_t n) {
  std::vector<RerankResult> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back({static_cast<std::int64_t>(i), 1.0});
  return out;
}

// Meant to be called from inside a catch block, as the appended text describes the exception being
// handled.
void warn_with_trace(std::string_view message) {
  logger().emit(rt::log::Level::WARNING, std::string(message) + rt::log::exception_text(),
                std::source_location::current());
}

}  // namespace

namespace detail {

// Serializing the parts as a JSON array keeps their boundaries: {"a", "bc"} and {"ab", "c"} give
// different ids, which plain concatenation would merge. Changing the "v1" tag or the order of the
// parts makes earlier ids unreachable.
std::string cache_scope_id(std::string_view kind, const std::vector<std::string>& parts) {
  Json arr = Json::array({"v1", std::string(kind)});
  for (const auto& p : parts) arr.push_back(p);
  return rt::json_text::dumps_compact(arr);
}

// The id covers the endpoint, format, model, instruction, task and namespace, so changing one of
// them starts a fresh set of scores instead of reusing those made under other settings.
std::string rerank_cache_model_id(const config::Settings& settings, std::string_view cache_namespace,
                                  const std::optional<std::string>& model) {
  const std::string effective_model = model && !model->empty() ? *model : settings.rerank_model;
  std::string instruction = settings.rerank_instruction;
  // With both instruction and task blank, the id records the model's own default text, so a change
  // to that default also changes the id. A task on its own is enough to keep the configured
  // instruction as written.
  if (rt::text::strip(settings.rerank_instruction).empty() && rt::text::strip(settings.rerank_task).empty()) {
    instruction = api_client::rerank_instruction_for_request(effective_model);
  }
  return cache_scope_id("rerank", {settings.rerank_url, settings.rerank_api_format, effective_model, instruction,
                                   settings.rerank_task, std::string(cache_namespace)});
}

Json rerank_batch_event(const std::string& format, const std::string& model, std::int64_t start,
                        const std::vector<std::string>& batch, std::chrono::steady_clock::time_point started,
                        const std::string& host, const std::string& path) {
  std::int64_t sum_chars = 0;
  std::int64_t max_chars = 0;
  for (const auto& d : batch) {
    // Lengths are counted in code points, not bytes. A batch of "ab" and "abcd" gives a sum of 6
    // and a maximum of 4.
    const auto n = static_cast<std::int64_t>(rt::text::cp_len(d));
    sum_chars += n;
    max_chars = std::max(max_chars, n);
  }
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return Json{{"format", format},
              {"model", model},
              {"batch_start", start},
              {"batch_docs", static_cast<std::int64_t>(batch.size())},
              {"sum_chars", sum_chars},
              {"max_chars", max_chars},
              {"elapsed_ms", rt::pyfmt::py_round(elapsed_ms, 2)},
              {"endpoint_host", host},
              {"endpoint_path", path}};
}

std::pair<std::string, std::string> endpoint_trace_fields(std::string_view url) {
  try {
    const auto parts = rt::urlparse::urlsplit(rt::text::strip(url));
    // Credentials written into the URL never reach the trace.
    std::string host = parts.netloc;
    // The last "@" is used because a password may hold one itself: "user:p@ss@host:80" becomes
    // "host:80". The port stays.
    if (const auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    return {host, parts.path};
  } catch (const rt::ValueError&) {
    // A URL that cannot be parsed yields empty trace fields, so tracing alone does not fail the
    // rerank call.
    return {"", ""};
  }
}

}  // namespace detail

// The scope id, query and document are separate array elements, so text moved from one to the
// other changes the key. The digest keeps keys short however long the document is.
std::string Clients::rerank_cache_key(std::string_view model_id, std::string_view query, std::string_view doc) {
  const Json key = Json::array({"v2", std::string(model_id), std::string(query), std::string(doc)});
  return rt::digest::xxh64_hex(rt::json_text::dumps_compact(key));
}

// Drops the first half of keys() once the limit is passed, rather than one entry per insert; 11
// entries would lose 5. This takes no lock, so the caller must hold the one guarding the map.
void Clients::evict_rerank_cache(RerankScoreMap& cache) {
  if (cache.size() <= RERANK_CACHE_MAX) return;
  const auto keys = cache.keys();
  const std::size_t drop = keys.size() / 2;
  for (std::size_t i = 0; i < drop; ++i) cache.erase(keys[i]);
}

// Sends every document given and reads or writes no score cache; that is the work of rerank().
// Rows come back in batch order, not sorted, and their indexes refer to the documents argument.
std::vector<RerankResult> Clients::rerank_api_batch(const std::string& query, const std::vector<std::string>& documents,
                                                    const RerankOptions& options) {
  if (!settings || !http) throw rt::RuntimeError("rerank route is not available");
  const config::Settings& s = *settings;
  std::string format = s.rerank_api_format;
  const std::string model = options.model && !options.model->empty() ? *options.model : s.rerank_model;
  if (format != "tei" && format != "omlx") {
    // The fallback changes just the local copy, so the setting stays as it was and the warning
    // appears on each such call.
    logger().warning("Unknown rerank_api_format {}, falling back to omlx", rt::pyfmt::py_repr(format));
    format = "omlx";
  }

  // Everything a batch request needs, owned by the workers as much as by the caller.
  struct Shared {
    std::shared_ptr<api_client::AiohttpClient> http;
    std::string url, query, format, model, instruction, task, api_key, host, path;
    bool require_complete = false;
    api_client::EndpointOptions endpoint;
  };
  auto shared = std::make_shared<Shared>();
  shared->http = http;
  shared->url = s.rerank_url;
  shared->query = query;
  shared->format = format;
  shared->model = model;
  shared->instruction = s.rerank_instruction;
  shared->task = s.rerank_task;
  shared->api_key = s.rerank_request_api_key();
  shared->require_complete = options.require_complete;
  shared->endpoint.max_retries = options.max_retries;
  shared->endpoint.retryable_status_codes = options.retryable_status_codes;
  shared->endpoint.attempt_observer = options.attempt_observer;
  shared->endpoint.timeout_s = options.timeout_s;
  // A call without a deadline gets an explicit none value, so the endpoint options always hold a
  // Deadline.
  shared->endpoint.absolute_deadline = options.absolute_deadline.value_or(rt::deadline::Deadline::none());
  std::tie(shared->host, shared->path) = detail::endpoint_trace_fields(s.rerank_url);

  auto batches = std::make_shared<std::vector<detail::RerankBatch>>(
      detail::rerank_request_batches(model, s.rerank_batch_size, query, documents));
  std::int64_t largest = 0;
  // The largest batch size is needed just for the listwise split warning below.
  for (const auto& b : *batches) largest = std::max<std::int64_t>(largest, static_cast<std::int64_t>(b.second.size()));
  detail::warn_listwise_window_split(model, static_cast<std::int64_t>(documents.size()),
                                     static_cast<std::int64_t>(batches->size()), largest);

  // The lambda captures nothing and takes its state as arguments, so the worker threads and the
  // sequential path can use the same code.
  auto request_batch = [](const Shared& sh, const detail::RerankBatch& item) {
    const auto started = std::chrono::steady_clock::now();
    const auto& [start, batch] = item;
    std::vector<RerankResult> rows =
        sh.format == "tei"
            ? api_client::tei_rerank(*sh.http, sh.url, sh.query, batch, sh.api_key, sh.endpoint)
            : api_client::omlx_rerank(*sh.http, sh.url, sh.query, batch, sh.model, sh.api_key, sh.instruction,
                                      sh.task, sh.endpoint);
    const auto count = static_cast<std::int64_t>(batch.size());
    // Checked per batch, before merging, so in strict mode a short answer fails here instead of
    // being hidden among the rows of other batches.
    if (sh.require_complete) detail::validate_complete_rerank_results(rows_to_json(rows), count);
    Json event = detail::rerank_batch_event(sh.format, sh.model, start, batch, started, sh.host, sh.path);
    return CompletedBatch{start, count, std::move(rows), std::move(event)};
  };

  std::vector<CompletedBatch> completed;
  // A single batch gains nothing from workers, and listwise models stay sequential: they run in
  // the calling thread, and the first failure stops the remaining batches.
  if (batches->size() > 1 && rerank::rerank_scores_cacheable(model)) {
    // Independent pointwise batches: up to three in flight, collected in batch
    // order whatever order they finish in.
    struct Slots {
      // Both vectors are sized before the workers start and are not resized afterwards. Each index
      // is claimed by one worker, so the elements can be written without a lock.
      std::vector<std::optional<CompletedBatch>> done;
      std::vector<std::exception_ptr> errors;
      std::atomic<std::size_t> next{0};
    };
    auto slots = std::make_shared<Slots>();
    slots->done.resize(batches->size());
    slots->errors.resize(batches->size());
    const std::size_t workers =
        std::min<std::size_t>(static_cast<std::size_t>(detail::RERANK_BATCH_CONCURRENCY), batches->size());
    std::vector<std::shared_ptr<rt::workers::ResultCell<void>>> cells;
    for (std::size_t w = 0; w < workers; ++w) {
      // The shared pointers are captured by value, so the request state and slots outlive this
      // function if it leaves early by an exception.
      cells.push_back(rt::workers::submit_with_context(
          [shared, batches, slots, request_batch] {
            // The atomic increment hands out each batch once. With 5 batches and 3 workers, the
            // first claims are 0, 1 and 2; whoever finishes first takes 3, and a worker stops when
            // it draws 5 or more.
            for (std::size_t i = slots->next++; i < batches->size(); i = slots->next++) {
              try {
                slots->done[i] = request_batch(*shared, (*batches)[i]);
              } catch (...) {
                // The error is stored by position and the worker moves on, so one failed batch
                // does not keep the others from being sent.
                slots->errors[i] = std::current_exception();
              }
            }
          },
          "kavri-rerank-" + std::to_string(w)));
    }
    // All workers must finish before the slots are read, since the slots have no lock of their
    // own.
    for (auto& cell : cells) cell->get();
    for (std::size_t i = 0; i < batches->size(); ++i) {
      // When several batches fail, the one with the lowest index is reported, whatever the timing.
      // Past this check the slot is known to be filled, so it can be dereferenced.
      if (slots->errors[i]) std::rethrow_exception(slots->errors[i]);
      completed.push_back(std::move(*slots->done[i]));
    }
  } else {
    for (const auto& item : *batches) completed.push_back(request_batch(*shared, item));
  }

  std::vector<RerankResult> merged;
  for (const auto& batch : completed) {
    // Events are recorded here in the calling thread, in batch order, and only once no batch has
    // thrown.
    perf::add_trace_event("rerank_http_batches", batch.event);
    std::vector<Json> rows;
    for (const auto& r : batch.rows) rows.push_back({{"index", r.index}, {"relevance_score", r.relevance_score}});
    for (const auto& row : detail::merge_rerank_batch_results(rows, batch.start, batch.count)) {
      merged.push_back({row["index"].get<std::int64_t>(), row["relevance_score"].get<double>()});
    }
  }
  return merged;
}

// Where one call's in-memory scores and in-flight entries live: the bundle, or
// the running cold request's shared memory for this scope and credential.
struct Clients::MemoryHome {
  // Keeps the request's memory alive while the raw pointers below point into it. It is null when
  // they point at members of the Clients object, which must then outlive the call.
  std::shared_ptr<RerankMemoryCache> request_memory;
  RerankScoreMap* scores;
  std::mutex* lock;
  RerankInflight* inflight;
};

// The API key is part of the lookup beside the scope id, so calls with different credentials
// within one request do not share scores or wait on each other.
Clients::MemoryHome Clients::memory_home(const std::string& scope_id) {
  if (auto request = cache_db::current_request_cache()) {
    auto memory = request->get_or_create<std::shared_ptr<RerankMemoryCache>>(
        {"rerank_memory", scope_id, settings->rerank_request_api_key()},
        [] { return std::make_shared<RerankMemoryCache>(); });
    return {memory, &memory->scores, &memory->lock, &memory->inflight};
  }
  return {nullptr, &rerank_cache_, &rerank_lock_, &rerank_inflight_};
}

// Returned indexes refer to raw_documents and rows are sorted by descending score. Without
// require_complete the result may hold fewer rows than documents; with it, a shortfall throws.
std::vector<RerankResult> Clients::rerank(const std::string& query, const std::vector<std::string>& raw_documents,
                                          const RerankOptions& options) {
  if (raw_documents.empty()) return {};
  std::vector<std::string> documents;
  documents.reserve(raw_documents.size());
  // Keys, persistent lookups and requests all use the wire form, so a stored score belongs to
  // exactly the text that was sent.
  for (const auto& d : raw_documents) documents.push_back(api_client::rerank_wire_document(d));
  const std::size_t n = documents.size();
  const bool strict = options.require_complete;

  if (!settings || !settings->has_rerank()) {
    if (strict) throw rt::ValueError("rerank is not configured");
    logger().debug("Rerank not configured, returning documents as-is");
    return neutral_rows(n);
  }
  // Stripping comes before the emptiness test, so a name made only of spaces counts as not
  // configured.
  const std::string model = rt::text::strip(
      options.model && !options.model->empty() ? *options.model : settings->rerank_model);
  if (model.empty()) {
    if (strict) throw rt::ValueError("rerank model is not configured");
    return neutral_rows(n);
  }
  RerankOptions call = options;
  // The stripped name replaces the caller's, so the request uses the same model that the cache
  // keys are built from.
  call.model = model;

  if (!rerank::rerank_scores_cacheable(model)) {
    // Listwise scores depend on the whole window: never cached or shared.
    cache_accounting->record("rerank_memory", 0, static_cast<std::int64_t>(n));
    auto rows = rerank_api_batch(query, documents, call);
    stable_sort_by_score(rows);
    return rows;
  }

  const std::string scope_id = detail::rerank_cache_model_id(*settings, options.cache_namespace, model);
  std::vector<std::string> keys;
  keys.reserve(n);
  for (const auto& d : documents) keys.push_back(rerank_cache_key(scope_id, query, d));
  MemoryHome home = memory_home(scope_id);

  bool persistence = false;
  std::map<std::size_t, double> l2_hits;
  // The persistent lookup runs before the memory lock is taken, so slow storage does not hold up
  // other callers. A failure here costs only the reuse: the documents are fetched as usual.
  try {
    persistence = rerank_cache::is_rerank_cache_enabled();
    if (persistence) {
      l2_hits = rerank_cache::get_rerank_cache()->get_scores(scope_id, query, documents, cache_accounting.get());
      // An unusable stored score is treated as a miss, so the document is asked for again instead
      // of failing the strict check at the end.
      if (strict) std::erase_if(l2_hits, [](const auto& hit) { return !strict_score(hit.second); });
    }
  } catch (...) {
    warn_with_trace("Persistent rerank cache pre-fetch failed");
    cache_accounting->record("rerank_persistent", 0, 0, 1);
  }

  std::map<std::size_t, double> cached_scores;
  std::map<std::string, std::vector<std::size_t>> local_new_indices_by_key;
  std::vector<std::tuple<std::size_t, std::string, std::shared_ptr<OneShotEvent>>> wait_items;
  std::vector<std::size_t> new_indices;
  std::vector<std::string> new_docs;
  std::int64_t l1_hits = 0;
  {
    // One lock covers both the lookup and the claim for every document. Were it released in
    // between, two callers could each miss the same key and both fetch it.
    std::lock_guard lock(*home.lock);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& k = keys[i];
      if (strict) {
        // Erasing first turns an out-of-range score into a miss for the lookup below, so a strict
        // call can replace it.
        if (auto held = home.scores->get(k); held && !strict_score(*held)) home.scores->erase(k);
      }
      if (auto held = home.scores->get(k)) {
        ++l1_hits;
        cached_scores[i] = *held;
      } else if (auto l2 = l2_hits.find(i); l2 != l2_hits.end()) {
        cached_scores[i] = l2->second;
        // A persistent hit is copied into memory for later calls, yet still counts as a memory
        // miss in this one.
        home.scores->put(k, l2->second);
      } else if (auto own = local_new_indices_by_key.find(k); own != local_new_indices_by_key.end()) {
        own->second.push_back(i);
      } else if (auto other = home.inflight->find(k); other != home.inflight->end()) {
        wait_items.emplace_back(i, k, other->second);
      } else {
        (*home.inflight)[k] = std::make_shared<OneShotEvent>();
        new_indices.push_back(i);
        new_docs.push_back(documents[i]);
        local_new_indices_by_key[k] = {i};
      }
    }
  }
  cache_accounting->record("rerank_memory", l1_hits, static_cast<std::int64_t>(n) - l1_hits);

  // Releases this call's in-flight keys however the fetch ends, after the
  // persistent write, so that waiters find the scores wherever they look.
  struct Release {
    MemoryHome& home;
    const std::vector<std::size_t>& owned;
    const std::vector<std::string>& keys;
    ~Release() {
      std::lock_guard lock(*home.lock);
      for (std::size_t i : owned) {
        auto it = home.inflight->find(keys[i]);
        if (it == home.inflight->end()) continue;
        // The copied pointer keeps the event alive once its map entry is gone. Erasing before
        // setting means a later caller that finds no score claims the key anew instead of waiting
        // on a finished event.
        auto event = it->second;
        home.inflight->erase(it);
        event->set();
      }
    }
  };
  {
    // Declared ahead of the waits and the fetch, so a deadline error or a failed request also
    // frees the keys and wakes the waiters.
    Release release{home, new_indices, keys};

    for (const auto& [i, k, event] : wait_items) {
      double wait_s = RERANK_INFLIGHT_WAIT_S;
      if (options.absolute_deadline && !options.absolute_deadline->is_none()) {
        // The remaining time is recomputed for each item, so several waits together stay within
        // the deadline. With 12 seconds left the wait is capped at 12, not 30; with none left the
        // call throws.
        const double remaining = std::chrono::duration<double>(*options.absolute_deadline->time_point() -
                                                               std::chrono::steady_clock::now())
                                     .count();
        if (remaining <= 0) {
          throw api_client::HttpTimeoutError("rerank deadline exhausted while waiting for an inflight score",
                                             api_client::RequestInfo{"POST", settings->rerank_url});
        }
        wait_s = std::min(wait_s, remaining);
      }
      // The outcome of the wait is not examined; the score map decides. If the other caller failed
      // or took too long, the document stays unscored, as this call does not fetch it itself. The
      // lock is taken only after the wait, since the fetching caller needs it to store its scores.
      event->wait_for(wait_s);
      std::lock_guard lock(*home.lock);
      if (auto held = home.scores->get(k)) cached_scores[i] = *held;
    }

    std::vector<std::pair<std::string, double>> persist_new;
    if (!new_docs.empty()) {
      const auto batch_size = settings->rerank_batch_size;
      // This block just logs; the splitting happens in rerank_api_batch(). The count rounds up: 25
      // documents at 10 per batch give (25 + 9) / 10 = 3.
      if (batch_size > 0 && static_cast<std::int64_t>(new_docs.size()) > batch_size) {
        const auto count = static_cast<std::int64_t>(new_docs.size());
        logger().debug("Batching rerank request: docs={} batch_size={} batches={}", count, batch_size,
                       (count + batch_size - 1) / batch_size);
      }
      // The request runs without the memory lock, so other callers can read scores and register
      // waits meanwhile.
      const auto rows = rerank_api_batch(query, new_docs, call);
      std::lock_guard lock(*home.lock);
      for (const auto& row : rows) {
        if (row.index < 0 || row.index >= static_cast<std::int64_t>(new_docs.size())) continue;
        // Row indexes refer to new_docs and must be mapped back: with new_indices {0, 3}, row 1 is
        // document 3. The range check above keeps this lookup within bounds.
        const std::size_t i = new_indices[static_cast<std::size_t>(row.index)];
        const double score = row.relevance_score;
        // A score refused here is neither stored nor returned, so its document counts as unscored
        // below.
        if (!rerank::score_is_cacheable_value(score)) continue;
        home.scores->put(keys[i], score);
        // Gives the score to every position with the same text, the first one included.
        for (std::size_t j : local_new_indices_by_key[keys[i]]) cached_scores[j] = score;
        if (persistence) persist_new.emplace_back(documents[i], score);
      }
      // Eviction waits until all rows are stored. This call's results are already copied into
      // cached_scores, so losing map entries does not affect them.
      evict_rerank_cache(*home.scores);
    }

    // The write happens after the memory lock is released but before the in-flight keys are. If it
    // fails, the scores just fetched are still returned.
    if (!persist_new.empty()) {
      try {
        rerank_cache::get_rerank_cache()->put_scores(scope_id, query, persist_new);
      } catch (...) {
        warn_with_trace("Persistent rerank cache write failed");
      }
    }
  }

  const std::size_t scored = cached_scores.size();
  if (scored < n) {
    perf::add_trace_counter("rerank_unscored_documents", "provider");
    logger().warning("rerank provider returned {}/{} scores; unscored documents keep no rerank evidence", scored, n);
  }
  std::vector<RerankResult> rows;
  rows.reserve(scored);
  // The map iterates by ascending index, so the stable sort below leaves equal scores in document
  // order.
  for (const auto& [i, score] : cached_scores) rows.push_back({static_cast<std::int64_t>(i), score});
  if (strict) {
    // The count is compared first, so missing documents get a plain message; the validator then
    // checks the rows themselves, including scores that came from a cache or another caller.
    if (scored != n) throw rt::ValueError("rerank provider response is incomplete");
    detail::validate_complete_rerank_results(rows_to_json(rows), static_cast<std::int64_t>(n));
  }
  stable_sort_by_score(rows);
  return rows;
}

}  // namespace kavri::clients
