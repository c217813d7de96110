/*
 * Turns two environment switches, or a policy the caller supplies, into the one recency policy a
 * request runs under. Each switch is normalised to an action, the pair is reduced to at most one
 * arm, and the result is tested against the request's surface. A refusal is an ordinary policy
 * value with resolution disabled, arm none and a reason. The protocol JSON is built from the same
 * switches but without the surface test, so it can show an arm that a particular request is then
 * denied.
 */
#include <string>

#include "kavri/search/local_search/recency/recency.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::recency {

namespace {

RecencyPolicy disabled(std::string reason) { return {"disabled", "none", std::string(RECENCY_POLICY_REVISION), std::move(reason)}; }

// A supplied map is the sole source: a name it lacks counts as unset, and request_env_get is not
// consulted.
std::optional<std::string> switch_value(const std::optional<request_env::EnvMap>& env, std::string_view name) {
  if (!env) return request_env::request_env_get(name);
  const auto it = env->find(name);
  if (it == env->end()) return std::nullopt;
  return it->second;
}

// One invalid switch disables both arms, even if the other is good. Observe counts as switched on,
// so observe for one arm and on for the other gives conflicting_arms.
RecencyPolicy policy_from_env(const std::optional<request_env::EnvMap>& env) {
  const std::string document = recency_action(switch_value(env, DOCUMENT_ENV));
  const std::string code = recency_action(switch_value(env, CODE_ENV));
  if (document == "invalid") return disabled("invalid_document_env");
  if (code == "invalid") return disabled("invalid_code_env");
  if (document != "disabled" && code != "disabled") return disabled("conflicting_arms");
  // The revision comes from the member's default, which must equal RECENCY_POLICY_REVISION or
  // surface_policy would answer invalid_policy.
  if (document != "disabled") return {document, "document_mtime"};
  if (code != "disabled") return {code, "code_git"};
  return disabled("all_arms_disabled");
}

RecencyPolicy surface_policy(const RecencyPolicy& policy, const RecencySurface& surface) {
  if (!valid_recency_policy(policy)) return disabled("invalid_policy");
  if (policy.resolution == "disabled") return policy;
  if (policy.arm == "document_mtime" && surface.code_mode) return disabled("code_mode_mismatch");
  if (policy.arm == "code_git" && !surface.code_mode) return disabled("code_mode_mismatch");
  // Observing needs only the matching code mode; the limits below bind apply alone.
  if (policy.resolution == "observe") return policy;
  if (surface.mode != "fast" && surface.mode != "normal") return disabled("unsupported_mode");
  if (surface.late_selector) return disabled("late_selector_not_evaluated");
  if (surface.multi_path) return disabled("multi_path_not_evaluated");
  return policy;
}

}  // namespace

// Unset and blank both mean disabled. Case and outer whitespace are ignored, so " ON " gives
// apply, while "true" gives invalid.
std::string recency_action(const std::optional<std::string>& value) {
  const std::string normalized = rt::text::lower(rt::text::strip(value.value_or("")));
  if (normalized.empty() || normalized == "off" || normalized == "0") return "disabled";
  if (normalized == "observe") return "observe";
  if (normalized == "1" || normalized == "on") return "apply";
  return "invalid";
}

bool valid_recency_policy(const RecencyPolicy& policy) {
  if (policy.revision != RECENCY_POLICY_REVISION) return false;
  if (policy.resolution == "disabled") return policy.arm == "none";
  if (policy.resolution == "observe" || policy.resolution == "apply") {
    return policy.arm == "document_mtime" || policy.arm == "code_git";
  }
  return false;
}

// An explicit policy replaces the environment entirely but still passes the validity and surface
// checks.
RecencyPolicy resolve_recency_request_policy(const std::optional<request_env::EnvMap>& env,
                                             const RecencySurface& surface,
                                             const std::optional<RecencyPolicy>& explicit_policy) {
  return surface_policy(explicit_policy ? *explicit_policy : policy_from_env(env), surface);
}

Json effective_recency_protocol(const std::optional<request_env::EnvMap>& env) {
  const RecencyPolicy policy = policy_from_env(env);
  Json protocol = Json::object();
  protocol["revision"] = std::string(RECENCY_POLICY_REVISION);
  // Kept per switch, so with both on this shows apply twice while effective reports
  // conflicting_arms.
  protocol["requested"] = Json{{"local_doc_tie", recency_action(switch_value(env, DOCUMENT_ENV))},
                               {"code_git_demotion", recency_action(switch_value(env, CODE_ENV))}};
  protocol["effective"] = Json{{"resolution", policy.resolution}, {"arm", policy.arm}, {"reason", policy.reason}};
  protocol["parameters"] = Json{
      {"document_mtime", Json{{"quantization", "utc_day"}, {"time_source", "filesystem_mtime"}}},
      {"code_git", Json{{"floor", CODE_FLOOR},
                        {"half_life_days", CODE_HALF_LIFE_DAYS},
                        {"time_source", "git_last_change_or_working_tree_mtime"}}},
      {"limits", Json{{"subdeadline_ms", static_cast<std::int64_t>(RECENCY_SUBDEADLINE_SECONDS * 1000.0)},
                      {"candidate_paths", MAX_CANDIDATE_PATHS},
                      {"git_commits", MAX_GIT_COMMITS},
                      {"subprocess_bytes", MAX_SUBPROCESS_BYTES}}}};
  return protocol;
}

RecencyRequestContext disabled_recency_context(const RecencyRequestContext& context, std::string_view reason) {
  RecencyRequestContext child = context;
  child.policy = disabled(std::string(reason));
  // Only the effective entry is replaced, so what was requested stays visible; a protocol that is
  // not an object is started afresh.
  Json protocol = context.protocol.is_object() ? context.protocol : Json::object();
  protocol["effective"] = Json{{"resolution", "disabled"}, {"arm", "none"}, {"reason", std::string(reason)}};
  child.protocol = std::move(protocol);
  return child;
}

}  // namespace kavri::local_search::recency
