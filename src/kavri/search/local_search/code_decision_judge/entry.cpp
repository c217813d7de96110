// The code decision judge pass: questions, calls, admissions and the final order.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/code_decision_judge/code_decision_judge.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_rescue/reorder.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_decision_judge {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The probability of a file that got no answer: below every answer.
constexpr double NO_PROBABILITY = -1.0;
// How far below the page's lowest score an admitted file is seated.
constexpr double ENTRANT_SEAT_STEP = 0.000001;

// Turns a judge's yes/no probabilities for single files into a new file order, and lets a strong
// file from outside the page push out a weak one. apply_code_decision_judge writes one keyed
// question for each file with readable excerpts, using file_body and display_path, and has
// plan_questions divide them into batches. The answers of all batches gather in one list and are
// mapped from key back to path. Admissions, the final sort and the recorded scores then all read
// that one map, so a file without an answer is treated alike wherever probability_of is used.
const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.local_search.code_decision_judge");
  return log;
}

// The handlers around the judge calls catch std::exception and use this to pass interrupts on.
bool is_interrupt(const std::exception& e) {
  return dynamic_cast<const rt::KeyboardInterrupt*>(&e) != nullptr ||
         dynamic_cast<const rt::SystemExit*>(&e) != nullptr;
}

// The set only tests membership; the vector keeps the order of first appearance, which is the
// page's file order.
std::vector<std::string> distinct_files(const std::vector<SearchResult>& rows) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& r : rows) {
    if (seen.insert(r.file_path).second) out.push_back(r.file_path);
  }
  return out;
}

std::vector<std::string> candidate_extras(const std::vector<std::string>& candidates,
                                          const std::set<std::string>& page_files) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    // The cap counts accepted files, so duplicates and page files among the candidates use up none
    // of the 20 places.
    if (out.size() >= MAX_CANDIDATES) break;
    if (!seen.insert(c).second || page_files.count(c) != 0) continue;
    out.push_back(c);
  }
  return out;
}

std::string fill_template(std::string_view tmpl, const std::string& path, const std::string& body) {
  // {body} last, so that excerpt text holding "{path}" is left as written.
  const std::string with_path = rt::text::replace(tmpl, "{path}", path);
  // Only the first "{body}" is filled, and by position, so the inserted excerpts are not scanned
  // for placeholders; 6 is the length of "{body}".
  const std::size_t at = with_path.find("{body}");
  if (at == std::string::npos) return with_path;
  return with_path.substr(0, at) + body + with_path.substr(at + 6);
}

// The fallback of -1 has two effects: an unanswered page file sorts last and is the first to give
// way, and an unanswered candidate stays below ADMIT_P and cannot enter.
double probability_of(const std::map<std::string, double>& probability, const std::string& file) {
  const auto it = probability.find(file);
  return it == probability.end() ? NO_PROBABILITY : it->second;
}

}  // namespace

namespace detail {

std::string file_body(const fs::path& file_abs, const std::string& display_path, const std::vector<std::string>& terms,
                      const KeywordEvidenceWindows& windows) {
  const std::vector<std::string> excerpts =
      windows ? windows(file_abs, display_path, terms, WINDOWS_PER_FILE)
              : code_rescue::keyword_evidence_windows(file_abs, display_path, terms, WINDOWS_PER_FILE);
  std::string body;
  bool first = true;
  for (const std::string& window : excerpts) {
    std::string excerpt = window;
    // "[src/a.cpp]\nint x;" becomes "int x;", as the question already names the path. A window
    // that is only a header becomes empty, and one without a leading bracket is kept whole.
    if (rt::text::startswith(excerpt, "[")) {
      const std::size_t nl = excerpt.find('\n');
      excerpt = nl == std::string::npos ? std::string() : excerpt.substr(nl + 1);
    }
    // A flag is used rather than a test for an empty body, so a separator still follows a first
    // excerpt that came out empty.
    if (!first) body += "\n...\n";
    body += excerpt;
    first = false;
  }
  return body;
}

std::string display_path(const std::string& file_path, const fs::path& query_root) {
  const fs::path p(file_path);
  if (!p.is_absolute()) return file_path;
  const fs::path root = query_root.lexically_normal();
  const fs::path rel = p.lexically_normal().lexically_relative(root);
  // With root /repo, /repo/src/a.cpp becomes src/a.cpp, while /other/a.cpp would become
  // ../other/a.cpp and is returned as it came. The comparison is purely textual: symbolic links
  // are not resolved.
  if (rel.empty() || *rel.begin() == "..") return file_path;
  return rel.generic_string();
}

}  // namespace detail

// Runs in phases that depend on each other: collect questions, plan, call, admit, sort. Until all
// page batches have answered, each exit returns the incoming rows untouched; from then on the work
// is done on a copy of them.
std::pair<std::vector<SearchResult>, Json> apply_code_decision_judge(const std::vector<SearchResult>& rows,
                                                                     std::string_view query,
                                                                     const std::optional<fs::path>& query_root,
                                                                     clients::Clients* clients,
                                                                     const CodeDecisionJudgeOptions& options) {
  const config::Settings* settings = clients != nullptr ? clients->settings.get() : nullptr;
  if (settings == nullptr || !settings->has_decision_judge()) return {rows, Json{{"enabled", false}}};

  const bool issue_shaped = code_paths::query_is_issue_shaped(query);
  Json diag = {{"enabled", true},
               {"fired", false},
               {"reason", "not_attempted"},
               {"question", issue_shaped ? "fix_site" : "navigation"}};
  const std::string_view tmpl = issue_shaped ? INSTRUCTIONS : NAV_INSTRUCTIONS;
  const std::string_view prefix = issue_shaped ? STATE_PREFIX : NAV_STATE_PREFIX;
  if (!query_root) {
    diag["reason"] = "no_query_root";
    return {rows, diag};
  }
  if (options.deadline_s.expired()) {
    diag["reason"] = "deadline_exhausted";
    return {rows, diag};
  }

  const std::vector<std::string> page_files = distinct_files(rows);
  const std::set<std::string> page_file_set(page_files.begin(), page_files.end());
  // Admissions edit this list, so it always names the files that take part in the final sort. Page
  // files after the twentieth are not asked about and keep their place behind the judged ones.
  std::vector<std::string> judged(page_files.begin(),
                                  page_files.begin() + static_cast<std::ptrdiff_t>(std::min(MAX_FILES, page_files.size())));
  // Compared with the whole page and not just its judged part, so a page file beyond the twentieth
  // cannot return as a candidate.
  const std::vector<std::string> extras = candidate_extras(options.candidates, page_file_set);
  const std::vector<std::string> terms = code_paths::code_file_rescue_query_terms(query);

  // Keys count every position, readable or not, so a blank file leaves a gap.
  std::map<std::string, std::string> key_file;
  std::vector<std::pair<std::string, fs::path>> candidate_abs;  // in extras order
  DecisionQuestions page_questions;
  DecisionQuestions candidate_questions;
  const std::size_t total = judged.size() + extras.size();
  for (std::size_t i = 0; i < total; ++i) {
    const bool is_candidate = i >= judged.size();
    // Page files take the first indexes and candidates the following ones: with three judged
    // files, the first candidate has key "f3".
    const std::string& path = is_candidate ? extras[i - judged.size()] : judged[i];
    const std::optional<fs::path> file_abs = paths::resolve_match_file(path, *query_root);
    const std::string display = detail::display_path(path, *query_root);
    const std::string body =
        file_abs ? detail::file_body(*file_abs, display, terms, options.keyword_evidence_windows) : std::string();
    // A page file skipped here stays in `judged` without an answer; a skipped candidate never
    // reaches candidate_abs and so cannot be admitted.
    if (rt::text::strip(body).empty()) continue;
    const std::string key = "f" + std::to_string(i);
    key_file[key] = path;
    std::string question = fill_template(tmpl, display, body);
    if (is_candidate) {
      candidate_abs.emplace_back(path, *file_abs);
      candidate_questions.emplace_back(key, std::move(question));
    } else {
      page_questions.emplace_back(key, std::move(question));
    }
  }
  // Candidates alone are not worth a call, because admission is decided against page files.
  if (page_questions.empty()) {
    diag["reason"] = "no_readable_files";
    return {rows, diag};
  }

  // Every batch is sent with this same text, so its length, cut to 8000 code points of the query,
  // takes room from each of them.
  const std::string state = std::string(prefix) + rt::text::cp_prefix(query, ISSUE_MAX_CHARS);
  const QuestionPlan plan = plan_questions(state, page_questions, candidate_questions);
  if (!plan.combined) {
    diag["split"] = "over_budget";
    if (plan.page_batches.size() > 1) diag["page_batches"] = plan.page_batches.size();
    if (!plan.dropped_page.empty()) diag["page_questions_dropped"] = plan.dropped_page.size();
    if (!plan.dropped_candidates.empty()) diag["candidates_dropped"] = "over_budget";
    // A candidate whose question was dropped is never admitted.
    std::set<std::string> sent;
    for (const auto& batch : plan.candidate_batches) {
      for (const auto& [key, text] : batch) sent.insert(key_file[key]);
    }
    std::erase_if(candidate_abs, [&](const auto& entry) { return sent.count(entry.first) == 0; });
  }
  // Happens when every page question was too large; candidates are then not asked either.
  if (plan.page_batches.empty()) {
    diag["reason"] = "page_payload_over_budget";
    return {rows, diag};
  }

  const auto started = Clock::now();
  std::vector<std::pair<std::string, double>> answers;
  auto call = [&](const DecisionQuestions& batch) {
    for (auto& entry : clients->decide(state, batch, options.deadline_s, options.max_retries)) {
      answers.push_back(std::move(entry));
    }
  };
  // One failed page batch discards the answers of the earlier ones too. Otherwise its files would
  // count as -1 and sink for a reason unrelated to their content.
  for (const auto& batch : plan.page_batches) {
    try {
      call(batch);
    } catch (const std::exception& e) {
      if (is_interrupt(e)) throw;
      logger().warning("Code decision judge failed; page order kept{}", rt::log::exception_text());
      diag["reason"] = "api_error";
      diag["error"] = rt::exception_type_name(e);
      return {rows, diag};
    }
  }
  for (const auto& batch : plan.candidate_batches) {
    try {
      call(batch);
    } catch (const std::exception& e) {
      if (is_interrupt(e)) throw;
      logger().warning("Code decision judge failed on candidates; page answers kept{}", rt::log::exception_text());
      diag["candidates_dropped"] = std::string("api_error:") + rt::exception_type_name(e);
      // All candidates are given up, including those answered by an earlier batch, while the page
      // answers still decide the order.
      candidate_abs.clear();
      break;
    }
  }
  const double elapsed_s = std::chrono::duration<double>(Clock::now() - started).count();
  diag["latency_ms"] = rt::pyfmt::py_round(elapsed_s * 1000.0, 1);
  diag["model"] = settings->decision_model;

  std::map<std::string, double> probability;
  for (const auto& [key, p] : answers) {
    // Answers under an unknown key are ignored; if a key came twice, the later answer would stand.
    if (const auto it = key_file.find(key); it != key_file.end()) probability[it->second] = p;
  }
  // Copied before admissions change `judged`, for the comparison that sets "fired".
  const std::vector<std::string> window_order = judged;
  std::vector<SearchResult> out = rows;
  double floor_score = 0.0;
  // The lowest score of the incoming page, not updated later, so all entrants get the same seat:
  // 0.42 gives 0.419999.
  for (std::size_t i = 0; i < rows.size(); ++i) floor_score = i == 0 ? rows[i].score : std::min(floor_score, rows[i].score);

  // Admissions, strongest candidate first; equal probabilities keep extras order.
  std::vector<std::pair<std::string, fs::path>> by_probability = candidate_abs;
  std::stable_sort(by_probability.begin(), by_probability.end(), [&](const auto& a, const auto& b) {
    return probability_of(probability, a.first) > probability_of(probability, b.first);
  });
  std::vector<std::string> admitted;
  for (const auto& [candidate, file_abs] : by_probability) {
    const double p = probability_of(probability, candidate);
    // The list is sorted, so no later candidate can reach the threshold either.
    if (p < ADMIT_P) break;
    const double victim_ceiling = p - ADMIT_MARGIN;
    std::optional<std::size_t> victim;
    for (std::size_t j = 0; j < judged.size(); ++j) {
      const double q = probability_of(probability, judged[j]);
      // A candidate at 0.75 can replace a page file at 0.5 but not one at 0.6.
      if (q > victim_ceiling) continue;
      // The lowest probability leaves; among equals the one placed last.
      if (!victim || q <= probability_of(probability, judged[*victim])) victim = j;
    }
    // Later candidates have an equal or lower ceiling and `judged` has not changed, so none of
    // them could find a file to replace.
    if (!victim) break;
    std::optional<SearchResult> entrant =
        code_paths::result_from_code_file(file_abs, candidate, floor_score - ENTRANT_SEAT_STEP);
    // The entrant is built before anything is removed; if that fails, the page is still intact and
    // the next candidate is tried.
    if (!entrant) continue;
    // Copied, because the erase below invalidates the element it comes from.
    const std::string victim_file = judged[*victim];
    judged.erase(judged.begin() + static_cast<std::ptrdiff_t>(*victim));
    // All rows of the displaced file go and a single row comes in, so the page may shrink but
    // cannot grow.
    std::erase_if(out, [&](const SearchResult& r) { return r.file_path == victim_file; });
    // Joining `judged` does not put the entrant at risk: later candidates are no more probable, so
    // their ceiling lies below its probability.
    judged.push_back(candidate);
    entrant->rerank_score = p;
    entrant->rerank_norm = p;
    out.push_back(std::move(*entrant));
    admitted.push_back(candidate);
  }
  if (!extras.empty()) {
    diag["candidates_judged"] = candidate_abs.size();
    diag["admitted_files"] = admitted;
  }

  std::vector<std::string> final_order = judged;
  // Ties keep their order in `judged`, which places page files before entrants of equal
  // probability.
  std::stable_sort(final_order.begin(), final_order.end(), [&](const std::string& a, const std::string& b) {
    return probability_of(probability, a) > probability_of(probability, b);
  });
  std::map<std::string, std::size_t> place;
  for (std::size_t i = 0; i < final_order.size(); ++i) place[final_order[i]] = i;
  std::vector<SearchResult> head;
  std::vector<SearchResult> tail;
  // Rows of unjudged files go to the tail in their old order. Sorting the head stably by file also
  // brings scattered rows together: A1, B1, A2 with B ranked first becomes B1, A1, A2.
  for (auto& r : out) (place.count(r.file_path) != 0 ? head : tail).push_back(std::move(r));
  std::stable_sort(head.begin(), head.end(), [&](const SearchResult& a, const SearchResult& b) {
    return place.at(a.file_path) < place.at(b.file_path);
  });
  head.insert(head.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));

  // Compares lists of files, so an admission counts as a change, but merely bringing a file's rows
  // together does not.
  const bool fired = final_order != window_order;
  diag["fired"] = fired;
  diag["reason"] = fired ? "reordered" : "order_unchanged";
  Json scores = Json::object();
  for (const auto& file : final_order) {
    // Files without an answer are left out instead of being shown with -1.
    if (const auto it = probability.find(file); it != probability.end()) {
      scores[file] = rt::pyfmt::py_round(it->second, 4);
    }
  }
  diag["scores"] = std::move(scores);
  return {std::move(head), diag};
}

}  // namespace kavri::local_search::code_decision_judge
