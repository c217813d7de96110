// What a file defines, as one line for the reranking judge.
//
// A code query usually names a subsystem or a role, while the judge reads one
// window cut from the middle of a file. file_defines_header turns a file's path and
// text into "# defines: <names>": a Python file's top-level definitions, a
// JavaScript or TypeScript file's declarations, or the headings after the first of
// a Markdown, reStructuredText or plain-text file; other files get no line.
// defines_annotator wraps a candidate annotator so every candidate carries its
// file's line as judge_context (never as document_header, which the lexical
// channels read), reading each file at most once per annotator.
//
// Callers: the local filesystem source wraps its annotator with defines_annotator
// in code mode; the head-reference fill calls file_defines_header for files it
// reads itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kavri/search/local_search/types.h"

namespace kavri::local_search::file_identity {

using types::CandidateAnnotator;
using types::CandidateChunk;

inline constexpr std::size_t DEFINES_CHARS = 300;
inline constexpr std::int64_t MAX_BYTES = 2000000;

// The defines line of a file (only rel_path's suffix is used), or none.
std::optional<std::string> file_defines_header(const std::string& rel_path, const std::string& text);

// Stamps a candidate without judge context with its file's defines line, then runs
// `annotator` (when given) on it. Files are read relative to query_root.
CandidateAnnotator defines_annotator(CandidateAnnotator annotator, const std::filesystem::path& query_root);

}  // namespace kavri::local_search::file_identity
