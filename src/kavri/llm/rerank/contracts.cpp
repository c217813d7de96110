// Score contracts: what one rerank model's raw scores may decide downstream.
#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "kavri/llm/rerank/rerank.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::rerank {
namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.rerank");
  return log;
}

// Jina family members without a calibration of their own: the signed axis is
// known for the whole family, no threshold is.
RerankScoreContract jina_family_fallback() { return {std::string(SIGNED_LISTWISE_RELATIVE), std::nullopt, true}; }
RerankScoreContract default_contract() { return {std::string(UNIT_ABSOLUTE), std::nullopt, false}; }

// Leaves warned about for returning scores outside their declared unit axis; the
// set lives as long as the process, so each leaf is warned about once, ever.
std::mutex axis_violation_mu;
std::unordered_set<std::string>& axis_violation_warned() {
  static std::unordered_set<std::string> warned;
  return warned;
}

bool first_axis_violation(const std::string& leaf) {
  std::lock_guard lock(axis_violation_mu);
  return axis_violation_warned().insert(leaf).second;
}

}  // namespace

namespace detail {

std::string model_leaf(std::string_view model) {
  std::string_view name = model;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return rt::text::lower(name);
}

const std::unordered_map<std::string, RerankScoreContract>& score_contracts() {
  // A row asserts an exact-model calibration of the no-answer threshold; thresholds
  // do not transfer between models, not even between versions of one family.
  static const std::unordered_map<std::string, RerankScoreContract> registry = {
      {"jina-reranker-v3.5", {std::string(SIGNED_LISTWISE_RELATIVE), 0.05, true}},
  };
  return registry;
}

bool reranker_needs_pool_normalization(std::string_view model) {
  return resolve_score_contract(model).axis == SIGNED_LISTWISE_RELATIVE;
}

}  // namespace detail

RerankScoreContract resolve_score_contract(std::string_view model) {
  const std::string leaf = detail::model_leaf(model);
  const auto& registry = detail::score_contracts();
  if (auto it = registry.find(leaf); it != registry.end()) return it->second;
  if (rt::text::startswith(leaf, "jina") && leaf.find("rerank") != std::string::npos) return jina_family_fallback();
  return default_contract();
}

bool rerank_scores_cacheable(std::string_view model) { return !detail::reranker_needs_pool_normalization(model); }

bool supports_chain_conditioned_pass(std::string_view model) {
  // The pass compares conditioned scores under margins calibrated on the Qwen3
  // reranker family: it needs a pointwise axis and that family's arithmetic.
  if (resolve_score_contract(model).axis != UNIT_ABSOLUTE) return false;
  const std::string leaf = detail::model_leaf(model);
  return leaf.find("qwen3-reranker") != std::string::npos || leaf.find("qwen3-rerank") != std::string::npos;
}

bool score_is_cacheable_value(double score) { return std::isfinite(score); }

std::vector<std::optional<double>> normalize_rerank_pool(const std::vector<std::optional<double>>& scores,
                                                         std::string_view model) {
  std::vector<std::optional<double>> out;
  out.reserve(scores.size());
  if (detail::reranker_needs_pool_normalization(model)) {
    // Pool min-max: the batch-dependent offset of a listwise model cancels inside
    // one request's pool. Never clamped, never floored: a narrow pool is stretched
    // to the full range on purpose.
    bool any = false;
    double lo = 0.0;
    double hi = 0.0;
    for (const auto& s : scores) {
      if (!s || !std::isfinite(*s)) continue;
      if (!any) {
        lo = hi = *s;
        any = true;
      } else {
        lo = std::min(lo, *s);
        hi = std::max(hi, *s);
      }
    }
    if (!any) return std::vector<std::optional<double>>(scores.size());
    const double span = hi - lo;
    for (const auto& s : scores) {
      if (!s || !std::isfinite(*s)) {
        out.emplace_back();
      } else if (span <= 0.0) {
        out.emplace_back(0.5);
      } else {
        out.emplace_back((*s - lo) / span);
      }
    }
    return out;
  }

  // Unit axis: values pass through; a value outside [0, 1] loses its evidence
  // rather than being made plausible.
  std::size_t out_of_contract = 0;
  for (const auto& s : scores) {
    if (!s || !std::isfinite(*s)) {
      out.emplace_back();
    } else if (*s >= 0.0 && *s <= 1.0) {
      out.emplace_back(*s);
    } else {
      out.emplace_back();
      ++out_of_contract;
    }
  }
  if (out_of_contract > 0 && first_axis_violation(detail::model_leaf(model))) {
    logger().warning(
        "rerank model {} is declared unit_absolute but returned {}/{} scores outside [0, 1]; those rows lose "
        "their rerank evidence (rerank_norm=None). If this model actually returns a signed axis, register it in "
        "rerank._SCORE_CONTRACTS.",
        rt::pyfmt::py_repr(model), out_of_contract, scores.size());
  }
  return out;
}

double evidence_axis(double norm, std::string_view model) {
  using namespace detail;
  if (norm <= EVIDENCE_AXIS_KNEE) return norm;
  if (resolve_score_contract(model).axis != UNIT_ABSOLUTE) return norm;
  const double logit =
      norm >= 1.0 ? EVIDENCE_AXIS_MAX_LOGIT : std::min(EVIDENCE_AXIS_MAX_LOGIT, std::log(norm / (1.0 - norm)));
  return EVIDENCE_AXIS_KNEE + EVIDENCE_AXIS_MIN_SLOPE * (logit - EVIDENCE_AXIS_KNEE_LOGIT);
}

}  // namespace kavri::rerank

std::size_t std::hash<kavri::rerank::RerankScoreContract>::operator()(
    const kavri::rerank::RerankScoreContract& c) const noexcept {
  std::size_t h = std::hash<std::string>{}(c.axis);
  const std::size_t tau = c.noanswer_tau ? std::hash<double>{}(*c.noanswer_tau) : 0x9e3779b9u;
  h ^= tau + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<bool>{}(c.raw_backstop_ok) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}
