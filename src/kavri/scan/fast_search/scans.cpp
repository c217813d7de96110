// The main lane: the fixed-string and regex scans of the user's own files, and the
// target filter that keeps the main and auxiliary lanes on disjoint explicit files.
//
// One command line per scan, in a fixed order: the head, the user's scope, the
// exclusions that must win over the user's positive globs (converted documents
// the auxiliary lane reads, tool artifacts, guarded hidden folders), the patterns,
// and the targets, which the batch runner appends one argument batch at a time.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/scan/rg_listing.h"
#include "kavri/scan/rg_scope.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/text.h"

namespace kavri::fast_search {
namespace {

rg_process::RgRunResult empty_result() { return {{}, std::make_shared<RgContextStore>(), 0}; }

// The head every main scan shares: RG_ARGV, JSON events, the cap, case-insensitive
// matching and the ripgrep context value.
std::vector<std::string> scan_head(std::int64_t max_count, std::int64_t rg_context) {
  std::vector<std::string> cmd(rg_scope::RG_ARGV.begin(), rg_scope::RG_ARGV.end());
  cmd.insert(cmd.end(), {"--json", "--max-count", std::to_string(max_count), "-i", "-C", std::to_string(rg_context)});
  return cmd;
}

void append_patterns(std::vector<std::string>& cmd, const std::vector<std::string>& patterns) {
  for (const auto& pattern : patterns) {
    cmd.emplace_back("-e");
    cmd.push_back(pattern);
  }
}

// A user's positive glob for *.pdf must not re-admit walked documents that the
// auxiliary lane reads as converted text: these come after the user's globs.
void append_converted_document_exclusions(std::vector<std::string>& cmd,
                                          const std::optional<std::vector<rg_scope::PathFilter>>& path_filters) {
  // The set is ordered, so the globs come in ascending extension order.
  const auto& extensions = conversion_cache::BINARY_CONVERTIBLE_EXTENSIONS();
  for (const auto& extension : extensions) {
    cmd.emplace_back("--glob");
    cmd.push_back("!*." + rg_listing::any_case(extension));
  }
  // ripgrep applies every --iglob after every --glob, whatever their order on the
  // command line, so a user's positive --iglob "*.pdf" beats the globs above; the
  // same exclusions as --iglob come after the user's own and win again.
  if (!rg_scope::has_positive_iglob(path_filters)) return;
  std::vector<std::string> plain;
  plain.reserve(extensions.size());
  for (const auto& extension : extensions) plain.push_back("!*." + extension);
  rg_scope::append_iglob_exclusions(cmd, path_filters, plain);
}

// The user's scope, the built-in excludes and the product's ignore rules of the
// scope targets, then (after the caller's converted-document exclusions) the tool
// artifacts and the hidden-scan guards.
void append_user_scope(std::vector<std::string>& cmd, const std::vector<std::string>& scope_targets,
                       const std::optional<std::string>& file_type,
                       const std::optional<std::vector<rg_scope::PathFilter>>& path_filters,
                       const std::vector<std::string>& builtin_exclude_args) {
  rg_listing::PathFilterArgs args;
  args.file_type = file_type;
  args.path_filters = path_filters;
  args.builtin_exclude_args = builtin_exclude_args;
  args.ignore_args = rg_scope::kavri_ignore_args(scope_targets);
  rg_listing::append_rg_path_filters(cmd, scope_targets, args);
}

// Both also as --iglob when the user gave a positive iglob (see append_iglob_exclusions).
void append_exclusions_and_guards(std::vector<std::string>& cmd, const std::vector<std::string>& scope_targets,
                                  const std::optional<std::vector<rg_scope::PathFilter>>& path_filters) {
  const std::vector<std::string> artifacts = conversion_cache::main_universe_exclude_args();
  cmd.insert(cmd.end(), artifacts.begin(), artifacts.end());
  rg_scope::append_iglob_exclusions(cmd, path_filters, rg_scope::glob_exclusions(artifacts));
  rg_listing::append_hidden_scan_args(cmd, scope_targets, path_filters);
}

// The batched run of a main scan (fixed-string or regex): its budget, limits and
// target kind come from the scan's own options.
template <class ScanOptions>
rg_argv::TargetBatchOptions main_batch_options(std::string label, std::size_t pattern_count,
                                               const ScanOptions& options, rg_status::RipgrepSearchStatus* status,
                                               const std::optional<AfterContextTrimParams>& trim) {
  rg_argv::TargetBatchOptions batch;
  batch.label = std::move(label);
  batch.keyword_count = static_cast<std::int64_t>(pattern_count);
  batch.timeout_sec = options.timeout_sec;
  batch.max_match_events = options.max_match_events;
  batch.warn_on_match_event_limit = options.warn_on_match_event_limit;
  batch.explicit_file_targets = options.explicit_file_targets;
  batch.status = status;
  batch.after_context_trim = trim;
  return batch;
}

// Python's Path.suffix without the dot, lower-cased: "" for a name without one, a
// name ending in a dot, or a dotfile's leading dot.
std::string last_suffix(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return rt::text::lower(name.substr(dot + 1));
}

}  // namespace

rg_process::RgRunResult run_main_rg(const std::vector<std::string>& keywords, const std::vector<std::string>& targets,
                                    const MainRgOptions& options) {
  if (targets.empty()) return empty_result();

  const bool projected = options.projected_patterns.has_value();
  // Checked before anything is opened or run: a mismatched compilation would pair
  // repair probes and keywords wrongly.
  if (projected && options.projected_patterns->size() != keywords.size())
    throw rt::ValueError("rg projection must compile exactly one pattern per keyword");

  std::vector<std::string> patterns;
  if (projected) {
    patterns = *options.projected_patterns;
  } else {
    for (const auto& keyword : keywords)
      for (auto& literal : rg_contract::rg_fixed_literals(keyword)) patterns.push_back(std::move(literal));
  }
  // Without an -e pattern ripgrep would take the first target as its pattern.
  if (patterns.empty()) return empty_result();

  const std::vector<std::string>& scope_targets = options.filter_scope_targets ? *options.filter_scope_targets : targets;
  const bool scoped = !options.preselected_universe;

  const auto [rg_context, disk_radius] = plan_context_source(options.context_lines, /*rg_read_file_bytes=*/true);
  const auto [max_count, trim] = plan_max_count(options.max_matches_per_file, disk_radius);

  std::vector<std::string> cmd = scan_head(max_count, rg_context);
  if (!projected) cmd.emplace_back("-F");
  cmd.emplace_back("--hidden");
  if (scoped && rg_scope::native_basename_filter(options.path_filters, options.file_type)) cmd.emplace_back("--binary");

  // Declared in this order so that the child status is absorbed into the caller's
  // before the rules file goes, on every exit.
  std::optional<rg_scope::BuiltinExcludeIgnoreArgs> builtin_excludes;
  if (scoped) builtin_excludes.emplace(options.include_patterns);
  rg_status::RgScanStatus scan_status(options.status, options.timeout_sec);
  rg_status::RipgrepSearchStatus& status = scan_status.child();

  if (scoped) {
    append_user_scope(cmd, scope_targets, options.file_type, options.path_filters, builtin_excludes->args());
    if (options.aux_active) append_converted_document_exclusions(cmd, options.path_filters);
    append_exclusions_and_guards(cmd, scope_targets, options.path_filters);
  }
  append_patterns(cmd, patterns);

  rg_argv::TargetBatchOptions batch = main_batch_options("main rg", keywords.size(), options, &status, trim);
  batch.nomination_verifier = options.nomination_verifier;
  rg_process::RgRunResult result = run_rg_target_batches(cmd, targets, batch);
  if (!result.context) result.context = std::make_shared<RgContextStore>();

  if (!options.status) {
    const std::vector<std::string> unreadable = status.unreadable_paths();
    if (!unreadable.empty()) {
      std::string stderr_text;
      for (const auto& path : unreadable) {
        if (!stderr_text.empty()) stderr_text += '\n';
        stderr_text += "rg: " + path + ": unreadable (Permission denied, vanished, or I/O failure)";
      }
      throw rg_status::RipgrepExecutionError("main rg", 2, stderr_text,
                                             {.target_count = static_cast<std::int64_t>(targets.size()),
                                              .keyword_count = static_cast<std::int64_t>(keywords.size())});
    }
  }

  RgContextStore& ctx_map = *result.context;
  result.matches = filter_probably_minified_code_matches(std::move(result.matches), ctx_map, scope_targets);

  std::vector<PresencePattern> repair_patterns;
  if (projected) {
    for (std::size_t i = 0; i < keywords.size(); ++i)
      repair_patterns.push_back({keywords[i], {"-e", (*options.projected_patterns)[i]}});
  } else {
    for (const auto& keyword : keywords) {
      std::vector<std::string> args = rg_contract::rg_presence_probe_args(keyword);
      if (!args.empty()) repair_patterns.push_back({keyword, std::move(args)});
    }
  }
  RepairCappedPresenceOptions repair;
  repair.max_matches_per_file = options.max_matches_per_file;
  repair.match_args = {"-i"};
  repair.context_lines = options.context_lines;
  repair.timeout_sec = options.timeout_sec;
  repair.keyword_contract = options.filter_keyword_contract;
  repair.max_match_events = options.max_match_events;
  repair.status = &status;
  std::vector<RgMatch> recovered = repair_capped_presence(result.matches, ctx_map, repair_patterns, repair);
  for (auto& match : recovered) result.matches.push_back(std::move(match));

  result.matches = filter_probably_minified_code_matches(std::move(result.matches), ctx_map, scope_targets);
  if (disk_radius > 0) ctx_map.enable_disk_context(disk_radius, options.max_matches_per_file);
  // A physical hit that carries no logical keyword is no evidence.
  if (projected) std::erase_if(result.matches, [](const RgMatch& match) { return match.submatches.empty(); });
  if (options.filter_keyword_contract)
    result.matches = filter_rg_matches_by_keyword_contract(std::move(result.matches), keywords);
  return result;
}

rg_process::RgRunResult run_main_regex_rg(const std::vector<std::string>& patterns,
                                          const std::vector<std::string>& targets, const MainRegexRgOptions& options) {
  if (targets.empty() || patterns.empty()) return empty_result();

  const auto [rg_context, disk_radius] = plan_context_source(options.context_lines, /*rg_read_file_bytes=*/true);
  const auto [max_count, trim] = plan_max_count(options.max_matches_per_file, disk_radius);

  std::vector<std::string> cmd = scan_head(max_count, rg_context);
  cmd.emplace_back("--hidden");
  if (rg_scope::native_basename_filter(options.path_filters, options.file_type)) cmd.emplace_back("--binary");

  const rg_scope::BuiltinExcludeIgnoreArgs builtin_excludes(options.include_patterns);
  // No converted-document exclusions: the regex road has no auxiliary lane.
  append_user_scope(cmd, targets, options.file_type, options.path_filters, builtin_excludes.args());
  append_exclusions_and_guards(cmd, targets, options.path_filters);
  append_patterns(cmd, patterns);

  const rg_argv::TargetBatchOptions batch =
      main_batch_options("main regex rg", patterns.size(), options, options.status, trim);
  rg_process::RgRunResult result = run_rg_target_batches(cmd, targets, batch);
  if (!result.context) result.context = std::make_shared<RgContextStore>();

  result.matches = filter_probably_minified_code_matches(std::move(result.matches), *result.context, targets);
  if (disk_radius > 0) result.context->enable_disk_context(disk_radius, options.max_matches_per_file);
  return result;
}

std::vector<std::string> filter_main_targets(const std::vector<std::string>& targets, AuxMode aux_mode) {
  if (aux_mode == AuxMode::none) return targets;
  const auto& convertible = conversion_cache::BINARY_CONVERTIBLE_EXTENSIONS();
  std::vector<std::string> kept;
  kept.reserve(targets.size());
  for (const auto& target : targets) {
    // A failed test (missing path, unreadable parent, ...) keeps the target, and so
    // does a directory: the walk exclusions cover the documents below it.
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      kept.push_back(target);
      continue;
    }
    // ripgrep reads a file named on its command line whatever the globs say: a
    // document with current derived text is the auxiliary lane's alone. One without
    // stays here rather than vanish from both lanes.
    if (convertible.contains(last_suffix(target)) && conversion_cache::is_cache_fresh(target)) continue;
    kept.push_back(target);
  }
  return kept;
}

}  // namespace kavri::fast_search
