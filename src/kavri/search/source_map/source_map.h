// The source map: a bounded, structural navigation snapshot of a source tree or of
// one document, for agents and terminal users.
//
// A map names directories, files and the sections inside files (Markdown headings
// and code symbols) with root-relative paths, line ranges, short summaries and the
// follow-up calls that go deeper; it never carries file bodies: exact text is read
// afterwards through source read with the returned path and line range. Nothing is
// indexed ahead of time: every call walks the file system within its budget.
//
// records.h holds the page records and their JSON form. File kinds, query tokens
// and text scores (file_kinds.h) and the sections of one file (sections.h) are
// shared by every mapping mode. Lines are numbered by split_navigation_lines, which
// source read uses too, so a range the map reports is the range the reader returns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kavri/search/source_map/records.h"

namespace kavri::source_map {

// Splits text into lines at LF, CR, CR LF (one boundary), VT, FF, U+001C, U+001D,
// U+001E, NEL, LS and PS. With keep_ends false the terminators are dropped; with it
// true every line keeps its own, so the lines joined give the text back. A
// terminator at the very end starts no empty last line, and "" has no lines. Line
// numbers of navigation count these lines from 1. This differs from the LF-only
// lines of the ripgrep scans on purpose: navigation lines are the ones an editor
// shows.
std::vector<std::string> split_navigation_lines(std::string_view text, bool keep_ends = false);

// The page as compact Markdown for a language model or a terminal user: a header
// block (root, target, query, budget, counts, truncation and diagnostics), then one
// block per node (kind, id, score, location, summary, counts, the first three
// reasons and every follow-up action). The page is rendered as it is: never paged,
// sorted or filtered here. The node id passed, completeness, cursor, fingerprint and
// node titles are not shown. Lines are joined by "\n", with none after the last.
std::string source_map_to_markdown(const SourceMapResult& result);

}  // namespace kavri::source_map
