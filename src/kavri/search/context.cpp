/*
 * Prepares what surrounds a search: its configuration and index context before it runs, the
 * metadata on its rows afterwards, and the recency state and diagnostics of the request. Row
 * functions edit the caller's vector in place and return it. Recency goes through the hooks of a
 * RecencyArm; where the policy hook or the disabling hook is unset, a disabled policy is filled in
 * instead. Diagnostics start from one baseline built from the policy, onto which the reports of
 * several roots are summed.
 */
#include "kavri/search/context.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "kavri/config/search_root.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::search {

namespace fs = std::filesystem;

// ---- search context and result metadata ----------------------------------------------

std::pair<config::Config, std::string> resolve_search_config(const std::string& path,
                                                             const config::Config* config) {
  // A caller's configuration is copied and wins; otherwise one is loaded for the path.
  config::Config effective = config ? *config : config::load_config(fs::path(path));
  const fs::path resolved = index_context::resolve_abs(path);
  std::error_code ec;
  // The error code keeps a failed file check from throwing. The path then counts as a directory
  // and is used as it stands.
  const fs::path start = fs::is_regular_file(resolved, ec) ? resolved.parent_path() : resolved;
  const std::vector<std::string> given{path};
  const std::optional<fs::path> root = config::resolve_search_config_root(given);
  // Without a configured search root, the directory of the path serves as root: the parent for a
  // file, the path itself otherwise.
  return {std::move(effective), (root ? *root : start).string()};
}

SearchContext resolve_search_context(const std::string& path, const config::Config* config) {
  index_context::IndexContext index_ctx = index_context::resolve_index_context(path);
  auto [effective, config_root] = resolve_search_config(path, config);
  return SearchContext{std::move(index_ctx), std::move(effective), std::move(config_root)};
}

std::vector<SearchResult>& apply_intent_metadata(std::vector<SearchResult>& results,
                                                 const std::optional<std::string>& intent) {
  const std::optional<std::string> intent_used = normalize_intent(intent);
  // Without a usable intent the rows are left alone, so an intent_used set earlier survives.
  if (!intent_used) return results;
  for (SearchResult& row : results) row.intent_used = *intent_used;
  return results;
}

namespace {
constexpr std::size_t PROJECT_CONTEXT_PREVIEW_CHARS = 400;
}

// Fills in ids, project fields and domain context row by row. Ids already present are kept, while
// a given project path or name overwrites the row's own.
std::vector<SearchResult>& attach_result_metadata(std::vector<SearchResult>& results,
                                                  const std::optional<std::string>& project_path,
                                                  const std::optional<std::string>& project_name,
                                                  const ProjectContextLoader& load_project_context) {
  const bool has_project = project_path && !project_path->empty();
  std::optional<fs::path> anchor;
  // The anchor is set only when there is both a project path and a loader, so an empty anchor
  // further down switches the context previews off.
  if (has_project && load_project_context) {
    std::error_code ec;
    const fs::path project(*project_path);
    // A project path that names a file anchors relative rows at the file's directory.
    anchor = fs::is_regular_file(project, ec) ? project.parent_path() : project;
  }
  for (SearchResult& row : results) {
    if (!row.docid || row.docid->empty()) row.docid = fallback_docid(row.file_path);
    if (has_project) row.project_path = *project_path;
    // Unlike the path, a name that is present but empty is still written.
    if (project_name) row.project_name = *project_name;
    // Web rows have their id and project fields by now but get no context preview.
    if (!anchor || row.is_web) continue;
    const fs::path file(row.file_path);
    // With the anchor /repo, the row path src/a.cpp becomes /repo/src/a.cpp; an absolute path is
    // taken as it is.
    const fs::path target = file.is_absolute() ? file : *anchor / file;
    const std::optional<ProjectContextPreview> preview =
        load_project_context(target.string(), PROJECT_CONTEXT_PREVIEW_CHARS);
    // A file without a preview keeps the domain fields the row already had.
    if (!preview) continue;
    row.domain_context_preview = preview->context_text;
    // An empty scope list is stored as absent, so readers need not tell the two apart.
    if (preview->scope_paths.empty()) {
      row.domain_scope_paths.reset();
    } else {
      row.domain_scope_paths = preview->scope_paths;
    }
    // More than one scope marks the row as hierarchical. The flag is only raised here; a single
    // scope does not clear it.
    if (preview->scope_paths.size() > 1) row.hierarchy_applied = true;
  }
  return results;
}

std::vector<SearchResult>& finalize_results(std::vector<SearchResult>& results,
                                            const std::optional<std::string>& intent,
                                            const std::optional<std::string>& project_path,
                                            const std::optional<std::string>& project_name,
                                            const ProjectContextLoader& load_project_context) {
  apply_intent_metadata(results, intent);
  return attach_result_metadata(results, project_path, project_name, load_project_context);
}

// ---- recency request context ----------------------------------------------------------

RecencyRequestContext new_recency_context(const NewRecencyContextArgs& args, const RecencyArm& arm) {
  // A context handed in is returned as it is, and the other arguments, deadline included, are
  // ignored.
  if (args.explicit_context) return *args.explicit_context;
  RecencyRequestContext context;
  if (arm.resolve_policy) {
    context.policy = arm.resolve_policy(
        args.env, RecencySurface{args.mode, args.code_mode, args.late_selector, args.multi_path});
  } else {
    // Without a policy hook the request goes on with recency off and a reason that shows up in its
    // diagnostics.
    context.policy.resolution = "disabled";
    context.policy.arm = "none";
    context.policy.reason = "recency_arm_unavailable";
  }
  context.request_started_at = args.request_started_at;
  // The number is a point on the deadline clock, in seconds since that clock's epoch, not a span
  // from now. A value of 12.5 means 12.5 seconds after the epoch.
  if (args.deadline_s) {
    context.deadline = rt::deadline::Deadline::at(rt::deadline::Deadline::clock::time_point(
        std::chrono::duration_cast<rt::deadline::Deadline::clock::duration>(
            std::chrono::duration<double>(*args.deadline_s))));
  }
  // A context built here gets its own event. Copies of the context share it, so cancelling through
  // one reaches the others.
  context.cancel_event = std::make_shared<CancelEvent>();
  context.protocol = arm.effective_protocol ? arm.effective_protocol(args.env) : Json::object();
  return context;
}

RecencyArm local_recency_arm() {
  RecencyArm arm;
  arm.resolve_policy = [](const std::optional<ResolvedEnv>& env, const RecencySurface& surface) {
    return local_search::recency::resolve_recency_request_policy(env, surface);
  };
  arm.effective_protocol = [](const std::optional<ResolvedEnv>& env) {
    return local_search::recency::effective_recency_protocol(env);
  };
  arm.disabled_context = [](const RecencyRequestContext& context, std::string_view reason) {
    return local_search::recency::disabled_recency_context(context, reason);
  };
  // Hands back just the diagnostics of the recency run; the rows passed in are const and stay as
  // they were.
  arm.apply_local_recency = [](const std::vector<SearchResult>& rows, const std::string& root,
                               const RecencyRequestContext& context) {
    return local_search::recency::apply_local_recency(rows, root, context.policy, context.request_started_at,
                                                      context.deadline.time_point(), context.cancel_event.get())
        .diagnostics;
  };
  return arm;
}

RecencyRequestContext disabled_child_context(const RecencyRequestContext& context, std::string_view reason,
                                             const RecencyArm& arm) {
  // The arm's own hook decides if there is one. Otherwise the copy below changes the policy alone
  // and keeps the parent's start time, deadline, protocol and cancel event.
  if (arm.disabled_context) return arm.disabled_context(context, reason);
  RecencyRequestContext child = context;
  child.policy.resolution = "disabled";
  child.policy.arm = "none";
  child.policy.reason = std::string(reason);
  return child;
}

// The single list of diagnostic keys that the baseline and the merge both walk. A new key gets a
// baseline of 0 and is summed unless both functions are told otherwise.
const std::vector<std::string>& RECENCY_DIAGNOSTIC_KEY_ORDER() {
  static const std::vector<std::string> keys{
      "revision",          "resolution",         "arm",
      "reason",            "candidate_count",    "unique_file_count",
      "known_count",       "unknown_count",      "outside_root_count",
      "orphan_count",      "filesystem_mtime_count", "git_last_change_count",
      "working_tree_mtime_count", "cache_hits",  "cache_misses",
      "subprocess_count",  "subprocess_bytes",   "resolver_ms",
      "tie_group_count",   "moved_count",        "demoted_count",
      "top_k_boundary_changes", "failure_reason"};
  return keys;
}

// The diagnostics of a request for which nothing ran: policy fields from the context, zero counts
// and no failure. resolver_ms starts as a floating-point zero because it is a duration.
Json policy_recency_diagnostics(const RecencyRequestContext& context) {
  Json out = Json::object();
  for (const std::string& key : RECENCY_DIAGNOSTIC_KEY_ORDER()) {
    if (key == "revision") {
      out[key] = context.policy.revision;
    } else if (key == "resolution") {
      out[key] = context.policy.resolution;
    } else if (key == "arm") {
      out[key] = context.policy.arm;
    } else if (key == "reason") {
      out[key] = context.policy.reason;
    } else if (key == "resolver_ms") {
      out[key] = 0.0;
    } else if (key == "failure_reason") {
      out[key] = nullptr;
    } else {
      out[key] = 0;
    }
  }
  return out;
}

namespace {

// These keys describe the policy or a failure, so adding them up over roots would make no sense.
bool is_identity_key(const std::string& key) {
  return key == "revision" || key == "failure_reason" || key == "reason" || key == "resolution" || key == "arm";
}

// Python truthiness of a diagnostic value.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  // What is left are arrays and objects, which count as true when they hold something.
  return !value.empty();
}

// str() of a diagnostic value.
std::string text_of(const Json& value) {
  // Strings are returned directly, because dump would wrap them in quotes.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_float()) return rt::pyfmt::py_repr(value.get<double>());
  return value.dump();
}

}  // namespace

// Sums each counter over the reports. It is all or nothing per key: cache_hits of 2 and 3 give 5,
// but if one report lacks the key the merged value stays at the baseline 0. With no reports the
// baseline is returned.
Json merge_recency_diagnostics(const RecencyRequestContext& context, const std::vector<Json>& diagnostics) {
  Json merged = policy_recency_diagnostics(context);
  if (diagnostics.empty()) return merged;
  for (const std::string& key : RECENCY_DIAGNOSTIC_KEY_ORDER()) {
    if (is_identity_key(key)) continue;
    bool all_int = true;
    bool all_number = true;
    for (const Json& root : diagnostics) {
      const Json* value = nullptr;
      // A report that is not an object has no keys, so it keeps every counter at its baseline.
      if (root.is_object()) {
        const auto it = root.find(key);
        if (it != root.end()) value = &*it;
      }
      // A boolean is not a number here; a missing key or none spoils the sum.
      if (value == nullptr || !value->is_number()) {
        all_int = all_number = false;
        break;
      }
      if (!value->is_number_integer()) all_int = false;
    }
    if (all_int) {
      std::int64_t sum = 0;
      // The scan above found a number under this key in each report, so at() does not throw here.
      for (const Json& root : diagnostics) sum += root.at(key).get<std::int64_t>();
      merged[key] = sum;
    } else if (all_number) {
      // A single floating-point value makes the whole sum floating-point, rounded to 3 places:
      // 0.1234 and 0.2 give 0.323.
      double sum = 0.0;
      for (const Json& root : diagnostics) sum += root.at(key).get<double>();
      // An infinite or NaN sum is stored without rounding.
      merged[key] = std::isfinite(sum) ? rt::pyfmt::py_round(sum, 3) : sum;
    }
  }
  // The first report with a non-empty failure_reason wins and later ones are not looked at. Its
  // text is cut to 80 characters, and the policy's own reason is replaced by arm_failure, while
  // the sums above are kept.
  for (const Json& root : diagnostics) {
    if (!root.is_object()) continue;
    const auto it = root.find("failure_reason");
    if (it == root.end() || !truthy(*it)) continue;
    merged["failure_reason"] = rt::text::cp_prefix(text_of(*it), 80);
    merged["reason"] = "arm_failure";
    break;
  }
  return merged;
}

}  // namespace kavri::search
