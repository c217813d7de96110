// One shared query plan for a group of roots: the single-root planner run once,
// bounded by the request deadline, frozen with its fingerprint and ledger.

#include "kavri/search/plan_preparation.h"

#include <chrono>
#include <filesystem>

#include "kavri/config/layers.h"
#include "kavri/core/request_env.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"
#include "kavri/search/local_search/plans/planner_trace.h"
#include "kavri/search/search.h"
#include "kavri/text/stopwords/stopwords.h"

namespace kavri::search {

namespace {

namespace fs = std::filesystem;
namespace plans = local_search::plans;
using local_search::search::RootPlanOptions;
using local_search::types::PlanBuildResult;

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.search");
  return log;
}

// The quoted form keeps key parts apart: a text containing a comma stays inside its quotes, and
// the text None differs from an absent value, which is written without quotes.
std::string text_value(const std::string& text) { return rt::pyfmt::py_repr(text); }
std::string text_value(const std::optional<std::string>& text) {
  return text ? rt::pyfmt::py_repr(*text) : rt::pyfmt::py_repr_none();
}
std::string truth(bool value) { return rt::pyfmt::py_repr(value); }

// Closes a bundle the preparation made, after the build, whether it returned or raised.
struct CloseAfter {
  // Takes shared ownership of the bundle, which may be null; the destructor then has nothing to
  // close.
  explicit CloseAfter(std::shared_ptr<clients::Clients> made) : bundle(std::move(made)) {}
  CloseAfter(const CloseAfter&) = delete;
  CloseAfter& operator=(const CloseAfter&) = delete;
  std::shared_ptr<clients::Clients> bundle;
  ~CloseAfter() {
    try {
      if (bundle) bundle->close();
    } catch (const std::exception&) {  // closing never hides the build's own outcome
    }
  }
};

// Mixes the clock into the cache key, so two preparations of the same query share a key but get
// different trace ids. The id is the first 20 hex digits of the digest.
std::string planner_trace_id(const std::string& cache_key) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  return rt::digest::sha256_hex(cache_key + ":" + std::to_string(ns)).substr(0, 20);
}

}  // namespace

// Writes the planner's inputs as one tuple-shaped text and hashes it. Position gives each part its
// meaning, so adding, removing or moving a part changes every key. An input that alters the plan
// but is left out here would let different plans share a key.
std::string shared_planner_cache_key(const PlannerCacheKeyInputs& in) {
  if (!in.config || !in.settings) throw rt::ValueError("planner cache key needs a configuration and settings");
  const config::SearchConfig& search = in.config->search;
  std::vector<std::string> values;
  values.reserve(22);
  // Leading with the schema version means that a new version changes all keys at once.
  values.push_back(text_value(std::string(SHARED_PLANNER_SCHEMA_VERSION)));
  values.push_back(text_value(in.query));
  values.push_back(text_value(in.mode));
  // Intents that normalize to the same value share a key.
  values.push_back(text_value(normalize_intent(in.intent)));

  std::vector<std::string> terms;
  // Terms are stripped and lowercased, and blank ones dropped, but order and repeats still count.
  // The terms " Foo ", "" and "BAR" become ('foo', 'bar').
  if (in.extra_query_terms) {
    for (const std::string& term : *in.extra_query_terms) {
      std::string norm = rt::text::lower(rt::text::strip(term));
      if (!norm.empty()) terms.push_back(text_value(norm));
    }
  }
  // A one-element tuple needs its trailing comma, as in ('foo',). Without terms the other branch
  // gives ().
  if (terms.size() == 1) {
    values.push_back("(" + terms.front() + ",)");
  } else {
    values.push_back("(" + rt::text::join(", ", terms) + ")");
  }

  values.push_back(truth(search.query_llm_channels_enabled));
  values.push_back(text_value(search.query_expansion_target));
  values.push_back(truth(search.code_mode));
  values.push_back(text_value(search.code_lang));
  values.push_back(truth(search.noindex_qmd_expand));
  // Only whether a weight is above zero enters the key: 0.3 and 0.9 give the same key, while 0.0
  // gives another.
  values.push_back(truth(search.phrase_weight > 0.0));
  values.push_back(truth(search.llm_kw_weight > 0.0));
  values.push_back(truth(search.english_weight > 0.0));
  values.push_back(truth(search.hyde_kw_weight > 0.0));

  const config::Settings& settings = *in.settings;
  values.push_back(truth(settings.has_llm()));
  values.push_back(truth(settings.has_qmd()));
  values.push_back(text_value(settings.llm_url));
  values.push_back(text_value(settings.llm_model));
  values.push_back(text_value(settings.qmd_model_name));
  values.push_back(text_value(in.stopword_digest));
  // An absent hash and an empty one both become the empty text, so they share a key.
  values.push_back(text_value(in.project_context_hash.value_or(std::string())));
  values.push_back(text_value(in.keyword_candidate_policy));
  return rt::digest::sha256_hex("(" + rt::text::join(", ", values) + ")");
}

// Returns a finished plan, not a handle to one. Failures of the planner stage are turned into a
// fallback plan, but errors from the context, environment, settings or stopword steps before it go
// straight to the caller.
plans::PreparedNoIndexQuery async_prepare_search_plan(const PrepareSearchPlanRequest& request,
                                                      const PlanPreparationServices& services) {
  // 1-2. Configuration root and project context of the plan root.
  SearchContext context = resolve_search_context(request.path, request.config ? &*request.config : nullptr);
  // A reference, so the preset and the overrides below change the context's configuration in
  // place. The worker's copy and the cache key are both taken after that.
  config::Config& config = context.config;
  ProjectContext project;
  // Without this service the project context keeps its default value. Its text goes to the planner
  // and its hash to the cache key and the plan.
  if (services.project_context) project = services.project_context(request.path, std::nullopt);

  // 3-4. The request's environment when one is open, else the root's own layers.
  const request_env::EnvMap effective_env = request_env::request_env_is_active()
                                                ? request_env::request_env_snapshot()
                                                : config::EnvLayers::load(fs::path(context.config_root)).resolve();
  // Both guards are named variables so that they last until the function returns; as unnamed
  // temporaries they would end at once.
  const request_env::use_request_env env_scope(effective_env);
  const request_no_cache_env cache_scope(request.no_cache);

  // 5-8. Effective configuration, settings, stoplist and code policy.
  config::apply_mode_preset(config, request.mode);
  // Applied after the mode preset, so an environment override wins where both set the same field.
  apply_search_env_overrides(config, effective_env);
  // The first source present wins: the request's settings, then those of its clients, then the
  // effective environment.
  const config::Settings settings = request.settings ? *request.settings
                                    : (request.clients && request.clients->settings)
                                        ? *request.clients->settings
                                        : config::Settings::from_env(std::nullopt, &effective_env);
  const stopwords::ResolvedStopwords stoplist = stopwords::resolve_stopwords(context.config_root, &settings);
  auto raw_stopwords = std::make_shared<nlp::StopwordSet>();
  for (const auto& term : stoplist.terms) raw_stopwords->insert(term);
  // Read after preset and overrides, so the planner, the fallback and the prepared plan all use
  // the same effective values.
  const bool root_code_mode = config.search.code_mode;
  const std::string root_code_lang = config.search.code_lang;

  // 9-11. The planner stage on a worker, or the fallback set in its place.
  const double started_at = detail::monotonic_now();
  std::string source = "shared";
  std::string outcome = "success";
  std::optional<std::string> fallback_reason;
  PlanBuildResult build;
  plans::PlannerTraceCaptureRef capture;
  {
    // The channel capture lasts only for this block. The reference to what it gathered is declared
    // outside, because the ledger is made from it after the block ends.
    const plans::PlannerChannelCapture channels = plans::capture_planner_channels();
    capture = channels.capture();
    RootPlanOptions options;
    options.intent = request.intent;
    options.code_mode = root_code_mode;
    options.code_lang = root_code_lang;
    options.extra_query_terms = request.extra_query_terms;
    options.deadline_s = request.deadline_s;
    // Shared ownership keeps the set alive for a late worker while the fallback here uses the same
    // one.
    options.raw_stopwords = raw_stopwords;
    options.project_context = project.text;
    // The worker may outlive this call: it holds its own copies of what it reads.
    auto run = [query = request.query, mode = request.mode, given = request.clients,
                deadline = request.deadline_s, config_copy = std::make_shared<config::Config>(config),
                settings_copy = std::make_shared<config::Settings>(settings), options,
                builder = services.build]() -> PlanBuildResult {
      // Runs the builder from the services if there is one, else the single-root planner, with the
      // same arguments.
      const auto build_with = [&](const std::shared_ptr<clients::Clients>& active) {
        return builder ? builder(query, active, *config_copy, mode, options)
                       : local_search::search::build_root_query_plans(query, active, *config_copy, mode, options);
      };
      if (!given) {
        // The bundle is made and closed inside the worker's own function, so a worker that
        // outlasts the wait still closes it when its build ends.
        const CloseAfter owned{clients::Clients::from_settings(*settings_copy)};
        return build_with(owned.bundle);
      }
      // A fork gives the worker a bundle it can close by itself, leaving the caller's open. Ultra
      // mode also passes the effective settings to it.
      if (deadline || mode == "ultra") {
        std::optional<config::Settings> fork_settings;
        if (mode == "ultra") fork_settings = *settings_copy;
        const CloseAfter forked{given->fork_for_stage(fork_settings)};
        return build_with(forked.bundle);
      }
      return build_with(given);
    };
    // Replaces the build and sets source, outcome and reason together, so the ledger never names
    // one path while the plan came from the other. It runs on the calling side, after the wait has
    // failed.
    const auto fall_back = [&](std::string reason) {
      source = "deterministic_fallback";
      outcome = "fallback";
      plans::FallbackPlanOptions fallback;
      fallback.extra_query_terms = request.extra_query_terms;
      fallback.reason = reason;
      fallback.code_mode = root_code_mode;
      fallback.raw_stopwords = raw_stopwords;
      build = plans::fallback_query_plans(request.query, fallback);
      fallback_reason = std::move(reason);
    };
    try {
      build = await_bounded_sync_stage(std::move(run), request.deadline_s, SHARED_PLANNER_STAGE);
    } catch (const SyncRequestStageDeadlineExceeded& e) {
      logger().warning("Shared query planning degraded: {}", e.what());
      // Both cases arrive as the same exception; the separate reasons keep a full worker pool
      // distinguishable from a planner that was too slow.
      fall_back(e.capacity_exhausted() ? "shared_planner_capacity_exhausted" : "planning_deadline_exceeded");
    } catch (const rt::KeyboardInterrupt&) {
      // These two handlers stand before the general one so that an interrupt or exit leaves the
      // function instead of becoming a fallback plan.
      throw;
    } catch (const rt::SystemExit&) {
      throw;
    } catch (const std::exception& e) {
      logger().warning("Shared query planning failed; using original query only: {}", e.what());
      fall_back("shared_planning_failed");
    }
  }

  // 12-14. Fingerprint, trace id and the frozen ledger.
  PlannerCacheKeyInputs key;
  key.query = request.query;
  key.mode = request.mode;
  key.intent = request.intent;
  key.extra_query_terms = request.extra_query_terms;
  // The key is computed from the effective configuration and settings, also when the plan is a
  // fallback.
  key.config = &config;
  key.settings = &settings;
  key.stopword_digest = stoplist.digest;
  key.project_context_hash = project.hash;
  const std::string cache_key = shared_planner_cache_key(key);
  const std::string trace_id = planner_trace_id(cache_key);
  // Only a successful build can be downgraded to degraded. A fallback stays marked as fallback
  // even if its plans carry degrade reasons.
  if (outcome == "success" && !build.degrade_reasons.empty()) outcome = "degraded";
  // Seconds become milliseconds, so 0.25 is logged as 250.0. The span also covers a fallback build
  // and the key computation.
  const double duration_ms = (detail::monotonic_now() - started_at) * 1000.0;
  plans::PlannerTrace ledger =
      plans::make_planner_trace(*capture, trace_id, source, outcome, fallback_reason, duration_ms);

  // 15. The immutable plan every root of the group compiles.
  plans::PrepareQueryPlanArgs args;
  args.query = request.query;
  args.mode = request.mode;
  args.intent = request.intent;
  args.extra_query_terms = request.extra_query_terms;
  args.code_mode = root_code_mode;
  args.code_lang = root_code_lang;
  args.planner_trace_id = trace_id;
  args.planner_cache_key = cache_key;
  args.planner_trace = std::move(ledger);
  args.stopword_terms.emplace(stoplist.terms.begin(), stoplist.terms.end());
  args.stopword_digest = stoplist.digest;
  args.stopword_source = stoplist.source;
  // Left unset when the stoplist has no path.
  if (stoplist.path) args.stopword_path = stoplist.path->string();
  args.project_context_hash = project.hash;
  // Planned and fallback builds both end here, so callers get the same kind of result and tell
  // them apart by the ledger.
  return plans::prepare_query_plan(build, args);
}

}  // namespace kavri::search
