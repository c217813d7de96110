// The file-grouped chunk ranker: one composite per file over the union of its
// windows, one row per file (the file's best window carrying that composite).

#include <algorithm>
#include <unordered_map>

#include "kavri/search/chunk_level_score/chunk_level_score.h"
#include "kavri/rt/text.h"

namespace kavri::chunk_level_score {

namespace {

// An empty string counts as not set, the same as none.
bool is_set(const std::optional<std::string>& field) { return field && !field->empty(); }

// One file of the batch: its rows in input order.
struct FileGroup {
  std::string path;
  // These point into the caller's results, which must stay alive and unchanged until the ranked
  // copies are made.
  std::vector<const SearchResult*> rows;
};

}  // namespace

std::vector<SearchResult> chunk_level_rank_by_file(const std::string& query, const std::vector<SearchResult>& results,
                                                   const KeywordWeights& keyword_weights,
                                                   const RankByFileOptions& options) {
  // Past this point there is at least one row, so the all_of test for a remote batch below cannot
  // be true merely because the pool is empty.
  if (results.empty()) return {};

  // Must outlive every use of weights, which may refer to it when the caller gave no keyword
  // weights.
  KeywordWeights derived;
  const KeywordWeights* weights = &coverage_weights(query, keyword_weights, options.keyword_scores, derived);

  // Files in the order their path first occurs; a path is compared as it is.
  std::vector<FileGroup> files;
  std::unordered_map<std::string, std::size_t> index_of;
  for (const SearchResult& row : results) {
    // A new path gets the next free index and a known one keeps its own: paths a, b, a give 0, 1,
    // 0. Every group therefore holds at least one row, which the front() calls below rely on.
    const auto [it, added] = index_of.try_emplace(row.file_path, files.size());
    if (added) files.push_back({row.file_path, {}});
    files[it->second].rows.push_back(&row);
  }
  const std::size_t n = files.size();

  // This list and the two after it run parallel to files; index i means the same file in each.
  std::vector<std::string> union_contents;
  lexical_scoring::OptionalTexts document_headers;
  lexical_scoring::OptionalTexts union_languages;
  union_contents.reserve(n);
  document_headers.reserve(n);
  union_languages.reserve(n);
  bool any_header = false;
  for (const FileGroup& file : files) {
    std::string joined;
    std::optional<std::string> header;
    for (std::size_t k = 0; k < file.rows.size(); ++k) {
      // The line break keeps the last word of one window from merging with the first word of the
      // next.
      if (k > 0) joined += '\n';
      joined += file.rows[k]->content;
      // The first window with a non-empty document header decides for the file; later ones are
      // ignored.
      if (!header && is_set(file.rows[k]->document_header)) header = file.rows[k]->document_header;
    }
    any_header = any_header || header.has_value();
    union_contents.push_back(std::move(joined));
    document_headers.push_back(std::move(header));
    union_languages.push_back(result_code_language(*file.rows.front()));
  }

  const bool has_channel = has_channel_scores(results);

  // Raw rerank score per file index: the best of its windows' scores.
  std::vector<std::optional<double>> raw_by_file(n);
  // Precomputed scores win even when use_rerank is false. A file missing from the map stays
  // unscored rather than getting 0.0.
  if (options.precomputed_rerank) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto found = options.precomputed_rerank->find(files[i].path);
      if (found != options.precomputed_rerank->end()) raw_by_file[i] = found->second;
    }
  } else if (options.use_rerank) {
    std::vector<std::string> all_rerank_docs;
    // Filled in step with all_rerank_docs, it leads a document index back to its file: two windows
    // of file 0 and one of file 1 give 0, 0, 1.
    std::vector<std::size_t> chunk_to_file;
    all_rerank_docs.reserve(results.size());
    chunk_to_file.reserve(results.size());
    for (std::size_t i = 0; i < n; ++i) {
      for (const SearchResult* row : files[i].rows) {
        all_rerank_docs.push_back(models::format_rerank_content(*row));
        chunk_to_file.push_back(i);
      }
    }
    const auto scores = small_rerank_scores(query, all_rerank_docs, options.clients, options.rerank_cache,
                                            options.intent, "path");
    // Without scores every file stays unscored and ranking goes on with the remaining signals.
    if (scores) {
      for (const auto& [doc, score] : *scores) {
        if (doc >= chunk_to_file.size()) continue;
        std::optional<double>& slot = raw_by_file[chunk_to_file[doc]];
        // The first score is taken as it is, not compared with 0.0, so raw scores of -2 and -1
        // fold to -1.
        slot = slot ? std::max(*slot, score) : score;
      }
    }
  }
  // Tests the scores actually obtained, not the use_rerank option, so a failed request selects the
  // preset as a batch without rerank scores.
  const bool has_rerank_score =
      std::any_of(raw_by_file.begin(), raw_by_file.end(), [](const auto& s) { return s.has_value(); });
  const std::string rerank_model = rerank_model_name(options.clients);
  // The model axis is relative to the files of this call, not to their windows.
  const std::vector<std::optional<double>> rerank_norms = rerank::normalize_rerank_pool(raw_by_file, rerank_model);

  lexical_scoring::Bm25Options bm25_options;
  bm25_options.global_df = options.global_df;
  bm25_options.global_n = options.global_n;
  bm25_options.document_languages = &union_languages;
  if (any_header) bm25_options.document_headers = &document_headers;
  const std::vector<double> bm25_scores = lexical_scoring::compute_bm25_scores(query, union_contents, bm25_options);

  // One row without a remote source kind makes the whole batch local, which also turns off the web
  // prior and the short-exact bonus.
  const bool is_remote_batch =
      std::all_of(results.begin(), results.end(), [](const SearchResult& r) { return is_set(r.remote_source_kind); });
  const ScoreWeights w(select_weight_preset(query, is_remote_batch, has_rerank_score, has_channel));

  struct Scored {
    const SearchResult* best;
    double score;
    double rerank_term;
    std::optional<double> rr_raw;
    std::optional<double> rr_norm;
  };
  std::vector<Scored> kept;
  kept.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const FileGroup& file = files[i];
    const std::string& union_text = union_contents[i];
    std::optional<std::string> header_text;
    // The first row with either field decides. Within a row the header goes before the title, but
    // the title of an earlier row beats the header of a later one.
    for (const SearchResult* row : file.rows) {
      if (is_set(row->header)) {
        header_text = row->header;
        break;
      }
      if (is_set(row->title)) {
        header_text = row->title;
        break;
      }
    }
    const std::optional<std::string>& document_header = document_headers[i];
    // The document header counts towards coverage here but is left out of the Jaccard text below,
    // which sees only the joined windows.
    const double coverage = document_header
                                ? nlp::weighted_keyword_coverage(*document_header + "\n" + union_text, *weights)
                                : nlp::weighted_keyword_coverage(union_text, *weights);
    const double bm25 = i < bm25_scores.size() ? bm25_scores[i] : 0.0;
    const double jac = rerank::jaccard_2gram(query, union_text);
    const std::optional<double>& rr_norm = rerank_norms[i];
    const double rr = rr_norm ? rerank::evidence_axis(*rr_norm, rerank_model) : 0.0;
    double channel = 0.0;
    double web_prior = 0.0;
    for (const SearchResult* row : file.rows) {
      if (has_channel) channel = std::max(channel, best_channel_score(*row));
    }
    if (is_remote_batch) {
      // Starts from a real row instead of 0.0, so the maximum is right even if all the scores are
      // negative.
      web_prior = file.rows.front()->fts_score;
      for (const SearchResult* row : file.rows) web_prior = std::max(web_prior, row->fts_score);
    }
    const double combined_bonus = query_text_bonus(query, file.path, union_text, options.query_phrases, header_text,
                                                   is_remote_batch, document_header);
    // Kept apart from the sum because prerank_composite needs this weighted term again once the
    // files are sorted.
    const double rerank_term = rr * w.rerank;
    const double score = w.score({coverage, bm25, jac, rerank_term, channel, web_prior, combined_bonus});
    // Not above zero, or not a number at all, the file has no place in the order.
    if (!(score > 0.0)) continue;

    // Each window's key is its channel score when positive, else its own score. The strict
    // comparison leaves ties to the earlier window, and the test on best admits the first one even
    // with a negative key.
    const SearchResult* best = nullptr;
    double best_key = 0.0;
    for (const SearchResult* row : file.rows) {
      const double channel_key = best_channel_score(*row);
      const double key = channel_key > 0.0 ? channel_key : row->score;
      if (!best || key > best_key) {
        best = row;
        best_key = key;
      }
    }
    kept.push_back({best, score, rerank_term, raw_by_file[i], rr_norm});
  }
  // Stable, so equal scores keep the order in which the files first appeared. The filter above has
  // already dropped NaN scores, which would break the ordering that the sort requires.
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });

  std::vector<SearchResult> ranked;
  ranked.reserve(kept.size());
  for (const Scored& k : kept) {
    const SearchResult& r = *k.best;
    ranked.push_back(models::copy_search_result(r, [&](SearchResult& c) {
      c.score = k.score;
      // Takes the rerank share out again: a composite of 0.7 with a rerank term of 0.2 leaves 0.5.
      c.fts_score = prerank_composite(k.score, k.rerank_term);
      // For local batches the source score can only rise; in a remote batch the row keeps its own.
      if (!is_remote_batch) c.source_score = std::max(r.source_score, k.score);
      // This is the file's best raw score, which may come from another window than the one
      // returned. An unscored file leaves the field as copied, while rerank_norm is overwritten
      // either way, even with none.
      if (k.rr_raw) c.rerank_score = *k.rr_raw;
      c.rerank_norm = k.rr_norm;
    }));
  }
  return ranked;
}

}  // namespace kavri::chunk_level_score
