// The ground layer of the source map: the file universe a query scan walks, where a
// request points, the node ids, and the directory, file and section nodes.
//
// The universe is exactly what search reads (the ripgrep listing with the same
// ignore rules and artifact exclusions), ordered so that a small scan budget is
// spent on source trees before benchmark dumps and vendored code. Every target is
// kept inside the map's root; a node id that names a path wins over the path
// argument. Ids read back: "dir:" + display path ("." when empty), "file:" +
// display path (empty names the root), "section:<path>#L<first>-L<last>".
//
// Only the source map's own files include this header: the builder (build.cpp)
// resolves targets and maps files, directories and section ids; query mode
// (query_mode.cpp) walks the universe and builds file and section nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kavri/search/source_map/file_kinds.h"
#include "kavri/search/source_map/records.h"
#include "kavri/search/source_map/sections.h"

namespace kavri::source_map::detail {

// One candidate file of a map: where it is, its display path, its score, why it
// was chosen and its sections in line order.
struct FileCandidate {
  std::string path;
  std::string rel;
  double score = 0.0;
  std::vector<std::string> reasons;
  std::vector<Section> sections;
};

// ---- file universe ---------------------------------------------------------------

// Directory names (compared lower-cased) whose trees are scanned last and whose
// files query mode ranks lower: benchmark dumps, fixtures, vendored code.
const std::set<std::string, std::less<>>& deprioritized_dirs();

struct IteratedFiles {
  std::vector<std::string> paths;  // scan order, at most max_files
  std::int64_t listed = 0;         // files listed before the cap
  bool capped = false;             // listed > max_files
};

// The files search would read under `root` (one ripgrep listing), in scan order: a
// directory's own files before its subdirectories, subtrees by priority (preferred
// names, ordinary, deprioritized) then lower-cased name, depth first. Listing
// failures pass through unchanged.
IteratedFiles iter_files(const std::string& root, std::int64_t max_files);

// (priority, lower-cased name) of one directory name: 0 preferred, 2 deprioritized,
// 1 otherwise.
std::pair<int, std::string> directory_scan_key(std::string_view name);

// ---- paths and targets -------------------------------------------------------------

// Made absolute against the working directory and normalised, symbolic links
// followed as far as the path exists; a missing tail is kept as written.
std::string resolve_path(std::string_view path);

// The resolved target of a request. Raises ValueError "node path is outside root: "
// + node id, or "path is outside root: " + resolved path.
std::string target_from_args(const std::string& root_path, const std::string& path,
                             const std::optional<std::string>& node_id);

// The path a node id names, or none for an id of another form.
std::optional<std::string> path_from_node_id(std::string_view node_id);

// root_path when target is the root or lies under it (component by component),
// else none. Nothing is resolved here.
std::optional<std::string> matching_root(const std::string& target, const std::string& root_path);

// The root-relative path with "/" separators, "." for the root; a path that is not
// under the root keeps its own text.
std::string display_path(const std::string& path, const std::string& root_path);

// ---- maps and nodes --------------------------------------------------------------

// The nodes of one directory's direct entries, directories first, then files, each
// group by lower-cased name; ignored names and symbolic links left out. Stops once
// it holds max_files_scanned + 1 nodes. A directory that cannot be listed raises.
std::vector<SourceMapNode> map_directory(const std::string& root_path, const std::string& directory,
                                         const SourceMapBudget& budget);

// The file node of one file followed by its section nodes by first line; never cut
// to the budget.
std::vector<SourceMapNode> map_file(const std::string& root_path, const std::string& file_path,
                                    const std::string& query, const SourceMapBudget& budget);

SourceMapNode file_node(const std::string& root_path, const FileCandidate& candidate);
SourceMapNode section_node(const std::string& root_path, const std::string& rel, const Section& section);

// The node a section id describes, or none when the id does not parse or its path
// lies outside the root. Neither the file nor the lines are checked.
std::optional<SourceMapNode> section_node_from_id(const std::string& root_path, const std::string& node_id);

// Direct entries whose names are not ignored; 0 when the directory can't be listed.
std::int64_t count_direct_children(const std::string& path);

// "dir" 0, "file" 1, "section" 2, anything else 9.
int kind_rank(std::string_view kind);

// The value as an integer limited to [low, high]: integers as they are, reals
// truncated toward zero, texts holding a whole decimal number (white space around
// it allowed); anything else (absent, "1.5", "abc") gives low.
std::int64_t clamp_int(const nlohmann::ordered_json& value, std::int64_t low, std::int64_t high);

// ---- query mode ------------------------------------------------------------------

// The whole ranked map of a trimmed, non-empty query over the directory `target`
// (inside the root): directories, files and their best matching sections.
SourceMapResult map_query(const std::string& root_path, const std::string& target, const std::string& query,
                          const SourceMapBudget& budget, const std::optional<std::string>& node_id);

// The nodes of ordered candidates: directory aggregates up to max_depth, then each
// file with at most two matching sections, in final order.
std::vector<SourceMapNode> nodes_from_candidates(const std::string& root_path,
                                                 const std::vector<FileCandidate>& candidates,
                                                 const SourceMapBudget& budget);

// The score adjustment of a file's top-level directory (or its own name at the root).
double path_priority_adjustment(std::string_view rel, const std::vector<std::string>& tokens);

}  // namespace kavri::source_map::detail
