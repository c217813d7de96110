// Greedy selection by relevance plus diminishing lexical coverage.
//
// Coverage counts only the literal white-space atoms of the candidates: two
// candidates that mean the same thing in different words are separate recall
// chances and never discount each other.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

#include "kavri/text/keybert_keywords/keybert_keywords.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::keybert_keywords {
namespace {

// Scores each candidate by its cosine to the document, then picks up to top_n one at a time, so
// that words covered by earlier picks earn less. Both sides pass through normalize_rows first,
// which lets a plain dot product serve as the cosine. Each pick adds its mass to a per-atom
// coverage map that later gains read, so a pick depends on those before it. The result is finally
// reordered by rounded relevance, and the gains are not returned.
constexpr double ZERO_NORM = 1e-10;

// The lower-cased white-space atoms of a candidate, distinct, in code-point order.
std::vector<std::string> atoms_of(const std::string& candidate) {
  const auto words = rt::text::split(rt::text::lower(candidate));
  const std::set<std::string> unique(words.begin(), words.end());
  return {unique.begin(), unique.end()};
}

}  // namespace

Matrix detail::normalize_rows(const Matrix& matrix) {
  Matrix out = matrix;
  for (std::size_t r = 0; r < out.rows; ++r) {
    float* row = out.values.data() + r * out.cols;
    double sum = 0.0;
    for (std::size_t c = 0; c < out.cols; ++c) sum += static_cast<double>(row[c]) * row[c];
    const float norm = static_cast<float>(std::sqrt(sum));
    // Negated so that a NaN norm also lands here. The row becomes zeros instead of being divided,
    // and its cosine is then 0, a middling relevance of 0.5.
    if (!(norm > ZERO_NORM)) {  // zero, vanishing or not a number
      std::fill(row, row + out.cols, 0.0f);
      continue;
    }
    for (std::size_t c = 0; c < out.cols; ++c) row[c] /= norm;
  }
  return out;
}

ScoredKeywords select_lexical_keywords(const std::vector<float>& doc_embedding, const Matrix& word_embeddings,
                                       const std::vector<std::string>& candidates, int top_n, double diversity) {
  const std::size_t n = candidates.size();
  if (n == 0 || top_n <= 0) return {};
  // top_n is known to be positive here, so the cast cannot wrap, and k never exceeds the number of
  // candidates.
  const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(top_n), n);
  // Surplus rows are accepted, but only the first n are scored.
  if (word_embeddings.rows < n || word_embeddings.cols != doc_embedding.size() ||
      word_embeddings.values.size() != word_embeddings.rows * word_embeddings.cols) {
    throw rt::ValueError(fmt::format("candidate vectors of shape ({}, {}) do not match {} candidates of width {}",
                                     word_embeddings.rows, word_embeddings.cols, n, doc_embedding.size()));
  }

  const Matrix doc = detail::normalize_rows({1, doc_embedding.size(), doc_embedding});
  const Matrix words = detail::normalize_rows(word_embeddings);

  std::vector<double> relevance(n);
  std::vector<std::vector<std::string>> atoms(n);
  std::vector<double> mass(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float* row = words.row(i);
    double dot = 0.0;
    for (std::size_t c = 0; c < words.cols; ++c) dot += static_cast<double>(row[c]) * doc.values[c];
    const float cosine = static_cast<float>(dot);
    // Maps a cosine of -1..1 to 0..1; the clamp absorbs rounding just past the ends.
    const float w = std::clamp((cosine + 1.0f) / 2.0f, 0.0f, 1.0f);
    relevance[i] = static_cast<double>(w);
    atoms[i] = atoms_of(candidates[i]);
    const double share = relevance[i] / static_cast<double>(std::max<std::size_t>(1, atoms[i].size()));
    // Squared because the gain takes square roots: over uncovered atoms the shares add back up to
    // the relevance. Relevance 0.8 with two atoms gives share 0.4 and mass 0.16.
    mass[i] = share * share;
  }

  std::map<std::string, double, std::less<>> covered;
  std::vector<std::size_t> selected;
  std::vector<bool> taken(n, false);
  for (std::size_t step = 0; step < k; ++step) {
    std::size_t best = n;
    double best_gain = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (taken[i]) continue;
      double gain = relevance[i];
      if (!selected.empty()) {
        double novelty = 0.0;
        for (const std::string& atom : atoms[i]) {
          const auto it = covered.find(atom);
          const double before = it == covered.end() ? 0.0 : it->second;
          // Continuing that case, an atom already covered by 0.16 adds sqrt(0.32) - 0.4, about
          // 0.166, instead of 0.4.
          novelty += std::sqrt(before + mass[i]) - std::sqrt(before);
        }
        gain = (1.0 - diversity) * relevance[i] + diversity * novelty;
      }
      // Greater gain wins, then greater relevance, then the smaller index (the scan order).
      if (best == n || gain > best_gain || (gain == best_gain && relevance[i] > relevance[best])) {
        best = i;
        best_gain = gain;
      }
    }
    if (best == n) break;
    taken[best] = true;
    selected.push_back(best);
    for (const std::string& atom : atoms[best]) covered[atom] += mass[best];
  }

  std::vector<double> rounded(n);
  for (std::size_t i : selected) rounded[i] = rt::pyfmt::py_round(relevance[i], 4);
  std::sort(selected.begin(), selected.end());
  // Starting from index order, the stable sort leaves candidates whose scores round alike, such as
  // 0.81234 and 0.81231, in input order.
  std::stable_sort(selected.begin(), selected.end(),
                   [&](std::size_t a, std::size_t b) { return rounded[a] > rounded[b]; });

  ScoredKeywords out;
  out.reserve(selected.size());
  for (std::size_t i : selected) out.emplace_back(candidates[i], rounded[i]);
  return out;
}

}  // namespace kavri::keybert_keywords
