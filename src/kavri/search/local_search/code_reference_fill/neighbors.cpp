// The one extra judge read of head-referenced files that no judge has read.
//
// The fill can seat only a file the judge scored, and files that the head imports
// often never reach the judge: none of them holds a rare query term. A few of them,
// ordered by the query-keyword weight they cover and by how many head files name
// them, are shown to the judge as one keyword window each, together with the unread
// visible tail rows, so both sides of a later swap stand on one judge call's scale.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "kavri/rt/text.h"
#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/scan/text_lines.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_reference_fill/code_reference_fill.h"
#include "kavri/search/local_search/file_identity.h"
#include "kavri/search/local_search/paths.h"

namespace kavri::local_search::code_reference_fill {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The clamp keeps the log odds finite: p = 0 would take the log of 0 and p = 1 would divide by 0.
// The result stays within about -13.8 to 13.8, and p = 0.5 gives 0.
double logit(double p) {
  const double clamped = std::min(std::max(p, 1e-06), 0.999999);
  return std::log(clamped / (1.0 - clamped));
}

const double NEIGHBOR_LOGIT_MARGIN = logit(TAIL_PRIOR) - logit(NEIGHBOR_PRIOR);

// A stored rerank_norm wins, even when it is 0.0. Without one, a rerank_score of exactly 0.0 reads
// as "not judged", so code that records a genuine score of zero must set rerank_norm too.
std::optional<double> judge_score(const SearchResult& row) {
  if (row.rerank_norm) return *row.rerank_norm;
  if (row.rerank_score == 0.0) return std::nullopt;
  return row.rerank_score;
}

namespace {

// Keeps the file's lines, so that the ranking, the keyword window and the judge context all work
// from one read.
struct Candidate {
  bool support = false;  // a test or declaration file
  double prior = 0.0;
  std::string display_path;
  std::vector<std::string> lines;
};

// Lines start..end (1-based, inclusive) joined and stripped.
std::string window_text(const std::vector<std::string>& lines, std::int64_t start, std::int64_t end) {
  std::vector<std::string_view> picked;
  // An end past the last line is harmless, but start must be at least 1, because n - 1 is cast to
  // an unsigned index.
  for (std::int64_t n = start; n <= end && n <= static_cast<std::int64_t>(lines.size()); ++n)
    picked.emplace_back(lines[static_cast<std::size_t>(n - 1)]);
  return rt::text::strip(rt::text::join("\n", picked));
}

// path relative to the root by a lexical prefix test (`prefix` is the root and "/"),
// or none outside the root.
std::optional<std::string> under_root(const fs::path& path, const std::string& prefix) {
  const std::string& text = path.native();
  // The trailing "/" of the prefix keeps "/repo/" from accepting "/repository/a.py", and the size
  // test rejects the root itself. Nothing is normalized here, so both paths must already share one
  // spelling.
  if (text.size() <= prefix.size() || !text.starts_with(prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

ordered_json judged_entry(const SearchResult& row) { return ordered_json{{"file", row.file_path}, {"score", row.rerank_score}}; }

}  // namespace

// Slides a fixed-length window over the places where keywords hit and returns 1-based, inclusive
// bounds. A keyword adds its weight once per window, however many lines it hits there, so a window
// with varied keywords beats one that repeats a single keyword.
std::pair<std::int64_t, std::int64_t> best_keyword_window(const std::vector<std::string>& lines,
                                                          const KeywordWeightMap& keyword_weights) {
  const std::int64_t span = NEIGHBOR_WINDOW_LINES;
  const auto n = static_cast<std::int64_t>(lines.size());
  // A file no longer than the span is returned whole. An empty file gives {1, 1}, which
  // window_text turns into empty text.
  if (n <= span || keyword_weights.empty()) return {1, std::max<std::int64_t>(1, std::min(span, n))};
  std::vector<std::pair<rg_contract::LineKey, double>> keys;
  for (const auto& [keyword, weight] : keyword_weights)
    if (!keyword.empty()) keys.emplace_back(rg_contract::LineKey(keyword), weight);
  // hit_lines[k]: the lines (0-based, ascending) that match keyword k.
  std::vector<std::vector<std::int64_t>> hit_lines(keys.size());
  std::vector<std::int64_t> starts;
  std::string folded;
  for (std::int64_t line = 0; line < n; ++line) {
    rg_contract::fold_into(lines[static_cast<std::size_t>(line)], folded);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (!keys[k].first.matches(folded)) continue;
      hit_lines[k].push_back(line);
      starts.push_back(std::max<std::int64_t>(0, std::min(line - span / 2, n - span)));
    }
  }
  if (starts.empty()) return {1, span};
  // Ascending order is needed by unique, and together with the strict comparison below it lets the
  // earliest window win a tie.
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  std::int64_t best_start = 0;
  double best_weight = -1.0;
  for (const std::int64_t start : starts) {
    double weight = 0.0;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const auto& hits = hit_lines[k];
      // The binary search relies on hit_lines being filled in ascending line order. The first hit
      // at or after start decides alone: if it lies beyond the window, so do the later ones.
      const auto first = std::lower_bound(hits.begin(), hits.end(), start);
      if (first != hits.end() && *first <= start + span - 1) weight += keys[k].second;
    }
    if (weight > best_weight) {
      best_weight = weight;
      best_start = start;
    }
  }
  return {best_start + 1, best_start + span};
}

// Picks unread files that the head names, adds the unread page rows and sends both as one batch. A
// row's position in that batch is the key under which its score comes back, so the batch must not
// be reordered after the call. An early exit returns no rows and puts its reason in the
// diagnostics.
std::pair<Rows, ordered_json> judge_head_reference_neighbors(const Rows& results, const Rows& finalize_rows,
                                                             const std::optional<fs::path>& query_root,
                                                             std::int64_t top_k,
                                                             const KeywordWeightMap& keyword_weights,
                                                             const Universe& universe, const NeighborJudge& judge) {
  ordered_json diag{{"enabled", true}, {"candidates", 0}, {"judged", ordered_json::array()}, {"reason", "not_attempted"}};
  // Copies diag as it stands at the exit, so counts recorded earlier survive in the returned
  // diagnostics.
  auto leave = [&](std::string_view reason) {
    diag["reason"] = reason;
    return std::make_pair(Rows{}, diag);
  };
  if (!query_root) return leave("no_query_root");
  const std::int64_t visible = std::min(top_k, VISIBLE_PAGE);
  if (visible <= static_cast<std::int64_t>(HEAD_FILES) || results.size() <= HEAD_FILES)
    return leave("insufficient_results");

  const std::vector<std::string> head_files = page_head_files(results, top_k);
  std::vector<ReferenceIndex> head_refs;
  ReferenceIndex references;
  for (const std::string& head_file : head_files) {
    // One index per head file is kept to count referrers, while the union answers in one test
    // whether any head file names a path.
    head_refs.push_back(head_references({head_file}, *query_root));
    references.unite(head_refs.back());
  }

  std::optional<std::vector<fs::path>> listed = universe ? universe() : std::nullopt;
  if (!listed || listed->empty()) return leave("universe_unavailable");

  const std::size_t page_size = std::min(static_cast<std::size_t>(visible), results.size());
  std::set<std::string> page_files;
  // Display form is needed here because the candidates below are compared as root-relative paths.
  for (std::size_t i = 0; i < page_size; ++i) page_files.insert(display(results[i].file_path, *query_root));
  std::set<std::string> judged_files;
  for (const SearchResult& row : finalize_rows)
    if (judge_score(row)) judged_files.insert(display(row.file_path, *query_root));

  std::string root = paths::resolve_nonstrict(*query_root).generic_string();
  // A root of "/" already ends with the separator and must not get a second one, or under_root
  // would match nothing.
  if (!root.ends_with('/')) root += '/';
  std::vector<Candidate> candidates;
  for (const fs::path& path : *listed) {
    std::optional<std::string> display_path = under_root(path, root);
    // The set lookups and the reference test come before the file read, so that only referenced,
    // unseen files cost disk access.
    if (!display_path || page_files.count(*display_path) || judged_files.count(*display_path)) continue;
    if (!references.matches(*display_path)) continue;
    const auto referrers = std::count_if(head_refs.begin(), head_refs.end(),
                                         [&](const ReferenceIndex& index) { return index.matches(*display_path); });
    std::optional<std::vector<std::string>> lines = text_lines::read_source_lines(path, NEIGHBOR_MAX_BYTES);
    if (!lines || lines->empty()) continue;
    if (fast_search::is_probably_minified_code(path.string(), *lines)) continue;
    const std::string folded = rg_contract::fold(rt::text::join("\n", *lines));
    double covered = 0.0;
    for (const auto& [keyword, weight] : keyword_weights)
      if (!keyword.empty() && rg_contract::line_matches(keyword, folded)) covered += weight;
    Candidate candidate;
    candidate.support = code_paths::is_code_test_or_declaration_path(*display_path);
    // The union matched, so at least one head file refers to the path and the factor is 2 or more.
    // Covered weight 3.0 with two referrers gives 9.0; a file that covers no keyword gets 0 but
    // remains a candidate.
    candidate.prior = covered * static_cast<double>(1 + referrers);
    // The moves come last because the support test above still reads the path.
    candidate.display_path = std::move(*display_path);
    candidate.lines = std::move(*lines);
    candidates.push_back(std::move(candidate));
  }
  diag["candidates"] = candidates.size();
  if (candidates.empty()) return leave("no_unjudged_neighbors");
  // Tests and declaration files sort after all others whatever their prior. Within each group the
  // higher prior comes first, and the path breaks ties so that the order does not depend on the
  // listing.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::make_tuple(a.support, -a.prior, std::string_view(a.display_path)) <
           std::make_tuple(b.support, -b.prior, std::string_view(b.display_path));
  });

  Rows batch;
  for (std::size_t i = 0; i < candidates.size() && i < NEIGHBOR_JUDGE_BUDGET; ++i) {
    const Candidate& candidate = candidates[i];
    const auto [start, end] = best_keyword_window(candidate.lines, keyword_weights);
    std::string content = window_text(candidate.lines, start, end);
    // A window of blank lines strips to nothing, so the path stands in as the text to judge.
    if (content.empty()) content = candidate.display_path;
    SearchResult row(-1, candidate.display_path, std::move(content), std::nullopt, std::nullopt, start, end, 0.0);
    // Uses the whole file, since the relevant definition may lie outside the chosen window.
    row.judge_context = file_identity::file_defines_header(candidate.display_path, rt::text::join("\n", candidate.lines));
    batch.push_back(std::move(row));
  }
  std::set<std::string> neighbor_files;
  for (const SearchResult& row : batch) neighbor_files.insert(row.file_path);

  std::set<std::string> file_judged;
  // Both lists count: one judged row in either marks its file as read, and none of that file's
  // page rows is sent again.
  for (const Rows* rows : {&finalize_rows, &results})
    for (const SearchResult& row : *rows)
      if (judge_score(row)) file_judged.insert(row.file_path);
  const std::set<std::string> head_set(head_files.begin(), head_files.end());
  for (std::size_t i = 0; i < page_size; ++i) {
    const SearchResult& row = results[i];
    if (file_judged.count(row.file_path) || head_set.count(row.file_path)) continue;
    // The row goes in as it is, and a longer file gets a second entry with its best keyword
    // window. One file can thus hold two batch positions with separate scores.
    batch.push_back(models::copy_search_result(row));
    const std::optional<fs::path> file_abs = paths::resolve_match_file(row.file_path, *query_root);
    if (!file_abs) continue;
    const std::optional<std::vector<std::string>> lines = text_lines::read_source_lines(*file_abs, NEIGHBOR_MAX_BYTES);
    if (!lines || static_cast<std::int64_t>(lines->size()) <= NEIGHBOR_WINDOW_LINES) continue;
    const auto [start, end] = best_keyword_window(*lines, keyword_weights);
    std::string content = window_text(*lines, start, end);
    batch.push_back(models::copy_search_result(row, [&](SearchResult& copy) {
      if (!content.empty()) copy.content = std::move(content);
      // Cleared because it belongs to the old line range.
      copy.display_content = std::nullopt;
      copy.start_line = start;
      copy.end_line = end;
    }));
  }

  const std::optional<std::map<std::size_t, double>> scores = judge ? judge(batch) : std::nullopt;
  if (!scores || scores->empty()) return leave("judge_unavailable");
  Rows judged;
  ordered_json judged_neighbors = ordered_json::array();
  ordered_json judged_tail = ordered_json::array();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // Positions without a score are dropped rather than treated as zero.
    const auto score = scores->find(i);
    if (score == scores->end()) continue;
    SearchResult row = std::move(batch[i]);
    row.rerank_score = score->second;
    // Setting the norm as well makes judge_score count the row as judged even when the score is
    // 0.0.
    row.rerank_norm = score->second;
    (neighbor_files.count(row.file_path) ? judged_neighbors : judged_tail).push_back(judged_entry(row));
    judged.push_back(std::move(row));
  }
  diag["judged"] = judged_neighbors;
  diag["judged_tail"] = judged_tail;
  // Scores whose keys fit no batch position leave judged empty, which is reported like a missing
  // judge.
  diag["reason"] = judged.empty() ? "judge_unavailable" : "judged";
  return {std::move(judged), diag};
}

}  // namespace kavri::local_search::code_reference_fill
