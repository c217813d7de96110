/*
 * Turns candidate windows into result rows, derives identity, text and quality from such rows, and
 * scores how well a path meets the keywords. A row made by to_result has neither a chunk nor a
 * section id, so noindex_result_key identifies it by the retrieve lines that to_result copied. In
 * path scoring, path tokens and keyword tokens go through the same variant expansion before they
 * are compared. The functions hand on their results by value and share no mutable state;
 * UniqueSample alone keeps state between calls, inside each object.
 */
#include "kavri/search/local_search/shared.h"

#include <algorithm>

#include "kavri/config/file_types.h"
#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/text/lexical_scoring.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::shared {

SearchResult to_result(const CandidateChunk& chunk, double score, double vec, double fts) {
  SearchResult row(-1, chunk.file_path, chunk.content, std::nullopt, chunk.header, chunk.start_line, chunk.end_line,
                   score);
  row.dedup_scope = chunk.dedup_scope;
  row.document_header = chunk.document_header;
  row.judge_context = chunk.judge_context;
  row.judged_by_header = chunk.judged_by_header;
  row.display_content = chunk.display_content;
  // The retrieve lines are kept apart from the displayed ones, so changing start_line or end_line
  // later does not alter the row's key.
  row.retrieve_start_line = chunk.start_line;
  row.retrieve_end_line = chunk.end_line;
  if (!chunk.retrieve_anchor_lines.empty()) row.retrieve_anchor_lines = chunk.retrieve_anchor_lines;
  row.memory_evidence = chunk.memory_evidence;
  if (chunk.memory_evidence) row.source_class = chunk.memory_evidence->source_class;
  row.vec_score = vec;
  row.fts_score = fts;
  row.path_score = chunk.path_score;
  row.is_orphan_cache = chunk.is_orphan_cache;
  row.is_web = chunk.web_meta.has_value();
  if (row.is_web) row.web_url = chunk.file_path;
  row.source_kind = chunk.source_kind;
  row.extractor = chunk.extractor;
  row.text_owner = chunk.text_owner;
  row.visual_state = chunk.visual_state;
  row.line_semantics = chunk.line_semantics;
  if (!chunk.degrade_reasons.empty()) row.degrade_reasons = chunk.degrade_reasons;
  return row;
}

// Hashes the same four fields that equality compares, so equal keys hash alike. Each step depends
// on the running value, which makes the order of the fields matter: ranges 3 to 7 and 7 to 3 are
// not folded symmetrically.
std::size_t NoIndexResultKeyHash::operator()(const NoIndexResultKey& key) const noexcept {
  std::size_t h = std::hash<std::string>{}(key.file_path);
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::int64_t>{}(key.locator_start));
  mix(std::hash<std::int64_t>{}(key.locator_end));
  mix(std::hash<std::string>{}(key.source_unit));
  return h;
}

namespace {

// An empty string counts as absent. The result is a view into the argument or the fallback, so it
// must be used while that text is alive.
std::string_view non_empty_or(const std::optional<std::string>& value, std::string_view fallback) {
  return value && !value->empty() ? std::string_view(*value) : fallback;
}

}  // namespace

NoIndexResultKey noindex_result_key(const SearchResult& result) {
  NoIndexResultKey key;
  key.file_path = result.file_path;
  std::string_view kind;
  if (result.chunk_id >= 0) {
    kind = "chunk";
    key.locator_start = key.locator_end = result.chunk_id;
  } else if (result.section_id) {
    kind = "section";
    key.locator_start = key.locator_end = *result.section_id;
  } else {
    kind = "span";
    key.locator_start = result.retrieve_start_line.value_or(result.start_line);
    key.locator_end = result.retrieve_end_line.value_or(result.end_line);
  }
  key.source_unit.reserve(48);
  key.source_unit.append(kind);
  // Without a separator, neighbouring texts could run together, as "ab" plus "c" and "a" plus "bc"
  // do.
  key.source_unit.append(SOURCE_UNIT_SEPARATOR);
  key.source_unit.append(result.result_type);
  key.source_unit.append(SOURCE_UNIT_SEPARATOR);
  key.source_unit.append(non_empty_or(result.source_kind, "raw_text"));
  key.source_unit.append(SOURCE_UNIT_SEPARATOR);
  key.source_unit.append(non_empty_or(result.text_owner, "raw"));
  return key;
}

std::string noindex_result_text(const SearchResult& result) {
  std::string text;
  for (const auto* part : {&result.title, &result.header}) {
    if (!*part || (*part)->empty()) continue;
    // The newline goes in only after earlier text, so a row without a title starts directly with
    // its header or content.
    if (!text.empty()) text.push_back('\n');
    text.append(**part);
  }
  if (!result.content.empty()) {
    if (!text.empty()) text.push_back('\n');
    text.append(result.content);
  }
  return text;
}

double noindex_prerank_quality(const SearchResult& result) {
  // The 0.0 entry is a floor: a row whose signals are all negative yields 0.0.
  return std::max({result.source_score, result.fts_score, result.vec_score, 0.0});
}

bool env_flag_enabled(std::string_view name) {
  const auto raw = request_env::request_env_get(name, "");
  if (!raw || raw->empty()) return false;
  const std::string value = rt::text::lower(rt::text::strip(*raw));
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

namespace detail {

bool UniqueSample::offer(std::string_view value) {
  // A true result tells the caller to stop drawing. It comes with the value that fills the sample
  // and for each later offer, which is ignored; blank and repeated values return false.
  if (full()) return true;
  std::string text = rt::text::strip(value);
  if (text.empty() || seen_.count(text) != 0) return false;
  // The set takes its copy first, because the next line moves the text away.
  seen_.insert(text);
  sample_.push_back(std::move(text));
  return full();
}

}  // namespace detail

std::set<std::string> path_overlap_token_variants(std::string_view token) {
  std::set<std::string> variants{std::string(token)};
  const std::size_t length = rt::text::cp_len(token);
  // Path tokens are ASCII, but count characters so that any token is judged alike.
  if (length > 4 && token.ends_with("ies")) {
    variants.insert(std::string(token.substr(0, token.size() - 3)) + "y");
  }
  if (length > 4) {
    for (std::string_view ending : {"ches", "shes", "sses", "xes", "zes"}) {
      if (token.ends_with(ending)) {
        variants.insert(std::string(token.substr(0, token.size() - 2)));
        break;
      }
    }
  }
  // The "ss" test leaves "class" whole, and the length test does the same for "bus".
  if (length > 3 && token.ends_with("s") && !token.ends_with("ss")) {
    variants.insert(std::string(token.substr(0, token.size() - 1)));
  }
  return variants;
}

double path_overlap_score(std::string_view file_path, const std::vector<std::string>& keywords) {
  const std::set<std::string> path_set = lexical_scoring::path_tokens(file_path);
  std::string joined;
  for (const auto& kw : fast_search::normalize_rg_keywords(keywords)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(kw);
  }
  const std::set<std::string> query_set = lexical_scoring::path_tokens(joined);
  // Also keeps the division below from meeting a zero count.
  if (path_set.empty() || query_set.empty()) return 0.0;
  std::set<std::string> path_variants;
  for (const auto& token : path_set) path_variants.merge(path_overlap_token_variants(token));
  std::size_t overlap = 0;
  for (const auto& token : query_set) {
    // Query tokens are expanded too, so "queries" meets "query" in either direction. Each query
    // token counts at most once: tokens "queries" and "cache" against a path with "query" and
    // "index" score 1 of 2, or 0.5.
    const auto variants = path_overlap_token_variants(token);
    if (std::any_of(variants.begin(), variants.end(),
                    [&](const std::string& v) { return path_variants.count(v) != 0; })) {
      ++overlap;
    }
  }
  return static_cast<double>(overlap) / static_cast<double>(query_set.size());
}

}  // namespace kavri::local_search::shared
