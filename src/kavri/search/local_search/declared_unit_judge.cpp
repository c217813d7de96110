// The declared-unit judge, its card scan and its file-head entrant row.
#include "kavri/search/local_search/declared_unit_judge.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>

#include "kavri/llm/api_client/api_client.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"
#include "kavri/scan/text_lines.h"
#include "kavri/search/local_search/doc_decision_judge.h"
#include "kavri/search/local_search/paths.h"

namespace kavri::local_search::declared_unit_judge {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.local_search.declared_unit_judge");
  return log;
}

// The seconds are read as a point measured from the clock's epoch, not as a duration from now, so
// the current time is not added here.
rt::deadline::Deadline deadline_of(const std::optional<double>& deadline_s) {
  if (!deadline_s) return rt::deadline::Deadline::none();
  const auto since_epoch = std::chrono::duration_cast<rt::deadline::Deadline::clock::duration>(
      std::chrono::duration<double>(*deadline_s));
  return rt::deadline::Deadline::at(rt::deadline::Deadline::clock::time_point(since_epoch));
}

// Linear search in catalog order; the first entry of a repeated key wins. The returned pointer
// refers into the catalog and lasts no longer than it does.
const std::string* header_in(const HeaderMap& catalog, const std::string& key) {
  for (const auto& [unit, header] : catalog) {
    if (unit == key) return &header;
  }
  return nullptr;
}

// A key without a card is always used.
double use_of(const std::unordered_map<std::string, double>& use, const std::string& key) {
  const auto it = use.find(key);
  // 1.0 clears USE_FLOOR, so a page row whose unit has no card keeps its seat and is not counted
  // as vetoed.
  return it == use.end() ? 1.0 : it->second;
}

// What admit hands to drop_unused: the page followed by the remaining rows, the diagnostics, and
// the page units still below USE_FLOOR. The last set stays empty on the early exits, and then
// nothing is dropped.
struct Admission {
  std::vector<SearchResult> rows;
  Json diag;
  std::set<std::string> unused;
};

// Splits the rows into the visible page and the rest, makes one card per unit, has the cards
// scanned, and then gives the seats of low-use page rows to off-page units in descending order of
// use.
Admission admit(const std::vector<SearchResult>& rows, std::string_view query, clients::Clients& clients,
                std::size_t visible, const std::optional<double>& deadline_s, const HeaderMap& catalog,
                const Entrant& entrant, const UnitKey& key) {
  const std::size_t page_size = std::min(visible, rows.size());
  std::vector<SearchResult> page(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(page_size));
  const std::vector<SearchResult> rest(rows.begin() + static_cast<std::ptrdiff_t>(page_size), rows.end());

  std::vector<std::string> rest_keys;
  rest_keys.reserve(rest.size());
  std::unordered_map<std::string, std::size_t> window_rows;  // key -> first row of the rest
  for (std::size_t i = 0; i < rest.size(); ++i) {
    rest_keys.push_back(key(rest[i]));
    // emplace ignores a key it already holds, so a unit with several rows below the page is
    // represented by its highest one.
    window_rows.emplace(rest_keys.back(), i);
  }

  std::vector<Card> cards;
  std::set<std::string> carded;
  const auto add_card = [&](const std::string& unit, const std::string& header) {
    // The empty test comes first so that a unit without text is not marked as carded and can still
    // get a card from a later source.
    if (header.empty() || !carded.insert(unit).second) return;
    cards.emplace_back(unit, card(header));
  };
  std::vector<std::string> page_keys;
  page_keys.reserve(page.size());
  // Walking the rows before the catalog puts ranked units first in card order. That order later
  // breaks ties in use, so a unit from the window goes ahead of an equally useful one known from
  // the catalog alone.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string unit = i < page_size ? key(page[i]) : rest_keys[i - page_size];
    if (i < page_size) page_keys.push_back(unit);
    if (carded.count(unit) != 0) continue;
    const SearchResult& row = rows[i];
    if (row.document_header && !row.document_header->empty()) {
      add_card(unit, *row.document_header);
    } else if (const std::string* header = header_in(catalog, unit)) {
      add_card(unit, *header);
    }
  }
  for (const auto& [unit, header] : catalog) add_card(unit, header);

  Admission out;
  out.diag = Json::object();
  out.diag["cards"] = cards.size();
  out.diag["admitted_files"] = Json::array();
  const std::set<std::string> on_page(page_keys.begin(), page_keys.end());
  // This exit comes before any judge call: the diagnostics carry no "calls" entry, and unused
  // stays empty, so the page is kept whole.
  if (cards.size() <= on_page.size()) {
    out.diag["reason"] = "no_candidates";
    out.rows = rows;
    return out;
  }

  const auto started = Clock::now();
  ScanResult scanned;
  try {
    // The scan gives either every answer or an exception, so the seating below does not work from
    // a half-judged set.
    scanned = scan(query, cards, clients, deadline_of(deadline_s));
  } catch (const rt::KeyboardInterrupt&) {
    // Rethrown ahead of the general handler so that a request to stop is not turned into a kept
    // page.
    throw;
  } catch (const rt::SystemExit&) {
    throw;
  } catch (const std::exception& e) {
    logger().warning("Declared-unit card scan failed; page membership kept{}", rt::log::exception_text());
    // The dynamic type separates a spent deadline from other failures. In both cases the incoming
    // rows are returned and unused stays empty.
    out.diag["reason"] = dynamic_cast<const rt::TimeoutError*>(&e) != nullptr ? "deadline_exhausted" : "api_error";
    out.diag["error"] = rt::exception_type_name(e);
    out.rows = rows;
    return out;
  }
  const double elapsed_s = std::chrono::duration<double>(Clock::now() - started).count();
  out.diag["latency_ms"] = rt::pyfmt::py_round(elapsed_s * 1000.0, 1);
  out.diag["calls"] = scanned.calls;
  const std::unordered_map<std::string, double> use(scanned.use.begin(), scanned.use.end());

  std::vector<std::string> entrants;
  for (const auto& [unit, text] : cards) {
    // A newcomer has to clear the same floor that costs a page row its seat; otherwise one unused
    // row would just replace another.
    if (on_page.count(unit) == 0 && use_of(use, unit) >= USE_FLOOR) entrants.push_back(unit);
  }
  std::stable_sort(entrants.begin(), entrants.end(),
                   [&](const std::string& a, const std::string& b) { return use_of(use, a) > use_of(use, b); });

  std::int64_t vetoed = 0;
  // Counted before seating, because page_keys is overwritten as seats change hands. It counts
  // rows, so two low rows of one unit add 2.
  for (const std::string& unit : page_keys) vetoed += use_of(use, unit) < USE_FLOOR ? 1 : 0;

  std::vector<std::string> admitted;
  std::size_t next = 0;
  // With page uses 0.9, 0.1, 0.05 and one entrant at 0.8, the first seat is skipped, the second
  // goes to the entrant, and the third stays low and ends up in unused.
  for (std::size_t seat = 0; seat < page.size() && next < entrants.size(); ++seat) {
    if (use_of(use, page_keys[seat]) >= USE_FLOOR) continue;
    std::optional<SearchResult> taken;
    std::string taken_key;
    // An entrant that cannot be built is used up, and the next one is tried for the same seat, so
    // one unreadable file does not cost the seat its replacement.
    while (!taken && next < entrants.size()) {
      const std::string& unit = entrants[next++];
      if (const auto it = window_rows.find(unit); it != window_rows.end()) {
        taken = rest[it->second];
      } else if (std::optional<SearchResult> built = entrant(unit, page[seat])) {
        // A built row takes the judge's use in both rerank fields; a row moved up from the window
        // keeps the values it came with.
        built->rerank_score = use_of(use, unit);
        built->rerank_norm = use_of(use, unit);
        taken = std::move(built);
      }
      if (taken) taken_key = unit;
    }
    // No row here means the entrants have run out, so later seats cannot be filled either.
    if (!taken) break;
    page[seat] = std::move(*taken);
    page_keys[seat] = taken_key;
    admitted.push_back(taken_key);
  }

  out.diag["admitted_files"] = admitted;
  out.diag["vetoed"] = vetoed;
  out.diag["reason"] = admitted.empty() ? "page_kept" : "admitted";
  // page_keys now names the newcomers too, and those cleared the floor, so what remains below it
  // are the rows nobody replaced.
  for (const std::string& unit : page_keys) {
    if (use_of(use, unit) < USE_FLOOR) out.unused.insert(unit);
  }
  const std::set<std::string> admitted_set(admitted.begin(), admitted.end());
  out.rows = std::move(page);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Removes all rows of an admitted unit from the rest, not just the moved one, so the unit does
    // not appear again below the page.
    if (admitted_set.count(rest_keys[i]) == 0) out.rows.push_back(rest[i]);
  }
  return out;
}

// Takes the unused units off the page. When something is dropped, the result is the kept page
// alone: with visible 3, ten rows and one unused unit holding one seat, two rows come back.
// Returning the lower rows as well would let them slide into the freed seats.
std::pair<std::vector<SearchResult>, Json> drop_unused(std::vector<SearchResult> rows, std::size_t visible,
                                                       const std::set<std::string>& unused, Json diag,
                                                       const UnitKey& key) {
  const std::size_t page_size = std::min(visible, rows.size());
  std::vector<SearchResult> kept;
  std::vector<std::string> dropped;
  for (std::size_t i = 0; i < page_size; ++i) {
    std::string unit = key(rows[i]);
    if (unused.count(unit) == 0) {
      kept.push_back(rows[i]);
    } else {
      dropped.push_back(std::move(unit));
    }
  }
  // A page is not emptied completely: the first row returns, and its key, which is the first one
  // recorded, leaves the dropped list.
  if (kept.empty() && page_size > 0) {
    kept.push_back(rows.front());
    dropped.erase(dropped.begin());
  }
  // With nothing dropped, the whole list is returned, including the rows below the page.
  if (dropped.empty()) return {std::move(rows), std::move(diag)};
  diag["dropped_files"] = dropped;
  return {std::move(kept), std::move(diag)};
}

}  // namespace

std::string file_path_key(const SearchResult& row) { return row.file_path; }

std::string card(std::string_view header) {
  return rt::text::cp_prefix(rt::text::join(" ", rt::text::split(header)), CARD_MAX_CHARS);
}

std::vector<std::vector<Card>> scan_batches(std::string_view query, const std::vector<Card>& cards) {
  // The request text is charged once per batch, cut to the same length that scan sends, so the
  // estimate matches the real prompt.
  const double budget = api_client::TARMELION_INPUT_TOKEN_BUDGET -
                        api_client::tarmelion_tokens(rt::text::cp_prefix(query, doc_decision_judge::QUERY_MAX_CHARS));
  std::vector<std::vector<Card>> batches;
  double used = 0.0;
  for (const Card& entry : cards) {
    const double cost = api_client::tarmelion_tokens(entry.second) + SCAN_CARD_OVERHEAD_TOKENS;
    // A card too large for the budget still gets a batch of its own, since the push below is
    // unconditional. With a budget of 300, costs of 160, 160 and 100 give two batches: the first
    // card alone, then the other two (260).
    if (batches.empty() || used + cost > budget) {
      batches.emplace_back();
      used = 0.0;
    }
    batches.back().push_back(entry);
    used += cost;
  }
  return batches;
}

ScanResult scan(std::string_view query, const std::vector<Card>& cards, clients::Clients& clients,
                rt::deadline::Deadline deadline) {
  ScanResult result;
  const std::string request = rt::text::cp_prefix(query, doc_decision_judge::QUERY_MAX_CHARS);
  std::vector<std::pair<std::string, double>> use;
  for (const std::vector<Card>& batch : scan_batches(query, cards)) {
    // Checked before each batch so that no new call starts after the deadline; the call itself
    // receives the deadline too.
    if (deadline.expired()) throw rt::TimeoutError("deadline exhausted before the card scan finished");
    std::string state = "Request: " + request + "\n\nSkills:\n";
    api_client::DecisionQuestions questions;
    questions.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (i > 0) state += "\n";
      // Numbering restarts in each batch, so "[0]" and question "use0" refer to the first card of
      // this request, not of the whole list.
      state += "[" + std::to_string(i) + "] " + batch[i].second;
      questions.emplace_back("use" + std::to_string(i), rt::text::replace(CARD_USE, "{index}", std::to_string(i)));
    }
    const api_client::DecisionProbabilities answers = clients.decide(state, questions, deadline);
    ++result.calls;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::string& wanted = questions[i].first;
      // Answers are matched by question name, so their order does not matter. A missing one is an
      // error rather than a default, which makes the caller keep its page instead of acting on a
      // gap.
      const auto it = std::find_if(answers.begin(), answers.end(), [&](const auto& a) { return a.first == wanted; });
      if (it == answers.end()) throw rt::KeyError(wanted);
      use.emplace_back(batch[i].first, it->second);
    }
  }
  result.use = std::move(use);
  return result;
}

std::pair<std::vector<SearchResult>, Json> apply_declared_unit_judge(const std::vector<SearchResult>& rows,
                                                                     std::string_view query,
                                                                     clients::Clients* clients,
                                                                     std::int64_t visible,
                                                                     const DeclaredUnitJudgeOptions& options) {
  const config::Settings* settings = clients != nullptr ? clients->settings.get() : nullptr;
  if (settings == nullptr || !settings->has_decision_judge()) return {rows, Json{{"enabled", false}}};
  // A count of zero or less has to leave here, because the conversion to an unsigned size below
  // would turn a negative one into a huge page.
  if (!options.catalog || !options.entrant || visible <= 0) {
    return {rows, Json{{"enabled", true}, {"reason", "no_catalog"}}};
  }
  // A caller can assign an empty function over the default key, and calling that would throw; the
  // file path takes its place.
  const UnitKey key = options.key ? options.key : UnitKey(file_path_key);
  const std::size_t seats = static_cast<std::size_t>(visible);
  Admission admission =
      admit(rows, query, *clients, seats, options.deadline_s, *options.catalog, options.entrant, key);
  // The diagnostics keep one key order, whichever exit the admission took.
  Json diag = Json::object();
  for (const char* name : {"cards", "admitted_files", "latency_ms", "calls", "vetoed", "reason", "error"}) {
    if (admission.diag.contains(name)) diag[name] = admission.diag[name];
  }
  diag["enabled"] = true;
  // "calls" is set after a completed scan, so the model is named only when its answers were used.
  if (diag.contains("calls")) diag["model"] = rt::text::strip(settings->decision_model);
  return drop_unused(std::move(admission.rows), seats, admission.unused, std::move(diag), key);
}

// The closure owns copies of the root, the catalog and the project path, so it may outlive the
// arguments it was built from.
Entrant file_head_entrant(const std::filesystem::path& query_root, HeaderMap catalog,
                          std::optional<std::string> project_path) {
  return [query_root, catalog = std::move(catalog), project_path = std::move(project_path)](
             const std::string& path, const SearchResult& seat) -> std::optional<SearchResult> {
    const std::filesystem::path absolute = paths::resolve_nonstrict(query_root / path);
    const std::optional<std::vector<std::string>> lines = text_lines::read_source_lines(absolute);
    // An unreadable or empty file gives no row, and admit then goes on to the next entrant for the
    // seat.
    if (!lines || lines->empty()) return std::nullopt;
    std::vector<std::string> head;
    std::size_t size = 0;
    for (const std::string& line : *lines) {
      // Tested before a line is added, so whole lines are kept and the last may run past the
      // limit. The added 1 below stands for the newline that the join inserts.
      if (size >= doc_decision_judge::PASSAGE_MAX_CHARS) break;
      head.push_back(line);
      size += rt::text::cp_len(line) + 1;
    }
    // The head starts at the first line and has no gaps, so its line count is also its end line.
    SearchResult row(-1, path, rt::text::join("\n", head), std::nullopt, std::nullopt, 1,
                     static_cast<std::int64_t>(head.size()), seat.score);
    row.fused_score = seat.fused_score;
    // Set only when the replaced row had a scope. The absolute path keeps equal relative paths
    // under different roots apart.
    if (seat.dedup_scope) row.dedup_scope = absolute.string();
    if (const std::string* header = header_in(catalog, path)) row.document_header = *header;
    row.judged_by_header = true;
    if (project_path) {
      row.project_path = *project_path;
      row.project_name = std::filesystem::path(*project_path).filename().string();
    }
    return row;
  };
}

}  // namespace kavri::local_search::declared_unit_judge
