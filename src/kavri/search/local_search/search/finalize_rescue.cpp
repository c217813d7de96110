// The score-aware final rescue, the seating of rescued rows on their own finalize
// evidence, and the model-ordered page tail.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include "kavri/search/local_search/search/finalize.h"
#include "kavri/rt/pyfmt.h"

namespace kavri::local_search::search {

using nlohmann::ordered_json;
using shared::noindex_result_key;

namespace {

// The last path component without its final extension.
std::string file_pid(const std::string& file_path) {
  const std::size_t slash = file_path.rfind('/');
  const std::string name = slash == std::string::npos ? file_path : file_path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A leading dot is no extension: "src/.env" gives ".env", while "src/a.test.py" gives "a.test".
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// A row without a positive rrf_score is represented by its plain score, so the signal is defined
// for rows that carry no fusion value.
double fusion_signal(const SearchResult& row) { return row.rrf_score > 0.0 ? row.rrf_score : row.score; }

double round4(double value) { return rt::pyfmt::py_round(value, 4); }

// An absent value becomes JSON null, which keeps the key present in the diagnostics.
ordered_json optional_number(const std::optional<double>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

bool rescue_heuristics_disabled() { return shared::env_flag_enabled("KAVRI_DISABLE_RESCUE"); }

// Min-max scaling into 0 to 1: {2, 4, 6} becomes {0, 0.5, 1}. When the values are equal, a single
// value included, each entry is 1.0, which also avoids a division by zero.
std::vector<double> normalize_signal(const std::vector<double>& values) {
  if (values.empty()) return {};
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  const double low = *lo;
  const double range = *hi - low;
  std::vector<double> out;
  out.reserve(values.size());
  for (double v : values) out.push_back(range <= 0.0 ? 1.0 : (v - low) / range);
  return out;
}

// Orders rows by a blend of two normalised signals and their incoming position. The normalisation
// is relative to the rows passed in, so the same row can rank differently in another list.
Rows build_score_aware_rescue_rank(const Rows& results) {
  if (results.empty()) return {};
  std::vector<double> prerank;
  std::vector<double> rrf;
  for (const SearchResult& row : results) {
    prerank.push_back(shared::noindex_prerank_quality(row));
    rrf.push_back(fusion_signal(row));
  }
  const std::vector<double> prerank_norm = normalize_signal(prerank);
  const std::vector<double> rrf_norm = normalize_signal(rrf);
  // The lower bound of 1 keeps the division below defined for a single row.
  const double rank_denom = std::max<double>(1.0, static_cast<double>(results.size()) - 1.0);
  std::vector<double> blend;
  // The position term only nudges: with three rows it adds 0.05, 0.025 and 0. A first row with
  // normalised signals 0.5 and 1.0 gets 0.375 + 0.2 + 0.05 = 0.625.
  for (std::size_t i = 0; i < results.size(); ++i)
    blend.push_back(0.75 * prerank_norm[i] + 0.2 * rrf_norm[i] + 0.05 * (1.0 - static_cast<double>(i) / rank_denom));
  std::vector<std::size_t> order(results.size());
  std::iota(order.begin(), order.end(), 0);
  // std::sort is not stable, so the raw signals and finally the index break ties, which makes the
  // order total and repeatable.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (blend[a] != blend[b]) return blend[a] > blend[b];
    if (prerank[a] != prerank[b]) return prerank[a] > prerank[b];
    if (rrf[a] != rrf[b]) return rrf[a] > rrf[b];
    return a < b;
  });
  Rows ranked;
  ranked.reserve(results.size());
  for (std::size_t i : order) ranked.push_back(results[i]);
  return ranked;
}

// Looks for one row from a file not yet on the page that is clearly better than the page's last
// row. It only selects: apply_selected_final_rescue does the replacing, and the diagnostics are
// returned whether or not a candidate is found.
std::pair<std::optional<SearchResult>, ordered_json> select_score_aware_final_rescue_candidate(
    const Rows& results, const Rows& fused, std::int64_t top_k, std::optional<double> tail_protect_quality) {
  ordered_json diag = ordered_json::object();
  diag["enabled"] = true;
  diag["fired"] = false;
  // This reason belongs to the early return below; each later exit overwrites it.
  diag["reason"] = "preconditions";
  diag["window_size"] = 0;
  // Keys are preset to null so that the record has the same shape whichever exit is taken.
  for (const char* key : {"tail_pid", "tail_quality", "best_new_file_pid", "best_new_file_quality",
                          "best_new_file_gap", "candidate_pid", "candidate_quality", "quality_gap"})
    diag[key] = nullptr;
  diag["min_prerank"] = NOINDEX_FINAL_RESCUE_MIN_PRERANK;
  diag["margin"] = NOINDEX_FINAL_RESCUE_MARGIN;
  diag["tail_protect_quality"] = optional_number(tail_protect_quality);

  if (top_k < 2 || static_cast<std::int64_t>(results.size()) < top_k || fused.empty()) return {std::nullopt, diag};

  // The window is the larger of the constant and twice top_k, cut to the fused count so that the
  // iterator range below stays inside the list.
  const std::size_t window_size =
      std::min(fused.size(), static_cast<std::size_t>(std::max<std::int64_t>(NOINDEX_FINAL_RESCUE_WINDOW, 2 * top_k)));
  const Rows window(fused.begin(), fused.begin() + static_cast<std::ptrdiff_t>(window_size));
  diag["window_size"] = static_cast<std::int64_t>(window_size);

  std::vector<double> qualities;
  for (const SearchResult& row : window) qualities.push_back(shared::noindex_prerank_quality(row));
  // Qualities are scaled within this window, so the thresholds below compare relative standing,
  // not raw scores.
  const std::vector<double> normalized = normalize_signal(qualities);
  std::unordered_map<shared::NoIndexResultKey, double, shared::NoIndexResultKeyHash> quality_norm;
  for (std::size_t i = 0; i < window.size(); ++i) quality_norm[noindex_result_key(window[i])] = normalized[i];
  const Rows ranked = build_score_aware_rescue_rank(window);

  shared::NoIndexResultKeySet final_keys;
  std::set<std::string> final_files;
  for (const SearchResult& row : results) {
    final_keys.insert(noindex_result_key(row));
    final_files.insert(row.file_path);
  }
  // The page's last row: with a page longer than top_k that is the caller's choice.
  const SearchResult& tail = results.back();
  diag["tail_pid"] = file_pid(tail.file_path);
  const auto tail_entry = quality_norm.find(noindex_result_key(tail));
  // A tail row missing from the window has no quality on this scale, so nothing can be compared
  // with it.
  if (tail_entry == quality_norm.end()) {
    diag["reason"] = "tail_outside_window";
    return {std::nullopt, diag};
  }
  const double tail_quality = tail_entry->second;
  diag["tail_quality"] = round4(tail_quality);
  if (tail_protect_quality && tail_quality >= *tail_protect_quality) {
    diag["reason"] = "tail_quality_protected";
    return {std::nullopt, diag};
  }
  bool saw_new_file = false;
  for (const SearchResult& row : ranked) {
    const shared::NoIndexResultKey key = noindex_result_key(row);
    // Excluding whole files, not just exact rows, means a rescue brings a new file to the page and
    // not another chunk of one already there.
    if (final_keys.count(key) || final_files.count(row.file_path)) continue;
    const auto entry = quality_norm.find(key);
    const double quality = entry == quality_norm.end() ? 0.0 : entry->second;
    const double gap = quality - tail_quality;
    // The first new file in blended order is recorded even if it then fails the thresholds, so a
    // blocked rescue still shows how far off it was.
    if (!saw_new_file) {
      saw_new_file = true;
      diag["best_new_file_pid"] = file_pid(row.file_path);
      diag["best_new_file_quality"] = round4(quality);
      diag["best_new_file_gap"] = round4(gap);
    }
    // The list is in blended order, not quality order, so a row that fails does not end the
    // search; a later one may still pass.
    if (quality < NOINDEX_FINAL_RESCUE_MIN_PRERANK) continue;
    if (quality <= tail_quality + NOINDEX_FINAL_RESCUE_MARGIN) continue;
    diag["fired"] = true;
    diag["reason"] = "rescued";
    diag["candidate_pid"] = file_pid(row.file_path);
    diag["candidate_quality"] = round4(quality);
    diag["quality_gap"] = round4(gap);
    return {row, diag};
  }
  diag["reason"] = saw_new_file ? "threshold_blocked" : "no_new_file_candidate";
  return {std::nullopt, diag};
}

// Swaps the last row for the candidate instead of appending, so the row count stays the same
// before the cut to top_k. Without a candidate only the cut applies, and a negative top_k keeps no
// rows.
Rows apply_selected_final_rescue(const Rows& results, const std::optional<SearchResult>& rescued_candidate,
                                 std::int64_t top_k) {
  const std::size_t keep = static_cast<std::size_t>(std::max<std::int64_t>(0, top_k));
  Rows rows = results;
  if (rescued_candidate && !rows.empty()) {
    // The new row takes its score from the seat, a step above the row it replaces, not from the
    // list it came from.
    const double seat = rows.back().score + RESCUE_SEAT_STEP;
    rows.back() = models::copy_search_result(*rescued_candidate, [&](SearchResult& r) {
      r.score = seat;
      r.bridge_admitted = true;
    });
  }
  if (rows.size() > keep) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(keep), rows.end());
  return rows;
}

// Copies the model scores the row earned in finalize. A row that finalize did not hold gets an
// explicit fused_score of 0.0, so it cannot pass for a scored one.
SearchResult with_own_evidence(const SearchResult& result, const FinalizeRows& finalize_rows) {
  const auto found = finalize_rows.find(noindex_result_key(result));
  if (found == finalize_rows.end()) return models::copy_search_result(result, [](SearchResult& r) { r.fused_score = 0.0; });
  const SearchResult& scored = found->second;
  return models::copy_search_result(result, [&](SearchResult& r) {
    r.rerank_score = scored.rerank_score;
    r.rerank_norm = scored.rerank_norm;
    // A finalize row without a fused score contributes its plain score instead.
    r.fused_score = scored.fused_score ? *scored.fused_score : scored.score;
  });
}

// Compares two versions of the page and gives finalize evidence only to rows that are new within
// the first top_k seats. Rows already visible before, and rows past top_k, pass through unchanged.
// The second result lists the newly seated files.
std::pair<Rows, ordered_json> seat_on_own_evidence(const Rows& before, const Rows& after,
                                                   const FinalizeRows& finalize_rows, std::int64_t top_k) {
  const std::size_t visible = static_cast<std::size_t>(std::max<std::int64_t>(0, top_k));
  shared::NoIndexResultKeySet before_keys;
  for (std::size_t i = 0; i < before.size() && i < visible; ++i) before_keys.insert(noindex_result_key(before[i]));
  Rows rows;
  rows.reserve(after.size());
  ordered_json seated = ordered_json::array();
  for (std::size_t i = 0; i < after.size(); ++i) {
    const SearchResult& row = after[i];
    const shared::NoIndexResultKey key = noindex_result_key(row);
    if (i >= visible || before_keys.count(key)) {
      rows.push_back(row);
      continue;
    }
    SearchResult own = with_own_evidence(row, finalize_rows);
    ordered_json own_score = nullptr;
    // The score stays null for a row without a finalize entry, although its fused_score was set to
    // 0.0, so the record tells missing evidence from a real zero.
    if (finalize_rows.count(key) && own.fused_score) own_score = rt::pyfmt::py_round(*own.fused_score, 6);
    seated.push_back(ordered_json{{"file", row.file_path}, {"own_score", own_score}});
    rows.push_back(std::move(own));
  }
  return {std::move(rows), std::move(seated)};
}

// Keeps the first half of the page, rounded up, in place and lets the model score order the rest:
// top_k 10 protects 5 seats, top_k 5 protects 3.
std::pair<Rows, ordered_json> model_ordered_tail(const Rows& rows, std::int64_t top_k) {
  const std::int64_t protect = (top_k + 1) / 2;
  ordered_json diag = ordered_json::object();
  diag["protected"] = protect;
  diag["reordered"] = 0;
  diag["reason"] = nullptr;
  // One row without a normalised score leaves the whole list in its incoming order. The step
  // function below dereferences the value and relies on this check.
  const bool complete = std::all_of(rows.begin(), rows.end(), [](const SearchResult& r) { return r.rerank_norm.has_value(); });
  if (!complete) {
    diag["reason"] = "incomplete_model_axis";
    return {rows, diag};
  }
  const std::size_t head = std::min(rows.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, protect)));
  // Scores are compared in logarithmic steps, so close scores can tie: a factor of e to the power
  // MODEL_TAIL_RESOLUTION moves a score one step. The floor of 1e-12 keeps the logarithm away from
  // zero and negative input.
  auto step = [](const SearchResult& r) {
    return static_cast<std::int64_t>(std::floor(std::log(std::max(*r.rerank_norm, 1e-12)) / MODEL_TAIL_RESOLUTION));
  };
  std::vector<std::size_t> order;
  for (std::size_t i = head; i < rows.size(); ++i) order.push_back(i);
  // Stability keeps the incoming order within a step. Rows beyond top_k are sorted too, so one of
  // them can move up into a visible seat.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return step(rows[a]) > step(rows[b]); });
  diag["reason"] = "applied";
  std::int64_t reordered = 0;
  const std::int64_t seats = top_k - protect;
  // Counts only visible seats below the protected head whose occupant changed: with top_k 4, two
  // protected seats and the order {3, 2}, both seats count.
  for (std::int64_t j = 0; j < seats && static_cast<std::size_t>(j) < order.size(); ++j)
    if (order[static_cast<std::size_t>(j)] != head + static_cast<std::size_t>(j)) ++reordered;
  diag["reordered"] = reordered;
  Rows out(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(head));
  for (std::size_t i : order) out.push_back(rows[i]);
  return {std::move(out), diag};
}

}  // namespace kavri::local_search::search
