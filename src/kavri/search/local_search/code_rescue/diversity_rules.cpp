// The ordering keys and seating rules of one diversity rescue pass. Each reads the
// pass's state as it stands when it is called.
#include <algorithm>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_rescue/diversity.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_rescue {

namespace fs = std::filesystem;

namespace {

// A file at the root has an empty parent, so two root-level files compare as being in the same
// directory.
std::string parent_of(const std::string& path) { return fs::path(path).parent_path().generic_string(); }

std::string file_name_of(const std::string& path) { return fs::path(path).filename().generic_string(); }

bool is_relation_source(std::string_view source) { return source == "relation" || source == "symbol_relation"; }

// The stem or the parent directory name of the path, named by the query text.
bool names_path(std::string_view text, const std::string& path) {
  const fs::path p(path);
  return query_mentions_path_component(text, code_relation_helpers::detail::path_stem(p)) ||
         query_mentions_path_component(text, p.parent_path().filename().generic_string());
}

}  // namespace

// A hit without a source file cannot come from a hint, whatever the hint set holds.
bool from_source_hint(const DiversityPass& pass, const CodeFileRescueHit& hit) {
  return !hit.source_file.empty() && pass.source_hint_files.count(hit.source_file) != 0;
}

// Neighbors are accepted as local without a directory check. Any other hit must lie in the same
// directory as the hinted file that led to it.
bool from_local_source_hint(const DiversityPass& pass, const CodeFileRescueHit& hit) {
  if (!from_source_hint(pass, hit)) return false;
  if (hit.source == "neighbor") return true;
  return parent_of(hit.result.file_path) == parent_of(hit.source_file);
}

// Local source-hint hits are scored from the file on disk, and all others from the text the hit
// already carries. The cache is keyed by path alone, so the query terms of a pass must not change
// once it is in use.
CodeFileRescueEvidence relation_hit_evidence(DiversityPass& pass, const CodeFileRescueHit& hit) {
  const std::string& display = hit.result.file_path;
  if (pass.query_root && from_local_source_hint(pass, hit)) {
    if (auto cached = pass.relation_evidence_cache.find(display); cached != pass.relation_evidence_cache.end()) {
      return cached->second;
    }
    if (std::optional<fs::path> file_abs = paths::resolve_match_file(display, *pass.query_root)) {
      const CodeFileRescueEvidence evidence =
          code_relation_helpers::code_neighbor_file_evidence(*file_abs, display, pass.query_terms);
      pass.relation_evidence_cache[display] = evidence;
      return evidence;
    }
  }
  // Also reached when a local hit's path cannot be resolved. That result is not cached, so the
  // lookup is tried again next time.
  return code_file_rescue_literal_evidence(pass.query_terms, hit.result);
}

// Builds a key in which smaller sorts first: flags that help are -1, and counts and priority are
// negated, so 3 matches (-3) come before 1 match (-1). A surface role counts against the hit, and
// the path settles what is still equal.
RelationQuerySortKey relation_query_sort_key(DiversityPass& pass, const CodeFileRescueHit& hit) {
  const bool local = from_local_source_hint(pass, hit);
  bool source_named = false;
  if (!hit.source_file.empty()) {
    // The source counts as named if its full lowercase path occurs in the normalized query, or if
    // its stem or directory name is mentioned. The normalized query must therefore be set
    // beforehand.
    source_named = pass.normalized_query.find(rt::text::lower(hit.source_file)) != std::string::npos ||
                   names_path(pass.query_text, hit.source_file);
  }
  const bool own_named = names_path(pass.query_text, hit.result.file_path);
  const CodeFileRescueEvidence evidence = relation_hit_evidence(pass, hit);
  const bool surface =
      cached_code_file_role(hit.result.file_path, pass.query_root, pass.role_cache, hit.result.content) == "surface";
  return {local ? -1 : 0,           source_named ? -1 : 0, own_named ? -1 : 0, -evidence.matches,
          -evidence.coverage,       surface ? 1 : 0,       -hit.priority,      hit.result.file_path};
}

// The first matching test sets the tier, so their order matters: a counterpart already in the tail
// gets 1.5 and not 2.0, and a crash frame stays at 1.0 even if its file is promotable. Plain
// candidates keep 3.0. Within a tier, higher priority comes first, then the path.
DiversityHitSortKey diversity_hit_sort_key(const DiversityPass& pass, const CodeFileRescueHit& hit) {
  double tier = 3.0;
  if (hit.source == "crash_frame") {
    tier = 1.0;
  } else if (pass.promotable_tail_files.count(hit.result.file_path) != 0) {
    tier = 1.5;
  } else if (from_local_source_hint(pass, hit) && is_relation_source(hit.source)) {
    tier = 1.75;
  } else if (from_local_source_hint(pass, hit) && hit.source == "neighbor") {
    tier = 1.8;
  } else if (hit.source == "counterpart") {
    tier = 2.0;
  } else if (is_relation_source(hit.source)) {
    tier = 2.25;
  } else if (hit.source == "neighbor") {
    tier = 2.5;
  }
  return {tier, -hit.priority, hit.result.file_path};
}

SlotAllocationKey slot_allocation_key(DiversityPass& pass, const CodeFileRescueHit& hit) {
  // Crash frames take channel 0, ahead of every other channel, without any evidence being read.
  if (hit.source == "crash_frame") return {0, 0, 0.0};
  const std::int64_t window =
      code_file_rescue_best_window_evidence(hit, pass.query_terms, pass.query_root, pass.window_evidence_cache);
  int channel = 3;
  if (hit.source == "counterpart") {
    channel = 1;
  } else if (hit.source == "relation") {
    // A relation moves up to channel 2 only if its file name is a package surface name, its role
    // is still implementation, and its best window scores at least 2. With a window of 1 the key
    // stays {3, -1, -priority}. The name is tested first, so the role is looked up only for those
    // few files.
    const auto& surfaces = code_relation_helpers::CODE_RELATION_PACKAGE_SURFACES;
    const std::string name = file_name_of(hit.result.file_path);
    if (std::find(surfaces.begin(), surfaces.end(), name) != surfaces.end() &&
        cached_code_file_role(hit.result.file_path, pass.query_root, pass.role_cache, hit.result.content) ==
            "implementation" &&
        window >= 2) {
      channel = 2;
    }
  }
  return {channel, -window, -hit.priority};
}

// Surface files are suppressed unless the raw query mentions their file name, and with an empty
// query they are suppressed outright. The fallback text is handed to the role lookup together with
// the path.
bool suppressed_surface_hit(DiversityPass& pass, const std::string& display_path,
                            const std::optional<std::string>& fallback_text) {
  if (cached_code_file_role(display_path, pass.query_root, pass.role_cache, fallback_text) != "surface") return false;
  if (pass.query.empty()) return true;
  return !query_mentions_path_component(pass.query, file_name_of(display_path));
}

// Plain candidates are logged in their own list and not as placements. Any source not matched
// below is recorded as a counterpart.
void record_inserted_file(DiversityPass& pass, std::string_view hit_source, const std::string& file_path) {
  if (hit_source == "candidate") {
    pass.candidate_files.push_back(file_path);
    return;
  }
  PlacementKind kind = PlacementKind::COUNTERPART;
  if (is_relation_source(hit_source)) {
    kind = PlacementKind::RELATION;
  } else if (hit_source == "neighbor") {
    kind = PlacementKind::NEIGHBOR;
  } else if (hit_source == "crash_frame") {
    kind = PlacementKind::CRASH_FRAME;
  }
  pass.placements.push_back(Placement{file_path, kind});
}

// Counts query matches in the file itself, for choosing between annex files. A zero is cached too,
// whether it comes from missing terms, a missing root or an unresolved path, so repeated
// comparisons do not look the file up again.
std::int64_t annex_exposure_evidence(DiversityPass& pass, const std::string& file_path) {
  if (auto cached = pass.annex_evidence_cache.find(file_path); cached != pass.annex_evidence_cache.end()) {
    return cached->second;
  }
  std::int64_t count = 0;
  if (pass.query_root && !pass.query_terms.empty()) {
    if (std::optional<fs::path> file_abs = paths::resolve_match_file(file_path, *pass.query_root)) {
      count = code_relation_helpers::code_neighbor_file_evidence(*file_abs, file_path, pass.query_terms).matches;
    }
  }
  pass.annex_evidence_cache[file_path] = count;
  return count;
}

}  // namespace kavri::local_search::code_rescue
