/*
 * Picks the rows that fill a budget and moves them to the front of the pool, scoring each row by
 * its own relevance and by how far its words resemble those of strong rows in other files.
 * frontload hands scores, contents and paths to anchor_refined_relevance, which weights the rows
 * around their median, takes word vectors from pool_tfidf and brings both signals to one scale
 * with minmax. The functions share no state, and the input rows are left as they were.
 */
#include "kavri/search/local_search/evidence_frontload.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_set>

#include "kavri/text/lexical_scoring.h"
#include "kavri/rt/errors.h"

namespace kavri::local_search::evidence_frontload {

namespace {

// Sorts its own copy, so the caller's order survives. At least one value is required, which the
// early returns for n of 0 and 1 ensure. For 1, 2, 10, 4 the result is (2 + 4) / 2 = 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace

std::vector<double> minmax(const std::vector<double>& values) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  std::vector<double> out(values.size(), 0.0);
  // The empty test must come first, since low and high then point at the end and cannot be
  // dereferenced. A flat input leaves here too, before the division by its spread.
  if (values.empty() || *high - *low <= EPS) return out;
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = (values[i] - *low) / (*high - *low);
  return out;
}

std::vector<std::unordered_map<std::string, double>> pool_tfidf(const std::vector<std::string>& texts) {
  std::vector<std::unordered_map<std::string, double>> counts(texts.size());
  std::unordered_map<std::string, std::int64_t> df;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (const auto& token : lexical_scoring::bm25_tokenize(texts[i])) counts[i][token] += 1.0;
    // counts[i] holds a token once however often it occurs, so df counts texts, not occurrences.
    for (const auto& [token, c] : counts[i]) ++df[token];
  }
  const double n = static_cast<double>(texts.size());
  for (auto& vector : counts) {
    double norm = 0.0;
    for (auto& [token, c] : vector) {
      // Replaces the raw count by its weight in place. With 3 texts, a token seen once weighs ln(4
      // / 1.5) = 0.98 if one text has it and ln(4 / 3.5) = 0.13 if all have it, so even a shared
      // token stays above zero.
      c = (1.0 + std::log(c)) * std::log((n + 1.0) / (static_cast<double>(df[token]) + 0.5));
      norm += c * c;
    }
    norm = std::sqrt(norm);
    if (!(norm > 0.0)) {
      vector.clear();
      continue;
    }
    for (auto& [token, w] : vector) w /= norm;
  }
  return counts;
}

std::vector<double> anchor_refined_relevance(const std::vector<double>& relevance,
                                             const std::vector<std::string>& texts,
                                             const std::vector<std::string>& owners) {
  const std::size_t n = relevance.size();
  if (texts.size() != n || owners.size() != n) throw rt::ValueError("relevance, texts and owners must align");
  if (n == 0) return {};
  if (n == 1) return minmax(relevance);

  const double m = median(relevance);
  std::vector<double> deviations(n);
  for (std::size_t i = 0; i < n; ++i) deviations[i] = std::abs(relevance[i] - m);
  const double mad = median(deviations);
  std::vector<double> z(n);
  // EPS keeps the division defined when mad is 0. Relevances 0, 0, 0, 1 have median 0 and mad 0,
  // so the last row gets a huge z and takes practically all the weight.
  for (std::size_t i = 0; i < n; ++i) z[i] = (relevance[i] - m) / (mad + EPS);
  const double peak = *std::max_element(z.begin(), z.end());
  std::vector<double> w(n);
  // Subtracting the peak makes the largest exponent 0, so exp cannot overflow and total is at
  // least 1.
  for (std::size_t i = 0; i < n; ++i) w[i] = std::exp(z[i] - peak);
  const double total = std::accumulate(w.begin(), w.end(), 0.0);
  for (auto& v : w) v /= total;

  const auto d = pool_tfidf(texts);
  std::unordered_map<std::string, double> centroid;
  std::unordered_map<std::string, std::unordered_map<std::string, double>> file_centroid;
  std::unordered_map<std::string, double> file_weight;
  for (std::size_t i = 0; i < n; ++i) {
    auto& fc = file_centroid[owners[i]];
    for (const auto& [token, value] : d[i]) {
      centroid[token] += w[i] * value;
      fc[token] += w[i] * value;
    }
    file_weight[owners[i]] += w[i];
  }
  std::vector<double> anchor(n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    // The weight share held by other files. When the row's own file holds practically all of it,
    // there is nothing to compare with and the anchor stays 0.
    const double others = 1.0 - file_weight[owners[j]];
    if (others <= EPS) continue;
    const auto& fc = file_centroid[owners[j]];
    double dot = 0.0;
    for (const auto& [token, value] : d[j]) {
      const auto own = fc.find(token);
      // Taking out the own file's part keeps a row from matching itself or its neighbours in the
      // same file; dividing by others then rescales what is left to a weighted mean.
      dot += value * (centroid[token] - (own == fc.end() ? 0.0 : own->second));
    }
    anchor[j] = dot / others;
  }
  const auto b = minmax(relevance);
  const auto a = minmax(anchor);
  std::vector<double> out(n);
  // Either signal can lift a row and neither can lower it: b = 0.5 and a = 0.4 give 1 - 0.5 * 0.6
  // = 0.7.
  for (std::size_t j = 0; j < n; ++j) out[j] = 1.0 - (1.0 - b[j]) * (1.0 - a[j]);
  return out;
}

std::vector<SearchResult> frontload(const std::vector<SearchResult>& rows, std::int64_t budget) {
  const std::size_t n = rows.size();
  if (budget <= 0 || static_cast<std::int64_t>(n) <= budget) return rows;
  std::vector<double> relevance;
  std::vector<std::string> texts, owners;
  for (const auto& r : rows) {
    relevance.push_back(r.score);
    texts.push_back(r.content);
    owners.push_back(r.file_path);
  }
  const auto rho = anchor_refined_relevance(relevance, texts, owners);
  // Rounds down, so an odd budget gives the extra seat to the scored rows: budget 5 over 9 rows
  // keeps rows 0 and 1 and fills 3 seats from rows 2 to 8.
  const std::size_t keep = static_cast<std::size_t>(budget / 2);
  std::vector<std::size_t> candidates(n - keep);
  std::iota(candidates.begin(), candidates.end(), keep);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](std::size_t x, std::size_t y) { return rho[x] > rho[y]; });
  candidates.resize(static_cast<std::size_t>(budget) - keep);
  std::vector<bool> admitted(n, false);
  for (std::size_t i = 0; i < keep; ++i) admitted[i] = true;
  for (std::size_t i : candidates) admitted[i] = true;
  std::vector<SearchResult> out;
  out.reserve(n);
  // Scores only decide admission; walking the indices upwards twice restores input order inside
  // both groups.
  for (std::size_t i = 0; i < n; ++i)
    if (admitted[i]) out.push_back(rows[i]);
  for (std::size_t i = 0; i < n; ++i)
    if (!admitted[i]) out.push_back(rows[i]);
  return out;
}

}  // namespace kavri::local_search::evidence_frontload
