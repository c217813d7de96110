// The row functions the chunk rankers share with their neighbours: the one road
// to the small reranker, the pre-rerank composite, a row's lexical text and its
// code language.

#include <algorithm>

#include "kavri/search/chunk_level_score/chunk_level_score.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/config/file_types.h"
#include "kavri/rt/text.h"

namespace kavri::chunk_level_score {

std::optional<rerank::ScoreMap> small_rerank_scores(const std::string& query, const std::vector<std::string>& documents,
                                                    clients::Clients* clients, rerank::RerankCache* rerank_cache,
                                                    const std::optional<std::string>& intent,
                                                    const std::string& source) {
  const auto model = rerank::detail::resolve_rerank_model(clients);
  if (!model) return std::nullopt;
  const std::string rerank_query = rerank::build_rerank_query(query, intent);
  rerank::FetchOptions options;
  options.model = *model;
  options.source = source;
  return rerank::detail::fetch_rerank_scores(rerank_query, documents, clients, rerank_cache, options);
}

std::string rerank_model_name(const clients::Clients* clients) {
  return rerank::detail::resolve_rerank_model(clients).value_or("");
}

double prerank_composite(double full, double rerank_term) { return std::max(0.0, full - rerank_term); }

std::string lexical_content(const SearchResult& result) {
  if (result.document_header && !result.document_header->empty())
    return *result.document_header + "\n" + result.content;
  return result.content;
}

std::optional<std::string> result_code_language(const SearchResult& result) {
  if (result.is_web) return std::nullopt;
  if (result.remote_source_kind && !result.remote_source_kind->empty()) return std::nullopt;
  const std::string_view path = result.file_path;
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A suffix needs a dot that is neither the name's first nor its last character.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= name.size()) return std::nullopt;
  const std::string suffix = rt::text::lower(name.substr(dot));
  for (const auto& [ext, language] : config::CODE_LANG_MAP)
    if (ext == suffix) return std::string(language);
  return std::nullopt;
}

}  // namespace kavri::chunk_level_score
