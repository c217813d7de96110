// The plan entry: one request's plans in any mode.
#include <string>

#include "kavri/search/local_search/plans/builders.h"

namespace kavri::local_search::plans {

// Routes a request by its mode string: "fast" has its own builder, "normal" and "ultra" share one,
// and other values throw ValueError. Each branch copies the request options into the option struct
// of its builder, so a new option has no effect until it is copied here as well.
PlanBuildResult build_query_plans(const std::string& query, const ClientsRef& clients, const config::Config* config,
                                  const QueryPlanOptions& options) {
  if (options.mode == "fast") {
    FastPlanOptions fast;
    fast.intent = options.intent;
    fast.extra_query_terms = options.extra_query_terms;
    fast.raw_stopwords = options.raw_stopwords;
    fast.max_keywords = options.max_keywords;
    fast.allow_empty_keywords = options.allow_empty_keywords;
    fast.enable_pure_grep = options.enable_pure_grep;
    fast.deadline_s = options.deadline_s;
    fast.code_mode = options.code_mode;
    // Derived from the search policy and the code mode instead of being copied from the options.
    // Fast planning accepts a null config, which turns this off.
    fast.skill_mode =
        config != nullptr && config->search.query_policy().literal_discovery_applies(options.code_mode);
    return build_fast_query_plans(query, clients, fast);
  }
  if (options.mode == "normal" || options.mode == "ultra") {
    // The normal builder takes the config by reference, so a null pointer has to be rejected
    // before the dereference below.
    if (config == nullptr) throw rt::ValueError("config is required for normal/ultra query planning");
    NormalPlanOptions normal;
    normal.intent = options.intent;
    normal.code_mode = options.code_mode;
    normal.code_lang = options.code_lang;
    normal.include_phrase_semantics = options.include_phrase_semantics;
    normal.include_reasoning_semantics = options.include_reasoning_semantics;
    normal.extra_query_terms = options.extra_query_terms;
    normal.deadline_s = options.deadline_s;
    normal.expansion_strategy = options.expansion_strategy;
    normal.provider_search = options.provider_search;
    normal.raw_stopwords = options.raw_stopwords;
    return build_normal_query_plans(query, clients, *config, normal);
  }
  throw rt::ValueError("Invalid mode: " + options.mode);
}

}  // namespace kavri::local_search::plans
