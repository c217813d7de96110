// `kavri clean [path] [--artifacts-only] [--unserved] [--yes] [--json]`: removes
// what kavri derived from a path and can rebuild (whole derived stores at or below
// it, the entries of the store that contains it, legacy artifacts of older
// versions, and the allowlisted rebuildable files of the path's own .kavri/).
//
// It previews unless --yes: derived text costs model calls to make, so a clean in
// the wrong directory must never throw it away silently. The derived store step
// (what goes, what is refused, the deletion) is derived_upkeep's plan_clean and
// apply_clean; this command resolves the path, picks the mode, removes the .kavri/
// allowlist and prints every line. The command tree registers it through
// parser::add_clean_parser with cmd_clean as its handler.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kavri/rt/argparse.h"

namespace kavri::cli::clean {

// At most this many paths are printed per preview list.
inline constexpr std::size_t CLEAN_PREVIEW_LIMIT = 20;

// The handler; exits 1 (after logging "kavri clean: <error>") when the store step
// fails, and raises InvalidArgumentsError "Path does not exist: <path>".
void cmd_clean(rt::argparse::Namespace& args);

namespace detail {
// The 18 rebuildable names directly under .kavri/.
const std::set<std::string, std::less<>>& rebuildable_state_names();
// (names to remove, names to keep) of a .kavri/ directory, each in code-point
// order; the store's own names are in neither. Two empty lists when it cannot be
// listed.
std::pair<std::vector<std::string>, std::vector<std::string>> split_project_state(const std::string& kavri_dir);
// "512 B", "1.5 KB", ... up to GB, at steps of 1024.
std::string human_bytes(double count);
// The preview lines of `paths` relative to `root` (at most CLEAN_PREVIEW_LIMIT, then
// "  ... and <n> more"), each ending in a line feed.
std::string path_preview(const std::vector<std::string>& paths, const std::string& root);
}  // namespace detail

}  // namespace kavri::cli::clean
