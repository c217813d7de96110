// The document decision judge pass.
#include "kavri/search/local_search/doc_decision_judge.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

#include "kavri/llm/api_client/api_client.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::doc_decision_judge {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.local_search.doc_decision_judge");
  return log;
}

std::string row_title(const SearchResult& row) {
  // A title of blanks is still the chosen title: it empties out rather than
  // falling through to the document header.
  if (row.title && !row.title->empty()) return rt::text::strip(*row.title);
  if (row.document_header && !row.document_header->empty()) return rt::text::strip(*row.document_header);
  return {};
}

// The number in brackets is the same i that build_questions puts into its question text, so the
// question about passage [3] is answered from window[3]. Changing the numbering in one place means
// changing it in both.
std::string build_state(std::string_view query, const std::vector<SearchResult>& window) {
  std::string state = "Question: " + rt::text::cp_prefix(query, QUERY_MAX_CHARS) + "\n\nPassages:\n";
  for (std::size_t i = 0; i < window.size(); ++i) {
    if (i > 0) state += "\n\n";
    state += "[" + std::to_string(i) + "] " + passage(window[i]);
  }
  return state;
}

// Keys run q0, q1 and so on in window order, which is what later lets the validated probabilities
// line up with window positions. A question text without the {index} placeholder would be sent n
// times unchanged.
api_client::DecisionQuestions build_questions(std::size_t n, std::string_view question) {
  api_client::DecisionQuestions questions;
  questions.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    questions.emplace_back("q" + std::to_string(i), rt::text::replace(question, "{index}", std::to_string(i)));
  }
  return questions;
}

// Looks the answer up by key, so the order of the reply does not matter. The first match wins on a
// duplicate key, and a missing key gives nullopt.
std::optional<double> answer_for(const api_client::DecisionProbabilities& answers, const std::string& key) {
  for (const auto& [k, p] : answers) {
    if (k == key) return p;
  }
  return std::nullopt;
}

}  // namespace

// The content is stripped before it is cut, so leading blanks do not use up the character limit.
std::string passage(const SearchResult& row) {
  const std::string title = row_title(row);
  std::string head = row.file_path;
  if (!title.empty()) head += " \u2014 " + title;
  return head + "\n" + rt::text::cp_prefix(rt::text::strip(row.content), PASSAGE_MAX_CHARS);
}

std::pair<std::vector<SearchResult>, Json> apply_doc_decision_judge(const std::vector<SearchResult>& rows,
                                                                    std::string_view query,
                                                                    clients::Clients* clients,
                                                                    const DocDecisionJudgeOptions& options) {
  const config::Settings* settings = clients != nullptr ? clients->settings.get() : nullptr;
  if (settings == nullptr || !settings->has_decision_judge()) return {rows, Json{{"enabled", false}}};

  Json diag = {{"enabled", true}, {"fired", false}, {"reason", "not_attempted"}};
  // Clamping to the row count keeps both iterator offsets in range: a requested window of 50 over
  // 12 rows becomes 12.
  const std::size_t window_size = std::min(options.window_size.value_or(WINDOW), rows.size());
  const std::vector<SearchResult> window(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(window_size));
  // One passage or none cannot change places, so no call is spent on it.
  if (window.size() < 2) {
    diag["reason"] = "window_too_small";
    return {rows, diag};
  }
  if (options.deadline_s.expired()) {
    diag["reason"] = "deadline_exhausted";
    return {rows, diag};
  }

  const std::string state = build_state(query, window);
  const api_client::DecisionQuestions questions = build_questions(window.size(), options.question);
  const auto started = Clock::now();
  api_client::DecisionProbabilities answers;
  // The interrupt handlers stand before the general one so that an interrupt is never recorded as
  // an api_error.
  try {
    answers = clients->decide(state, questions, options.deadline_s);
  } catch (const rt::KeyboardInterrupt&) {
    throw;
  } catch (const rt::SystemExit&) {
    throw;
  } catch (const std::exception& e) {
    logger().warning("Doc decision judge failed; page order kept{}", rt::log::exception_text());
    diag["reason"] = "api_error";
    diag["error"] = rt::exception_type_name(e);
    return {rows, diag};
  }
  const double elapsed_s = std::chrono::duration<double>(Clock::now() - started).count();
  // Latency and model are written before the answers are checked, so an invalid_probability record
  // carries them too.
  diag["latency_ms"] = rt::pyfmt::py_round(elapsed_s * 1000.0, 1);
  diag["model"] = rt::text::strip(settings->decision_model);

  // A bundle whose decide route does not check its answers must still not move
  // rows on a missing or out-of-range value.
  std::vector<double> probability;
  probability.reserve(window.size());
  for (const auto& [key, text] : questions) {
    const std::optional<double> p = answer_for(answers, key);
    // The finiteness test is needed for NaN, which compares false against both bounds and would
    // slip through the range tests. One bad value discards the whole reply, because a partial
    // ranking would mix judged and unjudged rows.
    if (!p || !std::isfinite(*p) || *p < 0.0 || *p > 1.0) {
      diag["reason"] = "invalid_probability";
      return {rows, diag};
    }
    probability.push_back(*p);
  }

  std::vector<std::size_t> order(window.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The strict comparison with a stable sort keeps ties in input order: probabilities 0.2, 0.9,
  // 0.2 give the order 1, 0, 2.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return probability[a] > probability[b]; });
  bool fired = false;
  for (std::size_t k = 0; k < order.size(); ++k) fired = fired || order[k] != k;
  diag["fired"] = fired;
  diag["reason"] = fired ? "reordered" : "order_unchanged";
  // Both lists follow the new order, not the input order; scores are rounded to 4 digits while
  // probabilities keep full precision.
  Json scores = Json::array();
  Json probabilities = Json::array();
  for (const std::size_t i : order) {
    scores.push_back(rt::pyfmt::py_round(probability[i], 4));
    probabilities.push_back(probability[i]);
  }
  diag["scores"] = std::move(scores);
  diag["probabilities"] = std::move(probabilities);

  std::vector<SearchResult> out;
  out.reserve(rows.size());
  // The judged window comes first, then the untouched tail from the same offset, so the output
  // holds as many rows as the input.
  for (const std::size_t i : order) out.push_back(window[i]);
  out.insert(out.end(), rows.begin() + static_cast<std::ptrdiff_t>(window_size), rows.end());
  return {std::move(out), diag};
}

}  // namespace kavri::local_search::doc_decision_judge
