// Skill targets: a requested workflow's long noun phrase rarely occurs verbatim
// in a concise skill description, so the keyword plan also gets single words of
// its phrases, each of which the query itself contains.
#include <algorithm>
#include <unordered_set>

#include "kavri/search/local_search/plans/plans.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::plans::detail {

namespace {

constexpr std::size_t MIN_WORD_LEN = 3;
constexpr std::size_t MAX_ADDED_WORDS = 20;
constexpr double DEFAULT_ADDED_SCORE = 0.1;

std::vector<std::string> words_of(const rt::re::Pattern& re, std::string_view text) { return re.findall(text); }

}  // namespace

// Only fixed-match NLP plans are widened; the rest are copied through, so the output holds one
// plan per input plan in the same order. A widened plan gets its keywords, scores and trace
// extended together, so the three keep describing the same list.
std::vector<NoIndexQueryPlan> skill_literal_term_plans(std::string_view query,
                                                       const std::vector<NoIndexQueryPlan>& plans,
                                                       const StopwordSetRef& raw_stopwords) {
  // A hyphen or underscore between alphanumerics keeps a word whole: "follow-up notes" gives
  // "follow-up" and "notes". A match has to start with an ASCII letter.
  const auto word_re = rt::re::compile(R"([A-Za-z][A-Za-z0-9]*(?:[-_][A-Za-z0-9]+)*)");
  std::unordered_set<std::string> query_words;
  for (const auto& w : words_of(word_re, query)) query_words.insert(rt::text::lower(w));

  std::vector<NoIndexQueryPlan> out;
  out.reserve(plans.size());
  for (const auto& plan : plans) {
    if (plan.name != plan_names::NLP || plan.match_mode != "fixed") {
      out.push_back(plan);
      continue;
    }
    // Seeded with the whole keywords, so a word that already stands alone as a keyword is not
    // added again; the same set later removes duplicates between groups.
    std::unordered_set<std::string> seen;
    for (const auto& k : plan.keywords) seen.insert(rt::text::casefold(k));

    std::vector<std::vector<std::string>> groups;
    for (const auto& keyword : plan.keywords) {
      const auto words = words_of(word_re, keyword);
      if (words.size() <= 1) continue;
      std::vector<std::string> group;
      for (const auto& w : words)
        if (rt::text::cp_len(w) >= MIN_WORD_LEN && query_words.contains(rt::text::lower(w))) group.push_back(w);
      groups.push_back(nlp::filter_stopwords(group, raw_stopwords.get()));
    }

    std::vector<std::string> added;
    std::size_t longest = 0;
    for (const auto& g : groups) longest = std::max(longest, g.size());
    // Takes one word from each group per round, so a long phrase cannot use up the cap alone:
    // groups [a, b, c] and [d] give a, d, b, c.
    for (std::size_t offset = 0; offset < longest; ++offset) {
      for (const auto& g : groups) {
        if (offset >= g.size()) continue;
        if (seen.insert(rt::text::casefold(g[offset])).second) added.push_back(g[offset]);
      }
      if (added.size() >= MAX_ADDED_WORDS) break;
    }
    // The cap is tested only between rounds, so a round that starts at 19 words with three groups
    // can end at 22 and is trimmed here.
    if (added.size() > MAX_ADDED_WORDS) added.resize(MAX_ADDED_WORDS);
    if (added.empty()) {
      out.push_back(plan);
      continue;
    }

    auto keywords = plan.keywords;
    keywords.insert(keywords.end(), added.begin(), added.end());
    std::optional<ScoreMap> scores;
    if (plan.kw_scores) {
      scores = *plan.kw_scores;
      for (const auto& word : added) {
        const auto lower_word = rt::text::lower(word);
        std::optional<double> best;
        // An added word inherits the best score among the keywords holding it: sources at 0.4 and
        // 0.7 give 0.7. A source with no score entry counts as DEFAULT_ADDED_SCORE.
        for (const auto& source : plan.keywords) {
          bool holds = false;
          for (const auto& w : words_of(word_re, source))
            if (rt::text::lower(w) == lower_word) holds = true;
          if (!holds) continue;
          auto it = plan.kw_scores->find(rt::text::lower(source));
          const double s = it != plan.kw_scores->end() ? it->second : DEFAULT_ADDED_SCORE;
          best = best ? std::max(*best, s) : s;
        }
        (*scores)[lower_word] = best.value_or(DEFAULT_ADDED_SCORE);
      }
    }
    NoIndexQueryPlan changed = plan;
    // Passing the same list for all three stages records no drops, only the longer selection. This
    // has to run before the list is moved from below.
    changed.keyword_trace = narrow_keyword_trace(plan.keyword_trace, keywords, keywords, keywords);
    changed.keywords = std::move(keywords);
    changed.kw_scores = std::move(scores);
    out.push_back(std::move(changed));
  }
  return out;
}

}  // namespace kavri::local_search::plans::detail
