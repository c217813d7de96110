// Fenced return units: final Markdown rows widened to the whole fenced block.
//
// Ranking and the judge read bounded windows. A project that opts in
// (KAVRI_NOINDEX_PRESERVE_FENCED_BLOCKS) gets, on its published page, each fenced
// code block that a row lies in as one structurally complete unit, read fresh from
// the file. The retrieval window stays on the row as retrieve_start_line /
// retrieve_end_line (the ranking evidence); start_line / end_line become the
// block's delimiter lines. A block is taken atomically: a closed block of at most
// MAX_FENCED_RETURN_UNIT_BYTES comes back verbatim (content_complete true);
// otherwise the row keeps its bounded content, its public range widens to the
// block and content_complete false with truncation_reason "unclosed_fence" or
// "fence_too_large" says it is not the whole unit. A second row in a block already
// claimed is dropped.
//
// Callers: the search entry's final page (one root) and the multi-root page (one
// call per root, as a bounded stage) through SearchDependencies /
// MultiRootServices. Stateless; reads files, takes no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/core/models/models.h"
#include "kavri/rank/semantic_window/semantic_window.h"

namespace kavri::local_search::return_units {

using models::SearchResult;

// The file suffixes that count as Markdown, compared lower-cased.
inline constexpr std::string_view MARKDOWN_EXTENSIONS[] = {".md", ".markdown", ".mdown", ".mkd", ".mdx"};
// The largest block, in UTF-8 bytes, returned verbatim.
inline constexpr std::size_t MAX_FENCED_RETURN_UNIT_BYTES = 65536;

// A new list: `results` in order with eligible rows widened and rows sharing a
// block with an earlier row left out. With `enabled` false or no rows, a plain
// copy. Never fails on unreadable or undecodable files: their rows pass through.
std::vector<SearchResult> materialize_fenced_return_units(const std::vector<SearchResult>& results,
                                                          const std::string& search_path, bool enabled,
                                                          std::int64_t max_source_bytes);

namespace detail {
// The resolved Markdown file behind a local physical chunk row under scope_root.
std::optional<std::filesystem::path> eligible_source_path(const SearchResult& result,
                                                          const std::filesystem::path& scope_root);
// The one block that holds the row's anchors (or, without anchors in the file,
// its retrieve range), or none.
std::optional<semantic_window::MarkdownFenceSpan> fence_for_result(
    const std::vector<semantic_window::MarkdownFenceSpan>& spans, std::int64_t line_count,
    const SearchResult& result, std::int64_t retrieve_start, std::int64_t retrieve_end);
}  // namespace detail

}  // namespace kavri::local_search::return_units
