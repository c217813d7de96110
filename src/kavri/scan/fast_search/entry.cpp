// The candidate search entry points: which road one fixed-string scan takes
// (projection, request nomination, lexical index with fallback, full scan), and
// the regex sibling over the main lane.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/core/request_env.h"
#include "kavri/scan/rg_listing.h"
#include "kavri/scan/rg_nomination/rg_nomination.h"
#include "kavri/scan/rg_projection.h"
#include "kavri/scan/rg_scope.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::fast_search {
namespace {

using rg_process::RgRunResult;
using rg_status::RipgrepSearchStatus;

// Every early exit hands back a fresh result the caller may change.
RgRunResult empty_result() { return {{}, std::make_shared<RgContextStore>(), 0}; }

// Uses stat, which follows symbolic links, so a link to a regular file counts as one. A path that
// is missing or cannot be read by stat counts as not a file rather than as an error.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// path is root itself or lies below it, compared by path components.
bool is_at_or_below(const std::string& path, const std::string& root) {
  if (path == root) return true;
  // An empty root holds nothing but an empty path, which the equality test above has already
  // accepted. The size test also guarantees that path[root.size()] exists for the boundary check
  // that follows.
  if (root.empty() || path.size() <= root.size() || path.compare(0, root.size(), root) != 0) return false;
  // A shared prefix must end at a component boundary: root "/a/b" accepts "/a/b/c" but not
  // "/a/bc". A root that ends in a slash, such as "/", brings its own boundary.
  return root.back() == '/' || path[root.size()] == '/';
}

// Whether the targets become explicit files: a positive path filter asks for the
// scoped listing unless it lowers to a plain basename type over directories only.
bool wants_explicit_file_targets(const std::vector<std::string>& targets,
                                 const std::optional<std::vector<rg_scope::PathFilter>>& path_filters,
                                 const std::optional<std::string>& file_type) {
  if (!rg_scope::has_positive_path_filter(path_filters)) return false;
  if (!rg_scope::native_basename_filter(path_filters, file_type)) return true;
  // ripgrep searches a file named on its command line whatever its glob rules say, so a single
  // regular file among the targets is enough to ask for the listing, which applies the filter
  // itself.
  return std::any_of(targets.begin(), targets.end(), is_regular_file);
}

// Handlers in ripgrep_search and run_full_scan turn a failure into a fallback or a partial result.
// They ask this first and rethrow, so that a request to stop is not mistaken for a failed lane.
bool is_interrupt(const std::exception& error) {
  return dynamic_cast<const rt::KeyboardInterrupt*>(&error) != nullptr ||
         dynamic_cast<const rt::SystemExit*>(&error) != nullptr;
}

// Builds text shaped like ripgrep's own error output, with a newline between entries and none at
// the end: paths a and b give "rg: a: unreadable", a newline, then "rg: b: unreadable". No paths
// give an empty string.
std::string unreadable_text(const std::vector<std::string>& paths) {
  std::string text;
  for (const auto& path : paths) {
    if (!text.empty()) text += '\n';
    text += "rg: " + path + ": unreadable";
  }
  return text;
}

// The message with the failure being handled attached (call inside a catch block).
void log_with_exception(rt::log::Level level, std::string message,
                        const std::source_location& where = std::source_location::current()) {
  const auto& log = logger();
  // Checked first so that the exception text is not built for a level that is switched off. The
  // default argument for where is evaluated at the call, so the record carries the caller's
  // position and not this helper's.
  if (!log.enabled(level)) return;
  log.emit(level, std::move(message) + rt::log::exception_text(), where);
}

using PathFilters = std::optional<std::vector<rg_scope::PathFilter>>;

// Bundles the scope for both listing calls, the one that narrows explicit file targets and the one
// that expands targets into visible files, so the two see the same filters. status may be null, as
// it is on the regex road.
rg_listing::ScopeFilterOptions scope_filter_options(const std::optional<std::string>& file_type,
                                                    const PathFilters& path_filters,
                                                    const std::optional<std::vector<std::string>>& include_patterns,
                                                    double timeout_sec, RipgrepSearchStatus* status) {
  rg_listing::ScopeFilterOptions scope;
  scope.file_type = file_type;
  scope.path_filters = path_filters;
  scope.include_patterns = include_patterns;
  scope.timeout_sec = timeout_sec;
  scope.status = status;
  return scope;
}

// Runs before a road is chosen. An empty result means that nothing is in scope, and both search
// entry points then return an empty result without starting a scan.
std::vector<std::string> normalize_targets_in_scope(const rg_listing::RipgrepPathInput& path,
                                                    const std::optional<std::string>& file_type,
                                                    const PathFilters& path_filters,
                                                    const std::optional<std::vector<std::string>>& include_patterns,
                                                    double timeout_sec, RipgrepSearchStatus* status) {
  std::vector<std::string> targets = rg_listing::normalize_rg_targets(path);
  if (targets.empty()) return targets;
  return rg_listing::filter_explicit_file_targets_to_scope(
      targets, scope_filter_options(file_type, path_filters, include_patterns, timeout_sec, status));
}

// The request nomination's files at or below the targets, in nomination order.
std::vector<std::string> nominated_in_targets(const rg_nomination::CandidateNomination& nominated,
                                              const std::vector<std::string>& targets) {
  // The search over targets stops at the first hit, so a file below two overlapping targets, such
  // as /a and /a/b, is still added once per entry in the nomination.
  std::vector<std::string> scoped;
  for (const auto& path : nominated.paths) {
    if (std::any_of(targets.begin(), targets.end(),
                    [&](const std::string& target) { return is_at_or_below(path, target); }))
      scoped.push_back(path);
  }
  return scoped;
}

// Takes the count of the first target that has one and does not add up several targets. With
// targets a and b and a count of 500 known only for b, the answer is 500; with no count known and
// 12 scoped files, it is 12.
std::int64_t nominated_universe(const rg_nomination::CandidateNomination& nominated,
                                const std::vector<std::string>& targets, std::size_t scoped_count) {
  for (const auto& target : targets) {
    // The lookup uses the resolved form of the target, not the caller's spelling of it.
    const auto it = nominated.universes.find(rg_listing::detail::resolve_lenient(target));
    if (it != nominated.universes.end()) return it->second;
  }
  return static_cast<std::int64_t>(scoped_count);
}

// Shared by the request nomination and the index road, which differ in the status they pass. The
// context lines and event limit come in as arguments because the caller has already settled their
// defaults, while those in options may still be unset.
rg_nomination::NominatedRunOptions nominated_run_options(const RipgrepSearchOptions& options,
                                                         std::int64_t context_lines, std::int64_t match_event_limit,
                                                         RipgrepSearchStatus* status) {
  rg_nomination::NominatedRunOptions run;
  run.max_matches_per_file = options.max_matches_per_file;
  run.file_type = options.file_type;
  run.timeout_sec = options.timeout_sec;
  run.aux_mode = options.aux_mode;
  run.context_lines = context_lines;
  run.max_match_events = match_event_limit;
  run.warn_on_match_event_limit = options.warn_on_match_event_limit;
  run.filter_keyword_contract = options.filter_keyword_contract;
  run.vision_contract = options.vision_contract;
  run.status = status;
  return run;
}

// Case and surrounding blanks are ignored, so " SQLite " counts, and an unset variable reads as
// "none". In ripgrep_search this decides only whether a shared deadline exists; try_bm25_index is
// called either way.
bool index_backend_enabled() {
  const std::string backend = request_env::request_env_get("KAVRI_BM25_INDEX_BACKEND", "none").value_or("none");
  return rt::text::lower(rt::text::strip(backend)) == "sqlite";
}

// The full scan (main lane, with the auxiliary lane beside it when asked) over
// targets that survived scoping, under `status`.
struct FullScanArgs {
  // Borrowed, not owned: the vector must outlive the call. run_full_scan dereferences it without a
  // check, so it has to be set despite the null default.
  const std::vector<std::string>* keywords = nullptr;
  std::vector<std::string> targets;
  std::optional<std::string> file_type;
  std::optional<std::vector<rg_scope::PathFilter>> path_filters;
  std::optional<std::vector<std::string>> include_patterns;
  double timeout_sec = 0.0;
  std::int64_t context_lines = 0;
  std::int64_t match_event_limit = 0;
  // May be null, in which case a failed auxiliary lane is only logged and not marked.
  RipgrepSearchStatus* status = nullptr;
};

// Works on its own copy of args, because it may replace the targets with a file listing and clear
// the filters. options supplies what scoping does not change, such as the auxiliary mode and the
// per-file limit.
RgRunResult run_full_scan(FullScanArgs args, const RipgrepSearchOptions& options) {
  const std::vector<std::string>& keywords = *args.keywords;
  // Decided once and kept, since the filters it depends on are cleared below and asking again
  // afterwards would give another answer.
  bool explicit_file_targets = wants_explicit_file_targets(args.targets, args.path_filters, args.file_type);
  if (explicit_file_targets) {
    args.targets = rg_listing::scoped_visible_file_targets(
        args.targets,
        scope_filter_options(args.file_type, args.path_filters, args.include_patterns, args.timeout_sec, args.status));
    // An empty listing has to end here: given no path at all, ripgrep picks its own input, the
    // current directory or standard input, instead of searching nothing.
    if (args.targets.empty()) return empty_result();
    // The explicit files already satisfy the user's scope.
    args.file_type.reset();
    // Both lanes copy these fields further down, so clearing them here lifts the filters from the
    // auxiliary lane as well.
    args.path_filters.reset();
    args.include_patterns.reset();
  }

  MainRgOptions main;
  main.max_matches_per_file = options.max_matches_per_file;
  main.file_type = args.file_type;
  main.path_filters = args.path_filters;
  main.include_patterns = args.include_patterns;
  main.timeout_sec = args.timeout_sec;
  main.aux_active = false;
  main.context_lines = args.context_lines;
  main.max_match_events = args.match_event_limit;
  main.warn_on_match_event_limit = options.warn_on_match_event_limit;
  main.filter_keyword_contract = options.filter_keyword_contract;
  main.explicit_file_targets = explicit_file_targets;
  main.status = args.status;

  const MainRgProducer run_main = main_rg_producer();
  // Without an auxiliary lane the main one runs on the calling thread, and its result goes back as
  // it is, with no pool and no merge.
  if (options.aux_mode == AuxMode::none) return run_main(keywords, args.targets, main);

  // Only the main lane gets the filtered list; the auxiliary lane is still given the full
  // args.targets.
  const std::vector<std::string> main_targets = filter_main_targets(args.targets, options.aux_mode);
  // Has to be set before main is submitted below, since the single-lane return above needed it to
  // be false.
  main.aux_active = true;

  CacheGlobRgOptions aux;
  aux.path_filters = args.path_filters;
  aux.max_matches_per_file = options.max_matches_per_file;
  aux.file_type = args.file_type;
  aux.include_patterns = args.include_patterns;
  aux.timeout_sec = args.timeout_sec;
  aux.context_lines = args.context_lines;
  aux.max_match_events = args.match_event_limit;
  aux.warn_on_match_event_limit = options.warn_on_match_event_limit;
  aux.filter_keyword_contract = options.filter_keyword_contract;
  aux.include_vision = options.aux_mode == AuxMode::cache_and_vision;
  aux.vision_contract = options.vision_contract;
  // The same status object goes to both lanes, so it can be used from two threads at once while
  // they run.
  aux.status = args.status;
  const CacheGlobRgProducer run_aux = cache_glob_rg_producer();

  RgRunResult main_result;
  RgRunResult aux_result;
  {
    // The pool's end waits for both lanes, so a failing main lane is reported only
    // after the auxiliary lane has ended too.
    ThreadPool pool(2);
    auto main_future = submit_with_context(pool, run_main, keywords, main_targets, main);
    auto aux_future = submit_with_context(pool, run_aux, keywords, args.targets, aux);
    // Outside the try on purpose: an error from the main lane leaves the function whatever the
    // auxiliary lane did, and the auxiliary lane's own error is then not looked at.
    main_result = main_future.get();
    try {
      aux_result = aux_future.get();
    } catch (const std::exception& error) {
      // Partial results are accepted only when there are some. With 3 main matches the caller gets
      // those 3 and a mark on the status; with 0 the error is rethrown, because an empty answer
      // would read as "no hits".
      if (is_interrupt(error) || main_result.matches.empty()) throw;
      if (args.status) args.status->mark_aux_failed();
      log_with_exception(rt::log::Level::WARNING,
                         fmt::format("aux rg ({}) failed on {} keywords, {} targets \u2014 main results only",
                                     aux_mode_name(options.aux_mode), keywords.size(), args.targets.size()));
      aux_result = RgRunResult{};
    }
    // Reached only when nothing was thrown; the throwing paths leave through the pool's destructor
    // instead.
    pool.shutdown(true);
  }

  RgRunResult merged;
  merged.matches = std::move(main_result.matches);
  // Main matches come first and each lane keeps its own order. Nothing is deduplicated here, so a
  // line reported by both lanes appears twice.
  merged.matches.insert(merged.matches.end(), std::make_move_iterator(aux_result.matches.begin()),
                        std::make_move_iterator(aux_result.matches.end()));
  // Creates a store when the main lane brought none, so the merged context can be written to below
  // and is not null for the caller.
  merged.context = main_result.context ? std::move(main_result.context) : std::make_shared<RgContextStore>();
  if (aux_result.context) {
    // items() parses any deferred context and returns copies. set() replaces a path's whole table,
    // so for a path known to both lanes the auxiliary lines stand and the main lane's lines for it
    // are dropped.
    for (auto& [path, lines] : aux_result.context->items()) merged.context->set(path, std::move(lines));
  }
  // Counts the main lane's files only; the auxiliary lane's count is not added.
  merged.files_searched = main_result.files_searched;
  return merged;
}

}  // namespace

// The view points at a string literal and stays valid for the whole run. With no default label in
// the switch, a compiler can warn when a new mode is not handled; a value outside the enumeration
// reads as "none".
std::string_view aux_mode_name(AuxMode aux_mode) noexcept {
  switch (aux_mode) {
    case AuxMode::cache_glob:
      return "cache_glob";
    case AuxMode::cache_and_vision:
      return "cache_and_vision";
    case AuxMode::none:
      break;
  }
  return "none";
}

// The roads are tried in a fixed order and the first that applies takes the request. Projection
// and request nomination are final, errors included; only the index road can fail and still lead
// on to the full scan. options.status may be null on every road.
RgRunResult ripgrep_search(const std::vector<std::string>& keywords_in, const rg_listing::RipgrepPathInput& path,
                           const RipgrepSearchOptions& options) {
  RipgrepSearchStatus* const status = options.status;

  // Comes before any normalization: the projected search receives the raw keywords, the raw path
  // and the still optional context and event limits, and has to settle them itself.
  if (rg_projection::current_rg_projection()) {
    ProjectedSearchOptions projected;
    projected.max_matches_per_file = options.max_matches_per_file;
    projected.file_type = options.file_type;
    projected.path_filters = options.path_filters;
    projected.include_patterns = options.include_patterns;
    projected.timeout_sec = options.timeout_sec;
    projected.aux_mode = options.aux_mode;
    projected.context_lines = options.context_lines;
    projected.max_match_events = options.max_match_events;
    projected.warn_on_match_event_limit = options.warn_on_match_event_limit;
    projected.filter_keyword_contract = options.filter_keyword_contract;
    projected.status = status;
    return ripgrep_projected_search(keywords_in, path, projected);
  }

  const std::vector<std::string> keywords = normalize_rg_keywords(keywords_in);
  // Stops here because an empty pattern matches every line in ripgrep; having no usable keyword
  // must mean no results, not all of them.
  if (keywords.empty()) return empty_result();

  std::vector<std::string> targets = normalize_targets_in_scope(
      path, options.file_type, options.path_filters, options.include_patterns, options.timeout_sec, status);
  if (targets.empty()) return empty_result();

  // Beside the derived lane a scan asks for no context unless the caller does.
  const std::int64_t context_lines = options.context_lines ? *options.context_lines
                                     : options.aux_mode == AuxMode::none ? RG_CONTEXT_LINES_DEFAULT
                                                                         : 0;
  // An unset limit becomes RG_MAX_MATCH_EVENTS, and anything below 1 is raised to 1, so 0 does not
  // mean "unlimited".
  const std::int64_t match_event_limit = coerce_rg_max_match_events(options.max_match_events);

  // A source index that bounds this request's scans: no fallback, its failures are
  // the request owner's to judge.
  if (const auto nominated = rg_nomination::current_candidate_nomination();
      nominated && std::any_of(targets.begin(), targets.end(),
                               [&](const std::string& target) { return nominated->covers(target); })) {
    // One covered target is enough to take this road, and the files then come from the nomination
    // alone, for the targets it does not cover too.
    std::vector<std::string> scoped = nominated_in_targets(*nominated, targets);
    // Recorded before the empty check, so that a nomination with no file in scope still shows in
    // the diagnostics, as 0 out of its total.
    rg_nomination::record_index_dispatch(options.keyword_diagnostics, "nominated", "candidate_nomination",
                          static_cast<std::int64_t>(scoped.size()), static_cast<std::int64_t>(nominated->paths.size()));
    if (scoped.empty()) return empty_result();
    rg_nomination::NominationPlan plan;
    plan.main_universe_count = nominated_universe(*nominated, targets, scoped.size());
    plan.universe_count = plan.main_universe_count;
    // The move comes last because the universe count above may fall back to scoped.size().
    plan.main_targets = std::move(scoped);
    return run_nominated_rg(plan, keywords, targets,
                            nominated_run_options(options, context_lines, match_event_limit, status));
  }

  // One budget for the index attempt and the full scan after it. When it stays empty, the full
  // scan gets the whole options.timeout_sec, however long the attempt took.
  std::optional<double> index_deadline;
  if (index_backend_enabled()) index_deadline = rg_status::monotonic_now() + options.timeout_sec;
  // The earlier deadline wins: starting at 100 with a timeout of 30 gives 130, and a caller's
  // deadline of 120 lowers it to 120.
  if (index_deadline && status && status->deadline_s) index_deadline = std::min(*index_deadline, *status->deadline_s);

  TryBm25IndexOptions attempt;
  attempt.file_type = options.file_type;
  attempt.path_filters = options.path_filters;
  attempt.include_patterns = options.include_patterns;
  attempt.timeout_sec = options.timeout_sec;
  attempt.aux_mode = options.aux_mode;
  attempt.max_match_events = match_event_limit;
  attempt.vision_contract = options.vision_contract;
  attempt.keyword_diagnostics = options.keyword_diagnostics;
  attempt.deadline_s = index_deadline;
  if (const std::optional<rg_nomination::NominationPlan> index_result = try_bm25_index(keywords, targets, attempt)) {
    // A separate status keeps the marks of a failed attempt away from the caller, whose answer
    // then comes from the full scan. It inherits the caller's deadline but no work unit limit.
    RipgrepSearchStatus nomination_status(
        {.deadline_s = status ? status->deadline_s : std::nullopt, .work_unit_limit = std::nullopt});
    try {
      RgRunResult nominated = run_nominated_rg(
          *index_result, keywords, targets,
          nominated_run_options(options, context_lines, match_event_limit, &nomination_status));
      // Reached only after a successful run, when the nominated result is the answer and its marks
      // therefore belong to the caller.
      if (status) {
        if (nomination_status.timed_out()) status->mark_timed_out();
        if (nomination_status.truncated()) status->mark_truncated();
        if (nomination_status.cut_off()) status->mark_cut_off();
        status->record_unreadable(nomination_status.unreadable_paths());
      }
      return nominated;
    } catch (const std::exception& error) {
      if (is_interrupt(error)) throw;
      // A timeout gets a fixed reason, while other failures carry the exception's type name after
      // the prefix, so the diagnostics can tell a spent budget from a broken run.
      const std::string reason = dynamic_cast<const rt::TimeoutError*>(&error)
                                     ? std::string("nomination_budget")
                                     : std::string("candidate_rg_failed:") + rt::exception_type_name(error);
      rg_nomination::record_index_dispatch(options.keyword_diagnostics, "fallback", reason,
                            static_cast<std::int64_t>(index_result->candidate_count()), index_result->universe_count);
      // The handler then ends normally and control goes on to the full scan, which needs keywords
      // and targets intact; neither may be moved from on the index road.
      log_with_exception(rt::log::Level::INFO, "nomination verification failed; falling back to full ripgrep scan");
    }
  }

  // Points into the caller's JSON and is null unless "index_cost" is already an object there.
  // ordered_json keeps its members in a vector, so adding a key to keyword_diagnostics before the
  // cost is written could leave this pointer dangling.
  nlohmann::ordered_json* index_cost = nullptr;
  if (options.keyword_diagnostics && options.keyword_diagnostics->is_object()) {
    const auto it = options.keyword_diagnostics->find("index_cost");
    if (it != options.keyword_diagnostics->end() && it->is_object()) index_cost = &*it;
  }
  const double full_scan_started = index_cost ? rg_status::monotonic_now() : 0.0;
  RipgrepSearchStatus* const fallback_parent_status = status;
  // Exists exactly when index_deadline does. It lets the scan run under the tighter deadline
  // without changing the caller's status, which absorbs the outcome afterwards.
  std::optional<RipgrepSearchStatus> fallback_status;
  if (index_deadline) {
    fallback_status.emplace(RipgrepSearchStatus::Options{
        .deadline_s = index_deadline,
        .work_unit_limit = fallback_parent_status ? fallback_parent_status->work_unit_limit : std::nullopt});
  }

  // Called on both the normal and the failing path, and does nothing without an index_cost object.
  // The time excludes the index attempt: 0.0123456 seconds is stored as 12.346.
  auto record_full_scan_cost = [&] {
    if (!index_cost) return;
    const double elapsed_ms = (rg_status::monotonic_now() - full_scan_started) * 1000.0;
    (*index_cost)["full_scan_ms"] = rt::pyfmt::py_round(elapsed_ms, 3);
  };

  RgRunResult result;
  try {
    FullScanArgs args;
    args.keywords = &keywords;
    // Copied rather than moved, because the number of targets is still needed for the error raised
    // after the scan.
    args.targets = targets;
    args.file_type = options.file_type;
    args.path_filters = options.path_filters;
    args.include_patterns = options.include_patterns;
    args.timeout_sec = options.timeout_sec;
    args.context_lines = context_lines;
    args.match_event_limit = match_event_limit;
    args.status = fallback_status ? &*fallback_status : status;
    // The scan gets what the index attempt left over: of 30 seconds with 12 already spent, 18
    // remain. The clamp turns an overrun into 0 instead of a negative timeout.
    if (index_deadline) args.timeout_sec = std::max(0.0, *index_deadline - rg_status::monotonic_now());
    if (index_deadline && args.timeout_sec <= 0) {
      // The mark is what sets this empty result apart from a scan that found nothing. The
      // dereference holds because a set index_deadline implies a fallback status.
      fallback_status->mark_timed_out();
      result = empty_result();
    } else {
      result = run_full_scan(std::move(args), options);
    }
  } catch (...) {
    // Catches interrupts as well, since it only books the cost and hands over the status before
    // passing the same exception on.
    record_full_scan_cost();
    if (fallback_status && fallback_parent_status) fallback_parent_status->absorb(*fallback_status);
    throw;
  }
  record_full_scan_cost();
  if (fallback_status) {
    if (fallback_parent_status) {
      fallback_parent_status->absorb(*fallback_status);
    } else if (const auto unreadable = fallback_status->unreadable_paths(); !unreadable.empty()) {
      // Without a caller's status there is nowhere to report unreadable paths, so they become an
      // error; 2 is the exit code ripgrep uses for errors. Being outside the try above, this throw
      // does not record the scan cost a second time.
      throw rg_status::RipgrepExecutionError("main rg", 2, unreadable_text(unreadable),
                                             {.target_count = static_cast<std::int64_t>(targets.size()),
                                              .keyword_count = static_cast<std::int64_t>(keywords.size())});
    }
  }
  return result;
}

// Has no projection, nomination, index or auxiliary lane: the patterns go straight to the main
// regex lane. The scoping steps are those of the fixed-string scan.
RgRunResult ripgrep_regex_search(const std::vector<std::string>& patterns, const rg_listing::RipgrepPathInput& path,
                                 const RipgrepRegexSearchOptions& options) {
  std::vector<std::string> normalized_patterns;
  for (const auto& pattern : patterns) {
    // Blanks at either end are not part of the pattern, so " foo " searches for "foo". Patterns
    // left empty are dropped, as they would match every line; order and repeats are kept.
    std::string trimmed = rt::text::strip(pattern);
    if (!trimmed.empty()) normalized_patterns.push_back(std::move(trimmed));
  }
  if (normalized_patterns.empty()) return empty_result();

  // Scoping gets no status here, nor does the listing below; options.status is handed only to the
  // final run.
  std::vector<std::string> targets = normalize_targets_in_scope(path, options.file_type, options.path_filters,
                                                                options.include_patterns, options.timeout_sec, nullptr);
  if (targets.empty()) return empty_result();

  MainRegexRgOptions regex;
  regex.max_matches_per_file = options.max_matches_per_file;
  regex.file_type = options.file_type;
  regex.path_filters = options.path_filters;
  regex.include_patterns = options.include_patterns;
  regex.timeout_sec = options.timeout_sec;
  // No auxiliary lane runs here, so an unset value takes the default and not the 0 that the
  // fixed-string scan uses beside one.
  regex.context_lines = options.context_lines ? *options.context_lines : RG_CONTEXT_LINES_DEFAULT;
  regex.max_match_events = coerce_rg_max_match_events(options.max_match_events);
  regex.warn_on_match_event_limit = options.warn_on_match_event_limit;
  // Must be worked out from the caller's filters and the targets as they stand before the listing
  // replaces them.
  regex.explicit_file_targets = wants_explicit_file_targets(targets, options.path_filters, options.file_type);
  regex.status = options.status;
  if (regex.explicit_file_targets) {
    targets = rg_listing::scoped_visible_file_targets(
        targets, scope_filter_options(options.file_type, options.path_filters, options.include_patterns,
                                      options.timeout_sec, nullptr));
    if (targets.empty()) return empty_result();
    // The listed files have already passed the filters, so the run gets explicit files and no
    // filter of its own, as in run_full_scan.
    regex.file_type.reset();
    regex.path_filters.reset();
    regex.include_patterns.reset();
  }
  return run_main_regex_rg(normalized_patterns, targets, regex);
}

}  // namespace kavri::fast_search
