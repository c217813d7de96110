// The eight weight presets and the short-exact query test that both the preset
// choice and the short-exact bonus depend on.

#include <string>

#include "kavri/search/chunk_level_score/chunk_level_score.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::chunk_level_score {

// A signal the preset does not list weighs 0.0, so a preset names just the signals it uses. A
// misspelled name also reads as 0.0, without an error.
double WeightPreset::get(std::string_view signal) const {
  for (const auto& [name, weight] : weights)
    if (name == signal) return weight;
  return 0.0;
}

// Looks the weights up by name once per ranking, so that scoring a chunk compares no strings.
ScoreWeights::ScoreWeights(const WeightPreset& w)
    : coverage(w.get("coverage")),
      bm25(w.get("bm25")),
      jac(w.get("jac")),
      rerank(w.get("rerank")),
      channel(w.get("channel")),
      web_prior(w.get("web_prior")) {}

// rerank_term arrives already multiplied by the rerank weight, so multiplying it here would apply
// that weight twice. The bonus carries no weight and can lift the sum above 1.0.
double ScoreWeights::score(const ScoreTerms& t) const {
  double s = t.coverage * coverage;
  s += t.bm25 * bm25;
  s += t.jac * jac;
  s += t.rerank_term;
  s += t.channel * channel;
  s += t.web_prior * web_prior;
  s += t.bonus;
  return s;
}

namespace presets {
// The weights of each preset add up to 1.0, here 0.2 + 0.1 + 0.1 + 0.35 + 0.25. Keep that sum when
// changing one, so that scores stay comparable between presets.
const WeightPreset W_RERANK_CHANNEL{{{"coverage", 0.2}, {"bm25", 0.1}, {"jac", 0.1}, {"rerank", 0.35}, {"channel", 0.25}}};
const WeightPreset W_RERANK_NO_CHANNEL{{{"coverage", 0.2}, {"bm25", 0.1}, {"jac", 0.2}, {"rerank", 0.5}}};
const WeightPreset W_NO_RERANK_CHANNEL{{{"coverage", 0.3}, {"bm25", 0.15}, {"jac", 0.15}, {"channel", 0.4}}};
const WeightPreset W_NO_RERANK_NO_CHANNEL{{{"coverage", 0.5}, {"bm25", 0.2}, {"jac", 0.3}}};
// The web presets list no channel weight, so a channel score does not move a remote batch's order.
const WeightPreset W_WEB_RERANK{{{"coverage", 0.1}, {"bm25", 0.05}, {"jac", 0.1}, {"rerank", 0.45}, {"web_prior", 0.3}}};
const WeightPreset W_WEB_NO_RERANK{{{"coverage", 0.3}, {"bm25", 0.15}, {"jac", 0.15}, {"web_prior", 0.4}}};
const WeightPreset W_WEB_KEYWORD_RERANK{
    {{"coverage", 0.15}, {"bm25", 0.25}, {"jac", 0.1}, {"rerank", 0.4}, {"web_prior", 0.1}}};
const WeightPreset W_WEB_KEYWORD_NO_RERANK{{{"coverage", 0.25}, {"bm25", 0.4}, {"jac", 0.15}, {"web_prior", 0.2}}};
}  // namespace presets

namespace {

const rt::re::Pattern& short_exact_query_re() {
  static const rt::re::Pattern pattern = rt::re::compile(R"(^[\w:/.-]+$)");
  return pattern;
}

}  // namespace

// Gives the casefolded term, or "" when the query is not short and exact. " Foo::Bar " becomes
// "foo::bar" if it fits the maximum, while "foo bar" gives "" for its inner space.
std::string short_exact_query_term(std::string_view query) {
  const std::string term = rt::text::strip(query);
  const std::size_t length = rt::text::cp_len(term);
  if (length < 2 || length > SHORT_EXACT_QUERY_MAX_CHARS) return "";
  for (std::size_t pos = 0; pos < term.size();)
    if (rt::text::isspace(rt::text::next_cp(term, pos))) return "";
  if (!short_exact_query_re().match(term)) return "";
  return rt::text::casefold(term);
}

const WeightPreset& select_weight_preset(std::string_view query, bool is_remote_batch, bool has_rerank_score,
                                         bool has_channel) {
  using namespace presets;
  // has_channel is not consulted for a remote batch.
  if (is_remote_batch) {
    if (!short_exact_query_term(query).empty())
      return has_rerank_score ? W_WEB_KEYWORD_RERANK : W_WEB_KEYWORD_NO_RERANK;
    return has_rerank_score ? W_WEB_RERANK : W_WEB_NO_RERANK;
  }
  if (has_rerank_score) return has_channel ? W_RERANK_CHANNEL : W_RERANK_NO_CHANNEL;
  return has_channel ? W_NO_RERANK_CHANNEL : W_NO_RERANK_NO_CHANNEL;
}

}  // namespace kavri::chunk_level_score
