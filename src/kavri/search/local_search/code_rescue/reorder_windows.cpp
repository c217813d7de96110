// Whole-file evidence windows: 50-line stretches of a source file where the
// query's rare terms cluster (then on an even grid), and stretches leading into the
// anchor lines of a file's own candidates. Each window renders as one rerank
// document: "[display path]" on the first line, then the sanitized lines.
#include <algorithm>
#include <cmath>
#include <system_error>

#include "kavri/rank/data_uri_sanitize.h"
#include "kavri/search/local_search/code_rescue/reorder.h"
#include "kavri/rt/text.h"
#include "kavri/scan/text_lines.h"

namespace kavri::local_search::code_rescue {

namespace fs = std::filesystem;

namespace {

// Takes a zero-based, half-open range: `end` is exclusive and may lie past the file, since it is
// clipped here. An empty range or a window of nothing but whitespace gives nullopt, so callers can
// get fewer documents than the starts they picked.
std::optional<std::string> window_document(const std::string& display_path, const std::vector<std::string>& lines,
                                           std::size_t start, std::size_t end) {
  end = std::min(end, lines.size());
  if (start >= end) return std::nullopt;
  std::vector<std::string_view> picked(lines.begin() + static_cast<std::ptrdiff_t>(start),
                                       lines.begin() + static_cast<std::ptrdiff_t>(end));
  std::string text = rt::text::join("\n", picked);
  if (rt::text::strip(text).empty()) return std::nullopt;
  return "[" + display_path + "]\n" + text;
}

// `first` is the zero-based line of the earliest hit, which later becomes the window start;
// `weight` sums the rarity of the hits within reach of it.
struct Cluster {
  std::size_t first = 0;
  double weight = 0.0;
};

}  // namespace

std::vector<std::string> keyword_evidence_windows(const fs::path& file_abs, const std::string& display_path,
                                                  const std::vector<std::string>& query_terms,
                                                  std::int64_t max_windows) {
  if (max_windows <= 0) return {};
  const std::optional<std::vector<std::string>> read =
      text_lines::read_source_lines(file_abs, CODE_PAGE_EVIDENCE_WINDOW_MAX_BYTES);
  if (!read || read->empty()) return {};
  // Terms are looked up in the same sanitized lines that get rendered, so a hit cannot point at
  // text the document does not show.
  const std::vector<std::string> lines = data_uri_sanitize::sanitize_data_uri_lines(*read).lines;
  const auto span = static_cast<std::size_t>(CODE_PAGE_EVIDENCE_WINDOW_LINES);
  const auto wanted = static_cast<std::size_t>(max_windows);
  std::vector<std::string> lowered;
  lowered.reserve(lines.size());
  // Only the lines are lowercased, so the terms must arrive in lowercase; one with a capital
  // letter would find nothing.
  for (const std::string& line : lines) lowered.push_back(rt::text::lower(line));
  // A term counts as rare on at most 3 lines in files below 400 lines, and on 1% of the lines
  // above that: 1200 lines allow 12.
  const std::size_t rare_cap = std::max<std::size_t>(3, lines.size() / 100);

  std::map<std::size_t, double> hit_weight;
  for (const std::string& term : query_terms) {
    std::vector<std::size_t> term_hits;
    for (std::size_t i = 0; i < lowered.size(); ++i) {
      if (lowered[i].find(term) != std::string::npos) term_hits.push_back(i);
    }
    if (term_hits.empty() || term_hits.size() > rare_cap) continue;
    // Each rare term shares a total of 1.0 among its lines: a term on one line gives it 1.0, a
    // term on four lines gives 0.25 to each.
    const double weight = 1.0 / static_cast<double>(term_hits.size());
    for (const std::size_t i : term_hits) hit_weight[i] += weight;
  }

  std::vector<std::size_t> starts;
  if (!hit_weight.empty()) {
    std::vector<Cluster> clusters;
    // The map yields lines in ascending order, so one pass suffices. Distance is measured from the
    // first hit of a cluster, not the latest, which keeps its hits inside one window: with a span
    // of 50, hits at 10, 40 and 59 join, while 60 opens a new cluster.
    for (const auto& [index, weight] : hit_weight) {
      if (!clusters.empty() && index - clusters.back().first < span) {
        clusters.back().weight += weight;
      } else {
        clusters.push_back({index, weight});
      }
    }
    std::stable_sort(clusters.begin(), clusters.end(), [](const Cluster& a, const Cluster& b) {
      if (a.weight != b.weight) return a.weight > b.weight;
      return a.first < b.first;
    });
    for (std::size_t c = 0; c < clusters.size() && starts.size() < wanted; ++c) starts.push_back(clusters[c].first);
  }

  if (starts.size() < wanted) {
    const std::size_t stride = std::max<std::size_t>(1, span * 4 / 5);
    const std::size_t separation = span / 2;
    std::vector<std::size_t> grid;
    for (std::size_t g = 0; g < lines.size(); g += stride) grid.push_back(g);
    const std::size_t free_slots = std::max<std::size_t>(1, wanted - starts.size());
    // Rounding up spreads the picks over the whole file: 400 lines give 10 grid points at stride
    // 40, and 3 free slots give step 4, so the starts tried are 0, 160 and 320. A rejected start
    // is not replaced by a neighbour.
    const std::size_t step = std::max<std::size_t>(1, (grid.size() + free_slots - 1) / free_slots);
    for (std::size_t g = 0; g < grid.size() && starts.size() < wanted; g += step) {
      const std::size_t start = grid[g];
      // With no starts yet this holds trivially, so the first grid point is accepted. Otherwise a
      // start within half a span of a chosen one is refused as mostly overlap.
      const bool apart = std::all_of(starts.begin(), starts.end(), [&](std::size_t s) {
        return (start > s ? start - s : s - start) >= separation;
      });
      if (apart) starts.push_back(start);
    }
  }

  // Weight decides which windows are chosen, but the documents are returned in file order.
  std::sort(starts.begin(), starts.end());
  std::vector<std::string> documents;
  for (const std::size_t start : starts) {
    if (auto doc = window_document(display_path, lines, start, start + span)) documents.push_back(std::move(*doc));
  }
  return documents;
}

// Unlike the keyword windows, these documents follow the candidates' rank, so the limit cuts off
// the anchors of the weaker candidates.
std::vector<std::string> candidate_anchor_context_windows(const fs::path& file_abs, const std::string& display_path,
                                                          const std::vector<const CandidateChunk*>& candidates,
                                                          std::int64_t max_windows) {
  if (max_windows <= 0 || candidates.empty()) return {};
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file_abs, error);
  if (error || size > static_cast<std::uintmax_t>(CODE_PAGE_EVIDENCE_WINDOW_MAX_BYTES)) return {};
  const std::optional<std::vector<std::string>> read = text_lines::read_source_lines(file_abs);
  if (!read || read->empty()) return {};
  const std::vector<std::string> lines = data_uri_sanitize::sanitize_data_uri_lines(*read).lines;
  const auto span = CODE_PAGE_EVIDENCE_WINDOW_LINES;
  const auto line_count = static_cast<std::int64_t>(lines.size());

  // Sorting a copy of the pointers leaves the caller's order alone. The pointers are dereferenced
  // unchecked and must not be null.
  std::vector<const CandidateChunk*> ranked = candidates;
  std::stable_sort(ranked.begin(), ranked.end(), [](const CandidateChunk* a, const CandidateChunk* b) {
    if (a->lexical_score != b->lexical_score) return a->lexical_score > b->lexical_score;
    if (a->start_line != b->start_line) return a->start_line < b->start_line;
    return a->end_line < b->end_line;
  });
  std::set<std::pair<std::int64_t, std::int64_t>> seen_ranges;
  std::vector<std::string> documents;
  for (const CandidateChunk* candidate : ranked) {
    // A missing owner or line semantics counts as raw or physical. Other rows are skipped, as
    // their anchors need not be line numbers of this file.
    const bool own_text = !candidate->text_owner || *candidate->text_owner == "raw";
    const bool physical = !candidate->line_semantics || *candidate->line_semantics == "physical";
    if (!own_text || !physical) continue;
    for (const std::int64_t anchor : candidate->retrieve_anchor_lines) {
      if (anchor < 1 || anchor > line_count) continue;
      const std::int64_t end = anchor;
      const std::int64_t start = std::max<std::int64_t>(0, anchor - span);
      // Candidates sharing an anchor yield one document. A blank window is also remembered here
      // but does not use up the limit.
      if (!seen_ranges.emplace(start, end).second) continue;
      if (auto doc = window_document(display_path, lines, static_cast<std::size_t>(start),
                                     static_cast<std::size_t>(end))) {
        documents.push_back(std::move(*doc));
      }
      if (documents.size() >= static_cast<std::size_t>(max_windows)) return documents;
    }
  }
  return documents;
}

}  // namespace kavri::local_search::code_rescue
