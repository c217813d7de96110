// The document entity bridge rescue of the local finalize stage: at most one
// high-precision second-hop document placed in the tail of a document page.
//
// A multi-hop question over documents often needs a document that the question
// does not name but that the head of the page points to: the character an actor
// voiced, the producer of a film, the team whose arena is asked about. The rescue
// reads the answer-type cues of the question (cues.cpp: "born", "married",
// "stadium", ...), draws bridge entities from the first rows of the page
// (entities.cpp: focused relation-shaped entities first, then entity phrases and
// acronyms by row and shape), searches the tree for them with bounded scans
// through the request's acquisition scanner (candidates.cpp; a scan that did not
// finish is never taken as "the entity occurs nowhere"), reads each candidate
// document in ripgrep's line universe, keeps the ones that state a cue, ranks them
// by cue hits, entity rank and two bonuses (an explicit acronym expansion, an
// entity inside the question's residence or venue evidence), and places the best
// one whose file is not yet on the page: appended when the page has room, else in
// place of the last window row, on that seat's score (rescue.cpp). The first
// DOC_BRIDGE_RESCUE_PROTECTED rows are never touched, the caller's rows are never
// changed, and every outcome is named in the rescue record.
//
// Caller: the local finalize stage, once per finalize call of a search that is
// not in code mode, with rescue heuristics on, through apply_doc_bridge_entity_rescue;
// it then re-seats the placed row on its own evidence and publishes the record under
// "doc_bridge_rescue". Everything runs synchronously on the finalize thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/search/local_search/acquisition_scan.h"
#include "kavri/search/local_search/types.h"
#include "kavri/core/models/models.h"

namespace kavri::local_search::doc_bridge {

using fast_search::RgMatch;
using models::CandidateChunk;
using models::SearchResult;
using types::CandidateAnnotator;
using types::DocBridgeRescueHit;

// ---- Rescue limits ------------------------------------------------------------------

inline constexpr std::size_t DOC_BRIDGE_RESCUE_TOP_RESULTS = 3;
inline constexpr std::size_t DOC_BRIDGE_RESCUE_MAX_ENTITIES = 12;
inline constexpr std::size_t DOC_BRIDGE_RESCUE_ENTITY_RANK_LIMIT = 5;
inline constexpr std::int64_t DOC_BRIDGE_RESCUE_PROTECTED = 5;
inline constexpr int DOC_BRIDGE_RESCUE_TIMEOUT_SEC = 2;
inline constexpr std::int64_t DOC_BRIDGE_RESCUE_MAX_BYTES = 512000;
inline constexpr std::int64_t DOC_BRIDGE_RESCUE_SNIPPET_LINES = 80;
inline constexpr std::size_t DOC_BRIDGE_RESCUE_MAX_MATCHES = 80;
inline constexpr std::size_t DOC_BRIDGE_RESCUE_TRACE_FILES = 20;

using WordSet = std::set<std::string, std::less<>>;
using WordList = std::vector<std::string>;

const WordSet& DOC_BRIDGE_RESCUE_SUPPORTED_TYPES();
const WordSet& DOC_BRIDGE_LEADING_STOPWORDS();
const WordSet& DOC_BRIDGE_TRAILING_STOPWORDS();
const WordSet& DOC_BRIDGE_RESIDENCE_QUERY_TERMS();
const WordList& DOC_BRIDGE_RESIDENCE_EVIDENCE_TERMS();
const WordList& DOC_BRIDGE_VENUE_QUERY_TERMS();
const WordList& DOC_BRIDGE_ROLE_QUERY_TERMS();
const WordList& DOC_BRIDGE_PRODUCTION_QUERY_TERMS();
const WordList& DOC_BRIDGE_MEDIA_QUERY_TERMS();

// One answer-cue rule: any trigger in the lower-cased query adds its cue terms.
struct CueRule {
  WordList triggers;
  WordList cues;
};
const std::vector<CueRule>& DOC_BRIDGE_CUE_RULES();

inline constexpr std::string_view DOC_BRIDGE_ENTITY_RE =
    R"((?<![A-Za-z0-9])(?:[A-Z][A-Za-z0-9&'.-]+|[A-Z]\.)(?:\s+(?:of|the|and|for|in|de|du|la|le|&|[A-Z][A-Za-z0-9&'.-]+|[A-Z]\.)){1,5})";
inline constexpr std::string_view DOC_BRIDGE_ACRONYM_RE = R"((?<![A-Za-z0-9])(?:[A-Z]{3,}(?:[&/][A-Z]{2,})?)(?![A-Za-z0-9]))";
inline constexpr std::string_view DOC_BRIDGE_VENUE_OBJECT_RE = R"(\b(?:at|in)\s+([^,.;:\n]{3,90}))";
inline constexpr std::string_view DOC_BRIDGE_QUERY_TITLE_PHRASE_RE = R"(\b[A-Z][A-Za-z'.-]+(?:\s+[A-Z][A-Za-z'.-]+){1,4}\b)";
inline constexpr std::string_view DOC_BRIDGE_PRODUCED_BY_RE = R"(\bproduced\s+by\s+([^.;:\n]{3,100}))";

// A (start, end) pair of character offsets; a match lies in it when start <= its
// first character <= end.
using Span = std::pair<std::int64_t, std::int64_t>;

// ---- The entry --------------------------------------------------------------------------

struct RescueOptions {
  std::int64_t top_k = 0;
  std::optional<std::string> file_type;
  // The request's acquisition scanner; none when the request has none.
  acquisition_scan::LocalAcquisitionScanner* scanner = nullptr;
  CandidateAnnotator candidate_annotator;  // empty: none
};

struct RescueOutcome {
  // None: the input list itself stands (every gate, and every selection outcome
  // without hits). Otherwise a new list with at most one row placed in it (equal
  // to the input when every hit's file was already on the page).
  std::optional<std::vector<SearchResult>> rows;
  nlohmann::ordered_json record;
};

// The rescue over the page rows in page order (they may run past top_k). Errors of
// the scanner other than a runtime failure, of the reader or of the annotator reach
// the caller.
RescueOutcome apply_doc_bridge_entity_rescue(const std::vector<SearchResult>& results, const std::string& query,
                                             const std::optional<std::filesystem::path>& query_root,
                                             const RescueOptions& options);

namespace detail {

// ---- Answer cues and relation focus (pure)
WordList doc_bridge_answer_cues(std::string_view query);
std::optional<std::string> normalize_doc_bridge_entity(std::string_view raw, std::string_view query_lower);
bool doc_bridge_query_wants_abbreviation(std::string_view query_lower);
std::optional<std::string> normalize_doc_bridge_acronym(std::string_view raw, std::string_view query_lower);
double doc_bridge_acronym_expansion_bonus(std::string_view text, std::string_view entity, std::string_view query_lower);
std::vector<Span> doc_bridge_relation_focus_spans(std::string_view query_lower, std::string_view haystack_lower);
double doc_bridge_relation_entity_bonus(std::string_view text, std::string_view entity, std::string_view query_lower);

// ---- Entities of the page head (pure)
std::string doc_bridge_haystack(const SearchResult& row);
WordList doc_bridge_query_role_names(std::string_view query);
std::vector<Span> doc_bridge_role_focus_spans(std::string_view query, std::string_view haystack);
std::vector<Span> doc_bridge_production_focus_spans(std::string_view query_lower, std::string_view haystack_lower);
WordList doc_bridge_source_focus_entities(std::string_view query, const std::vector<SearchResult>& results);
WordList doc_bridge_entities(std::string_view query, const std::vector<SearchResult>& results);

// ---- Candidate reading and entity search
std::optional<std::vector<std::string>> doc_bridge_file_text(const std::filesystem::path& file_abs);
std::optional<std::pair<SearchResult, std::int64_t>> result_from_doc_bridge_file(
    const std::filesystem::path& file_abs, const std::string& display_path, const std::string& entity,
    const WordList& cues, double priority, const CandidateAnnotator& candidate_annotator = {});
std::pair<std::vector<RgMatch>, nlohmann::ordered_json> doc_bridge_entity_matches(
    const WordList& entities, acquisition_scan::LocalAcquisitionScanner& scanner, bool retry_overbroad);
bool doc_bridge_should_retry_overbroad_entity_search(std::string_view query);

// ---- Candidate selection
std::pair<std::vector<DocBridgeRescueHit>, nlohmann::ordered_json> doc_bridge_rescue_hits(
    const std::string& query, const std::vector<SearchResult>& results, const std::filesystem::path& query_root,
    acquisition_scan::LocalAcquisitionScanner& scanner, const CandidateAnnotator& candidate_annotator = {});

// Non-overlapping occurrences of needle in text, left to right (0 for an empty needle).
std::int64_t count_occurrences(std::string_view text, std::string_view needle);

}  // namespace detail
}  // namespace kavri::local_search::doc_bridge
