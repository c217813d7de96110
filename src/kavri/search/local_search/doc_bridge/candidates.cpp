// Entity search through the request's scanner and the rescued row of one file.
#include <algorithm>
#include <set>
#include <tuple>

#include "kavri/rank/data_uri_sanitize.h"
#include "kavri/search/local_search/doc_bridge/doc_bridge.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"
#include "kavri/rank/semantic_window/semantic_window.h"
#include "kavri/scan/text_lines.h"

namespace kavri::local_search::doc_bridge::detail {

namespace text = rt::text;
using nlohmann::ordered_json;

namespace {

// The cap per file keeps one document that repeats an entity from using up the match limit applied
// to the whole scan.
acquisition_scan::SearchOptions entity_scan_options() {
  acquisition_scan::SearchOptions options;
  options.timeout_sec = DOC_BRIDGE_RESCUE_TIMEOUT_SEC;
  options.max_matches_per_file = 2;
  return options;
}

// The reason field separates a scan that raised from a completed one that found nothing, since
// both report zero matches.
ordered_json unavailable_record() { return ordered_json{{"reason", "ripgrep_unavailable"}, {"matches", 0}}; }

// An unfinished scan is no evidence of absence: its matches are dropped and its
// record names why.
ordered_json incomplete_record(const acquisition_scan::AcquisitionMatchScan& scan) {
  // A timeout is named ahead of any other cause of an unfinished scan; both flags are recorded as
  // well, so neither is hidden.
  return ordered_json{{"reason", scan.timed_out ? "entity_scan_timed_out" : "entity_scan_incomplete"},
                      {"matches", static_cast<std::int64_t>(scan.matches.size())},
                      {"timed_out", scan.timed_out},
                      {"cut_off", scan.cut_off}};
}

}  // namespace

// Yields nothing when the file cannot be read within the byte limit. The matching, the snippet and
// the numbered view below all work on these sanitized lines, so their indexes agree with one
// another.
std::optional<std::vector<std::string>> doc_bridge_file_text(const std::filesystem::path& file_abs) {
  std::optional<std::vector<std::string>> lines = text_lines::read_source_lines(file_abs, DOC_BRIDGE_RESCUE_MAX_BYTES);
  if (!lines) return std::nullopt;
  return data_uri_sanitize::sanitize_data_uri_lines(*lines).lines;
}

// Builds a row for a file whose text holds the entity and at least one cue; either one missing
// gives nothing. The snippet is taken around the first line that shows the entity or a cue, and
// the counts over the whole text set the source score.
std::optional<std::pair<SearchResult, std::int64_t>> result_from_doc_bridge_file(
    const std::filesystem::path& file_abs, const std::string& display_path, const std::string& entity,
    const WordList& cues, double priority, const CandidateAnnotator& candidate_annotator) {
  const std::optional<std::vector<std::string>> lines = doc_bridge_file_text(file_abs);
  if (!lines) return std::nullopt;
  const std::string text_lower = text::lower(text::join("\n", *lines));
  const std::string entity_lower = text::lower(entity);
  if (text_lower.find(entity_lower) == std::string::npos) return std::nullopt;
  std::int64_t cue_hits = 0;
  // Cues are searched as given in lower-cased text, so they must be lower-case themselves. Cues
  // that contain each other both count: "birthday" adds 2 when "birth" and "birthday" are both
  // listed.
  for (const std::string& cue : cues) cue_hits += count_occurrences(text_lower, cue);
  if (cue_hits <= 0) return std::nullopt;

  // Stays 0 when no single line matches, for instance when the entity contains a line break, and
  // the snippet then starts at the top.
  std::size_t hit_idx = 0;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const std::string line = text::lower((*lines)[i]);
    if (line.find(entity_lower) != std::string::npos ||
        std::any_of(cues.begin(), cues.end(), [&](const std::string& c) { return line.find(c) != std::string::npos; })) {
      hit_idx = i;
      break;
    }
  }
  const std::size_t start_idx = hit_idx >= 2 ? hit_idx - 2 : 0;
  const std::size_t end_idx =
      std::min(lines->size(), start_idx + static_cast<std::size_t>(DOC_BRIDGE_RESCUE_SNIPPET_LINES));
  std::string snippet =
      text::strip(text::join("\n", std::vector<std::string>(lines->begin() + static_cast<std::ptrdiff_t>(start_idx),
                                                           lines->begin() + static_cast<std::ptrdiff_t>(end_idx))));
  std::optional<std::string> display_content;
  if (!snippet.empty()) {
    // The numbered view wants a 1-based inclusive range. The exclusive 0-based end already equals
    // the last line's 1-based number, so just the start is shifted.
    display_content =
        semantic_window::render_line_numbered(*lines, static_cast<int>(start_idx + 1), static_cast<int>(end_idx));
  } else {
    // A window of blank lines has no text to show, so the path stands in and the content is not
    // blank.
    snippet = display_path;
  }
  // Cue hits count up to 5 and entity hits up to 3. Two cue hits and one entity hit give 0.35 +
  // 0.16 + 0.05 = 0.56; both caps reached give 0.90.
  const double source_score =
      std::min(1.0, 0.35 + static_cast<double>(std::min<std::int64_t>(cue_hits, 5)) * 0.08 +
                        static_cast<double>(std::min<std::int64_t>(count_occurrences(text_lower, entity_lower), 3)) *
                            0.05);

  const auto start_line = static_cast<std::int64_t>(start_idx + 1);
  CandidateChunk candidate(display_path, snippet, display_content, std::nullopt, start_line,
                           std::max(start_line, static_cast<std::int64_t>(end_idx)), source_score, 0.0);
  candidate.source_kind = "raw_text";
  candidate.extractor = "bridge_rescue";
  candidate.text_owner = "raw";
  candidate.line_semantics = "physical";
  candidate.retrieve_anchor_lines = {static_cast<std::int64_t>(hit_idx + 1)};
  // The annotator may replace the candidate or reject it by returning nothing. It has to run
  // before the row is built, since the row copies its text, lines and labels from the candidate.
  if (candidate_annotator) {
    std::optional<CandidateChunk> annotated = candidate_annotator(candidate);
    if (!annotated) return std::nullopt;
    candidate = std::move(*annotated);
  }

  // The row's main score is the caller's priority; the score computed from the text goes to the
  // separate fts and source fields below.
  SearchResult row(-1, candidate.file_path, candidate.content, std::nullopt, candidate.header, candidate.start_line,
                   candidate.end_line, priority);
  row.display_content = candidate.display_content;
  row.dedup_scope = candidate.dedup_scope;
  row.document_header = candidate.document_header;
  row.judge_context = candidate.judge_context;
  row.judged_by_header = candidate.judged_by_header;
  row.fts_score = source_score;
  row.path_score = candidate.path_score;
  row.source_score = source_score;
  row.extractor = candidate.extractor;
  row.source_kind = candidate.source_kind;
  row.text_owner = candidate.text_owner;
  row.line_semantics = candidate.line_semantics;
  row.bridge_admitted = true;
  if (!candidate.retrieve_anchor_lines.empty()) row.retrieve_anchor_lines = candidate.retrieve_anchor_lines;
  return std::pair{std::move(row), cue_hits};
}

// Searches for all entities in one scan first. If that finds too much and retrying is allowed,
// each entity is scanned alone, so one very common name does not hide the matches of rarer ones.
std::pair<std::vector<RgMatch>, ordered_json> doc_bridge_entity_matches(
    const WordList& entities, acquisition_scan::LocalAcquisitionScanner& scanner, bool retry_overbroad) {
  acquisition_scan::AcquisitionMatchScan scan;
  try {
    scan = scanner.search(entities, "doc_bridge_entities", entity_scan_options());
  } catch (const rt::RuntimeError&) {
    // The scanner has recorded the failed acquisition before re-raising.
    return {{}, unavailable_record()};
  }
  if (!scan.complete) return {{}, incomplete_record(scan)};
  if (scan.matches.size() <= DOC_BRIDGE_RESCUE_MAX_MATCHES) {
    // Counted before the move, which leaves the vector in an unspecified state.
    const auto count = static_cast<std::int64_t>(scan.matches.size());
    return {std::move(scan.matches), ordered_json{{"matches", count}}};
  }
  if (!retry_overbroad) {
    return {{}, ordered_json{{"reason", "too_many_entity_matches"},
                             {"matches", static_cast<std::int64_t>(scan.matches.size())}}};
  }

  std::vector<RgMatch> collected;
  std::set<std::tuple<std::string, std::int64_t, std::string>> seen;
  WordList overbroad;
  for (const std::string& entity : entities) {
    acquisition_scan::AcquisitionMatchScan single;
    try {
      single = scanner.search({entity}, "doc_bridge_entity_retry", entity_scan_options());
    } catch (const rt::RuntimeError&) {
      // A failure during the retry also discards what earlier entities contributed, for the same
      // reason as an unfinished scan.
      return {{}, unavailable_record()};
    }
    // One unfinished scan ends the search: the rest cover the same tree on the same
    // budget, and a page built from the scans that happened to finish would depend
    // on machine load.
    if (!single.complete) return {{}, incomplete_record(single)};
    if (single.matches.size() > DOC_BRIDGE_RESCUE_MAX_MATCHES) {
      // Just this entity is given up; its name is kept for the record and the remaining ones are
      // still tried.
      overbroad.push_back(entity);
      continue;
    }
    for (RgMatch& match : single.matches) {
      if (collected.size() >= DOC_BRIDGE_RESCUE_MAX_MATCHES) break;
      // A line naming two entities comes back from both scans; path, line number and content
      // together identify it. The set copies the strings, so moving the match afterwards does not
      // disturb the key.
      if (!seen.emplace(match.path, match.line_number, match.content).second) continue;
      collected.push_back(std::move(match));
    }
    // A full list ends the scans too, so the overbroad names cover the entities tried up to this
    // point.
    if (collected.size() >= DOC_BRIDGE_RESCUE_MAX_MATCHES) break;
  }
  ordered_json overbroad_sample = ordered_json::array();
  for (std::size_t i = 0; i < overbroad.size() && i < DOC_BRIDGE_RESCUE_TRACE_FILES; ++i) {
    overbroad_sample.push_back(overbroad[i]);
  }
  ordered_json record{{"matches", static_cast<std::int64_t>(collected.size())},
                      {"overbroad_entities", std::move(overbroad_sample)}};
  if (collected.empty()) record["reason"] = "too_many_entity_matches";
  return {std::move(collected), std::move(record)};
}

// Picks the questions for which scanning entity by entity is worth the extra scans: a county
// question about a settlement, or a music question about a place. The tests are substring tests on
// the lower-cased query.
bool doc_bridge_should_retry_overbroad_entity_search(std::string_view query) {
  const std::string q = text::lower(query);
  const auto has = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return q.find(w) != std::string::npos; });
  };
  // Needs exactly one "county": "Which county is the town in?" passes, while a query that says it
  // twice falls through to the music test.
  if (count_occurrences(q, "county") == 1 && has({"city", "town", "village"})) return true;
  if (!has({"performer", "singer", "artist", "song", "album"})) return false;
  return has({"city", "town", "village", "body of water", "harbor", "river", "bay"});
}

}  // namespace kavri::local_search::doc_bridge::detail
