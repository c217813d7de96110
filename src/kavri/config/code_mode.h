// Whether one search runs in code mode, and which language it targets.
//
// The search command and the MCP search tool call resolve_code_mode once per request
// with the request's frozen environment. The priority, highest first: an explicit
// language, an explicit file type, the extensions the glob filters name, the
// configured KAVRI_CODE_LANG, the markers of a code project in the search directory;
// the language defaults to "go".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/config/file_types.h"
#include "kavri/config/settings.h"

namespace kavri::config {

// Entries whose presence directly inside a directory marks a code project, in order.
inline constexpr std::string_view CODE_PROJECT_MARKERS[] = {".git",    ".claude",    "CLAUDE.md", "AGENTS.md",
                                                            ".cursor", ".codebuddy", ".codex"};

// True when a marker exists directly inside search_path (links followed); its
// ancestors are never tested.
bool detect_code_project(std::string_view search_path);

// (code mode on, language key). Without resolved_env the layered profile of
// search_path is resolved (which may raise ConfigurationError).
std::pair<bool, std::string> resolve_code_mode(const std::optional<std::string>& code_lang,
                                               const std::optional<std::string>& file_type,
                                               const std::optional<std::string>& search_path = std::nullopt,
                                               const std::optional<std::vector<PathFilter>>& path_filters =
                                                   std::nullopt,
                                               const EnvMap* resolved_env = nullptr);

namespace detail {
// The glob step: none when no glob names an extension, (false, "go") when the named
// extensions hold no code, else (true, language), preferring env_lang when it owns
// one of the code extensions named.
std::optional<std::pair<bool, std::string>> infer_code_from_globs(const std::vector<PathFilter>& path_filters,
                                                                  const std::optional<std::string>& env_lang);
// KAVRI_CODE_LANG of the profile, trimmed and without leading dots; none when unset
// or empty.
std::optional<std::string> read_code_lang_env(const std::optional<std::string>& search_path,
                                              const EnvMap* resolved_env);
}  // namespace detail

}  // namespace kavri::config
