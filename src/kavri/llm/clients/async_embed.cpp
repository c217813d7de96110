// The embedding routes of the asynchronous bundle: the two cache tiers of the
// synchronous route, plus per-text sharing of in-flight requests between the
// bundle's concurrent callers, and document embedding in admitted batches.
#include <algorithm>
#include <utility>

#include "kavri/llm/clients/clients.h"
#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/store/cache_db/cache_db.h"
#include "kavri/store/embed_cache.h"

namespace kavri::clients {

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.clients");
  return log;
}

// Completes a pending vector unless it is complete already.
void settle(const PendingVector& pending, const Vector* vec, std::exception_ptr error) {
  try {
    // Spares the usual repeated completion an exception; the catch below is still needed because
    // another thread may complete the cell right after this test.
    if (pending->done()) return;
    if (vec != nullptr) {
      pending->set_value(*vec);
    } else {
      pending->set_exception(std::move(error));
    }
  } catch (const rt::RuntimeError&) {
    // Completed by someone else between the test and the write.
  }
}

}  // namespace

// Fills one result slot per text from the cheapest source that has it: memory, then the persistent
// cache, then a request another caller already has under way, and last the API. Slots are
// addressed by input position throughout, so the output order is that of the texts.
std::vector<Vector> AsyncClients::aembed_texts(const std::vector<std::string>& texts, bool is_query) {
  if (texts.empty()) return {};
  if (!settings || !embed || !settings->has_embedding()) throw rt::RuntimeError("embedding endpoint is not configured");
  const std::string& configured_model = settings->embed_model;
  // Prefixes are applied before any lookup, so the cache keys are the texts actually sent, and a
  // query and a document with different prefixes do not share a vector.
  const std::vector<std::string> prepared =
      detail::apply_embed_prefix(detail::normalize_embedding_input_texts(texts), is_query, configured_model,
                                 settings->embed_query_prefix, settings->embed_doc_prefix);
  const std::string scope_id = detail::embedding_cache_model_id(*settings, configured_model);

  const auto request = cache_db::current_request_cache();
  std::shared_ptr<EmbeddingMemory> mem;
  std::shared_ptr<EmbeddingInflight> inflight;
  if (request) {
    const auto memory_key = detail::embedding_memory_scope(*settings, configured_model);
    mem = request->get_or_create<std::shared_ptr<EmbeddingMemory>>(memory_key,
                                                                   [] { return std::make_shared<EmbeddingMemory>(); });
    // Both objects live in the same request cache but have different types, so the in-flight table
    // needs a key of its own beside the memory's.
    std::vector<std::string> inflight_key = {"embedding_inflight"};
    inflight_key.insert(inflight_key.end(), memory_key.begin(), memory_key.end());
    inflight = request->get_or_create<std::shared_ptr<EmbeddingInflight>>(
        inflight_key, [] { return std::make_shared<EmbeddingInflight>(); });
  } else {
    // Guards the map while the slot is found or made. The shared pointer taken here keeps the
    // memory alive after the lock is gone.
    std::lock_guard lock(embed_lock_);
    auto& slot = embed_cache_[scope_id];
    if (!slot) slot = std::make_shared<EmbeddingMemory>();
    mem = slot;
    inflight = embed_inflight_;
  }

  // miss_texts and miss_indices run in parallel: entry i names a text and the slot in results it
  // must fill.
  EmbeddingMemory::Lookup found = mem->lookup(prepared);
  std::vector<Vector>& results = found.results;
  std::vector<std::string>& miss_texts = found.miss_texts;
  std::vector<std::size_t>& miss_indices = found.miss_indices;

  // Only queries outside a request cache use the persistent tier; document texts never read or
  // write it here.
  const bool use_l2 = is_query && !request;
  if (!miss_texts.empty() && use_l2) {
    std::map<std::string, Vector> hits;
    try {
      hits = embed_cache::get_embed_cache()->get_many(scope_id, miss_texts);
    } catch (const rt::KeyboardInterrupt&) {
      throw;
    } catch (...) {
      // A failing cache costs only its hits: the map stays empty and the texts go on to the API.
      logger().warning("Persistent embed cache lookup failed{}", rt::log::exception_text());
    }
    if (!hits.empty()) {
      // Texts and indices are filtered together to stay in step. With misses at slots 1 and 3 and
      // a hit for the first, slot 1 is filled and only 3 remains.
      std::vector<std::string> still_texts;
      std::vector<std::size_t> still_indices;
      for (std::size_t i = 0; i < miss_texts.size(); ++i) {
        const auto it = hits.find(miss_texts[i]);
        if (it == hits.end()) {
          still_texts.push_back(miss_texts[i]);
          still_indices.push_back(miss_indices[i]);
        } else {
          results[miss_indices[i]] = it->second;
          mem->put(miss_texts[i], it->second);
        }
      }
      miss_texts = std::move(still_texts);
      miss_indices = std::move(still_indices);
    }
  }

  if (!miss_texts.empty()) {
    // Own each text nobody is embedding yet (its first occurrence); wait for the rest.
    std::vector<std::string> owned_texts;
    std::vector<std::size_t> owned_indices;
    std::vector<PendingVector> owned;
    std::vector<std::pair<std::size_t, PendingVector>> waited;
    {
      // Search and insertion share one lock, so two callers cannot both become owner of a text. A
      // repeat within this call finds the entry its first occurrence just made: misses A, B, A
      // give two owned texts and one waited.
      std::lock_guard lock(inflight->lock);
      for (std::size_t i = 0; i < miss_texts.size(); ++i) {
        if (const auto it = inflight->pending.find(miss_texts[i]); it != inflight->pending.end()) {
          waited.emplace_back(miss_indices[i], it->second);
          continue;
        }
        auto pending = std::make_shared<rt::workers::ResultCell<Vector>>();
        inflight->pending.emplace(miss_texts[i], pending);
        owned_texts.push_back(miss_texts[i]);
        owned_indices.push_back(miss_indices[i]);
        owned.push_back(std::move(pending));
      }
    }

    if (!owned.empty()) {
      // Releases every owned text that is still pending with `error` (none: the
      // text was not answered) and removes the call's entries, all under the lock.
      auto release = [&](const std::vector<const Vector*>& answered, std::exception_ptr error) {
        std::lock_guard lock(inflight->lock);
        for (std::size_t k = 0; k < owned.size(); ++k) {
          const Vector* vec = k < answered.size() ? answered[k] : nullptr;
          std::exception_ptr failure = error;
          if (vec == nullptr && !failure)
            failure = std::make_exception_ptr(rt::RuntimeError("embed API did not return result for text"));
          settle(owned[k], vec, failure);
          // The entry is erased only if it is still this call's own cell, so a newer entry for the
          // same text survives.
          if (const auto it = inflight->pending.find(owned_texts[k]);
              it != inflight->pending.end() && it->second == owned[k]) {
            inflight->pending.erase(it);
          }
        }
      };
      std::vector<std::pair<std::string, Vector>> new_embeddings;
      try {
        const std::string request_model =
            detail::managed_local_openai_request_model(embed->base_url, configured_model);
        auto response = embed->embeddings.create(request_model, owned_texts)->get();
        std::stable_sort(response.data.begin(), response.data.end(),
                         [](const auto& a, const auto& b) { return a.index < b.index; });
        std::vector<std::optional<Vector>> got(owned.size());
        for (auto& item : response.data) {
          // The index counts within owned_texts, so one outside that range has no slot and is
          // skipped. With owned_indices {1, 4}, an item of index 1 fills results[4].
          if (item.index < 0 || static_cast<std::size_t>(item.index) >= owned.size()) continue;
          const auto k = static_cast<std::size_t>(item.index);
          results[owned_indices[k]] = item.embedding;
          mem->put(owned_texts[k], item.embedding);
          // Moved last, after results and memory have taken their copies.
          got[k] = std::move(item.embedding);
        }
        // These pointers refer into got, which must not be resized before release has run.
        std::vector<const Vector*> answered(owned.size(), nullptr);
        for (std::size_t k = 0; k < owned.size(); ++k) {
          if (got[k]) {
            answered[k] = &*got[k];
            new_embeddings.emplace_back(owned_texts[k], *got[k]);
          }
        }
        release(answered, nullptr);
      } catch (...) {
        // Waiting callers must be woken on failure too, or they would block on cells nobody
        // completes. They receive the same exception that is rethrown here.
        release({}, std::current_exception());
        throw;
      }
      // Written after the release, so a slow disk does not hold up waiters and a failed write
      // loses no vector.
      if (!new_embeddings.empty() && use_l2) {
        try {
          embed_cache::get_embed_cache()->put_many(scope_id, new_embeddings);
        } catch (const rt::KeyboardInterrupt&) {
          throw;
        } catch (...) {
          logger().warning("Persistent embed cache write failed{}", rt::log::exception_text());
        }
      }
    }

    // Waiting starts only after this call's own cells are settled. Two callers that each own a
    // text the other needs therefore cannot block each other, and a repeat within this call finds
    // its cell complete.
    for (const auto& [index, pending] : waited) {
      try {
        Vector vec = pending->get();
        mem->put(prepared[index], vec);
        results[index] = std::move(vec);
      } catch (const rt::KeyboardInterrupt&) {
        throw;
      } catch (...) {
        // Another caller's failure does not raise here; the slot stays empty and is left to
        // fill_missing_vectors at the end.
        logger().debug("Singleflight wait failed for text, will be missing{}", rt::log::exception_text());
      }
    }
    mem->trim(Clients::EMBED_CACHE_MAX);
  }

  return detail::fill_missing_vectors(std::move(results), "aembed_texts");
}

// Embeds in consecutive batches and returns records in text order: 25 texts with batch_size 10
// make calls of 10, 10 and 5. batch_size must be above zero, or the loop never advances. An
// exception in one batch discards the records gathered before it.
std::vector<AsyncClients::DenseRecord> AsyncClients::aembed_batch(const std::vector<std::string>& texts,
                                                                  std::size_t batch_size,
                                                                  const std::optional<std::string>&, std::string_view,
                                                                  rt::workers::Semaphore* api_sem) {
  std::vector<DenseRecord> records;
  for (std::size_t start = 0; start < texts.size(); start += batch_size) {
    const std::vector<std::string> batch(
        texts.begin() + static_cast<std::ptrdiff_t>(start),
        texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), start + batch_size)));
    std::vector<Vector> vectors;
    if (api_sem != nullptr) {
      // The permit is held for one batch at a time, so other users of the semaphore can get in
      // between batches. It has to be given back on the exception path as well, or the capacity
      // would shrink with each failure.
      api_sem->acquire();
      try {
        vectors = aembed_texts(batch, /*is_query=*/false);
      } catch (...) {
        api_sem->release();
        throw;
      }
      api_sem->release();
    } else {
      vectors = aembed_texts(batch, /*is_query=*/false);
    }
    for (auto& vec : vectors) records.push_back(DenseRecord{std::move(vec)});
  }
  return records;
}

}  // namespace kavri::clients
