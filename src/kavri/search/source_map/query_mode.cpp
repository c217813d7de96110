// Query mode: where in a tree a subject lives. Every file of the target's universe
// is judged by its path words, its top-level directory and a few entry-point names;
// only a file that already scores is opened, and then its section titles may raise
// it. Candidates come back with their best sections and the directories above them.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"
#include "kavri/search/source_map/nodes.h"

namespace kavri::source_map::detail {

namespace {

constexpr double ENTRYPOINT_BONUS = 0.4;
constexpr double TEST_TREE_BONUS = 0.45;
constexpr double DEPRIORITIZED_PENALTY = -0.35;
constexpr double SECTION_FACTOR = 0.6;
constexpr double DIRECTORY_FACTOR = 0.45;
constexpr double DIRECTORY_FLOOR = 0.1;
constexpr double DIRECTORY_HIT_BONUS = 0.02;
constexpr double DIRECTORY_HIT_BONUS_CAP = 0.5;
constexpr std::size_t SECTIONS_PER_FILE = 2;

// Keys are lower case because the caller looks up a lowered name. The "tests" entry applies only
// when no query token starts with "test"; path_priority_adjustment handles that case before it
// looks here.
const std::map<std::string, double, std::less<>>& preferred_dir_weights() {
  static const std::map<std::string, double, std::less<>> weights{
      {"src", 0.5},  {"app", 0.45}, {"internal", 0.45}, {"cmd", 0.4},    {"lib", 0.4},
      {"packages", 0.4}, {"web", 0.4}, {"docs", 0.25},  {"tests", -0.15}};
  return weights;
}

bool is_entrypoint_name(std::string_view lowered) {
  return lowered == "agents.md" || lowered == "package.json" || lowered == "pyproject.toml" || lowered == "readme.md";
}

// lstat examines the link itself, where stat would follow it and never report one. A failed call
// counts as "not a link", so the file stays in the scan.
bool is_symlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string replace_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '/', ' ');
  return text;
}

// A purely textual check that touches no disk: the path must be absolute, without a trailing
// slash, empty parts, "." or "..". "/" passes, while "/a//b" and "/a/../b" fail.
bool lexically_normal(std::string_view path) {
  if (path.empty() || path.front() != '/' || (path.size() > 1 && path.back() == '/')) return false;
  std::size_t start = 1;
  while (start < path.size()) {
    // With no further slash, the end becomes path.size(), so the last part is still checked and
    // start then moves past the end, which stops the loop.
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

// Where a listed file really is. The listing walks the (resolved) target without
// following symbolic links, so a file it names below the target is reached through
// real directories only, and its normal text is already its resolved location; a
// link in the last place is skipped by the caller. Anything else is resolved.
std::string listed_location(const std::string& file, const std::string& target) {
  // The closing slash keeps "/a/bc" from counting as below "/a/b". For "/" nothing is added, since
  // no normal path starts with "//".
  const std::string prefix = target == "/" ? target : target + "/";
  if (file.starts_with(prefix) && lexically_normal(file)) return file;
  return resolve_path(file);
}

void append_once(std::vector<std::string>& reasons, std::string reason) {
  if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(std::move(reason));
}

}  // namespace

// The order of checks matters. With a token "testing", "tests/x.cpp" gets 0.45; with only "parser"
// it falls through to the weight table and gets -0.15. A deprioritized directory loses its penalty
// only when a token equals its lowered name exactly. A path without a slash is judged by its whole
// file name.
double path_priority_adjustment(std::string_view rel, const std::vector<std::string>& tokens) {
  const std::string first = rt::text::lower(rel.substr(0, std::min(rel.find('/'), rel.size())));
  if (first == "tests" && std::any_of(tokens.begin(), tokens.end(), [](const std::string& t) { return t.starts_with("test"); }))
    return TEST_TREE_BONUS;
  const auto& weights = preferred_dir_weights();
  if (auto it = weights.find(first); it != weights.end()) return it->second;
  if (deprioritized_dirs().contains(first) && std::find(tokens.begin(), tokens.end(), first) == tokens.end())
    return DEPRIORITIZED_PENALTY;
  return 0.0;
}

// Each candidate first feeds its ancestor directories in best and hits, which share the same keys.
// Nodes are then built for directories, files and sections, and sorted together. Nothing is cut to
// max_nodes here.
std::vector<SourceMapNode> nodes_from_candidates(const std::string& root_path,
                                                 const std::vector<FileCandidate>& candidates,
                                                 const SourceMapBudget& budget) {
  std::map<std::string, double> best;
  std::map<std::string, std::int64_t> hits;
  for (const FileCandidate& candidate : candidates) {
    // Ancestors of rel from the shallowest down, the file's own name excluded.
    std::size_t depth = 0;
    // For "a/b/c.cpp" this visits "a" and then "a/b". With a max_depth of 1 only "a" is recorded,
    // and with 0 no directory is.
    for (std::size_t slash = candidate.rel.find('/'); slash != std::string::npos;
         slash = candidate.rel.find('/', slash + 1)) {
      ++depth;
      if (static_cast<std::int64_t>(depth) > budget.max_depth) break;
      const std::string ancestor = candidate.rel.substr(0, slash);
      double& b = best[ancestor];
      // A directory takes its strongest file's share, not a sum. A file scoring 1.0 gives 0.45;
      // one scoring 0.2 would give 0.09 and is lifted to the floor of 0.1.
      b = std::max(b, std::max(DIRECTORY_FLOOR, candidate.score * DIRECTORY_FACTOR));
      hits[ancestor] += 1;
    }
  }

  std::vector<std::pair<std::string, double>> directories(best.begin(), best.end());
  std::stable_sort(directories.begin(), directories.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });

  std::vector<SourceMapNode> nodes;
  for (const auto& [path, contribution] : directories) {
    const std::int64_t count = hits[path];
    SourceMapNode node;
    node.id = "dir:" + path;
    node.kind = "dir";
    node.path = path;
    node.title = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    // The number of hits adds a little on top: a contribution of 0.45 with 3 files becomes 0.51.
    // The bonus stops growing at 25 files.
    node.score = contribution + std::min(DIRECTORY_HIT_BONUS_CAP, static_cast<double>(count) * DIRECTORY_HIT_BONUS);
    node.summary = std::to_string(count) + " matching descendant files";
    node.hit_count = count;
    node.children_count = count_direct_children(rt::fsio::join_path(root_path, path));
    node.actions = {"source_map(node_id='dir:" + path + "')"};
    node.reasons = {"matching-descendants"};
    nodes.push_back(std::move(node));
  }
  for (const FileCandidate& candidate : candidates) {
    nodes.push_back(file_node(root_path, candidate));
    for (const Section& section : top_sections(candidate.sections, SECTIONS_PER_FILE)) {
      // Sections that did not score are dropped, so a file may show fewer than two sections, or
      // none.
      if (section.score > 0) nodes.push_back(section_node(root_path, candidate.rel, section));
    }
  }
  // Directories, files and sections compete on score alone, so a section need not follow its file.
  // Equal scores put directories before files before sections, then go by path and first line, a
  // missing line counting as 0.
  std::stable_sort(nodes.begin(), nodes.end(), [](const SourceMapNode& a, const SourceMapNode& b) {
    if (a.score != b.score) return a.score > b.score;
    const int ka = kind_rank(a.kind), kb = kind_rank(b.kind);
    if (ka != kb) return ka < kb;
    if (a.path != b.path) return a.path < b.path;
    return a.start_line.value_or(0) < b.start_line.value_or(0);
  });
  return nodes;
}

// Each listed file is located, scored and perhaps opened, and the survivors are ranked and turned
// into nodes. All nodes are returned even above max_nodes; the excess shows only in truncated and
// the diagnostics.
SourceMapResult map_query(const std::string& root_path, const std::string& target, const std::string& query,
                          const SourceMapBudget& budget, const std::optional<std::string>& node_id) {
  const std::vector<std::string> tokens = query_tokens(query);
  const IteratedFiles listing = iter_files(target, budget.max_files_scanned);

  std::vector<FileCandidate> candidates;
  for (const std::string& file : listing.paths) {
    const std::string location = listed_location(file, target);
    // The link test uses the listed name, because location may already be resolved and would then
    // no longer show the link.
    if (!matching_root(location, root_path) || is_symlink(file)) continue;
    FileCandidate candidate;
    candidate.path = file;
    // This relies on the matching_root check above: location is known to start with the root. For
    // root "/r", "/r/a/b.h" is cut at 3 and gives "a/b.h"; the root "/" already includes its
    // slash, so only 1 is skipped.
    candidate.rel = location == root_path ? std::string(".")
                                           : location.substr(root_path == "/" ? 1 : root_path.size() + 1);
    auto [score, reasons] = score_text(replace_slashes(candidate.rel), tokens);
    score += path_priority_adjustment(candidate.rel, tokens);
    const std::string name = candidate.rel.substr(candidate.rel.rfind('/') == std::string::npos ? 0 : candidate.rel.rfind('/') + 1);
    if (is_entrypoint_name(rt::text::lower(name))) {
      score += ENTRYPOINT_BONUS;
      reasons.push_back("entrypoint");
    }
    // Opening files is the costly step, so matching titles alone can't bring in a file whose path
    // scored zero or less. The directory weight counts here: 0.5 for "src" can be enough without
    // any matching path word.
    if (score > 0 && is_textlike(file)) {
      candidate.sections = extract_sections(file, tokens);
      if (!candidate.sections.empty()) {
        double best_section = candidate.sections.front().score;
        for (const Section& s : candidate.sections) best_section = std::max(best_section, s.score);
        if (best_section > 0) {
          // Only the best section counts, so many weak titles don't add up. A best section of 1.0
          // raises the file by 0.6.
          score += best_section * SECTION_FACTOR;
          reasons.push_back("section-title-match");
        }
      }
    }
    if (score <= 0) continue;
    // Stored only after every adjustment, since the sorting below and the directory shares in
    // nodes_from_candidates read this value.
    candidate.score = score;
    for (std::string& reason : reasons) append_once(candidate.reasons, std::move(reason));
    candidates.push_back(std::move(candidate));
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const FileCandidate& a, const FileCandidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.rel < b.rel;
  });

  std::vector<SourceMapNode> nodes = nodes_from_candidates(root_path, candidates, budget);
  // The limit is compared with directories, files and sections together, not with the number of
  // matching files.
  const bool over_budget = static_cast<std::int64_t>(nodes.size()) > budget.max_nodes;

  SourceMapResult result;
  result.root = root_path;
  result.query = query;
  result.path = display_path(target, root_path);
  result.node_id = node_id;
  result.budget = budget;
  // This is the count before the cap, so it can exceed max_files_scanned.
  result.scanned_files = listing.listed;
  result.total_candidates = static_cast<std::int64_t>(nodes.size());
  result.truncated = listing.capped || over_budget;
  if (listing.capped) result.diagnostics.push_back(fmt::format("file scan capped at {} files", budget.max_files_scanned));
  if (over_budget) result.diagnostics.push_back(fmt::format("node budget truncated query map to {} nodes", budget.max_nodes));
  result.nodes = std::move(nodes);
  return result;
}

}  // namespace kavri::source_map::detail
