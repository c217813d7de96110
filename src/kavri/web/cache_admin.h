// The roster of persistent caches: which caches exist and which names clearing
// accepts. `kavri cache clear --type` offers exactly CLEARABLE_TYPES, so a cache
// added to the roster becomes a valid type at once; the counting and clearing of
// each cache join this module with the cache command.
#pragma once

#include <array>
#include <string_view>

namespace kavri::cache_admin {

// The counted, regenerable caches, in the order of every result.
inline constexpr std::array<std::string_view, 8> CACHE_NAMES{"embed",       "llm", "rerank", "web_search",
                                                             "web_extract", "ocr", "vlm",    "chat_capability"};
// Cleared only when named: the MCP call telemetry is a measurement log, not a cache.
inline constexpr std::array<std::string_view, 1> EXPLICIT_ONLY_NAMES{"telemetry"};
// What the command line accepts for clearing: the roster, the explicit-only names,
// then "all" (which never touches the explicit-only ones).
inline constexpr std::array<std::string_view, 10> CLEARABLE_TYPES{
    CACHE_NAMES[0], CACHE_NAMES[1], CACHE_NAMES[2], CACHE_NAMES[3],         CACHE_NAMES[4],
    CACHE_NAMES[5], CACHE_NAMES[6], CACHE_NAMES[7], EXPLICIT_ONLY_NAMES[0], "all"};

}  // namespace kavri::cache_admin
