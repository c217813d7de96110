// search/plan_preparation.h: one query plan interpreted once for a group of roots.
//
// async_prepare_search_plan interprets the query for one plan root: it resolves the
// root's configuration, project context, environment (the active request
// environment when one is open), mode preset, search overrides, settings and
// stoplist, then runs the same planner a single-root search runs
// (build_root_query_plans) as the bounded stage "shared-planner" under the request
// deadline, with clients it makes (or forks) for the run. A planner that misses its
// deadline, finds no worker slot or raises is replaced by the deterministic plan
// set, its reason in the ledger and in the plan. The result is frozen with the
// fingerprint of every setting that changes what the query means
// (shared_planner_cache_key), a fresh trace id and the planner's channel ledger.
// Nothing is cached: the fingerprint only labels the plan.
//
// Caller: the multi-root search (one preparation per group of roots that share a
// project context). Every root of the group compiles the plan without a planner
// call of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavri/config/sections.h"
#include "kavri/config/settings.h"
#include "kavri/search/entry.h"
#include "kavri/search/local_search/plans/plans.h"
#include "kavri/search/local_search/search/driver.h"

namespace kavri::clients {
class Clients;
}

namespace kavri::search {

inline constexpr const char* SHARED_PLANNER_SCHEMA_VERSION = "noindex-shared-v4";
inline constexpr const char* SHARED_PLANNER_STAGE = "shared-planner";

// The inputs of the planner fingerprint. config and settings are the effective ones.
struct PlannerCacheKeyInputs {
  std::string query;
  std::string mode;
  std::optional<std::string> intent;
  std::optional<std::vector<std::string>> extra_query_terms;
  const config::Config* config = nullptr;
  const config::Settings* settings = nullptr;
  std::string stopword_digest;
  std::optional<std::string> project_context_hash;
  std::string keyword_candidate_policy = "bounded_pos";
};

// The 64 lowercase hexadecimal characters that label a prepared plan: the SHA-256
// of the 22 request-level values that can change what the query means (only the
// sign of a channel weight, never its size; no credential).
std::string shared_planner_cache_key(const PlannerCacheKeyInputs& inputs);

struct PrepareSearchPlanRequest {
  std::string query;
  std::string path;  // the plan root
  std::string mode = "normal";
  std::optional<config::Config> config;
  std::optional<std::string> intent;
  std::optional<std::vector<std::string>> extra_query_terms;
  std::optional<config::Settings> settings;
  std::shared_ptr<clients::Clients> clients;  // absent: made for the run and closed after it
  bool no_cache = false;
  std::optional<double> deadline_s;  // absolute, on monotonic_now's clock
};

using PlanBuilder = std::function<local_search::types::PlanBuildResult(
    const std::string& query, const std::shared_ptr<clients::Clients>& clients, const config::Config& config,
    const std::string& mode, const local_search::search::RootPlanOptions& options)>;

struct PlanPreparationServices {
  // The project context of the plan root. Absent: the root has none.
  std::function<ProjectContext(const std::string& path, std::optional<std::size_t> max_chars)> project_context;
  // The planner. Absent: build_root_query_plans.
  PlanBuilder build;
};

// Prepares the shared plan of one plan root. Planner failures never fail it (the
// deterministic fallback set takes their place); a failure before or after the
// planner stage propagates.
local_search::plans::PreparedNoIndexQuery async_prepare_search_plan(const PrepareSearchPlanRequest& request,
                                                                    const PlanPreparationServices& services = {});

}  // namespace kavri::search
