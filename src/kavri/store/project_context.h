// The project context a search target receives: the read side of a project's
// user-written `.kavri/context.txt`.
//
// The file holds a global text (everything before the first "# KEY" heading) and
// sections keyed "." (the root), "dir/" (a directory and everything below it) or
// "dir/file" (exactly one file). load_project_context_for_path finds the nearest
// directory at or above a target that holds the file (a `.git` entry ends the walk:
// context never leaks in from outside a repository), derives the target's scope
// (file or directory, relative to that root), collects the root text and the
// sections of the scope's ancestors from the root down to the leaf, fits them into
// a character budget leaf first (the deepest section wins, the root text keeps a
// short preview), joins them and digests the result. The file is parsed once per
// status signature (path, mtime, size, ctime) through a bounded first-in first-out
// cache, so an edit is seen by the next call without any invalidation.
//
// Callers: search execution (the target's text for the pipeline and the digest a
// prepared plan must match), the shared plan preparation (text and digest of the
// plan root), the multi-root search (roots grouped by digest) and the result
// metadata (a 400-character preview per row), all through the search layer's
// project-context service. Read-only; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/core/models/models.h"

namespace kavri::project_context {

using models::ScopedDomainPart;

// Default budget of one target's context text, in characters.
inline constexpr std::int64_t MAX_CONTEXT_CHARS = 2000;
// Key of the whole-project entry.
inline constexpr std::string_view ROOT_SECTION_KEY = ".";
// Upper bound of what the root text keeps back from the scoped sections.
inline constexpr std::int64_t GLOBAL_PREVIEW_RESERVE = 200;
// What opens a heading line.
inline constexpr std::string_view SECTION_PREFIX = "# ";
// Most parsed files the process keeps.
inline constexpr std::size_t PARSE_CACHE_LIMIT = 128;

// A parsed context file: the stripped global text and the non-empty sections in the
// order their keys first occur.
struct ParsedContext {
  std::string global_text;
  std::vector<std::pair<std::string, std::string>> scoped;

  const std::string* section(std::string_view key) const;
  bool operator==(const ParsedContext&) const = default;
};

// What one target receives. `digest` (SHA-1 hex of the text) is absent exactly when
// `text` is; `root` is the directory holding the file (links resolved), absent when
// none applies.
struct ContextResolution {
  std::optional<std::string> text;
  std::vector<std::string> scopes;
  std::optional<std::string> digest;
  std::optional<std::filesystem::path> root;

  bool operator==(const ContextResolution&) const = default;
};

// The nearest directory at or above `path` (a file starts at its directory; the path
// need not exist) whose context file is a regular file; none past a `.git` entry or
// at the file-system root. Never fails for file-system reasons.
std::optional<std::filesystem::path> find_project_context_root(const std::filesystem::path& path);

// root/.kavri/context.txt, the root taken as given.
std::filesystem::path context_path(const std::string& root);

// The file's text (already with LF line ends) in parsed form. Total.
ParsedContext parse_context_sections(std::string_view text);

// The root's context file through the parse cache; a missing, unreadable or
// undecodable file reads as empty (logged at debug level), never raised.
ParsedContext load_raw_sections(const std::string& root);

// Relative path text as one normal form: "\" is "/", surrounding whitespace and
// slashes go, empty and "." segments collapse, ".." stays; the root is ".". Total.
std::string normalize_path_text(std::optional<std::string_view> path_text);
// A heading's key: ".", "dir/" (the text ended in "/") or "dir/file". Total.
std::string normalize_section_key(std::string_view header_text);
// The scope's normalized path; ValueError "Invalid scope_type: '<type>'" for a type
// other than "all", "dir" and "file" (tested only for a path that is not the root).
std::string normalize_scope_path(std::optional<std::string_view> scope_path, std::string_view scope_type);
// The section keys that cover a scope, root first and leaf last.
std::vector<std::string> ancestor_scope_keys(std::optional<std::string_view> scope_path, std::string_view scope_type);

// The global text and the "." section, joined by a blank line.
std::string root_part_text(const std::string& global_text, const ParsedContext& parsed);
// Stripped and cut to at most max_chars characters, trailing whitespace dropped.
std::string truncate_text(std::string_view text, std::int64_t max_chars);
// The deepest run of scoped parts that fits max_chars, leaf first; only the leaf is
// ever cut.
std::vector<ScopedDomainPart> budget_specific_parts(const std::vector<ScopedDomainPart>& parts,
                                                    std::int64_t max_chars);
// A root-to-leaf part list fitted into max_chars: the scoped parts leaf first within
// the budget less the root text's reserve, the root text in what they leave.
std::vector<ScopedDomainPart> apply_leaf_first_budget(const std::vector<ScopedDomainPart>& parts,
                                                      std::int64_t max_chars);
// The parts' stripped texts joined by blank lines; none when nothing remains.
std::optional<std::string> join_parts(const std::vector<ScopedDomainPart>& parts);

// (relative scope path, "file" or "dir") of a target inside root, both resolved
// through links; ValueError for a target outside the root.
std::pair<std::string, std::string> context_scope_for_path(const std::string& root, const std::string& path);

// The parts that apply to a scope, fitted into max_chars when one is given.
std::vector<ScopedDomainPart> resolve_project_context_parts(const std::string& root,
                                                            std::optional<std::string_view> scope_path,
                                                            std::string_view scope_type,
                                                            std::optional<std::int64_t> max_chars);

// The project context of one search or answer target (MAX_CONTEXT_CHARS when
// max_chars is absent).
ContextResolution load_project_context_for_path(const std::string& path,
                                                std::optional<std::int64_t> max_chars = std::nullopt);

}  // namespace kavri::project_context
