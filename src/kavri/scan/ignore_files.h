// The ignore files that govern a scan, and the product's own ones as ripgrep rules.
//
// ripgrep reads .gitignore, .ignore and .rgignore itself. It cannot read the
// product's own files (.kavriignore, .kavri/.ignore) nor the user's global
// ~/.kavrirc/.rgignore, and every ripgrep child runs from "/", where ripgrep
// matches --ignore-file rules against paths relative to "/". So this module
// re-roots each such rule at the absolute directory that owns it; rg_scope writes
// the result into one private --ignore-file. Rules are only rewritten, never
// matched, for scans: ripgrep alone decides what a scan covers. The one exception
// is is_ignored_by_kavri_project_ignore, called by target normalization in
// rg_listing, because ripgrep reads a file named on its command line whatever the
// ignore rules say.
//
// Only the product files of a target's owner chain count: its owner root (the
// nearest directory holding ".git", else the target's own directory) and every
// directory above it. A .kavriignore below the project root has no effect, so a
// file never flips in and out of scope with the directory a scan starts from.
//
// Paths are absolute texts; existence tests follow symbolic links and answer
// false, never fail. Failing reads of an existing ignore file propagate.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::ignore_files {

inline constexpr std::array<std::string_view, 2> STANDARD_PROJECT_IGNORE_RELS = {".gitignore", ".rgignore"};
inline constexpr std::array<std::string_view, 2> KAVRI_PROJECT_IGNORE_RELS = {".kavriignore", ".kavri/.ignore"};
// In precedence order.
inline constexpr std::array<std::string_view, 4> PROJECT_IGNORE_RELS = {".gitignore", ".rgignore", ".kavriignore",
                                                                        ".kavri/.ignore"};

// root joined with each PROJECT_IGNORE_RELS entry, in that order, kept when it is a
// regular file.
std::vector<std::string> existing_project_ignore_files(const std::string& root);
// The same over KAVRI_PROJECT_IGNORE_RELS (.kavriignore first).
std::vector<std::string> existing_kavri_ignore_files(const std::string& root);
// ~/.kavrirc/.rgignore when it is a regular file.
std::optional<std::string> existing_global_rgignore();

// The product files of the targets' owner chains, each once, ordered by the depth
// of the directory they speak for (shallow first; ties keep first-seen order).
std::vector<std::string> existing_kavri_ignore_files_for_targets(const std::vector<std::string>& targets);

// The nearest directory at or above the target's start directory (the target when
// it is a directory, else its parent) that holds an existing ".git" entry.
std::optional<std::string> project_root(const std::string& target);
// The project root, else the start directory.
std::string ignore_owner_root(const std::string& target);
// The directory an ignore file speaks for: the parent of a ".kavri" parent
// directory, else the file's own parent.
std::string kavri_ignore_owner(const std::string& ignore_file);

// A backslash before each of \ * ? [ ] { } so that a glob or ignore rule matches
// the text literally. Every directory path written into a glob or rule goes
// through it.
std::string glob_escape(std::string_view text);

// The global file's rules anchored at each owner root of the targets, one copy per
// root in first-seen order; empty without a global file.
std::vector<std::string> global_ignore_rules(const std::vector<std::string>& targets);

// The rules of one ignore file rewritten for ripgrep run from "/": each rule
// anchored at the escaped path of `owner` (default kavri_ignore_owner(file)).
std::vector<std::string> anchored_ignore_rules(const std::string& ignore_file,
                                               const std::optional<std::string>& owner = std::nullopt);

// Whether the product files of the owner chain of `scope` (default: of the target)
// ignore `path`, with git's .gitignore semantics. Each chain directory decides on
// its own; the global file takes no part.
bool is_ignored_by_kavri_project_ignore(const std::string& path,
                                        const std::optional<std::string>& scope = std::nullopt);

namespace detail {

// Repeated "/" and "." components removed; ".." and symbolic links untouched. A
// relative path is taken against the working directory.
std::string normalize_path(std::string_view path);
std::string start_dir(const std::string& target);
std::optional<std::string> project_root_from(const std::string& start);
std::vector<std::string> owner_roots(const std::vector<std::string>& targets);
// "/" down to the owner root.
std::vector<std::string> ignore_owner_dirs(const std::string& target);
// "/" down to an already known owner root, without walking up again.
std::vector<std::string> chain_down_to(const std::string& root);
// target relative to root by components ("." for root itself); none when the
// target does not lie under root.
std::optional<std::string> relative_to_root(const std::string& target, const std::string& root);
// Lines stripped at both ends, without empty ones and comments.
std::vector<std::string> read_patterns(const std::string& ignore_file);
// The file decoded as UTF-8 (bad bytes as U+FFFD) and split at every line boundary.
std::vector<std::string> read_ignore_lines(const std::string& ignore_file);

}  // namespace detail

}  // namespace kavri::ignore_files
