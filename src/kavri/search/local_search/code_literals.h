// The exact code tokens of a code query or a pasted issue report.
//
// extract_query_code_literals turns raw query text into a short ordered list of
// literals (backticked identifiers, reStructuredText directive names, hyphen-joined
// names, dotted attributes and their last part, snake-case and dunder names,
// CamelCase class names, assignment keys), after removing what issue reports carry
// around them: traceback banners, frames of installed packages and of the standard
// library with their displayed source lines, and URLs. It keeps the literals that
// part-of-speech tagging drops or buries in long phrases, without a model call.
// The query planner builds its `code_literals` plan from it.
//
// code_query_prose_view is the other reading of the same query: its prose, with
// fenced code, issue-form scaffolding (field headings, checkboxes, "No response",
// images) and URLs blanked, for the keyword channels that model emphasis in prose.
// The normal-mode plan builder gives it to those channels in place of the raw query,
// and the issue section reader takes the prose of each section through it. Pure
// functions over patterns compiled once: safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavri::local_search::code_literals {

// The most literals one call returns.
inline constexpr std::size_t CODE_LITERAL_MAX_KW = 24;

// At most CODE_LITERAL_MAX_KW distinct (case-insensitively) literals of three or
// more characters, by priority of shape. Never fails; the empty text gives none.
std::vector<std::string> extract_query_code_literals(std::string_view query);

// The prose of a code query: fenced code, issue-form scaffolding and URLs become
// spaces (line breaks kept, nothing trimmed). When no two consecutive letters are
// left, the raw query comes back unchanged.
std::string code_query_prose_view(std::string_view query);

namespace detail {

// The text without traceback banners and dependency or standard-library frames
// (with their source lines), lines joined with LF.
std::string strip_code_literal_noise_context(std::string_view query);
// Whether a traceback frame's path lies in an installed-package tree or the
// standard library.
bool is_dependency_traceback_path(std::string_view path);
bool is_useful_dotted_literal(std::string_view literal);
// The last part of a dotted literal, or "" with fewer than two parts.
std::string dotted_literal_leaf(std::string_view literal);
// The atoms of one backticked span.
std::vector<std::string> split_code_literal_parts(std::string_view text);


// The text with issue-form scaffolding (checkbox lines, "No response" lines,
// Markdown images, lone image-attachment links, field headings) replaced by spaces.
std::string strip_issue_template_noise(std::string_view text);
// Whether a heading title is the label of an issue-form field ("Describe the bug",
// "Vue version", "Additional context/Screenshots") rather than a real heading.
bool is_issue_template_heading(std::string_view title);

}  // namespace detail

}  // namespace kavri::local_search::code_literals
