// Normal planning through the local expansion model: one expansion call writes the
// lexical phrases, one translation beside it serves a CJK query.
#include <algorithm>
#include <string>
#include <vector>

#include "kavri/search/local_search/plans/builders.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::plans {

namespace {

using detail::OperationOutcome;

// Plans a query in two phases. First an expansion call and, for some CJK queries, a translation
// run side by side on workers; then the plans are put together in order: the query's own keywords,
// literals and anchors, extra terms, one plan per expanded phrase, and the translation. The phases
// share one deadline. Failure of the expansion ends the build with an exception, while failure of
// the translation only adds a degrade reason.
const rt::log::Logger& log() { return detail::logger(); }

// A deadline without a limit would read as 0 here, so callers must test is_none first.
double remaining_s(const rt::deadline::Deadline& deadline) { return deadline.remaining().value_or(0.0); }

// Rethrows the stored exception to learn its type. The pointer must not be null, so callers check
// for a failure before asking.
bool is_deadline_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const PlanningDeadlineExceeded&) {
    return true;
  } catch (...) {
    return false;
  }
}

// A task of the model phase: its outcome cell, or none when it never started.
template <class V>
using Task = std::shared_ptr<rt::workers::ResultCell<OperationOutcome<V>>>;

// An exception thrown by the task is stored in its outcome, so the waiting side decides whether it
// is fatal.
template <class F>
auto submit_task(F task) {
  return rt::workers::submit_with_context([task = std::move(task)]() mutable {
    return detail::capture_operation_outcome(task);
  });
}

// Runs `fn` on a stage bundle of its own, closed when `fn` ends, so that a task
// outliving the builder never uses the request's transports.
template <class F>
auto on_stage_clients(const ClientsRef& clients, F fn) {
  // This check runs inside the submitted task, so missing clients appear as a failed outcome,
  // which is rethrown when the expansion result is unwrapped.
  if (!clients) throw rt::ValueError("local expansion needs the request's model clients");
  return detail::on_stage_clients(clients, fn);
}

}  // namespace

// Throws PlanningDeadlineExceeded when no time is left at the start or the expansion misses the
// deadline; other expansion errors are passed on. Once the expansion has succeeded, keyword
// scoring that runs out of time only reduces the number of plans.
PlanBuildResult build_normal_plans_qmd(const std::string& query, const ClientsRef& clients,
                                       const config::Config& config, const std::vector<std::string>& kw_nlp,
                                       const std::optional<ScoreMap>& nlp_scores, const QmdPlanOptions& options) {
  const SettingsRef settings = clients ? clients->settings : nullptr;
  const auto& search = config.search;
  const auto& deadline_s = options.deadline_s;
  std::vector<std::string> degrade_reasons;
  PathMeta path_meta = {{std::string(path_meta_keys::NLP_KEYWORDS), static_cast<std::int64_t>(kw_nlp.size())},
                        {std::string(path_meta_keys::QMD_LEX_KEYWORDS), 0}};
  if (options.extra_query_terms && !options.extra_query_terms->empty())
    meta_set(path_meta, path_meta_keys::EXTRA_KEYWORDS, 0);

  // Translation needs the language-model channels enabled, settings with a model, a positive
  // weight and CJK text in the query. Missing clients mean missing settings and so no translation.
  const bool english_on = search.query_llm_channels_enabled && settings && settings->has_llm() &&
                          search.english_weight > 0.0 && detail::has_cjk(query);
  // Present from the start because the final filter refreshes only existing keys; it stays 0 if
  // the translation adds no plan.
  if (english_on) meta_set(path_meta, path_meta_keys::ENGLISH_KEYWORDS, 0);
  std::string english_text;

  double qmd_timeout = detail::NOINDEX_QMD_TIMEOUT_S;
  double translation_timeout = search.noindex_planning_timeout_s;
  if (!deadline_s.is_none()) {
    const double remaining = remaining_s(deadline_s);
    // Each call gets the smaller of its own limit and the time left: a 10 s limit with 3 s
    // remaining becomes 3 s. Without a deadline the limits stay as they are.
    qmd_timeout = std::min(qmd_timeout, remaining);
    translation_timeout = std::min(translation_timeout, remaining);
    // Raised before any task is submitted, so there is no running call to account for.
    if (remaining <= 0.0) throw PlanningDeadlineExceeded("QMD planning deadline exhausted");
  }

  // ---- Model phase
  const PlanningChannelFunctions fns = planning_channel_functions();
  const std::string model_name = settings ? settings->qmd_model_name : std::string();
  auto mark_incomplete = [&](std::string_view reason, std::string_view component) {
    detail::mark_planning_cache_incomplete(clients, std::string(reason), std::string(component));
  };
  ChannelCallArgs qmd_args;
  qmd_args.code_mode = options.code_mode;
  qmd_args.code_lang = options.code_lang;
  qmd_args.project_context = options.project_context;
  qmd_args.timeout_s = qmd_timeout;
  // Captures by value because the worker can still be running after this function has thrown;
  // references to locals would then dangle.
  auto run_qmd = [clients, fn = fns.qmd_expand_via_api, query, model_name, qmd_args, deadline_s] {
    return on_stage_clients(clients, [&](const ClientsRef& stage) {
      // Traced on the worker, so a call that never started leaves no record.
      auto channel = [fn, query, model_name, qmd_args, stage] {
        return detail::call_channel(fn, "qmd_expand", query, *stage, model_name, qmd_args);
      };
      // The deadline is enforced on the worker too, so it can be reported in two ways: as a
      // failure in the outcome or as a wait that times out. Both are handled below.
      return call_before_deadline(
          [channel]() mutable { return detail::trace_planner_channel("qmd_expand", channel); }, deadline_s);
    });
  };
  ChannelCallArgs english_args;
  english_args.project_context = options.project_context;
  english_args.timeout_s = translation_timeout;
  auto run_english = [clients, fn = fns.translate_to_english, query, english_args, deadline_s] {
    return on_stage_clients(clients, [&](const ClientsRef& stage) {
      auto channel = [fn, query, english_args, stage] {
        return detail::call_channel(fn, "english_translation", query, *stage, english_args);
      };
      return call_before_deadline(
          [channel]() mutable { return detail::trace_planner_channel("english_translation", channel); },
          deadline_s);
    });
  };

  Task<Texts> qmd_task;
  Task<std::string> english_task;
  bool qmd_marked = false;
  bool english_marked = false;
  Texts lex_phrases;
  std::exception_ptr pending;
  try {
    qmd_task = submit_task(run_qmd);
    // Submitted before the first wait so the two calls overlap; waiting for them in turn does not
    // extend the shared deadline.
    if (english_on) english_task = submit_task(run_english);
    auto waited = qmd_task->wait_for(deadline_s);
    if (waited.timed_out()) {
      mark_incomplete(incomplete_reasons::QMD_PLANNING_TIMEOUT, incomplete_reasons::LLM_QMD_EXPANSION);
      qmd_marked = true;
      throw PlanningDeadlineExceeded("planning deadline exhausted", true);
    }
    auto outcome = std::move(waited).value();
    if (outcome.failure && is_deadline_failure(outcome.failure)) {
      mark_incomplete(incomplete_reasons::QMD_PLANNING_TIMEOUT, incomplete_reasons::LLM_QMD_EXPANSION);
      // Remembers that the time-out was reported, so the release step does not mark the same call
      // again.
      qmd_marked = true;
    }
    // Rethrows a stored failure, which skips the translation wait; a translation still running is
    // then marked by the release step.
    lex_phrases = detail::unwrap_operation_outcome(std::move(outcome));

    if (english_task) {
      auto english_waited = english_task->wait_for(deadline_s);
      bool timed_out = english_waited.timed_out();
      std::exception_ptr failure;
      if (!timed_out) {
        auto english_outcome = std::move(english_waited).value();
        if (english_outcome.failure) {
          // A deadline hit inside the worker is treated like a missed wait and marks the planning
          // cache incomplete. Other translation errors are logged and recorded as degraded without
          // that mark.
          timed_out = is_deadline_failure(english_outcome.failure);
          failure = english_outcome.failure;
        } else {
          english_text = std::move(*english_outcome.value);
        }
      }
      if (timed_out) {
        mark_incomplete(incomplete_reasons::QMD_ENGLISH_TRANSLATION_TIMEOUT, incomplete_reasons::LLM_QUERY_EXPANSION);
        english_marked = true;
        log().warning("Noindex QMD English translation timed out{}",
                      failure ? rt::log::detail::describe_exception(failure) : std::string("\nTimeoutError: timed out"));
        degrade_reasons.emplace_back(degrade_reasons::ENGLISH_TRANSLATION_FAILED);
      } else if (failure) {
        log().warning("Noindex QMD English translation failed{}", rt::log::detail::describe_exception(failure));
        degrade_reasons.emplace_back(degrade_reasons::ENGLISH_TRANSLATION_FAILED);
      }
    }
  } catch (...) {
    // Held back so the release checks below also run on failure; it is rethrown after them.
    pending = std::current_exception();
  }
  // Release: a call still running is marked once, unless its time-out was marked.
  if (qmd_task && !qmd_task->done() && !qmd_marked)
    mark_incomplete(incomplete_reasons::QMD_PLANNING_INFLIGHT_AT_SHUTDOWN, incomplete_reasons::LLM_QMD_EXPANSION);
  if (english_task && !english_task->done() && !english_marked)
    mark_incomplete(incomplete_reasons::QMD_ENGLISH_TRANSLATION_INFLIGHT_AT_SHUTDOWN,
                    incomplete_reasons::LLM_QUERY_EXPANSION);
  // Without an expansion result there is nothing to build phrase plans from, so the error leaves
  // here before any plan is made.
  if (pending) std::rethrow_exception(pending);

  // The chosen list gives each phrase its weight and, by its length, caps the phrases used: five
  // phrases with three weights make three plans. The choice follows whether translation was
  // enabled, not whether it succeeded.
  const auto& lex_weights =
      english_on ? detail::NOINDEX_NORMAL_QMD_LEX_CJK_W : detail::NOINDEX_NORMAL_QMD_LEX_W;

  // ---- Deterministic plans
  std::vector<NoIndexQueryPlan> plans;
  {
    NoIndexQueryPlan nlp;
    nlp.name = std::string(plan_names::NLP);
    nlp.query_text = query;
    nlp.keywords = kw_nlp;
    nlp.semantic_weight = 0.3;
    // An empty score map is left out, so the plan has either usable scores or none.
    if (nlp_scores && !nlp_scores->empty()) nlp.kw_scores = nlp_scores;
    nlp.keyword_trace = options.nlp_keyword_trace;
    plans.push_back(std::move(nlp));
  }
  if (options.code_mode) detail::append_code_literal_plan(query, plans, path_meta);
  // These deterministic plans come before the phrase loop, so they are present even if scoring the
  // first phrase times out.
  detail::append_cjk_query_anchor_plan(query, plans, path_meta);
  detail::append_extra_query_plan(plans, path_meta, options.extra_query_terms);

  // ---- Phrase plans, one keyword selection after the other
  for (std::size_t i = 0; i < lex_phrases.size() && i < lex_weights.size(); ++i) {
    const std::string phrase = lex_phrases[i];
    std::optional<models::QueryKeywordSelection> selection;
    try {
      selection = call_planning_operation(
          clients,
          [phrase, query, settings](ClientsRef stage) {
            return detail::extract_plan_keywords(*stage, phrase, settings.get(), query);
          },
          deadline_s, std::string(incomplete_reasons::QMD_KEYWORD_SCORING_TIMEOUT));
    } catch (const rt::TimeoutError&) {
      degrade_reasons.emplace_back(degrade_reasons::PLANNING_DEADLINE_EXCEEDED);
      // Later phrases share the same deadline, so the loop stops here; plans already built for
      // earlier phrases are kept.
      break;
    }
    Texts keywords = selection->keywords;
    std::optional<ScoreMap> scores;
    if (!selection->scores.empty()) scores = selection->scores;
    if (!keywords.empty()) {
      auto cut = detail::autocut_scored_generated_keywords(keywords, scores);
      keywords = std::move(cut.keywords);
      scores = std::move(cut.scores);
    } else {
      // With no extracted keywords the phrase is split instead, and if that also gives nothing the
      // whole phrase becomes the keyword. Scores are cleared because they belong to the
      // extraction.
      keywords = detail::split_lex_keywords(phrase);
      if (keywords.empty()) keywords = {phrase};
      scores.reset();
    }
    // Adds up over the phrases: 4 keywords, then 3, leave 7.
    meta_set(path_meta, path_meta_keys::QMD_LEX_KEYWORDS,
             meta_get(path_meta, path_meta_keys::QMD_LEX_KEYWORDS).value_or(0) +
                 static_cast<std::int64_t>(keywords.size()));
    NoIndexQueryPlan plan;
    plan.name = indexed_plan_name(plan_names::QMD_LEX_PREFIX, i);
    plan.query_text = phrase;
    plan.keywords = std::move(keywords);
    plan.semantic_weight = lex_weights[i];
    if (scores && !scores->empty()) plan.kw_scores = std::move(scores);
    plan.keyword_trace = std::make_shared<const models::KeywordSelectionTrace>(selection->trace);
    plans.push_back(std::move(plan));
  }

  // ---- The translation's plan
  if (english_on) {
    // Stripped before the comparison, so surrounding white space alone does not make the
    // translation count as different from the query.
    const std::string translated = rt::text::strip(english_text);
    if (detail::translation_differs(translated, query)) {
      try {
        auto english = call_planning_operation(
            clients,
            [translated, query, settings](ClientsRef stage) {
              return nlp::extract_nlp_keywords(translated, query, settings.get(), stage.get());
            },
            deadline_s, std::string(incomplete_reasons::QMD_ENGLISH_KEYWORD_SCORING_TIMEOUT));
        std::optional<ScoreMap> scores;
        if (!english.scores.empty()) scores = english.scores;
        auto cut = detail::autocut_scored_generated_keywords(english.keywords, scores);
        // The score cut can leave nothing, in which case no plan is added and the count keeps its
        // 0.
        if (!cut.keywords.empty()) {
          meta_set(path_meta, path_meta_keys::ENGLISH_KEYWORDS, static_cast<std::int64_t>(cut.keywords.size()));
          NoIndexQueryPlan plan;
          plan.name = std::string(plan_names::ENGLISH);
          plan.query_text = translated;
          plan.keywords = std::move(cut.keywords);
          plan.semantic_weight = detail::NOINDEX_NORMAL_ENGLISH_W;
          if (cut.scores && !cut.scores->empty()) plan.kw_scores = std::move(cut.scores);
          plan.keyword_trace = std::make_shared<const models::KeywordSelectionTrace>(english.trace);
          plans.push_back(std::move(plan));
        }
      } catch (const std::exception&) {
        // Catches time-outs as well as other errors, because the translation is optional and the
        // plans built so far remain usable.
        log().warning("Noindex QMD English keyword extraction failed{}", rt::log::exception_text());
        degrade_reasons.emplace_back(degrade_reasons::ENGLISH_TRANSLATION_FAILED);
      }
    }
  }

  // Runs last so that it sees the complete list and can bring the counts in path_meta into line
  // before both are moved into the result.
  plans = detail::filter_query_literal_plan_fragments(query, plans, path_meta, options.raw_stopwords);
  return PlanBuildResult{std::move(plans), std::move(degrade_reasons), std::move(path_meta), {},
                         options.query_embedding};
}

}  // namespace kavri::local_search::plans
