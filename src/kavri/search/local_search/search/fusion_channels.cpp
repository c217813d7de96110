// The extra rank lists of each fusion phase: built once per call, narrowed to the
// survivors for phase 2, with the file-description arm and its report.
#include <chrono>
#include <ctime>
#include <numeric>

#include "kavri/text/lexical_scoring.h"
#include "kavri/search/local_search/search/fusion.h"
#include "kavri/core/perf.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::search {

namespace {

using json = nlohmann::ordered_json;

// Copies the rows and weight of each list, in order. The copy matters because the inputs are
// usually the call's cached lists: phase1_extras and single_phase_extras move rows out of the
// returned pairs, and a later phase still reads the cache.
std::vector<RankList> as_pairs(const std::vector<PriorRankList>& lists) {
  std::vector<RankList> out;
  out.reserve(lists.size());
  for (const auto& list : lists) out.emplace_back(list.results, list.weight);
  return out;
}

// CPU time used by the calling thread, in milliseconds: 2 s and 500,000,000 ns give 2500.0. A
// failed clock read gives 0.0, so a timing problem never stops fusion. Only the difference of two
// readings is used.
double thread_cpu_ms() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0.0;
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

std::string resolve_file_description_arm() {
  const auto raw = request_env::request_env_get(file_desc::FILE_DESC_ARM_ENV);
  // Unset must be told apart from blank before trimming, since the first means "fusion" and the
  // second "off". A value such as " Fusion " is accepted as "fusion", and the error text shows the
  // trimmed, lower-cased form.
  if (!raw) return "fusion";
  const std::string value = rt::text::lower(rt::text::strip(*raw));
  if (value.empty()) return "off";
  if (value == "off" || value == "fusion") return value;
  throw rt::ValueError(std::string(file_desc::FILE_DESC_ARM_ENV) + " must be one of off|fusion, got '" + value + "'");
}

FileDescriptionChannelBuilder file_description_channel_builder(file_desc::SourceDescriber describer) {
  if (!describer) return {};
  // The closure owns the describer, so the builder stays usable after this function returns.
  return [describer = std::move(describer)](const std::string& query, const std::filesystem::path& query_root,
                                            const std::vector<CandidateChunk>& candidates,
                                            const CachedLines& cached_lines, FileDescriptionCache& request_cache,
                                            const std::optional<rt::deadline::Deadline>& deadline_s) {
    file_desc::ChannelOptions channel_options;
    channel_options.deadline = deadline_s;
    const file_desc::FileDescriptionChannel built = file_desc::build_file_description_channel(
        describer, query, query_root, candidates, cached_lines, request_cache, channel_options);
    FileDescriptionChannel out;
    out.status = built.status;
    // Positions are carried over unchanged; description_lists uses them to pick rows from
    // captured_chunks.
    out.ranked_representative_indices = built.ranked_representative_indices;
    // An absent digest becomes an empty string, as the seam's fields are plain strings.
    out.masked_query_sha256 = built.masked_query_sha256.value_or(std::string());
    out.description_set_sha256 = built.description_set_sha256.value_or(std::string());
    out.records.reserve(built.records.size());
    for (const auto& record : built.records)
      out.records.push_back(
          FileDescriptionRecord{record.eligibility_reason, record.score, record.prefix_utf8_bytes, record.payload()});
    return out;
  };
}

// Built on the first call and reused, so both phases see the same lists and weights. Callers get a
// reference into the cache and must copy before changing anything.
const std::vector<PriorRankList>& FusionCall::prior_lists() {
  if (prior_lists_cache) return *prior_lists_cache;
  std::vector<PriorRankList> lists = candidate_prior_rank_lists(
      candidates, config,
      PriorChannelOptions{options.file_plan_counts, options.file_plan_best_ranks, options.code_mode,
                          options.visual_query, options.feedback_file_ranks});
  Rows headers = document_header_rank(candidates, query);
  if (!headers.empty()) {
    double weight_sum = 0.0;
    // The header channel scales with the summed weights of the keyword groups, not with the plan
    // weights passed to the extras methods. Groups of 1.0 and 0.5 give 1.5 *
    // DECLARED_FIELD_WEIGHT.
    for (const auto& group : keyword_groups) weight_sum += group.weight;
    lists.push_back(PriorRankList{std::move(headers), lexical_scoring::DECLARED_FIELD_WEIGHT * weight_sum});
  }
  // The nomination is read from the current context on the first call only. A prior weight of zero
  // or less leaves the channel out.
  if (const auto nomination = rg_nomination::current_candidate_nomination(); nomination && nomination->prior_weight > 0.0)
    for (auto& list : nomination_prior_lists(candidates, *nomination, keyword_groups, options.keyword_group_names,
                                             options.query_root))
      lists.push_back(std::move(list));
  prior_lists_cache = std::move(lists);
  return *prior_lists_cache;
}

// The first call runs the channel and needs the plan weights; later calls return the cached lists
// and ignore the argument. That is why phase2_extras can pass nullopt, provided a method that has
// the weights ran before it.
const std::vector<PriorRankList>& FusionCall::description_lists(
    const std::optional<std::vector<double>>& plan_weights) {
  if (description_lists_cache) return *description_lists_cache;
  if (!plan_weights) throw rt::RuntimeError("description channel must be initialized with effective body-plan weights");
  // The cache is filled with an empty list before any check, so a skipped channel also counts as
  // done and is reported once, not again in phase 2.
  description_lists_cache.emplace();

  // The first matching reason wins: with the arm "off" in document mode the status is "off".
  std::optional<std::string> reason;
  if (description_arm == "off") {
    reason = "off";
  } else if (!options.code_mode) {
    reason = "document_mode";
  } else if (options.mode != "normal" && options.mode != "fast") {
    reason = "unsupported_mode";
  } else if (options.document_headers) {
    reason = "document_headers";
  } else if (!options.file_cache || !options.query_root) {
    reason = "missing_snapshot";
  } else if (!options.file_description_channel) {
    // The description builder is not linked into this build.
    reason = "unavailable";
  }
  json meta = {{"arm", description_arm}, {"status", reason ? json(*reason) : json(nullptr)}};

  if (!reason) {
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_ms();
    const double plan_weight_sum = std::accumulate(plan_weights->begin(), plan_weights->end(), 0.0);

    // One entry per candidate, in candidate order, repeated files included. The line pointers
    // borrow from the caller's file cache, and a file without an entry gets null.
    CachedLines cached;
    cached.reserve(candidates.size());
    for (const auto& c : candidates) {
      const auto it = options.file_cache->find(c.file_path);
      const Lines* lines = (it != options.file_cache->end() && it->second) ? &it->second->lines : nullptr;
      cached.emplace_back(c.file_path, lines);
    }
    // Without a caller's cache, descriptions live in this local one and are dropped when the block
    // ends.
    FileDescriptionCache fresh;
    FileDescriptionCache& request_cache = options.file_description_cache ? *options.file_description_cache : fresh;
    const FileDescriptionChannel channel = options.file_description_channel(
        query, std::filesystem::path(*options.query_root), candidates, cached, request_cache, options.deadline_s);

    Rows representatives;
    // Positions refer to candidates but select from captured_chunks, so the two must keep the same
    // order. A position outside captured_chunks is skipped.
    for (std::int64_t index : channel.ranked_representative_indices)
      if (index >= 0 && static_cast<std::size_t>(index) < captured_chunks.size())
        representatives.push_back(captured_chunks[static_cast<std::size_t>(index)]);
    // Plan weights of 1.0 and 0.5 give 1.5 * FILE_DESC_ALPHA. The list joins fusion only with at
    // least one representative and a positive sum, yet the report carries this weight either way.
    const double weight = FILE_DESC_ALPHA * plan_weight_sum;
    const bool added = !representatives.empty() && plan_weight_sum > 0.0;
    if (added) description_lists_cache->push_back(PriorRankList{representatives, weight});

    json coverage = json::object();
    std::int64_t nonzero = 0;
    std::int64_t prefix_bytes = 0;
    json descriptions = json::array();
    for (const auto& record : channel.records) {
      // Tallies records by eligibility reason, starting from 0 for a reason not seen yet. A record
      // without a score does not count as nonzero.
      coverage[record.eligibility_reason] = coverage.value(record.eligibility_reason, 0) + 1;
      if (record.score.value_or(0.0) > 0.0) ++nonzero;
      prefix_bytes += record.prefix_utf8_bytes;
      descriptions.push_back(record.fields);
    }
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start).count();
    meta["status"] = channel.status;
    meta["files"] = channel.records.size();
    meta["coverage"] = std::move(coverage);
    meta["nonzero_files"] = nonzero;
    meta["prefix_utf8_bytes"] = prefix_bytes;
    meta["elapsed_ms"] = elapsed_ms;
    meta["cpu_ms"] = thread_cpu_ms() - cpu_start;
    meta["representatives"] = representatives.size();
    meta["weight"] = weight;
    meta["alpha"] = FILE_DESC_ALPHA;
    meta["description_set_sha256"] = channel.description_set_sha256;

    // The replay payload is built only while a capture is open. Its extra weight is null when the
    // list was not added, and a "deadline" status marks it incomplete.
    if (phase1_capture) {
      json rows = json::array();
      for (const auto& r : representatives)
        rows.push_back({{"file_path", r.file_path},
                        {"start_line", r.start_line},
                        {"end_line", r.end_line},
                        {"content", r.content}});
      description_capture = json{{"representation_version", FILE_DESC_REPRESENTATION_VERSION},
                                 {"representative_rule", FILE_DESC_REPRESENTATIVE_VERSION},
                                 {"descriptions", std::move(descriptions)},
                                 {"description_set_sha256", channel.description_set_sha256},
                                 {"masked_query_sha256", channel.masked_query_sha256},
                                 {"representatives", std::move(rows)},
                                 {"alpha", FILE_DESC_ALPHA},
                                 {"effective_plan_weight_sum", plan_weight_sum},
                                 {"effective_extra_weight", added ? json(weight) : json(nullptr)},
                                 {"complete", channel.status != "deadline"},
                                 {"status", channel.status}};
    }
  }
  // Skipped channels are reported too, with just the arm and the reason as status.
  if (options.fusion_meta) (*options.fusion_meta)["file_description"] = meta;
  if (options.emit_trace) perf::add_trace_fields({{"file_description", meta}});
  return *description_lists_cache;
}

std::vector<RankList> FusionCall::phase1_extras(const std::vector<double>& plan_weights) {
  std::vector<RankList> out;
  if (phase1_embedding_enabled) {
    const Rows scored = apply_noindex_embedding_channel(query, captured_chunks, config, options.clients,
                                                        options.query_embedding, options.rerank_cap,
                                                        options.code_mode);
    Rows ranking = embedding_rank_list(scored);
    if (!ranking.empty()) {
      // The embedding list is weighted against the strongest plan: weights 0.4, 1.0 and 0.7 give
      // 1.0 * noindex_embed_rrf_weight. The empty case uses 1.0, which also avoids dereferencing
      // the end iterator.
      const double largest =
          plan_weights.empty() ? 1.0 : *std::max_element(plan_weights.begin(), plan_weights.end());
      out.emplace_back(std::move(ranking), largest * config.search.noindex_embed_rrf_weight);
    }
  }
  for (auto& pair : as_pairs(prior_lists())) out.push_back(std::move(pair));
  for (auto& pair : as_pairs(description_lists(plan_weights))) out.push_back(std::move(pair));
  return out;
}

// Carries the prior and description lists into phase 2, cut to the surviving coordinates; the
// phase-1 embedding list is not among them.
std::vector<RankList> FusionCall::phase2_extras(const CoordinateSet& survivors) {
  // A copy, because appending to the cached vector would leave description lists among the priors
  // for later calls.
  std::vector<PriorRankList> lists = prior_lists();
  for (const auto& list : description_lists(std::nullopt)) lists.push_back(list);
  return as_pairs(surviving_rank_lists(lists, survivors));
}

// Like phase1_extras without the embedding list; it passes the plan weights, so it can be the call
// that starts the description channel.
std::vector<RankList> FusionCall::single_phase_extras(const std::vector<double>& plan_weights) {
  std::vector<RankList> out = as_pairs(prior_lists());
  for (auto& pair : as_pairs(description_lists(plan_weights))) out.push_back(std::move(pair));
  return out;
}

}  // namespace kavri::local_search::search
