// The model channels of normal planning: described for the semantic runner, and
// their artifacts turned into plans.
#include <string>
#include <vector>

#include "kavri/text/keybert_keywords/keybert_keywords.h"
#include "kavri/search/local_search/plans/builders.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/rank/hypothetical_channels.h"
#include "kavri/llm/qmd_expand.h"
#include "kavri/text/query_channels/query_channels.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::plans {

namespace {

// Shared by extract_llm_phrases and query_expand. The count n is not carried over, because
// query_expand hands it to its call as a separate argument.
query_channels::PhraseOptions phrase_options(const ChannelCallArgs& args) {
  query_channels::PhraseOptions o;
  o.intent = args.intent;
  o.project_context = args.project_context;
  o.code_mode = args.code_mode;
  o.code_lang = args.code_lang;
  o.timeout_s = args.timeout_s;
  o.raise_on_error = args.raise_on_error;
  return o;
}

// Serves both hypothetical channels. The code language is left out, since only code_hyde_generate
// needs it and passes it beside the options.
hypothetical_channels::ChannelOptions hypothetical_options(const ChannelCallArgs& args) {
  hypothetical_channels::ChannelOptions o;
  o.project_context = args.project_context;
  o.timeout_s = args.timeout_s;
  o.raise_on_error = args.raise_on_error;
  return o;
}

}  // namespace

// Every built-in channel has its function here; a slot left empty would make its
// channel degrade as a failed one.
PlanningChannelFunctions builtin_planning_channel_functions() {
  // The lambdas capture nothing; what a call needs arrives as text, clients and ChannelCallArgs.
  // Each one copies only the arguments its channel takes, so a field set in ChannelCallArgs has no
  // effect on a channel whose lambda does not read it: provider_search, for one, reaches only
  // multi_query_decompose.
  PlanningChannelFunctions fns;
  fns.translate_to_english = [](const std::string& text, clients::Clients& c, const ChannelCallArgs& args) {
    return query_channels::translate_to_english(text, c, args.project_context, args.timeout_s, args.raise_on_error);
  };
  fns.hyde_generate = [](const std::string& query, clients::Clients& c, const ChannelCallArgs& args) {
    return hypothetical_channels::hyde_generate(query, c, hypothetical_options(args));
  };
  fns.code_hyde_generate = [](const std::string& query, clients::Clients& c, const ChannelCallArgs& args) {
    return hypothetical_channels::code_hyde_generate(query, c, args.code_lang, hypothetical_options(args));
  };
  fns.skill_capability_expand = [](const std::string& query, clients::Clients& c, const ChannelCallArgs& args) {
    query_channels::SkillCapabilityOptions o;
    o.intent = args.intent;
    o.timeout_s = args.timeout_s;
    o.raise_on_error = args.raise_on_error;
    return query_channels::skill_capability_expand(query, c, o);
  };
  fns.reasoning_expand = [](const std::string& query, clients::Clients& c, const ChannelCallArgs& args) {
    query_channels::ReasoningOptions o;
    o.project_context = args.project_context;
    o.code_mode = args.code_mode;
    o.timeout_s = args.timeout_s;
    o.raise_on_error = args.raise_on_error;
    return query_channels::reasoning_expand(query, c, o);
  };
  fns.extract_llm_phrases = [](const std::string& query, clients::Clients& c, const ChannelCallArgs& args) {
    return query_channels::extract_llm_phrases(query, c, phrase_options(args));
  };
  fns.query_expand = [](const std::string& query, clients::Clients& c, const ChannelCallArgs& args) {
    return query_channels::query_expand(query, c, args.n, phrase_options(args));
  };
  fns.multi_query_decompose = [](const std::string& query, clients::Clients& c, const ChannelCallArgs& args) {
    query_channels::DecomposeOptions o;
    o.project_context = args.project_context;
    o.intent = args.intent;
    o.provider_search = args.provider_search;
    o.timeout_s = args.timeout_s;
    o.raise_on_error = args.raise_on_error;
    return query_channels::multi_query_decompose(query, c, o);
  };
  // The one slot with a model name in its signature. It reads neither intent nor raise_on_error,
  // so setting them changes nothing for this call.
  fns.qmd_expand_via_api = [](const std::string& query, clients::Clients& c, const std::string& model_name,
                              const ChannelCallArgs& args) {
    // Has to come before *c.llm below, which would dereference a null pointer when no route is
    // configured.
    if (!c.llm) throw rt::RuntimeError("the LLM route is not configured");
    qmd_expand::QmdExpandOptions o;
    o.code_mode = args.code_mode;
    o.code_lang = args.code_lang;
    o.project_context = args.project_context;
    o.timeout_s = args.timeout_s;
    // Borrowed from the clients object, which keeps ownership for the length of the call.
    o.accounting = c.cache_accounting.get();
    // Only the lexical phrases of the expansion are handed on; the rest of the result is dropped.
    return qmd_expand::qmd_expand_via_api(query, *c.llm, model_name, o).lex_phrases;
  };
  return fns;
}

// The default table is built once, when this variable is initialised, and stands until a context
// sets another one. A replacement reaches the operations built after it was set, not those already
// built.
const rt::context::ContextVar<PlanningChannelFunctions> PLANNING_CHANNEL_FUNCTIONS(
    "kavri.planning_channel_functions", builtin_planning_channel_functions());

// Returns the current context's table by value, so a caller's copy stays the same if the variable
// is set again later.
PlanningChannelFunctions planning_channel_functions() { return PLANNING_CHANNEL_FUNCTIONS.get(); }

namespace detail {

// Does not return: the exception names the channel, which tells the failure apart from one raised
// inside a channel's own call.
void raise_channel_unavailable(const std::string& name) {
  throw rt::NotImplementedError("query channel " + name + " is not available");
}

namespace {

using query_semantics::CodeHydeResult;

// Wraps one channel call as an operation to be run later; the call itself sits inside the lambda
// and is not made here. A disabled channel yields nullopt. An enabled one carries its name, the
// reasons to report on failure and on timeout, and the deadline and admission flag of the request.
template <class R, class Call>
std::optional<query_semantics::SemanticOperation<R>> channel(bool enabled, const SemanticChannelRequest& request,
                                                             const char* name, const char* failure_reason,
                                                             const char* timeout_reason, Call call) {
  if (!enabled) return std::nullopt;
  return query_semantic_operation(
      request.clients, [call = std::move(call)](ClientsRef c) -> R { return call(*c); }, name, failure_reason,
      timeout_reason, request.semantic_deadline_s, request.limit_semantic_admission);
}

// The starting point for the arguments of each channel. A channel adds only the fields it uses and
// leaves the others at their defaults.
ChannelCallArgs base_args(const SemanticChannelRequest& request) {
  ChannelCallArgs args;
  args.timeout_s = request.llm_timeout_s;
  // A failure has to leave the call as an exception; otherwise a failed call could not be told
  // from an empty answer, and its failure_reason would go unreported.
  args.raise_on_error = true;
  return args;
}

}  // namespace

// Turns the request into one optional operation per channel, without running any.
// build_normal_query_plans passes the set to prepare_query_semantics, on a background worker or
// inline, so each lambda captures copies of its function, text and arguments and keeps no
// reference to the request.
query_semantics::QuerySemanticOperations semantic_operations(const SemanticChannelRequest& request) {
  // One snapshot of the table serves all channels, so they come from the same set of functions.
  const PlanningChannelFunctions fns = planning_channel_functions();
  const auto& sw = request.switches;
  const std::string query = request.query;
  query_semantics::QuerySemanticOperations ops;

  ChannelCallArgs skill = base_args(request);
  skill.intent = request.intent;
  ops.skill_capabilities = channel<Texts>(
      sw.skill_enabled, request, "skill_capability", "skill_capability_failed", "skill_capability_planning_timeout",
      [fn = fns.skill_capability_expand, query, skill](clients::Clients& c) {
        return call_channel(fn, "skill_capability", query, c, skill);
      });

  ChannelCallArgs phrases = base_args(request);
  phrases.intent = request.intent;
  phrases.code_mode = request.code_mode;
  phrases.code_lang = request.code_lang;
  phrases.project_context = request.project_context;
  ops.phrases = channel<Texts>(sw.phrases_enabled, request, "phrases", "phrases_failed", "phrases_planning_timeout",
                               [fn = fns.extract_llm_phrases, query, phrases](clients::Clients& c) {
                                 return call_channel(fn, "phrases", query, c, phrases);
                               });

  // Starts from the phrase arguments, so a field added to those reaches the rewrites too; only the
  // wanted count is extra.
  ChannelCallArgs rewrites = phrases;
  rewrites.n = request.expand_count;
  // Rewrites and decompositions exclude each other. With expansion on, decompose false fills only
  // this slot and decompose true fills only ops.decompositions; with expansion off, both stay
  // empty.
  ops.rewrites = channel<Texts>(sw.expand_enabled && !sw.decompose, request, "query_expand", "query_expand_failed",
                                "query_expand_planning_timeout",
                                [fn = fns.query_expand, query, rewrites](clients::Clients& c) {
                                  return call_channel(fn, "query_expand", query, c, rewrites);
                                });

  // Decomposition gets no code mode or code language, but is the only channel told about
  // provider_search.
  ChannelCallArgs decompose = base_args(request);
  decompose.intent = request.intent;
  decompose.provider_search = request.provider_search;
  decompose.project_context = request.project_context;
  ops.decompositions = channel<Texts>(sw.expand_enabled && sw.decompose, request, "query_decompose",
                                      "query_decompose_failed", "query_decompose_planning_timeout",
                                      [fn = fns.multi_query_decompose, query, decompose](clients::Clients& c) {
                                        return call_channel(fn, "query_decompose", query, c, decompose);
                                      });

  // Base for the four channels below. Translation and the hypothetical document use it unchanged;
  // reasoning and hypothetical code extend their own copies, so the extra field of one does not
  // leak into the other.
  ChannelCallArgs context_only = base_args(request);
  context_only.project_context = request.project_context;
  // The only channel that reads semantic_query instead of query. The normal builder sets both to
  // the same text.
  ops.translation = channel<std::string>(
      sw.english_enabled, request, "english_translation", "english_translation_failed",
      "english_translation_planning_timeout",
      [fn = fns.translate_to_english, text = request.semantic_query, context_only](clients::Clients& c) {
        return call_channel(fn, "english_translation", text, c, context_only);
      });

  ops.hyde = channel<std::string>(sw.hyde_enabled, request, "hyde", "hyde_failed", "hyde_planning_timeout",
                                  [fn = fns.hyde_generate, query, context_only](clients::Clients& c) {
                                    return call_channel(fn, "hyde", query, c, context_only);
                                  });

  ChannelCallArgs reasoning = context_only;
  reasoning.code_mode = request.code_mode;
  ops.reasoning = channel<std::string>(sw.reasoning_enabled, request, "reasoning", "reasoning_expand_failed",
                                       "reasoning_expand_planning_timeout",
                                       [fn = fns.reasoning_expand, query, reasoning](clients::Clients& c) {
                                         return call_channel(fn, "reasoning", query, c, reasoning);
                                       });

  ChannelCallArgs code_hyde = context_only;
  code_hyde.code_lang = request.code_lang;
  ops.code_hyde = channel<CodeHydeResult>(sw.code_hyde_enabled, request, "code_hyde", "code_hyde_failed",
                                          "code_hyde_planning_timeout",
                                          [fn = fns.code_hyde_generate, query, code_hyde](clients::Clients& c) {
                                            return call_channel(fn, "code_hyde", query, c, code_hyde);
                                          });
  return ops;
}

namespace {

const rt::log::Logger& log() { return logger(); }

// An empty map means that nothing was scored, and nullopt says so to the autocut, which takes its
// scores as optional.
std::optional<ScoreMap> non_empty(const std::map<std::string, double>& scores) {
  if (scores.empty()) return std::nullopt;
  return scores;
}

// Puts the separator between parts only: a, b and c with a slash give a/b/c, a single part comes
// back unchanged, and no parts give an empty string.
std::string join(const Texts& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Text, keywords and scores are taken by value and moved in, so a caller that moves its keywords
// here must count them first. The trace may be null.
NoIndexQueryPlan make_plan(std::string name, std::string query_text, Texts keywords, double weight,
                           std::optional<ScoreMap> scores, TraceRef trace) {
  NoIndexQueryPlan plan;
  plan.name = std::move(name);
  plan.query_text = std::move(query_text);
  plan.keywords = std::move(keywords);
  plan.semantic_weight = weight;
  // An empty map is treated like no scores, so kw_scores is filled only when at least one keyword
  // has a score.
  if (scores && !scores->empty()) plan.kw_scores = std::move(scores);
  plan.keyword_trace = std::move(trace);
  return plan;
}

// A missing key counts as 0: adding 3 to it stores 3, and adding 4 after that stores 7.
void add_meta(PathMeta& meta, std::string_view key, std::int64_t delta) {
  meta_set(meta, key, meta_get(meta, key).value_or(0) + delta);
}

// The job's value, or the failure it raised.
template <class T>
std::pair<std::optional<T>, std::exception_ptr> wait_job(const StartedPlanningJobs* jobs, std::string_view key) {
  // There are three outcomes: a value, an exception, or neither when there is no job list or no
  // job under this key. The last one is no failure and gives callers no reason to report.
  PlanningJobCell cell = jobs ? find_planning_job(*jobs, key) : nullptr;
  if (!cell) return {std::nullopt, nullptr};
  try {
    return {planning_job_result<T>(cell), nullptr};
  } catch (const rt::KeyboardInterrupt&) {
    // An interrupt has to pass through; the handler below would store it as an ordinary job
    // failure and planning would go on.
    throw;
  } catch (...) {
    return {std::nullopt, std::current_exception()};
  }
}

}  // namespace

// Appends plans in a fixed order: phrases, hypothetical document, expanded queries, translation.
// The jobs were described by common_llm_keyword_specs and are found here by the same keys, so a
// key changed there must change here too. A failed job costs at most its own plan, and later
// channels still get their turn. Without any jobs, phrases and expansions still make plans from
// their text, while the hypothetical document and the translation make none.
void append_common_llm_plans(const std::string& query, std::vector<NoIndexQueryPlan>& plans, PathMeta& path_meta,
                             std::vector<std::string>& degrade_reasons, const CommonLlmPlanArgs& args) {
  const std::string deadline_reason(degrade_reasons::PLANNING_DEADLINE_EXCEEDED);

  // Phrases: scored against the query when a scoring job ran, else as written.
  if (!args.phrases.empty()) {
    // The limit of 10 equals PHRASE_SCORING_CAP, which bounds the list sent to scoring.
    Texts kw_phrases = nlp::dedupe_keywords(args.phrases, 10);
    if (!kw_phrases.empty()) {
      std::optional<ScoreMap> phrase_scores;
      auto [scored, error] = wait_job<keybert_keywords::ScoredKeywords>(args.keyword_jobs, "phrases");
      // An empty result without an error matches none of the branches and leaves the phrases
      // unscored, in their written order.
      if (scored && !scored->empty()) {
        Texts ranked;
        ScoreMap scores;
        for (const auto& [keyword, score] : *scored) {
          ranked.push_back(keyword);
          // Scores are keyed in lower case while ranked keeps the spelling: API is listed as API
          // but scored under api. Two spellings of one word share an entry, and the later score
          // stays.
          scores[rt::text::lower(keyword)] = score;
        }
        auto cut = autocut_scored_generated_keywords(ranked, scores);
        kw_phrases = std::move(cut.keywords);
        phrase_scores = std::move(cut.scores);
      } else if (error && detail::is_timeout(error)) {
        degrade_reasons.push_back(deadline_reason);
        log().debug("Phrase KeyBERT scoring exceeded planning deadline");
      } else if (error) {
        // No degrade reason is added, as the phrases still make a plan in their written order.
        log().warning("Phrase KeyBERT scoring failed{}", detail::describe(error));
      }
      meta_set(path_meta, path_meta_keys::PHRASES_KEYWORDS, static_cast<std::int64_t>(kw_phrases.size()));
      // The query text joins all phrases received, not just those kept as keywords: 12 phrases
      // give a text of 12, while the keyword list was limited to 10 before the cut.
      plans.push_back(make_plan(std::string(plan_names::PHRASES), join(args.phrases, PHRASE_SEPARATOR),
                                std::move(kw_phrases), args.w_phrases, std::move(phrase_scores), nullptr));
    }
  }

  // Hypothetical document: no plan unless keywords survive the cut.
  if (!args.hyde_doc.empty()) {
    try {
      auto [selection, error] = wait_job<models::QueryKeywordSelection>(args.keyword_jobs, "hyde");
      // Rethrown so that the handlers below can sort a timeout from other failures. With neither
      // error nor selection, the block ends without a plan and without a reason.
      if (error) std::rethrow_exception(error);
      if (selection) {
        auto cut = autocut_scored_generated_keywords(selection->keywords, non_empty(selection->scores));
        if (!cut.keywords.empty()) {
          // Counted before the keywords are moved into the plan, after which their size can no
          // longer be relied on.
          meta_set(path_meta, path_meta_keys::HYDE_KEYWORDS, static_cast<std::int64_t>(cut.keywords.size()));
          plans.push_back(make_plan(std::string(plan_names::HYDE), args.hyde_doc, std::move(cut.keywords),
                                    args.w_hyde, std::move(cut.scores),
                                    std::make_shared<const models::KeywordSelectionTrace>(selection->trace)));
        }
      }
    } catch (const rt::TimeoutError&) {
      log().debug("HyDE keyword extraction exceeded planning deadline");
      degrade_reasons.push_back(deadline_reason);
    } catch (const std::exception&) {
      log().warning("HyDE keyword extraction failed{}", rt::log::exception_text());
      degrade_reasons.emplace_back(degrade_reasons::HYDE_FAILED);
    }
  }

  // Expanded queries: every one within the weights gets its plan, a failed job
  // falling back to the split of the expanded query.
  for (std::size_t i = 0; i < args.expanded_queries.size() && i < args.expand_weights.size(); ++i) {
    const std::string& expanded = args.expanded_queries[i];
    Texts keywords;
    std::optional<ScoreMap> scores;
    TraceRef trace;
    // The job key has the expand prefix even when the texts are subqueries; only the plan name
    // below follows expansion_name_prefix. Index i ties text, job, weight and plan name together,
    // so none of these lists may be reordered alone.
    auto [selection, error] =
        wait_job<models::QueryKeywordSelection>(args.keyword_jobs, indexed_plan_name(plan_names::EXPAND_PREFIX, i));
    if (selection) {
      keywords = selection->keywords;
      scores = non_empty(selection->scores);
      trace = std::make_shared<const models::KeywordSelectionTrace>(selection->trace);
    } else if (error && detail::is_timeout(error)) {
      log().debug("Expand keyword extraction exceeded planning deadline: {}", expanded);
      degrade_reasons.push_back(deadline_reason);
    } else if (error) {
      log().warning("Expand keyword extraction failed: {}{}", expanded, detail::describe(error));
      degrade_reasons.emplace_back(degrade_reasons::QUERY_EXPAND_FAILED);
    }
    // Reached after a timeout, a failure or a missing job, and also when a selection came back
    // without keywords. If the split finds nothing either, the whole expanded query becomes the
    // single keyword.
    if (keywords.empty()) {
      keywords = split_lex_keywords(expanded);
      if (keywords.empty()) keywords = {expanded};
      // Split keywords were never scored, so no scores may stay attached to them.
      scores.reset();
    } else {
      auto cut = autocut_scored_generated_keywords(keywords, scores);
      keywords = std::move(cut.keywords);
      scores = std::move(cut.scores);
    }
    // Both counters add up over the loop: two expanded queries with 4 and 7 keywords end as 2
    // paths and 11 keywords.
    add_meta(path_meta, path_meta_keys::EXPAND_PATHS, 1);
    add_meta(path_meta, path_meta_keys::EXPAND_KEYWORDS, static_cast<std::int64_t>(keywords.size()));
    plans.push_back(make_plan(args.expansion_name_prefix + "_" + std::to_string(i), expanded, std::move(keywords),
                              args.expand_weights[i], std::move(scores), std::move(trace)));
  }

  // Translation.
  if (args.english_enabled) {
    // Stripped and compared as in common_llm_keyword_specs, so the plan is looked for under the
    // same condition that created its job.
    const std::string translated = rt::text::strip(args.english_query);
    // Leaving the whole function works only because translation is the last channel; a channel
    // added below would be skipped whenever the translation repeats the query.
    if (!translation_differs(translated, query)) return;
    try {
      // Handled like the hypothetical document: no surviving keywords means no plan, and a failure
      // becomes a degrade reason instead of leaving the function.
      auto [selection, error] = wait_job<models::QueryKeywordSelection>(args.keyword_jobs, "english");
      if (error) std::rethrow_exception(error);
      if (selection) {
        auto cut = autocut_scored_generated_keywords(selection->keywords, non_empty(selection->scores));
        if (!cut.keywords.empty()) {
          meta_set(path_meta, path_meta_keys::ENGLISH_KEYWORDS, static_cast<std::int64_t>(cut.keywords.size()));
          plans.push_back(make_plan(std::string(plan_names::ENGLISH), translated, std::move(cut.keywords),
                                    args.w_english, std::move(cut.scores),
                                    std::make_shared<const models::KeywordSelectionTrace>(selection->trace)));
        }
      }
    } catch (const rt::TimeoutError&) {
      log().debug("English keyword extraction exceeded planning deadline");
      degrade_reasons.push_back(deadline_reason);
    } catch (const std::exception&) {
      log().warning("English keyword extraction failed{}", rt::log::exception_text());
      degrade_reasons.emplace_back(degrade_reasons::ENGLISH_TRANSLATION_FAILED);
    }
  }
}

}  // namespace detail

}  // namespace kavri::local_search::plans
