// mem_defaults: the stable defaults that every public surface of the agent memory
// shares, and the one test of whether searching a path would read a memory
// store's files. Only memory's own read path applies forget isolation,
// retraction overlays and credential quarantine, so search orchestration refuses
// a target for which reaches_memory_store holds and points to memory recall.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

namespace kavri::mem_defaults {

// A workspace's memory store lives at <workspace>/.kavri/mem.
inline constexpr std::array<std::string_view, 2> MEMORY_ROOT_PARTS{".kavri", "mem"};

// True when the path, resolved ("~" expanded, made absolute, links followed as far
// as it exists), is a workspace's hidden .kavri directory or lies in a memory store.
// Components compare case folded. Never fails for a missing path.
bool reaches_memory_store(const std::filesystem::path& path);

}  // namespace kavri::mem_defaults
