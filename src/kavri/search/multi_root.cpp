/*
 * Runs one query over several search roots and merges their rows into a single page. The entry
 * groups roots by project-context digest, prepares one plan per group, searches the roots on
 * worker threads and then builds the page on its own thread, handing the slow page stages to
 * bounded workers. An ordinary failure of one root is recorded and fails the request only if no
 * root succeeded. Stage times and degrade reasons from the roots and the page collect in shared
 * totals that feed one report and one execution trace. A single path skips all of this and goes
 * straight to the single-root search.
 */
#include "kavri/search/multi_root.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "kavri/llm/clients/clients.h"
#include "kavri/config/search_root.h"
#include "kavri/search/local_search/kernel/kernel.h"
#include "kavri/search/local_search/plans/plans.h"
#include "kavri/search/local_search/search/search.h"
#include "kavri/core/perf.h"
#include "kavri/core/request_env.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/scan/rg_nomination/rg_nomination.h"
#include "kavri/scan/rg_sidecar.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"
#include "kavri/rt/workers.h"

namespace kavri::search {

namespace fs = std::filesystem;

namespace {

// Created on first use; initialization of a local static is thread-safe, which matters because
// planner workers log too.
const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.search");
  return log;
}

// Library errors report their own type name and other exceptions the plain word Exception. The
// result ends up in degrade reasons and reports.
std::string error_type_name(const std::exception& error) {
  if (const auto* own = dynamic_cast<const rt::Error*>(&error)) return own->type_name();
  return "Exception";
}

// Links followed as far as the path exists; a missing part is no error.
fs::path resolved_path(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  // When no absolute path can be formed, the path is normalized as text instead of raising an
  // error.
  if (ec) return path.lexically_normal();
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  // A trailing separator leaves an empty file name, so it is cut: /a/b/ and /a/b give the same
  // path. The has_relative_path test leaves a bare / alone.
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

// Absolute and normalized without following links.
std::string lexical_abs(const std::string& path) {
  // An empty path stands for the current directory. Root workers tag rows with this spelling and
  // the return-unit step compares against it, so both must keep using this function.
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(path.empty() ? std::string(".") : path), ec).lexically_normal();
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute.string();
}

// Infinity and NaN pass through unrounded.
double round2(double value) { return std::isfinite(value) ? rt::pyfmt::py_round(value, 2) : value; }

double elapsed_ms(double since_s) { return (detail::monotonic_now() - since_s) * 1000.0; }

// The 32 lowercase hexadecimal digits of a fresh random version-4 UUID.
std::string uuid4_hex() {
  // Byte 6 gets the version in its upper four bits and byte 8 the variant in its top two. For
  // example, 0xa7 in byte 6 becomes 0x47 and 0xff in byte 8 becomes 0xbf; the other bits stay
  // random.
  std::string bytes = rt::digest::random_bytes(16);
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(32);
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xf0 would be negative and the shift would index before
    // the start of DIGITS, hence the cast.
    const auto byte = static_cast<unsigned char>(c);
    hex += DIGITS[byte >> 4];
    hex += DIGITS[byte & 0x0f];
  }
  return hex;
}

}  // namespace

// ---- multi-root page merge ------------------------------------------------------------------

bool raw_rerank_comparable(const std::vector<SearchResult>& rows, std::string_view mode, bool code_mode,
                           const config::Settings& settings) {
  // Scores from separate rerank calls may be compared only if all these tests pass: fast mode, no
  // code mode, a model whose scores lie on an absolute unit axis, and a normalized score on each
  // row. A single row without one sends the whole page back to round-robin order.
  if (mode != "fast") return false;
  if (code_mode) return false;
  // Needed because all_of is true for an empty range.
  if (rows.empty()) return false;
  if (rerank::resolve_score_contract(settings.rerank_model).axis != rerank::UNIT_ABSOLUTE) return false;
  return std::all_of(rows.begin(), rows.end(), [](const SearchResult& row) { return row.rerank_norm.has_value(); });
}

// Merges by comparing the current head of each list, without sorting inside a list. Lists with
// scores 0.9, 0.2, 0.8 and 0.5 give 0.9, 0.5, 0.2, 0.8: the 0.8 has to wait behind the 0.2 of its
// own root.
std::vector<SearchResult> merge_by_raw_rerank(const std::vector<std::vector<SearchResult>>& lists) {
  std::vector<SearchResult> merged;
  std::vector<std::size_t> heads(lists.size(), 0);
  while (true) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < lists.size(); ++i) {
      if (heads[i] >= lists[i].size()) continue;
      // Strictly higher only: the earlier root keeps a tie.
      if (!best || lists[i][heads[i]].rerank_score > lists[*best][heads[*best]].rerank_score) best = i;
    }
    // No list has a head left, so all rows have been taken.
    if (!best) return merged;
    merged.push_back(lists[*best][heads[*best]]);
    ++heads[*best];
  }
}

std::pair<std::vector<SearchResult>, Json> judge_merged_declared_units(
    const std::string& query, const std::vector<SearchResult>& results, const config::Settings& settings,
    const std::vector<std::string>& roots, local_search::search::DocumentAdmissionService& document_admission,
    std::optional<double> deadline_s, std::int64_t visible_top_k, const DeclaredUnitJudge& judge) {
  // With no judge wired the page comes back unchanged, and the reason goes into the diagnostics.
  if (!judge.apply) {
    Json diagnostics = Json::object();
    diagnostics["enabled"] = false;
    diagnostics["reason"] = "declared_unit_judge_unavailable";
    return {results, std::move(diagnostics)};
  }
  const HeaderMap catalog = document_admission.admitted_headers();
  std::vector<std::pair<std::string, fs::path>> bases;
  // Keeps both spellings of a root: the resolved one decides whether a path lies inside it, and
  // the lexical one is handed on as the project path, matching the tag on the rows.
  for (const std::string& root : roots) bases.emplace_back(lexical_abs(root), resolved_path(root));

  // Identifies a row by its link-resolved path, so two spellings of one file give one key. The
  // path join drops the project when file_path is itself absolute.
  const UnitKey key = [](const SearchResult& row) {
    const fs::path project(row.project_path.value_or(std::string()));
    return resolved_path(project.empty() ? fs::path(row.file_path) : project / row.file_path).string();
  };
  // Owns a copy of the catalog and looks it up linearly; a path without an entry gives an empty
  // header.
  const auto header_for = [catalog](const std::string& path) {
    for (const auto& [unit, header] : catalog) {
      if (unit == path) return header;
    }
    return std::string();
  };
  const DeclaredUnitJudge judge_copy = judge;
  // Turns a catalog path into a row by finding the root that contains it and letting that root's
  // builder make the row. It captures copies, so it does not rely on the references passed to this
  // function.
  const UnitEntrant entrant = [bases, header_for, judge_copy](const std::string& path,
                                                              const SearchResult& seat) -> std::optional<SearchResult> {
    if (!judge_copy.file_head_entrant) return std::nullopt;
    for (const auto& [absolute, resolved] : bases) {
      // For root /a/b, the path /a/b/c.md gives c.md, while /a/x.md gives ../x.md and is skipped.
      // An empty result means that no relative path exists.
      const fs::path relative = fs::path(path).lexically_relative(resolved);
      // Only a path outside this root moves on to the next one.
      if (relative.empty() || *relative.begin() == "..") continue;
      const std::string rel = relative.generic_string();
      // The builder works with paths relative to its root, so it gets a catalog of one entry under
      // the relative name. The first root that contains the path decides, even if it yields no
      // row.
      const HeaderMap one{{rel, header_for(path)}};
      const UnitEntrant build = judge_copy.file_head_entrant(resolved.string(), one, absolute);
      return build ? build(rel, seat) : std::nullopt;
    }
    return std::nullopt;
  };

  std::pair<std::vector<SearchResult>, Json> judged;
  try {
    const std::shared_ptr<clients::Clients> bundle = clients::Clients::from_settings(settings);
    try {
      judged = judge.apply(results, query, bundle.get(), visible_top_k, deadline_s, catalog, entrant, key);
    } catch (...) {
      // Closes the clients on the failure path as well. An rt::Error from closing is swallowed, so
      // that the throw below passes on the exception that came first.
      try {
        bundle->close();
      } catch (const rt::Error&) {  // the judge's own failure is the one to report
      }
      throw;
    }
    bundle->close();
  } catch (const rt::KeyboardInterrupt&) {
    // Interrupts and exits are kept apart from the general handler, which turns a failure into a
    // diagnostics entry and returns the unjudged page.
    throw;
  } catch (const rt::SystemExit&) {
    throw;
  } catch (const std::exception&) {
    // A client failure costs the judgement, not the page: the input rows are returned in their old
    // order.
    logger().warning("Declared-unit judge client setup failed{}", rt::log::exception_text());
    Json diagnostics = Json::object();
    diagnostics["enabled"] = true;
    diagnostics["reason"] = "client_error";
    return {results, std::move(diagnostics)};
  }
  auto& [rows, diagnostics] = judged;
  // Keys are added below, so anything other than an object is replaced first.
  if (!diagnostics.is_object()) diagnostics = Json::object();
  // The judge may return fewer rows than are visible: with visible_top_k 10 and 7 rows, 7 are
  // published.
  const std::int64_t published = std::min<std::int64_t>(visible_top_k, static_cast<std::int64_t>(rows.size()));
  auto [validated, quality] =
      local_search::kernel::validate_late_selected_page(query, results, rows, visible_top_k, false, published);
  diagnostics["terminal_quality"] = quality.to_json();
  // When validation falls back, the whole input list is returned, including its tail, rather than
  // a mix of old head and judged tail.
  if (quality.restored_fallback) return {results, std::move(diagnostics)};
  std::vector<SearchResult> out = std::move(validated);
  // Appends the judged rows behind the published head: with 7 published out of 9, those at index 7
  // and 8. The max keeps a negative count from wrapping into a huge index.
  for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(published, 0)); i < rows.size(); ++i) {
    out.push_back(rows[i]);
  }
  return {std::move(out), std::move(diagnostics)};
}

// ---- merged-page helpers ----------------------------------------------------------------------

std::vector<SearchResult> publish_fused_scores(const std::vector<SearchResult>& rows) {
  // Moves the fused score into the public score field on a copy of the row. Clearing fused_score
  // makes a second call harmless, since such a row is then passed through as it is.
  std::vector<SearchResult> out;
  out.reserve(rows.size());
  for (const SearchResult& row : rows) {
    if (!row.fused_score) {
      out.push_back(row);
      continue;
    }
    out.push_back(copy_search_result(row, [](SearchResult& r) {
      // The value must be read before the reset on the next line empties it.
      r.score = *r.fused_score;
      r.fused_score.reset();
    }));
  }
  return out;
}

RetrieveKey multi_path_retrieve_key(const SearchResult& result) {
  // A zero line counts as unset, as an absent one does. The start falls back to start_line, the
  // end to end_line and then to the start: no retrieve lines, start_line 12 and end_line 0 give 12
  // to 12. The return-unit step uses this key to find a row's old position.
  const std::int64_t start =
      result.retrieve_start_line && *result.retrieve_start_line != 0 ? *result.retrieve_start_line : result.start_line;
  std::int64_t end = start;
  if (result.retrieve_end_line && *result.retrieve_end_line != 0) {
    end = *result.retrieve_end_line;
  } else if (result.end_line != 0) {
    end = result.end_line;
  }
  return {result.project_path, result.file_path, start, end};
}

SearchExecutionTrace multi_path_execution_trace(const MultiPathTraceInputs& in) {
  SearchExecutionTrace trace;
  trace.trace_id = "multi-path-" + uuid4_hex();
  std::string joined;
  // The ids p1 and p2 become "p1,p2".
  for (const std::string& id : in.shared_plan_trace_ids) joined += (joined.empty() ? "" : ",") + id;
  if (!in.shared_plan_trace_ids.empty() && !joined.empty()) trace.prepared_trace_id = joined;
  // The trace says shared_multi_root only when a joined id exists; without ids it says per_root.
  const bool shared = trace.prepared_trace_id.has_value();
  trace.prepared_source = shared ? "shared_multi_root" : "per_root";
  trace.planner_ledger_reference_only = shared;
  trace.deadline_configured = in.deadline_configured;
  trace.deadline_exceeded = in.deadline_exceeded;
  for (const auto& [stage, ms] : in.stage_totals) trace.stage_durations_ms.emplace_back(stage, round2(ms));
  for (const std::string& reason : in.degrade_reasons) {
    // Limits the number of reasons, and the next statement the length of each one, so the trace
    // stays small however many roots degrade.
    if (trace.degrade_reasons.size() >= EXECUTION_TRACE_REASON_LIMIT) break;
    trace.degrade_reasons.push_back(rt::text::cp_prefix(reason, EXECUTION_TRACE_REASON_CHARS));
  }
  // Compares counts, so the flag tells of reasons left out, not of reasons that were shortened.
  trace.degrade_reasons_truncated = in.degrade_reasons.size() > trace.degrade_reasons.size();
  // A violated limit is recorded as "fail" and does not throw.
  trace.invariants.emplace_back("top_k_hard_limit", in.visible_result_count <= in.top_k ? "pass" : "fail");
  trace.invariants.emplace_back("root_count", std::to_string(in.paths.size()));
  return trace;
}

SearchExecution empty_multi_path_execution(const std::vector<std::string>& reasons) {
  SearchExecution execution;
  // An empty page counts as complete only if no reason is given. The entry passes no_search_paths,
  // so a request without paths is reported as incomplete.
  execution.complete = reasons.empty();
  execution.degrade_reasons = reasons;
  execution.deadline_exceeded = false;
  MultiPathTraceInputs inputs;
  inputs.degrade_reasons = reasons;
  execution.trace = multi_path_execution_trace(inputs);
  return execution;
}

// ---- the merged page ---------------------------------------------------------------------------

namespace detail {

namespace {

// (project part, location, start line): what two roots finding the same place share.
using DedupKey = std::tuple<std::optional<std::string>, std::string, std::int64_t>;

// Searching backwards from position 0 tests just the start of the string. Rows with such an
// address have no place on disk and must not be resolved as paths.
bool is_web_address(const std::string& path) { return path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0; }

Json stage_failure_meta(const SyncRequestStageDeadlineExceeded& failure) {
  return failure.capacity_exhausted() ? "capacity_exhausted" : "deadline_exceeded";
}

}  // namespace

MergedPage build_multi_path_page(const MergedPageInputs& in, const std::vector<std::vector<SearchResult>>& results_per_path,
                                 std::map<std::string, double>& stage_totals,
                                 const std::function<void(const SyncRequestStageDeadlineExceeded&)>& final_page_degraded) {
  // These three pointers are borrowed and read without a null check, so the caller must set them
  // and keep their targets alive during the call.
  const config::Config& config = *in.parent_config;
  const config::Settings& settings = *in.parent_settings;
  const RecencyRequestContext& recency = *in.parent_recency_context;
  MergedPage page;

  // 1. De-duplicate: the smaller page position wins, then the earlier root.
  std::map<std::string, std::string> root_dirs;
  // Gives the directory that a row's path is relative to; for a root that is a single file, this
  // is its parent. Results are cached to spare repeated file system checks, and the returned
  // reference stays valid because std::map does not move its entries on insertion.
  auto root_dir_of = [&](const std::string& project_path) -> const std::string& {
    auto it = root_dirs.find(project_path);
    if (it != root_dirs.end()) return it->second;
    std::error_code ec;
    fs::path root(project_path);
    if (fs::is_regular_file(root, ec)) root = root.parent_path();
    return root_dirs.emplace(project_path, root.string()).first->second;
  };
  // The row pointer refers into results_per_path, which must stay unchanged until the rows have
  // been copied below.
  struct Candidate {
    std::size_t position;
    std::size_t root;
    const SearchResult* row;
  };
  std::map<DedupKey, Candidate> seen;
  for (std::size_t root = 0; root < results_per_path.size(); ++root) {
    for (std::size_t position = 0; position < results_per_path[root].size(); ++position) {
      const SearchResult& row = results_per_path[root][position];
      DedupKey key;
      // The key drops the project where the location is already unique. With roots /a and /a/b,
      // the rows b/x.md and x.md both resolve to /a/b/x.md and meet if their start lines agree.
      // The end line is not part of the key, so rows with the same start collapse even if their
      // lengths differ.
      if (is_web_address(row.file_path)) {
        key = {std::nullopt, row.file_path, row.start_line};
      } else if (row.project_path && !row.project_path->empty()) {
        const fs::path joined = fs::path(root_dir_of(*row.project_path)) / row.file_path;
        key = {std::nullopt, resolved_path(joined).string(), row.start_line};
      } else {
        // With no project to join, the path is compared as it stands.
        key = {row.project_path, row.file_path, row.start_line};
      }
      const Candidate candidate{position, root, &row};
      auto it = seen.find(key);
      if (it == seen.end()) {
        seen.emplace(std::move(key), candidate);
      } else if (std::pair(position, root) < std::pair(it->second.position, it->second.root)) {
        // Replaces the stored row in place. A hit at position 0 of the second root beats the same
        // hit at position 2 of the first, while at equal positions the earlier root wins.
        it->second = candidate;
      }
    }
  }
  std::vector<Candidate> kept;
  kept.reserve(seen.size());
  for (const auto& [key, candidate] : seen) kept.push_back(candidate);
  // The map yields rows in key order, so page order has to be restored. Pages a0, a1 and b0 become
  // a0, b0, a1, which is the round-robin order used when scores do not compare.
  std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
    return std::pair(a.position, a.root) < std::pair(b.position, b.root);
  });

  // 2. Order: by raw score where scores compare, else round-robin by page position.
  std::vector<SearchResult> kept_rows;
  kept_rows.reserve(kept.size());
  for (const Candidate& c : kept) kept_rows.push_back(*c.row);
  std::vector<SearchResult> merged;
  if (raw_rerank_comparable(kept_rows, in.mode, config.search.code_mode, settings)) {
    std::vector<std::vector<SearchResult>> lists(results_per_path.size());
    // The rows are dealt back to their roots in position order, so each list keeps its root's
    // ranking, which the head-by-head merge relies on.
    for (const Candidate& c : kept) lists[c.root].push_back(*c.row);
    merged = merge_by_raw_rerank(lists);
  } else {
    merged = std::move(kept_rows);
  }

  // 3. The terminal weak-tail gate, once over the whole page.
  auto [gated, dropped] = local_search::kernel::terminal_tail_page(in.query, merged, in.aggregate_top_k, false);
  std::vector<SearchResult> final_results = std::move(gated);
  // Counts what the gate removed from the merged page, apart from anything the roots dropped
  // themselves.
  page.global_tail_dropped = dropped;

  // 4. Recency is observed per root and never reorders a merged page.
  std::vector<Json> recency_diagnostics;
  if (recency.policy.resolution == "observe" && in.services && in.services->recency.apply_local_recency) {
    std::vector<std::pair<std::string, std::vector<SearchResult>>> groups;
    for (const SearchResult& row : final_results) {
      // A row without a project has no root directory to examine, so it is left out of the recency
      // groups.
      if (!row.project_path || row.project_path->empty()) continue;
      // Groups are kept in order of first appearance on the page; the linear search is enough for
      // a handful of roots.
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == *row.project_path; });
      if (it == groups.end()) {
        groups.emplace_back(*row.project_path, std::vector<SearchResult>{});
        it = std::prev(groups.end());
      }
      it->second.push_back(row);
    }
    for (const auto& [project_path, rows] : groups) {
      // The rows are passed for observation and only diagnostics come back, which is why
      // final_results stays untouched.
      Json diagnostics = in.services->recency.apply_local_recency(rows, root_dir_of(project_path), recency);
      recency_diagnostics.push_back(std::move(diagnostics));
    }
  }
  // Runs even if nothing was observed, so the page always has a recency entry.
  page.aggregate_recency = merge_recency_diagnostics(recency, recency_diagnostics);

  // 5. One listwise final rerank of the merged page.
  if (in.mode == "normal" && !config.search.code_mode && settings.has_rerank() &&
      !rt::text::strip(settings.effective_final_rerank_model()).empty() && final_results.size() > 1) {
    // Uses the parent's settings, where the final rerank model is still set; the roots were given
    // a copy with it cleared. A page of one row is not worth a call and is excluded by the
    // condition above.
    const double started = monotonic_now();
    try {
      // The closure captures copies, not references: a worker abandoned at the deadline may still
      // be running after this function has returned.
      auto pass = await_bounded_sync_stage(
          [query = in.query, rows = final_results, settings, intent = in.intent, deadline = in.parent_deadline_s,
           top_k = in.top_k] {
            return final_rerank_candidate_window(query, rows, settings, nullptr, intent, deadline, top_k);
          },
          in.parent_deadline_s, "final-rerank", recency.cancel_event);
      // Assigned only after the stage succeeded. If it throws instead, final_results still holds
      // the merged order, and that page goes on to the next step.
      final_results = std::move(pass.first);
      page.final_rerank_meta = std::move(pass.second);
    } catch (const SyncRequestStageDeadlineExceeded& failure) {
      Json meta = Json::object();
      meta["enabled"] = true;
      meta["model"] = settings.effective_final_rerank_model();
      meta["input_count"] = final_results.size();
      meta["reason"] = stage_failure_meta(failure);
      page.final_rerank_meta = std::move(meta);
      // Tells the caller that the page is degraded, so the request is reported as incomplete
      // although it still returns rows.
      final_page_degraded(failure);
    }
    // Recorded for the failed attempt too, as the time was spent either way.
    stage_totals["final_rerank"] = elapsed_ms(started);
  }

  // 6. The declared-unit judge, once over a merged page of declared units.
  const std::size_t head = std::min<std::size_t>(final_results.size(), static_cast<std::size_t>(in.top_k));
  if (in.document_admission && settings.has_decision_judge() && !final_results.empty() &&
      std::all_of(final_results.begin(), final_results.begin() + static_cast<std::ptrdiff_t>(head),
                  [](const SearchResult& row) { return row.judged_by_header; })) {
    const double started = monotonic_now();
    try {
      // Runs on a bounded worker with its own copies, as the final rerank does; the admission
      // object is captured as the handle the request supplied.
      auto judged = await_bounded_sync_stage(
          [query = in.query, rows = final_results, settings, paths = in.paths, admission = in.document_admission,
           deadline = in.parent_deadline_s, top_k = in.top_k, judge = in.services->declared_unit_judge] {
            return judge_merged_declared_units(query, rows, settings, paths, *admission, deadline, top_k, judge);
          },
          in.parent_deadline_s, "declared-unit-judge", recency.cancel_event);
      final_results = std::move(judged.first);
      page.declared_unit_judge_meta = std::move(judged.second);
    } catch (const SyncRequestStageDeadlineExceeded& failure) {
      Json meta = Json::object();
      meta["enabled"] = true;
      meta["reason"] = stage_failure_meta(failure);
      page.declared_unit_judge_meta = std::move(meta);
      // The page keeps the order it had before the judge and is marked as degraded.
      final_page_degraded(failure);
    }
    stage_totals["declared_unit_judge"] = elapsed_ms(started);
  }

  // 7. The public cut.
  if (final_results.size() > static_cast<std::size_t>(in.top_k)) {
    // The steps above worked on a list that may be longer than top_k, which let rows from below
    // the cut move up; from here on the limit is final.
    final_results.erase(final_results.begin() + static_cast<std::ptrdiff_t>(in.top_k), final_results.end());
  }
  // Done after the ranking steps, so those still saw score and fused_score as separate values.
  final_results = publish_fused_scores(final_results);

  // 8. Return units per root, one root after another; the page keeps its order.
  if (!final_results.empty()) {
    std::map<RetrieveKey, std::size_t> final_positions;
    // Positions are noted before the rows are regrouped by root, since that loop destroys the page
    // order. If two rows share a key, the later index stays.
    for (std::size_t i = 0; i < final_results.size(); ++i) final_positions[multi_path_retrieve_key(final_results[i])] = i;
    std::vector<SearchResult> materialized;
    double return_unit_ms = 0.0;
    std::set<std::string> seen_roots;
    // With no services this binds to an empty function, which the check below treats as nothing to
    // do. The conditional yields a temporary, and the const reference keeps it alive.
    const auto& materialize = in.services ? in.services->materialize_fenced_return_units : nullptr;
    for (const std::string& path : in.paths) {
      const std::string absolute = lexical_abs(path);
      // A root listed twice, or in two spellings with the same absolute form, is handled once;
      // otherwise its rows would appear twice.
      if (!seen_roots.insert(absolute).second) continue;
      std::vector<SearchResult> rows;
      for (const SearchResult& row : final_results) {
        // Matches the tag that the root worker set with lexical_abs. A row whose tag equals none
        // of the roots would not reach the result, so the two spellings must not drift apart.
        if (row.project_path && *row.project_path == absolute) rows.push_back(row);
      }
      if (rows.empty()) continue;
      if (config.search.noindex_preserve_fenced_blocks && materialize) {
        const double started = monotonic_now();
        try {
          // If the stage throws, the assignment does not happen and rows keeps its unexpanded
          // content, which is still added to the page below.
          rows = await_bounded_sync_stage(
              [materialize, rows, path, max_bytes = config.index.max_file_size] {
                return materialize(rows, path, true, max_bytes);
              },
              in.parent_deadline_s, "return-units", recency.cancel_event);
        } catch (const SyncRequestStageDeadlineExceeded& failure) {
          final_page_degraded(failure);
        }
        return_unit_ms += elapsed_ms(started);
      }
      for (SearchResult& row : rows) materialized.push_back(std::move(row));
    }
    // Puts the regrouped rows back in page order by their retrieve key. A row whose key is no
    // longer found goes to the end, and rows sharing a key keep the order in which they were
    // produced.
    std::stable_sort(materialized.begin(), materialized.end(), [&](const SearchResult& a, const SearchResult& b) {
      const auto position = [&](const SearchResult& row) {
        const auto it = final_positions.find(multi_path_retrieve_key(row));
        return it == final_positions.end() ? final_positions.size() : it->second;
      };
      return position(a) < position(b);
    });
    final_results = std::move(materialized);
    // The total over all roots; it is left out when no return-unit stage ran.
    if (return_unit_ms != 0.0) stage_totals["final_return_units"] = return_unit_ms;
  }
  page.results = std::move(final_results);
  return page;
}

}  // namespace detail

// ---- the multi-root search -----------------------------------------------------------------------

namespace {

// One root's outcome: rows or an ordinary error, plus its last published report;
// `fatal` carries what must fail the whole request (nomination, interrupts).
struct RootOutcome {
  // Set when the search returned normally. The collector reads it without a check once fatal and
  // error are ruled out.
  std::optional<std::vector<SearchResult>> rows;
  std::exception_ptr error;
  std::optional<Json> report;
  std::exception_ptr fatal;
};

// Two absent digests compare equal, so roots without a digest share a group.
struct PlanGroup {
  std::optional<std::string> digest;
  std::vector<std::string> paths;
};

// A null plan means that the roots get no shared plan. The source tells why: shared, per_root, or
// per_root_fallback with the error's type.
struct PlanOutcome {
  PreparedPlan plan;
  std::string source;
};

// The content of an exception_ptr can be read only by throwing it again. The pointer must not be
// null, as rethrowing a null one is undefined.
std::string error_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Finds the type in the same way, for the reports and the root_search_failed reason.
std::string error_type(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return error_type_name(e);
  } catch (...) {
    return "Exception";
  }
}

// Ultra always counts as having a late selector. Normal does if feedback is enabled, or if the
// bridge is enabled outside code mode; other modes never do. The answer is passed into the recency
// context.
bool late_selector_for(const std::string& mode, const config::Config& config) {
  if (mode == "ultra") return true;
  if (mode == "normal") {
    if (config.search.noindex_ultra_feedback_enabled) return true;
    return config.search.noindex_normal_bridge_enabled && !config.search.code_mode;
  }
  return false;
}

// Keeps the first occurrence and its place, so reasons stay in the order they arose.
void append_once(std::vector<std::string>& reasons, const std::string& reason) {
  if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(reason);
}

}  // namespace

SearchExecution async_search_multi_path_with_meta(const MultiPathRequest& request, const MultiRootServices& services) {
  // Runs ahead of the empty-path return, so top_k is checked for those requests too.
  const std::int64_t top_k = validate_top_k_bound(request.top_k);
  const std::vector<std::string>& paths = request.paths;
  if (paths.empty()) return empty_multi_path_execution({"no_search_paths"});
  if (!services.search_with_meta) throw rt::RuntimeError("the single-root search is not wired");
  if (paths.size() == 1) {
    // The request's settings go through unchanged, with the final rerank model still set, because
    // no merged page follows that would do this step. For the same reason fenced blocks are
    // materialized unless the request says otherwise.
    RootSearchRequest single;
    single.base = request;
    single.path = paths.front();
    if (!single.base.materialize_fenced_blocks) single.base.materialize_fenced_blocks = true;
    return services.search_with_meta(single);
  }
  // The whole list is checked before planning or searching starts for any root.
  for (const std::string& path : paths) refuse_private_target(path, request.memory_store);

  // One configuration snapshot for every root.
  const std::optional<fs::path> shared_config_root = config::resolve_search_config_root(paths);
  // Roots without a common configuration root use the first path, so the order of paths can decide
  // which configuration is loaded.
  const std::string common_root = shared_config_root ? shared_config_root->string() : paths.front();
  // This copy serves the decisions made here and the merged page. The roots are handed
  // request.config as it came, so the changes made to the copy below do not reach them.
  config::Config parent_config = request.config ? *request.config : config::load_config(fs::path(common_root));
  // An environment already bound to the request wins; otherwise one is resolved from the paths.
  // The same value later feeds the settings, overrides and recency context, so they all agree.
  const ResolvedEnv parent_effective_env =
      request_env::request_env_is_active() ? request_env::request_env_snapshot() : config::resolve_search_request_env(paths);
  const config::Settings parent_settings =
      request.settings ? *request.settings : config::Settings::from_env(std::nullopt, &parent_effective_env);
  // The number of rows asked of each root and let through the merged tail gate; the cut to top_k
  // comes at the end of the page.
  const std::int64_t aggregate_top_k =
      final_rerank_candidate_limit(top_k, request.mode, parent_config.search.code_mode, parent_settings);
  // The roots never run their own listwise final rerank: the merged page gets one.
  config::Settings child_settings = parent_settings;
  if (request.mode == "normal" && !rt::text::strip(parent_settings.final_rerank_model).empty()) {
    // Cleared in the copy alone; parent_settings must keep the model because the merged rerank
    // reads it from there.
    child_settings.final_rerank_model.clear();
  }
  // The preset goes first so that environment overrides are applied on top of it.
  config::apply_mode_preset(parent_config, request.mode);
  apply_search_env_overrides(parent_config, parent_effective_env);
  const std::optional<double> parent_deadline_s = request.deadline_s;
  // Held in a named variable so that the binding lasts until the function returns; an unnamed
  // temporary would end at once.
  const auto model_call_scope =
      bind_model_call_deadline(search_request_deadline_s(request.deadline_s, parent_config, request.mode));

  NewRecencyContextArgs recency_args;
  recency_args.env = parent_effective_env;
  recency_args.mode = request.mode;
  recency_args.code_mode = parent_config.search.code_mode;
  recency_args.late_selector = late_selector_for(request.mode, parent_config);
  recency_args.multi_path = true;
  recency_args.request_started_at = std::chrono::system_clock::now();
  recency_args.deadline_s = parent_deadline_s;
  const RecencyRequestContext parent_recency_context = new_recency_context(recency_args, services.recency);
  // The roots get a disabled context that carries the reason, as recency is observed once over the
  // merged page.
  const RecencyRequestContext child_recency_context =
      disabled_child_context(parent_recency_context, "multi_path_child_not_evaluated", services.recency);

  // Both scopes are opened before any worker is submitted and stay open until the page and report
  // are done.
  request_env::use_request_env env_scope(parent_effective_env);
  request_no_cache_env no_cache_scope(request.no_cache);
  const double started_at = detail::monotonic_now();

  // Shared state the planner and root workers own with the request.
  const auto shared_request = std::make_shared<const MultiPathRequest>(request);
  const auto shared_services = std::make_shared<const MultiRootServices>(services);
  const auto shared_child_settings = std::make_shared<const config::Settings>(child_settings);

  std::vector<Json> planner_groups;
  std::map<std::string, PreparedPlan> plans_by_path;
  std::vector<RootOutcome> outcomes;
  std::shared_ptr<rg_sidecar::DerivedCoverageSink> coverage_sink;
  try {
    // Roots of one project context share one plan.
    const auto digest_of = [&](const std::string& path) -> std::optional<std::string> {
      return services.project_context_digest ? services.project_context_digest(path) : std::nullopt;
    };
    const std::optional<std::string> common_hash = digest_of(common_root);
    std::vector<PlanGroup> groups;
    for (const std::string& path : paths) {
      const std::optional<std::string> digest = digest_of(path);
      // Digests A, B, A over three paths give the groups {1, 3} and {2}, in order of first
      // appearance.
      auto it = std::find_if(groups.begin(), groups.end(), [&](const PlanGroup& g) { return g.digest == digest; });
      if (it == groups.end()) {
        groups.push_back(PlanGroup{digest, {}});
        it = std::prev(groups.end());
      }
      it->paths.push_back(path);
    }
    std::vector<std::shared_ptr<rt::workers::ResultCell<PlanOutcome>>> planners;
    for (const PlanGroup& group : groups) {
      PlanRequest plan_request;
      plan_request.query = request.query;
      // The group whose digest equals that of the common root plans there; another group plans at
      // its first path, where its own project context applies.
      plan_request.path = group.digest == common_hash ? common_root : group.paths.front();
      plan_request.mode = request.mode;
      plan_request.config = request.config;
      plan_request.intent = request.intent;
      plan_request.extra_query_terms = request.extra_query_terms;
      plan_request.settings = child_settings;
      plan_request.no_cache = request.no_cache;
      plan_request.deadline_s = parent_deadline_s;
      planners.push_back(rt::workers::submit_with_context(
          [shared_services, plan_request]() -> PlanOutcome {
            // Without a planning service the roots simply receive no shared plan.
            if (!shared_services->prepare_search_plan) return PlanOutcome{nullptr, "per_root"};
            try {
              return PlanOutcome{shared_services->prepare_search_plan(plan_request), "shared"};
            } catch (const rt::KeyboardInterrupt&) {
              throw;
            } catch (const rt::SystemExit&) {
              throw;
            } catch (const std::exception& e) {
              logger().warning("Shared multi-root query planning failed: {}", e.what());
              // A planning failure does not fail the request. It is logged, and the null plan
              // sends the group's roots on without a shared one.
              return PlanOutcome{nullptr, "per_root_fallback:" + error_type_name(e)};
            }
          },
          "kavri-planner"));
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
      // Sets no limit of its own; the deadline travels inside the plan request. Waiting in group
      // order keeps planner_groups in that order.
      PlanOutcome outcome = planners[g]->wait_for(rt::deadline::Deadline::none()).value();
      for (const std::string& path : groups[g].paths) plans_by_path[path] = outcome.plan;
      Json entry = Json::object();
      entry["roots"] = groups[g].paths;
      entry["source"] = outcome.source;
      entry["trace_id"] = outcome.plan ? Json(outcome.plan->planner_trace_id) : Json(nullptr);
      planner_groups.push_back(std::move(entry));
    }

    // Every root at once, under the one deadline.
    rg_sidecar::DerivedCoverageCapture coverage = rg_sidecar::capture_derived_coverage();
    coverage_sink = coverage.sink();
    std::vector<std::shared_ptr<rt::workers::ResultCell<RootOutcome>>> searches;
    for (const std::string& path : paths) {
      // Each root gets its own copy of the request, narrowed to one path, with the child settings
      // and the wider candidate depth.
      RootSearchRequest root;
      root.base = request;
      root.base.paths = {path};
      root.base.top_k = top_k;
      root.base.settings = child_settings;
      // Off unless requested, unlike the single-path case, since the merged page builds the return
      // units itself.
      root.base.materialize_fenced_blocks = request.materialize_fenced_blocks.value_or(false);
      root.path = path;
      // The loop above stored an entry for each path, so this yields the group's plan or null.
      root.prepared_query = plans_by_path[path];
      root.recency_context = child_recency_context;
      root.result_candidate_top_k = aggregate_top_k;
      searches.push_back(rt::workers::submit_with_context(
          [shared_services, root]() -> RootOutcome {
            RootOutcome outcome;
            // Opened before the search and read after the try block, so a report published before
            // a failure is still kept.
            perf::capture_trace_reports capture;
            try {
              SearchExecution execution = shared_services->search_with_meta(root);
              // Overwrites the project fields so that rows carry this root's absolute path;
              // de-duplication and return units depend on it.
              const std::string absolute = lexical_abs(root.path);
              const std::string name = fs::path(absolute).filename().string();
              for (SearchResult& row : execution.results) {
                row.project_path = absolute;
                row.project_name = name;
              }
              outcome.rows = std::move(execution.results);
            } catch (const rg_nomination::NominationUnavailable&) {
              // Exceptions are stored rather than thrown from the worker, and the collector raises
              // the fatal ones on the request's thread. These handlers stand before the general
              // one so that they are not recorded as an ordinary root failure.
              outcome.fatal = std::current_exception();
            } catch (const rt::KeyboardInterrupt&) {
              outcome.fatal = std::current_exception();
            } catch (const rt::SystemExit&) {
              outcome.fatal = std::current_exception();
            } catch (const std::exception&) {
              outcome.error = std::current_exception();
            }
            outcome.report = capture.sink().last();
            return outcome;
          },
          "kavri-root"));
    }
    // Collected in submission order, so outcomes[i] belongs to paths[i] no matter which root
    // finished first.
    for (auto& cell : searches) outcomes.push_back(cell->wait_for(rt::deadline::Deadline::none()).value());
  } catch (const rt::KeyboardInterrupt&) {
    // Abandoned stage workers of every root stop early.
    parent_recency_context.cancel_event->set();
    throw;
  }
  (void)shared_request;
  (void)shared_child_settings;

  std::vector<std::vector<SearchResult>> results_per_path;
  std::vector<std::pair<std::string, std::exception_ptr>> failures;
  std::vector<Json> path_traces;
  std::map<std::string, double> stage_totals;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    RootOutcome& outcome = outcomes[i];
    // The first fatal outcome in path order ends the request. For an interrupt the cancel event is
    // set first, so stage workers still running can stop; other fatal errors leave the block
    // directly.
    if (outcome.fatal) {
      try {
        std::rethrow_exception(outcome.fatal);
      } catch (const rt::KeyboardInterrupt&) {
        parent_recency_context.cancel_event->set();
        throw;
      }
    }
    // A missing or malformed report becomes an empty object, so the lookups below need no special
    // case.
    Json trace_report = outcome.report && outcome.report->is_object() ? *outcome.report : Json::object();
    const auto stages = trace_report.find("stages_ms");
    if (stages != trace_report.end() && stages->is_object()) {
      for (const auto& [stage, value] : stages->items()) {
        if (!value.is_number()) continue;
        const double ms = value.get<double>();
        if (!std::isfinite(ms)) continue;
        // Adds up the time of all roots: 120 ms and 80 ms for one stage make 200. The roots run
        // side by side, so a sum may exceed total_ms.
        stage_totals[stage] += ms;
      }
    }
    Json entry = Json::object();
    entry["path"] = paths[i];
    if (outcome.error) {
      logger().warning("Search failed for {}: {}", paths[i], error_message(outcome.error));
      // The failure is kept as well as logged, because it matters later whether any root
      // succeeded.
      failures.emplace_back(paths[i], outcome.error);
      entry["status"] = "error";
      entry["result_count"] = 0;
      entry["error"] = Json{{"type", error_type(outcome.error)}, {"message", error_message(outcome.error)}};
    } else {
      entry["status"] = "ok";
      entry["result_count"] = outcome.rows->size();
      // Holds successful roots only. If the first of three paths fails, the second path becomes
      // index 0, so these indexes must not be used on paths.
      results_per_path.push_back(std::move(*outcome.rows));
    }
    entry["trace"] = std::move(trace_report);
    path_traces.push_back(std::move(entry));
  }

  // Complete only when every root is.
  bool aggregate_complete = true;
  std::vector<std::string> aggregate_reasons;
  for (const Json& entry : path_traces) {
    const auto [complete, reasons] = trace_report_completeness(entry["trace"]);
    if (!complete) aggregate_complete = false;
    for (const std::string& reason : reasons) append_once(aggregate_reasons, reason);
  }
  for (const auto& [path, error] : failures) {
    aggregate_complete = false;
    // Two roots that fail with the same error type leave one reason; the path_traces entries still
    // name both.
    append_once(aggregate_reasons, "root_search_failed:" + error_type(error));
  }
  // Called on this thread while the page is being built. It changes the totals by reference, so
  // they must not be read for the report until the page is finished.
  const auto final_page_degraded = [&](const SyncRequestStageDeadlineExceeded& failure) {
    aggregate_complete = false;
    append_once(aggregate_reasons, final_page_degrade_reason(failure.capacity_exhausted()));
  };

  detail::MergedPageInputs page_inputs;
  page_inputs.query = request.query;
  page_inputs.mode = request.mode;
  page_inputs.top_k = top_k;
  page_inputs.aggregate_top_k = aggregate_top_k;
  page_inputs.paths = paths;
  page_inputs.intent = request.intent;
  page_inputs.document_admission = request.document_admission;
  // Pointers to locals are enough here, as the page is built before this function goes on.
  page_inputs.parent_config = &parent_config;
  page_inputs.parent_settings = &parent_settings;
  page_inputs.parent_deadline_s = parent_deadline_s;
  page_inputs.parent_recency_context = &parent_recency_context;
  page_inputs.services = &services;
  // Also runs when all roots failed; its steps cope with an empty list, and the error is raised
  // after the report.
  detail::MergedPage page = detail::build_multi_path_page(page_inputs, results_per_path, stage_totals, final_page_degraded);

  std::int64_t roots_served = 0;
  for (const std::string& path : paths) {
    // Counts list entries, so a path given twice counts twice.
    if (plans_by_path[path]) ++roots_served;
  }
  Json stages_ms = Json::object();
  // Rounds for the report only; the trace rounds the same raw totals itself.
  for (const auto& [stage, ms] : stage_totals) stages_ms[stage] = round2(ms);
  std::optional<rg_sidecar::DerivedCoverageSummary> coverage_summary;
  if (coverage_sink) coverage_summary = rg_sidecar::merge_derived_coverage(coverage_sink->coverages());

  Json report = Json::object();
  report["query"] = request.query;
  report["mode"] = request.mode;
  report["pipeline"] = "multi_path";
  report["route"] = "multi_path";
  report["total_ms"] = round2(elapsed_ms(started_at));
  report["stages_ms"] = std::move(stages_ms);
  report["result_count"] = page.results.size();
  report["path_count"] = paths.size();
  report["successful_path_count"] = results_per_path.size();
  report["failed_path_count"] = failures.size();
  report["global_tail_quality_dropped"] = page.global_tail_dropped;
  report["final_rerank"] = page.final_rerank_meta;
  report["declared_unit_judge"] = page.declared_unit_judge_meta;
  report["recency"] = page.aggregate_recency;
  report["path_traces"] = path_traces;
  report["complete"] = aggregate_complete;
  report["degrade_reasons"] = aggregate_reasons;
  report["derived_coverage"] = coverage_summary ? coverage_summary->payload() : Json(nullptr);
  report["shared_planner"] = Json{{"roots_served", roots_served}, {"groups", planner_groups}};
  // Published before the check below, so a request that fails for all roots still leaves its
  // report behind.
  perf::publish_trace_report(report);

  if (!failures.empty() && results_per_path.empty()) {
    try {
      // Rethrown to make it the current exception, which throw_with_nested then attaches to the
      // summary error. The first failure in path order is the one carried along.
      std::rethrow_exception(failures.front().second);
    } catch (...) {
      std::throw_with_nested(rt::RuntimeError("Search failed for all " + std::to_string(paths.size()) + " paths"));
    }
  }
  // Derived from the collected reasons, not from the clock, so a deadline hit inside a root counts
  // as well.
  const bool deadline_exceeded = std::any_of(aggregate_reasons.begin(), aggregate_reasons.end(),
                                             [](const std::string& r) { return is_deadline_degrade_reason(r); });

  MultiPathTraceInputs trace_inputs;
  trace_inputs.paths = paths;
  trace_inputs.stage_totals = stage_totals;
  trace_inputs.degrade_reasons = aggregate_reasons;
  trace_inputs.deadline_configured = parent_deadline_s.has_value();
  trace_inputs.deadline_exceeded = deadline_exceeded;
  trace_inputs.visible_result_count = static_cast<std::int64_t>(page.results.size());
  trace_inputs.top_k = aggregate_top_k;
  // The ids are passed on only if each group has a non-empty one. If one of two groups fell back,
  // the list stays empty and the trace says per_root. An empty group list must not count as a
  // match, hence the starting value.
  bool every_group_has_id = !planner_groups.empty();
  for (const Json& group : planner_groups) {
    if (!group["trace_id"].is_string() || group["trace_id"].get<std::string>().empty()) every_group_has_id = false;
  }
  if (every_group_has_id) {
    for (const Json& group : planner_groups) trace_inputs.shared_plan_trace_ids.push_back(group["trace_id"].get<std::string>());
  }

  SearchExecution execution;
  execution.results = std::move(page.results);
  execution.complete = aggregate_complete;
  execution.degrade_reasons = aggregate_reasons;
  execution.deadline_exceeded = deadline_exceeded;
  execution.trace = multi_path_execution_trace(trace_inputs);
  return execution;
}

std::vector<SearchResult> async_search_multi_path(const MultiPathRequest& request, const MultiRootServices& services) {
  // Returns just the rows, without completeness or reasons. Fields not copied here, such as
  // settings and document_admission, stay at their defaults, so a new request field has no effect
  // through this entry until it is added.
  MultiPathRequest plain;
  plain.query = request.query;
  plain.paths = request.paths;
  plain.mode = request.mode;
  plain.top_k = request.top_k;
  plain.config = request.config;
  plain.file_type = request.file_type;
  plain.path_filters = request.path_filters;
  plain.intent = request.intent;
  plain.include_patterns = request.include_patterns;
  plain.extra_query_terms = request.extra_query_terms;
  plain.result_per_file_cap = request.result_per_file_cap;
  plain.no_cache = request.no_cache;
  plain.deadline_s = request.deadline_s;
  return async_search_multi_path_with_meta(plain, services).results;
}

}  // namespace kavri::search
