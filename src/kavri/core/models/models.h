// The records that cross subsystem borders during a search, and the one textual
// form of a hit that every reader shares.
//
// SearchResult is the ranked evidence row that local search, web search, internal
// sources, memory recall, answers, chat, the servers and the output formatter
// produce and consume. CandidateChunk is a retrieval window before the final fusion
// turns it into a SearchResult; MemoryEvidenceMetadata is the typed provenance of a
// memory row; QueryKeywordSelection, KeywordSelectionTrace and KeywordTraceItem are
// what keyword extraction hands to the query planner; FileInfo is what the scanner
// yields per file; ScopedDomainPart is one fragment of a project's domain context.
//
// Nearly every module includes this header, so it depends on nothing of the system
// but the runtime layer, and holds no logic beyond equality, hashing and the three
// rendering functions. Producers and consumers of the records live elsewhere.
//
// Construction: each record's constructor takes exactly its required fields, in
// declaration order, so none can be left out; every other field starts at its
// documented default and is set by name afterwards. Records other than SearchResult
// and FileInfo are immutable: once handed on they are never changed, and a changed
// value is a new record made with copy_with. SearchResult is mutable: the stage that
// owns a row changes it in place or takes a copy_search_result.
//
// Equality is by value over all fields in declaration order, as a Python value
// record compares: floats as doubles (NaN is unequal to itself), JSON maps
// regardless of key order. Hashing (std::hash) exists for the immutable records that
// hold no map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavri::models {

// ---- Closed string vocabularies ----------------------------------------------
// Stored as exact strings (they are written into traces and quality artifacts);
// nothing here validates them.

using KeywordKind = std::string;             // "literal", "max_phrase", "term", "relaxed_cjk"
using KeywordOrigin = std::string;           // "literal", "pos", "relaxed_pos", "compact_cjk", "legacy_token"
using KeywordDecision = std::string;         // "selected", "dropped"
using KeywordDropReason = std::string;       // "candidate_cap", "deduplicated", "embedding_selection",
                                             // "final_cap", "literal_fragment", "lookup_boilerplate",
                                             // "stopword"
using KeywordFallbackReason = std::string;   // "embedding_error", "embedding_invalid"
using KeywordCandidatePolicy = std::string;  // "bounded_pos"
using MemoryEvidenceRole = std::string;      // "user", "assistant", "profile", "agent"
using MemoryMatchedRole = std::string;       // "user", "assistant"
using MemoryEvidenceStatus = std::string;    // "active", "retracted", "operation"
using MemorySourceClass = std::string;       // "dialogue", "profile", "agent-memory"

// ---- Keyword selection constants ---------------------------------------------

inline constexpr std::string_view QUERY_KEYWORD_TRACE_SCHEMA = "kavri.query_keywords/1";
inline constexpr std::string_view QUERY_KEYWORD_REVISION = "query-keywords-v8";
// Floor of keyword extraction's candidate cap; the cap is the larger of this and
// (4 * final limit + 2) / 3.
inline constexpr std::int64_t QUERY_KEYWORD_CANDIDATE_CAP = 20;
// A caller's keyword limit is clamped to at most this.
inline constexpr std::int64_t QUERY_KEYWORD_FINAL_CAP = 30;
inline constexpr std::int64_t QUERY_KEYWORD_DROPPED_SAMPLE_CAP = 20;
inline constexpr std::int64_t KEYWORD_TRACE_SELECTED_SAMPLE_CAP = 15;
inline constexpr std::string_view QUERY_KEYWORD_CANDIDATE_POLICY_BASELINE = "bounded_pos";

// ---- Copies --------------------------------------------------------------------

// A copy of record with the fields that changes assigns replaced, e.g.
//   auto moved = copy_with(chunk, [](CandidateChunk& c) { c.start_line = 7; });
// The original is never touched. Naming a field the record does not have does not
// compile. Values are copied, so the copy never aliases the original's lists.
template <class Record, class Edit>
Record copy_with(const Record& record, Edit&& changes) {
  Record copy = record;
  std::forward<Edit>(changes)(copy);
  return copy;
}

// ---- Memory provenance ---------------------------------------------------------

// Immutable. Typed provenance of a memory row or candidate, carried through the
// shared ranking stages. A hidden lifecycle row never carries status "active".
struct MemoryEvidenceMetadata {
  MemoryEvidenceMetadata(MemorySourceClass source_class, MemoryEvidenceRole role,
                         std::optional<MemoryMatchedRole> matched_role, MemoryEvidenceStatus status,
                         std::optional<std::string> source_at, std::vector<std::string> event_ids,
                         std::vector<std::int64_t> anchor_lines);

  MemorySourceClass source_class;
  // The authority of the published evidence.
  MemoryEvidenceRole role;
  // The dialogue turn retrieval matched first; an assistant match re-anchored to
  // its user turn keeps the assistant weight.
  std::optional<MemoryMatchedRole> matched_role;
  MemoryEvidenceStatus status;
  std::optional<std::string> source_at;
  std::vector<std::string> event_ids;
  // Readers of a memory row take these before the physical match lines.
  std::vector<std::int64_t> anchor_lines;
  // 1.0 is neutral; an assistant match carries the configured assistant weight.
  double ranking_weight = 1.0;
  // (start, end) character offsets of the anchors within the row's text.
  std::vector<std::pair<std::int64_t, std::int64_t>> anchor_char_offsets;

  bool operator==(const MemoryEvidenceMetadata&) const = default;
};

// ---- Search result row ---------------------------------------------------------

// Mutable. One ranked evidence row. Field names are external vocabulary (replay
// captures, the output formatter and the server reshapes read them by name), and
// each score field keeps one meaning from creation to the page:
//   score          the row's seat in page order (equals rrf_score after a fusion;
//                  a page-composition stage may replace it by a rank stub)
//   rrf_score      the latest reciprocal-rank fusion, overwritten by each fusion
//   fts_score      the pre-rerank quality axis
//   rerank_score   the raw reranker output, never rescaled
//   rerank_norm    the model-aware axis derived from rerank_score; absent when the
//                  row was never validly scored
//   fused_score    the finalize score laid over a seated row
// Nothing is validated: an out-of-range line or a non-finite score is stored as is.
// No hash: rows are never map keys; stages key them by identity tuples of their own.
struct SearchResult {
  // The eight required fields; title and header must be passed even when absent.
  SearchResult(std::int64_t chunk_id, std::string file_path, std::string content,
               std::optional<std::string> title, std::optional<std::string> header,
               std::int64_t start_line, std::int64_t end_line, double score);

  // -1 for rows built from candidate chunks.
  std::int64_t chunk_id;
  // Relative to the search root (anchored at project_path when set); a URL for a
  // web row; only a document id for some remote rows.
  std::string file_path;
  // The window's lines without line-number prefixes; lexical scoring reads it.
  std::string content;
  std::optional<std::string> title;
  // Ancestor lines of the window (numbered like display_content) or a breadcrumb.
  std::optional<std::string> header;
  std::int64_t start_line;
  std::int64_t end_line;  // inclusive
  double score;

  // Rows with byte-identical text but different scopes stay distinct in fusion.
  std::optional<std::string> dedup_scope;
  // The summary a document declares about itself; rendered above header.
  std::optional<std::string> document_header;
  // One line a reranker or judge reads before the row's text.
  std::optional<std::string> judge_context;
  // A declared unit whose page membership a decision judge decides from its header.
  bool judged_by_header = false;

  double vec_score = 0.0;
  double fts_score = 0.0;
  double rerank_score = 0.0;
  std::optional<double> rerank_norm;
  double rrf_score = 0.0;
  double prerank_score = 0.0;     // legacy diagnostic axis
  double phase1_rrf_score = 0.0;  // diagnostic stamp of the first-phase fusion
  std::optional<double> llm_relevance;
  std::optional<std::string> intent_used;
  std::optional<std::string> rerank_intent;
  // "chunk", "file", "dir" or "knowledge-node".
  std::string result_type = "chunk";
  std::optional<std::string> short_summary;
  std::optional<std::int64_t> section_id;
  std::optional<std::string> nav_path;
  std::optional<double> path_score;
  bool hierarchy_applied = false;
  std::optional<std::string> structure_context;
  std::optional<std::vector<std::string>> domain_scope_paths;
  std::optional<std::string> domain_context_preview;
  std::optional<std::string> symbol_name;
  std::optional<std::string> symbol_type;
  std::optional<std::string> keywords;
  std::optional<std::string> docid;
  std::optional<std::string> project_path;
  std::optional<std::string> project_name;
  // What people see on a page merged from several roots; file_path and
  // project_path stay the identity.
  std::optional<std::string> display_path;
  std::optional<std::string> source_class;
  std::optional<std::string> memory_kind;
  std::optional<std::string> memory_date;
  std::optional<std::string> entity_key;
  std::optional<MemoryEvidenceMetadata> memory_evidence;
  // "tree_file" or "tree_dir".
  std::optional<std::string> scope_origin;
  std::optional<std::string> query_class;
  // Pre-fusion prior of the producing source or channel.
  double source_score = 0.0;
  // The window with an "L<n>: " prefix on every line; readers fall back to content.
  std::optional<std::string> display_content;
  bool is_orphan_cache = false;
  bool bridge_admitted = false;
  bool is_web = false;
  std::optional<std::string> web_url;
  std::optional<std::string> remote_source_kind;
  std::optional<std::string> remote_source_id;
  std::optional<std::string> remote_document_id;
  std::optional<std::string> remote_url;
  // A JSON object of source-specific metadata.
  std::optional<nlohmann::ordered_json> remote_meta;
  std::optional<std::string> source_kind;
  std::optional<std::string> extractor;
  std::optional<std::string> text_owner;
  std::optional<std::string> visual_state;
  // "physical" lines, or "virtual" offsets that are navigation hints.
  std::optional<std::string> line_semantics;
  std::optional<std::vector<std::string>> degrade_reasons;
  std::optional<std::int64_t> retrieve_start_line;
  std::optional<std::int64_t> retrieve_end_line;
  std::optional<std::vector<std::int64_t>> retrieve_anchor_lines;
  std::optional<double> fused_score;
  // "fenced_block" or "document".
  std::optional<std::string> content_scope;
  std::optional<bool> content_complete;
  std::optional<std::string> truncation_reason;

  bool operator==(const SearchResult& other) const;
};

// A new row equal to result except for what changes assigns (any field, the
// named-only ones included); result itself is not changed. The overriding values
// are not validated.
//   auto seated = copy_search_result(row, [&](SearchResult& r) { r.score = s; r.rrf_score = s; });
template <class Edit>
SearchResult copy_search_result(const SearchResult& result, Edit&& changes) {
  return copy_with(result, std::forward<Edit>(changes));
}
inline SearchResult copy_search_result(const SearchResult& result) { return result; }

// ---- Candidate window ----------------------------------------------------------

// Immutable. One candidate window from local or web retrieval before the final
// fusion. Fields shared with SearchResult mean the same there.
struct CandidateChunk {
  CandidateChunk(std::string file_path, std::string content, std::optional<std::string> display_content,
                 std::optional<std::string> header, std::int64_t start_line, std::int64_t end_line,
                 double lexical_score, double path_score);

  std::string file_path;
  std::string content;
  std::optional<std::string> display_content;
  std::optional<std::string> header;
  std::int64_t start_line;
  std::int64_t end_line;
  // Of two partially overlapping windows of one file, the higher one is kept.
  double lexical_score;
  double path_score;

  std::optional<std::string> dedup_scope;
  std::optional<std::string> document_header;
  std::optional<std::string> judge_context;
  bool judged_by_header = false;

  bool is_orphan_cache = false;
  // The web adapter's metadata of a web result (the "web_meta" entry of the
  // result's metadata); present exactly for web candidates, which become rows with
  // is_web set.
  std::optional<nlohmann::ordered_json> web_meta;
  std::optional<nlohmann::ordered_json> remote_meta;
  std::optional<std::string> source_kind;
  std::optional<std::string> extractor;
  std::optional<std::string> text_owner;
  std::optional<std::string> visual_state;
  std::optional<std::string> line_semantics;
  // Empty rather than absent, unlike SearchResult.
  std::vector<std::string> degrade_reasons;
  std::vector<std::int64_t> retrieve_anchor_lines;
  std::optional<MemoryEvidenceMetadata> memory_evidence;
  // For each hit line (by number) the query terms that matched on it.
  std::vector<std::pair<std::int64_t, std::vector<std::string>>> retrieve_match_terms;

  bool operator==(const CandidateChunk& other) const;
};

// ---- Keyword selection ---------------------------------------------------------

// Immutable. One bounded decision about a query-keyword candidate.
struct KeywordTraceItem {
  KeywordTraceItem(std::string text, KeywordKind kind, std::vector<KeywordOrigin> origins,
                   std::int64_t token_position, KeywordDecision decision,
                   std::optional<KeywordDropReason> reason, std::optional<std::int64_t> final_rank);

  std::string text;
  KeywordKind kind;
  std::vector<KeywordOrigin> origins;
  // Position of the candidate's first token in the query.
  std::int64_t token_position;
  KeywordDecision decision;
  std::optional<KeywordDropReason> reason;     // absent when selected
  std::optional<std::int64_t> final_rank;      // 1-based; absent when dropped

  bool operator==(const KeywordTraceItem&) const = default;
};

// Immutable. The bounded, versioned record of how one selection's keywords were
// chosen: the samples are capped while the counts cover every keyword and drop.
// Query plans share one trace by pointer, and diagnostics count distinct selections
// by that identity, never by value equality.
struct KeywordSelectionTrace {
  KeywordSelectionTrace(std::string schema, std::string revision, std::int64_t generated_count,
                        std::int64_t embedded_count, std::int64_t selected_count,
                        std::vector<KeywordTraceItem> selected,
                        std::vector<std::pair<std::string, std::int64_t>> dropped_counts,
                        std::vector<KeywordTraceItem> dropped_sample);

  std::string schema;    // QUERY_KEYWORD_TRACE_SCHEMA
  std::string revision;  // QUERY_KEYWORD_REVISION
  std::int64_t generated_count;
  std::int64_t embedded_count;
  std::int64_t selected_count;
  // At most KEYWORD_TRACE_SELECTED_SAMPLE_CAP, ranked 1, 2, 3, ...
  std::vector<KeywordTraceItem> selected;
  // (reason, count), one pair per reason, sorted by reason.
  std::vector<std::pair<std::string, std::int64_t>> dropped_counts;
  // At most QUERY_KEYWORD_DROPPED_SAMPLE_CAP, in drop order.
  std::vector<KeywordTraceItem> dropped_sample;
  KeywordCandidatePolicy candidate_policy{QUERY_KEYWORD_CANDIDATE_POLICY_BASELINE};
  std::int64_t nested_candidate_count = 0;
  std::int64_t literal_candidate_count = 0;
  std::int64_t literal_corruption_count = 0;
  std::optional<KeywordFallbackReason> fallback_reason;

  bool operator==(const KeywordSelectionTrace&) const = default;
};

// Immutable. The authoritative ordered keywords plus model-local diagnostics. The
// maps are keyed by keyword; their order carries no meaning (keywords has it).
struct QueryKeywordSelection {
  QueryKeywordSelection(std::vector<std::string> keywords, std::map<std::string, double> scores,
                        std::map<std::string, std::vector<double>> embeddings,
                        KeywordSelectionTrace trace);

  std::vector<std::string> keywords;
  std::map<std::string, double> scores;
  std::map<std::string, std::vector<double>> embeddings;
  KeywordSelectionTrace trace;

  bool operator==(const QueryKeywordSelection&) const = default;
};

// ---- Scanner and domain context ------------------------------------------------

// Mutable. One file that ripgrep would search under a root.
struct FileInfo {
  FileInfo(std::string path, double mtime, std::int64_t size, std::string file_type);

  std::string path;
  double mtime;  // seconds since the epoch
  std::int64_t size;
  // As the configuration's extension map names it ("markdown").
  std::string file_type;

  bool operator==(const FileInfo&) const = default;
};

// Immutable. One effective fragment of a project's domain context for a scope.
struct ScopedDomainPart {
  ScopedDomainPart(std::string path, std::string text);

  // The root section's key or the path of a scoped section.
  std::string path;
  // Possibly cut to fit the context budget.
  std::string text;

  bool operator==(const ScopedDomainPart&) const = default;
};

// ---- Rendering -----------------------------------------------------------------
// None of these fails on any input or changes the row it reads.

// The hit as people and the output formats see it: the declared document header
// and the structural header above the display body (display_content, else
// content), without body lines that repeat header lines. A "---" line separates
// header and body unless the body's first numbered line directly follows the
// header's last one.
std::string format_content(const SearchResult& result);

// What rerankers and cross-encoders read for a hit: "[file_path]", the judge
// context line, then format_content without line-number prefixes. Line numbers
// help a person citing a line but are noise tokens to a model, and would spend its
// per-document character cap.
std::string format_rerank_content(const SearchResult& result);

namespace detail {
// Removes "L<n>: " prefixes from numbered lines, turning gaps in the numbering and
// the "---" separator into one "..." line. Text without any numbered line comes
// back unchanged (a web snippet keeps a literal "---"). Splits at LF only.
std::string strip_line_numbers(std::string_view text);

// Value equality of JSON values as Python compares dicts and lists: object members
// in any order, integers equal to floats of the same value, NaN unequal to itself.
bool json_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);
}  // namespace detail

}  // namespace kavri::models

template <>
struct std::hash<kavri::models::MemoryEvidenceMetadata> {
  std::size_t operator()(const kavri::models::MemoryEvidenceMetadata& m) const noexcept;
};
template <>
struct std::hash<kavri::models::KeywordTraceItem> {
  std::size_t operator()(const kavri::models::KeywordTraceItem& item) const noexcept;
};
template <>
struct std::hash<kavri::models::KeywordSelectionTrace> {
  std::size_t operator()(const kavri::models::KeywordSelectionTrace& trace) const noexcept;
};
template <>
struct std::hash<kavri::models::ScopedDomainPart> {
  std::size_t operator()(const kavri::models::ScopedDomainPart& part) const noexcept;
};
