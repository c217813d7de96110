#include "kavri/rank/relevant_segment.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "kavri/config/file_types.h"
#include "kavri/rt/text.h"

namespace kavri::relevant_segment {

namespace {

using Indexed = std::pair<std::size_t, const SearchResult*>;

constexpr std::string_view TEXT_EXTS[] = {".adoc", ".csv", ".htm", ".html", ".markdown",
                                          ".md",   ".org", ".rst", ".tsv",  ".txt"};

std::string extension(const std::string& file_path) {
  const std::size_t slash = file_path.rfind('/');
  const std::string name = slash == std::string::npos ? file_path : file_path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return rt::text::lower(name.substr(dot));
}

std::vector<std::vector<Indexed>> contiguous_runs(std::vector<Indexed> items, std::int64_t max_gap_lines) {
  std::stable_sort(items.begin(), items.end(), [](const Indexed& a, const Indexed& b) {
    return std::tuple(a.second->start_line, a.second->end_line, a.first) <
           std::tuple(b.second->start_line, b.second->end_line, b.first);
  });
  std::vector<std::vector<Indexed>> runs;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0 && items[i].second->start_line - items[i - 1].second->end_line - 1 <= max_gap_lines) {
      runs.back().push_back(items[i]);
    } else {
      runs.push_back({items[i]});
    }
  }
  return runs;
}

std::vector<std::vector<Indexed>> positive_segments(const std::vector<Indexed>& run) {
  std::vector<std::vector<Indexed>> segments;
  std::vector<Indexed> open;
  for (const auto& item : run) {
    if (segment_value(*item.second) > 0.0) {
      open.push_back(item);
    } else if (!open.empty()) {
      segments.push_back(std::move(open));
      open.clear();
    }
  }
  if (!open.empty()) segments.push_back(std::move(open));
  return segments;
}

const std::optional<std::string>& first_non_empty(const SearchResult& primary, const std::vector<const SearchResult*>& rows,
                                                  std::optional<std::string> SearchResult::*field) {
  static const std::optional<std::string> none;
  if ((primary.*field) && !(primary.*field)->empty()) return primary.*field;
  for (const auto* r : rows)
    if ((r->*field) && !(r->*field)->empty()) return r->*field;
  return none;
}

SearchResult merge_segment(const std::vector<Indexed>& segment) {
  std::vector<const SearchResult*> ordered;
  for (const auto& item : segment) ordered.push_back(item.second);
  std::stable_sort(ordered.begin(), ordered.end(), [](const SearchResult* a, const SearchResult* b) {
    return std::pair(a->start_line, a->end_line) < std::pair(b->start_line, b->end_line);
  });
  const SearchResult* primary = ordered.front();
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
      if (r->rerank_norm) norm = norm ? std::max(*norm, *r->rerank_norm) : *r->rerank_norm;
      if (r->degrade_reasons) reasons.insert(r->degrade_reasons->begin(), r->degrade_reasons->end());
    }
    m.score = std::min(1.0, best_score + std::min(MAX_SEGMENT_BONUS, (n - 1.0) * SEGMENT_BONUS_PER_EXTRA_CHUNK));
    m.content = join_segment_text(contents);
    const std::string display = join_segment_text(displays);
    m.display_content = display.empty() ? std::nullopt : std::optional<std::string>(display);
    m.title = first_non_empty(*primary, ordered, &SearchResult::title);
    m.header = first_non_empty(*primary, ordered, &SearchResult::header);
    m.rerank_norm = norm;
    m.degrade_reasons = reasons.empty() ? std::nullopt
                                        : std::optional<std::vector<std::string>>(
                                              std::vector<std::string>(reasons.begin(), reasons.end()));
  });
}

}  // namespace

bool is_local_text_result(const SearchResult& row) {
  if (row.is_web) return false;
  if (row.remote_source_kind && !row.remote_source_kind->empty()) return false;
  if (row.source_kind != "raw_text" && row.source_kind != "derived_text") return false;
  const std::string ext = extension(row.file_path);
  for (const auto& [key, language] : config::CODE_LANG_MAP)
    if (key == ext) return false;
  if (row.source_kind == "derived_text") return true;
  return ext.empty() || std::find(std::begin(TEXT_EXTS), std::end(TEXT_EXTS), ext) != std::end(TEXT_EXTS);
}

double relevance(const SearchResult& row) {
  const double lexical = std::max({row.fts_score, row.source_score, row.phase1_rrf_score, row.rrf_score});
  if (!row.rerank_norm) return 0.70 * row.score + 0.30 * lexical;
  return 0.55 * *row.rerank_norm + 0.30 * row.score + 0.15 * lexical;
}

double segment_value(const SearchResult& row) {
  const double lines = static_cast<double>(std::max<std::int64_t>(1, row.end_line - row.start_line + 1));
  return relevance(row) - IRRELEVANT_CHUNK_PENALTY - std::min(MAX_LENGTH_PENALTY, lines * LINE_PENALTY);
}

std::string join_segment_text(const std::vector<std::optional<std::string>>& parts) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const auto& part : parts) {
    std::string text = rt::text::strip(part ? *part : std::string());
    if (text.empty() || !seen.insert(text).second) continue;
    kept.push_back(std::move(text));
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? "\n\n" : "") + kept[i];
  return out;
}

std::vector<SearchResult> apply_local_relevant_segments(const std::vector<SearchResult>& results,
                                                        std::int64_t max_gap_lines) {
  if (results.size() < 2) return results;
  std::vector<std::pair<std::string, std::string>> order;
  std::map<std::pair<std::string, std::string>, std::vector<Indexed>> groups;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!is_local_text_result(results[i])) continue;
    const std::pair<std::string, std::string> key{results[i].file_path, results[i].source_kind.value_or("")};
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
  std::stable_sort(out.begin(), out.end(), [](const SearchResult& a, const SearchResult& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.source_score != b.source_score) return a.source_score > b.source_score;
    if (a.file_path != b.file_path) return a.file_path < b.file_path;
    return a.start_line < b.start_line;
  });
  return out;
}

}  // namespace kavri::relevant_segment
