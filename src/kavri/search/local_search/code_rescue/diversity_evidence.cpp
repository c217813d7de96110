// Rescue query evidence of a hit (its row, its whole file) and the ordering of one
// group of rescue hits by that evidence.
#include <algorithm>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_rescue/diversity.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_rescue {

namespace fs = std::filesystem;

namespace {

// Measures how well rescue hits match the query terms and orders a group of them by the result. A
// hit is measured on its whole file when a root is given and the path resolves, otherwise on the
// text of its row. File measurements go through a cache that the caller may share between calls.
bool filled(const std::optional<std::string>& text) { return text && !text->empty(); }

// The stem of the last component and the name of its directory, "/" as separator.
std::pair<std::string, std::string> stem_and_parent(const std::string& file_path) {
  // A path without a directory yields an empty parent name.
  const fs::path path(file_path);
  return {code_relation_helpers::detail::path_stem(path), path.parent_path().filename().generic_string()};
}

}  // namespace

CodeFileRescueEvidence code_file_rescue_literal_evidence(const std::vector<std::string>& query_terms,
                                                         const SearchResult& result) {
  if (query_terms.empty()) return {};
  std::vector<std::string> parts;
  if (!result.file_path.empty()) parts.push_back(result.file_path);
  if (filled(result.title)) parts.push_back(*result.title);
  if (filled(result.header)) parts.push_back(*result.header);
  // The display text wins over the raw content only when it is non-empty.
  const std::string& body = filled(result.display_content) ? *result.display_content : result.content;
  if (!body.empty()) parts.push_back(body);
  return code_paths::code_file_rescue_text_evidence(query_terms, rt::text::join("\n", parts));
}

CodeFileRescueEvidence code_file_rescue_file_evidence(const CodeFileRescueHit& hit,
                                                      const std::vector<std::string>& query_terms,
                                                      const std::optional<fs::path>& query_root,
                                                      FileEvidenceCache& cache) {
  const std::string& file_path = hit.result.file_path;
  // The key is the path alone, so one cache must serve a single term list and root; with other
  // terms it would return the earlier counts.
  if (auto cached = cache.find(file_path); cached != cache.end()) return cached->second;
  std::optional<CodeFileRescueEvidence> evidence;
  if (query_root) {
    if (std::optional<fs::path> file_abs = paths::resolve_match_file(file_path, *query_root)) {
      evidence = code_relation_helpers::code_neighbor_file_evidence(*file_abs, file_path, query_terms);
    }
  }
  // The row fallback is cached too, so a later hit on the same path gets the first row's counts
  // even if its own text differs.
  if (!evidence) evidence = code_file_rescue_literal_evidence(query_terms, hit.result);
  cache[file_path] = *evidence;
  return *evidence;
}

std::vector<CodeFileRescueHit> order_code_file_rescue_hits_by_query_evidence(
    const std::vector<CodeFileRescueHit>& hits, const std::vector<std::string>& query_terms,
    const std::optional<fs::path>& query_root, FileEvidenceCache* evidence_cache) {
  if (hits.empty() || query_terms.empty()) return hits;
  const std::string terms_text = rt::text::join(" ", query_terms);
  FileEvidenceCache own_cache;
  FileEvidenceCache& cache = evidence_cache ? *evidence_cache : own_cache;

  struct Indexed {
    std::size_t position;
    CodeFileRescueEvidence evidence;
    int mention;
  };
  std::vector<Indexed> indexed;
  indexed.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const CodeFileRescueHit& hit = hits[i];
    // Only the leading hits may cause file reads, which bounds the cost; input order therefore
    // decides which hits get the fuller measurement.
    const CodeFileRescueEvidence evidence =
        query_root && i < CODE_FILE_RESCUE_FILE_EVIDENCE_SCAN
            ? code_file_rescue_file_evidence(hit, query_terms, query_root, cache)
            : code_file_rescue_literal_evidence(query_terms, hit.result);
    const auto [stem, parent] = stem_and_parent(hit.result.file_path);
    const bool mentioned =
        query_mentions_path_component(terms_text, stem) || query_mentions_path_component(terms_text, parent);
    indexed.push_back({i, evidence, mentioned ? 1 : 0});
  }
  auto key = [&](const Indexed& entry) {
    // Values are negated so that an ascending sort puts the largest first. Among unmentioned hits,
    // one with 2 matches and priority 0.5 precedes one with 1 match and priority 0.9, because the
    // two-match flag is compared before priority. The position settles full ties in input order.
    return std::make_tuple(-entry.mention, entry.evidence.matches >= 2 ? -1 : 0, -hits[entry.position].priority,
                           -entry.evidence.matches, -entry.evidence.coverage, entry.position);
  };
  std::stable_sort(indexed.begin(), indexed.end(),
                   [&](const Indexed& a, const Indexed& b) { return key(a) < key(b); });
  std::vector<CodeFileRescueHit> ordered;
  ordered.reserve(hits.size());
  for (const Indexed& entry : indexed) ordered.push_back(hits[entry.position]);
  return ordered;
}

bool is_zero_evidence_stub(const SearchResult& result) {
  // Any source kind rules out a stub, whatever the scores are.
  if (result.source_kind) return false;
  // A lexical score up to 1e-06 counts as none, so a tiny placeholder value does not pass as
  // evidence.
  return result.fts_score <= 1e-06 && result.rerank_score <= 0.0;
}

}  // namespace kavri::local_search::code_rescue
