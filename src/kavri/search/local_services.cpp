// The real program's search services: the single-root dependencies (fenced return
// units, project contexts) and the multi-root search over the single-root entry,
// where each root is one async_search_with_meta call with the request's arguments,
// the group's shared plan, the roots' disabled recency context and the merged
// page's depth.
#include "kavri/search/entry.h"
#include "kavri/search/local_search/declared_unit_judge.h"
#include "kavri/search/local_search/return_units.h"
#include "kavri/search/multi_root.h"
#include "kavri/search/plan_preparation.h"
#include "kavri/store/project_context.h"

namespace kavri::search {

// An absent max_chars becomes an absent budget rather than zero. The strings are moved out of the
// resolution, so nothing may read them from it afterwards.
ProjectContext load_project_context(const std::string& path, std::optional<std::size_t> max_chars) {
  std::optional<std::int64_t> budget;
  if (max_chars) budget = static_cast<std::int64_t>(*max_chars);
  project_context::ContextResolution found = project_context::load_project_context_for_path(path, budget);
  ProjectContext context;
  context.text = std::move(found.text);
  context.scopes = std::move(found.scopes);
  context.hash = std::move(found.digest);
  // A lookup that finds no root leaves context.root at its default.
  if (found.root) context.root = found.root->string();
  return context;
}

// Sets just these two hooks; the other members of SearchDependencies keep their defaults.
SearchDependencies local_search_dependencies() {
  SearchDependencies deps;
  deps.materialize_fenced_return_units = local_search::return_units::materialize_fenced_return_units;
  deps.project_context = load_project_context;
  return deps;
}

// Copies field by field: the path, prepared plan, recency context and candidate depth come from
// the root, the rest from the shared request. A field added to MultiPathRequest does not reach a
// root's search until it is copied here too.
SearchCall root_search_call(const RootSearchRequest& root) {
  const MultiPathRequest& base = root.base;
  SearchCall call;
  call.query = base.query;
  call.path = root.path;
  call.mode = base.mode;
  call.top_k = base.top_k;
  call.config = base.config;
  call.file_type = base.file_type;
  call.path_filters = base.path_filters;
  call.intent = base.intent;
  call.include_patterns = base.include_patterns;
  call.extra_query_terms = base.extra_query_terms;
  call.result_per_file_cap = base.result_per_file_cap;
  call.settings = base.settings;
  call.no_cache = base.no_cache;
  call.prepared_query = root.prepared_query;
  call.deadline_s = base.deadline_s;
  // An unset flag leaves SearchCall's own default in force, while an explicit false is passed on.
  if (base.materialize_fenced_blocks) call.materialize_fenced_blocks = *base.materialize_fenced_blocks;
  call.recency_context = root.recency_context;
  call.result_candidate_top_k = root.result_candidate_top_k;
  call.candidate_annotator = base.candidate_annotator;
  call.document_headers = base.document_headers;
  call.document_admission = base.document_admission;
  call.memory_store = base.memory_store;
  return call;
}

// Takes the dependencies by value because the search closure below ends up owning them. The other
// closures copy just the member they need.
MultiRootServices local_multi_root_services(SearchDependencies deps) {
  MultiRootServices services;
  // The roots leave return units to the merged page, which widens each root's rows.
  services.materialize_fenced_return_units = deps.materialize_fenced_return_units;
  // One plan per group of roots that share a project context, prepared in the
  // request's environment with the settings meant for the roots and no clients.
  services.prepare_search_plan = [project_context = deps.project_context](const PlanRequest& plan) {
    PrepareSearchPlanRequest prepare;
    prepare.query = plan.query;
    prepare.path = plan.path;
    prepare.mode = plan.mode;
    prepare.config = plan.config;
    prepare.intent = plan.intent;
    prepare.extra_query_terms = plan.extra_query_terms;
    prepare.settings = plan.settings;
    prepare.no_cache = plan.no_cache;
    prepare.deadline_s = plan.deadline_s;
    PlanPreparationServices preparation;
    preparation.project_context = project_context;
    // The plan is shared and const, so the roots of a group can hold the same object from several
    // worker threads without copying it.
    return std::make_shared<const local_search::plans::PreparedNoIndexQuery>(
        async_prepare_search_plan(prepare, preparation));
  };
  // Without a context loader no digest service is offered. The multi-root search then sees an
  // absent digest for each root and puts them all into one plan group.
  if (deps.project_context) {
    services.project_context_digest = [project_context = deps.project_context](const std::string& path) {
      // Passes no character limit; just the hash of the loaded context is used.
      return project_context(path, std::nullopt).hash;
    };
  }
  // Moves deps, so it has to stay after the statements above that still read project_context and
  // the return-unit hook from it.
  services.search_with_meta = [deps = std::move(deps)](const RootSearchRequest& root) {
    return async_search_with_meta(root_search_call(root), deps);
  };
  services.recency = local_recency_arm();
  services.declared_unit_judge.apply = [](const std::vector<SearchResult>& rows, const std::string& query,
                                          clients::Clients* clients, std::int64_t visible,
                                          std::optional<double> deadline_s, const HeaderMap& catalog,
                                          const UnitEntrant& entrant, const UnitKey& key) {
    // Packs the loose arguments into the judge's options; the entrant and key callbacks let the
    // judge work without knowing how the roots are laid out.
    local_search::declared_unit_judge::DeclaredUnitJudgeOptions options;
    options.deadline_s = deadline_s;
    options.catalog = catalog;
    options.entrant = entrant;
    options.key = key;
    return local_search::declared_unit_judge::apply_declared_unit_judge(rows, query, clients, visible, options);
  };
  services.declared_unit_judge.file_head_entrant = [](const std::string& query_root, const HeaderMap& catalog,
                                                      const std::optional<std::string>& project_path) {
    // Wraps the builder's result in the UnitEntrant type that the merged page calls through.
    return UnitEntrant(local_search::declared_unit_judge::file_head_entrant(query_root, catalog, project_path));
  };
  return services;
}

}  // namespace kavri::search
