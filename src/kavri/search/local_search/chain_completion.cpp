// Reasoning-chain completion: entity spans, one round of judged swapping, and the
// bounded rounds of the stage.
#include "kavri/search/local_search/chain_completion.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "kavri/config/settings.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/rt/deadline.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/scan/rg_status.h"
#include "kavri/search/local_search/doc_decision_judge.h"
#include "kavri/search/local_search/feedback/feedback.h"
#include "kavri/search/local_search/kernel/kernel.h"
#include "kavri/search/local_search/shared.h"

namespace kavri::local_search::chain_completion {

using Json = nlohmann::ordered_json;
using Rows = std::vector<SearchResult>;

namespace {

// Looks for a passage that the page lacks by following entities the page itself names, and trades
// it for a weak row. complete_reasoning_chain splits the page into visible and overflow rows,
// gives the visible ones to complete_once and passes each returned page on to the next round.
// Inside a round, positions tie the data together: a span's index names its search plan, and a
// row's index in the judged window names its question and answer. Rounds share nothing but the
// page, and a round that gives up returns its input rows with a reason in the record.
const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.local_search.chain_completion");
  return log;
}

const rt::re::Pattern& relational_split() {
  static const rt::re::Pattern pattern = rt::re::compile(RELATIONAL_SPLIT);
  return pattern;
}

// The characters stripped from both ends of a span part.
constexpr std::string_view SPAN_EDGE_CHARS = " ,.;:'\"";

std::string fill(std::string_view text, std::string_view placeholder, std::string_view value) {
  return rt::text::replace(text, placeholder, value);
}

// The probability the judge gave `key`; an answer left out fails the round.
double answer(const api_client::DecisionProbabilities& answers, const std::string& key) {
  for (const auto& [k, p] : answers) {
    if (k == key) return p;
  }
  // complete_once calls this inside its try block, so a missing answer ends as reason "error" with
  // the page kept.
  throw rt::KeyError(key);
}

// "Question: <query>\n\nPassages:\n" and one passage per row, "<open><i>] <passage>".
std::string judge_state(const std::string& query, const Rows& rows, std::string_view open) {
  std::vector<std::string> passages;
  passages.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // With "[P" the first row reads "[P0] ...", with "[" it reads "[0] ...". The second form
    // carries the same zero-based numbers that call B puts into its questions.
    passages.push_back(fmt::format("{}{}] {}", open, i, doc_decision_judge::passage(rows[i])));
  }
  return "Question: " + query + "\n\nPassages:\n" + rt::text::join("\n\n", passages);
}

// A span that passed the reach filter. `files` measures how rare the span is and so counts page
// files too, while `off_page` holds only matches that could bring in a new file.
struct EntityCandidate {
  std::string span;
  std::vector<RgMatch> off_page;  // the span's matches outside the page files, dispatch order
  std::size_t files = 0;          // distinct files matched, page files included
};

// Used for record values only; the choices in complete_once compare unrounded probabilities.
double round4(double value) { return rt::pyfmt::py_round(value, 4); }

// The Deadline of an absolute monotonic time in seconds.
rt::deadline::Deadline monotonic_deadline(double seconds) {
  using Clock = rt::deadline::Deadline::clock;
  // The value is read as time since the epoch of Deadline::clock, so `seconds` has to come from a
  // clock with that same epoch. The cast drops fractions of a clock tick.
  return rt::deadline::Deadline::at(
      Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))));
}

}  // namespace

namespace detail {

std::vector<std::string> page_entities(const std::string& query, const Rows& page) {
  const std::string query_folded = rt::text::casefold(query);
  const feedback::KindSet& kinds = feedback::FEEDBACK_ENTITY_KINDS();
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> out;
  for (const SearchResult& row : page) {
    for (const feedback::Candidate& candidate : feedback::detail::candidate_terms(row.content, kinds)) {
      if (!kinds.contains(candidate.kind)) continue;
      const std::optional<std::string> cleaned = feedback::detail::clean_candidate_term(candidate.term);
      if (!cleaned || cleaned->empty()) continue;
      // The span itself, then its pieces around relational connectors; a span
      // without one yields itself again, which the seen test drops.
      std::vector<std::string> parts{*cleaned};
      // "Museum in Paris" yields three parts: the whole span, "Museum" and "Paris". "Bank of Oslo"
      // stays whole, because "of" is not among the connectors.
      for (const auto& piece : relational_split().split(*cleaned)) {
        if (piece) parts.push_back(*piece);
      }
      for (const std::string& part : parts) {
        const std::string stripped = rt::text::strip(part, SPAN_EDGE_CHARS);
        // Length is counted in code points after stripping, so "Al." shrinks to two and is
        // dropped.
        if (rt::text::cp_len(stripped) < 3) continue;
        std::size_t pos = 0;
        // Only spans that begin with an uppercase letter count as names; a piece such as "the
        // harbour" or "1984" goes.
        if (!rt::text::isupper(rt::text::next_cp(stripped, pos))) continue;
        std::string key = rt::text::casefold(stripped);
        // The query test is a plain substring test on folded text, without word boundaries: "Ann"
        // is dropped when the query says "Hannah". A longer form still passes, so "Paris Opera" is
        // kept when the query only says "Paris".
        if (seen.contains(key) || query_folded.find(key) != std::string::npos) continue;
        seen.insert(std::move(key));
        out.push_back(stripped);
      }
    }
  }
  return out;
}

// Needs `protect` to be smaller than the number of rows, because the search for the weakest row
// starts by reading the answer at that index; complete_reasoning_chain checks this before its
// loop. The steps run from cheap to costly, and each one that leaves nothing to work on returns
// early, before the next judge call is spent.
std::pair<Rows, Json> complete_once(const std::string& query, const Rows& rows, const ChainSource& source,
                                    const ChainFusion& fuse, clients::Clients& clients, std::int64_t top_k,
                                    std::size_t protect, std::optional<double> deadline_s) {
  Json record{{"swapped", false}, {"reason", "not_attempted"}};
  const double started = rg_status::monotonic_now();
  double stage_deadline_s = started + WALL_S;
  // The earlier limit wins: a round started at 100 with a caller deadline of 103 ends at 103, not
  // at 106.
  if (deadline_s) stage_deadline_s = std::min(stage_deadline_s, *deadline_s);
  const rt::deadline::Deadline judge_deadline = monotonic_deadline(stage_deadline_s);

  const std::vector<std::string> spans = page_entities(query, rows);
  record["entities"] = static_cast<std::int64_t>(spans.size());
  if (spans.empty()) {
    record["reason"] = "no_entities";
    return {rows, record};
  }
  std::vector<NoIndexQueryPlan> plans;
  plans.reserve(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    NoIndexQueryPlan plan;
    // The index in the name is how the matches find their way back to the span after the dispatch.
    plan.name = "chain_completion_" + std::to_string(i);
    plan.query_text = spans[i];
    plan.keywords = {spans[i]};
    plan.semantic_weight = 1.0;
    plans.push_back(std::move(plan));
  }
  std::unordered_set<std::string> page_files;
  for (const SearchResult& row : rows) page_files.insert(row.file_path);
  // Matches are compared with page rows by the file as rows name it.
  std::unordered_map<std::string, std::string> file_of_match;
  const auto match_file = [&](const RgMatch& match) -> const std::string& {
    if (const auto it = file_of_match.find(match.path); it != file_of_match.end()) return it->second;
    std::string file = source.match_file ? source.match_file(match.path) : match.path;
    // References to elements of an unordered_map survive later insertions, so the returned name
    // stays valid while other paths are added.
    return file_of_match.emplace(match.path, std::move(file)).first->second;
  };

  Rows pool;
  api_client::DecisionProbabilities doc_p;
  // Search, fusing and both judge calls are covered here. Span extraction before it and the swap
  // after it are outside, so their exceptions reach the caller.
  try {
    // The search gets whatever is left of the round's time, cut at zero in case the clock has
    // already passed the limit. The judge calls later run against the same end time, so a slow
    // search leaves them less.
    const types::RipgrepDispatchResult dispatched = source.dispatch_ripgrep(
        plans, RAW_MATCHES, RAW_MATCHES, std::max(0.0, stage_deadline_s - rg_status::monotonic_now()));
    std::vector<EntityCandidate> candidates;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      // Stays null when the dispatch returned no entry for this plan; `files` is then empty and
      // the span is skipped below.
      const std::vector<RgMatch>* matches = nullptr;
      for (const auto& [name, list] : dispatched.plan_matches_map) {
        if (name == plans[i].name) {
          matches = &list;
          break;
        }
      }
      std::unordered_set<std::string> files;
      if (matches) {
        for (const RgMatch& match : *matches) files.insert(match_file(match));
      }
      // A span matching 60 files is kept and one matching 61 is dropped as too common to point
      // anywhere.
      if (files.empty() || files.size() > MAX_ENTITY_FILES) continue;
      // If all of a span's files are already on the page, following it could not add a file.
      if (std::all_of(files.begin(), files.end(), [&](const std::string& f) { return page_files.contains(f); })) {
        continue;
      }
      EntityCandidate candidate{spans[i], {}, files.size()};
      // `matches` cannot be null here, since an empty `files` has already skipped the span.
      for (const RgMatch& match : *matches) {
        if (!page_files.contains(match_file(match))) candidate.off_page.push_back(match);
      }
      candidates.push_back(std::move(candidate));
    }
    record["judged_entities"] = static_cast<std::int64_t>(candidates.size());
    if (candidates.empty()) {
      record["reason"] = "no_reachable_entities";
      return {rows, record};
    }

    // Judge call A: which entities still miss their own facts.
    api_client::DecisionQuestions entity_questions;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      entity_questions.emplace_back("e" + std::to_string(i), fill(ENTITY_QUESTION, "{entity}", candidates[i].span));
    }
    const api_client::DecisionProbabilities entity_answers =
        clients.decide(judge_state(query, rows, "[P"), entity_questions, judge_deadline);
    std::vector<double> entity_p;
    // Answers are looked up by key, so entity_p lines up with `candidates` whatever order the
    // judge answered in.
    for (const auto& [key, text] : entity_questions) entity_p.push_back(answer(entity_answers, key));
    std::vector<std::size_t> order(candidates.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // More probable entities come first and fewer files decide a tie; the stable sort leaves
    // remaining ties in page order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (entity_p[a] != entity_p[b]) return entity_p[a] > entity_p[b];
      return candidates[a].files < candidates[b].files;
    });
    std::vector<std::size_t> chosen;
    for (const std::size_t i : order) {
      if (chosen.size() >= MAX_ENTITIES) break;
      // Probabilities of 0.9, 0.5, 0.3 and 0.29 choose the first three, as the floor is inclusive.
      if (entity_p[i] >= ENTITY_FLOOR) chosen.push_back(i);
    }
    Json chosen_record = Json::array();
    for (const std::size_t i : chosen) {
      chosen_record.push_back(Json{{"entity", candidates[i].span},
                                   {"p", round4(entity_p[i])},
                                   {"files", static_cast<std::int64_t>(candidates[i].files)}});
    }
    record["chosen_entities"] = std::move(chosen_record);
    if (chosen.empty()) {
      record["reason"] = "no_missing_hop";
      return {rows, record};
    }

    // Materialize the rarest entities first; each queue holds its off-page rows.
    std::stable_sort(chosen.begin(), chosen.end(),
                     [&](std::size_t a, std::size_t b) { return candidates[a].files < candidates[b].files; });
    // Follows the order of `chosen`, which is now rarest first, so the rarest entity picks first
    // in each turn below.
    std::vector<Rows> queues;
    for (const std::size_t i : chosen) {
      const EntityCandidate& entity = candidates[i];
      const NamedList<double> kw_weights{{rt::text::lower(rg_contract::normalize_rg_keyword(entity.span)), 1.0}};
      const std::vector<CandidateChunk> chunks =
          source.build_chunks(entity.off_page, {entity.span}, MAX_CANDIDATES, MAX_CANDIDATES, kw_weights);
      Rows queue;
      for (SearchResult& row : fuse(query, chunks, entity.span)) {
        // Checked again on the fused rows, so that a swap can never put a second row of a page
        // file on the page.
        if (!page_files.contains(row.file_path)) queue.push_back(std::move(row));
      }
      queues.push_back(std::move(queue));
    }
    // Serve the queues in turns, one row per file.
    std::vector<std::size_t> heads(queues.size(), 0);
    std::unordered_set<std::string> pool_files;
    const auto pending = [&] {
      for (std::size_t q = 0; q < queues.size(); ++q) {
        if (heads[q] < queues[q].size()) return true;
      }
      return false;
    };
    // Queues [a, b, c] and [a, d] give the pool a, d, b, c: the second queue skips the file
    // already taken. Each pass moves every unfinished queue forward or fills the pool, so the loop
    // ends even when only repeated files remain.
    while (static_cast<std::int64_t>(pool.size()) < MAX_CANDIDATES && pending()) {
      for (std::size_t q = 0; q < queues.size(); ++q) {
        while (heads[q] < queues[q].size() && pool_files.contains(queues[q][heads[q]].file_path)) ++heads[q];
        // The size is tested again because the pool can fill up in the middle of a pass.
        if (heads[q] < queues[q].size() && static_cast<std::int64_t>(pool.size()) < MAX_CANDIDATES) {
          pool_files.insert(queues[q][heads[q]].file_path);
          pool.push_back(queues[q][heads[q]++]);
        }
      }
    }
    record["candidates"] = static_cast<std::int64_t>(pool.size());
    if (pool.empty()) {
      record["reason"] = "no_candidates";
      return {rows, record};
    }

    // Judge call B: the document judge's question of every page row and candidate.
    Rows window = rows;
    // Page rows come first and candidates after them, so with 10 rows index 12 means pool[2]. The
    // selection and the swap below rely on this layout.
    window.insert(window.end(), pool.begin(), pool.end());
    api_client::DecisionQuestions doc_questions;
    for (std::size_t i = 0; i < window.size(); ++i) {
      doc_questions.emplace_back("q" + std::to_string(i),
                                 fill(doc_decision_judge::INSTRUCTIONS, "{index}", std::to_string(i)));
    }
    const api_client::DecisionProbabilities doc_answers =
        clients.decide(judge_state(query, window, "["), doc_questions, judge_deadline);
    // Rebuilt in question order, which makes doc_p[i] the answer for window[i].
    for (const auto& [key, text] : doc_questions) doc_p.emplace_back(key, answer(doc_answers, key));
  } catch (const rt::KeyboardInterrupt&) {
    // These handlers come before the general one so that an interrupt leaves the stage instead of
    // being recorded as an ordinary failure.
    throw;
  } catch (const rt::SystemExit&) {
    throw;
  } catch (const std::exception& e) {
    logger().warning("Chain completion failed; page kept{}", rt::log::exception_text());
    // Fields written before the failure, such as the entity counts, remain in the record.
    record["reason"] = "error";
    record["error"] = rt::exception_type_name(e);
    return {rows, record};
  }
  record["latency_ms"] = rt::pyfmt::py_round((rg_status::monotonic_now() - started) * 1000.0, 1);

  const std::size_t visible = rows.size();
  // Starts at the first candidate, which exists because an empty pool has returned. The strict
  // comparison keeps the earlier candidate among equals.
  std::size_t best = visible;
  for (std::size_t i = visible + 1; i < doc_p.size(); ++i) {
    if (doc_p[i].second > doc_p[best].second) best = i;
  }
  // Rows before `protect` are never looked at. With `protect` 5 and answers 0.4, 0.2, 0.2, 0.6,
  // 0.3 for rows 5 to 9, row 6 is picked: the upper one of the two equals.
  std::size_t weakest = protect;
  for (std::size_t i = protect + 1; i < visible; ++i) {
    if (doc_p[i].second < doc_p[weakest].second) weakest = i;
  }
  record["best_candidate_p"] = round4(doc_p[best].second);
  record["weakest_row_p"] = round4(doc_p[weakest].second);
  // Pairwise only: the judge's probabilities for needed bridge passages are often low.
  if (!(doc_p[best].second > doc_p[weakest].second)) {
    // A tie keeps the page, and so does a NaN, because the comparison above is negated.
    record["reason"] = "page_rows_more_needed";
    return {rows, record};
  }

  Rows proposed = rows;
  // The candidate takes over the exact position of the row it displaces, so no other row moves.
  proposed[weakest] = pool[best - visible];
  // The gate serves only as a test: its page is compared with the proposal and then discarded. If
  // it would drop, add or reorder anything, the original rows are returned.
  const Rows gated = kernel::terminal_tail_page(query, proposed, top_k, true).first;
  bool unchanged = gated.size() == proposed.size();
  for (std::size_t i = 0; unchanged && i < gated.size(); ++i) {
    unchanged = shared::noindex_result_key(gated[i]) == shared::noindex_result_key(proposed[i]);
  }
  if (!unchanged) {
    record["reason"] = "terminal_tail_rejected";
    return {rows, record};
  }
  record["swapped"] = true;
  record["reason"] = "swapped";
  record["inserted_file"] = proposed[weakest].file_path;
  record["displaced_file"] = rows[weakest].file_path;
  // One-based, so index 6 is recorded as 7.
  record["position"] = static_cast<std::int64_t>(weakest + 1);
  return {std::move(proposed), record};
}

}  // namespace detail

// Only the first top_k rows take part; the rest are set aside and appended again on each path that
// got past the judge check, which keeps the page's length.
std::pair<Rows, Json> complete_reasoning_chain(const std::string& query, const Rows& page, const ChainSource& source,
                                               const ChainFusion& fuse, clients::Clients* clients,
                                               std::int64_t top_k, std::optional<double> deadline_s) {
  if (!clients || !clients->settings || !clients->settings->has_decision_judge()) {
    return {page, Json{{"enabled", false}}};
  }
  // A negative top_k counts as zero; nothing is then visible, and the stage ends as
  // "page_too_short".
  const std::size_t visible_count = std::min(page.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, top_k)));
  Rows visible(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(visible_count));
  const Rows overflow(page.begin() + static_cast<std::ptrdiff_t>(visible_count), page.end());
  // The protected head follows top_k, not the page's length.
  const std::size_t protect = static_cast<std::size_t>((std::max<std::int64_t>(0, top_k) + 1) / 2);
  const auto joined = [&overflow](Rows rows) {
    rows.insert(rows.end(), overflow.begin(), overflow.end());
    return rows;
  };
  // With top_k 10 five rows are protected, so a page of five or fewer has no row to give up.
  // Passing this test also gives complete_once the unprotected row it needs.
  if (visible.size() <= protect) {
    return {joined(std::move(visible)),
            Json{{"enabled", true}, {"swaps", 0}, {"reason", "page_too_short"}, {"rounds", Json::array()}}};
  }
  Json rounds = Json::array();
  std::int64_t swaps = 0;
  for (int round = 0; round < MAX_ROUNDS; ++round) {
    if (deadline_s && rg_status::monotonic_now() >= *deadline_s) {
      // Recorded as a round of its own, so `rounds` is not empty when the last reason is read
      // below.
      rounds.push_back(Json{{"swapped", false}, {"reason", "budget_exhausted"}});
      break;
    }
    auto [rows, record] = detail::complete_once(query, visible, source, fuse, *clients, top_k, protect, deadline_s);
    // A round replaces a row but never changes the count, so the test against `protect` still
    // holds for the next one.
    visible = std::move(rows);
    const bool swapped = record["swapped"].get<bool>();
    if (swapped) ++swaps;
    rounds.push_back(std::move(record));
    if (!swapped) break;
  }
  // Copied before `rounds` is moved into the result. A swap followed by a round without a missing
  // hop gives "swaps" 1 and reason "no_missing_hop".
  Json reason = rounds.back()["reason"];
  return {joined(std::move(visible)),
          Json{{"enabled", true}, {"swaps", swaps}, {"reason", std::move(reason)}, {"rounds", std::move(rounds)}}};
}

}  // namespace kavri::local_search::chain_completion
