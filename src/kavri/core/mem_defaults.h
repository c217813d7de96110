// mem_defaults: the stable defaults that every public surface of the agent memory
// shares (the memory commands, the memory JSON interface, the host plugins), and
// the one test of whether searching a path would read a memory store's files. Only
// memory's own read path applies forget isolation, retraction overlays and
// credential quarantine, so search orchestration refuses a target for which
// reaches_memory_store holds and points to memory recall. The `mem` command's
// declarations read the constants; the memory handlers are not built yet.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kavri::mem_defaults {

// The modes a memory search accepts, in this order: the choices of the recall
// command's --mode and of a memory search request, whose refusal lists them joined
// by ", ".
inline constexpr std::array<std::string_view, 3> MEMORY_SEARCH_MODES{"fast", "normal", "ultra"};
// The mode of a memory search that names none.
inline constexpr std::string_view DEFAULT_MEMORY_SEARCH_MODE = "ultra";
// The default upper bound on the hits of a memory search (recall's -m/--max-count).
inline constexpr std::int64_t DEFAULT_MEMORY_MAX_RESULTS = 10;
// The character budget of the resident profile card.
inline constexpr std::int64_t DEFAULT_RESIDENT_PROFILE_CHARS = 12000;
// The tenant of a memory store address that names none.
inline constexpr std::string_view DEFAULT_TENANT = "default";
// The "schema" entry of the memory command's JSON output.
inline constexpr std::string_view MEM_CONTRACT = "kavri.mem/1";

// A workspace's memory store lives at <workspace>/.kavri/mem.
inline constexpr std::array<std::string_view, 2> MEMORY_ROOT_PARTS{".kavri", "mem"};

// True when the path, resolved ("~" expanded, made absolute, links followed as far
// as it exists), is a workspace's hidden .kavri directory or lies in a memory store.
// Components compare case folded. Never fails for a missing path.
bool reaches_memory_store(const std::filesystem::path& path);

}  // namespace kavri::mem_defaults
