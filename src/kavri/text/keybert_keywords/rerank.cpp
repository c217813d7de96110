// Reordering caller candidates by embedding relevance, degrading to their own order.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "kavri/llm/clients/clients.h"
#include "kavri/text/keybert_keywords/keybert_keywords.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::keybert_keywords {
namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.keybert_keywords");
  return log;
}

// Leaves "reason" untouched when none is given, so a reason from an earlier run would survive next
// to "success". Callers therefore clear the map before reporting.
void set_outcome(OutcomeMap* outcome, const char* status, const char* reason) {
  if (outcome == nullptr) return;
  (*outcome)["status"] = status;
  if (reason != nullptr) (*outcome)["reason"] = reason;
}

ScoredKeywords with_unit_scores(const std::vector<std::string>& candidates) {
  ScoredKeywords out;
  out.reserve(candidates.size());
  for (const std::string& c : candidates) out.emplace_back(c, 1.0);
  return out;
}

// The pointer pair selects the iterator-range constructor, converting each float to double. The
// values keep only 32-bit precision.
std::vector<double> widen(const float* values, std::size_t count) { return {values, values + count}; }

}  // namespace

// Lowercase is used only for comparing; the first spelling is what survives. " API ", "api" and ""
// give just "API". The rerank relies on the lowercased forms being unique when it maps keywords
// back to rows.
std::vector<std::string> detail::dedupe_candidate_texts(const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& candidate : candidates) {
    std::string cleaned = rt::text::strip(candidate);
    if (cleaned.empty()) continue;
    if (!seen.insert(rt::text::lower(cleaned)).second) continue;
    out.push_back(std::move(cleaned));
  }
  return out;
}

// Bytes that do not decode count as non-ASCII characters. Eight ASCII and three other characters
// give 2 + 2 = 4; three ASCII characters give 0.75, which truncates to 0 and is raised to 1.
int detail::estimate_text_tokens(const std::string& text) {
  std::size_t ascii = 0;
  std::size_t other = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const rt::text::Utf8Step step = rt::text::decode_step(text, pos);
    if (step.valid && step.cp < 128) ++ascii;
    else ++other;
    // A step of length zero still advances by one byte, otherwise the loop would never end.
    pos += step.len == 0 ? 1 : step.len;
  }
  const double estimate = static_cast<double>(ascii) / 4.0 + static_cast<double>(other) / 1.5;
  return std::max(1, static_cast<int>(estimate));
}

// Compares the text with the median candidate, so one unusually long candidate does not sway the
// choice. With a median of 20 tokens the threshold is max(128, 8 * 20) = 160: a text of 150 tokens
// shares the request, one of 160 gets its own.
bool detail::should_embed_doc_separately(const std::string& text, const std::vector<std::string>& candidates) {
  if (candidates.size() < KEYBERT_SEPARATE_DOC_MIN_CANDIDATES) return false;
  const int doc_tokens = estimate_text_tokens(text);
  if (doc_tokens < KEYBERT_SEPARATE_DOC_MIN_TOKENS) return false;
  std::vector<int> estimates;
  for (const std::string& c : candidates) {
    if (!rt::text::strip(c).empty()) estimates.push_back(estimate_text_tokens(c));
  }
  if (estimates.empty()) return false;
  std::sort(estimates.begin(), estimates.end());
  // For an even count this is the upper of the two middle values.
  const int median = estimates[estimates.size() / 2];
  return doc_tokens >= std::max(KEYBERT_SEPARATE_DOC_MIN_TOKENS, KEYBERT_SEPARATE_DOC_TOKEN_RATIO * median);
}

Matrix detail::embed_texts(clients::Clients& clients, const std::vector<std::string>& texts) {
  const std::vector<clients::Vector> vectors = clients.embed_keybert_texts(texts, std::nullopt, /*is_query=*/true);
  if (vectors.empty()) return {};
  Matrix out;
  out.rows = vectors.size();
  out.cols = vectors.front().size();
  out.values.reserve(out.rows * out.cols);
  for (const clients::Vector& v : vectors) {
    // Rows are addressed as i * cols, so a vector of another length would shift every row after
    // it.
    if (v.size() != out.cols) {
      throw rt::ValueError(
          fmt::format("embedding vectors of different lengths ({} and {}) cannot form a matrix", out.cols, v.size()));
    }
    for (double x : v) out.values.push_back(static_cast<float>(x));
  }
  return out;
}

std::pair<std::vector<float>, Matrix> detail::embed_doc_and_candidates(clients::Clients& clients,
                                                                       const std::string& text,
                                                                       const std::vector<std::string>& candidates) {
  // Callers recognize failure by the empty text vector.
  const std::pair<std::vector<float>, Matrix> invalid{};
  if (should_embed_doc_separately(text, candidates)) {
    const Matrix doc = embed_texts(clients, {text});
    // Checked before the second request, so an unusable text vector does not cost a call for the
    // candidates.
    if (doc.empty() || doc.rows != 1) return invalid;
    Matrix words = embed_texts(clients, candidates);
    if (words.rows != candidates.size()) return invalid;
    return {std::vector<float>(doc.values.begin(), doc.values.end()), std::move(words)};
  }
  std::vector<std::string> inputs;
  inputs.reserve(candidates.size() + 1);
  // The text goes first: row 0 of the answer is its vector and row i + 1 belongs to candidate i.
  // Three candidates make four inputs, and the split below cuts after the first cols values.
  inputs.push_back(text);
  inputs.insert(inputs.end(), candidates.begin(), candidates.end());
  const Matrix all = embed_texts(clients, inputs);
  if (all.empty() || all.rows != inputs.size()) return invalid;
  Matrix words;
  words.rows = all.rows - 1;
  words.cols = all.cols;
  words.values.assign(all.values.begin() + static_cast<std::ptrdiff_t>(all.cols), all.values.end());
  return {std::vector<float>(all.values.begin(), all.values.begin() + static_cast<std::ptrdiff_t>(all.cols)),
          std::move(words)};
}

ScoredKeywords rerank_keybert_candidates(const std::string& text, const std::vector<std::string>& candidates,
                                         clients::Clients& clients, const RerankOptions& options) {
  // Removes entries of an earlier call, so that a success carries no old reason.
  if (options.outcome != nullptr) options.outcome->clear();
  if (rt::text::strip(text).empty()) {
    set_outcome(options.outcome, "skipped", "empty_query");
    return {};
  }
  const std::vector<std::string> cleaned = detail::dedupe_candidate_texts(candidates);
  if (cleaned.empty()) {
    set_outcome(options.outcome, "skipped", "empty_candidates");
    return {};
  }
  // With one candidate there is nothing to reorder, so no embedding request is made and
  // out_embeddings stays as it was.
  if (cleaned.size() == 1) {
    set_outcome(options.outcome, "skipped", "single_candidate");
    return with_unit_scores(cleaned);
  }

  try {
    auto [doc, words] = detail::embed_doc_and_candidates(clients, text, cleaned);
    if (doc.empty() || words.rows != cleaned.size()) {
      set_outcome(options.outcome, "fallback", "embedding_invalid");
      return with_unit_scores(cleaned);
    }
    const ScoredKeywords picked =
        select_lexical_keywords(doc, words, cleaned, options.top_k, options.diversity);
    ScoredKeywords result;
    for (const auto& pair : picked) {
      if (!rt::text::strip(pair.first).empty()) result.push_back(pair);
    }
    if (result.empty()) result = with_unit_scores(cleaned);
    if (options.out_embeddings != nullptr) {
      std::unordered_map<std::string, std::size_t> row_of;
      // Row i of words belongs to cleaned[i]. The picked keywords come back in relevance order, so
      // their rows have to be found by text rather than by position.
      for (std::size_t i = 0; i < cleaned.size(); ++i) row_of.emplace(rt::text::lower(cleaned[i]), i);
      for (const auto& [keyword, score] : result) {
        const std::string key = rt::text::lower(keyword);
        (*options.out_embeddings)[key] = widen(words.row(row_of.at(key)), words.cols);
      }
      (*options.out_embeddings)[QUERY_EMBEDDING_KEY] = widen(doc.data(), doc.size());
    }
    // Reported last, after the vectors are stored, so an exception on the way cannot leave
    // "success" behind.
    set_outcome(options.outcome, "success", nullptr);
    return result;
  } catch (const rt::KeyboardInterrupt&) {
    // Interrupt and exit requests are caught ahead of the general handler and passed on, so they
    // end the operation instead of becoming a fallback result.
    throw;
  } catch (const rt::SystemExit&) {
    throw;
  } catch (const std::exception&) {
    logger().warning("Candidate rerank failed, falling back to lexical order{}", rt::log::exception_text());
    if (options.outcome != nullptr) options.outcome->clear();
    set_outcome(options.outcome, "fallback", "embedding_error");
    // cleaned is built before the try block, which keeps it available here as the fallback order.
    return with_unit_scores(cleaned);
  }
}

}  // namespace kavri::keybert_keywords
