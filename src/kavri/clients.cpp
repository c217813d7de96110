/*
 * Implements the base bundle, whose model routes check their input and configuration but reach no
 * endpoint. Each route answers an empty input with an empty list, and otherwise ends in an error,
 * except that rerank has a neutral answer when nothing is configured. Forks take settings from the
 * caller or from this bundle and share its accounting.
 */
#include "kavri/clients.h"

#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"

namespace kavri::clients {

// The settings are copied into a shared constant object, so later changes to the caller's object
// do not reach the bundle.
std::shared_ptr<Clients> Clients::from_settings(const config::Settings& settings) {
  return std::make_shared<Clients>(std::make_shared<const config::Settings>(settings));
}

std::shared_ptr<Clients> Clients::fork_for_stage(std::shared_ptr<const config::Settings> settings_) const {
  const auto& source = settings_ ? settings_ : settings;
  auto forked = source ? from_settings(*source) : std::make_shared<Clients>();
  // Replaces the accounting the new bundle made for itself; a null pointer is carried over too.
  forked->cache_accounting = cache_accounting;
  return forked;
}

void Clients::close() { closed_ = true; }

std::vector<Vector> Clients::embed_texts(const std::vector<std::string>& texts, const std::optional<std::string>&,
                                         bool, bool) {
  if (texts.empty()) return {};
  throw rt::RuntimeError("embeddings route is not available");
}

std::vector<RerankResult> Clients::rerank(const std::string&, const std::vector<std::string>& documents,
                                          const RerankOptions& options) {
  if (documents.empty()) return {};
  const bool configured = settings && settings->has_rerank();
  if (!configured) {
    if (options.require_complete) throw rt::ValueError("rerank is not configured");
    std::vector<RerankResult> all;
    all.reserve(documents.size());
    // Equal scores in input order keep the caller's ranking: three documents give (0, 1.0), (1,
    // 1.0), (2, 1.0).
    for (std::size_t i = 0; i < documents.size(); ++i) all.push_back({static_cast<std::int64_t>(i), 1.0});
    return all;
  }
  // A model in the options wins even when blank: " " strips to nothing and fails here although the
  // settings name a model.
  if (options.require_complete && rt::text::strip(options.model.value_or(settings->rerank_model)).empty())
    throw rt::ValueError("rerank model is not configured");
  throw rt::RuntimeError("rerank route is not available");
}

std::vector<RerankResult> Clients::final_rerank(const std::string&, const std::vector<std::string>& documents,
                                                std::optional<double>, std::optional<rt::deadline::Deadline>) {
  if (documents.empty()) return {};
  if (!settings || !settings->has_rerank()) throw rt::ValueError("rerank is not configured");
  const std::string model = settings->effective_final_rerank_model();
  if (rt::text::strip(model).empty()) throw rt::ValueError("final rerank model is not configured");
  // The names are compared exactly, without stripping, so even a stray space counts as a different
  // model.
  if (settings->rerank_api_format == "tei" && model != settings->rerank_model)
    throw rt::ValueError("TEI rerank endpoints cannot select a different final model");
  throw rt::RuntimeError("final rerank route is not available");
}

}  // namespace kavri::clients
