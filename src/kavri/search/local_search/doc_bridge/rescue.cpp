// Rescue candidate selection and the placement of the one rescued row.
#include <algorithm>
#include <map>
#include <set>

#include "kavri/search/local_search/doc_bridge/doc_bridge.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::doc_bridge {

namespace text = rt::text;
using nlohmann::ordered_json;

namespace {

// Selects rescue candidates and seats the best one in a copy of the page. The entry function
// checks its gates, cuts the rows to the window and hands them to doc_bridge_rescue_hits, which
// runs the entity scan, reads the matched files and returns scored hits, best first. The entry
// then appends the first hit whose file is not in the window, or overwrites the last window seat.
// Both functions fill one record: the selection's keys are merged over the entry's defaults, so
// the latest reason written is the one reported.
void merge_into(ordered_json& target, const ordered_json& source) {
  for (const auto& [key, value] : source.items()) target[key] = value;
}

std::set<std::string> window_files(const std::vector<SearchResult>& rows, std::size_t top_k) {
  std::set<std::string> files;
  for (std::size_t i = 0; i < rows.size() && i < top_k; ++i) files.insert(rows[i].file_path);
  return files;
}

ordered_json string_list(const std::vector<std::string>& values) {
  ordered_json out = ordered_json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

}  // namespace

namespace detail {

std::pair<std::vector<DocBridgeRescueHit>, ordered_json> doc_bridge_rescue_hits(
    const std::string& query, const std::vector<SearchResult>& results, const std::filesystem::path& query_root,
    acquisition_scan::LocalAcquisitionScanner& scanner, const CandidateAnnotator& candidate_annotator) {
  const WordList cues = doc_bridge_answer_cues(query);
  const WordList entities = doc_bridge_entities(query, results);
  ordered_json record{{"cues", string_list(cues)},
                      {"entities", string_list(entities)},
                      {"matches", 0},
                      {"candidate_files", ordered_json::array()},
                      {"candidate_files_total", 0}};
  // Both lists are already in the record, so an early exit still shows what was drawn. Leaving
  // here also spares the scan.
  if (cues.empty()) {
    record["reason"] = "no_answer_cues";
    return {{}, std::move(record)};
  }
  if (entities.empty()) {
    record["reason"] = "no_bridge_entities";
    return {{}, std::move(record)};
  }

  const bool retry = doc_bridge_should_retry_overbroad_entity_search(query);
  auto [matches, search] = doc_bridge_entity_matches(entities, scanner, retry);
  // Keys from the search overwrite the defaults set above, and the search may bring its own
  // reason.
  merge_into(record, search);
  if (record.contains("reason")) {
    const std::string& reason = record["reason"].get_ref<const std::string&>();
    // A scan that did not finish is not evidence: it ends the rescue even when it
    // delivered matches.
    if (reason == "entity_scan_incomplete" || reason == "entity_scan_timed_out" || reason == "ripgrep_unavailable") {
      return {{}, std::move(record)};
    }
  }
  if (matches.empty()) {
    // A reason given by the search is more specific than this one and is kept.
    if (!record.contains("reason")) record["reason"] = "no_entity_matches";
    return {{}, std::move(record)};
  }

  // The entry passes only the window, so files of rows past it remain eligible here. Placement
  // handles that case by moving the existing row.
  const std::set<std::string> in_window = window_files(results, results.size());
  std::vector<std::string> entities_lower;
  for (const auto& e : entities) entities_lower.push_back(text::lower(e));
  const std::string query_lower = text::lower(query);
  std::vector<DocBridgeRescueHit> hits;
  std::set<std::string> seen_files;
  std::vector<std::string> candidate_files;
  std::int64_t low_rank = 0;

  for (const RgMatch& match : matches) {
    const std::optional<std::filesystem::path> file_abs = paths::resolve_match_file(match.path, query_root);
    if (!file_abs) continue;
    const std::optional<std::string> display_path = paths::display_path_from_abs(*file_abs, query_root);
    if (!display_path) continue;
    // Several matches may point to one file. Once the file has produced a hit, later matches are
    // skipped before it is read again.
    if (seen_files.count(*display_path) || in_window.count(*display_path)) continue;
    const std::optional<std::vector<std::string>> lines = doc_bridge_file_text(*file_abs);
    if (!lines) continue;
    const std::string doc_text = text::join("\n", *lines);
    const std::string text_lower = text::lower(doc_text);

    // The anchor is the best-ranked entity the document names, whichever one the
    // scan itself matched.
    std::optional<std::size_t> position;
    // Entities are ordered best first, so the first one found is the best. This is a plain
    // substring test on lower-cased text, without word boundaries.
    for (std::size_t i = 0; i < entities_lower.size(); ++i) {
      if (text_lower.find(entities_lower[i]) != std::string::npos) {
        position = i;
        break;
      }
    }
    if (!position) continue;
    // Indexes 0 to 4 pass.
    if (*position >= DOC_BRIDGE_RESCUE_ENTITY_RANK_LIMIT) {
      ++low_rank;  // not marked seen: a later match of the file is counted again
      continue;
    }
    const std::string& entity = entities[*position];
    auto built = result_from_doc_bridge_file(*file_abs, *display_path, entity, cues, 1.0, candidate_annotator);
    if (!built) continue;
    auto& [row, cue_hits] = *built;

    seen_files.insert(*display_path);
    // The listed names stop at 20, while seen_files goes on growing and supplies the total.
    if (candidate_files.size() < DOC_BRIDGE_RESCUE_TRACE_FILES) candidate_files.push_back(*display_path);

    const std::string& entity_lower = entities_lower[*position];
    const bool cue_in_entity = std::any_of(cues.begin(), cues.end(), [&](const std::string& cue) {
      // Cues under four characters are ignored, as they could easily occur inside an unrelated
      // word.
      return text::cp_len(cue) >= 4 && entity_lower.find(cue) != std::string::npos;
    });
    const double entity_cue_bonus = cue_in_entity ? 8.0 : 0.0;
    const double acronym_bonus = doc_bridge_acronym_expansion_bonus(doc_text, entity, query_lower);
    // Only the top-ranked entity can earn the relation bonus.
    const double relation_bonus = *position == 0 ? doc_bridge_relation_entity_bonus(doc_text, entity, query_lower) : 0.0;
    // With positions limited to 0 to 4 this is 12 down to 8, worth 3.0 to 2.0 points in the sum.
    const auto rank_room =
        static_cast<double>(std::max<std::int64_t>(0, static_cast<std::int64_t>(DOC_BRIDGE_RESCUE_MAX_ENTITIES) -
                                                          static_cast<std::int64_t>(*position)));
    const double occurrences =
        static_cast<double>(std::min<std::int64_t>(count_occurrences(text_lower, entity_lower), 3));
    // For position 1, two cue hits, five occurrences and no bonus this gives 3.0 * 2 + 0.25 * 11 +
    // 0.5 * 3 = 10.25. One more cue hit adds 3.0, more than rank and occurrences can make up
    // together.
    const double priority = entity_cue_bonus + acronym_bonus + relation_bonus + 3.0 * static_cast<double>(cue_hits) +
                            0.25 * rank_room + 0.5 * occurrences;
    hits.push_back(DocBridgeRescueHit{std::move(row), priority, entity, cue_hits});
  }

  record["candidate_files"] = string_list(candidate_files);
  record["candidate_files_total"] = static_cast<std::int64_t>(seen_files.size());
  if (low_rank != 0) record["low_rank_entity_candidates"] = low_rank;
  if (hits.empty()) {
    // The low-rank reason takes precedence when some documents named only entities past the rank
    // limit, even if others failed for lack of a cue.
    record["reason"] = low_rank != 0 ? "low_rank_entity_candidates" : "no_cue_supported_candidates";
    return {{}, std::move(record)};
  }
  // The path as last key keeps equal candidates from depending on the order in which the scanner
  // delivered matches.
  std::stable_sort(hits.begin(), hits.end(), [](const DocBridgeRescueHit& a, const DocBridgeRescueHit& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    if (a.cue_hits != b.cue_hits) return a.cue_hits > b.cue_hits;
    return a.result.file_path < b.result.file_path;
  });
  record["reason"] = "candidates_found";
  return {std::move(hits), std::move(record)};
}

}  // namespace detail

RescueOutcome apply_doc_bridge_entity_rescue(const std::vector<SearchResult>& results, const std::string& query,
                                             const std::optional<std::filesystem::path>& query_root,
                                             const RescueOptions& options) {
  RescueOutcome out;
  ordered_json& record = out.record;
  // Every exit carries these keys, so a consumer can read them without checking which path was
  // taken.
  record = ordered_json{{"enabled", true},        {"fired", false},  {"reason", "not_attempted"},
                        {"inserted_file", nullptr}, {"replaced_file", nullptr}, {"entity", nullptr}};
  const auto stop = [&](const char* reason) -> RescueOutcome& {
    record["reason"] = reason;
    return out;
  };
  if (!query_root) return stop("no_query_root");
  // With top_k at least 6, the last window index is at least 5, past the protected rows 0 to 4.
  // The gate also rules out negative values before the cast to an unsigned size.
  if (options.top_k <= DOC_BRIDGE_RESCUE_PROTECTED) return stop("small_top_k");
  // Leading dots and case are ignored, so ".MD" is looked up as "md". A request without a file
  // type passes.
  if (options.file_type &&
      !DOC_BRIDGE_RESCUE_SUPPORTED_TYPES().count(text::lower(text::lstrip(*options.file_type, ".")))) {
    return stop("unsupported_file_type");
  }
  if (results.empty()) return stop("empty_results");
  if (options.scanner == nullptr) return stop("acquisition_scan_unavailable");

  const auto top_k = static_cast<std::size_t>(options.top_k);
  const std::vector<SearchResult> window(results.begin(),
                                         results.begin() + static_cast<std::ptrdiff_t>(std::min(top_k, results.size())));
  auto [hits, selection] =
      detail::doc_bridge_rescue_hits(query, window, *query_root, *options.scanner, options.candidate_annotator);
  merge_into(record, selection);
  if (hits.empty()) return out;

  std::vector<SearchResult> rescued = results;
  const std::set<std::string> in_window = window_files(rescued, top_k);
  // Hits are in ranked order, so the first one absent from the window is the best that can be
  // placed.
  const auto hit = std::find_if(hits.begin(), hits.end(),
                                [&](const DocBridgeRescueHit& h) { return !in_window.count(h.result.file_path); });
  if (hit == hits.end()) {
    record["reason"] = "candidates_already_in_window";
    out.rows = std::move(rescued);
    return out;
  }

  if (rescued.size() < top_k) {
    // The page is not empty here, so there is a last row. Taking its score keeps the appended row
    // from outscoring the row above it.
    const double seat_score = rescued.back().score;
    rescued.push_back(models::copy_search_result(hit->result, [&](SearchResult& r) {
      r.score = seat_score;
      r.bridge_admitted = true;
    }));
    record["fired"] = true;
    record["reason"] = "inserted";
    record["inserted_file"] = hit->result.file_path;
    record["entity"] = hit->entity;
    out.rows = std::move(rescued);
    return out;
  }

  // The page holds at least top_k rows from here on, so this index is valid.
  const std::size_t victim_idx = top_k - 1;
  const auto existing = std::find_if(rescued.begin(), rescued.end(),
                                     [&](const SearchResult& r) { return r.file_path == hit->result.file_path; });
  std::optional<SearchResult> from_overflow;
  if (existing != rescued.end()) {
    // Such a row can only stand past the window; taking it out moves no window row.
    from_overflow = std::move(*existing);
    // The row is moved out before its slot is erased. It stood at index top_k or later, so at
    // least top_k rows remain: with top_k 10 and the file at index 12 of 15 rows, 14 remain and
    // index 9 is still the seat.
    rescued.erase(existing);
  }
  // A row the page already had for this file is preferred to the newly built one.
  const SearchResult& source = from_overflow ? *from_overflow : hit->result;
  // This must be a copy, because the seat is overwritten next and the victim's score and path are
  // still read.
  const SearchResult victim = rescued[victim_idx];
  rescued[victim_idx] = models::copy_search_result(source, [&](SearchResult& r) {
    r.score = victim.score;
    // When an overflow row is the source, the better of its score and the hit's is kept. Otherwise
    // both sides are the same row.
    r.fts_score = std::max(source.fts_score, hit->result.fts_score);
    r.source_score = std::max(source.source_score, hit->result.source_score);
    r.bridge_admitted = true;
  });
  record["fired"] = true;
  record["reason"] = "replaced_tail";
  record["inserted_file"] = hit->result.file_path;
  // The victim leaves the page and is not moved down past the window.
  record["replaced_file"] = victim.file_path;
  record["entity"] = hit->entity;
  out.rows = std::move(rescued);
  return out;
}

}  // namespace kavri::local_search::doc_bridge
