// The plan builder of modes normal and ultra.
#include <algorithm>
#include <string>
#include <vector>

#include "kavri/text/keybert_keywords/keybert_keywords.h"
#include "kavri/search/local_search/plans/builders.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::plans {

namespace {

const rt::log::Logger& log() { return detail::logger(); }

// The prose part of a code issue query for the keyword extraction. The issue-form
// reader that masks pasted code and form scaffolding is not part of this build, so
// the view is the query itself, as it is for a query without separable prose.
std::string code_query_prose_view(const std::string& query) { return query; }

// Keeps unscored keywords, marked by nullopt, apart from scored ones.
std::optional<ScoreMap> non_empty(const std::map<std::string, double>& scores) {
  if (scores.empty()) return std::nullopt;
  return scores;
}

// Keeps the order of first appearance: A, B, A becomes A, B. The search over the output is
// quadratic, which suits the few reasons one build collects.
std::vector<std::string> first_occurrences(const std::vector<std::string>& reasons) {
  std::vector<std::string> out;
  for (const auto& r : reasons)
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  return out;
}

// Collects a job's value or its exception. A key without a job returns neither, so callers test
// for the value first and then for the error. T has to fit what the job put into its std::any. An
// interrupt is passed on instead of being stored as a failure.
template <class T>
std::pair<std::optional<T>, std::exception_ptr> wait_job(const StartedPlanningJobs& jobs, std::string_view key) {
  PlanningJobCell cell = find_planning_job(jobs, key);
  if (!cell) return {std::nullopt, nullptr};
  try {
    return {planning_job_result<T>(cell), nullptr};
  } catch (const rt::KeyboardInterrupt&) {
    throw;
  } catch (...) {
    return {std::nullopt, std::current_exception()};
  }
}

// The cut is taken by value so that its lists can be moved, while the trace is copied into shared
// ownership and does not depend on the job's selection afterwards.
NoIndexQueryPlan generated_plan(std::string name, std::string query_text, detail::ScoredGeneratedKeywords cut,
                                double weight, const models::KeywordSelectionTrace& trace) {
  NoIndexQueryPlan plan;
  plan.name = std::move(name);
  plan.query_text = std::move(query_text);
  plan.keywords = std::move(cut.keywords);
  plan.semantic_weight = weight;
  if (cut.scores && !cut.scores->empty()) plan.kw_scores = std::move(cut.scores);
  plan.keyword_trace = std::make_shared<const models::KeywordSelectionTrace>(trace);
  return plan;
}

}  // namespace

// The strategy is checked first, so an unsupported one throws even for a grep query, and a grep
// query returns before any client is used. Otherwise the query's own keywords and the
// deterministic plans come first and model plans are appended to them. From then on, the exits
// other than the QMD one go through finish, and the deterministic plans are kept there even when
// no model channel delivers.
PlanBuildResult build_normal_query_plans(const std::string& query, const ClientsRef& clients,
                                         const config::Config& config, const NormalPlanOptions& options) {
  // 1. Strategy.
  if (options.expansion_strategy != "rewrite" && options.expansion_strategy != "decompose")
    throw rt::ValueError("Unsupported expansion strategy: " + options.expansion_strategy);
  // 2. A pure grep query plans without any model.
  if (auto grep = detail::build_pure_grep_query_plans(query, options.extra_query_terms)) return std::move(*grep);

  // 3. Switches, weights and budgets.
  std::vector<std::string> degrade_reasons;
  // Null clients leave settings null, which makes has_llm and use_qmd false below; planning then
  // rests on the deterministic plans.
  const SettingsRef settings = clients ? clients->settings : nullptr;
  const auto& search = config.search;
  const auto& deadline_s = options.deadline_s;
  const bool code_mode = options.code_mode;
  const bool decompose = options.expansion_strategy == "decompose";
  const std::string nlp_query = code_mode ? code_query_prose_view(query) : query;
  const auto& policy = search.query_policy();
  const bool skill_mode = policy.literal_discovery_applies(code_mode);
  const bool has_llm = settings && settings->has_llm();
  const bool llm_channels = search.query_llm_channels_enabled;
  const bool generative_enabled = llm_channels && policy.document_expansion;
  // Decompose rules QMD out, so subqueries come only from the LLM channels. The settings test must
  // precede has_qmd, which would otherwise be called on null.
  const bool use_qmd =
      !decompose && generative_enabled && search.noindex_qmd_expand && settings && settings->has_qmd();
  ModelChannelSwitches sw;
  sw.decompose = decompose;
  sw.phrases_enabled = options.include_phrase_semantics && llm_channels && search.phrase_weight > 0.0 &&
                       detail::phrase_channel_applies(code_mode, search.query_expansion_target);
  // Covers rewriting and decomposing alike; sw.decompose picks which of the two operations is
  // built.
  sw.expand_enabled = generative_enabled && search.llm_kw_weight > 0.0;
  // A query without CJK ideographs gets no translation call. The flag also takes part in the
  // choice of weights below.
  sw.english_enabled = llm_channels && search.english_weight > 0.0 && detail::has_cjk(query);
  // This channel and the next exclude each other: one needs code mode, the other its absence. It
  // is also the only switch that tests has_llm, which matters at the early exit further down.
  sw.code_hyde_enabled = generative_enabled && code_mode && has_llm;
  sw.hyde_enabled = generative_enabled && search.hyde_kw_weight > 0.0 && !code_mode;
  sw.reasoning_enabled = options.include_reasoning_semantics && generative_enabled;
  sw.skill_enabled = llm_channels && policy.capability_expansion;
  // sw.decompose does not count here, since it selects a variant of expansion and is no channel
  // itself.
  const bool llm_channels_selected = sw.phrases_enabled || sw.expand_enabled || sw.hyde_enabled ||
                                     sw.english_enabled || sw.code_hyde_enabled || sw.reasoning_enabled ||
                                     sw.skill_enabled;
  const PlanWeights weights = detail::select_code_mode_weights(code_mode, sw.english_enabled);
  // The length of this list limits rewrites, subqueries and skill capabilities alike; each
  // accepted text takes the weight at its own index.
  const std::vector<double> expand_weights(weights.expand.begin(), weights.expand.end());

  double llm_timeout_s = search.noindex_planning_timeout_s;
  // A budget of 10 s with 4 s left on the deadline becomes 4 s. An overrun deadline gives 0
  // instead of a negative value, and the checks below read 0 as no budget.
  if (!deadline_s.is_none()) llm_timeout_s = std::max(0.0, std::min(llm_timeout_s, *deadline_s.remaining()));
  // Fixes the end of the model stage as a point in time. It is computed before the keyword
  // extraction, so time spent there, or in a failed QMD attempt, comes out of the same budget.
  const rt::deadline::Deadline semantic_deadline_s =
      rt::deadline::earliest(rt::deadline::Deadline::after(llm_timeout_s), deadline_s);

  SemanticChannelRequest channel_request;
  channel_request.clients = clients;
  channel_request.query = query;
  channel_request.semantic_query = query;
  channel_request.intent = options.intent;
  channel_request.code_mode = code_mode;
  channel_request.code_lang = options.code_lang;
  channel_request.project_context = options.project_context;
  channel_request.provider_search = options.provider_search;
  channel_request.expand_count = expand_weights.size();
  channel_request.llm_timeout_s = llm_timeout_s;
  channel_request.semantic_deadline_s = semantic_deadline_s;
  channel_request.limit_semantic_admission = !deadline_s.is_none();
  channel_request.switches = sw;

  // 4. The model channels start in the background before the keyword extraction.
  std::shared_ptr<rt::workers::ResultCell<query_semantics::PreparedQuerySemantics>> semantics_job;
  // The channels run while the keyword extraction below is busy, so the two waits overlap. With
  // QMD chosen nothing starts here, and the channels are called later only if QMD fails.
  if (!use_qmd && has_llm && llm_channels_selected && llm_timeout_s > 0.0) {
    auto operations = detail::semantic_operations(channel_request);
    // The worker's lambda owns its copies, because this function can leave through an exception
    // while the worker is still running.
    semantics_job = rt::workers::submit_with_context(
        [query, operations = std::move(operations), intent = options.intent, semantic_deadline_s] {
          return query_semantics::prepare_query_semantics(query, operations, intent, semantic_deadline_s);
        },
        PLAN_SEMANTICS_THREAD);
  }

  // 5. The query's own keywords, under the planning deadline.
  std::vector<std::string> kw_nlp;
  std::optional<ScoreMap> nlp_scores;
  std::map<std::string, std::vector<double>> embeddings;
  TraceRef nlp_keyword_trace;
  // Only a timeout is absorbed here. Another failure of the extraction leaves the function instead
  // of turning into a degrade reason.
  try {
    const auto budget = policy.nlp_budget(code_mode);
    auto selection = call_planning_operation(
        clients,
        [nlp_query, settings, budget, stopwords = options.raw_stopwords, code_mode](ClientsRef stage) {
          nlp::ExtractOptions extract;
          extract.max_keywords = budget;
          extract.stopwords = stopwords.get();
          extract.code_mode = code_mode;
          // No separate query is given because the text is the query itself; the extractions from
          // model text further down pass the query as second argument.
          return nlp::extract_query_keywords(nlp_query, std::nullopt, settings.get(), stage.get(), extract);
        },
        deadline_s, std::string(incomplete_reasons::NLP_KEYWORD_SCORING_TIMEOUT));
    kw_nlp = selection.keywords;
    nlp_scores = non_empty(selection.scores);
    embeddings = selection.embeddings;
    nlp_keyword_trace = std::make_shared<const models::KeywordSelectionTrace>(selection.trace);
  } catch (const rt::TimeoutError&) {
    // Falls back to the query's lexical terms. Scores, trace and embeddings keep their empty
    // values, so the keyword plan is unscored and query_embedding stays unset.
    kw_nlp = deterministic_lexical_terms(query);
    degrade_reasons.emplace_back(degrade_reasons::PLANNING_DEADLINE_EXCEEDED);
  }

  // 6.-8. The query embedding, the keyword plan and the path metadata.
  std::optional<std::vector<double>> query_embedding;
  // Reuses the vector that came with the extraction instead of requesting one again; without an
  // entry, the result has no query embedding.
  if (auto it = embeddings.find(keybert_keywords::QUERY_EMBEDDING_KEY); it != embeddings.end())
    query_embedding = it->second;
  // The keyword plan must not be empty. When no keywords were found, the whole query serves as the
  // only one, and the count below is 1.
  if (kw_nlp.empty()) kw_nlp = {query};
  std::vector<std::string> code_hyde_phrases;
  // The counters are listed from the start, so a channel that adds nothing shows 0 and not a
  // missing entry.
  PathMeta path_meta = {{std::string(path_meta_keys::NLP_KEYWORDS), static_cast<std::int64_t>(kw_nlp.size())}};
  for (auto key : {path_meta_keys::REASONING_KEYWORDS, path_meta_keys::SKILL_CAPABILITY_KEYWORDS,
                   path_meta_keys::PHRASES_KEYWORDS, path_meta_keys::QMD_LEX_KEYWORDS, path_meta_keys::HYDE_KEYWORDS,
                   path_meta_keys::CODE_HYDE_KEYWORDS, path_meta_keys::ENGLISH_KEYWORDS, path_meta_keys::EXPAND_PATHS,
                   path_meta_keys::EXPAND_KEYWORDS, path_meta_keys::EXTRA_KEYWORDS,
                   path_meta_keys::QUERY_ANCHOR_KEYWORDS})
    path_meta.emplace_back(std::string(key), 0);
  std::vector<NoIndexQueryPlan> plans;
  {
    NoIndexQueryPlan nlp_plan;
    nlp_plan.name = std::string(plan_names::NLP);
    nlp_plan.query_text = query;
    nlp_plan.keywords = kw_nlp;
    nlp_plan.semantic_weight = detail::NLP_PLAN_BASE_WEIGHT;
    nlp_plan.kw_scores = nlp_scores;
    nlp_plan.keyword_trace = nlp_keyword_trace;
    plans.push_back(std::move(nlp_plan));
  }

  // 9. Deterministic plans.
  if (skill_mode) plans = detail::skill_literal_term_plans(query, plans, options.raw_stopwords);
  // This plan and the next come before the first early exit, so a result without any model output
  // has them too.
  detail::append_cjk_query_anchor_plan(query, plans, path_meta);
  detail::append_extra_query_plan(plans, path_meta, options.extra_query_terms);

  // Captures by reference and moves the locals out, so it may be called only once, as the last
  // step; plans and path_meta must not be read afterwards. Filtering here gives the exits that use
  // it the same treatment.
  auto finish = [&]() {
    plans = detail::filter_query_literal_plan_fragments(query, plans, path_meta, options.raw_stopwords);
    return PlanBuildResult{std::move(plans), std::move(degrade_reasons), std::move(path_meta),
                           std::move(code_hyde_phrases), std::move(query_embedding)};
  };

  // 10. The local expansion path takes over, or hands the request back.
  if (use_qmd) {
    try {
      QmdPlanOptions qmd;
      qmd.intent = options.intent;
      qmd.code_mode = code_mode;
      qmd.code_lang = options.code_lang;
      qmd.extra_query_terms = options.extra_query_terms;
      qmd.query_embedding = query_embedding;
      qmd.nlp_keyword_trace = nlp_keyword_trace;
      qmd.deadline_s = deadline_s;
      qmd.raw_stopwords = options.raw_stopwords;
      qmd.project_context = options.project_context;
      // Returned as it is, without finish. The keywords, scores, trace and embedding found above
      // are handed over so that they need not be extracted again; none of them is moved, which
      // leaves them and the plans intact for the LLM path if this call throws.
      return build_normal_plans_qmd(query, clients, config, kw_nlp, nlp_scores, qmd);
    } catch (const rt::KeyboardInterrupt&) {
      throw;
    } catch (const std::exception&) {
      log().warning("QMD expand failed, falling back to LLM path{}", rt::log::exception_text());
      degrade_reasons.emplace_back(degrade_reasons::QMD_EXPAND_FAILED);
      // A failed expansion and a spent deadline are separate reasons, so both can be listed for
      // one attempt.
      if (deadline_s.expired()) degrade_reasons.emplace_back(degrade_reasons::PLANNING_DEADLINE_EXCEEDED);
    }
  }

  // 11.-12.
  if (code_mode) detail::append_code_literal_plan(query, plans, path_meta);
  // Taken after the last deterministic plan and before the first model plan, so that the
  // reweighting at the end can tell the two groups apart. A new model plan must not be added above
  // this line.
  const std::size_t deterministic_plan_count = plans.size();

  // 13. Early exits: no endpoint, no channel, no budget.
  if (!has_llm) {
    // The code_hyde switch is not in the list because it requires has_llm and is therefore false
    // here; code mode reports its own reason below.
    if (sw.phrases_enabled || sw.expand_enabled || sw.hyde_enabled || sw.english_enabled || sw.reasoning_enabled ||
        sw.skill_enabled)
      degrade_reasons.emplace_back(degrade_reasons::LLM_KEYWORDS_UNAVAILABLE);
    if (code_mode) degrade_reasons.emplace_back(degrade_reasons::CODE_HYDE_UNAVAILABLE);
    return finish();
  }
  // Nothing was asked of the models, so no degrade reason is added.
  if (!llm_channels_selected) return finish();
  // Has to come before the model results: with a budget of 0 no background job was started, and an
  // inline call would begin with no time left.
  if (llm_timeout_s <= 0.0) {
    degrade_reasons.emplace_back(degrade_reasons::PLANNING_DEADLINE_EXCEEDED);
    return finish();
  }

  // 14. The model results.
  const query_semantics::PreparedQuerySemantics semantics =
      semantics_job ? semantics_job->get()
                    : query_semantics::prepare_query_semantics(query, detail::semantic_operations(channel_request),
                                                               options.intent, semantic_deadline_s);
  // An empty semantics_job at this point means that QMD was tried and failed, since the other
  // conditions for starting it have been checked; the channels were then called inline. Their
  // reasons join those gathered so far.
  degrade_reasons.insert(degrade_reasons.end(), semantics.degrade_reasons.begin(), semantics.degrade_reasons.end());
  const Texts& phrases = semantics.phrases;
  const std::string& hyde_doc = semantics.hyde_document;
  // Only the slot that matches the strategy can have been filled, and the steps below treat both
  // kinds of text alike.
  const Texts& expanded_queries = decompose ? semantics.decompositions : semantics.rewrites;
  const std::string& english_query = semantics.translation;
  // A copy, since step 17 replaces it with the scored list. The references around it point into
  // semantics, which lives until the function ends.
  Texts code_hyde_kw = semantics.code_hyde_keywords;
  code_hyde_phrases = semantics.code_hyde_phrases;
  const std::string& reasoning_text = semantics.reasoning;

  // 15. The deadline passed while the channels ran: only the deterministic plans.
  if (!deadline_s.is_none() && deadline_s.expired()) {
    degrade_reasons.emplace_back(degrade_reasons::PLANNING_DEADLINE_EXCEEDED);
    // The model texts make no plans here, though code_hyde_phrases, set above, still goes out with
    // the result. The channels may have reported the same deadline reason already, so repeats are
    // removed.
    auto result = finish();
    result.degrade_reasons = first_occurrences(result.degrade_reasons);
    return result;
  }

  // 16. Every keyword job starts at once.
  detail::PlanningJobSpecs keyword_specs;
  if (!code_hyde_kw.empty()) {
    // The key and the type returned into the std::any have to agree with the wait_job call in step
    // 17; the compiler does not check either.
    keyword_specs.emplace_back(
        "code_hyde", detail::PlanningJobSpec{[query, code_hyde_kw](ClientsRef stage) -> std::any {
                                               return detail::score_generated_keywords_against_query(
                                                   query, code_hyde_kw, *stage, true);
                                             },
                                             std::string(incomplete_reasons::CODE_HYDE_KEYWORD_SCORING_TIMEOUT)});
  }
  if (!reasoning_text.empty()) {
    // The job's lambda holds this stopword set itself, so the pointer given to the extraction
    // stays valid while it runs.
    auto stopwords = detail::reasoning_keyword_stopwords(options.raw_stopwords, code_mode);
    keyword_specs.emplace_back(
        "reasoning",
        detail::PlanningJobSpec{[reasoning_text, query, settings, stopwords, code_mode](ClientsRef stage) -> std::any {
                                  nlp::ExtractOptions extract;
                                  extract.max_keywords = 15;
                                  extract.stopwords = stopwords.get();
                                  extract.code_mode = code_mode;
                                  return nlp::extract_query_keywords(reasoning_text, query, settings.get(),
                                                                     stage.get(), extract);
                                },
                                std::string(incomplete_reasons::REASONING_KEYWORD_SCORING_TIMEOUT)});
  }
  for (auto& spec : detail::common_llm_keyword_specs(query, settings, phrases, hyde_doc, expanded_queries,
                                                     english_query, expand_weights.size(), sw.english_enabled))
    keyword_specs.push_back(std::move(spec));
  // With 5 descriptions and 3 weights, only the first 3 are used. The same count bounds the jobs
  // here and the plan loop in step 20, which keeps expand_weights[i] in range there.
  const std::size_t capability_count = std::min(semantics.skill_capabilities.size(), expand_weights.size());
  for (std::size_t i = 0; i < capability_count; ++i) {
    keyword_specs.emplace_back(
        indexed_plan_name(plan_names::SKILL_CAPABILITY_PREFIX, i),
        detail::PlanningJobSpec{[text = semantics.skill_capabilities[i], query, settings,
                                 stopwords = options.raw_stopwords](ClientsRef stage) -> std::any {
                                  nlp::ExtractOptions extract;
                                  extract.max_keywords = 10;
                                  extract.stopwords = stopwords.get();
                                  return nlp::extract_query_keywords(text, query, settings.get(), stage.get(),
                                                                     extract);
                                },
                                std::string(incomplete_reasons::SKILL_CAPABILITY_KEYWORD_SCORING_TIMEOUT)});
  }
  // The jobs are started before the first wait, so the waits below overlap instead of adding up,
  // and all of them share the caller's deadline.
  const StartedPlanningJobs keyword_jobs = start_planning_jobs(clients, keyword_specs, deadline_s);

  // 17. Hypothetical code: scored when the scoring job delivers, else as generated.
  std::optional<ScoreMap> code_hyde_scores;
  if (!code_hyde_kw.empty()) {
    auto [scored, error] = wait_job<detail::ScoredGeneratedKeywords>(keyword_jobs, "code_hyde");
    if (scored) {
      // Keywords and scores are replaced together, so the scores belong to the list that goes into
      // the plan. After a timeout or failure the generated order stays, without scores.
      code_hyde_kw = std::move(scored->keywords);
      code_hyde_scores = std::move(scored->scores);
    } else if (error && detail::is_timeout(error)) {
      degrade_reasons.emplace_back(degrade_reasons::PLANNING_DEADLINE_EXCEEDED);
    } else if (error) {
      log().warning("Noindex Code HyDE keyword scoring failed; using generated order{}", detail::describe(error));
      degrade_reasons.emplace_back(degrade_reasons::CODE_HYDE_SCORING_FAILED);
    }
  }
  // Called even with an empty list, when the channel was off or gave nothing.
  detail::append_code_hyde_plan(code_hyde_kw, plans, path_meta, weights.hyde, code_hyde_scores);

  // 18. Reasoning.
  if (!reasoning_text.empty()) {
    auto [selection, error] = wait_job<models::QueryKeywordSelection>(keyword_jobs, "reasoning");
    if (selection) {
      // The cut may leave nothing; then there is no plan, no degrade reason, and the counter stays
      // 0.
      auto cut = detail::autocut_scored_generated_keywords(selection->keywords, non_empty(selection->scores));
      if (!cut.keywords.empty()) {
        meta_set(path_meta, path_meta_keys::REASONING_KEYWORDS, static_cast<std::int64_t>(cut.keywords.size()));
        plans.push_back(generated_plan(std::string(plan_names::REASONING), reasoning_text, std::move(cut),
                                       weights.reasoning, selection->trace));
      }
    } else if (error && detail::is_timeout(error)) {
      degrade_reasons.emplace_back(degrade_reasons::PLANNING_DEADLINE_EXCEEDED);
    } else if (error) {
      log().warning("Noindex reasoning keyword extraction failed{}", detail::describe(error));
      degrade_reasons.emplace_back(degrade_reasons::REASONING_KEYWORDS_FAILED);
    }
  }

  // 19. Phrases, hypothetical document, expansions, translation.
  detail::CommonLlmPlanArgs common;
  // A pointer to the local list, which must outlive the append call below.
  common.keyword_jobs = &keyword_jobs;
  common.phrases = phrases;
  common.hyde_doc = hyde_doc;
  common.expanded_queries = expanded_queries;
  common.english_query = english_query;
  common.w_phrases = weights.phrases;
  common.w_hyde = weights.hyde;
  common.w_english = weights.english;
  common.expand_weights = expand_weights;
  common.english_enabled = sw.english_enabled;
  // Gives plan names such as subquery_0 for decompose and expand_0 for rewrite. The job keys do
  // not depend on it.
  common.expansion_name_prefix = decompose ? "subquery" : "expand";
  detail::append_common_llm_plans(query, plans, path_meta, degrade_reasons, common);

  // 20. Skill capabilities, one plan per description that keeps keywords.
  for (std::size_t i = 0; i < capability_count; ++i) {
    // One name serves as job key and plan name, so it has to be built as it was when the jobs were
    // described.
    const std::string name = indexed_plan_name(plan_names::SKILL_CAPABILITY_PREFIX, i);
    auto [selection, error] = wait_job<models::QueryKeywordSelection>(keyword_jobs, name);
    if (selection) {
      auto cut = detail::autocut_scored_generated_keywords(selection->keywords, non_empty(selection->scores));
      if (!cut.keywords.empty()) {
        // Summed up because the descriptions share one counter: 4 keywords and then 6 give 10.
        meta_set(path_meta, path_meta_keys::SKILL_CAPABILITY_KEYWORDS,
                 meta_get(path_meta, path_meta_keys::SKILL_CAPABILITY_KEYWORDS).value_or(0) +
                     static_cast<std::int64_t>(cut.keywords.size()));
        // The expansion weights are used a second time, by position, so the first description
        // weighs as much as the first expanded query.
        plans.push_back(generated_plan(name, semantics.skill_capabilities[i], std::move(cut), expand_weights[i],
                                       selection->trace));
      }
    } else if (error && detail::is_timeout(error)) {
      degrade_reasons.emplace_back(degrade_reasons::PLANNING_DEADLINE_EXCEEDED);
    } else if (error) {
      log().warning("Skill capability keyword extraction failed{}", detail::describe(error));
      degrade_reasons.emplace_back(degrade_reasons::SKILL_CAPABILITY_KEYWORDS_FAILED);
    }
  }

  // 21.-22. The keyword plan's weight, then the filter.
  plans = detail::reweight_nlp_plan(std::move(plans), deterministic_plan_count, weights);
  // Must follow the reweighting, as finish moves plans into the result and leaves nothing to
  // reweight.
  return finish();
}

}  // namespace kavri::local_search::plans
