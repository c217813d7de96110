// Which filesystem roots one `kavri search` call searches.
//
// The search command calls resolve_search_roots once, after its option checks and
// before anything derived from the roots (configuration root, request environment,
// the search itself). It combines the positional paths, `--project NAME` (one
// registered project), `--all` (every registered project) and `--diff [REF]` (the
// chosen roots narrowed to the files git reports as changed against REF).
//
// A root the user named that does not exist is an argument error: searching it
// anyway would let the scan skip it and report a complete, empty page that reads as
// "nothing matches". `--all` skips a registered project whose directory is gone,
// with a warning, and fails only when none is left. When there is nothing to search
// at all (an empty registry, no changed file) the call writes the empty page itself
// and ends the command with status 1.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/rt/argparse.h"

namespace kavri::cli::search_roots {

namespace argparse = kavri::rt::argparse;

// How long one git command of `--diff` may run before the root counts as failed.
inline constexpr double GIT_TIMEOUT_SECONDS = 120.0;

// The git-diff scope of one root: the changed regular files under it (absolute,
// each once), or the message that says why git could not tell. `warnings` names the
// changed paths that are left out (local secrets files, paths that are no regular
// file), one message each.
struct GitDiffSelection {
  std::vector<std::string> files;
  std::optional<std::string> error_message;
  std::vector<std::string> warnings;
};

// The changed files of `root` (an existing file or directory) against `ref`. Never
// fails for a git reason: a missing git, a root outside any work tree, a bad or
// option-shaped revision, a git that runs past its time limit all come back as
// error_message with no files.
GitDiffSelection git_diff_files(std::string_view ref, std::string_view root);

// The absolute roots to search, never empty while raw_paths is not. Raises
// InvalidArgumentsError for every argument error; with nothing to search it prints
// the empty page for output_format and throws rt::SystemExit(1).
std::vector<std::string> resolve_search_roots(const argparse::Namespace& args, const std::vector<std::string>& raw_paths,
                                              std::string_view output_format);

namespace detail {
// git_diff_files with the git program and its time limit given.
GitDiffSelection git_diff_files(std::string_view ref, std::string_view root, const std::string& git_program,
                                double timeout_seconds);
}  // namespace detail

}  // namespace kavri::cli::search_roots
