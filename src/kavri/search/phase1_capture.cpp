// The search side of the replay capture: the fusion pass turned into the capture's
// detached snapshot.

#include "kavri/search/phase1_capture.h"

#include <algorithm>

#include "kavri/config/file_types.h"
#include "kavri/core/quality_artifacts.h"
#include "kavri/core/version.h"
#include "kavri/rt/fsio.h"

namespace kavri::search {

namespace phase1 = phase1_trace;
using local_search::search::Phase1PassInput;
using models::SearchResult;

namespace {

// Copies the kernel's signals by value, so later changes to the kernel's own object cannot reach
// the snapshot.
phase1::SignalsSnapshot signals_snapshot(const local_search::kernel::SignalsRef& signals) {
  phase1::SignalsSnapshot out;
  // A pass without signals yields the snapshot's default values instead of a failure.
  if (!signals) return out;
  out.bm25_scores = signals->bm25_scores;
  out.jac_scores = signals->jac_scores;
  out.rerank_scores.assign(signals->rerank_scores.begin(), signals->rerank_scores.end());
  out.rerank_model = signals->rerank_model;
  out.channel_scores = signals->channel_scores;
  // Signals built without web priors hold 0.0 for every candidate.
  out.web_prior_scores = signals->web_prior_scores.value_or(std::vector<double>(signals->bm25_scores.size(), 0.0));
  out.phrase_bonuses = signals->phrase_bonuses;
  // The names are copied into strings the snapshot owns, in the order the kernel's weights are
  // iterated.
  for (const auto& [name, weight] : signals->w.weights) out.weights.emplace_back(std::string(name), weight);
  return out;
}

// Plain copy of the kernel's ranking, with nothing recomputed, reordered or checked against the
// pool.
phase1::RankingSnapshot ranking_snapshot(const local_search::kernel::Phase1Ranking& ranking) {
  phase1::RankingSnapshot out;
  out.plan_ranked_lists = ranking.plan_ranked_lists;
  out.extra_rank_lists.assign(ranking.extra_rank_lists.begin(), ranking.extra_rank_lists.end());
  out.prefused = ranking.prefused;
  out.head = ranking.head;
  out.tail = ranking.tail;
  out.survivors = ranking.survivors;
  out.tail_budget = ranking.tail_budget;
  out.tail_p1 = ranking.tail_p1;
  out.tail_p2 = ranking.tail_p2;
  out.tail_eligible_groups = ranking.tail_eligible_groups;
  return out;
}

// The description value with its representatives as the pool's own rows: the
// fusion stage names them by path, lines and text.
phase1::FileDescriptionCaptureValue description_value(const nlohmann::ordered_json& fields,
                                                      const std::vector<SearchResult>& pool) {
  // The fields start as a full copy. If they are no object, or hold no representatives array, that
  // copy is returned as it is and the value's representatives stay untouched.
  phase1::FileDescriptionCaptureValue value;
  value.fields = fields;
  if (!fields.is_object()) return value;
  const auto it = fields.find("representatives");
  if (it == fields.end() || !it->is_array()) return value;
  std::vector<SearchResult> rows;
  // A representative matches a pool row only when path, both line numbers and content all agree,
  // and the first such row wins. A missing key reads as null, which equals no path or text, and an
  // entry that is not an object matches nothing. Both therefore end in the trace error below, not
  // in a JSON type error.
  for (const auto& named : *it) {
    const auto match = std::find_if(pool.begin(), pool.end(), [&](const SearchResult& row) {
      return named.is_object() && named.value("file_path", nlohmann::ordered_json()) == row.file_path &&
             named.value("start_line", nlohmann::ordered_json()) == row.start_line &&
             named.value("end_line", nlohmann::ordered_json()) == row.end_line &&
             named.value("content", nlohmann::ordered_json()) == row.content;
    });
    // A single unmatched representative fails the whole conversion, so no partial list is ever
    // returned. With an empty pool, any representative at all raises.
    if (match == pool.end())
      throw phase1::Phase1TraceError("capture ranking references a candidate outside the post-precap pool");
    // The whole pool row is taken, with the fields the description does not name. The list's order
    // and any repeats are kept.
    rows.push_back(*match);
  }
  // The key leaves the copied fields once every row is found, so the representatives are held in
  // one place only. The loop above walks the caller's fields, which this does not touch.
  value.fields.erase("representatives");
  value.representatives = std::move(rows);
  return value;
}

}  // namespace

// Builds the snapshot field by field from copies. The one step here that raises on purpose is the
// search for representatives, which fails the conversion when a row is not in the pool.
phase1::FusionPassInput fusion_pass_input(const Phase1PassInput& pass) {
  phase1::FusionPassInput out;
  out.query = pass.query;
  out.chunk_results = pass.chunk_results;
  for (const auto& group : pass.keyword_groups)
    out.keyword_groups.push_back({group.keywords, group.weight, group.keyword_scores});
  for (const auto& group : pass.prepared_groups)
    out.prepared_groups.push_back({group.keyword_weights, group.keyword_scores, group.weight});
  if (pass.prepared_group_names) {
    out.prepared_group_names.assign(pass.prepared_group_names->begin(), pass.prepared_group_names->end());
  } else {
    // Without names each prepared group still gets an empty entry, so names and groups stay
    // parallel: three groups give three empty names.
    out.prepared_group_names.assign(pass.prepared_groups.size(), std::nullopt);
  }
  out.signals = signals_snapshot(pass.signals);
  out.ranking = ranking_snapshot(pass.ranking);
  out.query_phrases = pass.query_phrases;
  out.intent = pass.intent;
  if (pass.doc_freqs) {
    // The frequency table keeps no order of its own; terms in byte order keep a
    // case's bytes the same from one build to the next.
    std::vector<std::pair<std::string, std::int64_t>> freqs(pass.doc_freqs->begin(), pass.doc_freqs->end());
    // Pairs compare by term first, so a table holding b with 2 and a with 5 is written as a 5,
    // then b 2.
    std::sort(freqs.begin(), freqs.end());
    out.doc_freqs = std::move(freqs);
  }
  out.total_docs = pass.total_docs;
  out.rrf_k = pass.rrf_k;
  out.rerank_cap = pass.rerank_cap;
  out.per_file_cap = pass.per_file_cap;
  out.tail_quota = pass.tail_quota;
  out.tail_per_plan_k = pass.tail_per_plan_k;
  out.two_phase = pass.two_phase;
  out.head_frontload = pass.head_frontload;
  // The pool searched is the same chunk_results copied into the snapshot above, so each
  // representative is equal to a row the snapshot also holds.
  if (pass.file_descriptions) out.file_descriptions = description_value(*pass.file_descriptions, pass.chunk_results);
  if (pass.lexical_signal_variant) out.lexical_signal_variant = *pass.lexical_signal_variant;
  return out;
}

SearchCaseCapture::SearchCaseCapture(phase1::CaptureOptions options) : Phase1CaseCapture(std::move(options)) {}

// The conversion runs before the base class is called, so a pass that fails to convert never
// reaches it.
void SearchCaseCapture::capture_pass(const Phase1PassInput& pass) { Phase1CaseCapture::capture_pass(fusion_pass_input(pass)); }

// Scans the table in order and returns the first entry whose suffix is exactly equal. Case is not
// folded here, so the caller must lower it first; an unknown suffix gives no language.
std::optional<std::string> code_language_of_suffix(std::string_view suffix) {
  for (const auto& [ext, lang] : config::CODE_LANG_MAP)
    if (ext == suffix) return std::string(lang);
  return std::nullopt;
}

std::shared_ptr<SearchCaseCapture> open_search_case_capture(phase1::CaptureOptions options) {
  // A lookup the caller has already set is kept; only an empty one is filled in.
  if (!options.language_of) options.language_of = code_language_of_suffix;
  return std::make_shared<SearchCaseCapture>(std::move(options));
}

std::filesystem::path capture_search_case(const SearchCaseRequest& request, const std::function<void()>& search) {
  // The same id names the trace directory, serves as the trace id and is passed on to the
  // finalizing step, so these three must stay equal.
  const std::string run_id = quality_artifacts::new_run_id();
  const std::string root = rt::fsio::abspath(request.root);
  phase1::CaptureOptions options;
  // The home directory is expanded before the path is made absolute. In the other order, ~/traces
  // would be read as a relative path below the working directory.
  options.trace_root = std::filesystem::path(rt::fsio::abspath(rt::fsio::expand_user(request.replay_dir))) / run_id;
  options.trace_id = run_id;
  options.case_id = std::string(SEARCH_CASE_ID);
  options.query = request.query;
  options.request = nlohmann::ordered_json{{"mode", request.mode},
                                           {"code_mode", request.code_mode},
                                           {"code_language", request.code_language},
                                           {"top_k", request.top_k}};
  options.corpus_root = root;
  // Kept as a copy because options is moved into the capture below, while finalizing still needs
  // the directory.
  const std::filesystem::path trace_root = options.trace_root;
  {
    // The search runs while the scope is alive, and the block closes it before the trace is
    // finalized. Keep the inner braces: without them finalizing would run with the scope still
    // open.
    phase1::Phase1CaseScope scope(open_search_case_capture(std::move(options)));
    search();
    // Reached only when search returned. If it raises, control skips both this commit and the
    // finalizing step.
    scope.commit();
  }
  const nlohmann::ordered_json product{{"command", "search"},
                                       {"version", version::version()},
                                       {"mode", request.mode},
                                       {"top_k", request.top_k}};
  const nlohmann::ordered_json corpus{{"benchmark", "search"}, {"root", root}};
  return phase1::finalize_phase1_trace(trace_root, run_id, {std::string(SEARCH_CASE_ID)}, product, corpus);
}

}  // namespace kavri::search
