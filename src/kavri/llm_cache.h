// The persistent model-result cache. So far only its storage generation: the cache
// accounting names the versions of the query expansion, local-server expansion and
// final sort components after it.
#pragma once

#include <string_view>

namespace kavri::llm_cache {

// The version component of every key of the cache.
inline constexpr std::string_view LLM_CACHE_VERSION = "v2";

}  // namespace kavri::llm_cache
