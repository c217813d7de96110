/*
 * Joins neighbouring rows of one document into longer rows. Both public apply functions hand a key
 * and an eligibility test to one template, which groups the eligible rows, sorts each group and
 * splits it into runs by line gap, cuts the runs where a row is worth too little, and merges what
 * remains. Between these steps rows travel as pairs of input position and pointer into the
 * caller's list, so that list must stay alive and unmoved until the result is built. The positions
 * then decide where a merged row goes and which rows it replaces.
 */
#include "kavri/rank/relevant_segment.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <map>
#include <set>
#include <unordered_set>

#include "kavri/config/file_types.h"
#include "kavri/rt/text.h"

namespace kavri::relevant_segment {

namespace {

using Indexed = IndexedRow;
using DocumentKey = std::tuple<std::string, std::string, std::string>;

// Compared with what extension() returns, so an entry matches only with its leading dot and in
// lower case.
constexpr std::string_view TEXT_EXTS[] = {".adoc", ".csv", ".htm", ".html", ".markdown",
                                          ".md",   ".org", ".rst", ".tsv",  ".txt"};

bool is_set(const std::optional<std::string>& field) { return field && !field->empty(); }

std::string first_set(std::initializer_list<const std::optional<std::string>*> fields, const std::string& fallback) {
  for (const auto* f : fields)
    if (is_set(*f)) return **f;
  return fallback;
}

std::string extension(const std::string& file_path) {
  // The directories go first, so that a dot in one of them is not taken for an extension:
  // "v1.2/notes" has none.
  const std::size_t slash = file_path.rfind('/');
  const std::string name = slash == std::string::npos ? file_path : file_path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: "conf/.profile" gives an empty string
  // just as "README" does, while "a/Notes.MD" gives ".md".
  if (dot == std::string::npos || dot == 0) return {};
  return rt::text::lower(name.substr(dot));
}

std::vector<std::vector<Indexed>> contiguous_runs(std::vector<Indexed> items, std::int64_t max_gap_lines) {
  // The gap test below looks only at the row just before, so the rows must be in line order; the
  // input position settles equal spans.
  std::stable_sort(items.begin(), items.end(), [](const Indexed& a, const Indexed& b) {
    return std::tuple(a.second->start_line, a.second->end_line, a.first) <
           std::tuple(b.second->start_line, b.second->end_line, b.first);
  });
  std::vector<std::vector<Indexed>> runs;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Counts the lines strictly between two rows: 1-10 followed by 13-20 leaves 13 - 10 - 1 = 2,
    // which joins at max_gap_lines 2. Touching rows give 0 and overlapping rows a negative number.
    if (i > 0 && items[i].second->start_line - items[i - 1].second->end_line - 1 <= max_gap_lines) {
      runs.back().push_back(items[i]);
    } else {
      runs.push_back({items[i]});
    }
  }
  return runs;
}

const std::optional<std::string>& first_non_empty(const SearchResult& primary, const std::vector<const SearchResult*>& rows,
                                                  std::optional<std::string> SearchResult::*field) {
  // Returned by reference when no row has the field, so it has to outlive the call.
  static const std::optional<std::string> none;
  if ((primary.*field) && !(primary.*field)->empty()) return primary.*field;
  for (const auto* r : rows)
    if ((r->*field) && !(r->*field)->empty()) return r->*field;
  return none;
}

// Needs a non-empty segment, since the first row in line order seeds the span and the best score.
// Scores are taken as the maximum over the rows, field by field, so they may come from different
// rows.
SearchResult merge_segment(const std::vector<Indexed>& segment) {
  std::vector<const SearchResult*> ordered;
  for (const auto& item : segment) ordered.push_back(item.second);
  std::stable_sort(ordered.begin(), ordered.end(), [](const SearchResult* a, const SearchResult* b) {
    return std::pair(a->start_line, a->end_line) < std::pair(b->start_line, b->end_line);
  });
  const SearchResult* primary = ordered.front();
  // The strict comparison leaves a tie with the row that starts earlier. The chosen row is the
  // base of the copy and the first choice for title and header.
  for (const auto* r : ordered)
    if (relevance(*r) > relevance(*primary)) primary = r;

  const double n = static_cast<double>(ordered.size());
  return models::copy_search_result(*primary, [&](SearchResult& m) {
    std::vector<std::optional<std::string>> contents, displays;
    std::set<std::string> reasons;
    double best_score = ordered.front()->score;
    m.start_line = ordered.front()->start_line;
    m.end_line = ordered.front()->end_line;
    std::optional<double> norm;
    for (const auto* r : ordered) {
      m.start_line = std::min(m.start_line, r->start_line);
      m.end_line = std::max(m.end_line, r->end_line);
      best_score = std::max(best_score, r->score);
      contents.emplace_back(r->content);
      displays.push_back(r->display_content);
      m.fts_score = std::max(m.fts_score, r->fts_score);
      m.rerank_score = std::max(m.rerank_score, r->rerank_score);
      m.rrf_score = std::max(m.rrf_score, r->rrf_score);
      m.phase1_rrf_score = std::max(m.phase1_rrf_score, r->phase1_rrf_score);
      m.source_score = std::max(m.source_score, r->source_score);
      m.vec_score = std::max(m.vec_score, r->vec_score);
      // Stays unset when no row has a reranker value; a 0.0 here would be read by relevance() as a
      // verdict.
      if (r->rerank_norm) norm = norm ? std::max(*norm, *r->rerank_norm) : *r->rerank_norm;
      if (r->degrade_reasons) reasons.insert(r->degrade_reasons->begin(), r->degrade_reasons->end());
    }
    // Three rows with a best score of 0.70 give 0.70 + 2 * 0.02 = 0.74. The bonus stops growing at
    // five rows (0.08), and the sum is held to 1.0.
    m.score = std::min(1.0, best_score + std::min(MAX_SEGMENT_BONUS, (n - 1.0) * SEGMENT_BONUS_PER_EXTRA_CHUNK));
    m.content = join_segment_text(contents);
    m.display_content = join_optional_segment_text(displays);
    m.title = first_non_empty(*primary, ordered, &SearchResult::title);
    m.header = first_non_empty(*primary, ordered, &SearchResult::header);
    m.rerank_norm = norm;
    m.degrade_reasons = reasons.empty() ? std::nullopt
                                        : std::optional<std::vector<std::string>>(
                                              std::vector<std::string>(reasons.begin(), reasons.end()));
  });
}

// Groups the eligible rows by document, cuts each group into runs and each run
// into positive segments, and merges every segment of two or more rows.
template <typename KeyFn, typename EligibleFn>
std::vector<SearchResult> apply_relevant_segments(const std::vector<SearchResult>& results, KeyFn key_fn,
                                                  EligibleFn eligible_fn, std::int64_t max_gap_lines) {
  if (results.size() < 2) return results;
  std::vector<DocumentKey> order;
  std::map<DocumentKey, std::vector<Indexed>> groups;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!eligible_fn(results[i])) continue;
    DocumentKey key = key_fn(results[i]);
    auto [it, inserted] = groups.try_emplace(key);
    if (inserted) order.push_back(key);
    it->second.emplace_back(i, &results[i]);
  }
  std::map<std::size_t, SearchResult> replacement;
  std::set<std::size_t> removed;
  for (const auto& key : order) {
    const auto& group = groups.at(key);
    if (group.size() < 2) continue;
    for (const auto& run : contiguous_runs(group, max_gap_lines))
      for (const auto& segment : positive_segments(run)) {
        if (segment.size() < 2) continue;
        std::size_t anchor = segment.front().first;
        // The merged row takes the earliest input position among its rows: rows at positions 4, 1
        // and 6 become one at 1, and 4 and 6 are dropped.
        for (const auto& item : segment) anchor = std::min(anchor, item.first);
        replacement.insert_or_assign(anchor, merge_segment(segment));
        for (const auto& item : segment)
          if (item.first != anchor) removed.insert(item.first);
      }
  }
  if (replacement.empty()) return results;
  std::vector<SearchResult> out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (removed.count(i)) continue;
    const auto it = replacement.find(i);
    out.push_back(it != replacement.end() ? it->second : results[i]);
  }
  // The bonus can lift a merged row above rows that stood before it, so the whole list is ordered
  // again, unmerged rows included.
  std::stable_sort(out.begin(), out.end(), [](const SearchResult& a, const SearchResult& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.source_score != b.source_score) return a.source_score > b.source_score;
    if (a.file_path != b.file_path) return a.file_path < b.file_path;
    return a.start_line < b.start_line;
  });
  return out;
}

}  // namespace

bool is_local_text_result(const SearchResult& row) {
  if (row.is_web) return false;
  if (row.remote_source_kind && !row.remote_source_kind->empty()) return false;
  // An unset source_kind equals neither text and is rejected here too.
  if (row.source_kind != "raw_text" && row.source_kind != "derived_text") return false;
  const std::string ext = extension(row.file_path);
  // Comes before the derived_text test, so a code extension rules out converted text as well.
  for (const auto& [key, language] : config::CODE_LANG_MAP)
    if (key == ext) return false;
  if (row.source_kind == "derived_text") return true;
  // Raw text needs a listed extension or none at all; an unknown extension is refused.
  return ext.empty() || std::find(std::begin(TEXT_EXTS), std::end(TEXT_EXTS), ext) != std::end(TEXT_EXTS);
}

DocumentKey remote_document_key(const SearchResult& row) {
  // Tested before the web case, so a web row that also names a source kind is keyed as remote.
  // Without the trailing slash "docs/a/" and "docs/a" are one document.
  if (is_set(row.remote_source_kind))
    return {"remote", *row.remote_source_kind,
            rt::text::rstrip(first_set({&row.remote_document_id, &row.remote_url}, row.file_path), "/")};
  return {"web", "", rt::text::rstrip(first_set({&row.web_url, &row.remote_url}, row.file_path), "/")};
}

std::vector<std::vector<IndexedRow>> positive_segments(const std::vector<IndexedRow>& run) {
  std::vector<std::vector<IndexedRow>> segments;
  std::vector<IndexedRow> open;
  for (const auto& item : run) {
    const double value = segment_value(*item.second);
    // Has to come before the sign test: NaN > 0.0 is false, so the row would otherwise close the
    // open stretch. A skipped row joins no segment and passes through unmerged.
    if (std::isnan(value)) continue;
    if (value > 0.0) {
      open.push_back(item);
    } else if (!open.empty()) {
      segments.push_back(std::move(open));
      // A moved-from vector has an unspecified content; clearing it makes it usable for the next
      // stretch.
      open.clear();
    }
  }
  if (!open.empty()) segments.push_back(std::move(open));
  return segments;
}

double relevance(const SearchResult& row) {
  const double lexical = std::max({row.fts_score, row.source_score, row.phase1_rrf_score, row.rrf_score});
  // Asks whether a value is present, not whether it is above zero: a rerank_norm of 0.0 still
  // takes the second formula and pulls the row down. With score 0.5 and lexical 0.2, no norm gives
  // 0.41 and a norm of 0.8 gives 0.62.
  if (!row.rerank_norm) return 0.70 * row.score + 0.30 * lexical;
  return 0.55 * *row.rerank_norm + 0.30 * row.score + 0.15 * lexical;
}

double segment_value(const SearchResult& row) {
  // At least one line, even when the end lies before the start, so the length penalty cannot turn
  // into a bonus.
  const double lines = static_cast<double>(std::max<std::int64_t>(1, row.end_line - row.start_line + 1));
  // Relevance 0.17 over 20 lines gives 0.17 - 0.12 - 0.02 = 0.03 and stays; over 60 lines it gives
  // -0.01 and breaks the segment. The length penalty is capped from 80 lines on, so relevance
  // above 0.20 is enough at any length.
  return relevance(row) - IRRELEVANT_CHUNK_PENALTY - std::min(MAX_LENGTH_PENALTY, lines * LINE_PENALTY);
}

std::string join_segment_text(const std::vector<std::optional<std::string>>& parts) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const auto& part : parts) {
    std::string text = rt::text::strip(part ? *part : std::string());
    // Duplicates are compared after stripping, so "a", " a " and "b" give "a", a blank line and
    // "b". The set keeps its own copy, which leaves text free to be moved.
    if (text.empty() || !seen.insert(text).second) continue;
    kept.push_back(std::move(text));
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? "\n\n" : "") + kept[i];
  return out;
}

std::optional<std::string> join_optional_segment_text(const std::vector<std::optional<std::string>>& parts) {
  std::string joined = join_segment_text(parts);
  if (joined.empty()) return std::nullopt;
  return joined;
}

std::vector<SearchResult> apply_local_relevant_segments(const std::vector<SearchResult>& results,
                                                        std::int64_t max_gap_lines) {
  // The source kind is part of the key, so raw and derived rows of one path are never merged with
  // each other.
  return apply_relevant_segments(
      results,
      [](const SearchResult& row) { return DocumentKey{row.file_path, row.source_kind.value_or(""), ""}; },
      is_local_text_result, max_gap_lines);
}

std::vector<SearchResult> apply_remote_relevant_segments(const std::vector<SearchResult>& results,
                                                         std::int64_t max_gap_lines) {
  return apply_relevant_segments(
      results, remote_document_key,
      [](const SearchResult& row) { return row.is_web || is_set(row.remote_source_kind); }, max_gap_lines);
}

}  // namespace kavri::relevant_segment
