// The rank-only prior channels of fusion and the list tools around them.
#include <algorithm>
#include <filesystem>
#include <map>
#include <unordered_set>

#include "kavri/rank/fusion.h"
#include "kavri/text/lexical_scoring.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/search/fusion.h"
#include "kavri/search/local_search/shared.h"

namespace kavri::local_search::search {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Takes the rows by value so that callers can move their list in; the sort then works on that copy
// and the same vector is handed back.
Rows sorted(Rows rows) {
  fusion::stable_sort_results(rows);
  return rows;
}

// A null result means the path is not in the map, which keeps an absent file apart from one stored
// with a count of zero. The pointer refers into the map, so it must not be held across a change to
// it.
const std::int64_t* find_count(const FileCountMap& map, const std::string& path) {
  const auto it = map.find(path);
  return it == map.end() ? nullptr : &it->second;
}

// Absolute, symbolic links followed; missing parts allowed.
fs::path resolve_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  // Follows links in the part of the path that exists and normalizes the rest by text, so a
  // deleted or not yet created file still gets a comparable path.
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  return resolved;
}

// Whether `ancestor` equals `path` or is one of its ancestor directories, by components.
bool is_same_or_ancestor(const fs::path& ancestor, const fs::path& path) {
  auto a = ancestor.begin();
  auto p = path.begin();
  for (; a != ancestor.end(); ++a, ++p) {
    if (a->empty()) continue;  // a trailing separator
    // Comparing whole components keeps /src from counting as an ancestor of /srcgen, which a plain
    // string prefix test would accept.
    if (p == path.end() || *a != *p) return false;
  }
  return true;
}

}  // namespace

// The path score serves directly as the row's score, and chunks without a positive one get no row,
// so the list is empty when no path matched.
Rows path_rank(const std::vector<CandidateChunk>& chunks) {
  Rows rows;
  for (const auto& chunk : chunks)
    if (chunk.path_score > 0.0) rows.push_back(shared::to_result(chunk, chunk.path_score));
  return sorted(std::move(rows));
}

// Scores a file's chunks by its plan count divided by the largest count among the candidates'
// files. With counts 4, 2 and 1 the scores are 1.0 and 0.5, and the third file gets no row.
Rows doc_prior_rank(const std::vector<CandidateChunk>& candidates, const FileCountMap& file_plan_counts) {
  std::int64_t largest = 0;
  bool any = false;
  std::unordered_set<std::string> seen;
  for (const auto& c : candidates) {
    // Looks each file up once, however many chunks it has; the largest count is taken over
    // candidate files only, so a high count of a file outside the pool does not shrink the scores.
    if (!seen.insert(c.file_path).second) continue;
    if (const auto* count = find_count(file_plan_counts, c.file_path)) {
      largest = any ? std::max(largest, *count) : *count;
      any = true;
    }
  }
  if (!any) largest = 1;
  // When no file counts above one the channel has no preference to express and stays out of
  // fusion.
  if (largest <= 1) return {};
  Rows rows;
  for (const auto& c : candidates) {
    const auto* found = find_count(file_plan_counts, c.file_path);
    // A file missing from the map is treated as counted once, which the test below then leaves
    // out.
    const std::int64_t count = found ? *found : 1;
    if (count > 1)
      rows.push_back(shared::to_result(c, static_cast<double>(count) / static_cast<double>(largest)));
  }
  return sorted(std::move(rows));
}

// Turns a per-file rank into a reciprocal-rank score shared by all chunks of that file; files
// without a rank get no row. It serves both the plan ranks and the feedback ranks.
Rows file_rank_prior(const std::vector<CandidateChunk>& candidates, const FileCountMap& file_ranks) {
  Rows rows;
  for (const auto& c : candidates) {
    const auto* rank = find_count(file_ranks, c.file_path);
    if (!rank) continue;
    // Ranks below 1 are raised to 1, so a stored 0 scores the same as the best rank and the
    // denominator stays above the constant.
    const double score = 1.0 / static_cast<double>(ULTRA_FEEDBACK_RRF_K + std::max<std::int64_t>(1, *rank));
    rows.push_back(shared::to_result(c, score, 0.0, c.lexical_score));
  }
  return sorted(std::move(rows));
}

// Numbers the ranking's entries separately within each root, then looks up each candidate's
// resolved path among those entries. The entries themselves are not resolved, so a candidate
// matches only if the ranking spells the path in its resolved form.
Rows nomination_prior_rank(const std::vector<CandidateChunk>& candidates, const std::vector<std::string>& ranking,
                           const std::vector<std::string>& roots, const std::optional<std::string>& query_root,
                           const std::set<std::string>& withdrawn) {
  std::vector<fs::path> resolved_roots;
  resolved_roots.reserve(roots.size());
  for (const auto& root : roots) resolved_roots.push_back(resolve_path(root));

  std::set<std::string> withdrawn_resolved;
  // Keeps each withdrawn root both as given and resolved, so that the check further down matches
  // whichever spelling was used.
  for (const auto& w : withdrawn) {
    withdrawn_resolved.insert(w);
    withdrawn_resolved.insert(resolve_path(w).string());
  }

  std::map<std::string, std::int64_t> ranks;  // entry -> rank within its root
  std::vector<std::int64_t> counters(resolved_roots.size(), 0);
  for (const auto& entry : ranking) {
    // A repeated entry keeps the rank of its first appearance and does not advance the counter.
    if (ranks.count(entry)) continue;
    const fs::path entry_path(entry);
    std::optional<std::size_t> owner;
    // The first containing root in list order owns the entry, so with nested roots the order of
    // the list decides which counter it uses.
    for (std::size_t i = 0; i < resolved_roots.size(); ++i)
      if (is_same_or_ancestor(resolved_roots[i], entry_path)) {
        owner = i;
        break;
      }
    if (!owner) continue;
    // Entries of a withdrawn root get no rank at all, so their files cannot match below.
    if (withdrawn_resolved.count(roots[*owner]) || withdrawn_resolved.count(resolved_roots[*owner].string()))
      continue;
    // Ranks start at 1 in each root. For roots /a and /b, the ranking /a/x, /b/y, /a/z gives the
    // ranks 1, 1 and 2, so a root is not pushed down by entries of another.
    ranks[entry] = ++counters[*owner];
  }
  // Leaves before the candidates' paths are resolved, which costs file system work for each
  // candidate and base.
  if (ranks.empty()) return {};

  std::vector<fs::path> bases;
  // A given query root is the only base for relative candidate paths; without one, or with an
  // empty one, every root is tried.
  if (query_root && !query_root->empty()) {
    bases.push_back(resolve_path(*query_root));
  } else {
    bases = resolved_roots;
  }

  Rows rows;
  for (const auto& c : candidates) {
    // Collects distinct ranks, not matches: the same file reached through two bases, or two files
    // of equal rank, still leaves one value.
    std::set<std::int64_t> found;
    for (const auto& base : bases) {
      const fs::path file(c.file_path);
      const fs::path joined = file.is_absolute() ? file : base / file;
      const auto it = ranks.find(resolve_path(joined).string());
      if (it != ranks.end()) found.insert(it->second);
    }
    // No rank means the file was not nominated, and several mean that a relative path fits
    // differently ranked files, say ranks 1 and 3 under two roots. Both cases give no row rather
    // than a guess.
    if (found.size() != 1) continue;
    const double score = 1.0 / (NOMINATION_RANK_OFFSET + static_cast<double>(*found.begin()));
    rows.push_back(shared::to_result(c, score, 0.0, c.lexical_score));
  }
  return sorted(std::move(rows));
}

// Keeps one row per rescuable source file, the one whose sort key comes first, so a file with many
// chunks does not fill the list.
Rows code_source_prior_rank(const std::vector<CandidateChunk>& candidates) {
  std::vector<std::string> order;
  std::map<std::string, SearchResult> best;
  for (const auto& c : candidates) {
    if (!code_paths::is_rescuable_code_source_path(c.file_path)) continue;
    // The path score counts about a third as much as the lexical one, and the constant keeps the
    // priority above zero when both are zero. Lexical 0.4 and path 0.2 give 0.4 + 0.07 + 0.08 =
    // 0.55.
    const double priority = c.lexical_score + 0.35 * c.path_score + 0.08;
    SearchResult row = shared::to_result(c, priority, 0.0, c.lexical_score);
    const auto it = best.find(c.file_path);
    if (it == best.end()) {
      order.push_back(c.file_path);
      best.emplace(c.file_path, std::move(row));
    } else if (fusion::stable_result_sort_key(row) < fusion::stable_result_sort_key(it->second)) {
      it->second = std::move(row);
    }
  }
  Rows rows;
  rows.reserve(order.size());
  // Reads the rows in order of first appearance, since walking the map would put them in path
  // order before the sort.
  for (const auto& path : order) rows.push_back(best.at(path));
  return sorted(std::move(rows));
}

// Gives a fixed score per source kind, whatever the chunk's text. A visual query moves image
// descriptions from the lowest score, 0.9, to the highest, 1.1.
Rows source_kind_prior_rank(const std::vector<CandidateChunk>& candidates, bool visual_query) {
  const std::map<std::string, double> ordinary = {{"derived_text", 1.0}, {"raw_text", 0.95}, {"image_description", 0.9}};
  const std::map<std::string, double> visual = {{"image_description", 1.1}, {"derived_text", 0.9}, {"raw_text", 0.8}};
  const auto& priors = visual_query ? visual : ordinary;
  Rows rows;
  for (const auto& c : candidates) {
    if (!c.source_kind) continue;
    const auto it = priors.find(*c.source_kind);
    // A kind outside the table gets no row, just like a chunk without a kind; it is not given a
    // default score.
    if (it == priors.end()) continue;
    rows.push_back(shared::to_result(c, it->second, 0.0, c.lexical_score));
  }
  return sorted(std::move(rows));
}

// Scores one header per file against the query, so a file split into many chunks does not repeat
// its header in the BM25 collection and distort the term statistics.
Rows document_header_rank(const std::vector<CandidateChunk>& candidates, const std::string& query) {
  std::vector<std::string> order;
  // The pointers refer into the candidates, which stay unchanged during the call.
  std::map<std::string, const CandidateChunk*> representative;
  for (const auto& c : candidates) {
    if (!c.document_header || c.document_header->empty()) continue;
    const auto it = representative.find(c.file_path);
    if (it == representative.end()) {
      order.push_back(c.file_path);
      representative.emplace(c.file_path, &c);
    } else if (c.lexical_score > it->second->lexical_score) {
      // The chunk with the highest lexical score stands for its file; on a tie the earlier one
      // stays.
      it->second = &c;
    }
  }
  if (order.empty()) return {};
  std::vector<std::string> headers;
  headers.reserve(order.size());
  for (const auto& path : order) headers.push_back(*representative.at(path)->document_header);
  const std::vector<double> scores = lexical_scoring::compute_bm25_scores(query, headers);
  Rows rows;
  // Scores are matched to files by position, so the headers must be built in the same order as the
  // file list.
  for (std::size_t i = 0; i < order.size() && i < scores.size(); ++i) {
    if (!(scores[i] > 0.0)) continue;
    rows.push_back(shared::to_result(*representative.at(order[i]), scores[i], 0.0, scores[i]));
  }
  return sorted(std::move(rows));
}

// Scores the tail's rows by their place in it, on copies, so the caller's rows keep their scores.
Rows phase1_tail_prior_rank(const Rows& tail) {
  CoordinateSet seen;
  Rows rows;
  std::int64_t position = 0;
  for (const auto& row : tail) {
    // Counts before the duplicate check, so a repeated coordinate still uses up a place: in A, A,
    // B the last row is scored at position 3.
    ++position;
    if (!seen.insert({row.file_path, row.start_line}).second) continue;
    const double score = 1.0 / static_cast<double>(ULTRA_FEEDBACK_RRF_K + position);
    rows.push_back(models::copy_search_result(row, [&](SearchResult& r) { r.score = score; }));
  }
  return sorted(std::move(rows));
}

// Merges one ranked file list into the running best ranks; calling it once per list leaves each
// file with its smallest position.
void record_best_file_ranks(FileCountMap& best_ranks, const std::vector<std::string>& files) {
  std::unordered_set<std::string> met;
  std::int64_t position = 0;
  for (const auto& file : files) {
    // Empty names and repeats take no position here: the list x, empty, x, y ranks x at 1 and y at
    // 2.
    if (file.empty() || !met.insert(file).second) continue;
    ++position;
    const auto it = best_ranks.find(file);
    if (it == best_ranks.end()) {
      best_ranks.emplace(file, position);
    } else if (it->second > position) {
      it->second = position;
    }
  }
}

// Filters each list down to the surviving coordinates, keeping row order and the list's weight; a
// list left without rows is dropped.
std::vector<PriorRankList> surviving_rank_lists(const std::vector<PriorRankList>& rank_lists,
                                                const CoordinateSet& survived) {
  std::vector<PriorRankList> out;
  for (const auto& list : rank_lists) {
    Rows kept;
    for (const auto& row : list.results)
      if (survived.count({row.file_path, row.start_line})) kept.push_back(row);
    if (!kept.empty()) out.push_back(PriorRankList{std::move(kept), list.weight});
  }
  return out;
}

// Keeps the given order, so the rows a file retains are its first ones. With a limit of 2 per
// file, a, a, a, b becomes a, a, b.
Rows cap_per_file(const Rows& results, std::int64_t per_file, std::int64_t total) {
  std::unordered_map<std::string, std::int64_t> counts;
  Rows kept;
  for (const auto& row : results) {
    auto& count = counts[row.file_path];
    if (count >= per_file) continue;
    kept.push_back(row);
    ++count;
    if (static_cast<std::int64_t>(kept.size()) >= total) break;
  }
  return kept;
}

std::vector<PriorRankList> candidate_prior_rank_lists(const std::vector<CandidateChunk>& candidates,
                                                      const config::Config& config,
                                                      const PriorChannelOptions& options) {
  std::vector<PriorRankList> lists;
  // Drops empty lists in one place, so the channels can return nothing without adding a weight
  // that has no rows behind it.
  auto add = [&lists](Rows rows, double weight) {
    if (!rows.empty()) lists.push_back(PriorRankList{std::move(rows), weight});
  };
  add(path_rank(candidates), PATH_PRIOR_W);
  if (options.file_plan_counts && !options.file_plan_counts->empty())
    add(doc_prior_rank(candidates, *options.file_plan_counts), CROSS_PLAN_DOC_PRIOR_W);
  if (options.file_plan_best_ranks && !options.file_plan_best_ranks->empty())
    add(file_rank_prior(candidates, *options.file_plan_best_ranks), PLAN_ADMISSION_PRIOR_W);
  if (options.feedback_file_ranks && !options.feedback_file_ranks->empty()) {
    Rows rows = file_rank_prior(candidates, *options.feedback_file_ranks);
    const double weight = config.search.noindex_ultra_feedback_prior_weight;
    // A configured weight of zero or below switches the feedback channel off.
    if (!rows.empty() && weight > 0.0) add(std::move(rows), weight);
  }
  if (options.code_mode) add(code_source_prior_rank(candidates), CODE_SOURCE_PRIOR_W);
  add(source_kind_prior_rank(candidates, options.visual_query), SOURCE_KIND_PRIOR_W);
  return lists;
}

std::vector<PriorRankList> nomination_prior_lists(const std::vector<CandidateChunk>& candidates,
                                                  const rg_nomination::CandidateNomination& nomination,
                                                  const std::vector<KeywordGroup>& keyword_groups,
                                                  const std::optional<std::vector<std::string>>& keyword_group_names,
                                                  const std::optional<std::string>& query_root) {
  // Names are paired with groups by index, so they are used only when the sizes agree; otherwise
  // every group falls back to the nomination's main query.
  const bool aligned = keyword_group_names && keyword_group_names->size() == keyword_groups.size();
  std::vector<std::pair<std::string, double>> texts;  // first-appearance order
  for (std::size_t i = 0; i < keyword_groups.size(); ++i) {
    std::string text = nomination.query;
    if (aligned) {
      const std::string& name = (*keyword_group_names)[i];
      if (!name.empty())
        for (const auto& [plan, plan_text] : nomination.plan_texts)
          if (plan == name) {
            text = plan_text;
            break;
          }
    }
    auto it = std::find_if(texts.begin(), texts.end(), [&](const auto& t) { return t.first == text; });
    if (it == texts.end()) {
      texts.emplace_back(text, keyword_groups[i].weight);
    } else {
      it->second += keyword_groups[i].weight;
    }
  }
  const std::set<std::string> withdrawn = nomination.withdrawn();
  std::vector<PriorRankList> lists;
  // Stands in for a text without a ranking; it yields no rows, so no list is added for it.
  static const std::vector<std::string> none;
  for (const auto& [text, weight] : texts) {
    const std::vector<std::string>* ranking = nomination.ranking(text);
    Rows rows = nomination_prior_rank(candidates, ranking ? *ranking : none, nomination.roots, query_root, withdrawn);
    if (!rows.empty()) lists.push_back(PriorRankList{std::move(rows), nomination.prior_weight * weight});
  }
  return lists;
}

std::optional<json> plan_admission_prior_meta(const std::vector<CandidateChunk>& candidates,
                                              const FileCountMap* file_plan_best_ranks) {
  if (!file_plan_best_ranks || file_plan_best_ranks->empty()) return std::nullopt;
  std::unordered_set<std::string> pool;
  for (const auto& c : candidates) pool.insert(c.file_path);
  // The rank comes first in the pair, so the plain sort below orders by rank and then by path, and
  // the output does not depend on the map's own order.
  std::vector<std::pair<std::int64_t, std::string>> covered;
  for (const auto& [path, rank] : *file_plan_best_ranks)
    if (pool.count(path)) covered.emplace_back(rank, path);
  if (covered.empty()) return std::nullopt;
  std::sort(covered.begin(), covered.end());
  json top = json::array();
  for (std::size_t i = 0; i < covered.size() && i < static_cast<std::size_t>(NOINDEX_PLAN_TOP_FILES_LIMIT); ++i)
    top.push_back({{"file", covered[i].second}, {"rank", covered[i].first}});
  // The file count covers all ranked files in the pool, while the list beside it stops at the
  // limit.
  return json{{"files", covered.size()}, {"top_files", std::move(top)}};
}

}  // namespace kavri::local_search::search
