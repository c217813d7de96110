// The auxiliary lane: a fixed-string scan of the derived text members that
// preparation wrote, in place of the documents that own them.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/scan/rg_listing.h"
#include "kavri/scan/rg_scope.h"
#include "kavri/scan/rg_sidecar.h"
#include "kavri/rt/text.h"

namespace kavri::fast_search {
namespace {

namespace fs = std::filesystem;

// Each call makes its own store, so callers can use the context without a null test and never
// share one.
rg_process::RgRunResult empty_result() { return {{}, std::make_shared<RgContextStore>(), 0}; }

// A regular file now, symbolic links followed.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  // Any stat failure counts as "not a regular file", so an unreadable path is treated like a
  // missing one.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Owners already named in a stale-hit log line, for the life of the process: a
// long-lived server would otherwise repeat the line on every query.
std::mutex& stale_derived_warned_lock() {
  static std::mutex lock;
  return lock;
}
// Hold stale_derived_warned_lock() while using the set. Nothing removes entries, so an owner is
// logged at most once per process.
std::set<std::string>& stale_derived_warned() {
  static std::set<std::string> warned;
  return warned;
}

}  // namespace

// Decides which owners' derived text can matter for a file type. No type admits every convertible
// extension; "md" is the one type that brings in vision text. An unrelated type leaves both parts
// empty, which lets run_cache_glob_rg return before any listing.
AuxOwnerExtensions aux_owner_extensions(const std::optional<std::string>& file_type, bool include_vision) {
  const auto& convertible = conversion_cache::BINARY_CONVERTIBLE_EXTENSIONS();
  if (!file_type || file_type->empty()) {
    return {std::set<std::string>(convertible.begin(), convertible.end()), include_vision};
  }
  // Leading dots and case are ignored, so "..PDF" becomes "pdf". A value made only of dots finds
  // no start and becomes the empty extension.
  const std::size_t start = file_type->find_first_not_of('.');
  const std::string ext = start == std::string::npos ? std::string() : rt::text::lower(file_type->substr(start));
  AuxOwnerExtensions out;
  if (convertible.contains(ext)) out.doc_extensions.insert(ext);
  out.want_vision = include_vision && ext == "md";
  return out;
}

// Lists what ripgrep would visit under the targets with the given filters. With candidates it
// returns those that were listed, otherwise every listed regular file.
std::vector<std::string> resolve_original_scope_files(const std::vector<std::string>& targets,
                                                      const ResolveOriginalScopeOptions& options) {
  rg_listing::ScopeFilterOptions scope;
  scope.file_type = options.file_type;
  scope.path_filters = options.path_filters;
  scope.include_patterns = options.include_patterns;
  scope.timeout_sec = options.timeout_sec;
  scope.status = options.status;
  const std::vector<std::string> scoped = rg_listing::filter_explicit_file_targets_to_scope(targets, scope);
  // ripgrep without a path argument lists the current directory, so an empty scope must end here.
  if (scoped.empty()) return {};

  rg_listing::RunRgFilesOptions listing;
  listing.file_type = options.file_type;
  listing.path_filters = options.path_filters;
  listing.include_patterns = options.include_patterns;
  listing.timeout_sec = options.timeout_sec;
  listing.status = options.status;
  const std::vector<std::string> lines = rg_listing::run_rg_files(scoped, listing);

  // Canonical absolute targets make ripgrep print canonical paths, so the listing
  // can be compared with the candidates as it stands.
  const bool canonical = std::all_of(scoped.begin(), scoped.end(), [](const std::string& t) {
    // One relative or symlinked target is enough to send the whole listing through the slower path
    // resolution below.
    return !t.empty() && t.front() == '/' && rg_listing::detail::resolve_lenient(t) == t;
  });
  if (options.candidates && canonical) {
    const std::unordered_set<std::string> listed(lines.begin(), lines.end());
    std::vector<std::string> out;
    // This route keeps the candidates' order and duplicates, whereas the route below follows the
    // listing's order. Callers should not rely on either order.
    for (const auto& candidate : *options.candidates)
      if (listed.contains(candidate)) out.push_back(candidate);
    return out;
  }
  const std::vector<std::string> resolved = rg_listing::resolve_rg_file_outputs(lines, targets);
  std::vector<std::string> out;
  if (!options.candidates) {
    // A listed file may have vanished or changed its type since ripgrep saw it.
    for (const auto& path : resolved)
      if (is_regular_file(path)) out.push_back(path);
    return out;
  }
  const std::unordered_set<std::string> wanted(options.candidates->begin(), options.candidates->end());
  for (const auto& path : resolved)
    if (wanted.contains(path)) out.push_back(path);
  return out;
}

// Reports stale owners in one of two ways: to the coverage object of the current request if there
// is one, otherwise as a log line. `vision_owners` holds the owners whose stale hit came from an
// image description.
void warn_stale_derived_hits(const std::set<std::string>& owners, const std::set<std::string>& vision_owners,
                             const std::optional<std::string>& vision_contract) {
  if (owners.empty()) return;
  const auto coverage_ptr = rg_sidecar::detail::DERIVED_COVERAGE.get_ptr();
  // Both the slot and the pointer in it may be null. Copying the shared pointer keeps the coverage
  // alive while it is filled.
  const std::shared_ptr<rg_sidecar::DerivedCoverage> coverage = coverage_ptr ? *coverage_ptr : nullptr;
  if (coverage) {
    // Without augmentation a stale image description that preparation cannot
    // re-stamp stays stale however often the user prepares; it is counted apart so
    // the advice names the remedy that works.
    std::set<std::string> needs_augmentation;
    if (!coverage->augmentation_enabled) {
      for (const auto& owner : owners) {
        if (vision_owners.contains(owner) &&
            conversion_cache::stale_vision_sidecar_needs_augmentation(owner, vision_contract))
          needs_augmentation.insert(owner);
      }
    }
    std::vector<std::string> stale;
    // Each owner lands in exactly one group: with owners {a, b} and b needing augmentation, a is
    // reported as stale and b apart.
    for (const auto& owner : owners)
      if (!needs_augmentation.contains(owner)) stale.push_back(owner);
    coverage->add_stale(stale);
    coverage->add_needs_augmentation({needs_augmentation.begin(), needs_augmentation.end()});
    return;
  }
  std::vector<std::string> fresh;
  {
    // Covers only the set update; sorting and logging run after the lock is released.
    std::lock_guard lock(stale_derived_warned_lock());
    auto& warned = stale_derived_warned();
    for (const auto& owner : owners)
      if (warned.insert(owner).second) fresh.push_back(owner);
  }
  if (fresh.empty()) return;
  // Sorting makes the example in the message predictable. Paths compare by component, so "a/x"
  // comes before "a-b/x", although plain byte order would put '-' ahead of '/'.
  std::sort(fresh.begin(), fresh.end(),
            [](const std::string& a, const std::string& b) { return fs::path(a) < fs::path(b); });
  logger().warning(
      "Skipped matches in {} stale derived file(s) (image descriptions or converted text older than their source "
      "or the current format), e.g. {}; run `kavri prepare <path>` to refresh them",
      fresh.size(), fresh.front());
}

// Drops hits in derived text that no longer represents its owner. The first pass reaches one
// verdict per matched path, the second filters matches and context by those verdicts. Surviving
// matches keep their order, and the context store is edited in place.
CurrentDerivedMatches filter_current_derived_matches(std::vector<RgMatch> matches,
                                                     std::shared_ptr<RgContextStore> ctx_map,
                                                     const std::map<std::string, std::string>& owners,
                                                     const std::vector<std::string>& targets,
                                                     const std::optional<std::string>& vision_contract) {
  if (!ctx_map) ctx_map = std::make_shared<RgContextStore>();
  // Keyed by the path as ripgrep printed it, because the second pass and the context store look it
  // up in that form.
  std::unordered_map<std::string, bool> current;
  std::set<std::string> stale_owners;
  std::set<std::string> vision_owners;
  auto owner_of = [&owners](const std::string& key) -> std::optional<std::string> {
    auto it = owners.find(key);
    // An empty owner counts as no owner.
    if (it == owners.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  for (const auto& match : matches) {
    if (current.contains(match.path)) continue;
    const std::string physical = rg_listing::detail::resolve_rg_file_output(match.path, targets);
    // The owner map is normally keyed by physical path; the printed form is tried only when that
    // fails.
    std::optional<std::string> owner = owner_of(physical);
    if (!owner) owner = owner_of(match.path);
    if (!owner) {
      // Without a known owner there is nothing to refresh, so the hit is dropped without a
      // warning.
      current[match.path] = false;
      continue;
    }
    const std::optional<conversion_cache::Entry> entry = conversion_cache::entry_for(*owner);
    const bool vision = conversion_cache::is_vision_sidecar(physical);
    // A member that is no longer where the owner's entry lives (another store took
    // the owner, or the member was copied elsewhere) is not the owner's text.
    if (!entry || (vision ? entry->vision() : entry->text()) != physical) {
      current[match.path] = false;
      continue;
    }
    // Vision text must also satisfy the caller's contract, while converted text is judged against
    // its owner alone.
    const bool verdict = vision ? conversion_cache::has_fresh_vision_sidecar(*owner, vision_contract, &*entry)
                                : conversion_cache::has_fresh_text_cache(*owner, &*entry);
    current[match.path] = verdict;
    // If the owner is gone, preparing again could not help; the hit is still dropped, but not
    // reported.
    if (!verdict && is_regular_file(*owner)) {
      stale_owners.insert(*owner);
      if (vision) vision_owners.insert(*owner);
    }
  }
  warn_stale_derived_hits(stale_owners, vision_owners, vision_contract);

  std::vector<RgMatch> kept;
  std::unordered_set<std::string> kept_paths;
  for (auto& match : matches) {
    // The first pass gave every matched path a verdict, so this lookup never inserts a default.
    if (!current[match.path]) continue;
    // Must come before the move below, which may leave match.path empty.
    kept_paths.insert(match.path);
    kept.push_back(std::move(match));
  }
  // Context goes with its matches: a path that kept none loses its lines too.
  for (const auto& path : ctx_map->paths())
    if (!kept_paths.contains(path)) ctx_map->erase(path);
  return {std::move(kept), std::move(ctx_map)};
}

// Collects derived members and their owners, scans the members as explicit files, then discards
// hits whose member is stale. Members come either from a join over the targets or, with explicit
// file targets, from the targets themselves.
rg_process::RgRunResult run_cache_glob_rg(const std::vector<std::string>& keywords,
                                          const std::vector<std::string>& targets,
                                          const CacheGlobRgOptions& options) {
  const AuxOwnerExtensions wanted = aux_owner_extensions(options.file_type, options.include_vision);
  if (wanted.doc_extensions.empty() && !wanted.want_vision) return empty_result();

  // Maps each member to its owner; the freshness check after the scan depends on it.
  std::map<std::string, std::string> owners;
  std::vector<std::string> scan_targets;
  if (!options.explicit_file_targets) {
    rg_sidecar::DerivedJoinOptions join_options;
    join_options.file_type = options.file_type;
    join_options.path_filters = options.path_filters;
    join_options.include_patterns = options.include_patterns;
    join_options.doc_extensions = wanted.doc_extensions;
    join_options.include_vision = wanted.want_vision;
    join_options.timeout_sec = options.timeout_sec;
    join_options.status = options.status;
    const std::shared_ptr<const rg_sidecar::DerivedJoin> join = rg_sidecar::derived_join(targets, join_options);
    for (const auto& [member, owner] : join->members) {
      owners.emplace(member, owner);
      // A member that vanished since the listing keeps its owner but is not scanned.
      if (is_regular_file(member)) scan_targets.push_back(member);
    }
  } else {
    // Preserves the caller's target order, which the sorted owner map would lose.
    std::vector<std::string> order;
    for (const auto& physical : targets) {
      // The vision form is tried first, then the converted-text form. A target that both leave
      // unchanged is not a derived member and is skipped.
      std::string owner = conversion_cache::vision_original_path(physical);
      if (owner == physical) owner = conversion_cache::original_path_from_cache(physical);
      if (owner == physical) continue;
      // A target given twice fails the second emplace and is scanned once, so its matches are not
      // doubled.
      if (owners.emplace(physical, std::move(owner)).second) order.push_back(physical);
    }
    // Filters describe the source documents, not the files holding their derived text, so the
    // scope is tested on owners and the verdict carried back to the members.
    if (options.filter_scope_targets && !owners.empty()) {
      std::vector<std::string> candidates;
      std::unordered_set<std::string> seen;
      // Two members of one owner yield a single candidate.
      for (const auto& member : order)
        if (seen.insert(owners[member]).second) candidates.push_back(owners[member]);
      ResolveOriginalScopeOptions scope;
      scope.file_type = options.file_type;
      scope.path_filters = options.path_filters;
      scope.include_patterns = options.include_patterns;
      scope.timeout_sec = options.timeout_sec;
      scope.status = options.status;
      scope.candidates = std::move(candidates);
      const std::vector<std::string> admitted_list =
          resolve_original_scope_files(*options.filter_scope_targets, scope);
      const std::unordered_set<std::string> admitted(admitted_list.begin(), admitted_list.end());
      // Filter `order` before `owners`: this predicate uses operator[], which would put an erased
      // member back with an empty owner.
      std::erase_if(order, [&](const std::string& member) { return !admitted.contains(owners[member]); });
      std::erase_if(owners, [&](const auto& item) { return !admitted.contains(item.second); });
    }
    scan_targets = std::move(order);
  }
  // As with listing, ripgrep started without a path would search the current directory.
  if (scan_targets.empty()) return empty_result();

  std::vector<std::string> cmd(rg_scope::RG_ARGV.begin(), rg_scope::RG_ARGV.end());
  // -F takes the patterns as plain text and -i ignores case. The member paths are not added here;
  // they are handed over separately for batching.
  cmd.insert(cmd.end(), {"--json", "--max-count", std::to_string(options.max_matches_per_file), "-i", "-F", "-C",
                         std::to_string(options.context_lines)});
  for (const auto& keyword : keywords) {
    // One keyword can give several literals, and ripgrep reports a line that holds any of them.
    for (auto& literal : rg_contract::rg_fixed_literals(keyword)) {
      // With -e, a literal that starts with '-' is read as a pattern, not as an option.
      cmd.emplace_back("-e");
      cmd.push_back(std::move(literal));
    }
  }

  rg_argv::TargetBatchOptions batch;
  batch.label = "derived-text aux rg";
  batch.keyword_count = static_cast<std::int64_t>(keywords.size());
  batch.timeout_sec = options.timeout_sec;
  batch.max_match_events = options.max_match_events;
  batch.warn_on_match_event_limit = options.warn_on_match_event_limit;
  // Always true, whatever the caller's own option says, because the scan targets are by now
  // individual member files.
  batch.explicit_file_targets = true;
  batch.status = options.status;
  batch.nomination_verifier = options.nomination_verifier;
  rg_process::RgRunResult result = run_rg_target_batches(cmd, scan_targets, batch);

  // Freshness is judged after the scan, so only members with hits pay for it. It takes
  // `scan_targets`, not `targets`, because those are the paths ripgrep was given and printed names
  // must be resolved against them.
  CurrentDerivedMatches current = filter_current_derived_matches(std::move(result.matches), std::move(result.context),
                                                                 owners, scan_targets, options.vision_contract);
  result.matches = std::move(current.matches);
  result.context = std::move(current.context);
  // A hit on one literal need not satisfy its whole keyword, so the surviving matches are tested
  // against the original keywords last.
  if (options.filter_keyword_contract)
    result.matches = filter_rg_matches_by_keyword_contract(std::move(result.matches), keywords);
  return result;
}

}  // namespace kavri::fast_search
