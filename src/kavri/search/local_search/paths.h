// Display paths and match-file resolution of local search.
//
// A display path is the one text that names a local file throughout a request: its
// path relative to the query root (the search target directory, or a file target's
// parent), components joined by "/". Candidates and result rows carry it, and every
// stage groups, de-duplicates, counts and memoizes files by it. A derived-store
// member that search reads in place of its source (a converted document's text.md,
// a Markdown file's vision.md) displays under its owner's path.
//
// resolve_query_target turns the search target into (query_abs, is_file) once per
// stage; resolve_match_file turns a ripgrep match path into the regular file it
// names (never through the process working directory); display_path,
// display_path_from_abs and normalize_display_path form the display text;
// resolve_match_display_path gives, for a ripgrep hit, exactly the display path
// that candidates built from that file carry. Callers: the local filesystem source
// and its chunk construction (local_search/search), the pipeline driver and the
// code and document stages that reach files by their own means. Nothing here keeps
// state or raises for a missing, dangling or unreadable path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace kavri::local_search::paths {

// The path made absolute (against the working directory when relative) and its
// symbolic links resolved as far as the path exists; the missing rest is appended
// as written. Never raises.
std::filesystem::path resolve_nonstrict(const std::filesystem::path& path);

// (query_abs, is_file): "~" expanded, absolute, resolved non-strictly; is_file only
// for an existing regular file (links followed).
std::pair<std::filesystem::path, bool> resolve_query_target(const std::string& path);

// The parent of query_abs for a file target, else query_abs itself.
std::filesystem::path query_root_for_target(const std::filesystem::path& query_abs, bool query_is_file);

// The regular file that a match path names: an absolute path resolved (or as given
// when only the unresolved path is a regular file); a relative one joined to the
// query root. None when no regular file is named.
std::optional<std::filesystem::path> resolve_match_file(const std::string& match_path,
                                                        const std::filesystem::path& query_root);

// file_abs relative to the query root, compared lexically; the file's own name when
// the relative form is empty; `fallback` when the file lies outside the root.
std::string display_path(const std::filesystem::path& file_abs, const std::filesystem::path& query_abs,
                         bool query_is_file, const std::string& fallback);

// Both sides resolved first, then the relative form; none outside the root.
std::optional<std::string> display_path_from_abs(const std::filesystem::path& file_abs,
                                                 const std::filesystem::path& query_root);

// (display path, orphan): derived-store members display as their owners; orphan
// when such a member's owner is no longer a regular file.
std::pair<std::string, bool> normalize_display_path(const std::filesystem::path& file_abs,
                                                    const std::filesystem::path& query_abs, bool query_is_file,
                                                    const std::string& fallback);

// The display path of the file a ripgrep hit names, or none when it names no
// regular file.
std::optional<std::string> resolve_match_display_path(const std::string& match_path,
                                                      const std::filesystem::path& query_abs, bool query_is_file);

}  // namespace kavri::local_search::paths
