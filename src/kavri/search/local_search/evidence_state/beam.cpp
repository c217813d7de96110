// The lane driver: cards, the controller (or its cached reply), one merged
// dispatch for every state, then per state materialization, local fusion, a
// strict chain rerank and the kernel's finalize, merged into at most four
// admissions. Everything stays inside the outcome; the request's rerank cache,
// the model cache and the run's cache accounting are the only shared state it
// changes.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"
#include "kavri/scan/rg_nomination/rg_nomination.h"
#include "kavri/scan/rg_status.h"
#include "kavri/search/local_search/evidence_state/evidence_state.h"
#include "kavri/search/local_search/stage_runtime.h"
#include "kavri/store/llm_cache.h"

namespace kavri::local_search::evidence_state {

namespace {

namespace sr = stage_runtime;

const rt::log::Logger& log() {
  static const rt::log::Logger logger = rt::log::get_logger("kavri.local_search");
  return logger;
}

std::string describe(const std::exception& error) {
  return fmt::format("{}: {}", rt::exception_type_name(error), error.what());
}

double now() { return rg_status::monotonic_now(); }

// Reads the seconds as an offset from the epoch of the clock behind Deadline, so the value has to
// come from that same clock, here through now().
rt::deadline::Deadline deadline_at(double deadline_s) {
  const auto since_epoch =
      std::chrono::duration_cast<rt::deadline::Deadline::clock::duration>(std::chrono::duration<double>(deadline_s));
  return rt::deadline::Deadline::at(rt::deadline::Deadline::clock::time_point(since_epoch));
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Holds the part of a report known before any work on the state; the later steps add status and
// their own keys to the same object. An absent optional is written as null, so the key is there
// either way.
Json state_report(const EvidenceState& state, std::size_t raw_matches) {
  return Json{{"state_id", state.state_id},
              {"evidence_id", state.evidence_id},
              {"source_file", state.source_file},
              {"source_start_line", state.source_start_line},
              {"source_end_line", state.source_end_line},
              {"source_kind", optional_text(state.source_kind)},
              {"text_owner", optional_text(state.text_owner)},
              {"evidence_quote", state.evidence_quote},
              {"target", state.target},
              {"slot", state.slot},
              {"category", state.category},
              {"raw_matches", raw_matches}};
}

// The digest covers every candidate in order, so two runs can be compared without storing all
// units, while the file list is only a sample of distinct paths. The size test stands before the
// insert, so seen stops growing once the sample is full.
void record_materialized(Json& report, const std::vector<CandidateChunk>& candidates) {
  Json units = Json::array();
  Json files = Json::array();
  std::set<std::string> seen;
  for (const auto& chunk : candidates) {
    units.push_back(Json::array({chunk.file_path, chunk.start_line, chunk.end_line, optional_text(chunk.source_kind),
                                 optional_text(chunk.text_owner)}));
    if (static_cast<std::int64_t>(files.size()) < EVIDENCE_STATE_MAX_FILES && seen.insert(chunk.file_path).second) {
      files.push_back(chunk.file_path);
    }
  }
  report["materialized_candidates"] = candidates.size();
  report["materialized_unit_digest"] = rt::digest::sha256_hex(rt::json_text::dumps_compact(units));
  report["materialized_file_sample"] = std::move(files);
}

Json selected_json(const Rows& selected) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const SearchResult& row = selected[i];
    rows.push_back(Json{{"rank", i + 1},
                        {"file", row.file_path},
                        {"start_line", row.start_line},
                        {"end_line", row.end_line},
                        {"source_kind", optional_text(row.source_kind)},
                        {"text_owner", optional_text(row.text_owner)},
                        {"chain_score", row.rerank_score}});
  }
  return rows;
}

// Gives each state's rerank a private cache to write to. Its scores reach the request's cache only
// when take merges them, so a rerank that is abandoned leaves that cache untouched.
std::shared_ptr<rerank::RerankCache> copy_cache(const rerank::RerankCache& cache) {
  auto copy = std::make_shared<rerank::RerankCache>();
  for (const auto& [key, score] : cache.snapshot()) copy->put(key, score);
  return copy;
}

// One state that reached its rerank.
struct Prepared {
  EvidenceState state;
  Rows fused;
  std::size_t report;  // index into the state reports
  // Shared with the rerank worker, which may still be writing to it after this object is gone.
  std::shared_ptr<rerank::RerankCache> stage_cache;
  // Empty until the start loop fills it; cell then delivers the result and slot tells whether the
  // work was admitted.
  sr::StartedStage<std::pair<Rows, bool>> rerank;
  // Set as soon as take begins, whatever its result, so it means handled and not successful.
  bool completed = false;
};

}  // namespace

// Works in phases that all measure themselves against one stage deadline. Up to and including the
// dispatch, a failure handled here ends the lane with an empty outcome that names the reason. From
// materialization on, such a failure costs only its own state: the status goes into that state's
// report and the others continue.
EvidenceStateOutcome run_ultra_evidence_state_beam(const std::string& query, const BeamArgs& args) {
  // ---- start conditions ----
  const clients::Clients* bundle = args.clients.get();
  const config::Settings* settings = bundle ? bundle->settings.get() : nullptr;
  // A non-null settings pointer implies a non-null bundle, which the later uses of bundle without
  // a check rely on.
  if (settings == nullptr || !settings->has_llm()) return empty_evidence_state_outcome("llm_unavailable");
  if (!settings->has_rerank()) return empty_evidence_state_outcome("rerank_unavailable");
  if (!args.config.search.noindex_use_rerank) return empty_evidence_state_outcome("rerank_disabled");

  const double started = now();
  double stage_deadline_s = started + EVIDENCE_STATE_MAX_WALL_S;
  if (args.request_deadline_s) {
    const double remaining = *args.request_deadline_s - started;
    if (remaining < EVIDENCE_STATE_MIN_START_BUDGET_S) {
      return empty_evidence_state_outcome("insufficient_budget",
                                          Json{{"budget_remaining_s", std::max(0.0, remaining)}});
    }
    // The stage ends at the earlier of its own wall limit and the request deadline less the
    // reserve for the final sort. Suppose a limit of 20 s and a reserve of 5 s: a request with 15
    // s left would give the stage 10 s.
    stage_deadline_s = std::min(stage_deadline_s, *args.request_deadline_s - EVIDENCE_STATE_FINAL_SORT_RESERVE_S);
  }
  const rt::deadline::Deadline stage_deadline = deadline_at(stage_deadline_s);
  const std::vector<EvidenceCard> cards = build_evidence_cards(args.grounding_results, EVIDENCE_STATE_MAX_CARDS);
  if (cards.empty()) return empty_evidence_state_outcome("no_grounding_evidence");

  rerank::RerankCache own_cache;
  // With no cache from the caller a local one stands in, so the code below needs no null checks;
  // its scores are dropped on return.
  rerank::RerankCache& rerank_cache = args.rerank_cache ? *args.rerank_cache : own_cache;
  const std::shared_ptr<cache_accounting::CacheAccounting> accounting = bundle->cache_accounting;

  // ---- the controller ----
  const std::string prompt = build_evidence_state_prompt(query, cards, EVIDENCE_STATE_BEAM_WIDTH);
  const std::optional<std::string> cache_key = evidence_state_cache_key(query, prompt, bundle);
  std::shared_ptr<llm_cache::LLMCache> cache;
  std::optional<std::string> reply;
  // Without a key the cache is neither read nor written. A failed read is only logged and counts
  // as a miss, as does a cached value that is not a string, and the controller is then asked.
  if (cache_key) {
    try {
      cache = llm_cache::get_llm_cache();
      const std::optional<Json> cached = cache->get(*cache_key, accounting.get(), "llm_query_expansion");
      if (cached && cached->is_string()) reply = cached->get<std::string>();
    } catch (const std::exception& error) {
      log().debug("Evidence-state cache read failed: {}", describe(error));
    }
  }
  const bool cache_hit = reply.has_value();
  if (!reply) {
    const double timeout = std::max(0.0, stage_deadline_s - now());
    if (timeout <= 0.0) return empty_evidence_state_outcome("controller_budget_exhausted");
    sr::RunOptions options;
    options.cache_accounting = accounting;
    options.incomplete_reason = "evidence_state_controller_timeout";
    options.cache_component = "llm_query_expansion";
    try {
      // The prompt and the timeout are captured by value, so the closure does not depend on this
      // frame if the wait ends first.
      auto run = sr::run_noindex_client_stage_before_deadline(
          args.clients,
          [prompt, timeout](const std::shared_ptr<clients::Clients>& stage_clients) {
            return generate_evidence_state_raw(*stage_clients, prompt, timeout);
          },
          stage_deadline, options);
      // A run that ends without a value is reported in the same way as a timeout, which also
      // guards the dereference below.
      if (run.timed_out || !run.value) return empty_evidence_state_outcome("controller_timeout");
      reply = std::move(*run.value);
    } catch (const rt::KeyboardInterrupt&) {
      throw;
    } catch (const std::exception& error) {
      log().warning("Evidence-state controller failed: {}", describe(error));
      return empty_evidence_state_outcome("controller_error");
    }
  }
  // Cached and fresh replies take the same path through the parser, so a cached reply is still
  // checked against the current cards.
  auto [states, controller] = parse_evidence_states(*reply, query, cards, EVIDENCE_STATE_BEAM_WIDTH);
  if (states.empty()) {
    return empty_evidence_state_outcome("no_valid_states",
                                        Json{{"cache_hit", cache_hit ? 1 : 0}, {"controller", controller}});
  }
  // Only a reply that produced a state is cached, and a hit is never rewritten.
  if (cache_key && cache && !cache_hit && now() < stage_deadline_s) {
    try {
      cache->put(*cache_key, Json(*reply));
    } catch (const std::exception& error) {
      log().debug("Evidence-state cache write failed: {}", describe(error));
    }
  }

  // ---- acquisition: one merged dispatch for every state ----
  std::vector<NoIndexQueryPlan> plans;
  // plans[i] belongs to states[i], and the materialization loop depends on this pairing. The state
  // id in the plan name is what ties the merged matches back to their state.
  for (const auto& state : states) {
    NoIndexQueryPlan plan;
    plan.name = "ultra_evidence_state_" + state.state_id;
    plan.query_text = state.target;
    plan.keywords = {state.target};
    plan.semantic_weight = 1.0;
    plans.push_back(std::move(plan));
  }
  const double dispatch_timeout = std::max(0.0, stage_deadline_s - now());
  if (dispatch_timeout <= 0.0) return empty_evidence_state_outcome("acquisition_budget_exhausted");
  sr::RunOptions dispatch_options;
  dispatch_options.cache_accounting = accounting;
  dispatch_options.incomplete_reason = "evidence_state_acquisition_timeout";
  // A late worker may outlive this call: it holds its own copy of the source.
  const EvidenceStateSource source = args.source;
  std::optional<types::RipgrepDispatchResult> dispatched;
  try {
    // plans is captured as a copy because the loop below still reads the original.
    auto run = sr::run_noindex_stage_before_deadline(
        [source, plans, dispatch_timeout] {
          return source.dispatch_ripgrep(plans, EVIDENCE_STATE_RAW_MATCHES, EVIDENCE_STATE_RAW_MATCHES,
                                         dispatch_timeout);
        },
        stage_deadline, dispatch_options);
    if (run.timed_out || !run.value) return empty_evidence_state_outcome("acquisition_timeout");
    dispatched = std::move(run.value);
  } catch (const rg_nomination::NominationUnavailable&) {
    throw;  // the caller falls back for the root
  } catch (const rt::KeyboardInterrupt&) {
    throw;
  } catch (const std::exception& error) {
    log().warning("Evidence-state lexical acquisition failed: {}", describe(error));
    return empty_evidence_state_outcome("acquisition_error");
  }

  // ---- per state: materialize and fuse, one after another ----
  std::vector<Json> reports;
  std::vector<Prepared> prepared;
  for (std::size_t i = 0; i < states.size(); ++i) {
    const EvidenceState& state = states[i];
    const NoIndexQueryPlan& plan = plans[i];
    std::vector<RgMatch> matches;
    // Matches are found by plan name, not by position, so the dispatch may return its plans in a
    // different order. A name that is absent leaves matches empty and the state ends as
    // no_matches.
    for (const auto& [name, plan_matches] : dispatched->plan_matches_map) {
      if (name == plan.name) {
        matches = plan_matches;
        break;
      }
    }
    // The report is added before the first exit, so a state that drops out still appears in the
    // result. The match count has to be read here, since matches is moved into the worker further
    // down.
    reports.push_back(state_report(state, matches.size()));
    // This reference holds only for the current pass: the next push_back may move the vector's
    // elements. That is why Prepared keeps an index instead.
    Json& report = reports.back();
    if (matches.empty()) {
      report["status"] = "no_matches";
      continue;
    }
    sr::RunOptions options;
    options.cache_accounting = accounting;
    options.incomplete_reason = "evidence_state_materialization_timeout";
    std::optional<std::vector<CandidateChunk>> candidates;
    try {
      auto run = sr::run_noindex_stage_before_deadline(
          [source, matches = std::move(matches), keywords = plan.keywords, target = state.target] {
            return materialize_evidence_state_candidates(source, matches, keywords, target);
          },
          stage_deadline, options);
      if (run.timed_out || !run.value) {
        report["status"] = "materialization_timeout";
        continue;
      }
      candidates = std::move(run.value);
    } catch (const rt::KeyboardInterrupt&) {
      throw;
    } catch (const std::exception& error) {
      log().warning("Evidence-state materialization failed: {}", describe(error));
      report["status"] = "materialization_error";
      continue;
    }
    // Recorded before the empty check, so a no_candidates report still shows its count of 0 and
    // its digest.
    record_materialized(report, *candidates);
    if (candidates->empty()) {
      report["status"] = "no_candidates";
      continue;
    }
    Rows fused = args.fuse(build_evidence_state_query(query, state), *candidates, state.target, args.config);
    if (fused.empty()) {
      report["status"] = "fusion_empty";
      continue;
    }
    // The cache copy is taken before any rerank starts, so all states begin from the same scores
    // and none sees what another one adds.
    prepared.push_back(Prepared{state, std::move(fused), reports.size() - 1, copy_cache(rerank_cache), {}});
  }

  // ---- strict chain reranks, all started at once ----
  for (auto& p : prepared) {
    // Everything is captured by value, including the shared pointer to the stage cache, so a
    // rerank that outlives this call keeps its own data alive. The raw pointer passed on inside
    // stays valid for as long as the closure does.
    p.rerank = sr::start_noindex_stage_before_deadline(
        [query, state = p.state, fused = p.fused, clients = args.clients, stage_cache = p.stage_cache,
         stage_deadline_s] {
          return rerank_evidence_state_candidates(query, state, fused, clients, stage_cache.get(), stage_deadline_s);
        },
        stage_deadline);
  }

  std::map<std::string, Rows> selected_by_state;
  // Remembers a rerank that finished by reporting a timeout itself; the sweep after the wait adds
  // those that never finished.
  bool completed_timeout = false;
  // Finalizes one finished rerank on this thread; its status lands in its report.
  auto take = [&](Prepared& p) {
    // Set before any return or throw, so the wait loop cannot pick the same state twice and the
    // sweep does not overwrite its status.
    p.completed = true;
    Json& report = reports[p.report];
    std::pair<Rows, bool> reranked;
    try {
      // An unbounded deadline does not block here, because take is called only after the cell has
      // reported done.
      auto waited = p.rerank.cell->wait_for(rt::deadline::Deadline::none());
      reranked = std::move(waited).value();
    } catch (const sr::StageAdmissionExhausted&) {
      report["status"] = "rerank_admission_exhausted";
      return;
    } catch (const rt::TimeoutError&) {
      report["status"] = "rerank_timeout";
      completed_timeout = true;
      return;
    } catch (const rt::KeyboardInterrupt&) {
      throw;
    } catch (const std::exception& error) {
      log().warning("Evidence-state chain rerank failed: {}", describe(error));
      report["status"] = "rerank_error";
      return;
    }
    auto& [rows, complete] = reranked;
    // A rerank flagged as incomplete is rejected as a whole, so its scores are neither merged nor
    // used for ranking.
    if (!complete) {
      report["status"] = "rerank_unavailable";
      return;
    }
    // The spread is measured over no more rows than fusion supplied, and at least two are needed
    // for a spread to exist.
    const std::size_t n = std::min(rows.size(), p.fused.size());
    if (n < 2) {
      report["status"] = "rerank_no_signal";
      return;
    }
    const auto [low, high] = std::minmax_element(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n),
                                                 [](const SearchResult& a, const SearchResult& b) {
                                                   return a.rerank_score < b.rerank_score;
                                                 });
    // A spread exactly at the limit still counts as no signal. Scores of 0.62, 0.60 and 0.60, for
    // example, have a spread of 0.02, and the state goes on only if that is above the limit.
    if (high->rerank_score - low->rerank_score <= EVIDENCE_STATE_MIN_SCORE_SPREAD) {
      report["status"] = "rerank_no_signal";  // scores that cannot separate rows admit nothing
      return;
    }
    // The merge comes before finalization, which is handed this cache and can find the new scores
    // in it. It also comes before the deadline test, so valid scores are kept for the request even
    // when the state itself is too late.
    for (const auto& [key, score] : p.stage_cache->snapshot()) rerank_cache.put(key, score);
    if (now() >= stage_deadline_s) {
      report["status"] = "finalize_timeout";
      return;
    }
    std::pair<Rows, Json> finalized;
    try {
      finalized = finalize_evidence_state_candidates(build_evidence_state_query(query, p.state), rows, args.config,
                                                     args.clients, &rerank_cache, args.code_mode);
    } catch (const rt::KeyboardInterrupt&) {
      throw;
    } catch (const std::exception& error) {
      log().warning("Evidence-state kernel finalization failed: {}", describe(error));
      report["status"] = "finalize_error";
      return;
    }
    // Finalization runs directly on this thread and not under the stage runner, so nothing cuts it
    // short. The clock is therefore read again, and a page that arrives too late is dropped.
    if (now() >= stage_deadline_s) {
      report["status"] = "finalize_timeout";
      return;
    }
    // Stored before the empty check, so the report of a finalize_empty state still carries it.
    // Only the second member is moved, which leaves the rows in first usable.
    report["kernel_page"] = std::move(finalized.second);
    const Rows& page = finalized.first;
    if (page.empty()) {
      report["status"] = "finalize_empty";
      return;
    }
    // Taking the smaller of page size and per-state limit keeps the end iterator inside the page.
    Rows selection(page.begin(),
                   page.begin() + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(page.size()),
                                                           EVIDENCE_STATE_MAX_PER_STATE));
    report["status"] = "selected";
    report["selected_candidates"] = selection.size();
    report["selected"] = selected_json(selection);
    // Filed under the state id because reranks finish in varying order; the admission step reads
    // them back in state order.
    selected_by_state[p.state.state_id] = std::move(selection);
  };

  {
    // Every slot goes back however the wait ends, so an abandoned rerank never
    // holds admission budget and one still waiting for a slot never starts.
    struct ReleaseSlots {
      // Refers to the vector declared outside this block, which therefore outlives the guard. The
      // destructor runs at the closing brace, also when take rethrows an interrupt.
      std::vector<Prepared>& prepared;
      ~ReleaseSlots() {
        for (auto& p : prepared) {
          if (p.rerank.slot) p.rerank.slot->release();
        }
      }
    } release{prepared};
    // Never lies before the present moment: if the stage deadline has already passed, the time
    // left is zero and not negative.
    const double wait_deadline_s = now() + std::max(0.0, stage_deadline_s - now());
    for (;;) {
      Prepared* next = nullptr;
      bool pending = false;
      // Looks for the first finished rerank in state order. pending stays false only when all of
      // them have been handled, which ends the loop.
      for (auto& p : prepared) {
        if (p.completed) continue;
        pending = true;
        if (p.rerank.cell->done()) {
          next = &p;
          break;
        }
      }
      if (!pending) break;
      if (next) {
        take(*next);
        continue;
      }
      // Tested only when no finished rerank is waiting, so results that are ready at the deadline
      // still go through take and get their own status.
      const double left = wait_deadline_s - now();
      if (left <= 0.0) break;
      for (auto& p : prepared) {
        if (!p.completed) {
          // Waits on the first unfinished rerank for 10 ms at most and then scans again, so
          // another one that finishes meanwhile is noticed soon. With 4 ms left it waits only
          // those 4 ms.
          p.rerank.cell->wait_for(rt::deadline::Deadline::after(std::min(left, 0.01)));
          break;
        }
      }
    }
  }

  bool timed_out = completed_timeout;
  for (auto& p : prepared) {
    if (p.completed) continue;
    // A late result is never read and its stage cache never merged.
    if (!p.rerank.slot->admitted()) {
      reports[p.report]["status"] = "rerank_admission_exhausted";
    } else {
      reports[p.report]["status"] = "rerank_timeout";
      timed_out = true;
    }
  }
  // A rerank that ran past the deadline may still write the persistent rerank
  // cache after the lane moved on; one that never got a slot never ran.
  if (timed_out && accounting) accounting->mark_incomplete("evidence_state_rerank_timeout", "rerank_persistent");

  // ---- admissions and the report ----
  std::vector<std::pair<EvidenceState, Rows>> pairs;
  // Walks states and not the map, whose order is that of the id strings, so the merge receives the
  // selections in the order the parser returned the states. States without a selection are left
  // out.
  for (const auto& state : states) {
    const auto it = selected_by_state.find(state.state_id);
    if (it != selected_by_state.end()) pairs.emplace_back(state, it->second);
  }
  std::vector<EvidenceStateAdmission> admissions =
      merge_state_admissions(pairs, EVIDENCE_STATE_MAX_PER_STATE, EVIDENCE_STATE_MAX_TOTAL);

  Json state_reports = Json::array();
  // Moves the reports away, so no later step may add a status; this has to follow the sweep.
  for (auto& report : reports) state_reports.push_back(std::move(report));
  // An empty status here differs from the early returns: the lane ran through, and the outcome
  // still carries its states and their reports. The admission count is taken before admissions is
  // moved into the outcome below.
  Json meta{{"enabled", true},
            {"version", EVIDENCE_STATE_VERSION},
            {"status", admissions.empty() ? "empty" : "selected"},
            {"beam_width", EVIDENCE_STATE_BEAM_WIDTH},
            {"cache_hit", cache_hit ? 1 : 0},
            {"grounding_cards", cards.size()},
            {"controller", std::move(controller)},
            {"states", std::move(state_reports)},
            {"selected_candidates", admissions.size()}};
  // Written only when the request has a deadline; it measures the time left for the whole request,
  // not for this stage, and bottoms out at 0.
  if (args.request_deadline_s) meta["budget_remaining_s"] = std::max(0.0, *args.request_deadline_s - now());
  EvidenceStateOutcome outcome;
  outcome.states = std::move(states);
  outcome.admissions = std::move(admissions);
  outcome.meta = std::move(meta);
  return outcome;
}

}  // namespace kavri::local_search::evidence_state
