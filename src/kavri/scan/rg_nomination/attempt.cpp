// The index nomination attempt: asks the optional lexical index which files a
// fixed-string scan may read, and turns every way in which the index cannot vouch
// for the request into a recorded full-scan decision.

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kavri/scan/bm25_index/bm25_index.h"
#include "kavri/scan/bm25_index/nominate.h"
#include "kavri/scan/bm25_index/owner.h"
#include "kavri/scan/bm25_index/resolve.h"
#include "kavri/scan/bm25_index/universe.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/core/request_env.h"
#include "kavri/scan/rg_nomination/rg_nomination.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::rg_nomination {

namespace fs = std::filesystem;
using bm25_index::sqlite_backend::SqliteBm25Backend;
using bm25_index::types::FileKind;
using bm25_index::types::IndexUnavailable;
using bm25_index::types::NominationBudgetExceeded;
using bm25_index::types::NominationResult;
using bm25_index::types::ScanScope;
using json = nlohmann::ordered_json;

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.rg_nomination");
  return log;
}

// The counter of the cost entries, in seconds: the steady clock, which the
// nominated run also reads when it re-measures from a plan's cost_started.
double perf_now() noexcept { return rg_status::monotonic_now(); }

// Converts to milliseconds before rounding to three decimals, so 0.0123456 s becomes 12.346.
double ms3(double seconds) { return rt::pyfmt::py_round(seconds * 1000.0, 3); }

// These texts go to both check_serviceable and scope_for in Attempt::run, so a changed spelling
// alters what those two see. The return after the switch covers a value outside the enumerators.
std::string_view aux_mode_text(fast_search::AuxMode mode) noexcept {
  switch (mode) {
    case fast_search::AuxMode::none:
      return "none";
    case fast_search::AuxMode::cache_glob:
      return "cache_glob";
    case fast_search::AuxMode::cache_and_vision:
      return "cache_and_vision";
  }
  return "unknown";
}

// Tries the integer, floating and text alternatives in turn; a value holding none of them becomes
// JSON null instead of raising.
json value_json(const SqliteBm25Backend::CostMap::mapped_type& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return nullptr;
}

// ~ expanded, made absolute, links resolved as far as the path exists.
fs::path resolve_target(const std::string& target) {
  fs::path p = rt::fsio::expand_user(target);
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  // Both filesystem steps use the error_code overloads, so a failure falls back to the last usable
  // form of the path instead of raising.
  if (ec) absolute = p;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute;
  return resolved;
}

// Compares device and inode rather than text, so two spellings or a symlink to the same directory
// count as equal. A failed stat on either side gives false, even when both paths are identical.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Closes the store exactly once, whichever way the attempt leaves.
struct StoreSlot {
  // Empty until Attempt::run opens the backend. It sits outside Attempt so that the caller's
  // handlers can close the store after an exception.
  std::optional<SqliteBm25Backend> store;
  void close() noexcept {
    // The reset makes a second call do nothing, so an explicit close in run, one in a handler and
    // the destructor can all follow one another.
    if (store) {
      store->close();
      store.reset();
    }
  }
  ~StoreSlot() { close(); }
};

// The guarded part of the attempt, steps 6 to 23. Raises the declines and faults
// that the caller turns into outcomes; closes nothing itself on failure.
struct Attempt {
  const std::vector<std::string>& keywords;
  const std::vector<std::string>& targets;
  const IndexAttemptOptions& options;
  const bm25_index::resolve::IndexConfig& config;
  double started = 0.0;
  // An instant on the monotonic clock, not a duration; run compares it with monotonic_now.
  double nomination_deadline = 0.0;
  json* diagnostics = nullptr;
  StoreSlot& slot;
  // Filled through the pointer given to nominate_scopes. As a member it survives an exception from
  // that call, so the handlers can still report what was gathered.
  SqliteBm25Backend::CostMap store_cost{};
  bool store_cost_merged = false;

  // Copies the store's cost entries into index_cost, overwriting equal keys. Both run and the
  // handlers call it, and the flag lets the entries be copied a single time.
  void merge_store_cost() {
    if (store_cost_merged || !diagnostics) return;
    store_cost_merged = true;
    json& cost = (*diagnostics)["index_cost"];
    for (const auto& [key, value] : store_cost) cost[key] = value_json(value);
  }

  // Returns a plan when the index can serve the request and no value when the keywords cannot be
  // looked up; the other declines leave as exceptions. The generation read before the store is
  // opened is compared again after opening and after the query, so the candidates are tied to one
  // generation.
  std::optional<NominationPlan> run() {
    namespace nominate = bm25_index::nominate;
    // The comparison includes equality, so a zero budget, whose deadline equals the start time,
    // declines here before any index work.
    if (rg_status::monotonic_now() >= nomination_deadline) throw IndexUnavailable("nomination_budget");

    std::vector<std::string> filters;
    if (options.path_filters)
      for (const auto& f : *options.path_filters) filters.push_back(f.pattern);
    const std::string_view aux_mode = aux_mode_text(options.aux_mode);
    nominate::check_serviceable(aux_mode, filters, options.include_patterns.value_or(std::vector<std::string>{}));

    std::optional<fs::path> found = bm25_index::resolve::discover_root(targets, config);
    if (!found) throw IndexUnavailable("no nomination index covers the search targets");
    const fs::path root = *found;
    nominate::reject_nested_targets(targets);

    // Read before the store is opened, as the reference value for the two later comparisons. Since
    // it must hold a value to get past this block, a lease lost later compares unequal as well.
    std::optional<std::string> owner_generation = bm25_index::owner::maintained_generation(root, config);
    if (!owner_generation) {
      // Both branches decline; the distinction only chooses which message is reported.
      if (bm25_index::owner::is_maintained(root)) {
        throw IndexUnavailable(fmt::format(
            "`kavri serve` maintains {} but its lease does not cover the current store yet (reconciling after the "
            "store changed)",
            root.string()));
      }
      throw IndexUnavailable(fmt::format("no usable freshness lease from `kavri serve` for the index of {}",
                                         root.string()));
    }

    // Opened directly into the slot, so an exception on a later line still gets the store closed.
    // The reference below is valid until slot.close() runs.
    slot.store.emplace(bm25_index::resolve::open_backend(root, config));
    SqliteBm25Backend& store = *slot.store;
    // Asks again with the identity of the store that was actually opened, which catches a store
    // swapped between the lease check and the open.
    if (bm25_index::owner::maintained_generation(root, std::nullopt, store.maintenance_identity()) !=
        owner_generation) {
      throw IndexUnavailable("nomination store identity changed while opening");
    }

    const ScanScope combined_scope =
        nominate::scope_for(options.file_type, aux_mode, options.vision_contract, root, targets);
    // The main scope covers MAIN alone and drops the owner extension and vision contract, which
    // stay with the auxiliary scope.
    ScanScope main_scope = combined_scope;
    main_scope.kinds = {FileKind::MAIN};
    main_scope.owner_ext.reset();
    main_scope.vision_contract.reset();
    std::vector<FileKind> aux_kinds;
    for (FileKind k : combined_scope.kinds)
      if (k != FileKind::MAIN) aux_kinds.push_back(k);
    // Order matters: the results are read back by position, main at 0 and auxiliary at 1. Combined
    // kinds of MAIN and CACHE_MD give two scopes, the second holding CACHE_MD alone; MAIN by
    // itself gives one.
    std::vector<ScanScope> scopes{main_scope};
    if (!aux_kinds.empty()) {
      ScanScope aux_scope = combined_scope;
      aux_scope.kinds = aux_kinds;
      scopes.push_back(aux_scope);
    }

    bool walks_root = false;
    std::vector<std::string> required_paths;
    for (const auto& target : targets) {
      const fs::path target_path = resolve_target(target);
      std::error_code ec;
      if (fs::is_directory(target_path, ec)) {
        // The root itself is the one directory the index can stand for here. A directory that is
        // not the root declines the whole attempt, even if other targets would qualify.
        if (same_file(target_path, root)) {
          walks_root = true;
          continue;
        }
        throw IndexUnavailable("explicit subdirectory target requires full ripgrep traversal");
      }
      // A target that is neither a directory nor a regular file, such as a missing path, is
      // skipped without declining the attempt.
      if (!fs::is_regular_file(target_path, ec)) continue;
      const std::string text = target_path.string();
      if (conversion_cache::is_derived_markdown(text) || conversion_cache::is_vision_sidecar(text))
        throw IndexUnavailable("explicit_derived_target");
      // The path relative to the root is what nomination receives as a required path; a file with
      // no such path declines the attempt.
      std::optional<std::string> real = nominate::real_relative(root, target_path);
      if (!real) throw IndexUnavailable(fmt::format("explicit file target {} is outside the indexed universe", target));
      required_paths.push_back(*real);
    }

    nominate::NominateOptions nominate_options;
    nominate_options.required_paths = required_paths;
    nominate_options.max_candidates = options.max_match_events;
    nominate_options.max_candidate_ratio = options.max_candidate_ratio;
    // Passes on what is left of the budget after the checks and the open, clamped so that a
    // deadline already passed gives zero and not a negative time.
    nominate_options.timeout_sec = std::max(0.0, nomination_deadline - rg_status::monotonic_now());
    nominate_options.cost = diagnostics ? &store_cost : nullptr;
    std::optional<std::vector<NominationResult>> nominated =
        nominate::nominate_scopes(store, keywords, scopes, nominate_options);
    // Merged before the totals below are written, so on a shared key the totals summed over the
    // scopes win.
    merge_store_cost();
    // A normal return, not an exception: the dispatch is recorded here and the caller goes on to
    // finish_cost without entering a handler.
    if (!nominated) {
      slot.close();
      record_index_dispatch(diagnostics, "full_scan", "unindexable_keyword");
      return std::nullopt;
    }

    const NominationResult& main = nominated->at(0);
    const NominationResult* aux = aux_kinds.empty() ? nullptr : &nominated->at(1);
    if (diagnostics) {
      std::int64_t bytes = 0;
      std::int64_t always = 0;
      for (const auto& r : *nominated) {
        bytes += r.candidate_bytes;
        always += r.always_nominate_count;
      }
      json& cost = (*diagnostics)["index_cost"];
      cost["candidate_bytes"] = bytes;
      cost["always_nominate_count"] = always;
    }

    // A generation that moved while the query ran means the candidates may not match the current
    // store, so they are discarded.
    if (bm25_index::owner::maintained_generation(root, std::nullopt, store.maintenance_identity()) !=
        owner_generation) {
      throw IndexUnavailable("nomination build generation changed during query");
    }
    const std::int64_t universe_count = main.universe_count + (aux ? aux->universe_count : 0);
    // An empty universe proves nothing about the files, so it declines; otherwise it would pass as
    // a plan with no candidates. A universe of 1200 main and 30 auxiliary files with no candidates
    // is a valid plan.
    if (universe_count == 0) throw IndexUnavailable("empty_index_scope");

    NominationPlan plan;
    for (const auto& rel : main.paths) plan.main_targets.push_back((root / rel).string());
    if (aux)
      for (const auto& rel : aux->paths) plan.aux_targets.push_back(bm25_index::universe::physical_path(root, rel));
    plan.main_universe_count = main.universe_count;
    plan.universe_count = universe_count;
    plan.deadline = nomination_deadline;
    plan.owner_root = root.string();
    plan.owner_generation = owner_generation;
    // Runs after the store is closed: it keeps its own copies.
    plan.owner_probe = [root, config = config]() { return bm25_index::owner::maintained_generation(root, config); };
    for (const auto& r : *nominated)
      for (const auto& rel : r.read_errors) plan.read_error_targets.insert(bm25_index::universe::physical_path(root, rel));
    // Unreadable paths of the whole store matter when the root is a target; a request naming just
    // files does not report them.
    if (walks_root)
      for (const auto& rel : store.unreadable_paths()) plan.blind_spots.push_back((root / rel).string());
    if (std::find(combined_scope.kinds.begin(), combined_scope.kinds.end(), FileKind::CACHE_MD) !=
        combined_scope.kinds.end()) {
      // The excluded extensions are cleared so that convertible files left out of the main scope
      // are still found by the probe.
      ScanScope probe = main_scope;
      probe.exclude_exts.clear();
      const auto& convertible = conversion_cache::BINARY_CONVERTIBLE_EXTENSIONS();
      std::vector<std::string> exts(convertible.begin(), convertible.end());  // the set is ordered
      plan.derived_coverage_unknown = store.has_extension(probe, exts);
    }
    plan.cost_started = started;

    // A complete answer that arrives late is still dropped. Checking before the dispatch is
    // recorded keeps "nominated" from being written for it.
    if (rg_status::monotonic_now() >= nomination_deadline) throw IndexUnavailable("nomination_budget");
    // The last reads from the store are above; the store reference dangles from here on.
    slot.close();
    record_index_dispatch(diagnostics, "nominated", "candidate_ratio_within_limit",
                          static_cast<std::int64_t>(plan.candidate_count()), plan.universe_count);
    return plan;
  }
};

}  // namespace

bool WarnedNames::add(const std::string& name) {
  // Test and insert happen under one lock, so when two threads report the same name, one of them
  // gets true and warns.
  std::lock_guard<std::mutex> lock(mu_);
  return names_.insert(name).second;
}

bool WarnedNames::contains(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return names_.count(name) != 0;
}

void record_index_dispatch(json* diagnostics, std::string_view mode, std::string_view reason,
                           std::optional<std::int64_t> candidate_count, std::optional<std::int64_t> universe_count) {
  if (!diagnostics) return;
  json entry = json::object();
  entry["mode"] = std::string(mode);
  entry["reason"] = std::string(reason);
  // A count that was not given leaves its key out, which keeps "not known" distinct from zero.
  if (candidate_count) entry["candidate_count"] = *candidate_count;
  if (universe_count) entry["universe_count"] = *universe_count;
  (*diagnostics)["index_dispatch"] = std::move(entry);
}

std::optional<NominationPlan> try_bm25_index_impl(const std::vector<std::string>& keywords,
                                                  const std::vector<std::string>& targets,
                                                  const IndexAttemptOptions& options) {
  json* diagnostics = options.keyword_diagnostics;

  // Choosing the backend: nothing of the index is touched before this passes. The
  // default applies to an empty value before trimming, so blanks stay an unknown name.
  std::optional<std::string> raw = request_env::request_env_get("KAVRI_BM25_INDEX_BACKEND");
  const std::string name = rt::text::lower(rt::text::strip(raw && !raw->empty() ? *raw : std::string("none")));
  if (name != "sqlite") {
    // Removes costs left by an earlier attempt on the same object. The type check is needed
    // because erase raises on a JSON value that is not an object, such as null.
    if (diagnostics && diagnostics->is_object()) diagnostics->erase("index_cost");
    if (name != "none" && options.unknown_backends_warned && options.unknown_backends_warned->add(name)) {
      logger().warning(
          "bm25: unknown backend {}; the lexical index stays disabled and this scan falls back to ripgrep",
          rt::pyfmt::py_repr(std::string_view(name)));
    }
    record_index_dispatch(diagnostics, "full_scan", name == "none" ? "disabled" : "unknown_backend");
    return std::nullopt;
  }

  // Budget and configuration.
  const double started = diagnostics ? perf_now() : 0.0;
  const double attempt_started = rg_status::monotonic_now();
  double remaining = std::max(0.0, options.timeout_sec);
  // The deadline is an instant on the same monotonic clock. With a 10 s timeout and a deadline 4 s
  // ahead, 4 s remain and the budget is that times the fraction; a deadline already passed gives
  // 0, and run declines at once.
  if (options.deadline_s) remaining = std::max(0.0, std::min(remaining, *options.deadline_s - attempt_started));
  const double nomination_budget = remaining * NOMINATION_BUDGET_FRACTION;
  const double nomination_deadline = attempt_started + nomination_budget;
  const bm25_index::IndexConfig config = bm25_index::load_config();
  if (diagnostics) {
    json cost = json::object();
    cost["budget_ms"] = ms3(nomination_budget);
    (*diagnostics)["index_cost"] = std::move(cost);
  }

  // Written after the outcome is recorded: the cost map is looked up afresh, since
  // a new "index_dispatch" key may have moved it inside the diagnostics object.
  auto finish_cost = [&] {
    if (!diagnostics) return;
    json& cost = (*diagnostics)["index_cost"];
    const double elapsed = ms3(perf_now() - started);
    cost["plan_ms"] = elapsed;
    cost["attempt_ms"] = elapsed;
  };

  // Declared before the attempt, which holds a reference to it, and so destroyed after it.
  StoreSlot slot;
  Attempt attempt{keywords, targets, options, config, started, nomination_deadline, diagnostics, slot};
  std::optional<NominationPlan> plan;
  try {
    plan = attempt.run();
  } catch (const NominationBudgetExceeded& e) {
    slot.close();
    attempt.merge_store_cost();
    // No candidate count is passed, since the count stopped at the limit; the lower bound seen so
    // far is recorded below instead.
    record_index_dispatch(diagnostics, "full_scan", e.reason_code(), std::nullopt, e.universe_count());
    if (diagnostics) {
      // Looked up after the recording, which replaces the whole entry.
      json& dispatch = (*diagnostics)["index_dispatch"];
      dispatch["candidate_budget"] = e.budget_limit();
      dispatch["candidate_count_lower_bound"] = e.observed_lower_bound();
    }
    finish_cost();
    return std::nullopt;
  } catch (const IndexUnavailable& e) {
    slot.close();
    attempt.merge_store_cost();
    // A decline after the deadline is recorded as a budget matter whatever its own reason:
    // "empty_index_scope" raised late appears as "nomination_budget". The log line keeps the
    // original reason.
    const bool late = rg_status::monotonic_now() >= nomination_deadline;
    record_index_dispatch(diagnostics, "full_scan", late ? std::string("nomination_budget") : e.reason());
    logger().info("bm25 index not used ({}); falling back to ripgrep", e.reason());
    finish_cost();
    return std::nullopt;
  } catch (const rt::KeyboardInterrupt&) {
    // An interrupt or exit must reach the caller, so it is rethrown after cleanup, with no
    // full-scan decision recorded.
    slot.close();
    finish_cost();
    throw;
  } catch (const rt::SystemExit&) {
    slot.close();
    finish_cost();
    throw;
  } catch (...) {
    // Any other failure, standard or not, costs this search only the index.
    slot.close();
    attempt.merge_store_cost();
    record_index_dispatch(diagnostics, "full_scan", "index_error");
    logger().warning("bm25 index raised; falling back to ripgrep{}",
                     rt::log::exception_text());
    finish_cost();
    return std::nullopt;
  }
  finish_cost();
  // The plan keeps a plain pointer to the caller's diagnostics, which must therefore outlive any
  // use of it through the plan.
  if (plan) plan->cost_diagnostics = diagnostics;
  return plan;
}

}  // namespace kavri::rg_nomination
