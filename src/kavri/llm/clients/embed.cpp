// The dense embedding route of the synchronous bundle: prepared texts looked up
// in memory, then (for queries, or calls that ask for it) in the persistent
// embedding cache, and only the rest sent to the embeddings endpoint in batches.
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

}  // namespace

// Returns a copy, so the caller's vector is unaffected by a later overwrite or eviction.
std::optional<Vector> EmbeddingMemory::get(const std::string& text) const {
  std::lock_guard lock(mu_);
  const auto it = index_.find(text);
  if (it == index_.end()) return std::nullopt;
  return it->second->second;
}

// Overwriting a known text keeps its place in the list, so eviction follows first insertion and
// not latest use.
void EmbeddingMemory::put(const std::string& text, const Vector& vec) {
  std::lock_guard lock(mu_);
  if (const auto it = index_.find(text); it != index_.end()) {
    it->second->second = vec;
    return;
  }
  entries_.emplace_back(text, vec);
  // The index holds an iterator to the entry, so entries_ must be a container whose iterators
  // survive appends and removals of other elements.
  index_.emplace(text, std::prev(entries_.end()));
}

void EmbeddingMemory::trim(std::size_t cap) {
  std::lock_guard lock(mu_);
  while (entries_.size() > cap) {
    // The index entry goes first because its key is read from the list entry about to be
    // destroyed.
    index_.erase(entries_.front().first);
    entries_.pop_front();
  }
}

// An empty vector marks a miss, and miss_texts[k] belongs at results[miss_indices[k]]. With texts
// a, b, c and only b stored, the misses are a and c with indices 0 and 2. The lock is taken per
// text, so the result is not a single snapshot under concurrent writes.
EmbeddingMemory::Lookup EmbeddingMemory::lookup(const std::vector<std::string>& texts) const {
  Lookup out;
  out.results.resize(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (auto hit = get(texts[i])) {
      out.results[i] = std::move(*hit);
    } else {
      out.miss_texts.push_back(texts[i]);
      out.miss_indices.push_back(i);
    }
  }
  return out;
}

std::size_t EmbeddingMemory::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

namespace detail {

// The endpoint URL is part of the scope, so equal model names at different endpoints are given
// separate scopes.
std::string embedding_cache_model_id(const config::Settings& settings, std::string_view configured_model) {
  return cache_scope_id("embedding", {settings.embedding_url, std::string(configured_model)});
}

// Takes the dimension from the first non-empty vector. Sizes 0, 4, 0 become three vectors of
// length 4, two of them all zeros. If every vector is empty the result is an empty list, so
// callers cannot assume one vector per input.
std::vector<Vector> fill_missing_vectors(std::vector<Vector> results, std::string_view route) {
  std::size_t dimension = 0;
  for (const auto& vec : results) {
    if (!vec.empty()) {
      dimension = vec.size();
      break;
    }
  }
  if (dimension == 0) {
    logger().warning("{}: all {} texts failed to embed", route, results.size());
    return {};
  }
  std::size_t missing = 0;
  for (const auto& vec : results) missing += vec.empty() ? 1 : 0;
  if (missing > 0) {
    logger().warning("{}: {}/{} texts missing embeddings, using zero vectors", route, missing, results.size());
    for (auto& vec : results) {
      if (vec.empty()) vec.assign(dimension, 0.0);
    }
  }
  return results;
}

// Adds the API key to the model scope, so calls with different keys within one request do not
// share vectors.
std::vector<std::string> embedding_memory_scope(const config::Settings& settings, std::string_view configured_model) {
  return {"embedding_memory", embedding_cache_model_id(settings, configured_model),
          settings.embedding_request_api_key()};
}

}  // namespace detail

// Writes hits into results and into the memory map, and returns the texts still missing with their
// original positions. The two input lists must run in parallel.
std::pair<std::vector<std::string>, std::vector<std::size_t>> Clients::resolve_from_persistent_cache(
    const std::vector<std::string>& miss_texts, const std::vector<std::size_t>& miss_indices,
    std::vector<Vector>& results, EmbeddingMemory& mem_cache, const std::string& cache_model_id) {
  std::map<std::string, Vector> hits;
  try {
    hits = embed_cache::get_embed_cache()->get_many(cache_model_id, miss_texts, cache_accounting.get());
  } catch (const rt::KeyboardInterrupt&) {
    // Rethrown ahead of the catch-all so that an interrupt is not mistaken for a cache failure.
    throw;
  } catch (...) {
    logger().warning("Persistent embed cache lookup failed{}", rt::log::exception_text());
    cache_accounting->record("embedding_persistent", 0, 0, 1);
    // A failed lookup counts as all misses, so the call goes on to the endpoint.
    return {miss_texts, miss_indices};
  }
  if (hits.empty()) return {miss_texts, miss_indices};
  std::pair<std::vector<std::string>, std::vector<std::size_t>> still;
  for (std::size_t i = 0; i < miss_texts.size(); ++i) {
    const auto it = hits.find(miss_texts[i]);
    if (it == hits.end()) {
      still.first.push_back(miss_texts[i]);
      still.second.push_back(miss_indices[i]);
      continue;
    }
    results[miss_indices[i]] = it->second;
    mem_cache.put(miss_texts[i], it->second);
  }
  return still;
}

// A failed write is only logged, since the caller already holds the vectors.
void Clients::persist_to_cache(const std::vector<std::pair<std::string, Vector>>& new_embeddings,
                               const std::string& cache_model_id) {
  try {
    embed_cache::get_embed_cache()->put_many(cache_model_id, new_embeddings);
  } catch (const rt::KeyboardInterrupt&) {
    throw;
  } catch (...) {
    logger().warning("Persistent embed cache write failed{}", rt::log::exception_text());
  }
}

std::vector<Vector> Clients::embed_texts(const std::vector<std::string>& texts, const std::optional<std::string>& model,
                                         bool is_query, bool persist) {
  if (texts.empty()) return {};
  if (!settings || !embed || !settings->has_embedding()) throw rt::RuntimeError("embedding endpoint is not configured");
  const bool l2_available = is_query || persist;
  // An empty model name is treated like an absent one.
  const std::string configured_model = model && !model->empty() ? *model : settings->embed_model;
  // The prepared text is both the cache key and the text sent, so a query and a document share a
  // vector only if their prepared forms are identical.
  const std::vector<std::string> prepared =
      detail::apply_embed_prefix(detail::normalize_embedding_input_texts(texts), is_query, configured_model,
                                 settings->embed_query_prefix, settings->embed_doc_prefix);

  const auto request = cache_db::current_request_cache();
  std::shared_ptr<EmbeddingMemory> mem;
  if (request) {
    // Inside a request the memory map belongs to that request, and the persistent cache is
    // bypassed for both reads and writes.
    mem = request->get_or_create<std::shared_ptr<EmbeddingMemory>>(
        detail::embedding_memory_scope(*settings, configured_model), [] { return std::make_shared<EmbeddingMemory>(); });
  } else {
    // One map per endpoint and model, so that a call naming another model never
    // reads a vector of the configured one.
    std::lock_guard lock(embed_cache_lock_);
    auto& slot = embed_cache_[detail::embedding_cache_model_id(*settings, configured_model)];
    if (!slot) slot = std::make_shared<EmbeddingMemory>();
    // The copied shared pointer lets the map be used after the lock is released; the map has its
    // own lock.
    mem = slot;
  }

  EmbeddingMemory::Lookup found = mem->lookup(prepared);
  // These are references into the lookup result, so the steps below update it in place.
  std::vector<Vector>& results = found.results;
  std::vector<std::string>& miss_texts = found.miss_texts;
  std::vector<std::size_t>& miss_indices = found.miss_indices;
  cache_accounting->record("embedding_memory", static_cast<std::int64_t>(prepared.size() - miss_texts.size()),
                           static_cast<std::int64_t>(miss_texts.size()));

  const bool use_l2 = l2_available && !request;
  if (!miss_texts.empty() && use_l2) {
    // The function returns new lists by value, so its inputs are fully read before these
    // assignments replace them.
    std::tie(miss_texts, miss_indices) = resolve_from_persistent_cache(
        miss_texts, miss_indices, results, *mem, detail::embedding_cache_model_id(*settings, configured_model));
  }

  if (!miss_texts.empty()) {
    // This name goes only into the request; the cache scopes keep using the configured model.
    const std::string request_model = detail::managed_local_openai_request_model(embed->base_url, configured_model);
    std::vector<std::pair<std::string, Vector>> new_embeddings;
    for (std::size_t start = 0; start < miss_texts.size(); start += EMBED_BATCH_SIZE) {
      // With five misses and a batch size of two, the ranges would be 0 to 2, 2 to 4 and 4 to 5.
      const std::size_t end = std::min(miss_texts.size(), start + EMBED_BATCH_SIZE);
      const std::vector<std::string> batch(miss_texts.begin() + static_cast<std::ptrdiff_t>(start),
                                           miss_texts.begin() + static_cast<std::ptrdiff_t>(end));
      const auto response = embed->embeddings.create(request_model, batch);
      for (const auto& item : response.data) {
        // The negative test comes before the cast, which would turn a negative index into a huge
        // one. The slot of a skipped item stays empty unless another item fills it.
        if (item.index < 0 || static_cast<std::size_t>(item.index) >= batch.size()) {
          logger().warning("embed API returned out-of-range index {} (batch {}), skip", item.index, batch.size());
          continue;
        }
        // The index is relative to the batch: start 2 and index 1 give position 3 among the
        // misses, and miss_indices maps that to the caller's position.
        const auto pos = start + static_cast<std::size_t>(item.index);
        results[miss_indices[pos]] = item.embedding;
        mem->put(miss_texts[pos], item.embedding);
        new_embeddings.emplace_back(miss_texts[pos], item.embedding);
      }
    }
    // The persistent write takes a map: a later vector for the same text wins.
    if (!new_embeddings.empty() && use_l2) {
      std::vector<std::pair<std::string, Vector>> unique;
      std::map<std::string, std::size_t> where;
      for (auto& [text, vec] : new_embeddings) {
        // emplace leaves an existing position alone, so a:v1, b:v2, a:v3 becomes a:v3, b:v2.
        const auto [it, inserted] = where.emplace(text, unique.size());
        if (inserted) {
          unique.emplace_back(text, vec);
        } else {
          unique[it->second].second = vec;
        }
      }
      persist_to_cache(unique, detail::embedding_cache_model_id(*settings, configured_model));
    }
    // Results already hold their own copies, so trimming cannot remove a vector this call returns.
    mem->trim(EMBED_CACHE_MAX);
  }

  // Zero vectors are filled in after the cache writes, so these placeholders are not stored as
  // embeddings.
  return detail::fill_missing_vectors(std::move(results), "embed_texts");
}

}  // namespace kavri::clients
