// How the agent's search tools show a hit to the model, and how a hit already
// shown in the same agent run is recognised.
//
// Each hit is one numbered entry: "[n] " and a reference line (the resolved
// absolute path with its line span, or a label such as [directory-summary] for a
// row without a real span), then an indented one-line snippet whose budget shrinks
// as more hits share the page, so that the page fits the tool result bound. A text
// with URL-bearing lines is shown as a focused excerpt around those lines, kept
// whole up to the largest budget, because an address cut in half is worthless.
//
// The citation key (resolved path, span, shown text) is the identity of a hit
// across tool calls: the same window reached through a relative path, an absolute
// one or a symbolic link is one citation. Nothing here keeps state; the only I/O is
// resolving symbolic links of a row's path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kavri/core/models/models.h"

namespace kavri::chat_tools {

// (absolute resolved path, start line, end line, shown text).
using CitationKey = std::tuple<std::string, std::int64_t, std::int64_t, std::string>;

// The absolute path of `file_path` with symbolic links, "." and ".." resolved; a
// relative path is taken under `project_root` first. An empty path stays empty; a
// missing file is not an error.
std::string absolutize_project_path(std::string_view file_path, std::string_view project_root);

// The page entry of one hit: "[index] reference\n    snippet".
std::string format_search_hit_entry(std::int64_t index, std::string_view display_ref, std::string_view snippet);

namespace detail {

// Snippet budget of each of `hit_count` hits sharing one page.
std::int64_t search_hit_content_budget(std::int64_t hit_count);
// The one-line snippet of a hit's text under `budget` characters.
std::string format_search_hit_snippet(std::string_view source, std::int64_t budget);
// The URL-bearing lines with their context joined by " | "; none for a text of
// fewer than two lines or without an address.
std::optional<std::string> url_focused_search_excerpt(std::string_view source);
CitationKey search_result_citation_key(const models::SearchResult& result, std::string_view project_root);
bool search_result_uses_virtual_location(const models::SearchResult& result);
std::optional<std::string> search_result_source_label(const models::SearchResult& result);
std::string search_result_display_ref(const models::SearchResult& result, std::string_view project_root);
// Distinct absolute file paths of the rows, first seen first.
std::vector<std::string> search_source_paths(const std::vector<models::SearchResult>& results,
                                             std::string_view project_root);

}  // namespace detail
}  // namespace kavri::chat_tools
