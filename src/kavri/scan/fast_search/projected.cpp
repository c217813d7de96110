// The projected search: one fixed-string query over plain files and files that
// store a projected form of their text, under one deadline and one event budget.
#include <algorithm>
#include <string>
#include <vector>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/scan/rg_listing.h"
#include "kavri/scan/rg_projection.h"
#include "kavri/scan/rg_status.h"

namespace kavri::fast_search {
namespace {

// Runs one keyword query over a file listing split in two: files the active projection applies to,
// and plain files. The plain files are scanned first with the keywords themselves, then the
// projected ones with one compiled pattern per keyword, and matches and context are joined into
// one result. Listing and both scans share one status, so each scan gets only the time and events
// that are left. That status is absorbed into the caller's on exit, also when something throws.
rg_process::RgRunResult empty_result() { return {{}, std::make_shared<RgContextStore>(), 0}; }

// The caller's status learns what the search's own status recorded on every way
// out, failures included.
class AbsorbOnExit {
 public:
  AbsorbOnExit(rg_status::RipgrepSearchStatus* caller, const rg_status::RipgrepSearchStatus& own)
      : caller_(caller), own_(own) {}
  ~AbsorbOnExit() {
    if (caller_) caller_->absorb(own_);
  }
  // A copy would absorb the same status a second time when it is destroyed.
  AbsorbOnExit(const AbsorbOnExit&) = delete;
  AbsorbOnExit& operator=(const AbsorbOnExit&) = delete;

 private:
  rg_status::RipgrepSearchStatus* caller_;
  // Held by reference, so the status must be declared before this object and thus outlive it.
  const rg_status::RipgrepSearchStatus& own_;
};

// Patterns and keywords are paired by index in run_main_rg, so the counts must agree. An empty
// pattern would match every line, and one with a line break cannot match within a single line.
void check_projected_query(const rg_projection::RgProjectedQuery& query, std::size_t keyword_count) {
  if (query.patterns.size() != keyword_count)
    throw rt::ValueError("rg projection must compile exactly one pattern per keyword");
  for (const auto& pattern : query.patterns) {
    if (pattern.empty() || pattern.find_first_of("\n\r") != std::string::npos)
      throw rt::ValueError("rg projection patterns must be non-empty physical-line strings");
  }
}

}  // namespace

// Use the returned pointer, which may be either input or, when both are null, a new empty store.
// With 900 paths in primary and 3 in incoming, the two are swapped and only 3 entries are moved
// across; on equal sizes incoming is kept.
std::shared_ptr<RgContextStore> merge_projected_context(std::shared_ptr<RgContextStore> primary,
                                                        std::shared_ptr<RgContextStore> incoming) {
  auto size_of = [](const std::shared_ptr<RgContextStore>& map) -> std::size_t { return map ? map->size() : 0; };
  // The smaller map is copied into the larger, so merging a few projected files
  // into a large plain map costs only the few.
  std::shared_ptr<RgContextStore> larger = std::move(incoming);
  std::shared_ptr<RgContextStore> smaller = std::move(primary);
  if (size_of(smaller) > size_of(larger)) std::swap(larger, smaller);
  if (!larger) larger = std::make_shared<RgContextStore>();
  if (size_of(smaller) == 0) return larger;
  for (auto& [path, lines] : smaller->items()) larger->set(path, std::move(lines));
  return larger;
}

rg_process::RgRunResult ripgrep_projected_search(const std::vector<std::string>& keywords,
                                                 const rg_listing::RipgrepPathInput& path,
                                                 const ProjectedSearchOptions& options) {
  const std::shared_ptr<const rg_projection::RgTextProjection> projection = rg_projection::current_rg_projection();
  if (!projection) throw rt::RuntimeError("ripgrep_projected_search needs an active rg text projection");

  const std::vector<std::string> logical = normalize_rg_keywords(keywords);
  if (logical.empty()) return empty_result();

  double deadline = rg_status::monotonic_now() + options.timeout_sec;
  // The earlier limit wins: a 10 second timeout under a caller deadline 4 seconds away leaves 4
  // seconds.
  if (options.status && options.status->deadline_s) deadline = std::min(deadline, *options.status->deadline_s);
  rg_status::RipgrepSearchStatus scan_status({.deadline_s = deadline, .work_unit_limit = std::nullopt});
  const std::int64_t event_limit = coerce_rg_max_match_events(options.max_match_events);
  // Built before the first early return below, so an expired deadline or a failed listing still
  // reaches the caller's status.
  AbsorbOnExit absorb(options.status, scan_status);

  // Clamped at zero because the charge can pass the limit: a limit of 100 with 120 units spent
  // gives 0, not -20.
  auto remaining_events = [&] { return std::max<std::int64_t>(0, event_limit - scan_status.work_units()); };

  const double remaining = scan_status.remaining_timeout(options.timeout_sec);
  if (remaining <= 0) return empty_result();

  rg_listing::ListRipgrepFilesOptions listing;
  listing.file_type = options.file_type;
  listing.path_filters = options.path_filters;
  listing.include_patterns = options.include_patterns;
  listing.timeout_sec = remaining;
  listing.status = &scan_status;
  const std::vector<std::string> universe = rg_listing::list_ripgrep_files(path, listing);

  std::vector<std::string> projected_files;
  std::vector<std::string> plain_files;
  for (const auto& member : universe) (projection->applies_to(member) ? projected_files : plain_files).push_back(member);

  // An explicit value wins, even zero; the default applies only when no auxiliary mode is set.
  const std::int64_t context_lines =
      options.context_lines ? *options.context_lines : (options.aux_mode == AuxMode::none ? RG_CONTEXT_LINES_DEFAULT : 0);

  // The listing already applied the whole user scope; both scans read exactly the
  // listed files, batched within the argument limits.
  auto scan_options = [&] {
    MainRgOptions main;
    main.max_matches_per_file = options.max_matches_per_file;
    main.timeout_sec = scan_status.remaining_timeout(options.timeout_sec);
    main.aux_active = false;
    main.context_lines = context_lines;
    main.max_match_events = remaining_events();
    main.warn_on_match_event_limit = options.warn_on_match_event_limit;
    main.filter_keyword_contract = options.filter_keyword_contract;
    main.preselected_universe = true;
    main.explicit_file_targets = true;
    // With a status set, run_main_rg records unreadable files instead of throwing, which leaves
    // that decision to the check after both scans.
    main.status = &scan_status;
    return main;
  };

  rg_process::RgRunResult result = empty_result();
  std::int64_t files_searched = 0;
  if (!plain_files.empty()) {
    rg_process::RgRunResult plain = run_main_rg(logical, plain_files, scan_options());
    result.matches = std::move(plain.matches);
    result.context = plain.context ? std::move(plain.context) : std::make_shared<RgContextStore>();
    files_searched += plain.files_searched;
  }

  if (!projected_files.empty()) {
    // The plain scan may use up the budget; the projected files are then skipped and the result is
    // marked as cut off.
    if (remaining_events() == 0) {
      scan_status.mark_cut_off();
      if (options.warn_on_match_event_limit) scan_status.mark_truncated();
    } else {
      const rg_projection::RgProjectedQuery query = projection->compile(logical);
      check_projected_query(query, logical.size());
      rg_process::RgRunResult projected;
      {
        // The scope covers only the projected run and ends with this block, after the plain scan
        // has already finished without it.
        const rt::context::Scope scope = rg_event_projection_scope(query, logical);
        MainRgOptions main = scan_options();
        main.projected_patterns = query.patterns;
        projected = run_main_rg(logical, projected_files, main);
      }
      for (auto& match : projected.matches) result.matches.push_back(std::move(match));
      result.context = merge_projected_context(std::move(result.context), std::move(projected.context));
      files_searched += projected.files_searched;
    }
  }

  // A caller without a status could not learn of unreadable files, so they become an error here,
  // and the matches found so far are dropped.
  if (!options.status) {
    const std::vector<std::string> unreadable = scan_status.unreadable_paths();
    if (!unreadable.empty()) {
      std::string stderr_text;
      for (const auto& p : unreadable) stderr_text += "rg: " + p + ": unreadable (os error 5)\n";
      throw rg_status::RipgrepExecutionError(
          "projected rg", 2, stderr_text,
          {.target_count = static_cast<std::int64_t>(universe.size()),
           .keyword_count = static_cast<std::int64_t>(logical.size())});
    }
  }
  // An incomplete search reports zero files searched, while its matches are still returned.
  result.files_searched = (scan_status.timed_out() || scan_status.cut_off()) ? 0 : files_searched;
  return result;
}

}  // namespace kavri::fast_search
