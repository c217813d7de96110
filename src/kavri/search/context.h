// search/context.h: what one search request resolves before it searches, and what
// every row receives before it is handed back.
//
// resolve_search_context gives one root its scope record (IndexContext), a
// configuration owned by this request alone and the directory whose project
// environment layer the request reads. finalize_results stamps the request's
// intent and provenance on the final rows. new_recency_context freezes the
// request's recency policy, start time, deadline and cancel event once;
// policy_recency_diagnostics and merge_recency_diagnostics give the request-level
// recency diagnostics (one root's, or the merge of several roots').
//
// Callers: the single-root search entry and the plan-preparation entry (context,
// finalize, recency context), and the multi-root search of search/multi_root.h.
// The recency arm itself (policy resolution, protocol vector, local observation)
// belongs to the recency subsystem and reaches this module through RecencyArm.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/config/sections.h"
#include "kavri/core/index_context.h"
#include "kavri/text/query_channels/query_channels.h"
#include "kavri/search/search.h"

namespace kavri::search {

// ---- search context and result metadata ----------------------------------------------

// Resolve a request-owned config and its nearest project env root. A deep copy of
// `config` (or the default configuration when none is given) and the configuration
// root as text.
std::pair<config::Config, std::string> resolve_search_config(const std::string& path,
                                                             const config::Config* config);

struct SearchContext {
  index_context::IndexContext index_context;
  config::Config config;
  std::string config_root;
};

// Resolve noindex context + config root for a query path.
SearchContext resolve_search_context(const std::string& path, const config::Config* config);

// The intent without surrounding white space; none when missing or blank.
using query_channels::normalize_intent;

// Marks every row (in place) with the normalized intent; a blank or missing intent
// leaves the rows as they are. Returns the same list.
std::vector<SearchResult>& apply_intent_metadata(std::vector<SearchResult>& results,
                                                 const std::optional<std::string>& intent);

// The project-context preview of a row's file: (context text, scope paths), or
// none when the file lies in no project. Supplied by the project registry.
struct ProjectContextPreview {
  std::string context_text;
  std::vector<std::string> scope_paths;
};
using ProjectContextLoader =
    std::function<std::optional<ProjectContextPreview>(const std::string& target_path, std::size_t max_chars)>;

// Attach stable fallback ids and project provenance without changing ranking.
// Without a loader the rows get their ids and project path and name only.
std::vector<SearchResult>& attach_result_metadata(std::vector<SearchResult>& results,
                                                  const std::optional<std::string>& project_path = std::nullopt,
                                                  const std::optional<std::string>& project_name = std::nullopt,
                                                  const ProjectContextLoader& load_project_context = nullptr);

// Attach intent + provenance metadata before returning to callers.
std::vector<SearchResult>& finalize_results(std::vector<SearchResult>& results,
                                            const std::optional<std::string>& intent = std::nullopt,
                                            const std::optional<std::string>& project_path = std::nullopt,
                                            const std::optional<std::string>& project_name = std::nullopt,
                                            const ProjectContextLoader& load_project_context = nullptr);

// ---- recency request context ----------------------------------------------------------

using Json = nlohmann::ordered_json;

// The closed request policy, the frozen request context and the surface of the
// recency arm (local_search/recency).
using local_search::recency::RecencyPolicy;
using local_search::recency::RecencyRequestContext;
using local_search::recency::RecencySurface;

// The recency arm's operations that orchestration calls.
struct RecencyArm {
  // One closed policy for the request's environment (none: the process
  // environment) and surface. Never fails on bad settings.
  std::function<RecencyPolicy(const std::optional<ResolvedEnv>& env, const RecencySurface& surface)> resolve_policy;
  // The canonical local-recency description request fingerprints record.
  std::function<Json(const std::optional<ResolvedEnv>& env)> effective_protocol;
  // A child of the context whose policy is disabled with `reason`; same start
  // time, deadline and cancel event.
  std::function<RecencyRequestContext(const RecencyRequestContext& context, std::string_view reason)>
      disabled_context;
  // Observes (or applies) the arm on the rows of one root and returns its
  // diagnostics mapping.
  std::function<Json(const std::vector<SearchResult>& rows, const std::string& root,
                     const RecencyRequestContext& context)>
      apply_local_recency;
};

// The arm of local_search/recency: its policy resolution, protocol vector,
// disabled children and its run over one root's rows (the callers here only
// observe, so they read the run's diagnostics alone).
RecencyArm local_recency_arm();

struct NewRecencyContextArgs {
  std::optional<ResolvedEnv> env;
  std::string mode;
  bool code_mode = false;
  bool late_selector = false;
  bool multi_path = false;
  std::chrono::system_clock::time_point request_started_at{};
  std::optional<double> deadline_s;
  // A context of the caller's own caller: returned unchanged.
  std::optional<RecencyRequestContext> explicit_context;
};

// The request's recency context: the explicit one unchanged, else a fresh context
// with the arm's policy for this surface, a new unset cancel event and the arm's
// protocol. Without a policy resolver the arm counts as absent: a disabled policy
// with reason "recency_arm_unavailable".
RecencyRequestContext new_recency_context(const NewRecencyContextArgs& args, const RecencyArm& arm);

// The arm's disabled child of `context`, or, without the arm, a copy whose policy
// is disabled with `reason` (same start time, deadline, cancel event and protocol).
RecencyRequestContext disabled_child_context(const RecencyRequestContext& context, std::string_view reason,
                                             const RecencyArm& arm);

// The 23 recency diagnostic keys in the order the diagnostics create them.
const std::vector<std::string>& RECENCY_DIAGNOSTIC_KEY_ORDER();

// The policy's identity values, every count 0, resolver_ms 0.0, failure_reason none.
Json policy_recency_diagnostics(const RecencyRequestContext& context);

// Sums the counters of the roots' diagnostics onto the policy's base; the first
// failing root's reason (cut to 80 characters) makes the reason "arm_failure".
Json merge_recency_diagnostics(const RecencyRequestContext& context, const std::vector<Json>& diagnostics);

}  // namespace kavri::search
