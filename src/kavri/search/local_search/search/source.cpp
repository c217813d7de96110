// Construction of the local filesystem source, plan acquisition and the visible scope.
#include <algorithm>

#include "kavri/search/local_search/file_identity.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/search/local_search/search/search.h"
#include "kavri/scan/rg_listing.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/fsio.h"

namespace kavri::local_search::search {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// A null result means no header map exists, which the constructor tests when it picks the
// annotator root. With an admission service the result is never null, even if the caller declared
// nothing, so the annotator already shares the map that admission fills later.
std::shared_ptr<DocumentHeaders> initial_document_headers(const LocalFsSourceArgs& args) {
  if (!args.document_admission) {
    if (!args.document_headers) return nullptr;
    return std::make_shared<DocumentHeaders>(*args.document_headers);
  }
  // File admission adds the headers it loads; the caller's map is never changed.
  return std::make_shared<DocumentHeaders>(args.document_headers ? *args.document_headers : HeaderMap{});
}

// Resolves the target first, because the query root depends on whether it is a file or a
// directory.
fs::path target_query_root(const std::string& path) {
  auto [query_abs, is_file] = paths::resolve_query_target(path);
  return paths::query_root_for_target(query_abs, is_file);
}

}  // namespace

bool is_query_evidence_plan(const std::string& name) { return name == "query_anchors" || name == "nlp"; }

// Most arguments are moved into members, so the body must read path, config or code_mode from the
// members. The headers, admission service, annotator and capture root are still intact in args
// when the body starts.
LocalFsSource::LocalFsSource(LocalFsSourceArgs args)
    : path(std::move(args.path)),
      config(std::move(args.config)),
      visual_query(args.visual_query),
      rg_path(std::move(args.rg_path)),
      file_type(std::move(args.file_type)),
      path_filters(std::move(args.path_filters)),
      include_patterns(std::move(args.include_patterns)),
      code_mode(args.code_mode),
      mode(std::move(args.mode)),
      code_lang(std::move(args.code_lang)),
      vision_contract(std::move(args.vision_contract)),
      document_admission(args.document_admission),
      phase1_capture(args.phase1_capture) {
  // Must be set before the annotator is built, because the annotator keeps this same pointer.
  document_headers = initial_document_headers(args);

  const bool file_identity = config.search.query_policy().independent_documents && !code_mode;
  // The root is resolved only when headers or file identity need it; otherwise "." fills the
  // parameter.
  const fs::path annotator_root = (document_headers || file_identity) ? target_query_root(path) : fs::path(".");
  candidate_annotator =
      declared_header_annotator(std::move(args.candidate_annotator), document_headers, annotator_root,
                                config.search.noindex_judge_declared_fields, file_identity);
  // Code mode: each file's defining header as judge context comes first.
  if (code_mode) candidate_annotator = file_identity::defines_annotator(std::move(candidate_annotator), target_query_root(path));

  // The first match wins: an explicit root, then "." when no capture is open, then the capture's
  // corpus root, then the target's query root.
  if (args.capture_root) {
    capture_root = *args.capture_root;
  } else if (!phase1_capture) {
    capture_root = ".";
  } else if (auto corpus = phase1_capture->corpus_root()) {
    capture_root = *corpus;
  } else {
    capture_root = target_query_root(path);
  }
}

// Copies under the lock, so the caller can iterate while other threads add paths. The mutex is
// recursive, so a thread already holding it may call this.
std::vector<std::string> LocalFsSource::unreadable_paths_snapshot() const {
  std::lock_guard lock(state_mu);
  return {unreadable_paths.begin(), unreadable_paths.end()};
}

std::set<std::string> LocalFsSource::visible_scope_files(double timeout_sec) {
  if (timeout_sec <= 0.0) return {};
  rg_listing::ListRipgrepFilesOptions options;
  options.file_type = file_type;
  options.path_filters = path_filters;
  options.include_patterns = include_patterns;
  options.timeout_sec = timeout_sec;
  std::set<std::string> visible;
  for (const auto& listed : rg_listing::list_ripgrep_files(rg_path, options)) {
    // Listed paths are expanded and resolved before insertion, so two spellings that resolve to
    // the same path become one entry. A caller must compare resolved paths against this set.
    visible.insert(paths::resolve_nonstrict(fs::path(rt::fsio::expand_user(listed))).string());
  }
  return visible;
}

// Runs the ripgrep dispatch first, then the header or title pass, and appends the second to the
// first plan by plan. Both share one deadline, and a scope listing that fails costs only the title
// matches.
LocalAcquireResult LocalFsSource::acquire(const std::vector<NoIndexQueryPlan>& plans, const std::string& query,
                                          const fs::path& query_root, std::optional<std::int64_t> raw_nlp_max_matches,
                                          std::optional<std::int64_t> raw_other_max_matches, double timeout_sec,
                                          std::int64_t capture_round) {
  const double budget = std::max(0.0, timeout_sec);
  // The deadline is fixed before the dispatch. With a budget of 10 seconds, a dispatch that takes
  // 7 leaves 3 for the title pass, and one that takes 12 leaves 0.
  const double deadline = rg_status::monotonic_now() + budget;
  RipgrepDispatchResult ripgrep =
      dispatch_ripgrep(plans, raw_nlp_max_matches, raw_other_max_matches, budget, std::nullopt, deadline);

  NamedList<std::vector<RgMatch>> plan_matches_map = ripgrep.plan_matches_map;
  NamedList<std::int64_t> kw_doc_freqs = ripgrep.kw_doc_freqs;

  // Declared and title matches get only what the dispatch left of the budget.
  SourceMetadataMatches metadata;
  // Only an unavailable listing is absorbed here; other exceptions leave acquire.
  try {
    metadata = source_metadata_matches(plans, query, query_root,
                                       std::max(0.0, deadline - rg_status::monotonic_now()));
  } catch (const rg_status::RipgrepListingUnavailable& e) {
    lexical::logger().warning("source metadata scope listing unavailable; skipping title/header reach: {}", e.what());
    // Resets to an empty result, so the merge below is skipped while meta still tells the caller
    // why.
    metadata = SourceMetadataMatches{};
    metadata.meta = ordered_json{{"enabled", true}, {"skip_reason", "scope_listing_unavailable"}};
  }

  if (!metadata.matches.empty()) {
    NamedList<std::vector<RgMatch>> merged = plan_matches_map;
    // Title matches go after ripgrep's own and are not deduplicated: 3 ripgrep and 2 title matches
    // for a plan give 5. A plan absent from the dispatch is added at the end.
    for (const auto& [name, extra] : metadata.matches) {
      auto it = std::find_if(merged.begin(), merged.end(), [&](const auto& entry) { return entry.first == name; });
      if (it == merged.end()) {
        merged.emplace_back(name, extra);
      } else {
        it->second.insert(it->second.end(), extra.begin(), extra.end());
      }
    }
    plan_matches_map = std::move(merged);
    // Takes the larger count rather than the sum: a term with 4 and 7 ends at 7, not 11.
    kw_doc_freqs = merge_doc_freqs(kw_doc_freqs, metadata.doc_freqs);
  }

  // Reads the merged matches, so it must run before plan_matches_map is moved into the result.
  lexical::record_evidence_autocut_shadow(plans, plan_matches_map, ripgrep.total_files_searched, code_mode,
                                          ripgrep.keyword_diagnostics);

  if (phase1_capture) {
    // Each plan gets a snapshot, even one without matches, which records no files and a
    // match_count of 0.
    for (const auto& plan : plans) {
      const std::vector<RgMatch>* matches = nullptr;
      for (const auto& [name, list] : plan_matches_map) {
        if (name == plan.name) {
          matches = &list;
          break;
        }
      }
      std::int64_t metadata_count = 0;
      for (const auto& [name, list] : metadata.matches) {
        if (name == plan.name) metadata_count = static_cast<std::int64_t>(list.size());
      }
      StageSnapshot snapshot;
      snapshot.plan = plan.name;
      std::set<std::string> seen;
      if (matches) {
        for (const auto& match : *matches) {
          // Files are listed once, in order of first match, while match_count counts every match:
          // 5 matches in 2 files give 2 files and a count of 5.
          if (seen.insert(match.path).second) snapshot.files.push_back(match.path);
        }
      }
      snapshot.metadata = ordered_json{{"match_count", matches ? static_cast<std::int64_t>(matches->size()) : 0},
                                       {"truncated", ripgrep.truncated},
                                       {"source_metadata_matches", metadata_count}};
      // A truncated dispatch counts as incomplete in the snapshot, although the result below keeps
      // the two flags apart.
      snapshot.complete = ripgrep.complete && !ripgrep.truncated;
      capture_pipeline_stage(phase1_capture.get(), "acquire", capture_root, capture_round, snapshot);
    }
  }

  LocalAcquireResult result;
  result.plan_matches_map = std::move(plan_matches_map);
  result.kw_doc_freqs = std::move(kw_doc_freqs);
  result.ctx_map = ripgrep.ctx_map;
  result.ripgrep_meta = ordered_json{{"context_lines", lexical::RIPGREP_CONTEXT_LINES},
                                     {"keyword_diagnostics", ripgrep.keyword_diagnostics},
                                     {"complete", ripgrep.complete},
                                     {"truncated", ripgrep.truncated}};
  result.source_metadata_meta = std::move(metadata.meta);
  // Completeness comes from the dispatch alone; a skipped title pass shows only in
  // source_metadata_meta.
  result.complete = ripgrep.complete;
  result.truncated = ripgrep.truncated;
  result.plan_lexical_stats = std::move(ripgrep.plan_lexical_stats);
  result.plan_ctx_maps = std::move(ripgrep.plan_ctx_maps);
  result.matched_population = ripgrep.matched_population;
  return result;
}

}  // namespace kavri::local_search::search
