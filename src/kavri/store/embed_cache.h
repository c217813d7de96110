// The persistent query-embedding cache. So far only its storage generation: the
// cache accounting names the "embedding_persistent" component's version after it.
#pragma once

#include <string_view>

namespace kavri::embed_cache {

// The version tag of every stored embedding record.
inline constexpr std::string_view EMBED_CACHE_VERSION = "v2";

}  // namespace kavri::embed_cache
