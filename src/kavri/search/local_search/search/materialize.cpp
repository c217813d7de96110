// One plan's dispatched matches to its candidate windows: file admission, validation
// by the admission service, optional cluster ordering, then chunk construction.
#include <chrono>
#include <set>

#include "kavri/search/local_search/file_selection.h"
#include "kavri/search/local_search/search/search.h"
#include "kavri/rank/rg_rank.h"
#include "kavri/scan/rg_status.h"

namespace kavri::local_search::search {

using nlohmann::ordered_json;
using rt::deadline::Deadline;

namespace {

// The value is a point on the clock, in seconds since its epoch, not a time span from now. It must
// come from the same clock as Deadline, and no value means no deadline.
Deadline deadline_of(std::optional<double> deadline_s) {
  if (!deadline_s) return Deadline::none();
  const auto since_epoch =
      std::chrono::duration_cast<Deadline::clock::duration>(std::chrono::duration<double>(*deadline_s));
  return Deadline::at(Deadline::clock::time_point(since_epoch));
}

// Keeps the order of first appearance: paths b, a, b give b, a.
std::vector<std::string> distinct_paths(const std::vector<RgMatch>& matches) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& match : matches) {
    if (seen.insert(match.path).second) out.push_back(match.path);
  }
  return out;
}

}  // namespace

// Matches pass through file selection, the optional admission service and optional cluster scoring
// before build_chunks turns them into candidates. The deadline is checked between these stages,
// and a stop before chunk building returns `timed_out` with no candidates, though
// `admitted_matches` may already be filled.
PlanMaterialization LocalFsSource::materialize_plan(const NoIndexQueryPlan& plan, const std::vector<RgMatch>& raw_matches,
                                                    const NamedList<std::int64_t>& kw_doc_freqs,
                                                    std::int64_t total_docs, const RgContextMap& rg_ctx_map,
                                                    std::int64_t lexical_context_lines, bool rg_rank_enabled,
                                                    const MaterializePlanOptions& options) {
  const bool is_query_evidence = is_query_evidence_plan(plan.name);
  PlanMaterialization out;
  // Limits given by the caller win. Otherwise a query-evidence plan uses the configured limits and
  // other plans use the fixed auxiliary ones.
  out.max_files = options.max_candidate_files.value_or(
      is_query_evidence ? config.search.noindex_max_candidate_files : NOINDEX_AUX_PATH_FILES);
  out.chunk_max_chunks = options.max_candidate_chunks.value_or(
      is_query_evidence ? config.search.noindex_max_candidate_chunks : NOINDEX_AUX_PATH_CHUNKS);

  const auto deadline_passed = [&] {
    return options.deadline_s && rg_status::monotonic_now() >= *options.deadline_s;
  };
  Phase1CaseCapture* capture = phase1_capture.get();
  // Records the stages that will not run as incomplete with a reason, so a capture can tell a
  // stage cut off by the deadline from one that found nothing.
  const auto capture_unreached = [&](std::initializer_list<std::string_view> stages) {
    for (std::string_view stage : stages) {
      capture_pipeline_stage(capture, stage, capture_root, options.capture_round,
                             StageSnapshot{plan.name, {}, ordered_json{{"reason", "deadline_exhausted"}}, false});
    }
  };

  if (deadline_passed()) {
    capture_unreached({"file_admission", "cluster_selection", "materialization"});
    out.timed_out = true;
    return out;
  }

  ordered_json admission_capture = ordered_json::object();

  // Admission headers: with a service, only the declared fields available without
  // reading a file; the caller-declared map does not enter.
  std::optional<file_selection::DocumentHeaders> admission_headers;
  // A path whose declared field is empty gets no entry in the map, rather than an entry with an
  // empty header.
  if (document_admission) {
    admission_headers.emplace();
    for (const auto& path : distinct_paths(raw_matches)) {
      std::string field = document_admission->path_field(path);
      if (!field.empty()) admission_headers->emplace(path, std::move(field));
    }
  } else if (document_headers) {
    admission_headers = document_headers->as_map();
  }

  // `selection` holds plain pointers to this map, the admission headers and the capture object, so
  // these locals must outlive the select_plan_files call.
  file_selection::DocFreqs doc_freqs(kw_doc_freqs.begin(), kw_doc_freqs.end());
  file_selection::SelectPlanFilesOptions selection;
  selection.doc_freqs = &doc_freqs;
  selection.total_docs = total_docs;
  selection.match_mode = plan.match_mode;
  selection.query = plan.query_text;
  selection.document_headers = admission_headers ? &*admission_headers : nullptr;
  selection.declared_field_admission_ratio = config.search.noindex_declared_field_admission_ratio;
  selection.title_line_field = !code_mode;
  selection.deadline_s = deadline_of(options.deadline_s);
  selection.capture_out = capture ? &admission_capture : nullptr;
  file_selection::PlanFileSelection admitted =
      file_selection::select_plan_files(raw_matches, plan.keywords, out.max_files, selection);
  out.admitted_matches = std::move(admitted.matches);
  // The weights computed during file selection are kept, since both cluster scoring and chunk
  // building use them.
  const NamedList<double> plan_kw_weights = std::move(admitted.kw_weights);

  // Plan materialization validates as required, before any late lane runs.
  if (document_admission) {
    // Validation decides by path, so a file's matches are kept or dropped together, and the
    // survivors keep their order. The loop moves matches out of the old list, which is then
    // replaced whole.
    const std::set<std::string> kept = admitted_paths(out.admitted_matches, std::nullopt, /*optional=*/false);
    std::vector<RgMatch> validated;
    for (auto& match : out.admitted_matches) {
      if (kept.count(match.path)) validated.push_back(std::move(match));
    }
    out.admitted_matches = std::move(validated);
  }

  if (capture) {
    capture_file_admission(capture, admission_capture, capture_root, options.capture_round, plan.name,
                           out.admitted_matches);
  }

  // These are the defaults when scoring is off or returns no clusters: chunks come from the
  // admitted matches under the plan's own file limit, without groups.
  std::vector<RgMatch> chunk_matches = out.admitted_matches;
  std::int64_t chunk_max_files = out.max_files;
  std::vector<rg_rank::ScoredCluster> scored_clusters;
  std::optional<std::vector<std::vector<RgMatch>>> scored_match_groups;
  std::size_t scored_match_count = 0;  // chunk_matches before this index come from clusters

  if (deadline_passed()) {
    capture_unreached({"cluster_selection", "materialization"});
    out.timed_out = true;
    return out;
  }

  if (rg_rank_enabled && !out.admitted_matches.empty()) {
    // Scoring reads the source's header map as validation left it, holding the
    // headers loaded for this plan and for earlier ones.
    std::optional<std::unordered_map<std::string, std::string>> scoring_headers;
    if (document_headers) scoring_headers = document_headers->as_map();
    rg_rank::RgRankOptions rank;
    rank.cluster_gap = config.search.rg_rank_cluster_gap;
    rank.context_lines = lexical_context_lines;
    rank.max_clusters = config.search.rg_rank_max_clusters;
    // Scoring is asked for no more top results than the plan may return as chunks.
    rank.top_k = out.chunk_max_chunks;
    rank.w_bm25 = config.search.rg_rank_w_bm25;
    rank.w_cov = config.search.rg_rank_w_coverage;
    rank.w_prox = config.search.rg_rank_w_proximity;
    rank.query = plan.query_text;
    rank.document_headers = scoring_headers ? &*scoring_headers : nullptr;
    rank.deadline = deadline_of(options.deadline_s);
    // The lookup refers to the caller's context map and is used during the scoring call below.
    // Without a map it returns null for every file.
    const rg_rank::ContextLookup lookup = [&rg_ctx_map](const std::string& file) -> const fast_search::LineTable* {
      return rg_ctx_map ? rg_ctx_map->get(file) : nullptr;
    };
    scored_clusters = rg_rank::rg_rank_score(out.admitted_matches, plan_kw_weights, lookup, rank);

    if (deadline_passed()) {
      capture_unreached({"cluster_selection", "materialization"});
      out.timed_out = true;
      return out;
    }

    if (!scored_clusters.empty()) {
      // A file with a top cluster contributes only its top clusters' matches; a file
      // without one keeps every admitted match, each as its own group, after them.
      std::vector<std::vector<RgMatch>> groups;
      std::vector<RgMatch> scored_matches;
      std::set<std::string> scored_files;
      // With clusters of two matches in file a and one in file b, plus two admitted matches in
      // file c, `chunk_matches` holds 3 + 2 = 5 entries. `scored_match_count` is 3, and there are
      // 2 + 2 = 4 groups.
      for (const auto& scored : scored_clusters) {
        groups.push_back(scored.cluster.matches);
        for (const auto& match : scored.cluster.matches) {
          scored_matches.push_back(match);
          scored_files.insert(match.path);
        }
      }
      scored_match_count = scored_matches.size();
      chunk_matches = std::move(scored_matches);
      for (const auto& match : out.admitted_matches) {
        // A scored file's matches outside its returned clusters are left out here, so they reach
        // neither the chunk matches nor the groups.
        if (scored_files.count(match.path)) continue;
        chunk_matches.push_back(match);
        groups.push_back({match});
      }
      scored_match_groups = std::move(groups);
      // The file limit becomes the number of files left in the list, 3 for files a, b and c.
      // Selection has already applied the plan's limit, so it is not applied a second time to the
      // reordered list.
      chunk_max_files = static_cast<std::int64_t>(distinct_paths(chunk_matches).size());
    }
  }

  if (capture) {
    ordered_json clusters = ordered_json::array();
    std::int64_t rank_number = 0;
    for (const auto& scored : scored_clusters) {
      clusters.push_back(ordered_json{{"file_path", capture_relative_path(scored.cluster.file_path, capture_root)},
                                      {"start_line", scored.cluster.first_line},
                                      {"end_line", scored.cluster.last_line},
                                      {"rank", ++rank_number},
                                      {"score", static_cast<double>(scored.score)},
                                      {"source", "scored"}});
    }
    ordered_json fallback = ordered_json::array();
    // Entries from this index on did not come from a cluster. Without clusters the index is 0, so
    // all the chunk matches are listed as fallback.
    for (std::size_t i = scored_match_count; i < chunk_matches.size(); ++i) {
      fallback.push_back(ordered_json{{"file_path", capture_relative_path(chunk_matches[i].path, capture_root)},
                                      {"line", chunk_matches[i].line_number},
                                      {"source", "fallback"}});
    }
    StageSnapshot snapshot;
    snapshot.plan = plan.name;
    snapshot.files = distinct_paths(chunk_matches);
    snapshot.metadata = ordered_json{{"enabled", rg_rank_enabled},
                                     {"scored_clusters", std::move(clusters)},
                                     {"fallback", std::move(fallback)},
                                     {"max_clusters", config.search.rg_rank_max_clusters},
                                     {"selected_cluster_count", scored_clusters.size()}};
    // The snapshot is marked incomplete if the deadline has passed by now, even though the cluster
    // data itself is filled in.
    snapshot.complete = !deadline_passed();
    capture_pipeline_stage(capture, "cluster_selection", capture_root, options.capture_round, snapshot);
  }

  BuildChunksOptions build;
  // Match order carries meaning only when clusters were scored, because the list then runs from
  // the scored clusters to the fallback matches.
  build.preserve_match_order = rg_rank_enabled && !scored_clusters.empty();
  // This has to be read before the next line moves the groups away. Query-evidence plans still
  // pass their groups on but do not ask for fair admission among them.
  build.fair_match_group_admission = !is_query_evidence && scored_match_groups && !scored_match_groups->empty();
  build.match_groups = std::move(scored_match_groups);
  build.fair_file_admission = code_mode;
  build.deadline_s = options.deadline_s;
  build.capture_round = options.capture_round;
  build.capture_plan = plan.name;
  // Reranker seats belong to the query-evidence plan, the plan every mode runs.
  if (is_query_evidence) build.reranker_seats = options.reranker_seats;
  out.plan_candidates =
      build_chunks(chunk_matches, plan.keywords, chunk_max_files, out.chunk_max_chunks, plan_kw_weights, build);
  // Unlike the earlier exits, a deadline that passes during chunk building keeps the candidates
  // built so far, so `timed_out` can be true alongside partial results.
  out.timed_out = deadline_passed();
  return out;
}

}  // namespace kavri::local_search::search
